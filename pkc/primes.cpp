// pkc/primes.cpp: random primes for RSA keys: a random start from the caller's source, a sieve
// of the odd numbers after it by the odd primes below 2^16 (and by 65537 for prime - 1), then
// Miller-Rabin rounds with random bases on what the sieve leaves.
//
// The search is built on its candidates: how long it runs and which sieve slots it marks depend
// on the random start, as in every sieve. What that can tell is the distance from the start to
// the prime; the numbers passed over are discarded, and the rounds on the prime itself take the
// constant-time exponentiation.
#include "core/bytes.h"
#include "core/memory.h"
#include "pkc/pkc.h"
#include "pkc/pkc_testing.h"

namespace {

constexpr int kSieveBound = 1 << 16;
constexpr int kOddPrimes = 6541; // odd primes below 2^16
constexpr std::uint32_t kExponent = 65537;
constexpr int kWindow = 4096; // odd offsets sieved from one start: 2k for k below this

// The odd primes below 2^16, in runs whose product fits in 64 bits: the start's residue mod a
// run's product takes one division per 64-bit word, and each prime's follows from it.
struct SmallPrimes {
    std::uint16_t prime[kOddPrimes];
    struct Run {
        std::uint64_t product;
        std::uint16_t first, count;
    } runs[kOddPrimes];
    int runCount = 0;

