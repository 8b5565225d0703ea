// tools/cli.cpp: shared helpers of the tool's commands.
#include "cli.h"

#include "output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace cli {

const char* statusText(int status) {
    switch (status) {
    case STATUS_OK:
        return "success";
    case STATUS_ERROR:
        return "the operation failed";
    case STATUS_SELFTEST:
        return "the algorithm failed its self-test and is disabled";
    case STATUS_WEAK_KEY:
        return "the key is a weak DES key";
    case STATUS_BAD_ARG1:
    case STATUS_BAD_ARG2:
    case STATUS_BAD_ARG3:
    case STATUS_BAD_ARG4:
    case STATUS_BAD_ARG5:
    case STATUS_BAD_ARG6:
    case STATUS_BAD_ARG7:
    case STATUS_BAD_ARG8:
    case STATUS_BAD_ARG9:
        return "an argument was refused";
    case STATUS_NO_MEMORY:
        return "out of memory";
    case STATUS_NOT_INITED:
        return "the library or object is not initialised";
    case STATUS_INITED:
        return "already initialised";
    case STATUS_NO_ALGO:
        return "the algorithm is not available";
    case STATUS_NO_MODE:
        return "the algorithm is not available in this mode";
    case STATUS_NO_KEY:
        return "no key is loaded";
    case STATUS_NO_IV:
        return "no IV is set";
    case STATUS_NO_LOCK:
        return "secure memory could not be locked";
    case STATUS_NO_RANDOM:
        return "the random pool is not seeded yet";
    case STATUS_NOT_AVAILABLE:
        return "the operation does not apply to this kind of key";
    case STATUS_WRONG_KEY:
        return "wrong key or pass phrase";
    case STATUS_INCOMPLETE:
        return "the hash is not complete";
    case STATUS_COMPLETE:
        return "the hash is already complete";
    case STATUS_ORPHAN:
        return "objects were left open";
    case STATUS_OVERFLOW:
        return "the data is too large for the key";
    case STATUS_PKC_FAILED:
        return "the public-key operation failed";
    case STATUS_BAD_DATA:
        return "the data is malformed or of the wrong kind";
    case STATUS_BAD_SIGNATURE:
        return "the signature does not match";
    case STATUS_KEYSET_OPEN:
        return "the keyset could not be opened";
    case STATUS_NOT_FOUND:
        return "no matching key was found";
    case STATUS_READ_ONLY:
        return "the keyset is read-only";
    case STATUS_DUPLICATE:
        return "the keyset already holds this key";
    default:
        return cryptStatusText(status);
    }
}

// A wrong key and a bad signature give exit code 1, so that scripts can tell a failed check from a
// failure to run; other statuses give 2.
int fail(const char* command, const std::string& what, int status) {
    std::fprintf(stderr, "tessera %s: %s: %s\n", command, what.c_str(), statusText(status));
    return status == STATUS_WRONG_KEY || status == STATUS_BAD_SIGNATURE ? kCheckFailed : kUsage;
}

int usageError(const char* command, const std::string& message) {
    std::fprintf(stderr, "tessera %s: %s (try 'tessera %s --help')\n", command, message.c_str(),
                 command);
    return kUsage;
}

int problem(const char* command, const std::string& message) {
    std::fprintf(stderr, "tessera %s: %s\n", command, message.c_str());
    return kUsage;
}

