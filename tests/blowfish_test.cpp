// tests/blowfish_test.cpp: Blowfish in every mode against OpenSSL, Blowfish-SK against a model
// built on OpenSSL's block function, key sizes, parameters and failure paths.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "ciphers/ciphers.h"
#include "ciphers/ciphers_testing.h"
#include "core/memory_testing.h"
#include "support/oracles.h"

#include <openssl/blowfish.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using testsupport::Context;
using testsupport::randomBytes;

// Creates a context with the two-integer parameter: flag selects the key setup and count gives the
// Blowfish-SK passes. The test of the parameters below tabulates how the pairs are stored.
int createBlowfish(Context& c, int mode, std::int32_t flag, std::int32_t count) {
    const std::int32_t parameter[2] = {flag, count};
    return c.create(ALGO_BLOWFISH, mode, parameter);
}

// Works on its own copy, as cryptEncrypt overwrites the buffer in place. The size must be a
// multiple of 8 for ECB. EXPECT is used because ASSERT cannot return from a function with a
// result.
std::vector<std::uint8_t> ecbEncrypt(const Context& c, std::vector<std::uint8_t> data) {
    EXPECT_EQ(cryptEncrypt(c.handle, data.data(), static_cast<int>(data.size())), STATUS_OK);
    return data;
}

TEST(Blowfish, StandardKeySetupMatchesOpenSslInEveryMode) {
    testsupport::OpenSslProviders providers;
    if (providers.legacy == nullptr) GTEST_SKIP() << "OpenSSL legacy provider missing";
    // The bulk routines with the host's byte extraction, then with the portable one.
    for (const bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "native");
        // The switch outlives this test, so the former setting is kept and put back after each
        // round.
        const bool previous = setBlowfishPortable(portable);
        // 52 trials equal the number of key lengths from 5 to 56 bytes, the range of the standard
        // setup.
        testsupport::runDifferential(
            {.algorithm = ALGO_BLOWFISH, .minKey = 5, .maxKey = 56, .trialsPerMode = 52, .seed = 7},
            [](int mode, const std::vector<std::uint8_t>& key, const std::uint8_t* iv, bool encrypt,
               std::vector<std::uint8_t>& data) {
                return testsupport::evpCrypt("BF", mode, key, iv, encrypt, data);
            });
        setBlowfishPortable(previous);
    }
}

// Blowfish-SK written out over OpenSSL's key record and block function.
void loadModel(BF_KEY* k, const std::uint8_t* image) {
    // The image holds 18 P words and then 1024 S words, all big-endian. The S words start at byte
    // 18 * 4 = 72, and the whole takes 72 + 4096 = 4168 bytes.
    for (int i = 0; i < 18; ++i) k->P[i] = load32be(image + 4 * i);
    for (int i = 0; i < 1024; ++i) k->S[i] = load32be(image + 72 + 4 * i);
}

// Builds the expected schedule in three steps: a generated starting schedule, a buffer holding the
// key image, and count passes that encrypt the buffer and reload the schedule from it.
BF_KEY skModel(const std::vector<std::uint8_t>& key, int count) {
    std::vector<std::uint8_t> w(4168);
    std::uint32_t x = 1;
    for (auto& b : w) {
        // The first step gives x = 23312 = 0x5B10, so the first byte is 0x10. x stays below 65533,
        // so the product fits in 32 bits.
        x = (23311 * x + 1) % 65533;
        b = static_cast<std::uint8_t>(x);
    }
    BF_KEY k;
    loadModel(&k, w.data());
    // The generated bytes are already in k, so the buffer is reused for the key image: a two-byte
    // big-endian length, the key, then zeros. A 256-byte key starts with 01 00.
    std::fill(w.begin(), w.end(), std::uint8_t{0});
    w[0] = static_cast<std::uint8_t>(key.size() >> 8);
    w[1] = static_cast<std::uint8_t>(key.size());
    std::memcpy(w.data() + 2, key.data(), key.size());
    // Declared outside the pass loop because the chaining value runs on from one pass into the
    // next; resetting it would change every result from the second pass on.
    BF_LONG r[2] = {0, 0};
    for (int pass = 0; pass < count; ++pass) {
        // Chains 521 blocks of 8 bytes: the previous output is encrypted and XORed with the
        // buffer. The schedule stays fixed during a pass and is replaced only after the last
        // block.
        for (std::size_t i = 0; i < w.size(); i += 8) {
            BF_encrypt(r, &k);
            r[0] ^= load32be(&w[i]);
            r[1] ^= load32be(&w[i + 4]);
            store32be(&w[i], r[0]);
            store32be(&w[i + 4], r[1]);
        }
        loadModel(&k, w.data());
    }
    // Needed when no pass runs: the key image itself then becomes the schedule. After one or more
    // passes it repeats the load just done.
    loadModel(&k, w.data());
    return k;
}

