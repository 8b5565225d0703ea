// tests/aead_vectors_test.cpp: every published AEAD vector in tests/data/aead, sealed and opened
// through contexts on every path the processor offers: the NIST GCM response files (encryption
// with its tags, decryption with its forgeries marked FAIL) and OpenSSL's ChaCha20-Poly1305
// cases (CIPHERFINAL_ERROR marks a forgery). The ChaCha20 key stream vectors run on the key
// stream paths directly.
#include "ciphers/chacha_internal.h"
#include "ciphers/ciphers_testing.h"
#include "core/bytes.h"
#include "support/cipher_support.h"
#include "support/vec_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct AeadCase {
    std::string name;
    int algorithm = 0;
    bool forged = false; // the tag must be refused
    std::vector<std::uint8_t> key, nonce, aad, plain, cipher, tag;
};
void PrintTo(const AeadCase& c, std::ostream* os) {
    *os << c.name;
}

// "Field = value" lines into a map; a case closes at a blank line after its last field. Names
// are compared upper case, as the two formats spell them differently.
template <class OnCase> void readRecords(const std::string& path, OnCase onCase) {
    std::ifstream file(path);
    std::map<std::string, std::string> fields;
    std::string line;
    int lineNumber = 0, start = 0;
    auto close = [&] {
        if (!fields.empty()) onCase(fields, start);
        fields.clear();
    };
    while (std::getline(file, line)) {
        ++lineNumber;
        line = vecfile::trim(line);
        if (line.empty() || line[0] == '#' || line[0] == '[') {
            close();
            continue;
        }
        if (fields.empty()) start = lineNumber;
        const auto eq = line.find('=');
        std::string field = vecfile::trim(line.substr(0, eq));
        for (char& ch : field) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        fields[field] = eq == std::string::npos ? "" : vecfile::trim(line.substr(eq + 1));
    }
    close();
}

std::vector<AeadCase> loadCases() {
    std::vector<AeadCase> cases;
    const std::string dir = TESSERA_TEST_DATA "/aead/";
    for (const char* file :
         {"gcmEncryptExtIV128", "gcmEncryptExtIV256", "gcmDecrypt128", "gcmDecrypt256"})
        readRecords(dir + file + ".rsp", [&](std::map<std::string, std::string>& f, int line) {
            if (f.count("KEY") == 0) return;
            AeadCase c;
            c.name = std::string(file) + "_line" + std::to_string(line);
            c.algorithm = ALGO_AES_GCM;
            c.key = vecfile::fromHex(f["KEY"]);
            c.nonce = vecfile::fromHex(f["IV"]);
            c.aad = vecfile::fromHex(f["AAD"]);
            c.plain = vecfile::fromHex(f["PT"]);
            c.cipher = vecfile::fromHex(f["CT"]);
            c.tag = vecfile::fromHex(f["TAG"]);
            c.forged = f.count("FAIL") != 0;
            cases.push_back(c);
        });
    readRecords(dir + "chacha20poly1305.txt", [&](std::map<std::string, std::string>& f, int line) {
        AeadCase c;
        c.name = "chacha20poly1305_line" + std::to_string(line);
        c.algorithm = ALGO_CHACHA20_POLY1305;
        c.key = vecfile::fromHex(f["KEY"]);
        c.nonce = vecfile::fromHex(f["IV"]);
        c.aad = vecfile::fromHex(f["AAD"]);
        c.plain = vecfile::fromHex(f["PLAINTEXT"]);
        c.cipher = vecfile::fromHex(f["CIPHERTEXT"]);
        c.tag = vecfile::fromHex(f["TAG"]);
        c.forged = f["RESULT"] == "CIPHERFINAL_ERROR";
        cases.push_back(c);
    });
    return cases;
}

// The paths of an algorithm's rows, switched in turn.
int pathCount(int algorithm) {
    testsupport::Context probe;
    if (probe.create(algorithm, MODE_AEAD) != STATUS_OK) return 0;
    return algorithm == ALGO_AES_GCM ? 3 : 2;
}
int setPath(int algorithm, int path) {
    return algorithm == ALGO_AES_GCM ? setGcmPath(path) : setChachaPath(path);
}

class AeadVectors : public testing::TestWithParam<AeadCase> {};

