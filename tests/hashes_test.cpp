// tests/hashes_test.cpp: hash rows and contexts, the one-call table, the SHA engines, and
// differential checks against OpenSSL's digests.
#include "core/memory_testing.h"
#include "hashes/hashes.h"
#include "hashes/hashes_testing.h"

#include <gtest/gtest.h>

#ifdef TESSERA_CRYPTOPP_TESTS
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/md2.h>
#endif
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct HashCase {
    int algorithm;
    const char* name;
    int size;
    const char* evpName; // null: OpenSSL has no such digest
};
constexpr HashCase kHashes[] = {
    {ALGO_MD2, "MD2", 16, nullptr},         {ALGO_MD4, "MD4", 16, "MD4"},
    {ALGO_MD5, "MD5", 16, "MD5"},           {ALGO_RIPEMD160, "RIPEMD-160", 20, "RIPEMD160"},
    {ALGO_SHA, "SHA", 20, "SHA1"},          {ALGO_SHA224, "SHA-224", 28, "SHA224"},
    {ALGO_SHA256, "SHA-256", 32, "SHA256"}, {ALGO_SHA384, "SHA-384", 48, "SHA384"},
    {ALGO_SHA512, "SHA-512", 64, "SHA512"},
};

bool hasFastPath(int algorithm) {
    return algorithm == ALGO_SHA || (algorithm >= ALGO_SHA224 && algorithm <= ALGO_SHA512);
}

ContextRecord* recordOf(int handle) {
    ContextRecord* ctx = nullptr;
    EXPECT_EQ(resolveContext(handle, STATUS_BAD_ARG1, &ctx), STATUS_OK);
    return ctx;
}

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(HashRows, QueryAndOrder) {
    for (const HashCase& c : kHashes) {
        SCOPED_TRACE(c.name);
        QueryInfo q;
        ASSERT_EQ(cryptQueryAlgoMode(c.algorithm, MODE_NONE, &q), STATUS_OK);
        EXPECT_STREQ(q.algorithmName, c.name);
        EXPECT_STREQ(q.modeName, "Hash algorithm");
        EXPECT_EQ(q.blockSize, c.size);
        for (int v : {q.minKeySize, q.keySize, q.maxKeySize, q.minIVSize, q.ivSize, q.maxIVSize})
            EXPECT_EQ(v, 0);
        EXPECT_EQ(q.rating, -1);
        const AlgorithmCapability* row = findRow(c.algorithm, MODE_NONE);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->mode, MODE_NONE);
        EXPECT_EQ(row->selfTestStatus, STATUS_OK);
        EXPECT_EQ(row->selfTest(), STATUS_OK);
        EXPECT_EQ(row->encrypt, row->decrypt);
        EXPECT_EQ(row->initEx, nullptr);
        EXPECT_EQ(row->initKey, nullptr);
        EXPECT_EQ(row->initIV, nullptr);
        EXPECT_EQ(row->getKeySize, nullptr);
        EXPECT_NE(row->end, nullptr); // each row frees its state, whose size it knows
    }
    // The hash rows follow the ciphers in this order, SHA before SHA-2, then the keyed hashes.
    std::vector<int> order;
    for (const AlgorithmCapability* r = firstRow(); r != nullptr; r = r->next)
        if (r->algorithm >= ALGO_MD2 && r->algorithm < ALGO_HMAC_MD2) order.push_back(r->algorithm);
    EXPECT_EQ(order, (std::vector<int>{ALGO_MD2, ALGO_MD4, ALGO_MD5, ALGO_RIPEMD160, ALGO_SHA,
                                       ALGO_SHA224, ALGO_SHA256, ALGO_SHA384, ALGO_SHA512}));
}

