// ciphers/safer.cpp: SAFER K-64, K-128, SK-64 and SK-128: key expansion, block functions,
// self-test and the capability rows.
//
// SAFER's nonlinear layer is a table lookup (EXP, LOG) indexed by key-dependent bytes by design;
// the one-block functions cannot make those lookups independent of the secret. The 64-block
// vector passes (safer_avx512.cpp) look up through register permutations, with no memory index.
#include "ciphers/ciphers.h"
#include "ciphers/ciphers_testing.h"
#include "ciphers/modes.h"

#include <bit>

// The 64-block vector passes (safer_avx512.cpp).
void saferBlocksAvx512(const std::uint8_t* key, int rounds, bool decrypt, const std::uint8_t* exp,
                       const std::uint8_t* log, std::uint8_t* blocks) noexcept;

namespace {

constexpr int maxRounds = 13;

// The expanded key: the rounds byte, K1, then two 8-byte subkeys per round.
struct SaferState {
    std::uint8_t rounds;
    std::uint8_t key[8 + 16 * maxRounds];
};
static_assert(sizeof(SaferState) == saferStateSize);

// EXP[x] = 45^x mod 257 (256 stored as 0), LOG its inverse: the cipher's published tables,
// generated here rather than typed in.
struct Tables {
    std::uint8_t exp[256], log[256];
    constexpr Tables() : exp(), log() {
        unsigned x = 1;
        for (int i = 0; i < 256; ++i) {
            exp[i] = static_cast<std::uint8_t>(x & 0xFF);
            log[x & 0xFF] = static_cast<std::uint8_t>(i);
            x = x * 45 % 257;
        }
    }
};
constexpr Tables tables;
static_assert(tables.exp[128] == 0 && tables.log[0] == 128 && tables.exp[1] == 45);

constexpr std::uint8_t rotl(std::uint8_t x, int n) {
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

// The designer's schedule for two 8-byte halves; with equal halves it is the 64-bit form.
void expandKey(SaferState* s, const std::uint8_t* first, const std::uint8_t* second, int rounds,
               bool strengthened) noexcept {
    if (rounds > maxRounds) rounds = maxRounds;
    s->rounds = static_cast<std::uint8_t>(rounds);
    Wiped<9> a, b;
    a.bytes[8] = b.bytes[8] = 0;
    std::uint8_t* out = s->key;
    for (int j = 0; j < 8; ++j) {
        a.bytes[8] ^= a.bytes[j] = rotl(first[j], 5);
        b.bytes[8] ^= b.bytes[j] = second[j];
        *out++ = second[j];
    }
    for (int i = 1; i <= rounds; ++i) {
        for (int j = 0; j < 9; ++j) {
            a.bytes[j] = rotl(a.bytes[j], 6);
            b.bytes[j] = rotl(b.bytes[j], 6);
        }
        for (int j = 0; j < 8; ++j)
            *out++ = static_cast<std::uint8_t>(
                (strengthened ? a.bytes[(j + 2 * i - 1) % 9] : a.bytes[j]) +
                tables.exp[tables.exp[(18 * i + j + 1) & 0xFF]]);
        for (int j = 0; j < 8; ++j)
            *out++ =
                static_cast<std::uint8_t>((strengthened ? b.bytes[(j + 2 * i) % 9] : b.bytes[j]) +
                                          tables.exp[tables.exp[(18 * i + j + 10) & 0xFF]]);
    }
}

using u8 = std::uint8_t;

inline u8 EXP(unsigned x) noexcept {
    return tables.exp[x & 0xFF];
}
inline u8 LOG(unsigned x) noexcept {
    return tables.log[x & 0xFF];
}

// The two-point pseudo-Hadamard transform (2x + y, x + y) and its inverse, modulo 256.
#define PHT(x, y)                                                                                  \
    {                                                                                              \
        y = static_cast<u8>(y + x);                                                                \
        x = static_cast<u8>(x + y);                                                                \
    }
// An empty barrier that makes the compiler hold the eight bytes as they are. Without it, it
// merges the three inverse layers into one reassociated expression that runs out of registers
// and spills on x86-64; decryption is about a fifth faster with it.
#if defined(__GNUC__)
#define SAFER_LAYER_BARRIER()                                                                      \
    __asm__("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e), "+r"(f), "+r"(g), "+r"(h))
#else
#define SAFER_LAYER_BARRIER()
#endif
#define IPHT(x, y)                                                                                 \
    {                                                                                              \
        x = static_cast<u8>(x - y);                                                                \
        y = static_cast<u8>(y - x);                                                                \
    }

// The eight result bytes in one 64-bit store: the mode routines read the block back as one
// 64-bit word at once (CBC and CFB feed it to the next block), and only a store of the same
// width forwards to that load; narrower stores would stall every chained block.
inline void storeBlock(std::uint8_t* block, u8 a, u8 b, u8 c, u8 d, u8 e, u8 f, u8 g,
                       u8 h) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t v = std::uint64_t{a} | std::uint64_t{b} << 8 | std::uint64_t{c} << 16 |
                                std::uint64_t{d} << 24 | std::uint64_t{e} << 32 |
                                std::uint64_t{f} << 40 | std::uint64_t{g} << 48 |
                                std::uint64_t{h} << 56;
        std::memcpy(block, &v, 8);
    } else {
        block[0] = a, block[1] = b, block[2] = c, block[3] = d;
        block[4] = e, block[5] = f, block[6] = g, block[7] = h;
    }
}

void portableEncryptBlock(const void* state, std::uint8_t* block) noexcept {
    const auto* s = static_cast<const SaferState*>(state);
    const u8* k = s->key;
    u8 a = block[0], b = block[1], c = block[2], d = block[3], e = block[4], f = block[5],
       g = block[6], h = block[7], t;
    for (unsigned r = s->rounds; r > 0; --r, k += 16) {
        a ^= k[0], b += k[1], c += k[2], d ^= k[3], e ^= k[4], f += k[5], g += k[6], h ^= k[7];
        a = static_cast<u8>(EXP(a) + k[8]), b = static_cast<u8>(LOG(b) ^ k[9]);
        c = static_cast<u8>(LOG(c) ^ k[10]), d = static_cast<u8>(EXP(d) + k[11]);
        e = static_cast<u8>(EXP(e) + k[12]), f = static_cast<u8>(LOG(f) ^ k[13]);
        g = static_cast<u8>(LOG(g) ^ k[14]), h = static_cast<u8>(EXP(h) + k[15]);
        PHT(a, b) PHT(c, d) PHT(e, f) PHT(g, h);
        PHT(a, c) PHT(e, g) PHT(b, d) PHT(f, h);
        PHT(a, e) PHT(b, f) PHT(c, g) PHT(d, h);
        t = b, b = e, e = c, c = t, t = d, d = f, f = g, g = t; // the published byte permutation
    }
    a ^= k[0], b += k[1], c += k[2], d ^= k[3], e ^= k[4], f += k[5], g += k[6], h ^= k[7];
    storeBlock(block, a, b, c, d, e, f, g, h);
}

bool portableOnly = false; // test switch: the C++ rounds on every host

#if defined(__x86_64__) && defined(__GNUC__)
// EXP then LOG in one table, so one base register serves both.
struct JoinedTables {
    std::uint8_t bytes[512];
    constexpr JoinedTables() : bytes() {
        for (int i = 0; i < 256; ++i) {
            bytes[i] = tables.exp[i];
            bytes[256 + i] = tables.log[i];
        }
    }
};
alignas(64) constexpr JoinedTables joined;

// clang-format off
// One round over the lanes in positions a..h. Byte arithmetic keeps every lane register below
// 256, so it indexes the table as it is; the table loads clear the upper bits again.
#define SAFER_ROUND(a, b, c, d, e, f, g, h)                                                        \
    "xorb 0(%[k]), %b[" #a "]\n\t"                                                                 \
    "addb 1(%[k]), %b[" #b "]\n\t"                                                                 \
    "addb 2(%[k]), %b[" #c "]\n\t"                                                                 \
    "xorb 3(%[k]), %b[" #d "]\n\t"                                                                 \
    "xorb 4(%[k]), %b[" #e "]\n\t"                                                                 \
    "addb 5(%[k]), %b[" #f "]\n\t"                                                                 \
    "addb 6(%[k]), %b[" #g "]\n\t"                                                                 \
    "xorb 7(%[k]), %b[" #h "]\n\t"                                                                 \
    "movzbl (%[T],%q[" #a "]), %k[" #a "]\n\t"                                                     \
    "movzbl 256(%[T],%q[" #b "]), %k[" #b "]\n\t"                                                  \
    "movzbl 256(%[T],%q[" #c "]), %k[" #c "]\n\t"                                                  \
    "movzbl (%[T],%q[" #d "]), %k[" #d "]\n\t"                                                     \
    "movzbl (%[T],%q[" #e "]), %k[" #e "]\n\t"                                                     \
    "movzbl 256(%[T],%q[" #f "]), %k[" #f "]\n\t"                                                  \
    "movzbl 256(%[T],%q[" #g "]), %k[" #g "]\n\t"                                                  \
    "movzbl (%[T],%q[" #h "]), %k[" #h "]\n\t"                                                     \
    "addb 8(%[k]), %b[" #a "]\n\t"                                                                 \
    "xorb 9(%[k]), %b[" #b "]\n\t"                                                                 \
    "xorb 10(%[k]), %b[" #c "]\n\t"                                                                \
    "addb 11(%[k]), %b[" #d "]\n\t"                                                                \
    "addb 12(%[k]), %b[" #e "]\n\t"                                                                \
    "xorb 13(%[k]), %b[" #f "]\n\t"                                                                \
    "xorb 14(%[k]), %b[" #g "]\n\t"                                                                \
    "addb 15(%[k]), %b[" #h "]\n\t"                                                                \
    SAFER_PHT(a, b) SAFER_PHT(c, d) SAFER_PHT(e, f) SAFER_PHT(g, h)                                \
    SAFER_PHT(a, c) SAFER_PHT(e, g) SAFER_PHT(b, d) SAFER_PHT(f, h)                                \
    SAFER_PHT(a, e) SAFER_PHT(b, f) SAFER_PHT(c, g) SAFER_PHT(d, h)                                \
    "addq $16, %[k]\n\t"
#define SAFER_PHT(x, y) "addb %b[" #x "], %b[" #y "]\n\t" "addb %b[" #y "], %b[" #x "]\n\t"
// clang-format on

// The byte permutation after each round is a renaming of the lane registers; it has order 3, so
// three rounds restore the names, and an exit after one or two rounds moves the lanes back.
// Inlined into the mode loops so that CFB and OFB keep their register out of memory.
[[gnu::always_inline]] inline void encryptBlock(const void* state, std::uint8_t* block) noexcept {
    if (portableOnly) return portableEncryptBlock(state, block);
    const auto* s = static_cast<const SaferState*>(state);
    const u8* k = s->key;
    std::uint64_t rounds = s->rounds;
    std::uint64_t a = block[0], b = block[1], c = block[2], d = block[3], e = block[4],
                  f = block[5], g = block[6], h = block[7], t = 0;
    // clang-format off
    __asm__("testq %[r], %[r]\n\t"
            "jz 5f\n\t"
            "1:\n\t"
            SAFER_ROUND(a, b, c, d, e, f, g, h) "decq %[r]\n\t" "jz 3f\n\t"
            SAFER_ROUND(a, e, b, f, c, g, d, h) "decq %[r]\n\t" "jz 2f\n\t"
            SAFER_ROUND(a, c, e, g, b, d, f, h) "decq %[r]\n\t" "jnz 1b\n\t"
            "jmp 5f\n\t"
            "2:\n\t" // two rounds into a pass: b..g sit in c, e, g, b, d, f
            "movq %[b], %[t]\n\t" "movq %[c], %[b]\n\t" "movq %[e], %[c]\n\t" "movq %[t], %[e]\n\t"
            "movq %[d], %[t]\n\t" "movq %[g], %[d]\n\t" "movq %[f], %[g]\n\t" "movq %[t], %[f]\n\t"
            "jmp 5f\n\t"
            "3:\n\t" // one round into a pass: b..g sit in e, b, f, c, g, d
            "movq %[b], %[t]\n\t" "movq %[e], %[b]\n\t" "movq %[c], %[e]\n\t" "movq %[t], %[c]\n\t"
            "movq %[d], %[t]\n\t" "movq %[f], %[d]\n\t" "movq %[g], %[f]\n\t" "movq %[t], %[g]\n\t"
            "5:\n\t"
            : [a] "+r"(a), [b] "+r"(b), [c] "+r"(c), [d] "+r"(d), [e] "+r"(e), [f] "+r"(f),
              [g] "+r"(g), [h] "+r"(h), [t] "+r"(t), [k] "+r"(k), [r] "+r"(rounds)
            : [T] "r"(joined.bytes)
            : "cc", "memory");
    // clang-format on
    a ^= k[0], b += k[1], c += k[2], d ^= k[3], e ^= k[4], f += k[5], g += k[6], h ^= k[7];
    storeBlock(block, static_cast<u8>(a), static_cast<u8>(b), static_cast<u8>(c),
               static_cast<u8>(d), static_cast<u8>(e), static_cast<u8>(f), static_cast<u8>(g),
               static_cast<u8>(h));
}
#undef SAFER_ROUND
#undef SAFER_PHT
#else
void encryptBlock(const void* state, std::uint8_t* block) noexcept {
    portableEncryptBlock(state, block);
}
#endif

void decryptBlock(const void* state, std::uint8_t* block) noexcept {
    const auto* s = static_cast<const SaferState*>(state);
    const unsigned rounds = s->rounds;
    const u8* k = s->key + 16 * rounds; // the output transformation's subkey
    u8 a = block[0], b = block[1], c = block[2], d = block[3], e = block[4], f = block[5],
       g = block[6], h = block[7], t;
    a ^= k[0], b -= k[1], c -= k[2], d ^= k[3], e ^= k[4], f -= k[5], g -= k[6], h ^= k[7];
    for (unsigned r = rounds; r > 0; --r) {
        k -= 16;
        t = e, e = b, b = c, c = t, t = f, f = d, d = g, g = t;
        IPHT(a, e) IPHT(b, f) IPHT(c, g) IPHT(d, h);
        SAFER_LAYER_BARRIER();
        IPHT(a, c) IPHT(e, g) IPHT(b, d) IPHT(f, h);
        SAFER_LAYER_BARRIER();
        IPHT(a, b) IPHT(c, d) IPHT(e, f) IPHT(g, h);
        SAFER_LAYER_BARRIER();
        a -= k[8], b ^= k[9], c ^= k[10], d -= k[11], e -= k[12], f ^= k[13], g ^= k[14];
        h -= k[15];
        a = static_cast<u8>(LOG(a) ^ k[0]), b = static_cast<u8>(EXP(b) - k[1]);
        c = static_cast<u8>(EXP(c) - k[2]), d = static_cast<u8>(LOG(d) ^ k[3]);
        e = static_cast<u8>(LOG(e) ^ k[4]), f = static_cast<u8>(EXP(f) - k[5]);
        g = static_cast<u8>(EXP(g) - k[6]), h = static_cast<u8>(LOG(h) ^ k[7]);
    }
    storeBlock(block, a, b, c, d, e, f, g, h);
}

#undef PHT
#undef IPHT
#undef SAFER_LAYER_BARRIER

// Default rounds: SK-64 8, K-64 6, K-128 and SK-128 10.
int defaultRounds(int keyLength, bool strengthened) noexcept {
    if (keyLength <= 8) return strengthened ? 8 : 6;
    return 10;
}

// SK known answers: two 64-bit keys at 6 rounds, three 128-bit keys at 10 rounds, each
// computed with this key expansion and block function and checked against an independent
// SAFER SK implementation.
struct KnownAnswer {
    std::uint8_t key[16];
    int keyLength, rounds;
    std::uint8_t plain[8], cipher[8];
};
constexpr KnownAnswer knownAnswers[] = {
    {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00},
     8,
     6,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
     {0x5F, 0xCE, 0x9B, 0xA2, 0x05, 0x84, 0x38, 0xC7}},
    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00},
     8,
     6,
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     {0x03, 0x28, 0x08, 0xC9, 0x0E, 0xE7, 0xAB, 0x7F}},
    {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
      0x01},
     16,
     10,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
     {0x4F, 0x81, 0xB2, 0x9C, 0x3C, 0x0D, 0xAC, 0x4C}},
    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00},
     16,
     10,
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     {0x45, 0xC6, 0xE5, 0xF6, 0x99, 0x43, 0x58, 0x52}},
    {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
      0x0F},
     16,
     10,
     {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88},
     {0x2B, 0x30, 0x44, 0x69, 0x6F, 0xD0, 0xC0, 0x59}},
};

