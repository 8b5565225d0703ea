// bench/compare_ec.cpp: ECDSA and ECDH on P-256 and P-384 (tessera's contexts against OpenSSL's
// EVP on keys of its own), and the RSA paddings that ride on the existing RSA operations: PSS
// signing and verification, OAEP encryption and decryption, each against OpenSSL's on one
// 2048-bit key (the raw RSA rows of compare_pkc.cpp give the operations underneath).
#include "compare.h"
#include "openssl_rsa.h"
#include "tessera.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using compare::Op;
using compare::Peer;
using compare::require;
using Bytes = std::vector<std::uint8_t>;

// Releases its handle on destruction and ignores the status. The closures share it through a
// shared_ptr, which keeps the handle alive between operations and has it destroyed once.
struct Context {
    int handle = 0;
    ~Context() { (void)cryptDestroyContext(handle); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;

// OpenSSL knows P-256 as prime256v1. Any value other than 256 gives P-384, so a third curve needs
// a case of its own here.
const char* groupOf(int curve) {
    return curve == 256 ? "prime256v1" : "secp384r1";
}

// Takes 32 input bytes as a ready-made SHA-256 digest, so no row here spends time hashing. It
// needs compare::input to return the same pointer both times.
Bytes hashOf() {
    return Bytes(compare::input(32), compare::input(32) + 32);
}

// Here the size passed to generate picks the curve, 256 or 384, while the algorithm chooses
// between signing and key agreement.
std::shared_ptr<Context> ecContext(int algorithm, int curve) {
    auto ctx = std::make_shared<Context>();
    require(cryptCreateContextEx(&ctx->handle, algorithm, MODE_PKC, ARG_NO_PARAMETER) == STATUS_OK,
            "create");
    require(cryptGenerateContextEx(ctx->handle, curve) == STATUS_OK, "generate");
    return ctx;
}

// Signs once in set-up whichever row is wanted. The verify closure checks that signature again and
// again; the sign closure makes new ones in a local buffer.
Op tesseraSign(int curve, bool verify) {
    auto ctx = ecContext(ALGO_ECDSA, curve);
    // The closures capture p by value, so the pointer they pass on refers to their own copy and
    // not to this frame, which is gone by then.
    const SignatureParams p = {ALGO_SHA256, ARG_DEFAULT, ARG_DEFAULT, 1};
    const Bytes h = hashOf();
    auto sig = std::make_shared<Bytes>(128);
    int length = 128;
    require(cryptCreateSignatureRaw(sig->data(), &length, ctx->handle, &p, h.data(), 32) ==
                STATUS_OK,
            "sign");
    // The check takes an exact length, so the spare bytes of the 128 have to go before the
    // signature is used.
    sig->resize(static_cast<std::size_t>(length));
    if (verify)
        return [ctx, p, h, sig] {
            require(cryptCheckSignatureRaw(sig->data(), static_cast<int>(sig->size()), ctx->handle,
                                           &p, h.data(), 32) == STATUS_OK,
                    "verify");
        };
    return [ctx, p, h, sig] {
        // The length goes in as the room available and comes back as the size written, so each
        // operation starts again from 128.
        int n = 128;
        std::uint8_t out[128];
        require(cryptCreateSignatureRaw(out, &n, ctx->handle, &p, h.data(), 32) == STATUS_OK,
                "sign");
    };
}

Pkey opensslEc(int curve) {
    // For the type "EC", EVP_PKEY_Q_keygen takes the group name as its one further argument. The
    // shared_ptr owns the key it returns.
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", groupOf(curve)), EVP_PKEY_free);
}

Op opensslSign(int curve, bool verify) {
    Pkey key = opensslEc(curve);
    std::shared_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    const Bytes h = hashOf();
    // 128 bytes hold the longest DER signature used here. For P-384 each integer takes up to 2 +
    // 49 bytes, and with the 2-byte sequence header that makes 2 + 2 * 51 = 104. For P-256 the
    // limit is 72.
    auto sig = std::make_shared<Bytes>(128);
    std::size_t length = 128;
    require(EVP_PKEY_sign_init(ctx.get()) == 1, "init");
    // No digest is set on the context, so EVP_PKEY_sign takes the 32 bytes as they are and does
    // not hash them again.
    require(EVP_PKEY_sign(ctx.get(), sig->data(), &length, h.data(), 32) == 1, "sign");
    sig->resize(length);
    if (verify) {
        // Verification gets a context of its own because ctx is initialised for signing. The
        // closure does not capture ctx, which is therefore freed on return.
        std::shared_ptr<EVP_PKEY_CTX> v(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
        require(EVP_PKEY_verify_init(v.get()) == 1, "init");
        return [key, v, h, sig] {
            require(EVP_PKEY_verify(v.get(), sig->data(), sig->size(), h.data(), 32) == 1,
                    "verify");
        };
    }
    // The context stays initialised between calls, so one operation is just the signature.
    return [key, ctx, h] {
        std::uint8_t out[128];
        std::size_t n = sizeof out;
        require(EVP_PKEY_sign(ctx.get(), out, &n, h.data(), 32) == 1, "sign");
    };
}

Op tesseraEcdh(int curve) {
    auto mine = ecContext(ALGO_ECDH, curve);
    auto peer = ecContext(ALGO_ECDH, curve);
    // 97 bytes is an uncompressed P-384 point: one format byte and two 48-byte coordinates. A
    // P-256 point takes 1 + 2 * 32 = 65, and the resize below trims the buffer to the length
    // reported.
    auto point = std::make_shared<Bytes>(97);
    int length = 97;
    require(cryptGetPublicValue(peer->handle, point->data(), &length) == STATUS_OK, "public");
    point->resize(static_cast<std::size_t>(length));
    return [mine, peer, point] {
        // The secret is the x coordinate of the shared point, so 48 bytes suit P-384 and P-256
        // needs 32 of them.
        std::uint8_t secret[48];
        int n = 48;
        require(cryptAgreeKey(mine->handle, point->data(), static_cast<int>(point->size()), secret,
                              &n) == STATUS_OK,
                "agree");
    };
}

Op opensslEcdh(int curve) {
    Pkey mine = opensslEc(curve), peer = opensslEc(curve);
    std::shared_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr), EVP_PKEY_CTX_free);
    require(EVP_PKEY_derive_init(ctx.get()) == 1, "init");
    // The peer can be set only after the context is initialised for derivation. Doing both here
    // leaves the derivation alone in the timed part.
    require(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1, "peer");
    return [mine, peer, ctx] {
        std::uint8_t secret[48];
        std::size_t n = sizeof secret;
        require(EVP_PKEY_derive(ctx.get(), secret, &n) == 1, "derive");
    };
}

// One 2048-bit OpenSSL key for both peers' RSA padding rows.
struct RsaPair {
    // Held for the whole run; opensslRsa borrows this pointer and must not free it.
    EVP_PKEY* pkey = nullptr;
    std::shared_ptr<PkcComponents> record;
};
// Builds the key on the first call and returns the same one afterwards. Both libraries therefore
// work with the same modulus and exponents, and the slow key generation happens once, during some
// row's set-up.
const RsaPair& rsaPair() {
    static RsaPair k;
    if (k.pkey == nullptr) {
        compare::loadOpenSslProviders();
        k.pkey = bench::generateRsaKey(2048);
        k.record = std::make_shared<PkcComponents>();
        // The components are read out of pkey, so the two fields always describe one key.
        bench::rsaComponents(k.pkey, k.record.get());
    }
    return k;
}

// Picks the operation in both tesseraRsa and opensslRsa. The first two take the PSS path in
// set-up, the last two the OAEP path.
enum class RsaOp { pssSign, pssVerify, oaepEncrypt, oaepDecrypt };

Op tesseraRsa(RsaOp op) {
    auto ctx = std::make_shared<Context>();
    require(cryptCreateContextEx(&ctx->handle, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER) == STATUS_OK,
            "create");
    require(cryptLoadContext(ctx->handle, rsaPair().record.get(), 0) == STATUS_OK, "load");
    const Bytes h = hashOf();
    const SignatureParams p = {ALGO_SHA256, SIGNATURE_PSS, ARG_DEFAULT, 1};
    // An RSA result is as long as the modulus, 2048 / 8 = 256 bytes. Depending on op, blob holds a
    // signature over h or the encryption of h; the sign and encrypt rows make it too but do not
    // read it.
    auto blob = std::make_shared<Bytes>(256);
    int length = 256;
    if (op == RsaOp::pssSign || op == RsaOp::pssVerify)
        require(cryptCreateSignatureRaw(blob->data(), &length, ctx->handle, &p, h.data(), 32) ==
                    STATUS_OK,
                "sign");
    else
        require(cryptEncryptOaep(ctx->handle, nullptr, h.data(), 32, blob->data(), &length) ==
                    STATUS_OK,
                "encrypt");
    // One closure serves the four operations. The switch runs inside the timed part, but its cost
    // is tiny beside an RSA operation.
    return [ctx, h, p, blob, op] {
        std::uint8_t out[256];
        int n = 256;
        int status = STATUS_OK;
        switch (op) {
        case RsaOp::pssSign:
            status = cryptCreateSignatureRaw(out, &n, ctx->handle, &p, h.data(), 32);
            break;
        case RsaOp::pssVerify:
            status = cryptCheckSignatureRaw(blob->data(), 256, ctx->handle, &p, h.data(), 32);
            break;
        case RsaOp::oaepEncrypt:
            status = cryptEncryptOaep(ctx->handle, nullptr, h.data(), 32, out, &n);
            break;
        case RsaOp::oaepDecrypt:
            // n goes in as the room in out. Just the status is tested, so the recovered bytes are
            // not compared with h.
            status = cryptDecryptOaep(ctx->handle, nullptr, blob->data(), 256, out, &n);
            break;
        }
        require(status == STATUS_OK, "RSA padding operation");
    };
}

Op opensslRsa(RsaOp op) {
    EVP_PKEY* key = rsaPair().pkey;
    // This context is for the timed operation, while make below produces the blob. They are
    // separate because a context is initialised for one kind of operation at a time.
    std::shared_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    const Bytes h = hashOf();
    const bool pss = op == RsaOp::pssSign || op == RsaOp::pssVerify;
    auto blob = std::make_shared<Bytes>(256);
    std::size_t length = 256;
    // Applies the padding options to a context. OpenSSL refuses them until the operation has been
    // initialised, so both uses call this after the matching init function.
    auto setUp = [&](EVP_PKEY_CTX* c) {
        if (pss) {
            require(EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING) == 1, "pad");
            // The salt is as long as the digest, 32 bytes with SHA-256.
            require(EVP_PKEY_CTX_set_rsa_pss_saltlen(c, RSA_PSS_SALTLEN_DIGEST) == 1, "salt");
            require(EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()) == 1, "md");
        } else {
            require(EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING) == 1, "pad");
            // With SHA-256, OAEP on a 256-byte modulus leaves room for 256 - 2 * 32 - 2 = 190
            // bytes, so the 32-byte input fits.
            require(EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha256()) == 1, "md");
        }
    };
    std::shared_ptr<EVP_PKEY_CTX> make(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (pss) {
        require(EVP_PKEY_sign_init(make.get()) == 1, "init");
        setUp(make.get());
        require(EVP_PKEY_sign(make.get(), blob->data(), &length, h.data(), 32) == 1, "sign");
    } else {
        require(EVP_PKEY_encrypt_init(make.get()) == 1, "init");
        setUp(make.get());
        require(EVP_PKEY_encrypt(make.get(), blob->data(), &length, h.data(), 32) == 1, "enc");
    }
    switch (op) {
    case RsaOp::pssSign:
        require(EVP_PKEY_sign_init(ctx.get()) == 1, "init");
        break;
    case RsaOp::pssVerify:
        require(EVP_PKEY_verify_init(ctx.get()) == 1, "init");
        break;
    case RsaOp::oaepEncrypt:
        require(EVP_PKEY_encrypt_init(ctx.get()) == 1, "init");
        break;
    case RsaOp::oaepDecrypt:
        require(EVP_PKEY_decrypt_init(ctx.get()) == 1, "init");
        break;
    }
    // One call serves the four cases, since the padding options depend on pss and not on the
    // direction of the operation.
    setUp(ctx.get());
    return [ctx, h, blob, op] {
        std::uint8_t out[256];
        // Sign, encrypt and decrypt read n as the space in out, so it is set afresh each time;
        // verify does not use it.
        std::size_t n = sizeof out;
        int r = 0;
        switch (op) {
        case RsaOp::pssSign:
            r = EVP_PKEY_sign(ctx.get(), out, &n, h.data(), 32);
            break;
        case RsaOp::pssVerify:
            r = EVP_PKEY_verify(ctx.get(), blob->data(), 256, h.data(), 32);
            break;
        case RsaOp::oaepEncrypt:
            r = EVP_PKEY_encrypt(ctx.get(), out, &n, h.data(), 32);
            break;
        case RsaOp::oaepDecrypt:
            r = EVP_PKEY_decrypt(ctx.get(), out, &n, blob->data(), 256);
            break;
        }
        // EVP_PKEY_verify returns 0 for a signature that does not match and may return a negative
        // value on other errors, so the test is for exactly 1.
        require(r == 1, "OpenSSL RSA padding operation");
    };
}

} // namespace

