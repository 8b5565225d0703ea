// bench/rsa_padding_cost.cpp: what PSS and OAEP cost over the RSA operation they ride on, on one
// key: PSS verification and OAEP encryption against the public operation, PSS signing and OAEP
// decryption against the private one.
//
// usage: tessera_rsa_padding_cost [--rounds N] [--ms MS] [--profile ROW SECONDS]
//   Paired as bench/compare pairs peers: each round times the padded operation and the bare one
//   back to back for about MS milliseconds each (which goes first alternates), and a row's ratio
//   is the median over the rounds of the padded rate over the bare rate. --profile runs one row
//   alone for a profiler.
#include "openssl_rsa.h"
#include "tessera.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Op = std::function<void()>;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        std::exit(1);
    }
}

double rate(const Op& op, double seconds) {
    long n = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) op();
        n += 16;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(n) / elapsed;
}

struct Row {
    const char* name;
    Op padded, bare;
};

} // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    double ms = 40;
    const char* profile = nullptr;
    double profileSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (a == "--ms" && i + 1 < argc)
            ms = std::atof(argv[++i]);
        else if (a == "--profile" && i + 2 < argc) {
            profile = argv[++i];
            profileSeconds = std::atof(argv[++i]);
        }
    }
    const int init = cryptInit();
    require(init == STATUS_OK || init == STATUS_INITED, "init");
    PkcComponents record;
    EVP_PKEY* pkey = bench::generateRsaKey(2048);
    bench::rsaComponents(pkey, &record);
    EVP_PKEY_free(pkey);
    int ctx = 0;
    require(cryptCreateContextEx(&ctx, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER) == STATUS_OK,
            "create");
    require(cryptLoadContext(ctx, &record, 0) == STATUS_OK, "load");
    std::uint8_t hash[32];
    for (int i = 0; i < 32; ++i) hash[i] = static_cast<std::uint8_t>(3 * i + 1);
    const SignatureParams p = {ALGO_SHA256, SIGNATURE_PSS, ARG_DEFAULT, 1};
    std::uint8_t signature[256], ciphertext[256], block[256], out[256];
    int length = 256;
    require(cryptCreateSignatureRaw(signature, &length, ctx, &p, hash, 32) == STATUS_OK, "sign");
    length = 256;
    require(cryptEncryptOaep(ctx, nullptr, hash, 32, ciphertext, &length) == STATUS_OK, "encrypt");
    // The bare operations on a value below the modulus.
    const Op publicOp = [&] {
        std::memcpy(block, signature, 256);
        require(cryptEncrypt(ctx, block, -1) == STATUS_OK, "public");
    };
    const Op privateOp = [&] {
        std::memcpy(block, signature, 256);
        require(cryptDecrypt(ctx, block, -1) == STATUS_OK, "private");
    };
    const Row rows[] = {
        {"PSS verify / public",
         [&] {
             require(cryptCheckSignatureRaw(signature, 256, ctx, &p, hash, 32) == STATUS_OK,
                     "verify");
         },
         publicOp},
        {"OAEP encrypt / public",
         [&] {
             int n = 256;
             require(cryptEncryptOaep(ctx, nullptr, hash, 32, out, &n) == STATUS_OK, "encrypt");
         },
         publicOp},
        {"PSS sign / private",
         [&] {
             int n = 256;
             require(cryptCreateSignatureRaw(out, &n, ctx, &p, hash, 32) == STATUS_OK, "sign");
         },
         privateOp},
        {"OAEP decrypt / private",
         [&] {
             int n = 256;
             require(cryptDecryptOaep(ctx, nullptr, ciphertext, 256, out, &n) == STATUS_OK,
                     "decrypt");
         },
         privateOp},
    };
    if (profile != nullptr) {
        for (const Row& r : rows)
            if (std::strstr(r.name, profile) != nullptr) {
                if (std::getenv("BARE") != nullptr) {
                    std::printf("bare: %.0f op/s\n", rate(r.bare, profileSeconds));
                    return 0;
                }
                std::printf("%s: %.0f op/s\n", r.name, rate(r.padded, profileSeconds));
                return 0;
            }
        return 2;
    }
    std::printf("# RSA-2048, rates in op/s (best of %d rounds of %.0f ms); ratio: the median of "
                "the paired rounds\n",
                rounds, ms);
    std::printf("%-24s %12s %12s %8s\n", "row", "padded", "bare", "ratio");
    for (const Row& r : rows) {
        std::vector<double> ratios;
        double bestPadded = 0, bestBare = 0;
        for (int i = 0; i < rounds; ++i) {
            double a = 0, b = 0;
            if (i % 2 == 0) {
                a = rate(r.padded, ms / 1000);
                b = rate(r.bare, ms / 1000);
            } else {
                b = rate(r.bare, ms / 1000);
                a = rate(r.padded, ms / 1000);
            }
            ratios.push_back(a / b);
            bestPadded = std::max(bestPadded, a);
            bestBare = std::max(bestBare, b);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("%-24s %12.0f %12.0f %8.3f\n", r.name, bestPadded, bestBare,
                    ratios[ratios.size() / 2]);
    }
    (void)cryptDestroyContext(ctx);
    return 0;
}
