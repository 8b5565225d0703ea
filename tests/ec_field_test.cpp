// tests/ec_field_test.cpp: P-256's field and scalar arithmetic on both paths (mulx and adx, plain
// C++) against libcrypto's BN on random operands and on the values at the ends of the ranges;
// and the scalar multiplications against libcrypto's for the scalars whose sums meet the cases
// that Jacobian additions leave out (the point at infinity, a term equal to the sum).
#include "pkc/pkc.h"
#include "pkc/pkc_testing.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using Word = std::array<std::uint8_t, 32>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bn bn(const char* hex) {
    BIGNUM* b = nullptr;
    EXPECT_GT(BN_hex2bn(&b, hex), 0);
    return Bn(b, BN_free);
}
Bn bn(const Word& w) {
    return Bn(BN_bin2bn(w.data(), 32, nullptr), BN_free);
}
Word word(const BIGNUM* b) {
    Word w{};
    EXPECT_EQ(BN_bn2binpad(b, w.data(), 32), 32);
    return w;
}

struct Arithmetic {
    bool before;
    explicit Arithmetic(bool portable) : before(setEcPortable(portable)) {}
    ~Arithmetic() { setEcPortable(before); }
};

const char* const kP = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
const char* const kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// The edges of a modulus m, then random numbers below it.
std::vector<Word> operands(const BIGNUM* m) {
    std::vector<Word> out;
    BN_CTX* ctx = BN_CTX_new();
    for (int k : {0, 1, 2, -1, -2}) {
        Bn v(BN_new(), BN_free);
        if (k >= 0)
            EXPECT_EQ(BN_set_word(v.get(), static_cast<BN_ULONG>(k)), 1);
        else
            EXPECT_EQ(BN_sub(v.get(), m, BN_value_one()) && (k == -1 || BN_sub_word(v.get(), 1)),
                      1);
        out.push_back(word(v.get()));
    }
    for (const char* hex : {"8000000000000000000000000000000000000000000000000000000000000000",
                            "0000000100000000000000000000000000000000000000000000000000000000",
                            "00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
        out.push_back(word(bn(hex).get()));
    }
    for (int i = 0; i < 200; ++i) {
        Bn v(BN_new(), BN_free);
        EXPECT_EQ(BN_rand_range(v.get(), m), 1);
        out.push_back(word(v.get()));
    }
    BN_CTX_free(ctx);
    return out;
}

struct Expect {
    Word value;
    bool exact; // else only congruent modulo m
};

// What libcrypto makes of one operation.
Word reference(int op, const Word& a, const Word& b, const BIGNUM* m, BN_CTX* ctx) {
    Bn x = bn(a), y = bn(b), r(BN_new(), BN_free), rinv(BN_new(), BN_free), t(BN_new(), BN_free);
    Bn R(BN_new(), BN_free);
    EXPECT_EQ(BN_lshift(R.get(), BN_value_one(), 256), 1);
    EXPECT_NE(BN_mod_inverse(rinv.get(), R.get(), m, ctx), nullptr);
    switch (op) {
    case EC_FIELD_MUL:
    case EC_ORDER_MUL:
        EXPECT_EQ(BN_mod_mul(t.get(), x.get(), y.get(), m, ctx), 1);
        EXPECT_EQ(BN_mod_mul(r.get(), t.get(), rinv.get(), m, ctx), 1);
        break;
    case EC_FIELD_SQR:
    case EC_ORDER_SQR:
        EXPECT_EQ(BN_mod_mul(t.get(), x.get(), x.get(), m, ctx), 1);
        EXPECT_EQ(BN_mod_mul(r.get(), t.get(), rinv.get(), m, ctx), 1);
        break;
    case EC_FIELD_ADD:
        EXPECT_EQ(BN_mod_add(r.get(), x.get(), y.get(), m, ctx), 1);
        break;
    case EC_FIELD_SUB:
        EXPECT_EQ(BN_mod_sub(r.get(), x.get(), y.get(), m, ctx), 1);
        break;
    default: // the inverses: a^-1 R^2, zero for zero
        if (BN_is_zero(x.get())) {
            BN_zero(r.get());
        } else {
            EXPECT_NE(BN_mod_inverse(t.get(), x.get(), m, ctx), nullptr);
            EXPECT_EQ(BN_mod_mul(t.get(), t.get(), R.get(), m, ctx), 1);
            EXPECT_EQ(BN_mod_mul(r.get(), t.get(), R.get(), m, ctx), 1);
        }
    }
    return word(r.get());
}

bool congruent(const Word& a, const Word& b, const BIGNUM* m, BN_CTX* ctx) {
    Bn x = bn(a), y = bn(b), d(BN_new(), BN_free);
    EXPECT_EQ(BN_mod_sub(d.get(), x.get(), y.get(), m, ctx), 1);
    return BN_is_zero(d.get()) == 1;
}

TEST(EcField, BothPathsAgreeWithBn) {
    BN_CTX* ctx = BN_CTX_new();
    const Bn p = bn(kP), n = bn(kN);
    struct Case {
        int op;
        const BIGNUM* m;
        bool binary;
    };
    const Case cases[] = {
        {EC_FIELD_MUL, p.get(), true},  {EC_FIELD_SQR, p.get(), false},
        {EC_FIELD_ADD, p.get(), true},  {EC_FIELD_SUB, p.get(), true},
        {EC_FIELD_INV, p.get(), false}, {EC_ORDER_MUL, n.get(), true},
        {EC_ORDER_SQR, n.get(), false}, {EC_ORDER_INV, n.get(), false},
    };
    // Beyond the modulus, for the products only: p or n itself, and 2^256 - 1.
    const Word top =
        word(bn("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff").get());
    for (bool portable : {false, true}) {
        Arithmetic path(portable);
        for (const Case& c : cases) {
            std::vector<Word> xs = operands(c.m);
            const bool product = c.op == EC_FIELD_MUL || c.op == EC_FIELD_SQR ||
                                 c.op == EC_ORDER_MUL || c.op == EC_ORDER_SQR;
            const std::size_t canonical = xs.size();
            if (product) {
                xs.push_back(word(c.m));
                xs.push_back(top);
            }
            for (std::size_t i = 0; i < xs.size(); ++i) {
                // every edge against every edge and a few random partners
                const std::size_t partners = c.binary ? xs.size() : 1;
                for (std::size_t j = 0; j < partners; ++j) {
                    if (c.binary && i >= 10 && j >= 10 && j != (i * 7) % xs.size()) continue;
                    const Word& a = xs[i];
                    const Word& b = c.binary ? xs[j] : xs[i];
                    Word got{};
                    ecP256Arithmetic(c.op, a.data(), b.data(), got.data());
                    const Word want = reference(c.op, a, b, c.m, ctx);
                    const std::string where = "op " + std::to_string(c.op) + " portable " +
                                              std::to_string(portable) + " operands " +
                                              std::to_string(i) + ", " + std::to_string(j);
                    if (i < canonical && (!c.binary || j < canonical))
                        EXPECT_EQ(got, want) << where;
                    else
                        EXPECT_TRUE(congruent(got, want, c.m, ctx)) << where;
                }
            }
        }
    }
    BN_CTX_free(ctx);
}

// k P and k G against libcrypto for scalars whose sums reach the point at infinity partway (small
// k, whose upper digits are zero) and meet the last term (k = 2 d mod n for a digit d: 2 .. 32
// and n - 32 .. n - 2), and the neighbours of both, on both paths.
TEST(EcField, ScalarMultiplicationsAtTheEdgesAgreeWithLibcrypto) {
    BN_CTX* ctx = BN_CTX_new();
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    const Bn n = bn(kN);
    std::vector<Word> scalars;
    for (int k = 1; k <= 40; ++k) {
        Bn v(BN_new(), BN_free), w(BN_new(), BN_free);
        ASSERT_EQ(BN_set_word(v.get(), static_cast<BN_ULONG>(k)), 1);
        ASSERT_EQ(BN_sub(w.get(), n.get(), v.get()), 1);
        scalars.push_back(word(v.get()));
        scalars.push_back(word(w.get()));
    }
    // A peer point of random discrete logarithm.
    Word peer{};
    do ASSERT_EQ(RAND_bytes(peer.data(), 32), 1);
    while (!ecScalarValid(EC_P256, peer.data()));
    Word px{}, py{};
    ASSERT_EQ(ecPublicKey(EC_P256, peer.data(), px.data(), py.data()), 0);
    EC_POINT* P = EC_POINT_new(group);
    EC_POINT* Q = EC_POINT_new(group);
    ASSERT_EQ(EC_POINT_set_affine_coordinates(group, P, bn(px).get(), bn(py).get(), ctx), 1);
    Bn x(BN_new(), BN_free), y(BN_new(), BN_free);
    for (bool portable : {false, true}) {
        Arithmetic path(portable);
        for (const Word& k : scalars) {
            const Bn kb = bn(k);
            ASSERT_EQ(EC_POINT_mul(group, Q, kb.get(), nullptr, nullptr, ctx), 1);
            ASSERT_EQ(EC_POINT_get_affine_coordinates(group, Q, x.get(), y.get(), ctx), 1);
            Word qx{}, qy{};
            ASSERT_EQ(ecPublicKey(EC_P256, k.data(), qx.data(), qy.data()), 0);
            EXPECT_EQ(qx, word(x.get())) << BN_bn2hex(kb.get());
            EXPECT_EQ(qy, word(y.get())) << BN_bn2hex(kb.get());
            ASSERT_EQ(EC_POINT_mul(group, Q, nullptr, P, kb.get(), ctx), 1);
            ASSERT_EQ(EC_POINT_get_affine_coordinates(group, Q, x.get(), nullptr, ctx), 1);
            Word shared{};
            ASSERT_EQ(ecdhAgree(EC_P256, k.data(), px.data(), py.data(), shared.data()), 0);
            EXPECT_EQ(shared, word(x.get())) << BN_bn2hex(kb.get());
            // G itself as the peer: k G by the variable-point path
            const Word g = scalars[0];
            Word gx{}, gy{};
            ASSERT_EQ(ecPublicKey(EC_P256, g.data(), gx.data(), gy.data()), 0);
            ASSERT_EQ(ecdhAgree(EC_P256, k.data(), gx.data(), gy.data(), shared.data()), 0);
            EXPECT_EQ(shared, qx) << BN_bn2hex(kb.get());
        }
    }
    EC_POINT_free(P);
    EC_POINT_free(Q);
    EC_GROUP_free(group);
    BN_CTX_free(ctx);
}

} // namespace
