// encoding/key_agree.cpp: key exchange objects for EC (P-256, P-384) and X25519 recipients: an
// ephemeral-static agreement, the X9.63 KDF over the shared secret and the CMS shared
// information, and the session key under AES key wrap, in a KeyAgreeRecipientInfo
// (docs/api.md lays it out byte by byte).
#include "core/bytes.h"
#include "core/ct.h"
#include "core/exports.h"
#include "encoding/objects.h"
#include "hashes/hashes.h"
#include "pkc/curve25519.h"
#include "pkc/pkc.h"
#include "random/random.h"

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Object identifiers, as their encoded elements.
constexpr std::uint8_t kEcPublicKey[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kX25519[] = {0x06, 0x03, 0x2B, 0x65, 0x6E};
constexpr std::uint8_t kPrime256v1[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t kSecp384r1[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kAesWrap[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01};
// dhSinglePass-stdDH-shaXkdf-scheme: SHA-1 under the X9.63 arc, SHA-2 under the SEC arc.
constexpr std::uint8_t kSha1Kdf[] = {0x06, 0x09, 0x2B, 0x81, 0x05, 0x10,
                                     0x86, 0x48, 0x3F, 0x00, 0x02};
constexpr std::uint8_t kSha2Kdf[] = {0x06, 0x06, 0x2B, 0x81, 0x04, 0x01, 0x0B}; // + 0..3

constexpr int kMaxRecipients = 64; // encrypted keys an object may list, checked before any work
constexpr int kMaxUkm = 256;

struct Scheme {
    std::uint8_t last; // the scheme identifier's last arc
    int hash;
};
constexpr Scheme kSha2Schemes[] = {
    {0, ALGO_SHA224}, {1, ALGO_SHA256}, {2, ALGO_SHA384}, {3, ALGO_SHA512}};
// Key wraps: id-aes128-wrap (5), id-aes192-wrap (25), id-aes256-wrap (45).
struct Wrap {
    std::uint8_t last;
    int keyBytes;
};
constexpr Wrap kWraps[] = {{5, 16}, {25, 24}, {45, 32}};

// ---------------------------------------------------------------------------------------------
// A strict DER reader over bytes: definite, minimal lengths; every read stays inside.

struct Der {
    const std::uint8_t* p = nullptr;
    std::size_t left = 0;
    // The next element, its tag `tag`; its content in *inner and the whole element in *whole.
    bool next(int tag, Der* inner, Der* whole = nullptr) {
        if (left < 2 || p[0] != tag) return false;
        std::size_t n = p[1], header = 2;
        if (n >= 0x80) {
            const std::size_t bytes = n & 0x7F;
            if (bytes == 0 || bytes > 3 || left < 2 + bytes || p[2] == 0) return false;
            n = 0;
            for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | p[2 + i];
            if (n < 0x80) return false;
            header += bytes;
        }
        if (n > left - header) return false;
        if (inner != nullptr) *inner = {p + header, n};
        if (whole != nullptr) *whole = {p, header + n};
        p += header + n;
        left -= header + n;
        return true;
    }
    bool peek(int tag) const { return left > 0 && p[0] == tag; }
    bool is(const std::uint8_t* bytes, std::size_t n) const {
        return left == n && std::memcmp(p, bytes, n) == 0;
    }
};

// ---------------------------------------------------------------------------------------------
// DER writing into a vector.

void putHeader(Bytes* out, int tag, std::size_t length) {
    out->push_back(static_cast<std::uint8_t>(tag));
    if (length < 0x80) {
        out->push_back(static_cast<std::uint8_t>(length));
    } else if (length < 0x100) {
        out->push_back(0x81);
        out->push_back(static_cast<std::uint8_t>(length));
    } else {
        out->push_back(0x82);
        out->push_back(static_cast<std::uint8_t>(length >> 8));
        out->push_back(static_cast<std::uint8_t>(length));
    }
}
Bytes element(int tag, const Bytes& content) {
    Bytes out;
    putHeader(&out, tag, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}
Bytes raw(const std::uint8_t* p, std::size_t n) {
    return Bytes(p, p + n);
}

// AlgorithmIdentifier of an AES key wrap (parameters absent).
Bytes wrapIdentifier(int keyBytes) {
    Bytes oid = raw(kAesWrap, sizeof kAesWrap);
    for (const Wrap& w : kWraps)
        if (w.keyBytes == keyBytes) oid.push_back(w.last);
    oid[1] = static_cast<std::uint8_t>(oid.size() - 2);
    return element(BER_SEQUENCE, oid);
}

// ---------------------------------------------------------------------------------------------
// The recipient's key: an EC point or an X25519 value, and the agreement either way.

struct Recipient {
    bool x25519;
    int curve; // EC_P256 / EC_P384
    int bytes; // of Z: the x-coordinate or the X25519 output
    std::uint8_t publicValue[1 + 2 * EC_MAX_BYTES];
    int publicLength;
};

int recipientOf(const ContextRecord* ctx, Recipient* r) {
    const int algorithm = ctx->capability->algorithm;
    r->x25519 = algorithm == ALGO_X25519;
    if (r->x25519) {
        r->curve = 0;
        r->bytes = r->publicLength = 32;
        return curvePublicKey(ctx, r->publicValue);
    }
    const EcKeyState* key = ecKeyOf(ctx);
    if (key == nullptr) return STATUS_NO_KEY;
    r->curve = key->curve;
    r->bytes = ecCurveBytes(key->curve);
    r->publicValue[0] = 0x04;
    std::memcpy(r->publicValue + 1, key->qx, static_cast<std::size_t>(r->bytes));
    std::memcpy(r->publicValue + 1 + r->bytes, key->qy, static_cast<std::size_t>(r->bytes));
    r->publicLength = 1 + 2 * r->bytes;
    return STATUS_OK;
}

// The recipient key identifier: SHA-1 over the public key's BIT STRING bytes, the subject key
// identifier certificates commonly carry (RFC 5280's first method).
void keyIdentifierOf(const Recipient& r, std::uint8_t out[20]) {
    HashFunction sha1 = nullptr;
    (void)getHashParameters(ALGO_SHA, &sha1, nullptr, nullptr, nullptr);
    std::uint8_t digest[HASH_MAX_OUTPUT];
    sha1(nullptr, digest, r.publicValue, r.publicLength, HASH_ALL);
    std::memcpy(out, digest, 20);
}

// X9.63 KDF: KEK = Hash(Z || counter || sharedInfo) for counter 1, 2, ... cut to kekBytes.
int x963Kdf(int hashAlgorithm, const std::uint8_t* z, int zBytes, const Bytes& sharedInfo,
            std::uint8_t* kek, int kekBytes) {
    HashFunction hash = nullptr;
    int outputSize = 0;
    if (!getHashParameters(hashAlgorithm, &hash, nullptr, &outputSize, nullptr))
        return STATUS_NO_ALGO;
    const std::size_t n = static_cast<std::size_t>(zBytes) + 4 + sharedInfo.size();
    SecureBox<std::uint8_t> input;
    if (int status = SecureBox<std::uint8_t>::make(input, static_cast<int>(n)); status < 0)
        return status;
    std::memcpy(input.get(), z, static_cast<std::size_t>(zBytes));
    std::memcpy(input.get() + zBytes + 4, sharedInfo.data(), sharedInfo.size());
    Wiped<HASH_MAX_OUTPUT> block;
    for (int done = 0, counter = 1; done < kekBytes; ++counter) {
        store32be(input.get() + zBytes, static_cast<std::uint32_t>(counter));
        hash(nullptr, block.bytes, input.get(), static_cast<int>(n), HASH_ALL);
        const int take = kekBytes - done < outputSize ? kekBytes - done : outputSize;
        std::memcpy(kek + done, block.bytes, static_cast<std::size_t>(take));
        done += take;
    }
    return STATUS_OK;
}

// ECC-CMS-SharedInfo { keyInfo (the wrap), [0] ukm OPTIONAL, [2] the KEK's length in bits }.
Bytes sharedInfoOf(const Bytes& wrapAlgorithm, const Der* ukm, int kekBytes) {
    Bytes bits(4);
    store32be(bits.data(), static_cast<std::uint32_t>(8 * kekBytes));
    Bytes body = wrapAlgorithm;
    if (ukm != nullptr) {
        const Bytes u = element(BER_OCTETSTRING, raw(ukm->p, ukm->left));
        const Bytes tagged = element(0xA0, u);
        body.insert(body.end(), tagged.begin(), tagged.end());
    }
    const Bytes supp = element(0xA2, element(BER_OCTETSTRING, bits));
    body.insert(body.end(), supp.begin(), supp.end());
    return element(BER_SEQUENCE, body);
}

// RFC 3394 AES key wrap of n = length / 8 64-bit blocks (n >= 2), or its inverse; the unwrap
// compares the integrity value in constant time (STATUS_WRONG_KEY on a mismatch, out zeroed).
int aesKeyWrap(const std::uint8_t* kek, int kekBytes, const std::uint8_t* in, int length,
               std::uint8_t* out, bool wrap) {
    static constexpr std::uint8_t iv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
    int aes = 0;
    if (int status = cryptCreateContextEx(&aes, ALGO_AES, MODE_ECB, ARG_NO_PARAMETER); status < 0)
        return status;
    int status = cryptLoadContext(aes, kek, kekBytes);
    const int n = (wrap ? length : length - 8) / 8;
    Wiped<16> b;
    std::uint8_t* a = b.bytes;
    if (wrap) {
        std::memcpy(a, iv, 8);
        std::memcpy(out + 8, in, static_cast<std::size_t>(length));
    } else {
        std::memcpy(a, in, 8);
        std::memcpy(out, in + 8, static_cast<std::size_t>(length - 8));
    }
    std::uint8_t* r = wrap ? out + 8 : out;
    for (int j = 0; status == STATUS_OK && j < 6; ++j) {
        for (int k = 0; status == STATUS_OK && k < n; ++k) {
            const int i = wrap ? k : n - 1 - k;
            const std::uint64_t t = static_cast<std::uint64_t>(n) * (wrap ? j : 5 - j) + i + 1;
            if (wrap) {
                std::memcpy(b.bytes + 8, r + 8 * i, 8);
                status = cryptEncrypt(aes, b.bytes, 16);
                for (int m = 0; m < 8; ++m) a[7 - m] ^= static_cast<std::uint8_t>(t >> (8 * m));
                std::memcpy(r + 8 * i, b.bytes + 8, 8);
            } else {
                for (int m = 0; m < 8; ++m) a[7 - m] ^= static_cast<std::uint8_t>(t >> (8 * m));
                std::memcpy(b.bytes + 8, r + 8 * i, 8);
                status = cryptDecrypt(aes, b.bytes, 16);
                std::memcpy(r + 8 * i, b.bytes + 8, 8);
            }
        }
    }
    (void)cryptDestroyContext(aes);
    if (status != STATUS_OK) return status;
    if (wrap) {
        std::memcpy(out, a, 8);
        return STATUS_OK;
    }
    if (!ctPublic(constantTimeEqual(a, iv, 8))) { // the verdict is public: which entry is ours
        wipe(out, static_cast<std::size_t>(length - 8));
        return STATUS_WRONG_KEY;
    }
    return STATUS_OK;
}

// An X25519 or EC key pair drawn now; its public value and the agreement with the recipient.
int ephemeralAgreement(const Recipient& r, std::uint8_t* publicValue, int* publicLength,
                       std::uint8_t* z) {
    if (r.x25519) {
        Wiped<32> e;
        if (int status = drawKeyMaterial(e.bytes, 32); status < 0) return status;
        x25519Base(publicValue, e.bytes);
        x25519(z, e.bytes, r.publicValue);
        *publicLength = 32;
        std::uint8_t any = 0;
        for (int i = 0; i < 32; ++i) any |= z[i];
        // A small-order recipient value gives the all-zero secret, which protects nothing.
        return ctDeclassify(any) == 0 ? STATUS_SMALL_ORDER : STATUS_OK;
    }
    Wiped<EC_MAX_BYTES> d;
    const int bytes = r.bytes;
    for (int tries = 0;; ++tries) {
        if (tries == 64) return STATUS_NO_RANDOM;
        if (int status = drawKeyMaterial(d.bytes, bytes); status < 0) return status;
        if (ecScalarValid(r.curve, d.bytes)) break;
    }
    publicValue[0] = 0x04;
    if (int status = ecPublicKey(r.curve, d.bytes, publicValue + 1, publicValue + 1 + bytes);
        status < 0)
        return status;
    *publicLength = 1 + 2 * bytes;
    return ecdhAgree(r.curve, d.bytes, r.publicValue + 1, r.publicValue + 1 + bytes, z);
}

// The originator's AlgorithmIdentifier: id-X25519, or id-ecPublicKey with the parameters
// absent (the curve is the recipient's, as RFC 5753 writes it).
Bytes originatorAlgorithm(bool x25519) {
    return x25519 ? element(BER_SEQUENCE, raw(kX25519, sizeof kX25519))
                  : element(BER_SEQUENCE, raw(kEcPublicKey, sizeof kEcPublicKey));
}

Bytes schemeIdentifier(const Recipient& r) {
    Bytes oid = raw(kSha2Kdf, sizeof kSha2Kdf);
    oid.push_back(r.curve == EC_P384 ? 2 : 1); // SHA-384 for P-384, SHA-256 otherwise
    oid[1] = static_cast<std::uint8_t>(oid.size() - 2);
    return oid;
}

} // namespace

namespace objects {

bool isAgreementRecipient(const ContextRecord* ctx) {
    const int algorithm = ctx->capability->algorithm;
    return ctx->isPkc &&
           (algorithm == ALGO_ECDSA || algorithm == ALGO_ECDH || algorithm == ALGO_X25519);
}

int exportAgreement(void* object, int* objectLength, ContextRecord* kek, ContextRecord* session,
                    const std::uint8_t* ukm, int ukmLength) {
    Recipient r{};
    if (int status = recipientOf(kek, &r); status < 0) return status;
    const int keyLength = session->keyLength;
    // RFC 3394 wraps whole 64-bit blocks, two at least.
    if (keyLength < 16 || keyLength % 8 != 0 || keyLength > kWorkBuffer - 8)
        return STATUS_NOT_AVAILABLE;
    constexpr int kekBytes = 32;
    const Bytes wrapAlgorithm = wrapIdentifier(kekBytes);
    std::uint8_t ephemeral[1 + 2 * EC_MAX_BYTES] = {};
    int ephemeralLength = r.x25519 ? 32 : 1 + 2 * r.bytes;
    Bytes wrapped(static_cast<std::size_t>(keyLength + 8));
    if (object != nullptr) {
        Wiped<EC_MAX_BYTES> z;
        if (int status = ephemeralAgreement(r, ephemeral, &ephemeralLength, z.bytes); status < 0)
            return status;
        const Der ukmDer{ukm, static_cast<std::size_t>(ukmLength)};
        const Bytes sharedInfo = sharedInfoOf(wrapAlgorithm, &ukmDer, kekBytes);
        Wiped<kekBytes> key;
        const int hash = r.curve == EC_P384 ? ALGO_SHA384 : ALGO_SHA256;
        if (int status = x963Kdf(hash, z.bytes, r.bytes, sharedInfo, key.bytes, kekBytes);
            status < 0)
            return status;
        if (int status =
                aesKeyWrap(key.bytes, kekBytes, session->key, keyLength, wrapped.data(), true);
            status < 0)
            return status;
    }
    std::uint8_t keyId[20];
    keyIdentifierOf(r, keyId);
    Bytes bitString = {0x00};
    bitString.insert(bitString.end(), ephemeral, ephemeral + ephemeralLength);
    const Bytes originator = element(
        0xA0, element(0xA1, join({originatorAlgorithm(r.x25519), element(0x03, bitString)})));
    const Bytes ukmField = element(0xA1, element(BER_OCTETSTRING, raw(ukm, ukmLength)));
    const Bytes scheme = element(BER_SEQUENCE, join({schemeIdentifier(r), wrapAlgorithm}));
    const Bytes rid = element(0xA0, element(BER_OCTETSTRING, raw(keyId, 20)));
    const Bytes keys = element(
        BER_SEQUENCE, element(BER_SEQUENCE, join({rid, element(BER_OCTETSTRING, wrapped)})));
    const Bytes kari =
        element(BER_SEQUENCE, join({Bytes{0x02, 0x01, 0x03}, originator, ukmField, scheme, keys}));
    const Bytes out = element(objectOuterTag(OBJECT_PKC_KEY), kari);
    if (out.size() > 0x7FFFFFFF) return STATUS_OVERFLOW;
    if (object != nullptr) std::memcpy(object, out.data(), out.size());
    *objectLength = static_cast<int>(out.size());
    return STATUS_OK;
}

// The parsed object: what the query reports and the import works from.
struct Agreement {
    bool x25519;
    Der originatorKey; // the ephemeral public value (BIT STRING content after the 0 byte)
    bool hasUkm;
    Der ukm;
    int hash;          // the X9.63 KDF's
    int kekBytes;      // the wrap's key size
    Der wrapAlgorithm; // the whole AlgorithmIdentifier, for the shared information
    Der keys;          // RecipientEncryptedKeys content
    int keyCount;
};

int parseAgreement(const std::uint8_t* object, int total, Agreement* a) {
    Der all{object, static_cast<std::size_t>(total)}, body, kari, version;
    if (!all.next(objectOuterTag(OBJECT_PKC_KEY), &body) || all.left != 0 ||
        !body.next(BER_SEQUENCE, &kari) || body.left != 0)
        return STATUS_BAD_DATA;
    if (!kari.next(BER_INTEGER, &version) ||
        !version.is(reinterpret_cast<const std::uint8_t*>("\x03"), 1))
        return STATUS_BAD_DATA;
    // originator [0] { originatorKey [1] { AlgorithmIdentifier, BIT STRING } }
    Der originator, key, algorithm, oid, bits;
    if (!kari.next(0xA0, &originator) || !originator.next(0xA1, &key) || originator.left != 0 ||
        !key.next(BER_SEQUENCE, &algorithm) || !key.next(0x03, &bits) || key.left != 0)
        return STATUS_BAD_DATA;
    Der oidWhole;
    if (!algorithm.next(0x06, &oid, &oidWhole)) return STATUS_BAD_DATA;
    if (oidWhole.is(kX25519, sizeof kX25519)) {
        a->x25519 = true;
        if (algorithm.left != 0) return STATUS_BAD_DATA;
    } else if (oidWhole.is(kEcPublicKey, sizeof kEcPublicKey)) {
        a->x25519 = false;
        // parameters absent, NULL, or a named curve (checked against the key on import)
        Der parameters;
        if (algorithm.left != 0 && !algorithm.next(0x05, &parameters) &&
            !algorithm.next(0x06, &parameters))
            return STATUS_BAD_DATA;
        if (algorithm.left != 0) return STATUS_BAD_DATA;
    } else {
        return STATUS_NOT_AVAILABLE;
    }
    if (bits.left < 2 || bits.p[0] != 0) return STATUS_BAD_DATA;
    a->originatorKey = {bits.p + 1, bits.left - 1};
    a->hasUkm = false;
    if (kari.peek(0xA1)) {
        Der ukm;
        if (!kari.next(0xA1, &ukm) || !ukm.next(BER_OCTETSTRING, &a->ukm) || ukm.left != 0 ||
            a->ukm.left > kMaxUkm)
            return STATUS_BAD_DATA;
        a->hasUkm = true;
    }
    // keyEncryptionAlgorithm { scheme, KeyWrapAlgorithm { aesN-wrap } }
    Der scheme, schemeOid, schemeWhole, wrap, wrapOid, wrapOidWhole;
    if (!kari.next(BER_SEQUENCE, &scheme) || !scheme.next(0x06, &schemeOid, &schemeWhole) ||
        !scheme.next(BER_SEQUENCE, &wrap, &a->wrapAlgorithm) || scheme.left != 0 ||
        !wrap.next(0x06, &wrapOid, &wrapOidWhole) || wrap.left != 0)
        return STATUS_BAD_DATA;
    a->hash = 0;
    if (schemeWhole.is(kSha1Kdf, sizeof kSha1Kdf)) a->hash = ALGO_SHA;
    if (schemeWhole.left == sizeof kSha2Kdf + 1 &&
        std::memcmp(schemeWhole.p + 2, kSha2Kdf + 2, sizeof kSha2Kdf - 2) == 0 &&
        schemeWhole.p[1] == sizeof kSha2Kdf - 1)
        for (const Scheme& s : kSha2Schemes)
            if (schemeWhole.p[schemeWhole.left - 1] == s.last) a->hash = s.hash;
    if (a->hash == 0) return STATUS_NOT_AVAILABLE; // another KDF (HKDF, MQV, cofactor DH)
    a->kekBytes = 0;
    if (wrapOidWhole.left == sizeof kAesWrap + 1 &&
        std::memcmp(wrapOidWhole.p + 2, kAesWrap + 2, sizeof kAesWrap - 2) == 0 &&
        wrapOidWhole.p[1] == sizeof kAesWrap - 1)
        for (const Wrap& w : kWraps)
            if (wrapOidWhole.p[wrapOidWhole.left - 1] == w.last) a->kekBytes = w.keyBytes;
    if (a->kekBytes == 0) return STATUS_NOT_AVAILABLE;
    if (!kari.next(BER_SEQUENCE, &a->keys) || kari.left != 0) return STATUS_BAD_DATA;
    // Every entry well formed, and no more of them than the cap, before any agreement.
    a->keyCount = 0;
    for (Der keys = a->keys; keys.left > 0;) {
        Der entry, rid, encrypted;
        if (++a->keyCount > kMaxRecipients || !keys.next(BER_SEQUENCE, &entry))
            return STATUS_BAD_DATA;
        if (!entry.next(BER_SEQUENCE, &rid) && !entry.next(0xA0, &rid)) return STATUS_BAD_DATA;
        if (!entry.next(BER_OCTETSTRING, &encrypted) || entry.left != 0 || encrypted.left < 24 ||
            encrypted.left % 8 != 0 || encrypted.left > static_cast<std::size_t>(kWorkBuffer))
            return STATUS_BAD_DATA;
    }
    return a->keyCount == 0 ? STATUS_BAD_DATA : STATUS_OK;
}

// The user keying material: the session's algorithm information (a context made for it when
// sessionContext is given), the key flags as [2] when present, the recipient's key identifier
// when present. On failure no context is left.
int readUkm(const Der& ukm, int* sessionContext, int* flags, std::uint8_t* keyId,
            int* keyIdLength) {
    // The record's reader looks one byte past an algorithm without options: a zero byte after
    // the copy ends it there.
    std::uint8_t record[kMaxUkm + 1] = {};
    std::memcpy(record, ukm.p, ukm.left);
    const int end = static_cast<int>(ukm.left);
    ByteStream s;
    if (openMemoryReadStream(&s, record, end + 1) != STREAM_OK) return STATUS_BAD_DATA;
    AlgorithmInfo info;
    int r = readAlgorithmInfo(&s, sessionContext, &info);
    if (r >= 0 && consumed(&s) < end) {
        const int tagged = checkContextTag(&s, 2, false);
        if (tagged < 0 || (tagged > 0 && readBitString(&s, flags, false) < 0)) r = STATUS_BAD_DATA;
    }
    if (r >= 0 && consumed(&s) < end) {
        std::uint8_t raw[80];
        int content = 0;
        const int n = readRawElement(&s, raw, &content, sizeof raw, BER_SEQUENCE);
        if (n < 0 || content + 2 != n || n > static_cast<int>(sizeof raw)) {
            r = STATUS_BAD_DATA;
        } else {
            std::memcpy(keyId, raw, static_cast<std::size_t>(n));
            *keyIdLength = n;
        }
    }
    if (r >= 0 && (streamStatus(&s) != 0 || consumed(&s) != end)) r = STATUS_BAD_DATA;
    (void)detachStream(&s);
    if (r < 0) {
        if (sessionContext != nullptr && *sessionContext != 0)
            (void)cryptDestroyContext(*sessionContext);
        if (sessionContext != nullptr) *sessionContext = 0;
        return r == STATUS_ERROR ? STATUS_BAD_DATA : r;
    }
    return STATUS_OK;
}

int queryAgreement(const std::uint8_t* object, int total, int* algorithm, std::uint8_t* keyId,
                   int* keyIdLength) {
    Agreement a{};
    if (int status = parseAgreement(object, total, &a); status < 0) return status;
    *algorithm = a.x25519 ? ALGO_X25519 : ALGO_ECDH;
    *keyIdLength = 0;
    int flags = 0;
    return a.hasUkm ? readUkm(a.ukm, nullptr, &flags, keyId, keyIdLength) : STATUS_OK;
}

int importAgreement(const std::uint8_t* object, int total, ContextRecord* kek,
                    int* sessionContext) {
    Agreement a{};
    if (int status = parseAgreement(object, total, &a); status < 0) return status;
    Recipient r{};
    if (int status = recipientOf(kek, &r); status < 0) return status;
    if (a.x25519 != r.x25519) return STATUS_NOT_AVAILABLE;
    // The ephemeral value: a point of the recipient's curve (compressed read too), or 32 bytes.
    Wiped<EC_MAX_BYTES> z;
    if (r.x25519) {
        if (a.originatorKey.left != 32) return STATUS_BAD_DATA;
        Wiped<32> secret;
        if (int status = curvePrivateKey(kek, secret.bytes); status < 0) return STATUS_BAD_ARG2;
        x25519(z.bytes, secret.bytes, a.originatorKey.p);
        std::uint8_t any = 0;
        for (int i = 0; i < 32; ++i) any |= z.bytes[i];
        if (ctDeclassify(any) == 0) return STATUS_SMALL_ORDER;
    } else {
        const EcKeyState* key = ecKeyOf(kek);
        if (key == nullptr || !key->hasPrivate) return STATUS_BAD_ARG2;
        std::uint8_t px[EC_MAX_BYTES], py[EC_MAX_BYTES];
        if (ecDecodePoint(r.curve, a.originatorKey.p, a.originatorKey.left, px, py) < 0)
            return STATUS_BAD_DATA;
        if (int status = ecdhAgree(r.curve, key->d, px, py, z.bytes); status < 0) return status;
    }
    const Bytes sharedInfo = sharedInfoOf(raw(a.wrapAlgorithm.p, a.wrapAlgorithm.left),
                                          a.hasUkm ? &a.ukm : nullptr, a.kekBytes);
    Wiped<32> key;
    if (int status = x963Kdf(a.hash, z.bytes, r.bytes, sharedInfo, key.bytes, a.kekBytes);
        status < 0)
        return status;
    // The entry named by this key's identifier, else each one named otherwise (by issuer and
    // serial number, which a context cannot know): the first that unwraps is ours.
    std::uint8_t keyId[20];
    keyIdentifierOf(r, keyId);
    SecureBox<std::uint8_t> work;
    if (int status = SecureBox<std::uint8_t>::make(work, kWorkBuffer); status < 0) return status;
    int keyLength = -1;
    for (Der keys = a.keys; keys.left > 0 && keyLength < 0;) {
        Der entry, rid, encrypted, skid;
        if (!keys.next(BER_SEQUENCE, &entry)) return STATUS_BAD_DATA; // checked by the parse
        if (entry.peek(0xA0)) {
            if (!entry.next(0xA0, &rid) || !rid.next(BER_OCTETSTRING, &skid) || !skid.is(keyId, 20))
                continue;
        } else if (!entry.next(BER_SEQUENCE, &rid)) {
            return STATUS_BAD_DATA;
        }
        if (!entry.next(BER_OCTETSTRING, &encrypted)) return STATUS_BAD_DATA;
        const int n = static_cast<int>(encrypted.left);
        const int status = aesKeyWrap(key.bytes, a.kekBytes, encrypted.p, n, work.get(), false);
        if (status == STATUS_OK) keyLength = n - 8;
        if (status < 0 && status != STATUS_WRONG_KEY) return status; // memory, not this key
    }
    if (keyLength < 0) return STATUS_WRONG_KEY;
    // The session's algorithm from the object's own record, else (a RecipientInfo that names
    // none) AES in CBC mode, the usual content cipher.
    *sessionContext = 0;
    int flags = 0;
    if (a.hasUkm) {
        std::uint8_t keyIdSeen[80];
        int keyIdSeenLength = 0;
        if (int status = readUkm(a.ukm, sessionContext, &flags, keyIdSeen, &keyIdSeenLength);
            status < 0)
            return status;
    } else if (int status =
                   cryptCreateContextEx(sessionContext, ALGO_AES, MODE_CBC, ARG_NO_PARAMETER);
               status < 0) {
        *sessionContext = 0;
        return status;
    }
    int status = STATUS_OK;
    {
        RecordUse use;
        ContextRecord* session = nullptr;
        status = useContext(*sessionContext, STATUS_BAD_ARG3, use, &session) < 0 ? STATUS_ERROR
                                                                                 : STATUS_OK;
        if (status == STATUS_OK) {
            session->wipeKeySource = 1;
            status = cryptLoadContext(*sessionContext, work.get(), keyLength);
            session->wipeKeySource = 0;
            session->keyFlags = flags;
        }
    }
    if (status < 0) {
        (void)cryptDestroyContext(*sessionContext);
        *sessionContext = 0;
    }
    return status;
}

} // namespace objects
