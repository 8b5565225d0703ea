// bench/aead_bench.cpp: AES-GCM and ChaCha20-Poly1305 sealing 16 KiB on each path the processor
// offers (GCM: portable, AES-NI with PCLMULQDQ, VAES with VPCLMULQDQ; ChaCha20: portable, AVX2,
// AVX-512), chosen with the test switches; linked with the library's objects, which hold them.
#include "ciphers/ciphers_testing.h"
#include "tessera.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

const std::uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                               0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                               0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const std::uint8_t kNonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// range(0): algorithm; range(1): key bytes; range(2): path.
void seal(benchmark::State& state) {
    static const bool ready = cryptInit() == STATUS_OK || true;
    benchmark::DoNotOptimize(ready);
    const int algorithm = static_cast<int>(state.range(0));
    const int path = static_cast<int>(state.range(2));
    const int saved = algorithm == ALGO_AES_GCM ? setGcmPath(path) : setChachaPath(path);
    int h = 0;
    if (cryptCreateContextEx(&h, algorithm, MODE_AEAD, ARG_NO_PARAMETER) != STATUS_OK ||
        cryptLoadContext(h, kKey, static_cast<int>(state.range(1))) != STATUS_OK) {
        state.SkipWithError("AEAD context failed");
        return;
    }
    constexpr int size = 16384;
    std::vector<std::uint8_t> data(size, 0x5A);
    std::uint8_t tag[16];
    const AeadParameters p = {kNonce, 12, nullptr, 0};
    for (auto _ : state) {
        if (cryptAeadSeal(h, &p, data.data(), data.data(), size, tag) != STATUS_OK)
            state.SkipWithError("seal failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    (void)cryptDestroyContext(h);
    (void)(algorithm == ALGO_AES_GCM ? setGcmPath(saved) : setChachaPath(saved));
}
BENCHMARK(seal)
    ->ArgNames({"algorithm", "key", "path"})
    ->ArgsProduct({{ALGO_AES_GCM}, {16, 32}, {0, 1, 2, 3}})
    ->ArgsProduct({{ALGO_CHACHA20_POLY1305}, {32}, {0, 1, 2}});

} // namespace

BENCHMARK_MAIN();
