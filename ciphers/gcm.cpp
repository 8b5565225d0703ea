// ciphers/gcm.cpp: AES-GCM for 128-, 192- and 256-bit keys: the message in pieces (partial
// blocks of associated data and data carried between calls), the portable path (bitsliced AES,
// GHASH by integer multiplies with holes) and the capability row. Whole blocks go to the hardware
// paths in gcm_clmul.cpp where the processor has them. Nothing branches on or indexes memory
// with key, nonce-derived state or data.
#include "ciphers/aead.h"
#include "ciphers/ciphers.h"
#include "ciphers/gcm_internal.h"

#include <atomic>
#include <cstring>

namespace gcm {

namespace {

struct GcmMessage {
    std::uint8_t tagMask[16]; // E(J0)
    std::uint8_t counter[16]; // the next counter block
    std::uint8_t x[16];       // the GHASH value
    std::uint8_t stream[16];  // key stream of the block that `used` bytes were taken from
    std::uint8_t partial[16]; // associated data or ciphertext of the unfinished GHASH block
    std::uint64_t aadLength, dataLength;
    int used;          // bytes of `stream` used (16: none left)
    int partialLength; // bytes in `partial`
    int inData;        // the associated data has been padded and hashed
};
static_assert(sizeof(GcmMessage) <= sizeof(AeadMessage));

GcmMessage* message(AeadMessage* m) noexcept {
    return reinterpret_cast<GcmMessage*>(m->bytes);
}
const GcmKey* gcmKey(const void* key) noexcept {
    return static_cast<const GcmKey*>(key);
}

inline std::uint64_t load64be(const std::uint8_t* p) noexcept {
    return (std::uint64_t{load32be(p)} << 32) | load32be(p + 4);
}
inline void store64be(std::uint8_t* p, std::uint64_t v) noexcept {
    store32be(p, static_cast<std::uint32_t>(v >> 32));
    store32be(p + 4, static_cast<std::uint32_t>(v));
}

// The low 64 bits of the carry-less product: bits four apart are multiplied together, so the
// carries of the integer products (at most 15 terms at a bit below 60) land in the holes.
inline std::uint64_t bmul64(std::uint64_t x, std::uint64_t y) noexcept {
    constexpr std::uint64_t m0 = 0x1111111111111111, m1 = m0 << 1, m2 = m0 << 2, m3 = m0 << 3;
    const std::uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
    const std::uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
    const std::uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    const std::uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    const std::uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    const std::uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}
inline std::uint64_t rev64(std::uint64_t x) noexcept {
    x = ((x >> 1) & 0x5555555555555555) | ((x & 0x5555555555555555) << 1);
    x = ((x >> 2) & 0x3333333333333333) | ((x & 0x3333333333333333) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0F) | ((x & 0x0F0F0F0F0F0F0F0F) << 4);
    return __builtin_bswap64(x);
}

// x = (x ^ block) * H for each block. The blocks, read big-endian, are the bit-reflected
// polynomials; the high halves of the 64-bit products come from the reversed operands (their
// product's low half is the reversal of the high half, one bit short). Karatsuba's three
// products, the 256 bits shifted left by one, then folded by x^128 = x^7 + x^2 + x + 1.
void ghashPortable(const std::uint8_t* hBytes, std::uint8_t* xBytes, const std::uint8_t* data,
                   std::size_t blocks) noexcept {
    const std::uint64_t h1 = load64be(hBytes), h0 = load64be(hBytes + 8);
    const std::uint64_t h0r = rev64(h0), h1r = rev64(h1), h2 = h0 ^ h1, h2r = h0r ^ h1r;
    std::uint64_t y1 = load64be(xBytes), y0 = load64be(xBytes + 8);
    for (; blocks > 0; --blocks, data += 16) {
        y1 ^= load64be(data);
        y0 ^= load64be(data + 8);
        const std::uint64_t y0r = rev64(y0), y1r = rev64(y1), y2 = y0 ^ y1, y2r = y0r ^ y1r;
        const std::uint64_t z0 = bmul64(y0, h0), z1 = bmul64(y1, h1);
        std::uint64_t z2 = bmul64(y2, h2);
        std::uint64_t z0h = bmul64(y0r, h0r), z1h = bmul64(y1r, h1r), z2h = bmul64(y2r, h2r);
        z2 ^= z0 ^ z1;
        z2h ^= z0h ^ z1h;
        z0h = rev64(z0h) >> 1;
        z1h = rev64(z1h) >> 1;
        z2h = rev64(z2h) >> 1;
        std::uint64_t v0 = z0, v1 = z0h ^ z2, v2 = z1 ^ z2h, v3 = z1h;
        v3 = (v3 << 1) | (v2 >> 63);
        v2 = (v2 << 1) | (v1 >> 63);
        v1 = (v1 << 1) | (v0 >> 63);
        v0 = v0 << 1;
        v2 ^= v0 ^ (v0 >> 1) ^ (v0 >> 2) ^ (v0 >> 7);
        v1 ^= (v0 << 63) ^ (v0 << 62) ^ (v0 << 57);
        v3 ^= v1 ^ (v1 >> 1) ^ (v1 >> 2) ^ (v1 >> 7);
        v2 ^= (v1 << 63) ^ (v1 << 62) ^ (v1 << 57);
        y0 = v2;
        y1 = v3;
    }
    store64be(xBytes, y1);
    store64be(xBytes + 8, y0);
}

void ghash(const GcmKey* key, int p, std::uint8_t* x, const std::uint8_t* data,
           std::size_t blocks) noexcept {
    if (p == 0)
        ghashPortable(key->h, x, data, blocks);
    else
        clmulGhash(key, x, data, blocks);
}

inline void advance(std::uint8_t* counter) noexcept {
    store32be(counter + 12, load32be(counter + 12) + 1);
}

// Counter mode four blocks a pass through the bitsliced cipher, hashing the ciphertext.
void ctrPortable(const GcmKey* key, std::uint8_t* counter, std::uint8_t* x, const std::uint8_t* in,
                 std::uint8_t* out, std::size_t blocks, bool decrypt) noexcept {
    Wiped<64> stream;
    std::uint8_t cipher[64];
    while (blocks > 0) {
        const std::size_t n = blocks < 4 ? blocks : 4;
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(stream.bytes + 16 * i, counter, 16);
            advance(counter);
        }
        aes::portableEncryptBlocks(&key->aes, stream.bytes, n);
        if (decrypt) std::memcpy(cipher, in, 16 * n);
        for (std::size_t i = 0; i < 16 * n; ++i) out[i] = in[i] ^ stream.bytes[i];
        if (!decrypt) std::memcpy(cipher, out, 16 * n);
        ghashPortable(key->h, x, cipher, n);
        in += 16 * n;
        out += 16 * n;
        blocks -= n;
    }
}

void encryptBlock(const GcmKey* key, int p, std::uint8_t* block) noexcept {
    if (p == 0)
        aes::portableEncryptBlock(&key->aes, block);
    else
        aes::hardwareEcb(aes::aesni, &key->aes, block, 1, false);
}

void begin(const void* k, AeadMessage* am, const std::uint8_t* nonce, int nonceLength) {
    const GcmKey* key = gcmKey(k);
    GcmMessage* m = message(am);
    std::memset(m, 0, sizeof *m);
    const int p = path();
    if (nonceLength == 12) {
        std::memcpy(m->counter, nonce, 12);
        m->counter[15] = 1;
    } else { // J0 = GHASH(nonce, zero padded, then its length in bits)
        const auto n = static_cast<std::size_t>(nonceLength);
        ghash(key, p, m->counter, nonce, n / 16);
        if (n % 16 != 0) {
            std::uint8_t last[16] = {};
            std::memcpy(last, nonce + n - n % 16, n % 16);
            ghash(key, p, m->counter, last, 1);
            wipe(last, sizeof last);
        }
        std::uint8_t lengths[16] = {};
        store64be(lengths + 8, std::uint64_t{8} * n);
        ghash(key, p, m->counter, lengths, 1);
    }
    std::memcpy(m->tagMask, m->counter, 16);
    encryptBlock(key, p, m->tagMask);
    advance(m->counter);
    m->used = 16;
}

// Hashes the unfinished block, zero padded.
void flushPartial(const GcmKey* key, int p, GcmMessage* m) noexcept {
    if (m->partialLength == 0) return;
    std::memset(m->partial + m->partialLength, 0, static_cast<std::size_t>(16 - m->partialLength));
    ghash(key, p, m->x, m->partial, 1);
    m->partialLength = 0;
}

void aad(const void* k, AeadMessage* am, const std::uint8_t* data, std::size_t n) {
    const GcmKey* key = gcmKey(k);
    GcmMessage* m = message(am);
    const int p = path();
    m->aadLength += n;
    if (m->partialLength > 0) {
        const std::size_t take = n < static_cast<std::size_t>(16 - m->partialLength)
                                     ? n
                                     : static_cast<std::size_t>(16 - m->partialLength);
        std::memcpy(m->partial + m->partialLength, data, take);
        m->partialLength += static_cast<int>(take);
        data += take;
        n -= take;
        if (m->partialLength < 16) return;
        ghash(key, p, m->x, m->partial, 1);
        m->partialLength = 0;
    }
    ghash(key, p, m->x, data, n / 16);
    std::memcpy(m->partial, data + n - n % 16, n % 16);
    m->partialLength = static_cast<int>(n % 16);
}

// Bytes within the current key stream block; partial and stream advance together, since the
// data's offset within a block decides both.
void cryptBytes(const GcmKey* key, int p, GcmMessage* m, const std::uint8_t* in, std::uint8_t* out,
                std::size_t n, bool decrypt) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t d = in[i];
        const auto o = static_cast<std::uint8_t>(d ^ m->stream[m->used++]);
        out[i] = o;
        m->partial[m->partialLength++] = decrypt ? d : o;
    }
    if (m->partialLength == 16) {
        ghash(key, p, m->x, m->partial, 1);
        m->partialLength = 0;
    }
}

