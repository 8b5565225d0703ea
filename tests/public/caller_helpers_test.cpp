// tests/public/caller_helpers_test.cpp: the status texts, keys from a caller's buffer and the
// PKCS #7 padding helpers, through the shared library.
#include "tessera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

// The layouts docs/api.md lists (LP64), held here so that a change of a record shows up.
static_assert(sizeof(QueryInfo) == 208 && offsetof(QueryInfo, keyIdLength) == 200 &&
              offsetof(QueryInfo, keyFlags) == 204);
static_assert(sizeof(ObjectInfo) == 216 && offsetof(ObjectInfo, keyIdLength) == 104 &&
              offsetof(ObjectInfo, derivationHash) == 108 &&
              offsetof(ObjectInfo, parameters) == 120 && offsetof(ObjectInfo, ivLength) == 212);
// Size and offsets cannot tell int from another four-byte type such as unsigned, so the type is
// pinned separately.
static_assert(std::is_same_v<decltype(ObjectInfo::keyIdLength), int>);
static_assert(sizeof(KeysetEntry) == 56 && offsetof(KeysetEntry, creationTime) == 40 &&
              offsetof(KeysetEntry, userIdCount) == 48);
static_assert(sizeof(KeysetDatabaseSettings) == 16 &&
              offsetof(KeysetDatabaseSettings, queryTimeout) == 12);

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be read gives an empty vector and no error, so a caller has to notice that
// itself.
Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every STATUS_ value the header defines has a text of its own.
TEST(StatusText, EveryHeaderStatusHasItsOwnText) {
    const Bytes header = readAll(TESSERA_TEST_DATA "/../../include/tessera.h");
    const std::string text(header.begin(), header.end());
    // Holds the texts met so far; a second insert of the same text fails, which is how a shared
    // text is found.
    std::set<std::string> seen;
    int count = 0;
    std::istringstream lines(text);
    const std::string prefix = "#define STATUS_";
    for (std::string line; std::getline(lines, line);) {
        // Only a line that starts with the prefix counts, so an indented define or a mention in a
        // comment is passed over.
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        // #define STATUS_NAME (-123) or #define STATUS_OK 0, a comment perhaps after it
        std::istringstream fields(line.substr(8));
        std::string name, value;
        fields >> name >> value;
        // std::stoi cannot read "(-123)", so both parentheses go first. A comment behind the value
        // was already left out, as >> stops at the blank.
        value.erase(std::remove(value.begin(), value.end(), '('), value.end());
        value.erase(std::remove(value.begin(), value.end(), ')'), value.end());
        const int status = std::stoi(value);
        const char* words = cryptStatusText(status);
        ASSERT_NE(words, nullptr) << name;
        EXPECT_STRNE(words, "unknown status") << name << " (" << status << ") has no text";
        EXPECT_TRUE(seen.insert(words).second) << name << " shares its text: " << words;
        ++count;
    }
    // Without this, an unreadable header or a changed define style would leave the loop with
    // nothing to check and the test would pass.
    EXPECT_GT(count, 30) << "the header was not read";
    EXPECT_STREQ(cryptStatusText(STATUS_WRONG_KEY), "wrong key or pass phrase");
    // Positive numbers and negative ones without a status must all reach the common fallback text,
    // which the loop above relies on to spot a missing entry.
    for (int value : {1, -3, -9999, 12345})
        EXPECT_STREQ(cryptStatusText(value), "unknown status") << value;
}

// The key identifier of the first key a keyset gives, or "" with the status in *status.
std::string firstKeyId(int keyset, const char* passPhrase, int* status) {
    int context = 0;
    *status = cryptGetKeyEx(keyset, &context, KEYSET_GET_FIRST, passPhrase);
    // The status has been stored by now, so the caller can tell why the result is empty.
    if (*status != STATUS_OK) return "";
    QueryInfo q;
    // Stays empty if the query fails, even though *status is then STATUS_OK; callers therefore
    // check the string as well as the status.
    std::string id;
    if (cryptQueryContext(context, &q) == STATUS_OK)
        id.assign(reinterpret_cast<const char*>(q.keyId), static_cast<std::size_t>(q.keyIdLength));
    (void)cryptDestroyContext(context);
    // The identifier is raw bytes copied by length, zeros included, so it outlives the context
    // destroyed above.
    return id;
}

