// core/keyload.cpp: cryptLoadContext, the one path by which every key enters a context.
#include "core/bytes.h"
#include "core/capability.h"
#include "core/exports.h"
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
    ctx->checkValuePending = 0;
    std::memcpy(keyForWrite(ctx, length), key, static_cast<std::size_t>(length));
    ctx->keyLength = length;
    if (ctx->wipeKeySource) wipe(const_cast<void*>(key), static_cast<std::size_t>(length));
    ctx->ivSet = isIvMode(row->mode) ? 0 : 1;
    if (int status = row->initKey(ctx); status < 0) return status;
    // The check value (SHA-1 over the key information record) costs more than most key
    // schedules, and a context that never goes into an object never needs it: the objects make it
    // when they first read it (settleKeyCheckValue). The record depends only on the key and on
    // options fixed at creation, so the value is the one a load would have made.
    ctx->checkValuePending = 1;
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
