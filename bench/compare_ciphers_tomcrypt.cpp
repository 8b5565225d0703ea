// bench/compare_ciphers_tomcrypt.cpp: the libtomcrypt peer of the cipher rows (Blowfish, RC2 with
// 1024 effective bits, RC5 with 12 rounds), 16-byte keys, ECB and CBC (not the feedback modes).
#include "compare.h"
#include "tessera.h"

#include <tomcrypt.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using compare::Buffer;
using compare::Op;

using compare::require;

// The same key and IV as in compare_ciphers.cpp, repeated because those are local to that file.
// Keep the copies equal so that the peers work on the same job.
const std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
const std::uint8_t kIv[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

} // namespace

// Keys one context and returns an operation that shares ownership of it and of the data buffer.
// Any name other than "blowfish" or "rc2" is taken as RC5.
compare::Op tomcryptCipherOp(const char* cipher, int mode, bool encrypt, std::size_t size) {
    if (mode != MODE_ECB && mode != MODE_CBC) throw compare::NotOffered{};
    const std::string name = cipher;
    const ltc_cipher_descriptor& desc = name == "blowfish" ? blowfish_desc
                                        : name == "rc2"    ? rc2_desc
                                                           : rc5_desc;
    // 0 asks libtomcrypt for the cipher's default number of rounds.
    const int rounds = name == "rc5" ? 12 : 0;
    // Registering a descriptor again returns its existing index, so calling this for every row
    // uses up no further table slots.
    const int index = register_cipher(&desc);
    require(index >= 0, "register failed");
    Buffer data = compare::buffer(size);
    const auto n = static_cast<unsigned long>(size);
    if (mode == MODE_ECB) {
        auto ecb = std::make_shared<symmetric_ECB>();
        require(ecb_start(index, kKey, 16, rounds, ecb.get()) == CRYPT_OK, "start failed");
        // ecb_start has already keyed RC2 with effective bits equal to the key length, 128. This
        // overwrites that schedule with the 1024-bit one, so it must come after the start.
        if (name == "rc2") require(rc2_setup_ex(kKey, 16, 1024, 0, &ecb->key) == CRYPT_OK, "rc2");
        return [=] {
            require((encrypt ? ecb_encrypt(data->data(), data->data(), n, ecb.get())
                             : ecb_decrypt(data->data(), data->data(), n, ecb.get())) == CRYPT_OK,
                    "crypt failed");
        };
    }
    auto cbc = std::make_shared<symmetric_CBC>();
    require(cbc_start(index, kIv, kKey, 16, rounds, cbc.get()) == CRYPT_OK, "start failed");
    if (name == "rc2") require(rc2_setup_ex(kKey, 16, 1024, 0, &cbc->key) == CRYPT_OK, "rc2");
    return [=] {
        // cbc_encrypt and cbc_decrypt leave the last ciphertext block as the chaining value;
        // without this reset each message would continue the one before.
        require(cbc_setiv(kIv, 8, cbc.get()) == CRYPT_OK, "iv failed");
        require((encrypt ? cbc_encrypt(data->data(), data->data(), n, cbc.get())
                         : cbc_decrypt(data->data(), data->data(), n, cbc.get())) == CRYPT_OK,
                "crypt failed");
    };
}
