// bench/compare_aead.cpp: the AEAD rows: AES-128/192/256-GCM, ChaCha20-Poly1305 and
// XChaCha20-Poly1305 at 64 B, 1 KiB, 16 KiB and 1 MiB, sealing and opening, against OpenSSL EVP
// and libsodium. Every peer is keyed once in prepare; each operation is one whole message with
// its own set-up (nonce, associated data, tag), as a protocol sends them.
#include "compare.h"
#include "tessera.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using compare::Op;
using compare::Peer;
using compare::require;

// Each row takes as many leading bytes as its key length asks for, so the 16-byte and 24-byte GCM
// rows run on prefixes of this same key.
const std::uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                               0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                               0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
// XChaCha20-Poly1305 reads all 24 bytes, the other algorithms only the first 12. It stays fixed
// from message to message, so one stored ciphertext can be opened again and again, by every peer.
const std::uint8_t kNonce[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
// Sealing and opening must pass the same bytes, because the tag covers them and a difference would
// make every open fail.
const std::uint8_t kAad[13] = {0x17, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}; // a record header

struct Aead {
    const char* name;
    int algorithm;
    int keyLength, nonceLength;
    const char* evp; // null: OpenSSL lacks it
};
// The prepare lambdas and tessera's operation keep pointers or references to these entries, so the
// table needs static storage that lasts through the timing.
constexpr Aead aeads[] = {
    {"AES-128-GCM", ALGO_AES_GCM, 16, 12, "AES-128-GCM"},
    {"AES-192-GCM", ALGO_AES_GCM, 24, 12, "AES-192-GCM"},
    {"AES-256-GCM", ALGO_AES_GCM, 32, 12, "AES-256-GCM"},
    {"ChaCha20-Poly1305", ALGO_CHACHA20_POLY1305, 32, 12, "ChaCha20-Poly1305"},
    {"XChaCha20-Poly1305", ALGO_XCHACHA20_POLY1305, 32, 24, nullptr}};

// A message sealed by tessera, for the open rows: ciphertext and tag.
struct Message {
    std::vector<std::uint8_t> data;
    std::uint8_t tag[16];
};

// Owns one tessera context, with 0 meaning none was created. Shared ownership lets a timed
// operation keep its context alive, and the destructor also releases a created context when the
// key load after it throws.
struct TesseraAead {
    int handle = 0;
    ~TesseraAead() {
        if (handle != 0) (void)cryptDestroyContext(handle);
    }
};

std::shared_ptr<TesseraAead> tesseraContext(const Aead& a) {
    auto t = std::make_shared<TesseraAead>();
    require(cryptCreateContextEx(&t->handle, a.algorithm, MODE_AEAD, ARG_NO_PARAMETER) ==
                    STATUS_OK &&
                cryptLoadContext(t->handle, kKey, a.keyLength) == STATUS_OK,
            "tessera AEAD key");
    return t;
}

// Builds the ciphertext for the open rows of every peer with tessera, in place over the shared
// input. A peer's open therefore succeeds only if it agrees with tessera on key, nonce, associated
// data and tag. The temporary context is gone on return.
std::shared_ptr<Message> sealed(const Aead& a, std::size_t size) {
    auto t = tesseraContext(a);
    auto m = std::make_shared<Message>();
    m->data.assign(compare::input(size), compare::input(size) + size);
    const AeadParameters p = {kNonce, a.nonceLength, kAad, sizeof kAad};
    require(cryptAeadSeal(t->handle, &p, m->data.data(), m->data.data(), static_cast<int>(size),
                          m->tag) == STATUS_OK,
            "seal");
    return m;
}

// Sealing runs in place, so each call encrypts the output of the one before; the length, and with
// it the work, stays the same.
Op tesseraOp(const Aead& a, bool seal, std::size_t size) {
    auto t = tesseraContext(a);
    auto buffer = compare::buffer(size);
    auto m = seal ? nullptr : sealed(a, size);
    return [t, buffer, m, &a, seal, size] {
        const AeadParameters p = {kNonce, a.nonceLength, kAad, sizeof kAad};
        std::uint8_t tag[16];
        const int n = static_cast<int>(size);
        if (seal) {
            require(cryptAeadSeal(t->handle, &p, buffer->data(), buffer->data(), n, tag) ==
                        STATUS_OK,
                    "seal");
        } else {
            // Plaintext goes to the separate buffer, leaving the stored ciphertext intact for the
            // next call. Opening in place would destroy it, and the second iteration would fail
            // its tag check.
            require(cryptAeadOpen(t->handle, &p, m->data.data(), buffer->data(), n, m->tag) ==
                        STATUS_OK,
                    "open");
        }
    };
}

struct EvpFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// EVP: the cipher and key set once; each message sets its nonce, the associated data, the data
// and the tag.
Op opensslOp(const Aead& a, bool seal, std::size_t size) {
    // Reached for XChaCha20-Poly1305, whose null name must not get to the fetch; the table then
    // shows "-" instead of a failure.
    if (a.evp == nullptr) throw compare::NotOffered{};
    compare::loadOpenSslProviders();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, a.evp, nullptr);
    require(cipher != nullptr, a.evp);
    std::shared_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new(), EvpFree{});
    // Only cipher, key and direction are set here, the nonce being left for each message. The
    // context takes its own reference to the fetched cipher, so ours can be freed next.
    require(EVP_CipherInit_ex2(ctx.get(), cipher, kKey, nullptr, seal ? 1 : 0, nullptr) == 1,
            "EVP key");
    EVP_CIPHER_free(cipher);
    // The final call receives a pointer just past the data; for 64 bytes that is offset 64 of 80,
    // still inside the buffer.
    auto buffer = compare::buffer(size + 16);
    auto m = seal ? nullptr : sealed(a, size);
    return [ctx, buffer, m, seal, size] {
        int n = 0, f = 0;
        const int length = static_cast<int>(size);
        EVP_CIPHER_CTX* c = ctx.get();
        // Null cipher and key keep the ones already loaded, so a new nonce starts the next message
        // without repeating the key set-up.
        require(EVP_CipherInit_ex2(c, nullptr, nullptr, kNonce, seal ? 1 : 0, nullptr) == 1, "iv");
        // A null output pointer marks the input as associated data, which has to come before the
        // message data.
        require(EVP_CipherUpdate(c, nullptr, &n, kAad, sizeof kAad) == 1, "aad");
        if (seal) {
            std::uint8_t tag[16];
            require(EVP_CipherUpdate(c, buffer->data(), &n, buffer->data(), length) == 1, "data");
            require(EVP_CipherFinal_ex(c, buffer->data() + n, &f) == 1, "final");
            // The tag exists only once the final call has finished the message.
            require(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1, "tag");
        } else {
            require(EVP_CipherUpdate(c, buffer->data(), &n, m->data.data(), length) == 1, "data");
            // The expected tag has to be in place before the final call, which does the comparison
            // and fails on a mismatch.
            require(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, m->tag) == 1, "tag");
            require(EVP_CipherFinal_ex(c, buffer->data() + n, &f) == 1, "verify");
        }
    };
}

