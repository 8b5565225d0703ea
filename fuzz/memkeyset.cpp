// fuzz/memkeyset.cpp: keysets opened over a caller's buffer, through the export: the first byte
// picks keyring or key file, the rest is the buffer; a walk over every entry, public and private.
// seeds: keysets keyfiles
// seed-prefixes: 00 01
#include "tessera.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size - 1 > KEYSET_MEMORY_MAX) return 0;
    const int type = (data[0] & 1) != 0 ? KEYSET_KEYRING : KEYSET_CERTIFICATE;
    int keyset = 0;
    if (cryptKeysetOpenMemory(&keyset, data + 1, static_cast<int>(size - 1), type) != STATUS_OK)
        std::abort(); // any buffer in range opens: it is read at the first request
    for (const char* passPhrase : {ARG_NONE_STRING, static_cast<const char*>(nullptr), "fuzz"}) {
        const char* request = KEYSET_GET_FIRST;
        for (int i = 0; i < 64; ++i, request = KEYSET_GET_NEXT) {
            int context = 0;
            const int status = cryptGetKeyEx(keyset, &context, request, passPhrase);
            if ((status == STATUS_OK) != (context != 0)) std::abort();
            if (context != 0) (void)cryptDestroyContext(context);
            if (status != STATUS_OK && status != STATUS_UNSUPPORTED_KEY &&
                status != STATUS_ENCRYPTED_KEY && status != STATUS_WRONG_KEY)
                break;
        }
    }
    if (cryptKeysetClose(keyset) != STATUS_OK) std::abort();
    return 0;
}
