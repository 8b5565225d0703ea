// tests/dh_fixedbase_test.cpp: the first phase on the built-in groups from the fixed-base tables,
// against the general constant-time exponentiation and against OpenSSL, at the edges of the
// private-value range and on random values.
#include "pkc/pkc_testing.h"
#include "pkc_support.h"

namespace {

using namespace pkctest;

// A fresh context on the built-in group `bits`.
int builtInGroup(int bits) {
    const PkcComponents r = selectGroup(bits);
    const int h = createPkc(ALGO_DH);
    EXPECT_EQ(cryptLoadContext(h, &r, ARG_NONE), STATUS_OK);
    return h;
}

// g^x mod p through a fresh context on the built-in group `bits`, for the private bytes given.
Bytes firstPhase(int bits, const Bytes& privateBytes, bool fixedBase) {
    const bool before = setDhFixedBase(fixedBase);
    const int h = builtInGroup(bits);
    setDhFixedBase(before);
    Bytes y = privateBytes;
    EXPECT_EQ(cryptEncrypt(h, y.data(), -1), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    return y;
}

Bytes prime(int bits) {
    const int h = builtInGroup(bits);
    const PkcComponent& c =
        static_cast<const PkcComponents*>(record(h)->pkcComponentsCopy)->components[0];
    Bytes p(c.value, c.value + bits / 8);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    return p;
}

// 2^(|bytes mod p - 1|) mod p by OpenSSL.
Bytes expected(const Bytes& p, const Bytes& privateBytes) {
    BN_CTX* ctx = BN_CTX_new();
    Bn pn = bnFromBytes(p), x(BN_new()), two(BN_new()), r(BN_new());
    EXPECT_EQ(BN_mod(x.get(), bnFromBytes(privateBytes).get(), pn.get(), ctx), 1);
    EXPECT_EQ(BN_sub_word(x.get(), 1), 1);
    BN_set_negative(x.get(), 0);
    EXPECT_EQ(BN_set_word(two.get(), 2), 1);
    EXPECT_EQ(BN_mod_exp(r.get(), two.get(), x.get(), pn.get(), ctx), 1);
    BN_CTX_free(ctx);
    return bnBytes(r.get(), static_cast<int>(p.size()));
}

TEST(DhFixedBase, MatchesTheGeneralPathAndOpenSsl) {
    for (int bits : {512, 768, 1024, 1280, 1536, 2048, 3072, 4096}) {
        const Bytes p = prime(bits);
        const std::size_t k = p.size();
        ASSERT_GT(k, 1u) << bits;
        std::vector<Bytes> cases;
        Bytes two(k, 0);
        two[k - 1] = 2;
        cases.push_back(two); // x = 1
        Bytes three = two;
        three[k - 1] = 3;
        cases.push_back(three); // x = 2
        Bytes pMinus1 = p;
// GCC 12 takes p for possibly empty here, whatever the assertion above says.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
        pMinus1[k - 1] ^= 1; // p is odd: x = p - 2, the largest
#pragma GCC diagnostic pop
        cases.push_back(pMinus1);
        Bytes high(k, 0);
        high[0] = 0x80; // a single bit in the top row of the comb
        cases.push_back(high);
        for (int i = 0; i < 3; ++i) {
            Bytes random(k);
            ASSERT_EQ(RAND_bytes(random.data(), static_cast<int>(k)), 1);
            cases.push_back(random);
        }
        for (const Bytes& c : cases) {
            const Bytes fixed = firstPhase(bits, c, true);
            EXPECT_EQ(fixed, expected(p, c)) << bits;
            EXPECT_EQ(fixed, firstPhase(bits, c, false)) << bits;
            const bool before = setFixedBasePortable(true); // the plain C++ arithmetic
            EXPECT_EQ(firstPhase(bits, c, true), fixed) << bits << " portable";
            setFixedBasePortable(before);
        }
    }
}

} // namespace
