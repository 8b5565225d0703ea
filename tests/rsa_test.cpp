// tests/rsa_test.cpp: the RSA row against OpenSSL's raw RSA, key loading, failures.
#include "core/hooks.h"
#include "core/memory_testing.h"
#include "pkc_support.h"

#include <atomic>

namespace {

using namespace pkctest;

struct LoadedKey {
    int handle = 0;
    explicit LoadedKey(const PkcComponents* r, int expected = STATUS_OK) {
        handle = createPkc(ALGO_RSA);
        EXPECT_EQ(cryptLoadContext(handle, r, ARG_NONE), expected);
    }
    ~LoadedKey() { EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK); }
    LoadedKey(const LoadedKey&) = delete;
    LoadedKey& operator=(const LoadedKey&) = delete;
};

int encryptBytes(int handle, Bytes& b) {
    return cryptEncrypt(handle, b.data(), -1);
}
int decryptBytes(int handle, Bytes& b) {
    return cryptDecrypt(handle, b.data(), -1);
}

class RsaDifferential : public testing::TestWithParam<int> {};

// Every record form of one key gives OpenSSL's results on the same big-endian buffers.
TEST_P(RsaDifferential, MatchesOpenSslRawRsa) {
    const RsaKey& key = rsaKey(GetParam());
    const int k = (key.bits + 7) / 8;
    ASSERT_GT(BN_cmp(key.p.get(), key.q.get()), 0) << "OpenSSL orders p > q";
    Bytes keyId;
    for (RsaForm form : {RsaForm::opensslOrder, RsaForm::smallFirst, RsaForm::noExponents,
                         RsaForm::littleEndian}) {
        SCOPED_TRACE(static_cast<int>(form));
        auto r = rsaRecord(key, form);
        LoadedKey ctx(r.get());
        EXPECT_EQ(record(ctx.handle)->keySizeBits, key.bits);
        if (keyId.empty()) keyId = keyIdOf(ctx.handle);
        EXPECT_EQ(keyIdOf(ctx.handle), keyId) << "one key, one identifier";
        for (int zeros : {0, 0, 1, 3}) {
            const Bytes x = randomBelow(key.n.get(), k, zeros);
            Bytes buffer = x;
            ASSERT_EQ(encryptBytes(ctx.handle, buffer), STATUS_OK);
            EXPECT_EQ(buffer, opensslRaw(key, x, false));
            ASSERT_EQ(decryptBytes(ctx.handle, buffer), STATUS_OK);
            EXPECT_EQ(buffer, x) << "leading zero bytes are kept";
            Bytes signature = x;
            ASSERT_EQ(decryptBytes(ctx.handle, signature), STATUS_OK);
            EXPECT_EQ(signature, opensslRaw(key, x, true));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaDifferential,
                         testing::Values(512, 777, 1023, 1024, 1025, 1536, 2047, 2048, 3072, 4096));

TEST(Rsa, OperationsTouchExactlyTheKeySize) {
    for (int bits : {1023, 1025}) {
        const RsaKey& key = rsaKey(bits);
        auto r = rsaRecord(key, RsaForm::smallFirst);
        LoadedKey ctx(r.get());
        const std::size_t k = static_cast<std::size_t>((bits + 7) / 8);
        Bytes buffer = randomBelow(key.n.get(), static_cast<int>(k));
        const Bytes x = buffer;
        buffer.resize(k + 16, 0xEE);
        ASSERT_EQ(encryptBytes(ctx.handle, buffer), STATUS_OK);
        ASSERT_EQ(decryptBytes(ctx.handle, buffer), STATUS_OK);
        EXPECT_TRUE(std::equal(x.begin(), x.end(), buffer.begin()));
        for (std::size_t i = k; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE);
    }
}

TEST(Rsa, PublicKeyOnly) {
    const RsaKey& key = rsaKey(1024);
    auto r = rsaRecord(key, RsaForm::publicOnly);
    LoadedKey ctx(r.get());
    Bytes x = randomBelow(key.n.get(), 128);
    Bytes buffer = x;
    EXPECT_EQ(encryptBytes(ctx.handle, buffer), STATUS_OK);
    EXPECT_EQ(buffer, opensslRaw(key, x, false));
    EXPECT_EQ(decryptBytes(ctx.handle, buffer), STATUS_PKC_FAILED);
    // A private record marked public loads only n and e.
    auto full = rsaRecord(key, RsaForm::smallFirst);
    full->isPublicKey = 1;
    LoadedKey marked(full.get());
    EXPECT_EQ(decryptBytes(marked.handle, x), STATUS_PKC_FAILED);
    EXPECT_EQ(mpCmpSmall(&record(marked.handle)->pkcNumbers[2], 0), 0);
}

TEST(Rsa, ZeroAndInvalidComponentsAreRejected) {
    const RsaKey& key = rsaKey(512);
    for (int index : {0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(index);
        auto r = rsaRecord(key, RsaForm::smallFirst);
        std::memset(r->components[index].value, 0, sizeof r->components[index].value);
        LoadedKey ctx(r.get(), STATUS_BAD_ARG2);
        Bytes b(64, 1);
        EXPECT_EQ(encryptBytes(ctx.handle, b), STATUS_NO_KEY);
        EXPECT_EQ(keyIdOf(ctx.handle).size(), 0u) << "no identifier for a refused key";
    }
    {
        auto r = rsaRecord(key, RsaForm::publicOnly);
        r->components[0].bitLength = 0; // n of no bytes at all
        LoadedKey ctx(r.get(), STATUS_BAD_ARG2);
    }
    {
        auto r = rsaRecord(key, RsaForm::smallFirst);
        r->components[4] = r->components[3]; // p = q has no CRT form
        LoadedKey ctx(r.get(), STATUS_BAD_DATA);
    }
    {
        auto r = rsaRecord(key, RsaForm::publicOnly);
        r->components[0].value[63] &= 0xFE; // even n: no RSA modulus
        LoadedKey ctx(r.get(), STATUS_BAD_DATA);
        Bytes b(64, 0);
        b[63] = 7;
        EXPECT_EQ(encryptBytes(ctx.handle, b), STATUS_NO_KEY);
    }
}

// The random byte source the operations see, for a scope.
class RandomSource {
  public:
    explicit RandomSource(decltype(CoreHooks::randomByte) source) : saved_(coreHooks()) {
        CoreHooks hooks = saved_;
        hooks.randomByte = source;
        installCoreHooks(hooks);
    }
    ~RandomSource() { installCoreHooks(saved_); }
    RandomSource(const RandomSource&) = delete;
    RandomSource& operator=(const RandomSource&) = delete;

  private:
    const CoreHooks saved_;
};

// A wrong CRT exponent must not produce an output: the result would give away a factor.
// The private operation is blinded with bytes from the random pool: a new pair when a key is
// loaded, and again after a run of uses (each pair is squared in between); results stay exact
// across the changes of pair.
std::atomic<int> randomDraws{0};
int countingRandomByte() noexcept {
    ++randomDraws;
    return getRandomByte();
}

TEST(Rsa, PrivateOperationIsBlindedWithPoolBytes) {
    ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
    ASSERT_EQ(randomFlush(), STATUS_OK);
    const RsaKey& key = rsaKey(1024);
    RandomSource counting(countingRandomByte);
    const int h = createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(h, rsaRecord(key, RsaForm::opensslOrder).get(), 0), STATUS_OK);
    randomDraws = 0;
    int drawsAfterFirst = 0;
    for (int i = 0; i < 70; ++i) {
        const Bytes in = randomBelow(key.n.get(), 128);
        Bytes out = in;
        ASSERT_EQ(cryptDecrypt(h, out.data(), -1), STATUS_OK);
        EXPECT_EQ(out, opensslRaw(key, in, true)) << i;
        if (i == 0) drawsAfterFirst = randomDraws;
    }
    EXPECT_GE(drawsAfterFirst, 128) << "the first operation draws a blinding value";
    EXPECT_GE(randomDraws, 3 * 128) << "and later ones draw new values";
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// A pool that gives r = 1 (k - 1 zero bytes, then 1) every time would leave the private
// operation unblinded: every draw is refused, and so is the operation.
int blindingOfOne() noexcept {
    return ++randomDraws % 128 == 0 ? 1 : 0;
}

TEST(Rsa, ABlindingValueOfOneIsNeverUsed) {
    const RsaKey& key = rsaKey(1024);
    const int h = createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(h, rsaRecord(key, RsaForm::opensslOrder).get(), 0), STATUS_OK);
    RandomSource ones(blindingOfOne);
    randomDraws = 0;
    Bytes out = randomBelow(key.n.get(), 128);
    EXPECT_EQ(cryptDecrypt(h, out.data(), -1), STATUS_PKC_FAILED);
    EXPECT_EQ(randomDraws, 16 * 128) << "every attempt drew a whole value";
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

TEST(Rsa, FaultyPrivateResultIsWithheld) {
    const RsaKey& key = rsaKey(1024);
    auto r = rsaRecord(key, RsaForm::smallFirst);
    r->components[6].value[10] ^= 0x40; // e1 is trusted as supplied
    LoadedKey ctx(r.get());
    Bytes b = randomBelow(key.n.get(), 128);
    EXPECT_EQ(decryptBytes(ctx.handle, b), STATUS_PKC_FAILED);
    EXPECT_EQ(b, Bytes(128, 0));
}

// A component stating more bits than its field holds is no key: refused, never cut short to
// what the field carries.
TEST(Rsa, ComponentsBeyondTheirFieldAreRefused) {
    const RsaKey& key = rsaKey(1024);
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        auto r = rsaRecord(key, RsaForm::publicOnly);
        r->components[index].bitLength =
            8 * static_cast<int>(sizeof r->components[index].value) + 1;
        LoadedKey ctx(r.get(), STATUS_BAD_ARG2);
    }
}

// Leading zero bytes counted into n's bit length do not change the block size or identifier.
TEST(Rsa, LeadingZeroBytesInTheRecord) {
    const RsaKey& key = rsaKey(1024);
    auto exact = rsaRecord(key, RsaForm::publicOnly);
    auto padded = rsaRecord(key, RsaForm::publicOnly);
    PkcComponent& n = padded->components[0];
    std::memmove(n.value + 1, n.value, 128);
    n.value[0] = 0;
    n.bitLength = 1032;
    LoadedKey a(exact.get()), b(padded.get());
    EXPECT_EQ(record(b.handle)->keySizeBits, 1024);
    EXPECT_EQ(keyIdOf(a.handle), keyIdOf(b.handle));
}

TEST(Rsa, ReloadReplacesTheKey) {
    const RsaKey& big = rsaKey(1024);
    const RsaKey& small = rsaKey(512);
    auto first = rsaRecord(big, RsaForm::smallFirst);
    auto second = rsaRecord(small, RsaForm::publicOnly);
    LoadedKey ctx(first.get());
    ASSERT_EQ(cryptLoadContext(ctx.handle, second.get(), 0), STATUS_OK);
    Bytes x = randomBelow(small.n.get(), 64);
    Bytes b = x;
    EXPECT_EQ(encryptBytes(ctx.handle, b), STATUS_OK);
    EXPECT_EQ(b, opensslRaw(small, x, false));
    EXPECT_EQ(decryptBytes(ctx.handle, b), STATUS_PKC_FAILED) << "the private key is gone";
}

TEST(Rsa, CopyOfTheCallersRecord) {
    const RsaKey& key = rsaKey(512);
    auto r = rsaRecord(key, RsaForm::opensslOrder);
    LoadedKey ctx(r.get());
    const auto* copy = static_cast<const PkcComponents*>(record(ctx.handle)->pkcComponentsCopy);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, r.get(), sizeof *r), 0);
}

