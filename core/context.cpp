// core/context.cpp: encryption contexts: creation, destruction, IVs, data, queries.
#include "core/bytes.h"
#include "core/capability.h"
#include "core/exports.h"
#include "core/handle_table.h"
#include "core/handles.h"
#include "core/hooks.h"
#include "core/memory.h"
#include "core/records.h"
#include "core/secure_cache.h"

#include <cstddef>
#include <cstdlib>

namespace {

// A record is written up to its key, and in its key up to keyExtent: the wipe of the part before
// the key has a size known when compiling.
constexpr std::size_t kRecordFixed = offsetof(ContextRecord, key);

// The record's own keyExtent says how much of the key area was written, so it is read here while
// the record still exists. The pointer handed over is a local copy, so the caller's ctx dangles
// afterwards and must not be used.
void freeRecord(ContextRecord* ctx) {
    void* block = ctx;
    secureFreeFixed<sizeof(ContextRecord), kRecordFixed>(&block, ctx->keyExtent);
}

// Remove a record that never became live, and free it.
void discardRecord(ContextRecord* ctx) {
    // Handle 0 stands for a record that was never given a slot, so there is nothing to unregister.
    if (ctx->handle != 0) unregisterRecord(HandleKind::context, ctx->handle);
    freeRecord(ctx);
}

// Must run before freeRecord, since everything it releases is reached through fields of the
// record. Without an mpFree hook the numbers are skipped, just as createContext skips their setup
// when there is no mpInit.
void releasePkcFields(ContextRecord* ctx) {
    if (const auto mpFree = coreHooks().mpFree; mpFree != nullptr)
        for (MpInt& n : ctx->pkcNumbers) mpFree(&n);
    if (ctx->label != nullptr) {
        // The length comes from the string itself, so it has to be measured before the wipe
        // destroys the text.
        wipe(ctx->label, std::strlen(ctx->label));
        std::free(ctx->label);
        ctx->label = nullptr;
    }
    secureFree(&ctx->pkcComponentsCopy);
}

// Rewrites the pair in place. With both defaulted the result is 3DES in CFB; a default algorithm
// with MODE_CBC becomes 3DES in CBC, and with MODE_NONE it becomes SHA. A default mode is chosen
// without consulting the table, so an algorithm that has no CFB row fails later in createContext
// with STATUS_NO_MODE.
int resolveDefaults(int* algorithm, int* mode) {
    if (*algorithm == ARG_DEFAULT) {
        if (*mode == MODE_NONE) {
            *algorithm = ALGO_SHA;
        } else if (*mode == MODE_PKC) {
            *algorithm = ALGO_RSA;
        } else if (*mode == ARG_DEFAULT) {
            *algorithm = ALGO_3DES;
            *mode = MODE_CFB;
        } else {
            *algorithm = ALGO_3DES;
        }
    } else if (*mode == ARG_DEFAULT) {
        if (*algorithm < 1 || *algorithm > 98) return STATUS_BAD_ARG3;
        *mode = isAeadAlgorithm(*algorithm) ? MODE_AEAD : MODE_CFB;
    }
    return STATUS_OK;
}

// Arguments are checked in order, so the lowest-numbered bad one is generally reported. From the
// allocation on, each failure must undo exactly the steps already taken, and *handle is written
// only on success.
int createContext(int* handle, int algorithm, int mode, const void* initParameter) {
    if (handle == nullptr) return STATUS_BAD_ARG1;
    if (algorithm != ARG_DEFAULT && (algorithm < 0 || algorithm > ALGO_LAST))
        return STATUS_BAD_ARG2;
    if (mode != ARG_DEFAULT && (mode < 0 || mode > MODE_LAST)) return STATUS_BAD_ARG3;
    // Null is refused rather than read as "none": a caller without a parameter passes
    // ARG_NO_PARAMETER.
    if (initParameter == nullptr) return STATUS_BAD_ARG4;
    if (algorithm == ARG_DEFAULT || mode == ARG_DEFAULT) [[unlikely]]
        if (int status = resolveDefaults(&algorithm, &mode); status < 0) return status;
    // No row is linked before initialisation, so the check waits for a lookup that failed.
    const AlgorithmCapability* row = findRow(algorithm, mode);
    if (row == nullptr) [[unlikely]] {
        if (!libraryInitialised()) return STATUS_NOT_INITED;
        // Mode 0 matches any row, so this second lookup tells a known algorithm in an unsupported
        // mode from an algorithm with no rows at all.
        return findRow(algorithm, 0) != nullptr ? STATUS_NO_MODE : STATUS_NO_ALGO;
    }
    const bool defaultInit = initParameter == ARG_NO_PARAMETER;
    if (!defaultInit && row->initEx == nullptr) return STATUS_BAD_ARG2;
    // The field starts at -1, so a row whose self-test has not run is refused like one whose test
    // failed.
    if (row->selfTestStatus != STATUS_OK) return STATUS_SELFTEST;

    void* block = nullptr;
    if (int status = secureAllocFixed<sizeof(ContextRecord)>(&block); status < 0) return status;
    auto* ctx = static_cast<ContextRecord*>(block);
    ctx->capability = row;
    if (row->mode == MODE_PKC) {
        // Set before the row's init runs, because the failure path below uses it to decide whether
        // there are numbers to release.
        ctx->isPkc = 1;
        ctx->keySizeBits = 0;
        // Public-key operations use no IV; marking it set keeps cryptEncrypt from trying to
        // generate one.
        ctx->ivSet = 1;
        if (const auto mpInit = coreHooks().mpInit; mpInit != nullptr)
            for (MpInt& n : ctx->pkcNumbers) mpInit(&n);
    }
    int status = STATUS_OK;
    if (defaultInit) {
        if (row->init != nullptr) status = row->init(ctx);
    } else {
        status = row->initEx(ctx, initParameter);
    }
    // The row's end is not called here, only after an init that succeeded, so a failing init must
    // leave nothing behind for end to release.
    if (status < 0) {
        if (ctx->isPkc) releasePkcFields(ctx);
        discardRecord(ctx);
        return status;
    }
    // A plain hash needs neither key nor IV, and these flags let it pass the checks in
    // cryptEncrypt and cryptDecrypt. The next line has to follow, since it takes the key flag back
    // for keyed hashes.
    if (row->mode == MODE_NONE) ctx->keyLoaded = ctx->ivSet = 1;
    if (isMacAlgorithm(row->algorithm)) ctx->keyLoaded = 0; // a keyed hash waits for its key
    // The row's default length, which also decides how many nonce bytes setAutomaticIV asks for if
    // no IV is loaded.
    ctx->ivLength = row->ivSize;
    ctx->checkValueOption = -1;
    int issued = 0;
    // The handle resolves as soon as this succeeds, before the record carries its handle and
    // magic. cryptDestroyContext checks both for that reason.
    status = handle_table::registerInline(HandleKind::context, ctx, &issued);
    if (status == STATUS_OK) ctx->handle = issued;
    if (status < 0) {
        // Init has succeeded by now, so end must undo it, and must do so while the record's other
        // fields are still intact.
        if (row->end != nullptr) (void)row->end(ctx);
        if (ctx->isPkc) releasePkcFields(ctx);
        discardRecord(ctx);
        return status;
    }
    ctx->magic = RECORD_MAGIC; // last: the record is complete and registered
    *handle = issued;
    return STATUS_OK;
}

} // namespace

