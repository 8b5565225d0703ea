// tests/openpgp_test.cpp: version-4 keys in keyrings: gpg's exports listed as gpg lists them,
// and made packets for the bounds and the signature facts.
#include "pkc/curve25519.h"
#include "pkc_support.h"
#include "support/keyset_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// TESSERA_TEST_DATA must be a macro that expands to a string literal, since it is joined to
// "/openpgp/" by the compiler and not by operator+.
std::string dataFile(const char* name) {
    return std::string(TESSERA_TEST_DATA "/openpgp/") + name;
}

// Opened in binary mode so that packet bytes such as 0x0D and 0x0A arrive unchanged on platforms
// that translate line ends. A file that can't be opened gives an empty string and no error here,
// so callers notice it through packet counts or expected listings.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The high four bits of a byte come first, so 0x2B gives "2B". A count of zero gives an empty
// string, which leaves the field blank in the listing.
std::string upperHex(const unsigned char* bytes, int n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// One entry of a walk, in gpg's colon-listing terms.
struct Listed {
    // What cryptGetKeyEx returned for this step. It is kept even when it is an error, because many
    // tests compare just the sequence of statuses.
    int status;
    // Left empty when the reader did not report a version-4 key, so tests use an empty line to
    // skip or recognise such entries.
    std::string line; // "pub|sub:bits:algo:keyid:created:expires:caps:curve:fingerprint"
    std::vector<std::string> userIds;
    // -1 stands for "no flags known", which differs from 0, flags that were read and grant
    // nothing.
    int keyFlags;
    int revoked;
    // The tests expect 1 when the self-signature or binding verified and -1 when there was none
    // that did.
    int checked;
    int weakHash;
};

// Letters come out in the fixed order s, c, e, a, and gpgListing sorts gpg's letters the same way
// so that the two strings can be compared. Either encryption flag, or both, gives a single 'e'.
std::string capsOf(int flags) {
    std::string caps;
    // Without this test -1 would pass every mask below, as all its bits are set, and a key with no
    // known flags would be listed as "scea".
    if (flags < 0) return caps;
    if (flags & PGP_KEY_SIGN) caps += 's';
    if (flags & PGP_KEY_CERTIFY) caps += 'c';
    if (flags & (PGP_KEY_ENCRYPT_COMMS | PGP_KEY_ENCRYPT_STORAGE)) caps += 'e';
    if (flags & PGP_KEY_AUTHENTICATE) caps += 'a';
    return caps;
}

// Walks an open keyset from the first key to the end and records what the reader says of each
// entry. The caller keeps ownership of the handle and must hold it open until this returns.
std::vector<Listed> walkOpen(int keyset) {
    std::vector<Listed> out;
    // The limit of 100 entries ends the loop even if the reader failed to report the end, so a
    // faulty walk shows up as a wrong list and not as a hang.
    for (const char* r = KEYSET_GET_FIRST; out.size() < 100; r = KEYSET_GET_NEXT) {
        int context = 0;
        const int status = cryptGetKeyEx(keyset, &context, r, ARG_NONE_STRING);
        // The normal end of the walk. It is not recorded, so an empty result means that no key was
        // found.
        if (status == STATUS_NOT_FOUND) break;
        // A step may succeed, or fail for its own key, with or without a context, so the handle is
        // tested and not the status. The context is not needed for the listing and is destroyed at
        // once.
        if (context != 0) {
            EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
        }
        // Both queries describe the entry the walk has just stepped to, so they have to come
        // before the next cryptGetKeyEx. They are expected to succeed even where the step itself
        // reported a bad or unsupported key.
        KeysetEntry e{};
        PgpKeyDetails d{};
        EXPECT_EQ(cryptQueryKeysetEntry(keyset, &e), STATUS_OK);
        EXPECT_EQ(cryptQueryKeysetPgpKey(keyset, &d), STATUS_OK);
        Listed l{status, "", {}, d.keyFlags, d.revoked, d.signatureChecked, d.weakHash};
        if (d.version == 4) {
            std::ostringstream s;
            // The field order has to match the string built in gpgListing. An expiry of 0 is
            // written as an empty field, as gpg does for a key that does not expire.
            s << (d.isSubkey ? "sub" : "pub") << ':' << e.keySizeBits << ':' << d.publicKeyAlgorithm
              << ':' << upperHex(e.pgpKeyId, 8) << ':' << e.creationTime << ':'
              << (d.expiryTime ? std::to_string(d.expiryTime) : "") << ':' << capsOf(d.keyFlags)
              << ':' << d.curveName << ':' << upperHex(d.fingerprint, d.fingerprintLength);
            l.line = s.str();
        }
        // An index whose query fails is left out, so userIds can be shorter than userIdCount.
        for (int i = 0; i < e.userIdCount; ++i) {
            char id[300];
            if (cryptQueryKeysetUserId(keyset, i, id, sizeof id) == STATUS_OK)
                l.userIds.push_back(id);
        }
        // Stored before the status is examined, so a status that stops the walk still appears as
        // the last entry. KeysPastTheCapAreReported relies on this to see STATUS_KEY_TRUNCATED.
        out.push_back(l);
        // These statuses concern one key, and the walk goes on to the keys after it. With any
        // other status the position in the keyset can't be relied on, so the loop stops.
        if (status != STATUS_OK && status != STATUS_UNSUPPORTED_KEY && status != STATUS_BAD_DATA &&
            status != STATUS_BAD_SIGNATURE && status != STATUS_KEY_EXPIRED &&
            status != STATUS_KEY_REVOKED)
            break;
    }
    return out;
}

// The ring is a local and not a temporary because walkOpen borrows its handle for the whole walk.
std::vector<Listed> walkFile(const std::string& path) {
    Keyring ring(path);
    return walkOpen(ring.handle);
}

// Same walk over a keyring held in memory, which lets tests assemble rings from packets. The bytes
// must outlive the keyset, and they do, as it is closed before returning.
std::vector<Listed> walkBytes(const std::string& bytes) {
    int keyset = 0;
    EXPECT_EQ(cryptKeysetOpenMemory(&keyset, bytes.data(), static_cast<int>(bytes.size()),
                                    KEYSET_KEYRING),
              STATUS_OK);
    std::vector<Listed> out = walkOpen(keyset);
    EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
    return out;
}

// gpg's colon listing of the keys it made (tests/data/openpgp/gpg-colons.txt) in the same terms.
std::vector<std::string> gpgListing() {
    std::ifstream in(dataFile("gpg-colons.txt"));
    std::vector<std::string> lines;
    std::vector<std::string> key;
    // A "pub" or "sub" line is only remembered; the line after it completes the entry by supplying
    // the fingerprint. The data must therefore start with a key line, have exactly one other line
    // after each key, and contain no blank line.
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream s(line);
        for (std::string field; std::getline(s, field, ':');) f.push_back(field);
        if (f[0] == "pub" || f[0] == "sub") {
            key = f;
            continue;
        }
        // gpg writes the key's own abilities in lower case and adds those of the whole key in
        // upper case on the primary. Dropping the upper case turns "scESC" into "sc".
        std::string caps;
        for (char c : key[11])
            if (c >= 'a' && c <= 'z') caps += c;
        // Puts the letters in the order capsOf uses, so gpg's "cs" becomes "sc".
        std::string ordered;
        for (char c : std::string("scea"))
            if (caps.find(c) != std::string::npos) ordered += c;
        // The curve is field 17 of a key line. std::getline yields no field after a final colon,
        // so a shorter line is possible and gives an empty curve.
        const std::string curve = key.size() > 16 ? key[16] : "";
        lines.push_back(key[0] + ':' + key[2] + ':' + key[3] + ':' + key[4] + ':' + key[5] + ':' +
                        key[6] + ':' + ordered + ':' + curve + ':' + f[9]);
    }
    return lines;
}