TEST(Rsa, RowsAndSelfTests) {
    for (int algorithm : {ALGO_RSA, ALGO_DH}) {
        const AlgorithmCapability* row = findRow(algorithm, MODE_PKC);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->selfTestStatus, STATUS_OK);
        EXPECT_EQ(row->selfTest(), STATUS_OK);
    }
    QueryInfo info;
    ASSERT_EQ(cryptQueryAlgoMode(ALGO_RSA, MODE_PKC, &info), STATUS_OK);
    EXPECT_STREQ(info.algorithmName, "RSA");
    EXPECT_STREQ(info.modeName, "Public-key algorithm");
    EXPECT_EQ(info.minKeySize, 64);
    EXPECT_EQ(info.keySize, 128);
    EXPECT_EQ(info.maxKeySize, 512);
    ASSERT_EQ(cryptQueryAlgoMode(ALGO_DH, MODE_PKC, &info), STATUS_OK);
    EXPECT_STREQ(info.algorithmName, "Diffie-Hellman");
    EXPECT_STREQ(info.modeName, "Key exchange algorithm");
}

TEST(Dsa, ListedButRefused) {
    EXPECT_EQ(cryptAlgoAvailable(ALGO_DSA), STATUS_OK);
    EXPECT_EQ(cryptModeAvailable(ALGO_DSA, MODE_PKC), STATUS_OK);
    QueryInfo info;
    ASSERT_EQ(cryptQueryAlgoMode(ALGO_DSA, MODE_PKC, &info), STATUS_OK);
    EXPECT_STREQ(info.algorithmName, "DSA");
    EXPECT_STREQ(info.modeName, "Public-key algorithm");
    EXPECT_EQ(info.minKeySize, 64);
    EXPECT_EQ(info.keySize, 128);
    EXPECT_EQ(info.maxKeySize, 512);
    EXPECT_EQ(info.blockSize, 0);
    int handle = 12345;
    EXPECT_EQ(cryptCreateContextEx(&handle, ALGO_DSA, MODE_PKC, ARG_NO_PARAMETER), STATUS_SELFTEST);
    EXPECT_EQ(handle, 12345);
    EXPECT_EQ(findRow(ALGO_DSA, MODE_PKC)->selfTestStatus, STATUS_SELFTEST);
}

} // namespace

