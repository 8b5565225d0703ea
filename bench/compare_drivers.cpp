// bench/compare_drivers.cpp: the cipher drivers the compare_*.cpp rows share, one per peer.
#include "compare.h"
#include "tessera.h"

#include <gcrypt.h>
#include <nettle/cbc.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>

namespace compare {

// A private, writable copy of the shared input, needed because the drivers work in place. The two
// iterators form a range only if both calls to input(size) return the same address.
Buffer buffer(std::size_t size) {
    return std::make_shared<std::vector<std::uint8_t>>(input(size), input(size) + size);
}

void loadOpenSslProviders() {
    // Function-local statics load each provider once, on the first call. The legacy provider holds
    // single DES, MD4 and other old algorithms. If it cannot be loaded, a later fetch returns null
    // and the caller reports NotOffered.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading any provider by hand stops libcrypto from loading the default one by itself, so it
    // must be named here, or AES, SHA-2 and triple DES would disappear.
    static OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)defaults;
}

bool gcryptReady() {
    static const bool ready = [] {
        // This must be the first libgcrypt call, as it initialises the library; null asks for no
        // minimum version. Secure memory has to be switched off before initialisation is declared
        // finished. The result is cached, so a failed start is not tried again.
        if (gcry_check_version(nullptr) == nullptr) return false;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready;
}

Op tesseraCipherOp(int algorithm, const void* parameter, const CipherRun& run, std::size_t size) {
    auto handle = std::shared_ptr<int>(new int(0), [](int* h) {
        if (*h != 0) (void)cryptDestroyContext(*h);
        delete h;
    });
    require(cryptCreateContextEx(handle.get(), algorithm, run.mode, parameter) == STATUS_OK,
            "create failed");
    require(cryptLoadContext(*handle, run.key, static_cast<int>(run.keyLength)) == STATUS_OK,
            "key load failed");
    // ECB has no IV. A stream context is not restarted either, so its keystream runs on from one
    // op call to the next.
    const bool reloadIv = run.mode != MODE_ECB && run.mode != MODE_STREAM;
    // The fields are copied out because run is a reference that may be gone when the op is called.
    // What the IV pointer refers to must still outlive the op.
    const std::uint8_t* iv = run.iv;
    const int ivLength = static_cast<int>(run.ivLength);
    const bool encrypt = run.encrypt;
    Buffer data = buffer(size);
    return [=] {
        if (reloadIv) require(cryptLoadIV(*handle, iv, ivLength) == STATUS_OK, "IV failed");
        // The length is passed as an int, so the buffer must stay below 2 GiB.
        const int n = static_cast<int>(data->size());
        require((encrypt ? cryptEncrypt(*handle, data->data(), n)
                         : cryptDecrypt(*handle, data->data(), n)) == STATUS_OK,
                "crypt failed");
    };
}

Op opensslCipherOp(const std::string& name, const CipherRun& run, std::size_t size,
                   unsigned rc2Bits) {
    loadOpenSslProviders();
    // Null means that no loaded provider has this name, which is taken as a missing offer and not
    // as an error.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    if (cipher == nullptr) throw NotOffered{};
    auto ctx = std::shared_ptr<EVP_CIPHER_CTX>(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The key length (and RC2's effective bits) before the key: the variable-key ciphers need it.
    std::size_t keyLength = run.keyLength;
    // Both spare slots start as end markers. With rc2Bits of 0 the list ends after the key length;
    // otherwise slot 1 takes the RC2 setting and slot 2 still ends the list.
    OSSL_PARAM params[3] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keyLength),
                            OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
    if (rc2Bits != 0)
        params[1] = OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2Bits);
    const int enc = run.encrypt ? 1 : 0;
    // Two steps: the first fixes cipher and key length with no key, the second loads key and IV at
    // that length.
    require(EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc, params) == 1 &&
                EVP_CipherInit_ex2(ctx.get(), nullptr, run.key, run.iv, enc, nullptr) == 1,
            "init failed");
    // Without padding the output is as long as the input and a decryption holds back no last
    // block, so the op needs no final call. Block modes then need whole blocks.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The initialised context holds its own reference to the cipher, so the fetched one can go.
    EVP_CIPHER_free(cipher);
    const std::uint8_t* iv = run.iv;
    Buffer data = buffer(size);
    return [=] {
        int n = 0;
        // Null cipher and key keep the expanded key; only the IV is set again, so key set-up is
        // not repeated in each run.
        require(EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, iv, enc, nullptr) == 1 &&
                    EVP_CipherUpdate(ctx.get(), data->data(), &n, data->data(),
                                     static_cast<int>(data->size())) == 1,
                "update failed");
    };
}

