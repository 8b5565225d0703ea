// tests/core_test.cpp: capability queries, handles, contexts of the null algorithm, cryptIoctl.
#include "core/capability.h"
#include "core/handles.h"
#include "core/hooks.h"
#include "core/memory_testing.h"
#include "core/records.h"
#include "encoding/encoding.h"
#include "keysets/keysets.h"
#include "pkc/pkc.h"
#include "random/random.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Creates a context of the null algorithm, which takes data without a key or IV being loaded. The
// caller must destroy it. EXPECT is used because ASSERT needs a function returning void; a failed
// creation shows up in the caller as a bad handle.
int makeNull() {
    int handle = 0;
    EXPECT_EQ(cryptCreateContextEx(&handle, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    return handle;
}

// Checks run in a fixed order: algorithm range, mode range, a row for the algorithm, then a row
// for the mode. So 150 is in range but gives STATUS_NO_ALGO, and mode 50 of the null algorithm
// gives STATUS_NO_MODE, while mode 101 is refused as an argument.
TEST(Capability, QueriesCheckRangesBeforeTheTable) {
    struct Case {
        int algorithm, mode, status;
    } cases[] = {
        {ALGO_NONE, MODE_NONE, STATUS_OK},
        {-1, 0, STATUS_BAD_ARG1},
        {ALGO_LAST + 1, 0, STATUS_BAD_ARG1},
        {-5, 0, STATUS_BAD_ARG1},
        {0, 101, STATUS_BAD_ARG2},
        {0, 205, STATUS_BAD_ARG2},
        {0, -1, STATUS_BAD_ARG2},
        {150, 0, STATUS_NO_ALGO},
        {99, 0, STATUS_NO_ALGO},
        {ALGO_NONE, 50, STATUS_NO_MODE},
        {ALGO_NONE, MODE_ECB, STATUS_NO_MODE},
    };
    // Both entry points must give the same status for the same pair.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.algorithm << "/" << c.mode);
        EXPECT_EQ(cryptModeAvailable(c.algorithm, c.mode), c.status);
        QueryInfo q;
        EXPECT_EQ(cryptQueryAlgoMode(c.algorithm, c.mode, &q), c.status);
    }
    EXPECT_EQ(cryptAlgoAvailable(ALGO_NONE), STATUS_OK);
    EXPECT_EQ(cryptAlgoAvailable(98), STATUS_NO_ALGO);
    EXPECT_EQ(cryptAlgoAvailable(-1), STATUS_BAD_ARG1);
    // The null output pointer is reported once both identifiers are in range; the next call shows
    // a bad algorithm outranking it.
    EXPECT_EQ(cryptQueryAlgoMode(0, 0, nullptr), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptQueryAlgoMode(-1, 0, nullptr), STATUS_BAD_ARG1); // ranges first
}

// The lookup itself bounds the identifier it indexes its table with.
TEST(Capability, LookupOutsideTheIdentifiersFindsNoRow) {
    // The extremes of int are included because a bounds check that does arithmetic on the
    // identifier could overflow there.
    for (int algorithm : {-1, ALGO_LAST + 1, INT_MIN, INT_MAX}) {
        EXPECT_EQ(findRow(algorithm, 0), nullptr) << algorithm;
        const AlgorithmCapability* row = firstRow();
        EXPECT_EQ(rowLookupStatus(algorithm, 0, &row), STATUS_NO_ALGO) << algorithm;
    }
}

TEST(Capability, FailedQueryFillsMinusOne) {
    QueryInfo q;
    // Filling the struct with a pattern first exposes any field that the failing query leaves
    // unwritten.
    std::memset(&q, 0x5A, sizeof q);
    EXPECT_EQ(cryptQueryAlgoMode(98, 0, &q), STATUS_NO_ALGO);
    // The requested algorithm is echoed back even on failure. The names differ: the algorithm's is
    // an empty string and the mode's is null, so a caller must test the latter before printing it.
    EXPECT_EQ(q.algorithm, 98);
    ASSERT_NE(q.algorithmName, nullptr);
    EXPECT_STREQ(q.algorithmName, "");
    EXPECT_EQ(q.modeName, nullptr);
    for (int v : {q.blockSize, q.minKeySize, q.keySize, q.maxKeySize, q.minIVSize, q.ivSize,
                  q.maxIVSize, q.rating})
        EXPECT_EQ(v, -1);
    EXPECT_EQ(q.keyIdLength, 0);
    EXPECT_EQ(q.hashValue[0], 0);
}

TEST(Capability, NullRowAndTerminator) {
    QueryInfo q;
    ASSERT_EQ(cryptQueryAlgoMode(ALGO_NONE, MODE_NONE, &q), STATUS_OK);
    EXPECT_STREQ(q.algorithmName, "None");
    EXPECT_STREQ(q.modeName, "None");
    EXPECT_EQ(q.rating, 1000);
    EXPECT_EQ(q.blockSize, 0);
    // Walk the linked table: first-match order, no row beyond the terminator, tests recorded.
    int rows = 0;
    for (const AlgorithmCapability* row = firstRow(); row != nullptr; row = row->next) {
        EXPECT_NE(row->blockSize, -1);
        EXPECT_NE(row->selfTestStatus, -1) << row->algorithmName;
        ++rows;
    }
    EXPECT_GE(rows, 1);
    // The null row heads the list, which the walk over the modules' rows in the load test relies
    // on.
    EXPECT_EQ(findRow(ALGO_NONE, 0), firstRow());
}

// Makes 3000 contexts and keeps each third one, so 1000 stay live while 2000 are freed among them.
// Slots therefore come back next to occupied ones, and the set catches any handle value given out
// twice.
TEST(Handles, AreOddDependOnTheOffsetAndNeverRepeat) {
    std::set<int> seen;
    std::vector<int> live;
    for (int i = 0; i < 3000; ++i) {
        int h = makeNull();
        EXPECT_EQ(h & 1, 1);
        EXPECT_TRUE(seen.insert(h).second) << "handle reused";
        if (i % 3 == 0)
            live.push_back(h);
        else
            EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
    for (int h : live) EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    // Slots are reused once more than the backlog is free; their stale handles stay dead.
    for (int h : seen) EXPECT_EQ(cryptDestroyContext(h), STATUS_NOT_INITED);
    const int h = makeNull();
    // The difference from the offset must be even, since a handle is the offset plus twice a
    // token. Unsigned arithmetic lets the subtraction wrap rather than overflow.
    EXPECT_NE((static_cast<std::uint32_t>(h) - handleOffset()) % 2, 1u);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

TEST(Handles, BadHandlesAreRejectedByPosition) {
    const int h = makeNull();
    unsigned char buf[8] = {};
    QueryInfo q;
    // All of these are even, `h + 1` because live handles are odd. An even value cannot be a
    // handle, so it is refused as a bad argument without being looked up.
    for (int bad : {0, 2, h + 1, -2}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(cryptDestroyContext(bad), STATUS_BAD_ARG1);
        EXPECT_EQ(cryptEncrypt(bad, buf, 8), STATUS_BAD_ARG1);
        EXPECT_EQ(cryptDecrypt(bad, buf, 8), STATUS_BAD_ARG1);
        EXPECT_EQ(cryptQueryContext(bad, &q), STATUS_BAD_ARG1);
        EXPECT_EQ(cryptLoadIV(bad, buf, 8), STATUS_BAD_ARG1);
        EXPECT_EQ(cryptRetrieveIV(bad, buf), STATUS_BAD_ARG1);
    }
    // Odd values that name nothing: never a record, always STATUS_NOT_INITED.
    const int dead = makeNull();
    EXPECT_EQ(cryptDestroyContext(dead), STATUS_OK);
    // Adding 0x40000 keeps the value odd and adds 0x20000 to the token, one step in bit 17, just
    // below the kind bits. The bare offset is the handle whose token is 0.
    for (int bad : {1, dead, dead + 0x40000, static_cast<int>(handleOffset()), -1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(cryptEncrypt(bad, buf, 8), STATUS_NOT_INITED);
        EXPECT_EQ(cryptQueryContext(bad, &q), STATUS_NOT_INITED);
    }
    // On a live handle the null buffer is what gets reported.
    EXPECT_EQ(cryptEncrypt(h, nullptr, 8), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptRetrieveIV(0, nullptr), STATUS_BAD_ARG2); // the buffer is tested first
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    // A second destroy and a later use are both answered by status, which is what lets callers
    // race on a handle.
    EXPECT_EQ(cryptDestroyContext(h), STATUS_NOT_INITED);
    EXPECT_EQ(cryptEncrypt(h, buf, 8), STATUS_NOT_INITED);
}

// The table itself, below the callers' own checks on the handle and on the record it names:
// a handle that differs from a live one in its low bit or its kind names nothing, and a
// retiring record is found by neither a lookup nor a use.
TEST(Handles, TableNamesOnlyTheLiveRecordOfItsKind) {
    const int h = makeNull();
    // Kept as the reference pointer: the retire and revive steps below must hand back this same
    // record.
    void* record = lookupRecord(HandleKind::context, h);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(lookupRecord(HandleKind::context, h + 1), nullptr);
    EXPECT_EQ(lookupRecord(HandleKind::keyset, h), nullptr);
    // Undoes the handle formula, offset plus twice the token; halving is exact because the
    // difference is even.
    const std::uint32_t token = (static_cast<std::uint32_t>(h) - handleOffset()) / 2;
    const auto ofKind = [&](std::uint32_t kind) {
        // Bits 18 and 19 of the token hold the kind. They are cleared and replaced, so kind 1
        // gives a handle 0x80000 above the kind 0 one, with the same remaining bits.
        return static_cast<int>(handleOffset() + 2 * ((token & ~(3u << 18)) | kind << 18));
    };
    // Rebuilding the handle with kind 0 must give the original. This confirms the formula first;
    // otherwise the lookups below could fail just because the handles were malformed.
    ASSERT_EQ(ofKind(0), h);
    for (std::uint32_t kind : {1u, 2u, 3u})
        EXPECT_EQ(lookupRecord(HandleKind::context, ofKind(kind)), nullptr) << kind;

    // Retiring hides the record but does not free it, as the later revival with the same pointer
    // shows.
    ASSERT_EQ(retireRecord(HandleKind::context, h), record);
    EXPECT_EQ(lookupRecord(HandleKind::context, h), nullptr);
    {
        // The inner scope ends the RecordUse before the handle is revived and destroyed.
        RecordUse use;
        int status = STATUS_OK;
        EXPECT_EQ(useContext(h, STATUS_BAD_ARG1, use, &status), nullptr);
        // The status is the one a dead handle gives, so a caller cannot tell a retiring record
        // from a destroyed one.
        EXPECT_EQ(status, STATUS_NOT_INITED);
    }
    // A second retirement gets null, so of two competing destroyers just one obtains the record.
    EXPECT_EQ(retireRecord(HandleKind::context, h), nullptr);
    reviveRecord(HandleKind::context, h);
    EXPECT_EQ(lookupRecord(HandleKind::context, h), record);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// The handle pointer is the first argument here, so a bad algorithm is reported as argument 2 and
// a bad mode as argument 3, one position later than in the queries.
TEST(Context, CreationArgumentsAndDefaults) {
    int h = 0;
    EXPECT_EQ(cryptCreateContextEx(nullptr, 0, 0, ARG_NO_PARAMETER), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptCreateContextEx(&h, ALGO_LAST + 1, 0, ARG_NO_PARAMETER), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptCreateContextEx(&h, -2, 0, ARG_NO_PARAMETER), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptCreateContextEx(&h, 0, 101, ARG_NO_PARAMETER), STATUS_BAD_ARG3);
    // A null parameter is an error; having none is stated with ARG_NO_PARAMETER.
    EXPECT_EQ(cryptCreateContextEx(&h, 0, 0, nullptr), STATUS_BAD_ARG4);
    // Algorithm 50 is in range but has no row, and that is reported before anything about the
    // mode.
    EXPECT_EQ(cryptCreateContextEx(&h, 50, MODE_CBC, ARG_NO_PARAMETER), STATUS_NO_ALGO);
    EXPECT_EQ(cryptCreateContextEx(&h, ALGO_NONE, MODE_CBC, ARG_NO_PARAMETER), STATUS_NO_MODE);
    // Only the mode defaulted: conventional algorithms get CFB, others are refused.
    EXPECT_EQ(cryptCreateContextEx(&h, ALGO_SHA, -1, ARG_NO_PARAMETER), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptCreateContextEx(&h, ALGO_NONE, -1, ARG_NO_PARAMETER), STATUS_BAD_ARG3);
    EXPECT_EQ(h, 0); // no failure wrote a handle
    // The null row has initEx, so a parameter is accepted and handed on.
    int parameter = 7;
    ASSERT_EQ(cryptCreateContextEx(&h, ALGO_NONE, MODE_NONE, &parameter), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

TEST(Context, NullContextIsUsableEndToEnd) {
    const int h = makeNull();
    // Twelve characters and the terminator make 13 bytes, an odd length that a row with block size
    // 0 must accept.
    unsigned char data[13] = "unchanged!!!";
    unsigned char copy[13];
    std::memcpy(copy, data, sizeof data);
    EXPECT_EQ(cryptEncrypt(h, data, 13), STATUS_OK);
    EXPECT_EQ(cryptDecrypt(h, data, 13), STATUS_OK);
    // Zero length is valid and does nothing; a negative length is refused.
    EXPECT_EQ(cryptEncrypt(h, data, 0), STATUS_OK);
    EXPECT_EQ(cryptEncrypt(h, data, -1), STATUS_BAD_ARG3);
    EXPECT_EQ(std::memcmp(data, copy, sizeof data), 0);
    unsigned char iv[8] = {};
    // Zero passes the length check, so the call gets as far as finding that this algorithm takes
    // no IV. Length 1 already fails the check.
    EXPECT_EQ(cryptLoadIV(h, iv, 0), STATUS_NOT_AVAILABLE);
    EXPECT_EQ(cryptLoadIV(h, iv, 1), STATUS_BAD_ARG3); // the range check comes first
    EXPECT_EQ(cryptLoadIV(h, nullptr, 0), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptRetrieveIV(h, iv), STATUS_NOT_AVAILABLE);
    QueryInfo q;
    EXPECT_EQ(cryptQueryContext(h, nullptr), STATUS_BAD_ARG3);
    ASSERT_EQ(cryptQueryContext(h, &q), STATUS_OK);
    EXPECT_EQ(q.maxKeySize, 0); // the null getKeySize
    EXPECT_EQ(q.keyFlags, 0);
    EXPECT_STREQ(q.algorithmName, "None");
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// Looks inside the record to see what creation alone sets up. Both loaded flags are already 1,
// which is why a null context can encrypt at once.
TEST(Context, RecordStateAfterCreation) {
    const int h = makeNull();
    ContextRecord* ctx = nullptr;
    ASSERT_EQ(resolveContext(h, STATUS_BAD_ARG1, &ctx), STATUS_OK);
    EXPECT_EQ(ctx->magic, RECORD_MAGIC);
    EXPECT_EQ(ctx->keyLoaded, 1);
    EXPECT_EQ(ctx->ivSet, 1);
    // This option starts at -1, distinct from the 0 that cryptIoctl stores for off.
    EXPECT_EQ(ctx->checkValueOption, -1);
    EXPECT_EQ(ctx->dataObjectOption, 0);
    EXPECT_EQ(ctx->isPkc, 0);
    EXPECT_EQ(ctx->capability, firstRow());
    EXPECT_TRUE(secureBlockLocked(ctx)); // root, or a memlock limit above the arena size
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

TEST(Context, SetIvStepsResetPositionAndPcbcChain) {
    // A short IV is zero-padded to the 16-byte field; the PCBC block after the chaining block (at
    // 8 for 64-bit ciphers, at 16 for 128-bit ones) starts fresh either way.
    for (int length : {4, 8, 16}) {
        // The record and its row are zeroed locals, so setContextIV is tested without a handle,
        // the table or a real cipher.
        ContextRecord ctx{};
        AlgorithmCapability row{};
        ctx.capability = &row;
        // Leaves the chaining state dirty, as a partly used block would, so the comparisons below
        // prove that it was reset.
        std::memset(ctx.currentIV, 0xAA, sizeof ctx.currentIV);
        ctx.ivPosition = 5;
        std::uint8_t iv[16];
        for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(i + 1);
        ASSERT_EQ(setContextIV(&ctx, iv, length), STATUS_OK);
        // For length 4 this is 01 02 03 04 and 28 zero bytes. The IV field is compared over its 16
        // bytes, the chaining field over all 32, so the PCBC half is covered.
        std::uint8_t expect[32] = {};
        std::memcpy(expect, iv, static_cast<std::size_t>(length));
        EXPECT_EQ(std::memcmp(ctx.iv, expect, 16), 0) << length;
        EXPECT_EQ(std::memcmp(ctx.currentIV, expect, 32), 0) << length;
        EXPECT_EQ(ctx.ivPosition, 0);
        // The length is kept as given, not as padded: 4 stays 4 although the field now holds 16
        // bytes.
        EXPECT_EQ(ctx.ivLength, length);
        EXPECT_EQ(ctx.ivSet, 1);
    }
    ContextRecord ctx{};
    AlgorithmCapability row{};
    ctx.capability = &row;
    // One byte more than the field holds. A refused length must leave the record alone, so ivSet
    // is still 0 at the end.
    const std::uint8_t big[17] = {};
    EXPECT_EQ(setContextIV(&ctx, big, 17), STATUS_BAD_ARG3); // wider than the IV field
    EXPECT_EQ(setContextIV(&ctx, big, -1), STATUS_BAD_ARG3);
    EXPECT_EQ(ctx.ivSet, 0);
}

// Handle 0 addresses the process-wide settings and a context handle that context's own. Which of
// the two is allowed depends on the command, and the first half checks the refusals before any
// setting is changed.
TEST(Ioctl, ArgumentChecksAndCommands) {
    int policy = 3, on = 1;
    const int h = makeNull();
    EXPECT_EQ(cryptIoctl(7, &on, 0), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptIoctl(-1, &on, 0), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptIoctl(IOCTL_NONE, nullptr, 0), STATUS_OK);
    EXPECT_EQ(cryptIoctl(IOCTL_NONE, nullptr, h), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptIoctl(IOCTL_CHECK_VALUE, nullptr, 0), STATUS_BAD_ARG2);
    // The lock policy is process-wide, so a context handle is refused first; with handle 0 the
    // same call gets as far as rejecting the value 3.
    EXPECT_EQ(cryptIoctl(IOCTL_MEMORY_LOCK, &policy, h), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptIoctl(IOCTL_MEMORY_LOCK, &policy, 0), STATUS_BAD_ARG2);
    // 2 is even and not 0, so it is neither a possible handle nor the process-wide choice.
    EXPECT_EQ(cryptIoctl(IOCTL_CHECK_VALUE, &on, 2), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptIoctl(IOCTL_UNSUPPORTED, &on, 0), STATUS_ERROR);
    EXPECT_EQ(cryptIoctl(IOCTL_UNSUPPORTED, &on, h), STATUS_ERROR);
    // An odd handle that names no context is resolved, never written through.
    const int dead = makeNull();
    EXPECT_EQ(cryptDestroyContext(dead), STATUS_OK);
    EXPECT_EQ(cryptIoctl(IOCTL_CHECK_VALUE, &on, dead), STATUS_NOT_INITED);

    // The record is resolved directly because the options set below are checked in its fields, not
    // through a query.
    ContextRecord* ctx = nullptr;
    ASSERT_EQ(resolveContext(h, STATUS_BAD_ARG1, &ctx), STATUS_OK);
    int off = 0;
    EXPECT_EQ(cryptIoctl(IOCTL_CHECK_VALUE, &off, h), STATUS_OK);
    EXPECT_EQ(ctx->checkValueOption, 0);
    int minusOne = -1;
    EXPECT_EQ(cryptIoctl(IOCTL_DATA_OBJECT_VALUE, &minusOne, h), STATUS_OK);
    EXPECT_EQ(ctx->dataObjectOption, -1);
    // A single byte is passed, so the command may not read a whole int through the pointer.
    std::uint8_t four = 4;
    EXPECT_EQ(cryptIoctl(IOCTL_OPTION4, &four, h), STATUS_OK);
    EXPECT_EQ(ctx->option4, 4);

    // Again one byte, now with handle 0, so it is the process-wide default that changes and not
    // the context's option.
    std::uint8_t zero = 0;
    EXPECT_EQ(cryptIoctl(IOCTL_CHECK_VALUE, &zero, 0), STATUS_OK);
    EXPECT_FALSE(globalOptions.checkValueDefault);
    EXPECT_EQ(cryptIoctl(IOCTL_CHECK_VALUE, &on, 0), STATUS_OK); // low byte of 1 is on
    EXPECT_TRUE(globalOptions.checkValueDefault);
    policy = 0;
    EXPECT_EQ(cryptIoctl(IOCTL_MEMORY_LOCK, &policy, 0), STATUS_OK);
    EXPECT_EQ(globalOptions.memoryLockPolicy, 0);
    // The settings outlive this test, so it ends with the check value default on and the lock
    // policy at 1.
    policy = 1;
    EXPECT_EQ(cryptIoctl(IOCTL_MEMORY_LOCK, &policy, 0), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

TEST(Ioctl, StringSettingsTakeOwnership) {
    // The strings come from strdup because the library keeps the pointers and frees them itself; a
    // literal here would be passed to free. ARG_NONE_POINTER leaves its slot as it is.
    char* values[4] = {strdup("one"), strdup("two"), static_cast<char*>(ARG_NONE_POINTER),
                       static_cast<char*>(ARG_NONE_POINTER)};
    ASSERT_EQ(cryptIoctl(IOCTL_STRINGS, values, 0), STATUS_OK);
    EXPECT_STREQ(globalOptions.strings[0], "one");
    EXPECT_STREQ(globalOptions.strings[1], "two");
    char* unchanged[4] = {
        static_cast<char*>(ARG_NONE_POINTER), static_cast<char*>(ARG_NONE_POINTER),
        static_cast<char*>(ARG_NONE_POINTER), static_cast<char*>(ARG_NONE_POINTER)};
    ASSERT_EQ(cryptIoctl(IOCTL_STRINGS, unchanged, 0), STATUS_OK);
    EXPECT_STREQ(globalOptions.strings[0], "one");
    // ARG_DEFAULT_POINTER clears a slot, while a new string replaces the old one: slot 0 goes from
    // "one" to null and slot 1 from "two" to "three".
    char* clearFirst[4] = {static_cast<char*>(ARG_DEFAULT_POINTER), strdup("three"),
                           static_cast<char*>(ARG_NONE_POINTER),
                           static_cast<char*>(ARG_NONE_POINTER)};
    ASSERT_EQ(cryptIoctl(IOCTL_STRINGS, clearFirst, 0), STATUS_OK);
    EXPECT_EQ(globalOptions.strings[0], nullptr);
    EXPECT_STREQ(globalOptions.strings[1], "three");
    char* clearAll[4] = {
        static_cast<char*>(ARG_DEFAULT_POINTER), static_cast<char*>(ARG_DEFAULT_POINTER),
        static_cast<char*>(ARG_DEFAULT_POINTER), static_cast<char*>(ARG_DEFAULT_POINTER)};
    ASSERT_EQ(cryptIoctl(IOCTL_STRINGS, clearAll, 0), STATUS_OK); // frees, so LSan stays quiet
}

TEST(Lifecycle, HostCallsChangeNothing) {
    const int h = makeNull();
    // The library is already set up when it is loaded, so the explicit call reports that. cryptEnd
    // succeeds but tears nothing down, as the context made before it still works.
    EXPECT_EQ(cryptInit(), STATUS_INITED);
    EXPECT_EQ(cryptEnd(), STATUS_OK);
    unsigned char data[8] = {};
    EXPECT_EQ(cryptEncrypt(h, data, 8), STATUS_OK); // still alive
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// The load hook fills every upcall of the core, and the table holds the null row and then every
// module's rows in the order the hooks list them.
TEST(Lifecycle, LoadInstallsEveryUpcallAndTheRowsInOrder) {
    // Comparing addresses shows that each upcall is the intended function and not merely set.
    const CoreHooks& hooks = coreHooks();
    EXPECT_EQ(hooks.mpInit, &mpInit);
    EXPECT_EQ(hooks.mpFree, &mpFree);
    EXPECT_EQ(hooks.nonce, &makeNonce);
    EXPECT_EQ(hooks.keyId, static_cast<decltype(hooks.keyId)>(&computeKeyId));
    EXPECT_EQ(hooks.randomByte, &getRandomByte);
    EXPECT_EQ(hooks.closeKeysets, &closeAllKeysets);
    EXPECT_EQ(hooks.endRandom, &endRandom);
    ASSERT_NE(hooks.rowSets, nullptr);
    const AlgorithmCapability* row = firstRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->algorithm, ALGO_NONE);
    // Steps past the null row, which belongs to the core and is in none of the hooks' row sets.
    row = row->next;
    // `row` runs on across the sets, so the linked list must be the sets joined end to end, in
    // order, with nothing between them.
    for (int s = 0; s < hooks.rowSetCount; ++s)
        for (int i = 0; i < hooks.rowSets[s]->count; ++i, row = row->next) {
            // ASSERT, because the next two lines dereference the row and a list that is too short
            // would crash.
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->algorithm, hooks.rowSets[s]->rows[i].algorithm);
            EXPECT_EQ(row->mode, hooks.rowSets[s]->rows[i].mode);
        }
    // The list must end exactly where the last set does, so a surplus row fails too.
    EXPECT_EQ(row, nullptr);
    // Every algorithm the header names as built in has rows.
    for (int algorithm : {ALGO_DES, ALGO_3DES, ALGO_IDEA, ALGO_RC2, ALGO_RC4, ALGO_RC5, ALGO_MDCSHS,
                          ALGO_SAFER, ALGO_BLOWFISH, ALGO_MD2, ALGO_MD4, ALGO_MD5, ALGO_RIPEMD160,
                          ALGO_SHA, ALGO_DH, ALGO_RSA, ALGO_DSA})
        EXPECT_NE(findRow(algorithm, 0), nullptr) << algorithm;
}

TEST(Lifecycle, UnloadDestroysLeftoversAndReportsOrphans) {
    // In a child, so that this process keeps its pool and contexts.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Two contexts are left alive on purpose. The first unload must destroy them and report
        // orphans; the second finds none and returns STATUS_OK.
        int a = makeNull(), b = makeNull();
        int first = runUnloadNotification();
        int second = runUnloadNotification();
        bool dead = cryptDestroyContext(a) == STATUS_NOT_INITED &&
                    cryptDestroyContext(b) == STATUS_NOT_INITED;
        // The exit code is the one result the parent looks at. _exit skips the exit handlers
        // copied from the parent, so the child does not run the test program's own shutdown.
        _exit(first == STATUS_ORPHAN && second == STATUS_OK && dead ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED is tested as well, so a child killed by a signal counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Eight threads run 2000 rounds each, 16000 contexts in all, contending for the handle table.
// Failures go into an atomic counter and are checked once, after the joins.
TEST(Context, ParallelCreationAndUse) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                int h = 0;
                if (cryptCreateContextEx(&h, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER) != 0) {
                    ++failures;
                    continue;
                }
                unsigned char d[16] = {};
                // The operands run left to right: use, destroy, use again. The last must be
                // refused even while other threads create contexts, so a freed handle may not come
                // to name one of theirs.
                if (cryptEncrypt(h, d, 16) != 0 || cryptDestroyContext(h) != 0 ||
                    cryptEncrypt(h, d, 16) != STATUS_NOT_INITED)
                    ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace

namespace {

// Fixes the order of the checks: an impossible handle, then a null key, then a dead handle, then
// the key size, and last whether the algorithm takes a key at all.
TEST(KeyLoad, ArgumentOrderAndModeZeroRows) {
    int h = 0;
    ASSERT_EQ(cryptCreateContextEx(&h, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    unsigned char key[8] = {};
    EXPECT_EQ(cryptLoadContext(0, key, 8), STATUS_BAD_ARG1);
    // The key is null here too, but the even handle is reported first.
    EXPECT_EQ(cryptLoadContext(h + 1, nullptr, 8), STATUS_BAD_ARG1);
    int dead = 0;
    ASSERT_EQ(cryptCreateContextEx(&dead, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(dead), STATUS_OK);
    EXPECT_EQ(cryptLoadContext(dead, nullptr, 8), STATUS_BAD_ARG2); // null key before the magic
    EXPECT_EQ(cryptLoadContext(dead, key, 0), STATUS_NOT_INITED);
    EXPECT_EQ(cryptLoadContext(h, key, 1), STATUS_BAD_ARG3); // the null row's sizes are 0
    // Size 0 is within the null row's limits, so the call gets past the size check and finds that
    // there is no key to load.
    EXPECT_EQ(cryptLoadContext(h, key, 0), STATUS_NOT_AVAILABLE);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

} // namespace

namespace {

// Every slot is used once before any is reused, then freed slots come back first in, first out:
// across more creations than there are slots, no handle value repeats.
TEST(Handles, SlotsComeBackOnlyAfterAllOthers) {
    // This handle is the oldest one the test knows; it is tried again at the end, after its slot
    // has had time to come round.
    int first = 0;
    ASSERT_EQ(cryptCreateContextEx(&first, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptDestroyContext(first), STATUS_OK);
    std::set<int> seen = {first};
    int repeats = 0;
    // One context exists at a time, so each pass frees its slot at once. The 18 token bits below
    // the kind allow 262144 values, fewer than the 300000 creations, so staying free of repeats
    // needs the bits above the kind to change as well.
    for (int i = 0; i < 300000; ++i) {
        int h = 0;
        ASSERT_EQ(cryptCreateContextEx(&h, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
        // Repeats are counted rather than asserted, so a failure gives one figure instead of
        // thousands of messages.
        if (!seen.insert(h).second) ++repeats;
        ASSERT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
    EXPECT_EQ(repeats, 0);
    EXPECT_EQ(cryptDestroyContext(first), STATUS_NOT_INITED);
}

} // namespace
