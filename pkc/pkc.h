// pkc/pkc.h: the multiprecision operations and what the public-key modules offer the layers above.
#pragma once

#include "core/capability.h"
#include "core/records.h"

// ---------------------------------------------------------------------------------------------
// Multiprecision integers (non-negative, up to 8192 bits in use). Arithmetic returns 0 or -1
// (storage exhausted, invalid modulus); callers map -1 to their own status. Storage is cleared
// before it is released or replaced.

// Which of the two a -1 was: set when an allocation of the kit failed on this thread since the
// last reset. Operations reset it first and report STATUS_NO_MEMORY rather than their own code.
void mpResetAllocationFailure() noexcept;
[[nodiscard]] int mpFailure(int status) noexcept; // STATUS_NO_MEMORY after a failed allocation

void mpInit(MpInt* x) noexcept; // x becomes an empty value 0
void mpFree(MpInt* x) noexcept; // clear and release x's storage; x becomes empty
void mpSwap(MpInt* x, MpInt* y) noexcept;
// Marks x as secret: later divisions and exponentiations with it take the constant-time paths.
[[nodiscard]] int mpSetSecret(MpInt* x) noexcept;
[[nodiscard]] int mpCopy(MpInt* dst, const MpInt* src) noexcept;
[[nodiscard]] int mpSetSmall(MpInt* x, unsigned long k) noexcept;
[[nodiscard]] int mpFromBytes(MpInt* x, const std::uint8_t* buffer, int n) noexcept;
[[nodiscard]] int mpFromBytesLE(MpInt* x, const std::uint8_t* buffer, int n) noexcept;
// Exactly n bytes, most significant first, zeros in front; a longer value keeps its n low bytes.
[[nodiscard]] int mpToBytes(const MpInt* x, std::uint8_t* buffer, int n) noexcept;
int mpBits(const MpInt* x) noexcept; // 0 for the value 0
bool mpIsOdd(const MpInt* x) noexcept;
int mpCmpSmall(const MpInt* x, unsigned long k) noexcept; // -1, 0, 1
// Whether x is 0, declassified: of a secret number too, whether a key has it at all is public.
bool mpIsZero(const MpInt* x) noexcept;
int mpCmp(const MpInt* x, const MpInt* y) noexcept; // -1, 0, 1
[[nodiscard]] int mpAdd(MpInt* x, const MpInt* y) noexcept;
// x = |x - y|; returns 1 when y > x, else 0 (or -1 on failure).
[[nodiscard]] int mpSub(MpInt* x, const MpInt* y) noexcept;
[[nodiscard]] int mpSubSmall(MpInt* x, unsigned long k) noexcept;
[[nodiscard]] int mpMul(MpInt* r, const MpInt* a, const MpInt* b) noexcept; // r may be a or b
[[nodiscard]] int mpMod(MpInt* r, const MpInt* a, const MpInt* m) noexcept; // r may be a
[[nodiscard]] int mpModInverse(MpInt* r, const MpInt* a, const MpInt* m) noexcept;
[[nodiscard]] int mpGcd(MpInt* r, const MpInt* a, const MpInt* b) noexcept;
[[nodiscard]] int mpDiv(MpInt* q, const MpInt* a, const MpInt* b) noexcept; // a / b rounded down
// Random bytes for key generation: `length` bytes into out, or a negative status (STATUS_NO_RANDOM
// without a seeded random pool).
using KeyRandom = int (*)(std::uint8_t* out, int length) noexcept;
// Miller-Rabin on an odd w above 3: up to `rounds` rounds, each with a base drawn from `random`,
// stopping at the first that shows w composite. 1: every round passed; 0: composite; -1 on
// failure, with *randomStatus the source's status when it was the source that failed. The
// exponentiations take the constant-time path: w may be a secret prime.
[[nodiscard]] int mpMillerRabin(const MpInt* w, int rounds, KeyRandom random,
                                int* randomStatus) noexcept;
// One round on each of two candidates, their exponentiations side by side where the moduli and
// the processor allow it: results[i] 1 (passed) or 0 (composite); returns 0, or -1 on failure
// as above.
[[nodiscard]] int mpMillerRabinPair(const MpInt* w1, const MpInt* w2, KeyRandom random,
                                    int results[2], int* randomStatus) noexcept;
// r = b^e mod m; fails when m is 0 or even. Constant time when e or m is marked secret.
[[nodiscard]] int mpExpMod(MpInt* r, const MpInt* b, const MpInt* e, const MpInt* m) noexcept;

// 1 when x is prime (BN_check_prime's error bound), 0 when not, -1 on failure.
[[nodiscard]] int mpIsPrime(const MpInt* x) noexcept;

