// bench/compare_pkc.cpp: the public-key rows. RSA: tessera's context operations (public, and the
// CRT private operation) against OpenSSL's raw RSA (EVP, no padding) on one OpenSSL-made key.
// Diffie-Hellman: tessera's two phases on the built-in 1024- and 2048-bit groups against
// OpenSSL's BN_mod_exp_mont_consttime on the same numbers, with its Montgomery set-up made once.
#include "compare.h"
#include "openssl_rsa.h"
#include "tessera.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using compare::Op;
using compare::Peer;
using Bytes = std::vector<std::uint8_t>;

using compare::require;

// One key in two forms: pkey for the OpenSSL rows and record for tessera. rsaKey fills both from a
// single generated key, so both peers work on the same modulus.
struct RsaKey {
    EVP_PKEY* pkey = nullptr;
    std::shared_ptr<PkcComponents> record;
    int bytes = 0;
};

// One key per size for the run.
const RsaKey& rsaKey(int bits) {
    // Loaded by name because loading any provider explicitly, such as legacy, turns off OpenSSL's
    // automatic fallback to the default one. The static makes this happen once.
    static OSSL_PROVIDER* const provider = OSSL_PROVIDER_load(nullptr, "default");
    static std::map<int, RsaKey> keys;
    // The first request for a size creates an empty entry, and its null pkey is what tells it from
    // a finished one. Adding another size to a std::map does not move existing entries, so
    // references returned earlier stay valid.
    RsaKey& k = keys[bits];
    if (k.pkey != nullptr) return k;
    require(provider != nullptr, "no default provider");
    k.pkey = bench::generateRsaKey(bits);
    k.record = std::make_shared<PkcComponents>();
    bench::rsaComponents(k.pkey, k.record.get());
    k.bytes = bits / 8;
    return k;
}

// A fixed input below n: the shared pattern with its top byte cleared.
Bytes rsaInput(int bytes) {
    // The two ends of the range come from separate calls, so compare::input must return the same
    // address for the same length.
    Bytes x(compare::input(static_cast<std::size_t>(bytes)),
            compare::input(static_cast<std::size_t>(bytes)) + bytes);
    // Byte 0 is the most significant. For 1024 bits this keeps x below 2^1016, while a 1024-bit n
    // is at least 2^1023. Raw RSA needs its input below n.
    x[0] = 0;
    return x;
}

// Owns one tessera handle. The operations hold it through a shared_ptr, so copies of a closure
// share the handle and it is destroyed once, after the last copy goes.
struct Context {
    int handle = 0;
    ~Context() { (void)cryptDestroyContext(handle); }
};

// Key loading and allocation happen here, before the closure exists, so a run of the returned
// operation costs just one copy and one RSA call.
Op tesseraRsa(int bits, bool privateOp) {
    const RsaKey& key = rsaKey(bits);
    auto ctx = std::make_shared<Context>();
    require(cryptCreateContextEx(&ctx->handle, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER) == STATUS_OK,
            "create");
    require(cryptLoadContext(ctx->handle, key.record.get(), 0) == STATUS_OK, "load");
    const Bytes x = rsaInput(key.bytes);
    auto buffer = std::make_shared<Bytes>(x);
    return [ctx, buffer, x, privateOp] {
        // The call below works in place, so the input is restored on each run. Without this the
        // second run would take the first one's output as its input.
        std::memcpy(buffer->data(), x.data(), x.size());
        const int status = privateOp ? cryptDecrypt(ctx->handle, buffer->data(), -1)
                                     : cryptEncrypt(ctx->handle, buffer->data(), -1);
        require(status == STATUS_OK, "RSA operation");
    };
}

