// tests/drbg_test.cpp: the HMAC_DRBG output step against OpenSSL's HMAC-DRBG over SHA-256, fed
// the same entropy, nonce, personalisation and additional input through its deterministic test
// source; and the nonce generator's reseeding by volume.
#include "random/random.h"
#include "random/random_testing.h"
#include "tessera.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t start, std::uint8_t step) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + step * i);
    return b;
}

Bytes join(const Bytes& a, const Bytes& b, const Bytes& c = {}) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

// OpenSSL's HMAC-DRBG (SHA-256) under a TEST-RAND parent that hands out exactly the entropy and
// nonce it is given; automatic reseeding is off, so every reseed is one the script asks for.
class OpensslDrbg {
    EVP_RAND_CTX* parent_ = nullptr;
    EVP_RAND_CTX* drbg_ = nullptr;

    bool feed(const Bytes& entropy, const Bytes* nonce) {
        OSSL_PARAM p[3];
        int i = 0;
        p[i++] = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY,
                                                   const_cast<std::uint8_t*>(entropy.data()),
                                                   entropy.size());
        if (nonce != nullptr)
            p[i++] = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE,
                                                       const_cast<std::uint8_t*>(nonce->data()),
                                                       nonce->size());
        p[i] = OSSL_PARAM_construct_end();
        return EVP_RAND_CTX_set_params(parent_, p) == 1;
    }

  public:
    OpensslDrbg(const Bytes& entropy, const Bytes& nonce, const Bytes& personalisation) {
        EVP_RAND* test = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
        EVP_RAND* hmac = EVP_RAND_fetch(nullptr, "HMAC-DRBG", nullptr);
        if (test != nullptr && hmac != nullptr) {
            parent_ = EVP_RAND_CTX_new(test, nullptr);
            drbg_ = parent_ != nullptr ? EVP_RAND_CTX_new(hmac, parent_) : nullptr;
        }
        EVP_RAND_free(test);
        EVP_RAND_free(hmac);
        if (drbg_ == nullptr) return;
        unsigned strength = 256, never = 0;
        OSSL_PARAM p[2] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
                           OSSL_PARAM_construct_end()};
        std::string mac = "HMAC", digest = "SHA256";
        std::int64_t noInterval = 0;
        OSSL_PARAM q[5] = {
            OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, mac.data(), 0),
            OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, digest.data(), 0),
            OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &never),
            OSSL_PARAM_construct_time_t(OSSL_DRBG_PARAM_RESEED_TIME_INTERVAL, &noInterval),
            OSSL_PARAM_construct_end()};
        if (EVP_RAND_CTX_set_params(parent_, p) != 1 || !feed(entropy, &nonce) ||
            EVP_RAND_instantiate(parent_, 256, 0, nullptr, 0, nullptr) != 1 ||
            EVP_RAND_instantiate(drbg_, 256, 0, personalisation.data(), personalisation.size(),
                                 q) != 1) {
            EVP_RAND_CTX_free(drbg_);
            drbg_ = nullptr;
        }
    }
    ~OpensslDrbg() {
        EVP_RAND_CTX_free(drbg_);
        EVP_RAND_CTX_free(parent_);
    }
    bool ok() const { return drbg_ != nullptr; }
    Bytes generate(std::size_t n, const Bytes& additional) {
        Bytes out(n);
        EXPECT_EQ(
            EVP_RAND_generate(drbg_, out.data(), n, 256, 0, additional.data(), additional.size()),
            1);
        return out;
    }
    void reseed(const Bytes& entropy, const Bytes& additional) {
        ASSERT_TRUE(feed(entropy, nullptr));
        ASSERT_EQ(EVP_RAND_reseed(drbg_, 0, nullptr, 0, additional.data(), additional.size()), 1);
    }
};

// One step of a script: a request of `length` bytes, or (length 0) a reseed with `entropy`.
struct Step {
    std::size_t length;
    Bytes additional;
    Bytes entropy = {};
};

struct Script {
    const char* name;
    Bytes entropy, nonce, personalisation;
    std::vector<Step> steps;
};

