// encoding/stream.cpp: byte streams over memory, files or nothing (size-only), with sticky status.
#include "core/bytes.h"
#include "encoding/encoding.h"

#include <climits>
#include <cstring>

namespace {

// Resets the record only, including a stored failure; the memory or file it referred to is left as
// it is.
void clearStream(ByteStream* stream) noexcept {
    *stream = ByteStream{};
}

// True when reads of a memory stream are checked against dataLength.
bool readBounded(const ByteStream* stream) noexcept {
    // Capacity -1 means the caller gave no length. dataLength then starts at -1 as well, so it
    // counts as a limit only once objectBound is nonzero.
    return stream->capacity != -1 || stream->objectBound != 0;
}

// Stores the first failure only; returns the code that is now in the status.
int fail(ByteStream* stream, int code) noexcept {
    // Later reads and writes return this code at once, so a caller can run a whole sequence and
    // test the status once at the end.
    if (stream->status == 0) stream->status = code;
    return stream->status;
}

// Whether count more bytes lie within a memory stream's readable data. Unbounded streams still
// refuse to run the position past INT_MAX.
bool memoryReadFits(const ByteStream* stream, int count) noexcept {
    // Summed in long long because position + count could overflow an int. With position 10 and
    // dataLength 12, a count of 2 ends at 12 and fits; 3 ends at 13 and does not.
    const long long end = static_cast<long long>(stream->position) + count;
    if (readBounded(stream)) return end <= stream->dataLength;
    return end <= INT_MAX;
}

// Writes are held to capacity, not to dataLength, and objectBound plays no part.
bool memoryWriteFits(const ByteStream* stream, int count) noexcept {
    const long long end = static_cast<long long>(stream->position) + count;
    if (stream->capacity != -1) return end <= stream->capacity;
    return end <= INT_MAX;
}

} // namespace

int openMemoryWriteStream(ByteStream* stream, void* buffer, int size) noexcept {
    // Size 0 is refused because the read and write functions take capacity 0 to mean a file; -1
    // stands for a buffer of unstated size.
    if (stream == nullptr || buffer == nullptr || (size < 1 && size != -1)) return STREAM_BAD_PARAM;
    clearStream(stream);
    stream->buffer = static_cast<std::uint8_t*>(buffer);
    stream->capacity = size;
    stream->dataLength = size;
    // The whole buffer is cleared, not just the part later written, so it must not hold input that
    // is still needed.
    if (size > 0) std::memset(buffer, 0, static_cast<std::size_t>(size));
    return STREAM_OK;
}

int openMemoryReadStream(ByteStream* stream, const void* buffer, int length) noexcept {
    if (stream == nullptr || buffer == nullptr || (length < 1 && length != -1)) {
        return STREAM_BAD_PARAM;
    }
    clearStream(stream);
    // Read streams never write through the pointer; the record has one buffer field for both uses.
    stream->buffer = static_cast<std::uint8_t*>(const_cast<void*>(buffer));
    stream->capacity = length;
    stream->dataLength = length;
    return STREAM_OK;
}

// Writes to such a stream only advance the position, so running an encoder on it yields the
// encoded length; reads fail with STREAM_EMPTY.
int openSizeOnlyStream(ByteStream* stream) noexcept {
    if (stream == nullptr) return STREAM_BAD_PARAM;
    clearStream(stream);
    stream->sizeOnly = 1;
    return STREAM_OK;
}

// The FILE stays the caller's to close: closeStream and detachStream only forget it.
int openFileStream(ByteStream* stream, std::FILE* file) noexcept {
    if (stream == nullptr || file == nullptr) return STREAM_BAD_PARAM;
    clearStream(stream);
    stream->file = file;
    return STREAM_OK;
}

int closeStream(ByteStream* stream) noexcept {
    if (stream == nullptr) return STREAM_BAD_PARAM;
    // Wipes the full capacity, whatever the position, and does so for read streams too. A caller
    // that wants to keep the bytes must use detachStream. With capacity -1 there is no length to
    // wipe by.
    if (stream->buffer != nullptr && stream->capacity > 0) {
        wipe(stream->buffer, static_cast<std::size_t>(stream->capacity));
    }
    clearStream(stream);
    return STREAM_OK;
}

