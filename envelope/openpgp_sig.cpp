// envelope/openpgp_sig.cpp: OpenPGP signatures as a stream handle: detached (binary or text),
// one-pass signed messages and cleartext signatures, made with an RSA or Ed25519 context and
// checked with the keys of keysets, found by the issuer's fingerprint or key ID.
//
// Data is hashed as it is pushed; nothing is held whole, so a file of any size streams. What a
// message carries (its literal data, a cleartext's text) is given out as it arrives and is to be
// trusted only once the finish has said the signatures verify.
#include "envelope/openpgp_sig.h"

#include "core/bytes.h"
#include "core/exports.h"
#include "core/handles.h"
#include "core/memory.h"
#include "envelope/envelope.h"
#include "envelope/pgp.h"
#include "hashes/hashes.h"
#include "pkc/curve25519.h"
#include "pkc/pkc.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

namespace pgp {

namespace {

// One row joins the library's algorithm to its OpenPGP hash number and to the name used in a
// cleartext's Hash header, and the three lookups below all read this table. clearLine() has its
// own list of algorithms whose names it accepts, so a new row needs an entry there as well.
struct HashRow {
    int algorithm;
    int number;
    const char* armorName;
};
constexpr HashRow HASHES[] = {
    {ALGO_SHA, 2, "SHA1"},      {ALGO_RIPEMD160, 3, "RIPEMD160"}, {ALGO_SHA256, 8, "SHA256"},
    {ALGO_SHA384, 9, "SHA384"}, {ALGO_SHA512, 10, "SHA512"},      {ALGO_SHA224, 11, "SHA224"},
};

} // namespace

int hashNumber(int algorithm) noexcept {
    for (const HashRow& h : HASHES)
        if (h.algorithm == algorithm) return h.number;
    return 0;
}

// An unknown number gives ALGO_NONE and is no parse error: parseSignature() stores it, and
// checkSignature() refuses it later, after the report on the signature has been filled in.
int hashAlgorithm(int number) noexcept {
    for (const HashRow& h : HASHES)
        if (h.number == number) return h.algorithm;
    return ALGO_NONE;
}

// Unknown algorithms give an empty string and not a null pointer, because callers append the
// result to a std::string or compare it with one.
const char* hashArmorName(int algorithm) noexcept {
    for (const HashRow& h : HASHES)
        if (h.algorithm == algorithm) return h.armorName;
    return "";
}

namespace {

// A bounded reader over one packet body.
struct Reader {
    const std::uint8_t* p;
    std::size_t size;
    std::size_t at = 0;
    bool ok = true;
    // at never passes size, so the subtraction cannot wrap, whereas at + n could for a huge n. A
    // failure sticks: once ok is false, later calls return false even for lengths that would fit.
    bool has(std::size_t n) {
        if (size - at < n) ok = false;
        return ok;
    }
    // Past the end it gives 0 and clears ok, so a caller may read several fields in a row and test
    // ok once afterwards.
    unsigned byte() { return has(1) ? p[at++] : 0; }
    unsigned long number(int bytes) {
        unsigned long v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | byte();
        return v;
    }
    // A multiprecision integer's bytes, at most `most` of them.
    void mpi(Bytes* out, std::size_t most) {
        // The two leading octets count bits, not bytes: 9 bits take (9 + 7) / 8 = 2 bytes.
        const auto bits = static_cast<std::size_t>(number(2));
        const std::size_t bytes = (bits + 7) / 8;
        if (!has(bytes) || bytes > most) {
            ok = false;
            return;
        }
        out->assign(p + at, p + at + bytes);
        at += bytes;
    }
};

// Subpackets of one area; facts about the signature only from the hashed one, the issuer from
// either (it is only where to look: the key found must verify the signature anyway).
bool readSubpackets(Reader* r, Signature* s, bool hashed) {
    const auto length = static_cast<std::size_t>(r->number(2));
    if (!r->has(length)) return false;
    // The area gets a reader of its own and the outer one steps over it at once, so a false length
    // inside cannot reach into the fields behind the area.
    Reader a{r->p + r->at, length};
    r->at += length;
    while (a.ok && a.at < a.size) {
        // Lengths take one, two or five octets. Below 192 the octet is the length; C5 10 gives
        // ((197 - 192) << 8) + 16 + 192 = 1488; 255 announces four octets of length.
        std::size_t n = a.byte();
        if (n >= 192 && n < 255)
            n = ((n - 192) << 8) + a.byte() + 192;
        else if (n == 255)
            n = a.number(4);
        if (!a.ok || n < 1 || !a.has(n)) return false;
        // n counts the type octet too, which is why the tests below look for 5 with a four-octet
        // time, 9 with a key ID, and 22 with a fingerprint and its version octet.
        Reader d{a.p + a.at, n};
        a.at += n;
        const unsigned first = d.byte();
        const unsigned type = first & 0x7F;
        const bool critical = (first & 0x80) != 0;
        bool understood = true;
        if (type == 2 && n == 5) {
            // Times are taken from the hashed area only, since the signature does not cover the
            // other one and anybody could alter a time there.
            if (hashed) s->created = static_cast<long long>(d.number(4));
        } else if (type == 3 && n == 5) {
            if (hashed) s->expiresAfter = static_cast<long long>(d.number(4));
        } else if (type == 16 && n == 9) {
            // The first key ID stays. The hashed area is parsed first, so one found there wins
            // over one in the unhashed area.
            if (!s->haveKeyId) std::memcpy(s->keyId, d.p + 1, 8);
            s->haveKeyId = true;
        } else if (type == 33 && n == 22 && d.p[1] == 4) {
            // A hashed fingerprint replaces an earlier one, while an unhashed one only fills a
            // gap.
            if (!s->haveFingerprint || hashed) std::memcpy(s->fingerprint, d.p + 2, 20);
            s->haveFingerprint = true;
        } else {
            // Known to be harmless when critical: the signer's user ID, key flags, notations
            // are not; the rest is refused by the rule for critical subpackets.
            understood = type == 28;
        }
        // Only noted here, so parsing can finish and the issuer can still be reported;
        // checkSignature() then refuses the signature.
        if (critical && hashed && !understood) s->criticalUnknown = true;
    }
    return a.ok;
}

} // namespace

// Takes a version 4 body apart and demands that it ends exactly where its last number ends.
// STATUS_UNSUPPORTED_KEY stands for another version; an unknown hash or public-key algorithm still
// returns STATUS_OK and is left to checkSignature().
int parseSignature(const std::uint8_t* body, std::size_t length, Signature* s) {
    *s = Signature{};
    Reader r{body, length};
    const unsigned version = r.byte();
    if (!r.ok) return STATUS_BAD_DATA;
    if (version != 4) return STATUS_UNSUPPORTED_KEY;
    s->type = static_cast<int>(r.byte());
    s->publicKeyAlgorithm = static_cast<int>(r.byte());
    s->hashNumber = static_cast<int>(r.byte());
    s->hashAlgorithm = hashAlgorithm(s->hashNumber);
    if (!readSubpackets(&r, s, true)) return STATUS_BAD_DATA;
    // Keeps the exact bytes from the version octet to the end of the hashed subpackets.
    // finalDigest() hashes them as they stand, so they must be copied and not rebuilt from the
    // parsed fields.
    s->hashed.assign(body, body + r.at);
    if (!readSubpackets(&r, s, false)) return STATUS_BAD_DATA;
    if (!r.has(2)) return STATUS_BAD_DATA;
    s->left16[0] = body[r.at];
    s->left16[1] = body[r.at + 1];
    r.at += 2;
    // The limits matter later: RSA has one number, EdDSA two of at most 32 bytes each, and
    // checkSignature() relies on those 32 when it right-aligns them in a 64-byte array.
    if (s->publicKeyAlgorithm >= 1 && s->publicKeyAlgorithm <= 3) {
        r.mpi(&s->value[0], 1024); // 8192-bit keys
    } else if (s->publicKeyAlgorithm == PK_EDDSA) {
        r.mpi(&s->value[0], 32);
        r.mpi(&s->value[1], 32);
    } else {
        r.at = r.size; // an algorithm not checked here: its numbers are not read
    }
    // A four-octet time is never negative, so created below zero means that the hashed area held
    // no creation time. Bytes left over after the numbers are refused too.
    if (!r.ok || r.at != r.size || s->created < 0) return STATUS_BAD_DATA;
    // A version 4 key ID is the last eight bytes of the 20-byte fingerprint, hence the offset 12.
    if (s->haveFingerprint && s->haveKeyId && std::memcmp(s->fingerprint + 12, s->keyId, 8) != 0)
        return STATUS_BAD_DATA; // two issuers named
    // Derives the key ID, so that code which matches by key ID, such as the one-pass comparison,
    // also works for a signature naming only a fingerprint.
    if (!s->haveKeyId && s->haveFingerprint) {
        std::memcpy(s->keyId, s->fingerprint + 12, 8);
        s->haveKeyId = true;
    }
    return STATUS_OK;
}

// The messages' header reader; of headers without a length only compressed data's is taken.
bool readPacketHeader(const std::uint8_t* data, std::size_t size, PacketHeader* h, bool* bad) {
    std::uint64_t length = 0;
    int tag = 0, kind = 0;
    const int used = pgpmsg::parseHeader(data, size, &tag, &length, &kind);
    *bad = used < 0 || (used > 0 && kind == pgpmsg::LENGTH_INDETERMINATE && tag != TAG_COMPRESSED);
    // False with *bad unset means that the header is not complete yet: a streaming caller waits
    // for more bytes, while a caller holding the whole input treats it as an error.
    if (used <= 0 || *bad) return false;
    h->tag = tag;
    h->length = static_cast<std::size_t>(length);
    h->headerSize = static_cast<std::size_t>(used);
    h->partial = kind == pgpmsg::LENGTH_PARTIAL;
    h->indeterminate = kind == pgpmsg::LENGTH_INDETERMINATE;
    return true;
}

// Reads the length that opens each further chunk of a partial packet. There is no tag octet, so
// headerSize counts length octets only and h->tag is left alone.
bool readPartialLength(const std::uint8_t* data, std::size_t size, PacketHeader* h, bool* bad) {
    *bad = false;
    std::uint64_t length = 0;
    int kind = 0;
    const int used = pgpmsg::parseLength(data, size, &length, &kind);
    if (used <= 0) return false;
    h->length = static_cast<std::size_t>(length);
    h->headerSize = static_cast<std::size_t>(used);
    h->partial = kind == pgpmsg::LENGTH_PARTIAL;
    return true;
}

// Writes the new packet format, in which the tag takes exactly one octet: tag 2 becomes C2.
// finishSigning() depends on that when it removes the tag to keep a bare length.
void writePacketHeader(Bytes* out, int tag, std::size_t length) {
    out->push_back(static_cast<std::uint8_t>(0xC0 | tag));
    pgpmsg::putLength(out, length);
}

namespace {

// A line without its line break and trailing blanks.
std::string trimmed(std::string l) {
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
    return l;
}

} // namespace

namespace {

// Writes a multiprecision integer: a two-octet bit count, then the bytes without leading zeros. 00
// 01 FF loses its first byte; the remaining 16 bits lose seven for the zero bits of 01, giving 00
// 09 01 FF. A value of nothing but zeros becomes a count of 0 and no bytes.
void addMpi(Bytes* out, const std::uint8_t* v, std::size_t n) {
    while (n > 0 && v[0] == 0) {
        ++v;
        --n;
    }
    std::size_t bits = n * 8;
    // After the stripping v[0] is not zero, so the loop ends at its top bit; the test on n keeps
    // an empty value from being read.
    if (n > 0)
        for (unsigned top = 0x80; (v[0] & top) == 0; top >>= 1) --bits;
    out->push_back(static_cast<std::uint8_t>(bits >> 8));
    out->push_back(static_cast<std::uint8_t>(bits));
    out->insert(out->end(), v, v + n);
}

} // namespace

// Builds the version 4 public-key packet body: version, creation time, algorithm, then the public
// numbers. The fingerprint is a hash over these bytes, so the same key with another creation time
// has another fingerprint.
int publicKeyBody(const ContextRecord* ctx, long long created, Bytes* body) {
    const int algorithm = ctx->capability->algorithm;
    if (!ctx->isPkc || (algorithm != ALGO_ED25519 && algorithm != ALGO_RSA))
        return STATUS_NOT_AVAILABLE;
    if (!ctx->keyLoaded) return STATUS_NO_KEY;
    body->clear();
    body->push_back(4);
    std::uint8_t t[4];
    store32be(t, static_cast<std::uint32_t>(created));
    body->insert(body->end(), t, t + 4);
    if (algorithm == ALGO_ED25519) {
        static constexpr std::uint8_t oid[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                               0xDA, 0x47, 0x0F, 0x01};
        body->push_back(PK_EDDSA);
        body->push_back(sizeof oid);
        body->insert(body->end(), oid, oid + sizeof oid);
        std::uint8_t point[33];
        // The 0x40 octet marks a point in its native form. Being non-zero, it also stops addMpi()
        // from dropping leading zeros of the key itself, so the number is 263 bits long for any
        // key.
        point[0] = 0x40;
        if (int status = curvePublicKey(ctx, point + 1); status < 0) return status;
        addMpi(body, point, sizeof point);
        return STATUS_OK;
    }
    if (algorithm != ALGO_RSA) return STATUS_NOT_AVAILABLE;
    body->push_back(PK_RSA);
    SecureBox<WideComponent> c;
    if (int status = SecureBox<WideComponent>::make(c); status < 0) return status;
    // The order is part of the format: modulus first, then exponent. A swap would change the
    // fingerprint as well.
    for (int index : {0, 1}) { // n, e
        if (storeComponent(c.get(), &ctx->pkcNumbers[index]) < 0) return STATUS_NO_MEMORY;
        addMpi(body, c.get()->value, static_cast<std::size_t>((c.get()->bitLength + 7) / 8));
    }
    return STATUS_OK;
}

// A version 4 fingerprint is SHA-1 over the octet 0x99, a two-octet length and the body. A body of
// 269 bytes is preceded by 99 01 0D. The length field holds 16 bits, so the body has to stay below
// 65536 bytes.
int fingerprintOf(const Bytes& body, std::uint8_t fingerprint[20]) {
    Bytes all;
    all.reserve(body.size() + 3);
    all.push_back(0x99);
    all.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    all.push_back(static_cast<std::uint8_t>(body.size()));
    all.insert(all.end(), body.begin(), body.end());
    return cryptHashBuffer(ALGO_SHA, all.data(), static_cast<int>(all.size()), fingerprint,
                           nullptr);
}

// A signature's body by an RSA or Ed25519 context over `digest` of a hashed part.
int signatureBody(int context, int algorithm, int hash, const Bytes& hashed,
                  const std::uint8_t* digest, int digestLength, Bytes* body) {
    // Room for an 8192-bit RSA signature, the same limit that parseSignature() sets for reading.
    std::uint8_t value[1024];
    int valueLength = sizeof value;
    // RSA signs the digest with PKCS #1 padding. For Ed25519 the digest is itself the message that
    // gets signed, so no hash is named in its parameters.
    SignatureParams p = {hash, SIGNATURE_PKCS1, ARG_DEFAULT, 1};
    if (algorithm == ALGO_ED25519) p = {ARG_DEFAULT, SIGNATURE_ED25519, ARG_DEFAULT, 0};
    if (int status =
            cryptCreateSignatureRaw(value, &valueLength, context, &p, digest, digestLength);
        status != STATUS_OK)
        return status;
    std::uint8_t fingerprint[20];
    // Offset 9 follows from hashedPart(): six octets of version, type, algorithms and area length,
    // then the subpacket's length, type and key version. Moving that subpacket there would put
    // wrong bytes into the key ID below.
    std::memcpy(fingerprint, hashed.data() + 9, 20); // the issuer fingerprint subpacket's
    *body = hashed;
    // The unhashed area is 10 octets long: a subpacket length of 9, type 16, and the eight-byte
    // key ID taken from the end of the fingerprint.
    body->insert(body->end(), {0, 10, 9, 16});
    body->insert(body->end(), fingerprint + 12, fingerprint + 20);
    // The first two octets of the digest stand in clear, where parseSignature() reads them into
    // left16.
    body->insert(body->end(), digest, digest + 2);
    // An Ed25519 signature is two 32-byte halves, written as two separate numbers; each may come
    // out shorter when it starts with zeros.
    if (algorithm == ALGO_ED25519) {
        addMpi(body, value, 32);
        addMpi(body, value + 32, 32);
    } else {
        addMpi(body, value, static_cast<std::size_t>(valueLength));
    }
    return STATUS_OK;
}

// The hashed part of a new signature: version, type, algorithms, the issuer's fingerprint and
// the creation time, as gpg writes them, then any further subpackets.
Bytes hashedPart(int type, int algorithm, int hash, const std::uint8_t fingerprint[20],
                 long long created, const Bytes& more) {
    // 23 is the fingerprint subpacket (its length octet plus 22) and 6 the creation time (its
    // length octet plus 5). With no further subpackets the area is 29 octets and the whole part
    // 35.
    const std::size_t area = 23 + 6 + more.size();
    Bytes h = {4,
               static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(algorithm == ALGO_ED25519 ? PK_EDDSA : PK_RSA),
               static_cast<std::uint8_t>(hashNumber(hash)),
               static_cast<std::uint8_t>(area >> 8),
               static_cast<std::uint8_t>(area)};
    h.insert(h.end(), {22, 33, 4});
    h.insert(h.end(), fingerprint, fingerprint + 20);
    h.insert(h.end(), {5, 2});
    std::uint8_t t[4];
    store32be(t, static_cast<std::uint32_t>(created));
    h.insert(h.end(), t, t + 4);
    h.insert(h.end(), more.begin(), more.end());
    return h;
}

// Produces a public key others can import: the key packet, the user ID and the key's own signature
// tying the two together. context therefore has to be able to sign, and created must be the time
// used for this key elsewhere, or the fingerprints will differ.
int certifiedPublicKey(int context, long long created, const std::string& userId, Bytes* out,
                       int flags) {
    QueryInfo q;
    if (int status = cryptQueryContext(context, &q); status != STATUS_OK) return status;
    Bytes body;
    int status = withContext(context, STATUS_BAD_ARG1, [&](ContextRecord* ctx) {
        return publicKeyBody(ctx, created, &body);
    });
    if (status != STATUS_OK) return status;
    std::uint8_t fingerprint[20];
    if ((status = fingerprintOf(body, fingerprint)) != STATUS_OK) return status;
    // Certify and sign, SHA-256 and SHA-512 preferred.
    const Bytes more = {2, 27, static_cast<std::uint8_t>(flags), 3, 21, 8, 10};
    // Type 0x13 is a positive certification of a user ID and key.
    const Bytes hashed = hashedPart(0x13, q.algorithm, ALGO_SHA256, fingerprint, created, more);
    // The signed input starts with the key framed as for its fingerprint. The user ID follows
    // behind B4 and a four-octet length, then come the hashed part and the same six-octet trailer
    // that finalDigest() writes for data signatures.
    Bytes input = {0x99, static_cast<std::uint8_t>(body.size() >> 8),
                   static_cast<std::uint8_t>(body.size())};
    input.insert(input.end(), body.begin(), body.end());
    input.push_back(0xB4);
    std::uint8_t n[4];
    store32be(n, static_cast<std::uint32_t>(userId.size()));
    input.insert(input.end(), n, n + 4);
    input.insert(input.end(), userId.begin(), userId.end());
    input.insert(input.end(), hashed.begin(), hashed.end());
    input.insert(input.end(), {4, 0xFF});
    store32be(n, static_cast<std::uint32_t>(hashed.size()));
    input.insert(input.end(), n, n + 4);
    std::uint8_t digest[32];
    if ((status = cryptHashBuffer(ALGO_SHA256, input.data(), static_cast<int>(input.size()), digest,
                                  nullptr)) != STATUS_OK)
        return status;
    Bytes signature;
    if ((status = signatureBody(context, q.algorithm, ALGO_SHA256, hashed, digest, 32,
                                &signature)) != STATUS_OK)
        return status;
    // out is touched only now, so after a failure above it still holds what the caller had in it.
    // The order of packets is fixed: key, user ID, signature.
    out->clear();
    writePacketHeader(out, 6, body.size());
    out->insert(out->end(), body.begin(), body.end());
    writePacketHeader(out, 13, userId.size());
    out->insert(out->end(), userId.begin(), userId.end());
    writePacketHeader(out, TAG_SIGNATURE, signature.size());
    out->insert(out->end(), signature.begin(), signature.end());
    return STATUS_OK;
}

} // namespace pgp

