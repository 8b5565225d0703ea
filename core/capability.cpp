// core/capability.cpp: the capability table (every module's rows in table order) and its queries.
#include "core/capability.h"
#include "core/exports.h"
#include "core/hooks.h"
#include "core/records.h"

#include <cstring>

namespace {

// Joins the rows supplied by the hooks into one linked table, self-tests each algorithm, and
// answers queries about which algorithm and mode pairs exist and what sizes they have.
// linkCapabilityTable has to run first: it sets tableHead, which the exported queries check, and
// firstOf, where findRow starts its walk. Queries check their arguments, look the row up through
// rowLookupStatus, and copy its sizes into the caller's record.
int nullOperation() {
    return STATUS_OK;
}
int nullContextOperation(ContextRecord*) {
    return STATUS_OK;
}
int nullInitEx(ContextRecord*, const void*) {
    return STATUS_OK;
}
int nullGetData(ContextRecord*, std::uint8_t*) {
    return STATUS_OK;
}
int nullGetKeySize(ContextRecord*) {
    return 0;
}
int nullCrypt(ContextRecord*, std::uint8_t*, int) {
    return STATUS_OK;
}

constexpr AlgorithmCapability nullRow = {.algorithm = ALGO_NONE,
                                         .mode = MODE_NONE,
                                         .blockSize = 0,
                                         .algorithmName = "None",
                                         .modeName = "None",
                                         .rating = 1000,
                                         .selfTest = nullOperation,
                                         .init = nullContextOperation,
                                         .initEx = nullInitEx,
                                         .end = nullContextOperation,
                                         .initKey = nullContextOperation,
                                         .initIV = nullContextOperation,
                                         .getKeySize = nullGetKeySize,
                                         .getData = nullGetData,
                                         .encrypt = nullCrypt,
                                         .decrypt = nullCrypt};

constexpr int kMaxRows = 128;
// The extra element holds the end marker, which lands at index 128 when the table is full.
constinit AlgorithmCapability table[kMaxRows + 1] = {};
constinit AlgorithmCapability* tableHead = nullptr;

} // namespace

constinit const AlgorithmCapability* capability_table::firstOf[ALGO_LAST + 1] = {};
using capability_table::firstOf;

void linkCapabilityTable() noexcept {
    // The null algorithm's row comes first, then the modules' rows in the order the hooks give.
    int n = 0;
    table[n++] = nullRow;
    const CoreHooks& hooks = coreHooks();
    for (int s = 0; s < hooks.rowSetCount; ++s)
        for (int i = 0; i < hooks.rowSets[s]->count && n < kMaxRows; ++i)
            table[n++] = hooks.rowSets[s]->rows[i];
    // The marker has a block size of -1. Walks along next do not reach it, since the last real row
    // links to null.
    table[n] = AlgorithmCapability{.blockSize = -1};
    for (int i = 0; i + 1 < n; ++i) table[i].next = &table[i + 1];
    if (n > 0) table[n - 1].next = nullptr;
    tableHead = n > 0 ? &table[0] : nullptr;
    // Running backwards lets an earlier row overwrite a later one: if rows 5, 6 and 7 share an
    // algorithm, its entry ends as &table[5]. The algorithm is used as an index, so a row's value
    // must lie in 0..ALGO_LAST.
    for (int i = n - 1; i >= 0; --i) firstOf[table[i].algorithm] = &table[i];

    // One self-test per algorithm, from its first row; the result goes to all of its rows.
    int previous = -1, status = -1;
    for (AlgorithmCapability* row = tableHead; row != nullptr; row = row->next) {
        // Relies on an algorithm's rows being adjacent. If they were split, the test would run
        // again for the second group, and findRow, which stops at the first foreign row, would not
        // reach that group.
        if (row->algorithm != previous) {
            // A row without a self-test counts as passed, and an exception thrown by a test
            // becomes an error status instead of ending the process.
            status =
                row->selfTest != nullptr ? guarded([&] { return row->selfTest(); }) : STATUS_OK;
            previous = row->algorithm;
        }
        row->selfTestStatus = status;
    }
}

const AlgorithmCapability* firstRow() noexcept {
    return tableHead;
}

int rowLookupStatus(int algorithm, int mode, const AlgorithmCapability** row) noexcept {
    *row = findRow(algorithm, mode);
    if (*row != nullptr) return STATUS_OK;
    // Mode 0 matches any row, so this second lookup tells a known algorithm lacking the mode from
    // an unknown algorithm. *row stays null in both cases.
    return findRow(algorithm, 0) != nullptr ? STATUS_NO_MODE : STATUS_NO_ALGO;
}

namespace {

int checkQuery(int algorithm, int mode) {
    if (algorithm < 0 || algorithm > ALGO_LAST) return STATUS_BAD_ARG1;
    if (mode < 0 || mode > MODE_LAST) return STATUS_BAD_ARG2;
    return STATUS_OK;
}

} // namespace

extern "C" int cryptModeAvailable(int algorithm, int mode) noexcept {
    // Arguments are checked before the table, so an out-of-range value is reported as such even
    // before initialisation.
    if (int status = checkQuery(algorithm, mode); status < 0) return status;
    if (tableHead == nullptr) return STATUS_NOT_INITED;
    const AlgorithmCapability* row = nullptr;
    return rowLookupStatus(algorithm, mode, &row);
}

extern "C" int cryptAlgoAvailable(int algorithm) noexcept {
    return cryptModeAvailable(algorithm, MODE_NONE);
}

extern "C" int cryptQueryAlgoMode(int algorithm, int mode, QueryInfo* info) noexcept {
    if (int status = checkQuery(algorithm, mode); status < 0) return status;
    if (info == nullptr) return STATUS_BAD_ARG3;
    if (tableHead == nullptr) return STATUS_NOT_INITED;
    std::memset(info, 0, sizeof(*info));
    info->algorithm = algorithm;
    info->mode = mode;
    const AlgorithmCapability* row = nullptr;
    // On a failed lookup the record still names the requested algorithm and mode, with -1 for the
    // sizes and rating.
    if (int status = rowLookupStatus(algorithm, mode, &row); status < 0) {
        info->algorithmName = "";
        info->blockSize = info->minKeySize = info->keySize = info->maxKeySize = -1;
        info->minIVSize = info->ivSize = info->maxIVSize = info->rating = -1;
        return status;
    }
    // Only the sizes and names are filled in, because describeRow would replace the requested mode
    // with that of whichever row matched.
    describeRowSizes(row, info);
    return STATUS_OK;
}

void describeRowSizes(const AlgorithmCapability* row, QueryInfo* info) noexcept {
    info->algorithmName = row->algorithmName;
    info->modeName = row->modeName;
    info->blockSize = row->blockSize;
    info->minKeySize = row->minKeySize;
    info->keySize = row->keySize;
    info->maxKeySize = row->maxKeySize;
    info->minIVSize = row->minIVSize;
    info->ivSize = row->ivSize;
    info->maxIVSize = row->maxIVSize;
    info->rating = row->rating;
}

void describeRow(const AlgorithmCapability* row, QueryInfo* info) noexcept {
    // Clearing first keeps fields that a row does not supply, such as the key ID, from carrying
    // over old contents.
    std::memset(info, 0, sizeof(*info));
    info->algorithm = row->algorithm;
    info->mode = row->mode;
    describeRowSizes(row, info);
}
