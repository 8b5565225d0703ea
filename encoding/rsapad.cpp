// encoding/rsapad.cpp: the RSA paddings of RFC 8017: PKCS #1 v1.5 signature blocks with the
// DigestInfo, EMSA-PSS and EME-OAEP over MGF1. OAEP decoding runs in constant time: the checks
// collect into one mask, the message is moved into place by shifts that do not depend on where
// it starts, and only the final verdict is made public.
#include "core/ct.h"
#include "encoding/signing.h"
#include "hashes/hashes.h"
#include "random/random.h"

#include <array>

namespace {

// DigestInfo prefixes: SEQUENCE { AlgorithmIdentifier { OID, NULL }, OCTET STRING (hash) } up to
// the hash value.
struct DigestPrefix {
    int algorithm;
    std::uint8_t bytes[19];
    int length;
};
// clang-format off
constexpr DigestPrefix digestPrefixes[] = {
    {ALGO_MD2, {0x30,0x20,0x30,0x0c,0x06,0x08,0x2a,0x86,0x48,0x86,0xf7,0x0d,0x02,0x02,0x05,0x00,0x04,0x10}, 18},
    {ALGO_MD5, {0x30,0x20,0x30,0x0c,0x06,0x08,0x2a,0x86,0x48,0x86,0xf7,0x0d,0x02,0x05,0x05,0x00,0x04,0x10}, 18},
    {ALGO_SHA, {0x30,0x21,0x30,0x09,0x06,0x05,0x2b,0x0e,0x03,0x02,0x1a,0x05,0x00,0x04,0x14}, 15},
    {ALGO_RIPEMD160, {0x30,0x21,0x30,0x09,0x06,0x05,0x2b,0x24,0x03,0x02,0x01,0x05,0x00,0x04,0x14}, 15},
    {ALGO_SHA224, {0x30,0x2d,0x30,0x0d,0x06,0x09,0x60,0x86,0x48,0x01,0x65,0x03,0x04,0x02,0x04,0x05,0x00,0x04,0x1c}, 19},
    {ALGO_SHA256, {0x30,0x31,0x30,0x0d,0x06,0x09,0x60,0x86,0x48,0x01,0x65,0x03,0x04,0x02,0x01,0x05,0x00,0x04,0x20}, 19},
    {ALGO_SHA384, {0x30,0x41,0x30,0x0d,0x06,0x09,0x60,0x86,0x48,0x01,0x65,0x03,0x04,0x02,0x02,0x05,0x00,0x04,0x30}, 19},
    {ALGO_SHA512, {0x30,0x51,0x30,0x0d,0x06,0x09,0x60,0x86,0x48,0x01,0x65,0x03,0x04,0x02,0x03,0x05,0x00,0x04,0x40}, 19},
};
// clang-format on

int hashLengthOf(int hashAlgorithm) {
    int outputSize = 0;
    if (hashAlgorithm == ALGO_NONE ||
        !getHashParameters(hashAlgorithm, nullptr, nullptr, &outputSize, nullptr))
        return 0;
    return outputSize;
}

void hashAll(int hashAlgorithm, std::uint8_t* out,
             std::initializer_list<std::pair<const void*, int>> parts) {
    HashFunction fn = nullptr;
    int stateSize = 0;
    (void)getHashParameters(hashAlgorithm, &fn, nullptr, nullptr, &stateSize);
    Wiped<HASH_MAX_STATE> state;
    fn(state.bytes, nullptr, nullptr, 0, HASH_START);
    for (const auto& [data, length] : parts) fn(state.bytes, nullptr, data, length, HASH_CONTINUE);
    fn(state.bytes, out, nullptr, 0, HASH_END);
}

// The label's hash. Nearly every caller gives no label, and the hash of the empty string is one
// compression of the few an OAEP operation costs: made once per hash algorithm.
void labelHash(int hashAlgorithm, const std::uint8_t* label, int labelLength, std::uint8_t* out) {
    struct Empty {
        int algorithm;
        std::uint8_t digest[HASH_MAX_OUTPUT];
    };
    static const auto empty = [] {
        std::array<Empty, 5> e = {{{ALGO_SHA, {}},
                                   {ALGO_SHA224, {}},
                                   {ALGO_SHA256, {}},
                                   {ALGO_SHA384, {}},
                                   {ALGO_SHA512, {}}}};
        for (Empty& x : e)
            if (getHashParameters(x.algorithm, nullptr, nullptr, nullptr, nullptr))
                hashAll(x.algorithm, x.digest, {});
        return e;
    }();
    if (labelLength == 0)
        for (const Empty& x : empty)
            if (x.algorithm == hashAlgorithm) {
                std::memcpy(out, x.digest, static_cast<std::size_t>(hashLengthOf(hashAlgorithm)));
                return;
            }
    hashAll(hashAlgorithm, out, {{label, labelLength}});
}

// out[0 .. length) ^= MGF1(seed): one whole-message call a block over seed || counter, the stack
// cleared by the last call only (each goes as deep as the others), and not at all over public
// data (a signature's mask).
void mgf1Xor(int hashAlgorithm, const std::uint8_t* seed, int seedLength, std::uint8_t* out,
             int length, bool secret = true) {
    // The common case, a SHA-256 seed: one padded block a counter, on the SHA extensions.
    if (hashAlgorithm == ALGO_SHA256 && seedLength == 32 &&
        mgf1Sha256Seed32Xor(seed, out, length, secret))
        return;
    const int h = hashLengthOf(hashAlgorithm);
    HashFunction fn = nullptr;
    (void)getHashParameters(hashAlgorithm, &fn, nullptr, nullptr, nullptr);
    // Cleared where the seed is secret, and only as far as it was written.
    struct Work {
        std::uint8_t bytes[HASH_MAX_OUTPUT];
    } block;
    struct Input {
        std::uint8_t bytes[WIDE_COMPONENT_BYTES + 4];
    } input;
    if (seedLength > WIDE_COMPONENT_BYTES) { // longer than any modulus: block by block
        for (int done = 0, counter = 0; done < length; done += h, ++counter) {
            std::uint8_t c[4];
            store32be(c, static_cast<std::uint32_t>(counter));
            hashAll(hashAlgorithm, block.bytes, {{seed, seedLength}, {c, 4}});
            for (int i = 0; i < h && done + i < length; ++i) out[done + i] ^= block.bytes[i];
        }
        if (secret) wipe(block.bytes, sizeof block.bytes);
        return;
    }
    std::memcpy(input.bytes, seed, static_cast<std::size_t>(seedLength));
    for (int done = 0, counter = 0; done < length; done += h, ++counter) {
        store32be(input.bytes + seedLength, static_cast<std::uint32_t>(counter));
        const bool last = done + h >= length;
        fn(nullptr, block.bytes, input.bytes, seedLength + 4,
           HASH_ALL | (last && secret ? 0 : HASH_NO_SCRUB));
        for (int i = 0; i < h && done + i < length; ++i) out[done + i] ^= block.bytes[i];
    }
    if (secret) {
        wipe(block.bytes, sizeof block.bytes);
        wipe(input.bytes, static_cast<std::size_t>(seedLength) + 4);
    }
}

// Salts and seeds: values that go out in the open but must be unpredictable, from the nonce
// generator (as IVs are), so that each operation costs no poll of the pool.
int randomBytes(std::uint8_t* out, int length) {
    return length > 0 ? makeNonce(out, length) : STATUS_OK;
}

} // namespace

