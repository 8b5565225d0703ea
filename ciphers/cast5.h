// ciphers/cast5.h: the CAST5 block cipher (RFC 2144) for the OpenPGP readers; no context row.
#pragma once

#include <cstdint>

struct Cast5Key {
    std::uint32_t km[16]; // masking subkeys
    std::uint8_t kr[16];  // rotation subkeys, 5 bits each
    int rounds;           // 12 for keys of up to 80 bits, else 16
};

// The schedule of a 5- to 16-byte key (shorter keys are padded with zero bytes, as the RFC
// does); false for another length.
[[nodiscard]] bool cast5Schedule(Cast5Key* key, const std::uint8_t* bytes, int length) noexcept;
// One 8-byte block in place.
void cast5Encrypt(const Cast5Key* key, std::uint8_t block[8]) noexcept;
void cast5Decrypt(const Cast5Key* key, std::uint8_t block[8]) noexcept;
