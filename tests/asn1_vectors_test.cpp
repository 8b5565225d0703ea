// tests/asn1_vectors_test.cpp: the ASN.1 encodings of tests/data/asn1, each read back by its
// reader and, unless it is a read-only form, produced byte for byte by its writer.
#include "encoding/encoding.h"
#include "support/vec_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One case: the run of `key = value` lines up to a blank line, a section header or the end of the
// file. `file` and `line` locate its first field; the values stay text until the test converts
// them.
struct Vector {
    std::string file;
    int line = 0;
    std::string section;
    std::map<std::string, std::string> fields;
    bool has(const std::string& key) const { return fields.count(key) != 0; }
    const std::string& at(const std::string& key) const { return fields.at(key); }
};

// Printed by name: the test framework's fallback dumps the raw bytes of the strings' storage,
// which memory checkers report as reads of uninitialised memory.
void PrintTo(const Vector& v, std::ostream* os) {
    *os << v.file << ":" << v.line;
}

Bytes hexBytes(const std::string& text) {
    return vecfile::fromHex(text);
}

// Reads the whole directory before any test runs, because the result supplies the suite's
// parameters. A directory that cannot be opened gives an empty list.
std::vector<Vector> loadVectors() {
    std::vector<Vector> out;
    const std::string dir = TESSERA_TEST_DATA "/asn1";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The size test comes first because `size() - 4` would wrap for short entries such as
        // "..", and substr would then throw.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".vec") names.push_back(name);
    }
    closedir(d);
    for (const std::string& name : names) {
        std::ifstream in(dir + "/" + name);
        std::string line, section;
        Vector current;
        int number = 0;
        // Ends the case being gathered. One without fields is dropped, so repeated blank lines add
        // nothing, and the reset lets the next field stamp a new file, line and section.
        auto flush = [&] {
            if (!current.fields.empty()) out.push_back(current);
            current = Vector{};
        };
        while (std::getline(in, line)) {
            ++number;
            if (line.empty()) {
                flush();
                continue;
            }
            if (line[0] == '#') continue;
            if (line[0] == '[') {
                flush();
                // For "[Length]" the bracket is at index 7, so six characters are taken from index
                // 1: "Length".
                section = line.substr(1, line.find(']') - 1);
                continue;
            }
            // Splits at the first '=', so any later one stays in the value. "Tag = 2" gives "Tag "
            // and " 2", which the two loops trim to "Tag" and "2".
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            while (!key.empty() && key.back() == ' ') key.pop_back();
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Stamped at the first field, so the line number differs between the cases of a file
            // and can serve in the test name.
            if (current.fields.empty()) {
                current.file = name;
                current.line = number;
                current.section = section;
            }
            current.fields[key] = value;
        }
        // The last case may end at the end of the file with no blank line after it.
        flush();
    }
    return out;
}

class Asn1Vectors : public testing::TestWithParam<Vector> {};

// Small-value types: the writer, the reader and the universal tag.
struct SmallType {
    int (*write)(ByteStream*, int, int);
    int (*read)(ByteStream*, int*, bool);
};
// Boolean works on bool, so these two adapters give it the int signatures that SmallType needs.
int writeBooleanValue(ByteStream* s, int value, int tag) {
    return writeBoolean(s, value != 0, tag);
}
int readBooleanValue(ByteStream* s, int* value, bool checkTag) {
    bool flag = false;
    const int r = readBoolean(s, &flag, checkTag);
    *value = flag ? 1 : 0;
    return r;
}
// Keyed by the section name in the vector files; a new small type needs just a row here.
const std::map<std::string, SmallType> smallTypes = {
    {"Integer", {writeSmallInteger, readSmallInteger}},
    {"Enumerated", {writeEnumerated, readEnumerated}},
    {"Boolean", {writeBooleanValue, readBooleanValue}},
    {"BitString", {writeBitString, readBitString}},
};

