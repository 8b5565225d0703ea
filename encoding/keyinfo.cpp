// encoding/keyinfo.cpp: algorithm and key information records, and the key check value computed
// over a record.
#include "encoding/encoding.h"

#include "ciphers/ciphers.h"
#include "hashes/hashes.h"
#include "random/random.h"

#include <cstdlib>

namespace {

enum class Group { none, flag, count, flagAndCount };

Group groupOf(int algorithm) noexcept {
    switch (algorithm) {
    case ALGO_DES:
    case ALGO_3DES:
        return Group::flag;
    case ALGO_MDCSHS:
    case ALGO_RC5:
    case ALGO_AES_GCM: // AEAD rows: the tag length
    case ALGO_CHACHA20_POLY1305:
    case ALGO_XCHACHA20_POLY1305:
        return Group::count;
    case ALGO_SAFER:
    case ALGO_BLOWFISH:
        return Group::flagAndCount;
    default:
        return Group::none;
    }
}

// The context's options as the group carries them; false for an algorithm without options.
bool readOptions(const ContextRecord* ctx, int* flag, int* count) noexcept {
    *flag = *count = 0;
    switch (ctx->capability->algorithm) {
    case ALGO_DES:
        *flag = getDesParameter(ctx);
        return true;
    case ALGO_3DES:
        *flag = getTripleDesParameter(ctx);
        return true;
    case ALGO_MDCSHS:
    case ALGO_RC5:
        *count = getCountParameter(ctx);
        return true;
    case ALGO_AES_GCM:
    case ALGO_CHACHA20_POLY1305:
    case ALGO_XCHACHA20_POLY1305:
        *count = aeadTagLength(ctx);
        return true;
    case ALGO_SAFER:
    case ALGO_BLOWFISH: {
        std::uint8_t variant = 0;
        *count = getVariantParameters(ctx, &variant);
        *flag = variant;
        return true;
    }
    default:
        return false;
    }
}

bool needsGroup(const ContextRecord* ctx) noexcept {
    return ctx->defaultParams == 0;
}

// The group's length byte: the counted size less its tag and length, which leaves a BOOLEAN
// short by one byte.
int groupLengthByte(const ContextRecord* ctx) noexcept {
    return sizeofAlgorithmParams(ctx) - 2;
}

void setBadData(ByteStream* stream) noexcept {
    if (stream->status == 0) stream->status = STREAM_BAD_DATA;
}

constexpr std::uint8_t zeroKey[256] = {};

} // namespace

int sizeofAlgorithmParams(const ContextRecord* ctx) noexcept {
    int flag = 0, count = 0;
    const Group group = groupOf(ctx->capability->algorithm);
    if (group == Group::none || !readOptions(ctx, &flag, &count)) return -1;
    switch (group) {
    case Group::flag:
        return 4;
    case Group::count:
        return 2 + sizeofSmallInteger(count);
    default:
        return 4 + sizeofSmallInteger(count);
    }
}

int sizeofAlgorithmInfo(const ContextRecord* ctx) noexcept {
    const int base =
        sizeofSmallInteger(ctx->capability->algorithm) + sizeofSmallInteger(ctx->capability->mode);
    const int group = needsGroup(ctx) ? sizeofAlgorithmParams(ctx) : 0;
    return base + (group > 0 ? group : 0);
}

int writeAlgorithmInfo(ByteStream* stream, const ContextRecord* ctx) noexcept {
    writeEnumerated(stream, ctx->capability->algorithm, DEFAULT_TAG);
    writeEnumerated(stream, ctx->capability->mode, DEFAULT_TAG);
    int flag = 0, count = 0;
    if (!needsGroup(ctx) || sizeofAlgorithmParams(ctx) < 0 || !readOptions(ctx, &flag, &count))
        return streamStatus(stream);
    writeByte(stream, BER_CONTEXT_SPECIFIC | BER_CONSTRUCTED);
    writeLength(stream, groupLengthByte(ctx));
    const Group group = groupOf(ctx->capability->algorithm);
    if (group != Group::count) writeBoolean(stream, flag != 0, DEFAULT_TAG);
    if (group != Group::flag) writeSmallInteger(stream, count, DEFAULT_TAG);
    return streamStatus(stream);
}

int writeKeyInfoHeader(ByteStream* stream, const ContextRecord* ctx, int keyLength) noexcept {
    if (needsGroup(ctx) && sizeofAlgorithmParams(ctx) < 0) return -1;
    writeByte(stream, BER_SEQUENCE);
    writeLength(stream, sizeofAlgorithmInfo(ctx) + sizeofObject(keyLength));
    writeAlgorithmInfo(stream, ctx);
    writeByte(stream, BER_OCTETSTRING);
    writeLength(stream, keyLength);
    return streamStatus(stream) != 0 ? -1 : 0;
}

namespace {

// Padding after a record of `size` bytes: the OCTET STRING's content length, 0 for none.
int paddingLength(int size) noexcept {
    if (size % 64 == 0) return 0;
    return ((size + 66) & ~63) - size - 2;
}

} // namespace

