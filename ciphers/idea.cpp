// ciphers/idea.cpp: IDEA block primitive, key schedules and capability rows.
//
// Multiplication modulo 65537 is branch-free, so the block function takes the same time for
// every key and block.
#include "ciphers.h"
#include "ciphers/ciphers_testing.h"
#include "core/memory.h"
#include "modes.h"

namespace {

// Subkey j of a schedule as the round uses it: for a multiplication, the operand (0 read as
// 65536) and the product of 65536 with it; for an addition, the subkey as it is.
struct RoundKey {
    std::uint32_t operand, zeroProduct;
};

struct IdeaState {
    std::uint16_t encryptKeys[52];
    std::uint16_t decryptKeys[52];
    RoundKey encryptRound[52];
    RoundKey decryptRound[52];
};

// a * b modulo 65537 for a and b below 65536, with 0 standing for 65536 on both sides and in
// the result. Both candidate results are computed and one is picked by mask, without a branch.
// Used by the key schedule only.
inline std::uint32_t mul(std::uint32_t a, std::uint32_t b) noexcept {
    const std::uint32_t p = a * b;
    const std::uint32_t lo = p & 0xFFFF, hi = p >> 16;
    const std::uint32_t product = lo - hi + (lo < hi ? 1u : 0u); // p mod 65537, low 16 bits
    const std::uint32_t zero = 1 - a - b; // a or b is 65536: 1 - (a + b) mod 65537
    const std::uint32_t m = 0u - static_cast<std::uint32_t>(p == 0);
    return (product | (zero & m)) & 0xFFFF; // p == 0 makes product 0, so the OR selects
}

// The round's multiplication of a word a (below 65536, 0 standing for 65536) by a subkey. The
// operand is already 1..65536, so the product is exact in 32 bits and only a == 0 needs the
// other result, known in advance; its mask depends on a alone and is ready before the product.
// Branch-free. Without Clean, bits above the low 16 are undefined, for a result only added on.
bool portableOnly = false; // test switch: the C++ multiplication on every host

// Native selects, on x86-64, a reduction in 16-bit arithmetic: the low half of the product is
// taken into a zeroed register, the high half subtracted from it and the borrow added back
// together with the zero-operand result (nonzero only when the product is 0, when there is no
// borrow). The result comes out clean, three steps after the product instead of six. Used
// where one block's latency is all that counts (CBC encryption). Same results.
template <bool Clean, bool Native>
inline std::uint32_t mulKeyWith(std::uint32_t a, const RoundKey& k) noexcept {
    const std::uint32_t z = k.zeroProduct & (0u - static_cast<std::uint32_t>(a == 0));
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (Native) {
        std::uint32_t p = a, r;
        asm("imull %[operand], %[p]\n\t"
            "movzwl %w[p], %[r]\n\t"
            "shrl $16, %[p]\n\t"
            "subw %w[p], %w[r]\n\t"
            "adcw %w[z], %w[r]"
            : [p] "+&r"(p), [r] "=&r"(r)
            : [operand] "rm"(k.operand), [z] "r"(z)
            : "cc");
        return r;
    }
#endif
    const std::uint32_t p = a * k.operand;
    const std::uint32_t lo = p & 0xFFFF, hi = p >> 16;
    std::uint32_t r = lo - hi + (lo < hi ? 1u : 0u);
    if constexpr (Clean) r &= 0xFFFF;
    return r | z; // a == 0 makes the product, and so r, 0
}

void prepareRoundKeys(const std::uint16_t* keys, RoundKey* round) noexcept {
    for (int j = 0; j < 52; ++j) {
        const std::uint32_t k = keys[j];
        if (j % 6 == 1 || j % 6 == 2) { // additions, in the rounds and the output step
            round[j] = {k, 0};
        } else {
            const std::uint32_t operand = ((k - 1) & 0xFFFF) + 1; // 0 read as 65536
            round[j] = {operand, (1 - operand) & 0xFFFF};         // 65536 * k = -k mod 65537
        }
    }
}

// The multiplicative inverse modulo 65537 (x^65535); 0 (65536) and 1 are their own inverses.
std::uint16_t inverse(std::uint16_t x) noexcept {
    std::uint32_t result = 1, base = x;
    for (std::uint32_t e = 65535; e != 0; e >>= 1) {
        if (e & 1) result = mul(result, base);
        base = mul(base, base);
    }
    return static_cast<std::uint16_t>(result);
}

void expandKey(const std::uint8_t* key, std::uint16_t* ek) noexcept {
    std::uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) {
        hi = (hi << 8) | key[i];
        lo = (lo << 8) | key[8 + i];
    }
    for (int i = 0; i < 52; ++i) {
        if (i != 0 && i % 8 == 0) { // the 128-bit key rotated left by 25 bits
            const std::uint64_t h = (hi << 25) | (lo >> 39);
            lo = (lo << 25) | (hi >> 39);
            hi = h;
        }
        const int w = i % 8;
        const std::uint64_t half = w < 4 ? hi : lo;
        ek[i] = static_cast<std::uint16_t>(half >> (48 - 16 * (w % 4)));
    }
}

