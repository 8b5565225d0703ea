// tests/rsa_keygen_test.cpp: RSA key generation: every number from the library's own random
// source, the prime search and its Miller-Rabin rounds, d modulo lcm(p - 1, q - 1).
#include "pkc/pkc_testing.h"
#include "pkc_support.h"
#include "random/random.h"
#include "random/random_testing.h"

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace pkctest;

// A stand-in random source: a repeatable stream (SplitMix64) from a seed, counting its bytes.
std::uint64_t streamState = 0;
long streamBytes = 0;
int streamRandom(std::uint8_t* out, int length) noexcept {
    for (int i = 0; i < length; ++i) {
        if (i % 8 == 0) streamState += 0x9E3779B97F4A7C15u;
        std::uint64_t z = streamState;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        out[i] = static_cast<std::uint8_t>((z ^ (z >> 31)) >> (8 * (i % 8)));
    }
    streamBytes += length;
    return STATUS_OK;
}
int noRandom(std::uint8_t*, int) noexcept {
    return STATUS_NO_RANDOM;
}

Bn bnOf(const MpInt* x) {
    Bytes b(static_cast<std::size_t>((mpBits(x) + 7) / 8));
    EXPECT_EQ(mpToBytes(x, b.data(), static_cast<int>(b.size())), 0);
    return bnFromBytes(b);
}

struct Numbers {
    MpInt x[8];
    Numbers() {
        for (MpInt& v : x) mpInit(&v);
    }
    ~Numbers() {
        for (MpInt& v : x) mpFree(&v);
    }
};

// A key made from the stand-in source, in a context; its numbers read back from the record.
struct MadeKey {
    int handle = 0;
    int status = 0;
    explicit MadeKey(int bits, KeyRandom random = streamRandom) {
        handle = createPkc(ALGO_RSA);
        status = generateRsaKey(record(handle), bits, random);
    }
    ~MadeKey() { EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK); }
    Bn number(int i) const { return bnOf(&record(handle)->pkcNumbers[i]); }
};

// The same stream gives the same key: nothing of it comes from any other generator.
TEST(RsaKeyGeneration, EveryNumberComesFromTheGivenSource) {
    streamState = 1;
    MadeKey a(1024);
    streamState = 1;
    MadeKey b(1024);
    streamState = 2;
    MadeKey c(1024);
    ASSERT_EQ(a.status, STATUS_OK);
    ASSERT_EQ(b.status, STATUS_OK);
    ASSERT_EQ(c.status, STATUS_OK);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(BN_cmp(a.number(i).get(), b.number(i).get()), 0) << i;
    EXPECT_NE(BN_cmp(a.number(0).get(), c.number(0).get()), 0);
    MadeKey none(1024, noRandom);
    EXPECT_EQ(none.status, STATUS_NO_RANDOM);
    EXPECT_EQ(record(none.handle)->keyLoaded, 0);
}

// d = e^-1 mod lcm(p - 1, q - 1), which for these primes differs from e^-1 mod (p - 1)(q - 1).
TEST(RsaKeyGeneration, PrivateExponentIsReducedModuloTheLcm) {
    for (std::uint64_t seed : {3u, 4u, 6u}) {
        SCOPED_TRACE(seed);
        streamState = seed;
        MadeKey k(1024);
        ASSERT_EQ(k.status, STATUS_OK);
        BN_CTX* ctx = BN_CTX_new();
        Bn pm1(BN_dup(k.number(3).get())), qm1(BN_dup(k.number(4).get()));
        BN_sub_word(pm1.get(), 1);
        BN_sub_word(qm1.get(), 1);
        Bn phi(BN_new()), g(BN_new()), lcm(BN_new()), rem(BN_new());
        BN_mul(phi.get(), pm1.get(), qm1.get(), ctx);
        BN_gcd(g.get(), pm1.get(), qm1.get(), ctx);
        BN_div(lcm.get(), rem.get(), phi.get(), g.get(), ctx);
        const Bn e = k.number(1);
        Bn byLcm(BN_mod_inverse(nullptr, e.get(), lcm.get(), ctx));
        Bn byPhi(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx));
        BN_CTX_free(ctx);
        ASSERT_NE(BN_cmp(byLcm.get(), byPhi.get()), 0) << "a seed that tells the two apart";
        EXPECT_EQ(BN_cmp(k.number(2).get(), byLcm.get()), 0);
        EXPECT_TRUE(BN_is_word(e.get(), 65537));
        // And the key works: a private operation through the context, checked inside.
        Bytes x(128, 0);
        x[127] = 9;
        Bytes y = x;
        EXPECT_EQ(cryptDecrypt(k.handle, y.data(), -1), STATUS_OK);
        EXPECT_EQ(cryptEncrypt(k.handle, y.data(), -1), STATUS_OK);
        EXPECT_EQ(y, x);
    }
}

