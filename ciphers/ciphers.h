// ciphers/ciphers.h: what the cipher modules offer the layers above: their parameter accessors.
//
// The algorithm information encoder and decoder read and set a context's algorithm options only
// through these. A module that is not built leaves its accessors undefined; they are weak here so
// that callers can test for them.
#pragma once

#include "core/core.h"

// DES: the option byte (`desOption`); triple DES: the three-key flag (`threeKey`). The setters
// keep the value's low 8 bits and leave `defaultParams` alone.
int getDesParameter(const ContextRecord* ctx) noexcept;
void setDesParameter(ContextRecord* ctx, int value) noexcept;
int getTripleDesParameter(const ContextRecord* ctx) noexcept;
void setTripleDesParameter(ContextRecord* ctx, int value) noexcept;

// RC5 and MDC/SHS: the count held in the parameter block (`hashState`).
[[gnu::weak]] int getCountParameter(const ContextRecord* ctx) noexcept;
[[gnu::weak]] void setCountParameter(ContextRecord* ctx, int value) noexcept;

// Blowfish and SAFER: the variant flag (one byte, through `flag`) and the count.
[[gnu::weak]] int getVariantParameters(const ContextRecord* ctx, std::uint8_t* flag) noexcept;
[[gnu::weak]] void setVariantParameters(ContextRecord* ctx, int flag, int count) noexcept;

// The process-wide switch for the DES parity and weak-key checks, turned on by a passing DES
// self-test. Diagnostics and test aid.
bool desKeyChecksOn() noexcept;
void setDesKeyChecks(bool on) noexcept;
