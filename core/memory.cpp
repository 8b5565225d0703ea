// core/memory.cpp: secure blocks served from page-locked, dump-excluded arenas; wiping helpers.
//
// Page locks count per page, not per block, so small blocks never get a lock of their own: they
// are carved from 64 KiB arenas locked once when mapped and never unlocked. Blocks above the
// largest size class get a mapping of their own, so unlocking one touches no other block.
//
// Each thread keeps a few released blocks of every class for its next allocations, so that the
// create-and-destroy cycle of a context takes no lock. A cached block has been wiped and
// reported like any released block; every byte of a free block is zero apart from the free-list
// link, so a cached block is handed out without being cleared again. The count of blocks in use
// is kept per thread too (read-modify-writes on one shared counter cost more than the rest of a
// small allocation) and summed when asked for.
#include "core/memory.h"
#include "core/bytes.h"
#include "core/memory_testing.h"
#include "core/records.h"
#include "core/secure_cache.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSERA_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(TESSERA_LSAN)
#define TESSERA_LSAN 1
#endif
#ifdef TESSERA_LSAN
#include <sanitizer/lsan_interface.h>
#endif

// The cache, the fault countdown and the observer are read by the inline paths of
// core/secure_cache.h too.
namespace secure_cache {
constexpr std::size_t kArenaBytes = 64 * 1024;
struct Arena {
    Arena* next;         // next arena of the same size class
    std::uint8_t* base;  // kArenaBytes, page aligned
    FreeBlock* freeList; // wiped blocks ready for reuse
    std::size_t carved;  // bytes of base handed out at least once
    bool locked;
};

constinit thread_local ThreadCache cache = {};
constinit std::atomic<long> faultCountdown{0};
constinit std::atomic<SecureReleaseObserver> releaseObserver{nullptr};
} // namespace secure_cache

namespace {

using namespace secure_cache;

struct ArenaClass {
    Arena* arenas;
};

constinit std::mutex arenaLock;
constinit ArenaClass classes[kClasses] = {};
// Blocks counted by no thread's cache: those of threads that have ended, or never armed one.
constinit std::atomic<long> blocksInUse{0};

constinit ThreadCache* armedCaches = nullptr;
constinit bool cacheKeyMade = false;
pthread_key_t cacheKey;

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Secure pages are mappings of their own, which the leak checker does not scan unless told: heap
// blocks referenced only from a context (a key schedule's numbers) would look leaked.
void watchPages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes,
                [[maybe_unused]] bool on) {
#ifdef TESSERA_LSAN
    if (on)
        __lsan_register_root_region(p, bytes);
    else
        __lsan_unregister_root_region(p, bytes);
#endif
}

void* mapPages(std::size_t bytes, bool* locked) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    watchPages(p, bytes, true);
    madvise(p, bytes, MADV_DONTDUMP);
    *locked = mlock(p, bytes) == 0;
    return p;
}

Arena* newArena(ArenaClass& cls) {
    bool locked = false;
    auto* base = static_cast<std::uint8_t*>(mapPages(kArenaBytes, &locked));
    if (base == nullptr) return nullptr;
    auto* arena = static_cast<Arena*>(std::malloc(sizeof(Arena)));
    if (arena == nullptr) {
        watchPages(base, kArenaBytes, false);
        munmap(base, kArenaBytes);
        return nullptr;
    }
    *arena = Arena{cls.arenas, base, nullptr, 0, locked};
    cls.arenas = arena;
    return arena;
}

std::uint8_t* takeFrom(Arena* a, int c) {
    if (a->freeList != nullptr) {
        FreeBlock* b = a->freeList;
        a->freeList = b->next;
        b->next = nullptr;
        return reinterpret_cast<std::uint8_t*>(b);
    }
    if (a->carved + classBytes(c) <= kArenaBytes) {
        std::uint8_t* b = a->base + a->carved;
        a->carved += classBytes(c);
        return b;
    }
    return nullptr;
}

