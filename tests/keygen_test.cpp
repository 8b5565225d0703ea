// tests/keygen_test.cpp: cryptGenerateContextEx: defaults, the 56-byte cap, refusals, fresh keys.
#include "core/capability.h"
#include "core/handles.h"
#include "core/memory.h"
#include "core/records.h"
#include "random/random.h"
#include "random/random_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Test rows for a conventional cipher whose key setup only records what it was given.
std::vector<std::uint8_t> lastKey;
// Serves as initKey in each of the rows below. It copies out the key and the length that key setup
// was handed, so a test can compare that length with what the context record says. lastKey is
// shared by the whole file, so clear it before a generation whose result is checked.
int recordKey(ContextRecord* ctx) {
    lastKey.assign(ctx->key, ctx->key + ctx->keyLength);
    return STATUS_OK;
}
// 24 differs from sizedRow's keySize of 16, from its maxKeySize of 256 and from the 56-byte cap,
// so a default length of 24 can only have come from this function.
int keySize24(ContextRecord*) {
    return 24;
}

constexpr AlgorithmCapability wideRow = {.algorithm = 90,
                                         .mode = MODE_ECB,
                                         .blockSize = 8,
                                         .algorithmName = "wide",
                                         .modeName = "ECB",
                                         .minKeySize = 8,
                                         .keySize = 16,
                                         .maxKeySize = 256,
                                         .initKey = recordKey,
                                         .selfTestStatus = 0};
// Here maxKeySize lies under the 56-byte cap, so the row and not the cap sets the default. keySize
// is 16 as well; it is wideRow, with 16 against 256, that shows keySize is not what gets used.
constexpr AlgorithmCapability narrowRow = {.algorithm = 91,
                                           .mode = MODE_CBC,
                                           .blockSize = 8,
                                           .algorithmName = "narrow",
                                           .modeName = "CBC",
                                           .minKeySize = 5,
                                           .keySize = 16,
                                           .maxKeySize = 16,
                                           .initKey = recordKey,
                                           .selfTestStatus = 0};
constexpr AlgorithmCapability sizedRow = {.algorithm = 92,
                                          .mode = MODE_CFB,
                                          .blockSize = 8,
                                          .algorithmName = "sized",
                                          .modeName = "CFB",
                                          .minKeySize = 1,
                                          .keySize = 16,
                                          .maxKeySize = 256,
                                          .initKey = recordKey,
                                          .getKeySize = keySize24,
                                          .selfTestStatus = 0};
// It carries a working initKey and ordinary key sizes, so a refusal can't be put down to an
// incomplete row.
constexpr AlgorithmCapability pkcRow = {.algorithm = ALGO_DH, // RSA contexts make key pairs
                                        .mode = MODE_PKC,
                                        .algorithmName = "pkc",
                                        .modeName = "PKC",
                                        .minKeySize = 64,
                                        .keySize = 128,
                                        .maxKeySize = 512,
                                        .initKey = recordKey,
                                        .selfTestStatus = 0};

// A live context record over a test row, registered like any other.
class TestContext {
  public:
    // The record gets its capability and isPkc before it is registered, so it can't be looked up
    // without them. The checks are EXPECT because ASSERT returns from the function, which
    // GoogleTest doesn't support in a constructor.
    explicit TestContext(const AlgorithmCapability* row) {
        EXPECT_EQ(secureAllocT(&ctx_), STATUS_OK);
        ctx_->capability = row;
        ctx_->isPkc = row->mode == MODE_PKC;
        EXPECT_EQ(registerRecord(HandleKind::context, ctx_, &handle_), STATUS_OK);
        ctx_->handle = handle_;
        ctx_->magic = RECORD_MAGIC;
    }
    // Unregister first, then free: in the other order the handle would for a moment name freed
    // memory.
    ~TestContext() {
        unregisterRecord(HandleKind::context, handle_);
        secureFreeT(&ctx_);
    }
    // A copy would unregister the same handle and free the same record a second time.
    TestContext(const TestContext&) = delete;
    TestContext& operator=(const TestContext&) = delete;
    int handle() const { return handle_; }
    ContextRecord* operator->() const { return ctx_; }

  private:
    ContextRecord* ctx_ = nullptr;
    int handle_ = 0;
};

// A failing ASSERT ends only this helper, not the test that called it.
void seedPool() {
    const std::uint8_t seed[4] = {1, 2, 3, 4};
    ASSERT_EQ(cryptAddRandom(seed, 4), STATUS_OK);
}

TEST(KeyGeneration, LengthDefaultsAndCap) {
    seedPool();
    struct Case {
        const AlgorithmCapability* row;
        // loaded is the length expected in the record and in key setup. An explicit length above
        // the cap is shortened, not refused: 100 becomes 56. Lengths that fit, such as 8, the
        // row's minimum, are used as they are.
        int requested, loaded;
    } cases[] = {
        {&narrowRow, ARG_DEFAULT, 16}, // no getKeySize: maxKeySize
        {&wideRow, ARG_DEFAULT, 56},   // maxKeySize 256, capped at 448 bits
        {&sizedRow, ARG_DEFAULT, 24},  // the context's own key size
        {&wideRow, 100, 56},           {&wideRow, 56, 56}, {&wideRow, 8, 8}, {&sizedRow, 20, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.row->algorithmName << " " << c.requested);
        TestContext ctx(c.row);
        // Without this, a key recorded for the preceding case could satisfy the size check below.
        lastKey.clear();
        ASSERT_EQ(cryptGenerateContextEx(ctx.handle(), c.requested), STATUS_OK);
        EXPECT_EQ(ctx->keyLength, c.loaded);
        EXPECT_EQ(ctx->keyLoaded, 1);
        EXPECT_EQ(lastKey.size(), static_cast<std::size_t>(c.loaded));
    }
}