TEST(OpenPgpKeys, GpgExportsAreListedAsGpgListsThem) {
    std::vector<std::string> ours;
    std::vector<int> statuses;
    // The files must be read in the order in which their keys stand in gpg-colons.txt, since the
    // two lists are compared position by position.
    for (const char* file : {"rsa3072.pgp", "ed25519.asc", "nist.pgp"}) {
        for (const Listed& l : walkFile(dataFile(file))) {
            ours.push_back(l.line);
            statuses.push_back(l.status);
        }
    }
    EXPECT_EQ(ours, gpgListing());
    // RSA, Ed25519/Curve25519 and P-256/P-384 keys give contexts.
    EXPECT_EQ(statuses, (std::vector<int>(6, STATUS_OK)));
    const std::vector<Listed> ed = walkFile(dataFile("ed25519.asc"));
    ASSERT_EQ(ed.size(), 2u);
    // Both entries, the primary and its subkey, are expected to carry the full list of user IDs,
    // in keyring order.
    for (const Listed& l : ed)
        EXPECT_EQ(l.userIds, (std::vector<std::string>{"Ed Tester <ed@example.org>",
                                                       "Ed Second <ed2@example.org>"}));
}

TEST(OpenPgpKeys, RsaKeysAreFoundByNameAndLoaded) {
    Keyring ring(dataFile("rsa3072.pgp"));
    int context = 0;
    ASSERT_EQ(ring.get("rsa@example.org", ARG_NONE_STRING, &context), STATUS_OK);
    int bits = 0;
    char label[300];
    EXPECT_EQ(cryptQueryKeyDetails(context, &bits, label, sizeof label), STATUS_OK);
    EXPECT_EQ(bits, 3072);
    EXPECT_STREQ(label, "RSA Tester <rsa@example.org>");
    // Read while the context still exists, as the second lookup needs the identifier after the
    // context is gone.
    const std::string keyId = contextKeyId(context);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    // ...and by the library's key identifier.
    Keyring again(dataFile("rsa3072.pgp"));
    ASSERT_EQ(again.getByKeyId(fromHex(keyId), true, nullptr, &context), STATUS_OK);
    EXPECT_EQ(contextKeyId(context), keyId);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    // A version-4 secret part is not read: a private-key request finds nothing to give.
    Keyring third(dataFile("rsa3072.pgp"));
    EXPECT_EQ(third.get("rsa@example.org", "", &context), STATUS_NOT_FOUND);
}

TEST(OpenPgpKeys, DsaAndElGamalKeysOfGnuPg1AreListed) {
    const std::vector<Listed> keys = walkFile(realKeyring("mixed-gnupg1/mixed-export.pgp"));
    std::vector<std::string> v4;
    // Keeps the first four fields of a line. In "pub:1024:17:2B826BAF5CAE3A02:..." the first three
    // fields and their colons take 4 + 5 + 3 = 12 characters, so the search from 12 finds the
    // colon that ends the key ID.
    for (const Listed& l : keys)
        if (!l.line.empty()) v4.push_back(l.line.substr(0, l.line.find(':', 4 + 5 + 3)));
    EXPECT_EQ(v4, (std::vector<std::string>{"pub:1024:17:2B826BAF5CAE3A02",
                                            "sub:1024:16:6C48E98D62567A38"}));
    // Two of the five entries have a version-4 line; the other three are counted here but left out
    // of the checks below.
    EXPECT_EQ(keys.size(), 5u);
    // The DSA self-signature and the ElGamal subkey's binding verify; neither key gives a
    // context (no DSA or ElGamal keys from keyrings).
    for (const Listed& l : keys)
        if (!l.line.empty()) {
            EXPECT_EQ(l.checked, 1) << l.line;
            EXPECT_EQ(l.status, STATUS_UNSUPPORTED_KEY) << l.line;
        }
}

