// pkc/fixedbase.cpp: g^x mod p for a fixed g and p, from a comb table built once.
//
// The exponent's bits are laid out in `teeth` rows of `columns` bits (bit i in row i / columns,
// column i % columns). The table holds, for each set S of rows, the product of
// g^(2^(k * columns)) over k in S, so one squaring and one multiplication per column give g^x:
// `columns` squarings and as many multiplications instead of a full exponentiation's. All of it
// runs in constant time: fixed-size Montgomery arithmetic whose final subtraction is a masked
// select, and each table entry chosen by reading every entry under a mask, so neither a branch
// nor an address depends on the exponent.
#include "core/bytes.h"
#include "pkc/montgomery.h"
#include "pkc/pkc.h"
#include "pkc/pkc_testing.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace {

using Limb = std::uint64_t;
__extension__ typedef unsigned __int128 Wide; // the one type of double limbs

// Rows of the comb: more rows halve the columns (the multiplications) and double the entries
// every selection reads; past 1536 bits the multiplications weigh more.
constexpr int teethFor(int limbs) {
    return limbs >= 32 ? 8 : 6;
}
constexpr int kMaxLimbs = 4096 / 64;

// Scratch of the multiplications; wiped once when an exponentiation ends.
struct Scratch {
    Limb t[kMaxLimbs + 2];
    Limb d[kMaxLimbs];
    ~Scratch() { wipe(this, sizeof *this); }
};

} // namespace

struct FixedBase {
    int limbs = 0;
    int columns = 0;
    Limb n0 = 0; // -p^-1 mod 2^64
    Limb p[kMaxLimbs] = {};
    Limb one[kMaxLimbs] = {}; // R mod p, the Montgomery form of 1
    int teeth = 0;
    std::unique_ptr<Limb[]> table; // 2^teeth entries of `limbs` limbs, Montgomery form
    void (*mul)(Limb*, const Limb*, const Limb*, const FixedBase&, Scratch&) = nullptr;
    void (*portableMul)(Limb*, const Limb*, const Limb*, const FixedBase&, Scratch&) = nullptr;
    void (*select)(Limb*, const FixedBase&, unsigned) = nullptr;
};

