// keysets/database.cpp: the database keyset's connection through the ODBC driver manager, the
// one way SQL reaches it (fixed statement text with every value bound as a parameter), and the
// deadlines that bound every driver call: a watchdog thread ends a call that outlives its
// timeout by cancelling the statement or shutting down the connection's sockets, and a lost
// connection is made anew at the next statement.
#include "core/memory.h"
#include "keysets.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <pthread.h>
#include <sql.h>
#include <sqlext.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

SQLCHAR* text(const char* s) {
    return const_cast<SQLCHAR*>(reinterpret_cast<const SQLCHAR*>(s));
}

SQLPOINTER integerAttribute(int value) {
    return reinterpret_cast<SQLPOINTER>(static_cast<std::intptr_t>(value));
}

HSTMT statementOf(KeysetRecord* k) {
    return static_cast<HSTMT>(k->odbcStatement);
}

int databaseKind(HDBC connection) {
    char name[64] = {};
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetInfo(connection, SQL_DBMS_NAME, name, sizeof name - 1, &length)))
        return DATABASE_OTHER;
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (std::strstr(name, "sqlite") != nullptr) return DATABASE_SQLITE;
    if (std::strstr(name, "postgres") != nullptr) return DATABASE_POSTGRESQL;
    if (std::strstr(name, "mariadb") != nullptr || std::strstr(name, "mysql") != nullptr)
        return DATABASE_MARIADB;
    return DATABASE_OTHER;
}

// Drivers ignore SQL_ACCESS_MODE, so a read-only keyset also asks the server itself to refuse
// writes for the whole session; the library refuses them before any SQL as well.
const char* readOnlySessionStatement(int kind) {
    switch (kind) {
    case DATABASE_SQLITE:
        return "PRAGMA query_only = 1";
    case DATABASE_POSTGRESQL:
        return "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";
    case DATABASE_MARIADB:
        return "SET SESSION TRANSACTION READ ONLY";
    default:
        return nullptr;
    }
}

bool uniquenessViolation(HSTMT statement) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[256];
    SQLSMALLINT length = 0;
    for (SQLSMALLINT record = 1; SQL_SUCCEEDED(SQLGetDiagRec(
             SQL_HANDLE_STMT, statement, record, state, &native, message, sizeof message, &length));
         ++record) {
        // 23xxx: integrity constraint violation. The SQLite driver reports its constraint error
        // under the general state with SQLite's own code 19.
        if (state[0] == '2' && state[1] == '3') return true;
        if (native == 19 && std::strstr(reinterpret_cast<char*>(message), "UNIQUE") != nullptr)
            return true;
    }
    return false;
}

// The driver library behind a data source, through the driver manager's own lists.
bool dataSourceUsesDriver(HENV environment, const char* dataSource, const char* library) {
    SQLCHAR name[SQL_MAX_DSN_LENGTH + 1], driver[256];
    SQLSMALLINT nameLength = 0, driverLength = 0;
    std::string driverName;
    for (SQLUSMALLINT direction = SQL_FETCH_FIRST;
         SQL_SUCCEEDED(SQLDataSources(environment, direction, name, sizeof name, &nameLength,
                                      driver, sizeof driver, &driverLength));
         direction = SQL_FETCH_NEXT)
        if (strcasecmp(reinterpret_cast<char*>(name), dataSource) == 0)
            driverName = reinterpret_cast<char*>(driver);
    if (driverName.empty()) return false;
    SQLCHAR description[256], attributes[2048];
    SQLSMALLINT descriptionLength = 0, attributesLength = 0;
    bool uses = false;
    for (SQLUSMALLINT direction = SQL_FETCH_FIRST; SQL_SUCCEEDED(
             SQLDrivers(environment, direction, description, sizeof description, &descriptionLength,
                        attributes, sizeof attributes, &attributesLength));
         direction = SQL_FETCH_NEXT) {
        if (driverName != reinterpret_cast<char*>(description)) continue;
        // Attributes come as NUL-separated key=value pairs.
        for (const char* a = reinterpret_cast<char*>(attributes); *a != 0; a += std::strlen(a) + 1)
            if (std::strncmp(a, "Driver=", 7) == 0 && std::strstr(a, library) != nullptr)
                uses = true;
    }
    return uses;
}

