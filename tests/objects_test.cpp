// tests/objects_test.cpp: key exchange objects, signatures, data object headers and queries.
#include "ciphers/ciphers.h"
#include "encoding/encoding.h"
#include "pkc_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using pkctest::Bytes;

// The caller owns the returned handle and has to destroy it. A failed creation is recorded but
// does not stop the test, which then runs on with the handle as the call left it.
int create(int algorithm, int mode) {
    int h = 0;
    EXPECT_EQ(cryptCreateContextEx(&h, algorithm, mode, ARG_NO_PARAMETER), STATUS_OK)
        << algorithm << "/" << mode;
    return h;
}

// Loads a key but no IV. The import tests build on this: a reader made here can decrypt a chained
// record correctly only if the import takes the IV from the object.
int keyed(int algorithm, int mode, const Bytes& key) {
    const int h = create(algorithm, mode);
    EXPECT_EQ(cryptLoadContext(h, key.data(), static_cast<int>(key.size())), STATUS_OK);
    return h;
}

// The bytes depend on n and seed alone, so two contexts can be keyed alike by repeating the call.
// With seed 9 they start 9, 46, 83, and the ninth is 9 + 296 + 1 = 306, cut to 50. A shorter
// pattern is the start of a longer one with the same seed.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 37 * i + (i >> 3));
    return b;
}

// Gives 0 when the query fails, so callers check first that the algorithm is present.
int defaultKeySize(int algorithm) {
    QueryInfo q;
    return cryptQueryAlgoMode(algorithm, 0, &q) == STATUS_OK ? q.keySize : 0;
}

// Two contexts hold the same key when they encrypt the same block under the same IV alike.
bool sameKey(int a, int b) {
    // The mode and the IV size are read from a alone, so b has to be in the same mode. Both
    // contexts are moved on by the comparison: whoever needs their old chain must compare last.
    QueryInfo q;
    EXPECT_EQ(cryptQueryContext(a, &q), STATUS_OK);
    // 64 bytes are whole blocks for both 8-byte and 16-byte ciphers, so ECB and the chained modes
    // accept them.
    Bytes x = pattern(64, 9), y = x;
    const int ivLength = q.ivSize > 8 ? q.ivSize : 8;
    const Bytes iv = pattern(static_cast<std::size_t>(ivLength), 1);
    // Loading the IV brings both chains back to one starting point, so such contexts can be
    // compared again and again. A stream context gets no such reset here, so both must be equally
    // far into their keystream, as two unused ones are.
    if (q.mode != MODE_ECB && q.mode != MODE_STREAM) {
        EXPECT_EQ(cryptLoadIV(a, iv.data(), ivLength), STATUS_OK);
        EXPECT_EQ(cryptLoadIV(b, iv.data(), ivLength), STATUS_OK);
    }
    EXPECT_EQ(cryptEncrypt(a, x.data(), 64), STATUS_OK);
    EXPECT_EQ(cryptEncrypt(b, y.data(), 64), STATUS_OK);
    return x == y;
}

// Calls the export twice, first with a null buffer to learn the size and then for real. The kek
// and session handles stay with the caller.
Bytes exportKey(int kek, int session) {
    int size = 0;
    EXPECT_EQ(cryptExportKey(nullptr, &size, kek, session), STATUS_OK);
    // The 16 extra bytes hold 0xEE, so a write just past the reported size changes the byte
    // checked below.
    Bytes object(static_cast<std::size_t>(size) + 16, 0xEE);
    int length = 0;
    EXPECT_EQ(cryptExportKey(object.data(), &length, kek, session), STATUS_OK);
    EXPECT_EQ(length, size) << "the size query reports the real size";
    EXPECT_EQ(object[static_cast<std::size_t>(size)], 0xEE) << "written past the reported size";
    object.resize(static_cast<std::size_t>(length));
    return object;
}

bool hasAlgorithm(int algorithm) {
    return cryptAlgoAvailable(algorithm) == STATUS_OK;
}

// ---------------------------------------------------------------------------------------------
// Conventional key exchange

TEST(ConventionalKeyExchange, RoundTripsUnderDesAndTripleDesInEveryMode) {
    const int sessionAlgorithms[] = {ALGO_DES, ALGO_3DES,  ALGO_IDEA,   ALGO_RC2,     ALGO_RC4,
                                     ALGO_RC5, ALGO_SAFER, ALGO_MDCSHS, ALGO_BLOWFISH};
    const int modes[] = {MODE_ECB, MODE_CBC, MODE_CFB, MODE_OFB, MODE_PCBC};
    for (int kekAlgorithm : {ALGO_DES, ALGO_3DES}) {
        for (int mode : modes) {
            for (int algorithm : sessionAlgorithms) {
                if (!hasAlgorithm(algorithm)) continue;
                SCOPED_TRACE(testing::Message()
                             << kekAlgorithm << "/" << mode << " wraps " << algorithm);
                // The key-encryption key is 8 bytes for DES and 16 for triple DES.
                const int kek =
                    keyed(kekAlgorithm, mode, pattern(kekAlgorithm == ALGO_DES ? 8 : 16, 3));
                // RC4 is used as a stream and MDC/SHS in CFB; the others take CBC.
                const int sessionMode = algorithm == ALGO_RC4      ? MODE_STREAM
                                        : algorithm == ALGO_MDCSHS ? MODE_CFB
                                                                   : MODE_CBC;
                const int session =
                    keyed(algorithm, sessionMode,
                          pattern(static_cast<std::size_t>(defaultKeySize(algorithm)), 77));
                const Bytes object = exportKey(kek, session);
                ObjectInfo info;
                ASSERT_EQ(cryptQueryObject(object.data(), &info), STATUS_OK);
                EXPECT_EQ(info.objectType, OBJECT_CONVENTIONAL_KEY);
                EXPECT_EQ(info.objectLength, static_cast<int>(object.size()));
                EXPECT_EQ(info.algorithm, kekAlgorithm);
                EXPECT_EQ(info.mode, mode);
                EXPECT_EQ(info.checkValueLength, 4);
                // ECB puts no IV in the object; the chained and feedback modes carry the 8-byte
                // block of DES or triple DES.
                EXPECT_EQ(info.ivLength, mode == MODE_ECB ? 0 : 8);

                // A second context keyed alike does the import, so nothing can come from the state
                // that the export left in kek.
                const int importer =
                    keyed(kekAlgorithm, mode, pattern(kekAlgorithm == ALGO_DES ? 8 : 16, 3));
                int imported = 0;
                ASSERT_EQ(cryptImportKey(object.data(), importer, &imported), STATUS_OK);
                EXPECT_TRUE(sameKey(session, imported));
                // Four handles are made in each round, and they are released here so that the
                // nested loops do not pile them up.
                for (int h : {kek, session, importer, imported})
                    EXPECT_EQ(cryptDestroyContext(h), 0);
            }
        }
    }
}

