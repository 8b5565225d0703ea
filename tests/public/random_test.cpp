// tests/public/random_test.cpp: the random pool and key generation through the shared library.
#include "tessera.h"

#include <gtest/gtest.h>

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
