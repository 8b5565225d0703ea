// keysets/openssh.cpp: OpenSSH keys: public keys in authorized_keys lines, "openssh-key-v1"
// private keys in clear or under bcrypt-pbkdf and AES-256-CTR or AES-256-GCM, and the
// bcrypt-pbkdf itself.
// Key types are rows of one table: a new type adds its public and private readers there.
#include "ciphers/ciphers.h"
#include "core/bytes.h"
#include "core/exports.h"
#include "core/memory.h"
#include "hashes/hashes.h"
#include "keysets.h"
#include "keysets/keysets_testing.h"
#include "pkc/curve25519.h"
#include "pkc/pkc.h"

#include <cstring>

namespace {

constexpr char kMagic[] = "openssh-key-v1";  // with its terminating zero: 15 bytes
constexpr std::size_t kMaxSshKey = 1u << 16; // a key file's binary form, checked before parsing

// A bounded reader of the SSH wire forms: every read fails once the data runs out.
struct SshReader {
    const std::uint8_t* p;
    std::size_t left;
    bool bad;
    bool u32(std::uint32_t* v) {
        if (bad || left < 4) return !(bad = true);
        *v = load32be(p);
        p += 4;
        left -= 4;
        return true;
    }
    // A string: its bytes stay in the data.
    bool string(const std::uint8_t** s, std::size_t* n) {
        std::uint32_t length = 0;
        if (!u32(&length) || length > left) return !(bad = true);
        *s = p;
        *n = length;
        p += length;
        left -= length;
        return true;
    }
    bool stringIs(const char* expected) {
        const std::uint8_t* s = nullptr;
        std::size_t n = 0;
        return string(&s, &n) && n == std::strlen(expected) && std::memcmp(s, expected, n) == 0;
    }
    // A positive mpint into a component, leading zeros dropped.
    bool mpint(WideComponent* c) {
        const std::uint8_t* s = nullptr;
        std::size_t n = 0;
        if (!string(&s, &n) || (n > 0 && (s[0] & 0x80) != 0)) return !(bad = true);
        while (n > 0 && s[0] == 0) {
            ++s;
            --n;
        }
        if (n > sizeof c->value) return !(bad = true);
        std::memcpy(c->value, s, n);
        int bits = n > 0 ? 8 * static_cast<int>(n - 1) : 0;
        for (unsigned top = n > 0 ? s[0] : 0; top != 0; top >>= 1) ++bits;
        c->bitLength = bits;
        return true;
    }
    bool fixed(std::uint8_t* out, std::size_t n) {
        const std::uint8_t* s = nullptr;
        std::size_t got = 0;
        if (!string(&s, &got) || got != n) return !(bad = true);
        std::memcpy(out, s, n);
        return true;
    }
};

// The key's parts after its type name. Records as loadCurveKey and the RSA load take them.
bool readEd25519Public(SshReader* r, WideComponents* key) {
    key->components[0].bitLength = 256;
    return r->fixed(key->components[0].value, 32);
}

// string public (32), string seed || public (64).
bool readEd25519Private(SshReader* r, WideComponents* key) {
    Wiped<64> both;
    std::uint8_t publicKey[32];
    if (!r->fixed(publicKey, 32) || !r->fixed(both.bytes, 64)) return false;
    if (std::memcmp(publicKey, both.bytes + 32, 32) != 0) return !(r->bad = true);
    std::memcpy(key->components[0].value, publicKey, 32);
    key->components[0].bitLength = 256;
    std::memcpy(key->components[1].value, both.bytes, 32);
    key->components[1].bitLength = 256;
    return true;
}

bool readRsaPublic(SshReader* r, WideComponents* key) { // mpint e, mpint n
    return r->mpint(&key->components[1]) && r->mpint(&key->components[0]);
}

// mpint n, e, d, iqmp, p, q. The record's u is p^-1 mod q: OpenSSH's q^-1 mod p with its two
// primes exchanged.
bool readRsaPrivate(SshReader* r, WideComponents* key) {
    WideComponent* c = key->components;
    return r->mpint(&c[0]) && r->mpint(&c[1]) && r->mpint(&c[2]) && r->mpint(&c[5]) &&
           r->mpint(&c[4]) && r->mpint(&c[3]);
}

// ECDSA: string curve name, string point (04 || X || Y); the private form adds mpint d. Records as
// the ECDSA context takes them: the curve, Qx, Qy, d (the point is checked when it is loaded).
template <int Curve> bool readEcdsaPublic(SshReader* r, WideComponents* key) {
    const char* name = Curve == EC_P256 ? "nistp256" : "nistp384";
    const int bytes = ecCurveBytes(Curve);
    const std::uint8_t* q = nullptr;
    std::size_t n = 0;
    if (!r->stringIs(name) || !r->string(&q, &n)) return false;
    if (n != static_cast<std::size_t>(1 + 2 * bytes) || q[0] != 0x04) return !(r->bad = true);
    key->components[0].value[0] = static_cast<std::uint8_t>(Curve >> 8);
    key->components[0].value[1] = static_cast<std::uint8_t>(Curve);
    key->components[0].bitLength = 9;
    for (int i = 1; i <= 2; ++i) {
        std::memcpy(key->components[i].value, q + 1 + (i - 1) * bytes,
                    static_cast<std::size_t>(bytes));
        key->components[i].bitLength = 8 * bytes;
    }
    return true;
}

template <int Curve> bool readEcdsaPrivate(SshReader* r, WideComponents* key) {
    if (!readEcdsaPublic<Curve>(r, key)) return false;
    WideComponent d{};
    if (!r->mpint(&d)) return false;
    const int bytes = ecCurveBytes(Curve);
    const int dBytes = (d.bitLength + 7) / 8;
    if (dBytes > bytes) return !(r->bad = true);
    WideComponent& out = key->components[3];
    std::memset(out.value, 0, static_cast<std::size_t>(bytes));
    std::memcpy(out.value + bytes - dBytes, d.value, static_cast<std::size_t>(dBytes));
    out.bitLength = 8 * bytes;
    wipe(&d, sizeof d);
    return true;
}

struct SshKeyType {
    const char* name;
    int algorithm;
    bool (*readPublic)(SshReader* r, WideComponents* key);
    bool (*readPrivate)(SshReader* r, WideComponents* key);
};
constexpr SshKeyType sshKeyTypes[] = {
    {"ssh-ed25519", ALGO_ED25519, readEd25519Public, readEd25519Private},
    {"ssh-rsa", ALGO_RSA, readRsaPublic, readRsaPrivate},
    {"ecdsa-sha2-nistp256", ALGO_ECDSA, readEcdsaPublic<EC_P256>, readEcdsaPrivate<EC_P256>},
    {"ecdsa-sha2-nistp384", ALGO_ECDSA, readEcdsaPublic<EC_P384>, readEcdsaPrivate<EC_P384>},
};

const SshKeyType* typeNamed(const std::uint8_t* name, std::size_t n) {
    for (const SshKeyType& t : sshKeyTypes)
        if (std::strlen(t.name) == n && std::memcmp(t.name, name, n) == 0) return &t;
    return nullptr;
}

// A public key blob: string type, then the type's public parts, nothing after.
int readPublicBlob(const std::uint8_t* blob, std::size_t size, SshKey* key) {
    SshReader r{blob, size, false};
    const std::uint8_t* name = nullptr;
    std::size_t n = 0;
    if (!r.string(&name, &n)) return STATUS_BAD_DATA;
    const SshKeyType* type = typeNamed(name, n);
    if (type == nullptr) return STATUS_UNSUPPORTED_KEY;
    if (!type->readPublic(&r, &key->components) || r.left != 0) return STATUS_BAD_DATA;
    key->algorithm = type->algorithm;
    key->components.isPublicKey = 1;
    return STATUS_OK;
}

void sha512(const std::uint8_t* data, std::size_t n, std::uint8_t out[64]) {
    HashFunction hash = nullptr;
    (void)getHashParameters(ALGO_SHA512, &hash, nullptr, nullptr, nullptr);
    hash(nullptr, out, data, static_cast<int>(n), HASH_ALL);
}

} // namespace

