// keysets/openpgp_write.cpp: OpenPGP version-4 transferable public keys made from contexts: the
// primary key (RSA or Ed25519) and its user ID with a positive self-certification, and an
// encryption subkey (X25519 as gpg's cv25519 ECDH key, or RSA) with its binding signature.
#include "core/bytes.h"
#include "core/exports.h"
#include "core/memory.h"
#include "keysets.h"
#include "openpgp_internal.h"
#include "pkc/pkc.h"
#include "random/random.h"

#include <algorithm>

#include <cstring>
#include <ctime>
#include <string>

namespace {

// The bare object identifier contents. keyPart writes their size, 9 or 10, as the single length
// byte in front.
constexpr std::uint8_t OID_ED25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
constexpr std::uint8_t OID_CV25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};
constexpr int MAX_USER_ID = 4096;

// Appends four bytes, high byte first. Larger values would lose their upper bits, which is why the
// exports limit the creation time to 0xFFFFFFFF.
void put32(std::string* out, unsigned long v) {
    std::uint8_t b[4];
    store32be(b, static_cast<std::uint32_t>(v));
    out->append(reinterpret_cast<const char*>(b), 4);
}

// A multiprecision integer: the bit count of the value without its leading zero bytes, then it.
void putMpi(std::string* out, const std::uint8_t* v, std::size_t n) {
    // Leading zero bytes are dropped, so a fixed-size value can come out shorter, and a reader has
    // to pad it again.
    while (n > 0 && v[0] == 0) {
        ++v;
        --n;
    }
    unsigned bits = static_cast<unsigned>(n * 8);
    // Takes off the zero bits at the top of the first byte. For 00 01 FF two bytes remain, 16 bits
    // less 7, and the output is 00 09 01 FF. A value of zero is written as the bit count 00 00
    // alone.
    for (int b = 7; n > 0 && b >= 0 && (v[0] >> b) == 0; --b) --bits;
    out->push_back(static_cast<char>(bits >> 8));
    out->push_back(static_cast<char>(bits));
    out->append(reinterpret_cast<const char*>(v), n);
}

// A new-format packet.
void putPacket(std::string* out, int tag, const std::string& body) {
    out->push_back(static_cast<char>(0xC0 | tag));
    const std::size_t n = body.size();
    if (n < 192) {
        out->push_back(static_cast<char>(n));
    } else if (n < 8384) {
        // Two length bytes cover 192 to 8383. For 500 the rest is 308, or 0x134, which gives C1
        // 34. cryptExportPgpPrivateKey reverses this sum.
        out->push_back(static_cast<char>(((n - 192) >> 8) + 192));
        out->push_back(static_cast<char>((n - 192) & 0xFF));
    } else {
        out->push_back('\xFF');
        put32(out, n);
    }
    *out += body;
}

// A string wiped when it goes: secret fields pass through these.
struct SecretString {
    // The destructor wipes the contents as they are when the object goes, which also covers the
    // early returns of the functions that hold one.
    std::string s;
    ~SecretString() { wipe(s.data(), s.size()); }
};

// What keyPart collects from one context, so that packets and signatures can be built without
// asking the context again for its public numbers.
struct KeyPart {
    int algorithm = ALGO_NONE; // of the context
    std::string body;          // the key packet's body
    // Filled in by the last step of keyPart, so it holds a value only after that function
    // succeeded.
    std::uint8_t fingerprint[20];
    SecretString secret; // the secret fields as a secret key packet has them (when asked for)
};

