// tests/public/pkc_test.cpp: public-key contexts through the shared library: the multiprecision
// operations are in place from start-up, and component records cross the interface as declared.
#include "tessera.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// A small RSA key (320 bits, e = 17, d modulo lcm(p - 1, q - 1)): public and private operations
// through the interface, the primes given larger first. The textbook key n = 3233 = 61 * 53 is
// no key a file holds: refused as bad data.
void setHex(PkcComponent* c, const char* hex) {
    const std::size_t digits = std::strlen(hex);
    std::memset(c->value, 0, sizeof c->value);
    for (std::size_t i = 0; i < digits; ++i) {
        const char h = hex[digits - 1 - i];
        const int v = h <= '9' ? h - '0' : h - 'a' + 10;
        c->value[(digits + 1) / 2 - 1 - i / 2] |= static_cast<unsigned char>(v << (4 * (i % 2)));
    }
    int bits = static_cast<int>(4 * digits);
    for (int top = hex[0] <= '9' ? hex[0] - '0' : hex[0] - 'a' + 10; top < 8; top <<= 1) --bits;
    c->bitLength = bits;
}

TEST(SharedLibraryPkc, RsaThroughTheInterface) {
    PkcComponents key;
    std::memset(&key, 0, sizeof key);
    const char* numbers[6] = {
        "c367c2cecd8145277bb376c3e28ad872cb5de33313bb5c8d14fea64be28ab96711c8fa507dbbb721", // n
        "11",                                                                               // e
        "89eee3dd45c4a9490c0635b772bc5c8d44424604b35d517b0b4a233ba73333b009521c53d35b475",  // d
        "eef45ff92571ecd0b5e8d78395b9d3a5a903662d",                                         // p
        "d1581e7af4e3b23bffc40354c430293413f70145",                                         // q
        "1", // u: recomputed, since p > q; e1 and e2 left out
    };
    for (int i = 0; i < 6; ++i) setHex(&key.components[i], numbers[i]);
    EXPECT_EQ(key.components[0].bitLength, 320);
    int h = 0;
    ASSERT_EQ(cryptCreateContextEx(&h, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(h, &key, 0), STATUS_OK);
    unsigned char block[40] = {};
    block[39] = 65;
    ASSERT_EQ(cryptEncrypt(h, block, -1), STATUS_OK);
    const unsigned char expected[13] = {0x53, 0x4c, 0xeb, 0xf2, 0x37, 0x9d, 0xa8,
                                        0xeb, 0x94, 0x56, 0xa8, 0x84, 0x41}; // 65^17 mod n
    EXPECT_EQ(std::memcmp(block + 27, expected, 13), 0);
    ASSERT_EQ(cryptDecrypt(h, block, -1), STATUS_OK);
    for (int i = 0; i < 39; ++i) EXPECT_EQ(block[i], 0);
    EXPECT_EQ(block[39], 65);

    const unsigned toy[5] = {3233, 17, 2753, 61, 53};
    std::memset(&key, 0, sizeof key);
    for (int i = 0; i < 5; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", toy[i]);
        setHex(&key.components[i], hex);
    }
    EXPECT_EQ(cryptLoadContext(h, &key, 0), STATUS_BAD_DATA);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

} // namespace
