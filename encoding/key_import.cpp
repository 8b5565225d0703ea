// encoding/key_import.cpp: key exchange object readers: conventional and public-key imports.
#include "core/ct.h"
#include "core/exports.h"
#include "encoding/objects.h"
#include "hashes/hashes.h"
#include "pkc/pkc.h"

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
        // Read into room for more than any block, so an overlong IV is seen, not cut short.
        std::uint8_t iv[32];
        int n = 0;
        if (readOctetString(s, iv, &n, sizeof iv, false) < 0 || n > static_cast<int>(sizeof f->iv))
            return STATUS_BAD_DATA;
        std::memcpy(f->iv, iv, static_cast<std::size_t>(n));
        f->ivLength = n;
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

int valueInRange(const ContextRecord* pkc, const std::uint8_t* value, int k) {
    mpResetAllocationFailure();
    MpTemp v;
    if (mpFromBytes(&v.v, value, k) < 0) return mpFailure(STATUS_ERROR);
    return mpCmpSmall(&v.v, 0) > 0 && mpCmp(&v.v, &pkc->pkcNumbers[0]) < 0 ? 1 : 0;
}

namespace {

// HMAC over the internal SHA-1 entry, with the inner and outer states made once per key so that
// each output block costs two compressions.
class Prf {
    HashFunction hash_ = nullptr;
    int stateSize_ = 0;
    Wiped<256> inner_, outer_, work_;

  public:
    static constexpr int kOutput = 20;
    static constexpr int kBlock = 64;

    int init(const std::uint8_t* key, int keyLength) { // keyLength <= kBlock
        int blockSize = 0, outputSize = 0;
        if (!getHashParameters(ALGO_SHA, &hash_, &blockSize, &outputSize, &stateSize_) ||
            blockSize != kBlock || outputSize != kOutput || stateSize_ > 256 || keyLength > kBlock)
            return STATUS_ERROR;
        Wiped<kBlock> pad;
        for (int which = 0; which < 2; ++which) {
            std::memset(pad.bytes, which == 0 ? 0x36 : 0x5C, kBlock);
            for (int i = 0; i < keyLength; ++i) pad.bytes[i] ^= key[i];
            hash_(which == 0 ? inner_.bytes : outer_.bytes, nullptr, pad.bytes, kBlock, HASH_START);
        }
        return STATUS_OK;
    }
    // out (kOutput bytes) = HMAC(key, a || b).
    void mac(std::uint8_t* out, const std::uint8_t* a, int aLength, const std::uint8_t* b,
             int bLength) {
        Wiped<kOutput> digest;
        std::memcpy(work_.bytes, inner_.bytes, static_cast<std::size_t>(stateSize_));
        hash_(work_.bytes, nullptr, a, aLength, HASH_CONTINUE);
        hash_(work_.bytes, digest.bytes, b, bLength, HASH_END);
        std::memcpy(work_.bytes, outer_.bytes, static_cast<std::size_t>(stateSize_));
        hash_(work_.bytes, out, digest.bytes, kOutput, HASH_END);
    }
    // n bytes of HMAC(key, counter || label) for counter 0, 1, ...
    void expand(std::uint8_t* out, int n, const char* label) {
        const int labelLength = static_cast<int>(std::strlen(label));
        Wiped<kOutput> block;
        for (int counter = 0, done = 0; done < n; ++counter, done += kOutput) {
            const std::uint8_t be[2] = {static_cast<std::uint8_t>(counter >> 8),
                                        static_cast<std::uint8_t>(counter)};
            mac(block.bytes, be, 2, reinterpret_cast<const std::uint8_t*>(label), labelLength);
            const int take = n - done < kOutput ? n - done : kOutput;
            std::memcpy(out + done, block.bytes, static_cast<std::size_t>(take));
        }
    }
};

constexpr int kLengthCandidates = 64;

} // namespace