bool getHashSize(int hashAlgorithm, int* size) noexcept {
    *size = hashLengthOf(hashAlgorithm);
    return *size > 0;
}

int pkcs1SignatureBlock(std::uint8_t* block, int k, int hashAlgorithm, const std::uint8_t* hash,
                        int hashLength) noexcept {
    const DigestPrefix* prefix = nullptr;
    for (const DigestPrefix& p : digestPrefixes)
        if (p.algorithm == hashAlgorithm) prefix = &p;
    if (prefix == nullptr || hashLength != hashLengthOf(hashAlgorithm)) return STATUS_NOT_AVAILABLE;
    const int t = prefix->length + hashLength;
    if (k < t + 11) return STATUS_OVERFLOW;
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, static_cast<std::size_t>(k - t - 3));
    block[k - t - 1] = 0x00;
    std::memcpy(block + k - t, prefix->bytes, static_cast<std::size_t>(prefix->length));
    std::memcpy(block + k - hashLength, hash, static_cast<std::size_t>(hashLength));
    return STATUS_OK;
}

int pssEncodeWithSalt(std::uint8_t* block, int k, int modBits, int hashAlgorithm,
                      const std::uint8_t* hash, int hashLength, const std::uint8_t* salt,
                      int saltLength) noexcept {
    const int h = hashLengthOf(hashAlgorithm);
    if (h == 0 || hashLength != h) return STATUS_NOT_AVAILABLE;
    const int emBits = modBits - 1;
    const int emLen = (emBits + 7) / 8;
    if (saltLength < 0 || emLen < h + saltLength + 2) return STATUS_OVERFLOW;
    std::uint8_t* em = block + (k - emLen);
    std::memset(block, 0, static_cast<std::size_t>(k));
    const int dbLen = emLen - h - 1;
    std::uint8_t* saltAt = em + dbLen - saltLength;
    if (saltLength > 0) std::memcpy(saltAt, salt, static_cast<std::size_t>(saltLength));
    const std::uint8_t zeros[8] = {};
    hashAll(hashAlgorithm, em + dbLen, {{zeros, 8}, {hash, h}, {saltAt, saltLength}});
    em[dbLen - saltLength - 1] = 0x01;
    mgf1Xor(hashAlgorithm, em + dbLen, h, em, dbLen);
    em[0] &= static_cast<std::uint8_t>(0xFF >> (8 * emLen - emBits));
    em[emLen - 1] = 0xBC;
    return STATUS_OK;
}

