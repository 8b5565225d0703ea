// kdf/hkdf.cpp: HKDF (RFC 5869) over any keyed-hash row, and PBKDF2 (RFC 8018).
#include "common.h"
#include "core/exports.h"
#include "hashes/hashes.h"

namespace {

// Implements extract-and-expand key derivation and iterated pass-phrase derivation on top of the
// streaming HMAC calls. The exported functions check their arguments in order, then run the work
// through kdf::deliver inside guarded, so the caller's buffer is filled only after the derivation
// succeeds. cryptHkdf chains extract into expand, while cryptHkdfExtract and cryptHkdfExpand offer
// each half alone. The counter here is shared by the whole process and is raised by deliver once
// its secure block exists, so calls refused for their arguments are not counted.
std::atomic<long> entered{0};

// The tag size of the hash under hmacAlgorithm, or 0 when it names no keyed hash.
int tagSizeOf(int hmacAlgorithm) noexcept {
    // Starts at 0 so that callers can treat 0 as the one sign of an unusable identifier.
    int size = 0;
    const int hash = kdf::hashOfHmac(hmacAlgorithm);
    if (hash < 0 || !getHashParameters(hash, nullptr, nullptr, &size, nullptr)) return 0;
    return size;
}

// Computes HMAC with the salt as key and the secret as message. prk must have room for the full
// tag of the hash, as no length is passed in.
int extract(std::uint8_t* prk, const void* secret, int secretLength, const void* salt,
            int saltLength, int hash) noexcept {
    SecureBox<HmacState> s;
    if (int status = SecureBox<HmacState>::make(s); status < 0) return status;
    // An absent salt is the tag size in zeros, which as an HMAC key equals the empty key.
    if (int status = hmacStart(s.get(), hash, salt, saltLength); status < 0) return status;
    hmacAdd(s.get(), secret, secretLength);
    hmacEnd(s.get(), prk);
    hashing::scrubStack();
    return STATUS_OK;
}

// Each block is the HMAC, under prk, of the previous block, info and a one-byte block number; the
// blocks are joined and the last one cut to fit.
int expand(std::uint8_t* key, std::size_t keyLength, const void* prk, int prkLength,
           const void* info, int infoLength, int hash) noexcept {
    SecureBox<HmacState> s;
    if (int status = SecureBox<HmacState>::make(s); status < 0) return status;
    if (int status = hmacStart(s.get(), hash, prk, prkLength); status < 0) return status;
    const auto tagSize = static_cast<std::size_t>(s->outputSize);
    Wiped<HASH_MAX_OUTPUT> t;
    // With a 32-byte tag and keyLength 80, done runs 0, 32, 64 and the last copy takes 16 bytes.
    // The same state serves every block, so this relies on hmacEnd leaving it keyed for the next
    // message.
    for (std::size_t done = 0, i = 1; done < keyLength; done += tagSize, ++i) {
        // The first block has no predecessor, so t is not read before it has been filled.
        if (i > 1) hmacAdd(s.get(), t.bytes, s->outputSize);
        hmacAdd(s.get(), info, infoLength);
        // One byte holds the block number, so it must not pass 255; the exported callers ensure
        // this by capping keyLength at 255 tags.
        const std::uint8_t counter = static_cast<std::uint8_t>(i);
        hmacAdd(s.get(), &counter, 1);
        hmacEnd(s.get(), t.bytes);
        std::memcpy(key + done, t.bytes, std::min(tagSize, keyLength - done));
    }
    hashing::scrubStack();
    return STATUS_OK;
}

} // namespace

void kdf::countEntry() noexcept {
    // Relaxed order is enough because the count stands alone and publishes no other data.
    entered.fetch_add(1, std::memory_order_relaxed);
}

long kdfDerivationsEntered() noexcept {
    return entered.load(std::memory_order_relaxed);
}

