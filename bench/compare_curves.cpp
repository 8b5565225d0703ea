// bench/compare_curves.cpp: X25519 and Ed25519 against OpenSSL (EVP) and libsodium. Each peer
// keys once; an operation is one shared secret, one key pair, one signature or one check.
// tessera signs and checks through its signature objects (over a SHA-256 hash record, about 50
// bytes); the peers sign a 64-byte message, so tessera's figures include its object's encoding.
#include "compare.h"
#include "tessera.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using compare::Op;
using compare::Peer;
using compare::require;
using Bytes = std::vector<std::uint8_t>;

// Owns one tessera handle and gives it back when the last closure that shares it goes. Keep it
// behind a shared_ptr: a Context copied by value would destroy the same handle twice.
struct Context {
    int handle = 0;
    ~Context() { (void)cryptDestroyContext(handle); }
};

// Makes a context that already holds a fresh key pair, so callers can use the handle at once. The
// algorithm alone picks the curve. Create has to come first, as it fills in the handle that
// generate works on.
std::shared_ptr<Context> curveContext(int algorithm) {
    auto c = std::make_shared<Context>();
    require(cryptCreateContextEx(&c->handle, algorithm, MODE_PKC, ARG_NO_PARAMETER) == STATUS_OK,
            "create");
    require(cryptGenerateContextEx(c->handle, -1) == STATUS_OK, "generate");
    return c;
}

// The two iterators have to point into one buffer, so this relies on compare::input giving the
// same pointer for both calls.
Bytes message() {
    return Bytes(compare::input(64), compare::input(64) + 64);
}

// X25519: the shared secret with a fixed peer value.
Op tesseraShared() {
    auto own = curveContext(ALGO_X25519), peer = curveContext(ALGO_X25519);
    auto value = std::make_shared<Bytes>(32), buffer = std::make_shared<Bytes>(32);
    // The encrypt call on the peer's context leaves its 32-byte public value in value. This runs
    // once in set-up, so the timed operation is one agreement and not two.
    require(cryptEncrypt(peer->handle, value->data(), -1) == STATUS_OK, "public value");
    return [own, peer, value, buffer] {
        // The decrypt call works in place and replaces the public value with the secret. Without a
        // fresh copy, the second operation would take the first one's secret as its peer value.
        std::memcpy(buffer->data(), value->data(), 32);
        require(cryptDecrypt(own->handle, buffer->data(), -1) == STATUS_OK, "agree");
    };
}

// Generates a key of the given EVP type and hands it over in a shared_ptr that frees it with
// EVP_PKEY_free. The generation context is needed no longer once the key exists, so it is freed
// here.
std::shared_ptr<EVP_PKEY> opensslKey(int type) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(type, nullptr);
    EVP_PKEY* key = nullptr;
    // The tests run left to right and stop at the first failure, so a null context is not passed
    // on. Key starts as null, which makes EVP_PKEY_keygen allocate the object.
    require(c != nullptr && EVP_PKEY_keygen_init(c) == 1 && EVP_PKEY_keygen(c, &key) == 1,
            "keygen");
    EVP_PKEY_CTX_free(c);
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

Op opensslShared() {
    auto own = opensslKey(EVP_PKEY_X25519), peer = opensslKey(EVP_PKEY_X25519);
    std::shared_ptr<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
    // The derive context is initialised and given its peer once, in that order, because a peer can
    // be set only on a context initialised for derivation. The closure then times the derivation
    // alone.
    require(EVP_PKEY_derive_init(c.get()) == 1 &&
                EVP_PKEY_derive_set_peer(c.get(), peer.get()) == 1,
            "derive set-up");
    auto out = std::make_shared<Bytes>(32);
    return [own, peer, c, out] {
        // EVP_PKEY_derive reads n as the room in the buffer and writes back the secret's length,
        // so it is set anew for each call.
        std::size_t n = 32;
        require(EVP_PKEY_derive(c.get(), out->data(), &n) == 1, "derive");
    };
}

