// ciphers/rc5.cpp: RC5-32 block primitive with a round-count parameter, key expansion and rows.
#include "ciphers.h"
#include "core/memory.h"
#include "modes.h"

namespace {

// Encrypts and decrypts 8-byte blocks with RC5 on 32-bit words, with a round count chosen per
// context. The count is checked and stored by initEx, and initKey turns it and the key into the
// table S, which the block functions read together with the number of rounds. One word-level
// routine serves single blocks, groups of four and the CFB and OFB loops. The rows start as the
// generic block cipher set, and makeRows then replaces three of their functions.
constexpr int kDefaultRounds = 12;
// The first word of the table and the step between neighbouring words, before the key is mixed in.
constexpr std::uint32_t P32 = 0xB7E15163, Q32 = 0x9E3779B9;

struct Rc5State {
    // 31 rounds, the highest count accepted, need 2 * 31 + 2 = 64 words, exactly this size.
    std::uint32_t S[64]; // the first 2r + 2 are used
    std::int32_t rounds;
};

// The amount is often a whole data word, so it is reduced to its low five bits: 33 rotates by 1.
// The second mask matters for an amount of 0, where a shift by 32 would be undefined; both halves
// are then x itself.
inline std::uint32_t rotl(std::uint32_t x, std::uint32_t s) noexcept {
    s &= 31;
    return (x << s) | (x >> ((32 - s) & 31));
}
inline std::uint32_t rotr(std::uint32_t x, std::uint32_t s) noexcept {
    s &= 31;
    return (x >> s) | (x << ((32 - s) & 31));
}

void expandKey(const std::uint8_t* key, int length, int rounds, Rc5State* s) noexcept {
    std::uint32_t L[26] = {}; // 104 key bytes at most
    // Key length in words, rounded up: 5 bytes give 2. An empty key still counts as one zero word,
    // so that the mixing below has a word to work on.
    const int c = length == 0 ? 1 : (length + 3) / 4;
    // Going from the last byte down puts the first byte of each word lowest: 01 02 03 04 05 gives
    // L[0] = 0x04030201 and L[1] = 0x05.
    for (int i = length - 1; i >= 0; --i) L[i / 4] = (L[i / 4] << 8) | key[i];
    const int t = 2 * rounds + 2;
    s->S[0] = P32;
    // Fills the whole array whatever the round count; only the first t words are mixed with the
    // key and used later.
    for (int i = 1; i < 64; ++i) s->S[i] = s->S[i - 1] + Q32;
    std::uint32_t a = 0, b = 0;
    // Three passes over the longer of the two arrays, while the shorter one wraps around more
    // often. With 12 rounds and a 16-byte key, t = 26 and c = 4 give 78 steps: each word of S is
    // visited three times, each word of L 19 or 20 times.
    for (int k = 0, i = 0, j = 0; k < 3 * (t > c ? t : c); ++k) {
        a = s->S[i] = rotl(s->S[i] + a + b, 3);
        // Uses the a just computed but the b of the previous step, both in the sum and in the
        // rotation amount.
        b = L[j] = rotl(L[j] + a + b, a + b);
        i = i + 1 == t ? 0 : i + 1;
        j = j + 1 == c ? 0 : j + 1;
    }
    s->rounds = rounds;
    // L holds the key itself at first and values derived from it later, so it is cleared before
    // the stack space is reused.
    wipe(L, sizeof L);
}

// N blocks side by side, in words: each block is one long dependency chain of rotations.
template <int N>
inline void encryptWords(const Rc5State* s, std::uint32_t* a, std::uint32_t* b) noexcept {
    for (int n = 0; n < N; ++n) {
        // These two additions happen even with 0 rounds, where they are the whole encryption.
        a[n] += s->S[0];
        b[n] += s->S[1];
    }
    const std::uint32_t* k = s->S + 2;
#pragma GCC unroll 4
    // Rounds outside, blocks inside: all N blocks go through a round with the same two key words
    // before k moves on.
    for (int r = s->rounds; r > 0; --r, k += 2)
        for (int n = 0; n < N; ++n) {
            // The second line needs the new a, both for the XOR and as the rotation amount, so the
            // two cannot be swapped.
            a[n] = rotl(a[n] ^ b[n], b[n]) + k[0];
            b[n] = rotl(b[n] ^ a[n], a[n]) + k[1];
        }
}

template <int N> inline void encryptN(const Rc5State* s, std::uint8_t* block) noexcept {
    std::uint32_t a[N], b[N];
    for (int n = 0; n < N; ++n) {
        a[n] = load32le(block + 8 * n);
        b[n] = load32le(block + 8 * n + 4);
    }
    encryptWords<N>(s, a, b);
    std::uint8_t out[8 * N]; // one wide store back: the mode's next load is forwarded from it
    for (int n = 0; n < N; ++n) {
        store32le(out + 8 * n, a[n]);
        store32le(out + 8 * n + 4, b[n]);
    }
    std::memcpy(block, out, sizeof out);
}

template <int N> inline void decryptN(const Rc5State* s, std::uint8_t* block) noexcept {
    std::uint32_t a[N], b[N];
    for (int n = 0; n < N; ++n) {
        a[n] = load32le(block + 8 * n);
        b[n] = load32le(block + 8 * n + 4);
    }
    // Points at the last round's pair: S[24] and S[25] for 12 rounds. It steps down to S[2] and
    // S[3], leaving S[0] and S[1] for the subtraction at the end.
    const std::uint32_t* k = s->S + 2 * s->rounds;
#pragma GCC unroll 4
    for (int r = s->rounds; r > 0; --r, k -= 2)
        for (int n = 0; n < N; ++n) {
            // b is undone first, because a still holds the value that b was rotated by and XORed
            // with; a then needs the restored b.
            b[n] = rotr(b[n] - k[1], a[n]) ^ a[n];
            a[n] = rotr(a[n] - k[0], b[n]) ^ b[n];
        }
    std::uint8_t out[8 * N];
    for (int n = 0; n < N; ++n) {
        store32le(out + 8 * n, a[n] - s->S[0]);
        store32le(out + 8 * n + 4, b[n] - s->S[1]);
    }
    std::memcpy(block, out, sizeof out);
}

const Rc5State* state(const void* p) noexcept {
    return static_cast<const Rc5State*>(p);
}

void encryptBlock(const void* s, std::uint8_t* block) noexcept {
    encryptN<1>(state(s), block);
}
void decryptBlock(const void* s, std::uint8_t* block) noexcept {
    decryptN<1>(state(s), block);
}

// Four blocks at a time, then the rest singly: 6 blocks make one group and two single calls.
void encryptBlocks(const void* s, std::uint8_t* blocks, std::size_t count) noexcept {
    for (; count >= 4; count -= 4, blocks += 32) encryptN<4>(state(s), blocks);
    for (; count > 0; --count, blocks += 8) encryptN<1>(state(s), blocks);
}
void decryptBlocks(const void* s, std::uint8_t* blocks, std::size_t count) noexcept {
    for (; count >= 4; count -= 4, blocks += 32) decryptN<4>(state(s), blocks);
    for (; count > 0; --count, blocks += 8) decryptN<1>(state(s), blocks);
}

// CFB encryption (the register takes the ciphertext) and OFB (the key stream) over whole blocks,
// the register kept in words: a block costs its encryption and the XOR, no trip through memory.
template <bool Ofb>
void feedbackWords(const void* s, std::uint8_t* reg, std::uint8_t* data,
                   std::size_t blocks) noexcept {
    std::uint32_t a = load32le(reg), b = load32le(reg + 4);
    for (; blocks > 0; --blocks, data += 8) {
        encryptWords<1>(state(s), &a, &b);
        const std::uint32_t ca = load32le(data) ^ a, cb = load32le(data + 4) ^ b;
        store32le(data, ca);
        store32le(data + 4, cb);
        // For CFB the next input is the ciphertext just written. For OFB a and b stay as they are,
        // since the cipher output is itself the next input.
        if (!Ofb) {
            a = ca;
            b = cb;
        }
    }
    // The register is written back once, after the loop, so a later call continues the chain; with
    // no blocks it keeps its value.
    store32le(reg, a);
    store32le(reg + 4, b);
}

// A count outside -1..31 would overrun the 64-word table, so it is refused here rather than at
// key setup: the context is never created.
int initEx(ContextRecord* ctx, const void* parameter) {
    if (ctx->algorithmState != nullptr || ctx->hashState != nullptr) return STATUS_INITED;
    std::int32_t count;
    // The parameter has to point to a readable 32-bit count; copying it lets that address be
    // unaligned.
    std::memcpy(&count, parameter, sizeof count);
    // Checked before the first allocation, so a refused count leaves nothing to release.
    if (!validRc5Count(count)) return STATUS_BAD_ARG4;
    if (int status = secureAlloc(&ctx->algorithmState, sizeof(Rc5State)); status < 0) return status;
    if (count == -1) ctx->defaultParams = 1;
    if (int status = secureAlloc(&ctx->hashState, sizeof(CountParameter)); status < 0) {
        // Gives back the first block, so a failed call does not leave a state without its count.
        secureFree(&ctx->algorithmState);
        return status;
    }
    (void)setCountParameter(ctx, count); // cannot fail: the block exists and the count is valid
    ctx->algorithmStateSize = sizeof(Rc5State);
    return STATUS_OK;
}

int init(ContextRecord* ctx) {
    // -1 asks for the default number of rounds and takes the same path as an explicit count.
    static constexpr std::int32_t defaultCount = -1;
    return initEx(ctx, &defaultCount);
}

int initKey(ContextRecord* ctx) {
    const int count = getCountParameter(ctx);
    if (!validRc5Count(count)) return STATUS_ERROR; // unreachable: both setters check
    // The default becomes 12 only here; the stored count stays -1. As the count is read at key
    // setup, it has to be in place before this call.
    expandKey(ctx->key, ctx->keyLength, count == -1 ? kDefaultRounds : count,
              static_cast<Rc5State*>(ctx->algorithmState));
    return STATUS_OK;
}

// The RC5-32/12/16 examples published with the algorithm, in their order: each encrypts the
// previous ciphertext under its own key.
// clang-format off
constexpr BlockKnownAnswer selfTestCases[] = {
    {{0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00},
     {0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00}, {0x21,0xA5,0xDB,0xEE,0x15,0x4B,0x8F,0x6D}},
    {{0x91,0x5F,0x46,0x19,0xBE,0x41,0xB2,0x51,0x63,0x55,0xA5,0x01,0x10,0xA9,0xCE,0x91},
     {0x21,0xA5,0xDB,0xEE,0x15,0x4B,0x8F,0x6D}, {0xF7,0xC0,0x13,0xAC,0x5B,0x2B,0x89,0x52}},
    {{0x78,0x33,0x48,0xE7,0x5A,0xEB,0x0F,0x2F,0xD7,0xB1,0x69,0xBB,0x8D,0xC1,0x67,0x87},
     {0xF7,0xC0,0x13,0xAC,0x5B,0x2B,0x89,0x52}, {0x2F,0x42,0xB3,0xB7,0x03,0x69,0xFC,0x92}},
    {{0xDC,0x49,0xDB,0x13,0x75,0xA5,0x58,0x4F,0x64,0x85,0xB4,0x13,0xB5,0xF1,0x2B,0xAF},
     {0x2F,0x42,0xB3,0xB7,0x03,0x69,0xFC,0x92}, {0x65,0xC1,0x78,0xB2,0x84,0xD1,0x97,0xCC}},
    {{0x52,0x69,0xF1,0x49,0xD4,0x1B,0xA0,0x15,0x24,0x97,0x57,0x4D,0x7F,0x15,0x31,0x25},
     {0x65,0xC1,0x78,0xB2,0x84,0xD1,0x97,0xCC}, {0xEB,0x44,0xE4,0x15,0xDA,0x31,0x98,0x24}},
};
// clang-format on

int selfTest() {
    return blockSelfTest<Rc5State, encryptBlock>(selfTestCases,
                                                 [](Rc5State* s, const BlockKnownAnswer& t) {
                                                     // The rounds are passed directly, so the test needs
                                                     // neither a context nor a stored count.
                                                     expandKey(t.key, 16, kDefaultRounds, s);
                                                     return STATUS_OK;
                                                 });
}

// The maximum of 104 key bytes matches the 26 words of L in expandKey; raising it means enlarging
// that array too.
constexpr AlgorithmCapability common = {.algorithm = ALGO_RC5,
                                        .algorithmName = "RC5",
                                        .minKeySize = 5,
                                        .keySize = 16,
                                        .maxKeySize = 104,
                                        .minIVSize = 4,
                                        .ivSize = 8,
                                        .maxIVSize = 8,
                                        .selfTest = selfTest,
                                        .init = init,
                                        .initEx = initEx,
                                        .end = endCipherState,
                                        .initKey = initKey};

constexpr CipherRows makeRows() {
    CipherRows r =
        blockCipherRows<encryptBlock, decryptBlock, encryptBlocks, decryptBlocks>(common, 1);
    // Only the encrypt side is replaced: feedbackWords carries its own output forward, which is
    // the ciphertext when encrypting but would be the plaintext when decrypting.
    modeRow(r, MODE_CFB).encrypt = feedbackBlocks<encryptBlock, feedbackWords<false>, false>;
    // OFB XORs the same key stream in both directions, so one function serves both.
    modeRow(r, MODE_OFB).encrypt = modeRow(r, MODE_OFB).decrypt =
        feedbackBlocks<encryptBlock, feedbackWords<true>, true>;
    return r;
}
constexpr CipherRows rows = makeRows();

} // namespace

// Gives the const definition below external linkage, which it would otherwise lack.
extern const RowSet rc5Rows;
constinit const RowSet rc5Rows = {rows.data(), static_cast<int>(rows.size())};
