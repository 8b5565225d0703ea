// ciphers/chacha_simd.cpp: ChaCha20 key stream sixteen blocks at a time in 512-bit registers
// and eight at a time in 256-bit ones: each register holds one state word of every block, and
// the blocks are transposed back into byte order on the way out.
#include "ciphers/chacha_internal.h"
#include "ciphers/poly1305_ifma.h"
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
// Defined for x86-64 with a GNU-compatible compiler. Elsewhere the stubs at the end of the file
// stand in, reporting no vector support and no blocks done.
#define TESSERA_CHACHA_SIMD 1
#endif

namespace chacha {

#ifdef TESSERA_CHACHA_SIMD

namespace {

// The instruction sets are enabled per function, so the rest of the file, the CPU checks included,
// is built without them and can run before support is known. Code under these targets must run
// only after the matching check has passed.
#define TESSERA_AVX512_TARGET __attribute__((target("avx2,avx512f,avx512vl")))
#define TESSERA_AVX2_TARGET __attribute__((target("avx2")))

// The quarter round and the double round for each vector width; the vectors go by reference, so
// no vector crosses a call boundary of another target.
TESSERA_AVX512_TARGET inline void quarter(__m512i& a, __m512i& b, __m512i& c, __m512i& d) noexcept {
    // Each of the four add, XOR and rotate steps uses the result of the one before, so their order
    // is fixed. The sixteen 32-bit lanes belong to sixteen blocks and do not mix here; additions
    // wrap modulo 2^32.
    a = _mm512_add_epi32(a, b);
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);
    c = _mm512_add_epi32(c, d);
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);
    a = _mm512_add_epi32(a, b);
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);
    c = _mm512_add_epi32(c, d);
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);
}

// Rotations by 16 and 8 are byte shuffles; by 12 and 7, two shifts.
TESSERA_AVX2_TARGET inline __m256i rotate16(__m256i a) noexcept {
    // The indices are listed from the highest byte down, so result bytes 0 to 3 of a word come
    // from bytes 2, 3, 0, 1: 0xAABBCCDD becomes 0xCCDDAABB.
    return _mm256_shuffle_epi8(a, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3,
                                                  2, 13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0,
                                                  3, 2));
}
TESSERA_AVX2_TARGET inline __m256i rotate8(__m256i a) noexcept {
    // Result bytes 0 to 3 come from bytes 3, 0, 1, 2: 0xAABBCCDD becomes 0xBBCCDDAA, a left
    // rotation by 8.
    return _mm256_shuffle_epi8(a, _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0,
                                                  3, 14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1,
                                                  0, 3));
}
template <int N> TESSERA_AVX2_TARGET inline __m256i rotate(__m256i a) noexcept {
    // AVX2 has no 32-bit rotate instruction. For N from 1 to 31 the two shifted parts share no
    // bits, so OR joins them.
    return _mm256_or_si256(_mm256_slli_epi32(a, N), _mm256_srli_epi32(a, 32 - N));
}
TESSERA_AVX2_TARGET inline void quarter(__m256i& a, __m256i& b, __m256i& c, __m256i& d) noexcept {
    a = _mm256_add_epi32(a, b);
    d = rotate16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d);
    b = rotate<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b);
    d = rotate8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d);
    b = rotate<7>(_mm256_xor_si256(b, c));
}

// Columns, then diagonals (one text per target, so that each inlines its quarter rounds).
TESSERA_AVX512_TARGET inline void doubleRound(__m512i* x) noexcept {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    // The diagonals read what the column rounds wrote, so those four must all be done first.
    // Within either group the quarter rounds touch disjoint words and may run in any order.
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
}
TESSERA_AVX2_TARGET inline void doubleRound(__m256i* x) noexcept {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
}

// The sixteen blocks' input words, the block counter advancing across the lanes.
TESSERA_AVX512_TARGET inline void load16(const std::uint32_t* input, __m512i* x,
                                         __m512i lanes) noexcept {
    for (int i = 0; i < 16; ++i) x[i] = _mm512_set1_epi32(static_cast<int>(input[i]));
    // Lane n gets counter + n: with input[12] = 5 the lanes hold 5 to 20. Each lane wraps modulo
    // 2^32 on its own, with no carry into word 13.
    x[12] = _mm512_add_epi32(x[12], lanes);
}