// Pick a block of class c; locked arenas first. Under policy 2 an unlocked arena never serves.
int arenaAlloc(int c, bool mustLock, std::uint8_t** block, Arena** owner) {
    std::lock_guard guard(arenaLock);
    ArenaClass& cls = classes[c];
    for (int pass = 0; pass < 2; ++pass) {
        bool wantLocked = pass == 0;
        if (!wantLocked && mustLock) break;
        for (Arena* a = cls.arenas; a != nullptr; a = a->next) {
            if (a->locked != wantLocked) continue;
            if (std::uint8_t* b = takeFrom(a, c)) {
                *block = b;
                *owner = a;
                return STATUS_OK;
            }
        }
    }
    Arena* a = newArena(cls);
    if (a == nullptr) return STATUS_NO_MEMORY;
    if (mustLock && !a->locked) return STATUS_NO_LOCK; // the arena stays for unlocked callers
    *block = takeFrom(a, c);
    *owner = a;
    return STATUS_OK;
}

// After fork the child holds no page locks: take them again where the limits allow, and mark
// arenas that could not be locked so that policy 2 no longer trusts them.
void relockAfterFork() {
    for (auto& cls : classes)
        for (Arena* a = cls.arenas; a != nullptr; a = a->next)
            if (a->locked) a->locked = mlock(a->base, kArenaBytes) == 0;
}

[[gnu::constructor(101)]] void registerForkHandler() {
    pthread_atfork([] { arenaLock.lock(); }, [] { arenaLock.unlock(); },
                   [] {
                       arenaLock.unlock();
                       relockAfterFork();
                   });
}

// Give a thread's cached blocks back to their arenas and its count to the shared one (at thread
// exit).
void flushCache(void*) {
    std::lock_guard guard(arenaLock);
    if (cache.armed) {
        if (cache.prevArmed != nullptr)
            cache.prevArmed->nextArmed = cache.nextArmed;
        else
            armedCaches = cache.nextArmed;
        if (cache.nextArmed != nullptr) cache.nextArmed->prevArmed = cache.prevArmed;
        blocksInUse.fetch_add(cache.blocks.exchange(0, std::memory_order_relaxed),
                              std::memory_order_relaxed);
    }
    for (int c = 0; c < kClasses; ++c) {
        while (FreeBlock* b = cache.head[c]) {
            cache.head[c] = b->next;
            Arena* arena = b->arena;
            b->arena = nullptr;
            b->next = arena->freeList;
            arena->freeList = b;
        }
        cache.count[c] = 0;
    }
    cache.armed = false; // a release during the rest of the exit goes to the arena
    cache.flushed = true;
}

[[gnu::constructor(101)]] void makeCacheKey() {
    cacheKeyMade = pthread_key_create(&cacheKey, flushCache) == 0;
}

// A thread's first block arms the flush at its exit; without it blocks are neither cached nor
// counted per thread.
[[gnu::noinline]] bool armCache() {
    if (cache.flushed || !cacheKeyMade || pthread_setspecific(cacheKey, &cache) != 0) return false;
    std::lock_guard guard(arenaLock);
    cache.prevArmed = nullptr;
    cache.nextArmed = armedCaches;
    if (armedCaches != nullptr) armedCaches->prevArmed = &cache;
    armedCaches = &cache;
    cache.armed = true;
    return true;
}

inline bool cacheArmed() {
    return cache.armed || armCache();
}

// One block more (+1) or fewer (-1) in use: a plain load and store on this thread's count.
inline void countBlock(long delta) {
    if (cacheArmed())
        cache.blocks.store(cache.blocks.load(std::memory_order_relaxed) + delta,
                           std::memory_order_relaxed);
    else
        blocksInUse.fetch_add(delta, std::memory_order_relaxed);
}

} // namespace

void SpinLock::wait() noexcept {
    for (int round = 0;; ++round) {
        if (!held_.load(std::memory_order_relaxed) &&
            !held_.exchange(true, std::memory_order_acquire))
            return;
        if (round >= 64) sched_yield();
#if defined(__x86_64__) || defined(__i386__)
        else
            __builtin_ia32_pause();
#endif
    }
}

// memset and a barrier the compiler cannot see through, which is what explicit_bzero does, less
// a call.
void wipe(void* p, std::size_t n) noexcept {
    if (p == nullptr || n == 0) return;
    std::memset(p, 0, n);
    asm volatile("" : : "r"(p) : "memory");
}

