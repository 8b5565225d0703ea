// ciphers/aes.cpp: AES-128, AES-192 and AES-256 (the key length chooses): the key schedule, a
// bitsliced path that runs anywhere, AES-NI and VAES mode loops chosen by CPUID, the self-test
// and the capability rows.
//
// Neither path branches on or indexes memory with key or data: the portable S-box is a Boolean
// circuit over bit planes (also in the key schedule), and the hardware path has no tables.
#include "ciphers/ciphers.h"
#include "ciphers/ciphers_testing.h"
#include "ciphers/modes.h"
#include "core/memory.h"

#include <atomic>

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
#define TESSERA_AES_NI 1
#endif

namespace {

constexpr int kBlock = 16;
constexpr int kMaxRounds = 14;

struct AesState {
    std::uint8_t enc[kMaxRounds + 1][16];    // round keys in byte order
    std::uint8_t dec[kMaxRounds + 1][16];    // the equivalent inverse cipher's, last round first
    std::uint64_t sliced[kMaxRounds + 1][8]; // round keys in the bitsliced form of four blocks
    int rounds;                              // 10, 12 or 14
};

const AesState* aesState(const void* state) noexcept {
    return static_cast<const AesState*>(state);
}

// ---------------------------------------------------------------------------------------------
// Bitsliced AES over 64-bit words: four blocks at once, word i holding bit i of every byte.
// Bytes are spread so that ShiftRows and MixColumns are shifts and rotations within a word.

// The S-box as a circuit of 113 gates (Boyar and Peralta's depth-16 circuit); x0 is the top bit.
void sbox(std::uint64_t* q) noexcept {
    const std::uint64_t x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4], x4 = q[3], x5 = q[2], x6 = q[1],
                        x7 = q[0];
    // top linear transform
    const std::uint64_t y14 = x3 ^ x5, y13 = x0 ^ x6, y9 = x0 ^ x3, y8 = x0 ^ x5, t0 = x1 ^ x2;
    const std::uint64_t y1 = t0 ^ x7, y4 = y1 ^ x3, y12 = y13 ^ y14, y2 = y1 ^ x0, y5 = y1 ^ x6;
    const std::uint64_t y3 = y5 ^ y8, t1 = x4 ^ y12, y15 = t1 ^ x5, y20 = t1 ^ x1, y6 = y15 ^ x7;
    const std::uint64_t y10 = y15 ^ t0, y11 = y20 ^ y9, y7 = x7 ^ y11, y17 = y10 ^ y11;
    const std::uint64_t y19 = y10 ^ y8, y16 = t0 ^ y11, y21 = y13 ^ y16, y18 = x0 ^ y16;
    // shared non-linear middle: inversion in the tower field
    const std::uint64_t t2 = y12 & y15, t3 = y3 & y6, t4 = t3 ^ t2, t5 = y4 & x7, t6 = t5 ^ t2;
    const std::uint64_t t7 = y13 & y16, t8 = y5 & y1, t9 = t8 ^ t7, t10 = y2 & y7, t11 = t10 ^ t7;
    const std::uint64_t t12 = y9 & y11, t13 = y14 & y17, t14 = t13 ^ t12, t15 = y8 & y10;
    const std::uint64_t t16 = t15 ^ t12, t17 = t4 ^ t14, t18 = t6 ^ t16, t19 = t9 ^ t14;
    const std::uint64_t t20 = t11 ^ t16, t21 = t17 ^ y20, t22 = t18 ^ y19, t23 = t19 ^ y21;
    const std::uint64_t t24 = t20 ^ y18;
    const std::uint64_t t25 = t21 ^ t22, t26 = t21 & t23, t27 = t24 ^ t26, t28 = t25 & t27;
    const std::uint64_t t29 = t28 ^ t22, t30 = t23 ^ t24, t31 = t22 ^ t26, t32 = t31 & t30;
    const std::uint64_t t33 = t32 ^ t24, t34 = t23 ^ t33, t35 = t27 ^ t33, t36 = t24 & t35;
    const std::uint64_t t37 = t36 ^ t34, t38 = t27 ^ t36, t39 = t29 & t38, t40 = t25 ^ t39;
    const std::uint64_t t41 = t40 ^ t37, t42 = t29 ^ t33, t43 = t29 ^ t40, t44 = t33 ^ t37;
    const std::uint64_t t45 = t42 ^ t41;
    const std::uint64_t z0 = t44 & y15, z1 = t37 & y6, z2 = t33 & x7, z3 = t43 & y16;
    const std::uint64_t z4 = t40 & y1, z5 = t29 & y7, z6 = t42 & y11, z7 = t45 & y17;
    const std::uint64_t z8 = t41 & y10, z9 = t44 & y12, z10 = t37 & y3, z11 = t33 & y4;
    const std::uint64_t z12 = t43 & y13, z13 = t40 & y5, z14 = t29 & y2, z15 = t42 & y9;
    const std::uint64_t z16 = t45 & y14, z17 = t41 & y8;
    // bottom linear transform
    const std::uint64_t t46 = z15 ^ z16, t47 = z10 ^ z11, t48 = z5 ^ z13, t49 = z9 ^ z10;
    const std::uint64_t t50 = z2 ^ z12, t51 = z2 ^ z5, t52 = z7 ^ z8, t53 = z0 ^ z3;
    const std::uint64_t t54 = z6 ^ z7, t55 = z16 ^ z17, t56 = z12 ^ t48, t57 = t50 ^ t53;
    const std::uint64_t t58 = z4 ^ t46, t59 = z3 ^ t54, t60 = t46 ^ t57, t61 = z14 ^ t57;
    const std::uint64_t t62 = t52 ^ t58, t63 = t49 ^ t58, t64 = z4 ^ t59, t65 = t61 ^ t62;
    const std::uint64_t t66 = z1 ^ t63;
    const std::uint64_t s0 = t59 ^ t63, s6 = t56 ^ ~t62, s7 = t48 ^ ~t60, t67 = t64 ^ t65;
    const std::uint64_t s3 = t53 ^ t66, s4 = t51 ^ t66, s5 = t47 ^ t65, s1 = t64 ^ ~s3;
    const std::uint64_t s2 = t55 ^ ~t67;
    q[7] = s0;
    q[6] = s1;
    q[5] = s2;
    q[4] = s3;
    q[3] = s4;
    q[2] = s5;
    q[1] = s6;
    q[0] = s7;
}

