// hashes/sha.cpp: SHA-1 and the FIPS 180 engine, the SHA-extension path, the SHA row.
#include "hashes.h"
#include "hashes/hashes_testing.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TESSERA_SHA_NI 1
#endif

namespace {

inline std::uint32_t rol(std::uint32_t x, int n) noexcept {
    return (x << n) | (x >> (32 - n));
}

// The SHA compression over sixteen host-order words. Both engines share it; they differ only in
// the one-bit rotation of the message schedule, which FIPS 180 as first published lacked.
template <bool rotateSchedule>
inline void compress(std::uint32_t h[5], const std::uint32_t block[16]) noexcept {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = block[i];
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    auto expand = [&w](int i) noexcept {
        const std::uint32_t x = w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15];
        w[i & 15] = rotateSchedule ? rol(x, 1) : x;
        return w[i & 15];
    };
    // Each step rotates the roles of a..e instead of moving the values.
#define TESSERA_SHA_STEP(a, b, c, d, e, f, k, x)                                                   \
    e += rol(a, 5) + (f) + (k) + (x);                                                              \
    b = rol(b, 30);
#define TESSERA_SHA_FIVE(f, k, X)                                                                  \
    TESSERA_SHA_STEP(a, b, c, d, e, f(b, c, d), k, X(i + 0))                                       \
    TESSERA_SHA_STEP(e, a, b, c, d, f(a, b, c), k, X(i + 1))                                       \
    TESSERA_SHA_STEP(d, e, a, b, c, f(e, a, b), k, X(i + 2))                                       \
    TESSERA_SHA_STEP(c, d, e, a, b, f(d, e, a), k, X(i + 3))                                       \
    TESSERA_SHA_STEP(b, c, d, e, a, f(c, d, e), k, X(i + 4))
#define TESSERA_SHA_F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define TESSERA_SHA_F2(x, y, z) ((x) ^ (y) ^ (z))
#define TESSERA_SHA_F3(x, y, z) (((x) & (y)) + ((z) & ((x) ^ (y))))
#define TESSERA_SHA_W(i) w[i]
#define TESSERA_SHA_X(i) expand(i)
    int i = 0;
#pragma GCC unroll 3
    for (; i < 15; i += 5) {
        TESSERA_SHA_FIVE(TESSERA_SHA_F1, 0x5A827999u, TESSERA_SHA_W)
    }
    TESSERA_SHA_STEP(a, b, c, d, e, TESSERA_SHA_F1(b, c, d), 0x5A827999u, w[15])
    TESSERA_SHA_STEP(e, a, b, c, d, TESSERA_SHA_F1(a, b, c), 0x5A827999u, expand(16))
    TESSERA_SHA_STEP(d, e, a, b, c, TESSERA_SHA_F1(e, a, b), 0x5A827999u, expand(17))
    TESSERA_SHA_STEP(c, d, e, a, b, TESSERA_SHA_F1(d, e, a), 0x5A827999u, expand(18))
    TESSERA_SHA_STEP(b, c, d, e, a, TESSERA_SHA_F1(c, d, e), 0x5A827999u, expand(19))
#pragma GCC unroll 4
    for (i = 20; i < 40; i += 5) {
        TESSERA_SHA_FIVE(TESSERA_SHA_F2, 0x6ED9EBA1u, TESSERA_SHA_X)
    }
#pragma GCC unroll 4
    for (; i < 60; i += 5) {
        TESSERA_SHA_FIVE(TESSERA_SHA_F3, 0x8F1BBCDCu, TESSERA_SHA_X)
    }
#pragma GCC unroll 4
    for (; i < 80; i += 5) {
        TESSERA_SHA_FIVE(TESSERA_SHA_F2, 0xCA62C1D6u, TESSERA_SHA_X)
    }
#undef TESSERA_SHA_W
#undef TESSERA_SHA_X
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// A schedule word t sits at t ^ 3: groups of four in falling order, as the SHA instructions take
// them, so the extension path loads each group as it is.
constexpr int scheduleIndex(int t) noexcept {
    return t ^ 3;
}

// The compression of the FIPS 180 engine with the schedule already expanded.
inline void compressScheduled(std::uint32_t h[5], const std::uint32_t* w) noexcept {
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#define TESSERA_SHA_S(i) w[scheduleIndex(i)]
    int i = 0;
#pragma GCC unroll 4
    for (; i < 20; i += 5) {
        TESSERA_SHA_FIVE(TESSERA_SHA_F1, 0x5A827999u, TESSERA_SHA_S)
    }
#pragma GCC unroll 4
    for (; i < 40; i += 5) {
        TESSERA_SHA_FIVE(TESSERA_SHA_F2, 0x6ED9EBA1u, TESSERA_SHA_S)
    }
#pragma GCC unroll 4
    for (; i < 60; i += 5) {
        TESSERA_SHA_FIVE(TESSERA_SHA_F3, 0x8F1BBCDCu, TESSERA_SHA_S)
    }
#pragma GCC unroll 4
    for (; i < 80; i += 5) {
        TESSERA_SHA_FIVE(TESSERA_SHA_F2, 0xCA62C1D6u, TESSERA_SHA_S)
    }
#undef TESSERA_SHA_S
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}
#undef TESSERA_SHA_STEP
#undef TESSERA_SHA_FIVE
#undef TESSERA_SHA_F1
#undef TESSERA_SHA_F2
#undef TESSERA_SHA_F3

// CFB over the scheduled compression: the register lives in five words across the blocks, and
// a ciphertext word read big-endian is the next register word.
template <bool Decrypt>
void cfbPortable(std::uint8_t reg[20], const ShaSchedule* schedule, std::uint8_t* data,
                 std::size_t blocks) noexcept {
    std::uint32_t h[5];
    for (int i = 0; i < 5; ++i) h[i] = load32be(reg + 4 * i);
    for (; blocks > 0; --blocks, data += 20) {
        std::uint32_t k[5] = {h[0], h[1], h[2], h[3], h[4]};
        compressScheduled(k, schedule->w);
        for (int i = 0; i < 5; ++i) {
            const std::uint32_t in = load32be(data + 4 * i);
            const std::uint32_t out = in ^ k[i];
            store32be(data + 4 * i, out);
            h[i] = Decrypt ? in : out;
        }
    }
    for (int i = 0; i < 5; ++i) store32be(reg + 4 * i, h[i]);
}

template <bool rotateSchedule>
inline void transformState(ShaState* s, const std::uint32_t block[16]) noexcept {
    std::uint32_t h[5] = {s->H0, s->H1, s->H2, s->H3, s->H4};
    compress<rotateSchedule>(h, block);
    s->H0 = h[0];
    s->H1 = h[1];
    s->H2 = h[2];
    s->H3 = h[3];
    s->H4 = h[4];
}

// Portable SHA-1 over whole big-endian blocks.
void sha1BlocksPortable(ShaState* s, const std::uint8_t* data, std::size_t blocks) noexcept {
    std::uint32_t h[5] = {s->H0, s->H1, s->H2, s->H3, s->H4};
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load32be(data + 4 * i);
        compress<true>(h, w);
    }
    s->H0 = h[0];
    s->H1 = h[1];
    s->H2 = h[2];
    s->H3 = h[3];
    s->H4 = h[4];
}

