// The encrypted file format (envelope/fileformat*.cpp): round trips, and every change to a file
// refused with only checked plaintext released.
#include "envelope/fileformat.h"
#include "envelope/fileformat_internal.h"
#include "envelope/fileformat_testing.h"
#include "tessera.h"
#include "tools/demo_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using fileformat::Bytes;

constexpr int kChunkLog2 = 10;
constexpr std::size_t kChunk = 1 << kChunkLog2, kTag = 32;
constexpr int kMain = ALGO_AES; // the default cipher
constexpr std::size_t kBlock = 16;

int loadDemoKey(bool publicOnly, int* context) {
    return demo::loadKey(publicOnly, context);
}

class TestKeys : public fileformat::KeyFinder {
  public:
    std::string phrase = "correct horse";
    bool withKey = true, unauthenticated = true;
    int warnings = 0, phraseRequests = 0;
    bool passPhrase(std::string* out) override {
        ++phraseRequests;
        *out = phrase;
        return true;
    }
    int privateKey(const unsigned char*, int, int* context) override {
        return loadDemoKey(false, context);
    }
    bool havePrivateKeys() const override { return withKey; }
    void warn(const std::string&) override { ++warnings; }
    bool allowUnauthenticated() const override { return unauthenticated; }
};

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
    return b;
}

struct Made {
    Bytes file;
    std::size_t headerEnd = 0; // header and header tag
};

fileformat::Outcome encrypt(const Bytes& plain, Made* made, int algorithm, int mode,
                            bool rsa = true, const std::string* phrase = nullptr, int threads = 2,
                            int chunkLog2 = kChunkLog2) {
    int key = 0;
    EXPECT_EQ(loadDemoKey(true, &key), STATUS_OK);
    fileformat::EncryptSettings settings;
    settings.algorithm = algorithm;
    settings.mode = mode;
    settings.chunkLog2 = chunkLog2;
    settings.macThreads = threads;
    if (rsa) settings.publicKeys.push_back(key);
    settings.passPhrase = phrase;
    fileformat::MemorySource in(plain.data(), plain.size());
    fileformat::MemorySink out;
    fileformat::Outcome o = fileformat::encryptStream(settings, in, out);
    (void)cryptDestroyContext(key);
    made->file = out.bytes;
    return o;
}

// How the reader meets its input: as a pipe, front to back, or as a regular file, whose chunks
// every worker reads for itself at their offsets; or pushed in pieces into a library envelope
// (cryptEnvelope*), which runs the same reader on a thread of its own.
enum class Reading { stream, offsets, pushed };
const Reading kReadings[] = {Reading::stream, Reading::offsets};
const char* readingName(Reading r) {
    return r == Reading::stream ? "stream" : r == Reading::offsets ? "offsets" : "pushed";
}

// How it meets its output: written in order (standard output, a pipe), or at offsets (the
// tool's temporary file, renamed only once everything verified), where the workers write the
// chunks they decrypted themselves, in any order.
enum class Writing { inOrder, offsets };
const Writing kWritings[] = {Writing::inOrder, Writing::offsets};
const char* writingName(Writing w) {
    return w == Writing::inOrder ? "in order" : "at offsets";
}