// The self-test runner reports a wrong digest, and a failed test keeps new contexts away.
TEST(HashRows, SelfTestFailureIsReportedAndDisables) {
    HashFunction md5 = nullptr;
    ASSERT_TRUE(getHashParameters(ALGO_MD5, &md5, nullptr, nullptr, nullptr));
    const hashing::KnownAnswer good[] = {{"abc", "900150983CD24FB0D6963F7D28E17F72"}};
    const hashing::KnownAnswer bad[] = {{"abc", "900150983CD24FB0D6963F7D28E17F72"},
                                        {"abd", "900150983CD24FB0D6963F7D28E17F72"}};
    const hashing::KnownAnswer shortDigest[] = {{"abc", "900150983CD24FB0D6963F7D28E17F"}};
    EXPECT_EQ(hashing::runKnownAnswers(md5, 16, good, 1), STATUS_OK);
    EXPECT_EQ(hashing::runKnownAnswers(md5, 16, bad, 2), STATUS_SELFTEST);
    EXPECT_EQ(hashing::runKnownAnswers(md5, 16, shortDigest, 1), STATUS_SELFTEST);

    auto* row = const_cast<AlgorithmCapability*>(findRow(ALGO_SHA, MODE_NONE));
    row->selfTestStatus = STATUS_SELFTEST;
    int h = 0;
    EXPECT_EQ(cryptCreateContextEx(&h, ALGO_SHA, MODE_NONE, ARG_NO_PARAMETER), STATUS_SELFTEST);
    EXPECT_EQ(cryptAlgoAvailable(ALGO_SHA), STATUS_OK); // still listed
    row->selfTestStatus = STATUS_OK;
    EXPECT_EQ(h, 0);
}