// A connection-string value, in braces or (for drivers that take braces as part of the value:
// SQLite's) bare; false when the value cannot be carried that way.
bool braced(std::string* out, const char* key, const char* value, bool braces = true) {
    if (value == nullptr) return true;
    if (std::strchr(value, '}') != nullptr || std::strchr(value, '{') != nullptr) return false;
    if (!braces && std::strchr(value, ';') != nullptr) return false;
    *out += std::string(key) + (braces ? "={" : "=") + value + (braces ? "};" : ";");
    return true;
}

// A connection through a connection string carrying driver options (`extra`, "KEY=value;"
// pairs) that only a connection string can set. The completed string is not asked for: it
// holds the password, and the driver manager's trace would record it.
SQLRETURN connectWithString(HDBC connection, const char* dataSource, const char* user,
                            const char* password, const std::string& extra, bool braces) {
    std::string text;
    if (!braced(&text, "DSN", dataSource, braces) || !braced(&text, "UID", user, braces) ||
        !braced(&text, "PWD", password, braces))
        return SQL_ERROR;
    text += extra;
    SQLSMALLINT outLength = 0;
    const SQLRETURN result =
        SQLDriverConnect(connection, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                         nullptr, 0, &outLength, SQL_DRIVER_NOPROMPT);
    explicit_bzero(text.data(), text.size());
    return result;
}

using Clock = std::chrono::steady_clock;

// A socket of a connection, by descriptor and inode: a descriptor closed and reused for
// something else is never touched.
struct SocketId {
    int fd;
    ino_t inode;
};
constexpr int MAX_LINK_SOCKETS = 4;

// What a database keyset keeps beyond its ODBC handles (KeysetRecord::databaseLink).
struct DatabaseLink {
    KeysetRecord* keyset;
    char* dataSource;
    void* password;           // secureAlloc'd copy (NUL-terminated), or null
    std::size_t passwordSize; // bytes of that block
    int loginTimeout;
    // The connection failed or timed out: the next statement reconnects first. Set by the
    // watchdog as well as by the calling thread.
    std::atomic<bool> lost;
    int socketCount; // the sockets the driver opened for the connection
    SocketId sockets[MAX_LINK_SOCKETS];
    // The watchdog's part, under watchdogLock.
    bool armed, fired;
    Clock::time_point deadline;
    const std::vector<SocketId>* before; // while connecting: the sockets there were before
    HSTMT cancel;                        // the statement to cancel at the deadline, or null
};

DatabaseLink* linkOf(const KeysetRecord* k) {
    return static_cast<DatabaseLink*>(k->databaseLink);
}

// The stream sockets this process holds. Empty when /proc is not there: the calls are then
// bounded by the drivers' own timeouts and by cancelling the statement.
std::vector<SocketId> streamSockets() noexcept {
    std::vector<SocketId> out;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return out;
    const int own = dirfd(d);
    try {
        while (const dirent* e = readdir(d)) {
            char* end = nullptr;
            const long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != 0 || fd == own || fd < 0 || fd > INT32_MAX) continue;
            struct stat st {};
            int type = 0;
            socklen_t length = sizeof type;
            if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode) ||
                getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
                type != SOCK_STREAM)
                continue;
            out.push_back({static_cast<int>(fd), st.st_ino});
        }
    } catch (...) {
        out.clear();
    }
    closedir(d);
    return out;
}

bool listed(const std::vector<SocketId>& sockets, const SocketId& s) {
    return std::any_of(sockets.begin(), sockets.end(),
                       [&](const SocketId& t) { return t.fd == s.fd && t.inode == s.inode; });
}

