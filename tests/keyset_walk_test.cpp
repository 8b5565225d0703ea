// tests/keyset_walk_test.cpp: walks and searches over keysets with an entry that cannot be read:
// the walk reports it once and goes on to the end, a search passes over it to the valid match.
#include "keysets/keysets.h"
#include "support/keyset_support.h"
#include "support/odbc_fixture.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string writeTemp(const std::string& bytes, const char* suffix) {
    static int serial = 0;
    const std::string path =
        "/tmp/tessera-walk-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + suffix;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The statuses of a first/next walk, up to its end (NOT_FOUND) or 64 requests.
std::vector<int> walkStatuses(const std::string& path, int type, const char* passPhrase) {
    Keyring k(path, type);
    std::vector<int> statuses;
    for (const char* r = KEYSET_GET_FIRST; statuses.size() < 64; r = KEYSET_GET_NEXT) {
        int context = 0;
        const int status = k.get(r, passPhrase, &context);
        if (context != 0) {
            EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
        }
        statuses.push_back(status);
        if (status == STATUS_NOT_FOUND) break;
    }
    return statuses;
}

std::string show(const std::vector<int>& v) {
    std::string s;
    for (int x : v) s += std::to_string(x) + " ";
    return s;
}

// Offsets of the old-format key packets (tag 5 or 6, two length bytes) of a keyring.
std::vector<std::size_t> keyPackets(const std::string& ring) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i + 3 <= ring.size();) {
        const auto header = static_cast<unsigned char>(ring[i]);
        std::size_t length = 0, headerBytes = 0;
        if ((header & 0x40) == 0) {
            const int type = header & 3;
            headerBytes = 1 + (type == 0 ? 1 : type == 1 ? 2 : 4);
            for (std::size_t j = 1; j < headerBytes; ++j)
                length = length << 8 | static_cast<unsigned char>(ring[i + j]);
        } else {
            const auto first = static_cast<unsigned char>(ring[i + 1]);
            if (first < 192) {
                headerBytes = 2;
                length = first;
            } else {
                headerBytes = 3;
                length = ((first - 192u) << 8) + static_cast<unsigned char>(ring[i + 2]) + 192;
            }
        }
        if (header == 0x99 || header == 0x95) at.push_back(i);
        i += headerBytes + length;
    }
    return at;
}

// The offset of the last byte of a key packet's modulus.
std::size_t modulusEnd(const std::string& ring, std::size_t packet) {
    const std::size_t n = packet + 3 + 1 + 4 + 2 + 1;
    const std::size_t bits =
        static_cast<unsigned char>(ring[n]) << 8 | static_cast<unsigned char>(ring[n + 1]);
    return n + 2 + (bits + 7) / 8 - 1;
}

// The walk over a file whose entries give `statuses` in order, and its length: each entry once.
void expectWalk(const std::string& path, int type, const char* passPhrase,
                const std::vector<int>& statuses) {
    EXPECT_EQ(show(walkStatuses(path, type, passPhrase)), show(statuses)) << path;
}

// The key identifier a search by name finds, or its status.
std::string search(const std::string& path, int type, const char* name, const char* passPhrase,
                   int* status) {
    Keyring k(path, type);
    int context = 0;
    *status = k.get(name, passPhrase, &context);
    const std::string id = context != 0 ? contextKeyId(context) : "";
    if (context != 0) cryptDestroyContext(context);
    return id;
}

const std::string pubring = bytesOf(keysetData("pubring.pgp"));

