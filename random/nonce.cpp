// random/nonce.cpp: the nonce generator for IVs and key record padding.
//
// An HMAC_DRBG of its own, apart from the pool so that an IV never waits for a slow poll: seeded
// from 48 bytes of the operating system's source, reseeded from it after every 2^20 bytes and in
// every child process, made by fork or by a raw clone (which would otherwise repeat its
// parent's IVs). Nonces are DRBG outputs, so no run of them reveals the state or the next one.
// Without the system's source there are no nonces: STATUS_NO_RANDOM, and the caller's buffer is
// left as it was.
#include "random/random.h"

#include "tessera.h"

#include <mutex>
#include <pthread.h>

namespace {

constinit RandomDrbg nonceDrbg = {};
constinit std::mutex nonceLock; // one generator for every thread of the process

// Nonces are served from a block drawn in one request, each byte wiped as it goes out, as the
// pool serves its bytes: the lock every thread takes for an IV is then held for a copy rather
// than for the three HMACs of a request, which had made it the point where threads encrypting
// with automatic IVs queued. A request that the rest of the block cannot serve starts a new one
// (the rest is wiped); a larger one goes straight to the generator.
constexpr std::size_t kNonceBlock = 512;
constinit std::uint8_t nonceBlock[kNonceBlock] = {};
constinit std::size_t nonceServed = kNonceBlock;

void dropLocked() noexcept {
    drbgClear(&nonceDrbg);
    wipe(nonceBlock, sizeof nonceBlock);
    nonceServed = kNonceBlock;
}

bool seedLocked() noexcept {
    Wiped<48> seed;
    if (osRandomBytesWaiting(seed.bytes, sizeof seed.bytes) != sizeof seed.bytes) return false;
    drbgSeed(&nonceDrbg, seed.bytes, sizeof seed.bytes);
    return true;
}

// The lock is held across fork so the child never inherits it taken.
void lockBeforeFork() {
    nonceLock.lock();
}
void unlockInParent() {
    nonceLock.unlock();
}
void reseedInChild() {
    dropLocked(); // the parent's unserved nonces are the parent's
    nonceLock.unlock();
}

[[gnu::constructor(150)]] void registerForkHandlers() {
    (void)pthread_atfork(lockBeforeFork, unlockInParent, reseedInChild);
}

} // namespace

int makeNonce(void* buffer, int count) noexcept {
    if (count <= 0) return STATUS_OK;
    std::lock_guard guard(nonceLock);
    // A child made by a raw clone ran no atfork handler: its copy of the state is dropped here.
    if (processChanged(RANDOM_SLOT_NONCE)) dropLocked();
    const auto n = static_cast<std::size_t>(count);
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (n <= kNonceBlock - nonceServed) {
        std::memcpy(out, nonceBlock + nonceServed, n);
        wipe(nonceBlock + nonceServed, n);
        nonceServed += n;
        return STATUS_OK;
    }
    if ((!nonceDrbg.ready || nonceDrbg.generated >= RANDOM_RESEED_BYTES) && !seedLocked())
        return STATUS_NO_RANDOM;
    if (n > kNonceBlock) {
        drbgGenerate(&nonceDrbg, out, n);
        return STATUS_OK;
    }
    wipe(nonceBlock + nonceServed, kNonceBlock - nonceServed);
    drbgGenerate(&nonceDrbg, nonceBlock, kNonceBlock);
    std::memcpy(out, nonceBlock, n);
    wipe(nonceBlock, n);
    nonceServed = n;
    return STATUS_OK;
}
