// tests/database_test.cpp: database keysets that keep public keys in a table, on every data
// source of the run (SQLite always; PostgreSQL and MariaDB when scripts/dbservers.sh runs them).
#include "keysets/keysets.h"
#include "pkc_support.h"
#include "support/child_process.h"
#include "support/odbc_fixture.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using pkctest::Bytes;

const char* user(const TestDataSource& s) {
    return s.user.empty() ? ARG_NONE_STRING : s.user.c_str();
}
const char* password(const TestDataSource& s) {
    return s.password.empty() ? ARG_NONE_STRING : s.password.c_str();
}

// The public keys of the keyring fixture, as contexts, in file order.
std::vector<int> keyringKeys() {
    std::vector<int> keys;
    int ring = 0;
    EXPECT_EQ(cryptExtKeysetOpen(&ring, TESSERA_TEST_DATA "/keysets/pubring.pgp", KEYSET_KEYRING),
              STATUS_OK);
    int context = 0;
    for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT) {
        const int status = cryptGetKeyEx(ring, &context, request, ARG_NONE_STRING);
        if (status == STATUS_UNSUPPORTED_KEY) continue; // a version-4 key of another kind
        if (status != STATUS_OK) break;
        keys.push_back(context);
    }
    EXPECT_EQ(cryptKeysetClose(ring), STATUS_OK);
    EXPECT_GE(keys.size(), 3u);
    return keys;
}

// A public RSA key of `bits` with a made-up modulus: enough for storing and finding.
int madeUpKey(int bits, std::uint32_t seed) {
    auto record = std::make_unique<PkcComponents>();
    std::memset(record.get(), 0, sizeof *record);
    record->isPublicKey = 1;
    const int bytes = bits / 8;
    std::uint32_t x = seed * 2654435761u + 1;
    for (int i = 0; i < bytes; ++i) {
        x = x * 1664525u + 1013904223u;
        record->components[0].value[i] = static_cast<std::uint8_t>(x >> 24);
    }
    record->components[0].value[0] |= 0x80;
    record->components[0].value[bytes - 1] |= 1;
    record->components[0].bitLength = bits;
    record->components[1].value[0] = 1;
    record->components[1].value[1] = 0;
    record->components[1].value[2] = 1;
    record->components[1].bitLength = 17;
    int context = pkctest::createPkc(ALGO_RSA);
    EXPECT_EQ(cryptLoadContext(context, record.get(), ARG_NONE), STATUS_OK);
    return context;
}

Bytes keyIdOf(int context) {
    return pkctest::keyIdOf(context);
}

std::string labelOf(int context) {
    int bits = 0;
    char label[256];
    EXPECT_EQ(cryptQueryKeyDetails(context, &bits, label, sizeof label), STATUS_OK);
    return label;
}

class Database : public ::testing::TestWithParam<TestDataSource> {
  protected:
    void SetUp() override {
        settings_.table = table_.c_str();
        settings_.loginTimeout = 5;
        settings_.queryTimeout = 5;
        ASSERT_EQ(open(&writer_, KEYSET_OPTION_READWRITE), STATUS_OK);
        dropTable();
        ASSERT_EQ(cryptKeysetCreateTable(writer_), STATUS_OK);
    }
    void TearDown() override {
        if (writer_ != 0) {
            dropTable();
            EXPECT_EQ(cryptKeysetClose(writer_), STATUS_OK);
        }
    }
    int open(int* keyset, int options) {
        const TestDataSource& s = GetParam();
        return cryptKeysetOpenDatabase(keyset, s.name.c_str(), options, user(s), password(s),
                                       &settings_);
    }
    // Straight through the keyset's own statement handle: what the library never does itself.
    SQLRETURN rawSql(int keyset, const std::string& sql) {
        KeysetRecord* k = nullptr;
        EXPECT_EQ(resolveKeyset(keyset, &k), STATUS_OK);
        auto* statement = static_cast<HSTMT>(k->odbcStatement);
        (void)SQLFreeStmt(statement, SQL_CLOSE);
        const SQLRETURN r = SQLExecDirect(
            statement, const_cast<SQLCHAR*>(reinterpret_cast<const SQLCHAR*>(sql.c_str())),
            SQL_NTS);
        (void)SQLFreeStmt(statement, SQL_CLOSE);
        return r;
    }
    void dropTable() { (void)rawSql(writer_, "DROP TABLE IF EXISTS " + table_); }
    long rows() {
        KeysetRecord* k = nullptr;
        EXPECT_EQ(resolveKeyset(writer_, &k), STATUS_OK);
        long n = -1;
        EXPECT_EQ(sqlExecute(k, ("SELECT COUNT(*) FROM " + table_).c_str(), nullptr, 0, nullptr),
                  STATUS_OK);
        EXPECT_EQ(sqlFetch(k), 1);
        EXPECT_EQ(sqlColumnInteger(k, 1, &n), STATUS_OK);
        sqlClose(k);
        return n;
    }

