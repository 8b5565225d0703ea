// encoding/objects.cpp: key exchange objects, signature objects, data object headers and queries.
//
// Every reader works on a memory stream that is bounded by the object's own outer length (and by
// the caller's buffer length where one is given), so no field can lead a read outside either.
#include "core/exports.h"
#include "core/hooks.h"
#include "encoding/encoding.h"
#include "hashes/hashes.h"

#include <climits>

namespace {

// Upper limit for an unwrapped key record and for a public-key block alike. A 4096-bit key gives a
// block of (4096 + 7) / 8 = 512 bytes, the largest accepted; a bigger key is refused before this
// buffer is used.
constexpr int kWorkBuffer = 512; // secure scratch for wrapped keys and public-key blocks

// ---------------------------------------------------------------------------------------------
// Shared helpers

// A handle in a position other than the first: every defect is that position's argument code.
int contextArgument(int handle, int status, ContextRecord** ctx) {
    return resolveContext(handle, status, ctx) < 0 ? status : STATUS_OK;
}

// The mode alone decides: a capability with MODE_NONE counts as a hash, whatever its algorithm
// number.
bool isHashContext(const ContextRecord* ctx) {
    return ctx->capability->mode == MODE_NONE;
}
// Rounds up to whole bytes: 1024 bits give 128, 1025 bits give 129. The result is the exact length
// of the wrapped value or signature inside an object, so writer and reader must both take it from
// here.
int keyBlockBytes(const ContextRecord* ctx) {
    return (ctx->keySizeBits + 7) / 8;
}

// The option has three states: 1 includes the value, -1 follows the global default, and anything
// else leaves it out.
bool includeCheckValue(const ContextRecord* ctx) {
    return ctx->checkValueOption == 1 ||
           (ctx->checkValueOption == -1 && globalOptions.checkValueDefault);
}

// Same three states as includeCheckValue, but with its own option and its own global default.
bool includeDataObjectValue(const ContextRecord* ctx) {
    return ctx->dataObjectOption == 1 ||
           (ctx->dataObjectOption == -1 && globalOptions.dataObjectDefault);
}

// A raw reader's negative result (a stream code) is malformed input; status codes pass through.
int readerStatus(const ByteStream* s, int result) {
    // Three cases: a count from a healthy stream is returned as it is; a negative code below
    // STREAM_BAD_DATA is a library status and passes; the rest, including a count from a stream
    // that has failed, becomes STATUS_BAD_DATA. This relies on status codes lying numerically
    // below the stream codes.
    if (result >= 0 && streamStatus(s) == 0) return result;
    if (result < 0 && result < STREAM_BAD_DATA) return result;
    return STATUS_BAD_DATA;
}

// Bytes taken from the stream so far: a byte pushed back is not taken yet.
int consumed(const ByteStream* s) {
    // At position 12 with one byte pushed back the result is 11. Data offsets and SET accounting
    // depend on this, since testing for an optional tag may leave the next field's first byte
    // pending.
    return streamPosition(s) - (s->pushBackPending != 0 ? 1 : 0);
}

// Passes over count bytes, starting with a pushed-back byte if there is one.
int passOver(ByteStream* s, int count) {
    // The pending byte is the first of the count bytes, so it is read on its own before the rest
    // is skipped. A count of zero or less does nothing and succeeds.
    if (count > 0 && s->pushBackPending != 0) {
        if (readByte(s) < 0) return STATUS_BAD_DATA;
        --count;
    }
    return count > 0 && skipBytes(s, count) < 0 ? STATUS_BAD_DATA : STATUS_OK;
}

int streamWriteStatus(const ByteStream* s) {
    return streamStatus(s) != 0 ? STATUS_ERROR : STATUS_OK;
}

// Session keys of algorithms without a parameter group (IDEA, RC2, RC4) would have a record
// without header, which no reader accepts; inside key exchange objects they carry the plain
// header like every other algorithm. Their key check value is unaffected (computed at load).
class TransportHeader {
    // Borrowed, not owned: the context must outlive this object, because the destructor writes to
    // it.
    ContextRecord* ctx_;
    std::uint8_t saved_;

