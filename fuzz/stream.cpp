// fuzz/stream.cpp: stream operations in arbitrary order. Reads run on a memory stream and on a
// file stream over the same bytes, which must deliver the same bytes until the first failure;
// writes run on a bounded memory stream and a size-only stream against a plain model.
// seeds: asn1
#include "encoding/encoding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Aborting makes the fuzzer keep the input as a crash, and the text on stderr tells which rule
// broke. Unlike assert, it also fires in builds with NDEBUG.
void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant failed: %s\n", what);
        std::abort();
    }
}

// Runs each program byte as one operation on both streams: the low two bits choose it, the upper
// six give a count. 0x0E, for example, is operation 2 with count 3, a three-byte read. The memory
// stream leads: its first failure ends the run.
void fuzzReads(const std::uint8_t* program, std::size_t programLength, const std::uint8_t* data,
               std::size_t length) {
    // A block of exactly the data's size lets a memory checker catch a read past its end. The
    // caller passes at least one byte.
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[length]);
    std::memcpy(bytes.get(), data, length);
    std::FILE* file = fmemopen(bytes.get(), length, "rb");
    if (file == nullptr) return;
    ByteStream memory, disk;
    check(openMemoryReadStream(&memory, bytes.get(), static_cast<int>(length)) == STREAM_OK,
          "open memory");
    check(openFileStream(&disk, file) == STREAM_OK, "open file");
    bool canUnread = false; // push-back is defined only right after a byte was read
    for (std::size_t i = 0; i < programLength && streamStatus(&memory) == 0; ++i) {
        const int op = program[i] & 3;
        const int count = program[i] >> 2; // 0..63
        if (op == 0) {
            const int a = readByte(&memory), b = readByte(&disk);
            if (a < 0) break;
            check(a == b, "readByte differs");
            canUnread = true;
        } else if (op == 1) {
            if (!canUnread) continue;
            unreadByte(&memory);
            unreadByte(&disk);
            canUnread = false;
        } else if (op == 2) {
            std::unique_ptr<std::uint8_t[]> a(
                new std::uint8_t[static_cast<std::size_t>(count) + 1]);
            std::unique_ptr<std::uint8_t[]> b(
                new std::uint8_t[static_cast<std::size_t>(count) + 1]);
            // The memory stream goes first, so when it fails the loop ends before the file stream
            // is asked. Once it succeeds, the file stream must too.
            if (readBytes(&memory, a.get(), count) < 0) break;
            check(readBytes(&disk, b.get(), count) == 0, "file read failed");
            check(std::memcmp(a.get(), b.get(), static_cast<std::size_t>(count)) == 0,
                  "readBytes differs");
            canUnread = false;
        } else {
            // Taken before the skip moves the position. With 10 bytes and position 7, left is 3: a
            // skip of 4 may fail, a skip of 3 may not.
            const int left = memory.dataLength - memory.position; // a pending byte is not skipped
            const int a = skipBytes(&memory, count), b = skipBytes(&disk, count);
            check((a < 0) == (b < 0), "skip results differ");
            if (a < 0) {
                check(count > left, "skip failed within the data");
                break;
            }
        }
        check(memory.position >= 0 && memory.position <= memory.dataLength, "position");
        check(streamRemaining(&memory) >= 0, "remaining");
    }
    detachStream(&disk);
    detachStream(&memory);
    // The file was opened here and is closed here, after its stream is detached and while the
    // bytes beneath it still exist.
    std::fclose(file);
}

// The model holds what the buffer should contain and grows only by writes that fit.
void fuzzWrites(const std::uint8_t* program, std::size_t programLength, int capacity) {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[static_cast<std::size_t>(capacity)]);
    ByteStream s, counter;
    check(openMemoryWriteStream(&s, buffer.get(), capacity) == STREAM_OK, "open write");
    check(openSizeOnlyStream(&counter) == STREAM_OK, "open size-only");
    std::vector<std::uint8_t> model;
    // Stays set once a write overflows. With capacity 10 and 8 bytes held, a write of 3 sets it,
    // and a later write of 1 must still report a full stream.
    bool full = false;
    for (std::size_t i = 0; i < programLength; ++i) {
        const int op = program[i] & 3;
        const int count = program[i] >> 2;
        std::vector<std::uint8_t> chunk(static_cast<std::size_t>(count));
        for (int k = 0; k < count; ++k)
            chunk[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i + k);
        const bool fits = static_cast<int>(model.size()) + (op == 0 ? 1 : count) <= capacity;
        if (op == 0) {
            writeByte(&s, static_cast<int>(i));
            writeByte(&counter, 0);
            if (!full && fits) model.push_back(static_cast<std::uint8_t>(i));
        } else if (op == 1 || op == 2) {
            writeBytes(&s, chunk.data(), count);
            writeBytes(&counter, chunk.data(), count);
            if (!full && fits) model.insert(model.end(), chunk.begin(), chunk.end());
        } else {
            insertAtFront(&s, chunk.data(), count);
            insertAtFront(&counter, chunk.data(), count);
            if (!full && fits) model.insert(model.begin(), chunk.begin(), chunk.end());
        }
        if (!full && !fits && (op == 0 || count > 0)) full = true;
        check((streamStatus(&s) == STREAM_FULL) == full, "full status");
        if (!full) {
            check(streamPosition(&s) == static_cast<int>(model.size()), "write position");
            check(streamPosition(&counter) == streamPosition(&s), "size-only count");
            // Comparing from the first byte after each step also shows whether a front insertion
            // moved the older bytes intact.
            check(model.empty() || std::memcmp(buffer.get(), model.data(), model.size()) == 0,
                  "written bytes");
        }
    }
    closeStream(&s);
    // The buffer starts uninitialised, so closing must clear the whole capacity, including bytes
    // never written.
    for (int k = 0; k < capacity; ++k) check(buffer[static_cast<std::size_t>(k)] == 0, "wiped");
}

} // namespace

// Byte 0 picks reads (even) or writes (odd), byte 1 modulo 64 is the program length, then come the
// program and the data.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size > 1 << 16) return 0;
    const std::size_t programLength = data[1] % 64;
    // At least one byte must follow the program, which keeps the read data from being empty.
    if (size < 2 + programLength + 1) return 0;
    const std::uint8_t* program = data + 2;
    if ((data[0] & 1) == 0) {
        fuzzReads(program, programLength, data + 2 + programLength, size - 2 - programLength);
    } else {
        // The upper seven bits of byte 0 give a capacity from 1 to 128: 0x07 gives 1 + 3 = 4.
        fuzzWrites(program, programLength, 1 + (data[0] >> 1));
    }
    return 0;
}