// Made packets: the primary key packet of rsa3072.pgp with user IDs and signatures of our own.
std::string packet(int tag, const std::string& body) {
    // 0xC0 marks a new-format header and the low six bits hold the tag, so tag 6 gives 0xC6. The
    // tag must be below 64.
    std::string p(1, static_cast<char>(0xC0 | tag));
    const std::size_t n = body.size();
    if (n < 192) {
        p += static_cast<char>(n);
    } else if (n < 8384) {
        // Two-byte lengths start at 192. For n = 525, n - 192 is 333 = 0x14D, which gives the
        // bytes C1 4D. The largest, 8383, gives DF FF, so the first byte stays below the values
        // from 0xE0 up that mean partial or five-byte lengths.
        p += static_cast<char>(((n - 192) >> 8) + 192);
        p += static_cast<char>((n - 192) & 0xFF);
    } else {
        // The five-byte form: 0xFF, then the length in big-endian order. A body of 65537 bytes
        // gets FF 00 01 00 01.
        p += '\xFF';
        for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(n >> shift);
    }
    return p + body;
}

// Big-endian, low 32 bits only: 1700000000 becomes 65 53 F1 00. The braces build the string from
// four characters, so a zero byte does not cut it short.
std::string be32(unsigned long v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The length byte counts the type byte too, so four bytes of data give a length of 5. One length
// byte is enough only while data holds at most 190 bytes.
std::string subpacket(int type, const std::string& data) {
    return std::string(1, static_cast<char>(data.size() + 1)) + static_cast<char>(type) + data;
}

// The two-byte count in front covers the subpackets but not itself. An empty area is still
// written, as 00 00.
std::string area(const std::string& subpackets) {
    return std::string(1, static_cast<char>(subpackets.size() >> 8)) +
           static_cast<char>(subpackets.size()) + subpackets;
}

// A well-formed version-4 signature packet that can't verify: it names RSA (1) and SHA-256 (8),
// but its digest bytes are zero and its number is the single byte 01. The last string needs its
// explicit length of 5 because it starts with zero bytes.
std::string signature(int type, const std::string& hashed, const std::string& unhashed) {
    return packet(2, std::string("\x04", 1) + static_cast<char>(type) + "\x01\x08" + area(hashed) +
                         area(unhashed) + std::string("\0\0\0\x08\x01", 5));
}

// The packets of a file (old or new format headers, no partial lengths), headers included.
std::vector<std::string> packetsOf(const std::string& ring) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ring.size();) {
        const auto header = static_cast<unsigned char>(ring[i]);
        std::size_t length = 0, headerBytes = 0;
        // The cast matters where char is signed: a length byte such as 0xC1 would otherwise turn
        // negative and spoil the comparisons and shifts.
        auto byte = [&](std::size_t at) { return static_cast<unsigned char>(ring[at]); };
        // Bit 0x40 clear means an old-format header, whose low two bits give the size of the
        // length field. 0x99 ends in binary 01, so two length bytes follow and the header is three
        // bytes long.
        if ((header & 0x40) == 0) {
            const int type = header & 3;
            headerBytes = 1 + (type == 0 ? 1 : type == 1 ? 2 : 4);
            for (std::size_t j = 1; j < headerBytes; ++j) length = length << 8 | byte(i + j);
        } else if (byte(i + 1) < 192) {
            headerBytes = 2;
            length = byte(i + 1);
        } else {
            // Undoes the two-byte form written by packet(): C1 4D gives (1 << 8) + 77 + 192 = 525.
            // New-format input must keep its bodies below 8384 bytes, as longer forms are not
            // handled here.
            headerBytes = 3;
            length = ((byte(i + 1) - 192u) << 8) + byte(i + 2) + 192;
        }
        // substr stops at the end of the string, so a truncated last packet is returned short. The
        // index moves by at least two each time, so the loop ends on any input.
        out.push_back(ring.substr(i, headerBytes + length));
        i += headerBytes + length;
    }
    return out;
}

// gpg's RSA key: primary key, user ID, self-signature, subkey, binding signature.
struct GpgRsaKey {
    std::string primary, userId, selfSignature, subkey, binding;
};
GpgRsaKey gpgRsaKey() {
    const std::vector<std::string> p = packetsOf(readAll(dataFile("rsa3072.pgp")));
    // EXPECT is used because ASSERT can't be used in a function that returns a value. The early
    // return then prevents reading past the end of a shorter list.
    EXPECT_EQ(p.size(), 5u);
    if (p.size() != 5) return {};
    return {p[0], p[1], p[2], p[3], p[4]};
}

// Subpacket 16 holds the 8-byte key ID of the key that claims to have made the signature. Tests
// pass a different ID to pose as another key.
std::string issuer(const std::string& keyId) {
    return subpacket(16, keyId);
}

