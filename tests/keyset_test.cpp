// tests/keyset_test.cpp: keyset handles, opening and closing, the database link, shut-down.
#include "core/hooks.h"
#include "core/memory_testing.h"
#include "keysets/keysets.h"
#include "support/child_process.h"
#include "support/odbc_fixture.h"

#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exercises a keyset handle from open to close, first over files and then over a SQLite data
// source reached through ODBC. File tests write a scratch file named by tag and process id, open
// it, check the status and the record behind the handle, and remove the file. Open keysets share
// one process-wide list that closeAllKeysets empties, so a handle one test leaves open would turn
// a later test's STATUS_OK into STATUS_ORPHAN. The options a database connection receives are not
// read from the record but parsed out of the driver manager's trace.
std::string tempFile(const char* tag, const std::string& bytes) {
    std::string path = std::string("/tmp/tessera-keyset-") + tag + "-" + std::to_string(getpid());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

// The first call has all three arguments wrong and each later one puts one more right, so the
// status must name the first bad argument.
TEST(KeysetOpen, FileArgumentsAreCheckedInOrder) {
    int k = 0;
    std::string path = tempFile("args", "x");
    EXPECT_EQ(cryptExtKeysetOpen(nullptr, nullptr, 0), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptExtKeysetOpen(&k, nullptr, 0), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptExtKeysetOpen(&k, path.c_str(), 0), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptExtKeysetOpen(&k, path.c_str(), 4), STATUS_BAD_ARG3);
    // The arguments are well formed here, so the failure is an open error and not an argument
    // error.
    EXPECT_EQ(cryptExtKeysetOpen(&k, "/nonexistent/tessera/keyring", KEYSET_KEYRING),
              STATUS_KEYSET_OPEN);
    EXPECT_EQ(k, 0);
    std::remove(path.c_str());
}

TEST(KeysetOpen, EveryTypeOpensAndClosesOnce) {
    // The text is no keyring, yet each type opens it, because opening does not look at the
    // contents.
    std::string path = tempFile("types", "not a keyring");
    for (int type : {KEYSET_KEYRING, KEYSET_CERTIFICATE, KEYSET_RESERVED}) {
        int k = 0;
        ASSERT_EQ(cryptExtKeysetOpen(&k, path.c_str(), type), STATUS_OK) << type;
        EXPECT_EQ(k & 1, 1);
        KeysetRecord* record = nullptr;
        ASSERT_EQ(resolveKeyset(k, &record), STATUS_OK);
        EXPECT_EQ(record->keysetType, type);
        EXPECT_EQ(record->options, 1);
        EXPECT_EQ(record->fileFormat, KEYSET_FORMAT_UNEXAMINED); // examined at the first request
        EXPECT_EQ(cryptKeysetClose(k), STATUS_OK);
        EXPECT_EQ(cryptKeysetClose(k), STATUS_BAD_ARG1);
    }
    std::remove(path.c_str());
}

TEST(KeysetOpen, EveryBadHandleIsTheFirstArgument) {
    int context = 0;
    ASSERT_EQ(cryptCreateContextEx(&context, ALGO_NONE, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    // 2 and -4 are even, unlike the odd handles seen above; 0x7FFFFFFF is odd but belongs to no
    // open keyset, so being odd is not enough.
    for (int handle : {0, 2, -4, 0x7FFFFFFF, context}) // a context handle is no keyset handle
        EXPECT_EQ(cryptKeysetClose(handle), STATUS_BAD_ARG1) << handle;
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
}

TEST(KeysetOpen, AllocationFailureLeavesNoRecord) {
    std::string path = tempFile("alloc", "x");
    int k = 0;
    // Armed only once the scratch file exists, so that the fault falls inside the open; setting it
    // back to 0 keeps it from reaching later calls.
    setAllocationFaultCountdown(1);
    EXPECT_EQ(cryptExtKeysetOpen(&k, path.c_str(), KEYSET_KEYRING), STATUS_NO_MEMORY);
    setAllocationFaultCountdown(0);
    EXPECT_EQ(k, 0);
    EXPECT_EQ(closeAllKeysets(), STATUS_OK); // nothing was left in the list
    std::remove(path.c_str());
}

TEST(KeysetShutdown, ClosesWhatIsLeftAndReportsOrphans) {
    // Code that goes through the core hooks reaches the same function that is called directly
    // below.
    EXPECT_EQ(coreHooks().closeKeysets, &closeAllKeysets);
    std::string path = tempFile("orphan", "x");
    int a = 0, b = 0;
    ASSERT_EQ(cryptExtKeysetOpen(&a, path.c_str(), KEYSET_KEYRING), STATUS_OK);
    ASSERT_EQ(cryptExtKeysetOpen(&b, path.c_str(), KEYSET_CERTIFICATE), STATUS_OK);
    // The first sweep closes both keysets and reports that it had to; the second finds an empty
    // list and returns STATUS_OK. The closes in between show that both handles are dead.
    EXPECT_EQ(closeAllKeysets(), STATUS_ORPHAN);
    EXPECT_EQ(cryptKeysetClose(a), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptKeysetClose(b), STATUS_BAD_ARG1);
    EXPECT_EQ(closeAllKeysets(), STATUS_OK);
    std::remove(path.c_str());
}

TEST(KeysetShutdown, UnloadClosesKeysetsLeftOpen) {
    // In a child, so that this process keeps its pool and its state.
    std::string path = tempFile("unload", "x");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child answers through its exit code: 0 as expected, 1 for a wrong status, 2 if the
        // open failed. A failed EXPECT here would be lost with the child, and _exit keeps it from
        // flushing output buffers copied from the parent.
        int k = 0;
        if (cryptExtKeysetOpen(&k, path.c_str(), KEYSET_KEYRING) != STATUS_OK) _exit(2);
        int first = runUnloadNotification();
        int second = runUnloadNotification();
        _exit(first == STATUS_ORPHAN && second == STATUS_OK &&
                      cryptKeysetClose(k) == STATUS_BAD_ARG1
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::remove(path.c_str());
}

TEST(KeysetName, MatchesAnywhereWithoutRegardToCase) {
    struct Case {
        const char* stored;
        const char* name;
        bool match;
    } cases[] = {
        {"Philip R. Zimmermann <prz@acm.org>", "zimmermann", true},
        {"Philip R. Zimmermann <prz@acm.org>", "PRZ@ACM.ORG>", true},
        {"Philip R. Zimmermann <prz@acm.org>", "Philip", true},
        {"Philip R. Zimmermann <prz@acm.org>", "prz@acm.org>x", false},
        {"abc", "abcd", false},
        {"abc", "", false}, // an empty name matches nothing
        {"", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyNameMatches(c.stored, c.name, static_cast<int>(std::strlen(c.name))), c.match)
            << c.stored << " / " << c.name;
}

// Skipping in SetUp keeps the test body from running, so tests on this fixture can rely on source_
// being set.
class DatabaseKeyset : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        source_ = setUpSqliteDataSource(&why);
        if (source_.empty()) GTEST_SKIP() << why;
    }
    std::string source_;
};

TEST_F(DatabaseKeyset, ArgumentsAreCheckedInOrder) {
    int k = 0;
    const char* s = source_.c_str();
    EXPECT_EQ(cryptKeysetOpenEx(nullptr, s, 0, ARG_NONE_STRING, ARG_NONE_STRING), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptKeysetOpenEx(&k, nullptr, 0, ARG_NONE_STRING, ARG_NONE_STRING), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptKeysetOpenEx(&k, s, -1, ARG_NONE_STRING, ARG_NONE_STRING), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptKeysetOpenEx(&k, s, 8, ARG_NONE_STRING, ARG_NONE_STRING), STATUS_BAD_ARG3);
    // An absent user name or password is passed as ARG_NONE_STRING; a null pointer is refused.
    EXPECT_EQ(cryptKeysetOpenEx(&k, s, 0, nullptr, ARG_NONE_STRING), STATUS_BAD_ARG4);
    EXPECT_EQ(cryptKeysetOpenEx(&k, s, 0, ARG_NONE_STRING, nullptr), STATUS_BAD_ARG5);
    EXPECT_EQ(k, 0);
}

TEST_F(DatabaseKeyset, UnknownDataSourceDoesNotOpen) {
    int k = 0;
    EXPECT_EQ(cryptKeysetOpenEx(&k, "tessera_no_such_source", 0, ARG_NONE_STRING, ARG_NONE_STRING),
              STATUS_KEYSET_OPEN);
    EXPECT_EQ(k, 0);
    // STATUS_OK shows that the failed connection left no record in the list.
    EXPECT_EQ(closeAllKeysets(), STATUS_OK);
}

// What the driver manager's trace shows after `from`: the option/value pairs of every
// SQLSetConnectOption call, in order, and the whole text.
std::string traceSince(long from) {
    std::FILE* f = std::fopen(odbcTracePath().c_str(), "rb");
    if (f == nullptr) return {};
    std::fseek(f, from, SEEK_SET);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// A trace file that does not exist yet counts as size 0, so traceSince then reads it from the
// start.
long traceSize() {
    std::FILE* f = std::fopen(odbcTracePath().c_str(), "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fclose(f);
    return size;
}

// Turns each entry record into "option=value;", so "Option = 6" with "Value = 0" adds "6=0;". The
// offsets 9 and 8 are the lengths of the two labels.
std::string connectOptions(const std::string& trace) {
    std::string out;
    for (std::size_t at = 0;
         (at = trace.find("[SQLSetConnectOption.c]", at)) != std::string::npos;) {
        // Only the entry records carry the option; each record ends where the next one begins.
        const std::size_t end = std::min(trace.find("[ODBC]", at), trace.size());
        // These searches can run on into a later record, so a hit at or past `end` does not count.
        const std::size_t entry = trace.find("Entry:", at);
        std::size_t option = trace.find("Option = ", at);
        std::size_t value = trace.find("Value = ", at);
        // Moved on before the `continue`, or a skipped record would be found again forever.
        at = end;
        if (entry >= end || option >= end || value >= end) continue;
        auto line = [&](std::size_t p) { return trace.substr(p, trace.find('\n', p) - p); };
        out += line(option + 9) + "=" + line(value + 8) + ";";
    }
    return out;
}

// The options the connection is given, in order: read-only use unless bit value 2 is set.
TEST_F(DatabaseKeyset, OpensReadOnlyOrReadWriteAndCloses) {
    // The trace is off unless asked for: the test reads it in a fresh process that has it on.
    if (!testsupport::inFreshProcess("TESSERA_ODBC_TRACE", "1")) return;
    const std::string readOnly = "SQL_ATTR_ACCESS_MODE=1;7=1;6=0;2=1;";
    const std::string readWrite = "6=0;2=1;";
    // Bit value 2 alone decides: 3 (2+1) and 7 (4+2+1) contain it, 5 (4+1) does not.
    struct Case {
        int options;
        const std::string& expected;
    } cases[] = {{0, readOnly},
                 {1, readOnly},
                 {4, readOnly},
                 {5, readOnly},
                 {KEYSET_OPTION_READWRITE, readWrite},
                 {3, readWrite},
                 {7, readWrite}};
    for (const Case& c : cases) {
        // Taken before the open, so the text read later covers this round only.
        long from = traceSize();
        int k = 0;
        ASSERT_EQ(cryptKeysetOpenEx(&k, source_.c_str(), c.options, "keys", "pw-Zq81-secret"),
                  STATUS_OK)
            << c.options;
        KeysetRecord* record = nullptr;
        ASSERT_EQ(resolveKeyset(k, &record), STATUS_OK);
        EXPECT_EQ(record->keysetType, KEYSET_DATABASE);
        EXPECT_EQ(record->options, c.options);
        EXPECT_STREQ(record->userName, "keys");
        EXPECT_EQ(record->password, nullptr); // the copy is wiped and released after connecting
        EXPECT_NE(record->odbcStatement, nullptr);
        EXPECT_EQ(cryptKeysetClose(k), STATUS_OK);
        EXPECT_EQ(cryptKeysetClose(k), STATUS_BAD_ARG1);
        // Read after the close, so that the disconnect is in it too.
        std::string trace = traceSince(from);
        if (trace.empty()) GTEST_SKIP() << "the driver manager wrote no trace";
        EXPECT_EQ(connectOptions(trace), c.expected) << c.options;
        // Through SQLConnect, or through a connection string (which sets the busy timeout).
        EXPECT_TRUE(trace.find("User Name = [keys]") != std::string::npos ||
                    trace.find("UID=keys;") != std::string::npos);
        EXPECT_EQ(trace.find("pw-Zq81-secret"), std::string::npos);
        EXPECT_NE(trace.find("SQLDisconnect"), std::string::npos);
    }
}

// Without a key table every public-key request fails as a database error; private keys are
// never stored, so asking for one finds nothing without a query.
TEST_F(DatabaseKeyset, OpensWithoutUserNameOrPasswordAndNeedsATable) {
    int k = 0;
    ASSERT_EQ(cryptKeysetOpenEx(&k, source_.c_str(), 0, ARG_NONE_STRING, ARG_NONE_STRING),
              STATUS_OK);
    KeysetRecord* record = nullptr;
    ASSERT_EQ(resolveKeyset(k, &record), STATUS_OK);
    EXPECT_EQ(record->userName, nullptr);
    // Starts at 7 so that the check for 0 below proves the failed requests cleared it.
    int context = 7;
    EXPECT_EQ(cryptGetKeyEx(k, &context, "anyone", ARG_NONE_STRING), STATUS_ERROR);
    EXPECT_EQ(cryptGetKeyEx(k, &context, KEYSET_GET_FIRST, nullptr), STATUS_NOT_FOUND);
    EXPECT_EQ(context, 0);
    EXPECT_EQ(cryptKeysetClose(k), STATUS_OK);
}

// Database keysets are on the same list as file keysets, so the same sweep closes them.
TEST_F(DatabaseKeyset, LeftOpenIsClosedAtShutdown) {
    int k = 0;
    ASSERT_EQ(cryptKeysetOpenEx(&k, source_.c_str(), 2, ARG_NONE_STRING, ARG_NONE_STRING),
              STATUS_OK);
    EXPECT_EQ(closeAllKeysets(), STATUS_ORPHAN);
    EXPECT_EQ(cryptKeysetClose(k), STATUS_BAD_ARG1);
}

} // namespace
