// kdf/argon2_core.cpp: Argon2id (RFC 9106, version 0x13): H0, the lanes of 1 KiB blocks filled
// slice by slice (lanes in parallel threads), and the tag.
//
// In the first half of the first pass the reference blocks come from address blocks that depend
// only on the position; from then on they are taken from the data, as Argon2id is built: those
// reads of memory are indexed by secret-derived values.
#include "argon2_internal.h"

#include "hashes/hashes.h"
#include "tessera.h"

#include <atomic>
#include <barrier>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define TESSERA_ARGON2_AVX2 1
#endif

namespace {

constexpr std::size_t kWords = 128; // a block: 1024 bytes as 128 little-endian words
constexpr std::uint32_t kSlices = 4;

struct Block {
    std::uint64_t v[kWords];
};

constexpr std::uint64_t rotr(std::uint64_t x, int n) noexcept {
    return (x >> n) | (x << (64 - n));
}

// BlaMka: a + b + 2 lo(a) lo(b).
constexpr std::uint64_t blaMka(std::uint64_t a, std::uint64_t b) noexcept {
    return a + b + 2 * (a & 0xFFFFFFFF) * (b & 0xFFFFFFFF);
}

inline void gb(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) noexcept {
    a = blaMka(a, b), d = rotr(d ^ a, 32), c = blaMka(c, d), b = rotr(b ^ c, 24);
    a = blaMka(a, b), d = rotr(d ^ a, 16), c = blaMka(c, d), b = rotr(b ^ c, 63);
}

// The permutation P over sixteen words, given by their indexes in r.
inline void permute(std::uint64_t* r, const int (&i)[16]) noexcept {
    gb(r[i[0]], r[i[4]], r[i[8]], r[i[12]]);
    gb(r[i[1]], r[i[5]], r[i[9]], r[i[13]]);
    gb(r[i[2]], r[i[6]], r[i[10]], r[i[14]]);
    gb(r[i[3]], r[i[7]], r[i[11]], r[i[15]]);
    gb(r[i[0]], r[i[5]], r[i[10]], r[i[15]]);
    gb(r[i[1]], r[i[6]], r[i[11]], r[i[12]]);
    gb(r[i[2]], r[i[7]], r[i[8]], r[i[13]]);
    gb(r[i[3]], r[i[4]], r[i[9]], r[i[14]]);
}

// The compression G: next = P(rows, then columns, of R) XOR R with R = prev XOR ref, XORed into
// next's old value when `keep` (the passes after the first).
void fillPortable(const Block* prev, const Block* ref, Block* next, bool keep) noexcept {
    Block r, t;
    for (std::size_t k = 0; k < kWords; ++k) r.v[k] = prev->v[k] ^ ref->v[k];
    t = r;
    if (keep)
        for (std::size_t k = 0; k < kWords; ++k) t.v[k] ^= next->v[k];
    for (int row = 0; row < 8; ++row) {
        const int b = 16 * row;
        const int i[16] = {b,     b + 1, b + 2,  b + 3,  b + 4,  b + 5,  b + 6,  b + 7,
                           b + 8, b + 9, b + 10, b + 11, b + 12, b + 13, b + 14, b + 15};
        permute(r.v, i);
    }
    for (int column = 0; column < 8; ++column) {
        const int b = 2 * column;
        const int i[16] = {b,      b + 1,  b + 16, b + 17, b + 32, b + 33, b + 48,  b + 49,
                           b + 64, b + 65, b + 80, b + 81, b + 96, b + 97, b + 112, b + 113};
        permute(r.v, i);
    }
    for (std::size_t k = 0; k < kWords; ++k) next->v[k] = t.v[k] ^ r.v[k];
}

#ifdef TESSERA_ARGON2_AVX2

#define TESSERA_AVX2 __attribute__((target("avx2")))

TESSERA_AVX2 inline __m256i blaMka4(__m256i a, __m256i b) noexcept {
    const __m256i product = _mm256_mul_epu32(a, b);
    return _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(product, product));
}

TESSERA_AVX2 inline __m256i rotr32(__m256i x) noexcept {
    return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}
