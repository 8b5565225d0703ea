// tests/support/child_process.h: running the current test again in a fresh process of the test
// program, with one environment variable set there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// True in the fresh process (name is set to value there), where the test goes on. Elsewhere runs
// the current test in such a process, expects it to pass and returns false: the caller returns.
inline bool inFreshProcess(const char* name, const char* value) {
    const char* seen = std::getenv(name);
    if (seen != nullptr && std::strcmp(seen, value) == 0) return true;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        setenv(name, value, 1);
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), "--gtest_brief=1",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the run in a fresh process with " << name << "=" << value << " failed";
    return false;
}

} // namespace testsupport
