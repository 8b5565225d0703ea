// encoding/data_objects.cpp: data object headers: export and import.
#include "core/exports.h"
#include "encoding/objects.h"
#include "hashes/hashes.h"
#include "random/random.h"

namespace {

using namespace objects;

// Writes the headers that go in front of encrypted, signed and plain payloads, and reads them back
// to locate the payload and prepare a context. Only the payload's length is handled on export: it
// is counted into the enclosing lengths, but no payload bytes are written. exportObject checks the
// arguments, makes sure the context has its IV and check value, then lets emitObject run the
// header writer for the type. importObject parses through queryObject, then either loads the IV
// into the caller's context or creates a hash context. The extern "C" functions run both inside
// guarded.
void writeDataHeader(ByteStream* s, int type, int payloadLength) {
    writeByte(s, BER_SEQUENCE);
    writeLength(s, sizeofObject(payloadLength));
    writeByte(s, BER_OCTETSTRING);
    writeLength(s, payloadLength);
    wrapObject(s, objectOuterTag(type), payloadLength);
}

void writeEncryptedDataHeader(ByteStream* s, const ContextRecord* ctx, int payloadLength) {
    const bool checkValue = includeCheckValue(ctx);
    // body must match what is written below plus the payload to come. With a check value, an
    // 8-byte IV and a 100-byte payload it is 6 + 10 + 102 = 118.
    const int body = (checkValue ? sizeofObject(4) : 0) + sizeofObject(ivFieldLength(ctx)) +
                     sizeofObject(payloadLength);
    writeByte(s, BER_SEQUENCE);
    writeLength(s, body);
    // Tag [0] sets the optional check value apart from the IV, which carries the universal OCTET
    // STRING tag.
    if (checkValue) writeOctetString(s, ctx->keyCheckValue, 4, 0);
    writeOctetString(s, ctx->iv, ivFieldLength(ctx), DEFAULT_TAG);
    writeByte(s, BER_OCTETSTRING);
    writeLength(s, payloadLength);
    wrapObject(s, objectOuterTag(OBJECT_ENCRYPTED_DATA), payloadLength);
}

void writeSignedDataHeader(ByteStream* s, const ContextRecord* ctx, int payloadLength) {
    const bool value = includeDataObjectValue(ctx);
    const int algorithm = ctx->capability->algorithm;
    const bool variant = algorithm == ALGO_SHA && getShaVariant(ctx) != 0;
    // The 4 stands for the group's tag, its length byte and the 2 that this length byte states,
    // although the BOOLEAN written takes three bytes.
    const int entry = sizeofSmallInteger(algorithm) + (variant ? 4 : 0);
    // The body counts an OCTET STRING of the payload in place of the SET (which stays uncounted).
    writeByte(s, BER_SEQUENCE);
    writeLength(s, sizeofObject(payloadLength) + (value ? 10 : 0));
    if (value) writeOctetString(s, ctx->dataObjectValue, 8, 0);
    writeByte(s, BER_SET);
    writeLength(s, sizeofObject(entry));
    writeByte(s, BER_SEQUENCE);
    writeLength(s, entry);
    writeEnumerated(s, algorithm, DEFAULT_TAG);
    if (variant) {
        writeContextTag(s, 0, true);
        writeLength(s, 2);
        writeBoolean(s, true, DEFAULT_TAG);
    }
    wrapObject(s, objectOuterTag(OBJECT_SIGNED_DATA), payloadLength);
}

int exportObject(void* object, int* objectLength, int type, int payloadLength, int context) {
    if (type < OBJECT_ENCRYPTED_DATA || type > OBJECT_DATA) return STATUS_BAD_ARG1;
    if (objectLength == nullptr) return STATUS_BAD_ARG2;
    RecordUse ctxUse;
    ContextRecord* ctx = nullptr;
    if (type == OBJECT_ENCRYPTED_DATA) {
        if (contextArgument(context, STATUS_BAD_ARG3, ctxUse, &ctx) < 0 || ctx->isPkc ||
            hasNoCipher(ctx))
            return STATUS_BAD_ARG3;
    } else if (type == OBJECT_SIGNED_DATA) {
        if (contextArgument(context, STATUS_BAD_ARG3, ctxUse, &ctx) < 0 || !isHashContext(ctx))
            return STATUS_BAD_ARG3;
    } else if (context != ARG_NONE) {
        return STATUS_BAD_ARG5;
    }
    if (payloadLength < 0) return STATUS_BAD_ARG4;
    // This type lies inside the accepted range, so it needs its own refusal; a bad context or
    // payload length is reported first.
    if (type == OBJECT_TYPE_5) return STATUS_BAD_ARG1;
    // The header copies ctx->iv, so a missing IV has to be made before anything is emitted. An IV
    // already set is kept.
    if (type == OBJECT_ENCRYPTED_DATA && !ctx->ivSet) {
        Wiped<16> iv;
        const int field = ivFieldLength(ctx);
        // An ivLength from 1 up to the field size is used, anything else falls back to the whole
        // field: with a field of 8, 4 stays 4, while 0 or 12 gives 8.
        const int n = ctx->ivLength > 0 && ctx->ivLength <= field ? ctx->ivLength : field;
        if (int status = makeNonce(iv.bytes, n); status < 0) return status;
        if (int status = setContextIV(ctx, iv.bytes, n); status < 0) return status;
    }
    // The writer copies keyCheckValue without computing it, so a value still pending from the key
    // load must be settled here, where a failure can be returned.
    if (type == OBJECT_ENCRYPTED_DATA && includeCheckValue(ctx))
        if (int status = settleKeyCheckValue(ctx); status < 0) return status;
    return emitObject(object, objectLength, [&](ByteStream* s) {
        if (type == OBJECT_ENCRYPTED_DATA)
            writeEncryptedDataHeader(s, ctx, payloadLength);
        else if (type == OBJECT_SIGNED_DATA)
            writeSignedDataHeader(s, ctx, payloadLength);
        else
            writeDataHeader(s, type, payloadLength);
    });
}

int importObject(const void* object, int objectLength, int* dataStart, int* dataLength,
                 int* context) {
    if (object == nullptr) return STATUS_BAD_ARG1;
    if (dataStart == nullptr) return STATUS_BAD_ARG2;
    if (dataLength == nullptr) return STATUS_BAD_ARG3;
    if (context == nullptr) return STATUS_BAD_ARG4;
    ObjectInfo info;
    if (int status = queryObject(object, objectLength, &info); status < 0) return status;
    // True when the caller gave ARG_NONE_POINTER, that is, no context. Plain objects require it;
    // encrypted and signed ones refuse it, because *context is read as a handle for the former and
    // receives a new one for the latter.
    const bool passed = context == static_cast<int*>(ARG_NONE_POINTER);
    RecordUse use; // the caller's context, alive until this call is done with it
    ContextRecord* ctx = nullptr;
    if (info.objectType == OBJECT_ENCRYPTED_DATA || info.objectType == OBJECT_SIGNED_DATA) {
        if (passed) return STATUS_BAD_ARG4;
        if (info.objectType == OBJECT_ENCRYPTED_DATA &&
            useContext(*context, STATUS_BAD_ARG4, use, &ctx) < 0)
            return STATUS_BAD_ARG4;
    } else if (!passed) {
        return STATUS_BAD_ARG4;
    }
    *dataStart = info.dataStart;
    *dataLength = info.dataLength;
    // dataStart and dataLength are already stored by now, so they stay filled in even when a check
    // below fails.
    if (info.objectType == OBJECT_ENCRYPTED_DATA) {
        if (ctx->isPkc || hasNoCipher(ctx)) return STATUS_BAD_ARG2;
        // The check value is optional. Without one, a wrong key goes unnoticed here and only the
        // IV length can still reveal a mismatch.
        if (info.checkValueLength == 4) {
            if (int status = settleKeyCheckValue(ctx); status < 0) return status;
            if (!constantTimeEqual(info.checkValue, ctx->keyCheckValue, 4)) return STATUS_WRONG_KEY;
        }
        // Modes without an IV finish here and ignore the header's IV field, so its length is not
        // compared either.
        if (!isIvMode(ctx->capability->mode)) return STATUS_OK;
        // An 8-byte IV belongs to a 64-bit cipher, a 16-byte one to AES: the header was not made
        // with a context like this one.
        if (info.ivLength != ivFieldLength(ctx)) return STATUS_WRONG_KEY;
        return setContextIV(ctx, info.iv, info.ivLength);
    }
    if (info.objectType == OBJECT_SIGNED_DATA) {
        if (int status = cryptModeAvailable(info.algorithm, MODE_NONE); status < 0) return status;
        const int status = cryptCreateContextEx(
            context, info.algorithm, MODE_NONE,
            info.parameters == ARG_NONE_POINTER ? ARG_NO_PARAMETER : info.parameters);
        // Argument 4 of the create call is the parameter taken from the object, but the caller's
        // argument 4 is context; passing the code on would blame the wrong thing.
        return status == STATUS_BAD_ARG4 ? STATUS_NO_ALGO : status;
    }
    return STATUS_OK;
}

} // namespace

extern "C" int cryptImportObjectBounded(const void* object, int objectLength, int* dataStart,
                                        int* dataLength, int* context) noexcept {
    if (object == nullptr) return STATUS_BAD_ARG1;
    // A negative length must not get through: -1 is what cryptImportObjectEx passes when it has no
    // length to give.
    if (objectLength < 0) return STATUS_BAD_ARG2;
    return guarded([&] {
        // importObject numbers its arguments without objectLength: dataStart is argument 2 there
        // but 3 here, so its error codes need shifting.
        return shiftArguments(importObject(object, objectLength, dataStart, dataLength, context));
    });
}

extern "C" int cryptExportObjectEx(void* object, int* objectLength, int type, int payloadLength,
                                   int context) noexcept {
    return guarded(
        [&] { return exportObject(object, objectLength, type, payloadLength, context); });
}

extern "C" int cryptImportObjectEx(const void* object, int* dataStart, int* dataLength,
                                   int* context) noexcept {
    return guarded([&] { return importObject(object, -1, dataStart, dataLength, context); });
}