Op gcryptCipherOp(int algorithm, const CipherRun& run, std::size_t size) {
    int mode = 0;
    switch (run.mode) {
    case MODE_ECB:
        mode = GCRY_CIPHER_MODE_ECB;
        break;
    case MODE_CBC:
        mode = GCRY_CIPHER_MODE_CBC;
        break;
    case MODE_CFB:
        mode = GCRY_CIPHER_MODE_CFB;
        break;
    case MODE_OFB:
        mode = GCRY_CIPHER_MODE_OFB;
        break;
    case MODE_STREAM:
        mode = GCRY_CIPHER_MODE_STREAM;
        break;
    // PCBC ends here, as do other modes with no case above.
    default:
        throw NotOffered{};
    }
    require(gcryptReady(), "libgcrypt did not start");
    gcry_cipher_hd_t h = nullptr;
    require(gcry_cipher_open(&h, algorithm, mode, 0) == 0, "open failed");
    // Ownership is taken before the key is set, so a failed setkey still closes the handle.
    auto hd = std::shared_ptr<gcry_cipher_handle>(h, gcry_cipher_close);
    require(gcry_cipher_setkey(h, run.key, run.keyLength) == 0, "setkey failed");
    const bool reloadIv = mode != GCRY_CIPHER_MODE_ECB && mode != GCRY_CIPHER_MODE_STREAM;
    const std::uint8_t* iv = run.iv;
    const std::size_t ivLength = run.ivLength;
    const bool encrypt = run.encrypt;
    Buffer data = buffer(size);
    return [=] {
        if (reloadIv) require(gcry_cipher_setiv(hd.get(), iv, ivLength) == 0, "iv failed");
        // A null input of length 0 tells libgcrypt to work in place.
        require((encrypt
                     ? gcry_cipher_encrypt(hd.get(), data->data(), data->size(), nullptr, 0)
                     : gcry_cipher_decrypt(hd.get(), data->data(), data->size(), nullptr, 0)) == 0,
                "crypt failed");
    };
}

// A shared_ptr<void> made from a typed one keeps the original deleter, so one driver serves all
// context types.
Op nettleCipherOp(std::shared_ptr<void> ctx, nettle_cipher_func* fn, const CipherRun& run,
                  std::size_t size) {
    if (run.mode != MODE_ECB && run.mode != MODE_CBC) throw NotOffered{};
    const bool ecb = run.mode == MODE_ECB;
    const bool encrypt = run.encrypt;
    const std::uint8_t* start = run.iv;
    // A CBC IV is exactly one block long, so its length doubles as the block size: 8 for DES.
    const std::size_t blockSize = run.ivLength;
    Buffer data = buffer(size);
    return [=] {
        if (ecb) {
            fn(ctx.get(), data->size(), data->data(), data->data());
            return;
        }
        // nettle updates the IV as it goes, so each run works on a copy. The array limits the
        // block size to 16 bytes.
        std::uint8_t iv[16];
        std::memcpy(iv, start, blockSize);
        if (encrypt)
            cbc_encrypt(ctx.get(), fn, blockSize, iv, data->size(), data->data(), data->data());
        else
            cbc_decrypt(ctx.get(), fn, blockSize, iv, data->size(), data->data(), data->data());
    };
}

} // namespace compare
