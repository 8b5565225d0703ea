// tests/stream_test.cpp: memory, size-only and file streams, sticky status and push-back.
#include "encoding/encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

// Returns a copy of the bytes written so far, from the buffer start up to the position. It needs a
// memory stream that is still open, since closing sets the buffer pointer to null.
std::vector<std::uint8_t> held(const ByteStream& s) {
    return std::vector<std::uint8_t>(s.buffer, s.buffer + s.position);
}

// A length of -1 is the one negative value accepted, meaning no limit; -5 and 0 are refused like a
// null pointer.
TEST(Stream, OpensCheckTheirArguments) {
    ByteStream s;
    std::uint8_t buffer[4];
    EXPECT_EQ(openMemoryWriteStream(&s, buffer, 0), STREAM_BAD_PARAM);
    EXPECT_EQ(openMemoryWriteStream(&s, buffer, -5), STREAM_BAD_PARAM);
    EXPECT_EQ(openMemoryWriteStream(&s, nullptr, 4), STREAM_BAD_PARAM);
    EXPECT_EQ(openMemoryWriteStream(nullptr, buffer, 4), STREAM_BAD_PARAM);
    EXPECT_EQ(openMemoryReadStream(&s, buffer, 0), STREAM_BAD_PARAM);
    EXPECT_EQ(openMemoryReadStream(&s, nullptr, 4), STREAM_BAD_PARAM);
    EXPECT_EQ(openFileStream(&s, nullptr), STREAM_BAD_PARAM);
    EXPECT_EQ(openSizeOnlyStream(nullptr), STREAM_BAD_PARAM);
    EXPECT_EQ(streamPosition(nullptr), STREAM_BAD_PARAM);
    EXPECT_EQ(seekFileStream(nullptr, 0), STREAM_BAD_PARAM);

    // The buffer starts non-zero so that the clearing done by the write open is visible: all 4
    // bytes must read 0 before anything is written.
    std::uint8_t dirty[4] = {1, 2, 3, 4};
    ASSERT_EQ(openMemoryWriteStream(&s, dirty, 4), STREAM_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(dirty, dirty + 4), std::vector<std::uint8_t>(4, 0));
    ASSERT_EQ(openMemoryReadStream(&s, buffer, -1), STREAM_OK);
    EXPECT_EQ(seekFileStream(&s, 0), STREAM_BAD_PARAM); // not a file stream
}

TEST(Stream, MemoryWriteIsBoundedAndStatusSticks) {
    std::uint8_t buffer[10];
    ByteStream s;
    ASSERT_EQ(openMemoryWriteStream(&s, buffer, 10), STREAM_OK);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(writeByte(&s, i), STREAM_OK);
    EXPECT_EQ(writeByte(&s, 10), STREAM_FULL);
    EXPECT_EQ(streamStatus(&s), STREAM_FULL);
    // A write of no bytes would fit even in a full buffer, so STREAM_FULL here can only be the
    // status kept from the earlier failure.
    EXPECT_EQ(writeBytes(&s, buffer, 0), STREAM_FULL);
    EXPECT_EQ(writeByte(&s, 0), STREAM_FULL);
    EXPECT_EQ(streamPosition(&s), 10);

    // Opening again resets the position and the kept status, and clears the buffer. Index 5 held
    // the value 5 from the loop above, so the later check for 0 covers both the clearing and the
    // refused write, which would have put a 1 there had it copied in part.
    ASSERT_EQ(openMemoryWriteStream(&s, buffer, 10), STREAM_OK);
    const std::uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(writeBytes(&s, six, 5), STREAM_OK);
    EXPECT_EQ(writeBytes(&s, six, 6), STREAM_FULL); // 5 free: nothing copied
    EXPECT_EQ(streamPosition(&s), 5);
    EXPECT_EQ(buffer[5], 0);
}