int opensshCtr(const std::uint8_t keyIv[48], std::uint8_t* data, std::size_t n) noexcept {
    int aes = 0;
    if (int status = cryptCreateContextEx(&aes, ALGO_AES, MODE_ECB, ARG_NO_PARAMETER); status < 0)
        return status;
    int status = cryptLoadContext(aes, keyIv, 32);
    std::uint8_t counter[16], stream[16 * 64];
    std::memcpy(counter, keyIv + 32, 16);
    for (std::size_t done = 0; status == STATUS_OK && done < n;) {
        const std::size_t take = n - done < sizeof stream ? n - done : sizeof stream;
        const std::size_t blocks = (take + 15) / 16;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::memcpy(stream + 16 * b, counter, 16);
            for (int i = 15; i >= 0 && ++counter[i] == 0; --i) {
            }
        }
        status = cryptEncrypt(aes, stream, static_cast<int>(16 * blocks));
        for (std::size_t i = 0; status == STATUS_OK && i < take; ++i) data[done + i] ^= stream[i];
        done += take;
    }
    wipe(stream, sizeof stream);
    (void)cryptDestroyContext(aes);
    return status;
}

int opensshGcm(const std::uint8_t keyIv[44], std::uint8_t* data, std::size_t n, std::uint8_t* tag,
               bool seal) noexcept {
    if (n > 0x7FFFFFFF) return STATUS_OVERFLOW;
    int gcm = 0;
    if (int status = cryptCreateContextEx(&gcm, ALGO_AES_GCM, MODE_AEAD, ARG_NO_PARAMETER);
        status < 0)
        return status;
    int status = cryptLoadContext(gcm, keyIv, 32);
    const AeadParameters nonce{keyIv + 32, 12, nullptr, 0};
    if (status == STATUS_OK)
        status = seal ? cryptAeadSeal(gcm, &nonce, data, data, static_cast<int>(n), tag)
                      : cryptAeadOpen(gcm, &nonce, data, data, static_cast<int>(n), tag);
    (void)cryptDestroyContext(gcm);
    return status;
}

