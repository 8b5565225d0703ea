// core/memory.h: secure memory: zeroed, page-locked where the policy asks, kept out of core dumps,
// wiped on release. Blocks come from locked arenas, so releasing one never unlocks a neighbour's
// page.
#pragma once

#include "core/bytes.h"

#include <cstddef>
#include <utility>

[[nodiscard]] int secureAlloc(void** out, std::size_t size) noexcept;
void secureFree(void** pointer) noexcept; // null is ignored; the caller's pointer becomes null
// The same for a block of which no byte past the first `written` was ever written (those bytes
// are still the allocation's zeros): only the written part is wiped.
void secureFreeWritten(void** pointer, std::size_t written) noexcept;
void clearFree(void** pointer, std::size_t size) noexcept; // ordinary heap block of known size
template <class T> [[nodiscard]] int secureAllocT(T** out, std::size_t size = sizeof(T)) noexcept {
    void* p = nullptr;
    int status = secureAlloc(&p, size);
    *out = static_cast<T*>(p);
    return status;
}
template <class T> void secureFreeT(T** pointer) noexcept {
    void* p = *pointer;
    secureFree(&p);
    *pointer = nullptr;
}

// True when this allocation must fail: every allocator of the library (secure blocks, heap
// records, the multiprecision kit) asks first, so the allocation-fault sweep reaches them all.
[[nodiscard]] bool allocationFaultNow() noexcept;

template <class T> class SecureBox { // owns one secureAlloc block; move-only
    void* ptr_ = nullptr;

  public:
    SecureBox() = default;
    SecureBox(SecureBox&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    SecureBox(const SecureBox&) = delete;
    SecureBox& operator=(const SecureBox&) = delete;
    [[nodiscard]] static int make(SecureBox& out, std::size_t size = sizeof(T)) noexcept {
        return secureAlloc(&out.ptr_, size);
    }
    ~SecureBox() { secureFree(&ptr_); } // wipe, unlock, free
    T* get() const noexcept { return static_cast<T*>(ptr_); }
    T* operator->() const noexcept { return get(); }
    void* release() noexcept { return std::exchange(ptr_, nullptr); }
};
