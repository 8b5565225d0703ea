// hashes/sha256_lanes.cpp: multi-buffer SHA-256: independent messages compressed side by side,
// interleaved through the SHA extensions (two or three streams) or in the 32-bit lanes of
// AVX-512 registers (sixteen in zmm, eight in ymm).
#include "hashes.h"
#include "hashes/hashes_testing.h"
#include "hashes/sha256_constants.h"

#include <algorithm>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define TESSERA_SHA256_LANES 1
#endif

// GCC 12 warns that the intrinsics' own undefined pass-through operands may be used uninitialised
// (GCC bug 105593); they are never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

#ifdef TESSERA_SHA256_LANES

constexpr const std::uint32_t* K = sha256detail::K256;

#define TESSERA_LANES_TARGET __attribute__((target("avx512f,avx512vl,avx512bw")))

// The vector words of each width: rotates (vprord), three-input logic (vpternlogd), the
// big-endian load of one block per lane as sixteen message-word vectors.
struct Zmm {
    using T = __m512i;
    static constexpr int lanes = 16;
    TESSERA_LANES_TARGET static T add(T a, T b) noexcept { return _mm512_add_epi32(a, b); }
    template <int n> TESSERA_LANES_TARGET static T ror(T a) noexcept {
        return _mm512_ror_epi32(a, n);
    }
    template <int n> TESSERA_LANES_TARGET static T shr(T a) noexcept {
        return _mm512_srli_epi32(a, n);
    }
    template <int imm> TESSERA_LANES_TARGET static T logic(T a, T b, T c) noexcept {
        return _mm512_ternarylogic_epi32(a, b, c, imm);
    }
    TESSERA_LANES_TARGET static T broadcast(const std::uint32_t* p) noexcept {
        return _mm512_set1_epi32(static_cast<int>(*p));
    }
    TESSERA_LANES_TARGET static T load(const std::uint32_t* p) noexcept {
        return _mm512_load_si512(p);
    }
    TESSERA_LANES_TARGET static void store(std::uint32_t* p, T v) noexcept {
        _mm512_store_si512(p, v);
    }
    // w[t]: word t of every lane's block at offset `at`, byte-swapped. A 16 x 16 transpose: words
    // interleaved in pairs, then in fours, then 128-bit chunks in two rounds.
    TESSERA_LANES_TARGET static void loadBlock(T* w, const std::uint8_t* const* data,
                                               std::size_t at) noexcept {
        const T swap =
            _mm512_broadcast_i32x4(_mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL));
        T r[16], a[16];
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(data[i] + at);
        for (int j = 0; j < 8; ++j) {
            a[2 * j] = _mm512_unpacklo_epi32(r[2 * j], r[2 * j + 1]);
            a[2 * j + 1] = _mm512_unpackhi_epi32(r[2 * j], r[2 * j + 1]);
        }
        // r[4k + m], chunk c: word 4c + m of lanes 4k .. 4k + 3.
        for (int k = 0; k < 4; ++k) {
            r[4 * k + 0] = _mm512_unpacklo_epi64(a[4 * k + 0], a[4 * k + 2]);
            r[4 * k + 1] = _mm512_unpackhi_epi64(a[4 * k + 0], a[4 * k + 2]);
            r[4 * k + 2] = _mm512_unpacklo_epi64(a[4 * k + 1], a[4 * k + 3]);
            r[4 * k + 3] = _mm512_unpackhi_epi64(a[4 * k + 1], a[4 * k + 3]);
        }
        for (int m = 0; m < 4; ++m) {
            const T e0 = _mm512_shuffle_i32x4(r[m], r[4 + m], 0x44);
            const T e1 = _mm512_shuffle_i32x4(r[m], r[4 + m], 0xEE);
            const T e2 = _mm512_shuffle_i32x4(r[8 + m], r[12 + m], 0x44);
            const T e3 = _mm512_shuffle_i32x4(r[8 + m], r[12 + m], 0xEE);
            w[m] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(e0, e2, 0x88), swap);
            w[4 + m] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(e0, e2, 0xDD), swap);
            w[8 + m] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(e1, e3, 0x88), swap);
            w[12 + m] = _mm512_shuffle_epi8(_mm512_shuffle_i32x4(e1, e3, 0xDD), swap);
        }
    }
};