#ifdef TESSERA_SHA_NI

#define TESSERA_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The schedule step of the original SHA: sha1msg2 without the one-bit rotation. Lanes hold
// words in falling order (lane 3 is the earliest), as the SHA instructions expect: a holds
// W[t-16] ^ W[t-14] ^ W[t-8] for t..t+3, b holds W[t-4..t-1]; W[t+3] needs W[t] just made.
TESSERA_SHA_TARGET inline __m128i sha0Msg2(__m128i a, __m128i b) noexcept {
    const __m128i t = _mm_xor_si128(a, _mm_slli_si128(b, 4));
    return _mm_xor_si128(t, _mm_srli_si128(t, 12));
}

// One block with the SHA extensions: four rounds per sha1rnds4, the schedule in sha1msg1 and
// sha1msg2 (or sha0Msg2 for the original SHA). m0..m3 hold the sixteen words, lane 3 first;
// group g covers rounds 4g..4g+3 and the message registers rotate through m0..m3.
template <bool rotateSchedule>
TESSERA_SHA_TARGET inline __attribute__((always_inline)) void
blockNi(__m128i& abcd, __m128i& e0, __m128i m0, __m128i m1, __m128i m2, __m128i m3) noexcept {
    const auto msg2 = [](__m128i x, __m128i y) TESSERA_SHA_TARGET {
        if constexpr (rotateSchedule)
            return _mm_sha1msg2_epu32(x, y);
        else
            return sha0Msg2(x, y);
    };
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e0;
    __m128i e1;

    // Rounds 0..11: the first three groups bring the message in.
    e0 = _mm_add_epi32(e0, m0);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);

    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    m0 = _mm_sha1msg1_epu32(m0, m1);

    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);

    // The steady state: group g uses mc = m[g % 4], finishes m[g+1], starts m[g+3] and folds mc
    // into m[g+2].