int selfTest() {
    return blockSelfTest<SaferState, encryptBlock>(
        knownAnswers, [](SaferState* s, const KnownAnswer& v) {
            const std::uint8_t* second = v.keyLength == 8 ? v.key : v.key + 8;
            expandKey(s, v.key, second, v.rounds, true);
            return STATUS_OK;
        });
}

int initEx(ContextRecord* ctx, const void* parameter) {
    std::int32_t values[2];
    std::memcpy(values, parameter, sizeof values);
    if (!validSaferCount(values[1])) return STATUS_BAD_ARG4;
    return initVariantContext(ctx, parameter, sizeof(SaferState));
}

int init(ContextRecord* ctx) {
    constexpr std::int32_t defaults[2] = {-1, -1};
    return initEx(ctx, defaults);
}

int initKey(ContextRecord* ctx) {
    std::uint8_t flag = 0;
    const int count = getVariantParameters(ctx, &flag);
    // unreachable through the accessors, which refuse such counts; kept so that no path can
    // expand a key with a meaningless round count
    if (!validSaferCount(count)) return STATUS_BAD_ARG4;
    const bool strengthened = flag != 0;
    const int rounds = count == -1 ? defaultRounds(ctx->keyLength, strengthened) : count;
    if (ctx->keyLength <= 8) std::memcpy(keyForWrite(ctx, 16) + 8, ctx->key, 8);
    expandKey(static_cast<SaferState*>(ctx->algorithmState), ctx->key, ctx->key + 8, rounds,
              strengthened);
    return STATUS_OK;
}