struct Ymm {
    using T = __m256i;
    static constexpr int lanes = 8;
    TESSERA_LANES_TARGET static T add(T a, T b) noexcept { return _mm256_add_epi32(a, b); }
    template <int n> TESSERA_LANES_TARGET static T ror(T a) noexcept {
        return _mm256_ror_epi32(a, n);
    }
    template <int n> TESSERA_LANES_TARGET static T shr(T a) noexcept {
        return _mm256_srli_epi32(a, n);
    }
    template <int imm> TESSERA_LANES_TARGET static T logic(T a, T b, T c) noexcept {
        return _mm256_ternarylogic_epi32(a, b, c, imm);
    }
    TESSERA_LANES_TARGET static T broadcast(const std::uint32_t* p) noexcept {
        return _mm256_set1_epi32(static_cast<int>(*p));
    }
    TESSERA_LANES_TARGET static T load(const std::uint32_t* p) noexcept {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    }
    TESSERA_LANES_TARGET static void store(std::uint32_t* p, T v) noexcept {
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
    }
    // Two 8 x 8 transposes, words 0..7 and 8..15 of every lane.
    TESSERA_LANES_TARGET static void loadBlock(T* w, const std::uint8_t* const* data,
                                               std::size_t at) noexcept {
        const T swap =
            _mm256_broadcastsi128_si256(_mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL));
        for (int half = 0; half < 2; ++half) {
            T r[8], a[8];
            for (int i = 0; i < 8; ++i)
                r[i] =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[i] + at + 32 * half));
            for (int j = 0; j < 4; ++j) {
                a[2 * j] = _mm256_unpacklo_epi32(r[2 * j], r[2 * j + 1]);
                a[2 * j + 1] = _mm256_unpackhi_epi32(r[2 * j], r[2 * j + 1]);
            }
            // r[4k + m], chunk c: word 4c + m of lanes 4k .. 4k + 3.
            for (int k = 0; k < 2; ++k) {
                r[4 * k + 0] = _mm256_unpacklo_epi64(a[4 * k + 0], a[4 * k + 2]);
                r[4 * k + 1] = _mm256_unpackhi_epi64(a[4 * k + 0], a[4 * k + 2]);
                r[4 * k + 2] = _mm256_unpacklo_epi64(a[4 * k + 1], a[4 * k + 3]);
                r[4 * k + 3] = _mm256_unpackhi_epi64(a[4 * k + 1], a[4 * k + 3]);
            }
            for (int m = 0; m < 4; ++m) {
                w[8 * half + m] =
                    _mm256_shuffle_epi8(_mm256_permute2x128_si256(r[m], r[4 + m], 0x20), swap);
                w[8 * half + 4 + m] =
                    _mm256_shuffle_epi8(_mm256_permute2x128_si256(r[m], r[4 + m], 0x31), swap);
            }
        }
    }
};

// Ternary-logic tables: bit (a << 2 | b << 1 | c) of the immediate is f(a, b, c).
constexpr int kXor3 = 0x96, kChoose = 0xCA, kMajority = 0xE8;

template <class V> TESSERA_LANES_TARGET inline typename V::T bigSigma0(typename V::T x) noexcept {
    return V::template logic<kXor3>(V::template ror<2>(x), V::template ror<13>(x),
                                    V::template ror<22>(x));
}
template <class V> TESSERA_LANES_TARGET inline typename V::T bigSigma1(typename V::T x) noexcept {
    return V::template logic<kXor3>(V::template ror<6>(x), V::template ror<11>(x),
                                    V::template ror<25>(x));
}
template <class V> TESSERA_LANES_TARGET inline typename V::T sigma0(typename V::T x) noexcept {
    return V::template logic<kXor3>(V::template ror<7>(x), V::template ror<18>(x),
                                    V::template shr<3>(x));
}
template <class V> TESSERA_LANES_TARGET inline typename V::T sigma1(typename V::T x) noexcept {
    return V::template logic<kXor3>(V::template ror<17>(x), V::template ror<19>(x),
                                    V::template shr<10>(x));
}