// Each key-file form read from memory gives the key the same file gives through a file keyset.
TEST(MemoryKeyset, EveryKeyFileFormGivesTheKeyItsFileGives) {
    const std::string dir = TESSERA_TEST_DATA "/keyfiles/";
    const std::string sets = TESSERA_TEST_DATA "/keysets/";
    struct Case {
        std::string path;
        int type;
        // Three kinds of argument occur: a null pointer, a real pass phrase and ARG_NONE_STRING.
        // Both keysets of a case get the same one, so a difference in the results can only come
        // from where the bytes were read.
        const char* passPhrase;
    } cases[] = {
        {dir + "pkcs8.pem", KEYSET_CERTIFICATE, nullptr},
        {dir + "pkcs1.pem", KEYSET_CERTIFICATE, nullptr},
        {dir + "pkcs8-encrypted.pem", KEYSET_CERTIFICATE, "fuzz"},
        {dir + "pkcs8-encrypted.der", KEYSET_CERTIFICATE, "fuzz"},
        {dir + "traditional-encrypted.pem", KEYSET_CERTIFICATE, "fuzz"},
        {dir + "spki.der", KEYSET_CERTIFICATE, ARG_NONE_STRING},
        {dir + "cert.pem", KEYSET_CERTIFICATE, ARG_NONE_STRING},
        {sets + "cert-rsa.der", KEYSET_CERTIFICATE, ARG_NONE_STRING},
        {sets + "pubring.pgp", KEYSET_KEYRING, ARG_NONE_STRING},
        {TESSERA_TEST_DATA "/keyrings/rnp-pgp263i/rsav3-p.asc", KEYSET_KEYRING, ARG_NONE_STRING},
        {TESSERA_TEST_DATA "/keyrings/rnp-pgp263i/rsav3-s.asc", KEYSET_KEYRING, "password"},
    };
    for (const Case& c : cases) {
        // Names the file in a failure message, as all cases share the same assertions.
        SCOPED_TRACE(c.path);
        const Bytes bytes = readAll(c.path);
        // readAll does not report a missing file, so it is caught here, before an empty buffer is
        // opened.
        ASSERT_FALSE(bytes.empty());
        int fileKeyset = 0, memoryKeyset = 0, fileStatus = 0, memoryStatus = 0;
        ASSERT_EQ(cryptExtKeysetOpen(&fileKeyset, c.path.c_str(), c.type), STATUS_OK);
        ASSERT_EQ(cryptKeysetOpenMemory(&memoryKeyset, bytes.data(), static_cast<int>(bytes.size()),
                                        c.type),
                  STATUS_OK);
        const std::string fromFile = firstKeyId(fileKeyset, c.passPhrase, &fileStatus);
        const std::string fromMemory = firstKeyId(memoryKeyset, c.passPhrase, &memoryStatus);
        // Equal statuses alone prove little, since both keysets could fail in the same way with
        // two empty identifiers. The check below for a non-empty identifier rules that out.
        EXPECT_EQ(memoryStatus, fileStatus);
        EXPECT_EQ(fromMemory, fromFile);
        EXPECT_FALSE(fromMemory.empty());
        EXPECT_EQ(cryptKeysetClose(fileKeyset), STATUS_OK);
        EXPECT_EQ(cryptKeysetClose(memoryKeyset), STATUS_OK);
    }
}

TEST(MemoryKeyset, CopiesTheBufferAndRefusesWhatIsNoKeyFile) {
    Bytes bytes = readAll(TESSERA_TEST_DATA "/keyfiles/pkcs8-encrypted.pem");
    int keyset = 0, status = 0;
    ASSERT_EQ(cryptKeysetOpenMemory(&keyset, bytes.data(), static_cast<int>(bytes.size()),
                                    KEYSET_CERTIFICATE),
              STATUS_OK);
    std::fill(bytes.begin(), bytes.end(), 0); // the keyset reads its own copy
    // The wrong phrase comes first to show that a failed attempt does not spoil the keyset: the
    // right phrase then works on the same handle.
    EXPECT_EQ(firstKeyId(keyset, "wrong", &status), "");
    EXPECT_EQ(status, STATUS_WRONG_KEY);
    EXPECT_NE(firstKeyId(keyset, "fuzz", &status), "");
    EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);

    const std::string junk = "neither a key nor a certificate";
    // Opening does not judge the content, so even junk gives a keyset; the refusal comes only when
    // a key is asked for.
    ASSERT_EQ(cryptKeysetOpenMemory(&keyset, junk.data(), static_cast<int>(junk.size()),
                                    KEYSET_CERTIFICATE),
              STATUS_OK);
    EXPECT_EQ(firstKeyId(keyset, nullptr, &status), "");
    EXPECT_EQ(status, STATUS_BAD_DATA);
    EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
}