TESSERA_AVX2 inline __m256i rotr24(__m256i x) noexcept {
    const __m256i m = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4,
                                       5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, m);
}
TESSERA_AVX2 inline __m256i rotr16(__m256i x) noexcept {
    const __m256i m = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3,
                                       4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, m);
}
TESSERA_AVX2 inline __m256i rotr63(__m256i x) noexcept {
    return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

// The four GB of one step of P, lane by lane.
TESSERA_AVX2 inline void gb4(__m256i& a, __m256i& b, __m256i& c, __m256i& d) noexcept {
    a = blaMka4(a, b), d = rotr32(_mm256_xor_si256(d, a));
    c = blaMka4(c, d), b = rotr24(_mm256_xor_si256(b, c));
    a = blaMka4(a, b), d = rotr16(_mm256_xor_si256(d, a));
    c = blaMka4(c, d), b = rotr63(_mm256_xor_si256(b, c));
}

// P over four registers a = (v0..v3), b = (v4..v7), c = (v8..v11), d = (v12..v15): the column
// step on them as they are, the diagonal step with b, c and d turned by one, two, three lanes.
TESSERA_AVX2 inline void permute4(__m256i& a, __m256i& b, __m256i& c, __m256i& d) noexcept {
    gb4(a, b, c, d);
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
    gb4(a, b, c, d);
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

TESSERA_AVX2 inline __m256i loadBlock(const Block* b, int k) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b->v) + k);
}

// Register k holds words 4k .. 4k + 3: row i is registers 4i .. 4i + 3, and the word pairs of
// columns 2j and 2j + 1 are the low and high halves of register j of each row. R = prev XOR ref
// stays in registers; the XOR with the inputs at the end reads them again.
TESSERA_AVX2 void fillAvx2(const Block* prev, const Block* ref, Block* next, bool keep) noexcept {
    __m256i r[32];
    for (int k = 0; k < 32; ++k) r[k] = _mm256_xor_si256(loadBlock(prev, k), loadBlock(ref, k));
    for (int row = 0; row < 8; ++row)
        permute4(r[4 * row], r[4 * row + 1], r[4 * row + 2], r[4 * row + 3]);
    for (int j = 0; j < 4; ++j) {
        __m256i even[4], odd[4]; // columns 2j and 2j + 1: rows (0, 1), (2, 3), (4, 5), (6, 7)
        for (int q = 0; q < 4; ++q) {
            even[q] = _mm256_permute2x128_si256(r[8 * q + j], r[8 * q + 4 + j], 0x20);
            odd[q] = _mm256_permute2x128_si256(r[8 * q + j], r[8 * q + 4 + j], 0x31);
        }
        permute4(even[0], even[1], even[2], even[3]);
        permute4(odd[0], odd[1], odd[2], odd[3]);
        for (int q = 0; q < 4; ++q) {
            r[8 * q + j] = _mm256_permute2x128_si256(even[q], odd[q], 0x20);
            r[8 * q + 4 + j] = _mm256_permute2x128_si256(even[q], odd[q], 0x31);
        }
    }
    for (int k = 0; k < 32; ++k) {
        __m256i x = _mm256_xor_si256(r[k], _mm256_xor_si256(loadBlock(prev, k), loadBlock(ref, k)));
        if (keep) x = _mm256_xor_si256(x, loadBlock(next, k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(next->v) + k, x);
    }
}

#define TESSERA_AVX512 __attribute__((target("avx2,avx512f")))
// GCC takes the placeholder the AVX-512 intrinsics pass for their unused merge source for an
// uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

TESSERA_AVX512 inline __m512i blaMka8(__m512i a, __m512i b) noexcept {
    const __m512i product = _mm512_mul_epu32(a, b);
    return _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(product, product));
}

TESSERA_AVX512 inline void gb8(__m512i& a, __m512i& b, __m512i& c, __m512i& d) noexcept {
    a = blaMka8(a, b), d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 32);
    c = blaMka8(c, d), b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 24);
    a = blaMka8(a, b), d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 16);
    c = blaMka8(c, d), b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 63);
}

// Two P at once, one in each 256-bit half (the lane turns stay within the halves).
TESSERA_AVX512 inline void permute8(__m512i& a, __m512i& b, __m512i& c, __m512i& d) noexcept {
    gb8(a, b, c, d);
    b = _mm512_permutex_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm512_permutex_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
    gb8(a, b, c, d);
    b = _mm512_permutex_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm512_permutex_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// The low (lowHalves) or high 256-bit halves of x and y, side by side.
TESSERA_AVX512 inline __m512i halves(__m512i x, __m512i y, bool lowHalves) noexcept {
    const __m512i low = _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11),
                  high = _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15);
    return _mm512_permutex2var_epi64(x, lowHalves ? low : high, y);
}

