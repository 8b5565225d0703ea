// kdf/kdf.h: the key derivation layer's offer: the derivations for library code and their caps.
#pragma once

#include "core/bytes.h"
#include "tessera.h"

#include <cstddef>
#include <cstdint>

// Whether scrypt's costs are within the caps of every reader and of cryptScrypt: N a power of
// two from 2, r and p from 1, N * r * p at most KDF_SCRYPT_MAX_WORK and the 128 * r * N bytes of
// the work area at most KDF_SCRYPT_MAX_MEMORY. Wide arguments, so that a value read from a file
// is judged before it is narrowed.
[[nodiscard]] bool scryptCostWithinCaps(std::uint64_t n, std::uint64_t r, std::uint64_t p) noexcept;

// PBKDF2 over HMAC with hashAlgorithm (a hash identifier), iterations from 1; no caps checked
// here. STATUS_NO_MEMORY or STATUS_NO_ALGO, else the outLength bytes in out.
[[nodiscard]] int pbkdf2(int hashAlgorithm, const void* passPhrase, int passPhraseLength,
                         const void* salt, int saltLength, long iterations, std::uint8_t* out,
                         std::size_t outLength) noexcept;

// scrypt, the costs checked by the caller against scryptCostWithinCaps.
[[nodiscard]] int scrypt(const void* passPhrase, int passPhraseLength, const void* salt,
                         int saltLength, std::uint32_t n, std::uint32_t r, std::uint32_t p,
                         std::uint8_t* out, std::size_t outLength) noexcept;