void invertKey(const std::uint16_t* ek, std::uint16_t* dk) noexcept {
    auto neg = [](std::uint16_t v) { return static_cast<std::uint16_t>(0x10000 - v); };
    for (int r = 0; r <= 8; ++r) {
        const int base = 48 - 6 * r; // the encryption round whose keys this round undoes
        const bool middle = r != 0 && r != 8;
        dk[6 * r] = inverse(ek[base]);
        dk[6 * r + 1] = neg(ek[base + (middle ? 2 : 1)]);
        dk[6 * r + 2] = neg(ek[base + (middle ? 1 : 2)]);
        dk[6 * r + 3] = inverse(ek[base + 3]);
        if (r < 8) {
            dk[6 * r + 4] = ek[base - 2];
            dk[6 * r + 5] = ek[base - 1];
        }
    }
}

// N blocks side by side, round by round, so the multiplications of different blocks overlap.
// x[0..3] are the four 16-bit words of each block, replaced by the output words.
template <int N, bool Native>
inline void cryptWords(const RoundKey* k, std::uint32_t (&x)[4][N]) noexcept {
    std::uint32_t* x1 = x[0];
    std::uint32_t* x2 = x[1];
    std::uint32_t* x3 = x[2];
    std::uint32_t* x4 = x[3];
#pragma GCC unroll 8
    for (int round = 0; round < 8; ++round, k += 6) {
        for (int n = 0; n < N; ++n) {
            x1[n] = mulKeyWith<true, Native>(x1[n], k[0]);
            x2[n] = (x2[n] + k[1].operand) & 0xFFFF;
            x3[n] = (x3[n] + k[2].operand) & 0xFFFF;
            x4[n] = mulKeyWith<true, Native>(x4[n], k[3]);
            const std::uint32_t s3 = x3[n], s2 = x2[n];
            const std::uint32_t t = mulKeyWith<false, Native>(x1[n] ^ x3[n], k[4]); // only added on
            const std::uint32_t u = mulKeyWith<true, Native>((t + (x2[n] ^ x4[n])) & 0xFFFF, k[5]);
            const std::uint32_t v = (t + u) & 0xFFFF;
            x1[n] ^= u;
            x4[n] ^= v;
            x2[n] = s3 ^ u;
            x3[n] = s2 ^ v;
        }
    }
    for (int n = 0; n < N; ++n) { // the output transformation undoes the last swap
        const std::uint32_t y2 = (x3[n] + k[1].operand) & 0xFFFF;
        x3[n] = (x2[n] + k[2].operand) & 0xFFFF;
        x2[n] = y2;
        x1[n] = mulKeyWith<true, Native>(x1[n], k[0]);
        x4[n] = mulKeyWith<true, Native>(x4[n], k[3]);
    }
}

template <int N, bool Native = false>
inline void cryptN(const RoundKey* k, std::uint8_t* block) noexcept {
    std::uint32_t x[4][N];
    for (int n = 0; n < N; ++n)
        for (int w = 0; w < 4; ++w) x[w][n] = load16be(block + 8 * n + 2 * w);
    cryptWords<N, Native>(k, x);
    std::uint8_t out[8 * N]; // one wide store back: the mode's next load is forwarded from it
    for (int n = 0; n < N; ++n)
        for (int w = 0; w < 4; ++w)
            store16be(out + 8 * n + 2 * w, static_cast<std::uint16_t>(x[w][n]));
    std::memcpy(block, out, sizeof out);
}

template <bool Decrypt> const RoundKey* keys(const void* state) noexcept {
    const auto* s = static_cast<const IdeaState*>(state);
    return Decrypt ? s->decryptRound : s->encryptRound;
}

void encryptBlock(const void* state, std::uint8_t* block) noexcept {
    cryptN<1>(keys<false>(state), block);
}
void decryptBlock(const void* state, std::uint8_t* block) noexcept {
    cryptN<1>(keys<true>(state), block);
}

bool useNative() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    return !portableOnly;
#else
    return false;
#endif
}

// Several blocks at once are bound by throughput, where the compiler's own scheduling of the
// C++ multiplication does better than the fixed sequence.
template <bool Decrypt>
void cryptBlocks(const void* state, std::uint8_t* blocks, std::size_t count) noexcept {
    const RoundKey* k = keys<Decrypt>(state);
    for (; count >= 4; count -= 4, blocks += 32) cryptN<4>(k, blocks);
    for (; count > 0; --count, blocks += 8) cryptN<1>(k, blocks);
}