// A made Ed25519 primary key that signs its own user ID, signatures and revocations.
struct EdSigner {
    Ed25519Key key{};
    std::string body; // the key packet's body
    std::string keyId;
    unsigned long created = 1700000000;
    EdSigner() {
        std::uint8_t seed[32];
        // A fixed seed gives the same key and key ID on each run. The largest value is 31 * 7 + 1
        // = 218, so nothing is lost in the cast.
        for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
        ed25519Expand(&key, seed);
        // Version 4, creation time, algorithm 0x16 (22, EdDSA), the curve's identifier with its
        // length byte, then the public key as a number. The key is prefixed with 0x40, which has 7
        // significant bits, so the bit count is 7 + 256 = 263 = 0x0107.
        body = std::string("\x04", 1) + be32(created) + "\x16" +
               std::string("\x09\x2B\x06\x01\x04\x01\xDA\x47\x0F\x01", 10) + "\x01\x07\x40" +
               std::string(reinterpret_cast<const char*>(key.publicKey), 32);
        // A version-4 fingerprint is the SHA-1 of 0x99, the two-byte body length and the body.
        // This body has 51 bytes, so the input starts with 99 00 33.
        std::string fingerprintInput = std::string("\x99", 1) +
                                       static_cast<char>(body.size() >> 8) +
                                       static_cast<char>(body.size()) + body;
        unsigned char digest[64];
        EXPECT_EQ(cryptHashBuffer(ALGO_SHA, fingerprintInput.data(),
                                  static_cast<int>(fingerprintInput.size()), digest, nullptr),
                  STATUS_OK);
        // The key ID is the last 8 bytes of the 20-byte digest, hence the offset of 12.
        keyId.assign(reinterpret_cast<const char*>(digest) + 12, 8);
    }
    std::string keyPacket() const { return packet(6, body); }
    // A version-4 signature of `type` over the key (and `userId` unless empty), with `hashed`
    // and `unhashed` subpackets, over SHA-256 (8) or SHA-1 (2).
    std::string sign(int type, const std::string& userId, const std::string& hashed,
                     const std::string& unhashed, int hash = 8) const {
        // The part of the signature packet that is itself signed, from the version to the end of
        // the hashed area. It goes unchanged into both the hash input and the packet, as any
        // difference would make the signature fail.
        const std::string part = std::string("\x04", 1) + static_cast<char>(type) + "\x16" +
                                 static_cast<char>(hash) + area(hashed);
        std::string input = std::string("\x99", 1) + static_cast<char>(body.size() >> 8) +
                            static_cast<char>(body.size()) + body;
        // A user ID enters the hash as 0xB4, its length in four bytes and its text. Key
        // revocations (type 0x20) pass an empty string, since they cover the key alone.
        if (!userId.empty()) input += "\xB4" + be32(userId.size()) + userId;
        // The trailer gives the length of the signed part. With the 15 bytes of subpackets from
        // facts() below, that is 4 + 2 + 15 = 21, so the input ends in 04 FF 00 00 00 15.
        input += part + "\x04\xFF" + be32(part.size());
        unsigned char digest[64];
        int length = 0;
        EXPECT_EQ(cryptHashBuffer(hash == 8 ? ALGO_SHA256 : ALGO_SHA, input.data(),
                                  static_cast<int>(input.size()), digest, &length),
                  STATUS_OK);
        std::uint8_t rs[64];
        // Ed25519 signs the digest here, not the hash input itself: 32 bytes for SHA-256, 20 for
        // SHA-1.
        ed25519SignBytes(rs, &key, digest, static_cast<std::size_t>(length));
        const std::string r(reinterpret_cast<const char*>(rs), 32);
        const std::string sv(reinterpret_cast<const char*>(rs + 32), 32);
        // The unhashed area is added after signing, so its content does not affect the signature.
        // Both halves are written with a fixed count of 0x0100 = 256 bits, which keeps all 32
        // bytes even when the first ones are zero.
        return packet(2, part + area(unhashed) + std::string(reinterpret_cast<char*>(digest), 2) +
                             std::string("\x01\x00", 2) + r + std::string("\x01\x00", 2) + sv);
    }
};