// Absorbing, finishing, completion and reading the value, for every hash.
TEST(HashContexts, Lifecycle) {
    for (const HashCase& c : kHashes) {
        SCOPED_TRACE(c.name);
        int h = 0;
        ASSERT_EQ(cryptCreateContextEx(&h, c.algorithm, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
        ContextRecord* ctx = recordOf(h);
        EXPECT_NE(ctx->hashState, nullptr);
        EXPECT_EQ(ctx->defaultParams, c.algorithm == ALGO_SHA ? 1 : 0);
        EXPECT_EQ(ctx->capability->init(ctx), STATUS_INITED);
        QueryInfo q;
        EXPECT_EQ(cryptQueryContext(h, &q), STATUS_INCOMPLETE); // usable at once, not finished
        std::uint8_t data[100];
        for (int i = 0; i < 100; ++i) data[i] = static_cast<std::uint8_t>(i);
        const Bytes copy(data, data + 100);
        EXPECT_EQ(cryptEncrypt(h, data, 100), STATUS_OK);
        EXPECT_EQ(Bytes(data, data + 100), copy); // the buffer is only read
        EXPECT_EQ(cryptQueryContext(h, &q), STATUS_INCOMPLETE);
        EXPECT_EQ(cryptDecrypt(h, data, 0), STATUS_OK);
        ASSERT_EQ(cryptQueryContext(h, &q), STATUS_OK);
        const Bytes digest(q.hashValue, q.hashValue + c.size);
        Bytes expected(static_cast<std::size_t>(c.size));
        HashFunction fn = nullptr;
        ASSERT_TRUE(getHashParameters(c.algorithm, &fn, nullptr, nullptr, nullptr));
        fn(nullptr, expected.data(), copy.data(), 100, HASH_ALL);
        EXPECT_EQ(digest, expected);
        for (int i = c.size; i < 64; ++i) EXPECT_EQ(q.hashValue[i], 0);
        // Finished: every further call is refused and the value stays.
        EXPECT_EQ(cryptEncrypt(h, data, 0), STATUS_COMPLETE);
        EXPECT_EQ(cryptEncrypt(h, data, 10), STATUS_COMPLETE);
        EXPECT_EQ(cryptDecrypt(h, data, 10), STATUS_COMPLETE);
        ASSERT_EQ(cryptQueryContext(h, &q), STATUS_OK);
        EXPECT_EQ(Bytes(q.hashValue, q.hashValue + c.size), digest);
        if (c.algorithm == ALGO_SHA) {
            EXPECT_EQ(getShaVariant(ctx), 0);
        }
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
}

TEST(HashContexts, EmptyMessageAndArguments) {
    int h = 0;
    ASSERT_EQ(cryptCreateContextEx(&h, ALGO_MD5, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    std::uint8_t none = 0;
    ASSERT_EQ(cryptEncrypt(h, &none, 0), STATUS_OK);
    QueryInfo q;
    ASSERT_EQ(cryptQueryContext(h, &q), STATUS_OK);
    const std::uint8_t md5Empty[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                       0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_EQ(std::memcmp(q.hashValue, md5Empty, 16), 0);
    EXPECT_EQ(cryptEncrypt(h, &none, -1), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);

    // Hash rows take no init parameter, and the default algorithm of mode 0 is SHA.
    int dummy = 0;
    EXPECT_EQ(cryptCreateContextEx(&h, ALGO_SHA, MODE_NONE, &dummy), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptCreateContextEx(&h, ALGO_SHA, ARG_DEFAULT, ARG_NO_PARAMETER), STATUS_BAD_ARG3);
    ASSERT_EQ(cryptCreateContextEx(&h, ARG_DEFAULT, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(recordOf(h)->capability->algorithm, ALGO_SHA);
    EXPECT_EQ(cryptLoadContext(h, "key", 3), STATUS_BAD_ARG3); // no key sizes on a hash row
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

TEST(HashContexts, StateAllocationFailureLeavesNoContext) {
    const int before = contextCount();
    int h = 0;
    setAllocationFaultCountdown(2); // the record is the first allocation, the state the second
    EXPECT_EQ(cryptCreateContextEx(&h, ALGO_SHA, MODE_NONE, ARG_NO_PARAMETER), STATUS_NO_MEMORY);
    setAllocationFaultCountdown(0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(contextCount(), before);
}

TEST(HashTable, Parameters) {
    struct Row {
        int algorithm, blockSize, outputSize, stateSize;
    } rows[] = {
        {ALGO_NONE, 1000, 64, 0},
        {ALGO_MD2, 16, 16, sizeof(Md2State)},
        {ALGO_MD4, 64, 16, sizeof(Md5State)},
        {ALGO_MD5, 64, 16, sizeof(Md5State)},
        {ALGO_SHA, 64, 20, sizeof(ShaState)},
        {ALGO_RIPEMD160, 64, 20, sizeof(Ripemd160State)},
        {ALGO_SHA224, 64, 28, sizeof(Sha256State)},
        {ALGO_SHA256, 64, 32, sizeof(Sha256State)},
        {ALGO_SHA384, 128, 48, sizeof(Sha512State)},
        {ALGO_SHA512, 128, 64, sizeof(Sha512State)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.algorithm);
        HashFunction fn = nullptr;
        int b = -1, o = -1, s = -1;
        ASSERT_TRUE(getHashParameters(r.algorithm, &fn, &b, &o, &s));
        EXPECT_NE(fn, nullptr);
        EXPECT_EQ(b, r.blockSize);
        EXPECT_EQ(o, r.outputSize);
        EXPECT_EQ(s, r.stateSize);
    }
    HashFunction fn = nullptr;
    int b = 7, o = 7, s = 7;
    for (int algorithm : {ALGO_DES, ALGO_RSA, ALGO_MDCSHS, 209, ALGO_HMAC_SHA256, -1}) {
        EXPECT_FALSE(getHashParameters(algorithm, &fn, &b, &o, &s));
        EXPECT_EQ(fn, nullptr);
        EXPECT_EQ(b + o + s, 21);
    }
}

TEST(HashTable, NullHash) {
    HashFunction fn = nullptr;
    ASSERT_TRUE(getHashParameters(ALGO_NONE, &fn, nullptr, nullptr, nullptr));
    EXPECT_EQ(fn, nullHash);
    std::uint8_t out[65];
    for (int mode : {HASH_START, HASH_CONTINUE, 4, -1}) {
        std::memset(out, 0xA5, sizeof out);
        fn(nullptr, out, nullptr, 10, mode);
        EXPECT_EQ(out[0], 0xA5);
    }
    for (int mode : {HASH_END, HASH_ALL}) {
        std::memset(out, 0xA5, sizeof out);
        fn(nullptr, out, nullptr, 10, mode);
        for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], 0);
        EXPECT_EQ(out[64], 0xA5);
    }
}

// START, CONTINUE..., END in a caller's state equals ALL; output may overwrite the input; other
// modes, and a null state outside ALL, do nothing.
TEST(HashTable, ModesStatesAndAliasing) {
    std::mt19937 rng(7);
    for (const HashCase& c : kHashes) {
        SCOPED_TRACE(c.name);
        HashFunction fn = nullptr;
        int stateSize = 0;
        ASSERT_TRUE(getHashParameters(c.algorithm, &fn, nullptr, nullptr, &stateSize));
        const Bytes message = randomBytes(rng, 300);
        Bytes all(64), pieces(64);
        fn(nullptr, all.data(), message.data(), 300, HASH_ALL);
        Bytes state(static_cast<std::size_t>(stateSize), 0xEE);
        fn(state.data(), pieces.data(), message.data(), 17, HASH_START);
        fn(state.data(), pieces.data(), message.data() + 17, 0, HASH_CONTINUE);
        fn(state.data(), pieces.data(), message.data() + 17, 111, HASH_CONTINUE);
        fn(state.data(), pieces.data(), message.data() + 128, 172, HASH_END);
        EXPECT_EQ(pieces, all);
        Bytes same(64);
        fn(state.data(), same.data(), message.data(), 300, HASH_ALL); // a used state restarts
        EXPECT_EQ(same, all);

        Bytes inPlace = message; // key derivation hashes a buffer onto itself
        fn(nullptr, inPlace.data(), inPlace.data(), 300, HASH_ALL);
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + c.size),
                  Bytes(all.begin(), all.begin() + c.size));
        inPlace = message;
        fn(state.data(), inPlace.data(), inPlace.data(), 64, HASH_START);
        fn(state.data(), inPlace.data(), inPlace.data() + 64, 236, HASH_END);
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + c.size),
                  Bytes(all.begin(), all.begin() + c.size));

        Bytes untouched(64, 0x5A);
        const Bytes saved = state;
        for (int mode : {4, -1, 99}) fn(state.data(), untouched.data(), message.data(), 10, mode);
        for (int mode : {HASH_START, HASH_CONTINUE, HASH_END})
            fn(nullptr, untouched.data(), message.data(), 10, mode);
        EXPECT_EQ(untouched, Bytes(64, 0x5A));
        EXPECT_EQ(state, saved);
    }
}

TEST(ShaEngines, TransformsDifferOnlyInTheScheduleRotation) {
    // One padded block of "abc" (host-order words) through both compressions.
    std::uint32_t w[16] = {0x61626380u};
    w[15] = 24;
    ShaState s0, s1;
    shaInitState(&s0);
    shaInitState(&s1);
    shaTransform(&s0, w);
    sha1Transform(&s1, w);
    EXPECT_EQ(s0.H0, 0x0164B8A9u);
    EXPECT_EQ(s0.H4, 0xF1EDF880u);
    EXPECT_EQ(s1.H0, 0xA9993E36u);
    EXPECT_EQ(s1.H4, 0x9CD0D89Du);
    EXPECT_EQ(w[0], 0x61626380u); // the words are not consumed
    EXPECT_EQ(s0.bitCountLow, 0u);
}

// Both compressions agree between the SHA-extension and portable paths on random chaining
// values and words (the random pool feeds shaTransform arbitrary states).
TEST(ShaEngines, PathsAgreeOnRandomStates) {
    if (!sha1ExtensionsAvailable()) GTEST_SKIP() << "no SHA extensions on this CPU";
    std::mt19937 rng(180);
    for (int i = 0; i < 200; ++i) {
        ShaState fast, portable;
        shaInitState(&fast);
        std::uint32_t h[5], w[16];
        for (auto& x : h) x = static_cast<std::uint32_t>(rng());
        for (auto& x : w) x = static_cast<std::uint32_t>(rng());
        fast.H0 = h[0], fast.H1 = h[1], fast.H2 = h[2], fast.H3 = h[3], fast.H4 = h[4];
        portable = fast;
        const bool sha1 = i % 2 == 1;
        const bool previous = setSha1Extensions(true);
        (sha1 ? sha1Transform : shaTransform)(&fast, w);
        (void)setSha1Extensions(false);
        (sha1 ? sha1Transform : shaTransform)(&portable, w);
        (void)setSha1Extensions(previous);
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&fast, &portable, sizeof fast), 0);
    }
}

TEST(ShaEngines, ExtensionSwitch) {
    const bool previous = setSha1Extensions(false);
    EXPECT_FALSE(setSha1Extensions(true));
    EXPECT_EQ(setSha1Extensions(previous), sha1ExtensionsAvailable());
}

// The SHA-2 compressions agree between their paths from random chaining values, over every
// count of whole blocks in one call up to thirteen: the two-block SHA-512 path pairs them and
// takes an odd last block alone, the AVX-512 one takes groups of four (the schedule of each
// computed beside the rounds of the one before) and leaves the one to three after them (or all
// of fewer than four) to the one-block AVX-512 path. The portable paths are checked against
// OpenSSL below.
enum class Sha2Path { fastest, avx2, portable };
template <class State> void sha2PathsAgree(int algorithm, std::size_t blockSize) {
    SCOPED_TRACE(algorithm);
    std::mt19937 rng(static_cast<unsigned>(algorithm));
    HashFunction fn = nullptr;
    ASSERT_TRUE(getHashParameters(algorithm, &fn, nullptr, nullptr, nullptr));
    for (std::size_t blocks = 1; blocks <= 13; ++blocks) {
        const Bytes message = randomBytes(rng, blocks * blockSize);
        State start;
        fn(&start, nullptr, nullptr, 0, HASH_START);
        for (auto& h : start.H) h = static_cast<decltype(+h)>((std::uint64_t{rng()} << 32) | rng());
        std::vector<Bytes> results;
        for (Sha2Path path : {Sha2Path::fastest, Sha2Path::avx2, Sha2Path::portable}) {
            const bool previous = setSha2Extensions(path != Sha2Path::portable);
            const bool wide = setSha512Avx512(path == Sha2Path::fastest);
            State s = start;
            fn(&s, nullptr, message.data(), static_cast<int>(message.size()), HASH_CONTINUE);
            (void)setSha512Avx512(wide);
            (void)setSha2Extensions(previous);
            results.emplace_back(reinterpret_cast<const std::uint8_t*>(s.H),
                                 reinterpret_cast<const std::uint8_t*>(s.H) + sizeof s.H);
        }
        EXPECT_EQ(results[0], results[2]) << blocks << " blocks, fastest path";
        EXPECT_EQ(results[1], results[2]) << blocks << " blocks, AVX2 path";
    }
}

// The switch the paths test relies on: off really turns the AVX-512 path off, on restores it
// where the CPU has it.
TEST(Sha2Engines, Avx512Switch) {
    const bool previous = setSha512Avx512(false);
    EXPECT_FALSE(setSha512Avx512(true));
    EXPECT_EQ(setSha512Avx512(previous), sha512Avx512Available());
}

TEST(Sha2Engines, PathsAgreeOnRandomStatesAndBlockCounts) {
    sha2PathsAgree<Sha256State>(ALGO_SHA256, 64);
    sha2PathsAgree<Sha512State>(ALGO_SHA512, 128);
}

// The multi-buffer kernels against the one-context compression, lane by lane: every lane count
// (both vector widths with spare lanes; streams in threes, twos and one), one to five blocks,
// random chaining values, unaligned data.
void lanesAgree(const char* kernel) {
    SCOPED_TRACE(kernel);
    std::mt19937 rng(256);
    HashFunction fn = nullptr;
    ASSERT_TRUE(getHashParameters(ALGO_SHA256, &fn, nullptr, nullptr, nullptr));
    const Bytes source = randomBytes(rng, 16 * 5 * 64 + 16 * 7);
    for (int lanes = 1; lanes <= 16; ++lanes) {
        for (std::size_t blocks = 1; blocks <= 5; ++blocks) {
            Sha256State states[16], expected[16];
            std::uint32_t* H[16];
            const std::uint8_t* data[16];
            for (int i = 0; i < lanes; ++i) {
                fn(&states[i], nullptr, nullptr, 0, HASH_START);
                for (auto& h : states[i].H) h = static_cast<std::uint32_t>(rng());
                expected[i] = states[i];
                H[i] = states[i].H;
                data[i] = source.data() + 5 * 64 * i + static_cast<std::size_t>(i % 7);
                fn(&expected[i], nullptr, data[i], static_cast<int>(64 * blocks), HASH_CONTINUE);
            }
            sha256BlocksLanes(H, data, lanes, blocks);
            for (int i = 0; i < lanes; ++i)
                EXPECT_TRUE(std::equal(std::begin(states[i].H), std::end(states[i].H),
                                       std::begin(expected[i].H)))
                    << lanes << " lanes, " << blocks << " blocks, lane " << i;
        }
    }
}

TEST(Sha2Engines, LanesAgreeWithOneContext) {
    const bool streams = setSha256Streams(true), lanes = setSha256Lanes(true);
    if (sha256LanesTake(16) == 0) GTEST_SKIP() << "no multi-buffer kernel on this CPU";
    lanesAgree("first kernel");
    (void)setSha256Streams(false);
    if (sha256LanesTake(16) > 0) lanesAgree("AVX-512 lanes");
    // Both off: nothing is taken, and the kernel call leaves the states alone.
    (void)setSha256Lanes(false);
    EXPECT_EQ(sha256LanesTake(16), 0);
    std::uint32_t h[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint32_t* H[1] = {h};
    const std::uint8_t block[64] = {};
    const std::uint8_t* data[1] = {block};
    sha256BlocksLanes(H, data, 1, 1);
    EXPECT_EQ(h[7], 8u);
    (void)setSha256Lanes(lanes);
    (void)setSha256Streams(streams);
}

// The bit count carries from its low word into the high one, for both word sizes of the framing.
template <class State> void bitCountCarries(int algorithm) {
    SCOPED_TRACE(algorithm);
    HashFunction fn = nullptr;
    ASSERT_TRUE(getHashParameters(algorithm, &fn, nullptr, nullptr, nullptr));
    State s;
    fn(&s, nullptr, nullptr, 0, HASH_START);
    s.bitCountLow = static_cast<decltype(s.bitCountLow)>(-8); // one byte short of the carry
    const std::uint8_t byte = 'x';
    fn(&s, nullptr, &byte, 1, HASH_CONTINUE);
    EXPECT_EQ(s.bitCountLow, 0u);
    EXPECT_EQ(s.bitCountHigh, 1u);
}

TEST(HashFraming, BitCountCarriesIntoTheHighWord) {
    bitCountCarries<Md5State>(ALGO_MD5);
    bitCountCarries<ShaState>(ALGO_SHA);
    bitCountCarries<Sha256State>(ALGO_SHA256);
    bitCountCarries<Sha512State>(ALGO_SHA512);
}

// OpenSSL's digests, with the legacy provider for MD4 (and RIPEMD-160 on older releases).
class OpenSslDigests : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
        default_ = OSSL_PROVIDER_load(nullptr, "default");
    }
    static void TearDownTestSuite() {
        if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
        if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
    }
    static Bytes digest(EVP_MD* md, const Bytes& m) {
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr), 1);
        out.resize(n);
        return out;
    }
    static inline OSSL_PROVIDER* legacy_ = nullptr;
    static inline OSSL_PROVIDER* default_ = nullptr;
};

