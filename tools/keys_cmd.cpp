// tools/keys_cmd.cpp: `tessera keys`, the keys of a keyring or certificate file.
#include "cli.h"
#include "commands.h"
#include "keysource.h"

#include <string>

namespace {

constexpr const char* kHelp =
    "usage: tessera keys FILE...\n"
    "\n"
    "Lists the keys of keyrings, certificate files and private-key files: size in bits, key\n"
    "identifier in hex and user ID. Secret keys are listed by their public part; no pass\n"
    "phrase is needed.\n";

int list(const std::string& path) {
    cli::Keyset keyset;
    if (int s = keyset.open(path); s != STATUS_OK) return cli::fail("keys", path, s);
    std::printf("%s:\n", path.c_str());
    int count = 0, status = STATUS_OK;
    for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT) {
        cli::Context key;
        status = cryptGetKeyEx(keyset.handle(), key.out(), request, ARG_NONE_STRING);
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
    if (status != STATUS_NOT_FOUND) return cli::fail("keys", path, status);
    if (count == 0) std::printf("  (no keys)\n");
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
