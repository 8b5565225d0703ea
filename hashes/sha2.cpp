// hashes/sha2.cpp: SHA-224, SHA-256, SHA-384 and SHA-512, the SHA-extension path of SHA-256,
// their rows.
#include "hashes.h"
#include "hashes/hashes_testing.h"
#include "hashes/sha256_constants.h"

#include <bit>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TESSERA_SHA256_NI 1
#endif
#if defined(__x86_64__)
#define TESSERA_SHA512_AVX2 1
#endif

namespace {

using sha256detail::K256;

inline std::uint64_t load64be(const std::uint8_t* p) noexcept {
    return (std::uint64_t{load32be(p)} << 32) | load32be(p + 4);
}

// clang-format off
// SHA-512's round constants: the first 64 bits of the fractional parts of the cube roots of the
// first 80 primes.
alignas(64) constexpr std::uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// Initial chaining values (FIPS 180-4, 5.3).
constexpr std::uint32_t IV224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                    0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr std::uint32_t IV256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr std::uint64_t IV384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                    0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                    0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr std::uint64_t IV512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                    0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                    0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
// clang-format on

// ---------------------------------------------------------------------------------------------
// The portable compressions: SHA-256 and SHA-512 are one algorithm over 32- and 64-bit words, with
// their own rotations, constants and round counts.

template <class Word> struct Sha2Words;
template <> struct Sha2Words<std::uint32_t> {
    using State = Sha256State;
    static constexpr int rounds = 64, blockSize = 64;
    static constexpr int S0[3] = {2, 13, 22}, S1[3] = {6, 11, 25};
    static constexpr int s0[3] = {7, 18, 3}, s1[3] = {17, 19, 10};
    static constexpr const std::uint32_t* K = K256;
    static std::uint32_t load(const std::uint8_t* p) noexcept { return load32be(p); }
};
template <> struct Sha2Words<std::uint64_t> {
    using State = Sha512State;
    static constexpr int rounds = 80, blockSize = 128;
    static constexpr int S0[3] = {28, 34, 39}, S1[3] = {14, 18, 41};
    static constexpr int s0[3] = {1, 8, 7}, s1[3] = {19, 61, 6};
    static constexpr const std::uint64_t* K = K512;
    static std::uint64_t load(const std::uint8_t* p) noexcept { return load64be(p); }
};

// Sigma0, Sigma1 (three rotations) and sigma0, sigma1 (two rotations and a shift).
template <class Word> inline Word bigSigma(Word x, const int (&r)[3]) noexcept {
    return std::rotr(x, r[0]) ^ std::rotr(x, r[1]) ^ std::rotr(x, r[2]);
}
template <class Word> inline Word smallSigma(Word x, const int (&r)[3]) noexcept {
    return std::rotr(x, r[0]) ^ std::rotr(x, r[1]) ^ (x >> r[2]);
}

// Each round renames a..h instead of moving the values.
#define TESSERA_SHA2_ROUND(a, b, c, d, e, f, g, h, k, w)                                           \
    {                                                                                              \
        const Word t1 = h + bigSigma(e, P::S1) + (g ^ (e & (f ^ g))) + (k) + (w);                  \
        d += t1;                                                                                   \
        h = t1 + bigSigma(a, P::S0) + ((a & b) | (c & (a | b)));                                   \
    }

template <class Word> inline Word expand(Word* w, int i) noexcept {
    using P = Sha2Words<Word>;
    w[i & 15] +=
        smallSigma(w[(i + 1) & 15], P::s0) + smallSigma(w[(i + 14) & 15], P::s1) + w[(i + 9) & 15];
    return w[i & 15];
}

template <class Word>
void sha2BlocksPortable(typename Sha2Words<Word>::State* s, const std::uint8_t* data,
                        std::size_t blocks) noexcept {
    using P = Sha2Words<Word>;
    Word H[8];
    for (int i = 0; i < 8; ++i) H[i] = s->H[i];
    for (; blocks > 0; --blocks, data += P::blockSize) {
        Word w[16];
        for (int i = 0; i < 16; ++i) w[i] = P::load(data + sizeof(Word) * i);
        Word a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
#define TESSERA_SHA2_EIGHT(W)                                                                      \
    TESSERA_SHA2_ROUND(a, b, c, d, e, f, g, h, P::K[i + 0], W(i + 0))                              \
    TESSERA_SHA2_ROUND(h, a, b, c, d, e, f, g, P::K[i + 1], W(i + 1))                              \
    TESSERA_SHA2_ROUND(g, h, a, b, c, d, e, f, P::K[i + 2], W(i + 2))                              \
    TESSERA_SHA2_ROUND(f, g, h, a, b, c, d, e, P::K[i + 3], W(i + 3))                              \
    TESSERA_SHA2_ROUND(e, f, g, h, a, b, c, d, P::K[i + 4], W(i + 4))                              \
    TESSERA_SHA2_ROUND(d, e, f, g, h, a, b, c, P::K[i + 5], W(i + 5))                              \
    TESSERA_SHA2_ROUND(c, d, e, f, g, h, a, b, P::K[i + 6], W(i + 6))                              \
    TESSERA_SHA2_ROUND(b, c, d, e, f, g, h, a, P::K[i + 7], W(i + 7))
#define TESSERA_SHA2_W(i) w[i]
#define TESSERA_SHA2_X(i) expand(w, i)
        int i = 0;
        for (; i < 16; i += 8) {
            TESSERA_SHA2_EIGHT(TESSERA_SHA2_W)
        }
#pragma GCC unroll 8
        for (; i < P::rounds; i += 8) {
            TESSERA_SHA2_EIGHT(TESSERA_SHA2_X)
        }
#undef TESSERA_SHA2_W
#undef TESSERA_SHA2_X
#undef TESSERA_SHA2_EIGHT
        H[0] += a;
        H[1] += b;
        H[2] += c;
        H[3] += d;
        H[4] += e;
        H[5] += f;
        H[6] += g;
        H[7] += h;
    }
    for (int i = 0; i < 8; ++i) s->H[i] = H[i];
}
#undef TESSERA_SHA2_ROUND

#ifdef TESSERA_SHA256_NI

#define TESSERA_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// SHA-256 with the SHA extensions: the chaining value lives as ABEF/CDGH in two registers, two
// rounds per sha256rnds2, the schedule in sha256msg1/msg2.
TESSERA_SHA_TARGET inline __attribute__((always_inline)) void
sha256BlockNi(__m128i& state0, __m128i& state1, const std::uint8_t* data) noexcept {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    const auto* k = reinterpret_cast<const __m128i*>(K256);
    {
        const __m128i abef = state0, cdgh = state1;
        const auto* in = reinterpret_cast<const __m128i*>(data);
        __m128i m[4];
        for (int i = 0; i < 4; ++i) m[i] = _mm_shuffle_epi8(_mm_loadu_si128(in + i), byteSwap);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            __m128i msg = _mm_add_epi32(m[g & 3], _mm_load_si128(k + g));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // Group g + 1 is finished from this group and the one before, before that one is
            // taken over for group g + 3.
            if (g >= 3 && g <= 14) {
                __m128i& next = m[(g + 1) & 3];
                next = _mm_add_epi32(next, _mm_alignr_epi8(m[g & 3], m[(g + 3) & 3], 4));
                next = _mm_sha256msg2_epu32(next, m[g & 3]);
            }
            if (g >= 1 && g <= 12) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], m[g & 3]);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
}

