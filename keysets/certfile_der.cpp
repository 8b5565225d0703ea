// keysets/certfile_der.cpp: the certificate and key file reader's elements and DER walking: an
// element of the file taken into memory, and the bounded helpers its parses use.
#include "certfile_internal.h"

namespace certfile {

// An element's DER header read from a file. 0: read; 1: the end of the file; -1: a header this
// reader does not take (indefinite length, more than four length bytes, cut short).
int readFileHeader(std::FILE* f, int* tag, long* length, long* headerBytes) {
    *tag = std::fgetc(f);
    if (*tag == EOF) return 1;
    int first = std::fgetc(f);
    if (first == EOF) return -1;
    *headerBytes = 2;
    if (first < 0x80) {
        *length = first;
        return 0;
    }
    int count = first & 0x7F;
    if (count == 0 || count > 4) return -1;
    long value = 0;
    for (int i = 0; i < count; ++i) {
        int c = std::fgetc(f);
        if (c == EOF) return -1;
        value = (value << 8) | c;
    }
    *headerBytes += count;
    *length = value;
    return 0;
}

// STATUS_NOT_FOUND at the end of the file.
int takeElement(std::FILE* f, Element* e) {
    e->start = std::ftell(f);
    int tag = 0;
    long length = 0, headerBytes = 0;
    const int header = readFileHeader(f, &tag, &length, &headerBytes);
    if (header > 0) return STATUS_NOT_FOUND;
    if (header < 0) {
        (void)std::fseek(f, 0, SEEK_END); // nothing after an unreadable header can be found
        return STATUS_BAD_DATA;
    }
    e->total = headerBytes + length;
    e->capacity =
        static_cast<std::size_t>(headerBytes + (length > MAX_ELEMENT ? MAX_ELEMENT : length));
    e->block = heapAlloc(e->capacity);
    if (e->block == nullptr) {
        e->capacity = 0;
        (void)std::fseek(f, e->start, SEEK_SET);
        return STATUS_NO_MEMORY;
    }
    if (std::fseek(f, e->start, SEEK_SET) != 0) return STATUS_BAD_DATA;
    e->size = static_cast<int>(std::fread(e->block, 1, e->capacity, f));
    std::clearerr(f);
    if (std::fseek(f, e->start + e->total, SEEK_SET) != 0) (void)std::fseek(f, 0, SEEK_END);
    return STATUS_OK;
}
// The tag byte must be `tag`; the content length goes to *length.
int enter(ByteStream* s, int tag, int* length) {
    if (readByte(s) != tag) return -1;
    if (readLength(s, length) < 0) return -1;
    if (*length > streamRemaining(s)) return -1;
    return 0;
}

int skip(ByteStream* s, int count) {
    return count < 0 ? -1 : skipBytes(s, count);
}

// The next byte, left unread (these parses never push a byte back).
int peekTag(ByteStream* s) {
    return streamStatus(s) == STREAM_OK && streamRemaining(s) > 0 ? *readPointer(s) : -1;
}

// An OBJECT IDENTIFIER's content into buffer; its length, or -1.
int readIdentifier(ByteStream* s, std::uint8_t* content, int size) {
    int length = 0;
    if (enter(s, BER_OBJECT_IDENTIFIER, &length) < 0 || length > size || length == 0) return -1;
    if (readBytes(s, content, length) < 0) return -1;
    return length;
}

bool sameIdentifier(const std::uint8_t* content, int length, const std::uint8_t* stored,
                    int storedLength) {
    return length == storedLength &&
           std::memcmp(content, stored, static_cast<std::size_t>(length)) == 0;
}

// One INTEGER into a component, without leading zero bytes. Negative values fail (-1); a value
// over 8192 bits is -2, a key this library cannot hold.
int readComponent(ByteStream* s, WideComponent* out) {
    int length = 0;
    if (enter(s, BER_INTEGER, &length) < 0 || length == 0) return -1;
    const std::uint8_t* p = readPointer(s);
    if ((p[0] & 0x80) != 0) return -1;
    int skipped = 0;
    while (skipped < length - 1 && p[skipped] == 0) ++skipped;
    const int bytes = length - skipped;
    if (bytes > MAX_COMPONENT_BYTES) return -2;
    if (skip(s, skipped) < 0 || readBytes(s, out->value, bytes) < 0) return -1;
    int top = out->value[0], bits = 8 * bytes;
    for (int mask = 0x80; mask > 0 && (top & mask) == 0; mask >>= 1) --bits;
    out->bitLength = bits;
    return 0;
}

int readAlgorithm(ByteStream* s, std::uint8_t* content, int size) {
    int length = 0;
    if (enter(s, BER_SEQUENCE, &length) < 0) return -1;
    const int end = streamPosition(s) + length;
    const int n = readIdentifier(s, content, size);
    if (n < 0 || skip(s, end - streamPosition(s)) < 0) return -1;
    return n;
}

} // namespace certfile
