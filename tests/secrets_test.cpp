// tests/secrets_test.cpp: secrets do not outlive their use. Secure blocks are zero once released;
// the work buffers of derivation, key exchange, signatures and the keyset readers leave no key,
// pass phrase or private number behind, on success and on the error paths, neither in released
// secure blocks nor in the dead part of the stack.
#include "ciphers/ciphers_testing.h"
#include "core/memory_testing.h"
#include "encoding/signing.h"
#include "hashes/hashes.h"
#include "hashes/hashes_testing.h"
#include "keysets/keysets.h"
#include "pkc_support.h"
#include "support/odbc_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using pkctest::Bytes;

// ---------------------------------------------------------------------------------------------
// Released secure blocks

std::atomic<long> releasedBlocks{0}, dirtyBlocks{0};
std::atomic<std::size_t> lastReleaseSize{0};

void observeRelease(const void* block, std::size_t size) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(block);
    ++releasedBlocks;
    lastReleaseSize = size;
    if (std::any_of(p, p + size, [](std::uint8_t b) { return b != 0; })) ++dirtyBlocks;
}

struct ReleaseWatch {
    ReleaseWatch() {
        releasedBlocks = 0;
        dirtyBlocks = 0;
        setSecureReleaseObserver(observeRelease);
    }
    ~ReleaseWatch() { setSecureReleaseObserver(nullptr); }
};

TEST(SecureRelease, BlocksAreZeroOnceReleased) {
    ReleaseWatch watch;
    // Arena classes from the smallest to the largest, and blocks with mappings of their own.
    for (std::size_t size : {1u, 48u, 49u, 100u, 1000u, 4000u, 4080u, 4081u, 10000u, 70000u}) {
        void* p = nullptr;
        ASSERT_EQ(secureAlloc(&p, size), STATUS_OK) << size;
        auto* bytes = static_cast<std::uint8_t*>(p);
        EXPECT_TRUE(std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; }))
            << "a fresh block of " << size << " is not zero";
        std::memset(p, 0xC3, size);
        const long before = releasedBlocks;
        secureFree(&p);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(releasedBlocks, before + 1) << size;
        EXPECT_GE(lastReleaseSize.load(), size) << "the observer saw the whole block";
        // Arena blocks stay mapped: the user bytes are readable, and zero.
        if (size + 16 <= 4096) {
            EXPECT_TRUE(std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; }))
                << "a released block of " << size << " kept data";
        }
    }
    EXPECT_EQ(dirtyBlocks, 0);
}

// A block released with secureFreeWritten is wiped only over the bytes it was told were written;
// the observer sees the whole block, so a byte written past that shows up.
TEST(SecureRelease, WrittenPartIsWipedAndTheRestWasNeverWritten) {
    ReleaseWatch watch;
    void* p = nullptr;
    ASSERT_EQ(secureAlloc(&p, 600), STATUS_OK);
    std::memset(p, 0xA5, 100);
    secureFreeWritten(&p, 100);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(dirtyBlocks, 0);
    ASSERT_EQ(secureAlloc(&p, 600), STATUS_OK);
    static_cast<std::uint8_t*>(p)[100] = 1; // one byte past what the release is told
    secureFreeWritten(&p, 100);
    EXPECT_EQ(dirtyBlocks, 1);
    EXPECT_EQ(releasedBlocks, 2);
}