TEST(Stream, UnlimitedWriteNeverFills) {
    std::vector<std::uint8_t> buffer(5000);
    ByteStream s;
    ASSERT_EQ(openMemoryWriteStream(&s, buffer.data(), -1), STREAM_OK);
    // Values above 255 keep only their low 8 bits: the last one, 4999, is stored as 135.
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(writeByte(&s, i), STREAM_OK);
    EXPECT_EQ(streamPosition(&s), 5000);
    EXPECT_EQ(buffer[4999], static_cast<std::uint8_t>(4999));
}

TEST(Stream, SizeOnlyCountsAndRefusesReads) {
    ByteStream s;
    ASSERT_EQ(openSizeOnlyStream(&s), STREAM_OK);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(writeByte(&s, i), STREAM_OK);
    // A null source is accepted because a size-only stream moves its count and touches no data: 3
    // + 10 = 13, and the insertion below brings it to 17.
    EXPECT_EQ(writeBytes(&s, nullptr, 10), STREAM_OK);
    EXPECT_EQ(streamPosition(&s), 13);
    insertAtFront(&s, nullptr, 4);
    EXPECT_EQ(streamPosition(&s), 17);
    EXPECT_EQ(readByte(&s), STREAM_EMPTY);
    EXPECT_EQ(streamStatus(&s), STREAM_EMPTY);
}

