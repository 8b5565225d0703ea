// encoding/mgf1.cpp: MGF1 over SHA-256 for a 32-byte seed on the SHA extensions, the mask of a
// PSS signature and of an OAEP seed. seed || counter is 36 bytes, so each mask block is one
// padded block whose first 32 bytes never change: the first eight rounds are run once per seed,
// and two counters go through the unit side by side to hide the latency of sha256rnds2.
#include "encoding/signing.h"
#include "hashes/hashes.h"
#include "hashes/sha256_constants.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define TESSERA_MGF1_NI 1
#endif

namespace {

#ifdef TESSERA_MGF1_NI

#define TESSERA_MGF1_TARGET __attribute__((target("sha,sse4.1,ssse3")))

constinit hashing::FastPath<cpuHasShaExtensions> mgf1Path;

constexpr std::uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// What every block of one seed shares: the state after the eight rounds over the seed, the
// schedule words that follow from the seed alone, and the initial value (ABEF/CDGH).
struct Prepared {
    __m128i mid0, mid1, iv0, iv1, m0, m1;
};

TESSERA_MGF1_TARGET inline __attribute__((always_inline)) void
roundPair(__m128i& state0, __m128i& state1, __m128i words, int g) noexcept {
    const auto* k = reinterpret_cast<const __m128i*>(sha256detail::K256);
    __m128i msg = _mm_add_epi32(words, _mm_load_si128(k + g));
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
    msg = _mm_shuffle_epi32(msg, 0x0E);
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
}

TESSERA_MGF1_TARGET inline Prepared prepare(const std::uint8_t* seed) noexcept {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    Prepared p;
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    p.iv0 = _mm_alignr_epi8(cdab, efgh, 8);    // ABEF
    p.iv1 = _mm_blend_epi16(efgh, cdab, 0xF0); // CDGH
    const auto* in = reinterpret_cast<const __m128i*>(seed);
    const __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in), byteSwap);
    p.m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byteSwap);
    p.mid0 = p.iv0;
    p.mid1 = p.iv1;
    roundPair(p.mid0, p.mid1, w0, 0);
    roundPair(p.mid0, p.mid1, p.m1, 1);
    p.m0 = _mm_sha256msg1_epu32(w0, p.m1);
    return p;
}

// Lanes blocks for counters counter, counter + 1, ...: rounds 8 to 63 from the prepared state,
// the digests XORed into out (32 bytes a lane, all of them there).
template <int Lanes>
TESSERA_MGF1_TARGET inline __attribute__((always_inline)) void
maskBlocks(const Prepared& p, std::uint32_t counter, std::uint8_t* out) noexcept {
    __m128i s0[Lanes], s1[Lanes], m[Lanes][4];
    for (int l = 0; l < Lanes; ++l) {
        s0[l] = p.mid0;
        s1[l] = p.mid1;
        m[l][0] = p.m0;
        m[l][1] = p.m1;
        m[l][2] = _mm_setr_epi32(static_cast<int>(counter + static_cast<std::uint32_t>(l)),
                                 static_cast<int>(0x80000000u), 0, 0);
        m[l][3] = _mm_setr_epi32(0, 0, 0, 36 * 8);
    }
#pragma GCC unroll 16
    for (int g = 2; g < 16; ++g) {
        for (int l = 0; l < Lanes; ++l) {
            roundPair(s0[l], s1[l], m[l][g & 3], g);
            if (g >= 3 && g <= 14) {
                __m128i& next = m[l][(g + 1) & 3];
                next = _mm_add_epi32(next, _mm_alignr_epi8(m[l][g & 3], m[l][(g + 3) & 3], 4));
                next = _mm_sha256msg2_epu32(next, m[l][g & 3]);
            }
            if (g <= 12) m[l][(g + 3) & 3] = _mm_sha256msg1_epu32(m[l][(g + 3) & 3], m[l][g & 3]);
        }
    }
    const __m128i wordSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    for (int l = 0; l < Lanes; ++l) {
        const __m128i state0 = _mm_add_epi32(s0[l], p.iv0);
        const __m128i state1 = _mm_add_epi32(s1[l], p.iv1);
        const __m128i feba = _mm_shuffle_epi32(state0, 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(state1, 0xB1);
        const __m128i low = _mm_shuffle_epi8(_mm_blend_epi16(feba, dchg, 0xF0), wordSwap);
        const __m128i high = _mm_shuffle_epi8(_mm_alignr_epi8(dchg, feba, 8), wordSwap);
        auto* o = reinterpret_cast<__m128i*>(out + 32 * l);
        _mm_storeu_si128(o, _mm_xor_si128(_mm_loadu_si128(o), low));
        _mm_storeu_si128(o + 1, _mm_xor_si128(_mm_loadu_si128(o + 1), high));
    }
}

// A frame of its own, so that the caller can clear below it.
[[gnu::noinline]] TESSERA_MGF1_TARGET void mgf1Work(const std::uint8_t* seed, std::uint8_t* out,
                                                    int length) noexcept {
    const Prepared p = prepare(seed);
    std::uint32_t counter = 0;
    int done = 0;
    for (; length - done >= 64; done += 64, counter += 2) maskBlocks<2>(p, counter, out + done);
    if (done == length) return;
    // The tail (1 to 63 bytes): in a block of the frame, the caller's bytes beyond left alone.
    alignas(16) std::uint8_t tail[64] = {};
    const int rest = length - done;
    std::memcpy(tail, out + done, static_cast<std::size_t>(rest));
    if (rest > 32)
        maskBlocks<2>(p, counter, tail);
    else
        maskBlocks<1>(p, counter, tail);
    std::memcpy(out + done, tail, static_cast<std::size_t>(rest));
}

#endif

} // namespace

bool mgf1Sha256Seed32Xor(const std::uint8_t* seed, std::uint8_t* out, int length,
                         bool secret) noexcept {
#ifdef TESSERA_MGF1_NI
    if (length < 0 || !mgf1Path.on()) return false;
    mgf1Work(seed, out, length);
    if (secret) hashing::scrubStackTo<512>();
    // Not a tail call: the clearing must start where the work's frame started.
    asm volatile("" ::: "memory");
    return true;
#else
    (void)seed, (void)out, (void)length, (void)secret;
    return false;
#endif
}

bool mgf1Sha256Seed32Enable(bool enable) noexcept {
#ifdef TESSERA_MGF1_NI
    return mgf1Path.set(enable);
#else
    (void)enable;
    return false;
#endif
}
