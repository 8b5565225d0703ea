// bench/compare_ciphers.cpp: the IDEA, Blowfish, RC2 and RC5 rows: 1 MiB in ECB, CBC and CFB,
// each direction, and OFB, through one keyed tessera context against the peers that offer the
// cipher (OpenSSL EVP with the legacy provider, libgcrypt, nettle, Crypto++, libtomcrypt), and the
// Blowfish key setups per second.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "compare.h"
#include "tessera.h"

#include <crypto++/blowfish.h>
#include <crypto++/idea.h>
#include <crypto++/modes.h>
#include <crypto++/rc2.h>
#include <crypto++/rc5.h>
#include <gcrypt.h>
#include <nettle/arctwo.h>
#include <nettle/blowfish.h>
#include <nettle/cbc.h>
#include <openssl/blowfish.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using compare::Op;
using compare::Peer;
using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;

using compare::require;

const std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
const std::uint8_t kIv[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

} // namespace

// libtomcrypt lives in a file of its own: its cbc_* names collide with nettle's macros.
compare::Op tomcryptCipherOp(const char* cipher, int mode, bool encrypt, std::size_t size);

namespace {

Buffer buffer(std::size_t size) {
    return std::make_shared<std::vector<std::uint8_t>>(compare::input(size),
                                                       compare::input(size) + size);
}

struct Direction {
    int mode; // MODE_ECB, MODE_CBC, MODE_CFB or MODE_OFB
    bool encrypt;
};

const char* modeSuffix(int mode) {
    return mode == MODE_ECB   ? "-ECB"
           : mode == MODE_CBC ? "-CBC"
           : mode == MODE_CFB ? "-CFB"
                              : "-OFB";
}

// tessera: one context keyed once; the IV modes reload the IV per message.
Op tesseraOp(int algorithm, Direction d, std::size_t size) {
    auto handle = std::shared_ptr<int>(new int(0), [](int* h) {
        if (*h != 0) (void)cryptDestroyContext(*h);
        delete h;
    });
    require(cryptCreateContextEx(handle.get(), algorithm, d.mode, ARG_NO_PARAMETER) == STATUS_OK,
            "create failed");
    require(cryptLoadContext(*handle, kKey, 16) == STATUS_OK, "key load failed");
    Buffer data = buffer(size);
    return [=] {
        if (d.mode != MODE_ECB) require(cryptLoadIV(*handle, kIv, 8) == STATUS_OK, "IV failed");
        const int n = static_cast<int>(data->size());
        require((d.encrypt ? cryptEncrypt(*handle, data->data(), n)
                           : cryptDecrypt(*handle, data->data(), n)) == STATUS_OK,
                "crypt failed");
    };
}

void loadProviders() {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)defaults;
}

Op opensslOp(const char* prefix, Direction d, std::size_t size, unsigned rc2Bits = 0) {
    loadProviders();
    const std::string name = std::string(prefix) + modeSuffix(d.mode);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    require(cipher != nullptr, "cipher not offered");
    auto ctx = std::shared_ptr<EVP_CIPHER_CTX>(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::size_t keyLength = 16;
    OSSL_PARAM params[3] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keyLength),
                            OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
    if (rc2Bits != 0)
        params[1] = OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2Bits);
    require(EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, d.encrypt, params) == 1 &&
                EVP_CipherInit_ex2(ctx.get(), nullptr, kKey, kIv, d.encrypt, nullptr) == 1,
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

Op gcryptOp(int algo, Direction d, std::size_t size) {
    static const bool ready = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
    gcry_cipher_hd_t h = nullptr;
    const int mode = d.mode == MODE_ECB   ? GCRY_CIPHER_MODE_ECB
                     : d.mode == MODE_CBC ? GCRY_CIPHER_MODE_CBC
                     : d.mode == MODE_CFB ? GCRY_CIPHER_MODE_CFB
                                          : GCRY_CIPHER_MODE_OFB;
    require(gcry_cipher_open(&h, algo, mode, 0) == 0, "open failed");
    auto hd = std::shared_ptr<gcry_cipher_handle>(h, gcry_cipher_close);
    require(gcry_cipher_setkey(h, kKey, 16) == 0, "setkey failed");
    Buffer data = buffer(size);
    return [=] {
        if (d.mode != MODE_ECB) require(gcry_cipher_setiv(hd.get(), kIv, 8) == 0, "iv failed");
        require((d.encrypt
                     ? gcry_cipher_encrypt(hd.get(), data->data(), data->size(), nullptr, 0)
                     : gcry_cipher_decrypt(hd.get(), data->data(), data->size(), nullptr, 0)) == 0,
                "crypt failed");
    };
}

