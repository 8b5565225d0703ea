// tests/ec_paths_test.cpp: P-256's two field arithmetics (mulx and adx, plain C++) agree on key
// derivation, agreement, signing and verification, for random scalars and for the scalars at the
// ends of the range, whose digits are all zero or all fifteen; and verification's projective
// comparison of x mod n with r, on the two signatures by construction that reach its edges.
#include "pkc/pkc.h"
#include "pkc/pkc_testing.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

namespace {

using Scalar = std::array<std::uint8_t, 32>;

struct Arithmetic {
    bool before;
    explicit Arithmetic(bool portable) : before(setEcPortable(portable)) {}
    ~Arithmetic() { setEcPortable(before); }
};

struct Results {
    Scalar qx{}, qy{}, shared{}, r{}, s{};
    int verified = 0;
    bool operator==(const Results&) const = default;
};

Scalar fromHex(const char* hex) {
    Scalar out{};
    for (int i = 0; i < 32; ++i) {
        unsigned v = 0;
        std::sscanf(hex + 2 * i, "%2x", &v);
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    }
    return out;
}

Results run(const Scalar& d, const Scalar& peer, const Scalar& k, const Scalar& hash) {
    Results out;
    Scalar px{}, py{};
    EXPECT_EQ(ecPublicKey(EC_P256, d.data(), out.qx.data(), out.qy.data()), 0);
    EXPECT_EQ(ecPublicKey(EC_P256, peer.data(), px.data(), py.data()), 0);
    EXPECT_EQ(ecdhAgree(EC_P256, d.data(), px.data(), py.data(), out.shared.data()), 0);
    EXPECT_EQ(ecdsaSignWithNonce(EC_P256, d.data(), hash.data(), 32, k.data(), out.r.data(),
                                 out.s.data()),
              0);
    out.verified = ecdsaVerify(EC_P256, out.qx.data(), out.qy.data(), hash.data(), 32, out.r.data(),
                               out.s.data());
    return out;
}

TEST(EcPaths, ProcessorAndPortableAgree) {
    std::vector<Scalar> scalars = {
        fromHex("0000000000000000000000000000000000000000000000000000000000000001"),
        fromHex("0000000000000000000000000000000000000000000000000000000000000002"),
        fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"),
        fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc63254f"),
        fromHex("8000000000000000000000000000000000000000000000000000000000000000"),
        fromHex("00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
    };
    for (int i = 0; i < 40; ++i) {
        Scalar s{};
        do ASSERT_EQ(RAND_bytes(s.data(), 32), 1);
        while (!ecScalarValid(EC_P256, s.data()));
        scalars.push_back(s);
    }
    Scalar hash{};
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const Scalar& d = scalars[i];
        const Scalar& peer = scalars[(i + 1) % scalars.size()];
        const Scalar& k = scalars[(i + 2) % scalars.size()];
        hash = scalars[(i + 3) % scalars.size()];
        Results processor, portable;
        {
            Arithmetic a(false);
            processor = run(d, peer, k, hash);
        }
        {
            Arithmetic a(true);
            portable = run(d, peer, k, hash);
        }
        EXPECT_EQ(processor.verified, 0) << i;
        EXPECT_TRUE(processor == portable) << i;
    }
}

Scalar toScalar(const BIGNUM* b) {
    Scalar out{};
    EXPECT_EQ(BN_bn2binpad(b, out.data(), 32), 32);
    return out;
}

// u1 G + u2 Q at infinity: e = -r d mod n makes e/s + (r/s) d zero. Its Z is zero, and so is
// r Z = X: only the check for infinity refuses it.
TEST(EcVerify, RefusesASumAtInfinity) {
    const Scalar d = fromHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    const Scalar r = fromHex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    Scalar qx{}, qy{};
    ASSERT_EQ(ecPublicKey(EC_P256, d.data(), qx.data(), qy.data()), 0);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *n = BN_new(), *e = BN_new(), *bd = BN_bin2bn(d.data(), 32, nullptr),
           *br = BN_bin2bn(r.data(), 32, nullptr);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    ASSERT_EQ(EC_GROUP_get_order(group, n, ctx), 1);
    ASSERT_EQ(BN_mod_mul(e, br, bd, n, ctx), 1);
    ASSERT_EQ(BN_mod_sub(e, n, e, n, ctx), 1);
    const Scalar hash = toScalar(e);
    EXPECT_NE(ecdsaVerify(EC_P256, qx.data(), qy.data(), hash.data(), 32, r.data(), r.data()), 0);
    EC_GROUP_free(group);
    BN_free(n);
    BN_free(e);
    BN_free(bd);
    BN_free(br);
    BN_CTX_free(ctx);
}

// A signature whose point R has n <= x < p, so that r = x - n: with a zero hash and s = r, the
// sum is u2 Q = Q, and Q = R is the public key. Only the comparison with r + n accepts it.
TEST(EcVerify, AcceptsAnXAboveTheOrder) {
    BN_CTX* ctx = BN_CTX_new();
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* point = EC_POINT_new(group);
    BIGNUM *n = BN_new(), *x = BN_new(), *y = BN_new(), *rb = BN_new();
    ASSERT_EQ(EC_GROUP_get_order(group, n, ctx), 1);
    ASSERT_EQ(BN_copy(x, n) != nullptr, true);
    do ASSERT_EQ(BN_add_word(x, 1), 1);
    while (EC_POINT_set_compressed_coordinates(group, point, x, 0, ctx) != 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group, point, x, y, ctx), 1);
    ASSERT_EQ(BN_sub(rb, x, n), 1);
    const Scalar qx = toScalar(x), qy = toScalar(y), r = toScalar(rb), hash{};
    EXPECT_EQ(ecdsaVerify(EC_P256, qx.data(), qy.data(), hash.data(), 32, r.data(), r.data()), 0);
    Scalar other = r;
    other[31] ^= 1;
    EXPECT_NE(
        ecdsaVerify(EC_P256, qx.data(), qy.data(), hash.data(), 32, other.data(), other.data()), 0);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    BN_free(n);
    BN_free(x);
    BN_free(y);
    BN_free(rb);
    BN_CTX_free(ctx);
}

// The other edge: r + n at or above p must not be compared, as it would match x + p for a small
// x. Q = R with x small, a zero hash, s = r = x + p - n: x mod n is x, not r, so it is refused.
TEST(EcVerify, RefusesAnRPlusNAboveTheField) {
    BN_CTX* ctx = BN_CTX_new();
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* point = EC_POINT_new(group);
    BIGNUM *n = BN_new(), *p = BN_new(), *x = BN_new(), *y = BN_new(), *rb = BN_new();
    ASSERT_EQ(EC_GROUP_get_order(group, n, ctx), 1);
    ASSERT_EQ(EC_GROUP_get_curve(group, p, nullptr, nullptr, ctx), 1);
    BN_zero(x);
    do ASSERT_EQ(BN_add_word(x, 1), 1);
    while (EC_POINT_set_compressed_coordinates(group, point, x, 0, ctx) != 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group, point, x, y, ctx), 1);
    ASSERT_EQ(BN_add(rb, x, p), 1);
    ASSERT_EQ(BN_sub(rb, rb, n), 1);
    const Scalar qx = toScalar(x), qy = toScalar(y), r = toScalar(rb), hash{};
    EXPECT_NE(ecdsaVerify(EC_P256, qx.data(), qy.data(), hash.data(), 32, r.data(), r.data()), 0);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    BN_free(n);
    BN_free(p);
    BN_free(x);
    BN_free(y);
    BN_free(rb);
    BN_CTX_free(ctx);
}

} // namespace
