// random/pool.cpp: the random pool: adding, mixing, the seeding rule, the slow-poll thread, and
// the output generator that stands between the pool and every random byte handed out.
//
// The pool accumulates entropy (sources add, the SHA mixing stirs) but its bytes never leave it.
// Output comes from an HMAC_DRBG over SHA-256 seeded with 32 fresh bytes of the operating
// system's source followed by the whole pool, after which the pool is mixed again; it is
// reseeded so after every 2^20 bytes it hands out and in every child process (made by fork or
// by a raw clone). Its outputs are HMAC values, so they reveal nothing of the pool or of the
// generator's state, and the state is updated after every request, so a later compromise does
// not give earlier outputs.
// getRandomByte and key generation take their bytes from a block drawn in one request (each byte
// wiped as it goes out, so none is handed out twice). The pool counts as seeded only once the
// operating system's source has put RANDOM_OS_SEED_BYTES into it: clocks, fast polls, system tables
// and caller data add to it but never make it seeded.
#include "random/random.h"

#include "hashes/hashes.h"
#include "random/random_testing.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <pthread.h>

namespace {

// Everything below is guarded by poolLock. The lock and the signal are static so that creating
// the pool cannot fail on them and a pool re-created after shut-down finds them ready. Its
// sections are a few hundred nanoseconds: a waiter spins a little before it sleeps, as a plain
// mutex's went to the futex at once, and threads drawing keys spent most of their time there.
constinit pthread_mutex_t poolLock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
constinit pthread_cond_t slowPollDone = PTHREAD_COND_INITIALIZER;

struct RandomState {
    std::uint8_t* pool; // RANDOM_POOL_ALLOCATION bytes of secure memory; null while absent
    int writePos;       // next byte to add = bytes added since the last mix (0..256)
    int readPos;        // kept at 0: pool bytes are never handed out
    int status;         // STATUS_NO_RANDOM until seeded, then STATUS_OK while the pool exists
    long osBytes;       // bytes from the operating system's source added to this pool
    struct Generator* generator;                     // secure memory, made with the pool
    std::atomic<struct KeyGenerator*> keyGenerators; // RANDOM_KEY_SLOTS of them, made with it
    bool slowPollActive; // set before the thread starts, cleared by it before it signals
    bool threadUnjoined; // a finished or running poll thread that nobody has joined yet
    bool reseedPending;  // a forked child that has not yet stirred in fresh entropy
    pthread_t pollThread;
};
constinit RandomState state = {};

constexpr int kOutputBlock = RANDOM_OUTPUT_BLOCK; // getRandomByte's bytes per generator request
struct Generator {
    RandomDrbg drbg;
    std::uint8_t block[kOutputBlock];
    int served; // bytes of block already handed out (and wiped)
};

// Key draws come from generators of their own, one per thread up to RANDOM_KEY_SLOTS (given out
// in turn at a thread's first draw), each with its own lock and output block: a key draw takes
// the pool lock only to seed its generator. Each is seeded as the pool's output generator is
// (fresh system bytes, then the whole pool, then the pool is mixed) when first used in a pool,
// after 2^20 bytes, after a slow poll it waited for and in every new process; the fast poll of
// every draw goes into its next block's request. Generators live in secure memory, freed with
// the pool; keySlots[i].lock guards generator i, and is taken before the pool lock.
struct KeyGenerator {
    RandomDrbg drbg;
    std::uint8_t block[kOutputBlock];
    int served;             // bytes of block already handed out (and wiped)
    std::uint8_t polls[32]; // the draws' poll digests since the last request, added bytewise
    std::uint64_t epoch;    // the pool's epoch when seeded
};
struct alignas(64) KeySlot {
    std::mutex lock;
};
constinit KeySlot keySlots[RANDOM_KEY_SLOTS] = {};
constinit std::atomic<unsigned> keySlotsGiven{0};
constinit thread_local int keySlotIndex = -1;
// Counts pools, shut-downs and new processes: a generator seeded in another epoch is reseeded.
constinit std::atomic<std::uint64_t> poolEpoch{1};
constinit std::atomic<bool> slowPollRunning{false}; // state.slowPollActive, readable unlocked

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
    ++fastPollCount;
}

// A key draw's fast poll is read before the lock is taken, condensed to a SHA-256 digest there,
// and the digest added under the lock. Run under the lock, its system calls and the pool mixing
// that its couple of hundred bytes brought on nearly every time held the lock every thread
// drawing a key waits for, which stopped key generation from scaling past a few threads.
struct PollRecord {
    std::uint8_t bytes[512]; // a poll is a few hundred bytes; anything beyond is dropped
    std::size_t used;
    std::uint8_t digest[32];
    bool hashed;
    ~PollRecord() { wipe(this, sizeof *this); }
};
constinit thread_local PollRecord* collecting = nullptr; // set while this thread collects

