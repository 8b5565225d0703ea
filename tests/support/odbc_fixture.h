// tests/support/odbc_fixture.h: a private ODBC set-up for tests: a SQLite data source defined in
// temporary odbcinst.ini/odbc.ini files that unixODBC is pointed at through its environment.
#pragma once

#include <string>

// Writes the two files under a fresh temporary directory, points ODBCSYSINI and ODBCINI at them
// and returns the data source name; an empty string (with `why` set) when no SQLite driver is
// installed.
std::string setUpSqliteDataSource(std::string* why);

// The driver manager's trace file for that data source (valid after the set-up).
std::string odbcTracePath();