// RC4, SAFER and MDC/SHS as key-encryption keys, and as session keys whose non-default
// parameters travel in the key information record and come back in the imported context.
TEST(ConventionalKeyExchange, StreamSaferAndMdcshsKeysWrapAndCarryTheirParameters) {
    // One missing module skips the whole test, since these algorithms appear both as wrapping and
    // as wrapped keys.
    for (int algorithm : {ALGO_RC4, ALGO_SAFER, ALGO_MDCSHS})
        if (!hasAlgorithm(algorithm)) GTEST_SKIP() << "module " << algorithm << " not built";
    const std::int32_t saferSk[2] = {1, 12}, iterations = 30;
    struct Kek {
        int algorithm, mode;
        const void* parameter;
        std::size_t keyLength;
    } keks[] = {{ALGO_RC4, MODE_STREAM, ARG_NO_PARAMETER, 16},
                {ALGO_SAFER, MODE_CBC, saferSk, 16},
                {ALGO_SAFER, MODE_PCBC, ARG_NO_PARAMETER, 8},
                {ALGO_MDCSHS, MODE_CFB, &iterations, 40}};
    // Unlike keyed, this passes an algorithm parameter. The importer has to get the same one as
    // the exporter, because here it is set on the context before the key is loaded.
    auto make = [](int algorithm, int mode, const void* parameter, const Bytes& key) {
        int h = 0;
        EXPECT_EQ(cryptCreateContextEx(&h, algorithm, mode, parameter), STATUS_OK);
        EXPECT_EQ(cryptLoadContext(h, key.data(), static_cast<int>(key.size())), STATUS_OK);
        return h;
    };
    // Gives the internal record behind a handle, so that the test can compare fields directly. The
    // pointer is borrowed and must not be used after the handle is destroyed.
    auto record = [](int h) {
        ContextRecord* r = nullptr;
        EXPECT_EQ(resolveContext(h, STATUS_BAD_ARG1, &r), STATUS_OK);
        return r;
    };
    for (const Kek& k : keks) {
        SCOPED_TRACE(testing::Message() << "KEK " << k.algorithm << "/" << k.mode);
        const Bytes kekKey = pattern(k.keyLength, 5);
        const std::int32_t sessionSafer[2] = {1, 9}, sessionCount = 17;
        // The sessions are made anew for each key-encryption key. An RC4 session that had been
        // through sameKey once would be 64 bytes into its keystream and would no longer match a
        // newly imported context.
        const int sessions[] = {make(ALGO_SAFER, MODE_OFB, sessionSafer, pattern(16, 40)),
                                make(ALGO_MDCSHS, MODE_CFB, &sessionCount, pattern(24, 41)),
                                make(ALGO_RC4, MODE_STREAM, ARG_NO_PARAMETER, pattern(32, 42))};
        for (int session : sessions) {
            const int kek = make(k.algorithm, k.mode, k.parameter, kekKey);
            const Bytes object = exportKey(kek, session);
            const int importer = make(k.algorithm, k.mode, k.parameter, kekKey);
            int imported = 0;
            ASSERT_EQ(cryptImportKey(object.data(), importer, &imported), STATUS_OK);
            const ContextRecord* a = record(session);
            const ContextRecord* b = record(imported);
            // The pointers are compared, so both contexts must use the very same table row, which
            // settles algorithm and mode together.
            EXPECT_EQ(b->capability, a->capability);
            EXPECT_EQ(b->keyLength, a->keyLength);
            EXPECT_EQ(std::memcmp(b->keyCheckValue, a->keyCheckValue, 4), 0);
            // Both the return value and the byte handed back through the pointer have to survive
            // the trip.
            if (a->capability->algorithm == ALGO_SAFER) {
                std::uint8_t fa = 0, fb = 0;
                EXPECT_EQ(getVariantParameters(b, &fb), getVariantParameters(a, &fa));
                EXPECT_EQ(fb, fa);
            }
            if (a->capability->algorithm == ALGO_MDCSHS) {
                // This is sessionCount; the count of 30 belongs to the wrapping context and must
                // not turn up here.
                EXPECT_EQ(getCountParameter(b), 17);
            }
            EXPECT_TRUE(sameKey(session, imported));
            // A different KEK key is noticed: by the check value, or before it by a record that
            // no longer parses (which failure depends on the garbled bytes, so on the IV).
            const int wrong = make(k.algorithm, k.mode, k.parameter, pattern(k.keyLength, 6));
            int none = 0;
            const int status = cryptImportKey(object.data(), wrong, &none);
            EXPECT_LT(status, 0);
            // A failed import can still hand over a context, when the record parses and the check
            // value alone disagrees. It then belongs to the caller like any other.
            if (none != 0) {
                EXPECT_EQ(cryptDestroyContext(none), 0);
            }
            for (int h : {kek, importer, imported, wrong}) EXPECT_EQ(cryptDestroyContext(h), 0);
        }
        for (int h : sessions) EXPECT_EQ(cryptDestroyContext(h), 0);
    }
}

TEST(ConventionalKeyExchange, DerivationGroupCheckValueAndIvFields) {
    // One session serves all three cases. It is in CBC, so the IV that sameKey loads gives it a
    // fresh start each time.
    const int session = keyed(ALGO_DES, MODE_CBC, pattern(8, 5));
    const char* phrase = "correct horse battery staple";
    struct Case {
        int iterations;
        int mode;
        bool derivationField;
    } cases[] = {{100, MODE_CBC, false}, {500, MODE_CBC, true}, {100, MODE_ECB, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iterations);
        const int kek = create(ALGO_3DES, c.mode);
        // 28 is the length of the phrase without its terminating zero.
        ASSERT_EQ(cryptDeriveKeyEx(kek, phrase, 28, ALGO_SHA, c.iterations), STATUS_OK);
        const Bytes object = exportKey(kek, session);
        ObjectInfo info;
        ASSERT_EQ(cryptQueryObject(object.data(), &info), STATUS_OK);
        EXPECT_EQ(info.derivationHash, ALGO_SHA);
        EXPECT_EQ(info.derivationIterations, c.iterations);
        // The body starts with the two ENUMERATEDs; [1] follows them only for non-default ones.
        const std::size_t afterHeader = object[1] == 0x81 ? 3 : 2;
        const std::size_t bodyStart = afterHeader + (object[afterHeader + 1] == 0x81 ? 3 : 2);
        // The two ENUMERATEDs take three bytes each, so the optional field, if present, has its
        // tag six bytes into the body.
        EXPECT_EQ(object[bodyStart + 6] == 0xA1, c.derivationField);
        // The IV field is recognised by its tag byte and its length of eight.
        const Bytes ivTag = {0x84, 0x08};
        const bool ivField =
            std::search(object.begin(), object.end(), ivTag.begin(), ivTag.end()) != object.end();
        EXPECT_EQ(ivField, c.mode != MODE_ECB);
        // The importer derives its key from the same phrase, hash and iteration count. Another
        // count would give another key.
        const int importer = create(ALGO_3DES, c.mode);
        ASSERT_EQ(cryptDeriveKeyEx(importer, phrase, 28, ALGO_SHA, c.iterations), STATUS_OK);
        int imported = 0;
        ASSERT_EQ(cryptImportKey(object.data(), importer, &imported), STATUS_OK);
        EXPECT_TRUE(sameKey(session, imported));
        for (int h : {kek, importer, imported}) EXPECT_EQ(cryptDestroyContext(h), 0);
    }
    EXPECT_EQ(cryptDestroyContext(session), 0);
}

TEST(ConventionalKeyExchange, AesKeysWrapAndAreWrappedUnderWholeBlockIvs) {
    const char* phrase = "correct horse battery staple";
    // sessionKey is in bytes. The cases cover AES wrapping AES, AES wrapping an 8-byte block
    // cipher, and the reverse.
    struct Case {
        int kek, session, sessionKey;
    } cases[] = {{ALGO_AES, ALGO_AES, 16},
                 {ALGO_AES, ALGO_AES, 24},
                 {ALGO_AES, ALGO_3DES, 16},
                 {ALGO_3DES, ALGO_AES, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kek << " wraps " << c.session << "/" << c.sessionKey);
        const int kek = create(c.kek, MODE_CBC);
        ASSERT_EQ(cryptDeriveKeyEx(kek, phrase, 28, ALGO_SHA, 500), STATUS_OK);
        // The session runs in CFB while the wrapping context runs in CBC, so a mix-up of the two
        // modes would show in sameKey.
        const int session =
            keyed(c.session, MODE_CFB, pattern(static_cast<std::size_t>(c.sessionKey), 4));
        const Bytes object = exportKey(kek, session);
        // [4] holds one block of the key-encryption cipher.
        const int block = c.kek == ALGO_AES ? 16 : 8;
        // The width follows the wrapping cipher and not the session: AES under triple DES carries
        // 8 bytes, triple DES under AES carries 16.
        const Bytes ivTag = {0x84, static_cast<std::uint8_t>(block)};
        EXPECT_NE(std::search(object.begin(), object.end(), ivTag.begin(), ivTag.end()),
                  object.end());
        ObjectInfo info;
        ASSERT_EQ(cryptQueryObject(object.data(), &info), STATUS_OK);
        EXPECT_EQ(info.ivLength, block);
        const int importer = create(c.kek, MODE_CBC);
        ASSERT_EQ(cryptDeriveKeyEx(importer, phrase, 28, ALGO_SHA, 500), STATUS_OK);
        int imported = 0;
        ASSERT_EQ(cryptImportKey(object.data(), importer, &imported), STATUS_OK);
        EXPECT_TRUE(sameKey(session, imported));
        QueryInfo q;
        ASSERT_EQ(cryptQueryContext(imported, &q), STATUS_OK);
        int bits = 0;
        ASSERT_EQ(cryptQueryKeyDetails(imported, &bits, nullptr, 0), STATUS_OK);
        // The imported key keeps its own length: 24 bytes give 192 bits, and the 16-byte triple
        // DES key gives 128.
        EXPECT_EQ(bits, 8 * c.sessionKey);
        for (int h : {kek, session, importer, imported}) EXPECT_EQ(cryptDestroyContext(h), 0);
    }
}