// Builds the output block by block, each from its own chain of HMACs under the pass phrase. It
// expects iterations of at least 1, and out receives exactly outLength bytes on success.
int pbkdf2(int hash, const void* passPhrase, int passPhraseLength, const void* salt, int saltLength,
           long iterations, std::uint8_t* out, std::size_t outLength) noexcept {
    struct Pair {
        HmacState keyed, salted; // salted: the first message with the salt absorbed
    };
    SecureBox<Pair> s;
    if (int status = SecureBox<Pair>::make(s); status < 0) return status;
    if (int status = hmacStart(&s->keyed, hash, passPhrase, passPhraseLength); status < 0)
        return status;
    // The copy must come after keying and before any data is added, so that both states share the
    // key and only one holds the salt.
    s->salted = s->keyed;
    hmacAdd(&s->salted, salt, saltLength);
    const auto tagSize = static_cast<std::size_t>(s->keyed.outputSize);
    Wiped<HASH_MAX_OUTPUT> u, t;
    for (std::size_t done = 0, i = 1; done < outLength; done += tagSize, ++i) {
        std::uint8_t counter[4];
        // Block numbers start at 1 and are hashed as four big-endian bytes, so the second block
        // appends 00 00 00 02 to the salt.
        store32be(counter, static_cast<std::uint32_t>(i));
        // Rewinds the running hash to just after the salt, so a long salt is absorbed once rather
        // than again for each output block.
        std::memcpy(s->keyed.work, s->salted.work, sizeof s->keyed.work);
        hmacAdd(&s->keyed, counter, 4);
        hmacEnd(&s->keyed, u.bytes);
        // The first HMAC result starts the running XOR, which leaves iterations - 1 rounds for the
        // chain; with iterations 1 that is none.
        std::memcpy(t.bytes, u.bytes, tagSize);
        hmacChain(&s->keyed, u.bytes, t.bytes, iterations - 1);
        std::memcpy(out + done, t.bytes, std::min(tagSize, outLength - done));
    }
    hashing::scrubStack();
    return STATUS_OK;
}

extern "C" int cryptHkdfExtract(void* prk, int prkLength, const void* secret, int secretLength,
                                const void* salt, int saltLength, int hmacAlgorithm) noexcept {
    if (prk == nullptr) return STATUS_BAD_ARG1;
    // Only a coarse check: the exact length can be tested once hmacAlgorithm has been found valid,
    // which keeps the argument order of the errors.
    if (prkLength < 1) return STATUS_BAD_ARG2;
    if (int status = kdf::checkSpan(secret, secretLength, STATUS_BAD_ARG3, STATUS_BAD_ARG4);
        status < 0)
        return status;
    if (int status = kdf::checkSpan(salt, saltLength, STATUS_BAD_ARG5, STATUS_BAD_ARG6); status < 0)
        return status;
    const int tagSize = tagSizeOf(hmacAlgorithm);
    if (tagSize == 0) return STATUS_BAD_ARG7;
    // The whole tag is written by extract, so the length must match exactly; SHA-256 requires 32.
    if (prkLength != tagSize) return STATUS_BAD_ARG2;
    return guarded([&] {
        return kdf::deliver(prk, prkLength, [&](std::uint8_t* out, std::size_t) {
            return extract(out, secret, secretLength, salt, saltLength,
                           kdf::hashOfHmac(hmacAlgorithm));
        });
    });
}

