// tests/safer_test.cpp: SAFER K-64, K-128, SK-64 and SK-128 against Crypto++ for several round
// counts, in the primitives and through contexts in every mode (long messages on the vector
// passes and on the portable path); the inverse for every round count; the key-length, parameter
// and round-count rules of the rows.
#include "ciphers/ciphers.h"
#include "ciphers/ciphers_testing.h"
#include "support/cipher_support.h"
#include "support/oracles.h"

#ifdef TESSERA_CRYPTOPP_TESTS
#include <crypto++/modes.h>
#include <crypto++/safer.h>
#endif

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using testsupport::Context;
using testsupport::randomBytes;
using testsupport::randomSplit;

using Block = std::array<std::uint8_t, 8>;

// One expanded key schedule in a plain array, so expand can return it by value and a trial can use
// it for both directions. Byte 0 holds the round count, which the inversion test checks.
struct Expanded {
    std::uint8_t bytes[saferStateSize];
};

// Builds a schedule straight from the primitive, bypassing contexts. The primitive takes two
// 8-byte halves: an 8-byte key is passed as both, a 16-byte key as bytes 0-7 and 8-15. Any other
// length would read beyond the vector, so shorter keys must be zero-padded to 8 or 16 bytes before
// they come here.
Expanded expand(const std::vector<std::uint8_t>& key, int rounds, bool strengthened) {
    // Zeroed first, so that copying the struct out is well defined even if a low round count
    // leaves the tail of the array unwritten.
    Expanded s{};
    saferExpandKey(s.bytes, key.data(), key.size() == 8 ? key.data() : key.data() + 8, rounds,
                   strengthened);
    return s;
}

#ifdef TESSERA_CRYPTOPP_TESTS
// Crypto++ takes the 64-bit forms from an 8-byte key and the 128-bit forms from 16 bytes.
Block oracleEncrypt(bool strengthened, const std::vector<std::uint8_t>& key, int rounds,
                    const Block& in) {
    Block out{};
    // K and SK differ in how the key is expanded, and Crypto++ models them as separate classes, so
    // the form is chosen by type here and not by an argument.
    if (strengthened) {
        CryptoPP::SAFER_SK::Encryption e(key.data(), key.size(), static_cast<unsigned>(rounds));
        e.ProcessBlock(in.data(), out.data());
    } else {
        CryptoPP::SAFER_K::Encryption e(key.data(), key.size(), static_cast<unsigned>(rounds));
        e.ProcessBlock(in.data(), out.data());
    }
    return out;
}
#else
// Without Crypto++ the module's own primitive, checked against the published vectors, stands in
// for it: the tests below then check how parameters select the form and the rounds.
Block oracleEncrypt(bool strengthened, const std::vector<std::uint8_t>& key, int rounds,
                    const Block& in) {
    const Expanded s = expand(key, rounds, strengthened);
    Block out = in;
    saferEncryptBlock(s.bytes, out.data());
    return out;
}
#endif

// A lookup with mode 0 is expected to land on the ECB row. The stored status is checked before the
// self-test is run again by hand, so both the recorded result and a fresh one must be good.
TEST(Safer, SelfTestPassed) {
    const AlgorithmCapability* row = findRow(ALGO_SAFER, 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->mode, MODE_ECB);
    EXPECT_EQ(row->selfTestStatus, STATUS_OK);
    EXPECT_EQ(row->selfTest(), STATUS_OK);
}