  public:
    // Only a context with explicit options (defaultParams 0) and no parameter group is changed.
    // With the field at 1, needsGroup is false, so writeKeyInfoHeader writes the plain header
    // where it would otherwise return -1. Any other context keeps its value.
    explicit TransportHeader(ContextRecord* ctx) : ctx_(ctx), saved_(ctx->defaultParams) {
        if (ctx->defaultParams == 0 && sizeofAlgorithmParams(ctx) < 0) ctx->defaultParams = 1;
    }
    // A copy would restore the saved value a second time, possibly after the field had been
    // changed again.
    TransportHeader(const TransportHeader&) = delete;
    TransportHeader& operator=(const TransportHeader&) = delete;
    // Restoring here covers every early return of the exporters. While the object lives, other
    // users of the context see the changed field.
    ~TransportHeader() { ctx_->defaultParams = saved_; }
};

// Writes the session key's key information record into `out` (capacity bytes) with the key in
// place; *length receives its size. The key is copied in after the stream, never through it.
int writeSessionRecord(ContextRecord* session, std::uint8_t* out, int capacity, bool pad,
                       int* length) {
    // writeKeyInfo puts zeros where the key belongs and reports where they begin. The real key
    // then overwrites exactly those bytes, so header, key and optional padding end up in their
    // final places in out.
    ByteStream s;
    if (openMemoryWriteStream(&s, out, capacity) != STREAM_OK) return STATUS_ERROR;
    int headerLength = 0;
    const int written = writeKeyInfo(&s, session, &headerLength, pad);
    *length = streamPosition(&s);
    // The stream's status has to be fetched before the stream is detached. Detaching leaves the
    // bytes in out, which the caller goes on to encrypt.
    const int status = streamStatus(&s);
    (void)detachStream(&s);
    if (written < 0 || status != 0) return STATUS_ERROR;
    // Reached only if the whole record fitted, so headerLength + keyLength lies within capacity.
    // The offset counts from out[0] because the stream was opened there.
    std::memcpy(out + headerLength, session->key, static_cast<std::size_t>(session->keyLength));
    return STATUS_OK;
}

// ---------------------------------------------------------------------------------------------
// Key exchange objects: writers

struct ConventionalFields {
    // Which optional fields a conventional key object carries. They are decided once, so that the
    // length sum and the writes in writeConventionalObject cannot disagree.
    bool derivation, checkValue, ivField;
    int derivationContent;
};

ConventionalFields conventionalFields(const ContextRecord* kek, const ContextRecord* session) {
    ConventionalFields f{};
    // SHA with 100 iterations is left out of the object. ObjectFields starts with the same pair,
    // so a reader that finds no such field arrives at the same values; change both together.
    f.derivation = !(kek->derivationHash == ALGO_SHA && kek->derivationIterations == 100);
    f.derivationContent =
        sizeofSmallInteger(kek->derivationHash) + sizeofSmallInteger(kek->derivationIterations);
    f.checkValue = includeCheckValue(session);
    // Every mode except ECB gets an IV field, whereas exportConventional makes a fresh IV only
    // where isIvMode holds.
    f.ivField = kek->capability->mode != MODE_ECB;
    return f;
}

// The optional fields are written in ascending tag order, 1 to 4, between the algorithm record and
// the encrypted key. readConventionalFields tests for them in that same order, so neither side can
// be reordered alone. For a size query encrypted is null and only encryptedLength matters.
void writeConventionalObject(ByteStream* s, const ContextRecord* kek, const ContextRecord* session,
                             const std::uint8_t* encrypted, int encryptedLength) {
    const ConventionalFields f = conventionalFields(kek, session);
    // Each condition in this sum must match a write below: the SEQUENCE length goes out first and
    // is not corrected afterwards.
    int body = sizeofAlgorithmInfo(kek) + sizeofObject(encryptedLength);
    if (f.derivation) body += sizeofObject(f.derivationContent);
    if (f.checkValue) body += sizeofObject(4);
    if (session->keyFlags != 0) body += sizeofBitString(session->keyFlags);
    if (f.ivField) body += sizeofObject(8);
    writeByte(s, BER_SEQUENCE);
    writeLength(s, body);
    writeAlgorithmInfo(s, kek);
    if (f.derivation) {
        writeContextTag(s, 1, true);
        writeLength(s, f.derivationContent);
        writeEnumerated(s, kek->derivationHash, DEFAULT_TAG);
        writeSmallInteger(s, kek->derivationIterations, DEFAULT_TAG);
    }
    if (f.checkValue) writeOctetString(s, session->keyCheckValue, 4, 2);
    if (session->keyFlags != 0) writeBitString(s, session->keyFlags, 3);
    if (f.ivField) writeOctetString(s, kek->iv, 8, 4);
    writeByte(s, BER_OCTETSTRING);
    writeLength(s, encryptedLength);
    writeBytes(s, encrypted, encryptedLength);
    // Comes last, once the SEQUENCE is complete. The 0 says that no payload follows outside the
    // stream, unlike the data object headers, which pass their payload length.
    wrapObject(s, objectOuterTag(OBJECT_CONVENTIONAL_KEY), 0);
}

// Writes the key identifier, the algorithm, the optional fields and the k-byte result. With
// ALGO_DH the object names the session algorithm under tag 0, because the exchanged value contains
// no key record to read it from; for other algorithms that information is inside the encrypted
// record.
void writePkcObject(ByteStream* s, const ContextRecord* pkc, const ContextRecord* session,
                    const std::uint8_t* value, int k) {
    const bool dh = pkc->capability->algorithm == ALGO_DH;
    // exportKey accepts a session context without a loaded key for ALGO_DH, so there may be no
    // check value to write in that case.
    const bool checkValue = !dh && includeCheckValue(session);
    const int sessionInfo = dh ? sizeofAlgorithmInfo(session) : 0;
    int body = pkc->keyIdLength + sizeofSmallInteger(pkc->capability->algorithm) + sizeofObject(k);
    if (dh) body += sizeofObject(sessionInfo);
    if (checkValue) body += sizeofObject(4);
    if (session->keyFlags != 0) body += sizeofBitString(session->keyFlags);
    writeByte(s, BER_SEQUENCE);
    writeLength(s, body);
    // The identifier is stored as a complete encoded element, tag and length included, so it is
    // copied without a header of its own.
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
    writeLength(s, k);
    writeBytes(s, value, k);
    wrapObject(s, objectOuterTag(OBJECT_PKC_KEY), 0);
}

// Runs a writer on a size-only stream (out null) or on the caller's buffer without a limit.
template <class Writer> int emitObject(void* out, int* outLength, Writer&& writer) {
    // The caller's buffer must be large enough for the whole object, since its size is not known
    // here; a first call with a null buffer gives the length needed. *outLength is set only on
    // success.
    ByteStream s;
    if ((out == nullptr ? openSizeOnlyStream(&s) : openMemoryWriteStream(&s, out, -1)) != STREAM_OK)
        return STATUS_ERROR;
    writer(&s);
    const int status = streamWriteStatus(&s);
    if (status == STATUS_OK) *outLength = streamPosition(&s);
    (void)detachStream(&s);
    return status;
}

// Builds the session key's record in secure memory, encrypts it in place under kek and writes the
// object around the result. A size query stops before any IV is made, so it leaves the chaining
// state of kek alone.
int exportConventional(void* object, int* objectLength, ContextRecord* kek,
                       ContextRecord* session) {
    // Has to come before sizeofKeyInfo and last until the record is written, so that the size and
    // the bytes are based on the same header.
    TransportHeader header(session);
    // The padded record is a multiple of 64 bytes: 30 bytes get a 2-byte header and 32 random
    // bytes, 64 in all, while 62 bytes get 2 + 64 and become 128. The largest record that passes
    // is therefore exactly 512 bytes.
    const int recordLength = sizeofKeyInfo(session, true);
    if (recordLength < 0 || recordLength > kWorkBuffer) return STATUS_OVERFLOW;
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
        Wiped<8> iv;
        // Lengths 1 to 7 are used as they are and everything else becomes 8, so n stays within the
        // 8-byte array: 4 gives 4, while 0 and 16 both give 8.
        const int n = kek->ivLength > 0 && kek->ivLength < 8 ? kek->ivLength : 8;
        // With no nonce source set the export fails; it does not go on with an old or constant IV.
        if (nonceSource == nullptr) return STATUS_ERROR;
        if (int status = nonceSource(iv.bytes, n); status < 0) return status;
        if (int status = setContextIV(kek, iv.bytes, n); status < 0) return status;
    }
    // Encrypts in place, so from here on work holds the ciphertext that the writer copies into the
    // object.
    if (int status = cryptEncrypt(kek->handle, work.get(), length); status < 0) return status;
    return emitObject(object, objectLength, [&](ByteStream* s) {
        writeConventionalObject(s, kek, session, work.get(), length);
    });
}

// A nonzero random byte for PKCS #1 type 2 padding, or a negative status.
int nonzeroRandomByte() {
    // A zero must not appear in the padding, because importPkc takes the first zero after the two
    // leading bytes as the end of the padding. Zeros are drawn again; a negative status is also
    // nonzero, so it ends the loop and reaches the caller.
    for (;;) {
        const int b = getRandomByte();
        if (b != 0) return b;
    }
}

// For ALGO_RSA the block holds the padded session key record; for other public-key algorithms it
// holds random bytes. Either way the block is k bytes long and is replaced in place by the result
// of the key operation.
int exportPkc(void* object, int* objectLength, ContextRecord* pkc, ContextRecord* session) {
    TransportHeader header(session);
    const int k = keyBlockBytes(pkc);
    const bool rsa = pkc->capability->algorithm == ALGO_RSA;
    // The record is sized without padding, since the random bytes in front of it already fill the
    // block. Zero is just a placeholder for algorithms that wrap no record.
    const int g = rsa ? sizeofKeyInfo(session, false) : 0;
    if (k <= 0 || k > kWorkBuffer) return STATUS_OVERFLOW;
    // The 11 bytes are 00, 02, at least eight padding bytes and the closing 00. A 64-byte block
    // therefore takes a record of at most 53 bytes. The g < 0 test catches a failed size
    // calculation.
    if (rsa && (g < 0 || g > k - 11)) return STATUS_OVERFLOW;
    // The size depends on k and the contexts' fields alone, so a size query returns before any
    // random bytes are drawn.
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
        // With k = 64 and g = 40, indexes 2 to 22 receive 21 random bytes, index 23 the zero and
        // indexes 24 to 63 the record: 2 + 21 + 1 + 40 = 64.
        for (int i = 2; i < k - g - 1; ++i) {
            const int b = nonzeroRandomByte();
            if (b < 0) return b;
            block[i] = static_cast<std::uint8_t>(b);
        }
        block[k - g - 1] = 0x00;
        int length = 0;
        // The capacity is exactly g, so the record ends flush with the block, and a record longer
        // than computed fails here without running past the block.
        if (int status = writeSessionRecord(session, block + k - g, g, false, &length); status < 0)
            return status;
    } else {
        for (int i = 0; i < k; ++i) {
            const int b = getRandomByte();
            if (b < 0) return b;
            block[i] = static_cast<std::uint8_t>(b);
        }
        // Setting the top bit gives the random number its full length of 8 * k bits, however the
        // first byte was drawn.
        block[0] |= 0x80;
    }
    // Overwrites the plaintext block with the result, so the writer below sees only the
    // transformed k bytes.
    if (int status = pkc->capability->encrypt(pkc, block, -2); status < 0) return status;
    return emitObject(object, objectLength,
                      [&](ByteStream* s) { writePkcObject(s, pkc, session, block, k); });
}

