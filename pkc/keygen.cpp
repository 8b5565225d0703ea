// pkc/keygen.cpp: RSA key pairs: primes from the library's own random source, d modulo
// lcm(p - 1, q - 1).
#include "pkc/pkc.h"

namespace {

enum : int { N, E, D, P, Q, U, E1, E2 };

int makeKey(int bits, MpInt* x, KeyRandom random) {
    if (mpSetSmall(&x[E], 65537) < 0) return mpFailure(STATUS_NO_MEMORY);
    for (;;) {
        // The sieve leaves only primes with gcd(e, prime - 1) = 1: d exists for every pair.
        if (int status = rsaRandomPrime(&x[P], (bits + 1) / 2, random); status < 0) return status;
        if (int status = rsaRandomPrime(&x[Q], bits / 2, random); status < 0) return status;
        if (mpCmp(&x[P], &x[Q]) > 0) mpSwap(&x[P], &x[Q]);
        // Factors closer than 2^(bits/2 - 100) would let n be factored from its square root.
        MpTemp distance;
        if (mpCopy(&distance.v, &x[Q]) < 0 || mpSub(&distance.v, &x[P]) < 0)
            return mpFailure(STATUS_NO_MEMORY);
        if (mpBits(&distance.v) <= bits / 2 - 100) continue;
        if (mpMul(&x[N], &x[P], &x[Q]) < 0) return mpFailure(STATUS_NO_MEMORY);
        if (mpBits(&x[N]) != bits) continue;
        // d modulo lambda = lcm(p - 1, q - 1) = (p - 1)(q - 1) / gcd(p - 1, q - 1), rather than
        // modulo (p - 1)(q - 1): the smallest working exponent, as key generation standards ask.
        MpTemp pm1, qm1, phi, g, lambda;
        if (mpCopy(&pm1.v, &x[P]) < 0 || mpSubSmall(&pm1.v, 1) < 0 || mpCopy(&qm1.v, &x[Q]) < 0 ||
            mpSubSmall(&qm1.v, 1) < 0 || mpSetSecret(&pm1.v) < 0 || mpSetSecret(&qm1.v) < 0 ||
            mpMul(&phi.v, &pm1.v, &qm1.v) < 0 || mpGcd(&g.v, &pm1.v, &qm1.v) < 0 ||
            mpDiv(&lambda.v, &phi.v, &g.v) < 0)
            return mpFailure(STATUS_NO_MEMORY);
        if (mpModInverse(&x[D], &x[E], &lambda.v) < 0 || mpModInverse(&x[U], &x[P], &x[Q]) < 0)
            return mpFailure(STATUS_ERROR);
        // The CRT exponents here, with the factors at hand: the load then trusts them.
        if (mpSetSecret(&x[E1]) < 0 || mpSetSecret(&x[E2]) < 0 ||
            mpMod(&x[E1], &x[D], &pm1.v) < 0 || mpMod(&x[E2], &x[D], &qm1.v) < 0)
            return mpFailure(STATUS_NO_MEMORY);
        return STATUS_OK;
    }
}

// The numbers being made, cleared on every path.
struct KeyNumbers {
    MpInt x[8];
    KeyNumbers() noexcept {
        for (MpInt& v : x) mpInit(&v);
    }
    ~KeyNumbers() {
        for (MpInt& v : x) mpFree(&v);
    }
    KeyNumbers(const KeyNumbers&) = delete;
    KeyNumbers& operator=(const KeyNumbers&) = delete;
};

} // namespace

int generateRsaKey(ContextRecord* ctx, int bits, KeyRandom random) noexcept {
    if (bits < RSA_MIN_KEY_BITS || bits > RSA_MAX_KEY_BITS) return STATUS_BAD_ARG2;
    mpResetAllocationFailure();
    KeyNumbers numbers;
    // Made aside, so that a failure leaves the context's key as it was; then taken over whole.
    if (int status = makeKey(bits, numbers.x, random); status < 0) return status;
    return loadRsaNumbers(ctx, numbers.x);
}
