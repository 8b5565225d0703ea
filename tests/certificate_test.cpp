// tests/certificate_test.cpp: certificate objects: creation from a key, the container, the list.
#include "encoding/encoding.h"
#include "keysets/keysets.h"
#include "pkc/pkc.h"
#include "support/keyset_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace {

// The public key of the openssl-made certificate, as a context.
int certificateKey() {
    // The checks below are EXPECT and not ASSERT because gtest's ASSERT macros return without a
    // value, which a function returning int does not allow. If the key cannot be read, callers get
    // the 0 set here.
    int context = 0;
    int keyset = 0;
    EXPECT_EQ(cryptExtKeysetOpen(&keyset, keysetData("cert-rsa.der").c_str(), KEYSET_CERTIFICATE),
              STATUS_OK);
    EXPECT_EQ(cryptGetKeyEx(keyset, &context, KEYSET_GET_FIRST, ARG_NONE_STRING), STATUS_OK);
    // The context outlives the keyset it was read from, so the keyset can be closed here and the
    // caller has just the context to destroy.
    EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
    return context;
}

// Returns the exported container cut to its real length. The buffer takes the largest one
// possible: a six-byte header plus the 65535 bytes that its two-byte length can express.
std::vector<std::uint8_t> exportOf(int certificate) {
    std::vector<std::uint8_t> box(6 + 65535);
    int length = 0;
    EXPECT_EQ(cryptExportCert(box.data(), &length, certificate), STATUS_OK);
    box.resize(static_cast<std::size_t>(length));
    return box;
}

TEST(Certificate, BodyIsTheIdentifiedPublicKey) {
    int key = certificateKey();
    int cert = 0;
    ASSERT_EQ(cryptCreateCert(&cert, key), STATUS_OK);
    // Certificate handles are odd, which the handle checks in a later test rely on.
    EXPECT_EQ(cert & 1, 1);
    std::vector<std::uint8_t> box = exportOf(cert);
    ASSERT_GT(box.size(), 6u);
    EXPECT_EQ(std::string(box.begin(), box.begin() + 4), "RAW0");
    // The length is stored high byte first and counts the body without the six header bytes.
    const int n = box[4] * 256 + box[5];
    EXPECT_EQ(box.size(), static_cast<std::size_t>(n) + 6);

    // The library's own reader takes the body whole and finds the same key in it.
    ByteStream s;
    ASSERT_EQ(openMemoryReadStream(&s, box.data() + 6, n), STREAM_OK);
    PublicKeyReadResult read = {};
    // The reader returns the number of bytes it used, so a result of n means that nothing is left
    // over after the key.
    EXPECT_EQ(readPublicKey(&s, &read), n);
    (void)detachStream(&s);
    ASSERT_EQ(read.algorithm, ALGO_RSA);
    std::uint8_t keyId[80];
    int keyIdLength = 0;
    ASSERT_EQ(computeKeyId(ALGO_RSA, keyId, &keyIdLength, read.components), STATUS_OK);
    // The components belong to the read result, so the key ID has to be computed before this call
    // releases them.
    destroyPublicKeyReadResult(&read);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(keyId), static_cast<std::size_t>(keyIdLength)),
              fromHex(expected("cert.keyid")));

    // OpenSSL reads it as a SubjectPublicKeyInfo holding the certificate's key.
    const unsigned char* p = box.data() + 6;
    EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, n);
    ASSERT_NE(pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey), 1024);
    // d2i_PUBKEY moves p past what it parsed. Ending exactly at the end of the body rules out
    // trailing bytes.
    EXPECT_EQ(p, box.data() + 6 + n);
    EVP_PKEY_free(pkey);

    EXPECT_EQ(cryptDestroyCert(cert), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(key), STATUS_OK);
}