// Checks the arguments and chooses the exporter. The codes name positions in the public call: 3
// for the wrapping context, 4 for the session context.
int exportKey(void* object, int* objectLength, int exportContext, int sessionContext) {
    if (objectLength == nullptr) return STATUS_BAD_ARG2;
    ContextRecord* kek = nullptr;
    ContextRecord* session = nullptr;
    if (int status = contextArgument(exportContext, STATUS_BAD_ARG3, &kek); status < 0)
        return status;
    // Only a conventional cipher key can be exported: neither a public-key context nor a hash has
    // the plain key bytes that a key information record holds.
    if (contextArgument(sessionContext, STATUS_BAD_ARG4, &session) < 0 || session->isPkc ||
        isHashContext(session))
        return STATUS_BAD_ARG4;
    const bool dh = kek->capability->algorithm == ALGO_DH;
    // With ALGO_DH only the session's algorithm information is written, so its key need not be
    // loaded yet; importPkc derives that key from the exchanged value.
    if (!kek->keyLoaded || (!dh && !session->keyLoaded)) return STATUS_NO_KEY;
    if (kek->capability->encrypt == nullptr) return STATUS_NO_ALGO;
    if (session == kek) return STATUS_BAD_ARG4; // a key cannot wrap itself
    return kek->isPkc ? exportPkc(object, objectLength, kek, session)
                      : exportConventional(object, objectLength, kek, session);
}

// ---------------------------------------------------------------------------------------------
// Key exchange objects: readers (shared with the object query)

struct ObjectFields {
    // Everything the key object and signature readers collect before the secret part. A field
    // absent from the object keeps its initial value, so these initial values are the format's
    // defaults.
    AlgorithmInfo algorithmInfo;
    int derivationHash = ALGO_SHA, derivationIterations = 100;
    std::uint8_t checkValue[4] = {};
    // Stays 0 when the object has no check value; loadSessionRecord compares only when it is 4.
    int checkValueLength = 0;
    int keyFlags = 0;
    std::uint8_t iv[8] = {};
    int ivLength = 0;
    // Holds the complete identifier element, including its tag and length bytes, not just the
    // content.
    std::uint8_t keyId[80] = {};
    int keyIdLength = 0;
    int algorithm = 0;
};

// An absent field is a success that leaves f unchanged. When the tag is there it has already been
// taken from the stream, so the value is read from its length onwards. A negative result from the
// tag test is malformed input, not absence.
int readOptionalCheckValue(ByteStream* s, int tag, ObjectFields* f) {
    const int present = checkContextTag(s, tag, false);
    if (present < 0) return STATUS_BAD_DATA;
    if (present == 0) return STATUS_OK;
    const int r = readFixedOctetString(s, f->checkValue, &f->checkValueLength, 4);
    return r < 0 ? STATUS_BAD_DATA : STATUS_OK;
}

// Absent flags stay 0, which is also when the writers leave the field out.
int readOptionalKeyFlags(ByteStream* s, int tag, ObjectFields* f) {
    const int present = checkContextTag(s, tag, false);
    if (present < 0) return STATUS_BAD_DATA;
    if (present == 0) return STATUS_OK;
    const int r = readBitString(s, &f->keyFlags, false);
    return r < 0 ? STATUS_BAD_DATA : STATUS_OK;
}

// The fields of a conventional key object up to (not including) the encrypted key.
int readConventionalFields(ByteStream* s, ObjectFields* f) {
    // The null handle makes this a pure parse: algorithm, mode and options go into algorithmInfo
    // and no context is created, so a query can use it too. An algorithm that is not available
    // keeps its own status through readerStatus.
    int r = readAlgorithmInfo(s, nullptr, &f->algorithmInfo);
    if (r < 0) return readerStatus(s, r);
    if (int present = checkContextTag(s, 1, true); present < 0) {
        return STATUS_BAD_DATA;
    } else if (present > 0) {
        // The group's length is read to move past it and is not used as a limit; the two values
        // that follow are read one by one.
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
        // The 8 bounds the read to the size of f->iv. The length found is kept, and
        // importConventional passes it on with the IV.
        if (readOctetString(s, f->iv, &f->ivLength, 8, false) < 0) return STATUS_BAD_DATA;
    }
    return streamStatus(s) != 0 ? STATUS_BAD_DATA : STATUS_OK;
}

// Key identifier and algorithm of a public-key key object or a signature.
int readKeyIdAndAlgorithm(ByteStream* s, ObjectFields* f) {
    std::uint8_t raw[80];
    int content = 0;
    const int r = readRawElement(s, raw, &content, sizeof raw, BER_SEQUENCE);
    if (r < 0) return STATUS_BAD_DATA;
    // The 2 stands for the tag and a single length byte: 30 bytes of content make an identifier of
    // 32. The cap at 80 keeps the copy inside both arrays.
    f->keyIdLength = content + 2 <= 80 ? content + 2 : 80;
    std::memcpy(f->keyId, raw, static_cast<std::size_t>(f->keyIdLength));
    if (readEnumerated(s, &f->algorithm, true) < 0 || streamStatus(s) != 0) return STATUS_BAD_DATA;
    // An object that is well formed but names an unavailable algorithm gets that status, not
    // STATUS_BAD_DATA.
    if (int status = cryptAlgoAvailable(f->algorithm); status < 0) return status;
    return STATUS_OK;
}

// The optional fields of a public-key key object after the algorithm; [0] is skipped here (the
// query) or read by the importer itself.
int readPkcOptionalFields(ByteStream* s, ObjectFields* f) {
    // Tags 1 and 2 here carry what tags 2 and 3 carry in a conventional key object, which is why
    // the shared helpers take the tag as an argument.
    if (int status = readOptionalCheckValue(s, 1, f); status < 0) return status;
    if (int status = readOptionalKeyFlags(s, 2, f); status < 0) return status;
    return streamStatus(s) != 0 ? STATUS_BAD_DATA : STATUS_OK;
}

// OBJECT_TYPE_5 is not in this list, so openObject requires such an object to fit the buffer
// completely, and queryObject computes no payload position for it.
bool isDataObject(int type) {
    return type == OBJECT_ENCRYPTED_DATA || type == OBJECT_SIGNED_DATA || type == OBJECT_DATA_ALT ||
           type == OBJECT_DATA;
}

