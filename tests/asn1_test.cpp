// tests/asn1_test.cpp: ASN.1 writers against fixed encodings and their size functions, readers'
// results and failures, round trips, UTCTime shapes, the object envelope and the read bounds.
#include "core/memory_testing.h"
#include "encoding/encoding.h"
#include "support/vec_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The vectors group their bytes with blanks, as in "0205 0102030405", so this decoder has to skip
// white space.
Bytes hex(const std::string& text) {
    return vecfile::fromHex(text);
}

// Runs a writer on a memory stream and on a size-only stream; both must agree.
Bytes encode(const std::function<int(ByteStream*)>& writer) {
    // A writer whose output exceeds 512 bytes fails the status check below. The largest used here
    // is 300 content bytes plus a four-byte header, 304 in all, so a bigger test case needs a
    // bigger buffer.
    std::uint8_t buffer[512];
    ByteStream s;
    EXPECT_EQ(openMemoryWriteStream(&s, buffer, sizeof buffer), STREAM_OK);
    EXPECT_EQ(writer(&s), STREAM_OK);
    // The bytes are copied out because buffer ends with this call. The stream position doubles as
    // the number of bytes written.
    Bytes out(buffer, buffer + streamPosition(&s));
    // The writer runs a second time here, so a lambda passed in must give the same output when
    // repeated and must not consume or change what it captures.
    ByteStream counter;
    EXPECT_EQ(openSizeOnlyStream(&counter), STREAM_OK);
    EXPECT_EQ(writer(&counter), STREAM_OK);
    EXPECT_EQ(streamPosition(&counter), static_cast<int>(out.size()));
    return out;
}

// Keeps its own copy of the input next to the stream that reads it, so a temporary such as
// hex(...) may be passed in. The stream is opened on the bytes member, so a Reader should stay
// where it was built. Tests also use bytes.size() as the expected number of bytes consumed.
struct Reader {
    // The default -2 means "use the size of data". It differs from -1 because openMemoryReadStream
    // takes -1 for a stream whose length is not known.
    explicit Reader(const Bytes& data, int length = -2) : bytes(data) {
        if (bytes.empty()) bytes.push_back(0); // an empty read stream cannot be opened
        // Counted from data and not from bytes, so the padding byte pushed for an empty input is
        // left out: empty data gives n = 0 although bytes holds one element.
        const int n = length == -2 ? static_cast<int>(data.size()) : length;
        EXPECT_EQ(openMemoryReadStream(&s, bytes.data(), n == 0 ? 1 : n), STREAM_OK);
        // The stream was opened with length 1 to get past the open call; setting the length back
        // to 0 hides the padding byte from the readers.
        if (n == 0) s.dataLength = 0;
    }
    Bytes bytes;
    ByteStream s{};
};