// ABEF/CDGH from and to the chaining value in word order (DCBA, HGFE).
TESSERA_SHA_TARGET inline void toAbefNi(__m128i dcba, __m128i hgfe, __m128i& state0,
                                        __m128i& state1) noexcept {
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    state0 = _mm_alignr_epi8(cdab, efgh, 8);    // ABEF
    state1 = _mm_blend_epi16(efgh, cdab, 0xF0); // CDGH
}
TESSERA_SHA_TARGET inline void fromAbefNi(__m128i state0, __m128i state1, __m128i& dcba,
                                          __m128i& hgfe) noexcept {
    const __m128i feba = _mm_shuffle_epi32(state0, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(state1, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
}

TESSERA_SHA_TARGET void sha256BlocksNi(Sha256State* s, const std::uint8_t* data,
                                       std::size_t blocks) noexcept {
    __m128i state0, state1;
    toAbefNi(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s->H)),
             _mm_loadu_si128(reinterpret_cast<const __m128i*>(s->H + 4)), state0, state1);
    for (; blocks > 0; --blocks, data += 64) sha256BlockNi(state0, state1, data);
    __m128i dcba, hgfe;
    fromAbefNi(state0, state1, dcba, hgfe);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s->H), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s->H + 4), hgfe);
}

// The digest (Size bytes, 28 or 32) of a chaining value in ABEF/CDGH form.
template <int Size>
TESSERA_SHA_TARGET inline void storeDigestNi(void* out, __m128i state0, __m128i state1) noexcept {
    __m128i dcba, hgfe;
    fromAbefNi(state0, state1, dcba, hgfe);
    const __m128i wordSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    auto* o = static_cast<std::uint8_t*>(out);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(dcba, wordSwap));
    const __m128i high = _mm_shuffle_epi8(hgfe, wordSwap);
    if constexpr (Size == 32) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), high);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), high);
        const std::int32_t word = _mm_extract_epi32(high, 2);
        std::memcpy(o + 24, &word, sizeof word);
    }
}

// A whole message from the initial value iv to the digest (Size bytes, 28 or 32), the chaining
// value in registers throughout; the padded end is built in the frame, which the caller clears.
template <int Size>
[[gnu::noinline]] TESSERA_SHA_TARGET void sha256MessageNi(const std::uint32_t* iv, void* out,
                                                          const std::uint8_t* data,
                                                          std::size_t length) noexcept {
    __m128i state0, state1;
    toAbefNi(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iv)),
             _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv + 4)), state0, state1);
    const std::size_t whole = length / 64;
    alignas(16) std::uint8_t last[128];
    const std::size_t blocks = hashing::padLast<64>(last, data + whole * 64, length % 64, length);
    // One loop over the message's blocks and then the padded end's, so that the round constants
    // stay memory operands rather than being hoisted into the frame.
    for (std::size_t i = 0; i < whole + blocks; ++i)
        sha256BlockNi(state0, state1, i < whole ? data + 64 * i : last + 64 * (i - whole));
    storeDigestNi<Size>(out, state0, state1);
}

// HMAC's message from the keyed inner and outer chaining values (ABEF/CDGH, each after its key
// block) to the tag: the inner hash over the message and its padded end, then the outer hash's
// one block (the inner digest, 0x80, the bit count of 64 + Size bytes) built in the frame.
template <int Size>
TESSERA_SHA_TARGET inline __attribute__((always_inline)) void
sha256MacRestNi(__m128i in0, __m128i in1, __m128i out0, __m128i out1, void* tag,
                const std::uint8_t* data, std::size_t length) noexcept {
    const std::size_t whole = length / 64;
    alignas(16) std::uint8_t last[128];
    const std::size_t blocks =
        hashing::padLast<64>(last, data + whole * 64, length % 64, length + 64);
    for (std::size_t i = 0; i < whole + blocks; ++i)
        sha256BlockNi(in0, in1, i < whole ? data + 64 * i : last + 64 * (i - whole));
    alignas(16) std::uint8_t block[64] = {};
    storeDigestNi<Size>(block, in0, in1);
    block[Size] = 0x80;
    store32be(block + 60, (64 + Size) * 8);
    sha256BlockNi(out0, out1, block);
    storeDigestNi<Size>(tag, out0, out1);
}

// HMAC over a whole message from the padded key block k0 (the key, or its digest, zero-padded to
// 64 bytes) to the tag (Size bytes): the keyed inner and outer chaining values are made from
// k0 ^ ipad and k0 ^ opad in registers, and nothing of the key's states is written to memory.
// The frame (the padded key, the padded end, the outer block) is cleared by the caller.
template <int Size>
[[gnu::noinline]] TESSERA_SHA_TARGET void
sha256MacNi(const std::uint32_t* iv, void* tag, const std::uint8_t* k0, const std::uint8_t* data,
            std::size_t length) noexcept {
    __m128i iv0, iv1;
    toAbefNi(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iv)),
             _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv + 4)), iv0, iv1);
    alignas(16) std::uint8_t pad[64];
    const auto padKey = [&](std::uint8_t byte) TESSERA_SHA_TARGET {
        const __m128i x = _mm_set1_epi8(static_cast<char>(byte));
        for (int i = 0; i < 4; ++i)
            _mm_store_si128(
                reinterpret_cast<__m128i*>(pad) + i,
                _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k0) + i), x));
    };
    __m128i in0 = iv0, in1 = iv1, out0 = iv0, out1 = iv1;
    padKey(0x36);
    sha256BlockNi(in0, in1, pad);
    padKey(0x5c);
    sha256BlockNi(out0, out1, pad);
    sha256MacRestNi<Size>(in0, in1, out0, out1, tag, data, length);
}