// Opens an object for reading. With a known buffer length (>= 0) key and signature objects must
// lie inside it; a data object's header must, while its payload may follow in the caller's own
// storage (streams of data are read header first).
int openObject(ByteStream* s, const void* object, int objectLength, int expectedType,
               int* totalLength) {
    // Returns the object type, or a negative status. On failure the stream is left as it is and
    // the caller has to detach it. An objectLength of -1 means that the caller gave no buffer
    // length.
    if (openMemoryReadStream(s, object, objectLength) != STREAM_OK) return STATUS_BAD_DATA;
    int type = 0;
    if (int r = readObjectHeader(s, &type, totalLength); r < 0) return STATUS_BAD_DATA;
    // In a 150-byte buffer a key object that claims 200 bytes is refused, while a data object with
    // the same claim is accepted because its payload may arrive later.
    if (objectLength >= 0 && *totalLength > objectLength && !isDataObject(type))
        return STATUS_BAD_DATA;
    // An expectedType of 0 accepts any type, which is how queryObject calls this.
    if (expectedType != 0 && type != expectedType) return STATUS_BAD_DATA;
    return type;
}

// Destroys a session context that a failed import created, and clears the caller's handle.
int abandonSession(int* sessionContext, int status) {
    // A handle of 0 means that no context was created yet, so this can be called at any point once
    // the handle has been cleared.
    if (*sessionContext != 0) (void)cryptDestroyContext(*sessionContext);
    *sessionContext = 0;
    return status;
}

// Reads the unwrapped key information record into a new session context, carries the key flags
// over and compares the check value. On STATUS_WRONG_KEY the session context stays for the
// caller to destroy; on any other failure there is none.
int loadSessionRecord(const std::uint8_t* bytes, int length, const ObjectFields& f,
                      int* sessionContext) {
    // length may go beyond the record. readKeyInfo stops after the key bytes, so the random
    // padding that exportConventional adds is left unread.
    ByteStream record;
    if (openMemoryReadStream(&record, bytes, length) != STREAM_OK) return STATUS_BAD_DATA;
    const int r = readKeyInfo(&record, sessionContext);
    (void)detachStream(&record);
    if (r < 0) {
        *sessionContext = 0;
        // A general error while parsing decrypted bytes is reported as bad data, since a wrong key
        // or a damaged object can cause it. More specific codes pass unchanged.
        return r == STATUS_ERROR ? STATUS_BAD_DATA : r;
    }
    ContextRecord* session = nullptr;
    if (resolveContext(*sessionContext, STATUS_BAD_ARG3, &session) < 0) return STATUS_ERROR;
    // The flags travel in the object beside the wrapped record, not in it, so the new context does
    // not have them until now.
    session->keyFlags = f.keyFlags;
    // The session's own check value belongs to the key just loaded, so a mismatch means that the
    // unwrapped key differs from the exported one. The constant-time comparison does not show
    // through timing how many bytes agreed.
    if (f.checkValueLength == 4 && !constantTimeEqual(f.checkValue, session->keyCheckValue, 4))
        return STATUS_WRONG_KEY;
    return STATUS_OK;
}

// The encrypted length is limited and the IV installed before any ciphertext is read. The import
// leaves its mark on kek: its chaining state restarts from the object's IV.
int importConventional(ByteStream* s, ContextRecord* kek, int* sessionContext) {
    ObjectFields f;
    if (int status = readConventionalFields(s, &f); status < 0) return status;
    // The object names the cipher and mode it was wrapped under. A key for another pair is
    // reported as a wrong import context, argument 2.
    if (f.algorithmInfo.algorithm != kek->capability->algorithm ||
        f.algorithmInfo.mode != kek->capability->mode)
        return STATUS_BAD_ARG2;
    if (readByte(s) != BER_OCTETSTRING) return STATUS_BAD_DATA;
    int n = 0;
    if (readLength(s, &n) < 0 || streamStatus(s) != 0) return STATUS_BAD_DATA;
    // Must come before readBytes, because n is taken from the object and work holds only
    // kWorkBuffer bytes.
    if (n <= 0 || n > kWorkBuffer) return STATUS_BAD_DATA;
    if (int status = setContextIV(kek, f.iv, f.ivLength); status < 0) return status;
    SecureBox<std::uint8_t> work;
    if (int status = SecureBox<std::uint8_t>::make(work, kWorkBuffer); status < 0) return status;
    if (readBytes(s, work.get(), n) < 0 || streamStatus(s) != 0) return STATUS_BAD_DATA;
    if (kek->capability->decrypt(kek, work.get(), n) < 0) return STATUS_BAD_DATA;
    return loadSessionRecord(work.get(), n, f, sessionContext);
}