#define TESSERA_SHA_GROUP(eNext, eOther, mc, mNext, mAfter, mPrev, f)                              \
    eNext = _mm_sha1nexte_epu32(eNext, mc);                                                        \
    eOther = abcd;                                                                                 \
    mNext = msg2(mNext, mc);                                                                       \
    abcd = _mm_sha1rnds4_epu32(abcd, eNext, f);                                                    \
    mPrev = _mm_sha1msg1_epu32(mPrev, mc);                                                         \
    mAfter = _mm_xor_si128(mAfter, mc);
    TESSERA_SHA_GROUP(e1, e0, m3, m0, m1, m2, 0) // 3
    TESSERA_SHA_GROUP(e0, e1, m0, m1, m2, m3, 0) // 4
    TESSERA_SHA_GROUP(e1, e0, m1, m2, m3, m0, 1) // 5
    TESSERA_SHA_GROUP(e0, e1, m2, m3, m0, m1, 1)
    TESSERA_SHA_GROUP(e1, e0, m3, m0, m1, m2, 1)
    TESSERA_SHA_GROUP(e0, e1, m0, m1, m2, m3, 1)
    TESSERA_SHA_GROUP(e1, e0, m1, m2, m3, m0, 1) // 9
    TESSERA_SHA_GROUP(e0, e1, m2, m3, m0, m1, 2) // 10
    TESSERA_SHA_GROUP(e1, e0, m3, m0, m1, m2, 2)
    TESSERA_SHA_GROUP(e0, e1, m0, m1, m2, m3, 2)
    TESSERA_SHA_GROUP(e1, e0, m1, m2, m3, m0, 2)
    TESSERA_SHA_GROUP(e0, e1, m2, m3, m0, m1, 2) // 14
    TESSERA_SHA_GROUP(e1, e0, m3, m0, m1, m2, 3) // 15
    TESSERA_SHA_GROUP(e0, e1, m0, m1, m2, m3, 3) // 16
#undef TESSERA_SHA_GROUP

    // Rounds 68..79: the schedule winds down.
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    m2 = msg2(m2, m1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    m3 = _mm_xor_si128(m3, m1);

    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    m3 = msg2(m3, m2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);

    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);

    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
}

TESSERA_SHA_TARGET inline void loadStateNi(const ShaState* s, __m128i& abcd, __m128i& e) noexcept {
    abcd = _mm_set_epi32(static_cast<int>(s->H0), static_cast<int>(s->H1), static_cast<int>(s->H2),
                         static_cast<int>(s->H3));
    e = _mm_set_epi32(static_cast<int>(s->H4), 0, 0, 0);
}

