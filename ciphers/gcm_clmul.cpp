// ciphers/gcm_clmul.cpp: GCM on the hardware paths: GHASH by carry-less multiplication
// (PCLMULQDQ, or VPCLMULQDQ four blocks a register), products of eight or sixteen blocks summed
// before one reduction, beside AES-NI or VAES counter mode. No tables, no branch on data.
#include "ciphers/gcm_internal.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
// The 512-bit intrinsics start from an undefined vector that this compiler's flow analysis
// reports as uninitialised wherever they inline.
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
// Both branches of this switch define the same set of functions, so callers link on any platform.
// Only a 64-bit x86 build with a GNU-style compiler gets the real ones.
#define TESSERA_GCM_CLMUL 1
#endif

namespace gcm {

#ifdef TESSERA_GCM_CLMUL

namespace {

// The attribute enables these instructions per function, whatever baseline the build uses. The two
// wider sets below include this one, which lets the 128-bit helpers be inlined into the wide
// loops. Code under a target must run only on a processor that has those features.
#define TESSERA_CLMUL_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))
#define TESSERA_YMM_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3,avx2,vaes,vpclmulqdq")))
#define TESSERA_WIDE_TARGET                                                                        \
    __attribute__((target("aes,pclmul,sse4.1,ssse3,avx2,avx512f,avx512vl,avx512bw,vaes,"           \
                          "vpclmulqdq")))

// Mask byte 0 is 15, so the last byte of the block comes first. The swap is its own inverse, so
// the same call converts both into and out of register order.
TESSERA_CLMUL_TARGET inline __m128i reverseBytes(__m128i x) noexcept {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}
// The load is unaligned, so callers may pass buffers at any address.
TESSERA_CLMUL_TARGET inline __m128i load(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
TESSERA_CLMUL_TARGET inline void store(std::uint8_t* p, __m128i v) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// A product being summed: the low, middle and high 128 bits of 256 before the middle is folded.
struct Product {
    __m128i lo, mid, hi;
};
// Schoolbook multiplication on 64-bit halves. Bit 0 of the selector picks the half of a and bit 4
// the half of h: 0x00 is low by low, 0x11 high by high, and 0x01 with 0x10 are the two cross
// products, which share mid. Nothing is reduced here, so calls can pile up in one Product.
TESSERA_CLMUL_TARGET inline void multiplyAdd(Product& p, __m128i a, __m128i h) noexcept {
    p.lo = _mm_xor_si128(p.lo, _mm_clmulepi64_si128(a, h, 0x00));
    p.hi = _mm_xor_si128(p.hi, _mm_clmulepi64_si128(a, h, 0x11));
    p.mid = _mm_xor_si128(
        p.mid, _mm_xor_si128(_mm_clmulepi64_si128(a, h, 0x01), _mm_clmulepi64_si128(a, h, 0x10)));
}

// The byte-reversed operands hold the bit-reflected polynomials, so their product comes out one
// bit short: shift the 256 bits left by one, then fold the low half into the high half by
// x^128 = x^7 + x^2 + x + 1, the low 64 bits first.
TESSERA_CLMUL_TARGET inline __m128i reduce(const Product& p) noexcept {
    // The middle sum straddles the centre of the 256 bits: its low 64 bits belong to the top of lo
    // and its high 64 bits to the bottom of hi.
    __m128i lo = _mm_xor_si128(p.lo, _mm_slli_si128(p.mid, 8));
    __m128i hi = _mm_xor_si128(p.hi, _mm_srli_si128(p.mid, 8));
    // The shift works on 64-bit lanes, so the top bit of each lane is saved first and put back
    // into the next lane up, including from lo into hi. A carry-less product of two 128-bit values
    // has at most 255 bits, so the one shifted out at the very top is zero.
    const __m128i carryLo = _mm_srli_epi64(lo, 63), carryHi = _mm_srli_epi64(hi, 63);
    lo = _mm_or_si128(_mm_slli_epi64(lo, 1), _mm_slli_si128(carryLo, 8));
    hi = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(hi, 1), _mm_slli_si128(carryHi, 8)),
                      _mm_srli_si128(carryLo, 8));
    // The counts are 64 - 1, 64 - 2 and 64 - 7: these are the bits that right shifts by 1, 2 and 7
    // push out of a 64-bit lane.
    auto left = [](__m128i v) {
        return _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(v, 63), _mm_slli_epi64(v, 62)),
                             _mm_slli_epi64(v, 57));
    };
    // Bits pushed out of the bottom lane re-enter at the top of lo. This must come before the next
    // line, which needs the updated upper lane.
    lo = _mm_xor_si128(lo, _mm_slli_si128(left(lo), 8));
    // Supplies the bits that cross from the upper lane to the lower one, which the per-lane right
    // shifts below would drop.
    hi = _mm_xor_si128(hi, _mm_srli_si128(left(lo), 8));
    const __m128i right =
        _mm_xor_si128(_mm_xor_si128(lo, _mm_srli_epi64(lo, 1)),
                      _mm_xor_si128(_mm_srli_epi64(lo, 2), _mm_srli_epi64(lo, 7)));
    return _mm_xor_si128(hi, right);
}

