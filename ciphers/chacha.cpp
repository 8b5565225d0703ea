// ciphers/chacha.cpp: ChaCha20-Poly1305 and XChaCha20-Poly1305 (HChaCha20 over the first 16
// bytes of a 24-byte nonce gives the key): the portable ChaCha20 block, Poly1305 over 64-bit
// limbs, the message in pieces and the capability rows. Whole key stream blocks go to the vector
// paths of chacha_simd.cpp where the processor has them. Add, rotate and XOR only, with no
// branch on or index by key, state or data.
#include "ciphers/aead.h"
#include "ciphers/chacha_internal.h"
#include "ciphers/ciphers.h"
#include "core/bytes.h"

#include <atomic>
#include <cstring>

// Encrypts or decrypts one message at a time and computes its tag, with all running state in a
// ChachaMessage laid over the caller's AeadMessage. begin or beginX spends key stream block 0 on
// the Poly1305 key; then come aad calls, crypt calls and one finish, in that order, since the
// first crypt call pads the hash and so closes the associated data. crypt uses up left-over key
// stream first, then takes whole blocks, then opens a new block for the tail. currentPath decides
// which code produces key stream and hashes long runs, and a pin can lower that choice.
__extension__ typedef unsigned __int128 Wide;

namespace chacha {

namespace {

// n must lie in 1..31: for 0 the right shift would be by 32, which is undefined for a 32-bit word.
// The callers use 16, 12, 8 and 7.
inline std::uint32_t rotl(std::uint32_t x, int n) noexcept {
    return (x << n) | (x >> (32 - n));
}
// Each line feeds the next, so the order is fixed. With a=1, b=2, c=0, d=0 the first four steps
// give a=3, d=0x30000, c=0x30000 and b=rotl(0x30002, 12)=0x30002000.
inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                    std::uint32_t& d) noexcept {
    a += b;
    d = rotl(d ^ a, 16);
    c += d;
    b = rotl(b ^ c, 12);
    a += b;
    d = rotl(d ^ a, 8);
    c += d;
    b = rotl(b ^ c, 7);
}
void rounds(std::uint32_t* x) noexcept {
    for (int i = 0; i < 10; ++i) {
        // Seen as a 4 by 4 matrix, these four calls mix the columns. They touch separate words, so
        // their order among themselves doesn't matter.
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]);
        quarter(x[3], x[7], x[11], x[15]);
        // The diagonals: each call takes one word from every column just mixed, which spreads a
        // change across the whole state. Ten passes of both halves make the 20 rounds.
        quarter(x[0], x[5], x[10], x[15]);
        quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]);
        quarter(x[3], x[4], x[9], x[14]);
    }
}

// "expand 32-byte k"
constexpr std::uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Layout: words 0..3 constants, 4..11 key, 12 block counter, 13..15 nonce. Within a message only
// word 12 changes afterwards.
void setInput(std::uint32_t* input, const std::uint8_t* key, std::uint32_t counter,
              const std::uint8_t* nonce) noexcept {
    for (int i = 0; i < 4; ++i) input[i] = sigma[i];
    for (int i = 0; i < 8; ++i) input[4 + i] = load32le(key + 4 * i);
    input[12] = counter;
    for (int i = 0; i < 3; ++i) input[13 + i] = load32le(nonce + 4 * i);
}

// Leaves input untouched, so the caller must advance input[12] itself; two calls without that
// would give the same key stream twice.
void block(const std::uint32_t* input, std::uint8_t* out) noexcept {
    std::uint32_t x[16];
    std::memcpy(x, input, sizeof x);
    rounds(x);
    // Adding the input back is what makes the block one-way: the rounds alone can be run backwards
    // to the key.
    for (int i = 0; i < 16; ++i) store32le(out + 4 * i, x[i] + input[i]);
    // x is the state before the addition, from which the key could be computed.
    wipe(x, sizeof x);
}