// Two paths share the parsing. With ALGO_DH the session context is created from the object's
// algorithm information and loaded from the computed value; otherwise the context comes out of the
// unwrapped record. From the moment a context may exist, the error returns up to the key load go
// through abandonSession.
int importPkc(ByteStream* s, ContextRecord* pkc, int* sessionContext, int keyBits) {
    const int k = keyBlockBytes(pkc);
    // -1 means that no size was given. Otherwise the size must fit the block: for k = 128 the
    // range is 1 to 1024 bits. The 0 that the Ex entry points substitute for a caller's -1 is
    // refused here.
    if (keyBits != -1 && (keyBits < 1 || keyBits > 8 * k)) return STATUS_BAD_ARG4;
    ObjectFields f;
    if (int status = readKeyIdAndAlgorithm(s, &f); status < 0) return status;
    if (f.algorithm != pkc->capability->algorithm) return STATUS_NOT_AVAILABLE;
    const bool dh = f.algorithm == ALGO_DH;
    *sessionContext = 0;
    if (int present = checkContextTag(s, 0, true); present < 0) {
        return STATUS_BAD_DATA;
    } else if (present > 0) {
        // Tag 0 belongs to ALGO_DH objects alone. Refusing it elsewhere also ensures that no
        // session context exists yet when the record path below starts.
        if (!dh) return STATUS_NO_ALGO;
        int length = 0;
        if (readLength(s, &length) < 0) return STATUS_BAD_DATA;
        AlgorithmInfo info;
        // Creates the session context with the options named in the object. On failure
        // readAlgorithmInfo has already destroyed whatever it created, so only the status needs
        // translating.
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
    // The length must equal k exactly. The writer adds no sign byte even when the top bit is set
    // and strips no leading zeros, so a normalised INTEGER of another length is rejected. The
    // bound on k protects the read into work.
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

    // The computed value is the raw material for the key, with no record or padding around it, and
    // the object carries no check value to compare with.
    if (dh) {
        ContextRecord* session = nullptr;
        if (resolveContext(*sessionContext, STATUS_BAD_ARG3, &session) < 0) return STATUS_ERROR;
        // Rounds up to bytes: 56 bits give 7, 57 give 8. For a keyBits of -1 the result is
        // replaced just below.
        int n = (keyBits + 7) / 8;
        if (keyBits == -1) {
            QueryInfo q;
            if (int status = cryptQueryContext(*sessionContext, &q); status < 0)
                return abandonSession(sessionContext, status);
            // Without a requested size the context's own key size applies, limited to the k bytes
            // available so that the pointer below stays inside the block.
            n = q.keySize < k ? q.keySize : k;
        }
        session->wipeKeySource = 1;
        // The key is the last n bytes of the block: with k = 128 and n = 16, bytes 112 to 127.
        // wipeKeySource is raised only for this call, as in readKeyInfo, and cleared before the
        // status is looked at so that a failure does not leave it set.
        const int status = cryptLoadContext(*sessionContext, block + k - n, n);
        session->wipeKeySource = 0;
        if (status < 0) return abandonSession(sessionContext, status);
        session->keyFlags = f.keyFlags;
        return STATUS_OK;
    }
    // RSA: 00 02, at least eight nonzero padding bytes, 00, then the key information record.
    if (k <= 11 || block[0] != 0x00 || block[1] != 0x02) return STATUS_BAD_DATA;
    // The scan stops at the first zero byte. In a 64-byte block with a 40-byte record, i ends at
    // 23: 21 padding bytes came before it and the record starts at 24.
    int i = 2;
    while (i < k && block[i] != 0x00) ++i;
    // Rejects a block without a closing zero, and one with fewer than eight padding bytes. Plain
    // returns are enough here because this path has not created a session context.
    if (i >= k || i - 2 < 8) return STATUS_BAD_DATA;
    return loadSessionRecord(block + i + 1, k - i - 1, f, sessionContext);
}

// Checks the arguments, then opens the object as the type that fits the import context and passes
// it to the matching importer. An error found before the handle is cleared leaves the caller's
// variable untouched.
int importKey(const void* object, int objectLength, int importContext, int* sessionContext,
              int keyBits) {
    if (object == nullptr) return STATUS_BAD_ARG1;
    ContextRecord* kek = nullptr;
    if (int status = contextArgument(importContext, STATUS_BAD_ARG2, &kek); status < 0)
        return status;
    if (sessionContext == nullptr) return STATUS_BAD_ARG3;
    if (!kek->keyLoaded) return STATUS_NO_KEY;
    if (kek->capability->encrypt == nullptr) return STATUS_NO_ALGO;
    // Unwrapping needs the private key; a context holding only the public part can export but not
    // import.
    if (kek->isPkc && kek->isPublicKey) return STATUS_BAD_ARG2;
    if (!kek->isPkc && isHashContext(kek)) return STATUS_BAD_ARG2;
    *sessionContext = 0;
    ByteStream s;
    int total = 0;
    // The kind of context fixes the expected type, so a conventional key object given to a
    // public-key context fails here as bad data.
    const int type = openObject(&s, object, objectLength,
                                kek->isPkc ? OBJECT_PKC_KEY : OBJECT_CONVENTIONAL_KEY, &total);
    int status = type < 0     ? type
                 : kek->isPkc ? importPkc(&s, kek, sessionContext, keyBits)
                              : importConventional(&s, kek, sessionContext);
    (void)detachStream(&s);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Signatures

constexpr int kSignedFieldBytes = 8; // the OCTET STRING before the HashInfo: zeros

// badArg is the code for the hash context's position in the public call, which differs between
// signing and checking. The query result holds a copy of the hash value and is wiped once info has
// been filled.
int hashInfoOf(int hashContext, int badArg, HashInfo* info) {
    QueryInfo q;
    if (cryptQueryContext(hashContext, &q) < 0) return badArg;
    initHashInfo(info, q.algorithm, q.hashValue, q.blockSize);
    wipe(&q, sizeof q);
    return STATUS_OK;
}

// For a size query value is null and only k counts. The fields must stay in the order
// checkSignature reads them: identifier, algorithm, BIT STRING.
void writeSignatureObject(ByteStream* s, const ContextRecord* signer, const std::uint8_t* value,
                          int k) {
    writeByte(s, BER_SEQUENCE);
    writeLength(s, signer->keyIdLength + sizeofSmallInteger(signer->capability->algorithm) +
                       sizeofObject(k + 1));
    writeBytes(s, signer->keyId, signer->keyIdLength);
    writeEnumerated(s, signer->capability->algorithm, DEFAULT_TAG);
    writeByte(s, BER_BITSTRING);
    // One byte more than the signature, for the count of unused bits that starts a BIT STRING. It
    // is 0 as whole bytes are stored: k = 64 gives a length of 65.
    writeLength(s, k + 1);
    writeByte(s, 0x00);
    writeBytes(s, value, k);
    wrapObject(s, objectOuterTag(OBJECT_SIGNATURE), 0);
}

// Builds a padded block around the hash information, applies the private key to it in place and
// wraps the result as a signature object. A size query returns before the hash is read, so the
// hash context only has to be of the right kind.
int createSignature(void* signature, int* signatureLength, int signContext, int hashContext) {
    if (signatureLength == nullptr) return STATUS_BAD_ARG2;
    ContextRecord* signer = nullptr;
    ContextRecord* hash = nullptr;
    if (contextArgument(signContext, STATUS_BAD_ARG3, &signer) < 0 || !signer->isPkc ||
        signer->isPublicKey)
        return STATUS_BAD_ARG3;
    if (contextArgument(hashContext, STATUS_BAD_ARG4, &hash) < 0 || !isHashContext(hash))
        return STATUS_BAD_ARG4;
    if (!signer->keyLoaded) return STATUS_NO_KEY;
    if (signer->capability->encrypt == nullptr || signer->capability->decrypt == nullptr)
        return STATUS_NO_ALGO;
    const int k = keyBlockBytes(signer);
    if (k <= 0 || k > kWorkBuffer) return STATUS_BAD_ARG3;
    if (signature == nullptr) {
        return emitObject(nullptr, signatureLength,
                          [&](ByteStream* s) { writeSignatureObject(s, signer, nullptr, k); });
    }
    HashInfo info;
    if (int status = hashInfoOf(hashContext, STATUS_BAD_ARG4, &info); status < 0) return status;
    // record is the content of the inner SEQUENCE: the 8-byte field with its 2-byte header, plus
    // the hash information. b adds the header of the SEQUENCE itself.
    const int record = sizeofHashInfo(&info) + sizeofObject(kSignedFieldBytes);
    const int b = sizeofObject(record);
    // Leaves room for 00 01, at least eight FF bytes and the closing 00, the minimum that
    // checkSignatureBlock insists on.
    if (b > k - 11) {
        wipe(&info, sizeof info);
        return STATUS_OVERFLOW;
    }
    SecureBox<std::uint8_t> work;
    if (int status = SecureBox<std::uint8_t>::make(work, kWorkBuffer); status < 0) return status;
    std::uint8_t* block = work.get();
    ByteStream s;
    if (openMemoryWriteStream(&s, block, k) != STREAM_OK) return STATUS_ERROR;
    writeByte(&s, 0x00);
    writeByte(&s, 0x01);
    // With k = 64 and b = 44 this writes 17 bytes of FF: 2 + 17 + 1 + 44 = 64.
    for (int i = 0; i < k - b - 3; ++i) writeByte(&s, 0xFF);
    writeByte(&s, 0x00);
    writeByte(&s, BER_SEQUENCE);
    writeLength(&s, record);
    const std::uint8_t zeros[kSignedFieldBytes] = {};
    writeOctetString(&s, zeros, kSignedFieldBytes, DEFAULT_TAG);
    writeHashInfo(&s, &info, DEFAULT_TAG);
    wipe(&info, sizeof info);
    // The block must be filled to the last byte. If the size functions and the writers ever
    // disagreed, the record would not end at k, and such a block must not be signed.
    const bool built = streamStatus(&s) == 0 && streamPosition(&s) == k;
    (void)detachStream(&s);
    if (!built) return STATUS_ERROR;
    // The private operation sits behind the decrypt entry, and checkSignature undoes it through
    // encrypt.
    if (int status = signer->capability->decrypt(signer, block, k); status < 0) return status;
    return emitObject(signature, signatureLength,
                      [&](ByteStream* out) { writeSignatureObject(out, signer, block, k); });
}

// The opened signature block: only the exact form the writer produces verifies.
int checkSignatureBlock(const std::uint8_t* block, int k, const HashInfo* expected) {
    // The caller has made sure that k is greater than 11, so these two reads are within the block.
    // Wrong leading bytes count as bad data; every later mismatch counts as a bad signature.
    if (block[0] != 0x00 || block[1] != 0x01) return STATUS_BAD_DATA;
    int i = 2;
    while (i < k && block[i] == 0xFF) ++i;
    // Requires at least eight FF bytes followed by a zero. The i >= k test comes before block[i]
    // so that a block of nothing but FF is not read past its end.
    if (i - 2 < 8 || i >= k || block[i] != 0x00) return STATUS_BAD_SIGNATURE;
    const int recordLength = k - i - 1;
    ByteStream s;
    if (openMemoryReadStream(&s, block + i + 1, recordLength) != STREAM_OK)
        return STATUS_BAD_SIGNATURE;
    // Starts as a failure, and only the complete chain of conditions below turns it into success,
    // so an early stop cannot verify.
    int status = STATUS_BAD_SIGNATURE;
    int length = 0, fieldLength = 0;
    std::uint8_t field[kSignedFieldBytes];
    HashInfo found;
    initHashInfo(&found, 0, nullptr, 0);
    const int lengthBytes = readByte(&s) == BER_SEQUENCE ? readLength(&s, &length) : -1;
    // The SEQUENCE must fill the rest of the block: for recordLength 44, 1 tag byte + 1 length
    // byte + 42. consumed must reach the same figure, which rules out extra bytes after the hash.
    // The hash lengths are compared before the values, so the comparison covers equally long data.
    if (lengthBytes > 0 && 1 + lengthBytes + length == recordLength &&
        readOctetString(&s, field, &fieldLength, kSignedFieldBytes, true) > 0 &&
        fieldLength == kSignedFieldBytes && readHashInfo(&s, &found, true) > 0 &&
        streamStatus(&s) == 0 && consumed(&s) == recordLength &&
        found.algorithm == expected->algorithm && found.hashLength == expected->hashLength &&
        constantTimeEqual(found.hashValue, expected->hashValue,
                          static_cast<std::size_t>(expected->hashLength)))
        status = STATUS_OK;
    (void)detachStream(&s);
    wipe(&found, sizeof found);
    return status;
}

// After the argument checks each step runs only while status is not negative, so all outcomes
// reach the same detach and wipe at the end. Either half of the key pair will do as the checking
// key.
int checkSignature(const void* signature, int signatureLength, int checkContext, int hashContext) {
    if (signature == nullptr) return STATUS_BAD_ARG1;
    ContextRecord* checker = nullptr;
    ContextRecord* hash = nullptr;
    if (contextArgument(checkContext, STATUS_BAD_ARG2, &checker) < 0 || !checker->isPkc)
        return STATUS_BAD_ARG2;
    if (contextArgument(hashContext, STATUS_BAD_ARG3, &hash) < 0 || !isHashContext(hash))
        return STATUS_BAD_ARG3;
    if (!checker->keyLoaded) return STATUS_NO_KEY;
    if (checker->capability->decrypt == nullptr || checker->capability->encrypt == nullptr)
        return STATUS_NO_ALGO;
    HashInfo expected;
    if (int status = hashInfoOf(hashContext, STATUS_BAD_ARG3, &expected); status < 0) return status;
    const int k = keyBlockBytes(checker);
    ByteStream s;
    int total = 0;
    int status = openObject(&s, signature, signatureLength, OBJECT_SIGNATURE, &total);
    ObjectFields f;
    if (status >= 0) status = readKeyIdAndAlgorithm(&s, &f);
    if (status >= 0 && f.algorithm != checker->capability->algorithm) status = STATUS_NOT_AVAILABLE;
    if (status >= 0) {
        // A field under tag 0 gives STATUS_NO_ALGO, and one under tag 1 is skipped whole. The
        // signature value is expected next.
        if (int present = checkContextTag(&s, 0, true); present != 0) {
            status = present > 0 ? STATUS_NO_ALGO : STATUS_BAD_DATA;
        } else if (int skip = checkContextTag(&s, 1, true); skip < 0) {
            status = STATUS_BAD_DATA;
        } else if (skip > 0 && skipContent(&s) < 0) {
            status = STATUS_BAD_DATA;
        }
    }
    int length = 0;
    // The length must be k plus the byte for unused bits, and that byte must be 0. The limits on k
    // are part of this condition because the next step reads k bytes into a block of kWorkBuffer
    // bytes.
    if (status >= 0 && (readByte(&s) != BER_BITSTRING || readLength(&s, &length) < 0 ||
                        length != k + 1 || readByte(&s) != 0x00 || k <= 11 || k > kWorkBuffer))
        status = STATUS_BAD_DATA;
    Wiped<kWorkBuffer> block;
    if (status >= 0 && (readBytes(&s, block.bytes, k) < 0 || streamStatus(&s) != 0))
        status = STATUS_BAD_DATA;
    (void)detachStream(&s);
    if (status >= 0) status = checker->capability->encrypt(checker, block.bytes, k);
    if (status >= 0) status = checkSignatureBlock(block.bytes, k, &expected);
    wipe(&expected, sizeof expected);
    // status may still hold a positive value from an earlier step, such as the object type, so
    // anything not negative is reduced to STATUS_OK.
    return status < 0 ? status : STATUS_OK;
}

// ---------------------------------------------------------------------------------------------
// Data objects and queries

int readOptionalBoolean(ByteStream* s) {
    // The value is parsed and dropped: the field may be present, but no caller learns what it
    // said. Absence is a success.
    const int present = checkTagByte(s, BER_BOOLEAN);
    if (present <= 0) return present < 0 ? STATUS_BAD_DATA : STATUS_OK;
    bool flag = false;
    return readBoolean(s, &flag, false) < 0 ? STATUS_BAD_DATA : STATUS_OK;
}

// Takes only the tag and length of the payload and leaves the stream at its first byte, so that
// queryObject can use the position as dataStart. The length is checked there against the object's
// total.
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
    int ivLength = 0;
    // The IV is mandatory and must be exactly 8 bytes; a shorter one, which the read alone would
    // accept, is refused.
    if (readOctetString(s, info->iv, &ivLength, 8, true) < 0 || ivLength != 8)
        return STATUS_BAD_DATA;
    info->ivLength = ivLength;
    return readPayloadHeader(s, info);
}

// There is no payload header in this type: the payload starts directly after the SET, and
// queryObject works out its length from the object's total.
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
    // Measured with consumed, not the raw position, so that a pushed-back byte is counted alike at
    // both ends of the subtraction below.
    const int setStart = consumed(s);
    std::uint8_t variant = 0;
    int algorithm = 0;
    const int r = readHashAlgorithm(s, &algorithm, &variant, true);
    if (r < 0) return r == STATUS_NO_ALGO ? r : STATUS_BAD_DATA;
    info->algorithm = algorithm;
    info->mode = MODE_PKC;
    if (variant != 0) {
        const std::int32_t flag = variant;
        // The variant is stored as a 32-bit integer in the iv array, which this object type does
        // not otherwise use, and parameters points at it. A plain copy of ObjectInfo would
        // therefore still point into the original structure.
        std::memcpy(info->iv, &flag, sizeof flag);
        info->parameters = info->iv;
    }
    // The writer puts one entry in the SET; further entries are passed over.
    const int rest = setLength - (consumed(s) - setStart);
    // With a setLength of 10 and 5 bytes taken by the first entry, 5 more are passed over. A
    // negative rest means that the entry ran beyond its SET.
    return rest < 0 ? STATUS_BAD_DATA : passOver(s, rest);
}

