// encoding/mgf1.cpp: MGF1 over SHA-256 for a 32-byte seed on the SHA extensions, the mask of a
// PSS signature and of an OAEP seed. seed || counter is 36 bytes, so each mask block is one
// padded block whose first 32 bytes never change: the first eight rounds are run once per seed,
// and two counters go through the unit side by side to hide the latency of sha256rnds2.
#include "encoding/signing.h"
#include "hashes/hashes.h"
#include "hashes/sha256_constants.h"

#include <algorithm>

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

// One block in flight: the state (ABEF/CDGH) and the four schedule registers.
struct Lane {
    __m128i s0, s1, m[4];
};

// Group g (rounds 4g to 4g + 3) of a lane, and its share of the schedule.
TESSERA_MGF1_TARGET inline __attribute__((always_inline)) void group(Lane& l, int g) noexcept {
    roundPair(l.s0, l.s1, l.m[g & 3], g);
    // Group g + 1 is finished from this group and the one before, before that one is taken
    // over for group g + 3.
    if (g >= 3 && g <= 14) {
        __m128i& next = l.m[(g + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(l.m[g & 3], l.m[(g + 3) & 3], 4));
        next = _mm_sha256msg2_epu32(next, l.m[g & 3]);
    }
    if (g >= 1 && g <= 12) l.m[(g + 3) & 3] = _mm_sha256msg1_epu32(l.m[(g + 3) & 3], l.m[g & 3]);
}

// A mask block's lane for a counter, at group 2.
TESSERA_MGF1_TARGET inline __attribute__((always_inline)) Lane maskLane(const Prepared& p,
                                                                        std::uint32_t counter) {
    Lane l;
    l.s0 = p.mid0;
    l.s1 = p.mid1;
    l.m[0] = p.m0;
    l.m[1] = p.m1;
    l.m[2] = _mm_setr_epi32(static_cast<int>(counter), static_cast<int>(0x80000000u), 0, 0);
    l.m[3] = _mm_setr_epi32(0, 0, 0, 36 * 8);
    return l;
}

// The digest of a finished mask lane XORed into out's 32 bytes.
TESSERA_MGF1_TARGET inline __attribute__((always_inline)) void
maskOut(const Lane& l, const Prepared& p, std::uint8_t* out) noexcept {
    const __m128i wordSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    const __m128i state0 = _mm_add_epi32(l.s0, p.iv0);
    const __m128i state1 = _mm_add_epi32(l.s1, p.iv1);
    const __m128i feba = _mm_shuffle_epi32(state0, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(state1, 0xB1);
    const __m128i low = _mm_shuffle_epi8(_mm_blend_epi16(feba, dchg, 0xF0), wordSwap);
    const __m128i high = _mm_shuffle_epi8(_mm_alignr_epi8(dchg, feba, 8), wordSwap);
    auto* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o, _mm_xor_si128(_mm_loadu_si128(o), low));
    _mm_storeu_si128(o + 1, _mm_xor_si128(_mm_loadu_si128(o + 1), high));
}

// Lanes blocks for counters counter, counter + 1, ...: rounds 8 to 63 from the prepared state,
// the digests XORed into out (32 bytes a lane, all of them there).
template <int Lanes>
TESSERA_MGF1_TARGET inline __attribute__((always_inline)) void
maskBlocks(const Prepared& p, std::uint32_t counter, std::uint8_t* out) noexcept {
    Lane l[Lanes];
    for (int i = 0; i < Lanes; ++i) l[i] = maskLane(p, counter + static_cast<std::uint32_t>(i));
#pragma GCC unroll 16
    for (int g = 2; g < 16; ++g)
        for (int i = 0; i < Lanes; ++i) group(l[i], g);
    for (int i = 0; i < Lanes; ++i) maskOut(l[i], p, out + 32 * i);
}

// A chained block of a whole message: its lane from the chaining value and 64 bytes of data.
TESSERA_MGF1_TARGET inline __attribute__((always_inline)) Lane chainLane(__m128i c0, __m128i c1,
                                                                         const std::uint8_t* data) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    Lane l;
    l.s0 = c0;
    l.s1 = c1;
    const auto* in = reinterpret_cast<const __m128i*>(data);
    for (int i = 0; i < 4; ++i) l.m[i] = _mm_shuffle_epi8(_mm_loadu_si128(in + i), byteSwap);
    return l;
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

// The digest of a chaining value (ABEF/CDGH) XORed into out's 32 bytes.
TESSERA_MGF1_TARGET inline void digestOut(__m128i state0, __m128i state1,
                                          std::uint8_t* out) noexcept {
    const __m128i wordSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    const __m128i feba = _mm_shuffle_epi32(state0, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(state1, 0xB1);
    const __m128i low = _mm_shuffle_epi8(_mm_blend_epi16(feba, dchg, 0xF0), wordSwap);
    const __m128i high = _mm_shuffle_epi8(_mm_alignr_epi8(dchg, feba, 8), wordSwap);
    auto* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o, _mm_xor_si128(_mm_loadu_si128(o), low));
    _mm_storeu_si128(o + 1, _mm_xor_si128(_mm_loadu_si128(o + 1), high));
}

// Lanes mask blocks from counter into db[at .. at + 32 Lanes), of which only the bytes before
// end are the caller's: a short last block goes through the frame.
template <int Lanes>
TESSERA_MGF1_TARGET inline __attribute__((always_inline)) void
maskInto(const Prepared& p, std::uint32_t counter, std::uint8_t* db, int at, int end) noexcept {
    if (end - at >= 32 * Lanes) return maskBlocks<Lanes>(p, counter, db + at);
    alignas(16) std::uint8_t part[32 * Lanes];
    const auto rest = static_cast<std::size_t>(end - at);
    std::memcpy(part, db + at, rest);
    maskBlocks<Lanes>(p, counter, part);
    std::memcpy(db + at, part, rest);
}

// OAEP's two masks: db ^= MGF1(seed), then seed ^= SHA-256(db || 0^4). The second hash runs
// behind the first mask, each of its blocks beside a mask block once the mask has covered it.
[[gnu::noinline]] TESSERA_MGF1_TARGET void oaepMaskWork(std::uint8_t* seed, std::uint8_t* db,
                                                        int dbLen) noexcept {
    const Prepared p = prepare(seed);
    __m128i c0 = p.iv0, c1 = p.iv1;
    int masked = 0, hashed = 0;
    std::uint32_t counter = 0;
    while (masked < dbLen) {
        if (hashed + 64 <= masked) {
            Lane chain = chainLane(c0, c1, db + hashed);
            Lane mask = maskLane(p, counter);
#pragma GCC unroll 16
            for (int g = 0; g < 16; ++g) {
                group(chain, g);
                if (g >= 2) group(mask, g);
            }
            c0 = _mm_add_epi32(c0, chain.s0);
            c1 = _mm_add_epi32(c1, chain.s1);
            if (dbLen - masked >= 32) {
                maskOut(mask, p, db + masked);
            } else {
                alignas(16) std::uint8_t part[32];
                const auto rest = static_cast<std::size_t>(dbLen - masked);
                std::memcpy(part, db + masked, rest);
                maskOut(mask, p, part);
                std::memcpy(db + masked, part, rest);
            }
            hashed += 64;
            masked = std::min(masked + 32, dbLen);
            counter += 1;
        } else if (dbLen - masked > 32) {
            maskInto<2>(p, counter, db, masked, dbLen);
            masked = std::min(masked + 64, dbLen);
            counter += 2;
        } else {
            maskInto<1>(p, counter, db, masked, dbLen);
            masked = dbLen;
            counter += 1;
        }
    }
    for (; hashed + 64 <= dbLen; hashed += 64) {
        Lane chain = chainLane(c0, c1, db + hashed);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) group(chain, g);
        c0 = _mm_add_epi32(c0, chain.s0);
        c1 = _mm_add_epi32(c1, chain.s1);
    }
    // The rest of db, the counter's four zero bytes, the padding.
    alignas(16) std::uint8_t tail[64] = {};
    const auto rest = static_cast<std::size_t>(dbLen - hashed);
    std::memcpy(tail, db + hashed, rest);
    alignas(16) std::uint8_t last[128];
    const std::size_t blocks =
        hashing::padLast<64>(last, tail, rest + 4, static_cast<std::size_t>(dbLen) + 4);
    for (std::size_t b = 0; b < blocks; ++b) {
        Lane chain = chainLane(c0, c1, last + 64 * b);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) group(chain, g);
        c0 = _mm_add_epi32(c0, chain.s0);
        c1 = _mm_add_epi32(c1, chain.s1);
    }
    digestOut(c0, c1, seed);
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

bool oaepMasksSha256(std::uint8_t* seed, std::uint8_t* db, int dbLen) noexcept {
#ifdef TESSERA_MGF1_NI
    if (dbLen <= 0 || !mgf1Path.on()) return false;
    oaepMaskWork(seed, db, dbLen);
    hashing::scrubStackTo<1024>();
    asm volatile("" ::: "memory");
    return true;
#else
    (void)seed, (void)db, (void)dbLen;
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
