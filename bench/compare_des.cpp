// bench/compare_des.cpp: the DES and triple-DES rows: 1 MiB encryption in ECB, CBC, CFB, OFB and
// PCBC, and decryption in ECB, CBC, CFB and PCBC (the directions that take many blocks at once),
// through one keyed tessera context against OpenSSL EVP (DES_pcbc_encrypt for PCBC, the one
// PCBC it has), libgcrypt and nettle; libcrypto's bare DES_ecb_encrypt loop, the one-block DES
// tessera once used; and cryptDeriveKeyEx with its defaults.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "compare.h"
#include "tessera.h"

#include <gcrypt.h>
#include <nettle/cbc.h>
#include <nettle/des.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using compare::Op;
using compare::Peer;
using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;

using compare::require;

const std::uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01,
                               0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
const std::uint8_t kIv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF};

Buffer buffer(std::size_t size) {
    return std::make_shared<std::vector<std::uint8_t>>(compare::input(size),
                                                       compare::input(size) + size);
}

struct Variant {
    const char* name;
    int algorithm, keyLength;
    const char* evp; // EVP name prefix
    int gcrypt;
};
const Variant kVariants[] = {{"DES", ALGO_DES, 8, "DES", GCRY_CIPHER_DES},
                             {"3DES-2key", ALGO_3DES, 16, "DES-EDE", 0},
                             {"3DES-3key", ALGO_3DES, 24, "DES-EDE3", GCRY_CIPHER_3DES}};

struct Mode {
    const char* name;
    int mode;
    const char* evp; // null: no EVP form
    int gcrypt;      // 0: none
};
const Mode kModes[] = {{"ECB", MODE_ECB, "-ECB", GCRY_CIPHER_MODE_ECB},
                       {"CBC", MODE_CBC, "-CBC", GCRY_CIPHER_MODE_CBC},
                       {"CFB", MODE_CFB, "-CFB", GCRY_CIPHER_MODE_CFB},
                       {"OFB", MODE_OFB, "-OFB", GCRY_CIPHER_MODE_OFB},
                       {"PCBC", MODE_PCBC, nullptr, 0}};

// tessera: one context keyed once; the IV modes reload the IV per message.
Op tesseraOp(const Variant& v, const Mode& m, std::size_t size, bool encrypt = true) {
    auto handle = std::shared_ptr<int>(new int(0), [](int* h) {
        if (*h != 0) (void)cryptDestroyContext(*h);
        delete h;
    });
    const std::int32_t threeKeys = 1;
    require(cryptCreateContextEx(handle.get(), v.algorithm, m.mode,
                                 v.keyLength == 24 ? &threeKeys : ARG_NO_PARAMETER) == STATUS_OK,
            "create failed");
    require(cryptLoadContext(*handle, kKey, v.keyLength) == STATUS_OK, "key load failed");
    Buffer data = buffer(size);
    const int mode = m.mode;
    return [=] {
        if (mode != MODE_ECB) require(cryptLoadIV(*handle, kIv, 8) == STATUS_OK, "IV failed");
        const int n = static_cast<int>(data->size());
        require((encrypt ? cryptEncrypt(*handle, data->data(), n)
                         : cryptDecrypt(*handle, data->data(), n)) == STATUS_OK,
                "encrypt failed");
    };
}

void loadProviders() {
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)defaults;
}

Op evpOp(const Variant& v, const Mode& m, std::size_t size, bool encrypt = true) {
    loadProviders();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, (std::string(v.evp) + m.evp).c_str(), nullptr);
    if (cipher == nullptr) throw compare::NotOffered{};
    auto ctx = std::shared_ptr<EVP_CIPHER_CTX>(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const int enc = encrypt ? 1 : 0;
    require(EVP_CipherInit_ex2(ctx.get(), cipher, kKey, kIv, enc, nullptr) == 1, "init failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_CIPHER_free(cipher);
    Buffer data = buffer(size);
    return [=] {
        int n = 0;
        require(EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, kIv, enc, nullptr) == 1 &&
                    EVP_CipherUpdate(ctx.get(), data->data(), &n, data->data(),
                                     static_cast<int>(data->size())) == 1,
                "update failed");
    };
}