// Through the envelope exports, with TestKeys' pass phrase and the demo key; the outcome as the
// tool reads it from the result.
fileformat::Outcome decryptPushed(const Bytes& file, Bytes* plain, int threads) {
    int h = 0, key = 0;
    EXPECT_EQ(loadDemoKey(false, &key), STATUS_OK);
    EXPECT_EQ(cryptEnvelopeCreate(&h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
    EXPECT_EQ(cryptEnvelopeAddPassPhrase(h, "correct horse", 13), STATUS_OK);
    EXPECT_EQ(cryptEnvelopeAddPrivateKey(h, key), STATUS_OK);
    EXPECT_EQ(cryptEnvelopeSetOption(h, ENVELOPE_OPTION_WORKERS, threads), STATUS_OK);
    plain->clear();
    unsigned char piece[3000];
    auto pull = [&] {
        for (int copied = 1; copied != 0;) {
            EXPECT_EQ(cryptEnvelopePull(h, piece, sizeof piece, &copied), STATUS_OK);
            plain->insert(plain->end(), piece, piece + copied);
        }
    };
    int status = STATUS_OK;
    for (std::size_t at = 0; status == STATUS_OK && at < file.size(); at += 777) {
        status = cryptEnvelopePush(h, file.data() + at,
                                   static_cast<int>(std::min<std::size_t>(777, file.size() - at)));
        pull();
    }
    if (status == STATUS_OK) status = cryptEnvelopeFinish(h);
    pull();
    EnvelopeResult r;
    EXPECT_EQ(cryptEnvelopeGetResult(h, &r), STATUS_OK);
    EXPECT_EQ(r.status, status);
    fileformat::Outcome o;
    o.written = static_cast<unsigned long long>(r.written);
    o.message = r.message;
    o.cause = r.cause;
    const bool refused = r.cause >= ENVELOPE_CAUSE_CHANGED && r.cause <= ENVELOPE_CAUSE_MALFORMED;
    o.exitCode = status == STATUS_OK ? 0 : refused ? 1 : 2;
    EXPECT_EQ(cryptEnvelopeDestroy(h), STATUS_OK);
    (void)cryptDestroyContext(key);
    return o;
}

fileformat::Outcome decrypt(const Bytes& file, Bytes* plain, TestKeys* keys = nullptr,
                            int threads = 0, Reading reading = Reading::offsets,
                            Writing writing = Writing::inOrder) {
    if (reading == Reading::pushed) return decryptPushed(file, plain, threads);
    TestKeys local;
    fileformat::MemorySource in(file.data(), file.size(), reading == Reading::offsets);
    fileformat::MemorySink out;
    out.offsets = writing == Writing::offsets;
    fileformat::Outcome o =
        fileformat::decryptStream(in, keys != nullptr ? *keys : local, out, threads);
    *plain = out.bytes;
    return o;
}

struct CipherCase {
    const char* name;
    int algorithm, mode;
};
const CipherCase kCiphers[] = {
    {"aes-cbc", ALGO_AES, MODE_CBC},
    {"aes-ecb", ALGO_AES, MODE_ECB},
    {"aes-cfb", ALGO_AES, MODE_CFB},
    {"blowfish-cbc", ALGO_BLOWFISH, MODE_CBC},
    {"3des-pcbc", ALGO_3DES, MODE_PCBC},
    {"des-ofb", ALGO_DES, MODE_OFB},
    {"rc4", ALGO_RC4, MODE_STREAM},
    {"idea-cfb", ALGO_IDEA, MODE_CFB},
    {"mdcshs-cfb", ALGO_MDCSHS, MODE_CFB},
    {"aes-gcm", ALGO_AES_GCM, MODE_AEAD},
    {"chacha20-poly1305", ALGO_CHACHA20_POLY1305, MODE_AEAD},
    {"xchacha20-poly1305", ALGO_XCHACHA20_POLY1305, MODE_AEAD},
};

TEST(FileFormat, RoundTripsEveryCipherSizeAndThreadCount) {
    const std::size_t sizes[] = {
        0, 1, 15, kChunk - 1, kChunk, kChunk + 1, 8 * kChunk, 8 * kChunk + 1, 17 * kChunk + 5};
    for (const CipherCase& c : kCiphers) {
        if (cryptModeAvailable(c.algorithm, c.mode) != STATUS_OK) continue;
        for (std::size_t size : sizes) {
            for (int threads : {0, 1, 3}) {
                const Bytes plain = pattern(size);
                Made m;
                ASSERT_EQ(encrypt(plain, &m, c.algorithm, c.mode, true, nullptr, threads).exitCode,
                          0);
                for (Reading reading : kReadings) {
                    for (Writing writing : kWritings) {
                        SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(size) +
                                     " threads " + std::to_string(threads) + " " +
                                     readingName(reading) + ", written " + writingName(writing));
                        Bytes back;
                        const fileformat::Outcome o =
                            decrypt(m.file, &back, nullptr, threads, reading, writing);
                        ASSERT_EQ(o.exitCode, 0) << o.message;
                        EXPECT_EQ(back, plain);
                        EXPECT_EQ(o.written, plain.size());
                    }
                }
            }
        }
    }
}

// The files of both versions: 2 (a cipher, then HMAC-SHA-256) and 3 (an AEAD).
const CipherCase kFormats[] = {{"v2_aes_cbc", ALGO_AES, MODE_CBC},
                               {"v3_aes_gcm", ALGO_AES_GCM, MODE_AEAD},
                               {"v3_xchacha", ALGO_XCHACHA20_POLY1305, MODE_AEAD}};

// A chunk's tag in a file of the cipher's version.
std::size_t tagOf(int algorithm) {
    return fileformat::isAead(algorithm) ? 16 : kTag;
}

// Every case through either way of reading and of writing, in both versions.
class Tamper : public ::testing::TestWithParam<std::tuple<Reading, Writing, CipherCase>> {
  protected:
    // 3.5 chunks: frames 0..2 full, frame 3 the last (padded to a block multiple in version 2).
    Bytes plain = pattern(3 * kChunk + 500);
    Made m;
    std::size_t frame[4] = {}, lastLength = 0, tag = kTag;
    int threads = 0; // tag workers of the reader
    void SetUp() override {
        const CipherCase& c = std::get<2>(GetParam());
        tag = tagOf(c.algorithm);
        ASSERT_EQ(encrypt(plain, &m, c.algorithm, c.mode).exitCode, 0);
        lastLength = (c.mode == MODE_AEAD ? 500 : (500 / kBlock + 1) * kBlock) + tag;
        frame[3] = m.file.size() - lastLength;
        for (int i = 2; i >= 0; --i) frame[i] = frame[i + 1] - (kChunk + tag);
        m.headerEnd = frame[0];
        Bytes back;
        ASSERT_EQ(decrypt(m.file, &back).exitCode, 0);
        ASSERT_EQ(back, plain);
    }
    Reading reading() const { return std::get<0>(GetParam()); }
    Writing writing() const { return std::get<1>(GetParam()); }
    // Refused with exit 1, releasing exactly the first `released` bytes of the plaintext. Written
    // at offsets, chunks after the failure may have been written too: the tool's temporary file
    // is removed whole, so only the count of those that verified in order stands.
    void refused(const Bytes& file, std::size_t released, const std::string& what,
                 const char* says = nullptr) {
        Bytes back;
        const fileformat::Outcome o = decrypt(file, &back, nullptr, threads, reading(), writing());
        EXPECT_EQ(o.exitCode, 1) << what << ": " << o.message;
        EXPECT_EQ(o.written, released) << what;
        if (writing() == Writing::inOrder) {
            EXPECT_EQ(back.size(), released) << what;
            EXPECT_TRUE(std::equal(back.begin(), back.end(), plain.begin())) << what;
        }
        if (says != nullptr) {
            EXPECT_NE(o.message.find(says), std::string::npos) << what << ": " << o.message;
        }
    }
    Bytes frameBytes(int i) const {
        const std::size_t end = i == 3 ? m.file.size() : frame[i + 1];
        return Bytes(m.file.begin() + static_cast<long>(frame[i]),
                     m.file.begin() + static_cast<long>(end));
    }
    Bytes assemble(std::initializer_list<int> frames) const {
        Bytes f(m.file.begin(), m.file.begin() + static_cast<long>(m.headerEnd));
        for (int i : frames) {
            const Bytes b = frameBytes(i);
            f.insert(f.end(), b.begin(), b.end());
        }
        return f;
    }
};

TEST_P(Tamper, EveryByteOfTheHeaderAndOfTheFirstAndLastChunk) {
    auto flipRange = [&](std::size_t from, std::size_t to, std::size_t released) {
        for (std::size_t at = from; at < to; ++at) {
            Bytes f = m.file;
            f[at] ^= 0x01;
            refused(f, released, "bit flipped at " + std::to_string(at));
            if (HasFailure()) return;
        }
    };
    flipRange(0, m.headerEnd, 0);
    flipRange(frame[0], frame[1], 0);
    flipRange(frame[3], m.file.size(), 3 * kChunk);
}

TEST_P(Tamper, ChunksMovedRepeatedOrRemoved) {
    threads = 2;
    struct Case {
        const char* what;
        std::initializer_list<int> frames;
        std::size_t released;
        const char* says;
    };
    const Case cases[] = {
        {"0 and 1 swapped", {1, 0, 2, 3}, 0, "chunk 0"},
        {"1 and 2 swapped", {0, 2, 1, 3}, kChunk, "chunk 1"},
        {"2 and the last swapped", {0, 1, 3, 2}, 2 * kChunk, "chunk 2"},
        {"1 repeated", {0, 1, 1, 2, 3}, 2 * kChunk, "chunk 2"},
        {"the last repeated", {0, 1, 2, 3, 3}, 3 * kChunk, "chunk 3"},
        {"0 removed", {1, 2, 3}, 0, "chunk 0"},
        {"1 removed", {0, 2, 3}, kChunk, "chunk 1"},
        {"the last removed", {0, 1, 2}, 2 * kChunk, "truncated"},
        {"all removed", {}, 0, "truncated"},
    };
    for (const Case& c : cases) refused(assemble(c.frames), c.released, c.what, c.says);
}

TEST_P(Tamper, TruncatedAnywhere) {
    for (std::size_t n = 0; n < m.file.size(); ++n) {
        const Bytes f(m.file.begin(), m.file.begin() + static_cast<long>(n));
        // Whole chunks before the cut are released; a cut past the magic and version but in the
        // header, or at a chunk boundary, names the truncation.
        std::size_t released = 0;
        for (int i = 0; i < 3; ++i)
            if (n >= frame[i + 1] + 1) released = (i + 1) * kChunk;
        const bool boundary = n == frame[1] || n == frame[2] || n == frame[3];
        refused(f, released, "cut at " + std::to_string(n),
                boundary || (n > 8 && n < m.headerEnd) ? "truncated" : nullptr);
        if (HasFailure()) return;
    }
}

TEST_P(Tamper, DataAppended) {
    threads = 2;
    const Bytes tails[] = {Bytes(1, 0), Bytes(tag, 0x55), frameBytes(3), frameBytes(1),
                           Bytes(kChunk + tag + 7, 0)};
    for (const Bytes& tail : tails) {
        Bytes f = m.file;
        f.insert(f.end(), tail.begin(), tail.end());
        refused(f, 3 * kChunk, "appended " + std::to_string(tail.size()) + " bytes");
    }
    // Appended to an empty file's only chunk.
    Made empty;
    ASSERT_EQ(encrypt({}, &empty, std::get<2>(GetParam()).algorithm, std::get<2>(GetParam()).mode)
                  .exitCode,
              0);
    empty.file.push_back(0);
    Bytes back;
    EXPECT_EQ(decrypt(empty.file, &back, nullptr, threads, reading(), writing()).exitCode, 1);
    if (writing() == Writing::inOrder) {
        EXPECT_TRUE(back.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Tamper,
    ::testing::Combine(::testing::ValuesIn(kReadings), ::testing::ValuesIn(kWritings),
                       ::testing::ValuesIn(kFormats)),
    [](const ::testing::TestParamInfo<std::tuple<Reading, Writing, CipherCase>>& i) {
        std::string name = std::string(readingName(std::get<0>(i.param))) + "_" +
                           writingName(std::get<1>(i.param)) + "_" + std::get<2>(i.param).name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// The same table through the library's envelope exports.
INSTANTIATE_TEST_SUITE_P(
    Envelope, Tamper,
    ::testing::Combine(::testing::Values(Reading::pushed), ::testing::Values(Writing::inOrder),
                       ::testing::ValuesIn(kFormats)),
    [](const ::testing::TestParamInfo<std::tuple<Reading, Writing, CipherCase>>& i) {
        return std::string("pushed_") + std::get<2>(i.param).name;
    });

// The pass-phrase entry: kind 1, salt length, salt, log2 N, r, p (4 bytes each).
TEST(FileFormatPassPhrase, CostLoweredOrRaisedIsRefused) {
    const std::string phrase = "correct horse";
    const Bytes plain = pattern(2 * kChunk + 3);
    Made m;
    ASSERT_EQ(encrypt(plain, &m, kMain, MODE_CBC, false, &phrase).exitCode, 0);
    const std::size_t entry = 14; // after magic, version, cipher, mode, key length, chunk, count
    ASSERT_EQ(m.file[entry], 1);
    const std::size_t salt = m.file[entry + 1], logN = entry + 2 + salt, r = logN + 1, p = r + 4;
    ASSERT_EQ(m.file[logN], 16);
    TestKeys keys;
    Bytes back;
    ASSERT_EQ(decrypt(m.file, &back, &keys).exitCode, 0);
    EXPECT_EQ(back, plain);

    struct Case {
        const char* what;
        std::size_t at;
        unsigned char value;
        bool asksPhrase; // within the bounds: derived, then found wrong
    };
    const Case cases[] = {
        {"log2 N lowered", logN, 15, false}, {"log2 N raised past the ceiling", logN, 21, false},
        {"r lowered", r + 3, 7, false},      {"r raised past the ceiling", r + 3, 17, false},
        {"p zero", p + 3, 0, false},         {"p raised past the ceiling", p + 3, 17, false},
        {"log2 N raised", logN, 17, true},
    };
    for (const Case& c : cases) {
        Bytes f = m.file;
        f[c.at] = c.value;
        TestKeys k;
        const fileformat::Outcome o = decrypt(f, &back, &k);
        EXPECT_EQ(o.exitCode, 1) << c.what << ": " << o.message;
        EXPECT_TRUE(back.empty()) << c.what;
        EXPECT_EQ(k.phraseRequests, c.asksPhrase ? 1 : 0) << c.what;
    }
    TestKeys wrong;
    wrong.phrase = "wrong horse";
    const fileformat::Outcome o = decrypt(m.file, &back, &wrong);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.message.find("wrong pass phrase"), std::string::npos) << o.message;
}

// A salt length outside 16..64 is refused before the salt is read.
TEST(FileFormatPassPhrase, SaltLengthOutsideItsRange) {
    const std::string phrase = "correct horse";
    Made m;
    ASSERT_EQ(encrypt(pattern(10), &m, kMain, MODE_CBC, false, &phrase).exitCode, 0);
    const std::size_t saltLength = 15; // after the entry's kind
    ASSERT_EQ(m.file[saltLength], 32);
    for (int length : {0, 15, 65, 255}) {
        Bytes f = m.file;
        f[saltLength] = static_cast<unsigned char>(length);
        Bytes back;
        TestKeys keys;
        const fileformat::Outcome o = decrypt(f, &back, &keys);
        EXPECT_EQ(o.exitCode, 1) << length << ": " << o.message;
        EXPECT_NE(o.message.find("salt of impossible length"), std::string::npos)
            << length << ": " << o.message;
        EXPECT_EQ(keys.phraseRequests, 0) << length;
    }
}

TEST(FileFormatPassPhrase, AcceptedCosts) {
    struct Case {
        int logN;
        std::uint32_t r, p;
        bool ok;
    };
    const Case cases[] = {{16, 8, 1, true},   {15, 8, 1, false},  {16, 7, 1, false},
                          {16, 8, 0, false},  {20, 8, 1, true},   {21, 8, 1, false},
                          {20, 16, 1, false}, {18, 8, 16, false}, {16, 8, 16, true},
                          {16, 17, 1, false}, {63, 8, 1, false}}; // at 63 the products wrap
    for (const Case& c : cases)
        EXPECT_EQ(fileformat::scryptAcceptable({c.logN, c.r, c.p}), c.ok)
            << c.logN << " " << c.r << " " << c.p;
}

// A header of many costly pass-phrase entries: one pass phrase is tried against at most one
// ceiling entry's work beyond the first derivation, and a header asking for more is refused
// before the second derivation is entered.
TEST(FileFormatPassPhrase, TotalWorkOfOneFileIsBounded) {
    const std::string phrase = "correct horse";
    Made m;
    ASSERT_EQ(encrypt(pattern(10), &m, kMain, MODE_CBC, false, &phrase).exitCode, 0);
    const std::size_t entry = 14, salt = m.file[entry + 1], costAt = entry + 2 + salt;
    const std::size_t objectLength = (std::size_t{m.file[costAt + 9]} << 8) | m.file[costAt + 10];
    const std::size_t entryEnd = costAt + 11 + objectLength;
    const Bytes first(m.file.begin() + static_cast<long>(entry),
                      m.file.begin() + static_cast<long>(entryEnd));
    // The entry again with p = 2: 2^20 units of N r p, twice the first's.
    Bytes doubled = first;
    doubled[2 + salt + 8] = 2;
    const auto header = [&](std::size_t more) {
        Bytes f(m.file.begin(), m.file.begin() + static_cast<long>(entry));
        f[13] = static_cast<unsigned char>(1 + more);
        f.insert(f.end(), first.begin(), first.end());
        for (std::size_t i = 0; i < more; ++i) f.insert(f.end(), doubled.begin(), doubled.end());
        f.insert(f.end(), m.file.begin() + static_cast<long>(entryEnd), m.file.end());
        return f;
    };
    struct Case {
        const char* what;
        std::size_t more;
        long derivations;
        const char* message;
    };
    const Case cases[] = {
        // 31 x 2^20 units after the first: far over one entry's worth (2^24).
        {"31 costly entries after the first", 31, 1, "more work than one file may"},
        // 17 x 2^20: just over.
        {"17 costly entries after the first", 17, 1, "more work than one file may"},
        // 2^20 after the first: tried, and the pass phrase found wrong in both.
        {"one costly entry after the first", 1, 2, "wrong pass phrase"},
    };
    for (const Case& c : cases) {
        TestKeys keys;
        keys.phrase = "wrong horse";
        Bytes back;
        const long before = fileformat::testing::scryptDerivations.load();
        const fileformat::Outcome o = decrypt(header(c.more), &back, &keys);
        EXPECT_EQ(fileformat::testing::scryptDerivations.load() - before, c.derivations) << c.what;
        EXPECT_EQ(o.exitCode, 1) << c.what;
        EXPECT_NE(o.message.find(c.message), std::string::npos) << c.what << ": " << o.message;
        EXPECT_TRUE(back.empty()) << c.what;
    }
}

// Each segment of the payload has its own key: equal plaintext chunks under ECB give equal
// ciphertext within a segment and different ciphertext across one.
TEST(FileFormat, EverySegmentHasItsOwnKey) {
    const int saved = fileformat::testing::segmentLog2;
    fileformat::testing::segmentLog2 = kChunkLog2 + 2; // four chunks a segment
    const Bytes plain(10 * kChunk, 0);
    Made m;
    ASSERT_EQ(encrypt(plain, &m, kMain, MODE_ECB).exitCode, 0);
    Bytes back;
    EXPECT_EQ(decrypt(m.file, &back).exitCode, 0);
    EXPECT_EQ(back, plain);
    fileformat::testing::segmentLog2 = saved;
    const std::size_t lastFrame = kBlock + kTag;
    auto ct = [&](std::size_t chunk) {
        const std::size_t start = m.file.size() - lastFrame - (10 - chunk) * (kChunk + kTag);
        return Bytes(m.file.begin() + static_cast<long>(start),
                     m.file.begin() + static_cast<long>(start + kBlock));
    };
    EXPECT_EQ(ct(0), ct(3));
    EXPECT_NE(ct(0), ct(4));
    EXPECT_EQ(ct(4), ct(7));
    EXPECT_NE(ct(4), ct(8));
    // A reader keyed for one segment throughout reads the first segment and no chunk after it.
    // Its exit status is left alone: the last chunk's padding, opened under the wrong key, is
    // valid by chance about once in 256 files.
    (void)decrypt(m.file, &back);
    ASSERT_GE(back.size(), 5 * kChunk);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 4 * kChunk, back.begin()));
    EXPECT_NE(Bytes(back.begin() + 4 * kChunk, back.begin() + 5 * kChunk), Bytes(kChunk, 0));
}

TEST(FileFormat, WriteFailuresAreReportedWithTheirCause) {
    const Bytes plain = pattern(5 * kChunk);
    Made m;
    ASSERT_EQ(encrypt(plain, &m, kMain, MODE_CBC).exitCode, 0);
    TestKeys keys;
    fileformat::MemorySource in(m.file.data(), m.file.size());
    fileformat::MemorySink out;
    out.limit = 2 * kChunk + 10;
    const fileformat::Outcome o = fileformat::decryptStream(in, keys, out, 1);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_NE(o.message.find("no space left on device"), std::string::npos) << o.message;
    EXPECT_EQ(o.written, 2 * kChunk);
}

TEST(FileFormat, MissingKeysAndForeignFiles) {
    const Bytes plain = pattern(100);
    Made m;
    ASSERT_EQ(encrypt(plain, &m, kMain, MODE_CBC).exitCode, 0);
    TestKeys none;
    none.withKey = false;
    Bytes back;
    EXPECT_EQ(decrypt(m.file, &back, &none).exitCode, 2); // a usage problem: no --key
    const Bytes foreign = {'h', 'e', 'l', 'l', 'o', '\n'};
    EXPECT_EQ(decrypt(foreign, &back).exitCode, 1);
    EXPECT_EQ(decrypt({}, &back).exitCode, 1);
    Bytes future = m.file;
    future[7] = 4; // a later format version
    const fileformat::Outcome o = decrypt(future, &back);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.message.find("version 4"), std::string::npos) << o.message;
}

} // namespace

