// keysets/database.cpp: the database keyset's connection through the ODBC driver manager, and
// the one way SQL reaches it: fixed statement text with every value bound as a parameter.
#include "keysets.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sql.h>
#include <sqlext.h>
#include <string>
#include <strings.h>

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

// A connection-string value in braces; false when the value cannot be carried that way.
bool braced(std::string* out, const char* key, const char* value) {
    if (value == nullptr) return true;
    if (std::strchr(value, '}') != nullptr || std::strchr(value, '{') != nullptr) return false;
    *out += std::string(key) + "={" + value + "};";
    return true;
}

// MariaDB's driver waits for the server's greeting, and for every answer, under its read timeout,
// which only a connection string can set: the login timeout alone leaves a silent server waited
// on for ever, and its query timeout does not end a wait for a lock. So the read timeout is the
// longer of the two; a statement that outlives it leaves the connection unusable (STATUS_ERROR
// from then on).
SQLRETURN connectWithReadTimeout(HDBC connection, const char* dataSource, const char* user,
                                 const char* password, int timeout) {
    std::string text;
    if (!braced(&text, "DSN", dataSource) || !braced(&text, "UID", user) ||
        !braced(&text, "PWD", password))
        return SQL_ERROR;
    text += "READ_TIMEOUT=" + std::to_string(timeout) +
            ";WRITE_TIMEOUT=" + std::to_string(timeout) +
            ";CONN_TIMEOUT=" + std::to_string(timeout) + ";";
    SQLSMALLINT outLength = 0;
    const SQLRETURN result =
        SQLDriverConnect(connection, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                         nullptr, 0, &outLength, SQL_DRIVER_NOPROMPT);
    explicit_bzero(text.data(), text.size());
    return result;
}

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

int connectDatabase(KeysetRecord* keyset, const char* dataSource, int loginTimeout) noexcept {
    // The driver manager reads and caches its configuration files unguarded while connecting,
    // so connections are made one at a time (queries on open connections run in parallel).
    static constinit std::mutex connectLock;
    std::lock_guard guard(connectLock);
    HENV environment = SQL_NULL_HENV;
    HDBC connection = SQL_NULL_HDBC;
    (void)SQLAllocEnv(&environment);
    (void)SQLAllocConnect(environment, &connection);
    keyset->odbcEnvironment = environment;
    keyset->odbcConnection = connection;
    if (connection == SQL_NULL_HDBC) {
        disconnectDatabase(keyset);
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
    const int readTimeout = std::max(loginTimeout, keyset->queryTimeout);
    SQLRETURN result =
        readTimeout > 0 && dataSourceUsesDriver(environment, dataSource, "maodbc")
            ? connectWithReadTimeout(connection, dataSource, keyset->userName, keyset->password,
                                     readTimeout)
            : SQLConnect(connection, text(dataSource), SQL_NTS, text(keyset->userName), SQL_NTS,
                         text(keyset->password), SQL_NTS);
    if (result != SQL_SUCCESS && result != SQL_SUCCESS_WITH_INFO) {
        (void)SQLFreeConnect(connection);
        (void)SQLFreeEnv(environment);
        keyset->odbcConnection = nullptr;
        keyset->odbcEnvironment = nullptr;
        return STATUS_KEYSET_OPEN;
    }
    HSTMT statement = SQL_NULL_HSTMT;
    (void)SQLAllocStmt(connection, &statement);
    keyset->odbcStatement = statement;
    if (statement == SQL_NULL_HSTMT) {
        disconnectDatabase(keyset);
        return STATUS_KEYSET_OPEN;
    }
    if (keyset->queryTimeout > 0)
        (void)SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT,
                             integerAttribute(keyset->queryTimeout), 0);
    keyset->databaseKind = databaseKind(connection);
    if ((keyset->options & KEYSET_OPTION_READWRITE) == 0) {
        if (const char* sql = readOnlySessionStatement(keyset->databaseKind); sql != nullptr) {
            const int status = sqlExecute(keyset, sql, nullptr, 0, nullptr);
            sqlClose(keyset);
            if (status != STATUS_OK) {
                disconnectDatabase(keyset);
                return STATUS_KEYSET_OPEN;
            }
        }
    }
    return STATUS_OK;
}

void disconnectDatabase(KeysetRecord* keyset) noexcept {
    if (keyset->odbcConnection != nullptr) {
        if (keyset->odbcStatement != nullptr)
            (void)SQLFreeStmt(static_cast<HSTMT>(keyset->odbcStatement), SQL_DROP);
        (void)SQLDisconnect(static_cast<HDBC>(keyset->odbcConnection));
        (void)SQLFreeConnect(static_cast<HDBC>(keyset->odbcConnection));
    }
    if (keyset->odbcEnvironment != nullptr)
        (void)SQLFreeEnv(static_cast<HENV>(keyset->odbcEnvironment));
    keyset->odbcStatement = nullptr;
    keyset->odbcConnection = nullptr;
    keyset->odbcEnvironment = nullptr;
}

int sqlExecute(KeysetRecord* keyset, const char* sql, const SqlParameter* parameters, int count,
               long* rowsAffected) noexcept {
    HSTMT statement = statementOf(keyset);
    if (statement == SQL_NULL_HSTMT) return STATUS_ERROR;
    sqlClose(keyset);
    if (!SQL_SUCCEEDED(SQLPrepare(statement, text(sql), SQL_NTS))) return STATUS_ERROR;
    // The drivers read bound values and lengths at execution, so both live until then.
    SQLLEN lengths[8] = {};
    SQLINTEGER integers[8] = {};
    if (count > 8) return STATUS_ERROR;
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
        if (!SQL_SUCCEEDED(bound)) return STATUS_ERROR;
    }
    const SQLRETURN result = SQLExecute(statement);
    if (result == SQL_NO_DATA) { // a searched DELETE that matched nothing
        if (rowsAffected != nullptr) *rowsAffected = 0;
        return STATUS_OK;
    }
    if (!SQL_SUCCEEDED(result))
        return uniquenessViolation(statement) ? STATUS_DUPLICATE : STATUS_ERROR;
    if (rowsAffected != nullptr) {
        SQLLEN rows = 0;
        if (!SQL_SUCCEEDED(SQLRowCount(statement, &rows))) return STATUS_ERROR;
        *rowsAffected = rows;
    }
    return STATUS_OK;
}

int sqlFetch(KeysetRecord* keyset) noexcept {
    const SQLRETURN result = SQLFetch(statementOf(keyset));
    if (result == SQL_NO_DATA) return 0;
    return SQL_SUCCEEDED(result) ? 1 : STATUS_ERROR;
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
    if (!SQL_SUCCEEDED(result)) return STATUS_ERROR;
    if (indicator == SQL_NULL_DATA) return STATUS_BAD_DATA;
    *out = value;
    return STATUS_OK;
}

void sqlClose(KeysetRecord* keyset) noexcept {
    HSTMT statement = statementOf(keyset);
    if (statement == SQL_NULL_HSTMT) return;
    (void)SQLFreeStmt(statement, SQL_CLOSE);
    (void)SQLFreeStmt(statement, SQL_RESET_PARAMS);
}
