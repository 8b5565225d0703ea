// tools/keysource.h: keys for the tool's commands: keysets opened by file, public keys by name,
// the demo key, and files written through a temporary name.
#pragma once

#include "cli.h"

#include <string>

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

// The public key of `name` in a keyring, or the first key of a certificate file when name is
// empty. Prints the problem and returns its status on failure.
int publicKey(const char* command, const std::string& path, const std::string& name, Context* key);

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