// The public key packet body of a context: RSA (n, e), Ed25519 as EdDSA, X25519 as ECDH with
// gpg's KDF parameters (SHA-256, AES-128). needPrivate: the context must be able to sign.
int keyPart(int handle, bool needPrivate, int argument, unsigned long created, KeyPart* part,
            bool withSecret = false) {
    return withContext(handle, argument, [&](ContextRecord* ctx) {
        // The argument doubles as the error for an unsuitable handle, so the caller learns which
        // of its two keys was wrong.
        if (!ctx->isPkc) return argument;
        if (!ctx->keyLoaded) return STATUS_NO_KEY;
        const int algorithm = ctx->capability->algorithm;
        const bool signs = algorithm == ALGO_RSA || algorithm == ALGO_ED25519;
        // A primary key must be RSA or Ed25519 with its private part; a subkey must be RSA or
        // X25519 and may be public. An X25519 primary or an Ed25519 subkey therefore fails here.
        if (needPrivate ? !signs || ctx->isPublicKey
                        : algorithm != ALGO_RSA && algorithm != ALGO_X25519)
            return STATUS_NOT_AVAILABLE;
        if (withSecret && ctx->isPublicKey) return STATUS_NOT_AVAILABLE;
        if (withSecret && algorithm == ALGO_RSA) { // d, p, q, u = p^-1 mod q, as OpenPGP has them
            SecureBox<WideComponent> c;
            if (SecureBox<WideComponent>::make(c) < 0) return STATUS_NO_MEMORY;
            for (int i = 2; i <= 5; ++i) {
                if (storeComponent(c.get(), &ctx->pkcNumbers[i]) < 0) return STATUS_NO_MEMORY;
                // Rounds bits up to bytes: a component of 2047 bits is written from 256 bytes.
                putMpi(&part->secret.s, c->value, static_cast<std::size_t>((c->bitLength + 7) / 8));
            }
        } else if (withSecret) { // the seed; X25519's scalar big-endian, as gpg writes it
            Wiped<32> secret;
            if (int status = curvePrivateKey(ctx, secret.bytes); status < 0) return status;
            if (algorithm == ALGO_X25519) {
                // Clamped as X25519 uses it (the same key): gpg's scalar multiplication takes
                // the scalar as it is.
                secret.bytes[0] &= 248;
                // Clears the top bit and sets the one below it. This is done while the scalar is
                // still little-endian, since byte 31 becomes the first one after the reversal.
                secret.bytes[31] = static_cast<std::uint8_t>((secret.bytes[31] & 127) | 64);
                std::reverse(secret.bytes, secret.bytes + 32);
            }
            putMpi(&part->secret.s, secret.bytes, 32);
        }
        part->algorithm = algorithm;
        std::string& b = part->body;
        b.push_back(4);
        // The creation time is part of the body and so of the fingerprint. The same key exported
        // with another time gets another key ID.
        put32(&b, created);
        if (algorithm == ALGO_RSA) {
            b.push_back(1);
            SecureBox<WideComponent> c;
            if (SecureBox<WideComponent>::make(c) < 0) return STATUS_NO_MEMORY;
            for (int i = 0; i < 2; ++i) { // n, e
                if (storeComponent(c.get(), &ctx->pkcNumbers[i]) < 0) return STATUS_NO_MEMORY;
                putMpi(&b, c->value, static_cast<std::size_t>((c->bitLength + 7) / 8));
            }
        } else {
            std::uint8_t point[33];
            // The prefix also keeps leading zero bytes of the point, because putMpi sees 0x40
            // first. The bit count is therefore 263 for both curves.
            point[0] = 0x40; // the native point encoding
            if (int status = curvePublicKey(ctx, point + 1); status < 0) return status;
            const bool ed = algorithm == ALGO_ED25519;
            // 22 is EdDSA and 18 is ECDH.
            b.push_back(ed ? 22 : 18);
            b.push_back(static_cast<char>(ed ? sizeof OID_ED25519 : sizeof OID_CV25519));
            if (ed)
                b.append(reinterpret_cast<const char*>(OID_ED25519), sizeof OID_ED25519);
            else
                b.append(reinterpret_cast<const char*>(OID_CV25519), sizeof OID_CV25519);
            putMpi(&b, point, sizeof point);
            // 3 is the number of bytes that follow and 1 a fixed value; then come the hash and the
            // cipher. The length is given explicitly, like the other binary literals with append.
            if (!ed) b.append("\x03\x01\x08\x07", 4); // KDF: SHA-256, AES-128
        }
        // Taken over the public fields only, so asking for the secret does not change it. A body
        // too long for the fingerprint's length field makes the whole call fail here.
        return pgpFingerprint(reinterpret_cast<const std::uint8_t*>(b.data()),
                              static_cast<long>(b.size()), part->fingerprint);
    });
}

void putSubpacket(std::string* area, int type, const std::string& data) {
    // The length counts the type byte as well: a creation time of four bytes is written as 05 02
    // and the time. One byte serves for lengths below 192, and the data passed here stays far
    // under that.
    area->push_back(static_cast<char>(data.size() + 1));
    area->push_back(static_cast<char>(type));
    *area += data;
}

