// tests/des_test.cpp: DES and triple DES: key setup, parameters, weak keys, bad input, and every
// mode against OpenSSL (EVP, and DES_pcbc_encrypt for PCBC) over random keys, IVs and splits.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "ciphers/ciphers.h"
#include "ciphers/ciphers_testing.h"
#include "support/cipher_support.h"
#include "support/oracles.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

using testsupport::Context;
using testsupport::randomBytes;
using testsupport::randomSplit;

// Spreads v most significant byte first, so a key written as a hex constant keeps its reading
// order: 0x0123456789ABCDEF shifts by 56 for b[0], giving 01, and by 0 for b[7], giving EF.
std::array<std::uint8_t, 8> block(std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    for (int i = 0; i < 8; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return b;
}

// Counts the set bits of the whole byte, parity bit included: 0x01 has one and passes, 0x00 has
// none and fails.
bool oddParity(std::uint8_t b) {
    return __builtin_popcount(b) % 2 == 1;
}

// Reads the status already stored in the row before running the self-test by hand, so a self-test
// that passes only on a later run would still show up here. The weak-key tests depend on the
// checks being on.
TEST(Des, SelfTestPassedAndSwitchedTheKeyChecksOn) {
    const AlgorithmCapability* row = findRow(ALGO_DES, MODE_ECB);
    // Fatal on purpose, because the row is dereferenced straight afterwards.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->selfTestStatus, STATUS_OK);
    EXPECT_TRUE(desKeyChecksOn());
    EXPECT_EQ(row->selfTest(), STATUS_OK); // the tables themselves, run again
    EXPECT_EQ(findRow(ALGO_3DES, MODE_CFB)->selfTestStatus, STATUS_OK);
}

// CFB and OFB report a block size of 1 for single DES but 8 for triple DES, while the IV limits
// agree between the two. ECB has zero for the IV sizes.
TEST(Des, RowsCarryTheTableSizes) {
    struct Case {
        int algorithm, mode, blockSize, ivMin, ivDefault;
    } cases[] = {{ALGO_DES, MODE_ECB, 8, 0, 0},  {ALGO_DES, MODE_CBC, 8, 4, 8},
                 {ALGO_DES, MODE_CFB, 1, 4, 8},  {ALGO_DES, MODE_OFB, 1, 4, 8},
                 {ALGO_DES, MODE_PCBC, 8, 4, 8}, {ALGO_3DES, MODE_ECB, 8, 0, 0},
                 {ALGO_3DES, MODE_CFB, 8, 4, 8}, {ALGO_3DES, MODE_OFB, 8, 4, 8}};
    for (const Case& c : cases) {
        QueryInfo q;
        ASSERT_EQ(cryptQueryAlgoMode(c.algorithm, c.mode, &q), STATUS_OK);
        EXPECT_EQ(q.blockSize, c.blockSize) << c.algorithm << "/" << c.mode;
        EXPECT_EQ(q.minIVSize, c.ivMin);
        EXPECT_EQ(q.ivSize, c.ivDefault);
        EXPECT_EQ(q.maxIVSize, c.ivDefault);
        EXPECT_EQ(q.minKeySize, 5);
        // For triple DES the usual size, 16, and the maximum, 24, differ. The 24 is the row's
        // limit; a context needs the parameter to take such a key, as KeyLengthsFollowTheOptions
        // checks.
        EXPECT_EQ(q.keySize, c.algorithm == ALGO_DES ? 8 : 16);
        EXPECT_EQ(q.maxKeySize, c.algorithm == ALGO_DES ? 8 : 24);
    }
    QueryInfo q;
    // Asking without a mode has to land on the algorithm's ECB row, which is seen from the mode
    // name that comes back.
    ASSERT_EQ(cryptQueryAlgoMode(ALGO_DES, MODE_NONE, &q), STATUS_OK);
    EXPECT_STREQ(q.modeName, "ECB");
    EXPECT_STREQ(q.algorithmName, "DES");
}

TEST(Des, KeySetupCorrectsParityInTheContextKey) {
    Context c;
    ASSERT_EQ(c.create(ALGO_DES, MODE_ECB), STATUS_OK);
    // These eight bytes all have an even number of set bits, so parity correction has to change
    // every one of them: 0x00 becomes 0x01 and 0x22 becomes 0x23.
    const std::uint8_t key[8] = {0x00, 0x22, 0x44, 0x66, 0x88, 0xAA, 0xCC, 0xEE};
    ASSERT_EQ(cryptLoadContext(c.handle, key, 8), STATUS_OK);
    const std::uint8_t* stored = c.record()->key;
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(oddParity(stored[i])) << i;
        // Masking with 0xFE leaves out the lowest bit, the parity bit; the seven key bits above it
        // must arrive unchanged.
        EXPECT_EQ(stored[i] & 0xFE, key[i] & 0xFE) << i;
    }
    // A 5-byte key: the rest of the field is zero, which parity correction turns into 01.
    Context d;
    ASSERT_EQ(d.create(ALGO_DES, MODE_ECB), STATUS_OK);
    const std::uint8_t shortKey[5] = {0x13, 0x34, 0x57, 0x79, 0x9B};
    ASSERT_EQ(cryptLoadContext(d.handle, shortKey, 5), STATUS_OK);
    // The five given bytes already have odd parity (0x13 has three set bits, 0x57 has five), so
    // they must come through as they are and only the three filler bytes differ from zero.
    const std::uint8_t expected[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0x01, 0x01, 0x01};
    EXPECT_EQ(std::memcmp(d.record()->key, expected, 8), 0);
    // The recorded length stays what the caller passed, not the 8 bytes of the filled and
    // corrected field.
    EXPECT_EQ(d.record()->keyLength, 5);
}

