// fuzz/asn1_roundtrip.cpp: every ASN.1 writer with values and tags taken from the input; the size
// function, the size-only count and the bytes written must agree, and the reader must give the
// value back while consuming exactly what was written.
// seeds: asn1
#include "encoding/encoding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Aborts instead of using assert, so a broken invariant still stops the run when NDEBUG is
// defined, and the fuzzer sees it as a crash.
void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant failed: %s\n", what);
        std::abort();
    }
}

// A cursor over the fuzz input. Reading past the end yields zeros, so an input of any length, even
// none, selects a valid case. `at` never passes `size`, which keeps data + at to data + size a
// valid, possibly empty, range for the cases that take the rest as a body.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    int byte() { return at < size ? data[at++] : 0; }
    int word() {
        std::uint32_t v = 0;
        // Big-endian, built unsigned so that the shifts cannot overflow a signed int: FF FF FF FE
        // becomes -2, and an input that ends after 01 02 gives 0x01020000.
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint32_t>(byte());
        return static_cast<int>(v);
    }
};

using Writer = std::function<int(ByteStream*)>;

// Writes through a memory stream and a size-only stream; returns the bytes.
std::vector<std::uint8_t> encode(const Writer& writer, int expectedSize) {
    // The spare 16 bytes let a writer that slightly exceeds its size function finish, so the
    // mismatch is reported by the size check below and not as a failed write.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(expectedSize) + 16);
    ByteStream s;
    check(openMemoryWriteStream(&s, buffer.data(), static_cast<int>(buffer.size())) == STREAM_OK,
          "open");
    check(writer(&s) == STREAM_OK, "writer failed");
    buffer.resize(static_cast<std::size_t>(streamPosition(&s)));
    detachStream(&s);
    ByteStream counter;
    check(openSizeOnlyStream(&counter) == STREAM_OK, "open size-only");
    check(writer(&counter) == STREAM_OK, "size-only writer failed");
    check(streamPosition(&counter) == static_cast<int>(buffer.size()), "size-only count");
    check(expectedSize == static_cast<int>(buffer.size()), "size function");
    return buffer;
}

// Opens a read stream of exactly the encoding and, for an implicit tag, consumes the tag.
bool openReader(ByteStream* s, const std::vector<std::uint8_t>& bytes, int tag) {
    check(openMemoryReadStream(s, bytes.data(), static_cast<int>(bytes.size())) == STREAM_OK,
          "open reader");
    // The result is passed on as the reader's tag flag: true means the tag is still in the stream
    // for the reader to check, false that it has been consumed here.
    if (tag == DEFAULT_TAG) return true;
    check(checkContextTag(s, tag, false) == 1, "implicit tag");
    return false;
}

bool same(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    // An empty vector's data() may be null, and memcmp must not be given a null pointer even for
    // zero bytes.
    return n == 0 || std::memcmp(a, b, n) == 0;
}

void finish(ByteStream* s, int result, bool tagRead, std::size_t size) {
    check(result >= 0, "reader failed");
    // A reader counts only what it consumed itself, so the tag byte taken by openReader is added
    // back. A three-byte encoding gives 3 + 0 with the default tag and 2 + 1 with an implicit one.
    check(result + (tagRead ? 0 : 1) == static_cast<int>(size), "consumed differs");
    check(streamPosition(s) == static_cast<int>(size), "position after read");
    detachStream(s);
}

} // namespace