// The same from a keyed context's inner and outer chaining values (word order), which are only
// read.
template <int Size>
[[gnu::noinline]] TESSERA_SHA_TARGET void
sha256MacKeyedNi(const std::uint32_t* inner, const std::uint32_t* outer, void* tag,
                 const std::uint8_t* data, std::size_t length) noexcept {
    __m128i in0, in1, out0, out1;
    toAbefNi(_mm_loadu_si128(reinterpret_cast<const __m128i*>(inner)),
             _mm_loadu_si128(reinterpret_cast<const __m128i*>(inner + 4)), in0, in1);
    toAbefNi(_mm_loadu_si128(reinterpret_cast<const __m128i*>(outer)),
             _mm_loadu_si128(reinterpret_cast<const __m128i*>(outer + 4)), out0, out1);
    sha256MacRestNi<Size>(in0, in1, out0, out1, tag, data, length);
}

#endif

constinit hashing::FastPath<cpuHasShaExtensions> sha256Path;

void sha256Blocks(Sha256State* s, const std::uint8_t* data, std::size_t blocks) noexcept {
#ifdef TESSERA_SHA256_NI
    if (sha256Path.on()) return sha256BlocksNi(s, data, blocks);
#endif
    sha2BlocksPortable<std::uint32_t>(s, data, blocks);
}

// ---------------------------------------------------------------------------------------------
// SHA-512 on AVX2.

#ifdef TESSERA_SHA512_AVX2
// Two blocks at a time: the message schedule of both runs in the two 128-bit lanes of ymm
// registers (vpalignr stays within a lane, so each lane is one block's ring of eight word pairs),
// and W + K of both go to the stack. The first block's rounds run beside the schedule, the
// second's from the stack alone. An odd last block is loaded into both lanes and its second
// round pass skipped.
#define TESSERA_S512_AVX2 __attribute__((target("bmi,bmi2,avx2")))

// One round, with rorx (a rotate that leaves its source and the flags alone) and andn, as text
// over operand names: x holds b ^ c on entry (the a ^ b of the round before) and is clobbered, y
// receives a ^ b and serves as scratch before that. Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)),
// Ch(e, f, g) is (e & f) + (~e & g). Thirteen registers, so that the loop below fits beside its
// pointer even where the frame pointer is taken.
#define TESSERA_S512_ROUND_TEXT(a, b, d, e, f, g, h, x, y, wk)                                     \
    "add   " wk ", %[" #h "]\n\t"                                                                  \
    "andn  %[" #g "], %[" #e "], %[" #y "]\n\t"                                                    \
    "rorx  $41, %[" #e "], %[t1]\n\t"                                                              \
    "rorx  $18, %[" #e "], %[t2]\n\t"                                                              \
    "add   %[" #y "], %[" #h "]\n\t"                                                               \
    "mov   %[" #f "], %[" #y "]\n\t"                                                               \
    "xor   %[t2], %[t1]\n\t"                                                                       \
    "and   %[" #e "], %[" #y "]\n\t"                                                               \
    "rorx  $14, %[" #e "], %[t2]\n\t"                                                              \
    "add   %[" #y "], %[" #h "]\n\t"                                                               \
    "xor   %[t2], %[t1]\n\t"                                                                       \
    "mov   %[" #a "], %[" #y "]\n\t"                                                               \
    "add   %[t1], %[" #h "]\n\t"                                                                   \
    "rorx  $39, %[" #a "], %[t2]\n\t"                                                              \
    "xor   %[" #b "], %[" #y "]\n\t"                                                               \
    "rorx  $34, %[" #a "], %[t1]\n\t"                                                              \
    "add   %[" #h "], %[" #d "]\n\t"                                                               \
    "xor   %[t2], %[t1]\n\t"                                                                       \
    "rorx  $28, %[" #a "], %[t2]\n\t"                                                              \
    "and   %[" #y "], %[" #x "]\n\t"                                                               \
    "xor   %[t2], %[t1]\n\t"                                                                       \
    "xor   %[" #b "], %[" #x "]\n\t"                                                               \
    "add   %[t1], %[" #h "]\n\t"                                                                   \
    "add   %[" #x "], %[" #h "]\n\t"

// A round beside the schedule, its registers chosen by the compiler; rounds alternate the two
// registers of a ^ b.
#define TESSERA_S512_ROUND_X(A, B, D, E, F, G, H, WK, X, Y)                                        \
    __asm__(TESSERA_S512_ROUND_TEXT(a, b, d, e, f, g, h, x, y, "%[wk]")                            \
            : [d] "+r"(D), [h] "+r"(H), [x] "+r"(X), [y] "=&r"(Y), [t1] "=&r"(t1), [t2] "=&r"(t2)  \
            : [a] "r"(A), [b] "r"(B), [e] "r"(E), [f] "r"(F), [g] "r"(G), [wk] "m"(WK)             \
            : "cc");
#define TESSERA_S512_ROUND_0(a, b, c, d, e, f, g, h, wk)                                           \
    TESSERA_S512_ROUND_X(a, b, d, e, f, g, h, wk, bc, ab)
#define TESSERA_S512_ROUND_1(a, b, c, d, e, f, g, h, wk)                                           \
    TESSERA_S512_ROUND_X(a, b, d, e, f, g, h, wk, ab, bc)

// The rounds without a schedule beside them (the first block's last sixteen, all of the second's)
// run in a loop of eight, which keeps the code small enough for the decoded-op cache; p points at
// the lane's first word pair.
#define TESSERA_S512_EIGHT_AT(w0, w1, w2, w3, w4, w5, w6, w7)                                      \
    TESSERA_S512_ROUND_TEXT(a, b, d, e, f, g, h, x, y, w0)                                         \
    TESSERA_S512_ROUND_TEXT(h, a, c, d, e, f, g, y, x, w1)                                         \
    TESSERA_S512_ROUND_TEXT(g, h, b, c, d, e, f, x, y, w2)                                         \
    TESSERA_S512_ROUND_TEXT(f, g, a, b, c, d, e, y, x, w3)                                         \
    TESSERA_S512_ROUND_TEXT(e, f, h, a, b, c, d, x, y, w4)                                         \
    TESSERA_S512_ROUND_TEXT(d, e, g, h, a, b, c, y, x, w5)                                         \
    TESSERA_S512_ROUND_TEXT(c, d, f, g, h, a, b, x, y, w6)                                         \
    TESSERA_S512_ROUND_TEXT(b, c, e, f, g, h, a, y, x, w7)
