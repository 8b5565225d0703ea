// core/handles.cpp: per-kind tables of live records behind odd 32-bit handles.
//
// A handle is offset + 2 * token (mod 2^32), token = generation << 20 | kind << 18 | slot. The
// kind bits keep the handles of the three tables apart, so a keyset handle given as a context
// never names a live context. Resolution reads only the table: a handle of another kind, or whose
// slot is empty or holds another generation, never reaches a record. Every slot is used once
// before any is reused, and freed slots are then reused in first-in first-out order, so a slot
// comes back only after all other free slots have; its generation (2047 values) wraps. A handle
// whose record is gone is therefore rejected until its slot has been reused 2047 times, which
// takes at least 2047 x (free slots) later creations of its kind: about 5 x 10^8 for a host
// with a few thousand live records. Retiring exhausted slots instead would make creation fail
// for good after that many, which a long-running host reaches. Creation and destruction take
// the kind's mutex; resolution takes none.
#include "core/handles.h"
#include "core/memory.h"
#include "core/records.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <mutex>

namespace {

constexpr int kSlotBits = 18;
constexpr std::uint32_t kSlots = 1u << kSlotBits;
constexpr int kKindBits = 2;
constexpr int kGenerationShift = kSlotBits + kKindBits;
constexpr std::uint32_t kGenerations = 1u << (31 - kGenerationShift); // 1 .. kGenerations-1
constexpr std::uint32_t kSegmentBits = 10;
constexpr std::uint32_t kSegmentSlots = 1u << kSegmentBits;
constexpr std::uint32_t kSegments = kSlots / kSegmentSlots;
constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;

struct Slot {
    std::atomic<void*> record;
    std::atomic<std::uint32_t> generation;
    std::uint32_t nextFree;
};

struct Table {
    std::mutex lock;
    std::atomic<Slot*> segments[kSegments];
    std::uint32_t fresh;    // slots never used so far
    std::uint32_t freeHead; // FIFO of released slots
    std::uint32_t freeTail;
    std::uint32_t freeCount;
};

constinit Table tables[3] = {};
constinit std::uint32_t offset = 0;
constinit bool tablesReady = false;

Slot* slotAt(Table& t, std::uint32_t index) {
    Slot* segment = t.segments[index >> kSegmentBits].load(std::memory_order_acquire);
    return segment == nullptr ? nullptr : &segment[index & (kSegmentSlots - 1)];
}

void initTables() {
    if (tablesReady) return;
    for (auto& t : tables) t.freeHead = t.freeTail = kNoSlot;
    tablesReady = true;
}

// Take a slot index for a new record; kNoSlot when the table is full. Caller holds t.lock.
std::uint32_t takeSlot(Table& t) {
    initTables();
    if (t.fresh == kSlots && t.freeCount > 0) {
        std::uint32_t index = t.freeHead;
        Slot* s = slotAt(t, index);
        t.freeHead = s->nextFree;
        if (t.freeHead == kNoSlot) t.freeTail = kNoSlot;
        --t.freeCount;
        return index;
    }
    if (t.fresh == kSlots) return kNoSlot;
    std::uint32_t index = t.fresh;
    auto& segment = t.segments[index >> kSegmentBits];
    if (segment.load(std::memory_order_relaxed) == nullptr) {
        if (allocationFaultNow()) return kNoSlot;
        auto* fresh = static_cast<Slot*>(std::calloc(kSegmentSlots, sizeof(Slot)));
        if (fresh == nullptr) return kNoSlot;
        segment.store(fresh, std::memory_order_release);
    }
    slotAt(t, index)->generation.store(1, std::memory_order_relaxed);
    ++t.fresh;
    return index;
}

int makeHandle(HandleKind kind, std::uint32_t index, std::uint32_t generation) {
    std::uint32_t token =
        (generation << kGenerationShift) | (static_cast<std::uint32_t>(kind) << kSlotBits) | index;
    return std::bit_cast<int>(offset + 2 * token);
}

} // namespace

void setHandleOffset(std::uint32_t value) noexcept {
    offset = value | 1;
}
std::uint32_t handleOffset() noexcept {
    return offset;
}

int registerRecord(HandleKind kind, void* record, int* handle) noexcept {
    Table& t = tables[static_cast<int>(kind)];
    std::lock_guard guard(t.lock);
    std::uint32_t index = takeSlot(t);
    if (index == kNoSlot) return STATUS_NO_MEMORY;
    Slot* s = slotAt(t, index);
    *handle = makeHandle(kind, index, s->generation.load(std::memory_order_relaxed));
    s->record.store(record, std::memory_order_release);
    return STATUS_OK;
}

void unregisterRecord(HandleKind kind, int handle) noexcept {
    Table& t = tables[static_cast<int>(kind)];
    std::uint32_t token = (std::bit_cast<std::uint32_t>(handle) - offset) >> 1;
    std::uint32_t index = token & (kSlots - 1);
    std::lock_guard guard(t.lock);
    Slot* s = slotAt(t, index);
    if (s == nullptr || s->record.load(std::memory_order_relaxed) == nullptr) return;
    s->record.store(nullptr, std::memory_order_release);
    std::uint32_t next = s->generation.load(std::memory_order_relaxed) + 1;
    s->generation.store(next == kGenerations ? 1 : next, std::memory_order_release);
    s->nextFree = kNoSlot;
    if (t.freeTail == kNoSlot)
        t.freeHead = index;
    else
        slotAt(t, t.freeTail)->nextFree = index;
    t.freeTail = index;
    ++t.freeCount;
}

void* lookupRecord(HandleKind kind, int handle) noexcept {
    std::uint32_t h = std::bit_cast<std::uint32_t>(handle);
    if ((h & 1) == 0) return nullptr;
    std::uint32_t token = (h - offset) >> 1;
    std::uint32_t index = token & (kSlots - 1);
    std::uint32_t generation = token >> kGenerationShift;
    if (((token >> kSlotBits) & ((1u << kKindBits) - 1)) != static_cast<std::uint32_t>(kind))
        return nullptr;
    Slot* s = slotAt(tables[static_cast<int>(kind)], index);
    if (s == nullptr) return nullptr;
    void* record = s->record.load(std::memory_order_acquire);
    if (record == nullptr || s->generation.load(std::memory_order_acquire) != generation)
        return nullptr;
    return record;
}

int resolveContext(int handle, int badArgStatus, ContextRecord** ctx) noexcept {
    if (handle == 0 || (handle & 1) == 0) return badArgStatus;
    auto* record = static_cast<ContextRecord*>(lookupRecord(HandleKind::context, handle));
    if (record == nullptr || record->magic != RECORD_MAGIC || record->handle != handle)
        return STATUS_NOT_INITED;
    *ctx = record;
    return STATUS_OK;
}