TESSERA_AVX512 inline __m512i loadBlock8(const Block* b, int k) noexcept {
    return _mm512_loadu_si512(b->v + 8 * k);
}

// Register k holds words 8k .. 8k + 7, so row i is registers 2i and 2i + 1. Rows go two at a
// time; a column pair (2c, 2c + 1 of every row) is gathered from the two registers of each row
// pair and put back in place.
TESSERA_AVX512 void fillAvx512(const Block* prev, const Block* ref, Block* next,
                               bool keep) noexcept {
    __m512i z[16];
    for (int k = 0; k < 16; ++k) z[k] = _mm512_xor_si512(loadBlock8(prev, k), loadBlock8(ref, k));
    for (int i = 0; i < 8; i += 2) {
        __m512i a = halves(z[2 * i], z[2 * i + 2], true), b = halves(z[2 * i], z[2 * i + 2], false),
                c = halves(z[2 * i + 1], z[2 * i + 3], true),
                d = halves(z[2 * i + 1], z[2 * i + 3], false);
        permute8(a, b, c, d);
        z[2 * i] = halves(a, b, true), z[2 * i + 2] = halves(a, b, false);
        z[2 * i + 1] = halves(c, d, true);
        z[2 * i + 3] = halves(c, d, false);
    }
    // Columns 2j and 2j + 1 (j = 0..3) are words 4j .. 4j + 3 of every row: half h = j % 2 of
    // register j / 2 of the row. e[q] holds them for rows 2q and 2q + 1.
    for (int j = 0; j < 4; ++j) {
        const int h = 4 * (j % 2), at = j / 2;
        const __m512i gather =
            _mm512_setr_epi64(h, h + 1, 8 + h, 9 + h, h + 2, h + 3, 10 + h, 11 + h);
        __m512i e[4];
        for (int q = 0; q < 4; ++q)
            e[q] = _mm512_permutex2var_epi64(z[4 * q + at], gather, z[4 * q + 2 + at]);
        permute8(e[0], e[1], e[2], e[3]);
        // Back: words h .. h + 3 of the first row's register from e's words 0, 1, 4, 5, of the
        // second row's from 2, 3, 6, 7.
        alignas(64) long long first[8], second[8];
        for (int w = 0; w < 8; ++w) first[w] = w, second[w] = w;
        first[h] = 8, first[h + 1] = 9, first[h + 2] = 12, first[h + 3] = 13;
        second[h] = 10, second[h + 1] = 11, second[h + 2] = 14, second[h + 3] = 15;
        const __m512i toFirst = _mm512_load_si512(first), toSecond = _mm512_load_si512(second);
        for (int q = 0; q < 4; ++q) {
            z[4 * q + at] = _mm512_permutex2var_epi64(z[4 * q + at], toFirst, e[q]);
            z[4 * q + 2 + at] = _mm512_permutex2var_epi64(z[4 * q + 2 + at], toSecond, e[q]);
        }
    }
    for (int k = 0; k < 16; ++k) {
        __m512i x =
            _mm512_xor_si512(z[k], _mm512_xor_si512(loadBlock8(prev, k), loadBlock8(ref, k)));
        if (keep) x = _mm512_xor_si512(x, loadBlock8(next, k));
        _mm512_storeu_si512(next->v + 8 * k, x);
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool cpuHasAvx512() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX2) != 0;
}
const bool haveAvx512 = cpuHasAvx512();

bool cpuHasAvx2() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX2) != 0;
}
const bool haveAvx2 = cpuHasAvx2();

#endif

std::atomic<int> vectorPath{2}; // 2: the widest the CPU has, 1: AVX2 at most, 0: portable
std::atomic<int> threadsBeforeFailure{-1}; // the test hook: -1, threads start as they can

void fill(const Block* prev, const Block* ref, Block* next, bool keep) noexcept {
#ifdef TESSERA_ARGON2_AVX2
    const int path = vectorPath.load(std::memory_order_relaxed);
    if (haveAvx512 && path == 2) return fillAvx512(prev, ref, next, keep);
    if (haveAvx2 && path >= 1) return fillAvx2(prev, ref, next, keep);
#endif
    fillPortable(prev, ref, next, keep);
}

