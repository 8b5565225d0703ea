// tests/dh_test.cpp: the Diffie-Hellman row: built-in groups, explicit groups, both phases.
#include "pkc_support.h"

#include <cstring>

namespace {

using namespace pkctest;

// Checks the Diffie-Hellman operations against OpenSSL's big-number arithmetic, from loading a
// group to the shared secret. A group comes from selectGroup, is loaded through DhContext, and is
// then used in place: cryptEncrypt turns private bytes into the public value, and cryptDecrypt
// turns the peer's public value into the secret. The second phase needs the private value that the
// first one left in the same context, so the order of calls matters. Refusals are tested beside
// the successes, at load for bad groups and in the second phase for bad peer values.
constexpr int groupSizes[] = {512, 768, 1024, 1280, 1536, 2048, 3072, 4096};

// Owns one context for the length of a scope. The load status is a parameter so that refused
// groups can use the same wrapper: the context exists even when the load fails, and the destructor
// still expects to destroy it. Copying is deleted because two owners would destroy the same handle
// twice.
struct DhContext {
    int handle = 0;
    explicit DhContext(const PkcComponents& r, int expected = STATUS_OK) {
        handle = createPkc(ALGO_DH);
        EXPECT_EQ(cryptLoadContext(handle, &r, ARG_NONE), expected);
    }
    ~DhContext() { EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK); }
    DhContext(const DhContext&) = delete;
    DhContext& operator=(const DhContext&) = delete;
    const PkcComponents* copy() const {
        return static_cast<const PkcComponents*>(record(handle)->pkcComponentsCopy);
    }
    // The bit length is rounded up to whole bytes, so 1024 bits read (1024 + 7) / 8 = 128 bytes.
    // BN_bin2bn takes them as big-endian, starting at value[0].
    Bn prime() const {
        const PkcComponent& c = copy()->components[0];
        return Bn(BN_bin2bn(c.value, (c.bitLength + 7) / 8, nullptr));
    }
};

// The reference result for both phases: with the generator as base it gives a public value, with
// the peer's value as base the shared secret.
Bn modExp(const BIGNUM* b, const BIGNUM* e, const BIGNUM* m) {
    BN_CTX* ctx = BN_CTX_new();
    Bn r(BN_new());
    EXPECT_EQ(BN_mod_exp(r.get(), b, e, m, ctx), 1);
    BN_CTX_free(ctx);
    return r;
}

// The published first and last bytes of the reproduced primes; 3072 and 4096 are substitutes.
struct Ends {
    int bits;
    // Both in big-endian order, so first[0] is the most significant byte of the prime and last[7]
    // the least significant.
    std::uint8_t first[8], last[8];
};
constexpr Ends publishedEnds[] = {
    {512,
     {0xF5, 0x2A, 0xFF, 0x3C, 0xE1, 0xB1, 0x29, 0x40},
     {0xA2, 0x5E, 0xC3, 0x55, 0xE9, 0x2A, 0x05, 0x5F}},
    {768,
     {0xF3, 0xC9, 0x23, 0xC0, 0x43, 0xF0, 0xA5, 0x5B},
     {0xA2, 0x5E, 0xC3, 0x55, 0xE9, 0x2B, 0x1A, 0xB3}},
    {1024,
     {0xF4, 0x88, 0xFD, 0x58, 0x4E, 0x49, 0xDB, 0xCD},
     {0xA2, 0x5E, 0xC3, 0x55, 0xE9, 0x2F, 0x78, 0xC7}},
    {1280,
     {0xE1, 0xCE, 0x7C, 0xC9, 0x66, 0xFF, 0x15, 0xF9},
     {0xA2, 0x5E, 0xC3, 0x55, 0xE9, 0x2C, 0xA6, 0x6F}},
    {1536,
     {0xF8, 0xF5, 0x59, 0x5F, 0xDC, 0x76, 0x52, 0x4F},
     {0xA2, 0x5E, 0xC3, 0x55, 0xE9, 0x58, 0x7C, 0x47}},
    {2048,
     {0xF6, 0x42, 0x57, 0xB7, 0x08, 0x7F, 0x08, 0x17},
     {0xA2, 0x5E, 0xC3, 0x55, 0xE9, 0x32, 0x0B, 0x3B}},
};