// [4] rewritten to another width: an 8-byte IV in an AES object, and IVs longer than the cipher
// takes (zero-padded, so a reader that cut them short would decrypt alike). Lengths stay short.
Bytes withIvWidth(const Bytes& object, int from, int to) {
    // The patching below relies on this layout: one-byte lengths at offsets 1 and 3, with the
    // SEQUENCE tag between them. A long-form length would move both.
    EXPECT_LT(object[1], 0x80);
    EXPECT_EQ(object[2], 0x30);
    EXPECT_LT(object[3], 0x80);
    const Bytes ivTag = {0x84, static_cast<std::uint8_t>(from)};
    const auto at = std::search(object.begin(), object.end(), ivTag.begin(), ivTag.end());
    EXPECT_NE(at, object.end());
    // EXPECT does not leave the function, so this return keeps the code below from stepping past
    // the end when the tag is absent.
    if (at == object.end()) return object;
    Bytes out(object.begin(), at);
    out.push_back(0x84);
    out.push_back(static_cast<std::uint8_t>(to));
    // Copies the smaller of the two widths. From 16 to 8 the second half is dropped; from 8 to 16
    // all eight bytes are kept and the next line adds eight zeros.
    out.insert(out.end(), at + 2, at + 2 + (from < to ? from : to));
    out.insert(out.end(), static_cast<std::size_t>(to > from ? to - from : 0), 0);
    // Continues after the whole old field, two bytes of tag and length plus the old width, so the
    // rest of the object stays as it was.
    out.insert(out.end(), at + 2 + from, object.end());
    // Both enclosing lengths move by the same difference, -8 when 16 becomes 8. Without this the
    // object would be refused for its lengths and not for its IV.
    out[1] = static_cast<std::uint8_t>(out[1] + to - from);
    out[3] = static_cast<std::uint8_t>(out[3] + to - from);
    return out;
}

