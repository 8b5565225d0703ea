// kdf/argon2_internal.h: BLAKE2b and the Argon2id engine behind cryptArgon2id.
#pragma once

#include "core/bytes.h"
#include "core/memory.h"

#include <cstddef>
#include <cstdint>

// BLAKE2b without a key, 1 to 64 bytes of output; blake2bEnd wipes the state.
struct Blake2b {
    std::uint64_t h[8], t[2];
    std::uint8_t buffer[128];
    std::size_t held, outLength;
};
void blake2bStart(Blake2b* s, std::size_t outLength) noexcept;
void blake2bAdd(Blake2b* s, const void* data, std::size_t length) noexcept;
void blake2bEnd(Blake2b* s, std::uint8_t* out) noexcept;

struct Argon2Input {
    const void* passPhrase;
    std::size_t passPhraseLength;
    const void* salt;
    std::size_t saltLength;
    const void* secret;
    std::size_t secretLength;
    const void* associatedData;
    std::size_t associatedDataLength;
    std::uint32_t passes, memoryKiB, lanes;
};

// Argon2id, version 0x13, into out (4 .. 2^32 - 1 bytes); the costs checked by the caller.
// STATUS_NO_MEMORY when the blocks cannot be had.
[[nodiscard]] int argon2id(const Argon2Input& in, std::uint8_t* out,
                           std::size_t outLength) noexcept;

// The fill's path: 2 the widest the CPU has (AVX-512, else AVX2), 1 AVX2 at most, 0 portable;
// returns the previous setting. For tests.
int setArgon2Path(int path) noexcept;
// Makes the start of every worker thread after the first `threads` fail (-1: none fail), as
// when the system refuses threads; returns the previous setting. For tests.
int setArgon2ThreadFailure(int threads) noexcept;
