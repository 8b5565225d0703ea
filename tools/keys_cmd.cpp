// tools/keys_cmd.cpp: `tessera keys`, the keys of keyring, certificate and private-key files and
// of database keysets, and adding keys to a database keyset.
#include "cli.h"
#include "commands.h"
#include "dbsource.h"
#include "keysource.h"

#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr const char* kHelp =
    "usage: tessera keys FILE...\n"
    "       tessera keys --db DSN [--create-table] [--add FILE...]\n"
    "\n"
    "Lists the keys of keyrings (binary or armored), certificates and bundles of them, public-key\n"
    "and private-key files (PEM or DER): size in bits, key identifier in hex and user ID or\n"
    "subject name; for keyring keys also the PGP key ID, the creation date and every user ID.\n"
    "Private keys are listed by their public part; an encrypted one shows only that it is there.\n"
    "Keys of other kinds than RSA are named but cannot be used. No pass phrase is needed.\n"
    "\n"
    "With --db, lists the public keys of the database keyset at the ODBC data source DSN.\n"
    "  --create-table           create the keyset's table first (if it is not there yet)\n"
    "  --add FILE...            add the public keys of these keyrings and certificate files,\n"
    "                           each under its user ID (a key already there is reported)\n"
    "  --db-user NAME           the database user (default: the data source's own)\n"
    "  --db-password-file FILE  read the database password from the first line of FILE\n"
    "The database password is never taken from the command line.\n";

const char* kindOf(int entryType) {
    switch (entryType) {
    case KEY_ENTRY_PGP_PUBLIC:
        return "public key";
    case KEY_ENTRY_PGP_SECRET:
        return "secret key";
    case KEY_ENTRY_CERTIFICATE:
        return "certificate";
    case KEY_ENTRY_PUBLIC_KEY:
        return "public key";
    case KEY_ENTRY_PRIVATE_KEY:
        return "private key";
    case KEY_ENTRY_ENCRYPTED_KEY:
        return "encrypted private key";
    default:
        return "entry";
    }
}

void show(const cli::KeyEntry& k) {
    const std::string name = k.userIds.empty() ? "(no name)" : cli::printable(k.userIds[0]);
    if (k.status == STATUS_OK) {
        std::printf("  %-4s %5d  %s  %s\n", k.entry.algorithmName, k.bits, k.keyId.c_str(),
                    name.c_str());
    } else if (k.status == STATUS_ENCRYPTED_KEY) {
        std::printf("  %-4s %5s  %-40s  %s\n", "RSA", "?",
                    "(encrypted: give the pass phrase to use it)", name.c_str());
    } else {
        std::printf("  %-4s %5s  %-40s  %s\n", k.entry.algorithmName, "-",
                    "(not usable: only RSA keys and EC keys on P-256 or P-384 are read)",
                    name.c_str());
    }
    std::string details = kindOf(k.entry.entryType);
    if (k.entry.pgpKeyIdLength == 8) {
        details += ", PGP key ID " + cli::pgpKeyIdText(k.entry);
        char date[32] = "";
        const std::time_t created = static_cast<std::time_t>(k.entry.creationTime);
        std::tm t{};
        if (gmtime_r(&created, &t) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%d", &t);
        details += ", created " + std::string(date);
    }
    std::printf("             %s\n", details.c_str());
    for (std::size_t i = 1; i < k.userIds.size(); ++i)
        std::printf("             also %s\n", cli::printable(k.userIds[i]).c_str());
}

int list(const std::string& path) {
    cli::Keyset keyset;
    if (int s = keyset.open(path); s != STATUS_OK) return cli::fail("keys", path, s);
    std::printf("%s:\n", path.c_str());
    std::vector<cli::KeyEntry> keys;
    const int status = cli::walkKeys(keyset.handle(), &keys);
    for (const cli::KeyEntry& k : keys) show(k);
    if (keys.empty() && status == STATUS_OK) std::printf("  (no keys)\n");
    if (status != STATUS_OK) return cli::fail("keys", path, status);
    return cli::kOk;
}

// Every key of an open keyset, one line each. Returns the exit code.
int listKeyset(int keyset, const std::string& title) {
    if (std::printf("%s:\n", title.c_str()) < 0) return cli::kUsage;
    int count = 0, status = STATUS_OK;
    for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT) {
        cli::Context key;
        status = cryptGetKeyEx(keyset, key.out(), request, ARG_NONE_STRING);
        if (status != STATUS_OK) break;
        QueryInfo q;
        char label[256] = "";
        int bits = 0;
        if (cryptQueryContext(key.get(), &q) != STATUS_OK ||
            cryptQueryKeyDetails(key.get(), &bits, label, sizeof label) != STATUS_OK)
            continue;
        // The identifier's last 20 bytes are the hash; the first 8 are its fixed encoding.
        const int skip = q.keyIdLength > 20 ? q.keyIdLength - 20 : 0;
        std::printf(
            "  %-4s %5d  %s  %s\n", q.algorithmName, bits,
            cli::hex(q.keyId + skip, static_cast<std::size_t>(q.keyIdLength - skip)).c_str(),
            label[0] != 0 ? label : "(no name)");
        ++count;
    }
    if (status != STATUS_NOT_FOUND) return cli::fail("keys", title, status);
    if (count == 0) std::printf("  (no keys)\n");
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? cli::kOk : cli::kUsage;
}

