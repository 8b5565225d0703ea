// tests/aes_test.cpp: AES beyond the published vectors: the S-box circuit, the rows, key and IV
// lengths, and every path (bitsliced, AES-NI, VAES) against OpenSSL in every mode and key size.
#include "ciphers/ciphers_testing.h"
#include "support/oracles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::Context;

// Multiplies in GF(2^8), shift and add: each set bit of b adds the current a to r by XOR, and a
// doubles on each round. For a = 0x80 and b = 2 the first round adds nothing and turns a into
// 0x1B, the second adds it, so the result is 0x1B.
std::uint8_t fieldMultiply(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) r ^= a;
        // Doubling may carry into bit 8. The cast drops that bit, and XOR with 0x1B, the low byte
        // of the AES polynomial 0x11B, reduces the result to one byte again.
        a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0));
    }
    return r;
}

TEST(Aes, SboxCircuitMatchesTheFieldDefinition) {
    // S(x) = A(x^-1) + 0x63, A adding the byte rotated by 1 to 4 bits.
    std::uint8_t bytes[256];
    for (int x = 0; x < 256; ++x) bytes[x] = static_cast<std::uint8_t>(x);
    // The circuit works in place over the whole table, so afterwards bytes[x] holds the S-box
    // value of x.
    aesSbox(bytes, 256);
    for (int x = 0; x < 256; ++x) {
        std::uint8_t inverse = 0;
        // Finds the inverse by trying every y. Zero has none, so x = 0 skips the search and keeps
        // 0, which makes its expected S-box value 0x63.
        for (int y = 1; y < 256 && x != 0; ++y)
            if (fieldMultiply(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1)
                inverse = static_cast<std::uint8_t>(y);
        int s = inverse;
        // The right shift brings back the bits that the left shift moved out of the byte, and the
        // mask removes what is above it. For x = 1 the inverse is 1, s becomes 0x01 ^ 0x02 ^ 0x04
        // ^ 0x08 ^ 0x10 = 0x1F, and 0x1F ^ 0x63 = 0x7C is expected.
        for (int i = 1; i <= 4; ++i) s ^= ((inverse << i) | (inverse >> (8 - i))) & 0xFF;
        EXPECT_EQ(bytes[x], s ^ 0x63) << x;
    }
}

// Pins what the capability query reports for each mode. The block size is 1 where the mode works
// byte by byte and 16 where it needs whole blocks, and only ECB goes without an IV.
TEST(Aes, RowsCarryTheBlockAndSizes) {
    struct Case {
        int mode, blockSize, ivSize;
    } cases[] = {{MODE_ECB, 16, 0},
                 {MODE_CBC, 16, 16},
                 {MODE_CFB, 1, 16},
                 {MODE_OFB, 1, 16},
                 {MODE_PCBC, 16, 16}};
    for (const Case& c : cases) {
        QueryInfo q;
        ASSERT_EQ(cryptQueryAlgoMode(ALGO_AES, c.mode, &q), STATUS_OK);
        EXPECT_STREQ(q.algorithmName, "AES");
        EXPECT_EQ(q.blockSize, c.blockSize) << q.modeName;
        EXPECT_EQ(q.minKeySize, 16);
        EXPECT_EQ(q.keySize, 32); // derived and generated keys are AES-256 keys
        EXPECT_EQ(q.maxKeySize, 32);
        EXPECT_EQ(q.minIVSize, c.ivSize);
        EXPECT_EQ(q.ivSize, c.ivSize);
        EXPECT_EQ(q.maxIVSize, c.ivSize);
    }
    // AES takes no init parameters, and mode 0 gives its first row.
    Context c;
    const std::int32_t parameter = -1;
    EXPECT_EQ(c.create(ALGO_AES, MODE_CBC, &parameter), STATUS_BAD_ARG2);
    ASSERT_EQ(c.create(ALGO_AES, MODE_NONE), STATUS_OK);
    EXPECT_EQ(c.record()->capability->mode, MODE_ECB);
}

TEST(Aes, OnlyTheThreeKeyLengthsLoad) {
    const std::vector<std::uint8_t> key(40, 0x5C);
    // Starts below the shortest key and ends above the longest, so the lengths next to 16, 24 and
    // 32 are tried as well. The 40 key bytes cover every length in the loop.
    for (int length = 14; length <= 34; ++length) {
        SCOPED_TRACE(length);
        Context c;
        ASSERT_EQ(c.create(ALGO_AES, MODE_ECB), STATUS_OK);
        const bool valid = length == 16 || length == 24 || length == 32;
        EXPECT_EQ(cryptLoadContext(c.handle, key.data(), length),
                  valid ? STATUS_OK : STATUS_BAD_ARG3);
        std::uint8_t block[16] = {};
        // The status of the load alone would not show a key that was refused but stored all the
        // same; encrypting must then still report that there is no key.
        EXPECT_EQ(cryptEncrypt(c.handle, block, 16), valid ? STATUS_OK : STATUS_NO_KEY);
    }
}

TEST(Aes, IvsAreOneWholeBlock) {
    const std::vector<std::uint8_t> key(16, 1), iv(17, 2);
    Context c;
    ASSERT_EQ(c.create(ALGO_AES, MODE_CBC), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(c.handle, key.data(), 16), STATUS_OK);
    // The iv vector has 17 bytes so that the length one too long still lies inside the buffer.
    for (int length : {0, 8, 15, 17})
        EXPECT_EQ(cryptLoadIV(c.handle, iv.data(), length), STATUS_BAD_ARG3) << length;
    EXPECT_EQ(cryptLoadIV(c.handle, iv.data(), 16), STATUS_OK);
    // A generated IV fills the whole block, and the retrieved IV is what was used.
    Context g;
    ASSERT_EQ(g.create(ALGO_AES, MODE_CBC), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(g.handle, key.data(), 16), STATUS_OK);
    std::vector<std::uint8_t> data(32, 7);
    // No IV was loaded into this context, so the encryption has to generate one itself.
    ASSERT_EQ(cryptEncrypt(g.handle, data.data(), 32), STATUS_OK);
    EXPECT_EQ(g.record()->ivLength, 16);
    std::uint8_t used[16];
    ASSERT_EQ(cryptRetrieveIV(g.handle, used), STATUS_OK);
    // A generator that filled only the first eight bytes would leave the second half zero. Random
    // bytes are all zero there by chance once in 2^64 runs.
    EXPECT_NE(std::vector<std::uint8_t>(used + 8, used + 16), std::vector<std::uint8_t>(8, 0));
    std::vector<std::uint8_t> expected(32, 7);
    // Encrypting the same plaintext with the retrieved IV must give the same ciphertext, which
    // shows that the IV handed back is the one the context used.
    ASSERT_TRUE(testsupport::evpCrypt("AES-128", MODE_CBC, key, used, true, expected));
    EXPECT_EQ(data, expected);
}

// Each path the processor offers, chosen with the test switches.
enum class Path { portable, aesni, vaes };

// Gives each parameter a readable suffix in the test name. GoogleTest accepts only letters, digits
// and underscores there, hence no hyphen in AesNi.
std::string pathName(const testing::TestParamInfo<Path>& p) {
    return p.param == Path::portable ? "Bitsliced" : p.param == Path::aesni ? "AesNi" : "Vaes";
}

// Runs each test once per path. SetUp sets the two switches for the path and TearDown puts the
// saved values back, so the choice does not reach other tests.
class AesPaths : public testing::TestWithParam<Path> {
  protected:
    void SetUp() override {
        const int offered = aesHardwarePaths();
        // Compares the enumerator's position with the number of hardware paths, so the order in
        // Path matters: with 1 offered, portable (0) and aesni (1) run and vaes (2) is skipped.
        if (static_cast<int>(GetParam()) > offered) GTEST_SKIP() << "not offered here";
        // The setters return the previous setting, which is kept for TearDown. For vaes both
        // switches are off.
        wasPortable = setAesPortable(GetParam() == Path::portable);
        wasNarrow = setAesNarrow(GetParam() == Path::aesni);
    }
    void TearDown() override {
        (void)setAesPortable(wasPortable);
        (void)setAesNarrow(wasNarrow);
    }
    // TearDown also runs after a skip, and then it writes these initial values.
    bool wasPortable = false, wasNarrow = false;
};

TEST_P(AesPaths, MatchOpenSslInEveryModeAndKeySize) {
    testsupport::OpenSslProviders providers;
    testsupport::DifferentialCase d{.algorithm = ALGO_AES,
                                    .trialsPerMode = 36,
                                    .seed = 197,
                                    .block = 16,
                                    .keyLengths = {16, 24, 32},
                                    .maxLength = 1400};
    testsupport::runDifferential(d, [](int mode, const std::vector<std::uint8_t>& key,
                                       const std::uint8_t* iv, bool encrypt,
                                       std::vector<std::uint8_t>& data) {
        // The key length in bits completes the OpenSSL cipher name: 24 bytes give AES-192.
        return testsupport::evpCrypt("AES-" + std::to_string(8 * key.size()), mode, key, iv,
                                     encrypt, data);
    });
}

// Long messages in one call and in three calls cut at random points (inside a block where the
// mode is byte-granular): the wide loops run many times over, with every tail length, and also
// start after a partial block left by the previous call.
TEST_P(AesPaths, LongMessagesMatchOpenSsl) {
    testsupport::OpenSslProviders providers;
    const testsupport::Oracle evp = [](int mode, const std::vector<std::uint8_t>& key,
                                       const std::uint8_t* iv, bool encrypt,
                                       std::vector<std::uint8_t>& data) {
        return testsupport::evpCrypt("AES-" + std::to_string(8 * key.size()), mode, key, iv,
                                     encrypt, data);
    };
    std::mt19937 rng(2001);
    for (int mode : {MODE_ECB, MODE_CBC, MODE_CFB, MODE_OFB, MODE_PCBC}) {
        // The smallest piece a call may take: one byte in the byte-granular modes, a whole block
        // in the others.
        const int unit = mode == MODE_CFB || mode == MODE_OFB ? 1 : 16;
        for (int blocks : {255, 256, 257, 263}) {
            // The block count also selects the key size: 255 gives 16 bytes, 256 gives 24, and 257
            // and 263 give 32.
            const auto key = testsupport::randomBytes(rng, 16 + 8 * (blocks % 3));
            const auto iv = testsupport::randomBytes(rng, 16);
            const auto plain = testsupport::randomBytes(rng, static_cast<std::size_t>(16 * blocks));
            auto expected = plain;
            // PCBC is not one of OpenSSL's modes, so its expected ciphertext is chained by the
            // helper over the oracle's ECB.
            ASSERT_TRUE(mode == MODE_PCBC
                            ? testsupport::pcbcOverEcb(evp, key, iv.data(), true, expected, 16)
                            : evp(mode, key, iv.data(), true, expected));
            const int n = static_cast<int>(plain.size());
            // Both cuts are drawn below n / 2, so the third piece is never empty or negative. With
            // n = 4080 each is at most 2039, or 2032 after rounding to blocks, which leaves at
            // least 16 bytes.
            int first = static_cast<int>(rng() % static_cast<unsigned>(n / 2));
            int second = static_cast<int>(rng() % static_cast<unsigned>(n / 2));
            // Rounds down to whole units. A piece may become 0 this way, and such an empty call
            // must succeed without disturbing the chain.
            first -= first % unit;
            second -= second % unit;
            const std::vector<std::vector<int>> splits = {{n}, {first, second, n - first - second}};
            for (const auto& split : splits) {
                for (bool encrypt : {true, false}) {
                    SCOPED_TRACE(testing::Message()
                                 << mode << " " << blocks << " " << encrypt << " " << split.size()
                                 << " " << first << " " << second);
                    Context c;
                    ASSERT_EQ(c.create(ALGO_AES, mode), STATUS_OK);
                    ASSERT_EQ(cryptLoadContext(c.handle, key.data(), static_cast<int>(key.size())),
                              STATUS_OK);
                    if (mode != MODE_ECB) {
                        ASSERT_EQ(cryptLoadIV(c.handle, iv.data(), 16), STATUS_OK);
                    }
                    // Decryption starts from the oracle's ciphertext and not from the context's
                    // own output, so an error made alike in both directions cannot cancel out.
                    auto data = encrypt ? plain : expected;
                    int off = 0;
                    for (int part : split) {
                        ASSERT_EQ(encrypt ? cryptEncrypt(c.handle, data.data() + off, part)
                                          : cryptDecrypt(c.handle, data.data() + off, part),
                                  STATUS_OK);
                        off += part;
                    }
                    EXPECT_EQ(data, encrypt ? expected : plain);
                }
            }
        }
    }
}

// The block modes refuse a length that is not whole blocks on every path, before the data or
// the chain is touched.
TEST_P(AesPaths, PartialBlocksAreRefusedUntouched) {
    const std::vector<std::uint8_t> key(16, 0x3C), iv(16, 0xA5);
    for (int mode : {MODE_ECB, MODE_CBC, MODE_PCBC}) {
        SCOPED_TRACE(mode);
        Context c;
        ASSERT_EQ(c.create(ALGO_AES, mode), STATUS_OK);
        ASSERT_EQ(cryptLoadContext(c.handle, key.data(), 16), STATUS_OK);
        if (mode != MODE_ECB) {
            ASSERT_EQ(cryptLoadIV(c.handle, iv.data(), 16), STATUS_OK);
        }
        std::vector<std::uint8_t> data(160, 0x11);
        ASSERT_EQ(cryptEncrypt(c.handle, data.data(), 32), STATUS_OK); // a chain in mid-message
        const auto copy = data;
        // Copies 32 bytes, more than the 16 of the IV, so that state kept behind the first block
        // is compared too.
        std::vector<std::uint8_t> chain(c.record()->currentIV, c.record()->currentIV + 32);
        // 72 and 150 contain several whole blocks before the partial one (150 = 9 * 16 + 6). A
        // path that processed those blocks before looking at the rest would change the data or the
        // chain.
        for (int length : {1, 15, 17, 72, 150}) {
            EXPECT_EQ(cryptEncrypt(c.handle, data.data(), length), STATUS_BAD_ARG3) << length;
            EXPECT_EQ(cryptDecrypt(c.handle, data.data(), length), STATUS_BAD_ARG3) << length;
        }
        EXPECT_EQ(data, copy);
        EXPECT_EQ(std::vector<std::uint8_t>(c.record()->currentIV, c.record()->currentIV + 32),
                  chain);
    }
}

INSTANTIATE_TEST_SUITE_P(Every, AesPaths, testing::Values(Path::portable, Path::aesni, Path::vaes),
                         pathName);

} // namespace
