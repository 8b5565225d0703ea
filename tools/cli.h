// tools/cli.h: what the tool's commands share: messages, files, pass phrases, algorithm names.
#pragma once

#include "tessera.h"

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// Exit codes: 0 success, 1 a failed check (bad signature, wrong key), 2 usage or input error.
inline constexpr int kOk = 0, kCheckFailed = 1, kUsage = 2;

const char* statusText(int status); // a status code in words, never a bare number

// Prints "tessera COMMAND: what: reason" to stderr and returns the exit code for the status.
int fail(const char* command, const std::string& what, int status);
int usageError(const char* command, const std::string& message);
// Prints "tessera COMMAND: message" (a problem with input, not with the command line) and returns
// the usage/input exit code.
int problem(const char* command, const std::string& message);

struct AlgorithmName {
    const char* name;
    int algorithm;
};
int hashAlgorithmByName(const std::string& name); // -1 when unknown
const char* hashAlgorithmName(int algorithm);
// "3des-cbc", "idea-cfb", "aes256-cbc"...; keyLength (when asked for) gets the key size the name
// fixes ("aes128": 16, "aes192": 24, "aes256": 32), or 0 for the algorithm's default ("aes": 32).
int cipherByName(const std::string& name, int* algorithm, int* mode, int* keyLength = nullptr);
std::string hex(const unsigned char* bytes, std::size_t n);

// Reads a whole file (or stdin for "-") of at most maxBytes; false with errno set on failure
// (EFBIG for a longer one, found before more than maxBytes + 1 bytes are held).
bool readFile(const std::string& path, std::vector<unsigned char>* out,
              std::size_t maxBytes = std::size_t{16} << 20);

// Pass phrases come from a file, a descriptor or the terminal without echo; never from argv.
struct PassSource {
    std::string file;
    int fd = -1;
};
// With confirm, the terminal is asked twice, up to three times over while the two differ. On
// failure *why (when given) names the cause: a missing or empty file, a closed descriptor, no
// terminal, pass phrases that did not match.
bool readPassPhrase(const PassSource& source, const char* prompt, bool confirm, std::string* out,
                    std::string* why = nullptr);
// Asks a yes/no question on the terminal; true only for an answer starting with y or Y.
bool askYesNo(const char* question);
// Whether the pass phrase comes from the terminal (neither a file nor a descriptor was given).
inline bool fromTerminal(const PassSource& source) {
    return source.file.empty() && source.fd < 0;
}
void wipeString(std::string* s);

bool isTerminal(FILE* f);

// The output checks of the command layer, each printing its message when it refuses: an -o
// target that exists as a regular file (unless force), and binary data for standard output
// while it is a terminal (unless force).
bool existingTargetRefused(const char* command, const std::string& path, bool force);
bool terminalOutputRefused(const char* command, const std::string& path, bool force);

// A JSON string literal, quoted: control characters escaped, bytes that are not UTF-8 replaced
// by U+FFFD (file names and user IDs are bytes).
std::string jsonString(const std::string& text);

} // namespace cli
