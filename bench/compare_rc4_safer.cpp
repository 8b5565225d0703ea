// bench/compare_rc4_safer.cpp: the RC4 and SAFER rows: 1 MiB through one keyed tessera context
// against the peers that offer the cipher. RC4: OpenSSL EVP (legacy provider), libgcrypt, nettle,
// Crypto++. SAFER K-64, SK-64, K-128 and SK-128 at their default round counts: Crypto++ in ECB,
// CBC, CFB and OFB through its mode objects, and PCBC, which it lacks, over its block cipher
// with the chaining written out here.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include "compare.h"
#include "compare_cryptopp.h"
#include "tessera.h"

#include <crypto++/arc4.h>
#include <crypto++/safer.h>
#include <gcrypt.h>
#include <nettle/arcfour.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using compare::Buffer;
using compare::buffer;
using compare::Op;
using compare::Peer;

using compare::require;

// Shared by every peer. Shorter keys are a prefix: the 64-bit SAFER forms pass length 8 and so use
// the first eight bytes.
const std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
const std::uint8_t kIv[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// tessera: one context keyed once; IV modes reload the IV per message.
Op tesseraOp(int algorithm, int mode, const void* parameter, std::size_t keyLength, bool encrypt,
             std::size_t size) {
    // The IV is passed for every mode, ECB and RC4 included, so callers need not tell the modes
    // apart.
    return compare::tesseraCipherOp(algorithm, parameter, {mode, encrypt, kKey, keyLength, kIv, 8},
                                    size);
}

// ----- RC4 -------------------------------------------------------------------------------------

// Keyed once and run on: a stream cipher has no IV to restart per message.
Op opensslRc4(std::size_t size) {
    // RC4 lives in OpenSSL's legacy provider, so the providers have to be loaded before the fetch
    // or it returns null.
    compare::loadOpenSslProviders();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    require(cipher != nullptr, "RC4 not offered");
    auto ctx = std::shared_ptr<EVP_CIPHER_CTX>(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    require(EVP_EncryptInit_ex2(ctx.get(), cipher, kKey, nullptr, nullptr) == 1, "init failed");
    // The context took its own reference to the fetched cipher at init, so this one can be dropped
    // while the context lives on.
    EVP_CIPHER_free(cipher);
    Buffer data = buffer(size);
    // The closure holds shared pointers to the context and the buffer. Each run encrypts in place,
    // so its input is the previous run's output and the keystream carries on where it stopped.
    return [=] {
        int n = 0;
        require(EVP_EncryptUpdate(ctx.get(), data->data(), &n, data->data(),
                                  static_cast<int>(data->size())) == 1,
                "update failed");
    };
}

Op gcryptRc4(std::size_t size) {
    // A stream cipher takes no IV here, hence the null pointer and zero length.
    return compare::gcryptCipherOp(GCRY_CIPHER_ARCFOUR, {MODE_STREAM, true, kKey, 16, nullptr, 0},
                                   size);
}

Op nettleRc4(std::size_t size) {
    auto ctx = std::make_shared<arcfour_ctx>();
    arcfour_set_key(ctx.get(), 16, kKey);
    Buffer data = buffer(size);
    // Nettle takes the destination before the source; both are the same buffer here. RC4 only XORs
    // a keystream, so one call serves both directions.
    return [=] { arcfour_crypt(ctx.get(), data->size(), data->data(), data->data()); };
}

Op cryptoppRc4(std::size_t size) {
    // The Weak namespace exists only because CRYPTOPP_ENABLE_NAMESPACE_WEAK is defined ahead of
    // the Crypto++ headers; that define must stay above them.
    auto cipher = std::make_shared<CryptoPP::Weak::ARC4>(kKey, 16);
    Buffer data = buffer(size);
    return [=] { cipher->ProcessString(data->data(), data->size()); };
}

// ----- SAFER -----------------------------------------------------------------------------------

// PCBC over Crypto++'s block cipher: C = E(P ^ Q ^ V), Q = P, V = C (decryption likewise).
template <class Cipher>
Op cryptoppSaferPcbc(bool encrypt, std::size_t keyLength, std::size_t size) {
    // Crypto++ has separate classes for the two directions. Holding either through their common
    // base lets one loop serve both, with the key schedule built once, outside the timed part.
    std::shared_ptr<CryptoPP::BlockTransformation> block;
    if (encrypt)
        block = std::make_shared<typename Cipher::Encryption>(kKey, keyLength);
    else
        block = std::make_shared<typename Cipher::Decryption>(kKey, keyLength);
    Buffer data = buffer(size);
    return [=] {
        // The chaining values are local, so each run is a message of its own: the first block is
        // encrypted as E(P ^ IV), because q starts at zero.
        std::uint64_t v, q = 0;
        std::memcpy(&v, kIv, 8);
        std::uint8_t* p = data->data();
        // Whole blocks only. 1 MiB gives exactly 131072 of them; a 20-byte buffer would have
        // blocks at 0 and 8 processed and its last 4 bytes left alone.
        for (std::size_t off = 0; off + 8 <= data->size(); off += 8, p += 8) {
            std::uint64_t in, out;
            // Copied out first because the block is overwritten in place and its old value is
            // still needed for chaining. XOR works byte by byte, so the host's byte order does not
            // affect the result.
            std::memcpy(&in, p, 8);
            if (encrypt) {
                const std::uint64_t x = in ^ q ^ v;
                block->ProcessBlock(reinterpret_cast<const CryptoPP::byte*>(&x),
                                    reinterpret_cast<CryptoPP::byte*>(&out));
                q = in;
                v = out;
            } else {
                block->ProcessBlock(reinterpret_cast<const CryptoPP::byte*>(&in),
                                    reinterpret_cast<CryptoPP::byte*>(&out));
                // Undoes the XOR with the old q and v, so it must come before both are replaced.
                // They then become this block's ciphertext and plaintext, the same pair the
                // encrypting side keeps.
                out ^= q ^ v;
                v = in;
                q = out;
            }
            std::memcpy(p, &out, 8);
        }
    };
}

// One SAFER variant. The strengthened flag selects both tessera's parameter and the Crypto++
// class, which keeps the two peers on the same key schedule.
struct Form {
    const char* name;
    bool strengthened;
    std::size_t keyLength;
};

template <class Cipher>
Op cryptoppSaferAny(int mode, bool encrypt, std::size_t keyLength, std::size_t size) {
    // PCBC goes to the loop above; the other modes go to the shared helper built on Crypto++ mode
    // objects.
    return mode == MODE_PCBC
               ? cryptoppSaferPcbc<Cipher>(encrypt, keyLength, size)
               : compare::cryptoppCipherOp<Cipher>({mode, encrypt, kKey, keyLength, kIv, 8}, size);
}

} // namespace

COMPARE_ROWS(rc4SaferRows) {
    const std::size_t size = compare::kMiB;
    compare::add({"cipher",
                  "RC4",
                  size,
                  {{Peer::tessera,
                    [](std::size_t n) {
                        return tesseraOp(ALGO_RC4, MODE_STREAM, ARG_NO_PARAMETER, 16, true, n);
                    }},
                   {Peer::openssl, opensslRc4},
                   {Peer::gcrypt, gcryptRc4},
                   {Peer::nettle, nettleRc4},
                   {Peer::cryptopp, cryptoppRc4}}});

    // Static because the factories capture only a pointer to these arrays and may be called after
    // this function has returned. The first entry is 1 for the strengthened forms and 0 for the
    // plain ones.
    static const std::int32_t kParameter[2] = {0, -1}, skParameter[2] = {1, -1};
    const Form forms[] = {{"SAFER-K64", false, 8},
                          {"SAFER-SK64", true, 8},
                          {"SAFER-K128", false, 16},
                          {"SAFER-SK128", true, 16}};
    // Eight mode rows for each of four forms, 32 in all. OFB has a single row because encryption
    // and decryption are the same operation.
    struct ModeRow {
        int mode;
        const char* name;
        bool encrypt;
    } modes[] = {{MODE_ECB, "ECB enc", true},   {MODE_ECB, "ECB dec", false},
                 {MODE_CBC, "CBC enc", true},   {MODE_CBC, "CBC dec", false},
                 {MODE_CFB, "CFB enc", true},   {MODE_OFB, "OFB", true},
                 {MODE_PCBC, "PCBC enc", true}, {MODE_PCBC, "PCBC dec", false}};
    for (const Form& f : forms)
        for (const ModeRow& m : modes) {
            const void* parameter = f.strengthened ? skParameter : kParameter;
            // The lambdas keep their own copies of the form and the mode, since the local arrays
            // are gone once this function returns.
            const Form form = f;
            const ModeRow row = m;
            compare::add({"cipher",
                          std::string(f.name) + " " + m.name,
                          size,
                          {{Peer::tessera,
                            [=](std::size_t n) {
                                return tesseraOp(ALGO_SAFER, row.mode, parameter, form.keyLength,
                                                 row.encrypt, n);
                            }},
                           {Peer::cryptopp, [=](std::size_t n) {
                                // The flag is known only at run time but the cipher is a template
                                // argument, so both versions are instantiated and the choice is
                                // made here.
                                return form.strengthened
                                           ? cryptoppSaferAny<CryptoPP::SAFER_SK>(
                                                 row.mode, row.encrypt, form.keyLength, n)
                                           : cryptoppSaferAny<CryptoPP::SAFER_K>(
                                                 row.mode, row.encrypt, form.keyLength, n);
                            }}}});
        }
}
