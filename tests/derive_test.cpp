// tests/derive_test.cpp: cryptDeriveKeyEx: argument checks and limits, and the derived keys
// against an independent computation of the iterated hash with OpenSSL's digests.
#include "support/cipher_support.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::Context;
using Bytes = std::vector<std::uint8_t>;

// Derives keys from one shared pass phrase through cryptDeriveKeyEx and reads the context record
// to see which key, hash and iteration count were stored. The expected keys come from reference(),
// which repeats the iterated hash with OpenSSL's digests over a header that the tests write out
// byte by byte. One test walks the capability rows with their own key sizes; the last one swaps in
// a widened row, so that a key spans several digests.
const char phrase[] = "correct horse battery staple";
// sizeof counts the terminating zero, so one is taken off, which leaves 28 characters.
constexpr int phraseLength = sizeof phrase - 1;

TEST(Derive, ArgumentsAndLimits) {
    Context des, sha;
    ASSERT_EQ(des.create(ALGO_DES, MODE_CBC), STATUS_OK);
    ASSERT_EQ(sha.create(ALGO_SHA, MODE_NONE), STATUS_OK);
    // In hash and iterations, -1 asks for the default. The digit in a BAD_ARG status is the
    // position of the refused argument, from the handle (1) to the iteration count (5).
    struct Case {
        const char* label;
        int handle;
        const void* phrase;
        int length, hash, iterations, status;
    } cases[] = {
        {"even handle", 2, phrase, phraseLength, -1, -1, STATUS_BAD_ARG1},
        {"null phrase", des.handle, nullptr, phraseLength, -1, -1, STATUS_BAD_ARG2},
        {"empty phrase", des.handle, phrase, 0, -1, -1, STATUS_BAD_ARG3},
        {"negative length", des.handle, phrase, -3, -1, -1, STATUS_BAD_ARG3},
        {"no such algorithm", des.handle, phrase, phraseLength, 50, -1, STATUS_BAD_ARG4},
        {"out of range", des.handle, phrase, phraseLength, ALGO_LAST + 1, -1, STATUS_BAD_ARG4},
        {"zero iterations", des.handle, phrase, phraseLength, -1, 0, STATUS_BAD_ARG5},
        {"too many iterations", des.handle, phrase, phraseLength, -1, 20001, STATUS_BAD_ARG5},
        {"the limit", des.handle, phrase, phraseLength, -1, 20000, STATUS_OK},
        {"defaults", des.handle, phrase, phraseLength, -1, -1, STATUS_OK},
        {"a hash context", sha.handle, phrase, phraseLength, -1, -1, STATUS_NOT_AVAILABLE},
        {"a cipher as hash", des.handle, phrase, phraseLength, ALGO_DES, -1, STATUS_ERROR},
        {"a keyed hash as hash", des.handle, phrase, phraseLength, ALGO_HMAC_SHA256, -1,
         STATUS_ERROR},
    };
    // Most rows share the des context and their order matters: the limit row asks for 20000
    // iterations, the defaults row after it replaces them, and the refused rows that follow must
    // leave the record alone. The checks below the loop therefore expect 100, not 20000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cryptDeriveKeyEx(c.handle, c.phrase, c.length, c.hash, c.iterations), c.status);
    }
    // The defaults are recorded, and the context is keyed without an IV.
    const ContextRecord* r = des.record();
    EXPECT_EQ(r->derivationIterations, 100);
    EXPECT_EQ(r->derivationHash, ALGO_SHA);
    EXPECT_EQ(r->keyLength, 8);
    std::uint8_t data[8] = {};
    // The missing IV is reported, not a missing key: the derivation loaded the key, but CBC still
    // needs cryptLoadIV.
    EXPECT_EQ(cryptDecrypt(des.handle, data, 8), STATUS_NO_IV);
    // A dead handle.
    Context gone;
    ASSERT_EQ(gone.create(ALGO_DES, MODE_ECB), STATUS_OK);
    // The number is kept apart from the wrapper, whose own copy is zeroed once the context has
    // been destroyed by hand.
    const int h = gone.handle;
    ASSERT_EQ(cryptDestroyContext(h), STATUS_OK);
    gone.handle = 0;
    EXPECT_EQ(cryptDeriveKeyEx(h, phrase, phraseLength, -1, -1), STATUS_NOT_INITED);
}

