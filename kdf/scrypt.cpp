// kdf/scrypt.cpp: scrypt (RFC 7914): Salsa20/8, BlockMix and ROMix over PBKDF2-HMAC-SHA-256.
//
// ROMix reads its work area at offsets taken from the data (Integerify), as the algorithm is
// built; that memory-hardness is the point of it. Nothing else here branches on or indexes by
// secret values.
#include "common.h"
#include "core/exports.h"
#include "hashes/hashes.h"

namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) noexcept {
    return (x << n) | (x >> (32 - n));
}

// x = Salsa20/8(x XOR in XOR mask). The four quarter-rounds of each round are independent chains,
// which a wide core runs side by side; a vector form of one block is held back by the same chain
// (measured slower than this on the machines we build for), so there is one path.
template <bool Masked>
inline void salsaXor(std::uint32_t* x, const std::uint32_t* in,
                     const std::uint32_t* mask) noexcept {
    std::uint32_t w[16];
    for (int k = 0; k < 16; ++k) w[k] = x[k] ^= in[k] ^ (Masked ? mask[k] : 0);
    for (int round = 0; round < 8; round += 2) {
        w[4] ^= rotl(w[0] + w[12], 7), w[9] ^= rotl(w[5] + w[1], 7);
        w[14] ^= rotl(w[10] + w[6], 7), w[3] ^= rotl(w[15] + w[11], 7);
        w[8] ^= rotl(w[4] + w[0], 9), w[13] ^= rotl(w[9] + w[5], 9);
        w[2] ^= rotl(w[14] + w[10], 9), w[7] ^= rotl(w[3] + w[15], 9);
        w[12] ^= rotl(w[8] + w[4], 13), w[1] ^= rotl(w[13] + w[9], 13);
        w[6] ^= rotl(w[2] + w[14], 13), w[11] ^= rotl(w[7] + w[3], 13);
        w[0] ^= rotl(w[12] + w[8], 18), w[5] ^= rotl(w[1] + w[13], 18);
        w[10] ^= rotl(w[6] + w[2], 18), w[15] ^= rotl(w[11] + w[7], 18);
        w[1] ^= rotl(w[0] + w[3], 7), w[6] ^= rotl(w[5] + w[4], 7);
        w[11] ^= rotl(w[10] + w[9], 7), w[12] ^= rotl(w[15] + w[14], 7);
        w[2] ^= rotl(w[1] + w[0], 9), w[7] ^= rotl(w[6] + w[5], 9);
        w[8] ^= rotl(w[11] + w[10], 9), w[13] ^= rotl(w[12] + w[15], 9);
        w[3] ^= rotl(w[2] + w[1], 13), w[4] ^= rotl(w[7] + w[6], 13);
        w[9] ^= rotl(w[8] + w[11], 13), w[14] ^= rotl(w[13] + w[12], 13);
        w[0] ^= rotl(w[3] + w[2], 18), w[5] ^= rotl(w[4] + w[7], 18);
        w[10] ^= rotl(w[9] + w[8], 18), w[15] ^= rotl(w[14] + w[13], 18);
    }
    for (int k = 0; k < 16; ++k) x[k] += w[k];
}

// BlockMix of in XOR mask (Masked) into out: 2r blocks of sixteen words each.
template <bool Masked>
void blockMix(const std::uint32_t* in, const std::uint32_t* mask, std::uint32_t* out,
              std::size_t r) noexcept {
    std::uint32_t x[16];
    const std::size_t last = 16 * (2 * r - 1);
    for (int k = 0; k < 16; ++k) x[k] = in[last + k] ^ (Masked ? mask[last + k] : 0);
    for (std::size_t i = 0; i < 2 * r; ++i) {
        salsaXor<Masked>(x, in + 16 * i, Masked ? mask + 16 * i : nullptr);
        std::memcpy(out + 16 * (i / 2 + (i & 1) * r), x, sizeof x);
    }
}