// One product with its own reduction, for blocks left over from the batches and for building the
// powers of H.
TESSERA_CLMUL_TARGET inline __m128i multiply(__m128i a, __m128i h) noexcept {
    Product p{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    multiplyAdd(p, a, h);
    return reduce(p);
}

// x (byte-reversed) after eight blocks of byte-reversed ciphertext c, with H^8 .. H^1.
TESSERA_CLMUL_TARGET inline __m128i ghash8(const GcmKey* key, __m128i x,
                                           const __m128i* c) noexcept {
    Product p{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    // Hashing one by one gives ((x ^ c0)H ^ c1)H and so on, which expands to (x ^ c0)H^8 ^ c1 H^7
    // ^ ... ^ c7 H. The running hash therefore joins the first block only, and hpow[8] holds H^8.
    multiplyAdd(p, _mm_xor_si128(x, c[0]), load(key->hpow[8]));
    // Index 8 + i holds H^(8 - i), so c[7] meets H^1 at hpow[15].
    for (int i = 1; i < 8; ++i) multiplyAdd(p, c[i], load(key->hpow[8 + i]));
    // Reduction is linear over XOR, so reducing the sum once equals summing eight reduced
    // products.
    return reduce(p);
}

TESSERA_CLMUL_TARGET void ghashBlocks(const GcmKey* key, std::uint8_t* xBytes,
                                      const std::uint8_t* data, std::size_t blocks) noexcept {
    __m128i x = reverseBytes(load(xBytes));
    // With 19 blocks this runs twice and leaves three for the single-block loop. With none, x is
    // written back unchanged.
    for (; blocks >= 8; blocks -= 8, data += 128) {
        __m128i c[8];
        for (int i = 0; i < 8; ++i) c[i] = reverseBytes(load(data + 16 * i));
        x = ghash8(key, x, c);
    }
    const __m128i h = load(key->hpow[15]);
    for (; blocks > 0; --blocks, data += 16)
        x = multiply(_mm_xor_si128(x, reverseBytes(load(data))), h);
    store(xBytes, reverseBytes(x));
}

// The round keys in registers for one call, wiped after it.
template <int Nr> struct RoundKeys {
    // Nr rounds use Nr + 1 keys, counting the one mixed in before the first round, so Nr must
    // match the key's schedule.
    __m128i k[Nr + 1];
    TESSERA_CLMUL_TARGET explicit RoundKeys(const aes::AesState* s) noexcept {
        for (int i = 0; i <= Nr; ++i) k[i] = load(s->enc[i]);
    }
    // With copying off, each set of keys has one owner, whose destructor wipes it on leaving
    // scope.
    RoundKeys(const RoundKeys&) = delete;
    ~RoundKeys() { wipe(k, sizeof k); }
};

// The counter is kept byte-reversed, so its low 32 bits are the register's first lane and a
// 32-bit add advances them modulo 2^32, as the mode wants.
template <int Nr>
TESSERA_CLMUL_TARGET void ctrNarrow(const GcmKey* key, std::uint8_t* counter, std::uint8_t* xBytes,
                                    const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                    bool decrypt) noexcept {
    const RoundKeys<Nr> K(&key->aes);
    // Counter and hash stay in registers through both loops and are written back once at the end.
    __m128i ctr = reverseBytes(load(counter));
    __m128i x = reverseBytes(load(xBytes));
    const __m128i one = _mm_set_epi32(0, 0, 0, 1);
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        __m128i s[8], c[8];
        for (int i = 0; i < 8; ++i) {
            // The counter is used before it is advanced, so the first block is encrypted with the
            // counter block as passed in. Eight blocks go through each round together, since they
            // do not depend on one another.
            s[i] = _mm_xor_si128(reverseBytes(ctr), K.k[0]);
            ctr = _mm_add_epi32(ctr, one);
        }
        for (int r = 1; r < Nr; ++r)
            for (int i = 0; i < 8; ++i) s[i] = _mm_aesenc_si128(s[i], K.k[r]);
        for (int i = 0; i < 8; ++i) {
            // Input is read into a register before the output is stored, which is what allows in
            // == out.
            const __m128i d = load(in + 16 * i);
            const __m128i o = _mm_xor_si128(d, _mm_aesenclast_si128(s[i], K.k[Nr]));
            // GHASH covers the ciphertext, which is the input when decrypting and the output when
            // encrypting.
            c[i] = reverseBytes(decrypt ? d : o);
            store(out + 16 * i, o);
        }
        x = ghash8(key, x, c);
    }
    const __m128i h = load(key->hpow[15]);
    // At most seven blocks reach this loop, each multiplied by H^1 and reduced on its own.
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        __m128i s = _mm_xor_si128(reverseBytes(ctr), K.k[0]);
        ctr = _mm_add_epi32(ctr, one);
        for (int r = 1; r < Nr; ++r) s = _mm_aesenc_si128(s, K.k[r]);
        const __m128i d = load(in);
        const __m128i o = _mm_xor_si128(d, _mm_aesenclast_si128(s, K.k[Nr]));
        x = multiply(_mm_xor_si128(x, reverseBytes(decrypt ? d : o)), h);
        store(out, o);
    }
    // What goes back is the next unused counter, so a later call continues the same stream. A low
    // word of ffffffff wraps to 00000000 and leaves the other twelve bytes alone.
    store(counter, reverseBytes(ctr));
    store(xBytes, reverseBytes(x));
}