namespace {

// Header fields outside their ranges are refused before anything is sized by them.
TEST(FileFormat, HeaderFieldsOutOfRange) {
    Made aes, blowfish; // Blowfish takes keys longer than any the file's keys can give
    ASSERT_EQ(encrypt(pattern(10), &aes, kMain, MODE_CBC).exitCode, 0);
    ASSERT_EQ(encrypt(pattern(10), &blowfish, ALGO_BLOWFISH, MODE_CBC).exitCode, 0);
    struct Case {
        std::size_t at;
        unsigned char value;
        const char* says;
        const Made* in = nullptr; // AES unless given
    };
    const Case cases[] = {
        {12, 9, "chunk size"},      {12, 21, "chunk size"},      {12, 63, "chunk size"},
        {13, 0, "recipient count"}, {13, 33, "recipient count"}, {14, 3, "unknown kind"},
        {11, 0, "cipher"},          {8, 0x7F, "cipher"},         {10, 0x64, "cipher"},
        {11, 15, "cipher"},         {11, 33, "cipher"},          {11, 65, "cipher", &blowfish},
        {15, 0x10, "key object"},   {15, 0xFF, "key object"},
    };
    for (const Case& c : cases) {
        Bytes f = (c.in != nullptr ? c.in : &aes)->file;
        f[c.at] = c.value;
        Bytes back;
        const fileformat::Outcome o = decrypt(f, &back);
        EXPECT_EQ(o.exitCode, 1) << c.at << ": " << o.message;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << c.at << ": " << o.message;
        EXPECT_TRUE(back.empty());
    }
}

// A file of the first format (a key object, a data header, the ciphertext; no MAC) whose
// payload ends as given: only a well-formed padding is accepted, and nothing of a payload that
// fails is released.
TEST(FileFormat, FirstFormatPaddingIsChecked) {
    const std::string phrase = "correct horse";
    auto firstFormat = [&](const Bytes& payload, int statedLength, bool foreignHeader) {
        int kek = 0, session = 0, other = 0, n = 0, h = 0;
        EXPECT_EQ(cryptCreateContextEx(&kek, ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER), STATUS_OK);
        EXPECT_EQ(
            cryptDeriveKeyEx(kek, phrase.data(), static_cast<int>(phrase.size()), ALGO_SHA, 100),
            STATUS_OK);
        EXPECT_EQ(cryptCreateContextEx(&session, ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER), STATUS_OK);
        EXPECT_EQ(cryptDeriveKeyEx(session, "session", 7, ALGO_SHA, 100), STATUS_OK);
        EXPECT_EQ(cryptCreateContextEx(&other, ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER), STATUS_OK);
        EXPECT_EQ(cryptDeriveKeyEx(other, "another", 7, ALGO_SHA, 100), STATUS_OK);
        Bytes file(1024), header(256), data = payload;
        EXPECT_EQ(cryptExportKey(file.data(), &n, kek, session), STATUS_OK);
        file.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(
            cryptExportObjectEx(header.data(), &h, OBJECT_ENCRYPTED_DATA, statedLength, session),
            STATUS_OK);
        if (foreignHeader) {
            EXPECT_EQ(
                cryptExportObjectEx(header.data(), &h, OBJECT_ENCRYPTED_DATA, statedLength, other),
                STATUS_OK);
        }
        EXPECT_EQ(cryptEncrypt(session, data.data(), static_cast<int>(data.size())), STATUS_OK);
        file.insert(file.end(), header.begin(), header.begin() + h);
        file.insert(file.end(), data.begin(), data.end());
        (void)cryptDestroyContext(kek);
        (void)cryptDestroyContext(session);
        (void)cryptDestroyContext(other);
        return file;
    };
    auto ending = [](std::size_t data, std::initializer_list<unsigned char> padding) {
        Bytes b = pattern(data);
        b.insert(b.end(), padding);
        return b;
    };
    struct Case {
        const char* what;
        Bytes payload;
        int stated;       // the data header's payload length; 0: the payload's
        std::size_t kept; // plaintext bytes; SIZE_MAX: refused
        const char* says;
        bool foreignHeader = false; // the data header made under another key
    };
    const std::size_t refused = SIZE_MAX;
    const Case cases[] = {
        {"three bytes of padding", ending(13, {3, 3, 3}), 0, 13, nullptr},
        {"a whole block of padding", ending(8, {8, 8, 8, 8, 8, 8, 8, 8}), 0, 8, nullptr},
        {"a zero padding byte", ending(15, {0}), 0, refused, "bad padding"},
        {"padding longer than a block", ending(7, {9, 9, 9, 9, 9, 9, 9, 9, 9}), 0, refused,
         "bad padding"},
        {"the first padding byte differs", ending(13, {2, 3, 3}), 0, refused, "bad padding"},
        {"a middle padding byte differs", ending(13, {3, 4, 3}), 0, refused, "bad padding"},
        {"a payload not of whole blocks", ending(13, {3, 3, 3}), 15, refused, "truncated"},
        {"a payload cut short", ending(13, {3, 3, 3}), 24, refused, "truncated"},
        {"a data header of another key", ending(13, {3, 3, 3}), 0, refused, "does not fit the key",
         true},
    };
    for (const Case& c : cases) {
        const Bytes file =
            firstFormat(c.payload, c.stated != 0 ? c.stated : static_cast<int>(c.payload.size()),
                        c.foreignHeader);
        Bytes back;
        TestKeys keys;
        const fileformat::Outcome o = decrypt(file, &back, &keys);
        EXPECT_EQ(keys.warnings, 1) << c.what;
        if (c.kept == refused) {
            EXPECT_EQ(o.exitCode, 1) << c.what << ": " << o.message;
            EXPECT_NE(o.message.find(c.says), std::string::npos) << c.what << ": " << o.message;
            EXPECT_TRUE(back.empty()) << c.what;
        } else {
            EXPECT_EQ(o.exitCode, 0) << c.what << ": " << o.message;
            EXPECT_EQ(back, Bytes(c.payload.begin(), c.payload.begin() + static_cast<long>(c.kept)))
                << c.what;
        }
    }
    // Unless asked for, a well-formed file of the first format is refused before any key is
    // looked for, and nothing of it is released.
    TestKeys strict;
    strict.unauthenticated = false;
    Bytes back;
    const Bytes& good = cases[0].payload;
    const fileformat::Outcome o =
        decrypt(firstFormat(good, static_cast<int>(good.size()), false), &back, &strict);
    EXPECT_EQ(o.exitCode, 1) << o.message;
    EXPECT_NE(o.message.find("--allow-unauthenticated"), std::string::npos) << o.message;
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(strict.phraseRequests, 0);
}

// Key objects that do not fit their entry are refused by name, before any key is tried (the
// header tag would refuse them too, but only after the object had been opened).
TEST(FileFormat, KeyObjectsThatDoNotFitTheirEntry) {
    const std::string phrase = "correct horse";
    Made pass, rsa;
    ASSERT_EQ(encrypt(pattern(10), &pass, kMain, MODE_CBC, false, &phrase).exitCode, 0);
    ASSERT_EQ(encrypt(pattern(10), &rsa, kMain, MODE_CBC).exitCode, 0);
    // The first entry starts at 14: an RSA entry's object length follows its kind, a pass-phrase
    // entry's follows the kind, salt length, salt and cost.
    const std::size_t rsaAt = 15, passAt = 14 + 2 + 32 + 9;
    auto lengthAt = [](const Bytes& f, std::size_t at) {
        return static_cast<std::size_t>(f[at] << 8 | f[at + 1]);
    };
    auto objectOf = [&](const Bytes& f, std::size_t at) {
        const auto from = f.begin() + static_cast<long>(at + 2);
        return Bytes(from, from + static_cast<long>(lengthAt(f, at)));
    };
    auto withObject = [&](const Bytes& f, std::size_t at, const Bytes& object) {
        Bytes g(f.begin(), f.begin() + static_cast<long>(at));
        g.push_back(static_cast<unsigned char>(object.size() >> 8));
        g.push_back(static_cast<unsigned char>(object.size()));
        g.insert(g.end(), object.begin(), object.end());
        g.insert(g.end(), f.begin() + static_cast<long>(at + 2 + lengthAt(f, at)), f.end());
        return g;
    };
    // The file key (an AES-256 key) wrapped under a key-encryption cipher of another kind.
    auto wrappedUnder = [](int algorithm, int mode) {
        const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31};
        int kek = 0, session = 0, length = 0;
        Bytes object(1024);
        EXPECT_EQ(cryptCreateContextEx(&kek, algorithm, mode, ARG_NO_PARAMETER), STATUS_OK);
        EXPECT_EQ(cryptDeriveKeyEx(kek, "correct horse", 13, ALGO_SHA, 100), STATUS_OK);
        EXPECT_EQ(cryptCreateContextEx(&session, ALGO_AES, MODE_ECB, ARG_NO_PARAMETER), STATUS_OK);
        EXPECT_EQ(cryptLoadContext(session, key, 32), STATUS_OK);
        EXPECT_EQ(cryptExportKey(object.data(), &length, kek, session), STATUS_OK);
        (void)cryptDestroyContext(kek);
        (void)cryptDestroyContext(session);
        object.resize(static_cast<std::size_t>(length));
        return object;
    };
    // A file key of another kind wrapped for the demo key.
    auto rsaWrapped = [](int algorithm, int mode, int keyLength) {
        const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        int rsaKey = 0, session = 0, length = 0;
        Bytes object(1024);
        EXPECT_EQ(loadDemoKey(true, &rsaKey), STATUS_OK);
        EXPECT_EQ(cryptCreateContextEx(&session, algorithm, mode, ARG_NO_PARAMETER), STATUS_OK);
        EXPECT_EQ(cryptLoadContext(session, key, keyLength), STATUS_OK);
        EXPECT_EQ(cryptExportKey(object.data(), &length, rsaKey, session), STATUS_OK);
        (void)cryptDestroyContext(rsaKey);
        (void)cryptDestroyContext(session);
        object.resize(static_cast<std::size_t>(length));
        return object;
    };
    Bytes trailing = objectOf(rsa.file, rsaAt);
    trailing.push_back(0);
    struct Case {
        const char* what;
        Bytes file;
        const char* says;
    };
    const Case cases[] = {
        {"an empty object", withObject(rsa.file, rsaAt, {}), "impossible size"},
        {"an object of 4097 bytes", withObject(rsa.file, rsaAt, Bytes(4097, 0x30)),
         "impossible size"},
        {"a byte after the object", withObject(rsa.file, rsaAt, trailing), "malformed"},
        {"an RSA entry holding a pass-phrase object",
         withObject(rsa.file, rsaAt, objectOf(pass.file, passAt)), "malformed"},
        {"a pass-phrase entry holding an RSA object",
         withObject(pass.file, passAt, objectOf(rsa.file, rsaAt)), "malformed"},
        {"a pass-phrase object under 3DES-CBC",
         withObject(pass.file, passAt, wrappedUnder(ALGO_3DES, MODE_CBC)), "another cipher"},
        {"a pass-phrase object under AES-CFB",
         withObject(pass.file, passAt, wrappedUnder(ALGO_AES, MODE_CFB)), "another cipher"},
        {"an AES-128 file key", withObject(rsa.file, rsaAt, rsaWrapped(ALGO_AES, MODE_ECB, 16)),
         "wrong pass phrase or key"},
        {"an AES-256-CBC file key", withObject(rsa.file, rsaAt, rsaWrapped(ALGO_AES, MODE_CBC, 32)),
         "wrong pass phrase or key"},
        {"a Blowfish file key",
         withObject(rsa.file, rsaAt, rsaWrapped(ALGO_BLOWFISH, MODE_ECB, 32)),
         "wrong pass phrase or key"},
    };
    for (const Case& c : cases) {
        Bytes back;
        TestKeys keys;
        const fileformat::Outcome o = decrypt(c.file, &back, &keys);
        EXPECT_EQ(o.exitCode, 1) << c.what << ": " << o.message;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << c.what << ": " << o.message;
        EXPECT_TRUE(back.empty()) << c.what;
        EXPECT_EQ(keys.phraseRequests, 0) << c.what;
    }
}

} // namespace

