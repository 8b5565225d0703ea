// tests/public/hash_test.cpp: hash contexts from outside the library: one value per algorithm.
#include "tessera.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// High nibble first, so n bytes give 2n lowercase characters in the form of the digests below:
// 0x90 becomes "90".
std::string hex(const unsigned char* p, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

TEST(PublicHash, AbcThroughEachAlgorithm) {
    struct Case {
        int algorithm;
        const char* digest;
    } cases[] = {
        {ALGO_MD2, "da853b0d3f88d99b30283a69e6ded6bb"},
        {ALGO_MD4, "a448017aaf21d8525fc10ae87aa6729d"},
        {ALGO_MD5, "900150983cd24fb0d6963f7d28e17f72"},
        {ALGO_RIPEMD160, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {ALGO_SHA, "a9993e364706816aba3e25717850c26c9cd0d89d"}, // SHA-1, not the FIPS 180 value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        int h = 0;
        ASSERT_EQ(cryptCreateContextEx(&h, c.algorithm, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
        // A writable array, since a hash context takes its input through the same call that
        // encrypts in place; the check after the digest shows the text is left as it was.
        char abc[] = "abc";
        ASSERT_EQ(cryptEncrypt(h, abc, 3), STATUS_OK);
        QueryInfo q;
        EXPECT_EQ(cryptQueryContext(h, &q), STATUS_INCOMPLETE);
        // Length 0 adds no data but ends the message. Until then a query reports
        // STATUS_INCOMPLETE; afterwards the digest is readable and more data is refused with
        // STATUS_COMPLETE.
        ASSERT_EQ(cryptEncrypt(h, abc, 0), STATUS_OK);
        ASSERT_EQ(cryptQueryContext(h, &q), STATUS_OK);
        // For a hash, blockSize is the digest length: 16 for the MD algorithms, 20 for the other
        // two.
        EXPECT_EQ(hex(q.hashValue, q.blockSize), c.digest);
        EXPECT_STREQ(abc, "abc");
        EXPECT_EQ(cryptDecrypt(h, abc, 3), STATUS_COMPLETE);
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
}

} // namespace
