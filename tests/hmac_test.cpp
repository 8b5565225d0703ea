// tests/hmac_test.cpp: keyed-hash contexts (lifecycle, keys from every source, key exchange),
// differential checks against OpenSSL's HMAC, and the constant-time comparison export.
#include "hashes/hashes.h"
#include "hashes/hashes_testing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One row per keyed hash. tagSize is also the digest size of the hash underneath and the default
// key size, and blockSize is the hash's input block, which sets the key lengths tried against
// OpenSSL. QueryInfo::blockSize is a different thing: for these rows it holds the tag size.
struct MacCase {
    int algorithm;
    int tagSize, blockSize;
    const char* evpName; // null: OpenSSL has no such digest
};
// The MD2 row has no OpenSSL name, so it takes part in the row checks but is skipped in the
// differential test.
constexpr MacCase kMacs[] = {
    {ALGO_HMAC_MD2, 16, 16, nullptr},
    {ALGO_HMAC_MD4, 16, 64, "MD4"},
    {ALGO_HMAC_MD5, 16, 64, "MD5"},
    {ALGO_HMAC_SHA, 20, 64, "SHA1"},
    {ALGO_HMAC_RIPEMD160, 20, 64, "RIPEMD160"},
    {ALGO_HMAC_SHA224, 28, 64, "SHA224"},
    {ALGO_HMAC_SHA256, 32, 64, "SHA256"},
    {ALGO_HMAC_SHA384, 48, 128, "SHA384"},
    {ALGO_HMAC_SHA512, 64, 128, "SHA512"},
};

// Owns one context for the length of a test, keyed or plain hash alike. A handle of 0 means there
// is nothing to destroy. Don't copy a Mac: both copies would destroy the same handle.
struct Mac {
    int handle = 0;
    explicit Mac(int algorithm) {
        EXPECT_EQ(cryptCreateContextEx(&handle, algorithm, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    }
    ~Mac() {
        if (handle != 0) {
            EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK);
        }
    }
    // Feeds the message, if there is one, ends it and returns the tag. The context must already
    // have a key, and afterwards it is complete, so a key has to be loaded again before the next
    // message. An empty argument just finishes what the caller has fed in already.
    Bytes tag(Bytes message) const {
        if (!message.empty()) {
            EXPECT_EQ(cryptEncrypt(handle, message.data(), static_cast<int>(message.size())),
                      STATUS_OK);
        }
        // The zero-length call is what ends the message; it gets the address of a real byte
        // because an empty vector's data() may be null.
        std::uint8_t none = 0;
        EXPECT_EQ(cryptEncrypt(handle, &none, 0), STATUS_OK);
        QueryInfo q;
        EXPECT_EQ(cryptQueryContext(handle, &q), STATUS_OK);
        return {q.hashValue, q.hashValue + q.blockSize};
    }
};

// Each byte uses up one draw from the generator, so with a fixed seed an added or dropped call
// shifts all the random data after it.
Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(HmacRows, QueryAndSelfTests) {
    for (const MacCase& c : kMacs) {
        SCOPED_TRACE(c.algorithm);
        QueryInfo q;
        ASSERT_EQ(cryptQueryAlgoMode(c.algorithm, MODE_NONE, &q), STATUS_OK);
        EXPECT_EQ(q.blockSize, c.tagSize);
        EXPECT_EQ(q.minKeySize, 1);
        EXPECT_EQ(q.keySize, c.tagSize);
        EXPECT_EQ(q.maxKeySize, 256);
        EXPECT_STREQ(q.modeName, "MAC algorithm");
        const AlgorithmCapability* row = findRow(c.algorithm, MODE_NONE);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->selfTestStatus, STATUS_OK);
        // The hash under each keyed hash is the identifier less 100.
        const AlgorithmCapability* hash = findRow(c.algorithm - 100, MODE_NONE);
        ASSERT_NE(hash, nullptr);
        EXPECT_EQ(hash->blockSize, c.tagSize);
    }
}

