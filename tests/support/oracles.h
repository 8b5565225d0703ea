// tests/support/oracles.h: independent block cipher implementations for the differential tests:
// OpenSSL's EVP ciphers (legacy provider) and Crypto++'s mode templates.
#pragma once

#include "block_differential.h"

#ifdef TESSERA_CRYPTOPP_TESTS
#include <crypto++/algparam.h>
#include <crypto++/modes.h>
#endif
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>

namespace testsupport {

// Loads the providers for the process's lifetime of the object; legacy holds Blowfish and RC2.
struct OpenSslProviders {
    // Both providers have to be loaded explicitly: once a program loads any provider itself,
    // OpenSSL no longer brings in the default one on demand, so loading legacy alone would make
    // ordinary ciphers disappear. A failed load leaves a null pointer here and shows up later,
    // when evpCrypt cannot fetch its cipher and returns false.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    ~OpenSslProviders() {
        // Each pointer is tested because either load may have failed. The object must outlive its
        // evpCrypt calls, which fetch their ciphers from these providers.
        if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
        if (standard != nullptr) OSSL_PROVIDER_unload(standard);
    }
};

// EVP over the whole message, the cipher named in full ("DES-EDE3-CBC"), without padding.
// rc2KeyBits > 0 sets RC2's effective key length.
inline bool evpCryptNamed(const std::string& name, const std::vector<std::uint8_t>& key,
                          const std::uint8_t* iv, bool encrypt, std::vector<std::uint8_t>& data,
                          unsigned rc2KeyBits = 0) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    if (cipher == nullptr) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::size_t keyLength = key.size();
    OSSL_PARAM params[3] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keyLength),
                            OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
    if (rc2KeyBits != 0)
        params[1] = OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2KeyBits);
    bool ok = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, params) == 1;
    ok = ok && EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv, encrypt ? 1 : 0, nullptr) == 1;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int outLength = 0, finalLength = 0;
    std::vector<std::uint8_t> out(data.size() + 16);
    ok = ok && EVP_CipherUpdate(ctx, out.data(), &outLength, data.data(),
                                static_cast<int>(data.size())) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + outLength, &finalLength) == 1;
    out.resize(static_cast<std::size_t>(outLength + finalLength));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    data = out;
    return ok;
}

// The same by mode; `prefix` is the cipher name without the mode ("BF", "RC2").
inline bool evpCrypt(const std::string& prefix, int mode, const std::vector<std::uint8_t>& key,
                     const std::uint8_t* iv, bool encrypt, std::vector<std::uint8_t>& data,
                     unsigned rc2KeyBits = 0) {
    const char* suffix = mode == MODE_ECB   ? "-ECB"
                         : mode == MODE_CBC ? "-CBC"
                         : mode == MODE_CFB ? "-CFB"
                                            : "-OFB";
    return evpCryptNamed(prefix + suffix, key, iv, encrypt, data, rc2KeyBits);
}

#ifdef TESSERA_CRYPTOPP_TESTS
// Crypto++ over the whole message; rounds > 0 sets the cipher's round count.
template <class Cipher>
bool cryptoppCrypt(int mode, const std::vector<std::uint8_t>& key, const std::uint8_t* iv,
                   bool encrypt, std::vector<std::uint8_t>& data, int rounds = 0) {
    using namespace CryptoPP;
    auto run = [&](auto&& m) {
        // Crypto++ objects to parameters it does not use, so ECB gets no IV.
        if (mode == MODE_ECB && rounds > 0)
            m.SetKey(key.data(), key.size(), MakeParameters(Name::Rounds(), rounds));
        else if (mode == MODE_ECB)
            m.SetKey(key.data(), key.size());
        else if (rounds > 0)
            m.SetKey(
                key.data(), key.size(),
                MakeParameters(Name::IV(), ConstByteArrayParameter(iv, 8))(Name::Rounds(), rounds));
        else
            m.SetKeyWithIV(key.data(), key.size(), iv, 8);
        m.ProcessData(data.data(), data.data(), data.size());
    };
    try {
        switch (mode * 2 + (encrypt ? 1 : 0)) {
        case MODE_ECB * 2 + 1:
            run(typename ECB_Mode<Cipher>::Encryption());
            break;
        case MODE_ECB * 2:
            run(typename ECB_Mode<Cipher>::Decryption());
            break;
        case MODE_CBC * 2 + 1:
            run(typename CBC_Mode<Cipher>::Encryption());
            break;
        case MODE_CBC * 2:
            run(typename CBC_Mode<Cipher>::Decryption());
            break;
        case MODE_CFB * 2 + 1:
            run(typename CFB_Mode<Cipher>::Encryption());
            break;
        case MODE_CFB * 2:
            run(typename CFB_Mode<Cipher>::Decryption());
            break;
        case MODE_OFB * 2 + 1:
            run(typename OFB_Mode<Cipher>::Encryption());
            break;
        case MODE_OFB * 2:
            run(typename OFB_Mode<Cipher>::Decryption());
            break;
        default:
            return false;
        }
    } catch (const Exception&) {
        return false;
    }
    return true;
}
#endif

} // namespace testsupport
