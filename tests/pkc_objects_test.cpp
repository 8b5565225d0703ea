// tests/pkc_objects_test.cpp: RSA key import and signature checking against crafted objects:
// every way an import block can fail gives one status, only the exact signed block verifies,
// low-exponent forgeries and out-of-range values are refused, keys with a bad e do not load.
#include "encoding/objects.h"
#include "pkc_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace pkctest;

int create(int algorithm, int mode) {
    int h = 0;
    EXPECT_EQ(cryptCreateContextEx(&h, algorithm, mode, ARG_NO_PARAMETER), STATUS_OK);
    return h;
}

int rsaContext(const RsaKey& key, RsaForm form) {
    const int h = createPkc(ALGO_RSA);
    EXPECT_EQ(cryptLoadContext(h, rsaRecord(key, form).get(), 0), STATUS_OK);
    return h;
}

Bytes exportKey(int kek, int session) {
    int size = 0;
    EXPECT_EQ(cryptExportKey(nullptr, &size, kek, session), STATUS_OK);
    Bytes object(static_cast<std::size_t>(size));
    EXPECT_EQ(cryptExportKey(object.data(), &size, kek, session), STATUS_OK);
    return object;
}

void seedPool() {
    ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
    ASSERT_EQ(randomFlush(), STATUS_OK);
}

// The key information record a session key travels as: exported under a 1024-bit key and
// opened with OpenSSL's raw private operation.
Bytes recordOf(int session) {
    const RsaKey& big = rsaKey(1024);
    const int pub = rsaContext(big, RsaForm::publicOnly);
    const Bytes object = exportKey(pub, session);
    EXPECT_EQ(cryptDestroyContext(pub), STATUS_OK);
    const Bytes block = opensslRaw(big, Bytes(object.end() - 128, object.end()), true);
    std::size_t zero = 2;
    while (zero < block.size() && block[zero] != 0) ++zero;
    return Bytes(block.begin() + static_cast<long>(zero) + 1, block.end());
}