TEST(Derive, TheNullHashGivesAZeroKey) {
    if (cryptAlgoAvailable(ALGO_BLOWFISH) != STATUS_OK) GTEST_SKIP() << "Blowfish not built";
    Context c;
    ASSERT_EQ(c.create(ALGO_BLOWFISH, MODE_CBC), STATUS_OK);
    ASSERT_EQ(cryptDeriveKeyEx(c.handle, phrase, phraseLength, ALGO_NONE, 3), STATUS_OK);
    EXPECT_EQ(Bytes(c.record()->key, c.record()->key + 16), Bytes(16, 0));
    // For DES the zero key is weak: the load's status comes back and nothing is recorded.
    Context d;
    ASSERT_EQ(d.create(ALGO_DES, MODE_CBC), STATUS_OK);
    EXPECT_EQ(cryptDeriveKeyEx(d.handle, phrase, phraseLength, ALGO_NONE, 3), STATUS_WEAK_KEY);
    EXPECT_EQ(d.record()->keyLoaded, 0);
    // Zero, not the 3 asked for: the count is not recorded when the key load fails.
    EXPECT_EQ(d.record()->derivationIterations, 0);
}

TEST(Derive, KeysDependOnAlgorithmAndMode) {
    // The key is returned as a copy because the context goes out of scope with the lambda. EXPECT
    // is used since ASSERT returns without a value, which a function returning Bytes cannot do.
    auto derived = [](int algorithm, int mode) {
        Context c;
        EXPECT_EQ(c.create(algorithm, mode), STATUS_OK);
        EXPECT_EQ(cryptDeriveKeyEx(c.handle, phrase, phraseLength, -1, -1), STATUS_OK);
        return Bytes(c.record()->key, c.record()->key + c.record()->keyLength);
    };
    const Bytes cbc = derived(ALGO_DES, MODE_CBC);
    EXPECT_EQ(derived(ALGO_DES, MODE_CBC), cbc);
    EXPECT_NE(derived(ALGO_DES, MODE_CFB), cbc);
    Bytes triple = derived(ALGO_3DES, MODE_CBC); // another algorithm, another header
    // Plain triple DES has a 16-byte key; cutting it to 8 keeps a mere difference in length from
    // satisfying the comparison.
    triple.resize(8);
    EXPECT_NE(triple, cbc);
}

// The derivation from its definition: A = H(record header with the pass phrase's length, then
// the pass phrase); per iteration and key block, A = H(A), B = H(A, pass phrase), key ^= B.
Bytes reference(const EVP_MD* md, const Bytes& header, const Bytes& pass, int k, int iterations) {
    // Hashes the two inputs as one run of bytes, so an empty second input gives plain H(A).
    auto h = [&](const Bytes& a, const Bytes& b) {
        Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, a.data(), a.size());
        EVP_DigestUpdate(ctx, b.data(), b.size());
        EVP_DigestFinal_ex(ctx, out.data(), nullptr);
        EVP_MD_CTX_free(ctx);
        return out;
    };
    Bytes a = h(header, pass);
    Bytes key(static_cast<std::size_t>(k), 0);
    for (int i = 0; i < iterations; ++i)
        for (std::size_t p = 0; p < key.size(); p += a.size()) {
            // A runs on through blocks and iterations without being reset. An 8-byte key under
            // SHA-1 needs one block per iteration, so seven iterations XOR together the first 8
            // bytes of seven B digests.
            a = h(a, {});
            const Bytes b = h(a, pass);
            // The second bound drops the tail of a digest that is longer than the rest of the key.
            for (std::size_t j = 0; j < a.size() && p + j < key.size(); ++j) key[p + j] ^= b[j];
        }
    return key;
}