// Primes of each size: prime by libcrypto's own test, the top two bits set, p - 1 prime to
// 65537, and accepted after the rounds that bound the error for that size.
TEST(RsaPrimeSearch, PrimesOfEverySizeWithTheirRounds) {
    struct Case {
        int bits, rounds;
    } cases[] = {{256, 9},  {512, 9},  {513, 9},  {1023, 9},
                 {1024, 5}, {1535, 5}, {1536, 4}, {2048, 4}};
    BN_CTX* ctx = BN_CTX_new();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(rsaPrimeRounds(c.bits), c.rounds);
        streamState = static_cast<std::uint64_t>(c.bits);
        MpTemp p;
        PrimeSearchCounts counts;
        primeSearchCounts(&counts, true);
        ASSERT_EQ(rsaRandomPrime(&p.v, c.bits, streamRandom), STATUS_OK);
        primeSearchCounts(&counts, true);
        EXPECT_EQ(counts.acceptedRounds, c.rounds);
        EXPECT_GE(counts.starts, 1);
        const Bn prime = bnOf(&p.v);
        EXPECT_EQ(BN_num_bits(prime.get()), c.bits);
        EXPECT_TRUE(BN_is_bit_set(prime.get(), c.bits - 2));
        EXPECT_EQ(BN_check_prime(prime.get(), ctx, nullptr), 1);
        EXPECT_NE(BN_mod_word(prime.get(), 65537), 1u);
    }
    BN_CTX_free(ctx);
    MpTemp p;
    EXPECT_EQ(rsaRandomPrime(&p.v, 255, streamRandom), STATUS_BAD_ARG2);
    EXPECT_EQ(rsaRandomPrime(&p.v, 512, noRandom), STATUS_NO_RANDOM);
}

// A start that is itself a prime p with 65537 | p - 1 (the first such prime above 3 * 2^510):
// no d exists for that factor, so the search passes over it to another prime.
bool startGiven = false;
int startAtPrimeRandom(std::uint8_t* out, int length) noexcept {
    if (!startGiven && length == 64) { // 3 * 2^510 + 0x4EC04F
        startGiven = true;
        std::memset(out, 0, 64);
        out[0] = 0xC0;
        out[61] = 0x4E;
        out[62] = 0xC0;
        out[63] = 0x4F;
        return STATUS_OK;
    }
    return streamRandom(out, length);
}

TEST(RsaPrimeSearch, APrimeWithoutAnInverseOfEIsPassedOver) {
    startGiven = false;
    streamState = 9;
    MpTemp p;
    ASSERT_EQ(rsaRandomPrime(&p.v, 512, startAtPrimeRandom), STATUS_OK);
    EXPECT_TRUE(startGiven);
    const Bn prime = bnOf(&p.v);
    EXPECT_NE(BN_mod_word(prime.get(), 65537), 1u);
    Bn start(BN_new());
    ASSERT_EQ(BN_set_bit(start.get(), 511), 1);
    ASSERT_EQ(BN_set_bit(start.get(), 510), 1);
    ASSERT_EQ(BN_add_word(start.get(), 0x4ec04f), 1);
    BN_CTX* ctx = BN_CTX_new();
    EXPECT_EQ(BN_check_prime(start.get(), ctx, nullptr), 1) << "the start is a prime";
    BN_CTX_free(ctx);
    EXPECT_EQ(BN_mod_word(start.get(), 65537), 1u);
    EXPECT_GT(BN_cmp(prime.get(), start.get()), 0);
}

// The sieve leaves Miller-Rabin only numbers without a factor below 2^16: about one in nine of
// the odd numbers (Mertens), some 40 before a 1024-bit prime rather than 355.
TEST(RsaPrimeSearch, TheSieveLeavesFewNumbersToTest) {
    long tested = 0;
    for (int i = 0; i < 20; ++i) {
        streamState = 100u + static_cast<std::uint64_t>(i);
        MpTemp p;
        PrimeSearchCounts counts;
        primeSearchCounts(&counts, true);
        ASSERT_EQ(rsaRandomPrime(&p.v, 1024, streamRandom), STATUS_OK);
        primeSearchCounts(&counts, true);
        tested += counts.tested;
    }
    EXPECT_LT(tested, 20 * 100);
}

