// core/memory_testing.h: test hooks of the secure memory and the allocation-fault sweep.
#pragma once

#include "core/memory.h"

#include <cstddef>

// Make the Nth allocation from now (heap or secure) fail; 0 switches it off.
void setAllocationFaultCountdown(long n) noexcept;
long allocationFaultCountdown() noexcept; // allocations left before the fault; 0: none
// secureFree hands each block (header included) to the observer just after wiping it and before
// the block is reused or unmapped; null switches it off.
using SecureReleaseObserver = void (*)(const void* block, std::size_t size) noexcept;
void setSecureReleaseObserver(SecureReleaseObserver observer) noexcept;
// Secure blocks allocated and not yet released: the leak checker cannot see into the arenas, so
// tests compare this count instead.
long secureBlocksInUse() noexcept;
bool secureBlockLocked(const void* userPointer) noexcept; // whether the block's page is locked
