// pkc/safegcd.h: inversion modulo a 256-bit odd number in constant time, for the curves' fields
// and group orders.
#pragma once

#include "core/bytes.h"

#include <cstdint>
#include <cstring>

namespace safegcd {

using u64 = std::uint64_t;

// Inversion modulo a 256-bit odd m in constant time by Bernstein and Yang's divsteps ("safegcd",
// 2019): ten batches of 59 steps (590 in all, enough for 256 bits) on the low words of f and g
// build a 2x2 matrix scaled by 2^62 that then updates f, g and the cofactors d, e, held as five
// signed 62-bit limbs. Every step is masks and shifts; the trip counts are fixed.
struct Signed62 {
    std::int64_t v[5];
};
struct Transition {
    std::int64_t u, v, q, r;
};
struct InverseModulus {
    Signed62 m;
    u64 inv62; // m^-1 mod 2^62
};

constexpr u64 kLow62 = ~u64(0) >> 2;

constexpr Signed62 toSigned62(const u64 (&x)[4]) {
    Signed62 r{};
    r.v[0] = std::int64_t(x[0] & kLow62);
    r.v[1] = std::int64_t(((x[0] >> 62) | (x[1] << 2)) & kLow62);
    r.v[2] = std::int64_t(((x[1] >> 60) | (x[2] << 4)) & kLow62);
    r.v[3] = std::int64_t(((x[2] >> 58) | (x[3] << 6)) & kLow62);
    r.v[4] = std::int64_t(x[3] >> 56);
    return r;
}

constexpr InverseModulus makeInverseModulus(const u64 (&m)[4]) {
    InverseModulus r{};
    r.m = toSigned62(m);
    u64 x = 1; // Newton's iteration for m^-1 mod 2^64
    for (int i = 0; i < 6; ++i) x *= 2 - m[0] * x;
    r.inv62 = x & kLow62;
    return r;
}

inline u64 ctOpaque(u64 x) noexcept {
    __asm__("" : "+r"(x));
    return x;
}

// 59 steps from zeta = -(delta + 1/2) on the low words of f and g: the matrix, and the new zeta.
inline std::int64_t divsteps59(std::int64_t zeta, u64 f, u64 g, Transition* t) noexcept {
    u64 u = 8, v = 0, q = 0, r = 8; // 2^3: with the 59 steps, the scale 2^62 of the updates
    for (int i = 3; i < 62; ++i) {
        u64 odd = ctOpaque(0 - (g & 1));
        u64 swap = ctOpaque(u64(zeta >> 63)); // delta > 0
        const u64 x = (f ^ swap) - swap, y = (u ^ swap) - swap, z = (v ^ swap) - swap;
        g += x & odd;
        q += y & odd;
        r += z & odd;
        swap &= odd;
        zeta = (zeta ^ std::int64_t(swap)) - 1;
        f += g & swap;
        u += q & swap;
        v += r & swap;
        g >>= 1;
        u <<= 1;
        v <<= 1;
    }
    t->u = std::int64_t(u);
    t->v = std::int64_t(v);
    t->q = std::int64_t(q);
    t->r = std::int64_t(r);
    return zeta;
}

// [f, g] = t [f, g] / 2^62 (exact).
inline void updateFg(Signed62* f, Signed62* g, const Transition& t) noexcept {
    __extension__ typedef __int128 i128;
    i128 cf = i128(t.u) * f->v[0] + i128(t.v) * g->v[0];
    i128 cg = i128(t.q) * f->v[0] + i128(t.r) * g->v[0];
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < 5; ++i) {
        const std::int64_t fi = f->v[i], gi = g->v[i];
        cf += i128(t.u) * fi + i128(t.v) * gi;
        cg += i128(t.q) * fi + i128(t.r) * gi;
        f->v[i - 1] = std::int64_t(u64(cf) & kLow62);
        g->v[i - 1] = std::int64_t(u64(cg) & kLow62);
        cf >>= 62;
        cg >>= 62;
    }
    f->v[4] = std::int64_t(cf);
    g->v[4] = std::int64_t(cg);
}