// The states of a keyed-hash context, step by step.
TEST(HmacContexts, Lifecycle) {
    Mac m(ALGO_HMAC_SHA256);
    std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    QueryInfo q;
    EXPECT_EQ(cryptEncrypt(m.handle, data, 8), STATUS_NO_KEY);
    EXPECT_EQ(cryptDecrypt(m.handle, data, 8), STATUS_NO_KEY);
    // The array has five bytes with its terminator; the length of 4 passed below keeps the
    // terminator out of the key.
    const std::uint8_t key[] = "Jefe";
    ASSERT_EQ(cryptLoadContext(m.handle, key, 4), STATUS_OK);
    EXPECT_EQ(cryptEncrypt(m.handle, data, 4), STATUS_OK);
    EXPECT_EQ(cryptDecrypt(m.handle, data + 4, 4), STATUS_OK); // the same operation
    // Filled with a non-zero pattern first, so the zeros expected below must have been written by
    // the query.
    std::memset(q.hashValue, 0x55, sizeof q.hashValue);
    EXPECT_EQ(cryptQueryContext(m.handle, &q), STATUS_INCOMPLETE);
    EXPECT_EQ(Bytes(q.hashValue, q.hashValue + 32), Bytes(32, 0)); // no keyed intermediate shown
    EXPECT_EQ(cryptEncrypt(m.handle, data, 0), STATUS_OK);
    ASSERT_EQ(cryptQueryContext(m.handle, &q), STATUS_OK);
    const Bytes first(q.hashValue, q.hashValue + 32);
    EXPECT_EQ(cryptEncrypt(m.handle, data, 8), STATUS_COMPLETE);
    EXPECT_EQ(cryptEncrypt(m.handle, data, 0), STATUS_COMPLETE);
    ASSERT_EQ(cryptQueryContext(m.handle, &q), STATUS_OK);
    EXPECT_EQ(Bytes(q.hashValue, q.hashValue + 32), first);
    // The data was only read; the same key again starts a new message with the same tag.
    EXPECT_EQ(data[0], 1);
    // Loading a key is what takes the context out of its completed state.
    ASSERT_EQ(cryptLoadContext(m.handle, key, 4), STATUS_OK);
    // The first tag came from two 4-byte pieces, one through each call; here all 8 bytes go in at
    // once, so equal tags also show that the split doesn't matter.
    EXPECT_EQ(m.tag(Bytes(data, data + 8)), first);
    int bits = 0;
    EXPECT_EQ(cryptQueryKeyDetails(m.handle, &bits, nullptr, 0), STATUS_OK);
    // Reported in bits: 4 key bytes times 8.
    EXPECT_EQ(bits, 32);
}

TEST(HmacContexts, KeyLengths) {
    Mac m(ALGO_HMAC_SHA);
    // Larger than the longest length tried, so that even the refused 257 stays inside the buffer.
    std::uint8_t key[300] = {};
    struct Case {
        int length, status;
    } cases[] = {{0, STATUS_BAD_ARG3},
                 {-1, STATUS_BAD_ARG3},
                 {1, STATUS_OK},
                 {256, STATUS_OK},
                 {257, STATUS_BAD_ARG3}};
    // All the lengths go to one context, so the 256-byte key also replaces the 1-byte key loaded
    // just before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(cryptLoadContext(m.handle, key, c.length), c.status);
    }
    // A plain hash still takes no key.
    Mac sha(ALGO_SHA256);
    // Length 0 gives a different status here than on a keyed hash, where the same length is
    // STATUS_BAD_ARG3.
    EXPECT_EQ(cryptLoadContext(sha.handle, key, 0), STATUS_NO_ALGO);
}

