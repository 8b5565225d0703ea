// encoding/query.cpp: the object query: type, lengths and the header fields of every object.
#include "core/exports.h"
#include "encoding/objects.h"
#include "hashes/hashes.h"

namespace {

using namespace objects;

// The value is read and dropped; only a malformed element is reported. An absent BOOLEAN counts as
// success, so callers carry on with the next field either way.
int readOptionalBoolean(ByteStream* s) {
    const int present = checkTagByte(s, BER_BOOLEAN);
    if (present <= 0) return present < 0 ? STATUS_BAD_DATA : STATUS_OK;
    bool flag = false;
    return readBoolean(s, &flag, false) < 0 ? STATUS_BAD_DATA : STATUS_OK;
}

// Stops on the first payload byte, which lets queryObject take dataStart from the stream position.
// The length is stored as claimed; queryObject checks it against the object's total.
int readPayloadHeader(ByteStream* s, ObjectInfo* info) {
    int length = 0;
    if (readByte(s) != BER_OCTETSTRING || readLength(s, &length) < 0 || streamStatus(s) != 0)
        return STATUS_BAD_DATA;
    info->dataLength = length;
    return STATUS_OK;
}

int queryEncryptedData(ByteStream* s, ObjectInfo* info) {
    if (int status = readOptionalBoolean(s); status < 0) return status;
    if (int present = checkContextTag(s, 0, false); present < 0) {
        return STATUS_BAD_DATA;
    } else if (present > 0) {
        if (readFixedOctetString(s, info->checkValue, &info->checkValueLength, 4) < 0)
            return STATUS_BAD_DATA;
    }
    // One block of a 64-bit cipher or of AES; read into more room than that, so an overlong IV
    // is refused rather than cut short.
    std::uint8_t iv[32];
    int ivLength = 0;
    // Only the two block sizes pass: a 12-byte IV fits the buffer but is still refused.
    if (readOctetString(s, iv, &ivLength, sizeof iv, true) < 0 || (ivLength != 8 && ivLength != 16))
        return STATUS_BAD_DATA;
    std::memcpy(info->iv, iv, static_cast<std::size_t>(ivLength));
    info->ivLength = ivLength;
    return readPayloadHeader(s, info);
}

// Sets no dataLength: this header ends without a payload length, so queryObject counts whatever
// remains of the object as payload.
int querySignedData(ByteStream* s, ObjectInfo* info) {
    if (int status = readOptionalBoolean(s); status < 0) return status;
    if (int present = checkContextTag(s, 0, false); present < 0) {
        return STATUS_BAD_DATA;
    } else if (present > 0) {
        if (readFixedOctetString(s, info->checkValue, &info->checkValueLength, 8) < 0)
            return STATUS_BAD_DATA;
    }
    int setLength = 0;
    if (readByte(s) != BER_SET || readLength(s, &setLength) < 0 || streamStatus(s) != 0)
        return STATUS_BAD_DATA;
    // Taken after the SET's own tag and length, so the later difference counts content bytes only.
    const int setStart = consumed(s);
    std::uint8_t variant = 0;
    int algorithm = 0;
    const int r = readHashAlgorithm(s, &algorithm, &variant, true);
    // STATUS_NO_ALGO comes from a variant group on an algorithm other than ALGO_SHA; it is kept
    // apart from malformed input.
    if (r < 0) return r == STATUS_NO_ALGO ? r : STATUS_BAD_DATA;
    info->algorithm = algorithm;
    info->mode = MODE_PKC;
    if (variant != 0) {
        // The one-byte flag is widened to 32 bits and stored in the iv field, with ivLength left
        // at 0. Since parameters points into info itself, a copied ObjectInfo still refers to the
        // original.
        const std::int32_t flag = variant;
        std::memcpy(info->iv, &flag, sizeof flag);
        info->parameters = info->iv;
    }
    // The writer puts one entry in the SET; further entries are passed over.
    const int rest = setLength - (consumed(s) - setStart);
    return rest < 0 ? STATUS_BAD_DATA : passOver(s, rest);
}

// A conventional key object: the key's algorithm, mode and parameters, its derivation and IV.
int queryConventionalKey(ByteStream* s, ObjectInfo* info, ObjectFields* f) {
    if (int status = readConventionalFields(s, f); status < 0) return status;
    info->algorithm = f->algorithmInfo.algorithm;
    info->mode = f->algorithmInfo.mode;
    // The keyId field doubles as storage for the parameters, and keyIdLength stays 0 to show that
    // no identifier is there.
    if (f->algorithmInfo.hasParameters) {
        std::memcpy(info->keyId, f->algorithmInfo.parameters, sizeof f->algorithmInfo.parameters);
        info->parameters = info->keyId;
    }
    info->derivationHash = f->derivationHash;
    info->derivationIterations = f->derivationIterations;
    std::memcpy(info->iv, f->iv, sizeof f->iv);
    info->ivLength = f->ivLength;
    return STATUS_OK;
}

// A public-key key object or a signature: the key identifier and algorithm; a key object's
// optional fields after the encrypted key (an optional [0] element passed over).
int queryPkcObject(ByteStream* s, int type, ObjectInfo* info, ObjectFields* f) {
    if (int status = readKeyIdAndAlgorithm(s, f); status < 0) return status;
    std::memcpy(info->keyId, f->keyId, static_cast<std::size_t>(f->keyIdLength));
    info->keyIdLength = f->keyIdLength;
    info->algorithm = f->algorithm;
    info->mode = MODE_PKC;
    if (type != OBJECT_PKC_KEY) return STATUS_OK;
    const int present = checkContextTag(s, 0, true);
    if (present < 0 || (present > 0 && skipContent(s) < 0)) return STATUS_BAD_DATA;
    return readPkcOptionalFields(s, f);
}

} // namespace

