// hashes/ripemd160.cpp: RIPEMD-160 (as published by its designers) and its row.
#include "hashes.h"

namespace {

// Hashes 64-byte blocks into five 32-bit words by running two separate 80-step lines over the same
// message words and merging both into the chaining value. The step macros supply the round
// functions, and ripemd160Blocks applies them in one order on the left line and in reverse order
// on the right. Ripemd160Hash joins this compression to the shared buffering and padding helpers.
// The self-test, the table row and the one-call function all use that type. A message passes
// through init, absorb, finalise and digest, in that order.
inline std::uint32_t rol(std::uint32_t x, int n) noexcept {
    return (x << n) | (x >> (32 - n));
}

// One step of either line; the two lines are independent, so they are written side by side and
// the CPU runs them in parallel.
#define STEP(a, b, c, d, e, f, i, s, k)                                                            \
    a += (f) + x[i] + k;                                                                           \
    a = rol(a, s) + e;                                                                             \
    c = rol(c, 10);
// The function is handed to STEP as text and read in its first statement, before c is rotated by
// 10, so it sees the unrotated c. This round adds no constant, hence 0u.
#define F1(a, b, c, d, e, i, s) STEP(a, b, c, d, e, b ^ c ^ d, i, s, 0u)
// Choice by b: set bits take c, clear bits take d. For b=1100, c=1010, d=0110 that is 0110 ^ (1100
// & 1100) = 1010.
#define F2K(a, b, c, d, e, i, s, k) STEP(a, b, c, d, e, d ^ (b & (c ^ d)), i, s, k)
// For b=1100, c=1010, d=0110 the or is 1100 | 0101 = 1101, and the exclusive-or with d gives 1011.
#define F3K(a, b, c, d, e, i, s, k) STEP(a, b, c, d, e, (b | ~c) ^ d, i, s, k)
// Choice by d: set bits take b, clear bits take c. The two masks cannot overlap, so the plus never
// carries: b=1100, c=1010, d=0110 gives 0100 + 1000 = 1100.
#define F4K(a, b, c, d, e, i, s, k) STEP(a, b, c, d, e, (b & d) + (c & ~d), i, s, k)
// For b=1100, c=1010, d=0110 the or is 1010 | 1001 = 1011, and the exclusive-or with b gives 0111.
#define F5K(a, b, c, d, e, i, s, k) STEP(a, b, c, d, e, b ^ (c | ~d), i, s, k)
#define F5(a, b, c, d, e, i, s) STEP(a, b, c, d, e, b ^ (c | ~d), i, s, 0u)

// Consumes 64 * blocks bytes from data, and none when blocks is zero. The left line takes its
// functions in the order F1, F2K, F3K, F4K, F5K and the right line in the reverse order, sixteen
// steps each. Argument names move one place per step; since 80 is a multiple of five, the names
// are back in their first roles when the lines are merged.
void ripemd160Blocks(Ripemd160State* st, const std::uint8_t* data, std::size_t blocks) noexcept {
    std::uint32_t h0 = st->H0, h1 = st->H1, h2 = st->H2, h3 = st->H3, h4 = st->H4;
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t x[16];
        // Both lines read this one array and neither changes it; they differ in the order in which
        // they pick words. Words are little-endian, so bytes 61 62 63 80 give 0x80636261.
        for (int i = 0; i < 16; ++i) x[i] = load32le(data + 4 * i);
        std::uint32_t al = h0, bl = h1, cl = h2, dl = h3, el = h4;
        // The right line starts from the same chaining value as the left, and the two do not meet
        // until the merge after step 80.
        std::uint32_t ar = h0, br = h1, cr = h2, dr = h3, er = h4;
        // Left line, right line: word selection, shifts and constants of the designers' paper.
        // clang-format off
        F1(al, bl, cl, dl, el, 0, 11) F5K(ar, br, cr, dr, er, 5, 8, 0x50A28BE6u)
        F1(el, al, bl, cl, dl, 1, 14) F5K(er, ar, br, cr, dr, 14, 9, 0x50A28BE6u)
        F1(dl, el, al, bl, cl, 2, 15) F5K(dr, er, ar, br, cr, 7, 9, 0x50A28BE6u)
        F1(cl, dl, el, al, bl, 3, 12) F5K(cr, dr, er, ar, br, 0, 11, 0x50A28BE6u)
        F1(bl, cl, dl, el, al, 4, 5) F5K(br, cr, dr, er, ar, 9, 13, 0x50A28BE6u)
        F1(al, bl, cl, dl, el, 5, 8) F5K(ar, br, cr, dr, er, 2, 15, 0x50A28BE6u)
        F1(el, al, bl, cl, dl, 6, 7) F5K(er, ar, br, cr, dr, 11, 15, 0x50A28BE6u)
        F1(dl, el, al, bl, cl, 7, 9) F5K(dr, er, ar, br, cr, 4, 5, 0x50A28BE6u)
        F1(cl, dl, el, al, bl, 8, 11) F5K(cr, dr, er, ar, br, 13, 7, 0x50A28BE6u)
        F1(bl, cl, dl, el, al, 9, 13) F5K(br, cr, dr, er, ar, 6, 7, 0x50A28BE6u)
        F1(al, bl, cl, dl, el, 10, 14) F5K(ar, br, cr, dr, er, 15, 8, 0x50A28BE6u)
        F1(el, al, bl, cl, dl, 11, 15) F5K(er, ar, br, cr, dr, 8, 11, 0x50A28BE6u)
        F1(dl, el, al, bl, cl, 12, 6) F5K(dr, er, ar, br, cr, 1, 14, 0x50A28BE6u)
        F1(cl, dl, el, al, bl, 13, 7) F5K(cr, dr, er, ar, br, 10, 14, 0x50A28BE6u)
        F1(bl, cl, dl, el, al, 14, 9) F5K(br, cr, dr, er, ar, 3, 12, 0x50A28BE6u)
        F1(al, bl, cl, dl, el, 15, 8) F5K(ar, br, cr, dr, er, 12, 6, 0x50A28BE6u)
        F2K(el, al, bl, cl, dl, 7, 7, 0x5A827999u) F4K(er, ar, br, cr, dr, 6, 9, 0x5C4DD124u)
        F2K(dl, el, al, bl, cl, 4, 6, 0x5A827999u) F4K(dr, er, ar, br, cr, 11, 13, 0x5C4DD124u)
        F2K(cl, dl, el, al, bl, 13, 8, 0x5A827999u) F4K(cr, dr, er, ar, br, 3, 15, 0x5C4DD124u)
        F2K(bl, cl, dl, el, al, 1, 13, 0x5A827999u) F4K(br, cr, dr, er, ar, 7, 7, 0x5C4DD124u)
        F2K(al, bl, cl, dl, el, 10, 11, 0x5A827999u) F4K(ar, br, cr, dr, er, 0, 12, 0x5C4DD124u)
        F2K(el, al, bl, cl, dl, 6, 9, 0x5A827999u) F4K(er, ar, br, cr, dr, 13, 8, 0x5C4DD124u)
        F2K(dl, el, al, bl, cl, 15, 7, 0x5A827999u) F4K(dr, er, ar, br, cr, 5, 9, 0x5C4DD124u)
        F2K(cl, dl, el, al, bl, 3, 15, 0x5A827999u) F4K(cr, dr, er, ar, br, 10, 11, 0x5C4DD124u)
        F2K(bl, cl, dl, el, al, 12, 7, 0x5A827999u) F4K(br, cr, dr, er, ar, 14, 7, 0x5C4DD124u)
        F2K(al, bl, cl, dl, el, 0, 12, 0x5A827999u) F4K(ar, br, cr, dr, er, 15, 7, 0x5C4DD124u)
        F2K(el, al, bl, cl, dl, 9, 15, 0x5A827999u) F4K(er, ar, br, cr, dr, 8, 12, 0x5C4DD124u)
        F2K(dl, el, al, bl, cl, 5, 9, 0x5A827999u) F4K(dr, er, ar, br, cr, 12, 7, 0x5C4DD124u)
        F2K(cl, dl, el, al, bl, 2, 11, 0x5A827999u) F4K(cr, dr, er, ar, br, 4, 6, 0x5C4DD124u)
        F2K(bl, cl, dl, el, al, 14, 7, 0x5A827999u) F4K(br, cr, dr, er, ar, 9, 15, 0x5C4DD124u)
        F2K(al, bl, cl, dl, el, 11, 13, 0x5A827999u) F4K(ar, br, cr, dr, er, 1, 13, 0x5C4DD124u)
        F2K(el, al, bl, cl, dl, 8, 12, 0x5A827999u) F4K(er, ar, br, cr, dr, 2, 11, 0x5C4DD124u)
        F3K(dl, el, al, bl, cl, 3, 11, 0x6ED9EBA1u) F3K(dr, er, ar, br, cr, 15, 9, 0x6D703EF3u)
        F3K(cl, dl, el, al, bl, 10, 13, 0x6ED9EBA1u) F3K(cr, dr, er, ar, br, 5, 7, 0x6D703EF3u)
        F3K(bl, cl, dl, el, al, 14, 6, 0x6ED9EBA1u) F3K(br, cr, dr, er, ar, 1, 15, 0x6D703EF3u)
        F3K(al, bl, cl, dl, el, 4, 7, 0x6ED9EBA1u) F3K(ar, br, cr, dr, er, 3, 11, 0x6D703EF3u)
        F3K(el, al, bl, cl, dl, 9, 14, 0x6ED9EBA1u) F3K(er, ar, br, cr, dr, 7, 8, 0x6D703EF3u)
        F3K(dl, el, al, bl, cl, 15, 9, 0x6ED9EBA1u) F3K(dr, er, ar, br, cr, 14, 6, 0x6D703EF3u)
        F3K(cl, dl, el, al, bl, 8, 13, 0x6ED9EBA1u) F3K(cr, dr, er, ar, br, 6, 6, 0x6D703EF3u)
        F3K(bl, cl, dl, el, al, 1, 15, 0x6ED9EBA1u) F3K(br, cr, dr, er, ar, 9, 14, 0x6D703EF3u)
        F3K(al, bl, cl, dl, el, 2, 14, 0x6ED9EBA1u) F3K(ar, br, cr, dr, er, 11, 12, 0x6D703EF3u)
        F3K(el, al, bl, cl, dl, 7, 8, 0x6ED9EBA1u) F3K(er, ar, br, cr, dr, 8, 13, 0x6D703EF3u)
        F3K(dl, el, al, bl, cl, 0, 13, 0x6ED9EBA1u) F3K(dr, er, ar, br, cr, 12, 5, 0x6D703EF3u)
        F3K(cl, dl, el, al, bl, 6, 6, 0x6ED9EBA1u) F3K(cr, dr, er, ar, br, 2, 14, 0x6D703EF3u)
        F3K(bl, cl, dl, el, al, 13, 5, 0x6ED9EBA1u) F3K(br, cr, dr, er, ar, 10, 13, 0x6D703EF3u)
        F3K(al, bl, cl, dl, el, 11, 12, 0x6ED9EBA1u) F3K(ar, br, cr, dr, er, 0, 13, 0x6D703EF3u)
        F3K(el, al, bl, cl, dl, 5, 7, 0x6ED9EBA1u) F3K(er, ar, br, cr, dr, 4, 7, 0x6D703EF3u)
        F3K(dl, el, al, bl, cl, 12, 5, 0x6ED9EBA1u) F3K(dr, er, ar, br, cr, 13, 5, 0x6D703EF3u)
        F4K(cl, dl, el, al, bl, 1, 11, 0x8F1BBCDCu) F2K(cr, dr, er, ar, br, 8, 15, 0x7A6D76E9u)
        F4K(bl, cl, dl, el, al, 9, 12, 0x8F1BBCDCu) F2K(br, cr, dr, er, ar, 6, 5, 0x7A6D76E9u)
        F4K(al, bl, cl, dl, el, 11, 14, 0x8F1BBCDCu) F2K(ar, br, cr, dr, er, 4, 8, 0x7A6D76E9u)
        F4K(el, al, bl, cl, dl, 10, 15, 0x8F1BBCDCu) F2K(er, ar, br, cr, dr, 1, 11, 0x7A6D76E9u)
        F4K(dl, el, al, bl, cl, 0, 14, 0x8F1BBCDCu) F2K(dr, er, ar, br, cr, 3, 14, 0x7A6D76E9u)
        F4K(cl, dl, el, al, bl, 8, 15, 0x8F1BBCDCu) F2K(cr, dr, er, ar, br, 11, 14, 0x7A6D76E9u)
        F4K(bl, cl, dl, el, al, 12, 9, 0x8F1BBCDCu) F2K(br, cr, dr, er, ar, 15, 6, 0x7A6D76E9u)
        F4K(al, bl, cl, dl, el, 4, 8, 0x8F1BBCDCu) F2K(ar, br, cr, dr, er, 0, 14, 0x7A6D76E9u)
        F4K(el, al, bl, cl, dl, 13, 9, 0x8F1BBCDCu) F2K(er, ar, br, cr, dr, 5, 6, 0x7A6D76E9u)
        F4K(dl, el, al, bl, cl, 3, 14, 0x8F1BBCDCu) F2K(dr, er, ar, br, cr, 12, 9, 0x7A6D76E9u)
        F4K(cl, dl, el, al, bl, 7, 5, 0x8F1BBCDCu) F2K(cr, dr, er, ar, br, 2, 12, 0x7A6D76E9u)
        F4K(bl, cl, dl, el, al, 15, 6, 0x8F1BBCDCu) F2K(br, cr, dr, er, ar, 13, 9, 0x7A6D76E9u)
        F4K(al, bl, cl, dl, el, 14, 8, 0x8F1BBCDCu) F2K(ar, br, cr, dr, er, 9, 12, 0x7A6D76E9u)
        F4K(el, al, bl, cl, dl, 5, 6, 0x8F1BBCDCu) F2K(er, ar, br, cr, dr, 7, 5, 0x7A6D76E9u)
        F4K(dl, el, al, bl, cl, 6, 5, 0x8F1BBCDCu) F2K(dr, er, ar, br, cr, 10, 15, 0x7A6D76E9u)
        F4K(cl, dl, el, al, bl, 2, 12, 0x8F1BBCDCu) F2K(cr, dr, er, ar, br, 14, 8, 0x7A6D76E9u)
        F5K(bl, cl, dl, el, al, 4, 9, 0xA953FD4Eu) F1(br, cr, dr, er, ar, 12, 8)
        F5K(al, bl, cl, dl, el, 0, 15, 0xA953FD4Eu) F1(ar, br, cr, dr, er, 15, 5)
        F5K(el, al, bl, cl, dl, 5, 5, 0xA953FD4Eu) F1(er, ar, br, cr, dr, 10, 12)
        F5K(dl, el, al, bl, cl, 9, 11, 0xA953FD4Eu) F1(dr, er, ar, br, cr, 4, 9)
        F5K(cl, dl, el, al, bl, 7, 6, 0xA953FD4Eu) F1(cr, dr, er, ar, br, 1, 12)
        F5K(bl, cl, dl, el, al, 12, 8, 0xA953FD4Eu) F1(br, cr, dr, er, ar, 5, 5)
        F5K(al, bl, cl, dl, el, 2, 13, 0xA953FD4Eu) F1(ar, br, cr, dr, er, 8, 14)
        F5K(el, al, bl, cl, dl, 10, 12, 0xA953FD4Eu) F1(er, ar, br, cr, dr, 7, 6)
        F5K(dl, el, al, bl, cl, 14, 5, 0xA953FD4Eu) F1(dr, er, ar, br, cr, 6, 8)
        F5K(cl, dl, el, al, bl, 1, 12, 0xA953FD4Eu) F1(cr, dr, er, ar, br, 2, 13)
        F5K(bl, cl, dl, el, al, 3, 13, 0xA953FD4Eu) F1(br, cr, dr, er, ar, 13, 6)
        F5K(al, bl, cl, dl, el, 8, 14, 0xA953FD4Eu) F1(ar, br, cr, dr, er, 14, 5)
        F5K(el, al, bl, cl, dl, 11, 11, 0xA953FD4Eu) F1(er, ar, br, cr, dr, 0, 15)
        F5K(dl, el, al, bl, cl, 6, 8, 0xA953FD4Eu) F1(dr, er, ar, br, cr, 3, 13)
        F5K(cl, dl, el, al, bl, 15, 5, 0xA953FD4Eu) F1(cr, dr, er, ar, br, 9, 11)
        F5K(bl, cl, dl, el, al, 13, 6, 0xA953FD4Eu) F1(br, cr, dr, er, ar, 11, 11)
            // clang-format on
            const std::uint32_t t = h1 + cl + dr;
        // New word i is old word i+1 plus left word i+2 plus right word i+3, indexes modulo 5. For
        // i=1 that is h2, dl (3) and er (4). Going upwards means each sum reads an old word that
        // has not been overwritten yet.
        h1 = h2 + dl + er;
        h2 = h3 + el + ar;
        h3 = h4 + al + br;
        h4 = h0 + bl + cr;
        // The new h0 waits in t because the line for h4 still needs the old h0; storing it earlier
        // would corrupt h4.
        h0 = t;
    }
    // The chaining words live in locals during the loop and reach the state once, after the last
    // block.
    st->H0 = h0;
    st->H1 = h1;
    st->H2 = h2;
    st->H3 = h3;
    st->H4 = h4;
}

