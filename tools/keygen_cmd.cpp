// tools/keygen_cmd.cpp: `tessera keygen`, a new key pair (RSA, EC, Ed25519, X25519) in two files.
#include "cli.h"
#include "commands.h"
#include "keysource.h"
#include "output.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes a key pair and writes it to new files, in PEM or OpenSSH form, or writes an age identity
// instead. keygenCommand first settles every option and file name, then obtains the pass phrase,
// and only then generates the key, so that a wrong argument costs neither typing nor computation.
// Both halves are exported to memory through exportText before writeNew creates the first file, so
// a failed export leaves nothing on disk. The age form branches off early to writeAgeIdentity,
// which needs no pass phrase and shares only writeNew.
constexpr const char* kHelp =
    "usage: tessera keygen [OPTIONS] -o NAME\n"
    "\n"
    "Makes a new key pair and writes its private key to NAME.pem, encrypted under a pass phrase\n"
    "(PKCS #8, PBES2 with PBKDF2-HMAC-SHA-256 and AES-256), and its public key to NAME.pub.pem\n"
    "(SubjectPublicKeyInfo); a NAME that ends in .pem is the private key's file as it is\n"
    "(key.pem: key.pem and key.pub.pem). Existing files are not overwritten. Both are read by\n"
    "encrypt -c, decrypt -k, sign -k and verify -k, and by other tools such as openssl pkey.\n"
    "With --openssh the pair is written as ssh-keygen writes it instead: NAME (encrypted with\n"
    "bcrypt-pbkdf and AES-256-CTR, or the cipher --ssh-cipher names) and NAME.pub (an\n"
    "authorized_keys line).\n"
    "\n"
    "  -o, --output NAME        where to write: NAME.pem and NAME.pub.pem\n"
    "  -t, --type TYPE          rsa (default; e = 65537), p256 or p384 (ECDSA), ed25519 or\n"
    "                           x25519\n"
    "  --bits N                 RSA: the modulus size, 1024 to 8192 (default 3072)\n"
    "  --openssh                OpenSSH files (rsa and ed25519)\n"
    "  --age                    x25519: an age identity file NAME (no pass phrase), as\n"
    "                           age-keygen writes it; '-o -' to standard output\n"
    "  --comment TEXT           the OpenSSH key's comment (default: NAME)\n"
    "  --ssh-cipher NAME        the OpenSSH key's cipher: aes256-ctr (default) or\n"
    "                           aes256-gcm@openssh.com\n"
    "  --passphrase-file FILE   read the pass phrase from the first line of FILE\n"
    "  --passphrase-fd N        read the pass phrase from file descriptor N\n"
    "  --allow-weak-passphrase  take a pass phrase under 8 characters without asking\n"
    "Without --passphrase-file or --passphrase-fd the pass phrase is read from the terminal,\n"
    "twice (three tries while the two differ). A pass phrase under 8 characters is confirmed at\n"
    "the terminal and refused from a file or descriptor without --allow-weak-passphrase.\n";

// Shorter pass phrases fall to a guessing attack on the key file.
constexpr std::size_t kShortPassPhrase = 8;

// Writes text to a new file only (never replacing one, nor following a link there), with the
// given permissions; it appears whole or not at all.
bool writeNew(const std::string& path, const std::string& text, mode_t mode) {
    // The steps run in order and stop at the first that fails; without commit the new file does
    // not appear. The error text is that of the step that failed.
    cli::OutputFile out;
    if (out.open(path, false, mode) && out.write(text.data(), text.size()) && out.commit())
        return true;
    std::fprintf(stderr, "tessera keygen: %s: %s\n", path.c_str(), out.errorText().c_str());
    return false;
}

