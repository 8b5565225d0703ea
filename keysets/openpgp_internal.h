// keysets/openpgp_internal.h: OpenPGP pieces shared by the key reader and the message and
// signature code: the bounded packet reader, fingerprints, string-to-key, the CFB of secret keys,
// and keys found by fingerprint or key ID.
#pragma once

#include "core/records.h"
#include "tessera.h"

#include <cstdint>
#include <cstring>

// A bounded reader over one packet body: a read past the end clears ok and gives zeros.
struct PgpReader {
    const std::uint8_t* p;
    long size;
    long at;
    bool ok = true;
    bool has(long n) {
        if (n < 0 || size - at < n) ok = false;
        return ok;
    }
    unsigned byte() {
        if (!has(1)) return 0;
        return p[at++];
    }
    unsigned long number(int bytes) {
        unsigned long v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | byte();
        return v;
    }
    // A multiprecision integer: its bit count. The value is passed over, or copied to `out`
    // when it has at most maxBits bits (a longer one clears ok).
    int mpi(PkcComponent* out = nullptr, long maxBits = 4096) {
        const auto bits = static_cast<long>(number(2));
        const long bytes = (bits + 7) / 8;
        if (!has(bytes)) return 0;
        if (out != nullptr) {
            if (bits > maxBits) {
                ok = false;
                return 0;
            }
            std::memcpy(out->value, p + at, static_cast<std::size_t>(bytes));
            out->bitLength = static_cast<std::int32_t>(bits);
        }
        at += bytes;
        return static_cast<int>(bits);
    }
    // An MPI of at most `width` bytes, left-padded with zeros to exactly `width` bytes.
    bool mpiFixed(std::uint8_t* out, long width) {
        const auto bits = static_cast<long>(number(2));
        const long bytes = (bits + 7) / 8;
        if (!has(bytes) || bytes > width) return ok = false;
        std::memset(out, 0, static_cast<std::size_t>(width - bytes));
        std::memcpy(out + width - bytes, p + at, static_cast<std::size_t>(bytes));
        at += bytes;
        return true;
    }
};

// The version-4 fingerprint: SHA-1 over 0x99, the two-byte length and the key packet's public
// part (its body up to the secret fields). The key ID is its last 8 bytes.
[[nodiscard]] int pgpFingerprint(const std::uint8_t* publicPart, long length,
                                 std::uint8_t fingerprint[20]) noexcept;

// Symmetric ciphers by their OpenPGP numbers: 1 IDEA, 2 triple DES, 3 CAST5, 4 Blowfish, 7..9
// AES-128/192/256. Key and block lengths in bytes; false for a cipher not built here.
[[nodiscard]] bool pgpCipherSizes(int cipher, int* keyLength, int* blockSize) noexcept;
// CFB over the whole block (no resynchronisation: secret keys), in place, from `iv` of the
// cipher's block size. STATUS_OK, STATUS_NO_MEMORY, STATUS_NO_ALGO for an unknown cipher.
[[nodiscard]] int pgpCfb(int cipher, const std::uint8_t* key, const std::uint8_t* iv,
                         std::uint8_t* data, long length, bool decrypt) noexcept;

// String-to-key specifiers: 0 simple, 1 salted, 3 iterated and salted; 101 gpg's extension
// (gnuMode 1: no secret part, 2: on a smart card).
struct PgpS2k {
    int type;
    int hash; // OpenPGP hash number: 1 MD5, 2 SHA-1, 3 RIPEMD-160, 8..11 SHA-256/384/512/224
    std::uint8_t salt[8];
    unsigned long count; // bytes hashed per run (iterated); the count octet's value decoded
    int gnuMode;
};
// The largest count the one-octet encoding gives (and what gpg 2.2 asks at most): each hash run
// of the derivation is capped to it, and a key needs at most two runs (32 bytes from SHA-1).
inline constexpr unsigned long PGP_S2K_MAX_COUNT = 65011712;
// Reads a specifier; false when it is malformed or of an unknown type.
[[nodiscard]] bool readPgpS2k(PgpReader* r, PgpS2k* s2k) noexcept;
// keyLength bytes of key from the pass phrase. STATUS_BAD_DATA for a count over the cap (before
// any work), STATUS_UNSUPPORTED_KEY for a hash not built here.
[[nodiscard]] int pgpS2kKey(const PgpS2k& s2k, const char* passPhrase, int passPhraseLength,
                            std::uint8_t* key, int keyLength) noexcept;

// The plaintext secret fields of a version-4 secret key: `secret` is the packet body after its
// public part (S2K usage octet onwards). The numbers go to plain (at least `length` bytes, to be
// wiped by the caller), their length to *plainLength, the check bytes removed and verified.
// STATUS_WRONG_KEY for a missing or wrong pass phrase (the check fails), STATUS_BAD_DATA for a
// malformed or unprotected one whose check fails, STATUS_KEY_STUB for gpg's stubs,
// STATUS_UNSUPPORTED_KEY for a cipher or hash not built here.
[[nodiscard]] int pgpSecretFields(const std::uint8_t* secret, long length, const char* passPhrase,
                                  int passPhraseLength, std::uint8_t* plain,
                                  long* plainLength) noexcept;
// Whether the secret part is a gpg stub (no secret, or on a card), without decrypting.
[[nodiscard]] bool pgpSecretIsStub(const std::uint8_t* secret, long length) noexcept;

// A key of an OpenPGP keyring keyset by its 8-byte key ID or 20-byte fingerprint: the public key
// (passPhrase ARG_NONE_STRING) or the private key under the pass phrase (null: none). Statuses
// as cryptGetKeyEx; cryptQueryKeysetPgpKey then describes the key answered. The whole keyring is
// searched, from its start.
[[nodiscard]] int getOpenPgpKey(int keyset, const std::uint8_t* id, int idLength,
                                const char* passPhrase, int* context) noexcept;