// The input added back (broadcast again rather than kept: sixteen more live registers would
// spill), the words transposed into blocks, XORed into in and written to out.
TESSERA_AVX512_TARGET inline void output16(const std::uint32_t* input, __m512i* x, __m512i lanes,
                                           const std::uint8_t* in, std::uint8_t* out) noexcept {
    for (int i = 0; i < 16; ++i)
        x[i] = _mm512_add_epi32(x[i], _mm512_set1_epi32(static_cast<int>(input[i])));
    // The broadcast gave every lane the first block's counter, but each block must get back the
    // counter it started with. With input[12] = 5, block 3 needs 8, so its lane offset 3 is added
    // again.
    x[12] = _mm512_add_epi32(x[12], lanes);
    // Within each 128-bit lane k, four words of four blocks turn into four words of one block:
    // y[g][j] holds words 4g .. 4g + 3 of block 4k + j in lane k.
    __m512i y[4][4];
    for (int g = 0; g < 4; ++g) {
        // For g = 0 in lane 0, a holds words 0, 1 of block 0 and then of block 1, and c holds
        // words 2, 3 of the same blocks. Joining their low 64-bit halves gives words 0 to 3 of
        // block 0, the high halves those of block 1; b and d serve blocks 2 and 3 likewise.
        const __m512i a = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
        const __m512i b = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
        const __m512i c = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
        const __m512i d = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
        y[g][0] = _mm512_unpacklo_epi64(a, c);
        y[g][1] = _mm512_unpackhi_epi64(a, c);
        y[g][2] = _mm512_unpacklo_epi64(b, d);
        y[g][3] = _mm512_unpackhi_epi64(b, d);
    }
    for (int j = 0; j < 4; ++j) {
        // 0x44 takes 128-bit lanes 0 and 1 of both sources, 0xEE lanes 2 and 3. The second shuffle
        // then picks the even (0x88) or odd (0xDD) lanes, so blocks[k] gathers lane k of y[0][j]
        // to y[3][j]: all sixteen words of block 4k + j.
        const __m512i p = _mm512_shuffle_i32x4(y[0][j], y[1][j], 0x44);
        const __m512i q = _mm512_shuffle_i32x4(y[0][j], y[1][j], 0xEE);
        const __m512i r = _mm512_shuffle_i32x4(y[2][j], y[3][j], 0x44);
        const __m512i t = _mm512_shuffle_i32x4(y[2][j], y[3][j], 0xEE);
        const __m512i blocks[4] = {
            _mm512_shuffle_i32x4(p, r, 0x88), _mm512_shuffle_i32x4(p, r, 0xDD),
            _mm512_shuffle_i32x4(q, t, 0x88), _mm512_shuffle_i32x4(q, t, 0xDD)};
        for (int k = 0; k < 4; ++k) {
            // Blocks come out in stride order, not sequentially: j = 1, k = 2 is block 9, at byte
            // 576. Each 64 bytes are loaded before the same offset is stored, which is what allows
            // in == out.
            const std::size_t at = 64 * static_cast<std::size_t>(4 * k + j);
            const __m512i d = _mm512_loadu_si512(reinterpret_cast<const void*>(in + at));
            _mm512_storeu_si512(reinterpret_cast<void*>(out + at), _mm512_xor_si512(d, blocks[k]));
        }
    }
}

TESSERA_AVX512_TARGET void sixteen(const std::uint32_t* input, const std::uint8_t* in,
                                   std::uint8_t* out) noexcept {
    const __m512i lanes = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    __m512i x[16];
    load16(input, x, lanes);
    // Ten double rounds make the twenty rounds of ChaCha20.
    for (int i = 0; i < 10; ++i) doubleRound(x);
    output16(input, x, lanes, in, out);
}