namespace {

using pgp::Bytes;
using pgp::Signature;

// Tied to the length octet 0xF0 in signData(), which encodes 2^16. One cannot be changed without
// the other.
constexpr std::size_t LITERAL_CHUNK = 65536;  // partial body chunks of written literal data
constexpr int MAX_WALK = 1 << 16;             // keyset entries looked at for one signer
constexpr std::size_t MAX_DETACHED = 1 << 20; // a detached signature file

// A running hash whose state can be copied: several signatures of a cleartext over one hash.
struct Hasher {
    // The running state lies inside the object and is not pointed to, so assigning a Hasher forks
    // the hash at that point. finishVerifying() uses this to finish one hash for several
    // signatures.
    HashFunction fn = nullptr;
    int algorithm = ALGO_NONE;
    int outputSize = 0;
    alignas(64) std::uint8_t state[512] = {};
    int start(int a) {
        int stateSize = 0;
        // An algorithm whose state would not fit the fixed buffer is refused before fn can write
        // to it.
        if (!getHashParameters(a, &fn, nullptr, &outputSize, &stateSize) || a == ALGO_NONE ||
            stateSize > static_cast<int>(sizeof state))
            return STATUS_NO_ALGO;
        algorithm = a;
        fn(state, nullptr, nullptr, 0, HASH_START);
        return STATUS_OK;
    }
    void add(const void* data, std::size_t length) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (length > 0) {
            // fn takes its length as an int, so long input goes in pieces of at most 2^30 bytes.
            const std::size_t n = std::min<std::size_t>(length, 1u << 30);
            fn(state, nullptr, p, static_cast<int>(n), HASH_CONTINUE);
            p += n;
            length -= n;
        }
    }
    // Ends the state: nothing may be added afterwards, so whoever still needs the running hash has
    // to copy it first.
    void end(std::uint8_t* out) { fn(state, out, nullptr, 0, HASH_END); }
    ~Hasher() { wipe(state, sizeof state); }
};

