// tools/hash_cmd.cpp: `tessera hash`, digests in the sha1sum/md5sum format or the BSD tag format,
// and --check of lists in either.
#include "cli.h"
#include "commands.h"
#include "digestlist.h"
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Hashes files or checks lists of digests, with hashFile doing the reading and hashing for both.
// hashCommand turns the arguments into one Settings value, which is then passed on by const
// reference, and goes either to check or to a loop over the given names. In that loop a directory
// under -r is first expanded by filesUnder, and each digest goes out through printDigest. check
// reads its list line by line, hashes the file each line names and sends the verdict to report.
// Errors go to standard error, so standard output holds only digests, results and help.
constexpr const char* kHelp =
    "usage: tessera hash [OPTIONS] [FILE...]\n"
    "       tessera hash [OPTIONS] --check LIST\n"
    "\n"
    "Prints one line per file, DIGEST followed by two spaces and the file name, as sha1sum and\n"
    "md5sum do (or ALGORITHM (FILE) = DIGEST with --tag); standard input is read when no file\n"
    "(or '-') is given. A name holding a backslash or a line break is written escaped, the line\n"
    "starting with a backslash. With --check, reads such a list (either format) and reports each\n"
    "file as OK or FAILED; the exit code is 1 when any file failed.\n"
    "\n"
    "  -a, --algorithm NAME  md2, md4, md5, sha1 (default), ripemd160, sha224, sha256, sha384\n"
    "                        or sha512\n"
    "  --tag                 write the BSD tag format, as sha256sum --tag and openssl dgst do\n"
    "  -r, --recursive       hash the files under each directory, in sorted order\n"
    "  --json                one JSON object per file: file, algorithm, digest (or result)\n"
    "  -c, --check LIST      verify the digests listed in LIST; without -a a line's algorithm\n"
    "                        follows from its tag or its digest's length (32 hex digits: md5,\n"
    "                        40: sha1, 56/64/96/128: sha224/256/384/512)\n"
    "  --quiet               with --check: print only the files that failed\n"
    "  --status              with --check: print nothing; the exit code tells\n"
    "  --ignore-missing      with --check: pass over listed files that do not exist\n"
    "  --strict              with --check: a line that is no digest line fails the check\n";

// algorithmGiven tells an explicit "-a sha1" from the sha1 default. check needs the difference,
// because only an explicit choice is handed to the list parser as one.
struct Settings {
    int algorithm = ALGO_SHA;
    bool algorithmGiven = false, tag = false, recursive = false, json = false;
    bool quiet = false, status = false, ignoreMissing = false, strict = false;
};

// Why a file could not be hashed, for messages and --check results.
enum class HashResult { ok, missing, unreadable, failed };

