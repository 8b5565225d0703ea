// tests/rsa_public_test.cpp: the public operation's fixed-size path against OpenSSL's BN_mod_exp,
// in both its arithmetics, on random odd moduli and inputs and at the edges of the input range;
// and the refusal of inputs at or above n by both operations, on every path.
#include "pkc/pkc_testing.h"
#include "pkc_support.h"

namespace {

using namespace pkctest;

struct Modulus {
    MpModulus* m = nullptr;
    MpTemp n, e;
    ~Modulus() { mpModulusFree(&m); }
};

// A random odd modulus of exactly `bits` bits, prepared, with e.
void makeModulus(Modulus* out, int bits, std::uint64_t e) {
    Bn n(BN_new());
    ASSERT_EQ(BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), 1);
    const Bytes nb = bnBytes(n.get());
    ASSERT_EQ(mpFromBytes(&out->n.v, nb.data(), static_cast<int>(nb.size())), 0);
    Bytes eb(8);
    for (int i = 0; i < 8; ++i) eb[7 - i] = static_cast<std::uint8_t>(e >> (8 * i));
    ASSERT_EQ(mpFromBytes(&out->e.v, eb.data(), 8), 0);
    ASSERT_EQ(mpModulusNew(&out->m, &out->n.v), 0);
}

Bytes expected(const Bytes& in, std::uint64_t e, const Modulus& mod, int k) {
    Bn x = bnFromBytes(in), r(BN_new()), eb(BN_new());
    Bytes nb(static_cast<std::size_t>(k));
    EXPECT_EQ(mpToBytes(&mod.n.v, nb.data(), k), 0);
    Bn n = bnFromBytes(nb);
    EXPECT_EQ(BN_set_word(eb.get(), e), 1);
    BN_CTX* ctx = BN_CTX_new();
    EXPECT_EQ(BN_mod_exp(r.get(), x.get(), eb.get(), n.get(), ctx), 1);
    BN_CTX_free(ctx);
    return bnBytes(r.get(), k);
}

// The inputs at the edges: 0, 1, 2, n - 1, n - 2, and random ones below n.
std::vector<Bytes> inputsBelow(const Modulus& mod, int k) {
    Bytes nb(static_cast<std::size_t>(k));
    EXPECT_EQ(mpToBytes(&mod.n.v, nb.data(), k), 0);
    Bn n = bnFromBytes(nb);
    std::vector<Bytes> inputs;
    for (unsigned long small : {0ul, 1ul, 2ul}) {
        Bn v(BN_new());
        EXPECT_EQ(BN_set_word(v.get(), small), 1);
        inputs.push_back(bnBytes(v.get(), k));
    }
    for (unsigned long below : {1ul, 2ul}) {
        Bn v(BN_dup(n.get()));
        EXPECT_EQ(BN_sub_word(v.get(), below), 1);
        inputs.push_back(bnBytes(v.get(), k));
    }
    for (int i = 0; i < 6; ++i) inputs.push_back(randomBelow(n.get(), k, i % 3));
    return inputs;
}

struct Arithmetic {
    bool portable;
    bool before = setRsaPublicPortable(portable);
    explicit Arithmetic(bool p) : portable(p) {}
    ~Arithmetic() { setRsaPublicPortable(before); }
};

TEST(RsaPublicFixed, MatchesBnModExp) {
    for (int bits : {1024, 2048, 961, 1985}) { // the sizes of 16 and 32 limbs, full and not
        for (std::uint64_t e : {3ull, 17ull, 65537ull, (1ull << 32) + 1, 0xFFFFFFFFFFFFFFFFull,
                                0x8000000000000001ull}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, e " << e);
            Modulus mod;
            makeModulus(&mod, bits, e);
            const int k = (bits + 7) / 8;
            for (const Bytes& in : inputsBelow(mod, k)) {
                const Bytes want = expected(in, e, mod, k);
                for (bool portable : {false, true}) {
                    Arithmetic arithmetic(portable);
                    Bytes out(static_cast<std::size_t>(k), 0xAA);
                    ASSERT_EQ(mpExpModPublicBytes(mod.m, &mod.e.v, in.data(), out.data(), k), 1);
                    EXPECT_EQ(out, want) << (portable ? "portable" : "processor");
                    Bytes inPlace = in;
                    ASSERT_EQ(
                        mpExpModPublicBytes(mod.m, &mod.e.v, inPlace.data(), inPlace.data(), k), 1);
                    EXPECT_EQ(inPlace, want);
                }
            }
        }
    }
}