TEST(Des, WeakAndSemiWeakKeysAreRefusedAndLeaveTheContextUnkeyed) {
    // The all-zero entry differs from 0101010101010101 only in parity bits, so it is the same DES
    // key and must be refused as well. The entries with alternating byte values, such as
    // 01FE01FE01FE01FE, are semi-weak keys.
    const std::uint64_t weak[] = {0x0000000000000000, 0x0101010101010101, 0xFEFEFEFEFEFEFEFE,
                                  0x01FE01FE01FE01FE, 0x1F1F1F1F0E0E0E0E, 0xE0E0E0E0F1F1F1F1,
                                  0xFE01FE01FE01FE01, 0x1FE01FE00EF10EF1, 0x011F011F010E010E};
    for (std::uint64_t k : weak) {
        SCOPED_TRACE(testing::Message() << std::hex << k);
        Context c;
        ASSERT_EQ(c.create(ALGO_DES, MODE_CBC), STATUS_OK);
        const auto key = block(k);
        EXPECT_EQ(cryptLoadContext(c.handle, key.data(), 8), STATUS_WEAK_KEY);
        std::uint8_t data[8] = {};
        // Encrypting is the outside proof that the refused key was not taken. The IV is missing
        // too in this CBC context, so the answer also shows that the key is looked at first.
        EXPECT_EQ(cryptEncrypt(c.handle, data, 8), STATUS_NO_KEY);
        // Triple DES checks each of its keys.
        Context t;
        ASSERT_EQ(t.create(ALGO_3DES, MODE_ECB), STATUS_OK);
        std::uint8_t key16[16];
        // The first half is a good key, so the refusal below can only come from the second half.
        std::memcpy(key16, "\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8);
        std::memcpy(key16 + 8, key.data(), 8);
        EXPECT_EQ(cryptLoadContext(t.handle, key16, 16), STATUS_WEAK_KEY);
        EXPECT_EQ(cryptEncrypt(t.handle, data, 8), STATUS_NO_KEY);
    }
}

// The switch takes no context and so outlives the test; it has to be turned back on for tests that
// expect STATUS_WEAK_KEY.
TEST(Des, WithoutTheChecksWeakKeysSchedule) {
    setDesKeyChecks(false);
    Context t;
    ASSERT_EQ(t.create(ALGO_3DES, MODE_ECB), STATUS_OK);
    std::uint8_t key[16];
    // Both halves become 0101010101010101, a weak key that already has odd parity, so with the
    // checks on this same load would return STATUS_WEAK_KEY.
    std::memset(key, 0x01, sizeof key);
    // The result is kept aside so that the checks are on again before it is judged.
    const int status = cryptLoadContext(t.handle, key, 16);
    setDesKeyChecks(true);
    EXPECT_EQ(status, STATUS_OK);
}

TEST(Des, KeyLengthsFollowTheOptions) {
    // Three different 8-byte keys with odd parity in every byte, none of them weak, so a
    // STATUS_WEAK_KEY below can only come from filler and not from these bytes.
    const std::uint8_t key[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                  0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01,
                                  0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
    const std::int32_t one = 1;
    struct Case {
        int algorithm;
        const std::int32_t* parameter; // null: plain init
        int length, status;
    } cases[] = {
        {ALGO_DES, nullptr, 4, STATUS_BAD_ARG3},
        {ALGO_DES, nullptr, 5, STATUS_OK},
        {ALGO_DES, nullptr, 8, STATUS_OK},
        {ALGO_DES, nullptr, 9, STATUS_BAD_ARG3},
        {ALGO_DES, &one, 8, STATUS_ERROR},
        {ALGO_DES, &one, 24, STATUS_BAD_ARG3}, // the row's maximum is checked first
        {ALGO_3DES, nullptr, 4, STATUS_BAD_ARG3},
        {ALGO_3DES, nullptr, 16, STATUS_OK},
        {ALGO_3DES, nullptr, 17, STATUS_BAD_ARG3},
        {ALGO_3DES, nullptr, 24, STATUS_BAD_ARG3},
        {ALGO_3DES, nullptr, 25, STATUS_BAD_ARG3},
        {ALGO_3DES, &one, 24, STATUS_OK},
        // the third key is the zero field, corrected to the weak key 0101010101010101
        {ALGO_3DES, &one, 16, STATUS_WEAK_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.algorithm << " length " << c.length);
        Context ctx;
        // A null entry is turned into ARG_NO_PARAMETER, while the others pass a pointer to the
        // value 1.
        ASSERT_EQ(ctx.create(c.algorithm, MODE_CBC,
                             c.parameter != nullptr ? static_cast<const void*>(c.parameter)
                                                    : ARG_NO_PARAMETER),
                  STATUS_OK);
        // The 25-byte case states one byte more than the array holds, so the length has to be
        // refused before the key is copied.
        EXPECT_EQ(cryptLoadContext(ctx.handle, key, c.length), c.status);
        // No failing case may leave the loaded flag set, whether it stopped at the length or, as
        // with STATUS_WEAK_KEY, after the key was in the field.
        EXPECT_EQ(ctx.record()->keyLoaded, c.status == STATUS_OK ? 1 : 0);
    }
}

// A value of -1 asks for the defaults and sets the flag; other values clear it, and only their low
// byte is kept. So 256 stores 0 and 0x1FF stores 0xFF, both with the flag cleared.
TEST(Des, ParametersSetTheOptionAndDefaultFlag) {
    struct Case {
        int algorithm;
        std::int32_t value;
        int option, defaultParams, maxKeySize;
    } cases[] = {
        {ALGO_DES, -1, 0, 1, 8},  {ALGO_DES, 0, 0, 0, 8},         {ALGO_DES, 1, 1, 0, 24},
        {ALGO_DES, 256, 0, 0, 8}, {ALGO_DES, 0x1FF, 0xFF, 0, 24}, {ALGO_3DES, -1, 0, 1, 16},
        {ALGO_3DES, 0, 0, 0, 16}, {ALGO_3DES, 1, 1, 0, 24},       {ALGO_3DES, 256, 0, 0, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.algorithm << " parameter " << c.value);
        Context ctx;
        ASSERT_EQ(ctx.create(c.algorithm, MODE_ECB, &c.value), STATUS_OK);
        const ContextRecord* r = ctx.record();
        EXPECT_EQ(c.algorithm == ALGO_DES ? getDesParameter(r) : getTripleDesParameter(r),
                  c.option);
        EXPECT_EQ(r->defaultParams, c.defaultParams);
        QueryInfo q;
        ASSERT_EQ(cryptQueryContext(ctx.handle, &q), STATUS_OK);
        // The key limit follows the stored option and not the flag: 256 counts as an explicit
        // parameter but stores 0, so the limit stays at 8 or 16, while a nonzero option raises it
        // to 24.
        EXPECT_EQ(q.maxKeySize, c.maxKeySize);
    }
    Context plain;
    ASSERT_EQ(plain.create(ALGO_3DES, MODE_ECB), STATUS_OK);
    EXPECT_EQ(plain.record()->defaultParams, 1);
    setTripleDesParameter(plain.record(), 0x101); // setters keep the low byte, not the flag
    EXPECT_EQ(getTripleDesParameter(plain.record()), 1);
    EXPECT_EQ(plain.record()->defaultParams, 1);
    // A second init finds the state already there.
    const std::int32_t minusOne = -1;
    // Goes through the row's own function pointer, since creating another context would start with
    // fresh state and could not reach this case.
    EXPECT_EQ(plain.record()->capability->initEx(plain.record(), &minusOne), STATUS_INITED);
}

// Triple DES encrypts with the first key, decrypts with the second and encrypts with the first
// again. With equal halves the first two steps cancel out, leaving one DES encryption, and this
// must hold under every chaining mode.
TEST(Des, TripleDesWithEqualKeysIsSingleDes) {
    std::mt19937 rng(7);
    for (int mode : {MODE_ECB, MODE_CBC, MODE_CFB, MODE_OFB, MODE_PCBC}) {
        auto key = randomBytes(rng, 8);
        auto iv = randomBytes(rng, 8);
        // 64 bytes are eight whole blocks, which the block modes need, and enough for chaining to
        // carry from block to block.
        auto data = randomBytes(rng, 64);
        std::vector<std::uint8_t> key16(key);
        key16.insert(key16.end(), key.begin(), key.end());
        Context d, t;
        ASSERT_EQ(d.create(ALGO_DES, mode), STATUS_OK);
        ASSERT_EQ(t.create(ALGO_3DES, mode), STATUS_OK);
        ASSERT_EQ(cryptLoadContext(d.handle, key.data(), 8), STATUS_OK);
        ASSERT_EQ(cryptLoadContext(t.handle, key16.data(), 16), STATUS_OK);
        // ECB has no IV, and loading one returns an error there, as BadIvLengthsChangeNothing
        // shows.
        if (mode != MODE_ECB) {
            ASSERT_EQ(cryptLoadIV(d.handle, iv.data(), 8), STATUS_OK);
            ASSERT_EQ(cryptLoadIV(t.handle, iv.data(), 8), STATUS_OK);
        }
        auto a = data, b = data;
        ASSERT_EQ(cryptEncrypt(d.handle, a.data(), 64), STATUS_OK);
        ASSERT_EQ(cryptEncrypt(t.handle, b.data(), 64), STATUS_OK);
        EXPECT_EQ(a, b) << "mode " << mode;
    }
}

TEST(Des, BadIvLengthsChangeNothing) {
    Context c;
    ASSERT_EQ(c.create(ALGO_DES, MODE_CFB), STATUS_OK);
    const std::uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    ASSERT_EQ(cryptLoadContext(c.handle, key, 8), STATUS_OK);
    const std::uint8_t iv[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(cryptLoadIV(c.handle, iv, 8), STATUS_OK);
    std::uint8_t data[3] = {};
    // Three bytes leave CFB inside a block, so the record holds a used register and a nonzero
    // position that a rejected IV load could disturb.
    ASSERT_EQ(cryptEncrypt(c.handle, data, 3), STATUS_OK);
    ContextRecord before;
    // A raw copy of the whole record, so the comparison after the two rejected loads catches a
    // change in any field and not just in the IV.
    std::memcpy(&before, c.record(), sizeof before);
    EXPECT_EQ(cryptLoadIV(c.handle, iv, 3), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptLoadIV(c.handle, iv, 9), STATUS_BAD_ARG3);
    EXPECT_EQ(std::memcmp(&before, c.record(), sizeof before), 0);
    // A 4-byte IV is zero-padded to the register.
    ASSERT_EQ(cryptLoadIV(c.handle, iv, 4), STATUS_OK);
    const std::uint8_t padded[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(c.record()->currentIV, padded, 8), 0);
    // The new IV also restarts the block: the position left at 3 by the earlier call must be back
    // at 0.
    EXPECT_EQ(c.record()->ivPosition, 0);
    Context e;
    ASSERT_EQ(e.create(ALGO_DES, MODE_ECB), STATUS_OK);
    // For ECB both IV limits are 0, so length 0 passes the length check and fails for having no
    // IV, while length 1 already fails on its length. The two results fix the order of the checks.
    EXPECT_EQ(cryptLoadIV(e.handle, iv, 0), STATUS_NOT_AVAILABLE);
    EXPECT_EQ(cryptLoadIV(e.handle, iv, 1), STATUS_BAD_ARG3);
}

TEST(DesKeyLoad, AKeyLoadClearsTheIvAndAFailedOneLeavesTheContextUnkeyed) {
    Context c;
    ASSERT_EQ(c.create(ALGO_DES, MODE_CBC), STATUS_OK);
    const std::uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // An IV load is accepted without a key, but it has to be repeated after the key load; the
    // order that works is key, then IV, then data.
    ASSERT_EQ(cryptLoadIV(c.handle, iv, 8), STATUS_OK); // before the key: cleared by the load
    const std::uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    ASSERT_EQ(cryptLoadContext(c.handle, key, 8), STATUS_OK);
    std::uint8_t data[8] = {};
    // The key is in by now, so the missing IV is what gets reported.
    EXPECT_EQ(cryptDecrypt(c.handle, data, 8), STATUS_NO_IV);
    ASSERT_EQ(cryptLoadIV(c.handle, iv, 8), STATUS_OK);
    EXPECT_EQ(cryptDecrypt(c.handle, data, 8), STATUS_OK);
    // A weak key after a good one: the bytes are in, the IV is gone, and the context is unkeyed
    // (the schedule no longer matches the key field).
    const std::uint8_t weak[8] = {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE};
    EXPECT_EQ(cryptLoadContext(c.handle, weak, 8), STATUS_WEAK_KEY);
    // 0xFE has seven set bits, so parity correction leaves these bytes alone and the field can be
    // compared with the input directly.
    EXPECT_EQ(std::memcmp(c.record()->key, weak, 8), 0);
    EXPECT_EQ(c.record()->ivSet, 0);
    EXPECT_EQ(c.record()->keyLoaded, 0);
    // Key and IV are both missing now; the missing key is the one reported, in both directions.
    EXPECT_EQ(cryptEncrypt(c.handle, data, 8), STATUS_NO_KEY);
    EXPECT_EQ(cryptDecrypt(c.handle, data, 8), STATUS_NO_KEY);
}

// ----- Differential against OpenSSL -------------------------------------------------------

using testsupport::evpCryptNamed;

// PCBC: DES_pcbc_encrypt for DES; for triple DES the same chaining over EVP's one-block ECB.
bool pcbcOracle(const std::vector<std::uint8_t>& key, const std::uint8_t* iv, bool encrypt,
                std::vector<std::uint8_t>& data) {
    // Works in place on whole blocks: the triple DES loop takes 8 bytes at a time, so the size
    // must be a multiple of 8. If EVP fails midway it returns false with the earlier blocks
    // already replaced, so data is usable only after true.
    if (key.size() == 8) {
        DES_key_schedule ks;
        // The unchecked call accepts random keys without looking at parity or weakness. Parity
        // bits play no part in the DES key schedule, so this schedule matches the one from the
        // corrected key in our context.
        DES_set_key_unchecked(
            reinterpret_cast<const_DES_cblock*>(const_cast<std::uint8_t*>(key.data())), &ks);
        // The library takes the IV through a non-const pointer, so it gets a copy and the caller's
        // IV stays as it was.
        DES_cblock ivec;
        std::memcpy(ivec, iv, 8);
        std::vector<std::uint8_t> out(data.size());
        DES_pcbc_encrypt(data.data(), out.data(), static_cast<long>(data.size()), &ks, &ivec,
                         encrypt ? DES_ENCRYPT : DES_DECRYPT);
        data = out;
        return true;
    }
    const char* ecb = key.size() == 16 ? "DES-EDE-ECB" : "DES-EDE3-ECB";
    // At the top of each turn v holds the previous ciphertext block and q the previous plaintext
    // block. Starting v at the IV and q at zero means the first block is masked with the IV alone.
    std::uint8_t v[8], q[8] = {};
    std::memcpy(v, iv, 8);
    for (std::size_t off = 0; off < data.size(); off += 8) {
        std::vector<std::uint8_t> b(data.begin() + static_cast<long>(off),
                                    data.begin() + static_cast<long>(off) + 8);
        // The cipher works in place on b, so the input block is saved here; the next turn needs it
        // for chaining.
        std::uint8_t kept[8];
        std::memcpy(kept, b.data(), 8);
        if (encrypt) {
            // The plaintext is masked with the previous plaintext and the previous ciphertext
            // before the cipher, which is what sets PCBC apart from CBC.
            for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] ^= q[i] ^ v[i];
            if (!evpCryptNamed(ecb, key, nullptr, true, b)) return false;
            std::memcpy(q, kept, 8);
            std::memcpy(v, b.data(), 8);
        } else {
            // Decryption undoes the steps in reverse: cipher first, then the same mask. The saved
            // input is now the ciphertext and goes to v, and the recovered plaintext goes to q.
            if (!evpCryptNamed(ecb, key, nullptr, false, b)) return false;
            for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] ^= q[i] ^ v[i];
            std::memcpy(v, kept, 8);
            std::memcpy(q, b.data(), 8);
        }
        std::memcpy(data.data() + off, b.data(), 8);
    }
    return true;
}

struct Variant {
    const char* label;
    int algorithm;
    int keyLength;
    // -2 is a marker that stays inside this test and is never passed on; -1 could not serve,
    // because the library gives it a meaning of its own.
    std::int32_t parameter; // -2: plain init
    const char* evpPrefix;  // EVP name without the mode suffix
};

// The 24-byte variant needs parameter 1, since without it triple DES refuses that length.
const Variant variants[] = {{"DES", ALGO_DES, 8, -2, "DES"},
                            {"3DES2", ALGO_3DES, 16, -2, "DES-EDE"},
                            {"3DES3", ALGO_3DES, 24, 1, "DES-EDE3"}};

// A null suffix sends the mode to pcbcOracle. The unit is the step that message and call lengths
// must keep to: 1 for CFB and OFB, also under triple DES, whose rows report a block size of 8.
struct ModeName {
    int mode;
    const char* suffix;
    int unit;
} const modeNames[] = {{MODE_ECB, "-ECB", 8},
                       {MODE_CBC, "-CBC", 8},
                       {MODE_CFB, "-CFB", 1},
                       {MODE_OFB, "-OFB", 1},
                       {MODE_PCBC, nullptr, 8}};

// Our context over the message in the given call lengths.
void ourCrypt(const Variant& v, int mode, const std::vector<std::uint8_t>& key,
              const std::vector<std::uint8_t>& iv, bool encrypt, const std::vector<int>& split,
              std::vector<std::uint8_t>& data) {
    // A new context for every message, so nothing carries over between directions or trials. The
    // function returns void because the fatal assertions need that; they leave only this function,
    // so the tests wrap the outer call in ASSERT_NO_FATAL_FAILURE.
    Context c;
    ASSERT_EQ(
        c.create(v.algorithm, mode,
                 v.parameter == -2 ? ARG_NO_PARAMETER : static_cast<const void*>(&v.parameter)),
        STATUS_OK);
    ASSERT_EQ(cryptLoadContext(c.handle, key.data(), static_cast<int>(key.size())), STATUS_OK);
    if (mode != MODE_ECB) {
        ASSERT_EQ(cryptLoadIV(c.handle, iv.data(), 8), STATUS_OK);
    }
    std::size_t off = 0;
    // The IV is loaded once, so the chaining state has to carry from one part to the next. A part
    // may be 0 bytes long, which largeSplit can produce, and must then succeed too.
    for (int part : split) {
        ASSERT_EQ(encrypt ? cryptEncrypt(c.handle, data.data() + off, part)
                          : cryptDecrypt(c.handle, data.data() + off, part),
                  STATUS_OK);
        off += static_cast<std::size_t>(part);
    }
}

// The oracle for one variant and mode: EVP, or the PCBC chaining EVP lacks.
bool oracleCrypt(const Variant& v, const ModeName& m, const std::vector<std::uint8_t>& key,
                 const std::vector<std::uint8_t>& iv, bool encrypt,
                 std::vector<std::uint8_t>& data) {
    // The name is put together from the two tables, for example DES-EDE and -CBC into DES-EDE-CBC.
    return m.suffix != nullptr ? evpCryptNamed((std::string(v.evpPrefix) + m.suffix).c_str(), key,
                                               iv.data(), encrypt, data)
                               : pcbcOracle(key, iv.data(), encrypt, data);
}

// One message through our context both ways, each in call lengths from split(length, unit):
// the encryption matches the oracle's (left in *expected), the decryption gives the message back.
template <class Split>
void matchOracle(const Variant& v, const ModeName& m, const std::vector<std::uint8_t>& key,
                 const std::vector<std::uint8_t>& iv, const std::vector<std::uint8_t>& plain,
                 Split split, std::vector<std::uint8_t>* expected) {
    *expected = plain;
    ASSERT_TRUE(oracleCrypt(v, m, key, iv, true, *expected));
    const int length = static_cast<int>(plain.size());
    auto ours = plain;
    // split is called once per direction, so with a random splitter encryption and decryption are
    // cut at different places and a fault tied to one cut cannot cancel itself out.
    ourCrypt(v, m.mode, key, iv, true, split(length, m.unit), ours);
    EXPECT_EQ(ours, *expected);
    // Starts from our own ciphertext, still in ours, so the round trip is judged even when the
    // comparison with the oracle has failed.
    ourCrypt(v, m.mode, key, iv, false, split(length, m.unit), ours);
    EXPECT_EQ(ours, plain);
}

TEST(DesDifferential, EveryModeMatchesOpenSsl) {
    // Declared before the first EVP call and kept in scope to the end of the test, because single
    // DES comes from the legacy provider.
    testsupport::OpenSslProviders oracle;
    if (oracle.legacy == nullptr) GTEST_SKIP() << "OpenSSL legacy provider (single DES) missing";
    std::mt19937 rng(2024);
    for (const Variant& v : variants) {
        for (const ModeName& m : modeNames) {
            for (int trial = 0; trial < 25; ++trial) {
                SCOPED_TRACE(testing::Message()
                             << v.label << " mode " << m.mode << " trial " << trial);
                auto key = randomBytes(rng, static_cast<std::size_t>(v.keyLength));
                auto iv = randomBytes(rng, 8);
                // Lengths run from 0 to 299 and are rounded down to the unit: 299 becomes 296 for
                // CBC and stays 299 for CFB. A draw below 8 gives a block mode an empty message,
                // which must pass as well.
                int length = static_cast<int>(rng() % 300);
                length -= length % m.unit;
                const auto plain = randomBytes(rng, static_cast<std::size_t>(length));
                std::vector<std::uint8_t> expected;
                // An assertion inside the helper ends only the helper; this wrapper ends the test
                // too, before a possibly unfilled expected is used.
                ASSERT_NO_FATAL_FAILURE(matchOracle(
                    v, m, key, iv, plain,
                    [&](int n, int unit) { return randomSplit(rng, n, unit); }, &expected));
                // OpenSSL decrypts what we made (checks the decryption side independently too).
                auto back = expected;
                ASSERT_TRUE(oracleCrypt(v, m, key, iv, false, back));
                EXPECT_EQ(back, plain);
            }
        }
    }
}

// The one-block cipher against libcrypto's on random keys and blocks: single blocks never reach
// the bitsliced passes.
TEST(DesDifferential, OneBlockMatchesOpenSslOnRandomKeys) {
    std::mt19937 rng(31);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        auto key = randomBytes(rng, 24);
        DES_key_schedule ks[3];
        for (int i = 0; i < 3; ++i)
            DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(key.data() + 8 * i), &ks[i]);
        // One 24-byte key serves all three sizes by its prefix, so the same three schedules cover
        // single, two-key and three-key DES.
        for (int keyLength : {8, 16, 24}) {
            const std::int32_t three = 1;
            Context c;
            ASSERT_EQ(
                c.create(keyLength == 8 ? ALGO_DES : ALGO_3DES, MODE_ECB,
                         keyLength == 24 ? static_cast<const void*>(&three) : ARG_NO_PARAMETER),
                STATUS_OK);
            ASSERT_EQ(cryptLoadContext(c.handle, key.data(), keyLength), STATUS_OK);
            // With a 16-byte key the third step uses the first key again, so the first schedule
            // stands in for the third.
            DES_key_schedule& third = ks[keyLength == 24 ? 2 : 0];
            // The loop values 0 and 1 are also libcrypto's decrypt and encrypt flags, so they are
            // passed on directly. ECB keeps no chaining state, so one context serves both
            // directions.
            for (int encrypt = 0; encrypt < 2; ++encrypt) {
                auto block = randomBytes(rng, 8);
                DES_cblock expected;
                // Points into the same bytes that our call later overwrites, so libcrypto has to
                // compute expected first.
                auto* in = reinterpret_cast<const_DES_cblock*>(block.data());
                if (keyLength == 8)
                    DES_ecb_encrypt(in, &expected, &ks[0], encrypt);
                else
                    DES_ecb3_encrypt(in, &expected, &ks[0], &ks[1], &third, encrypt);
                ASSERT_EQ(encrypt ? cryptEncrypt(c.handle, block.data(), 8)
                                  : cryptDecrypt(c.handle, block.data(), 8),
                          STATUS_OK);
                EXPECT_EQ(std::memcmp(block.data(), expected, 8), 0)
                    << keyLength << (encrypt ? " encrypt" : " decrypt");
            }
        }
    }
}

