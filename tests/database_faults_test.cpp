// tests/database_faults_test.cpp: database keysets when the server does not play along: a
// listener that never answers, a network that falls silent mid-session, a server that goes away
// and comes back, a database locked by another process; every call returns within its timeout
// and a small margin. Also labels in 4-byte UTF-8 on every server.
#include "keysets/keysets.h"
#include "pkc_support.h"
#include "support/odbc_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Generous: a loaded machine must not fail these, yet the waits they catch are far longer
// (the drivers' defaults: 20 s and more, or for ever).
constexpr double kSlack = 6.0;

const char* user(const TestDataSource& s) {
    return s.user.empty() ? ARG_NONE_STRING : s.user.c_str();
}
const char* password(const TestDataSource& s) {
    return s.password.empty() ? ARG_NONE_STRING : s.password.c_str();
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A public RSA key with a made-up modulus: enough for storing and finding.
int madeUpKey(std::uint32_t seed) {
    auto record = std::make_unique<PkcComponents>();
    std::memset(record.get(), 0, sizeof *record);
    record->isPublicKey = 1;
    std::uint32_t x = seed * 2654435761u + 7;
    for (int i = 0; i < 128; ++i) {
        x = x * 1664525u + 1013904223u;
        record->components[0].value[i] = static_cast<std::uint8_t>(x >> 24);
    }
    record->components[0].value[0] |= 0x80;
    record->components[0].value[127] |= 1;
    record->components[0].bitLength = 1024;
    record->components[1].value[0] = 1;
    record->components[1].value[2] = 1;
    record->components[1].bitLength = 17;
    const int context = pkctest::createPkc(ALGO_RSA);
    EXPECT_EQ(cryptLoadContext(context, record.get(), ARG_NONE), STATUS_OK);
    return context;
}

class DatabaseFaults : public ::testing::TestWithParam<TestDataSource> {
  protected:
    void SetUp() override {
        settings_.table = table_.c_str();
        settings_.loginTimeout = 2;
        settings_.queryTimeout = 2;
        ASSERT_EQ(open(GetParam().name, &writer_, KEYSET_OPTION_READWRITE), STATUS_OK);
        (void)drop();
        ASSERT_EQ(cryptKeysetCreateTable(writer_), STATUS_OK);
        key_ = madeUpKey(static_cast<std::uint32_t>(GetParam().name.size()));
        ASSERT_EQ(cryptKeysetAddPublicKey(writer_, key_, "present"), STATUS_OK);
    }
    void TearDown() override {
        if (GetParam().proxy != nullptr) GetParam().proxy->setMode(DatabaseProxy::Mode::forward);
        if (writer_ != 0) {
            (void)drop();
            EXPECT_EQ(cryptKeysetClose(writer_), STATUS_OK);
        }
        (void)cryptDestroyContext(key_);
    }
    int open(const std::string& name, int* keyset, int options) {
        const TestDataSource& s = GetParam();
        return cryptKeysetOpenDatabase(keyset, name.c_str(), options, user(s), password(s),
                                       &settings_);
    }
    int drop() {
        KeysetRecord* k = nullptr;
        if (resolveKeyset(writer_, &k) != STATUS_OK) return STATUS_ERROR;
        const int status =
            sqlExecute(k, ("DROP TABLE IF EXISTS " + table_).c_str(), nullptr, 0, nullptr);
        sqlClose(k);
        return status;
    }
    // A name lookup, and how long it took.
    int find(int keyset, const char* name, double* seconds) {
        const Clock::time_point start = Clock::now();
        int found = 0;
        const int status = cryptGetKeyEx(keyset, &found, name, ARG_NONE_STRING);
        *seconds = secondsSince(start);
        if (found != 0) (void)cryptDestroyContext(found);
        return status;
    }
    static void goAway(const TestDataSource& s) { s.proxy->setMode(DatabaseProxy::Mode::down); }
    double limit() const { return settings_.queryTimeout + DATABASE_DEADLINE_MARGIN + kSlack; }

    std::string table_ = "tessera_deadline_keys";
    KeysetDatabaseSettings settings_ = {};
    int writer_ = 0, key_ = 0;
};

// An open against a listener that accepts and never answers ends in the login timeout, not in
// the (here much longer) query timeout.
TEST_P(DatabaseFaults, SilentListenerEndsInTheLoginTimeout) {
    const TestDataSource& s = GetParam();
    if (s.silentName.empty()) GTEST_SKIP() << "no network for " << s.backend;
    settings_.loginTimeout = 1;
    settings_.queryTimeout = 30;
    int k = 0;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(open(s.silentName, &k, 0), STATUS_KEYSET_OPEN);
    EXPECT_LT(secondsSince(start), 1 + DATABASE_DEADLINE_MARGIN + kSlack);
    EXPECT_EQ(k, 0);
}

// The network falls silent under an open keyset: each call gives up at its deadline, closing
// does not wait longer, and once the network is back the same keyset reconnects.
TEST_P(DatabaseFaults, SilentNetworkMidSession) {
    const TestDataSource& s = GetParam();
    if (s.proxy == nullptr) GTEST_SKIP() << "no network for " << s.backend;
    int k = 0, other = 0;
    ASSERT_EQ(open(s.proxyName, &k, 0), STATUS_OK);
    ASSERT_EQ(open(s.proxyName, &other, 0), STATUS_OK);
    double seconds = 0;
    ASSERT_EQ(find(k, "present", &seconds), STATUS_OK);
    s.proxy->setMode(DatabaseProxy::Mode::silent);
    EXPECT_EQ(find(k, "present", &seconds), STATUS_ERROR);
    EXPECT_LT(seconds, limit());
    // An open against the silent network ends in the login timeout.
    int never = 0;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(open(s.proxyName, &never, 0), STATUS_KEYSET_OPEN);
    EXPECT_LT(secondsSince(start), settings_.loginTimeout + DATABASE_DEADLINE_MARGIN + kSlack);
    // A keyset that was idle while the network went silent: its close is bounded too.
    start = Clock::now();
    EXPECT_EQ(cryptKeysetClose(other), STATUS_OK);
    EXPECT_LT(secondsSince(start), limit());
    s.proxy->setMode(DatabaseProxy::Mode::forward);
    EXPECT_EQ(find(k, "present", &seconds), STATUS_OK);
    // Silent again, then closed in the middle of it.
    s.proxy->setMode(DatabaseProxy::Mode::silent);
    EXPECT_EQ(find(k, "present", &seconds), STATUS_ERROR);
    start = Clock::now();
    EXPECT_EQ(cryptKeysetClose(k), STATUS_OK);
    EXPECT_LT(secondsSince(start), limit());
}

// The server goes away (every connection cut, new ones refused) and comes back: calls fail
// quickly while it is away, and the keyset reconnects on the next call once it is back, also
// when no call noticed it was gone.
TEST_P(DatabaseFaults, ServerThatWentAwayAndCameBackIsReconnected) {
    const TestDataSource& s = GetParam();
    if (s.proxy == nullptr) GTEST_SKIP() << "no network for " << s.backend;
    int k = 0;
    ASSERT_EQ(open(s.proxyName, &k, 0), STATUS_OK);
    double seconds = 0;
    ASSERT_EQ(find(k, "present", &seconds), STATUS_OK);
    goAway(s);
    EXPECT_EQ(find(k, "present", &seconds), STATUS_ERROR);
    EXPECT_LT(seconds, limit());
    EXPECT_EQ(find(k, "present", &seconds), STATUS_ERROR); // still away: a new connection fails
    s.proxy->setMode(DatabaseProxy::Mode::forward);
    EXPECT_EQ(find(k, "present", &seconds), STATUS_OK);
    // Away and back between two calls.
    goAway(s);
    s.proxy->setMode(DatabaseProxy::Mode::forward);
    EXPECT_EQ(find(k, "present", &seconds), STATUS_OK);
    const int key = madeUpKey(77);
    int writer = 0;
    ASSERT_EQ(open(s.proxyName, &writer, KEYSET_OPTION_READWRITE), STATUS_OK);
    goAway(s);
    EXPECT_EQ(cryptKeysetAddPublicKey(writer, key, "added after a restart"), STATUS_ERROR);
    s.proxy->setMode(DatabaseProxy::Mode::forward);
    EXPECT_EQ(cryptKeysetAddPublicKey(writer, key, "added after a restart"), STATUS_OK);
    EXPECT_EQ(cryptKeysetClose(writer), STATUS_OK);
    EXPECT_EQ(cryptKeysetClose(k), STATUS_OK);
    (void)cryptDestroyContext(key);
}

// Another process holds the SQLite database locked: opening, adding and finding each end in
// their timeouts (not the driver's own busy timeout), and work again once the lock is gone.
TEST_P(DatabaseFaults, LockHeldByAnotherProcessEndsInTheTimeouts) {
    const TestDataSource& s = GetParam();
    if (s.backend != "sqlite") GTEST_SKIP() << "locks of the networked servers: database_test";
    int k = 0;
    ASSERT_EQ(open(s.name, &k, KEYSET_OPTION_READWRITE), STATUS_OK);
    const std::string holder = "exec python3 -c \"import sqlite3, sys; c = sqlite3.connect('" +
                               sqliteDatabasePath() +
                               "', isolation_level=None); c.execute('BEGIN EXCLUSIVE'); "
                               "print('locked', flush=True); sys.stdin.read()\"";
    FILE* lock = popen(holder.c_str(), "w");
    ASSERT_NE(lock, nullptr);
    // popen gives no way to read the child's output while writing to it: wait until a write
    // is refused instead.
    const int key = madeUpKey(99), probeKey = madeUpKey(98);
    settings_.queryTimeout = 1;
    settings_.loginTimeout = 1;
    bool locked = false;
    for (int i = 0; i < 500 && !locked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int probe = 0;
        if (open(s.name, &probe, KEYSET_OPTION_READWRITE) != STATUS_OK) {
            locked = true;
        } else {
            // Added once, then a duplicate, until the lock refuses it.
            locked = cryptKeysetAddPublicKey(probe, probeKey, "probe") == STATUS_ERROR;
            (void)cryptKeysetClose(probe);
        }
    }
    ASSERT_TRUE(locked) << "the other process never took the lock";
    Clock::time_point start = Clock::now();
    int opened = 0;
    const int status = open(s.name, &opened, KEYSET_OPTION_READWRITE);
    EXPECT_LT(secondsSince(start), 1 + DATABASE_DEADLINE_MARGIN + kSlack);
    if (status == STATUS_OK) {
        start = Clock::now();
        EXPECT_EQ(cryptKeysetAddPublicKey(opened, key, "locked out"), STATUS_ERROR);
        EXPECT_LT(secondsSince(start), 1 + DATABASE_DEADLINE_MARGIN + kSlack);
        EXPECT_EQ(cryptKeysetClose(opened), STATUS_OK);
    } else {
        EXPECT_EQ(status, STATUS_KEYSET_OPEN);
    }
    // The keyset opened before the lock, with a 2 s query timeout.
    start = Clock::now();
    EXPECT_EQ(cryptKeysetAddPublicKey(k, key, "locked out"), STATUS_ERROR);
    EXPECT_LT(secondsSince(start), limit());
    double seconds = 0;
    EXPECT_EQ(find(k, "present", &seconds), STATUS_ERROR);
    EXPECT_LT(seconds, limit());
    pclose(lock); // end of its input: the holder exits and the lock goes
    EXPECT_EQ(cryptKeysetAddPublicKey(k, key, "after the lock"), STATUS_OK);
    EXPECT_EQ(find(k, "after the lock", &seconds), STATUS_OK);
    EXPECT_EQ(cryptKeysetClose(k), STATUS_OK);
    (void)cryptDestroyContext(key);
    (void)cryptDestroyContext(probeKey);
}

// Labels with characters outside the Basic Multilingual Plane are stored, found and come back
// byte for byte (MariaDB's table and connection are utf8mb4 whatever the server's default).
TEST_P(DatabaseFaults, FourByteUtf8Labels) {
    const int key = madeUpKey(1234);
    const char* label = "Zo\xc3\xab \xf0\x9f\xa6\x8a <fox@example.org>"; // U+00EB, U+1F98A
    ASSERT_EQ(cryptKeysetAddPublicKey(writer_, key, label), STATUS_OK);
    int found = 0, bits = 0;
    ASSERT_EQ(cryptGetKeyEx(writer_, &found, "\xf0\x9f\xa6\x8a", ARG_NONE_STRING), STATUS_OK);
    char back[256] = "";
    EXPECT_EQ(cryptQueryKeyDetails(found, &bits, back, sizeof back), STATUS_OK);
    EXPECT_STREQ(back, label);
    (void)cryptDestroyContext(found);
    (void)cryptDestroyContext(key);
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseFaults, ::testing::ValuesIn(testDataSources()),
                         [](const ::testing::TestParamInfo<TestDataSource>& p) {
                             return p.param.backend;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DatabaseFaults);

} // namespace