// Random messages split at random points, through contexts and through the one-call table,
// with both compressions of the SHA family; the lengths cover the padding boundaries (55, 56,
// 63 mod 64; 111, 112, 127 mod 128).
TEST_F(OpenSslDigests, RandomSplitMessagesAgree) {
    std::mt19937 rng(20261220);
    std::vector<std::size_t> lengths = {
        0,   1,   55,   56,        57,        63,        64,  65,  119, 120, 127, 128, 183,
        184, 191, 1000, 4096 + 55, 4096 + 56, 4096 + 63, 111, 112, 113, 239, 240, 255, 256};
    for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 5000);
    for (const HashCase& c : kHashes) {
        if (c.evpName == nullptr) continue;
        SCOPED_TRACE(c.name);
        EVP_MD* md = EVP_MD_fetch(nullptr, c.evpName, nullptr);
        if (md == nullptr) {
            ADD_FAILURE() << "OpenSSL offers no " << c.evpName << " (legacy provider missing?)";
            continue;
        }
        HashFunction fn = nullptr;
        int stateSize = 0;
        ASSERT_TRUE(getHashParameters(c.algorithm, &fn, nullptr, nullptr, &stateSize));
        for (bool extensions : {true, false}) {
            if (!hasFastPath(c.algorithm) && !extensions) continue;
            const bool previous = setSha1Extensions(extensions);
            const bool previous2 = setSha2Extensions(extensions);
            for (std::size_t length : lengths) {
                SCOPED_TRACE(length);
                const Bytes m = randomBytes(rng, length);
                const Bytes expected = digest(md, m);
                // A context fed in random pieces.
                int h = 0;
                ASSERT_EQ(cryptCreateContextEx(&h, c.algorithm, 0, ARG_NO_PARAMETER), STATUS_OK);
                Bytes work = m;
                for (std::size_t at = 0; at < length;) {
                    const std::size_t n = std::min<std::size_t>(1 + rng() % 150, length - at);
                    ASSERT_EQ(cryptEncrypt(h, work.data() + at, static_cast<int>(n)), STATUS_OK);
                    at += n;
                }
                std::uint8_t none = 0; // an empty vector's data() is null
                ASSERT_EQ(cryptEncrypt(h, &none, 0), STATUS_OK);
                QueryInfo q;
                ASSERT_EQ(cryptQueryContext(h, &q), STATUS_OK);
                EXPECT_EQ(Bytes(q.hashValue, q.hashValue + c.size), expected);
                EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
                // The one-call function in a caller's state, cut at two random points.
                const std::size_t cut1 = length == 0 ? 0 : rng() % (length + 1);
                const std::size_t cut2 = cut1 + (length == cut1 ? 0 : rng() % (length - cut1 + 1));
                Bytes state(static_cast<std::size_t>(stateSize)), out(64);
                fn(state.data(), out.data(), m.data(), static_cast<int>(cut1), HASH_START);
                fn(state.data(), out.data(), m.data() + cut1, static_cast<int>(cut2 - cut1),
                   HASH_CONTINUE);
                fn(state.data(), out.data(), m.data() + cut2, static_cast<int>(length - cut2),
                   HASH_END);
                EXPECT_EQ(Bytes(out.begin(), out.begin() + c.size), expected);
            }
            (void)setSha2Extensions(previous2);
            (void)setSha1Extensions(previous);
        }
        EVP_MD_free(md);
    }
}

