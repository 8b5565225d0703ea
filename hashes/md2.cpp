// hashes/md2.cpp: MD2 (RFC 1319) and its row.
#include "hashes.h"

namespace {

// PI_SUBST of RFC 1319: a permutation of 0..255 built from the digits of pi.
// clang-format off
constexpr std::uint8_t PI_SUBST[256] = {
     41,  46,  67, 201, 162, 216, 124,   1,  61,  54,  84, 161, 236, 240,   6,  19,
     98, 167,   5, 243, 192, 199, 115, 140, 152, 147,  43, 217, 188,  76, 130, 202,
     30, 155,  87,  60, 253, 212, 224,  22, 103,  66, 111,  24, 138,  23, 229,  18,
    190,  78, 196, 214, 218, 158, 222,  73, 160, 251, 245, 142, 187,  47, 238, 122,
    169, 104, 121, 145,  21, 178,   7,  63, 148, 194,  16, 137,  11,  34,  95,  33,
    128, 127,  93, 154,  90, 144,  50,  39,  53,  62, 204, 231, 191, 247, 151,   3,
    255,  25,  48, 179,  72, 165, 181, 209, 215,  94, 146,  42, 172,  86, 170, 198,
     79, 184,  56, 210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116,   4, 241,
     69, 157, 112,  89, 100, 113, 135,  32, 134,  91, 207, 101, 230,  45, 168,   2,
     27,  96,  37, 173, 174, 176, 185, 246,  28,  70,  97, 105,  52,  64, 126,  15,
     85,  71, 163,  35, 221,  81, 175,  58, 195,  92, 249, 206, 186, 197, 234,  38,
     44,  83,  13, 110, 133,  40, 132,   9, 211, 223, 205, 244,  65, 129,  77,  82,
    106, 220,  55, 200, 108, 193, 171, 250,  36, 225, 123,   8,  12, 189, 177,  74,
    120, 136, 149, 139, 227,  99, 232, 109, 233, 203, 213, 254,  59,   0,  29,  57,
    242, 239, 183,  14, 102,  88, 208, 228, 166, 119, 114, 248, 235, 117,  75,  10,
     49,  68,  80, 180, 143, 237,  31,  26, 219, 153, 141,  51, 159,  17, 131,  20,
};
// clang-format on

// Keeps the compiler from folding a load into the chain as a byte-wide memory operation, which
// adds a store-to-load round trip (or a zero-extension) to every step.
inline void opaque(std::uint32_t& v) noexcept {
#if defined(__GNUC__)
    asm("" : "+r"(v));
#endif
}

// One 16-byte block: 18 rounds over the 48-byte work area, and the checksum update. The rounds
// are one serial chain through t (a lookup and an exclusive-or per byte); the inner loop is
// unrolled and t kept as a zero-extended word, so nothing else joins that chain.
void md2Block(Md2State* s, const std::uint8_t* m) noexcept {
    const std::uint8_t* S = PI_SUBST;
    std::uint8_t x[48];
    for (int j = 0; j < 16; ++j) {
        x[j] = s->state[j];
        x[16 + j] = m[j];
        x[32 + j] = static_cast<std::uint8_t>(s->state[j] ^ m[j]);
    }
    std::uint32_t t = 0;
    for (std::uint32_t j = 0; j < 18; ++j) {
#pragma GCC unroll 48
        for (int k = 0; k < 48; ++k) {
            std::uint32_t v = x[k]; // loaded ahead of the chain
            opaque(v);
            t = S[t] ^ v;
            x[k] = static_cast<std::uint8_t>(t);
        }
        t = (t + j) & 0xFF;
    }
    std::memcpy(s->state, x, 16);
    std::uint32_t l = s->checksum[15];
    for (int j = 0; j < 16; ++j) {
        l = S[m[j] ^ l] ^ s->checksum[j];
        s->checksum[j] = static_cast<std::uint8_t>(l);
    }
}

struct Md2Hash {
    using State = Md2State;
    static constexpr int digestSize = 16;
    static void init(State* s) noexcept { std::memset(s, 0, sizeof *s); }
    static void absorb(State* s, const std::uint8_t* in, std::size_t n) noexcept {
        const std::size_t held = static_cast<std::size_t>(s->count);
        s->count = static_cast<int>((held + n) % 16);
        if (held > 0) {
            const std::size_t room = 16 - held;
            if (n < room) {
                std::memcpy(s->buffer + held, in, n);
                return;
            }
            std::memcpy(s->buffer + held, in, room);
            md2Block(s, s->buffer);
            in += room;
            n -= room;
        }
        for (; n >= 16; in += 16, n -= 16) md2Block(s, in);
        if (n > 0) std::memcpy(s->buffer, in, n);
    }
    // Pad with 16 - count bytes of that value (a whole block of 16 when count is 0), then hash
    // the checksum as a last block.
    static void finalise(State* s) noexcept {
        const int pad = 16 - s->count;
        std::memset(s->buffer + s->count, pad, static_cast<std::size_t>(pad));
        md2Block(s, s->buffer);
        Wiped<16> checksum;
        std::memcpy(checksum.bytes, s->checksum, 16);
        md2Block(s, checksum.bytes);
        s->count = 0;
        s->finished = 1;
    }
    static void digest(const State* s, std::uint8_t* out) noexcept {
        std::memcpy(out, s->state, 16);
    }
};

// The test suite of RFC 1319, in the RFC's order.
constexpr hashing::KnownAnswer answers[] = {
    {"", "8350E5A3E24C153DF2275C9F80692773"},
    {"a", "32EC01EC4A6DAC72C0AB96FB34C0B5D1"},
    {"abc", "DA853B0D3F88D99B30283A69E6DED6BB"},
    {"message digest", "AB4F496BFB2A530B219FF33031FE06B0"},
    {"abcdefghijklmnopqrstuvwxyz", "4E8DDFF3650292AB5A4108C3AA47940B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "DA33DEF2A42DF13975352846C30338CD"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "D5976F79D83D3A0DC9806C3C66F3EFD8"}};

int selfTest() {
    return hashing::runKnownAnswers(hashing::oneCall<Md2Hash>, 16, answers, 7);
}

constexpr AlgorithmCapability md2RowArray[] = {
    hashing::hashRow<Md2Hash>(ALGO_MD2, "MD2", selfTest)};

} // namespace

namespace hashing {
void md2OneCall(void* state, void* output, const void* input, int length, int mode) noexcept {
    oneCall<Md2Hash>(state, output, input, length, mode);
}
} // namespace hashing

constinit const RowSet md2Rows = {md2RowArray, 1};
