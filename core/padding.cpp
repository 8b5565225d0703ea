// core/padding.cpp: PKCS #7 block padding for callers of the block modes; the unpad check is
// constant-time in the padding bytes, so a padding oracle learns nothing from its timing.
#include "core/ct.h"
#include "core/exports.h"
#include "tessera.h"

#include <cstdint>

namespace {

int pad(void* buffer, int dataLength, int bufferSize, int blockSize, int* paddedLength) {
    if (dataLength < 0) return STATUS_BAD_ARG2;
    if (bufferSize < 0) return STATUS_BAD_ARG3;
    if (blockSize < 1 || blockSize > PAD_BLOCK_MAX) return STATUS_BAD_ARG4;
    if (paddedLength == nullptr) return STATUS_BAD_ARG5;
    const int padBytes = blockSize - dataLength % blockSize; // 1 .. blockSize, never 0
    if (dataLength > INT32_MAX - padBytes) return STATUS_BAD_ARG2;
    const int total = dataLength + padBytes;
    if (buffer == nullptr) { // size query
        *paddedLength = total;
        return STATUS_OK;
    }
    if (bufferSize < total) return STATUS_BAD_ARG3;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (int i = dataLength; i < total; ++i) bytes[i] = static_cast<std::uint8_t>(padBytes);
    *paddedLength = total;
    return STATUS_OK;
}

int unpad(const void* buffer, int length, int blockSize, int* dataLength) {
    if (buffer == nullptr) return STATUS_BAD_ARG1;
    if (blockSize < 1 || blockSize > PAD_BLOCK_MAX) return STATUS_BAD_ARG3;
    if (length < blockSize || length % blockSize != 0) return STATUS_BAD_ARG2; // public sizes
    if (dataLength == nullptr) return STATUS_BAD_ARG4;
    const auto* last = static_cast<const std::uint8_t*>(buffer) + (length - blockSize);
    const std::uint32_t n = last[blockSize - 1];
    const auto size = static_cast<std::uint32_t>(blockSize);
    // Every byte of the last block is read; those in the padding must equal n, 1 <= n <= size.
    std::uint32_t good = ctNonzero(n) & ~ctLt(size, n);
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint32_t inPadding = ctLt(size - 1 - i, n);
        good &= ~inPadding | ctEq(last[i], n);
    }
    const int result = static_cast<int>(static_cast<std::uint32_t>(length) - (n & good));
    if (good == 0) return STATUS_BAD_DATA;
    *dataLength = result;
    return STATUS_OK;
}

} // namespace

extern "C" int cryptPadPkcs7(void* buffer, int dataLength, int bufferSize, int blockSize,
                             int* paddedLength) noexcept {
    return guarded([&] { return pad(buffer, dataLength, bufferSize, blockSize, paddedLength); });
}

extern "C" int cryptUnpadPkcs7(const void* buffer, int length, int blockSize,
                               int* dataLength) noexcept {
    return guarded([&] { return unpad(buffer, length, blockSize, dataLength); });
}
