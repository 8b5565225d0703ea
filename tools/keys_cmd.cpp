// tools/keys_cmd.cpp: `tessera keys`, the keys of keyring, certificate and private-key files and
// of database keysets, and adding keys to a database keyset.
#include "cli.h"
#include "commands.h"
#include "dbsource.h"
#include "keysource.h"
#include "pgpexport.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Parses the arguments of `tessera keys` and does one of three jobs: it lists the keys of files,
// exports them as OpenPGP, or lists and fills a database keyset. keysCommand collects the options
// in one loop and judges how they combine only afterwards. For files, list has cli::walkKeys
// gather the entries and prints each with show or showJson. For a database, database opens one
// keyset handle, passes it to addFile or listKeyset, and closes it when they are done. The int
// results of these functions are exit codes, cli::kOk for success, and they travel unchanged up to
// the caller.
constexpr const char* kHelp =
    "usage: tessera keys FILE...\n"
    "       tessera keys --export[-secret] [--armor] [-o FILE] KEYFILE...\n"
    "       tessera keys --db DSN [--create-table] [--add FILE...]\n"
    "\n"
    "Lists the keys of keyrings (binary or armored), certificates and bundles of them, public-key\n"
    "and private-key files (PEM or DER): size in bits, key identifier in hex and user ID or\n"
    "subject name; for keyring keys also the PGP key ID, the creation date and every user ID,\n"
    "and for version-4 keys gpg's algorithm name, the fingerprint, expiry, flags and subkeys.\n"
    "Private keys are listed by their public part; an encrypted one shows only that it is there.\n"
    "Keys of kinds the library does not read are named, with the reason, but cannot be used.\n"
    "No pass phrase is needed.\n"
    "  --json                   one JSON object per key: file, kind, algorithm, bits, key_id,\n"
    "                           pgp_key_id, created, user_ids, usable, problem\n"
    "\n"
    "With --export, writes OpenPGP version-4 public keys, as gpg --export does: the keys of\n"
    "OpenPGP keyrings as their own packets (a secret key's public part), and a private RSA or\n"
    "Ed25519 key file of tessera's as a new key with a user ID and its self-signature.\n"
    "  --export-secret          the secret keys instead: tessera's key (and --subkey, a\n"
    "                           private key under the same pass phrase) protected under its\n"
    "                           pass phrase (AES-256, iterated and salted SHA-1), as gpg\n"
    "                           --export-secret-keys writes it; a keyring's packets as they are\n"
    "  --armor                  ASCII armor instead of binary packets\n"
    "  -o, --output FILE        where to write (default: standard output)\n"
    "  --force                  replace an existing output file; binary data to a terminal\n"
    "  --user-id NAME           the new key's user ID (\"Name <mail>\"), needed for own keys\n"
    "  --subkey FILE            an X25519 or RSA key file to bind as the encryption subkey\n"
    "  --created SECONDS        the new key's creation time (default: now): the same time\n"
    "                           gives the same fingerprint\n"
    "  --passphrase-file FILE   the private key's pass phrase, from the first line of FILE\n"
    "  --passphrase-fd N        or from file descriptor N\n"
    "\n"
    "With --db, lists the public keys of the database keyset at the ODBC data source DSN.\n"
    "  --create-table           create the keyset's table first (if it is not there yet)\n"
    "  --add FILE...            add the public keys of these keyrings and certificate files,\n"
    "                           each under its user ID (a key already there is reported)\n"
    "  --db-user NAME           the database user (default: the data source's own)\n"
    "  --db-password-file FILE  read the database password from the first line of FILE\n"
    "The database password is never taken from the command line.\n";

