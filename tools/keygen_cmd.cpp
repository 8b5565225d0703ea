// tools/keygen_cmd.cpp: `tessera keygen`, a new RSA key pair in two PEM files.
#include "cli.h"
#include "commands.h"
#include "keysource.h"
#include "output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kHelp =
    "usage: tessera keygen [OPTIONS] -o NAME\n"
    "\n"
    "Makes a new RSA key pair (e = 65537) and writes its private key to NAME.pem, encrypted under\n"
    "a pass phrase (PKCS #8, PBES2 with PBKDF2-HMAC-SHA-256 and AES-256), and its public key to\n"
    "NAME.pub.pem (SubjectPublicKeyInfo). Existing files are not overwritten. Both are read by\n"
    "encrypt -c, decrypt -k, sign -k and verify -k, and by other tools such as openssl pkey.\n"
    "\n"
    "  -o, --output NAME        where to write: NAME.pem and NAME.pub.pem\n"
    "  --bits N                 the modulus size, 1024 to 8192 (default 3072)\n"
    "  --passphrase-file FILE   read the pass phrase from the first line of FILE\n"
    "  --passphrase-fd N        read the pass phrase from file descriptor N\n"
    "Without --passphrase-file or --passphrase-fd the pass phrase is read from the terminal,\n"
    "twice.\n";

// Writes text to a new file only (never replacing one, nor following a link there), with the
// given permissions; it appears whole or not at all.
bool writeNew(const std::string& path, const std::string& text, mode_t mode) {
    cli::OutputFile out;
    if (out.open(path, false, mode) && out.write(text.data(), text.size()) && out.commit())
        return true;
    std::fprintf(stderr, "tessera keygen: %s: %s\n", path.c_str(), out.errorText().c_str());
    return false;
}

} // namespace

int keygenCommand(int argc, char** argv) {
    const char* cmd = "keygen";
    std::string base;
    int bits = -1;
    cli::PassSource pass;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return cli::kOk;
        }
        if (a != "-o" && a != "--output" && a != "--bits" && a != "--passphrase-file" &&
            a != "--passphrase-fd")
            return cli::usageError(cmd, "unknown argument '" + a + "'");
        if (i + 1 >= argc) return cli::usageError(cmd, a + " needs a value");
        std::string v = argv[++i];
        char* end = nullptr;
        if (a == "-o" || a == "--output") {
            base = v;
        } else if (a == "--passphrase-file") {
            pass.file = v;
        } else {
            long n = std::strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end != 0) return cli::usageError(cmd, a + " needs a number");
            if (a == "--bits") {
                if (n < 1024 || n > 8192) return cli::usageError(cmd, "--bits takes 1024 to 8192");
                bits = static_cast<int>(n);
            } else {
                if (n < 0 || n > 1 << 20)
                    return cli::usageError(cmd, "--passphrase-fd needs a descriptor number");
                pass.fd = static_cast<int>(n);
            }
        }
    }
    if (base.empty()) return cli::usageError(cmd, "give the output name with -o");
    const std::string privatePath = base + ".pem", publicPath = base + ".pub.pem";
    for (const std::string& p : {privatePath, publicPath})
        if (struct stat st{}; lstat(p.c_str(), &st) == 0) // a dangling link counts too
            return cli::usageError(cmd, p + " exists; it is not overwritten");

    std::string phrase;
    if (!cli::readPassPhrase(
            pass, "Pass phrase for the private key: ", pass.file.empty() && pass.fd < 0, &phrase) ||
        phrase.empty()) {
        cli::wipeString(&phrase);
        return cli::usageError(cmd, "no pass phrase");
    }
    cli::Context key;
    int status = cryptCreateContextEx(key.out(), ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER);
    if (status == STATUS_OK) status = cryptGenerateContextEx(key.get(), bits);
    std::string privateText, publicText;
    int length = 0;
    if (status == STATUS_OK) status = cryptExportPrivateKey(nullptr, &length, key.get(), "-", 1);
    if (status == STATUS_OK) {
        privateText.assign(static_cast<std::size_t>(length), '\0');
        status = cryptExportPrivateKey(privateText.data(), &length, key.get(), phrase.data(),
                                       static_cast<int>(phrase.size()));
        privateText.resize(static_cast<std::size_t>(length));
    }
    cli::wipeString(&phrase);
    if (status == STATUS_OK) status = cryptExportPublicKey(nullptr, &length, key.get());
    if (status == STATUS_OK) {
        publicText.assign(static_cast<std::size_t>(length), '\0');
        status = cryptExportPublicKey(publicText.data(), &length, key.get());
    }
    if (status != STATUS_OK) return cli::fail(cmd, "cannot make the key pair", status);
    if (!writeNew(privatePath, privateText, 0600)) return cli::kUsage;
    if (!writeNew(publicPath, publicText, 0644)) {
        unlink(privatePath.c_str());
        return cli::kUsage;
    }
    QueryInfo q;
    int size = 0;
    if (cryptQueryContext(key.get(), &q) == STATUS_OK &&
        cryptQueryKeyDetails(key.get(), &size, nullptr, 0) == STATUS_OK)
        std::printf("%s, %s: RSA %d bits, key identifier %s\n", privatePath.c_str(),
                    publicPath.c_str(), size, cli::keyIdText(q.keyId, q.keyIdLength).c_str());
    return cli::kOk;
}
