// hashes/hmac_chain.cpp: PBKDF2's inner chain of HMACs, one compression per half for SHA-1/SHA-2.
#include "hashes.h"

namespace hashing {
// Repeats u = HMAC(u) for a number of rounds and xors every result into t, the inner loop of
// PBKDF2. The one-call functions declared here are never called, only compared with the state's
// hash pointer to choose a ChainHash instance. That instance starts from the inner and outer
// states saved by hmacStart and runs the compression function directly on one ready-padded block;
// other hashes go through hmacAdd and hmacEnd. The caller must have keyed the state and put the
// first HMAC result in u.
void sha1OneCall(void*, void*, const void*, int, int) noexcept;
void sha224OneCall(void*, void*, const void*, int, int) noexcept;
void sha256OneCall(void*, void*, const void*, int, int) noexcept;
void sha384OneCall(void*, void*, const void*, int, int) noexcept;
void sha512OneCall(void*, void*, const void*, int, int) noexcept;
} // namespace hashing

namespace {

// ShaState holds its chaining words as separate members, so SHA-1 cannot use the array accessors
// getH and setH.
void sha1Words(const ShaState* s, std::uint32_t* h) noexcept {
    h[0] = s->H0, h[1] = s->H1, h[2] = s->H2, h[3] = s->H3, h[4] = s->H4;
}
void sha1SetWords(ShaState* s, const std::uint32_t* h) noexcept {
    s->H0 = h[0], s->H1 = h[1], s->H2 = h[2], s->H3 = h[3], s->H4 = h[4];
}

// One hash's view for the chain: its state record, chaining words and block length.
template <class State, class Word, int Words, std::size_t Block,
          void (*Compress)(State*, const std::uint8_t*, std::size_t) noexcept,
          void (*Get)(const State*, Word*) noexcept, void (*Set)(State*, const Word*) noexcept>
struct ChainHash {
    // Both halves hash one padded block: the message (a block of key material already
    // absorbed) is `size` bytes, so the bit count is that of a block plus the size.
    [[gnu::noinline]] static void run(const HmacState* hmac, std::uint8_t* u, std::uint8_t* t,
                                      long rounds, int size) noexcept {
        State inner, outer, work;
        std::memcpy(&inner, hmac->inner, sizeof inner);
        std::memcpy(&outer, hmac->outer, sizeof outer);
        Word innerH[Words], outerH[Words];
        Get(&inner, innerH);
        Get(&outer, outerH);
        work = inner;
        alignas(16) std::uint8_t block[Block];
        std::memset(block, 0, sizeof block);
        const auto n = static_cast<std::size_t>(size);
        block[n] = 0x80;
        // For SHA-256, 8 * (64 + 32) = 768 = 0x300, so the block ends in 03 00. SHA-512's length
        // field is 16 bytes wide; its upper half stays zero from the memset.
        const std::uint64_t bits = 8 * (Block + n);
        for (int i = 0; i < 8; ++i)
            block[Block - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
        std::memcpy(block, u, n);
        for (long r = 0; r < rounds; ++r) {
            Word h[Words];
            for (int pass = 0; pass < 2; ++pass) {
                // Pass 0 turns the block's message into the inner digest, and pass 1 turns that
                // into the tag, which is the next round's message. Only the first n bytes change,
                // so the padding and length stay valid throughout.
                Set(&work, pass == 0 ? innerH : outerH);
                Compress(&work, block, 1);
                Get(&work, h);
                // Truncated hashes store fewer words than they chain: SHA-224 writes 28 / 4 = 7 of
                // 8, SHA-384 48 / 8 = 6. Storing all 8 would overwrite the 0x80 marker.
                for (std::size_t i = 0; i < n / sizeof(Word); ++i) // every tag is whole words
                    hashing::storeWordBe(block + sizeof(Word) * i, h[i]);
            }
            for (std::size_t i = 0; i < n; ++i) t[i] ^= block[i];
        }
        // Handing back the last result lets a caller continue the chain in a further call, just as
        // the generic loop leaves it in u.
        std::memcpy(u, block, n);
        wipe(block, sizeof block);
        wipe(&inner, sizeof inner);
        wipe(&outer, sizeof outer);
        wipe(&work, sizeof work);
        wipe(innerH, sizeof innerH);
        wipe(outerH, sizeof outerH);
    }
};

template <class State, class Word> void getH(const State* s, Word* h) noexcept {
    for (int i = 0; i < 8; ++i) h[i] = s->H[i];
}
template <class State, class Word> void setH(State* s, const Word* h) noexcept {
    for (int i = 0; i < 8; ++i) s->H[i] = h[i];
}

using Sha1Chain =
    ChainHash<ShaState, std::uint32_t, 5, 64, sha1CompressBlocks, sha1Words, sha1SetWords>;
using Sha256Chain = ChainHash<Sha256State, std::uint32_t, 8, 64, sha256CompressBlocks,
                              getH<Sha256State, std::uint32_t>, setH<Sha256State, std::uint32_t>>;
using Sha512Chain = ChainHash<Sha512State, std::uint64_t, 8, 128, sha512CompressBlocks,
                              getH<Sha512State, std::uint64_t>, setH<Sha512State, std::uint64_t>>;

} // namespace

void hmacChain(HmacState* s, std::uint8_t* u, std::uint8_t* t, long rounds) noexcept {
    const HashFunction h = s->hash;
    if (h == hashing::sha1OneCall) {
        Sha1Chain::run(s, u, t, rounds, s->outputSize);
    } else if (h == hashing::sha224OneCall || h == hashing::sha256OneCall) {
        Sha256Chain::run(s, u, t, rounds, s->outputSize);
    } else if (h == hashing::sha384OneCall || h == hashing::sha512OneCall) {
        Sha512Chain::run(s, u, t, rounds, s->outputSize);
    } else {
        // No restart is needed between rounds, since hmacEnd rewinds work to the keyed inner
        // state.
        for (long r = 0; r < rounds; ++r) {
            hmacAdd(s, u, s->outputSize);
            hmacEnd(s, u);
            for (int i = 0; i < s->outputSize; ++i) t[i] ^= u[i];
        }
    }
    hashing::scrubStack();
}
