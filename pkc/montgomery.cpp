// pkc/montgomery.cpp: the RSA public operation on the common sizes in fixed-size Montgomery
// arithmetic. Products and squares go into a double-length buffer and are reduced a limb at a
// time; the rows are unrolled for the size, and on processors with BMI2 and ADX each row runs two
// carry chains side by side (mulx, adcx, adox). The last multiplication by the plain input
// takes the result out of Montgomery form, and the final subtraction is a masked select, so
// neither a branch nor an address depends on the input (a session key on its way out).
#include "pkc/montgomery.h"

#include "core/bytes.h"
#include "core/ct.h"
#include "pkc/pkc_testing.h"

#include <atomic>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

using Limb = std::uint64_t;
__extension__ typedef unsigned __int128 Wide;

constinit std::atomic<bool> portableArithmetic{false};

#if defined(__x86_64__)
bool hasAdx() noexcept {
    static const bool present = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
        return (b & (1u << 8)) != 0 && (b & (1u << 19)) != 0; // BMI2, ADX
    }();
    return present;
}
#endif

// t[0..Len-1] += x s[0..Len-1]; returns the limb above (the sum fits Len + 1 limbs).
template <int Len> inline Limb rowPortable(Limb* t, const Limb* s, Limb x) {
    Limb carry = 0;
    for (int j = 0; j < Len; ++j) {
        const Wide p = Wide{x} * s[j] + t[j] + carry;
        t[j] = static_cast<Limb>(p);
        carry = static_cast<Limb>(p >> 64);
    }
    return carry;
}

#if defined(__x86_64__)
// The body of a row's .rept over pairs of limbs at .Ltsj (x in rdx, the high half alternating
// between h and r9), its end, and the top limb: what is left on both carry chains, into h.
#define ROW_PAIRS_AND_TOP                                                                          \
    "mulxq .Ltsj(%[s]), %%rax, %%r9\n\t"                                                           \
    "adcxq %[h], %%rax\n\t"                                                                        \
    "adoxq .Ltsj(%[t]), %%rax\n\t"                                                                 \
    "movq %%rax, .Ltsj(%[t])\n\t"                                                                  \
    "mulxq .Ltsj + 8(%[s]), %%rax, %[h]\n\t"                                                       \
    "adcxq %%r9, %%rax\n\t"                                                                        \
    "adoxq .Ltsj + 8(%[t]), %%rax\n\t"                                                             \
    "movq %%rax, .Ltsj + 8(%[t])\n\t"                                                              \
    ".set .Ltsj, .Ltsj + 16\n\t"                                                                   \
    ".endr\n\t"                                                                                    \
    "movl $0, %%eax\n\t"                                                                           \
    "adcxq %%rax, %[h]\n\t"                                                                        \
    "adoxq %%rax, %[h]"

// The same row with the high halves on the carry flag's chain and the old limbs on the overflow
// flag's, unrolled by the assembler.
template <int Len> inline Limb rowAdx(Limb* t, const Limb* s, Limb x) {
    Limb high;
    // Pairs of limbs, the high half alternating between two registers; an odd limb first.
    asm volatile("xorl %k[h], %k[h]\n\t"
                 ".set .Ltsj, 0\n\t"
                 ".if %c[len] & 1\n\t"
                 "mulxq (%[s]), %%rax, %[h]\n\t"
                 "adoxq (%[t]), %%rax\n\t"
                 "movq %%rax, (%[t])\n\t"
                 ".set .Ltsj, 8\n\t"
                 ".endif\n\t"
                 ".rept %c[len] >> 1\n\t" ROW_PAIRS_AND_TOP
                 : [h] "=&r"(high)
                 : [s] "r"(s), [t] "r"(t), "d"(x), [len] "i"(Len)
                 : "rax", "r9", "cc", "memory");
    return high;
}