#undef STEP
#undef F1
#undef F2K
#undef F3K
#undef F4K
#undef F5K
#undef F5

// Static functions over a state record that the caller owns; nothing is kept in the type itself.
// Its member names match those of the other hash types here, because the hashing templates such as
// oneCall and hashRow take it as a parameter.
struct Ripemd160Hash {
    using State = Ripemd160State;
    // Five chaining words of four bytes each; digest writes exactly this many bytes.
    static constexpr int digestSize = 20;
    // The named words in ripemd160Blocks come to 128 bytes: 64 for x, 40 for the two lines, 20 for
    // the chaining words and 4 for t. Enlarging those locals means checking this figure again.
    static constexpr std::size_t stackDepth = 512; // a frame of a few hundred bytes
    static void init(State* s) noexcept {
        // Clears the whole record first, so a state used for an earlier message starts afresh; the
        // five chaining words must be set after this, or they would be zeroed.
        std::memset(s, 0, sizeof *s);
        s->H0 = 0x67452301u;
        s->H1 = 0xEFCDAB89u;
        s->H2 = 0x98BADCFEu;
        s->H3 = 0x10325476u;
        s->H4 = 0xC3D2E1F0u;
    }
    static void absorb(State* s, const std::uint8_t* in, std::size_t n) noexcept {
        hashing::absorbBlocks<State, ripemd160Blocks>(s, in, n);
    }
    static void finalise(State* s) noexcept {
        // The last template argument is false here but true for the SHA hashes: RIPEMD-160 ends
        // its padding with the bit length least significant byte first, SHA with the most
        // significant first.
        hashing::finaliseBlocks<State, ripemd160Blocks, false>(s);
    }
    static void digest(const State* s, std::uint8_t* out) noexcept {
        // Output is little-endian, unlike shaDigest. The empty message's digest starts 9C 11 85
        // A5, so H0 is then 0xA585119C. The state is only read, so the result is the hash only
        // once finalise has run.
        store32le(out, s->H0);
        store32le(out + 4, s->H1);
        store32le(out + 8, s->H2);
        store32le(out + 12, s->H3);
        store32le(out + 16, s->H4);
    }
};