int contextCount() noexcept {
    int n = 0;
    forEachRecord(HandleKind::context, [&](void*) { ++n; });
    return n;
}

namespace {

// Tear down a record this thread retired from its slot: no other call is inside it.
int destroyRetired(ContextRecord* ctx, handle_table::Slot* slot, std::uint32_t index) {
    const AlgorithmCapability* row = ctx->capability;
    if (row->end != nullptr)
        if (int status = row->end(ctx); status < 0) {
            // A refused teardown leaves the context alive: the retirement is undone, the handle
            // works again and nothing has been freed.
            reviveRecord(HandleKind::context, ctx->handle);
            return status;
        }
    if (ctx->isPkc) [[unlikely]]
        releasePkcFields(ctx);
    // Emptying the slot and advancing its generation comes before the free, so the table never
    // points at released memory and the old handle no longer matches.
    handle_table::unregisterInline(HandleKind::context, slot, index);
    freeRecord(ctx);
    return STATUS_OK;
}

} // namespace

// For callers that hold the record rather than its handle. Retiring goes by the handle stored in
// the record, so the slot is then compared with ctx; on a mismatch another record was retired and
// must be revived.
int destroyContextRecord(ContextRecord* ctx) noexcept {
    std::uint32_t index = 0;
    handle_table::Slot* slot = handle_table::retireInline(HandleKind::context, ctx->handle, &index);
    if (slot == nullptr) return STATUS_NOT_INITED;
    if (slot->record.load(std::memory_order_acquire) != ctx) {
        reviveRecord(HandleKind::context, ctx->handle);
        return STATUS_NOT_INITED;
    }
    return guarded([&] { return destroyRetired(ctx, slot, index); });
}

