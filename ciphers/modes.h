// ciphers/modes.h: the five block cipher modes, written once over a cipher's block primitive.
//
// Each cipher instantiates these templates in its own file, so the block calls inline. A mode
// routine treats algorithmState as opaque and keeps all chaining state in the context: for a
// cipher of B-byte blocks (8 or 16), currentIV[0..B-1] is the chaining block or feedback register,
// currentIV[B..2B-1] the previous plaintext of PCBC, ivPosition the bytes of the CFB/OFB register
// already used.
#pragma once

#include "core/bytes.h"
#include "core/capability.h"
#include "core/memory.h"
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

// One block of B bytes as words, so chaining values stay in registers between blocks.
template <int B> struct Block {
    static_assert(B == 8 || B == 16, "block ciphers have 64- or 128-bit blocks");
    std::uint64_t w[B / 8];
    friend Block operator^(Block a, const Block& b) noexcept {
        for (int i = 0; i < B / 8; ++i) a.w[i] ^= b.w[i];
        return a;
    }
};
template <int B> inline Block<B> load(const std::uint8_t* p) noexcept {
    Block<B> v;
    std::memcpy(v.w, p, B);
    return v;
}
template <int B> inline void store(std::uint8_t* p, const Block<B>& v) noexcept {
    std::memcpy(p, v.w, B);
}

} // namespace modes

// The loops copy the state pointer and the chaining values into locals: a store through `data`
// may alias the context, and the compiler would otherwise reload them around every block.

template <BlockFn E, int B = 8> int ecbEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % B != 0) return STATUS_BAD_ARG3; // refuse before touching the buffer or the chain
    const void* state = ctx->algorithmState;
    for (; length > 0; data += B, length -= B) E(state, data);
    return STATUS_OK;
}

template <BlockFn D, int B = 8> int ecbDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    return ecbEncrypt<D, B>(ctx, data, length);
}

template <BlockFn E, int B = 8> int cbcEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % B != 0) return STATUS_BAD_ARG3;
    const void* state = ctx->algorithmState;
    modes::Block<B> v = modes::load<B>(ctx->currentIV);
    for (; length > 0; data += B, length -= B) {
        modes::store<B>(data, modes::load<B>(data) ^ v);
        E(state, data);
        v = modes::load<B>(data);
    }
    modes::store<B>(ctx->currentIV, v);
    return STATUS_OK;
}

template <BlockFn D, int B = 8> int cbcDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % B != 0) return STATUS_BAD_ARG3;
    const void* state = ctx->algorithmState;
    modes::Block<B> v = modes::load<B>(ctx->currentIV);
    for (; length > 0; data += B, length -= B) {
        const modes::Block<B> c = modes::load<B>(data);
        D(state, data);
        modes::store<B>(data, modes::load<B>(data) ^ v);
        v = c;
    }
    modes::store<B>(ctx->currentIV, v);
    return STATUS_OK;
}

// PCBC: V (currentIV[0..B-1]) is the previous ciphertext, Q (currentIV[B..2B-1]) the previous
// plaintext; both zero in a new context, so the first block is the CBC one.
template <BlockFn E, int B = 8>
int pcbcEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % B != 0) return STATUS_BAD_ARG3;
    const void* state = ctx->algorithmState;
    modes::Block<B> v = modes::load<B>(ctx->currentIV);
    modes::Block<B> q = modes::load<B>(ctx->currentIV + B);
    for (; length > 0; data += B, length -= B) {
        const modes::Block<B> p = modes::load<B>(data);
        modes::store<B>(data, p ^ q ^ v);
        E(state, data);
        q = p;
        v = modes::load<B>(data);
    }
    modes::store<B>(ctx->currentIV, v);
    modes::store<B>(ctx->currentIV + B, q);
    return STATUS_OK;
}

