// random/keygen.cpp: cryptGenerateContextEx: a conventional key drawn from the pool and loaded,
// or a new RSA, EC (P-256, P-384), X25519 or Ed25519 key pair.
#include "core/capability.h"
#include "core/exports.h"
#include "core/memory.h"
#include "core/records.h"
#include "pkc/pkc.h"
#include "random/random.h"

namespace {

// An RSA key pair of keyLength bits (-1: the default size), loaded as a key read from a file.
int generateKeyPair(ContextRecord* ctx, int keyLength) {
    if (keyLength == ARG_DEFAULT) keyLength = RSA_DEFAULT_KEY_BITS;
    if (keyLength < RSA_MIN_KEY_BITS || keyLength > RSA_MAX_KEY_BITS) return STATUS_BAD_ARG2;
    // Every number of the key from the pool's generator: without a seeded pool, no key.
    std::uint8_t none[1];
    if (int status = drawKeyMaterial(none, 0); status < 0) return status;
    return generateRsaKey(ctx, keyLength, drawKeyPairBytes);
}

// An X25519 or Ed25519 key pair from 32 bytes of the pool; the length is fixed (32 or -1).
int generateCurvePair(ContextRecord* ctx, int keyLength) {
    if (keyLength != ARG_DEFAULT && keyLength != 32) return STATUS_BAD_ARG2;
    Wiped<32> secret;
    if (int status = drawKeyMaterial(secret.bytes, 32); status < 0) return status;
    if (int status = generateCurveKey(ctx, secret.bytes); status < 0) return status;
    ctx->keyLoaded = 1;
    return STATUS_OK;
}

// An EC key pair on the curve of keyLength bits (-1: P-256): d drawn until it falls in 1 .. n - 1
// (the first draw almost always does), so d is uniform without a reduction's bias.
int generateEcKeyPair(ContextRecord* ctx, int keyLength) {
    const int curve = keyLength == ARG_DEFAULT ? EC_P256 : keyLength;
    const int bytes = ecCurveBytes(curve);
    if (bytes == 0) return STATUS_BAD_ARG2;
    Wiped<EC_MAX_BYTES> d;
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (int status = drawKeyMaterial(d.bytes, bytes); status < 0) return status;
        if (ecScalarValid(curve, d.bytes)) return loadEcKey(ctx, curve, nullptr, nullptr, d.bytes);
    }
    return STATUS_NO_RANDOM;
}

int generateKey(ContextRecord* ctx, int handle, int keyLength) {
    const AlgorithmCapability* row = ctx->capability;
    if (ctx->isPkc && row->algorithm == ALGO_RSA) return generateKeyPair(ctx, keyLength);
    if (ctx->isPkc && (row->algorithm == ALGO_ECDSA || row->algorithm == ALGO_ECDH))
        return generateEcKeyPair(ctx, keyLength);
    if (ctx->isPkc && isCurveAlgorithm(row->algorithm)) return generateCurvePair(ctx, keyLength);
    if (!takesConventionalKey(row) || ctx->isPkc) return STATUS_NOT_AVAILABLE;
    // A keyed hash's default is its tag size (up to 64 bytes; its maximum, 256, buys nothing).
    if (keyLength == ARG_DEFAULT && isMacAlgorithm(row->algorithm)) {
        keyLength = row->keySize;
    } else {
        if (keyLength == ARG_DEFAULT)
            keyLength = row->getKeySize != nullptr ? row->getKeySize(ctx) : row->maxKeySize;
        if (keyLength > RANDOM_MAX_KEY_BYTES) keyLength = RANDOM_MAX_KEY_BYTES;
    }
    // Any other length goes to the key load, whose checks report it; nothing is copied for it.
    Wiped<RANDOM_MAX_DRAW_BYTES> key;
    if (int status = drawKeyMaterial(key.bytes, keyLength > 0 ? keyLength : 0); status < 0)
        return status;
    return cryptLoadContext(handle, key.bytes, keyLength);
}

} // namespace

extern "C" int cryptGenerateContextEx(int handle, int keyLength) noexcept {
    return withContext(handle, STATUS_BAD_ARG1,
                       [&](ContextRecord* ctx) { return generateKey(ctx, handle, keyLength); });
}