int pssEncode(std::uint8_t* block, int k, int modBits, int hashAlgorithm, const std::uint8_t* hash,
              int hashLength, int saltLength) noexcept {
    if (saltLength < 0 || saltLength > k) return STATUS_OVERFLOW;
    Wiped<WIDE_COMPONENT_BYTES> salt;
    if (int status = randomBytes(salt.bytes, saltLength); status < 0) return status;
    return pssEncodeWithSalt(block, k, modBits, hashAlgorithm, hash, hashLength, salt.bytes,
                             saltLength);
}

int pssVerify(const std::uint8_t* block, int k, int modBits, int hashAlgorithm,
              const std::uint8_t* hash, int hashLength, int saltLength) noexcept {
    const int h = hashLengthOf(hashAlgorithm);
    if (h == 0 || hashLength != h) return STATUS_BAD_SIGNATURE;
    const int emBits = modBits - 1;
    const int emLen = (emBits + 7) / 8;
    if (emLen < h + 2 ||
        (saltLength != PSS_SALT_ANY && (saltLength < 0 || emLen < h + saltLength + 2)))
        return STATUS_BAD_SIGNATURE;
    for (int i = 0; i < k - emLen; ++i)
        if (block[i] != 0) return STATUS_BAD_SIGNATURE;
    const std::uint8_t* em = block + (k - emLen);
    const auto topMask = static_cast<std::uint8_t>(0xFF >> (8 * emLen - emBits));
    if (em[emLen - 1] != 0xBC || (em[0] & ~topMask) != 0) return STATUS_BAD_SIGNATURE;
    const int dbLen = emLen - h - 1;
    std::uint8_t db[WIDE_COMPONENT_BYTES];
    std::memcpy(db, em, static_cast<std::size_t>(dbLen));
    mgf1Xor(hashAlgorithm, em + dbLen, h, db, dbLen, /*secret=*/false); // all of it public
    db[0] &= topMask;
    // Public bytes: the zeros skipped a word at a time.
    int i = 0;
    for (std::uint64_t word = 0; i + 8 <= dbLen; i += 8) {
        std::memcpy(&word, db + i, 8);
        if (word != 0) break;
    }
    while (i < dbLen && db[i] == 0) ++i;
    if (i == dbLen || db[i] != 0x01) return STATUS_BAD_SIGNATURE;
    const int salt = dbLen - i - 1;
    if (saltLength != PSS_SALT_ANY && salt != saltLength) return STATUS_BAD_SIGNATURE;
    // H' over 8 zeros || mHash || salt, all public: one whole-message call, no clearing.
    std::uint8_t expected[HASH_MAX_OUTPUT];
    std::uint8_t input[8 + HASH_MAX_OUTPUT + WIDE_COMPONENT_BYTES];
    std::memset(input, 0, 8);
    std::memcpy(input + 8, hash, static_cast<std::size_t>(h));
    std::memcpy(input + 8 + h, db + i + 1, static_cast<std::size_t>(salt));
    HashFunction fn = nullptr;
    (void)getHashParameters(hashAlgorithm, &fn, nullptr, nullptr, nullptr);
    fn(nullptr, expected, input, 8 + h + salt, HASH_ALL | HASH_NO_SCRUB);
    return std::memcmp(expected, em + dbLen, static_cast<std::size_t>(h)) == 0
               ? STATUS_OK
               : STATUS_BAD_SIGNATURE;
}