    std::string table_ = "tessera_test_keys";
    KeysetDatabaseSettings settings_ = {};
    int writer_ = 0;
};

TEST_P(Database, StoresFindsIteratesAndDeletesPublicKeys) {
    std::vector<int> keys = keyringKeys();
    for (int key : keys) EXPECT_EQ(cryptKeysetAddPublicKey(writer_, key, nullptr), STATUS_OK);
    EXPECT_EQ(rows(), static_cast<long>(keys.size()));
    EXPECT_EQ(cryptKeysetAddPublicKey(writer_, keys[0], "again"), STATUS_DUPLICATE);

    int reader = 0;
    ASSERT_EQ(open(&reader, 0), STATUS_OK);
    // By name: a case-insensitive substring of the label, as in the other keysets.
    int found = 0;
    ASSERT_EQ(cryptGetKeyEx(reader, &found, "BOB BUILDER", ARG_NONE_STRING), STATUS_OK);
    EXPECT_EQ(labelOf(found), "Bob Builder <bob@example.org>");
    (void)cryptDestroyContext(found);
    // A name asks the whole table, whatever the request before it found.
    ASSERT_EQ(cryptGetKeyEx(reader, &found, "bob@", ARG_NONE_STRING), STATUS_OK);
    (void)cryptDestroyContext(found);
    EXPECT_EQ(cryptGetKeyEx(reader, &found, "nobody", ARG_NONE_STRING), STATUS_NOT_FOUND);
    EXPECT_EQ(found, 0);
    // Private keys are never stored.
    EXPECT_EQ(cryptGetKeyEx(reader, &found, "bob", nullptr), STATUS_NOT_FOUND);

    // First and next visit every key once, in key-identifier order, then report the end.
    std::vector<Bytes> seen;
    for (const char* r = KEYSET_GET_FIRST;
         cryptGetKeyEx(reader, &found, r, ARG_NONE_STRING) == STATUS_OK; r = KEYSET_GET_NEXT) {
        seen.push_back(keyIdOf(found));
        (void)cryptDestroyContext(found);
    }
    ASSERT_EQ(seen.size(), keys.size());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(cryptGetKeyEx(reader, &found, KEYSET_GET_NEXT, ARG_NONE_STRING), STATUS_NOT_FOUND);

    // By the key identifier a signature object names: the same key, numbers and all.
    const Bytes id = keyIdOf(keys[1]);
    KeysetRecord* k = nullptr;
    ASSERT_EQ(resolveKeyset(reader, &k), STATUS_OK);
    KeyRequest byId = {};
    byId.name = id.data();
    byId.nameLength = static_cast<int>(id.size());
    byId.byKeyId = 1;
    byId.publicOnly = 1;
    ASSERT_EQ(lookupKey(k, &byId, &found), STATUS_OK);
    EXPECT_EQ(keyIdOf(found), id);
    EXPECT_EQ(labelOf(found), labelOf(keys[1]));
    (void)cryptDestroyContext(found);

    // Deleting: by identifier, then by whole label (any letter case); a second time finds none.
    EXPECT_EQ(cryptKeysetDeleteKey(writer_, id.data(), static_cast<int>(id.size())), STATUS_OK);
    EXPECT_EQ(cryptKeysetDeleteKey(writer_, id.data(), static_cast<int>(id.size())),
              STATUS_NOT_FOUND);
    EXPECT_EQ(lookupKey(k, &byId, &found), STATUS_NOT_FOUND);
    EXPECT_EQ(cryptKeysetDeleteLabel(writer_, "bob builder <BOB@example.org>"), STATUS_OK);
    EXPECT_EQ(cryptKeysetDeleteLabel(writer_, "bob builder <BOB@example.org>"), STATUS_NOT_FOUND);
    EXPECT_EQ(cryptKeysetDeleteLabel(writer_, "Bob"), STATUS_NOT_FOUND); // no substring deletes
    EXPECT_EQ(rows(), static_cast<long>(keys.size()) - 2);
    EXPECT_EQ(cryptKeysetClose(reader), STATUS_OK);
    for (int key : keys) (void)cryptDestroyContext(key);
}

