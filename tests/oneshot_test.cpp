// tests/oneshot_test.cpp: hashing and HMAC in one call: the same bytes as a context and as
// OpenSSL, keyed contexts left as they were, and the refusals.
#include "tessera.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the one-call hash and HMAC functions against two references: the library's own context
// route and, where it has the algorithm, OpenSSL. The tests walk one table of hash and HMAC pairs,
// feed random messages to the one-call function and compare with viaContext and viaOpenSsl, for
// which an empty key means a plain hash. An 0xEE byte just past the expected result catches
// overruns. The keyed form takes its key from a loaded context, so its tests also follow that
// context's own message. Refusals are checked last, by argument position.
struct Algo {
    int hash, mac;
    const char* openssl; // null: OpenSSL has none (MD2)
    // Result length in bytes for both identifiers, since an HMAC tag is as long as its hash's
    // digest: 20 for SHA-1 and for HMAC-SHA-1.
    int size;
};

constexpr Algo kAlgos[] = {
    {ALGO_MD2, ALGO_HMAC_MD2, nullptr, 16},
    {ALGO_MD4, ALGO_HMAC_MD4, "MD4", 16},
    {ALGO_MD5, ALGO_HMAC_MD5, "MD5", 16},
    {ALGO_SHA, ALGO_HMAC_SHA, "SHA1", 20},
    {ALGO_RIPEMD160, ALGO_HMAC_RIPEMD160, "RIPEMD160", 20},
    {ALGO_SHA224, ALGO_HMAC_SHA224, "SHA224", 28},
    {ALGO_SHA256, ALGO_HMAC_SHA256, "SHA256", 32},
    {ALGO_SHA384, ALGO_HMAC_SHA384, "SHA384", 48},
    {ALGO_SHA512, ALGO_HMAC_SHA512, "SHA512", 64},
};

