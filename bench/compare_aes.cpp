// bench/compare_aes.cpp: the AES rows: AES-128 and AES-256 over 1 MiB in ECB, CBC and CFB (full
// block feedback), each direction, through one keyed tessera context against OpenSSL EVP,
// libgcrypt, nettle and Crypto++ (each on its own AES-NI code where it has some); PCBC, which no
// peer offers, as tessera's alone. The "with set-up" rows time a whole short message from nothing:
// context made, keyed, used and destroyed, against OpenSSL EVP's new, init, update, final, free.
#include "compare.h"
#include "compare_cryptopp.h"
#include "tessera.h"

#include <crypto++/aes.h>
#include <gcrypt.h>
#include <nettle/aes.h>
#include <nettle/cfb.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using compare::Op;
using compare::Peer;
using compare::require;

const std::uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                               0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                               0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const std::uint8_t kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

const char* modeName(int mode) {
    return mode == MODE_ECB ? "ECB" : mode == MODE_CBC ? "CBC" : mode == MODE_CFB ? "CFB" : "PCBC";
}

struct Direction {
    int mode; // MODE_ECB, MODE_CBC, MODE_CFB or MODE_PCBC
    bool encrypt;
};

compare::CipherRun run(int keyLength, Direction d) {
    return {d.mode, d.encrypt, kKey, static_cast<std::size_t>(keyLength), kIv, 16};
}

// tessera: one context keyed once; the chained modes reload the IV per message.
Op tesseraOp(int keyLength, Direction d, std::size_t size) {
    return compare::tesseraCipherOp(ALGO_AES, ARG_NO_PARAMETER, run(keyLength, d), size);
}

Op opensslOp(int keyLength, Direction d, std::size_t size) {
    const std::string name = "AES-" + std::to_string(8 * keyLength) + "-" + modeName(d.mode);
    return compare::opensslCipherOp(name, run(keyLength, d), size);
}

Op gcryptOp(int keyLength, Direction d, std::size_t size) {
    return compare::gcryptCipherOp(keyLength == 16 ? GCRY_CIPHER_AES128 : GCRY_CIPHER_AES256,
                                   run(keyLength, d), size);
}

// nettle: separate encryption and decryption key schedules (CFB runs the cipher forwards both
// ways); ECB and CBC through the shared driver, CFB through nettle's cfb helpers here.
template <class Ctx>
Op nettleOp(void (*setEncrypt)(Ctx*, const std::uint8_t*),
            void (*setDecrypt)(Ctx*, const std::uint8_t*),
            void (*encrypt)(const Ctx*, std::size_t, std::uint8_t*, const std::uint8_t*),
            void (*decrypt)(const Ctx*, std::size_t, std::uint8_t*, const std::uint8_t*),
            int keyLength, Direction d, std::size_t size) {
    auto ctx = std::make_shared<Ctx>();
    const bool forwards = d.encrypt || d.mode == MODE_CFB;
    (forwards ? setEncrypt : setDecrypt)(ctx.get(), kKey);
    auto* fn = reinterpret_cast<nettle_cipher_func*>(forwards ? encrypt : decrypt);
    if (d.mode != MODE_CFB) return compare::nettleCipherOp(ctx, fn, run(keyLength, d), size);
    compare::Buffer data = compare::buffer(size);
    return [=] {
        std::uint8_t iv[16];
        std::memcpy(iv, kIv, 16);
        if (d.encrypt)
            cfb_encrypt(ctx.get(), fn, 16, iv, data->size(), data->data(), data->data());
        else
            cfb_decrypt(ctx.get(), fn, 16, iv, data->size(), data->data(), data->data());
    };
}

Op nettleAes(int keyLength, Direction d, std::size_t size) {
    if (keyLength == 16)
        return nettleOp<aes128_ctx>(aes128_set_encrypt_key, aes128_set_decrypt_key, aes128_encrypt,
                                    aes128_decrypt, keyLength, d, size);
    return nettleOp<aes256_ctx>(aes256_set_encrypt_key, aes256_set_decrypt_key, aes256_encrypt,
                                aes256_decrypt, keyLength, d, size);
}

Op cryptoppOp(int keyLength, Direction d, std::size_t size) {
    return compare::cryptoppCipherOp<CryptoPP::AES>(run(keyLength, d), size);
}

