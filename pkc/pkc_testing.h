// pkc/pkc_testing.h: test hooks of the public-key modules.
#pragma once

#include <cstdint>

// Diffie-Hellman contexts loaded from now on compute the first phase of a built-in group from its
// fixed-base table (true, the default) or through the general exponentiation; returns the
// previous setting.
bool setDhFixedBase(bool enable) noexcept;
// The fixed-base tables' arithmetic in plain C++ (true) or with the processor's instructions
// where there are any (false, the default); returns the previous setting.
bool setFixedBasePortable(bool portable) noexcept;
// The RSA public operation's fixed-size arithmetic in plain C++ (true) or with BMI2 and ADX where
// the processor has them (false, the default); returns the previous setting.
bool setRsaPublicPortable(bool portable) noexcept;
// P-256's field arithmetic in plain C++ (true) or with BMI2 and ADX where the processor has them
// (false, the default); returns the previous setting.
bool setEcPortable(bool portable) noexcept;
// One operation of P-256's field (modulo p) or scalar (modulo n) arithmetic on the path that
// setEcPortable chose, on 32-byte big-endian operands: the products and squares are Montgomery's
// (a b 2^-256), the inverses of Montgomery forms (a^-1 2^512). The operands of the additions and
// inverses are below the modulus; a product's may be any 256-bit numbers.
enum EcArithmeticOp {
    EC_FIELD_MUL,
    EC_FIELD_SQR,
    EC_FIELD_ADD,
    EC_FIELD_SUB,
    EC_FIELD_INV,
    EC_ORDER_MUL,
    EC_ORDER_SQR,
    EC_ORDER_INV
};
void ecP256Arithmetic(int op, const std::uint8_t* a, const std::uint8_t* b,
                      std::uint8_t* out) noexcept;
// What the prime searches of this thread did since the last reset: random starts drawn, numbers
// left by the sieve and given to Miller-Rabin, and the rounds the last accepted prime passed.
struct PrimeSearchCounts {
    long starts, tested;
    int acceptedRounds;
};
void primeSearchCounts(PrimeSearchCounts* out, bool reset) noexcept;