// H': a digest of any length from 64-byte BLAKE2b steps (32 bytes kept of each but the last).
void longHash(std::uint8_t* out, std::size_t outLength, const void* in, std::size_t inLength,
              const void* in2 = nullptr, std::size_t in2Length = 0) noexcept {
    Blake2b s;
    std::uint8_t prefix[4];
    store32le(prefix, static_cast<std::uint32_t>(outLength));
    blake2bStart(&s, outLength <= 64 ? outLength : 64);
    blake2bAdd(&s, prefix, 4);
    blake2bAdd(&s, in, inLength);
    if (in2Length > 0) blake2bAdd(&s, in2, in2Length);
    if (outLength <= 64) return blake2bEnd(&s, out);
    std::uint8_t v[64];
    blake2bEnd(&s, v);
    std::memcpy(out, v, 32);
    std::size_t done = 32;
    for (; outLength - done > 64; done += 32) {
        blake2bStart(&s, 64);
        blake2bAdd(&s, v, 64);
        blake2bEnd(&s, v);
        std::memcpy(out + done, v, 32);
    }
    blake2bStart(&s, outLength - done);
    blake2bAdd(&s, v, 64);
    blake2bEnd(&s, out + done);
    wipe(v, sizeof v);
}

void blockFromBytes(Block* b, const std::uint8_t* bytes) noexcept {
    for (std::size_t k = 0; k < kWords; ++k) b->v[k] = load64le(bytes + 8 * k);
}

struct Instance {
    Block* memory;
    std::uint32_t passes, lanes, laneLength, segmentLength, blocks;
};

// The reference block's column for the block at `index` of this segment, from J1.
std::uint32_t referenceIndex(const Instance& a, std::uint32_t pass, std::uint32_t slice,
                             std::uint32_t index, std::uint32_t j1, bool sameLane) noexcept {
    std::uint32_t area;
    if (pass == 0) {
        if (slice == 0)
            area = index - 1;
        else if (sameLane)
            area = slice * a.segmentLength + index - 1;
        else
            area = slice * a.segmentLength - (index == 0 ? 1 : 0);
    } else {
        area = a.laneLength - a.segmentLength + (sameLane ? index - 1 : 0) -
               (!sameLane && index == 0 ? 1 : 0);
    }
    std::uint64_t x = j1;
    x = (x * x) >> 32;
    const std::uint64_t y = (std::uint64_t{area} * x) >> 32;
    const std::uint64_t relative = area - 1 - y;
    const std::uint32_t start =
        pass == 0 || slice == kSlices - 1 ? 0 : (slice + 1) * a.segmentLength;
    return static_cast<std::uint32_t>((start + relative) % a.laneLength);
}

void fillSegment(const Instance& a, std::uint32_t pass, std::uint32_t lane,
                 std::uint32_t slice) noexcept {
    const bool independent = pass == 0 && slice < kSlices / 2;
    Block zero{}, input{}, address{};
    if (independent) {
        input.v[0] = pass, input.v[1] = lane, input.v[2] = slice, input.v[3] = a.blocks;
        input.v[4] = a.passes, input.v[5] = 2; // Argon2id
    }
    const auto nextAddresses = [&] {
        ++input.v[6];
        fill(&zero, &input, &address, false);
        fill(&zero, &address, &address, false);
    };
    std::uint32_t start = 0;
    if (pass == 0 && slice == 0) {
        start = 2; // the first two blocks of each lane come from H0
        if (independent) nextAddresses();
    }
    std::uint32_t current = lane * a.laneLength + slice * a.segmentLength + start;
    std::uint32_t previous = current % a.laneLength == 0 ? current + a.laneLength - 1 : current - 1;
    for (std::uint32_t i = start; i < a.segmentLength; ++i, ++current, ++previous) {
        if (current % a.laneLength == 1) previous = current - 1;
        std::uint64_t random;
        if (independent) {
            if (i % kWords == 0) nextAddresses();
            random = address.v[i % kWords];
        } else {
            random = a.memory[previous].v[0];
        }
        std::uint32_t refLane = static_cast<std::uint32_t>((random >> 32) % a.lanes);
        if (pass == 0 && slice == 0) refLane = lane;
        const std::uint32_t refIndex =
            referenceIndex(a, pass, slice, i, static_cast<std::uint32_t>(random), refLane == lane);
        fill(&a.memory[previous], &a.memory[std::size_t{refLane} * a.laneLength + refIndex],
             &a.memory[current], pass > 0);
    }
    wipe(&address, sizeof address);
    wipe(&input, sizeof input);
}

} // namespace

int setArgon2Path(int path) noexcept {
    return vectorPath.exchange(path);
}

int setArgon2ThreadFailure(int threads) noexcept {
    return threadsBeforeFailure.exchange(threads);
}