// CBC encryption chains on the four 16-bit words, so no byte swap sits between one block's
// encryption and the next; results are those of the mode routine.
template <bool Native>
void cbcEncryptWith(const RoundKey* k, std::uint8_t* iv, std::uint8_t* data, int length) noexcept {
    std::uint32_t x[4][1];
    for (int w = 0; w < 4; ++w) x[w][0] = load16be(iv + 2 * w);
    for (; length > 0; data += 8, length -= 8) {
        for (int w = 0; w < 4; ++w) x[w][0] ^= load16be(data + 2 * w);
        cryptWords<1, Native>(k, x);
        for (int w = 0; w < 4; ++w) store16be(data + 2 * w, static_cast<std::uint16_t>(x[w][0]));
    }
    for (int w = 0; w < 4; ++w) store16be(iv + 2 * w, static_cast<std::uint16_t>(x[w][0]));
}

int cbcEncryptWords(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    const RoundKey* k = keys<false>(ctx->algorithmState);
    if (useNative())
        cbcEncryptWith<true>(k, ctx->currentIV, data, length);
    else
        cbcEncryptWith<false>(k, ctx->currentIV, data, length);
    return STATUS_OK;
}

// CFB encryption and OFB over whole blocks, the register kept in the four words likewise.
template <bool Native, bool Ofb>
void feedbackWith(const RoundKey* k, std::uint8_t* reg, std::uint8_t* data,
                  std::size_t blocks) noexcept {
    std::uint32_t x[4][1];
    for (int w = 0; w < 4; ++w) x[w][0] = load16be(reg + 2 * w);
    for (; blocks > 0; --blocks, data += 8) {
        cryptWords<1, Native>(k, x);
        for (int w = 0; w < 4; ++w) {
            const std::uint32_t c = load16be(data + 2 * w) ^ x[w][0];
            store16be(data + 2 * w, static_cast<std::uint16_t>(c));
            if (!Ofb) x[w][0] = c;
        }
    }
    for (int w = 0; w < 4; ++w) store16be(reg + 2 * w, static_cast<std::uint16_t>(x[w][0]));
}

template <bool Ofb>
void feedbackWords(const void* state, std::uint8_t* reg, std::uint8_t* data,
                   std::size_t blocks) noexcept {
    const RoundKey* k = keys<false>(state);
    if (useNative())
        feedbackWith<true, Ofb>(k, reg, data, blocks);
    else
        feedbackWith<false, Ofb>(k, reg, data, blocks);
}

int initEx(ContextRecord* ctx, const void*) {
    if (ctx->algorithmState != nullptr || ctx->hashState != nullptr) return STATUS_INITED;
    if (int status = secureAlloc(&ctx->algorithmState, sizeof(IdeaState)); status < 0)
        return status;
    ctx->algorithmStateSize = sizeof(IdeaState);
    return STATUS_OK;
}

int init(ContextRecord* ctx) {
    return initEx(ctx, nullptr);
}

// Bytes 0 to 15 of the key field whatever the key length: a shorter key is extended by the
// bytes after it, which are zero unless the context once held a longer key.
int initKey(ContextRecord* ctx) {
    auto* s = static_cast<IdeaState*>(ctx->algorithmState);
    expandKey(ctx->key, s->encryptKeys);
    invertKey(s->encryptKeys, s->decryptKeys);
    prepareRoundKeys(s->encryptKeys, s->encryptRound);
    prepareRoundKeys(s->decryptKeys, s->decryptRound);
    return STATUS_OK;
}

