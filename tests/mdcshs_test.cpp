// tests/mdcshs_test.cpp: MDC/SHS against a byte-at-a-time model written here from the
// algorithm's steps (with its own FIPS 180 compression), plus the key block, register and
// parameter rules of the row.
#include "ciphers/ciphers.h"
#include "hashes/hashes.h"
#include "hashes/hashes_testing.h"
#include "support/cipher_support.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using testsupport::Context;
using testsupport::randomBytes;
using testsupport::randomSplit;
using Bytes = std::vector<std::uint8_t>;

// ----- The model -------------------------------------------------------------------------------

std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// The original FIPS 180 compression: no rotation in the message expansion.
void compress(std::uint32_t h[5], const std::uint32_t block[16]) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = block[t];
    for (int t = 16; t < 80; ++t) w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d), k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d, k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d, k = 0xCA62C1D6;
        }
        const std::uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
        e = d, d = c, c = rotl(b, 30), b = a, a = temp;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

struct Model {
    std::uint8_t r[20] = {};
    int position = 0;
    std::uint32_t w[16] = {};

    void step() {
        std::uint32_t h[5];
        for (int i = 0; i < 5; ++i)
            h[i] = std::uint32_t{r[4 * i]} << 24 | std::uint32_t{r[4 * i + 1]} << 16 |
                   std::uint32_t{r[4 * i + 2]} << 8 | r[4 * i + 3];
        compress(h, w);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 4; ++j)
                r[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    }
    void crypt(std::uint8_t* data, std::size_t n, bool decrypt) {
        for (std::size_t i = 0; i < n; ++i) {
            if (position == 0) step();
            const std::uint8_t in = data[i];
            data[i] = static_cast<std::uint8_t>(in ^ r[position]);
            r[position] = decrypt ? in : data[i];
            position = (position + 1) % 20;
        }
    }
    void keyBlockFrom(const std::uint8_t* t) {
        for (int i = 0; i < 16; ++i)
            w[i] = std::uint32_t{t[4 * i + 3]} << 24 | std::uint32_t{t[4 * i + 2]} << 16 |
                   std::uint32_t{t[4 * i + 1]} << 8 | t[4 * i];
    }
    static void reverseGroups(std::uint8_t* p, int groups) {
        for (int g = 0; g < groups; ++g) std::reverse(p + 4 * g, p + 4 * g + 4);
    }
    void setKey(const Bytes& key, int count) {
        std::uint8_t t[256] = {};
        t[0] = static_cast<std::uint8_t>(key.size() >> 8);
        t[1] = static_cast<std::uint8_t>(key.size());
        std::copy(key.begin(), key.end(), t + 2);
        std::fill(std::begin(r), std::end(r), 0);
        position = 0;
        std::fill(std::begin(w), std::end(w), 0);
        reverseGroups(t, 64);
        for (int pass = 0; pass < count; ++pass) {
            crypt(t, 256, false);
            keyBlockFrom(t);
        }
        keyBlockFrom(t);
    }
    void setIV(const Bytes& iv) {
        std::fill(r, r + 8, 0);
        std::copy(iv.begin(), iv.end(), r);
        position = 0;
        reverseGroups(r, 5);
    }
};

// A keyed MDC/SHS context with an IV, `count` iterations (-1: the plain init).
void open(Context& c, const Bytes& key, const Bytes& iv, std::int32_t count = -1) {
    ASSERT_EQ(count == -1 ? c.create(ALGO_MDCSHS, MODE_CFB)
                          : c.create(ALGO_MDCSHS, MODE_CFB, &count),
              STATUS_OK);
    ASSERT_EQ(cryptLoadContext(c.handle, key.data(), static_cast<int>(key.size())), STATUS_OK);
    ASSERT_EQ(cryptLoadIV(c.handle, iv.data(), static_cast<int>(iv.size())), STATUS_OK);
}