TESSERA_SHA_TARGET inline void storeStateNi(ShaState* s, __m128i abcd, __m128i e) noexcept {
    s->H0 = static_cast<std::uint32_t>(_mm_extract_epi32(abcd, 3));
    s->H1 = static_cast<std::uint32_t>(_mm_extract_epi32(abcd, 2));
    s->H2 = static_cast<std::uint32_t>(_mm_extract_epi32(abcd, 1));
    s->H3 = static_cast<std::uint32_t>(_mm_extract_epi32(abcd, 0));
    s->H4 = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

// SHA-1 over whole big-endian blocks: one byte reversal per 16 bytes also puts lane 3 first.
TESSERA_SHA_TARGET void sha1BlocksNi(ShaState* s, const std::uint8_t* data,
                                     std::size_t blocks) noexcept {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    const auto load = [&byteSwap](const std::uint8_t* p) TESSERA_SHA_TARGET {
        return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwap);
    };
    __m128i abcd, e;
    loadStateNi(s, abcd, e);
    for (; blocks > 0; --blocks, data += 64)
        blockNi<true>(abcd, e, load(data), load(data + 16), load(data + 32), load(data + 48));
    storeStateNi(s, abcd, e);
}

// SHA-1 over a whole message, from the initial value to the 20-byte digest, with the chaining
// value in registers throughout; the padded end is built in the frame, which the caller clears.
[[gnu::noinline]] TESSERA_SHA_TARGET void sha1MessageNi(void* out, const std::uint8_t* data,
                                                        std::size_t length) noexcept {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    const auto load = [&byteSwap](const std::uint8_t* p) TESSERA_SHA_TARGET {
        return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwap);
    };
    __m128i abcd = _mm_set_epi32(0x67452301, static_cast<int>(0xEFCDAB89u),
                                 static_cast<int>(0x98BADCFEu), 0x10325476);
    __m128i e = _mm_set_epi32(static_cast<int>(0xC3D2E1F0u), 0, 0, 0);
    const std::size_t whole = length / 64;
    alignas(16) std::uint8_t last[128];
    const std::size_t blocks = hashing::padLast<64>(last, data + whole * 64, length % 64, length);
    // One loop over the message's blocks and then the padded end's keeps the code one copy.
    for (std::size_t i = 0; i < whole + blocks; ++i) {
        const std::uint8_t* p = i < whole ? data + 64 * i : last + 64 * (i - whole);
        blockNi<true>(abcd, e, load(p), load(p + 16), load(p + 32), load(p + 48));
    }
    // One byte reversal turns lanes 3..0 of each register into big-endian words in order.
    auto* o = static_cast<std::uint8_t*>(out);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(abcd, byteSwap));
    const std::int32_t h4 = _mm_cvtsi128_si32(_mm_shuffle_epi8(e, byteSwap));
    std::memcpy(o + 16, &h4, sizeof h4);
}

// One compression over host-order words, for shaTransform and sha1Transform.
template <bool rotateSchedule>
TESSERA_SHA_TARGET void transformNi(ShaState* s, const std::uint32_t* w) noexcept {
    const auto load = [w](int i) TESSERA_SHA_TARGET {
        return _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)), 0x1B);
    };
    __m128i abcd, e;
    loadStateNi(s, abcd, e);
    blockNi<rotateSchedule>(abcd, e, load(0), load(4), load(8), load(12));
    storeStateNi(s, abcd, e);
}

