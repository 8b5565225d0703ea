// tests/work_caps_test.cpp: encrypted keys that ask for more work than the readers allow are
// refused before any derivation starts (counted by the readers' test hook, not timed).
#include "core/memory.h"
#include "keysets/keysets.h"
#include "keysets/keysets_testing.h"
#include "support/keyset_support.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

std::string writeTemp(const std::string& bytes) {
    static int serial = 0;
    const std::string path =
        "/tmp/tessera-caps-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".der";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The test key encrypted under "secret" with a scheme (a PBE identifier, or -1 for PBES2 with
// PBKDF2 and AES-128-CBC) and 65536 iterations: an INTEGER of three bytes, 01 00 00, to patch.
std::string encryptedKey(int scheme) {
    BIO* in = BIO_new_file(TESSERA_TEST_DATA "/keyfiles/pkcs8.pem", "r");
    EVP_PKEY* key =
        in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (key == nullptr) return "";
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    EVP_PKEY_free(key);
    X509_SIG* sealed = PKCS8_encrypt(scheme, scheme == -1 ? EVP_aes_128_cbc() : nullptr, "secret",
                                     6, nullptr, 0, 65536, info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (sealed == nullptr) return "";
    unsigned char* out = nullptr;
    const int length = i2d_X509_SIG(sealed, &out);
    X509_SIG_free(sealed);
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return der;
}

struct Attempt {
    int status;
    long derivations; // started by this request
};

Attempt getKey(const std::string& der, const char* passPhrase) {
    const std::string path = writeTemp(der);
    Keyring file(path, KEYSET_CERTIFICATE);
    int context = 0;
    const long before = keyFileDerivationsStarted();
    const int status = file.get(KEYSET_GET_FIRST, passPhrase, &context);
    const long after = keyFileDerivationsStarted();
    if (context != 0) cryptDestroyContext(context);
    std::remove(path.c_str());
    return {status, after - before};
}

// Each password-based scheme with an iteration count: the writer's count is taken, one over the
// cap and far over it are refused unread; a wrong pass phrase costs one derivation.
TEST(WorkCaps, IterationCountsAreCheckedBeforeTheDerivation) {
    struct Scheme {
        const char* name;
        int nid;
    } schemes[] = {
        {"PBES2, PBKDF2", -1},
        {"PKCS #12, SHA-1 and triple DES", NID_pbe_WithSHA1And3_Key_TripleDES_CBC},
        {"PKCS #12, SHA-1 and 128-bit RC4", NID_pbe_WithSHA1And128BitRC4},
        {"PKCS #5 v1, MD5 and DES", NID_pbeWithMD5AndDES_CBC},
    };
    int made = 0;
    for (const Scheme& scheme : schemes) {
        SCOPED_TRACE(scheme.name);
        std::string der = encryptedKey(scheme.nid);
        if (der.empty()) continue; // a scheme this libcrypto no longer writes
        ++made;
        const std::size_t count = der.find(std::string("\x02\x03\x01\x00\x00", 5));
        ASSERT_NE(count, std::string::npos);
        Attempt a = getKey(der, "secret");
        EXPECT_EQ(a.status, STATUS_OK);
        EXPECT_EQ(a.derivations, 1);
        a = getKey(der, "not it");
        EXPECT_EQ(a.status, STATUS_WRONG_KEY);
        EXPECT_EQ(a.derivations, 1);
        for (const char* over : {"\x4C\x4B\x41", "\x7F\xFF\xFF"}) { // 5,000,001 and 8,388,607
            der.replace(count + 2, 3, over, 3);
            a = getKey(der, "secret");
            EXPECT_EQ(a.status, STATUS_BAD_DATA) << static_cast<int>(over[2]);
            EXPECT_EQ(a.derivations, 0) << "refused before the derivation";
        }
    }
    EXPECT_GE(made, 2) << "PBES2 and a PKCS #12 scheme at least";
}

// Parameters nested deeper than any scheme's: libcrypto's parser stops at its depth limit, the
// reader's own ones never recurse, and nothing is derived. The nesting sits where a scheme's
// parameters go, and, 20,000 levels deep, as a whole element of the file.
std::string nested(int depth, const std::string& inner) {
    std::string body = inner;
    for (int i = 0; i < depth; ++i) {
        std::string header(1, '\x30');
        const std::size_t n = body.size();
        if (n < 128) {
            header += static_cast<char>(n);
        } else if (n < 256) {
            header += "\x81";
            header += static_cast<char>(n);
        } else if (n < 65536) {
            header += "\x82";
            header += static_cast<char>(n >> 8);
            header += static_cast<char>(n);
        } else {
            header += "\x83";
            header += static_cast<char>(n >> 16);
            header += static_cast<char>(n >> 8);
            header += static_cast<char>(n);
        }
        body = header + body;
    }
    return body;
}

TEST(WorkCaps, NestedStructuresAreRefusedBeforeTheDerivation) {
    const std::string pbes2Oid("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0D", 11);
    const std::string cipherText("\x04\x08\x01\x02\x03\x04\x05\x06\x07\x08", 10);
    for (int depth : {40, 1000}) {
        SCOPED_TRACE(depth);
        const std::string algorithm = nested(1, pbes2Oid + nested(depth, ""));
        const Attempt a = getKey(nested(1, algorithm + cipherText), "secret");
        EXPECT_LT(a.status, 0);
        EXPECT_NE(a.status, STATUS_WRONG_KEY);
        EXPECT_EQ(a.derivations, 0);
    }
    const Attempt deep = getKey(nested(20000, ""), "secret");
    EXPECT_LT(deep.status, 0);
    EXPECT_EQ(deep.derivations, 0);
}

// OpenSSH private keys: bcrypt-pbkdf rounds above the cap are refused before the derivation;
// the file's own 16 rounds and a wrong pass phrase cost one. The rounds field follows the magic,
// the cipher and kdf names, the options' length and the 16-byte salt.
TEST(WorkCaps, BcryptRoundsAreCheckedBeforeTheDerivation) {
    std::ifstream in(TESSERA_TEST_DATA "/openssh/ed25519-psw.key", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    std::uint8_t* decoded = nullptr;
    std::size_t capacity = 0;
    const int n = decodePemText(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                &decoded, &capacity);
    ASSERT_GT(n, 4);
    const std::size_t header = (decoded[1] & 0x80) != 0 ? 2 + (decoded[1] & 0x7F) : 2;
    std::string key(reinterpret_cast<char*>(decoded) + header,
                    static_cast<std::size_t>(n) - header);
    void* p = decoded;
    clearFree(&p, capacity);
    const std::size_t rounds = 15 + (4 + 10) + (4 + 6) + 4 + (4 + 16);
    ASSERT_EQ(key.substr(rounds, 4), std::string("\0\0\0\x10", 4));
    auto attempt = [&](const char* passPhrase) {
        SshKey out{};
        const long before = keyFileDerivationsStarted();
        const int status = readOpensshPrivateKey(
            reinterpret_cast<const std::uint8_t*>(key.data()), key.size(), passPhrase,
            static_cast<int>(std::strlen(passPhrase)), false, &out);
        return Attempt{status, keyFileDerivationsStarted() - before};
    };
    Attempt a = attempt("password");
    EXPECT_EQ(a.status, STATUS_OK);
    EXPECT_EQ(a.derivations, 1);
    a = attempt("not it");
    EXPECT_EQ(a.status, STATUS_WRONG_KEY);
    EXPECT_EQ(a.derivations, 1);
    for (const char* over : {"\0\0\x02\x01", "\xFF\xFF\xFF\xFF"}) { // 513 and 2^32 - 1
        key.replace(rounds, 4, over, 4);
        a = attempt("password");
        EXPECT_EQ(a.status, STATUS_BAD_DATA);
        EXPECT_EQ(a.derivations, 0) << "refused before the derivation";
    }
}

} // namespace
