// random/keygen.cpp: cryptGenerateContextEx, a conventional key drawn from the pool and loaded.
#include "core/capability.h"
#include "core/exports.h"
#include "core/records.h"
#include "random/random.h"

namespace {

int generateKey(ContextRecord* ctx, int handle, int keyLength) {
    const AlgorithmCapability* row = ctx->capability;
    if (row->mode == MODE_NONE || ctx->isPkc) return STATUS_NOT_AVAILABLE;
    if (keyLength == ARG_DEFAULT)
        keyLength = row->getKeySize != nullptr ? row->getKeySize(ctx) : row->maxKeySize;
    if (keyLength > RANDOM_MAX_KEY_BYTES) keyLength = RANDOM_MAX_KEY_BYTES;
    // Any other length goes to the key load, whose checks report it; nothing is copied for it.
    Wiped<RANDOM_MAX_KEY_BYTES> key;
    if (int status = drawKeyMaterial(key.bytes, keyLength > 0 ? keyLength : 0); status < 0)
        return status;
    return cryptLoadContext(handle, key.bytes, keyLength);
}

} // namespace

extern "C" int cryptGenerateContextEx(int handle, int keyLength) noexcept {
    return withContext(handle, STATUS_BAD_ARG1,
                       [&](ContextRecord* ctx) { return generateKey(ctx, handle, keyLength); });
}