// Long messages in large calls, through the bitsliced passes (where the processor has them) and
// with the passes switched off: lengths around a pass and its padded rest, call splits that
// leave CFB mid-block, every mode both ways against libcrypto.
class DesPaths : public testing::TestWithParam<bool> {
  protected:
    // The setter returns the old value, and TearDown puts it back even when the test body is
    // skipped or stops at a fatal assertion, so later tests run on the path they would have had
    // anyway.
    void SetUp() override { previous = setDesPortable(GetParam()); }
    void TearDown() override { setDesPortable(previous); }
    bool previous = false;
};

// Draws call lengths that add up to n, which must itself be a multiple of unit. Then the cut to
// the remaining length also leaves a multiple, and block modes see no broken block.
std::vector<int> largeSplit(std::mt19937& rng, int n, int unit) {
    std::vector<int> parts;
    while (n > 0) {
        int take = static_cast<int>(rng() % 4500);
        // The draw lies between 0 and 4499; for a unit of 8, 4499 becomes 4496 and anything below
        // 8 becomes an empty call. An empty part leaves n as it is and the loop simply draws
        // again.
        take -= take % unit;
        if (unit == 1 && rng() % 3 == 0) take = static_cast<int>(rng() % 9); // a partial block
        if (take > n) take = n;
        parts.push_back(take);
        n -= take;
    }
    return parts;
}