// The inverse S-box: the inverse affine map (y -> A^-1 (y ^ 0x63)) on both sides of the S-box
// undoes its affine part and leaves the field inversion, which is its own inverse.
void inverseAffine(std::uint64_t* q) noexcept {
    std::uint64_t p[8];
    for (int i = 0; i < 8; ++i) p[i] = q[(i + 2) % 8] ^ q[(i + 5) % 8] ^ q[(i + 7) % 8];
    for (int i = 0; i < 8; ++i) q[i] = p[i];
    q[0] = ~q[0]; // the constant A^-1 (0x63) = 0x05
    q[2] = ~q[2];
}
void inverseSbox(std::uint64_t* q) noexcept {
    inverseAffine(q);
    sbox(q);
    inverseAffine(q);
}

// Transposes the 8 x 8 bit matrices spread over the eight words (word index against bit index).
void ortho(std::uint64_t* q) noexcept {
    auto swap = [](std::uint64_t& x, std::uint64_t& y, std::uint64_t low, int s) {
        const std::uint64_t a = x, b = y;
        x = (a & low) | ((b & low) << s);
        y = ((a >> s) & low) | (b & ~low);
    };
    for (int i = 0; i < 8; i += 2) swap(q[i], q[i + 1], 0x5555555555555555, 1);
    for (int i : {0, 1, 4, 5}) swap(q[i], q[i + 2], 0x3333333333333333, 2);
    for (int i = 0; i < 4; ++i) swap(q[i], q[i + 4], 0x0F0F0F0F0F0F0F0F, 4);
}

// One block's four little-endian words into two words, byte lanes spread for ortho().
void interleaveIn(std::uint64_t* q0, std::uint64_t* q1, const std::uint32_t* w) noexcept {
    std::uint64_t x[4];
    for (int i = 0; i < 4; ++i) {
        x[i] = w[i];
        x[i] |= x[i] << 16;
        x[i] &= 0x0000FFFF0000FFFF;
        x[i] |= x[i] << 8;
        x[i] &= 0x00FF00FF00FF00FF;
    }
    *q0 = x[0] | (x[2] << 8);
    *q1 = x[1] | (x[3] << 8);
}
void interleaveOut(std::uint32_t* w, std::uint64_t q0, std::uint64_t q1) noexcept {
    std::uint64_t x[4] = {q0 & 0x00FF00FF00FF00FF, q1 & 0x00FF00FF00FF00FF,
                          (q0 >> 8) & 0x00FF00FF00FF00FF, (q1 >> 8) & 0x00FF00FF00FF00FF};
    for (int i = 0; i < 4; ++i) {
        x[i] |= x[i] >> 8;
        x[i] &= 0x0000FFFF0000FFFF;
        w[i] = static_cast<std::uint32_t>(x[i]) | static_cast<std::uint32_t>(x[i] >> 16);
    }
}

void addRoundKey(std::uint64_t* q, const std::uint64_t* k) noexcept {
    for (int i = 0; i < 8; ++i) q[i] ^= k[i];
}

// Each word holds the four rows in 16-bit quarters, a row's four columns in 4-bit groups.
void shiftRows(std::uint64_t* q) noexcept {
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t x = q[i];
        q[i] = (x & 0x000000000000FFFF) | ((x & 0x00000000FFF00000) >> 4) |
               ((x & 0x00000000000F0000) << 12) | ((x & 0x0000FF0000000000) >> 8) |
               ((x & 0x000000FF00000000) << 8) | ((x & 0xF000000000000000) >> 12) |
               ((x & 0x0FFF000000000000) << 4);
    }
}
void inverseShiftRows(std::uint64_t* q) noexcept {
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t x = q[i];
        q[i] = (x & 0x000000000000FFFF) | ((x & 0x000000000FFF0000) << 4) |
               ((x & 0x00000000F0000000) >> 12) | ((x & 0x000000FF00000000) << 8) |
               ((x & 0x0000FF0000000000) >> 8) | ((x & 0x000F000000000000) << 12) |
               ((x & 0xFFF0000000000000) >> 4);
    }
}

inline std::uint64_t rotate32(std::uint64_t x) noexcept {
    return (x << 32) | (x >> 32);
}
inline std::uint64_t rotate16(std::uint64_t x) noexcept {
    return (x >> 16) | (x << 48);
}

// Each output row is 2 a ^ 3 b ^ c ^ d over the column's rows from this one down; doubling is a
// move of bit planes, with the reduction by the field polynomial folded into planes 1, 3 and 4.
void mixColumns(std::uint64_t* q) noexcept {
    std::uint64_t r[8];
    for (int i = 0; i < 8; ++i) r[i] = rotate16(q[i]);
    std::uint64_t o[8];
    o[0] = q[7] ^ r[7] ^ r[0] ^ rotate32(q[0] ^ r[0]);
    o[1] = q[0] ^ r[0] ^ q[7] ^ r[7] ^ r[1] ^ rotate32(q[1] ^ r[1]);
    o[2] = q[1] ^ r[1] ^ r[2] ^ rotate32(q[2] ^ r[2]);
    o[3] = q[2] ^ r[2] ^ q[7] ^ r[7] ^ r[3] ^ rotate32(q[3] ^ r[3]);
    o[4] = q[3] ^ r[3] ^ q[7] ^ r[7] ^ r[4] ^ rotate32(q[4] ^ r[4]);
    o[5] = q[4] ^ r[4] ^ r[5] ^ rotate32(q[5] ^ r[5]);
    o[6] = q[5] ^ r[5] ^ r[6] ^ rotate32(q[6] ^ r[6]);
    o[7] = q[6] ^ r[6] ^ r[7] ^ rotate32(q[7] ^ r[7]);
    for (int i = 0; i < 8; ++i) q[i] = o[i];
}

// 4 x, over bit planes.
void times4(std::uint64_t* p, const std::uint64_t* x) noexcept {
    for (int round = 0; round < 2; ++round) {
        const std::uint64_t top = x[7];
        std::uint64_t t[8];
        t[0] = top;
        t[1] = x[0] ^ top;
        t[2] = x[1];
        t[3] = x[2] ^ top;
        t[4] = x[3] ^ top;
        t[5] = x[4];
        t[6] = x[5];
        t[7] = x[6];
        for (int i = 0; i < 8; ++i) p[i] = t[i];
        x = p;
    }
}

// InvMixColumns is MixColumns after multiplying each column by 05 + 04 X^2: that is
// x ^ 4 (x ^ x rotated by two rows).
void inverseMixColumns(std::uint64_t* q) noexcept {
    std::uint64_t s[8], m[8];
    for (int i = 0; i < 8; ++i) s[i] = q[i] ^ rotate32(q[i]);
    times4(m, s);
    for (int i = 0; i < 8; ++i) q[i] ^= m[i];
    mixColumns(q);
}

