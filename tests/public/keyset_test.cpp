// tests/public/keyset_test.cpp: keysets and certificates through the shared library.
#include "tessera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const std::string data = TESSERA_TEST_DATA "/keysets/";

// A host's round: a public key by name, its certificate exported and imported again, and the
// private key from the secret keyring.
TEST(PublicKeysets, KeyringToCertificate) {
    int pub = 0, sec = 0, key = 0, priv = 0;
    ASSERT_EQ(cryptExtKeysetOpen(&pub, (data + "pubring.pgp").c_str(), KEYSET_KEYRING), STATUS_OK);
    ASSERT_EQ(cryptGetKeyEx(pub, &key, "bob@example.org", ARG_NONE_STRING), STATUS_OK);
    // A search reads the whole keyring again: the same key.
    ASSERT_EQ(cryptGetKeyEx(pub, &priv, "bob@example.org", ARG_NONE_STRING), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(priv), STATUS_OK);
    priv = 0;
    EXPECT_EQ(cryptKeysetClose(pub), STATUS_OK);
    EXPECT_EQ(cryptKeysetClose(pub), STATUS_BAD_ARG1);

    int cert = 0, copy = 0, length = 0, again = 0;
    ASSERT_EQ(cryptCreateCert(&cert, key), STATUS_OK);
    std::vector<unsigned char> box(6 + 65535), box2(6 + 65535);
    ASSERT_EQ(cryptExportCert(box.data(), &length, cert), STATUS_OK);
    ASSERT_EQ(cryptImportCert(box.data(), &copy), STATUS_OK);
    ASSERT_EQ(cryptExportCert(box2.data(), &again, copy), STATUS_OK);
    EXPECT_EQ(length, again);
    EXPECT_TRUE(std::equal(box.begin(), box.begin() + length, box2.begin()));
    EXPECT_EQ(cryptDestroyCert(copy), STATUS_OK);
    EXPECT_EQ(cryptDestroyCert(cert), STATUS_OK);

    ASSERT_EQ(cryptExtKeysetOpen(&sec, (data + "secring.pgp").c_str(), KEYSET_KEYRING), STATUS_OK);
    EXPECT_EQ(cryptGetKeyEx(sec, &priv, "Bob Builder", "wrong"), STATUS_WRONG_KEY);
    ASSERT_EQ(cryptGetKeyEx(sec, &priv, "Bob Builder", "bob's pass"), STATUS_OK);
    QueryInfo a, b;
    ASSERT_EQ(cryptQueryContext(key, &a), STATUS_OK);
    ASSERT_EQ(cryptQueryContext(priv, &b), STATUS_OK);
    ASSERT_EQ(a.keyIdLength, 28);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.keyId), 28),
              std::string(reinterpret_cast<char*>(b.keyId), 28));
    EXPECT_EQ(cryptKeysetClose(sec), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(priv), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(key), STATUS_OK);
}

} // namespace
