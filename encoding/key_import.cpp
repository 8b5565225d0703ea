// encoding/key_import.cpp: key exchange object readers: conventional and public-key imports.
#include "core/exports.h"
#include "encoding/objects.h"

namespace objects {
namespace {

int readOptionalCheckValue(ByteStream* s, int tag, ObjectFields* f) {
    const int present = checkContextTag(s, tag, false);
    if (present < 0) return STATUS_BAD_DATA;
    if (present == 0) return STATUS_OK;
    const int r = readFixedOctetString(s, f->checkValue, &f->checkValueLength, 4);
    return r < 0 ? STATUS_BAD_DATA : STATUS_OK;
}

int readOptionalKeyFlags(ByteStream* s, int tag, ObjectFields* f) {
    const int present = checkContextTag(s, tag, false);
    if (present < 0) return STATUS_BAD_DATA;
    if (present == 0) return STATUS_OK;
    const int r = readBitString(s, &f->keyFlags, false);
    return r < 0 ? STATUS_BAD_DATA : STATUS_OK;
}

} // namespace

int readConventionalFields(ByteStream* s, ObjectFields* f) {
    int r = readAlgorithmInfo(s, nullptr, &f->algorithmInfo);
    if (r < 0) return readerStatus(s, r);
    if (int present = checkContextTag(s, 1, true); present < 0) {
        return STATUS_BAD_DATA;
    } else if (present > 0) {
        int length = 0;
        if (readLength(s, &length) < 0 || readEnumerated(s, &f->derivationHash, true) < 0 ||
            readSmallInteger(s, &f->derivationIterations, true) < 0)
            return STATUS_BAD_DATA;
    }
    if (int status = readOptionalCheckValue(s, 2, f); status < 0) return status;
    if (int status = readOptionalKeyFlags(s, 3, f); status < 0) return status;
    if (int present = checkContextTag(s, 4, false); present < 0) {
        return STATUS_BAD_DATA;
    } else if (present > 0) {
        if (readOctetString(s, f->iv, &f->ivLength, 8, false) < 0) return STATUS_BAD_DATA;
    }
    return streamStatus(s) != 0 ? STATUS_BAD_DATA : STATUS_OK;
}

int readKeyIdAndAlgorithm(ByteStream* s, ObjectFields* f) {
    std::uint8_t raw[80];
    int content = 0;
    const int r = readRawElement(s, raw, &content, sizeof raw, BER_SEQUENCE);
    if (r < 0) return STATUS_BAD_DATA;
    f->keyIdLength = content + 2 <= 80 ? content + 2 : 80;
    std::memcpy(f->keyId, raw, static_cast<std::size_t>(f->keyIdLength));
    if (readEnumerated(s, &f->algorithm, true) < 0 || streamStatus(s) != 0) return STATUS_BAD_DATA;
    if (int status = cryptAlgoAvailable(f->algorithm); status < 0) return status;
    return STATUS_OK;
}

int readPkcOptionalFields(ByteStream* s, ObjectFields* f) {
    if (int status = readOptionalCheckValue(s, 1, f); status < 0) return status;
    if (int status = readOptionalKeyFlags(s, 2, f); status < 0) return status;
    return streamStatus(s) != 0 ? STATUS_BAD_DATA : STATUS_OK;
}

bool isDataObject(int type) {
    return type == OBJECT_ENCRYPTED_DATA || type == OBJECT_SIGNED_DATA || type == OBJECT_DATA_ALT ||
           type == OBJECT_DATA;
}

int openObject(ByteStream* s, const void* object, int objectLength, int expectedType,
               int* totalLength) {
    if (openMemoryReadStream(s, object, objectLength) != STREAM_OK) return STATUS_BAD_DATA;
    int type = 0;
    if (int r = readObjectHeader(s, &type, totalLength); r < 0) return STATUS_BAD_DATA;
    if (objectLength >= 0 && *totalLength > objectLength && !isDataObject(type))
        return STATUS_BAD_DATA;
    if (expectedType != 0 && type != expectedType) return STATUS_BAD_DATA;
    return type;
}

} // namespace objects