int argon2id(const Argon2Input& in, std::uint8_t* out, std::size_t outLength) noexcept {
    Instance a{};
    a.passes = in.passes;
    a.lanes = in.lanes;
    a.segmentLength = in.memoryKiB / (kSlices * in.lanes);
    a.laneLength = a.segmentLength * kSlices;
    a.blocks = a.laneLength * in.lanes;
    SecureBox<Block> memory;
    if (int status = SecureBox<Block>::make(memory, sizeof(Block) * a.blocks); status < 0)
        return status;
    a.memory = memory.get();

    // H0 over the costs and the inputs, each input behind its length.
    std::uint8_t h0[72];
    {
        Blake2b s;
        blake2bStart(&s, 64);
        const auto word = [&s](std::uint64_t v) {
            std::uint8_t b[4];
            store32le(b, static_cast<std::uint32_t>(v));
            blake2bAdd(&s, b, 4);
        };
        const auto field = [&](const void* p, std::size_t n) {
            word(n);
            if (n > 0) blake2bAdd(&s, p, n);
        };
        word(in.lanes), word(outLength), word(in.memoryKiB), word(in.passes), word(0x13);
        word(2);
        field(in.passPhrase, in.passPhraseLength);
        field(in.salt, in.saltLength);
        field(in.secret, in.secretLength);
        field(in.associatedData, in.associatedDataLength);
        blake2bEnd(&s, h0);
    }
    std::uint8_t bytes[1024];
    for (std::uint32_t lane = 0; lane < a.lanes; ++lane)
        for (std::uint32_t column = 0; column < 2; ++column) {
            store32le(h0 + 64, column);
            store32le(h0 + 68, lane);
            longHash(bytes, sizeof bytes, h0, sizeof h0);
            blockFromBytes(&a.memory[std::size_t{lane} * a.laneLength + column], bytes);
        }
    wipe(h0, sizeof h0);

    // Slice by slice; the lanes of a slice are independent and run on threads of their own
    // (the caller's for lane 0), which meet at a barrier between slices. The threads wait for
    // a go before touching anything, so that if one cannot be started the others leave and
    // the caller fills every lane alone.
    const auto lanesFrom = [&a](std::uint32_t first, std::uint32_t step, std::barrier<>* sync) {
        for (std::uint32_t pass = 0; pass < a.passes; ++pass)
            for (std::uint32_t slice = 0; slice < kSlices; ++slice) {
                for (std::uint32_t lane = first; lane < a.lanes; lane += step)
                    fillSegment(a, pass, lane, slice);
                if (sync != nullptr) sync->arrive_and_wait();
            }
        // Blocks and their copies passed through this thread's frames (a worker's stack is
        // kept for later threads).
        hashing::scrubStackTo<16384>();
    };
    bool threaded = false;
    if (a.lanes > 1) {
        std::barrier<> sync(static_cast<std::ptrdiff_t>(a.lanes));
        std::atomic<int> go{0}; // 1: run, 2: leave
        std::vector<std::thread> threads;
        try {
            threads.reserve(a.lanes - 1);
            for (std::uint32_t w = 1; w < a.lanes; ++w) {
                if (threadsBeforeFailure.load() >= 0 &&
                    w > static_cast<std::uint32_t>(threadsBeforeFailure.load()))
                    throw std::system_error(
                        std::make_error_code(std::errc::resource_unavailable_try_again));
                threads.emplace_back([&, w] {
                    go.wait(0);
                    if (go.load() == 1) lanesFrom(w, a.lanes, &sync);
                });
            }
            threaded = true;
        } catch (...) {
        }
        go.store(threaded ? 1 : 2);
        go.notify_all();
        if (threaded) lanesFrom(0, a.lanes, &sync);
        for (std::thread& t : threads) t.join();
    }
    if (!threaded) lanesFrom(0, 1, nullptr);

    // The tag: H' of the XOR of every lane's last block.
    Block last = a.memory[a.laneLength - 1];
    for (std::uint32_t lane = 1; lane < a.lanes; ++lane)
        for (std::size_t k = 0; k < kWords; ++k)
            last.v[k] ^= a.memory[std::size_t{lane} * a.laneLength + a.laneLength - 1].v[k];
    for (std::size_t k = 0; k < kWords; ++k) store64le(bytes + 8 * k, last.v[k]);
    longHash(out, outLength, bytes, sizeof bytes);
    wipe(bytes, sizeof bytes);
    wipe(&last, sizeof last);
    return STATUS_OK;
}