#define TESSERA_S512_EIGHT_TEXT                                                                    \
    TESSERA_S512_EIGHT_AT("0(%[p])", "8(%[p])", "32(%[p])", "40(%[p])", "64(%[p])", "72(%[p])",    \
                          "96(%[p])", "104(%[p])")
// Eight rounds at a time from wk rows first up to the end of the array, one block's lane (the
// memory clobber orders the stores to wk before it).
#define TESSERA_S512_LOOP(first)                                                                   \
    {                                                                                              \
        const std::uint64_t* p = (first);                                                          \
        const auto* const end = reinterpret_cast<const std::uint64_t*>(std::end(wk));              \
        __asm__(".p2align 6\n1:\n\t" TESSERA_S512_EIGHT_TEXT "add   $128, %[p]\n\t"                \
                "cmp   %[end], %[p]\n\t"                                                           \
                "jb    1b"                                                                         \
                : [a] "+r"(a), [b] "+r"(b), [c] "+r"(c), [d] "+r"(d), [e] "+r"(e), [f] "+r"(f),    \
                  [g] "+r"(g), [h] "+r"(h), [x] "+r"(bc), [y] "=&r"(ab), [t1] "=&r"(t1),           \
                  [t2] "=&r"(t2), [p] "+r"(p)                                                      \
                : [end] "m"(end)                                                                   \
                : "cc", "memory");                                                                 \
    }

bool cpuHasAvx2Bmi2() noexcept;

TESSERA_S512_AVX2 inline __m256i sigma64x4(__m256i x, int r1, int r2, int s) noexcept {
    const __m256i a = _mm256_or_si256(_mm256_srli_epi64(x, r1), _mm256_slli_epi64(x, 64 - r1));
    const __m256i b = _mm256_or_si256(_mm256_srli_epi64(x, r2), _mm256_slli_epi64(x, 64 - r2));
    return _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_srli_epi64(x, s));
}

// K[2p], K[2p + 1] in both lanes.
TESSERA_S512_AVX2 inline __m256i k512Pair(int p) noexcept {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(K512) + p));
}

TESSERA_S512_AVX2 void sha512BlocksAvx2(Sha512State* s, const std::uint8_t* data,
                                        std::size_t blocks) noexcept {
    const __m256i byteSwap =
        _mm256_broadcastsi128_si256(_mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL));
    std::uint64_t a = s->H[0], b = s->H[1], c = s->H[2], d = s->H[3], e = s->H[4], f = s->H[5],
                  g = s->H[6], h = s->H[7];
    std::uint64_t ab, bc, t1, t2;
    // wk[p]: W + K of words 2p and 2p + 1 of the first block, then of the second.
    alignas(32) std::uint64_t wk[40][4];
    for (;;) {
        const std::uint8_t* second = blocks > 1 ? data + 128 : data;
        __m256i X[8];
        for (int i = 0; i < 8; ++i) {
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data) + i);
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second) + i);
            X[i] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1),
                                       byteSwap);
            _mm256_store_si256(reinterpret_cast<__m256i*>(wk[i]),
                               _mm256_add_epi64(X[i], k512Pair(i)));
        }
        // Words 2p + 16 and 2p + 17 from the ring, then the two rounds of words 2p and 2p + 1.
#define TESSERA_S512_STEP(p, a, b, c, d, e, f, g, h, a2, b2, c2, d2, e2, f2, g2, h2)               \
    {{const __m256i w1 = _mm256_alignr_epi8(X[((p) + 1) & 7], X[(p)&7], 8);                        \
    const __m256i w9 = _mm256_alignr_epi8(X[((p) + 5) & 7], X[((p) + 4) & 7], 8);                  \
    const __m256i s0 = sigma64x4(w1, 1, 8, 7);                                                     \
    const __m256i s1 = sigma64x4(X[((p) + 7) & 7], 19, 61, 6);                                     \
    X[(p)&7] = _mm256_add_epi64(_mm256_add_epi64(X[(p)&7], s0), _mm256_add_epi64(w9, s1));         \
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk[(p) + 8]),                                    \
                       _mm256_add_epi64(X[(p)&7], k512Pair((p) + 8)));                             \
    }                                                                                              \
    TESSERA_S512_ROUND_0(a, b, c, d, e, f, g, h, wk[p][0])                                         \
    TESSERA_S512_ROUND_1(a2, b2, c2, d2, e2, f2, g2, h2, wk[p][1])                                 \
    }
        std::uint64_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
        bc = b ^ c;
#pragma GCC unroll 8
        for (int p = 0; p < 32; p += 4) {
            TESSERA_S512_STEP(p + 0, a, b, c, d, e, f, g, h, h, a, b, c, d, e, f, g)
            TESSERA_S512_STEP(p + 1, g, h, a, b, c, d, e, f, f, g, h, a, b, c, d, e)
            TESSERA_S512_STEP(p + 2, e, f, g, h, a, b, c, d, d, e, f, g, h, a, b, c)
            TESSERA_S512_STEP(p + 3, c, d, e, f, g, h, a, b, b, c, d, e, f, g, h, a)
        }
#undef TESSERA_S512_STEP
        TESSERA_S512_LOOP(&wk[32][0])
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
        f += f0;
        g += g0;
        h += h0;
        if (blocks == 1) break;
        a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
        bc = b ^ c;
        TESSERA_S512_LOOP(&wk[0][2])
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
        f += f0;
        g += g0;
        h += h0;
        blocks -= 2;
        if (blocks == 0) break;
        data += 256;
    }
    s->H[0] = a;
    s->H[1] = b;
    s->H[2] = c;
    s->H[3] = d;
    s->H[4] = e;
    s->H[5] = f;
    s->H[6] = g;
    s->H[7] = h;
    wipe(wk, sizeof wk);
}
// ---------------------------------------------------------------------------------------------
// SHA-512 on AVX-512: four blocks at a time, one in each 128-bit lane of zmm registers. The
// rounds are bound by how many instructions issue, and the vector work takes its share: here one
// instruction serves four blocks and a sigma is three (two vprorq and a shift) joined by one
// vpternlogq, against nine on AVX2 for two blocks. The schedule of the next group of four is
// computed beside the rounds of this one, a unit (a row of the message, or a pair of words, with
// K added) every eight rounds; the rounds run from the stack as the second block of the AVX2
// path does. The first group's schedule is computed alone, and the last group computes one of
// itself again that nothing reads, which keeps every load within the message.
#define TESSERA_S512_AVX512 __attribute__((target("bmi,bmi2,avx2,avx512f,avx512bw")))
// GCC takes the placeholder the AVX-512 intrinsics pass for their unused merge source for an
// uninitialised value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// K[2p], K[2p + 1] in each of the four lanes, added from memory.
struct K512Lanes {
    alignas(64) std::uint64_t k[40][8];
    constexpr K512Lanes() : k{} {
        for (int p = 0; p < 40; ++p)
            for (int l = 0; l < 8; ++l) k[p][l] = K512[2 * p + (l & 1)];
    }
};
constexpr K512Lanes k512Lanes;

