// tests/rc2_test.cpp: RC2 with 1024 effective key bits in every mode against OpenSSL.
#include "ciphers/ciphers.h"
#include "support/oracles.h"

#include <gtest/gtest.h>

namespace {

using testsupport::Context;

TEST(Rc2, EveryModeAndKeyLengthMatchesOpenSsl) {
    testsupport::OpenSslProviders providers;
    // RC2 sits in OpenSSL's legacy provider, so without it there is no reference to compare with
    // and the test skips instead of failing.
    if (providers.legacy == nullptr) GTEST_SKIP() << "OpenSSL legacy provider missing";
    // Every key length from 5 to 128 bytes; at 128 the expansion only replaces L[0].
    testsupport::runDifferential(
        {.algorithm = ALGO_RC2, .minKey = 5, .maxKey = 128, .trialsPerMode = 124, .seed = 5},
        [](int mode, const std::vector<std::uint8_t>& key, const std::uint8_t* iv, bool encrypt,
           std::vector<std::uint8_t>& data) {
            // The last argument holds the effective key bits at 1024 for short keys too, so a
            // 5-byte key is not reduced to 40 effective bits; another value would give a different
            // key schedule and a mismatch.
            return testsupport::evpCrypt("RC2", mode, key, iv, encrypt, data, 1024);
        });
}

TEST(Rc2, HasNoParametersAndOneStateBlock) {
    const std::int32_t parameter = 7;
    Context c;
    ASSERT_EQ(c.create(ALGO_RC2, MODE_CBC, &parameter), STATUS_OK);
    EXPECT_EQ(c.record()->defaultParams, 0);
    EXPECT_EQ(c.record()->hashState, nullptr);
    EXPECT_EQ(c.record()->capability->getKeySize, nullptr);
    EXPECT_EQ(c.record()->capability->initEx(c.record(), &parameter), STATUS_INITED);
    const std::vector<std::uint8_t> key(129, 1);
    // The lengths 129 and 4 lie just outside the range of 5 to 128, and after both refusals the
    // same context still takes a full 128-byte key.
    EXPECT_EQ(cryptLoadContext(c.handle, key.data(), 129), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptLoadContext(c.handle, key.data(), 4), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptLoadContext(c.handle, key.data(), 128), STATUS_OK);
}

} // namespace