bool constantTimeEqual(const void* a, const void* b, std::size_t n) noexcept {
    const auto* x = static_cast<const volatile std::uint8_t*>(a);
    const auto* y = static_cast<const volatile std::uint8_t*>(b);
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff = static_cast<std::uint8_t>(diff | (x[i] ^ y[i]));
    return diff == 0;
}

extern "C" int cryptCompareConstantTime(const void* a, const void* b, int length) noexcept {
    if (a == nullptr) return STATUS_BAD_ARG1;
    if (b == nullptr) return STATUS_BAD_ARG2;
    if (length < 0) return STATUS_BAD_ARG3;
    return constantTimeEqual(a, b, static_cast<std::size_t>(length)) ? STATUS_OK
                                                                     : STATUS_BAD_SIGNATURE;
}

void setAllocationFaultCountdown(long n) noexcept {
    faultCountdown.store(n);
}

void setSecureReleaseObserver(SecureReleaseObserver observer) noexcept {
    releaseObserver.store(observer, std::memory_order_release);
}

long secureBlocksInUse() noexcept {
    std::lock_guard guard(arenaLock);
    long n = blocksInUse.load(std::memory_order_relaxed);
    for (const ThreadCache* c = armedCaches; c != nullptr; c = c->nextArmed)
        n += c->blocks.load(std::memory_order_relaxed);
    return n;
}

long allocationFaultCountdown() noexcept {
    return faultCountdown.load();
}

bool allocationFaultNow() noexcept {
    long n = faultCountdown.load(std::memory_order_relaxed);
    if (n <= 0) return false;
    return faultCountdown.fetch_sub(1) == 1;
}

namespace {

// Everything but a hit in this thread's cache.
[[gnu::noinline]] int secureAllocSlow(void** out, std::size_t size) {
    if (size > 0x7FFFFFFF - kHeader || allocationFaultNow()) return STATUS_NO_MEMORY;
    const std::size_t total = size + kHeader;
    const bool mustLock = globalOptions.memoryLockPolicy == 2;
    std::uint8_t* block = nullptr;
    Arena* arena = nullptr;
    bool locked = false;
    std::uint8_t sizeClass = kLargeBlock;
    if (int c = classFor(total); c >= 0) {
        if (FreeBlock* cached = cache.head[c]; cached != nullptr && !mustLock) {
            cache.head[c] = cached->next;
            --cache.count[c];
            arena = cached->arena;
            block = reinterpret_cast<std::uint8_t*>(cached); // zero but for the link, rewritten
        } else {
            if (int status = arenaAlloc(c, mustLock, &block, &arena); status < 0) return status;
            std::memset(block, 0, total);
        }
        sizeClass = static_cast<std::uint8_t>(c);
    } else {
        const std::size_t bytes = (total + pageSize() - 1) & ~(pageSize() - 1);
        block = static_cast<std::uint8_t*>(mapPages(bytes, &locked)); // fresh pages are zero
        if (block == nullptr) return STATUS_NO_MEMORY;
        if (mustLock && !locked) {
            watchPages(block, bytes, false);
            munmap(block, bytes);
            return STATUS_NO_LOCK;
        }
    }
    *reinterpret_cast<BlockHeader*>(block) = BlockHeader{static_cast<std::uint8_t>(locked ? 1 : 0),
                                                         sizeClass,
                                                         {0, 0},
                                                         static_cast<std::uint32_t>(total),
                                                         arena};
    *out = block + kHeader;
    countBlock(1);
    return STATUS_OK;
}

// A wiped block (header included) that does not go to this thread's cache, or that the observer
// wants to see first.
[[gnu::noinline]] void secureFreeSlow(std::uint8_t* block, std::size_t total, int sizeClass,
                                      Arena* arena, bool locked) {
    // The observer sees the whole block, so a test finds any byte that was written past what
    // secureFreeWritten was told.
    if (SecureReleaseObserver observe = releaseObserver.load(std::memory_order_acquire))
        observe(block, total);
    countBlock(-1);
    if (sizeClass == kLargeBlock) {
        const std::size_t bytes = (total + pageSize() - 1) & ~(pageSize() - 1);
        if (locked) munlock(block, bytes);
        watchPages(block, bytes, false);
        munmap(block, bytes);
    } else if (cache.count[sizeClass] < kCachedPerClass && cacheArmed()) {
        auto* b = reinterpret_cast<FreeBlock*>(block);
        b->next = cache.head[sizeClass];
        b->arena = arena;
        cache.head[sizeClass] = b;
        ++cache.count[sizeClass];
    } else {
        std::lock_guard guard(arenaLock);
        auto* b = reinterpret_cast<FreeBlock*>(block);
        b->next = arena->freeList;
        arena->freeList = b;
    }
}

} // namespace