#ifdef TESSERA_POLY_IFMA
// ChaCha20 and Poly1305 in one pass: eight Poly1305 steps (1 KiB of ciphertext) ride in the
// double rounds of each sixteen key stream blocks, whose additions and rotations leave the
// multipliers idle. Encryption hashes the previous 1 KiB it wrote, decryption the 1 KiB it is
// about to overwrite.
TESSERA_IFMA_TARGET std::size_t joined(std::uint32_t* input, std::uint64_t* h,
                                       const std::uint64_t* r, const std::uint8_t* in,
                                       std::uint8_t* out, std::size_t blocks,
                                       bool decrypt) noexcept {
    // Rounds down to whole 1 KiB chunks; up to 15 blocks are left for the caller. With no whole
    // chunk the function returns before touching the counter or h.
    const std::size_t chunks = blocks / 16;
    if (chunks == 0) return 0;
    ifma::Keys keys;
    ifma::setKeys(keys, r);
    ifma::V acc = ifma::start(h);
    bool started = false;
    const __m512i lanes = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    for (std::size_t c = 0; c < chunks; ++c) {
        // When encrypting, chunk c = 2 hashes bytes 1024 to 2047 of out, and chunk 0 has no
        // earlier ciphertext to hash.
        const std::uint8_t* hashed = decrypt ? in + 1024 * c
                                     : c > 0 ? out + 1024 * (c - 1)
                                             : nullptr;
        __m512i x[16];
        load16(input, x, lanes);
        for (int i = 0; i < 10; ++i) {
            doubleRound(x);
            // Eight steps of 128 bytes cover the 1 KiB, so the last two double rounds carry none.
            // All eight run before output16, which in an in-place decryption overwrites the
            // ciphertext being hashed.
            if (hashed != nullptr && i < 8) ifma::step(acc, started, keys, hashed + 128 * i);
        }
        output16(input, x, lanes, in + 1024 * c, out + 1024 * c);
        // Must follow output16, which adds the same input words back that load16 started from.
        input[12] += 16;
    }
    // Encryption hashes one chunk behind, so the last chunk written is still due here. With a
    // single chunk the loop hashed nothing and this does all of it.
    if (!decrypt)
        for (int i = 0; i < 8; ++i)
            ifma::step(acc, started, keys, out + 1024 * (chunks - 1) + 128 * i);
    ifma::finish(h, acc, keys);
    return 16 * chunks;
}
#endif

TESSERA_AVX2_TARGET void eight(const std::uint32_t* input, const std::uint8_t* in,
                               std::uint8_t* out) noexcept {
    const __m256i lanes = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    __m256i x[16];
    for (int i = 0; i < 16; ++i) x[i] = _mm256_set1_epi32(static_cast<int>(input[i]));
    // Lane n takes counter + n, as in the 512-bit form, and the same offsets are added again after
    // the rounds.
    x[12] = _mm256_add_epi32(x[12], lanes);
    for (int i = 0; i < 10; ++i) doubleRound(x);
    for (int i = 0; i < 16; ++i)
        x[i] = _mm256_add_epi32(x[i], _mm256_set1_epi32(static_cast<int>(input[i])));
    x[12] = _mm256_add_epi32(x[12], lanes);
    __m256i y[4][4];
    for (int g = 0; g < 4; ++g) {
        const __m256i a = _mm256_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
        const __m256i b = _mm256_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
        const __m256i c = _mm256_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
        const __m256i d = _mm256_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
        y[g][0] = _mm256_unpacklo_epi64(a, c);
        y[g][1] = _mm256_unpackhi_epi64(a, c);
        y[g][2] = _mm256_unpacklo_epi64(b, d);
        y[g][3] = _mm256_unpackhi_epi64(b, d);
    }
    for (int j = 0; j < 4; ++j) {
        // 0x20 joins the low 128-bit lanes of its sources, 0x31 the high ones. Entries 0 and 1 are
        // thus the first and second 32 bytes of block j, entries 2 and 3 those of block 4 + j.
        const __m256i halves[4] = {_mm256_permute2x128_si256(y[0][j], y[1][j], 0x20),
                                   _mm256_permute2x128_si256(y[2][j], y[3][j], 0x20),
                                   _mm256_permute2x128_si256(y[0][j], y[1][j], 0x31),
                                   _mm256_permute2x128_si256(y[2][j], y[3][j], 0x31)};
        for (int k = 0; k < 2; ++k) {
            const std::size_t at = 64 * static_cast<std::size_t>(4 * k + j);
            const auto* src = reinterpret_cast<const __m256i*>(in + at);
            auto* dst = reinterpret_cast<__m256i*>(out + at);
            _mm256_storeu_si256(dst, _mm256_xor_si256(_mm256_loadu_si256(src), halves[2 * k]));
            _mm256_storeu_si256(dst + 1,
                                _mm256_xor_si256(_mm256_loadu_si256(src + 1), halves[2 * k + 1]));
        }
    }
}

} // namespace

