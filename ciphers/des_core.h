// ciphers/des_core.h: the DES computation itself: the standard's tables, the key schedule and
// one-block DES and triple DES, kept inline so that the mode loops take the rounds in whole.
//
// The halves live in an expanded form through all rounds: a 64-bit word whose byte 7 - j holds
// the six bits S-box j reads (the expansion of the standard). The round tables hold the
// expansion of the permuted S-box outputs, so a round is a key XOR, eight byte extractions and
// eight table loads, with no expansion or permutation step between rounds. The subkeys are kept
// in the same byte layout. The tables are indexed by data bytes, as in every table DES.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace des {

// The standard's tables, bit positions numbered from 1 at the most significant end.
inline constexpr std::uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

inline constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                        26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                        3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

inline constexpr std::uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                          10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                          63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                          14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

inline constexpr std::uint8_t kPc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

inline constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// The initial permutation, as input bit numbers; the final one is its inverse.
inline constexpr std::uint8_t kIp[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

// Bit n (from 1 at the top) of a width-bit value.
constexpr std::uint64_t bitOf(std::uint64_t v, int n, int width) noexcept {
    return (v >> (width - n)) & 1;
}

// The expansion: the six bits of group j (half bits 4j .. 4j+5, wrapping) into byte 7 - j.
constexpr std::uint64_t expand(std::uint32_t x) noexcept {
    const std::uint64_t d = (static_cast<std::uint64_t>(x) << 32) | x;
    std::uint64_t e = ((d >> 27) & 63) << 56;
    for (int j = 1; j < 8; ++j) e |= ((d >> (59 - 4 * j)) & 63) << (56 - 8 * j);
    return e;
}

// The inverse on an expanded value: each group's middle four bits are the half's nibble j.
constexpr std::uint32_t compress(std::uint64_t e) noexcept {
    std::uint32_t x = 0;
    for (int j = 0; j < 8; ++j)
        x |= static_cast<std::uint32_t>((e >> (57 - 8 * j)) & 15) << (28 - 4 * j);
    return x;
}

// Round table j: the expanded, permuted output of S-box j for each six-bit input.
constexpr std::array<std::array<std::uint64_t, 64>, 8> makeRoundTables() noexcept {
    std::array<std::array<std::uint64_t, 64>, 8> t{};
    for (int j = 0; j < 8; ++j) {
        for (int x = 0; x < 64; ++x) {
            const int row = ((x >> 4) & 2) | (x & 1), column = (x >> 1) & 15;
            const std::uint32_t s = static_cast<std::uint32_t>(kSbox[j][16 * row + column])
                                    << (28 - 4 * j);
            std::uint32_t p = 0;
            for (int i = 0; i < 32; ++i)
                p |= static_cast<std::uint32_t>(bitOf(s, kP[i], 32)) << (31 - i);
            t[static_cast<std::size_t>(j)][static_cast<std::size_t>(x)] = expand(p);
        }
    }
    return t;
}

alignas(64) inline constexpr std::array<std::array<std::uint64_t, 64>, 8> kRound =
    makeRoundTables();

// One key's sixteen subkeys in the expanded layout, in encryption order.
struct Schedule {
    std::uint64_t k[16];
};

// The standard key schedule from 8 key bytes (parity bits ignored).
inline void schedule(const std::uint8_t key[8], Schedule* s) noexcept {
    std::uint64_t k = 0;
    for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];
    std::uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        c = (c << 1) | static_cast<std::uint32_t>(bitOf(k, kPc1[i], 64));
        d = (d << 1) | static_cast<std::uint32_t>(bitOf(k, kPc1[28 + i], 64));
    }
    for (int r = 0; r < 16; ++r) {
        const int n = kShifts[r];
        c = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFF;
        d = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFF;
        const std::uint64_t cd = (static_cast<std::uint64_t>(c) << 28) | d;
        std::uint64_t sub = 0;
        for (int j = 0; j < 8; ++j) {
            std::uint64_t group = 0;
            for (int b = 0; b < 6; ++b) group = (group << 1) | bitOf(cd, kPc2[6 * j + b], 56);
            sub |= group << (56 - 8 * j);
        }
        s->k[r] = sub;
    }
}

// The value as computed: the compiler would otherwise re-associate a round's XORs into one
// serial chain through the eight table loads, a few cycles a round longer than a tree.
inline std::uint64_t pin(std::uint64_t v) noexcept {
#if defined(__GNUC__)
    asm("" : "+r"(v));
#endif
    return v;
}

// pre XOR the round function of x (a half already XORed with its subkey). The loads combine as
// a tree; pre, ready early, joins one of the first loads. With Bmi the five middle bytes come
// out in one bit-field extraction each instead of a shift and a zero extension (the results
// are the same), so every load starts one cycle after x.
template <bool Bmi = false>
[[gnu::always_inline]] inline std::uint64_t f(std::uint64_t x, std::uint64_t pre) noexcept {
    const auto& t = kRound;
    std::uint64_t b1 = (x >> 48) & 0xFF, b2 = (x >> 40) & 0xFF, b3 = (x >> 32) & 0xFF,
                  b4 = (x >> 24) & 0xFF, b5 = (x >> 16) & 0xFF;
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (Bmi) {
        asm("bextr %2, %1, %0" : "=r"(b1) : "r"(x), "r"(0x0830ULL));
        asm("bextr %2, %1, %0" : "=r"(b2) : "r"(x), "r"(0x0828ULL));
        asm("bextr %2, %1, %0" : "=r"(b3) : "r"(x), "r"(0x0820ULL));
        asm("bextr %2, %1, %0" : "=r"(b4) : "r"(x), "r"(0x0818ULL));
        asm("bextr %2, %1, %0" : "=r"(b5) : "r"(x), "r"(0x0810ULL));
    }
#endif
    const std::uint64_t a =
        pin(pin(pre ^ t[0][x >> 56]) ^ pin(t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF]));
    const std::uint64_t b = pin(pin(t[1][b1] ^ t[2][b2]) ^ t[3][b3]);
    const std::uint64_t c = pin(t[4][b4] ^ t[5][b5]);
    return pin(a ^ b) ^ c;
}

