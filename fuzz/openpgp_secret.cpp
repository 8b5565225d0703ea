// fuzz/openpgp_secret.cpp: the secret part of a version-4 secret key (S2K usage onwards): its
// protection read, the key derived and the fields decrypted and checked, under a fixed pass
// phrase. Iterated S2K counts over 2^20 are left to the key reader's target, so runs stay fast.
// seeds: openpgp-secret
#include "keysets/openpgp_internal.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const long length = static_cast<long>(size);
    if (size >= 3 && (data[0] == 254 || data[0] == 255)) {
        PgpReader r{data + 2, length - 2, 0};
        PgpS2k s2k;
        if (readPgpS2k(&r, &s2k) && s2k.type == 3 && s2k.count > (1UL << 20)) return 0;
    }
    std::vector<std::uint8_t> plain(size + 1);
    long plainLength = -1;
    const bool stub = pgpSecretIsStub(data, length);
    const int status = pgpSecretFields(data, length, "fuzz", 4, plain.data(), &plainLength);
    if (status == STATUS_OK && (plainLength < 0 || plainLength > length)) std::abort();
    if (stub != (status == STATUS_KEY_STUB)) std::abort();
    return 0;
}
