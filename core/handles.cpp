// core/handles.cpp: per-kind tables of live records behind odd 32-bit handles, and the uses that
// keep a record alive while a call works on it.
//
// A handle is offset + 2 * token (mod 2^32), token = generation << 20 | kind << 18 | slot. The
// kind bits keep the handles of the three tables apart, so a keyset handle given as a context
// never names a live context. Resolution reads only the table: a handle of another kind, or whose
// slot is empty or holds another generation, never reaches a record. Every slot is used once
// before any is reused, and freed slots are then reused in first-in first-out order, so a slot
// comes back only after the other free slots have (less the few hundred each thread holds in its
// batches); its generation (2047 values) wraps. A handle whose record is gone is therefore
// rejected until its slot has been reused 2047 times, which takes about 2047 x (free slots)
// later creations of its kind: about 5 x 10^8 for a host with a few thousand live records.
// Retiring exhausted slots instead would make creation fail for good after that many, which a
// long-running host reaches.
//
// Uses. A call holds a use of each record it works on; destroying a record first retires it
// (no new use succeeds) and then waits until the uses held elsewhere have ended, so memory is
// never freed under a running call. Most records are used by the thread that made them, so
// uses are biased: the creating thread (the owner) announces a use in a per-thread list with
// plain stores, and every other thread counts in the slot's state word with an atomic
// read-modify-write. A destroyer on another thread than the owner makes the owner's
// announcements visible with one process-wide barrier (membarrier) before reading its list;
// where that call is missing the owner fences each use instead.
#include "core/handles.h"
#include "core/handle_table.h"
#include "core/memory.h"
#include "core/records.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <linux/membarrier.h>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace handle_table {
constinit Table tables[kKinds] = {};
constinit std::uint32_t offset = 0;
constinit bool asymmetricBarrier = false;
constinit thread_local ThreadUses* threadUses = nullptr;
} // namespace handle_table

using namespace handle_table;

