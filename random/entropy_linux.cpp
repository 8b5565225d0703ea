// random/entropy_linux.cpp: the Linux entropy sources of the random pool's fast and slow polls.
#include "random/random.h"

#include "random/random_testing.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace {

// Gathers unpredictable input from Linux for the random pool and hands raw system bytes to the
// pool and the nonce generator. The fast poll runs with the pool lock already held and adds cheap
// process, clock and usage values straight to the pool. The slow poll runs on its own thread
// without that lock, because addPoolRecord takes it for each record. Its return value counts
// system bytes alone, and that count is what lets the caller mark the pool seeded.
constinit std::atomic<bool> osSourceAvailable{true}; // a test switch

// Set by the first fast poll; polls run under the pool lock or, for key draws, before it.
constinit std::atomic<bool> startupInfoAdded{false};

// Where neither architecture branch applies the result is a constant 0, so the fast poll then
// relies on its clocks for timing.
std::uint64_t cycleCounter() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#elif defined(__aarch64__)
    std::uint64_t v;
    asm volatile("mrs %0, cntvct_el0" : "=r"(v));
    return v;
#else
    return 0;
#endif
}

void addClock(clockid_t clock) noexcept {
    timespec t{};
    if (clock_gettime(clock, &t) == 0) {
        addPoolValue64(static_cast<std::uint64_t>(t.tv_sec));
        addPoolValue32(static_cast<std::uint32_t>(t.tv_nsec));
    }
}

// The fields of a resource-usage record that move; the rest are zero on Linux.
void addUsage(int who) noexcept {
    rusage u{};
    if (getrusage(who, &u) != 0) return;
    // The cast keeps the low 32 bits, which are the ones that change between polls.
    for (long v : {u.ru_utime.tv_sec, u.ru_utime.tv_usec, u.ru_stime.tv_sec, u.ru_stime.tv_usec})
        addPoolValue32(static_cast<std::uint32_t>(v));
    for (long v : {u.ru_maxrss, u.ru_minflt, u.ru_majflt, u.ru_inblock, u.ru_oublock, u.ru_nvcsw,
                   u.ru_nivcsw})
        addPoolValue32(static_cast<std::uint32_t>(v));
}

// Once per process: the kernel's sixteen start-up random bytes and the layout chosen at load.
void addStartupInfo() noexcept {
    if (const auto* atRandom = reinterpret_cast<const std::uint8_t*>(getauxval(AT_RANDOM)))
        addPoolBytes(atRandom, 16);
    addPoolValue64(getauxval(AT_SYSINFO_EHDR));
    addPoolValue64(getauxval(AT_PHDR));
    addPoolValue64(reinterpret_cast<std::uintptr_t>(&startupInfoAdded));
    startupInfoAdded.store(true, std::memory_order_relaxed);
}

// Reads a system table in chunks, each added as one record; returns whether anything was read.
bool addFile(const char* path) noexcept {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    Wiped<4096> chunk;
    bool any = false;
    // The cap is tested before each read, so a table that keeps producing data stops after 64 full
    // chunks of 4096 bytes. Short reads can carry the total past the cap by less than one chunk.
    for (std::size_t total = 0; total < 256 * 1024;) {
        const ssize_t n = read(fd, chunk.bytes, sizeof chunk.bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        addPoolRecord(chunk.bytes, static_cast<std::size_t>(n));
        total += static_cast<std::size_t>(n);
        any = true;
    }
    close(fd);
    return any;
}

std::size_t readUrandom(std::uint8_t* out, std::size_t length) noexcept {
    if (!osSourceAvailable.load(std::memory_order_relaxed)) return 0;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = read(fd, out + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return got;
}

} // namespace

// Tries without blocking first, and waits only if bytes are still lacking. The result may still be
// short, so callers must compare it with length, as the nonce generator does for its 48 bytes.
std::size_t osRandomBytesWaiting(std::uint8_t* out, std::size_t length) noexcept {
    std::size_t got = osRandomBytesNow(out, length);
    if (got == length || !osSourceAvailable.load(std::memory_order_relaxed)) return got;
    const int fd = open("/dev/random", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        pollfd p = {fd, POLLIN, 0};
        (void)poll(&p, 1, 2000); // readable once the kernel's generator is seeded
        close(fd);
    }
    // The outcome of the wait is not examined: this second try fills only the remainder, and its
    // count shows whether the source became ready.
    got += osRandomBytesNow(out + got, length - got);
    return got;
}

void randomTestSetOsSource(bool available) noexcept {
    osSourceAvailable.store(available, std::memory_order_relaxed);
}

// Never waits for the kernel's generator, so it can run under the pool lock. Only the first
// returned-count bytes of out are filled.
std::size_t osRandomBytesNow(std::uint8_t* out, std::size_t length) noexcept {
    if (!osSourceAvailable.load(std::memory_order_relaxed)) return 0;
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = getrandom(out + got, length - got, GRND_NONBLOCK);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == ENOSYS) {
            return got + readUrandom(out + got, length - got); // kernels before 3.17
        } else {
            break; // EAGAIN: not initialised yet
        }
    }
    return got;
}