TEST(OpenPgpKeys, SelfSignaturesAreVerifiedAndTheirFactsRead) {
    const EdSigner ed;
    const std::string other = fromHex("0102030405060708");
    const std::string id = "Made <made@example.org>";
    const std::string uid = packet(13, id);
    // Creation time, key flags and key expiry, in that order. The expiry counts seconds from the
    // key's creation and 0 means none; 1u << 30 on a key made at 1700000000 ends at 2773741824, in
    // 2057.
    auto facts = [&](unsigned long when, int flags, unsigned long expiry) {
        return subpacket(2, be32(when)) + subpacket(27, std::string(1, static_cast<char>(flags))) +
               subpacket(9, be32(expiry));
    };
    // Flipping the lowest bit of the last byte alters the signature's second half but no length,
    // so the packet still parses and only the verification can fail.
    std::string forged = ed.sign(0x13, id, facts(ed.created + 1, 3, 0), issuer(ed.keyId));
    forged[forged.size() - 1] ^= 1;
    // Its flags are 2 so that the revocation cases can show that the facts of a verified
    // self-signature stay readable, whether or not the revocation counts.
    const std::string bound = ed.sign(0x13, id, facts(ed.created + 1, 2, 0), issuer(ed.keyId));
    struct Case {
        const char* what;
        std::string after;
        // -1 where no verified signature supplies flags. Flags in the unhashed area also give -1,
        // because anyone could change that area without breaking the signature.
        int flags;
        int checked;
        int revoked;
        int status; // Ed25519 keys are used once their self-signature verifies
    } cases[] = {
        {"a self-signature",
         ed.sign(0x13, id, facts(ed.created + 1, 3, 1u << 30), issuer(ed.keyId)), 3, 1, 0,
         STATUS_OK},
        {"one that does not verify", forged, -1, -1, 0, STATUS_BAD_SIGNATURE},
        {"another key's signature", ed.sign(0x13, id, facts(ed.created + 1, 3, 0), issuer(other)),
         -1, -1, 0, STATUS_BAD_SIGNATURE},
        {"flags in the unhashed area",
         ed.sign(0x13, id, subpacket(2, be32(ed.created + 1)),
                 issuer(ed.keyId) + subpacket(27, "\x03")),
         -1, 1, 0, STATUS_OK},
        {"the newest wins",
         ed.sign(0x13, id, facts(ed.created + 9, 1, 0), issuer(ed.keyId)) +
             ed.sign(0x13, id, facts(ed.created + 5, 2, 0), issuer(ed.keyId)),
         1, 1, 0, STATUS_OK},
        {"a subpacket running past its area",
         ed.sign(0x13, id, facts(ed.created + 1, 3, 0) + std::string("\x40\x1B\x01", 3),
                 issuer(ed.keyId)),
         -1, -1, 0, STATUS_BAD_SIGNATURE},
        {"a revocation by the primary",
         bound + ed.sign(0x20, "", subpacket(2, be32(ed.created + 2)), issuer(ed.keyId)), 2, 1, 1,
         STATUS_KEY_REVOKED},
        {"a revocation that does not verify",
         bound + signature(0x20, subpacket(2, be32(ed.created + 2)), issuer(ed.keyId)), 2, 1, 0,
         STATUS_OK},
        {"a revocation by another key", bound + signature(0x20, "", issuer(other)), 2, 1, 0,
         STATUS_OK},
    };
    // In the case "the newest wins" the newer signature (created + 9, flags 1) stands before the
    // older one (created + 5, flags 2), so a reader that took the last one would report 2. The
    // overlong subpacket claims 0x40 = 64 bytes with 2 left, and is refused although the signature
    // over it is correct.
    for (const Case& c : cases) {
        const std::vector<Listed> keys = walkBytes(ed.keyPacket() + uid + c.after);
        ASSERT_EQ(keys.size(), 1u) << c.what;
        EXPECT_EQ(keys[0].status, c.status) << c.what;
        EXPECT_EQ(keys[0].keyFlags, c.flags) << c.what;
        EXPECT_EQ(keys[0].checked, c.checked) << c.what;
        EXPECT_EQ(keys[0].revoked, c.revoked) << c.what;
    }
    // A SHA-1 self-signature verifies, with a warning.
    const std::vector<Listed> sha1 = walkBytes(
        ed.keyPacket() + uid + ed.sign(0x13, id, facts(ed.created + 1, 3, 0), issuer(ed.keyId), 2));
    ASSERT_EQ(sha1.size(), 1u);
    EXPECT_EQ(sha1[0].checked, 1);
    EXPECT_EQ(sha1[0].weakHash, 1);
}

// gpg's RSA key is used only while its signatures verify, it has not expired and is not revoked.
TEST(OpenPgpKeys, RsaKeysAreUsedOnlyWhenBoundValidAndUnrevoked) {
    const GpgRsaKey k = gpgRsaKey();
    // The last byte belongs to the RSA number, so the change leaves the packet's structure intact
    // and spoils only the signature value.
    std::string badSelf = k.selfSignature;
    badSelf[badSelf.size() - 1] ^= 1;
    std::string badBinding = k.binding;
    badBinding[badBinding.size() - 1] ^= 1;
    struct Case {
        const char* what;
        std::string bytes;
        // In walk order, the primary first. A primary whose self-signature fails takes its subkey
        // down with it, while a failed binding affects the subkey alone.
        std::vector<int> statuses;
    } cases[] = {
        {"as gpg wrote it",
         k.primary + k.userId + k.selfSignature + k.subkey + k.binding,
         {STATUS_OK, STATUS_OK}},
        {"a self-signature that does not verify",
         k.primary + k.userId + badSelf + k.subkey + k.binding,
         {STATUS_BAD_SIGNATURE, STATUS_BAD_SIGNATURE}},
        {"a binding signature that does not verify",
         k.primary + k.userId + k.selfSignature + k.subkey + badBinding,
         {STATUS_OK, STATUS_BAD_SIGNATURE}},
        {"no binding signature",
         k.primary + k.userId + k.selfSignature + k.subkey,
         {STATUS_OK, STATUS_BAD_SIGNATURE}},
        {"the self-signature moved to another user ID",
         k.primary + packet(13, "Mallory <m@example.org>") + k.selfSignature + k.subkey + k.binding,
         {STATUS_BAD_SIGNATURE, STATUS_BAD_SIGNATURE}},
        {"the binding moved to another subkey",
         k.primary + k.userId + k.selfSignature + packetsOf(readAll(dataFile("rsa3072.pgp")))[0] +
             k.binding,
         {STATUS_OK, STATUS_BAD_SIGNATURE}},
    };
    for (const Case& c : cases) {
        std::vector<int> statuses;
        for (const Listed& l : walkBytes(c.bytes)) statuses.push_back(l.status);
        EXPECT_EQ(statuses, c.statuses) << c.what;
    }
}

