// tools/age_cmd.cpp: the command side of age files: recipient and identity files, the pass
// phrase, files and messages; the format is the library's (cryptAge*).
#include "age_cmd.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace agecmd {
namespace {

constexpr std::size_t kPiece = 1 << 16;

} // namespace

bool keyLines(const char* cmd, const std::string& path, std::vector<std::string>* out) {
    std::vector<unsigned char> bytes;
    if (!cli::readFile(path, &bytes, std::size_t{1} << 20)) {
        std::fprintf(stderr, "tessera %s: %s: %s\n", cmd, path.c_str(),
                     cli::errnoText(errno).c_str());
        return false;
    }
    std::string text(bytes.begin(), bytes.end()), line;
    std::fill(bytes.begin(), bytes.end(), 0);
    std::size_t found = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        out->push_back(line);
        ++found;
    }
    cli::wipeString(&text);
    cli::wipeString(&line);
    if (found == 0) {
        std::fprintf(stderr, "tessera %s: %s: no keys in the file\n", cmd, path.c_str());
        return false;
    }
    return true;
}

namespace {

// Moves what the handle has ready to out.
bool drain(int h, cli::OutputFile& out, unsigned char* buffer, unsigned long long* written) {
    for (;;) {
        int got = 0;
        if (cryptAgePull(h, buffer, static_cast<int>(kPiece), &got) != STATUS_OK) return false;
        if (got == 0) return true;
        if (!out.write(buffer, static_cast<std::size_t>(got))) return false;
        *written += static_cast<unsigned long long>(got);
    }
}

struct Handle {
    int h = 0;
    ~Handle() {
        if (h != 0) (void)cryptAgeDestroy(h);
    }
};

std::string causeText(int status) {
    switch (status) {
    case STATUS_WRONG_KEY:
        return "no identity given fits the file (or the pass phrase is wrong)";
    case STATUS_BAD_SIGNATURE:
        return "the file was changed (a header or chunk does not verify)";
    case STATUS_TRUNCATED:
        return "the file is cut short";
    case STATUS_BAD_DATA:
        return "not a well-formed age file";
    default:
        return cryptStatusText(status);
    }
}

} // namespace

bool looksLikeAge(const unsigned char* data, std::size_t length) {
    std::string_view text(reinterpret_cast<const char*>(data), length);
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    return text.compare(0, 22, "age-encryption.org/v1\n") == 0 ||
           text.compare(start, 34, "-----BEGIN AGE ENCRYPTED FILE-----") == 0;
}

int encrypt(const Settings& s, int fd, const std::string& inputName, cli::OutputFile& out) {
    const char* cmd = "encrypt";
    Handle h;
    if (int st = cryptAgeCreate(&h.h, AGE_ENCRYPT | (s.armor ? AGE_ARMOR : 0)); st != STATUS_OK)
        return cli::fail(cmd, "cannot start the age file", st);
    std::vector<std::string> recipients = s.recipients;
    for (const std::string& path : s.recipientFiles)
        if (!keyLines(cmd, path, &recipients)) return cli::kUsage;
    if (s.passphrase && !recipients.empty())
        return cli::usageError(cmd, "a pass phrase cannot be combined with recipients in age");
    for (const std::string& r : recipients)
        if (cryptAgeAddRecipient(h.h, r.c_str()) != STATUS_OK)
            return cli::usageError(cmd, "not an age recipient: '" + r + "'");
    if (s.passphrase) {
        std::string phrase, why;
        const std::string prompt = "New pass phrase for " + out.name() + ": ";
        if (!cli::readPassPhrase(s.pass, prompt.c_str(), cli::fromTerminal(s.pass), &phrase,
                                 &why) ||
            phrase.empty()) {
            cli::wipeString(&phrase);
            return cli::problem(cmd, why.empty() ? "the pass phrase is empty" : why);
        }
        int st =
            cryptAgeAddPassPhrase(h.h, phrase.data(), static_cast<int>(phrase.size()), ARG_DEFAULT);
        cli::wipeString(&phrase);
        if (st != STATUS_OK) return cli::fail(cmd, "the pass phrase", st);
    }
    std::vector<unsigned char> buffer(kPiece);
    unsigned long long written = 0;
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::fprintf(stderr, "tessera %s: %s: read error: %s\n", cmd, inputName.c_str(),
                         cli::errnoText(errno).c_str());
            return cli::kUsage;
        }
        int st = got == 0 ? cryptAgeFinish(h.h)
                          : cryptAgePush(h.h, buffer.data(), static_cast<int>(got));
        if (st != STATUS_OK) return cli::fail(cmd, "cannot encrypt", st);
        if (!drain(h.h, out, buffer.data(), &written)) break;
        if (got == 0) break;
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    if (!out.commit()) {
        std::fprintf(stderr, "tessera %s: %s: %s\n", cmd, out.name().c_str(),
                     out.errorText().c_str());
        return cli::kUsage;
    }
    return cli::kOk;
}

