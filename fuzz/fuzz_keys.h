// fuzz/fuzz_keys.h: an RSA key for the fuzz targets, made with OpenSSL once per process.
#pragma once

#include "tessera.h"

#include <cstdlib>
#include <cstring>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace fuzzkeys {

// A set-up step that must work: a fuzzer over a context that was never made would fuzz nothing.
inline void require(int status) {
    if (status < 0) std::abort();
}

inline EVP_PKEY* opensslKey() {
    static EVP_PKEY* key = [] {
        EVP_PKEY* k = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
        EVP_PKEY_keygen(ctx, &k);
        EVP_PKEY_CTX_free(ctx);
        return k;
    }();
    return key;
}

inline void put(PkcComponents* r, int index, const char* name) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(opensslKey(), name, &b);
    r->components[index].bitLength = BN_num_bits(b);
    BN_bn2bin(b, r->components[index].value);
    BN_clear_free(b);
}

// Creates an RSA context holding the key (or its public half).
inline void loadRsa(int* handle, bool publicOnly) {
    static PkcComponents record;
    std::memset(&record, 0, sizeof record);
    record.isPublicKey = publicOnly ? 1 : 0;
    put(&record, 0, OSSL_PKEY_PARAM_RSA_N);
    put(&record, 1, OSSL_PKEY_PARAM_RSA_E);
    if (!publicOnly) {
        put(&record, 2, OSSL_PKEY_PARAM_RSA_D);
        put(&record, 3, OSSL_PKEY_PARAM_RSA_FACTOR1);
        put(&record, 4, OSSL_PKEY_PARAM_RSA_FACTOR2);
        put(&record, 5, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        put(&record, 6, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        put(&record, 7, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    }
    require(cryptCreateContextEx(handle, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER));
    require(cryptLoadContext(*handle, &record, 0));
}

} // namespace fuzzkeys
