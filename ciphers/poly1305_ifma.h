// ciphers/poly1305_ifma.h: Poly1305 in eight lanes with AVX-512 IFMA, shared by the Poly1305
// pass (poly1305_ifma.cpp) and the joined ChaCha20 and Poly1305 pass (chacha_simd.cpp): eight
// accumulators in radix 2^44, each multiplied by r^8 per step and by r^8 .. r^1 at the end,
// then summed. No branch or index on key or data.
#pragma once

#include "core/bytes.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#define TESSERA_POLY_IFMA 1

namespace chacha::ifma {

__extension__ typedef unsigned __int128 Wide;

#define TESSERA_IFMA_TARGET __attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512ifma")))

constexpr std::uint64_t M44 = (std::uint64_t{1} << 44) - 1, M42 = (std::uint64_t{1} << 42) - 1;

// Radix 2^44: limbs of 44, 44 and 42 bits, 2^130 = 5 folding the top.
struct Limbs {
    std::uint64_t l[3];
};

inline Limbs multiply(const Limbs& h, const Limbs& r) noexcept {
    const std::uint64_t s1 = r.l[1] * 20, s2 = r.l[2] * 20; // 2^132 = 4 * 5
    const Wide d0 = Wide{h.l[0]} * r.l[0] + Wide{h.l[1]} * s2 + Wide{h.l[2]} * s1;
    Wide d1 = Wide{h.l[0]} * r.l[1] + Wide{h.l[1]} * r.l[0] + Wide{h.l[2]} * s2;
    Wide d2 = Wide{h.l[0]} * r.l[2] + Wide{h.l[1]} * r.l[1] + Wide{h.l[2]} * r.l[0];
    Limbs out;
    d1 += static_cast<std::uint64_t>(d0 >> 44);
    out.l[0] = static_cast<std::uint64_t>(d0) & M44;
    d2 += static_cast<std::uint64_t>(d1 >> 44);
    out.l[1] = static_cast<std::uint64_t>(d1) & M44;
    const auto c = static_cast<std::uint64_t>(d2 >> 42);
    out.l[2] = static_cast<std::uint64_t>(d2) & M42;
    out.l[0] += c * 5;
    out.l[1] += out.l[0] >> 44;
    out.l[0] &= M44;
    out.l[2] += out.l[1] >> 44;
    out.l[1] &= M44;
    return out;
}

struct V {
    __m512i l0, l1, l2;
};

TESSERA_IFMA_TARGET inline __m512i lo(__m512i a, __m512i b) noexcept {
    return _mm512_madd52lo_epu64(_mm512_setzero_si512(), a, b);
}
TESSERA_IFMA_TARGET inline __m512i hi(__m512i a, __m512i b) noexcept {
    return _mm512_madd52hi_epu64(_mm512_setzero_si512(), a, b);
}
TESSERA_IFMA_TARGET inline __m512i sum(__m512i a, __m512i b, __m512i c) noexcept {
    return _mm512_add_epi64(_mm512_add_epi64(a, b), c);
}

// h * r for eight lanes: products split into their low and high 52 bits, the high halves
// weighing 2^8 more than the next limb up; then the carries, the top folded by 5.
TESSERA_IFMA_TARGET inline V multiply(const V& h, const V& r, const __m512i s1,
                                      const __m512i s2) noexcept {
    // Each sum of three products as three independent multiplies and two adds: the chains of
    // multiply-adds would be three latencies long.
    __m512i d0 = sum(lo(h.l0, r.l0), lo(h.l1, s2), lo(h.l2, s1));
    const __m512i e0 = sum(hi(h.l0, r.l0), hi(h.l1, s2), hi(h.l2, s1));
    __m512i d1 = sum(lo(h.l0, r.l1), lo(h.l1, r.l0), lo(h.l2, s2));
    const __m512i e1 = sum(hi(h.l0, r.l1), hi(h.l1, r.l0), hi(h.l2, s2));
    __m512i d2 = sum(lo(h.l0, r.l2), lo(h.l1, r.l1), lo(h.l2, r.l0));
    const __m512i e2 = sum(hi(h.l0, r.l2), hi(h.l1, r.l1), hi(h.l2, r.l0));
    d1 = _mm512_add_epi64(d1, _mm512_slli_epi64(e0, 8));
    d2 = _mm512_add_epi64(d2, _mm512_slli_epi64(e1, 8));
    // e2 weighs 2^140 = 5 * 2^10
    d0 = _mm512_add_epi64(d0,
                          _mm512_add_epi64(_mm512_slli_epi64(e2, 12), _mm512_slli_epi64(e2, 10)));
    const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(M44));
    const __m512i m42 = _mm512_set1_epi64(static_cast<long long>(M42));
    d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44));
    d0 = _mm512_and_si512(d0, m44);
    d2 = _mm512_add_epi64(d2, _mm512_srli_epi64(d1, 44));
    d1 = _mm512_and_si512(d1, m44);
    const __m512i c = _mm512_srli_epi64(d2, 42);
    d2 = _mm512_and_si512(d2, m42);
    d0 = _mm512_add_epi64(d0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44));
    d0 = _mm512_and_si512(d0, m44);
    return {d0, d1, d2};
}

