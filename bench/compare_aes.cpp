// bench/compare_aes.cpp: the AES rows: AES-128 and AES-256 over 1 MiB in ECB, CBC and CFB (full
// block feedback), each direction, through one keyed tessera context against OpenSSL EVP,
// libgcrypt, nettle and Crypto++ (each on its own AES-NI code where it has some); PCBC, which no
// peer offers, as tessera's alone.
#include "compare.h"
#include "tessera.h"

#include <crypto++/aes.h>
#include <crypto++/modes.h>
#include <gcrypt.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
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
using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;

const std::uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                               0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                               0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const std::uint8_t kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

const char* modeName(int mode) {
    return mode == MODE_ECB ? "ECB" : mode == MODE_CBC ? "CBC" : mode == MODE_CFB ? "CFB" : "PCBC";
}

Buffer buffer(std::size_t size) {
    return std::make_shared<std::vector<std::uint8_t>>(compare::input(size),
                                                       compare::input(size) + size);
}

struct Direction {
    int mode; // MODE_ECB, MODE_CBC, MODE_CFB or MODE_PCBC
    bool encrypt;
};

// tessera: one context keyed once; the chained modes reload the IV per message.
Op tesseraOp(int keyLength, Direction d, std::size_t size) {
    auto handle = std::shared_ptr<int>(new int(0), [](int* h) {
        if (*h != 0) (void)cryptDestroyContext(*h);
        delete h;
    });
    require(cryptCreateContextEx(handle.get(), ALGO_AES, d.mode, ARG_NO_PARAMETER) == STATUS_OK,
            "create failed");
    require(cryptLoadContext(*handle, kKey, keyLength) == STATUS_OK, "key load failed");
    Buffer data = buffer(size);
    return [=] {
        if (d.mode != MODE_ECB) require(cryptLoadIV(*handle, kIv, 16) == STATUS_OK, "IV failed");
        const int n = static_cast<int>(data->size());
        require((d.encrypt ? cryptEncrypt(*handle, data->data(), n)
                           : cryptDecrypt(*handle, data->data(), n)) == STATUS_OK,
                "crypt failed");
    };
}

