// ciphers/aes_schedule.cpp: the AES key schedule, its S-box over the bitsliced circuit, for all
// three forms of the state (round keys in byte order, the equivalent inverse cipher's, bit planes).
#include "ciphers/aes_internal.h"
#include "ciphers/ciphers_testing.h"

namespace aes {

// The word's four bytes go into four lanes of the bit planes.
std::uint32_t subWord(std::uint32_t x) noexcept {
    std::uint64_t q[8];
    for (int j = 0; j < 8; ++j) {
        q[j] = 0;
        for (int k = 0; k < 4; ++k) q[j] |= static_cast<std::uint64_t>((x >> (8 * k + j)) & 1) << k;
    }
    sbox(q);
    std::uint32_t y = 0;
    for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 4; ++k) y |= static_cast<std::uint32_t>((q[j] >> k) & 1) << (8 * k + j);
    wipe(q, sizeof q);
    return y;
}

namespace {

inline std::uint8_t times2(std::uint8_t b) noexcept {
    return static_cast<std::uint8_t>((b << 1) ^ (0x1B & (0 - (b >> 7))));
}

// InvMixColumns of one round key, for the equivalent inverse cipher of the hardware path.
void inverseMixKey(std::uint8_t* out, const std::uint8_t* in) noexcept {
    for (int c = 0; c < 4; ++c) {
        std::uint8_t x[4], e[4], b[4], d[4], n[4];
        for (int i = 0; i < 4; ++i) {
            x[i] = in[4 * c + i];
            const std::uint8_t x2 = times2(x[i]), x4 = times2(x2), x8 = times2(x4);
            n[i] = static_cast<std::uint8_t>(x8 ^ x[i]);      // 9 x
            b[i] = static_cast<std::uint8_t>(x8 ^ x2 ^ x[i]); // 11 x
            d[i] = static_cast<std::uint8_t>(x8 ^ x4 ^ x[i]); // 13 x
            e[i] = static_cast<std::uint8_t>(x8 ^ x4 ^ x2);   // 14 x
        }
        for (int i = 0; i < 4; ++i)
            out[4 * c + i] =
                static_cast<std::uint8_t>(e[i] ^ b[(i + 1) % 4] ^ d[(i + 2) % 4] ^ n[(i + 3) % 4]);
        wipe(x, 4);
        wipe(e, 4);
        wipe(b, 4);
        wipe(d, 4);
        wipe(n, 4);
    }
}

} // namespace

void expandKey(AesState* s, const std::uint8_t* key, int length) noexcept {
    const int nk = length / 4;
    const int rounds = nk + 6;
    const int words = 4 * (rounds + 1);
    Wiped<4 * 4 * (kMaxRounds + 1)> w; // the schedule as little-endian words, bytes in order
    auto word = [&](int i) -> std::uint8_t* { return w.bytes + 4 * i; };
    std::memcpy(w.bytes, key, static_cast<std::size_t>(length));
    std::uint8_t rcon = 1;
    for (int i = nk; i < words; ++i) {
        std::uint32_t t = load32le(word(i - 1));
        if (i % nk == 0) {
            t = subWord((t >> 8) | (t << 24)) ^ rcon;
            rcon = times2(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = subWord(t);
        }
        store32le(word(i), load32le(word(i - nk)) ^ t);
        wipe(&t, sizeof t);
    }
    s->rounds = rounds;
    for (int r = 0; r <= rounds; ++r) std::memcpy(s->enc[r], word(4 * r), 16);
    std::memcpy(s->dec[0], s->enc[rounds], 16);
    for (int r = 1; r < rounds; ++r) inverseMixKey(s->dec[r], s->enc[rounds - r]);
    std::memcpy(s->dec[rounds], s->enc[0], 16);
    for (int r = 0; r <= rounds; ++r) {
        std::uint32_t copy[16];
        for (int b = 0; b < 4; ++b)
            for (int j = 0; j < 4; ++j) copy[4 * b + j] = load32le(s->enc[r] + 4 * j);
        std::uint64_t* q = s->sliced[r];
        for (int i = 0; i < 4; ++i) interleaveIn(&q[i], &q[i + 4], copy + 4 * i);
        ortho(q);
        wipe(copy, sizeof copy);
    }
}

} // namespace aes

void aesSbox(std::uint8_t* bytes, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        const std::uint32_t y = aes::subWord(bytes[i]);
        bytes[i] = static_cast<std::uint8_t>(y);
    }
}