TEST(Pkcs7Padding, PadsToTheNextWholeBlockAndUnpadsBack) {
    // The padding count is stored in one byte, hence 255 as the largest block size. The lengths
    // lie on and around the block boundaries.
    for (int blockSize : {1, 8, 16, 255})
        for (int n : {0, 1, 7, 8, 15, 16, 17, 100}) {
            SCOPED_TRACE(std::to_string(blockSize) + "/" + std::to_string(n));
            int padded = 0;
            // A null buffer asks only for the padded length, so a capacity of 0 is accepted here.
            ASSERT_EQ(cryptPadPkcs7(nullptr, n, 0, blockSize, &padded), STATUS_OK);
            // At least one byte is added, so a whole number of blocks grows by a full block: with
            // blocks of 16, 15 gives 16, 16 gives 32 and 17 gives 32.
            const int expected = (n / blockSize + 1) * blockSize;
            EXPECT_EQ(padded, expected);
            // The filler shows whether the padding was written: no combination here pads by 0xAA =
            // 170 bytes.
            Bytes buffer(static_cast<std::size_t>(padded), 0xAA);
            // One byte too few must be refused as a fault of the third argument. The next call
            // takes its capacity from `padded`, so that must still hold the full length after this
            // failure.
            EXPECT_EQ(cryptPadPkcs7(buffer.data(), n, padded - 1, blockSize, &padded),
                      STATUS_BAD_ARG3);
            ASSERT_EQ(cryptPadPkcs7(buffer.data(), n, padded, blockSize, &padded), STATUS_OK);
            for (int i = n; i < padded; ++i)
                EXPECT_EQ(buffer[static_cast<std::size_t>(i)], expected - n);
            // Starts at -1 so that an untouched result cannot pass for the valid length 0.
            int back = -1;
            ASSERT_EQ(cryptUnpadPkcs7(buffer.data(), padded, blockSize, &back), STATUS_OK);
            EXPECT_EQ(back, n);
        }
}

// Each defect of the padding is refused: a count of 0, one over the block size, and any padding
// byte that differs from the count, wherever it is.
TEST(Pkcs7Padding, RefusesEveryMalformedPadding) {
    const int blockSize = 16;
    // Gives back only the status; the length is of no interest for padding that must be refused.
    auto unpad = [&](const Bytes& b) {
        int n = -1;
        return cryptUnpadPkcs7(b.data(), static_cast<int>(b.size()), blockSize, &n);
    };
    Bytes block(32, 0x41);
    block[31] = 0;
    EXPECT_EQ(unpad(block), STATUS_BAD_DATA);
    // The buffer has 32 bytes and could hold 17 of padding, so this shows that the limit is the
    // block size and not the buffer.
    block[31] = 17;
    EXPECT_EQ(unpad(block), STATUS_BAD_DATA);
    // Starts at 2, because a count of 1 has no other padding byte to damage. `at` stops before 31,
    // the count byte itself: for a count of 3, bytes 29 to 31 hold 3 and the damage goes to 29,
    // then 30.
    for (int count = 2; count <= blockSize; ++count)
        for (int at = 32 - count; at < 31; ++at) {
            Bytes b(32, 0x41);
            for (int i = 32 - count; i < 32; ++i)
                b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(count);
            // Changes the lowest bit, the smallest possible difference: 3 becomes 2, and 16
            // becomes 17.
            b[static_cast<std::size_t>(at)] ^= 0x01;
            EXPECT_EQ(unpad(b), STATUS_BAD_DATA) << count << " at " << at;
        }
    // A full block of padding is right; the byte before it is data, whatever it holds.
    Bytes full(32, 16);
    full[15] = 0;
    int n = -1;
    EXPECT_EQ(cryptUnpadPkcs7(full.data(), 32, blockSize, &n), STATUS_OK);
    EXPECT_EQ(n, 16);
    // A length that is not a whole number of blocks is the caller's error, not bad padding.
    EXPECT_EQ(cryptUnpadPkcs7(full.data(), 31, blockSize, &n), STATUS_BAD_ARG2);
    // Padded data has at least one block, so an empty input is refused as well, although 0 is a
    // multiple of 16.
    EXPECT_EQ(cryptUnpadPkcs7(full.data(), 0, blockSize, &n), STATUS_BAD_ARG2);
}

} // namespace