// All lanes run the same rounds; nothing depends on the data but the block count.
template <class V>
[[gnu::noinline]] TESSERA_LANES_TARGET void compressLanes(std::uint32_t* const* H,
                                                          const std::uint8_t* const* data,
                                                          std::size_t blocks) noexcept {
    using T = typename V::T;
    constexpr int L = V::lanes;
    alignas(64) std::uint32_t words[8][L];
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < L; ++i) words[j][i] = H[i][j];
    T s[8];
    for (int j = 0; j < 8; ++j) s[j] = V::load(words[j]);
    // The constants from memory: the adds take them as broadcast operands, with no broadcast
    // instruction of their own.
    const std::uint32_t* k = K;
    asm("" : "+r"(k));
    T w[16];
    for (std::size_t at = 0; at < 64 * blocks; at += 64) {
        V::loadBlock(w, data, at);
        T a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        // Each round renames a..h instead of moving the values.
#define TESSERA_LANES_ROUND(a, b, c, d, e, f, g, h, i)                                             \
    {                                                                                              \
        if ((i) >= 16)                                                                             \
            w[(i)&15] = V::add(V::add(w[(i)&15], sigma0<V>(w[((i) + 1) & 15])),                    \
                               V::add(w[((i) + 9) & 15], sigma1<V>(w[((i) + 14) & 15])));          \
        const T t1 =                                                                               \
            V::add(V::add(h, bigSigma1<V>(e)), V::add(V::template logic<kChoose>(e, f, g),         \
                                                      V::add(V::broadcast(k + (i)), w[(i)&15])));  \
        d = V::add(d, t1);                                                                         \
        h = V::add(t1, V::add(bigSigma0<V>(a), V::template logic<kMajority>(a, b, c)));            \
    }
#pragma GCC unroll 8
        for (int i = 0; i < 64; i += 8) {
            TESSERA_LANES_ROUND(a, b, c, d, e, f, g, h, i + 0)
            TESSERA_LANES_ROUND(h, a, b, c, d, e, f, g, i + 1)
            TESSERA_LANES_ROUND(g, h, a, b, c, d, e, f, i + 2)
            TESSERA_LANES_ROUND(f, g, h, a, b, c, d, e, i + 3)
            TESSERA_LANES_ROUND(e, f, g, h, a, b, c, d, i + 4)
            TESSERA_LANES_ROUND(d, e, f, g, h, a, b, c, i + 5)
            TESSERA_LANES_ROUND(c, d, e, f, g, h, a, b, i + 6)
            TESSERA_LANES_ROUND(b, c, d, e, f, g, h, a, i + 7)
        }
#undef TESSERA_LANES_ROUND
        s[0] = V::add(s[0], a);
        s[1] = V::add(s[1], b);
        s[2] = V::add(s[2], c);
        s[3] = V::add(s[3], d);
        s[4] = V::add(s[4], e);
        s[5] = V::add(s[5], f);
        s[6] = V::add(s[6], g);
        s[7] = V::add(s[7], h);
    }
    for (int j = 0; j < 8; ++j) V::store(words[j], s[j]);
    for (int i = 0; i < L; ++i)
        for (int j = 0; j < 8; ++j) H[i][j] = words[j][i];
    wipe(words, sizeof words);
    wipe(w, sizeof w);
    wipe(s, sizeof s);
}

// The SHA extensions, N streams interleaved. One stream is bound by the latency of sha256rnds2
// (four cycles, against a throughput of one a cycle on Zen 4); independent streams fill the gaps.
// Each stream's chaining value lives as ABEF/CDGH, two rounds per sha256rnds2, the schedule in
// sha256msg1/msg2, as in the one-context path.
#define TESSERA_LANES_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

template <int N>
[[gnu::noinline]] TESSERA_LANES_SHA_TARGET void compressStreams(std::uint32_t* const* H,
                                                                const std::uint8_t* const* data,
                                                                std::size_t blocks) noexcept {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i state0[N], state1[N];
    for (int j = 0; j < N; ++j) {
        __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(H[j]));   // DCBA
        state1[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(H[j] + 4)); // HGFE
        tmp = _mm_shuffle_epi32(tmp, 0xB1);                                      // CDAB
        state1[j] = _mm_shuffle_epi32(state1[j], 0x1B);                          // EFGH
        state0[j] = _mm_alignr_epi8(tmp, state1[j], 8);                          // ABEF
        state1[j] = _mm_blend_epi16(state1[j], tmp, 0xF0);                       // CDGH
    }
    const auto* k = reinterpret_cast<const __m128i*>(K);
    __m128i m[N][4];
    for (std::size_t at = 0; at < 64 * blocks; at += 64) {
        __m128i abef[N], cdgh[N];
        for (int j = 0; j < N; ++j) {
            abef[j] = state0[j];
            cdgh[j] = state1[j];
            const auto* in = reinterpret_cast<const __m128i*>(data[j] + at);
            for (int i = 0; i < 4; ++i)
                m[j][i] = _mm_shuffle_epi8(_mm_loadu_si128(in + i), byteSwap);
        }
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
#pragma GCC unroll 4
            for (int j = 0; j < N; ++j) {
                __m128i msg = _mm_add_epi32(m[j][g & 3], _mm_load_si128(k + g));
                state1[j] = _mm_sha256rnds2_epu32(state1[j], state0[j], msg);
                msg = _mm_shuffle_epi32(msg, 0x0E);
                state0[j] = _mm_sha256rnds2_epu32(state0[j], state1[j], msg);
                // Group g + 1 is finished from this group and the one before, before that one
                // is taken over for group g + 3.
                if (g >= 3 && g <= 14) {
                    __m128i& next = m[j][(g + 1) & 3];
                    next = _mm_add_epi32(next, _mm_alignr_epi8(m[j][g & 3], m[j][(g + 3) & 3], 4));
                    next = _mm_sha256msg2_epu32(next, m[j][g & 3]);
                }
                if (g >= 1 && g <= 12)
                    m[j][(g + 3) & 3] = _mm_sha256msg1_epu32(m[j][(g + 3) & 3], m[j][g & 3]);
            }
        }
        for (int j = 0; j < N; ++j) {
            state0[j] = _mm_add_epi32(state0[j], abef[j]);
            state1[j] = _mm_add_epi32(state1[j], cdgh[j]);
        }
    }
    for (int j = 0; j < N; ++j) {
        const __m128i tmp = _mm_shuffle_epi32(state0[j], 0x1B); // FEBA
        state1[j] = _mm_shuffle_epi32(state1[j], 0xB1);         // DCHG
        state0[j] = _mm_blend_epi16(tmp, state1[j], 0xF0);      // DCBA
        state1[j] = _mm_alignr_epi8(state1[j], tmp, 8);         // HGFE
        _mm_storeu_si128(reinterpret_cast<__m128i*>(H[j]), state0[j]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(H[j] + 4), state1[j]);
    }
    wipe(m, sizeof m);
    wipe(state0, sizeof state0);
    wipe(state1, sizeof state1);
}

