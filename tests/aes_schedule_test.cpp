// tests/aes_schedule_test.cpp: the AES key forms built on demand. A context gives OpenSSL's
// results whichever direction it is first used in, across IV changes and after a path switch
// between key load and use; and destroying it leaves no byte of the forms it built.
#include "ciphers/ciphers_testing.h"
#include "core/memory_testing.h"
#include "support/block_differential.h"
#include "support/oracles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::Context;
using Bytes = std::vector<std::uint8_t>;

// Path 0 the bitsliced one, 1 AES-NI, 2 VAES, as far as the processor offers.
struct PathSwitch {
    bool wasPortable, wasNarrow;
    explicit PathSwitch(int path)
        : wasPortable(setAesPortable(path == 0)), wasNarrow(setAesNarrow(path == 1)) {}
    ~PathSwitch() {
        (void)setAesPortable(wasPortable);
        (void)setAesNarrow(wasNarrow);
    }
};
void usePath(int path) {
    (void)setAesPortable(path == 0);
    (void)setAesNarrow(path == 1);
}

const int kModes[] = {MODE_ECB, MODE_CBC, MODE_CFB, MODE_OFB, MODE_PCBC};

bool evpAes(int mode, const Bytes& key, const std::uint8_t* iv, bool encrypt, Bytes& data) {
    return testsupport::evpCrypt("AES-" + std::to_string(8 * key.size()), mode, key, iv, encrypt,
                                 data);
}

Bytes expected(int mode, const Bytes& key, const Bytes& iv, const Bytes& plain) {
    Bytes out = plain;
    const bool ok = mode == MODE_PCBC
                        ? testsupport::pcbcOverEcb(evpAes, key, iv.data(), true, out, 16)
                        : evpAes(mode, key, iv.data(), true, out);
    EXPECT_TRUE(ok);
    return out;
}

// One step on a keyed context: an IV (none in ECB), then one direction over a copy of `in`.
Bytes step(int h, int mode, const Bytes& iv, bool encrypt, const Bytes& in) {
    if (mode != MODE_ECB) {
        EXPECT_EQ(cryptLoadIV(h, iv.data(), 16), STATUS_OK);
    }
    Bytes data = in;
    const int n = static_cast<int>(data.size());
    EXPECT_EQ(encrypt ? cryptEncrypt(h, data.data(), n) : cryptDecrypt(h, data.data(), n),
              STATUS_OK);
    return data;
}

// Keyed on one path and used on each (the same one too), decryption first and encryption first,
// with the IV changed between messages; 17 blocks, so that the wide loops run as well.
TEST(AesSchedule, AnyOrderAndPathSwitchGiveTheSameResults) {
    testsupport::OpenSslProviders providers;
    const PathSwitch restore(0);
    std::mt19937 rng(36);
    const int paths = aesHardwarePaths();
    for (int keyLength : {16, 24, 32})
        for (int mode : kModes) {
            const Bytes key = testsupport::randomBytes(rng, static_cast<std::size_t>(keyLength));
            const Bytes iv1 = testsupport::randomBytes(rng, 16),
                        iv2 = testsupport::randomBytes(rng, 16);
            const Bytes p1 = testsupport::randomBytes(rng, 272),
                        p2 = testsupport::randomBytes(rng, 272);
            const Bytes c1 = expected(mode, key, iv1, p1), c2 = expected(mode, key, iv2, p2);
            for (int keyed = 0; keyed <= paths; ++keyed)
                for (int used = 0; used <= paths; ++used) {
                    SCOPED_TRACE(testing::Message()
                                 << "key " << keyLength << " mode " << mode << " keyed on " << keyed
                                 << " used on " << used);
                    Context d, e;
                    ASSERT_EQ(d.create(ALGO_AES, mode), STATUS_OK);
                    ASSERT_EQ(e.create(ALGO_AES, mode), STATUS_OK);
                    usePath(keyed);
                    ASSERT_EQ(cryptLoadContext(d.handle, key.data(), keyLength), STATUS_OK);
                    ASSERT_EQ(cryptLoadContext(e.handle, key.data(), keyLength), STATUS_OK);
                    usePath(used);
                    EXPECT_EQ(step(d.handle, mode, iv1, false, c1), p1);
                    EXPECT_EQ(step(d.handle, mode, iv2, true, p2), c2);
                    EXPECT_EQ(step(d.handle, mode, iv1, false, c1), p1);
                    EXPECT_EQ(step(e.handle, mode, iv1, true, p1), c1);
                    EXPECT_EQ(step(e.handle, mode, iv2, false, c2), p2);
                    EXPECT_EQ(step(e.handle, mode, iv2, true, p2), c2);
                }
        }
}

std::atomic<long> released{0}, dirty{0};

void observe(const void* block, std::size_t size) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(block);
    ++released;
    if (std::any_of(p, p + size, [](std::uint8_t b) { return b != 0; })) ++dirty;
}

// Every form a context built, whenever it was built, is gone once the context is: decryption
// first (the inverse cipher's built on demand), a path switch after the key (the bitsliced form
// on demand), and a long key replaced by a short one (rows only the first wrote).
TEST(AesSchedule, FormsBuiltOnDemandAreWipedAtDestroy) {
    const PathSwitch restore(0);
    const int paths = aesHardwarePaths();
    const Bytes longKey(32, 0x5C), shortKey(16, 0xA3), iv(16, 0x11), data(272, 0x42);
    for (int keyed = 0; keyed <= paths; ++keyed)
        for (int used = 0; used <= paths; ++used)
            for (int mode : kModes)
                for (bool rekey : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "mode " << mode << " keyed on " << keyed
                                                    << " used on " << used << " rekey " << rekey);
                    int h = 0;
                    ASSERT_EQ(cryptCreateContextEx(&h, ALGO_AES, mode, ARG_NO_PARAMETER),
                              STATUS_OK);
                    usePath(keyed);
                    ASSERT_EQ(cryptLoadContext(h, longKey.data(), 32), STATUS_OK);
                    usePath(used);
                    (void)step(h, mode, iv, false, data);
                    if (rekey) {
                        usePath(keyed);
                        ASSERT_EQ(cryptLoadContext(h, shortKey.data(), 16), STATUS_OK);
                        usePath(used);
                        (void)step(h, mode, iv, true, data);
                    }
                    released = 0;
                    dirty = 0;
                    setSecureReleaseObserver(observe);
                    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
                    setSecureReleaseObserver(nullptr);
                    EXPECT_GE(released, 2); // the record and the key state
                    EXPECT_EQ(dirty, 0);
                }
}

} // namespace
