// hashes/md4.cpp: MD4 (RFC 1320) and its row.
#include "hashes.h"

namespace {

// n must stay within 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit
// word. The steps below pass 3 to 19. For example, rol(0x80000001, 3) joins 0x00000008 and
// 0x00000004 into 0x0000000C.
inline std::uint32_t rol(std::uint32_t x, int n) noexcept {
    return (x << n) | (x >> (32 - n));
}

// A bitwise choice without a branch: where b has a 1 the result takes c's bit, elsewhere d's. With
// b=1, c=0, d=1, c ^ d is 1, the AND keeps it, and the last XOR gives 0, which is c. The macro
// expands to two bare statements and reads x from the enclosing function.
#define STEP_F(a, b, c, d, i, s)                                                                   \
    a += x[i] + (d ^ (b & (c ^ d)));                                                               \
    a = rol(a, s);
// Bitwise majority of b, c and d. The two terms never have the same bit set, since c & d needs
// equal bits and c ^ d needs different ones, so the plain + cannot carry between them.
#define STEP_G(a, b, c, d, i, s)                                                                   \
    a += x[i] + 0x5A827999u + ((c & d) + (b & (c ^ d)));                                           \
    a = rol(a, s);
#define STEP_H(a, b, c, d, i, s)                                                                   \
    a += x[i] + 0x6ED9EBA1u + (c ^ d ^ b);                                                         \
    a = rol(a, s);

// Updates the four chaining words in place over 48 steps. The arguments rotate instead of the
// values, and after four steps each name has its first role again. Every step reads the word the
// step before it wrote, so the order is fixed. The incoming words are not added back here, so the
// caller must keep a copy for that addition. x must hold sixteen decoded words.
inline void md4Rounds(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                      const std::uint32_t* x) noexcept {
    // Word orders and shifts of RFC 1320's three rounds.
    // clang-format off
    STEP_F(a, b, c, d, 0, 3) STEP_F(d, a, b, c, 1, 7)
    STEP_F(c, d, a, b, 2, 11) STEP_F(b, c, d, a, 3, 19)
    STEP_F(a, b, c, d, 4, 3) STEP_F(d, a, b, c, 5, 7)
    STEP_F(c, d, a, b, 6, 11) STEP_F(b, c, d, a, 7, 19)
    STEP_F(a, b, c, d, 8, 3) STEP_F(d, a, b, c, 9, 7)
    STEP_F(c, d, a, b, 10, 11) STEP_F(b, c, d, a, 11, 19)
    STEP_F(a, b, c, d, 12, 3) STEP_F(d, a, b, c, 13, 7)
    STEP_F(c, d, a, b, 14, 11) STEP_F(b, c, d, a, 15, 19)
    STEP_G(a, b, c, d, 0, 3) STEP_G(d, a, b, c, 4, 5)
    STEP_G(c, d, a, b, 8, 9) STEP_G(b, c, d, a, 12, 13)
    STEP_G(a, b, c, d, 1, 3) STEP_G(d, a, b, c, 5, 5)
    STEP_G(c, d, a, b, 9, 9) STEP_G(b, c, d, a, 13, 13)
    STEP_G(a, b, c, d, 2, 3) STEP_G(d, a, b, c, 6, 5)
    STEP_G(c, d, a, b, 10, 9) STEP_G(b, c, d, a, 14, 13)
    STEP_G(a, b, c, d, 3, 3) STEP_G(d, a, b, c, 7, 5)
    STEP_G(c, d, a, b, 11, 9) STEP_G(b, c, d, a, 15, 13)
    STEP_H(a, b, c, d, 0, 3) STEP_H(d, a, b, c, 8, 9)
    STEP_H(c, d, a, b, 4, 11) STEP_H(b, c, d, a, 12, 15)
    STEP_H(a, b, c, d, 2, 3) STEP_H(d, a, b, c, 10, 9)
    STEP_H(c, d, a, b, 6, 11) STEP_H(b, c, d, a, 14, 15)
    STEP_H(a, b, c, d, 1, 3) STEP_H(d, a, b, c, 9, 9)
    STEP_H(c, d, a, b, 5, 11) STEP_H(b, c, d, a, 13, 15)
    STEP_H(a, b, c, d, 3, 3) STEP_H(d, a, b, c, 11, 9)
    STEP_H(c, d, a, b, 7, 11) STEP_H(b, c, d, a, 15, 15)
    // clang-format on
}

#undef STEP_F
#undef STEP_G
#undef STEP_H

using Md4Hash = hashing::MdHash<hashing::mdBlocks<md4Rounds>>;

// The test suite of RFC 1320.
constexpr const char* const* kSuite = hashing::kRfcSuite;

constexpr hashing::KnownAnswer answers[] = {{kSuite[0], "31D6CFE0D16AE931B73C59D7E0C089C0"},
                                            {kSuite[1], "BDE52CB31DE33E46245E05FBDBD6FB24"},
                                            {kSuite[2], "A448017AAF21D8525FC10AE87AA6729D"},
                                            {kSuite[3], "D9130A8164549FE818874806E1C7014B"},
                                            {kSuite[4], "D79E1C308AA5BBCDEEA8ED63DF412DA9"},
                                            {kSuite[5], "043F8582F241DB351CE627E153E7F0E4"},
                                            {kSuite[6], "E33B4DDC9C38F2199C3E7B164FCC0536"}};

int selfTest() {
    // 16 is the digest size in bytes, matching the 32 hex digits of each answer. 7 is the length
    // of the table written by hand, so it has to change together with answers.
    return hashing::runKnownAnswers(hashing::oneCall<Md4Hash>, 16, answers, 7);
}

constexpr AlgorithmCapability md4RowArray[] = {
    hashing::hashRow<Md4Hash>(ALGO_MD4, "MD4", selfTest)};

} // namespace

namespace hashing {
// Md4Hash is local to this file, so this plain function gives other files a way to reach it.
void md4OneCall(void* state, void* output, const void* input, int length, int mode) noexcept {
    oneCall<Md4Hash>(state, output, input, length, mode);
}
} // namespace hashing

constinit const RowSet md4Rows = {md4RowArray, 1};