namespace {

using namespace objects;

// Destroys a session context that a failed import created, and clears the caller's handle.
int abandonSession(int* sessionContext, int status) {
    if (*sessionContext != 0) (void)cryptDestroyContext(*sessionContext);
    *sessionContext = 0;
    return status;
}

// Reads the unwrapped key information record into a new session context, carries the key flags
// over and compares the check value. On STATUS_WRONG_KEY the session context stays for the
// caller to destroy; on any other failure there is none.
int loadSessionRecord(const std::uint8_t* bytes, int length, const ObjectFields& f,
                      int* sessionContext) {
    ByteStream record;
    if (openMemoryReadStream(&record, bytes, length) != STREAM_OK) return STATUS_BAD_DATA;
    const int r = readKeyInfo(&record, sessionContext);
    (void)detachStream(&record);
    if (r < 0) {
        *sessionContext = 0;
        return r == STATUS_ERROR ? STATUS_BAD_DATA : r;
    }
    ContextRecord* session = nullptr;
    if (resolveContext(*sessionContext, STATUS_BAD_ARG3, &session) < 0) return STATUS_ERROR;
    session->keyFlags = f.keyFlags;
    if (f.checkValueLength == 4 && !constantTimeEqual(f.checkValue, session->keyCheckValue, 4))
        return STATUS_WRONG_KEY;
    return STATUS_OK;
}

int importConventional(ByteStream* s, ContextRecord* kek, int* sessionContext) {
    ObjectFields f;
    if (int status = readConventionalFields(s, &f); status < 0) return status;
    if (f.algorithmInfo.algorithm != kek->capability->algorithm ||
        f.algorithmInfo.mode != kek->capability->mode)
        return STATUS_BAD_ARG2;
    if (readByte(s) != BER_OCTETSTRING) return STATUS_BAD_DATA;
    int n = 0;
    if (readLength(s, &n) < 0 || streamStatus(s) != 0) return STATUS_BAD_DATA;
    if (n <= 0 || n > kWorkBuffer) return STATUS_BAD_DATA;
    if (int status = setContextIV(kek, f.iv, f.ivLength); status < 0) return status;
    SecureBox<std::uint8_t> work;
    if (int status = SecureBox<std::uint8_t>::make(work, kWorkBuffer); status < 0) return status;
    if (readBytes(s, work.get(), n) < 0 || streamStatus(s) != 0) return STATUS_BAD_DATA;
    if (kek->capability->decrypt(kek, work.get(), n) < 0) return STATUS_BAD_DATA;
    return loadSessionRecord(work.get(), n, f, sessionContext);
}

int importPkc(ByteStream* s, ContextRecord* pkc, int* sessionContext, int keyBits) {
    const int k = keyBlockBytes(pkc);
    if (keyBits != -1 && (keyBits < 1 || keyBits > 8 * k)) return STATUS_BAD_ARG4;
    ObjectFields f;
    if (int status = readKeyIdAndAlgorithm(s, &f); status < 0) return status;
    if (f.algorithm != pkc->capability->algorithm) return STATUS_NOT_AVAILABLE;
    const bool dh = f.algorithm == ALGO_DH;
    *sessionContext = 0;
    if (int present = checkContextTag(s, 0, true); present < 0) {
        return STATUS_BAD_DATA;
    } else if (present > 0) {
        if (!dh) return STATUS_NO_ALGO;
        int length = 0;
        if (readLength(s, &length) < 0) return STATUS_BAD_DATA;
        AlgorithmInfo info;
        if (int r = readAlgorithmInfo(s, sessionContext, &info); r < 0) {
            *sessionContext = 0;
            return readerStatus(s, r);
        }
    } else if (dh) {
        return STATUS_BAD_DATA; // nothing names the session algorithm
    }
    if (int status = readPkcOptionalFields(s, &f); status < 0)
        return abandonSession(sessionContext, status);
    int length = 0;
    if (readByte(s) != BER_INTEGER || readLength(s, &length) < 0 || length != k || k <= 0 ||
        k > kWorkBuffer)
        return abandonSession(sessionContext, STATUS_BAD_DATA);
    SecureBox<std::uint8_t> work;
    if (int status = SecureBox<std::uint8_t>::make(work, kWorkBuffer); status < 0)
        return abandonSession(sessionContext, status);
    std::uint8_t* block = work.get();
    if (readBytes(s, block, k) < 0 || streamStatus(s) != 0)
        return abandonSession(sessionContext, STATUS_BAD_DATA);
    if (int status = pkc->capability->decrypt(pkc, block, -2); status < 0)
        return abandonSession(sessionContext, status);

    if (dh) {
        ContextRecord* session = nullptr;
        if (resolveContext(*sessionContext, STATUS_BAD_ARG3, &session) < 0) return STATUS_ERROR;
        int n = (keyBits + 7) / 8;
        if (keyBits == -1) {
            QueryInfo q;
            if (int status = cryptQueryContext(*sessionContext, &q); status < 0)
                return abandonSession(sessionContext, status);
            n = q.keySize < k ? q.keySize : k;
        }
        session->wipeKeySource = 1;
        const int status = cryptLoadContext(*sessionContext, block + k - n, n);
        session->wipeKeySource = 0;
        if (status < 0) return abandonSession(sessionContext, status);
        session->keyFlags = f.keyFlags;
        return STATUS_OK;
    }
    // RSA: 00 02, at least eight nonzero padding bytes, 00, then the key information record.
    if (k <= 11 || block[0] != 0x00 || block[1] != 0x02) return STATUS_BAD_DATA;
    int i = 2;
    while (i < k && block[i] != 0x00) ++i;
    if (i >= k || i - 2 < 8) return STATUS_BAD_DATA;
    return loadSessionRecord(block + i + 1, k - i - 1, f, sessionContext);
}

int importKey(const void* object, int objectLength, int importContext, int* sessionContext,
              int keyBits) {
    if (object == nullptr) return STATUS_BAD_ARG1;
    ContextRecord* kek = nullptr;
    if (int status = contextArgument(importContext, STATUS_BAD_ARG2, &kek); status < 0)
        return status;
    if (sessionContext == nullptr) return STATUS_BAD_ARG3;
    if (!kek->keyLoaded) return STATUS_NO_KEY;
    if (kek->capability->encrypt == nullptr) return STATUS_NO_ALGO;
    if (kek->isPkc && kek->isPublicKey) return STATUS_BAD_ARG2;
    if (!kek->isPkc && hasNoCipher(kek)) return STATUS_BAD_ARG2;
    *sessionContext = 0;
    ByteStream s;
    int total = 0;
    const int type = openObject(&s, object, objectLength,
                                kek->isPkc ? OBJECT_PKC_KEY : OBJECT_CONVENTIONAL_KEY, &total);
    int status = type < 0     ? type
                 : kek->isPkc ? importPkc(&s, kek, sessionContext, keyBits)
                              : importConventional(&s, kek, sessionContext);
    (void)detachStream(&s);
    return status;
}

} // namespace

