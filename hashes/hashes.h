// hashes/hashes.h: the hash layer's offer: state records, the one-call hash table, the SHA engines.
#pragma once

#include "core/bytes.h"
#include "core/capability.h"
#include "core/memory.h"
#include "core/records.h"
#include "core/secure_cache.h"

#include <atomic>
#include <bit>
#include <concepts>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// State records. Each starts with its chaining value; counters are unsigned 32-bit words.

struct Md2State {
    std::uint8_t state[16];    // running digest
    std::uint8_t checksum[16]; // running checksum
    std::uint8_t buffer[16];   // partial input block
    int count;                 // bytes held in buffer, 0..15
    std::uint8_t finished;
};

// MD4 and MD5 share this record.
struct Md5State {
    std::uint32_t A, B, C, D;
    std::uint32_t bitCountLow, bitCountHigh; // message length in bits
    std::uint8_t buffer[64];
    std::uint8_t finished;
};

// SHA-1 and the FIPS 180 engine share this record.
struct ShaState {
    std::uint32_t H0, H1, H2, H3, H4;
    std::uint32_t bitCountLow, bitCountHigh;
    std::uint8_t buffer[64];
    std::uint8_t finished;
    std::uint8_t variant; // 0: SHA-1, the only variant a context ever holds
};

// SHA-224 and SHA-256 share this record (the 64-byte-block framing of the others).
struct Sha256State {
    std::uint32_t H[8];
    std::uint32_t bitCountLow, bitCountHigh;
    std::uint8_t buffer[64];
    std::uint8_t finished;
};

// SHA-384 and SHA-512 share this record: 128-byte blocks, a 128-bit bit count.
struct Sha512State {
    std::uint64_t H[8];
    std::uint64_t bitCountLow, bitCountHigh;
    std::uint8_t buffer[128];
    std::uint8_t finished;
};

struct Ripemd160State {
    std::uint32_t H0, H1, H2, H3, H4;
    std::uint32_t bitCountLow, bitCountHigh;
    std::uint8_t buffer[64];
    std::uint8_t finished;
};

// ---------------------------------------------------------------------------------------------
// The internal hash table: one-call hashing for library code that needs no context.

inline constexpr int HASH_START = 0;    // initialise state, absorb input
inline constexpr int HASH_CONTINUE = 1; // absorb input
inline constexpr int HASH_END = 2;      // absorb input, finalise, write the digest
inline constexpr int HASH_ALL = 3;      // initialise, absorb, finalise, write the digest
// OR'd into a mode: leave the dead stack as it is. For callers that make several calls in a row
// and clear the stack once after the last (scrubStack's depth covers every hash's frame).
inline constexpr int HASH_NO_SCRUB = 0x100;

// state: a caller-owned buffer of the table's stateSize bytes, or null with HASH_ALL (a wiped
// temporary is used). All input is absorbed before the digest is written, so output may equal
// input. Any other mode does nothing; the finished byte is not consulted.
using HashFunction = void (*)(void* state, void* output, const void* input, int length,
                              int mode) noexcept;

// Fills every non-null output and returns true for ALGO_NONE and the hashes; returns false
// and leaves the outputs untouched for any other identifier.
[[nodiscard]] bool getHashParameters(int algorithm, HashFunction* hashFunction, int* blockSize,
                                     int* outputSize, int* stateSize) noexcept;

// The ALGO_NONE entry: HASH_END and HASH_ALL write 64 zero bytes; it never reads state or input.
void nullHash(void* state, void* output, const void* input, int length, int mode) noexcept;

// ---------------------------------------------------------------------------------------------
// SHA engines

// The CPU offers the SHA extensions (with SSSE3 and SSE4.1, which their paths also use).
[[nodiscard]] bool cpuHasShaExtensions() noexcept;

// Sets H0..H4 to the initial chaining value and clears the rest of the record.
void shaInitState(ShaState* state) noexcept;