// An RSA key of OpenSSL's with a self-signature whose encoded block is made by hand, then put
// through OpenSSL's private operation: each part of the PKCS #1 v1.5 encoding is checked.
TEST(OpenPgpKeys, RsaSelfSignaturesAreCheckedInEveryPart) {
    using namespace pkctest;
    const pkctest::RsaKey& rsa = pkctest::rsaKey(2048);
    // Writes an OpenPGP number: a two-byte bit count, then the value without leading zero bytes.
    // For 01 00 01 the count is 24 less the 7 zero bits at the top, 17, giving 00 11 01 00 01. An
    // empty or all-zero value gives a count of 0 and no bytes.
    auto mpi = [](const Bytes& value) {
        std::size_t skip = 0;
        while (skip < value.size() && value[skip] == 0) ++skip;
        const std::size_t bytes = value.size() - skip;
        int bits = static_cast<int>(bytes * 8);
        for (int b = 7; b >= 0 && bytes > 0 && (value[skip] >> b) == 0; --b) --bits;
        return std::string(1, static_cast<char>(bits >> 8)) + static_cast<char>(bits) +
               std::string(reinterpret_cast<const char*>(value.data()) + skip, bytes);
    };
    const std::string body = std::string("\x04", 1) + be32(1700000000) + "\x01" +
                             mpi(bnBytes(rsa.n.get())) + mpi(bnBytes(rsa.e.get()));
    // Used twice: hashed alone it gives the fingerprint, and it also opens the input of the
    // self-signature below.
    const std::string keyInput = std::string("\x99", 1) + static_cast<char>(body.size() >> 8) +
                                 static_cast<char>(body.size()) + body;
    unsigned char fingerprint[64];
    ASSERT_EQ(cryptHashBuffer(ALGO_SHA, keyInput.data(), static_cast<int>(keyInput.size()),
                              fingerprint, nullptr),
              STATUS_OK);
    const std::string keyId(reinterpret_cast<const char*>(fingerprint) + 12, 8);
    const std::string id = "OpenSSL <rsa@example.org>";
    const std::string part =
        std::string("\x04\x13\x01\x08", 4) +
        area(subpacket(2, be32(1700000001)) + subpacket(27, "\x03") + issuer(keyId));
    // The same layout that EdSigner::sign hashes: the key, the user ID with its length, the signed
    // part of the signature and the trailer.
    const std::string input =
        keyInput + "\xB4" + be32(id.size()) + id + part + "\x04\xFF" + be32(part.size());
    unsigned char digest[64];
    ASSERT_EQ(
        cryptHashBuffer(ALGO_SHA256, input.data(), static_cast<int>(input.size()), digest, nullptr),
        STATUS_OK);
    static const unsigned char sha256Info[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                 0x01, 0x05, 0x00, 0x04, 0x20};
    // The modulus size in bytes, 2048 / 8. The encoded block must have exactly this length.
    const std::size_t k = 256;
    // Starts with all 0xFF and overwrites the other fields, so what remains is the padding. With k
    // = 256, bytes 2 to 203 are padding, 204 is the zero separator, 205 to 223 the DigestInfo and
    // 224 to 255 the digest.
    auto encoded = [&] {
        Bytes em(k, 0xFF);
        em[0] = 0;
        em[1] = 1;
        em[k - 32 - 19 - 1] = 0;
        std::memcpy(em.data() + k - 32 - 19, sha256Info, 19);
        std::memcpy(em.data() + k - 32, digest, 32);
        return em;
    };
    struct Case {
        const char* what;
        std::size_t at; // the byte of the block changed (k: none)
        int status;
    } cases[] = {
        {"the block as it should be", k, STATUS_OK},
        {"block type 2", 1, STATUS_BAD_SIGNATURE},
        {"a padding byte", 40, STATUS_BAD_SIGNATURE},
        {"the separator", k - 32 - 19 - 1, STATUS_BAD_SIGNATURE},
        {"the DigestInfo", k - 32 - 5, STATUS_BAD_SIGNATURE},
        {"the digest", k - 1, STATUS_BAD_SIGNATURE},
    };
    for (const Case& c : cases) {
        Bytes em = encoded();
        if (c.at < k) em[c.at] ^= 0x01;
        // The cases leave byte 0 of the block at zero, so the block as a number stays below the
        // 2048-bit modulus, which the raw private operation requires.
        const Bytes sig = opensslRaw(rsa, em, true);
        // The two digest bytes are right in each case, so a refusal has to come from checking the
        // encoded block and not from this quick comparison.
        const std::string packetBytes =
            packet(6, body) + packet(13, id) +
            packet(2, part + area("") + std::string(reinterpret_cast<const char*>(digest), 2) +
                          mpi(sig));
        const std::vector<Listed> keys = walkBytes(packetBytes);
        ASSERT_EQ(keys.size(), 1u) << c.what;
        EXPECT_EQ(keys[0].status, c.status) << c.what;
    }
}

