// tools/pgp_cmd.cpp: the command side of OpenPGP messages: recipients from keyrings, secret
// keys from key files, the pass phrase, files and messages; the format is the library's
// (cryptPgp*).
#include "pgp_cmd.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace pgpcmd {
namespace {

// A piece must also fit an int, because the library calls take int lengths: 1 << 20 is 1048576, so
// the casts below lose nothing.
constexpr std::size_t kPiece = 1 << 20; // large pieces let the hash run beside the cipher
// Positive, so encrypt's st < 0 test does not match it. Both callers compare with it before they
// look at other failures and return without a second message, since pump has already named the
// file and the cause.
constexpr int kReadError = 1;           // pump's result for a failed read, already reported

// Owns one library handle, so the many early returns of encrypt and decrypt need no cleanup of
// their own. 0 means nothing was created and nothing is destroyed. Do not copy one: both copies
// would destroy the same handle.
struct Handle {
    int h = 0;
    ~Handle() {
        if (h != 0) (void)cryptPgpDestroy(h);
    }
};

// Pulls until the library hands out 0 bytes, so nothing that is ready stays behind before the next
// push. False stands for a failed pull as well as a failed write. *written grows after a
// successful write, so it never counts bytes that out refused.
bool drain(int h, cli::OutputFile& out, unsigned char* buffer, unsigned long long* written) {
    for (;;) {
        int got = 0;
        if (cryptPgpPull(h, buffer, static_cast<int>(kPiece), &got) != STATUS_OK) return false;
        if (got == 0) return true;
        if (!out.write(buffer, static_cast<std::size_t>(got))) return false;
        *written += static_cast<unsigned long long>(got);
    }
}

// Words a failure from the point of view of somebody decrypting. Statuses without a special
// meaning there fall through to the library's own text, so a new status still prints something.
std::string causeText(int status) {
    switch (status) {
    case STATUS_WRONG_KEY:
        return "no key given opens the message (or the pass phrase is wrong)";
    case STATUS_NO_KEY:
        return "the message needs a secret key or a pass phrase";
    case STATUS_BAD_SIGNATURE:
        return "the message was changed (its modification detection code does not verify)";
    case STATUS_TRUNCATED:
        return "the message is cut short";
    case STATUS_UNAUTHENTICATED:
        return "the message has no integrity protection, so changes to it would go unnoticed "
               "(--allow-unauthenticated decrypts it anyway)";
    case STATUS_INFLATE_LIMIT:
        return "its compressed data inflates past the limit (a compression bomb?)";
    case STATUS_NO_ALGO:
        return "it uses a cipher, hash or compression that is not built";
    case STATUS_OVERFLOW:
        return "the message is too large to hold until it is verified; give -o FILE";
    case STATUS_BAD_DATA:
        return "not a well-formed OpenPGP message";
    default:
        return cryptStatusText(status);
    }
}

// Reads fd to its end through the handle, pulling into out after each call.
int pump(const char* cmd, int h, int fd, const std::string& inputName, cli::OutputFile& out,
         unsigned long long* written, bool* writeFailed) {
    std::vector<unsigned char> buffer(kPiece), sink(kPiece);
    int st = STATUS_OK;
    while (st == STATUS_OK && !*writeFailed) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A signal may interrupt read before any data arrives; that is no error and no end of
        // input, so the same read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::fprintf(stderr, "tessera %s: %s: read error: %s\n", cmd, inputName.c_str(),
                         cli::errnoText(errno).c_str());
            return kReadError;
        }
        // A read of 0 bytes is the end of the input and turns into the finish call. The drain on
        // the next line still runs after it, because finishing can release output; the break has
        // to come after that drain.
        st = got == 0 ? cryptPgpFinish(h) : cryptPgpPush(h, buffer.data(), static_cast<int>(got));
        *writeFailed = !drain(h, out, sink.data(), written);
        if (got == 0) break;
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    std::fill(sink.begin(), sink.end(), 0);
    return st;
}

