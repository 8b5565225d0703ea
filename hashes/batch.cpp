// hashes/batch.cpp: cryptHashBatch: one length of data into each of several hash and keyed-hash
// contexts, all checked before any is touched.
#include "core/exports.h"
#include "hashes.h"

#include <algorithm>
#include <utility>

namespace {

bool isHashAlgorithm(int algorithm) noexcept {
    return algorithm >= ALGO_MD2 && algorithm <= ALGO_SHA512;
}

// The finished byte of a plain hash's state record.
bool hashFinished(int algorithm, const void* state) noexcept {
    switch (algorithm) {
    case ALGO_MD2:
        return static_cast<const Md2State*>(state)->finished != 0;
    case ALGO_MD4:
    case ALGO_MD5:
        return static_cast<const Md5State*>(state)->finished != 0;
    case ALGO_SHA:
        return static_cast<const ShaState*>(state)->finished != 0;
    case ALGO_RIPEMD160:
        return static_cast<const Ripemd160State*>(state)->finished != 0;
    case ALGO_SHA224:
    case ALGO_SHA256:
        return static_cast<const Sha256State*>(state)->finished != 0;
    default:
        return static_cast<const Sha512State*>(state)->finished != 0;
    }
}

// STATUS_OK when cryptEncrypt would take data on this context; otherwise the status it would
// give, or STATUS_NOT_AVAILABLE for a context that is not a hash or keyed hash.
int acceptsData(const ContextRecord* ctx) noexcept {
    const AlgorithmCapability* row = ctx->capability;
    const int algorithm = row->algorithm;
    const bool mac = isMacAlgorithm(algorithm);
    // Only the hash rows carry these identifiers (all of mode MODE_NONE, with an encrypt).
    if (!mac && !isHashAlgorithm(algorithm)) return STATUS_NOT_AVAILABLE;
    if (!ctx->keyLoaded) return STATUS_NO_KEY;
    // A live hash context always has its state, and a keyed hash with its key loaded a keyed one.
    if (mac)
        return static_cast<const HmacState*>(ctx->hashState)->finished ? STATUS_COMPLETE
                                                                       : STATUS_OK;
    return hashFinished(algorithm, ctx->hashState) ? STATUS_COMPLETE : STATUS_OK;
}

int hashBatch(const int* contexts, const void* const* data, int length, int count) {
    if (contexts == nullptr) return STATUS_BAD_ARG1;
    if (data == nullptr) return STATUS_BAD_ARG2;
    if (length < 0) return STATUS_BAD_ARG3;
    if (count < 1 || count > HASH_BATCH_MAX) return STATUS_BAD_ARG4;

    // A context named more than once takes its data in index order, one call at a time; with
    // length 0 its second call is the one that finds it completed.
    std::pair<int, int> byHandle[HASH_BATCH_MAX];
    bool repeated[HASH_BATCH_MAX] = {};
    for (int i = 0; i < count; ++i) byHandle[i] = {contexts[i], i};
    std::sort(byHandle, byHandle + count);
    int firstRepeat = count;
    for (int k = 1; k < count; ++k)
        if (byHandle[k].first == byHandle[k - 1].first) {
            repeated[byHandle[k].second] = repeated[byHandle[k - 1].second] = true;
            firstRepeat = std::min(firstRepeat, byHandle[k].second);
        }

    // Every element is checked, in index order and in cryptEncrypt's order, before any is
    // hashed; the uses are held until all are done (released in reverse order).
    RecordUse uses[HASH_BATCH_MAX];
    ContextRecord* records[HASH_BATCH_MAX];
    for (int i = 0; i < count; ++i) {
        if (data[i] == nullptr) return STATUS_BAD_ARG2;
        int refused = STATUS_OK;
        records[i] = useContext(contexts[i], STATUS_BAD_ARG1, uses[i], &refused);
        if (records[i] == nullptr) return refused;
        if (int status = acceptsData(records[i]); status < 0) return status;
        if (length == 0 && i == firstRepeat) return STATUS_COMPLETE;
    }

    int status = STATUS_OK;
    for (int i = 0; i < count; ++i) {
        // The hash rows only read the data.
        auto* bytes = static_cast<std::uint8_t*>(const_cast<void*>(data[i]));
        const int done = records[i]->capability->encrypt(records[i], bytes, length);
        if (status == STATUS_OK) status = done;
    }
    return status;
}

} // namespace

extern "C" int cryptHashBatch(const int* contexts, const void* const* data, int length,
                              int count) noexcept {
    return guarded([&] { return hashBatch(contexts, data, length, count); });
}
