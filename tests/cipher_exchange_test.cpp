// tests/cipher_exchange_test.cpp: conventional key exchange with IDEA, Blowfish, RC2 and RC5 as
// the key-encryption key and as the session key, with default and explicit parameters.
#include "support/cipher_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using testsupport::Context;
using Bytes = std::vector<std::uint8_t>;

// Exports a session key under a key-encryption key, imports it into a new context and checks that
// both contexts encrypt alike. The setups table supplies both roles, so its eight entries give 64
// pairs. Keys come from a seeded pattern: the same setup and seed give the same key in separate
// contexts, and another seed gives a wrong one.
struct CipherSetup {
    const char* label;
    int algorithm;
    std::vector<std::int32_t> parameter; // empty: the plain init
    int keyLength;
};

// The order matters, since a test below picks entries by index: 5 is Blowfish-SK/3 and 2 is RC5.
const CipherSetup setups[] = {
    {"IDEA", ALGO_IDEA, {}, 16},         {"RC2", ALGO_RC2, {}, 40},
    {"RC5", ALGO_RC5, {}, 16},           {"RC5/16 rounds", ALGO_RC5, {16}, 24},
    {"Blowfish", ALGO_BLOWFISH, {}, 32}, {"Blowfish-SK/3", ALGO_BLOWFISH, {1, 3}, 64},
    {"AES-128", ALGO_AES, {}, 16},       {"AES-256", ALGO_AES, {}, 32},
};

// Bytes grow by 29 and wrap at 256, so seed 3 gives 3, 32, 61. Two different seeds differ in every
// byte.
Bytes pattern(int n, std::uint8_t seed) {
    Bytes b(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + 29 * i);
    return b;
}

void open(Context& c, const CipherSetup& s, int mode, std::uint8_t seed) {
    ASSERT_EQ(
        c.create(s.algorithm, mode, s.parameter.empty() ? ARG_NO_PARAMETER : s.parameter.data()),
        STATUS_OK);
    const Bytes key = pattern(s.keyLength, seed);
    ASSERT_EQ(cryptLoadContext(c.handle, key.data(), s.keyLength), STATUS_OK);
}

// The two contexts encrypt a message alike under the same IV (one block of their cipher).
void expectSameKey(int a, int b) {
    // 48 is a multiple of both 8 and 16, so the message is a whole number of blocks for either
    // block size.
    Bytes x = pattern(48, 5), y = x;
    QueryInfo q;
    ASSERT_EQ(cryptQueryContext(a, &q), STATUS_OK);
    const Bytes iv = pattern(q.ivSize, 1);
    ASSERT_EQ(cryptLoadIV(a, iv.data(), q.ivSize), STATUS_OK);
    ASSERT_EQ(cryptLoadIV(b, iv.data(), q.ivSize), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(a, x.data(), 48), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(b, y.data(), 48), STATUS_OK);
    EXPECT_EQ(x, y);
}

TEST(CipherKeyExchange, EachCipherWrapsAndIsWrapped) {
    for (const CipherSetup& kekSetup : setups) {
        for (const CipherSetup& sessionSetup : setups) {
            SCOPED_TRACE(testing::Message() << kekSetup.label << " wraps " << sessionSetup.label);
            Context kek, session, importer;
            open(kek, kekSetup, MODE_CBC, 3);
            open(session, sessionSetup, MODE_CFB, 77);
            // The importer plays the receiving side: a separate context that shares the key with
            // kek but no state.
            open(importer, kekSetup, MODE_CBC, 3);
            int size = 0;
            // With no buffer the call reports just the size, which must equal the length really
            // written below.
            ASSERT_EQ(cryptExportKey(nullptr, &size, kek.handle, session.handle), STATUS_OK);
            Bytes object(static_cast<std::size_t>(size));
            int length = 0;
            ASSERT_EQ(cryptExportKey(object.data(), &length, kek.handle, session.handle),
                      STATUS_OK);
            ASSERT_EQ(length, size);
            Context imported;
            ASSERT_EQ(cryptImportKey(object.data(), importer.handle, &imported.handle), STATUS_OK);
            expectSameKey(session.handle, imported.handle);
            // The session parameters travel with the key, and travel on when it is sent again.
            ContextRecord* original = session.record();
            ContextRecord* copy = imported.record();
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->capability->algorithm, sessionSetup.algorithm);
            EXPECT_EQ(copy->keyLength, sessionSetup.keyLength);
            EXPECT_EQ(copy->defaultParams, original->defaultParams);
            // Some ciphers have no such state, so it is compared only where the original has it,
            // and then over its leading bytes alone: 4 for RC5, 8 for the others.
            if (original->hashState != nullptr) {
                ASSERT_NE(copy->hashState, nullptr);
                EXPECT_EQ(std::memcmp(original->hashState, copy->hashState,
                                      sessionSetup.algorithm == ALGO_RC5 ? 4 : 8),
                          0);
            }
        }
    }
}

TEST(CipherKeyExchange, AWrongKeyEncryptionKeyIsNoticed) {
    const CipherSetup& s = setups[5];
    Context kek, session, wrong;
    open(kek, s, MODE_CBC, 3);
    open(session, setups[2], MODE_CBC, 77);
    // Seed 4 instead of 3 changes the key and nothing else, so the failure must come from the key.
    open(wrong, s, MODE_CBC, 4);
    int size = 0;
    ASSERT_EQ(cryptExportKey(nullptr, &size, kek.handle, session.handle), STATUS_OK);
    Bytes object(static_cast<std::size_t>(size));
    ASSERT_EQ(cryptExportKey(object.data(), &size, kek.handle, session.handle), STATUS_OK);
    Context imported;
    // Any negative status will do, as long as no context is handed back.
    EXPECT_LT(cryptImportKey(object.data(), wrong.handle, &imported.handle), 0);
    EXPECT_EQ(imported.handle, 0);
}

} // namespace