TEST(Blowfish, SkMatchesAModelOverAnIndependentBlockFunction) {
    std::mt19937 rng(11);
    const auto plain = randomBytes(rng, 64);
    for (int count : {-1, 0, 1, 2, 3, 10}) {
        // 56 and 57 lie on either side of the standard setup's limit, which Blowfish-SK does not
        // share; 256 is the first length whose high length byte is not zero.
        for (int length : {5, 16, 56, 57, 200, 256}) {
            SCOPED_TRACE(testing::Message() << "count " << count << " key " << length);
            const auto key = randomBytes(rng, static_cast<std::size_t>(length));
            Context c;
            ASSERT_EQ(createBlowfish(c, MODE_ECB, 1, count), STATUS_OK);
            ASSERT_EQ(cryptLoadContext(c.handle, key.data(), length), STATUS_OK);
            // A count of -1 selects the default of ten passes. The model has no such default, so
            // it is translated here.
            const BF_KEY model = skModel(key, count == -1 ? 10 : count);
            std::vector<std::uint8_t> expected(plain.size());
            // BF_ecb_encrypt handles a single 8-byte block per call.
            for (std::size_t i = 0; i < plain.size(); i += 8)
                BF_ecb_encrypt(&plain[i], &expected[i], &model, BF_ENCRYPT);
            EXPECT_EQ(ecbEncrypt(c, plain), expected);
        }
    }
}

// The schedule of a keyed SK context, as bytes.
std::vector<std::uint8_t> skSchedule(const std::vector<std::uint8_t>& key, int count) {
    Context c;
    EXPECT_EQ(createBlowfish(c, MODE_ECB, 1, count), STATUS_OK);
    EXPECT_EQ(cryptLoadContext(c.handle, key.data(), static_cast<int>(key.size())), STATUS_OK);
    const auto* s = static_cast<const std::uint8_t*>(c.record()->algorithmState);
    // Copies the bytes out, since s points into the state of a context that is local to this
    // function.
    return {s, s + 4168};
}

TEST(Blowfish, SkCountsAndKeyLengthEnterTheSchedule) {
    const std::vector<std::uint8_t> key = {'s', 'e', 'c', 'r', 'e', 't', '!'};
    // No pass: the key image itself (length bytes, key, zeros) read as words.
    const auto zero = skSchedule(key, 0);
    // The schedule holds words in the host's byte order, so copying into integers lets the
    // expected values hold on any host.
    std::uint32_t p1, p2, p3;
    std::memcpy(&p1, zero.data(), 4);
    std::memcpy(&p2, zero.data() + 4, 4);
    std::memcpy(&p3, zero.data() + 8, 4);
    EXPECT_EQ(p1, 0x00077365u); // 00 07 's' 'e'
    EXPECT_EQ(p2, 0x63726574u); // "cret"
    EXPECT_EQ(p3, 0x21000000u); // '!' then the zero fill
    EXPECT_NE(skSchedule(key, 1), skSchedule(key, 2));
    EXPECT_NE(skSchedule(key, 1), zero);
    // The zero fill already follows the shorter key, so the two images differ only in the length
    // bytes, 7 against 8. Different schedules show that the length takes part.
    auto longer = key;
    longer.push_back(0);
    EXPECT_NE(skSchedule(key, 10), skSchedule(longer, 10));
    EXPECT_EQ(skSchedule(key, -5), zero); // a negative count runs no pass
}

TEST(Blowfish, KeySizesFollowTheSetupAndTheLoadedKey) {
    const std::vector<std::uint8_t> key(256, 0xA5);
    Context standard;
    ASSERT_EQ(standard.create(ALGO_BLOWFISH, MODE_ECB), STATUS_OK);
    QueryInfo q;
    ASSERT_EQ(cryptQueryContext(standard.handle, &q), STATUS_OK);
    // The query reports 256 even for the standard setup; its limit of 56 is enforced only when a
    // key is loaded, as the 57-byte attempt shows.
    EXPECT_EQ(q.maxKeySize, 256);
    EXPECT_EQ(cryptLoadContext(standard.handle, key.data(), 57), STATUS_BAD_ARG3);
    Context fresh;
    ASSERT_EQ(fresh.create(ALGO_BLOWFISH, MODE_ECB), STATUS_OK);
    EXPECT_EQ(cryptLoadContext(fresh.handle, key.data(), 56), STATUS_OK);
    Context sk;
    ASSERT_EQ(createBlowfish(sk, MODE_ECB, 1, 1), STATUS_OK);
    EXPECT_EQ(cryptLoadContext(sk.handle, key.data(), 256), STATUS_OK);
    // The loaded length caps later loads.
    Context c;
    ASSERT_EQ(c.create(ALGO_BLOWFISH, MODE_CBC), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(c.handle, key.data(), 16), STATUS_OK);
    ASSERT_EQ(cryptQueryContext(c.handle, &q), STATUS_OK);
    EXPECT_EQ(q.maxKeySize, 16);
    // 20 bytes would suit the standard setup, but the 16 bytes loaded before are now the limit.
    EXPECT_EQ(cryptLoadContext(c.handle, key.data(), 20), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptLoadContext(c.handle, key.data(), 16), STATUS_OK);
}

