// tests/ctgrind_test.cpp: no branch and no memory index on a secret, checked under valgrind
// memcheck in the manner of ctgrind.
//
// With TESSERA_CTGRIND=1 in the environment (scripts/valgrind.sh sets it for these cases), each
// case marks its secrets undefined with memcheck's client requests before the operation, and
// what is public afterwards defined again before anything looks at it. memcheck then reports
// every conditional jump or move, and every address, computed from a secret: the run fails on
// the first. Run natively, or under memcheck without the variable, the marks do nothing and the
// cases are plain functional tests.
//
// A new case (a cipher, an AEAD, a curve): one TEST(Ctgrind, ...) below that
//   1. sets up keys and inputs as usual, outside the marks (key loading may branch on sizes);
//   2. calls secret(p, n) on every secret byte range (key, plaintext, private scalar), or
//      secretNumbers(handle, {slots}) on the numbers a public-key context already holds;
//   3. runs the operation once or twice (a valid and an invalid input, where the code under test
//      must not tell them apart);
//   4. calls declassify(p, n) on each public result (ciphertext, tag, shared value, length)
//      before an EXPECT reads it.
// A value that is public by design though computed from secrets inside the library (a verdict, a
// fault check) goes through ctDeclassify (core/ct.h) there. scripts/ctgrind.supp lists what is
// knowingly outside the check, each entry with its reason.
#include "ciphers/ciphers_testing.h"
#include "core/ct.h"
#include "encoding/objects.h"
#include "encoding/signing.h"
#include "envelope/envelope.h"
#include "pkc_support.h"

#include "pkc/pkc_testing.h"

#include <gtest/gtest.h>
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else // without valgrind's headers the marks are nothing, as they are outside valgrind
#define VALGRIND_MAKE_MEM_UNDEFINED(p, n) 0
#define VALGRIND_MAKE_MEM_DEFINED(p, n) 0
#endif

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace pkctest;

