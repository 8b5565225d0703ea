// tests/support/odbc_fixture.h: a private ODBC set-up for tests: data sources defined in
// temporary odbcinst.ini/odbc.ini files that unixODBC is pointed at through its environment.
// SQLite is always there (when its driver is installed); PostgreSQL and MariaDB join when
// scripts/dbservers.sh has started them and their variables are in the environment.
#pragma once

#include "db_proxy.h"

#include <ostream>
#include <string>
#include <vector>

// Writes the two files under a fresh temporary directory, points ODBCSYSINI and ODBCINI at them
// and returns the SQLite data source name; an empty string (with `why` set) when no SQLite
// driver is installed.
std::string setUpSqliteDataSource(std::string* why);

// The driver manager's trace file for the data sources (valid after the set-up).
std::string odbcTracePath();

// One data source the database keyset tests run on.
struct TestDataSource {
    std::string backend;    // "sqlite", "postgresql", "mariadb"
    std::string name;       // the data source name
    std::string silentName; // the same driver pointed at a port that accepts and never answers
    std::string user;       // ARG_NONE_STRING is used when empty
    std::string password;
    std::string proxyName;          // the same server through a relay the test controls
    DatabaseProxy* proxy = nullptr; // that relay (networked servers only)
};

// The SQLite data source's database file (valid after the set-up).
std::string sqliteDatabasePath();

// Test names and failure messages show the backend: the test framework's fallback would dump the
// record's bytes, strings' storage included, which memcheck reports as uninitialised reads.
inline void PrintTo(const TestDataSource& source, std::ostream* out) {
    *out << source.backend;
}
// Every data source available in this run (SQLite first).
const std::vector<TestDataSource>& testDataSources();