// Every private key of the key files on the handle, with its fingerprint when a keyring gave
// one; keys that need a pass phrase are asked for it once per file.
int addSecretKeys(const char* cmd, const Settings& s, int h, std::vector<cli::Context>* keep) {
    for (const std::string& path : s.keyFiles) {
        std::string phrase;
        bool asked = false;
        // The first pass tries the keys without a pass phrase, the second with the one that was
        // typed. Each pass opens the keyset anew, so KEYSET_GET_FIRST starts at the file's first
        // key again.
        for (int pass = 0; pass < 2; ++pass) {
            cli::Keyset keyset;
            if (int st = keyset.open(path); st != STATUS_OK) return cli::fail(cmd, path, st);
            bool locked = false;
            int added = 0;
            for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT) {
                cli::Context key;
                const int st = cryptGetKeyEx(keyset.handle(), key.out(), request,
                                             asked ? phrase.c_str() : nullptr);
                if (st == STATUS_NOT_FOUND) break;
                // Remembered instead of returned: other keys of the same file may open without a
                // pass phrase, and whether to ask is decided after the whole file has been walked.
                if (st == STATUS_WRONG_KEY || st == STATUS_ENCRYPTED_KEY) locked = true;
                if (st != STATUS_OK) continue;
                PgpKeyDetails d{};
                (void)cryptQueryKeysetPgpKey(keyset.handle(), &d);
                const bool hasFingerprint = d.fingerprintLength == 20;
                QueryInfo q{};
                if (cryptQueryContext(key.get(), &q) != STATUS_OK) continue;
                // OpenPGP's key derivation for Curve25519 takes the recipient's fingerprint as
                // input, so such a key cannot open a message without one. An RSA key can, and is
                // added below with a null fingerprint.
                if (q.algorithm == ALGO_X25519 && !hasFingerprint) continue;
                if (cryptPgpAddKey(h, key.get(), hasFingerprint ? d.fingerprint : nullptr,
                                   hasFingerprint ? 20 : 0) != STATUS_OK)
                    continue;
                // The caller's vector takes the context over, which keeps the key alive after this
                // loop. decrypt also reads the vector's emptiness as "no key was usable" and then
                // asks for the message's pass phrase.
                keep->push_back(std::move(key));
                ++added;
            }
            // The second pass runs only if the first added no key and met a locked one. A file
            // with one open and one locked key therefore gives the open key without a question,
            // and a wrong pass phrase is not asked for again.
            if (added > 0 || !locked || asked) break;
            std::string why;
            const std::string prompt = "Pass phrase for the private key in " + path + ": ";
            if (!cli::readPassPhrase(s.pass, prompt.c_str(), false, &phrase, &why)) {
                cli::wipeString(&phrase);
                return cli::problem(cmd, why);
            }
            asked = true;
        }
        cli::wipeString(&phrase);
    }
    return cli::kOk;
}

} // namespace

// Armor may follow blank space, but a binary message has to start at the very first byte and be at
// least 2 bytes long. Empty or all-blank input gives false.
bool looksLikePgp(const unsigned char* data, std::size_t length) {
    std::string_view text(reinterpret_cast<const char*>(data), length);
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    if (text.compare(start, 27, "-----BEGIN PGP MESSAGE-----") == 0) return true;
    if (start != 0 || length < 2) return false;
    // A binary message opens with a session key packet or the marker (new or old format).
    const unsigned b = data[0];
    if ((b & 0x80) == 0) return false;
    // Bit 6 tells the header formats apart: set, the tag is the low 6 bits; clear, it is bits 5 to
    // 2. So 0xC1 gives tag 1, and old-format 0x8C gives (0x8C >> 2) & 0x0F = 3.
    const unsigned tag = (b & 0x40) ? (b & 0x3F) : ((b >> 2) & 0x0F);
    return tag == 1 || tag == 3 || tag == 10;
}

// Works in two steps: the name is first mapped to the name of the key that can encrypt, then
// selected among the entries. *chosen can be set even when the result is an error, because the two
// checks after the selection look at the chosen entry itself. A negative keyFlags means that no
// uses are stated and passes; 0 is a statement without an encryption use and is refused.
int recipientIn(const char* cmd, std::vector<cli::KeyEntry>& entries, const std::string& where,
                const std::string& name, cli::KeyEntry** chosen) {
    const std::string chosenName = cli::pgpEncryptionKey(entries, name);
    if (int r = cli::selectKey(cmd, entries, where, chosenName, false, 2048, false, chosen);
        r != STATUS_OK)
        return r;
    const cli::KeyEntry& e = **chosen;
    if (e.pgp.fingerprintLength != 20 ||
        (e.entry.algorithm != ALGO_RSA && e.entry.algorithm != ALGO_X25519)) {
        std::fprintf(stderr, "tessera %s: %s: not an OpenPGP RSA or Curve25519 key to encrypt to\n",
                     cmd, cli::printable(cli::describeKey(e)).c_str());
        return cli::kUsage;
    }
    // A key whose self-signature states its uses is taken only for encryption.
    if (e.pgp.keyFlags >= 0 &&
        (e.pgp.keyFlags & (PGP_KEY_ENCRYPT_COMMS | PGP_KEY_ENCRYPT_STORAGE)) == 0) {
        std::fprintf(stderr,
                     "tessera %s: %s: the key is not for encryption (and has no "
                     "encryption subkey)\n",
                     cmd, cli::printable(cli::describeKey(e)).c_str());
        return cli::kUsage;
    }
    return STATUS_OK;
}