// showJson puts this text between quotes without escaping it, so a name added here must contain no
// quote, backslash or control character. Two entry types share "public key", so the text alone
// does not tell a PGP key from a plain public-key file.
const char* kindOf(int entryType) {
    switch (entryType) {
    case KEY_ENTRY_PGP_PUBLIC:
        return "public key";
    case KEY_ENTRY_PGP_SECRET:
        return "secret key";
    case KEY_ENTRY_PGP_STUB:
        return "secret key stub";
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

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 0x7F can be.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Formats seconds since 1970 in UTC, so a format may end in a literal Z. 86400 with "%Y-%m-%d"
// gives "1970-01-02". A time that gmtime_r cannot convert gives an empty string, and so does a
// result that does not fit in 32 bytes.
std::string dateText(long long when, const char* format) {
    char date[32] = "";
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    if (gmtime_r(&t, &tm) != nullptr) std::strftime(date, sizeof date, format, &tm);
    return date;
}

// gpg's name of a key's algorithm and size: rsa3072, dsa1024, elg2048, ed25519, nistp256...
std::string pgpAlgorithmText(const cli::KeyEntry& k) {
    // A curve name already implies the size, so it is returned alone and the bits are not
    // appended. Without one, algorithm 17 at 1024 bits becomes "dsa1024", and a number not in the
    // switch, say 99, becomes "algorithm 99".
    if (k.pgp.curveName[0] != '\0') return k.pgp.curveName;
    const std::string bits = std::to_string(k.entry.keySizeBits);
    switch (k.pgp.publicKeyAlgorithm) {
    case 1:
    case 2:
    case 3:
        return "rsa" + bits;
    case 17:
        return "dsa" + bits;
    case 16:
    case 20:
        return "elg" + bits;
    default:
        return "algorithm " + std::to_string(k.pgp.publicKeyAlgorithm);
    }
}

// Key flags as gpg shows them: [SCEA].
std::string pgpFlagsText(int flags) {
    // A negative value means the key states no flags, which differs from 0: the first gives no
    // text, the second gives "[]". A key that may sign and certify gives "[SC]".
    if (flags < 0) return "";
    std::string text;
    if (flags & PGP_KEY_SIGN) text += 'S';
    if (flags & PGP_KEY_CERTIFY) text += 'C';
    // Either encryption flag sets the one letter E, so a key with both still shows a single E.
    if (flags & (PGP_KEY_ENCRYPT_COMMS | PGP_KEY_ENCRYPT_STORAGE)) text += 'E';
    if (flags & PGP_KEY_AUTHENTICATE) text += 'A';
    return "[" + text + "]";
}

// The fingerprint in upper-case hex, in groups of four as gpg prints it.
std::string pgpFingerprintText(const PgpKeyDetails& d) {
    // Exactly 20 bytes are read, so callers first check that fingerprintLength is 20.
    const std::string h = upper(cli::hex(d.fingerprint, 20));
    std::string text;
    for (std::size_t i = 0; i < h.size(); i += 4) {
        // The 40 digits make ten groups, starting at 0, 4, 8 and so on up to 36. The group at 20
        // begins the second half and gets two spaces before it.
        if (i > 0) text += i == 20 ? "  " : " ";
        text += h.substr(i, 4);
    }
    return text;
}

// The lines of a version-4 key: gpg's algorithm name, long key ID, dates, flags, fingerprint.
void showPgp(const cli::KeyEntry& k) {
    // Valid only for an entry whose fingerprintLength is 20, which show checks before the call.
    // The lines are indented to sit under the summary line that show has already printed.
    const PgpKeyDetails& d = k.pgp;
    std::string line = std::string(d.isSubkey ? "subkey " : "") + pgpAlgorithmText(k) + " " +
                       upper(cli::hex(k.entry.pgpKeyId, 8)) + " created " +
                       dateText(k.entry.creationTime, "%Y-%m-%d");
    // An expiryTime of 0 means that the key does not expire, so no date is printed for it.
    if (d.expiryTime != 0) line += " expires " + dateText(d.expiryTime, "%Y-%m-%d");
    if (const std::string flags = pgpFlagsText(d.keyFlags); !flags.empty()) line += " " + flags;
    if (d.revoked) line += " revoked";
    // Only 0, not checked, is marked here. A failed check is a negative value and is not mentioned
    // on this line.
    if (d.signatureChecked == 0) line += " (signatures not checked)";
    std::printf("             %s %s\n", kindOf(k.entry.entryType), line.c_str());
    std::printf("             fingerprint %s\n", pgpFingerprintText(d).c_str());
    if (d.isSubkey)
        std::printf("             of primary key %s\n", upper(cli::hex(d.primaryKeyId, 8)).c_str());
    if (d.weakHash)
        std::printf("             warning: the signature that binds it is over SHA-1\n");
}

// Prints a summary line, then the details, then the remaining user IDs. The first line has three
// forms because walkKeys fills in bits and keyId only for entries with STATUS_OK; the other two
// forms put a mark in the size column instead.
void show(const cli::KeyEntry& k) {
    // User IDs come from the file, so they pass through printable, which turns control bytes into
    // visible escapes before they reach the terminal.
    const std::string name = k.userIds.empty() ? "(no name)" : cli::printable(k.userIds[0]);
    if (k.status == STATUS_OK) {
        std::printf("  %-4s %5d  %s  %s\n", k.entry.algorithmName, k.bits, k.keyId.c_str(),
                    name.c_str());
    } else if (k.status == STATUS_ENCRYPTED_KEY) {
        std::printf("  %-4s %5s  %-40s  %s\n", "RSA", "?",
                    "(encrypted: give the pass phrase to use it)", name.c_str());
    } else {
        std::printf("  %-4s %5s  (not usable: %s)  %s\n", k.entry.algorithmName, "-",
                    cli::unusableKeyText(k).c_str(), name.c_str());
    }
    std::string details = kindOf(k.entry.entryType);
    // A 20-byte fingerprint marks a version-4 key, and showPgp then prints the kind and dates
    // itself. An older PGP key has just the 8-byte key ID and gets the shorter details line.
    if (k.pgp.fingerprintLength == 20) {
        showPgp(k);
    } else if (k.entry.pgpKeyIdLength == 8) {
        details += ", PGP key ID " + cli::pgpKeyIdText(k.entry);
        char date[32] = "";
        const std::time_t created = static_cast<std::time_t>(k.entry.creationTime);
        std::tm t{};
        if (gmtime_r(&created, &t) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%d", &t);
        details += ", created " + std::string(date);
    }
    // showPgp has already printed the kind for a version-4 key; without this test it would appear
    // twice.
    if (k.pgp.fingerprintLength != 20) std::printf("             %s\n", details.c_str());
    // Starts at 1 because user ID 0 is already on the summary line.
    for (std::size_t i = 1; i < k.userIds.size(); ++i)
        std::printf("             also %s\n", cli::printable(k.userIds[i]).c_str());
}

// Writes one object on one line, with no array around the objects, so the output of several files
// can be read line by line. The strings built first are finished JSON values, either quoted text
// or null, and the final printf inserts them without adding quotes.
void showJson(const cli::KeyEntry& k, const std::string& path) {
    std::string userIds = "[";
    for (std::size_t i = 0; i < k.userIds.size(); ++i) {
        if (i > 0) userIds += ",";
        userIds += cli::jsonString(k.userIds[i]);
    }
    userIds += "]";
    std::string pgp = "null", created = "null";
    // The creation date is tied to the PGP key ID: an entry without an 8-byte ID, such as a
    // certificate, has null for both.
    if (k.entry.pgpKeyIdLength == 8) {
        std::string id = cli::hex(k.entry.pgpKeyId, 8); // upper case, as PGP and gpg show it
        for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        pgp = cli::jsonString(id);
        char date[32] = "";
        const std::time_t when = static_cast<std::time_t>(k.entry.creationTime);
        std::tm t{};
        if (gmtime_r(&when, &t) != nullptr)
            std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &t);
        created = cli::jsonString(date);
    }
    std::string fingerprint = "null", expires = "null", flags = "null", primary = "null",
                pgpAlgorithm = "null", signature = "null";
    // These fields stay null for anything but a version-4 key. An expiry of 0 and negative flags
    // also leave null, so a reader can tell "not stated" from an empty value.
    if (k.pgp.fingerprintLength == 20) {
        fingerprint = cli::jsonString(upper(cli::hex(k.pgp.fingerprint, 20)));
        if (k.pgp.expiryTime != 0)
            expires = cli::jsonString(dateText(k.pgp.expiryTime, "%Y-%m-%dT%H:%M:%SZ"));
        if (k.pgp.keyFlags >= 0) flags = cli::jsonString(pgpFlagsText(k.pgp.keyFlags));
        if (k.pgp.isSubkey) primary = cli::jsonString(upper(cli::hex(k.pgp.primaryKeyId, 8)));
        pgpAlgorithm = cli::jsonString(pgpAlgorithmText(k));
        // The sign carries the result: above 0 is verified, below 0 is failed, and 0 is not
        // checked.
        signature = k.pgp.signatureChecked > 0   ? "\"verified\""
                    : k.pgp.signatureChecked < 0 ? "\"failed\""
                                                 : "\"not checked\"";
    }
    // bits and key_id are known only for a usable key, so the others report 0 and null there and
    // give their reason in problem.
    const bool usable = k.status == STATUS_OK;
    // The arguments must stay in the order of the names in the format string. The temporaries
    // behind the c_str() calls live until the end of this statement, so they must not be moved
    // into pointers set up earlier.
    std::printf("{\"file\":%s,\"kind\":\"%s\",\"algorithm\":%s,\"bits\":%d,\"key_id\":%s,"
                "\"pgp_key_id\":%s,\"created\":%s,\"user_ids\":%s,\"usable\":%s,"
                "\"problem\":%s,\"fingerprint\":%s,\"pgp_algorithm\":%s,\"expires\":%s,"
                "\"flags\":%s,\"revoked\":%s,\"subkey_of\":%s,\"signature\":%s,\"sha1\":%s}\n",
                cli::jsonString(path).c_str(), kindOf(k.entry.entryType),
                cli::jsonString(k.entry.algorithmName).c_str(), usable ? k.bits : 0,
                usable ? cli::jsonString(k.keyId).c_str() : "null", pgp.c_str(), created.c_str(),
                userIds.c_str(), usable ? "true" : "false",
                usable ? "null" : cli::jsonString(cli::unusableKeyText(k)).c_str(),
                fingerprint.c_str(), pgpAlgorithm.c_str(), expires.c_str(), flags.c_str(),
                k.pgp.revoked ? "true" : "false", primary.c_str(), signature.c_str(),
                k.pgp.weakHash ? "true" : "false");
}

// The keys of one file, as text or as JSON. Returns the exit code.
int list(const std::string& path, bool json) {
    cli::Keyset keyset;
    if (int s = keyset.open(path); s != STATUS_OK) return cli::fail("keys", path, s);
    // The title would not be valid JSON, so it is printed for text output only; in JSON each
    // object carries the path itself.
    if (!json) std::printf("%s:\n", path.c_str());
    std::vector<cli::KeyEntry> keys;
    // walkKeys may stop partway with an error and still leave the entries read so far. They are
    // printed first and the failure is reported after them, so "(no keys)" appears only when the
    // walk succeeded.
    const int status = cli::walkKeys(keyset.handle(), &keys);
    for (const cli::KeyEntry& k : keys) json ? showJson(k, path) : show(k);
    if (!json && keys.empty() && status == STATUS_OK) std::printf("  (no keys)\n");
    if (status != STATUS_OK) return cli::fail("keys", path, status);
    return cli::kOk;
}

// Every key of an open keyset, one line each. Returns the exit code.
int listKeyset(int keyset, const std::string& title) {
    if (std::printf("%s:\n", title.c_str()) < 0) return cli::kUsage;
    int count = 0, status = STATUS_OK;
    // The first request rewinds to the start of the keyset and each later one moves on, so
    // `continue` in the body still advances to the next key.
    for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT) {
        cli::Context key;
        status = cryptGetKeyEx(keyset, key.out(), request, ARG_NONE_STRING);
        if (status != STATUS_OK) break;
        QueryInfo q;
        char label[256] = "";
        int bits = 0;
        // A key whose details cannot be read is left out of both the list and the count.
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
    // STATUS_NOT_FOUND is the normal end of the walk; any other status ended it early.
    if (status != STATUS_NOT_FOUND) return cli::fail("keys", title, status);
    if (count == 0) std::printf("  (no keys)\n");
    // Output is buffered, so a full disk may show only when it is flushed. Checking here turns a
    // lost listing into a failing exit code.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? cli::kOk : cli::kUsage;
}

// The public keys of one file into the database; a key already there is reported, not fatal.
int addFile(int database, const cli::DatabaseSource& source, const std::string& path, int* added) {
    cli::Keyset keyset;
    if (int s = keyset.open(path); s != STATUS_OK) return cli::fail("keys", path, s);
    int status = STATUS_OK;
    for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT) {
        cli::Context key;
        status = cryptGetKeyEx(keyset.handle(), key.out(), request, ARG_NONE_STRING);
        // Kinds that cannot be loaded and encrypted private keys are passed over, so one of them
        // does not stop the other keys of a mixed file from being added.
        if (status == STATUS_UNSUPPORTED_KEY || status == STATUS_ENCRYPTED_KEY) continue;
        if (status != STATUS_OK) break;
        // label starts empty and the query's status is ignored, so a failed query is treated like
        // a key without a name.
        char label[256] = "";
        int bits = 0;
        (void)cryptQueryKeyDetails(key.get(), &bits, label, sizeof label);
        // A key with a name of its own passes nullptr; a key without one is stored under the
        // file's path, so that it still has a name to be found by.
        const int stored =
            cryptKeysetAddPublicKey(database, key.get(), label[0] != 0 ? nullptr : path.c_str());
        if (stored == STATUS_DUPLICATE) {
            std::fprintf(stderr, "tessera keys: %s: '%s' is already in the database\n",
                         path.c_str(), label[0] != 0 ? label : "(no name)");
            continue;
        }
        // STATUS_ERROR is answered with the advice about a missing table; the other failures get
        // the general message for their status.
        if (stored == STATUS_ERROR) return cli::problem("keys", cli::missingTableText(source));
        if (stored != STATUS_OK) return cli::fail("keys", path, stored);
        ++*added;
    }
    return status == STATUS_NOT_FOUND ? cli::kOk : cli::fail("keys", path, status);
}

// Opens the keyset, then creates, adds or lists in that order. After a successful open no step
// returns early: a failure is kept in result, so the close at the end is reached.
int database(const cli::DatabaseSource& source, bool create, const std::vector<std::string>& add) {
    // Write access is asked for only when the table is to be created or keys are to be added; a
    // plain listing opens the keyset for reading.
    const bool writable = create || !add.empty();
    int keyset = 0;
    if (int r = cli::openDatabase("keys", source, writable, &keyset); r != cli::kOk) return r;
    int result = cli::kOk;
    if (create)
        if (int s = cryptKeysetCreateTable(keyset); s != STATUS_OK)
            result = cli::fail("keys", "creating the table in " + source.dataSource, s);
    int added = 0;
    // The first file that fails stops the ones after it, since result is then no longer kOk.
    for (const std::string& path : add)
        if (result == cli::kOk) result = addFile(keyset, source, path, &added);
    // The count goes to stderr, and is given only if the whole run succeeded.
    if (result == cli::kOk && !add.empty())
        std::fprintf(stderr, "tessera keys: %d key%s added\n", added, added == 1 ? "" : "s");
    // Listing is what happens when nothing is to be added, so --create-table alone creates the
    // table and then lists it.
    if (result == cli::kOk && add.empty())
        result = listKeyset(keyset, "database " + source.dataSource);
    (void)cryptKeysetClose(keyset);
    return result;
}

} // namespace