// Leaves the buffer's contents for the caller. Position and status are reset, so they must be read
// beforehand.
int detachStream(ByteStream* stream) noexcept {
    if (stream == nullptr) return STREAM_BAD_PARAM;
    clearStream(stream);
    return STREAM_OK;
}

// Meaningful for memory and size-only streams; reads and writes on a file do not advance it.
int streamPosition(const ByteStream* stream) noexcept {
    if (stream == nullptr) return STREAM_BAD_PARAM;
    return stream->position;
}

int streamStatus(const ByteStream* stream) noexcept {
    return stream->status;
}

std::uint8_t* readPointer(const ByteStream* stream) noexcept {
    return stream->buffer + stream->position;
}

int streamRemaining(const ByteStream* stream) noexcept {
    if (stream->sizeOnly != 0) return 0;
    if (!isMemoryStream(stream) || !readBounded(stream)) return -1;
    const int left = stream->dataLength - stream->position;
    // A pushed-back byte is already behind position, so it is added back: dataLength 10, position
    // 4 and one pending give 7. Clamping at 0 keeps a negative difference apart from the -1 that
    // means unknown.
    return (left > 0 ? left : 0) + (stream->pushBackPending != 0 ? 1 : 0);
}

int readByte(ByteStream* stream) noexcept {
    if (stream->status != 0) return stream->status;
    if (stream->sizeOnly != 0) return fail(stream, STREAM_EMPTY);
    // Served before the source is looked at, so pushback works alike for files and memory, and
    // position stays put.
    if (stream->pushBackPending != 0) {
        stream->pushBackPending = 0;
        return stream->lastByte;
    }
    if (stream->capacity == 0) {
        // A closed or detached stream ends up here, with capacity 0 and no file, and fails instead
        // of reading through a null pointer.
        if (stream->file == nullptr) return fail(stream, STREAM_READ_ERROR);
        const int c = std::fgetc(stream->file);
        if (c == EOF) return fail(stream, STREAM_READ_ERROR);
        stream->lastByte = c;
        return c;
    }
    if (!memoryReadFits(stream, 1)) return fail(stream, STREAM_EMPTY);
    stream->lastByte = stream->buffer[stream->position++];
    return stream->lastByte;
}

// Holds one byte only: a second call before the next read changes nothing. The byte returned is
// the last one readByte fetched, since readBytes and skipBytes do not update lastByte.
int unreadByte(ByteStream* stream) noexcept {
    stream->pushBackPending = 1;
    return STREAM_OK;
}

int readBytes(ByteStream* stream, void* destination, int count) noexcept {
    if (stream->status != 0) return stream->status;
    if (stream->sizeOnly != 0) return fail(stream, STREAM_EMPTY);
    // A bad count is reported to the caller but not stored, so the stream stays usable.
    if (count < 0) return STREAM_BAD_PARAM;
    if (count == 0) return STREAM_OK;
    auto* out = static_cast<std::uint8_t*>(destination);
    // The pushed-back byte comes first: a count of 4 takes one byte from lastByte and three from
    // the source.
    if (stream->pushBackPending != 0) {
        *out++ = static_cast<std::uint8_t>(stream->lastByte);
        stream->pushBackPending = 0;
        if (--count == 0) return STREAM_OK;
    }
    if (stream->capacity == 0) {
        if (stream->file == nullptr) return fail(stream, STREAM_READ_ERROR);
        const std::size_t got = std::fread(out, 1, static_cast<std::size_t>(count), stream->file);
        // A short read fails the whole call, though part of the destination may already be filled.
        if (got != static_cast<std::size_t>(count)) return fail(stream, STREAM_READ_ERROR);
        return STREAM_OK;
    }
    if (!memoryReadFits(stream, count)) return fail(stream, STREAM_EMPTY);
    std::memcpy(out, stream->buffer + stream->position, static_cast<std::size_t>(count));
    stream->position += count;
    return STREAM_OK;
}