// A public-key key object, written field by field: key identifier, ENUMERATED
// RSA, the [1] check value when given, the INTEGER of the 64-byte value.
Bytes pkcObject(const Bytes& keyId, const Bytes& checkValue, const Bytes& value) {
    Bytes body = keyId;
    body.insert(body.end(), {0x0A, 0x01, 0x65});
    if (!checkValue.empty()) {
        body.insert(body.end(), {0x81, 0x04});
        body.insert(body.end(), checkValue.begin(), checkValue.end());
    }
    body.push_back(0x02);
    body.push_back(static_cast<std::uint8_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
    Bytes object = {0x61, static_cast<std::uint8_t>(body.size() + 2), 0x30,
                    static_cast<std::uint8_t>(body.size())};
    object.insert(object.end(), body.begin(), body.end());
    return object;
}

// 00 02, `padding` nonzero bytes, 00, the record, the trailer.
Bytes type2Block(int padding, const Bytes& record, const Bytes& trailer = {}) {
    Bytes block = {0x00, 0x02};
    for (int i = 0; i < padding; ++i) block.push_back(static_cast<std::uint8_t>(0x11 + 7 * i) | 1);
    block.push_back(0x00);
    block.insert(block.end(), record.begin(), record.end());
    block.insert(block.end(), trailer.begin(), trailer.end());
    return block;
}

Bytes addModulus(const Bytes& value, const BIGNUM* n) {
    Bn v = bnFromBytes(value);
    EXPECT_EQ(BN_add(v.get(), v.get(), n), 1);
    return BN_num_bytes(v.get()) <= static_cast<int>(value.size())
               ? bnBytes(v.get(), static_cast<int>(value.size()))
               : Bytes();
}

// A session key whose record has exactly `length` bytes, from the variable-length ciphers.
int sessionWithRecordLength(std::size_t length) {
    for (int algorithm : {ALGO_BLOWFISH, ALGO_RC4, ALGO_RC2, ALGO_RC5}) {
        if (cryptAlgoAvailable(algorithm) != STATUS_OK) continue;
        for (int keyLength = 5; keyLength <= 128; ++keyLength) {
            const int session = create(algorithm, algorithm == ALGO_RC4 ? MODE_STREAM : MODE_CBC);
            Bytes key(static_cast<std::size_t>(keyLength), 0x3C);
            if (cryptLoadContext(session, key.data(), keyLength) == STATUS_OK &&
                recordOf(session).size() == length)
                return session;
            EXPECT_EQ(cryptDestroyContext(session), STATUS_OK);
        }
    }
    return 0;
}

struct ImportCase {
    const char* name;
    Bytes value;     // the INTEGER's k bytes
    bool checkValue; // carry the session key's check value
    bool flipValue;  // ... with one bit changed
    int status;
};

// Every block and value a private key can meet: one status for every failure after the private
// operation, STATUS_BAD_DATA for values that are no RSA result, and no session context left
// behind by any failure. Each row breaks one check; with that check gone the row loads. The key
// has 516 bits in 65 bytes, so that c + n fits the block for every c.
TEST(RsaImportRejection, EveryFailingBlockGivesOneStatus) {
    seedPool();
    constexpr int k = 65;
    const RsaKey& key = rsaKey(516);
    const int pub = rsaContext(key, RsaForm::publicOnly);
    const int priv = rsaContext(key, RsaForm::opensslOrder);
    const int session = create(ALGO_3DES, MODE_CBC);
    ASSERT_EQ(cryptGenerateContextEx(session, -1), STATUS_OK);
    const Bytes rec = recordOf(session);
    const int full = k - 3 - static_cast<int>(rec.size());
    ASSERT_GE(full, 9);
    const Bytes keyId = keyIdOf(pub);
    ContextRecord* s = record(session);
    ASSERT_EQ(settleKeyCheckValue(s), STATUS_OK);
    const Bytes cv(s->keyCheckValue, s->keyCheckValue + 4);

    // Records of k - 11 and k - 10 bytes: eight padding bytes (the least allowed) and seven.
    const int session53 = sessionWithRecordLength(k - 11);
    const int session54 = sessionWithRecordLength(k - 10);
    ASSERT_NE(session53, 0);
    ASSERT_NE(session54, 0);
    auto enc = [&](const Bytes& block) { return opensslRaw(key, block, false); };
    const Bytes good = enc(type2Block(full, rec));
    Bytes first01 = type2Block(full, rec), second01 = first01, second00 = first01, zeroIn = first01;
    first01[0] = 0x01;
    second01[1] = 0x01;
    second00[1] = 0x00;
    zeroIn[5] = 0x00; // the record would start inside the padding
    Bytes noSeparator = type2Block(full, rec);
    for (std::size_t i = 2; i < noSeparator.size(); ++i)
        if (noSeparator[i] == 0) noSeparator[i] = 0x01;
    const Bytes n = bnBytes(key.n.get(), k);
    const Bytes plusN = addModulus(good, key.n.get());
    ASSERT_FALSE(plusN.empty());
    Bytes random(k);
    ASSERT_EQ(RAND_bytes(random.data(), k), 1);
    random[0] = 0x00;

    const ImportCase cases[] = {
        {"conforming", good, true, false, STATUS_OK},
        {"conforming, no check value", good, false, false, STATUS_OK},
        {"check value differs", good, true, true, STATUS_WRONG_KEY},
        {"first byte 01", enc(first01), true, false, STATUS_WRONG_KEY},
        {"second byte 01", enc(second01), true, false, STATUS_WRONG_KEY},
        {"second byte 00", enc(second00), true, false, STATUS_WRONG_KEY},
        {"zero inside the padding", enc(zeroIn), true, false, STATUS_WRONG_KEY},
        {"no separator", enc(noSeparator), true, false, STATUS_WRONG_KEY},
        {"a byte after the record", enc(type2Block(full - 1, rec, {0x00})), true, false,
         STATUS_WRONG_KEY},
        {"random block", enc(random), true, false, STATUS_WRONG_KEY},
        {"value c + n", plusN, true, false, STATUS_BAD_DATA},
        {"value n", n, true, false, STATUS_BAD_DATA},
        {"value 0", Bytes(k, 0), true, false, STATUS_BAD_DATA},
        {"value FF..FF", Bytes(k, 0xFF), true, false, STATUS_BAD_DATA},
    };
    auto run = [&](const char* name, const Bytes& value, const Bytes& checkValue, int expected) {
        SCOPED_TRACE(name);
        const Bytes object = pkcObject(keyId, checkValue, value);
        for (int bounded = 0; bounded < 2; ++bounded) {
            int imported = 0;
            const int status =
                bounded != 0 ? cryptImportKeyBounded(object.data(), static_cast<int>(object.size()),
                                                     priv, &imported)
                             : cryptImportKey(object.data(), priv, &imported);
            EXPECT_EQ(status, expected);
            if (expected == STATUS_OK) {
                EXPECT_NE(imported, 0);
                if (imported != 0) {
                    EXPECT_EQ(cryptDestroyContext(imported), STATUS_OK);
                }
            } else {
                EXPECT_EQ(imported, 0) << "a failed import leaves no session context";
            }
        }
    };
    for (const ImportCase& c : cases) {
        Bytes v = cv;
        if (c.flipValue) v[3] ^= 0x01;
        run(c.name, c.value, c.checkValue ? v : Bytes(), c.status);
    }
    ContextRecord* s53 = record(session53);
    ContextRecord* s54 = record(session54);
    ASSERT_EQ(settleKeyCheckValue(s53), STATUS_OK);
    ASSERT_EQ(settleKeyCheckValue(s54), STATUS_OK);
    run("eight padding bytes", enc(type2Block(8, recordOf(session53))),
        Bytes(s53->keyCheckValue, s53->keyCheckValue + 4), STATUS_OK);
    run("seven padding bytes", enc(type2Block(7, recordOf(session54))),
        Bytes(s54->keyCheckValue, s54->keyCheckValue + 4), STATUS_WRONG_KEY);
    for (int h : {pub, priv, session, session53, session54})
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// The unpadding itself: the record of a conforming block, and for any other block a record that
// depends only on the key and the object, of a length that varies from object to object.
TEST(RsaImportRejection, SyntheticRecordsAreDeterministicPerObject) {
    const RsaKey& key = rsaKey(512);
    const int priv = rsaContext(key, RsaForm::opensslOrder);
    const ContextRecord* ctx = record(priv);
    const Bytes rec(40, 0xA7);
    Bytes object(100, 0x33);
    Bytes out(64 - 11);
    int length = 0;
    ASSERT_EQ(objects::rsaUnpadImplicit(ctx, type2Block(64 - 43, rec).data(), 64, object.data(),
                                        100, out.data(), &length),
              STATUS_OK);
    ASSERT_EQ(length, 40);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), rec);

    // A block with seven padding bytes would hold a record longer than any conforming one.
    const Bytes seven = type2Block(7, Bytes(54, 0xA7));
    Bytes noZero(64, 0x5A);
    noZero[0] = 0x00;
    noZero[1] = 0x02;
    for (const Bytes& other : {seven, noZero}) {
        Bytes a(53);
        int la = 0;
        ASSERT_EQ(
            objects::rsaUnpadImplicit(ctx, other.data(), 64, object.data(), 100, a.data(), &la),
            STATUS_OK);
        EXPECT_LE(la, 53);
        EXPECT_NE(Bytes(a.begin(), a.begin() + 40), rec);
    }
    Bytes bad = type2Block(64 - 43, rec);
    bad[1] = 0x03;
    std::vector<int> lengths;
    Bytes first;
    for (int i = 0; i < 32; ++i) {
        object[50] = static_cast<std::uint8_t>(i);
        Bytes a(53), b(53);
        int la = 0, lb = 0;
        ASSERT_EQ(objects::rsaUnpadImplicit(ctx, bad.data(), 64, object.data(), 100, a.data(), &la),
                  STATUS_OK);
        ASSERT_EQ(objects::rsaUnpadImplicit(ctx, bad.data(), 64, object.data(), 100, b.data(), &lb),
                  STATUS_OK);
        EXPECT_EQ(la, lb);
        EXPECT_EQ(a, b) << "the same object gives the same record";
        EXPECT_GE(la, 0);
        EXPECT_LE(la, 53);
        EXPECT_NE(Bytes(a.begin(), a.begin() + 40), rec);
        if (i == 0)
            first = a;
        else
            EXPECT_NE(a, first) << "another object gives another record";
        lengths.push_back(la);
    }
    std::sort(lengths.begin(), lengths.end());
    EXPECT_GT(std::unique(lengths.begin(), lengths.end()) - lengths.begin(), 8)
        << "the length is pseudo-random too";
    EXPECT_EQ(cryptDestroyContext(priv), STATUS_OK);
}

