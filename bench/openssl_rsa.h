// bench/openssl_rsa.h: an OpenSSL-made RSA key and its components in a tessera record, for the
// benchmarks that time both libraries on one key.
#pragma once

#include "tessera.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <stdexcept>

namespace bench {

// A fresh key of `bits`; p > q as OpenSSL makes them (tessera turns them around).
inline EVP_PKEY* generateRsaKey(int bits) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
                    EVP_PKEY_keygen(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("RSA key generation");
    return key;
}

// The private key's components in the record's order (n, e, d, p, q, u, e1, e2); the rest zero.
inline void rsaComponents(EVP_PKEY* key, PkcComponents* record) {
    static const char* const names[] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2};
    std::memset(record, 0, sizeof(PkcComponents));
    for (int i = 0; i < 8; ++i) {
        BIGNUM* b = nullptr;
        if (EVP_PKEY_get_bn_param(key, names[i], &b) != 1) throw std::runtime_error(names[i]);
        PkcComponent& c = record->components[i];
        const bool fits = BN_bn2bin(b, c.value) == BN_num_bytes(b);
        c.bitLength = BN_num_bits(b);
        BN_clear_free(b);
        if (!fits) throw std::runtime_error("component");
    }
}

} // namespace bench