// Alice's modulus made even: a key the load refuses. The walk reports it once and goes on to
// the end; a search by a name Alice shares with later keys finds the first of those.
TEST(KeysetWalk, KeyringEntryThatDoesNotLoad) {
    const std::vector<std::size_t> keys = keyPackets(pubring);
    ASSERT_GE(keys.size(), 3u);
    std::string ring = pubring;
    ring[modulusEnd(ring, keys[0])] ^= 1;
    const std::string path = writeTemp(ring, ".pgp");
    expectWalk(path, KEYSET_KEYRING, ARG_NONE_STRING,
               {STATUS_BAD_DATA, STATUS_UNSUPPORTED_KEY, STATUS_UNSUPPORTED_KEY, STATUS_OK,
                STATUS_OK, STATUS_NOT_FOUND});
    int status = 0;
    // (the long user ID is cut before its ".org": Bob is the next match)
    EXPECT_EQ(search(path, KEYSET_KEYRING, "example.org", ARG_NONE_STRING, &status),
              expected("bob.keyid"));
    EXPECT_EQ(status, STATUS_OK);
    EXPECT_EQ(search(path, KEYSET_KEYRING, "alice", ARG_NONE_STRING, &status), "");
    EXPECT_EQ(status, STATUS_BAD_DATA) << "no valid match: the damaged one is the answer";
    std::remove(path.c_str());
}

// Bytes that are no packet between two keys: reported once, as one damaged entry.
TEST(KeysetWalk, KeyringJunkBetweenKeys) {
    const std::vector<std::size_t> keys = keyPackets(pubring);
    std::string ring = pubring;
    ring.insert(keys[1], std::string(5, '\0'));
    const std::string path = writeTemp(ring, ".pgp");
    expectWalk(path, KEYSET_KEYRING, ARG_NONE_STRING,
               {STATUS_OK, STATUS_BAD_DATA, STATUS_UNSUPPORTED_KEY, STATUS_UNSUPPORTED_KEY,
                STATUS_OK, STATUS_OK, STATUS_NOT_FOUND});
    int status = 0;
    EXPECT_EQ(search(path, KEYSET_KEYRING, "bob", ARG_NONE_STRING, &status), expected("bob.keyid"));
    EXPECT_EQ(status, STATUS_OK);
    std::remove(path.c_str());
}

// Encrypted keys walked without their pass phrase: each reported once, the walk goes on. A
// search keeps its place for a retry with another pass phrase.
TEST(KeysetWalk, SecretKeysWithoutTheirPassPhrase) {
    expectWalk(keysetData("secring.pgp"), KEYSET_KEYRING, nullptr,
               {STATUS_WRONG_KEY, STATUS_WRONG_KEY, STATUS_OK, STATUS_WRONG_KEY, STATUS_NOT_FOUND});
    expectWalk(keysetData("secring.pgp"), KEYSET_KEYRING, expected("alice.pass").c_str(),
               {STATUS_OK, STATUS_WRONG_KEY, STATUS_OK, STATUS_WRONG_KEY, STATUS_NOT_FOUND});
    Keyring k(keysetData("secring.pgp"));
    int context = 0;
    EXPECT_EQ(k.get("bob", "not it", &context), STATUS_WRONG_KEY);
    EXPECT_EQ(k.get("bob", expected("bob.pass").c_str(), &context), STATUS_OK);
    EXPECT_EQ(contextKeyId(context), expected("bob.keyid"));
    cryptDestroyContext(context);
}

// A file that is no keyset of its type at all is one entry that cannot be read: reported once
// by a walk, which then ends; a first request reports it again, a search always.
TEST(KeysetWalk, FileThatIsNoKeyset) {
    const std::string path = writeTemp(std::string(300, 'x'), ".bin");
    for (int type : {KEYSET_KEYRING, KEYSET_CERTIFICATE}) {
        SCOPED_TRACE(type);
        expectWalk(path, type, ARG_NONE_STRING, {STATUS_BAD_DATA, STATUS_NOT_FOUND});
        Keyring k(path, type);
        int context = 0;
        EXPECT_EQ(k.get(KEYSET_GET_NEXT, ARG_NONE_STRING, &context), STATUS_BAD_DATA);
        EXPECT_EQ(k.get(KEYSET_GET_NEXT, ARG_NONE_STRING, &context), STATUS_NOT_FOUND);
        EXPECT_EQ(k.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_BAD_DATA);
        EXPECT_EQ(k.get("x", ARG_NONE_STRING, &context), STATUS_BAD_DATA);
        EXPECT_EQ(k.get("x", ARG_NONE_STRING, &context), STATUS_BAD_DATA);
    }
    std::remove(path.c_str());
}