namespace {

// Order matters for aliases: hashAlgorithmName returns the first entry with a matching identifier,
// so ALGO_SHA is shown as "sha1" and ALGO_RIPEMD160 as "ripemd160". Put the preferred spelling
// first.
constexpr AlgorithmName kHashes[] = {
    {"md2", ALGO_MD2},          {"md4", ALGO_MD4},       {"md5", ALGO_MD5},
    {"sha1", ALGO_SHA},         {"sha", ALGO_SHA},       {"ripemd160", ALGO_RIPEMD160},
    {"rmd160", ALGO_RIPEMD160}, {"sha224", ALGO_SHA224}, {"sha256", ALGO_SHA256},
    {"sha384", ALGO_SHA384},    {"sha512", ALGO_SHA512}};
constexpr AlgorithmName kCiphers[] = {{"des", ALGO_DES},           {"3des", ALGO_3DES},
                                      {"idea", ALGO_IDEA},         {"rc2", ALGO_RC2},
                                      {"rc4", ALGO_RC4},           {"rc5", ALGO_RC5},
                                      {"mdcshs", ALGO_MDCSHS},     {"safer", ALGO_SAFER},
                                      {"blowfish", ALGO_BLOWFISH}, {"aes", ALGO_AES}};
// AES with the key size in the name.
constexpr AlgorithmName kAesSizes[] = {{"aes128", 16}, {"aes192", 24}, {"aes256", 32}};
constexpr AlgorithmName kModes[] = {{"ecb", MODE_ECB},   {"cbc", MODE_CBC},
                                    {"cfb", MODE_CFB},   {"ofb", MODE_OFB},
                                    {"pcbc", MODE_PCBC}, {"stream", MODE_STREAM}};

} // namespace

int hashAlgorithmByName(const std::string& name) {
    for (const auto& h : kHashes)
        if (strcasecmp(h.name, name.c_str()) == 0) return h.algorithm;
    return -1;
}

// Meant for display: an unknown identifier gives "?" and not a null pointer, so the result can be
// printed directly.
const char* hashAlgorithmName(int algorithm) {
    for (const auto& h : kHashes)
        if (h.algorithm == algorithm) return h.name;
    return "?";
}

// Splits the name at its first dash and looks up both halves. "aes256-cbc" becomes "aes256" and
// "cbc", giving ALGO_AES, a key length of 32 and MODE_CBC. The outputs are reset first and may be
// partly filled when -1 is returned. Whether the algorithm supports the mode is not checked here;
// encryptCommandImpl asks the library about that.
int cipherByName(const std::string& name, int* algorithm, int* mode, int* keyLength) {
    std::string a = name, m;
    if (auto dash = name.find('-'); dash != std::string::npos) {
        a = name.substr(0, dash);
        m = name.substr(dash + 1);
    }
    *algorithm = -1;
    *mode = -1;
    if (keyLength != nullptr) *keyLength = 0;
    for (const auto& c : kCiphers)
        if (strcasecmp(c.name, a.c_str()) == 0) *algorithm = c.algorithm;
    for (const auto& c : kAesSizes)
        if (strcasecmp(c.name, a.c_str()) == 0) {
            *algorithm = ALGO_AES;
            // In this table the algorithm field holds a key length in bytes.
            if (keyLength != nullptr) *keyLength = c.algorithm;
        }
    if (*algorithm < 0) return -1;
    // Without a mode, or with nothing after the dash, the default is CBC, except for the two
    // algorithms that get stream or CFB mode.
    if (m.empty()) {
        *mode = *algorithm == ALGO_RC4      ? MODE_STREAM
                : *algorithm == ALGO_MDCSHS ? MODE_CFB
                                            : MODE_CBC;
        return 0;
    }
    for (const auto& c : kModes)
        if (strcasecmp(c.name, m.c_str()) == 0) *mode = c.algorithm;
    // The mode is still -1 if the text after the dash matched no table entry.
    return *mode < 0 ? -1 : 0;
}

// Two lower-case digits per byte, high half first: 0xA7 becomes "a7".
std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

bool readFile(const std::string& path, std::vector<unsigned char>* out, std::size_t maxBytes) {
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out->clear();
    unsigned char buf[65536];
    std::size_t n;
    bool tooLong = false;
    while (!tooLong && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out->insert(out->end(), buf, buf + n);
        tooLong = out->size() > maxBytes;
    }
    bool ok = !std::ferror(f) && !tooLong;
    if (f != stdin) std::fclose(f);
    if (tooLong) errno = EFBIG;
    return ok;
}

void wipeString(std::string* s) {
    // explicit_bzero is used because a compiler may drop an ordinary memset on memory that is not
    // read again. It must come before clear, which sets the size to 0.
    if (!s->empty()) explicit_bzero(s->data(), s->size());
    s->clear();
}