int setContextIV(ContextRecord* ctx, const std::uint8_t* iv, int length) noexcept {
    // Only the buffer's size is enforced here; the row's own limits are checked by cryptLoadIV.
    if (length < 0 || length > static_cast<int>(sizeof ctx->iv)) return STATUS_BAD_ARG3;
    ctx->ivLength = length;
    ctx->ivPosition = 0;
    // Clearing first means a short IV is padded with zeros: an 8-byte IV loaded after a longer one
    // keeps none of the old tail.
    std::memset(ctx->iv, 0, sizeof ctx->iv);
    std::memcpy(ctx->iv, iv, static_cast<std::size_t>(length));
    std::memcpy(ctx->currentIV, ctx->iv, sizeof ctx->iv);
    // A new IV starts a new PCBC chain: the previous plaintext block belongs to the old message.
    // It sits right after the chaining block, at 8 or 16: the zero padding above clears the first.
    std::memset(ctx->currentIV + sizeof ctx->iv, 0, sizeof ctx->currentIV - sizeof ctx->iv);
    ctx->ivSet = 1;
    if (ctx->capability->initIV != nullptr)
        if (int status = ctx->capability->initIV(ctx); status < 0) return status;
    return STATUS_OK;
}

extern "C" int cryptCreateContextEx(int* handle, int algorithm, int mode,
                                    const void* initParameter) noexcept {
    return guarded([&] { return createContext(handle, algorithm, mode, initParameter); });
}

extern "C" int cryptDestroyContext(int handle) noexcept {
    // Issued handles are odd, so zero or an even value is a bad argument, while a well-formed
    // handle that names no live context gives STATUS_NOT_INITED.
    if (handle == 0 || (handle & 1) == 0) return STATUS_BAD_ARG1;
    // Retired first: a call another thread is making on it finishes before anything is freed.
    std::uint32_t index = 0;
    handle_table::Slot* slot = handle_table::retireInline(HandleKind::context, handle, &index);
    if (slot == nullptr) return STATUS_NOT_INITED;
    auto* ctx = static_cast<ContextRecord*>(slot->record.load(std::memory_order_acquire));
    if (ctx->magic != RECORD_MAGIC || ctx->handle != handle) [[unlikely]] { // still being made
        // Undoes the retirement so that the thread creating the context can finish with a live
        // slot.
        reviveRecord(HandleKind::context, handle);
        return STATUS_NOT_INITED;
    }
    return guarded([&] { return destroyRetired(ctx, slot, index); });
}

extern "C" int cryptLoadIV(int handle, const void* iv, int length) noexcept {
    return withContext(handle, STATUS_BAD_ARG1, [&](ContextRecord* ctx) {
        if (iv == nullptr) return STATUS_BAD_ARG2;
        const AlgorithmCapability* row = ctx->capability;
        // Tested before the mode, so a length outside the row's range reports argument 3 even
        // where the mode takes no IV.
        if (length < row->minIVSize || length > row->maxIVSize) return STATUS_BAD_ARG3;
        if (ctx->isPkc || !isIvMode(row->mode)) return STATUS_NOT_AVAILABLE;
        return setContextIV(ctx, static_cast<const std::uint8_t*>(iv), length);
    });
}

extern "C" int cryptRetrieveIV(int handle, void* iv) noexcept {
    // tested before the handle: a null buffer reports argument 2 even for a dead handle
    if (iv == nullptr) return STATUS_BAD_ARG2;
    return withContext(handle, STATUS_BAD_ARG1, [&](ContextRecord* ctx) {
        if (ctx->isPkc || !isIvMode(ctx->capability->mode)) return STATUS_NOT_AVAILABLE;
        if (!ctx->ivSet) return STATUS_NO_IV;
        // Returns the IV as loaded, not the chaining state in currentIV. The caller's buffer must
        // hold ivLength bytes, as no size is passed.
        std::memcpy(iv, ctx->iv, static_cast<std::size_t>(ctx->ivLength));
        return STATUS_OK;
    });
}

namespace {

// Public-key calls must pass exactly -1 as the length; the others accept zero and up. A null fn
// means the row does not offer this direction.
int checkDataCall(ContextRecord* ctx, int length, CryptFn fn) {
    if (ctx->isPkc ? length != -1 : length < 0) return STATUS_BAD_ARG3;
    if (!ctx->keyLoaded) return STATUS_NO_KEY;
    if (fn == nullptr) return STATUS_NO_ALGO;
    return STATUS_OK;
}

// Out of line: the first encryption without an IV is rare, and its buffer would weigh on every
// call's frame.
[[gnu::noinline]] int setAutomaticIV(ContextRecord* ctx) {
    Wiped<sizeof ctx->iv> nonce;
    // Clamped to the IV field, which is also the nonce buffer's size, so setContextIV accepts the
    // length.
    const int n = ctx->ivLength < static_cast<int>(sizeof ctx->iv)
                      ? ctx->ivLength
                      : static_cast<int>(sizeof ctx->iv);
    const auto nonceFn = coreHooks().nonce;
    if (nonceFn == nullptr) return STATUS_NO_IV;
    // On failure the context is untouched and ivSet stays clear, so the next encryption tries
    // again.
    if (int status = nonceFn(nonce.bytes, n); status < 0) return status;
    return setContextIV(ctx, nonce.bytes, n);
}

} // namespace

