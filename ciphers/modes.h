// ciphers/modes.h: the five block cipher modes, written once over a cipher's 8-byte primitive.
//
// Each cipher instantiates these templates in its own file, so the block calls inline. A mode
// routine treats algorithmState as opaque and keeps all chaining state in the context:
// currentIV[0..7] is the chaining block or feedback register, currentIV[8..15] the previous
// plaintext of PCBC, ivPosition the bytes of the CFB/OFB register already used.
#pragma once

#include "core/core.h"

#include <array>

using BlockFn = void (*)(const void* state, std::uint8_t* block) noexcept;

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

template <BlockFn E> int ecbEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    for (; length > 0; data += 8, length -= 8) E(ctx->algorithmState, data);
    return STATUS_OK;
}

template <BlockFn D> int ecbDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    return ecbEncrypt<D>(ctx, data, length);
}

template <BlockFn E> int cbcEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3; // refuse before touching the buffer or the chain
    std::uint64_t v = modes::load64(ctx->currentIV);
    for (; length > 0; data += 8, length -= 8) {
        modes::store64(data, modes::load64(data) ^ v);
        E(ctx->algorithmState, data);
        v = modes::load64(data);
    }
    modes::store64(ctx->currentIV, v);
    return STATUS_OK;
}

template <BlockFn D> int cbcDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    std::uint64_t v = modes::load64(ctx->currentIV);
    for (; length > 0; data += 8, length -= 8) {
        const std::uint64_t c = modes::load64(data);
        D(ctx->algorithmState, data);
        modes::store64(data, modes::load64(data) ^ v);
        v = c;
    }
    modes::store64(ctx->currentIV, v);
    return STATUS_OK;
}

template <BlockFn E> int pcbcEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    std::uint64_t v = modes::load64(ctx->currentIV);
    std::uint64_t q = modes::load64(ctx->currentIV + 8);
    for (; length > 0; data += 8, length -= 8) {
        const std::uint64_t p = modes::load64(data);
        modes::store64(data, p ^ q ^ v);
        E(ctx->algorithmState, data);
        q = p;
        v = modes::load64(data);
    }
    modes::store64(ctx->currentIV, v);
    modes::store64(ctx->currentIV + 8, q);
    return STATUS_OK;
}

template <BlockFn D> int pcbcDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    std::uint64_t v = modes::load64(ctx->currentIV);
    std::uint64_t q = modes::load64(ctx->currentIV + 8);
    for (; length > 0; data += 8, length -= 8) {
        const std::uint64_t c = modes::load64(data);
        D(ctx->algorithmState, data);
        const std::uint64_t p = modes::load64(data) ^ q ^ v;
        modes::store64(data, p);
        v = c;
        q = p;
    }
    modes::store64(ctx->currentIV, v);
    modes::store64(ctx->currentIV + 8, q);
    return STATUS_OK;
}

// CFB with feedback of the whole 8-byte register; byte-granular continuation through ivPosition.
template <BlockFn E, bool Decrypt>
int cfbCrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    std::uint8_t* r = ctx->currentIV;
    int k = ctx->ivPosition;
    int n = length;
    if (k != 0) {
        const int m = n < 8 - k ? n : 8 - k;
        for (int i = 0; i < m; ++i) {
            const std::uint8_t c =
                Decrypt ? data[i] : static_cast<std::uint8_t>(data[i] ^ r[k + i]);
            data[i] = static_cast<std::uint8_t>(data[i] ^ r[k + i]);
            r[k + i] = c;
        }
        data += m;
        n -= m;
        k += m;
    }
    while (n >= 8) { // whole blocks: one register-wide XOR
        E(ctx->algorithmState, r);
        const std::uint64_t in = modes::load64(data);
        const std::uint64_t out = in ^ modes::load64(r);
        modes::store64(data, out);
        modes::store64(r, Decrypt ? in : out);
        data += 8;
        n -= 8;
        k = 8;
    }
    if (n > 0) {
        E(ctx->algorithmState, r);
        for (int i = 0; i < n; ++i) {
            const std::uint8_t c = Decrypt ? data[i] : static_cast<std::uint8_t>(data[i] ^ r[i]);
            data[i] = static_cast<std::uint8_t>(data[i] ^ r[i]);
            r[i] = c;
        }
        k = n;
    }
    ctx->ivPosition = k % 8;
    return STATUS_OK;
}

template <BlockFn E> int cfbEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    return cfbCrypt<E, false>(ctx, data, length);
}
template <BlockFn E> int cfbDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    return cfbCrypt<E, true>(ctx, data, length);
}

template <BlockFn E> int ofbCrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    std::uint8_t* r = ctx->currentIV;
    int k = ctx->ivPosition;
    int n = length;
    if (k != 0) {
        const int m = n < 8 - k ? n : 8 - k;
        for (int i = 0; i < m; ++i) data[i] = static_cast<std::uint8_t>(data[i] ^ r[k + i]);
        data += m;
        n -= m;
        k += m;
    }
    while (n >= 8) {
        E(ctx->algorithmState, r);
        modes::store64(data, modes::load64(data) ^ modes::load64(r));
        data += 8;
        n -= 8;
        k = 8;
    }
    if (n > 0) {
        E(ctx->algorithmState, r);
        for (int i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(data[i] ^ r[i]);
        k = n;
    }
    ctx->ivPosition = k % 8;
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