// The order is fixed: recipients and pass phrase, then the literal's file name, then the data. A
// failure at any step returns before out.commit().
int encrypt(const Settings& s, int fd, const std::string& inputName, cli::OutputFile& out) {
    const char* cmd = "encrypt";
    Handle h;
    const int flags = PGP_ENCRYPT | (s.armor ? PGP_ARMOR : 0) | s.compression;
    if (int st = cryptPgpCreate(&h.h, flags); st != STATUS_OK)
        return cli::fail(cmd, "cannot start the message", st);
    for (const Recipient& r : s.recipients)
        if (int st = cryptPgpAddKey(h.h, r.context, r.fingerprint, 20); st != STATUS_OK)
            return cli::fail(cmd, "a recipient key", st);
    if (s.passphrase) {
        std::string phrase, why;
        const std::string prompt = "New pass phrase for " + out.name() + ": ";
        if (!cli::readPassPhrase(s.pass, prompt.c_str(), cli::fromTerminal(s.pass), &phrase,
                                 &why) ||
            phrase.empty()) {
            cli::wipeString(&phrase);
            // An empty why means the reading itself worked and gave an empty phrase, which is
            // refused here rather than used to protect a message.
            return cli::problem(cmd, why.empty() ? "the pass phrase is empty" : why);
        }
        int st = cryptPgpAddPassPhrase(h.h, phrase.data(), static_cast<int>(phrase.size()));
        cli::wipeString(&phrase);
        if (st != STATUS_OK) return cli::fail(cmd, "the pass phrase", st);
    }
    if (int st = cryptPgpSetLiteral(h.h, s.fileName.c_str(), ARG_DEFAULT); st != STATUS_OK)
        return cli::fail(cmd, "the file name", st);
    unsigned long long written = 0;
    bool writeFailed = false;
    const int st = pump(cmd, h.h, fd, inputName, out, &written, &writeFailed);
    // The checks go from cause to consequence: a read error is already reported, a library failure
    // explains a failed drain, and a write failure is looked at last. The short circuit keeps a
    // failed output from being committed.
    if (st == kReadError) return cli::kUsage;
    if (st < 0) return cli::fail(cmd, "cannot encrypt", st);
    if (writeFailed || !out.commit()) {
        std::fprintf(stderr, "tessera %s: %s: %s\n", cmd, out.name().c_str(),
                     out.errorText().c_str());
        return cli::kUsage;
    }
    return cli::kOk;
}

// Adds the secret keys first and a pass phrase second, then feeds the bytes the caller already
// took from fd before the rest of fd, so the library sees the message in its original order.
int decrypt(const Settings& s, const std::vector<unsigned char>& prefix, int fd,
            const std::string& inputName, cli::OutputFile& out) {
    const char* cmd = "decrypt";
    Handle h;
    // To standard output nothing goes before the message has verified; a file is written
    // under a temporary name and named only then.
    const int flags = PGP_DECRYPT | (s.allowUnauthenticated ? PGP_ALLOW_UNAUTHENTICATED : 0) |
                      (out.replacesFile() ? 0 : PGP_VERIFIED_ONLY);
    if (int st = cryptPgpCreate(&h.h, flags); st != STATUS_OK)
        return cli::fail(cmd, "cannot start the message", st);
    std::vector<cli::Context> keys;
    if (int r = addSecretKeys(cmd, s, h.h, &keys); r != cli::kOk) return r;
    // A pass phrase is asked for when no secret key could be added, or when it was requested
    // besides the keys.
    if (keys.empty() || s.passphrase) {
        std::string phrase, why;
        const std::string prompt = "Pass phrase for " + inputName + ": ";
        if (!cli::readPassPhrase(s.pass, prompt.c_str(), false, &phrase, &why)) {
            cli::wipeString(&phrase);
            return cli::problem(cmd, why);
        }
        int st = phrase.empty()
                     ? STATUS_BAD_ARG2
                     : cryptPgpAddPassPhrase(h.h, phrase.data(), static_cast<int>(phrase.size()));
        cli::wipeString(&phrase);
        if (st != STATUS_OK) return cli::problem(cmd, "the pass phrase is empty");
    }
    std::vector<unsigned char> buffer(kPiece);
    unsigned long long written = 0;
    int st = prefix.empty() ? STATUS_OK
                            : cryptPgpPush(h.h, prefix.data(), static_cast<int>(prefix.size()));
    bool writeFailed = st == STATUS_OK && !drain(h.h, out, buffer.data(), &written);
    if (st == STATUS_OK && !writeFailed)
        st = pump(cmd, h.h, fd, inputName, out, &written, &writeFailed);
    if (st == kReadError) return cli::kUsage;
    // The commit is reached only with a finished message and no failed write, so a file does not
    // get its final name from a message that failed to verify.
    if (st == STATUS_OK && !writeFailed && out.commit()) return cli::kOk;
    // With STATUS_OK here, what failed was a write or the commit, so the text comes from out and
    // the line below names the output instead of the input.
    std::string message = st != STATUS_OK ? causeText(st) : "write error: " + out.errorText();
    if (out.toStandardOutput() && written > 0)
        message +=
            "; " + std::to_string(written) + " bytes were already written to standard output";
    else if (out.replacesFile())
        message += "; " + out.name() + " was not written";
    std::fprintf(stderr, "tessera %s: %s: %s\n", cmd,
                 (st == STATUS_OK ? out.name() : inputName).c_str(), message.c_str());
    // Trouble on this side (output, memory, no key or pass phrase supplied) exits with kUsage.
    // Everything else, such as a wrong key or a changed message, counts as a failed check of the
    // message.
    return st == STATUS_OK || st == STATUS_NO_MEMORY || st == STATUS_NO_KEY ? cli::kUsage
                                                                            : cli::kCheckFailed;
}

} // namespace pgpcmd