Op sodiumShared() {
    // sodium_init returns 0 the first time, 1 when the library is already running and -1 on
    // failure. Testing for >= 0 lets each sodium row call it without regard to the others.
    require(sodium_init() >= 0, "sodium_init");
    auto k = std::make_shared<Bytes>(32), p = std::make_shared<Bytes>(32),
         out = std::make_shared<Bytes>(32);
    randombytes_buf(k->data(), 32);
    // The peer's private scalar is wanted just long enough to compute the public value p, so it
    // stays local and the closure does not carry it.
    Bytes s(32);
    randombytes_buf(s.data(), 32);
    require(crypto_scalarmult_base(p->data(), s.data()) == 0, "base");
    return
        [k, p, out] { require(crypto_scalarmult(out->data(), k->data(), p->data()) == 0, "mult"); };
}

// Key pairs: a new private key from each library's generator and its public value.
Op tesseraPair(int algorithm) {
    // The context is created once and each operation generates a new key into it, so creating and
    // destroying the context stay out of the timing.
    auto c = curveContext(algorithm);
    return [c] { require(cryptGenerateContextEx(c->handle, -1) == STATUS_OK, "generate"); };
}

Op opensslPair(int type) {
    // The returned shared_ptr is a temporary that dies at the end of the statement, so one
    // operation covers the generation context, the key and the freeing of both.
    return [type] { (void)opensslKey(type); };
}

Op sodiumPair(bool sign) {
    require(sodium_init() >= 0, "sodium_init");
    return [sign] {
        // An Ed25519 secret key in libsodium takes 64 bytes, the seed followed by the public key.
        // crypto_box_keypair makes an X25519 pair and fills just the first 32 bytes of sk.
        std::uint8_t pk[32], sk[64];
        if (sign)
            require(crypto_sign_keypair(pk, sk) == 0, "keypair");
        else
            require(crypto_box_keypair(pk, sk) == 0, "keypair");
    };
}

// Ed25519 signatures.
struct Signing {
    // The hash context is already finished when set-up ends. Signing and checking both read the
    // digest from it, so it has to live as long as the key.
    std::shared_ptr<Context> key, hash;
    Bytes object;
};

// Shared set-up for the sign and verify rows: a key, a finished hash of the message and one valid
// signature object. Verify needs that object as input, and sign reuses its storage.
std::shared_ptr<Signing> tesseraSigning() {
    auto s = std::make_shared<Signing>();
    s->key = curveContext(ALGO_ED25519);
    s->hash = std::make_shared<Context>();
    require(cryptCreateContextEx(&s->hash->handle, ALGO_SHA256, MODE_NONE, ARG_NO_PARAMETER) ==
                STATUS_OK,
            "hash");
    Bytes m = message();
    // The zero-length call ends the hash, so it has to follow the data and come before the hash
    // context is used for a signature.
    require(cryptEncrypt(s->hash->handle, m.data(), 64) == STATUS_OK &&
                cryptEncrypt(s->hash->handle, m.data(), 0) == STATUS_OK,
            "hash");
    int n = 0;
    // A null buffer asks for the length alone; the second call then writes into storage of that
    // size.
    require(cryptCreateSignature(nullptr, &n, s->key->handle, s->hash->handle) == STATUS_OK,
            "size");
    s->object.resize(static_cast<std::size_t>(n));
    require(cryptCreateSignature(s->object.data(), &n, s->key->handle, s->hash->handle) ==
                STATUS_OK,
            "sign");
    return s;
}

Op tesseraSign() {
    auto s = tesseraSigning();
    return [s] {
        int n = 0;
        // Writes over the object made in set-up. The call is not told how large the buffer is, so
        // this relies on each new object being no longer than the one measured there.
        require(cryptCreateSignature(s->object.data(), &n, s->key->handle, s->hash->handle) ==
                    STATUS_OK,
                "sign");
    };
}

Op tesseraVerify() {
    auto s = tesseraSigning();
    return [s] {
        require(cryptCheckSignature(s->object.data(), s->key->handle, s->hash->handle) == STATUS_OK,
                "verify");
    };
}

