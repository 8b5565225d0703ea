// encoding/encoding.h: what the encoding layer offers: byte streams and the ASN.1 primitives.
#pragma once

#include "core/records.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

// ---------------------------------------------------------------------------------------------
// Byte streams
//
// A stream is a caller-owned record (as a rule a local) over a caller's memory buffer, an open
// file, or nothing at all (size-only: counts what would be written). Its status is sticky: the
// first failure is kept and every later read, write or skip returns it without doing anything,
// so a writer emits a whole structure and checks once. Opening never allocates.

// Stream codes: negative, kept in the status and returned by the operations. They stay inside the
// encoding layer; object functions turn them into STATUS_* codes on the way out.
inline constexpr int STREAM_OK = 0;
inline constexpr int STREAM_BAD_PARAM = -2;   // returned only, never stored in the status
inline constexpr int STREAM_READ_ERROR = -5;  // file read failed or met end of file; skip failed
inline constexpr int STREAM_WRITE_ERROR = -6; // file write came up short
inline constexpr int STREAM_SEEK_ERROR = -7;  // absolute file seek failed (returned only)
inline constexpr int STREAM_FULL = -8;        // memory write beyond the capacity
inline constexpr int STREAM_EMPTY = -9;     // read beyond the data; any read of a size-only stream
inline constexpr int STREAM_BAD_DATA = -10; // set by the decoders for malformed encodings

struct ByteStream {
    std::uint8_t* buffer; // the caller's memory (memory streams only)
    int capacity;         // 0: file stream; -1: memory stream without a limit; else buffer size
    int position;         // next byte of a memory stream; bytes counted by a size-only stream
    int dataLength;       // read limit of a memory stream
    std::FILE* file;      // file streams only
    std::uint8_t sizeOnly;
    int status;   // 0 or the first stream code that occurred
    int lastByte; // last byte delivered by readByte, for the one-byte push-back
    std::uint8_t pushBackPending;
    // Set by readObjectHeader on a memory read stream opened without a length: dataLength now
    // holds the end of the object and reads are bounded by it. Capacity stays -1, so closing
    // such a stream still never touches the caller's bytes.
    std::uint8_t objectBound;
};

// Opens return 0 or STREAM_BAD_PARAM. A write stream's size must be at least 1 or -1 (no limit);
// its first size bytes are zeroed. A read stream's length -1 means no bound is known: reads trust
// the encoded lengths until readObjectHeader has read the object's outer length, which then
// becomes the bound.
[[nodiscard]] int openMemoryWriteStream(ByteStream* stream, void* buffer, int size) noexcept;
[[nodiscard]] int openMemoryReadStream(ByteStream* stream, const void* buffer, int length) noexcept;
[[nodiscard]] int openSizeOnlyStream(ByteStream* stream) noexcept;
[[nodiscard]] int openFileStream(ByteStream* stream, std::FILE* file) noexcept;
// closeStream zeroes the capacity bytes of a bounded memory buffer (internal buffers that held
// secrets), then clears the record; detachStream only clears the record (caller's objects, files).
int closeStream(ByteStream* stream) noexcept;
int detachStream(ByteStream* stream) noexcept;

[[nodiscard]] int streamPosition(const ByteStream* stream) noexcept; // size-only: bytes counted
[[nodiscard]] int streamStatus(const ByteStream* stream) noexcept;
[[nodiscard]] std::uint8_t* readPointer(const ByteStream* stream) noexcept; // buffer + position
// Bytes a bounded memory read stream still holds (a pending push-back counts); -1 when unknown
// (file stream, unbounded memory stream).
[[nodiscard]] int streamRemaining(const ByteStream* stream) noexcept;
inline bool isFileStream(const ByteStream* stream) noexcept {
    return stream->sizeOnly == 0 && stream->capacity == 0;
}
inline bool isMemoryStream(const ByteStream* stream) noexcept {
    return stream->sizeOnly == 0 && stream->capacity != 0;
}

