// ciphers/rc2.cpp: RC2 (1024 effective key bits) block primitive, key expansion and rows.
//
// The mashing rounds index the expanded key with data bits and the key expansion indexes
// PITABLE with key bytes: the algorithm is built that way, so neither is constant-time.
#include "ciphers.h"
#include "core/memory.h"
#include "modes.h"

namespace {

// Encrypts and decrypts 8-byte blocks with RC2 and offers the cipher to the library as a table of
// mode rows. A context is first given its state by initEx, then initKey expands the key into 64
// words, which the block functions only read. Single blocks and groups of four run through the
// same templates, and decryption walks the key words and the steps of each round backwards. The
// self-test bypasses the context and expands its keys straight into a state.
struct Rc2State {
    std::uint32_t K[64]; // 16-bit words in 32-bit slots
};

// The permutation of RFC 2268, derived there from the digits of pi.
// clang-format off
constexpr std::uint8_t PITABLE[256] = {
    0xD9, 0x78, 0xF9, 0xC4, 0x19, 0xDD, 0xB5, 0xED, 0x28, 0xE9, 0xFD, 0x79, 0x4A, 0xA0, 0xD8, 0x9D,
    0xC6, 0x7E, 0x37, 0x83, 0x2B, 0x76, 0x53, 0x8E, 0x62, 0x4C, 0x64, 0x88, 0x44, 0x8B, 0xFB, 0xA2,
    0x17, 0x9A, 0x59, 0xF5, 0x87, 0xB3, 0x4F, 0x13, 0x61, 0x45, 0x6D, 0x8D, 0x09, 0x81, 0x7D, 0x32,
    0xBD, 0x8F, 0x40, 0xEB, 0x86, 0xB7, 0x7B, 0x0B, 0xF0, 0x95, 0x21, 0x22, 0x5C, 0x6B, 0x4E, 0x82,
    0x54, 0xD6, 0x65, 0x93, 0xCE, 0x60, 0xB2, 0x1C, 0x73, 0x56, 0xC0, 0x14, 0xA7, 0x8C, 0xF1, 0xDC,
    0x12, 0x75, 0xCA, 0x1F, 0x3B, 0xBE, 0xE4, 0xD1, 0x42, 0x3D, 0xD4, 0x30, 0xA3, 0x3C, 0xB6, 0x26,
    0x6F, 0xBF, 0x0E, 0xDA, 0x46, 0x69, 0x07, 0x57, 0x27, 0xF2, 0x1D, 0x9B, 0xBC, 0x94, 0x43, 0x03,
    0xF8, 0x11, 0xC7, 0xF6, 0x90, 0xEF, 0x3E, 0xE7, 0x06, 0xC3, 0xD5, 0x2F, 0xC8, 0x66, 0x1E, 0xD7,
    0x08, 0xE8, 0xEA, 0xDE, 0x80, 0x52, 0xEE, 0xF7, 0x84, 0xAA, 0x72, 0xAC, 0x35, 0x4D, 0x6A, 0x2A,
    0x96, 0x1A, 0xD2, 0x71, 0x5A, 0x15, 0x49, 0x74, 0x4B, 0x9F, 0xD0, 0x5E, 0x04, 0x18, 0xA4, 0xEC,
    0xC2, 0xE0, 0x41, 0x6E, 0x0F, 0x51, 0xCB, 0xCC, 0x24, 0x91, 0xAF, 0x50, 0xA1, 0xF4, 0x70, 0x39,
    0x99, 0x7C, 0x3A, 0x85, 0x23, 0xB8, 0xB4, 0x7A, 0xFC, 0x02, 0x36, 0x5B, 0x25, 0x55, 0x97, 0x31,
    0x2D, 0x5D, 0xFA, 0x98, 0xE3, 0x8A, 0x92, 0xAE, 0x05, 0xDF, 0x29, 0x10, 0x67, 0x6C, 0xBA, 0xC9,
    0xD3, 0x00, 0xE6, 0xCF, 0xE1, 0x9E, 0xA8, 0x2C, 0x63, 0x16, 0x01, 0x3F, 0x58, 0xE2, 0x89, 0xA9,
    0x0D, 0x38, 0x34, 0x1B, 0xAB, 0x33, 0xFF, 0xB0, 0xBB, 0x48, 0x0C, 0x5F, 0xB9, 0xB1, 0xCD, 0x2E,
    0xC5, 0xF3, 0xDB, 0x47, 0xE5, 0xA5, 0x9C, 0x77, 0x0A, 0xA6, 0x20, 0x68, 0xFE, 0x7F, 0xC1, 0xAD,
};
// clang-format on

void expandKey(const std::uint8_t* key, int length, Rc2State* s) noexcept {
    Wiped<128> l;
    // The length has to lie in 1..128: a longer key would overrun the buffer, and with an empty
    // one the loop below would read before its start.
    std::memcpy(l.bytes, key, static_cast<std::size_t>(length));
    // Each new byte depends on the one before it and the one a key length back: with a 16-byte
    // key, byte 16 comes from bytes 15 and 0, byte 17 from bytes 16 and 1. A 128-byte key fills
    // the buffer and skips the loop.
    for (int i = length; i < 128; ++i)
        l.bytes[i] = PITABLE[(l.bytes[i - 1] + l.bytes[i - length]) & 0xFF];
    // This has to follow the loop, which still uses the unsubstituted byte 0 for the first byte
    // after the key.
    l.bytes[0] = PITABLE[l.bytes[0]]; // 1024 effective bits: the reduction loop runs zero times
    // Byte pairs become words with the low byte first: 0x12, 0x34 gives 0x3412.
    for (int i = 0; i < 64; ++i)
        s->K[i] = l.bytes[2 * i] | (std::uint32_t{l.bytes[2 * i + 1]} << 8);
}

using Word = std::uint16_t;

// The operand is promoted to int, so bits shifted past bit 15 survive until the cast drops them:
// 0x8001 rotated by 1 is 0x10003 before the cast and 0x0003 after it. The shift has to stay in
// 1..15; the rounds use 1, 2, 3 and 5.
inline Word rol16(Word x, int s) noexcept {
    return static_cast<Word>((x << s) | (x >> (16 - s)));
}
// Undoes rol16 for the same s: 0x0003 rotated by 1 gives back 0x8001.
inline Word ror16(Word x, int s) noexcept {
    return static_cast<Word>((x >> s) | (x << (16 - s)));
}
// (c & a) + (~c & b): the bits are disjoint, so the sum is the bitwise choice of a or b by c.
inline Word choose(Word c, Word a, Word b) noexcept {
    // Where a bit of c is 1, the inner XOR turns b into a; where it is 0, b stays. With c =
    // 0x00FF, a = 0x1234 and b = 0xABCD the result is 0xAB34.
    return static_cast<Word>(b ^ (c & (a ^ b)));
}

// A block as four 16-bit words, least significant byte first, read and written as two 32-bit
// words so that the mode loops' 8-byte accesses stay single loads and stores.
template <int N> inline void load(const std::uint8_t* block, Word (&r)[N][4]) noexcept {
    for (int n = 0; n < N; ++n)
        for (int h = 0; h < 2; ++h) {
            // Bytes 01 23 45 67 load as 0x67452301, which splits into the words 0x2301 and 0x6745.
            const std::uint32_t w = load32le(block + 8 * n + 4 * h);
            r[n][2 * h] = static_cast<Word>(w);
            r[n][2 * h + 1] = static_cast<Word>(w >> 16);
        }
}
template <int N> inline void store(const Word (&r)[N][4], std::uint8_t* block) noexcept {
    // The words are gathered here first, so the caller's block is overwritten by one copy of 8 * N
    // bytes.
    std::uint8_t out[8 * N];
    for (int n = 0; n < N; ++n)
        for (int h = 0; h < 2; ++h)
            store32le(out + 8 * n + 4 * h, r[n][2 * h] | (std::uint32_t{r[n][2 * h + 1]} << 16));
    std::memcpy(block, out, sizeof out);
}

// N blocks side by side through the mixing and mashing rounds.
template <int N> inline void encryptN(const std::uint32_t* K, std::uint8_t* block) noexcept {
    Word r[N][4];
    load(block, r);
    // One mixing round, using key words j to j + 3. The four lines cannot be reordered: each takes
    // in the words already changed above it, so x[1] sees the new x[0]. The casts keep the sums
    // modulo 2^16.
    auto mix = [&](int j) {
        for (int n = 0; n < N; ++n) {
            Word* x = r[n];
            x[0] = rol16(static_cast<Word>(x[0] + K[j] + choose(x[3], x[2], x[1])), 1);
            x[1] = rol16(static_cast<Word>(x[1] + K[j + 1] + choose(x[0], x[3], x[2])), 2);
            x[2] = rol16(static_cast<Word>(x[2] + K[j + 2] + choose(x[1], x[0], x[3])), 3);
            x[3] = rol16(static_cast<Word>(x[3] + K[j + 3] + choose(x[2], x[1], x[0])), 5);
        }
    };
    // The mask with 63 keeps the index inside the 64 key words. As in mix, each line uses the word
    // updated just before it, while x[0] uses the old x[3].
    auto mash = [&] {
        for (int n = 0; n < N; ++n) {
            Word* x = r[n];
            x[0] = static_cast<Word>(x[0] + K[x[3] & 63]);
            x[1] = static_cast<Word>(x[1] + K[x[0] & 63]);
            x[2] = static_cast<Word>(x[2] + K[x[1] & 63]);
            x[3] = static_cast<Word>(x[3] + K[x[2] & 63]);
        }
    };
    // j runs on across the three groups and mash leaves it alone: 5 + 6 + 5 = 16 mixing rounds of
    // four words use K[0] to K[63] once each, with the mashes after j has reached 20 and 44.
    int j = 0;
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i, j += 4) mix(j);
    mash();
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i, j += 4) mix(j);
    mash();
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i, j += 4) mix(j);
    store(r, block);
}

