// ciphers/gcm_internal.h: what the GCM files share: the key state and the carry-less multiply
// paths (gcm_clmul.cpp), which gcm.cpp calls for whole blocks.
#pragma once

#include "ciphers/aes_internal.h"

#include <cstddef>
#include <cstdint>

namespace gcm {

struct GcmKey {
    aes::AesState aes;
    std::uint8_t h[16]; // the hash key E(0), in byte order
    // H^16 .. H^1 (hpow[j] = H^(16 - j)) as the multiplier takes them: each block byte-reversed.
    // Written only where the processor has carry-less multiplication.
    alignas(16) std::uint8_t hpow[16][16];
};

// 0 portable; 1 AES-NI and PCLMULQDQ; 2 VAES and VPCLMULQDQ over 256-bit registers; 3 the same
// over 512-bit registers.
int path() noexcept;
bool cpuHasClmul() noexcept;
bool cpuHasWide256() noexcept;
bool cpuHasWide() noexcept;

// H^1 .. H^16 from key->h into key->hpow.
void clmulPowers(GcmKey* key) noexcept;
// x = GHASH_H(x, blocks of data), x in byte order.
void clmulGhash(const GcmKey* key, std::uint8_t* x, const std::uint8_t* data,
                std::size_t blocks) noexcept;
// Counter mode over whole blocks from the counter block (whose low 32 bits advance, wrapping),
// hashing the ciphertext into x, on path `width` (1..3). in == out or not overlapping.
void clmulCtr(const GcmKey* key, std::uint8_t* counter, std::uint8_t* x, const std::uint8_t* in,
              std::uint8_t* out, std::size_t blocks, bool decrypt, int width) noexcept;

} // namespace gcm
