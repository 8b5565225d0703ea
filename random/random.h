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

// ---------------------------------------------------------------------------------------------
// Services of the pool (random/pool.cpp)

// Key generation: create the pool if absent (starting a slow poll), wait for a running slow poll,
// report an unseeded pool, run a fast poll, mix, and copy the first `length` bytes (0..64) to
// `out`. The copied bytes count as used: the pool is mixed again before its next byte is served.
[[nodiscard]] int drawKeyMaterial(std::uint8_t* out, int length) noexcept;

// Shut-down (installed as core's randomShutdown when the pool is first created): waits for a
// running slow poll, then releases the pool. Nothing happens when there is no pool.
int endRandom() noexcept;

// For the entropy sources. addPoolBytes requires the pool lock, which the fast poll runs under;
// addPoolRecord takes the lock itself, for one record of a slow poll.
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
// the caller's thread with the pool lock held; adds through addPoolBytes.
void fastPollSources() noexcept;
// The larger system tables, on the background thread without the lock; adds each record through
// addPoolRecord. Returns true when the poll completed (the pool then counts as seeded).
[[nodiscard]] bool slowPollSources() noexcept;
// Up to `length` bytes from the operating system's random source without blocking; returns the
// number obtained (0 when the source is not ready or absent).
std::size_t osRandomBytesNow(std::uint8_t* out, std::size_t length) noexcept;