// A modulus prepared once per key for repeated exponentiation (its Montgomery set-up).
struct MpModulus;
[[nodiscard]] int mpModulusNew(MpModulus** out, const MpInt* m) noexcept; // m odd and nonzero
void mpModulusFree(MpModulus** modulus) noexcept;                         // clears; null is ignored
// r = b^e mod m, variable time: public exponents only.
[[nodiscard]] int mpExpModPublic(MpInt* r, const MpInt* b, const MpInt* e, const MpInt* m,
                                 MpModulus* modulus) noexcept;
// The public operation's fast path, straight on bytes: out = in^e mod m, k big-endian bytes each
// (out may be in), for the sizes with a fixed-size set-up (a modulus of 1024 or 2048 bits, as
// limbs go) and an odd e of at most 64 bits. Constant time in the input. 1 when done, 0 when
// refused for an input not below m, -1 when there is no fast path (mpExpModPublic has them all).
[[nodiscard]] int mpExpModPublicBytes(const MpModulus* modulus, const MpInt* e,
                                      const std::uint8_t* in, std::uint8_t* out, int k) noexcept;
// r = b^e mod m in constant time (in the exponent; a base at or above m is reduced first).
[[nodiscard]] int mpExpModSecret(MpInt* r, const MpInt* b, const MpInt* e, const MpInt* m,
                                 MpModulus* modulus) noexcept;
// The two constant-time exponentiations of a CRT private operation, run side by side where the
// moduli have the same size and the processor allows it. Each b must be below its m.
[[nodiscard]] int mpExpModSecretPair(MpInt* r1, const MpInt* b1, const MpInt* e1, const MpInt* m1,
                                     MpModulus* modulus1, MpInt* r2, const MpInt* b2,
                                     const MpInt* e2, const MpInt* m2,
                                     MpModulus* modulus2) noexcept;
// Fixed-base exponentiation for the built-in groups: a table per group (0 .. kFixedBaseGroups-1),
// built on first use from the prime (big-endian, a multiple of 8 bytes, top bit set) and a small
// generator, and kept for the process. fixedBaseFor returns STATUS_NO_MEMORY when the table could
// not be built for want of memory (a later call tries again), STATUS_BAD_ARG2 for a prime it does
// not take. fixedBaseExp writes g^x mod p as k bytes (k: the prime's length) for a secret x below
// p, in constant time; 0 or -1.
inline constexpr int kFixedBaseGroups = 8;
struct FixedBase;
[[nodiscard]] int fixedBaseFor(int group, const std::uint8_t* prime, int bytes, unsigned generator,
                               const FixedBase** out) noexcept;
[[nodiscard]] int fixedBaseExp(const FixedBase* table, const MpInt* x, std::uint8_t* out,
                               int k) noexcept;

// r = a * b mod m for a, b below m, in constant time.
[[nodiscard]] int mpMulMod(MpInt* r, const MpInt* a, const MpInt* b, MpModulus* modulus) noexcept;
// r = a b R^-1 mod m, R the modulus's Montgomery radix (a, b below m; r may be a or b): with one
// factor kept as b R (mpToMont: r = a R mod m), a product mod m costs one Montgomery
// multiplication instead of mpMulMod's two.
[[nodiscard]] int mpMulMont(MpInt* r, const MpInt* a, const MpInt* b, MpModulus* modulus) noexcept;
[[nodiscard]] int mpToMont(MpInt* r, const MpInt* a, MpModulus* modulus) noexcept;

// The NIST prime curves (pkc/ec.cpp), named by their field size in bits. Coordinates, scalars
// and the x-coordinate of a shared point are big-endian, ecCurveBytes(curve) bytes each (32 or
// 48); every secret is handled in constant time.
inline constexpr int EC_P256 = 256;
inline constexpr int EC_P384 = 384;
inline constexpr int EC_MAX_BYTES = 48;
int ecCurveBytes(int curve) noexcept; // 0 for a curve that is not built
// Q = d G for a private scalar d in 1 .. n - 1 (else STATUS_BAD_DATA).
[[nodiscard]] int ecPublicKey(int curve, const std::uint8_t* d, std::uint8_t* qx,
                              std::uint8_t* qy) noexcept;
// STATUS_OK when both coordinates are below p and the point is on the curve, else
// STATUS_BAD_DATA. Every public point passes here (the signature and agreement calls do it
// themselves) before it is used.
[[nodiscard]] int ecCheckPoint(int curve, const std::uint8_t* x, const std::uint8_t* y) noexcept;
// A point as SEC 1 encodes it, 04 || X || Y or compressed, 02 or 03 (y's parity) || X, into x
// and y (ecCurveBytes(curve) bytes each), checked as ecCheckPoint does; a compressed point's y
// is the square root mod p, in constant time. STATUS_BAD_DATA for another form (hybrid, the
// point at infinity) or length, a coordinate not below p, an x with no point.
[[nodiscard]] int ecDecodePoint(int curve, const std::uint8_t* in, std::size_t length,
                                std::uint8_t* x, std::uint8_t* y) noexcept;