TEST(Derive, MatchesAnIndependentComputation) {
    const struct {
        int algorithm;
        const char* name;
    } hashes[] = {{ALGO_SHA, "SHA1"}, {ALGO_MD5, "MD5"}, {ALGO_RIPEMD160, "RIPEMD160"}};
    const Bytes pass(phrase, phrase + phraseLength);
    // Counts the combinations compared, so that the test cannot pass when every row or hash was
    // skipped.
    int checked = 0;
    for (const AlgorithmCapability* row = firstRow(); row != nullptr; row = row->next) {
        if (row->mode < MODE_STREAM || row->mode > MODE_PCBC) continue;
        for (const auto& hash : hashes) {
            EVP_MD* md = EVP_MD_fetch(nullptr, hash.name, nullptr);
            // A digest can be missing on either side. EVP_MD_free accepts null, so both cases
            // leave by the same path.
            if (md == nullptr || cryptAlgoAvailable(hash.algorithm) != STATUS_OK) {
                EVP_MD_free(md);
                continue;
            }
            SCOPED_TRACE(testing::Message()
                         << row->algorithmName << "/" << row->modeName << " " << hash.name);
            Context c;
            ASSERT_EQ(c.create(row->algorithm, row->mode), STATUS_OK);
            // Plain init: the header has no parameter group; the ciphers whose init leaves the
            // options unmarked have no header at all.
            Bytes header;
            if (c.record()->defaultParams) {
                // The second byte counts what follows it: two three-byte groups, the two bytes
                // before the phrase and the phrase itself, 8 + 28 = 36. The phrase is not appended
                // here because reference() hashes it right after the header.
                header = {0x30,
                          static_cast<std::uint8_t>(8 + phraseLength),
                          0x0A,
                          0x01,
                          static_cast<std::uint8_t>(row->algorithm),
                          0x0A,
                          0x01,
                          static_cast<std::uint8_t>(row->mode),
                          0x04,
                          static_cast<std::uint8_t>(phraseLength)};
            }
            const int iterations = 7;
            ASSERT_EQ(cryptDeriveKeyEx(c.handle, phrase, phraseLength, hash.algorithm, iterations),
                      STATUS_OK);
            Bytes expected = reference(md, header, pass, row->keySize, iterations);
            Bytes got(c.record()->key, c.record()->key + c.record()->keyLength);
            if (row->algorithm == ALGO_DES || row->algorithm == ALGO_3DES) // parity corrected
                for (std::size_t i = 0; i < got.size(); ++i) {
                    // The load may have changed the low bit of a byte, for example 0x22 to 0x23,
                    // so that bit is cleared on both sides.
                    got[i] &= 0xFE;
                    expected[i] &= 0xFE;
                }
            EXPECT_EQ(got, expected);
            EXPECT_EQ(c.record()->derivationHash, hash.algorithm);
            EXPECT_EQ(c.record()->derivationIterations, iterations);
            ++checked;
            EVP_MD_free(md);
        }
    }
    EXPECT_GT(checked, 0);
}

} // namespace

namespace {

// No built-in cipher but MDC/SHS takes a key longer than a digest, so a DES context is given a
// widened row: 64-byte keys, no key setup. SHA-1 fills it block by block (0, 20, 40, the last
// block taking 4 bytes); MD5 takes four whole digests.
TEST(Derive, KeysLongerThanOneDigestFillEveryBlock) {
    const Bytes pass(phrase, phrase + phraseLength);
    const struct {
        int algorithm;
        const char* name;
    } hashes[] = {{ALGO_SHA, "SHA1"}, {ALGO_MD5, "MD5"}};
    for (const auto& hash : hashes) {
        SCOPED_TRACE(hash.name);
        Context c;
        ASSERT_EQ(c.create(ALGO_DES, MODE_CBC), STATUS_OK);
        ContextRecord* r = c.record();
        // The row is copied and changed locally, so other contexts keep using the unchanged one.
        AlgorithmCapability wide = *r->capability;
        wide.keySize = wide.maxKeySize = 64;
        wide.getKeySize = nullptr;
        // Accepting the key untouched also leaves out DES parity correction, so the bytes can be
        // compared in full.
        wide.initKey = [](ContextRecord*) { return STATUS_OK; };
        const AlgorithmCapability* saved = r->capability;
        r->capability = &wide;
        const int status = cryptDeriveKeyEx(c.handle, phrase, phraseLength, hash.algorithm, 5);
        const Bytes got(r->key, r->key + r->keyLength);
        // The saved row goes back before any assertion can return, because wide is destroyed
        // before the context is.
        r->capability = saved;
        ASSERT_EQ(status, STATUS_OK);
        // The header still names DES and CBC: widening the row changes its sizes, not its
        // algorithm or mode.
        const Bytes header = {0x30,     static_cast<std::uint8_t>(8 + phraseLength),
                              0x0A,     0x01,
                              ALGO_DES, 0x0A,
                              0x01,     MODE_CBC,
                              0x04,     static_cast<std::uint8_t>(phraseLength)};
        EVP_MD* md = EVP_MD_fetch(nullptr, hash.name, nullptr);
        ASSERT_NE(md, nullptr);
        // Both digests need four blocks for 64 bytes, so five iterations rehash A twenty times.
        EXPECT_EQ(got, reference(md, header, pass, 64, 5));
        EVP_MD_free(md);
    }
}

} // namespace
