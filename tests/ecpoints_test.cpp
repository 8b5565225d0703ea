// tests/ecpoints_test.cpp: compressed EC points (02/03 || X) wherever points are read: the files
// OpenSSL writes with -conv_form compressed (SEC 1, PKCS #8, SubjectPublicKeyInfo, a
// certificate), agreement peer values, y's parity on random keys, and the encodings refused.
#include <gtest/gtest.h>

#include "pkc/pkc.h"
#include "tessera.h"
#include "tests/support/scratch_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::firstKey;
using testsupport::readAll;
using testsupport::Scratch;
using testsupport::sh;
using testsupport::writeAll;

Bytes publicValue(int context) {
    Bytes p(97);
    int length = 97;
    EXPECT_EQ(cryptGetPublicValue(context, p.data(), &length), STATUS_OK);
    p.resize(static_cast<std::size_t>(length));
    return p;
}

// The public value (04 || X || Y) of a key file's first key.
Bytes pointOf(const std::string& path, const char* passPhrase) {
    int context = 0;
    EXPECT_EQ(firstKey(path, passPhrase, &context), STATUS_OK) << path;
    if (context == 0) return {};
    Bytes p = publicValue(context);
    cryptDestroyContext(context);
    return p;
}

Bytes fromHex(const char* hex) {
    Bytes out;
    for (; hex[0] != 0 && hex[1] != 0; hex += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex, 2), nullptr, 16)));
    return out;
}