namespace {

// The private section: checkints (equal unless the pass phrase is wrong), one key of the type
// the public part named, its comment, then padding 1, 2, 3, ...
int readPrivateSection(const std::uint8_t* plain, std::size_t size, const SshKeyType* type,
                       const WideComponents* publicPart, SshKey* key) {
    SshReader r{plain, size, false};
    std::uint32_t check1 = 0, check2 = 0;
    if (!r.u32(&check1) || !r.u32(&check2)) return STATUS_BAD_DATA;
    if (check1 != check2) return STATUS_WRONG_KEY;
    if (!r.stringIs(type->name) || !type->readPrivate(&r, &key->components)) return STATUS_BAD_DATA;
    const std::uint8_t* comment = nullptr;
    std::size_t commentLength = 0;
    if (!r.string(&comment, &commentLength)) return STATUS_BAD_DATA;
    for (std::size_t i = 0; i < r.left; ++i)
        if (r.p[i] != static_cast<std::uint8_t>(i + 1)) return STATUS_BAD_DATA;
    // The clear public part must be this key's.
    const int parts = type->algorithm == ALGO_RSA ? 2 : type->algorithm == ALGO_ECDSA ? 3 : 1;
    for (int i = 0; i < parts; ++i) {
        const WideComponent& a = publicPart->components[i];
        const WideComponent& b = key->components.components[i];
        if (a.bitLength != b.bitLength ||
            std::memcmp(a.value, b.value, static_cast<std::size_t>((a.bitLength + 7) / 8)) != 0)
            return STATUS_BAD_DATA;
    }
    const std::size_t kept =
        commentLength < sizeof key->comment - 1 ? commentLength : sizeof key->comment - 1;
    std::memcpy(key->comment, comment, kept);
    key->comment[kept] = '\0';
    key->components.isPublicKey = 0;
    key->hasPrivate = true;
    return STATUS_OK;
}

} // namespace