// Hashes one file through a hash context; on failure the message is in *why.
HashResult hashFile(int algorithm, const std::string& path, std::string* digest, std::string* why) {
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        // errno is copied first, before the calls below can change it.
        const int error = errno;
        *why = cli::errnoText(error);
        // ENOENT alone counts as missing, since --ignore-missing passes over missing files and
        // nothing else; a file refused for its permissions still fails the check.
        return error == ENOENT ? HashResult::missing : HashResult::unreadable;
    }
    struct stat st {};
    long long size = -1;
    // Opening a directory for reading can succeed and fail only at the first read, so it is caught
    // here, where the message can point to -r. Only a regular file has a size to give to the
    // progress display; a pipe or terminal leaves it at -1.
    if (fstat(fileno(f), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            if (f != stdin) std::fclose(f);
            *why = "is a directory (-r hashes the files under it)";
            return HashResult::unreadable;
        }
        if (S_ISREG(st.st_mode)) size = st.st_size;
    }
    int ctx = 0;
    int status = cryptCreateContextEx(&ctx, algorithm, MODE_NONE, ARG_NO_PARAMETER);
    if (status != STATUS_OK) {
        if (f != stdin) std::fclose(f);
        *why = std::string("cannot create the hash: ") + cli::statusText(status);
        return HashResult::failed;
    }
    // The buffer is static, so calls to hashFile must not overlap in different threads. Its 65536
    // bytes also bound n, which keeps the cast to int below in range.
    static unsigned char buf[1 << 16];
    std::size_t n;
    {
        cli::Progress progress(size);
        // The status is tested before the read, so a failed hash step stops the loop without
        // taking more input. An empty file never enters the body.
        while (status == STATUS_OK && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            status = cryptEncrypt(ctx, buf, static_cast<int>(n));
            progress.advance(static_cast<long long>(n));
        }
    }
    // The stream's error state has to be taken before fclose ends the stream. EIO stands in when
    // errno holds nothing.
    const int readError = std::ferror(f) != 0 ? (errno != 0 ? errno : EIO) : 0;
    if (f != stdin) std::fclose(f);
    // The call with length 0 ends the hash and must come after all data and before the query that
    // fetches the digest. For an empty file it is the only call.
    if (status == STATUS_OK) status = cryptEncrypt(ctx, buf, 0);
    QueryInfo q;
    if (status == STATUS_OK) status = cryptQueryContext(ctx, &q);
    (void)cryptDestroyContext(ctx);
    // A read error is reported ahead of any hash status, because a digest over part of the file
    // must not pass for the file's own.
    if (readError != 0) {
        *why = "read error: " + cli::errnoText(readError);
        return HashResult::unreadable;
    }
    if (status != STATUS_OK) {
        *why = cli::statusText(status);
        return HashResult::failed;
    }
    *digest = cli::hex(q.hashValue, static_cast<std::size_t>(q.blockSize));
    // For a hash, blockSize is the digest's length in bytes: SHA-1 gives 20, hence 40 hex digits.
    return HashResult::ok;
}

std::string lowerName(int algorithm) {
    return cli::hashAlgorithmName(algorithm);
}

void printDigest(const Settings& s, const std::string& path, const std::string& digest) {
    if (s.json) {
        std::printf("{\"file\":%s,\"algorithm\":\"%s\",\"digest\":\"%s\"}\n",
                    cli::jsonString(path).c_str(), lowerName(s.algorithm).c_str(), digest.c_str());
        return;
    }
    std::printf("%s\n", digestlist::formatLine(s.algorithm, path, digest, s.tag).c_str());
}

void report(const Settings& s, const std::string& path, int algorithm, const char* result,
            bool failed) {
    // --status silences every result, --quiet only the good ones. Both apply to JSON as well.
    if (s.status || (s.quiet && !failed)) return;
    if (s.json) {
        std::printf("{\"file\":%s,\"algorithm\":\"%s\",\"result\":\"%s\"}\n",
                    cli::jsonString(path).c_str(), lowerName(algorithm).c_str(), result);
        return;
    }
    const bool escape = digestlist::needsEscape(path);
    // The escaped name and the leading backslash go together, as in the digest lines. Only the
    // result "failed", a digest that differs, prints as FAILED; "missing" and "unreadable" both
    // become "FAILED open or read", while the JSON form keeps them apart.
    std::printf(
        "%s%s: %s\n", escape ? "\\" : "", (escape ? digestlist::escapeName(path) : path).c_str(),
        failed ? (std::strcmp(result, "failed") == 0 ? "FAILED" : "FAILED open or read") : "OK");
}