// One compression of the FIPS 180 engine (the original SHA, without the one-bit rotation in the
// message schedule) over sixteen host-order words; adds the result into H0..H4.
void shaTransform(ShaState* state, const std::uint32_t block[16]) noexcept;
// The SHA-1 counterpart of shaTransform.
void sha1Transform(ShaState* state, const std::uint32_t block[16]) noexcept;

// The FIPS 180 engine's 80-word message schedule for one fixed message block, for callers that
// compress many chaining values under the same message (MDC/SHS under its key block). The word
// order is private to this layer but the same on both paths, so a schedule stays valid when the
// path switches.
struct ShaSchedule {
    std::uint32_t w[80];
};
void shaExpandSchedule(ShaSchedule* schedule, const std::uint32_t block[16]) noexcept;

// Cipher feedback over the FIPS 180 engine with a 20-byte register: for each of `blocks` 20-byte
// blocks, the register (five big-endian words) is compressed under the scheduled message, the
// result XORed into the data, and the ciphertext block (encryption: the output; decryption: the
// input) becomes the register. The register is read and written back as 20 bytes; in between the
// chaining value stays in registers.
void shaCfbCrypt(std::uint8_t reg[20], const ShaSchedule* schedule, std::uint8_t* data,
                 std::size_t blocks, bool decrypt) noexcept;

// Multi-buffer SHA-256: `blocks` consecutive 64-byte blocks of each lane's data compressed into
// that lane's chaining value H[i] (eight words), for 1 to 16 lanes at once: interleaved streams
// through the SHA extensions where the CPU has them, else AVX-512 lanes; nothing where it has
// neither. sha256LanesTake says how many of `remaining` lanes the next call should take to beat
// the one-context path (0: none).
[[nodiscard]] int sha256LanesTake(int remaining) noexcept;
void sha256BlocksLanes(std::uint32_t* const* H, const std::uint8_t* const* data, int lanes,
                       std::size_t blocks) noexcept;

// The variant byte of a SHA context's state: always 0 (SHA-1).
[[nodiscard]] int getShaVariant(const ContextRecord* ctx) noexcept;

// ---------------------------------------------------------------------------------------------
// HMAC (RFC 2104) over any hash of the internal table.

// The largest stateSize of the table: HMAC keeps three states of its hash inline.
inline constexpr int HASH_MAX_STATE = 224;
inline constexpr int HASH_MAX_BLOCK = 128; // SHA-384/512
inline constexpr int HASH_MAX_OUTPUT = 64; // SHA-512 (and the null hash)

struct HmacState {
    HashFunction hash;
    int blockSize, outputSize;
    int quiet; // HASH_NO_SCRUB when the caller clears the stack itself, else 0
    std::uint8_t keyed, finished;
    std::uint8_t tag[HASH_MAX_OUTPUT];
    // inner and outer: the hash state after the key block XOR ipad / opad; work: the running
    // inner hash (and the outer hash at the end). Hash states are plain bytes, copied whole.
    alignas(16) std::uint8_t inner[HASH_MAX_STATE];
    alignas(16) std::uint8_t outer[HASH_MAX_STATE];
    alignas(16) std::uint8_t work[HASH_MAX_STATE];
};

// Keys the state for hashAlgorithm (a key longer than the block is hashed first) and starts a
// message. STATUS_NO_ALGO for an identifier without a hash; key may be null when keyLength is 0.
// quiet HASH_NO_SCRUB: no call on this state clears the stack; the caller does, once, after its
// last (hashing::scrubStack).
[[nodiscard]] int hmacStart(HmacState* state, int hashAlgorithm, const void* key, int keyLength,
                            int quiet = 0) noexcept;
// Absorbs data into the message (length >= 0).
void hmacAdd(HmacState* state, const void* data, int length) noexcept;
// Completes the message, writes the tag (outputSize bytes) and starts the next message under
// the same key.
void hmacEnd(HmacState* state, std::uint8_t* tag) noexcept;

