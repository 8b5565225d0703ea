// tests/public/library_test.cpp: the shared library from outside: load, use, unload.
#include "tessera.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(SharedLibrary, StartsOnLoad) {
    EXPECT_EQ(cryptInit(), STATUS_INITED);
    EXPECT_EQ(cryptAlgoAvailable(ALGO_NONE), STATUS_OK);
    int h = 0;
    ASSERT_EQ(cryptCreateContextEx(&h, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(h & 1, 1);
    EXPECT_EQ(cryptEnd(), STATUS_OK);
    QueryInfo q;
    EXPECT_EQ(cryptQueryContext(h, &q), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// A private copy loaded with dlmopen runs its own start-up and shut-down: contexts left open
// are destroyed at unload without harm (ASan and LSan watch the release).
TEST(SharedLibrary, UnloadWithOpenContexts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtimes do not support a second link-map namespace";
#endif
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        void* lib = dlmopen(LM_ID_NEWLM, TESSERA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) _exit(2);
        using Create = int (*)(int*, int, int, const void*);
        auto create = reinterpret_cast<Create>(dlsym(lib, "cryptCreateContextEx"));
        int a = 0, b = 0;
        if (create(&a, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER) != 0 ||
            create(&b, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER) != 0)
            _exit(3);
        _exit(dlclose(lib) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