TEST(Asn1Write, FixedEncodingsAndSizes) {
    // Points the rows pin down: a length of 127 already takes the long form 81 7F. An integer
    // whose top bit would be set gets a leading zero, so 128 is 02 02 00 80, while -1 takes four
    // bytes. A tag argument replaces the type byte, so tag 2 gives 82. Numbers from 31 up go into
    // base-128 groups after the lead byte: 20000 = 1*16384 + 28*128 + 32 gives 81 9C 20.
    struct Case {
        const char* name;
        std::function<int(ByteStream*)> writer;
        // Computed when the table is built, without running the writer, so it is an independent
        // figure to hold against the real output.
        int size; // the matching size function's answer
        const char* expected;
    } cases[] = {
        {"length 0", [](ByteStream* s) { return writeLength(s, 0); }, sizeofLength(0), "00"},
        {"length 126", [](ByteStream* s) { return writeLength(s, 126); }, sizeofLength(126), "7E"},
        {"length 127", [](ByteStream* s) { return writeLength(s, 127); }, sizeofLength(127),
         "817F"},
        {"length 255", [](ByteStream* s) { return writeLength(s, 255); }, sizeofLength(255),
         "81FF"},
        {"length 256", [](ByteStream* s) { return writeLength(s, 256); }, sizeofLength(256),
         "820100"},
        {"length 65536", [](ByteStream* s) { return writeLength(s, 65536); }, sizeofLength(65536),
         "83010000"},
        {"length 2^24", [](ByteStream* s) { return writeLength(s, 1 << 24); },
         sizeofLength(1 << 24), "8401000000"},
        {"int 0", [](ByteStream* s) { return writeSmallInteger(s, 0, DEFAULT_TAG); },
         sizeofSmallInteger(0), "020100"},
        {"int 127", [](ByteStream* s) { return writeSmallInteger(s, 127, DEFAULT_TAG); },
         sizeofSmallInteger(127), "02017F"},
        {"int 128", [](ByteStream* s) { return writeSmallInteger(s, 128, DEFAULT_TAG); },
         sizeofSmallInteger(128), "02020080"},
        {"int 32768", [](ByteStream* s) { return writeSmallInteger(s, 32768, DEFAULT_TAG); },
         sizeofSmallInteger(32768), "0203008000"},
        {"int 65535", [](ByteStream* s) { return writeSmallInteger(s, 65535, DEFAULT_TAG); },
         sizeofSmallInteger(65535), "020300FFFF"},
        {"int 8388608", [](ByteStream* s) { return writeSmallInteger(s, 8388608, DEFAULT_TAG); },
         sizeofSmallInteger(8388608), "020400800000"},
        {"int max", [](ByteStream* s) { return writeSmallInteger(s, 0x7FFFFFFF, DEFAULT_TAG); },
         sizeofSmallInteger(0x7FFFFFFF), "02047FFFFFFF"},
        {"int -1", [](ByteStream* s) { return writeSmallInteger(s, -1, DEFAULT_TAG); },
         sizeofSmallInteger(-1), "0204FFFFFFFF"},
        {"int [2]", [](ByteStream* s) { return writeSmallInteger(s, 5, 2); }, sizeofSmallInteger(5),
         "820105"},
        {"enum 203", [](ByteStream* s) { return writeEnumerated(s, 203, DEFAULT_TAG); },
         sizeofSmallInteger(203), "0A0200CB"},
        {"enum 203 [1]", [](ByteStream* s) { return writeEnumerated(s, 203, 1); },
         sizeofSmallInteger(203), "810200CB"},
        {"bool true", [](ByteStream* s) { return writeBoolean(s, true, DEFAULT_TAG); },
         sizeofBoolean(), "010101"},
        {"bool false [0]", [](ByteStream* s) { return writeBoolean(s, false, 0); }, sizeofBoolean(),
         "800100"},
        {"bits 5 [2]", [](ByteStream* s) { return writeBitString(s, 5, 2); }, sizeofBitString(5),
         "82020005"},
        {"bits 256", [](ByteStream* s) { return writeBitString(s, 256, DEFAULT_TAG); },
         sizeofBitString(256), "0303000100"},
        {"bits 2^24", [](ByteStream* s) { return writeBitString(s, 1 << 24, 3); },
         sizeofBitString(1 << 24), "83050001000000"},
        {"octets", [](ByteStream* s) { return writeOctetString(s, "\x01\x02", 2, DEFAULT_TAG); },
         sizeofObject(2), "04020102"},
        {"octets [4]", [](ByteStream* s) { return writeOctetString(s, "", 0, 4); }, sizeofObject(0),
         "8400"},
        {"int bytes as given",
         [](ByteStream* s) { return writeIntegerBytes(s, "\x00\x00\xFF", 3, DEFAULT_TAG); },
         sizeofObject(3), "02030000FF"},
        {"ctx [3]", [](ByteStream* s) { return writeContextTag(s, 3, false); }, sizeofContextTag(3),
         "83"},
        {"ctx [0] constructed", [](ByteStream* s) { return writeContextTag(s, 0, true); },
         sizeofContextTag(0), "A0"},
        {"ctx [30]", [](ByteStream* s) { return writeContextTag(s, 30, false); },
         sizeofContextTag(30), "9E"},
        {"ctx [31]", [](ByteStream* s) { return writeContextTag(s, 31, false); },
         sizeofContextTag(31), "9F1F"},
        {"ctx [200] constructed", [](ByteStream* s) { return writeContextTag(s, 200, true); },
         sizeofContextTag(200), "BF8148"},
        {"ctx [20000]", [](ByteStream* s) { return writeContextTag(s, 20000, false); },
         sizeofContextTag(20000), "9F819C20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes out = encode(c.writer);
        // Comparing the bytes as well as the size matters: a writer and its size function could
        // agree with each other and still both be wrong.
        EXPECT_EQ(out, hex(c.expected));
        EXPECT_EQ(c.size, static_cast<int>(out.size()));
    }
}

// An IntegerValue has two forms: with byteCount 0 the number sits in value, otherwise bytes and
// byteCount describe it. Both go through the same writer and size function.
TEST(Asn1Write, IntegerValueForms) {
    IntegerValue small;
    // 300 is 0x012C, so two content bytes after tag and length make the four bytes expected below.
    initIntegerValue(&small, 300);
    EXPECT_EQ(encode([&](ByteStream* s) { return writeIntegerValue(s, &small, DEFAULT_TAG); }),
              hex("0202012C"));
    EXPECT_EQ(sizeofIntegerValue(&small), 4);

    std::uint8_t number[130];
    // Values run from 1 to 130, so a shifted or dropped byte shows up in the comparison.
    for (int i = 0; i < 130; ++i) number[i] = static_cast<std::uint8_t>(i + 1);
    IntegerValue big;
    initIntegerValue(&big);
    big.bytes = number; // not owned: destroy must leave it alone
    big.byteCount = 130;
    const Bytes out = encode([&](ByteStream* s) { return writeIntegerValue(s, &big, 1); });
    // One tag byte, two length bytes (130 needs the long form 81 82) and 130 content bytes make
    // 133. This is an ASSERT because the iterator arithmetic below relies on the size.
    ASSERT_EQ(out.size(), 133u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), hex("818182"));
    EXPECT_EQ(Bytes(out.begin() + 3, out.end()), Bytes(number, number + 130));
    EXPECT_EQ(sizeofIntegerValue(&big), 133);
    destroyIntegerValue(&big);
    // Destroying clears the record's pointer, while the check on number[0] shows that the borrowed
    // array was not wiped.
    EXPECT_EQ(big.bytes, nullptr);
    EXPECT_EQ(number[0], 1);
}

