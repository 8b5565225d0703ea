// tools/output.cpp: output through a temporary file that gets its name only on success.
#include "output.h"

#include "cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

// The one named temporary file a signal must remove, by its directory and name. Fixed storage:
// the handler may only read it.
char pendingTemp[256];
volatile int pendingDir = -1;
volatile std::sig_atomic_t havePending = 0;

extern "C" void removePendingAndDie(int sig) {
    if (havePending != 0) unlinkat(pendingDir, pendingTemp, 0);
    std::signal(sig, SIG_DFL);
    raise(sig);
}

void installHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue; // nohup
        struct sigaction sa {};
        sa.sa_handler = removePendingAndDie;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

// Signals stay blocked while the registry changes, so the handler never sees half a path.
class SignalsBlocked {
    sigset_t old_{};

  public:
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_); // sigprocmask is unspecified with threads
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
};

void registerPending(int dir, const std::string& name) {
    std::memcpy(pendingTemp, name.c_str(), name.size() + 1); // names are made short enough
    pendingDir = dir;
    havePending = 1;
}

// A fresh name in the directory, created (mode 0600) or linked by make(name), which returns 0
// or an errno; a name that is taken is drawn again.
template <typename Make> int freshName(std::string* out, Make make) {
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char random[12];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return errno != 0 ? errno : EIO;
        std::string name = ".tessera-";
        for (unsigned char r : random) name += digits[r % (sizeof digits - 1)];
        const int error = make(name);
        if (error == EEXIST) continue;
        if (error == 0) *out = name;
        return error;
    }
    return EEXIST;
}

bool writeAllRaw(int fd, const void* data, std::size_t n);

// The cause of the first failed write to standard output: stdio keeps only a flag.
int standardOutputError = 0;

ssize_t writeStandardOutput(void*, const char* data, std::size_t n) {
    if (writeAllRaw(STDOUT_FILENO, data, n)) return static_cast<ssize_t>(n);
    if (standardOutputError == 0) standardOutputError = errno;
    return -1;
}

} // namespace

void captureStandardOutputErrors() {
    cookie_io_functions_t io{};
    io.write = writeStandardOutput;
    if (FILE* f = fopencookie(nullptr, "w", io); f != nullptr) {
        std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
        stdout = f;
    }
}