// Reads: each first returns a nonzero status unchanged. readByte gives 0..255 or a stream code, so
// comparing its result with an expected tag fails without a separate status test. unreadByte
// delivers the last byte read once more (only that one byte).
[[nodiscard]] int readByte(ByteStream* stream) noexcept;
int unreadByte(ByteStream* stream) noexcept;
[[nodiscard]] int readBytes(ByteStream* stream, void* destination, int count) noexcept;
[[nodiscard]] int skipBytes(ByteStream* stream, int count) noexcept; // a push-back stays pending

int writeByte(ByteStream* stream, int byte) noexcept;
int writeBytes(ByteStream* stream, const void* source, int count) noexcept;
// Places the header in front of everything written so far; a failure lands in the status. On a
// size-only stream it only adds to the count; on a file stream it always fails (STREAM_FULL).
void insertAtFront(ByteStream* stream, const void* header, int headerLength) noexcept;

// Absolute seek of a file stream; 0, STREAM_SEEK_ERROR or STREAM_BAD_PARAM. Leaves the status and
// a pending push-back alone.
[[nodiscard]] int seekFileStream(ByteStream* stream, long offset) noexcept;

// ---------------------------------------------------------------------------------------------
// ASN.1 primitives (BER, definite lengths)
//
// Writers never check their arguments: they write and return the stream status, so a structure
// is written whole and checked once. Every writer has a size function that agrees with it for
// every argument. Readers return the bytes they consumed or a negative value; malformed input
// ("bad data") sets STREAM_BAD_DATA unless a status is already set, and returns -1, except where
// a reader says it returns STATUS_BAD_DATA. No reader stores or reads beyond what it was given.

inline constexpr int DEFAULT_TAG = -1; // writers/readers: the universal tag; n selects [n] (0x80+n)

inline constexpr int BER_BOOLEAN = 0x01;
inline constexpr int BER_INTEGER = 0x02;
inline constexpr int BER_BITSTRING = 0x03;
inline constexpr int BER_OCTETSTRING = 0x04;
inline constexpr int BER_OBJECT_IDENTIFIER = 0x06;
inline constexpr int BER_ENUMERATED = 0x0A;
inline constexpr int BER_UTCTIME = 0x17;
inline constexpr int BER_SEQUENCE = 0x30;
inline constexpr int BER_SET = 0x31;
inline constexpr int BER_CONTEXT_SPECIFIC = 0x80; // + n: primitive [n]
inline constexpr int BER_CONSTRUCTED = 0x20;      // 0xA0 + n: constructed [n]

// The object types and their outer tags [APPLICATION 0..7] = 0x60 + type - 1.
// The OBJECT_* type values come from the public header.
inline constexpr int objectOuterTag(int type) noexcept {
    return 0x60 + type - 1;
}

// An INTEGER held either small (byteCount 0: value) or long (byteCount content bytes, exactly as
// encoded). readIntegerValue allocates the bytes (secure memory, wiped on release) and marks them
// owned; a writer may point bytes at memory it does not own, which destroyIntegerValue leaves
// alone.
struct IntegerValue {
    int value;
    int byteCount;
    std::uint8_t* bytes;
    std::uint8_t ownsBytes;
};
void initIntegerValue(IntegerValue* record, int value = 0) noexcept;
void destroyIntegerValue(IntegerValue* record) noexcept; // releases owned bytes, resets to 0

struct TagInfo {
    int tagClass;             // 0x00, 0x40, 0x80 or 0xC0
    std::uint8_t constructed; // nonzero for a constructed encoding
    std::uint32_t number;
};

// Size functions: bytes the matching writer produces. Tags given to the writers as [n] take one
// byte (n 0..30), as every object of the system uses.
[[nodiscard]] int sizeofLength(int length) noexcept;        // 1, 2 from 127, 3 from 256, ...
[[nodiscard]] int sizeofObject(int contentLength) noexcept; // tag + length + content
[[nodiscard]] int sizeofSmallInteger(int value) noexcept;   // also ENUMERATED
[[nodiscard]] int sizeofIntegerValue(const IntegerValue* record) noexcept;
[[nodiscard]] int sizeofBitString(int value) noexcept;
[[nodiscard]] int sizeofContextTag(int number) noexcept; // writeContextTag's bytes
[[nodiscard]] inline int sizeofBoolean() noexcept {
    return 3;
}

