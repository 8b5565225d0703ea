// tests/idea_test.cpp: IDEA in every mode against Crypto++, and the use of the key field.
#include "ciphers/ciphers.h"
#include "ciphers/ciphers_testing.h"
#include "support/oracles.h"

#ifdef TESSERA_CRYPTOPP_TESTS
#include <crypto++/idea.h>
#endif

#include <gtest/gtest.h>

namespace {

using testsupport::Context;

#ifdef TESSERA_CRYPTOPP_TESTS
TEST(Idea, EveryModeMatchesCryptoPlusPlus) {
    // A short key in a new context is the 16-byte key with zeros after it.
    // With the host's multiplication in CBC encryption, then with the portable one.
    for (const bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "native");
        const bool previous = setIdeaPortable(portable);
        testsupport::runDifferential(
            {.algorithm = ALGO_IDEA, .minKey = 5, .maxKey = 16, .trialsPerMode = 36, .seed = 3},
            [](int mode, std::vector<std::uint8_t> key, const std::uint8_t* iv, bool encrypt,
               std::vector<std::uint8_t>& data) {
                key.resize(16, 0);
                return testsupport::cryptoppCrypt<CryptoPP::IDEA>(mode, key, iv, encrypt, data);
            });
        setIdeaPortable(previous);
    }
}
#endif

std::vector<std::uint8_t> encryptWith(Context& c, const std::vector<std::uint8_t>& key,
                                      std::vector<std::uint8_t> block) {
    EXPECT_EQ(cryptLoadContext(c.handle, key.data(), static_cast<int>(key.size())), STATUS_OK);
    EXPECT_EQ(cryptEncrypt(c.handle, block.data(), 8), STATUS_OK);
    return block;
}

TEST(Idea, AShortKeyIsExtendedByTheBytesAfterItInTheKeyField) {
    const std::vector<std::uint8_t> block = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<std::uint8_t> full(16);
    for (std::size_t i = 0; i < 16; ++i) full[i] = static_cast<std::uint8_t>(0x10 + i);
    const std::vector<std::uint8_t> shortKey = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
    auto mixed = full; // the short key over the start of the longer one loaded before it
    std::copy(shortKey.begin(), shortKey.end(), mixed.begin());
    Context reused, reference;
    ASSERT_EQ(reused.create(ALGO_IDEA, MODE_ECB), STATUS_OK);
    ASSERT_EQ(reference.create(ALGO_IDEA, MODE_ECB), STATUS_OK);
    (void)encryptWith(reused, full, block);
    EXPECT_EQ(encryptWith(reused, shortKey, block), encryptWith(reference, mixed, block));
}

TEST(Idea, AllZeroKeyLoadsAndAnyInitParameterIsIgnored) {
    const std::int32_t parameter = 12345;
    Context c;
    ASSERT_EQ(c.create(ALGO_IDEA, MODE_PCBC, &parameter), STATUS_OK);
    EXPECT_EQ(c.record()->defaultParams, 0);
    EXPECT_EQ(c.record()->hashState, nullptr);
    const std::vector<std::uint8_t> zero(16, 0), iv(8, 0x5A);
    ASSERT_EQ(cryptLoadContext(c.handle, zero.data(), 16), STATUS_OK);
    ASSERT_EQ(cryptLoadIV(c.handle, iv.data(), 8), STATUS_OK);
    std::vector<std::uint8_t> data(40, 0x33);
    ASSERT_EQ(cryptEncrypt(c.handle, data.data(), 40), STATUS_OK);
    Context d;
    ASSERT_EQ(d.create(ALGO_IDEA, MODE_PCBC), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(d.handle, zero.data(), 16), STATUS_OK);
    ASSERT_EQ(cryptLoadIV(d.handle, iv.data(), 8), STATUS_OK);
    ASSERT_EQ(cryptDecrypt(d.handle, data.data(), 40), STATUS_OK);
    EXPECT_EQ(data, std::vector<std::uint8_t>(40, 0x33));
    EXPECT_EQ(c.record()->capability->initEx(c.record(), &parameter), STATUS_INITED);
}

#ifdef TESSERA_CRYPTOPP_TESTS
// Zero words stand for 65536 in the multiplication; words of data and of subkeys that are zero
// take the other result. Zero keys and zero-rich data reach both operands being zero, in the
// bulk routines with the host's multiplication and with the portable one.
TEST(Idea, ZeroOperandsMatchCryptoPlusPlusInEveryMultiplication) {
    std::vector<std::vector<std::uint8_t>> keys = {std::vector<std::uint8_t>(16, 0)};
    keys.push_back({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}); // zero subkeys in each round
    keys.push_back({0x9D, 0x40, 0x75, 0xC1, 0x03, 0xBC, 0x32, 0x2A, 0xFB, 0x03, 0xE7, 0xBE, 0x6A,
                    0xB3, 0x00, 0x06});
    std::vector<std::uint8_t> plain(64 * 8, 0); // zero blocks, then blocks with one zero word
    for (std::size_t i = 256; i < plain.size(); ++i)
        plain[i] = (i / 2) % 4 == (i / 8) % 4 ? 0 : static_cast<std::uint8_t>(i * 7 + 1);
    const std::uint8_t iv[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (const bool portable : {false, true}) {
        const bool previous = setIdeaPortable(portable);
        for (const auto& key : keys) {
            for (const int mode : {MODE_ECB, MODE_CBC}) {
                SCOPED_TRACE(testing::Message() << (portable ? "portable" : "native") << " mode "
                                                << mode << " key " << int(key[15]));
                for (const bool encrypt : {true, false}) {
                    std::vector<std::uint8_t> ours = plain, theirs = plain;
                    Context c;
                    ASSERT_EQ(c.create(ALGO_IDEA, mode), STATUS_OK);
                    ASSERT_EQ(cryptLoadContext(c.handle, key.data(), 16), STATUS_OK);
                    if (mode != MODE_ECB) {
                        ASSERT_EQ(cryptLoadIV(c.handle, iv, 8), STATUS_OK);
                    }
                    const int n = static_cast<int>(ours.size());
                    ASSERT_EQ(encrypt ? cryptEncrypt(c.handle, ours.data(), n)
                                      : cryptDecrypt(c.handle, ours.data(), n),
                              STATUS_OK);
                    ASSERT_TRUE(
                        testsupport::cryptoppCrypt<CryptoPP::IDEA>(mode, key, iv, encrypt, theirs));
                    EXPECT_EQ(ours, theirs);
                }
            }
        }
        setIdeaPortable(previous);
    }
}
#endif

} // namespace
