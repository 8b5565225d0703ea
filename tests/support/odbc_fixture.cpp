// tests/support/odbc_fixture.cpp: the temporary data sources for the database keyset tests.
#include "odbc_fixture.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <odbcinst.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Builds, once per process, a temporary directory with the two ini files that describe the test
// data sources, and points unixODBC at it through the environment. SQLite comes first and is
// required; PostgreSQL and MariaDB are added when their port variable, driver and a password are
// all present, each with a direct, a silent and a relayed name. The set-up fills the shared
// baseDir and sources, so the path functions are meaningful only after it, while testDataSources
// runs it itself. An exit handler deletes the files.
const char* const libraryDirectories[] = {
    "/usr/lib/x86_64-linux-gnu/odbc/",
    "/usr/lib/aarch64-linux-gnu/odbc/",
    "/usr/lib/odbc/",
    "/usr/lib64/",
};

// The first readable match in directory order wins; an empty result means the driver was not
// found.
std::string findDriver(const char* file) {
    for (const char* dir : libraryDirectories) {
        std::string path = std::string(dir) + file;
        if (access(path.c_str(), R_OK) == 0) return path;
    }
    return {};
}

std::string baseDir;
std::vector<TestDataSource> sources;

// rmdir removes only an empty directory, so a further file written there has to be added to this
// list.
void removeFiles() {
    for (const char* f : {"/odbcinst.ini", "/odbc.ini", "/keys.db", "/trace.log"})
        std::remove((baseDir + f).c_str());
    rmdir(baseDir.c_str());
}

// A port on 127.0.0.1 whose kernel backlog completes connections that nobody ever answers.
int silentPort() {
    // The initialiser runs once, so the silent names of both networked servers share one port; 0
    // means the listener could not be set up.
    static int port = [] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 64) != 0)
            return 0;
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return static_cast<int>(ntohs(address.sin_port)); // the socket stays open until exit
    }();
    return port;
}

std::string readFirstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

std::string sqliteDatabasePath() {
    return baseDir + "/keys.db";
}

std::string odbcTracePath() {
    return baseDir + "/trace.log";
}

std::string setUpSqliteDataSource(std::string* why) {
    static std::string name; // one set-up per process: unixODBC caches what it has read
    static std::string reason;
    // Either string being set means an earlier call finished, so a failure is remembered as well
    // and not tried again.
    if (!name.empty() || !reason.empty()) {
        *why = reason;
        return name;
    }
    UWORD configMode = 0; // binds the installer library to this process (see tests/CMakeLists)
    (void)SQLGetConfigMode(&configMode);
    const std::string sqlite = findDriver("libsqlite3odbc.so");
    if (sqlite.empty()) {
        *why = reason = "no SQLite ODBC driver installed (libsqliteodbc)";
        return {};
    }
    // mkdtemp replaces the Xs in place, so this has to be a writable array.
    char dir[] = "/tmp/tessera-odbc-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        *why = reason = "cannot make a temporary directory";
        return {};
    }
    std::string base = dir;
    baseDir = base;
    // Registered after baseDir was constructed, so at exit it runs before that string is
    // destroyed.
    std::atexit(removeFiles);
    std::ostringstream drivers, dsns;
    // The driver manager's trace shows the connection options as they reach it; only when
    // asked (TESSERA_ODBC_TRACE=1, set by the test that reads it for a process of its own), since
    // it is not thread-safe and drivers write traces of their own beside it.
    const char* trace = std::getenv("TESSERA_ODBC_TRACE");
    drivers << "[ODBC]\nTrace=" << (trace != nullptr && std::strcmp(trace, "1") == 0 ? "Yes" : "No")
            << "\nTraceFile=" << base << "/trace.log\n[TesseraSQLite3]\n"
            << "Description=SQLite 3\nDriver=" << sqlite << "\nThreading=2\n";
    dsns << "[tessera_keys]\nDriver=TesseraSQLite3\nDatabase=" << base
         << "/keys.db\nTimeout=20000\n";
    // The empty names and null relay mark a backend with no server to silence or cut off.
    sources.push_back({"sqlite", "tessera_keys", "", "", "", "", nullptr});
    const char* passwordFile = std::getenv("TESSERA_DB_PASSWORD_FILE");
    const std::string password = passwordFile != nullptr ? readFirstLine(passwordFile) : "";
    const char* pgPort = std::getenv("TESSERA_PG_PORT");
    const std::string pg = findDriver("psqlodbca.so");
    if (pgPort != nullptr && !pg.empty() && !password.empty()) {
        drivers << "[TesseraPostgreSQL]\nDriver=" << pg << "\nThreading=2\n";
        auto* proxy = new DatabaseProxy(std::stoi(pgPort)); // lives as long as the process
        // The three names differ only in port: the server itself, the listener that never answers,
        // and the relay.
        for (auto [dsn, port] : {std::pair{"tessera_pg", std::stoi(pgPort)},
                                 std::pair{"tessera_pg_silent", silentPort()},
                                 std::pair{"tessera_pg_proxy", proxy->port()}})
            dsns << "[" << dsn << "]\nDriver=TesseraPostgreSQL\nServername=127.0.0.1\nPort=" << port
                 << "\nDatabase=tessera\nSSLmode=disable\n";
        sources.push_back({"postgresql", "tessera_pg", "tessera_pg_silent", "tessera", password,
                           "tessera_pg_proxy", proxy});
    }
    const char* myPort = std::getenv("TESSERA_MY_PORT");
    const std::string my = findDriver("libmaodbc.so");
    if (myPort != nullptr && !my.empty() && !password.empty()) {
        drivers << "[TesseraMariaDB]\nDriver=" << my << "\nThreading=2\n";
        // A relay of its own, so changing its mode leaves the PostgreSQL connections alone.
        auto* proxy = new DatabaseProxy(std::stoi(myPort));
        for (auto [dsn, port] : {std::pair{"tessera_my", std::stoi(myPort)},
                                 std::pair{"tessera_my_silent", silentPort()},
                                 std::pair{"tessera_my_proxy", proxy->port()}})
            dsns << "[" << dsn << "]\nDriver=TesseraMariaDB\nServer=127.0.0.1\nPort=" << port
                 << "\nDatabase=tessera\n";
        sources.push_back({"mariadb", "tessera_my", "tessera_my_silent", "tessera", password,
                           "tessera_my_proxy", proxy});
    }
    // Each temporary stream is closed at the end of its statement, so both files are written out
    // before the environment names them.
    std::ofstream(base + "/odbcinst.ini") << drivers.str();
    std::ofstream(base + "/odbc.ini") << dsns.str();
    setenv("ODBCSYSINI", dir, 1);
    setenv("ODBCINI", (base + "/odbc.ini").c_str(), 1);
    // Set last: a non-empty name is what makes later calls return early.
    name = "tessera_keys";
    return name;
}

const std::vector<TestDataSource>& testDataSources() {
    // Without the SQLite driver the set-up returns before adding anything, so the list is empty
    // even if the networked servers are running.
    std::string why;
    (void)setUpSqliteDataSource(&why);
    return sources;
}
