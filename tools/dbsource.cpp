// tools/dbsource.cpp: database keysets for the tool.
#include "dbsource.h"

#include "cli.h"

#include <cstring>

namespace cli {

// Turns three command-line options into an open keyset handle. takeDatabaseOption looks at one
// argument at a time and stores its value in a DatabaseSource; openDatabase later turns that
// record into the strings the library takes. A true result from the first means the option was
// recognised, not that it was complete, so a caller must also look at *error.
bool takeDatabaseOption(int argc, char** argv, int* i, DatabaseSource* source, std::string* error) {
    const std::string a = argv[*i];
    std::string* field = a == "--db"                 ? &source->dataSource
                         : a == "--db-user"          ? &source->user
                         : a == "--db-password-file" ? &source->passwordFile
                                                     : nullptr;
    if (field == nullptr) return false;
    if (*i + 1 >= argc) {
        *error = a + " needs a value";
        return true;
    }
    *field = argv[++*i];
    return true;
}

std::string missingTableText(const DatabaseSource& source) {
    return "database " + source.dataSource +
           ": the keyset table tessera_keys is missing or cannot be read ('tessera keys --db " +
           source.dataSource + " --create-table' creates it)";
}

int openDatabase(const char* command, const DatabaseSource& source, bool writable, int* keyset) {
    *keyset = 0;
    std::string password;
    if (!source.passwordFile.empty()) {
        PassSource from;
        from.file = source.passwordFile;
        if (!readPassPhrase(from, nullptr, false, &password))
            return usageError(command,
                              "cannot read the database password from " + source.passwordFile);
    }
    const char* user = source.user.empty() ? ARG_NONE_STRING : source.user.c_str();
    const char* pass = source.passwordFile.empty() ? ARG_NONE_STRING : password.c_str();
    const int status = cryptKeysetOpenEx(keyset, source.dataSource.c_str(),
                                         writable ? KEYSET_OPTION_READWRITE : 0, user, pass);
    wipeString(&password);
    if (status != STATUS_OK) {
        *keyset = 0;
        return fail(command, "database " + source.dataSource, status);
    }
    if (!writable) {
        int probe = 0;
        const int first = cryptGetKeyEx(*keyset, &probe, KEYSET_GET_FIRST, ARG_NONE_STRING);
        if (probe != 0) (void)cryptDestroyContext(probe);
        if (first == STATUS_ERROR) {
            (void)cryptKeysetClose(*keyset);
            *keyset = 0;
            return problem(command, missingTableText(source));
        }
    }
    return kOk;
}

} // namespace cli
