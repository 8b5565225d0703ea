// tests/hash_batch_test.cpp: cryptHashBatch against one cryptEncrypt per context: random batches
// over mixed hashes and keyed hashes with differing fills, refusals that change no context,
// contexts named twice, and uses held against a concurrent destroy.
#include "core/memory_testing.h"
#include "core/records.h"
#include "hashes/hashes.h"
#include "hashes/hashes_testing.h"
#include "tessera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

int create(int algorithm, int mode = MODE_NONE) {
    int h = 0;
    EXPECT_EQ(cryptCreateContextEx(&h, algorithm, mode, ARG_NO_PARAMETER), STATUS_OK);
    return h;
}

Bytes valueOf(int handle) {
    QueryInfo q;
    EXPECT_EQ(cryptQueryContext(handle, &q), STATUS_OK);
    return {q.hashValue, q.hashValue + q.blockSize};
}

// Runs f on each multi-buffer kernel the CPU has (the SHA-extension streams, the AVX-512 lanes)
// and with none.
template <class F> void onEveryPath(F f) {
    struct Path {
        const char* name;
        bool streams, lanes;
    };
    for (const Path& p :
         {Path{"SHA-extension streams", true, false}, Path{"AVX-512 lanes", false, true},
          Path{"one context at a time", false, false}}) {
        SCOPED_TRACE(p.name);
        const bool streams = setSha256Streams(p.streams), lanes = setSha256Lanes(p.lanes);
        f();
        (void)setSha256Lanes(lanes);
        (void)setSha256Streams(streams);
    }
}

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// A context fed through cryptHashBatch and its twin fed through cryptEncrypt, made alike.
struct Pair {
    int batch = 0, single = 0;
};

// Mostly the SHA-256 family, so that the multi-buffer lanes fill; every other hash and keyed
// hash besides.
constexpr int kAlgorithms[] = {ALGO_SHA256,      ALGO_HMAC_SHA256, ALGO_SHA224,      ALGO_SHA256,
                               ALGO_HMAC_SHA256, ALGO_HMAC_SHA224, ALGO_SHA256,      ALGO_MD2,
                               ALGO_MD4,         ALGO_MD5,         ALGO_SHA,         ALGO_RIPEMD160,
                               ALGO_SHA384,      ALGO_SHA512,      ALGO_HMAC_MD5,    ALGO_HMAC_SHA,
                               ALGO_HMAC_SHA512, ALGO_HMAC_SHA256, ALGO_HMAC_SHA256, ALGO_SHA256};

// A fresh pair with a random algorithm, key (keyed hashes: 1 to 100 bytes, longer keys than the
// block hashed first) and a random first fill of 0 to 200 bytes.
Pair makePair(std::mt19937& rng) {
    const int algorithm = kAlgorithms[rng() % std::size(kAlgorithms)];
    Pair p{create(algorithm), create(algorithm)};
    if (algorithm >= ALGO_HMAC_MD2) {
        const Bytes key = randomBytes(rng, 1 + rng() % 100);
        EXPECT_EQ(cryptLoadContext(p.batch, key.data(), static_cast<int>(key.size())), STATUS_OK);
        EXPECT_EQ(cryptLoadContext(p.single, key.data(), static_cast<int>(key.size())), STATUS_OK);
    }
    Bytes fill = randomBytes(rng, rng() % 201);
    if (!fill.empty()) {
        EXPECT_EQ(cryptEncrypt(p.batch, fill.data(), static_cast<int>(fill.size())), STATUS_OK);
        EXPECT_EQ(cryptEncrypt(p.single, fill.data(), static_cast<int>(fill.size())), STATUS_OK);
    }
    return p;
}

void destroy(const Pair& p) {
    EXPECT_EQ(cryptDestroyContext(p.batch), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(p.single), STATUS_OK);
}

int randomLength(std::mt19937& rng) {
    switch (rng() % 6) {
    case 0:
        return static_cast<int>(rng() % 64);
    case 1:
        return static_cast<int>(rng() % 300);
    case 2:
        return 64 * static_cast<int>(1 + rng() % 20);
    case 3:
        return static_cast<int>(rng() % 5000);
    case 4:
        return 65536 + static_cast<int>(rng() % 80);
    default:
        return 1 + static_cast<int>(rng() % 3);
    }
}

