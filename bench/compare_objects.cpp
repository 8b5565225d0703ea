// bench/compare_objects.cpp: key exchange and signature objects under RSA-2048 against OpenSSL's
// PKCS #1 v1.5 encryption and SHA-1 signatures on the same key.
#include "compare.h"
#include "openssl_rsa.h"
#include "tessera.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using compare::Op;
using compare::Peer;
using Bytes = std::vector<std::uint8_t>;

using compare::require;

// Destroys its context when it goes out of scope. Copies would share one handle and destroy it
// twice, so the ops pass it around in a shared_ptr.
struct Handle {
    int h = 0;
    ~Handle() { (void)cryptDestroyContext(h); }
};

struct Key {
    std::shared_ptr<EVP_PKEY> pkey;
    std::shared_ptr<Handle> priv, pub;
};

// One RSA-2048 key, loaded into a private and a public tessera context.
const Key& key2048() {
    // Built on the first call and then reused, so both libraries work on the same key and
    // generating it is not part of an op.
    static const Key key = [] {
        Key k;
        k.pkey.reset(bench::generateRsaKey(2048), EVP_PKEY_free);
        auto record = std::make_unique<PkcComponents>();
        bench::rsaComponents(k.pkey.get(), record.get());
        k.priv = std::make_shared<Handle>();
        // The length is 0 because the key comes as a component record and not as raw key bytes.
        require(cryptCreateContextEx(&k.priv->h, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER) == 0 &&
                    cryptLoadContext(k.priv->h, record.get(), 0) == 0,
                "private key");
        // The same record serves twice. The flag may change only after the private context has
        // loaded it.
        record->isPublicKey = 1;
        k.pub = std::make_shared<Handle>();
        require(cryptCreateContextEx(&k.pub->h, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER) == 0 &&
                    cryptLoadContext(k.pub->h, record.get(), 0) == 0,
                "public key");
        return k;
    }();
    return key;
}

Op tesseraKeyExchange(std::size_t) {
    const Key& k = key2048();
    require(cryptAddRandom(nullptr, -2) == 0 && randomFlush() == 0, "random pool");
    auto session = std::make_shared<Handle>();
    // One session key is generated here and exported again in each run; generating it stays out of
    // the op.
    require(cryptCreateContextEx(&session->h, ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER) == 0 &&
                cryptGenerateContextEx(session->h, -1) == 0,
            "session key");
    // Under a 2048-bit key the encrypted part alone takes 256 bytes, which leaves 256 for the rest
    // of the object. cryptExportKey is told no capacity, so the buffer has to be large enough
    // beforehand.
    auto object = std::make_shared<Bytes>(512);
    // Capturing k copies the Key with its shared pointers, not the reference.
    return [k, session, object] {
        // The import makes a new context in each run, which is destroyed at the end of the run so
        // that they do not pile up.
        int length = 0, imported = 0;
        require(cryptExportKey(object->data(), &length, k.pub->h, session->h) == 0, "export");
        require(cryptImportKeyBounded(object->data(), length, k.priv->h, &imported) == 0, "import");
        (void)cryptDestroyContext(imported);
    };
}

