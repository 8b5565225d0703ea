// bench/compare.h: rows of the side-by-side comparison of tessera and its peers.
//
// A row is one algorithm at one message size; each peer that offers the algorithm supplies a
// `prepare` that sets up keys, buffers or contexts and returns the operation to time. Rows live
// in the compare_*.cpp files and register themselves, so a new family is a new file:
//
//     COMPARE_ROWS(myRows) {
//         for (std::size_t size : {64, compare::kMiB})
//             compare::add({"hash", "SHA-1", size, {
//                 {compare::Peer::tessera, [](std::size_t n) { ...; return compare::Op{...}; }},
//                 {compare::Peer::openssl, ...}}});
//     }
//
// A new peer is one more entry in Peer and kPeerNames.
#pragma once

#include <nettle/nettle-types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace compare {

enum class Peer { tessera, openssl, gcrypt, nettle, cryptopp, tomcrypt, sodium, argon2, count };
inline constexpr const char* kPeerNames[] = {"tessera",  "OpenSSL",     "libgcrypt", "nettle",
                                             "Crypto++", "libtomcrypt", "libsodium", "libargon2"};
inline constexpr int kPeerCount = static_cast<int>(Peer::count);

inline constexpr std::size_t kMiB = 1024 * 1024;

// One timed operation over `size` bytes (or one public-key operation when the row's size is 0).
// It must do the whole job each call and fail loudly (throw) rather than report nonsense.
using Op = std::function<void()>;
using Prepare = std::function<Op(std::size_t size)>;

struct Impl {
    Peer peer;
    Prepare prepare;
};

struct Row {
    std::string family;      // "hash", "cipher", "pkc": the first filter word
    std::string name;        // "SHA-1", "MD5 (context)", "3DES-CBC"
    std::size_t size;        // bytes per operation; 0 reports operations per second
    std::vector<Impl> impls; // tessera first by convention; absent peers are left out
};

void add(Row row);

// Thrown by a prepare whose peer lacks the algorithm in this build: shown as "-", not a failure.
struct NotOffered {};

// A prepare or an operation that meets a failure throws: the row is reported as failed.
inline void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// Shared input: `size` bytes of a fixed pattern, stable across peers and runs.
const std::uint8_t* input(std::size_t size);

// A private copy of input(size) that an operation may overwrite in place.
using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;
Buffer buffer(std::size_t size);

// The shared drivers of the cipher rows (compare_drivers.cpp): each peer keys once in `prepare`
// and the operation runs `size` bytes in place, reloading the IV before each message in every
// mode but ECB and the stream mode.
struct CipherRun {
    int mode; // MODE_ECB, MODE_CBC, MODE_CFB, MODE_OFB, MODE_PCBC or MODE_STREAM
    bool encrypt;
    const std::uint8_t* key;
    std::size_t keyLength;
    const std::uint8_t* iv;
    std::size_t ivLength; // the block size
};
Op tesseraCipherOp(int algorithm, const void* parameter, const CipherRun& run, std::size_t size);
// EVP by name ("AES-128-CBC"); rc2Bits, when nonzero, sets RC2's effective key bits.
Op opensslCipherOp(const std::string& name, const CipherRun& run, std::size_t size,
                   unsigned rc2Bits = 0);
Op gcryptCipherOp(int algorithm, const CipherRun& run, std::size_t size);
// nettle: a keyed context and its block function for the run's direction; ECB and CBC only.
Op nettleCipherOp(std::shared_ptr<void> ctx, nettle_cipher_func* fn, const CipherRun& run,
                  std::size_t size);

// Once per process: the peers' own set-up (OpenSSL's legacy and default providers; libgcrypt's
// initialisation, false when it will not start).
void loadOpenSslProviders();
bool gcryptReady();

// Registration hook run before main's table is printed.
struct Registrar {
    explicit Registrar(void (*fn)()) { fn(); }
};

} // namespace compare

#define COMPARE_ROWS(name)                                                                         \
    static void name();                                                                            \
    static const compare::Registrar name##Registrar(name);                                         \
    static void name()
