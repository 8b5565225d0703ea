// kdf/common.h: argument checks and the output hand-over shared by the derivation exports.
#pragma once

#include "core/memory.h"
#include "kdf.h"

#include <atomic>
#include <cstring>

namespace kdf {

// A (pointer, length) argument pair: the pointer may be null only for a length of 0.
inline int checkSpan(const void* p, int length, int pointerStatus, int lengthStatus) noexcept {
    if (p == nullptr && length != 0) return pointerStatus;
    if (length < 0) return lengthStatus;
    return STATUS_OK;
}

// The first arguments of the pass-phrase derivations: the output (key null: argument 1; a
// length outside minimum..KDF_MAX_KEY_LENGTH: argument 2), then the pass phrase (3, 4).
inline int checkKeyAndPassPhrase(const void* key, int keyLength, int minimum,
                                 const void* passPhrase, int passPhraseLength) noexcept {
    if (key == nullptr) return STATUS_BAD_ARG1;
    if (keyLength < minimum || keyLength > KDF_MAX_KEY_LENGTH) return STATUS_BAD_ARG2;
    return checkSpan(passPhrase, passPhraseLength, STATUS_BAD_ARG3, STATUS_BAD_ARG4);
}

// The hash under a keyed-hash identifier, or -1 when the identifier is not one.
inline int hashOfHmac(int hmacAlgorithm) noexcept {
    if (hmacAlgorithm < ALGO_HMAC_MD2 || hmacAlgorithm > ALGO_HMAC_SHA512) return -1;
    return hmacAlgorithm - (ALGO_HMAC_MD2 - ALGO_MD2);
}

void countEntry() noexcept; // kdfDerivationsEntered's counter

// Derives into a secure block first, so that the caller's buffer is written once, whole, and
// only on success; `derive` fills the block it is given.
template <class F> int deliver(void* key, int keyLength, F&& derive) noexcept {
    const auto n = static_cast<std::size_t>(keyLength);
    SecureBox<std::uint8_t> out;
    if (int status = SecureBox<std::uint8_t>::make(out, n); status < 0) return status;
    countEntry();
    if (int status = derive(out.get(), n); status < 0) return status;
    std::memcpy(key, out.get(), n);
    return STATUS_OK;
}

} // namespace kdf