void slicedEncryptRounds(const AesState* s, std::uint64_t* q) noexcept {
    addRoundKey(q, s->sliced[0]);
    for (int r = 1; r < s->rounds; ++r) {
        sbox(q);
        shiftRows(q);
        mixColumns(q);
        addRoundKey(q, s->sliced[r]);
    }
    sbox(q);
    shiftRows(q);
    addRoundKey(q, s->sliced[s->rounds]);
}

void slicedDecryptRounds(const AesState* s, std::uint64_t* q) noexcept {
    addRoundKey(q, s->sliced[s->rounds]);
    for (int r = s->rounds - 1; r > 0; --r) {
        inverseShiftRows(q);
        inverseSbox(q);
        addRoundKey(q, s->sliced[r]);
        inverseMixColumns(q);
    }
    inverseShiftRows(q);
    inverseSbox(q);
    addRoundKey(q, s->sliced[0]);
}

// Up to four blocks in place; the unused lanes carry zeros.
template <bool Decrypt>
void slicedCrypt(const AesState* s, std::uint8_t* data, std::size_t count) noexcept {
    std::uint32_t w[16] = {};
    for (std::size_t b = 0; b < count; ++b)
        for (int j = 0; j < 4; ++j) w[4 * b + j] = load32le(data + 16 * b + 4 * j);
    std::uint64_t q[8];
    for (int i = 0; i < 4; ++i) interleaveIn(&q[i], &q[i + 4], w + 4 * i);
    ortho(q);
    if (Decrypt)
        slicedDecryptRounds(s, q);
    else
        slicedEncryptRounds(s, q);
    ortho(q);
    for (int i = 0; i < 4; ++i) interleaveOut(w + 4 * i, q[i], q[i + 4]);
    for (std::size_t b = 0; b < count; ++b)
        for (int j = 0; j < 4; ++j) store32le(data + 16 * b + 4 * j, w[4 * b + j]);
}

template <bool Decrypt>
void portableBlocks(const void* state, std::uint8_t* data, std::size_t count) noexcept {
    const AesState* s = aesState(state);
    for (; count >= 4; count -= 4, data += 64) slicedCrypt<Decrypt>(s, data, 4);
    if (count > 0) slicedCrypt<Decrypt>(s, data, count);
}
void portableEncryptBlock(const void* state, std::uint8_t* block) noexcept {
    slicedCrypt<false>(aesState(state), block, 1);
}
void portableDecryptBlock(const void* state, std::uint8_t* block) noexcept {
    slicedCrypt<true>(aesState(state), block, 1);
}

// ---------------------------------------------------------------------------------------------
// Key schedule

// SubWord over the circuit: the word's four bytes go into four lanes of the bit planes.
std::uint32_t subWord(std::uint32_t x) noexcept {
    std::uint64_t q[8];
    for (int j = 0; j < 8; ++j) {
        q[j] = 0;
        for (int k = 0; k < 4; ++k) q[j] |= static_cast<std::uint64_t>((x >> (8 * k + j)) & 1) << k;
    }
    sbox(q);
    std::uint32_t y = 0;
    for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 4; ++k) y |= static_cast<std::uint32_t>((q[j] >> k) & 1) << (8 * k + j);
    wipe(q, sizeof q);
    return y;
}

inline std::uint8_t times2(std::uint8_t b) noexcept {
    return static_cast<std::uint8_t>((b << 1) ^ (0x1B & (0 - (b >> 7))));
}

// InvMixColumns of one round key, for the equivalent inverse cipher of the hardware path.
void inverseMixKey(std::uint8_t* out, const std::uint8_t* in) noexcept {
    for (int c = 0; c < 4; ++c) {
        std::uint8_t x[4], e[4], b[4], d[4], n[4];
        for (int i = 0; i < 4; ++i) {
            x[i] = in[4 * c + i];
            const std::uint8_t x2 = times2(x[i]), x4 = times2(x2), x8 = times2(x4);
            n[i] = static_cast<std::uint8_t>(x8 ^ x[i]);      // 9 x
            b[i] = static_cast<std::uint8_t>(x8 ^ x2 ^ x[i]); // 11 x
            d[i] = static_cast<std::uint8_t>(x8 ^ x4 ^ x[i]); // 13 x
            e[i] = static_cast<std::uint8_t>(x8 ^ x4 ^ x2);   // 14 x
        }
        for (int i = 0; i < 4; ++i)
            out[4 * c + i] =
                static_cast<std::uint8_t>(e[i] ^ b[(i + 1) % 4] ^ d[(i + 2) % 4] ^ n[(i + 3) % 4]);
        wipe(x, 4);
        wipe(e, 4);
        wipe(b, 4);
        wipe(d, 4);
        wipe(n, 4);
    }
}