Op opensslOp(int keyLength, Direction d, std::size_t size) {
    const std::string name = "AES-" + std::to_string(8 * keyLength) + "-" + modeName(d.mode);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    require(cipher != nullptr, "cipher not offered");
    auto ctx = std::shared_ptr<EVP_CIPHER_CTX>(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    require(EVP_CipherInit_ex2(ctx.get(), cipher, kKey, kIv, d.encrypt, nullptr) == 1,
            "init failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_CIPHER_free(cipher);
    Buffer data = buffer(size);
    return [=] {
        int n = 0;
        require(EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, kIv, d.encrypt, nullptr) == 1 &&
                    EVP_CipherUpdate(ctx.get(), data->data(), &n, data->data(),
                                     static_cast<int>(data->size())) == 1,
                "update failed");
    };
}

Op gcryptOp(int keyLength, Direction d, std::size_t size) {
    static const bool ready = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
    gcry_cipher_hd_t h = nullptr;
    require(gcry_cipher_open(&h, keyLength == 16 ? GCRY_CIPHER_AES128 : GCRY_CIPHER_AES256,
                             d.mode == MODE_ECB   ? GCRY_CIPHER_MODE_ECB
                             : d.mode == MODE_CBC ? GCRY_CIPHER_MODE_CBC
                                                  : GCRY_CIPHER_MODE_CFB,
                             0) == 0,
            "open failed");
    auto hd = std::shared_ptr<gcry_cipher_handle>(h, gcry_cipher_close);
    require(gcry_cipher_setkey(h, kKey, static_cast<std::size_t>(keyLength)) == 0, "setkey failed");
    Buffer data = buffer(size);
    return [=] {
        if (d.mode != MODE_ECB) require(gcry_cipher_setiv(hd.get(), kIv, 16) == 0, "iv failed");
        require((d.encrypt
                     ? gcry_cipher_encrypt(hd.get(), data->data(), data->size(), nullptr, 0)
                     : gcry_cipher_decrypt(hd.get(), data->data(), data->size(), nullptr, 0)) == 0,
                "crypt failed");
    };
}

// nettle: separate encryption and decryption key schedules (CFB runs the cipher forwards both
// ways); CBC and CFB through its mode helpers.
template <class Ctx>
Op nettleOp(void (*setEncrypt)(Ctx*, const std::uint8_t*),
            void (*setDecrypt)(Ctx*, const std::uint8_t*),
            void (*encrypt)(const Ctx*, std::size_t, std::uint8_t*, const std::uint8_t*),
            void (*decrypt)(const Ctx*, std::size_t, std::uint8_t*, const std::uint8_t*),
            Direction d, std::size_t size) {
    auto ctx = std::make_shared<Ctx>();
    const bool forwards = d.encrypt || d.mode == MODE_CFB;
    (forwards ? setEncrypt : setDecrypt)(ctx.get(), kKey);
    Buffer data = buffer(size);
    return [=] {
        std::uint8_t iv[16];
        std::memcpy(iv, kIv, 16);
        auto* fn = reinterpret_cast<nettle_cipher_func*>(forwards ? encrypt : decrypt);
        if (d.mode == MODE_CFB && d.encrypt)
            cfb_encrypt(ctx.get(), fn, 16, iv, data->size(), data->data(), data->data());
        else if (d.mode == MODE_CFB)
            cfb_decrypt(ctx.get(), fn, 16, iv, data->size(), data->data(), data->data());
        else if (d.mode == MODE_ECB)
            fn(ctx.get(), data->size(), data->data(), data->data());
        else if (d.encrypt)
            cbc_encrypt(ctx.get(), fn, 16, iv, data->size(), data->data(), data->data());
        else
            cbc_decrypt(ctx.get(), fn, 16, iv, data->size(), data->data(), data->data());
    };
}

Op nettleAes(int keyLength, Direction d, std::size_t size) {
    if (keyLength == 16)
        return nettleOp<aes128_ctx>(aes128_set_encrypt_key, aes128_set_decrypt_key, aes128_encrypt,
                                    aes128_decrypt, d, size);
    return nettleOp<aes256_ctx>(aes256_set_encrypt_key, aes256_set_decrypt_key, aes256_encrypt,
                                aes256_decrypt, d, size);
}

Op cryptoppOp(int keyLength, Direction d, std::size_t size) {
    using namespace CryptoPP;
    Buffer data = buffer(size);
    std::shared_ptr<StreamTransformation> t;
    if (d.mode == MODE_ECB && d.encrypt) t = std::make_shared<ECB_Mode<AES>::Encryption>();
    if (d.mode == MODE_ECB && !d.encrypt) t = std::make_shared<ECB_Mode<AES>::Decryption>();
    if (d.mode == MODE_CBC && d.encrypt) t = std::make_shared<CBC_Mode<AES>::Encryption>();
    if (d.mode == MODE_CBC && !d.encrypt) t = std::make_shared<CBC_Mode<AES>::Decryption>();
    if (d.mode == MODE_CFB && d.encrypt) t = std::make_shared<CFB_Mode<AES>::Encryption>();
    if (d.mode == MODE_CFB && !d.encrypt) t = std::make_shared<CFB_Mode<AES>::Decryption>();
    auto* keyed = dynamic_cast<SimpleKeyingInterface*>(t.get());
    if (d.mode == MODE_ECB)
        keyed->SetKey(kKey, static_cast<std::size_t>(keyLength));
    else
        keyed->SetKeyWithIV(kKey, static_cast<std::size_t>(keyLength), kIv, 16);
    return [=] {
        if (d.mode != MODE_ECB) keyed->Resynchronize(kIv, 16);
        t->ProcessData(data->data(), data->data(), data->size());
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
}