int skipBytes(ByteStream* stream, int count) noexcept {
    if (stream->status != 0) return stream->status;
    if (stream->sizeOnly != 0) return fail(stream, STREAM_EMPTY);
    if (count < 0) return STREAM_BAD_PARAM;
    if (count == 0) return STREAM_OK;
    if (stream->capacity == 0) {
        // Read and discard rather than seek: a seek past the end of a file succeeds, and a skip
        // over a truncated element must fail as a read there would.
        if (stream->file == nullptr) return fail(stream, STREAM_READ_ERROR);
        std::uint8_t scratch[512];
        while (count > 0) {
            // A count of 1300 is read as 512, 512 and 276 bytes.
            const std::size_t chunk = count < 512 ? static_cast<std::size_t>(count) : 512;
            if (std::fread(scratch, 1, chunk, stream->file) != chunk) {
                return fail(stream, STREAM_READ_ERROR);
            }
            count -= static_cast<int>(chunk);
        }
        return STREAM_OK;
    }
    if (!memoryReadFits(stream, count)) return fail(stream, STREAM_EMPTY);
    stream->position += count;
    return STREAM_OK;
}

int writeByte(ByteStream* stream, int byte) noexcept {
    if (stream->status != 0) return stream->status;
    if (stream->sizeOnly != 0) {
        stream->position++;
        return STREAM_OK;
    }
    if (stream->capacity == 0) {
        if (stream->file == nullptr || std::fputc(byte & 0xFF, stream->file) == EOF) {
            return fail(stream, STREAM_WRITE_ERROR);
        }
        return STREAM_OK;
    }
    if (!memoryWriteFits(stream, 1)) return fail(stream, STREAM_FULL);
    stream->buffer[stream->position++] = static_cast<std::uint8_t>(byte);
    return STREAM_OK;
}

int writeBytes(ByteStream* stream, const void* source, int count) noexcept {
    if (stream->status != 0) return stream->status;
    if (count < 0) return STREAM_BAD_PARAM;
    if (count == 0) return STREAM_OK;
    // Handled before source is touched, so a caller that is only sizing may pass a null source, as
    // createSignature does for its value.
    if (stream->sizeOnly != 0) {
        stream->position += count;
        return STREAM_OK;
    }
    if (stream->capacity == 0) {
        if (stream->file == nullptr ||
            std::fwrite(source, 1, static_cast<std::size_t>(count), stream->file) !=
                static_cast<std::size_t>(count)) {
            return fail(stream, STREAM_WRITE_ERROR);
        }
        return STREAM_OK;
    }
    // Checked before copying, so a block that does not fit leaves the buffer and position
    // unchanged.
    if (!memoryWriteFits(stream, count)) return fail(stream, STREAM_FULL);
    std::memcpy(stream->buffer + stream->position, source, static_cast<std::size_t>(count));
    stream->position += count;
    return STREAM_OK;
}

// Lets a header be added once the content behind it, and so its length, is known. Failure shows
// only in the stream's status.
void insertAtFront(ByteStream* stream, const void* header, int headerLength) noexcept {
    if (stream->status != 0 || headerLength <= 0) return;
    if (stream->sizeOnly != 0) {
        stream->position += headerLength;
        return;
    }
    // A file stream (capacity 0) cannot move what it has written: it always ends here.
    if (!memoryWriteFits(stream, headerLength) || stream->capacity == 0) {
        fail(stream, STREAM_FULL);
        return;
    }
    const int held = stream->position;
    // memmove because the ranges can overlap: with 100 bytes held and a 4-byte header, bytes 0 to
    // 99 move to 4 to 103. The header must not lie in this buffer, as it is copied after the move.
    std::memmove(stream->buffer + headerLength, stream->buffer, static_cast<std::size_t>(held));
    std::memcpy(stream->buffer, header, static_cast<std::size_t>(headerLength));
    stream->position = held + headerLength;
    // dataLength now counts the bytes held, 104 in that example, rather than the size given at
    // opening.
    stream->dataLength = stream->position;
}

// The offset counts from the start of the file. A failed seek is returned but not stored in the
// status.
int seekFileStream(ByteStream* stream, long offset) noexcept {
    if (stream == nullptr || !isFileStream(stream) || stream->file == nullptr || offset < 0) {
        return STREAM_BAD_PARAM;
    }
    return std::fseek(stream->file, offset, SEEK_SET) == 0 ? STREAM_OK : STREAM_SEEK_ERROR;
}
