// keysets/database.cpp: the database keyset's connection through the ODBC driver manager.
#include "keysets.h"

#include <sql.h>
#include <sqlext.h>

int connectDatabase(KeysetRecord* keyset, const char* dataSource) noexcept {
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
    auto text = [](const char* s) {
        return const_cast<SQLCHAR*>(reinterpret_cast<const SQLCHAR*>(s));
    };
    SQLRETURN result = SQLConnect(connection, text(dataSource), SQL_NTS, text(keyset->userName),
                                  SQL_NTS, text(keyset->password), SQL_NTS);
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
