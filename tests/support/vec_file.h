// tests/support/vec_file.h: the reader shared by the table-driven vector drivers.
//
// A .vec file holds `# comments`, `[SECTION]` lines and `Field = value` lines; what the fields
// mean is the driver's business.
#pragma once

#include "core/capability.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vecfile {

inline std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Hex digits to bytes; anything that is not a digit (spaces, colons) is passed over.
inline std::vector<std::uint8_t> fromHex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Every *.vec file of dir in name order: onFile(path) first, then onSection(name) for each
// `[name]` line and onField(field, value, lineNumber) for each `Field = value` line.
template <class OnFile, class OnSection, class OnField>
void read(const std::string& dir, OnFile onFile, OnSection onSection, OnField onField) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        if (entry.path().extension() == ".vec") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        onFile(path);
        std::ifstream file(path);
        std::string line;
        int lineNumber = 0;
        while (std::getline(file, line)) {
            ++lineNumber;
            line = trim(line);
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == '[') {
                onSection(line.substr(1, line.size() - 2));
                continue;
            }
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            onField(trim(line.substr(0, eq)), trim(line.substr(eq + 1)), lineNumber);
        }
    }
}

// The algorithm and mode identifiers of the row whose name strings are `ALGORITHM/MODE`.
inline bool rowIds(const std::string& section, int* algorithm, int* mode) {
    const auto slash = section.find('/');
    const std::string a = section.substr(0, slash);
    const std::string m = slash == std::string::npos ? std::string() : section.substr(slash + 1);
    for (const AlgorithmCapability* row = firstRow(); row != nullptr; row = row->next)
        if (a == row->algorithmName && m == row->modeName) {
            *algorithm = row->algorithm;
            *mode = row->mode;
            return true;
        }
    return false;
}

} // namespace vecfile