// Eight rounds of one lane from rows p to p + 3 (a row: W + K of two words of each block).
#define TESSERA_S512_EIGHT4_TEXT                                                                   \
    TESSERA_S512_EIGHT_AT("0(%[p])", "8(%[p])", "64(%[p])", "72(%[p])", "128(%[p])", "136(%[p])",  \
                          "192(%[p])", "200(%[p])")

template <int R1, int R2, int S> TESSERA_S512_AVX512 inline __m512i sigma64x8(__m512i x) noexcept {
    return _mm512_ternarylogic_epi64(_mm512_ror_epi64(x, R1), _mm512_ror_epi64(x, R2),
                                     _mm512_srli_epi64(x, S), 0x96);
}

// The units of a schedule into rows[40][8]: row j of the four blocks at in (j < 8), or the next
// pair of words into ring slot j (rows 8 to 39).
#define TESSERA_S512_LOAD4(j, in, rows)                                                            \
    {                                                                                              \
        const auto* src = reinterpret_cast<const __m128i*>(in) + (j);                              \
        __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(src));                                  \
        v = _mm512_inserti32x4(v, _mm_loadu_si128(src + 8), 1);                                    \
        v = _mm512_inserti32x4(v, _mm_loadu_si128(src + 16), 2);                                   \
        v = _mm512_inserti32x4(v, _mm_loadu_si128(src + 24), 3);                                   \
        X[j] = _mm512_shuffle_epi8(v, byteSwap);                                                   \
        _mm512_store_si512((rows)[j], _mm512_add_epi64(X[j], _mm512_load_si512(k + (j))));         \
    }
#define TESSERA_S512_SCHED4(j, row, rows)                                                          \
    {                                                                                              \
        const __m512i w1 = _mm512_alignr_epi8(X[((j) + 1) & 7], X[(j)&7], 8);                      \
        const __m512i w9 = _mm512_alignr_epi8(X[((j) + 5) & 7], X[((j) + 4) & 7], 8);              \
        const __m512i s0 = sigma64x8<1, 8, 7>(w1);                                                 \
        const __m512i s1 = sigma64x8<19, 61, 6>(X[((j) + 7) & 7]);                                 \
        X[(j)&7] = _mm512_add_epi64(_mm512_add_epi64(X[(j)&7], s0), _mm512_add_epi64(w9, s1));     \
        _mm512_store_si512((rows)[row], _mm512_add_epi64(X[(j)&7], _mm512_load_si512(k + (row)))); \
    }

TESSERA_S512_AVX512 void sha512BlocksAvx512(Sha512State* s, const std::uint8_t* data,
                                            std::size_t groups) noexcept {
    const __m512i byteSwap =
        _mm512_broadcast_i32x4(_mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL));
    const auto* k = reinterpret_cast<const __m512i*>(k512Lanes.k);
    std::uint64_t a = s->H[0], b = s->H[1], c = s->H[2], d = s->H[3], e = s->H[4], f = s->H[5],
                  g = s->H[6], h = s->H[7];
    std::uint64_t ab, bc, t1, t2;
    using Rows = std::uint64_t[40][8];
    alignas(64) Rows wk[2];
    __m512i X[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) TESSERA_S512_LOAD4(j, data, wk[0])
    for (int row = 8; row < 40; row += 8) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) TESSERA_S512_SCHED4(j, row + j, wk[0])
    }
    for (std::size_t group = 0; group < groups; ++group, data += 512) {
        const std::uint8_t* in = group + 1 < groups ? data + 512 : data;
        const Rows& cur = wk[group & 1];
        Rows& next = wk[(group + 1) & 1];
        // p walks the rows of one lane (its pair at 2 * lane of each 8-word row), ten octets a
        // block.
        const std::uint64_t* const base = &cur[0][0];
        const std::uint64_t* p = base;
        int lane = 0, left = 10;
        std::uint64_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
        bc = b ^ c;
        // Eight rounds of the current block; at the end of its rows, its chaining value and the
        // next lane.
#define TESSERA_S512_OCTET                                                                         \
    {                                                                                              \
        __asm__(TESSERA_S512_EIGHT4_TEXT                                                           \
                : [a] "+r"(a), [b] "+r"(b), [c] "+r"(c), [d] "+r"(d), [e] "+r"(e), [f] "+r"(f),    \
                  [g] "+r"(g), [h] "+r"(h), [x] "+r"(bc), [y] "=&r"(ab), [t1] "=&r"(t1),           \
                  [t2] "=&r"(t2)                                                                   \
                : [p] "r"(p), "m"(cur)                                                             \
                : "cc");                                                                           \
        if (--left > 0) {                                                                          \
            p += 32;                                                                               \
        } else {                                                                                   \
            a += a0, b += b0, c += c0, d += d0, e += e0, f += f0, g += g0, h += h0;                \
            a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;                        \
            bc = b ^ c;                                                                            \
            p = base + 2 * ++lane;                                                                 \
            left = 10;                                                                             \
        }                                                                                          \
    }
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            TESSERA_S512_LOAD4(j, in, next)
            TESSERA_S512_OCTET
        }
        for (int row = 8; row < 40; row += 8) {
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) {
                TESSERA_S512_SCHED4(j, row + j, next)
                TESSERA_S512_OCTET
            }
        }
    }
    s->H[0] = a;
    s->H[1] = b;
    s->H[2] = c;
    s->H[3] = d;
    s->H[4] = e;
    s->H[5] = f;
    s->H[6] = g;
    s->H[7] = h;
    wipe(wk, sizeof wk);
}
#undef TESSERA_S512_OCTET
#undef TESSERA_S512_SCHED4
#undef TESSERA_S512_LOAD4
#undef TESSERA_S512_EIGHT4_TEXT