TEST(ConventionalKeyExchange, TheIvFieldMustFitTheKeyEncryptionCipher) {
    const struct {
        // keyLength, from and to are all in bytes; from is the width that the export writes for
        // that cipher.
        int algorithm, keyLength, from, to;
    } cases[] = {{ALGO_AES, 32, 16, 8}, {ALGO_AES, 32, 16, 24}, {ALGO_DES, 8, 8, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        const Bytes kekKey = pattern(static_cast<std::size_t>(c.keyLength), 1);
        const int kek = keyed(c.algorithm, MODE_CBC, kekKey);
        const int session = keyed(ALGO_AES, MODE_CBC, pattern(32, 2));
        const Bytes object = exportKey(kek, session);
        const Bytes rewritten = withIvWidth(object, c.from, c.to);
        const int importer = keyed(c.algorithm, MODE_CBC, kekKey);
        int imported = 0;
        // The untouched object has to import first. That shows the key and the record are right,
        // so the refusal after it comes from the IV's width.
        ASSERT_EQ(cryptImportKey(object.data(), importer, &imported), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(imported), 0);
        // Cleared so that the check for 0 below proves that the refused import handed over no
        // context.
        imported = 0;
        EXPECT_EQ(cryptImportKey(rewritten.data(), importer, &imported), STATUS_BAD_DATA);
        EXPECT_EQ(imported, 0);
        // Wider than any cipher's block is malformed whatever the reader holds.
        ObjectInfo info;
        // A query has no key-encryption context to compare with, so 8 and 16 bytes pass it
        // whichever cipher wrote the object, and 24 does not.
        EXPECT_EQ(cryptQueryObject(rewritten.data(), &info),
                  c.to > 16 ? STATUS_BAD_DATA : STATUS_OK);
        for (int h : {kek, session, importer}) EXPECT_EQ(cryptDestroyContext(h), 0);
    }
}

// An 8-byte IV under an AES key-encryption key is refused, not taken as a block padded with
// zeros: here the record is encrypted again under exactly that padded block, and still refused.
TEST(ConventionalKeyExchange, AHalfBlockIvIsNotPaddedOut) {
    const Bytes kekKey = pattern(32, 1);
    const int kek = keyed(ALGO_AES, MODE_CBC, kekKey);
    const int session = keyed(ALGO_AES, MODE_CBC, pattern(32, 2));
    const Bytes object = exportKey(kek, session);
    const Bytes ivTag = {0x84, 16};
    const auto at = std::search(object.begin(), object.end(), ivTag.begin(), ivTag.end());
    ASSERT_NE(at, object.end());
    // Skips the tag and length bytes and takes the sixteen IV bytes.
    Bytes iv(at + 2, at + 18);
    // The wrapped record closes the object: an OCTET STRING of whole blocks.
    std::size_t n = 16;
    while (n + 2 < object.size() &&
           !(object[object.size() - n - 2] == 0x04 && object[object.size() - n - 1] == n))
        n += 16;
    ASSERT_LT(n + 2, object.size());
    Bytes record(object.end() - static_cast<long>(n), object.end());
    // A separate context with the same key recovers the plain record and encrypts it again,
    // leaving kek free for the import.
    const int cipher = keyed(ALGO_AES, MODE_CBC, kekKey);
    ASSERT_EQ(cryptLoadIV(cipher, iv.data(), 16), STATUS_OK);
    ASSERT_EQ(cryptDecrypt(cipher, record.data(), static_cast<int>(n)), STATUS_OK);
    // Zeroing the second half makes the IV that a padding reader would build from the eight bytes
    // left in the object.
    std::fill(iv.begin() + 8, iv.end(), 0);
    ASSERT_EQ(cryptLoadIV(cipher, iv.data(), 16), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(cipher, record.data(), static_cast<int>(n)), STATUS_OK);
    Bytes halfIv = withIvWidth(object, 16, 8);
    // The record keeps its length, so it can be written over the last n bytes. A reader that
    // padded the IV would now decrypt it to the original record and import it, so the refusal must
    // come from the width.
    std::copy(record.begin(), record.end(), halfIv.end() - static_cast<long>(n));
    int imported = 0;
    EXPECT_EQ(cryptImportKey(halfIv.data(), kek, &imported), STATUS_BAD_DATA);
    EXPECT_EQ(imported, 0);
    for (int h : {kek, session, cipher}) EXPECT_EQ(cryptDestroyContext(h), 0);
}

TEST(ConventionalKeyExchange, WrongKeysTypesAndAlgorithms) {
    const int kek = keyed(ALGO_3DES, MODE_CBC, pattern(16, 1));
    const int session = keyed(ALGO_DES, MODE_CFB, pattern(8, 2));
    // The flags are set straight in the record and are not zero, so that the check after the
    // import can tell carried flags from a context's untouched ones.
    int flags = 5;
    ContextRecord* s = pkctest::record(session);
    s->keyFlags = flags;
    const Bytes object = exportKey(kek, session);
    int imported = 0;

    const int wrong = keyed(ALGO_3DES, MODE_CBC, pattern(16, 99));
    const int status = cryptImportKey(object.data(), wrong, &imported);
    // The wrong key either garbles the record so that it no longer parses or lets it parse and
    // fail the check value. The bytes decide which, so both statuses count.
    EXPECT_TRUE(status == STATUS_WRONG_KEY || status == STATUS_BAD_DATA) << status;
    if (imported != 0) {
        EXPECT_EQ(cryptDestroyContext(imported), 0);
    }
    // The right key with another check value in the object: the record loads, the comparison
    // alone refuses it, and the session context stays for the caller.
    Bytes otherValue = object;
    // The field is found by its content, the check value held in the session's own record.
    const auto field =
        std::search(otherValue.begin(), otherValue.end(), s->keyCheckValue, s->keyCheckValue + 4);
    ASSERT_NE(field, otherValue.end());
    // The four bytes follow their tag and length, so the tag sits two bytes in front of them.
    ASSERT_EQ(field[-2], 0x82);
    field[3] ^= 0x01;
    const int sameKek = keyed(ALGO_3DES, MODE_CBC, pattern(16, 1));
    imported = 0;
    EXPECT_EQ(cryptImportKey(otherValue.data(), sameKek, &imported), STATUS_WRONG_KEY);
    // This is the case in which a failing import returns a live handle. Callers that look at the
    // status alone would leak it.
    ASSERT_NE(imported, 0);
    EXPECT_EQ(cryptDestroyContext(imported), 0);
    EXPECT_EQ(cryptDestroyContext(sameKek), 0);
    // Cleared again, because the next check takes 0 to mean that no context was made.
    imported = 0;

    const int otherMode = keyed(ALGO_3DES, MODE_ECB, pattern(16, 1));
    // The key is the same and only the mode differs; the reader is then reported as the bad
    // argument and not as a wrong key.
    EXPECT_EQ(cryptImportKey(object.data(), otherMode, &imported), STATUS_BAD_ARG2);
    EXPECT_EQ(imported, 0);

    const int right = keyed(ALGO_3DES, MODE_CBC, pattern(16, 1));
    ASSERT_EQ(cryptImportKey(object.data(), right, &imported), STATUS_OK);
    QueryInfo q;
    ASSERT_EQ(cryptQueryContext(imported, &q), STATUS_OK);
    EXPECT_EQ(q.keyFlags, flags);
    EXPECT_EQ(cryptDestroyContext(imported), 0);

    Bytes tampered = object;
    tampered[0] = 0x61; // claims to be a public-key object
    EXPECT_EQ(cryptImportKey(tampered.data(), right, &imported), STATUS_BAD_DATA);
    tampered = object;
    tampered[tampered.size() - 64 + 12] ^= 0x40; // the key bytes of the encrypted record
    // Changing a CBC ciphertext byte garbles its own block and flips a bit in the next, so the
    // failure can take more than one form and any negative status will do.
    EXPECT_LT(cryptImportKey(tampered.data(), right, &imported), 0);
    if (imported != 0) {
        EXPECT_EQ(cryptDestroyContext(imported), 0);
    }
    // Truncated outer lengths never reach past the object.
    for (std::size_t cut : {std::size_t{3}, object.size() / 2, object.size() - 1}) {
        Bytes shortObject(object.begin(), object.begin() + static_cast<long>(cut));
        Bytes bounded = object;
        // The buffer stays whole and only the outer length is lowered: a cut of 3 claims 1 byte of
        // contents. The reader has to stop at what the object claims.
        bounded[1] = static_cast<std::uint8_t>(cut > 2 ? cut - 2 : 0);
        EXPECT_LT(cryptImportKey(bounded.data(), right, &imported), 0);
    }

    // Argument order.
    EXPECT_EQ(cryptExportKey(nullptr, nullptr, kek, session), STATUS_BAD_ARG2);
    int size = 0;
    EXPECT_EQ(cryptExportKey(nullptr, &size, 2, session), STATUS_BAD_ARG3);
    // A destroyed handle must be refused like one that was never valid.
    const int dead = create(ALGO_DES, MODE_CBC);
    EXPECT_EQ(cryptDestroyContext(dead), STATUS_OK);
    EXPECT_EQ(cryptExportKey(nullptr, &size, kek, dead), STATUS_BAD_ARG4);
    // A hash context has no key to wrap, so it is refused as the session argument.
    const int hash = create(ALGO_SHA, MODE_NONE);
    EXPECT_EQ(cryptExportKey(nullptr, &size, kek, hash), STATUS_BAD_ARG4);
    const int unkeyed = create(ALGO_DES, MODE_CBC);
    // A missing key has its own status, whichever of the two contexts lacks it.
    EXPECT_EQ(cryptExportKey(nullptr, &size, kek, unkeyed), STATUS_NO_KEY);
    EXPECT_EQ(cryptExportKey(nullptr, &size, unkeyed, session), STATUS_NO_KEY);
    EXPECT_EQ(cryptImportKey(nullptr, right, &imported), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptImportKey(object.data(), 0, &imported), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptImportKey(object.data(), right, nullptr), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptImportKey(object.data(), unkeyed, &imported), STATUS_NO_KEY);
    for (int h : {kek, session, wrong, otherMode, right, hash, unkeyed})
        EXPECT_EQ(cryptDestroyContext(h), 0);
}

TEST(ConventionalKeyExchange, CheckValueSwitchedOffLeavesNoField) {
    const int kek = keyed(ALGO_DES, MODE_CBC, pattern(8, 1));
    const int session = keyed(ALGO_DES, MODE_CBC, pattern(8, 2));
    int off = 0;
    // The switch is set on the session, whose check value would otherwise go into the object, and
    // has to come before the export.
    ASSERT_EQ(cryptIoctl(IOCTL_CHECK_VALUE, &off, session), STATUS_OK);
    const Bytes object = exportKey(kek, session);
    ObjectInfo info;
    ASSERT_EQ(cryptQueryObject(object.data(), &info), STATUS_OK);
    EXPECT_EQ(info.checkValueLength, 0);
    // Without a check value a wrong key cannot be reported as such.
    const int wrong = keyed(ALGO_DES, MODE_CBC, pattern(8, 9));
    int imported = 0;
    // The garbled record may fail to parse or may even load as some other key. The one status
    // ruled out is the one that needs a check value to compare.
    EXPECT_NE(cryptImportKey(object.data(), wrong, &imported), STATUS_WRONG_KEY);
    if (imported != 0) {
        EXPECT_EQ(cryptDestroyContext(imported), 0);
    }
    for (int h : {kek, session, wrong}) EXPECT_EQ(cryptDestroyContext(h), 0);
}

// ---------------------------------------------------------------------------------------------
// Public-key key exchange

int rsaContext(int bits, pkctest::RsaForm form) {
    // Tests pair a public and a private context by asking for the same size twice, so they rely on
    // getting the same key for it both times. The record is released when this function returns.
    const int h = pkctest::createPkc(ALGO_RSA);
    auto record = pkctest::rsaRecord(pkctest::rsaKey(bits), form);
    EXPECT_EQ(cryptLoadContext(h, record.get(), 0), STATUS_OK);
    return h;
}

TEST(PkcKeyExchange, RsaRoundTripAndOpenSslSeesThePkcs1Block) {
    ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
    ASSERT_EQ(randomFlush(), STATUS_OK);
    const pkctest::RsaKey& key = pkctest::rsaKey(1024);
    // The public half exports and the private half imports, as two parties would.
    const int pub = rsaContext(1024, pkctest::RsaForm::publicOnly);
    const int priv = rsaContext(1024, pkctest::RsaForm::opensslOrder);
    const int session = keyed(ALGO_3DES, MODE_CBC, pattern(16, 4));
    const Bytes object = exportKey(pub, session);
    ObjectInfo info;
    ASSERT_EQ(cryptQueryObject(object.data(), &info), STATUS_OK);
    EXPECT_EQ(info.objectType, OBJECT_PKC_KEY);
    EXPECT_EQ(info.algorithm, ALGO_RSA);
    EXPECT_EQ(info.keyIdLength, 28);
    EXPECT_EQ(Bytes(info.keyId, info.keyId + 28), pkctest::keyIdOf(pub));

    // The value is the last 128 bytes; OpenSSL's PKCS #1 decryption gives the record back.
    const Bytes value(object.end() - 128, object.end());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    Bytes plain(128);
    // Goes in as the size of the buffer and comes back as the length of the record once the
    // padding is stripped.
    std::size_t plainLength = plain.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plainLength, value.data(), value.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    plain.resize(plainLength);
    const ContextRecord* s = pkctest::record(session);
    // The key is read from the context because setting parity may have changed bytes of the
    // pattern that was loaded.
    const Bytes key16(s->key, s->key + 16); // as loaded, with DES parity set
    // The record has at least a two-byte header in front of the 16 key bytes, which are its last
    // part.
    ASSERT_GE(plain.size(), 18u);
    EXPECT_EQ(plain[0], 0x30);
    EXPECT_EQ(Bytes(plain.end() - 16, plain.end()), key16);

    int imported = 0;
    EXPECT_EQ(cryptImportKey(object.data(), pub, &imported), STATUS_BAD_ARG2); // public only
    ASSERT_EQ(cryptImportKey(object.data(), priv, &imported), STATUS_OK);
    EXPECT_TRUE(sameKey(session, imported));
    EXPECT_EQ(pkctest::keyIdOf(priv), pkctest::keyIdOf(pub)); // the context's own id stays
    for (int h : {pub, priv, session, imported}) EXPECT_EQ(cryptDestroyContext(h), 0);
}

TEST(PkcKeyExchange, SmallModulusOverflowsAndBadPaddingIsRefused) {
    const int pub = rsaContext(512, pkctest::RsaForm::publicOnly);
    const int priv = rsaContext(512, pkctest::RsaForm::opensslOrder);
    const int big = keyed(ALGO_3DES, MODE_CBC, pattern(16, 1));
    int size = 0;
    const Bytes fits = exportKey(pub, big);
    if (hasAlgorithm(ALGO_BLOWFISH)) {
        // A 64-byte modulus loses 11 bytes to PKCS #1 type 2 padding, which leaves 53. A 56-byte
        // key cannot fit even without its record, while the 16-byte one above does. The size query
        // alone already reports it.
        const int huge = keyed(ALGO_BLOWFISH, MODE_CBC, pattern(56, 1));
        EXPECT_EQ(cryptExportKey(nullptr, &size, pub, huge), STATUS_OVERFLOW);
        EXPECT_EQ(cryptDestroyContext(huge), 0);
    }
    // A type 2 block with fewer than eight padding bytes is not accepted.
    const pkctest::RsaKey& key = pkctest::rsaKey(512);
    // The 0x11 filling keeps the bytes after the type nonzero up to the zero written at index 5,
    // so the padding spans just indices 2 to 4.
    Bytes block(64, 0x11);
    block[0] = 0;
    block[1] = 2;
    block[5] = 0; // four padding bytes, then the separator
    // The raw public operation encrypts the block as it stands, without OpenSSL adding padding of
    // its own.
    const Bytes forged = pkctest::opensslRaw(key, block, false);
    Bytes object = fits;
    // Replaces just the encrypted value of a valid object. The header and key id still match priv,
    // so what is refused is the block inside.
    std::copy(forged.begin(), forged.end(), object.end() - 64);
    int imported = 0;
    EXPECT_EQ(cryptImportKey(object.data(), priv, &imported), STATUS_WRONG_KEY);
    EXPECT_EQ(imported, 0);
    for (int h : {pub, priv, big}) EXPECT_EQ(cryptDestroyContext(h), 0);
}

TEST(PkcKeyExchange, DiffieHellmanBothSidesAgree) {
    ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
    ASSERT_EQ(randomFlush(), STATUS_OK);
    PkcComponents group;
    // Clears the component fields, as the group is asked for through the two settings below and no
    // numbers are supplied.
    std::memset(&group, 0, sizeof group);
    group.componentsFormat = 1024; // the built-in 1024-bit group
    group.isPublicKey = -2;
    int a = pkctest::createPkc(ALGO_DH), b = pkctest::createPkc(ALGO_DH);
    ASSERT_EQ(cryptLoadContext(a, &group, 0), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(b, &group, 0), STATUS_OK);
    // The session contexts are left without a key. The key comes out of the exchange, so the
    // export must not ask for one as a conventional export does.
    const int sessionA = create(ALGO_3DES, MODE_CBC), sessionB = create(ALGO_3DES, MODE_CBC);
    const Bytes fromA = exportKey(a, sessionA), fromB = exportKey(b, sessionB);
    int keyA = 0, keyB = 0;
    // The imports are crossed: each side combines its own context with the other's object, and
    // both must arrive at the same key.
    ASSERT_EQ(cryptImportKey(fromB.data(), a, &keyA), STATUS_OK);
    ASSERT_EQ(cryptImportKey(fromA.data(), b, &keyB), STATUS_OK);
    EXPECT_TRUE(sameKey(keyA, keyB));
    int keyC = 0;
    EXPECT_EQ(cryptImportKeyEx(fromB.data(), a, &keyC, 0), STATUS_BAD_ARG4);
    // One bit more than the 1024-bit modulus can supply. Zero is refused too, so both ends of the
    // range are tried.
    EXPECT_EQ(cryptImportKeyEx(fromB.data(), a, &keyC, 8 * 128 + 1), STATUS_BAD_ARG4);
    for (int h : {a, b, sessionA, sessionB, keyA, keyB}) EXPECT_EQ(cryptDestroyContext(h), 0);
}

// ---------------------------------------------------------------------------------------------
// Signatures

int hashOf(int algorithm, const std::string& text) {
    const int h = create(algorithm, MODE_NONE);
    // The text goes in with one call, and the call of length zero then finishes the hash; without
    // it the context is refused for signing. The casts are needed because the buffer parameter is
    // not const.
    EXPECT_EQ(cryptEncrypt(h, const_cast<char*>(text.data()), static_cast<int>(text.size())), 0);
    EXPECT_EQ(cryptEncrypt(h, const_cast<char*>(text.data()), 0), STATUS_OK);
    return h;
}

// Asks for the size first and then signs. The buffer has exactly that size, so the reported size
// has to hold for the real call.
Bytes sign(int signer, int hash) {
    int size = 0;
    EXPECT_EQ(cryptCreateSignature(nullptr, &size, signer, hash), STATUS_OK);
    Bytes sig(static_cast<std::size_t>(size));
    int length = 0;
    EXPECT_EQ(cryptCreateSignature(sig.data(), &length, signer, hash), STATUS_OK);
    EXPECT_EQ(length, size);
    return sig;
}

TEST(Signature, EveryHashVerifiesAndTheLayoutIsExact) {
    const int priv = rsaContext(1024, pkctest::RsaForm::opensslOrder);
    const int pub = rsaContext(1024, pkctest::RsaForm::publicOnly);
    for (int algorithm : {ALGO_MD2, ALGO_MD4, ALGO_MD5, ALGO_SHA, ALGO_RIPEMD160}) {
        SCOPED_TRACE(algorithm);
        const int hash = hashOf(algorithm, "the message");
        const Bytes sig = sign(priv, hash);
        EXPECT_EQ(cryptCheckSignature(sig.data(), pub, hash), STATUS_OK);
        if (algorithm == ALGO_SHA) {
            // 6 header bytes, 28 of key id, 7 up to the value and 128 of value make 169. The outer
            // length 0xA6 is 166, the size without its own three bytes, and 0xA3 is 163 in the
            // same way.
            ASSERT_EQ(sig.size(), 169u);
            const Bytes head = {0x62, 0x81, 0xA6, 0x30, 0x81, 0xA3};
            EXPECT_EQ(Bytes(sig.begin(), sig.begin() + 6), head);
            const Bytes tail = {0x0A, 0x01, 0x65, 0x03, 0x81, 0x81, 0x00};
            // Offset 34 is the 6-byte header plus the 28-byte id. The last length, 0x81 or 129,
            // counts the 128 bytes of value and the zero byte in front of them.
            EXPECT_EQ(Bytes(sig.begin() + 34, sig.begin() + 41), tail);
            // The raw public operation shows 00 01 FF.. 00 and the signed record.
            const Bytes opened = pkctest::opensslRaw(pkctest::rsaKey(1024),
                                                     Bytes(sig.end() - 128, sig.end()), false);
            EXPECT_EQ(opened[0], 0x00);
            EXPECT_EQ(opened[1], 0x01);
            EXPECT_EQ(opened[2], 0xFF);
            // The signed record for SHA is 40 bytes and ends the block, so it starts at index 88
            // with the zero separator at 87.
            EXPECT_EQ(opened[128 - 41], 0x00);
            EXPECT_EQ(opened[128 - 40], 0x30);
        }
        // Another hash over the same text has to fail as well as the same hash over another text.
        const int other = hashOf(algorithm == ALGO_MD5 ? ALGO_SHA : ALGO_MD5, "the message");
        EXPECT_EQ(cryptCheckSignature(sig.data(), pub, other), STATUS_BAD_SIGNATURE);
        const int changed = hashOf(algorithm, "the messagf");
        EXPECT_EQ(cryptCheckSignature(sig.data(), pub, changed), STATUS_BAD_SIGNATURE);
        Bytes tampered = sig;
        tampered[tampered.size() - 5] ^= 1;
        const int t = cryptCheckSignature(tampered.data(), pub, hash);
        // A changed value opens to an unpredictable block, which may fail as badly formed or as a
        // mismatch.
        EXPECT_TRUE(t == STATUS_BAD_DATA || t == STATUS_BAD_SIGNATURE) << t;
        tampered = sig;
        tampered[0] = 0x61;
        EXPECT_EQ(cryptCheckSignature(tampered.data(), pub, hash), STATUS_BAD_DATA);
        for (int h : {hash, other, changed}) EXPECT_EQ(cryptDestroyContext(h), 0);
    }
    const int hash = hashOf(ALGO_SHA, "x");
    int size = 0;
    // A public key can check but not sign, so it is refused as the signer.
    EXPECT_EQ(cryptCreateSignature(nullptr, &size, pub, hash), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptCreateSignature(nullptr, nullptr, priv, hash), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptCreateSignature(nullptr, &size, priv, priv), STATUS_BAD_ARG4);
    const int unfinished = create(ALGO_SHA, MODE_NONE);
    Bytes sig(200);
    // A hash that has not been finished has no value to sign yet.
    EXPECT_EQ(cryptCreateSignature(sig.data(), &size, priv, unfinished), STATUS_BAD_ARG4);
    EXPECT_EQ(cryptCheckSignature(nullptr, pub, hash), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptCheckSignature(sig.data(), hash, hash), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptCheckSignature(sig.data(), pub, pub), STATUS_BAD_ARG3);
    for (int h : {priv, pub, hash, unfinished}) EXPECT_EQ(cryptDestroyContext(h), 0);
}

// A block a lax checker would accept: short padding, or garbage after the record. With the
// private key at hand the test makes them directly; a low-exponent forger makes them by root.
TEST(Signature, OnlyTheExactBlockVerifies) {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    ASSERT_NE(kctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 1024), 1);
    pkctest::Bn three(BN_new());
    // An exponent of 3 is the low exponent for which the forgeries described above are practical.
    BN_set_word(three.get(), 3);
    ASSERT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kctx, three.get()), 1);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(kctx, &raw), 1);
    EVP_PKEY_CTX_free(kctx);
    pkctest::RsaKey key;
    // key takes ownership of the generated key here, so raw must not be freed separately.
    key.pkey.reset(raw);
    key.n = pkctest::param(raw, OSSL_PKEY_PARAM_RSA_N);
    key.e = pkctest::param(raw, OSSL_PKEY_PARAM_RSA_E);
    PkcComponents record;
    std::memset(&record, 0, sizeof record);
    // Only the modulus and the exponent are loaded, so the library can check signatures with this
    // context; OpenSSL keeps the private half and makes them.
    record.isPublicKey = 1;
    pkctest::setComponent(&record, 0, key.n.get(), false);
    pkctest::setComponent(&record, 1, key.e.get(), false);
    const int pub = pkctest::createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(pub, &record, 0), STATUS_OK);
    const int hash = hashOf(ALGO_SHA, "pay 1000");
    QueryInfo q;
    ASSERT_EQ(cryptQueryContext(hash, &q), STATUS_OK);
    // The signed record: SEQUENCE { OCTET STRING(8), SEQUENCE { ENUM 203, OCTET STRING(20) } }.
    const std::uint8_t prefix[] = {0x30, 0x26, 0x04, 0x08, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0x30, 0x1A, 0x0A, 0x02, 0x00, 0xCB, 0x04, 0x14};
    Bytes rec(std::begin(prefix), std::end(prefix));
    rec.resize(sizeof prefix + 20);
    std::memcpy(rec.data() + sizeof prefix, q.hashValue, 20);
    // Puts any block into an otherwise well-formed signature, so the cases below differ only in
    // the block. It has to be 128 bytes long, because the header lengths are fixed for that size.
    auto signatureFor = [&](const Bytes& block) {
        Bytes sig = {0x62, 0x81, 0xA6, 0x30, 0x81, 0xA3};
        const Bytes id = pkctest::keyIdOf(pub);
        sig.insert(sig.end(), id.begin(), id.end());
        const Bytes tail = {0x0A, 0x01, 0x65, 0x03, 0x81, 0x81, 0x00};
        sig.insert(sig.end(), tail.begin(), tail.end());
        const Bytes value = pkctest::opensslRaw(key, block, true);
        sig.insert(sig.end(), value.begin(), value.end());
        return sig;
    };
    auto blockWith = [&](int padding, const Bytes& trailer) {
        // Starts as padding + 3 bytes of 0xFF, then overwrites the two leading bytes and the
        // separator, so exactly `padding` bytes of 0xFF remain between them.
        Bytes block(static_cast<std::size_t>(padding) + 3, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block.back() = 0x00;
        block.insert(block.end(), rec.begin(), rec.end());
        block.insert(block.end(), trailer.begin(), trailer.end());
        return block;
    };
    // 128 - 3 - 40 = 85 bytes of padding fill the block with nothing after the record.
    const int exact = 128 - 3 - static_cast<int>(rec.size());
    // The hand-made signature must pass in its exact form first; otherwise the refusals below
    // would prove nothing.
    EXPECT_EQ(cryptCheckSignature(signatureFor(blockWith(exact, {})).data(), pub, hash), STATUS_OK);
    // 8 bytes of padding and 77 of trailing garbage still add up to 128. The record itself is
    // genuine, so a check that stops after it would accept this.
    EXPECT_EQ(
        cryptCheckSignature(signatureFor(blockWith(8, Bytes(exact - 8, 0xA5))).data(), pub, hash),
        STATUS_BAD_SIGNATURE);
    Bytes shortPad = blockWith(exact, {});
    // Overwrites 78 of the 85 padding bytes, which leaves seven 0xFF bytes in front of the
    // separator. The record stays at its right place at the end.
    std::fill(shortPad.begin() + 2, shortPad.begin() + 2 + exact - 7, 0x00);
    shortPad[2] = 0x01;
    EXPECT_NE(cryptCheckSignature(signatureFor(shortPad).data(), pub, hash), STATUS_OK);
    for (int h : {pub, hash}) EXPECT_EQ(cryptDestroyContext(h), 0);
}