// r = t - n when that is not negative or carry is set, else t (Len limbs of t, carry the bit
// above them, the value below 2n), chosen by mask.
template <int Len> inline void subtractAdx(Limb* r, const Limb* t, const Limb* n, Limb carry) {
    asm volatile(
        "movq (%[t]), %%rax\n\t"
        "subq (%[n]), %%rax\n\t"
        "movq %%rax, (%[r])\n\t"
        ".set .Ltsj, 8\n\t"
        ".rept %c[len] - 1\n\t"
        "movq .Ltsj(%[t]), %%rax\n\t"
        "sbbq .Ltsj(%[n]), %%rax\n\t"
        "movq %%rax, .Ltsj(%[r])\n\t"
        ".set .Ltsj, .Ltsj + 8\n\t"
        ".endr\n\t"
        // carry - borrow: 0 keeps the difference, all ones t (carry without borrow cannot be).
        "sbbq $0, %[c]\n\t"
        ".set .Ltsj, 0\n\t"
        ".rept %c[len]\n\t"
        "movq .Ltsj(%[t]), %%rax\n\t"
        "movq .Ltsj(%[r]), %%r9\n\t"
        "xorq %%r9, %%rax\n\t"
        "andq %[c], %%rax\n\t"
        "xorq %%r9, %%rax\n\t"
        "movq %%rax, .Ltsj(%[r])\n\t"
        ".set .Ltsj, .Ltsj + 8\n\t"
        ".endr"
        : [c] "+r"(carry)
        : [r] "r"(r), [t] "r"(t), [n] "r"(n), [len] "i"(Len)
        : "rax", "r9", "cc", "memory");
}

// Count limbs (even) cleared with 16-byte stores: the compiler's choice for such loops, a string
// instruction, costs more to start than the squaring's shortest rows take.
template <int Count> inline void zeroAdx(Limb* p) {
    asm volatile("pxor %%xmm0, %%xmm0\n\t"
                 ".set .Ltsj, 0\n\t"
                 ".rept %c[count] >> 1\n\t"
                 "movdqu %%xmm0, .Ltsj(%[p])\n\t"
                 ".set .Ltsj, .Ltsj + 16\n\t"
                 ".endr"
                 :
                 : [p] "r"(p), [count] "i"(Count)
                 : "xmm0", "memory");
}

// A row of a reduction (Len even) with its tail: t[Len] takes the row's top limb and the carry
// (0 or 1) left by the last row, and the carry becomes this row's; the multiplier of the next
// row comes back, made from the new t[1] without waiting for its store.
template <int Len> inline Limb rowReduceAdx(Limb* t, const Limb* s, Limb x, Limb n0, Limb& carry) {
    Limb high, next;
    asm volatile("xorl %k[h], %k[h]\n\t"
                 "mulxq (%[s]), %%rax, %%r9\n\t"
                 "adoxq (%[t]), %%rax\n\t"
                 "movq %%rax, (%[t])\n\t"
                 "mulxq 8(%[s]), %%rax, %[h]\n\t"
                 "adcxq %%r9, %%rax\n\t"
                 "adoxq 8(%[t]), %%rax\n\t"
                 "movq %%rax, 8(%[t])\n\t"
                 "movq %%rax, %[next]\n\t"
                 ".set .Ltsj, 16\n\t"
                 ".rept (%c[len] - 2) >> 1\n\t" ROW_PAIRS_AND_TOP "\n\t"
                 "imulq %[n0], %[next]\n\t"
                 "movq %[c], %%rax\n\t"
                 "xorl %k[c], %k[c]\n\t"
                 "addq %[h], %%rax\n\t"
                 "adcq $0, %[c]\n\t"
                 "addq %%rax, 8 * %c[len](%[t])\n\t"
                 "adcq $0, %[c]"
                 : [h] "=&r"(high), [next] "=&r"(next), [c] "+r"(carry)
                 : [s] "r"(s), [t] "r"(t), "d"(x), [n0] "r"(n0), [len] "i"(Len)
                 : "rax", "r9", "cc", "memory");
    return next;
}
#undef ROW_PAIRS_AND_TOP
#endif

template <int Len, bool Adx> inline Limb row(Limb* t, const Limb* s, Limb x) {
#if defined(__x86_64__)
    if constexpr (Adx) return rowAdx<Len>(t, s, x);
#endif
    return rowPortable<Len>(t, s, x);
}

// t (2N limbs) = a b.
template <int Count, bool Adx> inline void zero(Limb* p) {
#if defined(__x86_64__)
    if constexpr (Adx) {
        zeroAdx<Count>(p);
        return;
    }
#endif
    for (int j = 0; j < Count; ++j) p[j] = 0;
}

