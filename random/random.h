// random/random.h: the process-wide random pool: entropy in, random bytes and key material out.
#pragma once

#include "core/bytes.h"

#include <cstddef>
#include <cstdint>

// Bytes 0..255 receive entropy and are read out; 256..259 only complete the last mixing window.
inline constexpr int RANDOM_POOL_BYTES = 256;
inline constexpr int RANDOM_POOL_ALLOCATION = 260;
inline constexpr int RANDOM_MAX_KEY_BYTES = 56;  // the longest cipher key generation hands out
inline constexpr int RANDOM_MAX_DRAW_BYTES = 64; // the longest draw: an HMAC-SHA-512 default key
inline constexpr int RANDOM_OUTPUT_BLOCK = 1024; // bytes the pool draws from its generator at once

// ---------------------------------------------------------------------------------------------
// The output step (random/drbg.cpp): HMAC_DRBG over SHA-256 (NIST SP 800-90A). Callers hold the
// record in secure memory and serialise their own calls.

struct RandomDrbg {
    std::uint8_t K[32], V[32];
    std::uint64_t generated; // bytes since the last seeding
    bool ready;
};
inline constexpr std::uint64_t RANDOM_RESEED_BYTES = std::uint64_t{1} << 20;
// Instantiates (first call) or reseeds with the seed material.
void drbgSeed(RandomDrbg* d, const std::uint8_t* seed, int length) noexcept;
// length bytes of output, then the state is updated so they cannot be recomputed from it.
// Additional input, when given, goes into the state before the output and into that update.
void drbgGenerate(RandomDrbg* d, std::uint8_t* out, std::size_t length,
                  const std::uint8_t* additional = nullptr, int additionalLength = 0) noexcept;
void drbgClear(RandomDrbg* d) noexcept;

// Bytes the operating system's source must have put into the pool before it counts as seeded.
inline constexpr int RANDOM_OS_SEED_BYTES = 32;

// ---------------------------------------------------------------------------------------------
// Services of the pool (random/pool.cpp)

// Key generation: run a fast poll and draw `length` bytes (0..64) from this thread's key draw
// generator, never from the pool itself. Seeding the generator (first use, new pool or process,
// after 2^20 bytes, while a slow poll runs) creates the pool if absent (starting a slow poll),
// waits for a running slow poll and reports an unseeded pool (STATUS_NO_RANDOM).
[[nodiscard]] int drawKeyMaterial(std::uint8_t* out, int length) noexcept;
// The same for the many draws of one RSA key pair (its prime candidates and test bases): any
// length, without a fast poll each time (the key's first draw is a drawKeyMaterial).
[[nodiscard]] int drawKeyPairBytes(std::uint8_t* out, int length) noexcept;

// The nonce generators (random/nonce.cpp): IVs and key record padding. HMAC_DRBGs of their own,
// one per thread up to RANDOM_NONCE_SLOTS, each seeded from the operating system's source alone
// (and again after 2^20 bytes and in a forked child); STATUS_NO_RANDOM when that source gives
// nothing.
[[nodiscard]] int makeNonce(void* buffer, int count) noexcept;

// Shut-down (installed as core's randomShutdown when the pool is first created): waits for a
// running slow poll, then releases the pool. Nothing happens when there is no pool.
int endRandom() noexcept;

// For the entropy sources. addPoolBytes requires the pool lock, which the fast poll runs under,
// or a key draw's poll being collected on this thread before the lock is taken; addPoolRecord
// takes the lock itself, for one record of a slow poll.
void addPoolBytes(const void* data, std::size_t length) noexcept;
void addPoolRecord(const void* data, std::size_t length) noexcept;
inline void addPoolValue32(std::uint32_t v) noexcept { // most significant byte first
    std::uint8_t b[4];
    store32be(b, v);
    addPoolBytes(b, 4);
}
inline void addPoolValue64(std::uint64_t v) noexcept {
    addPoolValue32(static_cast<std::uint32_t>(v >> 32));
    addPoolValue32(static_cast<std::uint32_t>(v));
}

// ---------------------------------------------------------------------------------------------
// The platform's entropy sources (random/entropy_linux.cpp)

// Cheap, changing process and system state, a couple of hundred bytes, no file access. Runs on
// the caller's thread, with the pool lock held or (a key draw's) collecting before it is taken;
// adds through addPoolBytes. processTotals: the process-wide CPU time and resource usage too,
// which a key draw leaves to the other polls (their cost grows with the number of threads).
void fastPollSources(bool processTotals = true) noexcept;
// The system source and the larger system tables, on the background thread without the lock;
// adds each record through addPoolRecord. Returns how many bytes the operating system's source
// delivered (only those count towards seeding).
[[nodiscard]] std::size_t slowPollSources() noexcept;
// Up to `length` bytes from the operating system's random source (getrandom, else /dev/urandom)
// without blocking; returns the number obtained (0 when the source is not ready or absent).
std::size_t osRandomBytesNow(std::uint8_t* out, std::size_t length) noexcept;
// The same, waiting a bounded time (about two seconds) for a kernel not yet initialised.
std::size_t osRandomBytesWaiting(std::uint8_t* out, std::size_t length) noexcept;
// Whether this is another process than at the slot's last call (true on its first call, then
// once in every process made from this one by fork or clone, atfork handlers run or not). The
// caller holds its own lock for the slot: RANDOM_SLOT_POOL or RANDOM_SLOT_NONCE + a generator.
inline constexpr int RANDOM_SLOT_POOL = 0;
inline constexpr int RANDOM_SLOT_NONCE = 1;   // the first of the nonce generators' slots
inline constexpr int RANDOM_NONCE_SLOTS = 16; // nonce generators, one per thread up to this many
inline constexpr int RANDOM_KEY_SLOTS = 16;   // key draw generators, likewise
inline constexpr int RANDOM_SLOT_KEY =
    RANDOM_SLOT_NONCE + RANDOM_NONCE_SLOTS; // the first of theirs
[[nodiscard]] bool processChanged(int slot) noexcept;