int decrypt(const Settings& s, const std::vector<unsigned char>& prefix, int fd,
            const std::string& inputName, cli::OutputFile& out) {
    const char* cmd = "decrypt";
    Handle h;
    if (int st = cryptAgeCreate(&h.h, AGE_DECRYPT); st != STATUS_OK)
        return cli::fail(cmd, "cannot start the age file", st);
    std::vector<std::string> identities;
    bool sshKeys = false;
    for (const std::string& path : s.identityFiles) {
        std::vector<unsigned char> bytes;
        if (cli::readFile(path, &bytes, std::size_t{1} << 20)) {
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos) {
                // an OpenSSH private key, its pass phrase asked for when it has one
                int st = cryptAgeAddSshIdentity(h.h, bytes.data(), static_cast<int>(bytes.size()),
                                                nullptr, 0);
                if (st == STATUS_WRONG_KEY) {
                    std::string phrase, why;
                    const std::string prompt = "Pass phrase for " + path + ": ";
                    if (!cli::readPassPhrase(s.pass, prompt.c_str(), false, &phrase, &why)) {
                        cli::wipeString(&phrase);
                        return cli::problem(cmd, why);
                    }
                    st = cryptAgeAddSshIdentity(h.h, bytes.data(), static_cast<int>(bytes.size()),
                                                phrase.data(), static_cast<int>(phrase.size()));
                    cli::wipeString(&phrase);
                }
                std::fill(bytes.begin(), bytes.end(), 0);
                if (st != STATUS_OK) return cli::fail(cmd, path, st);
                sshKeys = true;
                continue;
            }
            std::fill(bytes.begin(), bytes.end(), 0);
        }
        if (!keyLines(cmd, path, &identities)) return cli::kUsage;
    }
    for (std::string& id : identities) {
        int st = cryptAgeAddIdentity(h.h, id.c_str());
        cli::wipeString(&id);
        if (st != STATUS_OK)
            return cli::usageError(cmd, "an identity file holds a line that is not an age "
                                        "identity");
    }
    if (identities.empty() && !sshKeys) { // a pass-phrase file
        std::string phrase, why;
        const std::string prompt = "Pass phrase for " + inputName + ": ";
        if (!cli::readPassPhrase(s.pass, prompt.c_str(), false, &phrase, &why)) {
            cli::wipeString(&phrase);
            return cli::problem(cmd, why);
        }
        int st = phrase.empty()
                     ? STATUS_BAD_ARG2
                     : cryptAgeAddPassPhrase(h.h, phrase.data(), static_cast<int>(phrase.size()),
                                             ARG_DEFAULT);
        cli::wipeString(&phrase);
        if (st != STATUS_OK) return cli::problem(cmd, "the pass phrase is empty");
    }
    std::vector<unsigned char> buffer(kPiece);
    unsigned long long written = 0;
    int st = prefix.empty() ? STATUS_OK
                            : cryptAgePush(h.h, prefix.data(), static_cast<int>(prefix.size()));
    bool writeFailed = st == STATUS_OK && !drain(h.h, out, buffer.data(), &written);
    while (st == STATUS_OK && !writeFailed) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::fprintf(stderr, "tessera %s: %s: read error: %s\n", cmd, inputName.c_str(),
                         cli::errnoText(errno).c_str());
            return cli::kUsage;
        }
        st = got == 0 ? cryptAgeFinish(h.h)
                      : cryptAgePush(h.h, buffer.data(), static_cast<int>(got));
        writeFailed = !drain(h.h, out, buffer.data(), &written);
        if (got == 0) break;
    }
    if (st == STATUS_OK && !writeFailed && out.commit()) return cli::kOk;
    std::string message = st != STATUS_OK ? causeText(st) : "write error: " + out.errorText();
    if (out.toStandardOutput() && written > 0)
        message +=
            "; " + std::to_string(written) + " bytes were already written to standard output";
    else if (out.replacesFile())
        message += "; " + out.name() + " was not written";
    std::fprintf(stderr, "tessera %s: %s: %s\n", cmd,
                 (st == STATUS_OK ? out.name() : inputName).c_str(), message.c_str());
    return st == STATUS_OK || st == STATUS_NO_MEMORY ? cli::kUsage : cli::kCheckFailed;
}

} // namespace agecmd