TEST(OpenPgpKeys, HostilePacketsAreBounded) {
    const GpgRsaKey k = gpgRsaKey();
    const struct { std::string packet; } p{k.primary};
    const std::string uid = k.userId + k.selfSignature;
    // Skips a three-byte header, which fits because this body's length takes two bytes after the
    // tag byte.
    const std::string body = p.packet.substr(3);
    // body: version, creation time, algorithm (RSA), then n and e.
    const std::string n = body.substr(6, 2 + 384);
    // A subkey whose modulus, or exponent (the last field), claims more bytes than it holds.
    const std::string shortModulus = body.substr(0, 6) + "\x0C\x00" + std::string(10, '\x55');
    // The count 00 11 claims 17 bits, so three bytes, and one follows. Likewise shortModulus
    // claims 0x0C00 = 3072 bits, which is 384 bytes, and holds 10.
    const std::string shortExponent = body.substr(0, 6) + n + std::string("\x00\x11\x01", 3);
    // An RSA subkey over the reader's 4096-bit bound.
    const std::string hugeSubkey = body.substr(0, 6) + "\x10\x01\x80" + std::string(512, '\x55') +
                                   std::string("\x00\x11\x01\x00\x01", 5);
    // A key packet over 64 KiB, a valid key but for its length.
    const std::string oversized = packet(6, body + std::string(65537 - body.size(), '\0'));
    std::string trust;
    // Each packet takes three bytes: tag, length 1 and "x". The case within the bound can
    // therefore cut the string at 3 * 8000 and get exactly 8000 whole packets, while all 8200
    // exceed the bound.
    for (int i = 0; i < 8200; ++i) trust += packet(12, "x");
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int> statuses;
    } cases[] = {
        {"a modulus running past its packet",
         p.packet + uid + packet(14, shortModulus),
         {STATUS_OK, STATUS_BAD_DATA}},
        {"an exponent running past its packet",
         p.packet + uid + packet(14, shortExponent),
         {STATUS_OK, STATUS_BAD_DATA}},
        {"a well-formed RSA subkey", p.packet + uid + k.subkey + k.binding, {STATUS_OK, STATUS_OK}},
        {"a subkey over 4096 bits",
         p.packet + uid + packet(14, hugeSubkey),
         {STATUS_OK, STATUS_BAD_DATA}},
        // A partial length (here 2^1 bytes) is no key packet's: the key is refused.
        {"a partial length inside a key",
         p.packet + uid + std::string("\xCD\xE1", 2) + "ab",
         {STATUS_OK, STATUS_BAD_DATA}},
        {"a key packet over 64 KiB",
         p.packet + uid + oversized + p.packet + uid,
         {STATUS_OK, STATUS_BAD_DATA, STATUS_OK}},
        {"more packets after a key than the bound",
         p.packet + uid + trust,
         {STATUS_OK, STATUS_BAD_DATA}},
        {"within the bound", p.packet + uid + trust.substr(0, 3 * 8000), {STATUS_OK}},
    };
    // Where a key follows the refused one, as after the oversized packet, the expected STATUS_OK
    // at the end shows that the reader finds its place again.
    for (const Case& c : cases) {
        std::vector<int> statuses;
        for (const Listed& l : walkBytes(c.bytes)) statuses.push_back(l.status);
        EXPECT_EQ(statuses, c.statuses) << c.what;
    }
    // The subkey over the bound is not read at all (its number is never copied out).
    const std::vector<Listed> huge = walkBytes(p.packet + uid + packet(14, hugeSubkey));
    // The subkey's count is 0x1001 = 4097 bits, one over the bound. Its entry is still reported,
    // but without version-4 details, so the line is empty.
    ASSERT_EQ(huge.size(), 2u);
    EXPECT_EQ(huge[1].line, "");
}

