// tests/stress_test.cpp: many threads creating, using and destroying their own contexts of every
// family, with keysets and the random pool in use, and stale handles from other threads.
#include "pkc_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs eight threads through the same mix of ciphers, hashes, key exchange, signatures and keyring
// reads, counting results that differ from what a correct library returns. Each thread calls round
// with its own seed, then walks a keyring through a keyset it opened itself. Threads share one RSA
// record, built before they start, an atomic failure count read after the joins, and this
// variable, through which a handle destroyed in one thread is tried in another.
std::atomic<int> lastDestroyed{0}; // a handle another thread destroyed a moment ago

// One round of each family; returns the number of unexpected results.
int round(int seed, const PkcComponents* rsa) {
    int bad = 0;
    // The line arrives as an argument because __LINE__ written inside the lambda would name the
    // lambda itself; the macro expands at each call site. A failure is only counted, so the round
    // still reaches its destroy calls.
    auto expectAt = [&](bool ok, int line) {
        if (!ok) {
            ++bad;
            ADD_FAILURE_AT(__FILE__, line) << "seed " << seed;
        }
    };
#define expect(ok) expectAt((ok), __LINE__)
    // 64 bytes is a multiple of 8, so one length suits the ECB, CBC and PCBC entries as well as
    // the stream-like modes. Each cipher encrypts what the previous one left here.
    Bytes data(64);
    const int ciphers[][2] = {
        {ALGO_DES, MODE_CBC},   {ALGO_3DES, MODE_CFB},     {ALGO_IDEA, MODE_OFB},
        {ALGO_RC2, MODE_ECB},   {ALGO_RC4, MODE_STREAM},   {ALGO_RC5, MODE_PCBC},
        {ALGO_SAFER, MODE_CBC}, {ALGO_BLOWFISH, MODE_CBC}, {ALGO_MDCSHS, MODE_CFB}};
    for (const auto& c : ciphers) {
        if (cryptAlgoAvailable(c[0]) != STATUS_OK) continue;
        int h = 0;
        QueryInfo q;
        expect(cryptQueryAlgoMode(c[0], c[1], &q) == STATUS_OK);
        expect(cryptCreateContextEx(&h, c[0], c[1], ARG_NO_PARAMETER) == STATUS_OK);
        // The length comes from the query, so one loop fits ciphers with different key sizes. With
        // seed 101 the key starts 104, 133, 162, and the cast wraps values past 255.
        Bytes k(static_cast<std::size_t>(q.keySize));
        for (std::size_t i = 0; i < k.size(); ++i)
            k[i] = static_cast<std::uint8_t>(seed + 29 * i + 3);
        expect(cryptLoadContext(h, k.data(), q.keySize) == STATUS_OK);
        expect(cryptEncrypt(h, data.data(), 64) == STATUS_OK); // an automatic IV where needed
        expect(cryptDestroyContext(h) == STATUS_OK);
        // Stored after the destroy has returned, so a thread that loads this number gets a handle
        // that was already invalid.
        lastDestroyed.store(h);
    }
    for (int hash : {ALGO_MD2, ALGO_MD4, ALGO_MD5, ALGO_SHA, ALGO_RIPEMD160}) {
        int h = 0;
        QueryInfo q;
        expect(cryptCreateContextEx(&h, hash, MODE_NONE, ARG_NO_PARAMETER) == STATUS_OK);
        // The zero-length call ends the hash input, so it must follow the data and precede the
        // query.
        expect(cryptEncrypt(h, data.data(), 64) == STATUS_OK &&
               cryptEncrypt(h, data.data(), 0) == 0);
        expect(cryptQueryContext(h, &q) == STATUS_OK);
        expect(cryptDestroyContext(h) == STATUS_OK);
    }
    // Derivation, key generation, key exchange and a signature.
    int kek = 0, session = 0, imported = 0, sha = 0;
    expect(cryptCreateContextEx(&kek, ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER) == STATUS_OK);
    expect(cryptDeriveKeyEx(kek, "phrase", 6, ALGO_SHA, 10) == STATUS_OK);
    expect(cryptCreateContextEx(&session, ALGO_DES, MODE_CBC, ARG_NO_PARAMETER) == STATUS_OK);
    expect(cryptGenerateContextEx(session, -1) == STATUS_OK);
    Bytes object(512);
    // The export sets length, which then bounds the import; the signature below reuses both the
    // buffer and the variable.
    int length = 0;
    expect(cryptExportKey(object.data(), &length, kek, session) == STATUS_OK);
    // The import creates a context of its own, which is why imported is destroyed with the others
    // below.
    expect(cryptImportKeyBounded(object.data(), length, kek, &imported) == STATUS_OK);
    int rsaContext = 0;
    expect(cryptCreateContextEx(&rsaContext, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER) == STATUS_OK);
    // The RSA key is a record of components rather than a byte string, so 0 stands where a byte
    // length would go.
    expect(cryptLoadContext(rsaContext, rsa, 0) == STATUS_OK);
    expect(cryptCreateContextEx(&sha, ALGO_SHA, MODE_NONE, ARG_NO_PARAMETER) == STATUS_OK);
    // No data precedes the zero-length call, so the signature covers the hash of an empty message.
    expect(cryptEncrypt(sha, data.data(), 0) == STATUS_OK);
    expect(cryptCreateSignature(object.data(), &length, rsaContext, sha) == STATUS_OK);
    expect(cryptCheckSignatureBounded(object.data(), length, rsaContext, sha) == STATUS_OK);
    for (int h : {kek, session, imported, rsaContext, sha}) expect(cryptDestroyContext(h) == 0);
    // Random bytes, and a stale handle of this or another thread.
    expect(getRandomByte() >= 0);
    // Zero means that no cipher context has been destroyed yet, so there is nothing to try. The
    // check relies on handle numbers not being reissued at once: a live context under the same
    // number would give another status.
    const int stale = lastDestroyed.load();
    unsigned char b[8] = {};
    expect(stale == 0 || cryptEncrypt(stale, b, 8) == STATUS_NOT_INITED);
#undef expect
    return bad;
}

