// encoding/key_export.cpp: key exchange object writers: conventional and public-key exports.
#include "core/exports.h"
#include "encoding/objects.h"
#include "pkc/pkc.h"
#include "random/random.h"

namespace {

using namespace objects;

// Session keys of algorithms without a parameter group (IDEA, RC2, RC4) would have a record
// without header, which no reader accepts; inside key exchange objects they carry the plain
// header like every other algorithm. Their key check value is unaffected (settled before).
class TransportHeader {
    // Borrowed, not owned: the context record has to outlive this object, because the destructor
    // writes to it.
    ContextRecord* ctx_;
    std::uint8_t saved_;

  public:
    // Switches the flag on only where it is 0 and the parameter size comes back negative, the case
    // of an algorithm with no parameter group. It must be built before the record is sized, so
    // that the computed size and the bytes written later both include the header.
    explicit TransportHeader(ContextRecord* ctx) : ctx_(ctx), saved_(ctx->defaultParams) {
        if (ctx->defaultParams == 0 && sizeofAlgorithmParams(ctx) < 0) ctx->defaultParams = 1;
    }
    // A copy would restore the flag a second time, possibly after someone else had changed it.
    TransportHeader(const TransportHeader&) = delete;
    TransportHeader& operator=(const TransportHeader&) = delete;
    // Runs on every way out of an export, early error returns included, so the session record gets
    // its own setting back.
    ~TransportHeader() { ctx_->defaultParams = saved_; }
};

// Writes the session key's key information record into `out` (capacity bytes) with the key in
// place; *length receives its size. The key is copied in after the stream, never through it.
int writeSessionRecord(ContextRecord* session, std::uint8_t* out, int capacity, bool pad,
                       int* length) {
    ByteStream s;
    if (openMemoryWriteStream(&s, out, capacity) != STREAM_OK) return STATUS_ERROR;
    int headerLength = 0;
    // Sets headerLength to the offset at which the key bytes belong; the copy below relies on it,
    // so failure is checked first.
    const int written = writeKeyInfo(&s, session, &headerLength, pad);
    *length = streamPosition(&s);
    const int status = streamStatus(&s);
    (void)detachStream(&s);
    if (written < 0 || status != 0) return STATUS_ERROR;
    std::memcpy(out + headerLength, session->key, static_cast<std::size_t>(session->keyLength));
    return STATUS_OK;
}

// ---------------------------------------------------------------------------------------------
// Key exchange objects: writers

struct ConventionalFields {
    // Decided once and used for both the length sum and the writing, so the two cannot disagree
    // about which optional elements are present.
    bool derivation, checkValue, ivField;
    int derivationContent;
};

ConventionalFields conventionalFields(const ContextRecord* kek, const ContextRecord* session) {
    ConventionalFields f{};
    // The derivation element is left out only when both values match: SHA with 100 iterations
    // omits it, while SHA with 200 writes hash and count together.
    f.derivation = !(kek->derivationHash == ALGO_SHA && kek->derivationIterations == 100);
    f.derivationContent =
        sizeofSmallInteger(kek->derivationHash) + sizeofSmallInteger(kek->derivationIterations);
    f.checkValue = includeCheckValue(session);
    f.ivField = kek->capability->mode != MODE_ECB;
    return f;
}

void writeConventionalObject(ByteStream* s, const ContextRecord* kek, const ContextRecord* session,
                             const std::uint8_t* encrypted, int encryptedLength) {
    const ConventionalFields f = conventionalFields(kek, session);
    // The length precedes the content, so the body is summed up front. Each term here must mirror
    // one write below, under the same condition; a new field needs both.
    int body = sizeofAlgorithmInfo(kek) + sizeofObject(encryptedLength);
    if (f.derivation) body += sizeofObject(f.derivationContent);
    if (f.checkValue) body += sizeofObject(4);
    if (session->keyFlags != 0) body += sizeofBitString(session->keyFlags);
    if (f.ivField) body += sizeofObject(ivFieldLength(kek));
    writeByte(s, BER_SEQUENCE);
    writeLength(s, body);
    writeAlgorithmInfo(s, kek);
    if (f.derivation) {
        // The optional elements go out in ascending tag order, 1 to 4, because
        // readConventionalFields looks for each tag once and in that order.
        writeContextTag(s, 1, true);
        writeLength(s, f.derivationContent);
        writeEnumerated(s, kek->derivationHash, DEFAULT_TAG);
        writeSmallInteger(s, kek->derivationIterations, DEFAULT_TAG);
    }
    if (f.checkValue) writeOctetString(s, session->keyCheckValue, 4, 2);
    if (session->keyFlags != 0) writeBitString(s, session->keyFlags, 3);
    if (f.ivField) writeOctetString(s, kek->iv, ivFieldLength(kek), 4);
    writeByte(s, BER_OCTETSTRING);
    writeLength(s, encryptedLength);
    writeBytes(s, encrypted, encryptedLength);
    wrapObject(s, objectOuterTag(OBJECT_CONVENTIONAL_KEY), 0);
}

// For DH the session's algorithm information travels in clear under tag 0, since the import
// creates the session context from it. For RSA that information is inside the encrypted record,
// and the import refuses tag 0.
void writePkcObject(ByteStream* s, const ContextRecord* pkc, const ContextRecord* session,
                    const std::uint8_t* value, int k) {
    const bool dh = pkc->capability->algorithm == ALGO_DH;
    // A DH export accepts a session without a loaded key, so there may be no key for a check value
    // to describe.
    const bool checkValue = !dh && includeCheckValue(session);
    const int sessionInfo = dh ? sizeofAlgorithmInfo(session) : 0;
    // The key ID is written as raw bytes that already form a complete element, so its length is
    // added without a further tag and length.
    int body = pkc->keyIdLength + sizeofSmallInteger(pkc->capability->algorithm) + sizeofObject(k);
    if (dh) body += sizeofObject(sessionInfo);
    if (checkValue) body += sizeofObject(4);
    if (session->keyFlags != 0) body += sizeofBitString(session->keyFlags);
    writeByte(s, BER_SEQUENCE);
    writeLength(s, body);
    writeBytes(s, pkc->keyId, pkc->keyIdLength);
    writeEnumerated(s, pkc->capability->algorithm, DEFAULT_TAG);
    if (dh) {
        writeContextTag(s, 0, true);
        writeLength(s, sessionInfo);
        writeAlgorithmInfo(s, session);
    }
    if (checkValue) writeOctetString(s, session->keyCheckValue, 4, 1);
    if (session->keyFlags != 0) writeBitString(s, session->keyFlags, 2);
    writeByte(s, BER_INTEGER); // exactly the k bytes of the result, no sign byte
    // The import rejects any length other than k, so leading zero bytes of the value must stay.
    writeLength(s, k);
    writeBytes(s, value, k);
    wrapObject(s, objectOuterTag(OBJECT_PKC_KEY), 0);
}

int exportConventional(void* object, int* objectLength, ContextRecord* kek,
                       ContextRecord* session) {
    TransportHeader header(session);
    const int recordLength = sizeofKeyInfo(session, true);
    if (recordLength < 0 || recordLength > kWorkBuffer) return STATUS_OVERFLOW;
    // A size query ends here, before any random bytes are drawn or the IV of the key-encryption
    // context is replaced.
    if (object == nullptr) {
        return emitObject(nullptr, objectLength, [&](ByteStream* s) {
            writeConventionalObject(s, kek, session, nullptr, recordLength);
        });
    }
    SecureBox<std::uint8_t> work;
    if (int status = SecureBox<std::uint8_t>::make(work, kWorkBuffer); status < 0) return status;
    int length = 0;
    if (int status = writeSessionRecord(session, work.get(), kWorkBuffer, true, &length);
        status < 0)
        return status;
    // Every export starts a fresh chain under a fresh IV, so the IV the object carries is the
    // one the record was encrypted under and no two exports share one.
    if (isIvMode(kek->capability->mode)) {
        Wiped<16> iv;
        const int field = ivFieldLength(kek);
        // Takes the context's IV length if it is positive and shorter than the field, otherwise
        // the whole field: 8 with a field of 16 gives 8, and 0 gives 16.
        const int n = kek->ivLength > 0 && kek->ivLength < field ? kek->ivLength : field;
        if (int status = makeNonce(iv.bytes, n); status < 0) return status;
        // This changes the caller's key-encryption context. It must come before the object is
        // written, which copies the IV from that context.
        if (int status = setContextIV(kek, iv.bytes, n); status < 0) return status;
    }
    // Encrypts in place, so the buffer holds the clear session key up to this call and the
    // object's content after it.
    if (int status = cryptEncrypt(kek->handle, work.get(), length); status < 0) return status;
    return emitObject(object, objectLength, [&](ByteStream* s) {
        writeConventionalObject(s, kek, session, work.get(), length);
    });
}

// A nonzero random byte for PKCS #1 type 2 padding, or a negative status.
int nonzeroRandomByte() {
    // An error status is negative, hence nonzero, and leaves the loop like a valid byte; callers
    // must test the sign.
    for (;;) {
        const int b = getRandomByte();
        if (b != 0) return b;
    }
}

int exportPkc(void* object, int* objectLength, ContextRecord* pkc, ContextRecord* session) {
    TransportHeader header(session);
    const int k = keyBlockBytes(pkc);
    const bool rsa = pkc->capability->algorithm == ALGO_RSA;
    const int g = rsa ? sizeofKeyInfo(session, false) : 0;
    if (k <= 0 || k > kWorkBuffer) return STATUS_OVERFLOW;
    // The 11 bytes are 00 02, at least eight padding bytes and a 00 separator. With k = 128 a
    // record of 117 bytes just fits: padding at 2 to 9, separator at 10, record from 11.
    if (rsa && (g < 0 || g > k - 11)) return STATUS_OVERFLOW;
    if (object == nullptr) {
        return emitObject(nullptr, objectLength,
                          [&](ByteStream* s) { writePkcObject(s, pkc, session, nullptr, k); });
    }
    SecureBox<std::uint8_t> work;
    if (int status = SecureBox<std::uint8_t>::make(work, kWorkBuffer); status < 0) return status;
    std::uint8_t* block = work.get();
    if (rsa) {
        block[0] = 0x00;
        block[1] = 0x02;
        // A zero in here would end the padding early, because the import takes the first zero from
        // byte 2 on as the separator.
        for (int i = 2; i < k - g - 1; ++i) {
            const int b = nonzeroRandomByte();
            if (b < 0) return b;
            block[i] = static_cast<std::uint8_t>(b);
        }
        block[k - g - 1] = 0x00;
        int length = 0;
        // The capacity is exactly g and padding is off, so the record ends flush with the block;
        // the import requires it to fill the unpadded bytes exactly.
        if (int status = writeSessionRecord(session, block + k - g, g, false, &length); status < 0)
            return status;
    } else {
        // For DH the block is purely random and nothing of the session's key enters it. The import
        // loads its session key from the last bytes of the decrypted block.
        for (int i = 0; i < k; ++i) {
            const int b = getRandomByte();
            if (b < 0) return b;
            block[i] = static_cast<std::uint8_t>(b);
        }
        // Forces the top bit, so the random value always has its full 8 * k bits.
        block[0] |= 0x80;
    }
    // Works in place: afterwards the block holds the k result bytes that go into the object.
    if (int status = pkc->capability->encrypt(pkc, block, -2); status < 0) return status;
    return emitObject(object, objectLength,
                      [&](ByteStream* s) { writePkcObject(s, pkc, session, block, k); });
}

// The agreement object names the session's algorithm in its user keying material: the
// algorithm information record, the key flags as [2] when there are any, then the recipient's
// key identifier (what cryptGetKeyFromObject looks a key up by).
int exportAgreementObject(void* object, int* objectLength, ContextRecord* kek,
                          ContextRecord* session) {
    TransportHeader header(session);
    std::uint8_t ukm[192];
    ByteStream s;
    if (openMemoryWriteStream(&s, ukm, sizeof ukm) != STREAM_OK) return STATUS_ERROR;
    writeAlgorithmInfo(&s, session);
    if (session->keyFlags != 0) writeBitString(&s, session->keyFlags, 2);
    writeBytes(&s, kek->keyId, kek->keyIdLength);
    const int length = streamPosition(&s);
    const int status = streamStatus(&s);
    (void)detachStream(&s);
    if (status != 0) return STATUS_ERROR;
    return exportAgreement(object, objectLength, kek, session, ukm, length);
}

int exportKey(void* object, int* objectLength, int exportContext, int sessionContext) {
    if (objectLength == nullptr) return STATUS_BAD_ARG2;
    RecordUse kekUse, sessionUse;
    ContextRecord* kek = nullptr;
    ContextRecord* session = nullptr;
    if (int status = contextArgument(exportContext, STATUS_BAD_ARG3, kekUse, &kek); status < 0)
        return status;
    // A hash or keyed hash leaves the data as it is: "wrapping" under one would write the key out
    // in the clear.
    if (!kek->isPkc && hasNoCipher(kek)) return STATUS_BAD_ARG3;
    if (contextArgument(sessionContext, STATUS_BAD_ARG4, sessionUse, &session) < 0 ||
        session->isPkc || isHashContext(session))
        return STATUS_BAD_ARG4;
    // EC and X25519 keys take the session key by key agreement; Ed25519 only signs.
    if (isAgreementRecipient(kek)) {
        if (!kek->keyLoaded || !session->keyLoaded) return STATUS_NO_KEY;
        if (int status = settleKeyCheckValue(session); status < 0) return status;
        return exportAgreementObject(object, objectLength, kek, session);
    }
    if (kek->isPkc && isCurveAlgorithm(kek->capability->algorithm)) return STATUS_NOT_AVAILABLE;
    const bool dh = kek->capability->algorithm == ALGO_DH;
    if (!kek->keyLoaded || (!dh && !session->keyLoaded)) return STATUS_NO_KEY;
    if (kek->capability->encrypt == nullptr) return STATUS_NO_ALGO;
    if (session == kek) return STATUS_BAD_ARG4; // a key cannot wrap itself
    if (int status = settleKeyCheckValue(session); status < 0) return status;
    return kek->isPkc ? exportPkc(object, objectLength, kek, session)
                      : exportConventional(object, objectLength, kek, session);
}

} // namespace

// A null object selects the size query; objectLength must be non-null either way.
extern "C" int cryptExportKey(void* object, int* objectLength, int exportContext,
                              int sessionContext) noexcept {
    return guarded([&] { return exportKey(object, objectLength, exportContext, sessionContext); });
}
