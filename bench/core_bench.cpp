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

} // namespace

BENCHMARK_MAIN();