int keysCommand(int argc, char** argv) {
    cli::DatabaseSource source;
    bool create = false, adding = false, json = false;
    std::vector<std::string> files;
    PgpExportOptions exporting;
    bool exportMode = false;
    // Starts at 0, so argv[0] is expected to be the first argument after the command's name, not
    // the name itself.
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i], error;
        const bool takesValue = a == "-o" || a == "--output" || a == "--user-id" ||
                                a == "--subkey" || a == "--created" || a == "--passphrase-file" ||
                                a == "--passphrase-fd";
        if (takesValue) {
            if (i + 1 >= argc) return cli::usageError("keys", a + " needs a value");
            // The next argument is taken as the value whatever it looks like, even if it begins
            // with a dash.
            const std::string v = argv[++i];
            if (a == "-o" || a == "--output") exporting.output = v;
            if (a == "--user-id") exporting.userId = v;
            if (a == "--subkey") exporting.subkey = v;
            if (a == "--passphrase-file") exporting.pass.file = v;
            if (a == "--created" || a == "--passphrase-fd") {
                char* end = nullptr;
                const long long n = std::strtoll(v.c_str(), &end, 10);
                // The whole text must be a number from 0 to 0xFFFFFFFF. "12x" leaves end at the x
                // and is refused, as is an empty value; one too long for strtoll comes back as its
                // largest value and fails the range test. The upper limit is that of the four-byte
                // creation time in an OpenPGP key.
                if (v.empty() || *end != '\0' || n < 0 || n > 0xFFFFFFFFLL)
                    return cli::usageError("keys", a + " takes a number");
                if (a == "--created")
                    exporting.created = n;
                else
                    exporting.pass.fd = static_cast<int>(n);
            }
            continue;
        }
        if (a == "--export" || a == "--export-secret" || a == "--armor" || a == "--force") {
            if (a == "--export" || a == "--export-secret") exportMode = true;
            if (a == "--export-secret") exporting.secret = true;
            if (a == "--armor") exporting.armor = true;
            if (a == "--force") exporting.force = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return cli::kOk;
        }
        // Gets &i because a database option may use up the following argument as its value. A true
        // result with text in error means that the option was recognized but wrong.
        if (cli::takeDatabaseOption(argc, argv, &i, &source, &error)) {
            if (!error.empty()) return cli::usageError("keys", error);
        } else if (a == "--create-table") {
            // Options from here on only set flags. The names that follow --add are collected by
            // the last branch, like any other file.
            create = true;
        } else if (a == "--add") {
            adding = true;
        } else if (a == "--json") {
            json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return cli::usageError("keys", "unknown option '" + a + "'");
        } else {
            files.push_back(a);
        }
    }
    // Export is decided first and returns, so the checks below concern listing and adding only.
    if (exportMode) {
        if (!source.dataSource.empty() || json)
            return cli::usageError("keys", "--export takes key files, not --db or --json");
        if (files.empty()) return cli::usageError("keys", "--export needs key files");
        exporting.files = files;
        return exportPgpKeys(exporting);
    }
    // Compares each export option with its default, where "-" is standard output and -1 is no
    // creation time. Any difference means that the option was given without --export, which is
    // refused so that it is not silently ignored.
    if (exporting.armor || exporting.force || exporting.output != "-" ||
        !exporting.userId.empty() || !exporting.subkey.empty() || exporting.created != -1 ||
        !cli::fromTerminal(exporting.pass))
        return cli::usageError("keys", "the export options go with --export");
    if (source.dataSource.empty()) {
        if (create || adding) return cli::usageError("keys", "--create-table and --add need --db");
        if (files.empty()) return cli::usageError("keys", "give a keyring or certificate file");
        // A file that fails does not stop the others from being listed. The code of the last
        // failure is the one returned.
        int result = cli::kOk;
        for (const std::string& f : files)
            if (int r = list(f, json); r != cli::kOk) result = r;
        return result;
    }
    if (json) return cli::usageError("keys", "--json lists key files, not a database");
    if (!files.empty() && !adding)
        return cli::usageError("keys", "with --db, files are only taken after --add");
    if (adding && files.empty()) return cli::usageError("keys", "--add needs files");
    return database(source, create, files);
}