// ---------------------------------------------------------------------------------------------
// Sixteen blocks a pass in four 512-bit registers.

TESSERA_WIDE_TARGET inline __m512i reverseBytes512(__m512i x) noexcept {
    // The shuffle works inside each 128-bit lane, so the mask is repeated in all four: each block
    // is reversed but the blocks keep their order.
    const __m512i m =
        _mm512_broadcast_i32x4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    return _mm512_shuffle_epi8(x, m);
}
// XORs the four lanes into one. Each lane holds the partial products of different blocks, and
// their sum is what the reduction needs.
TESSERA_WIDE_TARGET inline __m128i foldLanes(__m512i v) noexcept {
    const __m256i h = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// Each round key is repeated in all four lanes, so one AES instruction advances four blocks.
template <int Nr> struct WideKeys {
    __m512i k[Nr + 1];
    TESSERA_WIDE_TARGET explicit WideKeys(const aes::AesState* s) noexcept {
        for (int i = 0; i <= Nr; ++i) k[i] = _mm512_broadcast_i32x4(load(s->enc[i]));
    }
    WideKeys(const WideKeys&) = delete;
    ~WideKeys() { wipe(k, sizeof k); }
};

// Handles full groups of sixteen and passes the rest to ctrNarrow through the stored counter and
// hash. For 37 blocks, two passes cover 32 and ctrNarrow does five, starting at counter + 32.
template <int Nr>
TESSERA_WIDE_TARGET void ctrWide(const GcmKey* key, std::uint8_t* counter, std::uint8_t* xBytes,
                                 const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                 bool decrypt) noexcept {
    if (blocks >= 16) {
        // The keys live only in this block, so they are wiped before ctrNarrow loads its own copy.
        const WideKeys<Nr> K(&key->aes);
        __m512i hp[4];
        // Register k takes H^(16 - 4k) down to H^(13 - 4k), lowest address in lane 0, matching the
        // order in which data blocks load. For k = 3 that is H^4 to H^1.
        for (int k = 0; k < 4; ++k)
            hp[k] = _mm512_loadu_si512(reinterpret_cast<const void*>(key->hpow[4 * k]));
        // The lanes start at counter + 0, 1, 2 and 3. Each register then adds four to every lane,
        // so a pass advances the counter by sixteen.
        __m512i ctr =
            _mm512_add_epi32(_mm512_broadcast_i32x4(reverseBytes(load(counter))),
                             _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
        const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
        __m128i x = reverseBytes(load(xBytes));
        for (; blocks >= 16; blocks -= 16, in += 256, out += 256) {
            __m512i s[4];
            for (int k = 0; k < 4; ++k) {
                s[k] = _mm512_xor_si512(reverseBytes512(ctr), K.k[0]);
                ctr = _mm512_add_epi32(ctr, four);
            }
            for (int r = 1; r < Nr; ++r)
                for (int k = 0; k < 4; ++k) s[k] = _mm512_aesenc_epi128(s[k], K.k[r]);
            __m512i lo = _mm512_setzero_si512(), mid = lo, hi = lo;
            for (int k = 0; k < 4; ++k) {
                const __m512i d = _mm512_loadu_si512(reinterpret_cast<const void*>(in + 64 * k));
                const __m512i o = _mm512_xor_si512(d, _mm512_aesenclast_epi128(s[k], K.k[Nr]));
                _mm512_storeu_si512(reinterpret_cast<void*>(out + 64 * k), o);
                __m512i c = reverseBytes512(decrypt ? d : o);
                // The zero-extending form clears the upper three lanes, so the running hash enters
                // only block 0, the one multiplied by H^16.
                if (k == 0) c = _mm512_xor_si512(c, _mm512_zextsi128_si512(x));
                lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(c, hp[k], 0x00));
                hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(c, hp[k], 0x11));
                mid = _mm512_xor_si512(mid,
                                       _mm512_xor_si512(_mm512_clmulepi64_epi128(c, hp[k], 0x01),
                                                        _mm512_clmulepi64_epi128(c, hp[k], 0x10)));
            }
            // One reduction serves all 256 bytes of the pass.
            x = reduce(Product{foldLanes(lo), foldLanes(mid), foldLanes(hi)});
        }
        // Lane 0 carries no offset, so after the last pass it is exactly the next unused counter.
        // It and the hash must be stored before the tail call, which reads both from memory.
        store(counter, reverseBytes(_mm512_castsi512_si128(ctr)));
        store(xBytes, reverseBytes(x));
    }
    if (blocks > 0) ctrNarrow<Nr>(key, counter, xBytes, in, out, blocks, decrypt);
}