// One hash over the data, binary or canonical text.
struct Slot {
    // Signing uses exactly one slot. For detached signatures there is one for each signature, for
    // a signed message one for each one-pass packet, and for a cleartext one for each candidate
    // hash algorithm.
    Hasher hash;
    bool text = false;
    // Inline messages: what the one-pass packet announced.
    int type = 0;
    int publicKeyAlgorithm = 0;
    std::uint8_t keyId[8] = {};
};

// One level of packets: the message's, or a compressed packet's inflated bytes.
struct Walk {
    // Input is appended here and packetPos moves over it; runWalk() drops the used front from time
    // to time, so no pointer into it may be kept between calls.
    Bytes packets; // decoded packet bytes not yet used
    std::size_t packetPos = 0;
    int packetState = 0; // 0 a header next, 1 a whole body, 2 literal data, 3 compressed data
    pgp::PacketHeader current;
    // Bytes still to come of the current packet, or of the current chunk if its length is partial.
    std::size_t remaining = 0;
    int depth = 0;
    int compression = -1; // the compressed packet's algorithm once read
    pgpmsg::CompressorPtr inflater;
    bool inflateEnded = false;
    std::uint64_t inflated = 0;
    std::unique_ptr<Walk> inner;

    ~Walk() {
        // Growing to the capacity needs no new allocation and brings the bytes behind the current
        // size, left by earlier erasures, within reach of the wipe.
        packets.resize(packets.capacity());
        wipe(packets.data(), packets.size());
    }
};

struct SigRecord : envelope::RecordHead {
    std::mutex lock;
    int flags = 0;
    // The first negative status from pushing or finishing; later calls to push or finish return it
    // again and do no more work.
    int failed = STATUS_OK;
    bool started = false, finished = false;
    Bytes out;
    // Bytes of out already pulled; the buffer is cleared once this reaches its end.
    std::size_t outPos = 0;

    // Signing.
    int signer = 0;
    int signerAlgorithm = 0;
    int hashAlgorithm = ALGO_SHA256;
    long long created = 0;
    std::uint8_t fingerprint[20] = {};
    std::string fileName;
    long long fileTime = 0;
    Bytes literal; // inline: literal body not yet written in a chunk
    pgp::ArmorWriter armorOut;
    bool lastWasCr = false; // text canonicalisation: the byte before the next
    bool lineStart = true;  // cleartext: the next byte begins a line
    bool lineHasBytes = false;
    bool crlfPending = false; // cleartext: a line ended; its CRLF goes before more text
    std::string blanks;       // cleartext: trailing blanks held until the line goes on

    // Verifying.
    std::vector<int> keysets;
    std::vector<Slot> slots;
    std::vector<Signature> signatures;
    std::vector<int> signatureSlot;
    std::vector<PgpSigResult> results;
    bool detached = false;
    // 0 means that no byte has been seen yet, and -1 that the input is text whose first non-blank
    // line is still awaited.
    int mode = 0; // 1 binary packets, 2 armored packets, 3 cleartext
    pgp::ArmorReader armor;
    Walk walk;
    std::uint64_t pushed = 0; // bytes taken, what inflating is measured against
    Bytes literalHead;        // the literal packet's format, name and date
    std::size_t literalHeadSize = 0;
    int literals = 0;
    int onePasses = 0;
    bool onePassOpen = false; // a one-pass packet not followed by its nested ones
    // Cleartext.
    int clearState = 0; // 0 BEGIN line, 1 headers, 2 text, 3 the signature's armor
    std::string line;
    // Lines of text hashed so far. Only its being zero or not matters: the first line is hashed
    // without a CR LF before it.
    int clearLines = 0;
    std::vector<int> headerHashes;

    ~SigRecord() {
        for (Bytes* b : {&out, &literal}) {
            b->resize(b->capacity());
            wipe(b->data(), b->size());
        }
    }
};

// Handles of this kind are odd numbers, and other record types share the envelope kind, so the
// magic and the stored handle must agree before the cast down to SigRecord. On a mismatch the use
// is given back at once.
SigRecord* resolve(int handle, RecordUse& use) noexcept {
    if (handle == 0 || (handle & 1) == 0) return nullptr;
    auto* head = static_cast<envelope::RecordHead*>(use.acquire(HandleKind::envelope, handle));
    if (head == nullptr || head->magic != envelope::PGPSIG_MAGIC || head->handle != handle) {
        use.release();
        return nullptr;
    }
    return static_cast<SigRecord*>(head);
}

// Runs f with the record held in use and its mutex locked, so calls on one handle take turns. The
// mutex is not recursive: f must not call an exported function on the same handle, or it would
// wait for itself.
template <class F> int withSig(int handle, F&& f) noexcept {
    RecordUse use;
    SigRecord* r = resolve(handle, use);
    if (r == nullptr) return STATUS_BAD_ARG1;
    return guarded([&] {
        std::lock_guard guard(r->lock);
        return f(r);
    });
}

void emit(SigRecord* r, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    r->out.insert(r->out.end(), p, p + n);
}

void emitText(SigRecord* r, const std::string& s) {
    emit(r, s.data(), s.size());
}

// Packets out, armored when asked.
void emitPacket(SigRecord* r, const std::uint8_t* data, std::size_t n) {
    // A cleartext signature is text by nature, so its packet is armored even if the armor flag was
    // not given.
    if ((r->flags & PGP_SIG_ARMOR) != 0 || (r->flags & PGP_SIG_CLEARTEXT) != 0) {
        std::string text;
        r->armorOut.add(data, n, &text);
        emitText(r, text);
    } else {
        emit(r, data, n);
    }
}

void emitPacket(SigRecord* r, const Bytes& packet) {
    emitPacket(r, packet.data(), packet.size());
}

// Text as a text signature hashes it: every line break CR LF.
template <class Sink>
void canonicalText(bool* lastWasCr, const std::uint8_t* p, std::size_t n, Sink&& sink) {
    // Passes input through in runs and slips a CR in before a bare LF. "a\nb\r\n" reaches the sink
    // as "a", "\r" and "\nb\r\n". A CR that stands alone is left as it is.
    std::size_t from = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != '\n') continue;
        // For an LF at the very start of a push the byte before it came in the previous push,
        // which is what lastWasCr remembers.
        const bool cr = i > 0 ? p[i - 1] == '\r' : *lastWasCr;
        if (!cr) {
            sink(p + from, i - from);
            sink(reinterpret_cast<const std::uint8_t*>("\r"), 1);
            from = i;
        }
    }
    sink(p + from, n - from);
    // An empty push must not reset the flag: the CR before it may still be followed by an LF.
    if (n > 0) *lastWasCr = p[n - 1] == '\r';
}

