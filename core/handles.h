// core/handles.h: the handle tables, one per kind of record.
#pragma once

#include <cstdint>

// Handle tables: one per kind of record. A handle is odd, depends on the per-process handle
// offset, and names a slot plus the slot's generation, so a stale handle never reaches memory.
enum class HandleKind { context = 0, keyset = 1, certificate = 2 };
[[nodiscard]] int registerRecord(HandleKind kind, void* record, int* handle) noexcept;
void unregisterRecord(HandleKind kind, int handle) noexcept;
void* lookupRecord(HandleKind kind, int handle) noexcept; // null for every handle without a record
std::uint32_t handleOffset() noexcept;
void setHandleOffset(std::uint32_t value) noexcept; // start-up: bit 0 is forced to 1
