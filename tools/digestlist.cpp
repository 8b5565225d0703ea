// tools/digestlist.cpp: the lines of digest lists, in the sha1sum and the BSD tag format.
#include "digestlist.h"

#include "cli.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

namespace digestlist {

namespace {

// The names of the tag format: the first is written, all are read (the second column is what
// openssl dgst writes).
struct TagName {
    int algorithm;
    const char* written;
    const char* alsoRead;
};
constexpr TagName kTagNames[] = {{ALGO_MD2, "MD2", "MD2"},
                                 {ALGO_MD4, "MD4", "MD4"},
                                 {ALGO_MD5, "MD5", "MD5"},
                                 {ALGO_SHA, "SHA1", "SHA-1"},
                                 {ALGO_RIPEMD160, "RIPEMD160", "RIPEMD-160"},
                                 {ALGO_SHA224, "SHA224", "SHA2-224"},
                                 {ALGO_SHA256, "SHA256", "SHA2-256"},
                                 {ALGO_SHA384, "SHA384", "SHA2-384"},
                                 {ALGO_SHA512, "SHA512", "SHA2-512"}};

} // namespace

const char* tagName(int algorithm) {
    for (const TagName& t : kTagNames)
        if (t.algorithm == algorithm) return t.written;
    return "?";
}

// Matches either column of kTagNames without regard to case, so "sha2-256" and "SHA256" both give
// ALGO_SHA256; only a name in neither column goes on to the lookup by -a names.
int algorithmOfTag(const std::string& name) {
    for (const TagName& t : kTagNames)
        if (strcasecmp(name.c_str(), t.written) == 0 || strcasecmp(name.c_str(), t.alsoRead) == 0)
            return t.algorithm;
    return cli::hashAlgorithmByName(name);
}

int algorithmOfDigest(std::size_t hexDigits, int fallback) {
    switch (hexDigits) {
    case 32:
        return ALGO_MD5;
    case 40:
        return ALGO_SHA;
    case 56:
        return ALGO_SHA224;
    case 64:
        return ALGO_SHA256;
    case 96:
        return ALGO_SHA384;
    case 128:
        return ALGO_SHA512;
    default:
        return fallback;
    }
}

// Looks for exactly the characters escapeName replaces. The two must change together, or a line
// could carry escapes without the leading backslash that tells parseLine to undo them.
bool needsEscape(const std::string& name) {
    return name.find_first_of("\\\n\r") != std::string::npos;
}

std::string escapeName(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Decodes in one pass into *out, which is cleared first; on false it holds what was decoded before
// the bad escape.
bool unescapeName(const std::string& text, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the text has none.
        if (++i == text.size()) return false;
        switch (text[i]) {
        case '\\':
            *out += '\\';
            break;
        case 'n':
            *out += '\n';
            break;
        case 'r':
            *out += '\r';
            break;
        default:
            return false;
        }
    }
    return true;
}

bool isHexDigest(const std::string& s) {
    // At two digits a byte, 128 digits are the 64 bytes of SHA-512. The cast below matters because
    // isxdigit is undefined for negative char values.
    return !s.empty() && s.size() % 2 == 0 && s.size() <= 128 &&
           std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Tries the tag form first and falls through to the sha1sum form when the line does not fit it.
// The outputs may already be written when it returns false, so they count only on true.
bool parseLine(std::string line, int given, int fallback, std::string* path, std::string* expected,
               int* algorithm) {
    // The marker is removed before any position is taken, since all offsets below refer to the
    // shortened line.
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped) line.erase(0, 1);
    std::string name;
    *algorithm = given >= 0 ? given : fallback;
    // The first parenthesis and the last equals sign enclose the name, which may hold both itself:
    // in "SHA256 (a=(1).txt) = ab12" they are at 7 and 19, and the name is the 9 characters from
    // 8.
    const auto open = line.find('(');
    const auto equals = line.rfind('=');
    if (open != std::string::npos && equals != std::string::npos && equals > open) {
        // ALGORITHM (FILE) = DIGEST, or openssl's ALGORITHM(FILE)= DIGEST
        std::string digest = line.substr(equals + 1);
        // With nothing but spaces the search gives npos; min cuts that to the size, and the
        // emptied digest then fails isHexDigest.
        digest.erase(0, std::min(digest.size(), digest.find_first_not_of(' ')));
        std::string head = line.substr(0, equals), tag = line.substr(0, open);
        while (!head.empty() && head.back() == ' ') head.pop_back();
        while (!tag.empty() && tag.back() == ' ') tag.pop_back();
        // A space left inside the tag means a sha1sum line whose file name contains the
        // parenthesis, so it is left to the second form.
        const int tagged = tag.find(' ') == std::string::npos ? algorithmOfTag(tag) : -1;
        const auto nameStart = open + 1;
        // The size check puts the closing parenthesis after the opening one, so the length of the
        // name below cannot wrap around; "()" gives an empty name.
        if (tagged >= 0 && head.size() > nameStart && head.back() == ')' && isHexDigest(digest)) {
            // A tag that contradicts the given algorithm rejects the line outright, without trying
            // the other form.
            if (given >= 0 && tagged != given) return false;
            *algorithm = tagged;
            *expected = digest;
            name = head.substr(nameStart, head.size() - 1 - nameStart);
            return escaped ? unescapeName(name, path) : (*path = name, true);
        }
    }
    auto sep = line.find("  ");
    if (sep == std::string::npos) sep = line.find(" *");
    if (sep == std::string::npos || sep == 0) return false;
    *expected = line.substr(0, sep);
    if (!isHexDigest(*expected)) return false;
    // Skips both separator characters, two spaces or a space and a star; further spaces belong to
    // the name.
    name = line.substr(sep + 2);
    if (given < 0) *algorithm = algorithmOfDigest(expected->size(), fallback);
    return escaped ? unescapeName(name, path) : (*path = name, true);
}

// The backslash marker goes before the whole line, ahead of the tag too, where parseLine looks for
// it: the path a\b is written as a\\b on a line that starts with a backslash.
std::string formatLine(int algorithm, const std::string& path, const std::string& digest,
                       bool tag) {
    const bool escape = needsEscape(path);
    const std::string name = escape ? escapeName(path) : path;
    std::string line = escape ? "\\" : "";
    if (tag) {
        line += tagName(algorithm);
        line += " (";
        line += name;
        line += ") = ";
        line += digest;
    } else {
        line += digest;
        line += "  ";
        line += name;
    }
    return line;
}

} // namespace digestlist