bool isBlank(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The digest a signature covers: the data's hash, then its hashed part and the trailer.
void finalDigest(Hasher* h, const Bytes& hashed, std::uint8_t* digest) {
    // Ends h, so the caller passes a copy if the running hash is needed again. The trailer gives
    // the length of the hashed part: for 35 bytes it is 04 FF 00 00 00 23.
    h->add(hashed.data(), hashed.size());
    std::uint8_t trailer[6] = {4, 0xFF};
    store32be(trailer + 2, static_cast<std::uint32_t>(hashed.size()));
    h->add(trailer, sizeof trailer);
    h->end(digest);
}

// ---- signing ----

void signData(SigRecord* r, const std::uint8_t* p, std::size_t n) {
    Hasher& h = r->slots[0].hash;
    if ((r->flags & PGP_SIG_CLEARTEXT) != 0) {
        // Lines: dash-escaped out; hashed without trailing blanks, joined by CR LF.
        for (std::size_t i = 0; i < n;) {
            const auto* nl = static_cast<const std::uint8_t*>(std::memchr(p + i, '\n', n - i));
            const std::size_t end = nl == nullptr ? n : static_cast<std::size_t>(nl - p);
            if (end > i) {
                // The escape goes to the output only and the hash gets the line as it was: "-x" is
                // written as "- -x". lineStart keeps a dash at the start of a later push from
                // being escaped in mid-line.
                if (r->lineStart && p[i] == '-') emitText(r, "- ");
                r->lineStart = false;
                r->lineHasBytes = true;
                emit(r, p + i, end - i);
                // Blanks at the end of a piece may be trailing or may be followed by more text,
                // possibly in the next push. With "ab " and then "c", "ab" is hashed and the blank
                // held; the second push hashes the blank and then "c". A line break instead
                // discards it.
                std::size_t last = end;
                while (last > i && isBlank(p[last - 1])) --last;
                if (last > i) {
                    if (r->crlfPending) h.add("\r\n", 2);
                    r->crlfPending = false;
                    h.add(r->blanks.data(), r->blanks.size());
                    r->blanks.clear();
                    h.add(p + i, last - i);
                }
                r->blanks.append(reinterpret_cast<const char*>(p + last), end - last);
            }
            if (nl == nullptr) break;
            emitText(r, "\n");
            // A line's CR LF is hashed only when another line follows. For "a\n\nb" the second
            // break adds the first CR LF and the text "b" the second, giving "a\r\n\r\nb". The
            // break after the last line stays out of the hash, which clearLine() mirrors when
            // verifying.
            if (r->crlfPending) h.add("\r\n", 2);
            r->crlfPending = true;
            r->blanks.clear();
            r->lineStart = true;
            r->lineHasBytes = false;
            i = end + 1;
        }
        return;
    }
    const bool inline_ = (r->flags & PGP_SIG_INLINE) != 0;
    // Literal data goes out in partial chunks of 2^16 bytes (only the first carries the packet's
    // tag), straight from the input: only a chunk's unfinished tail is held.
    auto literal = [&](const std::uint8_t* q, std::size_t k) {
        while (k > 0) {
            // literal stays shorter than a chunk between calls, so need is at least 1 and the loop
            // makes progress.
            const std::size_t need = LITERAL_CHUNK - r->literal.size();
            if (k < need) {
                r->literal.insert(r->literal.end(), q, q + k);
                return;
            }
            // 0xF0 is the partial length for 2^16 bytes. The first chunk sends both octets; later
            // ones start at the length, since a tag there would be read as part of the data.
            const std::uint8_t header[2] = {0xC0 | pgp::TAG_LITERAL, 0xF0};
            const bool first = r->literals++ == 0;
            emitPacket(r, first ? header : header + 1, first ? 2 : 1);
            emitPacket(r, r->literal.data(), r->literal.size());
            emitPacket(r, q, need);
            r->literal.clear();
            q += need;
            k -= need;
        }
    };
    if ((r->flags & PGP_SIG_TEXT) != 0) {
        // Text literal data is held as canonical text, what the signature covers.
        canonicalText(&r->lastWasCr, p, n, [&](const std::uint8_t* q, std::size_t k) {
            h.add(q, k);
            if (inline_) literal(q, k);
        });
    } else {
        h.add(p, n);
        if (inline_) literal(p, n);
    }
}

int signatureType(int flags) {
    return (flags & (PGP_SIG_TEXT | PGP_SIG_CLEARTEXT)) != 0 ? 1 : 0;
}

int finishSigning(SigRecord* r) {
    const int type = signatureType(r->flags);
    const Bytes hashed =
        pgp::hashedPart(type, r->signerAlgorithm, r->hashAlgorithm, r->fingerprint, r->created, {});
    // An unfinished last line gets its break before the armor begins. That break is not signed, so
    // the digest is the same with or without it.
    if ((r->flags & PGP_SIG_CLEARTEXT) != 0 && r->lineHasBytes) emitText(r, "\n");
    std::uint8_t digest[64];
    finalDigest(&r->slots[0].hash, hashed, digest);
    Bytes body;
    if (int status = pgp::signatureBody(r->signer, r->signerAlgorithm, r->hashAlgorithm, hashed,
                                        digest, r->slots[0].hash.outputSize, &body);
        status != STATUS_OK)
        return status;
    Bytes packet;
    if ((r->flags & PGP_SIG_INLINE) != 0) { // the literal packet's last piece
        // Without an earlier chunk the literal data is a packet of known length. Otherwise this is
        // the final chunk, which needs a plain length and no tag: the header is written with a
        // dummy tag and its first octet removed. The chunk may have length 0, and is still needed
        // to end the partial packet.
        if (r->literals == 0) {
            pgp::writePacketHeader(&packet, pgp::TAG_LITERAL, r->literal.size());
        } else {
            pgp::writePacketHeader(&packet, 0, r->literal.size());
            packet.erase(packet.begin());
        }
        packet.insert(packet.end(), r->literal.begin(), r->literal.end());
    }
    pgp::writePacketHeader(&packet, pgp::TAG_SIGNATURE, body.size());
    packet.insert(packet.end(), body.begin(), body.end());
    // A signature on its own starts its armor here. A signed message opened its armor in
    // startSigning(), before the one-pass packet, so the end line below has to name "MESSAGE" for
    // it.
    if ((r->flags & PGP_SIG_CLEARTEXT) != 0) {
        std::string text;
        r->armorOut.begin(&text, "SIGNATURE");
        emitText(r, text);
    } else if ((r->flags & PGP_SIG_ARMOR) != 0 && (r->flags & PGP_SIG_INLINE) == 0) {
        std::string text;
        r->armorOut.begin(&text, "SIGNATURE");
        emitText(r, text);
    }
    emitPacket(r, packet);
    if ((r->flags & (PGP_SIG_ARMOR | PGP_SIG_CLEARTEXT)) != 0) {
        std::string text;
        r->armorOut.end(&text, (r->flags & PGP_SIG_INLINE) != 0 ? "MESSAGE" : "SIGNATURE");
        emitText(r, text);
    }
    return STATUS_OK;
}

// What goes before the data: the one-pass packet and the literal packet's first bytes, or the
// cleartext's header.
void startSigning(SigRecord* r) {
    // Called once, before the first data is handled. Its output has to come first: a reader needs
    // the hash algorithm before the text, since the text is hashed as it passes.
    if ((r->flags & PGP_SIG_CLEARTEXT) != 0) {
        emitText(r, std::string("-----BEGIN PGP SIGNED MESSAGE-----\nHash: ") +
                        pgp::hashArmorName(r->hashAlgorithm) + "\n\n");
        return;
    }
    if ((r->flags & PGP_SIG_INLINE) == 0) return;
    if ((r->flags & PGP_SIG_ARMOR) != 0) {
        std::string text;
        r->armorOut.begin(&text, "MESSAGE");
        emitText(r, text);
    }
    Bytes ops;
    // The 13 octets are version 3, signature type, hash, public-key algorithm, the eight-byte key
    // ID and the nesting flag. finishVerifying() compares type, hash and key ID with the signature
    // that follows the data.
    pgp::writePacketHeader(&ops, pgp::TAG_ONE_PASS, 13);
    ops.insert(ops.end(), {3, static_cast<std::uint8_t>(signatureType(r->flags)),
                           static_cast<std::uint8_t>(pgp::hashNumber(r->hashAlgorithm)),
                           static_cast<std::uint8_t>(
                               r->signerAlgorithm == ALGO_ED25519 ? pgp::PK_EDDSA : pgp::PK_RSA)});
    ops.insert(ops.end(), r->fingerprint + 12, r->fingerprint + 20);
    // 1 says that no further one-pass packet follows and the data comes next.
    ops.push_back(1);
    emitPacket(r, ops);
    // The literal body begins with its format, the file name and date.
    const std::size_t nameLength = std::min<std::size_t>(r->fileName.size(), 255);
    // This head goes straight into the literal buffer and not through signData(), because the
    // signature covers the data alone. With a five-letter name it is 1 + 1 + 5 + 4 = 11 bytes, so
    // the first chunk has room for 65525 bytes of data.
    r->literal.push_back((r->flags & PGP_SIG_TEXT) != 0 ? 't' : 'b');
    r->literal.push_back(static_cast<std::uint8_t>(nameLength));
    r->literal.insert(r->literal.end(), r->fileName.begin(),
                      r->fileName.begin() + static_cast<std::ptrdiff_t>(nameLength));
    std::uint8_t t[4];
    store32be(t, static_cast<std::uint32_t>(r->fileTime));
    r->literal.insert(r->literal.end(), t, t + 4);
}

// ---- verifying ----

// The keys of the keysets are walked for the signature's issuer; its status as the key reader
// reports the key (revoked, expired, unbound) when it is refused.
int checkSignature(SigRecord* r, const Signature& s, Hasher* h, PgpSigResult* out) {
    // The facts from the signature are copied before anything can fail, so that a caller can still
    // show the claimed issuer and hash of a refused signature. weakHash is only reported and does
    // not change the verdict.
    std::memset(out, 0, sizeof *out);
    out->signatureType = s.type;
    out->publicKeyAlgorithm = s.publicKeyAlgorithm;
    out->hashAlgorithm = s.hashAlgorithm;
    out->weakHash = s.hashAlgorithm == ALGO_SHA || s.hashAlgorithm == ALGO_RIPEMD160;
    out->created = s.created;
    std::memcpy(out->keyId, s.keyId, 8);
    if (s.haveFingerprint) std::memcpy(out->issuerFingerprint, s.fingerprint, 20);
    out->haveIssuerFingerprint = s.haveFingerprint;
    if (s.hashAlgorithm == ALGO_NONE || s.criticalUnknown) return STATUS_BAD_DATA;
    if (s.publicKeyAlgorithm != pgp::PK_EDDSA &&
        (s.publicKeyAlgorithm < 1 || s.publicKeyAlgorithm > 3))
        return STATUS_UNSUPPORTED_KEY;
    if (!s.haveKeyId) return STATUS_NOT_FOUND;
    std::uint8_t digest[64];
    // Computed once for all candidate keys, as it does not depend on the key. This ends h, so the
    // caller has to hand over its own copy.
    finalDigest(h, s.hashed, digest);
    int found = STATUS_NOT_FOUND;
    for (int keyset : r->keysets) {
        int walked = 0;
        // Each keyset is walked from its first entry, in the order the keysets were added, and for
        // at most MAX_WALK entries.
        for (const char* request = KEYSET_GET_FIRST; walked < MAX_WALK;
             request = KEYSET_GET_NEXT, ++walked) {
            int key = 0;
            // A status other than OK need not end the walk: the reader may refuse a key, say as
            // revoked, and its details can still be matched to the issuer. Only STATUS_NOT_FOUND
            // marks the end of the keyset.
            const int status = cryptGetKeyEx(keyset, &key, request, ARG_NONE_STRING);
            if (status == STATUS_NOT_FOUND) break;
            // Lack of memory or of a lock says nothing about the signer, so it is returned at once
            // and not turned into a missing key.
            if (status == STATUS_NO_MEMORY || status == STATUS_NO_LOCK) return status;
            // The full fingerprint decides when the signature names one; the eight-byte key ID is
            // the fallback. Keys whose fingerprint is not 20 bytes long cannot match.
            PgpKeyDetails d;
            const bool match =
                cryptQueryKeysetPgpKey(keyset, &d) == STATUS_OK && d.fingerprintLength == 20 &&
                (s.haveFingerprint ? std::memcmp(d.fingerprint, s.fingerprint, 20) == 0
                                   : std::memcmp(d.fingerprint + 12, s.keyId, 8) == 0);
            if (!match) {
                if (key != 0) (void)cryptDestroyContext(key);
                continue;
            }
            std::memcpy(out->signerFingerprint, d.fingerprint, 20);
            (void)cryptQueryKeysetUserId(keyset, 0, out->userId, sizeof out->userId);
            KeysetEntry entry;
            const bool before = cryptQueryKeysetEntry(keyset, &entry) == STATUS_OK &&
                                entry.creationTime > s.created;
            // A key refused by the reader keeps that status as the result and its signature is not
            // tried at all; only a usable key goes through the tests below.
            int result = status;
            if (status == STATUS_OK) {
                QueryInfo q;
                const int algorithm =
                    cryptQueryContext(key, &q) == STATUS_OK ? q.algorithm : ALGO_NONE;
                // keyFlags of -1 skips this test. It comes before the cryptographic check, so a
                // key not meant for signing is reported as such even if the signature is correct.
                if (d.keyFlags != -1 && (d.keyFlags & PGP_KEY_SIGN) == 0) {
                    result = STATUS_NOT_SIGNING_KEY;
                } else if (before) {
                    result = STATUS_BAD_SIGNATURE; // made before the key was
                } else if (algorithm == ALGO_RSA && s.publicKeyAlgorithm <= 3) {
                    int bits = 0;
                    (void)cryptQueryKeyDetails(key, &bits, nullptr, 0);
                    // Numbers lose their leading zeros in the packet, while the check wants a
                    // block as long as the modulus. For 2048 bits k is 256, and a 255-byte value
                    // is copied to offset 1 behind a zero byte. A value longer than k is refused
                    // without a check.
                    const std::size_t k = static_cast<std::size_t>(bits + 7) / 8;
                    Bytes block(k);
                    result = STATUS_BAD_SIGNATURE;
                    if (s.value[0].size() <= k && k > 0) {
                        std::copy(s.value[0].begin(), s.value[0].end(),
                                  block.end() - static_cast<std::ptrdiff_t>(s.value[0].size()));
                        const SignatureParams p = {s.hashAlgorithm, SIGNATURE_PKCS1, ARG_DEFAULT,
                                                   1};
                        result = cryptCheckSignatureRaw(block.data(), static_cast<int>(k), key, &p,
                                                        digest, h->outputSize);
                    }
                } else if (algorithm == ALGO_ED25519 && s.publicKeyAlgorithm == pgp::PK_EDDSA) {
                    // Both halves are right-aligned in their 32 bytes for the same reason: a
                    // 31-byte first number starts at offset 1, a 31-byte second one at offset 33.
                    std::uint8_t rs[64] = {};
                    std::copy(s.value[0].begin(), s.value[0].end(),
                              rs + 32 - static_cast<std::ptrdiff_t>(s.value[0].size()));
                    std::copy(s.value[1].begin(), s.value[1].end(),
                              rs + 64 - static_cast<std::ptrdiff_t>(s.value[1].size()));
                    const SignatureParams p = {ARG_DEFAULT, SIGNATURE_ED25519, ARG_DEFAULT, 0};
                    result = cryptCheckSignatureRaw(rs, 64, key, &p, digest, h->outputSize);
                } else {
                    result = STATUS_BAD_SIGNATURE; // the key is of another algorithm
                }
                // Expiry is looked at only once the signature has verified, so a false one is
                // never reported as merely expired. Created at 1000 with a lifetime of 60, it
                // counts as expired from 1060 on; a lifetime of 0 means no limit.
                if (result == STATUS_OK && s.expiresAfter > 0 &&
                    s.created + s.expiresAfter <= static_cast<long long>(std::time(nullptr)))
                    result = STATUS_SIGNATURE_EXPIRED;
            } else if (status == STATUS_BAD_SIGNATURE) {
                result = STATUS_KEY_UNBOUND; // the key's own binding does not verify
            }
            // The first key that matches the issuer settles the result, good or bad; neither the
            // rest of this keyset nor the next one is tried.
            if (key != 0) (void)cryptDestroyContext(key);
            return result;
        }
    }
    return found;
}

int addSignaturePacket(SigRecord* r, const std::uint8_t* body, std::size_t size) {
    if (r->signatures.size() >= static_cast<std::size_t>(pgp::MAX_SIGNATURES))
        return STATUS_BAD_DATA;
    Signature s;
    int status = pgp::parseSignature(body, size, &s);
    if (status == STATUS_UNSUPPORTED_KEY) status = STATUS_BAD_DATA; // versions 3, 5 and 6
    if (status != STATUS_OK) return status;
    r->signatures.push_back(std::move(s));
    return STATUS_OK;
}

// Feeds data to every slot, canonicalised for text slots.
void hashData(SigRecord* r, const std::uint8_t* p, std::size_t n) {
    bool anyText = false;
    for (Slot& s : r->slots) {
        if (s.text)
            anyText = true;
        else
            s.hash.add(p, n);
    }
    if (!anyText) return;
    // Every text slot sees the same bytes, so each starts from the same remembered state and ends
    // in the same one. It is stored back only after the loop; storing it earlier would give the
    // second slot the wrong previous byte.
    bool cr = r->lastWasCr;
    for (Slot& s : r->slots) {
        if (!s.text) continue;
        cr = r->lastWasCr;
        canonicalText(&cr, p, n, [&](const std::uint8_t* q, std::size_t k) { s.hash.add(q, k); });
    }
    r->lastWasCr = cr;
}

int onePassPacket(SigRecord* r, const std::uint8_t* b, std::size_t n) {
    // One-pass packets are accepted only ahead of the literal data, since the hash each one
    // announces has to run from the first data byte.
    if (n != 13 || b[0] != 3 || r->literals > 0 || r->onePasses >= pgp::MAX_SIGNATURES)
        return STATUS_BAD_DATA;
    if (b[1] != 0 && b[1] != 1) return STATUS_BAD_DATA;
    Slot slot;
    slot.type = b[1];
    slot.text = b[1] == 1;
    slot.publicKeyAlgorithm = b[3];
    std::memcpy(slot.keyId, b + 4, 8);
    const int algorithm = pgp::hashAlgorithm(b[2]);
    if (algorithm == ALGO_NONE || slot.hash.start(algorithm) != STATUS_OK) return STATUS_BAD_DATA;
    r->slots.push_back(slot);
    ++r->onePasses;
    r->onePassOpen = b[12] == 0; // a nested one follows
    return STATUS_OK;
}

// Literal data bytes: its head first (format, name, date), then the data, hashed and given out.
void literalBytes(SigRecord* r, const std::uint8_t* p, std::size_t n) {
    // Collected byte by byte, as the head may be split over several pushes. Its size is known from
    // the second byte on: a name of five bytes gives 2 + 5 + 4 = 11. Until then literalHeadSize is
    // 0 and keeps the loop going.
    while (n > 0 && (r->literalHeadSize == 0 || r->literalHead.size() < r->literalHeadSize)) {
        r->literalHead.push_back(*p++);
        --n;
        if (r->literalHead.size() == 2) r->literalHeadSize = 2 + r->literalHead[1] + 4;
    }
    if (n == 0) return;
    // The head is neither hashed nor given out; startSigning() leaves it out of the hash in the
    // same way.
    hashData(r, p, n);
    emit(r, p, n);
}

int runWalk(SigRecord* r, Walk* w);

struct Level {
    SigRecord* r;
    Walk* w;
};

// The inflated bytes of a compressed packet, walked as its own level.
int innerBytes(void* context, const std::uint8_t* data, std::size_t length) {
    // Called by the inflater with each piece of output, which closes the circle runWalk(),
    // compressedBytes(), innerBytes(), runWalk(). Only the inner level's buffer grows here, so the
    // outer level's pointer into its own packets stays valid meanwhile.
    const auto* l = static_cast<Level*>(context);
    l->w->packets.insert(l->w->packets.end(), data, data + length);
    return runWalk(l->r, l->w);
}

// Compressed bytes (its algorithm first) through the messages' inflater and its caps.
int compressedBytes(SigRecord* r, Walk* w, const std::uint8_t* p, std::size_t n) {
    // The first octet of the packet names the algorithm, and it may arrive alone, in which case
    // the next test returns until data follows.
    if (w->compression < 0) {
        if (n == 0) return STATUS_OK;
        w->compression = *p++;
        --n;
        const int status = pgpmsg::startInflate(w->compression, &w->inflater);
        if (status == STATUS_NO_ALGO) return STATUS_UNSUPPORTED_COMPRESSION; // BZip2
        if (status < 0) return status;
    }
    // Zero bytes at a valid pointer mean that nothing has come yet. A null pointer with zero bytes
    // is the signal for the end of the compressed data and must reach the inflater.
    if (n == 0 && p != nullptr) return STATUS_OK;
    Level level{r, w->inner.get()};
    // Expansion is measured against all bytes pushed so far, not against this packet, and is also
    // capped by PGP_INFLATE_MAX. The count in w->inflated runs over the whole packet, so splitting
    // the input does not restart it.
    return pgpmsg::inflateCapped(w->inflater.get(), p, n, r->pushed, PGP_INFLATE_MAX, &w->inflated,
                                 &w->inflateEnded, innerBytes, &level);
}

// The end of a level's input: a compressed packet running to it is complete, and nothing
// is left half read.
int finishWalk(SigRecord* r, Walk* w) {
    // A compressed packet without a length has no end that runWalk() could see, so it is closed
    // here. The order counts: the inflater is flushed first, as that may still deliver packets,
    // then the inner level is checked for completeness, and only then is it dropped.
    if (w->packetState == 3 && w->current.indeterminate) {
        if (w->compression < 0) return STATUS_BAD_DATA;
        if (int status = compressedBytes(r, w, nullptr, 0); status != STATUS_OK) return status;
        if (!w->inflateEnded) return STATUS_BAD_DATA;
        if (int status = finishWalk(r, w->inner.get()); status != STATUS_OK) return status;
        w->inner.reset();
        w->inflater.reset();
        w->packetState = 0;
    }
    // An open packet or unread bytes at this point mean that the input was cut short.
    if (w->packetState != 0 || w->packetPos != w->packets.size()) return STATUS_BAD_DATA;
    return STATUS_OK;
}

// Walks the decoded packets of one level as far as they go.
int runWalk(SigRecord* r, Walk* w) {
    // A state machine that can stop at any byte: breaking out of the loop means that more input is
    // needed, and the state in w lets the next call go on from there. An error returns at once,
    // and the push or finish that led here makes it final for the handle.
    const bool cleartext = r->mode == 3;
    for (;;) {
        const std::uint8_t* p = w->packets.data() + w->packetPos;
        const std::size_t avail = w->packets.size() - w->packetPos;
        if (w->packetState == 0) {
            bool bad = false;
            pgp::PacketHeader h;
            if (!pgp::readPacketHeader(p, avail, &h, &bad)) {
                if (bad) return STATUS_BAD_DATA;
                break;
            }
            w->packetPos += h.headerSize;
            w->current = h;
            w->remaining = h.length;
            if (h.tag == pgp::TAG_LITERAL && !cleartext) {
                // One literal packet for the whole message, compressed levels included, because
                // the count is kept in r and not in w. At least one one-pass packet must precede
                // it, and the last of them must have closed the nesting.
                if (r->literals > 0 || r->onePasses == 0 || r->onePassOpen) return STATUS_BAD_DATA;
                ++r->literals;
                w->packetState = 2;
            } else if (h.tag == pgp::TAG_SIGNATURE || (h.tag == pgp::TAG_ONE_PASS && !cleartext) ||
                       h.tag == pgp::TAG_MARKER) {
                // These packets are buffered whole before they are used, so their length must be
                // known and is limited.
                if (h.partial || h.length > pgp::MAX_SIGNATURE_PACKET) return STATUS_BAD_DATA;
                if (h.tag == pgp::TAG_SIGNATURE && !cleartext && r->literals == 0)
                    return STATUS_BAD_DATA; // signatures before the data: not one-pass
                w->packetState = 1;
            } else if (h.tag == pgp::TAG_COMPRESSED && !cleartext) {
                // Each compressed level calls runWalk() again, so this limit also bounds the
                // recursion.
                if (w->depth >= pgpmsg::MAX_NESTING) return STATUS_BAD_DATA;
                w->compression = -1;
                w->inflateEnded = false;
                w->inflated = 0;
                w->inner = std::make_unique<Walk>();
                w->inner->depth = w->depth + 1;
                w->packetState = 3;
            } else {
                return STATUS_BAD_DATA;
            }
            continue;
        }
        if (w->packetState == 1) {
            // Nothing is consumed until the whole body is there. A marker packet then passes
            // without action.
            if (avail < w->remaining) break;
            int status = STATUS_OK;
            if (w->current.tag == pgp::TAG_SIGNATURE)
                status = addSignaturePacket(r, p, w->remaining);
            else if (w->current.tag == pgp::TAG_ONE_PASS)
                status = onePassPacket(r, p, w->remaining);
            if (status != STATUS_OK) return status;
            w->packetPos += w->remaining;
            w->packetState = 0;
            continue;
        }
        if (w->packetState == 3 && w->current.indeterminate) { // to the end of the input
            if (avail == 0) break;
            if (int status = compressedBytes(r, w, p, avail); status != STATUS_OK) return status;
            w->packetPos += avail;
            continue;
        }
        // Literal or compressed data, possibly in partial chunks.
        if (w->remaining == 0) {
            // The compressed packet has reached its declared end. The inflater must agree that its
            // stream is over, and the inner packets must be complete too.
            if (!w->current.partial && w->packetState == 3) {
                if (w->compression < 0) return STATUS_BAD_DATA;
                if (int status = compressedBytes(r, w, nullptr, 0); status != STATUS_OK)
                    return status;
                if (!w->inflateEnded) return STATUS_BAD_DATA;
                if (int status = finishWalk(r, w->inner.get()); status != STATUS_OK) return status;
                w->inner.reset();
                w->inflater.reset();
                w->packetState = 0;
                continue;
            }
            if (!w->current.partial) {
                // The shortest head, with an empty name, has 2 + 0 + 4 = 6 bytes; a packet that
                // ends inside its head is refused.
                if (r->literalHead.size() < 6 || r->literalHead.size() < r->literalHeadSize)
                    return STATUS_BAD_DATA;
                w->packetState = 0;
                continue;
            }
            bool bad = false;
            pgp::PacketHeader h;
            // The chunk is used up and another was promised, so the next octets are its length. If
            // they are not all there yet, the loop stops and tries again on the next call.
            if (!pgp::readPartialLength(p, avail, &h, &bad)) break;
            w->packetPos += h.headerSize;
            w->current.partial = h.partial;
            w->remaining = h.length;
            continue;
        }
        if (avail == 0) break;
        const std::size_t n = std::min(avail, w->remaining);
        if (w->packetState == 3) {
            if (int status = compressedBytes(r, w, p, n); status != STATUS_OK) return status;
        } else {
            literalBytes(r, p, n);
        }
        w->packetPos += n;
        w->remaining -= n;
    }
    // Erasing the front moves everything behind it, so it is done only when the buffer is used up
    // or more than 65536 bytes have gathered in front.
    if (w->packetPos > 65536 || w->packetPos == w->packets.size()) {
        w->packets.erase(w->packets.begin(),
                         w->packets.begin() + static_cast<std::ptrdiff_t>(w->packetPos));
        w->packetPos = 0;
    }
    return STATUS_OK;
}

// One cleartext line (its line break gone).
int clearLine(SigRecord* r, std::string l) {
    if (r->clearState == 0) {
        l = pgp::trimmed(std::move(l));
        if (l.empty()) return STATUS_OK;
        return l == "-----BEGIN PGP SIGNED MESSAGE-----" ? (r->clearState = 1, STATUS_OK)
                                                         : STATUS_BAD_DATA;
    }
    if (r->clearState == 1) {
        l = pgp::trimmed(std::move(l));
        if (l.empty()) {
            // The blank line ends the headers. The hashes have to start now, since the text is not
            // kept and the signature that says which one is needed comes after it.
            std::vector<int> wanted = r->headerHashes;
            if (wanted.empty()) // no header: any hash the signature may name
                wanted = {ALGO_SHA, ALGO_SHA224, ALGO_SHA256, ALGO_SHA384, ALGO_SHA512};
            for (int a : wanted) {
                Slot s;
                s.text = true;
                if (s.hash.start(a) != STATUS_OK) return STATUS_BAD_DATA;
                r->slots.push_back(s);
            }
            r->clearState = 2;
            return STATUS_OK;
        }
        if (l.compare(0, 6, "Hash: ") != 0) return STATUS_OK; // other headers are not used
        // Takes a list such as "Hash: SHA256, SHA512" apart at the commas and drops the blanks
        // before a name. An unknown name refuses the message, while a repeated one is ignored, so
        // each algorithm gets one slot.
        for (std::size_t at = 6; at < l.size();) {
            std::size_t comma = l.find(',', at);
            if (comma == std::string::npos) comma = l.size();
            std::string name = l.substr(at, comma - at);
            while (!name.empty() && name.front() == ' ') name.erase(name.begin());
            int algorithm = ALGO_NONE;
            for (int a :
                 {ALGO_SHA, ALGO_RIPEMD160, ALGO_SHA224, ALGO_SHA256, ALGO_SHA384, ALGO_SHA512})
                if (name == pgp::hashArmorName(a)) algorithm = a;
            if (algorithm == ALGO_NONE) return STATUS_BAD_DATA;
            if (std::find(r->headerHashes.begin(), r->headerHashes.end(), algorithm) ==
                r->headerHashes.end()) {
                if (r->headerHashes.size() >= 6) return STATUS_BAD_DATA;
                r->headerHashes.push_back(algorithm);
            }
            at = comma + 1;
        }
        return STATUS_OK;
    }
    if (r->clearState == 2) {
        // Compared before the dash escape is removed: a text line with these words arrives as "-
        // -----BEGIN..." and so is not taken for the real armor line.
        if (pgp::trimmed(l) == "-----BEGIN PGP SIGNATURE-----") {
            r->clearState = 3;
            // The line has been consumed by now, but the armor reader needs to see it, so it is
            // fed again with its line break.
            const std::string begin = "-----BEGIN PGP SIGNATURE-----\n";
            return r->armor.feed(reinterpret_cast<const std::uint8_t*>(begin.data()), begin.size(),
                                 &r->walk.packets);
        }
        if (!l.empty() && l[0] == '-') {
            // Signed text has its leading dashes escaped, so a line starting with a dash but not
            // with "- " cannot be text.
            if (l.compare(0, 2, "- ") != 0) return STATUS_BAD_DATA;
            l.erase(0, 2);
        }
        // Output and hash differ here: "ab  \r" is given out as "ab  " with an LF, while only "ab"
        // is hashed, since a cleartext signature does not cover trailing blanks.
        std::string text = l;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        std::size_t last = text.size();
        while (last > 0 && isBlank(static_cast<std::uint8_t>(text[last - 1]))) --last;
        for (Slot& s : r->slots) {
            // CR LF goes before each line but the first and not after it, so the last line's break
            // stays out of the hash, as in signData().
            if (r->clearLines > 0) s.hash.add("\r\n", 2);
            s.hash.add(text.data(), last);
        }
        ++r->clearLines;
        emitText(r, text + "\n");
        return STATUS_OK;
    }
    return STATUS_OK;
}

int pushMessage(SigRecord* r, const std::uint8_t* p, std::size_t n) {
    if (r->mode == 0 && n > 0) // binary packets begin with a tag byte, its high bit set
        r->mode = (p[0] & 0x80) != 0 ? 1 : -1;
    // The first line may come in pieces; they gather in r->line, within MAX_LINE, until an LF
    // arrives. Blank lines before it are skipped.
    while (r->mode == -1 && n > 0) {
        // Text: its first line that is not blank tells armored packets from a cleartext.
        const auto* nl = static_cast<const std::uint8_t*>(std::memchr(p, '\n', n));
        const std::size_t end = nl == nullptr ? n : static_cast<std::size_t>(nl - p);
        if (r->line.size() + end > pgp::MAX_LINE) return STATUS_BAD_DATA;
        r->line.append(reinterpret_cast<const char*>(p), end);
        if (nl == nullptr) return STATUS_OK;
        p += end + 1;
        n -= end + 1;
        std::string first = pgp::trimmed(std::move(r->line));
        r->line.clear();
        if (first.empty()) continue;
        first += '\n';
        const auto* text = reinterpret_cast<const std::uint8_t*>(first.data());
        if (first == "-----BEGIN PGP SIGNED MESSAGE-----\n") {
            r->mode = 3;
            r->clearState = 1;
        } else {
            // The consumed line goes to the armor reader first, which sets its label; a label
            // other than "MESSAGE", a lone signature for instance, is refused here.
            r->mode = 2;
            if (int status = r->armor.feed(text, first.size(), &r->walk.packets);
                status != STATUS_OK)
                return status;
            if (r->armor.label != "MESSAGE") return STATUS_BAD_DATA;
        }
    }
    if (r->mode == 1) {
        r->walk.packets.insert(r->walk.packets.end(), p, p + n);
        return runWalk(r, &r->walk);
    }
    if (r->mode == 2) {
        if (int status = r->armor.feed(p, n, &r->walk.packets); status != STATUS_OK) return status;
        return runWalk(r, &r->walk);
    }
    // Cleartext: lines until the signature's armor, which then takes the rest.
    for (std::size_t i = 0; i < n;) {
        // From the signature's armor on, lines no longer matter here: all that is left of the
        // input goes to the armor reader in one piece.
        if (r->clearState == 3) {
            if (int status = r->armor.feed(p + i, n - i, &r->walk.packets); status != STATUS_OK)
                return status;
            return runWalk(r, &r->walk);
        }
        const auto* nl = static_cast<const std::uint8_t*>(std::memchr(p + i, '\n', n - i));
        const std::size_t end = nl == nullptr ? n : static_cast<std::size_t>(nl - p);
        if (r->line.size() + (end - i) > pgp::MAX_LINE) return STATUS_BAD_DATA;
        r->line.append(reinterpret_cast<const char*>(p + i), end - i);
        i = end;
        // The unfinished line waits in r->line for the next push, or for finishVerifying() if
        // there is none.
        if (nl == nullptr) break;
        ++i;
        std::string l = std::move(r->line);
        r->line.clear();
        if (int status = clearLine(r, std::move(l)); status != STATUS_OK) return status;
    }
    return STATUS_OK;
}

// Signatures matched to their hashes and checked; the first failure is the answer.
int finishVerifying(SigRecord* r) {
    if (!r->detached) {
        if (r->mode == 0 || r->mode == -1) return STATUS_BAD_DATA;
        // Input may end without a line break, and then the last line is still waiting to be
        // handled.
        if (r->mode == 3 && !r->line.empty()) {
            std::string last = std::move(r->line);
            r->line.clear();
            if (int status = clearLine(r, std::move(last)); status != STATUS_OK) return status;
        }
        if (r->mode == 3 && r->clearState != 3) return STATUS_BAD_DATA;
        if (r->mode >= 2) {
            // The extra LF completes a last armor line that came without one. What it decodes has
            // to be walked before the armor's own end and the packets' completeness are tested.
            if (int status =
                    r->armor.feed(reinterpret_cast<const std::uint8_t*>("\n"), 1, &r->walk.packets);
                status != STATUS_OK)
                return status;
            if (int status = runWalk(r, &r->walk); status != STATUS_OK) return status;
            if (int status = r->armor.finish(); status != STATUS_OK) return status;
        }
        if (int status = finishWalk(r, &r->walk); status != STATUS_OK) return status;
    }
    if (r->signatures.empty()) return STATUS_BAD_DATA;
    const std::size_t count = r->signatures.size();
    if (r->mode == 1 || r->mode == 2) {
        // One-pass: signature i answers the one-pass packet count-1-i.
        if (r->literals != 1 || count != r->slots.size()) return STATUS_BAD_DATA;
    }
    int answer = STATUS_OK;
    // Filled only after the structure has been accepted. cryptPgpSigFinish() takes an empty list
    // as the sign that the input failed before any signature was judged.
    r->results.assign(count, PgpSigResult{});
    for (std::size_t i = 0; i < count; ++i) {
        const Signature& s = r->signatures[i];
        // Each signature works on a copy of its slot's hash, because checkSignature() ends it and
        // a cleartext's slot may serve several signatures.
        Hasher h;
        bool have = false;
        if (r->mode == 1 || r->mode == 2) {
            // One-pass packets and signatures nest like brackets: of three, signature 0 belongs to
            // slot 2 and signature 2 to slot 0.
            const Slot& slot = r->slots[count - 1 - i];
            // A signature that contradicts its one-pass packet makes the message malformed, so
            // this ends the whole check and not just this signature's.
            if (slot.type != s.type || slot.hash.algorithm != s.hashAlgorithm ||
                std::memcmp(slot.keyId, s.keyId, 8) != 0)
                return STATUS_BAD_DATA;
            h = slot.hash;
            have = true;
        } else if (r->detached) {
            h = r->slots[i].hash;
            have = true;
        } else {
            for (const Slot& slot : r->slots)
                if (slot.hash.algorithm == s.hashAlgorithm && s.type == 1) {
                    h = slot.hash;
                    have = true;
                }
        }
        // Stands when no slot fits, as for a cleartext signature whose hash was not announced in
        // the header, or one that is not of the text type.
        int status = STATUS_BAD_DATA;
        if (have) status = checkSignature(r, s, &h, &r->results[i]);
        if (status == STATUS_NO_MEMORY || status == STATUS_NO_LOCK) return status;
        r->results[i].status = status;
        // Keeps the first failure but goes on, so that every signature has its own result for
        // cryptPgpSigQuery().
        if (answer == STATUS_OK) answer = status;
    }
    return answer;
}

int pushLocked(SigRecord* r, const std::uint8_t* p, std::size_t n) {
    if ((r->flags & PGP_SIG_SIGN) != 0) {
        if (r->signer == 0) return STATUS_NO_KEY;
        // What precedes the data is written on the first push, even an empty one, and not when the
        // signer is set.
        if (!r->started) startSigning(r);
        r->started = true;
        signData(r, p, n);
        return STATUS_OK;
    }
    r->started = true;
    // Counted before the bytes are walked, since the limit on inflating compares its output with
    // this number.
    r->pushed += n;
    if (r->detached) {
        hashData(r, p, n);
        return STATUS_OK;
    }
    return pushMessage(r, p, n);
}

} // namespace

