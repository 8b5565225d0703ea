// hashes/hmac.cpp: HMAC over the internal hash table, and the keyed-hash rows.
#include "hashes.h"

#include <iterator>

// Computes HMAC over the hash that getHashParameters finds, and offers it as algorithm rows.
// hmacStart turns the key into two saved hash states, inner (key block xor 0x36) and outer (key
// block xor 0x5c), so no later message has to hash the key again. hmacAdd feeds work, which starts
// as a copy of inner; hmacEnd closes it, hashes the result under outer and rewinds work to inner.
// The row functions keep one HmacState in the context and enforce the order init, key, data, zero
// length, read tag.
int hmacStart(HmacState* s, int hashAlgorithm, const void* key, int keyLength, int quiet) noexcept {
    HashFunction hash = nullptr;
    int blockSize = 0, outputSize = 0;
    if (hashAlgorithm == ALGO_NONE ||
        !getHashParameters(hashAlgorithm, &hash, &blockSize, &outputSize, nullptr))
        return STATUS_NO_ALGO;
    s->hash = hash;
    s->blockSize = blockSize;
    s->outputSize = outputSize;
    // Other bits are dropped because s->quiet is later or-ed into hash modes, where a stray bit
    // could change the step asked for.
    s->quiet = quiet & HASH_NO_SCRUB;
    Wiped<HASH_MAX_BLOCK> block;
    std::memset(block.bytes, 0, sizeof block.bytes);
    // With a 64-byte block, a 65-byte key is replaced by its digest, while a 64-byte key is used
    // as it is. Shorter keys and digests keep the zeros of the memset as padding, and a length of
    // 0 leaves the whole block zero without reading key.
    if (keyLength > blockSize)
        hash(s->work, block.bytes, key, keyLength, HASH_ALL | HASH_NO_SCRUB);
    else if (keyLength > 0)
        std::memcpy(block.bytes, key, static_cast<std::size_t>(keyLength));
    for (int i = 0; i < blockSize; ++i) block.bytes[i] ^= 0x36;
    hash(s->inner, nullptr, block.bytes, blockSize, HASH_START | HASH_NO_SCRUB);
    // Xor with 0x36 ^ 0x5c = 0x6a removes the inner pad and applies the outer one in a single
    // pass: key byte 0x4a, now 0x7c, becomes 0x16, which is 0x4a ^ 0x5c.
    for (int i = 0; i < blockSize; ++i) block.bytes[i] ^= 0x36 ^ 0x5c;
    hash(s->outer, nullptr, block.bytes, blockSize, HASH_START | s->quiet);
    std::memcpy(s->work, s->inner, sizeof s->work);
    s->keyed = 1;
    s->finished = 0;
    return STATUS_OK;
}

// May be called repeatedly to feed a message in pieces; a length of 0 or less leaves the state as
// it was.
void hmacAdd(HmacState* s, const void* data, int length) noexcept {
    if (length > 0) s->hash(s->work, nullptr, data, length, HASH_CONTINUE | s->quiet);
}

// Writes outputSize bytes to tag. The inner digest goes to a wiped buffer first and tag is written
// only by the outer hash, so tag may be the same memory as data already added, as hmacChain relies
// on. Afterwards the next hmacAdd begins a new message under the same key.
void hmacEnd(HmacState* s, std::uint8_t* tag) noexcept {
    Wiped<HASH_MAX_OUTPUT> innerDigest;
    s->hash(s->work, innerDigest.bytes, nullptr, 0, HASH_END | HASH_NO_SCRUB);
    std::memcpy(s->work, s->outer, sizeof s->work);
    s->hash(s->work, tag, innerDigest.bytes, s->outputSize, HASH_END | s->quiet);
    std::memcpy(s->work, s->inner, sizeof s->work);
}

