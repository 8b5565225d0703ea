// keysets/lookup.cpp: key requests: building them, the shared lookup, and the readers' helpers.
#include "core/exports.h"
#include "core/memory.h"
#include "hashes/hashes.h"
#include "keysets.h"
#include "pkc/pkc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int BER_SEQUENCE_TAG = 0x30;

// OpenSSH public keys: authorized_keys lines start with their type's name (the types
// keysets/openssh.cpp does not read are listed as entries of an unused kind).
bool looksLikeAuthorizedKeys(std::FILE* f) {
    for (const char* marker : {"ssh-ed25519 ", "ssh-rsa ", "ecdsa-sha2-nistp", "ssh-dss "})
        if (looksLikeText(f, marker)) return true;
    return false;
}

// A KEYSET_FORMAT_* value, or a status (the examination is then tried again next time).
int examine(KeysetRecord* k) {
    switch (k->keysetType) {
    case KEYSET_DATABASE:
        return KEYSET_FORMAT_PUBLIC; // only public keys are ever stored
    case KEYSET_KEYRING:
        // An armored keyring is read in its decoded form; a binary one never holds the marker
        // in its first bytes' place, which is a packet header.
        if (k->memory == nullptr && examineKeyring(k->file) == KEYSET_FORMAT_UNUSABLE &&
            looksLikeText(k->file, "-----BEGIN PGP ")) {
            if (int status = decodeTextKeyset(k, TEXT_ARMOR); status < 0)
                return status == STATUS_BAD_DATA ? KEYSET_FORMAT_UNUSABLE : status;
        }
        return examineKeyring(k->file);
    case KEYSET_CERTIFICATE:
        if (k->memory == nullptr && looksLikeText(k->file, "-----BEGIN ")) {
            const int first = std::fgetc(k->file);
            std::rewind(k->file);
            if (first != BER_SEQUENCE_TAG) {
                if (int status = decodeTextKeyset(k, TEXT_PEM); status < 0)
                    return status == STATUS_BAD_DATA ? KEYSET_FORMAT_UNUSABLE : status;
            }
        } else if (k->memory == nullptr && looksLikeAuthorizedKeys(k->file)) {
            if (int status = decodeTextKeyset(k, TEXT_SSH); status < 0)
                return status == STATUS_BAD_DATA ? KEYSET_FORMAT_UNUSABLE : status;
        }
        return examineCertificateFile(k->file, k->memory != nullptr);
    default:
        return KEYSET_FORMAT_UNEXAMINED;
    }
}

} // namespace

int lookupKey(KeysetRecord* k, const KeyRequest* request, int* context) noexcept {
    if (k->fileFormat == KEYSET_FORMAT_UNEXAMINED) {
        const int format = examine(k);
        if (format < 0) return format;
        k->fileFormat = format;
    }
    // File keysets keep the details of the entry each request reaches.
    if (k->file != nullptr && beginEntry(k) == nullptr) return STATUS_NO_MEMORY;
    if (k->fileFormat == KEYSET_FORMAT_UNUSABLE) {
        // The whole file is one entry that cannot be read: a walk reports it, then is at the
        // end (a first request reports it again); a search always does.
        if (k->file == nullptr || !isAnyKeyRequest(request)) return STATUS_BAD_DATA;
        std::clearerr(k->file);
        if (!isFirstKeyRequest(request) && std::fgetc(k->file) == EOF) return STATUS_NOT_FOUND;
        (void)std::fseek(k->file, 0, SEEK_END);
        return STATUS_BAD_DATA;
    }
    if (k->fileFormat == KEYSET_FORMAT_PUBLIC && !request->publicOnly) return STATUS_NOT_FOUND;
    if (k->file != nullptr) {
        std::clearerr(k->file);
        k->position = std::ftell(k->file);
        // A search reads the whole file whatever the requests before it; only a walk goes on
        // from where the previous request stopped.
        const bool fromStart = isFirstKeyRequest(request) || !isAnyKeyRequest(request);
        if (fromStart && std::fseek(k->file, 0, SEEK_SET) != 0) return STATUS_ERROR;
        if (isFirstKeyRequest(request)) k->position = 0;
    }
    int status;
    switch (k->keysetType) {
    case KEYSET_KEYRING:
        status = readKeyringKey(k, request, context);
        break;
    case KEYSET_CERTIFICATE:
        status = readCertificateFileKey(k, request, context);
        break;
    case KEYSET_DATABASE:
        status = readDatabaseKey(k, request, context);
        break;
    default:
        status = STATUS_ERROR;
        break;
    }
    // A wrong pass phrase leaves a walk's place where the search found it; a walk goes on after
    // the entry, as after any other it cannot read.
    if (status == STATUS_WRONG_KEY && k->file != nullptr && !isAnyKeyRequest(request)) {
        std::clearerr(k->file);
        (void)std::fseek(k->file, k->position, SEEK_SET);
    }
    return status;
}

