// tests/ec_paths_test.cpp: P-256's two field arithmetics (mulx and adx, plain C++) agree on key
// derivation, agreement, signing and verification, for random scalars and for the scalars at the
// ends of the range, whose digits are all zero or all fifteen.
#include "pkc/pkc.h"
#include "pkc/pkc_testing.h"

#include <gtest/gtest.h>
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

} // namespace
