// tests/openpgp_test.cpp: version-4 keys in keyrings: gpg's exports listed as gpg lists them,
// and made packets for the bounds and the signature facts.
#include "support/keyset_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string dataFile(const char* name) {
    return std::string(TESSERA_TEST_DATA "/openpgp/") + name;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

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
    int status;
    std::string line; // "pub|sub:bits:algo:keyid:created:expires:caps:curve:fingerprint"
    std::vector<std::string> userIds;
    int keyFlags;
    int revoked;
};

std::string capsOf(int flags) {
    std::string caps;
    if (flags < 0) return caps;
    if (flags & PGP_KEY_SIGN) caps += 's';
    if (flags & PGP_KEY_CERTIFY) caps += 'c';
    if (flags & (PGP_KEY_ENCRYPT_COMMS | PGP_KEY_ENCRYPT_STORAGE)) caps += 'e';
    if (flags & PGP_KEY_AUTHENTICATE) caps += 'a';
    return caps;
}

std::vector<Listed> walkOpen(int keyset) {
    std::vector<Listed> out;
    for (const char* r = KEYSET_GET_FIRST; out.size() < 100; r = KEYSET_GET_NEXT) {
        int context = 0;
        const int status = cryptGetKeyEx(keyset, &context, r, ARG_NONE_STRING);
        if (status == STATUS_NOT_FOUND) break;
        if (context != 0) {
            EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
        }
        KeysetEntry e{};
        PgpKeyDetails d{};
        EXPECT_EQ(cryptQueryKeysetEntry(keyset, &e), STATUS_OK);
        EXPECT_EQ(cryptQueryKeysetPgpKey(keyset, &d), STATUS_OK);
        Listed l{status, "", {}, d.keyFlags, d.revoked};
        if (d.version == 4) {
            std::ostringstream s;
            s << (d.isSubkey ? "sub" : "pub") << ':' << e.keySizeBits << ':'
              << d.publicKeyAlgorithm << ':' << upperHex(e.pgpKeyId, 8) << ':' << e.creationTime
              << ':' << (d.expiryTime ? std::to_string(d.expiryTime) : "") << ':'
              << capsOf(d.keyFlags) << ':' << d.curveName << ':'
              << upperHex(d.fingerprint, d.fingerprintLength);
            l.line = s.str();
        }
        for (int i = 0; i < e.userIdCount; ++i) {
            char id[300];
            if (cryptQueryKeysetUserId(keyset, i, id, sizeof id) == STATUS_OK) l.userIds.push_back(id);
        }
        out.push_back(l);
        if (status != STATUS_OK && status != STATUS_UNSUPPORTED_KEY && status != STATUS_BAD_DATA)
            break;
    }
    return out;
}

std::vector<Listed> walkFile(const std::string& path) {
    Keyring ring(path);
    return walkOpen(ring.handle);
}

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
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream s(line);
        for (std::string field; std::getline(s, field, ':');) f.push_back(field);
        if (f[0] == "pub" || f[0] == "sub") {
            key = f;
            continue;
        }
        std::string caps;
        for (char c : key[11])
            if (c >= 'a' && c <= 'z') caps += c;
        std::string ordered;
        for (char c : std::string("scea"))
            if (caps.find(c) != std::string::npos) ordered += c;
        const std::string curve = key.size() > 16 ? key[16] : "";
        lines.push_back(key[0] + ':' + key[2] + ':' + key[3] + ':' + key[4] + ':' + key[5] + ':' +
                        key[6] + ':' + ordered + ':' + curve + ':' + f[9]);
    }
    return lines;
}