// HMAC of a whole message in one call where the hash has a one-pass path for it (SHA-224/256 on
// the SHA extensions): writes the tag, clears the stack behind it and returns true; otherwise
// returns false and writes nothing. keyLength 1..256, length >= 0.
[[nodiscard]] bool sha2MacOneCall(int hashAlgorithm, void* tag, const void* key, int keyLength,
                                  const void* data, int length) noexcept;

// The same from a keyed HmacState's inner and outer states (as hmacStart left them), which are
// only read.
[[nodiscard]] bool sha2MacKeyedOneCall(int hashAlgorithm, void* tag, const void* inner,
                                       const void* outer, const void* data, int length) noexcept;

// PBKDF2's chain: `rounds` times u = HMAC(key, u) over the tag-sized u, each result XORed into
// t (both outputSize bytes). The state is keyed as hmacStart leaves it and is left so. SHA-1 and
// the SHA-2 hashes run one compression per half (the message is always one padded block); the
// other hashes go through hmacAdd/hmacEnd.
void hmacChain(HmacState* state, std::uint8_t* u, std::uint8_t* t, long rounds) noexcept;

// The compressions behind hmacChain, over whole blocks, on the paths the hash rows use.
void sha1CompressBlocks(ShaState* s, const std::uint8_t* data, std::size_t blocks) noexcept;
void sha256CompressBlocks(Sha256State* s, const std::uint8_t* data, std::size_t blocks) noexcept;
void sha512CompressBlocks(Sha512State* s, const std::uint8_t* data, std::size_t blocks) noexcept;

// ---------------------------------------------------------------------------------------------
// Rows of the capability table (joined in table order by library/entry.cpp).

extern const RowSet md2Rows, md4Rows, md5Rows, ripemd160Rows, shaRows, sha2Rows, hmacRows;

// ---------------------------------------------------------------------------------------------
// Plumbing shared by the hash modules. A module describes its algorithm with a traits record
// (State, digestSize, init, absorb, finalise, digest); the templates below turn it into the
// one-call function and the row operations.