TEST(Certificate, DiffieHellmanGroupCertificate) {
    int dh = 0;
    ASSERT_EQ(cryptCreateContextEx(&dh, ALGO_DH, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    // Everything else stays zero: the two fields set below select a built-in group, so no
    // component values are supplied.
    PkcComponents group = {};
    group.componentsFormat = 512; // the built-in 512-bit group
    group.isPublicKey = -2;
    ASSERT_EQ(cryptLoadContext(dh, &group, ARG_NONE), STATUS_OK);
    int cert = 0;
    ASSERT_EQ(cryptCreateCert(&cert, dh), STATUS_OK);
    std::vector<std::uint8_t> box = exportOf(cert);
    ByteStream s;
    ASSERT_EQ(openMemoryReadStream(&s, box.data() + 6, static_cast<int>(box.size()) - 6),
              STREAM_OK);
    PublicKeyReadResult read = {};
    EXPECT_EQ(readPublicKey(&s, &read), static_cast<int>(box.size()) - 6);
    (void)detachStream(&s);
    EXPECT_EQ(read.algorithm, ALGO_DH);
    ASSERT_NE(read.components, nullptr);
    EXPECT_EQ(read.components->components[0].bitLength, 512);
    // The value 2 is binary 10, hence two bits.
    EXPECT_EQ(read.components->components[1].bitLength, 2); // g = 2
    destroyPublicKeyReadResult(&read);
    EXPECT_EQ(cryptDestroyCert(cert), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(dh), STATUS_OK);
}

TEST(Certificate, ContainerMovesTheBytesAsTheyAre) {
    std::vector<std::uint8_t> box(306);
    // The length bytes give 0x01 * 256 + 0x2C = 300, which with the six header bytes makes the 306
    // of the vector.
    box[0] = 'R', box[1] = 'A', box[2] = 'W', box[3] = '0', box[4] = 0x01, box[5] = 0x2C;
    // This body is no valid key. Import must accept it all the same, because the container is
    // moved without being parsed.
    for (std::size_t i = 6; i < box.size(); ++i) box[i] = static_cast<std::uint8_t>(i * 13);
    int cert = 0;
    ASSERT_EQ(cryptImportCert(box.data(), &cert), STATUS_OK);
    EXPECT_EQ(exportOf(cert), box);
    int again = 0;
    std::vector<std::uint8_t> exported = exportOf(cert);
    ASSERT_EQ(cryptImportCert(exported.data(), &again), STATUS_OK);
    EXPECT_EQ(exportOf(again), box);
    EXPECT_EQ(cryptDestroyCert(again), STATUS_OK);
    EXPECT_EQ(cryptDestroyCert(cert), STATUS_OK);

    for (int i = 0; i < 4; ++i) {
        std::vector<std::uint8_t> wrong = box;
        // Flipping 0x20 turns 'R' (0x52) into 'r' (0x72) and '0' (0x30) into 0x10, so each of the
        // four tag bytes is shown to be compared exactly, case included.
        wrong[static_cast<std::size_t>(i)] ^= 0x20; // "raw0" and the like
        int none = 0;
        EXPECT_EQ(cryptImportCert(wrong.data(), &none), STATUS_BAD_DATA) << i;
        EXPECT_EQ(none, 0);
    }
}

TEST(Certificate, BoundedImportReadsOnlyTheContainer) {
    const std::vector<std::uint8_t> box = {'R', 'A', 'W', '0', 0, 3, 0xAA, 0xBB, 0xCC};
    int cert = 0;
    EXPECT_EQ(cryptImportCertBounded(nullptr, 9, &cert), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptImportCertBounded(box.data(), -1, &cert), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptImportCertBounded(box.data(), 9, nullptr), STATUS_BAD_ARG3);
    // Lengths 0 and 5 are too short for the header. 6 and 8 hold the whole header but fewer than
    // the 6 + 3 = 9 bytes it announces.
    for (int length : {0, 5, 6, 8})
        EXPECT_EQ(cryptImportCertBounded(box.data(), length, &cert), STATUS_BAD_DATA) << length;
    EXPECT_EQ(cert, 0);
    ASSERT_EQ(cryptImportCertBounded(box.data(), 9, &cert), STATUS_OK);
    EXPECT_EQ(exportOf(cert), box);
    EXPECT_EQ(cryptDestroyCert(cert), STATUS_OK);
}

TEST(Certificate, ListKeepsHeadAndTail) {
    // The list is shared by the whole process, so a certificate that an earlier test failed to
    // destroy would show up here and upset the checks below.
    ASSERT_EQ(certificateListHead(), nullptr);
    const std::uint8_t empty[6] = {'R', 'A', 'W', '0', 0, 0};
    int a = 0, b = 0;
    ASSERT_EQ(cryptImportCert(empty, &a), STATUS_OK);
    EXPECT_EQ(certificateListHead(), certificateListTail());
    EXPECT_EQ(cryptDestroyCert(a), STATUS_OK);
    EXPECT_EQ(certificateListHead(), nullptr);
    EXPECT_EQ(certificateListTail(), nullptr);
    ASSERT_EQ(cryptImportCert(empty, &a), STATUS_OK);
    ASSERT_EQ(cryptImportCert(empty, &b), STATUS_OK);
    CertRecord* first = certificateListHead();
    EXPECT_NE(first, certificateListTail());
    // The older of the two goes first, so the survivor must become both head and tail.
    EXPECT_EQ(cryptDestroyCert(a), STATUS_OK);
    EXPECT_EQ(certificateListHead(), certificateListTail());
    EXPECT_EQ(cryptDestroyCert(b), STATUS_OK);
    EXPECT_EQ(certificateListHead(), nullptr);
}

TEST(Certificate, ArgumentsAndHandles) {
    int cert = 0, conventional = 0, rsa = 0;
    ASSERT_EQ(cryptCreateContextEx(&conventional, ALGO_DES, MODE_ECB, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptCreateContextEx(&rsa, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    int key = certificateKey();
    EXPECT_EQ(cryptCreateCert(nullptr, key), STATUS_BAD_ARG1);
    // These are refused alike: handles that name no context, an RSA context without a key, a
    // conventional cipher, and a number next to a real handle.
    for (int bad : {0, 2, rsa /* no key */, conventional, key + 2})
        EXPECT_EQ(cryptCreateCert(&cert, bad), STATUS_BAD_ARG2) << bad;
    EXPECT_EQ(cert, 0);

    ASSERT_EQ(cryptCreateCert(&cert, key), STATUS_OK);
    std::uint8_t box[600];
    int length = 0;
    EXPECT_EQ(cryptExportCert(nullptr, &length, cert), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptExportCert(box, nullptr, cert), STATUS_BAD_ARG2);
    // cert + 1 is even and so cannot be a certificate, cert + 2 is odd but not in use, and key is
    // a live object of another kind.
    for (int bad : {0, cert + 1, cert + 2, key})
        EXPECT_EQ(cryptExportCert(box, &length, bad), STATUS_BAD_ARG3) << bad;
    EXPECT_EQ(cryptImportCert(nullptr, &cert), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptImportCert(box, nullptr), STATUS_BAD_ARG2);

    EXPECT_EQ(cryptDestroyCert(0), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptDestroyCert(cert + 1), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptDestroyCert(cert), STATUS_OK);
    // A handle that was once valid gives STATUS_NOT_INITED here, unlike the malformed ones above.
    // Export makes no such difference and reports a bad argument for it.
    EXPECT_EQ(cryptDestroyCert(cert), STATUS_NOT_INITED);
    EXPECT_EQ(cryptExportCert(box, &length, cert), STATUS_BAD_ARG3);
    // The certificate does not take over the key context, which is still alive and must be
    // destroyed separately.
    EXPECT_EQ(cryptDestroyContext(key), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(rsa), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(conventional), STATUS_OK);
}

} // namespace