extern "C" int cryptImportKey(const void* object, int importContext, int* sessionContext) noexcept {
    return guarded([&] { return importKey(object, -1, importContext, sessionContext, -1); });
}

extern "C" int cryptImportKeyEx(const void* object, int importContext, int* sessionContext,
                                int keyBits) noexcept {
    if (keyBits == -1) keyBits = 0; // -1 is the internal "no key size given"; refused below
    return guarded([&] { return importKey(object, -1, importContext, sessionContext, keyBits); });
}

extern "C" int cryptImportKeyBounded(const void* object, int objectLength, int importContext,
                                     int* sessionContext) noexcept {
    if (object == nullptr) return STATUS_BAD_ARG1;
    if (objectLength < 0) return STATUS_BAD_ARG2;
    return guarded([&] {
        return shiftArguments(importKey(object, objectLength, importContext, sessionContext, -1));
    });
}

extern "C" int cryptImportKeyExBounded(const void* object, int objectLength, int importContext,
                                       int* sessionContext, int keyBits) noexcept {
    if (object == nullptr) return STATUS_BAD_ARG1;
    if (objectLength < 0) return STATUS_BAD_ARG2;
    if (keyBits == -1) keyBits = 0;
    return guarded([&] {
        return shiftArguments(
            importKey(object, objectLength, importContext, sessionContext, keyBits));
    });
}
