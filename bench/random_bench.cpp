// bench/random_bench.cpp: random bytes and key generation, beside OpenSSL's generator and
// getrandom.
#include "tessera.h"

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <sys/random.h>

namespace {

void seedOnce() {
    static const bool seeded = [] {
        (void)cryptAddRandom(nullptr, -2);
        (void)randomFlush();
        return true;
    }();
    benchmark::DoNotOptimize(seeded);
}

// One byte per call, as key export's padding draws them.
void getRandomByteCalls(benchmark::State& state) {
    seedOnce();
    for (auto _ : state) {
        const int b = getRandomByte();
        if (b < 0) state.SkipWithError("pool not seeded");
        benchmark::DoNotOptimize(b);
    }
    state.SetBytesProcessed(state.iterations());
}
BENCHMARK(getRandomByteCalls)->Threads(1)->Threads(4)->UseRealTime();

void opensslRandBytes1(benchmark::State& state) {
    unsigned char b = 0;
    for (auto _ : state) {
        if (RAND_bytes(&b, 1) != 1) state.SkipWithError("RAND_bytes failed");
        benchmark::DoNotOptimize(b);
    }
    state.SetBytesProcessed(state.iterations());
}
BENCHMARK(opensslRandBytes1)->Threads(1)->Threads(4)->UseRealTime();

void getrandom1(benchmark::State& state) {
    unsigned char b = 0;
    for (auto _ : state) {
        if (getrandom(&b, 1, 0) != 1) state.SkipWithError("getrandom failed");
        benchmark::DoNotOptimize(b);
    }
    state.SetBytesProcessed(state.iterations());
}
BENCHMARK(getrandom1)->Threads(1)->Threads(4)->UseRealTime();

// Key generation re-keys one context per call: fast poll, mix, key load with check value.
void generateContextKey(benchmark::State& state) {
    seedOnce();
    const int algorithm = static_cast<int>(state.range(0));
    int handle = 0;
    if (cryptCreateContextEx(&handle, algorithm, MODE_CBC, ARG_NO_PARAMETER) != STATUS_OK) {
        state.SkipWithError("algorithm not available");
        return;
    }
    for (auto _ : state)
        if (cryptGenerateContextEx(handle, ARG_DEFAULT) != STATUS_OK)
            state.SkipWithError("generation failed");
    state.SetItemsProcessed(state.iterations());
    (void)cryptDestroyContext(handle);
}
BENCHMARK(generateContextKey)->Arg(ALGO_DES)->Arg(ALGO_3DES)->Arg(ALGO_BLOWFISH);

// The peer's share of the same job: 16 key bytes from OpenSSL's generator.
void opensslRandKey16(benchmark::State& state) {
    unsigned char key[16];
    for (auto _ : state) {
        if (RAND_bytes(key, sizeof key) != 1) state.SkipWithError("RAND_bytes failed");
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(opensslRandKey16);

} // namespace

BENCHMARK_MAIN();
