// bench/des_bench.cpp: DES and triple DES in every mode against OpenSSL on 1 MiB buffers, with
// the bare one-block primitive loop as the floor the mode layer is measured against.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tessera.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A multiple of the 8-byte DES block, 131072 blocks, so no mode is left with a partial block.
constexpr int kBuffer = 1 << 20;
// Three 8-byte DES keys in a row. Each variant uses a prefix: 8 bytes for DES, 16 for two-key and
// 24 for three-key triple DES.
const std::uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01,
                               0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
const std::uint8_t kIv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF};

// Ties a tessera algorithm, key length and parameter to the OpenSSL name of the same cipher. The
// EVP name is the prefix joined with the mode's suffix, as in DES-EDE3 and -CBC.
struct Variant {
    const char* label;
    int algorithm, keyLength;
    std::int32_t parameter; // -2: plain init
    const char* evp;        // EVP name prefix
};
const Variant variants[] = {{"DES", ALGO_DES, 8, -2, "DES"},
                            {"3DES2", ALGO_3DES, 16, -2, "DES-EDE"},
                            {"3DES3", ALGO_3DES, 24, 1, "DES-EDE3"}};
struct Mode {
    const char* label;
    int mode;
    const char* evpSuffix; // null: PCBC, measured against DES_pcbc_encrypt
};
const Mode modes[] = {{"ECB", MODE_ECB, "-ECB"},
                      {"CBC", MODE_CBC, "-CBC"},
                      {"CFB", MODE_CFB, "-CFB"},
                      {"OFB", MODE_OFB, "-OFB"},
                      {"PCBC", MODE_PCBC, nullptr}};

void tessera(benchmark::State& state, Variant v, Mode m) {
    int handle = 0;
    // The address stays valid for the whole benchmark because v is this function's own copy.
    const void* parameter = v.parameter == -2 ? ARG_NO_PARAMETER : &v.parameter;
    // The order matters: the key needs a context, and the IV is loaded after the key. ECB has no
    // chaining, so its IV step is left out.
    if (cryptCreateContextEx(&handle, v.algorithm, m.mode, parameter) != 0 ||
        cryptLoadContext(handle, kKey, v.keyLength) != 0 ||
        (m.mode != MODE_ECB && cryptLoadIV(handle, kIv, 8) != 0)) {
        state.SkipWithError("context set-up failed");
        return;
    }
    std::vector<std::uint8_t> buffer(kBuffer, 0x5A);
    for (auto _ : state) {
        // Encrypts in place, so each pass works on the previous pass's output. The IV is loaded
        // once, before the loop, not per pass.
        if (cryptEncrypt(handle, buffer.data(), kBuffer) != 0) state.SkipWithError("encrypt");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBuffer);
    (void)cryptDestroyContext(handle);
}

void openssl(benchmark::State& state, Variant v, Mode m) {
    // The spare 16 bytes cover EVP's rule that an update may write up to a block more than it is
    // given, less one byte.
    std::vector<std::uint8_t> buffer(kBuffer, 0x5A), out(kBuffer + 16);
    if (m.evpSuffix == nullptr) { // PCBC exists only as the low-level single-DES call
        DES_key_schedule ks;
        DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(const_cast<std::uint8_t*>(kKey)),
                              &ks);
        for (auto _ : state) {
            DES_cblock iv;
            // The call takes a non-const IV, so it gets a fresh copy each pass and kIv itself is
            // never handed over.
            std::memcpy(iv, kIv, 8);
            DES_pcbc_encrypt(buffer.data(), out.data(), kBuffer, &ks, &iv, DES_ENCRYPT);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * kBuffer);
        return;
    }
    EVP_CIPHER* cipher =
        EVP_CIPHER_fetch(nullptr, (std::string(v.evp) + m.evpSuffix).c_str(), nullptr);
    // Single DES comes from the legacy provider, so this is where a system without that provider
    // ends up; the benchmark is reported as skipped.
    if (cipher == nullptr) {
        state.SkipWithError("cipher not available");
        return;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, cipher, kKey, kIv, nullptr);
    // The buffer is whole blocks and no final call is made, so padding has no part here.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptUpdate(ctx, out.data(), &n, buffer.data(), kBuffer);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBuffer);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

// The floor: libcrypto's one-block calls in a plain loop, in place.
void bareBlocks(benchmark::State& state, Variant v) {
    std::vector<std::uint8_t> buffer(kBuffer, 0x5A);
    DES_key_schedule k1, k2, k3;
    auto key = [](int i) {
        return reinterpret_cast<const_DES_cblock*>(const_cast<std::uint8_t*>(kKey + 8 * i));
    };
    DES_set_key_unchecked(key(0), &k1);
    DES_set_key_unchecked(key(1), &k2);
    // Two-key triple DES reuses the first key as the third, giving K1, K2, K1. For single DES the
    // second and third schedules are built but not used.
    DES_set_key_unchecked(key(v.keyLength == 24 ? 2 : 0), &k3);
    for (auto _ : state) {
        for (int off = 0; off < kBuffer; off += 8) {
            auto* b = reinterpret_cast<DES_cblock*>(buffer.data() + off);
            if (v.algorithm == ALGO_DES)
                DES_ecb_encrypt(b, b, &k1, DES_ENCRYPT);
            else
                DES_ecb3_encrypt(b, b, &k1, &k2, &k3, DES_ENCRYPT);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBuffer);
}

// Registers 31 benchmarks: three bare loops, 15 tessera rows and 13 OpenSSL rows. The default
// provider is loaded explicitly because loading legacy alone would stop OpenSSL from adding it by
// itself.
int registerAll() {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    for (const Variant& v : variants) {
        benchmark::RegisterBenchmark((std::string(v.label) + "/bare_ecb_blocks").c_str(),
                                     bareBlocks, v);
        for (const Mode& m : modes) {
            const std::string name = std::string(v.label) + "/" + m.label;
            benchmark::RegisterBenchmark((name + "/tessera").c_str(), tessera, v, m);
            // libcrypto has PCBC for single DES only
            if (m.evpSuffix != nullptr || v.algorithm == ALGO_DES)
                benchmark::RegisterBenchmark((name + "/openssl").c_str(), openssl, v, m);
        }
    }
    return 0;
}
// The initialiser runs registerAll before main, so the benchmarks exist when the library starts.
// It must stay below variants and modes, which it reads.
const int registered = registerAll();

} // namespace

BENCHMARK_MAIN();
