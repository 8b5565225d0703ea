// ciphers/ciphers.h: what the cipher modules offer the layers above: their parameter accessors.
//
// The algorithm information encoder and decoder read and set a context's algorithm options only
// through these.
#pragma once

#include "core/records.h"

// Rows of the capability table, one set per module (joined in table order by library/entry.cpp).
extern const RowSet desRows, tripleDesRows, ideaRows, rc2Rows, rc4Rows, rc5Rows, mdcshsRows,
    saferRows, blowfishRows, aesRows, gcmRows, chachaRows, xchachaRows;

// The core of bcrypt-pbkdf: the expensive Blowfish key schedule over a SHA-512 of the pass phrase
// and of the salt block, then 64 encryptions of a fixed 32-byte text, written as little-endian
// words. Blowfish's table lookups depend on the key (see ciphers/blowfish.cpp).
void bcryptHash(const std::uint8_t pass[64], const std::uint8_t salt[64],
                std::uint8_t out[32]) noexcept;

// DES: the option byte (`desOption`); triple DES: the three-key flag (`threeKey`). The setters
// keep the value's low 8 bits and leave `defaultParams` alone.
int getDesParameter(const ContextRecord* ctx) noexcept;
void setDesParameter(ContextRecord* ctx, int value) noexcept;
int getTripleDesParameter(const ContextRecord* ctx) noexcept;
void setTripleDesParameter(ContextRecord* ctx, int value) noexcept;

// The parameter block (the context's `hashState`) of the ciphers with a variant flag and a
// count (Blowfish, SAFER): the flag holds a byte value, 0 for the basic key setup.
struct VariantParameters {
    std::int32_t flag;
    std::int32_t count; // -1: the cipher's default
};
// The parameter block of the ciphers with a single count (RC5 rounds, MDC/SHS iterations).
struct CountParameter {
    std::int32_t count;
};

// RC5 and MDC/SHS: the count held in the parameter block (-1 for a context without one).
int getCountParameter(const ContextRecord* ctx) noexcept;
// Stores the count; defaultParams is left as it is. An RC5 round count must be -1 (the default)
// or 0 to 31, because the expanded key table has 64 words: others give STATUS_BAD_ARG2 and change
// nothing. STATUS_NOT_AVAILABLE for a context without a parameter block.
[[nodiscard]] int setCountParameter(ContextRecord* ctx, int value) noexcept;
[[nodiscard]] bool validRc5Count(int count) noexcept;

// Blowfish and SAFER: returns the count; the variant flag goes to *flag as one byte (0 and -1
// for a context without a parameter block).
int getVariantParameters(const ContextRecord* ctx, std::uint8_t* flag) noexcept;
// Stores the flag's low 8 bits and the count; defaultParams is left as it is. A SAFER round count
// below -1 has no meaning (the expanded key could not serve it): STATUS_BAD_ARG4, and nothing
// changes. STATUS_NOT_AVAILABLE for a context without a parameter block.
[[nodiscard]] int setVariantParameters(ContextRecord* ctx, int flag, int count) noexcept;
[[nodiscard]] bool validSaferCount(int count) noexcept;

// initEx of the variant ciphers: STATUS_INITED for a context that already has state, else the
// algorithm state of stateSize bytes and the parameter block from the {flag, count} pair at
// `parameter` (flag -1 meaning 0); both -1 sets defaultParams. A failure leaves no state behind.
[[nodiscard]] int initVariantContext(ContextRecord* ctx, const void* parameter,
                                     int stateSize) noexcept;

// The shared `end` operations: release the algorithm state; release it and the parameter block.
// Both blocks are wiped on release.
int endAlgorithmState(ContextRecord* ctx);
int endCipherState(ContextRecord* ctx);

// AEAD rows: the tag length a context gives and takes (12..16 for AES-GCM, 16 for the ChaCha20
// rows); the setter refuses others with STATUS_BAD_DATA and sets defaultParams for 16.
int aeadTagLength(const ContextRecord* ctx) noexcept;
[[nodiscard]] int setAeadTagLength(ContextRecord* ctx, int tagLength) noexcept;