// Writers: each returns the stream status.
int writeLength(ByteStream* stream, int length) noexcept; // 127 takes the long form 0x81 0x7F
int writeContextTag(ByteStream* stream, int number, bool constructed) noexcept;
int writeSmallInteger(ByteStream* stream, int value, int tag) noexcept;
int writeIntegerValue(ByteStream* stream, const IntegerValue* record, int tag) noexcept;
// The bytes exactly as given: no sign byte added, no leading zero removed.
int writeIntegerBytes(ByteStream* stream, const void* bytes, int count, int tag) noexcept;
int writeEnumerated(ByteStream* stream, int value, int tag) noexcept;
int writeBoolean(ByteStream* stream, bool flag, int tag) noexcept; // true is 0x01
int writeOctetString(ByteStream* stream, const void* bytes, int count, int tag) noexcept;
int writeBitString(ByteStream* stream, int value, int tag) noexcept;
// Turns everything written so far (which starts at the beginning of the stream) into the content
// of an outer element outerTag; extraLength counts bytes the caller appends afterwards.
int wrapObject(ByteStream* stream, int outerTag, int extraLength) noexcept;

// Readers.
[[nodiscard]] int readTag(ByteStream* stream, TagInfo* tag) noexcept;
[[nodiscard]] int checkTagByte(ByteStream* stream, int expected) noexcept; // 1, or 0 pushed back
// The bytes of a context-specific tag [number] of that form, or 0 with the last byte pushed back.
[[nodiscard]] int checkContextTag(ByteStream* stream, int number, bool constructed) noexcept;
// The length bytes read. More than four long-form bytes, or a length above 0x7FFFFFFF, is bad
// data; the indefinite form 0x80 reads as 0.
[[nodiscard]] int readLength(ByteStream* stream, int* length) noexcept;
// A whole element tag + short-form length + content into buffer; content beyond bufferSize - 2 is
// skipped. contentLength: content bytes kept.
[[nodiscard]] int readRawElement(ByteStream* stream, std::uint8_t* buffer, int* contentLength,
                                 int bufferSize, int expectedTag) noexcept;
// INTEGER content bytes as encoded; beyond bufferSize skipped; count: bytes stored.
[[nodiscard]] int readIntegerBytes(ByteStream* stream, std::uint8_t* buffer, int* count,
                                   int bufferSize) noexcept;
[[nodiscard]] int readOctetString(ByteStream* stream, std::uint8_t* buffer, int* count,
                                  int bufferSize, bool checkTag) noexcept;
// OCTET STRING content (tag already consumed) of exactly expectedLength (1..8) bytes; else
// STATUS_BAD_DATA.
[[nodiscard]] int readFixedOctetString(ByteStream* stream, std::uint8_t* destination, int* count,
                                       int expectedLength) noexcept;
[[nodiscard]] int skipContent(ByteStream* stream) noexcept;
[[nodiscard]] int skipElement(ByteStream* stream) noexcept; // one tag byte, then skipContent
// Up to four content bytes give the small form (read unsigned: 0xFF is 255); more are allocated.
// An allocation failure returns -1 with the status untouched.
[[nodiscard]] int readIntegerValue(ByteStream* stream, IntegerValue* record,
                                   bool checkTag) noexcept;