template <int N> inline void decryptN(const std::uint32_t* K, std::uint8_t* block) noexcept {
    Word r[N][4];
    load(block, r);
    // Undoes mix from x[3] back to x[0], so that each choose sees the same words as it did when
    // encrypting. The differences are taken in int and may be negative; the cast wraps them, so 1
    // - 2 becomes 0xFFFF.
    auto unmix = [&](int j) { // j: the first of the four key words of the round undone
        for (int n = 0; n < N; ++n) {
            Word* x = r[n];
            x[3] = static_cast<Word>(ror16(x[3], 5) - K[j + 3] - choose(x[2], x[1], x[0]));
            x[2] = static_cast<Word>(ror16(x[2], 3) - K[j + 2] - choose(x[1], x[0], x[3]));
            x[1] = static_cast<Word>(ror16(x[1], 2) - K[j + 1] - choose(x[0], x[3], x[2]));
            x[0] = static_cast<Word>(ror16(x[0], 1) - K[j] - choose(x[3], x[2], x[1]));
        }
    };
    // Runs from x[3] down to x[0] because the index word must hold its value from the time of the
    // addition: x[0] was changed using the old x[3], which the first line has restored by then.
    auto unmash = [&] {
        for (int n = 0; n < N; ++n) {
            Word* x = r[n];
            x[3] = static_cast<Word>(x[3] - K[x[2] & 63]);
            x[2] = static_cast<Word>(x[2] - K[x[1] & 63]);
            x[1] = static_cast<Word>(x[1] - K[x[0] & 63]);
            x[0] = static_cast<Word>(x[0] - K[x[3] & 63]);
        }
    };
    // Starts at the last round's key words, 60 to 63, and unmashes after 5 and then 6 rounds,
    // mirroring encryptN. The last round uses j = 0; the -4 left afterwards is not used as an
    // index.
    int j = 60;
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i, j -= 4) unmix(j);
    unmash();
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i, j -= 4) unmix(j);
    unmash();
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i, j -= 4) unmix(j);
    store(r, block);
}

