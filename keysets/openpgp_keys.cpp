// keysets/openpgp_keys.cpp: version-4 keys in keyrings and exported key files.
//
// A primary key is read whole with what follows it up to the next primary key: user IDs,
// signatures and subkeys. Its keys are then answered one per request, the primary first, each
// subkey after it with the primary's user IDs. Every key is listed, of any algorithm; RSA,
// Ed25519, Curve25519 and P-256/P-384 keys give contexts, the others are entries of a kind the
// library does not use here. A secret key's secret part is kept as the packet has it and
// decrypted only when its private key is asked for (keysets/openpgp_secret.cpp).
#include "core/bytes.h"
#include "core/memory.h"
#include "encoding/encoding.h"
#include "keysets.h"
#include "openpgp_internal.h"
#include "pkc/curve25519.h"
#include "pkc/pkc.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

constexpr long MAX_PACKET = 65536;          // one key or signature packet body
constexpr long MAX_FOLLOWING = 1L << 22;    // bytes of packets after one primary key
constexpr int MAX_FOLLOWING_PACKETS = 8192; // packets after one primary key
constexpr int MAX_KEYS = 32;                // the primary and its subkeys kept
constexpr int MAX_RSA_BITS = 4096;          // as the RFC 1991 reader
// A secret key's secret part: an RSA-4096 key's four numbers with the longest protection fit.
constexpr long MAX_SECRET = 1600;

constexpr int TAG_SIGNATURE = 2;
constexpr int TAG_SECRET_KEY = 5;
constexpr int TAG_PUBLIC_KEY = 6;
constexpr int TAG_SECRET_SUBKEY = 7;
constexpr int TAG_USER_ID = 13;
constexpr int TAG_USER_ATTRIBUTE = 17;
constexpr int TAG_PUBLIC_SUBKEY = 14;

struct PgpKey {
    PgpKeyDetails details;
    std::uint8_t keyId[8];
    long long created;
    long long signedAt; // creation of the self-signature whose expiry and flags are kept
    long expiresAfter;  // seconds after creation; 0: never
    int bits;
    char algorithmName[16];
    bool secret;
    bool stub;         // a secret key without its secret part
    int algorithm;     // the library's algorithm of its contexts; ALGO_NONE for none
    int curve;         // ECDSA and ECDH: EC_P256 or EC_P384
    PkcComponents pub; // RSA: n, e; Ed25519, X25519: the public value; EC: curve, Qx, Qy
    bool isRsa;
    bool isDsa;               // pub: p, q, g, y
    std::uint8_t ed25519[32]; // the point of an EdDSA key over Ed25519
    bool isEd25519;
    bool verifiable; // its self-signatures (a subkey: its primary's) can be checked here
    bool bound;      // a self-signature or binding signature verified
    bool weakHash;   // the signature relied on is over SHA-1
    bool malformed;  // a subkey packet this reader cannot parse, listed as such
    long secretLength;
    std::uint8_t secretPart[MAX_SECRET]; // the packet's bytes after the public part
};

struct PgpCursor {
    PgpKey keys[MAX_KEYS];
    int count;
    int next;
    int userIdCount;
    char userIds[MAX_ENTRY_USER_IDS][ENTRY_USER_ID_KEPT + 1];
    std::uint8_t body[MAX_PACKET];
    std::uint8_t hashed[MAX_PACKET + 3];
    std::uint8_t digest[HASH_MAX_SIZE];
    // What the self-signatures are over: the primary's public part, and the user ID, user
    // attribute or subkey packet the signatures that follow it belong to.
    std::uint8_t primary[MAX_PACKET];
    long primaryLength;
    std::uint8_t bound[MAX_PACKET];
    long boundLength;
    int boundTag;   // 13, 17 or 14/7; 0 for none
    int rsaContext; // the primary's RSA key, while the key is read
    int failure;    // a status (no memory...) that stops the reading: not the data's fault
    // Subkeys and user IDs past what is kept: reported once, by an entry after the last key.
    int droppedKeys;
    int droppedUserIds;
    bool truncationReported;
    std::uint8_t block[512];
};

using Reader = PgpReader;

struct Curve {
    const char* name;
    int bits;
    int library; // EC_P256, EC_P384; 0 for the others
    std::uint8_t length;
    std::uint8_t oid[10];
};
constexpr Curve CURVES[] = {
    {"ed25519", 255, 0, 9, {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01}},
    {"cv25519", 255, 0, 10, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01}},
    {"nistp256", 256, EC_P256, 8, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}},
    {"nistp384", 384, EC_P384, 5, {0x2B, 0x81, 0x04, 0x00, 0x22}},
    {"nistp521", 521, 0, 5, {0x2B, 0x81, 0x04, 0x00, 0x23}},
    {"brainpoolP256r1", 256, 0, 9, {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}},
    {"brainpoolP384r1", 384, 0, 9, {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}},
    {"brainpoolP512r1", 512, 0, 9, {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}},
};

