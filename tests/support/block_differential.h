// tests/support/block_differential.h: one block cipher in every mode against an independent
// implementation, over random keys of every allowed length, IVs, message lengths and call splits.
#pragma once

#include "cipher_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace testsupport {

// An independent implementation: the whole message in one call, in place. ECB, CBC, CFB (feedback
// of the whole block) and OFB; PCBC is built here from the oracle's ECB. The IV is one block.
using Oracle =
    std::function<bool(int mode, const std::vector<std::uint8_t>& key, const std::uint8_t* iv,
                       bool encrypt, std::vector<std::uint8_t>& data)>;

inline bool pcbcOverEcb(const Oracle& oracle, const std::vector<std::uint8_t>& key,
                        const std::uint8_t* iv, bool encrypt, std::vector<std::uint8_t>& data,
                        std::size_t block = 8) {
    std::uint8_t v[16], q[16] = {};
    std::memcpy(v, iv, block);
    for (std::size_t off = 0; off < data.size(); off += block) {
        std::vector<std::uint8_t> b(data.begin() + static_cast<long>(off),
                                    data.begin() + static_cast<long>(off + block));
        std::uint8_t kept[16];
        std::memcpy(kept, b.data(), block);
        if (encrypt) {
            for (std::size_t i = 0; i < block; ++i) b[i] ^= q[i] ^ v[i];
            if (!oracle(MODE_ECB, key, nullptr, true, b)) return false;
            std::memcpy(q, kept, block);
            std::memcpy(v, b.data(), block);
        } else {
            if (!oracle(MODE_ECB, key, nullptr, false, b)) return false;
            for (std::size_t i = 0; i < block; ++i) b[i] ^= q[i] ^ v[i];
            std::memcpy(v, kept, block);
            std::memcpy(q, b.data(), block);
        }
        std::memcpy(data.data() + off, b.data(), block);
    }
    return true;
}

struct DifferentialCase {
    int algorithm;
    const void* parameter = ARG_NO_PARAMETER; // the init parameter of our context
    int minKey = 5, maxKey = 16;
    int trialsPerMode = 20;
    unsigned seed = 1;
    int block = 8;                    // 16: whole-block IVs, and only the key lengths below
    std::vector<int> keyLengths = {}; // when set, the key lengths taken in turn instead of min..max
    int maxLength = 330;              // messages are shorter than this
};

// Our context over the message in the given call lengths; an IV of ivLength bytes (zero-padded by
// the context, so the oracle gets the padded form).
inline void ourCrypt(const DifferentialCase& d, int mode, const std::vector<std::uint8_t>& key,
                     const std::vector<std::uint8_t>& iv, int ivLength, bool encrypt,
                     const std::vector<int>& split, std::vector<std::uint8_t>& data) {
    Context c;
    ASSERT_EQ(c.create(d.algorithm, mode, d.parameter), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(c.handle, key.data(), static_cast<int>(key.size())), STATUS_OK);
    if (mode != MODE_ECB) {
        ASSERT_EQ(cryptLoadIV(c.handle, iv.data(), ivLength), STATUS_OK);
    }
    std::uint8_t none = 0; // an empty message still passes a valid pointer
    std::uint8_t* base = data.empty() ? &none : data.data();
    std::size_t off = 0;
    for (int part : split) {
        ASSERT_EQ(encrypt ? cryptEncrypt(c.handle, base + off, part)
                          : cryptDecrypt(c.handle, base + off, part),
                  STATUS_OK);
        off += static_cast<std::size_t>(part);
    }
}

inline void runDifferential(const DifferentialCase& d, const Oracle& oracle) {
    std::mt19937 rng(d.seed);
    for (int mode : {MODE_ECB, MODE_CBC, MODE_CFB, MODE_OFB, MODE_PCBC}) {
        const int unit = mode == MODE_CFB || mode == MODE_OFB ? 1 : d.block;
        auto run = [&](bool encrypt, const std::vector<std::uint8_t>& key, const std::uint8_t* iv,
                       std::vector<std::uint8_t>& data) {
            return mode == MODE_PCBC ? pcbcOverEcb(oracle, key, iv, encrypt, data,
                                                   static_cast<std::size_t>(d.block))
                                     : oracle(mode, key, iv, encrypt, data);
        };
        for (int trial = 0; trial < d.trialsPerMode; ++trial) {
            // Every key length in turn; lengths up to 40 blocks so the multi-block paths and
            // their tails are both reached.
            const int keyLength =
                d.keyLengths.empty()
                    ? d.minKey + trial % (d.maxKey - d.minKey + 1)
                    : d.keyLengths[static_cast<std::size_t>(trial) % d.keyLengths.size()];
            SCOPED_TRACE(testing::Message()
                         << "mode " << mode << " trial " << trial << " key " << keyLength);
            const auto key = randomBytes(rng, static_cast<std::size_t>(keyLength));
            // 64-bit ciphers take short IVs zero-padded; 128-bit ones whole blocks only.
            const int ivLength = d.block == 8 ? 4 + static_cast<int>(rng() % 5) : d.block;
            auto iv = randomBytes(rng, static_cast<std::size_t>(d.block));
            std::fill(iv.begin() + ivLength, iv.end(), std::uint8_t{0});
            int length = static_cast<int>(rng() % static_cast<unsigned>(d.maxLength));
            length -= length % unit;
            const auto plain = randomBytes(rng, static_cast<std::size_t>(length));
            auto expected = plain;
            ASSERT_TRUE(run(true, key, iv.data(), expected));
            // One side in a single call, so long runs cross the multi-block chunks; the other
            // in random pieces.
            const std::vector<int> whole{length};
            const auto pieces = randomSplit(rng, length, unit);
            auto ours = plain;
            ourCrypt(d, mode, key, iv, ivLength, true, trial % 2 ? whole : pieces, ours);
            EXPECT_EQ(ours, expected);
            ourCrypt(d, mode, key, iv, ivLength, false, trial % 2 ? pieces : whole, ours);
            EXPECT_EQ(ours, plain);
            auto back = expected; // the oracle's decryption checks ours from the other side
            ASSERT_TRUE(run(false, key, iv.data(), back));
            EXPECT_EQ(back, plain);
        }
    }
}

} // namespace testsupport