// Inputs at or above n are refused with the output untouched: n, n + 1, and all ones.
TEST(RsaPublicFixed, RefusesInputsNotBelowTheModulus) {
    for (int bits : {1024, 2048}) {
        Modulus mod;
        makeModulus(&mod, bits, 65537);
        const int k = bits / 8;
        Bytes n(static_cast<std::size_t>(k));
        ASSERT_EQ(mpToBytes(&mod.n.v, n.data(), k), 0);
        Bytes n1 = n;
        for (int i = k - 1; i >= 0 && ++n1[static_cast<std::size_t>(i)] == 0; --i) {
        }
        for (const Bytes& in : {n, n1, Bytes(static_cast<std::size_t>(k), 0xFF)}) {
            for (bool portable : {false, true}) {
                Arithmetic arithmetic(portable);
                Bytes out(static_cast<std::size_t>(k), 0xAA);
                EXPECT_EQ(mpExpModPublicBytes(mod.m, &mod.e.v, in.data(), out.data(), k), 0);
                EXPECT_EQ(out, Bytes(static_cast<std::size_t>(k), 0xAA));
            }
        }
    }
}

// Other sizes, even exponents and exponents beyond 64 bits take the general path.
TEST(RsaPublicFixed, OnlyTheSizesAndExponentsItHas) {
    const Bytes in(256, 0);
    Bytes out(256);
    for (int bits : {512, 960, 1025, 1536, 2049, 3072}) {
        Modulus mod;
        makeModulus(&mod, bits, 65537);
        EXPECT_EQ(mpExpModPublicBytes(mod.m, &mod.e.v, in.data(), out.data(), (bits + 7) / 8), -1)
            << bits;
    }
    Modulus mod;
    makeModulus(&mod, 1024, 65536);
    EXPECT_EQ(mpExpModPublicBytes(mod.m, &mod.e.v, in.data(), out.data(), 128), -1);
    Bytes big(9, 0);
    big[0] = 1;
    big[8] = 1;
    ASSERT_EQ(mpFromBytes(&mod.e.v, big.data(), 9), 0);
    EXPECT_EQ(mpExpModPublicBytes(mod.m, &mod.e.v, in.data(), out.data(), 128), -1);
    EXPECT_EQ(mpExpModPublicBytes(mod.m, &mod.e.v, in.data(), out.data(), 136), -1)
        << "more bytes than the set-up holds";
}

// More bytes than the set-up holds take the general path, whatever the exponent.
TEST(RsaPublicFixed, NoFastPathForLongerInputs) {
    Modulus mod;
    makeModulus(&mod, 1024, 65537);
    const Bytes in(136, 0);
    Bytes out(136, 0xAA);
    EXPECT_EQ(mpExpModPublicBytes(mod.m, &mod.e.v, in.data(), out.data(), 136), -1);
    EXPECT_EQ(out, Bytes(136, 0xAA));
}

// A secret modulus (a prime of a private key) gets no fixed-size set-up.
TEST(RsaPublicFixed, NoSetUpForASecretModulus) {
    Modulus mod;
    makeModulus(&mod, 1024, 65537);
    MpModulus* secret = nullptr;
    ASSERT_EQ(mpSetSecret(&mod.n.v), 0);
    ASSERT_EQ(mpModulusNew(&secret, &mod.n.v), 0);
    const Bytes in(128, 0);
    Bytes out(128);
    EXPECT_EQ(mpExpModPublicBytes(secret, &mod.e.v, in.data(), out.data(), 128), -1);
    mpModulusFree(&secret);
}

// Through a context: n - 1 is taken, n and all ones are refused by both operations, at the sizes
// with the fixed-size path and without, the buffer cleared.
TEST(Rsa, InputsNotBelowTheModulusAreRefused) {
    for (int bits : {1024, 1536, 2048}) {
        SCOPED_TRACE(bits);
        const RsaKey& key = rsaKey(bits);
        const int k = bits / 8;
        auto r = rsaRecord(key, RsaForm::smallFirst);
        const int h = createPkc(ALGO_RSA);
        ASSERT_EQ(cryptLoadContext(h, r.get(), ARG_NONE), STATUS_OK);
        Bn n1(BN_dup(key.n.get()));
        ASSERT_EQ(BN_sub_word(n1.get(), 1), 1);
        Bytes below = bnBytes(n1.get(), k);
        EXPECT_EQ(cryptEncrypt(h, below.data(), -1), STATUS_OK);
        EXPECT_EQ(below, bnBytes(n1.get(), k)) << "(n - 1)^e = n - 1 for an odd e";
        below = bnBytes(n1.get(), k);
        EXPECT_EQ(cryptDecrypt(h, below.data(), -1), STATUS_OK);
        for (const Bytes& in :
             {bnBytes(key.n.get(), k), Bytes(static_cast<std::size_t>(k), 0xFF)}) {
            Bytes b = in;
            EXPECT_EQ(cryptEncrypt(h, b.data(), -1), STATUS_BAD_DATA);
            EXPECT_EQ(b, Bytes(static_cast<std::size_t>(k), 0));
            b = in;
            EXPECT_EQ(cryptDecrypt(h, b.data(), -1), STATUS_BAD_DATA);
            EXPECT_EQ(b, Bytes(static_cast<std::size_t>(k), 0));
        }
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
}

} // namespace
