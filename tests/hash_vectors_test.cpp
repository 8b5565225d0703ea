// tests/hash_vectors_test.cpp: every published digest in tests/data/hash and every HMAC tag in
// tests/data/hmac, through contexts, the one-call table (HMAC: hmacStart/hmacAdd/hmacEnd) and,
// for the SHA family, both compression paths; the original SHA through shaTransform.
#include "hashes/hashes.h"
#include "hashes/hashes_testing.h"
#include "support/vec_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

struct HashVector {
    std::string file;
    int line = 0;
    std::string algorithm;
    std::vector<std::uint8_t> message; // expanded by Repeat
    std::vector<std::uint8_t> digest;  // or the tag of a keyed record
    bool keyed = false;
    std::vector<std::uint8_t> key;
};

// Printed by name: the test framework's fallback dumps the raw bytes of the strings' storage,
// which memory checkers report as reads of uninitialised memory.
void PrintTo(const HashVector& v, std::ostream* os) {
    *os << v.file << ":" << v.line;
}

// Records: optional "Key" (an HMAC record), "Msg", optional "Repeat", then "Digest" or "Tag",
// which closes the record.
std::vector<HashVector> loadVectors() {
    std::vector<HashVector> all;
    for (const char* dir : {TESSERA_TEST_DATA "/hash", TESSERA_TEST_DATA "/hmac"}) {
        std::string name, section;
        HashVector v;
        int repeat = 1;
        bool keyed = false;
        std::vector<std::uint8_t> pendingKey;
        vecfile::read(
            dir, [&](const std::filesystem::path& path) { name = path.filename().string(); },
            [&](const std::string& s) { section = s; },
            [&](const std::string& key, const std::string& value, int number) {
                if (key == "Key") {
                    pendingKey = vecfile::fromHex(value);
                    keyed = true;
                } else if (key == "Msg") {
                    v = HashVector{name, number, section,   vecfile::fromHex(value),
                                   {},   keyed,  pendingKey};
                    keyed = false;
                    repeat = 1;
                } else if (key == "Repeat") {
                    repeat = std::stoi(value);
                } else if (key == "Digest" || key == "Tag") {
                    std::vector<std::uint8_t> unit = v.message;
                    for (int i = 1; i < repeat; ++i)
                        v.message.insert(v.message.end(), unit.begin(), unit.end());
                    v.digest = vecfile::fromHex(value);
                    all.push_back(v);
                }
            });
    }
    return all;
}

int algorithmOf(const std::string& name) {
    if (name == "MD2") return ALGO_MD2;
    if (name == "MD4") return ALGO_MD4;
    if (name == "MD5") return ALGO_MD5;
    if (name == "RIPEMD-160") return ALGO_RIPEMD160;
    if (name == "SHA-1") return ALGO_SHA;
    if (name == "SHA-224") return ALGO_SHA224;
    if (name == "SHA-256") return ALGO_SHA256;
    if (name == "SHA-384") return ALGO_SHA384;
    if (name == "SHA-512") return ALGO_SHA512;
    if (name.rfind("HMAC-", 0) == 0) { // the keyed rows carry their own names
        for (const AlgorithmCapability* row = firstRow(); row != nullptr; row = row->next)
            if (name == row->algorithmName) return row->algorithm;
    }
    return -1;
}