void copyName(char* to, std::size_t size, const char* from) {
    std::size_t n = std::strlen(from);
    if (n >= size) n = size - 1;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// The curve named by the OID at the reader; false for one of no known curve (still listed).
void readCurve(Reader* r, PgpKey* key) {
    const unsigned length = r->byte();
    if (length == 0 || length == 0xFF || !r->has(length)) {
        r->ok = false;
        return;
    }
    for (const Curve& c : CURVES) {
        if (c.length == length && std::memcmp(c.oid, r->p + r->at, length) == 0) {
            copyName(key->details.curveName, sizeof key->details.curveName, c.name);
            key->bits = c.bits;
            key->curve = c.library;
        }
    }
    if (key->details.curveName[0] == '\0')
        copyName(key->details.curveName, sizeof key->details.curveName, "unknown");
    r->at += length;
}

// The point of an ECDSA or ECDH key, kept where the library has its curve: 0x04 || X || Y on
// P-256 and P-384, 0x40 || the X25519 value on Curve25519.
void readPoint(Reader* r, PgpKey* key, int algorithm) {
    const long at = r->at;
    const int bits = r->mpi();
    if (!r->ok) return;
    const std::uint8_t* v = r->p + at + 2;
    const long bytes = (bits + 7) / 8;
    if (algorithm == ALGO_ECDH && std::strcmp(key->details.curveName, "cv25519") == 0) {
        if (bytes == 33 && v[0] == 0x40) {
            std::memcpy(key->pub.components[0].value, v + 1, 32);
            key->pub.components[0].bitLength = 256;
            key->algorithm = ALGO_X25519;
        }
        return;
    }
    const int n = key->curve != 0 ? ecCurveBytes(key->curve) : 0;
    if (n == 0 || bytes != 1 + 2 * n || v[0] != 0x04) return;
    key->pub.components[0].value[0] = static_cast<std::uint8_t>(key->curve >> 8);
    key->pub.components[0].value[1] = static_cast<std::uint8_t>(key->curve);
    key->pub.components[0].bitLength = 9;
    for (int i = 1; i <= 2; ++i) {
        std::memcpy(key->pub.components[i].value, v + 1 + (i - 1) * n, static_cast<std::size_t>(n));
        key->pub.components[i].bitLength = 8 * n;
    }
    key->algorithm = algorithm;
}

// The public part of a version-4 key packet body (after the version byte, which is checked by
// the caller); its length goes to *publicLength. False when it is malformed.
bool parseKey(const std::uint8_t* body, long size, PgpKey* key, long* publicLength) {
    Reader r{body, size, 1};
    key->created = static_cast<long long>(r.number(4));
    const unsigned algorithm = r.byte();
    key->details.publicKeyAlgorithm = static_cast<int>(algorithm);
    const char* name = "unknown";
    switch (algorithm) {
    case 1: // RSA, RSA encrypt-only, RSA sign-only
    case 2:
    case 3:
        name = "RSA";
        key->bits = r.mpi(&key->pub.components[0]);
        (void)r.mpi(&key->pub.components[1]);
        key->isRsa = r.ok;
        key->algorithm = ALGO_RSA;
        break;
    case 17:
        name = "DSA";
        key->bits = r.mpi(&key->pub.components[0]);
        for (int i = 1; i < 4; ++i) (void)r.mpi(&key->pub.components[i]);
        // q of 160, 224 or 256 bits, as FIPS 186 has it; others are listed, not checked.
        key->isDsa = r.ok && (key->pub.components[1].bitLength == 160 ||
                              key->pub.components[1].bitLength == 224 ||
                              key->pub.components[1].bitLength == 256);
        break;
    case 16:
    case 20:
        name = "ElGamal";
        key->bits = r.mpi();
        for (int i = 0; i < 2; ++i) (void)r.mpi();
        break;
    case 18: { // ECDH: curve, point, then the KDF parameters
        name = "ECDH";
        readCurve(&r, key);
        readPoint(&r, key, ALGO_ECDH);
        const unsigned kdfLength = r.byte();
        if (kdfLength < 3 || !r.has(kdfLength)) return false;
        r.at += kdfLength;
        break;
    }
    case 19:
        name = "ECDSA";
        readCurve(&r, key);
        readPoint(&r, key, ALGO_ECDSA);
        break;
    case 22: {
        name = "EdDSA";
        readCurve(&r, key);
        const long at = r.at;
        const int bits = r.mpi();
        // Ed25519's point: the 0x40 prefix and 32 bytes.
        if (r.ok && std::strcmp(key->details.curveName, "ed25519") == 0 && bits == 263 &&
            body[at + 2] == 0x40) {
            std::memcpy(key->ed25519, body + at + 3, 32);
            key->isEd25519 = true;
            key->algorithm = ALGO_ED25519;
            std::memcpy(key->pub.components[0].value, key->ed25519, 32);
            key->pub.components[0].bitLength = 256;
        }
        break;
    }
    default:
        // An algorithm of unknown fields: the rest of the body is taken as its public part,
        // which is right for public keys (the fingerprint of a secret one may then differ).
        r.at = size;
        break;
    }
    if (!r.ok) return false;
    copyName(key->algorithmName, sizeof key->algorithmName, name);
    *publicLength = r.at;
    return true;
}

// The signature subpackets this reader keeps.
struct SignatureFacts {
    int type;
    int publicKeyAlgorithm;
    int hashAlgorithm;
    long hashedEnd; // the version byte up to the end of the hashed area: what the hash covers
    long valuesAt;  // the signature's numbers
    long long created;
    long keyExpiry;
    bool haveKeyExpiry;
    int flags;
    bool haveFlags;
    std::uint8_t issuer[8];
    bool haveIssuer;
};

bool parseSubpackets(Reader* r, SignatureFacts* facts, bool hashed) {
    const long length = static_cast<long>(r->number(2));
    if (!r->has(length)) return false;
    Reader s{r->p + r->at, length, 0};
    r->at += length;
    while (s.ok && s.at < s.size) {
        long n = s.byte();
        if (n >= 192 && n < 255)
            n = ((n - 192) << 8) + static_cast<long>(s.byte()) + 192;
        else if (n == 255)
            n = static_cast<long>(s.number(4));
        if (n < 1 || !s.has(n)) return false;
        Reader d{s.p + s.at, n, 0};
        s.at += n;
        const unsigned type = d.byte() & 0x7F;
        // Facts about the key are taken from the hashed area only; the issuer from either.
        if (type == 2 && hashed && n == 5) {
            facts->created = static_cast<long long>(d.number(4));
        } else if (type == 9 && hashed && n == 5) {
            facts->keyExpiry = static_cast<long>(d.number(4));
            facts->haveKeyExpiry = true;
        } else if (type == 27 && hashed && n >= 2) {
            facts->flags = static_cast<int>(d.byte());
            facts->haveFlags = true;
        } else if (type == 16 && n == 9) {
            std::memcpy(facts->issuer, d.p + 1, 8);
            facts->haveIssuer = true;
        } else if (type == 33 && n == 22 && d.p[1] == 4) {
            std::memcpy(facts->issuer, d.p + 2 + 12, 8);
            facts->haveIssuer = true;
        }
    }
    return s.ok;
}

bool parseSignature(const std::uint8_t* body, long size, SignatureFacts* facts) {
    Reader r{body, size, 0};
    *facts = SignatureFacts{};
    const unsigned version = r.byte();
    if (version == 3) { // 5 hashed bytes (type, time), then the issuer
        if (r.byte() != 5) return false;
        facts->type = static_cast<int>(r.byte());
        facts->created = static_cast<long long>(r.number(4));
        if (!r.has(8)) return false;
        std::memcpy(facts->issuer, body + r.at, 8);
        facts->haveIssuer = true;
        return r.ok;
    }
    if (version != 4) return false;
    facts->type = static_cast<int>(r.byte());
    facts->publicKeyAlgorithm = static_cast<int>(r.byte());
    facts->hashAlgorithm = static_cast<int>(r.byte());
    if (!parseSubpackets(&r, facts, true)) return false;
    facts->hashedEnd = r.at;
    if (!parseSubpackets(&r, facts, false)) return false;
    (void)r.number(2); // the digest's first two bytes: a hint, not checked
    facts->valuesAt = r.at;
    return r.ok;
}

// Whether a library call went through; a lack of memory (or of a lock) is kept to be answered
// for the whole key, not taken as a signature that does not verify.
bool succeeded(PgpCursor* c, int status) {
    if (status == STATUS_NO_MEMORY || status == STATUS_NO_LOCK) c->failure = status;
    return status == STATUS_OK;
}

struct DigestInfo {
    int pgpHash;
    int algorithm;
    int length;
    std::uint8_t prefixLength;
    std::uint8_t prefix[19];
};
// RFC 8017's DigestInfo prefixes of the hashes OpenPGP signatures name.
constexpr DigestInfo DIGESTS[] = {
    {2,
     ALGO_SHA,
     20,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {8,
     ALGO_SHA256,
     32,
     19,
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20}},
    {9,
     ALGO_SHA384,
     48,
     19,
     {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30}},
    {10,
     ALGO_SHA512,
     64,
     19,
     {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40}},
    {11,
     ALGO_SHA224,
     28,
     19,
     {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
      0x05, 0x00, 0x04, 0x1C}},
};

// The digest a version-4 self-signature is over: the primary key, the user ID, attribute or
// subkey it binds (none for direct-key signatures and key revocations), the hashed part of the
// signature and its trailer. False when the hash cannot be made.
bool signedDigest(PgpCursor* c, const std::uint8_t* sig, const SignatureFacts& s,
                  const DigestInfo& d) {
    int hash = 0;
    if (int status = cryptCreateContextEx(&hash, d.algorithm, MODE_NONE, ARG_NO_PARAMETER);
        status != STATUS_OK) {
        c->failure = status;
        return false;
    }
    bool ok = true;
    auto add = [&](const void* data, long length) {
        if (ok && length > 0)
            ok =
                succeeded(c, cryptEncrypt(hash, const_cast<void*>(data), static_cast<int>(length)));
    };
    auto addKey = [&](const std::uint8_t* body, long length) {
        const std::uint8_t prefix[3] = {0x99, static_cast<std::uint8_t>(length >> 8),
                                        static_cast<std::uint8_t>(length)};
        add(prefix, 3);
        add(body, length);
    };
    addKey(c->primary, c->primaryLength);
    const bool onKeyAlone = s.type == 0x1F || s.type == 0x20;
    if (!onKeyAlone && (c->boundTag == 14 || c->boundTag == 7)) {
        addKey(c->bound, c->boundLength);
    } else if (!onKeyAlone && c->boundTag != 0) {
        const auto n = static_cast<unsigned long>(c->boundLength);
        const std::uint8_t prefix[5] = {
            static_cast<std::uint8_t>(c->boundTag == 13 ? 0xB4 : 0xD1),
            static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        add(prefix, 5);
        add(c->bound, c->boundLength);
    }
    add(sig, s.hashedEnd);
    const auto n = static_cast<unsigned long>(s.hashedEnd);
    const std::uint8_t trailer[6] = {4,
                                     0xFF,
                                     static_cast<std::uint8_t>(n >> 24),
                                     static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8),
                                     static_cast<std::uint8_t>(n)};
    add(trailer, 6);
    std::uint8_t none = 0;
    if (ok) ok = succeeded(c, cryptEncrypt(hash, &none, 0));
    QueryInfo info{};
    if (ok) ok = succeeded(c, cryptQueryContext(hash, &info));
    if (ok) std::memcpy(c->digest, info.hashValue, static_cast<std::size_t>(d.length));
    (void)cryptDestroyContext(hash);
    return ok;
}

// A number of the signature, left-padded to `width` bytes; false when it is longer.
bool signatureNumber(Reader* r, std::uint8_t* out, long width) {
    const auto bits = static_cast<long>(r->number(2));
    const long bytes = (bits + 7) / 8;
    if (!r->has(bytes) || bytes > width) return false;
    std::memset(out, 0, static_cast<std::size_t>(width - bytes));
    std::memcpy(out + width - bytes, r->p + r->at, static_cast<std::size_t>(bytes));
    r->at += bytes;
    return true;
}

// DSA (FIPS 186): with w = s^-1 mod q, (g^(H w) y^(r w) mod p) mod q equals r, for r and s in
// 1 .. q - 1 and H the leftmost bits of the digest, as many as q has. All of it is public.
bool dsaVerifies(PgpCursor* c, const PkcComponents& key, const std::uint8_t* digest, int length,
                 const std::uint8_t* rBytes, const std::uint8_t* sBytes) {
    const int qBytes = key.components[1].bitLength / 8;
    mpResetAllocationFailure();
    MpInt n[9]; // p, q, g, y, r, s, w, u1, u2
    for (MpInt& x : n) mpInit(&x);
    MpInt &p = n[0], &q = n[1], &g = n[2], &y = n[3], &r = n[4], &s = n[5], &w = n[6], &u1 = n[7],
          &u2 = n[8];
    int status = STATUS_OK;
    auto run = [&](int result) {
        if (status == STATUS_OK && result < 0) status = result;
    };
    for (int i = 0; i < 4; ++i)
        run(mpFromBytes(&n[i], key.components[i].value, (key.components[i].bitLength + 7) / 8));
    run(mpFromBytes(&r, rBytes, qBytes));
    run(mpFromBytes(&s, sBytes, qBytes));
    bool good = status == STATUS_OK && !mpIsZero(&r) && !mpIsZero(&s) && mpCmp(&r, &q) < 0 &&
                mpCmp(&s, &q) < 0 && mpIsOdd(&p);
    if (good) {
        run(mpModInverse(&w, &s, &q));
        run(mpFromBytes(&u1, digest, length < qBytes ? length : qBytes));
        run(mpMul(&u1, &u1, &w));
        run(mpMod(&u1, &u1, &q));
        run(mpMul(&u2, &r, &w));
        run(mpMod(&u2, &u2, &q));
        run(mpExpMod(&u1, &g, &u1, &p));
        run(mpExpMod(&u2, &y, &u2, &p));
        run(mpMul(&u1, &u1, &u2));
        run(mpMod(&u1, &u1, &p));
        run(mpMod(&u1, &u1, &q));
        good = status == STATUS_OK && mpCmp(&u1, &r) == 0;
    }
    for (MpInt& x : n) mpFree(&x);
    if (status < 0) (void)succeeded(c, mpFailure(status));
    return good;
}

// Whether a self-signature by the primary key verifies (RSA PKCS #1 v1.5, DSA, ECDSA or
// Ed25519).
bool verifySelfSignature(PgpCursor* c, const std::uint8_t* sig, long size,
                         const SignatureFacts& s) {
    const PgpKey& primary = c->keys[0];
    const DigestInfo* d = nullptr;
    for (const DigestInfo& candidate : DIGESTS)
        if (candidate.pgpHash == s.hashAlgorithm) d = &candidate;
    if (d == nullptr || !signedDigest(c, sig, s, *d)) return false;
    Reader r{sig, size, s.valuesAt};
    if (primary.isRsa && s.publicKeyAlgorithm >= 1 && s.publicKeyAlgorithm <= 3) {
        const long k = (primary.pub.components[0].bitLength + 7) / 8;
        if (c->rsaContext == 0 || k < d->prefixLength + d->length + 11 ||
            !signatureNumber(&r, c->block, k))
            return false;
        if (!succeeded(c, cryptEncrypt(c->rsaContext, c->block, -1))) return false;
        // EMSA-PKCS1-v1_5: 00 01 FF..FF 00 DigestInfo digest. All of it is public.
        const long padEnd = k - d->length - d->prefixLength - 1;
        bool good = c->block[0] == 0 && c->block[1] == 1 && c->block[padEnd] == 0;
        for (long i = 2; i < padEnd; ++i) good = good && c->block[i] == 0xFF;
        return good && std::memcmp(c->block + padEnd + 1, d->prefix, d->prefixLength) == 0 &&
               std::memcmp(c->block + padEnd + 1 + d->prefixLength, c->digest,
                           static_cast<std::size_t>(d->length)) == 0;
    }
    if (primary.isDsa && s.publicKeyAlgorithm == 17) {
        std::uint8_t rs[64];
        const long qBytes = primary.pub.components[1].bitLength / 8;
        if (!signatureNumber(&r, rs, qBytes) || !signatureNumber(&r, rs + 32, qBytes)) return false;
        return dsaVerifies(c, primary.pub, c->digest, d->length, rs, rs + 32);
    }
    if (primary.algorithm == ALGO_ECDSA && s.publicKeyAlgorithm == 19) {
        const int n = ecCurveBytes(primary.curve);
        std::uint8_t rs[2 * EC_MAX_BYTES];
        if (!signatureNumber(&r, rs, n) || !signatureNumber(&r, rs + n, n)) return false;
        return ecdsaVerify(primary.curve, primary.pub.components[1].value,
                           primary.pub.components[2].value, c->digest, d->length, rs,
                           rs + n) == STATUS_OK;
    }
    if (primary.isEd25519 && s.publicKeyAlgorithm == 22) {
        std::uint8_t rs[64];
        if (!signatureNumber(&r, rs, 32) || !signatureNumber(&r, rs + 32, 32)) return false;
        return ed25519VerifyBytes(rs, primary.ed25519, c->digest,
                                  static_cast<std::size_t>(d->length));
    }
    return false;
}

// Apply a signature to the key it follows: self-signatures and bindings by the primary key give
// expiry and flags (the newest wins), revocations by it revoke.
void applySignature(PgpCursor* c, const std::uint8_t* sig, long size, const SignatureFacts& s,
                    bool afterUserId) {
    // Past a subkey not kept, a signature belongs to no key kept.
    if (c->count == 0 || !s.haveIssuer || c->droppedKeys > 0) return;
    PgpKey& primary = c->keys[0];
    if (std::memcmp(s.issuer, primary.keyId, 8) != 0) return;
    PgpKey& key = c->keys[c->count - 1];
    if (key.malformed) return;
    const bool onSubkey = c->count > 1;
    // Keys whose signatures can be checked here take only signatures that verify; the others
    // are listed with what their signatures say.
    if (primary.verifiable) {
        if (!verifySelfSignature(c, sig, size, s)) return;
        const bool binds = (s.type >= 0x10 && s.type <= 0x13 && afterUserId && !onSubkey) ||
                           (s.type == 0x18 && onSubkey) || (s.type == 0x1F && !onSubkey);
        if (binds) key.bound = true;
    }
    const bool certification = s.type >= 0x10 && s.type <= 0x13 && afterUserId && !onSubkey;
    // A direct-key signature counts only where it states expiry or flags (gpg's keys carry
    // some that only name revocation keys).
    const bool binding = (s.type == 0x18 && onSubkey) ||
                         (s.type == 0x1F && !onSubkey && (s.haveKeyExpiry || s.haveFlags));
    if (certification || binding) {
        if (s.created < key.signedAt) return;
        key.signedAt = s.created;
        key.expiresAfter = s.haveKeyExpiry ? s.keyExpiry : 0;
        key.details.keyFlags = s.haveFlags ? s.flags : -1;
        key.weakHash = s.hashAlgorithm == 2;
    } else if ((s.type == 0x20 && !onSubkey) || (s.type == 0x28 && onSubkey)) {
        key.details.revoked = 1;
    }
}

// Fill in a key from its packet body; false when it is malformed.
bool addKey(PgpCursor* c, const std::uint8_t* body, long size, int tag) {
    if (c->count == MAX_KEYS) { // listed no further, and reported after the last key kept
        ++c->droppedKeys;
        return true;
    }
    PgpKey& key = c->keys[c->count];
    wipe(&key, sizeof key);
    long publicLength = 0;
    if (size < 6 || body[0] != 4 || !parseKey(body, size, &key, &publicLength)) return false;
    key.secret = tag == TAG_SECRET_KEY || tag == TAG_SECRET_SUBKEY;
    if (key.secret) { // kept as it is; one too long to be a key of this reader's sizes is malformed
        key.secretLength = size - publicLength;
        if (key.secretLength > MAX_SECRET) return false;
        std::memcpy(key.secretPart, body + publicLength,
                    static_cast<std::size_t>(key.secretLength));
        key.stub = pgpSecretIsStub(key.secretPart, key.secretLength);
    }
    if (int status = pgpFingerprint(body, publicLength, key.details.fingerprint);
        status != STATUS_OK) {
        c->failure = status;
        return false;
    }
    if (c->count == 0) {
        std::memcpy(c->primary, body, static_cast<std::size_t>(publicLength));
        c->primaryLength = publicLength;
        key.verifiable = key.isRsa || key.isEd25519 || key.isDsa || key.algorithm == ALGO_ECDSA;
    } else {
        std::memcpy(c->bound, body, static_cast<std::size_t>(publicLength));
        c->boundLength = publicLength;
        c->boundTag = tag;
        key.verifiable = c->keys[0].verifiable;
    }
    key.details.version = 4;
    key.details.fingerprintLength = 20;
    key.details.keyFlags = -1;
    key.details.isSubkey = c->count > 0 ? 1 : 0;
    std::memcpy(key.keyId, key.details.fingerprint + 12, 8);
    if (c->count > 0) std::memcpy(key.details.primaryKeyId, c->keys[0].keyId, 8);
    key.signedAt = -1;
    ++c->count;
    return true;
}

// Why a key is not given as a context, or STATUS_OK: not parsed, not RSA, signatures that
// cannot be checked here, no self-signature (or binding) that verifies, revoked, expired. A
// subkey shares its primary's revocation and expiry.
int refusalOf(const PgpCursor* c, const PgpKey& key) {
    const PgpKey& primary = c->keys[0];
    if (key.malformed) return STATUS_BAD_DATA;
    if (key.algorithm == ALGO_NONE || !key.verifiable) return STATUS_UNSUPPORTED_KEY;
    if (!key.bound || !primary.bound) return STATUS_BAD_SIGNATURE;
    if (key.details.revoked || primary.details.revoked) return STATUS_KEY_REVOKED;
    const long long now = static_cast<long long>(std::time(nullptr));
    for (const PgpKey* k : {&key, &primary})
        if (k->details.expiryTime != 0 && k->details.expiryTime <= now) return STATUS_KEY_EXPIRED;
    return STATUS_OK;
}

} // namespace