namespace {

// Files of these formats kept in tests/data/tool/v2 and v3 must decrypt for as long as the format
// lives. TESSERA_WRITE_FORMAT_FIXTURES=1 writes them anew (only when the format changes on
// purpose).
Bytes readAll(const std::string& path) {
    Bytes b;
    if (FILE* f = std::fopen(path.c_str(), "rb"); f != nullptr) {
        unsigned char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
        std::fclose(f);
    }
    return b;
}

TEST(FileFormat, KeptFilesStillDecrypt) {
    const std::string dir = TESSERA_TEST_DATA "/tool/";
    const Bytes plain = readAll(dir + "v1/plain.txt");
    ASSERT_EQ(plain.size(), 3893u);
    const std::string phrase = "correct horse";
    struct Kept {
        const char* name;
        int algorithm, mode;
        bool empty, pass;
    };
    const Kept kept[] = {
        {"v2/demo-aes-cbc.tsr", ALGO_AES, MODE_CBC, false, false},
        {"v2/demo-aes-ofb-empty.tsr", ALGO_AES, MODE_OFB, true, false},
        {"v2/demo-blowfish-cbc.tsr", ALGO_BLOWFISH, MODE_CBC, false, false},
        {"v2/demo-rc4.tsr", ALGO_RC4, MODE_STREAM, false, false},
        {"v2/pass-aes-cbc.tsr", ALGO_AES, MODE_CBC, false, true},
        {"v3/demo-aes-gcm.tsr", ALGO_AES_GCM, MODE_AEAD, false, false},
        {"v3/demo-chacha20-poly1305-empty.tsr", ALGO_CHACHA20_POLY1305, MODE_AEAD, true, false},
        {"v3/demo-xchacha20-poly1305.tsr", ALGO_XCHACHA20_POLY1305, MODE_AEAD, false, false},
        {"v3/pass-aes-gcm.tsr", ALGO_AES_GCM, MODE_AEAD, false, true},
    };
    const bool write = std::getenv("TESSERA_WRITE_FORMAT_FIXTURES") != nullptr;
    for (const Kept& k : kept) {
        const Bytes expected = k.empty ? Bytes{} : plain;
        const std::string path = dir + k.name;
        if (write) {
            Made m;
            ASSERT_EQ(
                encrypt(expected, &m, k.algorithm, k.mode, !k.pass, k.pass ? &phrase : nullptr)
                    .exitCode,
                0);
            FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr) << path;
            std::fwrite(m.file.data(), 1, m.file.size(), f);
            std::fclose(f);
        }
        const Bytes file = readAll(path);
        ASSERT_FALSE(file.empty()) << path;
        Bytes back;
        const fileformat::Outcome o = decrypt(file, &back);
        EXPECT_EQ(o.exitCode, 0) << k.name << ": " << o.message;
        EXPECT_EQ(back, expected) << k.name;
    }
}

} // namespace