template <BlockFn D, int B = 8>
int pcbcDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % B != 0) return STATUS_BAD_ARG3;
    const void* state = ctx->algorithmState;
    modes::Block<B> v = modes::load<B>(ctx->currentIV);
    modes::Block<B> q = modes::load<B>(ctx->currentIV + B);
    for (; length > 0; data += B, length -= B) {
        const modes::Block<B> c = modes::load<B>(data);
        D(state, data);
        const modes::Block<B> p = modes::load<B>(data) ^ q ^ v;
        modes::store<B>(data, p);
        v = c;
        q = p;
    }
    modes::store<B>(ctx->currentIV, v);
    modes::store<B>(ctx->currentIV + B, q);
    return STATUS_OK;
}

// CFB with feedback of the whole B-byte register and OFB, both byte-granular through
// ivPosition: k bytes of the register block in currentIV[0..B-1] are already used. The register
// is worked on in a local copy (wiped after: in OFB it is key stream) and stored back once.
template <BlockFn E, bool Cfb, bool Decrypt, int B = 8>
int feedbackCrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    const void* state = ctx->algorithmState;
    Wiped<B> reg;
    std::memcpy(reg.bytes, ctx->currentIV, B);
    std::uint8_t* r = reg.bytes;
    int k = ctx->ivPosition;
    int n = length;
    if (k != 0) { // finish the register block the last call started
        const int m = n < B - k ? n : B - k;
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
    if (n >= B) { // whole blocks: the register lives in words, memory only at the edges
        modes::Block<B> v = modes::load<B>(r);
        for (; n >= B; data += B, n -= B) {
            std::uint8_t block[B]; // does not escape once E inlines, so it stays in registers
            modes::store<B>(block, v);
            E(state, block);
            const modes::Block<B> in = modes::load<B>(data);
            const modes::Block<B> stream = modes::load<B>(block);
            const modes::Block<B> out = in ^ stream;
            modes::store<B>(data, out);
            v = Cfb ? (Decrypt ? in : out) : stream;
        }
        modes::store<B>(r, v);
        k = B;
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
    std::memcpy(ctx->currentIV, r, B);
    ctx->ivPosition = k % B;
    return STATUS_OK;
}

// CFB always runs the cipher forwards, also when decrypting.
template <BlockFn E, int B = 8> int cfbEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    return feedbackCrypt<E, true, false, B>(ctx, data, length);
}
template <BlockFn E, int B = 8> int cfbDecrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    return feedbackCrypt<E, true, true, B>(ctx, data, length);
}
// OFB: one routine both ways; the register is never overwritten by data.
template <BlockFn E, int B = 8> int ofbCrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    return feedbackCrypt<E, false, false, B>(ctx, data, length);
}

// Multi-block forms of ECB and CBC decryption, with the same results and checks as the above.
template <BlocksFn EN, int B = 8>
int ecbBlocks(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % B != 0) return STATUS_BAD_ARG3;
    EN(ctx->algorithmState, data, static_cast<std::size_t>(length / B));
    return STATUS_OK;
}

// CBC and PCBC (Pcbc) decryption: a chunk of Chunk blocks decrypted together, their
// ciphertext kept for the chain of XORs after; PCBC also XORs the plaintext before.
template <BlocksFn DN, bool Pcbc, int B = 8, int Chunk = 8>
int chainedDecryptBlocks(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % B != 0) return STATUS_BAD_ARG3;
    modes::Block<B> kept[Chunk + 1];
    kept[0] = modes::load<B>(ctx->currentIV);
    modes::Block<B> q = modes::load<B>(ctx->currentIV + (Pcbc ? B : 0));
    for (int blocks = length / B; blocks > 0;) {
        const int n = blocks < Chunk ? blocks : Chunk;
        for (int i = 0; i < n; ++i) kept[i + 1] = modes::load<B>(data + B * i);
        DN(ctx->algorithmState, data, static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            modes::Block<B> p = modes::load<B>(data + B * i) ^ kept[i];
            if constexpr (Pcbc) p = q = p ^ q;
            modes::store<B>(data + B * i, p);
        }
        kept[0] = kept[n];
        data += B * n;
        blocks -= n;
    }
    modes::store<B>(ctx->currentIV, kept[0]);
    if constexpr (Pcbc) {
        modes::store<B>(ctx->currentIV + B, q);
        wipe(&q, sizeof q); // the last plaintext block
    }
    return STATUS_OK;
}
template <BlocksFn DN, int B = 8, int Chunk = 8>
int cbcDecryptBlocks(ContextRecord* ctx, std::uint8_t* data, int length) {
    return chainedDecryptBlocks<DN, false, B, Chunk>(ctx, data, length);
}
template <BlocksFn DN, int B = 8, int Chunk = 8>
int pcbcDecryptBlocks(ContextRecord* ctx, std::uint8_t* data, int length) {
    return chainedDecryptBlocks<DN, true, B, Chunk>(ctx, data, length);
}