#ifdef TESSERA_CRYPTOPP_TESTS
// The primitives against Crypto++: all four forms, round counts 1 (its minimum) to 13, on the
// assembly rounds where they exist and on the portable ones.
TEST(Safer, PrimitivesMatchCryptoPlusPlus) {
    // A fixed seed gives the same generator output on each run, so a failing trial can be
    // repeated.
    std::mt19937 rng(2024);
    for (bool portable : {false, true})
        for (bool strengthened : {false, true})
            for (std::size_t keyLength : {8u, 16u})
                for (int rounds : {1, 2, 5, 6, 8, 10, 12, 13})
                    for (int trial = 0; trial < 8; ++trial) {
                        SCOPED_TRACE(testing::Message()
                                     << (strengthened ? "SK-" : "K-") << keyLength * 8 << ", "
                                     << rounds << " rounds" << (portable ? ", portable" : ""));
                        // The setter returns the earlier setting, which is kept so that it can be
                        // put back once the block is encrypted.
                        const bool previous = setSaferPortable(portable);
                        const auto key = randomBytes(rng, keyLength);
                        Block plain;
                        for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
                        const Expanded s = expand(key, rounds, strengthened);
                        Block block = plain;
                        saferEncryptBlock(s.bytes, block.data());
                        // Restored ahead of the assertions: a failed ASSERT_EQ returns from the
                        // test at once and would otherwise leave the process-wide choice switched
                        // for the tests that follow.
                        setSaferPortable(previous);
                        ASSERT_EQ(block, oracleEncrypt(strengthened, key, rounds, plain));
                        // The block now holds ciphertext already matched to Crypto++, so
                        // decrypting it in place has to bring back the plaintext.
                        saferDecryptBlock(s.bytes, block.data());
                        ASSERT_EQ(block, plain);
                    }
}
#endif

// Needs no oracle, so it also runs in builds without Crypto++, and it covers each count from 0 to
// 13, including 0, which the Crypto++ comparison leaves out.
TEST(Safer, DecryptionInvertsEncryptionForEveryRoundCount) {
    std::mt19937 rng(99);
    for (bool portable : {false, true})
        for (bool strengthened : {false, true})
            for (int rounds = 0; rounds <= 13; ++rounds) {
                const auto key = randomBytes(rng, 16);
                const Expanded s = expand(key, rounds, strengthened);
                // The count travels inside the schedule: the block functions get no rounds
                // argument, so a wrong byte here would make them run the wrong number of rounds.
                EXPECT_EQ(s.bytes[0], rounds);
                for (int trial = 0; trial < 16; ++trial) {
                    Block plain;
                    for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
                    Block block = plain;
                    const bool previous = setSaferPortable(portable);
                    saferEncryptBlock(s.bytes, block.data());
                    setSaferPortable(previous);
                    // With 0 rounds just the round trip is required. From one round on the block
                    // must also change, which catches an encryption that does nothing; a random
                    // 8-byte block mapping to itself by chance is negligibly rare.
                    if (rounds > 0) {
                        EXPECT_NE(block, plain);
                    }
                    saferDecryptBlock(s.bytes, block.data());
                    ASSERT_EQ(block, plain) << rounds << " rounds, SK " << strengthened;
                }
            }
}

