// ciphers/mdcshs.cpp: MDC/SHS, the FIPS 180 compression function as a 20-byte block function in
// cipher feedback mode: the iterated key setup, the CFB routines, the IV hook, self-test and row.
#include "ciphers/ciphers.h"
#include "hashes/hashes.h"

#include <algorithm>

namespace {

constexpr int registerSize = 20;
constexpr int keyBlockSize = 64;
constexpr int defaultCount = 200;
constexpr int maxKeyLength = 254; // T holds two length bytes and at most 254 key bytes

// The key block KB, held as the sixteen message words it gives (each read from KB least
// significant byte first), so a block step passes them to the compression as they are; their
// message schedule, expanded once per key block since the message never changes under a key; and
// the register as key setup left it, which every IV load starts from.
struct MdcshsState {
    std::uint32_t words[keyBlockSize / 4];
    ShaSchedule schedule;
    std::uint8_t keyRegister[registerSize];
};

void loadKeyBlock(MdcshsState* s, const std::uint8_t* kb) noexcept {
    for (int i = 0; i < 16; ++i) s->words[i] = load32le(kb + 4 * i);
    shaExpandSchedule(&s->schedule, s->words);
}

// One block step: the register, read as five big-endian words, is the chaining value; after the
// compression it holds the keystream block.
inline void advance(const MdcshsState* s, std::uint8_t* r, ShaState* sha) noexcept {
    sha->H0 = load32be(r);
    sha->H1 = load32be(r + 4);
    sha->H2 = load32be(r + 8);
    sha->H3 = load32be(r + 12);
    sha->H4 = load32be(r + 16);
    shaTransform(sha, s->words);
    store32be(r, sha->H0);
    store32be(r + 4, sha->H1);
    store32be(r + 8, sha->H2);
    store32be(r + 12, sha->H3);
    store32be(r + 16, sha->H4);
}

inline void xorBytes(std::uint8_t* data, const std::uint8_t* r, std::uint8_t* feedback, int n,
                     bool decrypt) noexcept {
    for (int i = 0; i < n; ++i) {
        const std::uint8_t in = data[i];
        const auto out = static_cast<std::uint8_t>(in ^ r[i]);
        data[i] = out;
        feedback[i] = decrypt ? in : out;
    }
}

// CFB over the 20-byte register currentIV[0..19]; ivPosition bytes of its block are used.
template <bool Decrypt> int cfbCrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    const auto* s = static_cast<const MdcshsState*>(ctx->algorithmState);
    std::uint8_t* r = ctx->currentIV;
    ShaState sha;
    int k = ctx->ivPosition;
    int n = length;
    if (k != 0) { // finish the block the last call started
        const int m = std::min(registerSize - k, n);
        xorBytes(data, r + k, r + k, m, Decrypt);
        data += m;
        n -= m;
        k += m;
    }
    if (n >= registerSize) {
        const auto blocks = static_cast<std::size_t>(n / registerSize);
        shaCfbCrypt(r, &s->schedule, data, blocks, Decrypt);
        data += blocks * registerSize;
        n -= static_cast<int>(blocks) * registerSize;
        k = registerSize;
    }
    if (n > 0) {
        advance(s, r, &sha);
        xorBytes(data, r, r, n, Decrypt);
        k = n;
    }
    ctx->ivPosition = k % registerSize;
    wipe(&sha, sizeof sha); // the last keystream block
    return STATUS_OK;
}

// Byte order within each 4-byte group reversed, in place.
void reverseGroups(std::uint8_t* p, int groups) noexcept {
    for (int g = 0; g < groups; ++g, p += 4) {
        std::swap(p[0], p[3]);
        std::swap(p[1], p[2]);
    }
}

int initKey(ContextRecord* ctx) {
    const int length = ctx->keyLength;
    // Longer keys would not fit T after the two length bytes; refusing them keeps every key
    // whole, where cutting them would keep almost none of their bytes.
    if (length > maxKeyLength) return STATUS_BAD_ARG3;
    const int count = getCountParameter(ctx);
    auto* s = static_cast<MdcshsState*>(ctx->algorithmState);
    Wiped<256> t;
    std::memset(t.bytes, 0, sizeof t.bytes);
    t.bytes[0] = static_cast<std::uint8_t>(length >> 8);
    t.bytes[1] = static_cast<std::uint8_t>(length);
    std::memcpy(t.bytes + 2, ctx->key, static_cast<std::size_t>(length));
    // The position is reset with the register, so a context that has processed data derives the
    // same key block as a fresh one.
    std::memset(ctx->currentIV, 0, sizeof ctx->currentIV);
    ctx->ivPosition = 0;
    std::memset(s, 0, sizeof *s);
    reverseGroups(t.bytes, 64);
    // Each pass continues the one CFB stream where the previous stopped (256 is not a multiple
    // of 20), under the key block the previous pass produced.
    for (int pass = 0; pass < count; ++pass) {
        (void)cfbCrypt<false>(ctx, t.bytes, 256);
        loadKeyBlock(s, t.bytes);
    }
    loadKeyBlock(s, t.bytes);
    std::memcpy(s->keyRegister, ctx->currentIV, registerSize);
    return STATUS_OK;
}

