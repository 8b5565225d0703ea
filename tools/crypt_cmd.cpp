// tools/crypt_cmd.cpp: `tessera encrypt` and `tessera decrypt`: options, key sources and
// output; the formats themselves are the library's envelopes (cryptEnvelope*, docs/format.md).
#include "age_cmd.h"
#include "cli.h"
#include "commands.h"
#include "dbsource.h"
#include "keysource.h"
#include "output.h"
#include "pgp_cmd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Turns the encrypt and decrypt command lines into one streaming run over a file or pipe. parse()
// fills an Options, and the two Impl functions choose a route: age and OpenPGP data go to agecmd
// and pgpcmd, while anything else becomes a library envelope set up here. On that route the
// library pulls input and pushes output through StreamEnds, and asks CommandKeys for secrets when
// decrypting. Setup runs in a fixed order: checks, keys, input, pass phrase, output. The output is
// committed last, after the run reported success, so an earlier return leaves it uncommitted.
constexpr const char* kEncryptHelp =
    "usage: tessera encrypt [OPTIONS] [FILE]\n"
    "\n"
    "Encrypts FILE (standard input when absent or '-') under a fresh file key, wrapped under a\n"
    "pass phrase or for one or more RSA recipients. Every 64 KiB chunk is authenticated, so that\n"
    "decryption detects any change.\n"
    "\n"
    "  -o, --output FILE        where to write (default: standard output)\n"
    "  --format 3|2             file format (default 3: chunks sealed with an AEAD; 2 when\n"
    "                           --cipher names a cipher of format 2)\n"
    "  --cipher NAME            format 3: aes256-gcm, aes128-gcm, chacha20-poly1305,\n"
    "                           xchacha20-poly1305 (default aes256-gcm with AES instructions,\n"
    "                           else xchacha20-poly1305); format 2: ALGORITHM[-MODE]: aes\n"
    "                           (AES-256), aes128, aes192, aes256, des, 3des, idea, rc2, rc4,\n"
    "                           rc5, mdcshs, safer, blowfish; ecb, cbc, cfb, ofb, pcbc (default\n"
    "                           aes-cbc)\n"
    "  -p, --passphrase         wrap the file key under a pass phrase (scrypt, 64 MiB)\n"
    "  -r, --recipient NAME     wrap it for the key NAME names in --keyring: a part of its user\n"
    "                           ID, its key identifier (8 or more hex digits) or its PGP key ID\n"
    "                           (0x and 8 or 16 hex digits); a name that fits several keys is\n"
    "                           refused\n"
    "  -k, --keyring FILE       keyring, certificate or key file holding the recipients; several\n"
    "                           are searched in order (default: $XDG_CONFIG_HOME/tessera/public)\n"
    "  --db DSN                 find the recipients in the database keyset at ODBC source DSN\n"
    "  --db-user NAME, --db-password-file FILE   its user and password (never on the command "
    "line)\n"
    "  -c, --cert FILE          wrap it for the one key of a certificate or public-key file\n"
    "  --allow-weak-key         take RSA recipient keys under 1024 bits\n"
    "  --force                  replace an existing output file; write to a terminal\n"
    "  --passphrase-file FILE   read the pass phrase from the first line of FILE\n"
    "  --passphrase-fd N        read the pass phrase from file descriptor N\n"
    "  --format age             write an age file (age-encryption.org/v1) instead: -r takes\n"
    "                           age1... recipients or ssh-ed25519 / ssh-rsa public key lines,\n"
    "                           -p a pass phrase (scrypt, alone)\n"
    "  -R, --recipients-file FILE   with --format age: a file of age recipients\n"
    "  -a, --armor              with --format age: in age's ASCII armor\n"
    "  --format pgp             write an OpenPGP message (RFC 4880; AES-256 with the\n"
    "                           modification detection code) instead, for -r OpenPGP keys of\n"
    "                           --keyring (RSA, cv25519: the newest encryption subkey) and/or\n"
    "                           -p (iterated and salted S2K); chosen by itself when every -r\n"
    "                           names an OpenPGP version-4 key and neither --format nor\n"
    "                           --cipher is given. -a: OpenPGP's ASCII armor\n"
    "  --compress zip|zlib      with --format pgp: compress before encrypting\n"
    "Without --passphrase-file or --passphrase-fd the pass phrase is read from the terminal.\n"
    "ECB, DES, two-key triple DES (3des) and RC4 are taken with a warning naming the weakness.\n";

// The exit codes promised in the last sentence come from the split of causes in runEnvelope and
// from the end of decryptCommandImpl; change the three together.
constexpr const char* kDecryptHelp =
    "usage: tessera decrypt [OPTIONS] [FILE]\n"
    "\n"
    "Decrypts a file made by 'tessera encrypt'. A file for RSA recipients needs the private key:\n"
    "a secret keyring or a private-key file, found by the key identifier the file names.\n"
    "\n"
    "  -o, --output FILE        where to write (default: standard output); written to an\n"
    "                           unnamed temporary file named only when every chunk checked out\n"
    "  -k, --key FILE           secret keyring or private-key file; several are tried in order\n"
    "                           (default: $XDG_CONFIG_HOME/tessera/secret, when it exists)\n"
    "  --force                  replace an existing output file\n"
    "  --passphrase-file FILE   read the pass phrase from the first line of FILE\n"
    "  --passphrase-fd N        read the pass phrase from file descriptor N\n"
    "  --allow-unauthenticated  decrypt a file of the first format, which carries no integrity\n"
    "                           protection (changes to it go unnoticed); refused without it\n"
    "  OpenPGP messages (binary or armored) are detected: -k gives secret keys, else the pass\n"
    "                           phrase is asked; --allow-unauthenticated also opens data\n"
    "                           without the modification detection code. To standard output\n"
    "                           a message is held until it verified (up to 256 MiB).\n"
    "  -i, --identity FILE      an age identity file (AGE-SECRET-KEY-1... lines) or OpenSSH\n"
    "                           private key for an age file, binary or armored; without -i its\n"
    "                           pass phrase is asked\n"
    "To standard output each chunk is written only after it checked out. The exit code is 1 for\n"
    "a wrong pass phrase or key and for a changed or damaged file, 2 for usage and I/O errors.\n";

// One structure serves both commands. An empty cipher, format or compress means the option was not
// given, and encryptCommandImpl relies on that to choose a format by itself.
struct Options {
    std::string input = "-", output = "-", cipher, format, compress;
    std::vector<std::string> recipients, certs, keyFiles; // keyFiles: every -k, in order
    bool passphrase = false, allowWeakKey = false, force = false, allowUnauthenticated = false;
    cli::DatabaseSource database; // --db: recipients from a database keyset
    cli::PassSource pass;
    agecmd::Settings age; // -R, -i, -a
};

