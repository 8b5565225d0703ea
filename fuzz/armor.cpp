// fuzz/armor.cpp: the radix-64 armor decoder over arbitrary text, then the keyring reader over
// the same file (which decodes it again when it is armored).
// seeds: keyrings/rnp-pgp263i keyrings/mibench-pgp263i
#include "core/memory.h"
#include "keyset_round.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t* out = nullptr;
    std::size_t capacity = 0;
    const int length = decodeArmorText(data, size, &out, &capacity);
    if (length >= 0) {
        keysetfuzz::check(out != nullptr && static_cast<std::size_t>(length) < capacity,
                          "the packets fit their block");
        void* p = out;
        clearFree(&p, capacity);
    } else {
        keysetfuzz::check(out == nullptr, "a failure leaves no block");
    }
    runKeysetRequests(data, size, KEYSET_KEYRING);
    return 0;
}