    SmallPrimes() noexcept {
        static bool composite[kSieveBound];
        int n = 0;
        for (int i = 3; i < kSieveBound; i += 2) {
            if (composite[i]) continue;
            prime[n++] = static_cast<std::uint16_t>(i);
            for (long j = long{i} * i; j < kSieveBound; j += 2L * i) composite[j] = true;
        }
        for (int i = 0; i < kOddPrimes;) {
            Run& r = runs[runCount++];
            r.first = static_cast<std::uint16_t>(i);
            r.product = 1;
            r.count = 0;
            while (i < kOddPrimes && r.product <= UINT64_MAX / prime[i]) {
                r.product *= prime[i++];
                ++r.count;
            }
        }
    }
};

const SmallPrimes& smallPrimes() noexcept {
    static const SmallPrimes table;
    return table;
}

// (hi * 2^64 + lo) mod m for hi < m.
inline std::uint64_t mod128(std::uint64_t hi, std::uint64_t lo, std::uint64_t m) noexcept {
#if defined(__x86_64__)
    std::uint64_t quotient, remainder;
    asm("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(lo), "d"(hi), "rm"(m) : "cc");
    (void)quotient;
    return remainder;
#else
    return static_cast<std::uint64_t>(((static_cast<unsigned __int128>(hi) << 64) | lo) % m);
#endif
}

// The start, big-endian in 8 * words bytes, modulo m.
std::uint64_t residue(const std::uint8_t* start, int words, std::uint64_t m) noexcept {
    std::uint64_t r = 0;
    for (int i = 0; i < words; ++i) {
        const std::uint8_t* w = start + 8 * i;
        r = mod128(r, (std::uint64_t{load32be(w)} << 32) | load32be(w + 4), m);
    }
    return r;
}

// Marks every k below kWindow for which start + 2k = target (mod p).
void markMultiples(std::uint8_t* composite, std::uint64_t startMod, std::uint32_t p,
                   std::uint32_t target) noexcept {
    // 2k = target - start (mod p), and 2's inverse mod an odd p is (p + 1) / 2.
    const std::uint64_t difference = (target + p - startMod % p) % p;
    for (std::uint64_t k = difference * ((p + 1) / 2) % p; k < kWindow; k += p) composite[k] = 1;
}

constinit thread_local PrimeSearchCounts counts = {};

// start + 2k into out (both big-endian, `bytes` long); false when it carries past the top.
bool offset(const std::uint8_t* start, int bytes, int k, std::uint8_t* out) noexcept {
    unsigned carry = 2u * static_cast<unsigned>(k);
    for (int i = bytes - 1; i >= 0; --i) {
        const unsigned v = start[i] + (carry & 0xFF);
        carry = (carry >> 8) + (v >> 8);
        out[i] = static_cast<std::uint8_t>(v);
    }
    return carry == 0;
}

} // namespace

int rsaPrimeRounds(int bits) noexcept {
    return bits >= 1536 ? 4 : bits >= 1024 ? 5 : 9;
}

int rsaRandomPrime(MpInt* prime, int bits, KeyRandom random) noexcept {
    if (bits < 256 || bits > RSA_MAX_KEY_BITS / 2) return STATUS_BAD_ARG2;
    const SmallPrimes& table = smallPrimes();
    const int bytes = (bits + 7) / 8;
    const int words = (bytes + 7) / 8;
    const int pad = 8 * words - bytes; // zero bytes in front of the start
    const int rounds = rsaPrimeRounds(bits);
    Wiped<WIDE_COMPONENT_BYTES / 2 + 8> start, candidate;
    Wiped<kWindow> composite;
    Wiped<8 * kOddPrimes> residues; // of the start, per small prime, as 64-bit values
    auto* startMod = reinterpret_cast<std::uint64_t*>(residues.bytes);
    for (;;) {
        // A start of exactly `bits` bits with the top two set (two such factors make a modulus
        // of the full size) and odd.
        std::memset(start.bytes, 0, sizeof start.bytes);
        if (int status = random(start.bytes + pad, bytes); status < 0) return status;
        ++counts.starts;
        std::uint8_t* top = start.bytes + pad;
        const int topBits = bits - 8 * (bytes - 1); // 1..8 bits used in the first byte
        top[0] = static_cast<std::uint8_t>(top[0] & ((1u << topBits) - 1));
        if (topBits >= 2) {
            top[0] = static_cast<std::uint8_t>(top[0] | (3u << (topBits - 2)));
        } else {
            top[0] = 1;
            top[1] = static_cast<std::uint8_t>(top[1] | 0x80);
        }
        start.bytes[8 * words - 1] |= 1;

        for (int r = 0; r < table.runCount; ++r) {
            const auto& run = table.runs[r];
            const std::uint64_t rest = residue(start.bytes, words, run.product);
            for (int i = run.first; i < run.first + run.count; ++i)
                startMod[i] = rest % table.prime[i];
        }
        std::memset(composite.bytes, 0, sizeof composite.bytes);
        for (int i = 0; i < kOddPrimes; ++i)
            markMultiples(composite.bytes, startMod[i], table.prime[i], 0);
        markMultiples(composite.bytes, residue(start.bytes, words, kExponent), kExponent, 1);

        // Survivors go to their first round in pairs, whose exponentiations can run side by
        // side; the smaller of two that pass is taken first, as one at a time would.
        MpTemp second;
        MpInt* pending[2] = {prime, &second.v};
        int waiting = 0;
        for (int k = 0; k <= kWindow; ++k) {
            const bool end = k == kWindow ||
                             (composite.bytes[k] == 0 && !offset(top, bytes, k, candidate.bytes));
            if (!end) {
                if (composite.bytes[k] != 0) continue;
                ++counts.tested;
                if (mpFromBytes(pending[waiting], candidate.bytes, bytes) < 0 ||
                    mpSetSecret(pending[waiting]) < 0)
                    return mpFailure(STATUS_NO_MEMORY);
                if (++waiting < 2) continue;
            }
            if (waiting == 0) break;
            int passed[2] = {0, 0};
            int randomStatus = STATUS_OK;
            const int r = waiting == 2 ? mpMillerRabinPair(pending[0], pending[1], random, passed,
                                                           &randomStatus)
                                       : mpMillerRabin(pending[0], 1, random, &randomStatus);
            if (r < 0) return randomStatus < 0 ? randomStatus : mpFailure(STATUS_ERROR);
            if (waiting == 1) passed[0] = r;
            for (int i = 0; i < waiting; ++i) {
                if (passed[i] != 1) continue;
                const int rest = mpMillerRabin(pending[i], rounds - 1, random, &randomStatus);
                if (rest < 0) return randomStatus < 0 ? randomStatus : mpFailure(STATUS_ERROR);
                if (rest == 1) {
                    if (i == 1) mpSwap(prime, &second.v);
                    counts.acceptedRounds = rounds;
                    return STATUS_OK;
                }
            }
            waiting = 0;
            if (end) break; // past the window or past 2^bits: a new start
        }
    }
}

void primeSearchCounts(PrimeSearchCounts* out, bool reset) noexcept {
    *out = counts;
    if (reset) counts = {};
}
