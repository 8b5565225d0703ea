// ciphers/aes_internal.h: what the AES files share: the key state, the bitsliced and hardware
// primitives, and the choice of path. Neither path branches on or indexes memory with key or data.
#pragma once

#include "ciphers/modes.h"
#include "core/memory.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#define TESSERA_AES_NI 1
#endif

namespace aes {

inline constexpr int kBlock = 16;
inline constexpr int kMaxRounds = 14;

// Only the forms a context uses are built: the round keys at key load, the bitsliced form on the
// first portable call (at key load when the portable path is in force then), the inverse
// cipher's on the first hardware decryption. `built` says which hold, and only those rows are
// written, so only those are wiped.
enum Form : std::uint8_t { roundKeys = 1, inverseKeys = 2, slicedKeys = 4 };

struct AesState {
    int rounds;                                       // 10, 12 or 14
    std::uint8_t built;                               // the Forms that hold
    alignas(16) std::uint8_t enc[kMaxRounds + 1][16]; // round keys in byte order
    std::uint8_t dec[kMaxRounds + 1][16];    // the equivalent inverse cipher's, last round first
    std::uint64_t sliced[kMaxRounds + 1][8]; // round keys in the bitsliced form of four blocks
};

inline const AesState* aesState(const void* state) noexcept {
    return static_cast<const AesState*>(state);
}
inline AesState* contextState(const ContextRecord* ctx) noexcept {
    return static_cast<AesState*>(ctx->algorithmState);
}

// Key schedule (aes_schedule.cpp). expandKey wipes what the state held, then builds the round
// keys (SubWord in hardware when `hardware`, else over the circuit) and, unless `hardware`, the
// bitsliced form. The other forms come from the round keys when first needed.
void expandKey(AesState* s, const std::uint8_t* key, int length, bool hardware) noexcept;
void buildSliced(AesState* s) noexcept;
void wipeForms(AesState* s) noexcept; // the rows written, and the header
std::uint32_t subWord(std::uint32_t x) noexcept;

// Bitsliced path (aes_bitsliced.cpp): the S-box circuit over eight bit planes; `count` blocks in
// place, four at a time; one block; the portable rows' routines (ECB, CBC, CFB, OFB, PCBC).
void sbox(std::uint64_t* q) noexcept;
void interleaveIn(std::uint64_t* q0, std::uint64_t* q1, const std::uint32_t* w) noexcept;
void ortho(std::uint64_t* q) noexcept;
void portableEncryptBlocks(const void* state, std::uint8_t* data, std::size_t count) noexcept;
void portableDecryptBlocks(const void* state, std::uint8_t* data, std::size_t count) noexcept;
void portableEncryptBlock(const void* state, std::uint8_t* block) noexcept;
void portableDecryptBlock(const void* state, std::uint8_t* block) noexcept;
extern const CipherRows portableRows;

// Path choice (aes.cpp): the best the processor offers, and the one in force under the test
// switches.
enum Path { unprobed = 0, portable = 1, aesni = 2, vaes = 3 };
int bestPath() noexcept;
int currentPath() noexcept;

// Hardware path (aes_ni.cpp): the mode routines of the rows (each falls back to the portable
// row's routine under the portable switch), and ECB over `blocks` blocks on a given path for the
// self-test.
template <bool Decrypt> int ecbRoutine(ContextRecord* ctx, std::uint8_t* data, int length);
int cbcEncryptRoutine(ContextRecord* ctx, std::uint8_t* data, int length);
int cbcDecryptRoutine(ContextRecord* ctx, std::uint8_t* data, int length);
template <bool Decrypt> int pcbcRoutine(ContextRecord* ctx, std::uint8_t* data, int length);
template <bool Cfb, bool Decrypt>
int feedbackRoutine(ContextRecord* ctx, std::uint8_t* data, int length);
bool cpuHasAesNi() noexcept;
bool cpuHasVaes512() noexcept;
// The round keys with SubWord by aesenclast, and the inverse cipher's by aesimc (AES-NI only).
void hardwareRoundKeys(AesState* s, const std::uint8_t* key, int length) noexcept;
void hardwareInverseKeys(AesState* s) noexcept;
inline void needSliced(AesState* s) noexcept {
    if ((s->built & slicedKeys) == 0) buildSliced(s);
}
inline void needInverse(AesState* s) noexcept {
    if ((s->built & inverseKeys) == 0) hardwareInverseKeys(s);
}
void hardwareEcb(int path, const AesState* s, std::uint8_t* data, std::size_t blocks,
                 bool decrypt) noexcept;

} // namespace aes
