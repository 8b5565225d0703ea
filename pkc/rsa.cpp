// pkc/rsa.cpp: RSA: key loading, the public operation, the CRT private operation, the self-test.
// The private operation runs in constant time: its divisions and exponentiations take the
// constant-time paths of the multiprecision kit, and the CRT recombination has no branch on a
// secret. Each result is checked with the public exponent before it leaves, so that a faulty
// computation never reveals a factor. The input is blinded with a random r (c r^e, and the
// result times r^-1), so the numbers the exponentiations see are unrelated to the caller's.
#include "core/bytes.h"
#include "core/ct.h"
#include "core/exports.h"
#include "core/hooks.h"
#include "core/memory.h"
#include "pkc/pkc.h"

namespace {

// pkcNumbers slots
enum : int { N, E, D, P, Q, U, E1, E2 };

// The Montgomery set-up of n, p and q, made once per key (in algorithmState), and the blinding
// pair of the private operation: a = r^e mod n and ai = r^-1 mod n for a random r, squared after
// each use and drawn afresh every kBlindingUses operations; both kept in Montgomery form (times R).
struct RsaKeyState {
    MpModulus* n;
    MpModulus* p;
    MpModulus* q;
    MpInt blind;
    MpInt unblind;
    MpInt uMont;       // u R mod q: the recombination's product by u is one multiplication
    int blindingUses;  // operations left on the current pair; 0: draw a new one
    int modulusLength; // bytes of n below, 0 when not written
    std::uint8_t modulus[WIDE_COMPONENT_BYTES]; // n, big-endian: the range check of every input
};

constexpr int kBlindingUses = 32;
// The largest modulus the fixed-size public path takes (2048 bits).
constexpr std::size_t kFastCheckBytes = 256;

int endKeyState(ContextRecord* ctx) {
    auto* state = static_cast<RsaKeyState*>(ctx->algorithmState);
    if (state != nullptr) {
        mpModulusFree(&state->n);
        mpModulusFree(&state->p);
        mpModulusFree(&state->q);
        mpFree(&state->blind);
        mpFree(&state->unblind);
        mpFree(&state->uMont);
        secureFree(&ctx->algorithmState);
    }
    ctx->algorithmStateSize = 0;
    return STATUS_OK;
}

int keySizeBytes(const ContextRecord* ctx) {
    return (ctx->keySizeBits + 7) / 8;
}

// Prepares an odd modulus; an even or zero one is left unprepared, and its operations then fail.
int prepare(MpModulus** out, const MpInt* m) {
    if (!mpIsOdd(m)) return STATUS_OK;
    return mpModulusNew(out, m) < 0 ? STATUS_NO_MEMORY : STATUS_OK;
}

int prepareKeyState(ContextRecord* ctx) {
    RsaKeyState* state = nullptr;
    if (int status = secureAllocT(&state); status < 0) return status;
    mpInit(&state->blind);
    mpInit(&state->unblind);
    mpInit(&state->uMont);
    ctx->algorithmState = state;
    ctx->algorithmStateSize = static_cast<int>(sizeof *state);
    if (int status = prepare(&state->n, &ctx->pkcNumbers[N]); status < 0) return status;
    const int k = keySizeBytes(ctx);
    if (k <= static_cast<int>(sizeof state->modulus) &&
        mpToBytes(&ctx->pkcNumbers[N], state->modulus, k) == 0)
        state->modulusLength = k;
    if (ctx->isPublicKey) return STATUS_OK;
    if (int status = prepare(&state->p, &ctx->pkcNumbers[P]); status < 0) return status;
    if (int status = prepare(&state->q, &ctx->pkcNumbers[Q]); status < 0) return status;
    if (state->q != nullptr && mpToMont(&state->uMont, &ctx->pkcNumbers[U], state->q) < 0)
        return mpFailure(STATUS_NO_MEMORY);
    return STATUS_OK;
}

// Drops a previous key's numbers, set-up and component copy before a new load.
void clearKey(ContextRecord* ctx) {
    (void)endKeyState(ctx);
    for (MpInt& x : ctx->pkcNumbers) mpFree(&x);
    secureFree(&ctx->pkcComponentsCopy);
    ctx->keySizeBits = 0;
    ctx->keyIdLength = 0;
}

// The private numbers the kit must treat as secret, and the CRT form this module computes with:
// p < q and u = p^-1 mod q. Keys with p > q (the common form elsewhere) are turned around.
int completePrivateKey(ContextRecord* ctx) {
    MpInt* x = ctx->pkcNumbers;
    for (int i : {D, P, Q, U, E1, E2})
        if (mpSetSecret(&x[i]) < 0) return STATUS_NO_MEMORY;
    // Factors that do not make n (1 and n among them), or one factor twice, are no RSA key: the
    // CRT would compute with numbers unrelated to n, and p = q has no inverse of p mod q.
    MpTemp product;
    if (mpMul(&product.v, &x[P], &x[Q]) < 0) return mpFailure(STATUS_NO_MEMORY);
    const int order = mpCmp(&x[P], &x[Q]);
    if (order == 0 || mpCmp(&product.v, &x[N]) != 0 || mpCmpSmall(&x[P], 1) == 0 ||
        mpCmpSmall(&x[Q], 1) == 0)
        return STATUS_BAD_DATA;
    if (order > 0) {
        mpSwap(&x[P], &x[Q]);
        mpSwap(&x[E1], &x[E2]);
        if (mpModInverse(&x[U], &x[P], &x[Q]) < 0) return mpFailure(STATUS_BAD_ARG2);
    } else if (mpMod(&x[U], &x[U], &x[Q]) < 0) { // the recombination wants u below q
        return mpFailure(STATUS_BAD_ARG2);
    }
    if (mpCmpSmall(&x[E1], 0) == 0) {
        MpTemp pm1, qm1;
        if (mpCopy(&pm1.v, &x[P]) < 0 || mpSubSmall(&pm1.v, 1) < 0 || mpCopy(&qm1.v, &x[Q]) < 0 ||
            mpSubSmall(&qm1.v, 1) < 0)
            return mpFailure(STATUS_BAD_ARG2);
        if (mpMod(&x[E1], &x[D], &pm1.v) < 0 || mpMod(&x[E2], &x[D], &qm1.v) < 0)
            return mpFailure(STATUS_BAD_ARG2);
    }
    return STATUS_OK;
}

// The key identifier over n and e as loaded: the same key gets the same identifier whatever byte
// order or leading zero bytes its record had.
int keyIdOf(ContextRecord* ctx) {
    WideComponents pub = {}; // public numbers
    const auto keyId = coreHooks().keyId;
    pub.isPublicKey = 1;
    if (keyId == nullptr || storeComponent(&pub.components[0], &ctx->pkcNumbers[N]) != 0 ||
        storeComponent(&pub.components[1], &ctx->pkcNumbers[E]) != 0)
        return STATUS_ERROR;
    return keyId(ALGO_RSA, ctx->keyId, &ctx->keyIdLength, &pub);
}

// The checks and the set-up of every load, once the numbers are in the context. stated: the
// size of n its record gave.
int completeKey(ContextRecord* ctx, int stated) {
    MpInt* x = ctx->pkcNumbers;
    if (mpCmpSmall(&x[N], 0) == 0 || mpCmpSmall(&x[E], 0) == 0) return STATUS_BAD_ARG2;
    // e = 1 is no encryption at all, and with an even e the operation is not a permutation.
    if (!mpIsOdd(&x[E]) || mpCmpSmall(&x[E], 3) < 0) return STATUS_BAD_DATA;
    // An even n has no Montgomery form and a tiny one no padding room; e at or above n is no
    // exponent of it. Small real keys (old keyrings carry 384 bits) still load: whether they may
    // be used is the caller's rule, not the loader's.
    if (!mpIsOdd(&x[N]) || mpBits(&x[N]) < RSA_MIN_LOAD_BITS || mpCmp(&x[E], &x[N]) >= 0)
        return STATUS_BAD_DATA;
    if (!ctx->isPublicKey) {
        for (int i : {D, P, Q, U})
            if (mpCmpSmall(&x[i], 0) == 0) return STATUS_BAD_ARG2;
        if (int status = completePrivateKey(ctx); status < 0) return status;
    }
    // The stated size of n, unless it counts leading zero bytes: then the size of the number,
    // so that one key has one block size wherever its record came from.
    const int actual = mpBits(&x[N]);
    ctx->keySizeBits = (stated + 7) / 8 > (actual + 7) / 8 ? actual : stated;
    if (int status = prepareKeyState(ctx); status < 0) return status;
    return keyIdOf(ctx);
}

// A component the record cannot carry (a stated size beyond its field) is no key: refused rather
// than cut to what the field holds.
int loadStatus(int r) {
    return r == -2 ? STATUS_BAD_ARG2 : STATUS_NO_MEMORY;
}

int loadKeyNumbers(ContextRecord* ctx) {
    const auto* record = static_cast<const PkcComponents*>(ctx->pkcComponents);
    mpResetAllocationFailure();
    clearKey(ctx);
    if (int status = secureAlloc(&ctx->pkcComponentsCopy, sizeof(PkcComponents)); status < 0)
        return status;
    ctx->componentsFormat = static_cast<std::uint8_t>(record->componentsFormat);
    ctx->isPublicKey = record->isPublicKey != 0 ? 1 : 0;
    const bool littleEndian = record->componentsFormat == 1;
    MpInt* x = ctx->pkcNumbers;
    const int count = ctx->isPublicKey ? 2 : 8;
    for (int i = 0; i < count; ++i)
        if (int r = loadComponent(&x[i], record, i, littleEndian); r < 0) return loadStatus(r);
    std::memcpy(ctx->pkcComponentsCopy, record, sizeof(PkcComponents));
    return completeKey(ctx, record->components[0].bitLength);
}

// A load that fails part way releases what it made: no half key stays in the context.
int initKey(ContextRecord* ctx) {
    const int status = loadKeyNumbers(ctx);
    if (status < 0) clearKey(ctx);
    return status;
}

// The loads that do not come through cryptLoadContext mark the context as cryptLoadContext does.
template <class Load> int loadOutsideRecord(ContextRecord* ctx, Load&& load) {
    if (!ctx->isPkc || ctx->capability->algorithm != ALGO_RSA) return STATUS_BAD_ARG1;
    mpResetAllocationFailure();
    clearKey(ctx);
    int status = load(ctx->pkcNumbers);
    if (status >= 0) status = completeKey(ctx, mpBits(&ctx->pkcNumbers[N]));
    if (status < 0) {
        clearKey(ctx);
        ctx->keyLoaded = 0;
        return status;
    }
    ctx->keyLoaded = 1;
    return STATUS_OK;
}

// 1 when the k-byte input is below n, 0 when not (no RSA input: x and x + n would give one
// result), -1 on failure. Constant time in the input, which may be a secret on its way out.
int belowModulus(const MpInt* n, const RsaKeyState* state, const std::uint8_t* in, int k) {
    if (mpBits(n) > 8 * k) return 1;
    if (state->modulusLength != k) return -1; // written at every load whose n fits
    const std::uint8_t* modulus = state->modulus;
    unsigned borrow = 0; // of in - n
    for (int i = k - 1; i >= 0; --i) borrow = ((unsigned{in[i]} - modulus[i] - borrow) >> 8) & 1;
    return static_cast<int>(borrow);
}

int publicOperation(ContextRecord* ctx, std::uint8_t* buffer, int) {
    const int k = keySizeBytes(ctx);
    const auto* state = static_cast<const RsaKeyState*>(ctx->algorithmState);
    mpResetAllocationFailure();
    const MpInt* x = ctx->pkcNumbers;
    if (state != nullptr && state->n != nullptr) {
        // The common sizes and exponents: in place, without the general kit.
        const int fast = mpExpModPublicBytes(state->n, &x[E], buffer, buffer, k);
        if (fast >= 0) {
            if (fast == 0) wipe(buffer, static_cast<std::size_t>(k));
            return fast == 1 ? STATUS_OK : STATUS_BAD_DATA;
        }
    }
    const int range = state == nullptr ? -1 : belowModulus(&x[N], state, buffer, k);
    MpTemp in, out;
    const int loaded = mpFromBytes(&in.v, buffer, k);
    wipe(buffer, static_cast<std::size_t>(k));
    if (range == 0) return STATUS_BAD_DATA;
    if (loaded < 0 || range < 0 || state->n == nullptr) return mpFailure(STATUS_PKC_FAILED);
    if (mpExpModPublic(&out.v, &in.v, &x[E], &x[N], state->n) < 0)
        return mpFailure(STATUS_PKC_FAILED);
    return mpToBytes(&out.v, buffer, k) < 0 ? mpFailure(STATUS_PKC_FAILED) : STATUS_OK;
}

// 0 when m^e = input mod n, -1 when not (or on failure). The common sizes go through the
// fixed-size public path on bytes (m < n: m = h p + m1 with h < q and m1 < p); the others, or a
// key the fast path does not take, through the general kit.
int faultCheck(ContextRecord* ctx, const RsaKeyState* state, const MpInt* input, const MpInt* m) {
    const MpInt* x = ctx->pkcNumbers;
    const int k = keySizeBytes(ctx);
    if (k <= static_cast<int>(kFastCheckBytes)) {
        Wiped<2 * kFastCheckBytes> bytes; // m, then m^e, then the input
        std::uint8_t* const power = bytes.bytes;
        std::uint8_t* const expected = bytes.bytes + kFastCheckBytes;
        if (mpToBytes(m, power, k) < 0) return -1;
        const int fast = mpExpModPublicBytes(state->n, &x[E], power, power, k);
        if (fast == 0) return -1;
        if (fast == 1) {
            // The input is below n as both callers pass it (a product mod n, or an input that
            // passed the range check): one that were not would fail the comparison, never pass.
            if (mpToBytes(input, expected, k) < 0) return -1;
            // The verdict is public: a faulty result is withheld, a sound one released.
            return ctDeclassify(constantTimeEqual(power, expected, static_cast<std::size_t>(k)))
                       ? 0
                       : -1;
        }
    }
    MpTemp check, reduced;
    if (mpExpModPublic(&check.v, m, &x[E], &x[N], state->n) < 0) return -1;
    if (mpMod(&reduced.v, input, &x[N]) < 0 || mpCmp(&check.v, &reduced.v) != 0) return -1;
    return 0;
}

// m = CRT(x^e1 mod p, x^e2 mod q) with p < q and u = p^-1 mod q, then checked: m^e = x mod n.
int privateNumber(ContextRecord* ctx, const MpInt* input, MpInt* m) {
    const MpInt* x = ctx->pkcNumbers;
    const auto* state = static_cast<const RsaKeyState*>(ctx->algorithmState);
    if (state == nullptr || state->n == nullptr || state->p == nullptr || state->q == nullptr)
        return -1;
    MpTemp c, r1, r2, m1, m2, h;
    // The input is public, but everything derived from it with p or q is not.
    if (mpCopy(&c.v, input) < 0 || mpSetSecret(&c.v) < 0) return -1;
    if (mpMod(&r1.v, &c.v, &x[P]) < 0 || mpMod(&r2.v, &c.v, &x[Q]) < 0) return -1;
    bool sameSize = mpBits(&x[P]) == mpBits(&x[Q]); // public: the key's size
    ctDeclassify(&sameSize, sizeof sameSize);
    if (sameSize) {
        if (mpExpModSecretPair(&m1.v, &r1.v, &x[E1], &x[P], state->p, &m2.v, &r2.v, &x[E2], &x[Q],
                               state->q) < 0)
            return -1;
    } else if (mpExpModSecret(&m1.v, &r1.v, &x[E1], &x[P], state->p) < 0 ||
               mpExpModSecret(&m2.v, &r2.v, &x[E2], &x[Q], state->q) < 0) {
        return -1;
    }
    // h = (m2 - m1) u mod q without a sign test: m1 < p < q, so m2 + q - m1 is positive.
    if (mpCopy(&h.v, &m2.v) < 0 || mpAdd(&h.v, &x[Q]) < 0 || mpSub(&h.v, &m1.v) != 0) return -1;
    if (mpMod(&h.v, &h.v, &x[Q]) < 0 || mpMulMont(&h.v, &h.v, &state->uMont, state->q) < 0)
        return -1;
    if (mpMul(m, &h.v, &x[P]) < 0 || mpAdd(m, &m1.v) < 0) return -1;
    // Fault check: a wrong half would otherwise hand out a multiple of one factor.
    return faultCheck(ctx, state, input, m);
}

// Draws a new blinding pair: r from the random pool, below n and invertible mod n, then
// a = r^e and ai = r^-1. Returns 0, -1 (arithmetic) or a negative status of the pool.
int newBlinding(ContextRecord* ctx, RsaKeyState* state) {
    const MpInt* x = ctx->pkcNumbers;
    const int k = keySizeBytes(ctx);
    const auto randomByte = coreHooks().randomByte;
    if (randomByte == nullptr) return STATUS_NO_RANDOM;
    Wiped<WIDE_COMPONENT_BYTES> bytes; // every load keeps n within a wide component
    MpTemp r;
    for (int attempt = 0; attempt < 16; ++attempt) {
        for (int i = 0; i < k; ++i) {
            int b = randomByte();
            // The pool's first use starts its first slow poll; the next call waits for it.
            if (b == STATUS_NO_RANDOM) b = randomByte();
            if (b < 0) return b;
            bytes.bytes[i] = static_cast<std::uint8_t>(b);
        }
        if (mpFromBytes(&r.v, bytes.bytes, k) < 0 || mpSetSecret(&r.v) < 0 ||
            mpMod(&r.v, &r.v, &x[N]) < 0)
            return -1;
        if (mpCmpSmall(&r.v, 1) <= 0) continue;
        if (mpModInverse(&state->unblind, &r.v, &x[N]) < 0) {
            if (mpFailure(0) != 0) return -1; // out of memory, not a factor shared with n
            continue;
        }
        if (mpExpModPublic(&state->blind, &r.v, &x[E], &x[N], state->n) < 0 ||
            mpToMont(&state->blind, &state->blind, state->n) < 0 ||
            mpToMont(&state->unblind, &state->unblind, state->n) < 0)
            return -1;
        state->blindingUses = kBlindingUses;
        return 0;
    }
    return -1;
}

// The private operation on a blinded input: c r^e goes through the CRT, the result is
// multiplied by r^-1. The pair is squared after use, so consecutive operations never share one.
int blindedPrivateNumber(ContextRecord* ctx, const MpInt* input, MpInt* m) {
    auto* state = static_cast<RsaKeyState*>(ctx->algorithmState);
    if (state == nullptr || state->n == nullptr) return -1;
    if (state->blindingUses <= 0) {
        if (int status = newBlinding(ctx, state); status < 0) return status;
    }
    // The pair is kept in Montgomery form (a R, ai R): each product and square below is one
    // Montgomery multiplication, and a square of x R is x^2 R again.
    // The input is below n (the caller's range check); the product comes out reduced.
    MpTemp c, blinded;
    if (mpMulMont(&c.v, input, &state->blind, state->n) < 0) return -1;
    if (privateNumber(ctx, &c.v, &blinded.v) < 0) return -1;
    if (mpMulMont(m, &blinded.v, &state->unblind, state->n) < 0) return -1;
    if (mpMulMont(&state->blind, &state->blind, &state->blind, state->n) < 0 ||
        mpMulMont(&state->unblind, &state->unblind, &state->unblind, state->n) < 0) {
        state->blindingUses = 0;
        return -1;
    }
    --state->blindingUses;
    return 0;
}

// blinded: the row's operation; the self-test runs before the random pool may be used.
int privateOperationWith(ContextRecord* ctx, std::uint8_t* buffer, bool blinded) {
    const int k = keySizeBytes(ctx);
    mpResetAllocationFailure();
    const MpOperationScratch scratch;
    if (!scratch.made()) {
        wipe(buffer, static_cast<std::size_t>(k));
        return STATUS_NO_MEMORY;
    }
    const MpInt* x = ctx->pkcNumbers;
    const auto* state = static_cast<const RsaKeyState*>(ctx->algorithmState);
    const int range = state == nullptr ? -1 : belowModulus(&x[N], state, buffer, k);
    MpTemp in, out;
    const int loaded = mpFromBytes(&in.v, buffer, k);
    wipe(buffer, static_cast<std::size_t>(k));
    if (loaded < 0 || range < 0 || ctx->isPublicKey || mpIsZero(&x[P]) || mpIsZero(&x[Q]))
        return mpFailure(STATUS_PKC_FAILED);
    if (range == 0) return STATUS_BAD_DATA;
    const int r =
        blinded ? blindedPrivateNumber(ctx, &in.v, &out.v) : privateNumber(ctx, &in.v, &out.v);
    if (r < -1) return r; // no random bytes for the blinding
    if (r < 0) return mpFailure(STATUS_PKC_FAILED);
    return mpToBytes(&out.v, buffer, k) < 0 ? mpFailure(STATUS_PKC_FAILED) : STATUS_OK;
}

int privateOperation(ContextRecord* ctx, std::uint8_t* buffer, int) {
    return privateOperationWith(ctx, buffer, true);
}

// The built-in test key: 512 bits, e = 17, p < q, u = p^-1 mod q (generated once for this
// library; it protects nothing).
// clang-format off
constexpr std::uint8_t testN[64] = {
    0xe1,0xb5,0xf2,0x4f,0x81,0x15,0x83,0xbe,0x1e,0xca,0xdf,0x4f,0xcc,0xb7,0x4b,0xde,
    0xa9,0x71,0x59,0x5f,0xf5,0x6e,0xbb,0xfd,0xcc,0xa2,0x2d,0x6d,0x43,0xf7,0x8a,0xe6,
    0x14,0xe2,0x36,0x90,0xb3,0x79,0xb4,0xe4,0xb0,0xf0,0x33,0x16,0x40,0x98,0xd9,0xae,
    0xfc,0x76,0x8f,0x84,0x9b,0x7d,0x69,0xc5,0x34,0x65,0xa9,0x2c,0x3f,0x5d,0x56,0xbd};
constexpr std::uint8_t testE[1] = {0x11};
constexpr std::uint8_t testD[64] = {
    0x1a,0x8d,0xe0,0x45,0x96,0xb7,0x3c,0xac,0xf4,0x90,0x56,0x81,0xdb,0xd9,0x54,0x38,
    0x50,0x2b,0x73,0xed,0x2b,0xee,0xe8,0xf0,0xae,0xa9,0xaa,0xfd,0xcb,0xc2,0xc5,0x0b,
    0xc9,0xdb,0xd7,0x84,0xb8,0x70,0x84,0x50,0x0d,0x3f,0xf4,0x4b,0xa4,0x64,0x74,0xf6,
    0xa6,0x10,0x3f,0x29,0x93,0x68,0x62,0xd8,0x8b,0xcc,0xe8,0x5a,0xd3,0x7c,0x40,0xf1};
constexpr std::uint8_t testP[32] = {
    0xe7,0xad,0xc9,0x13,0x54,0x8c,0x52,0xee,0xa2,0x51,0x4a,0x33,0x9c,0xa4,0x36,0xc9,
    0x05,0x68,0x11,0x36,0x82,0x5c,0x49,0x68,0x31,0x57,0xfc,0xce,0x3c,0xa0,0x16,0x01};
constexpr std::uint8_t testQ[32] = {
    0xf9,0x67,0xc5,0x95,0x3f,0x30,0xfd,0x4d,0x9d,0xff,0x4c,0x5f,0xae,0x9e,0xc0,0xb5,
    0x73,0x84,0x65,0x6c,0xb4,0x29,0xd8,0x2c,0x5e,0xbf,0xf5,0x59,0xfd,0x1d,0x18,0xbd};
constexpr std::uint8_t testU[32] = {
    0x41,0x9e,0x66,0xb8,0xde,0xf0,0x72,0xaf,0xa3,0x4b,0x55,0x94,0x81,0xa9,0x20,0xf7,
    0x24,0x17,0xff,0xf2,0xd7,0x9a,0x36,0x03,0x5c,0xfc,0x84,0xd3,0x7d,0x62,0x32,0xe7};
constexpr std::uint8_t testE1[32] = {
    0xa3,0x89,0xbb,0x1c,0xb4,0x26,0xd1,0x20,0xeb,0x0c,0x34,0x60,0xaa,0xce,0x44,0xca,
    0x21,0xef,0x1b,0x35,0x89,0x32,0x15,0xb2,0xf5,0xa7,0x85,0x46,0x48,0xe9,0x78,0xf1};
constexpr std::uint8_t testE2[32] = {
    0xcd,0x64,0x84,0x99,0x06,0xdd,0x0c,0xd6,0x82,0x1d,0x8a,0x30,0xad,0xec,0x26,0x3b,
    0x13,0xd6,0x71,0xa4,0xd0,0x9a,0xee,0x42,0xa8,0x61,0xd9,0x1c,0xee,0x90,0x6e,0xb9};
// clang-format on

struct TestComponent {
    const std::uint8_t* bytes;
    int size;
    int bits;
};
constexpr TestComponent testKey[8] = {{testN, 64, 512},  {testE, 1, 5},    {testD, 64, 509},
                                      {testP, 32, 256},  {testQ, 32, 256}, {testU, 32, 255},
                                      {testE1, 32, 256}, {testE2, 32, 256}};

// A context record of its own: the table is not usable while the self-tests run.
int selfTest() {
    SecureBox<PkcComponents> record;
    if (SecureBox<PkcComponents>::make(record) < 0) return STATUS_NO_MEMORY;
    for (int i = 0; i < 8; ++i) {
        std::memcpy(record->components[i].value, testKey[i].bytes,
                    static_cast<std::size_t>(testKey[i].size));
        record->components[i].bitLength = testKey[i].bits;
    }
    SecureBox<ContextRecord> ctx;
    if (SecureBox<ContextRecord>::make(ctx) < 0) return STATUS_NO_MEMORY;
    ctx->isPkc = 1;
    for (MpInt& x : ctx->pkcNumbers) mpInit(&x);
    ctx->pkcComponents = record.get();
    Wiped<64> buffer = {};
    std::memcpy(buffer.bytes, "abcde", 5);
    int status = initKey(ctx.get());
    if (status == STATUS_OK) status = publicOperation(ctx.get(), buffer.bytes, -1);
    if (status == STATUS_OK && std::memcmp(buffer.bytes, "abcde", 5) == 0) status = STATUS_ERROR;
    if (status == STATUS_OK) status = privateOperationWith(ctx.get(), buffer.bytes, false);
    const bool good = status == STATUS_OK && std::memcmp(buffer.bytes, "abcde", 5) == 0;
    clearKey(ctx.get());
    if (status == STATUS_NO_MEMORY) return STATUS_NO_MEMORY;
    return good ? STATUS_OK : STATUS_SELFTEST;
}

constexpr AlgorithmCapability rsaRowArray[] = {{.algorithm = ALGO_RSA,
                                                .mode = MODE_PKC,
                                                .blockSize = 0,
                                                .algorithmName = "RSA",
                                                .modeName = "Public-key algorithm",
                                                .minKeySize = 64,
                                                .keySize = 128,
                                                .maxKeySize = 512,
                                                .selfTest = selfTest,
                                                .end = endKeyState,
                                                .initKey = initKey,
                                                .encrypt = publicOperation,
                                                .decrypt = privateOperation}};

} // namespace

constinit const RowSet rsaRows = {rsaRowArray, 1};

int loadRsaKey(ContextRecord* ctx, const WideComponents* key) noexcept {
    return loadOutsideRecord(ctx, [&](MpInt* x) {
        ctx->componentsFormat = 0;
        ctx->isPublicKey = key->isPublicKey != 0 ? 1 : 0;
        for (int i = 0; i < (ctx->isPublicKey ? 2 : 8); ++i)
            if (int r = loadComponent(&x[i], key, i); r < 0) return loadStatus(r);
        return STATUS_OK;
    });
}

int loadRsaKey(int handle, const WideComponents* key) noexcept {
    return withContext(handle, STATUS_BAD_ARG1,
                       [&](ContextRecord* ctx) { return loadRsaKey(ctx, key); });
}

int loadRsaNumbers(ContextRecord* ctx, MpInt* numbers) noexcept {
    return loadOutsideRecord(ctx, [&](MpInt* x) {
        ctx->componentsFormat = 0;
        ctx->isPublicKey = 0;
        for (int i = 0; i < 8; ++i) mpSwap(&x[i], &numbers[i]);
        return STATUS_OK;
    });
}