// The scalar is in 1 .. n - 1 (computed in constant time; the answer is made public).
[[nodiscard]] bool ecScalarValid(int curve, const std::uint8_t* k) noexcept;
// The leftmost bytes of a hash value as a number modulo n, as signing uses it (RFC 6979's
// bits2octets): a hash longer than n is cut to n's length, a shorter one taken as it is.
void ecHashToScalarBytes(int curve, const std::uint8_t* hash, int hashLength,
                         std::uint8_t* out) noexcept;
// ECDSA with the nonce k: r and s written; 1 (nothing written) when k or d is not in 1 .. n - 1
// or r or s came out zero: the caller draws the next nonce.
[[nodiscard]] int ecdsaSignWithNonce(int curve, const std::uint8_t* d, const std::uint8_t* hash,
                                     int hashLength, const std::uint8_t* k, std::uint8_t* r,
                                     std::uint8_t* s) noexcept;
// STATUS_OK for a good signature, STATUS_BAD_SIGNATURE for any other r, s (r or s outside
// 1 .. n - 1 included), STATUS_BAD_DATA for a public point that is not on the curve.
[[nodiscard]] int ecdsaVerify(int curve, const std::uint8_t* qx, const std::uint8_t* qy,
                              const std::uint8_t* hash, int hashLength, const std::uint8_t* r,
                              const std::uint8_t* s) noexcept;
// The x-coordinate of d P; STATUS_BAD_DATA (and nothing written) for a peer point that is not on
// the curve or a d outside 1 .. n - 1.
[[nodiscard]] int ecdhAgree(int curve, const std::uint8_t* d, const std::uint8_t* px,
                            const std::uint8_t* py, std::uint8_t* out) noexcept;

// The ECDSA and ECDH contexts' key (pkc/eckey.cpp), in algorithmState: the curve, the public
// point and, for a private key, the scalar d.
struct EcKeyState {
    int curve;
    int hasPrivate;
    std::uint8_t d[EC_MAX_BYTES];
    std::uint8_t qx[EC_MAX_BYTES];
    std::uint8_t qy[EC_MAX_BYTES];
};
// The key of an ECDSA or ECDH context with a key loaded, else null.
const EcKeyState* ecKeyOf(const ContextRecord* ctx) noexcept;
// Loads a key from its numbers, as cryptLoadContext would: a public key (d null) or a private
// one (qx and qy null: derived from d). STATUS_BAD_ARG1 for a context that is not ECDSA or ECDH,
// STATUS_UNSUPPORTED_CURVE for a curve not built, STATUS_BAD_DATA for a point off the curve, a d
// outside 1 .. n - 1 or a public point that is not d G.
[[nodiscard]] int loadEcKey(ContextRecord* ctx, int curve, const std::uint8_t* qx,
                            const std::uint8_t* qy, const std::uint8_t* d) noexcept;
[[nodiscard]] int loadEcKey(int handle, int curve, const std::uint8_t* qx, const std::uint8_t* qy,
                            const std::uint8_t* d) noexcept;

// For the scope of one operation on this thread, the multiprecision calls share one scratch
// context (made here, cleared and freed at the end) instead of making one each. made() is false
// when there was no memory for it (the operation should then stop with STATUS_NO_MEMORY).
class MpOperationScratch {
    void* ctx_ = nullptr;
    bool made_ = false;

  public:
    MpOperationScratch() noexcept;
    [[nodiscard]] bool made() const noexcept { return made_; }
    ~MpOperationScratch();
    MpOperationScratch(const MpOperationScratch&) = delete;
    MpOperationScratch& operator=(const MpOperationScratch&) = delete;
};

// RAII holder for a temporary: freed (cleared) on every path.
struct MpTemp {
    MpInt v;
    MpTemp() noexcept { mpInit(&v); }
    ~MpTemp() { mpFree(&v); }
    MpTemp(const MpTemp&) = delete;
    MpTemp& operator=(const MpTemp&) = delete;
};

// ---------------------------------------------------------------------------------------------
// Public-key rows and helpers of the modules

extern const RowSet rsaRows, dhRows, dsaRows, ecRows;

