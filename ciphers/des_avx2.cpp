// ciphers/des_avx2.cpp: the bitsliced DES on 256-bit vectors (256 blocks a pass), built for
// AVX2; des.cpp calls it only where the processor has it and AVX-512 is not there.
//
// As in des_avx512.cpp, only what follows the target switch uses the wider instructions. AVX2
// has no three-input operation: tern<imm> is put together from two-input ones at compile time.
#include "ciphers/des_core.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx2")
#include <immintrin.h>

namespace {

struct V256 {
    __m256i v;
    static V256 load(const std::uint8_t* p) noexcept {
        return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
    }
    static void store(std::uint8_t* p, V256 x) noexcept {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x.v);
    }
    static V256 zero() noexcept { return {_mm256_setzero_si256()}; }
    static V256 ones() noexcept { return {_mm256_set1_epi64x(-1)}; }
    static V256 set1(std::uint64_t m) noexcept {
        return {_mm256_set1_epi64x(static_cast<long long>(m))};
    }
    static V256 broadcast32(std::uint32_t m) noexcept {
        return {_mm256_set1_epi32(static_cast<int>(m))};
    }
    template <int N> static V256 shl(V256 x) noexcept { return {_mm256_slli_epi64(x.v, N)}; }
    template <int N> static V256 shr(V256 x) noexcept { return {_mm256_srli_epi64(x.v, N)}; }
    static V256 andNot(V256 a, V256 b) noexcept {
        return {_mm256_andnot_si256(a.v, b.v)};
    } // ~a & b
    static V256 inv(V256 a) noexcept { return {_mm256_xor_si256(a.v, _mm256_set1_epi64x(-1))}; }

    static V256 bxor(V256 a, V256 b) noexcept { return {_mm256_xor_si256(a.v, b.v)}; }
    static V256 band(V256 a, V256 b) noexcept { return {_mm256_and_si256(a.v, b.v)}; }
    static V256 bor(V256 a, V256 b) noexcept { return {_mm256_or_si256(a.v, b.v)}; }

    // The two-input function of (b, c) whose result bit is bit (b << 1 | c) of T.
    template <int T> static V256 fn2(V256 b, V256 c) noexcept {
        if constexpr (T == 0x0)
            return zero();
        else if constexpr (T == 0xF)
            return ones();
        else if constexpr (T == 0xC)
            return b;
        else if constexpr (T == 0xA)
            return c;
        else if constexpr (T == 0x3)
            return inv(b);
        else if constexpr (T == 0x5)
            return inv(c);
        else if constexpr (T == 0x6)
            return bxor(b, c);
        else if constexpr (T == 0x9)
            return inv(bxor(b, c));
        else if constexpr (T == 0x8)
            return band(b, c);
        else if constexpr (T == 0x7)
            return inv(band(b, c));
        else if constexpr (T == 0xE)
            return bor(b, c);
        else if constexpr (T == 0x1)
            return inv(bor(b, c));
        else if constexpr (T == 0x2)
            return andNot(b, c);
        else if constexpr (T == 0x4)
            return andNot(c, b);
        else if constexpr (T == 0xB)
            return inv(andNot(c, b));
        else
            return inv(andNot(b, c)); // 0xD
    }

    // Split on a: the functions of (b, c) for a = 0 and a = 1, then a multiplexer.
    template <int Imm> static V256 tern(V256 a, V256 b, V256 c) noexcept {
        constexpr int f0 = Imm & 0xF, f1 = (Imm >> 4) & 0xF;
        if constexpr (f0 == f1)
            return fn2<f0>(b, c);
        else if constexpr (Imm == 0xCA)
            return bxor(c, band(bxor(b, c), a));
        else if constexpr (f0 == 0)
            return band(a, fn2<f1>(b, c));
        else if constexpr (f1 == 0)
            return andNot(a, fn2<f0>(b, c));
        else if constexpr (f0 == 0xF)
            return inv(andNot(fn2<f1>(b, c), a));
        else if constexpr (f1 == 0xF)
            return bor(a, fn2<f0>(b, c));
        else if constexpr ((f0 ^ f1) == 0xF)
            return bxor(a, fn2<f0>(b, c));
        else {
            const V256 x = fn2<f0>(b, c);
            return bxor(x, band(bxor(x, fn2<f1>(b, c)), a));
        }
    }
};

inline V256 operator^(V256 a, V256 b) noexcept {
    return V256::bxor(a, b);
}
inline V256 operator&(V256 a, V256 b) noexcept {
    return V256::band(a, b);
}

} // namespace

#include "ciphers/des_bitslice.h"

void desBitsliceAvx2(const std::uint32_t* masks, int count, std::uint8_t* blocks) noexcept {
    des::Bitslice<V256>::crypt(masks, count, blocks);
}

#pragma GCC pop_options
#endif