void crypt(const void* k, AeadMessage* am, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
           bool decrypt) {
    const GcmKey* key = gcmKey(k);
    GcmMessage* m = message(am);
    const int p = path();
    if (!m->inData) {
        flushPartial(key, p, m);
        m->inData = 1;
    }
    m->dataLength += n;
    if (m->used < 16) {
        const std::size_t take =
            n < static_cast<std::size_t>(16 - m->used) ? n : static_cast<std::size_t>(16 - m->used);
        cryptBytes(key, p, m, in, out, take, decrypt);
        in += take;
        out += take;
        n -= take;
    }
    if (const std::size_t blocks = n / 16; blocks > 0) {
        if (p == 0)
            ctrPortable(key, m->counter, m->x, in, out, blocks, decrypt);
        else
            clmulCtr(key, m->counter, m->x, in, out, blocks, decrypt, p);
        in += 16 * blocks;
        out += 16 * blocks;
        n %= 16;
    }
    if (n > 0) {
        std::memcpy(m->stream, m->counter, 16);
        encryptBlock(key, p, m->stream);
        advance(m->counter);
        m->used = 0;
        cryptBytes(key, p, m, in, out, n, decrypt);
    }
}

void finish(const void* k, AeadMessage* am, std::uint8_t* tag) {
    const GcmKey* key = gcmKey(k);
    GcmMessage* m = message(am);
    const int p = path();
    flushPartial(key, p, m);
    std::uint8_t lengths[16];
    store64be(lengths, 8 * m->aadLength);
    store64be(lengths + 8, 8 * m->dataLength);
    ghash(key, p, m->x, lengths, 1);
    for (int i = 0; i < 16; ++i) tag[i] = m->x[i] ^ m->tagMask[i];
}

