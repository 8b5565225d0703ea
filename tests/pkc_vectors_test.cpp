// tests/pkc_vectors_test.cpp: the published public-key vectors, one parameterised case each:
// ECDSA signature generation with its given nonce (FIPS 186-3, P-256 and P-384), then the same
// signature verified and the public key derived from the private one.
#include "hashes/hashes.h"
#include "pkc/pkc.h"
#include "support/vec_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

struct EcdsaCase {
    std::string where;
    int curve = 0;
    int hash = 0;
    std::map<std::string, std::vector<std::uint8_t>> f;
};

int hashOf(const std::string& name) {
    static const std::map<std::string, int> ids = {{"SHA-1", ALGO_SHA},
                                                   {"SHA-224", ALGO_SHA224},
                                                   {"SHA-256", ALGO_SHA256},
                                                   {"SHA-384", ALGO_SHA384},
                                                   {"SHA-512", ALGO_SHA512}};
    const auto it = ids.find(name);
    return it == ids.end() ? 0 : it->second;
}

// The NIST response file: `[P-256,SHA-1]` sections, cases of `Field = value` lines ending in S.
std::vector<EcdsaCase> ecdsaCases() {
    std::vector<EcdsaCase> cases;
    std::ifstream in(std::string(TESSERA_TEST_DATA) + "/pkc/ecdsa_siggen.txt");
    std::string line;
    int curve = 0, hash = 0, number = 0;
    EcdsaCase current;
    while (std::getline(in, line)) {
        ++number;
        line = vecfile::trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            curve = line.compare(1, 5, "P-256") == 0 ? EC_P256 : EC_P384;
            hash = hashOf(line.substr(7, line.size() - 8));
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string field = vecfile::trim(line.substr(0, eq));
        if (field == "Msg") {
            current = EcdsaCase{};
            current.where = "ecdsa_siggen.txt:" + std::to_string(number);
            current.curve = curve;
            current.hash = hash;
        }
        current.f[field] = vecfile::fromHex(line.substr(eq + 1));
        if (field == "S") cases.push_back(current);
    }
    return cases;
}

class EcdsaVectors : public ::testing::TestWithParam<EcdsaCase> {};

TEST_P(EcdsaVectors, SignsWithTheGivenNonceVerifiesAndDerivesTheKey) {
    const EcdsaCase& c = GetParam();
    HashFunction fn = nullptr;
    int outputSize = 0;
    ASSERT_TRUE(getHashParameters(c.hash, &fn, nullptr, &outputSize, nullptr));
    std::uint8_t digest[64];
    const auto& msg = c.f.at("Msg");
    fn(nullptr, digest, msg.data(), static_cast<int>(msg.size()), HASH_ALL);
    const int bytes = ecCurveBytes(c.curve);
    std::uint8_t r[EC_MAX_BYTES], s[EC_MAX_BYTES], qx[EC_MAX_BYTES], qy[EC_MAX_BYTES];
    ASSERT_EQ(ecdsaSignWithNonce(c.curve, c.f.at("d").data(), digest, outputSize,
                                 c.f.at("k").data(), r, s),
              0);
    EXPECT_EQ(std::vector<std::uint8_t>(r, r + bytes), c.f.at("R"));
    EXPECT_EQ(std::vector<std::uint8_t>(s, s + bytes), c.f.at("S"));
    EXPECT_EQ(ecdsaVerify(c.curve, c.f.at("Qx").data(), c.f.at("Qy").data(), digest, outputSize,
                          c.f.at("R").data(), c.f.at("S").data()),
              STATUS_OK);
    digest[0] ^= 1;
    EXPECT_EQ(ecdsaVerify(c.curve, c.f.at("Qx").data(), c.f.at("Qy").data(), digest, outputSize,
                          c.f.at("R").data(), c.f.at("S").data()),
              STATUS_BAD_SIGNATURE);
    ASSERT_EQ(ecPublicKey(c.curve, c.f.at("d").data(), qx, qy), STATUS_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(qx, qx + bytes), c.f.at("Qx"));
    EXPECT_EQ(std::vector<std::uint8_t>(qy, qy + bytes), c.f.at("Qy"));
}

INSTANTIATE_TEST_SUITE_P(Fips186, EcdsaVectors, ::testing::ValuesIn(ecdsaCases()),
                         [](const auto& param) {
                             std::string name = param.param.where;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

} // namespace