DES_cblock* block(const std::uint8_t* p) {
    return reinterpret_cast<DES_cblock*>(const_cast<std::uint8_t*>(p));
}

struct Schedules {
    DES_key_schedule k1, k2, k3;
};
std::shared_ptr<Schedules> schedules(const Variant& v) {
    auto s = std::make_shared<Schedules>();
    DES_set_key_unchecked(block(kKey), &s->k1);
    DES_set_key_unchecked(block(kKey + 8), &s->k2);
    DES_set_key_unchecked(block(v.keyLength == 24 ? kKey + 16 : kKey), &s->k3);
    return s;
}

// libcrypto's only PCBC: single DES.
Op pcbcOp(const Variant& v, std::size_t size, bool encrypt = true) {
    if (v.algorithm != ALGO_DES) throw compare::NotOffered{};
    auto s = schedules(v);
    Buffer data = buffer(size);
    return [=] {
        DES_cblock iv;
        std::memcpy(iv, kIv, 8);
        DES_pcbc_encrypt(data->data(), data->data(), static_cast<long>(data->size()), &s->k1, &iv,
                         encrypt ? DES_ENCRYPT : DES_DECRYPT);
    };
}

// libcrypto's one-block calls in a plain loop, in place.
Op bareBlocksOp(const Variant& v, std::size_t size) {
    auto s = schedules(v);
    Buffer data = buffer(size);
    const bool single = v.algorithm == ALGO_DES;
    return [=] {
        for (std::size_t off = 0; off < data->size(); off += 8) {
            DES_cblock* b = block(data->data() + off);
            if (single)
                DES_ecb_encrypt(b, b, &s->k1, DES_ENCRYPT);
            else
                DES_ecb3_encrypt(b, b, &s->k1, &s->k2, &s->k3, DES_ENCRYPT);
        }
    };
}

Op gcryptOp(const Variant& v, const Mode& m, std::size_t size, bool encrypt = true) {
    if (v.gcrypt == 0 || m.gcrypt == 0) throw compare::NotOffered{};
    static const bool ready = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
    gcry_cipher_hd_t h = nullptr;
    require(gcry_cipher_open(&h, v.gcrypt, m.gcrypt, 0) == 0, "open failed");
    auto hd = std::shared_ptr<gcry_cipher_handle>(h, gcry_cipher_close);
    require(gcry_cipher_setkey(h, kKey, static_cast<std::size_t>(v.keyLength)) == 0,
            "setkey failed");
    Buffer data = buffer(size);
    const bool iv = m.mode != MODE_ECB;
    return [=] {
        if (iv) require(gcry_cipher_setiv(hd.get(), kIv, 8) == 0, "iv failed");
        require((encrypt
                     ? gcry_cipher_encrypt(hd.get(), data->data(), data->size(), nullptr, 0)
                     : gcry_cipher_decrypt(hd.get(), data->data(), data->size(), nullptr, 0)) == 0,
                "encrypt failed");
    };
}

