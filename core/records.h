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

// Scalars and pointers first, byte arrays after, the key last: bytes of the key past keyExtent
// were never written, so destroying a record wipes it only up to there (most contexts never take
// a conventional key, and the key is 256 bytes of a record of about 600).
struct ContextRecord {
    const AlgorithmCapability* capability;
    void* algorithmState;
    void* hashState;
    const void* pkcComponents;
    void* pkcComponentsCopy;
    char* label;
    MpInt pkcNumbers[8];
    int keyLength;
    int ivLength;
    int keyFlags;
    int checkValueOption;
    int derivationIterations;
    int derivationHash;
    int algorithmStateSize;
    int ivPosition;
    int keySizeBits;
    int keyIdLength;
    int dataObjectOption;
    int handle; // the handle issued for this record, checked on every resolution
    std::uint32_t magic;
    std::uint16_t keyExtent; // bytes of key[] ever written; see keyForWrite
    std::uint8_t isPkc;
    std::uint8_t keyLoaded;
    std::uint8_t ivSet;
    std::uint8_t componentsFormat;
    std::uint8_t isPublicKey;
    std::uint8_t option4;
    std::uint8_t defaultParams;
    std::uint8_t wipeKeySource;
    std::uint8_t checkValuePending; // keyCheckValue not yet computed for the loaded key
    std::uint8_t keyCheckValue[4];
    std::uint8_t dataObjectValue[8];
    std::uint8_t iv[16]; // the largest block of any row; shorter IVs are zero-padded
    std::uint8_t currentIV[32];
    std::uint8_t keyId[80];
    std::uint8_t key[256]; // last: see keyExtent
};

// Every write into key[] goes through here first: the bytes [0, end) may hold key material from
// now on and are wiped with the record.
inline std::uint8_t* keyForWrite(ContextRecord* ctx, int end) noexcept {
    if (end > ctx->keyExtent) ctx->keyExtent = static_cast<std::uint16_t>(end);
    return ctx->key;
}

// Resolution of a context handle: low bit first (argument code of its position), then the record.
[[nodiscard]] int resolveContext(int handle, int badArgStatus, ContextRecord** ctx) noexcept;
// The same, holding a use of the record for the caller's scope: resolveContext takes none, for
// records the caller made itself or already holds a use of.
[[nodiscard]] int useContext(int handle, int badArgStatus, RecordUse& use,
                             ContextRecord** ctx) noexcept;
// The same for the data path: the record, or null with the status in *status.
[[nodiscard]] ContextRecord* useContext(int handle, int badArgStatus, RecordUse& use,
                                        int* status) noexcept;

// Contexts registered now, those still being made included; callers must not create or destroy
// from another thread meanwhile.
int contextCount() noexcept;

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
