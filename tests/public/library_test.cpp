// tests/public/library_test.cpp: the shared library from outside: load, use, unload.
#include "tessera.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The lines of /proc/self/maps that map the file at `path`.
int mappingsOf(const char* path) {
    char* real = realpath(path, nullptr);
    if (real == nullptr) return -1;
    const std::string file = real;
    std::free(real);
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return -1;
    int count = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        std::string l = line;
        if (!l.empty() && l.back() == '\n') l.pop_back();
        if (l.size() >= file.size() && l.compare(l.size() - file.size(), file.size(), file) == 0)
            ++count;
    }
    std::fclose(maps);
    return count;
}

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

// A program runs only against the major version it was built for (the soname says so), and the
// library states the version of the header it was built from.
TEST(SharedLibrary, VersionMatchesTheHeader) {
    int major = -1, minor = -1, patch = -1;
    ASSERT_EQ(cryptGetVersion(&major, &minor, &patch), STATUS_OK);
    EXPECT_EQ(major, TESSERA_VERSION_MAJOR);
    EXPECT_EQ(minor, TESSERA_VERSION_MINOR);
    EXPECT_EQ(patch, TESSERA_VERSION_PATCH);
    EXPECT_EQ(cryptGetVersion(nullptr, &minor, &patch), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptGetVersion(&major, nullptr, &patch), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptGetVersion(&major, &minor, nullptr), STATUS_BAD_ARG3);
    Dl_info where{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&cryptGetVersion), &where), 0);
    const std::string soname = "libtessera.so." + std::to_string(TESSERA_VERSION_MAJOR);
    EXPECT_NE(std::string(where.dli_fname).find(soname), std::string::npos) << where.dli_fname;
}

// A private copy loaded with dlmopen runs its own start-up and shut-down: contexts left open
// are destroyed at unload without harm (ASan and LSan watch the release), and the copy is gone
// from the address space afterwards.
TEST(SharedLibrary, UnloadWithOpenContexts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtimes do not support a second link-map namespace";
#endif
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int before = mappingsOf(TESSERA_LIBRARY_PATH); // this program's own copy
        void* lib = dlmopen(LM_ID_NEWLM, TESSERA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr || mappingsOf(TESSERA_LIBRARY_PATH) <= before) _exit(2);
        using Create = int (*)(int*, int, int, const void*);
        auto create = reinterpret_cast<Create>(dlsym(lib, "cryptCreateContextEx"));
        int a = 0, b = 0;
        if (create(&a, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER) != 0 ||
            create(&b, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER) != 0)
            _exit(3);
        // The private copy's mappings go with it: a library glibc marked as never to be
        // unloaded (as a GNU unique symbol makes it) would stay mapped, its shut-down not run.
        if (dlclose(lib) != 0) _exit(4);
        _exit(mappingsOf(TESSERA_LIBRARY_PATH) == before ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