extern "C" int cryptPgpSigCreate(int* handle, int flags) noexcept {
    if (handle == nullptr) return STATUS_BAD_ARG1;
    *handle = 0;
    // Signing needs exactly one of detached, inline or cleartext. Verifying takes no further
    // flags: the form is read from the input, or set by cryptPgpSigSetSignature(). The text flag
    // is refused with cleartext, which is a text signature anyway.
    const int direction = flags & (PGP_SIG_SIGN | PGP_SIG_VERIFY);
    const int kind = flags & (PGP_SIG_DETACHED | PGP_SIG_INLINE | PGP_SIG_CLEARTEXT);
    const int known = PGP_SIG_SIGN | PGP_SIG_VERIFY | PGP_SIG_ARMOR | PGP_SIG_DETACHED |
                      PGP_SIG_TEXT | PGP_SIG_INLINE | PGP_SIG_CLEARTEXT;
    const bool oneKind =
        kind == PGP_SIG_DETACHED || kind == PGP_SIG_INLINE || kind == PGP_SIG_CLEARTEXT;
    if ((flags & ~known) != 0 || (direction != PGP_SIG_SIGN && direction != PGP_SIG_VERIFY) ||
        (direction == PGP_SIG_SIGN && !oneKind) ||
        (direction == PGP_SIG_VERIFY && (flags & ~PGP_SIG_VERIFY) != 0) ||
        (kind == PGP_SIG_CLEARTEXT && (flags & PGP_SIG_TEXT) != 0))
        return STATUS_BAD_ARG2;
    return guarded([&] {
        auto* r = new SigRecord;
        r->flags = flags;
        const int status = envelope::registerHead(r, envelope::PGPSIG_MAGIC, handle);
        if (status != STATUS_OK) delete r;
        return status;
    });
}

