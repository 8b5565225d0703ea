// tests/eckeys_test.cpp: EC keys in the files other tools write: PKCS #8 (plain and encrypted),
// SEC 1 (plain and encrypted PEM), SubjectPublicKeyInfo, PEM and DER, and certificates, made by
// the openssl command; each read key signs what OpenSSL verifies with the matching public file.
// Explicit parameters and other curves are refused with their status, points off the curve and
// mismatched halves as malformed.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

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

// True only when OpenSSL reads the public PEM and accepts `sig` over the message under SHA-256; an
// unreadable file, a key that fails to parse and a rejected signature all give false. For EC keys
// OpenSSL expects the DER sequence of r and s, so the library's raw signature has to be in that
// form, for P-384 as for P-256.
bool opensslVerifies(const std::string& publicPem, const Bytes& message, const Bytes& sig) {
    std::FILE* f = std::fopen(publicPem.c_str(), "r");
    if (f == nullptr) return false;
    EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    // Closed before the null check, so a file that holds no public key does not leak the handle.
    std::fclose(f);
    if (key == nullptr) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(md, sig.data(), sig.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

Bytes signWith(int context, const Bytes& message) {
    // Room for the longest DER signature here: P-384 takes at most 2 + 2 * (2 + 49) = 104 bytes,
    // P-256 at most 72. `length` goes in as the capacity and comes back as the size used, to which
    // the buffer is then cut.
    Bytes sig(128);
    int length = 128;
    EXPECT_EQ(cryptCreateSignatureRaw(sig.data(), &length, context, nullptr, message.data(),
                                      static_cast<int>(message.size())),
              STATUS_OK);
    sig.resize(static_cast<std::size_t>(length));
    return sig;
}

class EcKeyFiles : public ::testing::TestWithParam<const char*> {};

// Each private file is a re-encoding of the one key generated first, so every form must give the
// same public point, and signatures from each must verify under the same pub.pem.
TEST_P(EcKeyFiles, EveryFormReadsAndSignsForOpenssl) {
    const std::string curve = GetParam();
    // Any name other than P-256 counts as 384 bits; another curve in the instantiation below needs
    // this line and the 97-byte point buffer changed.
    const int bits = curve == "P-256" ? 256 : 384;
    Scratch s("eckeys");
    const std::string key = s.at("key.pem");
    ASSERT_EQ(
        sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " + key),
        0);
    ASSERT_EQ(sh("openssl pkey -in " + key + " -pubout -out " + s.at("pub.pem")), 0);
    ASSERT_EQ(sh("openssl pkey -in " + key + " -pubout -outform DER -out " + s.at("pub.der")), 0);
    ASSERT_EQ(sh("openssl pkey -in " + key + " -outform DER -out " + s.at("key.der")), 0);
    ASSERT_EQ(sh("openssl ec -in " + key + " -out " + s.at("sec1.pem")), 0);
    // Here the PEM body itself is encrypted, with the cipher and IV in the PEM headers; the pkcs8
    // commands below put the encryption inside the ASN.1 structure, so the two take different
    // routes through a reader.
    ASSERT_EQ(
        sh("openssl ec -in " + key + " -aes256 -passout pass:sesame -out " + s.at("sec1-enc.pem")),
        0);
    // SEC 1 makes the public key optional. Without it the reader has only d and must compute d G,
    // which the point comparison below checks.
    ASSERT_EQ(sh("openssl ec -in " + key + " -no_public -out " + s.at("sec1-nopub.pem")), 0);
    ASSERT_EQ(sh("openssl pkcs8 -topk8 -in " + key + " -v2 aes-256-cbc -passout pass:sesame -out " +
                 s.at("enc.pem")),
              0);
    ASSERT_EQ(sh("openssl pkcs8 -topk8 -in " + key +
                 " -v2 aes-256-cbc -passout pass:sesame -outform DER -out " + s.at("enc.der")),
              0);
    // The common name matters: the keyset lookup near the end of this test finds the certificate
    // by it.
    ASSERT_EQ(sh("openssl req -x509 -new -key " + key + " -subj /CN=EcTest -days 2 -out " +
                 s.at("cert.pem")),
              0);
    const Bytes message = {'e', 'c', ' ', 'k', 'e', 'y'};
    struct Form {
        const char* file;
        const char* passPhrase;
    } privateForms[] = {{"key.pem", nullptr},       {"key.der", nullptr},
                        {"sec1.pem", nullptr},      {"sec1-nopub.pem", nullptr},
                        {"sec1-enc.pem", "sesame"}, {"enc.pem", "sesame"},
                        {"enc.der", "sesame"}};
    Bytes point;
    for (const Form& f : privateForms) {
        int context = 0;
        ASSERT_EQ(firstKey(s.at(f.file), f.passPhrase, &context), STATUS_OK) << f.file;
        int keyBits = 0;
        EXPECT_EQ(cryptQueryKeyDetails(context, &keyBits, nullptr, 0), STATUS_OK);
        EXPECT_EQ(keyBits, bits) << f.file;
        EXPECT_TRUE(opensslVerifies(s.at("pub.pem"), message, signWith(context, message)))
            << f.file;
        // An uncompressed point is 1 + 2 * 48 = 97 bytes on P-384 and 1 + 2 * 32 = 65 on P-256;
        // the resize drops the unused tail so that whole vectors can be compared.
        Bytes p(97);
        int length = 97;
        ASSERT_EQ(cryptGetPublicValue(context, p.data(), &length), STATUS_OK);
        p.resize(static_cast<std::size_t>(length));
        // The first form, key.pem, sets the reference point; the later ones are held to it.
        if (point.empty()) point = p;
        EXPECT_EQ(p, point) << f.file;
        cryptDestroyContext(context);
    }
    // The public forms verify what the private key signed; a certificate lists as "EC".
    int signer = 0;
    ASSERT_EQ(firstKey(key, nullptr, &signer), STATUS_OK);
    // One signature serves all three public files, and the signing context is gone before any of
    // them is read, so each check rests on the key from its own file.
    const Bytes sig = signWith(signer, message);
    cryptDestroyContext(signer);
    for (const char* file : {"pub.pem", "pub.der", "cert.pem"}) {
        int context = 0;
        ASSERT_EQ(firstKey(s.at(file), ARG_NONE_STRING, &context), STATUS_OK) << file;
        EXPECT_EQ(cryptCheckSignatureRaw(sig.data(), static_cast<int>(sig.size()), context, nullptr,
                                         message.data(), static_cast<int>(message.size())),
                  STATUS_OK)
            << file;
        cryptDestroyContext(context);
    }
    int keyset = 0, context = 0;
    ASSERT_EQ(cryptExtKeysetOpen(&keyset, s.at("cert.pem").c_str(), KEYSET_CERTIFICATE), STATUS_OK);
    // The subject is CN=EcTest and the search is for "ectest": the lookup has to ignore case.
    ASSERT_EQ(cryptGetKeyEx(keyset, &context, "ectest", ARG_NONE_STRING), STATUS_OK);
    KeysetEntry entry;
    ASSERT_EQ(cryptQueryKeysetEntry(keyset, &entry), STATUS_OK);
    EXPECT_EQ(entry.algorithm, ALGO_ECDSA);
    EXPECT_STREQ(entry.algorithmName, "EC");
    EXPECT_EQ(entry.keySizeBits, bits);
    cryptDestroyContext(context);
    cryptKeysetClose(keyset);
    // A wrong pass phrase is the wrong key.
    EXPECT_EQ(firstKey(s.at("enc.pem"), "open", &context), STATUS_WRONG_KEY);
}

INSTANTIATE_TEST_SUITE_P(Curves, EcKeyFiles, ::testing::Values("P-256", "P-384"));

// These two files come from the test data directory instead of being generated. The encrypted one
// must open to the same key as the plain one, shown by equal 65-byte P-256 points.
TEST(EcKeyFilesPublished, ThePkcs8PairOfAnIndependentProject) {
    const std::string dir = std::string(TESSERA_TEST_DATA) + "/eckeys/";
    int plain = 0, encrypted = 0;
    ASSERT_EQ(firstKey(dir + "ec_private_key.pem", nullptr, &plain), STATUS_OK);
    ASSERT_EQ(firstKey(dir + "ec_private_key_encrypted.pem", "123456", &encrypted), STATUS_OK);
    Bytes a(65), b(65);
    int la = 65, lb = 65;
    ASSERT_EQ(cryptGetPublicValue(plain, a.data(), &la), STATUS_OK);
    ASSERT_EQ(cryptGetPublicValue(encrypted, b.data(), &lb), STATUS_OK);
    EXPECT_EQ(a, b);
    cryptDestroyContext(plain);
    cryptDestroyContext(encrypted);
}

// Keys the library does not take: explicit parameters and a curve it does not build are
// STATUS_UNSUPPORTED_CURVE on a walk (the entry named "EC"); a public point off the curve and a
// private key whose stated public point is not d G are malformed.
TEST(EcKeyFilesRefused, ExplicitParametersOtherCurvesAndBadPoints) {
    Scratch s("eckeys");
    const std::string key = s.at("key.pem");
    ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key), 0);
    // This is still P-256, but its prime, coefficients, generator and order are written out in
    // place of the curve's identifier; the refusal is for the encoding, not the curve.
    ASSERT_EQ(sh("openssl ec -in " + key + " -param_enc explicit -out " + s.at("explicit.pem")), 0);
    ASSERT_EQ(sh("openssl ec -in " + key + " -param_enc explicit -pubout -out " +
                 s.at("explicit-pub.pem")),
              0);
    // secp256k1 also has 256-bit fields and 65-byte points, so size cannot tell it from P-256;
    // only the curve identifier can.
    ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out " +
                 s.at("k1.pem")),
              0);
    ASSERT_EQ(sh("openssl pkey -in " + s.at("k1.pem") + " -pubout -out " + s.at("k1-pub.pem")), 0);
    int context = 0;
    for (const char* file : {"explicit-pub.pem", "k1-pub.pem"}) {
        EXPECT_EQ(firstKey(s.at(file), ARG_NONE_STRING, &context), STATUS_UNSUPPORTED_CURVE)
            << file;
        // A refused key must leave no context behind: the handle is still the zero it started as.
        EXPECT_EQ(context, 0);
    }
    for (const char* file : {"explicit.pem", "k1.pem"}) {
        EXPECT_EQ(firstKey(s.at(file), nullptr, &context), STATUS_UNSUPPORTED_CURVE) << file;
        EXPECT_EQ(context, 0);
    }
    // The public point's last byte changed: off the curve. And the same point given with another
    // key's d.
    ASSERT_EQ(sh("openssl pkey -in " + key + " -pubout -outform DER -out " + s.at("pub.der")), 0);
    std::ifstream in(s.at("pub.der"), std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The structure ends with the point, so this is the lowest byte of y. The DER lengths stay
    // valid and only the curve equation can fail: for one x just y and p - y fit, and a flipped
    // low bit gives y + 1 or y - 1.
    der.back() = static_cast<char>(der.back() ^ 1);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next line reads it.
    std::ofstream(s.at("off.der"), std::ios::binary) << der;
    EXPECT_EQ(firstKey(s.at("off.der"), ARG_NONE_STRING, &context), STATUS_BAD_DATA);
    ASSERT_EQ(sh("openssl ec -in " + key + " -outform DER -out " + s.at("sec1.der")), 0);
    std::ifstream in2(s.at("sec1.der"), std::ios::binary);
    std::string sec1((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
    // For P-256 the header, version and octet string tag take 7 bytes (30 77, 02 01 01, 04 20), so
    // d fills offsets 7 to 38 and offset 10 is its fourth byte.
    sec1[10] = static_cast<char>(sec1[10] ^ 1); // a byte of d: the stated point no longer fits
    std::ofstream(s.at("mismatch.der"), std::ios::binary) << sec1;
    EXPECT_EQ(firstKey(s.at("mismatch.der"), nullptr, &context), STATUS_BAD_DATA);
    EXPECT_EQ(context, 0);
}

} // namespace
