// fuzz/certificate.cpp: certificates from outside, in a container or bare (DER or PEM). The
// bounded import must refuse any container its buffer does not hold, agree with the unbounded
// import on those it does, and give the same container back on export; a bare certificate it
// takes must export to a container that imports back the same; a destroyed certificate's
// handle is refused.
// seeds: keysets
//
// The input lies in a heap block of exactly its own size, so a read beyond it is caught.
#include "tessera.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 17) return 0;
    std::vector<std::uint8_t> container(data, data + size);
    container.shrink_to_fit();
    const void* p = container.empty() ? data : container.data();
    const int n = static_cast<int>(size);
    int certificate = 0;
    const int status = cryptImportCertBounded(p, n, &certificate);
    std::vector<std::uint8_t> out(6 + 65535);
    int outLength = 0;
    if (n >= 4 && std::memcmp(data, "RAW0", 4) == 0) {
        // A container: imported exactly when the buffer holds it, exported as it came.
        const bool held = n >= 6 && data[4] * 256 + data[5] <= n - 6;
        if ((status == STATUS_OK) != held) std::abort();
        if (status != STATUS_OK) {
            if (status != STATUS_BAD_DATA && status != STATUS_NO_MEMORY) std::abort();
            return 0;
        }
        const int length = 6 + data[4] * 256 + data[5];
        if (cryptExportCert(out.data(), &outLength, certificate) != STATUS_OK ||
            outLength != length ||
            std::memcmp(out.data(), data, static_cast<std::size_t>(length)) != 0)
            std::abort();
        int again = 0;
        if (cryptImportCert(p, &again) != STATUS_OK || cryptDestroyCert(again) != STATUS_OK)
            std::abort();
    } else {
        // A bare certificate (DER or PEM): when taken, its container must come back the same
        // through a second import.
        if (status != STATUS_OK) {
            if (status >= 0) std::abort();
            return 0;
        }
        if (cryptExportCert(out.data(), &outLength, certificate) != STATUS_OK || outLength < 6 ||
            std::memcmp(out.data(), "RAW0", 4) != 0 || out[4] * 256 + out[5] != outLength - 6)
            std::abort();
        std::vector<std::uint8_t> exported(out.begin(), out.begin() + outLength);
        std::vector<std::uint8_t> back(6 + 65535);
        int again = 0, backLength = 0;
        if (cryptImportCertBounded(exported.data(), outLength, &again) != STATUS_OK ||
            cryptExportCert(back.data(), &backLength, again) != STATUS_OK ||
            backLength != outLength ||
            std::memcmp(back.data(), exported.data(), static_cast<std::size_t>(outLength)) != 0 ||
            cryptDestroyCert(again) != STATUS_OK)
            std::abort();
    }
    if (cryptDestroyCert(certificate) != STATUS_OK) std::abort();
    if (cryptExportCert(out.data(), &outLength, certificate) == STATUS_OK ||
        cryptDestroyCert(certificate) == STATUS_OK)
        std::abort();
    return 0;
}
