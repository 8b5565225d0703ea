// keysets/certfile_names.cpp: subject names of certificates: the label a name gives, as UTF-8.
#include "certfile_internal.h"

namespace certfile {

namespace {

constexpr std::uint8_t commonName[] = {0x55, 0x04, 0x03};
constexpr std::uint8_t unitName[] = {0x55, 0x04, 0x0B};
constexpr std::uint8_t organisationName[] = {0x55, 0x04, 0x0A};

// Appends one character as UTF-8 if it fits whole; controls and NUL become '?'.
void appendCodePoint(char* out, std::size_t* n, std::size_t capacity, std::uint32_t c) {
    if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = '?';
    std::uint8_t bytes[4];
    std::size_t count;
    if (c < 0x80) {
        bytes[0] = static_cast<std::uint8_t>(c);
        count = 1;
    } else if (c < 0x800) {
        bytes[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
        bytes[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        count = 2;
    } else if (c < 0x10000) {
        bytes[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
        bytes[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        count = 3;
    } else {
        bytes[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
        bytes[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        count = 4;
    }
    if (*n + count > capacity) return;
    std::memcpy(out + *n, bytes, count);
    *n += count;
}

// The code point of the UTF-8 sequence at p (at most `left` bytes); its length in *used, or
// U+FFFD over one byte for a sequence that is not well formed.
std::uint32_t decodeUtf8(const std::uint8_t* p, std::size_t left, std::size_t* used) {
    const std::uint8_t b = p[0];
    int count = b < 0x80             ? 0
                : (b & 0xE0) == 0xC0 ? 1
                : (b & 0xF0) == 0xE0 ? 2
                : (b & 0xF8) == 0xF0 ? 3
                                     : -1;
    *used = 1;
    if (count == 0) return b;
    if (count < 0 || static_cast<std::size_t>(count) >= left) return 0xFFFD;
    std::uint32_t c = b & (0x3Fu >> count);
    for (int i = 1; i <= count; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (p[i] & 0x3Fu);
    }
    constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (c < least[count]) return 0xFFFD; // overlong
    *used = static_cast<std::size_t>(count) + 1;
    return c;
}

// A directory string's value as UTF-8 into out (nul-terminated, truncated on a character).
// false for a string type a name may not use.
bool stringToUtf8(int tag, const std::uint8_t* p, int length, char* out, std::size_t capacity) {
    std::size_t n = 0;
    const auto size = static_cast<std::size_t>(length);
    switch (tag) {
    case 0x0C: // UTF8String
        for (std::size_t i = 0, used = 0; i < size; i += used)
            appendCodePoint(out, &n, capacity, decodeUtf8(p + i, size - i, &used));
        break;
    case 0x12: // NumericString
    case 0x13: // PrintableString
    case 0x16: // IA5String
    case 0x1A: // VisibleString
        for (std::size_t i = 0; i < size; ++i)
            appendCodePoint(out, &n, capacity, p[i] < 0x80 ? p[i] : '?');
        break;
    case 0x14: // T61String: in practice Latin-1
        for (std::size_t i = 0; i < size; ++i) appendCodePoint(out, &n, capacity, p[i]);
        break;
    case 0x1E: // BMPString: UTF-16, big-endian, with surrogate pairs
        if (size % 2 != 0) return false;
        for (std::size_t i = 0; i < size; i += 2) {
            std::uint32_t c = (static_cast<std::uint32_t>(p[i]) << 8) | p[i + 1];
            if (c >= 0xD800 && c < 0xDC00 && i + 3 < size) {
                const std::uint32_t low = (static_cast<std::uint32_t>(p[i + 2]) << 8) | p[i + 3];
                if (low >= 0xDC00 && low < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            appendCodePoint(out, &n, capacity, c);
        }
        break;
    case 0x1C: // UniversalString: UCS-4, big-endian
        if (size % 4 != 0) return false;
        for (std::size_t i = 0; i < size; i += 4)
            appendCodePoint(out, &n, capacity,
                            (static_cast<std::uint32_t>(p[i]) << 24) |
                                (static_cast<std::uint32_t>(p[i + 1]) << 16) |
                                (static_cast<std::uint32_t>(p[i + 2]) << 8) | p[i + 3]);
        break;
    default:
        return false;
    }
    out[n] = '\0';
    return true;
}

} // namespace

// The label of a subject name's content: its last common name, or failing that its last unit or
// organisation name. Other attributes are passed over; a name attribute whose value is no
// string makes the name malformed (-1).
int readName(ByteStream* s, int nameLength, char* out) {
    const int end = streamPosition(s) + nameLength;
    char found[3][ENTRY_USER_ID_KEPT + 1] = {};
    while (streamPosition(s) < end) {
        int setLength = 0;
        if (enter(s, BER_SET, &setLength) < 0) return -1;
        const int setEnd = streamPosition(s) + setLength;
        while (streamPosition(s) < setEnd) {
            int attributeLength = 0;
            if (enter(s, BER_SEQUENCE, &attributeLength) < 0) return -1;
            const int attributeEnd = streamPosition(s) + attributeLength;
            std::uint8_t identifier[16];
            const int n = readIdentifier(s, identifier, sizeof identifier);
            if (n < 0) return -1;
            int which = sameIdentifier(identifier, n, commonName, 3)         ? 0
                        : sameIdentifier(identifier, n, unitName, 3)         ? 1
                        : sameIdentifier(identifier, n, organisationName, 3) ? 2
                                                                             : -1;
            if (which >= 0) {
                const int tag = readByte(s);
                int valueLength = 0;
                if (tag < 0 || readLength(s, &valueLength) < 0 ||
                    valueLength > streamRemaining(s) ||
                    !stringToUtf8(tag, readPointer(s), valueLength, found[which],
                                  ENTRY_USER_ID_KEPT))
                    return -1;
            }
            if (skip(s, attributeEnd - streamPosition(s)) < 0) return -1;
        }
        if (streamPosition(s) != setEnd) return -1;
    }
    if (streamPosition(s) != end) return -1;
    const char* label = found[0][0] != 0 ? found[0] : found[1][0] != 0 ? found[1] : found[2];
    std::memcpy(out, label, std::strlen(label) + 1);
    return 0;
}

} // namespace certfile