// tessera with set-up: a context made, keyed, given its IV, used once and destroyed per message.
Op tesseraSetupOp(int keyLength, Direction d, std::size_t size) {
    compare::Buffer data = compare::buffer(size);
    return [=] {
        int h = 0;
        require(cryptCreateContextEx(&h, ALGO_AES, d.mode, ARG_NO_PARAMETER) == STATUS_OK,
                "create failed");
        const int n = static_cast<int>(data->size());
        const bool ok = cryptLoadContext(h, kKey, keyLength) == STATUS_OK &&
                        (d.mode == MODE_ECB || cryptLoadIV(h, kIv, 16) == STATUS_OK) &&
                        (d.encrypt ? cryptEncrypt(h, data->data(), n)
                                   : cryptDecrypt(h, data->data(), n)) == STATUS_OK;
        (void)cryptDestroyContext(h);
        require(ok, "crypt failed");
    };
}

// OpenSSL EVP with set-up: the cipher fetched once (as a caller that keeps it would), the
// context made, initialised with key and IV, updated, finished and freed per message.
Op opensslSetupOp(int keyLength, Direction d, std::size_t size) {
    compare::loadOpenSslProviders();
    const std::string name = "AES-" + std::to_string(8 * keyLength) + "-" + modeName(d.mode);
    auto cipher = std::shared_ptr<EVP_CIPHER>(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr),
                                              EVP_CIPHER_free);
    if (!cipher) throw compare::NotOffered{};
    compare::Buffer data = compare::buffer(size);
    const int enc = d.encrypt ? 1 : 0;
    return [=] {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0, m = 0;
        const bool ok =
            ctx != nullptr && EVP_CipherInit_ex2(ctx, cipher.get(), kKey, kIv, enc, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, data->data(), &n, data->data(), static_cast<int>(data->size())) ==
                1 &&
            EVP_CipherFinal_ex(ctx, data->data() + n, &m) == 1;
        EVP_CIPHER_CTX_free(ctx);
        require(ok, "EVP failed");
    };
}

const Direction kDirections[] = {{MODE_ECB, true},  {MODE_ECB, false}, {MODE_CBC, true},
                                 {MODE_CBC, false}, {MODE_CFB, true},  {MODE_CFB, false},
                                 {MODE_PCBC, true}, {MODE_PCBC, false}};

} // namespace

COMPARE_ROWS(aesRows) {
    for (int keyLength : {16, 32}) {
        for (Direction d : kDirections) {
            const std::string name = "AES-" + std::to_string(8 * keyLength) + "-" +
                                     modeName(d.mode) + (d.encrypt ? " encrypt" : " decrypt");
            auto ours = [=](std::size_t n) { return tesseraOp(keyLength, d, n); };
            if (d.mode == MODE_PCBC) { // no peer has AES in PCBC
                compare::add({"cipher", name, compare::kMiB, {{Peer::tessera, ours}}});
                continue;
            }
            compare::add(
                {"cipher",
                 name,
                 compare::kMiB,
                 {{Peer::tessera, ours},
                  {Peer::openssl, [=](std::size_t n) { return opensslOp(keyLength, d, n); }},
                  {Peer::gcrypt, [=](std::size_t n) { return gcryptOp(keyLength, d, n); }},
                  {Peer::nettle, [=](std::size_t n) { return nettleAes(keyLength, d, n); }},
                  {Peer::cryptopp, [=](std::size_t n) { return cryptoppOp(keyLength, d, n); }}}});
        }
    }
    const Direction setupDirections[] = {
        {MODE_CBC, true}, {MODE_CBC, false}, {MODE_CFB, true}, {MODE_ECB, false}};
    for (int keyLength : {16, 32})
        for (Direction d : setupDirections)
            for (std::size_t size : {std::size_t{64}, std::size_t{1024}}) {
                const std::string name = "AES-" + std::to_string(8 * keyLength) + "-" +
                                         modeName(d.mode) + (d.encrypt ? " encrypt" : " decrypt") +
                                         " with set-up";
                compare::add({"cipher",
                              name,
                              size,
                              {{Peer::tessera,
                                [=](std::size_t n) { return tesseraSetupOp(keyLength, d, n); }},
                               {Peer::openssl,
                                [=](std::size_t n) { return opensslSetupOp(keyLength, d, n); }}}});
            }
}