int check(const Settings& s, const std::string& list) {
    FILE* f = list == "-" ? stdin : std::fopen(list.c_str(), "r");
    if (f == nullptr) {
        std::fprintf(stderr, "tessera hash: %s: %s\n", list.c_str(), cli::errnoText(errno).c_str());
        return cli::kUsage;
    }
    int failures = 0, lines = 0, malformed = 0, unreadable = 0, verified = 0;
    std::string line;
    // A digest line holds a name (at most PATH_MAX) and a digest: a longer line is no digest line,
    // and is not held in memory.
    constexpr std::size_t kMaxLine = 16384;
    bool overlong = false;
    // The loop runs once more at end of file while a line is pending, so a last line without a
    // line break is still checked. For "abc" and then the end, three passes gather the letters and
    // a fourth handles the line.
    for (int c; (c = std::fgetc(f)) != EOF || !line.empty() || overlong;) {
        if (c != EOF && c != '\n') {
            // A line of exactly 16384 characters is kept; one more sets overlong, and the rest is
            // read and dropped up to the line break. The line then counts as one malformed line.
            if (line.size() < kMaxLine)
                line += static_cast<char>(c);
            else
                overlong = true;
            continue;
        }
        if (overlong) {
            overlong = false;
            line.clear();
            ++malformed;
            if (c == EOF) break;
            continue;
        }
        // The swap leaves line empty for the next round, which the loop condition relies on to
        // stop at end of file.
        std::string text;
        text.swap(line);
        // Lists with CR LF line ends are accepted; a line holding only the CR counts as blank and
        // is skipped without being malformed.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) {
            if (c == EOF) break;
            continue;
        }
        std::string path, expected, actual, why;
        int algorithm = 0;
        // The -1 says that no algorithm was chosen, so the line decides. The algorithm the parser
        // returns, not the one in the settings, is used for hashing and reporting.
        if (!digestlist::parseLine(text, s.algorithmGiven ? s.algorithm : -1, s.algorithm, &path,
                                   &expected, &algorithm)) {
            ++malformed;
        } else {
            ++lines;
            const HashResult r = hashFile(algorithm, path, &actual, &why);
            if (r == HashResult::missing && s.ignoreMissing) {
                // as if the line were not there
            } else if (r != HashResult::ok) {
                ++unreadable;
                if (!s.status)
                    std::fprintf(stderr, "tessera hash: %s: %s\n", path.c_str(), why.c_str());
                report(s, path, algorithm, r == HashResult::missing ? "missing" : "unreadable",
                       true);
            } else {
                ++verified;
                // Letter case is ignored, so a list with upper-case hex digits matches the
                // computed digest.
                const bool ok = strcasecmp(actual.c_str(), expected.c_str()) == 0;
                report(s, path, algorithm, ok ? "ok" : "failed", !ok);
                if (!ok) ++failures;
            }
        }
        if (c == EOF) break;
    }
    const bool listReadError = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    // A list that broke off cannot give a verdict, so this comes before the counts are looked at,
    // even though results may already have been printed.
    if (listReadError) {
        std::fprintf(stderr, "tessera hash: %s: read error\n", list.c_str());
        return cli::kUsage;
    }
    if (malformed > 0 && !s.status)
        std::fprintf(stderr, "tessera hash: %d line(s) of %s are not digest lines\n", malformed,
                     list.c_str());
    // This is tested before --strict: a list of malformed lines only gives kUsage, not
    // kCheckFailed.
    if (lines == 0) {
        if (!s.status) std::fprintf(stderr, "tessera hash: %s lists no files\n", list.c_str());
        return cli::kUsage;
    }
    if (!s.status) {
        if (failures > 0)
            std::fprintf(stderr, "tessera hash: %d of %d file(s) did NOT match\n", failures, lines);
        if (unreadable > 0)
            std::fprintf(stderr, "tessera hash: %d listed file(s) could not be read\n", unreadable);
        if (verified == 0 && unreadable == 0)
            std::fprintf(stderr, "tessera hash: %s: no file was verified\n", list.c_str());
    }
    if (failures > 0 || unreadable > 0 || verified == 0) return cli::kCheckFailed;
    // With three matching lines and one malformed line the result is kOk, or kCheckFailed under
    // --strict.
    return s.strict && malformed > 0 ? cli::kCheckFailed : cli::kOk;
}