// Reads just the header of any object type. importObject builds on this result, so the checks on
// payload position and length made here serve it as well.
int queryObject(const void* object, int objectLength, ObjectInfo* info) {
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
    // Starting value for objects without a payload: the data would begin where the object ends.
    // Data objects replace it below.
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
        status = readConventionalFields(&s, &f);
        if (status >= 0) {
            info->algorithm = f.algorithmInfo.algorithm;
            info->mode = f.algorithmInfo.mode;
            if (f.algorithmInfo.hasParameters) {
                // A conventional key object has no key identifier, so the option values are placed
                // in that array and parameters points there, into info itself as for signed data.
                std::memcpy(info->keyId, f.algorithmInfo.parameters,
                            sizeof f.algorithmInfo.parameters);
                info->parameters = info->keyId;
            }
            info->derivationHash = f.derivationHash;
            info->derivationIterations = f.derivationIterations;
            std::memcpy(info->iv, f.iv, sizeof f.iv);
            info->ivLength = f.ivLength;
        }
        break;
    case OBJECT_PKC_KEY:
    case OBJECT_SIGNATURE:
        status = readKeyIdAndAlgorithm(&s, &f);
        if (status >= 0) {
            std::memcpy(info->keyId, f.keyId, static_cast<std::size_t>(f.keyIdLength));
            info->keyIdLength = static_cast<unsigned char>(f.keyIdLength);
            info->algorithm = f.algorithm;
            info->mode = MODE_PKC;
        }
        // A signature is read no further than its algorithm. Key objects go on to the check value
        // and flags, with the session algorithm under tag 0 skipped because info does not report
        // it.
        if (status >= 0 && type == OBJECT_PKC_KEY) {
            if (int present = checkContextTag(&s, 0, true); present < 0)
                status = STATUS_BAD_DATA;
            else if (present > 0 && skipContent(&s) < 0)
                status = STATUS_BAD_DATA;
            if (status >= 0) status = readPkcOptionalFields(&s, &f);
        }
        break;
    default: // type 5: the envelope is known, its body has no format
        break;
    }
    // Only these two readers fill the check value and flags in f. Data objects have written their
    // check value straight into info, and copying from f would erase it.
    if (status >= 0 && (type == OBJECT_CONVENTIONAL_KEY || type == OBJECT_PKC_KEY)) {
        std::memcpy(info->checkValue, f.checkValue, sizeof f.checkValue);
        info->checkValueLength = f.checkValueLength;
        info->keyFlags = f.keyFlags;
    }
    if (status >= 0 && isDataObject(type)) {
        info->dataStart = consumed(&s);
        // Signed data has no inner length, so everything behind the header belongs to the payload:
        // a total of 120 with a header of 20 gives 100.
        if (type == OBJECT_SIGNED_DATA) info->dataLength = total - info->dataStart;
        // The payload must lie inside the object's own length.
        if (info->dataLength < 0 || info->dataLength > total - info->dataStart)
            status = STATUS_BAD_DATA;
    }
    (void)detachStream(&s);
    // A failed query leaves only the object type, so that no half-read field is taken for a
    // result. parameters has to be set again because the memset also cleared its marker value.
    if (status < 0) {
        const int type0 = info->objectType;
        std::memset(info, 0, sizeof *info);
        info->objectType = type0;
        info->parameters = ARG_NONE_POINTER;
    }
    return status < 0 ? status : STATUS_OK;
}

