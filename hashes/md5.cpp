// hashes/md5.cpp: MD5 (RFC 1321) and its row.
#include "hashes.h"

namespace {

// n must be 1 to 31, because a shift by the full 32 bits is undefined; the rounds use 4 to 23. For
// example, rol(0x12345678, 4) is 0x23456781.
inline std::uint32_t rol(std::uint32_t x, int n) noexcept {
    // Unsigned operands matter here: the right shift fills with zeros, so the two halves never
    // overlap and the OR joins them exactly.
    return (x << n) | (x >> (32 - n));
}

// Each boolean function is arranged so that the newest chaining word (b) enters last: the parts
// that depend only on c and d start while b is still being computed.
#define STEP_F(a, b, c, d, i, k, s)                                                                \
    a += x[i] + k + (d ^ (b & (c ^ d)));                                                           \
    a = rol(a, s) + b;
// d chooses: where its bit is 1 the result takes b, where it is 0 it takes c. The two terms can
// never have the same bit set, so adding them one after the other equals ORing them, and that is
// what lets b wait for a second statement.
#define STEP_G(a, b, c, d, i, k, s)                                                                \
    a += x[i] + k + (c & ~d);                                                                      \
    a += b & d;                                                                                    \
    a = rol(a, s) + b;
// Bitwise parity: the result bit is 1 when an odd number of b, c and d are 1. XOR groups from the
// left, so c ^ d is formed before b is needed.
#define STEP_H(a, b, c, d, i, k, s)                                                                \
    a += x[i] + k + (c ^ d ^ b);                                                                   \
    a = rol(a, s) + b;
// Where d is 1 this gives c ^ b; where d is 0 the OR is already 1, so b has no effect and c comes
// out inverted. For example, b=0, c=1, d=1 gives 1, while b=0, c=1, d=0 gives 0.
#define STEP_I(a, b, c, d, i, k, s)                                                                \
    a += x[i] + k + (c ^ (b | ~d));                                                                \
    a = rol(a, s) + b;

// Runs 64 steps in four groups of sixteen, changing a to d in place. Each group reads all sixteen
// words of x once: in order, then from word 1 in strides of 5, from word 5 in strides of 3, and
// from word 0 in strides of 7, all modulo 16. The second group thus starts 1, 6, 11, 0. Each
// constant belongs to its step, so a step cannot be moved without changing the digest. Adding the
// incoming chaining words back is left to the caller.
inline void md5Rounds(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                      const std::uint32_t* x) noexcept {
    // clang-format off
    STEP_F(a, b, c, d, 0, 0xD76AA478u, 7) STEP_F(d, a, b, c, 1, 0xE8C7B756u, 12)
    STEP_F(c, d, a, b, 2, 0x242070DBu, 17) STEP_F(b, c, d, a, 3, 0xC1BDCEEEu, 22)
    STEP_F(a, b, c, d, 4, 0xF57C0FAFu, 7) STEP_F(d, a, b, c, 5, 0x4787C62Au, 12)
    STEP_F(c, d, a, b, 6, 0xA8304613u, 17) STEP_F(b, c, d, a, 7, 0xFD469501u, 22)
    STEP_F(a, b, c, d, 8, 0x698098D8u, 7) STEP_F(d, a, b, c, 9, 0x8B44F7AFu, 12)
    STEP_F(c, d, a, b, 10, 0xFFFF5BB1u, 17) STEP_F(b, c, d, a, 11, 0x895CD7BEu, 22)
    STEP_F(a, b, c, d, 12, 0x6B901122u, 7) STEP_F(d, a, b, c, 13, 0xFD987193u, 12)
    STEP_F(c, d, a, b, 14, 0xA679438Eu, 17) STEP_F(b, c, d, a, 15, 0x49B40821u, 22)
    STEP_G(a, b, c, d, 1, 0xF61E2562u, 5) STEP_G(d, a, b, c, 6, 0xC040B340u, 9)
    STEP_G(c, d, a, b, 11, 0x265E5A51u, 14) STEP_G(b, c, d, a, 0, 0xE9B6C7AAu, 20)
    STEP_G(a, b, c, d, 5, 0xD62F105Du, 5) STEP_G(d, a, b, c, 10, 0x02441453u, 9)
    STEP_G(c, d, a, b, 15, 0xD8A1E681u, 14) STEP_G(b, c, d, a, 4, 0xE7D3FBC8u, 20)
    STEP_G(a, b, c, d, 9, 0x21E1CDE6u, 5) STEP_G(d, a, b, c, 14, 0xC33707D6u, 9)
    STEP_G(c, d, a, b, 3, 0xF4D50D87u, 14) STEP_G(b, c, d, a, 8, 0x455A14EDu, 20)
    STEP_G(a, b, c, d, 13, 0xA9E3E905u, 5) STEP_G(d, a, b, c, 2, 0xFCEFA3F8u, 9)
    STEP_G(c, d, a, b, 7, 0x676F02D9u, 14) STEP_G(b, c, d, a, 12, 0x8D2A4C8Au, 20)
    STEP_H(a, b, c, d, 5, 0xFFFA3942u, 4) STEP_H(d, a, b, c, 8, 0x8771F681u, 11)
    STEP_H(c, d, a, b, 11, 0x6D9D6122u, 16) STEP_H(b, c, d, a, 14, 0xFDE5380Cu, 23)
    STEP_H(a, b, c, d, 1, 0xA4BEEA44u, 4) STEP_H(d, a, b, c, 4, 0x4BDECFA9u, 11)
    STEP_H(c, d, a, b, 7, 0xF6BB4B60u, 16) STEP_H(b, c, d, a, 10, 0xBEBFBC70u, 23)
    STEP_H(a, b, c, d, 13, 0x289B7EC6u, 4) STEP_H(d, a, b, c, 0, 0xEAA127FAu, 11)
    STEP_H(c, d, a, b, 3, 0xD4EF3085u, 16) STEP_H(b, c, d, a, 6, 0x04881D05u, 23)
    STEP_H(a, b, c, d, 9, 0xD9D4D039u, 4) STEP_H(d, a, b, c, 12, 0xE6DB99E5u, 11)
    STEP_H(c, d, a, b, 15, 0x1FA27CF8u, 16) STEP_H(b, c, d, a, 2, 0xC4AC5665u, 23)
    STEP_I(a, b, c, d, 0, 0xF4292244u, 6) STEP_I(d, a, b, c, 7, 0x432AFF97u, 10)
    STEP_I(c, d, a, b, 14, 0xAB9423A7u, 15) STEP_I(b, c, d, a, 5, 0xFC93A039u, 21)
    STEP_I(a, b, c, d, 12, 0x655B59C3u, 6) STEP_I(d, a, b, c, 3, 0x8F0CCC92u, 10)
    STEP_I(c, d, a, b, 10, 0xFFEFF47Du, 15) STEP_I(b, c, d, a, 1, 0x85845DD1u, 21)
    STEP_I(a, b, c, d, 8, 0x6FA87E4Fu, 6) STEP_I(d, a, b, c, 15, 0xFE2CE6E0u, 10)
    STEP_I(c, d, a, b, 6, 0xA3014314u, 15) STEP_I(b, c, d, a, 13, 0x4E0811A1u, 21)
    STEP_I(a, b, c, d, 4, 0xF7537E82u, 6) STEP_I(d, a, b, c, 11, 0xBD3AF235u, 10)
    STEP_I(c, d, a, b, 2, 0x2AD7D2BBu, 15) STEP_I(b, c, d, a, 9, 0xEB86D391u, 21)
    // clang-format on
}

#undef STEP_F
#undef STEP_G
#undef STEP_H
#undef STEP_I

using Md5Hash = hashing::MdHash<hashing::mdBlocks<md5Rounds>>;

// The test suite of RFC 1321.
constexpr const char* const* kSuite = hashing::kRfcSuite;

// Each digest belongs to the message at the same index of the shared suite. The MD4 table uses
// that suite too, so changing its order would break both self-tests.
constexpr hashing::KnownAnswer answers[] = {{kSuite[0], "D41D8CD98F00B204E9800998ECF8427E"},
                                            {kSuite[1], "0CC175B9C0F1B6A831C399E269772661"},
                                            {kSuite[2], "900150983CD24FB0D6963F7D28E17F72"},
                                            {kSuite[3], "F96B697D7CB7938D525A2F31AAF161D0"},
                                            {kSuite[4], "C3FCD3D76192E4007DFB496CCA67E13B"},
                                            {kSuite[5], "D174AB98D277D9F5A5611C2C9F419D9F"},
                                            {kSuite[6], "57EDF4A22BE3C955AC49DA2E2107B67A"}};

// Goes through the same oneCall instantiation that md5OneCall forwards to, so the known answers
// exercise that path and not a separate test routine. The result is handed on unchanged as the
// row's status.
int selfTest() {
    return hashing::runKnownAnswers(hashing::oneCall<Md5Hash>, 16, answers, 7);
}

// Built at compile time; selfTest is passed as a function, not called here.
constexpr AlgorithmCapability md5RowArray[] = {
    hashing::hashRow<Md5Hash>(ALGO_MD5, "MD5", selfTest)};

} // namespace

namespace hashing {
// Has the same parameter list as the hash functions that cryptHashBuffer calls through a pointer,
// while the hash type itself stays private to this file.
void md5OneCall(void* state, void* output, const void* input, int length, int mode) noexcept {
    oneCall<Md5Hash>(state, output, input, length, mode);
}
} // namespace hashing

// constinit makes the compiler reject any run-time initialisation, so code running during start-up
// in another file cannot see this set half built. The 1 is the number of rows in md5RowArray and
// must grow with it.
constinit const RowSet md5Rows = {md5RowArray, 1};