TEST(KeyGeneration, RefusalsAndLoadFailures) {
    seedPool();
    int hash = 0;
    ASSERT_EQ(cryptCreateContextEx(&hash, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(cryptGenerateContextEx(hash, ARG_DEFAULT), STATUS_NOT_AVAILABLE);
    EXPECT_EQ(cryptDestroyContext(hash), STATUS_OK);
    // The handle was live a moment ago and its context is now destroyed, which gives a different
    // status from 0 and 2, refused below as bad arguments.
    EXPECT_EQ(cryptGenerateContextEx(hash, ARG_DEFAULT), STATUS_NOT_INITED);
    EXPECT_EQ(cryptGenerateContextEx(0, ARG_DEFAULT), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptGenerateContextEx(2, ARG_DEFAULT), STATUS_BAD_ARG1);
    {
        TestContext pkc(&pkcRow);
        EXPECT_EQ(cryptGenerateContextEx(pkc.handle(), ARG_DEFAULT), STATUS_NOT_AVAILABLE);
        EXPECT_EQ(pkc->keyLoaded, 0);
    }
    // Lengths the key load rejects are its argument-3 failures, with nothing loaded.
    for (int length : {3, 0, -5}) {
        SCOPED_TRACE(length);
        TestContext ctx(&wideRow);
        // 3 is under wideRow's minimum of 8, and 0 and -5 show that neither zero nor just any
        // negative number is taken as a request for the default length.
        EXPECT_EQ(cryptGenerateContextEx(ctx.handle(), length), STATUS_BAD_ARG3);
        EXPECT_EQ(ctx->keyLoaded, 0);
    }
    TestContext sized(&sizedRow);
    // 30 passes both the 56-byte cap and the row's maximum of 256, so only the 24 from keySize24
    // can refuse it. Unlike the cap, this limit rejects the length instead of shortening it.
    EXPECT_EQ(cryptGenerateContextEx(sized.handle(), 30), STATUS_BAD_ARG3); // above getKeySize
}

TEST(KeyGeneration, KeysDifferAndAreNotServedAfterwards) {
    seedPool();
    TestContext a(&wideRow), b(&wideRow);
    ASSERT_EQ(cryptGenerateContextEx(a.handle(), ARG_DEFAULT), STATUS_OK);
    const std::vector<std::uint8_t> keyA(a->key, a->key + 56);
    std::vector<std::uint8_t> next;
    // These bytes are drawn straight after the first key and before the second, so they are what
    // the pool hands out next once a key has been taken from it.
    for (int i = 0; i < 56; ++i) next.push_back(static_cast<std::uint8_t>(getRandomByte()));
    ASSERT_EQ(cryptGenerateContextEx(b.handle(), ARG_DEFAULT), STATUS_OK);
    const std::vector<std::uint8_t> keyB(b->key, b->key + 56);
    EXPECT_NE(keyA, keyB);
    // Comparing whole vectors finds only an identical run of 56 bytes. The loops below try 49
    // start positions in each, 49 * 49 = 2401 pairs, and so also find a shifted or partial repeat.
    EXPECT_NE(next, keyA);
    // No 8-byte run of the key shows up in what the pool served next.
    for (std::size_t i = 0; i + 8 <= keyA.size(); ++i)
        for (std::size_t j = 0; j + 8 <= next.size(); ++j)
            EXPECT_NE(std::memcmp(&keyA[i], &next[j], 8), 0) << i << "/" << j;
}

TEST(KeyGeneration, UnseededPoolLeavesTheContextUnchanged) {
    randomTestSetOsSource(false); // so that the new pool takes no system bytes
    ASSERT_EQ(endRandom(), STATUS_OK);
    randomTestSetFastPollCount(0);
    ASSERT_EQ(cryptAddRandom(nullptr, -1), STATUS_OK); // a pool without a seed or a slow poll
    // The pool exists by now and took nothing from the system, so the source can be turned on
    // again for the tests that follow without seeding this one.
    randomTestSetOsSource(true);
    TestContext ctx(&wideRow);
    // 16 is a valid length for wideRow, which leaves the lack of randomness as the only ground for
    // refusal.
    EXPECT_EQ(cryptGenerateContextEx(ctx.handle(), 16), STATUS_NO_RANDOM);
    EXPECT_EQ(ctx->keyLoaded, 0);
    EXPECT_EQ(ctx->keyLength, 0);
}

TEST(KeyGeneration, FirstCallWithoutRandomnessWaitsForTheSlowPoll) {
    ASSERT_EQ(endRandom(), STATUS_OK);
    randomTestSetFastPollCount(0);
    // Taken after the old pool is gone and before the call under test. The slow-poll counter is
    // compared as a difference, so polls from earlier tests don't matter.
    RandomPoolView before;
    randomTestView(&before);
    TestContext ctx(&narrowRow);
    ASSERT_EQ(cryptGenerateContextEx(ctx.handle(), ARG_DEFAULT), STATUS_OK);
    RandomPoolView after;
    randomTestView(&after);
    EXPECT_EQ(after.slowPollsStarted, before.slowPollsStarted + 1);
    // One poll was started and it is no longer running when the call returns, so the call waited
    // for it instead of failing as in the test above.
    EXPECT_FALSE(after.slowPollActive);
    EXPECT_EQ(after.status, STATUS_OK);
    EXPECT_EQ(ctx->keyLength, 16);
}

} // namespace
