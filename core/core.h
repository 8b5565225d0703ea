// core/core.h: what the library core offers the layers above: records, rows, secure memory,
// helpers.
#pragma once

#include "tessera.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

// ---------------------------------------------------------------------------------------------
// Byte order and secret hygiene

// On a little-endian host these are one load or store (and a byte swap for the big-endian forms):
// the byte-wise forms defeat the compiler when a value stored as one word is read back in halves.
namespace byteorder {
inline constexpr bool little = std::endian::native == std::endian::little;
inline std::uint32_t native32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void native32(std::uint8_t* p, std::uint32_t v) noexcept {
    std::memcpy(p, &v, 4);
}
} // namespace byteorder

inline std::uint32_t load32be(const std::uint8_t* p) noexcept {
    if constexpr (byteorder::little) return __builtin_bswap32(byteorder::native32(p));
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline std::uint32_t load32le(const std::uint8_t* p) noexcept {
    if constexpr (byteorder::little) return byteorder::native32(p);
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
           std::uint32_t{p[0]};
}
inline void store32be(std::uint8_t* p, std::uint32_t v) noexcept {
    if constexpr (byteorder::little) {
        byteorder::native32(p, __builtin_bswap32(v));
        return;
    }
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void store32le(std::uint8_t* p, std::uint32_t v) noexcept {
    if constexpr (byteorder::little) {
        byteorder::native32(p, v);
        return;
    }
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint16_t load16be(const std::uint8_t* p) noexcept {
    if constexpr (byteorder::little) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return __builtin_bswap16(v);
    }
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void store16be(std::uint8_t* p, std::uint16_t v) noexcept {
    if constexpr (byteorder::little) {
        v = __builtin_bswap16(v);
        std::memcpy(p, &v, 2);
        return;
    }
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void wipe(void* p, std::size_t n) noexcept; // the only zeroiser; the compiler cannot drop it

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
[[nodiscard]] bool constantTimeEqual(const void* a, const void* b, std::size_t n) noexcept;

// ---------------------------------------------------------------------------------------------
// Secure memory: zeroed, page-locked where the policy asks, kept out of core dumps, wiped on
// release. Blocks come from locked arenas, so releasing one never unlocks a neighbour's page.

[[nodiscard]] int secureAlloc(void** out, std::size_t size) noexcept;
void secureFree(void** pointer) noexcept; // null is ignored; the caller's pointer becomes null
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
bool secureBlockLocked(const void* userPointer) noexcept; // test and diagnostics aid

// Test hook: make the Nth allocation from now (heap or secure) fail; 0 switches it off.
void setAllocationFaultCountdown(long n) noexcept;
[[nodiscard]] bool allocationFaultNow() noexcept; // true when this allocation must fail
long allocationFaultCountdown() noexcept;         // allocations left before the fault; 0: none
// Test hook: secureFree hands each block (header included) to the observer just after wiping it
// and before the block is reused or unmapped; null switches it off.
using SecureReleaseObserver = void (*)(const void* block, std::size_t size) noexcept;
void setSecureReleaseObserver(SecureReleaseObserver observer) noexcept;
// Secure blocks allocated and not yet released: the leak checker cannot see into the arenas, so
// tests compare this count instead.
long secureBlocksInUse() noexcept;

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
template <std::size_t N> struct Wiped {
    std::uint8_t bytes[N];
    ~Wiped() { wipe(bytes, N); }
};

// ---------------------------------------------------------------------------------------------
// Multiprecision slots of public-key contexts. The value behind `bn` is managed by pkc/.

struct bignum_st;
struct MpInt {
    bignum_st* bn; // null: an empty value 0
};
// The multiprecision kit's operations the core needs; filled by cryptInit before the self-tests.
struct MpOperations {
    void (*init)(MpInt* x) noexcept;
    void (*free)(MpInt* x) noexcept;
};
extern MpOperations mpOperations;
void installMpOperations(MpOperations* table) noexcept; // pkc/ fills the table

// ---------------------------------------------------------------------------------------------
// Capability rows

struct ContextRecord;
using SelfTestFn = int (*)();
using InitFn = int (*)(ContextRecord* ctx);
using InitExFn = int (*)(ContextRecord* ctx, const void* parameter);
using ContextFn = int (*)(ContextRecord* ctx);
using GetDataFn = int (*)(ContextRecord* ctx, std::uint8_t* out);
using CryptFn = int (*)(ContextRecord* ctx, std::uint8_t* data, int length);

struct AlgorithmCapability {
    int algorithm = 0;
    int mode = 0;
    int blockSize = 0;
    const char* algorithmName = "";
    const char* modeName = "";
    int rating = -1;
    int minKeySize = 0, keySize = 0, maxKeySize = 0;
    int minIVSize = 0, ivSize = 0, maxIVSize = 0;
    SelfTestFn selfTest = nullptr;
    InitFn init = nullptr;
    InitExFn initEx = nullptr;
    ContextFn end = nullptr;
    ContextFn initKey = nullptr;
    ContextFn initIV = nullptr;
    ContextFn getKeySize = nullptr;
    GetDataFn getData = nullptr;
    CryptFn encrypt = nullptr;
    CryptFn decrypt = nullptr;
    int selfTestStatus = -1;
    AlgorithmCapability* next = nullptr;
};

// Every module's rows, joined in table order by core/capability.cpp.
struct RowSet {
    const AlgorithmCapability* rows;
    int count;
};

// First row whose algorithm matches and whose mode matches (mode 0 matches any); null before
// cryptInit has linked the table.
const AlgorithmCapability* findRow(int algorithm, int mode) noexcept;
const AlgorithmCapability* firstRow() noexcept; // the linked table, for walks (null before init)
void linkCapabilityTable() noexcept;            // start-up steps 4 and 5
[[nodiscard]] int rowLookupStatus(int algorithm, int mode,
                                  const AlgorithmCapability** row) noexcept;
inline bool isIvMode(int mode) noexcept {
    return mode >= MODE_CBC && mode <= MODE_PCBC;
}

// ---------------------------------------------------------------------------------------------
// Records behind handles

inline constexpr std::uint32_t RECORD_MAGIC = 0xC0EDBABE;

struct ContextRecord {
    std::uint8_t isPkc;
    const AlgorithmCapability* capability;
    std::uint8_t key[256];
    std::uint8_t iv[8];
    int keyLength;
    int ivLength;
    std::uint8_t keyLoaded;
    std::uint8_t ivSet;
    int keyFlags;
    std::uint8_t keyCheckValue[4];
    int checkValueOption;
    int derivationIterations;
    int derivationHash;
    void* algorithmState;
    std::uint8_t currentIV[32];
    int algorithmStateSize;
    int ivPosition;
    const void* pkcComponents;
    std::uint8_t componentsFormat;
    std::uint8_t isPublicKey;
    int keySizeBits;
    MpInt pkcNumbers[8];
    std::uint8_t keyId[80];
    int keyIdLength;
    int dataObjectOption;
    std::uint8_t dataObjectValue[8];
    std::uint8_t option4;
    char* label;
    void* pkcComponentsCopy;
    void* hashState;
    std::uint8_t defaultParams;
    std::uint8_t wipeKeySource;
    std::uint32_t magic;
    ContextRecord* next;
    ContextRecord* prev;
    int handle; // the handle issued for this record, checked on every resolution
};

// Handle tables: one per kind of record. A handle is odd, depends on the per-process handle
// offset, and names a slot plus the slot's generation, so a stale handle never reaches memory.
enum class HandleKind { context = 0, keyset = 1, certificate = 2 };
[[nodiscard]] int registerRecord(HandleKind kind, void* record, int* handle) noexcept;
void unregisterRecord(HandleKind kind, int handle) noexcept;
// The lock of a kind's table, for a caller that keeps a list of its own in step with the table,
// and the two steps above for a caller holding it.
SpinLock& recordTableLock(HandleKind kind) noexcept;
[[nodiscard]] int registerRecordLocked(HandleKind kind, void* record, int* handle) noexcept;
void unregisterRecordLocked(HandleKind kind, int handle) noexcept;
void* lookupRecord(HandleKind kind, int handle) noexcept; // null for every handle without a record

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

// Resolution of a context handle: low bit first (argument code of its position), then the record.
// resolveContext takes no use: for records the caller made itself or already holds a use of.
[[nodiscard]] int resolveContext(int handle, int badArgStatus, ContextRecord** ctx) noexcept;
[[nodiscard]] int useContext(int handle, int badArgStatus, RecordUse& use,
                             ContextRecord** ctx) noexcept;
// The same for the data path: the record, or null with the status in *status.
[[nodiscard]] ContextRecord* useContext(int handle, int badArgStatus, RecordUse& use,
                                        int* status) noexcept;

// The context list (head to tail) for shut-down walks; callers must not create or destroy while
// walking from another thread.
ContextRecord* contextListHead() noexcept;

// The IV-setting steps shared by cryptLoadIV, automatic IVs and object import.
[[nodiscard]] int setContextIV(ContextRecord* ctx, const std::uint8_t* iv, int length) noexcept;

// Destroy a context record (used by cryptDestroyContext and shut-down).
[[nodiscard]] int destroyContextRecord(ContextRecord* ctx) noexcept;

// The key check value of a conventional key just loaded (step 10 of a key load).
[[nodiscard]] int computeKeyCheckValue(ContextRecord* ctx) noexcept;

// Automatic IVs: fill `length` bytes (at most 8) from the nonce generator; installed by encoding/.
using NonceFn = int (*)(std::uint8_t* out, int length) noexcept;
extern NonceFn nonceSource;

// ---------------------------------------------------------------------------------------------
// Process-wide options set by cryptIoctl

struct GlobalOptions {
    int memoryLockPolicy = 1;
    bool checkValueDefault = true;
    bool dataObjectDefault = false;
    bool option4Default = false;
    char* strings[4] = {nullptr, nullptr, nullptr, nullptr};
};
extern GlobalOptions globalOptions;

bool libraryInitialised() noexcept;
// Shut-down hooks of the upper layers (keysets, random pool), run by cryptEnd in order.
using ShutdownHook = int (*)() noexcept;
extern ShutdownHook keysetShutdown; // returns STATUS_ORPHAN when keysets were left open
extern ShutdownHook randomShutdown;
int runUnloadNotification() noexcept; // what the unload hook does; exposed for tests

// ---------------------------------------------------------------------------------------------
// Export plumbing

template <class F> int guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    } catch (...) {
        return STATUS_ERROR;
    }
}

template <class F> int withContext(int handle, int badArgStatus, F&& f) noexcept {
    ContextRecord* ctx = nullptr;
    RecordUse use;
    if (int status = useContext(handle, badArgStatus, use, &ctx); status < 0) return status;
    return guarded([&] { return f(ctx); });
}