bool openPgpKeyPending(const KeysetRecord* k) noexcept {
    const auto* c = static_cast<const PgpCursor*>(k->openpgp);
    return c != nullptr && (c->next < c->count ||
                            (c->droppedKeys + c->droppedUserIds > 0 && !c->truncationReported));
}

void releaseOpenPgpKey(KeysetRecord* k) noexcept {
    if (k->openpgp != nullptr) clearFree(&k->openpgp, sizeof(PgpCursor));
}

int readOpenPgpKey(KeysetRecord* k, int header, long length, const KeyRequest* request,
                   int* context) noexcept {
    releaseOpenPgpKey(k);
    std::FILE* f = k->file;
    const long bodyEnd = std::ftell(f) + length - 1; // the version byte is read
    auto passOver = [&] {
        std::clearerr(f);
        (void)std::fseek(f, bodyEnd, SEEK_SET);
    };
    if (length > MAX_PACKET) {
        passOver();
        return STATUS_BAD_DATA;
    }
    auto* c = static_cast<PgpCursor*>(heapAlloc(sizeof(PgpCursor)));
    if (c == nullptr) {
        passOver();
        return STATUS_NO_MEMORY;
    }
    k->openpgp = c;
    const int primaryTag = (header & 0x40) != 0 ? header & 0x3F : (header >> 2) & 0x0F;
    c->body[0] = 4;
    const auto got = std::fread(c->body + 1, 1, static_cast<std::size_t>(length - 1), f);
    bool malformed =
        got != static_cast<std::size_t>(length - 1) || !addKey(c, c->body, length, primaryTag);
    // The primary's RSA key checks the self-signatures; one that does not load checks none.
    if (!malformed && c->keys[0].isRsa) {
        c->keys[0].pub.componentsFormat = 0;
        c->keys[0].pub.isPublicKey = 1;
        const int status = loadKeysetKey(ALGO_RSA, &c->keys[0].pub, "", &c->rsaContext);
        if (status == STATUS_NO_MEMORY || status == STATUS_NO_LOCK) c->failure = status;
        if (status != STATUS_OK) c->rsaContext = 0;
    }
    // What follows, up to the next primary key: bounded in bytes and packets.
    long following = 0;
    bool afterUserId = false;
    for (int packets = 0; !malformed; ++packets) {
        const int next = std::fgetc(f);
        if (next == EOF) break;
        const int tag = (next & 0x40) != 0 ? next & 0x3F : (next >> 2) & 0x0F;
        if ((next & 0x80) == 0 || tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY) {
            std::ungetc(next, f);
            break;
        }
        bool partial = false;
        const long size = readPacketLength(f, next, &partial);
        following += size;
        if (size < 0 || partial || following > MAX_FOLLOWING || packets >= MAX_FOLLOWING_PACKETS) {
            malformed = true;
            break;
        }
        const bool keep = tag == TAG_SIGNATURE || tag == TAG_USER_ID || tag == TAG_USER_ATTRIBUTE ||
                          tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY;
        if (!keep || size > MAX_PACKET) {
            if (std::fseek(f, size, SEEK_CUR) != 0) malformed = true;
            if (keep && tag != TAG_SIGNATURE) c->boundTag = 0; // what follows binds nothing
            if (tag == TAG_USER_ID || tag == TAG_USER_ATTRIBUTE) afterUserId = true;
            if (tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY) afterUserId = false;
            continue;
        }
        if (std::fread(c->body, 1, static_cast<std::size_t>(size), f) !=
            static_cast<std::size_t>(size)) {
            malformed = true;
            break;
        }
        if (tag == TAG_USER_ATTRIBUTE) {
            afterUserId = true; // certified as a user ID is, but not listed
            std::memcpy(c->bound, c->body, static_cast<std::size_t>(size));
            c->boundLength = size;
            c->boundTag = TAG_USER_ATTRIBUTE;
        } else if (tag == TAG_USER_ID) {
            afterUserId = true;
            std::memcpy(c->bound, c->body, static_cast<std::size_t>(size));
            c->boundLength = size;
            c->boundTag = TAG_USER_ID;
            if (c->userIdCount < MAX_ENTRY_USER_IDS) {
                const long kept = size > ENTRY_USER_ID_KEPT ? ENTRY_USER_ID_KEPT : size;
                char* slot = c->userIds[c->userIdCount++];
                std::memcpy(slot, c->body, static_cast<std::size_t>(kept));
                slot[kept] = '\0';
            } else {
                ++c->droppedUserIds;
            }
        } else if (tag == TAG_SIGNATURE) {
            SignatureFacts facts;
            if (parseSignature(c->body, size, &facts))
                applySignature(c, c->body, size, facts, afterUserId);
        } else {
            afterUserId = false;
            // A subkey packet that cannot be parsed is still an entry, reported as malformed.
            if (!addKey(c, c->body, size, tag) && c->count < MAX_KEYS) {
                c->boundTag = 0;
                PgpKey& bad = c->keys[c->count++];
                wipe(&bad, sizeof bad);
                bad.malformed = size > 0 && c->body[0] == 4; // other versions: not read here
                bad.secret = tag == TAG_SECRET_SUBKEY;
                bad.details.isSubkey = 1;
                bad.details.keyFlags = -1;
                std::memcpy(bad.details.primaryKeyId, c->keys[0].keyId, 8);
                copyName(bad.algorithmName, sizeof bad.algorithmName, "unknown");
            }
        }
    }
    if (c->rsaContext != 0) (void)cryptDestroyContext(c->rsaContext);
    c->rsaContext = 0;
    if (const int failure = c->failure; failure < 0) {
        releaseOpenPgpKey(k);
        return failure;
    }
    if (malformed && c->count == 0) {
        releaseOpenPgpKey(k);
        passOver();
        // Resynchronise at the next primary key.
        for (int ch; (ch = std::fgetc(f)) != EOF;) {
            const int tag = (ch & 0x40) != 0 ? ch & 0x3F : (ch >> 2) & 0x0F;
            if ((ch & 0x80) != 0 && (tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY)) {
                std::ungetc(ch, f);
                break;
            }
        }
        return STATUS_BAD_DATA;
    }
    for (int i = 0; i < c->count; ++i) {
        PgpKey& key = c->keys[i];
        if (key.expiresAfter > 0) key.details.expiryTime = key.created + key.expiresAfter;
        key.details.signatureChecked = !key.verifiable ? 0 : key.bound ? 1 : -1;
        key.details.weakHash = key.weakHash ? 1 : 0;
    }
    return answerOpenPgpKey(k, request, context);
}