int getKeySize(ContextRecord* ctx) {
    return ctx->keyLength >= 1 && ctx->keyLength <= 8 ? 8 : 16;
}

constexpr AlgorithmCapability common = {.algorithm = ALGO_SAFER,
                                        .algorithmName = "SAFER",
                                        .minKeySize = 5,
                                        .keySize = 8,
                                        .maxKeySize = 16,
                                        .minIVSize = 4,
                                        .ivSize = 8,
                                        .maxIVSize = 8,
                                        .selfTest = selfTest,
                                        .init = init,
                                        .initEx = initEx,
                                        .end = endCipherState,
                                        .initKey = initKey,
                                        .getKeySize = getKeySize};

// Whether the 64-block vector passes may run: checked once, on first use.
bool useVector() noexcept {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi");
    }();
    return have && !portableOnly;
#else
    return false;
#endif
}

constexpr std::size_t kPassBlocks = 64;

// The multi-block primitive: whole passes of 64 blocks where the processor has the vector
// instructions, the rest (and everything elsewhere) one block at a time.
template <bool Decrypt>
void cryptBlocks(const void* state, std::uint8_t* blocks, std::size_t count) noexcept {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    if (count >= kPassBlocks && useVector()) {
        const auto* s = static_cast<const SaferState*>(state);
        for (; count >= kPassBlocks; count -= kPassBlocks, blocks += 8 * kPassBlocks)
            saferBlocksAvx512(s->key, s->rounds, Decrypt, tables.exp, tables.log, blocks);
    }
#endif
    for (; count > 0; --count, blocks += 8) (Decrypt ? decryptBlock : encryptBlock)(state, blocks);
}