// The context layer has put the IV, zero-padded to 8 bytes, into register bytes 0..7. Bytes 8..19
// are those key setup left, not those the last message left: a message under a new IV then
// starts from the register a freshly keyed context has, so a peer can decrypt it.
int initIV(ContextRecord* ctx) {
    const auto* s = static_cast<const MdcshsState*>(ctx->algorithmState);
    std::memcpy(ctx->currentIV + 8, s->keyRegister + 8, registerSize - 8);
    reverseGroups(ctx->currentIV, registerSize / 4);
    return STATUS_OK;
}

int initEx(ContextRecord* ctx, const void* parameter) {
    if (ctx->algorithmState != nullptr || ctx->hashState != nullptr) return STATUS_INITED;
    std::int32_t count;
    std::memcpy(&count, parameter, sizeof count);
    if (int status = secureAlloc(&ctx->algorithmState, sizeof(MdcshsState)); status < 0)
        return status;
    if (count == -1) ctx->defaultParams = 1;
    if (int status = secureAlloc(&ctx->hashState, sizeof(CountParameter)); status < 0) {
        secureFree(&ctx->algorithmState);
        return status;
    }
    (void)setCountParameter(ctx, count == -1 ? defaultCount : count); // any count is valid
    ctx->algorithmStateSize = sizeof(MdcshsState);
    return STATUS_OK;
}

int init(ContextRecord* ctx) {
    constexpr std::int32_t useDefault = -1;
    return initEx(ctx, &useDefault);
}

// The FIPS 180 engine over a message of at most 119 bytes (initialise, absorb, finalise), from
// the compression function alone: that function is all the cipher depends on.
void fips180Hash(const char* message, std::uint32_t out[5]) noexcept {
    const std::size_t length = std::strlen(message);
    std::uint8_t padded[128] = {};
    std::memcpy(padded, message, length); // NOLINT(bugprone-not-null-terminated-result): a block
    padded[length] = 0x80;
    const std::size_t total = length + 9 <= 64 ? 64 : 128;
    const std::uint64_t bits = std::uint64_t{length} * 8;
    store32be(padded + total - 8, static_cast<std::uint32_t>(bits >> 32));
    store32be(padded + total - 4, static_cast<std::uint32_t>(bits));
    ShaState sha;
    shaInitState(&sha);
    for (std::size_t block = 0; block < total; block += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load32be(padded + block + 4 * static_cast<std::size_t>(i));
        shaTransform(&sha, w);
    }
    out[0] = sha.H0, out[1] = sha.H1, out[2] = sha.H2, out[3] = sha.H3, out[4] = sha.H4;
}

// FIPS 180, Appendices A and B.
int selfTest() {
    struct KnownAnswer {
        const char* message;
        std::uint32_t digest[5];
    };
    constexpr KnownAnswer answers[] = {
        {"abc", {0x0164B8A9, 0x14CD2A5E, 0x74C4F7FF, 0x082C4D97, 0xF1EDF880}},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         {0xD2516EE1, 0xACFA5BAF, 0x33DFC1C4, 0x71E43844, 0x9EF134C8}}};
    for (const KnownAnswer& a : answers) {
        std::uint32_t digest[5];
        fips180Hash(a.message, digest);
        if (std::memcmp(digest, a.digest, sizeof digest) != 0) return STATUS_SELFTEST;
    }
    return STATUS_OK;
}

constexpr AlgorithmCapability mdcshsRowArray[] = {{.algorithm = ALGO_MDCSHS,
                                                   .mode = MODE_CFB,
                                                   .blockSize = 1,
                                                   .algorithmName = "MDC/SHS",
                                                   .modeName = "CFB",
                                                   .minKeySize = 5,
                                                   .keySize = 64,
                                                   .maxKeySize = 256,
                                                   .minIVSize = 4,
                                                   .ivSize = 8,
                                                   .maxIVSize = 8,
                                                   .selfTest = selfTest,
                                                   .init = init,
                                                   .initEx = initEx,
                                                   .end = endCipherState,
                                                   .initKey = initKey,
                                                   .initIV = initIV,
                                                   .encrypt = cfbCrypt<false>,
                                                   .decrypt = cfbCrypt<true>}};

} // namespace

extern const RowSet mdcshsRows;
constinit const RowSet mdcshsRows = {mdcshsRowArray, 1};