// A signature of `type` by the primary over SHA-256: the key, the user ID or subkey it binds,
// the hashed subpackets; the issuer's key ID unhashed, as gpg writes it.
int signature(int signer, const KeyPart& primary, int type, const std::string& bound,
              bool boundIsKey, const std::string& facts, unsigned long created, std::string* out) {
    std::string hashed;
    put32(&hashed, created);
    std::string area;
    putSubpacket(&area, 2, hashed);
    area += facts;
    // The issuer's full fingerprint, preceded by the key version, 4. Being in this area it is
    // covered by the signature, unlike the key ID further down.
    putSubpacket(&area, 33,
                 std::string(1, '\x04') +
                     std::string(reinterpret_cast<const char*>(primary.fingerprint), 20));
    const int publicKeyAlgorithm = primary.algorithm == ALGO_RSA ? 1 : 22;
    // The signature packet up to the end of the hashed area. The same bytes go into the hash and
    // into the packet, so a change to one has to reach the other.
    std::string part;
    part.push_back(4);
    part.push_back(static_cast<char>(type));
    part.push_back(static_cast<char>(publicKeyAlgorithm));
    part.push_back(8); // SHA-256
    part.push_back(static_cast<char>(area.size() >> 8));
    part.push_back(static_cast<char>(area.size()));
    part += area;
    std::string input;
    auto addKey = [&](const std::string& body) {
        // The same framing as in pgpFingerprint: 0x99 and a two-byte length before the key's body.
        // A subkey is framed this way too.
        input.push_back('\x99');
        input.push_back(static_cast<char>(body.size() >> 8));
        input.push_back(static_cast<char>(body.size()));
        input += body;
    };
    addKey(primary.body);
    if (boundIsKey) {
        addKey(bound);
    } else {
        // A user ID has its own marker and a four-byte length.
        input.push_back('\xB4');
        put32(&input, bound.size());
        input += bound;
    }
    input += part;
    // The trailer closes the hash input. Its length counts the signature part alone, not the key,
    // the user ID or the trailer itself.
    input.append("\x04\xFF", 2);
    put32(&input, part.size());
    std::uint8_t digest[32];
    if (int status = cryptHashBuffer(ALGO_SHA256, input.data(), static_cast<int>(input.size()),
                                     digest, nullptr);
        status < 0)
        return status;
    const bool rsa = primary.algorithm == ALGO_RSA;
    const SignatureParams params = {rsa ? ALGO_SHA256 : ARG_DEFAULT,
                                    rsa ? SIGNATURE_PKCS1 : SIGNATURE_ED25519, ARG_DEFAULT,
                                    rsa ? 1 : 0};
    int length = 0;
    // The first call, with no buffer, obtains the length and the second one fills the string.
    if (int status = cryptCreateSignatureRaw(nullptr, &length, signer, &params, digest, 32);
        status < 0)
        return status;
    std::string value(static_cast<std::size_t>(length), '\0');
    if (int status = cryptCreateSignatureRaw(value.data(), &length, signer, &params, digest, 32);
        status < 0)
        return status;
    std::string body = part;
    std::string unhashed;
    // The key ID is the last 8 of the fingerprint's 20 bytes, hence the offset 12.
    putSubpacket(&unhashed, 16,
                 std::string(reinterpret_cast<const char*>(primary.fingerprint) + 12, 8));
    body.push_back(static_cast<char>(unhashed.size() >> 8));
    body.push_back(static_cast<char>(unhashed.size()));
    body += unhashed;
    // The first two digest bytes stand in clear before the signature, where a reader can compare
    // them early.
    body.append(reinterpret_cast<const char*>(digest), 2);
    const auto* v = reinterpret_cast<const std::uint8_t*>(value.data());
    if (rsa) {
        putMpi(&body, v, static_cast<std::size_t>(length));
    } else { // r and s, 32 bytes each
        // The halves are separate integers, and each loses its own leading zeros. Writing 64 bytes
        // as one value would hide where s begins.
        putMpi(&body, v, 32);
        putMpi(&body, v + 32, 32);
    }
    putPacket(out, 2, body);
    return STATUS_OK;
}

} // namespace

