// core/hooks.h: the upcalls: what the core and the public-key modules need from the layers above
// them. They reach those layers only through this one table, which the library's entry fills
// before cryptInit runs (library/entry.cpp), so no layer links against one above it.
#pragma once

#include "core/capability.h"
#include "core/records.h"
#include "tessera.h"

#include <cstdint>

struct CoreHooks {
    // Every module's rows, in table order: lookups take the first match.
    const RowSet* const* rowSets = nullptr;
    int rowSetCount = 0;
    // The multiprecision kit: the number slots of a new public-key context and their release.
    void (*mpInit)(MpInt* x) noexcept = nullptr;
    void (*mpFree)(MpInt* x) noexcept = nullptr;
    // Automatic IVs and AEAD nonces: `length` bytes (at most 24) from the nonce generator.
    int (*nonce)(void* out, int length) noexcept = nullptr;
    // The key identifier of a public key, for the public-key modules' key loads.
    int (*keyId)(int algorithm, std::uint8_t* keyId, int* keyIdLength,
                 const WideComponents* components) noexcept = nullptr;
    // One byte from the random pool (0..255) or its negative status, for the RSA blinding.
    int (*randomByte)() noexcept = nullptr;
    // Shut-down, in this order: close the keysets left open (STATUS_ORPHAN when there were
    // any), then release the random pool, waiting for a running slow poll.
    int (*closeKeysets)() noexcept = nullptr;
    // Before both, and before the contexts: the envelope and age handles left open
    // (STATUS_ORPHAN when there were any), whose streams hold contexts and keysets.
    int (*closeEnvelopes)() noexcept = nullptr;
    int (*endRandom)() noexcept = nullptr;
};

// The table in force; every entry is null until the entry installs it.
[[nodiscard]] const CoreHooks& coreHooks() noexcept;
void installCoreHooks(const CoreHooks& hooks) noexcept;

// What the loader's notifications do: cryptInit on load, cryptEnd (which only acts inside a
// notification) on unload. Returns cryptEnd's status.
void runLoadNotification() noexcept;
int runUnloadNotification() noexcept;