namespace {

// A line from a descriptor: 1 with a line (or a last line without its newline), 0 at the end of
// the input with nothing read, -1 on a read error (errno set).
int readLineFromFd(int fd, std::string* out) {
    out->clear();
    char c;
    ssize_t n;
    bool any = false;
    while ((n = read(fd, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
        if (n < 0) continue;
        any = true;
        if (c == '\n') break;
        *out += c;
    }
    if (!out->empty() && out->back() == '\r') out->pop_back();
    if (n < 0) return -1;
    return any ? 1 : 0;
}

// The terminal's answer without echo; false when there is no terminal to ask on.
bool promptNoEcho(const char* prompt, std::string* out) {
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return false;
    termios old{};
    bool haveTermios = tcgetattr(tty, &old) == 0;
    if (haveTermios) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    (void)!write(tty, prompt, std::strlen(prompt));
    bool ok = readLineFromFd(tty, out) >= 0;
    (void)!write(tty, "\n", 1);
    if (haveTermios) tcsetattr(tty, TCSAFLUSH, &old);
    close(tty);
    return ok;
}

void setWhy(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
}

} // namespace

bool askYesNo(const char* question) {
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return false;
    (void)!write(tty, question, std::strlen(question));
    std::string answer;
    const bool got = readLineFromFd(tty, &answer) > 0;
    close(tty);
    return got && !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

bool readPassPhrase(const PassSource& source, const char* prompt, bool confirm, std::string* out,
                    std::string* why) {
    if (!source.file.empty()) {
        int fd = open(source.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            setWhy(why,
                   "cannot read the pass phrase from " + source.file + ": " + errnoText(errno));
            return false;
        }
        const int got = readLineFromFd(fd, out);
        const int error = errno;
        close(fd);
        if (got < 0) setWhy(why, source.file + ": " + errnoText(error));
        if (got == 0) setWhy(why, "the pass-phrase file " + source.file + " is empty");
        return got > 0;
    }
    if (source.fd >= 0) {
        const int got = readLineFromFd(source.fd, out);
        const std::string fd = std::to_string(source.fd);
        if (got < 0 && errno == EBADF)
            setWhy(why, "descriptor " + fd + " (--passphrase-fd) is not open");
        else if (got < 0)
            setWhy(why, "descriptor " + fd + ": " + errnoText(errno));
        else if (got == 0)
            setWhy(why, "descriptor " + fd + " (--passphrase-fd) gave no pass phrase");
        return got > 0;
    }
    const char* const noTerminal =
        "no terminal to ask for the pass phrase on (give --passphrase-file or --passphrase-fd)";
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (!promptNoEcho(prompt, out)) {
            setWhy(why, noTerminal);
            return false;
        }
        if (!confirm) return true;
        std::string again;
        const bool answered = promptNoEcho("Repeat pass phrase: ", &again);
        const bool same = answered && again == *out;
        wipeString(&again);
        if (same) return true;
        wipeString(out);
        if (!answered) {
            setWhy(why, noTerminal);
            return false;
        }
        if (attempt < 3) std::fprintf(stderr, "tessera: the pass phrases do not match; again\n");
    }
    setWhy(why, "the pass phrases did not match three times");
    return false;
}

bool isTerminal(FILE* f) {
    return isatty(fileno(f)) == 1;
}

bool existingTargetRefused(const char* command, const std::string& path, bool force) {
    struct stat st {};
    if (force || path == "-" || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::fprintf(stderr, "tessera %s: %s exists; --force replaces it\n", command, path.c_str());
    return true;
}

bool terminalOutputRefused(const char* command, const std::string& path, bool force) {
    if (force || path != "-" || isatty(STDOUT_FILENO) != 1) return false;
    std::fprintf(stderr,
                 "tessera %s: refusing to write binary data to a terminal; use -o or a redirect "
                 "(--force writes it anyway)\n",
                 command);
    return true;
}

namespace {

// The length of the UTF-8 sequence at s[i], or 0 when it is not one (overlong forms, surrogates
// and values past U+10FFFF included).
std::size_t utf8Length(const std::string& s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F))) return 0;
    if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F))) return 0;
    return n;
}

} // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = utf8Length(text, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out + "\"";
}

} // namespace cli
