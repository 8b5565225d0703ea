// tests/modes_test.cpp: the mode contracts, run over every block-cipher row in the table, so a
// cipher module gets them by adding its rows.
#include "ciphers/modes.h"
#include "support/cipher_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::Context;
using testsupport::randomBytes;

// Separates the modes that need whole blocks from CFB and OFB, which take any length. The tests
// pick their call lengths by it, so another whole-block mode has to be named here or it would get
// the uneven feedback splits.
bool blockMode(int mode) {
    return mode == MODE_ECB || mode == MODE_CBC || mode == MODE_PCBC;
}

// The cipher's block (8 or 16 bytes): the ECB row's block size; CFB and OFB rows report 1.
int cipherBlock(const AlgorithmCapability* row) {
    // An algorithm without an ECB row falls back to 8, which still sizes its message: 12 * 8 = 96
    // bytes.
    const AlgorithmCapability* ecb = findRow(row->algorithm, MODE_ECB);
    return ecb != nullptr ? ecb->blockSize : 8;
}

// Walks the linked capability table and keeps the modes from ECB to PCBC, so pred is not asked
// about rows outside that range. The rows become test parameters as bare pointers and have to stay
// in place for the whole run.
template <class Pred> std::vector<const AlgorithmCapability*> rowsWhere(Pred pred) {
    std::vector<const AlgorithmCapability*> rows;
    for (const AlgorithmCapability* row = firstRow(); row != nullptr; row = row->next)
        if (row->mode >= MODE_ECB && row->mode <= MODE_PCBC && pred(row)) rows.push_back(row);
    return rows;
}