namespace {

using namespace pkctest;

// Every allocation of a key load and of the operations may fail: the load reports it and the
// context stays usable (ASan and LSan watch for leaks and stale pointers on each path).
TEST(PkcAllocationFaults, LoadsAndOperationsFailCleanly) {
    const RsaKey& key = rsaKey(1024);
    auto rsa = rsaRecord(key, RsaForm::opensslOrder);
    PkcComponents group;
    std::memset(&group, 0, sizeof group);
    group.componentsFormat = 1024;
    group.isPublicKey = -2;
    // The same group given by its numbers: its load checks the group (primality included).
    PkcComponents explicitGroup = group;
    {
        int builtIn = createPkc(ALGO_DH);
        ASSERT_EQ(cryptLoadContext(builtIn, &group, 0), STATUS_OK);
        std::memcpy(&explicitGroup, record(builtIn)->pkcComponentsCopy,
                    offsetof(PkcComponents, components) + 2 * sizeof(PkcComponent));
        EXPECT_EQ(cryptDestroyContext(builtIn), STATUS_OK);
    }
    for (const PkcComponents* r :
         {static_cast<const PkcComponents*>(rsa.get()), static_cast<const PkcComponents*>(&group),
          static_cast<const PkcComponents*>(&explicitGroup)}) {
        const int algorithm = r == rsa.get() ? ALGO_RSA : ALGO_DH;
        int failures = 0;
        for (long n = 1; n < 200; ++n) {
            int handle = createPkc(algorithm);
            setAllocationFaultCountdown(n);
            const int load = cryptLoadContext(handle, r, 0);
            Bytes buffer(128, 0x42);
            int op = load;
            // Diffie-Hellman's second phase needs a private value from the first.
            if (op == STATUS_OK && algorithm == ALGO_DH)
                op = cryptEncrypt(handle, buffer.data(), -1);
            if (op == STATUS_OK) op = cryptDecrypt(handle, buffer.data(), -1);
            setAllocationFaultCountdown(0);
            // A failed allocation is reported as such, in the load and in the operation alike.
            EXPECT_TRUE(load == STATUS_OK || load == STATUS_NO_MEMORY) << n << ": " << load;
            EXPECT_TRUE(op == STATUS_OK || op == load || op == STATUS_NO_MEMORY) << n << ": " << op;
            // Whatever happened, a clean load afterwards works.
            ASSERT_EQ(cryptLoadContext(handle, r, 0), STATUS_OK);
            buffer.assign(128, 0x42);
            if (algorithm == ALGO_DH) {
                ASSERT_EQ(cryptEncrypt(handle, buffer.data(), -1), STATUS_OK);
            }
            buffer.assign(128, 0x42);
            EXPECT_EQ(cryptDecrypt(handle, buffer.data(), -1), STATUS_OK);
            EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK);
            if (load == STATUS_OK && op == STATUS_OK) break; // past the last allocation
            ++failures;
        }
        EXPECT_GT(failures, 3) << algorithm;
    }
}

} // namespace