// Common option parsing; returns -1 to continue, else an exit code.
int parse(const char* command, const char* help, int argc, char** argv, Options* o) {
    // Needed because "-" is both the default input and a name the user may give, so o->input
    // cannot tell whether an operand was already seen.
    bool haveInput = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it again as an option. The value may itself start with a dash: "-o -" names
        // standard output.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v, error;
        // Gets the address of i so that it can step over a value. True means the argument was a
        // database option, even a faulty one, which is why the error text is tested separately.
        if (cli::takeDatabaseOption(argc, argv, &i, &o->database, &error)) {
            if (!error.empty()) return cli::usageError(command, error);
        } else if (a == "-h" || a == "--help") {
            // kOk is 0, not -1, so the callers' test for r >= 0 ends the command after the help.
            std::fputs(help, stdout);
            return cli::kOk;
        } else if (a == "-p" || a == "--passphrase") {
            o->passphrase = true;
        } else if (a == "--allow-weak-key") {
            o->allowWeakKey = true;
        } else if (a == "--allow-unauthenticated" && std::strcmp(command, "decrypt") == 0) {
            // Reached for decrypt alone; with encrypt the condition fails and the argument falls
            // through to the unknown-option branch. --armor and --compress are limited to encrypt
            // in the same way.
            o->allowUnauthenticated = true;
        } else if (a == "--force") {
            o->force = true;
        } else if ((a == "-a" || a == "--armor") && std::strcmp(command, "encrypt") == 0) {
            o->age.armor = true;
        } else if (a == "-R" || a == "--recipients-file" || a == "-i" || a == "--identity") {
            const bool encrypting = std::strcmp(command, "encrypt") == 0;
            const bool forDecrypt = a == "-i" || a == "--identity";
            // Equality marks the wrong pairing: -i while encrypting gives true == true, -R while
            // decrypting gives false == false, and both are refused.
            if (forDecrypt == encrypting)
                return cli::usageError(command, "unknown option '" + a + "'");
            if (!value(&v)) return cli::usageError(command, a + " needs a value");
            if (a == "-R" || a == "--recipients-file") o->age.recipientFiles.push_back(v);
            if (a == "-i" || a == "--identity") o->age.identityFiles.push_back(v);
        } else if (a == "-o" || a == "--output" || a == "--cipher" || a == "-r" ||
                   a == "--recipient" || a == "-k" || a == "--keyring" || a == "--key" ||
                   a == "-c" || a == "--cert" || a == "--passphrase-file" ||
                   a == "--passphrase-fd" || a == "--format" ||
                   (a == "--compress" && std::strcmp(command, "encrypt") == 0)) {
            // Options held in a plain string keep the last value given; -r, -k and -c append, so
            // their order on the command line is the order of the later searches.
            if (!value(&v)) return cli::usageError(command, a + " needs a value");
            if (a == "-o" || a == "--output") o->output = v;
            if (a == "--cipher") o->cipher = v;
            if (a == "--format") o->format = v;
            if (a == "--compress") o->compress = v;
            if (a == "-r" || a == "--recipient") o->recipients.push_back(v);
            // The three spellings share one list. Encryption searches it for public keys,
            // decryption for private ones.
            if (a == "-k" || a == "--keyring" || a == "--key") o->keyFiles.push_back(v);
            if (a == "-c" || a == "--cert") o->certs.push_back(v);
            if (a == "--passphrase-file") o->pass.file = v;
            if (a == "--passphrase-fd") {
                char* end = nullptr;
                long fd = std::strtol(v.c_str(), &end, 10);
                // The first test refuses text with no digits, the second trailing characters as in
                // "3x". The upper bound of 1048576 also catches the limit values strtol returns on
                // overflow, and keeps the cast to int exact.
                if (end == v.c_str() || *end != 0 || fd < 0 || fd > 1 << 20)
                    return cli::usageError(command, "--passphrase-fd needs a descriptor number");
                o->pass.fd = static_cast<int>(fd);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            // The size test lets a lone "-" through as the input name. "--" is not an
            // end-of-options mark here, so a file called -x has to be given as ./-x.
            return cli::usageError(command, "unknown option '" + a + "'");
        } else if (haveInput) {
            return cli::usageError(command, "only one input file");
        } else {
            o->input = a;
            haveInput = true;
        }
    }
    return -1;
}

// The input: a file or standard input, read as a stream.
struct Input {
    int fd = -1;
    long long size = -1; // -1 when unknown
    struct stat opened {};
    ~Input() {
        // Descriptor 0 belongs to the process and stays open; the comparison also skips the -1 of
        // an input that was never opened.
        if (fd > STDIN_FILENO) ::close(fd);
    }
    bool open(const std::string& path) {
        if (path == "-") {
            // Standard input goes through the same checks below, so a file redirected into it gets
            // a known size and is treated like a named one.
            fd = STDIN_FILENO;
        } else if ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            return false;
        }
        // Asks the descriptor, not the path, so the answer describes the very file that will be
        // read even if the name is pointed elsewhere meanwhile.
        if (fstat(fd, &opened) != 0) return false;
        // Opening a directory for reading succeeds and only a later read would fail. errno is set
        // by hand because the callers build their message from it.
        if (S_ISDIR(opened.st_mode)) {
            errno = EISDIR;
            return false;
        }
        // Pipes, terminals and devices keep -1. Elsewhere size >= 0 is taken to mean a regular
        // file, which can be read at offsets and read again.
        if (S_ISREG(opened.st_mode)) size = opened.st_size;
        return true;
    }
    // For a regular file, after its last read: whether it is still the file it was at open,
    // and all of it was read. A file written meanwhile would be encrypted cut short or mixed.
    bool unchanged(unsigned long long bytesRead) const {
        // Without a known size there is nothing to compare, so a pipe always passes.
        if (size < 0) return true;
        struct stat now {};
        // A file of 1000 bytes that grows to 1200 fails on the size; a rewrite of the same length
        // shows in the modification time, compared down to nanoseconds. The byte count catches a
        // read that ended early although the file looks the same.
        return fstat(fd, &now) == 0 && now.st_size == opened.st_size &&
               now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
               now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
               bytesRead == static_cast<unsigned long long>(size);
    }
};

// The ends of an envelope's stream: the input's descriptor (read at offsets too when it is a
// regular file), the output file with its progress bar.
class StreamEnds {
    // Borrowed, as is out_: the Input and the OutputFile must outlive this object. It passes its
    // own address to the library, so it must also stay in place during the run.
    int fd_;
    long long start_ = -1; // where a regular file's reading began; -1: read in order only
    cli::OutputFile& out_;
    cli::Progress progress_;
    const std::vector<unsigned char>* prefix_ = nullptr; // read before the descriptor
    std::size_t used_ = 0;