extern "C" int cryptPgpSigDestroy(int handle) noexcept {
    if (handle == 0 || (handle & 1) == 0) return STATUS_BAD_ARG1;
    {
        // The inner block ends this use before the record is retired and deleted.
        RecordUse use;
        if (resolve(handle, use) == nullptr) return STATUS_BAD_ARG1;
    }
    auto* head = envelope::retireHead(handle, envelope::PGPSIG_MAGIC);
    if (head == nullptr) return STATUS_BAD_ARG1;
    unregisterRecord(HandleKind::envelope, handle);
    auto* r = static_cast<SigRecord*>(head);
    r->magic = 0;
    delete r;
    return STATUS_OK;
}

extern "C" int cryptPgpSigSetSigner(int handle, int context, const PgpSignParams* params) noexcept {
    return withSig(handle, [&](SigRecord* r) {
        // The signer can be set once, and not on a verifying handle.
        if ((r->flags & PGP_SIG_SIGN) == 0 || r->signer != 0) return STATUS_INITED;
        if (params == nullptr || params->fingerprint == nullptr) return STATUS_BAD_ARG3;
        QueryInfo q;
        if (cryptQueryContext(context, &q) != STATUS_OK ||
            (q.algorithm != ALGO_RSA && q.algorithm != ALGO_ED25519))
            return STATUS_BAD_ARG2;
        int hash = params->hashAlgorithm == ARG_DEFAULT ? ALGO_SHA256 : params->hashAlgorithm;
        // SHA-1 and RIPEMD-160 are read, never written.
        if (hash != ALGO_SHA256 && hash != ALGO_SHA384 && hash != ALGO_SHA512 &&
            hash != ALGO_SHA224)
            return STATUS_BAD_ARG3;
        // Both times are written as four octets, so larger values would be cut off without notice.
        if (params->created < 0 || params->created > 0xFFFFFFFFLL || params->fileTime < 0 ||
            params->fileTime > 0xFFFFFFFFLL)
            return STATUS_BAD_ARG3;
        Slot slot;
        if (int status = slot.hash.start(hash); status != STATUS_OK) return status;
        r->slots.assign(1, slot);
        r->hashAlgorithm = hash;
        // Only the handle is stored and the signature is made in cryptPgpSigFinish(), so the
        // context has to stay alive until then.
        r->signer = context;
        r->signerAlgorithm = q.algorithm;
        std::memcpy(r->fingerprint, params->fingerprint, 20);
        // A time of 0 means now.
        r->created =
            params->created != 0 ? params->created : static_cast<long long>(std::time(nullptr));
        if (params->fileName != nullptr) r->fileName = params->fileName;
        r->fileTime = params->fileTime;
        return STATUS_OK;
    });
}