int oaepEncodeWithSeed(std::uint8_t* block, int k, int hashAlgorithm, int mgfHash,
                       const std::uint8_t* label, int labelLength, const std::uint8_t* m,
                       int mLength, const std::uint8_t* seedBytes) noexcept {
    const int h = hashLengthOf(hashAlgorithm);
    if (h == 0 || hashLengthOf(mgfHash) == 0) return STATUS_NOT_AVAILABLE;
    if (mLength < 0 || mLength > k - 2 * h - 2) return STATUS_OVERFLOW;
    const int dbLen = k - h - 1;
    std::uint8_t* seed = block + 1;
    std::uint8_t* db = block + 1 + h;
    std::memset(block, 0, static_cast<std::size_t>(k));
    labelHash(hashAlgorithm, label, labelLength, db);
    db[dbLen - mLength - 1] = 0x01;
    if (mLength > 0) std::memcpy(db + dbLen - mLength, m, static_cast<std::size_t>(mLength));
    std::memcpy(seed, seedBytes, static_cast<std::size_t>(h));
    if (mgfHash != ALGO_SHA256 || h != 32 || !oaepMasksSha256(seed, db, dbLen)) {
        mgf1Xor(mgfHash, seed, h, db, dbLen);
        mgf1Xor(mgfHash, db, dbLen, seed, h);
    }
    return STATUS_OK;
}

int oaepEncode(std::uint8_t* block, int k, int hashAlgorithm, int mgfHash,
               const std::uint8_t* label, int labelLength, const std::uint8_t* m,
               int mLength) noexcept {
    Wiped<HASH_MAX_OUTPUT> seed;
    const int h = hashLengthOf(hashAlgorithm);
    if (h == 0) return STATUS_NOT_AVAILABLE;
    if (int status = randomBytes(seed.bytes, h); status < 0) return status;
    return oaepEncodeWithSeed(block, k, hashAlgorithm, mgfHash, label, labelLength, m, mLength,
                              seed.bytes);
}

int oaepDecode(const std::uint8_t* block, int k, int hashAlgorithm, int mgfHash,
               const std::uint8_t* label, int labelLength, std::uint8_t* out,
               int* outLength) noexcept {
    const int h = hashLengthOf(hashAlgorithm);
    if (h == 0 || hashLengthOf(mgfHash) == 0) return STATUS_NOT_AVAILABLE;
    if (k < 2 * h + 2 || k > WIDE_COMPONENT_BYTES)
        return STATUS_WRONG_KEY; // public: the key's size
    Wiped<WIDE_COMPONENT_BYTES> work;
    std::uint8_t* seed = work.bytes + 1;
    std::uint8_t* db = work.bytes + 1 + h;
    const int dbLen = k - h - 1;
    std::memcpy(work.bytes, block, static_cast<std::size_t>(k));
    mgf1Xor(mgfHash, db, dbLen, seed, h);
    mgf1Xor(mgfHash, seed, h, db, dbLen);
    std::uint8_t lHash[HASH_MAX_OUTPUT];
    labelHash(hashAlgorithm, label, labelLength, lHash);
    std::uint32_t good = ctEq(work.bytes[0], 0);
    std::uint32_t diff = 0;
    for (int i = 0; i < h; ++i) diff |= static_cast<std::uint32_t>(lHash[i] ^ db[i]);
    good &= ~ctNonzero(diff);
    // The first 01 after the zeros: found turns all ones there; any other byte before it spoils.
    std::uint32_t found = 0, start = 0;
    for (int i = h; i < dbLen; ++i) {
        const std::uint32_t isOne = ctEq(db[i], 1);
        const std::uint32_t isZero = ctEq(db[i], 0);
        start = ctSelect(~found & isOne, static_cast<std::uint32_t>(i + 1), start);
        good &= found | isZero | isOne;
        found |= isOne;
    }
    good &= found;
    // Move the message to the front by shifts of 1, 2, 4 ... selected by the bits of start.
    const int span = dbLen;
    for (std::uint32_t shift = 1; shift < static_cast<std::uint32_t>(span); shift <<= 1) {
        const std::uint32_t take = ctNonzero(start & shift);
        for (int i = 0; i < span; ++i) {
            const std::uint8_t next = i + static_cast<int>(shift) < span ? db[i + shift] : 0;
            db[i] = ctSelect8(take, next, db[i]);
        }
    }
    const int length = dbLen - static_cast<int>(ctDeclassify(start)); // leaves as outLength
    if (ctDeclassify(good) == 0) return STATUS_WRONG_KEY;
    std::memcpy(out, db, static_cast<std::size_t>(length));
    *outLength = length;
    return STATUS_OK;
}