    // Fills the whole buffer unless the input ends, so a count below n means the end even on a
    // pipe that delivers in small pieces. The replayed prefix is used up before the descriptor is
    // touched.
    static long long readFd(void* a, void* buffer, size_t n) {
        auto* e = static_cast<StreamEnds*>(a);
        auto* data = static_cast<unsigned char*>(buffer);
        std::size_t got = 0;
        if (e->prefix_ != nullptr) {
            // With a prefix of 1100 bytes and requests of 512, two calls are served from the
            // prefix alone; the third takes its last 76 bytes and reads 436 more from the
            // descriptor. After that the minimum is 0.
            got = std::min(n, e->prefix_->size() - e->used_);
            if (got != 0) std::memcpy(data, e->prefix_->data() + e->used_, got);
            e->used_ += got;
        }
        while (got < n) {
            const ssize_t r = ::read(e->fd_, data + got, n - got);
            // A signal may interrupt the read before any data arrived; that is no error and the
            // read is repeated. This test has to come before the general one for r < 0.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        e->bytes += got;
        return static_cast<long long>(got);
    }
    // Uses pread, which leaves the descriptor's position alone, so several workers can read
    // different chunks at once. Offsets count from start_, not from the start of the file.
    static long long readFdAt(void* a, unsigned long long offset, void* buffer, size_t n) {
        auto* e = static_cast<StreamEnds*>(a);
        auto* data = static_cast<unsigned char*>(buffer);
        const auto base = static_cast<unsigned long long>(e->start_);
        // The room left above base is worked out by subtraction, so the sum with the offset is not
        // formed until it is known to fit a signed 64-bit file offset.
        if (offset > static_cast<unsigned long long>(INT64_MAX) - base - n) {
            errno = EOVERFLOW;
            return -1;
        }
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r =
                ::pread(e->fd_, data + got, n - got, static_cast<off_t>(base + offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        // Workers add to this at the same time. Just the total matters, and it is read after the
        // run has returned, so no stronger memory order is needed.
        e->bytesAt_.fetch_add(got, std::memory_order_relaxed);
        return static_cast<long long>(got);
    }
    static int write(void* a, const void* data, size_t n) {
        auto* e = static_cast<StreamEnds*>(a);
        // In-order output moves the bar here. writeAt does not, because in that mode the library
        // reports progress through the separate advance hook; doing both would count the bytes
        // twice.
        e->progress_.advance(static_cast<long long>(n));
        return e->out_.write(data, n) ? 0 : -1;
    }
    // Translates OutputFile's true or false into the 0 or -1 the callbacks here return, as setSize
    // below does.
    static int writeAt(void* a, unsigned long long offset, const void* data, size_t n) {
        return static_cast<StreamEnds*>(a)->out_.writeAt(offset, data, n) ? 0 : -1;
    }
    static int setSize(void* a, unsigned long long size) {
        return static_cast<StreamEnds*>(a)->out_.setSize(size) ? 0 : -1;
    }
    static void advance(void* a, size_t n) {
        static_cast<StreamEnds*>(a)->progress_.advance(static_cast<long long>(n));
    }

    std::atomic<unsigned long long> bytesAt_{0}; // read at offsets, by the workers

  public:
    unsigned long long bytes = 0; // read in order
    // Everything read, in order or at offsets (each byte of the input is read once either way).
    unsigned long long bytesRead() const { return bytes + bytesAt_.load(); }
    // positional: the input may be read at offsets (a regular file).
    StreamEnds(int fd, cli::OutputFile& out, long long total, bool positional)
        : fd_(fd), out_(out), progress_(total) {
        // The type is checked again even when the caller asked for positional reading, so
        // encryption can pass true for a pipe as well and still get in-order reading.
        struct stat st;
        if (positional && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            // Moving by 0 from the current position just reports it. It may be past 0 when
            // standard input is a redirected file that another process has already read from.
            const off_t at = lseek(fd, 0, SEEK_CUR);
            if (at >= 0) start_ = static_cast<long long>(at);
        }
    }
    // Bytes already read from a pipe, given again first.
    void replay(const std::vector<unsigned char>* prefix) { prefix_ = prefix; }
    // Describes to the library what these ends can do. A hook left null by the initialisation
    // means the ability is absent: no readAt for a pipe, no writeAt when the output is not a file
    // replaced at the end.
    EnvelopeIo io() {
        EnvelopeIo io{};
        io.argument = this;
        io.read = readFd;
        io.readAt = start_ >= 0 ? readFdAt : nullptr;
        io.write = write;
        // Chunks land at their offsets only in a file named once the stream verified.
        if (out_.replacesFile()) {
            // The three hooks are set together: chunks may then finish out of order, so the size
            // and the progress cannot be derived from the sequence of writes.
            io.writeAt = writeAt;
            io.setSize = setSize;
            io.progress = advance;
        }
        return io;
    }
};

// Owns an envelope handle. 0 stands for none, so an envelope whose creation failed is not
// destroyed, and early returns need no clean-up of their own.
struct Envelope {
    int h = 0;
    ~Envelope() {
        if (h != 0) (void)cryptEnvelopeDestroy(h);
    }
};

// A run's outcome as the tool reports it: exit code 1 for a refused file or key, else 2.
struct RunResult {
    int exitCode = 0;
    std::string message;
    unsigned long long written = 0;
};

// Runs a fully set up envelope once and turns the library's status and cause into an exit code and
// a message. It prints nothing and does not commit the output; both are left to the caller.
RunResult runEnvelope(int envelope, StreamEnds& ends) {
    const EnvelopeIo io = ends.io();
    const int status = cryptEnvelopeRun(envelope, &io);
    EnvelopeResult result;
    RunResult r;
    // With no result to consult, the run's own status decides alone: success stays 0, and a
    // failure becomes a usage error with a general message.
    if (cryptEnvelopeGetResult(envelope, &result) != STATUS_OK) {
        r.exitCode = status == STATUS_OK ? 0 : cli::kUsage;
        r.message = "the library refused the operation";
        return r;
    }
    // Filled in before the status is looked at, because decryption reports after a failure how
    // much plaintext has already gone to standard output.
    r.written = static_cast<unsigned long long>(result.written);
    if (status == STATUS_OK) return r;
    r.message = result.message[0] != 0 ? result.message : "the library refused the operation";
    // These causes lie in the file or the key and give exit code 1. The rest, such as trouble with
    // reading or writing, ends in the default branch with 2.
    switch (result.cause) {
    case ENVELOPE_CAUSE_CHANGED:
    case ENVELOPE_CAUSE_TRUNCATED:
    case ENVELOPE_CAUSE_APPENDED:
    case ENVELOPE_CAUSE_WRONG_KEY:
    case ENVELOPE_CAUSE_MALFORMED:
        r.exitCode = 1;
        break;
    default:
        r.exitCode = cli::kUsage;
    }
    return r;
}

// For inputs only: "-" would mean standard output for the other side, whose messages use
// OutputFile::name() instead.
std::string displayName(const std::string& path) {
    return path == "-" ? "standard input" : path;
}

// The weakness of a payload cipher people still pick, in words; null for the others.
// The payload cipher asked for; algorithm 0: the library's default for format 3.
struct CipherChoice {
    // keyLength 0 means the algorithm's own default and is replaced by ARG_DEFAULT when the cipher
    // is handed to the library.
    int algorithm = 0, mode = 0, keyLength = 0;
};

// The first match wins, so DES in ECB mode is reported for its key and not for the mode. The
// caller prints the text as a warning and goes on.
const char* cipherWeakness(const CipherChoice& s) {
    if (s.algorithm == ALGO_DES)
        return "DES has a 56-bit key, which can be found by exhaustive search";
    // RC4 is judged by the algorithm alone, whatever the mode.
    if (s.algorithm == ALGO_RC4) return "RC4's key stream is biased, so its output leaks";
    // Length 0 counts like 16 here, because the default for triple DES is the two-key form. A
    // 24-byte key passes this test and can still be caught by the ECB test below.
    if (s.algorithm == ALGO_3DES && (s.keyLength == 0 || s.keyLength == 16))
        return "two-key triple DES gives at most 80 bits of security";
    if (s.mode == MODE_ECB)
        return "ECB encrypts equal blocks to equal blocks, so patterns in the data show";
    return nullptr;
}

// --format age: the recipients are age's own, and the file is age's.
int encryptAge(const Options& o) {
    const char* cmd = "encrypt";
    // Options that age has no use for are refused and not ignored, so nobody believes that a
    // chosen cipher or keyring took effect.
    if (!o.certs.empty() || !o.keyFiles.empty() || !o.database.dataSource.empty() ||
        !o.cipher.empty())
        return cli::usageError(cmd, "--format age takes -r, -R or -p (no --cipher, -c, -k, --db)");
    // A copy, since the options are const: parse() put -R and -a into the age settings directly,
    // while -r, -p and the pass phrase source are shared with the other formats and join them
    // here.
    agecmd::Settings s = o.age;
    s.recipients = o.recipients;
    s.passphrase = o.passphrase;
    s.pass = o.pass;
    if (!s.passphrase && s.recipients.empty() && s.recipientFiles.empty())
        return cli::usageError(cmd, "give --passphrase, --recipient or -R");
    if (cli::existingTargetRefused(cmd, o.output, o.force) ||
        cli::terminalOutputRefused(cmd, o.output, o.force && !s.armor))
        return cli::kUsage;
    // The input is opened before the output, so a mistyped input name ends the command before the
    // output is opened.
    Input in;
    if (!in.open(o.input)) {
        std::fprintf(stderr, "tessera encrypt: %s: %s\n", o.input.c_str(),
                     cli::errnoText(errno).c_str());
        return cli::kUsage;
    }
    cli::OutputFile out;
    if (!out.open(o.output)) {
        std::fprintf(stderr, "tessera encrypt: %s: %s\n", o.output.c_str(),
                     out.errorText().c_str());
        return cli::kUsage;
    }
    // in and out stay alive in this frame for the whole call, and its result becomes the exit
    // code.
    return agecmd::encrypt(s, in.fd, displayName(o.input), out);
}

// --format pgp: recipients are OpenPGP keys of the keyrings, the message is OpenPGP's.
int encryptPgp(const Options& o, std::vector<cli::KeyEntry>& entries, const std::string& where) {
    const char* cmd = "encrypt";
    if (!o.certs.empty() || !o.database.dataSource.empty() || !o.cipher.empty() ||
        !o.age.recipientFiles.empty())
        return cli::usageError(cmd, "--format pgp takes -r, -k, -p, -a and --compress");
    pgpcmd::Settings s;
    s.armor = o.age.armor;
    s.passphrase = o.passphrase;
    s.pass = o.pass;
    // An empty value and "none" both leave the compression setting as Settings initialises it; any
    // other unknown word is refused.
    if (o.compress == "zip")
        s.compression = PGP_COMPRESS_ZIP;
    else if (o.compress == "zlib")
        s.compression = PGP_COMPRESS_ZLIB;
    else if (!o.compress.empty() && o.compress != "none")
        return cli::usageError(cmd, "--compress is zip, zlib or none");
    if (!s.passphrase && o.recipients.empty())
        return cli::usageError(cmd, "give --passphrase or --recipient");
    for (const std::string& name : o.recipients) {
        // Names are resolved one after another, and the first that fails ends the command with
        // that result as exit code, before any file is opened.
        cli::KeyEntry* chosen = nullptr;
        if (int r = pgpcmd::recipientIn(cmd, entries, where, name, &chosen); r != STATUS_OK)
            return r;
        pgpcmd::Recipient recipient;
        recipient.context = chosen->key.get();
        // 20 bytes is the length of a version-4 OpenPGP fingerprint, the same length that
        // allPgpRecipients insists on.
        std::memcpy(recipient.fingerprint, chosen->pgp.fingerprint, 20);
        s.recipients.push_back(recipient);
    }
    // Only the last path component goes into the message, so directory names are not disclosed:
    // "docs/a.txt" gives "a.txt". Without a slash, npos + 1 wraps to 0 and the whole name is kept.
    // Standard input leaves it empty.
    if (o.input != "-") s.fileName = o.input.substr(o.input.find_last_of('/') + 1);
    // OpenPGP stores the length of this name in a single octet, so a longer one is cut.
    if (s.fileName.size() > 255) s.fileName.resize(255);
    if (cli::existingTargetRefused(cmd, o.output, o.force) ||
        cli::terminalOutputRefused(cmd, o.output, o.force && !s.armor))
        return cli::kUsage;
    Input in;
    if (!in.open(o.input)) {
        std::fprintf(stderr, "tessera encrypt: %s: %s\n", o.input.c_str(),
                     cli::errnoText(errno).c_str());
        return cli::kUsage;
    }
    cli::OutputFile out;
    if (!out.open(o.output)) {
        std::fprintf(stderr, "tessera encrypt: %s: %s\n", o.output.c_str(),
                     out.errorText().c_str());
        return cli::kUsage;
    }
    return pgpcmd::encrypt(s, in.fd, displayName(o.input), out);
}

// Whether every recipient names an OpenPGP version-4 key of the keyrings, so that the message
// is to be OpenPGP's.
bool allPgpRecipients(std::vector<cli::KeyEntry>& entries, const std::vector<std::string>& names) {
    // Without this test an empty list would count as a match for all names.
    if (names.empty()) return false;
    for (const std::string& name : names) {
        const std::string chosen = cli::pgpEncryptionKey(entries, name);
        bool any = false;
        // Looks at all matching entries, not just the first: one match that is not a version-4 key
        // turns the whole answer to false, and the command stays with the library's own format.
        for (const cli::KeyEntry& e : entries)
            if (e.status == STATUS_OK && cli::namesKey(e, chosen)) {
                if (e.pgp.version != 4 || e.pgp.fingerprintLength != 20) return false;
                any = true;
            }
        // A name that fits no readable key also means no. The format-3 or format-2 route then
        // looks it up again and reports it if it is unknown there too.
        if (!any) return false;
    }
    return true;
}

// A format-3 cipher; the empty name is the default.
bool aeadByName(const std::string& name, CipherChoice* s) {
    // The two AES entries share one algorithm and differ in key length alone, so both fields are
    // needed to tell them apart.
    static const struct {
        const char* name;
        int algorithm, keyLength;
    } kAeads[] = {{"aes256-gcm", ALGO_AES_GCM, 32},
                  {"aes128-gcm", ALGO_AES_GCM, 16},
                  {"chacha20-poly1305", ALGO_CHACHA20_POLY1305, 32},
                  {"xchacha20-poly1305", ALGO_XCHACHA20_POLY1305, 32}};
    // Defaults are stored before the search, so the empty name succeeds with algorithm 0.
    // encryptCommandImpl then skips cryptEnvelopeSetCipher and the library picks the cipher.
    s->mode = MODE_AEAD;
    s->keyLength = 32;
    s->algorithm = 0;
    if (name.empty()) return true;
    for (const auto& a : kAeads)
        if (strcasecmp(a.name, name.c_str()) == 0) {
            s->algorithm = a.algorithm;
            s->keyLength = a.keyLength;
        }
    // Algorithm 0 at this point means that no name matched, ignoring case. The test comes first so
    // that the library is asked about real algorithms alone. A known cipher this build lacks is
    // refused like an unknown one.
    return s->algorithm != 0 && cryptModeAvailable(s->algorithm, MODE_AEAD) == STATUS_OK;
}

// Settles the format first, then collects keys, then opens files, then runs. The age and OpenPGP
// routes leave early; below them only the library's formats 2 and 3 remain.
int encryptCommandImpl(const Options& o) {
    const char* cmd = "encrypt";
    if (o.format == "age") return encryptAge(o);
    // OpenPGP may be chosen unasked, but not when --cipher, --cert or --db was given, since
    // encryptPgp would refuse those. "-r alice" alone qualifies, and so does "-r alice -p".
    const bool mayBePgp =
        o.format == "pgp" || (o.format.empty() && o.cipher.empty() && o.certs.empty() &&
                              o.database.dataSource.empty() && !o.recipients.empty());
    if (mayBePgp) {
        std::vector<std::string> rings = o.keyFiles;
        if (!o.recipients.empty() && rings.empty()) {
            // Without --format pgp the default file is looked at only when it is there.
            const std::string fallback = cli::defaultKeyFile(false);
            if (o.format == "pgp") {
                // With --format pgp asked for, failing to settle on a default keyring is an error.
                // When the format is just being guessed, an absent default is passed over below.
                if (int r =
                        cli::defaultKeyFileFor(cmd, false, "--recipient needs --keyring", &rings);
                    r != STATUS_OK)
                    return r;
            } else if (!fallback.empty() && access(fallback.c_str(), R_OK) == 0) {
                rings.push_back(fallback);
            }
        }
        std::vector<cli::KeyEntry> entries;
        // With --format pgp and a pass phrase alone there may be no keyring at all; the entries
        // then stay empty.
        if (!rings.empty())
            if (int r = cli::walkFiles(cmd, rings, &entries); r != STATUS_OK) return r;
        // If a guess fails, the entries loaded here are dropped and the keyrings are searched
        // afresh further down.
        if (o.format == "pgp" || allPgpRecipients(entries, o.recipients))
            return encryptPgp(o, entries, cli::fileList(rings));
    }
    // Options that belong to the two other formats are refused from here on, because neither of
    // those routes was taken.
    if (!o.compress.empty()) return cli::usageError(cmd, "--compress needs --format pgp");
    if (o.age.armor || !o.age.recipientFiles.empty())
        return cli::usageError(cmd, "-a and -R need --format age (-a also --format pgp)");
    if (!o.passphrase && o.recipients.empty() && o.certs.empty())
        return cli::usageError(cmd, "give --passphrase, --recipient or --cert");
    // age1... names an X25519 recipient (format 3) rather than a key in a keyring.
    std::vector<std::string> named, x25519;
    // rfind with position 0 tests just the start of the string, so a user ID with "age1" in its
    // middle still counts as a name to look up.
    for (const std::string& r : o.recipients)
        (r.rfind("age1", 0) == 0 ? x25519 : named).push_back(r);
    std::vector<std::string> keyrings = o.keyFiles;
    if (!o.keyFiles.empty() && !o.database.dataSource.empty())
        return cli::usageError(cmd, "--recipient needs --keyring or --db (one of them)");
    // The default keyring is needed for names alone. A command with nothing but age1 recipients,
    // certificates or a pass phrase works without one.
    if (!named.empty() && keyrings.empty() && o.database.dataSource.empty())
        if (int r = cli::defaultKeyFileFor(cmd, false, "--recipient needs --keyring or --db",
                                           &keyrings);
            r != STATUS_OK)
            return r;
    // Checked before keys are loaded or a pass phrase is typed, so a refused output costs the user
    // nothing.
    if (cli::existingTargetRefused(cmd, o.output, o.force) ||
        cli::terminalOutputRefused(cmd, o.output, o.force))
        return cli::kUsage;
    CipherChoice settings;
    std::vector<int> publicKeys; // RSA contexts of the recipients
    if (!o.format.empty() && o.format != "2" && o.format != "3")
        return cli::usageError(cmd, "--format is 3 or 2");
    // A format-2 cipher named alone asks for format 2, as before format 3.
    int classic = 0, unused = 0;
    // The cipher's name decides when no format was given: "aes-cbc" is accepted by cipherByName
    // and leads to format 2. A name it rejects stays with format 3 and is judged by aeadByName.
    // The values parsed here are discarded and parsed again into settings.
    const bool v2 =
        o.format == "2" || (o.format.empty() && !o.cipher.empty() &&
                            cli::cipherByName(o.cipher, &classic, &unused, nullptr) == 0);
    if (!v2) {
        if (!aeadByName(o.cipher, &settings))
            return cli::usageError(cmd, "unknown cipher '" + o.cipher + "' for format 3");
    } else if (cli::cipherByName(o.cipher.empty() ? "aes-cbc" : o.cipher, &settings.algorithm,
                                 &settings.mode, &settings.keyLength) != 0 ||
               cryptModeAvailable(settings.algorithm, settings.mode) != STATUS_OK) {
        return cli::usageError(cmd, "unknown or unavailable cipher '" + o.cipher + "'");
    }
    if (const char* weakness = cipherWeakness(settings); weakness != nullptr)
        std::fprintf(stderr, "tessera encrypt: warning: %s\n", weakness);

    // Owns the key contexts, while publicKeys holds their bare handles in the same order. Declared
    // before the envelope, it is destroyed after it, so the handles stay valid for as long as the
    // envelope may use them.
    std::vector<cli::Context> keys;
    auto wrapFor = [&](const std::string& path, const std::string& name) {
        cli::Context key;
        if (int s = cli::publicKey(cmd, path, name, &key, o.allowWeakKey); s != STATUS_OK) return s;
        // The handle is noted before the move, which takes the context away from key.
        publicKeys.push_back(key.get());
        keys.push_back(std::move(key));
        return STATUS_OK;
    };
    if (!o.database.dataSource.empty() && !named.empty()) {
        int database = 0;
        // One connection serves all names. It has to be closed on the failure path inside the loop
        // as well as after it.
        if (int r = cli::openDatabase(cmd, o.database, false, &database); r != cli::kOk) return r;
        for (const std::string& name : named) {
            cli::Context key;
            const int s = cli::publicKeyIn(cmd, database, "database " + o.database.dataSource, name,
                                           &key, o.allowWeakKey);
            if (s != STATUS_OK) {
                (void)cryptKeysetClose(database);
                // A positive result is already an exit code and is passed on; a negative library
                // status becomes the usage code, since a process cannot return it meaningfully.
                return s > 0 ? s : cli::kUsage;
            }
            publicKeys.push_back(key.get());
            keys.push_back(std::move(key));
        }
        (void)cryptKeysetClose(database);
    }
    // The counterpart of the block above: a name is looked up either in the database or in the
    // keyrings, never in both.
    if (o.database.dataSource.empty())
        for (const std::string& name : named) {
            cli::Context key;
            if (int s = cli::publicKeyInFiles(cmd, keyrings, name, &key, o.allowWeakKey);
                s != STATUS_OK)
                return s > 0 ? s : cli::kUsage;
            publicKeys.push_back(key.get());
            keys.push_back(std::move(key));
        }
    // The empty name asks for the one key a certificate or public-key file holds. These follow the
    // -r keys in publicKeys, which matters for the numbering in the error message below.
    for (const std::string& path : o.certs)
        if (int s = wrapFor(path, ""); s != STATUS_OK) return s > 0 ? s : cli::kUsage;

    // Opened before the prompt, so a wrong file name is reported before anyone has typed a pass
    // phrase twice.
    Input in;
    if (!in.open(o.input)) {
        std::fprintf(stderr, "tessera encrypt: %s: %s\n", o.input.c_str(),
                     cli::errnoText(errno).c_str());
        return cli::kUsage;
    }
    std::string phrase;
    if (o.passphrase) {
        std::string why;
        // The prompt names the output, since that is the file the new pass phrase will open.
        const std::string prompt = "New pass phrase for " +
                                   (o.output == "-" ? std::string("standard output") : o.output) +
                                   ": ";
        // Confirmation is asked for on the terminal alone; a file or descriptor cannot contain a
        // typing slip between two entries. An empty phrase is refused even when reading it
        // succeeded.
        if (!cli::readPassPhrase(o.pass, prompt.c_str(), cli::fromTerminal(o.pass), &phrase,
                                 &why) ||
            phrase.empty()) {
            cli::wipeString(&phrase);
            return cli::problem(cmd, why.empty() ? "the pass phrase is empty" : why);
        }
    }
    // Opened after the pass phrase, so giving up at the prompt happens before the output is
    // touched.
    cli::OutputFile out;
    if (!out.open(o.output)) {
        cli::wipeString(&phrase);
        std::fprintf(stderr, "tessera encrypt: %s: %s\n", o.output.c_str(),
                     out.errorText().c_str());
        return cli::kUsage;
    }
    Envelope envelope;
    RunResult r;
    // From here on failures are collected and not returned at once: status holds a library
    // refusal, r one with its own wording. The steps that add recipients run only while both show
    // success, and one place below reports the outcome.
    int status = cryptEnvelopeCreate(&envelope.h, ENVELOPE_ENCRYPT,
                                     v2 ? ENVELOPE_FORMAT_2 : ENVELOPE_FORMAT_3);
    // Algorithm 0 leaves the choice to the library. A key length of 0 is turned into ARG_DEFAULT,
    // as the envelope call expects.
    if (status == STATUS_OK && settings.algorithm != 0 &&
        cryptEnvelopeSetCipher(envelope.h, settings.algorithm, settings.mode,
                               settings.keyLength != 0 ? settings.keyLength : ARG_DEFAULT) !=
            STATUS_OK)
        r = {cli::kUsage, "the cipher is not available with that key length", 0};
    if (!x25519.empty() && v2) r = {cli::kUsage, "X25519 recipients (age1...) need format 3", 0};
    for (const std::string& text : x25519)
        if (status == STATUS_OK && r.exitCode == 0 &&
            cryptEnvelopeAddRecipient(envelope.h, text.c_str()) == STATUS_BAD_ARG2)
            r = {cli::kUsage, "not an X25519 recipient: '" + text + "'", 0};
    // All kinds count together: 30 RSA keys, 2 age1 recipients and a pass phrase make 33 and are
    // refused. The lower limit was already enforced by the test for at least one recipient above.
    if (status == STATUS_OK && r.exitCode == 0 &&
        publicKeys.size() + x25519.size() + (o.passphrase ? 1 : 0) > 32)
        r = {cli::kUsage, "between 1 and 32 recipients", 0};
    // The message counts from 1 in the order of publicKeys: with two -r names and one -c file, the
    // certificate is recipient 3. age1 recipients are not part of this count.
    for (std::size_t i = 0; status == STATUS_OK && r.exitCode == 0 && i < publicKeys.size(); ++i)
        if (int s = cryptEnvelopeAddPublicKey(envelope.h, publicKeys[i]); s != STATUS_OK)
            r = {cli::kUsage,
                 "cannot wrap the file key for recipient " + std::to_string(i + 1) + ": " +
                     cli::statusText(s),
                 0};
    if (status == STATUS_OK && r.exitCode == 0 && o.passphrase)
        status =
            cryptEnvelopeAddPassPhrase(envelope.h, phrase.data(), static_cast<int>(phrase.size()));
    // Done as soon as the envelope has been given the phrase, on success and failure alike, so
    // that it does not stay in this string during a long run.
    cli::wipeString(&phrase);
    if (status != STATUS_OK && r.exitCode == 0)
        r = {cli::kUsage, std::string("cannot set up the encryption: ") + cli::statusText(status),
             0};
    // About what a format-3 file of the input's size takes: a tag per 64 KiB chunk, the header.
    if (in.size > 0) out.reserve(static_cast<std::uint64_t>(in.size) + in.size / 4096 + 65536);
    // Constructed even when the setup failed, in which case it is simply not used. A pipe passes
    // -1 as total and is recognised by the constructor as not positional.
    StreamEnds ends(in.fd, out, in.size, true);
    if (r.exitCode == 0) r = runEnvelope(envelope.h, ends);
    // Asked only after a successful run, because a failed one already has its own cause. It must
    // come before commit, so that output made from a file being modified does not get its name.
    const bool changed = r.exitCode == 0 && !in.unchanged(ends.bytesRead());
    if (changed) r = {1, "the input changed while it was read", r.written};
    if (r.exitCode != 0) {
        // Chooses which file the message blames. The library's wording is the sole clue, so the
        // prefix "read error" has to match its text; other failures are reported under the
        // output's name.
        const bool input = changed || r.message.rfind("read error", 0) == 0;
        std::fprintf(stderr, "tessera encrypt: %s: %s\n",
                     (input ? displayName(o.input) : out.name()).c_str(), r.message.c_str());
        return r.exitCode;
    }
    // Committing can fail too, for instance on a full disk, and is therefore checked like a write.
    if (!out.commit()) {
        std::fprintf(stderr, "tessera encrypt: %s: %s\n", out.name().c_str(),
                     out.errorText().c_str());
        return cli::kUsage;
    }
    return cli::kOk;
}

// Keys for decryption: the pass phrase from its source, private keys from each --key in turn.
class CommandKeys {
    // References to the caller's options and key file list, both of which must outlive this
    // object.
    const Options& o_;
    const std::vector<std::string>& keyFiles_;
    std::string phrase_;
    // Two flags, because an attempt that failed must be remembered as well: otherwise each later
    // request would bring the prompt back.
    bool havePhrase_ = false, askedPhrase_ = false;

    // Reads the pass phrase at most once per command. The first prompt is the one shown, and later
    // callers get the same answer for the file, for another key or for another key file. A failure
    // stores its reason in problem.
    bool phrase(const std::string& prompt) {
        if (!askedPhrase_) {
            askedPhrase_ = true;
            havePhrase_ = cli::readPassPhrase(o_.pass, prompt.c_str(), false, &phrase_, &problem);
        }
        return havePhrase_;
    }

    // The prompt for the key an object names in a file: its user ID and identifiers when the
    // file shows its public part.
    static std::string promptFor(const std::string& path, const ObjectInfo& info) {
        // Opens the key file a second time just to list its keys. This serves the prompt alone, so
        // any failure falls back to naming the file.
        cli::Keyset keyset;
        std::vector<cli::KeyEntry> entries;
        const std::string id = cli::keyIdText(info.keyId, info.keyIdLength);
        if (keyset.open(path) == STATUS_OK && cli::walkKeys(keyset.handle(), &entries) == STATUS_OK)
            for (const cli::KeyEntry& e : entries)
                if (e.status == STATUS_OK && e.keyId == id)
                    return "Pass phrase for " + cli::describeKey(e) + ": ";
        return "Pass phrase for the private key in " + path + ": ";
    }

  public:
    CommandKeys(const Options& o, const std::vector<std::string>& keyFiles)
        : o_(o), keyFiles_(keyFiles) {}
    // The cached phrase lives as long as this object, since later key files may need it, and is
    // erased here.
    ~CommandKeys() { cli::wipeString(&phrase_); }
    std::string problem; // why no pass phrase could be read, when that stopped the command
    // Gives out a copy, which the caller has to wipe itself.
    bool passPhrase(std::string* out) {
        if (!phrase("Pass phrase for " + displayName(o_.input) + ": ")) return false;
        *out = phrase_;
        return true;
    }
    // Searches the key files in order for the private key that an encrypted-key object names. "Not
    // found" moves on to the next file; any other status, good or bad, ends the search.
    int privateKey(const unsigned char* object, int length, int* context) {
        int status = STATUS_NOT_FOUND;
        for (const std::string& path : keyFiles_) {
            cli::Keyset keyset;
            // A key file that cannot be opened stops the search, in contrast to x25519Keys, which
            // skips it.
            if (int s = keyset.open(path); s != STATUS_OK) return s;
            status =
                cryptGetKeyFromObjectBounded(keyset.handle(), context, object, length, nullptr);
            // The first attempt passes no pass phrase, so an unprotected key opens without a
            // prompt. This status on that attempt means the key is there but encrypted.
            if (status == STATUS_WRONG_KEY) { // an encrypted secret key: its pass phrase
                ObjectInfo info;
                const std::string prompt =
                    cryptQueryObjectBounded(object, length, &info) == STATUS_OK
                        ? promptFor(path, info)
                        : "Pass phrase for the private key in " + path + ": ";
                // Reported as a wrong key to the library; decryptCommandImpl later replaces that
                // message with the reason kept in problem.
                if (!phrase(prompt)) return STATUS_WRONG_KEY;
                status = cryptGetKeyFromObjectBounded(keyset.handle(), context, object, length,
                                                      phrase_.c_str());
            }
            if (status != STATUS_NOT_FOUND) return status;
        }
        // Reached when no file had the key. The identifier is kept for the message at the end, and
        // the search as such still returns "not found".
        ObjectInfo info;
        if (cryptQueryObjectBounded(object, length, &info) == STATUS_OK)
            missing.push_back(cli::keyIdText(info.keyId, info.keyIdLength));
        return status;
    }
    bool havePrivateKeys() const { return !keyFiles_.empty(); }

    // The X25519 private keys among the key files, an encrypted one opened with the pass
    // phrase; the library takes the contexts.
    int x25519Keys(int* contexts, int size, int* count) {
        *count = 0;
        // Gathers keys without knowing which one fits, as the caller passes no identifier. The
        // result is STATUS_OK even with none found; the count tells the difference.
        for (const std::string& path : keyFiles_) {
            cli::Keyset keyset;
            // Skipped and not reported, so one unusable file does not hide the keys in the others.
            if (keyset.open(path) != STATUS_OK) continue;
            const char* which = KEYSET_GET_FIRST;
            // Stops after 64 keys of one file or when the caller's array is full. The step
            // expression switches from "first" to "next", and runs after the continue below too.
            for (int n = 0; n < 64 && *count < size; ++n, which = KEYSET_GET_NEXT) {
                cli::Context key;
                int status = cryptGetKeyEx(keyset.handle(), key.out(), which, nullptr);
                if (status == STATUS_WRONG_KEY || status == STATUS_ENCRYPTED_KEY) {
                    // Without a pass phrase the rest of this file is given up and the next file is
                    // tried.
                    if (!phrase("Pass phrase for the private key in " + path + ": ")) break;
                    status = cryptGetKeyEx(keyset.handle(), key.out(), which, phrase_.c_str());
                }
                // Also the normal way out, when the keyset has no further key. A pass phrase that
                // does not open the key ends this file as well.
                if (status != STATUS_OK) break;
                QueryInfo q;
                if (cryptQueryContext(key.get(), &q) != STATUS_OK || q.algorithm != ALGO_X25519)
                    continue;
                // release() gives up ownership, so the destructor of key does not destroy a
                // context the library now holds. Keys of other algorithms are not released and go
                // away with key.
                contexts[(*count)++] = key.release();
            }
        }
        return STATUS_OK;
    }
    // The identifiers of the keys looked for in vain.
    std::vector<std::string> missing;
    void warn(const std::string& text) {
        std::fprintf(stderr, "tessera decrypt: warning: %s: %s\n", displayName(o_.input).c_str(),
                     text.c_str());
    }

    // The library's view of these keys, asked only when the file needs them.
    EnvelopeCallbacks callbacks() {
        EnvelopeCallbacks c{};
        c.argument = this;
        c.passPhrase = [](void* a, char* buffer, int size, int* length) {
            std::string phrase;
            if (!static_cast<CommandKeys*>(a)->passPhrase(&phrase)) return STATUS_NOT_FOUND;
            // A phrase of exactly size bytes still fits, as the length is returned separately and
            // no terminator is written. The local copy is wiped on both ways out.
            if (phrase.size() > static_cast<std::size_t>(size)) {
                cli::wipeString(&phrase);
                return STATUS_OVERFLOW;
            }
            std::memcpy(buffer, phrase.data(), phrase.size());
            *length = static_cast<int>(phrase.size());
            cli::wipeString(&phrase);
            return STATUS_OK;
        };
        // Without key files the two key callbacks stay null, so the library can see that there are
        // no private keys to ask for.
        if (havePrivateKeys())
            c.privateKey = [](void* a, const void* object, int length, int* context) {
                return static_cast<CommandKeys*>(a)->privateKey(
                    static_cast<const unsigned char*>(object), length, context);
            };
        c.warn = [](void* a, const char* text) { static_cast<CommandKeys*>(a)->warn(text); };
        if (havePrivateKeys())
            c.x25519Keys = [](void* a, int* contexts, int size, int* count) {
                return static_cast<CommandKeys*>(a)->x25519Keys(contexts, size, count);
            };
        return c;
    }
};

// Looks at the first bytes to choose between age, OpenPGP and the library's envelopes, then hands
// the input over as if nothing had been read. Failures of the envelope route are gathered into one
// message at the end.
int decryptCommandImpl(const Options& o) {
    if (cli::existingTargetRefused("decrypt", o.output, o.force)) return cli::kUsage;
    std::vector<std::string> keyFiles = o.keyFiles;
    // The default secret keyring is optional: a file protected by a pass phrase needs none, so a
    // missing one is no error. An explicit -k replaces it and is not combined with it.
    if (keyFiles.empty())
        if (const std::string fallback = cli::defaultKeyFile(true);
            !fallback.empty() && access(fallback.c_str(), R_OK) == 0)
            keyFiles.push_back(fallback);
    Input in;
    if (!in.open(o.input)) {
        std::fprintf(stderr, "tessera decrypt: %s: %s\n", o.input.c_str(),
                     cli::errnoText(errno).c_str());
        return cli::kUsage;
    }
    cli::OutputFile out;
    if (!out.open(o.output)) {
        std::fprintf(stderr, "tessera decrypt: %s: %s\n", o.output.c_str(),
                     out.errorText().c_str());
        return cli::kUsage;
    }
    // The first bytes tell an age file; read from a pipe, they are replayed to the reader.
    std::vector<unsigned char> prefix(1100);
    // The loop goes on until the buffer is full or the input ends, because a pipe may deliver a
    // few bytes at a time and the format test would then see too little.
    std::size_t have = 0;
    while (have < prefix.size()) {
        // For a regular file pread leaves the position unmoved, so the real reader begins where it
        // would have anyway. A pipe has no such way back, and what is taken from it must be
        // replayed.
        const ssize_t got = in.size >= 0
                                ? ::pread(in.fd, prefix.data() + have, prefix.size() - have,
                                          static_cast<off_t>(have))
                                : ::read(in.fd, prefix.data() + have, prefix.size() - have);
        if (got < 0 && errno == EINTR) continue;
        // An error ends the peek just like the end of input; the format is then judged by the
        // bytes already there.
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    prefix.resize(have);
    if (agecmd::looksLikeAge(prefix.data(), prefix.size())) {
        // Keeping the prefix here would feed these bytes to the reader twice, once from the vector
        // and once from the file.
        if (in.size >= 0) prefix.clear(); // read again from the start
        agecmd::Settings s = o.age;
        s.pass = o.pass;
        return agecmd::decrypt(s, prefix, in.fd, displayName(o.input), out);
    }
    // Identities open age files and format 3's X25519 entries, nothing else.
    const bool format3 =
        prefix.size() > 7 && std::memcmp(prefix.data(), "tessera", 7) == 0 && prefix[7] == 3;
    // Placed after the age test and before the OpenPGP one: age files have left by now, and -i
    // with an OpenPGP message is refused and not silently ignored.
    if (!o.age.identityFiles.empty() && !format3)
        return cli::usageError("decrypt",
                               displayName(o.input) + " is not an age or format-3 file (-i)");
    if (pgpcmd::looksLikePgp(prefix.data(), prefix.size())) {
        if (in.size >= 0) prefix.clear(); // read again from the start
        pgpcmd::Settings s;
        s.keyFiles = keyFiles;
        s.pass = o.pass;
        // True only when a file or descriptor was named; a pass phrase typed at the terminal is
        // left for pgpcmd to ask for.
        s.passphrase = !o.pass.file.empty() || o.pass.fd >= 0;
        s.allowUnauthenticated = o.allowUnauthenticated;
        return pgpcmd::decrypt(s, prefix, in.fd, displayName(o.input), out);
    }
    // Declared before the envelope, so it is destroyed after it: the envelope holds a pointer to
    // keys in its callbacks.
    CommandKeys keys(o, keyFiles);
    Envelope envelope;
    const EnvelopeCallbacks callbacks = keys.callbacks();
    RunResult r;
    int status = cryptEnvelopeCreate(
        &envelope.h,
        ENVELOPE_DECRYPT | (o.allowUnauthenticated ? ENVELOPE_ALLOW_UNAUTHENTICATED : 0),
        ARG_DEFAULT);
    if (status == STATUS_OK) status = cryptEnvelopeSetCallbacks(envelope.h, &callbacks);
    // Format 3's X25519 entries: the age identities of -i, the X25519 keys of -k.
    std::vector<std::string> identities;
    for (const std::string& path : o.age.identityFiles)
        if (!agecmd::keyLines("decrypt", path, &identities)) return cli::kUsage;
    for (std::string& id : identities) {
        // If the setup has already failed, no identity is added but the loop still runs, so that
        // the strings holding secret keys are wiped.
        const int s =
            status == STATUS_OK ? cryptEnvelopeAddIdentity(envelope.h, id.c_str()) : STATUS_OK;
        cli::wipeString(&id);
        if (s != STATUS_OK)
            return cli::usageError("decrypt", "an identity file holds a line that is not an age "
                                              "identity");
    }
    if (status != STATUS_OK) {
        r = {cli::kUsage, std::string("cannot set up the decryption: ") + cli::statusText(status),
             0};
    } else if (in.size >= 0) {
        out.reserve(static_cast<std::uint64_t>(in.size)); // the plaintext is no longer
        // The peek did not move the file's position, so no replay is needed and workers may read
        // at offsets.
        StreamEnds ends(in.fd, out, in.size, true);
        r = runEnvelope(envelope.h, ends);
    } else {
        // The bytes read to tell an age file, then the rest of the pipe.
        StreamEnds ends(in.fd, out, in.size, false);
        // prefix is declared outside this block and outlives ends, which keeps a pointer to it.
        ends.replay(&prefix);
        r = runEnvelope(envelope.h, ends);
    }
    // commit() is called only if the run succeeded. All that follows deals with failure, including
    // the case of a good run whose commit failed.
    if (r.exitCode == 0 && out.commit()) return cli::kOk;
    const std::string files = cli::fileList(keyFiles);
    for (const std::string& id : keys.missing) {
        // A more exact reason can be given only when there is a single key file to explain. With
        // several, or with no such reason, the missing identifier is named with the whole list.
        const std::string why = keyFiles.size() == 1 ? cli::noUsableKeyText(keyFiles[0]) : "";
        if (!why.empty())
            std::fprintf(stderr, "tessera decrypt: %s: %s\n", files.c_str(), why.c_str());
        else
            std::fprintf(stderr, "tessera decrypt: %s holds no private key %s\n", files.c_str(),
                         id.c_str());
    }
    // An exit code of 0 here means that the commit failed, so the reason comes from the output
    // file and not from the run.
    std::string message = r.exitCode != 0 ? r.message : "write error: " + out.errorText();
    // A pass phrase that could not be read is the cause, not a wrong key.
    int exitCode = r.exitCode;
    // Takes the place of both message and code: the library saw just a missing or wrong key and
    // would have given exit code 1.
    if (!keys.problem.empty()) {
        message = keys.problem;
        exitCode = cli::kUsage;
    }
    // Tested before more text is appended below. It decides whether the message names the output
    // or the input.
    const bool toOutput = message.rfind("write error", 0) == 0;
    // Whatever reached standard output had been checked; say how much, so it can be cut off.
    if (out.toStandardOutput() && r.written > 0)
        message += "; " + std::to_string(r.written) + " byte" +
                   (r.written == 1 ? " was" : "s were") + " already written to standard output";
    else if (out.replacesFile())
        message += "; " + o.output + " was not written";
    std::fprintf(stderr, "tessera decrypt: %s: %s\n",
                 (toOutput ? out.name() : displayName(o.input)).c_str(), message.c_str());
    // Turns the 0 of a run that succeeded but could not be committed into the I/O error code, so
    // that a failure is never reported as success.
    return exitCode != 0 ? exitCode : cli::kUsage;
}

} // namespace

int encryptCommand(int argc, char** argv) {
    Options o;
    // A result of 0 or more ends the command, which covers both the help text and usage errors;
    // only -1 goes on.
    if (int r = parse("encrypt", kEncryptHelp, argc, argv, &o); r >= 0) return r;
    return encryptCommandImpl(o);
}

int decryptCommand(int argc, char** argv) {
    Options o;
    if (int r = parse("decrypt", kDecryptHelp, argc, argv, &o); r >= 0) return r;
    return decryptCommandImpl(o);
}