std::size_t xorAvx512(std::uint32_t* input, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t blocks) noexcept {
    std::size_t done = 0;
    // done cannot exceed blocks, so the unsigned difference does not wrap. For 40 blocks two
    // passes run and 32 is returned, leaving 8 to the caller.
    for (; blocks - done >= 16; done += 16) {
        sixteen(input, in + 64 * done, out + 64 * done);
        // sixteen leaves input unchanged; without this step the next pass would repeat the same
        // key stream.
        input[12] += 16;
    }
    return done;
}

std::size_t sealOpenJoined(std::uint32_t* input, std::uint64_t* h, const std::uint64_t* r,
                           const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           bool decrypt) noexcept {
#ifdef TESSERA_POLY_IFMA
    return joined(input, h, r, in, out, blocks, decrypt);
#else
    (void)input, (void)h, (void)r, (void)in, (void)out, (void)blocks, (void)decrypt;
    // Zero tells the caller that nothing was done: counter, h and out are as they were.
    return 0;
#endif
}

std::size_t xorAvx2(std::uint32_t* input, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks) noexcept {
    std::size_t done = 0;
    // For 15 blocks one pass runs and 7 blocks remain, with the counter advanced by 8.
    for (; blocks - done >= 8; done += 8) {
        eight(input, in + 64 * done, out + 64 * done);
        input[12] += 8;
    }
    return done;
}

namespace {

bool osSaves(unsigned mask) noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // The OSXSAVE bit has to be tested first: xgetbv raises an invalid-opcode fault where the
    // system has not enabled it.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
    unsigned lo = 0, hi = 0;
    // ecx = 0 selects XCR0, the register states the system saves on a context switch. The
    // instruction also writes edx, so hi is declared as an output though its value is not used.
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & mask) == mask;
}

} // namespace

bool cpuHasAvx2() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Bits 1 and 2 are the SSE and AVX states. A processor with AVX2 is still refused if the
    // system does not preserve the 256-bit registers.
    if (!osSaves(0x6) || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX2) != 0;
}

bool cpuHasAvx512() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Adds bits 5 to 7 to the AVX2 mask: the opmask registers, the upper halves of the first
    // sixteen 512-bit registers, and the other sixteen registers.
    if (!osSaves(0xE6) || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    // Tests the three features named in TESSERA_AVX512_TARGET; the two lists must stay in step.
    // IFMA is not covered here.
    return (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512VL) != 0 && (ebx & bit_AVX2) != 0;
}

#else

// Zero blocks done, with the counter untouched, leaves the whole input to the caller.
std::size_t xorAvx512(std::uint32_t*, const std::uint8_t*, std::uint8_t*, std::size_t) noexcept {
    return 0;
}
std::size_t sealOpenJoined(std::uint32_t*, std::uint64_t*, const std::uint64_t*,
                           const std::uint8_t*, std::uint8_t*, std::size_t, bool) noexcept {
    return 0;
}
std::size_t xorAvx2(std::uint32_t*, const std::uint8_t*, std::uint8_t*, std::size_t) noexcept {
    return 0;
}
bool cpuHasAvx512() noexcept {
    return false;
}
bool cpuHasAvx2() noexcept {
    return false;
}

#endif

} // namespace chacha
