// bench/database_bench.cpp: database keysets with 10^5 keys in the table: adds per second and
// lookups by key identifier per second, on every data source of the run (SQLite always;
// PostgreSQL and MariaDB when scripts/dbservers.sh runs them and its variables are exported).
//   tessera_database_bench [KEYS]   (default 100000)
#include "keysets/keysets.h"
#include "pkc/pkc.h"
#include "support/odbc_fixture.h"

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A public RSA key with a made-up 1024-bit modulus: storing and finding need no real key.
int madeUpKey(std::uint32_t seed) {
    static PkcComponents record;
    // The record is static and reused, so what the previous key left must be cleared.
    std::memset(&record, 0, sizeof record);
    record.isPublicKey = 1;
    // The seed fixes the modulus, so each run of the benchmark stores the same keys.
    std::mt19937 random(seed);
    for (int i = 0; i < 128; ++i)
        record.components[0].value[i] = static_cast<std::uint8_t>(random());
    // Setting the top bit makes the modulus exactly 1024 bits long, in agreement with the
    // bitLength given below; the next line makes it odd, as an RSA modulus is.
    record.components[0].value[0] |= 0x80;
    record.components[0].value[127] |= 1;
    record.components[0].bitLength = 1024;
    // The public exponent 3 is binary 11, hence a bit length of 2.
    record.components[1].value[0] = 3;
    record.components[1].bitLength = 2;
    int context = 0;
    if (cryptCreateContextEx(&context, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER) != STATUS_OK ||
        cryptLoadContext(context, &record, ARG_NONE) != STATUS_OK) {
        std::fprintf(stderr, "cannot make key %u\n", seed);
        std::exit(1);
    }
    // The caller owns the returned context and has to destroy it.
    return context;
}

// Turning autocommit off opens one long transaction; turning it back on first commits what is
// pending, so the two calls must come in pairs around the work.
void autocommit(int keyset, bool on) {
    KeysetRecord* k = nullptr;
    if (resolveKeyset(keyset, &k) != STATUS_OK) std::exit(1);
    auto* connection = static_cast<HDBC>(k->odbcConnection);
    if (!on) {
        (void)SQLSetConnectAttr(connection, SQL_ATTR_AUTOCOMMIT,
                                reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
        return;
    }
    (void)SQLEndTran(SQL_HANDLE_DBC, connection, SQL_COMMIT);
    (void)SQLSetConnectAttr(connection, SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Measures one data source: drops any leftover table, creates and fills a new one, times the adds,
// then the lookups, and drops the table. A source that cannot be opened is reported and passed
// over, while most later failures end the program.
void run(const TestDataSource& s, int keys) {
    const char* user = s.user.empty() ? ARG_NONE_STRING : s.user.c_str();
    const char* password = s.password.empty() ? ARG_NONE_STRING : s.password.c_str();
    // The table name here has to match the one spelled out in the two DROP statements.
    KeysetDatabaseSettings settings = {"tessera_bench_keys", -1, 60};
    int keyset = 0;
    if (cryptKeysetOpenDatabase(&keyset, s.name.c_str(), KEYSET_OPTION_READWRITE, user, password,
                                &settings) != STATUS_OK) {
        std::printf("%-10s cannot open\n", s.backend.c_str());
        return;
    }
    {
        KeysetRecord* k = nullptr;
        (void)resolveKeyset(keyset, &k);
        (void)sqlExecute(k, "DROP TABLE IF EXISTS tessera_bench_keys", nullptr, 0, nullptr);
        sqlClose(k);
    }
    if (cryptKeysetCreateTable(keyset) != STATUS_OK) std::exit(1);
    // The fill runs in one transaction: it is set-up, not what is measured.
    std::vector<std::vector<std::uint8_t>> ids;
    autocommit(keyset, false);
    for (int i = 0; i < keys; ++i) {
        const int key = madeUpKey(static_cast<std::uint32_t>(i));
        if (cryptKeysetAddPublicKey(keyset, key, "Bench Key <bench@example.org>") != STATUS_OK)
            std::exit(1);
        // Keeps the identifier of every 97th key, starting with key 0: 1031 of them for 100000
        // keys. Key 0 is included, so any positive count leaves at least one to look up.
        if (i % 97 == 0) {
            QueryInfo q;
            (void)cryptQueryContext(key, &q);
            ids.emplace_back(q.keyId, q.keyId + q.keyIdLength);
        }
        (void)cryptDestroyContext(key);
    }
    autocommit(keyset, true);
    // Adds: each its own transaction, as a caller's add is.
    constexpr int adds = 500;
    std::vector<int> fresh;
    // All keys are made before the clock starts, so only storing is timed. Their seeds follow on
    // from the fill, from keys to keys + 499, so none repeats a seed already used.
    for (int i = 0; i < adds; ++i) fresh.push_back(madeUpKey(static_cast<std::uint32_t>(keys + i)));
    auto start = Clock::now();
    for (int key : fresh)
        if (cryptKeysetAddPublicKey(keyset, key, "Added <added@example.org>") != STATUS_OK)
            std::exit(1);
    // Taken before the contexts are destroyed, so that cost stays out of the rate. 500 adds in
    // 0.25 seconds would give 2000 per second.
    const double addRate = adds / seconds(start);
    for (int key : fresh) (void)cryptDestroyContext(key);
    // Lookups by key identifier, spread over the table.
    KeysetRecord* k = nullptr;
    (void)resolveKeyset(keyset, &k);
    constexpr int lookups = 5000;
    start = Clock::now();
    for (int i = 0; i < lookups; ++i) {
        // Cycles through the saved identifiers; with 1031 of them, 5000 lookups use each one four
        // or five times.
        const auto& id = ids[static_cast<std::size_t>(i) % ids.size()];
        KeyRequest request = {};
        // The name field carries the raw identifier bytes, not text; byKeyId says so. The bytes
        // stay in ids, which does not change during the loop.
        request.name = id.data();
        request.nameLength = static_cast<int>(id.size());
        request.byKeyId = 1;
        request.publicOnly = 1;
        int context = 0;
        // Each hit yields a new context. It is destroyed inside the timed loop, so the lookup rate
        // includes that cost.
        if (lookupKey(k, &request, &context) != STATUS_OK) std::exit(1);
        (void)cryptDestroyContext(context);
    }
    const double lookupRate = lookups / seconds(start);
    std::printf("%-10s %7d keys: %9.0f adds/s  %9.0f lookups by key identifier/s\n",
                s.backend.c_str(), keys + adds, addRate, lookupRate);
    {
        (void)sqlExecute(k, "DROP TABLE tessera_bench_keys", nullptr, 0, nullptr);
        sqlClose(k);
    }
    (void)cryptKeysetClose(keyset);
}

} // namespace

int main(int argc, char** argv) {
    const int keys = argc > 1 ? std::atoi(argv[1]) : 100000;
    (void)cryptInit();
    for (const TestDataSource& s : testDataSources()) run(s, keys);
    return 0;
}