// Per nonce: 2^39 - 256 bits of plaintext. Per key with random 96-bit nonces: 2^32 messages keep
// the chance of a repeated nonce below 2^-32.
constexpr AeadAlgorithm gcmAlgorithm = {.nonceMin = 1,
                                        .nonceMax = 128,
                                        .nonceDefault = 12,
                                        .tagMin = 12,
                                        .maxData = (std::uint64_t{1} << 36) - 32,
                                        .maxRandomNonces = std::uint64_t{1} << 32,
                                        .begin = begin,
                                        .aad = aad,
                                        .crypt = crypt,
                                        .finish = finish};

// Constant-initialised: the start-up self-test runs before dynamic initialisers.
constinit std::atomic<int> offered{-1};  // the best path the processor offers, once probed
constinit std::atomic<int> hardware{-1}; // the self-test's pin on one path; -1 none

int offeredPath() noexcept {
    int best = offered.load(std::memory_order_relaxed);
    if (best < 0) {
        best = cpuHasWide() ? 3 : cpuHasWide256() ? 2 : cpuHasClmul() ? 1 : 0;
        offered.store(best, std::memory_order_relaxed);
    }
    return best;
}

int init(ContextRecord* ctx) {
    return aeadInit(ctx, &gcmAlgorithm, nullptr);
}
int initEx(ContextRecord* ctx, const void* parameter) {
    return aeadInit(ctx, &gcmAlgorithm, parameter);
}

void setKey(GcmKey* key, const std::uint8_t* bytes, int length) noexcept {
    // Never the inverse cipher; the bitsliced form for the hash key and the portable path.
    aes::expandKey(&key->aes, bytes, length, aes::currentPath() != aes::portable);
    aes::needSliced(&key->aes);
    std::memset(key->h, 0, 16);
    aes::portableEncryptBlock(&key->aes, key->h);
    if (offeredPath() > 0) clmulPowers(key);
}

