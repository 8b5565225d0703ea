// random/drbg.cpp: HMAC_DRBG over SHA-256, the one-way output step of the random pool and of
// the nonce generator.
#include "random/random.h"

#include "hashes/hashes.h"

namespace {

// HMAC-SHA-256 under key with the message given in up to three pieces.
void mac(const std::uint8_t key[32], const std::uint8_t* a, int aLength, const std::uint8_t* b,
         int bLength, const std::uint8_t* c, int cLength, std::uint8_t out[32]) noexcept {
    HmacState s;
    if (hmacStart(&s, ALGO_SHA256, key, 32) == STATUS_OK) {
        hmacAdd(&s, a, aLength);
        hmacAdd(&s, b, bLength);
        hmacAdd(&s, c, cLength);
        hmacEnd(&s, out);
    }
    wipe(&s, sizeof s);
}

// HMAC_DRBG_Update: K = HMAC(K, V || 0x00 || data), V = HMAC(K, V), and with data a second
// round with 0x01.
void update(RandomDrbg* d, const std::uint8_t* data, int length) noexcept {
    for (std::uint8_t round = 0; round < 2; ++round) {
        mac(d->K, d->V, 32, &round, 1, data, length, d->K);
        mac(d->K, d->V, 32, nullptr, 0, nullptr, 0, d->V);
        if (length == 0) break;
    }
}

} // namespace

void drbgSeed(RandomDrbg* d, const std::uint8_t* seed, int length) noexcept {
    if (!d->ready) {
        std::memset(d->K, 0x00, sizeof d->K);
        std::memset(d->V, 0x01, sizeof d->V);
    }
    update(d, seed, length);
    d->generated = 0;
    d->ready = true;
}

void drbgGenerate(RandomDrbg* d, std::uint8_t* out, std::size_t length,
                  const std::uint8_t* additional, int additionalLength) noexcept {
    if (additionalLength < 0) additionalLength = 0;
    if (additionalLength > 0) update(d, additional, additionalLength);
    // K is fixed for the whole request: key the HMAC once, then each block costs two
    // compressions.
    HmacState s;
    if (hmacStart(&s, ALGO_SHA256, d->K, 32) == STATUS_OK) {
        while (length > 0) {
            hmacAdd(&s, d->V, 32);
            hmacEnd(&s, d->V);
            const std::size_t n = length < 32 ? length : 32;
            std::memcpy(out, d->V, n);
            out += n;
            length -= n;
            d->generated += n;
        }
    }
    wipe(&s, sizeof s);
    // Backtracking resistance: the state that made these bytes is gone once the call returns.
    update(d, additional, additionalLength);
}

void drbgClear(RandomDrbg* d) noexcept {
    wipe(d, sizeof *d);
}
