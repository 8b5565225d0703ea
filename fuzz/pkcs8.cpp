// fuzz/pkcs8.cpp: the encrypted private key readers over arbitrary bytes: encrypted PKCS #8 and,
// with the input's first line as its DEK-Info, encrypted PEM, both under the pass phrase "fuzz";
// then the key file reader's private-key requests over the same bytes.
// seeds: keyfiles
#include "core/memory.h"
#include "keyset_round.h"

#include <cstring>

namespace {

void checkDecrypted(int status, std::uint8_t* plain, int length) {
    if (status == STATUS_OK) {
        keysetfuzz::check(plain != nullptr && length > 0, "a decrypted key has bytes");
        releaseDecryptedKey(&plain, length);
    } else {
        keysetfuzz::check(plain == nullptr, "a failure leaves no plaintext");
        keysetfuzz::check(status == STATUS_WRONG_KEY || status == STATUS_BAD_DATA ||
                              status == STATUS_NO_MEMORY,
                          "decryption failures are statuses");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    std::uint8_t* plain = nullptr;
    int length = 0;
    int status = decryptPkcs8(data, static_cast<int>(size), "fuzz", 4, &plain, &length);
    checkDecrypted(status, plain, length);
    const auto* newline = static_cast<const std::uint8_t*>(std::memchr(data, '\n', size));
    if (newline != nullptr && newline - data < 100) {
        char dekInfo[100];
        const auto n = static_cast<std::size_t>(newline - data);
        std::memcpy(dekInfo, data, n);
        dekInfo[n] = '\0';
        plain = nullptr;
        status = decryptPemKey(dekInfo, newline + 1, static_cast<int>(size - n - 1), "fuzz", 4,
                               &plain, &length);
        checkDecrypted(status, plain, length);
    }
    runKeysetRequests(data, size, KEYSET_CERTIFICATE);
    return 0;
}