std::string rowName(const testing::TestParamInfo<const AlgorithmCapability*>& p) {
    std::string name = std::string(p.param->algorithmName) + "_" + p.param->modeName;
    // GoogleTest accepts letters, digits and underscores in a parameter name, so a slash or a dash
    // becomes an underscore. The cast is there because isalnum is undefined for a negative char.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// A test has one key, one IV and one message for its whole run, so the contexts it opens start
// alike and their outputs can be compared byte for byte.
class ModeContract : public testing::TestWithParam<const AlgorithmCapability*> {
  protected:
    // A keyed context for the row, with the IV given (IV modes), the same on every call.
    void open(Context& c) {
        // An ASSERT that fails here leaves this helper, not the calling test, which goes on with
        // the context as it is.
        const AlgorithmCapability* row = GetParam();
        ASSERT_EQ(c.create(row->algorithm, row->mode), STATUS_OK);
        ASSERT_EQ(cryptLoadContext(c.handle, key.data(), static_cast<int>(key.size())), STATUS_OK);
        if (row->mode != MODE_ECB) {
            ASSERT_EQ(cryptLoadIV(c.handle, iv.data(), static_cast<int>(iv.size())), STATUS_OK);
        }
    }
    void SetUp() override {
        const AlgorithmCapability* row = GetParam();
        // The draws come in a fixed order from a generator with a fixed seed, so a row sees the
        // same bytes on each run. A new draw placed in front changes the ones after it.
        key = randomBytes(rng, static_cast<std::size_t>(row->keySize));
        iv = randomBytes(rng, static_cast<std::size_t>(row->ivSize));
        block = cipherBlock(row);
        // Twelve blocks are 96 bytes for an 8-byte cipher and 192 for a 16-byte one; the split
        // lists in the tests are made to add up to that.
        message = randomBytes(rng, static_cast<std::size_t>(12 * block));
    }
    // The message through one context in the given call lengths.
    std::vector<std::uint8_t> run(bool encrypt, std::vector<std::uint8_t> data,
                                  const std::vector<int>& split) {
        // data is a copy that the cipher overwrites in place, and the context is new, so chaining
        // starts from the IV. The parts must not add up to more than the size of data; bytes they
        // leave over come back unchanged.
        Context c;
        open(c);
        std::size_t off = 0;
        for (int part : split) {
            // EXPECT is used because ASSERT needs a function that returns void.
            EXPECT_EQ(encrypt ? cryptEncrypt(c.handle, data.data() + off, part)
                              : cryptDecrypt(c.handle, data.data() + off, part),
                      STATUS_OK);
            off += static_cast<std::size_t>(part);
        }
        return data;
    }
    std::mt19937 rng{12345};
    std::vector<std::uint8_t> key, iv, message;
    int block = 8;
};

TEST_P(ModeContract, SplitCallsEqualOneCallAndDecryptionUndoesEncryption) {
    const int n = static_cast<int>(message.size());
    const auto whole = run(true, message, {n});
    // A cipher that changes nothing would pass the round trip below, so that case is ruled out
    // first.
    EXPECT_NE(whole, message);
    // The block modes get 1 + 0 + 3 + 2 + 6 = 12 blocks. The feedback lengths add up to 96 and cut
    // inside blocks: with 8-byte blocks the register position after them runs 3, 5, 5, 6, 5, 5, 1,
    // 0, so the empty call falls in mid-block.
    std::vector<int> split = blockMode(GetParam()->mode)
                                 ? std::vector<int>{block, 0, 3 * block, 2 * block, 6 * block}
                                 : std::vector<int>{3, 10, 0, 1, 7, 8, 20, 47};
    // A 192-byte message has 96 bytes left after the list above; a 96-byte one is already covered.
    if (n > 96 && !blockMode(GetParam()->mode)) split.push_back(n - 96);
    EXPECT_EQ(run(true, message, split), whole);
    EXPECT_EQ(run(false, whole, {n}), message);
    EXPECT_EQ(run(false, whole, split), message);
}

TEST_P(ModeContract, ZeroLengthChangesNothing) {
    Context c;
    open(c);
    std::uint8_t data[32] = {};
    // One block goes first, so that the empty calls meet a context whose chain or keystream has
    // moved on.
    ASSERT_EQ(cryptEncrypt(c.handle, data, block), STATUS_OK);
    ContextRecord before;
    // Raw bytes are copied because a struct assignment need not carry padding, which memcmp
    // compares as well.
    std::memcpy(&before, c.record(), sizeof before);
    std::uint8_t copy[32];
    std::memcpy(copy, data, sizeof copy);
    EXPECT_EQ(cryptEncrypt(c.handle, data, 0), STATUS_OK);
    EXPECT_EQ(cryptDecrypt(c.handle, data, 0), STATUS_OK);
    EXPECT_EQ(std::memcmp(&before, c.record(), sizeof before), 0);
    EXPECT_EQ(std::memcmp(copy, data, sizeof copy), 0);
}

// Filters are attached to a suite through its class, so each group of rows needs its own type. A
// row can run in several: a PCBC row is in ModeContract, BlockModeContract, IvModeContract and
// PcbcContract.
class BlockModeContract : public ModeContract {}; // ECB, CBC, PCBC
class IvModeContract : public ModeContract {};    // all but ECB
class FeedbackContract : public ModeContract {};  // CFB and OFB over the cipher's block
class OfbContract : public ModeContract {};
class PcbcContract : public ModeContract {};

TEST_P(BlockModeContract, PartialBlocksAreRefusedUntouched) {
    Context c;
    open(c);
    std::vector<std::uint8_t> data = message;
    ASSERT_EQ(cryptEncrypt(c.handle, data.data(), 2 * block), STATUS_OK); // chain in mid-message
    ContextRecord before;
    std::memcpy(&before, c.record(), sizeof before);
    const auto copy = data;
    // None of these is a multiple of 8 or 16; block + 4 is 12 or 20. They all fit inside data, so
    // it is the remainder that gets them refused.
    for (int length : {1, 7, 12, 95, block + 4}) {
        EXPECT_EQ(cryptEncrypt(c.handle, data.data(), length), STATUS_BAD_ARG3) << length;
        EXPECT_EQ(cryptDecrypt(c.handle, data.data(), length), STATUS_BAD_ARG3) << length;
    }
    EXPECT_EQ(data, copy);
    EXPECT_EQ(std::memcmp(&before, c.record(), sizeof before), 0);
}

TEST_P(IvModeContract, ANewIvStartsAFreshMessage) {
    const AlgorithmCapability* row = GetParam();
    // A partial feedback block or a PCBC chain from the previous message must not leak into the
    // next one: after the IV is loaded again the context acts as a new one.
    const int n = static_cast<int>(message.size());
    const auto fresh = run(true, message, {n});
    Context c;
    open(c);
    std::vector<std::uint8_t> old = randomBytes(rng, static_cast<std::size_t>(3 * block));
    // Three bytes stop a feedback mode inside its register. A block mode cannot stop there, so it
    // leaves a chain of three whole blocks instead.
    ASSERT_EQ(cryptEncrypt(c.handle, old.data(), blockMode(row->mode) ? 3 * block : 3), STATUS_OK);
    ASSERT_EQ(cryptLoadIV(c.handle, iv.data(), static_cast<int>(iv.size())), STATUS_OK);
    EXPECT_EQ(c.record()->ivPosition, 0);
    auto data = message;
    ASSERT_EQ(cryptEncrypt(c.handle, data.data(), n), STATUS_OK);
    EXPECT_EQ(data, fresh);
}

TEST_P(FeedbackContract, PositionCountsBytesOfTheRegister) {
    Context c;
    open(c);
    auto data = message;
    ASSERT_EQ(cryptEncrypt(c.handle, data.data(), 3), STATUS_OK);
    EXPECT_EQ(c.record()->ivPosition, 3);
    ASSERT_EQ(cryptEncrypt(c.handle, data.data() + 3, 10), STATUS_OK);
    // This is 5 for 8-byte blocks and 13 for 16-byte ones.
    EXPECT_EQ(c.record()->ivPosition, 13 % block);
    // Fills up to three blocks: 11 more bytes make 24, or 35 more make 48.
    ASSERT_EQ(cryptEncrypt(c.handle, data.data() + 13, 3 * block - 13), STATUS_OK);
    EXPECT_EQ(c.record()->ivPosition, 0); // a whole block used: the next byte starts a new one
}

TEST_P(OfbContract, IsItsOwnInverse) {
    const AlgorithmCapability* row = GetParam();
    EXPECT_EQ(row->encrypt, row->decrypt);
    const int n = static_cast<int>(message.size());
    // Encrypting twice from the same IV applies the same keystream twice and cancels it. The cut
    // at byte 5 makes the second pass resume inside a block.
    EXPECT_EQ(run(true, run(true, message, {n}), {5, n - 5}), message);
}

TEST_P(PcbcContract, StartsLikeCbcAndThenDiffers) {
    const AlgorithmCapability* row = GetParam();
    const int n = static_cast<int>(message.size());
    const auto pcbc = run(true, message, {n});
    Context c;
    // open would take the row's PCBC mode, so the CBC context is set up by hand with the same key
    // and IV.
    ASSERT_EQ(c.create(row->algorithm, MODE_CBC), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(c.handle, key.data(), static_cast<int>(key.size())), STATUS_OK);
    ASSERT_EQ(cryptLoadIV(c.handle, iv.data(), static_cast<int>(iv.size())), STATUS_OK);
    auto cbc = message;
    ASSERT_EQ(cryptEncrypt(c.handle, cbc.data(), n), STATUS_OK);
    // Both modes XOR the IV into the first block. From the second on PCBC also mixes in the
    // previous plaintext block, so the outputs part unless that block is all zero.
    EXPECT_TRUE(std::equal(pcbc.begin(), pcbc.begin() + block, cbc.begin()));
    EXPECT_FALSE(std::equal(pcbc.begin() + block, pcbc.begin() + 2 * block, cbc.begin() + block));
}

INSTANTIATE_TEST_SUITE_P(EveryRow, ModeContract,
                         testing::ValuesIn(rowsWhere([](auto*) { return true; })), rowName);
INSTANTIATE_TEST_SUITE_P(EveryRow, BlockModeContract,
                         testing::ValuesIn(rowsWhere([](auto* r) { return blockMode(r->mode); })),
                         rowName);
INSTANTIATE_TEST_SUITE_P(EveryRow, IvModeContract,
                         testing::ValuesIn(rowsWhere([](auto* r) { return r->mode != MODE_ECB; })),
                         rowName);
// MDC/SHS runs CFB over its 20-byte register: the block positions below do not apply to it.
INSTANTIATE_TEST_SUITE_P(EveryRow, FeedbackContract, testing::ValuesIn(rowsWhere([](auto* r) {
                             return !blockMode(r->mode) && r->algorithm != ALGO_MDCSHS;
                         })),
                         rowName);
INSTANTIATE_TEST_SUITE_P(EveryRow, OfbContract,
                         testing::ValuesIn(rowsWhere([](auto* r) { return r->mode == MODE_OFB; })),
                         rowName);
INSTANTIATE_TEST_SUITE_P(EveryRow, PcbcContract,
                         testing::ValuesIn(rowsWhere([](auto* r) { return r->mode == MODE_PCBC; })),
                         rowName);

} // namespace