const std::uint32_t* keyWords(const Context& c) {
    return static_cast<const std::uint32_t*>(c.record()->algorithmState);
}

// ----- Tests -----------------------------------------------------------------------------------

TEST(Mdcshs, SelfTestPassed) {
    const AlgorithmCapability* row = findRow(ALGO_MDCSHS, 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->mode, MODE_CFB);
    EXPECT_STREQ(row->algorithmName, "MDC/SHS");
    EXPECT_EQ(row->selfTestStatus, STATUS_OK);
    EXPECT_EQ(row->selfTest(), STATUS_OK);
}

// Selects one compression path for a scope (the SHA extensions when the CPU has them, or the
// portable code) and restores the previous one.
class CompressionPath {
  public:
    explicit CompressionPath(bool extensions) : previous_(setSha1Extensions(extensions)) {}
    ~CompressionPath() { (void)setSha1Extensions(previous_); }
    CompressionPath(const CompressionPath&) = delete;
    CompressionPath& operator=(const CompressionPath&) = delete;

  private:
    bool previous_;
};

// The first keystream block (and the rest of a message) agree with the model, for the default
// count and a few small ones, keys of several lengths and IVs of 4 to 8 bytes.
void checkAgainstTheModel() {
    std::mt19937 rng(180);
    struct Case {
        std::size_t keyLength;
        std::int32_t count;
        std::size_t ivLength;
    } cases[] = {{16, -1, 8}, {5, 0, 8}, {64, 1, 4}, {254, 3, 6}, {20, 7, 8}, {100, 200, 5}};
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.keyLength << "-byte key, count " << t.count);
        const Bytes key = randomBytes(rng, t.keyLength), iv = randomBytes(rng, t.ivLength);
        Model model;
        model.setKey(key, t.count == -1 ? 200 : t.count);
        model.setIV(iv);
        Bytes expected(20, 0);
        model.crypt(expected.data(), 20, false); // zero plaintext: the keystream block itself
        const Bytes message = randomBytes(rng, 150);
        Bytes rest = message;
        model.crypt(rest.data(), rest.size(), false);

        Context c;
        open(c, key, iv, t.count);
        Bytes first(20, 0);
        ASSERT_EQ(cryptEncrypt(c.handle, first.data(), 20), STATUS_OK);
        EXPECT_EQ(first, expected);
        Bytes data = message;
        std::size_t off = 0;
        for (int part : randomSplit(rng, static_cast<int>(data.size()), 1)) {
            ASSERT_EQ(cryptEncrypt(c.handle, data.data() + off, part), STATUS_OK);
            off += static_cast<std::size_t>(part);
        }
        EXPECT_EQ(data, rest);

        // Decryption in a second context, split differently, undoes it.
        Context d;
        open(d, key, iv, t.count);
        Bytes back = first;
        back.insert(back.end(), data.begin(), data.end());
        off = 0;
        for (int part : randomSplit(rng, static_cast<int>(back.size()), 1)) {
            ASSERT_EQ(cryptDecrypt(d.handle, back.data() + off, part), STATUS_OK);
            off += static_cast<std::size_t>(part);
        }
        EXPECT_EQ(Bytes(back.begin(), back.begin() + 20), Bytes(20, 0));
        EXPECT_EQ(Bytes(back.begin() + 20, back.end()), message);
    }
}

TEST(Mdcshs, MatchesTheModel) {
    checkAgainstTheModel();
}

// The same with the portable compression forced, key setup included.
TEST(Mdcshs, MatchesTheModelOnThePortableCompression) {
    CompressionPath portable(false);
    checkAgainstTheModel();
}