std::vector<Script> scripts() {
    const Bytes e1 = pattern(32, 0x00, 1), e2 = pattern(48, 0x80, 3), e3 = pattern(32, 0xA5, 0),
                e4 = pattern(32, 0x81, 7);
    const Bytes n1 = pattern(16, 0x20, 1), n2 = pattern(32, 0x47, 11);
    const Bytes p1 = pattern(32, 0x40, 1), a1 = pattern(32, 0x60, 1), a2 = pattern(7, 0xC0, 5);
    // OpenSSL puts a personalisation string of its own in when none is given: every script
    // has one.
    return {
        {"instantiate and one request", e1, n1, a2, {{64, {}}}},
        {"long personalisation", e1, n1, p1, {{64, {}}}},
        // The state update after a request: the second output depends on it.
        {"requests in a row", e2, n2, p1, {{32, {}}, {32, {}}, {1, {}}, {33, {}}, {1000, {}}}},
        {"additional input", e1, n1, p1, {{64, a1}, {64, {}}, {31, a2}, {64, a2}}},
        {"reseed", e1, n1, a2, {{32, {}}, {0, {}, e4}, {64, {}}, {0, a1, e3}, {64, {}}}},
        {"reseed then additional input", e3, n2, a2, {{0, a2, e1}, {96, a1}, {96, {}}}},
    };
}

// Both generators follow each script; every output must match byte for byte.
TEST(HmacDrbg, MatchesOpensslHmacDrbgOverSha256) {
    for (const Script& sc : scripts()) {
        SCOPED_TRACE(sc.name);
        OpensslDrbg peer(sc.entropy, sc.nonce, sc.personalisation);
        ASSERT_TRUE(peer.ok()) << "OpenSSL's HMAC-DRBG and TEST-RAND are needed";
        RandomDrbg ours = {};
        const Bytes seed = join(sc.entropy, sc.nonce, sc.personalisation);
        drbgSeed(&ours, seed.data(), static_cast<int>(seed.size()));
        for (std::size_t i = 0; i < sc.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& st = sc.steps[i];
            if (st.length == 0) {
                peer.reseed(st.entropy, st.additional);
                const Bytes material = join(st.entropy, st.additional);
                drbgSeed(&ours, material.data(), static_cast<int>(material.size()));
                EXPECT_EQ(ours.generated, 0u);
                continue;
            }
            const std::uint64_t before = ours.generated;
            Bytes out(st.length);
            drbgGenerate(&ours, out.data(), out.size(), st.additional.data(),
                         static_cast<int>(st.additional.size()));
            EXPECT_EQ(out, peer.generate(st.length, st.additional));
            EXPECT_EQ(ours.generated, before + st.length);
        }
        drbgClear(&ours);
        EXPECT_FALSE(ours.ready);
    }
}

// Backtracking resistance: after a request the state is not the one that made its output, so
// the output cannot be recomputed from what is left.
TEST(HmacDrbg, StateMovesOnAfterEveryRequest) {
    RandomDrbg d = {};
    const Bytes seed = pattern(48, 1, 1);
    drbgSeed(&d, seed.data(), static_cast<int>(seed.size()));
    const RandomDrbg before = d;
    std::uint8_t out[32];
    drbgGenerate(&d, out, sizeof out);
    // Without the update K would be the one before, and V the block just handed out.
    EXPECT_NE(std::memcmp(d.K, before.K, 32), 0);
    EXPECT_NE(std::memcmp(d.V, out, 32), 0);
    drbgClear(&d);
}

// The nonce generator reseeds from the system's source after every RANDOM_RESEED_BYTES: with the
// source switched off it serves exactly that many bytes from its last seeding and then refuses.
TEST(NonceGenerator, ReseedsFromTheSystemSourceAfterItsVolume) {
    constexpr int kDraw = 4096;
    static_assert(RANDOM_RESEED_BYTES % kDraw == 0);
    std::vector<std::uint8_t> nonce(kDraw);
    // Used up: within one volume (and a draw) a generator that reseeds by volume asks the source.
    randomTestSetOsSource(false);
    std::uint64_t served = 0;
    while (served <= RANDOM_RESEED_BYTES && makeNonce(nonce.data(), kDraw) == STATUS_OK)
        served += kDraw;
    randomTestSetOsSource(true);
    ASSERT_LE(served, RANDOM_RESEED_BYTES) << "the nonce generator never reseeded";
    // The next draw reseeds; from then on exactly one volume is served without the source.
    ASSERT_EQ(makeNonce(nonce.data(), kDraw), STATUS_OK);
    randomTestSetOsSource(false);
    served = kDraw;
    int status = STATUS_OK;
    while (served <= RANDOM_RESEED_BYTES && (status = makeNonce(nonce.data(), kDraw)) == STATUS_OK)
        served += kDraw;
    randomTestSetOsSource(true);
    EXPECT_EQ(status, STATUS_NO_RANDOM);
    EXPECT_EQ(served, RANDOM_RESEED_BYTES);
    EXPECT_EQ(makeNonce(nonce.data(), kDraw), STATUS_OK);
}

} // namespace