namespace {

// The pipeline with workers over more chunks than its ring holds, so that frames are reused
// while others are in flight: round trips in a mode whose chunks the workers decrypt and in
// ones the releaser decrypts in order, and a change mid-stream released up to the chunk before
// it and no further; read as a stream and at offsets, written in order and at offsets (where
// the workers write their own chunks). ThreadSanitizer runs these (scripts/test.sh).
TEST(FileFormatWorkers, LongStreamsThroughTheRing) {
    constexpr std::size_t kChunks = 300; // the ring holds 128 with three workers
    const Bytes plain = pattern(kChunks * kChunk + 77);
    const int saved = fileformat::testing::segmentLog2;
    fileformat::testing::segmentLog2 = kChunkLog2 + 5; // a new key every 32 chunks
    const CipherCase cases[] = {{"aes-cbc", ALGO_AES, MODE_CBC},
                                {"aes-cfb", ALGO_AES, MODE_CFB},
                                {"aes-ecb", ALGO_AES, MODE_ECB},
                                {"aes-ofb", ALGO_AES, MODE_OFB},
                                {"blowfish-cbc", ALGO_BLOWFISH, MODE_CBC},
                                {"aes-gcm", ALGO_AES_GCM, MODE_AEAD},
                                {"chacha20-poly1305", ALGO_CHACHA20_POLY1305, MODE_AEAD}};
    for (const CipherCase& c : cases) {
        SCOPED_TRACE(c.name);
        Made m;
        ASSERT_EQ(encrypt(plain, &m, c.algorithm, c.mode, true, nullptr, 3).exitCode, 0);
        for (const auto& [reading, writing] : {std::pair{Reading::stream, Writing::inOrder},
                                               std::pair{Reading::offsets, Writing::inOrder},
                                               std::pair{Reading::stream, Writing::offsets},
                                               std::pair{Reading::offsets, Writing::offsets}}) {
            SCOPED_TRACE(std::string(readingName(reading)) + ", written " + writingName(writing));
            Bytes back;
            fileformat::Outcome o = decrypt(m.file, &back, nullptr, 3, reading, writing);
            ASSERT_EQ(o.exitCode, 0) << o.message;
            EXPECT_EQ(back, plain);
            EXPECT_EQ(o.written, plain.size());
            // A serial reader agrees with the workers.
            Bytes serial;
            ASSERT_EQ(decrypt(m.file, &serial, nullptr, 0, reading, writing).exitCode, 0);
            EXPECT_EQ(serial, plain);
            const std::size_t block = c.algorithm == ALGO_AES ? kBlock : 8;
            const std::size_t tag = tagOf(c.algorithm), frame = kChunk + tag,
                              lastFrame = (c.mode == MODE_CBC || c.mode == MODE_ECB
                                               ? (77 / block + 1) * block
                                               : 77) +
                                          tag;
            const std::size_t first = m.file.size() - lastFrame - kChunks * frame;
            for (std::size_t bad : {std::size_t{1}, std::size_t{200}, kChunks - 1}) {
                Bytes f = m.file;
                f[first + bad * frame + 5] ^= 0x20;
                o = decrypt(f, &back, nullptr, 3, reading, writing);
                EXPECT_EQ(o.exitCode, 1) << bad;
                EXPECT_EQ(o.written, bad * kChunk) << bad;
                if (writing == Writing::inOrder) {
                    EXPECT_EQ(back.size(), bad * kChunk) << bad;
                    EXPECT_TRUE(std::equal(back.begin(), back.end(), plain.begin())) << bad;
                }
                EXPECT_NE(o.message.find("chunk " + std::to_string(bad)), std::string::npos)
                    << o.message;
            }
            // Cut after chunk 250: everything before it verified, the truncation named.
            const Bytes cut(m.file.begin(),
                            m.file.begin() + static_cast<long>(first + 251 * frame));
            o = decrypt(cut, &back, nullptr, 3, reading, writing);
            EXPECT_EQ(o.exitCode, 1);
            EXPECT_EQ(o.written, 250 * kChunk);
            if (writing == Writing::inOrder) {
                EXPECT_EQ(back.size(), 250 * kChunk);
            }
            EXPECT_NE(o.message.find("truncated"), std::string::npos) << o.message;
        }
    }
    fileformat::testing::segmentLog2 = saved;
}

// A sink that fails part way stops the workers, with the cause, in either direction.
TEST(FileFormatWorkers, WriteFailuresStopTheStream) {
    const Bytes plain = pattern(200 * kChunk);
    int key = 0;
    ASSERT_EQ(loadDemoKey(true, &key), STATUS_OK);
    fileformat::EncryptSettings settings;
    settings.algorithm = kMain;
    settings.mode = MODE_CBC;
    settings.chunkLog2 = kChunkLog2;
    settings.macThreads = 3;
    settings.publicKeys.push_back(key);
    fileformat::MemorySource in(plain.data(), plain.size());
    fileformat::MemorySink file;
    file.limit = 100 * kChunk;
    fileformat::Outcome o = fileformat::encryptStream(settings, in, file);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_NE(o.message.find("no space left on device"), std::string::npos) << o.message;
    EXPECT_EQ(o.written, file.bytes.size());
    EXPECT_LE(file.bytes.size(), file.limit);
    (void)cryptDestroyContext(key);

    Made m;
    ASSERT_EQ(encrypt(plain, &m, kMain, MODE_CBC, true, nullptr, 3).exitCode, 0);
    TestKeys keys;
    fileformat::MemorySource encrypted(m.file.data(), m.file.size());
    fileformat::MemorySink out;
    out.limit = 150 * kChunk + 10;
    o = fileformat::decryptStream(encrypted, keys, out, 3);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_NE(o.message.find("no space left on device"), std::string::npos) << o.message;
    EXPECT_EQ(o.written, 150 * kChunk);
    EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), plain.begin()));

    // Written at offsets by the workers: a failure at any chunk, whichever worker meets it, is
    // the outcome once the chunks before it have verified, with its cause; the sink's final
    // length is set only after a stream that verified whole.
    class FailingSink : public fileformat::MemorySink {
      public:
        std::uint64_t failAt = UINT64_MAX; // the offset whose write fails
        int error = EIO, sized = 0;
        bool writeAt(std::uint64_t offset, const unsigned char* data, std::size_t n) override {
            if (offset == failAt) {
                errno = error;
                return false;
            }
            return MemorySink::writeAt(offset, data, n);
        }
        bool setSize(std::uint64_t size) override {
            ++sized;
            return MemorySink::setSize(size);
        }
    };
    struct Failure {
        const char* what;
        std::size_t limit;
        std::uint64_t failAt;
        int error;
        std::size_t verified; // bytes released in order before the failing chunk
        const char* says;
    };
    const Failure failures[] = {
        {"the disk full from chunk 150", 150 * kChunk + 10, UINT64_MAX, 0, 150 * kChunk,
         "no space left on device"},
        {"an I/O error at chunk 0", SIZE_MAX, 0, EIO, 0, "input/output error"},
        {"the file too large at chunk 77", SIZE_MAX, 77 * kChunk, EFBIG, 77 * kChunk,
         "file too large"},
        {"the disk full at the last chunk", SIZE_MAX, 199 * kChunk, ENOSPC, 199 * kChunk,
         "no space left on device"},
    };
    for (const Failure& c : failures) {
        for (Reading reading : kReadings) {
            SCOPED_TRACE(std::string(c.what) + ", read " + readingName(reading));
            FailingSink failing;
            failing.offsets = true;
            failing.limit = c.limit;
            failing.failAt = c.failAt;
            failing.error = c.error;
            fileformat::MemorySource from(m.file.data(), m.file.size(),
                                          reading == Reading::offsets);
            o = fileformat::decryptStream(from, keys, failing, 3);
            EXPECT_EQ(o.exitCode, 2);
            EXPECT_EQ(o.message, std::string("write error: ") + c.says);
            EXPECT_EQ(o.written, c.verified);
            EXPECT_EQ(failing.sized, 0);
        }
    }
    {
        // A longer file written over is cut to the plaintext's length.
        fileformat::MemorySink over;
        over.offsets = true;
        over.bytes.assign(plain.size() + 3 * kChunk + 5, 0xA5);
        fileformat::MemorySource from(m.file.data(), m.file.size());
        o = fileformat::decryptStream(from, keys, over, 3);
        EXPECT_EQ(o.exitCode, 0) << o.message;
        EXPECT_EQ(over.bytes, plain);
        // And a failure to set the length is a write error with its cause.
        class UnsizableSink : public fileformat::MemorySink {
          public:
            bool setSize(std::uint64_t) override {
                errno = EIO;
                return false;
            }
        };
        UnsizableSink unsizable;
        unsizable.offsets = true;
        fileformat::MemorySource again(m.file.data(), m.file.size());
        o = fileformat::decryptStream(again, keys, unsizable, 3);
        EXPECT_EQ(o.exitCode, 2);
        EXPECT_EQ(o.message, "write error: input/output error");
    }

    // A sink that throws, on whichever thread writes, ends the stream instead of the process.
    class ThrowingSink : public fileformat::Sink {
      public:
        int calls = 0;
        bool write(const unsigned char*, std::size_t) override {
            if (++calls > 20) throw std::bad_alloc();
            return true;
        }
        std::string errorText() const override { return ""; }
    };
    ThrowingSink throwing;
    fileformat::MemorySource again(m.file.data(), m.file.size());
    o = fileformat::decryptStream(again, keys, throwing, 3);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_NE(o.message.find("out of memory"), std::string::npos) << o.message;
}

} // namespace

