// pkc/curve_rows.cpp: the X25519 and Ed25519 contexts: key loads, key pairs, key agreement,
// signing and verification, the self-tests.
#include "core/bytes.h"
#include "core/hooks.h"
#include "core/memory.h"
#include "pkc/curve25519.h"
#include "pkc/pkc.h"

namespace {

// A context's key (in algorithmState): the public value always, the private part with
// hasPrivate. For Ed25519 `secret` is the seed and `expanded` what signing uses; for X25519
// `secret` is the scalar as given (clamped at each use).
struct CurveKey {
    std::uint8_t publicKey[32];
    std::uint8_t secret[32];
    Ed25519Key expanded;
    std::uint8_t hasPrivate;
};

int endKeyState(ContextRecord* ctx) {
    secureFree(&ctx->algorithmState);
    ctx->algorithmStateSize = 0;
    return STATUS_OK;
}

void clearKey(ContextRecord* ctx) {
    (void)endKeyState(ctx);
    ctx->keySizeBits = 0;
    ctx->keyIdLength = 0;
}

const CurveKey* keyOf(const ContextRecord* ctx) {
    return static_cast<const CurveKey*>(ctx->algorithmState);
}

bool isEd25519(const ContextRecord* ctx) {
    return ctx->capability->algorithm == ALGO_ED25519;
}

// The key identifier over the public value, through the same hook as every other key.
int setKeyId(ContextRecord* ctx, const std::uint8_t publicKey[32]) {
    const auto keyId = coreHooks().keyId;
    if (keyId == nullptr) return STATUS_ERROR;
    // Public data, and only the first component is read: no secure block, nothing cleared.
    WideComponents record;
    record.componentsFormat = 0;
    record.isPublicKey = 1;
    std::memcpy(record.components[0].value, publicKey, 32);
    record.components[0].bitLength = 256;
    return keyId(ctx->capability->algorithm, ctx->keyId, &ctx->keyIdLength, &record);
}

// publicKey or secret may be null (not both); with both, the public value must be the secret's.
int loadBytes(ContextRecord* ctx, const std::uint8_t* publicKey, const std::uint8_t* secret) {
    clearKey(ctx);
    CurveKey* key = nullptr;
    if (int status = secureAllocT(&key); status < 0) return status;
    ctx->algorithmState = key;
    ctx->algorithmStateSize = static_cast<int>(sizeof *key);
    const bool ed = isEd25519(ctx);
    if (secret != nullptr) {
        std::memcpy(key->secret, secret, 32);
        if (ed) {
            ed25519Expand(&key->expanded, secret);
            std::memcpy(key->publicKey, key->expanded.publicKey, 32);
        } else {
            x25519Base(key->publicKey, secret);
        }
        key->hasPrivate = 1;
        if (publicKey != nullptr && std::memcmp(publicKey, key->publicKey, 32) != 0)
            return STATUS_BAD_DATA; // the two halves of different keys
    } else if (publicKey != nullptr) {
        std::memcpy(key->publicKey, publicKey, 32);
        if (ed && !ed25519PointValid(publicKey)) return STATUS_BAD_DATA;
    } else {
        return STATUS_BAD_ARG2;
    }
    ctx->isPublicKey = secret == nullptr ? 1 : 0;
    ctx->keySizeBits = 255;
    return setKeyId(ctx, key->publicKey);
}

template <class Record> const std::uint8_t* componentBytes(const Record* record, int index) {
    const auto& c = record->components[index];
    return c.bitLength == 256 ? c.value : nullptr;
}

// Component 1 the public value, component 2 the private part, each 32 bytes (bit length 256)
// as the key's own encoding writes them; a private record may leave the public value out
// (bit length 0). Anything else is refused before the context's key is touched.
template <class Record> int checkRecord(const Record* record) {
    if (record->componentsFormat != 0) return STATUS_BAD_ARG2;
    const int publicBits = record->components[0].bitLength;
    const int secretBits = record->components[1].bitLength;
    if (record->isPublicKey != 0) return publicBits == 256 ? STATUS_OK : STATUS_BAD_ARG2;
    if (secretBits != 256 || (publicBits != 0 && publicBits != 256)) return STATUS_BAD_ARG2;
    return STATUS_OK;
}

template <class Record> int loadRecord(ContextRecord* ctx, const Record* record) {
    if (int status = checkRecord(record); status < 0) return status;
    const std::uint8_t* publicKey = componentBytes(record, 0);
    const std::uint8_t* secret = record->isPublicKey != 0 ? nullptr : componentBytes(record, 1);
    const int status = loadBytes(ctx, publicKey, secret);
    if (status < 0) clearKey(ctx);
    return status;
}

int initKey(ContextRecord* ctx) {
    return loadRecord(ctx, static_cast<const PkcComponents*>(ctx->pkcComponents));
}

// X25519, first phase: the buffer receives the context's public value, to send to the peer.
int x25519Public(ContextRecord* ctx, std::uint8_t* buffer, int) {
    const CurveKey* key = keyOf(ctx);
    if (key == nullptr) return STATUS_NO_KEY;
    std::memcpy(buffer, key->publicKey, 32);
    return STATUS_OK;
}

// X25519, second phase: the buffer's peer value becomes the shared secret. A peer value of small
// order gives the all-zero secret, which would let the peer fix the result: it is refused and the
// buffer wiped.
int x25519Shared(ContextRecord* ctx, std::uint8_t* buffer, int) {
    const CurveKey* key = keyOf(ctx);
    if (key == nullptr || !key->hasPrivate) return STATUS_NO_KEY;
    Wiped<32> shared;
    x25519(shared.bytes, key->secret, buffer);
    std::uint8_t any = 0;
    for (std::uint8_t b : shared.bytes) any |= b;
    if (any == 0) { // the zero test's outcome is public: the peer chose it
        wipe(buffer, 32);
        return STATUS_SMALL_ORDER;
    }
    std::memcpy(buffer, shared.bytes, 32);
    return STATUS_OK;
}

// The RFC 7748 known answer (its first case) and the two parties' agreement.
int x25519SelfTest() {
    constexpr std::uint8_t scalar[32] = {0xa5, 0x46, 0xe3, 0x6b, 0xf0, 0x52, 0x7c, 0x9d,
                                         0x3b, 0x16, 0x15, 0x4b, 0x82, 0x46, 0x5e, 0xdd,
                                         0x62, 0x14, 0x4c, 0x0a, 0xc1, 0xfc, 0x5a, 0x18,
                                         0x50, 0x6a, 0x22, 0x44, 0xba, 0x44, 0x9a, 0xc4};
    constexpr std::uint8_t u[32] = {0xe6, 0xdb, 0x68, 0x67, 0x58, 0x30, 0x30, 0xdb,
                                    0x35, 0x94, 0xc1, 0xa4, 0x24, 0xb1, 0x5f, 0x7c,
                                    0x72, 0x66, 0x24, 0xec, 0x26, 0xb3, 0x35, 0x3b,
                                    0x10, 0xa9, 0x03, 0xa6, 0xd0, 0xab, 0x1c, 0x4c};
    constexpr std::uint8_t expected[32] = {0xc3, 0xda, 0x55, 0x37, 0x9d, 0xe9, 0xc6, 0x90,
                                           0x8e, 0x94, 0xea, 0x4d, 0xf2, 0x8d, 0x08, 0x4f,
                                           0x32, 0xec, 0xcf, 0x03, 0x49, 0x1c, 0x71, 0xf7,
                                           0x54, 0xb4, 0x07, 0x55, 0x77, 0xa2, 0x85, 0x52};
    std::uint8_t out[32], a[32], b[32], ab[32], ba[32];
    x25519(out, scalar, u);
    x25519Base(a, scalar);
    x25519Base(b, u);
    x25519(ab, scalar, b);
    x25519(ba, u, a);
    const bool good = std::memcmp(out, expected, 32) == 0 && std::memcmp(ab, ba, 32) == 0;
    return good ? STATUS_OK : STATUS_SELFTEST;
}

// RFC 8032's first Ed25519 case (the empty message): key, signature and its verification.
int ed25519SelfTest() {
    constexpr std::uint8_t seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60,
                                       0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
                                       0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19,
                                       0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    constexpr std::uint8_t expected[64] = {
        0xe5, 0x56, 0x43, 0x00, 0xc3, 0x60, 0xac, 0x72, 0x90, 0x86, 0xe2, 0xcc, 0x80,
        0x6e, 0x82, 0x8a, 0x84, 0x87, 0x7f, 0x1e, 0xb8, 0xe5, 0xd9, 0x74, 0xd8, 0x73,
        0xe0, 0x65, 0x22, 0x49, 0x01, 0x55, 0x5f, 0xb8, 0x82, 0x15, 0x90, 0xa3, 0x3b,
        0xac, 0xc6, 0x1e, 0x39, 0x70, 0x1c, 0xf9, 0xb4, 0x6b, 0xd2, 0x5b, 0xf5, 0xf0,
        0x59, 0x5b, 0xbe, 0x24, 0x65, 0x51, 0x41, 0x43, 0x8e, 0x7a, 0x10, 0x0b};
    SecureBox<Ed25519Key> key;
    if (SecureBox<Ed25519Key>::make(key) < 0) return STATUS_NO_MEMORY;
    ed25519Expand(key.get(), seed);
    std::uint8_t signature[64];
    ed25519SignBytes(signature, key.get(), nullptr, 0);
    const bool good = std::memcmp(signature, expected, 64) == 0 &&
                      ed25519VerifyBytes(signature, key->publicKey, nullptr, 0);
    return good ? STATUS_OK : STATUS_SELFTEST;
}

// clang-format off
constexpr AlgorithmCapability curveRowArray[] = {
    {.algorithm = ALGO_X25519, .mode = MODE_PKC, .algorithmName = "X25519",
     .modeName = "Key agreement algorithm", .minKeySize = 32, .keySize = 32, .maxKeySize = 32,
     .selfTest = x25519SelfTest, .end = endKeyState, .initKey = initKey,
     .encrypt = x25519Public, .decrypt = x25519Shared},
    {.algorithm = ALGO_ED25519, .mode = MODE_PKC, .algorithmName = "Ed25519",
     .modeName = "Signature algorithm", .minKeySize = 32, .keySize = 32, .maxKeySize = 32,
     .selfTest = ed25519SelfTest, .end = endKeyState, .initKey = initKey}};
// clang-format on

} // namespace