const std::uint32_t* words(const void* state) noexcept {
    return static_cast<const Rc2State*>(state)->K;
}

void encryptBlock(const void* state, std::uint8_t* block) noexcept {
    encryptN<1>(words(state), block);
}
void decryptBlock(const void* state, std::uint8_t* block) noexcept {
    decryptN<1>(words(state), block);
}

// Works in place on independent blocks: a count of 11 makes two groups of four and three single
// blocks, and a count of 0 touches nothing.
void encryptBlocks(const void* state, std::uint8_t* blocks, std::size_t count) noexcept {
    for (; count >= 4; count -= 4, blocks += 32) encryptN<4>(words(state), blocks);
    for (; count > 0; --count, blocks += 8) encryptN<1>(words(state), blocks);
}
// Splits the count in the same way as encryptBlocks.
void decryptBlocks(const void* state, std::uint8_t* blocks, std::size_t count) noexcept {
    for (; count >= 4; count -= 4, blocks += 32) decryptN<4>(words(state), blocks);
    for (; count > 0; --count, blocks += 8) decryptN<1>(words(state), blocks);
}

int initEx(ContextRecord* ctx, const void*) {
    // A second initialization is refused before anything changes, so an existing state and its
    // expanded key stay in place.
    if (ctx->algorithmState != nullptr) return STATUS_INITED;
    if (int status = secureAlloc(&ctx->algorithmState, sizeof(Rc2State)); status < 0) return status;
    // Recorded only once the allocation has succeeded.
    ctx->algorithmStateSize = sizeof(Rc2State);
    return STATUS_OK;
}