// Random keys around the block size and random messages in random pieces, against OpenSSL.
TEST(HmacContexts, AgreeWithOpenSsl) {
    // MD4 lives in the legacy provider. Loading any provider explicitly stops OpenSSL from loading
    // the default one by itself, so that one is loaded by hand too.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(nullptr, "default");
    std::mt19937 rng(2104);
    for (const MacCase& c : kMacs) {
        if (c.evpName == nullptr) continue;
        SCOPED_TRACE(c.evpName);
        EVP_MD* md = EVP_MD_fetch(nullptr, c.evpName, nullptr);
        if (md == nullptr) {
            ADD_FAILURE() << "OpenSSL offers no " << c.evpName;
            continue;
        }
        const std::size_t b = static_cast<std::size_t>(c.blockSize);
        // HMAC pads a key up to the block size with zeros and hashes a longer one first. For a
        // 64-byte block the lengths are 1, 63, 64, 65, 200 and 256, so 65 is the first that gets
        // hashed; 256 is the longest key a context takes.
        for (std::size_t keyLength :
             {std::size_t{1}, b - 1, b, b + 1, std::size_t{200}, std::size_t{256}}) {
            for (bool extensions : {true, false}) {
                // The setters return the old setting, which is put back at the end of each round
                // so that later tests run as before.
                const bool previous = setSha2Extensions(extensions);
                const bool previous1 = setSha1Extensions(extensions);
                const Bytes key = randomBytes(rng, keyLength);
                // A base length plus 0 to 299, so 0 to 1299 bytes; 55 + 9, for example, gives
                // exactly one 64-byte block.
                const std::size_t length =
                    std::vector<std::size_t>{0, 1, 55, 64, 111, 128, 1000}[rng() % 7] + rng() % 300;
                const Bytes message = randomBytes(rng, length);
                Bytes expected(EVP_MAX_MD_SIZE);
                unsigned n = 0;
                ASSERT_NE(HMAC(md, key.data(), static_cast<int>(key.size()), message.data(),
                               message.size(), expected.data(), &n),
                          nullptr);
                expected.resize(n);
                Mac m(c.algorithm);
                ASSERT_EQ(cryptLoadContext(m.handle, key.data(), static_cast<int>(key.size())),
                          STATUS_OK);
                Bytes work = message;
                for (std::size_t at = 0; at < length;) {
                    // At least 1, because a zero-length piece would end the message early, and
                    // never more than is left: with 130 bytes to go, a draw of 200 becomes 130.
                    const std::size_t piece = std::min<std::size_t>(1 + rng() % 200, length - at);
                    ASSERT_EQ(cryptEncrypt(m.handle, work.data() + at, static_cast<int>(piece)),
                              STATUS_OK);
                    at += piece;
                }
                // The data is already in, so this only finishes. For length 0 the loop above never
                // ran and this is the tag of an empty message.
                EXPECT_EQ(m.tag({}), expected) << keyLength << " " << length;
                (void)setSha1Extensions(previous1);
                (void)setSha2Extensions(previous);
            }
        }
        EVP_MD_free(md);
    }
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    if (defaults != nullptr) OSSL_PROVIDER_unload(defaults);
}