namespace hashing {

// A code path chosen by a CPU probe on first use: 0 not yet probed, 1 portable, 2 the fast path.
// Defined constinit, because the start-up self-test runs before dynamic initialisers.
template <bool (*Probe)() noexcept> struct FastPath {
    std::atomic<int> state{0};
    bool on() noexcept {
        int path = state.load(std::memory_order_relaxed);
        if (path == 0) {
            path = Probe() ? 2 : 1;
            state.store(path, std::memory_order_relaxed);
        }
        return path == 2;
    }
    // The test switch: the fast path where the CPU has it, or the portable one. Returns the
    // previous setting.
    bool set(bool enable) noexcept {
        const bool previous = on();
        state.store(enable && Probe() ? 2 : 1, std::memory_order_relaxed);
        return previous;
    }
};

// A 32- or 64-bit word, big-endian.
inline void storeWordBe(std::uint8_t* p, std::uint32_t v) noexcept {
    store32be(p, v);
}
inline void storeWordBe(std::uint8_t* p, std::uint64_t v) noexcept {
    store32be(p, static_cast<std::uint32_t>(v >> 32));
    store32be(p + 4, static_cast<std::uint32_t>(v));
}

// Partial-block copies and padding (hashes.cpp).
void copyPart(void* to, const void* from, std::size_t n) noexcept;
void zeroPart(void* to, std::size_t n) noexcept;

// Merkle-Damgard framing. The message length in bits is counted in the state's two bitCount
// words: 32-bit words for the 64-byte-block hashes, 64-bit words for SHA-384/512 (BlockSize 128).
// Whole blocks are compressed straight from the caller's buffer, which is never written.
template <class State, void (*Blocks)(State*, const std::uint8_t*, std::size_t) noexcept,
          std::size_t BlockSize = 64>
inline void absorbBlocks(State* s, const std::uint8_t* in, std::size_t length) noexcept {
    using Word = decltype(s->bitCountLow);
    constexpr int wordBits = 8 * sizeof(Word);
    const std::size_t held = (s->bitCountLow >> 3) & (BlockSize - 1);
    const Word low = static_cast<Word>(s->bitCountLow + (static_cast<Word>(length) << 3));
    const Word carry = low < s->bitCountLow ? 1 : 0;
    s->bitCountHigh = static_cast<Word>(
        s->bitCountHigh + static_cast<Word>(std::uint64_t{length} >> (wordBits - 3)) + carry);
    s->bitCountLow = low;
    if (held > 0) {
        const std::size_t room = BlockSize - held;
        if (length < room) {
            copyPart(s->buffer + held, in, length);
            return;
        }
        copyPart(s->buffer + held, in, room);
        Blocks(s, s->buffer, 1);
        in += room;
        length -= room;
    }
    if (length >= BlockSize) {
        Blocks(s, in, length / BlockSize);
        in += length & ~(BlockSize - 1);
        length &= BlockSize - 1;
    }
    if (length > 0) copyPart(s->buffer, in, length);
}

// Padding: 0x80, zeros, then the bit count in the block's last two words (big-endian high word
// first for the SHA family, little-endian low word first for the others). Written 16 bytes at a
// time: the block function's 16-byte loads of a block made of byte and word stores would wait
// for every store to retire.
template <class State, void (*Blocks)(State*, const std::uint8_t*, std::size_t) noexcept,
          bool bigEndianCount, std::size_t BlockSize = 64>
inline void finaliseBlocks(State* s) noexcept {
    using Word = decltype(s->bitCountLow);
    using V = unsigned char __attribute__((vector_size(16)));
    using V64 = std::uint64_t __attribute__((vector_size(16)));
    constexpr std::size_t countAt = BlockSize - 2 * sizeof(Word);
    static_assert(countAt % 16 == 8 || countAt % 16 == 0);
    const auto put = [s](std::size_t at, V v) { __builtin_memcpy(s->buffer + at, &v, 16); };
    std::size_t held = (s->bitCountLow >> 3) & (BlockSize - 1);
    if constexpr (sizeof(Word) == 8) {
        // SHA-384/512 read their blocks in wider loads, which 16-byte stores do not serve
        // either: measured, the plain fill is faster there.
        s->buffer[held++] = 0x80;
        if (held > countAt) {
            zeroPart(s->buffer + held, BlockSize - held);
            Blocks(s, s->buffer, 1);
            held = 0;
        }
        zeroPart(s->buffer + held, countAt - held);
        storeWordBe(s->buffer + countAt, s->bitCountHigh);
        storeWordBe(s->buffer + countAt + sizeof(Word), s->bitCountLow);
        Blocks(s, s->buffer, 1);
        s->finished = 1;
        return;
    }
    // The chunk the marker falls in: the message's bytes before it, 0x80, zeros.
    const std::size_t first = held & ~std::size_t{15};
    V chunk;
    __builtin_memcpy(&chunk, s->buffer + first, 16);
    constexpr V lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const auto at = static_cast<unsigned char>(held & 15);
    chunk = (chunk & std::bit_cast<V>(lane < at)) | (std::bit_cast<V>(lane == at) & 0x80);
    std::size_t next = first + 16;
    if (held >= countAt) { // no room for the count: it goes in a block of its own
        put(first, chunk);
        for (; next < BlockSize; next += 16) put(next, V{});
        Blocks(s, s->buffer, 1);
        chunk = V{};
        next = 16;
        put(0, chunk);
    } else if (first != BlockSize - 16) {
        put(first, chunk);
        chunk = V{};
    }
    for (; next < BlockSize - 16; next += 16) put(next, V{});
    // The last 16 bytes: the count, after the marker's chunk's first half when they share it.
    V64 last = std::bit_cast<V64>(chunk);
    const auto big = [](std::uint64_t v) {
        return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
    };
    const auto little = [](std::uint64_t v) {
        return std::endian::native == std::endian::little ? v : __builtin_bswap64(v);
    };
    if constexpr (bigEndianCount) {
        last[1] = big(std::uint64_t{s->bitCountHigh} << 32 | s->bitCountLow);
    } else {
        last[1] = little(std::uint64_t{s->bitCountHigh} << 32 | s->bitCountLow);
    }
    put(BlockSize - 16, std::bit_cast<V>(last));
    Blocks(s, s->buffer, 1);
    s->finished = 1;
}

// The block loop of MD4 and MD5: each 64-byte block as sixteen little-endian words through the
// rounds, whose result is added into the chaining value.
using MdRounds = void (*)(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                          const std::uint32_t* x) noexcept;
template <MdRounds Rounds>
void mdBlocks(Md5State* st, const std::uint8_t* data, std::size_t blocks) noexcept {
    std::uint32_t a0 = st->A, b0 = st->B, c0 = st->C, d0 = st->D;
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load32le(data + 4 * i);
        std::uint32_t a = a0, b = b0, c = c0, d = d0;
        Rounds(a, b, c, d, x);
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    st->A = a0;
    st->B = b0;
    st->C = c0;
    st->D = d0;
}

// The test messages of RFC 1319, 1320 and 1321 (MD2, MD4, MD5), in the RFCs' order.
inline constexpr const char* kRfcSuite[7] = {
    "",
    "a",
    "abc",
    "message digest",
    "abcdefghijklmnopqrstuvwxyz",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};

// MD4 and MD5: the same state, initial value, framing and little-endian digest; only the block
// function differs.
template <void (*Blocks)(Md5State*, const std::uint8_t*, std::size_t) noexcept> struct MdHash {
    using State = Md5State;
    static constexpr int digestSize = 16;
    static constexpr std::size_t stackDepth = 512; // a frame of a few hundred bytes
    static void init(State* s) noexcept {
        std::memset(s, 0, sizeof *s);
        s->A = 0x67452301u;
        s->B = 0xEFCDAB89u;
        s->C = 0x98BADCFEu;
        s->D = 0x10325476u;
    }
    static void absorb(State* s, const std::uint8_t* in, std::size_t n) noexcept {
        absorbBlocks<State, Blocks>(s, in, n);
    }
    static void finalise(State* s) noexcept { finaliseBlocks<State, Blocks, false>(s); }
    static void digest(const State* s, std::uint8_t* out) noexcept {
        store32le(out, s->A);
        store32le(out + 4, s->B);
        store32le(out + 8, s->C);
        store32le(out + 12, s->D);
    }
};

// The block functions keep message words in locals (x[16], w[16]) that outlive the call in the
// dead stack. The work runs in a frame of its own, and the entry points then clear the stack
// below them to a depth that covers that frame.
void scrubStack() noexcept;

// The depth for H: a hash whose block function has a small frame says so (stackDepth), the
// others get scrubStack's. Sanitizers enlarge every frame, so there all get the full depth. The
// dead-stack test checks, for every hash, that the clearing reaches below the deepest byte the
// work wrote.
inline constexpr std::size_t kScrubDepth = 3072;
template <class H> constexpr std::size_t scrubDepthOf() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return kScrubDepth;
#else
    if constexpr (requires { H::stackDepth; })
        return H::stackDepth;
    else
        return kScrubDepth;
#endif
}
// Zero n bytes without a call, so that the clearing itself writes nothing below the area.
inline void clearArea(void* p, std::size_t n) noexcept {
#if defined(__x86_64__)
    asm volatile("rep stosb" : "+D"(p), "+c"(n) : "a"(0) : "memory");
#else
    wipe(p, n);
    asm volatile("" : : "r"(p) : "memory");
#endif
}
template <std::size_t Depth> [[gnu::noinline]] void scrubStackTo() noexcept {
    alignas(16) std::uint8_t area[Depth];
#if defined(__x86_64__)
    // rep stos starts slowly: up to 1,280 bytes a loop of 16-byte stores is faster (half the time
    // at 768).
    if constexpr (Depth <= 1280 && Depth % 32 == 0) {
        std::uint8_t* p = area;
        asm volatile("pxor  %%xmm0, %%xmm0\n"
                     "1:\n\t"
                     "movdqa %%xmm0, (%[p])\n\t"
                     "movdqa %%xmm0, 16(%[p])\n\t"
                     "add   $32, %[p]\n\t"
                     "cmp   %[end], %[p]\n\t"
                     "jb    1b"
                     : [p] "+r"(p)
                     : [end] "r"(area + Depth)
                     : "xmm0", "cc", "memory");
        return;
    }
#endif
    clearArea(area, sizeof area);
}
// A hash whose fast path has shallower frames than its portable one says so (shallow(), true
// while that path is on, and shallowDepth).
template <class H> inline void scrubStackFor() noexcept {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if constexpr (requires { H::shallow(); })
        if (H::shallow()) return scrubStackTo<H::shallowDepth>();
#endif
    if constexpr (scrubDepthOf<H>() == kScrubDepth)
        scrubStack();
    else
        scrubStackTo<scrubDepthOf<H>()>();
}