std::string derOf(X509* cert) {
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return der;
}

// The DER of `text` with the last byte of `number` (found in it) changed by `flip`.
std::string withNumberChanged(std::string der, const BIGNUM* number, unsigned char flip) {
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
    const std::size_t at = der.find(bytes);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) der[at + bytes.size() - 1] ^= static_cast<char>(flip);
    return der;
}

BIGNUM* rsaNumber(EVP_PKEY* key, const char* name) {
    BIGNUM* b = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &b), 1);
    return b;
}

// A certificate file: the test certificate with an even modulus, another certificate, the test
// certificate whole. The walk reports the first once; a search by its name finds the third.
TEST(KeysetWalk, CertificateThatDoesNotLoad) {
    const std::string good = bytesOf(keysetData("cert-rsa.der"));
    const auto* p = reinterpret_cast<const unsigned char*>(good.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(good.size()));
    ASSERT_NE(cert, nullptr);
    BIGNUM* n = rsaNumber(X509_get0_pubkey(cert), OSSL_PKEY_PARAM_RSA_N);
    const std::string bad = withNumberChanged(derOf(cert), n, 1);
    BN_free(n);
    X509_free(cert);
    const std::string path = writeTemp(bad + bytesOf(keysetData("cert-v1.der")) + good, ".der");
    expectWalk(path, KEYSET_CERTIFICATE, ARG_NONE_STRING,
               {STATUS_BAD_DATA, STATUS_OK, STATUS_OK, STATUS_NOT_FOUND});
    int status = 0;
    EXPECT_EQ(
        search(path, KEYSET_CERTIFICATE, expected("cert.cn").c_str(), ARG_NONE_STRING, &status),
        expected("cert.keyid"));
    EXPECT_EQ(status, STATUS_OK);
    std::remove(path.c_str());
}