TEST_P(DesPaths, LongMessagesMatchOpenSsl) {
    testsupport::OpenSslProviders oracle;
    if (oracle.legacy == nullptr) GTEST_SKIP() << "OpenSSL legacy provider (single DES) missing";
    std::mt19937 rng(GetParam() ? 5 : 6);
    const int fixed[] = {23 * 8,  24 * 8,  25 * 8 + 3,  256 * 8,
                         511 * 8, 512 * 8, 536 * 8 + 5, 1047 * 8};
    for (const Variant& v : variants) {
        for (const ModeName& m : modeNames) {
            for (int trial = 0; trial < 10; ++trial) {
                // The first eight trials walk through the fixed lengths and the last two are
                // random, below 12000. Rounding below turns 25 * 8 + 3 = 203 into 200 for the
                // block modes; CFB and OFB keep the odd 3 bytes.
                int length = trial < 8 ? fixed[trial] : static_cast<int>(rng() % 12000);
                length -= length % m.unit;
                SCOPED_TRACE(testing::Message()
                             << v.label << " mode " << m.mode << " length " << length);
                auto key = randomBytes(rng, static_cast<std::size_t>(v.keyLength));
                auto iv = randomBytes(rng, 8);
                const auto plain = randomBytes(rng, static_cast<std::size_t>(length));
                std::vector<std::uint8_t> expected;
                ASSERT_NO_FATAL_FAILURE(matchOracle(
                    v, m, key, iv, plain, [&](int n, int unit) { return largeSplit(rng, n, unit); },
                    &expected));
            }
        }
    }
}