Op opensslKeyExchange(std::size_t) {
    const Key& k = key2048();
    // A context holds one operation at a time, so encryption and decryption need one each; a
    // second init would replace the first.
    std::shared_ptr<EVP_PKEY_CTX> enc(EVP_PKEY_CTX_new(k.pkey.get(), nullptr), EVP_PKEY_CTX_free);
    std::shared_ptr<EVP_PKEY_CTX> dec(EVP_PKEY_CTX_new(k.pkey.get(), nullptr), EVP_PKEY_CTX_free);
    require(EVP_PKEY_encrypt_init(enc.get()) == 1 && EVP_PKEY_decrypt_init(dec.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(dec.get(), RSA_PKCS1_PADDING) == 1,
            "OpenSSL set-up");
    // 2048 bits are 256 bytes, the length of an RSA ciphertext under this key.
    auto buffers = std::make_shared<std::pair<Bytes, Bytes>>(Bytes(256), Bytes(256));
    const Bytes sessionKey(compare::input(16), compare::input(16) + 16);
    return [k, enc, dec, buffers, sessionKey] {
        // Both are capacities on entry and lengths on return, so they are reset in each run; after
        // a decryption m is 16.
        std::size_t n = 256, m = 256;
        require(EVP_PKEY_encrypt(enc.get(), buffers->first.data(), &n, sessionKey.data(), 16) == 1,
                "encrypt");
        require(EVP_PKEY_decrypt(dec.get(), buffers->second.data(), &m, buffers->first.data(), n) ==
                        1 &&
                    m == 16,
                "decrypt");
    };
}

Op tesseraSignature(std::size_t) {
    const Key& k = key2048();
    auto hash = std::make_shared<Handle>();
    require(cryptCreateContextEx(&hash->h, ALGO_SHA, MODE_NONE, ARG_NO_PARAMETER) == 0, "hash");
    // Data first, then a zero-length call to finish the hash. This happens once, so the op signs a
    // finished hash and does not measure hashing.
    require(cryptEncrypt(hash->h, const_cast<std::uint8_t*>(compare::input(64)), 64) == 0 &&
                cryptEncrypt(hash->h, const_cast<std::uint8_t*>(compare::input(64)), 0) == 0,
            "hash data");
    auto sig = std::make_shared<Bytes>(512);
    return [k, hash, sig] {
        int length = 0;
        // Signing sets length, which then bounds the check. The private context signs and the
        // public one verifies, both over the same hash.
        require(cryptCreateSignature(sig->data(), &length, k.priv->h, hash->h) == 0, "sign");
        require(cryptCheckSignatureBounded(sig->data(), length, k.pub->h, hash->h) == 0, "check");
    };
}

Op opensslSignature(std::size_t) {
    const Key& k = key2048();
    std::shared_ptr<EVP_PKEY_CTX> s(EVP_PKEY_CTX_new(k.pkey.get(), nullptr), EVP_PKEY_CTX_free);
    std::shared_ptr<EVP_PKEY_CTX> v(EVP_PKEY_CTX_new(k.pkey.get(), nullptr), EVP_PKEY_CTX_free);
    // Padding and digest can be set only after the init calls. Naming SHA-1 makes OpenSSL wrap the
    // digest in the PKCS #1 DigestInfo and accept only 20-byte input.
    require(EVP_PKEY_sign_init(s.get()) == 1 && EVP_PKEY_verify_init(v.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(s.get(), RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(v.get(), RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_CTX_set_signature_md(s.get(), EVP_sha1()) == 1 &&
                EVP_PKEY_CTX_set_signature_md(v.get(), EVP_sha1()) == 1,
            "OpenSSL set-up");
    auto digest = std::make_shared<Bytes>(20);
    // Hashed once here, over the same 64 bytes as on the tessera side, because EVP_PKEY_sign takes
    // a digest and not a message.
    SHA1(compare::input(64), 64, digest->data());
    auto sig = std::make_shared<Bytes>(256);
    return [s, v, digest, sig] {
        // Goes in as the buffer's 256 bytes and comes back as the signature's length, which the
        // verification then uses.
        std::size_t n = sig->size();
        require(EVP_PKEY_sign(s.get(), sig->data(), &n, digest->data(), 20) == 1, "sign");
        require(EVP_PKEY_verify(v.get(), sig->data(), n, digest->data(), 20) == 1, "verify");
    };
}

} // namespace

// Both rows have size 0, as no message length applies; the four functions ignore that argument.
// Each op is a full round trip, a public-key and a private-key operation together.
COMPARE_ROWS(objectRows) {
    compare::add({"pkc",
                  "RSA-2048 key exchange, 3DES (export+import)",
                  0,
                  {{Peer::tessera, tesseraKeyExchange}, {Peer::openssl, opensslKeyExchange}}});
    compare::add({"pkc",
                  "RSA-2048 SHA-1 signature (create+check)",
                  0,
                  {{Peer::tessera, tesseraSignature}, {Peer::openssl, opensslSignature}}});
}
