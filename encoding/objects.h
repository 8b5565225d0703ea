// encoding/objects.h: what the object functions (key exchange, signatures, data objects and
// queries) share among themselves: scratch size, small helpers and the key object field readers.
//
// Every reader works on a memory stream that is bounded by the object's own outer length (and by
// the caller's buffer length where one is given), so no field can lead a read outside either.
#pragma once

#include "core/bytes.h"
#include "core/memory.h"
#include "encoding/encoding.h"

#include <cstring>

namespace objects {

// Secure scratch for wrapped keys and public-key blocks: one block of the largest RSA key.
constexpr int kWorkBuffer = WIDE_COMPONENT_BYTES;

// A handle in a position other than the first: every defect is that position's argument code.
// The record is held in use for the caller's scope, so a destroy from another thread waits.
inline int contextArgument(int handle, int status, RecordUse& use, ContextRecord** ctx) {
    return useContext(handle, status, use, ctx) < 0 ? status : STATUS_OK;
}

// A plain hash (or the null algorithm): what signatures and signed-data objects take.
inline bool isHashContext(const ContextRecord* ctx) {
    return ctx->capability->mode == MODE_NONE && !isMacAlgorithm(ctx->capability->algorithm);
}
// No cipher behind the context (a hash, a keyed hash or the null algorithm): it can neither wrap
// keys nor encrypt data. Keyed-hash keys are still wrapped as session keys.
// No cipher for cryptEncrypt and cryptDecrypt: a hash, or an AEAD context (whose data goes
// through cryptAead* alone, with a tag these objects have no room for).
inline bool hasNoCipher(const ContextRecord* ctx) {
    return ctx->capability->mode == MODE_NONE || ctx->capability->mode == MODE_AEAD;
}
inline int keyBlockBytes(const ContextRecord* ctx) {
    return (ctx->keySizeBits + 7) / 8;
}

inline bool includeCheckValue(const ContextRecord* ctx) {
    return ctx->checkValueOption == 1 ||
           (ctx->checkValueOption == -1 && globalOptions.checkValueDefault);
}

// Bytes of IV that objects carry for a conventional context: one block of its cipher, 8 for the
// 64-bit ciphers (shorter IVs zero-padded), 16 for AES.
inline int ivFieldLength(const ContextRecord* ctx) {
    const AlgorithmCapability* row = ctx->capability;
    return row->ivSize > 8 || row->blockSize > 8 ? 16 : 8;
}

inline bool includeDataObjectValue(const ContextRecord* ctx) {
    return ctx->dataObjectOption == 1 ||
           (ctx->dataObjectOption == -1 && globalOptions.dataObjectDefault);
}

// A raw reader's negative result (a stream code) is malformed input; status codes pass through.
inline int readerStatus(const ByteStream* s, int result) {
    if (result >= 0 && streamStatus(s) == 0) return result;
    if (result < STREAM_BAD_DATA) return result;
    return STATUS_BAD_DATA;
}

// Bytes taken from the stream so far: a byte pushed back is not taken yet.
inline int consumed(const ByteStream* s) {
    return streamPosition(s) - (s->pushBackPending != 0 ? 1 : 0);
}

// Passes over count bytes, starting with a pushed-back byte if there is one.
inline int passOver(ByteStream* s, int count) {
    if (count > 0 && s->pushBackPending != 0) {
        if (readByte(s) < 0) return STATUS_BAD_DATA;
        --count;
    }
    return count > 0 && skipBytes(s, count) < 0 ? STATUS_BAD_DATA : STATUS_OK;
}

inline int streamWriteStatus(const ByteStream* s) {
    return streamStatus(s) != 0 ? STATUS_ERROR : STATUS_OK;
}

// Runs a writer on a size-only stream (out null) or on the caller's buffer without a limit.
template <class Writer> int emitObject(void* out, int* outLength, Writer&& writer) {
    ByteStream s;
    if ((out == nullptr ? openSizeOnlyStream(&s) : openMemoryWriteStream(&s, out, -1)) != STREAM_OK)
        return STATUS_ERROR;
    writer(&s);
    const int status = streamWriteStatus(&s);
    if (status == STATUS_OK) *outLength = streamPosition(&s);
    (void)detachStream(&s);
    return status;
}

// The bounded exports take the length as argument 2: later arguments move up one position.
inline int shiftArguments(int status) {
    return status <= STATUS_BAD_ARG2 && status >= STATUS_BAD_ARG4 ? status - 1 : status;
}

// ---------------------------------------------------------------------------------------------
// Key exchange object fields (read by the importers, the signature checker and the query)

struct ObjectFields {
    AlgorithmInfo algorithmInfo;
    int derivationHash = ALGO_SHA, derivationIterations = 100;
    std::uint8_t checkValue[4] = {};
    int checkValueLength = 0;
    int keyFlags = 0;
    std::uint8_t iv[16] = {};
    int ivLength = 0;
    std::uint8_t keyId[80] = {};
    int keyIdLength = 0;
    int algorithm = 0;
};

// The fields of a conventional key object up to (not including) the encrypted key.
int readConventionalFields(ByteStream* s, ObjectFields* f);
// Key identifier and algorithm of a public-key key object or a signature.
int readKeyIdAndAlgorithm(ByteStream* s, ObjectFields* f);
// The optional fields of a public-key key object after the algorithm; [0] is skipped here (the
// query) or read by the importer itself.
int readPkcOptionalFields(ByteStream* s, ObjectFields* f);

bool isDataObject(int type);
// Opens an object for reading. With a known buffer length (>= 0) key and signature objects must
// lie inside it; a data object's header must, while its payload may follow in the caller's own
// storage (streams of data are read header first).
int openObject(ByteStream* s, const void* object, int objectLength, int expectedType,
               int* totalLength);

// 1 when the k-byte big-endian value lies in 1 .. n - 1 for the context's modulus (RSA n, DH p),
// 0 when not, or a negative status.
int valueInRange(const ContextRecord* pkc, const std::uint8_t* value, int k);

// The RSA import's unpadding with implicit rejection. block holds the k opened bytes (k > 11),
// object the whole key exchange object (objectLength bytes). out (k - 11 bytes) receives the
// record after a conforming 00 02 / eight or more nonzero bytes / 00 prefix, and *length its
// length; for any other block a pseudo-random record of pseudo-random length, derived from the
// private exponent and the object, so the same object always yields the same record. Which of
// the two came out is not reported, and neither branches nor memory indexes depend on it.
// Returns STATUS_OK or a failure that does not depend on the block (no hash, no memory).
int rsaUnpadImplicit(const ContextRecord* pkc, const std::uint8_t* block, int k,
                     const std::uint8_t* object, int objectLength, std::uint8_t* out, int* length);

// The object query behind cryptQueryObject; importObject builds on it.
int queryObject(const void* object, int objectLength, ObjectInfo* info);

// ---------------------------------------------------------------------------------------------
// Key agreement objects (encoding/key_agree.cpp): EC and X25519 recipients.

// An ECDSA, ECDH or X25519 context: a recipient by key agreement.
bool isAgreementRecipient(const ContextRecord* ctx);
// The object for the session key under the recipient kek (keyed); ukm (ukmLength bytes, at most
// 192) names the session's algorithm and the recipient's key identifier. With object null only the
// size. STATUS_NOT_AVAILABLE for a session key the AES key wrap cannot take (under 16 bytes or not
// a multiple of 8); STATUS_SMALL_ORDER for an X25519 recipient value of small order.
int exportAgreement(void* object, int* objectLength, ContextRecord* kek, ContextRecord* session,
                    const std::uint8_t* ukm, int ukmLength);
// The whole object (total bytes, outer tag included) opened with the recipient's private key
// into a new session context. STATUS_WRONG_KEY when no entry unwraps under this key.
int importAgreement(const std::uint8_t* object, int total, ContextRecord* kek, int* sessionContext);
// The recipient algorithm (ALGO_ECDH or ALGO_X25519) of a well-formed object, and the
// recipient's key identifier when the object names it (keyId holds 80 bytes; else length 0).
int queryAgreement(const std::uint8_t* object, int total, int* algorithm, std::uint8_t* keyId,
                   int* keyIdLength);

} // namespace objects
