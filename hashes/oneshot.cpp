// hashes/oneshot.cpp: hashing and HMAC without a context: the state lives on the stack for the
// one call, is wiped before the return, and the dead stack is cleared once at the end.
#include "core/exports.h"
#include "hashes.h"

namespace {

bool isHashAlgorithm(int algorithm) noexcept {
    return algorithm >= ALGO_MD2 && algorithm <= ALGO_SHA512;
}

// The row's verdict: not linked yet, not offered, or failed its self-test.
int rowUsable(int algorithm) noexcept {
    const AlgorithmCapability* row = findRow(algorithm, MODE_NONE);
    if (row == nullptr) [[unlikely]]
        return libraryInitialised() ? STATUS_NO_ALGO : STATUS_NOT_INITED;
    return row->selfTestStatus == STATUS_OK ? STATUS_OK : STATUS_SELFTEST;
}

constexpr int kMacKeyMax = 256; // the keyed-hash rows' largest key

// The hash under a keyed-hash identifier.
constexpr int hashOf(int algorithm) noexcept {
    return algorithm - (ALGO_HMAC_MD2 - ALGO_MD2);
}

// The message and the tag of one MAC: the calls before the last leave the stack to it, and the
// last (the outer hash's end) clears to its hash's depth below the same frame, which covers all.
void macWork(HmacState* s, const void* data, int length, std::uint8_t* tag) noexcept {
    s->quiet = HASH_NO_SCRUB;
    hmacAdd(s, data, length);
    s->quiet = 0;
    hmacEnd(s, tag);
}

} // namespace

extern "C" int cryptHashBuffer(int algorithm, const void* data, int length, void* digest,
                               int* digestLength) noexcept {
    if (!isHashAlgorithm(algorithm)) return STATUS_BAD_ARG1;
    if (data == nullptr && length != 0) return STATUS_BAD_ARG2;
    if (length < 0) return STATUS_BAD_ARG3;
    if (digest == nullptr) return STATUS_BAD_ARG4;
    if (int status = rowUsable(algorithm); status < 0) return status;
    HashFunction hash = nullptr;
    int outputSize = 0;
    if (!getHashParameters(algorithm, &hash, nullptr, &outputSize, nullptr)) return STATUS_NO_ALGO;
    // A null state: the function hashes in a wiped temporary and clears the stack behind it.
    hash(nullptr, digest, data, length, HASH_ALL);
    if (digestLength != nullptr) *digestLength = outputSize;
    return STATUS_OK;
}

extern "C" int cryptMacBuffer(int algorithm, const void* key, int keyLength, const void* data,
                              int length, void* tag) noexcept {
    if (!isMacAlgorithm(algorithm)) return STATUS_BAD_ARG1;
    if (key == nullptr) return STATUS_BAD_ARG2;
    if (keyLength < 1 || keyLength > kMacKeyMax) return STATUS_BAD_ARG3;
    if (data == nullptr && length != 0) return STATUS_BAD_ARG4;
    if (length < 0) return STATUS_BAD_ARG5;
    if (tag == nullptr) return STATUS_BAD_ARG6;
    if (int status = rowUsable(algorithm); status < 0) return status;
    if (sha2MacOneCall(hashOf(algorithm), tag, key, keyLength, data, length)) return STATUS_OK;
    HmacState s;
    int status = hmacStart(&s, hashOf(algorithm), key, keyLength, HASH_NO_SCRUB);
    if (status == STATUS_OK) macWork(&s, data, length, static_cast<std::uint8_t*>(tag));
    wipe(&s, sizeof s);
    return status;
}

// The context's keyed state is copied, never changed: a message in progress on the context goes
// on as if this call had not happened.
extern "C" int cryptMacBufferKeyed(int context, const void* data, int length, void* tag) noexcept {
    ContextRecord* ctx = nullptr;
    RecordUse use;
    if (int status = useContext(context, STATUS_BAD_ARG1, use, &ctx); status < 0) return status;
    if (data == nullptr && length != 0) return STATUS_BAD_ARG2;
    if (length < 0) return STATUS_BAD_ARG3;
    if (tag == nullptr) return STATUS_BAD_ARG4;
    if (!isMacAlgorithm(ctx->capability->algorithm)) return STATUS_BAD_ARG1;
    const auto* keyed = static_cast<const HmacState*>(ctx->hashState);
    if (!ctx->keyLoaded || keyed == nullptr || !keyed->keyed) return STATUS_NO_KEY;
    if (sha2MacKeyedOneCall(hashOf(ctx->capability->algorithm), tag, keyed->inner, keyed->outer,
                            data, length))
        return STATUS_OK;
    HmacState s;
    std::memcpy(&s, keyed, sizeof s);
    std::memcpy(s.work, s.inner, sizeof s.work);
    macWork(&s, data, length, static_cast<std::uint8_t*>(tag));
    wipe(&s, sizeof s);
    return STATUS_OK;
}
