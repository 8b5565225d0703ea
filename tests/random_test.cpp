// tests/random_test.cpp: the random pool (adding, mixing, the seeding rule, the slow-poll thread)
// and its output generator: what its outputs do not reveal, reseeding, the system source's role,
// threads and fork.
#include "core/hooks.h"
#include "random/random.h"
#include "random/random_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// An independent FIPS 180 compression (SHA as first published: no rotation in the schedule),
// checked below against the published digest of "abc".
void referenceCompress(std::uint32_t h[5], const std::uint8_t block[64], bool bigEndian) {
    auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        const std::uint8_t* p = block + 4 * i;
        w[i] = bigEndian ? (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                            std::uint32_t(p[2]) << 8 | p[3])
                         : (std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 |
                            std::uint32_t(p[1]) << 8 | p[0]);
    }
    for (int i = 16; i < 80; ++i) w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f = i < 20   ? ((b & c) | (~b & d))
                          : i < 40 ? (b ^ c ^ d)
                          : i < 60 ? ((b & c) | (b & d) | (c & d))
                                   : (b ^ c ^ d);
        std::uint32_t k = i < 20   ? 0x5A827999u
                          : i < 40 ? 0x6ED9EBA1u
                          : i < 60 ? 0x8F1BBCDCu
                                   : 0xCA62C1D6u;
        std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

using PoolBytes = std::array<std::uint8_t, RANDOM_POOL_ALLOCATION>;

// The pool's mixing pass written out from its description, over a copy.
PoolBytes referenceMix(PoolBytes p) {
    for (int window = 0; window < 256; window += 20) {
        std::uint8_t block[64];
        for (int i = 0; i < 64; ++i) block[i] = p[(window + i) % 256];
        std::uint32_t h[5];
        for (int i = 0; i < 5; ++i) {
            const std::uint8_t* q = &p[window + 4 * i];
            h[i] = std::uint32_t(q[3]) << 24 | std::uint32_t(q[2]) << 16 |
                   std::uint32_t(q[1]) << 8 | q[0];
        }
        referenceCompress(h, block, false);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 4; ++j)
                p[window + 4 * i + j] = static_cast<std::uint8_t>(h[i] >> (8 * j));
    }
    return p;
}

RandomPoolView view() {
    RandomPoolView v;
    randomTestView(&v);
    return v;
}

PoolBytes bytesOf(const RandomPoolView& v) {
    PoolBytes p;
    std::memcpy(p.data(), v.bytes, p.size());
    return p;
}

struct NoSystemSource { // the operating system's source switched off for the scope
    NoSystemSource() { randomTestSetOsSource(false); }
    ~NoSystemSource() { randomTestSetOsSource(true); }
};

// A pool created from host data only, with the system source off: no poll runs and no system
// bytes go in, so its contents are known exactly (and it is not seeded).
void freshPool(const std::vector<std::uint8_t>& seed) {
    NoSystemSource off;
    ASSERT_EQ(endRandom(), STATUS_OK);
    ASSERT_FALSE(view().exists);
    ASSERT_EQ(cryptAddRandom(seed.data(), static_cast<int>(seed.size())), STATUS_OK);
}

// A new pool as a caller gets it: system bytes at creation (so seeded), then host data.
void seededPool(const std::vector<std::uint8_t>& seed) {
    ASSERT_EQ(endRandom(), STATUS_OK);
    ASSERT_EQ(cryptAddRandom(seed.data(), static_cast<int>(seed.size())), STATUS_OK);
    ASSERT_EQ(view().status, STATUS_OK);
}

