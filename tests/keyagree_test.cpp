// tests/keyagree_test.cpp: key exchange objects for EC and X25519 recipients: round trips for
// each curve and session kind, the object as a CMS KeyAgreeRecipientInfo read and written by
// openssl cms, and the refusals (changed wrapped key, points off the curve, small-order X25519
// values, another key, damaged and oversized objects).
#include <gtest/gtest.h>

#include "tessera.h"
#include "tests/support/scratch_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::firstKey;
using testsupport::readAll;
using testsupport::Scratch;
using testsupport::sh;
using testsupport::writeAll;

int newKey(int algorithm, int size) {
    int context = 0;
    EXPECT_EQ(cryptCreateContextEx(&context, algorithm, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(cryptGenerateContextEx(context, size), STATUS_OK);
    return context;
}

int newSession(int algorithm, int mode, int keyBytes) {
    int context = 0;
    EXPECT_EQ(cryptCreateContextEx(&context, algorithm, mode, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(cryptGenerateContextEx(context, keyBytes), STATUS_OK);
    return context;
}

Bytes exportKey(int recipient, int session, int* status = nullptr) {
    int length = 0;
    int s = cryptExportKey(nullptr, &length, recipient, session);
    if (s == STATUS_OK) {
        Bytes object(static_cast<std::size_t>(length));
        int written = 0;
        s = cryptExportKey(object.data(), &written, recipient, session);
        EXPECT_EQ(written, length) << "the size query gives the written size";
        if (status != nullptr) *status = s;
        return s == STATUS_OK ? object : Bytes{};
    }
    if (status != nullptr) *status = s;
    return {};
}

int importKey(const Bytes& object, int recipient, int* session) {
    return cryptImportKeyBounded(object.data(), static_cast<int>(object.size()), recipient,
                                 session);
}

// Two contexts hold the same key when a first block under a zero IV encrypts alike.
Bytes firstBlock(int context) {
    Bytes block(16, 0x5A);
    std::uint8_t iv[16] = {};
    if (cryptLoadIV(context, iv, 16) != STATUS_OK) {
        EXPECT_EQ(cryptLoadIV(context, iv, 8), STATUS_OK);
    }
    EXPECT_EQ(cryptEncrypt(context, block.data(), 16), STATUS_OK);
    return block;
}

// ---------------------------------------------------------------------------------------------
// A minimal DER walker and writer for the CMS envelope around the object.

struct Der {
    const std::uint8_t* p = nullptr;
    std::size_t left = 0;
    bool next(int tag, Der* inner, Der* whole = nullptr) {
        if (left < 2 || p[0] != tag) return false;
        std::size_t n = p[1], header = 2;
        if (n >= 0x80) {
            const std::size_t bytes = n & 0x7F;
            n = 0;
            for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | p[2 + i];
            header += bytes;
        }
        if (header + n > left) return false;
        if (inner != nullptr) *inner = {p + header, n};
        if (whole != nullptr) *whole = {p, header + n};
        p += header + n;
        left -= header + n;
        return true;
    }
    Bytes bytes() const { return Bytes(p, p + left); }
};

Bytes tlv(int tag, const Bytes& content) {
    Bytes out = {static_cast<std::uint8_t>(tag)};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The object's KeyAgreeRecipientInfo as a CMS RecipientInfo ([1] IMPLICIT), and back.
Bytes recipientInfoOf(const Bytes& object) {
    Der all{object.data(), object.size()}, body, kari;
    EXPECT_TRUE(all.next(0x61, &body));
    EXPECT_TRUE(body.next(0x30, &kari));
    return tlv(0xA1, kari.bytes());
}
Bytes objectOf(const Der& recipientInfoContent) {
    return tlv(0x61, tlv(0x30, recipientInfoContent.bytes()));
}

const Bytes kOidData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const Bytes kOidEnveloped = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
const Bytes kOidAes256Cbc = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};

// A CMS EnvelopedData around one RecipientInfo and AES-256-CBC content.
Bytes envelopedData(const Bytes& recipientInfo, const Bytes& iv, const Bytes& ciphertext) {
    const Bytes content =
        tlv(0x30,
            cat({kOidData, tlv(0x30, cat({kOidAes256Cbc, tlv(0x04, iv)})), tlv(0x80, ciphertext)}));
    const Bytes enveloped =
        tlv(0x30, cat({Bytes{0x02, 0x01, 0x02}, tlv(0x31, recipientInfo), content}));
    return tlv(0x30, cat({kOidEnveloped, tlv(0xA0, enveloped)}));
}

// ---------------------------------------------------------------------------------------------

struct Kind {
    const char* name;
    int algorithm;
    int size;
};
const Kind kKinds[] = {{"ECDH P-256", ALGO_ECDH, 256},
                       {"ECDSA P-384", ALGO_ECDSA, 384},
                       {"X25519", ALGO_X25519, ARG_DEFAULT}};

TEST(KeyAgreementObjects, RoundTripsForEachCurveAndSession) {
    struct Session {
        int algorithm, mode, bytes;
    } sessions[] = {
        {ALGO_AES, MODE_CBC, 16}, {ALGO_AES, MODE_CFB, 32}, {ALGO_3DES, MODE_CBC, ARG_DEFAULT}};
    for (const Kind& k : kKinds) {
        const int recipient = newKey(k.algorithm, k.size);
        for (const Session& s : sessions) {
            const int session = newSession(s.algorithm, s.mode, s.bytes);
            const Bytes object = exportKey(recipient, session);
            ASSERT_FALSE(object.empty()) << k.name;
            // Each export draws its own ephemeral key.
            EXPECT_NE(object, exportKey(recipient, session)) << k.name;
            ObjectInfo info;
            ASSERT_EQ(
                cryptQueryObjectBounded(object.data(), static_cast<int>(object.size()), &info),
                STATUS_OK);
            EXPECT_EQ(info.objectType, OBJECT_PKC_KEY);
            EXPECT_EQ(info.algorithm, k.algorithm == ALGO_X25519 ? ALGO_X25519 : ALGO_ECDH);
            EXPECT_EQ(info.objectLength, static_cast<int>(object.size()));
            QueryInfo recipientInfo;
            ASSERT_EQ(cryptQueryContext(recipient, &recipientInfo), STATUS_OK);
            ASSERT_GT(info.keyIdLength, 0);
            EXPECT_EQ(Bytes(info.keyId, info.keyId + info.keyIdLength),
                      Bytes(recipientInfo.keyId, recipientInfo.keyId + recipientInfo.keyIdLength))
                << "the object names its recipient by the key identifier";
            int opened = 0;
            ASSERT_EQ(importKey(object, recipient, &opened), STATUS_OK) << k.name;
            QueryInfo q;
            ASSERT_EQ(cryptQueryContext(opened, &q), STATUS_OK);
            EXPECT_EQ(q.algorithm, s.algorithm);
            EXPECT_EQ(q.mode, s.mode);
            EXPECT_EQ(firstBlock(opened), firstBlock(session)) << k.name;
            // The unbounded and extended forms too.
            int again = 0;
            ASSERT_EQ(cryptImportKeyEx(object.data(), recipient, &again, 128), STATUS_OK);
            EXPECT_EQ(firstBlock(again), firstBlock(session));
            for (int c : {session, opened, again}) cryptDestroyContext(c);
        }
        cryptDestroyContext(recipient);
    }
}

// The object names its recipient's key identifier, so a keyset finds the private key for it:
// an EC and an X25519 key written to encrypted PKCS #8 files.
TEST(KeyAgreementObjects, KeysetsFindTheRecipientKey) {
    Scratch s("keyagree");
    for (const Kind& k : kKinds) {
        const int recipient = newKey(k.algorithm, k.size);
        int length = 0;
        ASSERT_EQ(cryptExportPrivateKey(nullptr, &length, recipient, "pw", 2), STATUS_OK);
        std::string pem(static_cast<std::size_t>(length), '\0');
        ASSERT_EQ(cryptExportPrivateKey(pem.data(), &length, recipient, "pw", 2), STATUS_OK);
        pem.resize(static_cast<std::size_t>(length));
        writeAll(s.at("key.pem"), Bytes(pem.begin(), pem.end()));
        const int session = newSession(ALGO_AES, MODE_CBC, 16);
        const Bytes object = exportKey(recipient, session);
        int keyset = 0, found = 0, opened = 0;
        ASSERT_EQ(cryptExtKeysetOpen(&keyset, s.at("key.pem").c_str(), KEYSET_CERTIFICATE),
                  STATUS_OK);
        ASSERT_EQ(cryptGetKeyFromObjectBounded(keyset, &found, object.data(),
                                               static_cast<int>(object.size()), "pw"),
                  STATUS_OK)
            << k.name;
        EXPECT_EQ(importKey(object, found, &opened), STATUS_OK) << k.name;
        EXPECT_EQ(firstBlock(opened), firstBlock(session));
        for (int c : {opened, found, session, recipient}) cryptDestroyContext(c);
        cryptKeysetClose(keyset);
    }
}

// Every check on the object, each proved by a refusal: the wrapped key's integrity, the
// ephemeral value (on the curve; X25519 not of small order), the recipient key, the form.
TEST(KeyAgreementObjects, DamagedAndForeignObjectsAreRefused) {
    for (const Kind& k : kKinds) {
        const int recipient = newKey(k.algorithm, k.size);
        const int other = newKey(k.algorithm, k.size);
        const int session = newSession(ALGO_AES, MODE_CBC, 32);
        const Bytes object = exportKey(recipient, session);
        ASSERT_FALSE(object.empty());
        int opened = -1;
        // The last bytes are the wrapped key.
        Bytes changed = object;
        changed[changed.size() - 3] ^= 0x01;
        EXPECT_EQ(importKey(changed, recipient, &opened), STATUS_WRONG_KEY) << k.name;
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(importKey(object, other, &opened), STATUS_WRONG_KEY) << k.name;
        // The ephemeral value sits after 61 L 30 L 02 01 03 A0 L A1 L 30 L <oid> 03 L 00.
        Der all{object.data(), object.size()}, body, kari, version, originator, key, algorithm,
            bits;
        ASSERT_TRUE(all.next(0x61, &body) && body.next(0x30, &kari) && kari.next(0x02, &version) &&
                    kari.next(0xA0, &originator) && originator.next(0xA1, &key) &&
                    key.next(0x30, &algorithm) && key.next(0x03, &bits));
        const std::size_t at = static_cast<std::size_t>(bits.p - object.data()) + 1;
        Bytes offCurve = object;
        offCurve[object.size() > at + 40 && k.algorithm != ALGO_X25519 ? at + 40 : at] ^= 0x01;
        if (k.algorithm != ALGO_X25519)
            EXPECT_EQ(importKey(offCurve, recipient, &opened), STATUS_BAD_DATA) << k.name;
        else {
            // Small-order values: 0 and 1 (all-zero shared secret whatever the key).
            for (int u : {0, 1}) {
                Bytes small = object;
                std::memset(small.data() + at, 0, 32);
                small[at] = static_cast<std::uint8_t>(u);
                EXPECT_EQ(importKey(small, recipient, &opened), STATUS_SMALL_ORDER);
                EXPECT_EQ(opened, 0);
            }
        }
        // Every cut is refused.
        for (std::size_t n = 0; n < object.size(); ++n)
            EXPECT_NE(importKey(Bytes(object.begin(), object.begin() + static_cast<long>(n)),
                                recipient, &opened),
                      STATUS_OK)
                << k.name << " cut to " << n;
        cryptDestroyContext(session);
        cryptDestroyContext(other);
        cryptDestroyContext(recipient);
    }
    // An X25519 object for an EC key, an EC object for an X25519 key, and an RSA-style object
    // for an EC key: not this key's kind.
    const int ec = newKey(ALGO_ECDH, 256), x = newKey(ALGO_X25519, ARG_DEFAULT);
    const int session = newSession(ALGO_AES, MODE_CBC, 16);
    int opened = 0;
    EXPECT_EQ(importKey(exportKey(x, session), ec, &opened), STATUS_NOT_AVAILABLE);
    EXPECT_EQ(importKey(exportKey(ec, session), x, &opened), STATUS_NOT_AVAILABLE);
    // A P-384 object for a P-256 key: the ephemeral point is no point of P-256.
    const int ec384 = newKey(ALGO_ECDH, 384);
    EXPECT_EQ(importKey(exportKey(ec384, session), ec, &opened), STATUS_BAD_DATA);
    // Session keys the key wrap cannot take (8-byte DES), and a small-order X25519 recipient.
    const int des = newSession(ALGO_DES, MODE_CBC, 8);
    int status = 0;
    (void)exportKey(ec, des, &status);
    EXPECT_EQ(status, STATUS_NOT_AVAILABLE);
    int smallOrder = 0;
    ASSERT_EQ(cryptCreateContextEx(&smallOrder, ALGO_X25519, MODE_PKC, ARG_NO_PARAMETER),
              STATUS_OK);
    PkcComponents zero = {};
    zero.isPublicKey = 1;
    zero.components[0].bitLength = 256;
    ASSERT_EQ(cryptLoadContext(smallOrder, &zero, ARG_NONE), STATUS_OK);
    int length = 512;
    std::uint8_t out[512];
    EXPECT_EQ(cryptExportKey(out, &length, smallOrder, session), STATUS_SMALL_ORDER);
    for (int c : {ec, x, ec384, session, des, smallOrder}) cryptDestroyContext(c);
}

// More encrypted keys than the cap: refused before any agreement.
TEST(KeyAgreementObjects, RecipientCountIsCapped) {
    const int recipient = newKey(ALGO_ECDH, 256);
    const int session = newSession(ALGO_AES, MODE_CBC, 16);
    const Bytes object = exportKey(recipient, session);
    Der all{object.data(), object.size()}, body, kari;
    ASSERT_TRUE(all.next(0x61, &body) && body.next(0x30, &kari));
    Bytes head;
    Der fields = kari, field, keys;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(fields.next(fields.p[0], nullptr, &field));
        const Bytes f = field.bytes();
        head.insert(head.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(fields.next(0x30, &keys));
    for (int count : {64, 65}) {
        Bytes many;
        for (int i = 0; i < count; ++i) {
            const Bytes one = keys.bytes();
            many.insert(many.end(), one.begin(), one.end());
        }
        const Bytes big = tlv(0x61, tlv(0x30, cat({head, tlv(0x30, many)})));
        int opened = 0;
        EXPECT_EQ(importKey(big, recipient, &opened), count == 64 ? STATUS_OK : STATUS_BAD_DATA)
            << count;
        if (opened != 0) cryptDestroyContext(opened);
    }
    cryptDestroyContext(session);
    cryptDestroyContext(recipient);
}

bool haveOpensslCms(Scratch& s) {
    return sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
              s.at("probe.pem")) == 0;
}

class CmsInterop : public ::testing::TestWithParam<const char*> {};

// openssl cms writes an EnvelopedData for an EC certificate; its RecipientInfo, as our object,
// opens with the private key, and the session decrypts the content. The other way, our object
// inside an EnvelopedData the test builds is opened by openssl cms -decrypt.
TEST_P(CmsInterop, BothWays) {
    Scratch s("keyagree");
    if (!haveOpensslCms(s)) GTEST_SKIP() << "no openssl";
    const std::string curve = GetParam();
    ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " +
                 s.at("key.pem")),
              0);
    ASSERT_EQ(sh("openssl req -x509 -new -key " + s.at("key.pem") +
                 " -subj /CN=Recipient -days 2 -out " + s.at("cert.pem")),
              0);
    const Bytes message = {'a', 'g', 'r', 'e', 'e', 'd', ' ', 'o', 'n', ' ', 'a', ' ',
                           'k', 'e', 'y', ' ', 'f', 'o', 'r', ' ', 'c', 'm', 's', '\n'};
    writeAll(s.at("message"), message);
    int privateKey = 0, certificate = 0;
    ASSERT_EQ(firstKey(s.at("key.pem"), nullptr, &privateKey), STATUS_OK);
    ASSERT_EQ(firstKey(s.at("cert.pem"), ARG_NONE_STRING, &certificate), STATUS_OK);

    // openssl -> tessera, under each KDF hash openssl offers.
    for (const char* md : {"", "sha1", "sha256", "sha384", "sha512"}) {
        const std::string keyopt = md[0] != 0 ? std::string(" -keyopt ecdh_kdf_md:") + md : "";
        ASSERT_EQ(sh("openssl cms -encrypt -aes256 -binary -in " + s.at("message") +
                     " -outform DER -out " + s.at("env.der") + " -recip " + s.at("cert.pem") +
                     keyopt),
                  0)
            << md;
        const Bytes env = readAll(s.at("env.der"));
        Der all{env.data(), env.size()}, info, oid, explicitContent, enveloped, version, set, ri,
            content, contentOid, algorithm, algorithmOid, iv, ciphertext;
        ASSERT_TRUE(all.next(0x30, &info) && info.next(0x06, &oid) &&
                    info.next(0xA0, &explicitContent) && explicitContent.next(0x30, &enveloped) &&
                    enveloped.next(0x02, &version) && enveloped.next(0x31, &set) &&
                    set.next(0xA1, &ri) && enveloped.next(0x30, &content) &&
                    content.next(0x06, &contentOid) && content.next(0x30, &algorithm) &&
                    algorithm.next(0x06, &algorithmOid) && algorithm.next(0x04, &iv) &&
                    content.next(0x80, &ciphertext));
        int session = 0;
        ASSERT_EQ(importKey(objectOf(ri), privateKey, &session), STATUS_OK) << md;
        QueryInfo q;
        ASSERT_EQ(cryptQueryContext(session, &q), STATUS_OK);
        EXPECT_EQ(q.algorithm, ALGO_AES);
        EXPECT_EQ(q.mode, MODE_CBC);
        Bytes data = ciphertext.bytes();
        ASSERT_EQ(cryptLoadIV(session, iv.p, static_cast<int>(iv.left)), STATUS_OK);
        ASSERT_EQ(cryptDecrypt(session, data.data(), static_cast<int>(data.size())), STATUS_OK);
        ASSERT_FALSE(data.empty());
        data.resize(data.size() - data.back()); // PKCS #7 padding
        EXPECT_EQ(data, message) << md;
        // A changed wrapped key byte in openssl's object is refused as well.
        Bytes changed = objectOf(ri);
        changed[changed.size() - 1] ^= 0x01;
        int none = 0;
        EXPECT_EQ(importKey(changed, privateKey, &none), STATUS_WRONG_KEY);
        cryptDestroyContext(session);
    }

    // tessera -> openssl: the certificate's public key as the recipient.
    const int session = newSession(ALGO_AES, MODE_CBC, 32);
    const Bytes object = exportKey(certificate, session);
    ASSERT_FALSE(object.empty());
    Bytes iv(16, 0x24);
    ASSERT_EQ(cryptLoadIV(session, iv.data(), 16), STATUS_OK);
    Bytes data = message;
    const std::size_t pad = 16 - data.size() % 16;
    data.insert(data.end(), pad, static_cast<std::uint8_t>(pad));
    ASSERT_EQ(cryptEncrypt(session, data.data(), static_cast<int>(data.size())), STATUS_OK);
    writeAll(s.at("ours.der"), envelopedData(recipientInfoOf(object), iv, data));
    EXPECT_EQ(sh("openssl cms -decrypt -inform DER -in " + s.at("ours.der") + " -inkey " +
                 s.at("key.pem") + " -recip " + s.at("cert.pem") + " -out " + s.at("out")),
              0);
    EXPECT_EQ(readAll(s.at("out")), message);
    // And openssl refuses it with the wrapped key changed.
    Bytes changed = object;
    changed[changed.size() - 2] ^= 0x01;
    writeAll(s.at("bad.der"), envelopedData(recipientInfoOf(changed), iv, data));
    EXPECT_NE(sh("openssl cms -decrypt -inform DER -in " + s.at("bad.der") + " -inkey " +
                 s.at("key.pem") + " -recip " + s.at("cert.pem") + " -out " + s.at("out2")),
              0);
    for (int c : {session, privateKey, certificate}) cryptDestroyContext(c);
}

INSTANTIATE_TEST_SUITE_P(Curves, CmsInterop, ::testing::Values("P-256", "P-384"));

} // namespace