#ifdef TESSERA_CRYPTOPP_TESTS
// Contexts with their default parameters against Crypto++'s defaults, which are the same
// (K-64 6, SK-64 8, 128-bit forms 10 rounds), in the modes both offer, with split calls.
TEST(Safer, ContextModesMatchCryptoPlusPlus) {
    std::mt19937 rng(5);
    using namespace CryptoPP;
    for (bool strengthened : {false, true})
        for (std::size_t keyLength : {8u, 16u})
            for (int mode : {MODE_ECB, MODE_CBC, MODE_CFB, MODE_OFB}) {
                SCOPED_TRACE(testing::Message()
                             << (strengthened ? "SK-" : "K-") << keyLength * 8 << " mode " << mode);
                const auto key = randomBytes(rng, keyLength);
                const auto iv = randomBytes(rng, 8);
                const bool blockMode = mode == MODE_ECB || mode == MODE_CBC;
                // 200 bytes are 25 whole blocks, as ECB and CBC require. The 203 bytes for CFB and
                // OFB add three more, so those modes must also end correctly inside a block.
                const auto plain = randomBytes(rng, blockMode ? 200 : 203);
                std::vector<std::uint8_t> expected(plain.size());
                // The forwarding reference lets the temporary cipher objects below be passed
                // directly. Each one processes the whole message in a single call, giving the
                // reference that the split calls must reproduce.
                auto run = [&](auto&& cipher) {
                    cipher.ProcessData(expected.data(), plain.data(), plain.size());
                };
                const auto* k = key.data();
                const std::size_t n = key.size();
                if (strengthened) {
                    if (mode == MODE_ECB) run(ECB_Mode<SAFER_SK>::Encryption(k, n));
                    if (mode == MODE_CBC) run(CBC_Mode<SAFER_SK>::Encryption(k, n, iv.data()));
                    if (mode == MODE_CFB) run(CFB_Mode<SAFER_SK>::Encryption(k, n, iv.data()));
                    if (mode == MODE_OFB) run(OFB_Mode<SAFER_SK>::Encryption(k, n, iv.data()));
                } else {
                    if (mode == MODE_ECB) run(ECB_Mode<SAFER_K>::Encryption(k, n));
                    if (mode == MODE_CBC) run(CBC_Mode<SAFER_K>::Encryption(k, n, iv.data()));
                    if (mode == MODE_CFB) run(CFB_Mode<SAFER_K>::Encryption(k, n, iv.data()));
                    if (mode == MODE_OFB) run(OFB_Mode<SAFER_K>::Encryption(k, n, iv.data()));
                }
                // The pair is {form flag, round count}. A count of -1 leaves the rounds to the
                // form and key length, matching the Crypto++ constructors above, which are given
                // no count either.
                const std::int32_t parameter[2] = {strengthened ? 1 : 0, -1};
                for (bool encrypt : {true, false}) {
                    // A new context for each direction, so that decryption starts from the IV and
                    // not from the chaining state encryption left behind.
                    Context c;
                    ASSERT_EQ(c.create(ALGO_SAFER, mode, parameter), STATUS_OK);
                    ASSERT_EQ(cryptLoadContext(c.handle, k, static_cast<int>(n)), STATUS_OK);
                    // ECB has no chaining and so gets no IV; the other modes load theirs after the
                    // key and before the first data.
                    if (mode != MODE_ECB) {
                        ASSERT_EQ(cryptLoadIV(c.handle, iv.data(), 8), STATUS_OK);
                    }
                    // A copy, because the calls work in place and both plain and expected are
                    // still needed for the comparison and for the other direction.
                    auto data = encrypt ? plain : expected;
                    std::size_t off = 0;
                    // The pieces are multiples of 8 bytes in ECB and CBC, and of any length in CFB
                    // and OFB. The result matches the one-call reference only if the context
                    // carries its chaining value and its position within a block from call to
                    // call.
                    for (int part :
                         randomSplit(rng, static_cast<int>(data.size()), blockMode ? 8 : 1)) {
                        auto* p = data.data() + off;
                        ASSERT_EQ(encrypt ? cryptEncrypt(c.handle, p, part)
                                          : cryptDecrypt(c.handle, p, part),
                                  STATUS_OK);
                        off += static_cast<std::size_t>(part);
                    }
                    EXPECT_EQ(data, encrypt ? expected : plain)
                        << (encrypt ? "encryption" : "decryption");
                }
            }
}
#endif