// Published primes pass; composites, strong pseudoprimes to the small bases and Carmichael
// numbers among them, fail.
TEST(RsaPrimeSearch, MillerRabinTellsPrimesFromComposites) {
    struct Case {
        const char* hex;
        int expected;
    } cases[] = {
        {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 1}, // 2^127 - 1
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
         "FFFFFFFFFFFFFFFFFFFFFFFF",
         0},             // 2^736 - 1
        {"0231", 0},     // 561 = 3 * 11 * 17
        {"BFA17DC7", 0}, // 3215031751: strong to 2..7
        {"07FF", 0},     // 2047 = 23 * 89
        {"0005", 1},
        {"0007", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        BIGNUM* v = nullptr;
        ASSERT_GT(BN_hex2bn(&v, c.hex), 0);
        Bn owned(v);
        Bytes b(static_cast<std::size_t>(BN_num_bytes(v)));
        BN_bn2bin(v, b.data());
        MpTemp w;
        ASSERT_EQ(mpFromBytes(&w.v, b.data(), static_cast<int>(b.size())), 0);
        int randomStatus = 0;
        EXPECT_EQ(mpMillerRabin(&w.v, 30, streamRandom, &randomStatus), c.expected);
        EXPECT_EQ(randomStatus, STATUS_OK);
    }
    MpTemp w;
    ASSERT_EQ(mpSetSmall(&w.v, 1000003), 0);
    int randomStatus = 0;
    EXPECT_EQ(mpMillerRabin(&w.v, 5, noRandom, &randomStatus), -1);
    EXPECT_EQ(randomStatus, STATUS_NO_RANDOM);
}

// The first round on two candidates at once, in either order and at the size whose pair runs
// side by side (1024 bits): the prime passes, the product of two primes does not.
TEST(RsaPrimeSearch, PairedRoundsTellEachCandidateApart) {
    for (int bits : {512, 1024}) {
        SCOPED_TRACE(bits);
        streamState = 7;
        MpTemp prime, a, b, composite;
        ASSERT_EQ(rsaRandomPrime(&prime.v, bits, streamRandom), STATUS_OK);
        ASSERT_EQ(rsaRandomPrime(&a.v, bits / 2, streamRandom), STATUS_OK);
        ASSERT_EQ(rsaRandomPrime(&b.v, bits / 2, streamRandom), STATUS_OK);
        ASSERT_EQ(mpMul(&composite.v, &a.v, &b.v), 0);
        ASSERT_EQ(mpBits(&composite.v), bits);
        int passed[2] = {-1, -1};
        int randomStatus = 0;
        ASSERT_EQ(mpMillerRabinPair(&prime.v, &composite.v, streamRandom, passed, &randomStatus),
                  0);
        EXPECT_EQ(passed[0], 1);
        EXPECT_EQ(passed[1], 0);
        ASSERT_EQ(mpMillerRabinPair(&composite.v, &prime.v, streamRandom, passed, &randomStatus),
                  0);
        EXPECT_EQ(passed[0], 0);
        EXPECT_EQ(passed[1], 1);
        EXPECT_EQ(mpMillerRabinPair(&prime.v, &prime.v, noRandom, passed, &randomStatus), -1);
        EXPECT_EQ(randomStatus, STATUS_NO_RANDOM);
    }
}

// Without the operating system's source the pool is never seeded: no key pair, and the context
// keeps no key (run in a child, whose pool and nonce generator start afresh).
TEST(RsaKeyGeneration, NoKeyWithoutTheSystemSource) {
    ASSERT_EQ(endRandom(), STATUS_OK);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        randomTestSetOsSource(false);
        int failed = endRandom() == STATUS_OK ? 0 : 1;
        int rsa = 0;
        if (cryptCreateContextEx(&rsa, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER) != STATUS_OK)
            failed |= 2;
        if (cryptGenerateContextEx(rsa, 1024) != STATUS_NO_RANDOM) failed |= 4;
        int bits = -1;
        if (cryptQueryKeyDetails(rsa, &bits, nullptr, 0) != STATUS_OK || bits != 0) failed |= 8;
        // The pool's poll thread is joined before the child ends.
        if (cryptDestroyContext(rsa) != STATUS_OK || endRandom() != STATUS_OK) failed |= 1;
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