void shutDown(const SocketId& s) noexcept {
    struct stat st {};
    if (fstat(s.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == s.inode)
        (void)shutdown(s.fd, SHUT_RDWR);
}

// The watchdog: one thread while any call is armed, gone after a short idle spell. Its state
// lives in leaked statics, so that nothing is destroyed under it at exit.
struct Watchdog {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<DatabaseLink*> armed;
    pthread_t thread{};
    bool haveThread = false, running = false, stop = false;
    Watchdog* parent = nullptr; // in a forked child: the parent's, left alone but still reachable
};

Watchdog* currentWatchdog = nullptr;

Watchdog& watchdog() {
    static const bool made = [] {
        currentWatchdog = new Watchdog;
        // A child of fork() has no watchdog thread, and the parent's lock and condition
        // variable may be in any state: the child starts afresh (the old ones are left alone).
        (void)pthread_atfork([] { currentWatchdog->lock.lock(); },
                             [] { currentWatchdog->lock.unlock(); },
                             [] {
                                 for (DatabaseLink* link : currentWatchdog->armed)
                                     link->armed = false;
                                 auto* fresh = new Watchdog; // the parent's thread: not ours
                                 fresh->parent = currentWatchdog;
                                 currentWatchdog = fresh;
                             });
        return true;
    }();
    (void)made;
    return *currentWatchdog;
}

// At the deadline: a statement of a driver without sockets (SQLite) is cancelled; a networked
// one's sockets are shut down, which ends any wait on the server at once. SQLCancel is not used
// on those: their drivers cancel over a new connection, which a silent server would hold too.
void fire(DatabaseLink* link) noexcept {
    link->fired = true;
    link->lost = true;
    bool shut = false;
    for (int i = 0; i < link->socketCount; ++i) {
        shutDown(link->sockets[i]);
        shut = true;
    }
    if (link->before != nullptr) // connecting: the sockets made since it began
        for (const SocketId& s : streamSockets())
            if (!listed(*link->before, s)) {
                shutDown(s);
                shut = true;
            }
    if (!shut && link->cancel != SQL_NULL_HSTMT) (void)SQLCancel(link->cancel);
}

void* watchdogLoop(void*) {
    Watchdog& w = watchdog();
    std::unique_lock guard(w.lock);
    Clock::time_point idleSince = Clock::now();
    while (!w.stop) {
        const Clock::time_point now = Clock::now();
        if (w.armed.empty()) {
            if (now - idleSince > std::chrono::seconds(2)) break;
            w.wake.wait_for(guard, std::chrono::milliseconds(500));
            continue;
        }
        idleSince = now;
        Clock::time_point next = Clock::time_point::max();
        for (auto it = w.armed.begin(); it != w.armed.end();) {
            if ((*it)->deadline <= now) {
                fire(*it);
                (*it)->armed = false;
                it = w.armed.erase(it);
            } else {
                next = std::min(next, (*it)->deadline);
                ++it;
            }
        }
        if (next != Clock::time_point::max()) w.wake.wait_until(guard, next);
    }
    w.running = false;
    return nullptr;
}

// Arms the watchdog for the link's next `seconds` (0: no deadline) plus the margin; `cancel`
// is the statement that is running (null while connecting or closing).
void arm(DatabaseLink* link, int seconds, HSTMT cancel,
         const std::vector<SocketId>* before = nullptr) noexcept {
    if (link == nullptr || seconds <= 0) return;
    Watchdog& w = watchdog();
    std::lock_guard guard(w.lock);
    link->deadline = Clock::now() + std::chrono::seconds(seconds + DATABASE_DEADLINE_MARGIN);
    link->fired = false;
    link->before = before;
    link->cancel = cancel;
    try {
        if (!link->armed) w.armed.push_back(link);
        link->armed = true;
        if (!w.running) {
            if (w.haveThread) // finished: it left the loop under the lock
                (void)pthread_join(w.thread, nullptr);
            w.haveThread = pthread_create(&w.thread, nullptr, watchdogLoop, nullptr) == 0;
            w.running = w.haveThread;
        }
    } catch (...) {
    }
    if (!w.running) { // no thread: the drivers' own timeouts only
        link->armed = false;
        w.armed.erase(std::remove(w.armed.begin(), w.armed.end(), link), w.armed.end());
    }
    w.wake.notify_one();
}

// Disarms it; whether the deadline had passed (the call was ended from outside).
bool disarm(DatabaseLink* link) noexcept {
    if (link == nullptr) return false;
    Watchdog& w = watchdog();
    std::lock_guard guard(w.lock);
    if (link->armed) {
        w.armed.erase(std::remove(w.armed.begin(), w.armed.end(), link), w.armed.end());
        link->armed = false;
    }
    link->before = nullptr;
    link->cancel = SQL_NULL_HSTMT;
    return link->fired;
}

// Whether a failed call lost the connection: SQLSTATE class 08, MariaDB's "gone away" and "lost
// connection" codes, PostgreSQL's shut-down states, or the driver's own verdict.
bool connectionLost(SQLSMALLINT type, SQLHANDLE handle, HDBC connection) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[256];
    SQLSMALLINT length = 0;
    for (SQLSMALLINT record = 1; SQL_SUCCEEDED(
             SQLGetDiagRec(type, handle, record, state, &native, message, sizeof message, &length));
         ++record) {
        if (state[0] == '0' && state[1] == '8') return true;
        if (std::memcmp(state, "57P0", 4) == 0) return true;
        if (native == 2006 || native == 2013 || native == 2055) return true;
    }
    SQLUINTEGER dead = SQL_CD_FALSE;
    return connection != SQL_NULL_HDBC &&
           SQL_SUCCEEDED(
               SQLGetConnectAttr(connection, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
           dead == SQL_CD_TRUE;
}

// After a failed statement call: marks the connection lost when it was.
void noteFailure(KeysetRecord* k) {
    DatabaseLink* link = linkOf(k);
    if (link != nullptr && !link->lost &&
        connectionLost(SQL_HANDLE_STMT, k->odbcStatement, static_cast<HDBC>(k->odbcConnection)))
        link->lost = true;
}

// Keepalives and a TCP user timeout on the connection's TCP sockets, so that a server that
// vanished from the network ends a wait even between the library's own deadlines.
void setSocketOptions(const SocketId& s, int timeout) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6))
        return;
    const int on = 1, idle = std::max(1, timeout), interval = 1, count = 3;
    (void)setsockopt(s.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(s.fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(s.fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)setsockopt(s.fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    if (timeout > 0) {
        const unsigned int ms =
            static_cast<unsigned int>(timeout + DATABASE_DEADLINE_MARGIN) * 1000u;
        (void)setsockopt(s.fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
}

void releaseConnection(KeysetRecord* keyset) noexcept;
int openConnection(KeysetRecord* keyset, DatabaseLink* link) noexcept;

} // namespace

bool validTableName(const char* name) noexcept {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > 63 || (name[0] >= '0' && name[0] <= '9')) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    }
    return true;
}

namespace {

// The driver manager reads and caches its configuration files unguarded while connecting, so
// connections are made one at a time (queries on open connections run in parallel). A connect
// stuck in a driver holds it; the others wait for it no longer than their own login timeout.
// (Polled rather than a timed mutex, whose clock-based lock the thread sanitizer cannot see.)
std::mutex& connectLock() {
    static auto* lock = new std::mutex; // never destroyed: a connect may outlive exit
    return *lock;
}

bool lockWithin(std::unique_lock<std::mutex>& guard, int seconds) {
    if (seconds <= 0) {
        guard.lock();
        return true;
    }
    const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
    while (!guard.try_lock()) {
        if (Clock::now() >= until) return false;
        timespec pause = {0, 5'000'000};
        (void)nanosleep(&pause, nullptr);
    }
    return true;
}

int openConnection(KeysetRecord* keyset, DatabaseLink* link) noexcept {
    const int loginTimeout = link->loginTimeout;
    std::unique_lock guard(connectLock(), std::defer_lock);
    if (!lockWithin(guard, loginTimeout)) return STATUS_KEYSET_OPEN;
    HENV environment = SQL_NULL_HENV;
    HDBC connection = SQL_NULL_HDBC;
    (void)SQLAllocEnv(&environment);
    (void)SQLAllocConnect(environment, &connection);
    keyset->odbcEnvironment = environment;
    keyset->odbcConnection = connection;
    if (connection == SQL_NULL_HDBC) {
        releaseConnection(keyset);
        return STATUS_KEYSET_OPEN;
    }
    // Option results are not examined: a driver that cannot honour one still connects.
    if ((keyset->options & KEYSET_OPTION_READWRITE) == 0) {
        (void)SQLSetConnectOption(connection, SQL_ACCESS_MODE, SQL_MODE_READ_ONLY);
        (void)SQLSetConnectOption(connection, SQL_CONCURRENCY, SQL_CONCUR_READ_ONLY);
    }
    (void)SQLSetConnectOption(connection, SQL_CURSOR_TYPE, SQL_CURSOR_FORWARD_ONLY);
    (void)SQLSetConnectOption(connection, SQL_NOSCAN, SQL_NOSCAN_ON);
    // Without a login timeout a server that accepts the connection and never answers holds the
    // open for ever.
    // Some drivers bound only the TCP connect by it and wait on the server's greeting under
    // the connection timeout, so both are set.
    if (loginTimeout > 0) {
        (void)SQLSetConnectAttr(connection, SQL_ATTR_LOGIN_TIMEOUT, integerAttribute(loginTimeout),
                                0);
        (void)SQLSetConnectAttr(connection, SQL_ATTR_CONNECTION_TIMEOUT,
                                integerAttribute(loginTimeout), 0);
    }
    const char* dataSource = link->dataSource;
    const char* password = static_cast<const char*>(link->password);
    // Options only a connection string sets. MariaDB's driver waits for every answer, the
    // server's greeting included, under its read timeout, and stores text in the server's
    // character set unless told; SQLite's driver waits on a lock held elsewhere, at the open and
    // in every statement, for its own busy timeout (100 s by default), which overrides any other
    // (PRAGMA busy_timeout included): it gets the shorter of the two timeouts.
    std::string extra;
    const bool mariadb = dataSourceUsesDriver(environment, dataSource, "maodbc");
    if (mariadb) {
        extra = "CHARSET=utf8mb4;";
        if (loginTimeout > 0) extra += "CONN_TIMEOUT=" + std::to_string(loginTimeout) + ";";
        if (keyset->queryTimeout > 0)
            extra += "READ_TIMEOUT=" + std::to_string(keyset->queryTimeout) +
                     ";WRITE_TIMEOUT=" + std::to_string(keyset->queryTimeout) + ";";
    } else if (dataSourceUsesDriver(environment, dataSource, "sqlite")) {
        int busy = std::min(loginTimeout, keyset->queryTimeout); // 0 stands for none
        if (busy <= 0) busy = std::max(loginTimeout, keyset->queryTimeout);
        if (busy > 0) extra = "Timeout=" + std::to_string(busy * 1000) + ";";
    }
    // The sockets there were before, so that the watchdog (and afterwards this function) can
    // tell the ones the driver opens.
    const std::vector<SocketId> before = streamSockets();
    arm(link, loginTimeout, SQL_NULL_HSTMT, &before);
    SQLRETURN result = !extra.empty() ? connectWithString(connection, dataSource, keyset->userName,
                                                          password, extra, mariadb)
                                      : SQL_ERROR;
    if (!extra.empty() && !SQL_SUCCEEDED(result) && !mariadb) // braces in a name: the plain way
        extra.clear();
    if (extra.empty())
        result = SQLConnect(connection, text(dataSource), SQL_NTS, text(keyset->userName), SQL_NTS,
                            text(password), SQL_NTS);
    const bool timedOut = disarm(link);
    link->socketCount = 0;
    if (timedOut || (result != SQL_SUCCESS && result != SQL_SUCCESS_WITH_INFO)) {
        if (SQL_SUCCEEDED(result)) (void)SQLDisconnect(connection);
        (void)SQLFreeConnect(connection);
        (void)SQLFreeEnv(environment);
        keyset->odbcConnection = nullptr;
        keyset->odbcEnvironment = nullptr;
        return STATUS_KEYSET_OPEN;
    }
    // The connection's sockets: the connected stream sockets that appeared while it was made.
    // Connects are serialised, but a socket another thread of the process opened in that moment
    // would be taken for one of them too; ODBC offers no way to ask a driver for its socket.
    for (const SocketId& s : streamSockets()) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (listed(before, s) || link->socketCount == MAX_LINK_SOCKETS ||
            getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        setSocketOptions(s, keyset->queryTimeout);
        link->sockets[link->socketCount++] = s;
    }
    HSTMT statement = SQL_NULL_HSTMT;
    (void)SQLAllocStmt(connection, &statement);
    keyset->odbcStatement = statement;
    if (statement == SQL_NULL_HSTMT) {
        releaseConnection(keyset);
        return STATUS_KEYSET_OPEN;
    }
    if (keyset->queryTimeout > 0)
        (void)SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT,
                             integerAttribute(keyset->queryTimeout), 0);
    keyset->databaseKind = databaseKind(connection);
    guard.unlock();
    link->lost = false;
    if ((keyset->options & KEYSET_OPTION_READWRITE) == 0) {
        if (const char* sql = readOnlySessionStatement(keyset->databaseKind); sql != nullptr) {
            const int status = sqlExecute(keyset, sql, nullptr, 0, nullptr);
            sqlClose(keyset);
            if (status != STATUS_OK) {
                releaseConnection(keyset);
                link->lost = true;
                return STATUS_KEYSET_OPEN;
            }
        }
    }
    return STATUS_OK;
}

// Frees the ODBC handles. A connection that was lost or timed out has its sockets shut down
// first, and the goodbye to the server (dropping the statement may ask it too) is bounded by
// the query timeout, so that closing never waits on a server that stopped answering.
void releaseConnection(KeysetRecord* keyset) noexcept {
    DatabaseLink* link = linkOf(keyset);
    if (link != nullptr && link->lost)
        for (int i = 0; i < link->socketCount; ++i) shutDown(link->sockets[i]);
    if (keyset->odbcConnection != nullptr) {
        if (link != nullptr)
            arm(link, keyset->queryTimeout > 0 ? keyset->queryTimeout : link->loginTimeout,
                SQL_NULL_HSTMT);
        if (keyset->odbcStatement != nullptr)
            (void)SQLFreeStmt(static_cast<HSTMT>(keyset->odbcStatement), SQL_DROP);
        (void)SQLDisconnect(static_cast<HDBC>(keyset->odbcConnection));
        (void)disarm(link);
        (void)SQLFreeConnect(static_cast<HDBC>(keyset->odbcConnection));
    }
    if (keyset->odbcEnvironment != nullptr)
        (void)SQLFreeEnv(static_cast<HENV>(keyset->odbcEnvironment));
    keyset->odbcStatement = nullptr;
    keyset->odbcConnection = nullptr;
    keyset->odbcEnvironment = nullptr;
    if (link != nullptr) link->socketCount = 0;
}

// A lost connection made anew, in place; it stays lost when that fails.
int reconnect(KeysetRecord* keyset) noexcept {
    releaseConnection(keyset);
    return openConnection(keyset, linkOf(keyset)) == STATUS_OK ? STATUS_OK : STATUS_ERROR;
}

int executeOnce(KeysetRecord* keyset, const char* sql, const SqlParameter* parameters, int count,
                long* rowsAffected) noexcept {
    HSTMT statement = statementOf(keyset);
    if (statement == SQL_NULL_HSTMT) return STATUS_ERROR;
    sqlClose(keyset);
    if (count > 8) return STATUS_ERROR;
    DatabaseLink* link = linkOf(keyset);
    arm(link, keyset->queryTimeout, statement); // until sqlClose: the fetches count too
    auto failed = [&](int status) {
        noteFailure(keyset);
        if (disarm(link)) link->lost = true;
        return status;
    };
    if (!SQL_SUCCEEDED(SQLPrepare(statement, text(sql), SQL_NTS))) return failed(STATUS_ERROR);
    // The drivers read bound values and lengths at execution, so both live until then.
    SQLLEN lengths[8] = {};
    SQLINTEGER integers[8] = {};
    for (int i = 0; i < count; ++i) {
        const SqlParameter& p = parameters[i];
        const auto number = static_cast<SQLUSMALLINT>(i + 1);
        SQLRETURN bound;
        if (p.text != nullptr) {
            lengths[i] = p.length;
            bound = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_CHAR,
                                     p.length > 4000 ? SQL_LONGVARCHAR : SQL_VARCHAR,
                                     static_cast<SQLULEN>(p.length > 0 ? p.length : 1), 0,
                                     const_cast<char*>(p.text), p.length, &lengths[i]);
        } else {
            integers[i] = static_cast<SQLINTEGER>(p.integer);
            lengths[i] = 0;
            bound = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER,
                                     0, 0, &integers[i], 0, nullptr);
        }
        if (!SQL_SUCCEEDED(bound)) return failed(STATUS_ERROR);
    }
    const SQLRETURN result = SQLExecute(statement);
    if (result == SQL_NO_DATA) { // a searched DELETE that matched nothing
        if (rowsAffected != nullptr) *rowsAffected = 0;
        return STATUS_OK;
    }
    if (!SQL_SUCCEEDED(result))
        return failed(uniquenessViolation(statement) ? STATUS_DUPLICATE : STATUS_ERROR);
    if (rowsAffected != nullptr) {
        SQLLEN rows = 0;
        if (!SQL_SUCCEEDED(SQLRowCount(statement, &rows))) return failed(STATUS_ERROR);
        *rowsAffected = rows;
    }
    return STATUS_OK;
}

} // namespace