TEST(DhGroups, EveryBuiltInGroupIsASafePrimeWithGeneratorTwo) {
    BN_CTX* ctx = BN_CTX_new();
    std::vector<Bytes> ids;
    for (int bits : groupSizes) {
        SCOPED_TRACE(bits);
        DhContext dh(selectGroup(bits));
        const ContextRecord* rec = record(dh.handle);
        EXPECT_EQ(rec->keySizeBits, bits);
        const PkcComponents* copy = dh.copy();
        EXPECT_EQ(copy->componentsFormat, 0);
        // The marker of a Diffie-Hellman record; SelectorsAndMarkers shows 0, 1 and -1 being
        // refused.
        EXPECT_EQ(copy->isPublicKey, -2);
        EXPECT_EQ(copy->components[0].bitLength, bits);
        EXPECT_EQ(copy->components[1].bitLength, 1);
        EXPECT_EQ(copy->components[1].value[0], 2);
        Bn p = dh.prime();
        EXPECT_EQ(BN_num_bits(p.get()), bits);
        if (bits >= 3072) {
            // The substitutes are the RFC 3526 primes, which OpenSSL carries as well.
            Bn known(bits == 3072 ? BN_get_rfc3526_prime_3072(nullptr)
                                  : BN_get_rfc3526_prime_4096(nullptr));
            EXPECT_EQ(BN_cmp(p.get(), known.get()), 0);
        } else {
            EXPECT_EQ(BN_check_prime(p.get(), ctx, nullptr), 1);
            // p is odd, so shifting right by one drops the low bit and leaves exactly (p - 1) / 2,
            // as 23 becomes 11.
            Bn half(BN_dup(p.get()));
            ASSERT_EQ(BN_rshift1(half.get(), half.get()), 1);
            EXPECT_EQ(BN_check_prime(half.get(), ctx, nullptr), 1) << "(p - 1) / 2 is prime";
        }
        for (const Ends& e : publishedEnds) {
            if (e.bits != bits) continue;
            const std::uint8_t* v = copy->components[0].value;
            EXPECT_EQ(std::memcmp(v, e.first, 8), 0);
            // The last eight bytes start at bits / 8 - 8, which is offset 56 for the 512-bit
            // prime.
            EXPECT_EQ(std::memcmp(v + bits / 8 - 8, e.last, 8), 0);
        }
        ids.push_back(keyIdOf(dh.handle));
        EXPECT_EQ(ids.back().size(), 28u);
    }
    BN_CTX_free(ctx);
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t j = i + 1; j < ids.size(); ++j)
            EXPECT_NE(ids[i], ids[j]) << "each group its own identifier";
}

TEST(DhGroups, SelectorsAndMarkers) {
    DhContext none(selectGroup(1000), STATUS_BAD_ARG2);
    // A valid record in which only the marker is changed, so the marker alone accounts for the
    // refusal.
    PkcComponents wrong = selectGroup(1024);
    for (int marker : {0, 1, -1}) {
        wrong.isPublicKey = marker;
        DhContext c(wrong, STATUS_BAD_ARG3);
    }
    PkcComponents zeroP = selectGroup(0); // explicit, big-endian, p of no bytes
    // g is a usable 2 here, which leaves the empty p as the reason for the refusal. The record
    // after it is the reverse: p is 23, five bits long, and g is left empty.
    zeroP.components[1].value[0] = 2;
    zeroP.components[1].bitLength = 2;
    DhContext z(zeroP, STATUS_BAD_ARG2);
    PkcComponents zeroG = selectGroup(0);
    zeroG.components[0].value[0] = 23;
    zeroG.components[0].bitLength = 5;
    DhContext zg(zeroG, STATUS_BAD_ARG2);
}

class DhAgreement : public testing::TestWithParam<int> {};

// Two parties agree, and each value is OpenSSL's BN_mod_exp over the same numbers.
TEST_P(DhAgreement, AgreesAndMatchesOpenSsl) {
    const int bits = GetParam();
    const std::size_t k = static_cast<std::size_t>(bits / 8);
    DhContext a(selectGroup(bits)), b(selectGroup(bits));
    Bn p = a.prime();
    Bytes xa(k), xb(k);
    ASSERT_EQ(RAND_bytes(xa.data(), static_cast<int>(k)), 1);
    ASSERT_EQ(RAND_bytes(xb.data(), static_cast<int>(k)), 1);
    // The calls overwrite their buffer, so the private bytes in xa are kept apart for the OpenSSL
    // computation below.
    Bytes ya = xa, yb = xb;
    ASSERT_EQ(cryptEncrypt(a.handle, ya.data(), -1), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(b.handle, yb.data(), -1), STATUS_OK);
    // Expected private value: |(bytes mod p) - 1|.
    BN_CTX* ctx = BN_CTX_new();
    Bn x(BN_new()), two(BN_new());
    ASSERT_EQ(BN_mod(x.get(), bnFromBytes(xa).get(), p.get(), ctx), 1);
    BN_CTX_free(ctx);
    ASSERT_EQ(BN_sub_word(x.get(), 1), 1);
    BN_set_negative(x.get(), 0);
    ASSERT_EQ(BN_set_word(two.get(), 2), 1);
    EXPECT_EQ(ya, bnBytes(modExp(two.get(), x.get(), p.get()).get(), static_cast<int>(k)));
    // Each side starts from the other's public value, and the call replaces it with the secret.
    Bytes sa = yb, sb = ya;
    ASSERT_EQ(cryptDecrypt(a.handle, sa.data(), -1), STATUS_OK);
    ASSERT_EQ(cryptDecrypt(b.handle, sb.data(), -1), STATUS_OK);
    EXPECT_EQ(sa, sb);
    // Agreement alone would also hold if both sides made the same mistake, so the secret is
    // compared with yb^x mod p as well.
    EXPECT_EQ(sa,
              bnBytes(modExp(bnFromBytes(yb).get(), x.get(), p.get()).get(), static_cast<int>(k)));
}