// The schedule four words at a time, as blockNi computes it on the fly.
TESSERA_SHA_TARGET void expandScheduleNi(ShaSchedule* schedule,
                                         const std::uint32_t block[16]) noexcept {
    auto* w = reinterpret_cast<__m128i*>(schedule->w);
    __m128i m[4];
    for (int g = 0; g < 4; ++g) {
        m[g] = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 4 * g)),
                                 0x1B);
        _mm_storeu_si128(w + g, m[g]);
    }
    for (int g = 4; g < 20; ++g) {
        const __m128i x =
            _mm_xor_si128(_mm_sha1msg1_epu32(m[g % 4], m[(g + 1) % 4]), m[(g + 2) % 4]);
        m[g % 4] = sha0Msg2(x, m[(g + 3) % 4]);
        _mm_storeu_si128(w + g, m[g % 4]);
    }
}

// CFB with the SHA extensions: the chaining value stays in abcd and e across blocks and the
// schedule comes from memory off the rounds' dependency chain, so each block costs the twenty
// sha1rnds4 in sequence plus the feedback XOR. In encryption that XOR is on the chain; in
// decryption the next register is the input, known in advance.
template <bool Decrypt>
TESSERA_SHA_TARGET void cfbNi(std::uint8_t reg[20], const ShaSchedule* schedule, std::uint8_t* data,
                              std::size_t blocks) noexcept {
    // Bytes 0..15 as four big-endian words, lane 3 first; bytes 16..19 as one big-endian word
    // in lane 3 with the other lanes zero, which e needs for the first group's addition.
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    const __m128i toLane3 = _mm_set_epi8(0, 1, 2, 3, -128, -128, -128, -128, -128, -128, -128, -128,
                                         -128, -128, -128, -128);
    const __m128i fromLane3 = _mm_set_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128,
                                           -128, -128, -128, 12, 13, 14, 15);
    const auto load16 = [&reverse](const std::uint8_t* p) TESSERA_SHA_TARGET {
        return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
    };
    const auto store16 = [&reverse](std::uint8_t* p, __m128i v) TESSERA_SHA_TARGET {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(v, reverse));
    };
    const auto load4 = [&toLane3](const std::uint8_t* p) TESSERA_SHA_TARGET {
        std::int32_t x;
        std::memcpy(&x, p, sizeof x);
        return _mm_shuffle_epi8(_mm_cvtsi32_si128(x), toLane3);
    };
    const auto store4 = [&fromLane3](std::uint8_t* p, __m128i v) TESSERA_SHA_TARGET {
        const std::int32_t x = _mm_cvtsi128_si32(_mm_shuffle_epi8(v, fromLane3));
        std::memcpy(p, &x, sizeof x);
    };
    const auto* w = reinterpret_cast<const __m128i*>(schedule->w);
    __m128i abcd = load16(reg);
    __m128i e = load4(reg + 16);
    for (; blocks > 0; --blocks, data += 20) {
        const __m128i abcdSaved = abcd;
        // prev is the abcd the last sha1rnds4 started from: its a, rotated, is the next e.
        __m128i prev = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e, _mm_loadu_si128(w)), 0);
#define TESSERA_SHA_GROUP(g, f)                                                                    \
    {                                                                                              \
        const __m128i x = _mm_sha1nexte_epu32(prev, _mm_loadu_si128(w + (g)));                     \
        prev = abcd;                                                                               \
        abcd = _mm_sha1rnds4_epu32(abcd, x, f);                                                    \
    }
        TESSERA_SHA_GROUP(1, 0)
        TESSERA_SHA_GROUP(2, 0)
        TESSERA_SHA_GROUP(3, 0)
        TESSERA_SHA_GROUP(4, 0)
        TESSERA_SHA_GROUP(5, 1)
        TESSERA_SHA_GROUP(6, 1)
        TESSERA_SHA_GROUP(7, 1)
        TESSERA_SHA_GROUP(8, 1)
        TESSERA_SHA_GROUP(9, 1)
        TESSERA_SHA_GROUP(10, 2)
        TESSERA_SHA_GROUP(11, 2)
        TESSERA_SHA_GROUP(12, 2)
        TESSERA_SHA_GROUP(13, 2)
        TESSERA_SHA_GROUP(14, 2)
        TESSERA_SHA_GROUP(15, 3)
        TESSERA_SHA_GROUP(16, 3)
        TESSERA_SHA_GROUP(17, 3)
        TESSERA_SHA_GROUP(18, 3)
        TESSERA_SHA_GROUP(19, 3)
