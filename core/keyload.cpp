// core/keyload.cpp: cryptLoadContext, the one path by which every key enters a context.
#include "core/bytes.h"
#include "core/capability.h"
#include "core/exports.h"
#include "core/hooks.h"
#include "core/records.h"

namespace {

int loadKey(ContextRecord* ctx, const void* key, int length) {
    const AlgorithmCapability* row = ctx->capability;
    if (!ctx->isPkc && (length < row->minKeySize || length > row->maxKeySize))
        return STATUS_BAD_ARG3;
    if (row->initKey == nullptr) return STATUS_NO_ALGO;
    if (!takesConventionalKey(row)) return STATUS_NOT_AVAILABLE;
    if (ctx->isPkc) {
        ctx->pkcComponents = key;
        if (int status = row->initKey(ctx); status != STATUS_OK) {
            // A load that failed part way has dropped the previous key with it (a record refused
            // before anything was touched leaves the key and its size as they were).
            if (ctx->keySizeBits == 0) ctx->keyLoaded = 0;
            return status;
        }
        ctx->keyLoaded = 1;
        return STATUS_OK;
    }
    if (row->getKeySize != nullptr && length > row->getKeySize(ctx)) return STATUS_BAD_ARG3;
    // From here the key field no longer matches the schedule: until initKey and the check
    // value succeed the context counts as unkeyed, so a failed load never leaves the old
    // schedule (or half of a new one) working behind the new key bytes.
    ctx->keyLoaded = 0;
    std::memcpy(keyForWrite(ctx, length), key, static_cast<std::size_t>(length));
    ctx->keyLength = length;
    if (ctx->wipeKeySource) wipe(const_cast<void*>(key), static_cast<std::size_t>(length));
    ctx->ivSet = isIvMode(row->mode) ? 0 : 1;
    if (int status = row->initKey(ctx); status < 0) return status;
    // A keyed hash's check value is needed only when its key is wrapped in an object, rarely:
    // the objects compute it then (settleKeyCheckValue), so that a MAC key loads at the cost of
    // its schedule alone. A cipher's objects all carry it, so it is made now.
    ctx->checkValuePending = isMacAlgorithm(row->algorithm) ? 1 : 0;
    if (!ctx->checkValuePending) {
        const auto keyCheckValue = coreHooks().keyCheckValue;
        if (keyCheckValue == nullptr) return STATUS_ERROR;
        if (int status = keyCheckValue(ctx); status < 0) return status;
    }
    ctx->keyLoaded = 1;
    return STATUS_OK;
}

} // namespace

extern "C" int cryptLoadContext(int handle, const void* key, int length) noexcept {
    if (handle == 0 || (handle & 1) == 0) return STATUS_BAD_ARG1;
    if (key == nullptr) return STATUS_BAD_ARG2;
    return withContext(handle, STATUS_BAD_ARG1,
                       [&](ContextRecord* ctx) { return loadKey(ctx, key, length); });
}
