// tools/keysource.cpp: keysets, public keys by name, the demo key, temporary output files.
#include "keysource.h"

#include "demo_key.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

int Keyset::open(const std::string& path) {
    close();
    int status = cryptExtKeysetOpen(&handle_, path.c_str(), KEYSET_KEYRING);
    if (status != STATUS_OK) {
        handle_ = 0;
        return status;
    }
    // A file that is no keyring answers its first request with STATUS_BAD_DATA.
    int probe = 0;
    status = cryptGetKeyEx(handle_, &probe, KEYSET_GET_FIRST, ARG_NONE_STRING);
    if (probe != 0) (void)cryptDestroyContext(probe);
    if (status != STATUS_BAD_DATA) {
        close();
        return cryptExtKeysetOpen(&handle_, path.c_str(), KEYSET_KEYRING);
    }
    close();
    status = cryptExtKeysetOpen(&handle_, path.c_str(), KEYSET_CERTIFICATE);
    if (status != STATUS_OK) handle_ = 0;
    return status;
}

void Keyset::close() {
    if (handle_ != 0) (void)cryptKeysetClose(handle_);
    handle_ = 0;
}

void Context::reset(int handle) {
    if (handle_ != 0) (void)cryptDestroyContext(handle_);
    handle_ = handle;
}

int publicKey(const char* command, const std::string& path, const std::string& name, Context* key) {
    Keyset keyset;
    if (int status = keyset.open(path); status != STATUS_OK) return fail(command, path, status);
    const char* request = name.empty() ? KEYSET_GET_FIRST : name.c_str();
    int status = cryptGetKeyEx(keyset.handle(), key->out(), request, ARG_NONE_STRING);
    if (status != STATUS_OK) {
        std::string what = name.empty() ? path : "'" + name + "' in " + path;
        return fail(command, what, status);
    }
    return STATUS_OK;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void putHex(PkcComponent* c, const char* hexText) {
    const std::size_t n = std::strlen(hexText) / 2;
    for (std::size_t i = 0; i < n; ++i)
        c->value[i] = static_cast<unsigned char>(hexValue(hexText[2 * i]) * 16 +
                                                 hexValue(hexText[2 * i + 1]));
    int bits = static_cast<int>(8 * n);
    for (int b = 7; b >= 0 && (c->value[0] >> b) == 0; --b) --bits;
    c->bitLength = bits;
}

} // namespace

int demoKey(bool publicOnly, Context* key) {
    auto record = std::make_unique<PkcComponents>();
    std::memset(record.get(), 0, sizeof(PkcComponents));
    record->isPublicKey = publicOnly ? 1 : 0;
    for (int i = 0; i < (publicOnly ? 2 : 8); ++i)
        putHex(&record->components[i], demo::kRsaComponents[i]);
    int status = cryptCreateContextEx(key->out(), ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER);
    if (status == STATUS_OK) status = cryptLoadContext(key->get(), record.get(), 0);
    return status;
}

OutputFile::~OutputFile() {
    if (file_ != nullptr && file_ != stdout) {
        std::fclose(file_);
        if (!direct_) std::remove(temp_.c_str());
    }
}

bool OutputFile::open(const std::string& path) {
    path_ = path;
    if (path == "-") {
        file_ = stdout;
        return true;
    }
    // A device, a pipe or a socket is written in place: renaming over it would replace it.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        file_ = std::fopen(path.c_str(), "wb");
        direct_ = true;
        return file_ != nullptr;
    }
    // A symbolic link keeps pointing where it did: the file it names is replaced.
    if (char* real = realpath(path.c_str(), nullptr); real != nullptr) {
        path_ = real;
        std::free(real);
    }
    std::string pattern = path_ + ".tmp-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) return false;
    temp_ = pattern;
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        ::close(fd);
        std::remove(temp_.c_str());
        return false;
    }
    return true;
}

bool OutputFile::write(const void* data, std::size_t n) {
    return n == 0 || std::fwrite(data, 1, n, file_) == n;
}

bool OutputFile::commit() {
    if (file_ == stdout) return std::fflush(stdout) == 0;
    if (direct_) {
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return closed;
    }
    bool ok = std::fflush(file_) == 0;
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (ok && std::rename(temp_.c_str(), path_.c_str()) == 0) return true;
    std::remove(temp_.c_str());
    return false;
}

Progress::Progress(long long total) : total_(total) {
    active_ = total > 8LL * 1024 * 1024 && isTerminal(stderr);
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
}

} // namespace cli
