// pkc/eckey.cpp: the ECDSA and ECDH rows: key loading (from a component record, from the key
// readers and from key generation), the key identifier, the self-test, and the key-agreement and
// public-value exports. Every public point is checked on its curve before it is kept.
#include "core/bytes.h"
#include "core/exports.h"
#include "core/hooks.h"
#include "core/memory.h"
#include "pkc/pkc.h"

namespace {

// Component record slots of an EC key.
enum : int { CURVE, QX, QY, D };

// Serves as the `end` handler of both rows and as the first half of clearKey. It drops only the
// key state and its size, so keySizeBits and the key identifier stay as they were.
int endKeyState(ContextRecord* ctx) {
    secureFree(&ctx->algorithmState);
    ctx->algorithmStateSize = 0;
    return STATUS_OK;
}

// Also zeroes keySizeBits, which loadEcKey reads after a failure to tell whether the old key is
// already gone.
void clearKey(ContextRecord* ctx) {
    (void)endKeyState(ctx);
    ctx->keySizeBits = 0;
    ctx->keyIdLength = 0;
}

bool isEcAlgorithm(int algorithm) {
    return algorithm == ALGO_ECDSA || algorithm == ALGO_ECDH;
}

// The key identifier over the curve and the public point, as for RSA over n and e.
int keyIdOf(ContextRecord* ctx, const EcKeyState* key) {
    // Zero-initialised, so the D slot stays empty and a private key gets the same identifier as
    // its public half.
    WideComponents pub = {};
    const auto keyId = coreHooks().keyId;
    if (keyId == nullptr) return STATUS_ERROR;
    const int bytes = ecCurveBytes(key->curve);
    pub.isPublicKey = 1;
    pub.components[CURVE].value[0] = static_cast<std::uint8_t>(key->curve >> 8);
    pub.components[CURVE].value[1] = static_cast<std::uint8_t>(key->curve);
    // Nine bits fit curve numbers 256 to 511 in two big-endian bytes: 384 is stored as 01 80.
    pub.components[CURVE].bitLength = 9;
    std::memcpy(pub.components[QX].value, key->qx, static_cast<std::size_t>(bytes));
    std::memcpy(pub.components[QY].value, key->qy, static_cast<std::size_t>(bytes));
    // The full field width is stated even when a coordinate starts with zero bytes: 256 bits for a
    // 32-byte curve.
    pub.components[QX].bitLength = pub.components[QY].bitLength = 8 * bytes;
    return keyId(ctx->capability->algorithm, ctx->keyId, &ctx->keyIdLength, &pub);
}

// Checks a key and makes it the context's: the point on the curve, d in 1 .. n - 1 and, when
// both are given, Q = d G (a private key whose public half belongs to another key would sign
// what its certificate cannot verify). A failure leaves the context without a key.
int install(ContextRecord* ctx, int curve, const std::uint8_t* qx, const std::uint8_t* qy,
            const std::uint8_t* d) {
    const int bytes = ecCurveBytes(curve);
    // A width of 0 marks a curve that is not supported; stopping here keeps the copies and
    // comparisons below from running with no length.
    if (bytes == 0) return STATUS_UNSUPPORTED_CURVE;
    SecureBox<EcKeyState> key;
    if (int status = SecureBox<EcKeyState>::make(key); status < 0) return status;
    key->curve = curve;
    key->hasPrivate = d != nullptr ? 1 : 0;
    // qx and qy must be passed together or both be null, since only qx is tested. With d given,
    // the point is optional and serves only as a cross-check; without d it is required.
    if (d != nullptr) {
        std::memcpy(key->d, d, static_cast<std::size_t>(bytes));
        // Q is derived from d straight into the new state, so the stored point is the computed one
        // even when the caller supplied its own.
        if (int status = ecPublicKey(curve, key->d, key->qx, key->qy); status < 0) return status;
        if (qx != nullptr && (std::memcmp(qx, key->qx, static_cast<std::size_t>(bytes)) != 0 ||
                              std::memcmp(qy, key->qy, static_cast<std::size_t>(bytes)) != 0))
            return STATUS_BAD_DATA;
    } else {
        if (qx == nullptr || ecCheckPoint(curve, qx, qy) < 0) return STATUS_BAD_DATA;
        std::memcpy(key->qx, qx, static_cast<std::size_t>(bytes));
        std::memcpy(key->qy, qy, static_cast<std::size_t>(bytes));
    }
    // Everything that can refuse the key itself has run by now, so a rejected key leaves the
    // previous one in place. From here on the old key is gone, and a failure of keyIdOf leaves the
    // context empty with keySizeBits at 0.
    clearKey(ctx);
    if (int status = keyIdOf(ctx, key.get()); status < 0) return status;
    // Ownership of the state passes to the context, and endKeyState frees it later. keyLoaded is
    // not touched here; loadEcKey sets it after success, and ecKeyOf returns null until it is set.
    ctx->algorithmState = key.release();
    ctx->algorithmStateSize = static_cast<int>(sizeof(EcKeyState));
    ctx->keySizeBits = curve;
    ctx->isPublicKey = d == nullptr ? 1 : 0;
    return STATUS_OK;
}

// A component's number as exactly `bytes` big-endian bytes, zeros in front; -1 when it states
// more than that (or more than its field holds).
int fixedComponent(const PkcComponent& c, bool littleEndian, std::uint8_t* out, int bytes) {
    const int stated = (c.bitLength + 7) / 8;
    if (c.bitLength < 0 || stated > static_cast<int>(sizeof c.value)) return -1;
    int used = stated;
    // Index 0 is the most significant stated byte in either order. With two stated bytes 80 01 in
    // little-endian form, byte(0) is value[1] = 01 and byte(1) is value[0] = 80.
    auto byte = [&](int j) { return littleEndian ? c.value[stated - 1 - j] : c.value[j]; };
    int skip = 0;
    while (skip < used && byte(skip) == 0) ++skip;
    // Leading zeros do not count, so a 33-byte coordinate that begins with 00 still fits a 32-byte
    // field.
    if (used - skip > bytes) return -1;
    std::memset(out, 0, static_cast<std::size_t>(bytes));
    // Right-aligns the number: with used = 3, skip = 1 and bytes = 4, the two significant bytes
    // land in out[2] and out[3], behind two zeros.
    for (int j = skip; j < used; ++j) out[bytes - (used - j)] = byte(j);
    return 0;
}

// Turns a component record into fixed-width big-endian numbers and hands them to install. The
// curve has to be read first, because its width sets how long the other components may be.
int initKey(ContextRecord* ctx) {
    const auto* record = static_cast<const PkcComponents*>(ctx->pkcComponents);
    if (record->componentsFormat != 0 && record->componentsFormat != 1) return STATUS_BAD_ARG2;
    const bool littleEndian = record->componentsFormat == 1;
    std::uint8_t curveBytes[2];
    if (fixedComponent(record->components[CURVE], littleEndian, curveBytes, 2) < 0)
        return STATUS_UNSUPPORTED_CURVE;
    // The curve travels as an ordinary number: bytes 01 80 give 384.
    const int curve = (curveBytes[0] << 8) | curveBytes[1];
    const int bytes = ecCurveBytes(curve);
    if (bytes == 0) return STATUS_UNSUPPORTED_CURVE;
    Wiped<EC_MAX_BYTES> d;
    std::uint8_t qx[EC_MAX_BYTES], qy[EC_MAX_BYTES];
    // One non-empty coordinate is enough to count as a point. The other is then read as zero, and
    // install decides whether the pair is acceptable.
    const bool hasPoint =
        record->components[QX].bitLength > 0 || record->components[QY].bitLength > 0;
    if (hasPoint && (fixedComponent(record->components[QX], littleEndian, qx, bytes) < 0 ||
                     fixedComponent(record->components[QY], littleEndian, qy, bytes) < 0))
        return STATUS_BAD_DATA;
    ctx->componentsFormat = static_cast<std::uint8_t>(record->componentsFormat);
    if (record->isPublicKey != 0) {
        if (!hasPoint) return STATUS_BAD_ARG2;
        return install(ctx, curve, qx, qy, nullptr);
    }
    if (fixedComponent(record->components[D], littleEndian, d.bytes, bytes) < 0)
        return STATUS_BAD_DATA;
    // A private record without a point passes nulls, which makes install derive the public half
    // and skip the comparison.
    return install(ctx, curve, hasPoint ? qx : nullptr, hasPoint ? qy : nullptr, d.bytes);
}

// The self-test: the public key of d = 1 is the generator, which must be on its curve, and a
// signature with a fixed nonce verifies while one over another hash does not.
int selfTest() {
    for (int curve : {EC_P256, EC_P384}) {
        const int bytes = ecCurveBytes(curve);
        std::uint8_t d[EC_MAX_BYTES] = {}, k[EC_MAX_BYTES] = {}, hash[EC_MAX_BYTES] = {};
        std::uint8_t qx[EC_MAX_BYTES], qy[EC_MAX_BYTES], r[EC_MAX_BYTES], s[EC_MAX_BYTES];
        // Numbers are big-endian in the first `bytes` bytes of each buffer, so the last of those
        // bytes holds the value 1.
        d[bytes - 1] = 1;
        k[bytes - 1] = 2;
        hash[0] = 0xA5;
        if (ecPublicKey(curve, d, qx, qy) < 0 || ecCheckPoint(curve, qx, qy) < 0)
            return STATUS_SELFTEST;
        // The signature uses d = 3 and nonce 2, so the private key, the nonce and the generator's
        // factor 1 are all different.
        d[bytes - 1] = 3;
        if (ecPublicKey(curve, d, qx, qy) < 0 ||
            ecdsaSignWithNonce(curve, d, hash, bytes, k, r, s) != 0 ||
            ecdsaVerify(curve, qx, qy, hash, bytes, r, s) != STATUS_OK)
            return STATUS_SELFTEST;
        hash[1] = 1;
        // Asks for STATUS_BAD_SIGNATURE exactly, so a verification that fails for some other
        // reason does not pass the test.
        if (ecdsaVerify(curve, qx, qy, hash, bytes, r, s) != STATUS_BAD_SIGNATURE)
            return STATUS_SELFTEST;
    }
    return STATUS_OK;
}

// Both algorithms share the same handlers and differ only in identifier and name; agreeKey later
// tells them apart by the algorithm. Key sizes are in bytes, 32 to 48.
constexpr AlgorithmCapability ecRowArray[] = {{.algorithm = ALGO_ECDSA,
                                               .mode = MODE_PKC,
                                               .algorithmName = "ECDSA",
                                               .modeName = "Public-key algorithm",
                                               .minKeySize = 32,
                                               .keySize = 32,
                                               .maxKeySize = 48,
                                               .selfTest = selfTest,
                                               .end = endKeyState,
                                               .initKey = initKey},
                                              {.algorithm = ALGO_ECDH,
                                               .mode = MODE_PKC,
                                               .algorithmName = "ECDH",
                                               .modeName = "Public-key algorithm",
                                               .minKeySize = 32,
                                               .keySize = 32,
                                               .maxKeySize = 48,
                                               .selfTest = selfTest,
                                               .end = endKeyState,
                                               .initKey = initKey}};

// Writes the point as 04, x, y. It works for private keys too, because install stores the public
// half for them. The argument numbers in the errors follow cryptGetPublicValue's parameters.
int publicValue(ContextRecord* ctx, void* value, int* valueLength) {
    if (!ctx->isPkc || !isEcAlgorithm(ctx->capability->algorithm)) return STATUS_BAD_ARG1;
    if (valueLength == nullptr) return STATUS_BAD_ARG3;
    const EcKeyState* key = ecKeyOf(ctx);
    if (key == nullptr) return STATUS_NO_KEY;
    const int bytes = ecCurveBytes(key->curve);
    // One prefix byte and two coordinates: 65 bytes for a 32-byte field, 97 for a 48-byte one.
    const int length = 1 + 2 * bytes;
    // A null buffer is a size query, so the incoming *valueLength is not read.
    if (value == nullptr) {
        *valueLength = length;
        return STATUS_OK;
    }
    // On entry *valueLength is the buffer's capacity. When it is too small, neither the buffer nor
    // the length is changed.
    if (*valueLength < length) return STATUS_OVERFLOW;
    auto* out = static_cast<std::uint8_t*>(value);
    out[0] = 0x04;
    std::memcpy(out + 1, key->qx, static_cast<std::size_t>(bytes));
    std::memcpy(out + 1 + bytes, key->qy, static_cast<std::size_t>(bytes));
    *valueLength = length;
    return STATUS_OK;
}

int agreeKey(ContextRecord* ctx, const void* peer, int peerLength, void* secret,
             int* secretLength) {
    if (!ctx->isPkc || ctx->capability->algorithm != ALGO_ECDH) return STATUS_BAD_ARG1;
    const EcKeyState* key = ecKeyOf(ctx);
    // A loaded key without its private half is refused ahead of the argument checks, while a
    // missing key is reported only after them.
    if (key != nullptr && !key->hasPrivate) return STATUS_BAD_ARG1;
    if (peer == nullptr) return STATUS_BAD_ARG2;
    if (peerLength < 0) return STATUS_BAD_ARG3;
    if (secretLength == nullptr) return STATUS_BAD_ARG5;
    if (key == nullptr) return STATUS_NO_KEY;
    const int bytes = ecCurveBytes(key->curve);
    // The size query still needs a non-null peer pointer, but the peer value is not decoded for
    // it.
    if (secret == nullptr) {
        *secretLength = bytes;
        return STATUS_OK;
    }
    // The uncompressed or compressed form of this key's curve; a hybrid point, or one of
    // another curve's size, is refused.
    std::uint8_t px[EC_MAX_BYTES], py[EC_MAX_BYTES];
    // Decoding comes before the capacity check, so a bad peer value is reported even when the
    // secret buffer is also too short.
    if (ecDecodePoint(key->curve, static_cast<const std::uint8_t*>(peer),
                      static_cast<std::size_t>(peerLength), px, py) < 0)
        return STATUS_BAD_DATA;
    if (*secretLength < bytes) return STATUS_OVERFLOW;
    // The secret is one field element wide. *secretLength is updated only after success.
    if (int status = ecdhAgree(key->curve, key->d, px, py, static_cast<std::uint8_t*>(secret));
        status < 0)
        return status;
    *secretLength = bytes;
    return STATUS_OK;
}

} // namespace