// The designers' test list without the million-"a" entry.
constexpr hashing::KnownAnswer answers[] = {
    {"", "9C1185A5C5E9FC54612808977EE8F548B2258D31"},
    {"a", "0BDC9D2D256B3EE9DAAE347BE6F4DC835A467FFE"},
    {"abc", "8EB208F7E05D987A9B044A8E98C6B087F15A0BFC"},
    {"message digest", "5D0689EF49D2FAE572B881B123A85FFA21595F36"},
    {"abcdefghijklmnopqrstuvwxyz", "F71C27109C692C1B56BBDCEB5B9D2865B3708DBC"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "12A053384A9C0C88E405A06C27DCF49ADA62EB2B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "B0E20B6E3116640286ED3A87A5713079B21F5189"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "9B752E45573D4B39F4DBD3323CAB82BF63326BFB"}};

int selfTest() {
    // 20 is the digest size in bytes and 8 the number of entries in answers; a new entry is not
    // tested until the count grows with it.
    return hashing::runKnownAnswers(hashing::oneCall<Ripemd160Hash>, 20, answers, 8);
}

constexpr AlgorithmCapability ripemd160RowArray[] = {
    hashing::hashRow<Ripemd160Hash>(ALGO_RIPEMD160, "RIPEMD-160", selfTest)};

} // namespace

namespace hashing {
// Gives code outside this file a plain function to call, since Ripemd160Hash sits in the unnamed
// namespace and cannot be named elsewhere.
void ripemd160OneCall(void* state, void* output, const void* input, int length, int mode) noexcept {
    oneCall<Ripemd160Hash>(state, output, input, length, mode);
}
} // namespace hashing

// The 1 is the length of ripemd160RowArray and has to follow any row added there.
constinit const RowSet ripemd160Rows = {ripemd160RowArray, 1};
