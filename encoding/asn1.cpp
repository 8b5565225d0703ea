// encoding/asn1.cpp: ASN.1 writers, their size functions, and the bounded readers.
#include "core/bytes.h"
#include "core/memory.h"
#include "encoding/encoding.h"

#include <climits>

namespace {

// Long INTEGER contents are public-key numbers (4096 bits at most); anything far beyond is refused
// before it is allocated, so no encoded length can make a reader ask for gigabytes.
constexpr int kMaxIntegerBytes = 8192;

// Bad data: STREAM_BAD_DATA unless a status is already set; readers then return -1.
int badData(ByteStream* stream) noexcept {
    // The first error on a stream is kept: a status already set, such as running out of data, is
    // not overwritten by the vaguer bad-data code.
    if (stream->status == 0) stream->status = STREAM_BAD_DATA;
    return -1;
}

// Marks the stream as badData does but returns STATUS_BAD_DATA instead of -1. A reader that mixes
// the two has two failure values, so test for the documented success range, not for -1.
int badDataStatus(ByteStream* stream) noexcept {
    badData(stream);
    return STATUS_BAD_DATA;
}

// A context tag replaces the universal one in a single primitive identifier byte, so tag must lie
// in 0 to 30. At 31 the low five bits would be the marker of the high-tag-number form, which
// writeContextTag handles.
int tagByte(int tag, int universal) noexcept {
    return tag == DEFAULT_TAG ? universal : BER_CONTEXT_SPECIFIC + tag;
}

// Bytes of the value without leading zero bytes (at least one).
int valueBytes(std::uint32_t v) noexcept {
    // Zero still takes one byte. The input is unsigned, so a negative int cast by the caller
    // counts as four bytes.
    if (v < 0x100U) return 1;
    if (v < 0x10000U) return 2;
    if (v < 0x1000000U) return 3;
    return 4;
}

// Content length of the small form: the value's bytes plus a 0x00 when the top bit is set.
// Negative values are outside the small form; they are written as four bytes two's complement,
// which reads back as the same 32-bit value.
int smallContentLength(int value) noexcept {
    // The limits below sit one bit under the byte boundaries because a set top bit would read as a
    // minus sign: 127 fits in one byte, 128 needs two (00 80), 32768 needs three (00 80 00).
    if (value < 0) return 4;
    const auto v = static_cast<std::uint32_t>(value);
    if (v < 0x80U) return 1;
    if (v < 0x8000U) return 2;
    if (v < 0x800000U) return 3;
    return 4;
}

// Writes length and content without the tag, so INTEGER and ENUMERATED share it. For 200 the
// content length is 2 and the bytes are 02 00 C8; the shift by 8 yields the 00 pad by itself.
int writeSmallContent(ByteStream* stream, int value) noexcept {
    const int n = smallContentLength(value);
    const auto v = static_cast<std::uint32_t>(value);
    writeLength(stream, n);
    for (int i = n - 1; i >= 0; --i) {
        writeByte(stream, static_cast<int>((v >> (8 * i)) & 0xFF)); // n = 4 includes any 0x00
    }
    // Results of the single writes are dropped on the way; the stream's own status is what reports
    // a failure among them.
    return streamStatus(stream);
}

// Requires the tag byte when checkTag; returns 1 (read), 0 (not asked) or -1 (bad data).
int expectTag(ByteStream* stream, bool checkTag, int expected) noexcept {
    // Returning 0 here and 1 below lets callers add the result straight into their count of
    // consumed bytes.
    if (!checkTag) return 0;
    // A negative result from readByte equals no tag, so the end of the data fails here as well.
    if (readByte(stream) != expected) return badData(stream);
    return 1;
}

// Reads up to four content bytes as an unsigned quantity.
int readSmallContent(ByteStream* stream, int length, std::uint32_t* value) noexcept {
    // The caller must keep length at 4 or less, since a fifth byte would push the first out of the
    // 32 bits. Length 0 gives the value 0.
    std::uint32_t v = 0;
    for (int i = 0; i < length; ++i) {
        const int b = readByte(stream);
        if (b < 0) return b;
        v = (v << 8) | static_cast<std::uint32_t>(b);
    }
    *value = v;
    return STREAM_OK;
}

// The small readers (INTEGER, ENUMERATED): the value of at most four content bytes; longer
// contents are skipped and reported through *isLong. Returns the bytes consumed or negative.
int readSmallTyped(ByteStream* stream, int universal, bool checkTag, int* value,
                   bool* isLong) noexcept {
    *isLong = false;
    // On the early returns from here to the end of the content *value is not written, so callers
    // initialise it first.
    const int tagRead = expectTag(stream, checkTag, universal);
    if (tagRead < 0) return -1;
    int length = 0;
    const int lengthBytes = readLength(stream, &length);
    if (lengthBytes < 0) return lengthBytes;
    std::uint32_t v = 0;
    if (length <= 4) {
        if (int status = readSmallContent(stream, length, &v); status < 0) return status;
    } else {
        *isLong = true;
        // Skipping leaves the stream at the next element, so a caller may accept the long content
        // as a value it cannot represent. The value reported is then 0.
        if (int status = skipBytes(stream, length); status < 0) return status;
    }
    *value = static_cast<int>(v);
    if (stream->status != 0) return stream->status;
    return tagRead + lengthBytes + length;
}

// OCTET STRING (or INTEGER bytes) content: min(L, bufferSize) stored, the rest skipped.
int readStoredContent(ByteStream* stream, std::uint8_t* buffer, int* count, int bufferSize,
                      int* contentLength) noexcept {
    *count = 0;
    // *contentLength is the encoded length and *count what was stored; a difference between them
    // means the content was cut. *contentLength is set on success alone.
    int length = 0;
    const int lengthBytes = readLength(stream, &length);
    if (lengthBytes < 0) return lengthBytes;
    // A negative buffer size counts as no room, so the whole content is skipped and the buffer is
    // not written.
    const int room = bufferSize > 0 ? bufferSize : 0;
    const int stored = length < room ? length : room;
    if (int status = readBytes(stream, buffer, stored); status < 0) return status;
    if (int status = skipBytes(stream, length - stored); status < 0) return status;
    *count = stored;
    *contentLength = length;
    return lengthBytes + length;
}

// Two decimal digits, or -1.
int readTwoDigits(ByteStream* stream) noexcept {
    // Both bytes are read before either is checked, so two bytes are asked for even when the first
    // is no digit. End of data is negative and fails the '0' comparison.
    const int hi = readByte(stream);
    const int lo = readByte(stream);
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return -1;
    return (hi - '0') * 10 + (lo - '0');
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Integer records

void initIntegerValue(IntegerValue* record, int value) noexcept {
    *record = IntegerValue{};
    // byteCount stays 0, which marks the small form: sizeofIntegerValue and writeIntegerValue then
    // use value and ignore bytes.
    record->value = value;
}

// The record must have been initialised, because ownsBytes and bytes are read first. Borrowed
// bytes are left to their owner; owned ones must come from secureAlloc. The record ends as an
// empty 0, so a second call does nothing.
void destroyIntegerValue(IntegerValue* record) noexcept {
    if (record->ownsBytes != 0 && record->bytes != nullptr) {
        void* p = record->bytes;
        secureFree(&p);
    }
    *record = IntegerValue{};
}

// ---------------------------------------------------------------------------------------------
// Size functions

int sizeofLength(int length) noexcept {
    // The threshold must match writeLength, or sizes computed ahead differ from what is written.
    // Both use the long form from 127 on: 126 takes one byte, 127 two (81 7F), 300 three (82 01
    // 2C).
    const auto v = static_cast<std::uint32_t>(length);
    if (v < 127U) return 1;
    return 1 + valueBytes(v);
}

// Counts one tag byte, so it does not fit tags above 30. For 300 content bytes the result is 1 + 3
// + 300 = 304.
int sizeofObject(int contentLength) noexcept {
    return 1 + sizeofLength(contentLength) + contentLength;
}

// The content is at most four bytes, so tag and length take one byte each: 200 needs 2 + 2 = 4
// bytes.
int sizeofSmallInteger(int value) noexcept {
    return 2 + smallContentLength(value);
}

// Must choose between the forms exactly as writeIntegerValue does. Long bytes are counted as they
// stand, with no 0x00 added for a set top bit.
int sizeofIntegerValue(const IntegerValue* record) noexcept {
    if (record->byteCount != 0) return sizeofObject(record->byteCount);
    return sizeofSmallInteger(record->value);
}

// The extra byte is the unused-bits count. A bit string has no sign, so no 0x00 pad is needed:
// 0x1234 gives 3 content bytes, 5 in all.
int sizeofBitString(int value) noexcept {
    return sizeofObject(valueBytes(static_cast<std::uint32_t>(value)) + 1);
}

// Identifier bytes for writeContextTag, which derives its number of groups from this result. Seven
// bits fit in each byte after the first, so four bytes carry numbers up to 0x1FFFFF.
int sizeofContextTag(int number) noexcept {
    const auto n = static_cast<std::uint32_t>(number);
    if (n <= 30U) return 1;
    if (n < 0x80U) return 2;
    if (n < 0x4000U) return 3;
    return 4;
}

// ---------------------------------------------------------------------------------------------
// Writers

int writeLength(ByteStream* stream, int length) noexcept {
    const auto v = static_cast<std::uint32_t>(length);
    if (v < 127U) return writeByte(stream, static_cast<int>(v));
    const int k = valueBytes(v);
    // The first byte holds the count of length bytes that follow, most significant first: 300
    // becomes 82 01 2C.
    writeByte(stream, 0x80 + k);
    for (int i = k - 1; i >= 0; --i) writeByte(stream, static_cast<int>((v >> (8 * i)) & 0xFF));
    return streamStatus(stream);
}

int writeContextTag(ByteStream* stream, int number, bool constructed) noexcept {
    const int base = BER_CONTEXT_SPECIFIC | (constructed ? BER_CONSTRUCTED : 0);
    const auto n = static_cast<std::uint32_t>(number);
    // Up to 30 the number fits in the low five bits; 31 there announces that the number follows in
    // further bytes.
    if (n <= 30U) return writeByte(stream, base + number);
    writeByte(stream, base | 0x1F);
    // High-tag-number form: base 128, most significant group first, at most three groups.
    const int groups = sizeofContextTag(number) - 1;
    for (int i = groups - 1; i >= 0; --i) {
        // The top bit says that another group follows, so it is clear on the last one. For 200 = 1
        // * 128 + 72 the groups are 81 48, and a primitive tag is written as 9F 81 48.
        const int group = static_cast<int>((n >> (7 * i)) & 0x7F);
        writeByte(stream, i > 0 ? (group | 0x80) : group);
    }
    return streamStatus(stream);
}

// With DEFAULT_TAG the element starts with the INTEGER tag, otherwise with the context tag alone,
// which readers cannot match with checkTag set.
int writeSmallInteger(ByteStream* stream, int value, int tag) noexcept {
    writeByte(stream, tagByte(tag, BER_INTEGER));
    return writeSmallContent(stream, value);
}

// A long value goes out byte for byte, so the record must already hold any leading 0x00 that keeps
// it positive.
int writeIntegerValue(ByteStream* stream, const IntegerValue* record, int tag) noexcept {
    writeByte(stream, tagByte(tag, BER_INTEGER));
    if (record->byteCount == 0) return writeSmallContent(stream, record->value);
    writeLength(stream, record->byteCount);
    return writeBytes(stream, record->bytes, record->byteCount);
}

// The caller supplies finished INTEGER content: no leading zeros are removed and no 0x00 is added
// before a set top bit.
int writeIntegerBytes(ByteStream* stream, const void* bytes, int count, int tag) noexcept {
    writeByte(stream, tagByte(tag, BER_INTEGER));
    writeLength(stream, count);
    return writeBytes(stream, bytes, count);
}

int writeEnumerated(ByteStream* stream, int value, int tag) noexcept {
    writeByte(stream, tagByte(tag, BER_ENUMERATED));
    return writeSmallContent(stream, value);
}

int writeBoolean(ByteStream* stream, bool flag, int tag) noexcept {
    writeByte(stream, tagByte(tag, BER_BOOLEAN));
    writeByte(stream, 1);
    return writeByte(stream, flag ? 0x01 : 0x00);
}

int writeOctetString(ByteStream* stream, const void* bytes, int count, int tag) noexcept {
    writeByte(stream, tagByte(tag, BER_OCTETSTRING));
    writeLength(stream, count);
    return writeBytes(stream, bytes, count);
}

// The whole value is written as big-endian bytes without leading zero bytes, matching
// sizeofBitString and readBitString: 0x1234 becomes 03 03 00 12 34. Zero still writes one value
// byte.
int writeBitString(ByteStream* stream, int value, int tag) noexcept {
    const auto v = static_cast<std::uint32_t>(value);
    const int k = valueBytes(v);
    writeByte(stream, tagByte(tag, BER_BITSTRING));
    writeLength(stream, k + 1);
    writeByte(stream, 0x00); // no unused bits
    for (int i = k - 1; i >= 0; --i) writeByte(stream, static_cast<int>((v >> (8 * i)) & 0xFF));
    return streamStatus(stream);
}

// Call this after the content has been written: the length is only known then, so the header is
// built aside and inserted in front. extraLength counts content that the caller appends later; 200
// bytes written plus 100 to come give the length 300, encoded 82 01 2C.
int wrapObject(ByteStream* stream, int outerTag, int extraLength) noexcept {
    // One tag byte and at most five length bytes fit with room to spare.
    std::uint8_t header[10];
    ByteStream scratch;
    if (openMemoryWriteStream(&scratch, header, sizeof header) != STREAM_OK) return STREAM_FULL;
    writeByte(&scratch, outerTag);
    // The position must be taken before the insertion, while it still counts the content alone.
    writeLength(&scratch, streamPosition(stream) + extraLength);
    insertAtFront(stream, header, streamPosition(&scratch));
    detachStream(&scratch);
    return streamStatus(stream);
}

// ---------------------------------------------------------------------------------------------
// Readers

int readTag(ByteStream* stream, TagInfo* tag) noexcept {
    // Returns the number of identifier bytes, 1 to 4, or a negative value. The low five bits are
    // the number itself unless they are all set.
    const int first = readByte(stream);
    if (first < 0) return first;
    tag->tagClass = first & 0xC0;
    tag->constructed = static_cast<std::uint8_t>((first & BER_CONSTRUCTED) != 0 ? 1 : 0);
    tag->number = static_cast<std::uint32_t>(first & 0x1F);
    if (tag->number != 0x1F) return 1;
    std::uint32_t number = 0;
    for (int i = 1; i <= 3; ++i) {
        const int b = readByte(stream);
        if (b < 0) return b;
        // Seven bits are added per byte: after 9F, the bytes 81 48 give 1 and then 128 + 72 = 200,
        // and the result is 3. Three rounds match the longest form writeContextTag produces.
        number = (number << 7) | static_cast<std::uint32_t>(b & 0x7F);
        if ((b & 0x80) == 0) {
            tag->number = number;
            return 1 + i;
        }
    }
    return badData(stream); // a fourth continuation
}

// Meant for optional elements: a mismatch is no error, the byte is put back and the result 0 tells
// the caller to try something else.
int checkTagByte(ByteStream* stream, int expected) noexcept {
    if (readByte(stream) == expected) return 1;
    unreadByte(stream);
    return 0;
}

int checkContextTag(ByteStream* stream, int number, bool constructed) noexcept {
    TagInfo tag{};
    const int bytes = readTag(stream, &tag);
    // Class, constructed bit and number must all agree; a primitive tag does not match a
    // constructed one with the same number.
    if (bytes > 0 && tag.tagClass == BER_CONTEXT_SPECIFIC &&
        (tag.constructed != 0) == constructed && number >= 0 &&
        tag.number == static_cast<std::uint32_t>(number)) {
        return bytes;
    }
    unreadByte(stream);
    return 0;
}

int readLength(ByteStream* stream, int* length) noexcept {
    *length = 0;
    const int first = readByte(stream);
    if (first < 0) return first;
    if (first < 0x80) {
        *length = first;
        return 1;
    }
    // Long form, for example 82 01 2C: k is 2, the value 300 and the result 3. Leading zero bytes
    // are accepted, so 84 00 00 00 05 is 5.
    const int k = first & 0x7F; // 0: the indefinite form, read as length 0
    if (k > 4) return badData(stream);
    std::uint32_t v = 0;
    for (int i = 0; i < k; ++i) {
        const int b = readByte(stream);
        if (b < 0) return b;
        v = (v << 8) | static_cast<std::uint32_t>(b);
    }
    // Four bytes can exceed an int. Refusing that here means that callers get no negative length
    // and can compare and subtract without a check of their own.
    if (v > static_cast<std::uint32_t>(INT_MAX)) return badData(stream);
    *length = static_cast<int>(v);
    return 1 + k;
}

// Copies the element with its tag and length byte. *contentLength leaves those two out and counts
// what was kept, while the result counts the whole element: with a buffer of 10 and a length of
// 20, 8 bytes are kept, 12 skipped and 22 returned.
int readRawElement(ByteStream* stream, std::uint8_t* buffer, int* contentLength, int bufferSize,
                   int expectedTag) noexcept {
    *contentLength = 0;
    if (bufferSize < 2) return badData(stream);
    const int tag = readByte(stream);
    // Without the test for a negative tag, a negative expectedTag could match the end of the data.
    if (tag < 0 || tag != expectedTag) return badData(stream);
    const int length = readByte(stream);
    // Only the one-byte length form is taken here, so the content is at most 127 bytes.
    if (length < 0 || length >= 0x80) return badData(stream);
    buffer[0] = static_cast<std::uint8_t>(tag);
    // The original length is stored even when the content is cut to fit the buffer.
    buffer[1] = static_cast<std::uint8_t>(length);
    const int kept = length < bufferSize - 2 ? length : bufferSize - 2;
    if (int status = readBytes(stream, buffer + 2, kept); status < 0) return status;
    if (int status = skipBytes(stream, length - kept); status < 0) return status;
    *contentLength = kept;
    return 2 + length;
}

int readIntegerBytes(ByteStream* stream, std::uint8_t* buffer, int* count,
                     int bufferSize) noexcept {
    *count = 0;
    if (expectTag(stream, true, BER_INTEGER) < 0) return -1;
    int contentLength = 0;
    const int bytes = readStoredContent(stream, buffer, count, bufferSize, &contentLength);
    // The 1 is the tag, which readStoredContent does not see. The bytes are stored as encoded,
    // including a leading 0x00.
    return bytes < 0 ? bytes : 1 + bytes;
}

// With checkTag false the caller has consumed the tag already, and the result then counts length
// and content alone. Longer content is cut to bufferSize without an error.
int readOctetString(ByteStream* stream, std::uint8_t* buffer, int* count, int bufferSize,
                    bool checkTag) noexcept {
    *count = 0;
    const int tagRead = expectTag(stream, checkTag, BER_OCTETSTRING);
    if (tagRead < 0) return -1;
    int contentLength = 0;
    const int bytes = readStoredContent(stream, buffer, count, bufferSize, &contentLength);
    return bytes < 0 ? bytes : tagRead + bytes;
}

int readFixedOctetString(ByteStream* stream, std::uint8_t* destination, int* count,
                         int expectedLength) noexcept {
    *count = 0;
    // The upper limit is the size of the scratch buffer below; raise both together.
    if (expectedLength < 1 || expectedLength > 8) return badDataStatus(stream);
    Wiped<8> scratch;
    int stored = 0;
    int contentLength = 0;
    const int bytes =
        readStoredContent(stream, scratch.bytes, &stored, expectedLength, &contentLength);
    // Both lengths are needed: stored alone would also match content that is too long, since that
    // is cut to expectedLength.
    if (bytes <= 0 || stored != expectedLength || contentLength != expectedLength) {
        return badDataStatus(stream);
    }
    // The copy comes last, so the destination is unchanged on failure.
    std::memcpy(destination, scratch.bytes, static_cast<std::size_t>(expectedLength));
    *count = expectedLength;
    return bytes;
}

// For use after the tag has been read. The result covers the length bytes and the content.
int skipContent(ByteStream* stream) noexcept {
    int length = 0;
    const int lengthBytes = readLength(stream, &length);
    if (lengthBytes < 0) return lengthBytes;
    if (int status = skipBytes(stream, length); status < 0) return status;
    return lengthBytes + length;
}

// The tag is taken as one byte, whatever it is, and is added to the count from skipContent.
int skipElement(ByteStream* stream) noexcept {
    if (int tag = readByte(stream); tag < 0) return tag;
    const int bytes = skipContent(stream);
    return bytes < 0 ? bytes : 1 + bytes;
}

// The record must be initialised before the call, since its old value is released here. A content
// of up to four bytes goes into value, a longer one into an owned secure block.
int readIntegerValue(ByteStream* stream, IntegerValue* record, bool checkTag) noexcept {
    const int tagRead = expectTag(stream, checkTag, BER_INTEGER);
    if (tagRead < 0) return -1;
    int length = 0;
    const int lengthBytes = readLength(stream, &length);
    if (lengthBytes < 0) return lengthBytes;
    // Released after the header has been read, so a bad tag or length leaves the old value in
    // place; later failures do not.
    destroyIntegerValue(record);
    if (length <= 4) {
        std::uint32_t v = 0;
        if (int status = readSmallContent(stream, length, &v); status < 0) return status;
        record->value = static_cast<int>(v); // unsigned: 0xFF is 255, no sign extension
    } else {
        // The limit applies even when the stream cannot tell how much data it has left.
        if (length > kMaxIntegerBytes) return badData(stream);
        // Refuse what the data cannot hold before allocating for it.
        if (const int left = streamRemaining(stream); left >= 0 && length > left) {
            // Reports the same kind of failure as running out of data, unless an earlier status
            // stands.
            if (stream->status == 0) stream->status = STREAM_EMPTY;
            return stream->status;
        }
        void* bytes = nullptr;
        if (secureAlloc(&bytes, static_cast<std::size_t>(length)) != STATUS_OK) return -1;
        record->bytes = static_cast<std::uint8_t*>(bytes);
        // Ownership is recorded before the bytes are read, so if that read fails,
        // destroyIntegerValue still frees the block.
        record->ownsBytes = 1;
        record->byteCount = length;
        if (int status = readBytes(stream, record->bytes, length); status < 0) return status;
    }
    if (stream->status != 0) return stream->status;
    return tagRead + lengthBytes + length;
}

int readSmallInteger(ByteStream* stream, int* value, bool checkTag) noexcept {
    bool isLong = false;
    int v = 0;
    const int bytes = readSmallTyped(stream, BER_INTEGER, checkTag, &v, &isLong);
    *value = v;
    if (bytes < 0) return bytes;
    // Content over four bytes is an error here, and *value is 0. The element has been skipped by
    // then, but the stream is marked bad.
    if (isLong) return badData(stream);
    return bytes;
}

int readEnumerated(ByteStream* stream, int* value, bool checkTag) noexcept {
    bool isLong = false;
    int v = 0;
    // Unlike readSmallInteger, a long value is accepted: it reads as 0 and the byte count covers
    // the whole element.
    const int bytes = readSmallTyped(stream, BER_ENUMERATED, checkTag, &v, &isLong);
    *value = isLong ? 0 : v;
    return bytes;
}

int readBoolean(ByteStream* stream, bool* flag, bool checkTag) noexcept {
    const int tagRead = expectTag(stream, checkTag, BER_BOOLEAN);
    if (tagRead < 0) return -1;
    (void)readByte(stream); // the length, taken as 1 whatever it says
    // Any nonzero byte is true, so both 01 and FF are read as set. The flag is left alone on
    // failure.
    const int b = readByte(stream);
    if (stream->status != 0) return stream->status;
    *flag = b != 0;
    return tagRead + 2;
}

int readBitString(ByteStream* stream, int* value, bool checkTag) noexcept {
    const int tagRead = expectTag(stream, checkTag, BER_BITSTRING);
    if (tagRead < 0) return -1;
    int length = 0;
    const int lengthBytes = readLength(stream, &length);
    if (lengthBytes < 0) return lengthBytes;
    if (length < 1) return badData(stream); // no room for the unused-bits byte
    (void)readByte(stream);                 // unused bits, ignored
    // The unused-bits byte does not count towards the four that fit in the value. A length of 1 is
    // an empty bit string and reads as 0.
    if (length - 1 > 4) return badDataStatus(stream);
    std::uint32_t v = 0;
    if (int status = readSmallContent(stream, length - 1, &v); status < 0) return status;
    *value = static_cast<int>(v);
    if (stream->status != 0) return stream->status;
    return tagRead + lengthBytes + length;
}

int readUTCTime(ByteStream* stream, std::time_t* timeValue, bool checkTag) noexcept {
    const int tagRead = expectTag(stream, checkTag, BER_UTCTIME);
    if (tagRead < 0) return -1;
    int length = 0;
    const int lengthBytes = readLength(stream, &length);
    if (lengthBytes < 0) return lengthBytes;
    // The shortest form is YYMMDDhhmmZ with 11 characters, the longest YYMMDDhhmmss+hhmm with 17.
    if (length < 11 || length > 17) return badData(stream); // output untouched

    const int year = readTwoDigits(stream);
    const int month = readTwoDigits(stream);
    const int day = readTwoDigits(stream);
    int hour = readTwoDigits(stream);
    int minute = readTwoDigits(stream);
    int second = 0;
    bool ok = year >= 0 && month >= 0 && day >= 0 && hour >= 0 && minute >= 0;

    // The ten digits up to the minutes are gone. The character read next decides whether seconds
    // follow or the zone begins.
    int left = length - 10;
    int ch = readByte(stream);
    if (left >= 2 && ch >= '0' && ch <= '9') {
        // The digit is put back so that both digits of the seconds are read together. For
        // YYMMDDhhmmssZ, left goes from 3 to 1 and ch becomes the Z.
        unreadByte(stream);
        second = readTwoDigits(stream);
        ok = ok && second >= 0;
        left -= 2;
        // With nothing left, reading on would take a byte of the next element. Twelve digits
        // without a zone end here and count as UTC.
        if (left != 0) ch = readByte(stream);
    }
    if (left == 1) {
        ok = ok && ch == 'Z';
    } else if (left == 5) {
        const int offsetHours = readTwoDigits(stream);
        const int offsetMinutes = readTwoDigits(stream);
        ok = ok && (ch == '+' || ch == '-') && offsetHours >= 0 && offsetMinutes >= 0;
        if (ok) {
            // Local time = UTC + offset, so UTC = local - offset.
            const int sign = ch == '-' ? 1 : -1;
            // 01:00 with +0200 gives hour -1, which the conversion turns into 23:00 of the day
            // before.
            hour += sign * offsetHours;
            minute += sign * offsetMinutes;
        }
    } else if (left != 0) {
        ok = false;
    }

    std::time_t converted = -1;
    if (ok && stream->status == 0) {
        std::tm fields{};
        // Two-digit years below 80 belong to 2000: 79 is 2079, 80 is 1980. tm_year counts from
        // 1900.
        fields.tm_year = (year < 80 ? 2000 + year : 1900 + year) - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_min = minute;
        fields.tm_sec = second;
        fields.tm_isdst = 0;
        // The fields are UTC already: a local-time conversion would shift them by the machine's
        // zone. Out-of-range sums from the offset are normalised here.
        converted = timegm(&fields);
    }
    // No accepted date comes near 1970, as the earliest year is 1980, so -1 can only mean a
    // failure. Bad digits, a bad zone and a stream error all end here too.
    if (converted == static_cast<std::time_t>(-1)) {
        *timeValue = 0;
        return badData(stream);
    }
    *timeValue = converted;
    if (stream->status != 0) return stream->status;
    return tagRead + lengthBytes + length;
}

int readObjectHeader(ByteStream* stream, int* type, int* totalLength) noexcept {
    *type = 0;
    *totalLength = 0;
    // A byte put back has already been counted in position, so the object starts one earlier.
    const int start = stream->position - (stream->pushBackPending != 0 ? 1 : 0);
    const int tag = readByte(stream);
    // The eight tags 0x60 to 0x67 map to types 1 to 8. End of data is negative and fails the lower
    // limit.
    if (tag < 0x60 || tag > 0x67) return badDataStatus(stream);
    *type = tag - 0x60 + 1;

    int length = 0;
    const int lengthBytes = readLength(stream, &length);
    if (lengthBytes < 0) return badDataStatus(stream);
    // Keeps the sum below within an int, as 1 + lengthBytes + length is at most INT_MAX after
    // this.
    if (length > INT_MAX - 1 - lengthBytes) return badDataStatus(stream);
    *totalLength = 1 + lengthBytes + length;

    // An unbounded memory read stream is from now on bounded by the object it holds.
    if (isMemoryStream(stream) && stream->capacity == -1 && stream->objectBound == 0) {
        // Added in long long, since start plus the total can exceed an int; the bound is then
        // capped at INT_MAX.
        const long long end = static_cast<long long>(start) + *totalLength;
        stream->dataLength = end > INT_MAX ? INT_MAX : static_cast<int>(end);
        stream->objectBound = 1;
    }

    if (readByte(stream) != BER_SEQUENCE) return badDataStatus(stream);
    int innerLength = 0;
    const int innerBytes = readLength(stream, &innerLength);
    if (innerBytes < 0 || stream->status != 0) return badDataStatus(stream);
    // The headers themselves must lie inside the object (on an unbounded stream they could not be
    // read otherwise, so both kinds of stream agree).
    const int headers = lengthBytes + innerBytes + 2;
    // For 60 05 30 03 the headers take 1 + 1 + 2 = 4 of 7 bytes. An outer indefinite length reads
    // as 0, giving a total of 2, and is refused here.
    if (headers > *totalLength) return badDataStatus(stream);
    return headers;
}
