// ciphers/aead.h: what the AEAD modules (GCM, ChaCha20-Poly1305) offer the exports in aead.cpp:
// one table of operations per algorithm over a keyed state and the state of one message.
#pragma once

#include "core/records.h"

#include <cstddef>
#include <cstdint>

// The state of one message from its nonce to its tag; each algorithm lays out its own.
struct alignas(16) AeadMessage {
    std::uint8_t bytes[256];
};

struct AeadAlgorithm {
    int nonceMin, nonceMax, nonceDefault;
    int tagMin;                    // shortest tag the algorithm accepts (all give 16 bytes)
    std::uint64_t maxData;         // plaintext bytes for one nonce
    std::uint64_t maxRandomNonces; // messages for one key with random nonces; 0: no limit
    // Sets up m for a nonce of a length within the bounds above.
    void (*begin)(const void* key, AeadMessage* m, const std::uint8_t* nonce, int nonceLength);
    // Associated data in pieces of any length, all before the first byte of data.
    void (*aad)(const void* key, AeadMessage* m, const std::uint8_t* data, std::size_t n);
    // Data in pieces of any length; in == out or not overlapping. Decryption authenticates the
    // ciphertext it reads.
    void (*crypt)(const void* key, AeadMessage* m, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t n, bool decrypt);
    // The full 16-byte tag; m is spent.
    void (*finish)(const void* key, AeadMessage* m, std::uint8_t* tag);
};

// The state behind an AEAD context's algorithmState: the algorithm, the context's settings, the
// incremental message and, last, the algorithm's key state.
struct AeadContext {
    const AeadAlgorithm* algorithm;
    int tagLength;
    int phase;                  // AEAD_PHASE_*
    int opening;                // the incremental message decrypts
    std::uint64_t dataLength;   // of the incremental message
    std::uint64_t noncesIssued; // by cryptAeadNonce under this key
    AeadMessage message;
    alignas(16) std::uint8_t key[2048];
};
inline constexpr int AEAD_PHASE_IDLE = 0, AEAD_PHASE_AAD = 1, AEAD_PHASE_DATA = 2;

inline AeadContext* aeadContext(const ContextRecord* ctx) noexcept {
    return static_cast<AeadContext*>(ctx->algorithmState);
}

// Shared by the AEAD rows: the state (with the tag length from an int at `parameter`, or 16),
// its release.
[[nodiscard]] int aeadInit(ContextRecord* ctx, const AeadAlgorithm* algorithm,
                           const void* parameter) noexcept;
// A key load starts a new key: no message in progress, no nonces issued.
void aeadResetKey(AeadContext* a) noexcept;
