// tests/mpint_test.cpp: the multiprecision operations at their edges.
#include "core/hooks.h"
#include "core/memory_testing.h"
#include "pkc/pkc.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes x big-endian into n bytes. The 0xAA filling makes a byte that mpToBytes leaves unwritten
// show up in the caller's comparison.
Bytes toBytes(const MpInt* x, int n) {
    Bytes b(static_cast<std::size_t>(n), 0xAA);
    EXPECT_EQ(mpToBytes(x, b.data(), n), 0);
    return b;
}

TEST(MpInt, BytesInAndOut) {
    MpTemp x;
    EXPECT_EQ(toBytes(&x.v, 5), Bytes(5, 0)) << "an empty value is 0";
    const Bytes value = {0x01, 0x02, 0x03, 0x04};
    const Bytes padded = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
    ASSERT_EQ(mpFromBytes(&x.v, padded.data(), 6), 0);
    MpTemp y;
    ASSERT_EQ(mpFromBytes(&y.v, value.data(), 4), 0);
    EXPECT_EQ(mpCmp(&x.v, &y.v), 0) << "leading zero bytes do not count";
    // 0x01020304 has one significant bit in its top byte and 24 below it.
    EXPECT_EQ(mpBits(&x.v), 25);
    EXPECT_EQ(toBytes(&x.v, 6), padded);
    EXPECT_EQ(toBytes(&x.v, 2), (Bytes{0x03, 0x04})) << "too long: the low-order bytes";
    // Read from the low end, the same four bytes are 0x04030201.
    ASSERT_EQ(mpFromBytesLE(&y.v, value.data(), 4), 0);
    EXPECT_EQ(toBytes(&y.v, 4), (Bytes{0x04, 0x03, 0x02, 0x01}));
    // y still holds a value here, so an input of no bytes has to clear it.
    ASSERT_EQ(mpFromBytes(&y.v, value.data(), 0), 0);
    EXPECT_EQ(mpCmpSmall(&y.v, 0), 0);
}

TEST(MpInt, ComparisonsAndSubtraction) {
    MpTemp a, b;
    ASSERT_EQ(mpSetSmall(&a.v, 5), 0);
    ASSERT_EQ(mpSetSmall(&b.v, 9), 0);
    EXPECT_EQ(mpCmp(&a.v, &b.v), -1);
    EXPECT_EQ(mpCmpSmall(&a.v, 5), 0);
    EXPECT_EQ(mpCmpSmall(&a.v, 6), -1);
    // mpSub works in place: it leaves the absolute difference and returns 1 when the true result
    // is negative. So a becomes 4, b becomes 9 - 4 = 5, and taking 7 from b leaves 2 with another
    // 1 returned.
    EXPECT_EQ(mpSub(&a.v, &b.v), 1) << "y > x";
    EXPECT_EQ(mpCmpSmall(&a.v, 4), 0) << "|5 - 9|";
    EXPECT_EQ(mpSub(&b.v, &a.v), 0);
    EXPECT_EQ(mpCmpSmall(&b.v, 5), 0);
    EXPECT_EQ(mpSubSmall(&b.v, 7), 1);
    EXPECT_EQ(mpCmpSmall(&b.v, 2), 0);
    MpTemp big;
    // 320 bits, more than an unsigned long holds, so comparing the low word alone would not do.
    const Bytes large(40, 0xFF);
    ASSERT_EQ(mpFromBytes(&big.v, large.data(), 40), 0);
    EXPECT_EQ(mpCmpSmall(&big.v, ~0UL), 1);
    mpSwap(&big.v, &b.v);
    EXPECT_EQ(mpCmpSmall(&big.v, 2), 0);
}

TEST(MpInt, ArithmeticAndExponentiation) {
    MpTemp a, b, r, m;
    ASSERT_EQ(mpSetSmall(&a.v, 123456789), 0);
    ASSERT_EQ(mpSetSmall(&b.v, 987654321), 0);
    ASSERT_EQ(mpMul(&r.v, &a.v, &b.v), 0);
    ASSERT_EQ(mpSetSmall(&m.v, 1000003), 0);
    // r is input and output of the same call.
    ASSERT_EQ(mpMod(&r.v, &r.v, &m.v), 0);
    // The product is about 1.2e17 and fits in 64 bits, so plain arithmetic can check it.
    EXPECT_EQ(mpCmpSmall(&r.v, (123456789ULL * 987654321ULL) % 1000003ULL), 0);
    ASSERT_EQ(mpExpMod(&r.v, &a.v, &b.v, &m.v), 0);
    // Square and multiply over the exponent's bits. Both factors stay below 1000003, so the
    // products stay near 1e12 at most.
    unsigned long long expected = 1, base = 123456789ULL % 1000003ULL;
    for (unsigned long long e = 987654321ULL; e != 0; e >>= 1, base = base * base % 1000003ULL)
        if (e & 1) expected = expected * base % 1000003ULL;
    EXPECT_EQ(mpCmpSmall(&r.v, static_cast<unsigned long>(expected)), 0);
    ASSERT_EQ(mpSetSecret(&b.v), 0); // the constant-time path gives the same value
    ASSERT_EQ(mpExpMod(&r.v, &a.v, &b.v, &m.v), 0);
    EXPECT_EQ(mpCmpSmall(&r.v, static_cast<unsigned long>(expected)), 0);

    MpTemp even, zero;
    // Exponentiation refuses an even modulus as well as a zero one, while mpMod is tried with
    // zero. The failed mpModulusNew must leave the pointer null.
    ASSERT_EQ(mpSetSmall(&even.v, 1000004), 0);
    EXPECT_EQ(mpExpMod(&r.v, &a.v, &b.v, &even.v), -1);
    EXPECT_EQ(mpExpMod(&r.v, &a.v, &b.v, &zero.v), -1);
    EXPECT_EQ(mpMod(&r.v, &a.v, &zero.v), -1);
    MpModulus* modulus = nullptr;
    EXPECT_EQ(mpModulusNew(&modulus, &even.v), -1);
    EXPECT_EQ(modulus, nullptr);
}

TEST(MpInt, CoreTableIsInstalledAtStartUp) {
    EXPECT_EQ(coreHooks().mpInit, &mpInit);
    EXPECT_EQ(coreHooks().mpFree, &mpFree);
}

TEST(MpInt, AllocationFailuresAreReported) {
    MpTemp x;
    const Bytes v = {1, 2, 3};
    // A countdown of 1 fails the next allocation and 0 switches the fault off. The same x is
    // loaded again afterwards to show that the failure left it usable.
    setAllocationFaultCountdown(1);
    EXPECT_EQ(mpFromBytes(&x.v, v.data(), 3), -1);
    setAllocationFaultCountdown(0);
    EXPECT_EQ(mpFromBytes(&x.v, v.data(), 3), 0);
}

} // namespace
