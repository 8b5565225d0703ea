// ciphers/des_bitslice.h: bitsliced DES over a vector type: 64 vectors hold one bit position of
// 64 x (qword lanes of V) blocks each, so every S-box is a circuit of bitwise operations with no
// table and no data-dependent address. Included by the files built for one instruction set each.
//
// V provides: load/store of sizeof(V) bytes, zero(), ones(), set1(uint64), broadcast32(mask),
// operators ^ and &, shl<n>/shr<n> on 64-bit lanes and tern<imm>(a, b, c) (see des_sboxes.h).
#pragma once

#include "ciphers/des_core.h"
#include "ciphers/des_sboxes.h"

namespace des {

// Bit position, in a block read as a little-endian 64-bit word, of the standard's bit n.
constexpr int wordBit(int n) noexcept {
    return 8 * ((n - 1) / 8) + 7 - ((n - 1) % 8);
}

// For each S-box input, the half bit it reads (the expansion); for each output, the half bit it
// is XORed into (the permutation's inverse).
struct BitsliceMaps {
    std::uint8_t e[48];
    std::uint8_t p[32];
    std::uint8_t ip[64];
};
constexpr BitsliceMaps makeBitsliceMaps() noexcept {
    BitsliceMaps m{};
    for (int j = 0; j < 8; ++j)
        for (int b = 0; b < 6; ++b)
            m.e[6 * j + b] = static_cast<std::uint8_t>((4 * j + b + 31) % 32);
    for (int i = 0; i < 32; ++i) m.p[kP[i] - 1] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 64; ++i) m.ip[i] = static_cast<std::uint8_t>(wordBit(kIp[i]));
    return m;
}
inline constexpr BitsliceMaps kMaps = makeBitsliceMaps();

template <class V> struct Bitslice {
    static constexpr int kBlocks = 8 * static_cast<int>(sizeof(V)); // 64 per qword lane

    // In place, on 64 rows of sizeof(V) bytes: the 64x64 bit transpose within each qword lane.
    static void transpose(V* x) noexcept {
        transposeStep<32>(x, 0x00000000FFFFFFFFULL);
        transposeStep<16>(x, 0x0000FFFF0000FFFFULL);
        transposeStep<8>(x, 0x00FF00FF00FF00FFULL);
        transposeStep<4>(x, 0x0F0F0F0F0F0F0F0FULL);
        transposeStep<2>(x, 0x3333333333333333ULL);
        transposeStep<1>(x, 0x5555555555555555ULL);
    }

    template <int S> static void transposeStep(V* x, std::uint64_t maskBits) noexcept {
        const V mask = V::set1(maskBits);
        for (int j = 0; j < 64; ++j) {
            if ((j & S) != 0) continue;
            const V t = (V::template shr<S>(x[j]) ^ x[j + S]) & mask;
            x[j + S] = x[j + S] ^ t;
            x[j] = x[j] ^ V::template shl<S>(t);
        }
    }

    template <int J> static void sbox(V* l, const V* r, const std::uint32_t* k) noexcept {
        constexpr const std::uint8_t* e = kMaps.e + 6 * J;
        const V a0 = r[e[0]] ^ V::broadcast32(k[6 * J]),
                a1 = r[e[1]] ^ V::broadcast32(k[6 * J + 1]),
                a2 = r[e[2]] ^ V::broadcast32(k[6 * J + 2]),
                a3 = r[e[3]] ^ V::broadcast32(k[6 * J + 3]),
                a4 = r[e[4]] ^ V::broadcast32(k[6 * J + 4]),
                a5 = r[e[5]] ^ V::broadcast32(k[6 * J + 5]);
        constexpr const std::uint8_t* p = kMaps.p + 4 * J;
        V& o0 = l[p[0]];
        V& o1 = l[p[1]];
        V& o2 = l[p[2]];
        V& o3 = l[p[3]];
        if constexpr (J == 0) sbox0(a0, a1, a2, a3, a4, a5, o0, o1, o2, o3);
        if constexpr (J == 1) sbox1(a0, a1, a2, a3, a4, a5, o0, o1, o2, o3);
        if constexpr (J == 2) sbox2(a0, a1, a2, a3, a4, a5, o0, o1, o2, o3);
        if constexpr (J == 3) sbox3(a0, a1, a2, a3, a4, a5, o0, o1, o2, o3);
        if constexpr (J == 4) sbox4(a0, a1, a2, a3, a4, a5, o0, o1, o2, o3);
        if constexpr (J == 5) sbox5(a0, a1, a2, a3, a4, a5, o0, o1, o2, o3);
        if constexpr (J == 6) sbox6(a0, a1, a2, a3, a4, a5, o0, o1, o2, o3);
        if constexpr (J == 7) sbox7(a0, a1, a2, a3, a4, a5, o0, o1, o2, o3);
    }

    // One round: l ^= f(r) under the 48 subkey masks k.
    static void round(V* l, const V* r, const std::uint32_t* k) noexcept {
        sbox<0>(l, r, k);
        sbox<1>(l, r, k);
        sbox<2>(l, r, k);
        sbox<3>(l, r, k);
        sbox<4>(l, r, k);
        sbox<5>(l, r, k);
        sbox<6>(l, r, k);
        sbox<7>(l, r, k);
    }

    // kBlocks blocks in place through `count` DES passes, pass d under the 16 x 48 subkey masks
    // at masks + 768 d (already in the pass's direction; all ones for a set key bit). Between
    // passes the permutations cancel, so only the halves change roles.
    static void crypt(const std::uint32_t* masks, int count, std::uint8_t* blocks) noexcept {
        V x[64];
        for (int i = 0; i < 64; ++i) x[i] = V::load(blocks + i * sizeof(V));
        transpose(x);
        V a[32], b[32];
        for (int i = 0; i < 32; ++i) {
            a[i] = x[kMaps.ip[i]];
            b[i] = x[kMaps.ip[32 + i]];
        }
        V* l = a;
        V* r = b;
        for (int d = 0; d < count; ++d) {
            for (int i = 0; i < 16; ++i) {
                round(l, r, masks + 48 * (16 * d + i));
                V* t = l;
                l = r;
                r = t;
            }
            V* t = l; // undo the last exchange: the preoutput, or the next pass's halves
            l = r;
            r = t;
        }
        for (int i = 0; i < 32; ++i) {
            x[kMaps.ip[i]] = l[i];
            x[kMaps.ip[32 + i]] = r[i];
        }
        transpose(x);
        for (int i = 0; i < 64; ++i) V::store(blocks + i * sizeof(V), x[i]);
        // The halves are key-dependent intermediate state.
        std::memset(static_cast<void*>(x), 0, sizeof x);
        std::memset(static_cast<void*>(a), 0, sizeof a);
        std::memset(static_cast<void*>(b), 0, sizeof b);
        asm volatile("" : : "r"(x), "r"(a), "r"(b) : "memory");
    }
};

} // namespace des
