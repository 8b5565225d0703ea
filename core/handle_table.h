// core/handle_table.h: the layout of the handle tables and the inline fast paths of registering,
// retiring and unregistering a record, for the context lifecycle (core/context.cpp) and
// core/handles.cpp. Everything else goes through core/handles.h; core/handles.cpp explains the
// design.
#pragma once

#include "core/handles.h"
#include "tessera.h"

#include <atomic>
#include <bit>
#include <cstdint>

namespace handle_table {

inline constexpr int kSlotBits = 18;
inline constexpr std::uint32_t kSlots = 1u << kSlotBits;
inline constexpr int kKindBits = 2;
inline constexpr int kGenerationShift = kSlotBits + kKindBits;
inline constexpr std::uint32_t kGenerations = 1u << (31 - kGenerationShift); // 1 .. kGenerations-1
inline constexpr std::uint32_t kSegmentBits = 10;
inline constexpr std::uint32_t kSegmentSlots = 1u << kSegmentBits;
inline constexpr std::uint32_t kSegments = kSlots / kSegmentSlots;
inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;

// State word of a slot: generation << 32 | retiring | uses held by threads other than the owner.
// A free slot is retiring, so nothing resolves through it.
inline constexpr std::uint64_t kRetiring = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kUses = kRetiring - 1;
constexpr std::uint64_t stateOf(std::uint32_t generation, std::uint64_t flags) {
    return std::uint64_t{generation} << 32 | flags;
}

struct ThreadUses;

// One cache line each: owners' uses never write the slot, other threads' uses write only theirs.
struct alignas(64) Slot {
    std::atomic<std::uint64_t> state;
    std::atomic<void*> record;
    std::atomic<ThreadUses*> owner;
    std::uint32_t nextFree;
};

// A thread holds at most two batches of a kind. With batches of 32, eight threads creating and
// destroying at once spent most of their time queued on the table's lock.
inline constexpr std::uint32_t kBatch = 128;
inline constexpr int kKinds = 4; // the kinds of HandleKind
struct SlotBatch {
    std::uint32_t next;  // of the slots taken: the next one to hand out
    std::uint32_t count; // slots in index[]
    std::uint32_t index[kBatch];
};

// Per thread: the use it holds on a record it owns (the slot), if any, written by that thread
// only and read by destroyers; and, per kind, the slots it took from the table's queue for its
// next records and those it released on their way back, touched by that thread only. Blocks
// outlive their threads and pass to new ones, which inherit the ownership.
struct alignas(64) ThreadUses {
    std::atomic<void*> slot;
    ThreadUses* nextSpare;
    alignas(64) SlotBatch taken[kKinds]; // apart from the announcement, which destroyers read
    SlotBatch released[kKinds];
};

// Free slots wait in a queue (a ring of slot indices, oldest first) so that a slot comes back
// only after the others. Threads take slots from it, and give released ones back to it, a batch
// at a time: the lock is taken once per batch, not once per record.
struct Table {
    SpinLock lock;
    std::atomic<Slot*> segments[kSegments];
    std::uint32_t fresh;    // slots never used so far
    std::uint32_t ringHead; // positions of the queue, counted mod 2^32; slot indices mod kSlots
    std::uint32_t ringTail;
    std::uint32_t ring[kSlots];
};

extern constinit Table tables[kKinds];
extern constinit std::uint32_t offset;
// True when membarrier serves destroyers; without it no thread owns records, and every use is
// counted.
extern constinit bool asymmetricBarrier;
// This thread's block, null until its first record or use.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local ThreadUses* threadUses;

// The slow halves, in core/handles.cpp.
[[nodiscard]] int registerRecordSlow(HandleKind kind, void* record, int* handle) noexcept;
void awaitUses(Slot* s) noexcept;
void releaseSlotSlow(Table& t, int k, std::uint32_t index) noexcept;

inline Slot* slotAt(Table& t, std::uint32_t index) {
    Slot* segment = t.segments[index >> kSegmentBits].load(std::memory_order_acquire);
    return segment == nullptr ? nullptr : &segment[index & (kSegmentSlots - 1)];
}

// A slot comes back a whole queue after it was last touched, so it is rarely in any cache: the
// slots of the next few records are fetched ahead.
inline constexpr std::uint32_t kPrefetch = 8;
inline void prefetchSlot(Table& t, const SlotBatch& taken, std::uint32_t i) {
    __builtin_prefetch(slotAt(t, taken.index[i]), 1);
}

inline int makeHandle(HandleKind kind, std::uint32_t index, std::uint32_t generation) {
    std::uint32_t token =
        (generation << kGenerationShift) | (static_cast<std::uint32_t>(kind) << kSlotBits) | index;
    return std::bit_cast<int>(offset + 2 * token);
}

// The slot a handle of this kind names, its index and the generation it names there; null when
// the handle cannot be one of this kind's.
inline Slot* slotFor(HandleKind kind, int handle, std::uint32_t* generation, std::uint32_t* index) {
    std::uint32_t h = std::bit_cast<std::uint32_t>(handle);
    if ((h & 1) == 0) return nullptr;
    std::uint32_t token = (h - offset) >> 1;
    if (((token >> kSlotBits) & ((1u << kKindBits) - 1)) != static_cast<std::uint32_t>(kind))
        return nullptr;
    *generation = token >> kGenerationShift;
    *index = token & (kSlots - 1);
    return slotAt(tables[static_cast<int>(kind)], *index);
}

inline bool liveState(std::uint64_t state, std::uint32_t generation) {
    return ((state ^ stateOf(generation, 0)) >> 31) == 0;
}

inline void fillSlot(Slot* s, HandleKind kind, std::uint32_t index, void* record, ThreadUses* owner,
                     int* handle) {
    const auto generation =
        static_cast<std::uint32_t>(s->state.load(std::memory_order_relaxed) >> 32);
    *handle = makeHandle(kind, index, generation);
    s->record.store(record, std::memory_order_relaxed);
    s->owner.store(owner, std::memory_order_relaxed);
    s->state.store(stateOf(generation, 0), std::memory_order_release);
}

// registerRecord: the next slot of this thread's batch, or the slow path.
[[nodiscard]] inline int registerInline(HandleKind kind, void* record, int* handle) noexcept {
    const int k = static_cast<int>(kind);
    ThreadUses* me = threadUses;
    if (me == nullptr || me->taken[k].next == me->taken[k].count) [[unlikely]]
        return registerRecordSlow(kind, record, handle);
    Table& t = tables[k];
    SlotBatch& taken = me->taken[k];
    const std::uint32_t index = taken.index[taken.next++];
    if (taken.next + kPrefetch < taken.count) prefetchSlot(t, taken, taken.next + kPrefetch);
    fillSlot(slotAt(t, index), kind, index, record, asymmetricBarrier ? me : nullptr, handle);
    return STATUS_OK;
}

// retireRecord, less the record: the retired slot and its index, or null.
[[nodiscard]] inline Slot* retireInline(HandleKind kind, int handle,
                                        std::uint32_t* index) noexcept {
    std::uint32_t generation = 0;
    Slot* s = slotFor(kind, handle, &generation, index);
    if (s == nullptr) return nullptr;
    std::uint64_t state = s->state.load(std::memory_order_acquire);
    do {
        if (!liveState(state, generation)) return nullptr; // gone, or another destroy has it
    } while (!s->state.compare_exchange_weak(state, state | kRetiring, std::memory_order_acq_rel));
    if ((state & kUses) != 0 || s->owner.load(std::memory_order_relaxed) != threadUses) [[unlikely]]
        awaitUses(s);
    return s;
}

// unregisterRecord for a slot retired by this thread (or never made live): the next generation,
// and the slot into this thread's batch of released ones.
inline void unregisterInline(HandleKind kind, Slot* s, std::uint32_t index) noexcept {
    const int k = static_cast<int>(kind);
    const auto generation =
        static_cast<std::uint32_t>(s->state.load(std::memory_order_relaxed) >> 32);
    const std::uint32_t next = generation + 1 == kGenerations ? 1 : generation + 1;
    s->record.store(nullptr, std::memory_order_relaxed);
    s->owner.store(nullptr, std::memory_order_relaxed);
    s->state.store(stateOf(next, kRetiring), std::memory_order_release);
    ThreadUses* mine = threadUses;
    if (mine == nullptr || mine->released[k].count + 1 == kBatch) [[unlikely]]
        return releaseSlotSlow(tables[k], k, index);
    SlotBatch& released = mine->released[k];
    released.index[released.count++] = index;
}

} // namespace handle_table