TEST_P(Database, StoresCertificates) {
    std::vector<int> keys = keyringKeys();
    int certificate = 0;
    ASSERT_EQ(cryptCreateCert(&certificate, keys[0]), STATUS_OK);
    EXPECT_EQ(cryptKeysetAddCertificate(writer_, certificate, nullptr), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptKeysetAddCertificate(writer_, certificate, "From a certificate"), STATUS_OK);
    EXPECT_EQ(cryptKeysetAddCertificate(writer_, certificate, "twice"), STATUS_DUPLICATE);
    EXPECT_EQ(cryptKeysetAddCertificate(writer_, certificate + 2, "x"), STATUS_BAD_ARG2);
    int found = 0;
    ASSERT_EQ(cryptGetKeyEx(writer_, &found, "certificate", ARG_NONE_STRING), STATUS_OK);
    EXPECT_EQ(keyIdOf(found), keyIdOf(keys[0]));
    (void)cryptDestroyContext(found);
    (void)cryptDestroyCert(certificate);
    for (int key : keys) (void)cryptDestroyContext(key);
}

// A key of the largest size the library takes is stored and comes back whole.
TEST_P(Database, StoresKeysOfTheLargestSize) {
    int file = 0, key = 0;
    ASSERT_EQ(
        cryptExtKeysetOpen(&file, TESSERA_TEST_DATA "/largekeys/rsa8192.pem", KEYSET_CERTIFICATE),
        STATUS_OK);
    ASSERT_EQ(cryptGetKeyEx(file, &key, KEYSET_GET_FIRST, ARG_NONE_STRING), STATUS_OK);
    (void)cryptKeysetClose(file);
    ASSERT_EQ(cryptKeysetAddPublicKey(writer_, key, "largest"), STATUS_OK);
    int found = 0, bits = 0;
    ASSERT_EQ(cryptGetKeyEx(writer_, &found, "largest", ARG_NONE_STRING), STATUS_OK);
    EXPECT_EQ(keyIdOf(found), keyIdOf(key));
    EXPECT_EQ(cryptQueryKeyDetails(found, &bits, nullptr, 0), STATUS_OK);
    EXPECT_EQ(bits, 8192);
    (void)cryptDestroyContext(found);
    (void)cryptDestroyContext(key);
}