std::vector<std::uint8_t> draw(int n) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < n; ++i) {
        const int b = getRandomByte();
        EXPECT_GE(b, 0);
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

struct SlowPollHold { // holds slow-poll threads at their end for the scope
    SlowPollHold() { randomTestHoldSlowPoll(true); }
    ~SlowPollHold() {
        randomTestHoldSlowPoll(false);
        (void)randomFlush();
    }
};

// Waits (bounded) until a slow poll is seen running.
bool slowPollSeenActive() {
    for (int i = 0; i < 2000; ++i) {
        if (view().slowPollActive) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(RandomPool, ReferenceCompressionMatchesPublishedDigest) {
    // "abc" under SHA (FIPS 180, 1993): 0164B8A9 14CD2A5E 74C4F7FF 082C4D97 F1EDF880.
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    referenceCompress(h, block, true);
    const std::uint32_t expected[5] = {0x0164B8A9, 0x14CD2A5E, 0x74C4F7FF, 0x082C4D97, 0xF1EDF880};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(h[i], expected[i]) << i;
}

TEST(RandomPool, AddRandomChecksArgumentsBeforeCreatingThePool) {
    ASSERT_EQ(endRandom(), STATUS_OK);
    const std::uint8_t data[1] = {1};
    struct Case {
        const void* buffer;
        int length, status;
    } cases[] = {{nullptr, 0, STATUS_BAD_ARG1},  {data, 0, STATUS_BAD_ARG2},
                 {data, -1, STATUS_BAD_ARG2},    {data, -2, STATUS_BAD_ARG2},
                 {nullptr, -3, STATUS_BAD_ARG1}, {nullptr, 1, STATUS_BAD_ARG1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(cryptAddRandom(c.buffer, c.length), c.status);
        EXPECT_FALSE(view().exists);
    }
}

TEST(RandomPool, HostDataAloneNeverSeeds) {
    const long slowBefore = view().slowPollsStarted;
    freshPool({0x42});
    randomTestSetFastPollCount(0);
    RandomPoolView v = view();
    EXPECT_EQ(v.status, STATUS_NO_RANDOM);
    EXPECT_EQ(v.writePos, 1);
    EXPECT_EQ(v.bytes[0], 0x42); // a new pool is zero, so the first addition shows as it is
    EXPECT_EQ(getRandomByte(), STATUS_NO_RANDOM);
    v = view();
    EXPECT_EQ(v.fastPollCount, 0);
    EXPECT_EQ(v.slowPollsStarted, slowBefore);
    EXPECT_FALSE(v.generatorReady);
}

// Clocks, counters and system tables never seed the pool: only the system's source does, and a
// new pool takes RANDOM_OS_SEED_BYTES from it at once.
TEST(RandomPool, OnlyTheSystemSourceSeeds) {
    {
        NoSystemSource off;
        ASSERT_EQ(endRandom(), STATUS_OK);
        randomTestSetFastPollCount(0);
        for (int poll = 1; poll <= 5; ++poll) {
            ASSERT_EQ(cryptAddRandom(nullptr, -1), STATUS_OK);
            const RandomPoolView before = view();
            EXPECT_EQ(before.status, STATUS_NO_RANDOM) << poll;
            EXPECT_EQ(getRandomByte(), STATUS_NO_RANDOM);
            const RandomPoolView after = view(); // an unseeded pool consumes nothing
            EXPECT_EQ(after.writePos, before.writePos);
            EXPECT_EQ(bytesOf(after), bytesOf(before));
        }
        ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK); // the slow poll's tables alone
        ASSERT_EQ(randomFlush(), STATUS_OK);
        EXPECT_EQ(view().status, STATUS_NO_RANDOM);
        EXPECT_EQ(view().osBytes, 0);
    }
    ASSERT_EQ(endRandom(), STATUS_OK);
    ASSERT_EQ(cryptAddRandom(nullptr, -1), STATUS_OK);
    EXPECT_GE(view().osBytes, RANDOM_OS_SEED_BYTES);
    EXPECT_EQ(view().status, STATUS_OK);
    EXPECT_GE(getRandomByte(), 0);
}

TEST(RandomPool, AddingWrapsWithAMixAt256) {
    std::vector<std::uint8_t> seed(256);
    for (int i = 0; i < 256; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 3);
    freshPool(seed);
    RandomPoolView full = view();
    EXPECT_EQ(full.writePos, 256);
    EXPECT_EQ(full.readPos, 0);
    EXPECT_EQ(std::memcmp(full.bytes, seed.data(), 256), 0);

    // Adding is addition modulo 256, not replacement or exclusive-or.
    const std::uint8_t more = 0xF0;
    ASSERT_EQ(cryptAddRandom(&more, 1), STATUS_OK);
    PoolBytes expected = referenceMix(bytesOf(full));
    expected[0] = static_cast<std::uint8_t>(expected[0] + more);
    const RandomPoolView after = view();
    EXPECT_EQ(after.writePos, 1);
    EXPECT_EQ(after.readPos, 0);
    EXPECT_EQ(bytesOf(after), expected);
}

TEST(RandomPool, MixFollowsTheWindowsAndChangesEveryWindow) {
    freshPool({1, 2, 3});
    const PoolBytes before = bytesOf(view());
    randomTestMix();
    const PoolBytes once = bytesOf(view());
    EXPECT_EQ(once, referenceMix(before));
    randomTestMix();
    const PoolBytes twice = bytesOf(view());
    EXPECT_EQ(twice, referenceMix(once));
    for (int window = 0; window < 260; window += 20)
        EXPECT_NE(std::memcmp(&once[window], &twice[window], 20), 0) << window;
}

// The attack on a generator whose output is its pool: take 257 consecutive bytes as the pool,
// mix it as the pool would, and predict the next 240. Against the output generator about one
// byte in 256 matches by chance; none of the output shows the pool either.
TEST(RandomPool, OutputsDoNotPredictTheNext) {
    seededPool({9, 8, 7});
    const std::vector<std::uint8_t> out = draw(257 + 240);
    PoolBytes guess{};
    std::memcpy(guess.data(), out.data(), 257);
    const PoolBytes predicted = referenceMix(guess);
    int matches = 0;
    for (int i = 0; i < 240; ++i) matches += predicted[static_cast<std::size_t>(i)] == out[257 + i];
    EXPECT_LT(matches, 12);
    const RandomPoolView v = view();
    for (std::size_t i = 0; i + 8 <= out.size(); ++i)
        for (int j = 0; j + 8 <= RANDOM_POOL_BYTES; ++j)
            ASSERT_NE(std::memcmp(&out[i], &v.bytes[j], 8), 0) << i << "/" << j;
}

// The generator reseeds itself from the pool and the system's source every 2^20 bytes.
TEST(RandomPool, GeneratorReseedsAfterTwoToTheTwentyBytes) {
    seededPool({5});
    (void)draw(1);
    EXPECT_TRUE(view().generatorReady);
    const long osBefore = view().osBytes;
    std::uint8_t key[64];
    for (std::uint64_t total = 0; total < RANDOM_RESEED_BYTES + 4096; total += sizeof key)
        ASSERT_EQ(drawKeyPairBytes(key, sizeof key), STATUS_OK);
    const RandomPoolView v = view();
    EXPECT_LT(v.generated, RANDOM_RESEED_BYTES);
    EXPECT_GT(v.generated, 0u);
    EXPECT_EQ(v.osBytes, osBefore); // the reseed's system bytes go to the generator, not the pool
    // A key draw's generator likewise.
    for (std::uint64_t total = 0; total < RANDOM_RESEED_BYTES + 4096; total += sizeof key)
        ASSERT_EQ(drawKeyMaterial(key, sizeof key), STATUS_OK);
    EXPECT_LT(randomTestKeyGenerated(), RANDOM_RESEED_BYTES);
    EXPECT_GT(randomTestKeyGenerated(), 0u);
    EXPECT_EQ(view().osBytes, osBefore);
}

TEST(RandomPool, KeyMaterialComesFromTheGeneratorNotThePool) {
    seededPool({0x11, 0x22});
    (void)draw(3);
    std::uint8_t key[RANDOM_MAX_DRAW_BYTES];
    ASSERT_EQ(drawKeyMaterial(key, RANDOM_MAX_DRAW_BYTES), STATUS_OK);
    const RandomPoolView v = view();
    for (std::size_t i = 0; i + 8 <= sizeof key; ++i)
        for (int j = 0; j + 8 <= RANDOM_POOL_BYTES; ++j)
            ASSERT_NE(std::memcmp(&key[i], &v.bytes[j], 8), 0) << i << "/" << j;
    const std::vector<std::uint8_t> served = draw(RANDOM_MAX_DRAW_BYTES);
    EXPECT_NE(std::memcmp(served.data(), key, sizeof key), 0);

    std::uint8_t unused[1];
    EXPECT_EQ(drawKeyMaterial(unused, RANDOM_MAX_DRAW_BYTES + 1), STATUS_BAD_ARG2);
    EXPECT_EQ(drawKeyMaterial(unused, -1), STATUS_BAD_ARG2);
}

// Each byte leaves the output block once: what was handed out is zero in the block at once, the
// rest is still there and is what comes next, and a new block is never the one before.
TEST(RandomPool, ServedBytesAreWipedFromTheOutputBlock) {
    seededPool({0x33});
    const std::vector<std::uint8_t> first = draw(5);
    const RandomPoolView a = view();
    ASSERT_EQ(a.served, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a.block[i], 0) << i;
    std::uint8_t key[RANDOM_MAX_DRAW_BYTES];
    ASSERT_EQ(drawKeyPairBytes(key, sizeof key), STATUS_OK);
    EXPECT_EQ(std::memcmp(key, a.block + 5, sizeof key), 0);
    const RandomPoolView b = view();
    ASSERT_EQ(b.served, 5 + RANDOM_MAX_DRAW_BYTES);
    for (int i = 0; i < b.served; ++i) ASSERT_EQ(b.block[i], 0) << i;
    EXPECT_EQ(std::memcmp(b.block + b.served, a.block + b.served,
                          static_cast<std::size_t>(RANDOM_OUTPUT_BLOCK - b.served)),
              0);
    // The rest of this block, then the next one: different, and nothing of it zero for long.
    const std::vector<std::uint8_t> rest = draw(RANDOM_OUTPUT_BLOCK - b.served);
    EXPECT_EQ(std::memcmp(rest.data(), b.block + b.served, rest.size()), 0);
    const std::vector<std::uint8_t> next = draw(RANDOM_OUTPUT_BLOCK);
    EXPECT_NE(std::memcmp(next.data(), a.block, 64), 0);
    EXPECT_NE(std::memcmp(next.data() + 5, key, sizeof key), 0);
    for (std::size_t i = 0; i + 8 <= next.size(); ++i)
        ASSERT_NE(std::memcmp(&next[i], std::array<std::uint8_t, 8>{}.data(), 8), 0) << i;
    EXPECT_NE(first, std::vector<std::uint8_t>(next.begin(), next.begin() + 5));
}

TEST(RandomPool, UnseededPoolYieldsNoKeyMaterial) {
    NoSystemSource off;
    ASSERT_EQ(endRandom(), STATUS_OK);
    randomTestSetFastPollCount(0);
    ASSERT_EQ(cryptAddRandom(nullptr, -1), STATUS_OK); // exists, unseeded, no slow poll
    std::uint8_t key[8] = {};
    EXPECT_EQ(drawKeyMaterial(key, 8), STATUS_NO_RANDOM);
    EXPECT_EQ(view().fastPollCount, 1); // refused before its own fast poll
}

// The FIPS 140-2 power-up statistics over 20,000 bits of output, with bounds widened so that
// truly random bits fail any of them with a probability below 10^-9 (the standard's own bounds
// fail about one run in a thousand): monobit within 480 of 10,000 (exact binomial tail
// 1.2e-11), the poker statistic within 0.2 .. 85 (chi-square with 15 degrees of freedom,
// 1e-11), each run count within eight standard deviations of its mean (means and deviations
// from 200,000 simulated sequences; a Poisson tail bound gives under 2e-11 a count), no run of
// 48 or more (20,000 * 2^-48). A generator that stopped updating its state, or hands out a
// constant or a short cycle, still fails them or repeats itself.
TEST(RandomPool, OutputPassesFips140Statistics) {
    seededPool({'t', 'e', 's', 't'});
    const std::vector<std::uint8_t> out = draw(2500);
    std::vector<int> bits;
    for (std::uint8_t b : out)
        for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);

    int ones = 0;
    for (int bit : bits) ones += bit;
    EXPECT_GT(ones, 9520);
    EXPECT_LT(ones, 10480);

    int counts[16] = {};
    for (std::uint8_t b : out) ++counts[b >> 4], ++counts[b & 15];
    double sum = 0;
    for (int c : counts) sum += double(c) * c;
    const double poker = 16.0 / 5000.0 * sum - 5000.0;
    EXPECT_GT(poker, 0.2);
    EXPECT_LT(poker, 85.0);

    int runs[2][7] = {};
    int longest = 0;
    for (std::size_t i = 0; i < bits.size();) {
        std::size_t j = i;
        while (j < bits.size() && bits[j] == bits[i]) ++j;
        const int length = static_cast<int>(j - i);
        longest = std::max(longest, length);
        ++runs[bits[i]][std::min(length, 6)];
        i = j;
    }
    // Runs of length 1..5 and 6 or more: mean +- 8 sd (sd 46.8, 31.8, 22.9, 16.7, 12.0, 11.8).
    const int low[7] = {0, 2126, 995, 442, 179, 59, 61};
    const int high[7] = {0, 2874, 1505, 808, 446, 253, 251};
    for (int bit = 0; bit < 2; ++bit)
        for (int length = 1; length <= 6; ++length) {
            EXPECT_GE(runs[bit][length], low[length]) << bit << "/" << length;
            EXPECT_LE(runs[bit][length], high[length]) << bit << "/" << length;
        }
    EXPECT_LT(longest, 48);

    for (std::size_t a = 0; a + 257 <= out.size(); a += 257)
        for (std::size_t b = a + 257; b + 257 <= out.size(); b += 257)
            EXPECT_NE(std::memcmp(&out[a], &out[b], 257), 0);
}

TEST(RandomPool, FastPollAddsAboutTwoHundredChangingBytes) {
    freshPool({1});
    randomTestMix();
    const PoolBytes before = bytesOf(view());
    ASSERT_EQ(cryptAddRandom(nullptr, -1), STATUS_OK);
    const RandomPoolView a = view();
    EXPECT_GE(a.writePos, 150);
    EXPECT_LE(a.writePos, 256);
    randomTestMix();
    const PoolBytes mixedA = bytesOf(view());
    // A second poll from the same state differs: clocks and counters moved.
    ASSERT_EQ(endRandom(), STATUS_OK);
    freshPool({1});
    randomTestMix();
    ASSERT_EQ(bytesOf(view()), before);
    ASSERT_EQ(cryptAddRandom(nullptr, -1), STATUS_OK);
    randomTestMix();
    EXPECT_NE(bytesOf(view()), mixedA);
}

TEST(RandomPool, FirstDrawStartsASlowPollWithoutWaiting) {
    ASSERT_EQ(endRandom(), STATUS_OK);
    const long started = view().slowPollsStarted;
    {
        SlowPollHold hold;
        EXPECT_GE(getRandomByte(), 0); // the system bytes taken at creation seed it
        const RandomPoolView v = view();
        EXPECT_TRUE(v.exists);
        EXPECT_EQ(v.slowPollsStarted, started + 1);
        EXPECT_TRUE(v.slowPollActive);
    }
    EXPECT_EQ(view().status, STATUS_OK);
    EXPECT_GE(getRandomByte(), 0);
}

TEST(RandomThreads, FlushReleasesEveryWaiterWhenThePollEnds) {
    seededPool({3});
    EXPECT_EQ(randomFlush(), STATUS_OK); // nothing running: returns at once
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    {
        SlowPollHold hold;
        ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
        ASSERT_TRUE(slowPollSeenActive());
        for (int i = 0; i < 2; ++i)
            waiters.emplace_back([&] {
                EXPECT_EQ(randomFlush(), STATUS_OK);
                ++released;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(released.load(), 0);
        EXPECT_TRUE(view().slowPollActive);
    }
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_FALSE(view().slowPollActive);
}

TEST(RandomThreads, SecondSlowPollRequestStartsNothing) {
    seededPool({4});
    const long started = view().slowPollsStarted;
    {
        SlowPollHold hold;
        ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
        ASSERT_TRUE(slowPollSeenActive());
        EXPECT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
        EXPECT_EQ(view().slowPollsStarted, started + 1);
    }
    // Once finished, a new request starts a new poll.
    ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
    EXPECT_EQ(randomFlush(), STATUS_OK);
    EXPECT_EQ(view().slowPollsStarted, started + 2);
}

TEST(RandomThreads, ShutdownWaitsForARunningSlowPoll) {
    seededPool({6});
    std::atomic<bool> ended{false};
    std::thread closer;
    {
        SlowPollHold hold;
        ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
        ASSERT_TRUE(slowPollSeenActive());
        closer = std::thread([&] {
            EXPECT_EQ(endRandom(), STATUS_OK);
            ended = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(ended.load());
    }
    closer.join();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(view().exists);
}

TEST(RandomThreads, DrawsAddsAndPollsFromManyThreads) {
    seededPool({7});
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i)
                if (getRandomByte() < 0) ++failures;
            std::uint8_t key[16];
            if (drawKeyMaterial(key, 16) < 0) ++failures;
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            const std::uint8_t b = static_cast<std::uint8_t>(i);
            if (cryptAddRandom(&b, 1) < 0) ++failures;
            if (i % 50 == 0 && cryptAddRandom(nullptr, -1) < 0) ++failures;
        }
        if (cryptAddRandom(nullptr, -2) < 0) ++failures;
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(randomFlush(), STATUS_OK);
    EXPECT_EQ(failures.load(), 0);
    const RandomPoolView v = view();
    EXPECT_LE(v.writePos, 256);
    EXPECT_LT(v.generated, RANDOM_RESEED_BYTES);
}

TEST(RandomFork, ParentAndChildDrawDifferentBytes) {
    seededPool({8, 8, 8});
    (void)draw(5); // the parent holds a drawn block when it forks
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::uint8_t out[33];
        for (int i = 0; i < 32; ++i) {
            const int b = getRandomByte();
            if (b < 0) _exit(2);
            out[i] = static_cast<std::uint8_t>(b);
        }
        // Key material in the child is fresh too.
        out[32] = drawKeyMaterial(out, 0) == STATUS_OK ? 1 : 0;
        _exit(write(pipeFds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 3);
    }
    close(pipeFds[1]);
    EXPECT_FALSE(view().reseedPending);
    const std::vector<std::uint8_t> parent = draw(32);

    std::uint8_t child[33] = {};
    ASSERT_EQ(read(pipeFds[0], child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(child[32], 1);
    EXPECT_NE(std::memcmp(parent.data(), child, 32), 0);
}

// The child's generator is reseeded and the parent's unserved block dropped: what the child
// hands out is neither zero (the dropped block's wiped bytes) nor any part of that block.
TEST(RandomFork, ChildServesNeitherZerosNorItsParentsBlock) {
    seededPool({8, 9, 10});
    (void)draw(5);
    const RandomPoolView parent = view();
    ASSERT_EQ(parent.served, 5);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::uint8_t out[64];
        for (int i = 0; i < 32; ++i) {
            const int b = getRandomByte();
            if (b < 0) _exit(2);
            out[i] = static_cast<std::uint8_t>(b);
        }
        if (drawKeyMaterial(out + 32, 32) != STATUS_OK) _exit(3);
        _exit(write(pipeFds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 4);
    }
    close(pipeFds[1]);
    std::uint8_t child[64] = {};
    ASSERT_EQ(read(pipeFds[0], child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    for (int half = 0; half < 2; ++half) {
        const std::uint8_t* p = child + 32 * half;
        EXPECT_NE(std::count(p, p + 32, 0), 32) << half;
        for (int i = 0; i + 8 <= 32; ++i)
            for (int j = parent.served; j + 8 <= RANDOM_OUTPUT_BLOCK; ++j)
                ASSERT_NE(std::memcmp(p + i, parent.block + j, 8), 0) << half << "/" << i;
    }
}

// Key draws come from a generator per thread: threads beyond the number of generators share
// one, and no two draws are alike.
TEST(RandomKeyDraws, ThreadsDrawDistinctKeys) {
    seededPool({12});
    constexpr int threads = RANDOM_KEY_SLOTS + 8, draws = 40;
    std::vector<std::array<std::uint8_t, 32 * draws>> drawn(threads);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < draws; ++i)
                if (drawKeyMaterial(drawn[t].data() + 32 * i, 32) != STATUS_OK) ++failures;
        });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<std::uint64_t> words;
    for (const auto& d : drawn)
        for (std::size_t i = 0; i < d.size(); i += 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, d.data() + i, 8);
            words.insert(w);
        }
    EXPECT_EQ(words.size(), static_cast<std::size_t>(threads) * draws * 4);
}

// A child process, made by fork or by a raw clone, never continues its parent's key generator:
// the parent draws, the child draws, the parent draws again; the two later draws differ.
void expectChildKeysOfItsOwn(bool rawClone) {
    seededPool({13});
    std::uint8_t warm[32];
    ASSERT_EQ(drawKeyMaterial(warm, 32), STATUS_OK); // this thread's generator holds a block
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const long pid = rawClone ? syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr)
                              : static_cast<long>(fork());
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::uint8_t key[32];
        const bool ok = drawKeyMaterial(key, 32) == STATUS_OK &&
                        write(pipeFds[1], key, 32) == static_cast<ssize_t>(32);
        if (rawClone) syscall(SYS_exit_group, ok ? 0 : 2);
        _exit(ok ? 0 : 2);
    }
    close(pipeFds[1]);
    std::uint8_t child[32] = {}, parent[32];
    ASSERT_EQ(read(pipeFds[0], child, 32), static_cast<ssize_t>(32));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(drawKeyMaterial(parent, 32), STATUS_OK);
    EXPECT_NE(std::memcmp(parent, child, 32), 0);
}

TEST(RandomKeyDraws, ForkedChildDrawsKeysOfItsOwn) {
    expectChildKeysOfItsOwn(false);
}

TEST(RandomKeyDraws, RawCloneChildDrawsKeysOfItsOwn) {
    EXPECT_TRUE(randomTestCompareProcessIds(false)) << "the kernel wipes no page in a child";
    expectChildKeysOfItsOwn(true);
    (void)randomTestCompareProcessIds(true);
    expectChildKeysOfItsOwn(true);
    (void)randomTestCompareProcessIds(false);
}

TEST(RandomFork, ChildOfAForkDuringASlowPollIsNotStuck) {
    seededPool({9});
    pid_t pid = -1;
    {
        SlowPollHold hold;
        ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
        ASSERT_TRUE(slowPollSeenActive());
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The poll thread stayed in the parent; the child neither waits for it forever
            // nor loses its seeded pool.
            if (randomFlush() != STATUS_OK) _exit(2);
            _exit(getRandomByte() >= 0 ? 0 : 3);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Without the system's source (a seccomp filter, a bare chroot) nothing random is made: every
// consumer reports STATUS_NO_RANDOM and no key is loaded, even after a slow poll. Run in a forked
// child, whose nonce generator starts unseeded as after any fork.
TEST(RandomNoSystemSource, EveryConsumerRefuses) {
    // No poll thread may run at the fork: one still polling is waited for, a finished one joined
    // (the thread sanitizer refuses a child that starts threads after a multi-threaded fork).
    ASSERT_EQ(randomFlush(), STATUS_OK);
    ASSERT_EQ(endRandom(), STATUS_OK);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        randomTestSetOsSource(false);
        int failed = 0;
        if (endRandom() != STATUS_OK) failed |= 1;
        if (getRandomByte() != STATUS_NO_RANDOM) failed |= 2;
        if (cryptAddRandom(nullptr, -2) != STATUS_OK || randomFlush() != STATUS_OK) failed |= 4;
        if (getRandomByte() != STATUS_NO_RANDOM) failed |= 8;
        std::uint8_t key[16] = {};
        if (drawKeyMaterial(key, 16) != STATUS_NO_RANDOM) failed |= 16;
        std::uint8_t nonce[8] = {0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F};
        if (makeNonce(nonce, 8) != STATUS_NO_RANDOM) failed |= 32;
        int des = 0;
        if (cryptCreateContextEx(&des, ALGO_DES, MODE_CBC, ARG_NO_PARAMETER) != STATUS_OK)
            failed |= 64;
        if (cryptGenerateContextEx(des, ARG_DEFAULT) != STATUS_NO_RANDOM) failed |= 64;
        int bits = -1;
        if (cryptQueryKeyDetails(des, &bits, nullptr, 0) != STATUS_OK || bits != 0) failed |= 64;
        const std::uint8_t k[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
        std::uint8_t data[8] = {};
        if (cryptLoadContext(des, k, 8) != STATUS_OK ||
            cryptEncrypt(des, data, 8) != STATUS_NO_RANDOM) // an automatic IV is a nonce
            failed |= 128;
        if (cryptDestroyContext(des) != STATUS_OK || endRandom() != STATUS_OK) failed |= 1;
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run in a fresh process (the death-test machinery re-executes this binary for this test only),
// where nothing has touched the pool before.
TEST(RandomShutdown, NeverUsedPoolDoesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (runUnloadNotification() != STATUS_OK) _exit(3);
            RandomPoolView v;
            randomTestView(&v);
            _exit(v.exists || v.slowPollsStarted != 0 ? 4 : 0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

// A child made by the clone system call itself: no atfork handler runs in it, so only the
// generators' own check can tell it from its parent. It draws pool bytes and a nonce, and the
// parent then draws the same amounts: with the parent's state continued they would be equal.
struct CloneDraws {
    std::uint8_t pool[32];
    std::uint8_t nonce[16];
};

bool drawBoth(CloneDraws* d) {
    for (std::uint8_t& b : d->pool) {
        const int v = getRandomByte();
        if (v < 0) return false;
        b = static_cast<std::uint8_t>(v);
    }
    return makeNonce(d->nonce, sizeof d->nonce) == STATUS_OK;
}

void expectFreshStateInRawCloneChild() {
    seededPool({11});
    std::uint8_t warm[8];
    ASSERT_EQ(makeNonce(warm, sizeof warm), STATUS_OK); // both generators hold a state
    (void)draw(3);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const long pid = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CloneDraws d{};
        const bool ok = drawBoth(&d);
        const bool sent = write(pipeFds[1], &d, sizeof d) == static_cast<ssize_t>(sizeof d);
        syscall(SYS_exit_group, ok && sent ? 0 : 2);
    }
    close(pipeFds[1]);
    CloneDraws child{}, parent{};
    ASSERT_EQ(read(pipeFds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(drawBoth(&parent));
    EXPECT_NE(std::memcmp(parent.pool, child.pool, sizeof parent.pool), 0);
    EXPECT_NE(std::memcmp(parent.nonce, child.nonce, sizeof parent.nonce), 0);
}

TEST(RandomFork, RawCloneChildReseedsBothGenerators) {
    EXPECT_TRUE(randomTestCompareProcessIds(false)) << "the kernel wipes no page in a child";
    expectFreshStateInRawCloneChild();
}

TEST(RandomFork, RawCloneChildIsRecognisedByItsProcessId) {
    (void)randomTestCompareProcessIds(true);
    expectFreshStateInRawCloneChild();
    (void)randomTestCompareProcessIds(false);
}

} // namespace
