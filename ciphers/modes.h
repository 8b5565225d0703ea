// ciphers/modes.h: the five block cipher modes, written once over a cipher's 8-byte primitive.
//
// Each cipher instantiates these templates in its own file, so the block calls inline. A mode
// routine treats algorithmState as opaque and keeps all chaining state in the context:
// currentIV[0..7] is the chaining block or feedback register, currentIV[8..15] the previous
// plaintext of PCBC, ivPosition the bytes of the CFB/OFB register already used.
#pragma once

#include "core/bytes.h"
#include "core/capability.h"
#include "core/records.h"

#include <array>

using BlockFn = void (*)(const void* state, std::uint8_t* block) noexcept;
// Optional multi-block primitive: `count` consecutive blocks in place, for ciphers whose blocks
// gain from being worked on side by side (ECB, and CBC decryption, where blocks are independent).
using BlocksFn = void (*)(const void* state, std::uint8_t* blocks, std::size_t count) noexcept;

namespace modes {

inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64(std::uint8_t* p, std::uint64_t v) noexcept {
    std::memcpy(p, &v, 8);
}

} // namespace modes

// The loops copy the state pointer and the chaining values into locals: a store through `data`
// may alias the context, and the compiler would otherwise reload them around every block.

template <BlockFn E> int ecbEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3; // refuse before touching the buffer or the chain
    const void* state = ctx->algorithmState;
    for (; length > 0; data += 8, length -= 8) E(state, data);
    return STATUS_OK;
}

template <BlockFn D> int ecbDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    return ecbEncrypt<D>(ctx, data, length);
}

template <BlockFn E> int cbcEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    const void* state = ctx->algorithmState;
    std::uint64_t v = modes::load64(ctx->currentIV);
    for (; length > 0; data += 8, length -= 8) {
        modes::store64(data, modes::load64(data) ^ v);
        E(state, data);
        v = modes::load64(data);
    }
    modes::store64(ctx->currentIV, v);
    return STATUS_OK;
}

template <BlockFn D> int cbcDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    const void* state = ctx->algorithmState;
    std::uint64_t v = modes::load64(ctx->currentIV);
    for (; length > 0; data += 8, length -= 8) {
        const std::uint64_t c = modes::load64(data);
        D(state, data);
        modes::store64(data, modes::load64(data) ^ v);
        v = c;
    }
    modes::store64(ctx->currentIV, v);
    return STATUS_OK;
}

// PCBC: V (currentIV[0..7]) is the previous ciphertext, Q (currentIV[8..15]) the previous
// plaintext; both zero in a new context, so the first block is the CBC one.
template <BlockFn E> int pcbcEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    const void* state = ctx->algorithmState;
    std::uint64_t v = modes::load64(ctx->currentIV);
    std::uint64_t q = modes::load64(ctx->currentIV + 8);
    for (; length > 0; data += 8, length -= 8) {
        const std::uint64_t p = modes::load64(data);
        modes::store64(data, p ^ q ^ v);
        E(state, data);
        q = p;
        v = modes::load64(data);
    }
    modes::store64(ctx->currentIV, v);
    modes::store64(ctx->currentIV + 8, q);
    return STATUS_OK;
}

template <BlockFn D> int pcbcDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    const void* state = ctx->algorithmState;
    std::uint64_t v = modes::load64(ctx->currentIV);
    std::uint64_t q = modes::load64(ctx->currentIV + 8);
    for (; length > 0; data += 8, length -= 8) {
        const std::uint64_t c = modes::load64(data);
        D(state, data);
        const std::uint64_t p = modes::load64(data) ^ q ^ v;
        modes::store64(data, p);
        v = c;
        q = p;
    }
    modes::store64(ctx->currentIV, v);
    modes::store64(ctx->currentIV + 8, q);
    return STATUS_OK;
}