// With a null key the function reports the size, but it still builds and signs everything to find
// it. For two calls that agree, pass an explicit creation time, since ARG_DEFAULT reads the clock
// again.
extern "C" int cryptExportPgpPublicKey(void* key, int* keyLength, int primary, int subkey,
                                       const char* userId, long long created) noexcept {
    if (keyLength == nullptr) return STATUS_BAD_ARG2;
    return guarded([&] {
        if (userId == nullptr) return STATUS_BAD_ARG5;
        const std::size_t idLength = std::strlen(userId);
        if (idLength == 0 || idLength > MAX_USER_ID) return STATUS_BAD_ARG5;
        if (created == ARG_DEFAULT) created = static_cast<long long>(std::time(nullptr));
        // The packets hold the time in four unsigned bytes.
        if (created < 0 || created > 0xFFFFFFFFLL) return STATUS_BAD_ARG6;
        const auto when = static_cast<unsigned long>(created);
        KeyPart main, sub;
        if (int status = keyPart(primary, true, STATUS_BAD_ARG3, when, &main); status < 0)
            return status;
        // A handle of 0 means that no subkey is wanted, and the output then ends after the
        // self-certification.
        if (subkey != 0)
            if (int status = keyPart(subkey, false, STATUS_BAD_ARG4, when, &sub); status < 0)
                return status;
        std::string out;
        // The order matters to readers: a signature belongs to the packet before it, so the user
        // ID and the subkey are each followed directly by their own.
        putPacket(&out, 6, main.body);
        putPacket(&out, 13, userId);
        // Certify and sign; the preferences gpg reads: AES-256, AES-128; SHA-256, SHA-512;
        // no compression, ZLIB, ZIP; modification detection.
        std::string facts;
        putSubpacket(&facts, 27, "\x03");
        putSubpacket(&facts, 11, "\x09\x07");
        putSubpacket(&facts, 21, "\x08\x0A");
        // The length is given because the first byte is zero and would otherwise end the literal
        // at once.
        putSubpacket(&facts, 22, std::string("\x00\x02\x01", 3));
        putSubpacket(&facts, 30, "\x01");
        if (int status = signature(primary, main, 0x13, userId, false, facts, when, &out);
            status < 0)
            return status;
        if (subkey != 0) {
            putPacket(&out, 14, sub.body);
            std::string flags;
            putSubpacket(&flags, 27, "\x0C"); // encrypt communications and storage
            // Type 0x18 binds the subkey. It is made by the primary over both key bodies, with the
            // encryption flags instead of the preferences.
            if (int status = signature(primary, main, 0x18, sub.body, true, flags, when, &out);
                status < 0)
                return status;
        }
        if (out.size() > 0x7FFFFFFF) return STATUS_OVERFLOW;
        if (key != nullptr) {
            // A buffer that is too small leaves keyLength as the caller set it; the size needed
            // comes from a call with a null key.
            if (*keyLength < static_cast<int>(out.size())) return STATUS_OVERFLOW;
            std::memcpy(key, out.data(), out.size());
        }
        *keyLength = static_cast<int>(out.size());
        return STATUS_OK;
    });
}

namespace {

// The secret part of a key packet: usage 254, AES-256, iterated and salted SHA-1 S2K (gpg
// 2.2's largest count), a random salt and IV, the fields and their SHA-1 in CFB.
int protect(const KeyPart& part, const void* passPhrase, int passPhraseLength, std::string* out) {
    PgpS2k s2k{};
    // These settings are repeated as literal bytes when the header is written below, and the two
    // must agree or the key cannot be opened again.
    s2k.type = 3;
    s2k.hash = 2;
    s2k.count = PGP_S2K_MAX_COUNT;
    std::uint8_t iv[16];
    if (int status = drawKeyMaterial(s2k.salt, sizeof s2k.salt); status < 0) return status;
    if (int status = drawKeyMaterial(iv, sizeof iv); status < 0) return status;
    Wiped<32> key;
    if (int status =
            pgpS2kKey(s2k, static_cast<const char*>(passPhrase), passPhraseLength, key.bytes, 32);
        status < 0)
        return status;
    SecretString data;
    data.s = part.secret.s;
    std::uint8_t check[20];
    // The hash is taken over the fields before it is appended to them, and then both are encrypted
    // together. pgpSecretFields undoes this in reverse and compares the last 20 bytes.
    if (int status = cryptHashBuffer(ALGO_SHA, data.s.data(), static_cast<int>(data.s.size()),
                                     check, nullptr);
        status < 0)
        return status;
    data.s.append(reinterpret_cast<const char*>(check), 20);
    // Cipher 9 is AES-256, which fits the 32-byte key and the 16-byte IV drawn above.
    if (int status = pgpCfb(9, key.bytes, iv, reinterpret_cast<std::uint8_t*>(data.s.data()),
                            static_cast<long>(data.s.size()), false);
        status < 0)
        return status;
    // Usage 254, cipher 9, iterated and salted string-to-key, hash 2. The output already holds the
    // public key's body, and the secret part follows it directly.
    out->append("\xFE\x09\x03\x02", 4);
    out->append(reinterpret_cast<const char*>(s2k.salt), 8);
    // The coded form of the count: (16 + 15) << (15 + 6). It has to decode to the value that
    // pgpS2kKey was given.
    out->push_back('\xFF'); // 65,011,712 bytes
    out->append(reinterpret_cast<const char*>(iv), 16);
    *out += data.s;
    return STATUS_OK;
}

} // namespace