// Byte 0 picks the case, byte 1 the tag and bytes 2 to 5 the value. Whatever follows is the body
// in cases 4, 5 and 7.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    const int which = in.byte() % 8;
    const int tagByte = in.byte();
    // Bytes 248 to 255 select the default tag; the others give 0 to 30, for example 33 gives 2.
    // Those numbers fit a single tag byte, which finish relies on when it adds 1; 31 would start
    // the multi-byte form.
    const int tag = tagByte >= 31 * 8 ? DEFAULT_TAG : tagByte % 31;
    const int value = in.word();
    ByteStream s;

    switch (which) {
    case 0:
    case 1: {
        // Integer and enumerated encodings differ only in the tag, so one size function serves
        // both.
        const bool enumerated = which == 1;
        const auto bytes = encode(
            [&](ByteStream* w) {
                return enumerated ? writeEnumerated(w, value, tag)
                                  : writeSmallInteger(w, value, tag);
            },
            sizeofSmallInteger(value));
        const bool tagRead = openReader(&s, bytes, tag);
        int out = 0;
        const int r =
            enumerated ? readEnumerated(&s, &out, tagRead) : readSmallInteger(&s, &out, tagRead);
        check(out == value, "small value");
        finish(&s, r, tagRead, bytes.size());
        break;
    }
    case 2: {
        const auto bytes = encode([&](ByteStream* w) { return writeBitString(w, value, tag); },
                                  sizeofBitString(value));
        const bool tagRead = openReader(&s, bytes, tag);
        int out = 0;
        const int r = readBitString(&s, &out, tagRead);
        check(out == value, "bit string value");
        finish(&s, r, tagRead, bytes.size());
        break;
    }
    case 3: {
        const bool flag = (value & 1) != 0;
        const auto bytes =
            encode([&](ByteStream* w) { return writeBoolean(w, flag, tag); }, sizeofBoolean());
        const bool tagRead = openReader(&s, bytes, tag);
        // Starts as the opposite value, so a reader that leaves it untouched is caught.
        bool out = !flag;
        const int r = readBoolean(&s, &out, tagRead);
        check(out == flag, "boolean value");
        finish(&s, r, tagRead, bytes.size());
        break;
    }
    case 4: {
        const std::vector<std::uint8_t> content(data + in.at, data + size);
        const int n = static_cast<int>(content.size());
        const auto bytes =
            encode([&](ByteStream* w) { return writeOctetString(w, content.data(), n, tag); },
                   sizeofObject(n));
        const bool tagRead = openReader(&s, bytes, tag);
        // The extra byte keeps data() non-null for an empty body; the reader is still told only n.
        std::vector<std::uint8_t> out(content.size() + 1);
        int count = -1;
        const int r = readOctetString(&s, out.data(), &count, n, tagRead);
        check(count == n && same(out.data(), content.data(), content.size()),
              "octet string content");
        finish(&s, r, tagRead, bytes.size());
        break;
    }
    case 5: {
        // Long integers: the bytes exactly as given, read back through both integer readers.
        const std::vector<std::uint8_t> content(data + in.at, data + size);
        const int n = static_cast<int>(content.size());
        IntegerValue record;
        initIntegerValue(&record, value);
        // The record borrows the vector's bytes for writing, hence the const_cast.
        record.bytes = const_cast<std::uint8_t*>(content.data());
        record.byteCount = n;
        const auto bytes =
            encode([&](ByteStream* w) { return writeIntegerValue(w, &record, DEFAULT_TAG); },
                   sizeofIntegerValue(&record));
        // The vector still owns the bytes, so the record must let go of them before it is
        // destroyed.
        record.bytes = nullptr;
        destroyIntegerValue(&record);
        openReader(&s, bytes, DEFAULT_TAG);
        IntegerValue back;
        initIntegerValue(&back);
        const int r = readIntegerValue(&s, &back, true);
        if (n == 0) {
            // No bytes: the record is in the small form and holds the value.
            check(back.byteCount == 0 && back.value == value, "small integer value");
        } else if (n <= 4) {
            // Up to four bytes must come back as a plain int without sign extension: FF 80 gives
            // 65408, while four bytes with the top bit set give a negative value.
            std::uint32_t expect = 0;
            for (std::uint8_t b : content) expect = (expect << 8) | b;
            check(back.byteCount == 0 && back.value == static_cast<int>(expect), "short integer");
        } else {
            check(back.byteCount == n && same(back.bytes, content.data(), content.size()),
                  "long integer");
        }
        destroyIntegerValue(&back);
        finish(&s, r, true, bytes.size());

        std::vector<std::uint8_t> out(content.size() + 1);
        int count = -1;
        openReader(&s, bytes, DEFAULT_TAG);
        // The reader runs while the arguments are evaluated, so count and out are filled before
        // the next check. With n = 0 the encoding still carries value, which must be consumed
        // whole while count stays 0.
        finish(&s, readIntegerBytes(&s, out.data(), &count, n), true, bytes.size());
        check(count == n && same(out.data(), content.data(), content.size()), "integer bytes");
        break;
    }
    case 6: {
        // 21 bits make three groups of seven, so the tag takes one byte up to 30 and at most four.
        // Bit 30, outside that range, picks the constructed flag.
        const int number = value & 0x1FFFFF;
        const bool constructed = (value & 0x40000000) != 0;
        const auto bytes =
            encode([&](ByteStream* w) { return writeContextTag(w, number, constructed); },
                   sizeofContextTag(number));
        // The default tag makes openReader leave the tag in place, since here the tag itself is
        // under test.
        openReader(&s, bytes, DEFAULT_TAG);
        TagInfo info{};
        const int r = readTag(&s, &info);
        check(info.tagClass == BER_CONTEXT_SPECIFIC && (info.constructed != 0) == constructed &&
                  info.number == static_cast<std::uint32_t>(number),
              "context tag");
        finish(&s, r, true, bytes.size());
        break;
    }
    default: {
        // The envelope around a body of the input's bytes, with a length stretched by extra.
        const int type = (tagByte % 8) + 1;
        const std::vector<std::uint8_t> body(data + in.at, data + size);
        const int n = static_cast<int>(body.size());
        // These bytes are claimed by the outer length but never written. With n = 10 and extra =
        // 200, inner is 12 and the outer length 212 takes two bytes: 15 bytes are written, the
        // headers are 5 and the total is 215.
        const int extra = value & 0xFFFF;
        const int inner = sizeofObject(n);
        const auto bytes = encode(
            [&](ByteStream* w) {
                writeByte(w, BER_SEQUENCE);
                writeLength(w, n);
                writeBytes(w, body.data(), n);
                return wrapObject(w, objectOuterTag(type), extra);
            },
            1 + sizeofLength(inner + extra) + inner);
        openReader(&s, bytes, DEFAULT_TAG);
        int outType = 0, total = 0;
        const int r = readObjectHeader(&s, &outType, &total);
        check(r == sizeofLength(inner + extra) + sizeofLength(n) + 2, "envelope headers");
        check(outType == type && total == static_cast<int>(bytes.size()) + extra, "envelope");
        // finish does not fit here: the reader stops after the headers and leaves the body unread.
        detachStream(&s);
        break;
    }
    }
    return 0;
}