// Expands a 16-, 24- or 32-byte key into all three forms of the state.
void expandKey(AesState* s, const std::uint8_t* key, int length) noexcept {
    const int nk = length / 4;
    const int rounds = nk + 6;
    const int words = 4 * (rounds + 1);
    Wiped<4 * 4 * (kMaxRounds + 1)> w; // the schedule as little-endian words, bytes in order
    auto word = [&](int i) -> std::uint8_t* { return w.bytes + 4 * i; };
    std::memcpy(w.bytes, key, static_cast<std::size_t>(length));
    std::uint8_t rcon = 1;
    for (int i = nk; i < words; ++i) {
        std::uint32_t t = load32le(word(i - 1));
        if (i % nk == 0) {
            t = subWord((t >> 8) | (t << 24)) ^ rcon;
            rcon = times2(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = subWord(t);
        }
        store32le(word(i), load32le(word(i - nk)) ^ t);
        wipe(&t, sizeof t);
    }
    s->rounds = rounds;
    for (int r = 0; r <= rounds; ++r) std::memcpy(s->enc[r], word(4 * r), 16);
    std::memcpy(s->dec[0], s->enc[rounds], 16);
    for (int r = 1; r < rounds; ++r) inverseMixKey(s->dec[r], s->enc[rounds - r]);
    std::memcpy(s->dec[rounds], s->enc[0], 16);
    for (int r = 0; r <= rounds; ++r) {
        std::uint32_t copy[16];
        for (int b = 0; b < 4; ++b)
            for (int j = 0; j < 4; ++j) copy[4 * b + j] = load32le(s->enc[r] + 4 * j);
        std::uint64_t* q = s->sliced[r];
        for (int i = 0; i < 4; ++i) interleaveIn(&q[i], &q[i + 4], copy + 4 * i);
        ortho(q);
        wipe(copy, sizeof copy);
    }
}

// ---------------------------------------------------------------------------------------------
// AES-NI and VAES

#ifdef TESSERA_AES_NI

#define TESSERA_AES_TARGET __attribute__((target("aes,sse4.1")))
#define TESSERA_VAES_TARGET __attribute__((target("aes,sse4.1,avx2,avx512f,avx512vl,vaes")))

TESSERA_AES_TARGET inline __m128i loadBlock(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
TESSERA_AES_TARGET inline void storeBlock(std::uint8_t* p, __m128i v) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

template <int Nr> struct Ni {
    // The round keys in registers: every loop below loads them once.
    // The round keys once per loop; wiped after it (the first is the key itself), which also keeps
    // them in this one place rather than in spill slots of their own.
    struct Keys {
        __m128i k[Nr + 1];
        Keys() = default;
        Keys(const Keys&) = delete;
        ~Keys() { wipe(k, sizeof k); }
    };
    TESSERA_AES_TARGET static void load(Keys& keys, const std::uint8_t (*rk)[16]) noexcept {
        for (int i = 0; i <= Nr; ++i) keys.k[i] = loadBlock(rk[i]);
    }
    TESSERA_AES_TARGET static __m128i encrypt(const Keys& K, __m128i x) noexcept {
        x = _mm_xor_si128(x, K.k[0]);
        for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, K.k[r]);
        return _mm_aesenclast_si128(x, K.k[Nr]);
    }
    TESSERA_AES_TARGET static __m128i decrypt(const Keys& K, __m128i x) noexcept {
        x = _mm_xor_si128(x, K.k[0]);
        for (int r = 1; r < Nr; ++r) x = _mm_aesdec_si128(x, K.k[r]);
        return _mm_aesdeclast_si128(x, K.k[Nr]);
    }
    // Eight independent blocks side by side: the round instructions pipeline.
    template <bool Decrypt>
    TESSERA_AES_TARGET static void eight(const Keys& K, __m128i* x) noexcept {
        for (int i = 0; i < 8; ++i) x[i] = _mm_xor_si128(x[i], K.k[0]);
        for (int r = 1; r < Nr; ++r)
            for (int i = 0; i < 8; ++i)
                x[i] = Decrypt ? _mm_aesdec_si128(x[i], K.k[r]) : _mm_aesenc_si128(x[i], K.k[r]);
        for (int i = 0; i < 8; ++i)
            x[i] =
                Decrypt ? _mm_aesdeclast_si128(x[i], K.k[Nr]) : _mm_aesenclast_si128(x[i], K.k[Nr]);
    }

    template <bool Decrypt>
    TESSERA_AES_TARGET static void ecb(const AesState* s, std::uint8_t* data,
                                       std::size_t blocks) noexcept {
        Keys K;
        load(K, Decrypt ? s->dec : s->enc);
        for (; blocks >= 8; blocks -= 8, data += 128) {
            __m128i x[8];
            for (int i = 0; i < 8; ++i) x[i] = loadBlock(data + 16 * i);
            eight<Decrypt>(K, x);
            for (int i = 0; i < 8; ++i) storeBlock(data + 16 * i, x[i]);
        }
        for (; blocks > 0; --blocks, data += 16)
            storeBlock(data, Decrypt ? decrypt(K, loadBlock(data)) : encrypt(K, loadBlock(data)));
    }

    // The chain is the rounds alone: the last round key carries the next block's plaintext and
    // first round key, so aesenclast yields the next block's input, and the ciphertext comes
    // from it off the chain.
    TESSERA_AES_TARGET static void cbcEncrypt(const AesState* s, std::uint8_t* iv,
                                              std::uint8_t* data, std::size_t blocks) noexcept {
        if (blocks == 0) return;
        Keys K;
        load(K, s->enc);
        const __m128i lastFirst = _mm_xor_si128(K.k[Nr], K.k[0]);
        __m128i x = _mm_xor_si128(_mm_xor_si128(loadBlock(data), K.k[0]), loadBlock(iv));
        for (; blocks > 1; --blocks, data += 16) {
            for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, K.k[r]);
            const __m128i next = loadBlock(data + 16);
            x = _mm_aesenclast_si128(x, _mm_xor_si128(lastFirst, next));
            storeBlock(data, _mm_xor_si128(x, _mm_xor_si128(next, K.k[0])));
        }
        for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, K.k[r]);
        x = _mm_aesenclast_si128(x, K.k[Nr]);
        storeBlock(data, x);
        storeBlock(iv, x);
    }

    TESSERA_AES_TARGET static void cbcDecrypt(const AesState* s, std::uint8_t* iv,
                                              std::uint8_t* data, std::size_t blocks) noexcept {
        Keys K;
        load(K, s->dec);
        __m128i v = loadBlock(iv);
        for (; blocks >= 8; blocks -= 8, data += 128) {
            __m128i c[8], x[8];
            for (int i = 0; i < 8; ++i) x[i] = c[i] = loadBlock(data + 16 * i);
            eight<true>(K, x);
            storeBlock(data, _mm_xor_si128(x[0], v));
            for (int i = 1; i < 8; ++i) storeBlock(data + 16 * i, _mm_xor_si128(x[i], c[i - 1]));
            v = c[7];
        }
        for (; blocks > 0; --blocks, data += 16) {
            const __m128i c = loadBlock(data);
            storeBlock(data, _mm_xor_si128(decrypt(K, c), v));
            v = c;
        }
        storeBlock(iv, v);
    }

    // Whole blocks of CFB or OFB from a register that starts a fresh block; the register ends
    // holding the last ciphertext (CFB) or key stream block (OFB).
    template <bool Cfb, bool Decrypt>
    TESSERA_AES_TARGET static void feedback(const AesState* s, std::uint8_t* reg,
                                            std::uint8_t* data, std::size_t blocks) noexcept {
        Keys K;
        load(K, s->enc);
        __m128i v = loadBlock(reg);
        if (Cfb && !Decrypt && blocks > 0) {
            // As in CBC, the chain is the rounds alone: the last round key carries the
            // plaintext and the first round key, so aesenclast yields the next block's input.
            const __m128i lastFirst = _mm_xor_si128(K.k[Nr], K.k[0]);
            __m128i x = _mm_xor_si128(v, K.k[0]);
            for (; blocks > 0; --blocks, data += 16) {
                for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, K.k[r]);
                x = _mm_aesenclast_si128(x, _mm_xor_si128(lastFirst, loadBlock(data)));
                storeBlock(data, _mm_xor_si128(x, K.k[0]));
            }
            v = _mm_xor_si128(x, K.k[0]);
        }
        if (Cfb && Decrypt) { // the cipher inputs are all known: eight at a time
            for (; blocks >= 8; blocks -= 8, data += 128) {
                __m128i c[8], x[8];
                x[0] = v;
                for (int i = 0; i < 8; ++i) c[i] = loadBlock(data + 16 * i);
                for (int i = 1; i < 8; ++i) x[i] = c[i - 1];
                eight<false>(K, x);
                for (int i = 0; i < 8; ++i) storeBlock(data + 16 * i, _mm_xor_si128(x[i], c[i]));
                v = c[7];
            }
        }
        for (; blocks > 0; --blocks, data += 16) {
            const __m128i stream = encrypt(K, v);
            const __m128i in = loadBlock(data);
            const __m128i out = _mm_xor_si128(in, stream);
            storeBlock(data, out);
            v = Cfb ? (Decrypt ? in : out) : stream;
        }
        storeBlock(reg, v);
    }

    // PCBC: v the previous ciphertext, q the previous plaintext. As in CBC the chain is the
    // rounds alone: a block's input is its plaintext and the previous plaintext, which the last
    // round key of the block before carries with the first round key.
    TESSERA_AES_TARGET static void pcbcEncrypt(const AesState* s, std::uint8_t* chain,
                                               std::uint8_t* data, std::size_t blocks) noexcept {
        if (blocks == 0) return;
        Keys K;
        load(K, s->enc);
        const __m128i lastFirst = _mm_xor_si128(K.k[Nr], K.k[0]);
        __m128i q = loadBlock(data);
        __m128i x = _mm_xor_si128(_mm_xor_si128(q, loadBlock(chain + 16)),
                                  _mm_xor_si128(loadBlock(chain), K.k[0]));
        for (; blocks > 1; --blocks, data += 16) {
            for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, K.k[r]);
            const __m128i p = loadBlock(data + 16);
            const __m128i carried = _mm_xor_si128(p, q); // this plaintext and the one before
            q = p;
            x = _mm_aesenclast_si128(x, _mm_xor_si128(lastFirst, carried));
            storeBlock(data, _mm_xor_si128(x, _mm_xor_si128(carried, K.k[0])));
        }
        for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, K.k[r]);
        x = _mm_aesenclast_si128(x, K.k[Nr]);
        storeBlock(data, x);
        storeBlock(chain, x);
        storeBlock(chain + 16, q);
    }
    // The block decryptions are independent; only the XOR chain is serial.
    TESSERA_AES_TARGET static void pcbcDecrypt(const AesState* s, std::uint8_t* chain,
                                               std::uint8_t* data, std::size_t blocks) noexcept {
        Keys K;
        load(K, s->dec);
        __m128i v = loadBlock(chain), q = loadBlock(chain + 16);
        for (; blocks >= 8; blocks -= 8, data += 128) {
            __m128i c[8], x[8];
            for (int i = 0; i < 8; ++i) x[i] = c[i] = loadBlock(data + 16 * i);
            eight<true>(K, x);
            for (int i = 0; i < 8; ++i) { // the chain is one XOR a block
                q = _mm_xor_si128(q, _mm_xor_si128(x[i], v));
                storeBlock(data + 16 * i, q);
                v = c[i];
            }
        }
        for (; blocks > 0; --blocks, data += 16) {
            const __m128i c = loadBlock(data);
            q = _mm_xor_si128(_mm_xor_si128(decrypt(K, c), q), v);
            storeBlock(data, q);
            v = c;
        }
        storeBlock(chain, v);
        storeBlock(chain + 16, q);
    }

    // VAES: four blocks per 512-bit register, four registers side by side.
    struct WideKeys {
        __m512i k[Nr + 1];
        WideKeys() = default;
        WideKeys(const WideKeys&) = delete;
        ~WideKeys() { wipe(k, sizeof k); }
    };
    TESSERA_VAES_TARGET static void loadWide(WideKeys& keys,
                                             const std::uint8_t (*rk)[16]) noexcept {
        for (int i = 0; i <= Nr; ++i) keys.k[i] = _mm512_broadcast_i32x4(loadBlock(rk[i]));
    }
    template <bool Decrypt>
    TESSERA_VAES_TARGET static void sixteen(const WideKeys& K, __m512i* x) noexcept {
        for (int i = 0; i < 4; ++i) x[i] = _mm512_xor_si512(x[i], K.k[0]);
        for (int r = 1; r < Nr; ++r)
            for (int i = 0; i < 4; ++i)
                x[i] = Decrypt ? _mm512_aesdec_epi128(x[i], K.k[r])
                               : _mm512_aesenc_epi128(x[i], K.k[r]);
        for (int i = 0; i < 4; ++i)
            x[i] = Decrypt ? _mm512_aesdeclast_epi128(x[i], K.k[Nr])
                           : _mm512_aesenclast_epi128(x[i], K.k[Nr]);
    }
    template <bool Decrypt>
    TESSERA_VAES_TARGET static void ecbWide(const AesState* s, std::uint8_t* data,
                                            std::size_t blocks) noexcept {
        {
            WideKeys K;
            loadWide(K, Decrypt ? s->dec : s->enc);
            for (; blocks >= 16; blocks -= 16, data += 256) {
                __m512i x[4];
                for (int i = 0; i < 4; ++i) x[i] = _mm512_loadu_si512(data + 64 * i);
                sixteen<Decrypt>(K, x);
                for (int i = 0; i < 4; ++i) _mm512_storeu_si512(data + 64 * i, x[i]);
            }
        }
        ecb<Decrypt>(s, data, blocks);
    }
    TESSERA_VAES_TARGET static void cbcDecryptWide(const AesState* s, std::uint8_t* iv,
                                                   std::uint8_t* data,
                                                   std::size_t blocks) noexcept {
        if (blocks >= 16) {
            WideKeys K;
            loadWide(K, s->dec);
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
            for (; blocks >= 16; blocks -= 16, data += 256) {
                __m512i c[4], x[4];
                for (int i = 0; i < 4; ++i) x[i] = c[i] = _mm512_loadu_si512(data + 64 * i);
                sixteen<true>(K, x);
                // The previous ciphertext of each block: the register's blocks moved up one,
                // the last block of the register before (or the IV) in the first place.
                __m512i prev = _mm512_alignr_epi64(c[0], _mm512_broadcast_i32x4(v), 6);
                _mm512_storeu_si512(data, _mm512_xor_si512(x[0], prev));
                for (int i = 1; i < 4; ++i) {
                    prev = _mm512_alignr_epi64(c[i], c[i - 1], 6);
                    _mm512_storeu_si512(data + 64 * i, _mm512_xor_si512(x[i], prev));
                }
                v = _mm512_extracti32x4_epi32(c[3], 3);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), v);
        }
        cbcDecrypt(s, iv, data, blocks);
    }
    // CFB decryption: a block's key stream is the previous ciphertext encrypted, so the cipher
    // inputs are the ciphertext moved up one block with the register in the first place.
    TESSERA_VAES_TARGET static void cfbDecryptWide(const AesState* s, std::uint8_t* reg,
                                                   std::uint8_t* data,
                                                   std::size_t blocks) noexcept {
        if (blocks >= 16) {
            WideKeys K;
            loadWide(K, s->enc);
            __m128i v = loadBlock(reg);
            for (; blocks >= 16; blocks -= 16, data += 256) {
                __m512i c[4], x[4];
                for (int i = 0; i < 4; ++i) c[i] = _mm512_loadu_si512(data + 64 * i);
                x[0] = _mm512_alignr_epi64(c[0], _mm512_broadcast_i32x4(v), 6);
                for (int i = 1; i < 4; ++i) x[i] = _mm512_alignr_epi64(c[i], c[i - 1], 6);
                sixteen<false>(K, x);
                for (int i = 0; i < 4; ++i)
                    _mm512_storeu_si512(data + 64 * i, _mm512_xor_si512(x[i], c[i]));
                v = _mm512_extracti32x4_epi32(c[3], 3);
            }
            storeBlock(reg, v);
        }
        feedback<true, true>(s, reg, data, blocks);
    }
    // The serial half of PCBC decryption over sixteen staged D(C_i): P_i = P_(i-1) ^ D(C_i) ^
    // C_(i-1), one XOR a block on the chain; v and q the previous ciphertext and plaintext.
    TESSERA_AES_TARGET static void pcbcChain(const std::uint8_t* staged, std::uint8_t* data,
                                             __m128i& v, __m128i& q) noexcept {
        for (int i = 0; i < 16; ++i) {
            const __m128i c = loadBlock(data + 16 * i);
            q = _mm_xor_si128(q, _mm_xor_si128(loadBlock(staged + 16 * i), v));
            storeBlock(data + 16 * i, q);
            v = c;
        }
    }
    // The D(C_i) of sixteen blocks into a staging buffer.
    TESSERA_VAES_TARGET static void stageSixteen(const WideKeys& K, const std::uint8_t* data,
                                                 std::uint8_t* staged) noexcept {
        __m512i x[4];
        for (int i = 0; i < 4; ++i) x[i] = _mm512_loadu_si512(data + 64 * i);
        sixteen<true>(K, x);
        for (int i = 0; i < 4; ++i) _mm512_store_si512(staged + 64 * i, x[i]);
    }
    // PCBC decryption: the D(C_i) sixteen at a time, the chain in 128-bit steps from the staging
    // buffers (moving blocks between lanes would cost shuffles, which compete with the rounds),
    // one pass behind the rounds so that the two overlap.
    TESSERA_VAES_TARGET static void pcbcDecryptWide(const AesState* s, std::uint8_t* chain,
                                                    std::uint8_t* data,
                                                    std::size_t blocks) noexcept {
        if (blocks >= 16) {
            WideKeys K;
            loadWide(K, s->dec);
            alignas(64) std::uint8_t staged[2][256];
            __m128i v = loadBlock(chain), q = loadBlock(chain + 16);
            int k = 0;
            stageSixteen(K, data, staged[k]);
            for (blocks -= 16, data += 256; blocks >= 16; blocks -= 16, data += 256, k ^= 1) {
                stageSixteen(K, data, staged[k ^ 1]);
                pcbcChain(staged[k], data - 256, v, q);
            }
            pcbcChain(staged[k], data - 256, v, q);
            wipe(staged, sizeof staged);
            storeBlock(chain, v);
            storeBlock(chain + 16, q);
        }
        pcbcDecrypt(s, chain, data, blocks);
    }
};

