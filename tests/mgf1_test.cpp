// tests/mgf1_test.cpp: MGF1-SHA-256 for a 32-byte seed on the SHA extensions against the mask
// built from libcrypto's SHA-256 block by block, at every length over four blocks and the
// lengths PSS and OAEP use, the bytes beyond the mask untouched; and the SHA-256 PSS and OAEP
// encodings the same with the path on and off.
#include "encoding/signing.h"
#include "hashes/hashes.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <vector>

namespace {

std::vector<std::uint8_t> referenceMask(const std::uint8_t* seed, int length) {
    std::vector<std::uint8_t> mask;
    for (std::uint32_t counter = 0; static_cast<int>(mask.size()) < length; ++counter) {
        std::uint8_t input[36], digest[32];
        std::memcpy(input, seed, 32);
        for (int i = 0; i < 4; ++i)
            input[32 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
        SHA256(input, sizeof input, digest);
        mask.insert(mask.end(), digest, digest + 32);
    }
    mask.resize(static_cast<std::size_t>(length));
    return mask;
}

struct PathSwitch {
    bool previous;
    explicit PathSwitch(bool on) : previous(mgf1Sha256Seed32Enable(on)) {}
    ~PathSwitch() { (void)mgf1Sha256Seed32Enable(previous); }
};

TEST(Mgf1Sha256, MatchesTheBlockByBlockMaskAtEveryLength) {
    if (!cpuHasShaExtensions()) GTEST_SKIP() << "no SHA extensions";
    PathSwitch on(true);
    std::uint8_t seed[32];
    for (int length = 0; length <= 300; ++length) {
        for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(length * 7 + i * 13);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(length) + 16);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 29);
        const std::vector<std::uint8_t> before = out;
        for (const bool secret : {false, true}) {
            std::vector<std::uint8_t> got = out;
            ASSERT_TRUE(mgf1Sha256Seed32Xor(seed, got.data(), length, secret));
            const std::vector<std::uint8_t> mask = referenceMask(seed, length);
            for (int i = 0; i < length; ++i)
                ASSERT_EQ(got[i], before[i] ^ mask[i]) << "length " << length << " byte " << i;
            for (std::size_t i = static_cast<std::size_t>(length); i < got.size(); ++i)
                ASSERT_EQ(got[i], before[i]) << "written beyond the mask at length " << length;
        }
    }
}

TEST(Mgf1Sha256, PssAndOaepBlocksAreTheSameOnBothPaths) {
    std::uint8_t hash[32], salt[32], seed[32], message[40];
    for (int i = 0; i < 32; ++i) {
        hash[i] = static_cast<std::uint8_t>(i + 1);
        salt[i] = static_cast<std::uint8_t>(0xA0 ^ i);
        seed[i] = static_cast<std::uint8_t>(0x5C + 3 * i);
    }
    for (int i = 0; i < 40; ++i) message[i] = static_cast<std::uint8_t>(200 - i);
    // OAEP's second hash ends in one padded block or two, after masks ending on a block or
    // inside one: masks of 95, 116, 160, 222, 223, 351 and 479 bytes.
    for (const int modBits : {1024, 1192, 1544, 2047, 2048, 3072, 4096}) {
        const int k = (modBits + 7) / 8;
        std::uint8_t pss[2][512], oaep[2][512];
        for (const bool on : {false, true}) {
            PathSwitch path(on);
            ASSERT_EQ(pssEncodeWithSalt(pss[on], k, modBits, ALGO_SHA256, hash, 32, salt, 32),
                      STATUS_OK);
            ASSERT_EQ(pssVerify(pss[on], k, modBits, ALGO_SHA256, hash, 32, 32), STATUS_OK);
            ASSERT_EQ(oaepEncodeWithSeed(oaep[on], k, ALGO_SHA256, ALGO_SHA256, nullptr, 0, message,
                                         40, seed),
                      STATUS_OK);
            std::uint8_t out[512];
            int length = 0;
            ASSERT_EQ(oaepDecode(oaep[on], k, ALGO_SHA256, ALGO_SHA256, nullptr, 0, out, &length),
                      STATUS_OK);
            ASSERT_EQ(length, 40);
            EXPECT_EQ(std::memcmp(out, message, 40), 0);
        }
        EXPECT_EQ(std::memcmp(pss[0], pss[1], static_cast<std::size_t>(k)), 0) << modBits;
        EXPECT_EQ(std::memcmp(oaep[0], oaep[1], static_cast<std::size_t>(k)), 0) << modBits;
    }
}

} // namespace
