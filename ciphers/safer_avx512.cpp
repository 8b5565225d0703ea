// ciphers/safer_avx512.cpp: SAFER on 512-bit vectors, 64 blocks a pass: byte j of every block in
// lane vector j, so the byte additions, XORs and pseudo-Hadamard layers are one instruction for
// all 64 blocks, and EXP and LOG are two 128-byte permutations and a blend (VBMI) instead of
// table loads. Built for AVX-512F, BW and VBMI; safer.cpp calls it only where the processor has
// them.
//
// Everything before the target switch is compiled for the baseline.
#include "core/bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi")
// GCC 12 warns about the permutation intrinsics' own undefined pass-through operand.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

namespace {

// A 256-entry byte table as four vectors.
struct Table {
    __m512i q[4];
    explicit Table(const std::uint8_t* t) noexcept {
        for (int i = 0; i < 4; ++i) q[i] = _mm512_loadu_si512(t + 64 * i);
    }
    // Each byte of x through the table: bits 0..6 pick within a half, bit 7 the half.
    __m512i operator()(__m512i x) const noexcept {
        const __m512i lo = _mm512_permutex2var_epi8(q[0], x, q[1]);
        const __m512i hi = _mm512_permutex2var_epi8(q[2], x, q[3]);
        return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
    }
};

inline __m512i bcast(std::uint8_t k) noexcept {
    return _mm512_set1_epi8(static_cast<char>(k));
}
inline __m512i add(__m512i x, std::uint8_t k) noexcept {
    return _mm512_add_epi8(x, bcast(k));
}
inline __m512i sub(__m512i x, std::uint8_t k) noexcept {
    return _mm512_sub_epi8(x, bcast(k));
}
inline __m512i xorb(__m512i x, std::uint8_t k) noexcept {
    return _mm512_xor_si512(x, bcast(k));
}
inline void pht(__m512i& x, __m512i& y) noexcept {
    y = _mm512_add_epi8(y, x);
    x = _mm512_add_epi8(x, y);
}
inline void ipht(__m512i& x, __m512i& y) noexcept {
    x = _mm512_sub_epi8(x, y);
    y = _mm512_sub_epi8(y, x);
}

// Within each 64-byte row: byte 8j + b from byte 8b + j (an 8x8 transpose; its own inverse).
inline __m512i transposeIndex() noexcept {
    alignas(64) std::uint8_t idx[64];
    for (int j = 0; j < 8; ++j)
        for (int b = 0; b < 8; ++b) idx[8 * j + b] = static_cast<std::uint8_t>(8 * b + j);
    return _mm512_load_si512(idx);
}

// 64 blocks to lanes: lane j byte 8i + b is byte j of block 8i + b; and back.
void toLanes(const std::uint8_t* blocks, __m512i* v, std::uint64_t* scratch) noexcept {
    const __m512i t = transposeIndex();
    for (int i = 0; i < 8; ++i) {
        // row i: qword j holds byte j of blocks 8i..8i+7
        alignas(64) std::uint64_t row[8];
        _mm512_store_si512(row, _mm512_permutexvar_epi8(t, _mm512_loadu_si512(blocks + 64 * i)));
        for (int j = 0; j < 8; ++j) scratch[8 * j + i] = row[j];
        wipe(row, sizeof row);
    }
    for (int j = 0; j < 8; ++j) v[j] = _mm512_loadu_si512(scratch + 8 * j);
}
void fromLanes(const __m512i* v, std::uint8_t* blocks, std::uint64_t* scratch) noexcept {
    const __m512i t = transposeIndex();
    for (int j = 0; j < 8; ++j) _mm512_storeu_si512(scratch + 8 * j, v[j]);
    for (int i = 0; i < 8; ++i) {
        alignas(64) std::uint64_t row[8];
        for (int j = 0; j < 8; ++j) row[j] = scratch[8 * j + i];
        _mm512_storeu_si512(blocks + 64 * i, _mm512_permutexvar_epi8(t, _mm512_load_si512(row)));
        wipe(row, sizeof row);
    }
}

} // namespace

// 64 blocks in place under the expanded key (K1, then two subkeys a round), as the one-block
// functions of safer.cpp compute them.
void saferBlocksAvx512(const std::uint8_t* key, int rounds, bool decrypt, const std::uint8_t* exp,
                       const std::uint8_t* log, std::uint8_t* blocks) noexcept {
    const Table EXP(exp), LOG(log);
    alignas(64) std::uint64_t scratch[64];
    __m512i v[8];
    toLanes(blocks, v, scratch);
    __m512i a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7], t;
    if (!decrypt) {
        const std::uint8_t* k = key;
        for (int r = rounds; r > 0; --r, k += 16) {
            a = xorb(a, k[0]), b = add(b, k[1]), c = add(c, k[2]), d = xorb(d, k[3]);
            e = xorb(e, k[4]), f = add(f, k[5]), g = add(g, k[6]), h = xorb(h, k[7]);
            a = add(EXP(a), k[8]), b = xorb(LOG(b), k[9]), c = xorb(LOG(c), k[10]);
            d = add(EXP(d), k[11]), e = add(EXP(e), k[12]), f = xorb(LOG(f), k[13]);
            g = xorb(LOG(g), k[14]), h = add(EXP(h), k[15]);
            pht(a, b), pht(c, d), pht(e, f), pht(g, h);
            pht(a, c), pht(e, g), pht(b, d), pht(f, h);
            pht(a, e), pht(b, f), pht(c, g), pht(d, h);
            t = b, b = e, e = c, c = t, t = d, d = f, f = g, g = t;
        }
        a = xorb(a, k[0]), b = add(b, k[1]), c = add(c, k[2]), d = xorb(d, k[3]);
        e = xorb(e, k[4]), f = add(f, k[5]), g = add(g, k[6]), h = xorb(h, k[7]);
    } else {
        const std::uint8_t* k = key + 16 * rounds;
        a = xorb(a, k[0]), b = sub(b, k[1]), c = sub(c, k[2]), d = xorb(d, k[3]);
        e = xorb(e, k[4]), f = sub(f, k[5]), g = sub(g, k[6]), h = xorb(h, k[7]);
        for (int r = rounds; r > 0; --r) {
            k -= 16;
            t = e, e = b, b = c, c = t, t = f, f = d, d = g, g = t;
            ipht(a, e), ipht(b, f), ipht(c, g), ipht(d, h);
            ipht(a, c), ipht(e, g), ipht(b, d), ipht(f, h);
            ipht(a, b), ipht(c, d), ipht(e, f), ipht(g, h);
            a = sub(a, k[8]), b = xorb(b, k[9]), c = xorb(c, k[10]), d = sub(d, k[11]);
            e = sub(e, k[12]), f = xorb(f, k[13]), g = xorb(g, k[14]), h = sub(h, k[15]);
            a = xorb(LOG(a), k[0]), b = sub(EXP(b), k[1]), c = sub(EXP(c), k[2]);
            d = xorb(LOG(d), k[3]), e = xorb(LOG(e), k[4]), f = sub(EXP(f), k[5]);
            g = sub(EXP(g), k[6]), h = xorb(LOG(h), k[7]);
        }
    }
    v[0] = a, v[1] = b, v[2] = c, v[3] = d, v[4] = e, v[5] = f, v[6] = g, v[7] = h;
    fromLanes(v, blocks, scratch);
    wipe(scratch, sizeof scratch);
}

#pragma GCC pop_options
#endif