namespace {

// The private key of a secret key: its secret fields decrypted under the request's pass phrase
// and added to its public ones, as the library's loads take them (RSA: d, p, q and u = p^-1 mod q
// as OpenPGP has them; Ed25519: the seed; X25519: the scalar, which gpg writes big-endian; EC: d).
int loadPrivateKey(const PgpKey& key, const KeyRequest* request, const char* label, int* context) {
    if (key.stub) return STATUS_KEY_STUB;
    if (key.secretLength == 0) return STATUS_BAD_DATA;
    SecureBox<std::uint8_t> plain;
    SecureBox<PkcComponents> priv;
    if (SecureBox<std::uint8_t>::make(plain, MAX_SECRET) < 0 ||
        SecureBox<PkcComponents>::make(priv) < 0)
        return STATUS_NO_MEMORY;
    long length = 0;
    if (int status = pgpSecretFields(key.secretPart, key.secretLength, request->passPhrase,
                                     request->passPhraseLength, plain.get(), &length);
        status < 0)
        return status;
    std::memcpy(priv.get(), &key.pub, sizeof key.pub);
    PkcComponent* c = priv->components;
    Reader r{plain.get(), length, 0};
    switch (key.algorithm) {
    case ALGO_RSA:
        for (int i = 2; i <= 5; ++i) (void)r.mpi(&c[i], MAX_RSA_BITS);
        break;
    case ALGO_ED25519:
        c[1].bitLength = 256;
        (void)r.mpiFixed(c[1].value, 32);
        break;
    case ALGO_X25519: {
        c[1].bitLength = 256;
        std::uint8_t* v = c[1].value;
        if (r.mpiFixed(v, 32)) std::reverse(v, v + 32);
        break;
    }
    default: { // ECDSA, ECDH
        const int n = ecCurveBytes(key.curve);
        c[3].bitLength = 8 * n;
        (void)r.mpiFixed(c[3].value, n);
        break;
    }
    }
    if (!r.ok || r.at != length) return STATUS_BAD_DATA;
    priv->componentsFormat = 0;
    priv->isPublicKey = 0;
    return loadKeysetKey(key.algorithm, priv.get(), label, context);
}

// Whether the key is the one a request by OpenPGP key ID or fingerprint names.
bool hasPgpId(const PgpKey& key, const KeyRequest* request) {
    if (request->pgpIdLength == 20)
        return std::memcmp(key.details.fingerprint, request->pgpId, 20) == 0;
    return request->pgpIdLength == 8 && std::memcmp(key.keyId, request->pgpId, 8) == 0;
}

} // namespace