int init(ContextRecord* ctx) {
    return initEx(ctx, nullptr);
}

int initKey(ContextRecord* ctx) {
    // Needs the state allocated by initEx, and a key length within the limits in the table below.
    // A new key overwrites all 64 words, so nothing of the previous schedule remains in use.
    expandKey(ctx->key, ctx->keyLength, static_cast<Rc2State*>(ctx->algorithmState));
    return STATUS_OK;
}

// 16-byte keys expanded with 1024 effective bits; the ciphertexts were computed with an
// independent RC2 implementation set to that effective length.
// clang-format off
constexpr BlockKnownAnswer selfTestCases[] = {
    {{0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00},
     {0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00}, {0x1C,0x19,0x8A,0x83,0x8D,0xF0,0x28,0xB7}},
    {{0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF},
     {0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00}, {0x01,0xEF,0xFC,0x8B,0x07,0xB5,0x62,0xEA}},
    {{0x00,0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0A,0x0B,0x0C,0x0D,0x0E,0x0F},
     {0x01,0x23,0x45,0x67,0x89,0xAB,0xCD,0xEF}, {0x19,0x41,0xC8,0x40,0x8F,0x6C,0xEF,0x7A}},
    {{0x88,0xBC,0xA9,0x0E,0x90,0x87,0x5A,0x7F,0x0F,0x79,0xC3,0x84,0x62,0x7B,0xAF,0xB2},
     {0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF}, {0xE7,0x51,0xDB,0xD7,0x3B,0x6F,0xD9,0x2F}},
};
// clang-format on

int selfTest() {
    return blockSelfTest<Rc2State, encryptBlock>(selfTestCases,
                                                 [](Rc2State* s, const BlockKnownAnswer& t) {
                                                     // The length is fixed at 16 here, as the known
                                                     // answers hold for that key length.
                                                     expandKey(t.key, 16, s);
                                                     return STATUS_OK;
                                                 });
}

// The largest key size equals the 128-byte buffer in expandKey, and the smallest keeps its loop
// from reading before the buffer. Change these limits and that function together.
constexpr AlgorithmCapability common = {.algorithm = ALGO_RC2,
                                        .algorithmName = "RC2",
                                        .minKeySize = 5,
                                        .keySize = 16,
                                        .maxKeySize = 128,
                                        .minIVSize = 4,
                                        .ivSize = 8,
                                        .maxIVSize = 8,
                                        .selfTest = selfTest,
                                        .init = init,
                                        .initEx = initEx,
                                        .end = endAlgorithmState,
                                        .initKey = initKey};

constexpr CipherRows rows =
    blockCipherRows<encryptBlock, decryptBlock, encryptBlocks, decryptBlocks>(common, 1);

} // namespace

// A const object at namespace scope has internal linkage by default; this declaration gives the
// definition below external linkage, so other sources can refer to it.
extern const RowSet rc2Rows;
constinit const RowSet rc2Rows = {rows.data(), static_cast<int>(rows.size())};
