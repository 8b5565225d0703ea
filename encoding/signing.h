// encoding/signing.h: ECDSA signing with hedged deterministic nonces and the DER form of its
// signatures, and the RSA paddings of RFC 8017 beyond the original ones: PKCS #1 v1.5 signature
// blocks with the DigestInfo, PSS and OAEP, with MGF1.
#pragma once

#include "core/records.h"
#include "pkc/pkc.h"

// ECDSA over a hash value with the nonce of RFC 6979 (HMAC over hashAlgorithm, SHA-256 when it
// is no hash of the table), extra bytes (may be null) as its additional input. r and s:
// ecCurveBytes bytes each.
[[nodiscard]] int ecdsaSignHash(const EcKeyState* key, int hashAlgorithm, const std::uint8_t* hash,
                                int hashLength, const std::uint8_t* extra, int extraLength,
                                std::uint8_t* r, std::uint8_t* s) noexcept;
// The same, hedged with ecCurveBytes fresh bytes of the random pool.
[[nodiscard]] int ecdsaSignHashHedged(const EcKeyState* key, int hashAlgorithm,
                                      const std::uint8_t* hash, int hashLength, std::uint8_t* r,
                                      std::uint8_t* s) noexcept;
int ecdsaDerLength(int curve) noexcept; // the longest DER signature of the curve
// Writes SEQUENCE { INTEGER r, INTEGER s } and returns its length.
int ecdsaToDer(int curve, const std::uint8_t* r, const std::uint8_t* s, std::uint8_t* out) noexcept;
// Reads a strict DER signature (minimal lengths and integers, nothing after it) into fixed-width
// r and s; STATUS_BAD_SIGNATURE for anything else.
[[nodiscard]] int ecdsaFromDer(int curve, const std::uint8_t* in, int length, std::uint8_t* r,
                               std::uint8_t* s) noexcept;

// The output size of a hash of the table (not the null hash): false for another identifier.
[[nodiscard]] bool getHashSize(int hashAlgorithm, int* size) noexcept;

// A salt length that accepts any salt on PSS verification (the length is read from the block).
inline constexpr int PSS_SALT_ANY = SIGNATURE_SALT_ANY;

// The k-byte PKCS #1 v1.5 signature block 00 01 FF.. 00 DigestInfo for a hash of the table
// (MD2, MD5, SHA-1, SHA-2, RIPEMD-160); STATUS_NOT_AVAILABLE for another, STATUS_OVERFLOW when
// the key is too small.
[[nodiscard]] int pkcs1SignatureBlock(std::uint8_t* block, int k, int hashAlgorithm,
                                      const std::uint8_t* hash, int hashLength) noexcept;
// EMSA-PSS encoding for a modulus of modBits bits into k bytes (a zero in front when the
// encoded message is one byte shorter), with saltLength fresh bytes of the random pool.
[[nodiscard]] int pssEncode(std::uint8_t* block, int k, int modBits, int hashAlgorithm,
                            const std::uint8_t* hash, int hashLength, int saltLength) noexcept;
// The same with a given salt (the published vectors).
[[nodiscard]] int pssEncodeWithSalt(std::uint8_t* block, int k, int modBits, int hashAlgorithm,
                                    const std::uint8_t* hash, int hashLength,
                                    const std::uint8_t* salt, int saltLength) noexcept;
// The check of an opened k-byte block: STATUS_OK or STATUS_BAD_SIGNATURE. saltLength: the
// length the key or caller states, or PSS_SALT_ANY.
[[nodiscard]] int pssVerify(const std::uint8_t* block, int k, int modBits, int hashAlgorithm,
                            const std::uint8_t* hash, int hashLength, int saltLength) noexcept;
// EME-OAEP: the k-byte block for message m under the label, with a fresh seed of the nonce
// generator.
[[nodiscard]] int oaepEncode(std::uint8_t* block, int k, int hashAlgorithm, int mgfHash,
                             const std::uint8_t* label, int labelLength, const std::uint8_t* m,
                             int mLength) noexcept;
// The same with a given seed of the hash's length (the published vectors).
[[nodiscard]] int oaepEncodeWithSeed(std::uint8_t* block, int k, int hashAlgorithm, int mgfHash,
                                     const std::uint8_t* label, int labelLength,
                                     const std::uint8_t* m, int mLength,
                                     const std::uint8_t* seed) noexcept;
// Decoding of an opened block in constant time: the message into out (room for k bytes) and its
// length, or STATUS_WRONG_KEY for every malformed block, with nothing written.
[[nodiscard]] int oaepDecode(const std::uint8_t* block, int k, int hashAlgorithm, int mgfHash,
                             const std::uint8_t* label, int labelLength, std::uint8_t* out,
                             int* outLength) noexcept;
// out[0 .. length) ^= MGF1-SHA-256(seed) for a 32-byte seed on the SHA extensions (encoding/
// mgf1.cpp); false, nothing done, where they are off. secret: clear the stack after the work.
[[nodiscard]] bool mgf1Sha256Seed32Xor(const std::uint8_t* seed, std::uint8_t* out, int length,
                                       bool secret) noexcept;
// OAEP's masks over SHA-256 on the SHA extensions: db ^= MGF1(seed), then seed ^= MGF1(db),
// the second hash beside the first mask; the stack cleared after. false, nothing done, where
// they are off.
[[nodiscard]] bool oaepMasksSha256(std::uint8_t* seed, std::uint8_t* db, int dbLen) noexcept;
// The test switch for that path: on where the CPU has it, or off. Returns the previous setting.
bool mgf1Sha256Seed32Enable(bool enable) noexcept;