void fastPollSources(bool processTotals) noexcept {
    addPoolValue32(static_cast<std::uint32_t>(getpid()));
    addPoolValue32(static_cast<std::uint32_t>(gettid()));
    addPoolValue64(static_cast<std::uint64_t>(pthread_self()));
    addPoolValue64(cycleCounter());
    for (clockid_t clock : {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME,
                            CLOCK_THREAD_CPUTIME_ID})
        addClock(clock);
    addUsage(RUSAGE_THREAD);
    // The process's totals are sums over its threads, each read under that thread's run-queue
    // lock: they cost a call from every thread of a busy process a lock on every CPU it runs on.
    if (processTotals) {
        addClock(CLOCK_PROCESS_CPUTIME_ID);
        addUsage(RUSAGE_SELF);
    }
    int local = 0;
    addPoolValue64(reinterpret_cast<std::uintptr_t>(&local)); // this thread's stack
    if (!startupInfoAdded.load(std::memory_order_relaxed)) addStartupInfo();
    addPoolValue64(cycleCounter()); // the poll's own duration varies too
}

std::size_t slowPollSources() noexcept {
    std::size_t fromSystem = 0;
    {
        Wiped<64> system;
        fromSystem = osRandomBytesWaiting(system.bytes, sizeof system.bytes);
        if (fromSystem > 0) addPoolRecord(system.bytes, fromSystem);
    }
    static constexpr const char* tables[] = {
        "/proc/stat",       "/proc/meminfo",   "/proc/diskstats",   "/proc/net/dev",
        "/proc/interrupts", "/proc/softirqs",  "/proc/vmstat",      "/proc/loadavg",
        "/proc/net/snmp",   "/proc/self/stat", "/proc/self/status", "/proc/self/io"};
    // A table that is absent or unreadable is simply skipped, and what the tables add is left out
    // of the returned count.
    for (const char* table : tables) (void)addFile(table);
    return fromSystem;
}

namespace {

// One page the kernel empties in every child made without a shared address space (fork, or a
// raw clone that runs no atfork handler): a slot byte still set means the same process. Where
// the kernel has no MADV_WIPEONFORK (before 4.14), the process id is compared instead.
constexpr int kProcessSlots = RANDOM_SLOT_KEY + RANDOM_KEY_SLOTS;
struct ProcessMarks {
    volatile std::uint8_t* page = nullptr; // null: compare process ids
    pid_t owner[kProcessSlots] = {};
};

ProcessMarks makeProcessMarks() noexcept {
    ProcessMarks m;
    const long pageSize = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, static_cast<std::size_t>(pageSize), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return m;
    if (madvise(p, static_cast<std::size_t>(pageSize), MADV_WIPEONFORK) != 0) {
        (void)munmap(p, static_cast<std::size_t>(pageSize));
        return m;
    }
    m.page = static_cast<volatile std::uint8_t*>(p);
    return m;
}

ProcessMarks& processMarks() noexcept {
    static ProcessMarks marks = makeProcessMarks();
    return marks;
}

constinit std::atomic<bool> processIdsOnly{false}; // a test switch

} // namespace

bool processChanged(int slot) noexcept {
    ProcessMarks& m = processMarks();
    if (m.page != nullptr && !processIdsOnly.load(std::memory_order_relaxed)) {
        if (m.page[slot] != 0) return false;
        m.page[slot] = 1;
        return true;
    }
    const pid_t self = getpid(); // never cached by the C library: right after a raw clone too
    if (m.owner[slot] == self) return false;
    m.owner[slot] = self;
    return true;
}

bool randomTestCompareProcessIds(bool compare) noexcept {
    // The slots stay this process's across the switch: a change of method is no new process.
    for (pid_t& owner : processMarks().owner) owner = getpid();
    processIdsOnly.store(compare, std::memory_order_relaxed);
    return processMarks().page != nullptr;
}