extern "C" int cryptPgpSigAddKeyset(int handle, int keyset) noexcept {
    return withSig(handle, [&](SigRecord* r) {
        // Keysets may be added while data is already being pushed, since keys are looked up only
        // at the finish.
        if ((r->flags & PGP_SIG_VERIFY) == 0 || r->finished) return STATUS_INITED;
        if (r->keysets.size() >= 16) return STATUS_OVERFLOW;
        KeysetEntry e;
        // The query only tests the handle; any status other than a bad argument lets the keyset
        // in.
        if (const int status = cryptQueryKeysetEntry(keyset, &e); status == STATUS_BAD_ARG1)
            return STATUS_BAD_ARG2;
        // Stored as a handle, so the keyset must stay open until the finish has walked it.
        r->keysets.push_back(keyset);
        return STATUS_OK;
    });
}

extern "C" int cryptPgpSigSetSignature(int handle, const void* signature, int length) noexcept {
    return withSig(handle, [&](SigRecord* r) {
        // Has to come before the data: the signatures decide which hashes run, and data already
        // pushed could not be hashed again.
        if ((r->flags & PGP_SIG_VERIFY) == 0 || r->started || r->detached) return STATUS_INITED;
        if (signature == nullptr) return STATUS_BAD_ARG2;
        if (length <= 0 || static_cast<std::size_t>(length) > MAX_DETACHED) return STATUS_BAD_ARG3;
        const auto* p = static_cast<const std::uint8_t*>(signature);
        Bytes binary;
        // A binary packet starts with an octet whose high bit is set, which armor text does not.
        if ((p[0] & 0x80) == 0) {
            pgp::ArmorReader armor;
            int status = armor.feed(p, static_cast<std::size_t>(length), &binary);
            if (status == STATUS_OK)
                status = armor.feed(reinterpret_cast<const std::uint8_t*>("\n"), 1, &binary);
            if (status == STATUS_OK) status = armor.finish();
            if (status == STATUS_OK && armor.label != "SIGNATURE") status = STATUS_BAD_DATA;
            if (status != STATUS_OK) return status;
        } else {
            binary.assign(p, p + length);
        }
        std::size_t at = 0;
        while (at < binary.size()) {
            pgp::PacketHeader h;
            bool bad = false;
            // The length is compared with what is left after the header, by subtraction, so a huge
            // length cannot wrap around. The whole input is at hand here, so an incomplete header
            // is an error and not a reason to wait.
            if (!pgp::readPacketHeader(binary.data() + at, binary.size() - at, &h, &bad) ||
                h.partial || h.length > binary.size() - at - h.headerSize)
                return STATUS_BAD_DATA;
            at += h.headerSize;
            if (h.tag == pgp::TAG_SIGNATURE) {
                if (int status = addSignaturePacket(r, binary.data() + at, h.length);
                    status != STATUS_OK)
                    return status;
            } else if (h.tag != pgp::TAG_MARKER) {
                return STATUS_BAD_DATA;
            }
            at += h.length;
        }
        if (r->signatures.empty()) return STATUS_BAD_DATA;
        // Slot i is made for signature i, and finishVerifying() pairs them by index. Signatures
        // with the same hash still get a slot each.
        for (const Signature& s : r->signatures) {
            Slot slot;
            slot.text = s.type == 1;
            if ((s.type != 0 && s.type != 1) || slot.hash.start(s.hashAlgorithm) != STATUS_OK) {
                r->signatures.clear();
                r->slots.clear();
                return STATUS_BAD_DATA;
            }
            r->slots.push_back(slot);
        }
        r->detached = true;
        return STATUS_OK;
    });
}