int setContextLabel(int context, const char* text) noexcept {
    // The handle may be in the caller's variable already: a use keeps the record alive against
    // a destroy from another thread; it ends before this thread destroys the record itself.
    RecordUse use;
    ContextRecord* ctx = nullptr;
    if (int status = useContext(context, STATUS_BAD_ARG1, use, &ctx); status < 0) return status;
    char* copy = nullptr;
    if (copyToHeapString(text, std::strlen(text), &copy) != STATUS_OK) {
        use.release();
        (void)cryptDestroyContext(context);
        return STATUS_NO_MEMORY;
    }
    releaseHeapString(&ctx->label);
    ctx->label = copy;
    return STATUS_OK;
}

namespace {

template <class Load>
int loadKeysetKeyWith(int algorithm, const char* label, int* context, Load&& load) {
    int handle = 0;
    if (int status = cryptCreateContextEx(&handle, algorithm, MODE_PKC, ARG_NO_PARAMETER);
        status < 0)
        return status;
    if (int status = load(handle); status < 0) {
        (void)cryptDestroyContext(handle);
        return status == STATUS_BAD_ARG2 ? STATUS_BAD_DATA : status; // the key itself is refused
    }
    if (label != nullptr)
        if (int status = setContextLabel(handle, label); status < 0) return status;
    *context = handle;
    return STATUS_OK;
}

// The record cryptLoadContext takes, from a wide one: what fits of each number; a stated size
// beyond that is the load's to refuse.
int loadNarrowed(int handle, const WideComponents* key) {
    SecureBox<PkcComponents> record;
    if (SecureBox<PkcComponents>::make(record) < 0) return STATUS_NO_MEMORY;
    record->componentsFormat = key->componentsFormat;
    record->isPublicKey = key->isPublicKey;
    for (int i = 0; i < 8; ++i) {
        const WideComponent& c = key->components[i];
        const int bytes = std::clamp((c.bitLength + 7) / 8, 0,
                                     static_cast<int>(sizeof record->components[i].value));
        std::memcpy(record->components[i].value, c.value, static_cast<std::size_t>(bytes));
        record->components[i].bitLength = c.bitLength;
    }
    return cryptLoadContext(handle, record.get(), ARG_NONE);
}

} // namespace

int loadKeysetKey(int algorithm, const PkcComponents* components, const char* label,
                  int* context) noexcept {
    return loadKeysetKeyWith(algorithm, label, context, [&](int handle) {
        return cryptLoadContext(handle, components, ARG_NONE);
    });
}

// RSA keys of every size through the wide load; other kinds (Diffie-Hellman groups, at most 4096
// bits) through cryptLoadContext.
int loadKeysetKey(int algorithm, const WideComponents* components, const char* label,
                  int* context) noexcept {
    return loadKeysetKeyWith(algorithm, label, context, [&](int handle) {
        return algorithm == ALGO_RSA ? loadRsaKey(handle, components)
                                     : loadNarrowed(handle, components);
    });
}

int passPhraseDigest(const char* passPhrase, int length, std::uint8_t digest[16]) noexcept {
    HashFunction md5 = nullptr;
    int outputSize = 0;
    if (!getHashParameters(ALGO_MD5, &md5, nullptr, &outputSize, nullptr) || outputSize != 16)
        return STATUS_NO_ALGO;
    md5(nullptr, digest, passPhrase == nullptr ? "" : passPhrase,
        passPhrase == nullptr ? 0 : length, HASH_ALL);
    return STATUS_OK;
}

extern "C" int cryptGetKeyEx(int keyset, int* context, const char* name,
                             const char* passPhrase) noexcept {
    return guarded([&] {
        KeysetRecord* k = nullptr;
        RecordUse use;
        if (int status = resolveKeyset(keyset, &k, use); status < 0) return status;
        if (context == nullptr) return STATUS_BAD_ARG2;
        if (name == nullptr) return STATUS_BAD_ARG3;
        *context = 0;
        KeyRequest request = {};
        request.name = name;
        if (name != KEYSET_GET_FIRST && name != KEYSET_GET_NEXT)
            request.nameLength = static_cast<int>(std::strlen(name));
        if (passPhrase == ARG_NONE_STRING) {
            request.publicOnly = 1;
        } else if (passPhrase != nullptr) {
            request.passPhrase = passPhrase;
            request.passPhraseLength = static_cast<int>(std::strlen(passPhrase));
        }
        return lookupKey(k, &request, context);
    });
}
