// ciphers/aes_schedule.cpp: the AES key schedule over the bitsliced circuit's S-box (the portable
// path's; the hardware path's is in aes_ni.cpp), the bitsliced form of the round keys, and the
// wipe of the forms a state holds.
#include "ciphers/aes_internal.h"
#include "ciphers/ciphers_testing.h"

#include <cstddef>
#include <cstring>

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

// The words go straight into the round key rows, which lie end to end as the schedule does.
void portableRoundKeys(AesState* s, const std::uint8_t* key, int length) noexcept {
    const int nk = length / 4;
    const int words = 4 * (s->rounds + 1);
    auto* w = reinterpret_cast<std::uint8_t*>(&s->enc); // the rows as one array
    std::memcpy(w, key, static_cast<std::size_t>(length));
    std::uint8_t rcon = 1;
    for (int i = nk; i < words; ++i) {
        std::uint32_t t = load32le(w + 4 * (i - 1));
        if (i % nk == 0) {
            t = subWord((t >> 8) | (t << 24)) ^ rcon;
            rcon = times2(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = subWord(t);
        }
        store32le(w + 4 * i, load32le(w + 4 * (i - nk)) ^ t);
        wipe(&t, sizeof t);
    }
}

// The rows a form of `rounds` rounds has; none before the first key.
inline std::size_t rowsOf(const AesState* s) noexcept {
    return s->rounds >= 10 && s->rounds <= kMaxRounds ? static_cast<std::size_t>(s->rounds) + 1 : 0;
}

} // namespace

void expandKey(AesState* s, const std::uint8_t* key, int length, bool hardware) noexcept {
    wipeForms(s); // a shorter key writes fewer rows than the one before
    s->rounds = length / 4 + 6;
    if (hardware)
        hardwareRoundKeys(s, key, length);
    else
        portableRoundKeys(s, key, length);
    s->built = roundKeys;
    if (!hardware) buildSliced(s);
}

void buildSliced(AesState* s) noexcept {
    for (int r = 0; r <= s->rounds; ++r) {
        std::uint32_t copy[16];
        for (int b = 0; b < 4; ++b)
            for (int j = 0; j < 4; ++j) copy[4 * b + j] = load32le(s->enc[r] + 4 * j);
        std::uint64_t* q = s->sliced[r];
        for (int i = 0; i < 4; ++i) interleaveIn(&q[i], &q[i + 4], copy + 4 * i);
        ortho(q);
        wipe(copy, sizeof copy);
    }
    s->built = static_cast<std::uint8_t>(s->built | slicedKeys);
}

void wipeForms(AesState* s) noexcept {
    const std::size_t rows = rowsOf(s);
    if ((s->built & roundKeys) != 0) wipe(s->enc, 16 * rows);
    if ((s->built & inverseKeys) != 0) wipe(s->dec, 16 * rows);
    if ((s->built & slicedKeys) != 0) wipe(s->sliced, 64 * rows);
    wipe(s, offsetof(AesState, enc));
}

} // namespace aes

void aesSbox(std::uint8_t* bytes, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        const std::uint32_t y = aes::subWord(bytes[i]);
        bytes[i] = static_cast<std::uint8_t>(y);
    }
}