namespace {

// (carry, t) = a b + t + carry. On x86-64 four instructions the compiler would otherwise route
// through memory; elsewhere (and in the tests' portable runs) in double words.
template <bool Portable> inline void mulAdd(Limb a, Limb b, Limb& t, Limb& carry) {
#if defined(__x86_64__)
    if constexpr (!Portable) {
        Limb lo, hi;
        asm("mulq %3" : "=a"(lo), "=d"(hi) : "a"(a), "rm"(b) : "cc");
        asm("addq %2, %0\n\tadcq $0, %1\n\taddq %3, %0\n\tadcq $0, %1"
            : "+&r"(lo), "+&r"(hi)
            : "rm"(t), "r"(carry)
            : "cc");
        t = lo;
        carry = hi;
        return;
    }
#endif
    const Wide x = Wide{a} * b;
    Limb lo = static_cast<Limb>(x);
    Limb hi = static_cast<Limb>(x >> 64);
    lo += t;
    hi += lo < t;
    lo += carry;
    hi += lo < carry;
    t = lo;
    carry = hi;
}

// r = a b / R mod p for a, b below p; r may be a or b. N limbs, fixed per group, so the loops
// unroll.
template <int N, bool Portable>
void montMulN(Limb* r, const Limb* a, const Limb* b, const FixedBase& f, Scratch& s) {
    const Limb* p = f.p;
    Limb* t = s.t;
    for (int j = 0; j < N + 2; ++j) t[j] = 0;
    for (int i = 0; i < N; ++i) {
        Limb carry = 0;
        const Limb ai = a[i];
        for (int j = 0; j < N; ++j) mulAdd<Portable>(ai, b[j], t[j], carry);
        t[N] += carry;
        t[N + 1] = t[N] < carry;
        const Limb m = t[0] * f.n0;
        carry = 0;
        Limb low = t[0];
        mulAdd<Portable>(m, p[0], low, carry); // low becomes 0
        for (int j = 1; j < N; ++j) {
            Limb v = t[j];
            mulAdd<Portable>(m, p[j], v, carry);
            t[j - 1] = v;
        }
        t[N - 1] = t[N] + carry;
        t[N] = t[N + 1] + (t[N - 1] < carry);
    }
    // t < 2p: t - p where that is not negative, chosen by mask.
    Limb* d = s.d;
    Limb borrow = 0;
    for (int j = 0; j < N; ++j) {
        const Wide x = Wide{t[j]} - p[j] - borrow;
        d[j] = static_cast<Limb>(x);
        borrow = static_cast<Limb>(x >> 64) & 1;
    }
    const Limb mask = 0 - (t[N] | (borrow ^ 1));
    for (int j = 0; j < N; ++j) r[j] = (d[j] & mask) | (t[j] & ~mask);
}

using MontMulFn = void (*)(Limb*, const Limb*, const Limb*, const FixedBase&, Scratch&);
using SelectFn = void (*)(Limb*, const FixedBase&, unsigned);

template <int N> void selectN(Limb* out, const FixedBase& f, unsigned index);

bool operationsFor(int limbs, MontMulFn* mul, MontMulFn* portable, SelectFn* select) {
    switch (limbs) {
#define SIZE(n)                                                                                    \
    case n:                                                                                        \
        *mul = montMulN<n, false>;                                                                 \
        *portable = montMulN<n, true>;                                                             \
        *select = selectN<n>;                                                                      \
        return true;
        // The macro's cases, which the formatter does not see as statements.
        // clang-format off
        SIZE(8) SIZE(12) SIZE(16) SIZE(20) SIZE(24) SIZE(32) SIZE(48) SIZE(64)
        // clang-format on
#undef SIZE
            default : return false;
    }
}

constinit std::atomic<bool> portableArithmetic{false};

void montMul(Limb* r, const Limb* a, const Limb* b, const FixedBase& f, Scratch& s) {
    (portableArithmetic.load(std::memory_order_relaxed) ? f.portableMul : f.mul)(r, a, b, f, s);
}

// out = table[index], reading every entry.
template <int N> void selectN(Limb* out, const FixedBase& f, unsigned index) {
    Limb acc[N] = {};
    const Limb* entry = f.table.get();
    const unsigned entries = 1u << f.teeth;
    for (unsigned e = 0; e < entries; ++e, entry += N) {
        const Limb mask = 0 - static_cast<Limb>(((e ^ index) - 1) >> 31 & 1);
        for (int j = 0; j < N; ++j) acc[j] |= entry[j] & mask;
    }
    for (int j = 0; j < N; ++j) out[j] = acc[j];
    wipe(acc, sizeof acc);
}

// R^e mod p as limbs (public values only).
bool powerOfR(Limb* out, const FixedBase& f, const MpInt* p, int e) {
    const int bytes = 8 * f.limbs;
    auto power = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(bytes * e + 1));
    power[0] = 1; // 2^(64 limbs e), big-endian
    MpTemp r;
    std::uint8_t reduced[8 * kMaxLimbs];
    if (mpFromBytes(&r.v, power.get(), bytes * e + 1) < 0 || mpMod(&r.v, &r.v, p) < 0 ||
        mpToBytes(&r.v, reduced, bytes) < 0)
        return false;
    limbsFromBytes(out, f.limbs, reduced, bytes);
    return true;
}