// ---------------------------------------------------------------------------------------------
// Data objects

Bytes exportHeader(int type, int payload, int context) {
    // Gives the header alone. The payload length is written into it, and the caller appends that
    // many bytes to complete the object.
    int size = 0;
    EXPECT_EQ(cryptExportObjectEx(nullptr, &size, type, payload, context), STATUS_OK);
    Bytes header(static_cast<std::size_t>(size));
    int length = 0;
    EXPECT_EQ(cryptExportObjectEx(header.data(), &length, type, payload, context), STATUS_OK);
    EXPECT_EQ(length, size);
    return header;
}

TEST(DataObject, PlainHeadersByteForByte) {
    // A payload of 5 gives 2 + 5 = 7 for the SEQUENCE and 2 + 7 = 9 outside.
    EXPECT_EQ(exportHeader(OBJECT_DATA, 5, ARG_NONE), (Bytes{0x67, 0x09, 0x30, 0x07, 0x04, 0x05}));
    // 200 needs the two-byte length form at each level: 0xC8 is 200, 0xCB is 203 and 0xCE is 206,
    // three bytes more each time.
    EXPECT_EQ(exportHeader(OBJECT_DATA, 200, ARG_NONE),
              (Bytes{0x67, 0x81, 0xCE, 0x30, 0x81, 0xCB, 0x04, 0x81, 0xC8}));
    Bytes object = exportHeader(OBJECT_DATA_ALT, 3, ARG_NONE);
    EXPECT_EQ(object[0], 0x66);
    object.insert(object.end(), {1, 2, 3});
    int start = 0, length = 0, handle = 1;
    // Plain data needs no context, and passing one is an error; the caller has to say so with
    // ARG_NONE_POINTER.
    EXPECT_EQ(cryptImportObjectEx(object.data(), &start, &length, &handle), STATUS_BAD_ARG4);
    ASSERT_EQ(
        cryptImportObjectEx(object.data(), &start, &length, static_cast<int*>(ARG_NONE_POINTER)),
        STATUS_OK);
    EXPECT_EQ(start, 6);
    EXPECT_EQ(length, 3);
    int size = 0;
    EXPECT_EQ(cryptExportObjectEx(nullptr, &size, OBJECT_SIGNATURE, 0, ARG_NONE), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptExportObjectEx(nullptr, &size, OBJECT_TYPE_5, 0, ARG_NONE), STATUS_BAD_ARG1);
    // The same rule holds on the export side: a context handle given for plain data is refused.
    EXPECT_EQ(cryptExportObjectEx(nullptr, &size, OBJECT_DATA, 0, 3), STATUS_BAD_ARG5);
    EXPECT_EQ(cryptExportObjectEx(nullptr, &size, OBJECT_DATA, -1, ARG_NONE), STATUS_BAD_ARG4);
    EXPECT_EQ(cryptExportObjectEx(nullptr, nullptr, OBJECT_DATA, 0, ARG_NONE), STATUS_BAD_ARG2);
}