void collectFastPoll(PollRecord* record) noexcept {
    record->used = 0;
    collecting = record;
    fastPollSources(/*processTotals=*/false);
    collecting = nullptr;
    HashFunction sha256 = nullptr;
    record->hashed = getHashParameters(ALGO_SHA256, &sha256, nullptr, nullptr, nullptr);
    if (record->hashed)
        sha256(nullptr, record->digest, record->bytes, static_cast<int>(record->used), HASH_ALL);
}

void addCollectedPollLocked(const PollRecord& record) noexcept {
    if (record.hashed)
        addLocked(record.digest, sizeof record.digest);
    else // SHA-256 is always linked; should it not be, the record goes in whole
        addLocked(record.bytes, record.used);
    ++fastPollCount;
}

// Up to `length` bytes of the operating system's source into the pool; only these seed it.
void addOsBytesLocked(std::size_t length) noexcept {
    Wiped<64> fresh;
    const std::size_t n = osRandomBytesNow(fresh.bytes, length < 64 ? length : 64);
    addLocked(fresh.bytes, n);
    state.osBytes += static_cast<long>(n);
    if (state.osBytes >= RANDOM_OS_SEED_BYTES) state.status = STATUS_OK;
}

// (Re)seeds the output generator: fresh system bytes, then the whole pool; then the pool is
// mixed so that what seeded the generator is no longer in it. Any block drawn before is dropped.
void seedGeneratorLocked() noexcept {
    struct Material {
        std::uint8_t bytes[32 + RANDOM_POOL_BYTES];
        ~Material() { wipe(bytes, sizeof bytes); }
    } m;
    const std::size_t fresh = osRandomBytesNow(m.bytes, 32);
    std::memmove(m.bytes + fresh, state.pool, RANDOM_POOL_BYTES);
    Generator* g = state.generator;
    drbgSeed(&g->drbg, m.bytes, static_cast<int>(fresh + RANDOM_POOL_BYTES));
    mixPool();
    wipe(g->block, sizeof g->block);
    g->served = kOutputBlock;
}

// length bytes from the generator, seeding it first when it is new or due.
void generateLocked(std::uint8_t* out, std::size_t length) noexcept {
    Generator* g = state.generator;
    if (!g->drbg.ready || g->drbg.generated >= RANDOM_RESEED_BYTES) seedGeneratorLocked();
    drbgGenerate(&g->drbg, out, length);
}

// Bytes from the current output block, drawing a new one when it runs out; each byte is wiped
// from the block as it goes out, so none is handed out twice.
void takeLocked(std::uint8_t* out, std::size_t length) noexcept {
    Generator* g = state.generator;
    while (length > 0) {
        if (g->served >= kOutputBlock) {
            generateLocked(g->block, kOutputBlock);
            g->served = 0;
        }
        const std::size_t left = static_cast<std::size_t>(kOutputBlock - g->served);
        const std::size_t n = length < left ? length : left;
        std::memcpy(out, g->block + g->served, n);
        wipe(g->block + g->served, n);
        g->served += static_cast<int>(n);
        out += n;
        length -= n;
    }
}

// A child of fork or clone holds a copy of its parent's pool and generator; before it serves a
// byte it stirs in what differs between the two (a fast poll: its own process id and clocks)
// and fresh system bytes, and reseeds the generator, dropping the parent's unserved block.
void reseedIfForked() noexcept {
    if (!state.reseedPending) return;
    state.reseedPending = false;
    runFastPoll();
    addOsBytesLocked(32);
    seedGeneratorLocked();
}

void forkPrepare() {
    for (KeySlot& k : keySlots) k.lock.lock();
    pthread_mutex_lock(&poolLock);
}
void forkParent() {
    pthread_mutex_unlock(&poolLock);
    for (KeySlot& k : keySlots) k.lock.unlock();
}
// In a new process: the poll thread and any waiters stayed behind in the parent.
void forgetParentLocked() noexcept {
    pthread_cond_init(&slowPollDone, nullptr);
    state.slowPollActive = false;
    slowPollRunning.store(false);
    state.threadUnjoined = false;
    if (state.pool != nullptr) state.reseedPending = true;
}
void forkChild() {
    forgetParentLocked();
    poolEpoch.fetch_add(1); // the parent's key generators are the parent's
    pthread_mutex_unlock(&poolLock);
    for (KeySlot& k : keySlots) k.lock.unlock();
}
void registerForkHandlers() {
    pthread_atfork(forkPrepare, forkParent, forkChild);
}