// Caller text is data, never SQL: quotes, comment markers and LIKE's pattern characters are
// stored and matched as themselves.
TEST_P(Database, CallerTextNeverBecomesSql) {
    const int a = madeUpKey(1024, 1), b = madeUpKey(1024, 2);
    const char* hostile = "x'); DROP TABLE tessera_test_keys; -- 100% _done_ \"q\" \\";
    ASSERT_EQ(cryptKeysetAddPublicKey(writer_, a, hostile), STATUS_OK);
    ASSERT_EQ(cryptKeysetAddPublicKey(writer_, b, "axxb"), STATUS_OK);
    EXPECT_EQ(rows(), 2);
    int found = 0;
    ASSERT_EQ(cryptGetKeyEx(writer_, &found, "100% _DONE_", ARG_NONE_STRING), STATUS_OK);
    EXPECT_EQ(labelOf(found), hostile);
    (void)cryptDestroyContext(found);
    for (const char* pattern : {"a%b", "a__b", "%", "_"})
        EXPECT_EQ(cryptGetKeyEx(writer_, &found, pattern, ARG_NONE_STRING),
                  std::strchr(hostile, pattern[0]) != nullptr && pattern[1] == 0 ? STATUS_OK
                                                                                 : STATUS_NOT_FOUND)
            << pattern;
    (void)cryptDestroyContext(found);
    (void)cryptDestroyContext(a);
    (void)cryptDestroyContext(b);
}

// A read-only keyset writes nothing: the library refuses first, and the session itself is
// read-only on every server, so even SQL that bypasses the library is refused.
TEST_P(Database, ReadOnlyKeysetsRefuseWrites) {
    const int key = madeUpKey(1024, 3);
    ASSERT_EQ(cryptKeysetAddPublicKey(writer_, key, "present"), STATUS_OK);
    int reader = 0;
    ASSERT_EQ(open(&reader, 0), STATUS_OK);
    const Bytes id = keyIdOf(key);
    EXPECT_EQ(cryptKeysetCreateTable(reader), STATUS_READ_ONLY);
    EXPECT_EQ(cryptKeysetAddPublicKey(reader, key, "other"), STATUS_READ_ONLY);
    EXPECT_EQ(cryptKeysetDeleteKey(reader, id.data(), static_cast<int>(id.size())),
              STATUS_READ_ONLY);
    EXPECT_EQ(cryptKeysetDeleteLabel(reader, "present"), STATUS_READ_ONLY);
    EXPECT_FALSE(SQL_SUCCEEDED(rawSql(reader, "DELETE FROM " + table_)));
    EXPECT_EQ(rows(), 1);
    int found = 0;
    EXPECT_EQ(cryptGetKeyEx(reader, &found, "present", ARG_NONE_STRING), STATUS_OK);
    (void)cryptDestroyContext(found);
    EXPECT_EQ(cryptKeysetClose(reader), STATUS_OK);
    (void)cryptDestroyContext(key);
}

// The table is made only when asked: adding to a keyset without one fails.
TEST_P(Database, TableIsCreatedOnlyWhenAsked) {
    dropTable();
    const int key = madeUpKey(1024, 4);
    EXPECT_EQ(cryptKeysetAddPublicKey(writer_, key, "k"), STATUS_ERROR);
    int found = 0;
    EXPECT_EQ(cryptGetKeyEx(writer_, &found, "k", ARG_NONE_STRING), STATUS_ERROR);
    EXPECT_EQ(cryptKeysetCreateTable(writer_), STATUS_OK);
    EXPECT_EQ(cryptKeysetCreateTable(writer_), STATUS_OK); // already there: nothing changes
    EXPECT_EQ(cryptKeysetAddPublicKey(writer_, key, "k"), STATUS_OK);
    (void)cryptDestroyContext(key);
}