// An encrypted-data header from a fresh CBC context of `algorithm` over `dataLength` bytes, and
// the data under it: the header carries the IV it set in the context (bytes 12 on), and a reader
// keyed alike imports the object and gets the data back in place.
struct SealedData {
    // Both handles are left open for the test, which has to destroy them.
    int ctx = 0, reader = 0;
    Bytes object, iv;
    ObjectInfo info; // the object queried before the import
};

void sealAndOpen(int algorithm, std::size_t keyLength, int dataLength, SealedData* out) {
    const std::size_t ivLength = algorithm == ALGO_AES ? 16 : 8;
    out->ctx = keyed(algorithm, MODE_CBC, pattern(keyLength, 6));
    // The header has to come before the encryption, since making it sets the IV that the data is
    // then encrypted under.
    out->object = exportHeader(OBJECT_ENCRYPTED_DATA, dataLength, out->ctx);
    // 4 bytes of outer tags and lengths, 6 for the check value, 2 in front of the IV and 2 in
    // front of the data make 14: 22 bytes in all for DES and 30 for AES.
    ASSERT_EQ(out->object.size(), 14 + ivLength);
    EXPECT_EQ(out->object[10], 0x04);
    EXPECT_EQ(out->object[11], ivLength);
    out->iv.resize(ivLength);
    ASSERT_EQ(cryptRetrieveIV(out->ctx, out->iv.data()), STATUS_OK);
    EXPECT_EQ(Bytes(out->object.begin() + 12, out->object.begin() + 12 + ivLength), out->iv);
    Bytes data = pattern(static_cast<std::size_t>(dataLength), 3);
    const Bytes plain = data;
    ASSERT_EQ(cryptEncrypt(out->ctx, data.data(), dataLength), STATUS_OK);
    out->object.insert(out->object.end(), data.begin(), data.end());
    ASSERT_EQ(cryptQueryObject(out->object.data(), &out->info), STATUS_OK);

    // The reader has the key but no IV of its own, so the data comes back right only if the import
    // loads the one in the header.
    out->reader = keyed(algorithm, MODE_CBC, pattern(keyLength, 6));
    int start = 0, length = 0;
    ASSERT_EQ(cryptImportObjectEx(out->object.data(), &start, &length, &out->reader), STATUS_OK);
    ASSERT_EQ(cryptDecrypt(out->reader, out->object.data() + start, length), STATUS_OK);
    EXPECT_EQ(Bytes(out->object.begin() + start, out->object.end()), plain);
}

