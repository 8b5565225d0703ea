// bench/aes_bench.cpp: AES-128 and AES-256 over 1 MiB in ECB, CBC, CFB and PCBC, each direction,
// on each path the processor offers (bitsliced, AES-NI, VAES), chosen with the test switches;
// linked with the library's objects, which hold them.
#include "ciphers/ciphers_testing.h"
#include "tessera.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
const std::uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                               0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                               0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const std::uint8_t kIv[16] = {};

// range(0): path (0 bitsliced, 1 AES-NI, 2 VAES); range(1): key bytes; range(2): mode;
// range(3): 1 to encrypt.
void aes(benchmark::State& state) {
    static const bool ready = cryptInit() == STATUS_OK || true;
    benchmark::DoNotOptimize(ready);
    const int path = static_cast<int>(state.range(0));
    if (path > aesHardwarePaths()) {
        state.SkipWithError("path not offered here");
        return;
    }
    const bool wasPortable = setAesPortable(path == 0);
    const bool wasNarrow = setAesNarrow(path == 1);
    const int mode = static_cast<int>(state.range(2));
    const bool encrypt = state.range(3) != 0;
    int h = 0;
    if (cryptCreateContextEx(&h, ALGO_AES, mode, ARG_NO_PARAMETER) != STATUS_OK ||
        cryptLoadContext(h, kKey, static_cast<int>(state.range(1))) != STATUS_OK) {
        state.SkipWithError("AES context failed");
        return;
    }
    std::vector<std::uint8_t> data(kMiB, 0x5A);
    for (auto _ : state) {
        if (mode != MODE_ECB) (void)cryptLoadIV(h, kIv, 16);
        const int status = encrypt ? cryptEncrypt(h, data.data(), static_cast<int>(kMiB))
                                   : cryptDecrypt(h, data.data(), static_cast<int>(kMiB));
        if (status != STATUS_OK) state.SkipWithError("crypt failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
    (void)cryptDestroyContext(h);
    (void)setAesPortable(wasPortable);
    (void)setAesNarrow(wasNarrow);
}
BENCHMARK(aes)
    ->ArgNames({"path", "key", "mode", "encrypt"})
    ->ArgsProduct({{0, 1, 2}, {16, 32}, {MODE_ECB, MODE_CBC, MODE_CFB, MODE_PCBC}, {1, 0}});

} // namespace

BENCHMARK_MAIN();