// Every size function agrees with its writer across the boundaries of each form.
TEST(Asn1Write, SizeFunctionsAgreeWithWriters) {
    // The smallest int is spelled as a subtraction because 2147483648 does not fit an int, so
    // negating that literal would not give an int constant.
    std::vector<int> values = {-2147483647 - 1, -65536, -1, 0x7FFFFFFF, 0x7FFFFFFE};
    // These are the points where an encoding may need another byte. Going two either side also
    // covers nearby switches: around 0x80 the values are 126 to 130, which includes 127, where
    // writeLength moves to the long form.
    for (int base : {0x80, 0x100, 0x8000, 0x10000, 0x800000, 0x1000000, 0x40000000}) {
        for (int d = -2; d <= 2; ++d) values.push_back(base + d);
    }
    // Runs up to 69993, so the sweep passes through one-, two- and three-byte values. The step of
    // 7 alternates odd and even, which line-by-line varies the constructed flag used for context
    // tags.
    for (int v = 0; v < 70000; v += 7) values.push_back(v);
    for (int v : values) {
        SCOPED_TRACE(v);
        ByteStream s;
        // The stream is opened again before each writer so that its position starts from zero and
        // can be compared directly with one size.
        ASSERT_EQ(openSizeOnlyStream(&s), STREAM_OK);
        ASSERT_EQ(writeSmallInteger(&s, v, DEFAULT_TAG), STREAM_OK);
        EXPECT_EQ(streamPosition(&s), sizeofSmallInteger(v));
        ASSERT_EQ(openSizeOnlyStream(&s), STREAM_OK);
        ASSERT_EQ(writeEnumerated(&s, v, 2), STREAM_OK);
        EXPECT_EQ(streamPosition(&s), sizeofSmallInteger(v));
        ASSERT_EQ(openSizeOnlyStream(&s), STREAM_OK);
        // Negative values reach the bit string and length writers too. For those the test asks
        // just for agreement with the size function and says nothing about the bytes.
        ASSERT_EQ(writeBitString(&s, v, DEFAULT_TAG), STREAM_OK);
        EXPECT_EQ(streamPosition(&s), sizeofBitString(v));
        ASSERT_EQ(openSizeOnlyStream(&s), STREAM_OK);
        ASSERT_EQ(writeLength(&s, v), STREAM_OK);
        EXPECT_EQ(streamPosition(&s), sizeofLength(v));
        ASSERT_EQ(openSizeOnlyStream(&s), STREAM_OK);
        // The mask keeps the tag number non-negative and within 21 bits, which is three base-128
        // groups. For v = -1 it gives 0x1FFFFF, the largest number the Tags test reads back. The
        // low bit of v picks the primitive or constructed form.
        ASSERT_EQ(writeContextTag(&s, v & 0x1FFFFF, (v & 1) != 0), STREAM_OK);
        EXPECT_EQ(streamPosition(&s), sizeofContextTag(v & 0x1FFFFF));
    }
    for (int n : {0, 1, 126, 127, 128, 255, 256, 1000, 65535, 65536}) {
        ByteStream s;
        ASSERT_EQ(openSizeOnlyStream(&s), STREAM_OK);
        // A null pointer will do here because a size-only stream counts the content without
        // needing it. sizeofObject(n) covers tag, length and content together.
        ASSERT_EQ(writeOctetString(&s, nullptr, n, DEFAULT_TAG), STREAM_OK);
        EXPECT_EQ(streamPosition(&s), sizeofObject(n));
    }
}

// Writers return the status after a partial write, so a structure is checked once at the end.
TEST(Asn1Write, OverflowShowsInTheStatus) {
    std::uint8_t buffer[3];
    ByteStream s;
    ASSERT_EQ(openMemoryWriteStream(&s, buffer, 3), STREAM_OK);
    // 128 encodes as 02 02 00 80, one byte more than the buffer holds.
    EXPECT_EQ(writeSmallInteger(&s, 128, DEFAULT_TAG), STREAM_FULL);
    // A boolean takes three bytes and would fit an empty buffer of this size, so STREAM_FULL here
    // shows that the earlier failure sticks to the stream.
    EXPECT_EQ(writeBoolean(&s, true, DEFAULT_TAG), STREAM_FULL);
}