// Writes the header only; the caller puts the payload right behind it. The lengths already include
// the payload: for 100 bytes the SEQUENCE holds 102, a 2-byte header and the data.
void writeDataHeader(ByteStream* s, int type, int payloadLength) {
    writeByte(s, BER_SEQUENCE);
    writeLength(s, sizeofObject(payloadLength));
    writeByte(s, BER_OCTETSTRING);
    writeLength(s, payloadLength);
    wrapObject(s, objectOuterTag(type), payloadLength);
}

// The payload is counted in the lengths but not written. The context must have its IV by now,
// which exportObject sees to.
void writeEncryptedDataHeader(ByteStream* s, const ContextRecord* ctx, int payloadLength) {
    const bool checkValue = includeCheckValue(ctx);
    const int body =
        (checkValue ? sizeofObject(4) : 0) + sizeofObject(8) + sizeofObject(payloadLength);
    writeByte(s, BER_SEQUENCE);
    writeLength(s, body);
    if (checkValue) writeOctetString(s, ctx->keyCheckValue, 4, 0);
    writeOctetString(s, ctx->iv, 8, DEFAULT_TAG);
    writeByte(s, BER_OCTETSTRING);
    writeLength(s, payloadLength);
    wrapObject(s, objectOuterTag(OBJECT_ENCRYPTED_DATA), payloadLength);
}