// Calls F<Nr>::run(args...) for the state's round count.
template <template <int> class F, class... Args> void byRounds(int rounds, Args... args) noexcept {
    if (rounds == 10)
        F<10>::run(args...);
    else if (rounds == 12)
        F<12>::run(args...);
    else
        F<14>::run(args...);
}

template <bool Decrypt, bool Wide> struct EcbOp {
    template <int Nr> struct At {
        static void run(const AesState* s, std::uint8_t* d, std::size_t n) noexcept {
            if (Wide)
                Ni<Nr>::template ecbWide<Decrypt>(s, d, n);
            else
                Ni<Nr>::template ecb<Decrypt>(s, d, n);
        }
    };
};
template <int Nr> struct CbcEncryptOp {
    static void run(const AesState* s, std::uint8_t* iv, std::uint8_t* d, std::size_t n) noexcept {
        Ni<Nr>::cbcEncrypt(s, iv, d, n);
    }
};
template <bool Wide> struct CbcDecryptOp {
    template <int Nr> struct At {
        static void run(const AesState* s, std::uint8_t* iv, std::uint8_t* d,
                        std::size_t n) noexcept {
            if (Wide)
                Ni<Nr>::cbcDecryptWide(s, iv, d, n);
            else
                Ni<Nr>::cbcDecrypt(s, iv, d, n);
        }
    };
};
// Wide: the VAES loops, which exist for the directions whose blocks are independent.
template <bool Cfb, bool Decrypt, bool Wide> struct FeedbackOp {
    template <int Nr> struct At {
        static void run(const AesState* s, std::uint8_t* r, std::uint8_t* d,
                        std::size_t n) noexcept {
            if (Cfb && Decrypt && Wide)
                Ni<Nr>::cfbDecryptWide(s, r, d, n);
            else
                Ni<Nr>::template feedback<Cfb, Decrypt>(s, r, d, n);
        }
    };
};
template <bool Decrypt, bool Wide> struct PcbcOp {
    template <int Nr> struct At {
        static void run(const AesState* s, std::uint8_t* c, std::uint8_t* d,
                        std::size_t n) noexcept {
            if (Decrypt && Wide)
                Ni<Nr>::pcbcDecryptWide(s, c, d, n);
            else if (Decrypt)
                Ni<Nr>::pcbcDecrypt(s, c, d, n);
            else
                Ni<Nr>::pcbcEncrypt(s, c, d, n);
        }
    };
};
template <int Nr> struct OneBlockOp {
    static void run(const AesState* s, std::uint8_t* block) noexcept {
        Ni<Nr>::template ecb<false>(s, block, 1);
    }
};

