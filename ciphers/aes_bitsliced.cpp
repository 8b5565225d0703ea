// ciphers/aes_bitsliced.cpp: the portable AES path: four blocks at once over bit planes, the
// S-box a Boolean circuit, so nothing branches on or indexes memory with key or data.
#include "ciphers/aes_internal.h"

namespace aes {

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

void portableEncryptBlocks(const void* state, std::uint8_t* data, std::size_t count) noexcept {
    portableBlocks<false>(state, data, count);
}
void portableDecryptBlocks(const void* state, std::uint8_t* data, std::size_t count) noexcept {
    portableBlocks<true>(state, data, count);
}
void portableEncryptBlock(const void* state, std::uint8_t* block) noexcept {
    slicedCrypt<false>(aesState(state), block, 1);
}
void portableDecryptBlock(const void* state, std::uint8_t* block) noexcept {
    slicedCrypt<true>(aesState(state), block, 1);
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
        portableDecryptBlocks(state, data, static_cast<std::size_t>(n));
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
        blockCipherRows<portableEncryptBlock, portableDecryptBlock, portableEncryptBlocks,
                        portableDecryptBlocks, kBlock>(AlgorithmCapability{}, 1);
    rows[4].decrypt = portablePcbcDecrypt;
    return rows;
}

constinit const CipherRows portableRows = makePortableRows();

} // namespace aes