TEST(Stream, MemoryReadAndPushBack) {
    const std::uint8_t data[3] = {1, 2, 3};
    ByteStream s;
    ASSERT_EQ(openMemoryReadStream(&s, data, 3), STREAM_OK);
    EXPECT_EQ(readByte(&s), 1);
    EXPECT_EQ(readByte(&s), 2);
    EXPECT_EQ(readByte(&s), 3);
    EXPECT_EQ(unreadByte(&s), STREAM_OK);
    EXPECT_EQ(readByte(&s), 3);
    EXPECT_EQ(readByte(&s), STREAM_EMPTY);
    EXPECT_EQ(streamStatus(&s), STREAM_EMPTY);
    EXPECT_EQ(streamPosition(&s), 3);

    const std::uint8_t five[5] = {9, 8, 7, 6, 5};
    ASSERT_EQ(openMemoryReadStream(&s, five, 5), STREAM_OK);
    EXPECT_EQ(readByte(&s), 9);
    // The pushed-back 9 must come out first, followed by three bytes from the buffer. That leaves
    // the read pointer at offset 4 with one byte remaining.
    unreadByte(&s);
    std::uint8_t out[4] = {};
    ASSERT_EQ(readBytes(&s, out, 4), STREAM_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(readPointer(&s), five + 4);
    EXPECT_EQ(streamRemaining(&s), 1);
    // Two bytes are asked for and one is left, so the whole read is refused; a partial copy would
    // have replaced out[0] with 5.
    EXPECT_EQ(readBytes(&s, out, 2), STREAM_EMPTY); // nothing copied past the data
    EXPECT_EQ(out[0], 9);
}

TEST(Stream, SkipKeepsPushBackAndRespectsBounds) {
    const std::uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    ByteStream s;
    ASSERT_EQ(openMemoryReadStream(&s, data, 6), STREAM_OK);
    EXPECT_EQ(readByte(&s), 1);
    unreadByte(&s);
    // The skip counts from the position behind the pushed-back byte: it moves from offset 1 to 3,
    // and the pending 1 is still delivered before data[3], which is 4.
    EXPECT_EQ(skipBytes(&s, 2), STREAM_OK);
    EXPECT_EQ(readByte(&s), 1); // still pending
    EXPECT_EQ(readByte(&s), 4);
    EXPECT_EQ(skipBytes(&s, 3), STREAM_EMPTY);
    EXPECT_EQ(streamPosition(&s), 4); // a failing operation does not advance
    // The values 5 and 6 are still unread; the read fails because the status of the failed skip is
    // kept.
    EXPECT_EQ(readByte(&s), STREAM_EMPTY);
}

TEST(Stream, NegativeCountsAreRefused) {
    const std::uint8_t data[4] = {};
    ByteStream s;
    ASSERT_EQ(openMemoryReadStream(&s, data, 4), STREAM_OK);
    ASSERT_EQ(skipBytes(&s, 2), STREAM_OK);
    // Honouring a negative count would move the position back from 2 to 0, over data already
    // consumed.
    EXPECT_EQ(skipBytes(&s, -2), STREAM_BAD_PARAM);
    EXPECT_EQ(readBytes(&s, nullptr, -1), STREAM_BAD_PARAM);
    EXPECT_EQ(streamPosition(&s), 2);
}

// Five body bytes and three header bytes need exactly 8, so the capacities cover the exact fit,
// one byte too few, and no limit. The array itself has 16 bytes, so only the stated capacity can
// cause the refusal.
TEST(Stream, InsertAtFront) {
    struct Case {
        int capacity;
        bool fits;
    } cases[] = {{8, true}, {7, false}, {-1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::uint8_t buffer[16];
        ByteStream s;
        ASSERT_EQ(openMemoryWriteStream(&s, buffer, c.capacity), STREAM_OK);
        const std::uint8_t body[5] = {1, 2, 3, 4, 5};
        const std::uint8_t header[3] = {0xA, 0xB, 0xC};
        ASSERT_EQ(writeBytes(&s, body, 5), STREAM_OK);
        insertAtFront(&s, header, 3);
        if (c.fits) {
            EXPECT_EQ(streamStatus(&s), STREAM_OK);
            EXPECT_EQ(held(s), (std::vector<std::uint8_t>{0xA, 0xB, 0xC, 1, 2, 3, 4, 5}));
        } else {
            // A refused insertion must leave the body where it was, not shifted to make room for a
            // header that never came.
            EXPECT_EQ(streamStatus(&s), STREAM_FULL);
            EXPECT_EQ(held(s), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
        }
    }
}

TEST(Stream, CloseWipesDetachDoesNot) {
    std::uint8_t buffer[64];
    ByteStream s;
    ASSERT_EQ(openMemoryWriteStream(&s, buffer, 64), STREAM_OK);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(writeByte(&s, 0xFF), STREAM_OK);
    EXPECT_EQ(closeStream(&s), STREAM_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 64), std::vector<std::uint8_t>(64, 0));
    EXPECT_EQ(s.buffer, nullptr);
    EXPECT_TRUE(isFileStream(&s)); // a closed stream reads as a file stream without a file

    ASSERT_EQ(openMemoryWriteStream(&s, buffer, 64), STREAM_OK);
    ASSERT_EQ(writeByte(&s, 0x55), STREAM_OK);
    // Detaching ends the use of the stream but leaves the encoded bytes in the caller's buffer,
    // where closing would have zeroed them.
    EXPECT_EQ(detachStream(&s), STREAM_OK);
    EXPECT_EQ(buffer[0], 0x55);

    // An unbounded read stream's bytes are never wiped by a close.
    std::uint8_t object[4] = {7, 7, 7, 7};
    ASSERT_EQ(openMemoryReadStream(&s, object, -1), STREAM_OK);
    EXPECT_EQ(closeStream(&s), STREAM_OK);
    EXPECT_EQ(object[0], 7);
}

class FileStream : public testing::Test {
  protected:
    void SetUp() override {
        file = std::tmpfile();
        ASSERT_NE(file, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp fails, hence the null check. The tests do
        // not close the fixture's file themselves, so this is its single close.
        if (file != nullptr) std::fclose(file);
    }
    std::FILE* file = nullptr;
};

TEST_F(FileStream, WritesReadsSkipsAndSeeks) {
    ByteStream s;
    ASSERT_EQ(openFileStream(&s, file), STREAM_OK);
    // Together with the 9 written first, the file holds 9 + n at offset n, for offsets 0 to 6; the
    // reads below can be checked against that.
    const std::uint8_t data[6] = {10, 11, 12, 13, 14, 15};
    EXPECT_EQ(writeByte(&s, 9), STREAM_OK);
    EXPECT_EQ(writeBytes(&s, data, 6), STREAM_OK);
    insertAtFront(&s, data, 1); // a file cannot grow at the front
    EXPECT_EQ(streamStatus(&s), STREAM_FULL);
    EXPECT_EQ(detachStream(&s), STREAM_OK);
    std::fflush(file);

    // A fresh open is needed to drop the STREAM_FULL left by the refused insertion.
    ASSERT_EQ(openFileStream(&s, file), STREAM_OK);
    ASSERT_EQ(seekFileStream(&s, 0), STREAM_OK);
    EXPECT_EQ(readByte(&s), 9);
    unreadByte(&s);
    std::uint8_t out[3] = {};
    ASSERT_EQ(readBytes(&s, out, 3), STREAM_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 3), (std::vector<std::uint8_t>{9, 10, 11}));
    // Three bytes have been delivered, so the file stands at offset 3; skipping two leads to
    // offset 5, which holds 14.
    EXPECT_EQ(skipBytes(&s, 2), STREAM_OK);
    EXPECT_EQ(readByte(&s), 14);
    unreadByte(&s);
    EXPECT_EQ(seekFileStream(&s, 1), STREAM_OK); // leaves the push-back pending
    EXPECT_EQ(readByte(&s), 14);
    EXPECT_EQ(readByte(&s), 10);
    EXPECT_EQ(seekFileStream(&s, 6), STREAM_OK);
    EXPECT_EQ(readByte(&s), 15);
    EXPECT_EQ(readByte(&s), STREAM_READ_ERROR); // end of file is an error
    EXPECT_EQ(streamStatus(&s), STREAM_READ_ERROR);
    // The seek itself succeeds, yet the next read fails although offset 0 holds a byte: seeking
    // does not clear an earlier error.
    EXPECT_EQ(seekFileStream(&s, 0), STREAM_OK); // the status stays
    EXPECT_EQ(readByte(&s), STREAM_READ_ERROR);
}

TEST_F(FileStream, ShortReadIsAnError) {
    std::fputs("abc", file);
    std::rewind(file);
    ByteStream s;
    ASSERT_EQ(openFileStream(&s, file), STREAM_OK);
    std::uint8_t out[4];
    EXPECT_EQ(readBytes(&s, out, 4), STREAM_READ_ERROR);
    // The open clears the error but does not rewind, and the short read has used up the file, so
    // an explicit seek follows.
    ASSERT_EQ(openFileStream(&s, file), STREAM_OK);
    ASSERT_EQ(seekFileStream(&s, 1), STREAM_OK);
    // From offset 1 this ends exactly at the end of the 3-byte file, which is still allowed. One
    // byte more must fail, although a plain fseek would accept a position past the end.
    EXPECT_EQ(skipBytes(&s, 2), STREAM_OK);
    EXPECT_EQ(skipBytes(&s, 1), STREAM_READ_ERROR); // skipping past the end fails like a read
    // The negative offset is reported as a bad parameter even though the stream already carries a
    // read error.
    EXPECT_EQ(seekFileStream(&s, -1), STREAM_BAD_PARAM);
}

TEST_F(FileStream, WriteToReadOnlyFileFails) {
    std::FILE* readOnly = std::fopen("/dev/null", "rb");
    ASSERT_NE(readOnly, nullptr);
    ByteStream s;
    ASSERT_EQ(openFileStream(&s, readOnly), STREAM_OK);
    std::uint8_t byte = 1;
    // Buffered writes may only fail at the flush; a write larger than any buffer fails at once.
    std::vector<std::uint8_t> big(1 << 20, 1);
    const int status = writeBytes(&s, big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(status, STREAM_WRITE_ERROR);
    // One byte alone might just have been buffered; the error is the one kept from the large
    // write.
    EXPECT_EQ(writeByte(&s, byte), STREAM_WRITE_ERROR);
    // This handle is separate from the fixture's temporary file, so TearDown does not close it.
    std::fclose(readOnly);
}

} // namespace