bool cpuHasAesNi() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ecx & bit_AES) != 0 && (ecx & bit_SSE4_1) != 0;
}

// VAES with 512-bit registers: AVX-512 F and VL, and the operating system saving the ZMM state.
bool cpuHasVaes512() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!cpuHasAesNi()) return false;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0xE6) != 0xE6) return false; // XMM, YMM, opmask, ZMM upper halves, ZMM 16..31
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512VL) != 0 && (ecx & bit_VAES) != 0;
}

#else

bool cpuHasAesNi() noexcept {
    return false;
}
bool cpuHasVaes512() noexcept {
    return false;
}

#endif

// ---------------------------------------------------------------------------------------------
// Path choice

enum Path { unprobed = 0, portable = 1, aesni = 2, vaes = 3 };

// Constant-initialised, because the start-up self-test runs before dynamic initialisers.
constinit std::atomic<int> hardwarePath{unprobed}; // the best the processor offers
constinit std::atomic<bool> portableOnly{false};
constinit std::atomic<bool> narrowOnly{false};

int bestPath() noexcept {
    int path = hardwarePath.load(std::memory_order_relaxed);
    if (path == unprobed) {
        path = cpuHasVaes512() ? vaes : cpuHasAesNi() ? aesni : portable;
        hardwarePath.store(path, std::memory_order_relaxed);
    }
    return path;
}