// ROMix of one 128 * r-byte block b in place, v the N blocks of the work area, xy two more.
// The first loop writes each block's successor straight into the next slot of v. The state
// left in dead stack is cleared once, by the caller.
[[gnu::noinline]] void roMix(std::uint8_t* b, std::uint32_t* v, std::uint32_t* xy, std::size_t r,
                             std::uint32_t n) noexcept {
    const std::size_t words = 32 * r;
    std::uint32_t* x = xy;
    std::uint32_t* y = xy + words;
    for (std::size_t i = 0; i < words; ++i) v[i] = load32le(b + 4 * i);
    for (std::uint32_t i = 0; i + 1 < n; ++i)
        blockMix<false>(v + words * i, nullptr, v + words * (i + 1), r);
    blockMix<false>(v + words * (n - 1), nullptr, x, r);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t j = x[words - 16] & (n - 1); // Integerify: word 0 of the last block
        blockMix<true>(x, v + words * j, y, r);
        std::swap(x, y);
    }
    for (std::size_t i = 0; i < words; ++i) store32le(b + 4 * i, x[i]);
}

} // namespace

bool scryptCostWithinCaps(std::uint64_t n, std::uint64_t r, std::uint64_t p) noexcept {
    if (n < 2 || (n & (n - 1)) != 0 || r < 1 || p < 1) return false;
    // Each factor is at most the work cap before any product is formed, so none overflows.
    const auto work = static_cast<std::uint64_t>(KDF_SCRYPT_MAX_WORK);
    if (n > work || r > work || p > work) return false;
    return n * r * p <= work && 128 * r * n <= static_cast<std::uint64_t>(KDF_SCRYPT_MAX_MEMORY);
}

int scrypt(const void* passPhrase, int passPhraseLength, const void* salt, int saltLength,
           std::uint32_t n, std::uint32_t r, std::uint32_t p, std::uint8_t* out,
           std::size_t outLength) noexcept {
    const std::size_t blockBytes = 128 * std::size_t{r};
    SecureBox<std::uint8_t> b;
    SecureBox<std::uint32_t> v, xy;
    if (int status = SecureBox<std::uint8_t>::make(b, blockBytes * p); status < 0) return status;
    if (int status = SecureBox<std::uint32_t>::make(v, blockBytes * n); status < 0) return status;
    if (int status = SecureBox<std::uint32_t>::make(xy, 2 * blockBytes); status < 0) return status;
    if (int status = pbkdf2(ALGO_SHA256, passPhrase, passPhraseLength, salt, saltLength, 1, b.get(),
                            blockBytes * p);
        status < 0)
        return status;
    for (std::uint32_t i = 0; i < p; ++i) roMix(b.get() + blockBytes * i, v.get(), xy.get(), r, n);
    hashing::scrubStack();
    return pbkdf2(ALGO_SHA256, passPhrase, passPhraseLength, b.get(),
                  static_cast<int>(blockBytes * p), 1, out, outLength);
}

extern "C" int cryptScrypt(void* key, int keyLength, const void* passPhrase, int passPhraseLength,
                           const void* salt, int saltLength, int n, int r, int p) noexcept {
    if (int status = kdf::checkKeyAndPassPhrase(key, keyLength, 1, passPhrase, passPhraseLength);
        status < 0)
        return status;
    if (int status = kdf::checkSpan(salt, saltLength, STATUS_BAD_ARG5, STATUS_BAD_ARG6); status < 0)
        return status;
    if (n < 2 || (n & (n - 1)) != 0 || n > KDF_SCRYPT_MAX_WORK) return STATUS_BAD_ARG7;
    if (r < 1 || 128 * std::uint64_t(r) * std::uint64_t(n) > KDF_SCRYPT_MAX_MEMORY)
        return STATUS_BAD_ARG8;
    if (p < 1 || !scryptCostWithinCaps(std::uint64_t(n), std::uint64_t(r), std::uint64_t(p)))
        return STATUS_BAD_ARG9;
    return guarded([&] {
        return kdf::deliver(key, keyLength, [&](std::uint8_t* out, std::size_t length) {
            return scrypt(passPhrase, passPhraseLength, salt, saltLength,
                          static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(r),
                          static_cast<std::uint32_t>(p), out, length);
        });
    });
}