// One block at a time, for the short messages and the blocks left over from the groups of four:
// the schedule of the one block in 128-bit units (two words) beside its first 64 rounds, each
// sigma two vprorq and a shift joined by a vpternlogq. Nothing is computed for a block that is
// not there, and W + K takes 640 bytes of stack.
#define TESSERA_S512_AVX512VL __attribute__((target("bmi,bmi2,avx2,avx512f,avx512vl")))
template <int R1, int R2, int S>
TESSERA_S512_AVX512VL inline __m128i sigma64x2(__m128i x) noexcept {
    return _mm_ternarylogic_epi64(_mm_ror_epi64(x, R1), _mm_ror_epi64(x, R2), _mm_srli_epi64(x, S),
                                  0x96);
}

TESSERA_S512_AVX512VL void sha512BlocksOne(Sha512State* s, const std::uint8_t* data,
                                           std::size_t blocks) noexcept {
    const __m128i byteSwap = _mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    const auto* k = reinterpret_cast<const __m128i*>(K512);
    std::uint64_t a = s->H[0], b = s->H[1], c = s->H[2], d = s->H[3], e = s->H[4], f = s->H[5],
                  g = s->H[6], h = s->H[7];
    std::uint64_t ab, bc, t1, t2;
    alignas(16) std::uint64_t wk[40][2];
    for (; blocks > 0; --blocks, data += 128) {
        __m128i X[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            X[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data) + i),
                                    byteSwap);
            _mm_store_si128(reinterpret_cast<__m128i*>(wk[i]),
                            _mm_add_epi64(X[i], _mm_load_si128(k + i)));
        }
#define TESSERA_S512_STEP1(p, a, b, c, d, e, f, g, h, a2, b2, c2, d2, e2, f2, g2, h2)              \
    {                                                                                              \
        {                                                                                          \
            const __m128i w1 = _mm_alignr_epi8(X[((p) + 1) & 7], X[(p)&7], 8);                     \
            const __m128i w9 = _mm_alignr_epi8(X[((p) + 5) & 7], X[((p) + 4) & 7], 8);             \
            const __m128i s0 = sigma64x2<1, 8, 7>(w1);                                             \
            const __m128i s1 = sigma64x2<19, 61, 6>(X[((p) + 7) & 7]);                             \
            X[(p)&7] = _mm_add_epi64(_mm_add_epi64(X[(p)&7], s0), _mm_add_epi64(w9, s1));          \
            _mm_store_si128(reinterpret_cast<__m128i*>(wk[(p) + 8]),                               \
                            _mm_add_epi64(X[(p)&7], _mm_load_si128(k + (p) + 8)));                 \
        }                                                                                          \
        TESSERA_S512_ROUND_0(a, b, c, d, e, f, g, h, wk[p][0])                                     \
        TESSERA_S512_ROUND_1(a2, b2, c2, d2, e2, f2, g2, h2, wk[p][1])                             \
    }
        const std::uint64_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;
        bc = b ^ c;
#pragma GCC unroll 8
        for (int p = 0; p < 32; p += 4) {
            TESSERA_S512_STEP1(p + 0, a, b, c, d, e, f, g, h, h, a, b, c, d, e, f, g)
            TESSERA_S512_STEP1(p + 1, g, h, a, b, c, d, e, f, f, g, h, a, b, c, d, e)
            TESSERA_S512_STEP1(p + 2, e, f, g, h, a, b, c, d, d, e, f, g, h, a, b, c)
            TESSERA_S512_STEP1(p + 3, c, d, e, f, g, h, a, b, b, c, d, e, f, g, h, a)
        }
#undef TESSERA_S512_STEP1
        {
            const std::uint64_t* p = &wk[32][0];
            const auto* const end = reinterpret_cast<const std::uint64_t*>(std::end(wk));
            __asm__(".p2align 6\n1:\n\t" TESSERA_S512_EIGHT_AT(
                        "0(%[p])", "8(%[p])", "16(%[p])", "24(%[p])", "32(%[p])", "40(%[p])",
                        "48(%[p])", "56(%[p])") "add   $64, %[p]\n\t"
                                                "cmp   %[end], %[p]\n\t"
                                                "jb    1b"
                    : [a] "+r"(a), [b] "+r"(b), [c] "+r"(c), [d] "+r"(d), [e] "+r"(e), [f] "+r"(f),
                      [g] "+r"(g), [h] "+r"(h), [x] "+r"(bc), [y] "=&r"(ab), [t1] "=&r"(t1),
                      [t2] "=&r"(t2), [p] "+r"(p)
                    : [end] "m"(end)
                    : "cc", "memory");
        }
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
        f += f0;
        g += g0;
        h += h0;
    }
    s->H[0] = a;
    s->H[1] = b;
    s->H[2] = c;
    s->H[3] = d;
    s->H[4] = e;
    s->H[5] = f;
    s->H[6] = g;
    s->H[7] = h;
    wipe(wk, sizeof wk);
}
#undef TESSERA_S512_AVX512VL
#undef TESSERA_S512_AVX512
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// AVX-512 F, BW and VL besides what the AVX2 path needs, and the operating system saving the opmask
// and ZMM state.
bool cpuHasAvx512Bw() noexcept {
    if (!cpuHasAvx2Bmi2()) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0xE6) != 0xE6) return false; // XMM, YMM, opmask, ZMM_Hi256, Hi16_ZMM
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0 && (ebx & bit_AVX512VL) != 0;
}

#undef TESSERA_S512_ROUND_0
#undef TESSERA_S512_ROUND_1
#undef TESSERA_S512_ROUND_X
#undef TESSERA_S512_ROUND_TEXT
#undef TESSERA_S512_EIGHT_TEXT
#undef TESSERA_S512_LOOP
#undef TESSERA_S512_AVX2

// AVX2 with BMI1 and BMI2, and the operating system saving the YMM state.
bool cpuHasAvx2Bmi2() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6) != 0x6) return false; // XMM and YMM state
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_BMI) != 0 && (ebx & bit_BMI2) != 0 && (ebx & bit_AVX2) != 0;
}
#else
bool cpuHasAvx2Bmi2() noexcept {
    return false;
}
bool cpuHasAvx512Bw() noexcept {
    return false;
}
#endif

constinit hashing::FastPath<cpuHasAvx2Bmi2> sha512Path;
constinit hashing::FastPath<cpuHasAvx512Bw> sha512WidePath;