TEST(Stress, ThreadsEachWithTheirOwnContexts) {
    // Both pool calls finish on the main thread before a worker needs random bytes, and a failure
    // stops the test here.
    ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
    ASSERT_EQ(randomFlush(), STATUS_OK);
    auto rsa = pkctest::rsaRecord(pkctest::rsaKey(512), pkctest::RsaForm::opensslOrder);
    const std::string keyring =
        std::string(TESSERA_TEST_DATA) + "/keyrings/mibench-pgp263i/pubring.pgp";
    const int threads = 8, rounds = 12;
    std::atomic<int> bad{0};
    std::vector<std::thread> pool;
    // t is captured by value because the loop changes it while the threads run. The locals
    // captured by reference stay valid because the joins come before the end of the test.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                // Thread 3 in round 5 gets seed 305; seeds stay distinct while rounds is at most
                // 100.
                bad += round(t * 100 + r, rsa.get());
                // Each thread its own keyset: open, read every key, close.
                int keyset = 0;
                if (cryptExtKeysetOpen(&keyset, keyring.c_str(), KEYSET_KEYRING) == STATUS_OK) {
                    for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT) {
                        int key = 0;
                        if (cryptGetKeyEx(keyset, &key, request, ARG_NONE_STRING) != STATUS_OK)
                            break;
                        bad += cryptDestroyContext(key) == STATUS_OK ? 0 : 1;
                    }
                    bad += cryptKeysetClose(keyset) == STATUS_OK ? 0 : 1;
                    // A second close of the same handle must be refused as a bad first argument.
                    bad += cryptKeysetClose(keyset) == STATUS_BAD_ARG1 ? 0 : 1;
                }
            }
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
