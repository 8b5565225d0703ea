// tests/support/scratch_files.h: what the tests that drive openssl over key files share: a
// scratch directory removed at the end, a shell command with a deadline, whole-file reads and
// writes, and the first key of a key file.
#pragma once

#include "tessera.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

// A directory under /tmp named after its test (prefix), with everything in it removed at the end.
struct Scratch {
    std::string dir;
    explicit Scratch(const std::string& prefix) {
        std::string name = "/tmp/tessera-" + prefix + "-XXXXXX";
        dir = mkdtemp(name.data());
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string at(const std::string& name) const { return dir + "/" + name; }
};

// The command's exit status, its output dropped; killed after 30 s.
inline int sh(const std::string& command) {
    return std::system(("timeout 30 " + command + " >/dev/null 2>&1").c_str());
}

inline std::vector<std::uint8_t> readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The first key of a file (private with a pass phrase or null; ARG_NONE_STRING: public).
inline int firstKey(const std::string& path, const char* passPhrase, int* context) {
    int keyset = 0;
    if (int status = cryptExtKeysetOpen(&keyset, path.c_str(), KEYSET_CERTIFICATE); status < 0)
        return status;
    const int status = cryptGetKeyEx(keyset, context, KEYSET_GET_FIRST, passPhrase);
    cryptKeysetClose(keyset);
    return status;
}

} // namespace testsupport
