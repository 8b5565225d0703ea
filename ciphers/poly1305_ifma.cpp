// ciphers/poly1305_ifma.cpp: Poly1305 eight blocks at a time with the 52-bit multiply-add
// instructions of AVX-512 IFMA: eight accumulators in radix 2^44, each multiplied by r^8 per
// step and by r^8 .. r^1 at the end, then summed. The same value as the serial evaluation; no
// branch or index on key or data.
#include "ciphers/chacha_internal.h"
#include "core/bytes.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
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
#endif

__extension__ typedef unsigned __int128 Wide;

namespace chacha {

#ifdef TESSERA_POLY_IFMA

namespace {

#define TESSERA_IFMA_TARGET __attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512ifma")))

constexpr std::uint64_t M44 = (std::uint64_t{1} << 44) - 1, M42 = (std::uint64_t{1} << 42) - 1;

// Radix 2^44: limbs of 44, 44 and 42 bits, 2^130 = 5 folding the top.
struct Limbs {
    std::uint64_t l[3];
};

Limbs multiply(const Limbs& h, const Limbs& r) noexcept {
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

// h * r for eight lanes: products split into their low and high 52 bits, the high halves
// weighing 2^8 more than the next limb up; then the carries, the top folded by 5.
TESSERA_IFMA_TARGET inline V multiply(const V& h, const V& r, const __m512i s1,
                                      const __m512i s2) noexcept {
    const __m512i z = _mm512_setzero_si512();
    __m512i d0 = _mm512_madd52lo_epu64(z, h.l0, r.l0);
    d0 = _mm512_madd52lo_epu64(d0, h.l1, s2);
    d0 = _mm512_madd52lo_epu64(d0, h.l2, s1);
    __m512i e0 = _mm512_madd52hi_epu64(z, h.l0, r.l0);
    e0 = _mm512_madd52hi_epu64(e0, h.l1, s2);
    e0 = _mm512_madd52hi_epu64(e0, h.l2, s1);
    __m512i d1 = _mm512_madd52lo_epu64(z, h.l0, r.l1);
    d1 = _mm512_madd52lo_epu64(d1, h.l1, r.l0);
    d1 = _mm512_madd52lo_epu64(d1, h.l2, s2);
    __m512i e1 = _mm512_madd52hi_epu64(z, h.l0, r.l1);
    e1 = _mm512_madd52hi_epu64(e1, h.l1, r.l0);
    e1 = _mm512_madd52hi_epu64(e1, h.l2, s2);
    __m512i d2 = _mm512_madd52lo_epu64(z, h.l0, r.l2);
    d2 = _mm512_madd52lo_epu64(d2, h.l1, r.l1);
    d2 = _mm512_madd52lo_epu64(d2, h.l2, r.l0);
    __m512i e2 = _mm512_madd52hi_epu64(z, h.l0, r.l2);
    e2 = _mm512_madd52hi_epu64(e2, h.l1, r.l1);
    e2 = _mm512_madd52hi_epu64(e2, h.l2, r.l0);
    d1 = _mm512_add_epi64(d1, _mm512_slli_epi64(e0, 8));
    d2 = _mm512_add_epi64(d2, _mm512_slli_epi64(e1, 8));
    // e2 weighs 2^140 = 5 * 2^10
    d0 = _mm512_add_epi64(d0, _mm512_add_epi64(_mm512_slli_epi64(e2, 12), _mm512_slli_epi64(e2, 10)));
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

TESSERA_IFMA_TARGET void run(std::uint64_t* h, const std::uint64_t* r, const std::uint8_t* m,
                             std::size_t blocks) noexcept {
    // r^1 .. r^8 in radix 2^44
    Limbs power[8];
    power[0] = {{r[0] & M44, ((r[0] >> 44) | (r[1] << 20)) & M44, r[1] >> 24}};
    for (int i = 1; i < 8; ++i) power[i] = multiply(power[i - 1], power[0]);
    alignas(64) std::uint64_t all[3][8], last[3][8]; // r^8 in every lane; r^8 .. r^1
    for (int limb = 0; limb < 3; ++limb)
        for (int j = 0; j < 8; ++j) {
            all[limb][j] = power[7].l[limb];
            last[limb][j] = power[7 - j].l[limb];
        }
    const V r8 = {_mm512_load_si512(all[0]), _mm512_load_si512(all[1]), _mm512_load_si512(all[2])};
    const V rLast = {_mm512_load_si512(last[0]), _mm512_load_si512(last[1]),
                     _mm512_load_si512(last[2])};
    wipe(all, sizeof all);
    wipe(last, sizeof last);
    const __m512i twenty = _mm512_set1_epi64(20);
    const __m512i s81 = _mm512_mullo_epi64(r8.l1, twenty), s82 = _mm512_mullo_epi64(r8.l2, twenty);
    const __m512i sL1 = _mm512_mullo_epi64(rLast.l1, twenty),
                  sL2 = _mm512_mullo_epi64(rLast.l2, twenty);
    // the running value joins the first block of lane 0
    const V start = {_mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(h[0] & M44)),
                     _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0,
                                      static_cast<long long>(((h[0] >> 44) | (h[1] << 20)) & M44)),
                     _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0,
                                      static_cast<long long>((h[1] >> 24) | (h[2] << 40)))};
    V acc = add(start, blocks8(m));
    for (std::size_t i = 8; i < blocks; i += 8) acc = add(multiply(acc, r8, s81, s82), blocks8(m + 16 * i));
    acc = multiply(acc, rLast, sL1, sL2);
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
    wipe(power, sizeof power);
}

} // namespace

bool cpuHasIfma() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!cpuHasAvx512() || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX512IFMA) != 0 && (ebx & bit_AVX512DQ) != 0;
}

void polyIfma(std::uint64_t* h, const std::uint64_t* r, const std::uint8_t* m,
              std::size_t blocks) noexcept {
    run(h, r, m, blocks);
}

#else

bool cpuHasIfma() noexcept {
    return false;
}
void polyIfma(std::uint64_t*, const std::uint64_t*, const std::uint8_t*, std::size_t) noexcept {}

#endif

} // namespace chacha
