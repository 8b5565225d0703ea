// random/pool.cpp: the random pool: adding, mixing, reading, the seeding rule, the slow-poll
// thread.
#include "random/random.h"

#include "hashes/hashes.h"
#include "random/random_testing.h"

#include <csignal>
#include <pthread.h>

namespace {

// Everything below is guarded by poolLock. The lock and the signal are static so that creating
// the pool cannot fail on them and a pool re-created after shut-down finds them ready.
constinit pthread_mutex_t poolLock = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t slowPollDone = PTHREAD_COND_INITIALIZER;

struct RandomState {
    std::uint8_t* pool;  // RANDOM_POOL_ALLOCATION bytes of secure memory; null while absent
    int writePos;        // next byte to add = bytes added since the last mix (0..256)
    int readPos;         // next byte to hand out (0..257); 257 forces a mix before the next
    int status;          // STATUS_NO_RANDOM until seeded, then STATUS_OK while the pool exists
    bool slowPollActive; // set before the thread starts, cleared by it before it signals
    bool threadUnjoined; // a finished or running poll thread that nobody has joined yet
    bool reseedPending;  // a forked child that has not yet stirred in fresh entropy
    pthread_t pollThread;
};
constinit RandomState state = {};

// Process-wide, surviving shut-down.
constinit long fastPollCount = 0;
constinit long slowPollsStarted = 0;
constinit pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;

constinit pthread_mutex_t testGateLock = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t testGateOpen = PTHREAD_COND_INITIALIZER;
constinit bool testGateHeld = false;

// Thirteen overlapping windows of 20 bytes, each compressed under the 64 pool bytes from its start
// (wrapping at 256), reading the windows already mixed in this pass.
void mixPool() noexcept {
    std::uint8_t* pool = state.pool;
    struct Scratch {
        ShaState sha;
        std::uint32_t w[16];
        ~Scratch() { wipe(this, sizeof *this); }
    } s;
    for (int window = 0; window < RANDOM_POOL_BYTES; window += 20) {
        for (int i = 0; i < 16; ++i) {
            const int at = window + 4 * i;
            if (at + 4 <= RANDOM_POOL_BYTES) {
                s.w[i] = load32le(pool + at);
            } else {
                std::uint8_t word[4];
                for (int j = 0; j < 4; ++j) word[j] = pool[(at + j) % RANDOM_POOL_BYTES];
                s.w[i] = load32le(word);
            }
        }
        std::uint32_t* h[5] = {&s.sha.H0, &s.sha.H1, &s.sha.H2, &s.sha.H3, &s.sha.H4};
        for (int i = 0; i < 5; ++i) *h[i] = load32le(pool + window + 4 * i);
        shaTransform(&s.sha, s.w);
        for (int i = 0; i < 5; ++i) store32le(pool + window + 4 * i, *h[i]);
        wipe(s.w, sizeof s.w);
    }
    state.writePos = 0;
    state.readPos = 0;
}

void addLocked(const std::uint8_t* data, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; ++i) {
        if (state.writePos >= RANDOM_POOL_BYTES) mixPool();
        std::uint8_t& slot = state.pool[state.writePos++];
        slot =
            static_cast<std::uint8_t>(slot + data[i]); // addition: a source cannot cancel another
    }
}

void runFastPoll() noexcept {
    fastPollSources();
    if (++fastPollCount >= 3) state.status = STATUS_OK;
}

// A child of fork holds a copy of its parent's pool; before it serves a byte it stirs in what
// differs between the two (a fast poll: its own process id and clocks) and fresh system bytes.
void reseedIfForked() noexcept {
    if (!state.reseedPending) return;
    state.reseedPending = false;
    runFastPoll();
    Wiped<32> fresh;
    addLocked(fresh.bytes, osRandomBytesNow(fresh.bytes, sizeof fresh.bytes));
}

void forkPrepare() {
    pthread_mutex_lock(&poolLock);
}
void forkParent() {
    pthread_mutex_unlock(&poolLock);
}
void forkChild() {
    // The poll thread and any waiters stayed behind in the parent.
    pthread_cond_init(&slowPollDone, nullptr);
    state.slowPollActive = false;
    state.threadUnjoined = false;
    if (state.pool != nullptr) state.reseedPending = true;
    pthread_mutex_unlock(&poolLock);
}
void registerForkHandlers() {
    pthread_atfork(forkPrepare, forkParent, forkChild);
}

