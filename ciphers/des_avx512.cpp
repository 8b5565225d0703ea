// ciphers/des_avx512.cpp: the bitsliced DES on 512-bit vectors (512 blocks a pass), built for
// AVX-512F alone; des.cpp calls it only where the processor has it.
//
// Everything before the target switch is compiled for the baseline, so no inline function that
// other files share can come out of this file with the wider instructions; the vector type and
// the instantiations after it are local to this file.
#include "ciphers/des_core.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12 warns about the shift intrinsics' own undefined pass-through operand.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

namespace {

struct V512 {
    __m512i v;
    static V512 load(const std::uint8_t* p) noexcept { return {_mm512_loadu_si512(p)}; }
    static void store(std::uint8_t* p, V512 x) noexcept { _mm512_storeu_si512(p, x.v); }
    static V512 zero() noexcept { return {_mm512_setzero_si512()}; }
    static V512 ones() noexcept { return {_mm512_set1_epi64(-1)}; }
    static V512 set1(std::uint64_t m) noexcept {
        return {_mm512_set1_epi64(static_cast<long long>(m))};
    }
    static V512 broadcast32(std::uint32_t m) noexcept {
        return {_mm512_set1_epi32(static_cast<int>(m))};
    }
    template <int N> static V512 shl(V512 x) noexcept { return {_mm512_slli_epi64(x.v, N)}; }
    template <int N> static V512 shr(V512 x) noexcept { return {_mm512_srli_epi64(x.v, N)}; }
    template <int Imm> static V512 tern(V512 a, V512 b, V512 c) noexcept {
        return {_mm512_ternarylogic_epi64(a.v, b.v, c.v, Imm)};
    }
};

inline V512 operator^(V512 a, V512 b) noexcept {
    return {_mm512_xor_si512(a.v, b.v)};
}
inline V512 operator&(V512 a, V512 b) noexcept {
    return {_mm512_and_si512(a.v, b.v)};
}

} // namespace

#include "ciphers/des_bitslice.h"

void desBitsliceAvx512(const std::uint32_t* masks, int count, std::uint8_t* blocks) noexcept {
    des::Bitslice<V512>::crypt(masks, count, blocks);
}

#pragma GCC pop_options
#endif