template <class H>
[[gnu::noinline]] void oneCallWork(typename H::State* s, void* output, const void* input,
                                   int length, int mode) noexcept {
    if (mode == HASH_START || mode == HASH_ALL) H::init(s);
    if (length > 0)
        H::absorb(s, static_cast<const std::uint8_t*>(input), static_cast<std::size_t>(length));
    if (mode == HASH_END || mode == HASH_ALL) {
        H::finalise(s);
        H::digest(s, static_cast<std::uint8_t*>(output));
    }
}

// The padded end of a whole message for the one-shot paths of the SHA family: the last `rest`
// bytes (under a block), 0x80, zeros and the message length in bits, big-endian, in the block's
// last 8 bytes (of 16 for 128-byte blocks, whose high half is zero for any int length). Returns
// how many blocks of `last` (one or two) carry it.
template <std::size_t BlockSize>
inline std::size_t padLast(std::uint8_t (&last)[2 * BlockSize], const std::uint8_t* tail,
                           std::size_t rest, std::size_t length) noexcept {
    constexpr std::size_t countBytes = BlockSize / 8;
    std::memset(last, 0, sizeof last);
    if (rest > 0) copyPart(last, tail, rest);
    last[rest] = 0x80;
    const std::size_t blocks = rest < BlockSize - countBytes ? 1 : 2;
    const std::uint64_t bits = std::uint64_t{length} << 3;
    std::uint8_t* count = last + blocks * BlockSize - 8;
    store32be(count, static_cast<std::uint32_t>(bits >> 32));
    store32be(count + 4, static_cast<std::uint32_t>(bits));
    return blocks;
}

