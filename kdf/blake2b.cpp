// kdf/blake2b.cpp: BLAKE2b (RFC 7693), unkeyed, for Argon2id's H and H'.
#include "argon2_internal.h"

#include <algorithm>
#include <cstring>

namespace {

// Absorbs a message in 128-byte blocks and turns it into a digest of the length fixed at the
// start. Calls must run blake2bStart, then blake2bAdd any number of times, then blake2bEnd, all on
// one Blake2b that carries the chaining words, the byte counter and the pending block. Adding and
// ending both feed compress, which folds one block into the chaining words.
constexpr std::uint64_t kIv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                  0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                  0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// The message schedule of RFC 7693; rounds 10 and 11 repeat rounds 0 and 1.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// The count n must stay within 1 to 63, since a shift by 64 would be undefined; g uses 32, 24, 16
// and 63.
constexpr std::uint64_t rotr(std::uint64_t x, int n) noexcept {
    return (x >> n) | (x << (64 - n));
}

inline void g(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x,
              std::uint64_t y) noexcept {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
}

// The counter t must already include this block's message bytes, because it is mixed into v before
// the rounds.
void compress(Blake2b* s, const std::uint8_t* block, bool last) noexcept {
    std::uint64_t m[16], v[16];
    for (int i = 0; i < 16; ++i) m[i] = load64le(block + 8 * i);
    for (int i = 0; i < 8; ++i) v[i] = s->h[i], v[i + 8] = kIv[i];
    v[12] ^= s->t[0];
    v[13] ^= s->t[1];
    // Inverting this word sets the final block apart, so the same bytes compressed mid-message
    // give another result.
    if (last) v[14] = ~v[14];
    for (int r = 0; r < 12; ++r) {
        const std::uint8_t* z = kSigma[r % 10];
        g(v, 0, 4, 8, 12, m[z[0]], m[z[1]]);
        g(v, 1, 5, 9, 13, m[z[2]], m[z[3]]);
        g(v, 2, 6, 10, 14, m[z[4]], m[z[5]]);
        g(v, 3, 7, 11, 15, m[z[6]], m[z[7]]);
        // The first four calls mix the columns of the 4 by 4 state, these four its diagonals, so
        // changes spread between columns.
        g(v, 0, 5, 10, 15, m[z[8]], m[z[9]]);
        g(v, 1, 6, 11, 12, m[z[10]], m[z[11]]);
        g(v, 2, 7, 8, 13, m[z[12]], m[z[13]]);
        g(v, 3, 4, 9, 14, m[z[14]], m[z[15]]);
    }
    for (int i = 0; i < 8; ++i) s->h[i] ^= v[i] ^ v[i + 8];
    wipe(m, sizeof m);
    wipe(v, sizeof v);
}

} // namespace

void blake2bStart(Blake2b* s, std::size_t outLength) noexcept {
    std::memset(s, 0, sizeof *s);
    for (int i = 0; i < 8; ++i) s->h[i] = kIv[i];
    // The output length enters the starting state: 64 gives 0x01010040. A 32-byte digest is
    // therefore not a prefix of the 64-byte one.
    s->h[0] ^= 0x01010000 ^ outLength;
    s->outLength = outLength;
}

void blake2bAdd(Blake2b* s, const void* data, std::size_t length) noexcept {
    const auto* in = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        // The last block is compressed only in blake2bEnd, with its flag: a full buffer waits
        // until more data comes.
        if (s->held == sizeof s->buffer) {
            s->t[0] += sizeof s->buffer;
            // A sum smaller than what was added means the low word wrapped, so the carry goes to
            // the high word.
            if (s->t[0] < sizeof s->buffer) ++s->t[1];
            compress(s, s->buffer, false);
            s->held = 0;
        }
        // For 300 bytes in one call the takes are 128, 128 and 44; two blocks are compressed and
        // 44 bytes stay held.
        const std::size_t take = std::min(length, sizeof s->buffer - s->held);
        std::memcpy(s->buffer + s->held, in, take);
        s->held += take;
        in += take;
        length -= take;
    }
}

void blake2bEnd(Blake2b* s, std::uint8_t* out) noexcept {
    // Only real message bytes are counted, not the zero padding. An empty message compresses one
    // zero block with a count of 0.
    s->t[0] += s->held;
    if (s->t[0] < s->held) ++s->t[1];
    std::memset(s->buffer + s->held, 0, sizeof s->buffer - s->held);
    compress(s, s->buffer, true);
    std::uint8_t full[64];
    for (int i = 0; i < 8; ++i) store64le(full + 8 * i, s->h[i]);
    // The copy relies on outLength being at most 64, which nothing here checks.
    std::memcpy(out, full, s->outLength);
    wipe(full, sizeof full);
    wipe(s, sizeof *s);
}