// Eight blocks as limbs, each with the bit above its 128 set.
TESSERA_IFMA_TARGET inline V blocks8(const std::uint8_t* m) noexcept {
    const __m512i a = _mm512_loadu_si512(reinterpret_cast<const void*>(m));
    const __m512i b = _mm512_loadu_si512(reinterpret_cast<const void*>(m + 64));
    const __m512i lo = _mm512_permutex2var_epi64(a, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), b);
    const __m512i hi = _mm512_permutex2var_epi64(a, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), b);
    const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(M44));
    return {_mm512_and_si512(lo, m44),
            _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)),
                             m44),
            _mm512_or_si512(_mm512_srli_epi64(hi, 24),
                            _mm512_set1_epi64(static_cast<long long>(std::uint64_t{1} << 40)))};
}

TESSERA_IFMA_TARGET inline V add(const V& x, const V& y) noexcept {
    return {_mm512_add_epi64(x.l0, y.l0), _mm512_add_epi64(x.l1, y.l1),
            _mm512_add_epi64(x.l2, y.l2)};
}

// The key's powers in lanes: r^8 in every lane for the steps, r^8 .. r^1 for the last one.
struct Keys {
    V r8, rLast;
    __m512i s81, s82, sL1, sL2; // 20 times the upper limbs
};
TESSERA_IFMA_TARGET inline void setKeys(Keys& k, const std::uint64_t* r) noexcept {
    Limbs power[8];
    power[0] = {{r[0] & M44, ((r[0] >> 44) | (r[1] << 20)) & M44, r[1] >> 24}};
    for (int i = 1; i < 8; ++i) power[i] = multiply(power[i - 1], power[0]);
    alignas(64) std::uint64_t all[3][8], last[3][8];
    for (int limb = 0; limb < 3; ++limb)
        for (int j = 0; j < 8; ++j) {
            all[limb][j] = power[7].l[limb];
            last[limb][j] = power[7 - j].l[limb];
        }
    k.r8 = {_mm512_load_si512(all[0]), _mm512_load_si512(all[1]), _mm512_load_si512(all[2])};
    k.rLast = {_mm512_load_si512(last[0]), _mm512_load_si512(last[1]), _mm512_load_si512(last[2])};
    const __m512i twenty = _mm512_set1_epi64(20);
    k.s81 = _mm512_mullo_epi64(k.r8.l1, twenty);
    k.s82 = _mm512_mullo_epi64(k.r8.l2, twenty);
    k.sL1 = _mm512_mullo_epi64(k.rLast.l1, twenty);
    k.sL2 = _mm512_mullo_epi64(k.rLast.l2, twenty);
    wipe(power, sizeof power);
    wipe(all, sizeof all);
    wipe(last, sizeof last);
}

// The running value h (radix 2^64) in lane 0, to join the first block of that lane.
TESSERA_IFMA_TARGET inline V start(const std::uint64_t* h) noexcept {
    return {
        _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(h[0] & M44)),
        _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0,
                         static_cast<long long>(((h[0] >> 44) | (h[1] << 20)) & M44)),
        _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>((h[1] >> 24) | (h[2] << 40)))};
}

// One step of eight blocks: the first joins the accumulators, each later one multiplies them
// by r^8 first.
TESSERA_IFMA_TARGET inline void step(V& acc, bool& started, const Keys& k,
                                     const std::uint8_t* m) noexcept {
    acc = add(started ? multiply(acc, k.r8, k.s81, k.s82) : acc, blocks8(m));
    started = true;
}

// The last multiplication, the lanes summed and carried, back into h (radix 2^64).
TESSERA_IFMA_TARGET inline void finish(std::uint64_t* h, V acc, const Keys& k) noexcept {
    acc = multiply(acc, k.rLast, k.sL1, k.sL2);
    std::uint64_t l0 = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(acc.l0));
    std::uint64_t l1 = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(acc.l1));
    std::uint64_t l2 = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(acc.l2));
    l1 += l0 >> 44;
    l0 &= M44;
    l2 += l1 >> 44;
    l1 &= M44;
    l0 += (l2 >> 42) * 5;
    l2 &= M42;
    l1 += l0 >> 44;
    l0 &= M44;
    l2 += l1 >> 44;
    l1 &= M44;
    h[0] = l0 | (l1 << 44);
    h[1] = (l1 >> 20) | (l2 << 24);
    h[2] = l2 >> 40;
}

} // namespace chacha::ifma

#endif
