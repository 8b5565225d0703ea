// pkc/mpint.cpp: the multiprecision operations over OpenSSL's BN functions (the only user of BN).
#include "core/bytes.h"
#include "core/ct.h"
#include "core/memory.h"
#include "pkc/montgomery.h"
#include "pkc/pkc.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <climits>

// Carries out the kit's arithmetic on numbers whose storage pointer stays null while they are
// empty: reads go through view, which lends a shared zero, and writes through writable, which
// allocates on first use. Secrecy is a flag on the number itself, and the division, inversion and
// secret exponentiation steps pass it on to their results. Failures come back as -1, and a
// per-thread flag, reset before an operation and read by mpFailure after it, tells exhausted
// memory from bad numbers. Exponentiation works from an MpModulus built by mpModulusNew, which
// must be handed back with the same m it was made from and released by mpModulusFree.
struct MpModulus {
    BN_MONT_CTX* mont;
    MontFixed fixed; // limbs 0: no fixed-size set-up (another size, or a secret modulus)
};

namespace {

// Per thread, so that one thread's failed allocation is not reported by an operation on another.
// It is sticky: a later success leaves it set until mpResetAllocationFailure.
thread_local bool allocationFailed = false;

// An allocation about to be made: false (and the failure recorded) when the fault hook says no.
bool mayAllocate() noexcept {
    if (!allocationFaultNow()) return true;
    allocationFailed = true;
    return false;
}

// The value behind an empty MpInt, for read-only uses.
const BIGNUM* zeroValue() noexcept {
    // Made once for the process and shared by every empty value, hence const: a write through it
    // would change what all of them read as.
    static const BIGNUM* const zero = BN_new(); // BN_new yields 0
    return zero;
}

// The pointer is borrowed: it must not be freed, and it is good only until x is freed or swapped.
const BIGNUM* view(const MpInt* x) noexcept {
    return x->bn != nullptr ? x->bn : zeroValue();
}

// The value of x, allocated on first write.
BIGNUM* writable(MpInt* x) noexcept {
    // The fault hook is asked only when there is something to allocate. An existing number is
    // returned as it stands, with its value and its secret mark, which nothing here takes off
    // again.
    if (x->bn == nullptr && mayAllocate()) {
        x->bn = BN_new();
        if (x->bn == nullptr) allocationFailed = true;
    }
    return x->bn;
}

// The mark is libcrypto's own constant-time flag, so BN functions that look at it choose their
// path without any further argument.
bool isSecret(const BIGNUM* x) noexcept {
    return BN_get_flags(x, BN_FLG_CONSTTIME) != 0;
}

// The scratch context of an operation in progress on this thread (MpOperationScratch), or null.
constinit thread_local BN_CTX* operationScratch = nullptr;

// A scratch context per call: its temporaries are cleared when it is freed. Inside an operation
// that holds one of its own, the calls share it (each in a frame of its own), so that one private
// operation makes and clears one context rather than one per step; its temporaries are cleared
// when the operation ends.
struct Scratch {
    BN_CTX* ctx = nullptr;
    bool shared = false;
    ~Scratch() {
        if (shared)
            BN_CTX_end(ctx);
        else
            BN_CTX_free(ctx);
    }
    Scratch() noexcept {
        if (operationScratch != nullptr) {
            ctx = operationScratch;
            shared = true;
            BN_CTX_start(ctx);
            return;
        }
        if (mayAllocate()) ctx = BN_CTX_new();
        if (ctx == nullptr) allocationFailed = true;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// BN calls report 1 for success, while the kit uses 0 and -1.
int result(int ok) noexcept {
    return ok == 1 ? 0 : -1;
}

} // namespace

void mpResetAllocationFailure() noexcept {
    allocationFailed = false;
}

MpOperationScratch::MpOperationScratch() noexcept {
    if (operationScratch != nullptr) { // an enclosing operation's serves
        made_ = true;
        return;
    }
    if (mayAllocate()) ctx_ = BN_CTX_new();
    if (ctx_ == nullptr) {
        allocationFailed = true;
        return;
    }
    made_ = true;
    operationScratch = static_cast<BN_CTX*>(ctx_);
}

MpOperationScratch::~MpOperationScratch() {
    if (ctx_ == nullptr) return;
    operationScratch = nullptr;
    BN_CTX_free(static_cast<BN_CTX*>(ctx_)); // clears every temporary of the operation
}

// A recorded failure wins over any status passed in, even a success: newBlinding in the RSA code
// calls mpFailure(0) just to ask whether memory ran out.
int mpFailure(int status) noexcept {
    return allocationFailed ? STATUS_NO_MEMORY : status;
}

// Overwrites the pointer without freeing it, so x must not own a number yet.
void mpInit(MpInt* x) noexcept {
    x->bn = nullptr;
}

void mpFree(MpInt* x) noexcept {
    // Accepts an empty x, and the null stored afterwards makes a second call harmless and leaves x
    // usable as 0.
    BN_clear_free(x->bn);
    x->bn = nullptr;
}

// Only the pointers change places, so each number's secret mark goes with it, and no allocation
// can fail.
void mpSwap(MpInt* x, MpInt* y) noexcept {
    std::swap(x->bn, y->bn);
}

int mpSetSecret(MpInt* x) noexcept {
    // An empty x gets a real 0 here, since the flag needs a number to sit on; set before a load,
    // it still holds after it.
    BIGNUM* v = writable(x);
    if (v == nullptr) return -1;
    BN_set_flags(v, BN_FLG_CONSTTIME);
    return 0;
}

int mpCopy(MpInt* dst, const MpInt* src) noexcept {
    if (dst == src) return 0;
    BIGNUM* d = writable(dst);
    if (d == nullptr || BN_copy(d, view(src)) == nullptr) return -1;
    // BN_copy copies the value but not this flag; without the line a copy of a secret would take
    // the variable-time paths.
    if (isSecret(view(src))) BN_set_flags(d, BN_FLG_CONSTTIME);
    return 0;
}

int mpSetSmall(MpInt* x, unsigned long k) noexcept {
    BIGNUM* v = writable(x);
    return v == nullptr ? -1 : result(BN_set_word(v, k));
}

int mpFromBytes(MpInt* x, const std::uint8_t* buffer, int n) noexcept {
    BIGNUM* v = writable(x);
    if (v == nullptr || n < 0 || !mayAllocate()) return -1; // the storage may have to grow
    // BN_bin2bn clears the storage it replaces only when it has to grow; clear it first.
    BN_clear(v);
    return BN_bin2bn(buffer, n, v) != nullptr ? 0 : -1;
}

int mpFromBytesLE(MpInt* x, const std::uint8_t* buffer, int n) noexcept {
    BIGNUM* v = writable(x);
    if (v == nullptr || n < 0 || !mayAllocate()) return -1;
    BN_clear(v);
    return BN_lebin2bn(buffer, n, v) != nullptr ? 0 : -1;
}

int mpToBytes(const MpInt* x, std::uint8_t* buffer, int n) noexcept {
    if (n < 0) return -1;
    const BIGNUM* v = view(x);
    const int length = BN_num_bytes(v);
    // Whether the value fits is public: what goes out in n bytes lies below an n-byte modulus.
    bool fits = length <= n;
    ctDeclassify(&fits, sizeof fits);
    if (fits) return BN_bn2binpad(v, buffer, n) == n ? 0 : -1;
    // Too long for the buffer: keep the low-order bytes.
    Wiped<WIDE_COMPONENT_BYTES + 8> full;
    if (length > static_cast<int>(sizeof full.bytes)) return -1;
    if (BN_bn2bin(v, full.bytes) != length) return -1;
    std::memcpy(buffer, full.bytes + (length - n), static_cast<std::size_t>(n));
    return 0;
}

int mpBits(const MpInt* x) noexcept {
    return BN_num_bits(view(x));
}

bool mpIsOdd(const MpInt* x) noexcept {
    return BN_is_odd(view(x)) != 0;
}

bool mpIsZero(const MpInt* x) noexcept {
    bool zero = BN_is_zero(view(x)) != 0;
    ctDeclassify(&zero, sizeof zero);
    return zero;
}

int mpCmpSmall(const MpInt* x, unsigned long k) noexcept {
    const BIGNUM* v = view(x);
    // BN_get_word yields all ones for a number wider than a word, which would compare equal to the
    // largest k; such a number is above any k, so it is settled first.
    if (BN_num_bits(v) > static_cast<int>(sizeof(BN_ULONG) * CHAR_BIT)) return 1;
    const BN_ULONG w = BN_get_word(v);
    return w < k ? -1 : (w > k ? 1 : 0);
}

int mpCmp(const MpInt* x, const MpInt* y) noexcept {
    // Compares magnitudes only, which is enough because the kit's values are non-negative.
    const int c = BN_ucmp(view(x), view(y));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int mpAdd(MpInt* x, const MpInt* y) noexcept {
    BIGNUM* v = writable(x);
    return v == nullptr ? -1 : result(BN_add(v, v, view(y)));
}

int mpSub(MpInt* x, const MpInt* y) noexcept {
    BIGNUM* v = writable(x);
    if (v == nullptr || BN_sub(v, v, view(y)) != 1) return -1;
    // The sign is the only trace of which operand was larger, so it is read before it is cleared.
    // For 3 - 5, BN_sub gives -2, x becomes 2 and the result is 1.
    const int negative = BN_is_negative(v);
    BN_set_negative(v, 0);
    return negative;
}

// Returns what mpSub does, so 1 means that k was larger than x and x now holds k - x.
int mpSubSmall(MpInt* x, unsigned long k) noexcept {
    MpTemp small;
    if (mpSetSmall(&small.v, k) < 0) return -1;
    return mpSub(x, &small.v);
}

int mpMul(MpInt* r, const MpInt* a, const MpInt* b) noexcept {
    Scratch s;
    BIGNUM* v = writable(r);
    if (v == nullptr || s.ctx == nullptr) return -1;
    return result(BN_mul(v, view(a), view(b), s.ctx));
}

int mpMod(MpInt* r, const MpInt* a, const MpInt* m) noexcept {
    Scratch s;
    BIGNUM* v = writable(r);
    if (v == nullptr || s.ctx == nullptr || BN_is_zero(view(m))) return -1;
    // BN_mod takes its constant-time path when the dividend or the divisor is marked secret.
    if (BN_mod(v, view(a), view(m), s.ctx) != 1) return -1;
    // The remainder of a secret is secret too, but BN_mod does not mark it.
    if (isSecret(view(a)) || isSecret(view(m))) BN_set_flags(v, BN_FLG_CONSTTIME);
    return 0;
}

namespace {

// A candidate prepared for Miller-Rabin rounds: its Montgomery set-up, w - 1 = 2^a m, w - 3, and
// room for a base b and the power z. Its numbers are cleared when it goes.
struct RabinCandidate {
    const BIGNUM* w = nullptr;
    BN_MONT_CTX* mont = nullptr;
    BIGNUM* w1 = nullptr;
    BIGNUM* w3 = nullptr;
    BIGNUM* m = nullptr;
    BIGNUM* b = nullptr;
    BIGNUM* z = nullptr;
    int a = 0;

    RabinCandidate() = default;
    RabinCandidate(const RabinCandidate&) = delete;
    RabinCandidate& operator=(const RabinCandidate&) = delete;
    ~RabinCandidate() {
        BN_MONT_CTX_free(mont);
        for (BIGNUM* v : {w1, w3, m, b, z}) BN_clear_free(v);
    }

    bool prepare(const BIGNUM* value, BN_CTX* ctx) {
        w = value;
        if (!BN_is_odd(w) || BN_num_bits(w) < 3 || BN_is_word(w, 3) || !mayAllocate()) return false;
        mont = BN_MONT_CTX_new();
        for (BIGNUM** v : {&w1, &w3, &m, &b, &z}) *v = BN_new();
        if (mont == nullptr || w1 == nullptr || w3 == nullptr || m == nullptr || b == nullptr ||
            z == nullptr) {
            allocationFailed = true;
            return false;
        }
        for (BIGNUM* v : {m, b, z}) BN_set_flags(v, BN_FLG_CONSTTIME);
        if (BN_MONT_CTX_set(mont, w, ctx) != 1 || BN_copy(w1, w) == nullptr ||
            BN_sub_word(w1, 1) != 1 || BN_copy(w3, w) == nullptr || BN_sub_word(w3, 3) != 1)
            return false;
        while (!BN_is_bit_set(w1, a)) ++a;
        return BN_rshift(m, w1, a) == 1;
    }

    // A base from eight bytes more than w, reduced into 2 .. w - 2 (no bias worth a name).
    // STATUS_OK, the source's status, or STATUS_ERROR.
    int drawBase(KeyRandom random, BN_CTX* ctx) {
        const int bytes = BN_num_bytes(w) + 8;
        Wiped<WIDE_COMPONENT_BYTES + 8> drawn;
        if (bytes > static_cast<int>(sizeof drawn.bytes)) return STATUS_ERROR;
        if (int status = random(drawn.bytes, bytes); status < 0) return status;
        if (BN_bin2bn(drawn.bytes, bytes, b) == nullptr || BN_mod(b, b, w3, ctx) != 1 ||
            BN_add_word(b, 2) != 1)
            return STATUS_ERROR;
        return STATUS_OK;
    }

    // The round after z = b^m: 1 when z is 1 or w - 1 or becomes w - 1 within a - 1 squarings,
    // 0 for a composite, -1 on failure.
    int finish(BN_CTX* ctx) {
        if (BN_is_one(z) || BN_cmp(z, w1) == 0) return 1;
        for (int j = 1; j < a; ++j) {
            if (BN_mod_mul(z, z, z, w, ctx) != 1) return -1;
            if (BN_is_one(z)) return 0; // a nontrivial square root of 1
            if (BN_cmp(z, w1) == 0) return 1;
        }
        return 0;
    }
};

// The source's status, or -1 for a failure of the kit.
int drawFailure(int status, int* randomStatus) {
    if (status != STATUS_ERROR) *randomStatus = status;
    return -1;
}

} // namespace

int mpMillerRabin(const MpInt* w, int rounds, KeyRandom random, int* randomStatus) noexcept {
    *randomStatus = STATUS_OK;
    Scratch s;
    RabinCandidate c;
    if (s.ctx == nullptr || !c.prepare(view(w), s.ctx)) return -1;
    for (int round = 0; round < rounds; ++round) {
        if (int status = c.drawBase(random, s.ctx); status < 0)
            return drawFailure(status, randomStatus);
        if (BN_mod_exp_mont_consttime(c.z, c.b, c.m, c.w, s.ctx, c.mont) != 1) return -1;
        if (int r = c.finish(s.ctx); r != 1) return r;
    }
    return 1;
}

int mpMillerRabinPair(const MpInt* w1, const MpInt* w2, KeyRandom random, int results[2],
                      int* randomStatus) noexcept {
    *randomStatus = STATUS_OK;
    Scratch s;
    RabinCandidate c[2];
    if (s.ctx == nullptr || !c[0].prepare(view(w1), s.ctx) || !c[1].prepare(view(w2), s.ctx))
        return -1;
    for (RabinCandidate& x : c)
        if (int status = x.drawBase(random, s.ctx); status < 0)
            return drawFailure(status, randomStatus);
    // Both exponentiations at once where the two moduli allow it (the processor's wide
    // multipliers), else one after the other.
    if (BN_mod_exp_mont_consttime_x2(c[0].z, c[0].b, c[0].m, c[0].w, c[0].mont, c[1].z, c[1].b,
                                     c[1].m, c[1].w, c[1].mont, s.ctx) != 1)
        return -1;
    for (int i = 0; i < 2; ++i)
        if ((results[i] = c[i].finish(s.ctx)) < 0) return -1;
    return 0;
}

int mpGcd(MpInt* r, const MpInt* a, const MpInt* b) noexcept {
    Scratch s;
    BIGNUM* v = writable(r);
    if (v == nullptr || s.ctx == nullptr || BN_gcd(v, view(a), view(b), s.ctx) != 1) return -1;
    if (isSecret(view(a)) || isSecret(view(b))) BN_set_flags(v, BN_FLG_CONSTTIME);
    return 0;
}

int mpDiv(MpInt* q, const MpInt* a, const MpInt* b) noexcept {
    Scratch s;
    BIGNUM* v = writable(q);
    if (v == nullptr || s.ctx == nullptr || BN_is_zero(view(b))) return -1;
    // BN_div takes its constant-time path when the dividend or the divisor is marked secret.
    if (BN_div(v, nullptr, view(a), view(b), s.ctx) != 1) return -1;
    if (isSecret(view(a)) || isSecret(view(b))) BN_set_flags(v, BN_FLG_CONSTTIME);
    return 0;
}

int mpModInverse(MpInt* r, const MpInt* a, const MpInt* m) noexcept {
    Scratch s;
    BIGNUM* v = writable(r);
    if (v == nullptr || s.ctx == nullptr || BN_is_zero(view(m))) return -1;
    // Null also means that a and m share a factor. A caller that must tell this from lost memory
    // asks mpFailure, as newBlinding does.
    if (BN_mod_inverse(v, view(a), view(m), s.ctx) == nullptr) return -1;
    if (isSecret(view(a)) || isSecret(view(m))) BN_set_flags(v, BN_FLG_CONSTTIME);
    return 0;
}

int mpExpMod(MpInt* r, const MpInt* b, const MpInt* e, const MpInt* m) noexcept {
    const BIGNUM* mv = view(m);
    if (BN_is_zero(mv) || !BN_is_odd(mv)) return -1;
    MpModulus* modulus = nullptr;
    if (mpModulusNew(&modulus, m) < 0) return -1;
    // One marked operand is enough to send the whole computation down the constant-time path.
    const bool secret = isSecret(view(e)) || isSecret(mv) || isSecret(view(b));
    int status = -1;
    if (secret) {
        MpTemp reduced;
        // Reducing first puts the base below m, so mpExpModSecret does not take its own reduction
        // branch.
        if (mpMod(&reduced.v, b, m) == 0) status = mpExpModSecret(r, &reduced.v, e, m, modulus);
    } else {
        status = mpExpModPublic(r, b, e, m, modulus);
    }
    mpModulusFree(&modulus);
    return status;
}

int mpIsPrime(const MpInt* x) noexcept {
    Scratch s;
    if (s.ctx == nullptr) return -1;
    const int r = BN_check_prime(view(x), s.ctx, nullptr);
    return r < 0 ? -1 : r;
}

namespace {

// The fixed-size set-up of a public modulus of a size that has one: its limbs and R^2 mod m.
// True when made or not wanted, false when the numbers could not be computed.
bool setUpFixed(MontFixed* f, const BIGNUM* m, BN_CTX* ctx) noexcept {
    const int limbs = montFixedLimbs(BN_num_bits(m));
    if (limbs == 0) return true;
    // montFixedLimbs answers 0, 16 or 32, so k is at most 256 bytes and fits both arrays. A
    // 1020-bit modulus rounds up to 16 limbs, k = 128.
    const int k = 8 * limbs;
    std::uint8_t modulus[8 * 32], square[8 * 32];
    BN_CTX_start(ctx);
    BIGNUM* rr = BN_CTX_get(ctx);
    // Setting one bit in a fresh zero makes R^2 = 2^(128 limbs), bit 2048 for 16 limbs, which the
    // next step reduces mod m.
    const bool ok = rr != nullptr && BN_set_bit(rr, 2 * 64 * limbs) == 1 &&
                    BN_mod(rr, rr, m, ctx) == 1 && BN_bn2binpad(m, modulus, k) == k &&
                    BN_bn2binpad(rr, square, k) == k &&
                    montFixedSetUp(f, limbs, modulus, square, k);
    BN_CTX_end(ctx);
    // Zero limbs is what mpExpModPublicBytes reads as no fast path, so a partly filled set-up is
    // not used.
    if (!ok) f->limbs = 0;
    return ok;
}

} // namespace

int mpModulusNew(MpModulus** out, const MpInt* m) noexcept {
    *out = nullptr;
    const BIGNUM* mv = view(m);
    // Montgomery form needs an odd modulus. The hook is asked here for the BN_MONT_CTX; Scratch
    // asks for its own context.
    if (BN_is_zero(mv) || !BN_is_odd(mv) || !mayAllocate()) return -1;
    Scratch s;
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    if (mont == nullptr) allocationFailed = true;
    if (s.ctx == nullptr || mont == nullptr || BN_MONT_CTX_set(mont, mv, s.ctx) != 1) {
        BN_MONT_CTX_free(mont);
        return -1;
    }
    // Zeroed storage stands in for a constructor: fixed.limbs starts at 0, meaning no fixed-size
    // set-up until setUpFixed fills it.
    auto* modulus = static_cast<MpModulus*>(OPENSSL_zalloc(sizeof(MpModulus)));
    if (modulus == nullptr) {
        allocationFailed = true;
        BN_MONT_CTX_free(mont);
        return -1;
    }
    modulus->mont = mont;
    // A secret modulus gets no fixed-size set-up, which serves the public operation only. From
    // here on mpModulusFree releases both the struct and its mont.
    if (!isSecret(mv) && !setUpFixed(&modulus->fixed, mv, s.ctx)) {
        mpModulusFree(&modulus);
        return -1;
    }
    *out = modulus;
    return 0;
}

void mpModulusFree(MpModulus** modulus) noexcept {
    if (*modulus == nullptr) return;
    BN_MONT_CTX_free((*modulus)->mont); // clears its numbers
    // Wipes the fixed-size limbs with the rest; the pointer is then nulled, so a repeated call
    // does nothing.
    OPENSSL_clear_free(*modulus, sizeof(MpModulus));
    *modulus = nullptr;
}

int mpExpModPublicBytes(const MpModulus* modulus, const MpInt* e, const std::uint8_t* in,
                        std::uint8_t* out, int k) noexcept {
    const BIGNUM* ev = view(e);
    const MontFixed& f = modulus->fixed;
    // Every refusal comes before out is written, so a caller working in place, as the RSA public
    // operation does, still has its input for the general path. The odd test also leaves an input
    // not below the modulus as the one reason for a result of 0.
    if (f.limbs == 0 || k > 8 * f.limbs || !BN_is_odd(ev) || BN_num_bits(ev) > 64) return -1;
    static_assert(sizeof(BN_ULONG) == sizeof(std::uint64_t));
    return montFixedExpPublic(f, BN_get_word(ev), in, out, k) ? 1 : 0;
}

int mpExpModPublic(MpInt* r, const MpInt* b, const MpInt* e, const MpInt* m,
                   MpModulus* modulus) noexcept {
    Scratch s;
    BIGNUM* v = writable(r);
    const BIGNUM* mv = view(m);
    if (v == nullptr || s.ctx == nullptr || BN_is_zero(mv) || !BN_is_odd(mv)) return -1;
    // Unlike mpExpModSecret, this does not mark r as secret.
    return result(BN_mod_exp_mont(v, view(b), view(e), mv, s.ctx, modulus->mont));
}

int mpExpModSecret(MpInt* r, const MpInt* b, const MpInt* e, const MpInt* m,
                   MpModulus* modulus) noexcept {
    Scratch s;
    BIGNUM* v = writable(r);
    const BIGNUM* mv = view(m);
    if (v == nullptr || s.ctx == nullptr || BN_is_zero(mv) || !BN_is_odd(mv)) return -1;
    const BIGNUM* base = view(b);
    // The branch shows only whether the base was below m, not its value.
    if (BN_ucmp(base, mv) >= 0) { // a public base at or above m (a peer's value, a generator)
        BN_CTX_start(s.ctx);
        BIGNUM* reduced = BN_CTX_get(s.ctx);
        const bool ok =
            reduced != nullptr && BN_nnmod(reduced, base, mv, s.ctx) == 1 &&
            BN_mod_exp_mont_consttime(v, reduced, view(e), mv, s.ctx, modulus->mont) == 1;
        BN_CTX_end(s.ctx);
        if (!ok) return -1;
    } else if (BN_mod_exp_mont_consttime(v, base, view(e), mv, s.ctx, modulus->mont) != 1) {
        return -1;
    }
    BN_set_flags(v, BN_FLG_CONSTTIME);
    return 0;
}

int mpExpModSecretPair(MpInt* r1, const MpInt* b1, const MpInt* e1, const MpInt* m1,
                       MpModulus* modulus1, MpInt* r2, const MpInt* b2, const MpInt* e2,
                       const MpInt* m2, MpModulus* modulus2) noexcept {
    Scratch s;
    BIGNUM* v1 = writable(r1);
    BIGNUM* v2 = writable(r2);
    const BIGNUM* mv1 = view(m1);
    const BIGNUM* mv2 = view(m2);
    bool odd = (BN_is_odd(mv1) & BN_is_odd(mv2)) != 0; // public: the moduli are primes
    ctDeclassify(&odd, sizeof odd);
    if (v1 == nullptr || v2 == nullptr || s.ctx == nullptr || !odd) return -1;
    // Falls back to two single exponentiations by itself where the pair cannot run together.
    if (BN_mod_exp_mont_consttime_x2(v1, view(b1), view(e1), mv1, modulus1->mont, v2, view(b2),
                                     view(e2), mv2, modulus2->mont, s.ctx) != 1)
        return -1;
    BN_set_flags(v1, BN_FLG_CONSTTIME);
    BN_set_flags(v2, BN_FLG_CONSTTIME);
    return 0;
}

int mpMulMod(MpInt* r, const MpInt* a, const MpInt* b, MpModulus* modulus) noexcept {
    Scratch s;
    BIGNUM* v = writable(r);
    if (v == nullptr || s.ctx == nullptr) return -1;
    // a into Montgomery form, then one Montgomery multiplication by b drops the factor again.
    BN_CTX_start(s.ctx);
    BIGNUM* t = BN_CTX_get(s.ctx);
    // With a toy m = 7 and R = 16, a = 3 and b = 4: t = 48 mod 7 = 6, then 6 * 4 / 16 mod 7 = 5,
    // which is 12 mod 7. Since a is first moved into t, r, a and b may be one number, as when the
    // RSA code squares its blinding pair.
    const bool ok = t != nullptr && BN_to_montgomery(t, view(a), modulus->mont, s.ctx) == 1 &&
                    BN_mod_mul_montgomery(v, t, view(b), modulus->mont, s.ctx) == 1;
    BN_CTX_end(s.ctx);
    if (!ok) return -1;
    // Marked whatever the operands were, since callers use this on secret values.
    BN_set_flags(v, BN_FLG_CONSTTIME);
    return 0;
}

int mpMulMont(MpInt* r, const MpInt* a, const MpInt* b, MpModulus* modulus) noexcept {
    Scratch s;
    BIGNUM* v = writable(r);
    if (v == nullptr || s.ctx == nullptr ||
        BN_mod_mul_montgomery(v, view(a), view(b), modulus->mont, s.ctx) != 1)
        return -1;
    BN_set_flags(v, BN_FLG_CONSTTIME);
    return 0;
}

int mpToMont(MpInt* r, const MpInt* a, MpModulus* modulus) noexcept {
    Scratch s;
    BIGNUM* v = writable(r);
    if (v == nullptr || s.ctx == nullptr || BN_to_montgomery(v, view(a), modulus->mont, s.ctx) != 1)
        return -1;
    BN_set_flags(v, BN_FLG_CONSTTIME);
    return 0;
}

namespace {

template <class Component> int loadFrom(MpInt* x, const Component& c, bool littleEndian) noexcept {
    // Bits round up to whole bytes, 9 bits to 2; a length of zero or less reads no bytes and loads
    // the value 0.
    int bytes = c.bitLength <= 0 ? 0 : (c.bitLength + 7) / 8;
    // Kept apart from -1 so that the caller can blame the record and not memory; checked before
    // anything is read from the field.
    if (bytes > static_cast<int>(sizeof c.value)) return -2; // more than the record carries
    return littleEndian ? mpFromBytesLE(x, c.value, bytes) : mpFromBytes(x, c.value, bytes);
}

template <class Component> int storeInto(Component* component, const MpInt* x) noexcept {
    const int bits = mpBits(x);
    const int bytes = (bits + 7) / 8;
    if (bytes > static_cast<int>(sizeof component->value)) return -1;
    // The number goes at the start of the field, so the rest is zeroed to leave no bytes of an
    // earlier one. A 12-bit 0xabc is stored as 0a bc followed by zeros, with bitLength 12.
    std::memset(component->value, 0, sizeof component->value);
    if (mpToBytes(x, component->value, bytes) < 0) return -1;
    component->bitLength = bits;
    return 0;
}

} // namespace

// The index is used as given, so it must lie within the record's components.
int loadComponent(MpInt* x, const PkcComponents* record, int index, bool littleEndian) noexcept {
    return loadFrom(x, record->components[index], littleEndian);
}
int loadComponent(MpInt* x, const WideComponents* record, int index) noexcept {
    // Wide records are read as big-endian, the order storeComponent writes.
    return loadFrom(x, record->components[index], false);
}

int storeComponent(PkcComponent* component, const MpInt* x) noexcept {
    return storeInto(component, x);
}
int storeComponent(WideComponent* component, const MpInt* x) noexcept {
    return storeInto(component, x);
}