INSTANTIATE_TEST_SUITE_P(Groups, DhAgreement, testing::ValuesIn(groupSizes));

TEST(Dh, PrivateValuesThatReduceToOneOrZero) {
    DhContext a(selectGroup(1024));
    const Bytes p = bnBytes(a.prime().get(), 128);
    // Serves both as an input and as the expected output, since 2^1 mod p is 2 again.
    Bytes two(128, 0);
    two[127] = 2;
    for (const Bytes& bytes : {p, Bytes(128, 0), two}) { // x = |0 - 1|, |0 - 1|, |2 - 1|
        Bytes b = bytes;
        ASSERT_EQ(cryptEncrypt(a.handle, b.data(), -1), STATUS_OK);
        EXPECT_EQ(b, two) << "x = 1 gives the generator";
    }
    // Before any first phase there is no private value: the second phase is refused rather than
    // giving the secret 1 for every peer value.
    DhContext fresh(selectGroup(512));
    // 5 lies inside the accepted range, so the refusal can only come from the absent private
    // value.
    Bytes peer(64, 0);
    peer[63] = 5;
    EXPECT_EQ(cryptDecrypt(fresh.handle, peer.data(), -1), STATUS_NO_KEY);
    EXPECT_EQ(peer, Bytes(64, 0)) << "the peer value is not left";
}

TEST(Dh, PeerValuesOutsideTwoToPMinusTwoAreRefused) {
    DhContext a(selectGroup(1024));
    Bn p = a.prime();
    Bytes x(128, 0x33);
    // Without this first phase the context would answer STATUS_NO_KEY and the range check would
    // not be what is tested.
    ASSERT_EQ(cryptEncrypt(a.handle, x.data(), -1), STATUS_OK);
    // Gives p + delta as 128 big-endian bytes. OpenSSL's word functions take an unsigned operand,
    // so a negative delta is negated and subtracted. p + 1 still fits in 128 bytes because the top
    // byte of p is 0xF4.
    auto offset = [&](long delta) {
        Bn v(BN_dup(p.get()));
        if (delta < 0)
            EXPECT_EQ(BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta)), 1);
        else
            EXPECT_EQ(BN_add_word(v.get(), static_cast<BN_ULONG>(delta)), 1);
        return bnBytes(v.get(), 128);
    };
    Bytes zero(128, 0), one(128, 0), two(128, 0);
    one[127] = 1;
    two[127] = 2;
    // Both edges are tried from either side: 1 is refused and 2 accepted, p - 2 accepted and p - 1
    // refused. The values 1 and p - 1 matter because their powers are only 1 or p - 1, which would
    // make the secret predictable.
    struct Case {
        Bytes value;
        int status;
    } cases[] = {{zero, STATUS_BAD_DATA},
                 {one, STATUS_BAD_DATA},
                 {offset(-1), STATUS_BAD_DATA},
                 {offset(0), STATUS_BAD_DATA},
                 {offset(1), STATUS_BAD_DATA},
                 {Bytes(128, 0xFF), STATUS_BAD_DATA},
                 {two, STATUS_OK},
                 {offset(-2), STATUS_OK}};
    for (Case& c : cases) {
        EXPECT_EQ(cryptDecrypt(a.handle, c.value.data(), -1), c.status);
        if (c.status != STATUS_OK) {
            EXPECT_EQ(c.value, zero) << "the peer value is not left";
        }
    }
}

// The numbers of a built-in group as an explicit, big-endian group (g = 2).
PkcComponents explicitCopy(const DhContext& builtIn) {
    PkcComponents r = selectGroup(0);
    r.components[0] = builtIn.copy()->components[0];
    // g is written out instead of copied: the built-in record gives it a bit length of 1, while
    // this one states the two bits that the number 2 occupies.
    r.components[1].value[0] = 2;
    r.components[1].bitLength = 2;
    return r;
}

