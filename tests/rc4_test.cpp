// tests/rc4_test.cpp: RC4 against OpenSSL's EVP RC4 over random keys and call splits, on both
// keystream loops, plus the stream row's state rules.
#include "ciphers/ciphers.h"
#include "ciphers/ciphers_testing.h"
#include "support/cipher_support.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using testsupport::Context;
using testsupport::randomBytes;
using testsupport::randomSplit;

TEST(Rc4, SelfTestPassed) {
    const AlgorithmCapability* row = findRow(ALGO_RC4, 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->mode, MODE_STREAM);
    EXPECT_EQ(row->selfTestStatus, STATUS_OK);
    EXPECT_EQ(row->selfTest(), STATUS_OK);
    // The setter returns the earlier setting. It has to be put back afterwards because the switch
    // is not tied to a context and would otherwise carry over into later tests.
    const bool previous = setRc4Portable(true);
    EXPECT_EQ(row->selfTest(), STATUS_OK);
    setRc4Portable(previous);
}

// OpenSSL keeps RC4 in its legacy provider.
class Rc4Oracle : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so
        // it is loaded here as well; otherwise default algorithms could no longer be fetched while
        // the legacy provider is in use.
        standard = OSSL_PROVIDER_load(nullptr, "default");
        cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        if (cipher == nullptr) GTEST_SKIP() << "OpenSSL RC4 (legacy provider) missing";
        // The test parameter picks the keystream loop before the test body creates a context, so
        // key loads and cipher calls in one test run under the same setting.
        previous = setRc4Portable(GetParam());
    }
    void TearDown() override {
        // GoogleTest runs this after a skip in SetUp too, so a provider or cipher may still be
        // null here; EVP_CIPHER_free accepts null, while the providers are checked first. The
        // cipher is released before the provider it came from.
        setRc4Portable(previous);
        EVP_CIPHER_free(cipher);
        if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
        if (standard != nullptr) OSSL_PROVIDER_unload(standard);
    }
    // Gives the reference ciphertext for a whole message in one call. The fresh context makes the
    // keystream start at its first byte, as it does after a key load in the code under test.
    std::vector<std::uint8_t> evp(const std::vector<std::uint8_t>& key,
                                  const std::vector<std::uint8_t>& data) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        std::vector<std::uint8_t> out(data.size() + 16);
        int n = 0;
        // Initialisation takes two steps: the cipher first, then the key length, then the key. RC4
        // defaults to a 16-byte key, so passing the key here would use 16 bytes of it, reading
        // past the end of a 5-byte key.
        EXPECT_EQ(EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())), 1);
        EXPECT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr), 1);
        EXPECT_EQ(
            EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
        EVP_CIPHER_CTX_free(ctx);
        // The buffer was made 16 bytes larger than the input; cutting it to the count OpenSSL
        // reported lets the vectors be compared whole. A stream cipher holds nothing back, so no
        // final call is needed.
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* standard = nullptr;
    EVP_CIPHER* cipher = nullptr;
    bool previous = false;
};

