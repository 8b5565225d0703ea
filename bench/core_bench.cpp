// bench/core_bench.cpp: context creation and handle resolution on the data path.
#include "tessera.h"

#include <benchmark/benchmark.h>

namespace {

// Per thread: each thread creates and destroys its own contexts (the allocator and the handle
// table serve it from per-thread batches).
void createDestroyNull(benchmark::State& state) {
    for (auto _ : state) {
        int handle = 0;
        if (cryptCreateContextEx(&handle, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER) != 0)
            state.SkipWithError("create failed");
        benchmark::DoNotOptimize(handle);
        (void)cryptDestroyContext(handle);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(createDestroyNull)->ThreadRange(1, 8)->UseRealTime();

// One context per thread: measures handle resolution and checks on the hot path.
void encrypt16Null(benchmark::State& state) {
    int handle = 0;
    (void)cryptCreateContextEx(&handle, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER);
    unsigned char data[16] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(cryptEncrypt(handle, data, 16));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    (void)cryptDestroyContext(handle);
}
BENCHMARK(encrypt16Null)->ThreadRange(1, 8)->UseRealTime();

// Mixed work on each thread: a context made, keyed, used on 1 KiB and destroyed, as a server
// handling short requests does. Arg 0: the key from the random pool (cryptGenerateContextEx);
// 1: a caller's key (cryptLoadContext); 2: a keyed hash instead of a cipher. The figure to read
// is CPU time per operation (cpu_time, MeasureProcessCPUTime): flat as threads are added while
// nothing is shared, growing where they queue or bounce a cache line.
void mixedWork(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char data[1024] = {};
    for (auto _ : state) {
        int h = 0;
        const int algorithm = kind == 2 ? ALGO_HMAC_SHA256 : ALGO_AES;
        const int mode = kind == 2 ? MODE_NONE : MODE_CBC;
        int status = cryptCreateContextEx(&h, algorithm, mode, ARG_NO_PARAMETER);
        if (status == STATUS_OK)
            status = kind == 0 ? cryptGenerateContextEx(h, 32) : cryptLoadContext(h, key, 32);
        if (status == STATUS_OK) status = cryptEncrypt(h, data, sizeof data);
        if (status != STATUS_OK) state.SkipWithError("mixed work failed");
        (void)cryptDestroyContext(h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(mixedWork)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ThreadRange(1, 16)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