// The count must match the number of rows in ecRowArray.
constinit const RowSet ecRows = {ecRowArray, 2};

// Returns a borrowed pointer into the context, usable only until the key is replaced or ended.
const EcKeyState* ecKeyOf(const ContextRecord* ctx) noexcept {
    if (!ctx->isPkc || !isEcAlgorithm(ctx->capability->algorithm) || !ctx->keyLoaded ||
        ctx->algorithmState == nullptr)
        return nullptr;
    return static_cast<const EcKeyState*>(ctx->algorithmState);
}

// Installs the key and then settles keyLoaded. After a failure, keySizeBits tells the two cases
// apart: nonzero means the earlier key survived, 0 means clearKey has already run.
int loadEcKey(ContextRecord* ctx, int curve, const std::uint8_t* qx, const std::uint8_t* qy,
              const std::uint8_t* d) noexcept {
    if (!ctx->isPkc || !isEcAlgorithm(ctx->capability->algorithm)) return STATUS_BAD_ARG1;
    const int status = install(ctx, curve, qx, qy, d);
    if (status < 0) {
        // As a failed cryptLoadContext: a refusal before anything was replaced keeps the key.
        if (ctx->keySizeBits == 0) ctx->keyLoaded = 0;
        return status;
    }
    ctx->keyLoaded = 1;
    return STATUS_OK;
}

int loadEcKey(int handle, int curve, const std::uint8_t* qx, const std::uint8_t* qy,
              const std::uint8_t* d) noexcept {
    return withContext(handle, STATUS_BAD_ARG1,
                       [&](ContextRecord* ctx) { return loadEcKey(ctx, curve, qx, qy, d); });
}

extern "C" int cryptGetPublicValue(int context, void* value, int* valueLength) noexcept {
    return withContext(context, STATUS_BAD_ARG1,
                       [&](ContextRecord* ctx) { return publicValue(ctx, value, valueLength); });
}

extern "C" int cryptAgreeKey(int context, const void* peerValue, int peerLength, void* secret,
                             int* secretLength) noexcept {
    return withContext(context, STATUS_BAD_ARG1, [&](ContextRecord* ctx) {
        return agreeKey(ctx, peerValue, peerLength, secret, secretLength);
    });
}