// DSA and ECDSA self-signatures of gpg's keys, broken: a changed hashed byte, a changed s, and
// for DSA s + q, which the equation alone would take (w = s^-1 mod q is the same).
TEST(OpenPgpKeys, DsaAndEcdsaSelfSignaturesAreChecked) {
    using pkctest::Bytes;
    // Returns the number at an offset without its bit count and sets next to the offset after it;
    // 1023 bits take (1023 + 7) / 8 = 128 bytes. The offset is passed by value, so a caller may
    // give the same variable as both position and next.
    auto mpiAt = [](const std::string& b, std::size_t at, std::size_t* next) {
        const std::size_t bits =
            static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]);
        *next = at + 2 + (bits + 7) / 8;
        return b.substr(at + 2, (bits + 7) / 8);
    };
    auto mpi = [](const Bytes& v) {
        // The test skip < v.size() in the loop below keeps an all-zero or empty value from being
        // read past its end.
        std::size_t skip = 0;
        while (skip < v.size() && v[skip] == 0) ++skip;
        int bits = static_cast<int>((v.size() - skip) * 8);
        for (int b = 7; b >= 0 && skip < v.size() && (v[skip] >> b) == 0; --b) --bits;
        return std::string(1, static_cast<char>(bits >> 8)) + static_cast<char>(bits) +
               std::string(reinterpret_cast<const char*>(v.data()) + skip, v.size() - skip);
    };
    // The body of a packet whose header packetsOf kept.
    auto bodyOf = [](const std::string& p) {
        const auto h = static_cast<unsigned char>(p[0]);
        std::size_t skip = (h & 0x40) == 0                          ? 1 + ((h & 3) == 0   ? 1
                                                                           : (h & 3) == 1 ? 2
                                                                                          : 4)
                           : static_cast<unsigned char>(p[1]) < 192 ? 2
                                                                    : 3;
        return p.substr(skip);
    };
    struct Source {
        std::string ring;
        // The public-key algorithm number to look for in the ring: 17 is DSA and 19 is ECDSA.
        int algorithm;
    } sources[] = {{readAll(realKeyring("mixed-gnupg1/mixed-export.pgp")), 17},
                   {readAll(dataFile("nist.pgp")), 19}};
    for (const Source& src : sources) {
        // The primary key, its user ID and self-signature.
        const std::vector<std::string> p = packetsOf(src.ring);
        // The search stops at the first packet whose body has version 4 in byte 0 and the wanted
        // algorithm in byte 5, after the four bytes of creation time. This passes over keys of
        // other kinds that come earlier in the ring.
        std::size_t at = 0;
        while (at < p.size() && !(bodyOf(p[at])[0] == 4 && bodyOf(p[at])[5] == src.algorithm)) ++at;
        // The user ID and self-signature are taken from the two packets after the key, so both
        // must exist.
        ASSERT_LT(at + 2, p.size());
        const std::string key = bodyOf(p[at]), uid = p[at + 1], sig = bodyOf(p[at + 2]);
        // The signature's numbers: after the hashed and unhashed areas and the two digest bytes.
        std::size_t mpis = 4;
        // Starts after the four fixed bytes (version, type, algorithm, hash) and steps over both
        // areas with their two-byte counts. With areas of 6 and 10 bytes the numbers would start
        // at 4 + 8 + 12 + 2 = 26.
        for (int area = 0; area < 2; ++area)
            mpis += 2 + (static_cast<unsigned char>(sig[mpis]) << 8 |
                         static_cast<unsigned char>(sig[mpis + 1]));
        mpis += 2;
        std::size_t next = 0;
        const std::string r = mpiAt(sig, mpis, &next);
        const std::string sv = mpiAt(sig, next, &next);
        std::string changedHash = sig, changedS = sig;
        // Byte 8 is the third byte of the hashed area, after four fixed bytes and the two-byte
        // count. The area keeps its length, but the digest no longer matches.
        changedHash[8] ^= 0x01;
        changedS[sig.size() - 1] ^= 0x01;
        std::vector<std::pair<std::string, int>> cases = {
            {sig, 1}, {changedHash, -1}, {changedS, -1}};
        if (src.algorithm == 17) {
            std::size_t q = 6;
            (void)mpiAt(key, q, &q); // p
            // A DSA key body lists p, q, g and y from offset 6. The call before this one only
            // moves the offset past p, so that q is read here.
            const std::string qValue = mpiAt(key, q, &q);
            BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sv.data()),
                                  static_cast<int>(sv.size()), nullptr);
            BIGNUM* order = BN_bin2bn(reinterpret_cast<const unsigned char*>(qValue.data()),
                                      static_cast<int>(qValue.size()), nullptr);
            // s + q equals s modulo q and satisfies the DSA equation, so only a check that s is
            // below q can refuse it. The sum may need a byte more than s, which is why its number
            // is encoded afresh.
            ASSERT_EQ(BN_add(s, s, order), 1);
            cases.push_back(
                {sig.substr(0, mpis) + mpi(Bytes(r.begin(), r.end())) + mpi(pkctest::bnBytes(s)),
                 -1});
            BN_free(s);
            BN_free(order);
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& [signature, checked] = cases[i];
            // The signature is wrapped in a new packet because its length may have changed.
            // Subkeys are left out, so exactly one entry is expected.
            const std::vector<Listed> keys = walkBytes(p[at] + uid + packet(2, signature));
            ASSERT_EQ(keys.size(), 1u);
            EXPECT_EQ(keys[0].checked, checked) << "algorithm " << src.algorithm << ", case " << i;
            // The status tells good from bad only for ECDSA. A DSA key is expected to give
            // STATUS_UNSUPPORTED_KEY even when its signature verifies, so for it the checked field
            // alone decides.
            if (src.algorithm == 19) {
                EXPECT_EQ(keys[0].status, checked == 1 ? STATUS_OK : STATUS_BAD_SIGNATURE);
            }
        }
    }
}

// More subkeys or user IDs than an entry keeps: the walk says so after the last key kept.
TEST(OpenPgpKeys, KeysPastTheCapAreReported) {
    const EdSigner ed;
    const std::string id = "Many <many@example.org>";
    const std::string bound =
        packet(13, id) + ed.sign(0x13, id, subpacket(2, be32(ed.created + 1)), issuer(ed.keyId));
    std::string subkeys, userIds;
    for (int i = 0; i < 40; ++i) {
        std::string body = ed.body;
        // Replaces the creation time, bytes 1 to 4 of the body. The fingerprint covers these
        // bytes, so the 40 subkeys share key material but have different key IDs.
        body.replace(1, 4, be32(ed.created + 10 + static_cast<unsigned long>(i)));
        subkeys += packet(14, body);
        userIds += packet(13, "Extra " + std::to_string(i));
    }
    const std::vector<Listed> many = walkBytes(ed.keyPacket() + bound + subkeys);
    // An entry keeps 32 keys, the primary included. Of the 40 subkeys 31 are kept, and the last
    // entry reports that others were dropped.
    ASSERT_EQ(many.size(), 33u);                      // the primary, 31 subkeys, the report
    EXPECT_EQ(many[31].status, STATUS_BAD_SIGNATURE); // a subkey without a binding signature
    EXPECT_EQ(many[32].status, STATUS_KEY_TRUNCATED);
    // The report carries the details of the primary key, not those of a dropped subkey.
    EXPECT_EQ(many[32].line.substr(0, 4), "pub:");
    // One signed user ID and 40 unsigned ones make 41, of which 32 are kept. The signed one comes
    // first, so the primary still verifies and is usable.
    const std::vector<Listed> names = walkBytes(ed.keyPacket() + bound + userIds);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].status, STATUS_OK);
    EXPECT_EQ(names[0].userIds.size(), 32u);
    EXPECT_EQ(names[1].status, STATUS_KEY_TRUNCATED);
    // Exactly at the cap: nothing to report.
    std::string cap;
    for (int i = 0; i < 31; ++i)
        cap += packet(14, ed.body.substr(0, 1) + be32(ed.created + 100 + i) + ed.body.substr(5));
    // The primary and 31 subkeys fill the entry exactly. A 33rd element here would be a false
    // report of truncation.
    EXPECT_EQ(walkBytes(ed.keyPacket() + bound + cap).size(), 32u);
}

} // namespace