#ifdef TESSERA_CRYPTOPP_TESTS
// MD2 has no OpenSSL digest here; Crypto++ is the independent oracle, over lengths around the
// 16-byte block and random splits.
TEST(Md2, AgreesWithCryptoPp) {
    std::mt19937 rng(1319);
    HashFunction fn = nullptr;
    int stateSize = 0;
    ASSERT_TRUE(getHashParameters(ALGO_MD2, &fn, nullptr, nullptr, &stateSize));
    std::vector<std::size_t> lengths = {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 255, 256, 1000};
    for (int i = 0; i < 20; ++i) lengths.push_back(rng() % 3000);
    for (std::size_t length : lengths) {
        SCOPED_TRACE(length);
        const Bytes m = randomBytes(rng, length);
        Bytes expected(16);
        CryptoPP::Weak::MD2 oracle;
        oracle.CalculateDigest(expected.data(), m.data(), m.size());
        const std::size_t cut = length == 0 ? 0 : rng() % (length + 1);
        Bytes state(static_cast<std::size_t>(stateSize)), out(16);
        fn(state.data(), out.data(), m.data(), static_cast<int>(cut), HASH_START);
        fn(state.data(), out.data(), m.data() + cut, static_cast<int>(length - cut), HASH_END);
        EXPECT_EQ(out, expected);
    }
}
#endif

} // namespace