int connectDatabase(KeysetRecord* keyset, const char* dataSource, int loginTimeout) noexcept {
    void* block = heapAlloc(sizeof(DatabaseLink));
    if (block == nullptr) return STATUS_NO_MEMORY;
    auto* link = new (block) DatabaseLink{};
    keyset->databaseLink = link;
    link->keyset = keyset;
    link->loginTimeout = loginTimeout;
    if (copyToHeapString(dataSource, std::strlen(dataSource), &link->dataSource) < 0)
        return STATUS_NO_MEMORY;
    if (keyset->password != nullptr) {
        link->passwordSize = std::strlen(keyset->password) + 1;
        if (secureAlloc(&link->password, link->passwordSize) != STATUS_OK) {
            link->passwordSize = 0;
            return STATUS_NO_MEMORY;
        }
        std::memcpy(link->password, keyset->password, link->passwordSize);
    }
    return openConnection(keyset, link);
}

void disconnectDatabase(KeysetRecord* keyset) noexcept {
    releaseConnection(keyset);
    if (DatabaseLink* link = linkOf(keyset); link != nullptr) {
        (void)disarm(link);
        releaseHeapString(&link->dataSource);
        secureFree(&link->password);
        link->~DatabaseLink();
        void* block = link;
        clearFree(&block, sizeof(DatabaseLink));
        keyset->databaseLink = nullptr;
    }
}