// The multi-block CFB entry point against one shaTransform per block, on both paths, in both
// directions: random registers, messages and block counts, the register written back, the
// schedule expanded once and reused.
TEST(Mdcshs, CfbEntryPointMatchesOneCompressionPerBlock) {
    std::mt19937 rng(20);
    for (int round = 0; round < 24; ++round) {
        std::uint32_t words[16];
        for (std::uint32_t& x : words) x = static_cast<std::uint32_t>(rng());
        ShaSchedule schedule, portableSchedule;
        shaExpandSchedule(&schedule, words);
        {
            CompressionPath portable(false);
            shaExpandSchedule(&portableSchedule, words);
        }
        ASSERT_EQ(std::memcmp(&schedule, &portableSchedule, sizeof schedule), 0);
        const Bytes start = randomBytes(rng, 20);
        const std::size_t blocks = static_cast<std::size_t>(round % 8) + (round >= 16 ? 50 : 0);
        const Bytes message = randomBytes(rng, 20 * blocks);
        const bool decrypt = round % 2 == 1;

        // The reference: the register through a ShaState around each compression.
        Bytes expectedRegister = start, expected = message;
        for (std::size_t b = 0; b < blocks; ++b) {
            ShaState sha;
            std::uint32_t* h[5] = {&sha.H0, &sha.H1, &sha.H2, &sha.H3, &sha.H4};
            for (int i = 0; i < 5; ++i) *h[i] = load32be(expectedRegister.data() + 4 * i);
            shaTransform(&sha, words);
            for (int i = 0; i < 20; ++i) {
                std::uint8_t* p = expected.data() + 20 * b + i;
                const std::uint8_t in = *p;
                *p = static_cast<std::uint8_t>(in ^ (*h[i / 4] >> (24 - 8 * (i % 4))));
                expectedRegister[static_cast<std::size_t>(i)] = decrypt ? in : *p;
            }
        }
        for (bool extensions : {true, false}) {
            SCOPED_TRACE(testing::Message() << "round " << round << (extensions ? " fast" : ""));
            CompressionPath path(extensions);
            Bytes reg = start, data = message;
            shaCfbCrypt(reg.data(), &schedule, data.data(), blocks, decrypt);
            EXPECT_EQ(data, expected);
            EXPECT_EQ(reg, expectedRegister);
        }
    }
}

// With count 0 the key block is T's start, group-reversed: read back as little-endian words it
// is the length and the key bytes read big-endian.
TEST(Mdcshs, CountZeroKeyBlockAndTheLengthInT) {
    const std::int32_t zero = 0;
    const Bytes key = {0x11, 0x22, 0x33, 0x44, 0x55};
    Context c;
    ASSERT_EQ(c.create(ALGO_MDCSHS, MODE_CFB, &zero), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(c.handle, key.data(), 5), STATUS_OK);
    const std::uint32_t* w = keyWords(c);
    EXPECT_EQ(w[0], 0x00051122u);
    EXPECT_EQ(w[1], 0x33445500u);
    for (int i = 2; i < 16; ++i) EXPECT_EQ(w[i], 0u);

    // The same bytes with a zero appended: only the length differs, and so does the key block.
    Context d;
    ASSERT_EQ(d.create(ALGO_MDCSHS, MODE_CFB, &zero), STATUS_OK);
    const Bytes longer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x00};
    ASSERT_EQ(cryptLoadContext(d.handle, longer.data(), 6), STATUS_OK);
    EXPECT_EQ(keyWords(d)[0], 0x00061122u);
    EXPECT_EQ(keyWords(d)[1], 0x33445500u);
    // ...and with the default count, whole key blocks that have nothing in common.
    Context e, f;
    ASSERT_EQ(e.create(ALGO_MDCSHS, MODE_CFB), STATUS_OK);
    ASSERT_EQ(f.create(ALGO_MDCSHS, MODE_CFB), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(e.handle, key.data(), 5), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(f.handle, longer.data(), 6), STATUS_OK);
    EXPECT_NE(std::memcmp(keyWords(e), keyWords(f), 64), 0);
    // 200 passes of 256 bytes end on a block boundary.
    EXPECT_EQ(e.record()->ivPosition, 0);
}

