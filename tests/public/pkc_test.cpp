// tests/public/pkc_test.cpp: public-key contexts through the shared library: the multiprecision
// operations are in place from start-up, and component records cross the interface as declared.
#include "tessera.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SharedLibraryPkc, DiffieHellmanAgreementAndDsaRefusal) {
    PkcComponents group;
    std::memset(&group, 0, sizeof group);
    group.componentsFormat = 768;
    group.isPublicKey = -2;
    int a = 0, b = 0;
    ASSERT_EQ(cryptCreateContextEx(&a, ALGO_DH, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptCreateContextEx(&b, ALGO_DH, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(a, &group, ARG_NONE), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(b, &group, ARG_NONE), STATUS_OK);
    unsigned char xa[96], xb[96];
    std::memset(xa, 0x21, sizeof xa);
    std::memset(xb, 0x43, sizeof xb);
    ASSERT_EQ(cryptEncrypt(a, xa, -1), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(b, xb, -1), STATUS_OK);
    ASSERT_EQ(cryptDecrypt(a, xb, -1), STATUS_OK);
    ASSERT_EQ(cryptDecrypt(b, xa, -1), STATUS_OK);
    EXPECT_EQ(std::memcmp(xa, xb, sizeof xa), 0);
    QueryInfo info;
    ASSERT_EQ(cryptQueryContext(a, &info), STATUS_OK);
    EXPECT_EQ(info.keyIdLength, 28);
    EXPECT_EQ(std::memcmp(info.keyId, "\x30\x1A\x0A\x02\x00\xCB\x04\x14", 8), 0);
    EXPECT_EQ(cryptDestroyContext(a), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(b), STATUS_OK);

    int d = 0;
    EXPECT_EQ(cryptCreateContextEx(&d, ALGO_DSA, MODE_PKC, ARG_NO_PARAMETER), STATUS_SELFTEST);
    EXPECT_EQ(cryptAlgoAvailable(ALGO_DSA), STATUS_OK);
}

// A tiny RSA key (n = 3233 = 61 * 53, e = 17): public and private operations on 2-byte blocks,
// the primes given larger first.
TEST(SharedLibraryPkc, RsaThroughTheInterface) {
    PkcComponents key;
    std::memset(&key, 0, sizeof key);
    const unsigned numbers[5] = {3233, 17, 2753, 61, 53}; // n, e, d, p, q; u, e1, e2 left out
    for (int i = 0; i < 5; ++i) {
        PkcComponent& c = key.components[i];
        int bits = 0;
        for (unsigned v = numbers[i]; v != 0; v >>= 1) ++bits;
        c.bitLength = bits;
        if (bits > 8) {
            c.value[0] = static_cast<unsigned char>(numbers[i] >> 8);
            c.value[1] = static_cast<unsigned char>(numbers[i]);
        } else {
            c.value[0] = static_cast<unsigned char>(numbers[i]);
        }
    }
    key.components[5].value[0] = 1; // u: recomputed, since p > q
    key.components[5].bitLength = 1;
    int h = 0;
    ASSERT_EQ(cryptCreateContextEx(&h, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(h, &key, 0), STATUS_OK);
    unsigned char block[2] = {0x00, 65};
    ASSERT_EQ(cryptEncrypt(h, block, -1), STATUS_OK);
    EXPECT_EQ(block[0] * 256 + block[1], 2790); // 65^17 mod 3233
    ASSERT_EQ(cryptDecrypt(h, block, -1), STATUS_OK);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 65);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

} // namespace
