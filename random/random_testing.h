// random/random_testing.h: test hooks of the random pool: its internals as they stand, taken
// under the lock.
#pragma once

#include "random/random.h"

struct RandomPoolView {
    bool exists;
    int writePos, readPos, status;
    bool slowPollActive, reseedPending;
    long fastPollCount;      // since the process started (or the last reset below)
    long slowPollsStarted;   // threads started since the process started
    long osBytes;            // bytes the operating system's source put into this pool
    bool generatorReady;     // the output generator has been seeded from the pool
    std::uint64_t generated; // its output since that seeding
    std::uint8_t bytes[RANDOM_POOL_ALLOCATION];
    int served; // bytes of the output block already handed out
    std::uint8_t block[RANDOM_OUTPUT_BLOCK];
};
void randomTestView(RandomPoolView* out) noexcept;
// The output since its seeding of the key draw generator this thread uses (0 without a pool).
std::uint64_t randomTestKeyGenerated() noexcept;
void randomTestMix() noexcept;                        // one mixing pass under the lock
void randomTestSetFastPollCount(long count) noexcept; // to exercise the seeding rule again
// While held, a slow-poll thread that has finished its sources waits before it signals the end,
// so tests can observe a poll in progress. Releasing lets every held poll finish.
void randomTestHoldSlowPoll(bool hold) noexcept;
// Switches the operating system's source off (false) or on: with it off, getrandom and
// /dev/urandom deliver nothing, as under a seccomp filter or in a bare chroot.
void randomTestSetOsSource(bool available) noexcept;
// Detects a changed process by its id (true) rather than by the page the kernel empties in a
// child (false, the default); returns whether that page exists.
bool randomTestCompareProcessIds(bool compare) noexcept;
