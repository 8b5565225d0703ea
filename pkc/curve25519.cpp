// pkc/curve25519.cpp: arithmetic mod 2^255 - 19 (five 51-bit limbs), the X25519 ladder, the
// Edwards group of Ed25519, its fixed-base tables and the scalars mod L.
// Secret scalars reach only the ladder's masked swaps and the fixed-base masked selection; the
// double-scalar multiplication of verification works on public values and branches on them.
#include "pkc/curve25519.h"

#include "core/bytes.h"
#include "hashes/hashes.h"
#include "pkc/safegcd.h"

#include <cstring>

namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;
constexpr u64 kMask51 = (u64{1} << 51) - 1;

// A field element: value = sum v[i] 2^(51 i). Outputs of mul, sqr, sub, carry and fromBytes have
// limbs below 2^51 + 2^13; add leaves them below 2^53, which every operation takes as input
// (sub as its subtrahend only while below 4p's limbs, about 2^53).
struct Fe {
    u64 v[5];
};

constexpr Fe feOne = {{1, 0, 0, 0, 0}};
constexpr Fe feD = {
    {0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
constexpr Fe feD2 = {
    {0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
constexpr Fe feSqrtM1 = {
    {0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};
constexpr Fe baseX = {
    {0x62d608f25d51a, 0x412a4b4f6592a, 0x75b7171a4b31d, 0x1ff60527118fe, 0x216936d3cd6e5}};
constexpr Fe baseY = {
    {0x6666666666658, 0x4cccccccccccc, 0x1999999999999, 0x3333333333333, 0x6666666666666}};

inline void feCarry(Fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    r1 += static_cast<u64>(r0 >> 51);
    u64 h0 = static_cast<u64>(r0) & kMask51;
    r2 += static_cast<u64>(r1 >> 51);
    const u64 h1 = static_cast<u64>(r1) & kMask51;
    r3 += static_cast<u64>(r2 >> 51);
    const u64 h2 = static_cast<u64>(r2) & kMask51;
    r4 += static_cast<u64>(r3 >> 51);
    const u64 h3 = static_cast<u64>(r3) & kMask51;
    h0 += 19 * static_cast<u64>(r4 >> 51);
    const u64 h4 = static_cast<u64>(r4) & kMask51;
    h.v[0] = h0 & kMask51;
    h.v[1] = h1 + (h0 >> 51);
    h.v[2] = h2;
    h.v[3] = h3;
    h.v[4] = h4;
}

// f g for a g whose limbs times 19 (g19) are at hand: the ladder multiplies by the same base
// point at every step.
inline void feMul19(Fe& h, const Fe& f, const Fe& g, const Fe& g19) {
    const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const u64 g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    const u64 g1_19 = g19.v[1], g2_19 = g19.v[2], g3_19 = g19.v[3], g4_19 = g19.v[4];
    const u128 r0 =
        u128{f0} * g0 + u128{f1} * g4_19 + u128{f2} * g3_19 + u128{f3} * g2_19 + u128{f4} * g1_19;
    const u128 r1 =
        u128{f0} * g1 + u128{f1} * g0 + u128{f2} * g4_19 + u128{f3} * g3_19 + u128{f4} * g2_19;
    const u128 r2 =
        u128{f0} * g2 + u128{f1} * g1 + u128{f2} * g0 + u128{f3} * g4_19 + u128{f4} * g3_19;
    const u128 r3 =
        u128{f0} * g3 + u128{f1} * g2 + u128{f2} * g1 + u128{f3} * g0 + u128{f4} * g4_19;
    const u128 r4 = u128{f0} * g4 + u128{f1} * g3 + u128{f2} * g2 + u128{f3} * g1 + u128{f4} * g0;
    feCarry(h, r0, r1, r2, r3, r4);
}

inline void feTimes19(Fe& h, const Fe& g) {
    for (int i = 0; i < 5; ++i) h.v[i] = 19 * g.v[i];
}

inline void feMul(Fe& h, const Fe& f, const Fe& g) {
    Fe g19;
    feTimes19(g19, g);
    feMul19(h, f, g, g19);
}

inline void feSqr(Fe& h, const Fe& f) {
    const u64 f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const u64 d0 = 2 * f0, d1 = 2 * f1, d3 = 2 * f3;
    const u64 f3_19 = 19 * f3, f4_19 = 19 * f4, d2 = 2 * f2;
    const u128 r0 = u128{f0} * f0 + u128{d1} * f4_19 + u128{d2} * f3_19;
    const u128 r1 = u128{d0} * f1 + u128{f3} * f3_19 + u128{d2} * f4_19;
    const u128 r2 = u128{d0} * f2 + u128{f1} * f1 + u128{d3} * f4_19;
    const u128 r3 = u128{d0} * f3 + u128{d1} * f2 + u128{f4} * f4_19;
    const u128 r4 = u128{d0} * f4 + u128{d1} * f3 + u128{f2} * f2;
    feCarry(h, r0, r1, r2, r3, r4);
}

inline void feSqrN(Fe& h, const Fe& f, int n) {
    feSqr(h, f);
    for (int i = 1; i < n; ++i) feSqr(h, h);
}

inline void feMulSmall(Fe& h, const Fe& f, u64 k) {
    feCarry(h, u128{f.v[0]} * k, u128{f.v[1]} * k, u128{f.v[2]} * k, u128{f.v[3]} * k,
            u128{f.v[4]} * k);
}

// f k + g, carried, for a small k.
inline void feMulSmallAdd(Fe& h, const Fe& f, u64 k, const Fe& g) {
    feCarry(h, u128{f.v[0]} * k + g.v[0], u128{f.v[1]} * k + g.v[1], u128{f.v[2]} * k + g.v[2],
            u128{f.v[3]} * k + g.v[3], u128{f.v[4]} * k + g.v[4]);
}

inline void feAdd(Fe& h, const Fe& f, const Fe& g) {
    for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

// f + 4p - g, carried.
inline void feSub(Fe& h, const Fe& f, const Fe& g) {
    constexpr u64 p4low = 0x1FFFFFFFFFFFB4, p4 = 0x1FFFFFFFFFFFFC;
    const u64 r0 = f.v[0] + p4low - g.v[0], r1 = f.v[1] + p4 - g.v[1], r2 = f.v[2] + p4 - g.v[2],
              r3 = f.v[3] + p4 - g.v[3], r4 = f.v[4] + p4 - g.v[4];
    feCarry(h, r0, r1, r2, r3, r4);
}

// f + 2p - g, not carried: for subtrahends below 2^52 (outputs of mul, sqr and carry), giving
// limbs below 2^53.
inline void feSubLoose(Fe& h, const Fe& f, const Fe& g) {
    constexpr u64 p2low = 0xFFFFFFFFFFFDA, p2 = 0xFFFFFFFFFFFFE;
    h.v[0] = f.v[0] + p2low - g.v[0];
    for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + p2 - g.v[i];
}

inline void feNeg(Fe& h, const Fe& f) {
    feSub(h, Fe{}, f);
}

// h = g where flag is 1, unchanged where 0.
inline void feCmov(Fe& h, const Fe& g, u64 flag) {
    const u64 mask = 0 - flag;
    for (int i = 0; i < 5; ++i) h.v[i] ^= mask & (h.v[i] ^ g.v[i]);
}

inline void feCswap(Fe& f, Fe& g, u64 flag) {
    const u64 mask = 0 - flag;
    for (int i = 0; i < 5; ++i) {
        const u64 x = mask & (f.v[i] ^ g.v[i]);
        f.v[i] ^= x;
        g.v[i] ^= x;
    }
}

void feFromBytes(Fe& h, const std::uint8_t s[32]) {
    const u64 w0 = load64le(s), w1 = load64le(s + 8), w2 = load64le(s + 16), w3 = load64le(s + 24);
    h.v[0] = w0 & kMask51;
    h.v[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
    h.v[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
    h.v[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
    h.v[4] = (w3 >> 12) & kMask51; // the top bit is not part of the value
}

// The unique representative below p, little-endian.
void feToBytes(std::uint8_t s[32], const Fe& f) {
    Fe h;
    feCarry(h, f.v[0], f.v[1], f.v[2], f.v[3], f.v[4]);
    // h < 2^255 + small: q = 1 exactly when h >= p.
    u64 q = (h.v[0] + 19) >> 51;
    q = (h.v[1] + q) >> 51;
    q = (h.v[2] + q) >> 51;
    q = (h.v[3] + q) >> 51;
    q = (h.v[4] + q) >> 51;
    u64 t0 = h.v[0] + 19 * q;
    u64 t1 = h.v[1] + (t0 >> 51);
    t0 &= kMask51;
    u64 t2 = h.v[2] + (t1 >> 51);
    t1 &= kMask51;
    u64 t3 = h.v[3] + (t2 >> 51);
    t2 &= kMask51;
    u64 t4 = h.v[4] + (t3 >> 51);
    t3 &= kMask51;
    t4 &= kMask51;
    store64le(s, t0 | (t1 << 51));
    store64le(s + 8, (t1 >> 13) | (t2 << 38));
    store64le(s + 16, (t2 >> 26) | (t3 << 25));
    store64le(s + 24, (t3 >> 39) | (t4 << 12));
}

bool feIsZero(const Fe& f) {
    std::uint8_t s[32];
    feToBytes(s, f);
    std::uint8_t acc = 0;
    for (std::uint8_t b : s) acc |= b;
    return acc == 0;
}

int feIsNegative(const Fe& f) {
    std::uint8_t s[32];
    feToBytes(s, f);
    return s[0] & 1;
}

// z^(2^250 - 1), and z^11 on the side: the common stem of inversion and the square root.
void fePow2250(Fe& out, Fe& z11, const Fe& z) {
    Fe z2, z9, t, a, b;
    feSqr(z2, z);
    feSqrN(t, z2, 2);
    feMul(z9, t, z);
    feMul(z11, z9, z2);
    feSqr(t, z11);
    feMul(a, t, z9); // 2^5 - 1
    feSqrN(t, a, 5);
    feMul(a, t, a); // 2^10 - 1
    feSqrN(t, a, 10);
    feMul(b, t, a); // 2^20 - 1
    feSqrN(t, b, 20);
    feMul(t, t, b); // 2^40 - 1
    feSqrN(t, t, 10);
    feMul(a, t, a); // 2^50 - 1
    feSqrN(t, a, 50);
    feMul(b, t, a); // 2^100 - 1
    feSqrN(t, b, 100);
    feMul(t, t, b); // 2^200 - 1
    feSqrN(t, t, 50);
    feMul(out, t, a); // 2^250 - 1
}

// z^-1 (0 for 0) by divsteps on the canonical value, in constant time.
constexpr u64 kP25519[4] = {0xffffffffffffffedu, ~u64(0), ~u64(0), ~u64(0) >> 1};
constexpr safegcd::InverseModulus kInverse25519 = safegcd::makeInverseModulus(kP25519);

void feInvert(Fe& out, const Fe& z) {
    std::uint8_t s[32];
    u64 w[4];
    feToBytes(s, z);
    for (int i = 0; i < 4; ++i) w[i] = load64le(s + 8 * i);
    safegcd::inverse(w, w, kInverse25519);
    for (int i = 0; i < 4; ++i) store64le(s + 8 * i, w[i]);
    feFromBytes(out, s);
    wipe(s, sizeof s);
    wipe(w, sizeof w);
}

void fePow22523(Fe& out, const Fe& z) {
    Fe t, z11;
    fePow2250(t, z11, z);
    feSqrN(t, t, 2);
    feMul(out, t, z); // 2^252 - 3
}

// ---------------------------------------------------------------------------------------------
// The X25519 ladder

// (x2 : z2) = k (x1 : 1) for a clamped k (bit 254 set, bits 0 to 2 clear).
void ladder(Fe& x2, Fe& z2, const std::uint8_t k[32], const Fe& x1) {
    Fe x3 = x1, z3 = feOne, a, aa, b, bb, e, c, d, da, cb, x1_19;
    feTimes19(x1_19, x1);
    x2 = feOne;
    z2 = Fe{};
    u64 swap = 0;
    for (int t = 254; t >= 3; --t) {
        const u64 bit = (k[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        feCswap(x2, x3, swap);
        feCswap(z2, z3, swap);
        swap = bit;
        feAdd(a, x2, z2);
        feSubLoose(b, x2, z2);
        feAdd(c, x3, z3);
        feSubLoose(d, x3, z3);
        feSqr(aa, a);
        feSqr(bb, b);
        feMul(da, d, a);
        feMul(cb, c, b);
        feSubLoose(e, aa, bb);
        feAdd(x3, da, cb);
        feSubLoose(z3, da, cb);
        feSqr(x3, x3);
        feSqr(z3, z3);
        feMul19(z3, z3, x1, x1_19);
        feMul(x2, aa, bb);
        feMulSmallAdd(b, e, 121665, aa);
        feMul(z2, e, b);
    }
    feCswap(x2, x3, swap);
    feCswap(z2, z3, swap);
    // The three low bits of a clamped scalar are zero: three doublings, without the sum.
    for (int t = 0; t < 3; ++t) {
        feAdd(a, x2, z2);
        feSubLoose(b, x2, z2);
        feSqr(aa, a);
        feSqr(bb, b);
        feSubLoose(e, aa, bb);
        feMul(x2, aa, bb);
        feMulSmallAdd(b, e, 121665, aa);
        feMul(z2, e, b);
    }
}

void clamp(std::uint8_t k[32], const std::uint8_t scalar[32]) {
    std::memcpy(k, scalar, 32);
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
}

// ---------------------------------------------------------------------------------------------
// The Edwards group: -x^2 + y^2 = 1 + d x^2 y^2.

struct P2 { // (X : Y : Z)
    Fe X, Y, Z;
};
struct P3 { // extended: x = X/Z, y = Y/Z, xy = T/Z
    Fe X, Y, Z, T;
};
struct P1P1 { // completed: x = X/Z, y = Y/T
    Fe X, Y, Z, T;
};
struct Precomp { // affine: y + x, y - x, 2dxy
    Fe yPlusX, yMinusX, xy2d;
};
struct Cached {
    Fe yPlusX, yMinusX, Z, T2d;
};

void toP2(P2& r, const P1P1& p) {
    feMul(r.X, p.X, p.T);
    feMul(r.Y, p.Y, p.Z);
    feMul(r.Z, p.Z, p.T);
}

void toP3(P3& r, const P1P1& p) {
    feMul(r.X, p.X, p.T);
    feMul(r.Y, p.Y, p.Z);
    feMul(r.Z, p.Z, p.T);
    feMul(r.T, p.X, p.Y);
}

void toCached(Cached& r, const P3& p) {
    feAdd(r.yPlusX, p.Y, p.X);
    feSub(r.yMinusX, p.Y, p.X);
    r.Z = p.Z;
    feMul(r.T2d, p.T, feD2);
}

void dbl(P1P1& r, const P2& p) {
    Fe t0;
    feSqr(r.X, p.X);
    feSqr(r.Z, p.Y);
    feSqr(r.T, p.Z);
    feAdd(r.T, r.T, r.T);
    feAdd(r.Y, p.X, p.Y);
    feSqr(t0, r.Y);
    feAdd(r.Y, r.Z, r.X);
    feSub(r.Z, r.Z, r.X);
    feSub(r.X, t0, r.Y);
    feSub(r.T, r.T, r.Z);
}

void dbl(P1P1& r, const P3& p) {
    dbl(r, P2{p.X, p.Y, p.Z});
}

// r = p + q (sign 1) or p - q (sign -1), q cached; the sign is public.
void addCached(P1P1& r, const P3& p, const Cached& q, bool subtract) {
    Fe t0;
    feAdd(r.X, p.Y, p.X);
    feSub(r.Y, p.Y, p.X);
    feMul(r.Z, r.X, subtract ? q.yMinusX : q.yPlusX);
    feMul(r.Y, r.Y, subtract ? q.yPlusX : q.yMinusX);
    feMul(r.T, q.T2d, p.T);
    feMul(r.X, p.Z, q.Z);
    feAdd(t0, r.X, r.X);
    feSub(r.X, r.Z, r.Y);
    feAdd(r.Y, r.Z, r.Y);
    if (subtract) {
        feSub(r.Z, t0, r.T);
        feAdd(r.T, t0, r.T);
    } else {
        feAdd(r.Z, t0, r.T);
        feSub(r.T, t0, r.T);
    }
}

// r = p + q for q affine; a negated q is passed with its two sums swapped and xy2d negated.
void addPrecomp(P1P1& r, const P3& p, const Precomp& q) {
    Fe t0;
    feAdd(r.X, p.Y, p.X);
    feSub(r.Y, p.Y, p.X);
    feMul(r.Z, r.X, q.yPlusX);
    feMul(r.Y, r.Y, q.yMinusX);
    feMul(r.T, q.xy2d, p.T);
    feAdd(t0, p.Z, p.Z);
    feSub(r.X, r.Z, r.Y);
    feAdd(r.Y, r.Z, r.Y);
    feAdd(r.Z, t0, r.T);
    feSub(r.T, t0, r.T);
}

void subPrecomp(P1P1& r, const P3& p, const Precomp& q) {
    Fe t0;
    feAdd(r.X, p.Y, p.X);
    feSub(r.Y, p.Y, p.X);
    feMul(r.Z, r.X, q.yMinusX);
    feMul(r.Y, r.Y, q.yPlusX);
    feMul(r.T, q.xy2d, p.T);
    feAdd(t0, p.Z, p.Z);
    feSub(r.X, r.Z, r.Y);
    feAdd(r.Y, r.Z, r.Y);
    feSub(r.Z, t0, r.T);
    feAdd(r.T, t0, r.T);
}

void setIdentity(P3& p) {
    p.X = Fe{};
    p.Y = feOne;
    p.Z = feOne;
    p.T = Fe{};
}

void encodePoint(std::uint8_t s[32], const Fe& X, const Fe& Y, const Fe& Z) {
    Fe recip, x, y;
    feInvert(recip, Z);
    feMul(x, X, recip);
    feMul(y, Y, recip);
    feToBytes(s, y);
    s[31] = static_cast<std::uint8_t>(s[31] ^ (feIsNegative(x) << 7));
}

// Strict decoding (public data): y below p, x recovered, x = 0 with the sign bit set refused.
bool decodePoint(P3& p, const std::uint8_t s[32]) {
    std::uint8_t canonical[32];
    feFromBytes(p.Y, s);
    feToBytes(canonical, p.Y);
    canonical[31] = static_cast<std::uint8_t>(canonical[31] | (s[31] & 0x80));
    if (std::memcmp(canonical, s, 32) != 0) return false; // y >= p
    Fe u, v, v3, vxx, check;
    p.Z = feOne;
    feSqr(u, p.Y);
    feMul(v, u, feD);
    feSub(u, u, p.Z); // y^2 - 1
    feAdd(v, v, p.Z); // d y^2 + 1
    feSqr(v3, v);
    feMul(v3, v3, v); // v^3
    feSqr(p.X, v3);
    feMul(p.X, p.X, v);
    feMul(p.X, p.X, u); // u v^7
    fePow22523(p.X, p.X);
    feMul(p.X, p.X, v3);
    feMul(p.X, p.X, u); // u v^3 (u v^7)^((p-5)/8)
    feSqr(vxx, p.X);
    feMul(vxx, vxx, v);
    feSub(check, vxx, u);
    if (!feIsZero(check)) {
        feAdd(check, vxx, u);
        if (!feIsZero(check)) return false; // not a square: no point with this y
        feMul(p.X, p.X, feSqrtM1);
    }
    const int sign = s[31] >> 7;
    if (feIsZero(p.X) && sign == 1) return false;
    if (feIsNegative(p.X) != sign) feNeg(p.X, p.X);
    feMul(p.T, p.X, p.Y);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Tables, made once per process: base[i][j] = (j + 1) 256^i B for the constant-time fixed-base
// multiplication, and odd[j] = (2j + 1) B for verification.

struct Tables {
    Precomp base[32][8];
    Precomp odd[64];
    Tables();
};

void toPrecomp(Precomp* out, const P3* points, int n) {
    // One inversion for all: Montgomery's trick over the Z coordinates.
    Fe prefix[256], acc = feOne, inv;
    for (int i = 0; i < n; ++i) {
        prefix[i] = acc;
        feMul(acc, acc, points[i].Z);
    }
    feInvert(inv, acc);
    for (int i = n - 1; i >= 0; --i) {
        Fe zinv, x, y;
        feMul(zinv, inv, prefix[i]);
        feMul(inv, inv, points[i].Z);
        feMul(x, points[i].X, zinv);
        feMul(y, points[i].Y, zinv);
        feAdd(out[i].yPlusX, y, x);
        feSub(out[i].yMinusX, y, x);
        feMul(out[i].xy2d, x, y);
        feMul(out[i].xy2d, out[i].xy2d, feD2);
    }
}

Tables::Tables() {
    static P3 points[256];
    P3 row;
    row.X = baseX;
    row.Y = baseY;
    row.Z = feOne;
    feMul(row.T, baseX, baseY);
    P1P1 t;
    for (int i = 0; i < 32; ++i) {
        Cached c;
        toCached(c, row);
        points[8 * i] = row;
        for (int j = 1; j < 8; ++j) {
            addCached(t, points[8 * i + j - 1], c, false);
            toP3(points[8 * i + j], t);
        }
        for (int k = 0; k < 8; ++k) { // 256 row
            dbl(t, row);
            toP3(row, t);
        }
    }
    toPrecomp(&base[0][0], points, 256);
    P3 b, b2;
    b.X = baseX;
    b.Y = baseY;
    b.Z = feOne;
    feMul(b.T, baseX, baseY);
    dbl(t, b);
    toP3(b2, t);
    Cached c2;
    toCached(c2, b2);
    points[0] = b;
    for (int j = 1; j < 64; ++j) {
        addCached(t, points[j - 1], c2, false);
        toP3(points[j], t);
    }
    toPrecomp(odd, points, 64);
}

const Tables& tables() {
    static const Tables t; // thread-safe first use
    return t;
}

inline u64 ctEqual8(unsigned a, unsigned b) {
    const u64 x = a ^ b;
    return (x - 1) >> 63;
}

// t = b 256^pos B for b in -8..8, in constant time: every entry is read.
void selectBase(Precomp& t, int pos, int b) {
    const Precomp* row = tables().base[pos];
    const u64 negative = static_cast<u64>(static_cast<unsigned>(b) >> 31);
    const unsigned babs = static_cast<unsigned>(b - ((-static_cast<int>(negative) & b) * 2));
    t.yPlusX = feOne;
    t.yMinusX = feOne;
    t.xy2d = Fe{};
    for (unsigned j = 0; j < 8; ++j) {
        const u64 hit = ctEqual8(babs, j + 1);
        feCmov(t.yPlusX, row[j].yPlusX, hit);
        feCmov(t.yMinusX, row[j].yMinusX, hit);
        feCmov(t.xy2d, row[j].xy2d, hit);
    }
    Fe negXy;
    feNeg(negXy, t.xy2d);
    feCswap(t.yPlusX, t.yMinusX, negative);
    feCmov(t.xy2d, negXy, negative);
}

// h = [a]B for a below 2^255, in constant time.
void scalarMulBase(P3& h, const std::uint8_t a[32]) {
    signed char e[64];
    for (int i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<signed char>(a[i] & 15);
        e[2 * i + 1] = static_cast<signed char>(a[i] >> 4);
    }
    int carry = 0; // digits into -8..8
    for (int i = 0; i < 63; ++i) {
        int v = e[i] + carry;
        carry = (v + 8) >> 4;
        e[i] = static_cast<signed char>(v - carry * 16);
    }
    e[63] = static_cast<signed char>(e[63] + carry);
    setIdentity(h);
    P1P1 r;
    P2 s;
    Precomp t;
    for (int i = 1; i < 64; i += 2) {
        selectBase(t, i / 2, e[i]);
        addPrecomp(r, h, t);
        toP3(h, r);
    }
    dbl(r, h);
    toP2(s, r);
    dbl(r, s);
    toP2(s, r);
    dbl(r, s);
    toP2(s, r);
    dbl(r, s);
    toP3(h, r);
    for (int i = 0; i < 64; i += 2) {
        selectBase(t, i / 2, e[i]);
        addPrecomp(r, h, t);
        toP3(h, r);
    }
    wipe(e, sizeof e);
}

// Width-w signed digits (odd, below 2^(w-1) in magnitude) of a scalar below 2^253.
void slide(signed char r[256], const std::uint8_t a[32], int w) {
    const int limit = (1 << (w - 1)) - 1;
    for (int i = 0; i < 256; ++i) r[i] = static_cast<signed char>((a[i >> 3] >> (i & 7)) & 1);
    for (int i = 0; i < 256; ++i) {
        if (r[i] == 0) continue;
        for (int b = 1; b <= w + 1 && i + b < 256; ++b) {
            if (r[i + b] == 0) continue;
            const int shifted = r[i + b] * (1 << b);
            if (r[i] + shifted <= limit) {
                r[i] = static_cast<signed char>(r[i] + shifted);
                r[i + b] = 0;
            } else if (r[i] - shifted >= -limit) {
                r[i] = static_cast<signed char>(r[i] - shifted);
                for (int k = i + b; k < 256; ++k) {
                    if (r[k] == 0) {
                        r[k] = 1;
                        break;
                    }
                    r[k] = 0;
                }
            } else {
                break;
            }
        }
    }
}

// r = [a]A + [b]B, variable time (public scalars and points).
void doubleScalarMul(P3& out, const std::uint8_t a[32], const P3& A, const std::uint8_t b[32]) {
    signed char aslide[256], bslide[256];
    slide(aslide, a, 5);
    slide(bslide, b, 8);
    Cached ai[8];
    P1P1 t;
    P3 a2, u;
    toCached(ai[0], A);
    dbl(t, A);
    toP3(a2, t);
    for (int i = 1; i < 8; ++i) {
        addCached(t, a2, ai[i - 1], false); // (2i + 1) A
        toP3(u, t);
        toCached(ai[i], u);
    }
    const Precomp* bi = tables().odd;
    int i = 255;
    while (i >= 0 && aslide[i] == 0 && bslide[i] == 0) --i;
    setIdentity(out);
    P2 r{out.X, out.Y, out.Z};
    for (; i >= 0; --i) {
        dbl(t, r);
        if (aslide[i] != 0 || bslide[i] != 0) {
            toP3(u, t);
            if (aslide[i] > 0) {
                addCached(t, u, ai[aslide[i] / 2], false);
                toP3(u, t);
            } else if (aslide[i] < 0) {
                addCached(t, u, ai[-aslide[i] / 2], true);
                toP3(u, t);
            }
            if (bslide[i] > 0) {
                addPrecomp(t, u, bi[bslide[i] / 2]);
            } else if (bslide[i] < 0) {
                subPrecomp(t, u, bi[-bslide[i] / 2]);
            } else {
                // the A addition's result is already in u
                r = P2{u.X, u.Y, u.Z};
                continue;
            }
        }
        toP2(r, t);
    }
    out.X = r.X;
    out.Y = r.Y;
    out.Z = r.Z;
}

// ---------------------------------------------------------------------------------------------
// Scalars mod L = 2^252 + 27742317777372353535851937790883648493, four 64-bit words.

constexpr u64 kL[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};
constexpr u64 kMu[5] = {0xed9ce5a30a2c131b, 0x2106215d086329a7, 0xffffffffffffffeb,
                        0xffffffffffffffff, 0xf}; // floor(2^512 / L)

// r = x mod L for x below 2^512 (eight words), by Barrett's reduction, in constant time.
void scReduceWords(u64 r[4], const u64 x[8]) {
    u64 q2[10] = {};
    for (int i = 0; i < 5; ++i) { // q1 = x >> 192, times mu
        u64 carry = 0;
        for (int j = 0; j < 5; ++j) {
            const u128 t = u128{x[3 + i]} * kMu[j] + q2[i + j] + carry;
            q2[i + j] = static_cast<u64>(t);
            carry = static_cast<u64>(t >> 64);
        }
        q2[i + 5] = carry;
    }
    const u64* q3 = q2 + 5; // q2 >> 320
    u64 qL[5] = {};         // q3 L mod 2^320
    for (int i = 0; i < 5; ++i) {
        u64 carry = 0;
        for (int j = 0; i + j < 5 && j < 4; ++j) {
            const u128 t = u128{q3[i]} * kL[j] + qL[i + j] + carry;
            qL[i + j] = static_cast<u64>(t);
            carry = static_cast<u64>(t >> 64);
        }
        if (i + 4 < 5) qL[i + 4] += carry;
    }
    u64 rr[5];
    u64 borrow = 0;
    for (int i = 0; i < 5; ++i) {
        const u128 t = u128{x[i]} - qL[i] - borrow;
        rr[i] = static_cast<u64>(t);
        borrow = static_cast<u64>(t >> 64) & 1;
    }
    for (int round = 0; round < 2; ++round) { // rr < 3L: subtract L while it fits, masked
        u64 s[5];
        borrow = 0;
        for (int i = 0; i < 5; ++i) {
            const u128 t = u128{rr[i]} - (i < 4 ? kL[i] : 0) - borrow;
            s[i] = static_cast<u64>(t);
            borrow = static_cast<u64>(t >> 64) & 1;
        }
        const u64 keep = 0 - borrow; // all ones: rr < L, keep it
        for (int i = 0; i < 5; ++i) rr[i] = (rr[i] & keep) | (s[i] & ~keep);
    }
    for (int i = 0; i < 4; ++i) r[i] = rr[i];
    wipe(q2, sizeof q2);
    wipe(rr, sizeof rr);
}

void scStore(std::uint8_t out[32], const u64 r[4]) {
    for (int i = 0; i < 4; ++i) store64le(out + 8 * i, r[i]);
}

// out = x mod L for a 64-byte little-endian x.
void scReduce64(std::uint8_t out[32], const std::uint8_t x[64]) {
    u64 w[8], r[4];
    for (int i = 0; i < 8; ++i) w[i] = load64le(x + 8 * i);
    scReduceWords(r, w);
    scStore(out, r);
    wipe(w, sizeof w);
    wipe(r, sizeof r);
}

// out = (a b + c) mod L, a, b, c below 2^255 (32 bytes each).
void scMulAdd(std::uint8_t out[32], const std::uint8_t a[32], const std::uint8_t b[32],
              const std::uint8_t c[32]) {
    u64 aw[4], bw[4], x[8] = {}, r[4];
    for (int i = 0; i < 4; ++i) {
        aw[i] = load64le(a + 8 * i);
        bw[i] = load64le(b + 8 * i);
    }
    for (int i = 0; i < 4; ++i) {
        u64 carry = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 t = u128{aw[i]} * bw[j] + x[i + j] + carry;
            x[i + j] = static_cast<u64>(t);
            carry = static_cast<u64>(t >> 64);
        }
        x[i + 4] = carry;
    }
    u64 carry = 0;
    for (int i = 0; i < 8; ++i) {
        const u128 t = u128{x[i]} + (i < 4 ? load64le(c + 8 * i) : 0) + carry;
        x[i] = static_cast<u64>(t);
        carry = static_cast<u64>(t >> 64);
    }
    scReduceWords(r, x);
    scStore(out, r);
    wipe(aw, sizeof aw);
    wipe(bw, sizeof bw);
    wipe(x, sizeof x);
    wipe(r, sizeof r);
}

// S < L, on public bytes.
bool scCanonical(const std::uint8_t s[32]) {
    for (int i = 3; i >= 0; --i) {
        const u64 w = load64le(s + 8 * i);
        if (w != kL[i]) return w < kL[i];
    }
    return false; // equal to L
}

// SHA-512 of up to three pieces, through the hash layer's one-call table.
void sha512(std::uint8_t out[64], const std::uint8_t* a, std::size_t na, const std::uint8_t* b,
            std::size_t nb, const std::uint8_t* c, std::size_t nc) {
    HashFunction hash = nullptr;
    int stateSize = 0;
    (void)getHashParameters(ALGO_SHA512, &hash, nullptr, nullptr, &stateSize);
    Sha512State state;
    hash(&state, nullptr, nullptr, 0, HASH_START);
    const std::uint8_t* pieces[3] = {a, b, c};
    const std::size_t lengths[3] = {na, nb, nc};
    for (int i = 0; i < 3; ++i) {
        const std::uint8_t* p = pieces[i];
        std::size_t n = lengths[i];
        while (n > 0) { // the table takes int lengths
            const int take = n > (1u << 30) ? 1 << 30 : static_cast<int>(n);
            hash(&state, nullptr, p, take, HASH_CONTINUE);
            p += take;
            n -= static_cast<std::size_t>(take);
        }
    }
    hash(&state, out, nullptr, 0, HASH_END);
    wipe(&state, sizeof state);
}

} // namespace

void x25519(std::uint8_t out[32], const std::uint8_t scalar[32],
            const std::uint8_t u[32]) noexcept {
    std::uint8_t k[32];
    clamp(k, scalar);
    Fe x1, x2, z2;
    feFromBytes(x1, u);
    ladder(x2, z2, k, x1);
    feInvert(z2, z2);
    feMul(x2, x2, z2);
    feToBytes(out, x2);
    wipe(k, sizeof k);
    wipe(&x2, sizeof x2);
    wipe(&z2, sizeof z2);
}

bool ed25519ToX25519(std::uint8_t out[32], const std::uint8_t publicKey[32]) noexcept {
    if (!ed25519PointValid(publicKey)) return false;
    // u = (1 + y) / (1 - y): public data only
    Fe y, num, den;
    feFromBytes(y, publicKey);
    feAdd(num, feOne, y);
    feSub(den, feOne, y);
    feInvert(den, den);
    feMul(num, num, den);
    feToBytes(out, num);
    return true;
}

void x25519Base(std::uint8_t out[32], const std::uint8_t scalar[32]) noexcept {
    std::uint8_t k[32];
    clamp(k, scalar);
    P3 a;
    scalarMulBase(a, k);
    // u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y)
    Fe num, den;
    feAdd(num, a.Z, a.Y);
    feSub(den, a.Z, a.Y);
    feInvert(den, den);
    feMul(num, num, den);
    feToBytes(out, num);
    wipe(k, sizeof k);
    wipe(&a, sizeof a);
    wipe(&num, sizeof num);
}

void ed25519Expand(Ed25519Key* key, const std::uint8_t seed[32]) noexcept {
    std::uint8_t h[64];
    sha512(h, seed, 32, nullptr, 0, nullptr, 0);
    clamp(key->scalar, h);
    std::memcpy(key->prefix, h + 32, 32);
    P3 a;
    scalarMulBase(a, key->scalar);
    encodePoint(key->publicKey, a.X, a.Y, a.Z);
    wipe(h, sizeof h);
    wipe(&a, sizeof a);
}

void ed25519SignBytes(std::uint8_t signature[64], const Ed25519Key* key,
                      const std::uint8_t* message, std::size_t length) noexcept {
    std::uint8_t h[64], r[32], k[32];
    sha512(h, key->prefix, 32, message, length, nullptr, 0);
    scReduce64(r, h);
    P3 R;
    scalarMulBase(R, r);
    encodePoint(signature, R.X, R.Y, R.Z);
    sha512(h, signature, 32, key->publicKey, 32, message, length);
    scReduce64(k, h);
    scMulAdd(signature + 32, k, key->scalar, r);
    wipe(h, sizeof h);
    wipe(r, sizeof r);
    wipe(&R, sizeof R);
}

bool ed25519PointValid(const std::uint8_t encoded[32]) noexcept {
    P3 p;
    return decodePoint(p, encoded);
}

bool ed25519VerifyBytes(const std::uint8_t signature[64], const std::uint8_t publicKey[32],
                        const std::uint8_t* message, std::size_t length) noexcept {
    const std::uint8_t* s = signature + 32;
    if (!scCanonical(s)) return false;
    P3 A, R;
    if (!decodePoint(A, publicKey) || !decodePoint(R, signature)) return false;
    std::uint8_t h[64], k[32];
    sha512(h, signature, 32, publicKey, 32, message, length);
    scReduce64(k, h);
    feNeg(A.X, A.X);
    feNeg(A.T, A.T);
    P3 check; // [S]B - [k]A
    doubleScalarMul(check, k, A, s);
    // check = R as points: X = x_R Z and Y = y_R Z.
    Fe t, d;
    feMul(t, R.X, check.Z);
    feSub(d, check.X, t);
    if (!feIsZero(d)) return false;
    feMul(t, R.Y, check.Z);
    feSub(d, check.Y, t);
    return feIsZero(d);
}