void stopDatabaseWatchdog() noexcept {
    Watchdog& w = watchdog();
    bool join = false;
    pthread_t thread{};
    {
        std::lock_guard guard(w.lock);
        w.stop = true;
        join = std::exchange(w.haveThread, false);
        thread = w.thread;
        w.wake.notify_all();
    }
    if (join) (void)pthread_join(thread, nullptr);
    std::lock_guard guard(w.lock);
    w.stop = false;
    w.running = false;
}

int sqlExecute(KeysetRecord* keyset, const char* sql, const SqlParameter* parameters, int count,
               long* rowsAffected) noexcept {
    DatabaseLink* link = linkOf(keyset);
    if (link != nullptr && link->lost && reconnect(keyset) != STATUS_OK) return STATUS_ERROR;
    int status = executeOnce(keyset, sql, parameters, count, rowsAffected);
    // The server went away (and may be back): once more, on a new connection. Not after a
    // timeout, which would only double the wait.
    if (status == STATUS_ERROR && link != nullptr && link->lost && !link->fired &&
        reconnect(keyset) == STATUS_OK)
        status = executeOnce(keyset, sql, parameters, count, rowsAffected);
    return status;
}

int sqlFetch(KeysetRecord* keyset) noexcept {
    if (statementOf(keyset) == SQL_NULL_HSTMT) return STATUS_ERROR;
    const SQLRETURN result = SQLFetch(statementOf(keyset));
    if (result == SQL_NO_DATA) return 0;
    if (SQL_SUCCEEDED(result)) return 1;
    noteFailure(keyset);
    return STATUS_ERROR;
}