// A row whose stored key does not hash to its identifier is refused, not loaded under it.
TEST_P(Database, RowsAreCheckedAgainstTheirIdentifier) {
    const int a = madeUpKey(1024, 5), b = madeUpKey(1024, 6);
    ASSERT_EQ(cryptKeysetAddPublicKey(writer_, a, "first"), STATUS_OK);
    ASSERT_EQ(cryptKeysetAddPublicKey(writer_, b, "second"), STATUS_OK);
    ASSERT_TRUE(SQL_SUCCEEDED(
        rawSql(writer_, "UPDATE " + table_ +
                            " SET key_data = (SELECT key_data FROM (SELECT key_data FROM " +
                            table_ + " WHERE label = 'second') AS other) WHERE label = 'first'")));
    int found = 0;
    EXPECT_EQ(cryptGetKeyEx(writer_, &found, "first", ARG_NONE_STRING), STATUS_BAD_DATA);
    EXPECT_EQ(found, 0);
    ASSERT_TRUE(SQL_SUCCEEDED(
        rawSql(writer_, "UPDATE " + table_ + " SET key_data = 'zz' WHERE label = 'second'")));
    EXPECT_EQ(cryptGetKeyEx(writer_, &found, "second", ARG_NONE_STRING), STATUS_BAD_DATA);
    (void)cryptDestroyContext(a);
    (void)cryptDestroyContext(b);
}

// EC, X25519 and Ed25519 keys are kept as their SubjectPublicKeyInfo: stored, found by name, by
// identifier and in the walk, and back as the same key (its signatures check, it is a recipient),
// with the row's key checked against its identifier as for RSA.
TEST_P(Database, StoresEcAndCurveKeys) {
    struct Made {
        const char* label;
        int algorithm, size, readAs;
    } made[] = {{"ec two five six", ALGO_ECDSA, 256, ALGO_ECDSA},
                {"ec three eight four", ALGO_ECDH, 384, ALGO_ECDSA},
                {"montgomery", ALGO_X25519, ARG_DEFAULT, ALGO_X25519},
                {"edwards", ALGO_ED25519, ARG_DEFAULT, ALGO_ED25519}};
    std::vector<int> keys;
    for (const Made& m : made) {
        const int key = pkctest::createPkc(m.algorithm);
        ASSERT_EQ(cryptGenerateContextEx(key, m.size), STATUS_OK);
        ASSERT_EQ(cryptKeysetAddPublicKey(writer_, key, m.label), STATUS_OK) << m.label;
        keys.push_back(key);
    }
    EXPECT_EQ(cryptKeysetAddPublicKey(writer_, keys[0], "again"), STATUS_DUPLICATE);
    EXPECT_EQ(rows(), 4);
    int reader = 0;
    ASSERT_EQ(open(&reader, 0), STATUS_OK);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        int found = 0;
        ASSERT_EQ(cryptGetKeyEx(reader, &found, made[i].label, ARG_NONE_STRING), STATUS_OK)
            << made[i].label;
        QueryInfo q;
        ASSERT_EQ(cryptQueryContext(found, &q), STATUS_OK);
        EXPECT_EQ(q.algorithm, made[i].readAs);
        EXPECT_EQ(keyIdOf(found), keyIdOf(keys[i])) << made[i].label;
        EXPECT_EQ(labelOf(found), made[i].label);
        if (made[i].algorithm == ALGO_ECDSA || made[i].algorithm == ALGO_ED25519) {
            std::uint8_t signature[128];
            int length = sizeof signature;
            ASSERT_EQ(cryptCreateSignatureRaw(signature, &length, keys[i], nullptr, "m", 1),
                      STATUS_OK);
            EXPECT_EQ(cryptCheckSignatureRaw(signature, length, found, nullptr, "m", 1), STATUS_OK);
        } else {
            // The stored key as a recipient: its private original opens the object.
            int session = 0, opened = 0;
            ASSERT_EQ(cryptCreateContextEx(&session, ALGO_AES, MODE_CBC, ARG_NO_PARAMETER),
                      STATUS_OK);
            ASSERT_EQ(cryptGenerateContextEx(session, 32), STATUS_OK);
            Bytes object(512);
            int length = 0;
            ASSERT_EQ(cryptExportKey(object.data(), &length, found, session), STATUS_OK);
            EXPECT_EQ(cryptImportKeyBounded(object.data(), length, keys[i], &opened), STATUS_OK);
            (void)cryptDestroyContext(opened);
            (void)cryptDestroyContext(session);
        }
        // By the identifier too.
        const Bytes id = keyIdOf(keys[i]);
        KeysetRecord* k = nullptr;
        ASSERT_EQ(resolveKeyset(reader, &k), STATUS_OK);
        KeyRequest byId = {};
        byId.name = id.data();
        byId.nameLength = static_cast<int>(id.size());
        byId.byKeyId = 1;
        byId.publicOnly = 1;
        int again = 0;
        EXPECT_EQ(lookupKey(k, &byId, &again), STATUS_OK);
        (void)cryptDestroyContext(again);
        (void)cryptDestroyContext(found);
    }
    // An X.509 certificate with an EC subject key (the fuzz seed made by openssl).
    FILE* f = std::fopen(TESSERA_TEST_DATA "/eckeys/p384-cert.der", "rb");
    ASSERT_NE(f, nullptr);
    Bytes der(4096);
    der.resize(std::fread(der.data(), 1, der.size(), f));
    std::fclose(f);
    int certificate = 0;
    ASSERT_EQ(cryptImportCertBounded(der.data(), static_cast<int>(der.size()), &certificate),
              STATUS_OK);
    ASSERT_EQ(cryptKeysetAddCertificate(writer_, certificate, "ec certificate"), STATUS_OK);
    (void)cryptDestroyCert(certificate);
    int fromCertificate = 0, fromFile = 0, file = 0;
    ASSERT_EQ(cryptGetKeyEx(reader, &fromCertificate, "ec certificate", ARG_NONE_STRING),
              STATUS_OK);
    ASSERT_EQ(
        cryptExtKeysetOpen(&file, TESSERA_TEST_DATA "/eckeys/p384-cert.der", KEYSET_CERTIFICATE),
        STATUS_OK);
    ASSERT_EQ(cryptGetKeyEx(file, &fromFile, KEYSET_GET_FIRST, ARG_NONE_STRING), STATUS_OK);
    EXPECT_EQ(keyIdOf(fromCertificate), keyIdOf(fromFile));
    (void)cryptKeysetClose(file);
    (void)cryptDestroyContext(fromCertificate);
    (void)cryptDestroyContext(fromFile);
    int walked = 0, found = 0;
    for (const char* r = KEYSET_GET_FIRST;
         cryptGetKeyEx(reader, &found, r, ARG_NONE_STRING) == STATUS_OK; r = KEYSET_GET_NEXT) {
        ++walked;
        (void)cryptDestroyContext(found);
    }
    EXPECT_EQ(walked, 5);
    // Another key's SubjectPublicKeyInfo under this key's identifier is refused.
    ASSERT_TRUE(SQL_SUCCEEDED(
        rawSql(writer_,
               "UPDATE " + table_ + " SET key_data = (SELECT key_data FROM (SELECT key_data FROM " +
                   table_ + " WHERE label = 'edwards') AS other) WHERE label = 'montgomery'")));
    EXPECT_EQ(cryptGetKeyEx(reader, &found, "montgomery", ARG_NONE_STRING), STATUS_BAD_DATA);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(cryptKeysetClose(reader), STATUS_OK);
    for (int key : keys) (void)cryptDestroyContext(key);
}