// Sixteen rounds on the expanded halves, subkeys forwards or backwards; on return l and r hold
// the two halves of the output before the final swap (l the one the final permutation takes
// second). A round's output comes out already XORed with the next subkey (the updated half's
// old value XOR that subkey joins the tree early), so from round to round the chain is the
// extraction, a load and the tree; the plain half follows off the chain.
template <bool Decrypt, bool Bmi = false>
[[gnu::always_inline]] inline void rounds(const Schedule& s, std::uint64_t& l,
                                          std::uint64_t& r) noexcept {
    constexpr auto at = [](int i) { return Decrypt ? 15 - i : i; };
    std::uint64_t x = r ^ s.k[at(0)];
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
        const std::uint64_t k1 = s.k[at(i + 1)];
        const std::uint64_t y = f<Bmi>(x, pin(l ^ k1));
        l = y ^ k1;
        if (i == 14) {
            r = f<Bmi>(y, r);
        } else {
            const std::uint64_t k2 = s.k[at(i + 2)];
            x = f<Bmi>(y, pin(r ^ k2));
            r = x ^ k2;
        }
    }
}

// The 8x8 bit transpose of a word (byte 0 the most significant).
inline std::uint64_t transpose8(std::uint64_t x) noexcept {
    std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x ^= t ^ (t << 28);
    return x;
}

// The bytes at even positions (from bit 0) of a word, gathered into 32 bits, and the inverse.
inline std::uint32_t gatherEven(std::uint64_t v) noexcept {
    v &= 0x00FF00FF00FF00FFULL;
    v = (v | (v >> 8)) & 0x0000FFFF0000FFFFULL;
    return static_cast<std::uint32_t>(v | (v >> 16));
}
inline std::uint64_t spreadEven(std::uint32_t x) noexcept {
    std::uint64_t v = x;
    v = (v | (v << 16)) & 0x0000FFFF0000FFFFULL;
    return (v | (v << 8)) & 0x00FF00FF00FF00FFULL;
}

// The initial permutation of a block read little-endian, straight into the two expanded halves:
// the word is the byte-reversed matrix, whose transpose has the left half in its odd bytes and
// the right half in its even ones. It is linear, so a mode that XORs blocks before or after the
// cipher can do so on this form.
[[gnu::always_inline]] inline void initialWord(std::uint64_t w, std::uint64_t& l,
                                               std::uint64_t& r) noexcept {
    const std::uint64_t z = transpose8(w);
    l = expand(gatherEven(z));
    r = expand(gatherEven(z >> 8));
}

// The final permutation of the preoutput (r first, then l), as a little-endian word. The
// initial permutation of that word is (r, l) again, so chained blocks need neither.
[[gnu::always_inline]] inline std::uint64_t finalWord(std::uint64_t l, std::uint64_t r) noexcept {
    return transpose8(spreadEven(compress(r)) | (spreadEven(compress(l)) << 8));
}

inline std::uint64_t loadWord(const std::uint8_t* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}
inline void storeWord(std::uint8_t* p, std::uint64_t w) noexcept {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    std::memcpy(p, &w, 8);
}

inline void initial(const std::uint8_t* block, std::uint64_t& l, std::uint64_t& r) noexcept {
    initialWord(loadWord(block), l, r);
}
inline void final(std::uint64_t l, std::uint64_t r, std::uint8_t* block) noexcept {
    storeWord(block, finalWord(l, r));
}

template <bool Decrypt> inline void crypt(const Schedule& s, std::uint8_t* block) noexcept {
    std::uint64_t l, r;
    initial(block, l, r);
    rounds<Decrypt>(s, l, r);
    final(l, r, block);
}

// Encrypt-decrypt-encrypt under a, b, c on the expanded halves; the inverse (Decrypt) runs c,
// b, a backwards. The permutations between the three cancel; the halves only change roles.
template <bool Decrypt, bool Bmi = false>
[[gnu::always_inline]] inline void rounds3(const Schedule& a, const Schedule& b, const Schedule& c,
                                           std::uint64_t& l, std::uint64_t& r) noexcept {
    rounds<Decrypt, Bmi>(Decrypt ? c : a, l, r);
    rounds<!Decrypt, Bmi>(b, r, l);
    rounds<Decrypt, Bmi>(Decrypt ? a : c, l, r);
}

template <bool Decrypt>
inline void crypt3(const Schedule& a, const Schedule& b, const Schedule& c,
                   std::uint8_t* block) noexcept {
    std::uint64_t l, r;
    initial(block, l, r);
    rounds3<Decrypt>(a, b, c, l, r);
    final(l, r, block);
}

} // namespace des
