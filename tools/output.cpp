// tools/output.cpp: temporary output files renamed on success, removed on failure or signal.
#include "output.h"

#include "cli.h"
#include "fileformat_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

// The one temporary file a signal must remove. A fixed array: the handler may only read it.
char pendingTemp[4096];
volatile std::sig_atomic_t havePending = 0;

extern "C" void removePendingAndDie(int sig) {
    if (havePending != 0) unlink(pendingTemp);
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

bool registerPending(const std::string& path) {
    if (path.size() >= sizeof pendingTemp) return false;
    std::memcpy(pendingTemp, path.c_str(), path.size() + 1);
    havePending = 1;
    return true;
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

std::string errnoText(int error) {
    return fileformat::detail::errorWords(error);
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
    if (fd_ < 0 || path_ == "-") return;
    ::close(fd_);
    if (!direct_) {
        SignalsBlocked blocked;
        unlink(temp_.c_str());
        havePending = 0;
    }
}

bool OutputFile::open(const std::string& path) {
    path_ = path;
    if (path == "-") {
        std::fflush(stdout);
        fd_ = STDOUT_FILENO;
        direct_ = true;
        return true;
    }
    // A device, a pipe or a socket is written in place: renaming over it would replace it.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        direct_ = true;
        if (fd_ < 0) error_ = errno;
        return fd_ >= 0;
    }
    // A symbolic link keeps pointing where it did: the file it names is replaced.
    std::string target = path;
    if (char* real = realpath(path.c_str(), nullptr); real != nullptr) {
        target = real;
        std::free(real);
    }
    installHandlers();
    SignalsBlocked blocked;
    std::string pattern = target + ".tmp-XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC); // mode 0600
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    if (!registerPending(pattern)) {
        ::close(fd);
        unlink(pattern.c_str());
        error_ = ENAMETOOLONG;
        return false;
    }
    path_ = target;
    temp_ = pattern;
    fd_ = fd;
    return true;
}

bool OutputFile::write(const void* data, std::size_t n) {
    if (error_ != 0) return false;
    if (n == 0 || writeAll(fd_, data, n)) return true;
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
    return writeLoop(data, n, [this, &offset](const unsigned char* p, std::size_t k) {
        const ssize_t w = ::pwrite(fd_, p, k, static_cast<off_t>(offset));
        if (w > 0) offset += static_cast<std::uint64_t>(w);
        return w;
    });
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

bool OutputFile::commit() {
    if (error_ != 0) return false;
    if (path_ == "-") return true;
    if (direct_) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) error_ = errno;
        return closed == 0;
    }
    // The data reaches the disk before the name does, so a crash leaves the old file or the new.
    bool ok = fsync(fd_) == 0 || errno == EINVAL;
    if (!ok) error_ = errno;
    if (::close(fd_) != 0 && ok) {
        error_ = errno;
        ok = false;
    }
    fd_ = -1;
    SignalsBlocked blocked;
    if (ok && std::rename(temp_.c_str(), path_.c_str()) != 0) {
        error_ = errno;
        ok = false;
    }
    if (!ok) unlink(temp_.c_str());
    havePending = 0;
    return ok;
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
