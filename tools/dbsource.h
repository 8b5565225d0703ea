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

// A database keyset handle (0 on failure, with the message printed); close with
// cryptKeysetClose.
int openDatabase(const char* command, const DatabaseSource& source, bool writable, int* keyset);

} // namespace cli