// Whole groups of four on AVX-512, the rest (or all) on AVX2, or all portable; the wide path is
// taken only beside the AVX2 one, so that the portable switch turns off both.
void sha512Blocks(Sha512State* s, const std::uint8_t* data, std::size_t blocks) noexcept {
#ifdef TESSERA_SHA512_AVX2
    if (sha512Path.on()) {
        if (blocks >= 4 && sha512WidePath.on()) {
            sha512BlocksAvx512(s, data, blocks / 4);
            // Its frame (two schedules of four blocks, 5 KiB) reaches below what the callers
            // clear for the other paths; clear it here, where it is paid once per long input.
            hashing::scrubStackTo<6144>();
            data += blocks / 4 * 512;
            blocks %= 4;
            if (blocks == 0) return;
        }
        if (sha512WidePath.on()) return sha512BlocksOne(s, data, blocks);
        sha512BlocksAvx2(s, data, blocks);
        // W + K of two blocks (1,280 bytes) and the schedule's spills, over 2 KiB at -O2: below
        // the depth the callers clear for the others.
        hashing::scrubStack();
        return;
    }
#endif
    sha2BlocksPortable<std::uint64_t>(s, data, blocks);
}

// ---------------------------------------------------------------------------------------------
// Traits for the shared plumbing.

template <class Word, const Word* IV, int Size,
          void (*Blocks)(typename Sha2Words<Word>::State*, const std::uint8_t*,
                         std::size_t) noexcept>
struct Sha2Family {
    using State = typename Sha2Words<Word>::State;
    static constexpr std::size_t blockSize = Sha2Words<Word>::blockSize;
    static constexpr int digestSize = Size;
    // The depth below the entry points that the block functions' frames reach: SHA-256's a few
    // hundred bytes on either path; SHA-512's one-block path keeps W + K of one block (640
    // bytes). The AVX2 and AVX-512 paths' deeper frames are cleared where they are called
    // (sha512Blocks).
    static constexpr std::size_t stackDepth = sizeof(Word) == 4 ? 768 : 1280;
    // SHA-224/256 on the SHA extensions: a message in one pass, its frame the padded end.
    static bool message(void* out, const std::uint8_t* in, std::size_t n) noexcept
        requires(sizeof(Word) == 4) {
#ifdef TESSERA_SHA256_NI
        if (sha256Path.on()) {
            sha256MessageNi<Size>(IV, out, in, n);
            return true;
        }
#endif
        (void)out, (void)in, (void)n;
        return false;
    }
    static constexpr std::size_t messageDepth = 384;
    // The SHA-extension path's block function keeps everything in registers.
    static bool shallow() noexcept requires(sizeof(Word) == 4) {
        return sha256Path.on();
    }
    static constexpr std::size_t shallowDepth = 384;
    // HMAC in one pass on the same path, from the padded key block or a keyed record (macOn first).
    // Asked before the key is touched: the fallback must not find a padded key in the frame.
    static bool macOn() noexcept requires(sizeof(Word) == 4) {
#ifdef TESSERA_SHA256_NI
        return sha256Path.on();
#else
        return false;
#endif
    }
    static void mac(void* tag, const std::uint8_t* k0, const std::uint8_t* in,
                    std::size_t n) noexcept requires(sizeof(Word) == 4) {
#ifdef TESSERA_SHA256_NI
        sha256MacNi<Size>(IV, tag, k0, in, n);
#else
        (void)tag, (void)k0, (void)in, (void)n;
#endif
    }
    static void macKeyed(void* tag, const State* inner, const State* outer, const std::uint8_t* in,
                         std::size_t n) noexcept requires(sizeof(Word) == 4) {
#ifdef TESSERA_SHA256_NI
        sha256MacKeyedNi<Size>(inner->H, outer->H, tag, in, n);
#else
        (void)tag, (void)inner, (void)outer, (void)in, (void)n;
#endif
    }
    // The buffer is written before it is read (absorb, then the padding), so only the chaining
    // value, the count and the flag are set: a memset of the whole state costs a short hash a
    // tenth of its time.
    static void init(State* s) noexcept {
        for (int i = 0; i < 8; ++i) s->H[i] = IV[i];
        s->bitCountLow = s->bitCountHigh = 0;
        s->finished = 0;
    }
    static void absorb(State* s, const std::uint8_t* in, std::size_t n) noexcept {
        hashing::absorbBlocks<State, Blocks, blockSize>(s, in, n);
    }
    static void finalise(State* s) noexcept {
        hashing::finaliseBlocks<State, Blocks, true, blockSize>(s);
    }
    static void digest(const State* s, std::uint8_t* out) noexcept {
        for (std::size_t i = 0; i < Size / sizeof(Word); ++i)
            hashing::storeWordBe(out + sizeof(Word) * i, s->H[i]);
    }
};
using Sha224Hash = Sha2Family<std::uint32_t, IV224, 28, sha256Blocks>;
using Sha256Hash = Sha2Family<std::uint32_t, IV256, 32, sha256Blocks>;
using Sha384Hash = Sha2Family<std::uint64_t, IV384, 48, sha512Blocks>;
using Sha512Hash = Sha2Family<std::uint64_t, IV512, 64, sha512Blocks>;

// FIPS 180-4's example messages: "abc" and the two-block messages of 448 and 896 bits; and the
// latter five times over (560 bytes, four whole blocks in one call, which the AVX-512 path of
// SHA-512 takes as a group), its values from OpenSSL.
#define TESSERA_SHA2_K896                                                                          \
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"                             \
    "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"
constexpr const char* kAbc = "abc";
constexpr const char* k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr const char* k896 = TESSERA_SHA2_K896;
constexpr const char* k896x5 =
    TESSERA_SHA2_K896 TESSERA_SHA2_K896 TESSERA_SHA2_K896 TESSERA_SHA2_K896 TESSERA_SHA2_K896;