Op opensslRsa(int bits, bool privateOp) {
    const RsaKey& key = rsaKey(bits);
    // The deleter also covers a failed allocation, since EVP_PKEY_CTX_free accepts null.
    std::shared_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.pkey, nullptr), EVP_PKEY_CTX_free);
    require(ctx != nullptr, "EVP_PKEY_CTX_new");
    require((privateOp ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) == 1,
            "init");
    // Must follow the init call, as the padding belongs to an initialised operation. With no
    // padding the input has to be exactly as long as the modulus, which is why x keeps its zero
    // top byte instead of dropping it.
    require(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1, "padding");
    const Bytes x = rsaInput(key.bytes);
    auto out = std::make_shared<Bytes>(x.size());
    return [ctx, out, x, privateOp] {
        // EVP reads this as the room in out and overwrites it with the length written, so it is
        // set afresh on each run.
        std::size_t length = out->size();
        const int ok = privateOp
                           ? EVP_PKEY_decrypt(ctx.get(), out->data(), &length, x.data(), x.size())
                           : EVP_PKEY_encrypt(ctx.get(), out->data(), &length, x.data(), x.size());
        require(ok == 1, "OpenSSL RSA operation");
    };
}

// The SKIP primes of the built-in groups (generator 2).
constexpr const char* skip1024 =
    "F488FD584E49DBCD20B49DE49107366B336C380D451D0F7C88B31C7C5B2D8EF6F3C923C043F0A55B188D8EBB558CB8"
    "5D38D334FD7C175743A31D186CDE33212CB52AFF3CE1B1294018118D7C84A70A72D686C40319C807297ACA950CD996"
    "9FABD00A509B0246D3083D66A45D419F9C7CBD894B221926BAABA25EC355E92F78C7";
// Both primes are hex text for BN_hex2bn in opensslDh. They must be the groups tesseraDh selects
// by size, or the two peers would be timed on different numbers.
constexpr const char* skip2048 =
    "F64257B7087F081772A2BAD6A942F305E8F95311394FB6F16EB94B3820DA01A756A314E98F4055F3D007C6CB43A994"
    "ADF74C648649F80C83BD65E917D4A1D350F8F5595FDC76524F3D3D8DDBCE99E1579259CDFDB8AE744FC5FC76BC83C5"
    "473061CE7CC966FF15F9BBFD915EC701AAD35B9E8DA0A5723AD41AF0BF4600582BE5F488FD584E49DBCD20B49DE491"
    "07366B336C380D451D0F7C88B31C7C5B2D8EF6F3C923C043F0A55B188D8EBB558CB85D38D334FD7C175743A31D186C"
    "DE33212CB52AFF3CE1B1294018118D7C84A70A72D686C40319C807297ACA950CD9969FABD00A509B0246D3083D66A4"
    "5D419F9C7CBD894B221926BAABA25EC355E9320B3B";

// The private-value bytes both peers use, and a peer's public value (2^5 mod p: below p - 1).
Bytes dhPrivateBytes(int bytes) {
    // Skips the first 7 bytes of the pattern: for 1024 bits, 135 bytes are requested and bytes 7
    // to 134 are used.
    const std::uint8_t* p = compare::input(static_cast<std::size_t>(bytes) + 7);
    Bytes x(p + 7, p + 7 + bytes);
    x[0] &= 0x7F; // below p, so the private value is x - 1 for both
    return x;
}
Bytes dhPeerValue(int bytes) {
    Bytes y(static_cast<std::size_t>(bytes > 0 ? bytes : 1), 0);
    y[y.size() - 1] = 32;
    return y;
}

