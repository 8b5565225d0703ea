// ciphers/ciphers.h: what the cipher layer offers above it: row sets and the parameter accessors.
#pragma once

#include "core/core.h"

// Row sets of the cipher modules, joined into the capability table by core/capability.cpp.
extern const RowSet desRows, tripleDesRows, ideaRows, rc2Rows, rc4Rows, rc5Rows, mdcshsRows,
    saferRows, blowfishRows;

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

// The count of a variant context; its flag goes to *flag (0 and -1 for a context without a
// parameter block).
[[nodiscard]] int getVariantParameters(const ContextRecord* ctx, std::uint8_t* flag) noexcept;
// Stores the flag's low 8 bits and the count; defaultParams is left as it is.
void setVariantParameters(ContextRecord* ctx, int flag, int count) noexcept;

// The count held in the parameter block (-1 for a context without one).
[[nodiscard]] int getCountParameter(const ContextRecord* ctx) noexcept;
// Stores the count; defaultParams is left as it is. An RC5 round count must be -1 (the default)
// or 0 to 31, because the expanded key table has 64 words: others give STATUS_BAD_ARG2 and
// change nothing.
[[nodiscard]] int setCountParameter(ContextRecord* ctx, int value) noexcept;
[[nodiscard]] bool validRc5Count(int count) noexcept;

// initEx of the variant ciphers: STATUS_INITED for a context that already has state, else the
// algorithm state of stateSize bytes and the parameter block from the {flag, count} pair at
// `parameter` (flag -1 meaning 0); both -1 sets defaultParams. A failure leaves no state behind.
[[nodiscard]] int initVariantContext(ContextRecord* ctx, const void* parameter,
                                     int stateSize) noexcept;

// The shared `end` operations: release the algorithm state, and for the second, also the
// parameter block. Both blocks are wiped on release.
int endAlgorithmState(ContextRecord* ctx);
int endCipherState(ContextRecord* ctx);