// The key types: a new one is a row.
struct KeyType {
    const char* name;
    // Rows may share an algorithm: p256 and p384 are both ECDSA and differ only in size.
    int algorithm;
    // Where this is false, --bits is refused, not ignored.
    bool takesBits;
    bool openssh; // has an OpenSSH form
    int size;     // the size generated (-1: --bits or the default)
};
constexpr KeyType keyTypes[] = {
    {"rsa", ALGO_RSA, true, true, -1},         {"p256", ALGO_ECDSA, false, false, 256},
    {"p384", ALGO_ECDSA, false, false, 384},   {"ed25519", ALGO_ED25519, false, true, -1},
    {"x25519", ALGO_X25519, false, false, -1},
};

// The result points into the constant table, so it stays valid and nobody frees it; an unknown
// name gives nullptr.
const KeyType* typeNamed(const std::string& name) {
    for (const KeyType& t : keyTypes)
        if (name == t.name) return &t;
    return nullptr;
}

// The text an export writes, asked for its size first.
template <class Export> int exportText(std::string* out, Export write) {
    // The callback is called twice, first with a null buffer to learn the length, then with a
    // buffer of that length. It must describe the same export both times, or the buffer may not
    // fit.
    int length = 0;
    int status = write(nullptr, &length);
    if (status != STATUS_OK) return status;
    out->assign(static_cast<std::size_t>(length), '\0');
    status = write(out->data(), &length);
    // The text is cut to the length the second call reports. On failure it becomes empty, so no
    // partly written export reaches a caller.
    out->resize(status == STATUS_OK ? static_cast<std::size_t>(length) : 0);
    return status;
}

// An age identity file as age-keygen writes it: its creation time and recipient as comments,
// then the identity; unencrypted, as age's are, so only the owner may read it.
int writeAgeIdentity(const std::string& path) {
    char identity[AGE_IDENTITY_SIZE], recipient[AGE_RECIPIENT_SIZE];
    if (int s = cryptAgeGenerateIdentity(identity, sizeof identity, recipient, sizeof recipient);
        s != STATUS_OK)
        return cli::fail("keygen", "cannot make the identity", s);
    char created[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The format ends in a literal Z, which stands for UTC, so the time has to be broken down with
    // gmtime_r and not as local time.
    gmtime_r(&now, &utc);
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string text = std::string("# created: ") + created + "\n# public key: " + recipient +
                       "\n" + identity + "\n";
    // text now holds its own copy of the identity, so the array is cleared here, and text is wiped
    // below once written.
    std::memset(identity, 0, sizeof identity);
    const bool written = path == "-" ? cli::writeAll(STDOUT_FILENO, text.data(), text.size())
                                     : writeNew(path, text, 0600);
    // The wipe comes before the result is tested, so it also happens when the write failed.
    cli::wipeString(&text);
    if (!written) return cli::kUsage;
    // The recipient goes to standard error. With "-" it appears only in the comment line of the
    // identity text.
    if (path != "-") std::fprintf(stderr, "Public key: %s\n", recipient);
    return cli::kOk;
}

} // namespace