#undef TESSERA_SHA_GROUP
        const __m128i keyE = _mm_sha1nexte_epu32(prev, e);
        const __m128i keyAbcd = _mm_add_epi32(abcd, abcdSaved);
        const __m128i inAbcd = load16(data);
        const __m128i inE = load4(data + 16);
        const __m128i outAbcd = _mm_xor_si128(inAbcd, keyAbcd);
        const __m128i outE = _mm_xor_si128(inE, keyE);
        store16(data, outAbcd);
        store4(data + 16, outE);
        abcd = Decrypt ? inAbcd : outAbcd;
        e = Decrypt ? inE : outE;
    }
    store16(reg, abcd);
    store4(reg + 16, e);
}

#endif

constinit hashing::FastPath<cpuHasShaExtensions> shaPath;

inline bool useExtensions() noexcept {
    return shaPath.on();
}

void sha1Blocks(ShaState* s, const std::uint8_t* data, std::size_t blocks) noexcept {
#ifdef TESSERA_SHA_NI
    if (useExtensions()) return sha1BlocksNi(s, data, blocks);
#endif
    sha1BlocksPortable(s, data, blocks);
}

// The FIPS 180 engine over whole big-endian blocks, through shaTransform so that the self-test
// covers the compression the random pool and MDC/SHS use.
void sha0Blocks(ShaState* s, const std::uint8_t* data, std::size_t blocks) noexcept {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load32be(data + 4 * i);
        shaTransform(s, w);
    }
}

void shaDigest(const ShaState* s, std::uint8_t* out) noexcept {
    store32be(out, s->H0);
    store32be(out + 4, s->H1);
    store32be(out + 8, s->H2);
    store32be(out + 12, s->H3);
    store32be(out + 16, s->H4);
}

template <void (*Blocks)(ShaState*, const std::uint8_t*, std::size_t) noexcept> struct ShaHash {
    using State = ShaState;
    static constexpr int digestSize = 20;
    static constexpr std::size_t stackDepth = 512; // a frame of a few hundred bytes
    // SHA-1 on the SHA extensions: a message in one pass, its frame the padded end.
    static bool message(void* out, const std::uint8_t* in, std::size_t n) noexcept
        requires(Blocks == sha1Blocks) {
#ifdef TESSERA_SHA_NI
        if (useExtensions()) {
            sha1MessageNi(out, in, n);
            return true;
        }
#endif
        (void)out, (void)in, (void)n;
        return false;
    }
    static constexpr std::size_t messageDepth = 384;
    // The SHA-extension path's block function keeps everything in registers.
    static bool shallow() noexcept requires(Blocks == sha1Blocks) {
        return useExtensions();
    }
    static constexpr std::size_t shallowDepth = 384;
    static void init(State* s) noexcept {
        shaInitState(s);
    }
    static void absorb(State* s, const std::uint8_t* in, std::size_t n) noexcept {
        hashing::absorbBlocks<State, Blocks>(s, in, n);
    }
    static void finalise(State* s) noexcept {
        hashing::finaliseBlocks<State, Blocks, true>(s);
    }
    static void digest(const State* s, std::uint8_t* out) noexcept {
        shaDigest(s, out);
    }
};
using Sha1Hash = ShaHash<sha1Blocks>;
using Sha0Hash = ShaHash<sha0Blocks>;