TEST(OpenPgpKeys, GpgExportsAreListedAsGpgListsThem) {
    std::vector<std::string> ours;
    std::vector<int> statuses;
    for (const char* file : {"rsa3072.pgp", "ed25519.asc", "nist.pgp"}) {
        for (const Listed& l : walkFile(dataFile(file))) {
            ours.push_back(l.line);
            statuses.push_back(l.status);
        }
    }
    EXPECT_EQ(ours, gpgListing());
    // RSA keys give contexts; the elliptic-curve keys are listed, not used.
    EXPECT_EQ(statuses, (std::vector<int>{STATUS_OK, STATUS_OK, STATUS_UNSUPPORTED_KEY,
                                          STATUS_UNSUPPORTED_KEY, STATUS_UNSUPPORTED_KEY,
                                          STATUS_UNSUPPORTED_KEY}));
    const std::vector<Listed> ed = walkFile(dataFile("ed25519.asc"));
    ASSERT_EQ(ed.size(), 2u);
    for (const Listed& l : ed)
        EXPECT_EQ(l.userIds,
                  (std::vector<std::string>{"Ed Tester <ed@example.org>", "Ed Second <ed2@example.org>"}));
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
    for (const Listed& l : keys)
        if (!l.line.empty()) v4.push_back(l.line.substr(0, l.line.find(':', 4 + 5 + 3)));
    EXPECT_EQ(v4, (std::vector<std::string>{"pub:1024:17:2B826BAF5CAE3A02",
                                            "sub:1024:16:6C48E98D62567A38"}));
    EXPECT_EQ(keys.size(), 5u);
}

// Made packets: the primary key packet of rsa3072.pgp with user IDs and signatures of our own.
std::string packet(int tag, const std::string& body) {
    std::string p(1, static_cast<char>(0xC0 | tag));
    const std::size_t n = body.size();
    if (n < 192) {
        p += static_cast<char>(n);
    } else if (n < 8384) {
        p += static_cast<char>(((n - 192) >> 8) + 192);
        p += static_cast<char>((n - 192) & 0xFF);
    } else {
        p += '\xFF';
        for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(n >> shift);
    }
    return p + body;
}