COMPARE_ROWS(ecRows) {
    // The lambdas capture curve by value because they are called after this loop variable has
    // gone.
    for (int curve : {256, 384}) {
        const std::string c = curve == 256 ? "P-256" : "P-384";
        compare::add(
            {"pkc",
             "ECDSA " + c + " sign",
             0,
             {{Peer::tessera, [curve](std::size_t) { return tesseraSign(curve, false); }},
              {Peer::openssl, [curve](std::size_t) { return opensslSign(curve, false); }}}});
        compare::add(
            {"pkc",
             "ECDSA " + c + " verify",
             0,
             {{Peer::tessera, [curve](std::size_t) { return tesseraSign(curve, true); }},
              {Peer::openssl, [curve](std::size_t) { return opensslSign(curve, true); }}}});
        compare::add({"pkc",
                      "ECDH " + c,
                      0,
                      {{Peer::tessera, [curve](std::size_t) { return tesseraEcdh(curve); }},
                       {Peer::openssl, [curve](std::size_t) { return opensslEcdh(curve); }}}});
    }
    const std::pair<RsaOp, const char*> ops[] = {{RsaOp::pssSign, "RSA-2048 PSS sign"},
                                                 {RsaOp::pssVerify, "RSA-2048 PSS verify"},
                                                 {RsaOp::oaepEncrypt, "RSA-2048 OAEP encrypt"},
                                                 {RsaOp::oaepDecrypt, "RSA-2048 OAEP decrypt"}};
    // The capture op = op makes a copy under the same name, as C++17 does not let a lambda capture
    // a structured binding directly.
    for (const auto& [op, name] : ops)
        compare::add({"pkc",
                      name,
                      0,
                      {{Peer::tessera, [op = op](std::size_t) { return tesseraRsa(op); }},
                       {Peer::openssl, [op = op](std::size_t) { return opensslRsa(op); }}}});
}