namespace {

// A file of 3.5 chunks (chunks 0..2 full, 3 the last) and where each chunk starts.
struct Layout4 {
    Bytes plain = pattern(3 * kChunk + 500);
    Made m;
    std::size_t frame[4] = {};
    Layout4() {
        EXPECT_EQ(encrypt(plain, &m, kMain, MODE_CBC).exitCode, 0);
        frame[3] = m.file.size() - ((500 / kBlock + 1) * kBlock + kTag);
        for (int i = 2; i >= 0; --i) frame[i] = frame[i + 1] - (kChunk + kTag);
        m.headerEnd = frame[0];
    }
    Bytes cut(std::size_t n) const {
        return Bytes(m.file.begin(), m.file.begin() + static_cast<long>(n));
    }
};

// A source read at offsets whose bytes become `after` once it has been read at offsets a given
// number of times, as a file that another process cuts, extends or rewrites while it is being
// decrypted. Without workers the reader reads chunk k in the k-th call, after releasing the
// chunks before it.
class ChangingSource : public fileformat::Source {
    const Bytes &before_, &after_;
    int readsBefore_, failAt_, reads_ = 0;
    std::size_t at_ = 0;

  public:
    ChangingSource(const Bytes& before, const Bytes& after, int readsBefore, int failAt = -1)
        : before_(before), after_(after), readsBefore_(readsBefore), failAt_(failAt) {}
    long long read(unsigned char* data, std::size_t n) override {
        const std::size_t got = std::min(n, before_.size() - at_);
        std::memcpy(data, before_.data() + at_, got);
        at_ += got;
        return static_cast<long long>(got);
    }
    bool positional() const override { return true; }
    long long readAt(std::uint64_t offset, unsigned char* data, std::size_t n) override {
        const int k = reads_++;
        if (k == failAt_) {
            errno = EIO;
            return -1;
        }
        const Bytes& b = k < readsBefore_ ? before_ : after_;
        if (offset >= b.size()) return 0;
        const std::size_t got = std::min<std::size_t>(n, b.size() - offset);
        std::memcpy(data, b.data() + offset, got);
        return static_cast<long long>(got);
    }
};

TEST(FileFormatOffsets, FileChangedWhileRead) {
    const Layout4 f;
    Bytes appended = f.m.file, rewritten = f.m.file, grown = f.m.file;
    appended.insert(appended.end(), 7, 0);
    rewritten[f.frame[2] - kTag - 1] ^= 0x04; // the last cipher block of chunk 1
    const Bytes one(f.m.file.begin() + static_cast<long>(f.frame[1]),
                    f.m.file.begin() + static_cast<long>(f.frame[2]));
    grown.insert(grown.end(), one.begin(), one.end());
    struct Case {
        const char* what;
        Bytes after;
        int readsBefore, failAt;
        int exitCode;
        std::size_t released;
        const char* says;
    };
    const Case cases[] = {
        {"cut after chunk 1 once chunk 1 was read", f.cut(f.frame[2]), 2, -1, 1, 2 * kChunk,
         "ends after chunk 1"},
        {"cut inside chunk 2 once chunk 1 was read", f.cut(f.frame[2] + 100), 2, -1, 1, 2 * kChunk,
         "the last, was changed"},
        {"emptied once chunk 0 was read", {}, 1, -1, 1, kChunk, "ends after chunk 0"},
        {"bytes appended before the last chunk was read", appended, 3, -1, 1, 3 * kChunk,
         "chunk 3 (from byte 3072 of the plaintext), the last"},
        // Chunk 2 starts from chunk 1's last cipher block: the one chunk 1's tag checked.
        {"chunk 1's last block rewritten once chunk 1 was read", rewritten, 2, -1, 1, 2 * kChunk,
         "changed while it was read"},
        {"a read error at chunk 2", f.m.file, 9, 2, 2, 2 * kChunk, "input/output error"},
        {"a read error at chunk 0", f.m.file, 9, 0, 2, 0, "input/output error"},
        // The end is where the last chunk was read: what follows later is not looked at.
        {"grown once the last chunk was read", grown, 4, -1, 0, f.plain.size(), nullptr},
    };
    for (const Case& c : cases) {
        ChangingSource in(f.m.file, c.after, c.readsBefore, c.failAt);
        fileformat::MemorySink out;
        TestKeys keys;
        const fileformat::Outcome o = fileformat::decryptStream(in, keys, out, 0);
        EXPECT_EQ(o.exitCode, c.exitCode) << c.what << ": " << o.message;
        EXPECT_EQ(out.bytes.size(), c.released) << c.what;
        EXPECT_EQ(o.written, out.bytes.size()) << c.what;
        EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), f.plain.begin())) << c.what;
        if (c.says != nullptr) {
            EXPECT_NE(o.message.find(c.says), std::string::npos) << c.what << ": " << o.message;
        }
    }
}

// A scratch file removed at the end of the test.
struct ScratchFile {
    std::string path;
    int fd = -1;
    explicit ScratchFile(const Bytes& content) {
        char name[] = "/tmp/tessera-fileformat-XXXXXX";
        fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        if (fd >= 0 && !content.empty()) {
            EXPECT_EQ(write(fd, content.data(), content.size()),
                      static_cast<ssize_t>(content.size()));
        }
        if (fd >= 0) (void)lseek(fd, 0, SEEK_SET);
    }
    ~ScratchFile() {
        if (fd >= 0) close(fd);
        if (!path.empty()) unlink(path.c_str());
    }
};

