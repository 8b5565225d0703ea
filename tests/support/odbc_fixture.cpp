// tests/support/odbc_fixture.cpp: the temporary SQLite data source for the database keyset tests.
#include "odbc_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <odbcinst.h>
#include <unistd.h>

namespace {

const char* const driverCandidates[] = {
    "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
    "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so",
    "/usr/lib/odbc/libsqlite3odbc.so",
    "/usr/lib64/libsqlite3odbc.so",
};

std::string baseDir;

void removeFiles() {
    for (const char* f : {"/odbcinst.ini", "/odbc.ini", "/keys.db", "/trace.log"})
        std::remove((baseDir + f).c_str());
    rmdir(baseDir.c_str());
}

} // namespace

std::string odbcTracePath() {
    return baseDir + "/trace.log";
}

std::string setUpSqliteDataSource(std::string* why) {
    static std::string name; // one set-up per process: unixODBC caches what it has read
    if (!name.empty()) return name;
    UWORD configMode = 0; // binds the installer library to this process (see tests/CMakeLists)
    (void)SQLGetConfigMode(&configMode);
    const char* driver = nullptr;
    for (const char* candidate : driverCandidates)
        if (access(candidate, R_OK) == 0) driver = candidate;
    if (driver == nullptr) {
        *why = "no SQLite ODBC driver installed (libsqliteodbc)";
        return {};
    }
    char dir[] = "/tmp/tessera-odbc-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        *why = "cannot make a temporary directory";
        return {};
    }
    std::string base = dir;
    baseDir = base;
    std::atexit(removeFiles);
    // The driver manager's trace shows the connection options as they reach it.
    std::ofstream(base + "/odbcinst.ini")
        << "[ODBC]\nTrace=Yes\nTraceFile=" << base
        << "/trace.log\n[TesseraSQLite3]\nDescription=SQLite 3\nDriver=" << driver
        << "\nThreading=2\n";
    std::ofstream(base + "/odbc.ini")
        << "[tessera_keys]\nDriver=TesseraSQLite3\nDatabase=" << base << "/keys.db\n";
    setenv("ODBCSYSINI", dir, 1);
    setenv("ODBCINI", (base + "/odbc.ini").c_str(), 1);
    name = "tessera_keys";
    return name;
}
