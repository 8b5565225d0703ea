// fuzz/asn1.cpp: the ASN.1 readers over arbitrary bytes, on bounded memory streams, on unbounded
// streams once the object header has bounded them, and on file streams.
// seeds: asn1
// seed-prefixes: 00211B1D1E 02211B1F20 010909030B 0020202020 0221151C1B
//
// Input: byte 0 picks the stream kind, bytes 1..4 are a program of reader calls applied in a
// cycle, the rest is the data. Every buffer handed to a reader is a heap block of exactly the size
// the reader is told, and the data lies in a block of exactly its own size, so any access beyond
// either is caught. On memory streams each reader's result must equal the bytes it consumed.
#include "encoding/encoding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant failed: %s\n", what);
        std::abort();
    }
}

constexpr int kReaders = 17;

// Runs reader `op` with parameters taken from `variant`; returns the reader's result. `consumes`
// tells whether a non-negative result counts bytes consumed.
int runReader(ByteStream* s, int op, int variant, bool* consumes) {
    *consumes = true;
    const bool checkTag = (variant & 1) != 0;
    switch (op) {
    case 0: {
        TagInfo tag{};
        return readTag(s, &tag);
    }
    case 1: {
        *consumes = false; // 0 leaves the byte pushed back
        const int r = checkTagByte(s, variant & 1 ? BER_SEQUENCE : BER_INTEGER);
        *consumes = r == 1;
        return r;
    }
    case 2: {
        const int r = checkContextTag(s, (variant >> 1) & 3, checkTag);
        *consumes = r > 0;
        return r;
    }
    case 3: {
        int length = 0;
        const int r = readLength(s, &length);
        check(r < 0 || length >= 0, "negative length");
        return r;
    }
    case 4: {
        const int size = 2 + variant; // 2..16: even the header alone
        auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size));
        int contentLength = -1;
        const int r = readRawElement(s, buffer.get(), &contentLength, size,
                                     checkTag ? BER_SEQUENCE : BER_OBJECT_IDENTIFIER);
        check(contentLength >= 0 && contentLength <= size - 2, "raw element content");
        return r;
    }
    case 5: {
        const int size = variant * 5; // 0..70
        auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size) + 1);
        int count = -1;
        const int r = readIntegerBytes(s, buffer.get() + 1, &count, size);
        check(count >= 0 && count <= size, "integer bytes count");
        return r;
    }
    case 6: {
        const int size = variant;
        auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size) + 1);
        int count = -1;
        const int r = readOctetString(s, buffer.get() + 1, &count, size, checkTag);
        check(count >= 0 && count <= size, "octet string count");
        return r;
    }
    case 7: {
        const int size = (variant & 1) != 0 ? 8 : 4;
        auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size));
        int count = -1;
        const int r = readFixedOctetString(s, buffer.get(), &count, size);
        check(r < 0 || count == size, "fixed octet string count");
        return r;
    }
    case 8:
        return skipContent(s);
    case 9:
        return skipElement(s);
    case 10: {
        IntegerValue value;
        initIntegerValue(&value);
        const int r = readIntegerValue(s, &value, checkTag);
        check(value.byteCount >= 0 && (value.byteCount == 0 || value.bytes != nullptr),
              "integer value record");
        if (value.byteCount > 0) {
            // Touch every byte so that a short allocation shows.
            volatile std::uint8_t sink = 0;
            for (int i = 0; i < value.byteCount; ++i) sink = sink ^ value.bytes[i];
        }
        destroyIntegerValue(&value);
        return r;
    }
    case 11: {
        int value = 0;
        return readSmallInteger(s, &value, checkTag);
    }
    case 12: {
        int value = 0;
        return readEnumerated(s, &value, checkTag);
    }
    case 13: {
        bool flag = false;
        return readBoolean(s, &flag, checkTag);
    }
    case 14: {
        int value = 0;
        return readBitString(s, &value, checkTag);
    }
    case 15: {
        std::time_t t = 0;
        return readUTCTime(s, &t, checkTag);
    }
    default: {
        int type = -1, total = -1;
        const int r = readObjectHeader(s, &type, &total);
        check(type >= 0 && type <= 8, "object type");
        check(r < 0 || total >= 2, "object total length");
        return r;
    }
    }
}

void runProgram(ByteStream* s, const std::uint8_t* program) {
    const bool memory = isMemoryStream(s);
    for (int step = 0; step < 64 && streamStatus(s) == 0; ++step) {
        const int byte = program[step % 4];
        const int op = byte % kReaders;
        const int variant = byte / kReaders; // 0..14
        const int before = s->position - (s->pushBackPending != 0 ? 1 : 0);
        bool consumes = true;
        const int r = runReader(s, op, variant, &consumes);
        if (!memory) continue;
        check(s->position >= 0, "position below zero");
        if (s->capacity != -1 || s->objectBound != 0) {
            check(s->position <= s->dataLength, "position beyond the data");
        }
        const int after = s->position - (s->pushBackPending != 0 ? 1 : 0);
        if (r >= 0 && consumes && streamStatus(s) == 0) {
            check(after - before == r, "result differs from the bytes consumed");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6 || size > 1 << 20) return 0;
    const int kind = data[0] % 3;
    const std::uint8_t* program = data + 1;
    const std::size_t length = size - 5;
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[length]);
    std::memcpy(bytes.get(), data + 5, length);

    ByteStream s;
    if (kind == 0) {
        if (openMemoryReadStream(&s, bytes.get(), static_cast<int>(length)) != STREAM_OK) return 0;
        runProgram(&s, program);
        detachStream(&s);
    } else if (kind == 1) {
        std::FILE* file = fmemopen(bytes.get(), length, "rb");
        if (file == nullptr) return 0;
        if (openFileStream(&s, file) == STREAM_OK) runProgram(&s, program);
        detachStream(&s);
        std::fclose(file);
    } else {
        // A stream without a length is only defined over a complete object: learn the object's
        // size from a bounded read, then give the unbounded stream exactly those bytes.
        int type = 0, total = 0;
        if (openMemoryReadStream(&s, bytes.get(), static_cast<int>(length)) != STREAM_OK) return 0;
        const int headers = readObjectHeader(&s, &type, &total);
        detachStream(&s);
        if (headers < 0 || total > static_cast<int>(length)) return 0;
        std::unique_ptr<std::uint8_t[]> object(new std::uint8_t[static_cast<std::size_t>(total)]);
        std::memcpy(object.get(), bytes.get(), static_cast<std::size_t>(total));
        if (openMemoryReadStream(&s, object.get(), -1) != STREAM_OK) return 0;
        int type2 = 0, total2 = 0;
        check(readObjectHeader(&s, &type2, &total2) == headers, "unbounded header differs");
        check(type2 == type && total2 == total, "unbounded header fields differ");
        runProgram(&s, program);
        detachStream(&s);
    }
    return 0;
}