int sqlColumnText(KeysetRecord* keyset, int column, int maxLength, char** out) noexcept {
    HSTMT statement = statementOf(keyset);
    std::size_t capacity = 256, used = 0;
    auto* buffer = static_cast<char*>(heapAlloc(capacity));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN result =
            SQLGetData(statement, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buffer + used,
                       static_cast<SQLLEN>(capacity - used), &indicator);
        if (result == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(result) || indicator == SQL_NULL_DATA) {
            releaseHeapString(&buffer);
            if (result == SQL_ERROR) noteFailure(keyset);
            return result == SQL_ERROR ? STATUS_ERROR : STATUS_BAD_DATA;
        }
        const std::size_t piece = std::strlen(buffer + used);
        used += piece;
        if (used > static_cast<std::size_t>(maxLength)) {
            releaseHeapString(&buffer);
            return STATUS_BAD_DATA;
        }
        if (result == SQL_SUCCESS) break;
        // Truncated: grow (the whole remaining length when the driver tells it).
        std::size_t wanted = capacity * 2;
        if (indicator != SQL_NO_TOTAL && indicator > 0 &&
            used + static_cast<std::size_t>(indicator) + 1 > wanted)
            wanted = used + static_cast<std::size_t>(indicator) + 1;
        if (wanted > static_cast<std::size_t>(maxLength) + 2)
            wanted = static_cast<std::size_t>(maxLength) + 2;
        auto* grown = static_cast<char*>(heapAlloc(wanted));
        if (grown == nullptr) {
            releaseHeapString(&buffer);
            return STATUS_NO_MEMORY;
        }
        std::memcpy(grown, buffer, used);
        releaseHeapString(&buffer);
        buffer = grown;
        capacity = wanted;
    }
    buffer[used] = 0;
    *out = buffer;
    return STATUS_OK;
}

int sqlColumnInteger(KeysetRecord* keyset, int column, long* out) noexcept {
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    const SQLRETURN result = SQLGetData(statementOf(keyset), static_cast<SQLUSMALLINT>(column),
                                        SQL_C_SLONG, &value, 0, &indicator);
    if (!SQL_SUCCEEDED(result)) {
        noteFailure(keyset);
        return STATUS_ERROR;
    }
    if (indicator == SQL_NULL_DATA) return STATUS_BAD_DATA;
    *out = value;
    return STATUS_OK;
}

void sqlClose(KeysetRecord* keyset) noexcept {
    HSTMT statement = statementOf(keyset);
    DatabaseLink* link = linkOf(keyset);
    if (statement != SQL_NULL_HSTMT) {
        (void)SQLFreeStmt(statement, SQL_CLOSE); // still under the statement's deadline
        (void)SQLFreeStmt(statement, SQL_RESET_PARAMS);
    }
    if (disarm(link)) link->lost = true;
}