// Both forms sign once in set-up, which gives the verify closure a valid signature and shows that
// the key works before anything is timed.
Op opensslSign(bool verify) {
    auto key = opensslKey(EVP_PKEY_ED25519);
    auto m = std::make_shared<Bytes>(message());
    auto sig = std::make_shared<Bytes>(64);
    std::shared_ptr<EVP_MD_CTX> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t n = 64;
    // Ed25519 hashes the message itself, so the digest argument has to be null and the whole
    // message goes through the one-shot EVP_DigestSign instead of update calls.
    require(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                EVP_DigestSign(md.get(), sig->data(), &n, m->data(), m->size()) == 1,
            "sign");
    if (!verify)
        return [key, m, sig, md] {
            std::size_t len = 64;
            // The context is initialised again for each signature, so that cost is part of the
            // OpenSSL figure.
            require(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                        EVP_DigestSign(md.get(), sig->data(), &len, m->data(), m->size()) == 1,
                    "sign");
        };
    return [key, m, sig, md] {
        // The same context was last used for signing; this call turns it over to verification with
        // the public half of the key.
        require(EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(md.get(), sig->data(), 64, m->data(), m->size()) == 1,
                "verify");
    };
}

Op sodiumSign(bool verify) {
    require(sodium_init() >= 0, "sodium_init");
    auto pk = std::make_shared<Bytes>(32), sk = std::make_shared<Bytes>(64);
    auto m = std::make_shared<Bytes>(message()), sig = std::make_shared<Bytes>(64);
    require(crypto_sign_keypair(pk->data(), sk->data()) == 0, "keypair");
    // The null argument drops the length output, since a detached Ed25519 signature is always 64
    // bytes.
    require(crypto_sign_detached(sig->data(), nullptr, m->data(), m->size(), sk->data()) == 0,
            "sign");
    if (!verify)
        return [sk, m, sig] {
            require(crypto_sign_detached(sig->data(), nullptr, m->data(), m->size(), sk->data()) ==
                        0,
                    "sign");
        };
    return [pk, m, sig] {
        require(crypto_sign_verify_detached(sig->data(), m->data(), m->size(), pk->data()) == 0,
                "verify");
    };
}

} // namespace

// The third field is the message size, 0 here because these operations have none, and so the
// lambdas ignore their argument. Calling a lambda does the set-up and returns the operation to be
// timed.
COMPARE_ROWS(curveRows) {
    compare::add({"pkc",
                  "X25519 shared secret",
                  0,
                  {{Peer::tessera, [](std::size_t) { return tesseraShared(); }},
                   {Peer::openssl, [](std::size_t) { return opensslShared(); }},
                   {Peer::sodium, [](std::size_t) { return sodiumShared(); }}}});
    compare::add({"pkc",
                  "X25519 key pair",
                  0,
                  {{Peer::tessera, [](std::size_t) { return tesseraPair(ALGO_X25519); }},
                   {Peer::openssl, [](std::size_t) { return opensslPair(EVP_PKEY_X25519); }},
                   {Peer::sodium, [](std::size_t) { return sodiumPair(false); }}}});
    compare::add({"pkc",
                  "Ed25519 key pair",
                  0,
                  {{Peer::tessera, [](std::size_t) { return tesseraPair(ALGO_ED25519); }},
                   {Peer::openssl, [](std::size_t) { return opensslPair(EVP_PKEY_ED25519); }},
                   {Peer::sodium, [](std::size_t) { return sodiumPair(true); }}}});
    compare::add({"pkc",
                  "Ed25519 sign",
                  0,
                  {{Peer::tessera, [](std::size_t) { return tesseraSign(); }},
                   {Peer::openssl, [](std::size_t) { return opensslSign(false); }},
                   {Peer::sodium, [](std::size_t) { return sodiumSign(false); }}}});
    // The true flag picks the verify closures; their set-up still signs once.
    compare::add({"pkc",
                  "Ed25519 verify",
                  0,
                  {{Peer::tessera, [](std::size_t) { return tesseraVerify(); }},
                   {Peer::openssl, [](std::size_t) { return opensslSign(true); }},
                   {Peer::sodium, [](std::size_t) { return sodiumSign(true); }}}});
}
