// hashes/batch.cpp: cryptHashBatch: one length of data into each of several hash and keyed-hash
// contexts, all checked before any is touched; SHA-224/256 contexts side by side in the
// multi-buffer kernels.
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

// The SHA-256 state a lane of the multi-buffer kernel works on: that of a SHA-224 or SHA-256
// context, or the running inner hash of HMAC over them; null for the other algorithms.
Sha256State* laneState(ContextRecord* ctx) noexcept {
    switch (ctx->capability->algorithm) {
    case ALGO_SHA224:
    case ALGO_SHA256:
        return static_cast<Sha256State*>(ctx->hashState);
    case ALGO_HMAC_SHA224:
    case ALGO_HMAC_SHA256:
        return reinterpret_cast<Sha256State*>(static_cast<HmacState*>(ctx->hashState)->work);
    default:
        return nullptr;
    }
}

// The framing of absorbBlocks for 1 to 16 states holding the same number of buffered bytes,
// each with its own data of the same length: a first block completed from each buffer, the
// whole blocks straight from the data, the tails into the buffers.
void absorbLanes(Sha256State* const* s, const std::uint8_t* const* in, int lanes,
                 std::size_t length) noexcept {
    const std::size_t held = (s[0]->bitCountLow >> 3) & 63;
    std::uint32_t* H[16];
    const std::uint8_t* from[16];
    for (int i = 0; i < lanes; ++i) {
        const std::uint32_t low = s[i]->bitCountLow + (static_cast<std::uint32_t>(length) << 3);
        const std::uint32_t carry = low < s[i]->bitCountLow ? 1 : 0;
        s[i]->bitCountHigh += static_cast<std::uint32_t>(std::uint64_t{length} >> 29) + carry;
        s[i]->bitCountLow = low;
        H[i] = s[i]->H;
    }
    std::size_t at = 0;
    if (held > 0) {
        const std::size_t room = 64 - held;
        if (length < room) {
            for (int i = 0; i < lanes; ++i) std::memcpy(s[i]->buffer + held, in[i], length);
            return;
        }
        for (int i = 0; i < lanes; ++i) {
            std::memcpy(s[i]->buffer + held, in[i], room);
            from[i] = s[i]->buffer;
        }
        sha256BlocksLanes(H, from, lanes, 1);
        at = room;
    }
    const std::size_t blocks = (length - at) / 64;
    for (int i = 0; i < lanes; ++i) from[i] = in[i] + at;
    sha256BlocksLanes(H, from, lanes, blocks);
    at += 64 * blocks;
    for (int i = 0; i < lanes; ++i) std::memcpy(s[i]->buffer, in[i] + at, length - at);
}

// Hashes what it can through the multi-buffer kernel and marks it served: SHA-224/256 contexts
// named once, grouped by their buffered byte count, a width at a time.
void serveLanes(ContextRecord* const* records, const void* const* data, const bool* repeated,
                int count, int length, bool* served) noexcept {
    std::pair<int, int> byHeld[HASH_BATCH_MAX]; // buffered bytes, index
    Sha256State* states[HASH_BATCH_MAX];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (repeated[i]) continue;
        states[i] = laneState(records[i]);
        if (states[i] != nullptr)
            byHeld[n++] = {static_cast<int>((states[i]->bitCountLow >> 3) & 63), i};
    }
    std::sort(byHeld, byHeld + n);
    for (int first = 0; first < n;) {
        int end = first;
        while (end < n && byHeld[end].first == byHeld[first].first) ++end;
        while (const int lanes = sha256LanesTake(end - first)) {
            Sha256State* s[16] = {};
            const std::uint8_t* in[16] = {};
            for (int k = 0; k < lanes; ++k) {
                const int i = byHeld[first + k].second;
                s[k] = states[i];
                in[k] = static_cast<const std::uint8_t*>(data[i]);
                served[i] = true;
            }
            absorbLanes(s, in, lanes, static_cast<std::size_t>(length));
            first += lanes;
        }
        first = end;
    }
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

    bool served[HASH_BATCH_MAX] = {};
    if (length > 0 && sha256LanesTake(HASH_BATCH_MAX) > 0)
        serveLanes(records, data, repeated, count, length, served);
    int status = STATUS_OK;
    for (int i = 0; i < count; ++i) {
        if (served[i]) continue;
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
