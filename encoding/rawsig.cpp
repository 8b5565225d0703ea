// encoding/rawsig.cpp: raw signatures: the bare bytes other tools write and read (openssl dgst
// -sign, pkeyutl -sign), over a message hashed here or over a hash value, for each signature
// scheme of the table below. A new key kind is a new row, not a new branch.
#include "core/exports.h"
#include "encoding/objects.h"
#include "encoding/signing.h"
#include "hashes/hashes.h"

#include <climits>

namespace {

using namespace objects;

struct Request {
    int hashAlgorithm;
    int format;
    int saltLength;
    const std::uint8_t* data; // the hash value, or the message for schemes that take it whole
    int dataLength;
};

// One scheme per key algorithm. maxLength: the longest signature for the context and format;
// sign writes it and sets its length; verify returns STATUS_OK or STATUS_BAD_SIGNATURE.
// wholeMessage: the scheme signs the message itself (Ed25519), never a hash of it.
struct RawScheme {
    int algorithm;
    int defaultFormat;
    bool wholeMessage;
    bool (*takesFormat)(int format);
    int (*maxLength)(const ContextRecord* ctx, int format);
    int (*sign)(ContextRecord* ctx, const Request& request, std::uint8_t* out, int* length);
    int (*verify)(ContextRecord* ctx, const Request& request, const std::uint8_t* signature,
                  int length);
};

int hashLengthOf(int hashAlgorithm) {
    int outputSize = 0;
    if (hashAlgorithm == ALGO_NONE ||
        !getHashParameters(hashAlgorithm, nullptr, nullptr, &outputSize, nullptr))
        return 0;
    return outputSize;
}

// RSA: PKCS #1 v1.5 with the DigestInfo, or PSS with MGF1 over the message's hash.
bool rsaTakesFormat(int format) {
    return format == SIGNATURE_PKCS1 || format == SIGNATURE_PSS;
}

int rsaMaxLength(const ContextRecord* ctx, int) {
    return keyBlockBytes(ctx);
}

int modulusBits(const ContextRecord* ctx) {
    return mpBits(&ctx->pkcNumbers[0]);
}

int rsaSign(ContextRecord* ctx, const Request& request, std::uint8_t* out, int* length) {
    const int k = keyBlockBytes(ctx);
    if (k <= 11 || k > kWorkBuffer) return STATUS_BAD_ARG3;
    Wiped<kWorkBuffer> block;
    int status = STATUS_OK;
    if (request.format == SIGNATURE_PSS) {
        const int salt = request.saltLength == ARG_DEFAULT ? hashLengthOf(request.hashAlgorithm)
                                                           : request.saltLength;
        status = pssEncode(block.bytes, k, modulusBits(ctx), request.hashAlgorithm, request.data,
                           request.dataLength, salt);
    } else {
        status = pkcs1SignatureBlock(block.bytes, k, request.hashAlgorithm, request.data,
                                     request.dataLength);
    }
    if (status < 0) return status;
    if (status = ctx->capability->decrypt(ctx, block.bytes, k); status < 0) return status;
    std::memcpy(out, block.bytes, static_cast<std::size_t>(k));
    *length = k;
    return STATUS_OK;
}

int rsaVerify(ContextRecord* ctx, const Request& request, const std::uint8_t* signature,
              int length) {
    const int k = keyBlockBytes(ctx);
    if (k <= 11 || k > kWorkBuffer || length != k) return STATUS_BAD_SIGNATURE;
    // s = 0 and s >= n are no signatures: s and s + n would otherwise open to the same block.
    // Zero is refused here, s >= n by the public operation (STATUS_BAD_DATA, nothing computed),
    // both on public bytes without a conversion to a number.
    std::uint8_t any = 0;
    for (int i = 0; i < k; ++i) any |= signature[i];
    if (any == 0) return STATUS_BAD_SIGNATURE;
    // The signature and the block it opens to are public: no clearing.
    struct Block {
        std::uint8_t bytes[kWorkBuffer];
    } block;
    std::memcpy(block.bytes, signature, static_cast<std::size_t>(k));
    if (int status = ctx->capability->encrypt(ctx, block.bytes, k); status < 0)
        return status == STATUS_BAD_DATA ? STATUS_BAD_SIGNATURE : status;
    if (request.format == SIGNATURE_PSS) {
        const int salt = request.saltLength == ARG_DEFAULT ? hashLengthOf(request.hashAlgorithm)
                                                           : request.saltLength;
        return pssVerify(block.bytes, k, modulusBits(ctx), request.hashAlgorithm, request.data,
                         request.dataLength, salt);
    }
    // The block this hash gives, compared whole: no parser to be lenient.
    Wiped<kWorkBuffer> expected;
    if (pkcs1SignatureBlock(expected.bytes, k, request.hashAlgorithm, request.data,
                            request.dataLength) < 0)
        return STATUS_BAD_SIGNATURE;
    return constantTimeEqual(expected.bytes, block.bytes, static_cast<std::size_t>(k))
               ? STATUS_OK
               : STATUS_BAD_SIGNATURE;
}

// ECDSA: DER, as OpenSSL writes it, or r || s of fixed width.
bool ecTakesFormat(int format) {
    return format == SIGNATURE_ECDSA_DER || format == SIGNATURE_ECDSA_FIXED;
}

int ecMaxLength(const ContextRecord* ctx, int format) {
    const EcKeyState* key = ecKeyOf(ctx);
    if (key == nullptr) return 0;
    return format == SIGNATURE_ECDSA_FIXED ? 2 * ecCurveBytes(key->curve)
                                           : ecdsaDerLength(key->curve);
}

int ecSign(ContextRecord* ctx, const Request& request, std::uint8_t* out, int* length) {
    const EcKeyState* key = ecKeyOf(ctx);
    if (key == nullptr) return STATUS_NO_KEY;
    const int bytes = ecCurveBytes(key->curve);
    std::uint8_t r[EC_MAX_BYTES], s[EC_MAX_BYTES];
    if (int status =
            ecdsaSignHashHedged(key, request.hashAlgorithm, request.data, request.dataLength, r, s);
        status < 0)
        return status;
    if (request.format == SIGNATURE_ECDSA_FIXED) {
        std::memcpy(out, r, static_cast<std::size_t>(bytes));
        std::memcpy(out + bytes, s, static_cast<std::size_t>(bytes));
        *length = 2 * bytes;
    } else {
        *length = ecdsaToDer(key->curve, r, s, out);
    }
    return STATUS_OK;
}

int ecVerify(ContextRecord* ctx, const Request& request, const std::uint8_t* signature,
             int length) {
    const EcKeyState* key = ecKeyOf(ctx);
    if (key == nullptr) return STATUS_NO_KEY;
    const int bytes = ecCurveBytes(key->curve);
    std::uint8_t r[EC_MAX_BYTES], s[EC_MAX_BYTES];
    if (request.format == SIGNATURE_ECDSA_FIXED) {
        if (length != 2 * bytes) return STATUS_BAD_SIGNATURE;
        std::memcpy(r, signature, static_cast<std::size_t>(bytes));
        std::memcpy(s, signature + bytes, static_cast<std::size_t>(bytes));
    } else if (int status = ecdsaFromDer(key->curve, signature, length, r, s); status < 0) {
        return status;
    }
    return ecdsaVerify(key->curve, key->qx, key->qy, request.data, request.dataLength, r, s);
}

// Ed25519: the 64 bytes of RFC 8032 over the whole message (pure; no hash of it is signed).
bool edTakesFormat(int format) {
    return format == SIGNATURE_ED25519;
}

int edMaxLength(const ContextRecord*, int) {
    return ED25519_SIGNATURE_BYTES;
}

int edSign(ContextRecord* ctx, const Request& request, std::uint8_t* out, int* length) {
    if (int status =
            ed25519Sign(ctx, request.data, static_cast<std::size_t>(request.dataLength), out);
        status < 0)
        return status;
    *length = ED25519_SIGNATURE_BYTES;
    return STATUS_OK;
}

int edVerify(ContextRecord* ctx, const Request& request, const std::uint8_t* signature,
             int length) {
    if (length != ED25519_SIGNATURE_BYTES) return STATUS_BAD_SIGNATURE;
    return ed25519Verify(ctx, request.data, static_cast<std::size_t>(request.dataLength),
                         signature);
}

constexpr RawScheme schemes[] = {
    {ALGO_RSA, SIGNATURE_PKCS1, false, rsaTakesFormat, rsaMaxLength, rsaSign, rsaVerify},
    {ALGO_ECDSA, SIGNATURE_ECDSA_DER, false, ecTakesFormat, ecMaxLength, ecSign, ecVerify},
    {ALGO_ED25519, SIGNATURE_ED25519, true, edTakesFormat, edMaxLength, edSign, edVerify},
};

const RawScheme* schemeOf(const ContextRecord* ctx) {
    for (const RawScheme& s : schemes)
        if (s.algorithm == ctx->capability->algorithm) return &s;
    return nullptr;
}

// The request from the caller's parameters (null: every default): the format checked against
// the scheme, the message hashed unless it is the hash already or the scheme takes it whole.
int makeRequest(const RawScheme* scheme, const SignatureParams* params, const void* data,
                int dataLength, bool verifying, Request* request, std::uint8_t* hash) {
    SignatureParams p = {ARG_DEFAULT, ARG_DEFAULT, ARG_DEFAULT, 0};
    if (params != nullptr) p = *params;
    request->format = p.format == ARG_DEFAULT ? scheme->defaultFormat : p.format;
    if (!scheme->takesFormat(request->format)) return STATUS_BAD_ARG4;
    request->saltLength = p.saltLength;
    if (p.saltLength != ARG_DEFAULT && p.saltLength < 0 &&
        !(verifying && p.saltLength == SIGNATURE_SALT_ANY))
        return STATUS_BAD_ARG4;
    if (data == nullptr && dataLength != 0) return STATUS_BAD_ARG5;
    if (dataLength < 0) return STATUS_BAD_ARG6;
    if (scheme->wholeMessage) {
        if (p.dataIsHash != 0 || (p.hashAlgorithm != ARG_DEFAULT && p.hashAlgorithm != ALGO_NONE))
            return STATUS_BAD_ARG4;
        request->hashAlgorithm = ALGO_NONE;
        request->data = static_cast<const std::uint8_t*>(data);
        request->dataLength = dataLength;
        return STATUS_OK;
    }
    request->hashAlgorithm = p.hashAlgorithm == ARG_DEFAULT ? ALGO_SHA256 : p.hashAlgorithm;
    HashFunction fn = nullptr;
    int outputSize = 0;
    if (request->hashAlgorithm == ALGO_NONE ||
        !getHashParameters(request->hashAlgorithm, &fn, nullptr, &outputSize, nullptr))
        return STATUS_BAD_ARG4;
    if (p.dataIsHash != 0) {
        if (dataLength != outputSize) return STATUS_BAD_ARG6;
        request->data = static_cast<const std::uint8_t*>(data);
    } else {
        fn(nullptr, hash, data, dataLength, HASH_ALL);
        request->data = hash;
    }
    request->dataLength = outputSize;
    return STATUS_OK;
}

int signRaw(void* signature, int* signatureLength, int signContext, const SignatureParams* params,
            const void* data, int dataLength) {
    RecordUse use;
    ContextRecord* ctx = nullptr;
    if (contextArgument(signContext, STATUS_BAD_ARG3, use, &ctx) < 0 || !ctx->isPkc)
        return STATUS_BAD_ARG3;
    const RawScheme* scheme = schemeOf(ctx);
    if (scheme == nullptr) return STATUS_NO_ALGO;
    if (!ctx->keyLoaded) return STATUS_NO_KEY;
    if (ctx->isPublicKey) return STATUS_BAD_ARG3;
    std::uint8_t hash[HASH_MAX_OUTPUT];
    Request request{};
    if (int status = makeRequest(scheme, params, data, dataLength, false, &request, hash);
        status < 0)
        return status;
    const int longest = scheme->maxLength(ctx, request.format);
    if (longest <= 0) return STATUS_BAD_ARG3;
    if (signature == nullptr) {
        *signatureLength = longest;
        return STATUS_OK;
    }
    if (*signatureLength < longest) return STATUS_OVERFLOW;
    int length = 0;
    if (int status = scheme->sign(ctx, request, static_cast<std::uint8_t*>(signature), &length);
        status < 0)
        return status;
    *signatureLength = length;
    return STATUS_OK;
}

int verifyRaw(const void* signature, int signatureLength, int checkContext,
              const SignatureParams* params, const void* data, int dataLength) {
    RecordUse use;
    ContextRecord* ctx = nullptr;
    if (contextArgument(checkContext, STATUS_BAD_ARG3, use, &ctx) < 0 || !ctx->isPkc)
        return STATUS_BAD_ARG3;
    const RawScheme* scheme = schemeOf(ctx);
    if (scheme == nullptr) return STATUS_NO_ALGO;
    if (!ctx->keyLoaded) return STATUS_NO_KEY;
    std::uint8_t hash[HASH_MAX_OUTPUT];
    Request request{};
    if (int status = makeRequest(scheme, params, data, dataLength, true, &request, hash);
        status < 0)
        return status;
    return scheme->verify(ctx, request, static_cast<const std::uint8_t*>(signature),
                          signatureLength);
}

} // namespace

extern "C" int cryptCreateSignatureRaw(void* signature, int* signatureLength, int signContext,
                                       const SignatureParams* params, const void* data,
                                       int dataLength) noexcept {
    if (signatureLength == nullptr) return STATUS_BAD_ARG2;
    return guarded(
        [&] { return signRaw(signature, signatureLength, signContext, params, data, dataLength); });
}

extern "C" int cryptCheckSignatureRaw(const void* signature, int signatureLength, int checkContext,
                                      const SignatureParams* params, const void* data,
                                      int dataLength) noexcept {
    if (signature == nullptr) return STATUS_BAD_ARG1;
    if (signatureLength < 0) return STATUS_BAD_ARG2;
    return guarded([&] {
        return verifyRaw(signature, signatureLength, checkContext, params, data, dataLength);
    });
}
