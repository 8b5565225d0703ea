// tools/keysource.h: keys for the tool's commands: keysets opened by file, public keys by name,
// and the demo key.
#pragma once

#include "cli.h"
#include "output.h"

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
// The same over an open keyset (a database keyset, say); `where` names it in messages.
int publicKeyIn(const char* command, int keyset, const std::string& where, const std::string& name,
                Context* key, bool allowWeak = false);

// The demo RSA key, private or public half.
int demoKey(bool publicOnly, Context* key);

} // namespace cli