// nettle: DES and three-key DES3 in ECB and CBC.
Op nettleOp(const Variant& v, const Mode& m, std::size_t size, bool encrypt = true) {
    if (v.keyLength == 16 || (m.mode != MODE_ECB && m.mode != MODE_CBC))
        throw compare::NotOffered{};
    Buffer data = buffer(size);
    const bool ecb = m.mode == MODE_ECB;
    auto run = [=](auto ctx, nettle_cipher_func* fn) {
        return Op([=] {
            if (ecb) {
                fn(ctx.get(), data->size(), data->data(), data->data());
                return;
            }
            std::uint8_t iv[8];
            std::memcpy(iv, kIv, 8);
            if (encrypt)
                cbc_encrypt(ctx.get(), fn, 8, iv, data->size(), data->data(), data->data());
            else
                cbc_decrypt(ctx.get(), fn, 8, iv, data->size(), data->data(), data->data());
        });
    };
    if (v.algorithm == ALGO_DES) {
        auto ctx = std::make_shared<des_ctx>();
        require(des_set_key(ctx.get(), kKey) == 1, "weak key");
        return run(ctx, reinterpret_cast<nettle_cipher_func*>(encrypt ? des_encrypt : des_decrypt));
    }
    auto ctx = std::make_shared<des3_ctx>();
    require(des3_set_key(ctx.get(), kKey) == 1, "weak key");
    return run(ctx, reinterpret_cast<nettle_cipher_func*>(encrypt ? des3_encrypt : des3_decrypt));
}

Op deriveOp(std::size_t) {
    auto handle = std::shared_ptr<int>(new int(0), [](int* h) {
        if (*h != 0) (void)cryptDestroyContext(*h);
        delete h;
    });
    require(cryptCreateContextEx(handle.get(), ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER) == STATUS_OK,
            "create failed");
    return [=] {
        static const char phrase[] = "a pass phrase of moderate length";
        require(cryptDeriveKeyEx(*handle, phrase, sizeof phrase - 1, -1, -1) == STATUS_OK,
                "derive failed");
    };
}

} // namespace

COMPARE_ROWS(desRows) {
    using compare::kMiB;
    for (const Variant& v : kVariants) {
        for (const Mode& m : kModes) {
            std::vector<compare::Impl> impls = {
                {Peer::tessera, [&v, &m](std::size_t n) { return tesseraOp(v, m, n); }}};
            if (m.evp != nullptr)
                impls.push_back(
                    {Peer::openssl, [&v, &m](std::size_t n) { return evpOp(v, m, n); }});
            else
                impls.push_back({Peer::openssl, [&v](std::size_t n) { return pcbcOp(v, n); }});
            impls.push_back({Peer::gcrypt, [&v, &m](std::size_t n) { return gcryptOp(v, m, n); }});
            impls.push_back({Peer::nettle, [&v, &m](std::size_t n) { return nettleOp(v, m, n); }});
            compare::add({"cipher", std::string(v.name) + "-" + m.name + " encrypt", kMiB, impls});
        }
        // The directions that take many blocks at once.
        for (const Mode& m : kModes) {
            if (m.mode == MODE_OFB) continue;
            compare::Impl openssl = {Peer::openssl, [&v, &m](std::size_t n) {
                                         return m.evp != nullptr ? evpOp(v, m, n, false)
                                                                 : pcbcOp(v, n, false);
                                     }};
            compare::add(
                {"cipher",
                 std::string(v.name) + "-" + m.name + " decrypt",
                 kMiB,
                 {{Peer::tessera, [&v, &m](std::size_t n) { return tesseraOp(v, m, n, false); }},
                  openssl,
                  {Peer::gcrypt, [&v, &m](std::size_t n) { return gcryptOp(v, m, n, false); }},
                  {Peer::nettle, [&v, &m](std::size_t n) { return nettleOp(v, m, n, false); }}}});
        }
        // tessera's ECB against the bare one-block loop (libcrypto's one-block calls).
        const Mode& ecb = kModes[0];
        compare::add({"cipher",
                      std::string(v.name) + "-ECB bare loop",
                      kMiB,
                      {{Peer::tessera, [&v, &ecb](std::size_t n) { return tesseraOp(v, ecb, n); }},
                       {Peer::openssl, [&v](std::size_t n) { return bareBlocksOp(v, n); }}}});
    }
    compare::add({"kdf", "cryptDeriveKeyEx defaults", 0, {{Peer::tessera, deriveOp}}});
}
