// fuzz/certificate.cpp: certificate containers from outside. The bounded import must refuse any
// container its buffer does not hold, agree with the unbounded import on those it does, and
// give the same container back on export; a destroyed certificate's handle is refused.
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
    const bool held =
        n >= 6 && std::memcmp(data, "RAW0", 4) == 0 && data[4] * 256 + data[5] <= n - 6;
    int certificate = 0;
    const int status = cryptImportCertBounded(p, n, &certificate);
    if ((status == STATUS_OK) != held) std::abort();
    if (status != STATUS_OK) {
        if (status != STATUS_BAD_DATA && status != STATUS_NO_MEMORY) std::abort();
        return 0;
    }
    const int length = 6 + data[4] * 256 + data[5];
    std::vector<std::uint8_t> out(6 + 65535);
    int outLength = 0;
    if (cryptExportCert(out.data(), &outLength, certificate) != STATUS_OK || outLength != length ||
        std::memcmp(out.data(), data, static_cast<std::size_t>(length)) != 0)
        std::abort();
    int again = 0;
    if (cryptImportCert(p, &again) != STATUS_OK) std::abort();
    if (cryptDestroyCert(again) != STATUS_OK || cryptDestroyCert(certificate) != STATUS_OK)
        std::abort();
    if (cryptExportCert(out.data(), &outLength, certificate) == STATUS_OK ||
        cryptDestroyCert(certificate) == STATUS_OK)
        std::abort();
    return 0;
}
