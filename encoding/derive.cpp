// encoding/derive.cpp: cryptDeriveKeyEx, pass-phrase key derivation by iterated hashing over
// the context's key information record header.
#include "encoding/encoding.h"

#include "core/exports.h"
#include "hashes/hashes.h"

namespace {

constexpr int defaultIterations = 100;
constexpr int maxIterations = 20000;

int deriveKey(ContextRecord* ctx, const std::uint8_t* passPhrase, int length, int hashAlgorithm,
              int iterations) {
    if (passPhrase == nullptr) return STATUS_BAD_ARG2;
    if (length <= 0) return STATUS_BAD_ARG3;
    if (iterations == ARG_DEFAULT) iterations = defaultIterations;
    if (hashAlgorithm == ARG_DEFAULT) hashAlgorithm = ALGO_SHA;
    if (cryptModeAvailable(hashAlgorithm, MODE_NONE) < 0) return STATUS_BAD_ARG4;
    if (iterations < 1 || iterations > maxIterations) return STATUS_BAD_ARG5;
    if (!takesConventionalKey(ctx->capability) || ctx->isPkc) return STATUS_NOT_AVAILABLE;
    HashFunction hash = nullptr;
    int d = 0, s = 0;
    if (!getHashParameters(hashAlgorithm, &hash, nullptr, &d, &s)) return STATUS_ERROR;
    const int k = ctx->capability->keySize;

    // One secure block: hash state, digest A, digest B, key.
    SecureBox<std::uint8_t> work;
    if (int status = SecureBox<std::uint8_t>::make(work, static_cast<std::size_t>(s) +
                                                             2 * static_cast<std::size_t>(d) +
                                                             static_cast<std::size_t>(k));
        status < 0)
        return status;
    std::uint8_t* state = work.get();
    std::uint8_t* a = state + s;
    std::uint8_t* b = a + d;
    std::uint8_t* key = b + d;

    // A = H(record header for a key of the pass phrase's length, then the pass phrase). A context
    // whose record has no header (no parameter group where one is needed) hashes the pass
    // phrase alone, as its key check value covers the key alone.
    std::uint8_t headerBuffer[50];
    ByteStream stream{};
    if (openMemoryWriteStream(&stream, headerBuffer, sizeof headerBuffer) != 0) return STATUS_ERROR;
    (void)writeKeyInfoHeader(&stream, ctx, length);
    const int headerLength = streamPosition(&stream);
    if (streamStatus(&stream) != 0) {
        (void)closeStream(&stream);
        return STATUS_ERROR;
    }
    hash(state, a, headerBuffer, headerLength, HASH_START);
    hash(state, a, passPhrase, length, HASH_END);
    (void)closeStream(&stream);

    for (int i = 0; i < iterations; ++i) {
        for (int p = 0; p < k; p += d) {
            hash(state, a, a, d, HASH_ALL);
            hash(state, b, a, d, HASH_START);
            hash(state, b, passPhrase, length, HASH_END);
            const int n = k - p < d ? k - p : d;
            for (int j = 0; j < n; ++j) key[p + j] ^= b[j];
        }
    }
    const int status = cryptLoadContext(ctx->handle, key, k);
    if (status == STATUS_OK) {
        ctx->derivationIterations = iterations;
        ctx->derivationHash = hashAlgorithm;
    }
    return status;
}

} // namespace

extern "C" int cryptDeriveKeyEx(int handle, const void* passPhrase, int length, int hashAlgorithm,
                                int iterations) noexcept {
    return withContext(handle, STATUS_BAD_ARG1, [&](ContextRecord* ctx) {
        return deriveKey(ctx, static_cast<const std::uint8_t*>(passPhrase), length, hashAlgorithm,
                         iterations);
    });
}