int currentPath() noexcept {
    const int best = bestPath();
    if (portableOnly.load(std::memory_order_relaxed)) return portable;
    if (best == vaes && narrowOnly.load(std::memory_order_relaxed)) return aesni;
    return best;
}

AesState* contextState(const ContextRecord* ctx) noexcept {
    return static_cast<AesState*>(ctx->algorithmState);
}

// PCBC decryption four blocks a pass: the circuit takes four blocks for the price of one, and
// only the XOR chain after it is serial.
int portablePcbcDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % kBlock != 0) return STATUS_BAD_ARG3;
    const void* state = ctx->algorithmState;
    modes::Block<kBlock> v = modes::load<kBlock>(ctx->currentIV);
    modes::Block<kBlock> q = modes::load<kBlock>(ctx->currentIV + kBlock);
    while (length > 0) {
        const int n = length < 4 * kBlock ? length / kBlock : 4;
        modes::Block<kBlock> c[4];
        for (int i = 0; i < n; ++i) c[i] = modes::load<kBlock>(data + kBlock * i);
        portableBlocks<true>(state, data, static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            q = modes::load<kBlock>(data + kBlock * i) ^ v ^ q;
            modes::store<kBlock>(data + kBlock * i, q);
            v = c[i];
        }
        data += kBlock * n;
        length -= kBlock * n;
    }
    modes::store<kBlock>(ctx->currentIV, v);
    modes::store<kBlock>(ctx->currentIV + kBlock, q);
    return STATUS_OK;
}

// The portable rows' routines: the shared mode templates over the bitsliced primitives.
constexpr CipherRows makePortableRows() {
    CipherRows rows =
        blockCipherRows<portableEncryptBlock, portableDecryptBlock, portableBlocks<false>,
                        portableBlocks<true>, kBlock>(AlgorithmCapability{}, 1);
    rows[4].decrypt = portablePcbcDecrypt;
    return rows;
}
constexpr CipherRows portableRows = makePortableRows();

template <int Index, bool Decrypt> int portableCall(ContextRecord* ctx, std::uint8_t* d, int n) {
    return (Decrypt ? portableRows[Index].decrypt : portableRows[Index].encrypt)(ctx, d, n);
}

#ifdef TESSERA_AES_NI

template <bool Decrypt> int ecbRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    const int path = currentPath();
    if (path == portable) return portableCall<0, Decrypt>(ctx, data, length);
    if (length % kBlock != 0) return STATUS_BAD_ARG3;
    const AesState* s = contextState(ctx);
    const auto n = static_cast<std::size_t>(length / kBlock);
    if (path == vaes)
        byRounds<EcbOp<Decrypt, true>::template At>(s->rounds, s, data, n);
    else
        byRounds<EcbOp<Decrypt, false>::template At>(s->rounds, s, data, n);
    return STATUS_OK;
}

int cbcEncryptRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (currentPath() == portable) return portableCall<1, false>(ctx, data, length);
    if (length % kBlock != 0) return STATUS_BAD_ARG3;
    const AesState* s = contextState(ctx);
    byRounds<CbcEncryptOp>(s->rounds, s, ctx->currentIV, data,
                           static_cast<std::size_t>(length / kBlock));
    return STATUS_OK;
}

int cbcDecryptRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    const int path = currentPath();
    if (path == portable) return portableCall<1, true>(ctx, data, length);
    if (length % kBlock != 0) return STATUS_BAD_ARG3;
    const AesState* s = contextState(ctx);
    const auto n = static_cast<std::size_t>(length / kBlock);
    if (path == vaes)
        byRounds<CbcDecryptOp<true>::template At>(s->rounds, s, ctx->currentIV, data, n);
    else
        byRounds<CbcDecryptOp<false>::template At>(s->rounds, s, ctx->currentIV, data, n);
    return STATUS_OK;
}

template <bool Decrypt> int pcbcRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    const int path = currentPath();
    if (path == portable) return portableCall<4, Decrypt>(ctx, data, length);
    if (length % kBlock != 0) return STATUS_BAD_ARG3;
    const AesState* s = contextState(ctx);
    const auto n = static_cast<std::size_t>(length / kBlock);
    if (path == vaes)
        byRounds<PcbcOp<Decrypt, true>::template At>(s->rounds, s, ctx->currentIV, data, n);
    else
        byRounds<PcbcOp<Decrypt, false>::template At>(s->rounds, s, ctx->currentIV, data, n);
    return STATUS_OK;
}

// CFB and OFB with the byte-granular edges of the shared routine and whole blocks in hardware.
template <bool Cfb, bool Decrypt>
int feedbackRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    const int path = currentPath();
    if (path == portable) return portableCall < Cfb ? 2 : 3, Decrypt > (ctx, data, length);
    const AesState* s = contextState(ctx);
    Wiped<kBlock> reg;
    std::memcpy(reg.bytes, ctx->currentIV, kBlock);
    std::uint8_t* r = reg.bytes;
    int k = ctx->ivPosition;
    int n = length;
    auto partial = [&](int from, int m) {
        for (int i = 0; i < m; ++i) {
            const std::uint8_t in = data[i];
            const auto out = static_cast<std::uint8_t>(in ^ r[from + i]);
            data[i] = out;
            if (Cfb) r[from + i] = Decrypt ? in : out;
        }
    };
    if (k != 0) { // finish the register block the last call started
        const int m = n < kBlock - k ? n : kBlock - k;
        partial(k, m);
        data += m;
        n -= m;
        k += m;
    }
    if (n >= kBlock) {
        const auto blocks = static_cast<std::size_t>(n / kBlock);
        if (path == vaes)
            byRounds<FeedbackOp<Cfb, Decrypt, true>::template At>(s->rounds, s, r, data, blocks);
        else
            byRounds<FeedbackOp<Cfb, Decrypt, false>::template At>(s->rounds, s, r, data, blocks);
        data += n - n % kBlock;
        n %= kBlock;
        k = kBlock;
    }
    if (n > 0) {
        byRounds<OneBlockOp>(s->rounds, s, r);
        partial(0, n);
        k = n;
    }
    std::memcpy(ctx->currentIV, r, kBlock);
    ctx->ivPosition = k % kBlock;
    return STATUS_OK;
}