int writeKeyInfo(ByteStream* stream, const ContextRecord* ctx, int* headerLength,
                 bool pad) noexcept {
    const int start = streamPosition(stream);
    (void)writeKeyInfoHeader(stream, ctx, ctx->keyLength); // no header: the key stands alone
    *headerLength = streamPosition(stream);
    writeBytes(stream, zeroKey, ctx->keyLength);
    if (pad) {
        if (const int b = paddingLength(streamPosition(stream) - start); b > 0) {
            Wiped<64> nonce;
            if (makeNonce(nonce.bytes, b) != STATUS_OK) return -1;
            writeByte(stream, BER_OCTETSTRING);
            writeLength(stream, b);
            writeBytes(stream, nonce.bytes, b);
        }
    }
    return streamStatus(stream) != 0 ? -1 : 0;
}

int sizeofKeyInfo(const ContextRecord* ctx, bool pad) noexcept {
    // The header's size as the writer produces it (the short group length byte included).
    ByteStream counter;
    if (openSizeOnlyStream(&counter) != 0) return -1;
    (void)writeKeyInfoHeader(&counter, ctx, ctx->keyLength);
    const int size = streamPosition(&counter) + ctx->keyLength;
    (void)detachStream(&counter);
    const int b = pad ? paddingLength(size) : 0;
    return b > 0 ? size + 2 + b : size;
}

namespace {

int destroyAndReturn(int* contextHandle, int status) noexcept {
    if (contextHandle != nullptr && *contextHandle != 0) {
        (void)cryptDestroyContext(*contextHandle);
        *contextHandle = 0;
    }
    return status;
}

// Key setup iterations a record may ask for: a hundred times the default. The counts cost key
// setup time linearly, so a record from outside could otherwise demand hours of work.
constexpr int maxRecordMdcshsCount = 20000;    // default 200, 13 compressions each
constexpr int maxRecordBlowfishSkCount = 1000; // default 10, 521 block encryptions each

bool excessiveCount(int algorithm, bool flag, int count) noexcept {
    return (algorithm == ALGO_MDCSHS && count > maxRecordMdcshsCount) ||
           (algorithm == ALGO_BLOWFISH && flag && count > maxRecordBlowfishSkCount);
}

// Sets the decoded options in a context just created with defaults; defaultParams stays as the
// plain init left it. A count the cipher refuses is bad data.
int applyOptions(ContextRecord* ctx, int flag, int count) noexcept {
    switch (ctx->capability->algorithm) {
    case ALGO_DES:
        setDesParameter(ctx, flag);
        return STATUS_OK;
    case ALGO_3DES:
        setTripleDesParameter(ctx, flag);
        return STATUS_OK;
    case ALGO_MDCSHS:
    case ALGO_RC5:
        return setCountParameter(ctx, count) < 0 ? STATUS_BAD_DATA : STATUS_OK;
    case ALGO_AES_GCM:
    case ALGO_CHACHA20_POLY1305:
    case ALGO_XCHACHA20_POLY1305:
        return setAeadTagLength(ctx, count);
    case ALGO_SAFER:
    case ALGO_BLOWFISH:
        return setVariantParameters(ctx, flag, count) < 0 ? STATUS_BAD_DATA : STATUS_OK;
    default:
        return STATUS_NO_ALGO;
    }
}

} // namespace

int readAlgorithmInfo(ByteStream* stream, int* contextHandle, AlgorithmInfo* info) noexcept {
    int algorithm = 0, mode = 0;
    const int a = readEnumerated(stream, &algorithm, true);
    if (a < 0) return STATUS_BAD_DATA;
    const int m = readEnumerated(stream, &mode, true);
    if (m < 0) return STATUS_BAD_DATA;
    if (info != nullptr) {
        *info = AlgorithmInfo{algorithm, mode, false, {0, 0}};
    }
    if (int status = cryptModeAvailable(algorithm, mode); status < 0) return status;
    if (contextHandle != nullptr) {
        *contextHandle = 0;
        if (int status = cryptCreateContextEx(contextHandle, algorithm, mode, ARG_NO_PARAMETER);
            status < 0) {
            *contextHandle = 0;
            return status;
        }
    }
    const int tagBytes = checkContextTag(stream, 0, true);
    if (tagBytes < 0) return destroyAndReturn(contextHandle, STATUS_BAD_DATA);
    if (tagBytes == 0) return a + m;
    int groupLength = 0;
    const int lengthBytes = readLength(stream, &groupLength); // counted, not used as a bound
    if (lengthBytes < 0) return destroyAndReturn(contextHandle, STATUS_BAD_DATA);
    const Group group = groupOf(algorithm);
    if (group == Group::none) return destroyAndReturn(contextHandle, STATUS_NO_ALGO);
    bool flag = false;
    int count = 0, groupBytes = 0;
    if (group != Group::count) {
        const int r = readBoolean(stream, &flag, true);
        if (r < 0) return destroyAndReturn(contextHandle, STATUS_BAD_DATA);
        groupBytes += r;
    }
    if (group != Group::flag) {
        const int r = readSmallInteger(stream, &count, true);
        if (r < 0) return destroyAndReturn(contextHandle, STATUS_BAD_DATA);
        groupBytes += r;
    }
    if (excessiveCount(algorithm, flag, count))
        return destroyAndReturn(contextHandle, STATUS_BAD_DATA);
    if (info != nullptr) {
        info->hasParameters = true;
        info->parameters[0] = group == Group::count ? count : (flag ? 1 : 0);
        info->parameters[1] = group == Group::flagAndCount ? count : 0;
    }
    if (contextHandle != nullptr) {
        // The handle is already in the caller's hands (*contextHandle may be the caller's own
        // variable): a use keeps the record alive against a destroy from another thread. It
        // ends before this thread destroys the record itself.
        RecordUse use;
        ContextRecord* ctx = nullptr;
        if (useContext(*contextHandle, STATUS_BAD_ARG1, use, &ctx) < 0)
            return destroyAndReturn(contextHandle, STATUS_ERROR);
        if (int status = applyOptions(ctx, flag ? 1 : 0, count); status < 0) {
            use.release();
            return destroyAndReturn(contextHandle, status);
        }
        // The options are explicit here as they were where the record was written, so a key
        // loaded into this context gets the check value the writer's context has (its record
        // carries the group) and is written again with its group.
        ctx->defaultParams = 0;
    }
    // The bytes actually read: a group length byte is counted short for BOOLEANs, and a forged
    // one would otherwise report bytes the stream never held.
    return a + m + tagBytes + lengthBytes + groupBytes;
}