TEST_P(Database, ArgumentsAndLimits) {
    const TestDataSource& s = GetParam();
    const std::string huge(KEYSET_STRING_MAX + 1, 'u');
    const std::string most(KEYSET_STRING_MAX, 'u');
    int k = 0;
    // Strings beyond what the drivers' 16-bit lengths hold never reach a driver.
    EXPECT_EQ(cryptKeysetOpenEx(&k, huge.c_str(), 0, ARG_NONE_STRING, ARG_NONE_STRING),
              STATUS_BAD_ARG2);
    EXPECT_EQ(cryptKeysetOpenEx(&k, s.name.c_str(), 0, huge.c_str(), password(s)), STATUS_BAD_ARG4);
    EXPECT_EQ(cryptKeysetOpenEx(&k, s.name.c_str(), 0, user(s), huge.c_str()), STATUS_BAD_ARG5);
    EXPECT_EQ(cryptKeysetOpenEx(&k, ARG_NONE_STRING, 0, user(s), password(s)), STATUS_BAD_ARG2);
    EXPECT_EQ(k, 0);
    for (const char* bad : {"", "1abc", "keys;drop", "a b", "t\"x", "k-eys",
                            "a123456789012345678901234567890123456789012345678901234567890123"}) {
        KeysetDatabaseSettings settings = {bad, -1, -1};
        EXPECT_EQ(cryptKeysetOpenDatabase(&k, s.name.c_str(), 0, user(s), password(s), &settings),
                  STATUS_BAD_ARG6)
            << bad;
    }
    KeysetDatabaseSettings negative = {nullptr, -2, -1};
    EXPECT_EQ(cryptKeysetOpenDatabase(&k, s.name.c_str(), 0, user(s), password(s), &negative),
              STATUS_BAD_ARG6);
    const int key = madeUpKey(1024, 7);
    EXPECT_EQ(cryptKeysetAddPublicKey(writer_, key, huge.c_str()), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptKeysetAddPublicKey(writer_, key, nullptr), STATUS_BAD_ARG3); // no label at all
    EXPECT_EQ(cryptKeysetAddPublicKey(writer_, key, ""), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptKeysetAddPublicKey(writer_, key + 2, "x"), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptKeysetAddPublicKey(writer_, key, most.c_str()), STATUS_OK);
    int found = 0;
    ASSERT_EQ(cryptGetKeyEx(writer_, &found, most.c_str(), ARG_NONE_STRING), STATUS_OK);
    (void)cryptDestroyContext(found);
    const Bytes id = keyIdOf(key);
    EXPECT_EQ(cryptKeysetDeleteKey(writer_, nullptr, 28), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptKeysetDeleteKey(writer_, id.data(), 27), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptKeysetDeleteLabel(writer_, huge.c_str()), STATUS_BAD_ARG2);
    int ring = 0;
    ASSERT_EQ(cryptExtKeysetOpen(&ring, TESSERA_TEST_DATA "/keysets/pubring.pgp", KEYSET_KEYRING),
              STATUS_OK);
    EXPECT_EQ(cryptKeysetCreateTable(ring), STATUS_BAD_ARG1); // file keysets hold no table
    EXPECT_EQ(cryptKeysetAddPublicKey(ring, key, "x"), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptKeysetClose(ring), STATUS_OK);
    (void)cryptDestroyContext(key);
}