// An INTEGER of at most four content bytes (02 04 FF FF FF FF gives -1).
[[nodiscard]] int readSmallInteger(ByteStream* stream, int* value, bool checkTag) noexcept;
// More than four content bytes give 0 without error.
[[nodiscard]] int readEnumerated(ByteStream* stream, int* value, bool checkTag) noexcept;
[[nodiscard]] int readBoolean(ByteStream* stream, bool* flag, bool checkTag) noexcept;
// More than four value bytes return STATUS_BAD_DATA.
[[nodiscard]] int readBitString(ByteStream* stream, int* value, bool checkTag) noexcept;
// UTCTime YYMMDDhhmm[ss](Z|+hhmm|-hhmm), or with seconds and no zone; years 80..99 are 19xx,
// 00..79 20xx. The value is seconds since the epoch, UTC.
[[nodiscard]] int readUTCTime(ByteStream* stream, std::time_t* timeValue, bool checkTag) noexcept;
// The envelope: outer tag (type 1..8, else type 0), outer length, SEQUENCE header. totalLength is
// the whole object's size. Returns the bytes of both headers, or STATUS_BAD_DATA. An unbounded
// memory read stream becomes bounded by the object.
[[nodiscard]] int readObjectHeader(ByteStream* stream, int* type, int* totalLength) noexcept;

// ---------------------------------------------------------------------------------------------
// Algorithm and key information records
//
// Algorithm information: ENUMERATED algorithm, ENUMERATED mode and, when the context's
// defaultParams is clear, the [0] group of the algorithm's options. The groups with a BOOLEAN
// carry a length byte one short of their content; the key check value is computed over exactly
// these bytes, so stored objects depend on them and the readers ignore the group length.
// A key information record: SEQUENCE { algorithm information, OCTET STRING key } with optional
// nonce padding to a multiple of 64 bytes.

// What readAlgorithmInfo found, for readers that create no context (the object queries copy it
// into their ObjectInfo).
struct AlgorithmInfo {
    int algorithm;
    int mode;
    bool hasParameters;         // the [0] group was present
    std::int32_t parameters[2]; // its values in encoded order (flag or count; flag, count)
};

// The counted size of the context's parameter group, or -1 when its algorithm has none.
[[nodiscard]] int sizeofAlgorithmParams(const ContextRecord* ctx) noexcept;
// The size writeAlgorithmInfo produces (the counted group size included).
[[nodiscard]] int sizeofAlgorithmInfo(const ContextRecord* ctx) noexcept;
// Writes the algorithm information; returns the stream status.
int writeAlgorithmInfo(ByteStream* stream, const ContextRecord* ctx) noexcept;
// The record up to and including the key's OCTET STRING tag and length, for a key of keyLength
// bytes. 0, or -1 for a failed stream or for a context that needs a parameter group its
// algorithm does not have (then nothing is written).
[[nodiscard]] int writeKeyInfoHeader(ByteStream* stream, const ContextRecord* ctx,
                                     int keyLength) noexcept;
// The whole record with keyLength zero bytes in place of the key (the caller copies the key in
// at headerLength, so it never passes through the stream); with pad, nonce padding follows.
// 0 or -1 (stream failure).
[[nodiscard]] int writeKeyInfo(ByteStream* stream, const ContextRecord* ctx, int* headerLength,
                               bool pad) noexcept;
// The bytes writeKeyInfo produces for the context's key.
[[nodiscard]] int sizeofKeyInfo(const ContextRecord* ctx, bool pad) noexcept;
// Reads algorithm information. With contextHandle, creates a context for it (plain init, then
// the decoded options); with info, reports what was read. Bytes consumed (as read: the group's
// length byte is not trusted) or a status; a failure leaves no context behind.
[[nodiscard]] int readAlgorithmInfo(ByteStream* stream, int* contextHandle,
                                    AlgorithmInfo* info) noexcept;
// Reads a key information record, creates its context and loads the key straight from the
// stream's buffer, which the load then wipes. Bytes consumed or a status; a failure leaves no
// context behind.
[[nodiscard]] int readKeyInfo(ByteStream* stream, int* contextHandle) noexcept;

// The key check value of a loaded conventional key: the first four bytes of SHA-1 over its key
// information record.
[[nodiscard]] int computeKeyCheckValue(ContextRecord* ctx) noexcept;
// A key load leaves the check value to be made on first use: every reader of keyCheckValue calls
// this first. A context is used by one thread at a time, so the context needs no lock of its own.
[[nodiscard]] inline int settleKeyCheckValue(ContextRecord* ctx) noexcept {
    if (!ctx->checkValuePending) return STATUS_OK;
    const int status = computeKeyCheckValue(ctx);
    if (status == STATUS_OK) ctx->checkValuePending = 0;
    return status;
}