#undef TESSERA_SHA2_K896
constexpr hashing::KnownAnswer sha224Answers[] = {
    {kAbc, "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7"},
    {k448, "75388B16512776CC5DBA5DA1FD890150B0C6455CB4F58B1952522525"},
};
constexpr hashing::KnownAnswer sha256Answers[] = {
    {kAbc, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    {k448, "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
};
constexpr hashing::KnownAnswer sha384Answers[] = {
    {kAbc, "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED"
           "8086072BA1E7CC2358BAECA134C825A7"},
    {k896, "09330C33F71147E83D192FC782CD1B4753111B173B3B05D22FA08086E3B0F712"
           "FCC7C71A557E2DB966C3E9FA91746039"},
    {k896x5, "4AA16B70A71FC50C1F1FF238F354C18CF715A880806760884956FD077E2BD4B9"
             "F5384C404C7C97CB726D26CF3DFE80B1"},
};
constexpr hashing::KnownAnswer sha512Answers[] = {
    {kAbc, "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
           "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F"},
    {k896, "8E959B75DAE313DA8CF4F72814FC143F8F7779C6EB9F7FA17299AEADB6889018"
           "501D289E4900F7E4331B99DEC4B5433AC7D329EEB6DD26545E96E55B874BE909"},
    {k896x5, "9CFE220440B5F012331892A31EE5338F021EE084E1490AA09858D98906D8B35F"
             "0BD31952010095F8BE421F4C8E480D2769A194F7864D37835EAEA02DCAFF21D5"},
};

// Both paths of each compression: a CPU with the extensions still proves the portable code.
template <class H, auto* Path, int N> int selfTestBoth(const hashing::KnownAnswer (&cases)[N]) {
    const bool previous = Path->set(false);
    int status = hashing::runKnownAnswers(hashing::oneCall<H>, H::digestSize, cases, N);
    (void)Path->set(previous);
    if (status < 0) return status;
    return hashing::runKnownAnswers(hashing::oneCall<H>, H::digestSize, cases, N);
}

int sha224SelfTest() {
    return selfTestBoth<Sha224Hash, &sha256Path>(sha224Answers);
}
int sha256SelfTest() {
    return selfTestBoth<Sha256Hash, &sha256Path>(sha256Answers);
}
int sha384SelfTest() {
    return selfTestBoth<Sha384Hash, &sha512Path>(sha384Answers);
}
int sha512SelfTest() {
    return selfTestBoth<Sha512Hash, &sha512Path>(sha512Answers);
}

constexpr AlgorithmCapability sha2RowArray[] = {
    hashing::hashRow<Sha224Hash>(ALGO_SHA224, "SHA-224", sha224SelfTest),
    hashing::hashRow<Sha256Hash>(ALGO_SHA256, "SHA-256", sha256SelfTest),
    hashing::hashRow<Sha384Hash>(ALGO_SHA384, "SHA-384", sha384SelfTest),
    hashing::hashRow<Sha512Hash>(ALGO_SHA512, "SHA-512", sha512SelfTest)};

} // namespace

bool setSha2Extensions(bool enable) noexcept {
    const bool previous256 = sha256Path.set(enable);
    const bool previousWide = sha512WidePath.set(enable);
    return sha512Path.set(enable) || previous256 || previousWide;
}

bool setSha512Avx512(bool enable) noexcept {
    return sha512WidePath.set(enable);
}

bool sha512Avx512Available() noexcept {
    return cpuHasAvx512Bw();
}

namespace hashing {
void sha224OneCall(void* state, void* output, const void* input, int length, int mode) noexcept {
    oneCall<Sha224Hash>(state, output, input, length, mode);
}
void sha256OneCall(void* state, void* output, const void* input, int length, int mode) noexcept {
    oneCall<Sha256Hash>(state, output, input, length, mode);
}
void sha384OneCall(void* state, void* output, const void* input, int length, int mode) noexcept {
    oneCall<Sha384Hash>(state, output, input, length, mode);
}
void sha512OneCall(void* state, void* output, const void* input, int length, int mode) noexcept {
    oneCall<Sha512Hash>(state, output, input, length, mode);
}
} // namespace hashing

namespace {

// The one-pass HMAC of H: the padded key block (a longer key hashed first) in this frame, the
// pass below it; the stack cleared to cover both, once.
template <class H>
[[gnu::noinline]] void macPass(void* tag, const void* key, int keyLength, const void* data,
                               int length) noexcept {
    alignas(16) std::uint8_t k0[64] = {};
    if (keyLength > 64)
        hashing::oneCall<H>(nullptr, k0, key, keyLength, HASH_ALL | HASH_NO_SCRUB);
    else
        std::memcpy(k0, key, static_cast<std::size_t>(keyLength));
    H::mac(tag, k0, static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
}

template <class H>
bool macOneCall(void* tag, const void* key, int keyLength, const void* data, int length) noexcept {
    if (!H::macOn()) return false;
    macPass<H>(tag, key, keyLength, data, length);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    hashing::scrubStack();
#else
    // k0 and the key's digest above the pass's frame (the padded end and the outer block).
    hashing::scrubStackTo<512>();
#endif
    // Not a tail call: the clearing must start where macPass's frame started.
    asm volatile("" ::: "memory");
    return true;
}

// The keyed form: the states come from the context's keyed record and are only read; nothing of
// them is copied to the stack.
template <class H>
bool macKeyedOneCall(void* tag, const void* inner, const void* outer, const void* data,
                     int length) noexcept {
    if (!H::macOn()) return false;
    using State = typename H::State;
    H::macKeyed(tag, static_cast<const State*>(inner), static_cast<const State*>(outer),
                static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    hashing::scrubStack();
#else
    hashing::scrubStackTo<512>();
#endif
    asm volatile("" ::: "memory"); // not a tail call, as above
    return true;
}

} // namespace

bool sha2MacKeyedOneCall(int hashAlgorithm, void* tag, const void* inner, const void* outer,
                         const void* data, int length) noexcept {
    switch (hashAlgorithm) {
    case ALGO_SHA224:
        return macKeyedOneCall<Sha224Hash>(tag, inner, outer, data, length);
    case ALGO_SHA256:
        return macKeyedOneCall<Sha256Hash>(tag, inner, outer, data, length);
    default:
        return false;
    }
}

bool sha2MacOneCall(int hashAlgorithm, void* tag, const void* key, int keyLength, const void* data,
                    int length) noexcept {
    switch (hashAlgorithm) {
    case ALGO_SHA224:
        return macOneCall<Sha224Hash>(tag, key, keyLength, data, length);
    case ALGO_SHA256:
        return macOneCall<Sha256Hash>(tag, key, keyLength, data, length);
    default:
        return false;
    }
}

void sha256CompressBlocks(Sha256State* s, const std::uint8_t* data, std::size_t blocks) noexcept {
    sha256Blocks(s, data, blocks);
}
void sha512CompressBlocks(Sha512State* s, const std::uint8_t* data, std::size_t blocks) noexcept {
    sha512Blocks(s, data, blocks);
}

constinit const RowSet sha2Rows = {sha2RowArray, 4};
