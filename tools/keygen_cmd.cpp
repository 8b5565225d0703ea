// tools/keygen_cmd.cpp: `tessera keygen`, a new key pair (RSA, or EC on P-256 or P-384) in two
// PEM files.
#include "cli.h"
#include "commands.h"
#include "keysource.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kHelp =
    "usage: tessera keygen [OPTIONS] -o NAME\n"
    "\n"
    "Makes a new key pair (RSA with e = 65537, or EC) and writes its private key to NAME.pem,\n"
    "encrypted under\n"
    "a pass phrase (PKCS #8, PBES2 with PBKDF2-HMAC-SHA-256 and AES-256), and its public key to\n"
    "NAME.pub.pem (SubjectPublicKeyInfo). Existing files are not overwritten. Both are read by\n"
    "encrypt -c, decrypt -k, sign -k and verify -k, and by other tools such as openssl pkey.\n"
    "\n"
    "  -o, --output NAME        where to write: NAME.pem and NAME.pub.pem\n"
    "  -t, --type TYPE          rsa (default), p256 or p384 (ECDSA keys on those curves)\n"
    "  --bits N                 RSA: the modulus size, 1024 to 8192 (default 3072)\n"
    "  --passphrase-file FILE   read the pass phrase from the first line of FILE\n"
    "  --passphrase-fd N        read the pass phrase from file descriptor N\n"
    "Without --passphrase-file or --passphrase-fd the pass phrase is read from the terminal,\n"
    "twice.\n";

// Writes text to a new file only (never replacing one), with the given permissions.
bool writeNew(const std::string& path, const std::string& text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            close(fd);
            unlink(path.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) {
        unlink(path.c_str());
        return false;
    }
    return true;
}

// The key types: a row each, the context's algorithm and the size it is generated with.
struct KeyType {
    const char* name;
    int algorithm;
    int size; // -1: the --bits option, or the default
    const char* label;
};
constexpr KeyType keyTypes[] = {{"rsa", ALGO_RSA, -1, "RSA"},
                                {"p256", ALGO_ECDSA, 256, "EC P-256"},
                                {"p384", ALGO_ECDSA, 384, "EC P-384"}};

const KeyType* keyTypeOf(const std::string& name) {
    for (const KeyType& t : keyTypes)
        if (name == t.name) return &t;
    return nullptr;
}

} // namespace

int keygenCommand(int argc, char** argv) {
    const char* cmd = "keygen";
    std::string base;
    int bits = -1;
    const KeyType* type = &keyTypes[0];
    cli::PassSource pass;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return cli::kOk;
        }
        if (a != "-o" && a != "--output" && a != "--bits" && a != "--passphrase-file" &&
            a != "--passphrase-fd" && a != "-t" && a != "--type")
            return cli::usageError(cmd, "unknown argument '" + a + "'");
        if (i + 1 >= argc) return cli::usageError(cmd, a + " needs a value");
        std::string v = argv[++i];
        char* end = nullptr;
        if (a == "-o" || a == "--output") {
            base = v;
        } else if (a == "-t" || a == "--type") {
            if ((type = keyTypeOf(v)) == nullptr)
                return cli::usageError(cmd, "unknown key type '" + v + "' (rsa, p256, p384)");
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
    if (type->size > 0 && bits > 0) return cli::usageError(cmd, "--bits is for RSA keys");
    const std::string privatePath = base + ".pem", publicPath = base + ".pub.pem";
    for (const std::string& p : {privatePath, publicPath})
        if (access(p.c_str(), F_OK) == 0)
            return cli::usageError(cmd, p + " exists; it is not overwritten");

    std::string phrase;
    if (!cli::readPassPhrase(
            pass, "Pass phrase for the private key: ", pass.file.empty() && pass.fd < 0, &phrase) ||
        phrase.empty()) {
        cli::wipeString(&phrase);
        return cli::usageError(cmd, "no pass phrase");
    }
    cli::Context key;
    int status = cryptCreateContextEx(key.out(), type->algorithm, MODE_PKC, ARG_NO_PARAMETER);
    if (status == STATUS_OK)
        status = cryptGenerateContextEx(key.get(), type->size > 0 ? type->size : bits);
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
    if (!writeNew(privatePath, privateText, 0600)) {
        std::fprintf(stderr, "tessera keygen: %s: %s\n", privatePath.c_str(), std::strerror(errno));
        return cli::kUsage;
    }
    if (!writeNew(publicPath, publicText, 0644)) {
        std::fprintf(stderr, "tessera keygen: %s: %s\n", publicPath.c_str(), std::strerror(errno));
        unlink(privatePath.c_str());
        return cli::kUsage;
    }
    QueryInfo q;
    int size = 0;
    if (cryptQueryContext(key.get(), &q) == STATUS_OK &&
        cryptQueryKeyDetails(key.get(), &size, nullptr, 0) == STATUS_OK)
        std::printf("%s, %s: %s %d bits, key identifier %s\n", privatePath.c_str(),
                    publicPath.c_str(), type->label, size,
                    cli::keyIdText(q.keyId, q.keyIdLength).c_str());
    return cli::kOk;
}