TEST(Asn1Read, Lengths) {
    struct Case {
        const char* input;
        // On success, the number of bytes consumed by the length field itself, not the length it
        // encodes: 82 01 00 gives result 3 and length 256.
        int result;
        int length;
        int status;
    } cases[] = {
        {"7E", 1, 126, 0},
        {"7F", 1, 127, 0}, // lenient: the short form of 127 is accepted
        {"817F", 2, 127, 0},
        {"820100", 3, 256, 0},
        {"80", 1, 0, 0}, // indefinite form reads as 0
        {"847FFFFFFF", 5, 0x7FFFFFFF, 0},
        {"8480000000", -1, 0, STREAM_BAD_DATA},   // does not fit a non-negative count
        {"850000000001", -1, 0, STREAM_BAD_DATA}, // more than four length bytes
        {"FF", -1, 0, STREAM_BAD_DATA},
        {"8201", STREAM_EMPTY, 0, STREAM_EMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Reader r(hex(c.input));
        // Starts at a value that no row expects, so the failing rows prove that readLength stores
        // 0 on error and does not leave the variable untouched.
        int length = -5;
        EXPECT_EQ(readLength(&r.s, &length), c.result);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(streamStatus(&r.s), c.status);
    }
}

// A number from 31 up follows the lead byte in base-128 groups: BF 81 48 is context class,
// constructed, 1*128 + 72 = 200. Three groups of ones give 0x1FFFFF, the largest number accepted.
// The DF row ends right after a lead byte that announces more.
TEST(Asn1Read, Tags) {
    struct Case {
        const char* input;
        int result;
        int tagClass;
        int constructed;
        std::uint32_t number;
    } cases[] = {
        {"02", 1, 0x00, 0, 2},       {"30", 1, 0x00, 1, 16},
        {"A3", 1, 0x80, 1, 3},       {"61", 1, 0x40, 1, 1},
        {"DF", -9, 0, 0, 0},         {"9F1F", 2, 0x80, 0, 31},
        {"BF8148", 3, 0x80, 1, 200}, {"9FFFFF7F", 4, 0x80, 0, 0x1FFFFF},
        {"9F80808001", -1, 0, 0, 0}, // a fourth continuation byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Reader r(hex(c.input));
        TagInfo tag{};
        // ASSERT leaves the test at the first wrong result, since the tag fields mean nothing if
        // the reader went another way than the row says.
        ASSERT_EQ(readTag(&r.s, &tag), c.result);
        if (c.result > 0) {
            EXPECT_EQ(tag.tagClass, c.tagClass);
            // Both sides are reduced to a truth value, so the reader may report any nonzero number
            // for constructed.
            EXPECT_EQ(tag.constructed != 0, c.constructed != 0);
            EXPECT_EQ(tag.number, c.number);
        }
    }
}

// A failed check must leave its byte in the stream. That lets a caller probe for optional fields
// one after another, which is how the round trips below use context tags.
TEST(Asn1Read, TagChecksPushBack) {
    Reader r(hex("A1 82 04"));
    EXPECT_EQ(checkTagByte(&r.s, 0x30), 0);
    EXPECT_EQ(checkContextTag(&r.s, 1, false), 0); // form differs
    EXPECT_EQ(checkContextTag(&r.s, 0, true), 0);  // number differs
    // A1 is still the next byte after three failed checks, and this match consumes it: 0x80 for
    // the class, 0x20 for constructed, plus number 1.
    EXPECT_EQ(checkContextTag(&r.s, 1, true), 1);
    EXPECT_EQ(checkContextTag(&r.s, 2, false), 1);
    EXPECT_EQ(checkTagByte(&r.s, 0x04), 1);
    // A mismatch is an ordinary answer, not an error, so the status stays clean after the failed
    // probes.
    EXPECT_EQ(streamStatus(&r.s), STREAM_OK);
}

TEST(Asn1Read, SmallValues) {
    struct Case {
        const char* input;
        // Three readers share this signature, which lets one table drive them all.
        int (*read)(ByteStream*, int*, bool);
        // With false the caller has already taken the tag, so the input starts at the length: 02
        // 00 CB is two content bytes holding 203, and the result is 3 instead of 4.
        bool checkTag;
        // Bytes consumed, including the tag when it is checked. Content that is too long is
        // treated differently by type: five bytes fail for an integer and a bit string, but an
        // enumerated value is skipped, reported as 0, and still returns its 7 bytes.
        int result;
        int value;
        int status;
    } cases[] = {
        {"020100", readSmallInteger, true, 3, 0, 0},
        {"02020080", readSmallInteger, true, 4, 128, 0},
        {"0201FF", readSmallInteger, true, 3, 255, 0}, // unsigned: no sign extension
        {"0204FFFFFFFF", readSmallInteger, true, 6, -1, 0},
        {"0205 0102030405", readSmallInteger, true, -1, 0, STREAM_BAD_DATA},
        {"0A0200CB", readSmallInteger, true, -1, 0, STREAM_BAD_DATA}, // wrong tag
        {"0200", readSmallInteger, true, 2, 0, 0},
        {"0200CB", readSmallInteger, false, 3, 203, 0},
        {"0203 0001", readSmallInteger, true, STREAM_EMPTY, 0, STREAM_EMPTY},
        {"0A0200CB", readEnumerated, true, 4, 203, 0},
        {"0A05 0102030405", readEnumerated, true, 7, 0, 0}, // too long: 0 without error
        {"020100", readEnumerated, true, -1, 0, STREAM_BAD_DATA},
        {"03020005", readBitString, true, 4, 5, 0},
        {"03000100", readBitString, false, 4, 256, 0},
        {"030500FFFFFFFF", readBitString, true, 7, -1, 0},
        {"0300", readBitString, true, -1, 0, STREAM_BAD_DATA}, // no unused-bits byte
        {"0301FF", readBitString, true, 3, 0, 0},
        {"0306 000102030405", readBitString, true, STATUS_BAD_DATA, 0, STREAM_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Reader r(hex(c.input));
        int value = 0;
        EXPECT_EQ(c.read(&r.s, &value, c.checkTag), c.result);
        // After a failure the value is not compared, so these rows make no promise about what the
        // output holds then.
        if (c.result >= 0) {
            EXPECT_EQ(value, c.value);
        }
        EXPECT_EQ(streamStatus(&r.s), c.status);
    }
}

// Any nonzero content byte in the rows, 01 or FF, reads as true, and a zero-length boolean reads
// as false.
TEST(Asn1Read, Booleans) {
    struct Case {
        const char* input;
        bool checkTag;
        int result;
        bool flag;
    } cases[] = {
        {"010101", true, 3, true}, {"0101FF", true, 3, true},   {"010100", true, 3, false},
        {"0100", false, 2, false}, {"020101", true, -1, false}, {"0101", true, STREAM_EMPTY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Reader r(hex(c.input));
        // Starting from the opposite of the expected flag makes a reader that stores nothing fail
        // the test.
        bool flag = !c.flag;
        EXPECT_EQ(readBoolean(&r.s, &flag, c.checkTag), c.result);
        if (c.result >= 0) {
            EXPECT_EQ(flag, c.flag);
        }
    }
}

TEST(Asn1Read, IntegerValues) {
    // Four content bytes still go into value. The top bit is set, so the comparison below is made
    // on the unsigned pattern and not on a negative int.
    Reader small(hex("0204 80000001"));
    IntegerValue v;
    initIntegerValue(&v);
    EXPECT_EQ(readIntegerValue(&small.s, &v, true), 6);
    EXPECT_EQ(v.byteCount, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(v.value), 0x80000001u);

    // 129 is 0x81, so the header is 02 81 81 and the whole element takes 3 + 129 = 132 bytes.
    Bytes longForm = hex("028181");
    for (int i = 0; i < 129; ++i) longForm.push_back(static_cast<std::uint8_t>(i));
    Reader big(longForm);
    EXPECT_EQ(readIntegerValue(&big.s, &v, true), 132);
    ASSERT_EQ(v.byteCount, 129);
    EXPECT_EQ(v.bytes[128], 128);
    // The reader allocated this copy, so the record has to free it, unlike the borrowed array in
    // the writer test.
    EXPECT_NE(v.ownsBytes, 0);
    // Reading again into the same record releases the old bytes first.
    Reader again(hex("0201 07"));
    EXPECT_EQ(readIntegerValue(&again.s, &v, true), 3);
    EXPECT_EQ(v.byteCount, 0);
    EXPECT_EQ(v.value, 7);
    destroyIntegerValue(&v);

    // A length the data cannot hold fails before anything is allocated for it.
    Reader lying(hex("0282 1000 01"));
    EXPECT_EQ(readIntegerValue(&lying.s, &v, true), STREAM_EMPTY);
    EXPECT_EQ(v.bytes, nullptr);
    // Far beyond any public-key number: refused whatever the stream holds.
    Reader huge(hex("0284 7FFFFFFF 01"));
    EXPECT_EQ(readIntegerValue(&huge.s, &v, true), -1);
    EXPECT_EQ(streamStatus(&huge.s), STREAM_BAD_DATA);

    // An allocation failure returns -1 and leaves the status alone.
    Reader faulty(longForm);
    // A countdown of 1 makes the next allocation fail, which is the one for the 129 content bytes.
    setAllocationFaultCountdown(1);
    EXPECT_EQ(readIntegerValue(&faulty.s, &v, true), -1);
    // The fault setting lives outside this test's objects, so it is put back at once and cannot
    // reach later allocations.
    setAllocationFaultCountdown(0);
    // This is how a caller tells the two causes of -1 apart: malformed data sets STREAM_BAD_DATA,
    // a failed allocation leaves STREAM_OK.
    EXPECT_EQ(streamStatus(&faulty.s), STREAM_OK);
    destroyIntegerValue(&v);
}

TEST(Asn1Read, IntegerBytesAndOctetStrings) {
    std::uint8_t buffer[8];
    int count = -1;
    {
        Reader r(hex("0203 00FF01"));
        EXPECT_EQ(readIntegerBytes(&r.s, buffer, &count, 8), 5);
        // The leading zero is kept: the bytes come back as they stood, with no trimming.
        EXPECT_EQ(Bytes(buffer, buffer + count), hex("00FF01"));
    }
    {
        Reader r(hex("0204 01020304 05"));
        // The limit of 2 cuts what is stored, not what is consumed: 1 + 1 + 4 = 6 bytes are taken,
        // so the following 05 is next in line.
        EXPECT_EQ(readIntegerBytes(&r.s, buffer, &count, 2), 6); // rest skipped
        EXPECT_EQ(Bytes(buffer, buffer + count), hex("0102"));
        EXPECT_EQ(readByte(&r.s), 5);
    }
    {
        Reader r(hex("0403 AABBCC"));
        EXPECT_EQ(readOctetString(&r.s, buffer, &count, 8, true), 5);
        EXPECT_EQ(Bytes(buffer, buffer + count), hex("AABBCC"));
    }
    {
        Reader r(hex("0A AABBCCDDEEFF00112233 77"));
        // Without a tag the first byte is the length, 0x0A = 10. Eight bytes are stored, two are
        // dropped and 11 are consumed, which leaves 0x77 as the next byte. A caller cannot see the
        // cut from count alone.
        EXPECT_EQ(readOctetString(&r.s, buffer, &count, 8, false), 11);
        EXPECT_EQ(count, 8);
        EXPECT_EQ(readByte(&r.s), 0x77);
    }
    {
        Reader r(hex("0303 AABBCC"));
        EXPECT_EQ(readOctetString(&r.s, buffer, &count, 8, true), -1);
        EXPECT_EQ(streamStatus(&r.s), STREAM_BAD_DATA);
    }
    {
        Reader r(hex("0405 AABBCC"));
        EXPECT_EQ(readOctetString(&r.s, buffer, &count, 8, true), STREAM_EMPTY);
        // The content stops after three of five bytes, and count is 0 and not 3, so a partial read
        // is not presented as data.
        EXPECT_EQ(count, 0);
    }
}

// Inputs start at the length byte, with no tag. The length must equal expectedLength, and the last
// row shows that this is not sufficient: 9 matches 9 and is still refused, as the output array has
// room for 8.
TEST(Asn1Read, FixedOctetStrings) {
    struct Case {
        const char* input;
        int expectedLength;
        int result;
    } cases[] = {
        {"04 01020304", 4, 5},
        {"08 0102030405060708", 8, 9},
        {"03 010203", 4, STATUS_BAD_DATA},
        {"05 0102030405", 4, STATUS_BAD_DATA},
        {"04 010203", 4, STATUS_BAD_DATA},
        {"09 010203040506070809", 9, STATUS_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Reader r(hex(c.input));
        std::uint8_t out[8] = {};
        int count = -1;
        EXPECT_EQ(readFixedOctetString(&r.s, out, &count, c.expectedLength), c.result);
        if (c.result > 0) {
            EXPECT_EQ(count, c.expectedLength);
            // The first input byte is the length, so the content to compare with starts one
            // further on.
            EXPECT_EQ(Bytes(out, out + count), Bytes(r.bytes.begin() + 1, r.bytes.end()));
        } else {
            // Just a failure of some kind is required, because a wrong length and missing content
            // need not leave the same status.
            EXPECT_NE(streamStatus(&r.s), STREAM_OK);
        }
    }
}

TEST(Asn1Read, RawElements) {
    // Tag 30, length 30, content 0 to 29, then a marker byte that shows where the reader stopped.
    Bytes element = {0x30, 30};
    for (int i = 0; i < 30; ++i) element.push_back(static_cast<std::uint8_t>(i));
    element.push_back(0x99);
    {
        Reader r(element);
        std::uint8_t buffer[20];
        int contentLength = -1;
        // The buffer receives the header as well as the content, so 20 bytes hold tag, length and
        // the first 18 content bytes. The return value counts the whole element, 2 + 30 = 32, so a
        // caller can detect the cut by comparing the two.
        EXPECT_EQ(readRawElement(&r.s, buffer, &contentLength, 20, 0x30), 32);
        EXPECT_EQ(contentLength, 18);
        EXPECT_EQ(Bytes(buffer, buffer + 20), Bytes(element.begin(), element.begin() + 20));
        EXPECT_EQ(readByte(&r.s), 0x99); // the 12 bytes beyond were skipped
    }
    struct Case {
        const char* input;
        int result;
        int status;
    } failures[] = {
        {"0603 2B0E03", -1, STREAM_BAD_DATA},        // wrong tag
        {"3081 05 0102030405", -1, STREAM_BAD_DATA}, // long-form length
        {"3005 010203", STREAM_EMPTY, STREAM_EMPTY}, // truncated content
        {"3020 01", STREAM_EMPTY, STREAM_EMPTY},     // truncated beyond the buffer
        {"30", -1, STREAM_EMPTY},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.input);
        Reader r(hex(c.input));
        // With room for four bytes, two are left for content. That makes the truncated rows cover
        // data ending during the copy or the skip.
        std::uint8_t buffer[4];
        int contentLength = -1;
        EXPECT_EQ(readRawElement(&r.s, buffer, &contentLength, 4, 0x30), c.result);
        // Result and status are checked separately because they can differ: a lone tag byte
        // returns -1 while the status is STREAM_EMPTY.
        EXPECT_EQ(streamStatus(&r.s), c.status);
    }
}

TEST(Asn1Read, Skips) {
    Reader r(hex("0402 AABB 3003 020101 05"));
    // skipElement starts at the tag: 04 02 AA BB is four bytes.
    EXPECT_EQ(skipElement(&r.s), 4);
    EXPECT_EQ(readByte(&r.s), 0x30);
    // skipContent starts after the tag, which the line above consumed: the length byte and three
    // content bytes make four.
    EXPECT_EQ(skipContent(&r.s), 4);
    EXPECT_EQ(readByte(&r.s), 0x05);
    EXPECT_EQ(skipElement(&r.s), STREAM_EMPTY);
    Reader beyond(hex("0410 AABB"));
    // The length claims 16 bytes and two follow, so skipping past the end is reported and not
    // silently cut short.
    EXPECT_EQ(skipElement(&beyond.s), STREAM_EMPTY);
}

// Every writer's output reads back to the value written, consuming exactly what was written.
TEST(Asn1Read, RoundTrips) {
    // The list sits on the edges where the number of content bytes changes. Negative values
    // survive the unsigned readers because they are written as four full bytes, which refill the
    // int's bit pattern.
    for (int v : {0, 1, 127, 128, 255, 256, 32767, 32768, 65535, 8388607, 8388608, 0x7FFFFFFF, -1,
                  -12345}) {
        SCOPED_TRACE(v);
        // With a context tag the type's own tag is gone, so the test consumes the tag through
        // checkContextTag and calls the reader with checkTag false. The added 1 stands for that
        // byte: 128 under tag 3 is 83 02 00 80, where the reader returns 3 and the size is 4.
        for (int tag : {DEFAULT_TAG, 0, 3}) {
            const bool checkTag = tag == DEFAULT_TAG;
            int out = 0;
            Bytes e = encode([&](ByteStream* s) { return writeSmallInteger(s, v, tag); });
            Reader r1(e);
            if (!checkTag) {
                EXPECT_EQ(checkContextTag(&r1.s, tag, false), 1);
            }
            EXPECT_EQ(readSmallInteger(&r1.s, &out, checkTag) + (checkTag ? 0 : 1),
                      static_cast<int>(e.size()));
            EXPECT_EQ(out, v);

            e = encode([&](ByteStream* s) { return writeEnumerated(s, v, tag); });
            Reader r2(e);
            if (!checkTag) {
                EXPECT_EQ(checkContextTag(&r2.s, tag, false), 1);
            }
            EXPECT_EQ(readEnumerated(&r2.s, &out, checkTag) + (checkTag ? 0 : 1),
                      static_cast<int>(e.size()));
            EXPECT_EQ(out, v);

            e = encode([&](ByteStream* s) { return writeBitString(s, v, tag); });
            Reader r3(e);
            if (!checkTag) {
                EXPECT_EQ(checkContextTag(&r3.s, tag, false), 1);
            }
            EXPECT_EQ(readBitString(&r3.s, &out, checkTag) + (checkTag ? 0 : 1),
                      static_cast<int>(e.size()));
            EXPECT_EQ(out, v);
        }
    }
    for (bool flag : {true, false}) {
        Bytes e = encode([&](ByteStream* s) { return writeBoolean(s, flag, DEFAULT_TAG); });
        Reader r(e);
        bool out = !flag;
        EXPECT_EQ(readBoolean(&r.s, &out, true), 3);
        EXPECT_EQ(out, flag);
    }
    // 127 and 128 sit around the change in length form, and 300 needs two length bytes. For 0,
    // content.data() may be a null pointer, so the writers must cope with that for an empty
    // string.
    for (int n : {0, 1, 127, 128, 300}) {
        Bytes content(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            content[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
        Bytes e = encode(
            [&](ByteStream* s) { return writeOctetString(s, content.data(), n, DEFAULT_TAG); });
        Reader r(e);
        std::vector<std::uint8_t> out(512);
        int count = -1;
        EXPECT_EQ(readOctetString(&r.s, out.data(), &count, 512, true), static_cast<int>(e.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + count), content);

        e = encode(
            [&](ByteStream* s) { return writeIntegerBytes(s, content.data(), n, DEFAULT_TAG); });
        Reader r2(e);
        EXPECT_EQ(readIntegerBytes(&r2.s, out.data(), &count, 512), static_cast<int>(e.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + count), content);

        // Up to four bytes come back in value with bytes unset, so comparing the byte arrays makes
        // sense just for longer content.
        if (n > 4) {
            IntegerValue source;
            initIntegerValue(&source);
            // Borrowed from content, so source is not destroyed. The record read back owns its own
            // copy and is.
            source.bytes = content.data();
            source.byteCount = n;
            e = encode([&](ByteStream* s) { return writeIntegerValue(s, &source, DEFAULT_TAG); });
            Reader r3(e);
            IntegerValue back;
            initIntegerValue(&back);
            EXPECT_EQ(readIntegerValue(&r3.s, &back, true), static_cast<int>(e.size()));
            EXPECT_EQ(Bytes(back.bytes, back.bytes + back.byteCount), content);
            destroyIntegerValue(&back);
        }
    }
}

// Builds expected times with timegm, which reads the fields as UTC whatever the local zone. struct
// tm counts years from 1900 and months from 0, so December 1996 becomes 96 and 11.
std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// Prepends the UTCTime tag 0x17 and a single length byte. That short form holds for texts below
// 128 characters, and the longest one here has 18.
Bytes utcTime(const std::string& text) {
    Bytes out = {0x17, static_cast<std::uint8_t>(text.size())};
    for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

TEST(Asn1Read, UtcTimeShapes) {
    struct Case {
        const char* text;
        // Zero can serve as the marker because no accepted row falls on the epoch itself. The
        // offset is subtracted to reach UTC: 15:30-0500 is 20:30 and 15:30+0130 is 14:00.
        // Two-digit years turn at 80, so 79 is 2079 and 80 is 1980.
        std::time_t expected; // 0: rejected
    } cases[] = {
        {"9612251530Z", utc(1996, 12, 25, 15, 30, 0)},
        {"961225153045", utc(1996, 12, 25, 15, 30, 45)},
        {"961225153045Z", utc(1996, 12, 25, 15, 30, 45)},
        {"9612251530-0500", utc(1996, 12, 25, 20, 30, 0)},
        {"9612251530+0130", utc(1996, 12, 25, 14, 0, 0)},
        {"961225153045-0500", utc(1996, 12, 25, 20, 30, 45)},
        {"9612312330-0100", utc(1997, 1, 1, 0, 30, 0)}, // the offset carries into the next year
        {"7901010000Z", utc(2079, 1, 1, 0, 0, 0)},
        {"8001010000Z", utc(1980, 1, 1, 0, 0, 0)},
        {"0002290000Z", utc(2000, 2, 29, 0, 0, 0)},
        {"961225153X", 0},    // 10 characters: too short
        {"961225153045X", 0}, // 13 characters not ending in Z
        {"96122515304Z", 0},  // 12 characters, eleventh not a digit
        {"9612251530Y", 0},
        {"96122515a0Z", 0},
        {"9612251530*0500", 0},
        {"9612251530-05a0", 0},
        {"96122515304500", 0},     // 14 characters: no such shape
        {"9612251530-05000", 0},   // 16 characters
        {"961225153045+05000", 0}, // 18 characters: too long
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Reader r(utcTime(c.text));
        // A recognisable start value separates "left alone" from "set to 0", which the rejected
        // rows need.
        std::time_t t = 12345;
        const int result = readUTCTime(&r.s, &t, true);
        if (c.expected != 0) {
            EXPECT_EQ(result, static_cast<int>(r.bytes.size()));
            EXPECT_EQ(t, c.expected);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(streamStatus(&r.s), STREAM_BAD_DATA);
            const std::size_t length = std::string(c.text).size();
            // A text of 10 or 18 characters leaves 12345 in place. One with a length from 11 to 17
            // but bad content, such as "9612251530Y", has already had the output set to 0.
            EXPECT_EQ(t, length < 11 || length > 17 ? 12345 : 0); // the length check leaves it
        }
    }
    // No tag here: the length byte 0x0B and 11 characters make the 12 bytes expected below.
    Reader untagged(Bytes{0x0B, '9', '6', '1', '2', '2', '5', '1', '5', '3', '0', 'Z'});
    std::time_t t = 0;
    EXPECT_EQ(readUTCTime(&untagged.s, &t, false), 12);
    EXPECT_EQ(t, utc(1996, 12, 25, 15, 30, 0));
    Reader wrongTag(Bytes{0x18, 0x0B, '9', '6', '1', '2', '2', '5', '1', '5', '3', '0', 'Z'});
    EXPECT_EQ(readUTCTime(&wrongTag.s, &t, true), -1);
}

// The conversion must not depend on the machine's time zone. The zone is changed in a child
// process, since setenv is not safe while other threads of the test program may read it.
TEST(Asn1Read, UtcTimeIgnoresTheLocalZone) {
    // The child gets its own copy of the environment, so the parent's zone stays as it was. Checks
    // made in the child would not be recorded in the parent, so the outcome travels in the exit
    // code.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TZ", "XST-9", 1); // nine hours east of UTC, no daylight saving; needs no tzdata
        tzset();
        Reader r(utcTime("9607011200Z"));
        std::time_t t = 0;
        // 836222400 is 1 July 1996, 12:00 UTC. A conversion through local time would land nine
        // hours, or 32400 seconds, earlier.
        const bool ok = readUTCTime(&r.s, &t, true) == 13 && t == 836222400;
        // _exit skips the exit handlers and the flushing of output buffers that the child
        // inherited, which would otherwise run or print a second time.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code has meaning just when the child ended normally, so WIFEXITED comes first and a
    // crash also fails the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Asn1Envelope, WrapAndReadEveryType) {
    for (int type = OBJECT_CONVENTIONAL_KEY; type <= OBJECT_DATA; ++type) {
        // A body of 3 keeps both lengths in one byte, while 200 pushes both the inner and the
        // outer length into the long form.
        for (int bodyLength : {3, 200}) {
            SCOPED_TRACE(testing::Message() << type << "/" << bodyLength);
            const Bytes body(static_cast<std::size_t>(bodyLength), 0x5A);
            auto writer = [&](ByteStream* s) {
                writeByte(s, BER_SEQUENCE);
                writeLength(s, bodyLength);
                writeBytes(s, body.data(), bodyLength);
                // The wrap comes after the content, yet the outer tag ends up as the first byte,
                // so wrapObject has to put its header in front of what is already written. The
                // results of the earlier writes are dropped because the final status carries a
                // failure.
                return wrapObject(s, objectOuterTag(type), 0);
            };
            const Bytes e = encode(writer);
            EXPECT_EQ(e[0], 0x60 + type - 1);
            // For 200 the inner SEQUENCE is 1 + 2 + 200 = 203 bytes and the object 1 + 2 + 203 =
            // 206.
            EXPECT_EQ(static_cast<int>(e.size()), sizeofObject(sizeofObject(bodyLength)));
            Reader r(e);
            int outType = 0, total = 0;
            const int headers = readObjectHeader(&r.s, &outType, &total);
            EXPECT_EQ(outType, type);
            EXPECT_EQ(total, static_cast<int>(e.size()));
            // The headers are two tag bytes plus both length fields: 4 bytes for a body of 3, and
            // 6 for 200. The position check below shows that the stream then stands on the first
            // body byte.
            EXPECT_EQ(headers,
                      sizeofLength(sizeofObject(bodyLength)) + sizeofLength(bodyLength) + 2);
            EXPECT_EQ(streamPosition(&r.s), headers);
        }
    }
    // extraLength counts a payload appended after the wrap.
    const Bytes e = encode([](ByteStream* s) {
        writeByte(s, BER_SEQUENCE);
        writeLength(s, 0);
        return wrapObject(s, objectOuterTag(OBJECT_DATA), 130);
    });
    // The empty SEQUENCE takes 2 bytes and the payload 130, so the length is 132 = 0x84 in long
    // form. The payload itself is not written by the wrap.
    EXPECT_EQ(e, hex("67 8184 3000"));
}

TEST(Asn1Envelope, HeaderFailures) {
    struct Case {
        const char* input;
        // The type is reported as soon as the outer tag is recognised, even if the rest then
        // fails. It is 0 for a tag outside the range, as with 68 and 30.
        int type;
        int status;
    } cases[] = {
        {"6405 3003 020100", 5, STREAM_OK},
        {"6805 3003 020100", 0, STREAM_BAD_DATA},
        {"3005 3003 020100", 0, STREAM_BAD_DATA},
        {"6005 3103 020100", 1, STREAM_BAD_DATA},   // no SEQUENCE inside
        {"6001 3003 020100", 1, STREAM_BAD_DATA},   // SEQUENCE header outside the object
        {"6085 0000000005 30", 1, STREAM_BAD_DATA}, // five length bytes
        {"61", 2, STREAM_EMPTY},
        {"6105 30", 2, STREAM_EMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Reader r(hex(c.input));
        int type = -1, total = -1;
        const int result = readObjectHeader(&r.s, &type, &total);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(streamStatus(&r.s), c.status);
        if (c.status == STREAM_OK) {
            EXPECT_EQ(result, 4);
            // The total covers the outer header too: 2 + 5 = 7.
            EXPECT_EQ(total, 7);
        } else {
            // The result is the same for malformed and for truncated input; the stream status is
            // what tells them apart.
            EXPECT_EQ(result, STATUS_BAD_DATA);
        }
    }
}

// A stream opened without a length is bounded by the object once its header is read: nothing
// beyond the object's own bytes is read, however large the inner lengths claim to be.
TEST(Asn1Envelope, UnboundedStreamBecomesBoundedByTheObject) {
    // Object of 8 bytes, followed by bytes that must stay unread.
    const Bytes data = hex("6306 3004 0410 AABB 5555555555555555555555555555");
    ByteStream s;
    ASSERT_EQ(openMemoryReadStream(&s, data.data(), -1), STREAM_OK);
    int type = 0, total = 0;
    ASSERT_EQ(readObjectHeader(&s, &type, &total), 4);
    EXPECT_EQ(total, 8);
    // Eight bytes in the object less the four header bytes leaves 04 10 AA BB.
    EXPECT_EQ(streamRemaining(&s), 4);
    std::uint8_t buffer[32];
    int count = 0;
    EXPECT_EQ(readOctetString(&s, buffer, &count, 32, true), STREAM_EMPTY);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(detachStream(&s), STREAM_OK);

    // A header read from further into the stream bounds from where the object starts.
    const Bytes two = hex("99 6203 3001 07 EE");
    ASSERT_EQ(openMemoryReadStream(&s, two.data(), -1), STREAM_OK);
    EXPECT_EQ(readByte(&s), 0x99);
    ASSERT_EQ(readObjectHeader(&s, &type, &total), 4);
    EXPECT_EQ(readByte(&s), 0x07);
    EXPECT_EQ(readByte(&s), STREAM_EMPTY);
    EXPECT_EQ(detachStream(&s), STREAM_OK);
}

} // namespace