// X25519 and Ed25519 (pkc/curve_rows.cpp). A key is 32 bytes each way: the public value and the
// private part (the X25519 scalar, the Ed25519 seed), in their own encodings. Loads from a wide
// record take component 1 as the public value and component 2 as the private part (bit length
// 256 each; the public value may be left out of a private record). STATUS_BAD_ARG1 for a context
// of another algorithm.
inline constexpr int ED25519_SIGNATURE_BYTES = 64;
extern const RowSet curveRows;
[[nodiscard]] bool isCurveAlgorithm(int algorithm) noexcept;
[[nodiscard]] int loadCurveKey(ContextRecord* ctx, const WideComponents* key) noexcept;
// A key pair from 32 secret bytes (the caller's draw from the random pool).
[[nodiscard]] int generateCurveKey(ContextRecord* ctx, const std::uint8_t secret[32]) noexcept;
// The context's public value, or its private part (STATUS_NO_KEY for a public key).
[[nodiscard]] int curvePublicKey(const ContextRecord* ctx, std::uint8_t out[32]) noexcept;
[[nodiscard]] int curvePrivateKey(const ContextRecord* ctx, std::uint8_t out[32]) noexcept;
// Pure Ed25519 over a message, the bare 64-byte signature (R || S) as other tools write it.
// Verification: STATUS_OK or STATUS_BAD_SIGNATURE.
[[nodiscard]] int ed25519Sign(const ContextRecord* ctx, const std::uint8_t* message,
                              std::size_t length, std::uint8_t signature[64]) noexcept;
[[nodiscard]] int ed25519Verify(const ContextRecord* ctx, const std::uint8_t* message,
                                std::size_t length, const std::uint8_t signature[64]) noexcept;

// RSA key generation (pkc/keygen.cpp): a new key of `bits` bits (RSA_MIN_KEY_BITS to
// RSA_MAX_KEY_BITS) with e = 65537, loaded into an RSA context in the form the readers give:
// p < q and u = p^-1 mod q. A failure leaves the context's key as it was.
inline constexpr int RSA_MIN_KEY_BITS = 1024;
// The smallest modulus any load takes (STATUS_BAD_DATA below it).
inline constexpr int RSA_MIN_LOAD_BITS = 256;
inline constexpr int RSA_DEFAULT_KEY_BITS = 3072;
inline constexpr int RSA_MAX_KEY_BITS = 8 * WIDE_COMPONENT_BYTES; // what a wide record carries
// Every random number of the key (the candidates for p and q, the Miller-Rabin bases) comes from
// `random`; d is e^-1 modulo lcm(p - 1, q - 1).
[[nodiscard]] int generateRsaKey(ContextRecord* ctx, int bits, KeyRandom random) noexcept;

// A random prime for an RSA key with e = 65537 (pkc/primes.cpp): `bits` bits (256 to half of
// RSA_MAX_KEY_BITS) with the top two bits set, prime - 1 prime to 65537, marked secret.
// Candidates from `random`, sieved by the odd primes below 2^16, then rsaPrimeRounds(bits)
// Miller-Rabin rounds. STATUS_OK, the source's status, or STATUS_NO_MEMORY / STATUS_ERROR.
[[nodiscard]] int rsaRandomPrime(MpInt* prime, int bits, KeyRandom random) noexcept;
// The rounds for a prime of `bits` bits: the counts that bound the error of a random probable
// prime by 2^-112 (below 1536 bits) or 2^-128 (from 1536 bits on): 9 from 512 bits, 5 from 1024,
// 4 from 1536.
int rsaPrimeRounds(int bits) noexcept;

// RSA key loads that do not go through cryptLoadContext: a wide record (the key readers, for keys
// a PkcComponents record cannot carry), or the eight numbers of a private key, which the
// context takes over (the key generation; numbers are left empty or holding the previous key,
// cleared either way when freed). Checks, results and the loaded state as for cryptLoadContext;
// STATUS_BAD_ARG1 for a context that is not RSA.
[[nodiscard]] int loadRsaKey(ContextRecord* ctx, const WideComponents* key) noexcept;
[[nodiscard]] int loadRsaKey(int handle, const WideComponents* key) noexcept;
[[nodiscard]] int loadRsaNumbers(ContextRecord* ctx, MpInt* numbers) noexcept;

// Loads the numbers of component `index` (0-based) in the record's byte order; -2 when the
// component states more bits than its field holds, -1 on failure.
[[nodiscard]] int loadComponent(MpInt* x, const PkcComponents* record, int index,
                                bool littleEndian) noexcept;
[[nodiscard]] int loadComponent(MpInt* x, const WideComponents* record, int index) noexcept;
// Fills a record's component from a number, big-endian, bit length taken from the number; -1
// when the number does not fit.
[[nodiscard]] int storeComponent(PkcComponent* component, const MpInt* x) noexcept;
[[nodiscard]] int storeComponent(WideComponent* component, const MpInt* x) noexcept;