// The shared self-test loop of the block ciphers, over a toy cipher (XOR with the key byte; its
// "decryption" XORs with the key byte plus one, so only encryption is right).
namespace selftest {

struct ToyState {
    std::uint8_t k;
};
// Applied twice it restores the block, which lets the last check below use it as its own
// decryption.
void toyEncrypt(const void* state, std::uint8_t* block) noexcept {
    for (int i = 0; i < 8; ++i) block[i] ^= static_cast<const ToyState*>(state)->k;
}
// For key byte 0x0F this XORs with 0x10 and so does not undo toyEncrypt; the cast wraps 0xFF to 0.
void toyWrongDecrypt(const void* state, std::uint8_t* block) noexcept {
    for (int i = 0; i < 8; ++i)
        block[i] ^= static_cast<std::uint8_t>(static_cast<const ToyState*>(state)->k + 1);
}
struct Case {
    std::uint8_t key, plain[8], cipher[8];
};

} // namespace selftest

TEST(BlockSelfTest, ReportsTheSelfTestStatusForAWrongAnswer) {
    using namespace selftest;
    // The status returned here is not what the caller sees: the row with the refused key expects
    // STATUS_SELFTEST, not STATUS_ERROR.
    const auto setup = [](ToyState* s, const Case& c) {
        s->k = c.key;
        return c.key == 0xEE ? STATUS_ERROR : STATUS_OK; // 0xEE: a key the setup refuses
    };
    // 1 ^ 15 = 14, 2 ^ 15 = 13, and so on to 8 ^ 15 = 7.
    const Case right = {0x0F, {1, 2, 3, 4, 5, 6, 7, 8}, {14, 13, 12, 11, 10, 9, 8, 7}};
    Case wrong = right;
    // The last byte goes from 7 to 6, so a single bit in the final position has to be noticed.
    wrong.cipher[7] ^= 1;
    Case refused = right;
    refused.key = 0xEE;
    // The bad case stands last in one row and first in another, so a loop that looks at one end
    // alone fails. An empty list counts as a pass.
    struct Row {
        std::vector<Case> cases;
        int encryptOnly, withDecryption;
    } rows[] = {
        {{right}, STATUS_OK, STATUS_SELFTEST}, // the toy's decryption is wrong
        {{right, wrong}, STATUS_SELFTEST, STATUS_SELFTEST},
        {{wrong, right}, STATUS_SELFTEST, STATUS_SELFTEST},
        {{refused}, STATUS_SELFTEST, STATUS_SELFTEST},
        {{}, STATUS_OK, STATUS_OK},
    };
    for (const Row& r : rows) {
        // The extra parentheses keep the commas of the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ((blockSelfTest<ToyState, toyEncrypt>(r.cases, setup)), r.encryptOnly);
        EXPECT_EQ((blockSelfTest<ToyState, toyEncrypt, toyWrongDecrypt>(r.cases, setup)),
                  r.withDecryption);
        EXPECT_EQ((blockSelfTest<ToyState, toyEncrypt, toyEncrypt>(r.cases, setup)),
                  r.encryptOnly); // XOR undoes itself
    }
}