// HChaCha20: the rounds without the final addition, words 0..3 and 12..15 as the key.
void hchacha(std::uint8_t* subkey, const std::uint8_t* key, const std::uint8_t* nonce) noexcept {
    std::uint32_t x[16];
    for (int i = 0; i < 4; ++i) x[i] = sigma[i];
    for (int i = 0; i < 8; ++i) x[4 + i] = load32le(key + 4 * i);
    // The nonce fills all four last words, so there is no counter here: one key and nonce give one
    // subkey.
    for (int i = 0; i < 4; ++i) x[12 + i] = load32le(nonce + 4 * i);
    rounds(x);
    // These eight words began as the constants and the nonce, which are public, so leaving out the
    // final addition reveals nothing about the key; words 4..11, which began as the key, are not
    // output.
    for (int i = 0; i < 4; ++i) {
        store32le(subkey + 4 * i, x[i]);
        store32le(subkey + 16 + 4 * i, x[12 + i]);
    }
    wipe(x, sizeof x);
}

// ---------------------------------------------------------------------------------------------
// Poly1305 over radix 2^64: h in three limbs (the top one a few bits), r clamped so that the
// products fold by 5/4 of r1 without a remainder.

inline std::uint64_t load64le(const std::uint8_t* p) noexcept {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return std::uint64_t{load32le(p)} | (std::uint64_t{load32le(p + 4)} << 32);
}
inline void store64le(std::uint8_t* p, std::uint64_t v) noexcept {
    store32le(p, static_cast<std::uint32_t>(v));
    store32le(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// h0..h2 is the running hash, r0 and r1 the multiplier, s1 the folded form of r1, and pad0 and
// pad1 are added at the end. Between calls buffer holds 0 to 15 bytes, as a full block is hashed
// at once.
struct Poly {
    std::uint64_t h0, h1, h2, r0, r1, s1, pad0, pad1;
    std::uint8_t buffer[16];
    int buffered;
};

// key is 32 bytes: the first 16 become r, the last 16 the pad.
void polyInit(Poly* p, const std::uint8_t* key) noexcept {
    p->h0 = p->h1 = p->h2 = 0;
    p->r0 = load64le(key) & 0x0FFFFFFC0FFFFFFF;
    p->r1 = load64le(key + 8) & 0x0FFFFFFC0FFFFFFC;
    // s1 is 5/4 of r1, exact because the mask cleared the two low bits: r1 = 8 gives 8 + 2 = 10. A
    // product with r1 at weight 2^128 equals r1/4 at 2^130, which is 5/4 of r1 at weight 1.
    p->s1 = p->r1 + (p->r1 >> 2);
    p->pad0 = load64le(key + 16);
    p->pad1 = load64le(key + 24);
    p->buffered = 0;
}

// Declared early because the path choice it rests on is defined further down.
bool wideLanes() noexcept;

// Full 16-byte blocks, each with the bit above it set; runs of 16 and more eight at a time where
// the processor multiplies eight lanes of 52 bits.
void polyBlocks(Poly* p, const std::uint8_t* m, std::size_t blocks) noexcept {
    if (blocks >= 16 && wideLanes()) {
        // Rounded down to a multiple of eight: of 21 blocks 16 go to the lanes, and the loop below
        // continues from their hash with the other 5.
        const std::size_t n = blocks & ~std::size_t{7};
        std::uint64_t h[3] = {p->h0, p->h1, p->h2};
        const std::uint64_t r[2] = {p->r0, p->r1};
        polyIfma(h, r, m, n);
        p->h0 = h[0];
        p->h1 = h[1];
        p->h2 = h[2];
        m += 16 * n;
        blocks -= n;
    }
    std::uint64_t h0 = p->h0, h1 = p->h1, h2 = p->h2;
    const std::uint64_t r0 = p->r0, r1 = p->r1, s1 = p->s1;
    for (; blocks > 0; --blocks, m += 16) {
        const Wide sum0 = Wide{h0} + load64le(m);
        h0 = static_cast<std::uint64_t>(sum0);
        const Wide sum1 = Wide{h1} + load64le(m + 8) + static_cast<std::uint64_t>(sum0 >> 64);
        h1 = static_cast<std::uint64_t>(sum1);
        // The + 1 is the bit above the 16 bytes, 2^128. It keeps a block of zeros from being
        // hashed as nothing.
        h2 += static_cast<std::uint64_t>(sum1 >> 64) + 1;
        // Limb products gathered by weight: h1 * r1 and h2 * r1 would land at 2^128 and 2^192, so
        // they come back through s1 two limbs lower. The clamped r leaves spare top bits, so the
        // sums don't overflow 128 bits.
        const Wide d0 = Wide{h0} * r0 + Wide{h1} * s1;
        Wide d1 = Wide{h0} * r1 + Wide{h1} * r0 + Wide{h2} * s1;
        // Fits in 64 bits since h2 is only a few bits and r0 is below 2^60.
        std::uint64_t d2 = h2 * r0;
        h0 = static_cast<std::uint64_t>(d0);
        d1 += static_cast<std::uint64_t>(d0 >> 64);
        h1 = static_cast<std::uint64_t>(d1);
        d2 += static_cast<std::uint64_t>(d1 >> 64);
        // 2^130 = 5: the bits above 130 come back times five
        const std::uint64_t c = (d2 >> 2) + (d2 & ~std::uint64_t{3});
        // With d2 = 13, three units of 2^130 are carried out: c = 3 + 12 = 15, five times three,
        // and h2 keeps 1.
        h2 = d2 & 3;
        const Wide t0 = Wide{h0} + c;
        h0 = static_cast<std::uint64_t>(t0);
        const Wide t1 = Wide{h1} + static_cast<std::uint64_t>(t0 >> 64);
        h1 = static_cast<std::uint64_t>(t1);
        // This carry can lift h2 to 4, so h is only partly reduced between blocks; polyFinish does
        // the rest.
        h2 += static_cast<std::uint64_t>(t1 >> 64);
    }
    p->h0 = h0;
    p->h1 = h1;
    p->h2 = h2;
}

// Takes input in pieces of any size with the same result as in one. With 10 bytes buffered and 40
// new ones, 6 complete a block, 32 are hashed directly and 2 stay buffered.
void polyUpdate(Poly* p, const std::uint8_t* m, std::size_t n) noexcept {
    if (p->buffered > 0) {
        const std::size_t take = n < static_cast<std::size_t>(16 - p->buffered)
                                     ? n
                                     : static_cast<std::size_t>(16 - p->buffered);
        std::memcpy(p->buffer + p->buffered, m, take);
        p->buffered += static_cast<int>(take);
        m += take;
        n -= take;
        // Without this return the code at the end would set buffered to 0 and lose the bytes just
        // stored.
        if (p->buffered < 16) return;
        polyBlocks(p, p->buffer, 1);
        p->buffered = 0;
    }
    polyBlocks(p, m, n / 16);
    std::memcpy(p->buffer, m + n - n % 16, n % 16);
    p->buffered = static_cast<int>(n % 16);
}

// The construction pads associated data and ciphertext with zeros to whole blocks.
void polyPad(Poly* p) noexcept {
    // At a block boundary nothing is added, so empty associated data or an empty message
    // contributes no block.
    if (p->buffered == 0) return;
    std::memset(p->buffer + p->buffered, 0, static_cast<std::size_t>(16 - p->buffered));
    polyBlocks(p, p->buffer, 1);
    p->buffered = 0;
}

// h mod 2^130 - 5 (chosen by mask between h and h + 5 - 2^130), plus the pad, mod 2^128.
void polyFinish(Poly* p, std::uint8_t* tag) noexcept {
    // Bytes still in the buffer are not looked at here, so the caller must have brought the hash
    // to a block boundary.
    std::uint64_t h0 = p->h0, h1 = p->h1, h2 = p->h2;
    // g is h + 5. For h = 2^130 - 5 it is 2^130, so g2 is 4, the mask is all ones and g0 and g1
    // are 0: the tag is then the pad alone.
    const Wide g0w = Wide{h0} + 5;
    const std::uint64_t g0 = static_cast<std::uint64_t>(g0w);
    const Wide g1w = Wide{h1} + static_cast<std::uint64_t>(g0w >> 64);
    const std::uint64_t g1 = static_cast<std::uint64_t>(g1w);
    const std::uint64_t g2 = h2 + static_cast<std::uint64_t>(g1w >> 64);
    const std::uint64_t mask = 0 - (g2 >> 2); // all ones when h + 5 reaches 2^130
    h0 = (h0 & ~mask) | (g0 & mask);
    h1 = (h1 & ~mask) | (g1 & mask);
    const Wide t0 = Wide{h0} + p->pad0;
    // The carry out of this sum is dropped, which is the reduction mod 2^128; h2 has no part in
    // the tag for the same reason.
    const Wide t1 = Wide{h1} + p->pad1 + static_cast<std::uint64_t>(t0 >> 64);
    store64le(tag, static_cast<std::uint64_t>(t0));
    store64le(tag + 8, static_cast<std::uint64_t>(t1));
}

// ---------------------------------------------------------------------------------------------
// The AEAD construction

struct ChachaMessage {
    // input[12] is the counter of the next block to generate.
    std::uint32_t input[16];
    std::uint8_t stream[64]; // key stream of the block `used` bytes were taken from
    Poly poly;
    // Both in bytes; finish hashes them as the last block.
    std::uint64_t aadLength, dataLength;
    int used; // 64: none left
    // Set by the first crypt call, so the associated data is padded just once.
    int inData;
};
// The state is built inside the caller's buffer, so growth beyond it must stop the build.
static_assert(sizeof(ChachaMessage) <= sizeof(AeadMessage));

ChachaMessage* message(AeadMessage* m) noexcept {
    return reinterpret_cast<ChachaMessage*>(m->bytes);
}

enum { portablePath = 0, avx2Path = 1, avx512Path = 2 };
// -1 means not yet asked. Threads that race here store the same answer and no other data depends
// on it, so relaxed order is enough.
constinit std::atomic<int> offered{-1};
constinit std::atomic<int> pinned{-1}; // the self-test's and the tests' pin on one path

int offeredPath() noexcept {
    int best = offered.load(std::memory_order_relaxed);
    if (best < 0) {
        best = cpuHasAvx512() ? avx512Path : cpuHasAvx2() ? avx2Path : portablePath;
        offered.store(best, std::memory_order_relaxed);
    }
    return best;
}
int currentPath() noexcept {
    const int best = offeredPath();
    const int pin = pinned.load(std::memory_order_relaxed);
    // A pin can only lower the path: pin 2 where the best is 1 still gives 1, and -1 means no pin.
    return pin >= 0 && pin < best ? pin : best;
}

// Poly1305 in eight lanes: with the AVX-512 path, where IFMA is there too.
bool wideLanes() noexcept {
    static const bool ifma = cpuHasIfma();
    // Going through currentPath means a pin to a lower path switches off the wide hash too, so a
    // test of that path covers the scalar Poly1305.
    return ifma && currentPath() == avx512Path;
}

// Each stage returns how many blocks it did and the next takes the rest. input[12] isn't adjusted
// in between, so every stage must leave it at the next unused block.
void xorBlocks(std::uint32_t* input, const std::uint8_t* in, std::uint8_t* out,
               std::size_t blocks) noexcept {
    const int p = currentPath();
    std::size_t done = 0;
    if (p == avx512Path) done = xorAvx512(input, in, out, blocks);
    if (p >= avx2Path) done += xorAvx2(input, in + 64 * done, out + 64 * done, blocks - done);
    xorPortable(input, in + 64 * done, out + 64 * done, blocks - done);
}

void beginWith(ChachaMessage* m, const std::uint8_t* key, const std::uint8_t* nonce) noexcept {
    // Also zeroes the lengths and inData.
    std::memset(m, 0, sizeof *m);
    setInput(m->input, key, 0, nonce);
    block(m->input, m->stream); // block 0: the one-time Poly1305 key
    polyInit(&m->poly, m->stream);
    m->input[12] = 1;
    // Marks the stream as used up: it still holds the Poly1305 key, and none of block 0 may
    // encrypt data. The first crypt call therefore starts at block 1.
    m->used = 64;
}

// The nonce length goes unused: setInput always reads 12 bytes.
void begin(const void* key, AeadMessage* am, const std::uint8_t* nonce, int) {
    beginWith(message(am), static_cast<const std::uint8_t*>(key), nonce);
}

void beginX(const void* key, AeadMessage* am, const std::uint8_t* nonce, int) {
    Wiped<32> subkey;
    hchacha(subkey.bytes, static_cast<const std::uint8_t*>(key), nonce);
    // Nonce bytes 16..23 go behind four zero bytes to form the 12-byte nonce; bytes 0..15 are
    // already bound into the subkey.
    std::uint8_t shortNonce[12] = {};
    std::memcpy(shortNonce + 4, nonce + 16, 8);
    beginWith(message(am), subkey.bytes, shortNonce);
}

// May be called repeatedly, but only before the first crypt call: later bytes would be hashed
// among the ciphertext.
void aad(const void*, AeadMessage* am, const std::uint8_t* data, std::size_t n) {
    ChachaMessage* m = message(am);
    m->aadLength += n;
    polyUpdate(&m->poly, data, n);
}

// Bytes within the current key stream block. Decryption hashes the ciphertext before the
// plaintext overwrites it (in == out).
void cryptBytes(ChachaMessage* m, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                bool decrypt) noexcept {
    if (decrypt) polyUpdate(&m->poly, in, n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(in[i] ^ m->stream[m->used++]);
    if (!decrypt) polyUpdate(&m->poly, out, n);
}

void crypt(const void*, AeadMessage* am, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
           bool decrypt) {
    ChachaMessage* m = message(am);
    if (!m->inData) {
        polyPad(&m->poly);
        m->inData = 1;
    }
    m->dataLength += n;
    // Left-over key stream comes first. With used = 50 and n = 100, 14 bytes finish the old block,
    // 64 go through the whole-block loop and 22 open a new one, leaving used = 22. If the old
    // block covers all of n, every step below sees n = 0.
    if (m->used < 64) {
        const std::size_t take =
            n < static_cast<std::size_t>(64 - m->used) ? n : static_cast<std::size_t>(64 - m->used);
        cryptBytes(m, in, out, take, decrypt);
        in += take;
        out += take;
        n -= take;
    }
    // Whole kilobytes in one joined pass where the processor has it (the hash must be at a block
    // boundary, which it is unless the associated data or an earlier piece left it between).
    if (n >= 1024 && m->poly.buffered == 0 && wideLanes()) {
        // The pass works on copies of h and r, so the new h must be stored back before polyUpdate
        // runs again. Blocks it doesn't take are left to the loop below.
        std::uint64_t h[3] = {m->poly.h0, m->poly.h1, m->poly.h2};
        const std::uint64_t r[2] = {m->poly.r0, m->poly.r1};
        const std::size_t bytes = 64 * sealOpenJoined(m->input, h, r, in, out, n / 64, decrypt);
        m->poly.h0 = h[0];
        m->poly.h1 = h[1];
        m->poly.h2 = h[2];
        in += bytes;
        out += bytes;
        n -= bytes;
    }
    // Whole blocks in chunks that stay in the first-level cache between the two passes.
    constexpr std::size_t chunk = 128 * 64;
    while (n >= 64) {
        // For n = 20000 the loop takes 8192, 8192 and 3584 bytes and leaves 32 for the tail.
        const std::size_t bytes = n < chunk ? n - n % 64 : chunk;
        // Hashing must precede the XOR when decrypting, since out may overwrite in; when
        // encrypting, the ciphertext exists only after it.
        if (decrypt) polyUpdate(&m->poly, in, bytes);
        xorBlocks(m->input, in, out, bytes / 64);
        if (!decrypt) polyUpdate(&m->poly, out, bytes);
        in += bytes;
        out += bytes;
        n -= bytes;
    }
    if (n > 0) {
        // Reached only with the previous block used up, so overwriting stream loses nothing. Its
        // unused rest serves the next crypt call.
        block(m->input, m->stream);
        // Advanced at once, so no later call generates this block again.
        ++m->input[12];
        m->used = 0;
        cryptBytes(m, in, out, n, decrypt);
    }
}

void finish(const void*, AeadMessage* am, std::uint8_t* tag) {
    ChachaMessage* m = message(am);
    // Pads the ciphertext, or the associated data if crypt was never called.
    polyPad(&m->poly);
    std::uint8_t lengths[16];
    store64le(lengths, m->aadLength);
    store64le(lengths + 8, m->dataLength);
    // The hash is at a block boundary here, so these 16 bytes go through as one block and leave
    // the buffer empty, as polyFinish needs.
    polyUpdate(&m->poly, lengths, 16);
    polyFinish(&m->poly, tag);
}

// 2^32 blocks of key stream for one nonce, the first of them the Poly1305 key. Random 96-bit
// nonces: 2^32 messages per key, as for GCM; random 192-bit nonces need no count.
constexpr AeadAlgorithm chachaAlgorithm = {.nonceMin = 12,
                                           .nonceMax = 12,
                                           .nonceDefault = 12,
                                           .tagMin = 16,
                                           .maxData = (std::uint64_t{1} << 38) - 64,
                                           .maxRandomNonces = std::uint64_t{1} << 32,
                                           .begin = begin,
                                           .aad = aad,
                                           .crypt = crypt,
                                           .finish = finish};
// Once beginX has derived the subkey the message runs like the 12-byte nonce kind, with the same
// 32-bit block counter and hence the same maxData.
constexpr AeadAlgorithm xchachaAlgorithm = {.nonceMin = 24,
                                            .nonceMax = 24,
                                            .nonceDefault = 24,
                                            .tagMin = 16,
                                            .maxData = (std::uint64_t{1} << 38) - 64,
                                            .maxRandomNonces = 0,
                                            .begin = beginX,
                                            .aad = aad,
                                            .crypt = crypt,
                                            .finish = finish};

// The algorithm is a template argument so that each row gets an ordinary function pointer already
// tied to its own table.
template <const AeadAlgorithm* A> int init(ContextRecord* ctx) {
    return aeadInit(ctx, A, nullptr);
}
template <const AeadAlgorithm* A> int initEx(ContextRecord* ctx, const void* parameter) {
    return aeadInit(ctx, A, parameter);
}

// No schedule is computed: begin and beginX read the raw 32 bytes for each message. Another key
// length is refused before anything is copied.
int initKey(ContextRecord* ctx) {
    if (ctx->keyLength != 32) return STATUS_BAD_ARG3;
    AeadContext* a = aeadContext(ctx);
    std::memcpy(a->key, ctx->key, 32);
    aeadResetKey(a);
    return STATUS_OK;
}

// The AEAD example of RFC 8439 (the first 8 bytes of its ciphertext and the tag), and the
// HChaCha20 example of the XChaCha20 draft, on every key stream path.
constexpr char kaPlain[] = "Ladies and Gentlemen of the class of '99: If I could offer you only "
                           "one tip for the future, sunscreen would be it.";
constexpr std::uint8_t kaNonce[12] = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41,
                                      0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
constexpr std::uint8_t kaAad[12] = {0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1,
                                    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7};
constexpr std::uint8_t kaCipherStart[8] = {0xd3, 0x1a, 0x8d, 0x34, 0x64, 0x8e, 0x60, 0xdb};
constexpr std::uint8_t kaTag[16] = {0x1a, 0xe1, 0x0b, 0x59, 0x4f, 0x09, 0xe2, 0x6a,
                                    0x7e, 0x90, 0x2e, 0xcb, 0xd0, 0x60, 0x06, 0x91};
constexpr std::uint8_t hcNonce[16] = {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x4a,
                                      0x00, 0x00, 0x00, 0x00, 0x31, 0x41, 0x59, 0x27};
constexpr std::uint8_t hcOut[8] = {0x82, 0x41, 0x3b, 0x42, 0x27, 0xb2, 0x7b, 0xfe};

int selfTest() {
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
    const int best = offeredPath();
    for (int p = portablePath; p <= best; ++p) {
        // Pins each path from the portable one to the best offered. The pin is process-wide, so
        // messages running elsewhere may change path meanwhile, with the same output.
        const int saved = pinned.exchange(p, std::memory_order_relaxed);
        AeadMessage m;
        std::uint8_t data[sizeof kaPlain - 1], tag[16];
        begin(key, &m, kaNonce, 12);
        aad(key, &m, kaAad, sizeof kaAad);
        // 114 bytes, so one whole block goes through xorBlocks and a 50-byte tail through
        // cryptBytes.
        crypt(key, &m, reinterpret_cast<const std::uint8_t*>(kaPlain), data, sizeof data, false);
        finish(key, &m, tag);
        // Restored before the comparison, so a failure return leaves no pin behind.
        pinned.store(saved, std::memory_order_relaxed);
        if (std::memcmp(data, kaCipherStart, 8) != 0 || std::memcmp(tag, kaTag, 16) != 0)
            return STATUS_SELFTEST;
    }
    // HChaCha20 has one implementation here, so it is checked once, outside the path loop.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    std::uint8_t subkey[32];
    hchacha(subkey, key, hcNonce);
    return std::memcmp(subkey, hcOut, 8) == 0 ? STATUS_OK : STATUS_SELFTEST;
}

constexpr AlgorithmCapability chachaRow = {.algorithm = ALGO_CHACHA20_POLY1305,
                                           .mode = MODE_AEAD,
                                           .blockSize = 1,
                                           .algorithmName = "ChaCha20-Poly1305",
                                           .modeName = "AEAD",
                                           .rating = -1,
                                           .minKeySize = 32,
                                           .keySize = 32,
                                           .maxKeySize = 32,
                                           .minIVSize = 12,
                                           .ivSize = 12,
                                           .maxIVSize = 12,
                                           .selfTest = selfTest,
                                           .init = init<&chachaAlgorithm>,
                                           .initEx = initEx<&chachaAlgorithm>,
                                           .end = endAlgorithmState,
                                           .initKey = initKey,
                                           .selfTestStatus = -1};
// Shares selfTest with the other row, as the test covers both the common construction and
// HChaCha20.
constexpr AlgorithmCapability xchachaRow = {.algorithm = ALGO_XCHACHA20_POLY1305,
                                            .mode = MODE_AEAD,
                                            .blockSize = 1,
                                            .algorithmName = "XChaCha20-Poly1305",
                                            .modeName = "AEAD",
                                            .rating = -1,
                                            .minKeySize = 32,
                                            .keySize = 32,
                                            .maxKeySize = 32,
                                            .minIVSize = 24,
                                            .ivSize = 24,
                                            .maxIVSize = 24,
                                            .selfTest = selfTest,
                                            .init = init<&xchachaAlgorithm>,
                                            .initEx = initEx<&xchachaAlgorithm>,
                                            .end = endAlgorithmState,
                                            .initKey = initKey,
                                            .selfTestStatus = -1};

} // namespace

// Leaves input[12] at the next unused block. Works in place, as each byte is read before it is
// written.
void xorPortable(std::uint32_t* input, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t blocks) noexcept {
    Wiped<64> stream;
    for (; blocks > 0; --blocks, in += 64, out += 64) {
        block(input, stream.bytes);
        ++input[12];
        for (int i = 0; i < 64; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ stream.bytes[i]);
    }
}

} // namespace chacha

// Returns the former pin so the caller can put it back; -1 removes the pin.
int setChachaPath(int path) noexcept {
    return chacha::pinned.exchange(path, std::memory_order_relaxed);
}

// A const object at namespace scope has internal linkage by default; this declaration makes the
// two row sets visible to other source files.
extern const RowSet chachaRows, xchachaRows;
constinit const RowSet chachaRows = {&chacha::chachaRow, 1};
constinit const RowSet xchachaRows = {&chacha::xchachaRow, 1};