int initKey(ContextRecord* ctx) {
    const int length = ctx->keyLength;
    if (length != 16 && length != 24 && length != 32) return STATUS_BAD_ARG3;
    AeadContext* a = aeadContext(ctx);
    setKey(reinterpret_cast<GcmKey*>(a->key), ctx->key, length);
    aeadResetKey(a);
    return STATUS_OK;
}

// Test case 4 of the mode's original submission (the NIST GCM validation suite has it too):
// AES-128, a 96-bit nonce, 60 bytes of data under 20 bytes of associated data, on every path.
constexpr std::uint8_t kaKey[16] = {0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c,
                                    0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08};
constexpr std::uint8_t kaNonce[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce,
                                      0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
constexpr std::uint8_t kaPlain[60] = {
    0xd9, 0x31, 0x32, 0x25, 0xf8, 0x84, 0x06, 0xe5, 0xa5, 0x59, 0x09, 0xc5, 0xaf, 0xf5, 0x26,
    0x9a, 0x86, 0xa7, 0xa9, 0x53, 0x15, 0x34, 0xf7, 0xda, 0x2e, 0x4c, 0x30, 0x3d, 0x8a, 0x31,
    0x8a, 0x72, 0x1c, 0x3c, 0x0c, 0x95, 0x95, 0x68, 0x09, 0x53, 0x2f, 0xcf, 0x0e, 0x24, 0x49,
    0xa6, 0xb5, 0x25, 0xb1, 0x6a, 0xed, 0xf5, 0xaa, 0x0d, 0xe6, 0x57, 0xba, 0x63, 0x7b, 0x39};
constexpr std::uint8_t kaAad[20] = {0xfe, 0xed, 0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xfe, 0xed,
                                    0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xab, 0xad, 0xda, 0xd2};
constexpr std::uint8_t kaCipherStart[8] = {0x42, 0x83, 0x1e, 0xc2, 0x21, 0x77, 0x74, 0x24};
constexpr std::uint8_t kaTag[16] = {0x5b, 0xc9, 0x4f, 0xbc, 0x32, 0x21, 0xa5, 0xdb,
                                    0x94, 0xfa, 0xe9, 0x5a, 0xe7, 0x12, 0x1a, 0x47};

int selfTest() {
    SecureBox<GcmKey> box;
    if (int status = SecureBox<GcmKey>::make(box); status < 0) return status;
    const int best = path();
    setKey(box.get(), kaKey, 16);
    for (int p = 0; p <= best; ++p) {
        const int saved = hardware.exchange(p, std::memory_order_relaxed);
        AeadMessage m;
        std::uint8_t data[60], tag[16];
        begin(box.get(), &m, kaNonce, 12);
        aad(box.get(), &m, kaAad, sizeof kaAad);
        crypt(box.get(), &m, kaPlain, data, sizeof data, false);
        finish(box.get(), &m, tag);
        hardware.store(saved, std::memory_order_relaxed);
        if (std::memcmp(data, kaCipherStart, 8) != 0 || std::memcmp(tag, kaTag, 16) != 0)
            return STATUS_SELFTEST;
    }
    return STATUS_OK;
}

// Tags of 12 to 16 bytes on request; nonces of 1 to 128 bytes, 12 the fast one.
constexpr AlgorithmCapability row = {.algorithm = ALGO_AES_GCM,
                                     .mode = MODE_AEAD,
                                     .blockSize = 1,
                                     .algorithmName = "AES-GCM",
                                     .modeName = "AEAD",
                                     .rating = -1,
                                     .minKeySize = 16,
                                     .keySize = 32,
                                     .maxKeySize = 32,
                                     .minIVSize = 1,
                                     .ivSize = 12,
                                     .maxIVSize = 128,
                                     .selfTest = selfTest,
                                     .init = init,
                                     .initEx = initEx,
                                     .end = endAlgorithmState,
                                     .initKey = initKey,
                                     .selfTestStatus = -1};

} // namespace

int path() noexcept {
    int best = offeredPath();
    const int aesPath = aes::currentPath();
    if (aesPath == aes::portable) best = 0;
    if (aesPath == aes::aesni && best > 2) best = 2; // the AES switch: no 512-bit loops
    const int pinned = hardware.load(std::memory_order_relaxed);
    return pinned >= 0 && pinned < best ? pinned : best;
}

} // namespace gcm

int setGcmPath(int path) noexcept {
    return gcm::hardware.exchange(path, std::memory_order_relaxed);
}

extern const RowSet gcmRows;
constinit const RowSet gcmRows = {&gcm::row, 1};