// Regular files are read at offsets through pread, from wherever the descriptor stood; pipes in
// order. A sink that cuts or extends the file on its first write changes it after chunk 0 was
// released and before chunk 1 was read.
TEST(FileFormatOffsets, RegularFilesAndPipes) {
    const Layout4 f;
    for (int threads : {0, 3}) {
        Bytes prefixed = f.m.file;
        prefixed.insert(prefixed.begin(), 5, 0xEE);
        ScratchFile file(prefixed);
        ASSERT_EQ(lseek(file.fd, 5, SEEK_SET), 5);
        fileformat::FdSource in(file.fd);
        EXPECT_TRUE(in.positional());
        fileformat::MemorySink out;
        TestKeys keys;
        const fileformat::Outcome o = fileformat::decryptStream(in, keys, out, threads);
        EXPECT_EQ(o.exitCode, 0) << o.message;
        EXPECT_EQ(out.bytes, f.plain);
    }
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_LT(f.m.file.size(), 4096u * 4); // fits in the pipe's buffer
        ASSERT_EQ(write(fds[1], f.m.file.data(), f.m.file.size()),
                  static_cast<ssize_t>(f.m.file.size()));
        close(fds[1]);
        fileformat::FdSource in(fds[0]);
        EXPECT_FALSE(in.positional());
        fileformat::MemorySink out;
        TestKeys keys;
        const fileformat::Outcome o = fileformat::decryptStream(in, keys, out, 3);
        close(fds[0]);
        EXPECT_EQ(o.exitCode, 0) << o.message;
        EXPECT_EQ(out.bytes, f.plain);
    }
    struct Short {
        const char* what;
        std::size_t length;
        const char* says;
    };
    const Short shorts[] = {{"empty", 0, "empty"},
                            {"cut inside the header", 20, "truncated inside its header"},
                            {"the header alone", f.frame[0], "truncated"},
                            {"cut inside chunk 0", f.frame[0] + 20, "truncated inside chunk 0"},
                            {"cut inside chunk 0's tag", f.frame[0] + kChunk + 5, "chunk 0"},
                            {"cut after chunk 0", f.frame[1], "ends after chunk 0"}};
    for (const Short& c : shorts) {
        ScratchFile file(f.cut(c.length));
        fileformat::FdSource in(file.fd);
        fileformat::MemorySink out;
        TestKeys keys;
        const fileformat::Outcome o = fileformat::decryptStream(in, keys, out, 2);
        EXPECT_EQ(o.exitCode, 1) << c.what << ": " << o.message;
        EXPECT_TRUE(out.bytes.empty()) << c.what;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << c.what << ": " << o.message;
    }
    class ChangingSink : public fileformat::MemorySink {
      public:
        int fd = -1;
        off_t length = 0; // the file's length after the first write
        bool write(const unsigned char* data, std::size_t n) override {
            if (bytes.empty() && ftruncate(fd, length) != 0) return false;
            return MemorySink::write(data, n);
        }
    };
    struct Change {
        const char* what;
        std::size_t length;
        std::size_t released;
        const char* says;
    };
    const Change changes[] = {
        {"cut after chunk 1", f.frame[2], kChunk, "ends after chunk 1"},
        {"cut after chunk 0", f.frame[1], kChunk, "ends after chunk 0"},
        {"cut inside chunk 1", f.frame[1] + 40, kChunk, "the last, was changed"},
        {"extended by a byte", f.m.file.size() + 1, 3 * kChunk, "chunk 3 (from byte 3072"},
        {"extended by a chunk", f.m.file.size() + kChunk + kTag, 3 * kChunk,
         "chunk 3 (from byte 3072 of the plaintext) was changed"},
    };
    for (const Change& c : changes) {
        ScratchFile file(f.m.file);
        fileformat::FdSource in(file.fd);
        ChangingSink out;
        out.fd = file.fd;
        out.length = static_cast<off_t>(c.length);
        TestKeys keys;
        const fileformat::Outcome o = fileformat::decryptStream(in, keys, out, 0);
        EXPECT_EQ(o.exitCode, 1) << c.what << ": " << o.message;
        EXPECT_EQ(out.bytes.size(), c.released) << c.what;
        EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), f.plain.begin())) << c.what;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << c.what << ": " << o.message;
    }
}

} // namespace