// libsodium: the IETF ChaCha20 constructions, and AES-256-GCM with its precomputed key state
// (libsodium has AES-GCM only for 256-bit keys, on AES-NI).
Op sodiumOp(const Aead& a, bool seal, std::size_t size) {
    // A repeated call returns 1 rather than 0, so both count as success. It also has to precede
    // the AES availability check below.
    require(sodium_init() >= 0, "sodium_init");
    auto buffer = compare::buffer(size);
    auto m = seal ? nullptr : sealed(a, size);
    const auto n = static_cast<unsigned long long>(size);
    if (a.algorithm == ALGO_AES_GCM) {
        if (a.keyLength != 32 || crypto_aead_aes256gcm_is_available() == 0)
            throw compare::NotOffered{};
        // The key expansion happens here, outside the timing, and the operation shares ownership
        // of the result.
        auto state = std::make_shared<crypto_aead_aes256gcm_state>();
        require(crypto_aead_aes256gcm_beforenm(state.get(), kKey) == 0, "sodium key");
        return [state, buffer, m, seal, n] {
            if (seal) {
                std::uint8_t tag[16];
                unsigned long long tagLength = 0;
                require(crypto_aead_aes256gcm_encrypt_detached_afternm(
                            buffer->data(), tag, &tagLength, buffer->data(), n, kAad, sizeof kAad,
                            nullptr, kNonce, state.get()) == 0,
                        "seal");
            } else {
                require(crypto_aead_aes256gcm_decrypt_detached_afternm(
                            buffer->data(), nullptr, m->data.data(), n, m->tag, kAad, sizeof kAad,
                            kNonce, state.get()) == 0,
                        "open");
            }
        };
    }
    // These functions keep no keyed state: the raw key goes in with every message, unlike the GCM
    // branch above.
    const bool x = a.algorithm == ALGO_XCHACHA20_POLY1305;
    return [buffer, m, seal, n, x] {
        if (seal) {
            std::uint8_t tag[16];
            unsigned long long tagLength = 0;
            const int r = x ? crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
                                  buffer->data(), tag, &tagLength, buffer->data(), n, kAad,
                                  sizeof kAad, nullptr, kNonce, kKey)
                            : crypto_aead_chacha20poly1305_ietf_encrypt_detached(
                                  buffer->data(), tag, &tagLength, buffer->data(), n, kAad,
                                  sizeof kAad, nullptr, kNonce, kKey);
            require(r == 0, "seal");
        } else {
            const int r = x ? crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                                  buffer->data(), nullptr, m->data.data(), n, m->tag, kAad,
                                  sizeof kAad, kNonce, kKey)
                            : crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                                  buffer->data(), nullptr, m->data.data(), n, m->tag, kAad,
                                  sizeof kAad, kNonce, kKey);
            require(r == 0, "open");
        }
    };
}

} // namespace

// Registers 40 rows, from five algorithms, two directions and four sizes, during static
// initialisation before main runs. Nothing is keyed or allocated for a row until its prepare is
// called.
COMPARE_ROWS(aeadRows) {
    for (const Aead& a : aeads)
        for (bool seal : {true, false})
            for (std::size_t size :
                 {std::size_t{64}, std::size_t{1024}, std::size_t{16384}, compare::kMiB}) {
                // The lambdas outlive this loop, so they copy a pointer to the table entry instead
                // of capturing the loop's reference.
                const Aead* p = &a;
                compare::add(
                    {"aead",
                     std::string(a.name) + (seal ? " seal" : " open"),
                     size,
                     {{Peer::tessera, [p, seal](std::size_t n) { return tesseraOp(*p, seal, n); }},
                      {Peer::openssl, [p, seal](std::size_t n) { return opensslOp(*p, seal, n); }},
                      {Peer::sodium, [p, seal](std::size_t n) { return sodiumOp(*p, seal, n); }}}});
            }
}
