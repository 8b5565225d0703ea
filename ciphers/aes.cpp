// ciphers/aes.cpp: AES-128, AES-192 and AES-256 (the key length chooses): the path choice (AES-NI
// and VAES by CPUID, else the bitsliced path), the self-test and the capability rows. The key
// schedule, the bitsliced path and the hardware path have files of their own (aes_*.cpp).
#include "ciphers/aes_internal.h"
#include "ciphers/ciphers.h"
#include "ciphers/ciphers_testing.h"

#include <atomic>
#include <cstring>

namespace aes {

namespace {

// Constant-initialised, because the start-up self-test runs before dynamic initialisers.
constinit std::atomic<int> hardwarePath{unprobed}; // the best the processor offers
constinit std::atomic<bool> portableOnly{false};
constinit std::atomic<bool> narrowOnly{false};

} // namespace

int bestPath() noexcept {
    int path = hardwarePath.load(std::memory_order_relaxed);
    if (path == unprobed) {
        path = cpuHasVaes512() ? vaes : cpuHasAesNi() ? aesni : portable;
        hardwarePath.store(path, std::memory_order_relaxed);
    }
    return path;
}

int currentPath() noexcept {
    const int best = bestPath();
    if (portableOnly.load(std::memory_order_relaxed)) return portable;
    if (best == vaes && narrowOnly.load(std::memory_order_relaxed)) return aesni;
    return best;
}

} // namespace aes

namespace {

using namespace aes;

// ---------------------------------------------------------------------------------------------
// Self-test, context operations, rows

// FIPS 197, appendix C: one block under each key size, from the key 000102...1F cut to length.
struct KnownAnswer {
    int keyLength;
    std::uint8_t out[16];
};
constexpr KnownAnswer knownAnswers[] = {
    {16,
     {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5,
      0x5a}},
    {24,
     {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71,
      0x91}},
    {32,
     {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60,
      0x89}},
};

// Every path the processor offers must give the published answers, both ways.
int selfTest() {
    SecureBox<AesState> box;
    if (int status = SecureBox<AesState>::make(box); status < 0) return status;
    AesState* s = box.get();
    std::uint8_t key[32], plain[16];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 16; ++i) plain[i] = static_cast<std::uint8_t>(0x11 * i);
    for (const KnownAnswer& answer : knownAnswers) {
        expandKey(s, key, answer.keyLength, false);
        std::uint8_t block[16];
        std::memcpy(block, plain, 16);
        portableEncryptBlock(s, block);
        if (std::memcmp(block, answer.out, 16) != 0) return STATUS_SELFTEST;
        portableDecryptBlock(s, block);
        if (std::memcmp(block, plain, 16) != 0) return STATUS_SELFTEST;
        if (bestPath() < aesni) continue;
        expandKey(s, key, answer.keyLength, true); // the hardware path's own schedule
        hardwareInverseKeys(s);
        for (int path = aesni; path <= bestPath(); ++path) {
            std::uint8_t blocks[16 * 16];
            for (int b = 0; b < 16; ++b) std::memcpy(blocks + 16 * b, plain, 16);
            hardwareEcb(path, s, blocks, 16, false);
            for (int b = 0; b < 16; ++b)
                if (std::memcmp(blocks + 16 * b, answer.out, 16) != 0) return STATUS_SELFTEST;
            hardwareEcb(path, s, blocks, 16, true);
            for (int b = 0; b < 16; ++b)
                if (std::memcmp(blocks + 16 * b, plain, 16) != 0) return STATUS_SELFTEST;
        }
    }
    return STATUS_OK;
}

int init(ContextRecord* ctx) {
    if (ctx->algorithmState != nullptr || ctx->hashState != nullptr) return STATUS_INITED;
    if (int status = secureAlloc(&ctx->algorithmState, sizeof(AesState)); status < 0) return status;
    ctx->algorithmStateSize = static_cast<int>(sizeof(AesState));
    // No options: the key information record always carries the algorithm and mode.
    ctx->defaultParams = 1;
    return STATUS_OK;
}

// The key length alone chooses the variant; lengths between the three sizes have no cipher.
int initKey(ContextRecord* ctx) {
    const int length = ctx->keyLength;
    if (length != 16 && length != 24 && length != 32) return STATUS_BAD_ARG3;
    expandKey(contextState(ctx), ctx->key, length, currentPath() != portable);
    return STATUS_OK;
}

// Only the rows the context's forms hold were ever written.
int end(ContextRecord* ctx) {
    if (ctx->algorithmState != nullptr) {
        wipeForms(contextState(ctx));
        secureFreeWritten(&ctx->algorithmState, 0);
    }
    return STATUS_OK;
}

// Key sizes 16 / 32 / 32: a key made by derivation or generation is an AES-256 key unless the
// caller asks for another length. IVs are one whole block.
constexpr AlgorithmCapability common = {.algorithm = ALGO_AES,
                                        .algorithmName = "AES",
                                        .rating = -1,
                                        .minKeySize = 16,
                                        .keySize = 32,
                                        .maxKeySize = 32,
                                        .minIVSize = 16,
                                        .ivSize = 16,
                                        .maxIVSize = 16,
                                        .selfTest = selfTest,
                                        .init = init,
                                        .end = end,
                                        .initKey = initKey,
                                        .selfTestStatus = -1};

constexpr CipherRows makeRows() {
    CipherRows rows =
        blockCipherRows<portableEncryptBlock, portableDecryptBlock, kBlock>(common, 1);
    rows[0].encrypt = ecbRoutine<false>;
    rows[0].decrypt = ecbRoutine<true>;
    rows[1].encrypt = cbcEncryptRoutine;
    rows[1].decrypt = cbcDecryptRoutine;
    rows[2].encrypt = feedbackRoutine<true, false>;
    rows[2].decrypt = feedbackRoutine<true, true>;
    rows[3].encrypt = rows[3].decrypt = feedbackRoutine<false, false>;
    rows[4].encrypt = pcbcRoutine<false>;
    rows[4].decrypt = pcbcRoutine<true>;
    return rows;
}
constexpr CipherRows rows = makeRows();

} // namespace

extern const RowSet aesRows;
constinit const RowSet aesRows = {rows.data(), static_cast<int>(rows.size())};

bool setAesPortable(bool portableFlag) noexcept {
    return portableOnly.exchange(portableFlag, std::memory_order_relaxed);
}

bool setAesNarrow(bool narrow) noexcept {
    return narrowOnly.exchange(narrow, std::memory_order_relaxed);
}

int aesHardwarePaths() noexcept {
    return bestPath() - 1;
}