int readKeyInfo(ByteStream* stream, int* contextHandle) noexcept {
    *contextHandle = 0;
    if (readByte(stream) != BER_SEQUENCE) {
        setBadData(stream);
        return STATUS_BAD_DATA;
    }
    int sequenceLength = 0;
    const int s = readLength(stream, &sequenceLength); // not checked
    if (s < 0) return STATUS_BAD_DATA;
    const int info = readAlgorithmInfo(stream, contextHandle, nullptr);
    if (info < 0) return info;
    if (readByte(stream) != BER_OCTETSTRING) {
        setBadData(stream);
        return destroyAndReturn(contextHandle, STATUS_BAD_DATA);
    }
    int keyLength = 0;
    const int k = readLength(stream, &keyLength);
    if (k < 0) return destroyAndReturn(contextHandle, STATUS_BAD_DATA);
    // The key is loaded in place: it must lie inside what the stream holds.
    if (const int remaining = streamRemaining(stream);
        !isMemoryStream(stream) || (remaining >= 0 && remaining < keyLength)) {
        setBadData(stream);
        return destroyAndReturn(contextHandle, STATUS_BAD_DATA);
    }
    int status = STATUS_OK;
    {
        RecordUse use; // as in readAlgorithmInfo; ended before any destroy below
        ContextRecord* ctx = nullptr;
        if (useContext(*contextHandle, STATUS_BAD_ARG1, use, &ctx) < 0)
            return destroyAndReturn(contextHandle, STATUS_ERROR);
        // A key record holds a conventional key: a public-key context would take the key bytes
        // for a component record and read far beyond them.
        if (ctx->isPkc) {
            setBadData(stream);
            status = STATUS_BAD_DATA;
        } else {
            ctx->wipeKeySource = 1;
            status = cryptLoadContext(*contextHandle, readPointer(stream), keyLength);
            ctx->wipeKeySource = 0;
        }
    }
    if (status < 0) return destroyAndReturn(contextHandle, status);
    if (streamStatus(stream) != 0) return destroyAndReturn(contextHandle, STATUS_BAD_DATA);
    return 1 + s + info + 1 + k + keyLength;
}

// ---------------------------------------------------------------------------------------------
// The key check value: the first four bytes of SHA-1 over the key information record.

int computeKeyCheckValue(ContextRecord* ctx) noexcept {
    constexpr int bufferSize = 512;
    HashFunction sha = nullptr;
    int stateSize = 0;
    if (!getHashParameters(ALGO_SHA, &sha, nullptr, nullptr, &stateSize)) return STATUS_ERROR;
    // The record and the hash state hold the key: secure memory, so they are never swapped out
    // and always wiped.
    SecureBox<std::uint8_t> box;
    if (int status = SecureBox<std::uint8_t>::make(box, bufferSize + stateSize); status < 0)
        return status;
    std::uint8_t* buffer = box.get();
    ByteStream stream{};
    int status = openMemoryWriteStream(&stream, buffer, bufferSize) == 0 ? STATUS_OK : STATUS_ERROR;
    int headerLength = 0;
    if (status == STATUS_OK && writeKeyInfo(&stream, ctx, &headerLength, false) != 0)
        status = STATUS_ERROR;
    if (status == STATUS_OK) {
        // A record without a header (no parameter group for a context that needs one) is the key
        // alone.
        void* state = buffer + bufferSize;
        Wiped<64> digest;
        sha(state, digest.bytes, buffer, headerLength, HASH_START);
        sha(state, digest.bytes, ctx->key, ctx->keyLength, HASH_END);
        std::memcpy(ctx->keyCheckValue, digest.bytes, 4);
    }
    (void)closeStream(&stream); // clears the record
    return status;
}