// ---------------------------------------------------------------------------------------------
// Signatures

int hashOf(int algorithm, const std::string& text) {
    const int h = create(algorithm, MODE_NONE);
    EXPECT_EQ(cryptEncrypt(h, const_cast<char*>(text.data()), static_cast<int>(text.size())), 0);
    EXPECT_EQ(cryptEncrypt(h, const_cast<char*>(text.data()), 0), STATUS_OK);
    return h;
}

Bytes hashValue(int hash) {
    QueryInfo q;
    EXPECT_EQ(cryptQueryContext(hash, &q), STATUS_OK);
    return Bytes(q.hashValue, q.hashValue + q.blockSize);
}

// DER: tag, definite length in the shortest form, content.
Bytes withHeader(std::uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    const std::size_t n = content.size();
    if (n < 128)
        out.push_back(static_cast<std::uint8_t>(n));
    else if (n < 256)
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    else
        out.insert(out.end(),
                   {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The signature object around a k-byte value, as the writer lays it out: key identifier, the
// ENUMERATED algorithm (RSA unless given), the BIT STRING of the value (with `tail` after it
// when given, for malformed rows).
Bytes signatureObject(const Bytes& keyId, const Bytes& value, std::uint8_t algorithm = 0x65,
                      const Bytes& tail = {}) {
    Bytes body = keyId;
    body.insert(body.end(), {0x0A, 0x01, algorithm});
    Bytes bits = {0x00};
    bits.insert(bits.end(), value.begin(), value.end());
    bits.insert(bits.end(), tail.begin(), tail.end());
    const Bytes bitString = withHeader(0x03, bits);
    body.insert(body.end(), bitString.begin(), bitString.end());
    return withHeader(0x62, withHeader(0x30, body));
}

// 00 01 FF.. 00 then `record`, k bytes in all.
Bytes type1Block(std::size_t k, const Bytes& record) {
    Bytes block(k - record.size(), 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block.back() = 0x00;
    block.insert(block.end(), record.begin(), record.end());
    return block;
}

// The signed record for SHA-1: SEQUENCE { OCTET STRING (8), SEQUENCE { ENUM 203, OCTET (20) } },
Bytes shaRecord(const Bytes& digest, const Bytes& field = Bytes(8, 0)) {
    Bytes info = {0x30, 0x1A, 0x0A, 0x02, 0x00, 0xCB, 0x04, 0x14};
    info.insert(info.end(), digest.begin(), digest.end());
    Bytes rec = {0x30, static_cast<std::uint8_t>(2 + field.size() + info.size()), 0x04,
                 static_cast<std::uint8_t>(field.size())};
    rec.insert(rec.end(), field.begin(), field.end());
    rec.insert(rec.end(), info.begin(), info.end());
    return rec;
}

struct SignatureCase {
    const char* name;
    Bytes block; // signed with the private key; empty: `value` is used as it is
    Bytes value;
    int status;
};

// Wycheproof-style rows on a 1024-bit key: only the exact block the signer writes verifies, with
// any content in the 8-byte field; every other block, and every value outside 1 .. n - 1, gives
// STATUS_BAD_SIGNATURE.
// The key has 1020 bits in 128 bytes, so that s + n fits the signature value for every s.
TEST(SignatureCheck, OnlyTheExactBlockAndValuesBelowTheModulusVerify) {
    const RsaKey& key = rsaKey(1020);
    const int pub = rsaContext(key, RsaForm::publicOnly);
    const int priv = rsaContext(key, RsaForm::opensslOrder);
    const int hash = hashOf(ALGO_SHA, "pay 1000");
    const Bytes digest = hashValue(hash);
    ASSERT_EQ(digest.size(), 20u);
    const Bytes rec = shaRecord(digest);
    const Bytes exact = type1Block(128, rec);

    // Our own signature opens to exactly this block.
    Bytes ours;
    {
        int size = 0;
        ASSERT_EQ(cryptCreateSignature(nullptr, &size, priv, hash), STATUS_OK);
        ours.resize(static_cast<std::size_t>(size));
        ASSERT_EQ(cryptCreateSignature(ours.data(), &size, priv, hash), STATUS_OK);
        EXPECT_EQ(opensslRaw(key, Bytes(ours.end() - 128, ours.end()), false), exact);
    }
    const Bytes sigValue(ours.end() - 128, ours.end());

    auto variant = [&](auto edit) {
        Bytes b = exact;
        edit(b);
        return b;
    };
    Bytes longSeq = {0x30, 0x81, rec[1]}; // SEQUENCE length in the long form
    longSeq.insert(longSeq.end(), rec.begin() + 2, rec.end());
    Bytes longField = {rec[0], static_cast<std::uint8_t>(rec[1] + 1), 0x04, 0x81, 0x08};
    longField.insert(longField.end(), rec.begin() + 4, rec.end());
    Bytes md5Info = shaRecord(digest);
    md5Info[17] = 0xCA; // ENUMERATED 202 with a SHA-1 value
    const Bytes n = bnBytes(key.n.get(), 128);
    const Bytes plusN = addModulus(sigValue, key.n.get());

    std::vector<SignatureCase> cases = {
        {"exact", exact, {}, STATUS_OK},
        {"field content is free",
         type1Block(128, shaRecord(digest, Bytes(8, 0xC3))),
         {},
         STATUS_OK},
        {"nine-byte field",
         type1Block(128, shaRecord(digest, Bytes(9, 0))),
         {},
         STATUS_BAD_SIGNATURE},
        {"seven-byte field",
         type1Block(128, shaRecord(digest, Bytes(7, 0))),
         {},
         STATUS_BAD_SIGNATURE},
        {"long-form SEQUENCE length", type1Block(128, longSeq), {}, STATUS_BAD_SIGNATURE},
        {"long-form field length", type1Block(128, longField), {}, STATUS_BAD_SIGNATURE},
        {"trailing byte",
         variant([](Bytes& b) {
             b.erase(b.begin() + 2);
             b.push_back(0x00);
         }),
         {},
         STATUS_BAD_SIGNATURE},
        {"hash algorithm MD5", type1Block(128, md5Info), {}, STATUS_BAD_SIGNATURE},
        {"HashInfo tag after the field",
         variant([&](Bytes& b) { b[128 - rec.size() + 12] = 0x31; }),
         {},
         STATUS_BAD_SIGNATURE},
        {"hash value differs",
         variant([](Bytes& b) { b.back() ^= 0x01; }),
         {},
         STATUS_BAD_SIGNATURE},
        {"block type 2", variant([](Bytes& b) { b[1] = 0x02; }), {}, STATUS_BAD_SIGNATURE},
        {"leading 01", variant([](Bytes& b) { b[0] = 0x01; }), {}, STATUS_BAD_SIGNATURE},
        {"padding byte FE", variant([](Bytes& b) { b[40] = 0xFE; }), {}, STATUS_BAD_SIGNATURE},
        {"separator 01",
         variant([&](Bytes& b) { b[128 - rec.size() - 1] = 0x01; }),
         {},
         STATUS_BAD_SIGNATURE},
        {"value n", {}, n, STATUS_BAD_SIGNATURE},
        {"value 0", {}, Bytes(128, 0), STATUS_BAD_SIGNATURE},
        {"value FF..FF", {}, Bytes(128, 0xFF), STATUS_BAD_SIGNATURE},
    };
    ASSERT_FALSE(plusN.empty());
    cases.push_back({"value s + n", {}, plusN, STATUS_BAD_SIGNATURE});
    const Bytes keyId = keyIdOf(pub);
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes value = c.block.empty() ? c.value : opensslRaw(key, c.block, true);
        const Bytes object = signatureObject(keyId, value);
        EXPECT_EQ(cryptCheckSignature(object.data(), pub, hash), c.status);
        EXPECT_EQ(
            cryptCheckSignatureBounded(object.data(), static_cast<int>(object.size()), pub, hash),
            c.status);
    }
    EXPECT_EQ(signatureObject(keyId, sigValue), ours) << "the test's writer matches the library's";
    // The object around the block: the BIT STRING holds exactly k bytes after its zero
    // unused-bits byte, and names the checking context's algorithm.
    const Bytes shorter(sigValue.begin() + 1, sigValue.end());
    struct ObjectCase {
        const char* name;
        Bytes object;
        int status;
    } objects[] = {
        {"as written", signatureObject(keyId, sigValue), STATUS_OK},
        {"BIT STRING one byte longer", signatureObject(keyId, sigValue, 0x65, {0x00}),
         STATUS_BAD_DATA},
        {"BIT STRING 16 bytes longer", signatureObject(keyId, sigValue, 0x65, Bytes(16, 0xAB)),
         STATUS_BAD_DATA},
        {"BIT STRING one byte shorter", signatureObject(keyId, shorter), STATUS_BAD_DATA},
        {"algorithm DSA", signatureObject(keyId, sigValue, 0x66), STATUS_NOT_AVAILABLE},
        {"algorithm DH", signatureObject(keyId, sigValue, 0x64), STATUS_NOT_AVAILABLE},
    };
    for (const ObjectCase& c : objects) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cryptCheckSignature(c.object.data(), pub, hash), c.status);
        EXPECT_EQ(cryptCheckSignatureBounded(c.object.data(), static_cast<int>(c.object.size()),
                                             pub, hash),
                  c.status);
    }
    for (int h : {pub, priv, hash}) EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// The longer hashes flow through the same writer: each verifies, its block ends in its own value,
// and a signature made with one does not verify against another. A 512-bit key cannot carry a
// SHA-512 record (with eight padding bytes): signing overflows and no check can succeed.
TEST(SignatureCheck, LongerHashesSignAndVerify) {
    const RsaKey& key = rsaKey(1024);
    const int pub = rsaContext(key, RsaForm::publicOnly);
    const int priv = rsaContext(key, RsaForm::opensslOrder);
    const int algorithms[] = {ALGO_SHA224, ALGO_SHA256, ALGO_SHA384, ALGO_SHA512};
    for (int algorithm : algorithms) {
        SCOPED_TRACE(algorithm);
        ASSERT_EQ(cryptAlgoAvailable(algorithm), STATUS_OK);
        const int hash = hashOf(algorithm, "the message");
        int size = 0;
        ASSERT_EQ(cryptCreateSignature(nullptr, &size, priv, hash), STATUS_OK);
        Bytes sig(static_cast<std::size_t>(size));
        ASSERT_EQ(cryptCreateSignature(sig.data(), &size, priv, hash), STATUS_OK);
        EXPECT_EQ(cryptCheckSignature(sig.data(), pub, hash), STATUS_OK);
        const Bytes opened = opensslRaw(key, Bytes(sig.end() - 128, sig.end()), false);
        const Bytes digest = hashValue(hash);
        EXPECT_EQ(Bytes(opened.end() - static_cast<long>(digest.size()), opened.end()), digest);
        for (int other : algorithms) {
            if (other == algorithm) continue;
            const int h = hashOf(other, "the message");
            EXPECT_EQ(cryptCheckSignature(sig.data(), pub, h), STATUS_BAD_SIGNATURE) << other;
            EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
        }
        EXPECT_EQ(cryptDestroyContext(hash), STATUS_OK);
    }
    {
        const int small = rsaContext(rsaKey(512), RsaForm::opensslOrder);
        const int smallPub = rsaContext(rsaKey(512), RsaForm::publicOnly);
        const int hash = hashOf(ALGO_SHA512, "the message");
        Bytes sig(200);
        int size = 0;
        EXPECT_EQ(cryptCreateSignature(sig.data(), &size, small, hash), STATUS_OVERFLOW);
        const Bytes object =
            signatureObject(keyIdOf(smallPub), randomBelow(rsaKey(512).n.get(), 64));
        EXPECT_EQ(cryptCheckSignature(object.data(), smallPub, hash), STATUS_BAD_SIGNATURE);
        for (int h : {small, smallPub, hash}) EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
    for (int h : {pub, priv}) EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// Signing keeps at least eight padding bytes. A SHA-512 record takes 84 bytes: a 760-bit key
// (k = 95) leaves exactly eight and signs; a 752-bit key would leave seven, so signing overflows
// and a block with seven, signed with its private key, does not verify.
TEST(SignatureCheck, EightPaddingBytesAtLeast) {
    const int hash = hashOf(ALGO_SHA512, "the message");
    const RsaKey& fits = rsaKey(760);
    const int priv = rsaContext(fits, RsaForm::opensslOrder);
    const int pub = rsaContext(fits, RsaForm::publicOnly);
    int size = 0;
    ASSERT_EQ(cryptCreateSignature(nullptr, &size, priv, hash), STATUS_OK);
    Bytes sig(static_cast<std::size_t>(size));
    ASSERT_EQ(cryptCreateSignature(sig.data(), &size, priv, hash), STATUS_OK);
    EXPECT_EQ(cryptCheckSignature(sig.data(), pub, hash), STATUS_OK);
    const Bytes opened = opensslRaw(fits, Bytes(sig.end() - 95, sig.end()), false);
    ASSERT_EQ(opened.size(), 95u);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 11),
              (Bytes{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    const Bytes record(opened.begin() + 11, opened.end());

    const RsaKey& tight = rsaKey(752);
    const int tightPriv = rsaContext(tight, RsaForm::opensslOrder);
    const int tightPub = rsaContext(tight, RsaForm::publicOnly);
    size = static_cast<int>(sig.size());
    EXPECT_EQ(cryptCreateSignature(sig.data(), &size, tightPriv, hash), STATUS_OVERFLOW);
    const Bytes seven = opensslRaw(tight, type1Block(94, record), true);
    const Bytes object = signatureObject(keyIdOf(tightPub), seven);
    EXPECT_EQ(cryptCheckSignature(object.data(), tightPub, hash), STATUS_BAD_SIGNATURE);
    for (int h : {priv, pub, tightPriv, tightPub, hash})
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// Cube root of x (rounded up), by bisection.
Bn cubeRootUp(const BIGNUM* x, BN_CTX* ctx) {
    Bn lo(BN_new()), hi(BN_new()), mid(BN_new()), cube(BN_new());
    BN_zero(lo.get());
    BN_one(hi.get());
    EXPECT_EQ(BN_lshift(hi.get(), hi.get(), (BN_num_bits(x) + 2) / 3 + 1), 1);
    while (BN_cmp(lo.get(), hi.get()) < 0) { // smallest m with m^3 >= x
        EXPECT_EQ(BN_add(mid.get(), lo.get(), hi.get()), 1);
        EXPECT_EQ(BN_rshift1(mid.get(), mid.get()), 1);
        EXPECT_EQ(BN_sqr(cube.get(), mid.get(), ctx), 1);
        EXPECT_EQ(BN_mul(cube.get(), cube.get(), mid.get(), ctx), 1);
        if (BN_cmp(cube.get(), x) >= 0) {
            EXPECT_NE(BN_copy(hi.get(), mid.get()), nullptr);
        } else {
            EXPECT_EQ(BN_add(lo.get(), mid.get(), BN_value_one()), 1);
        }
    }
    return lo;
}

// The low-exponent forgery on a lenient parser, made without the private key: with e = 3 on a
// 2048-bit key, s = cube root of (fixed prefix, free middle, fixed suffix) where the middle is a
// long 8-byte field (its garbage absorbs the cube root's error) and the suffix the hash record
// (solved as a cube root modulo 2^224). The public operation really opens s to that block;
// the checker must refuse it.
TEST(SignatureCheck, LowExponentForgeryWithGarbageInTheFieldIsRefused) {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    ASSERT_NE(kctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 2048), 1);
    Bn three(BN_new());
    BN_set_word(three.get(), 3);
    ASSERT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kctx, three.get()), 1);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(kctx, &raw), 1);
    EVP_PKEY_CTX_free(kctx);
    RsaKey key;
    key.pkey.reset(raw);
    key.n = param(raw, OSSL_PKEY_PARAM_RSA_N);
    key.e = param(raw, OSSL_PKEY_PARAM_RSA_E);
    PkcComponents record;
    std::memset(&record, 0, sizeof record);
    record.isPublicKey = 1;
    setComponent(&record, 0, key.n.get(), false);
    setComponent(&record, 1, key.e.get(), false);
    const int pub = createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(pub, &record, 0), STATUS_OK);

    // A message whose SHA-1 ends in an odd byte: odd suffixes have a cube root modulo 2^m.
    int hash = 0;
    Bytes digest;
    for (int i = 0; digest.empty() || (digest.back() & 1) == 0; ++i) {
        if (hash != 0) {
            EXPECT_EQ(cryptDestroyContext(hash), STATUS_OK);
        }
        hash = hashOf(ALGO_SHA, "pay 1000000 to the forger #" + std::to_string(i));
        digest = hashValue(hash);
    }
    Bytes suffix = {0x30, 0x1A, 0x0A, 0x02, 0x00, 0xCB, 0x04, 0x14};
    suffix.insert(suffix.end(), digest.begin(), digest.end());
    // 00 01 FF x8 00 | 30 82 00 F1 | 04 82 00 D1 | 209 free bytes | 28-byte hash record.
    const Bytes prefix = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0x00, 0x30, 0x82, 0x00, 0xF1, 0x04, 0x82, 0x00, 0xD1};
    const int suffixBits = 8 * static_cast<int>(suffix.size());
    BN_CTX* ctx = BN_CTX_new();
    // Low part: L^3 = suffix mod 2^224, lifted one bit at a time.
    Bn target = bnFromBytes(suffix), low(BN_new()), cube(BN_new()), modulus(BN_new());
    BN_one(low.get());
    for (int bit = 1; bit < suffixBits; ++bit) {
        BN_one(modulus.get());
        ASSERT_EQ(BN_lshift(modulus.get(), modulus.get(), bit + 1), 1);
        ASSERT_EQ(BN_mod_exp(cube.get(), low.get(), three.get(), modulus.get(), ctx), 1);
        Bn want(BN_new());
        ASSERT_EQ(BN_nnmod(want.get(), target.get(), modulus.get(), ctx), 1);
        if (BN_cmp(cube.get(), want.get()) != 0) {
            ASSERT_EQ(BN_set_bit(low.get(), bit), 1);
        }
    }
    // High part: the cube root of the prefix followed by zeros, rounded up to a multiple of
    // 2^224, then the low part in its low bits.
    Bytes high = prefix;
    high.resize(256, 0x00);
    Bn s = cubeRootUp(bnFromBytes(high).get(), ctx);
    ASSERT_EQ(BN_rshift(s.get(), s.get(), suffixBits), 1);
    ASSERT_EQ(BN_add_word(s.get(), 1), 1);
    ASSERT_EQ(BN_lshift(s.get(), s.get(), suffixBits), 1);
    ASSERT_EQ(BN_add(s.get(), s.get(), low.get()), 1);
    BN_CTX_free(ctx);
    const Bytes forged = bnBytes(s.get(), 256);
    const Bytes opened = opensslRaw(key, forged, false);
    ASSERT_EQ(Bytes(opened.begin(), opened.begin() + static_cast<long>(prefix.size())), prefix);
    ASSERT_EQ(Bytes(opened.end() - static_cast<long>(suffix.size()), opened.end()), suffix);

    const Bytes object = signatureObject(keyIdOf(pub), forged);
    EXPECT_EQ(cryptCheckSignature(object.data(), pub, hash), STATUS_BAD_SIGNATURE);
    for (int h : {pub, hash}) EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// Public exponents that are even or below 3 do not make an RSA key.
TEST(RsaKeyLoad, ExponentMustBeOddAndAtLeastThree) {
    const RsaKey& key = rsaKey(512);
    for (unsigned long e : {0ul, 1ul, 2ul, 4ul, 65536ul, 3ul, 65537ul}) {
        SCOPED_TRACE(e);
        auto r = rsaRecord(key, RsaForm::publicOnly);
        std::memset(r->components[1].value, 0, sizeof r->components[1].value);
        Bn v(BN_new());
        ASSERT_EQ(BN_set_word(v.get(), e), 1);
        if (e != 0) setComponent(r.get(), 1, v.get(), false);
        const int h = createPkc(ALGO_RSA);
        const int expected = e == 0                   ? STATUS_BAD_ARG2
                             : (e % 2 == 1 && e >= 3) ? STATUS_OK
                                                      : STATUS_BAD_DATA;
        EXPECT_EQ(cryptLoadContext(h, r.get(), 0), expected);
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
}

} // namespace