// nettle: the context and its block functions; CBC through nettle's cbc helpers.
template <class Ctx>
Op nettleOp(std::shared_ptr<Ctx> ctx, nettle_cipher_func* enc, nettle_cipher_func* dec, Direction d,
            std::size_t size) {
    if (d.mode != MODE_ECB && d.mode != MODE_CBC) throw compare::NotOffered{};
    Buffer data = buffer(size);
    return [=] {
        std::uint8_t iv[8];
        std::memcpy(iv, kIv, 8);
        if (d.mode == MODE_ECB)
            (d.encrypt ? enc : dec)(ctx.get(), data->size(), data->data(), data->data());
        else if (d.encrypt)
            cbc_encrypt(ctx.get(), enc, 8, iv, data->size(), data->data(), data->data());
        else
            cbc_decrypt(ctx.get(), dec, 8, iv, data->size(), data->data(), data->data());
    };
}

template <class Cipher> Op cryptoppOp(Direction d, std::size_t size, int rounds = 0) {
    using namespace CryptoPP;
    Buffer data = buffer(size);
    std::shared_ptr<StreamTransformation> t;
    if (d.mode == MODE_ECB && d.encrypt)
        t = std::make_shared<typename ECB_Mode<Cipher>::Encryption>();
    if (d.mode == MODE_ECB && !d.encrypt)
        t = std::make_shared<typename ECB_Mode<Cipher>::Decryption>();
    if (d.mode == MODE_CBC && d.encrypt)
        t = std::make_shared<typename CBC_Mode<Cipher>::Encryption>();
    if (d.mode == MODE_CBC && !d.encrypt)
        t = std::make_shared<typename CBC_Mode<Cipher>::Decryption>();
    if (d.mode == MODE_CFB && d.encrypt)
        t = std::make_shared<typename CFB_Mode<Cipher>::Encryption>();
    if (d.mode == MODE_CFB && !d.encrypt)
        t = std::make_shared<typename CFB_Mode<Cipher>::Decryption>();
    if (d.mode == MODE_OFB) t = std::make_shared<typename OFB_Mode<Cipher>::Encryption>();
    auto* keyed = dynamic_cast<SimpleKeyingInterface*>(t.get());
    if (d.mode == MODE_ECB && rounds > 0)
        keyed->SetKey(kKey, 16, MakeParameters(Name::Rounds(), rounds));
    else if (d.mode == MODE_ECB)
        keyed->SetKey(kKey, 16);
    else if (rounds > 0)
        keyed->SetKey(
            kKey, 16,
            MakeParameters(Name::IV(), ConstByteArrayParameter(kIv, 8))(Name::Rounds(), rounds));
    else
        keyed->SetKeyWithIV(kKey, 16, kIv, 8);
    return [=] {
        if (d.mode != MODE_ECB) keyed->Resynchronize(kIv, 8);
        t->ProcessData(data->data(), data->data(), data->size());
    };
}

std::string rowName(const char* cipher, Direction d) {
    return std::string(cipher) + modeSuffix(d.mode) + (d.encrypt ? " encrypt" : " decrypt");
}

const Direction kDirections[] = {{MODE_ECB, true},  {MODE_ECB, false}, {MODE_CBC, true},
                                 {MODE_CBC, false}, {MODE_CFB, true},  {MODE_CFB, false},
                                 {MODE_OFB, true}};

} // namespace