int bcryptPbkdf(const std::uint8_t* pass, std::size_t passLength, const std::uint8_t* salt,
                std::size_t saltLength, std::uint32_t rounds, std::uint8_t* out,
                std::size_t outLength) noexcept {
    if (rounds < 1 || rounds > MAX_BCRYPT_ROUNDS || outLength == 0 || outLength > 1024 ||
        saltLength == 0 || saltLength > 1024)
        return STATUS_BAD_DATA;
    noteKeyFileDerivation();
    // Output bytes are spread: byte i of block b lands at i * stride + b.
    const std::size_t stride = (outLength + 31) / 32;
    const std::size_t amount = (outLength + stride - 1) / stride;
    Wiped<64> passHash, saltHash;
    Wiped<32> block, sum;
    sha512(pass, passLength, passHash.bytes);
    auto* countSalt = static_cast<std::uint8_t*>(heapAlloc(saltLength + 4));
    if (countSalt == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(countSalt, salt, saltLength);
    std::size_t left = outLength;
    for (std::uint32_t count = 1; left > 0; ++count) {
        store32be(countSalt + saltLength, count);
        sha512(countSalt, saltLength + 4, saltHash.bytes);
        bcryptHash(passHash.bytes, saltHash.bytes, block.bytes);
        std::memcpy(sum.bytes, block.bytes, 32);
        for (std::uint32_t i = 1; i < rounds; ++i) {
            sha512(block.bytes, 32, saltHash.bytes);
            bcryptHash(passHash.bytes, saltHash.bytes, block.bytes);
            for (int j = 0; j < 32; ++j) sum.bytes[j] ^= block.bytes[j];
        }
        std::size_t i = 0;
        for (; i < amount && i < left; ++i) {
            const std::size_t at = i * stride + (count - 1);
            if (at >= outLength) break;
            out[at] = sum.bytes[i];
        }
        left -= i;
    }
    void* p = countSalt;
    clearFree(&p, saltLength + 4);
    return STATUS_OK;
}

int readSshPublicKey(const std::uint8_t* blob, std::size_t size, SshKey* key) noexcept {
    if (size > kMaxSshKey) return STATUS_BAD_DATA;
    return readPublicBlob(blob, size, key);
}

int readOpensshPrivateKey(const std::uint8_t* data, std::size_t size, const char* passPhrase,
                          int passPhraseLength, bool publicOnly, SshKey* key) noexcept {
    if (size > kMaxSshKey || size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return STATUS_BAD_DATA;
    SshReader r{data + sizeof kMagic, size - sizeof kMagic, false};
    const std::uint8_t *cipher = nullptr, *kdf = nullptr, *options = nullptr, *blob = nullptr,
                       *sealed = nullptr;
    std::size_t cipherLength = 0, kdfLength = 0, optionsLength = 0, blobLength = 0,
                sealedLength = 0;
    std::uint32_t keys = 0;
    if (!r.string(&cipher, &cipherLength) || !r.string(&kdf, &kdfLength) ||
        !r.string(&options, &optionsLength) || !r.u32(&keys) || keys != 1 ||
        !r.string(&blob, &blobLength) || !r.string(&sealed, &sealedLength))
        return STATUS_BAD_DATA;
    auto is = [](const std::uint8_t* s, std::size_t n, const char* text) {
        return n == std::strlen(text) && std::memcmp(s, text, n) == 0;
    };
    const bool clear = is(cipher, cipherLength, "none");
    const bool gcm = is(cipher, cipherLength, "aes256-gcm@openssh.com");
    if (!clear && !gcm && !is(cipher, cipherLength, "aes256-ctr")) return STATUS_UNSUPPORTED_KEY;
    if (clear ? !is(kdf, kdfLength, "none") : !is(kdf, kdfLength, "bcrypt")) return STATUS_BAD_DATA;
    // GCM's tag follows the sealed string, outside its length.
    if (r.left != (gcm ? kOpensshGcmTag : 0)) return STATUS_BAD_DATA;
    const std::uint8_t* tag = r.p;
    key->encrypted = !clear;
    if (int status = readPublicBlob(blob, blobLength, key); status < 0) return status;
    if (publicOnly) return STATUS_OK;
    // The type by the blob's name: two types (the ECDSA curves) share an algorithm.
    const SshKeyType* type = nullptr;
    SshReader named{blob, blobLength, false};
    const std::uint8_t* name = nullptr;
    std::size_t nameLength = 0;
    if (named.string(&name, &nameLength)) type = typeNamed(name, nameLength);
    if (type == nullptr) return STATUS_BAD_DATA;
    const std::size_t blockSize = clear ? 8 : 16;
    if (sealedLength == 0 || sealedLength % blockSize != 0) return STATUS_BAD_DATA;
    auto* plain = static_cast<std::uint8_t*>(heapAlloc(sealedLength));
    if (plain == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(plain, sealed, sealedLength);
    int status = STATUS_OK;
    if (!clear) {
        SshReader o{options, optionsLength, false};
        const std::uint8_t* salt = nullptr;
        std::size_t saltLength = 0;
        std::uint32_t rounds = 0;
        Wiped<48> keyIv;
        if (!o.string(&salt, &saltLength) || !o.u32(&rounds) || o.left != 0)
            status = STATUS_BAD_DATA;
        else if (passPhrase == nullptr)
            status = STATUS_WRONG_KEY;
        else // the rounds cap is checked before any work
            status = bcryptPbkdf(reinterpret_cast<const std::uint8_t*>(passPhrase),
                                 static_cast<std::size_t>(passPhraseLength), salt, saltLength,
                                 rounds, keyIv.bytes, gcm ? 44 : 48);
        if (status == STATUS_OK && gcm) {
            std::uint8_t tagCopy[kOpensshGcmTag];
            std::memcpy(tagCopy, tag, sizeof tagCopy);
            status = opensshGcm(keyIv.bytes, plain, sealedLength, tagCopy, false);
            // A tag that fails says no more than check words that differ: a wrong pass phrase.
            if (status == STATUS_BAD_SIGNATURE) status = STATUS_WRONG_KEY;
        } else if (status == STATUS_OK) {
            status = opensshCtr(keyIv.bytes, plain, sealedLength);
        }
    }
    if (status == STATUS_OK) {
        WideComponents publicPart;
        std::memcpy(&publicPart, &key->components, sizeof publicPart);
        status = readPrivateSection(plain, sealedLength, type, &publicPart, key);
    }
    void* p = plain;
    clearFree(&p, sealedLength);
    return status;
}

// ---------------------------------------------------------------------------------------------
// authorized_keys

namespace {

int base64Value(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard radix-64 with '=' padding; the decoded length, or -1.
long decodeBase64(const std::uint8_t* text, std::size_t n, std::uint8_t* out) {
    if (n % 4 != 0) return -1;
    std::size_t written = 0;
    for (std::size_t i = 0; i < n; i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            if (text[i + j] == '=' && i + 4 == n && j >= 2) {
                v[j] = 0;
                ++pad;
            } else if (pad > 0 || (v[j] = base64Value(text[i + j])) < 0) {
                return -1;
            }
        }
        const std::uint32_t w =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out[written++] = static_cast<std::uint8_t>(w >> 16);
        if (pad < 2) out[written++] = static_cast<std::uint8_t>(w >> 8);
        if (pad < 1) out[written++] = static_cast<std::uint8_t>(w);
    }
    return static_cast<long>(written);
}

std::size_t putHeader(std::uint8_t* out, int tag, std::size_t length) {
    std::size_t n = 0;
    out[n++] = static_cast<std::uint8_t>(tag);
    if (length < 0x80) {
        out[n++] = static_cast<std::uint8_t>(length);
    } else {
        int bytes = 0;
        for (std::size_t l = length; l != 0; l >>= 8) ++bytes;
        out[n++] = static_cast<std::uint8_t>(0x80 | bytes);
        for (int b = bytes - 1; b >= 0; --b)
            out[n++] = static_cast<std::uint8_t>(length >> (8 * b));
    }
    return n;
}

bool isSpace(std::uint8_t c) {
    return c == ' ' || c == '\t';
}

} // namespace

int decodeAuthorizedKeys(const std::uint8_t* text, std::size_t size, std::uint8_t** out,
                         std::size_t* outSize) noexcept {
    *out = nullptr;
    *outSize = 0;
    // Each line's element, and the decoding room before it, is at most its text plus a few
    // headers.
    std::size_t lines = 1;
    for (std::size_t i = 0; i < size; ++i) lines += text[i] == '\n';
    const std::size_t capacity = size + 32 * lines;
    auto* buffer = static_cast<std::uint8_t*>(heapAlloc(capacity));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    std::size_t written = 0;
    for (std::size_t at = 0; at < size;) {
        std::size_t end = at;
        while (end < size && text[end] != '\n') ++end;
        std::size_t i = at;
        const std::size_t next = end + 1;
        while (i < end && isSpace(text[i])) ++i;
        const std::size_t typeStart = i;
        while (i < end && !isSpace(text[i])) ++i;
        const std::size_t typeEnd = i;
        while (i < end && isSpace(text[i])) ++i;
        const std::size_t blobStart = i;
        while (i < end && !isSpace(text[i]) && text[i] != '\r') ++i;
        const std::size_t blobEnd = i;
        while (i < end && isSpace(text[i])) ++i;
        std::size_t commentEnd = end;
        while (commentEnd > i && (text[commentEnd - 1] == '\r' || isSpace(text[commentEnd - 1])))
            --commentEnd;
        at = next;
        // Empty lines and comments are passed over; a line with options before its type becomes
        // an entry that does not read.
        if (typeEnd == typeStart || text[typeStart] == '#') continue;
        std::uint8_t* element = buffer + written;
        const std::size_t blobText = blobEnd - blobStart, comment = commentEnd - i;
        // The blob is decoded 16 bytes on, then moved behind the headers.
        std::uint8_t* blob = element + 16;
        const long decoded = decodeBase64(text + blobStart, blobText, blob);
        if (decoded <= 0) {
            written += putHeader(element, KEYFILE_MALFORMED_TAG, 0);
            continue;
        }
        const auto d = static_cast<std::size_t>(decoded);
        std::uint8_t header[8], blobHeader[8], commentHeader[8];
        const std::size_t bh = putHeader(blobHeader, 0x04, d);
        const std::size_t ch = putHeader(commentHeader, 0x04, comment);
        const std::size_t content = bh + d + ch + comment;
        const std::size_t h = putHeader(header, KEYFILE_OPENSSH_PUBLIC_TAG, content);
        std::memmove(element + h + bh, blob, d);
        std::memcpy(element, header, h);
        std::memcpy(element + h, blobHeader, bh);
        std::memcpy(element + h + bh + d, commentHeader, ch);
        std::memcpy(element + h + bh + d + ch, text + i, comment);
        written += h + content;
    }
    if (written == 0) {
        void* p = buffer;
        clearFree(&p, capacity);
        return STATUS_BAD_DATA;
    }
    *out = buffer;
    *outSize = capacity;
    return static_cast<int>(written);
}