// Bool supplies false and true, and the names tell the two runs apart in the test output: true
// forces the portable path.
INSTANTIATE_TEST_SUITE_P(Des, DesPaths, testing::Bool(), [](const auto& p) {
    return p.param ? std::string("Portable") : std::string("Native");
});

TEST(DesDifferential, ByteGranularFeedbackContinuesAcrossCalls) {
    // CFB and OFB one byte at a time, with the position checked after every byte.
    testsupport::OpenSslProviders oracle;
    if (oracle.legacy == nullptr) GTEST_SKIP() << "OpenSSL legacy provider (single DES) missing";
    std::mt19937 rng(99);
    for (const char* name : {"DES-CFB", "DES-OFB"}) {
        // The fifth character tells the names apart: C in DES-CFB, O in DES-OFB.
        const int mode = name[4] == 'C' ? MODE_CFB : MODE_OFB;
        auto key = randomBytes(rng, 8);
        auto iv = randomBytes(rng, 8);
        // 29 bytes are three whole blocks and 5 bytes more, so the position wraps three times and
        // ends at 5.
        const auto plain = randomBytes(rng, 29);
        auto expected = plain;
        // The oracle takes the message in one call, so a match shows that 29 one-byte calls give
        // the same stream as a single long one.
        ASSERT_TRUE(evpCryptNamed(name, key, iv.data(), true, expected));
        Context c;
        ASSERT_EQ(c.create(ALGO_DES, mode), STATUS_OK);
        ASSERT_EQ(cryptLoadContext(c.handle, key.data(), 8), STATUS_OK);
        ASSERT_EQ(cryptLoadIV(c.handle, iv.data(), 8), STATUS_OK);
        auto data = plain;
        for (int i = 0; i < 29; ++i) {
            ASSERT_EQ(cryptEncrypt(c.handle, data.data() + i, 1), STATUS_OK);
            // The position counts the bytes used of the current block and goes back to 0 when the
            // block is full: after byte 7 it is 0, not 8.
            EXPECT_EQ(c.record()->ivPosition, (i + 1) % 8) << name << " byte " << i;
        }
        EXPECT_EQ(data, expected) << name;
    }
}

} // namespace