// ---------------------------------------------------------------------------------------------
// Sixteen blocks a pass in eight 256-bit registers, for processors with VAES but not AVX-512.

TESSERA_YMM_TARGET inline __m256i reverseBytes256(__m256i x) noexcept {
    const __m256i m = _mm256_broadcastsi128_si256(
        _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    return _mm256_shuffle_epi8(x, m);
}
// The two-lane counterpart of foldLanes, XORing the upper block into the lower.
TESSERA_YMM_TARGET inline __m128i foldLanes256(__m256i v) noexcept {
    return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

template <int Nr> struct YmmKeys {
    __m256i k[Nr + 1];
    TESSERA_YMM_TARGET explicit YmmKeys(const aes::AesState* s) noexcept {
        for (int i = 0; i <= Nr; ++i) k[i] = _mm256_broadcastsi128_si256(load(s->enc[i]));
    }
    YmmKeys(const YmmKeys&) = delete;
    ~YmmKeys() { wipe(k, sizeof k); }
};

// Same scheme as ctrWide with two blocks a register: eight registers make up the sixteen-block
// pass, and up to fifteen remaining blocks go to ctrNarrow.
template <int Nr>
TESSERA_YMM_TARGET void ctrYmm(const GcmKey* key, std::uint8_t* counter, std::uint8_t* xBytes,
                               const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                               bool decrypt) noexcept {
    if (blocks >= 16) {
        const YmmKeys<Nr> K(&key->aes);
        __m256i hp[8];
        // Register k takes H^(16 - 2k) and H^(15 - 2k), so the last one holds H^2 and H^1.
        for (int k = 0; k < 8; ++k)
            hp[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key->hpow[2 * k]));
        // Lane 0 starts at the counter and lane 1 one ahead; adding two to both after each
        // register keeps the sixteen values consecutive.
        __m256i ctr = _mm256_add_epi32(_mm256_broadcastsi128_si256(reverseBytes(load(counter))),
                                       _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
        const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
        __m128i x = reverseBytes(load(xBytes));
        for (; blocks >= 16; blocks -= 16, in += 256, out += 256) {
            __m256i s[8];
            for (int k = 0; k < 8; ++k) {
                s[k] = _mm256_xor_si256(reverseBytes256(ctr), K.k[0]);
                ctr = _mm256_add_epi32(ctr, two);
            }
            for (int r = 1; r < Nr; ++r)
                for (int k = 0; k < 8; ++k) s[k] = _mm256_aesenc_epi128(s[k], K.k[r]);
            __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
            for (int k = 0; k < 8; ++k) {
                const auto* src = reinterpret_cast<const __m256i*>(in + 32 * k);
                const __m256i d = _mm256_loadu_si256(src);
                const __m256i o = _mm256_xor_si256(d, _mm256_aesenclast_epi128(s[k], K.k[Nr]));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), o);
                __m256i c = reverseBytes256(decrypt ? d : o);
                // Only lane 0 of the first register receives the running hash; the other lane is
                // XORed with zero.
                if (k == 0) c = _mm256_xor_si256(c, _mm256_zextsi128_si256(x));
                lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(c, hp[k], 0x00));
                hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(c, hp[k], 0x11));
                mid = _mm256_xor_si256(mid,
                                       _mm256_xor_si256(_mm256_clmulepi64_epi128(c, hp[k], 0x01),
                                                        _mm256_clmulepi64_epi128(c, hp[k], 0x10)));
            }
            x = reduce(Product{foldLanes256(lo), foldLanes256(mid), foldLanes256(hi)});
        }
        store(counter, reverseBytes(_mm256_castsi256_si128(ctr)));
        store(xBytes, reverseBytes(x));
    }
    if (blocks > 0) ctrNarrow<Nr>(key, counter, xBytes, in, out, blocks, decrypt);
}

} // namespace