int answerOpenPgpKey(KeysetRecord* k, const KeyRequest* request, int* context) noexcept {
    auto* c = static_cast<PgpCursor*>(k->openpgp);
    if (c == nullptr) return OPENPGP_SKIP;
    const bool walk = isAnyKeyRequest(request);
    if (c->next >= c->count) {
        // More subkeys or user IDs than kept: a walk reports it as an entry of the primary key.
        if (c->truncationReported || c->droppedKeys + c->droppedUserIds == 0) return OPENPGP_SKIP;
        c->truncationReported = true;
        if (!walk) return OPENPGP_SKIP;
        KeysetEntryDetails* d = beginEntry(k);
        if (d != nullptr) {
            d->entry.entryType = c->keys[0].secret ? KEY_ENTRY_PGP_SECRET : KEY_ENTRY_PGP_PUBLIC;
            copyName(d->entry.algorithmName, sizeof d->entry.algorithmName,
                     c->keys[0].algorithmName);
            std::memcpy(d->entry.pgpKeyId, c->keys[0].keyId, 8);
            d->entry.pgpKeyIdLength = 8;
            d->entry.creationTime = c->keys[0].created;
            for (int i = 0; i < c->userIdCount; ++i) addEntryUserId(d, c->userIds[i]);
            d->pgp = c->keys[0].details;
        }
        return STATUS_KEY_TRUNCATED;
    }
    PgpKey& key = c->keys[c->next++];
    const bool wantPrivate = request->publicOnly == 0;
    // A private key comes only from a secret key packet.
    if (wantPrivate && !key.secret) return OPENPGP_SKIP;
    bool found = walk;
    if (!walk && request->pgpIdLength > 0) {
        found = hasPgpId(key, request);
    } else if (!walk && request->byKeyId) {
        if (key.algorithm != ALGO_NONE) {
            std::uint8_t id[80];
            int idLength = 0;
            key.pub.isPublicKey = 1;
            found = computeKeyId(key.algorithm, id, &idLength, &key.pub) == STATUS_OK &&
                    idLength == request->nameLength &&
                    constantTimeEqual(id, request->name, static_cast<std::size_t>(idLength));
        }
    } else if (!walk) {
        for (int i = 0; i < c->userIdCount && !found; ++i)
            found = keyNameMatches(c->userIds[i], request->name, request->nameLength);
    }
    int refusal = refusalOf(c, key);
    if (refusal == STATUS_OK && wantPrivate && key.stub) refusal = STATUS_KEY_STUB;
    // A stub asked for by its identifier is reported; a name may fit another key that is whole.
    const bool byIdentifier = request->byKeyId || request->pgpIdLength > 0;
    if (!found || (!walk && refusal != STATUS_OK && !(refusal == STATUS_KEY_STUB && byIdentifier)))
        return OPENPGP_SKIP;

    KeysetEntryDetails* d = beginEntry(k);
    if (d != nullptr) {
        d->entry.entryType = key.stub     ? KEY_ENTRY_PGP_STUB
                             : key.secret ? KEY_ENTRY_PGP_SECRET
                                          : KEY_ENTRY_PGP_PUBLIC;
        d->entry.algorithm = key.algorithm;
        copyName(d->entry.algorithmName, sizeof d->entry.algorithmName, key.algorithmName);
        d->entry.keySizeBits = key.bits;
        std::memcpy(d->entry.pgpKeyId, key.keyId, 8);
        d->entry.pgpKeyIdLength = 8;
        d->entry.creationTime = key.created;
        for (int i = 0; i < c->userIdCount; ++i) addEntryUserId(d, c->userIds[i]);
        d->pgp = key.details;
    }
    if (refusal != STATUS_OK) return refusal;
    const char* label = c->userIdCount > 0 ? c->userIds[0] : "";
    if (wantPrivate) return loadPrivateKey(key, request, label, context);
    key.pub.componentsFormat = 0;
    key.pub.isPublicKey = 1;
    return loadKeysetKey(key.algorithm, &key.pub, label, context);
}