int rsaUnpadImplicit(const ContextRecord* pkc, const std::uint8_t* block, int k,
                     const std::uint8_t* object, int objectLength, std::uint8_t* out, int* length) {
    if (k <= 11 || k > kWorkBuffer) return STATUS_BAD_DATA;
    const int maxLength = k - 11;
    // The synthetic record: a key derived from the private exponent, then from it and the whole
    // object the key of the generator that gives the record's length and bytes.
    Wiped<kWorkBuffer> secret;
    mpResetAllocationFailure();
    if (mpToBytes(&pkc->pkcNumbers[2], secret.bytes, k) < 0) return mpFailure(STATUS_ERROR);
    Wiped<Prf::kOutput> exponentKey, objectKey;
    {
        HashFunction hash = nullptr;
        if (!getHashParameters(ALGO_SHA, &hash, nullptr, nullptr, nullptr)) return STATUS_ERROR;
        hash(nullptr, exponentKey.bytes, secret.bytes, k, HASH_ALL);
    }
    Prf prf;
    if (int status = prf.init(exponentKey.bytes, Prf::kOutput); status < 0) return status;
    prf.mac(objectKey.bytes, object, objectLength, nullptr, 0);
    if (int status = prf.init(objectKey.bytes, Prf::kOutput); status < 0) return status;
    Wiped<2 * kLengthCandidates> candidates;
    prf.expand(candidates.bytes, 2 * kLengthCandidates, "length");
    Wiped<kWorkBuffer> synthetic;
    prf.expand(synthetic.bytes, maxLength, "message");
    std::uint32_t mask = static_cast<std::uint32_t>(maxLength);
    for (int shift = 1; shift < 32; shift <<= 1) mask |= mask >> shift;
    std::uint32_t syntheticLength = 0;
    for (int i = 0; i < kLengthCandidates; ++i) {
        const std::uint32_t c =
            ((std::uint32_t{candidates.bytes[2 * i]} << 8) | candidates.bytes[2 * i + 1]) & mask;
        syntheticLength =
            ctSelect(ctLt(c, static_cast<std::uint32_t>(maxLength) + 1), c, syntheticLength);
    }

    // The padding, without a branch on its bytes: 00 02, the first zero from byte 2 on at index
    // 10 or later (eight padding bytes); with no zero at all the index stays 0 and fails too.
    const auto n = static_cast<std::uint32_t>(k);
    std::uint32_t good = ctEq(block[0], 0) & ctEq(block[1], 2);
    std::uint32_t found = 0, zeroIndex = 0;
    for (std::uint32_t i = 2; i < n; ++i) {
        const std::uint32_t isZero = ctEq(block[i], 0);
        zeroIndex = ctSelect(~found & isZero, i, zeroIndex);
        found |= isZero;
    }
    good &= ctGe(zeroIndex, 10);
    const std::uint32_t recordLength = n - 1 - zeroIndex; // meaningful only when good
    // Move the record to offset 11 with shifts by powers of two chosen by masks: the same memory
    // is touched whatever its length.
    Wiped<kWorkBuffer> em;
    std::memcpy(em.bytes, block, n);
    const std::uint32_t shift =
        ctSelect(good, static_cast<std::uint32_t>(maxLength) - recordLength, 0);
    for (std::uint32_t step = 1; step < static_cast<std::uint32_t>(maxLength); step <<= 1) {
        const std::uint32_t take = ctNonzero(shift & step);
        for (std::uint32_t i = 11; i + step < n; ++i)
            em.bytes[i] = ctSelect8(take, em.bytes[i + step], em.bytes[i]);
    }
    for (int i = 0; i < maxLength; ++i)
        out[i] = ctSelect8(good, em.bytes[11 + i], synthetic.bytes[i]);
    *length = static_cast<int>(ctSelect(good, recordLength, syntheticLength));
    return STATUS_OK;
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
    // The handle is in the caller's variable already: a use keeps the record alive against a
    // destroy from another thread (here and below; each ends before this thread destroys it).
    RecordUse use;
    ContextRecord* session = nullptr;
    if (useContext(*sessionContext, STATUS_BAD_ARG3, use, &session) < 0)
        return abandonSession(sessionContext, STATUS_ERROR);
    session->keyFlags = f.keyFlags;
    if (int status = settleKeyCheckValue(session); status < 0) {
        use.release(); // a destroy waits for every use, this thread's own included
        return abandonSession(sessionContext, status);
    }
    if (f.checkValueLength == 4 && !constantTimeEqual(f.checkValue, session->keyCheckValue, 4))
        return STATUS_WRONG_KEY;
    return STATUS_OK;
}

// The RSA import's record: it must fill the unpadded bytes exactly and match the check value.
// Any failure destroys what was made and is STATUS_WRONG_KEY, so that neither the status nor the
// handle tells a padding failure from a record failure; only exhausted memory is its own.
int loadRsaRecord(const std::uint8_t* bytes, int length, const ObjectFields& f,
                  int* sessionContext) {
    ByteStream stream;
    if (openMemoryReadStream(&stream, bytes, length) != STREAM_OK)
        return abandonSession(sessionContext, STATUS_WRONG_KEY);
    const int r = readKeyInfo(&stream, sessionContext);
    (void)detachStream(&stream);
    if (r == STATUS_NO_MEMORY) return abandonSession(sessionContext, r);
    if (r < 0) *sessionContext = 0; // readKeyInfo destroyed what it made
    RecordUse use;
    ContextRecord* session = nullptr;
    if (r != length || useContext(*sessionContext, STATUS_BAD_ARG3, use, &session) < 0)
        return abandonSession(sessionContext, STATUS_WRONG_KEY);
    session->keyFlags = f.keyFlags;
    // Every record that comes out gets here, the made-up one too, so a check value that cannot
    // be made for want of memory says nothing about the block.
    const int settled = settleKeyCheckValue(session);
    const bool matches =
        settled == STATUS_OK &&
        (f.checkValueLength != 4 || constantTimeEqual(f.checkValue, session->keyCheckValue, 4));
    use.release();
    if (settled == STATUS_NO_MEMORY) return abandonSession(sessionContext, settled);
    if (!matches) return abandonSession(sessionContext, STATUS_WRONG_KEY);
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
    // No more IV than the key-encryption row takes, and for AES none or a whole block.
    const AlgorithmCapability* row = kek->capability;
    if (isIvMode(row->mode) &&
        (f.ivLength > row->maxIVSize ||
         (row->minIVSize > 8 && f.ivLength != 0 && f.ivLength < row->minIVSize)))
        return STATUS_BAD_DATA;
    if (int status = setContextIV(kek, f.iv, f.ivLength); status < 0) return status;
    SecureBox<std::uint8_t> work;
    if (int status = SecureBox<std::uint8_t>::make(work, kWorkBuffer); status < 0) return status;
    if (readBytes(s, work.get(), n) < 0 || streamStatus(s) != 0) return STATUS_BAD_DATA;
    if (kek->capability->decrypt(kek, work.get(), n) < 0) return STATUS_BAD_DATA;
    return loadSessionRecord(work.get(), n, f, sessionContext);
}

