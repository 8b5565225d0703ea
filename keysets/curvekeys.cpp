// keysets/curvekeys.cpp: X25519 and Ed25519 keys in SubjectPublicKeyInfo and PKCS #8 (RFC 8410).
#include "core/bytes.h"
#include "encoding/encoding.h"
#include "keysets.h"
#include "pkc/curve25519.h"

#include <cstring>

namespace {

constexpr std::uint8_t idX25519[] = {0x2B, 0x65, 0x6E};  // 1.3.101.110
constexpr std::uint8_t idEd25519[] = {0x2B, 0x65, 0x70}; // 1.3.101.112

// The tag byte must be `tag` and the content, of *length bytes, within the stream.
bool enter(ByteStream* s, int tag, int* length) {
    return readByte(s) == tag && readLength(s, length) >= 0 && *length >= 0 &&
           *length <= streamRemaining(s);
}

void setComponent(WideComponent* c, const std::uint8_t* value) {
    std::memcpy(c->value, value, 32);
    c->bitLength = 256;
}

} // namespace

int curveKeyAlgorithm(const std::uint8_t* identifier, int length) noexcept {
    if (length != 3) return ALGO_NONE;
    if (std::memcmp(identifier, idX25519, 3) == 0) return ALGO_X25519;
    if (std::memcmp(identifier, idEd25519, 3) == 0) return ALGO_ED25519;
    return ALGO_NONE;
}

// BIT STRING { 00, 32 bytes }: nothing else is a key of these algorithms.
int readCurvePublicKey(ByteStream* s, WideComponents* key) noexcept {
    int length = 0;
    std::uint8_t value[33];
    if (!enter(s, BER_BITSTRING, &length) || length != 33 || readBytes(s, value, 33) < 0 ||
        value[0] != 0)
        return STATUS_BAD_DATA;
    setComponent(&key->components[0], value + 1);
    key->isPublicKey = 1;
    return STATUS_OK;
}

// After the algorithm identifier of a PrivateKeyInfo / OneAsymmetricKey: OCTET STRING
// { OCTET STRING (32 bytes) }, attributes [0] passed over, and the public key [1] when present
// (checked against the private key when the key is loaded), else derived. `end`: the stream
// position where the key's SEQUENCE ends.
int readCurvePrivateKey(ByteStream* s, int end, int algorithm, WideComponents* key) noexcept {
    int outer = 0, inner = 0;
    Wiped<32> secret;
    if (!enter(s, BER_OCTETSTRING, &outer) || outer != 34 || !enter(s, BER_OCTETSTRING, &inner) ||
        inner != 32 || readBytes(s, secret.bytes, 32) < 0)
        return STATUS_BAD_DATA;
    setComponent(&key->components[1], secret.bytes);
    key->components[0].bitLength = 0;
    key->isPublicKey = 0;
    while (streamStatus(s) == STREAM_OK && streamPosition(s) < end) {
        const int tag = readByte(s);
        int length = 0;
        if (readLength(s, &length) < 0 || length < 0 || length > end - streamPosition(s))
            return STATUS_BAD_DATA;
        if (tag == 0x81) { // [1] IMPLICIT BIT STRING
            std::uint8_t value[33];
            if (length != 33 || readBytes(s, value, 33) < 0 || value[0] != 0)
                return STATUS_BAD_DATA;
            setComponent(&key->components[0], value + 1);
        } else if (tag == 0xA0) { // [0] attributes
            if (skipBytes(s, length) < 0) return STATUS_BAD_DATA;
        } else {
            return STATUS_BAD_DATA;
        }
    }
    if (streamStatus(s) != STREAM_OK || streamPosition(s) != end) return STATUS_BAD_DATA;
    if (key->components[0].bitLength == 0) derivePublic(algorithm, key);
    return STATUS_OK;
}

void derivePublic(int algorithm, WideComponents* key) noexcept {
    std::uint8_t publicKey[32];
    if (algorithm == ALGO_ED25519) {
        Wiped<sizeof(Ed25519Key)> expanded;
        auto* k = reinterpret_cast<Ed25519Key*>(expanded.bytes);
        ed25519Expand(k, key->components[1].value);
        std::memcpy(publicKey, k->publicKey, 32);
    } else {
        x25519Base(publicKey, key->components[1].value);
    }
    setComponent(&key->components[0], publicKey);
}
