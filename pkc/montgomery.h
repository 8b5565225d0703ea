// pkc/montgomery.h: fixed-size Montgomery arithmetic for the public operation of the common RSA
// sizes (1024 and 2048 bits), beside the multiprecision kit, which prepares it once per modulus.
#pragma once

#include <cstdint>

// Big-endian bytes to and from little-endian 64-bit limbs: k bytes into `limbs` limbs (the rest
// zero), and the low k bytes back out.
inline void limbsFromBytes(std::uint64_t* out, int limbs, const std::uint8_t* bytes,
                           int k) noexcept {
    for (int j = 0; j < limbs; ++j) out[j] = 0;
    for (int i = 0; i < k; ++i) {
        const int bit = 8 * (k - 1 - i);
        out[bit / 64] |= std::uint64_t{bytes[i]} << (bit % 64);
    }
}

inline void limbsToBytes(std::uint8_t* bytes, int k, const std::uint64_t* in) noexcept {
    for (int i = 0; i < k; ++i) {
        const int bit = 8 * (k - 1 - i);
        bytes[i] = static_cast<std::uint8_t>(in[bit / 64] >> (bit % 64));
    }
}

// -n^-1 mod 2^64 for an odd n, by Newton steps from 1, each doubling the correct low bits.
inline std::uint64_t montNegInverse(std::uint64_t n) noexcept {
    std::uint64_t inverse = 1;
    for (int i = 0; i < 6; ++i) inverse *= 2 - n * inverse;
    return 0 - inverse;
}

struct MontFixed {
    int limbs = 0; // 16 or 32
    std::uint64_t n0 = 0;
    std::uint64_t n[32] = {};  // the modulus, least significant limb first
    std::uint64_t rr[32] = {}; // R^2 mod n, R = 2^(64 limbs)
};

// Limbs a fixed-size set-up exists for: the bits of a modulus rounded up to whole limbs, 0 when
// there is none.
int montFixedLimbs(int bits) noexcept;
// Fills the set-up from the modulus and R^2 mod n, big-endian, k bytes each (k at most 8 bytes a
// limb). False when the modulus is even or the size has no set-up.
bool montFixedSetUp(MontFixed* f, int limbs, const std::uint8_t* modulus, const std::uint8_t* rr,
                    int k) noexcept;

// out = in^e mod n, both k big-endian bytes (k at most 8 bytes a limb; out may be in), for an
// odd public e. Constant time in `in`: no branch or address depends on it. False, with out
// untouched, when in is not below n (or e is even).
bool montFixedExpPublic(const MontFixed& f, std::uint64_t e, const std::uint8_t* in,
                        std::uint8_t* out, int k) noexcept;
