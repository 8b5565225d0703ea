// keysets/certfile_ec.cpp: EC keys of certificate and key file entries: the named-curve
// parameters, the public point of a SubjectPublicKeyInfo, and the ECPrivateKey of PKCS #8 and of
// SEC 1 files. Only P-256 and P-384 by name are read; explicit parameters and other curves give
// NOT_CURVE. The point is checked on its curve (and against d) when the key is loaded.
#include "certfile_internal.h"
#include "pkc/pkc.h"

namespace certfile {

namespace {

constexpr std::uint8_t ecPublicKeyIdentifier[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t prime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t secp384r1[] = {0x2B, 0x81, 0x04, 0x00, 0x22};

// The record roles of an EC key, as the ECDSA context takes them: the curve, Qx, Qy, d.
void setCurve(EntryKey* key, int curve) {
    WideComponent& c = key->components.components[0];
    c.value[0] = static_cast<std::uint8_t>(curve >> 8);
    c.value[1] = static_cast<std::uint8_t>(curve);
    c.bitLength = 9;
    key->algorithm = ALGO_ECDSA;
}

void setNumber(EntryKey* key, int role, const std::uint8_t* p, int bytes) {
    std::memcpy(key->components.components[role].value, p, static_cast<std::size_t>(bytes));
    key->components.components[role].bitLength = 8 * bytes;
}

// Named-curve parameters: the curve's size in bits; NOT_CURVE for explicit parameters (a
// SEQUENCE) or a curve not built.
int readCurve(ByteStream* s, int* curve) {
    const int tag = peekTag(s);
    if (tag == BER_SEQUENCE) return NOT_CURVE;
    std::uint8_t oid[16];
    const int n = readIdentifier(s, oid, sizeof oid);
    if (n < 0) return STATUS_BAD_DATA;
    *curve = sameIdentifier(oid, n, prime256v1, sizeof prime256v1) ? EC_P256
             : sameIdentifier(oid, n, secp384r1, sizeof secp384r1) ? EC_P384
                                                                   : 0;
    return *curve == 0 ? NOT_CURVE : STATUS_OK;
}

// The point 04 || X || Y of the curve's size into Qx and Qy, or the compressed 02/03 || X with Y
// recovered (and so checked on the curve here; an uncompressed point is checked when loaded).
int readPoint(ByteStream* s, int length, int curve, EntryKey* key) {
    const int bytes = ecCurveBytes(curve);
    if (length < 2 || readByte(s) != 0) return STATUS_BAD_DATA;
    const std::uint8_t* p = readPointer(s);
    if (skip(s, length - 1) < 0) return STATUS_BAD_DATA;
    if (length == 2 + bytes && (p[0] == 0x02 || p[0] == 0x03)) {
        std::uint8_t qx[EC_MAX_BYTES], qy[EC_MAX_BYTES];
        if (ecDecodePoint(curve, p, static_cast<std::size_t>(1 + bytes), qx, qy) < 0)
            return STATUS_BAD_DATA;
        setNumber(key, 1, qx, bytes);
        setNumber(key, 2, qy, bytes);
        return STATUS_OK;
    }
    if (length != 2 + 2 * bytes || p[0] != 0x04) return STATUS_BAD_DATA;
    setNumber(key, 1, p + 1, bytes);
    setNumber(key, 2, p + 1 + bytes, bytes);
    return STATUS_OK;
}

} // namespace

bool isEcIdentifier(const std::uint8_t* content, int length) {
    return sameIdentifier(content, length, ecPublicKeyIdentifier, sizeof ecPublicKeyIdentifier);
}

int readEcParameters(const std::uint8_t* algorithm, int length, int* curve) {
    ByteStream s;
    if (openMemoryReadStream(&s, algorithm, length) != STREAM_OK) return STATUS_BAD_DATA;
    int content = 0;
    std::uint8_t oid[16];
    int r = STATUS_BAD_DATA;
    if (enter(&s, BER_SEQUENCE, &content) >= 0 && readIdentifier(&s, oid, sizeof oid) >= 0) {
        r = readCurve(&s, curve);
        if (r == STATUS_OK && streamPosition(&s) != length) r = STATUS_BAD_DATA;
    }
    (void)detachStream(&s);
    return r;
}

int readEcPublicKey(ByteStream* s, int curve, EntryKey* key) {
    int bits = 0;
    if (enter(s, BER_BITSTRING, &bits) < 0) return STATUS_BAD_DATA;
    setCurve(key, curve);
    return readPoint(s, bits, curve, key);
}

// ECPrivateKey { 1, OCTET STRING d, [0] parameters OPTIONAL, [1] BIT STRING point OPTIONAL }.
// The public point, when absent, is derived from d, so that a public request finds it too.
int readEcPrivateKey(ByteStream* s, int curve, EntryKey* key) {
    int length = 0, version = -1, dLength = 0;
    if (enter(s, BER_SEQUENCE, &length) < 0) return STATUS_BAD_DATA;
    const int end = streamPosition(s) + length;
    if (readSmallInteger(s, &version, true) < 0 || version != 1 ||
        enter(s, BER_OCTETSTRING, &dLength) < 0 || dLength < 1 || dLength > EC_MAX_BYTES)
        return STATUS_BAD_DATA;
    Wiped<EC_MAX_BYTES> d;
    if (readBytes(s, d.bytes, dLength) < 0) return STATUS_BAD_DATA;
    bool hasPoint = false;
    if (streamPosition(s) < end && peekTag(s) == 0xA0) {
        int inner = 0, named = 0;
        if (enter(s, 0xA0, &inner) < 0) return STATUS_BAD_DATA;
        if (int r = readCurve(s, &named); r != STATUS_OK) return r;
        if (curve != 0 && named != curve) return STATUS_BAD_DATA; // two curves for one key
        curve = named;
    }
    if (curve == 0) return NOT_CURVE; // SEC 1 without its parameters: no curve to read with
    const int bytes = ecCurveBytes(curve);
    if (dLength > bytes) return STATUS_BAD_DATA;
    if (streamPosition(s) < end && peekTag(s) == 0xA1) {
        int inner = 0;
        if (enter(s, 0xA1, &inner) < 0) return STATUS_BAD_DATA;
        int bits = 0;
        if (enter(s, BER_BITSTRING, &bits) < 0 || readPoint(s, bits, curve, key) < 0)
            return STATUS_BAD_DATA;
        hasPoint = true;
    }
    if (streamPosition(s) != end) return STATUS_BAD_DATA;
    setCurve(key, curve);
    WideComponent& dc = key->components.components[3];
    std::memset(dc.value, 0, static_cast<std::size_t>(bytes));
    std::memcpy(dc.value + bytes - dLength, d.bytes, static_cast<std::size_t>(dLength));
    dc.bitLength = 8 * bytes;
    if (!hasPoint) {
        std::uint8_t qx[EC_MAX_BYTES], qy[EC_MAX_BYTES];
        if (::ecPublicKey(curve, dc.value, qx, qy) < 0) return STATUS_BAD_DATA;
        setNumber(key, 1, qx, bytes);
        setNumber(key, 2, qy, bytes);
    }
    return STATUS_OK;
}

} // namespace certfile
