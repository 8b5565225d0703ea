// tests/concurrent_destroy_test.cpp: destroying a context, keyset or certificate while another
// thread is inside a call on it. The call must either finish with the right result before the
// object goes, or be refused; nothing is freed under it. Named Stress* so the ThreadSanitizer
// stage runs it too.
#include "tessera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Family {
    const char* name;
    int algorithm, mode;
};
// The two the fault was seen with first, then one of each other shape.
const Family families[] = {
    {"Blowfish-CBC", ALGO_BLOWFISH, MODE_CBC}, {"3DES-CBC", ALGO_3DES, MODE_CBC},
    {"DES-CFB", ALGO_DES, MODE_CFB},           {"RC4", ALGO_RC4, MODE_STREAM},
    {"IDEA-OFB", ALGO_IDEA, MODE_OFB},         {"SHA-1", ALGO_SHA, MODE_NONE},
};

constexpr int kLength = 256 * 1024; // a call long enough to be caught in the middle

int makeContext(const Family& f) {
    int h = 0;
    if (cryptCreateContextEx(&h, f.algorithm, f.mode, ARG_NO_PARAMETER) != STATUS_OK) return 0;
    if (f.mode == MODE_NONE) return h;
    QueryInfo q;
    EXPECT_EQ(cryptQueryAlgoMode(f.algorithm, f.mode, &q), STATUS_OK);
    Bytes key(static_cast<std::size_t>(q.keySize));
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
    EXPECT_EQ(cryptLoadContext(h, key.data(), q.keySize), STATUS_OK);
    if (f.mode != MODE_ECB && f.mode != MODE_STREAM) {
        const std::uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(cryptLoadIV(h, iv, q.ivSize < 8 ? q.ivSize : 8), STATUS_OK);
    }
    return h;
}

Bytes plaintext() {
    Bytes b(kLength);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    return b;
}

// What one undisturbed call gives: the ciphertext, or for a hash the data unchanged.
Bytes reference(const Family& f) {
    Bytes b = plaintext();
    const int h = makeContext(f);
    EXPECT_EQ(cryptEncrypt(h, b.data(), kLength), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    return b;
}

// One round: `user` encrypts through the handle while `destroyer` destroys it at a random
// moment after the call has begun. `creatorUses`: the creating thread makes the call (the
// owner's uses); otherwise a third thread does.
void round(const Family& f, const Bytes& expected, bool creatorUses, unsigned seed) {
    std::mt19937 rng(seed);
    std::atomic<int> handle{0};
    std::atomic<bool> started{false};
    std::atomic<int> destroyed{1};
    Bytes data = plaintext();
    int status = 0;
    auto use = [&] {
        started.store(true);
        status = cryptEncrypt(handle.load(), data.data(), kLength);
    };
    const auto delay = std::chrono::microseconds(rng() % 400);
    auto destroy = [&] {
        while (!started.load()) std::this_thread::yield();
        std::this_thread::sleep_for(delay);
        destroyed.store(cryptDestroyContext(handle.load()));
    };
    if (creatorUses) {
        std::thread user([&] {
            handle.store(makeContext(f));
            std::thread killer(destroy);
            use();
            killer.join();
        });
        user.join();
    } else {
        handle.store(makeContext(f));
        std::thread killer(destroy);
        std::thread user(use);
        user.join();
        killer.join();
    }
    ASSERT_EQ(destroyed.load(), STATUS_OK) << f.name;
    if (status == STATUS_OK)
        EXPECT_TRUE(data == expected) << f.name << ": a call that succeeded gave wrong output";
    else
        EXPECT_EQ(status, STATUS_NOT_INITED) << f.name;
    EXPECT_EQ(cryptDestroyContext(handle.load()), STATUS_NOT_INITED) << f.name;
}

TEST(StressConcurrentDestroy, ContextDestroyedDuringEncrypt) {
    for (const Family& f : families) {
        if (cryptAlgoAvailable(f.algorithm) != STATUS_OK) continue;
        const Bytes expected = reference(f);
        for (unsigned i = 0; i < 12; ++i) {
            round(f, expected, i % 2 == 0, i);
            if (HasFatalFailure()) return;
        }
    }
}

// Several destroyers race for one handle that threads are using: exactly one destroy succeeds.
TEST(StressConcurrentDestroy, OneOfManyDestroysWins) {
    for (int r = 0; r < 20; ++r) {
        int h = 0;
        ASSERT_EQ(cryptCreateContextEx(&h, ALGO_SHA, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
        std::atomic<int> wins{0}, refused{0}, other{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                const int s = cryptDestroyContext(h);
                (s == STATUS_OK ? wins : s == STATUS_NOT_INITED ? refused : other)++;
            });
        std::atomic<bool> stop{false};
        std::thread hasher([&] {
            std::uint8_t block[64] = {};
            while (!stop.load()) {
                const int s = cryptEncrypt(h, block, 64);
                if (s != STATUS_OK && s != STATUS_NOT_INITED) other++;
                if (s == STATUS_NOT_INITED) break;
            }
        });
        for (auto& t : threads) t.join();
        stop.store(true);
        hasher.join();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(refused.load(), 3);
        EXPECT_EQ(other.load(), 0);
    }
}

// A keyset closed while another thread reads keys from it, and a certificate destroyed while
// another thread exports it: each call completes or is refused.
TEST(StressConcurrentDestroy, KeysetAndCertificate) {
    const std::string ring = TESSERA_TEST_DATA "/keysets/pubring.pgp";
    for (int r = 0; r < 10; ++r) {
        int keyset = 0;
        ASSERT_EQ(cryptExtKeysetOpen(&keyset, ring.c_str(), KEYSET_KEYRING), STATUS_OK);
        std::atomic<int> bad{0};
        std::thread reader([&] {
            for (;;) {
                int context = 0;
                const int s = cryptGetKeyEx(keyset, &context, "bob", ARG_NONE_STRING);
                if (s == STATUS_BAD_ARG1) return; // closed
                // A name search goes on from where the last one stopped, so it may run out.
                if (s == STATUS_NOT_FOUND && context == 0) continue;
                if (s != STATUS_OK || cryptDestroyContext(context) != STATUS_OK) ++bad;
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * r));
        EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
        reader.join();
        EXPECT_EQ(bad.load(), 0);
    }
    std::vector<std::uint8_t> box(10 + 4000);
    const char tag[] = "RAW0";
    std::memcpy(box.data(), tag, 4);
    box[4] = 4000 >> 8;
    box[5] = 4000 & 0xFF;
    for (std::size_t i = 6; i < box.size(); ++i) box[i] = static_cast<std::uint8_t>(i);
    for (int r = 0; r < 10; ++r) {
        int cert = 0;
        ASSERT_EQ(cryptImportCertBounded(box.data(), 4006, &cert), STATUS_OK);
        std::atomic<int> bad{0};
        std::thread exporter([&] {
            std::vector<std::uint8_t> out(box.size());
            for (;;) {
                int length = 0;
                const int s = cryptExportCert(out.data(), &length, cert);
                if (s == STATUS_BAD_ARG3) return; // destroyed
                if (s != STATUS_OK || length != 4006 ||
                    std::memcmp(out.data(), box.data(), 4006) != 0)
                    ++bad;
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(100 * r));
        EXPECT_EQ(cryptDestroyCert(cert), STATUS_OK);
        exporter.join();
        EXPECT_EQ(bad.load(), 0);
    }
}

} // namespace