// The use object holds the record until return, so a concurrent destroy waits for the transform.
// The transform runs outside guarded in a noexcept function, so it must not throw. An IV generated
// here can be read back with cryptRetrieveIV.
extern "C" int cryptEncrypt(int handle, void* data, int length) noexcept {
    if (data == nullptr) return STATUS_BAD_ARG2;
    RecordUse use;
    int refused = STATUS_OK;
    ContextRecord* ctx = useContext(handle, STATUS_BAD_ARG1, use, &refused);
    if (ctx == nullptr) return refused;
    const CryptFn fn = ctx->capability->encrypt;
    if (int status = checkDataCall(ctx, length, fn); status < 0) return status;
    if (!ctx->ivSet)
        if (int status = setAutomaticIV(ctx); status < 0) return status;
    return fn(ctx, static_cast<std::uint8_t*>(data), length);
}

extern "C" int cryptDecrypt(int handle, void* data, int length) noexcept {
    if (data == nullptr) return STATUS_BAD_ARG2;
    RecordUse use;
    int refused = STATUS_OK;
    ContextRecord* ctx = useContext(handle, STATUS_BAD_ARG1, use, &refused);
    if (ctx == nullptr) return refused;
    const CryptFn fn = ctx->capability->decrypt;
    if (int status = checkDataCall(ctx, length, fn); status < 0) return status;
    // Unlike encryption, decryption cannot invent an IV: it needs the one the data was encrypted
    // with.
    if (!ctx->ivSet) return STATUS_NO_IV;
    return fn(ctx, static_cast<std::uint8_t*>(data), length);
}

extern "C" int cryptQueryContext(int handle, QueryInfo* info) noexcept {
    return withContext(handle, STATUS_BAD_ARG1, [&](ContextRecord* ctx) {
        const AlgorithmCapability* row = ctx->capability;
        // The code of the query this stands for, whose record is its third argument.
        if (info == nullptr) return STATUS_BAD_ARG3;
        describeRow(row, info); // the context's own row, not a lookup of its algorithm and mode
        // Must follow describeRow, which clears the whole record first; this replaces the row's
        // general maximum with the context's own figure.
        if (row->getKeySize != nullptr) info->maxKeySize = row->getKeySize(ctx);
        if (row->mode == MODE_NONE && row->getData != nullptr)
            if (int status = row->getData(ctx, info->hashValue); status != 0) return status;
        if (row->mode == MODE_PKC) {
            std::memcpy(info->keyId, ctx->keyId, static_cast<std::size_t>(ctx->keyIdLength));
            info->keyIdLength = ctx->keyIdLength;
        }
        info->keyFlags = ctx->keyFlags;
        return STATUS_OK;
    });
}

// Key size is reported in bits: a loaded conventional key of 16 bytes gives 128, and 0 means no
// key yet. Passing a null label with size 0 asks for the key size alone.
extern "C" int cryptQueryKeyDetails(int handle, int* keySizeBits, char* label,
                                    int labelSize) noexcept {
    return withContext(handle, STATUS_BAD_ARG1, [&](ContextRecord* ctx) {
        if (keySizeBits == nullptr) return STATUS_BAD_ARG2;
        if (label == nullptr && labelSize != 0) return STATUS_BAD_ARG3;
        if (labelSize < 0) return STATUS_BAD_ARG4;
        *keySizeBits = ctx->isPkc ? ctx->keySizeBits : (ctx->keyLoaded ? 8 * ctx->keyLength : 0);
        if (labelSize > 0) {
            const char* text = ctx->label != nullptr ? ctx->label : "";
            std::size_t n = std::strlen(text);
            // One byte is kept for the terminator: with labelSize 4, the label "backup" comes back
            // as "bac" and a zero, and still returns STATUS_OK.
            if (n > static_cast<std::size_t>(labelSize - 1))
                n = static_cast<std::size_t>(labelSize - 1);
            std::memcpy(label, text, n);
            label[n] = 0;
        }
        return STATUS_OK;
    });
}