// A hash whose traits offer `message` (the whole of a message in one pass, output written, true;
// or false where the path it serves is off) takes HASH_ALL without a state there: no record, no
// framing, the chaining value kept in registers from the first block to the digest. Its frame
// holds the padded last blocks and is cleared to messageDepth like any block function's.
template <class H>
concept HasMessagePath = requires(void* out, const std::uint8_t* in, std::size_t n) {
    { H::message(out, in, n) } -> std::same_as<bool>;
    H::messageDepth;
};

template <class H>
[[gnu::noinline]] void oneCallWholeWork(void* output, const void* input, int length) noexcept {
    typename H::State s;
    oneCallWork<H>(&s, output, input, length, HASH_ALL);
}

// Out of line, so that the message path's frame is not the record's.
template <class H>
[[gnu::noinline]] void oneCallState(void* state, void* output, const void* input, int length,
                                    int mode) noexcept {
    const bool scrub = (mode & HASH_NO_SCRUB) == 0;
    mode &= ~HASH_NO_SCRUB;
    if (mode < HASH_START || mode > HASH_ALL) return;
    using State = typename H::State;
    // Where the clearing reaches well below the block function's frame, a whole message's record
    // lives in the work's frame and the clearing wipes it with the rest.
    if constexpr (scrubDepthOf<H>() >= 1280) {
        if (state == nullptr && mode == HASH_ALL && scrub) {
            oneCallWholeWork<H>(output, input, length);
            scrubStackFor<H>();
            asm volatile("" ::: "memory"); // not a tail call: the clearing starts here
            return;
        }
    }
    State temporary;
    auto* s = static_cast<State*>(state);
    if (s == nullptr) {
        if (mode != HASH_ALL) return;
        s = &temporary;
    }
    oneCallWork<H>(s, output, input, length, mode);
    if (scrub) scrubStackFor<H>();
    if (s == &temporary) wipe(&temporary, sizeof temporary);
}