class PoolLock {
  public:
    PoolLock() noexcept {
        pthread_once(&forkHandlersOnce, registerForkHandlers);
        pthread_mutex_lock(&poolLock);
        // A child of a raw clone runs no atfork handler: it is recognised here, before any wait
        // for a poll thread it does not have and before any byte of its parent's state.
        if (processChanged(RANDOM_SLOT_POOL)) {
            forgetParentLocked();
            poolEpoch.fetch_add(1);
        }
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
    const std::size_t fromSystem = slowPollSources();
    holdAtTestGate();
    pthread_mutex_lock(&poolLock);
    if (state.pool != nullptr) {
        state.osBytes += static_cast<long>(fromSystem);
        if (state.osBytes >= RANDOM_OS_SEED_BYTES) state.status = STATUS_OK;
    }
    state.slowPollActive = false;
    slowPollRunning.store(false);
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
    slowPollRunning.store(true);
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
        slowPollRunning.store(false);
        return;
    }
    state.threadUnjoined = true;
    ++slowPollsStarted;
}

// A new pool takes its first system bytes at once, so it is usable without waiting for the
// background poll wherever the system's source is ready.
[[nodiscard]] int createPoolLocked() noexcept {
    if (state.pool != nullptr) return STATUS_OK;
    void* p = nullptr;
    if (int status = secureAlloc(&p, RANDOM_POOL_ALLOCATION); status < 0) return status;
    Generator* g = nullptr;
    if (int status = secureAllocT(&g); status < 0) {
        secureFree(&p);
        return status;
    }
    KeyGenerator* keys = nullptr;
    if (int status = secureAllocT(&keys, sizeof(KeyGenerator) * RANDOM_KEY_SLOTS); status < 0) {
        secureFreeT(&g);
        secureFree(&p);
        return status;
    }
    g->served = kOutputBlock;
    for (int i = 0; i < RANDOM_KEY_SLOTS; ++i) keys[i].served = kOutputBlock; // epoch 0: unseeded
    state.pool = static_cast<std::uint8_t*>(p);
    state.generator = g;
    state.keyGenerators.store(keys);
    poolEpoch.fetch_add(1);
    state.writePos = state.readPos = 0;
    state.status = STATUS_NO_RANDOM;
    state.osBytes = 0;
    state.reseedPending = false;
    addOsBytesLocked(RANDOM_OS_SEED_BYTES);
    return STATUS_OK;
}

} // namespace

void addPoolBytes(const void* data, std::size_t length) noexcept {
    if (PollRecord* r = collecting; r != nullptr) {
        const std::size_t room = sizeof r->bytes - r->used;
        const std::size_t n = length < room ? length : room;
        std::memcpy(r->bytes + r->used, data, n);
        r->used += n;
        return;
    }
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
        // Mixed in, but never a seed on its own: the caller's bytes may be all anyone has.
        addLocked(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(length));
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
    Generator* g = state.generator;
    if (g->served >= kOutputBlock) { // the one-byte path of takeLocked, without its loop
        generateLocked(g->block, kOutputBlock);
        g->served = 0;
    }
    const int b = g->block[g->served];
    g->block[g->served++] = 0; // the block outlives the call: this store stays
    return b;
}

extern "C" int randomFlush(void) noexcept {
    PoolLock lock;
    waitForSlowPoll();
    return STATUS_OK;
}

namespace {

int drawLocked(std::uint8_t* out, std::size_t length, const PollRecord* poll) noexcept {
    if (state.pool == nullptr) {
        if (int status = createPoolLocked(); status < 0) return status;
        startSlowPoll();
    }
    waitForSlowPoll();
    if (state.status < 0) return state.status;
    reseedIfForked();
    if (poll != nullptr) addCollectedPollLocked(*poll);
    takeLocked(out, length);
    return STATUS_OK;
}

} // namespace

