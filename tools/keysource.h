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
    // A key file's text held in memory (an authorized_keys line, a PEM public key).
    [[nodiscard]] int openMemory(const std::string& text);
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
    int algorithm = 0; // ALGO_* of the key (STATUS_OK only)
    Context key;       // the public key (STATUS_OK only)
    std::string file;  // the key file it came from (walkFiles)

    PgpKeyDetails pgp{}; // keyring keys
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

// Why an entry's key cannot be used, in words ("EC keys are not supported"). The one place that
// says which key kinds the tool takes: a kind the library learns to read is retired here.
std::string unusableKeyText(const KeyEntry& entry);
// For a key file without a usable key: why (its first unusable entry's cause); "" when it has a
// usable or encrypted key, or no entry at all.
std::string noUsableKeyText(const std::string& path);

// The key files a command reads when -k is not given: $XDG_CONFIG_HOME/tessera/public (keys of
// others: encrypt -r, verify) or .../secret (own private keys: sign, decrypt), with
// $XDG_CONFIG_HOME defaulting to ~/.config.
std::string defaultKeyFile(bool secret);

// When a command was given no key file: the default one (secret or public) into *files, or a
// usage error saying `instead` and why there is no default.
int defaultKeyFileFor(const char* command, bool secret, const char* instead,
                      std::vector<std::string>* files);
// The paths for messages: "a, b, c".
std::string fileList(const std::vector<std::string>& paths);

// Every entry of every file in order, each with its file named. Prints the problem and returns
// the exit code when a file cannot be read, STATUS_OK else.
int walkFiles(const char* command, const std::vector<std::string>& paths,
              std::vector<KeyEntry>* out);

// The one entry `name` names among entries (an empty name: the only usable key, or with
// firstWhenUnnamed the first), refusing several with their list, an unusable key with its cause
// and an RSA key under minBits bits unless allowWeak (curve keys have their one size). Prints the
// problem and returns the exit code on failure, STATUS_OK with *chosen set else. `where` names the
// files in messages.
int selectKey(const char* command, std::vector<KeyEntry>& entries, const std::string& where,
              const std::string& name, bool firstWhenUnnamed, int minBits, bool allowWeak,
              KeyEntry** chosen);

// When the usable keys a name names are all keys of one OpenPGP key, the one to encrypt to is
// its newest encryption-capable key, as gpg chooses: the name to look for instead (its
// fingerprint), or the name as it was.
std::string pgpEncryptionKey(std::vector<KeyEntry>& entries, const std::string& name);

// The words for a key in prompts and messages: its first user ID, PGP key ID and identifier.
std::string describeKey(const KeyEntry& entry);

// The public key that `name` names in the key file at path; an empty name asks for the file's
// only key. Several keys that match are refused, listed on stderr, as are keys under 1024 bits
// unless allowWeak. Prints the problem and returns the exit code on failure, STATUS_OK else.
int publicKey(const char* command, const std::string& path, const std::string& name, Context* key,
              bool allowWeak = false);
// The same over an open keyset (a database keyset, say); `where` names it in messages.
int publicKeyIn(const char* command, int keyset, const std::string& where, const std::string& name,
                Context* key, bool allowWeak = false);

// The same over several key files, searched in order.
int publicKeyInFiles(const char* command, const std::vector<std::string>& paths,
                     const std::string& name, Context* key, bool allowWeak = false);

// The demo RSA key, private or public half.
int demoKey(bool publicOnly, Context* key);

} // namespace cli