constinit const RowSet curveRows = {curveRowArray, 2};

bool isCurveAlgorithm(int algorithm) noexcept {
    return algorithm == ALGO_X25519 || algorithm == ALGO_ED25519;
}

int loadCurveKey(ContextRecord* ctx, const WideComponents* key) noexcept {
    if (!ctx->isPkc || !isCurveAlgorithm(ctx->capability->algorithm)) return STATUS_BAD_ARG1;
    return loadRecord(ctx, key);
}

int generateCurveKey(ContextRecord* ctx, const std::uint8_t secret[32]) noexcept {
    if (!ctx->isPkc || !isCurveAlgorithm(ctx->capability->algorithm)) return STATUS_BAD_ARG1;
    const int status = loadBytes(ctx, nullptr, secret);
    if (status < 0) clearKey(ctx);
    return status;
}

int curvePublicKey(const ContextRecord* ctx, std::uint8_t out[32]) noexcept {
    const CurveKey* key = keyOf(ctx);
    if (!isCurveAlgorithm(ctx->capability->algorithm) || key == nullptr) return STATUS_NO_KEY;
    std::memcpy(out, key->publicKey, 32);
    return STATUS_OK;
}

int curvePrivateKey(const ContextRecord* ctx, std::uint8_t out[32]) noexcept {
    const CurveKey* key = keyOf(ctx);
    if (!isCurveAlgorithm(ctx->capability->algorithm) || key == nullptr || !key->hasPrivate)
        return STATUS_NO_KEY;
    std::memcpy(out, key->secret, 32);
    return STATUS_OK;
}

int ed25519Sign(const ContextRecord* ctx, const std::uint8_t* message, std::size_t length,
                std::uint8_t signature[64]) noexcept {
    const CurveKey* key = keyOf(ctx);
    if (ctx->capability->algorithm != ALGO_ED25519) return STATUS_BAD_ARG1;
    if (key == nullptr || !key->hasPrivate) return STATUS_NO_KEY;
    ed25519SignBytes(signature, &key->expanded, message, length);
    return STATUS_OK;
}

int ed25519Verify(const ContextRecord* ctx, const std::uint8_t* message, std::size_t length,
                  const std::uint8_t signature[64]) noexcept {
    const CurveKey* key = keyOf(ctx);
    if (ctx->capability->algorithm != ALGO_ED25519) return STATUS_BAD_ARG1;
    if (key == nullptr) return STATUS_NO_KEY;
    return ed25519VerifyBytes(signature, key->publicKey, message, length) ? STATUS_OK
                                                                          : STATUS_BAD_SIGNATURE;
}
