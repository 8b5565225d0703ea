// tests/rsa_load_test.cpp: RSA numbers that are no key are refused at load; small real keys load.
#include "pkc_support.h"

#include <functional>

namespace {

using namespace pkctest;

// The context is destroyed before the status is returned, so callers hold no handle. The destroy
// must succeed after a refused load too, not just after a good one.
int load(const PkcComponents* r) {
    const int h = createPkc(ALGO_RSA);
    const int status = cryptLoadContext(h, r, ARG_NONE);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    return status;
}

void setBn(PkcComponents* r, int index, const BIGNUM* v) {
    setComponent(r, index, v, false);
}

// A key of two primes of `half` bits each, made here: OpenSSL's generation stops at 512 bits.
struct SmallKey {
    // p and q stand in the order they were drawn; smallRecord sorts them.
    Bn n, e, d, p, q;
};
SmallKey smallKey(int half) {
    SmallKey k{Bn(BN_new()), Bn(BN_new()), Bn(BN_new()), Bn(BN_new()), Bn(BN_new())};
    BN_CTX* ctx = BN_CTX_new();
    Bn pm1(BN_new()), qm1(BN_new()), phi(BN_new());
    EXPECT_EQ(BN_set_word(k.e.get(), 65537), 1);
    // Draws both primes again when they are equal, or when e has no inverse modulo (p - 1)(q - 1),
    // which BN_mod_inverse reports as null. Since 65537 is prime, that happens only if it divides
    // p - 1 or q - 1.
    do {
        EXPECT_EQ(BN_generate_prime_ex(k.p.get(), half, 0, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(BN_generate_prime_ex(k.q.get(), half, 0, nullptr, nullptr, nullptr), 1);
        BN_sub(pm1.get(), k.p.get(), BN_value_one());
        BN_sub(qm1.get(), k.q.get(), BN_value_one());
        BN_mul(phi.get(), pm1.get(), qm1.get(), ctx);
        BN_mul(k.n.get(), k.p.get(), k.q.get(), ctx);
    } while (BN_cmp(k.p.get(), k.q.get()) == 0 ||
             BN_mod_inverse(k.d.get(), k.e.get(), phi.get(), ctx) == nullptr);
    BN_CTX_free(ctx);
    return k;
}

std::unique_ptr<PkcComponents> smallRecord(const SmallKey& k) {
    auto r = std::make_unique<PkcComponents>();
    // Zero leaves isPublicKey at 0, so the private numbers are loaded, and bitLength at 0 in
    // components 6 and 7, which marks them as absent.
    std::memset(r.get(), 0, sizeof *r);
    setBn(r.get(), 0, k.n.get());
    setBn(r.get(), 1, k.e.get());
    setBn(r.get(), 2, k.d.get());
    // Component 5 is the inverse of component 3 modulo component 4, so the order of the primes and
    // the inverse must change together.
    const bool pFirst = BN_cmp(k.p.get(), k.q.get()) < 0;
    const BIGNUM* small = pFirst ? k.p.get() : k.q.get();
    const BIGNUM* large = pFirst ? k.q.get() : k.p.get();
    setBn(r.get(), 3, small);
    setBn(r.get(), 4, large);
    BN_CTX* ctx = BN_CTX_new();
    Bn u(BN_mod_inverse(nullptr, small, large, ctx));
    BN_CTX_free(ctx);
    setBn(r.get(), 5, u.get()); // the CRT exponents are left for the load to derive
    return r;
}

// 2^k has k + 1 bits: power2(1023) is as long as a real 1024-bit modulus, and power2(254) has 255
// bits.
Bn power2(int k) {
    Bn v(BN_new());
    EXPECT_EQ(BN_set_bit(v.get(), k), 1);
    return v;
}

// Each row changes a good record into numbers that are no RSA key.
struct Hostile {
    const char* name;
    // True where n or e alone is at fault, so that no private number can cause the refusal.
    bool publicOnly;
    std::function<void(PkcComponents*, const RsaKey&)> change;
};

TEST(RsaLoad, NumbersThatAreNoKeyAreRefusedAsBadData) {
    const RsaKey& key = rsaKey(1024);
    const Hostile rows[] = {
        {"n = 1", true, [](PkcComponents* r, const RsaKey&) { setBn(r, 0, BN_value_one()); }},
        {"n = 2^256", true,
         [](PkcComponents* r, const RsaKey&) { setBn(r, 0, power2(256).get()); }},
        {"n = 2^1023", true,
         [](PkcComponents* r, const RsaKey&) { setBn(r, 0, power2(1023).get()); }},
        {"n even", true,
         [](PkcComponents* r, const RsaKey&) { r->components[0].value[127] &= 0xFE; }},
        {"n of 255 bits", true,
         [](PkcComponents* r, const RsaKey&) {
             // 2^254 + 0x8001 is odd, which leaves its length as the fault.
             Bn n = power2(254);
             BN_add_word(n.get(), 0x8001);
             setBn(r, 0, n.get());
         }},
        {"e = n", true, [](PkcComponents* r, const RsaKey& k) { setBn(r, 1, k.n.get()); }},
        {"e above n", true,
         [](PkcComponents* r, const RsaKey& k) {
             // n is odd, so adding 2 keeps e odd and only its size is wrong.
             Bn e(BN_dup(k.n.get()));
             BN_add_word(e.get(), 2);
             setBn(r, 1, e.get());
         }},
        {"p q != n", false,
         [](PkcComponents* r, const RsaKey&) { r->components[3].value[20] ^= 0x10; }},
        {"p = q", false,
         [](PkcComponents* r, const RsaKey&) { r->components[4] = r->components[3]; }},
        {"p = q, n = p^2", false,
         [](PkcComponents* r, const RsaKey& k) {
             // With n = q^2 the product of the two primes matches n, unlike in the row before, so
             // only their being equal can give the key away.
             BN_CTX* ctx = BN_CTX_new();
             Bn n(BN_new());
             BN_sqr(n.get(), k.q.get(), ctx);
             BN_CTX_free(ctx);
             setBn(r, 0, n.get());
             setBn(r, 3, k.q.get());
             setBn(r, 4, k.q.get());
         }},
        {"p = 1, q = n", false,
         [](PkcComponents* r, const RsaKey& k) {
             // 1 * n = n also passes a product check; the factors themselves have to be judged.
             setBn(r, 3, BN_value_one());
             setBn(r, 4, k.n.get());
         }},
    };
    for (const Hostile& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh record for each row keeps one row's change out of the next.
        auto r = rsaRecord(key, row.publicOnly ? RsaForm::publicOnly : RsaForm::smallFirst);
        row.change(r.get(), key);
        EXPECT_EQ(load(r.get()), STATUS_BAD_DATA);
    }
}

// The smallest moduli real files hold: 384-bit keys of old keyrings, 510 bits in the fixtures.
TEST(RsaLoad, SmallRealKeysStillLoadAndWork) {
    // Moduli of about 256, 384 and 510 bits. The first sits just above the 255-bit modulus refused
    // in the test before.
    for (int half : {128, 192, 255}) {
        SCOPED_TRACE(half);
        const SmallKey k = smallKey(half);
        auto r = smallRecord(k);
        const int h = createPkc(ALGO_RSA);
        ASSERT_EQ(cryptLoadContext(h, r.get(), ARG_NONE), STATUS_OK);
        const std::size_t bytes = static_cast<std::size_t>(BN_num_bytes(k.n.get()));
        ASSERT_GT(bytes, 1u);
        // The length argument is -1, so the buffer must span the whole modulus. It holds 42 as a
        // big-endian number, for 510 bits 63 zero bytes and then 42, and the zeros must come back
        // as well.
        Bytes x(bytes, 0);
        x[bytes - 1] = 42;
        Bytes b = x;
        EXPECT_EQ(cryptEncrypt(h, b.data(), -1), STATUS_OK);
        EXPECT_EQ(cryptDecrypt(h, b.data(), -1), STATUS_OK);
        EXPECT_EQ(b, x);
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
}

// d, dP, dQ and qInv are not checked at load: a key whose private numbers disagree loads but
// fails every private operation, and never gives out a wrong result.
TEST(RsaLoad, InconsistentPrivateNumbersFailEveryUse) {
    const RsaKey& key = rsaKey(1024);
    for (int index : {2, 5, 6, 7}) {
        SCOPED_TRACE(index);
        auto r = rsaRecord(key, RsaForm::smallFirst);
        if (index == 2) {
            // The load derives these exponents only when they are absent. Left in place, they
            // would keep the changed d out of the CRT computation.
            std::memset(r->components[6].value, 0, sizeof r->components[6].value);
            std::memset(r->components[7].value, 0, sizeof r->components[7].value);
            r->components[6].bitLength = r->components[7].bitLength = 0; // derived from d
        }
        // One flipped bit, worth 2^440 in a 64-byte number, leaves the component non-zero; a zero
        // one would be refused at load.
        r->components[index].value[8] ^= 0x01;
        const int h = createPkc(ALGO_RSA);
        ASSERT_EQ(cryptLoadContext(h, r.get(), ARG_NONE), STATUS_OK);
        for (int use = 0; use < 3; ++use) {
            // The input is below n, so the failure comes from the key and not from the range
            // check, which answers STATUS_BAD_DATA.
            Bytes b = randomBelow(key.n.get(), 128);
            EXPECT_EQ(cryptDecrypt(h, b.data(), -1), STATUS_PKC_FAILED);
        }
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
}

} // namespace