// CFB decryption over the multi-block primitive: the key stream of whole blocks is E of the
// ciphertext block before each, all known in advance, so a chunk of them goes through EN at once.
// The serial routine finishes a register block a previous call started and takes the partial
// block at the end; the results are those of cfbDecrypt.
template <BlockFn E, BlocksFn EN, int B = 8, int Chunk = 8>
int cfbDecryptBlocks(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (ctx->ivPosition != 0) {
        const int head = length < B - ctx->ivPosition ? length : B - ctx->ivPosition;
        if (int status = cfbDecrypt<E, B>(ctx, data, head); status < 0) return status;
        data += head;
        length -= head;
    }
    if (length >= B) {
        Wiped<B * Chunk> stream; // key stream: as secret as the plaintext
        modes::Block<B> v = modes::load<B>(ctx->currentIV);
        for (int blocks = length / B; blocks > 0;) {
            const int n = blocks < Chunk ? blocks : Chunk;
            modes::store<B>(stream.bytes, v);
            std::memcpy(stream.bytes + B, data, static_cast<std::size_t>(B * (n - 1)));
            EN(ctx->algorithmState, stream.bytes, static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i, data += B) {
                v = modes::load<B>(data);
                modes::store<B>(data, v ^ modes::load<B>(stream.bytes + B * i));
            }
            blocks -= n;
        }
        modes::store<B>(ctx->currentIV, v);
        ctx->ivPosition = 0;
        length %= B;
    }
    return length > 0 ? cfbDecrypt<E, B>(ctx, data, length) : STATUS_OK;
}

// CFB encryption and OFB for a cipher with its own loop over whole feedback blocks: F runs
// `blocks` whole blocks with the register at reg (kept in the cipher's word order in between, so
// a block costs its encryption and the XOR alone) and leaves the last register there. The serial
// routine finishes a register block a previous call started and takes the partial one at the end.
using FeedbackBlocksFn = void (*)(const void* state, std::uint8_t* reg, std::uint8_t* data,
                                  std::size_t blocks) noexcept;
template <BlockFn E, FeedbackBlocksFn F, bool Ofb, int B = 8>
int feedbackBlocks(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (ctx->ivPosition != 0) {
        const int head = length < B - ctx->ivPosition ? length : B - ctx->ivPosition;
        if (int status = feedbackCrypt<E, !Ofb, false, B>(ctx, data, head); status < 0)
            return status;
        data += head;
        length -= head;
    }
    if (length >= B) {
        F(ctx->algorithmState, ctx->currentIV, data, static_cast<std::size_t>(length / B));
        data += length - length % B;
        length %= B;
        ctx->ivPosition = 0;
    }
    return length > 0 ? feedbackCrypt<E, !Ofb, false, B>(ctx, data, length) : STATUS_OK;
}

using CipherRows = std::array<AlgorithmCapability, 5>;

// The row of one mode in a block cipher's rows, for a module that binds a mode to routines of its
// own.
constexpr AlgorithmCapability& modeRow(CipherRows& rows, int mode) {
    return rows[static_cast<std::size_t>(mode - MODE_ECB)];
}