void writeSignedDataHeader(ByteStream* s, const ContextRecord* ctx, int payloadLength) {
    const bool value = includeDataObjectValue(ctx);
    const int algorithm = ctx->capability->algorithm;
    // Only ALGO_SHA has a variant to record, and the marker is written only when the variant is
    // not 0.
    const bool variant = algorithm == ALGO_SHA && getShaVariant(ctx) != 0;
    const int entry = sizeofSmallInteger(algorithm) + (variant ? 4 : 0);
    // The body counts an OCTET STRING of the payload in place of the SET (which stays uncounted).
    writeByte(s, BER_SEQUENCE);
    // The 10 is the optional value's tag, length byte and 8 bytes.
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

// Writes the header that goes in front of payloadLength bytes of data. Encrypted data needs a
// cipher context and signed data a hash context; the plain types must be given ARG_NONE.
int exportObject(void* object, int* objectLength, int type, int payloadLength, int context) {
    if (type < OBJECT_ENCRYPTED_DATA || type > OBJECT_DATA) return STATUS_BAD_ARG1;
    if (objectLength == nullptr) return STATUS_BAD_ARG2;
    ContextRecord* ctx = nullptr;
    if (type == OBJECT_ENCRYPTED_DATA) {
        if (contextArgument(context, STATUS_BAD_ARG3, &ctx) < 0 || ctx->isPkc || isHashContext(ctx))
            return STATUS_BAD_ARG3;
    } else if (type == OBJECT_SIGNED_DATA) {
        if (contextArgument(context, STATUS_BAD_ARG3, &ctx) < 0 || !isHashContext(ctx))
            return STATUS_BAD_ARG3;
    } else if (context != ARG_NONE) {
        return STATUS_BAD_ARG5;
    }
    if (payloadLength < 0) return STATUS_BAD_ARG4;
    // This type lies inside the range accepted above but has no header writer. The context and
    // length are checked first, so their errors take precedence.
    if (type == OBJECT_TYPE_5) return STATUS_BAD_ARG1;
    // An IV already set is kept, since the payload may have been encrypted under it. A missing one
    // is made in any mode, because the header has a fixed IV field, and this happens even on a
    // size query.
    if (type == OBJECT_ENCRYPTED_DATA && !ctx->ivSet) {
        Wiped<8> iv;
        // Keeps n between 1 and 8 to fit the array; an unset or larger IV length becomes 8.
        const int n = ctx->ivLength > 0 && ctx->ivLength <= 8 ? ctx->ivLength : 8;
        if (int status = makeNonce(iv.bytes, n); status < 0) return status;
        if (int status = setContextIV(ctx, iv.bytes, n); status < 0) return status;
    }
    return emitObject(object, objectLength, [&](ByteStream* s) {
        if (type == OBJECT_ENCRYPTED_DATA)
            writeEncryptedDataHeader(s, ctx, payloadLength);
        else if (type == OBJECT_SIGNED_DATA)
            writeSignedDataHeader(s, ctx, payloadLength);
        else
            writeDataHeader(s, type, payloadLength);
    });
}

// Locates the payload and prepares a context for it. For encrypted data *context is an input, an
// existing cipher context that receives the IV; for signed data it is an output, a new hash
// context.
int importObject(const void* object, int objectLength, int* dataStart, int* dataLength,
                 int* context) {
    if (object == nullptr) return STATUS_BAD_ARG1;
    if (dataStart == nullptr) return STATUS_BAD_ARG2;
    if (dataLength == nullptr) return STATUS_BAD_ARG3;
    if (context == nullptr) return STATUS_BAD_ARG4;
    ObjectInfo info;
    if (int status = queryObject(object, objectLength, &info); status < 0) return status;
    // True when the caller gave the marker for no context instead of the address of a variable.
    // Encrypted and signed data need a real variable; the plain types require the marker.
    const bool passed = context == static_cast<int*>(ARG_NONE_POINTER);
    ContextRecord* ctx = nullptr;
    if (info.objectType == OBJECT_ENCRYPTED_DATA || info.objectType == OBJECT_SIGNED_DATA) {
        if (passed) return STATUS_BAD_ARG4;
        if (info.objectType == OBJECT_ENCRYPTED_DATA &&
            resolveContext(*context, STATUS_BAD_ARG4, &ctx) < 0)
            return STATUS_BAD_ARG4;
    } else if (!passed) {
        return STATUS_BAD_ARG4;
    }
    *dataStart = info.dataStart;
    *dataLength = info.dataLength;
    // The payload position and length have been handed out by now, so they are filled in even when
    // a check below fails, for example with STATUS_WRONG_KEY.
    if (info.objectType == OBJECT_ENCRYPTED_DATA) {
        if (ctx->isPkc || isHashContext(ctx)) return STATUS_BAD_ARG2;
        if (info.checkValueLength == 4 &&
            !constantTimeEqual(info.checkValue, ctx->keyCheckValue, 4))
            return STATUS_WRONG_KEY;
        // The header carries an IV in every mode, but only the modes that use one take it over.
        if (isIvMode(ctx->capability->mode)) return setContextIV(ctx, info.iv, info.ivLength);
        return STATUS_OK;
    }
    if (info.objectType == OBJECT_SIGNED_DATA) {
        if (int status = cryptModeAvailable(info.algorithm, MODE_NONE); status < 0) return status;
        const int status = cryptCreateContextEx(
            context, info.algorithm, MODE_NONE,
            info.parameters == ARG_NONE_POINTER ? ARG_NO_PARAMETER : info.parameters);
        // An argument code from cryptCreateContextEx refers to that function's own fourth
        // argument, the options read from the object. Passed on unchanged, it would blame the
        // caller's context variable.
        return status == STATUS_BAD_ARG4 ? STATUS_NO_ALGO : status;
    }
    return STATUS_OK;
}

// The bounded exports take the length as argument 2: later arguments move up one position.
int shiftArguments(int status) {
    // Status codes fall as the argument position rises, so subtracting one moves a code up one
    // position: STATUS_BAD_ARG3 becomes STATUS_BAD_ARG4. The first argument is in the same place
    // in both forms and keeps its code.
    return status <= STATUS_BAD_ARG2 && status >= STATUS_BAD_ARG4 ? status - 1 : status;
}

} // namespace

// With a null object only *objectLength is set, which tells the caller how large a buffer the real
// call needs.
extern "C" int cryptExportKey(void* object, int* objectLength, int exportContext,
                              int sessionContext) noexcept {
    return guarded([&] { return exportKey(object, objectLength, exportContext, sessionContext); });
}

extern "C" int cryptImportKey(const void* object, int importContext, int* sessionContext) noexcept {
    // The first -1 says that no buffer length is known, the second that no key size was given, so
    // an ALGO_DH import uses the context's own key size.
    return guarded([&] { return importKey(object, -1, importContext, sessionContext, -1); });
}

extern "C" int cryptImportKeyEx(const void* object, int importContext, int* sessionContext,
                                int keyBits) noexcept {
    if (keyBits == -1) keyBits = 0; // -1 is the internal "no key size given"; refused below
    return guarded([&] { return importKey(object, -1, importContext, sessionContext, keyBits); });
}

// Works in two calls like cryptExportKey: a null signature yields the length alone.
extern "C" int cryptCreateSignature(void* signature, int* signatureLength, int signContext,
                                    int hashContext) noexcept {
    return guarded(
        [&] { return createSignature(signature, signatureLength, signContext, hashContext); });
}

extern "C" int cryptCheckSignature(const void* signature, int checkContext,
                                   int hashContext) noexcept {
    return guarded([&] { return checkSignature(signature, -1, checkContext, hashContext); });
}

extern "C" int cryptQueryObject(const void* object, ObjectInfo* info) noexcept {
    return guarded([&] { return queryObject(object, -1, info); });
}

// Bounded forms: the reader never looks past objectLength bytes, whatever the object claims.
extern "C" int cryptQueryObjectBounded(const void* object, int objectLength,
                                       ObjectInfo* info) noexcept {
    // A null object is let through here so that queryObject reports it as argument 1, ahead of the
    // length.
    if (object != nullptr && objectLength < 0) return STATUS_BAD_ARG2;
    return guarded([&] {
        const int status = queryObject(object, objectLength, info);
        // info is the only argument after the length, so this is the only code that has to move.
        return status == STATUS_BAD_ARG2 ? STATUS_BAD_ARG3 : status;
    });
}

extern "C" int cryptImportKeyBounded(const void* object, int objectLength, int importContext,
                                     int* sessionContext) noexcept {
    // Tested before the length, so that the first bad argument is the one reported.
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
    // As in cryptImportKeyEx, a caller's -1 must not be taken for the internal marker, so it
    // becomes a size that importPkc refuses.
    if (keyBits == -1) keyBits = 0;
    return guarded([&] {
        return shiftArguments(
            importKey(object, objectLength, importContext, sessionContext, keyBits));
    });
}

extern "C" int cryptCheckSignatureBounded(const void* signature, int signatureLength,
                                          int checkContext, int hashContext) noexcept {
    if (signature == nullptr) return STATUS_BAD_ARG1;
    if (signatureLength < 0) return STATUS_BAD_ARG2;
    return guarded([&] {
        return shiftArguments(checkSignature(signature, signatureLength, checkContext, hashContext));
    });
}

extern "C" int cryptImportObjectBounded(const void* object, int objectLength, int* dataStart,
                                        int* dataLength, int* context) noexcept {
    if (object == nullptr) return STATUS_BAD_ARG1;
    if (objectLength < 0) return STATUS_BAD_ARG2;
    return guarded([&] {
        // All three arguments after the length can be reported by importObject, as 2 to 4, and
        // come out as 3 to 5.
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
