// fuzz/keyset_round.h: the round of key requests the keyset targets run over each input file.
#pragma once

#include "core/memory.h"
#include "keysets/keysets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace keysetfuzz {

inline void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant failed: %s\n", what);
        std::abort();
    }
}

} // namespace keysetfuzz

// One round over one file. Every request either fails with a status and no context, or gives a
// live context, which is destroyed again.
inline void runKeysetRequests(const std::uint8_t* data, std::size_t size, int keysetType) {
    if (size == 0) return;
    std::vector<std::uint8_t> copy(data, data + size);
    std::FILE* file = fmemopen(copy.data(), copy.size(), "rb");
    if (file == nullptr) return;
    KeysetRecord keyset = {};
    keyset.keysetType = keysetType;
    keyset.file = file;
    keyset.options = 1;
    static const std::uint8_t keyId[28] = {
        0x30, 0x1A, 0x0A, 0x02, 0x00, 0xCB, 0x04, 0x14, 0xBF, 0x03, 0x76, 0xED, 0x3B, 0xB8,
        0x1E, 0xCB, 0x95, 0x75, 0xA2, 0x8F, 0x1E, 0x19, 0xDD, 0x2D, 0x19, 0x3A, 0x77, 0xAA};
    struct Request {
        const void* name;
        int nameLength;
        bool byKeyId, publicOnly;
        const char* passPhrase;
    } requests[] = {
        {KEYSET_GET_FIRST, 0, false, true, nullptr},
        {KEYSET_GET_NEXT, 0, false, true, nullptr},
        {"a", 1, false, false, "password"},
        {KEYSET_GET_FIRST, 0, false, false, nullptr},
        {keyId, 28, true, true, nullptr},
        {KEYSET_GET_NEXT, 0, false, false, "this is a test"},
        {keyId, 28, true, false, "password"},
        {"example", 7, false, true, nullptr},
        {KEYSET_GET_FIRST, 0, false, false, "fuzz"},
        {KEYSET_GET_NEXT, 0, false, true, nullptr},
    };
    for (const Request& r : requests) {
        KeyRequest request = {};
        request.name = r.name;
        request.nameLength = r.nameLength;
        request.byKeyId = r.byKeyId ? 1 : 0;
        request.publicOnly = r.publicOnly ? 1 : 0;
        request.passPhrase = r.passPhrase;
        request.passPhraseLength = r.passPhrase ? static_cast<int>(std::strlen(r.passPhrase)) : 0;
        int context = 0;
        int status = lookupKey(&keyset, &request, &context);
        if (status == STATUS_OK) {
            keysetfuzz::check(context != 0, "a found key comes with a context");
            keysetfuzz::check(cryptDestroyContext(context) == STATUS_OK, "the context is live");
        } else {
            keysetfuzz::check(context == 0, "a failed request leaves no context");
            keysetfuzz::check(status < 0 && status != -1000, "failures are status codes");
        }
    }
    // Every walk ends: each request moves past the entry it reached, readable or not, so a file
    // of n bytes is done within n + 1 requests (public keys, then private ones without a pass
    // phrase, whose encrypted entries each answer STATUS_WRONG_KEY once).
    for (const bool publicOnly : {true, false}) {
        std::size_t made = 0;
        for (const void* name = KEYSET_GET_FIRST;; name = KEYSET_GET_NEXT) {
            KeyRequest request = {};
            request.name = name;
            request.publicOnly = publicOnly ? 1 : 0;
            int context = 0;
            const int status = lookupKey(&keyset, &request, &context);
            if (status == STATUS_OK)
                keysetfuzz::check(cryptDestroyContext(context) == STATUS_OK, "the context is live");
            if (status == STATUS_NOT_FOUND || status == STATUS_NO_MEMORY) break;
            keysetfuzz::check(++made <= size + 1, "a walk ends");
        }
    }
    // A text file was swapped for a memory file over its decoded form.
    std::fclose(keyset.file);
    releaseKeysetMemory(&keyset);
    releaseOpenPgpKey(&keyset);
    clearFree(&keyset.entry, sizeof(KeysetEntryDetails));
}