// ---------------------------------------------------------------------------------------------
// Public-key encoding, key identifiers and hash records (encoding/pubkey.cpp). The public-key
// modules reach computeKeyId after every key load through the core's hooks.

inline constexpr int KEYID_SIZE = 28; // 30 1A 0A 02 00 CB 04 14 and the SHA-1 of the encoding

// The key identifier of a key: the hash of its public encoding, encoded as a hash record. keyId
// holds at least 80 bytes; returns STATUS_OK or STATUS_ERROR, leaving keyId untouched on failure.
// The same key has the same identifier in either record (the wide one carries keys over 4096
// bits).
[[nodiscard]] int computeKeyId(int algorithm, std::uint8_t* keyId, int* keyIdLength,
                               const PkcComponents* components) noexcept;
[[nodiscard]] int computeKeyId(int algorithm, std::uint8_t* keyId, int* keyIdLength,
                               const WideComponents* components) noexcept;

// The public encoding of a key: SEQUENCE of the public components as INTEGERs, each exactly its
// (bitLength + 7) / 8 bytes, big-endian (a little-endian record is reversed in a scratch copy).
// RSA and Diffie-Hellman: components 1 and 2; DSA: 1, 2 and 4. Returns the stream status, or
// STREAM_BAD_PARAM for another algorithm (nothing written).
int writePublicKey(ByteStream* stream, int algorithm, const PkcComponents* components) noexcept;
int writePublicKey(ByteStream* stream, int algorithm, const WideComponents* components) noexcept;

// A public key read from an algorithm-identified encoding. components is a heap record owned by
// the result (release it with destroyPublicKeyReadResult); every component is big-endian without
// leading zero bytes, with its bit length taken from the number.
struct PublicKeyReadResult {
    int algorithm; // ALGO_DH, ALGO_RSA or ALGO_DSA
    WideComponents* components;
    int componentsSize;
};
void destroyPublicKeyReadResult(PublicKeyReadResult* result) noexcept; // wipes and frees

// SEQUENCE { SEQUENCE { identifier, parameters skipped }, BIT STRING { 0, public encoding } }.
// Returns the bytes consumed; STATUS_BAD_DATA for malformed input (a component over 8192 bits
// included: it is refused, not kept cut short), STATUS_NO_ALGO for an unknown
// identifier (the whole element skipped), STATUS_NO_MEMORY. The result is filled only on success.
[[nodiscard]] int readPublicKey(ByteStream* stream, PublicKeyReadResult* result) noexcept;

// A hash algorithm and value, as key identifiers, signatures and signed-data headers carry them.
struct HashInfo {
    int algorithm;
    std::uint8_t variantFlag; // SHA only: the FIPS 180 predecessor of SHA-1; always 0 here
    std::uint8_t hashValue[64];
    int hashLength;
};
// Zeroes the record, then sets the algorithm and copies length (0..64) bytes of hash value.
void initHashInfo(HashInfo* record, int algorithm, const void* hashBytes, int length) noexcept;
[[nodiscard]] int sizeofHashInfo(const HashInfo* record) noexcept; // with a SEQUENCE tag
// tag DEFAULT_TAG: SEQUENCE; otherwise constructed [tag]. Returns the stream status.
int writeHashInfo(ByteStream* stream, const HashInfo* record, int tag) noexcept;
// The encoding up to the hash value. checkTag: the SEQUENCE tag is read and required here (else
// the caller has consumed a tag). Returns bytes consumed, STATUS_BAD_DATA, or STATUS_NO_ALGO for a
// variant group on an algorithm other than SHA.
[[nodiscard]] int readHashAlgorithm(ByteStream* stream, int* algorithm, std::uint8_t* variantFlag,
                                    bool checkTag) noexcept;
[[nodiscard]] int readHashInfo(ByteStream* stream, HashInfo* record, bool checkTag) noexcept;
