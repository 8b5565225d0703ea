// tests/rc5_test.cpp: RC5-32 in every mode and at several round counts against Crypto++, the
// count parameter, its range and the default flag.
#include "ciphers/ciphers.h"
#include "core/bytes.h"
#include "support/oracles.h"

#ifdef TESSERA_CRYPTOPP_TESTS
#include <crypto++/rc5.h>
#endif

#include <gtest/gtest.h>

namespace {

using testsupport::Context;
using testsupport::randomBytes;

#ifdef TESSERA_CRYPTOPP_TESTS
TEST(Rc5, EveryModeAndRoundCountMatchesCryptoPlusPlus) {
    for (std::int32_t count : {-1, 1, 8, 12, 16, 20, 31}) {
        SCOPED_TRACE(testing::Message() << "count " << count);
        // The context is given -1 as it stands, while Crypto++ needs a real number of rounds, so
        // -1 is turned into the 12 it stands for.
        const int rounds = count == -1 ? 12 : count;
        // The default count gets 100 trials per mode and the others 12. Adding 2 to the count
        // keeps the seeds positive and distinct: -1 gives 1 and 31 gives 33.
        testsupport::runDifferential(
            {.algorithm = ALGO_RC5,
             .parameter = &count,
             .minKey = 5,
             .maxKey = 104,
             .trialsPerMode = count == 12 ? 100 : 12,
             .seed = static_cast<unsigned>(count + 2)},
            [rounds](int mode, const std::vector<std::uint8_t>& key, const std::uint8_t* iv,
                     bool encrypt, std::vector<std::uint8_t>& data) {
                return testsupport::cryptoppCrypt<CryptoPP::RC5>(mode, key, iv, encrypt, data,
                                                                 rounds);
            });
    }
}
#endif

// Encrypts a copy of the data in ECB under a new context, so the result depends on nothing but the
// arguments. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::vector<std::uint8_t> encrypt(std::int32_t count, const std::vector<std::uint8_t>& key,
                                  std::vector<std::uint8_t> data) {
    Context c;
    EXPECT_EQ(c.create(ALGO_RC5, MODE_ECB, &count), STATUS_OK);
    EXPECT_EQ(cryptLoadContext(c.handle, key.data(), static_cast<int>(key.size())), STATUS_OK);
    EXPECT_EQ(cryptEncrypt(c.handle, data.data(), static_cast<int>(data.size())), STATUS_OK);
    return data;
}

TEST(Rc5, ZeroRoundsOnlyAddTheFirstTwoKeyWords) {
    std::mt19937 rng(21);
    const auto key = randomBytes(rng, 16);
    const auto plain = randomBytes(rng, 32);
    const auto cipher = encrypt(0, key, plain);
    // Each block's words move by the same two key words, whatever the block.
    std::uint32_t s0 = 0, s1 = 0;
    for (std::size_t i = 0; i < 32; i += 8) {
        // The subtraction wraps modulo 2^32, like the cipher's addition, so it recovers the key
        // word even when the sum overflowed. The first of the four blocks sets the reference and
        // the other three must match it.
        const std::uint32_t d0 = load32le(&cipher[i]) - load32le(&plain[i]);
        const std::uint32_t d1 = load32le(&cipher[i + 4]) - load32le(&plain[i + 4]);
        if (i == 0) {
            s0 = d0;
            s1 = d1;
        }
        EXPECT_EQ(d0, s0);
        EXPECT_EQ(d1, s1);
    }
    EXPECT_NE(encrypt(1, key, plain), cipher);
    EXPECT_NE(encrypt(16, key, plain), encrypt(12, key, plain));
    // With -1 the result equals that of 12 rounds, which the previous line shows to differ from
    // 16.
    EXPECT_EQ(encrypt(-1, key, plain), encrypt(12, key, plain));
}

TEST(Rc5, CountsOutsideTheTableAreRefusedAtCreation) {
    for (std::int32_t count : {-2, 32, 33, 1000, -1000}) {
        int handle = 0;
        EXPECT_EQ(cryptCreateContextEx(&handle, ALGO_RC5, MODE_CBC, &count), STATUS_BAD_ARG4)
            << count;
        // A refused creation must leave the caller's handle at 0. The values -2 and 32 are the
        // nearest ones outside the accepted range of -1 to 31.
        EXPECT_EQ(handle, 0);
    }
    for (std::int32_t count : {-1, 0, 31}) {
        Context c;
        EXPECT_EQ(c.create(ALGO_RC5, MODE_CBC, &count), STATUS_OK) << count;
    }
}

TEST(Rc5, CountParameterAndDefaultFlag) {
    Context plain, minusOne, twelve;
    const std::int32_t m1 = -1, t12 = 12;
    ASSERT_EQ(plain.create(ALGO_RC5, MODE_ECB), STATUS_OK);
    ASSERT_EQ(minusOne.create(ALGO_RC5, MODE_ECB, &m1), STATUS_OK);
    ASSERT_EQ(twelve.create(ALGO_RC5, MODE_ECB, &t12), STATUS_OK);
    // The flag tells whether the default was asked for, not which count applies: no parameter and
    // -1 both set it, while an explicit 12 clears it although the rounds are the same.
    EXPECT_EQ(plain.record()->defaultParams, 1);
    EXPECT_EQ(minusOne.record()->defaultParams, 1);
    EXPECT_EQ(twelve.record()->defaultParams, 0);
    // The getter returns the stored -1, not the 12 rounds it leads to.
    EXPECT_EQ(getCountParameter(plain.record()), -1);
    EXPECT_EQ(getCountParameter(twelve.record()), 12);

    // A new count takes effect at the next key load; a count outside the table changes nothing.
    const std::vector<std::uint8_t> key(16, 0x61), block(8, 0);
    ContextRecord* ctx = plain.record();
    EXPECT_EQ(setCountParameter(ctx, 32), STATUS_BAD_ARG2);
    EXPECT_EQ(setCountParameter(ctx, -2), STATUS_BAD_ARG2);
    EXPECT_EQ(getCountParameter(ctx), -1);
    ASSERT_EQ(cryptLoadContext(plain.handle, key.data(), 16), STATUS_OK);
    std::vector<std::uint8_t> data = block;
    // The key was loaded while the count was -1, so its schedule is for 12 rounds. Changing the
    // count now must not disturb it: the next encryption still matches 12 rounds, and 16 applies
    // once the key is loaded again.
    ASSERT_EQ(setCountParameter(ctx, 16), STATUS_OK);
    // Setting an explicit count later does not clear the flag, which keeps its value from
    // creation.
    EXPECT_EQ(ctx->defaultParams, 1);
    ASSERT_EQ(cryptEncrypt(plain.handle, data.data(), 8), STATUS_OK);
    EXPECT_EQ(data, encrypt(12, key, block));
    ASSERT_EQ(cryptLoadContext(plain.handle, key.data(), 16), STATUS_OK);
    data = block;
    ASSERT_EQ(cryptEncrypt(plain.handle, data.data(), 8), STATUS_OK);
    EXPECT_EQ(data, encrypt(16, key, block));
    EXPECT_EQ(ctx->capability->initEx(ctx, &t12), STATUS_INITED);
}

} // namespace