// An explicit group in either byte order behaves like the built-in group it repeats.
TEST(Dh, ExplicitGroupsInBothByteOrders) {
    DhContext builtIn(selectGroup(1024));
    const PkcComponents be = explicitCopy(builtIn);
    PkcComponents le = be;
    le.componentsFormat = 1;
    // Only the 128 bytes of the number are reversed, not the whole value array. g is a single byte
    // and reads the same in either order.
    std::reverse(le.components[0].value, le.components[0].value + 128);
    DhContext a(be), b(le);
    EXPECT_EQ(record(b.handle)->componentsFormat, 1);
    EXPECT_EQ(record(a.handle)->keySizeBits, 1024);
    EXPECT_EQ(record(b.handle)->keySizeBits, 1024);
    // The identifier depends on the numbers of the group, not on how they were supplied, so it
    // matches across both byte orders and the built-in selection.
    EXPECT_EQ(keyIdOf(a.handle), keyIdOf(builtIn.handle));
    EXPECT_EQ(keyIdOf(b.handle), keyIdOf(builtIn.handle));
    Bytes x(128, 0x5C), y1 = x, y2 = x, y3 = x;
    ASSERT_EQ(cryptEncrypt(builtIn.handle, y1.data(), -1), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(a.handle, y2.data(), -1), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(b.handle, y3.data(), -1), STATUS_OK);
    EXPECT_EQ(y1, y2);
    EXPECT_EQ(y1, y3);
}

// A group given by its numbers is checked at load: p an odd prime of 512 to 4096 bits, g in
// 2 .. p - 2. Each row breaks one condition of the built-in 1024-bit group (or of a small prime).
TEST(Dh, ExplicitGroupsAreCheckedAtLoad) {
    DhContext builtIn(selectGroup(1024));
    const PkcComponents good = explicitCopy(builtIn);
    const Bn p = builtIn.prime();
    auto withG = [&](const BIGNUM* g) {
        PkcComponents r = good;
        // Cleared first so that no byte of the earlier component remains behind the new one.
        std::memset(r.components[1].value, 0, sizeof r.components[1].value);
        setComponent(&r, 1, g, false);
        return r;
    };
    auto withP = [&](const BIGNUM* prime) {
        PkcComponents r = good;
        std::memset(r.components[0].value, 0, sizeof r.components[0].value);
        setComponent(&r, 0, prime, false);
        return r;
    };
    Bn pMinus1(BN_dup(p.get())), pMinus2(BN_dup(p.get())), one(BN_new()), three(BN_new());
    ASSERT_EQ(BN_sub_word(pMinus1.get(), 1), 1);
    ASSERT_EQ(BN_sub_word(pMinus2.get(), 2), 1);
    ASSERT_EQ(BN_set_word(one.get(), 1), 1);
    ASSERT_EQ(BN_set_word(three.get(), 3), 1);
    Bn composite(BN_new()), small(BN_new());
    BN_CTX* bnCtx = BN_CTX_new();
    // Three times p has 1026 bits, well inside the permitted sizes, so this row fails for being
    // composite and not for its length.
    ASSERT_EQ(BN_mul(composite.get(), p.get(), three.get(), bnCtx), 1); // odd, not prime
    BN_CTX_free(bnCtx);
    ASSERT_EQ(BN_generate_prime_ex(small.get(), 511, 0, nullptr, nullptr, nullptr), 1);
    PkcComponents even = good;
    // Clearing the low bit turns the final byte 0xC7 into 0xC6, which is p - 1 again, this time
    // made by editing the record directly and not through setComponent.
    even.components[0].value[127] &= 0xFE;
    struct Case {
        const char* name;
        PkcComponents record;
        int status;
    } cases[] = {{"the group itself", good, STATUS_OK},
                 {"g = p - 2", withG(pMinus2.get()), STATUS_OK},
                 {"g = 1", withG(one.get()), STATUS_BAD_DATA},
                 {"g = p - 1", withG(pMinus1.get()), STATUS_BAD_DATA},
                 {"g = p", withG(p.get()), STATUS_BAD_DATA},
                 {"p even", even, STATUS_BAD_DATA},
                 {"p = 3 times a prime", withP(composite.get()), STATUS_BAD_DATA},
                 {"p p - 1 (even)", withP(pMinus1.get()), STATUS_BAD_DATA},
                 {"a 511-bit prime", withP(small.get()), STATUS_BAD_DATA}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhContext ctx(c.record, c.status);
        if (c.status == STATUS_OK) continue;
        Bytes v(128, 0x11);
        // A refused load must leave the context without a key, so a first phase on it reports
        // STATUS_NO_KEY instead of computing with the rejected numbers.
        EXPECT_EQ(cryptEncrypt(ctx.handle, v.data(), -1), STATUS_NO_KEY) << "no half group stays";
    }
}

} // namespace