namespace {

// The hash under a keyed-hash identifier.
constexpr int hashOf(int algorithm) noexcept {
    // One offset, taken from the MD2 pair, serves all the rows, so the HMAC identifiers must keep
    // the order and spacing of their hashes.
    return algorithm - (ALGO_HMAC_MD2 - ALGO_MD2);
}

int rowInit(ContextRecord* ctx) {
    // Allocating over an existing state would lose the pointer to it and to its key material.
    if (ctx->hashState != nullptr) return STATUS_INITED;
    HmacState* s = nullptr;
    if (int status = secureAllocT(&s); status < 0) return status;
    ctx->hashState = s;
    ctx->defaultParams = 1; // the key information record has no parameter group
    return STATUS_OK;
}

int rowEnd(ContextRecord* ctx) {
    secureFree(&ctx->hashState);
    return STATUS_OK;
}

// A key load (or a new key from derivation or generation) starts a new message.
int rowInitKey(ContextRecord* ctx) {
    auto* s = static_cast<HmacState*>(ctx->hashState);
    if (s == nullptr) return STATUS_NOT_INITED;
    return hmacStart(s, hashOf(ctx->capability->algorithm), ctx->key, ctx->keyLength);
}

// Data feeds the message; length 0 completes it, and the tag stays readable until a new key.
int rowMac(ContextRecord* ctx, std::uint8_t* data, int length) {
    auto* s = static_cast<HmacState*>(ctx->hashState);
    if (s == nullptr || !s->keyed) return STATUS_NO_KEY;
    // hmacEnd has already rewound work, so without this check further data would quietly start a
    // second message under the same key.
    if (s->finished) return STATUS_COMPLETE;
    if (length > 0) {
        hmacAdd(s, data, length);
    } else {
        hmacEnd(s, s->tag);
        s->finished = 1;
    }
    return STATUS_OK;
}

// Only the finished tag is shown: the running inner state would be a keyed intermediate.
int rowGetData(ContextRecord* ctx, std::uint8_t* out) {
    const auto* s = static_cast<const HmacState*>(ctx->hashState);
    if (s == nullptr) return STATUS_NOT_INITED;
    if (!s->finished) {
        // Before a key is loaded, hmacStart has not set outputSize, so nothing is written; with a
        // key, the caller gets zeros of the tag's length along with the error.
        std::memset(out, 0, static_cast<std::size_t>(s->keyed ? s->outputSize : 0));
        return STATUS_INCOMPLETE;
    }
    std::memcpy(out, s->tag, static_cast<std::size_t>(s->outputSize));
    return STATUS_OK;
}

struct MacAnswer {
    const char* key;
    const char* message;
    const char* tag; // hex
};

int hexDigit(char c) noexcept {
    // Setting bit 0x20 folds upper case to lower, so 'B' and 'b' both give 11. The input is not
    // validated; the answers must be hex digits.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

int runAnswer(int hashAlgorithm, const MacAnswer& a) noexcept {
    HmacState s;
    std::uint8_t tag[HASH_MAX_OUTPUT];
    int status = hmacStart(&s, hashAlgorithm, a.key, static_cast<int>(std::strlen(a.key)));
    if (status == STATUS_OK) {
        hmacAdd(&s, a.message, static_cast<int>(std::strlen(a.message)));
        hmacEnd(&s, tag);
        // Two hex digits stand for each byte, so a 16-byte tag needs 32 characters. Checking this
        // first keeps the loop from reading past the end of a short answer.
        if (static_cast<int>(std::strlen(a.tag)) != 2 * s.outputSize) status = STATUS_SELFTEST;
        for (int i = 0; status == STATUS_OK && i < s.outputSize; ++i)
            if (tag[i] != hexDigit(a.tag[2 * i]) * 16 + hexDigit(a.tag[2 * i + 1]))
                status = STATUS_SELFTEST;
    }
    wipe(&s, sizeof s);
    // A failure of hmacStart is reported as a self-test failure too, not under its own code.
    return status < 0 ? STATUS_SELFTEST : STATUS_OK;
}

// Test case 2 ("Jefe") of RFC 2202 (MD5, SHA-1), RFC 2286 (RIPEMD-160) and RFC 4231 (SHA-2).
constexpr const char* kJefe = "Jefe";
constexpr const char* kNothing = "what do ya want for nothing?";
// The order is fixed by the index computed in selfTest: MD5, SHA-1, RIPEMD-160, then SHA-224 to
// SHA-512.
constexpr MacAnswer jefeAnswers[] = {
    {kJefe, kNothing, "750c783e6ab0b503eaa86e310a5db738"},
    {kJefe, kNothing, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {kJefe, kNothing, "dda6c0213a485a9e24f4742064a7f033b43c4069"},
    {kJefe, kNothing, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
    {kJefe, kNothing, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {kJefe, kNothing,
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
     "8e2240ca5e69e2c78b3239ecfab21649"},
    {kJefe, kNothing,
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
     "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
};

// MD2 and MD4 have no published HMAC answers: check instead that a key longer than the block
// gives the same tag as its digest used as the key, which exercises both key paths.
int longKeyRule(int hashAlgorithm) noexcept {
    HashFunction hash = nullptr;
    int blockSize = 0, outputSize = 0;
    if (!getHashParameters(hashAlgorithm, &hash, &blockSize, &outputSize, nullptr))
        return STATUS_SELFTEST;
    std::uint8_t key[HASH_MAX_BLOCK + 1], digest[HASH_MAX_OUTPUT], t1[HASH_MAX_OUTPUT],
        t2[HASH_MAX_OUTPUT];
    // One byte more than the block is the shortest key that hmacStart hashes; with a 16-byte
    // block, 17 bytes.
    for (int i = 0; i <= blockSize; ++i) key[i] = static_cast<std::uint8_t>(0xaa ^ i);
    hash(nullptr, digest, key, blockSize + 1, HASH_ALL);
    HmacState s;
    int status = hmacStart(&s, hashAlgorithm, key, blockSize + 1);
    if (status == STATUS_OK) {
        hmacAdd(&s, kNothing, 28);
        hmacEnd(&s, t1);
        // The digest fits in a block, so this second start takes the copying path.
        status = hmacStart(&s, hashAlgorithm, digest, outputSize);
    }
    if (status == STATUS_OK) {
        hmacAdd(&s, kNothing, 28);
        hmacEnd(&s, t2);
        // Equal tags alone would also result if both runs merely returned the digest, so the tag
        // must differ from it as well.
        if (std::memcmp(t1, t2, static_cast<std::size_t>(outputSize)) != 0 ||
            std::memcmp(t1, digest, static_cast<std::size_t>(outputSize)) == 0)
            status = STATUS_SELFTEST;
    }
    wipe(&s, sizeof s);
    return status < 0 ? STATUS_SELFTEST : STATUS_OK;
}

template <int Algorithm> int selfTest() {
    constexpr int hash = hashOf(Algorithm);
    if constexpr (hash == ALGO_MD2 || hash == ALGO_MD4) {
        return longKeyRule(hash);
    } else {
        // SHA-224 gives 3 and SHA-512 gives 6 as long as the four SHA-2 identifiers are
        // consecutive. A row for another hash needs its own answer and case here.
        constexpr int index = hash == ALGO_MD5         ? 0
                              : hash == ALGO_SHA       ? 1
                              : hash == ALGO_RIPEMD160 ? 2
                                                       : 3 + hash - ALGO_SHA224;
        return runAnswer(hash, jefeAnswers[index]);
    }
}

template <int Algorithm> constexpr AlgorithmCapability macRow(const char* name, int outputSize) {
    // The row's blockSize is the tag length, not the hash's block, and outputSize must equal the
    // hash's own, which rowGetData copies. Keys of up to 256 bytes can exceed the block, and
    // hmacStart then digests them. Encrypt and decrypt share rowMac because both directions only
    // compute a tag and leave the data unchanged.
    return {.algorithm = Algorithm,
            .mode = MODE_NONE,
            .blockSize = outputSize,
            .algorithmName = name,
            .modeName = "MAC algorithm",
            .minKeySize = 1,
            .keySize = outputSize,
            .maxKeySize = 256,
            .selfTest = selfTest<Algorithm>,
            .init = rowInit,
            .end = rowEnd,
            .initKey = rowInitKey,
            .getData = rowGetData,
            .encrypt = rowMac,
            .decrypt = rowMac};
}

constexpr AlgorithmCapability hmacRowArray[] = {macRow<ALGO_HMAC_MD2>("HMAC-MD2", 16),
                                                macRow<ALGO_HMAC_MD4>("HMAC-MD4", 16),
                                                macRow<ALGO_HMAC_MD5>("HMAC-MD5", 16),
                                                macRow<ALGO_HMAC_SHA>("HMAC-SHA", 20),
                                                macRow<ALGO_HMAC_RIPEMD160>("HMAC-RIPEMD-160", 20),
                                                macRow<ALGO_HMAC_SHA224>("HMAC-SHA-224", 28),
                                                macRow<ALGO_HMAC_SHA256>("HMAC-SHA-256", 32),
                                                macRow<ALGO_HMAC_SHA384>("HMAC-SHA-384", 48),
                                                macRow<ALGO_HMAC_SHA512>("HMAC-SHA-512", 64)};

} // namespace

constinit const RowSet hmacRows = {hmacRowArray, static_cast<int>(std::size(hmacRowArray))};