int objects::queryObject(const void* object, int objectLength, ObjectInfo* info) {
    if (object == nullptr) return STATUS_BAD_ARG1;
    if (info == nullptr) return STATUS_BAD_ARG2;
    std::memset(info, 0, sizeof *info);
    info->parameters = ARG_NONE_POINTER;
    ByteStream s;
    int total = 0;
    const int type = openObject(&s, object, objectLength, 0, &total);
    if (type < 0) {
        (void)detachStream(&s);
        return type;
    }
    info->objectType = type;
    info->objectLength = total;
    info->dataStart = total;
    int status = STATUS_OK;
    ObjectFields f;
    switch (type) {
    case OBJECT_ENCRYPTED_DATA:
        status = queryEncryptedData(&s, info);
        break;
    case OBJECT_DATA_ALT:
    case OBJECT_DATA:
        status = readOptionalBoolean(&s);
        if (status >= 0) status = readPayloadHeader(&s, info);
        break;
    case OBJECT_SIGNED_DATA:
        status = querySignedData(&s, info);
        break;
    case OBJECT_CONVENTIONAL_KEY:
        status = queryConventionalKey(&s, info, &f);
        break;
    case OBJECT_PKC_KEY:
        // A key agreement object starts with its version, an RSA one with a key identifier.
        if (checkTagByte(&s, BER_INTEGER) == 1) {
            status = queryAgreement(static_cast<const std::uint8_t*>(object), total,
                                    &info->algorithm, info->keyId, &info->keyIdLength);
            info->mode = MODE_PKC;
            break;
        }
        status = queryPkcObject(&s, type, info, &f);
        break;
    case OBJECT_SIGNATURE:
        status = queryPkcObject(&s, type, info, &f);
        break;
    default: // type 5: the envelope is known, its body has no format
        break;
    }
    if (status >= 0 && (type == OBJECT_CONVENTIONAL_KEY || type == OBJECT_PKC_KEY)) {
        std::memcpy(info->checkValue, f.checkValue, sizeof f.checkValue);
        info->checkValueLength = f.checkValueLength;
        info->keyFlags = f.keyFlags;
    }
    if (status >= 0 && isDataObject(type)) {
        info->dataStart = consumed(&s);
        if (type == OBJECT_SIGNED_DATA) info->dataLength = total - info->dataStart;
        // The payload must lie inside the object's own length.
        if (info->dataLength < 0 || info->dataLength > total - info->dataStart)
            status = STATUS_BAD_DATA;
    }
    (void)detachStream(&s);
    if (status < 0) {
        const int type0 = info->objectType;
        std::memset(info, 0, sizeof *info);
        info->objectType = type0;
        info->parameters = ARG_NONE_POINTER;
    }
    return status < 0 ? status : STATUS_OK;
}

// Without a buffer length, only the object's own outer length bounds the reading, so the caller
// must hold that many bytes.
extern "C" int cryptQueryObject(const void* object, ObjectInfo* info) noexcept {
    return guarded([&] { return queryObject(object, -1, info); });
}

// Bounded forms: the reader never looks past objectLength bytes, whatever the object claims.
extern "C" int cryptQueryObjectBounded(const void* object, int objectLength,
                                       ObjectInfo* info) noexcept {
    // A negative length has to stop here, because queryObject would take it as unknown and drop
    // the bound. A null object is let through so that it is reported as argument 1 first.
    if (object != nullptr && objectLength < 0) return STATUS_BAD_ARG2;
    return guarded([&] {
        const int status = queryObject(object, objectLength, info);
        // info is argument 2 in queryObject but 3 here.
        return status == STATUS_BAD_ARG2 ? STATUS_BAD_ARG3 : status;
    });
}
