// tests/public/random_test.cpp: the random pool and key generation through the shared library.
#include "tessera.h"

#include <gtest/gtest.h>

#include <array>
#include <dlfcn.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(PublicRandom, DrawsAfterHostData) {
    const char seed[] = "public seed";
    ASSERT_EQ(cryptAddRandom(seed, sizeof seed), STATUS_OK);
    EXPECT_EQ(randomFlush(), STATUS_OK);
    std::set<int> seen;
    for (int i = 0; i < 4096; ++i) {
        const int b = getRandomByte();
        ASSERT_GE(b, 0);
        ASSERT_LE(b, 255);
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_EQ(cryptAddRandom(nullptr, 0), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptAddRandom(seed, 0), STATUS_BAD_ARG2);
    int hash = 0;
    ASSERT_EQ(cryptCreateContextEx(&hash, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(cryptGenerateContextEx(hash, ARG_DEFAULT), STATUS_NOT_AVAILABLE);
    EXPECT_EQ(cryptDestroyContext(hash), STATUS_OK);
}

// Real ciphers: the default length is the context's key size, the key load's checks apply, and
// two generated keys differ (seen through their encryptions of one block).
TEST(PublicKeyGeneration, DesAndTripleDes) {
    if (cryptAlgoAvailable(ALGO_DES) != STATUS_OK || cryptAlgoAvailable(ALGO_3DES) != STATUS_OK)
        GTEST_SKIP() << "DES is not built in";
    auto create = [](int algorithm) {
        int h = 0;
        EXPECT_EQ(cryptCreateContextEx(&h, algorithm, MODE_ECB, ARG_NO_PARAMETER), STATUS_OK);
        return h;
    };
    auto encryptZero = [](int h, std::array<unsigned char, 8>& out) {
        out.fill(0);
        return cryptEncrypt(h, out.data(), 8);
    };
    const int a = create(ALGO_DES), b = create(ALGO_DES), t = create(ALGO_3DES);
    std::array<unsigned char, 8> block{};
    EXPECT_EQ(encryptZero(a, block), STATUS_NO_KEY);
    EXPECT_EQ(cryptGenerateContextEx(a, 3), STATUS_BAD_ARG3);   // below the key load's minimum
    EXPECT_EQ(cryptGenerateContextEx(a, 100), STATUS_BAD_ARG3); // capped to 56, still above 8
    EXPECT_EQ(encryptZero(a, block), STATUS_NO_KEY);
    ASSERT_EQ(cryptGenerateContextEx(a, ARG_DEFAULT), STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(b, 8), STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(t, ARG_DEFAULT), STATUS_OK);
    std::array<unsigned char, 8> ea{}, eb{}, et{};
    EXPECT_EQ(encryptZero(a, ea), STATUS_OK);
    EXPECT_EQ(encryptZero(b, eb), STATUS_OK);
    EXPECT_EQ(encryptZero(t, et), STATUS_OK);
    EXPECT_NE(ea, eb);
    EXPECT_NE(ea, et);
    // Re-keying replaces the key.
    ASSERT_EQ(cryptGenerateContextEx(a, ARG_DEFAULT), STATUS_OK);
    std::array<unsigned char, 8> again{};
    EXPECT_EQ(encryptZero(a, again), STATUS_OK);
    EXPECT_NE(again, ea);
    for (int h : {a, b, t}) EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// A private copy whose slow poll is still running when it is unloaded: shut-down waits for the
// poll thread, so no thread is left executing unmapped code.
TEST(PublicRandom, UnloadDuringASlowPoll) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtimes do not support a second link-map namespace";
#endif
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int round = 0; round < 3; ++round) {
            void* lib = dlmopen(LM_ID_NEWLM, TESSERA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            if (lib == nullptr) _exit(2);
            using AddRandom = int (*)(const void*, int);
            auto add = reinterpret_cast<AddRandom>(dlsym(lib, "cryptAddRandom"));
            if (add == nullptr || add(nullptr, -2) != STATUS_OK) _exit(3);
            if (dlclose(lib) != 0) _exit(4);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