#ifdef TESSERA_CRYPTOPP_TESTS
// Every mode, both forms, default and extreme round counts, in messages long enough for the
// 64-block vector passes and their tails: on the vector path where the processor has it and on
// the portable one.
TEST(Safer, LongMessagesInEveryModeMatchCryptoPlusPlus) {
    for (bool portable : {false, true})
        for (bool strengthened : {false, true})
            for (std::int32_t count : {-1, 1, 13}) {
                SCOPED_TRACE(testing::Message() << (strengthened ? "SK" : "K") << " count " << count
                                                << (portable ? ", portable" : ""));
                const std::int32_t parameter[2] = {strengthened ? 1 : 0, count};
                const int rounds = count == -1 ? 0 : count; // 0: Crypto++'s defaults, the same
                const bool previous = setSaferPortable(portable);
                // The seed differs for all twelve combinations: counts -1, 1 and 13 give 1, 3 and
                // 15, SK adds 40 and the portable path 80, so portable SK with count 13 uses 135.
                // A length of 1600 bytes is 200 blocks: three 64-block passes and a tail of 8.
                testsupport::runDifferential(
                    {.algorithm = ALGO_SAFER,
                     .parameter = parameter,
                     .trialsPerMode = 6,
                     .seed = static_cast<unsigned>(count + 2 + 40 * strengthened + 80 * portable),
                     .keyLengths = {8, 16},
                     .maxLength = 1600},
                    [&](int mode, const std::vector<std::uint8_t>& key, const std::uint8_t* iv,
                        bool encrypt, std::vector<std::uint8_t>& data) {
                        // The form is a template argument, so the runtime flag has to choose
                        // between two instantiations.
                        return strengthened ? testsupport::cryptoppCrypt<CryptoPP::SAFER_SK>(
                                                  mode, key, iv, encrypt, data, rounds)
                                            : testsupport::cryptoppCrypt<CryptoPP::SAFER_K>(
                                                  mode, key, iv, encrypt, data, rounds);
                    });
                // A fatal assertion inside the helper returns only as far as this function, so the
                // setting is still restored.
                setSaferPortable(previous);
            }
}
#endif

// One ECB block through a context created with the given parameter.
Block contextEncrypt(const void* parameter, const std::vector<std::uint8_t>& key,
                     const Block& plain) {
    // Google Test's ASSERT macros need a function returning void. This one returns a block, so it
    // uses EXPECT: after a failure it carries on, and the caller's comparison is likely to fail as
    // well.
    Context c;
    EXPECT_EQ(c.create(ALGO_SAFER, MODE_ECB, parameter), STATUS_OK);
    // The key goes in with its real length, so a 5- or 12-byte key exercises the context's own
    // padding, unlike expand, which needs padded input.
    EXPECT_EQ(cryptLoadContext(c.handle, key.data(), static_cast<int>(key.size())), STATUS_OK);
    Block block = plain;
    EXPECT_EQ(cryptEncrypt(c.handle, block.data(), 8), STATUS_OK);
    return block;
}

TEST(Safer, ParametersSelectFormAndRounds) {
    std::mt19937 rng(11);
    const auto key8 = randomBytes(rng, 8), key16 = randomBytes(rng, 16);
    const Block plain = {1, 2, 3, 4, 5, 6, 7, 8};
    // Each row pairs what the caller passes (flag, count, key) with the form and rounds that must
    // result. The key is a pointer to one of the two vectors above, which outlive the table.
    struct Case {
        std::int32_t flag, count;
        const std::vector<std::uint8_t>* key;
        bool strengthened;
        int rounds;
    } cases[] = {
        {-1, -1, &key8, false, 6},  {-1, -1, &key16, false, 10}, {1, -1, &key8, true, 8},
        {1, -1, &key16, true, 10},  {0, 3, &key8, false, 3},     {0x101, 12, &key16, true, 12},
        {0, 20, &key16, false, 13}, {7, 99, &key8, true, 13},
    };
    // Flag -1 selects K, while 1, 7 and 0x101 select SK. Count -1 gives 6 or 10 rounds for K and 8
    // or 10 for SK, by key length. Counts above 13 are capped, so 20 and 99 both run 13 rounds.
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << "{" << t.flag << ", " << t.count << "}");
        const std::int32_t parameter[2] = {t.flag, t.count};
        EXPECT_EQ(contextEncrypt(parameter, *t.key, plain),
                  oracleEncrypt(t.strengthened, *t.key, t.rounds, plain));
    }
    // the plain init is {-1, -1}
    EXPECT_EQ(contextEncrypt(ARG_NO_PARAMETER, key8, plain), oracleEncrypt(false, key8, 6, plain));
}

