// core/secure_cache.h: the per-thread cache of released secure blocks, and the inline allocation
// and release through it for blocks whose size is known when compiling (the context record), so
// that a context's create-and-destroy cycle makes no call into the allocator. Everything else
// goes through core/memory.h.
#pragma once

#include "core/memory.h"
#include "core/memory_testing.h"
#include "core/records.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace secure_cache {

inline constexpr std::size_t kHeader = 16;
inline constexpr int kClasses = 7; // 64, 128, ..., 4096 bytes including the header
inline constexpr std::uint8_t kLargeBlock = 0xFF;
inline constexpr int kCachedPerClass = 16;

struct Arena;
struct FreeBlock { // over the wiped header of a released block
    FreeBlock* next;
    Arena* arena; // set only while the block sits in a thread's cache
};

// Header of every block, in the 16 bytes before the user pointer.
struct BlockHeader {
    std::uint8_t locked;
    std::uint8_t sizeClass; // kLargeBlock for a block with a mapping of its own
    std::uint8_t reserved[2];
    std::uint32_t totalSize; // requested size + header
    Arena* arena;            // owning arena (null for large blocks)
};
static_assert(sizeof(BlockHeader) == kHeader);

struct ThreadCache {
    FreeBlock* head[kClasses];
    int count[kClasses];
    // Blocks this thread allocated less those it released, while armed; written by this thread
    // only, read by secureBlocksInUse under the arena lock.
    std::atomic<long> blocks;
    ThreadCache* nextArmed; // the armed caches, under the arena lock
    ThreadCache* prevArmed;
    bool armed;
    bool flushed; // the thread is ending: no further arming
};

[[gnu::tls_model("initial-exec")]] extern constinit thread_local ThreadCache cache;
extern constinit std::atomic<long> faultCountdown;
extern constinit std::atomic<SecureReleaseObserver> releaseObserver;

constexpr std::size_t classBytes(int c) {
    return std::size_t{64} << c;
}

constexpr int classFor(std::size_t total) {
    if (total > classBytes(kClasses - 1)) return -1;
    return total <= 64 ? 0 : static_cast<int>(std::bit_width(total - 1)) - 6;
}

// Zero N bytes with straight-line 16-byte stores (the last one overlapping): what the compiler
// makes of a memset of that size is a string instruction, slower to start than the whole wipe.
template <std::size_t N> inline void zeroFixed(std::uint8_t* p) {
    static_assert(N >= 16);
    using V = unsigned char __attribute__((vector_size(16)));
    constexpr V zero = {};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (__builtin_memcpy(p + 16 * I, &zero, 16), ...);
    }
    (std::make_index_sequence<N / 16>{});
    if constexpr (N % 16 != 0) __builtin_memcpy(p + N - 16, &zero, 16);
}

inline void countCached(long delta) {
    cache.blocks.store(cache.blocks.load(std::memory_order_relaxed) + delta,
                       std::memory_order_relaxed);
}

} // namespace secure_cache

// secureAlloc for a block of Size bytes: a hit in this thread's cache is served here, anything
// else (no cached block, a fault to inject, policy 2) by secureAlloc.
template <std::size_t Size> [[nodiscard]] inline int secureAllocFixed(void** out) noexcept {
    using namespace secure_cache;
    constexpr std::size_t total = Size + kHeader;
    constexpr int c = classFor(total);
    static_assert(c >= 0, "a block with a mapping of its own has no fast path");
    FreeBlock* cached = cache.head[c];
    if (cached == nullptr || faultCountdown.load(std::memory_order_relaxed) > 0 ||
        globalOptions.memoryLockPolicy == 2) [[unlikely]]
        return secureAlloc(out, Size);
    cache.head[c] = cached->next;
    --cache.count[c];
    auto* block = reinterpret_cast<std::uint8_t*>(cached); // zero but for the link
    // The lock flag serves blocks with a mapping of their own; this one's is its arena's.
    *reinterpret_cast<BlockHeader*>(block) =
        BlockHeader{0, static_cast<std::uint8_t>(c), {0, 0}, total, cached->arena};
    countCached(1); // a cache holds blocks only while armed: the count is this thread's
    *out = block + kHeader;
    return STATUS_OK;
}

// secureFreeWritten for a block allocated by secureAllocFixed<Size>, of which the first Fixed
// bytes and then `extra` more may have been written: the wipe of the fixed part has a size known
// when compiling. A release the cache cannot take goes to secureFreeWritten, after the wipe.
template <std::size_t Size, std::size_t Fixed>
inline void secureFreeFixed(void** pointer, std::size_t extra) noexcept {
    using namespace secure_cache;
    static_assert(Fixed <= Size);
    constexpr int c = classFor(Size + kHeader);
    auto* user = static_cast<std::uint8_t*>(*pointer);
    if (user == nullptr) return;
    *pointer = nullptr;
    zeroFixed<Fixed>(user);
    if (extra != 0) std::memset(user + Fixed, 0, extra < Size - Fixed ? extra : Size - Fixed);
    asm volatile("" : : "r"(user) : "memory");
    if (!cache.armed || cache.count[c] >= kCachedPerClass ||
        releaseObserver.load(std::memory_order_relaxed) != nullptr) [[unlikely]] {
        void* p = user;
        secureFreeWritten(&p, 0); // wiped above: only the header is left
        return;
    }
    auto* b = reinterpret_cast<FreeBlock*>(user - kHeader);
    Arena* arena = reinterpret_cast<const BlockHeader*>(b)->arena;
    *reinterpret_cast<BlockHeader*>(b) = BlockHeader{};
    b->next = cache.head[c];
    b->arena = arena;
    cache.head[c] = b;
    ++cache.count[c];
    countCached(-1);
}