int importPkc(ByteStream* s, ContextRecord* pkc, int* sessionContext, int keyBits,
              const std::uint8_t* object, int objectLength) {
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
    // A value outside 1 .. n - 1 is no RSA result (and c + n would open like c); checked on
    // public data before the private operation.
    if (!dh) {
        if (k <= 11) return STATUS_BAD_DATA;
        const int range = valueInRange(pkc, block, k);
        if (range <= 0) return range < 0 ? range : STATUS_BAD_DATA;
    }
    if (int status = pkc->capability->decrypt(pkc, block, -2); status < 0)
        return abandonSession(sessionContext, status);

    if (dh) {
        RecordUse use;
        ContextRecord* session = nullptr;
        if (useContext(*sessionContext, STATUS_BAD_ARG3, use, &session) < 0)
            return abandonSession(sessionContext, STATUS_ERROR);
        int n = (keyBits + 7) / 8;
        int status = STATUS_OK;
        if (keyBits == -1) {
            QueryInfo q;
            status = cryptQueryContext(*sessionContext, &q);
            n = q.keySize < k ? q.keySize : k;
        }
        if (status == STATUS_OK) {
            session->wipeKeySource = 1;
            status = cryptLoadContext(*sessionContext, block + k - n, n);
            session->wipeKeySource = 0;
        }
        if (status < 0) {
            use.release();
            return abandonSession(sessionContext, status);
        }
        session->keyFlags = f.keyFlags;
        return STATUS_OK;
    }
    // RSA, implicit rejection: whatever the block, a record comes out (the real one or one made
    // up from the key and the object), and every way it can fail to load reads as this key not
    // opening this object.
    Wiped<kWorkBuffer> record = {};
    int recordLength = 0;
    if (int status =
            rsaUnpadImplicit(pkc, block, k, object, objectLength, record.bytes, &recordLength);
        status < 0)
        return status;
    return loadRsaRecord(record.bytes, recordLength, f, sessionContext);
}

int importKey(const void* object, int objectLength, int importContext, int* sessionContext,
              int keyBits) {
    if (object == nullptr) return STATUS_BAD_ARG1;
    RecordUse kekUse;
    ContextRecord* kek = nullptr;
    if (int status = contextArgument(importContext, STATUS_BAD_ARG2, kekUse, &kek); status < 0)
        return status;
    if (sessionContext == nullptr) return STATUS_BAD_ARG3;
    if (isAgreementRecipient(kek)) {
        if (!kek->keyLoaded) return STATUS_NO_KEY;
        if (kek->isPublicKey) return STATUS_BAD_ARG2;
        // keyBits has no use here; its range is checked as for the other public-key objects.
        const int bits = kek->capability->algorithm == ALGO_X25519 ? 256 : kek->keySizeBits;
        if (keyBits != -1 && (keyBits < 1 || keyBits > bits)) return STATUS_BAD_ARG4;
        *sessionContext = 0;
        ByteStream s;
        int total = 0;
        const int type = openObject(&s, object, objectLength, OBJECT_PKC_KEY, &total);
        const bool agreement = type >= 0 && checkTagByte(&s, BER_INTEGER) == 1;
        (void)detachStream(&s);
        if (type < 0) return type;
        if (!agreement) return STATUS_NOT_AVAILABLE; // an RSA or Diffie-Hellman object
        return importAgreement(static_cast<const std::uint8_t*>(object), total, kek,
                               sessionContext);
    }
    if (kek->isPkc && isCurveAlgorithm(kek->capability->algorithm)) return STATUS_NOT_AVAILABLE;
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
                 : kek->isPkc ? importPkc(&s, kek, sessionContext, keyBits,
                                          static_cast<const std::uint8_t*>(object), total)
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