TEST_P(Asn1Vectors, ReadAndWrite) {
    const Vector& v = GetParam();
    const Bytes der = hexBytes(v.at("Der"));
    // `Result` marks an encoding the reader must refuse, `Read` one that is read but not written
    // back.
    const bool reject = v.has("Result");
    const bool writable = !reject && !v.has("Read");
    const int tag = v.has("Tag") ? std::stoi(v.at("Tag")) : DEFAULT_TAG;
    ByteStream in;
    ASSERT_EQ(openMemoryReadStream(&in, der.data(), static_cast<int>(der.size())), STREAM_OK);
    std::uint8_t buffer[512];
    ByteStream out;
    ASSERT_EQ(openMemoryWriteStream(&out, buffer, sizeof buffer), STREAM_OK);
    const int size = static_cast<int>(der.size());
    int consumed = 0;

    if (v.section == "Length") {
        int length = -1;
        consumed = readLength(&in, &length);
        if (!reject) {
            EXPECT_EQ(length, std::stoi(v.at("Value")));
        }
        if (writable) {
            EXPECT_EQ(writeLength(&out, length), STREAM_OK);
        }
    } else if (smallTypes.count(v.section) != 0) {
        const SmallType& type = smallTypes.at(v.section);
        // With a context tag, the tag is consumed here and the reader is told not to look for the
        // universal one.
        if (tag != DEFAULT_TAG) {
            ASSERT_EQ(checkContextTag(&in, tag, false), 1);
        }
        int value = 0;
        consumed = type.read(&in, &value, tag == DEFAULT_TAG);
        // Adds the tag octet read above, so that the sum compares with the whole encoding: for 81
        // 01 05 the reader returns 2 and consumed becomes 3. A negative result stays as it is.
        if (tag != DEFAULT_TAG && consumed >= 0) consumed += 1;
        if (!reject) {
            EXPECT_EQ(value, std::stoi(v.at("Value")));
        }
        if (writable) {
            // Writes the value from the file, not the one just read, so the writer is judged
            // independently of the reader.
            EXPECT_EQ(type.write(&out, std::stoi(v.at("Value")), tag), STREAM_OK);
        }
    } else if (v.section == "OctetString") {
        // Read for rejected cases too, so each OctetString case must have a `Value`; `at` throws
        // without it.
        const Bytes value = hexBytes(v.at("Value"));
        if (tag != DEFAULT_TAG) {
            ASSERT_EQ(checkContextTag(&in, tag, false), 1);
        }
        std::uint8_t content[64];
        int count = -1;
        consumed = readOctetString(&in, content, &count, 64, tag == DEFAULT_TAG);
        if (tag != DEFAULT_TAG && consumed >= 0) consumed += 1;
        // A count left at -1 compares as an empty string instead of forming a range that runs
        // backwards.
        EXPECT_EQ(Bytes(content, content + (count > 0 ? count : 0)), value);
        EXPECT_EQ(writeOctetString(&out, value.data(), static_cast<int>(value.size()), tag),
                  STREAM_OK);
    } else if (v.section == "Tag") {
        TagInfo info{};
        consumed = readTag(&in, &info);
        if (!reject) {
            EXPECT_EQ(info.number, static_cast<std::uint32_t>(std::stoul(v.at("Value"))));
            EXPECT_EQ(writeContextTag(&out, std::stoi(v.at("Value")), false), STREAM_OK);
        }
    } else if (v.section == "UTCTime") {
        std::time_t t = -1;
        consumed = readUTCTime(&in, &t, true);
        if (!reject) {
            EXPECT_EQ(t, static_cast<std::time_t>(std::stoll(v.at("Time"))));
        }
    } else if (v.section == "Object") {
        // Returns early because the result is not the octet count that the checks below expect;
        // here `total` must equal the size.
        int type = -1, total = -1;
        const int headers = readObjectHeader(&in, &type, &total);
        if (reject) {
            EXPECT_EQ(headers, STATUS_BAD_DATA);
        } else {
            EXPECT_GT(headers, 0);
            EXPECT_EQ(type, std::stoi(v.at("Type")));
            EXPECT_EQ(total, size);
        }
        return;
    } else {
        // Fails loudly, so a misspelt section name cannot pass as a case with nothing to check.
        FAIL() << "unknown section " << v.section;
    }

    // A refusal must show twice: in the negative result and in the status the stream keeps.
    if (reject) {
        EXPECT_LT(consumed, 0);
        EXPECT_NE(streamStatus(&in), STREAM_OK);
        return;
    }
    EXPECT_EQ(consumed, size);
    EXPECT_EQ(streamStatus(&in), STREAM_OK);
    // The UTCTime branch writes nothing to `out`, so there are no bytes to compare.
    if (writable && v.section != "UTCTime") {
        EXPECT_EQ(Bytes(buffer, buffer + streamPosition(&out)), der);
    }
}

INSTANTIATE_TEST_SUITE_P(Data, Asn1Vectors, testing::ValuesIn(loadVectors()),
                         [](const testing::TestParamInfo<Vector>& param) {
                             std::string name =
                                 param.param.file + "_" + std::to_string(param.param.line);
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

} // namespace
