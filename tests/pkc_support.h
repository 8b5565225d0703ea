// tests/pkc_support.h: OpenSSL-made RSA keys and component records for the public-key tests.
#pragma once

#include "core/handles.h"
#include "pkc/pkc.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace pkctest {

using Bytes = std::vector<std::uint8_t>;

// Held for the whole program: other tests load and unload OpenSSL providers of their own, and
// unloading the last one would leave key generation and primality tests without any.
inline OSSL_PROVIDER* const heldProvider = OSSL_PROVIDER_load(nullptr, "default");

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Bn bnFromBytes(const Bytes& b) {
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}
inline Bytes bnBytes(const BIGNUM* b, int size = -1) {
    const int n = size < 0 ? BN_num_bytes(b) : size;
    Bytes out(static_cast<std::size_t>(n));
    EXPECT_EQ(BN_bn2binpad(b, out.data(), n), n);
    return out;
}

// An OpenSSL RSA key with its numbers (p > q, iqmp = q^-1 mod p, as OpenSSL makes them).
struct RsaKey {
    Pkey pkey;
    Bn n, e, d, p, q, dmp1, dmq1, iqmp;
    int bits = 0;
};

inline Bn param(EVP_PKEY* key, const char* name) {
    BIGNUM* b = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &b), 1) << name;
    return Bn(b);
}

// Keys are expensive to make: one per size for the whole test program.
inline const RsaKey& rsaKey(int bits) {
    static std::map<int, std::unique_ptr<RsaKey>> cache;
    auto& slot = cache[bits];
    if (!slot) {
        slot = std::make_unique<RsaKey>();
        EVP_PKEY_CTX* kctx =
            heldProvider != nullptr ? EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr) : nullptr;
        if (kctx == nullptr) {
            ADD_FAILURE() << "no OpenSSL RSA key generation";
            return *slot;
        }
        EVP_PKEY* key = nullptr;
        EXPECT_EQ(EVP_PKEY_keygen_init(kctx), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, bits), 1);
        EXPECT_EQ(EVP_PKEY_keygen(kctx, &key), 1);
        EVP_PKEY_CTX_free(kctx);
        slot->pkey.reset(key);
        slot->n = param(key, OSSL_PKEY_PARAM_RSA_N);
        slot->e = param(key, OSSL_PKEY_PARAM_RSA_E);
        slot->d = param(key, OSSL_PKEY_PARAM_RSA_D);
        slot->p = param(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
        slot->q = param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
        slot->dmp1 = param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        slot->dmq1 = param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        slot->iqmp = param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        slot->bits = BN_num_bits(slot->n.get());
    }
    return *slot;
}

inline void setComponent(PkcComponents* r, int index, const BIGNUM* v, bool littleEndian) {
    PkcComponent& c = r->components[index];
    const int bytes = BN_num_bytes(v);
    if (littleEndian)
        ASSERT_EQ(BN_bn2lebinpad(v, c.value, bytes), bytes);
    else
        ASSERT_EQ(BN_bn2bin(v, c.value), bytes);
    c.bitLength = BN_num_bits(v);
}

enum class RsaForm {
    opensslOrder, // p > q, u = q^-1 mod p: the common form elsewhere
    smallFirst,   // p < q, u = p^-1 mod q
    noExponents,  // p < q without e1 and e2
    littleEndian, // smallFirst, every component least significant byte first
    publicOnly,
};

inline std::unique_ptr<PkcComponents> rsaRecord(const RsaKey& k, RsaForm form) {
    auto r = std::make_unique<PkcComponents>();
    std::memset(r.get(), 0, sizeof *r);
    const bool le = form == RsaForm::littleEndian;
    r->componentsFormat = le ? 1 : 0;
    r->isPublicKey = form == RsaForm::publicOnly ? 1 : 0;
    setComponent(r.get(), 0, k.n.get(), le);
    setComponent(r.get(), 1, k.e.get(), le);
    if (form == RsaForm::publicOnly) return r;
    setComponent(r.get(), 2, k.d.get(), le);
    if (form == RsaForm::opensslOrder) {
        setComponent(r.get(), 3, k.p.get(), le);
        setComponent(r.get(), 4, k.q.get(), le);
        setComponent(r.get(), 5, k.iqmp.get(), le);
        setComponent(r.get(), 6, k.dmp1.get(), le);
        setComponent(r.get(), 7, k.dmq1.get(), le);
        return r;
    }
    // The smaller prime first: with OpenSSL's p > q that is (q, p), u = q^-1 mod p = iqmp.
    const bool pFirst = BN_cmp(k.p.get(), k.q.get()) < 0;
    setComponent(r.get(), 3, pFirst ? k.p.get() : k.q.get(), le);
    setComponent(r.get(), 4, pFirst ? k.q.get() : k.p.get(), le);
    if (pFirst) {
        BN_CTX* ctx = BN_CTX_new();
        Bn u(BN_mod_inverse(nullptr, k.p.get(), k.q.get(), ctx));
        BN_CTX_free(ctx);
        setComponent(r.get(), 5, u.get(), le);
    } else {
        setComponent(r.get(), 5, k.iqmp.get(), le);
    }
    if (form != RsaForm::noExponents) {
        setComponent(r.get(), 6, pFirst ? k.dmp1.get() : k.dmq1.get(), le);
        setComponent(r.get(), 7, pFirst ? k.dmq1.get() : k.dmp1.get(), le);
    }
    return r;
}

// Raw RSA through OpenSSL: the public or the private operation without padding.
inline Bytes opensslRaw(const RsaKey& k, const Bytes& in, bool privateOp) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey.get(), nullptr);
    Bytes out(in.size());
    std::size_t outLength = out.size();
    if (privateOp) {
        EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &outLength, in.data(), in.size()), 1);
    } else {
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &outLength, in.data(), in.size()), 1);
    }
    EVP_PKEY_CTX_free(ctx);
    out.resize(outLength);
    if (outLength < in.size()) out.insert(out.begin(), in.size() - outLength, 0);
    return out;
}

// A random number below n in k bytes, with `zeros` leading zero bytes.
inline Bytes randomBelow(const BIGNUM* n, int k, int zeros = 0) {
    Bytes b(static_cast<std::size_t>(k));
    do {
        EXPECT_EQ(RAND_bytes(b.data(), k), 1);
        for (int i = 0; i < zeros; ++i) b[static_cast<std::size_t>(i)] = 0;
    } while (BN_cmp(bnFromBytes(b).get(), n) >= 0);
    return b;
}

inline int createPkc(int algorithm) {
    int handle = 0;
    EXPECT_EQ(cryptCreateContextEx(&handle, algorithm, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    return handle;
}

inline ContextRecord* record(int handle) {
    return static_cast<ContextRecord*>(lookupRecord(HandleKind::context, handle));
}

// A Diffie-Hellman record naming the built-in group of `bits`; 0 leaves an explicit big-endian
// group to fill in.
inline PkcComponents selectGroup(int bits) {
    PkcComponents r;
    std::memset(&r, 0, sizeof r);
    r.componentsFormat = bits;
    r.isPublicKey = -2;
    return r;
}

inline Bytes keyIdOf(int handle) {
    QueryInfo info;
    EXPECT_EQ(cryptQueryContext(handle, &info), STATUS_OK);
    return Bytes(info.keyId, info.keyId + info.keyIdLength);
}

} // namespace pkctest