// The designers' example, six more plaintexts under its key, then four other keys: the classic
// published IDEA known-answer set.
// clang-format off
constexpr BlockKnownAnswer selfTestCases[] = {
    {{0x00,0x01,0x00,0x02,0x00,0x03,0x00,0x04,0x00,0x05,0x00,0x06,0x00,0x07,0x00,0x08},
     {0x00,0x00,0x00,0x01,0x00,0x02,0x00,0x03}, {0x11,0xFB,0xED,0x2B,0x01,0x98,0x6D,0xE5}},
    {{0x00,0x01,0x00,0x02,0x00,0x03,0x00,0x04,0x00,0x05,0x00,0x06,0x00,0x07,0x00,0x08},
     {0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08}, {0x54,0x0E,0x5F,0xEA,0x18,0xC2,0xF8,0xB1}},
    {{0x00,0x01,0x00,0x02,0x00,0x03,0x00,0x04,0x00,0x05,0x00,0x06,0x00,0x07,0x00,0x08},
     {0x00,0x19,0x32,0x4B,0x64,0x7D,0x96,0xAF}, {0x9F,0x0A,0x0A,0xB6,0xE1,0x0C,0xED,0x78}},
    {{0x00,0x01,0x00,0x02,0x00,0x03,0x00,0x04,0x00,0x05,0x00,0x06,0x00,0x07,0x00,0x08},
     {0xF5,0x20,0x2D,0x5B,0x9C,0x67,0x1B,0x08}, {0xCF,0x18,0xFD,0x73,0x55,0xE2,0xC5,0xC5}},
    {{0x00,0x01,0x00,0x02,0x00,0x03,0x00,0x04,0x00,0x05,0x00,0x06,0x00,0x07,0x00,0x08},
     {0xFA,0xE6,0xD2,0xBE,0xAA,0x96,0x82,0x6E}, {0x85,0xDF,0x52,0x00,0x56,0x08,0x19,0x3D}},
    {{0x00,0x01,0x00,0x02,0x00,0x03,0x00,0x04,0x00,0x05,0x00,0x06,0x00,0x07,0x00,0x08},
     {0x0A,0x14,0x1E,0x28,0x32,0x3C,0x46,0x50}, {0x2F,0x7D,0xE7,0x50,0x21,0x2F,0xB7,0x34}},
    {{0x00,0x01,0x00,0x02,0x00,0x03,0x00,0x04,0x00,0x05,0x00,0x06,0x00,0x07,0x00,0x08},
     {0x05,0x0A,0x0F,0x14,0x19,0x1E,0x23,0x28}, {0x7B,0x73,0x14,0x92,0x5D,0xE5,0x9C,0x09}},
    {{0x00,0x05,0x00,0x0A,0x00,0x0F,0x00,0x14,0x00,0x19,0x00,0x1E,0x00,0x23,0x00,0x28},
     {0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08}, {0x3E,0xC0,0x47,0x80,0xBE,0xFF,0x6E,0x20}},
    {{0x3A,0x98,0x4E,0x20,0x00,0x19,0x5D,0xB3,0x2E,0xE5,0x01,0xC8,0xC4,0x7C,0xEA,0x60},
     {0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08}, {0x97,0xBC,0xD8,0x20,0x07,0x80,0xDA,0x86}},
    {{0x00,0x64,0x00,0xC8,0x01,0x2C,0x01,0x90,0x01,0xF4,0x02,0x58,0x02,0xBC,0x03,0x20},
     {0x05,0x32,0x0A,0x64,0x14,0xC8,0x19,0xFA}, {0x65,0xBE,0x87,0xE7,0xA2,0x53,0x8A,0xED}},
    {{0x9D,0x40,0x75,0xC1,0x03,0xBC,0x32,0x2A,0xFB,0x03,0xE7,0xBE,0x6A,0xB3,0x00,0x06},
     {0x08,0x08,0x08,0x08,0x08,0x08,0x08,0x08}, {0xF5,0xDB,0x1A,0xC4,0x5E,0x5E,0xF9,0xF9}},
};
// clang-format on

int selfTest() {
    return blockSelfTest<IdeaState, encryptBlock>(
        selfTestCases, [](IdeaState* s, const BlockKnownAnswer& t) {
            expandKey(t.key, s->encryptKeys);
            prepareRoundKeys(s->encryptKeys, s->encryptRound);
            return STATUS_OK;
        });
}

constexpr AlgorithmCapability common = {.algorithm = ALGO_IDEA,
                                        .algorithmName = "IDEA",
                                        .minKeySize = 5,
                                        .keySize = 16,
                                        .maxKeySize = 16,
                                        .minIVSize = 4,
                                        .ivSize = 8,
                                        .maxIVSize = 8,
                                        .selfTest = selfTest,
                                        .init = init,
                                        .initEx = initEx,
                                        .end = endAlgorithmState,
                                        .initKey = initKey};

constexpr CipherRows rows = [] {
    CipherRows r =
        blockCipherRows<encryptBlock, decryptBlock, cryptBlocks<false>, cryptBlocks<true>>(common,
                                                                                           1);
    modeRow(r, MODE_CBC).encrypt = cbcEncryptWords;
    modeRow(r, MODE_CFB).encrypt = feedbackBlocks<encryptBlock, feedbackWords<false>, false>;
    modeRow(r, MODE_OFB).encrypt = modeRow(r, MODE_OFB).decrypt =
        feedbackBlocks<encryptBlock, feedbackWords<true>, true>;
    return r;
}();

} // namespace

bool setIdeaPortable(bool portable) noexcept {
    const bool previous = portableOnly;
    portableOnly = portable;
    return previous;
}

extern const RowSet ideaRows;
constinit const RowSet ideaRows = {rows.data(), static_cast<int>(rows.size())};