namespace {

int thisThreadsKeySlot() noexcept {
    if (keySlotIndex < 0)
        keySlotIndex = static_cast<int>(keySlotsGiven.fetch_add(1, std::memory_order_relaxed) %
                                        RANDOM_KEY_SLOTS);
    return keySlotIndex;
}

// Seeds a key generator under both locks, with the pool ready: what seeds the output generator,
// and this draw's poll (which also goes into the pool, as every seeding draw's does).
void seedKeyGeneratorLocked(KeyGenerator* k, const PollRecord& poll) noexcept {
    addCollectedPollLocked(poll);
    struct Material {
        std::uint8_t bytes[32 + RANDOM_POOL_BYTES];
        ~Material() { wipe(bytes, sizeof bytes); }
    } m;
    const std::size_t fresh = osRandomBytesNow(m.bytes, 32);
    std::memmove(m.bytes + fresh, state.pool, RANDOM_POOL_BYTES);
    drbgClear(&k->drbg);
    drbgSeed(&k->drbg, m.bytes, static_cast<int>(fresh + RANDOM_POOL_BYTES));
    mixPool();
    wipe(k->block, sizeof k->block);
    wipe(k->polls, sizeof k->polls);
    k->served = kOutputBlock;
    k->epoch = poolEpoch.load();
}

// Bytes from a key generator's block, a new block (with the polls since the last one as
// additional input) when it runs out; each byte wiped from the block as it goes out.
void takeFromKeyGenerator(KeyGenerator* k, std::uint8_t* out, std::size_t length) noexcept {
    while (length > 0) {
        if (k->served >= kOutputBlock) {
            drbgGenerate(&k->drbg, k->block, kOutputBlock, k->polls, sizeof k->polls);
            wipe(k->polls, sizeof k->polls);
            k->served = 0;
        }
        const std::size_t left = static_cast<std::size_t>(kOutputBlock - k->served);
        const std::size_t n = length < left ? length : left;
        std::memcpy(out, k->block + k->served, n);
        wipe(k->block + k->served, n);
        k->served += static_cast<int>(n);
        out += n;
        length -= n;
    }
}

} // namespace

int drawKeyMaterial(std::uint8_t* out, int length) noexcept {
    if (length < 0 || length > RANDOM_MAX_DRAW_BYTES) return STATUS_BAD_ARG2;
    PollRecord poll;
    collectFastPoll(&poll);
    const int slot = thisThreadsKeySlot();
    std::lock_guard guard(keySlots[slot].lock);
    // A child of a raw clone runs no atfork handler: its copy of the parent's generator is
    // recognised by the slot's own mark.
    const bool newProcess = processChanged(RANDOM_SLOT_KEY + slot);
    // The generators are freed only under every slot's lock: this one holds while it is held.
    KeyGenerator* keys = state.keyGenerators.load(std::memory_order_acquire);
    KeyGenerator* k = keys == nullptr ? nullptr : &keys[slot];
    if (k == nullptr || newProcess || slowPollRunning.load() || !k->drbg.ready ||
        k->epoch != poolEpoch.load() || k->drbg.generated >= RANDOM_RESEED_BYTES) {
        PoolLock lock;
        if (state.pool == nullptr) {
            if (int status = createPoolLocked(); status < 0) return status;
            startSlowPoll();
        }
        waitForSlowPoll();
        if (state.status < 0) return state.status;
        reseedIfForked();
        k = &state.keyGenerators.load()[slot];
        seedKeyGeneratorLocked(k, poll);
    } else if (poll.hashed) {
        for (std::size_t i = 0; i < sizeof k->polls; ++i)
            k->polls[i] = static_cast<std::uint8_t>(k->polls[i] + poll.digest[i]);
    }
    takeFromKeyGenerator(k, out, static_cast<std::size_t>(length));
    return STATUS_OK;
}

int drawKeyPairBytes(std::uint8_t* out, int length) noexcept {
    if (length < 0) return STATUS_BAD_ARG2;
    PoolLock lock;
    return drawLocked(out, static_cast<std::size_t>(length), nullptr);
}

int endRandom() noexcept {
    struct AllSlots { // before the pool lock, as every key draw takes them
        AllSlots() {
            for (KeySlot& k : keySlots) k.lock.lock();
        }
        ~AllSlots() {
            for (KeySlot& k : keySlots) k.lock.unlock();
        }
    } slots;
    PoolLock lock;
    waitForSlowPoll();
    joinFinishedPoll();
    if (state.pool == nullptr) return STATUS_OK;
    void* p = state.pool;
    secureFree(&p);
    secureFreeT(&state.generator); // wiped with the block
    KeyGenerator* keys = state.keyGenerators.exchange(nullptr);
    secureFreeT(&keys); // wiped, blocks and states
    poolEpoch.fetch_add(1);
    state.pool = nullptr;
    state.writePos = state.readPos = 0;
    state.status = STATUS_NO_RANDOM;
    state.osBytes = 0;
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
    out->osBytes = state.osBytes;
    if (state.generator != nullptr) {
        out->generatorReady = state.generator->drbg.ready;
        out->generated = state.generator->drbg.generated;
        out->served = state.generator->served;
        std::memcpy(out->block, state.generator->block, sizeof out->block);
    }
    if (state.pool != nullptr) std::memcpy(out->bytes, state.pool, RANDOM_POOL_ALLOCATION);
}

std::uint64_t randomTestKeyGenerated() noexcept {
    const int slot = thisThreadsKeySlot();
    std::lock_guard guard(keySlots[slot].lock);
    KeyGenerator* keys = state.keyGenerators.load();
    return keys == nullptr ? 0 : keys[slot].drbg.generated;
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
