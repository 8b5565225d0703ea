// envelope/openpgp_sig.h: the pieces of OpenPGP signatures (envelope/openpgp_sig.cpp) that the
// unit tests, the fuzz target and the key-export test helper reach.
#pragma once

#include "envelope/pgp.h"
#include "tessera.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ContextRecord;

namespace pgp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t MAX_SIGNATURE_PACKET = 65536; // a signature or one-pass packet
inline constexpr std::size_t MAX_LINE = 65536;             // a cleartext line
inline constexpr int MAX_SIGNATURES = PGP_SIG_MAX;

// The packet and armor numbers.
inline constexpr int TAG_SIGNATURE = 2;
inline constexpr int TAG_ONE_PASS = 4;
inline constexpr int TAG_COMPRESSED = 8;
inline constexpr int TAG_MARKER = 10;
inline constexpr int TAG_LITERAL = 11;
inline constexpr int PK_RSA = 1;
inline constexpr int PK_EDDSA = 22;

// The OpenPGP number of a hash and back (0 / ALGO_NONE for none known here).
int hashNumber(int algorithm) noexcept;
int hashAlgorithm(int number) noexcept;
const char* hashArmorName(int algorithm) noexcept; // "SHA256" for the "Hash:" header

// One version-4 signature packet's body, read.
struct Signature {
    int type = 0;
    int publicKeyAlgorithm = 0;
    int hashAlgorithm = 0; // ALGO_*; ALGO_NONE for a hash not used here
    int hashNumber = 0;
    long long created = -1;
    long long expiresAfter = 0; // the signature's own expiry, seconds after creation; 0 never
    std::uint8_t fingerprint[20] = {};
    bool haveFingerprint = false;
    std::uint8_t keyId[8] = {};
    bool haveKeyId = false;
    std::uint8_t left16[2] = {};
    Bytes hashed;   // version byte through the hashed subpackets: what the trailer counts
    Bytes value[2]; // RSA: the one number; EdDSA: r and s
    bool criticalUnknown = false; // a hashed subpacket marked critical that is not understood
};
// STATUS_OK, STATUS_BAD_DATA for a malformed body, STATUS_UNSUPPORTED_KEY for another version.
[[nodiscard]] int parseSignature(const std::uint8_t* body, std::size_t length, Signature* s);

// A packet header at data: tag, body length (or a partial chunk's) and header size; false
// while incomplete (*bad set for one that can never be read).
struct PacketHeader {
    int tag = 0;
    std::size_t length = 0;
    std::size_t headerSize = 0;
    bool partial = false;
    bool indeterminate = false; // an old-format header without a length (compressed data)
};
[[nodiscard]] bool readPacketHeader(const std::uint8_t* data, std::size_t size, PacketHeader* h,
                                    bool* bad);
// A new-format length after a partial chunk (only the length octets).
[[nodiscard]] bool readPartialLength(const std::uint8_t* data, std::size_t size, PacketHeader* h,
                                     bool* bad);
void writePacketHeader(Bytes* out, int tag, std::size_t length);

// Radix-64 armor under any "-----BEGIN PGP ...-----" label (kept in label), the messages'
// reader with this reader's statuses: only blank lines before the armor, STATUS_BAD_DATA for a
// checksum that does not match and for armor without its END line.
struct ArmorReader : pgpmsg::ArmorReader {
    ArmorReader() {
        wanted = nullptr;
        textBefore = false;
        checksumStatus = STATUS_BAD_DATA;
        truncatedStatus = STATUS_BAD_DATA;
    }
};
using ArmorWriter = pgpmsg::ArmorText;
using pgpmsg::crc24;

// For the messages' reader: whether handle verifies inline messages and has not begun, then
// the decrypted packets pushed into it (its data dropped: the message gives it out) and its
// finish.
[[nodiscard]] int canVerifyInline(int handle) noexcept;
[[nodiscard]] int pushVerified(int handle, const std::uint8_t* data, std::size_t length) noexcept;
[[nodiscard]] int finishVerified(int handle) noexcept;

// The version-4 public key packet body of an RSA or Ed25519 context with that creation time.
[[nodiscard]] int publicKeyBody(const ContextRecord* ctx, long long created, Bytes* body);
// SHA-1 over 0x99, the two-byte length and the body.
[[nodiscard]] int fingerprintOf(const Bytes& body, std::uint8_t fingerprint[20]);

// A new signature's hashed part (issuer fingerprint and creation time first, then `more`
// subpackets) and its body once the digest over it is known.
Bytes hashedPart(int type, int algorithm, int hash, const std::uint8_t fingerprint[20],
                 long long created, const Bytes& more);
[[nodiscard]] int signatureBody(int context, int algorithm, int hash, const Bytes& hashed,
                                const std::uint8_t* digest, int digestLength, Bytes* body);
// The public key packet of an RSA or Ed25519 private context, a user ID and its positive
// self-certification (with these key flags: certify and sign by default), over SHA-256: a key
// gpg imports.
[[nodiscard]] int certifiedPublicKey(int context, long long created, const std::string& userId,
                                     Bytes* out, int flags = PGP_KEY_CERTIFY | PGP_KEY_SIGN);

} // namespace pgp