std::unique_ptr<FixedBase> build(const std::uint8_t* prime, int bytes, unsigned generator) {
    if (bytes <= 0 || bytes % 8 != 0 || bytes > 8 * kMaxLimbs || (prime[bytes - 1] & 1) == 0)
        return nullptr;
    auto f = std::make_unique<FixedBase>();
    f->limbs = bytes / 8;
    if (!operationsFor(f->limbs, &f->mul, &f->portableMul, &f->select)) return nullptr;
    const int bits = 8 * bytes;
    f->teeth = teethFor(f->limbs);
    f->columns = (bits + f->teeth - 1) / f->teeth;
    limbsFromBytes(f->p, f->limbs, prime, bytes);
    f->n0 = montNegInverse(f->p[0]);

    MpTemp p;
    Limb r2[kMaxLimbs] = {};
    if (mpFromBytes(&p.v, prime, bytes) < 0 || !powerOfR(f->one, *f, &p.v, 1) ||
        !powerOfR(r2, *f, &p.v, 2))
        return nullptr;

    const int n = f->limbs;
    f->table = std::make_unique<Limb[]>((std::size_t{1} << f->teeth) * n);
    Limb* table = f->table.get();
    Limb base[kMaxLimbs] = {};
    base[0] = generator;
    Scratch s;
    montMul(base, base, r2, *f, s); // g in Montgomery form
    for (int j = 0; j < n; ++j) table[j] = f->one[j];
    for (int k = 0; k < f->teeth; ++k) {
        // Entries with top row k: the entries without it, times g^(2^(k columns)).
        for (int e = 0; e < (1 << k); ++e)
            montMul(&table[static_cast<std::size_t>(e + (1 << k)) * n],
                    &table[static_cast<std::size_t>(e) * n], base, *f, s);
        for (int c = 0; c < f->columns; ++c) montMul(base, base, base, *f, s);
    }
    return f;
}

std::mutex buildLock;
constinit std::atomic<FixedBase*> built[kFixedBaseGroups] = {};

} // namespace

int fixedBaseFor(int group, const std::uint8_t* prime, int bytes, unsigned generator,
                 const FixedBase** out) noexcept {
    *out = nullptr;
    if (group < 0 || group >= kFixedBaseGroups) return STATUS_BAD_ARG2;
    if ((*out = built[group].load(std::memory_order_acquire)) != nullptr) return STATUS_OK;
    try {
        std::lock_guard guard(buildLock);
        if ((*out = built[group].load(std::memory_order_acquire)) != nullptr) return STATUS_OK;
        mpResetAllocationFailure();
        std::unique_ptr<FixedBase> table = build(prime, bytes, generator);
        if (table == nullptr) return mpFailure(STATUS_BAD_ARG2); // tried again on the next load
        *out = table.release();                                  // kept for the process
        built[group].store(const_cast<FixedBase*>(*out), std::memory_order_release);
        return STATUS_OK;
    } catch (...) {
        return STATUS_NO_MEMORY;
    }
}

int fixedBaseExp(const FixedBase* f, const MpInt* x, std::uint8_t* out, int k) noexcept {
    const int n = f->limbs;
    if (k != 8 * n) return -1;
    Wiped<8 * kMaxLimbs> bytes;
    if (mpToBytes(x, bytes.bytes, k) < 0) return -1;
    struct Work {
        Limb e[kMaxLimbs], acc[kMaxLimbs], entry[kMaxLimbs];
        ~Work() { wipe(this, sizeof *this); }
    } w;
    Scratch s;
    limbsFromBytes(w.e, n, bytes.bytes, k);
    for (int j = 0; j < n; ++j) w.acc[j] = f->one[j];
    for (int c = f->columns - 1; c >= 0; --c) {
        unsigned index = 0;
        for (int t = 0; t < f->teeth; ++t) {
            const int bit = c + t * f->columns;
            if (bit < 64 * n) index |= static_cast<unsigned>(w.e[bit / 64] >> (bit % 64) & 1) << t;
        }
        montMul(w.acc, w.acc, w.acc, *f, s);
        f->select(w.entry, *f, index);
        montMul(w.acc, w.acc, w.entry, *f, s);
    }
    for (int j = 0; j < n; ++j) w.entry[j] = 0;
    w.entry[0] = 1;
    montMul(w.acc, w.acc, w.entry, *f, s); // out of Montgomery form
    limbsToBytes(out, k, w.acc);
    return 0;
}

bool setFixedBasePortable(bool portable) noexcept {
    return portableArithmetic.exchange(portable);
}
