// fuzz/certfile.cpp: the certificate and private-key file reader over arbitrary files, with the
// same round of key requests as the keyring target.
// seeds: keysets keyfiles
#include "keyset_round.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    runKeysetRequests(data, size, KEYSET_CERTIFICATE);
    return 0;
}