template <class H>
void oneCall(void* state, void* output, const void* input, int length, int mode) noexcept {
    if constexpr (HasMessagePath<H>) {
        if (state == nullptr && (mode & ~HASH_NO_SCRUB) == HASH_ALL && length >= 0 &&
            H::message(output, static_cast<const std::uint8_t*>(input),
                       static_cast<std::size_t>(length))) {
            if ((mode & HASH_NO_SCRUB) == 0) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
                scrubStack();
#else
                scrubStackTo<H::messageDepth>();
#endif
            }
            // Not a tail call: the clearing must start where the message's frame started.
            asm volatile("" ::: "memory");
            return;
        }
    }
    oneCallState<H>(state, output, input, length, mode);
}

// The state's size is known when compiling: a context's create-and-destroy cycle takes and gives
// back its block through this thread's cache, as it does the record's.
template <class H> int rowInit(ContextRecord* ctx) {
    if (ctx->hashState != nullptr) return STATUS_INITED;
    void* block = nullptr;
    if (int status = secureAllocFixed<sizeof(typename H::State)>(&block); status < 0) return status;
    auto* s = static_cast<typename H::State*>(block);
    H::init(s);
    ctx->hashState = s;
    return STATUS_OK;
}

// The one hash operation, in both encrypt and decrypt: data feeds the hash, length 0 finishes.
template <class H>
[[gnu::noinline]] void rowHashWork(typename H::State* s, std::uint8_t* data, int length) noexcept {
    if (length > 0)
        H::absorb(s, data, static_cast<std::size_t>(length));
    else
        H::finalise(s);
}

template <class H> int rowHash(ContextRecord* ctx, std::uint8_t* data, int length) {
    auto* s = static_cast<typename H::State*>(ctx->hashState);
    if (s == nullptr) return STATUS_NOT_INITED;
    if (s->finished) return STATUS_COMPLETE;
    rowHashWork<H>(s, data, length);
    scrubStackFor<H>();
    return STATUS_OK;
}

// The digest of the current chaining value, finished or not.
template <class H> int rowGetData(ContextRecord* ctx, std::uint8_t* out) {
    const auto* s = static_cast<const typename H::State*>(ctx->hashState);
    if (s == nullptr) return STATUS_NOT_INITED;
    H::digest(s, out);
    return s->finished ? STATUS_OK : STATUS_INCOMPLETE;
}

// The end of every hash row: releases hashState, wiped whole.
template <class H> int rowEnd(ContextRecord* ctx) {
    constexpr std::size_t size = sizeof(typename H::State);
    secureFreeFixed<size, size>(&ctx->hashState, 0);
    return STATUS_OK;
}

// A self-test case: message text and the published digest in hex.
struct KnownAnswer {
    const char* message;
    const char* digest;
};
// STATUS_OK when every message hashed with fn (HASH_ALL, null state) gives its digest.
[[nodiscard]] int runKnownAnswers(HashFunction fn, int digestSize, const KnownAnswer* cases,
                                  int count) noexcept;

// The one row of a hash algorithm; blockSize reports the size of the hash value.
template <class H>
constexpr AlgorithmCapability hashRow(int algorithm, const char* name, SelfTestFn selfTest,
                                      InitFn init = rowInit<H>) {
    return {.algorithm = algorithm,
            .mode = MODE_NONE,
            .blockSize = H::digestSize,
            .algorithmName = name,
            .modeName = "Hash algorithm",
            .selfTest = selfTest,
            .init = init,
            .end = rowEnd<H>,
            .getData = rowGetData<H>,
            .encrypt = rowHash<H>,
            .decrypt = rowHash<H>};
}

} // namespace hashing