namespace {

void returnThreadSlots(ThreadUses* uses);

constinit std::mutex spareLock;
constinit ThreadUses* spareUses = nullptr;
pthread_key_t usesKey;
// Set once the thread's block has gone back: what the thread makes or destroys later in its exit
// takes the locked paths and is counted.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool usesReturned = false;
constinit bool usesKeyMade = false;

long membarrier(int command) {
    return syscall(__NR_membarrier, command, 0, 0);
}

void registerBarrier() {
    asymmetricBarrier = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

void returnThreadUses(void* block) {
    auto* uses = static_cast<ThreadUses*>(block);
    threadUses = nullptr; // runs on the exiting thread, which must not write the block again
    usesReturned = true;
    returnThreadSlots(uses);
    std::lock_guard guard(spareLock);
    uses->nextSpare = spareUses;
    spareUses = uses;
}

[[gnu::constructor(101)]] void setUpUses() {
    usesKeyMade = pthread_key_create(&usesKey, returnThreadUses) == 0;
    registerBarrier();
    // The child's address space is new: register it again before it starts threads.
    pthread_atfork(nullptr, nullptr, registerBarrier);
}

// This thread's block; made on first use. Null when none can be had: every use is then counted,
// and every record takes the table's lock.
[[gnu::noinline]] ThreadUses* firstThreadUses() {
    if (usesReturned || !usesKeyMade) return nullptr;
    ThreadUses* uses = nullptr;
    {
        std::lock_guard guard(spareLock);
        if (spareUses != nullptr) {
            uses = spareUses;
            spareUses = uses->nextSpare;
        }
    }
    if (uses == nullptr) {
        void* block = nullptr;
        if (posix_memalign(&block, alignof(ThreadUses), sizeof(ThreadUses)) != 0) return nullptr;
        uses = new (block) ThreadUses{};
    }
    if (pthread_setspecific(usesKey, uses) != 0) {
        std::lock_guard guard(spareLock);
        uses->nextSpare = spareUses;
        spareUses = uses;
        return nullptr;
    }
    threadUses = uses;
    return uses;
}

inline ThreadUses* currentThreadUses() {
    ThreadUses* uses = threadUses;
    return uses != nullptr ? uses : firstThreadUses();
}

bool holds(const ThreadUses* uses, const void* s) {
    return uses->slot.load(std::memory_order_acquire) == s;
}

// Wait with growing pauses: an owner's call may be long (key generation).
void pause(int round) {
    if (round < 64) {
        sched_yield();
        return;
    }
    timespec t{0, round < 256 ? 10000L : 1000000L};
    nanosleep(&t, nullptr);
}

// Take up to `wanted` slot indices for new records, never used ones first; the count taken, 0
// when the table is full. Caller holds t.lock.
std::uint32_t takeSlots(Table& t, std::uint32_t* out, std::uint32_t wanted) {
    std::uint32_t n = 0;
    while (n < wanted && t.fresh < kSlots) {
        const std::uint32_t index = t.fresh;
        auto& segment = t.segments[index >> kSegmentBits];
        if (segment.load(std::memory_order_relaxed) == nullptr) {
            if (n > 0) break; // the next batch makes the segment, if it is needed at all
            if (allocationFaultNow()) return 0;
            void* block = nullptr;
            if (posix_memalign(&block, alignof(Slot), kSegmentSlots * sizeof(Slot)) != 0) return 0;
            auto* fresh = static_cast<Slot*>(block);
            for (std::uint32_t i = 0; i < kSegmentSlots; ++i) new (&fresh[i]) Slot{};
            segment.store(fresh, std::memory_order_release);
        }
        slotAt(t, index)->state.store(stateOf(1, kRetiring), std::memory_order_relaxed);
        ++t.fresh;
        out[n++] = index;
    }
    if (t.fresh < kSlots) return n;
    std::uint32_t head = t.ringHead;
    for (; n < wanted && head != t.ringTail; ++head) out[n++] = t.ring[head & (kSlots - 1)];
    t.ringHead = head;
    return n;
}

// Queue released slots at the tail. Caller holds t.lock.
void queueSlots(Table& t, const std::uint32_t* index, std::uint32_t count) {
    std::uint32_t tail = t.ringTail;
    for (std::uint32_t i = 0; i < count; ++i) t.ring[tail++ & (kSlots - 1)] = index[i];
    t.ringTail = tail;
}

// At thread exit: the thread's slots go back to the queue, those it never used included.
void returnThreadSlots(ThreadUses* uses) {
    for (int k = 0; k < kKinds; ++k) {
        SlotBatch& released = uses->released[k];
        SlotBatch& taken = uses->taken[k];
        std::lock_guard guard(tables[k].lock);
        queueSlots(tables[k], released.index, released.count);
        queueSlots(tables[k], taken.index + taken.next, taken.count - taken.next);
        released.count = taken.next = taken.count = 0;
    }
}

// Refill a thread's empty batch of taken slots; false when the table is full.
[[gnu::noinline]] bool refillSlots(Table& t, ThreadUses* mine, int k) {
    SlotBatch& taken = mine->taken[k];
    // Released slots go back first, so that a table short of free slots still serves.
    SlotBatch& released = mine->released[k];
    std::lock_guard guard(t.lock);
    queueSlots(t, released.index, released.count);
    released.count = 0;
    taken.next = 0;
    taken.count = takeSlots(t, taken.index, kBatch);
    for (std::uint32_t i = 1; i <= kPrefetch && i < taken.count; ++i) prefetchSlot(t, taken, i);
    return taken.count != 0;
}

[[gnu::noinline]] std::uint32_t takeSlotLocked(Table& t) {
    std::lock_guard guard(t.lock);
    std::uint32_t index = kNoSlot;
    return takeSlots(t, &index, 1) == 1 ? index : kNoSlot;
}

[[gnu::noinline]] void queueReleased(Table& t, SlotBatch* released, std::uint32_t index) {
    std::lock_guard guard(t.lock);
    if (released == nullptr) {
        queueSlots(t, &index, 1);
        return;
    }
    queueSlots(t, released->index, released->count);
    released->count = 0;
}

} // namespace

[[gnu::noinline]] void handle_table::releaseSlotSlow(Table& t, int k,
                                                     std::uint32_t index) noexcept {
    ThreadUses* mine = currentThreadUses();
    if (mine == nullptr) return queueReleased(t, nullptr, index);
    SlotBatch& released = mine->released[k];
    released.index[released.count++] = index;
    if (released.count == kBatch) queueReleased(t, &released, index);
}

void setHandleOffset(std::uint32_t value) noexcept {
    offset = value | 1;
}
std::uint32_t handleOffset() noexcept {
    return offset;
}

// A thread's first record, or one whose batch of slots is used up.
[[gnu::noinline]] int handle_table::registerRecordSlow(HandleKind kind, void* record,
                                                       int* handle) noexcept {
    const int k = static_cast<int>(kind);
    Table& t = tables[k];
    ThreadUses* me = currentThreadUses();
    std::uint32_t index = kNoSlot;
    if (me == nullptr)
        index = takeSlotLocked(t);
    else if (refillSlots(t, me, k))
        index = me->taken[k].index[me->taken[k].next++];
    if (index == kNoSlot) return STATUS_NO_MEMORY;
    fillSlot(slotAt(t, index), kind, index, record, asymmetricBarrier ? me : nullptr, handle);
    return STATUS_OK;
}

int registerRecord(HandleKind kind, void* record, int* handle) noexcept {
    return registerInline(kind, record, handle);
}

// Only for a record that never became live or that the caller has retired: nothing else
// touches the slot meanwhile.
void unregisterRecord(HandleKind kind, int handle) noexcept {
    std::uint32_t token = (std::bit_cast<std::uint32_t>(handle) - offset) >> 1;
    std::uint32_t index = token & (kSlots - 1);
    Slot* s = slotAt(tables[static_cast<int>(kind)], index);
    if (s == nullptr || s->record.load(std::memory_order_relaxed) == nullptr) return;
    unregisterInline(kind, s, index);
}

void forEachRecord(HandleKind kind, void (*visit)(void* record, void* argument),
                   void* argument) noexcept {
    Table& t = tables[static_cast<int>(kind)];
    std::uint32_t used = 0;
    {
        std::lock_guard guard(t.lock);
        used = t.fresh;
    }
    for (std::uint32_t i = 0; i < used; ++i)
        if (void* record = slotAt(t, i)->record.load(std::memory_order_acquire))
            visit(record, argument);
}

void* lookupRecord(HandleKind kind, int handle) noexcept {
    std::uint32_t generation = 0, index = 0;
    Slot* s = slotFor(kind, handle, &generation, &index);
    if (s == nullptr || !liveState(s->state.load(std::memory_order_acquire), generation))
        return nullptr;
    return s->record.load(std::memory_order_acquire);
}

// Inlined into the resolvers below: the data path pays for one call.
struct UseAccess {
    [[gnu::always_inline]] static void* acquire(RecordUse& use, HandleKind kind, int handle);
};

inline void* UseAccess::acquire(RecordUse& use, HandleKind kind, int handle) {
    std::uint32_t generation = 0, index = 0;
    Slot* s = slotFor(kind, handle, &generation, &index);
    if (s == nullptr) return nullptr;
    // The owner's one announcement; a nested use of a second record it owns is counted instead.
    if (ThreadUses* me = threadUses; me != nullptr &&
                                     s->owner.load(std::memory_order_relaxed) == me &&
                                     me->slot.load(std::memory_order_relaxed) == nullptr) {
        me->slot.store(s, std::memory_order_relaxed);
        // The announcement must be visible before the state is read; a destroyer's membarrier
        // orders it on the owner's behalf.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (!liveState(s->state.load(std::memory_order_acquire), generation)) {
            me->slot.store(nullptr, std::memory_order_release);
            return nullptr;
        }
        use.entry_ = &me->slot;
        return s->record.load(std::memory_order_acquire);
    }
    std::uint64_t state = s->state.load(std::memory_order_acquire);
    do {
        if (!liveState(state, generation)) return nullptr;
    } while (!s->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire));
    use.slot_ = s;
    return s->record.load(std::memory_order_acquire);
}

