// bench/import_timing.cpp: RSA-2048 key import: its speed, and a leakage test of its padding
// check in the manner of dudect (two classes of objects timed in random interleaving, Welch's t
// on the raw samples and on several percentile crops).
//
//   tessera_import_timing speed [SECONDS]
//   tessera_import_timing leak [SAMPLES_PER_CLASS] [THREADS]
//
// The leak classes are both failures for this key: objects whose block has conforming type 2
// padding around a random record, and objects whose block does not conform. A timing difference
// between them is what a padding oracle needs; |t| above 4.5 at any crop is reported as a leak.
#include "openssl_rsa.h"
#include "tessera.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <x86intrin.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kBytes = 256;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

struct Key {
    EVP_PKEY* pkey = nullptr;
    PkcComponents record{};
};

Key makeKey() {
    Key k;
    k.pkey = bench::generateRsaKey(8 * kBytes);
    bench::rsaComponents(k.pkey, &k.record);
    return k;
}

int loadContext(PkcComponents record, bool publicOnly) {
    int h = 0;
    record.isPublicKey = publicOnly ? 1 : 0;
    require(cryptCreateContextEx(&h, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER) == 0 &&
                cryptLoadContext(h, &record, 0) == 0,
            "RSA context");
    return h;
}

Bytes rawPublic(EVP_PKEY* key, const Bytes& block) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(kBytes);
    std::size_t n = out.size();
    require(ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                EVP_PKEY_encrypt(ctx, out.data(), &n, block.data(), block.size()) == 1 &&
                n == out.size(),
            "raw public operation");
    EVP_PKEY_CTX_free(ctx);
    return out;
}

std::uint64_t random64() {
    std::uint64_t v = 0;
    require(RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) == 1, "RAND_bytes");
    return v;
}

// A block of class 0 (conforming padding, random record of random length) or class 1 (not
// conforming: a random first byte pair other than 00 02, or no separator, or short padding).
Bytes classBlock(int cls) {
    Bytes b(kBytes);
    require(RAND_bytes(b.data(), kBytes) == 1, "RAND_bytes");
    const int recordLength = 16 + static_cast<int>(random64() % 160);
    const int sep = kBytes - recordLength - 1;
    b[0] = 0x00;
    b[1] = 0x02;
    for (int i = 2; i < sep; ++i)
        while (b[static_cast<std::size_t>(i)] == 0)
            b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(random64());
    b[static_cast<std::size_t>(sep)] = 0x00;
    if (cls == 1) {
        switch (random64() % 3) {
        case 0:
            b[1] = static_cast<std::uint8_t>(3 + random64() % 200);
            break;
        case 1: // no separator at all
            for (int i = sep; i < kBytes; ++i)
                if (b[static_cast<std::size_t>(i)] == 0) b[static_cast<std::size_t>(i)] = 1;
            break;
        default:
            b[2 + random64() % 7] = 0x00;
            break; // fewer than eight padding bytes
        }
    }
    return b;
}

// The object around a value: the header of an exported object with the value replaced.
Bytes objectWith(const Bytes& templ, const Bytes& value) {
    Bytes o = templ;
    std::copy(value.begin(), value.end(), o.end() - kBytes);
    return o;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A key exchange object under `pub` for a fresh triple-DES session key (the pool seeded first).
Bytes exchangeObject(int pub) {
    require(cryptAddRandom(nullptr, -2) == 0 && randomFlush() == 0, "random pool");
    int session = 0;
    require(cryptCreateContextEx(&session, ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER) == 0 &&
                cryptGenerateContextEx(session, -1) == 0,
            "session key");
    Bytes object(512);
    int length = 0;
    require(cryptExportKey(object.data(), &length, pub, session) == 0, "export");
    (void)cryptDestroyContext(session);
    object.resize(static_cast<std::size_t>(length));
    return object;
}

int speed(double limit) {
    Key key = makeKey();
    const int pub = loadContext(key.record, true), priv = loadContext(key.record, false);
    const Bytes object = exchangeObject(pub);
    const int length = static_cast<int>(object.size());
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        long count = 0;
        const auto start = std::chrono::steady_clock::now();
        auto now = start;
        while (seconds(start, now) < limit / 5) {
            for (int i = 0; i < 50; ++i) {
                int imported = 0;
                require(cryptImportKeyBounded(object.data(), length, priv, &imported) == 0,
                        "import");
                (void)cryptDestroyContext(imported);
            }
            count += 50;
            now = std::chrono::steady_clock::now();
        }
        best = std::max(best, static_cast<double>(count) / seconds(start, now));
    }
    std::printf("RSA-2048 import (3DES session key): %.1f imports/s (best of 5 rounds)\n", best);
    return 0;
}

