// tests/pkc_vectors_test.cpp: the published public-key vectors, one parameterised case each:
// ECDSA signature generation with its given nonce (FIPS 186-3, P-256 and P-384), then the same
// signature verified and the public key derived from the private one; RSA-PSS and RSA-OAEP of
// PKCS #1 v2.1 (SHA-1, MGF1-SHA-1): the encoding with the given salt or seed gives the published
// signature or ciphertext through the RSA context, which verifies or decrypts it.
#include "encoding/signing.h"
#include "hashes/hashes.h"
#include "pkc/pkc.h"
#include "support/vec_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

// Turns published vector files into parameterised cases and checks the signing and RSA code
// against them. The parsers run while GoogleTest registers the suites, before a test starts, and
// keep each value as bytes under the label the file gives it. The tests fetch values with at(), so
// a label missing from the file throws rather than passing quietly. An ECDSA case needs no handle.
// An RSA case loads its key into a context, encodes with the fixed salt or seed, runs the raw key
// operation in place on that block, and then hands the published value to the high-level call.
struct EcdsaCase {
    std::string where;
    int curve = 0;
    int hash = 0;
    std::map<std::string, std::vector<std::uint8_t>> f;
};

// The match is exact, hyphen included. A name outside the table gives 0 without an error here; it
// is stored in the case and first put to use in the test's getHashParameters call.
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
    // A file that cannot be opened is not reported here: the first getline fails and the list
    // stays empty.
    std::ifstream in(std::string(TESSERA_TEST_DATA) + "/pkc/ecdsa_siggen.txt");
    std::string line;
    int curve = 0, hash = 0, number = 0;
    EcdsaCase current;
    while (std::getline(in, line)) {
        ++number;
        line = vecfile::trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Any section that is not P-256 counts as P-384, so a file with a third curve would
            // need another branch here.
            curve = line.compare(1, 5, "P-256") == 0 ? EC_P256 : EC_P384;
            // The hash name starts after the seven characters of `[P-256,`, and the length also
            // leaves out the closing bracket: `[P-256,SHA-1]` has 13 characters, so 13 - 8 = 5 are
            // taken, "SHA-1".
            hash = hashOf(line.substr(7, line.size() - 8));
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string field = vecfile::trim(line.substr(0, eq));
        if (field == "Msg") {
            // Msg opens a case, so the fields of the one before must be dropped. Curve and hash
            // come from the last section heading, which covers all cases up to the next one.
            current = EcdsaCase{};
            current.where = "ecdsa_siggen.txt:" + std::to_string(number);
            current.curve = curve;
            current.hash = hash;
        }
        // Only the field name is trimmed; fromHex gets everything after the '=', a leading blank
        // included.
        current.f[field] = vecfile::fromHex(line.substr(eq + 1));
        // S has to be the last field of a case: the copy is taken here, and a field after it would
        // not reach the stored case.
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
    // 64 bytes hold the longest digest in hashOf's table, that of SHA-512.
    std::uint8_t digest[64];
    const auto& msg = c.f.at("Msg");
    fn(nullptr, digest, msg.data(), static_cast<int>(msg.size()), HASH_ALL);
    const int bytes = ecCurveBytes(c.curve);
    std::uint8_t r[EC_MAX_BYTES], s[EC_MAX_BYTES], qx[EC_MAX_BYTES], qy[EC_MAX_BYTES];
    // The private key and the nonce go in as bare pointers without a length, so the file has to
    // give them at the full width of the curve. With the nonce fixed, r and s are determined and
    // can be compared byte for byte.
    ASSERT_EQ(ecdsaSignWithNonce(c.curve, c.f.at("d").data(), digest, outputSize,
                                 c.f.at("k").data(), r, s),
              0);
    // The buffers have room for the largest curve; only the first `bytes` of them belong to this
    // one.
    EXPECT_EQ(std::vector<std::uint8_t>(r, r + bytes), c.f.at("R"));
    EXPECT_EQ(std::vector<std::uint8_t>(s, s + bytes), c.f.at("S"));
    EXPECT_EQ(ecdsaVerify(c.curve, c.f.at("Qx").data(), c.f.at("Qy").data(), digest, outputSize,
                          c.f.at("R").data(), c.f.at("S").data()),
              STATUS_OK);
    // The change is made in the first byte on purpose. ECDSA uses only the leftmost bits of a
    // digest longer than the group order, so with SHA-512 on P-256 a change in the last byte would
    // go unnoticed and the signature would still verify.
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
                             // GoogleTest accepts only letters, digits and underscores in a case
                             // name: "ecdsa_siggen.txt:17" becomes "ecdsa_siggen_txt_17". The line
                             // number keeps the names distinct.
                             std::string name = param.param.where;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// The PKCS #1 v2.1 files: `# Label:` lines each followed by hex lines; an `# Example n` line
// starts a key, `# PSS Example n.m` / `# OAEP Example n.m` a case of it.
struct RsaCase {
    std::string where;
    // `key` holds the values listed before the first case of a key, `f` those of the case itself.
    // They stay apart because the labels are plain words that both parts may use.
    std::map<std::string, std::vector<std::uint8_t>> key, f;
};

// Reads the file as a small state machine: `label` says which value the hex lines belong to, and
// `inCase` whether that value goes to the shared key or to the newest case.
std::vector<RsaCase> rsaCases(const std::string& file, const std::string& marker) {
    std::vector<RsaCase> cases;
    std::ifstream in(std::string(TESSERA_TEST_DATA) + "/pkc/" + file);
    std::string line, label;
    std::map<std::string, std::vector<std::uint8_t>> key;
    bool inCase = false;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = vecfile::trim(line);
        // The two heading tests must come before the label test, since a heading that ends in a
        // colon would otherwise be taken for a label.
        if (line.rfind("# Example", 0) == 0) {
            key.clear();
            inCase = false;
            label.clear();
        } else if (line.rfind("# " + marker + " Example", 0) == 0) {
            // The case takes a copy of the key read so far, so clearing `key` at the next example
            // does not touch it.
            cases.push_back(RsaCase{file + ":" + std::to_string(number), key, {}});
            inCase = true;
            label.clear();
        } else if (line.size() > 3 && line[0] == '#' && line.back() == ':') {
            // Cuts the "# " in front and the colon behind: "# Salt:" has 7 characters, and 7 - 3 =
            // 4 from position 2 give "Salt".
            label = vecfile::trim(line.substr(2, line.size() - 3));
            auto& target = inCase ? cases.back().f : key;
            target[label].clear(); // the private key repeats the modulus: the same bytes
        } else if (!line.empty() && line[0] != '#' && !label.empty()) {
            auto& target = inCase ? cases.back().f : key;
            const auto bytes = vecfile::fromHex(line);
            // A value may run over several lines, so each line is appended. Blank lines in between
            // do not end it.
            target[label].insert(target[label].end(), bytes.begin(), bytes.end());
        } else if (!line.empty() && line.rfind("# ---", 0) != 0) {
            // Other comment lines end the current value, so hex after them is ignored until the
            // next label. Ruler lines starting with "# ---" leave the label as it is.
            label.clear();
        }
        if (inCase && cases.back().key.size() < key.size()) cases.back().key = key;
    }
    return cases;
}