// A known answer of a 64-bit block cipher under a 16-byte key (IDEA, RC2, RC5).
struct BlockKnownAnswer {
    std::uint8_t key[16], plain[8], cipher[8];
};

// A block cipher's start-up self-test over its known answers (each with `plain` and `cipher`
// blocks): `setup` schedules a case's key into a secure state of type S, the plaintext block is
// encrypted and compared, and, with D, decrypted back. STATUS_SELFTEST at the first case that
// fails, STATUS_OK when all pass.
template <class S, BlockFn E, BlockFn D = nullptr, class Cases, class Setup>
[[nodiscard]] int blockSelfTest(const Cases& cases, Setup setup) noexcept {
    SecureBox<S> state;
    if (int status = SecureBox<S>::make(state); status < 0) return status;
    for (const auto& t : cases) {
        if (setup(state.get(), t) != STATUS_OK) return STATUS_SELFTEST;
        std::uint8_t block[8];
        std::memcpy(block, t.plain, 8);
        E(state.get(), block);
        if (std::memcmp(block, t.cipher, 8) != 0) return STATUS_SELFTEST;
        if constexpr (D != nullptr) {
            D(state.get(), block);
            if (std::memcmp(block, t.plain, 8) != 0) return STATUS_SELFTEST;
        }
    }
    return STATUS_OK;
}

// The ECB, CBC, CFB, OFB and PCBC rows of one block cipher of B-byte blocks, each mode bound to
// its primitive. `common` carries the algorithm's fields (its IV sizes apply to every row but
// ECB); CFB and OFB report feedbackBlockSize as block size, the others B.
template <BlockFn E, BlockFn D, int B = 8>
constexpr CipherRows blockCipherRows(AlgorithmCapability common, int feedbackBlockSize) {
    CipherRows rows{common, common, common, common, common};
    const int modeIds[5] = {MODE_ECB, MODE_CBC, MODE_CFB, MODE_OFB, MODE_PCBC};
    const char* names[5] = {"ECB", "CBC", "CFB", "OFB", "PCBC"};
    const CryptFn enc[5] = {ecbEncrypt<E, B>, cbcEncrypt<E, B>, cfbEncrypt<E, B>, ofbCrypt<E, B>,
                            pcbcEncrypt<E, B>};
    const CryptFn dec[5] = {ecbDecrypt<D, B>, cbcDecrypt<D, B>, cfbDecrypt<E, B>, ofbCrypt<E, B>,
                            pcbcDecrypt<D, B>};
    for (int i = 0; i < 5; ++i) {
        rows[i].mode = modeIds[i];
        rows[i].modeName = names[i];
        rows[i].blockSize =
            (modeIds[i] == MODE_CFB || modeIds[i] == MODE_OFB) ? feedbackBlockSize : B;
        rows[i].encrypt = enc[i];
        rows[i].decrypt = dec[i];
        if (modeIds[i] == MODE_ECB) rows[i].minIVSize = rows[i].ivSize = rows[i].maxIVSize = 0;
    }
    return rows;
}

// The same rows with ECB, CBC, CFB and PCBC decryption over the cipher's multi-block
// primitive.
template <BlockFn E, BlockFn D, BlocksFn EN, BlocksFn DN, int B = 8>
constexpr CipherRows blockCipherRows(AlgorithmCapability common, int feedbackBlockSize) {
    CipherRows rows = blockCipherRows<E, D, B>(common, feedbackBlockSize);
    rows[0].encrypt = ecbBlocks<EN, B>;
    rows[0].decrypt = ecbBlocks<DN, B>;
    rows[1].decrypt = cbcDecryptBlocks<DN, B>;
    rows[2].decrypt = cfbDecryptBlocks<E, EN, B>;
    rows[4].decrypt = pcbcDecryptBlocks<DN, B>;
    return rows;
}
