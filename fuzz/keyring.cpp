// fuzz/keyring.cpp: the keyring reader over arbitrary files: a fixed round of key requests
// (first/next keys, a name, a key identifier; public and private, with and without a pass
// phrase) through the shared lookup, on a file keyset whose file is the input.
// seeds: keysets
#include "keyset_round.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    runKeysetRequests(data, size, KEYSET_KEYRING);
    return 0;
}
