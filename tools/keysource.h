// tools/keysource.h: keys for the tool's commands: keysets opened by file, public keys by name,
// the demo key, and files written through a temporary name.
#pragma once

#include "cli.h"

#include <string>
#include <vector>

namespace cli {

// A keyset handle closed on scope exit.
class Keyset {
    int handle_ = 0;

  public:
    Keyset() = default;
    Keyset(const Keyset&) = delete;
    Keyset& operator=(const Keyset&) = delete;
    ~Keyset() { close(); }
    // Opens a keyring, or failing that a certificate or private-key file.
    [[nodiscard]] int open(const std::string& path);
    void close();
    int handle() const { return handle_; }
};

// A context handle destroyed on scope exit.
class Context {
    int handle_ = 0;

  public:
    Context() = default;
    explicit Context(int handle) : handle_(handle) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    Context(Context&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }
    ~Context() { reset(); }
    void reset(int handle = 0);
    int* out() {
        reset();
        return &handle_;
    }
    int get() const { return handle_; }
    int release() {
        int h = handle_;
        handle_ = 0;
        return h;
    }
};

// One entry of a keyset as a walk over it reached it.
struct KeyEntry {
    int status = 0; // STATUS_OK with a key, or STATUS_UNSUPPORTED_KEY / STATUS_ENCRYPTED_KEY
    KeysetEntry entry{};
    std::vector<std::string> userIds;
    std::string keyId; // the identifier's hash part in hex, as `keys` shows it; empty without key
    int bits = 0;
    Context key; // the public key (STATUS_OK only)
};

// Every entry of an open keyset in file order. Returns STATUS_OK at the end of the file, or the
// status that stopped the walk (a malformed file).
int walkKeys(int keyset, std::vector<KeyEntry>* out);

// The hash part of a key identifier in hex; the PGP key ID as PGP shows it (8 hex digits).
std::string keyIdText(const unsigned char* keyId, int length);
std::string pgpKeyIdText(const KeysetEntry& entry);
// Text from a key file, safe to print: control characters shown as \xNN.
std::string printable(const std::string& text);

// Whether `name` names the entry: a key identifier (a hex prefix of at least 8 digits), a PGP
// key ID (0x and 8 or 16 hex digits), or else a part of a user ID in any letter case.
bool namesKey(const KeyEntry& key, const std::string& name);

// The public key that `name` names in the key file at path; an empty name asks for the file's
// only key. Several keys that match are refused, listed on stderr, as are keys under 1024 bits
// unless allowWeak. Prints the problem and returns the exit code on failure, STATUS_OK else.
int publicKey(const char* command, const std::string& path, const std::string& name, Context* key,
              bool allowWeak = false);

// The demo RSA key, private or public half.
int demoKey(bool publicOnly, Context* key);

// Output written to PATH.tmp-XXXXXX and renamed into place by commit(); "-" is standard output,
// and a path that names a device or pipe is written in place.
class OutputFile {
    std::string path_, temp_;
    FILE* file_ = nullptr;
    bool direct_ = false; // not a regular file: written in place

  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile(); // an uncommitted file is removed
    [[nodiscard]] bool open(const std::string& path);
    FILE* file() const { return file_; }
    [[nodiscard]] bool write(const void* data, std::size_t n);
    [[nodiscard]] bool commit();
};

// Shows a progress bar on stderr for large inputs when stderr is a terminal.
class Progress {
    long long total_ = 0, done_ = 0;
    int shown_ = -1;
    bool active_ = false;

  public:
    explicit Progress(long long total);
    ~Progress();
    void advance(long long n);
};

} // namespace cli
