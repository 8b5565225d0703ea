// fuzz/pem.cpp: the PEM decoder over arbitrary text: every block it emits lies inside its
// output block, and the certificate and key file reader then walks what it made.
// seeds: keyfiles
#include "core/memory.h"
#include "keyset_round.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t* out = nullptr;
    std::size_t capacity = 0;
    const int length = decodePemText(data, size, &out, &capacity);
    if (length >= 0) {
        keysetfuzz::check(out != nullptr && static_cast<std::size_t>(length) <= capacity,
                          "the decoded stream fits its block");
        void* p = out;
        clearFree(&p, capacity);
    } else {
        keysetfuzz::check(out == nullptr, "a failure leaves no block");
    }
    runKeysetRequests(data, size, KEYSET_CERTIFICATE);
    return 0;
}