extern "C" int cryptExportPgpPrivateKey(void* key, int* keyLength, int primary, int subkey,
                                        const char* userId, long long created,
                                        const void* passPhrase, int passPhraseLength) noexcept {
    if (keyLength == nullptr) return STATUS_BAD_ARG2;
    return guarded([&] {
        if (userId == nullptr) return STATUS_BAD_ARG5;
        const std::size_t idLength = std::strlen(userId);
        if (idLength == 0 || idLength > MAX_USER_ID) return STATUS_BAD_ARG5;
        // Settled once here and handed on as a number. The key parts and both public exports below
        // then carry the same time, and with it the same fingerprints.
        if (created == ARG_DEFAULT) created = static_cast<long long>(std::time(nullptr));
        if (created < 0 || created > 0xFFFFFFFFLL) return STATUS_BAD_ARG6;
        if (passPhrase == nullptr) return STATUS_BAD_ARG7;
        if (passPhraseLength < 1) return STATUS_BAD_ARG8;
        const auto when = static_cast<unsigned long>(created);
        // Used below for their secret fields; the public bodies are taken from the exported
        // packets instead.
        KeyPart main, sub;
        if (int status = keyPart(primary, true, STATUS_BAD_ARG3, when, &main, true); status < 0)
            return status;
        // Unlike the public export, this one needs the subkey's private part as well, and keyPart
        // refuses a public context.
        if (subkey != 0)
            if (int status = keyPart(subkey, false, STATUS_BAD_ARG4, when, &sub, true); status < 0)
                return status;
        // The public key's packets, each key packet given its secret part.
        int publicLength = 0;
        if (int status =
                cryptExportPgpPublicKey(nullptr, &publicLength, primary, subkey, userId, created);
            status < 0)
            return status;
        std::string packets(static_cast<std::size_t>(publicLength), '\0');
        if (int status = cryptExportPgpPublicKey(packets.data(), &publicLength, primary, subkey,
                                                 userId, created);
            status < 0)
            return status;
        SecretString out;
        std::size_t at = 0;
        while (at < packets.size()) { // new-format headers, as written above
            // The low six bits, without the two marker bits that putPacket sets.
            const int tag = static_cast<unsigned char>(packets[at]) & 0x3F;
            const auto first = static_cast<unsigned char>(packets[at + 1]);
            std::size_t header = 2, length = first;
            if (first >= 192 && first < 255) {
                header = 3;
                // The reverse of putPacket: C1 34 gives (193 - 192) * 256 + 52 + 192 = 500.
                length = ((first - 192u) << 8) + static_cast<unsigned char>(packets[at + 2]) + 192;
            } else if (first == 255) {
                header = 6;
                length = 0;
                for (int i = 2; i < 6; ++i)
                    length = length << 8 | static_cast<unsigned char>(packets[at + i]);
            }
            std::string body = packets.substr(at + header, length);
            at += header + length;
            // The key packets receive their secret part, main for the primary and sub for the
            // subkey. Each call of protect draws a fresh salt and IV, so the two keys do not share
            // an encryption key.
            if (tag == 6 || tag == 14) {
                if (int status =
                        protect(tag == 6 ? main : sub, passPhrase, passPhraseLength, &body);
                    status < 0)
                    return status;
                // Public tags 6 and 14 become secret tags 5 and 7. putPacket works out the length
                // again, because the body has grown.
                putPacket(&out.s, tag == 6 ? 5 : 7, body);
                wipe(body.data(), body.size());
            } else {
                // The user ID and the signatures pass unchanged. They remain valid because the
                // signatures cover public key bodies, and these are the same in both kinds of
                // packet.
                putPacket(&out.s, tag, body);
            }
        }
        if (out.s.size() > 0x7FFFFFFF) return STATUS_OVERFLOW;
        if (key != nullptr) {
            // As in the public export, a short buffer is refused before a byte is copied.
            if (*keyLength < static_cast<int>(out.s.size())) return STATUS_OVERFLOW;
            std::memcpy(key, out.s.data(), out.s.size());
        }
        *keyLength = static_cast<int>(out.s.size());
        return STATUS_OK;
    });
}