extern "C" int cryptHkdfExpand(void* key, int keyLength, const void* prk, int prkLength,
                               const void* info, int infoLength, int hmacAlgorithm) noexcept {
    if (key == nullptr) return STATUS_BAD_ARG1;
    if (keyLength < 1) return STATUS_BAD_ARG2;
    if (prk == nullptr) return STATUS_BAD_ARG3;
    if (prkLength < 1) return STATUS_BAD_ARG4;
    if (int status = kdf::checkSpan(info, infoLength, STATUS_BAD_ARG5, STATUS_BAD_ARG6); status < 0)
        return status;
    const int tagSize = tagSizeOf(hmacAlgorithm);
    if (tagSize == 0) return STATUS_BAD_ARG7;
    // The one-byte block number allows 255 blocks, so SHA-256 yields at most 255 * 32 = 8160
    // bytes.
    if (keyLength > 255 * tagSize) return STATUS_BAD_ARG2;
    // A key shorter than one tag is refused, while a longer one is accepted and used whole.
    if (prkLength < tagSize) return STATUS_BAD_ARG4;
    return guarded([&] {
        return kdf::deliver(key, keyLength, [&](std::uint8_t* out, std::size_t n) {
            return expand(out, n, prk, prkLength, info, infoLength, kdf::hashOfHmac(hmacAlgorithm));
        });
    });
}

extern "C" int cryptHkdf(void* key, int keyLength, const void* secret, int secretLength,
                         const void* salt, int saltLength, const void* info, int infoLength,
                         int hmacAlgorithm) noexcept {
    if (key == nullptr) return STATUS_BAD_ARG1;
    if (keyLength < 1) return STATUS_BAD_ARG2;
    if (int status = kdf::checkSpan(secret, secretLength, STATUS_BAD_ARG3, STATUS_BAD_ARG4);
        status < 0)
        return status;
    if (int status = kdf::checkSpan(salt, saltLength, STATUS_BAD_ARG5, STATUS_BAD_ARG6); status < 0)
        return status;
    if (int status = kdf::checkSpan(info, infoLength, STATUS_BAD_ARG7, STATUS_BAD_ARG8); status < 0)
        return status;
    const int tagSize = tagSizeOf(hmacAlgorithm);
    if (tagSize == 0) return STATUS_BAD_ARG9;
    if (keyLength > 255 * tagSize) return STATUS_BAD_ARG2;
    return guarded([&] {
        return kdf::deliver(key, keyLength, [&](std::uint8_t* out, std::size_t n) {
            const int hash = kdf::hashOfHmac(hmacAlgorithm);
            // The intermediate key stays in this local buffer and is never handed to the caller.
            // It is sized for the largest hash, so only its first tagSize bytes go on to expand.
            Wiped<HASH_MAX_OUTPUT> prk;
            if (int status = extract(prk.bytes, secret, secretLength, salt, saltLength, hash);
                status < 0)
                return status;
            return expand(out, n, prk.bytes, tagSize, info, infoLength, hash);
        });
    });
}

extern "C" int cryptPbkdf2(void* key, int keyLength, const void* passPhrase, int passPhraseLength,
                           const void* salt, int saltLength, int hmacAlgorithm,
                           int iterations) noexcept {
    if (int status = kdf::checkKeyAndPassPhrase(key, keyLength, 1, passPhrase, passPhraseLength);
        status < 0)
        return status;
    if (int status = kdf::checkSpan(salt, saltLength, STATUS_BAD_ARG5, STATUS_BAD_ARG6); status < 0)
        return status;
    // The default must be resolved before the check below, which would otherwise reject it.
    if (hmacAlgorithm == ARG_DEFAULT) hmacAlgorithm = ALGO_HMAC_SHA256;
    // Narrower than the HKDF functions, which take any identifier that tagSizeOf can size.
    if (hmacAlgorithm != ALGO_HMAC_SHA && hmacAlgorithm != ALGO_HMAC_SHA256 &&
        hmacAlgorithm != ALGO_HMAC_SHA512)
        return STATUS_BAD_ARG7;
    // The lower bound keeps the iterations - 1 passed on by pbkdf2 from going negative.
    if (iterations < 1 || iterations > KDF_PBKDF2_MAX_ITERATIONS) return STATUS_BAD_ARG8;
    return guarded([&] {
        return kdf::deliver(key, keyLength, [&](std::uint8_t* out, std::size_t n) {
            return pbkdf2(kdf::hashOfHmac(hmacAlgorithm), passPhrase, passPhraseLength, salt,
                          saltLength, iterations, out, n);
        });
    });
}
