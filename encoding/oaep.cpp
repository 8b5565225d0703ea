// encoding/oaep.cpp: the RSA-OAEP exports: the padding of encoding/rsapad.cpp around an RSA
// context's public and private operations.
#include "core/exports.h"
#include "encoding/objects.h"
#include "encoding/signing.h"

namespace {

using namespace objects;

// The caller's OaepParams with its defaults resolved. label still points into the caller's memory,
// so it must stay valid until the encode or decode has run.
struct Choice {
    int hash, mgf;
    const std::uint8_t* label;
    int labelLength;
};

// Works on a local copy, so a null params means all defaults. The mask hash follows the resolved
// label hash: with hashAlgorithm ALGO_SHA and mgfHashAlgorithm ARG_DEFAULT both become ALGO_SHA,
// not SHA-256. An empty label may be null, a null label with a length may not.
int choose(const OaepParams* params, Choice* c) {
    OaepParams p = {ARG_DEFAULT, ARG_DEFAULT, nullptr, 0};
    if (params != nullptr) p = *params;
    if (p.labelLength < 0 || (p.label == nullptr && p.labelLength != 0)) return STATUS_BAD_ARG2;
    c->hash = p.hashAlgorithm == ARG_DEFAULT ? ALGO_SHA256 : p.hashAlgorithm;
    c->mgf = p.mgfHashAlgorithm == ARG_DEFAULT ? c->hash : p.mgfHashAlgorithm;
    c->label = static_cast<const std::uint8_t*>(p.label);
    c->labelLength = p.labelLength;
    int size = 0;
    // Both are looked up because the mask hash can be set apart from the first; size itself is not
    // used.
    for (int h : {c->hash, c->mgf})
        if (!getHashSize(h, &size)) return STATUS_BAD_ARG2;
    return STATUS_OK;
}

// The caller owns use, so the record stays held after this returns and *ctx remains usable for the
// rest of the caller's operation. A missing key is reported only once the context is known to be
// RSA.
int rsaContext(int handle, RecordUse& use, ContextRecord** ctx) {
    if (contextArgument(handle, STATUS_BAD_ARG1, use, ctx) < 0 || !(*ctx)->isPkc ||
        (*ctx)->capability->algorithm != ALGO_RSA)
        return STATUS_BAD_ARG1;
    return (*ctx)->keyLoaded ? STATUS_OK : STATUS_NO_KEY;
}

int encryptOaep(int handle, const OaepParams* params, const void* in, int inLength, void* out,
                int* outLength) {
    RecordUse use;
    ContextRecord* ctx = nullptr;
    if (int status = rsaContext(handle, use, &ctx); status < 0) return status;
    Choice c;
    if (int status = choose(params, &c); status < 0) return status;
    if (in == nullptr && inLength != 0) return STATUS_BAD_ARG3;
    if (inLength < 0) return STATUS_BAD_ARG4;
    if (outLength == nullptr) return STATUS_BAD_ARG6;
    // Rounded up to whole bytes: a 2048-bit key gives 256, a 2047-bit key also 256.
    const int k = keyBlockBytes(ctx);
    if (k <= 0 || k > kWorkBuffer) return STATUS_BAD_ARG1;
    // A size query: *outLength is only written here, whereas with a buffer it is first read as the
    // room available. Whether the message fits the key is not checked yet.
    if (out == nullptr) {
        *outLength = k;
        return STATUS_OK;
    }
    if (*outLength < k) return STATUS_OVERFLOW;
    // The block holds the encoded message until the public operation overwrites all k bytes
    // with the ciphertext; it is cleared only where that did not happen.
    std::uint8_t block[kWorkBuffer];
    if (int status = oaepEncode(block, k, c.hash, c.mgf, c.label, c.labelLength,
                                static_cast<const std::uint8_t*>(in), inLength);
        status < 0) {
        wipe(block, static_cast<std::size_t>(k));
        // STATUS_OVERFLOW already means too little room in out, so a message too long for the key
        // is reported against inLength instead.
        return status == STATUS_OVERFLOW ? STATUS_BAD_ARG4 : status;
    }
    if (int status = ctx->capability->encrypt(ctx, block, k); status < 0) {
        wipe(block, static_cast<std::size_t>(k));
        return status;
    }
    std::memcpy(out, block, static_cast<std::size_t>(k));
    *outLength = k;
    return STATUS_OK;
}

int decryptOaep(int handle, const OaepParams* params, const void* in, int inLength, void* out,
                int* outLength) {
    RecordUse use;
    ContextRecord* ctx = nullptr;
    if (int status = rsaContext(handle, use, &ctx); status < 0) return status;
    if (ctx->isPublicKey) return STATUS_BAD_ARG1;
    Choice c;
    if (int status = choose(params, &c); status < 0) return status;
    if (in == nullptr) return STATUS_BAD_ARG3;
    if (inLength < 0) return STATUS_BAD_ARG4;
    if (outLength == nullptr) return STATUS_BAD_ARG6;
    const int k = keyBlockBytes(ctx);
    int h = 0;
    (void)getHashSize(c.hash, &h);
    // Leaves room for at least one message byte. With a 1024-bit key k is 128: SHA-256 (h = 32)
    // allows up to 62 bytes, while SHA-512 (h = 64) needs more than 130 and is refused.
    if (k <= 2 * h + 2 || k > kWorkBuffer) return STATUS_BAD_ARG1;
    // The room asked for is the longest message, so the length of this one is told only by the
    // result.
    if (out == nullptr) {
        *outLength = k - 2 * h - 2;
        return STATUS_OK;
    }
    if (*outLength < k - 2 * h - 2) return STATUS_OVERFLOW;
    // Every failure from here is the one status: a wrong length, a value not below n, a block
    // that does not decode.
    if (inLength != k) return STATUS_WRONG_KEY;
    Wiped<kWorkBuffer> block, message;
    std::memcpy(block.bytes, in, static_cast<std::size_t>(k));
    if (int status = ctx->capability->decrypt(ctx, block.bytes, k); status < 0)
        return status == STATUS_BAD_DATA ? STATUS_WRONG_KEY : status;
    int length = 0;
    if (int status = oaepDecode(block.bytes, k, c.hash, c.mgf, c.label, c.labelLength,
                                message.bytes, &length);
        status < 0)
        return status;
    // out and *outLength are first written here, so a failed decryption leaves both as the caller
    // set them.
    std::memcpy(out, message.bytes, static_cast<std::size_t>(length));
    *outLength = length;
    return STATUS_OK;
}

} // namespace

extern "C" int cryptEncryptOaep(int context, const OaepParams* params, const void* in, int inLength,
                                void* out, int* outLength) noexcept {
    return guarded([&] { return encryptOaep(context, params, in, inLength, out, outLength); });
}

// Call once with out null for the room, then again with *outLength set to at least that; on
// success it holds the message's real length. The first call already needs the private key and a
// non-null in.
extern "C" int cryptDecryptOaep(int context, const OaepParams* params, const void* in, int inLength,
                                void* out, int* outLength) noexcept {
    return guarded([&] { return decryptOaep(context, params, in, inLength, out, outLength); });
}