template <int N, bool Adx> void product(Limb* t, const Limb* a, const Limb* b) {
    zero<2 * N, Adx>(t);
    for (int i = 0; i < N; ++i) t[i + N] = row<N, Adx>(t + i, b, a[i]);
}

// The products a_i a_j, i < j, each once: row i starts at 2i + 1 and ends in i + N. Even rows go
// into t and odd ones into u, so that each row waits for the one two before it, not the last.
template <int N, bool Adx, int... I>
void crossProducts(Limb* t, Limb* u, const Limb* a, std::integer_sequence<int, I...>) {
    ((((I & 1) != 0 ? u : t)[I + N] =
          row<N - 1 - I, Adx>(((I & 1) != 0 ? u : t) + 2 * I + 1, a + I + 1, a[I])),
     ...);
}

// t = 2 (t + u) + the squares of a's limbs, 2N limbs (the sum fits: it is a^2).
template <int N> void doubleAndAddSquaresPortable(Limb* t, const Limb* u, const Limb* a) {
    Limb carry = 0;
    for (int j = 0; j < 2 * N; ++j) {
        const Wide s = Wide{t[j]} + u[j] + carry;
        t[j] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
    Limb shifted = 0;
    carry = 0;
    for (int i = 0; i < N; ++i) {
        const Wide sq = Wide{a[i]} * a[i];
        const Limb lo = t[2 * i], hi = t[2 * i + 1];
        Wide s = Wide{(lo << 1) | shifted} + static_cast<Limb>(sq) + carry;
        t[2 * i] = static_cast<Limb>(s);
        s = Wide{(hi << 1) | (lo >> 63)} + static_cast<Limb>(sq >> 64) + static_cast<Limb>(s >> 64);
        t[2 * i + 1] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
        shifted = hi >> 63;
    }
}

#if defined(__x86_64__)
// The same in two passes: the sum on the carry flag's chain and the doubling on the overflow
// flag's, then the squares.
template <int N> void doubleAndAddSquaresAdx(Limb* t, const Limb* u, const Limb* a) {
    asm volatile("xorl %%eax, %%eax\n\t"
                 ".set .Ltsj, 0\n\t"
                 ".rept 2 * %c[n]\n\t"
                 "movq .Ltsj(%[t]), %%rax\n\t"
                 "adcxq .Ltsj(%[u]), %%rax\n\t"
                 "adoxq %%rax, %%rax\n\t"
                 "movq %%rax, .Ltsj(%[t])\n\t"
                 ".set .Ltsj, .Ltsj + 8\n\t"
                 ".endr\n\t"
                 "xorl %%eax, %%eax\n\t"
                 ".set .Ltsj, 0\n\t"
                 ".rept %c[n]\n\t"
                 "movq .Ltsj(%[a]), %%rdx\n\t"
                 "mulxq %%rdx, %%rax, %%rdx\n\t"
                 "adcq %%rax, 2 * .Ltsj(%[t])\n\t"
                 "adcq %%rdx, 2 * .Ltsj + 8(%[t])\n\t"
                 ".set .Ltsj, .Ltsj + 8\n\t"
                 ".endr"
                 :
                 : [t] "r"(t), [u] "r"(u), [a] "r"(a), [n] "i"(N)
                 : "rax", "rdx", "cc", "memory");
}
#endif

// t (2N limbs) = a^2: the cross products doubled, plus the squares of the limbs; u is scratch.
template <int N, bool Adx> void square(Limb* t, Limb* u, const Limb* a) {
    zero<2 * N, Adx>(t);
    zero<2 * N, Adx>(u);
    crossProducts<N, Adx>(t, u, a, std::make_integer_sequence<int, N - 1>{});
#if defined(__x86_64__)
    if constexpr (Adx) {
        doubleAndAddSquaresAdx<N>(t, u, a);
        return;
    }
#endif
    doubleAndAddSquaresPortable<N>(t, u, a);
}

// r = t / R mod n for t below n R, t destroyed: a limb of t cleared per row, then one masked
// subtraction, the value before it being below 2n.
template <int N, bool Adx> void reduce(Limb* r, Limb* t, const MontFixed& f) {
    static_assert(N % 2 == 0);
    Limb carry = 0;
    Limb m = t[0] * f.n0;
    for (int i = 0; i < N; ++i) {
#if defined(__x86_64__)
        if constexpr (Adx) {
            m = rowReduceAdx<N>(t + i, f.n, m, f.n0, carry);
            continue;
        }
#endif
        const Limb top = rowPortable<N>(t + i, f.n, m);
        m = t[i + 1] * f.n0;
        const Wide s = Wide{t[i + N]} + top + carry;
        t[i + N] = static_cast<Limb>(s);
        carry = static_cast<Limb>(s >> 64);
    }
#if defined(__x86_64__)
    if constexpr (Adx) {
        subtractAdx<N>(r, t + N, f.n, carry);
        return;
    }
#endif
    Limb d[N];
    Limb borrow = 0;
    for (int j = 0; j < N; ++j) {
        const Wide x = Wide{t[N + j]} - f.n[j] - borrow;
        d[j] = static_cast<Limb>(x);
        borrow = static_cast<Limb>(x >> 64) & 1;
    }
    const Limb mask = 0 - (carry | (borrow ^ 1));
    for (int j = 0; j < N; ++j) r[j] = (d[j] & mask) | (t[N + j] & ~mask);
    wipe(d, sizeof d);
}

template <int N, bool Adx>
bool expPublic(const MontFixed& f, Limb e, const std::uint8_t* in, std::uint8_t* out, int k) {
    struct Work {
        Limb m[N], base[N], acc[N], t[2 * N], u[2 * N];
        ~Work() { wipe(this, sizeof *this); }
    } w;
    limbsFromBytes(w.m, N, in, k);
    Limb borrow = 0; // of m - n: set exactly when m is below n
    for (int j = 0; j < N; ++j) {
        const Wide x = Wide{w.m[j]} - f.n[j] - borrow;
        borrow = static_cast<Limb>(x >> 64) & 1;
    }
    // The refusal is the caller's to see anyway; for the private results that the fault check
    // raises, m below n is always so.
    if (ctDeclassify(borrow) == 0) return false;
    product<N, Adx>(w.t, w.m, f.rr);
    reduce<N, Adx>(w.base, w.t, f); // m R
    for (int j = 0; j < N; ++j) w.acc[j] = w.base[j];
    const int top = 63 - __builtin_clzll(e);
    // Left to right over the public exponent; its lowest bit (set) multiplies by m itself,
    // which leaves Montgomery form.
    for (int bit = top - 1; bit >= 0; --bit) {
        square<N, Adx>(w.t, w.u, w.acc);
        reduce<N, Adx>(w.acc, w.t, f);
        if ((e >> bit & 1) != 0) {
            product<N, Adx>(w.t, w.acc, bit == 0 ? w.m : w.base);
            reduce<N, Adx>(w.acc, w.t, f);
        }
    }
    limbsToBytes(out, k, top == 0 ? w.m : w.acc);
    return true;
}

template <int N>
bool expPublicFor(const MontFixed& f, Limb e, const std::uint8_t* in, std::uint8_t* out, int k) {
#if defined(__x86_64__)
    if (!portableArithmetic.load(std::memory_order_relaxed) && hasAdx())
        return expPublic<N, true>(f, e, in, out, k);
#endif
    return expPublic<N, false>(f, e, in, out, k);
}

} // namespace

int montFixedLimbs(int bits) noexcept {
    const int limbs = (bits + 63) / 64;
    return limbs == 16 || limbs == 32 ? limbs : 0;
}

bool montFixedSetUp(MontFixed* f, int limbs, const std::uint8_t* modulus, const std::uint8_t* rr,
                    int k) noexcept {
    if (limbs != 16 && limbs != 32) return false;
    f->limbs = limbs;
    limbsFromBytes(f->n, limbs, modulus, k);
    limbsFromBytes(f->rr, limbs, rr, k);
    if ((f->n[0] & 1) == 0) return false;
    f->n0 = montNegInverse(f->n[0]);
    return true;
}

bool montFixedExpPublic(const MontFixed& f, std::uint64_t e, const std::uint8_t* in,
                        std::uint8_t* out, int k) noexcept {
    if ((e & 1) == 0 || k > 8 * f.limbs) return false;
    if (f.limbs == 16) return expPublicFor<16>(f, e, in, out, k);
    if (f.limbs == 32) return expPublicFor<32>(f, e, in, out, k);
    return false;
}

bool setRsaPublicPortable(bool portable) noexcept {
    return portableArithmetic.exchange(portable);
}
