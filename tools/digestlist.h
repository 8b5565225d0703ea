// tools/digestlist.h: the lines of digest lists, in the sha1sum and the BSD tag format, as
// coreutils and openssl dgst write them.
#pragma once

#include <cstddef>
#include <string>

namespace digestlist {

// The name the tag format gives the algorithm ("SHA256"); "?" for none.
const char* tagName(int algorithm);
// The algorithm of a tag, as sha256sum --tag ("SHA256") or openssl dgst ("SHA2-256") names it,
// or as -a does; -1 when unknown.
int algorithmOfTag(const std::string& name);
// The hash a digest of this many hex digits belongs to: 32 MD5 (the one 16-byte hash lists are
// made of), 40 SHA-1 (RIPEMD-160 lists need -a or a tag), 56/64/96/128 SHA-2; else fallback.
int algorithmOfDigest(std::size_t hexDigits, int fallback);

// coreutils' escaping of names in digest lines: backslash, newline and carriage return, the line
// then starting with a backslash. unescapeName is false for an escape coreutils never writes.
bool needsEscape(const std::string& name);
std::string escapeName(const std::string& name);
bool unescapeName(const std::string& text, std::string* out);

// Whether s is a digest: an even number of hex digits, at most 128.
bool isHexDigest(const std::string& s);

// One line of a list (without its line end): the sha1sum form or the tag form. given: the
// algorithm -a named (-1: none), which a tag must agree with; without it a line's algorithm is
// its tag's, or follows from its digest's length, else fallback. False for a line that is neither.
bool parseLine(std::string line, int given, int fallback, std::string* path, std::string* expected,
               int* algorithm);

// The line for a file's digest (without its line end), escaped where the name needs it.
std::string formatLine(int algorithm, const std::string& path, const std::string& digest, bool tag);

} // namespace digestlist
