// encoding/ecdsa.cpp: ECDSA signing of a hash value with nonces by RFC 6979, hedged with fresh
// bytes of the random pool as the additional input its variant allows (a flawed pool still gives
// deterministic nonces, a fault or a repeated message no longer repeats one), and the DER form
// of a signature (SEQUENCE of two INTEGERs, as OpenSSL writes it).
#include "encoding/signing.h"
#include "hashes/hashes.h"
#include "random/random.h"

namespace {

// HMAC_K(V || tail...) into out, for the generator's K and V updates.
struct Drbg {
    int hash;
    int length; // of K and V
    std::uint8_t k[HASH_MAX_OUTPUT];
    std::uint8_t v[HASH_MAX_OUTPUT];
    HmacState mac;
    ~Drbg() {
        wipe(k, sizeof k);
        wipe(v, sizeof v);
        wipe(&mac, sizeof mac);
    }
};

int macV(Drbg* g, std::uint8_t* out, std::initializer_list<std::pair<const void*, int>> tail) {
    if (int status = hmacStart(&g->mac, g->hash, g->k, g->length); status < 0) return status;
    hmacAdd(&g->mac, g->v, g->length);
    for (const auto& [data, length] : tail)
        if (length > 0) hmacAdd(&g->mac, data, length);
    hmacEnd(&g->mac, out);
    return STATUS_OK;
}

// The hash of the HMAC: the message's own where it is one of the table's, else SHA-256.
int drbgHash(int hashAlgorithm) {
    int outputSize = 0;
    if (hashAlgorithm != ALGO_NONE &&
        getHashParameters(hashAlgorithm, nullptr, nullptr, &outputSize, nullptr) && outputSize > 0)
        return hashAlgorithm;
    return ALGO_SHA256;
}

} // namespace

int ecdsaSignHash(const EcKeyState* key, int hashAlgorithm, const std::uint8_t* hash,
                  int hashLength, const std::uint8_t* extra, int extraLength, std::uint8_t* r,
                  std::uint8_t* s) noexcept {
    const int bytes = ecCurveBytes(key->curve);
    if (bytes == 0 || !key->hasPrivate) return STATUS_BAD_ARG1;
    Drbg g;
    g.hash = drbgHash(hashAlgorithm);
    if (!getHashParameters(g.hash, nullptr, nullptr, &g.length, nullptr)) return STATUS_ERROR;
    Wiped<EC_MAX_BYTES> h1;
    ecHashToScalarBytes(key->curve, hash, hashLength, h1.bytes);
    std::memset(g.v, 0x01, static_cast<std::size_t>(g.length));
    std::memset(g.k, 0x00, static_cast<std::size_t>(g.length));
    const std::uint8_t zero = 0x00, one = 0x01;
    for (const std::uint8_t* separator : {&zero, &one}) {
        if (int status =
                macV(&g, g.k,
                     {{separator, 1}, {key->d, bytes}, {h1.bytes, bytes}, {extra, extraLength}});
            status < 0)
            return status;
        if (int status = macV(&g, g.v, {}); status < 0) return status;
    }
    Wiped<EC_MAX_BYTES + HASH_MAX_OUTPUT> t;
    // Each candidate fails with probability below 2^-32; the bound only stops a broken hash.
    for (int attempt = 0; attempt < 64; ++attempt) {
        for (int filled = 0; filled < bytes; filled += g.length) {
            if (int status = macV(&g, g.v, {}); status < 0) return status;
            std::memcpy(t.bytes + filled, g.v, static_cast<std::size_t>(g.length));
        }
        const int result = ecdsaSignWithNonce(key->curve, key->d, hash, hashLength, t.bytes, r, s);
        if (result <= 0) return result;
        if (int status = macV(&g, g.k, {{&zero, 1}}); status < 0) return status;
        if (int status = macV(&g, g.v, {}); status < 0) return status;
    }
    return STATUS_ERROR;
}

int ecdsaSignHashHedged(const EcKeyState* key, int hashAlgorithm, const std::uint8_t* hash,
                        int hashLength, std::uint8_t* r, std::uint8_t* s) noexcept {
    Wiped<EC_MAX_BYTES> extra;
    const int bytes = ecCurveBytes(key->curve);
    if (int status = drawKeyMaterial(extra.bytes, bytes); status < 0) return status;
    return ecdsaSignHash(key, hashAlgorithm, hash, hashLength, extra.bytes, bytes, r, s);
}

namespace {

// One INTEGER of a fixed-width number: minimal, with a zero byte in front of a top bit.
int writeDerInteger(std::uint8_t* out, const std::uint8_t* value, int bytes) {
    int skip = 0;
    while (skip < bytes - 1 && value[skip] == 0) ++skip;
    const int pad = value[skip] >= 0x80 ? 1 : 0;
    const int length = bytes - skip + pad;
    out[0] = 0x02;
    out[1] = static_cast<std::uint8_t>(length);
    if (pad != 0) out[2] = 0x00;
    std::memcpy(out + 2 + pad, value + skip, static_cast<std::size_t>(bytes - skip));
    return 2 + length;
}

// A strict DER INTEGER of a positive number of at most `bytes` bytes, into out (zeros in front);
// the bytes it took, or -1.
int readDerInteger(const std::uint8_t* in, int available, std::uint8_t* out, int bytes) {
    if (available < 2 || in[0] != 0x02) return -1;
    const int length = in[1];
    if (length == 0 || length >= 0x80 || length > available - 2) return -1;
    const std::uint8_t* v = in + 2;
    if (v[0] >= 0x80) return -1;                              // negative
    if (length > 1 && v[0] == 0x00 && v[1] < 0x80) return -1; // not minimal
    int skip = v[0] == 0x00 && length > 1 ? 1 : 0;
    if (length - skip > bytes) return -1;
    std::memset(out, 0, static_cast<std::size_t>(bytes));
    std::memcpy(out + bytes - (length - skip), v + skip, static_cast<std::size_t>(length - skip));
    return 2 + length;
}

} // namespace

int ecdsaDerLength(int curve) noexcept {
    return 2 + 2 * (3 + ecCurveBytes(curve));
}

int ecdsaToDer(int curve, const std::uint8_t* r, const std::uint8_t* s,
               std::uint8_t* out) noexcept {
    const int bytes = ecCurveBytes(curve);
    std::uint8_t body[2 * (3 + EC_MAX_BYTES)];
    int length = writeDerInteger(body, r, bytes);
    length += writeDerInteger(body + length, s, bytes);
    out[0] = 0x30;
    out[1] = static_cast<std::uint8_t>(length); // at most 102: the short form
    std::memcpy(out + 2, body, static_cast<std::size_t>(length));
    return 2 + length;
}

int ecdsaFromDer(int curve, const std::uint8_t* in, int length, std::uint8_t* r,
                 std::uint8_t* s) noexcept {
    const int bytes = ecCurveBytes(curve);
    if (bytes == 0 || length < 2 || in[0] != 0x30 || in[1] >= 0x80 || in[1] != length - 2)
        return STATUS_BAD_SIGNATURE;
    const int first = readDerInteger(in + 2, length - 2, r, bytes);
    if (first < 0) return STATUS_BAD_SIGNATURE;
    const int second = readDerInteger(in + 2 + first, length - 2 - first, s, bytes);
    if (second < 0 || 2 + first + second != length) return STATUS_BAD_SIGNATURE;
    return STATUS_OK;
}
