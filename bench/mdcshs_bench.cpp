// bench/mdcshs_bench.cpp: MDC/SHS encryption beside the bare FIPS 180 compression over the same
// data (one compression per 20 bytes is the cipher's limit), and its key setup per second.
// Linked with the library's objects, since the compression is internal.
#include "core/bytes.h"
#include "hashes/hashes.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
const std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
const std::uint8_t kIv[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

void initOnce() {
    static const bool ready = cryptInit() == STATUS_OK || true;
    benchmark::DoNotOptimize(ready);
}

// 1 MiB through a keyed CFB context, the IV reloaded per message.
void mdcshsEncrypt(benchmark::State& state) {
    initOnce();
    int h = 0;
    if (cryptCreateContextEx(&h, ALGO_MDCSHS, MODE_CFB, ARG_NO_PARAMETER) != STATUS_OK ||
        cryptLoadContext(h, kKey, 16) != STATUS_OK) {
        state.SkipWithError("MDC/SHS context failed");
        return;
    }
    std::vector<std::uint8_t> data(kMiB, 0x5A);
    for (auto _ : state) {
        (void)cryptLoadIV(h, kIv, 8);
        if (cryptEncrypt(h, data.data(), static_cast<int>(data.size())) != STATUS_OK)
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
    (void)cryptDestroyContext(h);
}
BENCHMARK(mdcshsEncrypt);

// The same number of compressions with nothing around them: one per 20 bytes of 1 MiB.
void bareShaTransformPer20Bytes(benchmark::State& state) {
    ShaState s;
    shaInitState(&s);
    std::uint32_t block[16] = {};
    for (int i = 0; i < 16; ++i) block[i] = 0x01020304u * static_cast<std::uint32_t>(i + 1);
    const std::size_t compressions = (kMiB + 19) / 20;
    for (auto _ : state) {
        for (std::size_t i = 0; i < compressions; ++i) shaTransform(&s, block);
        benchmark::DoNotOptimize(s.H0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(bareShaTransformPer20Bytes);
// The bare compression with only the feedback CFB puts between compressions (each chaining word
// XORed with a data word): the ceiling for any CFB over this function as it is called.
void bareShaTransformWithFeedback(benchmark::State& state) {
    ShaState s;
    shaInitState(&s);
    std::uint32_t block[16] = {};
    for (int i = 0; i < 16; ++i) block[i] = 0x01020304u * static_cast<std::uint32_t>(i + 1);
    std::vector<std::uint8_t> data(kMiB, 0x5A);
    const std::size_t compressions = kMiB / 20;
    for (auto _ : state) {
        const std::uint8_t* d = data.data();
        for (std::size_t i = 0; i < compressions; ++i, d += 20) {
            shaTransform(&s, block);
            s.H0 ^= load32be(d);
            s.H1 ^= load32be(d + 4);
            s.H2 ^= load32be(d + 8);
            s.H3 ^= load32be(d + 12);
            s.H4 ^= load32be(d + 16);
        }
        benchmark::DoNotOptimize(s.H0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(bareShaTransformWithFeedback);

// Key setup with the default 200 iterations (2560 compressions), per second.
void mdcshsKeySetup(benchmark::State& state) {
    initOnce();
    int h = 0;
    if (cryptCreateContextEx(&h, ALGO_MDCSHS, MODE_CFB, ARG_NO_PARAMETER) != STATUS_OK) {
        state.SkipWithError("MDC/SHS context failed");
        return;
    }
    for (auto _ : state)
        if (cryptLoadContext(h, kKey, 16) != STATUS_OK) state.SkipWithError("key load failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    (void)cryptDestroyContext(h);
}
BENCHMARK(mdcshsKeySetup)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