// Two private keys in one file, the first with a p that does not divide n: any private key
// answers to a name, and the search passes over the damaged one to the next.
TEST(KeysetWalk, PrivateKeyThatDoesNotLoad) {
    BIO* in = BIO_new_file(TESSERA_TEST_DATA "/keyfiles/pkcs8.pem", "r");
    ASSERT_NE(in, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_NE(key, nullptr);
    unsigned char* out = nullptr;
    const int length = i2d_PrivateKey(key, &out);
    ASSERT_GT(length, 0);
    const std::string good(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    BIGNUM* prime = rsaNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    const std::string bad = withNumberChanged(good, prime, 2);
    BN_free(prime);
    int keyId = 0;
    std::string goodId;
    {
        const std::string one = writeTemp(good, ".der");
        goodId = search(one, KEYSET_CERTIFICATE, KEYSET_GET_FIRST, nullptr, &keyId);
        ASSERT_EQ(keyId, STATUS_OK);
        std::remove(one.c_str());
    }
    EVP_PKEY_free(key);
    const std::string path = writeTemp(bad + good, ".der");
    expectWalk(path, KEYSET_CERTIFICATE, nullptr, {STATUS_BAD_DATA, STATUS_OK, STATUS_NOT_FOUND});
    int status = 0;
    EXPECT_EQ(search(path, KEYSET_CERTIFICATE, "any name", nullptr, &status), goodId);
    EXPECT_EQ(status, STATUS_OK);
    const std::string alone = writeTemp(bad, ".der");
    EXPECT_EQ(search(alone, KEYSET_CERTIFICATE, "any name", nullptr, &status), "");
    EXPECT_EQ(status, STATUS_BAD_DATA);
    std::remove(path.c_str());
    std::remove(alone.c_str());
}

// ---------------------------------------------------------------------------------------------
// Database keysets: a row that does not load among rows that do.

class DatabaseWalk : public ::testing::TestWithParam<TestDataSource> {
  protected:
    void SetUp() override {
        settings_.table = "tessera_walk_keys";
        settings_.loginTimeout = 5;
        settings_.queryTimeout = 5;
        const TestDataSource& s = GetParam();
        ASSERT_EQ(cryptKeysetOpenDatabase(&keyset_, s.name.c_str(), KEYSET_OPTION_READWRITE,
                                          s.user.empty() ? ARG_NONE_STRING : s.user.c_str(),
                                          s.password.empty() ? ARG_NONE_STRING : s.password.c_str(),
                                          &settings_),
                  STATUS_OK);
        raw("DROP TABLE IF EXISTS tessera_walk_keys");
        ASSERT_EQ(cryptKeysetCreateTable(keyset_), STATUS_OK);
    }
    void TearDown() override {
        raw("DROP TABLE IF EXISTS tessera_walk_keys");
        EXPECT_EQ(cryptKeysetClose(keyset_), STATUS_OK);
    }
    // Straight through the keyset's statement handle, as another program sharing the table.
    bool raw(const std::string& sql) {
        KeysetRecord* k = nullptr;
        EXPECT_EQ(resolveKeyset(keyset_, &k), STATUS_OK);
        auto* statement = static_cast<HSTMT>(k->odbcStatement);
        (void)SQLFreeStmt(statement, SQL_CLOSE);
        const SQLRETURN r = SQLExecDirect(
            statement, const_cast<SQLCHAR*>(reinterpret_cast<const SQLCHAR*>(sql.c_str())),
            SQL_NTS);
        (void)SQLFreeStmt(statement, SQL_CLOSE);
        return SQL_SUCCEEDED(r);
    }
    KeysetDatabaseSettings settings_ = {};
    int keyset_ = 0;
};

// The keyring's keys stored under one shared word in their labels; then the row that comes
// first in the walk's order (by identifier) is damaged. The walk reports it once and ends; a
// search by the shared word finds the next row in that order.
TEST_P(DatabaseWalk, RowThatDoesNotLoad) {
    Keyring ring(keysetData("pubring.pgp"));
    std::vector<std::string> ids;
    for (const char* r = KEYSET_GET_FIRST;; r = KEYSET_GET_NEXT) {
        int context = 0;
        const int status = ring.get(r, ARG_NONE_STRING, &context);
        if (status == STATUS_UNSUPPORTED_KEY) continue; // a version-4 key of another kind
        if (status != STATUS_OK) break;
        ids.push_back(contextKeyId(context));
        const std::string label = "shared " + std::to_string(ids.size());
        EXPECT_EQ(cryptKeysetAddPublicKey(keyset_, context, label.c_str()), STATUS_OK);
        cryptDestroyContext(context);
    }
    ASSERT_GE(ids.size(), 3u);
    std::sort(ids.begin(), ids.end());
    ASSERT_TRUE(
        raw("UPDATE tessera_walk_keys SET key_data = 'zz' WHERE key_id = '" + ids[0] + "'"));

    std::vector<int> statuses;
    std::vector<std::string> walked;
    for (const char* r = KEYSET_GET_FIRST; statuses.size() < 64; r = KEYSET_GET_NEXT) {
        int context = 0;
        statuses.push_back(cryptGetKeyEx(keyset_, &context, r, ARG_NONE_STRING));
        if (context != 0) {
            walked.push_back(contextKeyId(context));
            cryptDestroyContext(context);
        }
        if (statuses.back() == STATUS_NOT_FOUND) break;
    }
    std::vector<int> expectedStatuses(ids.size() + 1, STATUS_OK);
    expectedStatuses.front() = STATUS_BAD_DATA;
    expectedStatuses.back() = STATUS_NOT_FOUND;
    EXPECT_EQ(show(statuses), show(expectedStatuses));
    EXPECT_EQ(walked, std::vector<std::string>(ids.begin() + 1, ids.end()));

    int context = 0;
    ASSERT_EQ(cryptGetKeyEx(keyset_, &context, "shared", ARG_NONE_STRING), STATUS_OK);
    EXPECT_EQ(contextKeyId(context), ids[1]);
    cryptDestroyContext(context);
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseWalk, ::testing::ValuesIn(testDataSources()),
                         [](const ::testing::TestParamInfo<TestDataSource>& p) {
                             return p.param.backend;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DatabaseWalk);

} // namespace
