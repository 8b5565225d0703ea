// tests/block_vectors_test.cpp: every published block cipher vector in tests/data/block/*.vec,
// run through the capability row as contexts use it; AES's on every path the processor offers.
//
// File format: `[ALGORITHM/MODE]` opens a section (the row's name strings); `Param = a, b` gives
// the init parameter as 32-bit integers (absent: the plain init); `Key`, `IV`, `In` and `Out` are
// hex. `Out` completes a case; Key, IV and Param carry over to later cases of the same section.
#include "ciphers/ciphers_testing.h"
#include "support/vec_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct VectorCase {
    std::string name; // file and line, for the test name
    std::string algorithm, mode;
    std::vector<std::int32_t> param;
    std::vector<std::uint8_t> key, iv, in, out;
};

// Printed by name: the test framework's fallback dumps the raw bytes of the strings' storage,
// which memory checkers report as reads of uninitialised memory.
void PrintTo(const VectorCase& v, std::ostream* os) {
    *os << v.name;
}

std::vector<VectorCase> loadCases() {
    std::vector<VectorCase> cases;
    std::string stem;
    VectorCase current;
    vecfile::read(
        TESSERA_TEST_DATA "/block",
        [&](const std::filesystem::path& path) { stem = path.stem().string(); },
        [&](const std::string& section) {
            const auto slash = section.find('/');
            current = VectorCase{};
            current.algorithm = section.substr(0, slash);
            current.mode = section.substr(slash + 1);
        },
        [&](const std::string& field, const std::string& value, int lineNumber) {
            if (field == "Param") {
                current.param.clear();
                std::stringstream ss(value);
                for (std::string item; std::getline(ss, item, ',');)
                    current.param.push_back(std::stoi(vecfile::trim(item)));
            } else if (field == "Key") {
                current.key = vecfile::fromHex(value);
            } else if (field == "IV") {
                current.iv = vecfile::fromHex(value);
            } else if (field == "In") {
                current.in = vecfile::fromHex(value);
            } else if (field == "Out") {
                current.out = vecfile::fromHex(value);
                current.name = stem + "_line" + std::to_string(lineNumber);
                cases.push_back(current);
            }
        });
    return cases;
}

// The algorithm and mode identifiers behind a row's name strings.
bool findIds(const VectorCase& c, int* algorithm, int* mode) {
    return vecfile::rowIds(c.algorithm + "/" + c.mode, algorithm, mode);
}

class BlockVectors : public testing::TestWithParam<VectorCase> {};

// One direction in a fresh context: key, IV, then the whole buffer in one call.
void runDirection(const VectorCase& c, int algorithm, int mode, bool encrypt) {
    int handle = 0;
    const void* parameter = c.param.empty() ? ARG_NO_PARAMETER : c.param.data();
    ASSERT_EQ(cryptCreateContextEx(&handle, algorithm, mode, parameter), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(handle, c.key.data(), static_cast<int>(c.key.size())), STATUS_OK);
    if (!c.iv.empty()) {
        ASSERT_EQ(cryptLoadIV(handle, c.iv.data(), static_cast<int>(c.iv.size())), STATUS_OK);
    }
    std::vector<std::uint8_t> data = encrypt ? c.in : c.out;
    const int n = static_cast<int>(data.size());
    EXPECT_EQ(encrypt ? cryptEncrypt(handle, data.data(), n) : cryptDecrypt(handle, data.data(), n),
              STATUS_OK);
    EXPECT_EQ(data, encrypt ? c.out : c.in) << (encrypt ? "encryption" : "decryption");
    EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK);
}

TEST_P(BlockVectors, EncryptsAndDecrypts) {
    const VectorCase& c = GetParam();
    int algorithm = 0, mode = 0;
    if (!findIds(c, &algorithm, &mode))
        GTEST_SKIP() << c.algorithm << "/" << c.mode << " not built";
    // AES: the bitsliced path, AES-NI and VAES in turn, chosen with the test switches.
    const int paths = algorithm == ALGO_AES ? aesHardwarePaths() : 0;
    for (int path = 0; path <= paths; ++path) {
        SCOPED_TRACE(testing::Message() << "path " << path);
        const bool wasPortable = algorithm == ALGO_AES ? setAesPortable(path == 0) : false;
        const bool wasNarrow = algorithm == ALGO_AES ? setAesNarrow(path == 1) : false;
        runDirection(c, algorithm, mode, true);
        runDirection(c, algorithm, mode, false);
        if (algorithm == ALGO_AES) {
            (void)setAesPortable(wasPortable);
            (void)setAesNarrow(wasNarrow);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Published, BlockVectors, testing::ValuesIn(loadCases()),
                         [](const testing::TestParamInfo<VectorCase>& p) { return p.param.name; });

} // namespace