// Random batches over a pool of pairs: counts 1 to 40, random lengths, some with a context named
// more than once; every so often a completing batch (length 0), after which the completed pairs
// are compared and replaced. Each batch is fed to the twins one cryptEncrypt at a time.
void runRandomBatches(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Pair> pool;
    for (int i = 0; i < 48; ++i) pool.push_back(makePair(rng));
    const Bytes source = randomBytes(rng, 4096 + 65536 + 80); // offsets, then the longest length
    const auto complete = [&](const std::vector<int>& chosen) {
        std::vector<int> handles;
        std::vector<const void*> data;
        std::uint8_t none = 0;
        for (int k : chosen) {
            handles.push_back(pool[k].batch);
            data.push_back(&none);
            ASSERT_EQ(cryptEncrypt(pool[k].single, &none, 0), STATUS_OK);
        }
        ASSERT_EQ(cryptHashBatch(handles.data(), data.data(), 0, static_cast<int>(chosen.size())),
                  STATUS_OK);
        for (int k : chosen) {
            EXPECT_EQ(valueOf(pool[k].batch), valueOf(pool[k].single)) << "seed " << seed;
            destroy(pool[k]);
            pool[k] = makePair(rng);
        }
    };
    for (int round = 0; round < 30; ++round) {
        const int count = 1 + static_cast<int>(rng() % 40);
        const bool repeats = rng() % 4 == 0;
        std::vector<int> chosen;
        std::vector<int> order(pool.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
        std::shuffle(order.begin(), order.end(), rng);
        for (int i = 0; i < count; ++i)
            chosen.push_back(repeats ? static_cast<int>(rng() % pool.size()) : order[i]);
        if (!repeats && rng() % 5 == 0) {
            complete(chosen);
            continue;
        }
        const int length = std::max(1, randomLength(rng)); // length 0: complete() above
        std::vector<int> handles;
        std::vector<const void*> data;
        for (int k : chosen) {
            handles.push_back(pool[k].batch);
            // Any alignment, and the same buffer for several elements at times.
            const std::uint8_t* p = source.data() + rng() % 4096;
            data.push_back(p);
            ASSERT_EQ(cryptEncrypt(pool[k].single, const_cast<std::uint8_t*>(p), length),
                      STATUS_OK);
        }
        ASSERT_EQ(cryptHashBatch(handles.data(), data.data(), length, count), STATUS_OK)
            << "seed " << seed << " round " << round;
    }
    std::vector<int> all(pool.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    complete(std::vector<int>(all.begin(), all.begin() + 40));
    complete(std::vector<int>(all.begin() + 40, all.end()));
    for (const Pair& p : pool) destroy(p);
}

TEST(HashBatch, RandomBatchesAgreeWithOneCallPerContext) {
    onEveryPath([] {
        for (unsigned seed = 1; seed <= 6; ++seed) runRandomBatches(seed);
    });
}

// Equal fills and lengths for every lane: whole 16-lane groups, leftovers of every size, and the
// first block taken from the buffered bytes.
void equalFills() {
    std::mt19937 rng(99);
    const Bytes source = randomBytes(rng, 8192);
    for (int count : {1, 2, 5, 6, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 40}) {
        for (int fill : {0, 1, 55, 63}) {
            std::vector<Pair> pairs;
            std::vector<int> handles;
            std::vector<const void*> data;
            for (int i = 0; i < count; ++i) {
                const int algorithm = i % 3 == 0 ? ALGO_HMAC_SHA256 : ALGO_SHA256;
                Pair p{create(algorithm), create(algorithm)};
                if (algorithm == ALGO_HMAC_SHA256) {
                    const Bytes key = randomBytes(rng, 32);
                    ASSERT_EQ(cryptLoadContext(p.batch, key.data(), 32), STATUS_OK);
                    ASSERT_EQ(cryptLoadContext(p.single, key.data(), 32), STATUS_OK);
                }
                Bytes head = randomBytes(rng, static_cast<std::size_t>(fill));
                if (fill > 0) {
                    ASSERT_EQ(cryptEncrypt(p.batch, head.data(), fill), STATUS_OK);
                    ASSERT_EQ(cryptEncrypt(p.single, head.data(), fill), STATUS_OK);
                }
                pairs.push_back(p);
                handles.push_back(p.batch);
                data.push_back(source.data() + 64 * i + i);
            }
            for (int length : {1, 9, 64, 65, 1000, 4096}) {
                for (int i = 0; i < count; ++i)
                    ASSERT_EQ(cryptEncrypt(pairs[i].single, const_cast<void*>(data[i]), length),
                              STATUS_OK);
                ASSERT_EQ(cryptHashBatch(handles.data(), data.data(), length, count), STATUS_OK);
            }
            std::uint8_t none = 0;
            std::vector<const void*> nothing(static_cast<std::size_t>(count), &none);
            ASSERT_EQ(cryptHashBatch(handles.data(), nothing.data(), 0, count), STATUS_OK);
            for (const Pair& p : pairs) {
                ASSERT_EQ(cryptEncrypt(p.single, &none, 0), STATUS_OK);
                EXPECT_EQ(valueOf(p.batch), valueOf(p.single)) << count << " " << fill;
                destroy(p);
            }
        }
    }
}

TEST(HashBatch, EqualFillsEveryGroupSize) {
    onEveryPath(equalFills);
}

// The message bit count carries from its low word into the high one on the batch path as on the
// one-context path: states set 64 bytes short of the carry, then 128 bytes each.
TEST(HashBatch, BitCountCarries) {
    onEveryPath([] {
        constexpr int kCount = 8;
        int batch[kCount], single[kCount];
        std::uint8_t block[128];
        for (int i = 0; i < 128; ++i) block[i] = static_cast<std::uint8_t>(i);
        const void* data[kCount];
        for (int i = 0; i < kCount; ++i) {
            batch[i] = create(ALGO_SHA256);
            single[i] = create(ALGO_SHA256);
            for (int h : {batch[i], single[i]}) {
                ContextRecord* ctx = nullptr;
                ASSERT_EQ(resolveContext(h, STATUS_BAD_ARG1, &ctx), STATUS_OK);
                static_cast<Sha256State*>(ctx->hashState)->bitCountLow = 0u - 512u;
            }
            data[i] = block;
            ASSERT_EQ(cryptEncrypt(single[i], block, 128), STATUS_OK);
        }
        ASSERT_EQ(cryptHashBatch(batch, data, 128, kCount), STATUS_OK);
        for (int i = 0; i < kCount; ++i) {
            for (int h : {batch[i], single[i]}) ASSERT_EQ(cryptEncrypt(h, block, 0), STATUS_OK);
            EXPECT_EQ(valueOf(batch[i]), valueOf(single[i]));
            EXPECT_EQ(cryptDestroyContext(batch[i]), STATUS_OK);
            EXPECT_EQ(cryptDestroyContext(single[i]), STATUS_OK);
        }
    });
}

// A context named twice takes both buffers in order, as two calls would.
TEST(HashBatch, ContextNamedTwiceTakesBothInOrder) {
    const int a = create(ALGO_SHA256), b = create(ALGO_SHA256), reference = create(ALGO_SHA256);
    char first[100], second[100];
    std::memset(first, 'x', sizeof first);
    std::memset(second, 'y', sizeof second);
    const int handles[] = {a, b, a};
    const void* data[] = {first, second, second};
    ASSERT_EQ(cryptHashBatch(handles, data, 100, 3), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(reference, first, 100), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(reference, second, 100), STATUS_OK);
    char none = 0;
    ASSERT_EQ(cryptEncrypt(a, &none, 0), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(reference, &none, 0), STATUS_OK);
    EXPECT_EQ(valueOf(a), valueOf(reference));
    for (int h : {a, b, reference}) EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// Three good contexts at the front of every refused batch, fed "abc": after the refusal each
// still completes to the digest or tag of "abc" alone.
struct Refusals : testing::Test {
    int good[3] = {};
    int done = 0, doneMac = 0, unkeyed = 0, cipher = 0, null = 0, stale = 0;
    const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    char text[4] = "abc";
    void SetUp() override {
        good[0] = create(ALGO_SHA256);
        good[1] = create(ALGO_HMAC_SHA256);
        good[2] = create(ALGO_MD5);
        ASSERT_EQ(cryptLoadContext(good[1], key, 16), STATUS_OK);
        done = create(ALGO_SHA256);
        ASSERT_EQ(cryptEncrypt(done, text, 0), STATUS_OK);
        doneMac = create(ALGO_HMAC_SHA256);
        ASSERT_EQ(cryptLoadContext(doneMac, key, 16), STATUS_OK);
        ASSERT_EQ(cryptEncrypt(doneMac, text, 0), STATUS_OK);
        unkeyed = create(ALGO_HMAC_SHA256);
        cipher = create(ALGO_DES, MODE_ECB);
        ASSERT_EQ(cryptLoadContext(cipher, key, 8), STATUS_OK);
        null = create(ALGO_NONE);
        stale = create(ALGO_SHA256);
        ASSERT_EQ(cryptDestroyContext(stale), STATUS_OK);
    }
    void TearDown() override {
        for (int h : {good[0], good[1], good[2], done, doneMac, unkeyed, cipher, null})
            EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
    // The good contexts, then `extra`; every element's data "abc".
    int batch(std::vector<int> extra, int length = 3) {
        std::vector<int> handles(std::begin(good), std::end(good));
        handles.insert(handles.end(), extra.begin(), extra.end());
        std::vector<const void*> data(handles.size(), text);
        return cryptHashBatch(handles.data(), data.data(), length,
                              static_cast<int>(handles.size()));
    }
    void expectUnchanged() {
        for (int i = 0; i < 3; ++i) {
            const int algorithm = i == 0 ? ALGO_SHA256 : i == 1 ? ALGO_HMAC_SHA256 : ALGO_MD5;
            const int reference = create(algorithm);
            if (i == 1) {
                ASSERT_EQ(cryptLoadContext(reference, key, 16), STATUS_OK);
            }
            for (int h : {good[i], reference}) {
                ASSERT_EQ(cryptEncrypt(h, text, 3), STATUS_OK);
                ASSERT_EQ(cryptEncrypt(h, text, 0), STATUS_OK);
            }
            EXPECT_EQ(valueOf(good[i]), valueOf(reference)) << i;
            EXPECT_EQ(cryptDestroyContext(reference), STATUS_OK);
        }
    }
};

TEST_F(Refusals, EachRefusalChangesNoContext) {
    struct Case {
        const char* name;
        std::function<int()> call;
        int expected;
    };
    const void* abc[4] = {text, text, text, text};
    const void* withNull[4] = {text, text, text, nullptr};
    const Case cases[] = {
        {"null contexts", [&] { return cryptHashBatch(nullptr, abc, 3, 3); }, STATUS_BAD_ARG1},
        {"null data", [&] { return cryptHashBatch(good, nullptr, 3, 3); }, STATUS_BAD_ARG2},
        {"negative length", [&] { return cryptHashBatch(good, abc, -1, 3); }, STATUS_BAD_ARG3},
        {"count 0", [&] { return cryptHashBatch(good, abc, 3, 0); }, STATUS_BAD_ARG4},
        {"count -1", [&] { return cryptHashBatch(good, abc, 3, -1); }, STATUS_BAD_ARG4},
        {"count over the bound", [&] { return cryptHashBatch(good, abc, 3, HASH_BATCH_MAX + 1); },
         STATUS_BAD_ARG4},
        {"last element's data null",
         [&] {
             const int handles[4] = {good[0], good[1], good[2], good[0]};
             return cryptHashBatch(handles, withNull, 3, 4);
         },
         STATUS_BAD_ARG2},
        {"handle 0", [&] { return batch({0}); }, STATUS_BAD_ARG1},
        {"even handle", [&] { return batch({good[0] + 1}); }, STATUS_BAD_ARG1},
        {"destroyed context", [&] { return batch({stale}); }, STATUS_NOT_INITED},
        {"cipher context", [&] { return batch({cipher}); }, STATUS_NOT_AVAILABLE},
        {"null-algorithm context", [&] { return batch({null}); }, STATUS_NOT_AVAILABLE},
        {"keyed hash without a key", [&] { return batch({unkeyed}); }, STATUS_NO_KEY},
        {"completed hash", [&] { return batch({done}); }, STATUS_COMPLETE},
        {"completed keyed hash", [&] { return batch({doneMac}); }, STATUS_COMPLETE},
        {"named twice, length 0", [&] { return batch({good[1]}, 0); }, STATUS_COMPLETE},
        // Index order: the first refused element gives its status.
        {"stale before unkeyed",
         [&] {
             return batch({stale, unkeyed});
         },
         STATUS_NOT_INITED},
        {"unkeyed before stale",
         [&] {
             return batch({unkeyed, stale});
         },
         STATUS_NO_KEY},
        {"unkeyed before a repeat, length 0",
         [&] {
             return batch({unkeyed, good[0]}, 0);
         },
         STATUS_NO_KEY},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
    expectUnchanged();
}

// Each hash keeps its finished mark in a state record of its own.
TEST_F(Refusals, CompletedContextOfEveryHash) {
    for (int algorithm : {ALGO_MD2, ALGO_MD4, ALGO_MD5, ALGO_SHA, ALGO_RIPEMD160, ALGO_SHA224,
                          ALGO_SHA256, ALGO_SHA384, ALGO_SHA512}) {
        const int completed = create(algorithm);
        ASSERT_EQ(cryptEncrypt(completed, text, 0), STATUS_OK);
        EXPECT_EQ(batch({completed}), STATUS_COMPLETE) << algorithm;
        EXPECT_EQ(cryptDestroyContext(completed), STATUS_OK);
    }
    expectUnchanged();
}

// A key load that fails after the key bytes were taken leaves a keyed hash without a usable key,
// though its state still holds the previous key: refused as cryptEncrypt refuses it.
TEST_F(Refusals, FailedKeyLoadLeavesNoKey) {
    const std::uint8_t other[20] = {9, 9, 9};
    int failures = 0;
    for (long n = 1; n < 50; ++n) {
        setAllocationFaultCountdown(n);
        const int status = cryptLoadContext(good[1], other, 20);
        setAllocationFaultCountdown(0);
        if (status == STATUS_OK) break;
        ++failures;
        EXPECT_EQ(cryptEncrypt(good[1], text, 3), STATUS_NO_KEY);
        EXPECT_EQ(batch({}), STATUS_NO_KEY) << n;
    }
    // A keyed hash's key load allocates nothing (its check value waits for an object that needs
    // it), so no allocation fault can make it fail half way; were one to, the checks above hold.
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(cryptLoadContext(good[1], key, 16), STATUS_OK);
    expectUnchanged();
}

TEST_F(Refusals, TheBoundItselfIsTaken) {
    std::vector<int> handles(HASH_BATCH_MAX, good[0]);
    std::vector<const void*> data(HASH_BATCH_MAX, text);
    ASSERT_EQ(cryptHashBatch(handles.data(), data.data(), 3, HASH_BATCH_MAX), STATUS_OK);
    const int reference = create(ALGO_SHA256);
    for (int i = 0; i < HASH_BATCH_MAX; ++i) ASSERT_EQ(cryptEncrypt(reference, text, 3), STATUS_OK);
    for (int h : {good[0], reference}) ASSERT_EQ(cryptEncrypt(h, text, 0), STATUS_OK);
    EXPECT_EQ(valueOf(good[0]), valueOf(reference));
    EXPECT_EQ(cryptDestroyContext(reference), STATUS_OK);
}

// Batches against destroys on another thread: each call either refuses the destroyed context
// (changing nothing) or hashes all, never touching freed memory (the asan run checks).
TEST(HashBatch, ConcurrentDestroy) {
    constexpr int kRounds = 200;
    std::vector<std::uint8_t> block(4096, 0x5a);
    const auto digest = [&](int length) {
        const int h = create(ALGO_SHA256);
        if (length > 0) {
            EXPECT_EQ(cryptEncrypt(h, block.data(), length), STATUS_OK);
        }
        EXPECT_EQ(cryptEncrypt(h, block.data(), 0), STATUS_OK);
        Bytes value = valueOf(h);
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
        return value;
    };
    const Bytes full = digest(static_cast<int>(block.size())), empty = digest(0);
    for (int round = 0; round < kRounds; ++round) {
        int handles[8];
        for (int& h : handles) h = create(ALGO_SHA256);
        std::atomic<bool> go{false};
        std::thread destroyer([&] {
            while (!go.load()) std::this_thread::yield();
            EXPECT_EQ(cryptDestroyContext(handles[7]), STATUS_OK);
        });
        const void* data[8];
        for (auto& d : data) d = block.data();
        go.store(true);
        const int status = cryptHashBatch(handles, data, static_cast<int>(block.size()), 8);
        destroyer.join();
        // Refused: nothing hashed; taken: every context has the block.
        ASSERT_TRUE(status == STATUS_OK || status == STATUS_NOT_INITED) << status;
        const Bytes& expected = status == STATUS_OK ? full : empty;
        for (int i = 0; i < 7; ++i) {
            ASSERT_EQ(cryptEncrypt(handles[i], block.data(), 0), STATUS_OK);
            EXPECT_EQ(valueOf(handles[i]), expected);
            EXPECT_EQ(cryptDestroyContext(handles[i]), STATUS_OK);
        }
    }
}

} // namespace