TEST(Mdcshs, SplitCallsAndPositions) {
    std::mt19937 rng(37);
    const Bytes key = randomBytes(rng, 32), iv = randomBytes(rng, 8);
    const Bytes message = randomBytes(rng, 37);
    Context one, two;
    open(one, key, iv, 5);
    open(two, key, iv, 5);
    Bytes a = message, b = message;
    ASSERT_EQ(cryptEncrypt(one.handle, a.data(), 37), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(two.handle, b.data(), 7), STATUS_OK);
    EXPECT_EQ(two.record()->ivPosition, 7);
    ASSERT_EQ(cryptEncrypt(two.handle, b.data() + 7, 30), STATUS_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(one.record()->ivPosition, 17);
    EXPECT_EQ(two.record()->ivPosition, 17);
    ASSERT_EQ(cryptEncrypt(two.handle, b.data(), 0), STATUS_OK);
    EXPECT_EQ(two.record()->ivPosition, 17);
    // A whole block from position 0 leaves the position at 0.
    Context three;
    open(three, key, iv, 5);
    ASSERT_EQ(cryptEncrypt(three.handle, b.data(), 20), STATUS_OK);
    EXPECT_EQ(three.record()->ivPosition, 0);
}

TEST(Mdcshs, IvRules) {
    std::mt19937 rng(4);
    const Bytes key = randomBytes(rng, 16);
    const Bytes iv4 = {0xA1, 0xB2, 0xC3, 0xD4};
    const Bytes iv8 = {0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0};
    Context c4, c8;
    open(c4, key, iv4, 2);
    open(c8, key, iv8, 2);
    // The register holds the IV group-reversed; bytes 8..19 keep what key setup left.
    EXPECT_EQ(c4.record()->currentIV[0], 0xD4);
    EXPECT_EQ(c4.record()->currentIV[3], 0xA1);
    EXPECT_EQ(std::memcmp(c4.record()->currentIV, c8.record()->currentIV, 20), 0);
    Bytes a(40, 0x5A), b(40, 0x5A);
    ASSERT_EQ(cryptEncrypt(c4.handle, a.data(), 40), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(c8.handle, b.data(), 40), STATUS_OK);
    EXPECT_EQ(a, b); // a 4-byte IV is the IV padded with four zero bytes
    std::uint8_t back[8] = {};
    ASSERT_EQ(cryptRetrieveIV(c4.handle, back), STATUS_OK);
    EXPECT_EQ(Bytes(back, back + 4), iv4); // the IV as set, not the reversed register
    ASSERT_EQ(cryptRetrieveIV(c8.handle, back), STATUS_OK);
    EXPECT_EQ(Bytes(back, back + 8), iv8);
    std::uint8_t tooShort[3] = {};
    EXPECT_EQ(cryptLoadIV(c4.handle, tooShort, 3), STATUS_BAD_ARG3);
    // A key load asks for a new IV.
    ASSERT_EQ(cryptLoadContext(c4.handle, key.data(), 16), STATUS_OK);
    EXPECT_EQ(cryptDecrypt(c4.handle, a.data(), 8), STATUS_NO_IV);
}

// Key setup starts from position 0, so a context that processed data derives the key block a
// fresh context does.
TEST(Mdcshs, KeySetupAfterUseEqualsAFreshOne) {
    std::mt19937 rng(9);
    const Bytes key = randomBytes(rng, 16), other = randomBytes(rng, 24), iv = randomBytes(rng, 8);
    Context used, fresh;
    open(used, other, iv, 3);
    Bytes junk(13, 1);
    ASSERT_EQ(cryptEncrypt(used.handle, junk.data(), 13), STATUS_OK);
    ASSERT_NE(used.record()->ivPosition, 0);
    ASSERT_EQ(cryptLoadContext(used.handle, key.data(), 16), STATUS_OK);
    open(fresh, key, iv, 3);
    EXPECT_EQ(std::memcmp(keyWords(used), keyWords(fresh), 64), 0);
    ASSERT_EQ(cryptLoadIV(used.handle, iv.data(), 8), STATUS_OK);
    Bytes a(30, 0), b(30, 0);
    ASSERT_EQ(cryptEncrypt(used.handle, a.data(), 30), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(fresh.handle, b.data(), 30), STATUS_OK);
    EXPECT_EQ(a, b);
}

// Keys of 255 and 256 bytes would not fit T whole: key setup refuses them, the context stays
// unkeyed; 254 bytes is the longest key.
TEST(Mdcshs, KeysAbove254BytesAreRefused) {
    std::mt19937 rng(254);
    const Bytes key = randomBytes(rng, 256);
    for (int length : {255, 256}) {
        Context c;
        ASSERT_EQ(c.create(ALGO_MDCSHS, MODE_CFB), STATUS_OK);
        EXPECT_EQ(cryptLoadContext(c.handle, key.data(), length), STATUS_BAD_ARG3);
        EXPECT_EQ(c.record()->keyLoaded, 0);
        std::uint8_t data[8] = {};
        EXPECT_EQ(cryptEncrypt(c.handle, data, 8), STATUS_NO_KEY);
    }
    Context c;
    ASSERT_EQ(c.create(ALGO_MDCSHS, MODE_CFB), STATUS_OK);
    EXPECT_EQ(cryptLoadContext(c.handle, key.data(), 254), STATUS_OK);
    EXPECT_EQ(c.record()->keyLength, 254);
    EXPECT_EQ(cryptLoadContext(c.handle, key.data(), 4), STATUS_BAD_ARG3);
}

TEST(Mdcshs, CountParameterAndDefaults) {
    Context plainInit, minusOne, explicitCount;
    ASSERT_EQ(plainInit.create(ALGO_MDCSHS, MODE_CFB), STATUS_OK);
    const std::int32_t m1 = -1, fifty = 50;
    ASSERT_EQ(minusOne.create(ALGO_MDCSHS, MODE_CFB, &m1), STATUS_OK);
    ASSERT_EQ(explicitCount.create(ALGO_MDCSHS, MODE_CFB, &fifty), STATUS_OK);
    EXPECT_EQ(getCountParameter(plainInit.record()), 200);
    EXPECT_EQ(getCountParameter(minusOne.record()), 200);
    EXPECT_EQ(getCountParameter(explicitCount.record()), 50);
    EXPECT_EQ(plainInit.record()->defaultParams, 1);
    EXPECT_EQ(minusOne.record()->defaultParams, 1);
    EXPECT_EQ(explicitCount.record()->defaultParams, 0);
    EXPECT_EQ(plainInit.record()->algorithmStateSize, 404); // key block, its schedule, key register
    // A changed count takes effect at the next key load.
    std::mt19937 rng(50);
    const Bytes key = randomBytes(rng, 16);
    ASSERT_EQ(setCountParameter(plainInit.record(), 50), STATUS_OK);
    EXPECT_EQ(plainInit.record()->defaultParams, 1);
    ASSERT_EQ(cryptLoadContext(plainInit.handle, key.data(), 16), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(explicitCount.handle, key.data(), 16), STATUS_OK);
    EXPECT_EQ(std::memcmp(keyWords(plainInit), keyWords(explicitCount), 64), 0);
    // No other mode, and MDC/SHS is its own algorithm in the queries.
    Context ecb;
    EXPECT_EQ(ecb.create(ALGO_MDCSHS, MODE_ECB), STATUS_NO_MODE);
    QueryInfo q;
    ASSERT_EQ(cryptQueryAlgoMode(ALGO_MDCSHS, 0, &q), STATUS_OK);
    EXPECT_EQ(q.blockSize, 1);
    EXPECT_EQ(q.keySize, 64);
    EXPECT_EQ(q.maxKeySize, 256);
    EXPECT_EQ(q.minIVSize, 4);
}

} // namespace