// A last chunk of a size no writer makes is refused by its size even under a valid tag, as
// only a holder of the file key can make one: the tag is forged here with that key.
TEST(FileFormat, ForgedLastChunkOfImpossibleSize) {
    namespace d = fileformat::detail;
    Made m;
    ASSERT_EQ(encrypt(pattern(100), &m, kMain, MODE_CBC).exitCode, 0);
    m.headerEnd = m.file.size() - ((100 / kBlock + 1) * kBlock + kTag); // one chunk, padded
    const std::size_t rsaAt = 15; // the first entry's object length, after its kind
    const std::size_t length = static_cast<std::size_t>(m.file[rsaAt] << 8 | m.file[rsaAt + 1]);
    int priv = 0, carrier = 0, mac = 0;
    ASSERT_EQ(loadDemoKey(false, &priv), STATUS_OK);
    ASSERT_EQ(
        cryptImportKeyBounded(m.file.data() + rsaAt + 2, static_cast<int>(length), priv, &carrier),
        STATUS_OK);
    unsigned char macKey[d::kTag], tag[d::kTag];
    ASSERT_EQ(d::FileKeys(carrier).derive(d::kLabelMac, 0, macKey, sizeof macKey), STATUS_OK);
    ASSERT_EQ(cryptCreateContextEx(&mac, ALGO_HMAC_SHA256, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    const unsigned char* headerTag = m.file.data() + m.headerEnd - d::kTag;
    const Bytes data = pattern(13); // not a whole number of cipher blocks
    ASSERT_EQ(d::chunkTag(mac, macKey, headerTag, 0, true, data.data(), data.size(), tag),
              STATUS_OK);
    (void)cryptDestroyContext(mac);
    (void)cryptDestroyContext(carrier);
    (void)cryptDestroyContext(priv);
    Bytes forged(m.file.begin(), m.file.begin() + static_cast<long>(m.headerEnd));
    forged.insert(forged.end(), data.begin(), data.end());
    forged.insert(forged.end(), tag, tag + sizeof tag);
    for (int threads : {0, 2}) {
        Bytes back;
        const fileformat::Outcome o = decrypt(forged, &back, nullptr, threads);
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_NE(o.message.find("impossible size"), std::string::npos) << o.message;
        EXPECT_TRUE(back.empty());
    }
}

namespace {

// Version 3: 3.5 chunks under AES-GCM for the demo RSA key. Offsets: the header ends with the
// nonce prefix (7 bytes), then the header tag (32).
struct Aead3 {
    Bytes plain = pattern(3 * kChunk + 500);
    Made m;
    std::size_t frame[4] = {};
    static constexpr std::size_t kAeadTag = 16;
    explicit Aead3(int algorithm = ALGO_AES_GCM) {
        EXPECT_EQ(encrypt(plain, &m, algorithm, MODE_AEAD).exitCode, 0);
        frame[3] = m.file.size() - (500 + kAeadTag);
        for (int i = 2; i >= 0; --i) frame[i] = frame[i + 1] - (kChunk + kAeadTag);
    }
    Bytes with(std::initializer_list<int> frames) const {
        Bytes f(m.file.begin(), m.file.begin() + static_cast<long>(frame[0]));
        for (int i : frames) {
            const std::size_t end = i == 3 ? m.file.size() : frame[i + 1];
            f.insert(f.end(), m.file.begin() + static_cast<long>(frame[i]),
                     m.file.begin() + static_cast<long>(end));
        }
        return f;
    }
};

TEST(FileFormat3, HeaderLayoutAndDefaultCipher) {
    Aead3 a;
    const Bytes& f = a.m.file;
    ASSERT_GT(f.size(), 14u);
    EXPECT_EQ(f[7], 3);
    EXPECT_EQ((f[8] << 8) | f[9], ALGO_AES_GCM);
    EXPECT_EQ(f[10], MODE_AEAD);
    EXPECT_EQ(f[11], 32);
    EXPECT_EQ(f[12], kChunkLog2);
    EXPECT_EQ(f[13], 1);
    EXPECT_TRUE(fileformat::isAead(fileformat::defaultAead()));
    // Two files of one plaintext share no nonce prefix.
    Aead3 b;
    EXPECT_FALSE(std::equal(f.begin() + static_cast<long>(a.frame[0] - 39),
                            f.begin() + static_cast<long>(a.frame[0] - 32),
                            b.m.file.begin() + static_cast<long>(b.frame[0] - 39)));
}

// The header tag is checked before any chunk: a changed nonce prefix or header tag is named as
// a changed header, not as a changed chunk.
TEST(FileFormat3, HeaderCheckedBeforeAnyChunk) {
    Aead3 a;
    for (std::size_t at = a.frame[0] - 39; at < a.frame[0]; ++at) {
        Bytes f = a.m.file;
        f[at] ^= 0x80;
        Bytes back;
        const fileformat::Outcome o = decrypt(f, &back, nullptr, 2);
        EXPECT_EQ(o.exitCode, 1) << at;
        EXPECT_EQ(o.written, 0u) << at;
        EXPECT_NE(o.message.find("header was changed"), std::string::npos) << at << o.message;
    }
}

// Each check of the construction, with the cause it names: the counter in the nonce (a swapped
// chunk), the last-chunk flag (a dropped last chunk, one appended), the key.
TEST(FileFormat3, StreamChecksNameTheirCause) {
    for (int algorithm : {ALGO_AES_GCM, ALGO_CHACHA20_POLY1305, ALGO_XCHACHA20_POLY1305}) {
        Aead3 a(algorithm);
        struct Case {
            const char* what;
            Bytes file;
            std::size_t released;
            const char* says;
        };
        const Case cases[] = {
            {"1 and 2 swapped", a.with({0, 2, 1, 3}), kChunk, "chunk 1 (from byte 1024"},
            {"the last dropped", a.with({0, 1, 2}), 2 * kChunk, "truncated: it ends after chunk 2"},
            // The last chunk is then read with the first bytes of the one after it.
            {"a chunk appended", a.with({0, 1, 2, 3, 1}), 3 * kChunk, "chunk 3 (from byte 3072"},
            {"a non-last chunk made the last", a.with({0, 1}), kChunk,
             "truncated: it ends after chunk 1"},
        };
        for (const Case& c : cases)
            for (int threads : {0, 3}) {
                Bytes back;
                const fileformat::Outcome o = decrypt(c.file, &back, nullptr, threads);
                EXPECT_EQ(o.exitCode, 1) << c.what;
                EXPECT_EQ(o.written, c.released) << c.what;
                EXPECT_EQ(back.size(), c.released) << c.what;
                EXPECT_NE(o.message.find(c.says), std::string::npos) << c.what << ": " << o.message;
            }
    }
    // A wrong pass phrase is named as such.
    const std::string phrase = "correct horse";
    Made m;
    fileformat::EncryptSettings settings;
    settings.algorithm = ALGO_AES_GCM;
    settings.keyLength = 16;
    settings.chunkLog2 = kChunkLog2;
    settings.passPhrase = &phrase;
    const Bytes plain = pattern(2000);
    fileformat::MemorySource in(plain.data(), plain.size());
    fileformat::MemorySink out;
    ASSERT_EQ(fileformat::encryptStream(settings, in, out).exitCode, 0);
    TestKeys keys;
    keys.withKey = false;
    Bytes back;
    ASSERT_EQ(decrypt(out.bytes, &back, &keys).exitCode, 0);
    EXPECT_EQ(back, plain);
    keys.phrase = "wrong horse";
    const fileformat::Outcome o = decrypt(out.bytes, &back, &keys);
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.message.find("wrong pass phrase"), std::string::npos) << o.message;
}

// The 32-bit chunk counter: neither written nor read past its end (lowered here to 3 chunks).
TEST(FileFormat3, ChunkCounterLimit) {
    Aead3 a; // chunks 0..3
    const std::uint64_t saved = fileformat::testing::chunkCounterLimit;
    fileformat::testing::chunkCounterLimit = 3;
    Made m;
    fileformat::Outcome o = encrypt(a.plain, &m, ALGO_AES_GCM, MODE_AEAD);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_NE(o.message.find("longer than one file may hold"), std::string::npos) << o.message;
    EXPECT_EQ(encrypt(pattern(3 * kChunk - 1), &m, ALGO_AES_GCM, MODE_AEAD).exitCode, 0);
    for (Reading reading : kReadings) {
        Bytes back;
        o = decrypt(a.m.file, &back, nullptr, 2, reading);
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_EQ(o.written, 3 * kChunk);
        EXPECT_NE(o.message.find("more chunks than one file may"), std::string::npos) << o.message;
    }
    fileformat::testing::chunkCounterLimit = saved;
}

// Header fields a writer of version 3 never makes.
TEST(FileFormat3, HeaderFieldsOutOfRange) {
    Aead3 a;
    struct Case {
        std::size_t at;
        unsigned char value;
    };
    const Case cases[] = {
        {9, ALGO_AES},  // not an AEAD
        {9, 99},        // no such algorithm
        {10, MODE_CBC}, // not the AEAD mode
        {11, 24},       // a key length format 3 does not use
        {11, 0},        //
        {12, 9},        // chunk sizes outside 2^10..2^20
        {12, 21},       //
    };
    for (const Case& c : cases) {
        Bytes f = a.m.file;
        f[c.at] = c.value;
        Bytes back;
        const fileformat::Outcome o = decrypt(f, &back);
        EXPECT_EQ(o.exitCode, 1) << c.at;
        EXPECT_NE(o.message.find("header is damaged"), std::string::npos) << c.at << o.message;
    }
    // The format-2 reader does not take a version-3 body, nor the reverse.
    Bytes f = a.m.file;
    f[7] = 2;
    Bytes back;
    EXPECT_EQ(decrypt(f, &back).exitCode, 1);
}

// Sealed chunks written by the workers at their offsets (the tool's temporary file): the same
// file as in order, and a write that fails there stops the stream with its cause.
TEST(FileFormat3, WrittenAtOffsets) {
    const Bytes plain = pattern(300 * kChunk + 9);
    int key = 0;
    ASSERT_EQ(loadDemoKey(true, &key), STATUS_OK);
    fileformat::EncryptSettings settings;
    settings.algorithm = ALGO_AES_GCM;
    settings.chunkLog2 = kChunkLog2;
    settings.publicKeys.push_back(key);
    settings.macThreads = 3;
    for (std::size_t limit : {SIZE_MAX, std::size_t{150} * kChunk}) {
        fileformat::MemorySource in(plain.data(), plain.size());
        fileformat::MemorySink out;
        out.offsets = true;
        out.limit = limit;
        const fileformat::Outcome o = fileformat::encryptStream(settings, in, out);
        if (limit != SIZE_MAX) {
            EXPECT_EQ(o.exitCode, 2);
            EXPECT_NE(o.message.find("no space left"), std::string::npos) << o.message;
            continue;
        }
        ASSERT_EQ(o.exitCode, 0) << o.message;
        EXPECT_EQ(o.written, out.bytes.size());
        Bytes back;
        ASSERT_EQ(decrypt(out.bytes, &back, nullptr, 2).exitCode, 0);
        EXPECT_EQ(back, plain);
    }
    (void)cryptDestroyContext(key);
}

// Chunks sealed from a source read front to back (a pipe) or read by the workers at their
// offsets (a regular file): files of the same shape, a plaintext of whole chunks ending in an
// empty chunk, with and without workers; the counter's end and a failed read at an offset stop
// the stream with their cause.
TEST(FileFormat3, SealedFromPipeOrOffsets) {
    int key = 0;
    ASSERT_EQ(loadDemoKey(true, &key), STATUS_OK);
    fileformat::EncryptSettings settings;
    settings.algorithm = ALGO_AES_GCM;
    settings.chunkLog2 = kChunkLog2;
    settings.publicKeys.push_back(key);
    constexpr std::size_t kAeadTag = 16;
    std::size_t empty = 0; // the header and an empty last chunk
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, kChunk - 1, kChunk, kChunk + 1,
                          5 * kChunk, 40 * kChunk + 3}) {
        const Bytes plain = pattern(n);
        std::size_t sizes[2] = {};
        for (bool positional : {false, true}) {
            for (int threads : {0, 3}) {
                SCOPED_TRACE("length " + std::to_string(n) + (positional ? ", offsets" : ", pipe") +
                             ", threads " + std::to_string(threads));
                settings.macThreads = threads;
                fileformat::MemorySource in(plain.data(), plain.size(), positional);
                fileformat::MemorySink out;
                out.offsets = threads != 0;
                const fileformat::Outcome o = fileformat::encryptStream(settings, in, out);
                ASSERT_EQ(o.exitCode, 0) << o.message;
                Bytes back;
                ASSERT_EQ(decrypt(out.bytes, &back, nullptr, 2).exitCode, 0);
                EXPECT_EQ(back, plain);
                sizes[positional] = out.bytes.size();
                EXPECT_EQ(o.written, out.bytes.size());
            }
        }
        EXPECT_EQ(sizes[0], sizes[1]);
        if (n == 0) empty = sizes[0];
        EXPECT_EQ(sizes[1], empty + n + n / kChunk * kAeadTag) << n;
    }

    const Bytes plain = pattern(3 * kChunk);
    const std::uint64_t saved = fileformat::testing::chunkCounterLimit;
    fileformat::testing::chunkCounterLimit = 3; // chunks 0..3 needed
    for (bool positional : {false, true}) {
        fileformat::MemorySource in(plain.data(), plain.size(), positional);
        fileformat::MemorySink out;
        const fileformat::Outcome o = fileformat::encryptStream(settings, in, out);
        EXPECT_EQ(o.exitCode, 2) << positional;
        EXPECT_NE(o.message.find("longer than one file may hold"), std::string::npos) << o.message;
    }
    fileformat::testing::chunkCounterLimit = saved;

    // A file that fails to read from its third chunk on.
    struct FailingSource : fileformat::MemorySource {
        using MemorySource::MemorySource;
        long long readAt(std::uint64_t offset, unsigned char* data, std::size_t n) override {
            if (offset >= 2 * kChunk) {
                errno = EIO;
                return -1;
            }
            return MemorySource::readAt(offset, data, n);
        }
    };
    const Bytes longer = pattern(6 * kChunk);
    for (int threads : {0, 3}) {
        settings.macThreads = threads;
        FailingSource in(longer.data(), longer.size());
        fileformat::MemorySink out;
        const fileformat::Outcome o = fileformat::encryptStream(settings, in, out);
        EXPECT_EQ(o.exitCode, 2);
        EXPECT_NE(o.message.find("read error"), std::string::npos) << o.message;
    }
    (void)cryptDestroyContext(key);
}

} // namespace