// Welch's t over two sample sets.
double welch(const std::vector<double>& a, const std::vector<double>& b) {
    auto meanVar = [](const std::vector<double>& x, double* mean, double* var) {
        double m = 0, s = 0;
        std::size_t n = 0;
        for (double v : x) { // Welford
            ++n;
            const double d = v - m;
            m += d / static_cast<double>(n);
            s += d * (v - m);
        }
        *mean = m;
        *var = n > 1 ? s / static_cast<double>(n - 1) : 0;
    };
    double ma, va, mb, vb;
    meanVar(a, &ma, &va);
    meanVar(b, &mb, &vb);
    const double den =
        std::sqrt(va / static_cast<double>(a.size()) + vb / static_cast<double>(b.size()));
    return den > 0 ? (ma - mb) / den : 0;
}

struct Samples {
    std::vector<double> cls[2];
};

void collect(const Key* key, const Bytes* templ, long perClass, Samples* out, unsigned seed) {
    const int priv = loadContext(key->record, false);
    constexpr int kPool = 512; // distinct objects per class, drawn at random
    std::vector<Bytes> pool[2];
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kPool; ++i)
            pool[c].push_back(objectWith(*templ, rawPublic(key->pkey, classBlock(c))));
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    long taken[2] = {0, 0};
    out->cls[0].reserve(static_cast<std::size_t>(perClass));
    out->cls[1].reserve(static_cast<std::size_t>(perClass));
    while (taken[0] < perClass || taken[1] < perClass) {
        int c = static_cast<int>(next() & 1);
        if (taken[c] >= perClass) c ^= 1;
        const Bytes& o = pool[c][next() % kPool];
        int imported = 0;
        unsigned aux;
        _mm_lfence();
        const std::uint64_t t0 = __rdtscp(&aux);
        const int status =
            cryptImportKeyBounded(o.data(), static_cast<int>(o.size()), priv, &imported);
        const std::uint64_t t1 = __rdtscp(&aux);
        _mm_lfence();
        if (imported != 0) (void)cryptDestroyContext(imported);
        if (status == 0) continue; // a random record that loads: neither class
        out->cls[c].push_back(static_cast<double>(t1 - t0));
        ++taken[c];
    }
    (void)cryptDestroyContext(priv);
}

int leak(long perClass, int threads) {
    Key key = makeKey();
    const int pub = loadContext(key.record, true);
    const Bytes templ = exchangeObject(pub);

    std::vector<Samples> parts(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(collect, &key, &templ, (perClass + threads - 1) / threads,
                             &parts[static_cast<std::size_t>(t)], static_cast<unsigned>(t + 1));
    for (auto& w : workers) w.join();
    Samples all;
    for (auto& p : parts)
        for (int c = 0; c < 2; ++c)
            all.cls[c].insert(all.cls[c].end(), p.cls[c].begin(), p.cls[c].end());
    std::printf("samples: %zu conforming, %zu not conforming (%d threads, %.0f s)\n",
                all.cls[0].size(), all.cls[1].size(), threads,
                seconds(start, std::chrono::steady_clock::now()));
    // Crops at percentiles of the pooled distribution, as dudect does: samples above the
    // threshold are dropped from both classes.
    std::vector<double> pooled = all.cls[0];
    pooled.insert(pooled.end(), all.cls[1].begin(), all.cls[1].end());
    std::sort(pooled.begin(), pooled.end());
    double worst = 0;
    std::printf("%-12s %12s %10s\n", "crop", "threshold", "t");
    for (double pct : {100.0, 99.0, 95.0, 90.0, 75.0, 50.0, 25.0, 10.0}) {
        const double threshold = pct >= 100
                                     ? pooled.back()
                                     : pooled[static_cast<std::size_t>(
                                           pct / 100.0 * static_cast<double>(pooled.size() - 1))];
        std::vector<double> a, b;
        for (double v : all.cls[0])
            if (v <= threshold) a.push_back(v);
        for (double v : all.cls[1])
            if (v <= threshold) b.push_back(v);
        const double t = welch(a, b);
        worst = std::max(worst, std::fabs(t));
        std::printf("%-12s %12.0f %10.3f\n",
                    pct >= 100 ? "raw" : (std::to_string(static_cast<int>(pct)) + "%").c_str(),
                    threshold, t);
    }
    std::printf("max |t| = %.3f: %s\n", worst, worst < 4.5 ? "no leak detected" : "LEAK");
    return worst < 4.5 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "speed";
        if (mode == "speed") return speed(argc > 2 ? std::atof(argv[2]) : 10.0);
        if (mode == "leak")
            return leak(argc > 2 ? std::atol(argv[2]) : 1000000, argc > 3 ? std::atoi(argv[3]) : 1);
        std::fprintf(stderr, "usage: %s speed [SECONDS] | leak [SAMPLES_PER_CLASS] [THREADS]\n",
                     argv[0]);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "import_timing: %s\n", e.what());
        return 1;
    }
}