class PoolLock {
  public:
    PoolLock() noexcept {
        pthread_once(&forkHandlersOnce, registerForkHandlers);
        pthread_mutex_lock(&poolLock);
    }
    ~PoolLock() { pthread_mutex_unlock(&poolLock); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
};

void waitForSlowPoll() noexcept {
    while (state.slowPollActive) pthread_cond_wait(&slowPollDone, &poolLock);
}

void holdAtTestGate() noexcept {
    pthread_mutex_lock(&testGateLock);
    while (testGateHeld) pthread_cond_wait(&testGateOpen, &testGateLock);
    pthread_mutex_unlock(&testGateLock);
}

void* slowPollThread(void*) {
    const bool completed = slowPollSources();
    holdAtTestGate();
    pthread_mutex_lock(&poolLock);
    if (completed) state.status = STATUS_OK;
    state.slowPollActive = false;
    pthread_cond_broadcast(&slowPollDone);
    pthread_mutex_unlock(&poolLock);
    return nullptr;
}

void joinFinishedPoll() noexcept {
    // Called with the lock held and no poll active: the thread has left its last locked section.
    if (!state.threadUnjoined) return;
    pthread_join(state.pollThread, nullptr);
    state.threadUnjoined = false;
}

void startSlowPoll() noexcept {
    if (state.slowPollActive) return;
    joinFinishedPoll();
    state.slowPollActive = true;
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setstacksize(&attributes, 256 * 1024);
        // The poll thread takes no signals: the host's handlers stay on the host's threads.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        started = pthread_create(&state.pollThread, &attributes, slowPollThread, nullptr) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        state.slowPollActive = false;
        return;
    }
    state.threadUnjoined = true;
    ++slowPollsStarted;
}

[[nodiscard]] int createPoolLocked() noexcept {
    if (state.pool != nullptr) return STATUS_OK;
    void* p = nullptr;
    if (int status = secureAlloc(&p, RANDOM_POOL_ALLOCATION); status < 0) return status;
    state.pool = static_cast<std::uint8_t*>(p);
    state.writePos = state.readPos = 0;
    state.status = STATUS_NO_RANDOM;
    state.reseedPending = false;
    return STATUS_OK;
}

} // namespace

void addPoolBytes(const void* data, std::size_t length) noexcept {
    addLocked(static_cast<const std::uint8_t*>(data), length);
}

void addPoolRecord(const void* data, std::size_t length) noexcept {
    PoolLock lock;
    if (state.pool != nullptr) addLocked(static_cast<const std::uint8_t*>(data), length);
}

extern "C" int cryptAddRandom(const void* buffer, int length) noexcept {
    if (buffer != nullptr && length <= 0) return STATUS_BAD_ARG2;
    if (buffer == nullptr && length != -1 && length != -2) return STATUS_BAD_ARG1;
    PoolLock lock;
    if (int status = createPoolLocked(); status < 0) return status;
    if (buffer != nullptr) {
        addLocked(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(length));
        state.status = STATUS_OK;
    } else if (length == -1) {
        runFastPoll();
    } else {
        startSlowPoll();
    }
    return STATUS_OK;
}

extern "C" int getRandomByte(void) noexcept {
    PoolLock lock;
    waitForSlowPoll();
    if (state.pool == nullptr) {
        if (int status = createPoolLocked(); status < 0) return status;
        startSlowPoll();
    }
    if (state.status < 0) return state.status;
    reseedIfForked();
    if (state.writePos != 0 || state.readPos > RANDOM_POOL_BYTES) mixPool();
    return state.pool[state.readPos++];
}

extern "C" int randomFlush(void) noexcept {
    PoolLock lock;
    waitForSlowPoll();
    return STATUS_OK;
}

int drawKeyMaterial(std::uint8_t* out, int length) noexcept {
    if (length < 0 || length > RANDOM_MAX_DRAW_BYTES) return STATUS_BAD_ARG2;
    PoolLock lock;
    if (state.pool == nullptr) {
        if (int status = createPoolLocked(); status < 0) return status;
        startSlowPoll();
    }
    waitForSlowPoll();
    if (state.status < 0) return state.status;
    reseedIfForked();
    runFastPoll();
    mixPool();
    std::memcpy(out, state.pool, static_cast<std::size_t>(length));
    state.readPos = RANDOM_POOL_BYTES + 1; // these bytes are never served again
    return STATUS_OK;
}

int endRandom() noexcept {
    PoolLock lock;
    waitForSlowPoll();
    joinFinishedPoll();
    if (state.pool == nullptr) return STATUS_OK;
    void* p = state.pool;
    secureFree(&p);
    state.pool = nullptr;
    state.writePos = state.readPos = 0;
    state.status = STATUS_NO_RANDOM;
    state.reseedPending = false;
    return STATUS_OK;
}

void randomTestView(RandomPoolView* out) noexcept {
    PoolLock lock;
    std::memset(out, 0, sizeof *out);
    out->exists = state.pool != nullptr;
    out->writePos = state.writePos;
    out->readPos = state.readPos;
    out->status = state.status;
    out->slowPollActive = state.slowPollActive;
    out->reseedPending = state.reseedPending;
    out->fastPollCount = fastPollCount;
    out->slowPollsStarted = slowPollsStarted;
    if (state.pool != nullptr) std::memcpy(out->bytes, state.pool, RANDOM_POOL_ALLOCATION);
}

void randomTestMix() noexcept {
    PoolLock lock;
    if (state.pool != nullptr) mixPool();
}

void randomTestSetFastPollCount(long count) noexcept {
    PoolLock lock;
    fastPollCount = count;
}

void randomTestHoldSlowPoll(bool hold) noexcept {
    pthread_mutex_lock(&testGateLock);
    testGateHeld = hold;
    if (!hold) pthread_cond_broadcast(&testGateOpen);
    pthread_mutex_unlock(&testGateLock);
}