TEST_P(AeadVectors, SealsAndOpens) {
    const AeadCase& c = GetParam();
    testsupport::Context ctx;
    int tagLength = static_cast<int>(c.tag.size());
    const int created = ctx.create(c.algorithm, MODE_AEAD, &tagLength);
    if (tagLength < 12) { // 4- and 8-byte tags are refused
        EXPECT_EQ(created, STATUS_BAD_ARG4);
        return;
    }
    ASSERT_EQ(created, STATUS_OK);
    ASSERT_EQ(cryptLoadContext(ctx.handle, c.key.data(), static_cast<int>(c.key.size())),
              STATUS_OK);
    const AeadParameters p = {c.nonce.data(), static_cast<int>(c.nonce.size()), c.aad.data(),
                              static_cast<int>(c.aad.size())};
    const int n = static_cast<int>(c.cipher.size());
    for (int path = 0; path <= pathCount(c.algorithm); ++path) {
        SCOPED_TRACE(testing::Message() << "path " << path);
        const int saved = setPath(c.algorithm, path);
        if (!c.forged) {
            std::vector<std::uint8_t> out(c.plain.size()), tag(c.tag.size());
            EXPECT_EQ(cryptAeadSeal(ctx.handle, &p, c.plain.data(), out.data(), n, tag.data()),
                      STATUS_OK);
            EXPECT_EQ(out, c.cipher);
            EXPECT_EQ(tag, c.tag);
        }
        std::vector<std::uint8_t> data = c.cipher; // opened in place
        const int status = cryptAeadOpen(ctx.handle, &p, data.data(), data.data(), n, c.tag.data());
        if (c.forged) {
            EXPECT_EQ(status, STATUS_BAD_SIGNATURE);
            EXPECT_EQ(data, std::vector<std::uint8_t>(c.cipher.size(), 0));
        } else {
            EXPECT_EQ(status, STATUS_OK);
            EXPECT_EQ(data, c.plain);
        }
        (void)setPath(c.algorithm, saved);
    }
}

INSTANTIATE_TEST_SUITE_P(Published, AeadVectors, testing::ValuesIn(loadCases()),
                         [](const testing::TestParamInfo<AeadCase>& p) { return p.param.name; });

// RFC 7539's key stream blocks (counter and nonce given) through each key stream path, for
// lengths that reach the vector paths' widths: the vector is repeated under the counters that
// follow it and checked against the portable path block by block.
TEST(ChachaKeyStream, PublishedBlocksOnEveryPath) {
    int cases = 0;
    readRecords(
        TESSERA_TEST_DATA "/aead/chacha20.txt", [&](std::map<std::string, std::string>& f, int) {
            const auto key = vecfile::fromHex(f["KEY"]);
            const auto nonce = vecfile::fromHex(f["NONCE"]);
            const auto plain = vecfile::fromHex(f["PLAINTEXT"]);
            const auto cipher = vecfile::fromHex(f["CIPHERTEXT"]);
            const auto counter = static_cast<std::uint32_t>(std::stoul(f["INITIAL_BLOCK_COUNTER"]));
            std::uint32_t input[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
            for (int i = 0; i < 8; ++i) input[4 + i] = load32le(key.data() + 4 * i);
            input[12] = counter;
            for (int i = 0; i < 3; ++i) input[13 + i] = load32le(nonce.data() + 4 * i);
            // The published bytes, whole blocks of them, through the portable path.
            const std::size_t whole = plain.size() / 64;
            std::vector<std::uint8_t> out(64 * whole);
            std::uint32_t state[16];
            std::memcpy(state, input, sizeof state);
            chacha::xorPortable(state, plain.data(), out.data(), whole);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), cipher.begin()));
            // 16 blocks from the same start on each vector path equal the portable ones.
            std::vector<std::uint8_t> zeros(64 * 16, 0), expect(64 * 16), got(64 * 16);
            std::memcpy(state, input, sizeof state);
            chacha::xorPortable(state, zeros.data(), expect.data(), 16);
            const bool offered[2] = {chacha::cpuHasAvx2(), chacha::cpuHasAvx512()};
            const decltype(&chacha::xorAvx2) paths[2] = {chacha::xorAvx2, chacha::xorAvx512};
            for (int i = 0; i < 2; ++i) {
                if (!offered[i]) continue;
                std::memcpy(state, input, sizeof state);
                EXPECT_EQ(paths[i](state, zeros.data(), got.data(), 16), 16u);
                EXPECT_EQ(state[12], counter + 16);
                EXPECT_EQ(got, expect);
            }
            ++cases;
        });
    EXPECT_EQ(cases, 3);
}

} // namespace