// The field primes, big-endian.
Bytes primeOf(int bits) {
    return fromHex(bits == 256 ? "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"
                               : "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                                 "feffffffff0000000000000000ffffffff");
}

Bytes compress(const Bytes& point) {
    const std::size_t n = (point.size() - 1) / 2;
    Bytes c(point.begin(), point.begin() + 1 + static_cast<long>(n));
    c[0] = static_cast<std::uint8_t>(0x02 | (point.back() & 1));
    return c;
}

// A DER SubjectPublicKeyInfo for a named curve with the given point bytes.
Bytes spki(int bits, const Bytes& point) {
    static const std::uint8_t ecKey[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    static const std::uint8_t p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    static const std::uint8_t p384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    Bytes algorithm = {
        0x30, static_cast<std::uint8_t>(sizeof ecKey + (bits == 256 ? sizeof p256 : sizeof p384))};
    for (std::uint8_t b : ecKey) algorithm.push_back(b);
    if (bits == 256)
        for (std::uint8_t b : p256) algorithm.push_back(b);
    else
        for (std::uint8_t b : p384) algorithm.push_back(b);
    const std::size_t bodyLength = algorithm.size() + 3 + point.size();
    Bytes out = {0x30, static_cast<std::uint8_t>(bodyLength)};
    for (std::uint8_t b : algorithm) out.push_back(b);
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(point.size() + 1));
    out.push_back(0x00);
    for (std::uint8_t b : point) out.push_back(b);
    return out;
}

int curveContext(int algorithm, int bits) {
    int context = 0;
    EXPECT_EQ(cryptCreateContextEx(&context, algorithm, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(cryptGenerateContextEx(context, bits), STATUS_OK);
    return context;
}

class CompressedPoints : public ::testing::TestWithParam<int> {};

// OpenSSL's compressed forms give the same point as its uncompressed ones.
TEST_P(CompressedPoints, OpensslFilesRead) {
    const int bits = GetParam();
    const std::string curve = bits == 256 ? "P-256" : "P-384";
    Scratch s("ecpoints");
    const std::string key = s.at("key.pem");
    ASSERT_EQ(
        sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " + key),
        0);
    const std::string c = " -conv_form compressed";
    ASSERT_EQ(sh("openssl ec -in " + key + c + " -out " + s.at("sec1.pem")), 0);
    ASSERT_EQ(sh("openssl ec -in " + key + c + " -outform DER -out " + s.at("sec1.der")), 0);
    ASSERT_EQ(sh("openssl ec -in " + key + c + " -pubout -out " + s.at("pub.pem")), 0);
    ASSERT_EQ(sh("openssl ec -in " + key + c + " -pubout -outform DER -out " + s.at("pub.der")), 0);
    ASSERT_EQ(sh("openssl pkcs8 -topk8 -in " + s.at("sec1.pem") +
                 " -v2 aes-256-cbc -passout pass:sesame -out " + s.at("p8.pem")),
              0);
    ASSERT_EQ(sh("openssl req -x509 -new -key " + s.at("sec1.pem") +
                 " -subj /CN=Compressed -days 2 -out " + s.at("cert.pem")),
              0);
    // OpenSSL's compressed SPKI is, byte for byte, the one built here from the point read from
    // the uncompressed file.
    const Bytes expected = pointOf(key, nullptr);
    ASSERT_EQ(expected.size(), 1u + bits / 4);
    EXPECT_EQ(readAll(s.at("pub.der")), spki(bits, compress(expected)));
    for (const char* file : {"sec1.pem", "sec1.der", "p8.pem"})
        EXPECT_EQ(pointOf(s.at(file), "sesame"), expected) << file;
    for (const char* file : {"pub.pem", "pub.der", "cert.pem"})
        EXPECT_EQ(pointOf(s.at(file), ARG_NONE_STRING), expected) << file;
    // The key read from the compressed SEC 1 file signs what OpenSSL verifies under the
    // compressed public file.
    int signer = 0;
    ASSERT_EQ(firstKey(s.at("sec1.pem"), nullptr, &signer), STATUS_OK);
    std::uint8_t sig[128];
    int length = sizeof sig;
    ASSERT_EQ(cryptCreateSignatureRaw(sig, &length, signer, nullptr, "m", 1), STATUS_OK);
    cryptDestroyContext(signer);
    writeAll(s.at("sig"), Bytes(sig, sig + length));
    writeAll(s.at("m"), Bytes{'m'});
    EXPECT_EQ(sh("openssl dgst -sha256 -verify " + s.at("pub.pem") + " -signature " + s.at("sig") +
                 " " + s.at("m")),
              0);
}

// Random keys: the compressed point of either parity decodes to the key's point, the other
// parity to its negation (y' = p - y, so y + y' = p), and agreement takes compressed peers.
TEST_P(CompressedPoints, ParityOnRandomKeys) {
    const int bits = GetParam();
    const std::size_t n = static_cast<std::size_t>(bits / 8);
    Scratch s("ecpoints");
    const Bytes p = primeOf(bits);
    const int mine = curveContext(ALGO_ECDH, bits);
    int parities[2] = {};
    for (int i = 0; i < 24; ++i) {
        const int peer = curveContext(ALGO_ECDH, bits);
        const Bytes point = publicValue(peer);
        const Bytes packed = compress(point);
        ++parities[packed[0] & 1];
        writeAll(s.at("k.der"), spki(bits, packed));
        EXPECT_EQ(pointOf(s.at("k.der"), ARG_NONE_STRING), point);
        Bytes other = packed;
        other[0] ^= 1;
        writeAll(s.at("k.der"), spki(bits, other));
        const Bytes negated = pointOf(s.at("k.der"), ARG_NONE_STRING);
        ASSERT_EQ(negated.size(), point.size());
        EXPECT_TRUE(
            std::equal(point.begin(), point.begin() + 1 + static_cast<long>(n), negated.begin()));
        // y + y' = p, byte by byte from the right
        Bytes sum(n);
        unsigned carry = 0;
        for (std::size_t j = n; j-- > 0;) {
            const unsigned t = point[1 + n + j] + negated[1 + n + j] + carry;
            sum[j] = static_cast<std::uint8_t>(t);
            carry = t >> 8;
        }
        EXPECT_EQ(carry, 0u);
        EXPECT_EQ(sum, p);
        // Agreement: the compressed peer value gives the secret the uncompressed one does.
        std::uint8_t a[48], b[48];
        int aLength = sizeof a, bLength = sizeof b;
        ASSERT_EQ(cryptAgreeKey(mine, point.data(), static_cast<int>(point.size()), a, &aLength),
                  STATUS_OK);
        ASSERT_EQ(cryptAgreeKey(mine, packed.data(), static_cast<int>(packed.size()), b, &bLength),
                  STATUS_OK);
        EXPECT_EQ(Bytes(a, a + aLength), Bytes(b, b + bLength));
        cryptDestroyContext(peer);
    }
    EXPECT_GT(parities[0], 0);
    EXPECT_GT(parities[1], 0);
    cryptDestroyContext(mine);
}

// Encodings refused, in agreement (nothing written) and in a public key file: an x with no
// point (x = 1 on both curves), x = p and above, hybrid and infinity prefixes, wrong lengths.
TEST_P(CompressedPoints, InvalidEncodingsRefused) {
    const int bits = GetParam();
    const std::size_t n = static_cast<std::size_t>(bits / 8);
    const int mine = curveContext(ALGO_ECDH, bits);
    const Bytes good = compress(publicValue(mine));
    Bytes noPoint(1 + n, 0), tooLarge(1 + n, 0xff), pExactly(1 + n, 0xff);
    noPoint[0] = 0x02;
    noPoint[n] = 1;
    tooLarge[0] = 0x03;
    Bytes hybrid = publicValue(mine), infinity = {0x00};
    hybrid[0] = static_cast<std::uint8_t>(0x06 | (hybrid.back() & 1));
    pExactly[0] = 0x02;
    const Bytes p = primeOf(bits);
    std::copy(p.begin(), p.end(), pExactly.begin() + 1);
    Bytes shortened(good.begin(), good.end() - 1), longer = good;
    longer.push_back(0);
    struct Case {
        const char* name;
        Bytes value;
    } cases[] = {{"x with no point, 02", noPoint},
                 {"x with no point, 03", Bytes(noPoint)},
                 {"x above p", tooLarge},
                 {"x = p", pExactly},
                 {"hybrid", hybrid},
                 {"infinity", infinity},
                 {"one byte short", shortened},
                 {"one byte long", longer}};
    cases[1].value[0] = 0x03;
    Scratch s("ecpoints");
    for (const Case& c : cases) {
        std::uint8_t secret[48];
        std::memset(secret, 0xAA, sizeof secret);
        int length = sizeof secret;
        EXPECT_EQ(
            cryptAgreeKey(mine, c.value.data(), static_cast<int>(c.value.size()), secret, &length),
            STATUS_BAD_DATA)
            << c.name;
        EXPECT_EQ(secret[0], 0xAA) << c.name;
        if (c.value.size() > 1 && c.value.size() < 120) {
            writeAll(s.at("bad.der"), spki(bits, c.value));
            int context = 0;
            EXPECT_LT(firstKey(s.at("bad.der"), ARG_NONE_STRING, &context), 0) << c.name;
            EXPECT_EQ(context, 0) << c.name;
        }
    }
    writeAll(s.at("good.der"), spki(bits, good));
    int context = 0;
    EXPECT_EQ(firstKey(s.at("good.der"), ARG_NONE_STRING, &context), STATUS_OK);
    cryptDestroyContext(context);
    cryptDestroyContext(mine);
}

// The decoder itself, which promises a point on the curve (the loaders check again, so only here
// does a missing check show): an x with no point, x = p, and one good point of each parity.
TEST_P(CompressedPoints, DecoderRefusesWhatIsNoPoint) {
    const int bits = GetParam();
    const std::size_t n = static_cast<std::size_t>(bits / 8);
    const int key = curveContext(ALGO_ECDSA, bits);
    const Bytes point = publicValue(key);
    cryptDestroyContext(key);
    std::uint8_t x[EC_MAX_BYTES], y[EC_MAX_BYTES];
    const Bytes packed = compress(point);
    ASSERT_EQ(ecDecodePoint(bits, packed.data(), packed.size(), x, y), STATUS_OK);
    EXPECT_EQ(Bytes(y, y + n), Bytes(point.begin() + 1 + static_cast<long>(n), point.end()));
    Bytes noPoint(1 + n, 0);
    noPoint[0] = 0x03;
    noPoint[n] = 1;
    EXPECT_EQ(ecDecodePoint(bits, noPoint.data(), noPoint.size(), x, y), STATUS_BAD_DATA);
    Bytes atP = {0x02};
    const Bytes p = primeOf(bits);
    atP.insert(atP.end(), p.begin(), p.end());
    EXPECT_EQ(ecDecodePoint(bits, atP.data(), atP.size(), x, y), STATUS_BAD_DATA);
    Bytes offCurve = point;
    offCurve.back() ^= 1;
    EXPECT_EQ(ecDecodePoint(bits, offCurve.data(), offCurve.size(), x, y), STATUS_BAD_DATA);
}

INSTANTIATE_TEST_SUITE_P(Curves, CompressedPoints, ::testing::Values(256, 384));

} // namespace