// The header's lock flag serves blocks with a mapping of their own; an arena block's is its
// arena's, so a block from the cache leaves it clear.
int secureAlloc(void** out, std::size_t size) noexcept {
    *out = nullptr;
    if (size <= classBytes(kClasses - 1) - kHeader) {
        const std::size_t total = size + kHeader;
        const int c = classFor(total);
        if (FreeBlock* cached = cache.head[c];
            cached != nullptr && faultCountdown.load(std::memory_order_relaxed) <= 0 &&
            globalOptions.memoryLockPolicy != 2) {
            cache.head[c] = cached->next;
            --cache.count[c];
            auto* block = reinterpret_cast<std::uint8_t*>(cached); // zero but for the link
            *reinterpret_cast<BlockHeader*>(block) = BlockHeader{0,
                                                                 static_cast<std::uint8_t>(c),
                                                                 {0, 0},
                                                                 static_cast<std::uint32_t>(total),
                                                                 cached->arena};
            // A cache holds blocks only while armed: the count is this thread's.
            cache.blocks.store(cache.blocks.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
            *out = block + kHeader;
            return STATUS_OK;
        }
    }
    return secureAllocSlow(out, size);
}

namespace {

// The header is no secret: the user bytes are wiped first, and the header, still read after the
// wipe, is cleared last.
inline void release(void** pointer, std::size_t written) {
    auto* user = static_cast<std::uint8_t*>(*pointer);
    *pointer = nullptr;
    const std::size_t size =
        reinterpret_cast<const BlockHeader*>(user - kHeader)->totalSize - kHeader;
    user = static_cast<std::uint8_t*>(std::memset(user, 0, written < size ? written : size));
    asm volatile("" : : "r"(user) : "memory");
    std::uint8_t* block = user - kHeader;
    const BlockHeader header = *reinterpret_cast<const BlockHeader*>(block);
    *reinterpret_cast<BlockHeader*>(block) = BlockHeader{};
    const int c = header.sizeClass;
    if (c != kLargeBlock && cache.armed && cache.count[c] < kCachedPerClass &&
        releaseObserver.load(std::memory_order_relaxed) == nullptr) {
        auto* b = reinterpret_cast<FreeBlock*>(block);
        b->next = cache.head[c];
        b->arena = header.arena;
        cache.head[c] = b;
        ++cache.count[c];
        cache.blocks.store(cache.blocks.load(std::memory_order_relaxed) - 1,
                           std::memory_order_relaxed);
        return;
    }
    secureFreeSlow(block, header.totalSize, c, header.arena, header.locked != 0);
}

} // namespace

void secureFree(void** pointer) noexcept {
    if (pointer != nullptr && *pointer != nullptr) release(pointer, ~std::size_t{0});
}

void secureFreeWritten(void** pointer, std::size_t written) noexcept {
    if (pointer != nullptr && *pointer != nullptr) release(pointer, written);
}

bool secureBlockLocked(const void* userPointer) noexcept {
    const auto* header = reinterpret_cast<const BlockHeader*>(
        static_cast<const std::uint8_t*>(userPointer) - kHeader);
    if (header->arena != nullptr) {
        std::lock_guard guard(arenaLock);
        return header->arena->locked;
    }
    return header->locked != 0;
}

void clearFree(void** pointer, std::size_t size) noexcept {
    if (pointer == nullptr || *pointer == nullptr) return;
    wipe(*pointer, size);
    std::free(*pointer);
    *pointer = nullptr;
}
