// ciphers/chacha_internal.h: the ChaCha20 key stream paths shared by chacha.cpp and
// chacha_simd.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace chacha {

// XORs `blocks` 64-byte blocks of key stream from `input` (constants, key, counter, nonce as
// sixteen words) into in, writing out (in == out or not overlapping), and advances the counter
// word. The vector forms take only multiples of their width (16 or 8 blocks) and return the
// blocks they did.
void xorPortable(std::uint32_t* input, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t blocks) noexcept;
std::size_t xorAvx512(std::uint32_t* input, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t blocks) noexcept;
std::size_t xorAvx2(std::uint32_t* input, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks) noexcept;
bool cpuHasAvx512() noexcept;

// Poly1305 over `blocks` full blocks (a multiple of 8), with AVX-512 IFMA (poly1305_ifma.cpp):
// h the running value in radix 2^64 (three limbs, in and out), r the clamped key half.
void polyIfma(std::uint64_t* h, const std::uint64_t* r, const std::uint8_t* m,
              std::size_t blocks) noexcept;
bool cpuHasIfma() noexcept;
// Both at once over whole multiples of 16 blocks (AVX-512 with IFMA; the caller checks both):
// the key stream from input into in, written to out, and the ciphertext (in when decrypting,
// out when encrypting) hashed into h. Returns the blocks done.
std::size_t sealOpenJoined(std::uint32_t* input, std::uint64_t* h, const std::uint64_t* r,
                           const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           bool decrypt) noexcept;
bool cpuHasAvx2() noexcept;

} // namespace chacha