extern "C" int cryptPgpSigPush(int handle, const void* data, int length) noexcept {
    return withSig(handle, [&](SigRecord* r) {
        if (data == nullptr && length != 0) return STATUS_BAD_ARG2;
        if (length < 0) return STATUS_BAD_ARG3;
        // An earlier failure is repeated before the finished state is looked at, so a broken
        // handle does not report STATUS_COMPLETE.
        if (r->failed < 0) return r->failed;
        if (r->finished) return STATUS_COMPLETE;
        const int status =
            pushLocked(r, static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
        if (status < 0) r->failed = status;
        return status;
    });
}

extern "C" int cryptPgpSigFinish(int handle) noexcept {
    return withSig(handle, [&](SigRecord* r) {
        if (r->failed < 0) return r->failed;
        if (r->finished) return STATUS_COMPLETE;
        int status = STATUS_OK;
        if ((r->flags & PGP_SIG_SIGN) != 0) {
            // Returns without marking the handle finished or failed, so a signer can still be set
            // and the call repeated.
            if (r->signer == 0) return STATUS_NO_KEY;
            // An empty push makes sure that the opening packets or header exist even if no data
            // ever came.
            status = pushLocked(r, nullptr, 0);
            if (status == STATUS_OK) status = finishSigning(r);
            if (status < 0) r->failed = status;
        } else {
            status = finishVerifying(r);
            // A verdict on the signatures is an answer, not a failure of the handle.
            if (r->results.empty() && status < 0) r->failed = status;
        }
        r->finished = true;
        return status;
    });
}

extern "C" int cryptPgpSigPull(int handle, void* buffer, int length, int* copied) noexcept {
    if (copied != nullptr) *copied = 0;
    return withSig(handle, [&](SigRecord* r) {
        if (buffer == nullptr) return STATUS_BAD_ARG2;
        if (length < 0) return STATUS_BAD_ARG3;
        if (copied == nullptr) return STATUS_BAD_ARG4;
        // Gives out what is waiting, up to length. STATUS_OK with 0 bytes copied means that
        // nothing is waiting now; more may follow after another push or the finish, which queues
        // the signature.
        const std::size_t n = std::min(r->out.size() - r->outPos, static_cast<std::size_t>(length));
        if (n > 0) std::memcpy(buffer, r->out.data() + r->outPos, n);
        r->outPos += n;
        if (r->outPos == r->out.size()) {
            r->out.clear();
            r->outPos = 0;
        }
        *copied = static_cast<int>(n);
        return STATUS_OK;
    });
}

extern "C" int cryptPgpSigQuery(int handle, int index, PgpSigResult* result) noexcept {
    return withSig(handle, [&](SigRecord* r) {
        if (result == nullptr) return STATUS_BAD_ARG3;
        // Results exist only after the finish. They are kept even if its answer was a failed
        // signature, so that each one can be asked about by index.
        if (!r->finished || (r->flags & PGP_SIG_VERIFY) == 0) return STATUS_NOT_INITED;
        if (index < 0 || static_cast<std::size_t>(index) >= r->results.size())
            return STATUS_NOT_FOUND;
        *result = r->results[static_cast<std::size_t>(index)];
        return STATUS_OK;
    });
}

extern "C" int cryptPgpFingerprint(int context, long long keyCreated,
                                   unsigned char* fingerprint) noexcept {
    if (fingerprint == nullptr) return STATUS_BAD_ARG3;
    if (keyCreated < 0 || keyCreated > 0xFFFFFFFFLL) return STATUS_BAD_ARG2;
    return withContext(context, STATUS_BAD_ARG1, [&](ContextRecord* ctx) {
        Bytes body;
        if (int status = pgp::publicKeyBody(ctx, keyCreated, &body); status != STATUS_OK)
            return status;
        return pgp::fingerprintOf(body, fingerprint);
    });
}

namespace {

// Wipes before clearing, since clear() alone would leave the text in the buffer's memory.
void dropOutput(SigRecord* r) {
    wipe(r->out.data(), r->out.size());
    r->out.clear();
    r->outPos = 0;
}

} // namespace

int pgp::canVerifyInline(int handle) noexcept {
    // Accepts only a verifying handle that has had no data, no detached signature and no finish,
    // so that the message pushed next is the first thing it sees.
    return withSig(handle, [&](SigRecord* r) {
        return (r->flags & PGP_SIG_VERIFY) != 0 && !r->detached && !r->started && !r->finished
                   ? STATUS_OK
                   : STATUS_BAD_ARG2;
    });
}

int pgp::pushVerified(int handle, const std::uint8_t* data, std::size_t length) noexcept {
    return withSig(handle, [&](SigRecord* r) {
        if (r->failed < 0) return r->failed;
        if (r->finished) return STATUS_COMPLETE;
        // Same rules as cryptPgpSigPush(), but the text the message carries is dropped after every
        // call. The buffer does not grow with the message, and the caller gets only the verdict.
        const int status = pushLocked(r, data, length);
        if (status < 0) r->failed = status;
        dropOutput(r);
        return status;
    });
}

int pgp::finishVerified(int handle) noexcept {
    // The finish locks the record itself, so it cannot be called from within withSig(); the output
    // it may have added is dropped under a second lock.
    const int status = cryptPgpSigFinish(handle);
    (void)withSig(handle, [&](SigRecord* r) {
        dropOutput(r);
        return STATUS_OK;
    });
    return status;
}