// Generated, derived and wrapped keys work like loaded ones.
TEST(HmacKeys, GenerateDeriveAndExchange) {
    const Bytes message = {'t', 'a', 'g', ' ', 'm', 'e'};
    Mac generated(ALGO_HMAC_SHA512);
    ASSERT_EQ(cryptGenerateContextEx(generated.handle, ARG_DEFAULT), STATUS_OK);
    int bits = 0;
    ASSERT_EQ(cryptQueryKeyDetails(generated.handle, &bits, nullptr, 0), STATUS_OK);
    EXPECT_EQ(bits, 512); // the tag size
    const Bytes tag = generated.tag(message);

    // Wrapped under a DES key, unwrapped into a new context that computes the same tag.
    int kek = 0;
    ASSERT_EQ(cryptCreateContextEx(&kek, ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(kek, ARG_DEFAULT), STATUS_OK);
    // A second, freshly keyed context is exported, as the first has already finished its message.
    Mac wrap(ALGO_HMAC_SHA512);
    ASSERT_EQ(cryptGenerateContextEx(wrap.handle, ARG_DEFAULT), STATUS_OK);
    int size = 0;
    // With a null buffer the call only reports the size needed; the second call writes the object.
    ASSERT_EQ(cryptExportKey(nullptr, &size, kek, wrap.handle), STATUS_OK);
    Bytes object(static_cast<std::size_t>(size));
    ASSERT_EQ(cryptExportKey(object.data(), &size, kek, wrap.handle), STATUS_OK);
    int unwrapped = 0;
    ASSERT_EQ(cryptImportKey(object.data(), kek, &unwrapped), STATUS_OK);
    QueryInfo q;
    ASSERT_EQ(cryptQueryContext(unwrapped, &q), STATUS_INCOMPLETE); // keyed, no message yet
    EXPECT_EQ(q.algorithm, ALGO_HMAC_SHA512);
    Mac imported(ALGO_HMAC_SHA512);
    // The context made by the constructor is destroyed first, so that the Mac can take over the
    // unwrapped handle and destroy it in its turn.
    EXPECT_EQ(cryptDestroyContext(imported.handle), STATUS_OK);
    imported.handle = unwrapped;
    // The key was generated at random, so equal tags mean it came through the wrapping unchanged.
    EXPECT_EQ(imported.tag(message), wrap.tag(message));
    // A keyed hash never wraps: its "encryption" leaves the data alone.
    EXPECT_EQ(cryptExportKey(object.data(), &size, wrap.handle, kek), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptDestroyContext(kek), STATUS_OK);

    // Derivation: the same pass phrase gives the same key, a different hash a different one.
    const char phrase[] = "correct horse battery staple";
    Mac d1(ALGO_HMAC_SHA256), d2(ALGO_HMAC_SHA256), d3(ALGO_HMAC_SHA256);
    // 28 is the length of the phrase without its terminator. The third derivation differs from the
    // first two only in its hash.
    ASSERT_EQ(cryptDeriveKeyEx(d1.handle, phrase, 28, ALGO_SHA256, 10), STATUS_OK);
    ASSERT_EQ(cryptDeriveKeyEx(d2.handle, phrase, 28, ALGO_SHA256, 10), STATUS_OK);
    ASSERT_EQ(cryptDeriveKeyEx(d3.handle, phrase, 28, ALGO_SHA512, 10), STATUS_OK);
    ASSERT_EQ(cryptQueryKeyDetails(d1.handle, &bits, nullptr, 0), STATUS_OK);
    EXPECT_EQ(bits, 256);
    const Bytes t1 = d1.tag(message);
    EXPECT_EQ(d2.tag(message), t1);
    EXPECT_NE(d3.tag(message), t1);
    EXPECT_NE(t1, tag);
}

// A plain hash still has no key to make.
TEST(HmacKeys, PlainHashKeysAreRefused) {
    Mac sha(ALGO_SHA256);
    EXPECT_EQ(cryptGenerateContextEx(sha.handle, ARG_DEFAULT), STATUS_NOT_AVAILABLE);
    EXPECT_EQ(cryptDeriveKeyEx(sha.handle, "x", 1, ARG_DEFAULT, ARG_DEFAULT), STATUS_NOT_AVAILABLE);
}

TEST(ConstantTimeCompare, Cases) {
    const std::uint8_t a[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t b[16];
    std::memcpy(b, a, 16);
    EXPECT_EQ(cryptCompareConstantTime(a, b, 16), STATUS_OK);
    // A length of zero compares nothing and counts as equal.
    EXPECT_EQ(cryptCompareConstantTime(a, b, 0), STATUS_OK);
    // The first, a middle and the last byte, one flipped bit at a time: at 7, bit 3 turns 8 into
    // 0. The byte is restored after each try, so the buffers never differ in more than one bit.
    for (int at : {0, 7, 15}) { // a difference anywhere counts, in any bit
        for (int bit = 0; bit < 8; ++bit) {
            b[at] = static_cast<std::uint8_t>(a[at] ^ (1 << bit));
            EXPECT_EQ(cryptCompareConstantTime(a, b, 16), STATUS_BAD_SIGNATURE) << at << bit;
            b[at] = a[at];
        }
    }
    // The last byte goes from 16 to 17, but a length of 15 stops at index 14.
    b[15] ^= 1; // beyond the length: not compared
    EXPECT_EQ(cryptCompareConstantTime(a, b, 15), STATUS_OK);
    EXPECT_EQ(cryptCompareConstantTime(nullptr, b, 1), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptCompareConstantTime(a, nullptr, 1), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptCompareConstantTime(a, b, -1), STATUS_BAD_ARG3);
}

} // namespace
