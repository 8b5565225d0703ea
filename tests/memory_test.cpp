// tests/memory_test.cpp: secure blocks: zeroed, wiped on release, locked per policy.
#include "core/memory.h"
#include "core/memory_testing.h"
#include "core/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives the secure allocator through its life cycle: fresh contents, release, page locks shared
// by neighbours, an injected allocation failure and the lock policy. The policy case needs a
// process that may not lock memory, so one test forks, lowers the limit, gives up root and
// executes this same binary again with only the child suite selected. The child reports through
// its exit status, and an environment variable keeps its test from running in an ordinary pass.
TEST(SecureMemory, BlocksAreZeroedAndWipedOnRelease) {
    for (std::size_t size : {std::size_t{1}, std::size_t{48}, std::size_t{600}, std::size_t{4080},
                             std::size_t{5000}, std::size_t{70000}}) {
        SCOPED_TRACE(size);
        void* p = nullptr;
        ASSERT_EQ(secureAlloc(&p, size), STATUS_OK);
        ASSERT_NE(p, nullptr);
        auto* bytes = static_cast<std::uint8_t*>(p);
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0);
        // The block came back zeroed, so without this fill the later zero check would pass even if
        // release wiped nothing.
        std::memset(p, 0xA5, size);
        void* keep = p;
        secureFree(&p);
        EXPECT_EQ(p, nullptr);
        secureFree(&p); // a second release of the nulled pointer does nothing
        if (size <= 4080) {
            // Arena blocks stay mapped: all but the free-list link is zero again.
            auto* old = static_cast<std::uint8_t*>(keep);
            for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(old[i], 0) << i;
        }
        (void)keep;
    }
    secureFree(nullptr);
}

TEST(SecureMemory, NeighboursSharingAPageStayLocked) {
    std::vector<void*> blocks(32, nullptr);
    for (void*& b : blocks) ASSERT_EQ(secureAlloc(&b, 100), STATUS_OK);
    // mlock does not nest: one munlock unlocks a page for every block on it. Releasing the even
    // blocks must therefore leave a page locked while an odd one still lives there.
    for (std::size_t i = 0; i < blocks.size(); i += 2) secureFree(&blocks[i]);
    for (std::size_t i = 1; i < blocks.size(); i += 2) {
        EXPECT_TRUE(secureBlockLocked(blocks[i]));
        secureFree(&blocks[i]);
    }
}

TEST(SecureMemory, ClearFreeWipesAndNulls) {
    void* p = std::malloc(32);
    std::memset(p, 1, 32);
    clearFree(&p, 32);
    EXPECT_EQ(p, nullptr);
    clearFree(&p, 32);
}

TEST(SecureMemory, FaultHookFailsTheNthAllocation) {
    setAllocationFaultCountdown(2);
    void* a = nullptr;
    void* b = nullptr;
    EXPECT_EQ(secureAlloc(&a, 16), STATUS_OK);
    EXPECT_EQ(secureAlloc(&b, 16), STATUS_NO_MEMORY);
    EXPECT_EQ(b, nullptr);
    int h = 0;
    // Counted from here: contexts other tests left behind are no concern of this one.
    const int before = contextCount();
    // A countdown of 1 fails the very next allocation, here the first one made by context
    // creation; above, 2 let one through and failed the second.
    setAllocationFaultCountdown(1);
    EXPECT_EQ(cryptCreateContextEx(&h, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER), STATUS_NO_MEMORY);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(contextCount(), before); // nothing half-made is left in the list
    setAllocationFaultCountdown(0);
    secureFree(&a);
}

// Runs in a process started with RLIMIT_MEMLOCK 0 and without root: no page can be locked.
TEST(SecureMemoryChild, PolicyDecidesWhetherUnlockedMemoryIsAccepted) {
    if (std::getenv("TESSERA_NO_LOCK_CHILD") == nullptr) GTEST_SKIP() << "run by the parent test";
    int h = 0;
    int policy = 2;
    ASSERT_EQ(cryptIoctl(IOCTL_MEMORY_LOCK, &policy, 0), STATUS_OK);
    EXPECT_EQ(cryptCreateContextEx(&h, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER), STATUS_NO_LOCK);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(contextCount(), 0);
    void* big = nullptr;
    // The policy has to hold for a direct allocation of this size too, not just for context
    // records.
    EXPECT_EQ(secureAlloc(&big, 100000), STATUS_NO_LOCK);
    EXPECT_EQ(big, nullptr);
    for (int p : {0, 1}) {
        ASSERT_EQ(cryptIoctl(IOCTL_MEMORY_LOCK, &p, 0), STATUS_OK);
        ASSERT_EQ(cryptCreateContextEx(&h, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
        ContextRecord* ctx = nullptr;
        ASSERT_EQ(resolveContext(h, STATUS_BAD_ARG1, &ctx), STATUS_OK);
        EXPECT_FALSE(secureBlockLocked(ctx));
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
}

TEST(SecureMemory, RefusedLockUnderPolicyTwoGivesNoLock) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime turns mlock into a no-op that always succeeds";
#endif
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit none{0, 0};
        // Both soft and hard limits become 0, and limits survive exec. Without privilege the new
        // process cannot raise them again.
        setrlimit(RLIMIT_MEMLOCK, &none);
        // Root's locks ignore the limit: give up root, and with it CAP_IPC_LOCK.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        setenv("TESSERA_NO_LOCK_CHILD", "1", 1);
        char self[4096];
        // readlink does not terminate the string, so one byte is held back for the zero written
        // below.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) _exit(4);
        self[n] = 0;
        // The filter leaves out the SecureMemory suite, so the child cannot reach this test and
        // fork again.
        execl(self, self, "--gtest_filter=SecureMemoryChild.*", "--gtest_brief=1",
              static_cast<char*>(nullptr));
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