// CFB with feedback of the whole 8-byte register and OFB, both byte-granular through
// ivPosition: k bytes of the register block in currentIV[0..7] are already used. The register is
// worked on in a local copy (wiped after: in OFB it is key stream) and stored back once.
template <BlockFn E, bool Cfb, bool Decrypt>
int feedbackCrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    const void* state = ctx->algorithmState;
    Wiped<8> reg;
    std::memcpy(reg.bytes, ctx->currentIV, 8);
    std::uint8_t* r = reg.bytes;
    int k = ctx->ivPosition;
    int n = length;
    if (k != 0) { // finish the register block the last call started
        const int m = n < 8 - k ? n : 8 - k;
        for (int i = 0; i < m; ++i) {
            const std::uint8_t in = data[i];
            const auto out = static_cast<std::uint8_t>(in ^ r[k + i]);
            data[i] = out;
            if (Cfb) r[k + i] = Decrypt ? in : out;
        }
        data += m;
        n -= m;
        k += m;
    }
    if (n >= 8) { // whole blocks: the register lives in a word, memory only at the edges
        std::uint64_t v = modes::load64(r);
        for (; n >= 8; data += 8, n -= 8) {
            std::uint8_t block[8]; // does not escape once E inlines, so it stays in registers
            modes::store64(block, v);
            E(state, block);
            const std::uint64_t in = modes::load64(data);
            const std::uint64_t stream = modes::load64(block);
            const std::uint64_t out = in ^ stream;
            modes::store64(data, out);
            v = Cfb ? (Decrypt ? in : out) : stream;
        }
        modes::store64(r, v);
        k = 8;
    }
    if (n > 0) {
        E(state, r);
        for (int i = 0; i < n; ++i) {
            const std::uint8_t in = data[i];
            const auto out = static_cast<std::uint8_t>(in ^ r[i]);
            data[i] = out;
            if (Cfb) r[i] = Decrypt ? in : out;
        }
        k = n;
    }
    std::memcpy(ctx->currentIV, r, 8);
    ctx->ivPosition = k % 8;
    return STATUS_OK;
}

// CFB always runs the cipher forwards, also when decrypting.
template <BlockFn E> int cfbEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    return feedbackCrypt<E, true, false>(ctx, data, length);
}
template <BlockFn E> int cfbDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    return feedbackCrypt<E, true, true>(ctx, data, length);
}
// OFB: one routine both ways; the register is never overwritten by data.
template <BlockFn E> int ofbCrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    return feedbackCrypt<E, false, false>(ctx, data, length);
}

// Multi-block forms of ECB and CBC decryption, with the same results and checks as the above.
template <BlocksFn EN> int ecbBlocks(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    EN(ctx->algorithmState, data, static_cast<std::size_t>(length / 8));
    return STATUS_OK;
}

template <BlocksFn DN> int cbcDecryptBlocks(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    constexpr int kChunk = 8; // blocks decrypted together; their ciphertext is kept for the chain
    std::uint64_t kept[kChunk + 1];
    kept[0] = modes::load64(ctx->currentIV);
    for (int blocks = length / 8; blocks > 0;) {
        const int n = blocks < kChunk ? blocks : kChunk;
        for (int i = 0; i < n; ++i) kept[i + 1] = modes::load64(data + 8 * i);
        DN(ctx->algorithmState, data, static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            modes::store64(data + 8 * i, modes::load64(data + 8 * i) ^ kept[i]);
        kept[0] = kept[n];
        data += 8 * n;
        blocks -= n;
    }
    modes::store64(ctx->currentIV, kept[0]);
    return STATUS_OK;
}

using CipherRows = std::array<AlgorithmCapability, 5>;

// The ECB, CBC, CFB, OFB and PCBC rows of one block cipher, each mode bound to its primitive.
// `common` carries the algorithm's fields; CFB and OFB report feedbackBlockSize as block size.
template <BlockFn E, BlockFn D>
constexpr CipherRows blockCipherRows(AlgorithmCapability common, int feedbackBlockSize) {
    CipherRows rows{common, common, common, common, common};
    const int modeIds[5] = {MODE_ECB, MODE_CBC, MODE_CFB, MODE_OFB, MODE_PCBC};
    const char* names[5] = {"ECB", "CBC", "CFB", "OFB", "PCBC"};
    const CryptFn enc[5] = {ecbEncrypt<E>, cbcEncrypt<E>, cfbEncrypt<E>, ofbCrypt<E>,
                            pcbcEncrypt<E>};
    const CryptFn dec[5] = {ecbDecrypt<D>, cbcDecrypt<D>, cfbDecrypt<E>, ofbCrypt<E>,
                            pcbcDecrypt<D>};
    for (int i = 0; i < 5; ++i) {
        rows[i].mode = modeIds[i];
        rows[i].modeName = names[i];
        rows[i].blockSize =
            (modeIds[i] == MODE_CFB || modeIds[i] == MODE_OFB) ? feedbackBlockSize : 8;
        rows[i].encrypt = enc[i];
        rows[i].decrypt = dec[i];
        if (modeIds[i] == MODE_ECB) rows[i].minIVSize = rows[i].ivSize = rows[i].maxIVSize = 0;
    }
    return rows;
}

// The same rows with ECB and CBC decryption over the cipher's multi-block primitive.
template <BlockFn E, BlockFn D, BlocksFn EN, BlocksFn DN>
constexpr CipherRows blockCipherRows(AlgorithmCapability common, int feedbackBlockSize) {
    CipherRows rows = blockCipherRows<E, D>(common, feedbackBlockSize);
    rows[0].encrypt = ecbBlocks<EN>;
    rows[0].decrypt = ecbBlocks<DN>;
    rows[1].decrypt = cbcDecryptBlocks<DN>;
    return rows;
}