TEST(Blowfish, ParametersChooseTheSetupAndTheDefaultFlag) {
    // Each row gives the init parameters and what the record must then hold. The flag is stored as
    // its low byte, so 0x1FF becomes 0xFF and 256 becomes 0, while -1 is stored as 0.
    // defaultParams is 1 only for the plain init and for {-1, -1}.
    struct Case {
        bool plainInit;
        std::int32_t flag, count;
        std::uint8_t storedFlag;
        int storedCount;
        std::uint8_t defaultParams;
    } cases[] = {
        {true, 0, 0, 0, -1, 1},        {false, -1, -1, 0, -1, 1},  {false, 1, -1, 1, -1, 0},
        {false, 0x1FF, 5, 0xFF, 5, 0}, {false, 256, -1, 0, -1, 0}, {false, -1, 3, 0, 3, 0},
        {false, 0, -1, 0, -1, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.flag << "," << t.count);
        Context c;
        ASSERT_EQ(t.plainInit ? c.create(ALGO_BLOWFISH, MODE_ECB)
                              : createBlowfish(c, MODE_ECB, t.flag, t.count),
                  STATUS_OK);
        // No row expects 0x77, so a call that left flag unset would be noticed.
        std::uint8_t flag = 0x77;
        EXPECT_EQ(getVariantParameters(c.record(), &flag), t.storedCount);
        EXPECT_EQ(flag, t.storedFlag);
        EXPECT_EQ(c.record()->defaultParams, t.defaultParams);
        EXPECT_EQ(c.record()->algorithmStateSize, 4168);
    }
    // {1, -1} is Blowfish-SK with ten passes; a flag of 256 is standard Blowfish.
    const std::vector<std::uint8_t> key(20, 0x3C), block(8, 0);
    std::vector<std::uint8_t> results[4];
    // The first two pairs must agree because -1 means ten passes. The last two must agree because
    // both store flag 0, where the count has no effect on the result.
    const std::int32_t params[4][2] = {{1, -1}, {1, 10}, {256, -1}, {0, 7}};
    for (int i = 0; i < 4; ++i) {
        Context c;
        ASSERT_EQ(createBlowfish(c, MODE_ECB, params[i][0], params[i][1]), STATUS_OK);
        ASSERT_EQ(cryptLoadContext(c.handle, key.data(), 20), STATUS_OK);
        results[i] = ecbEncrypt(c, block);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[2], results[3]);
    EXPECT_NE(results[0], results[2]);
}

TEST(Blowfish, SetVariantParametersTakesEffectAtTheNextLoad) {
    const std::vector<std::uint8_t> key(16, 0x42), block(8, 0x11);
    Context c, sk;
    ASSERT_EQ(c.create(ALGO_BLOWFISH, MODE_ECB), STATUS_OK);
    // Reference context: 0x109, set on c further down, has the low byte 9, so with the same count
    // of 2 both must reach the same schedule.
    ASSERT_EQ(createBlowfish(sk, MODE_ECB, 9, 2), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(sk.handle, key.data(), 16), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(c.handle, key.data(), 16), STATUS_OK);
    const auto before = ecbEncrypt(c, block);
    ASSERT_EQ(setVariantParameters(c.record(), 0x109, 2), STATUS_OK);
    // defaultParams still describes the creation of the context; changing the variant afterwards
    // does not clear it.
    EXPECT_EQ(c.record()->defaultParams, 1);
    // The schedule from the earlier load stays in use until a key is loaded again.
    EXPECT_EQ(ecbEncrypt(c, block), before);
    ASSERT_EQ(cryptLoadContext(c.handle, key.data(), 16), STATUS_OK);
    EXPECT_EQ(ecbEncrypt(c, block), ecbEncrypt(sk, block));
}

TEST(Blowfish, FailedSetupAndSecondInitLeaveThingsAsTheyWere) {
    const std::vector<std::uint8_t> key(16, 0x42);
    Context c;
    ASSERT_EQ(createBlowfish(c, MODE_ECB, 1, 1), STATUS_OK);
    setAllocationFaultCountdown(1); // the Blowfish-SK work buffer
    EXPECT_EQ(cryptLoadContext(c.handle, key.data(), 16), STATUS_NO_MEMORY);
    setAllocationFaultCountdown(0);
    std::uint8_t block[8] = {};
    // The failed load must leave the context without a key, so encryption is refused instead of
    // running on a partial schedule.
    EXPECT_EQ(cryptEncrypt(c.handle, block, 8), STATUS_NO_KEY);
    const std::int32_t parameter[2] = {-1, -1};
    // Calls the row's initEx directly, as the context was already initialised when it was created.
    EXPECT_EQ(c.record()->capability->initEx(c.record(), parameter), STATUS_INITED);
    // Either allocation failing at creation leaves no context and no state behind.
    for (long n : {1L, 2L, 3L}) {
        int handle = 0;
        setAllocationFaultCountdown(n);
        const int status = cryptCreateContextEx(&handle, ALGO_BLOWFISH, MODE_CBC, parameter);
        // Disarmed before the checks, so a countdown that was not used up cannot fail some later
        // allocation.
        setAllocationFaultCountdown(0);
        EXPECT_EQ(status, STATUS_NO_MEMORY) << n;
        EXPECT_EQ(handle, 0);
    }
}

} // namespace