TEST(Safer, DefaultParamsAndAccessors) {
    Context plainInit, defaults, explicitSk;
    ASSERT_EQ(plainInit.create(ALGO_SAFER, MODE_CBC), STATUS_OK);
    const std::int32_t both[2] = {-1, -1}, sk[2] = {1, -1};
    ASSERT_EQ(defaults.create(ALGO_SAFER, MODE_CBC, both), STATUS_OK);
    ASSERT_EQ(explicitSk.create(ALGO_SAFER, MODE_CBC, sk), STATUS_OK);
    // Passing {-1, -1} counts as default just like passing nothing. {1, -1} does not, although its
    // round count is left at the default.
    EXPECT_EQ(plainInit.record()->defaultParams, 1);
    EXPECT_EQ(defaults.record()->defaultParams, 1);
    EXPECT_EQ(explicitSk.record()->defaultParams, 0);
    EXPECT_EQ(explicitSk.record()->algorithmStateSize, saferStateSize);
    // Starts at a value that is neither 0 nor 1, so a getter that failed to write the flag would
    // be noticed.
    std::uint8_t flag = 0xAA;
    // The getter returns the count as it was requested, so the default reads back as -1 and not as
    // the rounds it will resolve to.
    EXPECT_EQ(getVariantParameters(explicitSk.record(), &flag), -1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(getVariantParameters(plainInit.record(), &flag), -1);
    EXPECT_EQ(flag, 0);

    // A changed count takes effect at the next key load.
    std::mt19937 rng(3);
    const auto key = randomBytes(rng, 16);
    // The flag 0x201 reads back as 1 below: the form is reduced to 0 or 1 when stored or read.
    ASSERT_EQ(setVariantParameters(plainInit.record(), 0x201, 4), STATUS_OK);
    EXPECT_EQ(getVariantParameters(plainInit.record(), &flag), 4);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(plainInit.record()->defaultParams, 1); // the setter leaves it alone
    Context ecb;
    ASSERT_EQ(ecb.create(ALGO_SAFER, MODE_ECB), STATUS_OK);
    // Set between creation and key load, because the count enters the schedule when the key is
    // expanded. The final comparison shows that both the SK form and the 4 rounds took hold in a
    // context created as plain K.
    ASSERT_EQ(setVariantParameters(ecb.record(), 1, 4), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(ecb.handle, key.data(), 16), STATUS_OK);
    Block block = {9, 8, 7, 6, 5, 4, 3, 2};
    const Block plain = block;
    ASSERT_EQ(cryptEncrypt(ecb.handle, block.data(), 8), STATUS_OK);
    EXPECT_EQ(block, oracleEncrypt(true, key, 4, plain));
}

// Counts below -1 mean nothing: refused at creation (no context left) and by the setter.
TEST(Safer, CountsBelowMinusOneAreRefused) {
    for (std::int32_t count : {-2, -100, INT32_MIN}) {
        const std::int32_t parameter[2] = {0, count};
        // A recognisable value, to show that a refused creation leaves the caller's handle
        // untouched.
        int handle = 0x1234;
        EXPECT_EQ(cryptCreateContextEx(&handle, ALGO_SAFER, MODE_ECB, parameter), STATUS_BAD_ARG4);
        EXPECT_EQ(handle, 0x1234);
    }
    Context c;
    ASSERT_EQ(c.create(ALGO_SAFER, MODE_OFB), STATUS_OK);
    // A valid, non-default setting comes first, so that the refused call below has something to
    // spoil. It passes flag 0 with count -2, and reading back 7 and 1 proves that neither half was
    // stored.
    ASSERT_EQ(setVariantParameters(c.record(), 1, 7), STATUS_OK);
    EXPECT_EQ(setVariantParameters(c.record(), 0, -2), STATUS_BAD_ARG4);
    std::uint8_t flag = 0;
    EXPECT_EQ(getVariantParameters(c.record(), &flag), 7);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(setVariantParameters(c.record(), 0, 0), STATUS_OK); // 0 rounds is a count
}

TEST(Safer, KeyLengths) {
    std::mt19937 rng(17);
    const auto key8 = randomBytes(rng, 8);
    const Block plain = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
    // The count is fixed at 10 because the defaults depend on key length: 6 rounds for 8 bytes and
    // 10 for 16 would make the two ciphers differ for that reason alone.
    const std::int32_t k10[2] = {0, 10};
    // An 8-byte key and that key twice as a 16-byte key: the same cipher.
    auto twice = key8;
    // Appends from key8 and not from twice itself, since inserting a vector's own range into it is
    // not allowed.
    twice.insert(twice.end(), key8.begin(), key8.end());
    EXPECT_EQ(contextEncrypt(k10, key8, plain), contextEncrypt(k10, twice, plain));
    EXPECT_EQ(contextEncrypt(k10, key8, plain), oracleEncrypt(false, key8, 10, plain));

    // A 12-byte key in a new context is those 12 bytes and four zero bytes.
    const auto key12 = randomBytes(rng, 12);
    // More than 8 bytes makes it a 128-bit key, hence the 10 default rounds expected below.
    auto padded = key12;
    padded.resize(16, 0);
    EXPECT_EQ(contextEncrypt(ARG_NO_PARAMETER, key12, plain),
              oracleEncrypt(false, padded, 10, plain));
    // A 5-byte key is a 64-bit key with the field's three zero bytes.
    const auto key5 = randomBytes(rng, 5);
    // Up to 8 bytes stays a 64-bit key with 6 default rounds. The padding must stop at 8 and not
    // 16, because the padded 8 bytes then serve as both halves.
    auto key5Padded = key5;
    key5Padded.resize(8, 0);
    EXPECT_EQ(contextEncrypt(ARG_NO_PARAMETER, key5, plain),
              oracleEncrypt(false, key5Padded, 6, plain));

    // getKeySize: 16 in a fresh context, 8 once a 64-bit key is loaded, which then refuses a
    // 128-bit key.
    Context c;
    ASSERT_EQ(c.create(ALGO_SAFER, MODE_CBC), STATUS_OK);
    QueryInfo q;
    ASSERT_EQ(cryptQueryContext(c.handle, &q), STATUS_OK);
    EXPECT_EQ(q.maxKeySize, 16);
    EXPECT_EQ(q.keySize, 8);
    EXPECT_EQ(q.minKeySize, 5);
    ASSERT_EQ(cryptLoadContext(c.handle, key8.data(), 8), STATUS_OK);
    ASSERT_EQ(cryptQueryContext(c.handle, &q), STATUS_OK);
    EXPECT_EQ(q.maxKeySize, 8);
    // The length is the third argument, hence this status. 16 is refused for exceeding the new
    // maximum of 8, and 4 for being under the minimum of 5; the 6-byte load that follows shows
    // that the refusals leave the context able to take a key.
    EXPECT_EQ(cryptLoadContext(c.handle, twice.data(), 16), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptLoadContext(c.handle, key8.data(), 4), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptLoadContext(c.handle, key8.data(), 6), STATUS_OK);
    // A separate context, because the first is now limited to 8-byte keys.
    Context d;
    ASSERT_EQ(d.create(ALGO_SAFER, MODE_CBC), STATUS_OK);
    // The vector holds just 16 bytes, so this call relies on the length being refused before any
    // key byte is read.
    EXPECT_EQ(cryptLoadContext(d.handle, twice.data(), 17), STATUS_BAD_ARG3);
    ASSERT_EQ(cryptLoadContext(d.handle, twice.data(), 16), STATUS_OK);
    ASSERT_EQ(cryptQueryContext(d.handle, &q), STATUS_OK);
    // Loading a full 128-bit key leaves the maximum at 16, in contrast to the 8-byte load above.
    EXPECT_EQ(q.maxKeySize, 16);
}

} // namespace
