// random/nonce.cpp: the nonce generator for IVs and key record padding.
//
// HMAC_DRBGs of its own, apart from the pool so that an IV never waits for a slow poll: seeded
// from 48 bytes of the operating system's source, reseeded from it after every 2^20 bytes and in
// every child process, made by fork or by a raw clone (which would otherwise repeat its
// parent's IVs). Nonces are DRBG outputs, so no run of them reveals the state or the next one.
// Without the system's source there are no nonces: STATUS_NO_RANDOM, and the caller's buffer is
// left as it was.
#include "random/random.h"

#include "tessera.h"

#include <atomic>
#include <mutex>
#include <pthread.h>

namespace {

// Nonces are served from a block drawn in one request, each byte wiped as it goes out, as the
// pool serves its bytes: the lock is then held for a copy rather than for the three HMACs of a
// request. A request that the rest of the block cannot serve starts a new one (the rest is
// wiped); a larger one goes straight to the generator.
constexpr std::size_t kNonceBlock = 512;

// One generator for the whole process had every thread that encrypts with automatic IVs queue
// on its lock (at eight threads most of their time went to the futex). Each thread now draws
// from one of RANDOM_NONCE_SLOTS generators, given out in turn at its first nonce: each is
// seeded from the system's source on its own, so no two share a state, and each has its own
// lock and cache lines.
struct alignas(64) NonceGenerator {
    std::mutex lock;
    RandomDrbg drbg;
    std::size_t left; // unserved bytes at the end of block; zero before the first request
    std::uint8_t block[kNonceBlock];
};
constinit NonceGenerator generators[RANDOM_NONCE_SLOTS] = {};
constinit std::atomic<unsigned> generatorsGiven{0};
constinit thread_local int generatorIndex = -1;

void dropLocked(NonceGenerator& g) noexcept {
    drbgClear(&g.drbg);
    wipe(g.block, sizeof g.block);
    g.left = 0;
}

bool seedLocked(NonceGenerator& g) noexcept {
    Wiped<48> seed;
    if (osRandomBytesWaiting(seed.bytes, sizeof seed.bytes) != sizeof seed.bytes) return false;
    drbgSeed(&g.drbg, seed.bytes, sizeof seed.bytes);
    return true;
}

// The locks are held across fork so the child never inherits one taken.
void lockBeforeFork() {
    for (NonceGenerator& g : generators) g.lock.lock();
}
void unlockInParent() {
    for (NonceGenerator& g : generators) g.lock.unlock();
}
void reseedInChild() {
    for (NonceGenerator& g : generators) {
        dropLocked(g); // the parent's unserved nonces are the parent's
        g.lock.unlock();
    }
}

[[gnu::constructor(150)]] void registerForkHandlers() {
    (void)pthread_atfork(lockBeforeFork, unlockInParent, reseedInChild);
}

int thisThreadsGenerator() noexcept {
    if (generatorIndex < 0)
        generatorIndex = static_cast<int>(generatorsGiven.fetch_add(1, std::memory_order_relaxed) %
                                          RANDOM_NONCE_SLOTS);
    return generatorIndex;
}

} // namespace

int makeNonce(void* buffer, int count) noexcept {
    if (count <= 0) return STATUS_OK;
    const int index = thisThreadsGenerator();
    NonceGenerator& g = generators[index];
    std::lock_guard guard(g.lock);
    // A child made by a raw clone ran no atfork handler: its copy of the state is dropped here.
    if (processChanged(RANDOM_SLOT_NONCE + index)) dropLocked(g);
    const auto n = static_cast<std::size_t>(count);
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (n <= g.left) {
        std::uint8_t* next = g.block + (kNonceBlock - g.left);
        std::memcpy(out, next, n);
        wipe(next, n);
        g.left -= n;
        return STATUS_OK;
    }
    if ((!g.drbg.ready || g.drbg.generated >= RANDOM_RESEED_BYTES) && !seedLocked(g))
        return STATUS_NO_RANDOM;
    if (n > kNonceBlock) {
        drbgGenerate(&g.drbg, out, n);
        return STATUS_OK;
    }
    wipe(g.block + (kNonceBlock - g.left), g.left);
    drbgGenerate(&g.drbg, g.block, kNonceBlock);
    std::memcpy(out, g.block, n);
    wipe(g.block, n);
    g.left = kNonceBlock - n;
    return STATUS_OK;
}
