// tests/stream_vectors_test.cpp: every published stream cipher vector in tests/data/stream/*.vec,
// run through the capability row as contexts use it.
//
// File format: `[ALGORITHM/MODE]` opens a section (the row's name strings); `Key` is hex and
// carries over to later cases. A case is either `In` and `Out` (hex, Out = In XOR the keystream
// from its start) or `Offset` (decimal) and `Keystream` (hex, the keystream bytes from there).
#include "support/vec_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

struct StreamCase {
    std::string name; // file and line, for the test name
    std::string algorithm, mode;
    std::vector<std::uint8_t> key, in, out;
    std::size_t offset = 0; // keystream cases: bytes skipped before `out`
};

// Printed by name: the test framework's fallback dumps the raw bytes of the strings' storage,
// which memory checkers report as reads of uninitialised memory.
void PrintTo(const StreamCase& v, std::ostream* os) {
    *os << v.name;
}

std::vector<StreamCase> loadCases() {
    std::vector<StreamCase> cases;
    std::string stem;
    StreamCase current;
    vecfile::read(
        TESSERA_TEST_DATA "/stream",
        [&](const std::filesystem::path& path) { stem = path.stem().string(); },
        [&](const std::string& section) {
            const auto slash = section.find('/');
            current = StreamCase{};
            current.algorithm = section.substr(0, slash);
            current.mode = section.substr(slash + 1);
        },
        [&](const std::string& field, const std::string& value, int lineNumber) {
            if (field == "Key") {
                current.key = vecfile::fromHex(value);
            } else if (field == "In") {
                current.in = vecfile::fromHex(value);
                current.offset = 0;
            } else if (field == "Offset") {
                current.offset = std::stoul(value);
                current.in.clear();
            } else if (field == "Out" || field == "Keystream") {
                current.out = vecfile::fromHex(value);
                if (field == "Keystream") current.in.assign(current.offset + current.out.size(), 0);
                current.name = stem + "_line" + std::to_string(lineNumber);
                cases.push_back(current);
            }
        });
    return cases;
}

bool findIds(const StreamCase& c, int* algorithm, int* mode) {
    return vecfile::rowIds(c.algorithm + "/" + c.mode, algorithm, mode);
}

// The input through a fresh keyed context in the given call lengths.
std::vector<std::uint8_t> run(const StreamCase& c, int algorithm, int mode, bool encrypt,
                              std::vector<std::uint8_t> data, const std::vector<int>& split) {
    int handle = 0;
    EXPECT_EQ(cryptCreateContextEx(&handle, algorithm, mode, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(cryptLoadContext(handle, c.key.data(), static_cast<int>(c.key.size())), STATUS_OK);
    std::size_t off = 0;
    for (int part : split) {
        EXPECT_EQ(encrypt ? cryptEncrypt(handle, data.data() + off, part)
                          : cryptDecrypt(handle, data.data() + off, part),
                  STATUS_OK);
        off += static_cast<std::size_t>(part);
    }
    EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK);
    return data;
}

class StreamVectors : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamVectors, OneCallAndSplitCallsInBothDirections) {
    const StreamCase& c = GetParam();
    int algorithm = 0, mode = 0;
    if (!findIds(c, &algorithm, &mode))
        GTEST_SKIP() << c.algorithm << "/" << c.mode << " not built";
    const int n = static_cast<int>(c.in.size());
    std::mt19937 rng(static_cast<unsigned>(n) * 31u + static_cast<unsigned>(c.key.size()));
    std::vector<int> split;
    for (int left = n; left > 0;) {
        const int take = std::min(left, static_cast<int>(rng() % 40));
        split.push_back(take);
        left -= take;
    }
    for (bool encrypt : {true, false}) {
        for (const auto& calls : {std::vector<int>{n}, split}) {
            const auto got = run(c, algorithm, mode, encrypt, c.in, calls);
            ASSERT_EQ(got.size(), c.offset + c.out.size());
            EXPECT_TRUE(std::equal(c.out.begin(), c.out.end(),
                                   got.begin() + static_cast<std::ptrdiff_t>(c.offset)))
                << (encrypt ? "encryption" : "decryption") << " in " << calls.size() << " calls";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Published, StreamVectors, testing::ValuesIn(loadCases()),
                         [](const testing::TestParamInfo<StreamCase>& p) { return p.param.name; });

} // namespace