// A context record is wiped up to the key bytes it ever held: a long key then a short one, and
// SAFER, which copies a short key into the second half of the field.
TEST(SecureRelease, ContextRecordsAreZeroOnceDestroyed) {
    struct Case {
        const char* name;
        int algorithm, mode;
        std::vector<int> keyLengths; // loaded in this order into one context
    };
    const Case cases[] = {
        {"RC4, 256 bytes then 5", ALGO_RC4, MODE_STREAM, {256, 5}},
        {"SAFER, 8 bytes", ALGO_SAFER, MODE_ECB, {8}},
        {"Blowfish, 56 bytes", ALGO_BLOWFISH, MODE_CBC, {56}},
        {"HMAC-SHA-1, 64 bytes", ALGO_HMAC_SHA, MODE_NONE, {64}},
        {"SHA-1, no key", ALGO_SHA, MODE_NONE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseWatch watch;
        int h = 0;
        ASSERT_EQ(cryptCreateContextEx(&h, c.algorithm, c.mode, ARG_NO_PARAMETER), STATUS_OK);
        for (int n : c.keyLengths) {
            Bytes key(static_cast<std::size_t>(n), 0x5C);
            ASSERT_EQ(cryptLoadContext(h, key.data(), n), STATUS_OK) << n;
        }
        std::uint8_t data[64] = {1, 2, 3};
        EXPECT_EQ(cryptEncrypt(h, data, sizeof data), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
        EXPECT_GT(releasedBlocks, 0);
        EXPECT_EQ(dirtyBlocks, 0);
    }
}
// ---------------------------------------------------------------------------------------------
// The dead stack: frames of calls that have returned

constexpr std::size_t kDepth = 192 * 1024;

// The search needs the plain stack. The address sanitizer's runtime clears returned frames by
// itself (which would hide a leak); under the thread sanitizer's instrumentation the search
// finds residues that plain -O2 and -O3 builds of the same code do not leave. Under either only
// the released secure blocks are checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kStackSearch = false;
#else
constexpr bool kStackSearch = true;
#endif

// Clears the stack the next call will use, so that whatever is found there afterwards was left
// by that call.
[[gnu::noinline]] void scrubStack() {
    std::uint8_t area[kDepth];
    explicit_bzero(area, sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

// Runs op 4 KiB further down the stack, below the frames the search itself will use.
[[gnu::noinline]] int descend(const std::function<int()>& op) {
    // alloca rather than an array: the sanitizer may move arrays to a heap-backed fake stack.
    auto* pad = static_cast<volatile std::uint8_t*>(__builtin_alloca(4096));
    pad[0] = 0;
    const int status = op();
    pad[4095] = 0;
    return status;
}

// True when the needle lies in the dead stack below this call's frame. The region was mapped
// and cleared by scrubStack, called from the same frame as this.
[[gnu::noinline, gnu::no_sanitize_address]] bool deadStackHolds(const std::uint8_t* needle,
                                                                std::size_t n) {
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto* top = reinterpret_cast<const volatile std::uint8_t*>(frame - 512);
    const auto* bottom = reinterpret_cast<const volatile std::uint8_t*>(frame - (kDepth - 8192));
    for (const volatile std::uint8_t* p = bottom; p + n <= top; ++p) {
        std::size_t i = 0;
        while (i < n && p[i] == needle[i]) ++i;
        if (i == n) return true;
    }
    return false;
}

// Fills the stack the next call will use with a pattern.
[[gnu::noinline]] void paintStack() {
    std::uint8_t area[kDepth];
    std::memset(area, 0xA5, sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

// The 64 bytes from the deepest one that differs from the pattern, below this call's frame; the
// region was painted by paintStack, called from the same frame as this.
[[gnu::noinline, gnu::no_sanitize_address]] Bytes deepestWritten() {
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto* top = reinterpret_cast<const volatile std::uint8_t*>(frame - 512);
    const auto* p = reinterpret_cast<const volatile std::uint8_t*>(frame - (kDepth - 8192));
    while (p + 64 <= top && *p == 0xA5) ++p;
    Bytes out;
    for (int i = 0; i < 64 && p + i < top; ++i) out.push_back(std::uint8_t{p[i]});
    return out;
}

// What op leaves deepest in the stack it ran on.
Bytes deepestAfter(const std::function<int()>& op, int* status) {
    paintStack();
    *status = descend(op);
    return deepestWritten();
}

// A secret and the forms a copy of it takes in memory: as it is, byte-reversed (the number
// limbs of the multiprecision kit), and with its 32-bit words swapped (hash message words).
struct Secret {
    std::string name;
    Bytes bytes;
};

std::vector<Bytes> formsOf(const Bytes& secret) {
    const std::size_t n = std::min<std::size_t>(secret.size(), 16);
    const std::size_t from = (secret.size() - n) / 2 / 4 * 4;
    Bytes window(secret.begin() + static_cast<long>(from),
                 secret.begin() + static_cast<long>(from + n));
    Bytes reversed(window.rbegin(), window.rend());
    Bytes swapped = window;
    for (std::size_t i = 0; i + 4 <= swapped.size(); i += 4)
        std::reverse(swapped.begin() + static_cast<long>(i),
                     swapped.begin() + static_cast<long>(i + 4));
    return {window, reversed, swapped};
}

Bytes md5(const std::string& text) {
    Bytes out(16);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_md5(), nullptr), 1);
    return out;
}

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct Leak {
    std::string path, secret;
};
std::vector<Leak> leaks;

// Runs op on a scrubbed stack, then looks for each secret in the dead stack and checks that
// every secure block released meanwhile was zero. `secrets` may add what only the run reveals
// (a derived key, the numbers of a key read from a file).
void runClean(const std::string& path, const std::function<int()>& op, int expected,
              const std::vector<Secret>& known,
              const std::function<std::vector<Secret>()>& revealed = {}) {
    std::vector<Secret> secrets = known;
    std::vector<std::vector<Bytes>> forms;
    for (const Secret& s : secrets) forms.push_back(formsOf(s.bytes));
    ReleaseWatch watch;
    scrubStack();
    const int status = descend(op);
    std::vector<Secret> more = revealed ? revealed() : std::vector<Secret>{};
    bool found[16][3] = {};
    for (std::size_t i = 0; kStackSearch && i < forms.size() && i < 16; ++i)
        for (std::size_t f = 0; f < 3; ++f)
            found[i][f] = deadStackHolds(forms[i][f].data(), forms[i][f].size());
    EXPECT_EQ(status, expected) << path;
    EXPECT_EQ(dirtyBlocks, 0) << path << ": a secure block was released unwiped";
    for (std::size_t i = 0; i < forms.size() && i < 16; ++i)
        for (std::size_t f = 0; f < 3; ++f)
            if (found[i][f])
                leaks.push_back({path, secrets[i].name + " (form " + std::to_string(f) + ")"});
    // What only the run revealed cannot be looked for before the stack was disturbed by the
    // search above; look now, the deep frames are still untouched.
    for (const Secret& s : kStackSearch ? more : std::vector<Secret>{})
        for (const Bytes& form : formsOf(s.bytes))
            if (deadStackHolds(form.data(), form.size())) leaks.push_back({path, s.name});
}

int create(int algorithm, int mode) {
    int h = 0;
    EXPECT_EQ(cryptCreateContextEx(&h, algorithm, mode, ARG_NO_PARAMETER), STATUS_OK);
    return h;
}

Bytes keyOf(int handle) {
    const ContextRecord* ctx = pkctest::record(handle);
    if (ctx == nullptr) return {};
    return Bytes(ctx->key, ctx->key + ctx->keyLength);
}

// A private exponent's bytes as the context keeps them.
Bytes privateExponentOf(int handle) {
    const ContextRecord* ctx = pkctest::record(handle);
    if (ctx == nullptr || mpBits(&ctx->pkcNumbers[2]) == 0) return {};
    Bytes d(static_cast<std::size_t>((mpBits(&ctx->pkcNumbers[2]) + 7) / 8));
    if (mpToBytes(&ctx->pkcNumbers[2], d.data(), static_cast<int>(d.size())) < 0) return {};
    return d;
}

Bytes objectOf(const std::function<int(void*, int*)>& write) {
    int size = 0;
    EXPECT_EQ(write(nullptr, &size), STATUS_OK);
    Bytes out(static_cast<std::size_t>(size));
    EXPECT_EQ(write(out.data(), &size), STATUS_OK);
    out.resize(static_cast<std::size_t>(size));
    return out;
}

struct SecretPaths : testing::Test {
    static void SetUpTestSuite() {
        ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
        ASSERT_EQ(randomFlush(), STATUS_OK);
    }
    void TearDown() override {
        for (const Leak& l : leaks) ADD_FAILURE() << l.path << " left " << l.secret << " behind";
        leaks.clear();
    }
};

// A call that leaves a copy of its secret on the stack, as an unwiped work buffer would.
[[gnu::noinline]] int careless(const Bytes* secret) {
    volatile std::uint8_t copy[64];
    for (std::size_t i = 0; i < secret->size() && i < sizeof copy; ++i) copy[i] = (*secret)[i];
    return copy[0] == 0xFF ? 1 : STATUS_OK;
}

TEST_F(SecretPaths, TheSearchFindsWhatIsLeft) {
    if (!kStackSearch) GTEST_SKIP() << "no stack search under the address sanitizer";
    const Bytes secret = {0x5E, 0xC2, 0xE7, 0x00, 0x41, 0x9B, 0x2D, 0xF3,
                          0x66, 0x18, 0xAC, 0x7E, 0x05, 0xD1, 0x3A, 0x8F};
    runClean("careless", [&] { return careless(&secret); }, STATUS_OK, {{"the secret", secret}});
    ASSERT_EQ(leaks.size(), 1u) << "a copy left on the stack went unnoticed";
    leaks.clear();
    runClean(
        "careless, revealed later", [&] { return careless(&secret); }, STATUS_OK, {},
        [&] {
            return std::vector<Secret>{{"the secret", secret}};
        });
    EXPECT_EQ(leaks.size(), 1u);
    leaks.clear();
}

// Each hash clears the stack below its entry points to a depth of its own: the deepest bytes a
// call wrote must be the clearing's zeros, not what the block function left. SHA-384/512 run
// once more with the AVX-512 paths off, so that the AVX2 one (which clears its own deeper frame)
// is covered on a CPU that has both.
TEST(DeadStack, HashClearingReachesBelowTheWork) {
    if (!kStackSearch) GTEST_SKIP() << "no stack search under the sanitizers";
    // 700 bytes: whole groups of four blocks too, which SHA-384/512 take on their widest path.
    Bytes message(700);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(0x3B + 0x9D * i + (i >> 3));
    for (bool wide : {true, false}) {
        const bool previous = setSha512Avx512(wide);
        for (int algorithm : {ALGO_MD2, ALGO_MD4, ALGO_MD5, ALGO_SHA, ALGO_RIPEMD160, ALGO_SHA224,
                              ALGO_SHA256, ALGO_SHA384, ALGO_SHA512}) {
            if (!wide && algorithm != ALGO_SHA384 && algorithm != ALGO_SHA512) continue;
            const int h = create(algorithm, MODE_NONE);
            for (int length : {static_cast<int>(message.size()), 0}) {
                int status = 0;
                const Bytes deepest =
                    deepestAfter([&] { return cryptEncrypt(h, message.data(), length); }, &status);
                EXPECT_EQ(status, STATUS_OK);
                EXPECT_EQ(deepest, Bytes(64, 0))
                    << "algorithm " << algorithm << ", length " << length << ", wide " << wide;
            }
            EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
        }
        (void)setSha512Avx512(previous);
    }
}

// The one-call forms clear behind themselves too.
TEST(DeadStack, OneCallHashAndMacClearBelowTheWork) {
    if (!kStackSearch) GTEST_SKIP() << "no stack search under the sanitizers";
    Bytes message(200, 0x5A), key(200, 0xC3);
    std::uint8_t out[HASH_MAX_SIZE];
    for (int algorithm : {ALGO_MD2, ALGO_MD5, ALGO_SHA, ALGO_RIPEMD160, ALGO_SHA256, ALGO_SHA512}) {
        int status = 0;
        Bytes deepest = deepestAfter(
            [&] { return cryptHashBuffer(algorithm, message.data(), 200, out, nullptr); }, &status);
        EXPECT_EQ(status, STATUS_OK);
        EXPECT_EQ(deepest, Bytes(64, 0)) << "hash " << algorithm;
        const int mac = algorithm - ALGO_MD2 + ALGO_HMAC_MD2;
        // A key longer than every block is hashed first, in a frame of its own.
        for (int keyLength : {32, 200}) {
            deepest = deepestAfter(
                [&] {
                    return cryptMacBuffer(mac, key.data(), keyLength, message.data(), 200, out);
                },
                &status);
            EXPECT_EQ(status, STATUS_OK);
            EXPECT_EQ(deepest, Bytes(64, 0)) << "MAC " << mac << ", key " << keyLength;
        }
    }
}

// The SHA-256 mask of a secret seed (OAEP's) on the SHA extensions clears below its frame; that
// of a public one (a signature's) does not need to.
TEST(DeadStack, SecretMgf1MaskClearsBelowTheWork) {
    if (!kStackSearch) GTEST_SKIP() << "no stack search under the sanitizers";
    if (!cpuHasShaExtensions()) GTEST_SKIP() << "no SHA extensions";
    std::uint8_t seed[32], out[223] = {};
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(0x91 + 5 * i);
    for (const int length : {223, 31}) {
        int status = 0;
        const Bytes deepest = deepestAfter(
            [&] { return mgf1Sha256Seed32Xor(seed, out, length, true) ? STATUS_OK : -1; }, &status);
        EXPECT_EQ(status, STATUS_OK);
        EXPECT_EQ(deepest, Bytes(64, 0)) << "length " << length;
    }
}

// OAEP's two masks together on the SHA extensions: no form of the seed left behind.
TEST_F(SecretPaths, OaepMasks) {
    Bytes seed(32);
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(0x3D + 11 * i);
    std::uint8_t block[256], message[16] = {1, 2, 3};
    for (const int half : {0, 16})
        runClean("OAEP masks",
                 [&] {
                     return oaepEncodeWithSeed(block, 256, ALGO_SHA256, ALGO_SHA256, nullptr, 0,
                                               message, 16, seed.data());
                 },
                 STATUS_OK, {{"the seed", Bytes(seed.begin() + half, seed.begin() + half + 16)}});
}

TEST_F(SecretPaths, OneCallMac) {
    const Bytes key = {0x71, 0x0E, 0xB4, 0x29, 0xD6, 0x53, 0x8A, 0xF1,
                       0x3C, 0x97, 0x64, 0x0B, 0xE8, 0x25, 0xCF, 0x42};
    const std::string message = "one call, no context";
    for (int mac : {ALGO_HMAC_SHA, ALGO_HMAC_SHA256, ALGO_HMAC_SHA512}) {
        std::uint8_t tag[HASH_MAX_SIZE];
        // Both paths: the SHA extensions take a one-pass form of their own.
        for (bool extensions : {true, false}) {
            const bool previous1 = setSha1Extensions(extensions);
            const bool previous2 = setSha2Extensions(extensions);
            runClean("one-call MAC " + std::to_string(mac) + (extensions ? "" : ", portable"),
                     [&] {
                         return cryptMacBuffer(mac, key.data(), 16, message.data(),
                                               static_cast<int>(message.size()), tag);
                     },
                     STATUS_OK, {{"the MAC key", key}});
            (void)setSha1Extensions(previous1);
            (void)setSha2Extensions(previous2);
        }
        const int h = create(mac, MODE_NONE);
        ASSERT_EQ(cryptLoadContext(h, key.data(), 16), STATUS_OK);
        runClean("keyed one-call MAC " + std::to_string(mac),
                 [&] {
                     return cryptMacBufferKeyed(h, message.data(), static_cast<int>(message.size()),
                                                tag);
                 },
                 STATUS_OK, {{"the MAC key", key}});
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
}

TEST_F(SecretPaths, Derivation) {
    const std::string phrase = "derivation pass phrase 8472";
    for (int hash : {ALGO_SHA, ALGO_MD5, ALGO_RIPEMD160}) {
        const int h = create(ALGO_3DES, MODE_CBC);
        runClean(
            "derive " + std::to_string(hash),
            [&] {
                return cryptDeriveKeyEx(h, phrase.data(), static_cast<int>(phrase.size()), hash,
                                        50);
            },
            STATUS_OK, {{"the pass phrase", bytesOf(phrase)}},
            [&] {
                return std::vector<Secret>{{"the derived key", keyOf(h)}};
            });
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
    // Failing after the hashing: an allocation fault inside the load of the derived key.
    for (long n = 2; n < 6; ++n) {
        const int h = create(ALGO_DES, MODE_CBC);
        runClean("derive with allocation " + std::to_string(n) + " failing",
                 [&] {
                     setAllocationFaultCountdown(n);
                     const int status = cryptDeriveKeyEx(h, phrase.data(),
                                                         static_cast<int>(phrase.size()), -1, 50);
                     setAllocationFaultCountdown(0);
                     return status == STATUS_NO_MEMORY ? STATUS_OK : status;
                 },
                 STATUS_OK, {{"the pass phrase", bytesOf(phrase)}});
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
}

// An AES key through its schedule and each path's mode loops: the round keys (the first of them
// the key itself) stay in the secure state.
TEST_F(SecretPaths, AesKeyScheduleAndPaths) {
    const std::string phrase = "aes pass phrase 1337";
    for (int path = 0; path <= aesHardwarePaths(); ++path) {
        const bool wasPortable = setAesPortable(path == 0);
        const bool wasNarrow = setAesNarrow(path == 1);
        for (int mode : {MODE_ECB, MODE_CBC, MODE_CFB, MODE_OFB, MODE_PCBC}) {
            const int h = create(ALGO_AES, mode);
            Bytes data(1024, 0x42);
            runClean(
                "AES path " + std::to_string(path) + " mode " + std::to_string(mode),
                [&] {
                    int status =
                        cryptDeriveKeyEx(h, phrase.data(), static_cast<int>(phrase.size()), -1, 5);
                    for (int i = 0; status == STATUS_OK && i < 2; ++i)
                        status = i == 0 ? cryptEncrypt(h, data.data(), 1024)
                                        : cryptDecrypt(h, data.data(), 1024);
                    return status;
                },
                STATUS_OK, {},
                [&] {
                    return std::vector<Secret>{{"the AES key", keyOf(h)}};
                });
            EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
        }
        (void)setAesPortable(wasPortable);
        (void)setAesNarrow(wasNarrow);
    }
}

TEST_F(SecretPaths, KeyExchangeAndSignatures) {
    const Bytes sessionKey = {0x8E, 0x21, 0x5B, 0xF0, 0x3C, 0x77, 0x19, 0xA6,
                              0x4D, 0xE2, 0x90, 0x0B, 0x65, 0xC8, 0x3F, 0xD4};
    const Bytes kekKey = {0x13, 0x9A, 0x6C, 0xE5, 0x2F, 0x80, 0xB7, 0x44,
                          0xD9, 0x06, 0x71, 0xAE, 0x38, 0xC2, 0x5D, 0xFB};
    const int kek = create(ALGO_3DES, MODE_CBC), session = create(ALGO_IDEA, MODE_CFB);
    ASSERT_EQ(cryptLoadContext(kek, kekKey.data(), 16), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(session, sessionKey.data(), 16), STATUS_OK);
    const std::vector<Secret> keys = {{"the session key", sessionKey}, {"the KEK", kekKey}};
    Bytes object;
    runClean(
        "conventional export",
        [&] {
            object = objectOf([&](void* o, int* n) { return cryptExportKey(o, n, kek, session); });
            return STATUS_OK;
        },
        STATUS_OK, keys);
    int imported = 0;
    runClean(
        "conventional import", [&] { return cryptImportKey(object.data(), kek, &imported); },
        STATUS_OK, keys);
    EXPECT_EQ(cryptDestroyContext(imported), STATUS_OK);
    // Error paths: the object cut short, a wrong KEK, a corrupted record.
    runClean(
        "conventional import, cut short",
        [&] {
            return cryptImportKeyBounded(object.data(), static_cast<int>(object.size()) - 3, kek,
                                         &imported);
        },
        STATUS_BAD_DATA, keys);
    const int wrong = create(ALGO_3DES, MODE_CBC);
    ASSERT_EQ(cryptLoadContext(wrong, sessionKey.data(), 16), STATUS_OK);
    runClean(
        "conventional import, wrong KEK",
        [&] {
            const int status = cryptImportKey(object.data(), wrong, &imported);
            return status < 0 ? STATUS_ERROR : status;
        },
        STATUS_ERROR, keys);
    Bytes corrupt = object;
    corrupt[corrupt.size() - 9] ^= 0x40;
    runClean(
        "conventional import, corrupted record",
        [&] {
            const int status = cryptImportKey(corrupt.data(), kek, &imported);
            if (status == STATUS_OK) (void)cryptDestroyContext(imported);
            return STATUS_OK;
        },
        STATUS_OK, keys);

    const pkctest::RsaKey& k = pkctest::rsaKey(1024);
    const int rsa = pkctest::createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(rsa, pkctest::rsaRecord(k, pkctest::RsaForm::opensslOrder).get(), 0),
              STATUS_OK);
    const Bytes d = pkctest::bnBytes(k.d.get()), p = pkctest::bnBytes(k.p.get());
    const std::vector<Secret> rsaSecrets = {
        {"the session key", sessionKey}, {"the private exponent", d}, {"a prime", p}};
    runClean(
        "RSA export",
        [&] {
            object = objectOf([&](void* o, int* n) { return cryptExportKey(o, n, rsa, session); });
            return STATUS_OK;
        },
        STATUS_OK, rsaSecrets);
    runClean(
        "RSA import", [&] { return cryptImportKey(object.data(), rsa, &imported); }, STATUS_OK,
        rsaSecrets);
    EXPECT_EQ(cryptDestroyContext(imported), STATUS_OK);
    corrupt = object;
    corrupt[corrupt.size() - 1] ^= 0x01; // the padding check fails after the private operation
    runClean(
        "RSA import, corrupted block",
        [&] {
            const int status = cryptImportKey(corrupt.data(), rsa, &imported);
            return status < 0 ? STATUS_ERROR : status;
        },
        STATUS_ERROR, rsaSecrets);

    const int hash = create(ALGO_SHA, MODE_NONE);
    char text[] = "text to sign";
    ASSERT_EQ(cryptEncrypt(hash, text, 12), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(hash, text, 0), STATUS_OK);
    Bytes signature;
    runClean(
        "signature",
        [&] {
            signature =
                objectOf([&](void* o, int* n) { return cryptCreateSignature(o, n, rsa, hash); });
            return STATUS_OK;
        },
        STATUS_OK, rsaSecrets);
    runClean(
        "signature check", [&] { return cryptCheckSignature(signature.data(), rsa, hash); },
        STATUS_OK, rsaSecrets);
    for (int h : {kek, session, wrong, rsa, hash}) EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

int readKey(const std::string& path, int type, const char* name, const char* passPhrase,
            int* context) {
    int keyset = 0;
    if (int status = cryptExtKeysetOpen(&keyset, path.c_str(), type); status < 0) return status;
    const int status = cryptGetKeyEx(keyset, context, name, passPhrase);
    EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
    return status;
}

TEST_F(SecretPaths, KeysetReaders) {
    // The readers' cipher key: a hash with no caller state, whose temporary state must go.
    std::uint8_t digest[16];
    const std::string alice = "alice pass phrase";
    runClean(
        "pass phrase digest",
        [&] { return passPhraseDigest(alice.c_str(), static_cast<int>(alice.size()), digest); },
        STATUS_OK, {{"the pass phrase", bytesOf(alice)}});
    const std::string data = TESSERA_TEST_DATA "/keysets/";
    struct Case {
        const char* file;
        int type;
        const char* name;
        std::string passPhrase;
    };
    std::vector<Case> cases = {{"private-pkcs8.key", KEYSET_CERTIFICATE, "any", "key file pass"},
                               {"private-pkcs1.key", KEYSET_CERTIFICATE, "any", "key file pass"}};
    if (cryptAlgoAvailable(ALGO_IDEA) == STATUS_OK) {
        cases.push_back({"secring.pgp", KEYSET_KEYRING, "alice", "alice pass phrase"});
        cases.push_back({"secring.pgp", KEYSET_KEYRING, "bob", "bob's pass"});
    }
    for (const Case& c : cases) {
        const std::vector<Secret> phrase = {{"the pass phrase", bytesOf(c.passPhrase)},
                                            {"the pass phrase digest", md5(c.passPhrase)}};
        int context = 0;
        runClean(
            std::string(c.file) + " " + c.name,
            [&] { return readKey(data + c.file, c.type, c.name, c.passPhrase.c_str(), &context); },
            STATUS_OK, phrase,
            [&] {
                return std::vector<Secret>{{"the private exponent", privateExponentOf(context)}};
            });
        const Bytes d = privateExponentOf(context);
        EXPECT_FALSE(d.empty()) << c.file;
        EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
        // Error paths: a wrong pass phrase, and the file cut short.
        const std::string wrongPhrase = c.passPhrase + "x";
        std::vector<Secret> all = phrase;
        all.push_back({"the wrong pass phrase", bytesOf(wrongPhrase)});
        all.push_back({"the private exponent", d});
        runClean(
            std::string(c.file) + " wrong pass phrase",
            [&] {
                int none = 0;
                const int status =
                    readKey(data + c.file, c.type, c.name, wrongPhrase.c_str(), &none);
                if (status == STATUS_OK) (void)cryptDestroyContext(none);
                return status;
            },
            STATUS_WRONG_KEY, all);
    }
}

// The database password is the library's only while connecting: no copy stays in the record,
// on success or on a failed connection.
TEST_F(SecretPaths, DatabasePasswordIsDroppedAfterConnecting) {
    std::string why;
    const std::string source = setUpSqliteDataSource(&why);
    if (source.empty()) GTEST_SKIP() << why;
    int keyset = 0;
    ASSERT_EQ(cryptKeysetOpenEx(&keyset, source.c_str(), 0, "a user", "database secret 77"),
              STATUS_OK);
    KeysetRecord* record = nullptr;
    ASSERT_EQ(resolveKeyset(keyset, &record), STATUS_OK);
    EXPECT_EQ(record->password, nullptr);
    ASSERT_NE(record->userName, nullptr);
    EXPECT_STREQ(record->userName, "a user");
    EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
    const KeysetRecord* before = keysetListHead();
    EXPECT_EQ(
        cryptKeysetOpenEx(&keyset, "tessera_no_such_source", 0, "a user", "database secret 77"),
        STATUS_KEYSET_OPEN);
    EXPECT_EQ(keysetListHead(), before) << "a failed open left its record";
}

} // namespace