int keygenCommand(int argc, char** argv) {
    const char* cmd = "keygen";
    std::string base;
    int bits = -1;
    // RSA unless --type says otherwise. The pointer is never null after the loop, because an
    // unknown type returns at once.
    const KeyType* type = &keyTypes[0];
    bool openssh = false;
    std::string comment;
    bool commentGiven = false;
    const char* sshCipher = nullptr;
    cli::PassSource pass;
    bool allowWeakPassPhrase = false, ageIdentity = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return cli::kOk;
        }
        if (a == "--openssh") {
            openssh = true;
            continue;
        }
        if (a == "--age") {
            ageIdentity = true;
            continue;
        }
        if (a == "--allow-weak-passphrase") {
            allowWeakPassPhrase = true;
            continue;
        }
        // What remains are the options with a value. An unknown argument is refused before the
        // next one is consumed as its value.
        if (a != "-o" && a != "--output" && a != "--bits" && a != "--passphrase-file" &&
            a != "--passphrase-fd" && a != "--type" && a != "-t" && a != "--comment" &&
            a != "--ssh-cipher")
            return cli::usageError(cmd, "unknown argument '" + a + "'");
        if (i + 1 >= argc) return cli::usageError(cmd, a + " needs a value");
        std::string v = argv[++i];
        char* end = nullptr;
        if (a == "-o" || a == "--output") {
            base = v;
        } else if (a == "--type" || a == "-t") {
            type = typeNamed(v);
            if (type == nullptr)
                return cli::usageError(cmd, "--type takes rsa, p256, p384, ed25519 or x25519");
        } else if (a == "--comment") {
            // The comment ends up in the one-line public key file, where a line break would split
            // the entry in two.
            if (v.find('\n') != std::string::npos)
                return cli::usageError(cmd, "--comment takes one line");
            comment = v;
            commentGiven = true;
        } else if (a == "--ssh-cipher") {
            // sshCipher is set to a literal and not to v.c_str(), because v ends with this pass of
            // the loop while the pointer is used much later.
            if (v == "aes256-ctr")
                sshCipher = "aes256-ctr";
            else if (v == "aes256-gcm@openssh.com")
                sshCipher = "aes256-gcm@openssh.com";
            else
                return cli::usageError(cmd,
                                       "--ssh-cipher takes aes256-ctr or aes256-gcm@openssh.com");
        } else if (a == "--passphrase-file") {
            pass.file = v;
        } else {
            long n = std::strtol(v.c_str(), &end, 10);
            // Both an empty value and trailing text are refused: "3072x" stops at the x, so *end
            // is not 0.
            if (end == v.c_str() || *end != 0) return cli::usageError(cmd, a + " needs a number");
            if (a == "--bits") {
                if (n < 1024 || n > 8192) return cli::usageError(cmd, "--bits takes 1024 to 8192");
                bits = static_cast<int>(n);
            } else {
                // The upper bound, 1048576, keeps the cast to int in range.
                if (n < 0 || n > 1 << 20)
                    return cli::usageError(cmd, "--passphrase-fd needs a descriptor number");
                pass.fd = static_cast<int>(n);
            }
        }
    }
    if (base.empty()) return cli::usageError(cmd, "give the output name with -o");
    // -1 means that --bits was not given; a given value is at least 1024, so the two cannot be
    // confused.
    if (bits != -1 && !type->takesBits)
        return cli::usageError(cmd, std::string("--bits does not apply to ") + type->name);
    if (openssh && !type->openssh)
        return cli::usageError(cmd, std::string(type->name) + " keys have no OpenSSH form");
    if (commentGiven && !openssh) return cli::usageError(cmd, "--comment needs --openssh");
    if (sshCipher != nullptr && !openssh)
        return cli::usageError(cmd, "--ssh-cipher needs --openssh");
    if (ageIdentity) {
        // The type must already be x25519, and the default is rsa, so --age works only together
        // with "-t x25519".
        if (type->algorithm != ALGO_X25519 || openssh || bits != -1)
            return cli::usageError(cmd, "--age makes x25519 identities only");
        // This returns before the check for existing files below; writeNew itself refuses to
        // replace one.
        return writeAgeIdentity(base);
    }
    if (!commentGiven) comment = base;
    // key.pem names the private key's file itself; its public key goes beside it as key.pub.pem.
    const bool named = !openssh && base.size() > 4 && base.compare(base.size() - 4, 4, ".pem") == 0;
    // "key.pem" has the stem "key" and gives key.pem and key.pub.pem; "key" gives the same two. A
    // base of just ".pem" is too short to count as named and gets the ending added.
    const std::string stem = named ? base.substr(0, base.size() - 4) : base;
    const std::string privatePath = openssh ? base : stem + ".pem";
    const std::string publicPath = openssh ? base + ".pub" : stem + ".pub.pem";
    // Both names are checked before the pass phrase is asked for and the key is made. This only
    // saves wasted work; writeNew still guards against a file that appears in the meantime.
    for (const std::string& p : {privatePath, publicPath})
        if (struct stat st{}; lstat(p.c_str(), &st) == 0) // a dangling link counts too
            return cli::usageError(cmd, p + " exists; it is not overwritten");

    std::string phrase, why;
    const std::string prompt = "Pass phrase for the new private key " + privatePath + ": ";
    // The third argument asks for the phrase to be repeated, which makes sense only at a terminal,
    // where a typing slip would lock the key for good.
    if (!cli::readPassPhrase(pass, prompt.c_str(), cli::fromTerminal(pass), &phrase, &why)) {
        cli::wipeString(&phrase);
        return cli::problem(cmd, why);
    }
    if (phrase.empty()) return cli::problem(cmd, "an empty pass phrase cannot protect the key");
    // The length is counted in bytes, so a phrase with multi-byte characters reaches 8 sooner than
    // its visible characters suggest.
    if (phrase.size() < kShortPassPhrase && !allowWeakPassPhrase) {
        std::fprintf(stderr,
                     "tessera keygen: warning: a pass phrase of %zu characters is easily "
                     "guessed\n",
                     phrase.size());
        // The question is put only when the phrase came from the terminal; from a file or
        // descriptor the short circuit leaves confirmed false, and the phrase is refused.
        const bool confirmed = cli::fromTerminal(pass) && cli::askYesNo("Use it anyway? [y/N] ");
        if (!confirmed) {
            cli::wipeString(&phrase);
            return cli::problem(cmd, "the pass phrase is too short (at least 8 characters; "
                                     "--allow-weak-passphrase takes it)");
        }
    }
    cli::Context key;
    int status = cryptCreateContextEx(key.out(), type->algorithm, MODE_PKC, ARG_NO_PARAMETER);
    if (status == STATUS_OK)
        status = cryptGenerateContextEx(key.get(), type->size > 0 ? type->size : bits);
    // A fixed size in the table wins, so p256 passes 256. Otherwise bits is passed, and its -1
    // leaves the size to the library.
    std::string privateText, publicText;
    const int handle = key.get();
    const int phraseLength = static_cast<int>(phrase.size());
    if (status == STATUS_OK)
        status = exportText(&privateText, [&](char* text, int* length) {
            if (openssh)
                return cryptExportSshPrivateKeyEx(text, length, handle, phrase.data(), phraseLength,
                                                  comment.c_str(), sshCipher);
            // The size query writes no key, so it gets a one-character placeholder, and the real
            // phrase goes only to the call that encrypts.
            return text == nullptr
                       ? cryptExportPrivateKey(nullptr, length, handle, "-", 1)
                       : cryptExportPrivateKey(text, length, handle, phrase.data(), phraseLength);
        });
    // The private export is the last use of the phrase. It is wiped here whether or not that
    // export succeeded, ahead of the error return below.
    cli::wipeString(&phrase);
    if (status == STATUS_OK)
        status = exportText(&publicText, [&](char* text, int* length) {
            return openssh ? cryptExportSshPublicKey(text, length, handle, comment.c_str())
                           : cryptExportPublicKey(text, length, handle);
        });
    if (status != STATUS_OK) return cli::fail(cmd, "cannot make the key pair", status);
    // The private key is readable by its owner only, while the public one may be read by everyone.
    if (!writeNew(privatePath, privateText, 0600)) return cli::kUsage;
    if (!writeNew(publicPath, publicText, 0644)) {
        // Without its public half the private file is removed again. A leftover would also make
        // the next run with the same name stop at the check for existing files.
        unlink(privatePath.c_str());
        return cli::kUsage;
    }
    QueryInfo q;
    int size = 0;
    // The summary is only information: both files are already written, so a failed query drops the
    // line and the command still succeeds.
    if (cryptQueryContext(key.get(), &q) == STATUS_OK &&
        cryptQueryKeyDetails(key.get(), &size, nullptr, 0) == STATUS_OK)
        std::printf("%s, %s: %s %d bits, key identifier %s\n", privatePath.c_str(),
                    publicPath.c_str(), q.algorithmName, size,
                    cli::keyIdText(q.keyId, q.keyIdLength).c_str());
    return cli::kOk;
}
