// core/records.h: the context record behind a handle, its services, the process-wide options.
#pragma once

#include "core/capability.h"
#include "core/handles.h"

#include <cstdint>

// Multiprecision slots of public-key contexts. The value behind `bn` is managed by pkc/.
struct bignum_st;
struct MpInt {
    bignum_st* bn; // null: an empty value 0
};

// The component record of the library's own key loads (its key readers and key generation): the
// fields of the public PkcComponents, with room for numbers of up to 8192 bits, which a public
// record cannot carry. componentsFormat is always 0 (big-endian).
inline constexpr int WIDE_COMPONENT_BYTES = 1024;
struct WideComponent {
    std::uint8_t value[WIDE_COMPONENT_BYTES];
    std::int32_t bitLength;
};
struct WideComponents {
    std::int32_t componentsFormat;
    std::int32_t isPublicKey;
    WideComponent components[8];
};

inline constexpr std::uint32_t RECORD_MAGIC = 0xC0EDBABE;

struct ContextRecord {
    std::uint8_t isPkc;
    const AlgorithmCapability* capability;
    std::uint8_t key[256];
    std::uint8_t iv[16]; // the largest block of any row; shorter IVs are zero-padded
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

// Resolution of a context handle: low bit first (argument code of its position), then the record.
[[nodiscard]] int resolveContext(int handle, int badArgStatus, ContextRecord** ctx) noexcept;
// The same, holding a use of the record for the caller's scope: resolveContext takes none, for
// records the caller made itself or already holds a use of.
[[nodiscard]] int useContext(int handle, int badArgStatus, RecordUse& use,
                             ContextRecord** ctx) noexcept;
// The same for the data path: the record, or null with the status in *status.
[[nodiscard]] ContextRecord* useContext(int handle, int badArgStatus, RecordUse& use,
                                        int* status) noexcept;

// The context list (head to tail) for shut-down walks; callers must not create or destroy while
// walking from another thread.
ContextRecord* contextListHead() noexcept;

// The IV-setting steps shared by cryptLoadIV, automatic IVs and object import; a length outside
// 0..sizeof iv gives STATUS_BAD_ARG3 and changes nothing.
[[nodiscard]] int setContextIV(ContextRecord* ctx, const std::uint8_t* iv, int length) noexcept;

// Destroy a context record (used by cryptDestroyContext and shut-down).
[[nodiscard]] int destroyContextRecord(ContextRecord* ctx) noexcept;

// Process-wide options set by cryptIoctl.
struct GlobalOptions {
    int memoryLockPolicy = 1;
    bool checkValueDefault = true;
    bool dataObjectDefault = false;
    bool option4Default = false;
    char* strings[4] = {nullptr, nullptr, nullptr, nullptr};
};
extern GlobalOptions globalOptions;

bool libraryInitialised() noexcept;