TEST(DataObject, EncryptedDataHeaderCarriesCheckValueAndIv) {
    SealedData sealed;
    // A failed ASSERT inside the helper ends just the helper; this wrapper ends the test too.
    ASSERT_NO_FATAL_FAILURE(sealAndOpen(ALGO_DES, 8, 16, &sealed));
    const Bytes& object = sealed.object;
    const int ctx = sealed.ctx, reader = sealed.reader;
    EXPECT_EQ(object[0], 0x63);
    EXPECT_EQ(object[4], 0x80);
    EXPECT_EQ(object[5], 0x04);
    EXPECT_EQ(object[20], 0x04);
    EXPECT_EQ(object[21], 16);
    ObjectInfo info = sealed.info;
    EXPECT_EQ(info.dataStart, 22);
    EXPECT_EQ(info.dataLength, 16);
    EXPECT_EQ(info.checkValueLength, 4);

    int wrong = keyed(ALGO_DES, MODE_CBC, pattern(8, 7));
    int start = 0, length = 0;
    // The check value in the header exposes the other key before any data is decrypted.
    EXPECT_EQ(cryptImportObjectEx(object.data(), &start, &length, &wrong), STATUS_WRONG_KEY);
    EXPECT_EQ(start, 22); // reported before the check
    EXPECT_EQ(length, 16);
    // A header opens only into a conventional cipher: not a hash, a keyed hash or RSA.
    for (int other : {create(ALGO_SHA, MODE_NONE), create(ALGO_HMAC_SHA256, MODE_NONE),
                      create(ALGO_RSA, MODE_PKC)}) {
        EXPECT_EQ(cryptImportObjectEx(object.data(), &start, &length, &other), STATUS_BAD_ARG2);
        EXPECT_EQ(cryptDestroyContext(other), 0);
    }

    // The lengths agree with each other, 2 + 6 + 2 = 10 inside 12, so the six-byte IV is what gets
    // this refused.
    Bytes shortIv = {0x63, 0x0C, 0x30, 0x0A, 0x04, 0x06, 1, 2, 3, 4, 5, 6, 0x04, 0x00};
    EXPECT_EQ(cryptQueryObject(shortIv.data(), &info), STATUS_BAD_DATA);
    // A payload length beyond the object is malformed, never reported as data.
    Bytes lying = exportHeader(OBJECT_DATA, 5, ARG_NONE);
    // The payload now claims 127 bytes while the enclosing lengths still allow for 5, and five
    // bytes really follow.
    lying[5] = 0x7F;
    lying.insert(lying.end(), 5, 0);
    EXPECT_EQ(cryptQueryObject(lying.data(), &info), STATUS_BAD_DATA);
    for (int h : {ctx, reader, wrong}) EXPECT_EQ(cryptDestroyContext(h), 0);
}