// The standard fixes the output of mt19937, so with the constant seeds used by the callers a
// failing message comes back the same on the next run.
Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// A context's result for the same message: hash or keyed hash (key non-empty).
Bytes viaContext(int algorithm, const Bytes& key, const Bytes& message) {
    int h = 0;
    // EXPECT rather than ASSERT throughout the helper: a fatal assertion returns without a value,
    // which a function returning Bytes cannot do.
    EXPECT_EQ(cryptCreateContextEx(&h, algorithm, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    if (!key.empty()) {
        EXPECT_EQ(cryptLoadContext(h, key.data(), static_cast<int>(key.size())), STATUS_OK);
    }
    Bytes copy = message;
    std::uint8_t none = 0;
    // An empty message must skip this call, because a zero-length cryptEncrypt is what completes
    // the hash and the one below already does that.
    if (!copy.empty()) {
        EXPECT_EQ(cryptEncrypt(h, copy.data(), static_cast<int>(copy.size())), STATUS_OK);
    }
    EXPECT_EQ(cryptEncrypt(h, &none, 0), STATUS_OK);
    QueryInfo q;
    EXPECT_EQ(cryptQueryContext(h, &q), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    // For a hash context blockSize is the digest length, so it marks how much of hashValue is the
    // result.
    return Bytes(q.hashValue, q.hashValue + q.blockSize);
}

// Loading any provider explicitly stops OpenSSL from loading the default one by itself. MD4 needs
// the legacy provider and the SHA family the default one, so both are loaded, once, through the
// static in viaOpenSsl.
struct Providers {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
};

Bytes viaOpenSsl(const char* name, const Bytes& key, const Bytes& message) {
    static Providers providers;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    // The empty result cannot equal a digest of a.size bytes, so an algorithm that OpenSSL fails
    // to provide shows up as a failed comparison, not as a silent pass.
    if (md == nullptr) return {};
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    if (key.empty()) {
        EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &n, md, nullptr), 1);
    } else {
        EXPECT_NE(HMAC(md, key.data(), static_cast<int>(key.size()), message.data(), message.size(),
                       out.data(), &n),
                  nullptr);
    }
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

// Lengths around every block boundary of both block sizes, and a long message.
const std::vector<std::size_t> kLengths = {0,   1,   55,  56,  63,  64,  65,  111,  112,
                                           119, 127, 128, 129, 191, 255, 256, 1000, 70000};

TEST(OneShot, HashMatchesAContextAndOpenSsl) {
    std::mt19937 rng(7);
    for (const Algo& a : kAlgos) {
        for (std::size_t n : kLengths) {
            const Bytes message = randomBytes(rng, n);
            // The extra byte keeps index a.size inside the buffer even for a digest of
            // HASH_MAX_SIZE bytes. For MD5 the guard is digest[16]; it must be checked before the
            // resize drops it.
            Bytes digest(HASH_MAX_SIZE + 1, 0xEE);
            // Starts at a value no digest length can have, so the check below proves that the call
            // wrote it.
            int length = -1;
            ASSERT_EQ(cryptHashBuffer(a.hash, message.data(), static_cast<int>(n), digest.data(),
                                      &length),
                      STATUS_OK);
            EXPECT_EQ(length, a.size);
            EXPECT_EQ(digest[static_cast<std::size_t>(a.size)], 0xEE) << "wrote past the digest";
            digest.resize(static_cast<std::size_t>(a.size));
            EXPECT_EQ(digest, viaContext(a.hash, {}, message)) << a.hash << " at " << n;
            if (a.openssl != nullptr) {
                EXPECT_EQ(digest, viaOpenSsl(a.openssl, {}, message)) << a.hash << " at " << n;
            }
        }
    }
    // No data at all, and no length wanted.
    std::uint8_t digest[HASH_MAX_SIZE];
    ASSERT_EQ(cryptHashBuffer(ALGO_SHA256, nullptr, 0, digest, nullptr), STATUS_OK);
    EXPECT_EQ(Bytes(digest, digest + 32), viaOpenSsl("SHA256", {}, {}));
}

TEST(OneShot, MacMatchesAContextAndOpenSsl) {
    std::mt19937 rng(11);
    for (const Algo& a : kAlgos) {
        // Keys shorter than, as long as and longer than every block (64 or 128 bytes).
        for (std::size_t keyLength : {1, 20, 64, 65, 128, 129, 256}) {
            // HMAC first hashes a key longer than the block. With 64-byte blocks that begins at 65
            // bytes, with the 128-byte blocks of SHA-384 and SHA-512 at 129; 64 and 128 are the
            // last lengths used as they are.
            const Bytes key = randomBytes(rng, keyLength);
            // 55, 56, 63, 119: the inner hash's padding takes one block or two.
            for (std::size_t n : {0, 1, 55, 56, 63, 64, 119, 200, 5000}) {
                // With 64-byte blocks, padding adds at least 9 bytes: 55 + 9 = 64 fills one block,
                // 56 + 9 = 65 spills into a second. 119 is the same edge one block later.
                const Bytes message = randomBytes(rng, n);
                Bytes tag(HASH_MAX_SIZE + 1, 0xEE);
                ASSERT_EQ(cryptMacBuffer(a.mac, key.data(), static_cast<int>(keyLength),
                                         message.data(), static_cast<int>(n), tag.data()),
                          STATUS_OK);
                EXPECT_EQ(tag[static_cast<std::size_t>(a.size)], 0xEE) << "wrote past the tag";
                tag.resize(static_cast<std::size_t>(a.size));
                EXPECT_EQ(tag, viaContext(a.mac, key, message)) << a.mac << " key " << keyLength;
                if (a.openssl != nullptr) {
                    EXPECT_EQ(tag, viaOpenSsl(a.openssl, key, message)) << a.mac;
                }
            }
        }
    }
}

// The keyed form tags a whole message from the context's key and leaves the context's own
// message where it was: in the middle, and after completion.
TEST(OneShot, KeyedFormLeavesTheContextAsItWas) {
    std::mt19937 rng(13);
    for (const Algo& a : kAlgos) {
        const Bytes key = randomBytes(rng, 40), first = randomBytes(rng, 100),
                    second = randomBytes(rng, 77), other = randomBytes(rng, 300);
        int h = 0;
        ASSERT_EQ(cryptCreateContextEx(&h, a.mac, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
        std::uint8_t tag[HASH_MAX_SIZE];
        // The context exists but has no key yet, and the keyed form has no other source for one.
        EXPECT_EQ(cryptMacBufferKeyed(h, other.data(), 300, tag), STATUS_NO_KEY);
        ASSERT_EQ(cryptLoadContext(h, key.data(), 40), STATUS_OK);
        Bytes part = first;
        ASSERT_EQ(cryptEncrypt(h, part.data(), 100), STATUS_OK);
        // The context is 100 bytes into its own message: with 64-byte blocks, one block is
        // compressed and 36 bytes wait in the buffer. Shared state would corrupt either this tag
        // or the one completed below.
        ASSERT_EQ(cryptMacBufferKeyed(h, other.data(), 300, tag), STATUS_OK);
        const std::size_t size = static_cast<std::size_t>(a.size);
        EXPECT_EQ(Bytes(tag, tag + size), viaContext(a.mac, key, other));
        part = second;
        ASSERT_EQ(cryptEncrypt(h, part.data(), 77), STATUS_OK);
        std::uint8_t none = 0;
        ASSERT_EQ(cryptEncrypt(h, &none, 0), STATUS_OK);
        QueryInfo q;
        ASSERT_EQ(cryptQueryContext(h, &q), STATUS_OK);
        // The context should end with the tag of first and second joined, 177 bytes, as though the
        // call in between had never happened.
        Bytes whole = first;
        whole.insert(whole.end(), second.begin(), second.end());
        const Bytes expected = viaContext(a.mac, key, whole);
        EXPECT_EQ(Bytes(q.hashValue, q.hashValue + size), expected);
        // Completed: the keyed form still works and the completed tag stays.
        ASSERT_EQ(cryptMacBufferKeyed(h, nullptr, 0, tag), STATUS_OK);
        EXPECT_EQ(Bytes(tag, tag + size), viaContext(a.mac, key, {}));
        // Queried afresh, because q still holds the values read before the keyed call and would
        // match whatever that call did to the context.
        ASSERT_EQ(cryptQueryContext(h, &q), STATUS_OK);
        EXPECT_EQ(Bytes(q.hashValue, q.hashValue + size), expected);
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
}

// The keyed form against a context for messages whose inner padding takes one block or two, under
// keys shorter and longer than the block.
TEST(OneShot, KeyedFormMatchesAContext) {
    std::mt19937 rng(17);
    for (const Algo& a : kAlgos) {
        for (std::size_t keyLength : {16, 200}) {
            const Bytes key = randomBytes(rng, keyLength);
            int h = 0;
            ASSERT_EQ(cryptCreateContextEx(&h, a.mac, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
            // One key load serves all the messages below, so each tag must start again from the
            // keyed state with nothing carried over from the message before.
            ASSERT_EQ(cryptLoadContext(h, key.data(), static_cast<int>(keyLength)), STATUS_OK);
            // 119 + 9 = 128 fills two 64-byte blocks exactly, while 120 + 9 = 129 needs a third.
            for (std::size_t n : {0, 1, 55, 56, 63, 64, 119, 120, 1000}) {
                const Bytes message = randomBytes(rng, n);
                Bytes tag(HASH_MAX_SIZE + 1, 0xEE);
                ASSERT_EQ(cryptMacBufferKeyed(h, message.data(), static_cast<int>(n), tag.data()),
                          STATUS_OK);
                EXPECT_EQ(tag[static_cast<std::size_t>(a.size)], 0xEE) << "wrote past the tag";
                tag.resize(static_cast<std::size_t>(a.size));
                EXPECT_EQ(tag, viaContext(a.mac, key, message)) << a.mac << " at " << n;
            }
            EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
        }
    }
}

TEST(OneShot, Refusals) {
    // The key array is longer than the 257 bytes claimed in one case, so the length given there
    // stays within real storage.
    std::uint8_t out[HASH_MAX_SIZE], data[4] = {1, 2, 3, 4}, key[300] = {};
    int length = 0, hash = 0, cipher = 0;
    ASSERT_EQ(cryptCreateContextEx(&hash, ALGO_SHA256, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptCreateContextEx(&cipher, ALGO_DES, MODE_CBC, ARG_NO_PARAMETER), STATUS_OK);
    // The calls run while the array is being initialised, and the loop afterwards only compares.
    // Each case spoils a single argument, so the number in the expected status is that argument's
    // position.
    struct Case {
        const char* what;
        int status, expected;
    } cases[] = {
        {"hash: a keyed-hash identifier", cryptHashBuffer(ALGO_HMAC_SHA256, data, 4, out, &length),
         STATUS_BAD_ARG1},
        {"hash: a cipher", cryptHashBuffer(ALGO_DES, data, 4, out, &length), STATUS_BAD_ARG1},
        {"hash: ALGO_NONE", cryptHashBuffer(ALGO_NONE, data, 4, out, &length), STATUS_BAD_ARG1},
        {"hash: null data", cryptHashBuffer(ALGO_SHA256, nullptr, 4, out, &length),
         STATUS_BAD_ARG2},
        {"hash: negative length", cryptHashBuffer(ALGO_SHA256, data, -1, out, &length),
         STATUS_BAD_ARG3},
        {"hash: null digest", cryptHashBuffer(ALGO_SHA256, data, 4, nullptr, &length),
         STATUS_BAD_ARG4},
        {"mac: a hash identifier", cryptMacBuffer(ALGO_SHA256, key, 16, data, 4, out),
         STATUS_BAD_ARG1},
        {"mac: null key", cryptMacBuffer(ALGO_HMAC_SHA256, nullptr, 16, data, 4, out),
         STATUS_BAD_ARG2},
        {"mac: empty key", cryptMacBuffer(ALGO_HMAC_SHA256, key, 0, data, 4, out), STATUS_BAD_ARG3},
        {"mac: 257-byte key", cryptMacBuffer(ALGO_HMAC_SHA256, key, 257, data, 4, out),
         STATUS_BAD_ARG3},
        {"mac: null data", cryptMacBuffer(ALGO_HMAC_SHA256, key, 16, nullptr, 4, out),
         STATUS_BAD_ARG4},
        {"mac: negative length", cryptMacBuffer(ALGO_HMAC_SHA256, key, 16, data, -4, out),
         STATUS_BAD_ARG5},
        {"mac: null tag", cryptMacBuffer(ALGO_HMAC_SHA256, key, 16, data, 4, nullptr),
         STATUS_BAD_ARG6},
        {"keyed: handle 0", cryptMacBufferKeyed(0, data, 4, out), STATUS_BAD_ARG1},
        {"keyed: a plain hash", cryptMacBufferKeyed(hash, data, 4, out), STATUS_BAD_ARG1},
        {"keyed: a cipher", cryptMacBufferKeyed(cipher, data, 4, out), STATUS_BAD_ARG1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
    int mac = 0;
    ASSERT_EQ(cryptCreateContextEx(&mac, ALGO_HMAC_SHA256, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    // With a key loaded, STATUS_NO_KEY is ruled out and the argument checks alone decide the next
    // three results.
    ASSERT_EQ(cryptLoadContext(mac, key, 16), STATUS_OK);
    EXPECT_EQ(cryptMacBufferKeyed(mac, nullptr, 4, out), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptMacBufferKeyed(mac, data, -1, out), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptMacBufferKeyed(mac, data, 4, nullptr), STATUS_BAD_ARG4);
    EXPECT_EQ(cryptDestroyContext(mac), STATUS_OK);
    // A handle whose context is gone gives a different status from handle 0, which was refused
    // above as a bad first argument.
    EXPECT_EQ(cryptMacBufferKeyed(mac, data, 4, out), STATUS_NOT_INITED);
    EXPECT_EQ(cryptDestroyContext(hash), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(cipher), STATUS_OK);
}

} // namespace
