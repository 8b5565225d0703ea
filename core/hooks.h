// core/hooks.h: what the core calls in the layers above it.
#pragma once

#include "core/records.h"

// The multiprecision kit's operations the core needs; filled by cryptInit before the self-tests.
struct MpOperations {
    void (*init)(MpInt* x) noexcept;
    void (*free)(MpInt* x) noexcept;
};
extern MpOperations mpOperations;
void installMpOperations(MpOperations* table) noexcept; // pkc/ fills the table

// The key check value of a conventional key just loaded.
[[nodiscard]] int computeKeyCheckValue(ContextRecord* ctx) noexcept;

// Automatic IVs: fill `length` bytes (at most 16) from the nonce generator; installed by encoding/.
using NonceFn = int (*)(std::uint8_t* out, int length) noexcept;
extern NonceFn nonceSource;

// Shut-down hooks of the upper layers (keysets, random pool), run by cryptEnd in order.
using ShutdownHook = int (*)() noexcept;
extern ShutdownHook keysetShutdown; // returns STATUS_ORPHAN when keysets were left open
extern ShutdownHook randomShutdown;