bool checking() {
    static const bool on = [] {
        const char* v = std::getenv("TESSERA_CTGRIND");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return on;
}

void secret(const void* p, std::size_t n) {
    if (checking()) (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
void declassify(const void* p, std::size_t n) {
    if (checking()) (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
}
template <class T> void declassify(T& value) {
    declassify(&value, sizeof value);
}

// OpenSSL 3's bignum_st, as bn_local.h lays it out: the words are the value, top and the rest
// its size, which stays public.
struct BignumLayout {
    BN_ULONG* d;
    int top, dmax, neg, flags;
};

// The words of numbers a public-key context holds (slots of pkcNumbers) become secret.
void secretNumbers(int handle, std::initializer_list<int> slots) {
    ContextRecord* ctx = record(handle);
    ASSERT_NE(ctx, nullptr);
    for (int slot : slots) {
        const auto* bn = reinterpret_cast<const BignumLayout*>(ctx->pkcNumbers[slot].bn);
        ASSERT_NE(bn, nullptr) << slot;
        secret(bn->d, static_cast<std::size_t>(bn->top) * sizeof(BN_ULONG));
    }
}

int rsaPrivate() {
    const int h = createPkc(ALGO_RSA);
    EXPECT_EQ(cryptLoadContext(h, rsaRecord(rsaKey(1024), RsaForm::opensslOrder).get(), 0),
              STATUS_OK);
    return h;
}
// pkcNumbers slots of an RSA context: d, p, q, u, e1, e2.
constexpr std::initializer_list<int> kRsaSecrets = {2, 3, 4, 5, 6, 7};

int hashContext(int algorithm, std::vector<std::uint8_t> message, bool secretMessage) {
    int h = 0;
    EXPECT_EQ(cryptCreateContextEx(&h, algorithm, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    if (secretMessage) secret(message.data(), message.size());
    EXPECT_EQ(cryptEncrypt(h, message.data(), static_cast<int>(message.size())), STATUS_OK);
    EXPECT_EQ(cryptEncrypt(h, message.data(), 0), STATUS_OK);
    return h;
}

// The padding check of an RSA import: a block with good padding and one without take the same
// path; only the length and the record's bytes differ, and they stay secret until declassified.
TEST(Ctgrind, RsaImportPadding) {
    const int h = rsaPrivate();
    secretNumbers(h, kRsaSecrets);
    const std::vector<std::uint8_t> object(40, 0x42);
    for (bool good : {true, false}) {
        std::vector<std::uint8_t> block(128, 0x5A);
        block[0] = 0x00;
        block[1] = good ? 0x02 : 0x01;
        block[100] = 0x00; // a 27-byte record after 98 padding bytes
        secret(block.data(), block.size());
        std::vector<std::uint8_t> out(128, 0);
        int length = 0;
        EXPECT_EQ(objects::rsaUnpadImplicit(record(h), block.data(), 128, object.data(),
                                            static_cast<int>(object.size()), out.data(), &length),
                  STATUS_OK);
        declassify(length);
        declassify(out.data(), out.size());
        if (good) {
            EXPECT_EQ(length, 27);
        }
        EXPECT_LE(length, 128 - 11);
    }
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// Signing: the CRT private operation, its blinding and its fault check, on secret key numbers.
TEST(Ctgrind, RsaSigning) {
    ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
    ASSERT_EQ(randomFlush(), STATUS_OK);
    const int h = rsaPrivate();
    const int hash = hashContext(ALGO_SHA256, {'s', 'i', 'g', 'n'}, false);
    int size = 0;
    ASSERT_EQ(cryptCreateSignature(nullptr, &size, h, hash), STATUS_OK);
    std::vector<std::uint8_t> signature(static_cast<std::size_t>(size));
    secretNumbers(h, kRsaSecrets);
    ASSERT_EQ(cryptCreateSignature(signature.data(), &size, h, hash), STATUS_OK);
    declassify(signature.data(), signature.size());
    const int pub = createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(pub, rsaRecord(rsaKey(1024), RsaForm::publicOnly).get(), 0),
              STATUS_OK);
    EXPECT_EQ(cryptCheckSignature(signature.data(), pub, hash), STATUS_OK);
    for (int c : {h, hash, pub}) EXPECT_EQ(cryptDestroyContext(c), STATUS_OK);
}

// Checking a signature over a secret message: the expected block and its comparison with the
// opened one follow no branch on the digest; only the verdict is public.
TEST(Ctgrind, SignatureCheck) {
    const int h = rsaPrivate();
    const int pub = createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(pub, rsaRecord(rsaKey(1024), RsaForm::publicOnly).get(), 0),
              STATUS_OK);
    const std::vector<std::uint8_t> message = {'a', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    const int clear = hashContext(ALGO_SHA256, message, false);
    int size = 0;
    ASSERT_EQ(cryptCreateSignature(nullptr, &size, h, clear), STATUS_OK);
    std::vector<std::uint8_t> signature(static_cast<std::size_t>(size));
    ASSERT_EQ(cryptCreateSignature(signature.data(), &size, h, clear), STATUS_OK);
    for (bool same : {true, false}) {
        std::vector<std::uint8_t> m = message;
        if (!same) m.back() ^= 1;
        const int hidden = hashContext(ALGO_SHA256, m, true);
        int verdict = cryptCheckSignature(signature.data(), pub, hidden);
        declassify(verdict);
        EXPECT_EQ(verdict, same ? STATUS_OK : STATUS_BAD_SIGNATURE);
        EXPECT_EQ(cryptDestroyContext(hidden), STATUS_OK);
    }
    for (int c : {h, pub, clear}) EXPECT_EQ(cryptDestroyContext(c), STATUS_OK);
}

// Diffie-Hellman on a built-in group: the first phase from secret bytes (through the fixed-base
// table) and the second phase with the secret private value.
TEST(Ctgrind, DiffieHellman) {
    for (bool fixedBase : {true, false}) {
        SCOPED_TRACE(fixedBase);
        const bool was = setDhFixedBase(fixedBase);
        const PkcComponents group = selectGroup(1024);
        const int a = createPkc(ALGO_DH), b = createPkc(ALGO_DH);
        ASSERT_EQ(cryptLoadContext(a, &group, ARG_NONE), STATUS_OK);
        ASSERT_EQ(cryptLoadContext(b, &group, ARG_NONE), STATUS_OK);
        std::vector<std::uint8_t> ya(128), yb(128);
        for (std::size_t i = 0; i < 128; ++i) {
            ya[i] = static_cast<std::uint8_t>(i * 7 + 1);
            yb[i] = static_cast<std::uint8_t>(i * 13 + 5);
        }
        secret(ya.data(), ya.size());
        ASSERT_EQ(cryptEncrypt(a, ya.data(), -1), STATUS_OK);
        declassify(ya.data(), ya.size());
        ASSERT_EQ(cryptEncrypt(b, yb.data(), -1), STATUS_OK);
        secretNumbers(a, {2});
        std::vector<std::uint8_t> sa = yb, sb = ya;
        ASSERT_EQ(cryptDecrypt(a, sa.data(), -1), STATUS_OK);
        declassify(sa.data(), sa.size());
        ASSERT_EQ(cryptDecrypt(b, sb.data(), -1), STATUS_OK);
        EXPECT_EQ(sa, sb);
        for (int c : {a, b}) EXPECT_EQ(cryptDestroyContext(c), STATUS_OK);
        (void)setDhFixedBase(was);
    }
}

// The portable AES (the bitsliced circuit): key schedule and every mode on secret keys and data.
TEST(Ctgrind, PortableAes) {
    const bool was = setAesPortable(true);
    for (int keyLength : {16, 24, 32})
        for (int mode : {MODE_ECB, MODE_CBC, MODE_CFB, MODE_OFB}) {
            SCOPED_TRACE(keyLength * 100 + mode);
            int enc = 0, dec = 0;
            ASSERT_EQ(cryptCreateContextEx(&enc, ALGO_AES, mode, ARG_NO_PARAMETER), STATUS_OK);
            ASSERT_EQ(cryptCreateContextEx(&dec, ALGO_AES, mode, ARG_NO_PARAMETER), STATUS_OK);
            std::vector<std::uint8_t> key(static_cast<std::size_t>(keyLength)), iv(16, 0x24);
            for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
            secret(key.data(), key.size());
            ASSERT_EQ(cryptLoadContext(enc, key.data(), keyLength), STATUS_OK);
            ASSERT_EQ(cryptLoadContext(dec, key.data(), keyLength), STATUS_OK);
            if (mode != MODE_ECB) {
                ASSERT_EQ(cryptLoadIV(enc, iv.data(), 16), STATUS_OK);
                ASSERT_EQ(cryptLoadIV(dec, iv.data(), 16), STATUS_OK);
            }
            std::vector<std::uint8_t> data(160);
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<std::uint8_t>(3 * i);
            const std::vector<std::uint8_t> plain = data;
            secret(data.data(), data.size());
            ASSERT_EQ(cryptEncrypt(enc, data.data(), static_cast<int>(data.size())), STATUS_OK);
            declassify(data.data(), data.size());
            ASSERT_EQ(cryptDecrypt(dec, data.data(), static_cast<int>(data.size())), STATUS_OK);
            declassify(data.data(), data.size());
            EXPECT_EQ(data, plain);
            for (int c : {enc, dec}) EXPECT_EQ(cryptDestroyContext(c), STATUS_OK);
        }
    (void)setAesPortable(was);
}

// HMAC over secret keys (short, block-sized and hashed-down long ones) and secret messages.
TEST(Ctgrind, Hmac) {
    for (int algorithm : {ALGO_HMAC_SHA, ALGO_HMAC_SHA256, ALGO_HMAC_SHA512})
        for (std::size_t keyLength : {16u, 64u, 200u}) {
            SCOPED_TRACE(algorithm * 1000 + static_cast<int>(keyLength));
            int h = 0;
            ASSERT_EQ(cryptCreateContextEx(&h, algorithm, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
            std::vector<std::uint8_t> key(keyLength, 0x0B), message(300, 0xCD);
            secret(key.data(), key.size());
            secret(message.data(), message.size());
            ASSERT_EQ(cryptLoadContext(h, key.data(), static_cast<int>(key.size())), STATUS_OK);
            ASSERT_EQ(cryptEncrypt(h, message.data(), static_cast<int>(message.size())), STATUS_OK);
            ASSERT_EQ(cryptEncrypt(h, message.data(), 0), STATUS_OK);
            QueryInfo q;
            ASSERT_EQ(cryptQueryContext(h, &q), STATUS_OK);
            declassify(q);
            EXPECT_GT(q.blockSize, 0);
            EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
        }
}

} // namespace

// ECDSA signing on P-256 and P-384: the private scalar and the nonce (derived from it and fresh
// bytes) take no branch and no index; r and s are public once made. Both the context path (RFC
// 6979 with the hedge, the DER encoding) and the signing equation with a given nonce.
TEST(Ctgrind, EcdsaSigning) {
    ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
    ASSERT_EQ(randomFlush(), STATUS_OK);
    for (int curve : {EC_P256, EC_P384}) {
        const int h = createPkc(ALGO_ECDSA);
        ASSERT_EQ(cryptGenerateContextEx(h, curve), STATUS_OK);
        auto* key = static_cast<EcKeyState*>(record(h)->algorithmState);
        const int bytes = ecCurveBytes(curve);
        const std::uint8_t hash[32] = {1, 2, 3};
        const SignatureParams p = {ALGO_SHA256, ARG_DEFAULT, ARG_DEFAULT, 1};
        std::uint8_t signature[128];
        int length = sizeof signature;
        secret(key->d, static_cast<std::size_t>(bytes));
        ASSERT_EQ(cryptCreateSignatureRaw(signature, &length, h, &p, hash, 32), STATUS_OK);
        declassify(signature, sizeof signature);
        declassify(length);
        std::uint8_t k[EC_MAX_BYTES], r[EC_MAX_BYTES], s[EC_MAX_BYTES];
        for (int i = 0; i < bytes; ++i) k[i] = static_cast<std::uint8_t>(0x35 + 7 * i);
        secret(k, sizeof k);
        const int signed_ = ecdsaSignWithNonce(curve, key->d, hash, 32, k, r, s);
        declassify(r, sizeof r);
        declassify(s, sizeof s);
        declassify(key->d, sizeof key->d);
        EXPECT_EQ(signed_, 0);
        EXPECT_EQ(cryptCheckSignatureRaw(signature, length, h, &p, hash, 32), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
}

// ECDH: the private scalar times a peer's point; only the shared x-coordinate, once out, is
// declassified.
TEST(Ctgrind, Ecdh) {
    ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
    ASSERT_EQ(randomFlush(), STATUS_OK);
    for (int curve : {EC_P256, EC_P384}) {
        const int mine = createPkc(ALGO_ECDH), peer = createPkc(ALGO_ECDH);
        ASSERT_EQ(cryptGenerateContextEx(mine, curve), STATUS_OK);
        ASSERT_EQ(cryptGenerateContextEx(peer, curve), STATUS_OK);
        std::uint8_t point[97], shared[48];
        int pointLength = sizeof point, sharedLength = sizeof shared;
        ASSERT_EQ(cryptGetPublicValue(peer, point, &pointLength), STATUS_OK);
        auto* key = static_cast<EcKeyState*>(record(mine)->algorithmState);
        secret(key->d, sizeof key->d);
        const int status = cryptAgreeKey(mine, point, pointLength, shared, &sharedLength);
        declassify(shared, sizeof shared);
        declassify(key->d, sizeof key->d);
        EXPECT_EQ(status, STATUS_OK);
        for (int c : {mine, peer}) EXPECT_EQ(cryptDestroyContext(c), STATUS_OK);
    }
}

// Key agreement objects opened with an EC and an X25519 key: the agreement, the KDF and the key
// unwrap on the private key; only the unwrap's verdict becomes public.
TEST(Ctgrind, KeyAgreementImport) {
    ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
    ASSERT_EQ(randomFlush(), STATUS_OK);
    for (int algorithm : {ALGO_ECDH, ALGO_X25519}) {
        const int mine = createPkc(algorithm);
        ASSERT_EQ(cryptGenerateContextEx(mine, algorithm == ALGO_ECDH ? EC_P256 : ARG_DEFAULT),
                  STATUS_OK);
        int session = 0, opened = 0;
        ASSERT_EQ(cryptCreateContextEx(&session, ALGO_AES, MODE_CBC, ARG_NO_PARAMETER), STATUS_OK);
        ASSERT_EQ(cryptGenerateContextEx(session, 32), STATUS_OK);
        std::vector<std::uint8_t> object(512);
        int length = 0;
        ASSERT_EQ(cryptExportKey(object.data(), &length, mine, session), STATUS_OK);
        // The private scalar: EcKeyState's d, or the X25519 key's secret (after its 32-byte
        // public value).
        auto* state = static_cast<std::uint8_t*>(record(mine)->algorithmState);
        std::uint8_t* d = algorithm == ALGO_ECDH
                              ? static_cast<EcKeyState*>(record(mine)->algorithmState)->d
                              : state + 32;
        const std::size_t n = 32; // P-256's d, or the X25519 scalar
        secret(d, n);
        const int status = cryptImportKeyBounded(object.data(), length, mine, &opened);
        declassify(d, n);
        EXPECT_EQ(status, STATUS_OK);
        for (int c : {opened, session, mine}) EXPECT_EQ(cryptDestroyContext(c), STATUS_OK);
    }
}

// RSA-OAEP decoding: a good block and one whose label hash is wrong take one path; the message,
// its length and the verdict stay secret until declassified.
TEST(Ctgrind, OaepDecoding) {
    std::vector<std::uint8_t> good(128), bad(128);
    const std::uint8_t message[5] = {'o', 'a', 'e', 'p', '!'};
    ASSERT_EQ(oaepEncode(good.data(), 128, ALGO_SHA256, ALGO_SHA256, nullptr, 0, message, 5),
              STATUS_OK);
    const std::uint8_t label[1] = {'x'};
    ASSERT_EQ(oaepEncode(bad.data(), 128, ALGO_SHA256, ALGO_SHA256, label, 1, message, 5),
              STATUS_OK);
    for (auto* block : {&good, &bad}) {
        std::uint8_t out[128];
        int length = 0;
        secret(block->data(), block->size());
        const int status =
            oaepDecode(block->data(), 128, ALGO_SHA256, ALGO_SHA256, nullptr, 0, out, &length);
        declassify(out, sizeof out);
        declassify(length);
        EXPECT_EQ(status, block == &good ? STATUS_OK : STATUS_WRONG_KEY);
        if (status == STATUS_OK) {
            EXPECT_EQ(length, 5);
        }
    }
}

// An age identity: its Bech32 text decoded, its X25519 value derived, a file opened with it.
TEST(Ctgrind, AgeIdentity) {
    char identity[AGE_IDENTITY_SIZE], recipient[AGE_RECIPIENT_SIZE];
    ASSERT_EQ(cryptAgeGenerateIdentity(identity, sizeof identity, recipient, sizeof recipient),
              STATUS_OK);
    int enc = 0, dec = 0, got = 0;
    ASSERT_EQ(cryptAgeCreate(&enc, AGE_ENCRYPT), STATUS_OK);
    ASSERT_EQ(cryptAgeAddRecipient(enc, recipient), STATUS_OK);
    std::uint8_t file[1024], plain[64] = {7};
    ASSERT_EQ(cryptAgePush(enc, plain, sizeof plain), STATUS_OK);
    ASSERT_EQ(cryptAgeFinish(enc), STATUS_OK);
    ASSERT_EQ(cryptAgePull(enc, file, sizeof file, &got), STATUS_OK);
    EXPECT_EQ(cryptAgeDestroy(enc), STATUS_OK);
    // The data part after "AGE-SECRET-KEY-1" is the secret.
    const std::size_t prefix = 16, length = std::strlen(identity);
    secret(identity + prefix, length - prefix);
    std::string hrp;
    std::vector<std::uint8_t> scalar;
    EXPECT_TRUE(age::bech32Decode(std::string_view(identity, length), &hrp, &scalar));
    char derived[AGE_RECIPIENT_SIZE];
    ASSERT_EQ(cryptAgeRecipientOf(identity, derived, sizeof derived), STATUS_OK);
    declassify(derived, sizeof derived);
    EXPECT_STREQ(derived, recipient);
    ASSERT_EQ(cryptAgeCreate(&dec, AGE_DECRYPT), STATUS_OK);
    ASSERT_EQ(cryptAgeAddIdentity(dec, identity), STATUS_OK);
    int fileLength = got;
    EXPECT_EQ(cryptAgePush(dec, file, fileLength), STATUS_OK);
    EXPECT_EQ(cryptAgeFinish(dec), STATUS_OK);
    std::uint8_t back[64];
    ASSERT_EQ(cryptAgePull(dec, back, sizeof back, &got), STATUS_OK);
    declassify(back, sizeof back);
    declassify(got);
    EXPECT_EQ(got, 64);
    EXPECT_EQ(std::memcmp(back, plain, 64), 0);
    EXPECT_EQ(cryptAgeDestroy(dec), STATUS_OK);
}
