// pkc/pkc_testing.h: test hooks of the public-key modules.
#pragma once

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
// What the prime searches of this thread did since the last reset: random starts drawn, numbers
// left by the sieve and given to Miller-Rabin, and the rounds the last accepted prime passed.
struct PrimeSearchCounts {
    long starts, tested;
    int acceptedRounds;
};
void primeSearchCounts(PrimeSearchCounts* out, bool reset) noexcept;