// strerror as it reads inside a message: "no space left on device".
std::string errnoText(int error) {
    std::string s = std::strerror(error != 0 ? error : EIO);
    if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

bool writeAll(int fd, const void* data, std::size_t n) {
    return writeAllRaw(fd, data, n);
}

namespace {

// Writes all n bytes through put(p, n), which writes some of them as write(2) does.
template <typename Put> bool writeLoop(const void* data, std::size_t n, Put put) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t w = put(p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool writeAllRaw(int fd, const void* data, std::size_t n) {
    return writeLoop(data, n,
                     [fd](const unsigned char* p, std::size_t k) { return ::write(fd, p, k); });
}

} // namespace

OutputFile::~OutputFile() {
    if (fd_ >= 0 && path_ != "-") ::close(fd_);
    if (!temp_.empty()) {
        SignalsBlocked blocked;
        unlinkat(dirFd_, temp_.c_str(), 0);
        havePending = 0;
    }
    if (dirFd_ >= 0) ::close(dirFd_);
}

bool OutputFile::open(const std::string& path, bool replaceExisting, mode_t mode) {
    path_ = path;
    replace_ = replaceExisting;
    if (path == "-") {
        std::fflush(stdout);
        fd_ = STDOUT_FILENO;
        direct_ = true;
        return true;
    }
    // The directory as given; the last component is only ever used relative to it.
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..") {
        error_ = EISDIR;
        return false;
    }
    dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) {
        error_ = errno;
        return false;
    }
    struct stat st {};
    if (fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!replace_) {
            error_ = EEXIST;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            error_ = EISDIR;
            return false;
        }
        // A device, a pipe or a socket is written in place: renaming over it would replace it.
        // Through a link only to such a target, or to standard output itself (/dev/stdout);
        // every other link is a name to replace.
        bool inPlace = !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
        int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
        if (struct stat target{};
            S_ISLNK(st.st_mode) && fstatat(dirFd_, name_.c_str(), &target, 0) == 0) {
            struct stat out {};
            if (fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == target.st_dev &&
                out.st_ino == target.st_ino)
                return open("-", replaceExisting, mode);
            inPlace =
                S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode) || S_ISSOCK(target.st_mode);
            flags &= ~O_NOFOLLOW;
        }
        if (inPlace) {
            fd_ = openat(dirFd_, name_.c_str(), flags);
            direct_ = true;
            if (fd_ < 0) {
                error_ = errno;
                return false;
            }
            // The name was changed into a regular file since it was looked at.
            if (fstat(fd_, &st) != 0 || S_ISREG(st.st_mode)) {
                error_ = EEXIST;
                return false;
            }
            return true;
        }
    } else if (errno != ENOENT) {
        error_ = errno;
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    installHandlers();
    fd_ = openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // Kernels and file systems without O_TMPFILE: a named file, removed on failure or signal.
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        SignalsBlocked blocked;
        const int error = freshName(&temp_, [&](const std::string& name) {
            fd_ = openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600);
            return fd_ >= 0 ? 0 : errno;
        });
        if (error != 0) {
            error_ = error;
            return false;
        }
        registerPending(dirFd_, temp_);
    }
    if (fd_ < 0) {
        error_ = errno;
        return false;
    }
    if ((mode & ~mask & 0777) != 0600 && fchmod(fd_, mode & ~mask & 0777) != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

// The commit's fsync would otherwise start the writeback of the whole file at the end and wait
// for all of it: started every few megabytes instead, the disk works while the stream does, and
// the fsync waits only for the last stretch.
void OutputFile::writeBehind(std::size_t n) {
    constexpr std::uint64_t kStretch = std::uint64_t{8} << 20;
    if (direct_ || unsynced_.fetch_add(n, std::memory_order_relaxed) + n < kStretch) return;
    if (unsynced_.exchange(0, std::memory_order_relaxed) < kStretch) return;
#ifdef SYNC_FILE_RANGE_WRITE
    (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); // a hint: commit's fsync decides
#endif
}

bool OutputFile::write(const void* data, std::size_t n) {
    if (error_ != 0) return false;
    if (n == 0 || writeAll(fd_, data, n)) {
        writeBehind(n);
        return true;
    }
    error_ = errno;
    return false;
}

bool OutputFile::writeAt(std::uint64_t offset, const void* data, std::size_t n) {
    if (direct_ || fd_ < 0) {
        errno = ESPIPE;
        return false;
    }
    // offset + the bytes left stays constant across partial writes: one check covers them all.
    if (n > 0 && offset > static_cast<std::uint64_t>(INT64_MAX) - n) {
        errno = EFBIG;
        return false;
    }
    const bool written = writeLoop(data, n, [this, &offset](const unsigned char* p, std::size_t k) {
        const ssize_t w = ::pwrite(fd_, p, k, static_cast<off_t>(offset));
        if (w > 0) offset += static_cast<std::uint64_t>(w);
        return w;
    });
    if (written) writeBehind(n);
    return written;
}

bool OutputFile::setSize(std::uint64_t size) {
    if (direct_ || fd_ < 0) {
        errno = ESPIPE;
        return false;
    }
    if (size > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    return ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

void OutputFile::reserve(std::uint64_t size) {
    if (direct_ || fd_ < 0 || size == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) return;
    // Written in parallel, a file otherwise has its blocks found page by page under the inode's
    // lock; reserved at once, the writers only fill them.
    reserved_ = fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0;
}

bool OutputFile::commit() {
    if (error_ != 0) return false;
    if (path_ == "-") return true;
    if (direct_) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) error_ = errno;
        return closed == 0;
    }
    // What was reserved past the end goes back (truncating to the length it has frees it).
    struct stat st {};
    if (reserved_ && (fstat(fd_, &st) != 0 || ftruncate(fd_, st.st_size) != 0)) {
        error_ = errno;
        return false;
    }
    // The data reaches the disk before the name does, so a crash leaves the old file or the new.
    if (fsync(fd_) != 0 && errno != EINVAL) {
        error_ = errno;
        return false;
    }
    int error = temp_.empty() ? linkTemporary() : 0;
    if (::close(fd_) != 0 && error == 0) error = errno;
    fd_ = -1;
    if (error == 0 && !temp_.empty()) {
        SignalsBlocked blocked;
        // renameat replaces whatever the name is, a link included, and never follows it.
        if (replace_
                ? renameat(dirFd_, temp_.c_str(), dirFd_, name_.c_str()) != 0
                : renameat2(dirFd_, temp_.c_str(), dirFd_, name_.c_str(), RENAME_NOREPLACE) != 0)
            error = errno;
        if (error == EINVAL && !replace_) { // a file system without RENAME_NOREPLACE
            error = linkat(dirFd_, temp_.c_str(), dirFd_, name_.c_str(), 0) == 0 ? 0 : errno;
            unlinkat(dirFd_, temp_.c_str(), 0);
        }
        if (error == 0) {
            temp_.clear();
            havePending = 0;
        }
    }
    error_ = error;
    return error == 0;
}

int OutputFile::linkTemporary() {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    auto link = [&](const std::string& name) {
        if (linkat(AT_FDCWD, self, dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        const int error = errno;
        if (error != ENOENT) return error; // without /proc: needs CAP_DAC_READ_SEARCH
        return linkat(fd_, "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : error;
    };
    const int error = link(name_);
    if (error != EEXIST || !replace_) return error;
    // The name is taken: a name of its own first, then renamed over it (see commit()).
    SignalsBlocked blocked;
    if (int e = freshName(&temp_, link); e != 0) return e;
    registerPending(dirFd_, temp_);
    return 0;
}

std::string OutputFile::errorText() const {
    return errnoText(error_);
}

int finishStandardOutput(const char* command, int result) {
    errno = 0;
    bool bad = std::ferror(stdout) != 0;
    if (std::fflush(stdout) != 0) bad = true;
    int cause = standardOutputError != 0 ? standardOutputError : errno;
    if (std::fclose(stdout) != 0) {
        bad = true;
        if (cause == 0) cause = standardOutputError != 0 ? standardOutputError : errno;
    }
    if (!bad) return result;
    std::fprintf(stderr, "tessera %s: standard output: %s\n", command,
                 cause != 0 ? errnoText(cause).c_str() : "write error");
    return kUsage;
}

namespace {

double monotonicSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace

Progress::Progress(long long total) : total_(total) {
    active_ = total > 8LL * 1024 * 1024 && isTerminal(stderr);
    if (active_) start_ = monotonicSeconds();
}

Progress::~Progress() {
    if (active_ && shown_ >= 0) std::fputs("\r\033[K", stderr);
}

void Progress::advance(long long n) {
    if (!active_) return;
    done_ += n;
    const int percent = static_cast<int>(100 * done_ / (total_ > 0 ? total_ : 1));
    if (percent == shown_) return;
    shown_ = percent;
    const int width = 40, filled = percent * width / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
                 width - filled, "", percent);
    const double elapsed = monotonicSeconds() - start_;
    if (elapsed >= 1 && done_ > 0) {
        const double rate = static_cast<double>(done_) / elapsed;
        const auto left = static_cast<long long>(static_cast<double>(total_ - done_) / rate);
        std::fprintf(stderr, "  %.1f MB/s, %lld:%02lld left\033[K", rate / 1e6, left / 60,
                     left % 60);
    }
}

} // namespace cli