TEST_P(Rc4Oracle, RandomKeysAndSplitsMatchOpenSsl) {
    // The two loops get different seeds, so they are tried on different keys, messages and splits.
    std::mt19937 rng(GetParam() ? 7 : 8);
    for (int trial = 0; trial < 60; ++trial) {
        // Trials 0 to 3 alternate between the shortest and longest key: trial 1 gives 5 + 251 * 1
        // = 256. Later trials draw from 5 + 0 to 5 + 251, the same range.
        const std::size_t keyLength = trial < 4 ? std::size_t{5} + 251 * (trial % 2) // 5 and 256
                                                : 5 + rng() % 252;
        const auto key = randomBytes(rng, keyLength);
        const auto message = randomBytes(rng, 1 + rng() % 700);
        const auto expected = evp(key, message);
        Context c;
        ASSERT_EQ(c.create(ALGO_RC4, MODE_STREAM), STATUS_OK);
        ASSERT_EQ(cryptLoadContext(c.handle, key.data(), static_cast<int>(keyLength)), STATUS_OK);
        auto data = message;
        std::size_t off = 0;
        // The message is encrypted in place, part by part, while the reference did it in one call.
        // They agree only if the context resumes the keystream where the previous part ended.
        for (int part : randomSplit(rng, static_cast<int>(data.size()), 1)) {
            ASSERT_EQ(cryptEncrypt(c.handle, data.data() + off, part), STATUS_OK);
            off += static_cast<std::size_t>(part);
        }
        ASSERT_EQ(data, expected) << "key length " << keyLength << ", " << message.size()
                                  << " bytes";
        // decryption is the same keystream from the same state: a second context undoes it
        Context d;
        ASSERT_EQ(d.create(ALGO_RC4, MODE_STREAM), STATUS_OK);
        ASSERT_EQ(cryptLoadContext(d.handle, key.data(), static_cast<int>(keyLength)), STATUS_OK);
        ASSERT_EQ(cryptDecrypt(d.handle, data.data(), static_cast<int>(data.size())), STATUS_OK);
        EXPECT_EQ(data, message);
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, Rc4Oracle, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("Portable") : std::string("Native");
                         });

TEST(Rc4, StateCarriesOverAndReloadRestarts) {
    const std::uint8_t key[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const std::uint8_t expected[8] = {0x74, 0x94, 0xC2, 0xE7, 0x10, 0x4B, 0x08, 0x79};
    Context c;
    ASSERT_EQ(c.create(ALGO_RC4, 0), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(c.handle, key, 8), STATUS_OK);
    // Encrypting zeros leaves the bare keystream in the buffer, so the expected bytes are the
    // keystream itself. The first call must yield 74 94 C2, and the second non-empty one must go
    // on with E7.
    std::uint8_t data[8] = {};
    ASSERT_EQ(cryptEncrypt(c.handle, data, 3), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(c.handle, data + 3, 0), STATUS_OK); // changes nothing
    ASSERT_EQ(cryptEncrypt(c.handle, data + 3, 5), STATUS_OK);
    EXPECT_EQ(std::memcmp(data, expected, 8), 0);
    ASSERT_EQ(cryptLoadContext(c.handle, key, 8), STATUS_OK); // the keystream starts again
    std::memset(data, 0, 8);
    // Decrypting zeros gives the same bytes as encrypting them, because both directions XOR the
    // same keystream. Without the reload this call would continue from the ninth keystream byte.
    ASSERT_EQ(cryptDecrypt(c.handle, data, 8), STATUS_OK);
    EXPECT_EQ(std::memcmp(data, expected, 8), 0);
}

TEST(Rc4, RowAndContextRules) {
    Context c;
    ASSERT_EQ(c.create(ALGO_RC4, MODE_STREAM), STATUS_OK);
    EXPECT_EQ(c.record()->defaultParams, 0); // RC4 has no parameters to leave at defaults
    EXPECT_EQ(c.record()->algorithmStateSize, 1032);
    const std::uint8_t key[256] = {};
    EXPECT_EQ(cryptLoadContext(c.handle, key, 4), STATUS_BAD_ARG3);
    // The array holds 256 bytes, so this length has to be refused before the key is read.
    EXPECT_EQ(cryptLoadContext(c.handle, key, 257), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptLoadContext(c.handle, key, 256), STATUS_OK);
    std::uint8_t iv[8] = {};
    EXPECT_EQ(cryptLoadIV(c.handle, iv, 0), STATUS_NOT_AVAILABLE);
    Context p;
    const int ignored = 99;
    EXPECT_EQ(p.create(ALGO_RC4, MODE_STREAM, &ignored), STATUS_OK); // the parameter is not read
    // The algorithm exists but has no row for this mode, so creation itself reports the error.
    Context e;
    EXPECT_EQ(e.create(ALGO_RC4, MODE_CBC), STATUS_NO_MODE);
}

} // namespace