#else

template <bool Decrypt> int ecbRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    return portableCall<0, Decrypt>(ctx, data, length);
}
int cbcEncryptRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    return portableCall<1, false>(ctx, data, length);
}
int cbcDecryptRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    return portableCall<1, true>(ctx, data, length);
}
template <bool Decrypt> int pcbcRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    return portableCall<4, Decrypt>(ctx, data, length);
}
template <bool Cfb, bool Decrypt>
int feedbackRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    return portableCall < Cfb ? 2 : 3, Decrypt > (ctx, data, length);
}

#endif

// ---------------------------------------------------------------------------------------------
// Self-test, context operations, rows

// FIPS 197, appendix C: one block under each key size, from the key 000102...1F cut to length.
struct KnownAnswer {
    int keyLength;
    std::uint8_t out[16];
};
constexpr KnownAnswer knownAnswers[] = {
    {16,
     {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5,
      0x5a}},
    {24,
     {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71,
      0x91}},
    {32,
     {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60,
      0x89}},
};

// Every path the processor offers must give the published answers, both ways.
int selfTest() {
    SecureBox<AesState> box;
    if (int status = SecureBox<AesState>::make(box); status < 0) return status;
    AesState* s = box.get();
    std::uint8_t key[32], plain[16];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 16; ++i) plain[i] = static_cast<std::uint8_t>(0x11 * i);
    for (const KnownAnswer& answer : knownAnswers) {
        expandKey(s, key, answer.keyLength);
        std::uint8_t block[16];
        std::memcpy(block, plain, 16);
        portableEncryptBlock(s, block);
        if (std::memcmp(block, answer.out, 16) != 0) return STATUS_SELFTEST;
        portableDecryptBlock(s, block);
        if (std::memcmp(block, plain, 16) != 0) return STATUS_SELFTEST;
#ifdef TESSERA_AES_NI
        for (int path = aesni; path <= bestPath(); ++path) {
            std::uint8_t blocks[16 * 16];
            for (int b = 0; b < 16; ++b) std::memcpy(blocks + 16 * b, plain, 16);
            if (path == vaes)
                byRounds<EcbOp<false, true>::template At>(s->rounds, s, blocks, 16);
            else
                byRounds<EcbOp<false, false>::template At>(s->rounds, s, blocks, 16);
            for (int b = 0; b < 16; ++b)
                if (std::memcmp(blocks + 16 * b, answer.out, 16) != 0) return STATUS_SELFTEST;
            if (path == vaes)
                byRounds<EcbOp<true, true>::template At>(s->rounds, s, blocks, 16);
            else
                byRounds<EcbOp<true, false>::template At>(s->rounds, s, blocks, 16);
            for (int b = 0; b < 16; ++b)
                if (std::memcmp(blocks + 16 * b, plain, 16) != 0) return STATUS_SELFTEST;
        }
#endif
    }
    return STATUS_OK;
}

int init(ContextRecord* ctx) {
    if (ctx->algorithmState != nullptr || ctx->hashState != nullptr) return STATUS_INITED;
    if (int status = secureAlloc(&ctx->algorithmState, sizeof(AesState)); status < 0) return status;
    ctx->algorithmStateSize = static_cast<int>(sizeof(AesState));
    // No options: the key information record always carries the algorithm and mode.
    ctx->defaultParams = 1;
    return STATUS_OK;
}

// The key length alone chooses the variant; lengths between the three sizes have no cipher.
int initKey(ContextRecord* ctx) {
    const int length = ctx->keyLength;
    if (length != 16 && length != 24 && length != 32) return STATUS_BAD_ARG3;
    expandKey(contextState(ctx), ctx->key, length);
    return STATUS_OK;
}

// Key sizes 16 / 32 / 32: a key made by derivation or generation is an AES-256 key unless the
// caller asks for another length. IVs are one whole block.
constexpr AlgorithmCapability common = {.algorithm = ALGO_AES,
                                        .algorithmName = "AES",
                                        .rating = -1,
                                        .minKeySize = 16,
                                        .keySize = 32,
                                        .maxKeySize = 32,
                                        .minIVSize = 16,
                                        .ivSize = 16,
                                        .maxIVSize = 16,
                                        .selfTest = selfTest,
                                        .init = init,
                                        .end = endAlgorithmState,
                                        .initKey = initKey,
                                        .selfTestStatus = -1};

constexpr CipherRows makeRows() {
    CipherRows rows =
        blockCipherRows<portableEncryptBlock, portableDecryptBlock, kBlock>(common, 1);
    rows[0].encrypt = ecbRoutine<false>;
    rows[0].decrypt = ecbRoutine<true>;
    rows[1].encrypt = cbcEncryptRoutine;
    rows[1].decrypt = cbcDecryptRoutine;
    rows[2].encrypt = feedbackRoutine<true, false>;
    rows[2].decrypt = feedbackRoutine<true, true>;
    rows[3].encrypt = rows[3].decrypt = feedbackRoutine<false, false>;
    rows[4].encrypt = pcbcRoutine<false>;
    rows[4].decrypt = pcbcRoutine<true>;
    return rows;
}
constexpr CipherRows rows = makeRows();

} // namespace

extern const RowSet aesRows;
constinit const RowSet aesRows = {rows.data(), static_cast<int>(rows.size())};

bool setAesPortable(bool portableFlag) noexcept {
    return portableOnly.exchange(portableFlag, std::memory_order_relaxed);
}

bool setAesNarrow(bool narrow) noexcept {
    return narrowOnly.exchange(narrow, std::memory_order_relaxed);
}

int aesHardwarePaths() noexcept {
    return bestPath() - 1;
}

void aesSbox(std::uint8_t* bytes, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        const std::uint32_t y = subWord(bytes[i]);
        bytes[i] = static_cast<std::uint8_t>(y);
    }
}
