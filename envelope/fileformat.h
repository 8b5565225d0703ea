// envelope/fileformat.h: the encrypted file format (formats 3 and 2, and the first format read
// only; docs/format.md), written and read as a stream: chunks authenticated one by one, nothing
// released before its tag checked. The envelope exports (envelope/envelope_api.cpp), the tests,
// the fuzzer and the file benchmark all go through these two functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace fileformat {

using Bytes = std::vector<unsigned char>;

// Fills up to n bytes, fewer only at its end; -1 with errno set on a read error.
class Source {
  public:
    virtual ~Source() = default;
    virtual long long read(unsigned char* data, std::size_t n) = 0;
    // Whether readAt works: then the reader's workers fetch their own chunks, in parallel.
    virtual bool positional() const { return false; }
    // Up to n bytes from `offset`, counted from where the source started, fewer only at its end
    // (as it is at the time of the call); -1 with errno set on a read error. Safe to call from
    // several threads at once, and leaves the position read() goes on from alone.
    virtual long long readAt(std::uint64_t offset, unsigned char* data, std::size_t n);
};

// False on a write error; errorText() then names its cause.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool write(const unsigned char* data, std::size_t n) = 0;
    virtual std::string errorText() const = 0;
    // Whether writeAt works: a file that is only made visible once the whole stream verified
    // (the tool's temporary file), so that chunks may land in any order. The reader's workers
    // then write their chunks themselves, in parallel; write() is not used for them.
    virtual bool positional() const { return false; }
    // n bytes at `offset`, counted from the start of the output; false with errno set. Safe to
    // call from several threads at once.
    virtual bool writeAt(std::uint64_t offset, const unsigned char* data, std::size_t n);
    // In chunk order, for bytes writeAt has placed: what write() would count (a progress bar).
    virtual void advance(std::size_t) {}
    // The output's final length, once every chunk is in: whatever lies beyond it is cut off.
    // False with errno set.
    virtual bool setSize(std::uint64_t size);
};

// A regular file is read at offsets (pread) as well; a pipe or terminal only in order.
class FdSource : public Source {
    int fd_;
    long long start_ = -1; // the file offset the source started at; -1: not positional

  public:
    explicit FdSource(int fd);
    long long read(unsigned char* data, std::size_t n) override;
    bool positional() const override { return start_ >= 0; }
    long long readAt(std::uint64_t offset, unsigned char* data, std::size_t n) override;
};

class MemorySource : public Source {
    const unsigned char* data_;
    std::size_t size_, at_ = 0;
    bool positional_;

  public:
    // positional false: read as a pipe is, front to back only.
    MemorySource(const unsigned char* data, std::size_t size, bool positional = true)
        : data_(data), size_(size), positional_(positional) {}
    long long read(unsigned char* data, std::size_t n) override;
    bool positional() const override { return positional_; }
    long long readAt(std::uint64_t offset, unsigned char* data, std::size_t n) override;
};

class MemorySink : public Sink {
    std::mutex lock_; // of bytes, for writeAt

  public:
    Bytes bytes;
    std::size_t limit = SIZE_MAX; // writes beyond it fail as a full disk would
    bool offsets = false;         // writeAt works, as on the tool's temporary file
    bool write(const unsigned char* data, std::size_t n) override;
    std::string errorText() const override;
    bool positional() const override { return offsets; }
    bool writeAt(std::uint64_t offset, const unsigned char* data, std::size_t n) override;
    bool setSize(std::uint64_t size) override;
};

// scrypt cost: N = 2^logN, block size r, parallelism p.
struct ScryptCost {
    int logN = 16;
    std::uint32_t r = 8, p = 1;
};
// Within the accepted floor and ceiling (docs/format.md).
bool scryptAcceptable(const ScryptCost& cost);
// N * r * p, the unit in which a file's pass-phrase work is counted.
std::uint64_t scryptWork(const ScryptCost& cost);

// The AEAD algorithms, whose files are of version 3.
bool isAead(int algorithm);
// AES-GCM where the processor has AES instructions, else XChaCha20-Poly1305.
int defaultAead();

// An AEAD algorithm (isAead) makes a file of version 3, any other cipher one of version 2.
struct EncryptSettings {
    int algorithm = 0, mode = 0; // the payload cipher; mode unused for an AEAD
    int keyLength = 0;           // its key length in bytes; 0: the algorithm's default
    int chunkLog2 = 16;          // 64 KiB chunks
    const std::string* passPhrase = nullptr;
    ScryptCost cost;
    std::vector<int> publicKeys; // RSA contexts of the recipients
    // Version 3: X25519 recipients' public values.
    std::vector<std::array<unsigned char, 32>> x25519Recipients;
    int macThreads = -1; // tag (version 3: sealing) workers; -1: by the processors, 0: none
};

struct Outcome {
    int exitCode = 0;                 // 0; 1 wrong key or a changed or damaged file; 2 usage, I/O
    std::string message;              // for the user, without the command's name
    unsigned long long written = 0;   // bytes given to the sink
    int cause = 0;                    // ENVELOPE_CAUSE_*; 0 with exitCode 0
    std::uint64_t chunk = UINT64_MAX; // the chunk the failure is in, where one is
};

Outcome encryptStream(const EncryptSettings& settings, Source& in, Sink& out);

// Where decryption gets its keys; the tool answers from its key sources.
class KeyFinder {
  public:
    virtual ~KeyFinder() = default;
    // The pass phrase, asked for at most once; false when there is none.
    virtual bool passPhrase(std::string* out) = 0;
    // The private key a public-key object names: STATUS_OK with *context set (the caller
    // destroys it), or the status of the search.
    virtual int privateKey(const unsigned char* object, int length, int* context) = 0;
    // Whether any private key was offered at all.
    virtual bool havePrivateKeys() const = 0;
    // Whether a context privateKey gave is only lent: the caller then leaves it alone.
    virtual bool lent(int) const { return false; }
    // X25519 private-key contexts for version 3's X25519 entries, tried on each; lent.
    virtual std::vector<int> x25519Keys() { return {}; }
    // A warning for the user (files of the first format).
    virtual void warn(const std::string& text) = 0;
    // Whether files of the first format, which carry no integrity protection, may be read at
    // all; when not, they are refused before any key is asked for.
    virtual bool allowUnauthenticated() const = 0;
};

Outcome decryptStream(Source& in, KeyFinder& keys, Sink& out, int macThreads = -1);

} // namespace fileformat