void* RecordUse::acquire(HandleKind kind, int handle) noexcept {
    return UseAccess::acquire(*this, kind, handle);
}

void RecordUse::releaseCounted() noexcept {
    auto* s = static_cast<Slot*>(slot_);
    slot_ = nullptr;
    s->state.fetch_sub(1, std::memory_order_release); // a destroyer polls for the last one
}

// After the retiring flag is set: wait until no other thread holds a use.
[[gnu::noinline]] void handle_table::awaitUses(Slot* s) noexcept {
    std::uint64_t state = s->state.load(std::memory_order_acquire);
    for (int round = 0; (state & kUses) != 0; ++round) {
        pause(round);
        state = s->state.load(std::memory_order_acquire);
    }
    ThreadUses* owner = s->owner.load(std::memory_order_relaxed);
    if (owner != nullptr && owner != threadUses) {
        // Cannot fail once registered; should it, a long pause lets any announcement land.
        if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) pause(1000);
        for (int round = 0; holds(owner, s); ++round) pause(round);
    }
}

void* retireRecord(HandleKind kind, int handle) noexcept {
    std::uint32_t index = 0;
    Slot* s = retireInline(kind, handle, &index);
    return s == nullptr ? nullptr : s->record.load(std::memory_order_acquire);
}

void reviveRecord(HandleKind kind, int handle) noexcept {
    std::uint32_t generation = 0, index = 0;
    if (Slot* s = slotFor(kind, handle, &generation, &index); s != nullptr)
        s->state.fetch_and(~kRetiring, std::memory_order_release);
}

int resolveContext(int handle, int badArgStatus, ContextRecord** ctx) noexcept {
    if (handle == 0 || (handle & 1) == 0) return badArgStatus;
    auto* record = static_cast<ContextRecord*>(lookupRecord(HandleKind::context, handle));
    if (record == nullptr || record->magic != RECORD_MAGIC || record->handle != handle)
        return STATUS_NOT_INITED;
    *ctx = record;
    return STATUS_OK;
}

ContextRecord* useContext(int handle, int badArgStatus, RecordUse& use, int* status) noexcept {
    if (handle == 0 || (handle & 1) == 0) {
        *status = badArgStatus;
        return nullptr;
    }
    auto* record =
        static_cast<ContextRecord*>(UseAccess::acquire(use, HandleKind::context, handle));
    if (record == nullptr || record->magic != RECORD_MAGIC || record->handle != handle) {
        use.release();
        *status = STATUS_NOT_INITED;
        return nullptr;
    }
    return record;
}

int useContext(int handle, int badArgStatus, RecordUse& use, ContextRecord** ctx) noexcept {
    int status = STATUS_OK;
    *ctx = useContext(handle, badArgStatus, use, &status);
    return status;
}