// The public keys of one file into the database; a key already there is reported, not fatal.
int addFile(int database, const std::string& path, int* added) {
    cli::Keyset keyset;
    if (int s = keyset.open(path); s != STATUS_OK) return cli::fail("keys", path, s);
    int status = STATUS_OK;
    for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT) {
        cli::Context key;
        status = cryptGetKeyEx(keyset.handle(), key.out(), request, ARG_NONE_STRING);
        if (status == STATUS_UNSUPPORTED_KEY || status == STATUS_ENCRYPTED_KEY) continue;
        if (status != STATUS_OK) break;
        char label[256] = "";
        int bits = 0;
        (void)cryptQueryKeyDetails(key.get(), &bits, label, sizeof label);
        const int stored =
            cryptKeysetAddPublicKey(database, key.get(), label[0] != 0 ? nullptr : path.c_str());
        if (stored == STATUS_DUPLICATE) {
            std::fprintf(stderr, "tessera keys: %s: '%s' is already in the database\n",
                         path.c_str(), label[0] != 0 ? label : "(no name)");
            continue;
        }
        if (stored != STATUS_OK) return cli::fail("keys", path, stored);
        ++*added;
    }
    return status == STATUS_NOT_FOUND ? cli::kOk : cli::fail("keys", path, status);
}

int database(const cli::DatabaseSource& source, bool create, const std::vector<std::string>& add) {
    const bool writable = create || !add.empty();
    int keyset = 0;
    if (int r = cli::openDatabase("keys", source, writable, &keyset); r != cli::kOk) return r;
    int result = cli::kOk;
    if (create)
        if (int s = cryptKeysetCreateTable(keyset); s != STATUS_OK)
            result = cli::fail("keys", "creating the table in " + source.dataSource, s);
    int added = 0;
    for (const std::string& path : add)
        if (result == cli::kOk) result = addFile(keyset, path, &added);
    if (result == cli::kOk && !add.empty())
        std::fprintf(stderr, "tessera keys: %d key%s added\n", added, added == 1 ? "" : "s");
    if (result == cli::kOk && add.empty())
        result = listKeyset(keyset, "database " + source.dataSource);
    (void)cryptKeysetClose(keyset);
    return result;
}

} // namespace

int keysCommand(int argc, char** argv) {
    cli::DatabaseSource source;
    bool create = false, adding = false;
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i], error;
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return cli::kOk;
        }
        if (cli::takeDatabaseOption(argc, argv, &i, &source, &error)) {
            if (!error.empty()) return cli::usageError("keys", error);
        } else if (a == "--create-table") {
            create = true;
        } else if (a == "--add") {
            adding = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return cli::usageError("keys", "unknown option '" + a + "'");
        } else {
            files.push_back(a);
        }
    }
    if (source.dataSource.empty()) {
        if (create || adding) return cli::usageError("keys", "--create-table and --add need --db");
        if (files.empty()) return cli::usageError("keys", "give a keyring or certificate file");
        int result = cli::kOk;
        for (const std::string& f : files)
            if (int r = list(f); r != cli::kOk) result = r;
        return result;
    }
    if (!files.empty() && !adding)
        return cli::usageError("keys", "with --db, files are only taken after --add");
    if (adding && files.empty()) return cli::usageError("keys", "--add needs files");
    return database(source, create, files);
}