bool cpuHasClmul() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 when the leaf is not available, which counts as no support.
    if (!aes::cpuHasAesNi() || __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSSE3) != 0;
}

// Beside what the VAES path of AES needs (AVX-512 F and VL, the ZMM state), byte shuffles of
// 512 bits (AVX-512 BW) and VPCLMULQDQ.
// VAES and VPCLMULQDQ on 256-bit registers: AVX2 and the operating system saving the YMM state.
bool cpuHasWide256() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // OSXSAVE has to be confirmed before xgetbv runs, because that instruction faults when the
    // operating system has not enabled it.
    if (!cpuHasClmul() || __get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0)
        return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Bits 1 and 2 of XCR0 say that the system saves SSE and AVX state, and both are required: a
    // low word of 3 masks to 2 and is refused. The leaf 7 query then overwrites the leaf 1
    // registers.
    if ((lo & 0x6) != 0x6 || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX2) != 0 && (ecx & bit_VAES) != 0 && (ecx & bit_VPCLMULQDQ) != 0;
}

bool cpuHasWide() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Only the two feature bits below are tested here; the other requirements rest on these two
    // calls.
    if (!cpuHasClmul() || !aes::cpuHasVaes512()) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX512BW) != 0 && (ecx & bit_VPCLMULQDQ) != 0;
}

// Needs key->h set, and must run before clmulGhash or clmulCtr, which read the table.
TESSERA_CLMUL_TARGET void clmulPowers(GcmKey* key) noexcept {
    const __m128i h = reverseBytes(load(key->h));
    __m128i p = h;
    for (int i = 1; i <= 16; ++i) {
        // Fills the table from the back: H^1 goes to hpow[15] and H^16 to hpow[0], so a forward
        // load pairs the earliest block with the highest power.
        store(key->hpow[16 - i], p);
        p = multiply(p, h);
    }
}

void clmulGhash(const GcmKey* key, std::uint8_t* x, const std::uint8_t* data,
                std::size_t blocks) noexcept {
    ghashBlocks(key, x, data, blocks);
}

// Turns the run-time round count and width into one template instance. The processor is not
// checked here, so the caller must pass a width whose instructions it has.
void clmulCtr(const GcmKey* key, std::uint8_t* counter, std::uint8_t* x, const std::uint8_t* in,
              std::uint8_t* out, std::size_t blocks, bool decrypt, int width) noexcept {
    // A count other than 10 or 12 takes the 14-round instance.
    const int rounds = key->aes.rounds;
    auto run = [&](auto f10, auto f12, auto f14) {
        if (rounds == 10)
            f10(key, counter, x, in, out, blocks, decrypt);
        else if (rounds == 12)
            f12(key, counter, x, in, out, blocks, decrypt);
        else
            f14(key, counter, x, in, out, blocks, decrypt);
    };
    // Widths other than 3 and 2 use the 128-bit path.
    if (width == 3)
        run(ctrWide<10>, ctrWide<12>, ctrWide<14>);
    else if (width == 2)
        run(ctrYmm<10>, ctrYmm<12>, ctrYmm<14>);
    else
        run(ctrNarrow<10>, ctrNarrow<12>, ctrNarrow<14>);
}

#else

// Without the intrinsics the three queries answer false, which tells a caller that asks first to
// keep off the functions below.
bool cpuHasClmul() noexcept {
    return false;
}
bool cpuHasWide() noexcept {
    return false;
}
bool cpuHasWide256() noexcept {
    return false;
}
// These do nothing: the key table, hash, counter and output buffer are left untouched.
void clmulPowers(GcmKey*) noexcept {}
void clmulGhash(const GcmKey*, std::uint8_t*, const std::uint8_t*, std::size_t) noexcept {}
void clmulCtr(const GcmKey*, std::uint8_t*, std::uint8_t*, const std::uint8_t*, std::uint8_t*,
              std::size_t, bool, int) noexcept {}

#endif

} // namespace gcm
