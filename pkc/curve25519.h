// pkc/curve25519.h: X25519 and Ed25519 on byte strings, below the contexts that carry their keys.
// Operations on secrets (scalars, seeds, signing) take no branch and no memory index that
// depends on them; verification works on public data and may take variable time.
#pragma once

#include <cstddef>
#include <cstdint>

// out = X25519(scalar, u): the scalar clamped, the top bit of u masked and u taken modulo p as
// given (values at or above p are reduced, as peers may send them). No check on the result.
void x25519(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t u[32]) noexcept;
// The X25519 public value of an Ed25519 public key (the birational map u = (1 + y) / (1 - y));
// false when the bytes are not a point's canonical encoding.
[[nodiscard]] bool ed25519ToX25519(std::uint8_t out[32], const std::uint8_t publicKey[32]) noexcept;
// out = X25519(scalar, 9), through the Edwards fixed-base table.
void x25519Base(std::uint8_t out[32], const std::uint8_t scalar[32]) noexcept;

// The expanded private key of an Ed25519 seed: the clamped scalar a, the nonce prefix and the
// public key A = [a]B.
struct Ed25519Key {
    std::uint8_t scalar[32];
    std::uint8_t prefix[32];
    std::uint8_t publicKey[32];
};
void ed25519Expand(Ed25519Key* key, const std::uint8_t seed[32]) noexcept;
// The pure Ed25519 signature (R || S) of a message of any length.
void ed25519SignBytes(std::uint8_t signature[64], const Ed25519Key* key,
                      const std::uint8_t* message, std::size_t length) noexcept;
// true when the signature is good. Refused: S >= L, an A or R that is not the canonical
// encoding of a curve point (y >= p, or x = 0 with the sign bit set). The equation is
// [S]B = R + [k]A, compared as points, without the cofactor.
[[nodiscard]] bool ed25519VerifyBytes(const std::uint8_t signature[64],
                                      const std::uint8_t publicKey[32], const std::uint8_t* message,
                                      std::size_t length) noexcept;
// true when the bytes are the canonical encoding of a point on the curve.
[[nodiscard]] bool ed25519PointValid(const std::uint8_t encoded[32]) noexcept;
