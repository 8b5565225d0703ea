// core/handles.h: the handle tables, one per kind of record.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

// A lock for critical sections of a few dozen instructions (record lists, handle tables): one
// exchange to take, one store to give back; a waiter yields its processor after a short spin.
class SpinLock {
    std::atomic<bool> held_{false};
    void wait() noexcept;

  public:
    void lock() noexcept {
        if (held_.exchange(true, std::memory_order_acquire)) wait();
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }
};

// Handle tables: one per kind of record. A handle is odd, depends on the per-process handle
// offset, and names a slot plus the slot's generation, so a stale handle never reaches memory.
enum class HandleKind { context = 0, keyset = 1, certificate = 2, envelope = 3 };
[[nodiscard]] int registerRecord(HandleKind kind, void* record, int* handle) noexcept;
void unregisterRecord(HandleKind kind, int handle) noexcept;
void* lookupRecord(HandleKind kind, int handle) noexcept; // null for every handle without a record
// Every registered record of a kind, in slot order; the visitor may destroy the record it is
// given. Callers must not create or destroy records of the kind from another thread meanwhile.
void forEachRecord(HandleKind kind, void (*visit)(void* record, void* argument),
                   void* argument) noexcept;
template <class F> void forEachRecord(HandleKind kind, F&& f) noexcept {
    using Visitor = std::remove_reference_t<F>;
    forEachRecord(
        kind, [](void* record, void* argument) { (*static_cast<Visitor*>(argument))(record); }, &f);
}

// A use of a live record, held for the length of a call: destroying the record waits until every
// use held by another thread has ended. Scoped, never copied or moved: a thread releases its uses
// in the reverse order of taking them.
class RecordUse {
    std::atomic<void*>* entry_ = nullptr; // the owner's announcement, or
    void* slot_ = nullptr;                // the slot whose count this use raised
    void releaseCounted() noexcept;
    friend struct UseAccess;

  public:
    RecordUse() = default;
    RecordUse(const RecordUse&) = delete;
    RecordUse& operator=(const RecordUse&) = delete;
    ~RecordUse() { release(); }
    // The record, now in use; null (and nothing held) for a handle without a live record. Only
    // on a use that holds nothing.
    [[nodiscard]] void* acquire(HandleKind kind, int handle) noexcept;
    void release() noexcept {
        if (entry_ != nullptr) {
            entry_->store(nullptr, std::memory_order_release);
            entry_ = nullptr;
        } else if (slot_ != nullptr) {
            releaseCounted();
        }
    }
};
// First step of destroying: from here no new use succeeds, and on return no other thread holds
// one. Returns the record, or null when the handle names no live record or another destroy has
// begun. The caller then frees it and unregisters the handle, or calls reviveRecord to keep it.
// A thread must not retire a record it is itself using.
[[nodiscard]] void* retireRecord(HandleKind kind, int handle) noexcept;
void reviveRecord(HandleKind kind, int handle) noexcept;
std::uint32_t handleOffset() noexcept;
void setHandleOffset(std::uint32_t value) noexcept; // start-up: bit 0 is forced to 1
