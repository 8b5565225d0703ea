// tools/keysource.cpp: keysets, public keys by name, the demo key.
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

} // namespace cli