// [d, e] = (t [d, e] + m [md, me]) / 2^62 with md and me chosen to clear the low 62 bits, d and e
// staying in (-2m, m).
inline void updateDe(Signed62* d, Signed62* e, const Transition& t,
                     const InverseModulus& M) noexcept {
    __extension__ typedef __int128 i128;
    const std::int64_t sd = d->v[4] >> 63, se = e->v[4] >> 63;
    std::int64_t md = (t.u & sd) + (t.v & se);
    std::int64_t me = (t.q & sd) + (t.r & se);
    i128 cd = i128(t.u) * d->v[0] + i128(t.v) * e->v[0];
    i128 ce = i128(t.q) * d->v[0] + i128(t.r) * e->v[0];
    md -= std::int64_t((M.inv62 * u64(cd) + u64(md)) & kLow62);
    me -= std::int64_t((M.inv62 * u64(ce) + u64(me)) & kLow62);
    cd += i128(M.m.v[0]) * md;
    ce += i128(M.m.v[0]) * me;
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < 5; ++i) {
        const std::int64_t di = d->v[i], ei = e->v[i];
        cd += i128(t.u) * di + i128(t.v) * ei + i128(M.m.v[i]) * md;
        ce += i128(t.q) * di + i128(t.r) * ei + i128(M.m.v[i]) * me;
        d->v[i - 1] = std::int64_t(u64(cd) & kLow62);
        e->v[i - 1] = std::int64_t(u64(ce) & kLow62);
        cd >>= 62;
        ce >>= 62;
    }
    d->v[4] = std::int64_t(cd);
    e->v[4] = std::int64_t(ce);
}

// r in (-2m, m) times the sign of `sign`, brought to [0, m).
inline void normalize62(Signed62* r, std::int64_t sign, const InverseModulus& M) noexcept {
    std::int64_t x[5];
    std::memcpy(x, r->v, sizeof x);
    std::int64_t add = std::int64_t(ctOpaque(u64(x[4] >> 63)));
    for (int i = 0; i < 5; ++i) x[i] += M.m.v[i] & add;
    const std::int64_t negate = std::int64_t(ctOpaque(u64(sign >> 63)));
    for (int i = 0; i < 5; ++i) x[i] = (x[i] ^ negate) - negate;
    for (int i = 0; i < 4; ++i) {
        x[i + 1] += x[i] >> 62;
        x[i] &= std::int64_t(kLow62);
    }
    add = std::int64_t(ctOpaque(u64(x[4] >> 63)));
    for (int i = 0; i < 5; ++i) x[i] += M.m.v[i] & add;
    for (int i = 0; i < 4; ++i) {
        x[i + 1] += x[i] >> 62;
        x[i] &= std::int64_t(kLow62);
    }
    std::memcpy(r->v, x, sizeof x);
}

// x^-1 mod m for x below m (0 goes to 0), plain numbers in and out.
inline void inverse(u64* out, const u64* in, const InverseModulus& M) noexcept {
    u64 x[4];
    std::memcpy(x, in, sizeof x);
    Signed62 d{}, e{}, f = M.m, g = toSigned62(x);
    e.v[0] = 1;
    std::int64_t zeta = -1; // delta = 1/2
    Transition t;
    for (int i = 0; i < 10; ++i) {
        zeta = divsteps59(zeta, u64(f.v[0]), u64(g.v[0]), &t);
        updateDe(&d, &e, t, M);
        updateFg(&f, &g, t);
    }
    normalize62(&d, f.v[4], M); // f is now plus or minus one
    out[0] = u64(d.v[0]) | (u64(d.v[1]) << 62);
    out[1] = (u64(d.v[1]) >> 2) | (u64(d.v[2]) << 60);
    out[2] = (u64(d.v[2]) >> 4) | (u64(d.v[3]) << 58);
    out[3] = (u64(d.v[3]) >> 6) | (u64(d.v[4]) << 56);
    wipe(&d, sizeof d);
    wipe(&e, sizeof e);
    wipe(&f, sizeof f);
    wipe(&g, sizeof g);
    wipe(&t, sizeof t);
    wipe(x, sizeof x);
}

} // namespace safegcd