std::string be32(unsigned long v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string subpacket(int type, const std::string& data) {
    return std::string(1, static_cast<char>(data.size() + 1)) + static_cast<char>(type) + data;
}

std::string area(const std::string& subpackets) {
    return std::string(1, static_cast<char>(subpackets.size() >> 8)) +
           static_cast<char>(subpackets.size()) + subpackets;
}

std::string signature(int type, const std::string& hashed, const std::string& unhashed) {
    return packet(2, std::string("\x04", 1) + static_cast<char>(type) + "\x01\x08" + area(hashed) +
                         area(unhashed) + std::string("\0\0\0\x08\x01", 5));
}

struct Primary {
    std::string packet; // the whole key packet, header included
    std::string keyId;  // its 8-byte key ID
    unsigned long created;
};

Primary rsaPrimary() {
    const std::string ring = readAll(dataFile("rsa3072.pgp"));
    // Old-format header 0x99 with a two-byte length.
    EXPECT_EQ(static_cast<unsigned char>(ring[0]), 0x99);
    const std::size_t length = static_cast<unsigned char>(ring[1]) << 8 |
                               static_cast<unsigned char>(ring[2]);
    Primary p{ring.substr(0, 3 + length), fromHex("D3B0E9DAE867FD74"), 1799109010};
    return p;
}

std::string issuer(const std::string& keyId) {
    return subpacket(16, keyId);
}

TEST(OpenPgpKeys, SelfSignatureFactsComeFromTheHashedAreaOfTheNewestByThePrimary) {
    const Primary p = rsaPrimary();
    const std::string other = fromHex("0102030405060708");
    const std::string uid = packet(13, "Made <made@example.org>");
    auto facts = [&](unsigned long when, int flags, unsigned long expiry) {
        return subpacket(2, be32(when)) + subpacket(27, std::string(1, static_cast<char>(flags))) +
               subpacket(9, be32(expiry));
    };
    struct Case {
        const char* what;
        std::string after;
        int flags;
        int revoked;
    } cases[] = {
        {"a self-signature", signature(0x13, facts(p.created + 1, 3, 100), issuer(p.keyId)), 3, 0},
        {"another key's signature", signature(0x13, facts(p.created + 1, 3, 100), issuer(other)),
         -1, 0},
        {"flags in the unhashed area",
         signature(0x13, subpacket(2, be32(p.created + 1)),
                   issuer(p.keyId) + subpacket(27, "\x03")),
         -1, 0},
        {"the newest wins",
         signature(0x13, facts(p.created + 9, 1, 0), issuer(p.keyId)) +
             signature(0x13, facts(p.created + 5, 2, 0), issuer(p.keyId)),
         1, 0},
        {"a subpacket running past its area",
         signature(0x13, facts(p.created + 1, 3, 0) + std::string("\x40\x1B\x01", 3),
                   issuer(p.keyId)),
         -1, 0},
        {"a revocation by the primary", signature(0x20, "", issuer(p.keyId)), -1, 1},
        {"a revocation by another key", signature(0x20, "", issuer(other)), -1, 0},
    };
    for (const Case& c : cases) {
        const std::vector<Listed> keys = walkBytes(p.packet + uid + c.after);
        ASSERT_EQ(keys.size(), 1u) << c.what;
        EXPECT_EQ(keys[0].status, STATUS_OK) << c.what;
        EXPECT_EQ(keys[0].keyFlags, c.flags) << c.what;
        EXPECT_EQ(keys[0].revoked, c.revoked) << c.what;
    }
}

TEST(OpenPgpKeys, HostilePacketsAreBounded) {
    const Primary p = rsaPrimary();
    const std::string uid = packet(13, "Made <made@example.org>");
    const std::string body = p.packet.substr(3);
    // body: version, creation time, algorithm (RSA), then n and e.
    const std::string n = body.substr(6, 2 + 384);
    // A subkey whose modulus, or exponent (the last field), claims more bytes than it holds.
    const std::string shortModulus = body.substr(0, 6) + "\x0C\x00" + std::string(10, '\x55');
    const std::string shortExponent = body.substr(0, 6) + n + std::string("\x00\x11\x01", 3);
    // An RSA subkey over the reader's 4096-bit bound.
    const std::string hugeSubkey = body.substr(0, 6) + "\x10\x01\x80" +
                                   std::string(512, '\x55') +
                                   std::string("\x00\x11\x01\x00\x01", 5);
    // A key packet over 64 KiB, a valid key but for its length.
    const std::string oversized = packet(6, body + std::string(65537 - body.size(), '\0'));
    std::string trust;
    for (int i = 0; i < 8200; ++i) trust += packet(12, "x");
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int> statuses;
    } cases[] = {
        {"a modulus running past its packet", p.packet + uid + packet(14, shortModulus),
         {STATUS_OK, STATUS_BAD_DATA}},
        {"an exponent running past its packet", p.packet + uid + packet(14, shortExponent),
         {STATUS_OK, STATUS_BAD_DATA}},
        {"a well-formed RSA subkey", p.packet + uid + packet(14, body), {STATUS_OK, STATUS_OK}},
        {"a subkey over 4096 bits", p.packet + uid + packet(14, hugeSubkey),
         {STATUS_OK, STATUS_BAD_DATA}},
        // A partial length (here 2^1 bytes) is no key packet's: the key is refused.
        {"a partial length inside a key", p.packet + std::string("\xCD\xE1", 2) + "ab" + uid,
         {STATUS_OK, STATUS_BAD_DATA}},
        {"a key packet over 64 KiB",
         p.packet + uid + oversized + p.packet + uid,
         {STATUS_OK, STATUS_BAD_DATA, STATUS_OK}},
        {"more packets after a key than the bound", p.packet + uid + trust,
         {STATUS_OK, STATUS_BAD_DATA}},
        {"within the bound", p.packet + uid + trust.substr(0, 3 * 8000), {STATUS_OK}},
    };
    for (const Case& c : cases) {
        std::vector<int> statuses;
        for (const Listed& l : walkBytes(c.bytes)) statuses.push_back(l.status);
        EXPECT_EQ(statuses, c.statuses) << c.what;
    }
    // The subkey over the bound is not read at all (its number is never copied out).
    const std::vector<Listed> huge = walkBytes(p.packet + uid + packet(14, hugeSubkey));
    ASSERT_EQ(huge.size(), 2u);
    EXPECT_EQ(huge[1].line, "");
}

} // namespace