// The regular files under a directory, sorted by path; symbolic links to directories are not
// followed, so a loop cannot keep the walk going.
bool filesUnder(const std::string& dir, std::vector<std::string>* out) {
    std::error_code error;
    std::vector<std::string> found;
    // The error_code forms of the constructor and of increment report trouble through error
    // instead of throwing, which a range-based loop would do.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::error_code statusError;
        // An entry whose status cannot be read is left out and does not stop the walk. The test
        // follows links, so a link to a regular file is included.
        if (it->is_regular_file(statusError)) found.push_back(it->path().string());
    }
    // A walk that failed adds nothing to out, so the caller never hashes part of a directory.
    if (error) {
        std::fprintf(stderr, "tessera hash: %s: %s\n", dir.c_str(),
                     cli::errnoText(error.value()).c_str());
        return false;
    }
    // Whole path strings are compared, so "d/a-b" sorts before "d/a/b", because '-' is below '/'.
    std::sort(found.begin(), found.end());
    out->insert(out->end(), found.begin(), found.end());
    return true;
}

} // namespace

int hashCommand(int argc, char** argv) {
    Settings s;
    std::string checkList;
    bool checking = false;
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return cli::kOk;
        }
        if (a == "-a" || a == "--algorithm" || a == "-c" || a == "--check") {
            if (i + 1 >= argc) return cli::usageError("hash", a + " needs a value");
            // The value is taken as it stands, even with a leading dash, so "--check -" reads the
            // list from standard input.
            std::string v = argv[++i];
            if (a == "-c" || a == "--check") {
                checkList = v;
                checking = true;
            } else if ((s.algorithm = cli::hashAlgorithmByName(v)) < 0) {
                return cli::usageError("hash", "unknown hash algorithm '" + v + "'");
            } else {
                s.algorithmGiven = true;
            }
        } else if (a == "--tag") {
            s.tag = true;
        } else if (a == "-r" || a == "--recursive") {
            s.recursive = true;
        } else if (a == "--json") {
            s.json = true;
        } else if (a == "--quiet") {
            s.quiet = true;
        } else if (a == "--status") {
            s.status = true;
        } else if (a == "--ignore-missing") {
            s.ignoreMissing = true;
        } else if (a == "--strict") {
            s.strict = true;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            // A lone "-" is not an option; it falls through to the files and means standard input.
            return cli::usageError("hash", "unknown option '" + a + "'");
        } else {
            files.push_back(a);
        }
    }
    if (checking) {
        if (!files.empty()) return cli::usageError("hash", "--check takes no further files");
        if (s.tag || s.recursive)
            return cli::usageError("hash", "--tag and -r do not go with --check");
        return check(s, checkList);
    }
    if (s.quiet || s.status || s.ignoreMissing || s.strict)
        return cli::usageError("hash",
                               "--quiet, --status, --ignore-missing and --strict go with --check");
    if (s.tag && s.json) return cli::usageError("hash", "--tag and --json exclude each other");
    if (files.empty()) files.push_back("-");
    int result = cli::kOk;
    for (const std::string& given : files) {
        std::vector<std::string> paths;
        struct stat st {};
        // stat follows links, so a link to a directory named on the command line is walked, unlike
        // one met inside the walk. A name that stat cannot find goes on to hashFile, which reports
        // it.
        if (s.recursive && given != "-" && stat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (!filesUnder(given, &paths)) result = cli::kUsage;
        } else {
            paths.push_back(given);
        }
        for (const std::string& path : paths) {
            std::string digest, why;
            if (hashFile(s.algorithm, path, &digest, &why) != HashResult::ok) {
                std::fprintf(stderr, "tessera hash: %s: %s\n", path.c_str(), why.c_str());
                // One failure does not stop the remaining files, but it stays in the exit code.
                result = cli::kUsage;
                continue;
            }
            printDigest(s, path, digest);
        }
    }
    return result;
}
