// tests/stream_vectors_test.cpp: every published stream cipher vector in tests/data/stream/*.vec,
// run through the capability row as contexts use it.
//
// File format: `[ALGORITHM/MODE]` opens a section (the row's name strings); `Key` is hex and
// carries over to later cases. A case is either `In` and `Out` (hex, Out = In XOR the keystream
// from its start) or `Offset` (decimal) and `Keystream` (hex, the keystream bytes from there).
#include "core/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <ostream>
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
void PrintTo(const StreamCase& v, std::ostream* os) { *os << v.name; }

std::vector<std::uint8_t> fromHex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<StreamCase> loadCases() {
    std::vector<StreamCase> cases;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(TESSERA_TEST_DATA "/stream"))
        if (entry.path().extension() == ".vec") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream file(path);
        std::string line;
        StreamCase current;
        int lineNumber = 0;
        while (std::getline(file, line)) {
            ++lineNumber;
            line = trim(line);
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == '[') {
                const auto slash = line.find('/');
                current = StreamCase{};
                current.algorithm = line.substr(1, slash - 1);
                current.mode = line.substr(slash + 1, line.size() - slash - 2);
                continue;
            }
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string field = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
            if (field == "Key") {
                current.key = fromHex(value);
            } else if (field == "In") {
                current.in = fromHex(value);
                current.offset = 0;
            } else if (field == "Offset") {
                current.offset = std::stoul(value);
                current.in.clear();
            } else if (field == "Out" || field == "Keystream") {
                current.out = fromHex(value);
                if (field == "Keystream") current.in.assign(current.offset + current.out.size(), 0);
                current.name = path.stem().string() + "_line" + std::to_string(lineNumber);
                cases.push_back(current);
            }
        }
    }
    return cases;
}

bool findIds(const StreamCase& c, int* algorithm, int* mode) {
    for (const AlgorithmCapability* row = firstRow(); row != nullptr; row = row->next)
        if (c.algorithm == row->algorithmName && c.mode == row->modeName) {
            *algorithm = row->algorithm;
            *mode = row->mode;
            return true;
        }
    return false;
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
