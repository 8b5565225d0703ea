// core/capability.h: capability rows (sizes and the ten operations) and the table's lookups.
#pragma once

#include "tessera.h"

#include <cstdint>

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

namespace capability_table {
// The first row of each algorithm: a lookup walks only that algorithm's (contiguous) rows.
extern constinit const AlgorithmCapability* firstOf[ALGO_LAST + 1];
} // namespace capability_table

// First row whose algorithm matches and whose mode matches (mode 0 matches any); null before
// cryptInit has linked the table.
inline const AlgorithmCapability* findRow(int algorithm, int mode) noexcept {
    if (algorithm < 0 || algorithm > ALGO_LAST) return nullptr;
    for (const AlgorithmCapability* row = capability_table::firstOf[algorithm];
         row != nullptr && row->algorithm == algorithm; row = row->next)
        if (mode == 0 || row->mode == mode) return row;
    return nullptr;
}
const AlgorithmCapability* firstRow() noexcept; // the linked table, for walks (null before init)
// Joins the module rows into the table and runs each algorithm's self-test once.
void linkCapabilityTable() noexcept;
[[nodiscard]] int rowLookupStatus(int algorithm, int mode,
                                  const AlgorithmCapability** row) noexcept;
// What cryptQueryAlgoMode reports for a row: the whole record, cleared first; the sizes alone.
void describeRow(const AlgorithmCapability* row, QueryInfo* info) noexcept;
void describeRowSizes(const AlgorithmCapability* row, QueryInfo* info) noexcept;
inline bool isIvMode(int mode) noexcept {
    return mode >= MODE_CBC && mode <= MODE_PCBC;
}
// Keyed hashes: rows of mode MODE_NONE that take a key like a conventional cipher.
inline bool isMacAlgorithm(int algorithm) noexcept {
    return algorithm >= ALGO_HMAC_MD2 && algorithm <= ALGO_HMAC_SHA512;
}
// The AEAD algorithms, whose one mode is MODE_AEAD.
inline bool isAeadAlgorithm(int algorithm) noexcept {
    return algorithm >= ALGO_AES_GCM && algorithm <= ALGO_XCHACHA20_POLY1305;
}
// A context that carries a conventional key: a cipher or a keyed hash.
inline bool takesConventionalKey(const AlgorithmCapability* row) noexcept {
    return row->mode != MODE_NONE || isMacAlgorithm(row->algorithm);
}