// The first phase runs once during set-up even for the phase 2 row, because the second-phase call
// is handed only the peer's value and relies on the private value already in the context.
Op tesseraDh(int bits, bool second) {
    const int bytes = bits / 8;
    auto ctx = std::make_shared<Context>();
    require(cryptCreateContextEx(&ctx->handle, ALGO_DH, MODE_PKC, ARG_NO_PARAMETER) == STATUS_OK,
            "create");
    auto group = std::make_shared<PkcComponents>();
    std::memset(group.get(), 0, sizeof(PkcComponents));
    // No prime or generator is filled in; the size here and the -2 below are what select the
    // built-in group.
    group->componentsFormat = bits;
    group->isPublicKey = -2;
    require(cryptLoadContext(ctx->handle, group.get(), 0) == STATUS_OK, "load");
    const Bytes x = dhPrivateBytes(bytes);
    const Bytes y = dhPeerValue(bytes);
    auto buffer = std::make_shared<Bytes>(x);
    require(cryptEncrypt(ctx->handle, buffer->data(), -1) == STATUS_OK, "first phase");
    return [ctx, buffer, x, y, second] {
        if (second) {
            std::memcpy(buffer->data(), y.data(), y.size());
            require(cryptDecrypt(ctx->handle, buffer->data(), -1) == STATUS_OK, "second phase");
        } else {
            std::memcpy(buffer->data(), x.data(), x.size());
            require(cryptEncrypt(ctx->handle, buffer->data(), -1) == STATUS_OK, "first phase");
        }
    };
}

// Everything one modular exponentiation needs, allocated once. The destructor frees each member,
// so the struct is held through a shared_ptr and must not be copied.
struct BnState {
    BIGNUM *p = BN_new(), *base = BN_new(), *x = BN_new(), *r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    ~BnState() {
        BN_free(p);
        BN_free(base);
        // The exponent and the result are wiped before release, as they stand for the private
        // value and the shared secret.
        BN_clear_free(x);
        BN_clear_free(r);
        BN_CTX_free(ctx);
        BN_MONT_CTX_free(mont);
    }
};

// The phases differ only in the base: 2, the generator, for phase 1 and 32, the value from
// dhPeerValue, for phase 2. Exponent and modulus are the same.
Op opensslDh(int bits, bool second) {
    const int bytes = bits / 8;
    auto s = std::make_shared<BnState>();
    require(BN_hex2bn(&s->p, bits == 1024 ? skip1024 : skip2048) > 0, "prime");
    require(BN_MONT_CTX_set(s->mont, s->p, s->ctx) == 1, "Montgomery set-up");
    const Bytes x = dhPrivateBytes(bytes);
    // Subtracting 1 gives the exponent tessera derives from the same bytes.
    require(BN_bin2bn(x.data(), bytes, s->x) != nullptr && BN_sub_word(s->x, 1) == 1, "x");
    BN_set_flags(s->x, BN_FLG_CONSTTIME);
    require(BN_set_word(s->base, second ? 32 : 2) == 1, "base");
    // Nothing needs restoring between runs: the result goes to r, and base, x and p are only read.
    return [s] {
        require(BN_mod_exp_mont_consttime(s->r, s->base, s->x, s->p, s->ctx, s->mont) == 1,
                "BN_mod_exp_mont_consttime");
    };
}

} // namespace

COMPARE_ROWS(pkcRows) {
    // Each lambda builds its operation when it is called, so registering rows generates no keys.
    // The size argument is ignored, as the work depends on the key size alone.
    for (int bits : {1024, 2048}) {
        const std::string size = std::to_string(bits);
        compare::add({"pkc",
                      "RSA-" + size + " public",
                      0,
                      {{Peer::tessera, [bits](std::size_t) { return tesseraRsa(bits, false); }},
                       {Peer::openssl, [bits](std::size_t) { return opensslRsa(bits, false); }}}});
        compare::add({"pkc",
                      "RSA-" + size + " private",
                      0,
                      {{Peer::tessera, [bits](std::size_t) { return tesseraRsa(bits, true); }},
                       {Peer::openssl, [bits](std::size_t) { return opensslRsa(bits, true); }}}});
    }
    for (int bits : {1024, 2048}) {
        const std::string size = std::to_string(bits);
        for (bool second : {false, true})
            compare::add(
                {"pkc",
                 "DH-" + size + (second ? " phase 2" : " phase 1"),
                 0,
                 {{Peer::tessera, [bits, second](std::size_t) { return tesseraDh(bits, second); }},
                  {Peer::openssl,
                   [bits, second](std::size_t) { return opensslDh(bits, second); }}}});
    }
}
