// tools/hash_cmd.cpp: `tessera hash`, digests in the sha1sum/md5sum format, and --check.
#include "cli.h"
#include "commands.h"

#include <cstring>
#include <string>

namespace {

constexpr const char* kHelp =
    "usage: tessera hash [-a ALGORITHM] [FILE...]\n"
    "       tessera hash [-a ALGORITHM] --check LIST\n"
    "\n"
    "Prints one line per file, DIGEST followed by two spaces and the file name, as sha1sum and\n"
    "md5sum do; standard input is read when no file (or '-') is given. With --check, reads such\n"
    "a list and reports each file as OK or FAILED; the exit code is 1 when any file failed.\n"
    "\n"
    "  -a, --algorithm NAME  md2, md4, md5, sha1 (default), ripemd160, sha224, sha256, sha384\n"
    "                        or sha512\n"
    "  -c, --check LIST      verify the digests listed in LIST; without -a, a line whose digest\n"
    "                        has the length of a SHA-224/256/384/512 value is checked with it\n";

// The SHA-2 hash a digest of this many hex digits belongs to (the lengths no other hash has),
// else the fallback.
int algorithmOfDigest(std::size_t hexDigits, int fallback) {
    // Shared lengths go to the fallback: 40 digits fit both SHA-1 and RIPEMD-160, and 32 digits
    // fit MD2, MD4 and MD5.
    switch (hexDigits) {
    case 56:
        return ALGO_SHA224;
    case 64:
        return ALGO_SHA256;
    case 96:
        return ALGO_SHA384;
    case 128:
        return ALGO_SHA512;
    default:
        return fallback;
    }
}

// Hashes one file through a hash context; false with a message already printed on failure.
bool hashFile(int algorithm, const std::string& path, std::string* digest) {
    // The name "-" means standard input, which is not closed on the ways out below because this
    // function did not open it.
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "tessera hash: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    int ctx = 0;
    int status = cryptCreateContextEx(&ctx, algorithm, MODE_NONE, ARG_NO_PARAMETER);
    if (status != STATUS_OK) {
        if (f != stdin) std::fclose(f);
        cli::fail("hash", "cannot create the hash", status);
        return false;
    }
    // Static to keep 64 KB off the stack; calls share it, so two must not run at once.
    static unsigned char buf[1 << 16];
    std::size_t n;
    // A library error ends the loop before another read. A read of zero bytes means either end of
    // file or a read error, which ferror tells apart next.
    while (status == STATUS_OK && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        status = cryptEncrypt(ctx, buf, static_cast<int>(n));
    // Must be taken before fclose, after which the stream can no longer be asked.
    bool readError = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    // The zero-length call completes the hash and has to come before the query for its value. For
    // an empty file it is the only call made, giving the digest of no data.
    if (status == STATUS_OK) status = cryptEncrypt(ctx, buf, 0);
    QueryInfo q;
    if (status == STATUS_OK) status = cryptQueryContext(ctx, &q);
    (void)cryptDestroyContext(ctx);
    // Checked ahead of the library status: after a read error the hash may have completed well,
    // but over only part of the file.
    if (readError) {
        std::fprintf(stderr, "tessera hash: %s: read error\n", path.c_str());
        return false;
    }
    if (status != STATUS_OK) {
        cli::fail("hash", path, status);
        return false;
    }
    *digest = cli::hex(q.hashValue, static_cast<std::size_t>(q.blockSize));
    return true;
}

// Returns kOk if every listed file matched, kCheckFailed if one did not, and kUsage if the list
// cannot be opened or holds no digest lines.
int check(int algorithm, bool inferAlgorithm, const std::string& list) {
    FILE* f = list == "-" ? stdin : std::fopen(list.c_str(), "r");
    if (f == nullptr) {
        std::fprintf(stderr, "tessera hash: %s: %s\n", list.c_str(), std::strerror(errno));
        return cli::kUsage;
    }
    int failures = 0, lines = 0, malformed = 0;
    char line[8192];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string s = line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s.empty()) continue;
        // Two spaces mark text mode in sha1sum lists, and a space with an asterisk marks binary
        // mode; both are two characters long. With a 40-digit digest sep is 40 and the name starts
        // at 42.
        auto sep = s.find("  ");
        if (sep == std::string::npos) sep = s.find(" *");
        if (sep == std::string::npos || sep == 0) {
            ++malformed;
            continue;
        }
        std::string expected = s.substr(0, sep), path = s.substr(sep + 2);
        ++lines;
        std::string actual;
        // An algorithm given with -a applies to every line; otherwise the digest length picks it,
        // with SHA-1 as the fallback.
        const int lineAlgorithm =
            inferAlgorithm ? algorithmOfDigest(expected.size(), algorithm) : algorithm;
        // A file that cannot be hashed counts as FAILED, after hashFile has printed the reason.
        // Letter case is ignored, so lists with upper-case digests match too.
        bool ok = hashFile(lineAlgorithm, path, &actual) &&
                  strcasecmp(actual.c_str(), expected.c_str()) == 0;
        std::printf("%s: %s\n", path.c_str(), ok ? "OK" : "FAILED");
        if (!ok) ++failures;
    }
    if (f != stdin) std::fclose(f);
    // Malformed lines only bring this warning; they do not change the exit code while at least one
    // good line was found.
    if (malformed > 0)
        std::fprintf(stderr, "tessera hash: %d line(s) of %s are not digest lines\n", malformed,
                     list.c_str());
    // Without this, an empty list or a wrong file would pass as a successful check.
    if (lines == 0) {
        std::fprintf(stderr, "tessera hash: %s lists no files\n", list.c_str());
        return cli::kUsage;
    }
    if (failures > 0)
        std::fprintf(stderr, "tessera hash: %d of %d file(s) did NOT match\n", failures, lines);
    return failures > 0 ? cli::kCheckFailed : cli::kOk;
}

} // namespace

int hashCommand(int argc, char** argv) {
    int algorithm = ALGO_SHA;
    bool algorithmGiven = false;
    std::string checkList;
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return cli::kOk;
        }
        if (a == "-a" || a == "--algorithm" || a == "-c" || a == "--check") {
            if (i + 1 >= argc) return cli::usageError("hash", a + " needs a value");
            std::string v = argv[++i];
            // The list is only remembered here, so an -a that follows -c still takes effect.
            if (a == "-c" || a == "--check") {
                checkList = v;
            } else if ((algorithm = cli::hashAlgorithmByName(v)) < 0) {
                return cli::usageError("hash", "unknown hash algorithm '" + v + "'");
            } else {
                algorithmGiven = true;
            }
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            return cli::usageError("hash", "unknown option '" + a + "'");
        } else {
            files.push_back(a);
        }
    }
    if (!checkList.empty()) {
        // The names come from the list, so extra ones would be left unchecked.
        if (!files.empty()) return cli::usageError("hash", "--check takes no further files");
        return check(algorithm, !algorithmGiven, checkList);
    }
    if (files.empty()) files.push_back("-");
    int result = cli::kOk;
    // One unreadable file does not stop the rest, and a later success does not clear the error
    // code.
    for (const std::string& path : files) {
        std::string digest;
        if (!hashFile(algorithm, path, &digest)) {
            result = cli::kUsage;
            continue;
        }
        // Standard input is listed as "-", a name that check() in turn reads as standard input.
        std::printf("%s  %s\n", digest.c_str(), path.c_str());
    }
    return result;
}
