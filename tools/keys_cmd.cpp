// tools/keys_cmd.cpp: `tessera keys`, the keys of keyrings, certificate and key files.
#include "cli.h"
#include "commands.h"
#include "keysource.h"

#include <ctime>
#include <string>

namespace {

constexpr const char* kHelp =
    "usage: tessera keys FILE...\n"
    "\n"
    "Lists the keys of keyrings (binary or armored), certificates and bundles of them, public-key\n"
    "and private-key files (PEM or DER): size in bits, key identifier in hex and user ID or\n"
    "subject name; for keyring keys also the PGP key ID, the creation date and every user ID.\n"
    "Private keys are listed by their public part; an encrypted one shows only that it is there.\n"
    "Keys of other kinds than RSA are named but cannot be used. No pass phrase is needed.\n";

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
        std::printf("  %-4s %5s  %-40s  %s\n", "RSA", "?", "(encrypted: give the pass phrase to use it)",
                    name.c_str());
    } else {
        std::printf("  %-4s %5s  %-40s  %s\n", k.entry.algorithmName, "-",
                    "(not usable: only RSA keys are read)", name.c_str());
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

} // namespace

int keysCommand(int argc, char** argv) {
    if (argc == 0) return cli::usageError("keys", "give a keyring or certificate file");
    int result = cli::kOk;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return cli::kOk;
        }
        if (a.size() > 1 && a[0] == '-')
            return cli::usageError("keys", "unknown option '" + a + "'");
    }
    for (int i = 0; i < argc; ++i)
        if (int r = list(argv[i]); r != cli::kOk) result = r;
    return result;
}
