// tools/keysource.h: keys for the tool's commands: keysets opened by file, public keys by name,
// and the demo key.
#pragma once

#include "cli.h"
#include "output.h"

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

} // namespace cli