std::string caseName(const std::string& where) {
    std::string name = where;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// Stores a big-endian number without its leading zero bytes and with its exact bit length. The
// vector must hold at least one byte; a number that is all zeros keeps one byte and gets length 0.
void put(PkcComponents* r, int index, const std::vector<std::uint8_t>& v) {
    std::size_t skip = 0;
    while (skip + 1 < v.size() && v[skip] == 0) ++skip;
    const std::size_t n = v.size() - skip;
    std::memcpy(r->components[index].value, v.data() + skip, n);
    int bits = static_cast<int>(8 * n);
    // Takes off the zero bits above the highest set one: 01 00 01 starts at 24 bits, and the first
    // byte has seven zeros in front, which leaves 17.
    for (int mask = 0x80; mask > 0 && (v[skip] & mask) == 0; mask >>= 1) --bits;
    r->components[index].bitLength = bits;
}

// The RSA context of a vector's key (p > q as published: the load turns them round).
int rsaContextOf(const RsaCase& c) {
    PkcComponents r;
    // The zeros matter beyond the unused space: they mark the record as a private key with
    // big-endian components, the order in which put stores them.
    std::memset(&r, 0, sizeof r);
    // The position in this array is the component index of the record, so the order must not
    // change. "Exponent" is the private exponent, at index 2.
    const char* roles[] = {"Modulus", "Public exponent", "Exponent",         "Prime 1",
                           "Prime 2", "Coefficient",     "Prime exponent 1", "Prime exponent 2"};
    for (int i = 0; i < 8; ++i) put(&r, i, c.key.at(roles[i]));
    int h = 0;
    EXPECT_EQ(cryptCreateContextEx(&h, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(cryptLoadContext(h, &r, -1), STATUS_OK);
    return h;
}

// Counts real bits rather than bytes times eight, because PSS encoding depends on the exact
// modulus length.
int modulusBits(const RsaCase& c) {
    PkcComponents r;
    std::memset(&r, 0, sizeof r);
    put(&r, 0, c.key.at("Modulus"));
    return r.components[0].bitLength;
}

class PssVectors : public ::testing::TestWithParam<RsaCase> {};

TEST_P(PssVectors, TheGivenSaltGivesThePublishedSignatureWhichVerifies) {
    const RsaCase& c = GetParam();
    const int h = rsaContextOf(c);
    // Rounds up to whole bytes: 1024 bits give 128, 1025 give 129.
    const int k = (modulusBits(c) + 7) / 8;
    std::uint8_t digest[20];
    const auto& msg = c.f.at("Message to be signed");
    HashFunction sha1 = nullptr;
    ASSERT_TRUE(getHashParameters(ALGO_SHA, &sha1, nullptr, nullptr, nullptr));
    sha1(nullptr, digest, msg.data(), static_cast<int>(msg.size()), HASH_ALL);
    std::vector<std::uint8_t> block(static_cast<std::size_t>(k));
    const auto& salt = c.f.at("Salt");
    // Both the byte and the bit length are needed: a PSS encoding is one bit shorter than the
    // modulus, which decides how many top bits must be zero.
    ASSERT_EQ(pssEncodeWithSalt(block.data(), k, modulusBits(c), ALGO_SHA, digest, 20, salt.data(),
                                static_cast<int>(salt.size())),
              STATUS_OK);
    // The raw private operation, done in place, is what turns the encoded block into the
    // signature.
    ASSERT_EQ(cryptDecrypt(h, block.data(), -1), STATUS_OK);
    const auto& sig = c.f.at("Signature");
    EXPECT_EQ(block, sig);
    // The salt length is part of the check: the true 20 and the wildcard accept the signature,
    // while 19 must refuse the same bytes.
    for (const auto& [salted, expected] :
         {std::pair{20, STATUS_OK}, {SIGNATURE_SALT_ANY, STATUS_OK}, {19, STATUS_BAD_SIGNATURE}}) {
        const SignatureParams p = {ALGO_SHA, SIGNATURE_PSS, salted, 1};
        EXPECT_EQ(
            cryptCheckSignatureRaw(sig.data(), static_cast<int>(sig.size()), h, &p, digest, 20),
            expected);
    }
    cryptDestroyContext(h);
}

INSTANTIATE_TEST_SUITE_P(Pkcs1v21, PssVectors, ::testing::ValuesIn(rsaCases("pss-vect.txt", "PSS")),
                         [](const auto& param) { return caseName(param.param.where); });

class OaepVectors : public ::testing::TestWithParam<RsaCase> {};

TEST_P(OaepVectors, TheGivenSeedGivesThePublishedCiphertextWhichDecrypts) {
    const RsaCase& c = GetParam();
    const int h = rsaContextOf(c);
    const int k = (modulusBits(c) + 7) / 8;
    const auto& msg = c.f.at("Message");
    std::vector<std::uint8_t> block(static_cast<std::size_t>(k));
    ASSERT_EQ(oaepEncodeWithSeed(block.data(), k, ALGO_SHA, ALGO_SHA, nullptr, 0, msg.data(),
                                 static_cast<int>(msg.size()), c.f.at("Seed").data()),
              STATUS_OK);
    // The raw public operation replaces the encoded block with the ciphertext.
    ASSERT_EQ(cryptEncrypt(h, block.data(), -1), STATUS_OK);
    const auto& ct = c.f.at("Encryption");
    EXPECT_EQ(block, ct);
    const OaepParams p = {ALGO_SHA, ALGO_SHA, nullptr, 0};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(k));
    // Goes in as the room in `out` and comes back as the length of the message, which is shorter
    // than the modulus.
    int length = k;
    ASSERT_EQ(cryptDecryptOaep(h, &p, ct.data(), static_cast<int>(ct.size()), out.data(), &length),
              STATUS_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + length), msg);
    cryptDestroyContext(h);
}

INSTANTIATE_TEST_SUITE_P(Pkcs1v21, OaepVectors,
                         ::testing::ValuesIn(rsaCases("oaep-vect.txt", "OAEP")),
                         [](const auto& param) { return caseName(param.param.where); });

} // namespace