// ECB, and CBC, CFB and PCBC decryption over the primitive, in chunks of a whole pass.
constexpr CipherRows makeRows() {
    CipherRows r =
        blockCipherRows<encryptBlock, decryptBlock, cryptBlocks<false>, cryptBlocks<true>>(
            common, /*feedbackBlockSize=*/1);
    modeRow(r, MODE_CBC).decrypt = cbcDecryptBlocks<cryptBlocks<true>, 8, kPassBlocks>;
    modeRow(r, MODE_CFB).decrypt =
        cfbDecryptBlocks<encryptBlock, cryptBlocks<false>, 8, kPassBlocks>;
    modeRow(r, MODE_PCBC).decrypt = pcbcDecryptBlocks<cryptBlocks<true>, 8, kPassBlocks>;
    return r;
}
constexpr CipherRows saferRowArray = makeRows();

} // namespace

extern const RowSet saferRows;
constinit const RowSet saferRows = {saferRowArray.data(), static_cast<int>(saferRowArray.size())};

void saferExpandKey(void* state, const std::uint8_t* first, const std::uint8_t* second, int rounds,
                    bool strengthened) noexcept {
    expandKey(static_cast<SaferState*>(state), first, second, rounds, strengthened);
}
void saferEncryptBlock(const void* state, std::uint8_t* block) noexcept {
    encryptBlock(state, block);
}
bool setSaferPortable(bool portable) noexcept {
    const bool previous = portableOnly;
    portableOnly = portable;
    return previous;
}
void saferDecryptBlock(const void* state, std::uint8_t* block) noexcept {
    decryptBlock(state, block);
}