COMPARE_ROWS(cipherRows) {
    using compare::kMiB;
    for (Direction d : kDirections) {
        compare::add(
            {"cipher",
             rowName("Blowfish", d),
             kMiB,
             {{Peer::tessera, [d](std::size_t n) { return tesseraOp(ALGO_BLOWFISH, d, n); }},
              {Peer::openssl, [d](std::size_t n) { return opensslOp("BF", d, n); }},
              {Peer::gcrypt, [d](std::size_t n) { return gcryptOp(GCRY_CIPHER_BLOWFISH, d, n); }},
              {Peer::nettle,
               [d](std::size_t n) {
                   auto ctx = std::make_shared<blowfish_ctx>();
                   require(blowfish_set_key(ctx.get(), 16, kKey) == 1, "weak key");
                   return nettleOp(ctx, reinterpret_cast<nettle_cipher_func*>(blowfish_encrypt),
                                   reinterpret_cast<nettle_cipher_func*>(blowfish_decrypt), d, n);
               }},
              {Peer::cryptopp, [d](std::size_t n) { return cryptoppOp<CryptoPP::Blowfish>(d, n); }},
              {Peer::tomcrypt, [d](std::size_t n) {
                   return tomcryptCipherOp("blowfish", d.mode, d.encrypt, n);
               }}}});
    }
    for (Direction d : kDirections) {
        compare::add(
            {"cipher",
             rowName("IDEA", d),
             kMiB,
             {{Peer::tessera, [d](std::size_t n) { return tesseraOp(ALGO_IDEA, d, n); }},
              {Peer::gcrypt, [d](std::size_t n) { return gcryptOp(GCRY_CIPHER_IDEA, d, n); }},
              {Peer::cryptopp, [d](std::size_t n) { return cryptoppOp<CryptoPP::IDEA>(d, n); }}}});
    }
    for (Direction d : kDirections) {
        compare::add(
            {"cipher",
             rowName("RC2", d),
             kMiB,
             {{Peer::tessera, [d](std::size_t n) { return tesseraOp(ALGO_RC2, d, n); }},
              {Peer::openssl, [d](std::size_t n) { return opensslOp("RC2", d, n, 1024); }},
              {Peer::gcrypt,
               [d](std::size_t n) { return gcryptOp(GCRY_CIPHER_RFC2268_128, d, n); }},
              {Peer::nettle,
               [d](std::size_t n) {
                   auto ctx = std::make_shared<arctwo_ctx>();
                   arctwo_set_key_ekb(ctx.get(), 16, kKey, 1024);
                   return nettleOp(ctx, reinterpret_cast<nettle_cipher_func*>(arctwo_encrypt),
                                   reinterpret_cast<nettle_cipher_func*>(arctwo_decrypt), d, n);
               }},
              {Peer::cryptopp, [d](std::size_t n) { return cryptoppOp<CryptoPP::RC2>(d, n); }},
              {Peer::tomcrypt,
               [d](std::size_t n) { return tomcryptCipherOp("rc2", d.mode, d.encrypt, n); }}}});
    }
    for (Direction d : kDirections) {
        compare::add(
            {"cipher",
             rowName("RC5", d),
             kMiB,
             {{Peer::tessera, [d](std::size_t n) { return tesseraOp(ALGO_RC5, d, n); }},
              {Peer::cryptopp, [d](std::size_t n) { return cryptoppOp<CryptoPP::RC5>(d, n, 12); }},
              {Peer::tomcrypt,
               [d](std::size_t n) { return tomcryptCipherOp("rc5", d.mode, d.encrypt, n); }}}});
    }
    // Key setups per second: standard Blowfish against the peers; Blowfish-SK (ten passes) alone.
    compare::add(
        {"cipher",
         "Blowfish key setup",
         0,
         {{Peer::tessera,
           [](std::size_t) {
               auto h = std::make_shared<int>(0);
               require(cryptCreateContextEx(h.get(), ALGO_BLOWFISH, MODE_ECB, ARG_NO_PARAMETER) ==
                           STATUS_OK,
                       "create failed");
               return Op([h] { require(cryptLoadContext(*h, kKey, 16) == STATUS_OK, "load"); });
           }},
          {Peer::openssl,
           [](std::size_t) {
               auto k = std::make_shared<BF_KEY>();
               return Op([k] { BF_set_key(k.get(), 16, kKey); });
           }},
          {Peer::nettle, [](std::size_t) {
               auto ctx = std::make_shared<blowfish_ctx>();
               return Op([ctx] { (void)blowfish_set_key(ctx.get(), 16, kKey); });
           }}}});
    compare::add({"cipher",
                  "Blowfish-SK key setup (count 10)",
                  0,
                  {{Peer::tessera, [](std::size_t) {
                        auto h = std::make_shared<int>(0);
                        const std::int32_t parameter[2] = {1, 10};
                        require(cryptCreateContextEx(h.get(), ALGO_BLOWFISH, MODE_ECB, parameter) ==
                                    STATUS_OK,
                                "create failed");
                        return Op(
                            [h] { require(cryptLoadContext(*h, kKey, 16) == STATUS_OK, "load"); });
                    }}}});
}
