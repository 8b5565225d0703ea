// tools/dbsource.h: database keysets for the tool: opened by data source name, with the user
// name from the command line and the password from a file (never from the command line).
#pragma once

#include <string>

namespace cli {

struct DatabaseSource {
    std::string dataSource;   // --db DSN
    std::string user;         // --db-user NAME (empty: the data source's own)
    std::string passwordFile; // --db-password-file FILE (empty: the data source's own)
};

// Takes --db, --db-user and --db-password-file with their values; true when argv[*i] was one.
// A missing value sets *error.
bool takeDatabaseOption(int argc, char** argv, int* i, DatabaseSource* source, std::string* error);

// What a failed request on a database keyset most likely means, with the cure: the keyset's
// table is missing (or unreadable) and 'tessera keys --db DSN --create-table' makes it.
std::string missingTableText(const DatabaseSource& source);

// A database keyset handle (0 on failure, with the message printed); close with
// cryptKeysetClose. A keyset opened for reading is asked for its first key at once, so that a
// missing table is named here rather than as a failed search later.
int openDatabase(const char* command, const DatabaseSource& source, bool writable, int* keyset);

} // namespace cli