TEST(DataObject, AesHeadersCarryAWholeBlockIv) {
    SealedData sealed;
    ASSERT_NO_FATAL_FAILURE(sealAndOpen(ALGO_AES, 32, 32, &sealed));
    const int ctx = sealed.ctx, reader = sealed.reader;
    ObjectInfo info = sealed.info;
    EXPECT_EQ(info.ivLength, 16);
    EXPECT_EQ(Bytes(info.iv, info.iv + 16), sealed.iv);
    // Without check values, the IV's size still tells a 64-bit cipher's header from an AES one.
    int start = 0, length = 0, off = 0;
    const int des = keyed(ALGO_DES, MODE_CBC, pattern(8, 6));
    int aes = keyed(ALGO_AES, MODE_CBC, pattern(32, 6));
    // With check values off, the width of the IV is the remaining way to notice the wrong cipher.
    for (int h : {des, aes}) ASSERT_EQ(cryptIoctl(IOCTL_CHECK_VALUE, &off, h), STATUS_OK);
    const Bytes desHeader = exportHeader(OBJECT_ENCRYPTED_DATA, 0, des);
    const Bytes aesHeader = exportHeader(OBJECT_ENCRYPTED_DATA, 0, aes);
    int desReader = keyed(ALGO_DES, MODE_CBC, pattern(8, 6));
    EXPECT_EQ(cryptImportObjectEx(desHeader.data(), &start, &length, &aes), STATUS_WRONG_KEY);
    EXPECT_EQ(cryptImportObjectEx(aesHeader.data(), &start, &length, &desReader), STATUS_WRONG_KEY);
    // The same aes context was refused for the DES header above, so this also shows that a refused
    // import leaves it usable.
    EXPECT_EQ(cryptImportObjectEx(aesHeader.data(), &start, &length, &aes), STATUS_OK);
    EXPECT_EQ(cryptImportObjectEx(desHeader.data(), &start, &length, &desReader), STATUS_OK);
    // Only 8 and 16 bytes are IVs of some cipher.
    for (int ivLength : {7, 12, 15, 17}) {
        const auto n = static_cast<std::uint8_t>(ivLength);
        // The lengths are worked out from n so that they stay consistent: for 7 the SEQUENCE holds
        // 2 + 7 + 2 = 11 bytes and the outer object 13.
        Bytes odd = {0x63, static_cast<std::uint8_t>(n + 6),
                     0x30, static_cast<std::uint8_t>(n + 4),
                     0x04, n};
        odd.insert(odd.end(), n, 0x11);
        odd.push_back(0x04);
        odd.push_back(0x00);
        EXPECT_EQ(cryptQueryObject(odd.data(), &info), STATUS_BAD_DATA) << int{n};
    }
    for (int h : {ctx, reader, des, aes, desReader}) EXPECT_EQ(cryptDestroyContext(h), 0);
}

TEST(DataObject, SignedDataHeaderCreatesTheHashContext) {
    const int md5 = create(ALGO_MD5, MODE_NONE);
    Bytes object = exportHeader(OBJECT_SIGNED_DATA, 4, md5);
    // The outer length 0x0E is 14, the ten header bytes after it plus the four payload bytes still
    // to come.
    EXPECT_EQ(object,
              (Bytes{0x65, 0x0E, 0x30, 0x06, 0x31, 0x06, 0x30, 0x04, 0x0A, 0x02, 0x00, 0xCA}));
    object.insert(object.end(), {'d', 'a', 't', 'a'});
    int hash = 0, start = 0, length = 0;
    // Here the import creates the context instead of using the caller's, so the returned handle
    // has to be destroyed with the rest.
    ASSERT_EQ(cryptImportObjectEx(object.data(), &start, &length, &hash), STATUS_OK);
    EXPECT_EQ(start, 12);
    EXPECT_EQ(length, 4);
    QueryInfo q;
    // The import does not hash the payload. The query fills in the algorithm but reports that the
    // hash is unfinished.
    ASSERT_EQ(cryptQueryContext(hash, &q), STATUS_INCOMPLETE);
    EXPECT_EQ(q.algorithm, ALGO_MD5);
    // A second SET entry is passed over.
    Bytes two = {0x65, 0x14, 0x30, 0x06, 0x31, 0x0C, 0x30, 0x04, 0x0A, 0x02, 0x00,
                 0xCA, 0x30, 0x04, 0x0A, 0x02, 0x00, 0xCB, 'd',  'a',  't',  'a'};
    ObjectInfo info;
    ASSERT_EQ(cryptQueryObject(two.data(), &info), STATUS_OK);
    EXPECT_EQ(info.algorithm, ALGO_MD5);
    EXPECT_EQ(info.dataStart, 18);
    EXPECT_EQ(info.dataLength, 4);
    int size = 0;
    const int des = keyed(ALGO_DES, MODE_CBC, pattern(8, 1));
    // The kind of context has to fit the object type: a cipher cannot announce signed data, nor a
    // hash encrypted data. Both are reported through the type argument.
    EXPECT_EQ(cryptExportObjectEx(nullptr, &size, OBJECT_SIGNED_DATA, 4, des), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptExportObjectEx(nullptr, &size, OBJECT_ENCRYPTED_DATA, 4, md5), STATUS_BAD_ARG3);
    for (int h : {md5, hash, des}) EXPECT_EQ(cryptDestroyContext(h), 0);
}

TEST(ObjectQuery, TypeFiveAndUnknownTags) {
    // Two tags with the same empty SEQUENCE inside: 0x64 is known, 0x68 is not, so the tag alone
    // makes the difference.
    const Bytes five = {0x64, 0x02, 0x30, 0x00};
    ObjectInfo info;
    EXPECT_EQ(cryptQueryObject(five.data(), &info), STATUS_OK);
    EXPECT_EQ(info.objectType, OBJECT_TYPE_5);
    const Bytes unknown = {0x68, 0x02, 0x30, 0x00};
    EXPECT_EQ(cryptQueryObject(unknown.data(), &info), STATUS_BAD_DATA);
    EXPECT_EQ(cryptQueryObject(nullptr, &info), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptQueryObject(five.data(), nullptr), STATUS_BAD_ARG2);
}

} // namespace

namespace {

// The bounded readers never look past the buffer they are given, whatever the object claims.
TEST(BoundedReaders, StopAtTheBufferEnd) {
    const int kek = keyed(ALGO_DES, MODE_CBC, pattern(8, 1));
    const int session = keyed(ALGO_DES, MODE_CBC, pattern(8, 2));
    const Bytes object = exportKey(kek, session);
    const int n = static_cast<int>(object.size());
    int imported = 0;
    // The cuts fall before the first byte, inside the headers, in the middle and one byte short of
    // the end.
    for (int cut : {0, 1, 2, 5, n / 2, n - 1}) {
        SCOPED_TRACE(cut);
        // A heap block of exactly `cut` bytes: ASan reports any read past it.
        std::vector<std::uint8_t> part(object.begin(), object.begin() + cut);
        part.shrink_to_fit();
        // An empty vector may have a null data pointer. A real pointer with length 0 makes the
        // call test the length instead of a null argument.
        const void* p = part.empty() ? object.data() : part.data();
        ObjectInfo info;
        EXPECT_EQ(cryptQueryObjectBounded(p, cut, &info), STATUS_BAD_DATA);
        EXPECT_EQ(cryptImportKeyBounded(p, cut, kek, &imported), STATUS_BAD_DATA);
        EXPECT_EQ(imported, 0);
        int start = 0, length = 0;
        EXPECT_EQ(
            cryptImportObjectBounded(p, cut, &start, &length, static_cast<int*>(ARG_NONE_POINTER)),
            STATUS_BAD_DATA);
    }
    // The full length must succeed with the same context, which shows that the refused imports
    // left kek usable.
    ASSERT_EQ(cryptImportKeyBounded(object.data(), n, kek, &imported), STATUS_OK);
    EXPECT_TRUE(sameKey(session, imported));
    ObjectInfo info;
    // The length is the second argument of the bounded calls, so the positions in these statuses
    // are one higher than in the unbounded ones.
    EXPECT_EQ(cryptQueryObjectBounded(object.data(), -1, &info), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptQueryObjectBounded(object.data(), n, nullptr), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptImportKeyBounded(object.data(), n, 0, &imported), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptImportKeyBounded(object.data(), n, kek, nullptr), STATUS_BAD_ARG4);
    int again = 0; // a conventional import takes no key size
    EXPECT_EQ(cryptImportKeyExBounded(object.data(), n, kek, &again, 0), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(again), 0);
    // A conventional cipher cannot check signatures, and that is reported before the object, which
    // is not a signature either.
    EXPECT_EQ(cryptCheckSignatureBounded(object.data(), n, kek, kek), STATUS_BAD_ARG3);
    for (int h : {kek, session, imported}) EXPECT_EQ(cryptDestroyContext(h), 0);
}

} // namespace