// FIPS 180 Appendices A and B, then FIPS 180-1 Appendices A and B: the same two messages.
constexpr const char* kAbc = "abc";
constexpr const char* k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr hashing::KnownAnswer fips180Answers[] = {
    {kAbc, "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880"},
    {k448, "D2516EE1ACFA5BAF33DFC1C471E438449EF134C8"},
};
constexpr hashing::KnownAnswer fips1801Answers[] = {
    {kAbc, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {k448, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
};

int selfTest() {
    if (int status = hashing::runKnownAnswers(hashing::oneCall<Sha0Hash>, 20, fips180Answers, 2);
        status < 0)
        return status;
    return hashing::runKnownAnswers(hashing::oneCall<Sha1Hash>, 20, fips1801Answers, 2);
}

int init(ContextRecord* ctx) {
    if (int status = hashing::rowInit<Sha1Hash>(ctx); status < 0) return status;
    ctx->defaultParams = 1;
    return STATUS_OK;
}

constexpr AlgorithmCapability shaRowArray[] = {
    hashing::hashRow<Sha1Hash>(ALGO_SHA, "SHA", selfTest, init)};

} // namespace

void shaInitState(ShaState* s) noexcept {
    std::memset(s, 0, sizeof *s);
    s->H0 = 0x67452301u;
    s->H1 = 0xEFCDAB89u;
    s->H2 = 0x98BADCFEu;
    s->H3 = 0x10325476u;
    s->H4 = 0xC3D2E1F0u;
}

void shaTransform(ShaState* state, const std::uint32_t block[16]) noexcept {
#ifdef TESSERA_SHA_NI
    if (useExtensions()) return transformNi<false>(state, block);
#endif
    transformState<false>(state, block);
}

void sha1Transform(ShaState* state, const std::uint32_t block[16]) noexcept {
#ifdef TESSERA_SHA_NI
    if (useExtensions()) return transformNi<true>(state, block);
#endif
    transformState<true>(state, block);
}

// Written straight into the caller's record, so no copy of a secret message is left behind.
void shaExpandSchedule(ShaSchedule* schedule, const std::uint32_t block[16]) noexcept {
#ifdef TESSERA_SHA_NI
    if (useExtensions()) return expandScheduleNi(schedule, block);
#endif
    std::uint32_t* w = schedule->w;
    for (int t = 0; t < 16; ++t) w[scheduleIndex(t)] = block[t];
    for (int t = 16; t < 80; ++t)
        w[scheduleIndex(t)] = w[scheduleIndex(t - 3)] ^ w[scheduleIndex(t - 8)] ^
                              w[scheduleIndex(t - 14)] ^ w[scheduleIndex(t - 16)];
}

void shaCfbCrypt(std::uint8_t reg[20], const ShaSchedule* schedule, std::uint8_t* data,
                 std::size_t blocks, bool decrypt) noexcept {
#ifdef TESSERA_SHA_NI
    if (useExtensions())
        return decrypt ? cfbNi<true>(reg, schedule, data, blocks)
                       : cfbNi<false>(reg, schedule, data, blocks);
#endif
    return decrypt ? cfbPortable<true>(reg, schedule, data, blocks)
                   : cfbPortable<false>(reg, schedule, data, blocks);
}

int getShaVariant(const ContextRecord* ctx) noexcept {
    const auto* s = static_cast<const ShaState*>(ctx->hashState);
    return s != nullptr ? s->variant : 0;
}

bool sha1ExtensionsAvailable() noexcept {
    return cpuHasShaExtensions();
}

bool setSha1Extensions(bool enable) noexcept {
    return shaPath.set(enable);
}

namespace hashing {
void sha1OneCall(void* state, void* output, const void* input, int length, int mode) noexcept {
    oneCall<Sha1Hash>(state, output, input, length, mode);
}
} // namespace hashing

void sha1CompressBlocks(ShaState* s, const std::uint8_t* data, std::size_t blocks) noexcept {
    sha1Blocks(s, data, blocks);
}

constinit const RowSet shaRows = {shaRowArray, 1};