// Through a context, the message split into uneven pieces (1, 63, 64, 65, then the rest).
std::vector<std::uint8_t> hashThroughContext(int algorithm, std::vector<std::uint8_t> message,
                                             const std::vector<std::uint8_t>* key = nullptr) {
    int h = 0;
    EXPECT_EQ(cryptCreateContextEx(&h, algorithm, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    if (key != nullptr) {
        EXPECT_EQ(cryptLoadContext(h, key->data(), static_cast<int>(key->size())), STATUS_OK);
    }
    std::size_t at = 0;
    for (std::size_t piece : {1, 63, 64, 65}) {
        const std::size_t n = std::min(piece, message.size() - at);
        if (n == 0) break;
        EXPECT_EQ(cryptEncrypt(h, message.data() + at, static_cast<int>(n)), STATUS_OK);
        at += n;
    }
    if (at < message.size()) {
        EXPECT_EQ(cryptDecrypt(h, message.data() + at, static_cast<int>(message.size() - at)),
                  STATUS_OK);
    }
    std::uint8_t none = 0;
    EXPECT_EQ(cryptEncrypt(h, &none, 0), STATUS_OK);
    QueryInfo q;
    EXPECT_EQ(cryptQueryContext(h, &q), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    return {q.hashValue, q.hashValue + q.blockSize};
}

// Through sixteen contexts at once with cryptHashBatch, the message in the same uneven pieces
// for all (the lanes keep equal fills), each context's copy at its own address; every digest.
std::vector<std::vector<std::uint8_t>> hashThroughBatch(int algorithm,
                                                        const std::vector<std::uint8_t>& message,
                                                        const std::vector<std::uint8_t>* key) {
    constexpr int kLanes = 16;
    int handles[kLanes];
    std::vector<std::vector<std::uint8_t>> copies(kLanes, message);
    for (int& h : handles) {
        EXPECT_EQ(cryptCreateContextEx(&h, algorithm, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
        if (key != nullptr) {
            EXPECT_EQ(cryptLoadContext(h, key->data(), static_cast<int>(key->size())), STATUS_OK);
        }
    }
    std::size_t at = 0;
    for (std::size_t piece : {std::size_t{3}, std::size_t{64}, std::size_t{200}, message.size()}) {
        const std::size_t n = std::min(piece, message.size() - at);
        if (n == 0) break;
        const void* data[kLanes];
        for (int i = 0; i < kLanes; ++i) data[i] = copies[i].data() + at;
        EXPECT_EQ(cryptHashBatch(handles, data, static_cast<int>(n), kLanes), STATUS_OK);
        at += n;
    }
    const std::uint8_t none = 0;
    const void* nothing[kLanes];
    std::fill(std::begin(nothing), std::end(nothing), &none);
    EXPECT_EQ(cryptHashBatch(handles, nothing, 0, kLanes), STATUS_OK);
    std::vector<std::vector<std::uint8_t>> digests;
    for (int h : handles) {
        QueryInfo q;
        EXPECT_EQ(cryptQueryContext(h, &q), STATUS_OK);
        digests.emplace_back(q.hashValue, q.hashValue + q.blockSize);
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
    return digests;
}

// HMAC without a context, the message in two pieces.
std::vector<std::uint8_t> macOneCall(int algorithm, const HashVector& v) {
    HmacState s;
    EXPECT_EQ(hmacStart(&s, algorithm - 100, v.key.data(), static_cast<int>(v.key.size())),
              STATUS_OK);
    const int half = static_cast<int>(v.message.size() / 2);
    hmacAdd(&s, v.message.data(), half);
    hmacAdd(&s, v.message.data() + half, static_cast<int>(v.message.size()) - half);
    std::vector<std::uint8_t> tag(static_cast<std::size_t>(s.outputSize));
    hmacEnd(&s, tag.data());
    return tag;
}

std::vector<std::uint8_t> hashOneCall(int algorithm, const std::vector<std::uint8_t>& message) {
    HashFunction fn = nullptr;
    int blockSize = 0, outputSize = 0, stateSize = 0;
    EXPECT_TRUE(getHashParameters(algorithm, &fn, &blockSize, &outputSize, &stateSize));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(outputSize));
    fn(nullptr, out.data(), message.data(), static_cast<int>(message.size()), HASH_ALL);
    return out;
}

// The original SHA, padded here and compressed by shaTransform over host-order words.
std::vector<std::uint8_t> sha0(const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> m = message;
    const std::uint64_t bits = std::uint64_t{m.size()} * 8;
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    ShaState s;
    shaInitState(&s);
    for (std::size_t at = 0; at < m.size(); at += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load32be(&m[at + 4 * static_cast<std::size_t>(i)]);
        shaTransform(&s, w);
    }
    std::vector<std::uint8_t> out(20);
    const std::uint32_t h[5] = {s.H0, s.H1, s.H2, s.H3, s.H4};
    for (std::size_t i = 0; i < 5; ++i) store32be(&out[4 * i], h[i]);
    return out;
}

class HashVectors : public testing::TestWithParam<HashVector> {};

TEST_P(HashVectors, MatchPublishedDigest) {
    const HashVector& v = GetParam();
    if (v.algorithm == "SHA-0") {
        EXPECT_EQ(sha0(v.message), v.digest);
        const bool previous = setSha1Extensions(false);
        EXPECT_EQ(sha0(v.message), v.digest);
        (void)setSha1Extensions(previous);
        return;
    }
    const int algorithm = algorithmOf(v.algorithm);
    ASSERT_GT(algorithm, 0) << v.algorithm;
    // The multi-buffer lanes serve SHA-224 and SHA-256 and HMAC over them.
    const bool lanes = algorithm == ALGO_SHA224 || algorithm == ALGO_SHA256 ||
                       algorithm == ALGO_HMAC_SHA224 || algorithm == ALGO_HMAC_SHA256;
    const auto check = [&] {
        if (v.keyed) {
            EXPECT_EQ(hashThroughContext(algorithm, v.message, &v.key), v.digest);
            EXPECT_EQ(macOneCall(algorithm, v), v.digest);
        } else {
            EXPECT_EQ(hashThroughContext(algorithm, v.message), v.digest);
            EXPECT_EQ(hashOneCall(algorithm, v.message), v.digest);
        }
        if (lanes) {
            for (const auto& digest :
                 hashThroughBatch(algorithm, v.message, v.keyed ? &v.key : nullptr))
                EXPECT_EQ(digest, v.digest);
        }
    };
    check();
    // SHA-512's AVX2 path where the CPU would take AVX-512 for its groups of four blocks.
    const bool wide = setSha512Avx512(false);
    check();
    (void)setSha512Avx512(wide);
    // The portable compressions too, whatever the CPU offers.
    const bool sha1 = setSha1Extensions(false);
    const bool sha2 = setSha2Extensions(false);
    const bool streams = setSha256Streams(false);
    check(); // the AVX-512 lanes, where the CPU has them
    const bool multi = setSha256Lanes(false);
    check();
    (void)setSha256Lanes(multi);
    (void)setSha256Streams(streams);
    (void)setSha2Extensions(sha2);
    (void)setSha1Extensions(sha1);
}

std::string caseName(const testing::TestParamInfo<HashVector>& info) {
    std::string name = info.param.file.substr(0, info.param.file.find('.')) + "_line" +
                       std::to_string(info.param.line);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Published, HashVectors, testing::ValuesIn(loadVectors()), caseName);

TEST(HashVectorFiles, AreAllPresent) {
    // A missing or unreadable data directory must not pass as an empty suite.
    std::set<std::string> algorithms;
    for (const HashVector& v : loadVectors()) algorithms.insert(v.algorithm);
    EXPECT_EQ(algorithms,
              (std::set<std::string>{"MD2", "MD4", "MD5", "RIPEMD-160", "SHA-0", "SHA-1", "SHA-224",
                                     "SHA-256", "SHA-384", "SHA-512", "HMAC-MD5", "HMAC-SHA",
                                     "HMAC-RIPEMD-160", "HMAC-SHA-224", "HMAC-SHA-256",
                                     "HMAC-SHA-384", "HMAC-SHA-512"}));
}

} // namespace