// A server that accepts the connection and never answers ends in the login timeout.
TEST_P(Database, SilentServerEndsInTheLoginTimeout) {
    const TestDataSource& s = GetParam();
    if (s.silentName.empty()) GTEST_SKIP() << "no network for " << s.backend;
    KeysetDatabaseSettings settings = {nullptr, 1, 1};
    int k = 0;
    EXPECT_EQ(cryptKeysetOpenDatabase(&k, s.silentName.c_str(), 0, user(s), password(s), &settings),
              STATUS_KEYSET_OPEN);
    EXPECT_EQ(k, 0);
}

// A statement that cannot finish (another session holds the table locked) ends in the query
// timeout instead of holding the caller.
TEST_P(Database, BlockedStatementEndsInTheQueryTimeout) {
    const TestDataSource& s = GetParam();
    if (s.backend == "sqlite") GTEST_SKIP() << "SQLite waits on locks by its busy timeout";
    const int key = madeUpKey(1024, 11);
    ASSERT_EQ(cryptKeysetAddPublicKey(writer_, key, "locked"), STATUS_OK);
    KeysetRecord* k = nullptr;
    ASSERT_EQ(resolveKeyset(writer_, &k), STATUS_OK);
    auto* connection = static_cast<HDBC>(k->odbcConnection);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(
        connection, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(rawSql(
        writer_, s.backend == "mariadb" ? "SELECT * FROM " + table_ + " FOR UPDATE"
                                        : "LOCK TABLE " + table_ + " IN ACCESS EXCLUSIVE MODE")));
    settings_.loginTimeout = 1;
    settings_.queryTimeout = 1;
    int other = 0;
    ASSERT_EQ(open(&other, KEYSET_OPTION_READWRITE), STATUS_OK);
    const Bytes id = keyIdOf(key);
    // MariaDB's row lock blocks a delete of the row; PostgreSQL's table lock blocks every read.
    EXPECT_EQ(cryptKeysetDeleteKey(other, id.data(), static_cast<int>(id.size())), STATUS_ERROR);
    (void)SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
    (void)SQLSetConnectAttr(connection, SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    EXPECT_EQ(cryptKeysetClose(other), STATUS_OK);
    // PostgreSQL cancels the statement; MariaDB's driver only stops waiting (its connection is
    // unusable afterwards), and the server finishes the delete once the lock is gone.
    ASSERT_EQ(open(&other, KEYSET_OPTION_READWRITE), STATUS_OK);
    EXPECT_EQ(cryptKeysetDeleteKey(other, id.data(), static_cast<int>(id.size())),
              s.backend == "mariadb" ? STATUS_NOT_FOUND : STATUS_OK);
    EXPECT_EQ(cryptKeysetClose(other), STATUS_OK);
    (void)cryptDestroyContext(key);
}

// Threads and processes adding and reading at once: every key lands once, a key added by
// several at the same moment lands once with STATUS_DUPLICATE for the others.
TEST_P(Database, ConcurrentWritersKeepTheTableConsistent) {
    // The driver manager's trace is not thread-safe: the threads run in a fresh process of this
    // program, which never has it on.
    if (!testsupport::inFreshProcess("TESSERA_DB_THREADS_CHILD", "1")) return;
    constexpr int threads = 4, perThread = 10, processes = 2;
    std::atomic<int> added{0}, duplicates{0}, failures{0};
    const int shared = madeUpKey(1024, 999);
    auto work = [&](int t) {
        int k = 0;
        if (open(&k, KEYSET_OPTION_READWRITE) != STATUS_OK) {
            ++failures;
            return;
        }
        for (int i = 0; i < perThread; ++i) {
            const int key = madeUpKey(1024, static_cast<std::uint32_t>(1000 + t * 100 + i));
            if (cryptKeysetAddPublicKey(k, key, "worker") == STATUS_OK) ++added;
            int found = 0;
            if (cryptGetKeyEx(k, &found, "worker", ARG_NONE_STRING) != STATUS_OK) ++failures;
            (void)cryptDestroyContext(found);
            (void)cryptDestroyContext(key);
        }
        const int status = cryptKeysetAddPublicKey(k, shared, "shared");
        if (status == STATUS_OK)
            ++added;
        else if (status == STATUS_DUPLICATE)
            ++duplicates;
        else
            ++failures;
        (void)cryptKeysetClose(k);
    };
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            int k = 0, ok = 0;
            if (open(&k, KEYSET_OPTION_READWRITE) == STATUS_OK) {
                for (int i = 0; i < perThread; ++i) {
                    const int key = madeUpKey(1024, static_cast<std::uint32_t>(5000 + p * 100 + i));
                    ok += cryptKeysetAddPublicKey(k, key, "process") == STATUS_OK;
                }
                (void)cryptKeysetClose(k);
            }
            _exit(ok == perThread ? 0 : 1);
        }
        children.push_back(child);
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
    for (auto& t : pool) t.join();
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(duplicates.load(), threads - 1);
    EXPECT_EQ(added.load(), threads * perThread + 1);
    EXPECT_EQ(rows(), threads * perThread + processes * perThread + 1);
    (void)cryptDestroyContext(shared);
}

INSTANTIATE_TEST_SUITE_P(Backends, Database, ::testing::ValuesIn(testDataSources()),
                         [](const ::testing::TestParamInfo<TestDataSource>& p) {
                             return p.param.backend;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Database);

} // namespace
