// pkc/ec.cpp: the NIST prime curves P-256 and P-384: field and scalar arithmetic, points, the
// ECDSA signing and verification equations and ECDH. Everything that touches a secret scalar runs
// in constant time: Montgomery arithmetic on 64-bit limbs with masks instead of branches (P-256's
// field and order with mulx/adx where the processor has them), on P-256 Jacobian sums whose
// operands never meet (the point at infinity kept by a mask) and on P-384 complete addition
// formulas, runs of doublings in Jacobian coordinates (no case to analyse in a group of odd
// order), table lookups that read every entry, and P-256's inversions by constant-time divsteps.
// Only public values decide a branch: exponents of P-384's inversions, the digits of a
// verification's scalars, and the "retry" outcome of a signature (r or s zero, or a nonce out of
// range).
#include "core/bytes.h"
#include "core/ct.h"
#include "pkc/pkc.h"
#include "pkc/pkc_testing.h"
#include "pkc/safegcd.h"

#include <atomic>
#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;

template <int N> struct Modulus {
    u64 m[N];
    u64 inv;    // -m^-1 mod 2^64
    u64 one[N]; // R mod m, R = 2^(64 N)
    u64 r2[N];  // R^2 mod m
};

constexpr int hexValue(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// A big-endian hex string of exactly 16 N digits as little-endian limbs.
template <int N> constexpr void parseHex(u64 (&out)[N], const char* hex) {
    for (int i = 0; i < N; ++i) {
        u64 limb = 0;
        for (int j = 0; j < 16; ++j) limb = (limb << 4) | u64(hexValue(hex[16 * (N - 1 - i) + j]));
        out[i] = limb;
    }
}

// x = 2x mod m for x below m (compile time only).
template <int N> constexpr void doubleMod(u64 (&x)[N], const u64 (&m)[N]) {
    u64 carry = 0;
    for (int i = 0; i < N; ++i) {
        const u64 top = x[i] >> 63;
        x[i] = (x[i] << 1) | carry;
        carry = top;
    }
    bool geq = carry != 0;
    if (!geq) {
        geq = true;
        for (int i = N - 1; i >= 0; --i)
            if (x[i] != m[i]) {
                geq = x[i] > m[i];
                break;
            }
    }
    if (geq) {
        u64 borrow = 0;
        for (int i = 0; i < N; ++i) {
            const u128 d = u128(x[i]) - m[i] - borrow;
            x[i] = u64(d);
            borrow = u64(d >> 64) & 1;
        }
    }
}

template <int N> constexpr Modulus<N> makeModulus(const char* hex) {
    Modulus<N> r{};
    parseHex(r.m, hex);
    u64 x = 1; // Newton's iteration for m^-1 mod 2^64
    for (int i = 0; i < 6; ++i) x *= 2 - r.m[0] * x;
    r.inv = 0 - x;
    u64 t[N] = {1};
    for (int i = 0; i < 64 * N; ++i) doubleMod(t, r.m);
    for (int i = 0; i < N; ++i) r.one[i] = t[i];
    for (int i = 0; i < 64 * N; ++i) doubleMod(t, r.m);
    for (int i = 0; i < N; ++i) r.r2[i] = t[i];
    return r;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic modulo m, every value below m.

// Add and subtract with carry: the intrinsics on x86-64, where the compiler keeps the chain in
// the flags (its code for the 128-bit form is several times longer); the 128-bit form elsewhere.
#if defined(__x86_64__)
[[gnu::always_inline]] inline u64 addCarry(u64 a, u64 b, unsigned char& carry) noexcept {
    unsigned long long out;
    carry = _addcarry_u64(carry, a, b, &out);
    return out;
}
[[gnu::always_inline]] inline u64 subBorrow(u64 a, u64 b, unsigned char& borrow) noexcept {
    unsigned long long out;
    borrow = _subborrow_u64(borrow, a, b, &out);
    return out;
}
#else
[[gnu::always_inline]] inline u64 addCarry(u64 a, u64 b, unsigned char& carry) noexcept {
    const u128 s = u128(a) + b + carry;
    carry = static_cast<unsigned char>(s >> 64);
    return u64(s);
}
[[gnu::always_inline]] inline u64 subBorrow(u64 a, u64 b, unsigned char& borrow) noexcept {
    const u128 d = u128(a) - b - borrow;
    borrow = static_cast<unsigned char>(u64(d >> 64) & 1);
    return u64(d);
}
#endif

template <int N>
[[gnu::always_inline]] inline void select(u64 mask, u64* r, const u64* a, const u64* b) noexcept {
    for (int i = 0; i < N; ++i) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

// r = t - m when t (with a carry word) is at least m, else t.
template <int N>
[[gnu::always_inline]] inline void reduceOnce(u64* r, const u64* t, u64 carry,
                                              const u64* m) noexcept {
    u64 u[N];
    unsigned char borrow = 0;
    for (int i = 0; i < N; ++i) u[i] = subBorrow(t[i], m[i], borrow);
    select<N>(0 - (carry | (borrow ^ 1u)), r, u, t);
}

template <int N>
[[gnu::always_inline]] inline void modAddBody(u64* r, const u64* a, const u64* b,
                                              const Modulus<N>& M) {
    u64 t[N];
    unsigned char carry = 0;
    for (int i = 0; i < N; ++i) t[i] = addCarry(a[i], b[i], carry);
    reduceOnce<N>(r, t, carry, M.m);
}

template <int N>
[[gnu::always_inline]] inline void modSubBody(u64* r, const u64* a, const u64* b,
                                              const Modulus<N>& M) {
    u64 t[N];
    unsigned char borrow = 0;
    for (int i = 0; i < N; ++i) t[i] = subBorrow(a[i], b[i], borrow);
    const u64 mask = 0 - u64(borrow);
    unsigned char carry = 0;
    for (int i = 0; i < N; ++i) r[i] = addCarry(t[i], M.m[i] & mask, carry);
}

// Montgomery product a b R^-1 mod m (operand scanning, one interleaved reduction per word).
template <int N>
[[gnu::always_inline]] inline void modMulBody(u64* r, const u64* a, const u64* b,
                                              const Modulus<N>& M) {
    u64 t[N + 2] = {};
    for (int i = 0; i < N; ++i) {
        u64 c = 0;
        for (int j = 0; j < N; ++j) {
            const u128 s = u128(a[j]) * b[i] + t[j] + c;
            t[j] = u64(s);
            c = u64(s >> 64);
        }
        u128 s = u128(t[N]) + c;
        t[N] = u64(s);
        t[N + 1] = u64(s >> 64);
        const u64 q = t[0] * M.inv;
        s = u128(q) * M.m[0] + t[0];
        c = u64(s >> 64);
        for (int j = 1; j < N; ++j) {
            s = u128(q) * M.m[j] + t[j] + c;
            t[j - 1] = u64(s);
            c = u64(s >> 64);
        }
        s = u128(t[N]) + c;
        t[N - 1] = u64(s);
        t[N] = t[N + 1] + u64(s >> 64);
    }
    reduceOnce<N>(r, t, t[N], M.m);
}

// P-256's field operations inlined into the point formulas, P-384's left to the compiler:
// forced inline, the six-limb formulas spill and run slower.
template <int N> inline void modAddPlain(u64* r, const u64* a, const u64* b, const Modulus<N>& M) {
    modAddBody<N>(r, a, b, M);
}
template <int N> inline void modSubPlain(u64* r, const u64* a, const u64* b, const Modulus<N>& M) {
    modSubBody<N>(r, a, b, M);
}
template <int N> inline void modMulPlain(u64* r, const u64* a, const u64* b, const Modulus<N>& M) {
    modMulBody<N>(r, a, b, M);
}
template <int N>
[[gnu::always_inline]] inline void modAdd(u64* r, const u64* a, const u64* b, const Modulus<N>& M) {
    if constexpr (N == 4)
        modAddBody<N>(r, a, b, M);
    else
        modAddPlain<N>(r, a, b, M);
}
template <int N>
[[gnu::always_inline]] inline void modSub(u64* r, const u64* a, const u64* b, const Modulus<N>& M) {
    if constexpr (N == 4)
        modSubBody<N>(r, a, b, M);
    else
        modSubPlain<N>(r, a, b, M);
}
template <int N>
[[gnu::always_inline]] inline void modMul(u64* r, const u64* a, const u64* b, const Modulus<N>& M) {
    if constexpr (N == 4)
        modMulBody<N>(r, a, b, M);
    else
        modMulPlain<N>(r, a, b, M);
}

template <int N> inline void modSqr(u64* r, const u64* a, const Modulus<N>& M) {
    modMul<N>(r, a, a, M);
}

// r = a^e with a public exponent e (little-endian limbs), Montgomery form in and out: fixed 4-bit
// windows, the exponent's digits (public) picking the power.
template <int N> void modPow(u64* r, const u64* a, const u64* e, const Modulus<N>& M) {
    u64 powers[16][N], acc[N];
    std::memcpy(powers[0], M.one, sizeof powers[0]);
    std::memcpy(powers[1], a, sizeof powers[1]);
    for (int j = 2; j < 16; ++j) modMul<N>(powers[j], powers[j - 1], a, M);
    std::memcpy(acc, M.one, sizeof acc);
    for (int i = 16 * N - 1; i >= 0; --i) {
        for (int s = 0; s < 4; ++s) modSqr<N>(acc, acc, M);
        const unsigned d = unsigned(e[i / 16] >> (4 * (i % 16))) & 15u;
        if (d != 0) modMul<N>(acc, acc, powers[d], M);
    }
    std::memcpy(r, acc, sizeof acc);
    wipe(powers, sizeof powers);
    wipe(acc, sizeof acc);
}

// a^-1 = a^(m-2) for the prime m (0 goes to 0).
template <int N> void modInv(u64* r, const u64* a, const Modulus<N>& M) {
    u64 e[N];
    std::memcpy(e, M.m, sizeof e);
    e[0] -= 2; // every modulus here is odd and above 2
    modPow<N>(r, a, e, M);
}

template <int N> inline void toMont(u64* r, const u64* a, const Modulus<N>& M) {
    modMul<N>(r, a, M.r2, M);
}
template <int N> inline void fromMont(u64* r, const u64* a, const Modulus<N>& M) {
    const u64 one[N] = {1};
    modMul<N>(r, a, one, M);
}

template <int N> inline u64 isZeroMask(const u64* a) noexcept {
    u64 x = 0;
    for (int i = 0; i < N; ++i) x |= a[i];
    return ~(0 - ((x | (0 - x)) >> 63)); // all ones when zero
}

// All ones when a is below m.
template <int N> inline u64 belowMask(const u64* a, const u64* m) noexcept {
    u64 borrow = 0;
    for (int i = 0; i < N; ++i) borrow = u64((u128(a[i]) - m[i] - borrow) >> 64) & 1;
    return 0 - borrow;
}

template <int N> void fromBytes(u64* r, const std::uint8_t* in) noexcept {
    for (int i = 0; i < N; ++i) {
        u64 limb = 0;
        for (int j = 0; j < 8; ++j) limb = (limb << 8) | in[8 * (N - 1 - i) + j];
        r[i] = limb;
    }
}
template <int N> void toBytes(std::uint8_t* out, const u64* a) noexcept {
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < 8; ++j)
            out[8 * (N - 1 - i) + j] = static_cast<std::uint8_t>(a[i] >> (56 - 8 * j));
}

// ---------------------------------------------------------------------------------------------
// Curves y^2 = x^3 - 3x + b and their points in homogeneous projective coordinates (X : Y : Z),
// Montgomery form; the point at infinity is (0 : 1 : 0).

template <int N> struct Point { u64 x[N], y[N], z[N]; };
template <int N> struct Affine { u64 x[N], y[N]; };

template <int N> struct Curve {
    Modulus<N> p, n;
    u64 b[N];    // Montgomery form
    Affine<N> g; // Montgomery form
    int bytes;   // of a coordinate or scalar
};

template <int N>
constexpr Curve<N> makeCurve(const char* p, const char* n, const char* b, const char* gx,
                             const char* gy) {
    Curve<N> c{};
    c.p = makeModulus<N>(p);
    c.n = makeModulus<N>(n);
    c.bytes = 8 * N;
    // Montgomery form at compile time: x R mod p by doubling 64 N times.
    u64 t[N] = {};
    const char* in[3] = {b, gx, gy};
    u64* out[3] = {c.b, c.g.x, c.g.y};
    for (int k = 0; k < 3; ++k) {
        parseHex(t, in[k]);
        for (int i = 0; i < 64 * N; ++i) doubleMod(t, c.p.m);
        for (int i = 0; i < N; ++i) out[k][i] = t[i];
    }
    return c;
}

// Domain parameters of FIPS 186-4, appendix D.1.2.3 and D.1.2.4.
constexpr Curve<4> p256 =
    makeCurve<4>("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
                 "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
                 "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
                 "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
                 "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
constexpr Curve<6> p384 = makeCurve<6>(
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffff"
    "ffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc5"
    "2973",
    "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec"
    "2aef",
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e387276"
    "0ab7",
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea"
    "0e5f");

// The moduli of P-256 for the inversions by divsteps.
constexpr safegcd::InverseModulus p256FieldInverse = safegcd::makeInverseModulus(p256.p.m);
constexpr safegcd::InverseModulus p256OrderInverse = safegcd::makeInverseModulus(p256.n.m);

// P-256's field: p = 2^256 - 2^224 + 2^192 + 2^96 - 1 makes -p^-1 mod 2^64 one, so the quotient
// digit of a Montgomery step is the low word q itself, and adding q p takes one multiplication:
// the low word cancels with a carry of q, q (2^32 - 1) + q = q 2^32 in the next word, nothing in
// the third, q (2^64 - 2^32 + 1) in the top two.
[[gnu::always_inline]] inline void p256Reduce(u64* r, u64* t) noexcept {
    u64 top = 0; // t[8]
    for (int i = 0; i < 4; ++i) {
        const u64 q = t[i];
        const u128 m = u128(q) * 0xffffffff00000001u;
        unsigned char c = 0;
        t[i + 1] = addCarry(t[i + 1], q << 32, c);
        t[i + 2] = addCarry(t[i + 2], q >> 32, c);
        t[i + 3] = addCarry(t[i + 3], u64(m), c);
        t[i + 4] = addCarry(t[i + 4], u64(m >> 64), c);
        for (int j = i + 5; j < 8; ++j) t[j] = addCarry(t[j], 0, c);
        top += c;
    }
    reduceOnce<4>(r, t + 4, top, p256.p.m);
}

// t[i .. i + 4] += x a for a row of four limbs (t[i + 4] zero before): the low halves of the
// products and the high halves summed on one carry chain first.
[[gnu::always_inline]] inline void p256Row(u64* t, const u64* a, u64 x) noexcept {
    u64 lo[4], hi[4];
    for (int j = 0; j < 4; ++j) {
        const u128 p = u128(a[j]) * x;
        lo[j] = u64(p);
        hi[j] = u64(p >> 64);
    }
    unsigned char c = 0;
    const u64 w1 = addCarry(lo[1], hi[0], c);
    const u64 w2 = addCarry(lo[2], hi[1], c);
    const u64 w3 = addCarry(lo[3], hi[2], c);
    const u64 w4 = hi[3] + c; // the row is below 2^320
    c = 0;
    t[0] = addCarry(t[0], lo[0], c);
    t[1] = addCarry(t[1], w1, c);
    t[2] = addCarry(t[2], w2, c);
    t[3] = addCarry(t[3], w3, c);
    t[4] = w4 + c;
}

#if defined(__x86_64__)
bool cpuHasAdx() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b & (1u << 8)) != 0 && (b & (1u << 19)) != 0; // BMI2, ADX
}
std::atomic<bool> p256Adx{cpuHasAdx()};

// Limbs 1 and 3 of p (limb 0 is all ones, limb 2 zero), for the assembly's memory operands.
alignas(16) constexpr u64 p256Words[2] = {0x00000000ffffffffu, 0xffffffff00000001u};

// The 512-bit product of a and b into r8..r15: mulx rows with two carry chains each (adox the low
// halves, adcx the high), a row's top word cleared by the xor that clears both flags.
#define P256_PRODUCT                                                                               \
    "movq (%[b]), %%rdx\n\t"                                                                       \
    "mulxq (%[a]), %%r8, %%r9\n\t"                                                                 \
    "mulxq 8(%[a]), %%rax, %%r10\n\t"                                                              \
    "addq %%rax, %%r9\n\t"                                                                         \
    "mulxq 16(%[a]), %%rax, %%r11\n\t"                                                             \
    "adcq %%rax, %%r10\n\t"                                                                        \
    "mulxq 24(%[a]), %%rax, %%r12\n\t"                                                             \
    "adcq %%rax, %%r11\n\t"                                                                        \
    "adcq $0, %%r12\n\t"                                                                           \
    "movq 8(%[b]), %%rdx\n\t"                                                                      \
    "xorl %%r13d, %%r13d\n\t"                                                                      \
    "mulxq 0(%[a]), %%rax, %%rcx\n\t"                                                              \
    "adoxq %%rax, %%r9\n\t"                                                                        \
    "adcxq %%rcx, %%r10\n\t"                                                                       \
    "mulxq 8(%[a]), %%rax, %%rcx\n\t"                                                              \
    "adoxq %%rax, %%r10\n\t"                                                                       \
    "adcxq %%rcx, %%r11\n\t"                                                                       \
    "mulxq 16(%[a]), %%rax, %%rcx\n\t"                                                             \
    "adoxq %%rax, %%r11\n\t"                                                                       \
    "adcxq %%rcx, %%r12\n\t"                                                                       \
    "mulxq 24(%[a]), %%rax, %%rcx\n\t"                                                             \
    "adoxq %%rax, %%r12\n\t"                                                                       \
    "adcxq %%rcx, %%r13\n\t"                                                                       \
    "movl $0, %%eax\n\t"                                                                           \
    "adoxq %%rax, %%r13\n\t"                                                                       \
    "movq 16(%[b]), %%rdx\n\t"                                                                     \
    "xorl %%r14d, %%r14d\n\t"                                                                      \
    "mulxq 0(%[a]), %%rax, %%rcx\n\t"                                                              \
    "adoxq %%rax, %%r10\n\t"                                                                       \
    "adcxq %%rcx, %%r11\n\t"                                                                       \
    "mulxq 8(%[a]), %%rax, %%rcx\n\t"                                                              \
    "adoxq %%rax, %%r11\n\t"                                                                       \
    "adcxq %%rcx, %%r12\n\t"                                                                       \
    "mulxq 16(%[a]), %%rax, %%rcx\n\t"                                                             \
    "adoxq %%rax, %%r12\n\t"                                                                       \
    "adcxq %%rcx, %%r13\n\t"                                                                       \
    "mulxq 24(%[a]), %%rax, %%rcx\n\t"                                                             \
    "adoxq %%rax, %%r13\n\t"                                                                       \
    "adcxq %%rcx, %%r14\n\t"                                                                       \
    "movl $0, %%eax\n\t"                                                                           \
    "adoxq %%rax, %%r14\n\t"                                                                       \
    "movq 24(%[b]), %%rdx\n\t"                                                                     \
    "xorl %%r15d, %%r15d\n\t"                                                                      \
    "mulxq 0(%[a]), %%rax, %%rcx\n\t"                                                              \
    "adoxq %%rax, %%r11\n\t"                                                                       \
    "adcxq %%rcx, %%r12\n\t"                                                                       \
    "mulxq 8(%[a]), %%rax, %%rcx\n\t"                                                              \
    "adoxq %%rax, %%r12\n\t"                                                                       \
    "adcxq %%rcx, %%r13\n\t"                                                                       \
    "mulxq 16(%[a]), %%rax, %%rcx\n\t"                                                             \
    "adoxq %%rax, %%r13\n\t"                                                                       \
    "adcxq %%rcx, %%r14\n\t"                                                                       \
    "mulxq 24(%[a]), %%rax, %%rcx\n\t"                                                             \
    "adoxq %%rax, %%r14\n\t"                                                                       \
    "adcxq %%rcx, %%r15\n\t"                                                                       \
    "movl $0, %%eax\n\t"                                                                           \
    "adoxq %%rax, %%r15\n\t"

// The square of a into r8..r15: the six cross products once, doubled, then the four squares on
// the diagonal.
#define P256_SQUARE                                                                                \
    "movq (%[a]), %%rdx\n\t"                                                                       \
    "mulxq 8(%[a]), %%r9, %%r10\n\t"                                                               \
    "mulxq 16(%[a]), %%rax, %%r11\n\t"                                                             \
    "mulxq 24(%[a]), %%rcx, %%r12\n\t"                                                             \
    "addq %%rax, %%r10\n\t"                                                                        \
    "adcq %%rcx, %%r11\n\t"                                                                        \
    "adcq $0, %%r12\n\t"                                                                           \
    "movq 8(%[a]), %%rdx\n\t"                                                                      \
    "mulxq 16(%[a]), %%rax, %%rcx\n\t"                                                             \
    "mulxq 24(%[a]), %%r14, %%r13\n\t"                                                             \
    "addq %%rax, %%r11\n\t"                                                                        \
    "adcq %%rcx, %%r12\n\t"                                                                        \
    "adcq $0, %%r13\n\t"                                                                           \
    "addq %%r14, %%r12\n\t"                                                                        \
    "adcq $0, %%r13\n\t"                                                                           \
    "movq 16(%[a]), %%rdx\n\t"                                                                     \
    "mulxq 24(%[a]), %%rax, %%r14\n\t"                                                             \
    "addq %%rax, %%r13\n\t"                                                                        \
    "adcq $0, %%r14\n\t"                                                                           \
    "xorl %%r15d, %%r15d\n\t"                                                                      \
    "addq %%r9, %%r9\n\t"                                                                          \
    "adcq %%r10, %%r10\n\t"                                                                        \
    "adcq %%r11, %%r11\n\t"                                                                        \
    "adcq %%r12, %%r12\n\t"                                                                        \
    "adcq %%r13, %%r13\n\t"                                                                        \
    "adcq %%r14, %%r14\n\t"                                                                        \
    "adcq %%r15, %%r15\n\t"                                                                        \
    "movq (%[a]), %%rdx\n\t"                                                                       \
    "mulxq %%rdx, %%r8, %%rax\n\t"                                                                 \
    "addq %%rax, %%r9\n\t"                                                                         \
    "movq 8(%[a]), %%rdx\n\t"                                                                      \
    "mulxq %%rdx, %%rax, %%rcx\n\t"                                                                \
    "adcq %%rax, %%r10\n\t"                                                                        \
    "adcq %%rcx, %%r11\n\t"                                                                        \
    "movq 16(%[a]), %%rdx\n\t"                                                                     \
    "mulxq %%rdx, %%rax, %%rcx\n\t"                                                                \
    "adcq %%rax, %%r12\n\t"                                                                        \
    "adcq %%rcx, %%r13\n\t"                                                                        \
    "movq 24(%[a]), %%rdx\n\t"                                                                     \
    "mulxq %%rdx, %%rax, %%rcx\n\t"                                                                \
    "adcq %%rax, %%r14\n\t"                                                                        \
    "adcq %%rcx, %%r15\n\t"

// The Montgomery reduction of r8..r15 modulo p into r8..r11: four steps on the low half (each
// quotient digit is the word itself, and q p is q << 96 minus q plus a product with the top limb,
// so one mulx and two shifts a step; the emptied word takes the step's top word), the high half
// added, and p taken off unless that borrows.
#define P256_REDUCE                                                                                \
    "movq %%r8, %%rdx\n\t"                                                                         \
    "mulxq %[m3], %%rax, %%rcx\n\t"                                                                \
    "shlq $32, %%rdx\n\t"                                                                          \
    "shrq $32, %%r8\n\t"                                                                           \
    "addq %%rdx, %%r9\n\t"                                                                         \
    "adcq %%r8, %%r10\n\t"                                                                         \
    "adcq %%rax, %%r11\n\t"                                                                        \
    "adcq $0, %%rcx\n\t"                                                                           \
    "movq %%rcx, %%r8\n\t"                                                                         \
    "movq %%r9, %%rdx\n\t"                                                                         \
    "mulxq %[m3], %%rax, %%rcx\n\t"                                                                \
    "shlq $32, %%rdx\n\t"                                                                          \
    "shrq $32, %%r9\n\t"                                                                           \
    "addq %%rdx, %%r10\n\t"                                                                        \
    "adcq %%r9, %%r11\n\t"                                                                         \
    "adcq %%rax, %%r8\n\t"                                                                         \
    "adcq $0, %%rcx\n\t"                                                                           \
    "movq %%rcx, %%r9\n\t"                                                                         \
    "movq %%r10, %%rdx\n\t"                                                                        \
    "mulxq %[m3], %%rax, %%rcx\n\t"                                                                \
    "shlq $32, %%rdx\n\t"                                                                          \
    "shrq $32, %%r10\n\t"                                                                          \
    "addq %%rdx, %%r11\n\t"                                                                        \
    "adcq %%r10, %%r8\n\t"                                                                         \
    "adcq %%rax, %%r9\n\t"                                                                         \
    "adcq $0, %%rcx\n\t"                                                                           \
    "movq %%rcx, %%r10\n\t"                                                                        \
    "movq %%r11, %%rdx\n\t"                                                                        \
    "mulxq %[m3], %%rax, %%rcx\n\t"                                                                \
    "shlq $32, %%rdx\n\t"                                                                          \
    "shrq $32, %%r11\n\t"                                                                          \
    "addq %%rdx, %%r8\n\t"                                                                         \
    "adcq %%r11, %%r9\n\t"                                                                         \
    "adcq %%rax, %%r10\n\t"                                                                        \
    "adcq $0, %%rcx\n\t"                                                                           \
    "movq %%rcx, %%r11\n\t"                                                                        \
    "xorl %%eax, %%eax\n\t"                                                                        \
    "addq %%r8, %%r12\n\t"                                                                         \
    "adcq %%r9, %%r13\n\t"                                                                         \
    "adcq %%r10, %%r14\n\t"                                                                        \
    "adcq %%r11, %%r15\n\t"                                                                        \
    "adcq $0, %%rax\n\t"                                                                           \
    "movq %%r12, %%r8\n\t"                                                                         \
    "movq %%r13, %%r9\n\t"                                                                         \
    "movq %%r14, %%r10\n\t"                                                                        \
    "movq %%r15, %%r11\n\t"                                                                        \
    "subq $-1, %%r8\n\t"                                                                           \
    "sbbq %[m1], %%r9\n\t"                                                                         \
    "sbbq $0, %%r10\n\t"                                                                           \
    "sbbq %[m3], %%r11\n\t"                                                                        \
    "sbbq $0, %%rax\n\t"                                                                           \
    "cmovcq %%r12, %%r8\n\t"                                                                       \
    "cmovcq %%r13, %%r9\n\t"                                                                       \
    "cmovcq %%r14, %%r10\n\t"                                                                      \
    "cmovcq %%r15, %%r11\n\t"

// The same modulo the group order n: the quotient digit takes a multiplication by -n^-1 and q n
// four mulx on two carry chains.
#define P256_ORDER_REDUCE                                                                          \
    "movq %%r8, %%rdx\n\t"                                                                         \
    "imulq %[inv], %%rdx\n\t"                                                                      \
    "xorl %%eax, %%eax\n\t"                                                                        \
    "mulxq %[n0], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r8\n\t"                                                                        \
    "adcxq %%rcx, %%r9\n\t"                                                                        \
    "mulxq %[n1], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r9\n\t"                                                                        \
    "adcxq %%rcx, %%r10\n\t"                                                                       \
    "mulxq %[n2], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r10\n\t"                                                                       \
    "adcxq %%rcx, %%r11\n\t"                                                                       \
    "mulxq %[n3], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r11\n\t"                                                                       \
    "adcxq %%rcx, %%r8\n\t"                                                                        \
    "movl $0, %%eax\n\t"                                                                           \
    "adoxq %%rax, %%r8\n\t"                                                                        \
    "movq %%r9, %%rdx\n\t"                                                                         \
    "imulq %[inv], %%rdx\n\t"                                                                      \
    "xorl %%eax, %%eax\n\t"                                                                        \
    "mulxq %[n0], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r9\n\t"                                                                        \
    "adcxq %%rcx, %%r10\n\t"                                                                       \
    "mulxq %[n1], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r10\n\t"                                                                       \
    "adcxq %%rcx, %%r11\n\t"                                                                       \
    "mulxq %[n2], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r11\n\t"                                                                       \
    "adcxq %%rcx, %%r8\n\t"                                                                        \
    "mulxq %[n3], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r8\n\t"                                                                        \
    "adcxq %%rcx, %%r9\n\t"                                                                        \
    "movl $0, %%eax\n\t"                                                                           \
    "adoxq %%rax, %%r9\n\t"                                                                        \
    "movq %%r10, %%rdx\n\t"                                                                        \
    "imulq %[inv], %%rdx\n\t"                                                                      \
    "xorl %%eax, %%eax\n\t"                                                                        \
    "mulxq %[n0], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r10\n\t"                                                                       \
    "adcxq %%rcx, %%r11\n\t"                                                                       \
    "mulxq %[n1], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r11\n\t"                                                                       \
    "adcxq %%rcx, %%r8\n\t"                                                                        \
    "mulxq %[n2], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r8\n\t"                                                                        \
    "adcxq %%rcx, %%r9\n\t"                                                                        \
    "mulxq %[n3], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r9\n\t"                                                                        \
    "adcxq %%rcx, %%r10\n\t"                                                                       \
    "movl $0, %%eax\n\t"                                                                           \
    "adoxq %%rax, %%r10\n\t"                                                                       \
    "movq %%r11, %%rdx\n\t"                                                                        \
    "imulq %[inv], %%rdx\n\t"                                                                      \
    "xorl %%eax, %%eax\n\t"                                                                        \
    "mulxq %[n0], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r11\n\t"                                                                       \
    "adcxq %%rcx, %%r8\n\t"                                                                        \
    "mulxq %[n1], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r8\n\t"                                                                        \
    "adcxq %%rcx, %%r9\n\t"                                                                        \
    "mulxq %[n2], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r9\n\t"                                                                        \
    "adcxq %%rcx, %%r10\n\t"                                                                       \
    "mulxq %[n3], %%rax, %%rcx\n\t"                                                                \
    "adoxq %%rax, %%r10\n\t"                                                                       \
    "adcxq %%rcx, %%r11\n\t"                                                                       \
    "movl $0, %%eax\n\t"                                                                           \
    "adoxq %%rax, %%r11\n\t"                                                                       \
    "xorl %%eax, %%eax\n\t"                                                                        \
    "addq %%r8, %%r12\n\t"                                                                         \
    "adcq %%r9, %%r13\n\t"                                                                         \
    "adcq %%r10, %%r14\n\t"                                                                        \
    "adcq %%r11, %%r15\n\t"                                                                        \
    "adcq $0, %%rax\n\t"                                                                           \
    "movq %%r12, %%r8\n\t"                                                                         \
    "movq %%r13, %%r9\n\t"                                                                         \
    "movq %%r14, %%r10\n\t"                                                                        \
    "movq %%r15, %%r11\n\t"                                                                        \
    "subq %[n0], %%r8\n\t"                                                                         \
    "sbbq %[n1], %%r9\n\t"                                                                         \
    "sbbq %[n2], %%r10\n\t"                                                                        \
    "sbbq %[n3], %%r11\n\t"                                                                        \
    "sbbq $0, %%rax\n\t"                                                                           \
    "cmovcq %%r12, %%r8\n\t"                                                                       \
    "cmovcq %%r13, %%r9\n\t"                                                                       \
    "cmovcq %%r14, %%r10\n\t"                                                                      \
    "cmovcq %%r15, %%r11\n\t"

// r8..r11 doubled modulo p: p taken off and added back by the mask of the borrow.
#define P256_TWICE                                                                                 \
    "xorl %%eax, %%eax\n\t"                                                                        \
    "addq %%r8, %%r8\n\t"                                                                          \
    "adcq %%r9, %%r9\n\t"                                                                          \
    "adcq %%r10, %%r10\n\t"                                                                        \
    "adcq %%r11, %%r11\n\t"                                                                        \
    "adcq $0, %%rax\n\t"                                                                           \
    "subq $-1, %%r8\n\t"                                                                           \
    "sbbq %[m1], %%r9\n\t"                                                                         \
    "sbbq $0, %%r10\n\t"                                                                           \
    "sbbq %[m3], %%r11\n\t"                                                                        \
    "sbbq $0, %%rax\n\t"                                                                           \
    "movq %%rax, %%rcx\n\t"                                                                        \
    "andq %[m1], %%rcx\n\t"                                                                        \
    "movq %%rax, %%rdx\n\t"                                                                        \
    "andq %[m3], %%rdx\n\t"                                                                        \
    "addq %%rax, %%r8\n\t"                                                                         \
    "adcq %%rcx, %%r9\n\t"                                                                         \
    "adcq $0, %%r10\n\t"                                                                           \
    "adcq %%rdx, %%r11\n\t"

// r8..r11 tripled modulo p.
#define P256_TRIPLE                                                                                \
    "movq %%r8, %%r12\n\t"                                                                         \
    "movq %%r9, %%r13\n\t"                                                                         \
    "movq %%r10, %%r14\n\t"                                                                        \
    "movq %%r11, %%r15\n\t"                                                                        \
    "xorl %%eax, %%eax\n\t"                                                                        \
    "addq %%r8, %%r8\n\t"                                                                          \
    "adcq %%r9, %%r9\n\t"                                                                          \
    "adcq %%r10, %%r10\n\t"                                                                        \
    "adcq %%r11, %%r11\n\t"                                                                        \
    "adcq $0, %%rax\n\t"                                                                           \
    "subq $-1, %%r8\n\t"                                                                           \
    "sbbq %[m1], %%r9\n\t"                                                                         \
    "sbbq $0, %%r10\n\t"                                                                           \
    "sbbq %[m3], %%r11\n\t"                                                                        \
    "sbbq $0, %%rax\n\t"                                                                           \
    "movq %%rax, %%rcx\n\t"                                                                        \
    "andq %[m1], %%rcx\n\t"                                                                        \
    "movq %%rax, %%rdx\n\t"                                                                        \
    "andq %[m3], %%rdx\n\t"                                                                        \
    "addq %%rax, %%r8\n\t"                                                                         \
    "adcq %%rcx, %%r9\n\t"                                                                         \
    "adcq $0, %%r10\n\t"                                                                           \
    "adcq %%rdx, %%r11\n\t"                                                                        \
    "xorl %%eax, %%eax\n\t"                                                                        \
    "addq %%r12, %%r8\n\t"                                                                         \
    "adcq %%r13, %%r9\n\t"                                                                         \
    "adcq %%r14, %%r10\n\t"                                                                        \
    "adcq %%r15, %%r11\n\t"                                                                        \
    "adcq $0, %%rax\n\t"                                                                           \
    "subq $-1, %%r8\n\t"                                                                           \
    "sbbq %[m1], %%r9\n\t"                                                                         \
    "sbbq $0, %%r10\n\t"                                                                           \
    "sbbq %[m3], %%r11\n\t"                                                                        \
    "sbbq $0, %%rax\n\t"                                                                           \
    "movq %%rax, %%rcx\n\t"                                                                        \
    "andq %[m1], %%rcx\n\t"                                                                        \
    "movq %%rax, %%rdx\n\t"                                                                        \
    "andq %[m3], %%rdx\n\t"                                                                        \
    "addq %%rax, %%r8\n\t"                                                                         \
    "adcq %%rcx, %%r9\n\t"                                                                         \
    "adcq $0, %%r10\n\t"                                                                           \
    "adcq %%rdx, %%r11\n\t"

// r8..r11 to r.
#define P256_STORE                                                                                 \
    "movq %%r8, (%[r])\n\t"                                                                        \
    "movq %%r9, 8(%[r])\n\t"                                                                       \
    "movq %%r10, 16(%[r])\n\t"                                                                     \
    "movq %%r11, 24(%[r])\n\t"

// a b R^-1 and a^2 R^-1 mod p (R = 2^256), for a and b below 2^256: below p when either is.
inline void p256MulAdx(u64* r, const u64* a, const u64* b) noexcept {
    asm(P256_PRODUCT P256_REDUCE P256_STORE
        :
        : [r] "r"(r), [a] "r"(a), [b] "r"(b), [m1] "m"(p256Words[0]), [m3] "m"(p256Words[1])
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
          "memory");
}

inline void p256SqrAdx(u64* r, const u64* a) noexcept {
    asm(P256_SQUARE P256_REDUCE P256_STORE
        :
        : [r] "r"(r), [a] "r"(a), [m1] "m"(p256Words[0]), [m3] "m"(p256Words[1])
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
          "memory");
}

// a + b and a - b mod p for a and b below p, the carry or borrow as a mask.
[[gnu::always_inline]] inline void p256AddAsm(u64* r, const u64* a, const u64* b) noexcept {
    asm("xorl %%eax, %%eax\n\t"
        "movq (%[a]), %%r8\n\t"
        "movq 8(%[a]), %%r9\n\t"
        "movq 16(%[a]), %%r10\n\t"
        "movq 24(%[a]), %%r11\n\t"
        "addq (%[b]), %%r8\n\t"
        "adcq 8(%[b]), %%r9\n\t"
        "adcq 16(%[b]), %%r10\n\t"
        "adcq 24(%[b]), %%r11\n\t"
        "adcq $0, %%rax\n\t"
        "movq %%r8, %%rcx\n\t"
        "movq %%r9, %%rdx\n\t"
        "movq %%r10, %%rsi\n\t"
        "movq %%r11, %%rdi\n\t"
        "subq $-1, %%rcx\n\t"
        "sbbq %[m1], %%rdx\n\t"
        "sbbq $0, %%rsi\n\t"
        "sbbq %[m3], %%rdi\n\t"
        "sbbq $0, %%rax\n\t"
        "cmovcq %%r8, %%rcx\n\t"
        "cmovcq %%r9, %%rdx\n\t"
        "cmovcq %%r10, %%rsi\n\t"
        "cmovcq %%r11, %%rdi\n\t"
        "movq %%rcx, (%[r])\n\t"
        "movq %%rdx, 8(%[r])\n\t"
        "movq %%rsi, 16(%[r])\n\t"
        "movq %%rdi, 24(%[r])"
        :
        : [r] "r"(r), [a] "r"(a), [b] "r"(b), [m1] "m"(p256Words[0]), [m3] "m"(p256Words[1])
        : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc", "memory");
}

[[gnu::always_inline]] inline void p256SubAsm(u64* r, const u64* a, const u64* b) noexcept {
    asm("movq (%[a]), %%r8\n\t"
        "movq 8(%[a]), %%r9\n\t"
        "movq 16(%[a]), %%r10\n\t"
        "movq 24(%[a]), %%r11\n\t"
        "subq (%[b]), %%r8\n\t"
        "sbbq 8(%[b]), %%r9\n\t"
        "sbbq 16(%[b]), %%r10\n\t"
        "sbbq 24(%[b]), %%r11\n\t"
        "sbbq %%rax, %%rax\n\t"
        "movq %%rax, %%rcx\n\t"
        "movq %%rax, %%rdx\n\t"
        "andq %[m1], %%rcx\n\t"
        "andq %[m3], %%rdx\n\t"
        "addq %%rax, %%r8\n\t"
        "adcq %%rcx, %%r9\n\t"
        "adcq $0, %%r10\n\t"
        "adcq %%rdx, %%r11\n\t"
        "movq %%r8, (%[r])\n\t"
        "movq %%r9, 8(%[r])\n\t"
        "movq %%r10, 16(%[r])\n\t"
        "movq %%r11, 24(%[r])"
        :
        : [r] "r"(r), [a] "r"(a), [b] "r"(b), [m1] "m"(p256Words[0]), [m3] "m"(p256Words[1])
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
}

// 2 a b R^-1, 4 a b R^-1 and 3 a b R^-1: the product with the small multiple taken in registers
// (each doubling p taken off and added back by a mask).
inline void p256MulTwiceAdx(u64* r, const u64* a, const u64* b) noexcept {
    asm(P256_PRODUCT P256_REDUCE P256_TWICE P256_STORE
        :
        : [r] "r"(r), [a] "r"(a), [b] "r"(b), [m1] "m"(p256Words[0]), [m3] "m"(p256Words[1])
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
          "memory");
}

inline void p256MulFourAdx(u64* r, const u64* a, const u64* b) noexcept {
    asm(P256_PRODUCT P256_REDUCE P256_TWICE P256_TWICE P256_STORE
        :
        : [r] "r"(r), [a] "r"(a), [b] "r"(b), [m1] "m"(p256Words[0]), [m3] "m"(p256Words[1])
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
          "memory");
}

inline void p256MulThreeAdx(u64* r, const u64* a, const u64* b) noexcept {
    asm(P256_PRODUCT P256_REDUCE P256_TRIPLE P256_STORE
        :
        : [r] "r"(r), [a] "r"(a), [b] "r"(b), [m1] "m"(p256Words[0]), [m3] "m"(p256Words[1])
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
          "memory");
}

// 2^k a and 3 a mod p for a below p: the doublings in registers, each with its own reduction.
[[gnu::always_inline]] inline void p256ShiftAsm(u64* r, const u64* a, int k) noexcept {
    asm volatile("movq (%[a]), %%r8\n\t"
                 "movq 8(%[a]), %%r9\n\t"
                 "movq 16(%[a]), %%r10\n\t"
                 "movq 24(%[a]), %%r11\n\t"
                 "1:\n\t"
                 "xorl %%eax, %%eax\n\t"
                 "addq %%r8, %%r8\n\t"
                 "adcq %%r9, %%r9\n\t"
                 "adcq %%r10, %%r10\n\t"
                 "adcq %%r11, %%r11\n\t"
                 "adcq $0, %%rax\n\t"
                 "movq %%r8, %%rcx\n\t"
                 "movq %%r9, %%rdx\n\t"
                 "movq %%r10, %%rsi\n\t"
                 "movq %%r11, %%rdi\n\t"
                 "subq $-1, %%rcx\n\t"
                 "sbbq %[m1], %%rdx\n\t"
                 "sbbq $0, %%rsi\n\t"
                 "sbbq %[m3], %%rdi\n\t"
                 "sbbq $0, %%rax\n\t"
                 "cmovncq %%rcx, %%r8\n\t"
                 "cmovncq %%rdx, %%r9\n\t"
                 "cmovncq %%rsi, %%r10\n\t"
                 "cmovncq %%rdi, %%r11\n\t"
                 "decl %[k]\n\t"
                 "jnz 1b\n\t"
                 "movq %%r8, (%[r])\n\t"
                 "movq %%r9, 8(%[r])\n\t"
                 "movq %%r10, 16(%[r])\n\t"
                 "movq %%r11, 24(%[r])"
                 : [k] "+r"(k)
                 : [r] "r"(r), [a] "r"(a), [m1] "m"(p256Words[0]), [m3] "m"(p256Words[1])
                 : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc", "memory");
}

// a - 2^k b mod p (k = 1 .. 3) for a and b below p: b's doublings in registers, then the
// difference, without a round trip through memory between them.
[[gnu::always_inline]] inline void p256SubShiftAsm(u64* r, const u64* a, const u64* b,
                                                   int k) noexcept {
    asm volatile(
        "movq (%[b]), %%r8\n\t"
        "movq 8(%[b]), %%r9\n\t"
        "movq 16(%[b]), %%r10\n\t"
        "movq 24(%[b]), %%r11\n\t"
        "1:\n\t"
        "xorl %%eax, %%eax\n\t"
        "addq %%r8, %%r8\n\t"
        "adcq %%r9, %%r9\n\t"
        "adcq %%r10, %%r10\n\t"
        "adcq %%r11, %%r11\n\t"
        "adcq $0, %%rax\n\t"
        "movq %%r8, %%rcx\n\t"
        "movq %%r9, %%rdx\n\t"
        "movq %%r10, %%rsi\n\t"
        "movq %%r11, %%rdi\n\t"
        "subq $-1, %%rcx\n\t"
        "sbbq %[m1], %%rdx\n\t"
        "sbbq $0, %%rsi\n\t"
        "sbbq %[m3], %%rdi\n\t"
        "sbbq $0, %%rax\n\t"
        "cmovncq %%rcx, %%r8\n\t"
        "cmovncq %%rdx, %%r9\n\t"
        "cmovncq %%rsi, %%r10\n\t"
        "cmovncq %%rdi, %%r11\n\t"
        "decl %[k]\n\t"
        "jnz 1b\n\t"
        "movq (%[a]), %%rcx\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "movq 16(%[a]), %%rsi\n\t"
        "movq 24(%[a]), %%rdi\n\t"
        "subq %%r8, %%rcx\n\t"
        "sbbq %%r9, %%rdx\n\t"
        "sbbq %%r10, %%rsi\n\t"
        "sbbq %%r11, %%rdi\n\t"
        "sbbq %%rax, %%rax\n\t"
        "movq %%rax, %%r8\n\t"
        "movq %%rax, %%r9\n\t"
        "andq %[m1], %%r8\n\t"
        "andq %[m3], %%r9\n\t"
        "addq %%rax, %%rcx\n\t"
        "adcq %%r8, %%rdx\n\t"
        "adcq $0, %%rsi\n\t"
        "adcq %%r9, %%rdi\n\t"
        "movq %%rcx, (%[r])\n\t"
        "movq %%rdx, 8(%[r])\n\t"
        "movq %%rsi, 16(%[r])\n\t"
        "movq %%rdi, 24(%[r])"
        : [k] "+r"(k)
        : [r] "r"(r), [a] "r"(a), [b] "r"(b), [m1] "m"(p256Words[0]), [m3] "m"(p256Words[1])
        : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc", "memory");
}

// Montgomery product and square modulo the group order n, for the scalar arithmetic of signing
// and verification: the same rows, and a reduction whose quotient digit takes a multiplication
// by -n^-1 and whose q n takes four mulx on two carry chains.
inline void p256OrderMulAdx(u64* r, const u64* a, const u64* b) noexcept {
    asm(P256_PRODUCT P256_ORDER_REDUCE P256_STORE
        :
        : [r] "r"(r), [a] "r"(a), [b] "r"(b), [inv] "m"(p256.n.inv), [n0] "m"(p256.n.m[0]),
          [n1] "m"(p256.n.m[1]), [n2] "m"(p256.n.m[2]), [n3] "m"(p256.n.m[3])
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
          "memory");
}

inline void p256OrderSqrAdx(u64* r, const u64* a) noexcept {
    asm(P256_SQUARE P256_ORDER_REDUCE P256_STORE
        :
        : [r] "r"(r), [a] "r"(a), [inv] "m"(p256.n.inv), [n0] "m"(p256.n.m[0]),
          [n1] "m"(p256.n.m[1]), [n2] "m"(p256.n.m[2]), [n3] "m"(p256.n.m[3])
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
          "memory");
}
#endif

// The product and square a b R^-1 mod p, every value below p: mulx and adx where the processor
// has them, rows of 128-bit products elsewhere (and under setEcPortable).
[[gnu::always_inline]] inline void p256Mul(u64* r, const u64* a, const u64* b) noexcept {
    u64 t[8] = {};
#if defined(__x86_64__)
    if (p256Adx.load(std::memory_order_relaxed)) {
        p256MulAdx(r, a, b);
        return;
    }
#endif
    for (int i = 0; i < 4; ++i) p256Row(t + i, a, b[i]);
    p256Reduce(r, t);
}

[[gnu::always_inline]] inline void p256Sqr(u64* r, const u64* a) noexcept {
    u64 t[8] = {};
#if defined(__x86_64__)
    if (p256Adx.load(std::memory_order_relaxed)) {
        p256SqrAdx(r, a);
        return;
    }
#endif
    // The cross products once, doubled, then the squares on the diagonal.
    for (int i = 0; i < 3; ++i) {
        unsigned char c = 0;
        u64 h = 0;
        for (int j = i + 1; j < 4; ++j) {
            const u128 p = u128(a[j]) * a[i];
            unsigned char c2 = 0;
            const u64 lo = addCarry(u64(p), h, c2);
            h = u64(p >> 64) + c2;
            t[i + j] = addCarry(t[i + j], lo, c);
        }
        t[i + 4] = h + c;
    }
    t[7] = t[6] >> 63;
    for (int i = 6; i > 1; --i) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
    t[1] <<= 1; // t[0] is zero
    unsigned char c = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = u128(a[i]) * a[i];
        t[2 * i] = addCarry(t[2 * i], u64(d), c);
        t[2 * i + 1] = addCarry(t[2 * i + 1], u64(d >> 64), c);
    }
    p256Reduce(r, t);
}

// The point formulas' field: P-256's own reduction, P-384 on the generic Montgomery step (both
// with the modulus a compile-time constant).
template <int N> const Modulus<N>& fieldOf() noexcept;
template <> const Modulus<4>& fieldOf<4>() noexcept {
    return p256.p;
}
template <> const Modulus<6>& fieldOf<6>() noexcept {
    return p384.p;
}

template <int N>
[[gnu::always_inline]] inline void fMul(u64* r, const u64* a, const u64* b,
                                        const Modulus<N>&) noexcept {
    if constexpr (N == 4)
        p256Mul(r, a, b);
    else
        modMulPlain<N>(r, a, b, p384.p);
}
template <int N>
[[gnu::always_inline]] inline void fSqr(u64* r, const u64* a, const Modulus<N>&) noexcept {
    if constexpr (N == 4)
        p256Sqr(r, a);
    else
        modMulPlain<N>(r, a, a, p384.p);
}
template <int N>
[[gnu::always_inline]] inline void fAdd(u64* r, const u64* a, const u64* b,
                                        const Modulus<N>&) noexcept {
#if defined(__x86_64__)
    if constexpr (N == 4)
        if (p256Adx.load(std::memory_order_relaxed)) return p256AddAsm(r, a, b);
#endif
    modAdd<N>(r, a, b, fieldOf<N>());
}
template <int N>
[[gnu::always_inline]] inline void fSub(u64* r, const u64* a, const u64* b,
                                        const Modulus<N>&) noexcept {
#if defined(__x86_64__)
    if constexpr (N == 4)
        if (p256Adx.load(std::memory_order_relaxed)) return p256SubAsm(r, a, b);
#endif
    modSub<N>(r, a, b, fieldOf<N>());
}

// 2^k a (k = 1 .. 3, the count public) and 3 a.
template <int N> [[gnu::always_inline]] inline void fShift(u64* r, const u64* a, int k) noexcept {
#if defined(__x86_64__)
    if constexpr (N == 4)
        if (p256Adx.load(std::memory_order_relaxed)) return p256ShiftAsm(r, a, k);
#endif
    fAdd<N>(r, a, a, fieldOf<N>());
    for (int i = 1; i < k; ++i) fAdd<N>(r, r, r, fieldOf<N>());
}
template <int N>
[[gnu::always_inline]] inline void fSubShift(u64* r, const u64* a, const u64* b, int k) noexcept {
#if defined(__x86_64__)
    if constexpr (N == 4)
        if (p256Adx.load(std::memory_order_relaxed)) return p256SubShiftAsm(r, a, b, k);
#endif
    u64 t[N];
    fShift<N>(t, b, k);
    fSub<N>(r, a, t, fieldOf<N>());
}
template <int N> [[gnu::always_inline]] inline void fTriple(u64* r, const u64* a) noexcept {
    u64 t[N];
    fShift<N>(t, a, 1);
    fAdd<N>(r, t, a, fieldOf<N>());
}
// k a b for k = 2, 3 or 4 (public).
template <int N>
[[gnu::always_inline]] inline void fMulTimes(u64* r, const u64* a, const u64* b, int k) noexcept {
#if defined(__x86_64__)
    if constexpr (N == 4)
        if (p256Adx.load(std::memory_order_relaxed)) {
            if (k == 2) return p256MulTwiceAdx(r, a, b);
            if (k == 4) return p256MulFourAdx(r, a, b);
            return p256MulThreeAdx(r, a, b);
        }
#endif
    fMul<N>(r, a, b, fieldOf<N>());
    if (k == 3)
        fTriple<N>(r, r);
    else
        fShift<N>(r, r, k / 2);
}

// a^-1 in Montgomery form: on P-256 by divsteps (the inverse of a R is a^-1 R^-1, two products by
// R^2 make it a^-1 R), on P-384 as a^(p-2).
template <int N> inline void fInv(u64* r, const u64* a, const Modulus<N>& M) {
    if constexpr (N == 4) {
        safegcd::inverse(r, a, p256FieldInverse);
        fMul<N>(r, r, M.r2, M);
        fMul<N>(r, r, M.r2, M);
    } else {
        modInv<N>(r, a, M);
    }
}

// The complete addition formulas for a = -3 of Renes, Costello and Batina (2016), algorithms 4
// (projective), 5 (mixed) and 6 (doubling): correct for every pair of points, equal, opposite
// or at infinity, so the scalar multiplications need no branch.
template <int N>
void pointAdd(Point<N>* r, const Point<N>& P, const Point<N>& Q, const Curve<N>& C) {
    const Modulus<N>& M = C.p;
    u64 t0[N], t1[N], t2[N], t3[N], t4[N], X3[N], Y3[N], Z3[N];
    fMul<N>(t0, P.x, Q.x, M);
    fMul<N>(t1, P.y, Q.y, M);
    fMul<N>(t2, P.z, Q.z, M);
    fAdd<N>(t3, P.x, P.y, M);
    fAdd<N>(t4, Q.x, Q.y, M);
    fMul<N>(t3, t3, t4, M);
    fAdd<N>(t4, t0, t1, M);
    fSub<N>(t3, t3, t4, M);
    fAdd<N>(t4, P.y, P.z, M);
    fAdd<N>(X3, Q.y, Q.z, M);
    fMul<N>(t4, t4, X3, M);
    fAdd<N>(X3, t1, t2, M);
    fSub<N>(t4, t4, X3, M);
    fAdd<N>(X3, P.x, P.z, M);
    fAdd<N>(Y3, Q.x, Q.z, M);
    fMul<N>(X3, X3, Y3, M);
    fAdd<N>(Y3, t0, t2, M);
    fSub<N>(Y3, X3, Y3, M);
    fMul<N>(Z3, C.b, t2, M);
    fSub<N>(X3, Y3, Z3, M);
    fAdd<N>(Z3, X3, X3, M);
    fAdd<N>(X3, X3, Z3, M);
    fSub<N>(Z3, t1, X3, M);
    fAdd<N>(X3, t1, X3, M);
    fMul<N>(Y3, C.b, Y3, M);
    fAdd<N>(t1, t2, t2, M);
    fAdd<N>(t2, t1, t2, M);
    fSub<N>(Y3, Y3, t2, M);
    fSub<N>(Y3, Y3, t0, M);
    fAdd<N>(t1, Y3, Y3, M);
    fAdd<N>(Y3, t1, Y3, M);
    fAdd<N>(t1, t0, t0, M);
    fAdd<N>(t0, t1, t0, M);
    fSub<N>(t0, t0, t2, M);
    fMul<N>(t1, t4, Y3, M);
    fMul<N>(t2, t0, Y3, M);
    fMul<N>(Y3, X3, Z3, M);
    fAdd<N>(Y3, Y3, t2, M);
    fMul<N>(X3, X3, t3, M);
    fSub<N>(X3, X3, t1, M);
    fMul<N>(Z3, Z3, t4, M);
    fMul<N>(t1, t3, t0, M);
    fAdd<N>(Z3, Z3, t1, M);
    std::memcpy(r->x, X3, sizeof X3);
    std::memcpy(r->y, Y3, sizeof Y3);
    std::memcpy(r->z, Z3, sizeof Z3);
}

// P + Q for an affine Q (never infinity); P may be infinity.
template <int N>
void pointAddMixed(Point<N>* r, const Point<N>& P, const Affine<N>& Q, const Curve<N>& C) {
    const Modulus<N>& M = C.p;
    u64 t0[N], t1[N], t2[N], t3[N], t4[N], X3[N], Y3[N], Z3[N];
    fMul<N>(t0, P.x, Q.x, M);
    fMul<N>(t1, P.y, Q.y, M);
    fAdd<N>(t3, Q.x, Q.y, M);
    fAdd<N>(t4, P.x, P.y, M);
    fMul<N>(t3, t3, t4, M);
    fAdd<N>(t4, t0, t1, M);
    fSub<N>(t3, t3, t4, M);
    fMul<N>(t4, Q.y, P.z, M);
    fAdd<N>(t4, t4, P.y, M);
    fMul<N>(Y3, Q.x, P.z, M);
    fAdd<N>(Y3, Y3, P.x, M);
    fMul<N>(Z3, C.b, P.z, M);
    fSub<N>(X3, Y3, Z3, M);
    fAdd<N>(Z3, X3, X3, M);
    fAdd<N>(X3, X3, Z3, M);
    fSub<N>(Z3, t1, X3, M);
    fAdd<N>(X3, t1, X3, M);
    fMul<N>(Y3, C.b, Y3, M);
    fAdd<N>(t1, P.z, P.z, M);
    fAdd<N>(t2, t1, P.z, M);
    fSub<N>(Y3, Y3, t2, M);
    fSub<N>(Y3, Y3, t0, M);
    fAdd<N>(t1, Y3, Y3, M);
    fAdd<N>(Y3, t1, Y3, M);
    fAdd<N>(t1, t0, t0, M);
    fAdd<N>(t0, t1, t0, M);
    fSub<N>(t0, t0, t2, M);
    fMul<N>(t1, t4, Y3, M);
    fMul<N>(t2, t0, Y3, M);
    fMul<N>(Y3, X3, Z3, M);
    fAdd<N>(Y3, Y3, t2, M);
    fMul<N>(X3, X3, t3, M);
    fSub<N>(X3, X3, t1, M);
    fMul<N>(Z3, Z3, t4, M);
    fMul<N>(t1, t3, t0, M);
    fAdd<N>(Z3, Z3, t1, M);
    std::memcpy(r->x, X3, sizeof X3);
    std::memcpy(r->y, Y3, sizeof Y3);
    std::memcpy(r->z, Z3, sizeof Z3);
}

template <int N> void pointDouble(Point<N>* r, const Point<N>& P, const Curve<N>& C) {
    const Modulus<N>& M = C.p;
    u64 t0[N], t1[N], t2[N], t3[N], X3[N], Y3[N], Z3[N];
    fSqr<N>(t0, P.x, M);
    fSqr<N>(t1, P.y, M);
    fSqr<N>(t2, P.z, M);
    fMul<N>(t3, P.x, P.y, M);
    fAdd<N>(t3, t3, t3, M);
    fMul<N>(Z3, P.x, P.z, M);
    fAdd<N>(Z3, Z3, Z3, M);
    fMul<N>(Y3, C.b, t2, M);
    fSub<N>(Y3, Y3, Z3, M);
    fAdd<N>(X3, Y3, Y3, M);
    fAdd<N>(Y3, X3, Y3, M);
    fSub<N>(X3, t1, Y3, M);
    fAdd<N>(Y3, t1, Y3, M);
    fMul<N>(Y3, X3, Y3, M);
    fMul<N>(X3, X3, t3, M);
    fAdd<N>(t3, t2, t2, M);
    fAdd<N>(t2, t2, t3, M);
    fMul<N>(Z3, C.b, Z3, M);
    fSub<N>(Z3, Z3, t2, M);
    fSub<N>(Z3, Z3, t0, M);
    fAdd<N>(t3, Z3, Z3, M);
    fAdd<N>(Z3, Z3, t3, M);
    fAdd<N>(t3, t0, t0, M);
    fAdd<N>(t0, t3, t0, M);
    fSub<N>(t0, t0, t2, M);
    fMul<N>(t0, t0, Z3, M);
    fAdd<N>(Y3, Y3, t0, M);
    fMul<N>(t0, P.y, P.z, M);
    fAdd<N>(t0, t0, t0, M);
    fMul<N>(Z3, t0, Z3, M);
    fSub<N>(X3, X3, Z3, M);
    fMul<N>(Z3, t0, t1, M);
    fAdd<N>(Z3, Z3, Z3, M);
    fAdd<N>(Z3, Z3, Z3, M);
    std::memcpy(r->x, X3, sizeof X3);
    std::memcpy(r->y, Y3, sizeof Y3);
    std::memcpy(r->z, Z3, sizeof Z3);
}

// 2P in Jacobian coordinates (x = X/Z^2, y = Y/Z^3) for a = -3: 4 products and 4 squares against
// the complete formula's 13 (Z3 as 2 Y Z, and the small multiples each one call), for the runs of
// doublings of a scalar multiplication. P is never of order two (the group's order is prime), and
// Z = 0 stays 0.
template <int N> void jacobianDouble(u64* X, u64* Y, u64* Z, const Modulus<N>& M) {
    u64 delta[N], gamma[N], beta[N], alpha[N], t[N], u[N];
    fSqr<N>(delta, Z, M);
    fSqr<N>(gamma, Y, M);
    fMulTimes<N>(beta, X, gamma, 4); // 4 beta
    fSub<N>(t, X, delta, M);
    fAdd<N>(u, X, delta, M);
    fMulTimes<N>(alpha, t, u, 3); // 3 (X - delta) (X + delta)
    fMulTimes<N>(Z, Y, Z, 2);     // 2 Y Z
    fSqr<N>(X, alpha, M);
    fSubShift<N>(X, X, beta, 1); // alpha^2 - 8 beta
    fSub<N>(t, beta, X, M);
    fMul<N>(t, alpha, t, M);
    fSqr<N>(u, gamma, M);
    fSubShift<N>(Y, t, u, 3); // alpha (4 beta - X) - 8 gamma^2
}

// 2^count P for a projective P through Jacobian coordinates: (X Z : Y Z^2 : Z) there, (X Z : Y :
// Z^3) back. The point at infinity would come back as (0 : 0 : 0), so it is put back by a mask.
template <int N> void pointDoubleN(Point<N>* r, int count, const Curve<N>& C) {
    const Modulus<N>& M = C.p;
    const u64 infinity = isZeroMask<N>(r->z);
    u64 X[N], Y[N], Z[N], t[N];
    fMul<N>(X, r->x, r->z, M);
    fSqr<N>(t, r->z, M);
    fMul<N>(Y, r->y, t, M);
    std::memcpy(Z, r->z, sizeof Z);
    for (int s = 0; s < count; ++s) jacobianDouble<N>(X, Y, Z, M);
    fSqr<N>(t, Z, M);
    fMul<N>(r->z, t, Z, M);
    fMul<N>(r->x, X, Z, M);
    select<N>(infinity, r->y, C.p.one, Y);
}

template <int N> void setInfinity(Point<N>* r, const Curve<N>& C) {
    std::memset(r->x, 0, sizeof r->x);
    std::memcpy(r->y, C.p.one, sizeof r->y);
    std::memset(r->z, 0, sizeof r->z);
}

template <int N> void fromAffine(Point<N>* r, const Affine<N>& a, const Curve<N>& C) {
    std::memcpy(r->x, a.x, sizeof r->x);
    std::memcpy(r->y, a.y, sizeof r->y);
    std::memcpy(r->z, C.p.one, sizeof r->z);
}

// Affine coordinates, plain form; all ones in the result when P is the point at infinity (the
// coordinates are then zero).
template <int N> u64 toAffinePlain(u64* x, u64* y, const Point<N>& P, const Curve<N>& C) {
    u64 zi[N], t[N];
    const u64 one[N] = {1};
    fInv<N>(zi, P.z, C.p);
    fMul<N>(t, P.x, zi, C.p);
    fMul<N>(x, t, one, C.p);
    if (y != nullptr) {
        fMul<N>(t, P.y, zi, C.p);
        fMul<N>(y, t, one, C.p);
    }
    return isZeroMask<N>(P.z);
}

// y^2 = x^3 - 3x + b for Montgomery-form coordinates: all ones when it holds.
template <int N> u64 onCurveMask(const Affine<N>& a, const Curve<N>& C) {
    const Modulus<N>& M = C.p;
    u64 lhs[N], rhs[N], t[N];
    fSqr<N>(lhs, a.y, M);
    fSqr<N>(rhs, a.x, M);
    fMul<N>(rhs, rhs, a.x, M);
    fAdd<N>(t, a.x, a.x, M);
    fAdd<N>(t, t, a.x, M);
    fSub<N>(rhs, rhs, t, M);
    fAdd<N>(rhs, rhs, C.b, M);
    fSub<N>(t, lhs, rhs, M);
    return isZeroMask<N>(t);
}

inline u64 eqMask(unsigned a, unsigned b) noexcept {
    return 0 - u64(ctEq(a, b) & 1);
}

// Signed 5-bit digits of a scalar below 2^(8 bytes) (digit 0 the lowest): each window's five bits
// plus the carry out of the one below, taken as v - 32 with a carry when above 16, so digits are
// -16 .. 16 and one window more than the bits fill ends the carries. The positions are public;
// the values only ever become masks.
template <int N> constexpr int baseWindows = 8 * 8 * N / 5 + 1;

inline unsigned bitsAt(const std::uint8_t* k, int bytes, int pos) noexcept {
    const int low = pos / 8;
    unsigned v = low < bytes ? k[bytes - 1 - low] : 0u;
    if (low + 1 < bytes) v |= unsigned(k[bytes - 2 - low]) << 8;
    return (v >> (pos % 8)) & 31u;
}

template <int N>
void signedDigits(const std::uint8_t* k, int bytes, unsigned* digit, u64* negative) {
    unsigned carry = 0;
    for (int i = 0; i < baseWindows<N>; ++i) {
        const unsigned v = bitsAt(k, bytes, 5 * i) + carry; // 0 .. 32
        const unsigned neg = (16u - v) >> 31;               // v above 16
        const unsigned m = 0u - neg;
        digit[i] = ((32u - v) & m) | (v & ~m);
        negative[i] = 0 - u64(neg);
        carry = neg;
    }
}

// The generator's table: entry [i][j - 1] = j 32^i G in affine Montgomery form, for every window
// i and digit j = 1..16; built on first use and kept for the process.
template <int N> struct BaseTable { Affine<N> t[baseWindows<N>][16]; };
BaseTable<4> p256Table;
BaseTable<6> p384Table;
std::once_flag p256Once, p384Once;

template <int N> void buildTable(BaseTable<N>* table, const Curve<N>& C) {
    Point<N> base, pts[16];
    fromAffine<N>(&base, C.g, C);
    for (int i = 0; i < baseWindows<N>; ++i) {
        pts[0] = base;
        for (int j = 1; j < 16; ++j) pointAdd<N>(&pts[j], pts[j - 1], base, C);
        // One inversion for the window: prefix products of the Z values, then back again.
        u64 prefix[16][N], inv[N];
        std::memcpy(prefix[0], pts[0].z, sizeof prefix[0]);
        for (int j = 1; j < 16; ++j) fMul<N>(prefix[j], prefix[j - 1], pts[j].z, C.p);
        fInv<N>(inv, prefix[15], C.p);
        for (int j = 15; j >= 0; --j) {
            u64 zi[N];
            if (j > 0) {
                fMul<N>(zi, inv, prefix[j - 1], C.p);
                fMul<N>(inv, inv, pts[j].z, C.p);
            } else {
                std::memcpy(zi, inv, sizeof zi);
            }
            fMul<N>(table->t[i][j].x, pts[j].x, zi, C.p);
            fMul<N>(table->t[i][j].y, pts[j].y, zi, C.p);
        }
        pointAdd<N>(&base, pts[15], pts[15], C); // 32 base
    }
}

template <int N> const BaseTable<N>& tableFor(const Curve<N>& C);
template <> const BaseTable<4>& tableFor<4>(const Curve<4>& C) {
    std::call_once(p256Once, [&] { buildTable<4>(&p256Table, C); });
    return p256Table;
}
template <> const BaseTable<6>& tableFor<6>(const Curve<6>& C) {
    std::call_once(p384Once, [&] { buildTable<6>(&p384Table, C); });
    return p384Table;
}

template <int N> void wipePoint(Point<N>* p) {
    wipe(p, sizeof *p);
}

// P-384's scalar multiplications on the complete formulas: with its field product not inlined,
// the Jacobian sums below are slower there.
// k G for a scalar of C.bytes big-endian bytes: one mixed addition per signed digit, no
// doubling; the entry is found by reading all sixteen and negated by a mask, and a zero digit
// keeps the sum as it was. A public scalar (a verification's) indexes the table and skips its
// zero digits.
template <int N, bool Public = false>
void mulBaseComplete(Point<N>* r, const std::uint8_t* k, const Curve<N>& C) {
    const BaseTable<N>& table = tableFor<N>(C);
    unsigned digit[baseWindows<N>];
    u64 negative[baseWindows<N>];
    signedDigits<N>(k, C.bytes, digit, negative);
    setInfinity<N>(r, C);
    const u64 zero[N] = {};
    for (int i = 0; i < baseWindows<N>; ++i) {
        const unsigned d = digit[i];
        Affine<N> e;
        if constexpr (Public) {
            if (d == 0) continue;
            e = table.t[i][d - 1];
            if (negative[i]) fSub<N>(e.y, zero, e.y, C.p);
            pointAddMixed<N>(r, *r, e, C);
            continue;
        }
        e = table.t[i][0];
        for (unsigned j = 2; j <= 16; ++j) {
            const u64 m = eqMask(d, j);
            select<N>(m, e.x, table.t[i][j - 1].x, e.x);
            select<N>(m, e.y, table.t[i][j - 1].y, e.y);
        }
        u64 minus[N];
        fSub<N>(minus, zero, e.y, C.p);
        select<N>(negative[i], e.y, minus, e.y);
        Point<N> sum;
        pointAddMixed<N>(&sum, *r, e, C);
        const u64 keep = eqMask(d, 0);
        select<N>(keep, sum.x, r->x, sum.x);
        select<N>(keep, sum.y, r->y, sum.y);
        select<N>(keep, sum.z, r->z, sum.z);
        *r = sum;
    }
    wipe(digit, sizeof digit);
    wipe(negative, sizeof negative);
}

// k P: the signed 5-bit digits of mulBase over a table of 0 P .. 16 P, each entry read as a
// whole and negated by a mask; a public scalar indexes the table and skips its zero digits.
template <int N, bool Public = false>
void mulPointComplete(Point<N>* r, const Affine<N>& p, const std::uint8_t* k, const Curve<N>& C) {
    Point<N> table[17];
    setInfinity<N>(&table[0], C);
    fromAffine<N>(&table[1], p, C);
    for (int j = 2; j < 17; ++j) {
        if (j % 2 == 0)
            pointDouble<N>(&table[j], table[j / 2], C);
        else
            pointAdd<N>(&table[j], table[j - 1], table[1], C);
    }
    unsigned digit[baseWindows<N>];
    u64 negative[baseWindows<N>];
    signedDigits<N>(k, C.bytes, digit, negative);
    const u64 zero[N] = {};
    setInfinity<N>(r, C);
    for (int i = baseWindows<N> - 1; i >= 0; --i) {
        if (i != baseWindows<N> - 1) pointDoubleN<N>(r, 5, C);
        const unsigned d = digit[i];
        Point<N> e;
        if constexpr (Public) {
            if (d == 0) continue;
            e = table[d];
            if (negative[i]) fSub<N>(e.y, zero, e.y, C.p);
            pointAdd<N>(r, *r, e, C);
            continue;
        }
        e = table[0];
        for (unsigned j = 1; j < 17; ++j) {
            const u64 m = eqMask(d, j);
            select<N>(m, e.x, table[j].x, e.x);
            select<N>(m, e.y, table[j].y, e.y);
            select<N>(m, e.z, table[j].z, e.z);
        }
        u64 minus[N];
        fSub<N>(minus, zero, e.y, C.p);
        select<N>(negative[i], e.y, minus, e.y);
        pointAdd<N>(r, *r, e, C);
    }
    wipe(digit, sizeof digit);
    wipe(negative, sizeof negative);
    wipe(table, sizeof table);
}

// The entry d (1 .. Entries; 0 gives zeros) of a table, every entry read: masks and ors on
// 128-bit vectors, two words at a time.
template <int Entries, class Entry> void scanTable(Entry* out, const Entry* table, unsigned d) {
    typedef u64 Pair __attribute__((vector_size(16)));
    static_assert(sizeof(Entry) % sizeof(Pair) == 0);
    constexpr int pairs = int(sizeof(Entry) / sizeof(Pair));
    Pair acc[pairs] = {};
    for (int j = 0; j < Entries; ++j) {
        const u64 m = eqMask(d, unsigned(j + 1));
        const Pair mask = {m, m};
        Pair e[pairs];
        std::memcpy(e, &table[j], sizeof e);
        for (int w = 0; w < pairs; ++w) acc[w] |= e[w] & mask;
    }
    std::memcpy(out, acc, sizeof acc);
}

// Jacobian coordinates (x = X/Z^2, y = Y/Z^3) for the scalar multiplications' sums: the
// addition formulas below are not complete, so the callers rule out the cases they miss. In a
// sum of signed digits below n, a partial sum never meets plus or minus the next term except
// where stated; the point at infinity is tracked by a mask, not by the coordinates.

// P + Q for a Jacobian P and an affine Q, P not at infinity and not plus or minus Q.
template <int N>
void jacobianAddMixed(Point<N>* r, const Point<N>& P, const Affine<N>& Q, const Curve<N>& C) {
    const Modulus<N>& M = C.p;
    u64 zz[N], zzz[N], u2[N], s2[N], h[N], rr[N], hh[N], hhh[N], v[N], t[N];
    fSqr<N>(zz, P.z, M);
    fMul<N>(u2, Q.x, zz, M);
    fMul<N>(zzz, zz, P.z, M);
    fMul<N>(s2, Q.y, zzz, M);
    fSub<N>(h, u2, P.x, M);
    fSub<N>(rr, s2, P.y, M);
    fSqr<N>(hh, h, M);
    fMul<N>(hhh, hh, h, M);
    fMul<N>(v, P.x, hh, M);
    fMul<N>(r->z, P.z, h, M);
    fSqr<N>(t, rr, M);
    fSub<N>(t, t, hhh, M);
    fSub<N>(t, t, v, M);
    fSub<N>(r->x, t, v, M); // rr^2 - hhh - 2 v
    fSub<N>(t, v, r->x, M);
    fMul<N>(t, rr, t, M);
    fMul<N>(hhh, P.y, hhh, M);
    fSub<N>(r->y, t, hhh, M); // rr (v - X3) - Y1 hhh
}

// P + Q for Jacobian P and Q, neither at infinity and P not plus or minus Q.
template <int N>
void jacobianAdd(Point<N>* r, const Point<N>& P, const Point<N>& Q, const Curve<N>& C) {
    const Modulus<N>& M = C.p;
    u64 z1[N], z2[N], u1[N], u2[N], s1[N], s2[N], h[N], rr[N], hh[N], hhh[N], v[N], t[N];
    fSqr<N>(z1, P.z, M);
    fSqr<N>(z2, Q.z, M);
    fMul<N>(u1, P.x, z2, M);
    fMul<N>(u2, Q.x, z1, M);
    fMul<N>(z2, z2, Q.z, M);
    fMul<N>(s1, P.y, z2, M);
    fMul<N>(z1, z1, P.z, M);
    fMul<N>(s2, Q.y, z1, M);
    fSub<N>(h, u2, u1, M);
    fSub<N>(rr, s2, s1, M);
    fSqr<N>(hh, h, M);
    fMul<N>(hhh, hh, h, M);
    fMul<N>(v, u1, hh, M);
    fMul<N>(t, P.z, Q.z, M);
    fMul<N>(r->z, t, h, M);
    fSqr<N>(t, rr, M);
    fSub<N>(t, t, hhh, M);
    fSub<N>(t, t, v, M);
    fSub<N>(r->x, t, v, M);
    fSub<N>(t, v, r->x, M);
    fMul<N>(t, rr, t, M);
    fMul<N>(hhh, s1, hhh, M);
    fSub<N>(r->y, t, hhh, M);
}

template <int N>
inline void pointSelect(u64 mask, Point<N>* r, const Point<N>& a, const Point<N>& b) {
    select<N>(mask, r->x, a.x, b.x);
    select<N>(mask, r->y, a.y, b.y);
    select<N>(mask, r->z, a.z, b.z);
}

// A Jacobian sum to the projective form of the rest of the code, (X Z : Y : Z^3), or to (0 : 1 : 0)
// where the mask says infinity.
template <int N>
void jacobianToProjective(Point<N>* r, const Point<N>& J, u64 infinity, const Curve<N>& C) {
    u64 t[N];
    fMul<N>(r->x, J.x, J.z, C.p);
    fSqr<N>(t, J.z, C.p);
    fMul<N>(r->z, t, J.z, C.p);
    select<N>(infinity, r->y, C.p.one, J.y);
    const u64 zero[N] = {};
    select<N>(infinity, r->x, zero, r->x);
    select<N>(infinity, r->z, zero, r->z);
}

// k G for a scalar below n of C.bytes big-endian bytes: one mixed addition per signed digit, no
// doubling; the entry is found by reading all sixteen and negated by a mask, the first term
// taken as it is while the sum is at infinity, and a zero digit keeps the sum. The term of window
// i is at least 32^i in size and the sum before it below, so the two never meet. A public scalar
// (a verification's) indexes the table and skips its zero digits.
template <int N, bool Public = false>
void mulBase(Point<N>* r, const std::uint8_t* k, const Curve<N>& C) {
    if constexpr (N != 4) return mulBaseComplete<N, Public>(r, k, C);
    const BaseTable<N>& table = tableFor<N>(C);
    unsigned digit[baseWindows<N>];
    u64 negative[baseWindows<N>];
    signedDigits<N>(k, C.bytes, digit, negative);
    Point<N> acc;
    setInfinity<N>(&acc, C);
    u64 infinity = ~u64(0);
    const u64 zero[N] = {};
    for (int i = 0; i < baseWindows<N>; ++i) {
        const unsigned d = digit[i];
        Affine<N> e;
        if constexpr (Public) {
            if (d == 0) continue;
            e = table.t[i][d - 1];
            if (negative[i]) fSub<N>(e.y, zero, e.y, C.p);
            if (infinity) {
                fromAffine<N>(&acc, e, C);
                infinity = 0;
            } else {
                jacobianAddMixed<N>(&acc, acc, e, C);
            }
            continue;
        }
        scanTable<16>(&e, table.t[i], d);
        u64 minus[N];
        fSub<N>(minus, zero, e.y, C.p);
        select<N>(negative[i], e.y, minus, e.y);
        Point<N> sum, first;
        jacobianAddMixed<N>(&sum, acc, e, C);
        fromAffine<N>(&first, e, C);
        pointSelect<N>(infinity, &sum, first, sum);
        const u64 keep = eqMask(d, 0);
        pointSelect<N>(keep, &acc, acc, sum);
        infinity &= keep;
    }
    jacobianToProjective<N>(r, acc, infinity, C);
    wipePoint<N>(&acc);
    wipe(digit, sizeof digit);
    wipe(negative, sizeof negative);
}

// k P for a scalar below n: the signed 5-bit digits of mulBase from the top, five doublings and
// one addition of an entry of the table 1 P .. 16 P a window, the entry read as a whole and
// negated by a mask. Before window i the sum is 32 s P for the scalar s of the digits above it,
// below n 2^-5i in size, so it meets plus or minus d P only in the last window, and there only
// for k = 2 d (the sum is then at infinity) or k = n + 2 d with d < 0, whose lowest five bits
// would be 17 + 2 d mod 32 (n = 17 mod 32) and so give a digit of 1 .. 15, not d: the case never
// arises on P-256, the one curve on this path. A public scalar indexes the table and skips its
// zero digits.
template <int N, bool Public = false>
void mulPoint(Point<N>* r, const Affine<N>& p, const std::uint8_t* k, const Curve<N>& C) {
    if constexpr (N != 4) return mulPointComplete<N, Public>(r, p, k, C);
    Point<N> table[16];
    fromAffine<N>(&table[0], p, C);
    for (int j = 2; j <= 16; ++j) {
        Point<N>& t = table[j - 1];
        if (j % 2 == 0) {
            t = table[j / 2 - 1];
            jacobianDouble<N>(t.x, t.y, t.z, C.p);
        } else {
            jacobianAddMixed<N>(&t, table[j - 2], p, C);
        }
    }
    unsigned digit[baseWindows<N>];
    u64 negative[baseWindows<N>];
    signedDigits<N>(k, C.bytes, digit, negative);
    const u64 zero[N] = {};
    Point<N> acc;
    setInfinity<N>(&acc, C);
    u64 infinity = ~u64(0);
    for (int i = baseWindows<N> - 1; i >= 0; --i) {
        if (i != baseWindows<N> - 1)
            for (int s = 0; s < 5; ++s) jacobianDouble<N>(acc.x, acc.y, acc.z, C.p);
        const unsigned d = digit[i];
        Point<N> e, sum;
        if constexpr (Public) {
            if (d == 0) continue;
            e = table[d - 1];
            if (negative[i]) fSub<N>(e.y, zero, e.y, C.p);
            if (infinity) {
                acc = e;
                infinity = 0;
            } else {
                jacobianAdd<N>(&sum, acc, e, C);
                acc = sum;
            }
            continue;
        }
        scanTable<16>(&e, table, d);
        u64 minus[N];
        fSub<N>(minus, zero, e.y, C.p);
        select<N>(negative[i], e.y, minus, e.y);
        jacobianAdd<N>(&sum, acc, e, C);
        pointSelect<N>(infinity, &sum, e, sum);
        const u64 keep = eqMask(d, 0);
        pointSelect<N>(keep, &acc, acc, sum);
        infinity &= keep;
    }
    jacobianToProjective<N>(r, acc, infinity, C);
    wipePoint<N>(&acc);
    wipe(digit, sizeof digit);
    wipe(negative, sizeof negative);
    wipe(table, sizeof table);
}

// Arithmetic modulo the group order in Montgomery form: P-256's with mulx and adx where the
// processor has them, the generic step otherwise.
template <int N> inline void nMul(u64* r, const u64* a, const u64* b, const Curve<N>& C) {
#if defined(__x86_64__)
    if constexpr (N == 4)
        if (p256Adx.load(std::memory_order_relaxed)) return p256OrderMulAdx(r, a, b);
#endif
    modMul<N>(r, a, b, C.n);
}
template <int N> inline void nSqr(u64* r, const u64* a, const Curve<N>& C) {
#if defined(__x86_64__)
    if constexpr (N == 4)
        if (p256Adx.load(std::memory_order_relaxed)) return p256OrderSqrAdx(r, a);
#endif
    modMul<N>(r, a, a, C.n);
}
template <int N> inline void nToMont(u64* r, const u64* a, const Curve<N>& C) {
    nMul<N>(r, a, C.n.r2, C);
}
template <int N> inline void nFromMont(u64* r, const u64* a, const Curve<N>& C) {
    const u64 one[N] = {1};
    nMul<N>(r, a, one, C);
}

// a^-1, Montgomery form in and out: on P-256 by divsteps (the inverse of a R is a^-1 R^-1, two
// products by R^2 make it a^-1 R), elsewhere a^(n-2) by fixed 4-bit windows over the public
// exponent.
template <int N> void nInv(u64* r, const u64* a, const Curve<N>& C) {
    if constexpr (N == 4) {
        safegcd::inverse(r, a, p256OrderInverse);
        nMul<N>(r, r, C.n.r2, C);
        nMul<N>(r, r, C.n.r2, C);
        return;
    }
    u64 e[N];
    std::memcpy(e, C.n.m, sizeof e);
    e[0] -= 2; // n is odd and above 2
    u64 powers[16][N], acc[N];
    std::memcpy(powers[0], C.n.one, sizeof powers[0]);
    std::memcpy(powers[1], a, sizeof powers[1]);
    for (int j = 2; j < 16; ++j) nMul<N>(powers[j], powers[j - 1], a, C);
    std::memcpy(acc, powers[unsigned(e[N - 1] >> 60)], sizeof acc);
    for (int i = 16 * N - 2; i >= 0; --i) {
        for (int s = 0; s < 4; ++s) nSqr<N>(acc, acc, C);
        const unsigned d = unsigned(e[i / 16] >> (4 * (i % 16))) & 15u;
        if (d != 0) nMul<N>(acc, acc, powers[d], C);
    }
    std::memcpy(r, acc, sizeof acc);
    wipe(powers, sizeof powers);
    wipe(acc, sizeof acc);
}

// A public point from its coordinates: each below p and the point on the curve (no encoding of
// the point at infinity reaches here). -1 when not.
template <int N>
int decodePoint(Affine<N>* a, const std::uint8_t* x, const std::uint8_t* y, const Curve<N>& C) {
    u64 px[N], py[N];
    fromBytes<N>(px, x);
    fromBytes<N>(py, y);
    if (!belowMask<N>(px, C.p.m) || !belowMask<N>(py, C.p.m)) return -1;
    fMul<N>(a->x, px, C.p.r2, C.p);
    fMul<N>(a->y, py, C.p.r2, C.p);
    return onCurveMask<N>(*a, C) ? 0 : -1;
}

// All ones when the scalar is in 1 .. n - 1.
template <int N> u64 scalarValidMask(const std::uint8_t* k, const Curve<N>& C) {
    u64 s[N];
    fromBytes<N>(s, k);
    const u64 m = belowMask<N>(s, C.n.m) & ~isZeroMask<N>(s);
    wipe(s, sizeof s);
    return m;
}

// The hash value as a number modulo n: its leftmost 8 bytes-of-n bytes (both orders are a whole
// number of bytes), zeros in front of a shorter one, then reduced once (the value is below 2n).
template <int N>
void hashToScalar(u64* e, const std::uint8_t* hash, int hashLength, const Curve<N>& C) {
    std::uint8_t buffer[8 * N] = {};
    const int take = hashLength < C.bytes ? hashLength : C.bytes;
    std::memcpy(buffer + C.bytes - take, hash, static_cast<std::size_t>(take));
    u64 t[N];
    fromBytes<N>(t, buffer);
    reduceOnce<N>(e, t, 0, C.n.m);
}

template <int N>
int sign(const Curve<N>& C, const std::uint8_t* d, const std::uint8_t* hash, int hashLength,
         const std::uint8_t* k, std::uint8_t* rOut, std::uint8_t* sOut) {
    const Modulus<N>& M = C.n;
    u64 ok = scalarValidMask<N>(k, C) & scalarValidMask<N>(d, C);
    Point<N> R;
    mulBase<N>(&R, k, C);
    u64 x[N], r[N], e[N], dd[N], kk[N], s[N], t[N];
    ok &= ~toAffinePlain<N>(x, nullptr, R, C);
    reduceOnce<N>(r, x, 0, M.m); // x < p < 2n
    hashToScalar<N>(e, hash, hashLength, C);
    fromBytes<N>(dd, d);
    fromBytes<N>(kk, k);
    // s = k^-1 (e + r d) mod n, in Montgomery form throughout.
    nToMont<N>(dd, dd, C);
    nToMont<N>(kk, kk, C);
    nToMont<N>(t, r, C);
    nMul<N>(s, t, dd, C);
    nToMont<N>(t, e, C);
    modAdd<N>(s, s, t, M);
    nInv<N>(kk, kk, C);
    nMul<N>(s, s, kk, C);
    nFromMont<N>(s, s, C);
    ok &= ~isZeroMask<N>(r) & ~isZeroMask<N>(s);
    toBytes<N>(rOut, r);
    toBytes<N>(sOut, s);
    wipe(dd, sizeof dd);
    wipe(kk, sizeof kk);
    wipe(t, sizeof t);
    wipe(x, sizeof x);
    wipePoint<N>(&R);
    ctDeclassify(rOut, static_cast<std::size_t>(C.bytes)); // the signature: public
    ctDeclassify(sOut, static_cast<std::size_t>(C.bytes));
    if (ctDeclassify(ok) == 0) { // a new nonce: public, and of negligible probability
        wipe(rOut, static_cast<std::size_t>(C.bytes));
        wipe(sOut, static_cast<std::size_t>(C.bytes));
        return 1;
    }
    return 0;
}

template <int N>
int verify(const Curve<N>& C, const std::uint8_t* qx, const std::uint8_t* qy,
           const std::uint8_t* hash, int hashLength, const std::uint8_t* rIn,
           const std::uint8_t* sIn) {
    const Modulus<N>& M = C.n;
    Affine<N> q;
    if (decodePoint<N>(&q, qx, qy, C) < 0) return STATUS_BAD_DATA;
    if (!scalarValidMask<N>(rIn, C) || !scalarValidMask<N>(sIn, C)) return STATUS_BAD_SIGNATURE;
    u64 r[N], s[N], e[N], w[N], u1[N], u2[N];
    fromBytes<N>(r, rIn);
    fromBytes<N>(s, sIn);
    hashToScalar<N>(e, hash, hashLength, C);
    nToMont<N>(s, s, C);
    nInv<N>(w, s, C);
    nToMont<N>(u1, e, C);
    nMul<N>(u1, u1, w, C);
    nFromMont<N>(u1, u1, C);
    nToMont<N>(u2, r, C);
    nMul<N>(u2, u2, w, C);
    nFromMont<N>(u2, u2, C);
    std::uint8_t b1[8 * N], b2[8 * N];
    toBytes<N>(b1, u1);
    toBytes<N>(b2, u2);
    Point<N> a, b;
    mulBase<N, true>(&a, b1, C);
    mulPoint<N, true>(&b, q, b2, C);
    pointAdd<N>(&a, a, b, C);
    if (isZeroMask<N>(a.z)) return STATUS_BAD_SIGNATURE;
    // x mod n = r without an inversion: X = x Z for x = r, or x = r + n when that is below p.
    u64 x[N], t[N];
    std::memcpy(x, r, sizeof x);
    for (int round = 0; round < 2; ++round) {
        fMul<N>(t, x, C.p.r2, C.p);
        fMul<N>(t, t, a.z, C.p);
        u64 diff = 0;
        for (int i = 0; i < N; ++i) diff |= t[i] ^ a.x[i];
        if (diff == 0) return STATUS_OK;
        unsigned char carry = 0;
        for (int i = 0; i < N; ++i) x[i] = addCarry(x[i], M.m[i], carry);
        if (carry != 0 || !belowMask<N>(x, C.p.m)) break;
    }
    return STATUS_BAD_SIGNATURE;
}

template <int N>
int publicKey(const Curve<N>& C, const std::uint8_t* d, std::uint8_t* qx, std::uint8_t* qy) {
    if (ctDeclassify(scalarValidMask<N>(d, C)) == 0) return STATUS_BAD_DATA;
    Point<N> Q;
    mulBase<N>(&Q, d, C);
    u64 x[N], y[N];
    (void)toAffinePlain<N>(x, y, Q, C); // d in 1 .. n - 1: never infinity
    toBytes<N>(qx, x);
    toBytes<N>(qy, y);
    wipePoint<N>(&Q);
    return STATUS_OK;
}

template <int N>
int agree(const Curve<N>& C, const std::uint8_t* d, const std::uint8_t* px, const std::uint8_t* py,
          std::uint8_t* out) {
    Affine<N> p;
    if (decodePoint<N>(&p, px, py, C) < 0) return STATUS_BAD_DATA;
    if (ctDeclassify(scalarValidMask<N>(d, C)) == 0) return STATUS_BAD_DATA;
    Point<N> S;
    mulPoint<N>(&S, p, d, C);
    u64 x[N];
    const u64 infinity = toAffinePlain<N>(x, nullptr, S, C);
    wipePoint<N>(&S);
    if (ctDeclassify(infinity) != 0) { // a point of the prime-order group never gets here
        wipe(x, sizeof x);
        return STATUS_BAD_DATA;
    }
    toBytes<N>(out, x);
    wipe(x, sizeof x);
    return STATUS_OK;
}

template <int N> int check(const Curve<N>& C, const std::uint8_t* x, const std::uint8_t* y) {
    Affine<N> a;
    return decodePoint<N>(&a, x, y, C) < 0 ? STATUS_BAD_DATA : STATUS_OK;
}

} // namespace

bool setEcPortable(bool portable) noexcept {
#if defined(__x86_64__)
    static const bool present = cpuHasAdx();
    return !p256Adx.exchange(!portable && present);
#else
    (void)portable;
    return true;
#endif
}

void ecP256Arithmetic(int op, const std::uint8_t* a, const std::uint8_t* b,
                      std::uint8_t* out) noexcept {
    u64 x[4], y[4], r[4] = {};
    fromBytes<4>(x, a);
    fromBytes<4>(y, b);
    switch (op) {
    case EC_FIELD_MUL:
        fMul<4>(r, x, y, p256.p);
        break;
    case EC_FIELD_SQR:
        fSqr<4>(r, x, p256.p);
        break;
    case EC_FIELD_ADD:
        fAdd<4>(r, x, y, p256.p);
        break;
    case EC_FIELD_SUB:
        fSub<4>(r, x, y, p256.p);
        break;
    case EC_FIELD_INV:
        fInv<4>(r, x, p256.p);
        break;
    case EC_ORDER_MUL:
        nMul<4>(r, x, y, p256);
        break;
    case EC_ORDER_SQR:
        nSqr<4>(r, x, p256);
        break;
    case EC_ORDER_INV:
        nInv<4>(r, x, p256);
        break;
    default:
        break;
    }
    toBytes<4>(out, r);
}

int ecCurveBytes(int curve) noexcept {
    return curve == EC_P256 ? 32 : curve == EC_P384 ? 48 : 0;
}

int ecPublicKey(int curve, const std::uint8_t* d, std::uint8_t* qx, std::uint8_t* qy) noexcept {
    if (curve == EC_P256) return publicKey<4>(p256, d, qx, qy);
    if (curve == EC_P384) return publicKey<6>(p384, d, qx, qy);
    return STATUS_BAD_ARG1;
}

int ecCheckPoint(int curve, const std::uint8_t* x, const std::uint8_t* y) noexcept {
    if (curve == EC_P256) return check<4>(p256, x, y);
    if (curve == EC_P384) return check<6>(p384, x, y);
    return STATUS_BAD_ARG1;
}

bool ecScalarValid(int curve, const std::uint8_t* k) noexcept {
    if (curve == EC_P256) return ctDeclassify(scalarValidMask<4>(k, p256)) != 0;
    if (curve == EC_P384) return ctDeclassify(scalarValidMask<6>(k, p384)) != 0;
    return false;
}

int ecdsaSignWithNonce(int curve, const std::uint8_t* d, const std::uint8_t* hash, int hashLength,
                       const std::uint8_t* k, std::uint8_t* r, std::uint8_t* s) noexcept {
    if (curve == EC_P256) return sign<4>(p256, d, hash, hashLength, k, r, s);
    if (curve == EC_P384) return sign<6>(p384, d, hash, hashLength, k, r, s);
    return STATUS_BAD_ARG1;
}

int ecdsaVerify(int curve, const std::uint8_t* qx, const std::uint8_t* qy, const std::uint8_t* hash,
                int hashLength, const std::uint8_t* r, const std::uint8_t* s) noexcept {
    if (curve == EC_P256) return verify<4>(p256, qx, qy, hash, hashLength, r, s);
    if (curve == EC_P384) return verify<6>(p384, qx, qy, hash, hashLength, r, s);
    return STATUS_BAD_ARG1;
}

int ecdhAgree(int curve, const std::uint8_t* d, const std::uint8_t* px, const std::uint8_t* py,
              std::uint8_t* out) noexcept {
    if (curve == EC_P256) return agree<4>(p256, d, px, py, out);
    if (curve == EC_P384) return agree<6>(p384, d, px, py, out);
    return STATUS_BAD_ARG1;
}

void ecHashToScalarBytes(int curve, const std::uint8_t* hash, int hashLength,
                         std::uint8_t* out) noexcept {
    if (curve == EC_P256) {
        u64 e[4];
        hashToScalar<4>(e, hash, hashLength, p256);
        toBytes<4>(out, e);
    } else if (curve == EC_P384) {
        u64 e[6];
        hashToScalar<6>(e, hash, hashLength, p384);
        toBytes<6>(out, e);
    }
}

// ---------------------------------------------------------------------------------------------
// SEC 1 point encodings: the compressed form's y is the square root of x^3 - 3x + b, which for
// p = 3 mod 4 (both curves) is that value to the power (p + 1) / 4: a fixed exponent, so the
// same steps for every x.

namespace {

template <int N>
int decompress(const Curve<N>& C, const std::uint8_t* x, unsigned odd, std::uint8_t* y) {
    const Modulus<N>& M = C.p;
    u64 px[N], rhs[N], t[N], root[N], e[N];
    fromBytes<N>(px, x);
    if (!belowMask<N>(px, M.m)) return STATUS_BAD_DATA;
    toMont<N>(px, px, M);
    fSqr<N>(rhs, px, M);
    fMul<N>(rhs, rhs, px, M);
    fAdd<N>(t, px, px, M);
    fAdd<N>(t, t, px, M);
    fSub<N>(rhs, rhs, t, M);
    fAdd<N>(rhs, rhs, C.b, M);
    // (p + 1) / 4 = (p >> 2) + 1, as p = 3 mod 4
    for (int i = 0; i < N; ++i) e[i] = (M.m[i] >> 2) | (i + 1 < N ? M.m[i + 1] << 62 : 0);
    for (int i = 0; i < N && ++e[i] == 0; ++i) {
    }
    modPow<N>(root, rhs, e, M);
    fSqr<N>(t, root, M);
    fSub<N>(t, t, rhs, M);
    const u64 isRoot = isZeroMask<N>(t); // else x^3 - 3x + b has no square root: no point
    fromMont<N>(root, root, M);
    // The root of the wanted parity: root or p - root, chosen by mask (a prime-order curve has
    // no point with y = 0, so the two differ in parity).
    const u64 zero[N] = {};
    u64 negated[N];
    modSubPlain<N>(negated, zero, root, M);
    const u64 flip = 0 - ((root[0] ^ odd) & 1);
    for (int i = 0; i < N; ++i) root[i] = (root[i] & ~flip) | (negated[i] & flip);
    if (!isRoot) return STATUS_BAD_DATA;
    toBytes<N>(y, root);
    return STATUS_OK;
}

} // namespace

int ecDecodePoint(int curve, const std::uint8_t* in, std::size_t length, std::uint8_t* x,
                  std::uint8_t* y) noexcept {
    const int bytes = ecCurveBytes(curve);
    if (bytes == 0) return STATUS_BAD_ARG1;
    const auto n = static_cast<std::size_t>(bytes);
    if (length == 1 + 2 * n && in[0] == 0x04) {
        std::memcpy(x, in + 1, n);
        std::memcpy(y, in + 1 + n, n);
        return ecCheckPoint(curve, x, y);
    }
    // Hybrid forms (06, 07) and the point at infinity (00) are not read.
    if (length != 1 + n || (in[0] != 0x02 && in[0] != 0x03)) return STATUS_BAD_DATA;
    // x below p and y^2 = x^3 - 3x + b hold by construction when this succeeds.
    const unsigned odd = in[0] & 1u;
    const int status = curve == EC_P256 ? decompress<4>(p256, in + 1, odd, y)
                                        : decompress<6>(p384, in + 1, odd, y);
    if (status == STATUS_OK) std::memcpy(x, in + 1, n);
    return status;
}