// AVX-512 F, BW and VL, and the operating system saving the opmask and all of the zmm state.
bool cpuHasLanes() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0xE6) != 0xE6) return false; // XMM, YMM, opmask, ZMM_Hi256, Hi16_ZMM
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0 && (ebx & bit_AVX512VL) != 0;
}

#else
bool cpuHasLanes() noexcept {
    return false;
}
#endif

constinit hashing::FastPath<cpuHasLanes> lanesPath;
constinit hashing::FastPath<cpuHasShaExtensions> streamsPath;

// The kernels' frames (message words and spilled working variables) are deeper than the one the
// shared scrubStack clears: cleared here, from the same caller frame, below it.
[[gnu::noinline]] void scrubLanesStack() noexcept {
    std::uint8_t area[8192];
    wipe(area, sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

#ifdef TESSERA_SHA256_LANES
// Up to sixteen lanes as streams, three at a time and the rest in twos (four streams spill the
// sixteen xmm registers that the SHA instructions can name, and run slower than three on Zen 4).
void streamBlocks(std::uint32_t* const* H, const std::uint8_t* const* data, int lanes,
                  std::size_t blocks) noexcept {
    for (; lanes >= 5 || lanes == 3; lanes -= 3, H += 3, data += 3)
        compressStreams<3>(H, data, blocks);
    for (; lanes >= 2; lanes -= 2, H += 2, data += 2) compressStreams<2>(H, data, blocks);
    if (lanes == 1) compressStreams<1>(H, data, blocks);
}

// Spare lanes repeat the first lane's data into a scratch state, which is wiped.
void vectorBlocks(std::uint32_t* const* H, const std::uint8_t* const* data, int lanes,
                  std::size_t blocks) noexcept {
    alignas(16) std::uint32_t spare[16][8] = {};
    std::uint32_t* h[16];
    const std::uint8_t* d[16];
    for (int i = 0; i < 16; ++i) {
        h[i] = i < lanes ? H[i] : spare[i];
        d[i] = i < lanes ? data[i] : data[0];
    }
    if (lanes <= 8)
        compressLanes<Ymm>(h, d, blocks);
    else
        compressLanes<Zmm>(h, d, blocks);
    wipe(spare, sizeof spare);
}
#endif

} // namespace

int sha256LanesTake(int remaining) noexcept {
    if (streamsPath.on()) return remaining >= 2 ? std::min(remaining, 16) : 0;
    // A vector call costs a whole width: eight lanes in ymm, sixteen in zmm (which on CPUs that
    // split 512-bit operations in two costs as much as two ymm calls). Below six lanes the
    // one-context path is faster (on Zen 4 a ymm call over a block takes about as long as five
    // one-block compressions through the SHA extensions).
    if (lanesPath.on()) {
        if (remaining >= 13) return std::min(remaining, 16);
        return remaining >= 6 ? std::min(remaining, 8) : 0;
    }
    return 0;
}

void sha256BlocksLanes(std::uint32_t* const* H, const std::uint8_t* const* data, int lanes,
                       std::size_t blocks) noexcept {
#ifdef TESSERA_SHA256_LANES
    if (blocks == 0 || lanes < 1 || lanes > 16) return;
    if (streamsPath.on())
        streamBlocks(H, data, lanes, blocks);
    else if (lanesPath.on())
        vectorBlocks(H, data, lanes, blocks);
    else
        return;
    scrubLanesStack();
#else
    (void)H, (void)data, (void)lanes, (void)blocks;
#endif
}

bool setSha256Lanes(bool enable) noexcept {
    return lanesPath.set(enable);
}

bool setSha256Streams(bool enable) noexcept {
    return streamsPath.set(enable);
}
