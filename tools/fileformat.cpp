// tools/fileformat.cpp: the encrypted file format, version 2 (docs/format.md), and the reader
// of the first format, which carried no integrity protection.
//
// A random file key K (an AES-256 key, used only as a pseudorandom function) is wrapped for each
// recipient; from it come the MAC key and, per segment of 2^30 bytes, the payload cipher's key
// and IV. The header is authenticated by a tag, and every chunk by a tag over the header's tag,
// its index, a last-chunk flag and its ciphertext, so that chunks can be neither moved, dropped,
// repeated nor cut off unseen. Worker threads make the tags while the main thread runs the
// cipher, whose chaining runs across the chunks of a segment; when decrypting, they check the
// tags and, in the modes whose chunks decrypt independently, decrypt as well.
#include "fileformat.h"
#include "fileformat_testing.h"

#include "tessera.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

namespace fileformat {

namespace testing {
// Writes an encrypted stream and supplies the sources, sinks and key helpers around it.
// encryptStream settles the cipher with describeCipher, makes a carrier context for the file key,
// and has writeHeader wrap that key for each recipient. The header and its tag go out before any
// chunk, since each chunk's tag covers the header's. From then on the calling thread reads and
// encrypts into frames, while EncryptJob tags them and writes them in order. Helpers that call the
// library pass its status up, and the outer functions turn it into an Outcome with statusWords.
int segmentLog2 = 30; // no cipher key sees more than 2^30 bytes
} // namespace testing

namespace {

constexpr unsigned char kMagic[7] = {'t', 'e', 's', 's', 'e', 'r', 'a'};
constexpr unsigned char kVersion = 2;
constexpr int kCarrier = ALGO_AES, kCarrierMode = MODE_ECB, kCarrierKey = 32;
constexpr int kKekAlgorithm = ALGO_AES, kKekMode = MODE_CBC, kKekKey = 32;
constexpr int kMinChunkLog2 = 10, kMaxChunkLog2 = 20;
constexpr std::size_t kTag = 32, kSaltLength = 32, kMinSalt = 16, kMaxSalt = 64;
constexpr std::size_t kMaxRecipients = 32, kMaxObject = 4096;
constexpr unsigned char kKindPass = 1, kKindPublicKey = 2;
constexpr unsigned char kLabelMac = 1, kLabelKey = 2, kLabelIv = 3;

// The library allows no two threads to create or destroy contexts at once.
std::mutex libraryLock;

// strerror as it reads inside a message: "no space left on device".
std::string errorWords(int error) {
    // An error number of 0 would read as success inside a failure message, so it becomes EIO.
    std::string s = std::strerror(error != 0 ? error : EIO);
    // Only a capital followed by something other than a capital is lowered, so a message that
    // opens with an acronym keeps it.
    if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// explicit_bzero is used because a plain memset of memory that is not read again may be optimised
// away.
void wipe(void* p, std::size_t n) {
    if (n != 0) explicit_bzero(p, n);
}

class Handle {
    int h_ = 0;

  public:
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h_ == 0) return;
        std::lock_guard<std::mutex> lock(libraryLock);
        (void)cryptDestroyContext(h_);
        h_ = 0;
    }
    int* out() {
        reset();
        return &h_;
    }
    int get() const { return h_; }
};

// Whatever the handle held is let go first, so a failed creation does not leave the old context in
// it.
int create(Handle* h, int algorithm, int mode) {
    h->reset();
    std::lock_guard<std::mutex> lock(libraryLock);
    return cryptCreateContextEx(h->out(), algorithm, mode, ARG_NO_PARAMETER);
}

int load(int h, const unsigned char* key, std::size_t n) {
    return cryptLoadContext(h, key, static_cast<int>(n));
}

// High byte first, and bits above the low 16 are dropped: 0x0102 is stored as 1, 2.
void put16(Bytes* b, unsigned v) {
    b->push_back(static_cast<unsigned char>(v >> 8));
    b->push_back(static_cast<unsigned char>(v));
}
void put32(Bytes* b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<unsigned char>(v >> s));
}

// These modes work on whole blocks, so their last chunk is padded; in the others the ciphertext is
// as long as the plaintext.
bool blockMode(int mode) {
    return mode == MODE_ECB || mode == MODE_CBC || mode == MODE_PCBC;
}
// Modes not listed here get an IV length of 0 in describeCipher.
bool hasIv(int mode) {
    return mode == MODE_CBC || mode == MODE_CFB || mode == MODE_OFB || mode == MODE_PCBC;
}

Outcome failure(int code, std::string message) {
    Outcome o;
    o.exitCode = code;
    o.message = std::move(message);
    return o;
}

// Several statuses share one phrase, so the text alone does not tell them apart: a failed
// self-test reads the same as a missing algorithm.
const char* statusWords(int status) {
    switch (status) {
    case STATUS_NO_MEMORY:
    case STATUS_NO_LOCK:
        return "out of memory";
    case STATUS_NO_RANDOM:
        return "the random pool is not seeded";
    case STATUS_NO_ALGO:
    case STATUS_NO_MODE:
    case STATUS_SELFTEST:
        return "the algorithm is not available";
    case STATUS_WRONG_KEY:
        return "wrong key or pass phrase";
    case STATUS_BAD_DATA:
        return "malformed data";
    case STATUS_NOT_FOUND:
        return "no matching key was found";
    default:
        return "the library refused the operation";
    }
}

// The keys of one file, derived from the file key.
class FileKeys {
    int carrier_;

  public:
    explicit FileKeys(int carrier) : carrier_(carrier) {}
    // n bytes of E_K(label || j || 0^6 || index) for j = 0, 1, ...
    int derive(unsigned char label, std::uint64_t index, unsigned char* out, std::size_t n) const {
        constexpr std::size_t kMaxBlocks = 4;
        unsigned char blocks[16 * kMaxBlocks] = {};
        const std::size_t count = (n + 15) / 16;
        if (count > kMaxBlocks) return STATUS_BAD_ARG3;
        for (std::size_t j = 0; j < count && j < kMaxBlocks; ++j) {
            unsigned char* b = blocks + 16 * j;
            b[0] = label;
            b[1] = static_cast<unsigned char>(j);
            for (int i = 0; i < 8; ++i)
                b[8 + i] = static_cast<unsigned char>(index >> (56 - 8 * i));
        }
        int status = cryptEncrypt(carrier_, blocks, static_cast<int>(count * 16));
        if (status == STATUS_OK) std::memcpy(out, blocks, n);
        wipe(blocks, sizeof blocks);
        return status;
    }
};

// HMAC-SHA-256 of a chunk: header tag, 8-byte index, last flag, ciphertext.
int chunkTag(int mac, const unsigned char* macKey, const unsigned char* headerTag,
             std::uint64_t index, bool last, const unsigned char* data, std::size_t n,
             unsigned char* tag) {
    unsigned char prefix[kTag + 9];
    std::memcpy(prefix, headerTag, kTag);
    for (int i = 0; i < 8; ++i)
        prefix[kTag + i] = static_cast<unsigned char>(index >> (56 - 8 * i));
    prefix[kTag + 8] = last ? 1 : 0;
    int status = load(mac, macKey, kTag);
    if (status == STATUS_OK) status = cryptEncrypt(mac, prefix, sizeof prefix);
    if (status == STATUS_OK && n > 0)
        status = cryptEncrypt(mac, const_cast<unsigned char*>(data), static_cast<int>(n));
    if (status == STATUS_OK) status = cryptEncrypt(mac, prefix, 0);
    QueryInfo q;
    if (status == STATUS_OK) status = cryptQueryContext(mac, &q);
    if (status == STATUS_OK) std::memcpy(tag, q.hashValue, kTag);
    wipe(&q, sizeof q);
    return status;
}

// An empty header skips the first call, since length 0 would end the MAC there. The cast is needed
// only because cryptEncrypt takes a writable buffer.
int headerTagOf(int mac, const unsigned char* macKey, const Bytes& header, unsigned char* tag) {
    int status = load(mac, macKey, kTag);
    if (status == STATUS_OK && !header.empty())
        status = cryptEncrypt(mac, const_cast<unsigned char*>(header.data()),
                              static_cast<int>(header.size()));
    unsigned char none = 0;
    if (status == STATUS_OK) status = cryptEncrypt(mac, &none, 0);
    QueryInfo q;
    if (status == STATUS_OK) status = cryptQueryContext(mac, &q);
    if (status == STATUS_OK) std::memcpy(tag, q.hashValue, kTag);
    wipe(&q, sizeof q);
    return status;
}

// One chunk on its way through the pipeline.
struct Frame {
    Bytes buf;              // ciphertext, then room for the tag
    std::size_t length = 0; // ciphertext bytes
    std::size_t plain = 0;  // plaintext bytes to release (decryption)
    std::uint64_t index = 0;
    bool last = false;
    int result = STATUS_OK; // of the work: a status, or one of the verdicts below
    // Decryption: the segment's key and the chaining value the chunk starts from, so that any
    // thread can decrypt it (modes whose chunks decrypt independently).
    std::uint64_t segment = 0;
    unsigned char key[64] = {}, iv[16] = {};
    std::atomic<std::uint64_t> done{0}; // index + 1 once the work on this index is finished
};

// Verdicts of the work on a chunk being decrypted.
constexpr int kBadTag = 1, kBadSize = 2, kBadPadding = 3;
constexpr int kCipherFailed = 1000; // plus the cipher's (negative) status

// The contexts one thread works with; made and destroyed by the thread that runs the stream,
// since the library allows no two threads to create or destroy contexts at once.
struct WorkerContext {
    Handle mac, cipher;
    std::uint64_t segment = UINT64_MAX; // the cipher is keyed for it
};

// What a stream does with its chunks.
class Job {
  public:
    virtual ~Job() = default;
    // The work on one chunk, on any thread and in any order: its tag made, or checked (and the
    // chunk decrypted where chunks decrypt independently).
    virtual void work(WorkerContext& w, Frame& f) = 0;
    // One thread at a time, in chunk order, after its work: false stops the stream.
    virtual bool release(WorkerContext& w, Frame& f) = 0;
};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// A word to sleep on. A thread that waits spins a little first (a chunk's work takes tens of
// microseconds, a wake-up through the kernel about as long), then sleeps; a waker pays for a
// system call only when someone sleeps.
class Signal {
    std::atomic<std::uint32_t> word_{0};
    std::atomic<int> sleepers_{0};

  public:
    static constexpr int kSpins = 2000; // about 50 microseconds of pause instructions
    void wake(bool all) {
        if (sleepers_.load() == 0) return;
        word_.fetch_add(1);
        if (all)
            word_.notify_all();
        else
            word_.notify_one();
    }
    // Spins until ready() holds, for a while: true when it did.
    template <class Ready> static bool spin(Ready ready) {
        for (int i = 0; i < kSpins; ++i) {
            if (ready()) return true;
            cpuRelax();
        }
        return ready();
    }
    // Sleeps until ready() holds. ready() must read the state it depends on with sequential
    // consistency, as the wakers write it, so that a change and a sleeper never miss each other.
    template <class Ready> void sleep(Ready ready) {
        for (;;) {
            const std::uint32_t seen = word_.load();
            sleepers_.fetch_add(1);
            if (ready()) {
                sleepers_.fetch_sub(1);
                return;
            }
            word_.wait(seen);
            sleepers_.fetch_sub(1);
            if (ready()) return;
        }
    }
    template <class Ready> void await(Ready ready) {
        if (!spin(ready)) sleep(ready);
    }
};

// The processors this process may run on (a container or taskset may give it fewer than the
// machine has).
unsigned processors() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::thread::hardware_concurrency();
}

// A ring of frames between one producer (the thread that reads, and when encrypting runs the
// chained cipher) and the workers. Workers claim runs of frames from a shared counter; whoever
// finishes a frame releases, under a token rather than a lock, every frame that is next in order
// and finished. The producer works too whenever the ring is full, so the stream never waits on
// a worker that the machine has not scheduled; with no workers it does everything itself.
class Pipeline {
    Job& job_;
    std::vector<std::unique_ptr<WorkerContext>> contexts_; // [0]: the producer's
    std::vector<std::thread> threads_;
    std::unique_ptr<Frame[]> ring_;
    std::size_t size_ = 0;
    // Written by different threads: each on a cache line of its own.
    alignas(64) std::atomic<std::uint64_t> produced_{0};
    alignas(64) std::atomic<std::uint64_t> claimed_{0};
    alignas(64) std::atomic<std::uint64_t> released_{0};
    alignas(64) std::atomic<bool> releasing_{false};
    alignas(64) std::atomic<int> spinning_{0};
    std::atomic<int> awake_{0}; // workers not asleep
    std::atomic<bool> stop_{false}, finished_{false}, broken_{false};
    alignas(64) Signal work_;
    alignas(64) Signal space_;

    Frame& at(std::uint64_t i) { return ring_[i % size_]; }
    bool finishedFrame(std::uint64_t i) { return at(i).done.load() == i + 1; }

    // Claims and works up to a share of the frames waiting (one for the producer, which has
    // its own work to go back to); false when there were none.
    bool take(WorkerContext& w, bool producer) {
        std::uint64_t c = claimed_.load();
        for (;;) {
            const std::uint64_t p = produced_.load();
            if (c >= p || stop_.load()) return false;
            const std::uint64_t share = (p - c + threads_.size()) / (threads_.size() + 1);
            const std::uint64_t n =
                producer ? 1 : std::min<std::uint64_t>(std::max<std::uint64_t>(share, 1), 4);
            if (!claimed_.compare_exchange_weak(c, c + n)) continue;
            // More is waiting than this thread takes: wake a sleeping worker to take it.
            if (p > c + n && spinning_.load() == 0) work_.wake(false);
            for (std::uint64_t i = c; i < c + n; ++i) {
                Frame& f = at(i);
                if (!guard([&] { job_.work(w, f); })) stop();
                f.done.store(i + 1);
            }
            releaseReady(w);
            return true;
        }
    }

    // Releases the finished frames next in order, unless another thread is doing so. The
    // release of the token is followed by a second look, so that a frame finished meanwhile by
    // a thread that found the token taken is never left behind.
    void releaseReady(WorkerContext& w) {
        for (;;) {
            if (releasing_.exchange(true)) return;
            std::uint64_t r = released_.load();
            while (!stop_.load() && r < produced_.load() && finishedFrame(r)) {
                bool more = false;
                if (!guard([&] { more = job_.release(w, at(r)); }) || !more) stop();
                released_.store(++r);
                space_.wake(false);
            }
            releasing_.store(false);
            r = released_.load();
            if (stop_.load() || r >= produced_.load() || !finishedFrame(r)) return;
        }
    }

    // Runs a job's part, on whichever thread: an exception (the standard library's, out of
    // memory) must not leave a worker thread, so it stops the stream instead.
    template <class Part> bool guard(Part part) {
        try {
            part();
            return true;
        } catch (...) {
            broken_.store(true);
            return false;
        }
    }

    void stop() {
        stop_.store(true);
        work_.wake(true);
        space_.wake(true);
    }

    void run(WorkerContext& w) {
        for (;;) {
            if (take(w, false)) continue;
            if (stop_.load() || (finished_.load() && claimed_.load() >= produced_.load())) return;
            auto ready = [&] {
                return stop_.load() || finished_.load() || claimed_.load() < produced_.load();
            };
            spinning_.fetch_add(1);
            const bool soon = Signal::spin(ready);
            spinning_.fetch_sub(1);
            if (!soon) {
                awake_.fetch_sub(1);
                work_.sleep(ready);
                awake_.fetch_add(1);
            }
        }
    }

  public:
    explicit Pipeline(Job& job) : job_(job) {}
    ~Pipeline() { join(); }

    // Makes the contexts (through make, on this thread) and starts the workers: threads < 0
    // picks a count by the processors, 0 runs everything on the producer.
    template <class Make> int start(int threads, std::size_t chunk, Make make) {
        if (threads < 0) {
            // The producer's thread works too; a core is left for the rest of the machine.
            const unsigned hw = processors();
            threads = hw > 2 ? static_cast<int>(std::min(hw - 2, 8u)) : hw == 2 ? 1 : 0;
        }
        // About 4 MiB in flight, and at least two frames a thread.
        size_ = std::max<std::size_t>(2 * (static_cast<std::size_t>(threads) + 1),
                                      std::min<std::size_t>(64, (std::size_t{4} << 20) / chunk));
        ring_ = std::make_unique<Frame[]>(size_);
        for (std::size_t i = 0; i < size_; ++i) ring_[i].buf.resize(chunk + kTag);
        for (int i = 0; i <= threads; ++i) {
            contexts_.push_back(std::make_unique<WorkerContext>());
            if (int s = make(*contexts_.back()); s != STATUS_OK) return s;
        }
        awake_.store(threads);
        for (std::size_t i = 1; i < contexts_.size(); ++i)
            threads_.emplace_back([this, w = contexts_[i].get()] { run(*w); });
        return STATUS_OK;
    }
    WorkerContext& producerContext() { return *contexts_[0]; }

    // The next frame to fill, or null once the stream has stopped. While the ring is full the
    // producer works on frames itself.
    Frame* acquire() {
        WorkerContext& w = producerContext();
        const std::uint64_t p = produced_.load();
        for (;;) {
            if (stop_.load()) return nullptr;
            if (p - released_.load() < size_) return &at(p);
            if (take(w, true)) continue;
            space_.await([&] { return stop_.load() || p - released_.load() < size_; });
        }
    }
    // The acquired frame is filled.
    void publish() {
        const std::uint64_t p = produced_.load() + 1;
        produced_.store(p);
        if (threads_.empty()) {
            while (take(producerContext(), false)) {
            }
        } else if (awake_.load() == 0) {
            // A worker that is awake wakes the others as the work piles up (a wake-up costs
            // the waker a system call, and the producer is the one thread that cannot wait).
            work_.wake(false);
        }
    }
    // No more frames: works until every frame is released or the stream stopped, then ends
    // the workers.
    void finish() {
        finished_.store(true);
        work_.wake(true);
        WorkerContext& w = producerContext();
        for (;;) {
            if (take(w, false)) continue;
            releaseReady(w);
            if (stop_.load() || released_.load() >= produced_.load()) break;
            space_.await([&] {
                return stop_.load() || released_.load() >= produced_.load() ||
                       claimed_.load() < produced_.load() || finishedFrame(released_.load());
            });
        }
        join();
    }
    bool stopped() const { return stop_.load(); }
    // A part of the job threw: the stream stopped without an outcome of its own.
    bool broken() const { return broken_.load(); }

    void join() {
        if (!threads_.empty()) {
            finished_.store(true);
            stop();
            for (auto& t : threads_) t.join();
            threads_.clear();
        }
        if (ring_ != nullptr) {
            for (std::size_t i = 0; i < size_; ++i) {
                wipe(ring_[i].buf.data(), ring_[i].buf.size());
                wipe(ring_[i].key, sizeof ring_[i].key);
                wipe(ring_[i].iv, sizeof ring_[i].iv);
            }
            ring_.reset();
        }
        contexts_.clear();
    }
};

// The payload cipher of one segment, keyed afresh for each.
class SegmentCipher {
    Handle ctx_;
    std::uint64_t segment_ = UINT64_MAX;
    int algorithm_, mode_, keyLength_, ivLength_;

  public:
    SegmentCipher(int algorithm, int mode, int keyLength, int ivLength)
        : algorithm_(algorithm), mode_(mode), keyLength_(keyLength), ivLength_(ivLength) {}
    // Keyed for the segment that holds chunk `index`.
    int ready(const FileKeys& keys, std::uint64_t index, int chunkLog2) {
        const std::uint64_t segment = index >> (testing::segmentLog2 - chunkLog2);
        if (segment == segment_) return STATUS_OK;
        unsigned char key[64], iv[16];
        int status = keys.derive(kLabelKey, segment, key, static_cast<std::size_t>(keyLength_));
        if (status == STATUS_OK && hasIv(mode_))
            status = keys.derive(kLabelIv, segment, iv, static_cast<std::size_t>(ivLength_));
        if (status == STATUS_OK) status = rekey(segment, key, iv);
        wipe(key, sizeof key);
        wipe(iv, sizeof iv);
        return status;
    }
    // The context, made ahead by a reader whose releases may run on any thread.
    int make() { return ctx_.get() == 0 ? create(&ctx_, algorithm_, mode_) : STATUS_OK; }
    // Keyed with a segment's key and IV.
    int rekey(std::uint64_t segment, const unsigned char* key, const unsigned char* iv) {
        int status = make();
        if (status == STATUS_OK)
            status = load(ctx_.get(), key, static_cast<std::size_t>(keyLength_));
        if (status == STATUS_OK && hasIv(mode_)) status = cryptLoadIV(ctx_.get(), iv, ivLength_);
        segment_ = status == STATUS_OK ? segment : UINT64_MAX;
        return status;
    }
    std::uint64_t segment() const { return segment_; }
    int get() const { return ctx_.get(); }
};

// Reads a source with a little look-ahead.
class Reader {
    Source& in_;
    Bytes ahead_;
    bool failed_ = false;
    int error_ = 0;

  public:
    explicit Reader(Source& in) : in_(in) {}
    // Up to n bytes into out; fewer only at the end or on an error (failed() tells).
    std::size_t read(unsigned char* out, std::size_t n) {
        std::size_t got = std::min(n, ahead_.size());
        if (got != 0) std::memcpy(out, ahead_.data(), got);
        ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<long>(got));
        if (got < n && !failed_) {
            const long long r = in_.read(out + got, n - got);
            if (r < 0) {
                failed_ = true;
                error_ = errno;
            } else {
                got += static_cast<std::size_t>(r);
            }
        }
        return got;
    }
    // The next n bytes without taking them (fewer at the end).
    const Bytes& peek(std::size_t n) {
        if (ahead_.size() < n && !failed_) {
            const std::size_t have = ahead_.size();
            ahead_.resize(n);
            const long long r = in_.read(ahead_.data() + have, n - have);
            if (r < 0) {
                failed_ = true;
                error_ = errno;
                ahead_.resize(have);
            } else {
                ahead_.resize(have + static_cast<std::size_t>(r));
            }
        }
        return ahead_;
    }
    bool atEnd() { return peek(1).empty(); }
    bool failed() const { return failed_; }
    std::string errorText() const { return errorWords(error_); }
};

// Stops at the first negative result and returns it as the status; out may then be partly filled
// and must not be used.
int randomBytes(unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const int b = getRandomByte();
        if (b < 0) return b;
        out[i] = static_cast<unsigned char>(b);
    }
    return STATUS_OK;
}

int scrypt(const std::string& phrase, const unsigned char* salt, std::size_t saltLength,
           const ScryptCost& cost, unsigned char* key) {
    // scryptAcceptable allows a main table of up to 1 GiB; the extra 64 MiB leaves room for
    // scrypt's smaller buffers, so the largest accepted cost is not refused here.
    const std::uint64_t maxMemory = (1ULL << 30) + (64ULL << 20);
    const int ok = EVP_PBE_scrypt(phrase.data(), phrase.size(), salt, saltLength,
                                  std::uint64_t{1} << cost.logN, cost.r, cost.p, maxMemory, key,
                                  static_cast<std::size_t>(kKekKey));
    // Each failure of the derivation is reported as lack of memory; callers have no finer reason
    // to show.
    return ok == 1 ? STATUS_OK : STATUS_NO_MEMORY;
}

// The pass-phrase key-encryption context.
int passKek(const std::string& phrase, const unsigned char* salt, std::size_t saltLength,
            const ScryptCost& cost, Handle* kek) {
    unsigned char key[kKekKey];
    int status = scrypt(phrase, salt, saltLength, cost, key);
    if (status == STATUS_OK) status = create(kek, kKekAlgorithm, kKekMode);
    if (status == STATUS_OK) status = load(kek->get(), key, sizeof key);
    // Reached on every path, so the derived key does not stay on the stack after a failure either.
    wipe(key, sizeof key);
    return status;
}

int exportKey(int kek, int session, Bytes* out) {
    int size = 0;
    if (int status = cryptExportKey(nullptr, &size, kek, session); status != STATUS_OK)
        return status;
    // The size is checked before it is used for an allocation; writeHeader later stores it in 16
    // bits.
    if (size <= 0 || static_cast<std::size_t>(size) > kMaxObject) return STATUS_OVERFLOW;
    out->assign(static_cast<std::size_t>(size), 0);
    int length = 0;
    const int status = cryptExportKey(out->data(), &length, kek, session);
    // The object may turn out shorter than the size first reported, so it is cut to the length
    // really written.
    out->resize(static_cast<std::size_t>(length));
    return status;
}

// Keys and layout shared by the writer and the reader of version 2.
struct Layout {
    int algorithm = 0, mode = 0, keyLength = 0, ivLength = 0, blockSize = 1, chunkLog2 = 16;
    std::size_t chunk = 0;
    bool pad = false;
};

// Checks a cipher choice against the library; fills the sizes.
bool describeCipher(int algorithm, int mode, int keyLength, Layout* l) {
    // Range checks come first, so the library is asked only about plausible numbers. Algorithms
    // from ALGO_DH upwards are refused as payload ciphers.
    if (algorithm <= 0 || algorithm >= ALGO_DH || mode < MODE_STREAM || mode > MODE_PCBC)
        return false;
    QueryInfo q;
    if (cryptModeAvailable(algorithm, mode) != STATUS_OK ||
        cryptQueryAlgoMode(algorithm, mode, &q) != STATUS_OK)
        return false;
    // A length of 0 asks for the default: 32 bytes for AES, otherwise the library's own key size.
    if (keyLength == 0) keyLength = algorithm == ALGO_AES ? 32 : q.keySize;
    if (keyLength < q.minKeySize || keyLength > q.maxKeySize || keyLength > 64) return false;
    l->algorithm = algorithm;
    l->mode = mode;
    l->keyLength = keyLength;
    l->ivLength = hasIv(mode) ? q.ivSize : 0;
    // Ciphers that report no block size count as having blocks of one byte, which keeps later
    // divisions valid.
    l->blockSize = q.blockSize > 0 ? q.blockSize : 1;
    l->pad = blockMode(mode);
    return l->ivLength <= 16 && l->blockSize <= 16;
}

// A key object that does not open under a key means a wrong key or a changed object, whatever
// the import says; only a lack of memory is the machine's fault.
int importFailure(int status) {
    if (status == STATUS_OK || status == STATUS_NO_MEMORY || status == STATUS_NO_LOCK)
        return status;
    return STATUS_WRONG_KEY;
}

// Plaintext of a last chunk in place: padding checked and removed. False when it is malformed.
bool unpad(const Layout& l, const unsigned char* data, std::size_t* n) {
    if (!l.pad) return true;
    const std::size_t b = static_cast<std::size_t>(l.blockSize);
    // Padding is at least one byte, so an empty last chunk is malformed in a padded mode.
    if (*n == 0 || *n % b != 0) return false;
    const unsigned p = data[*n - 1];
    if (p < 1 || p > b) return false;
    // Each pad byte must hold the pad length. With 8-byte blocks, 16 bytes ending in 3, 3, 3 leave
    // 13; an ending of 2, 3, 3 is refused.
    for (std::size_t i = 0; i < p; ++i)
        if (data[*n - 1 - i] != p) return false;
    *n -= p;
    return true;
}

} // namespace

// Goes on until n bytes are in or the input ends, as a pipe may deliver less per call.
// encryptStream relies on this: it takes a short count as the end of the file.
long long FdSource::read(unsigned char* data, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd_, data + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(got);
}

long long MemorySource::read(unsigned char* data, std::size_t n) {
    const std::size_t got = std::min(n, size_ - at_);
    if (got != 0) std::memcpy(data, data_ + at_, got);
    at_ += got;
    return static_cast<long long>(got);
}

// A write goes in whole or not at all: with a limit of 100 and 90 bytes held, 11 more are turned
// down.
bool MemorySink::write(const unsigned char* data, std::size_t n) {
    if (n > limit - bytes.size()) return false;
    bytes.insert(bytes.end(), data, data + n);
    return true;
}

std::string MemorySink::errorText() const {
    return errorWords(ENOSPC);
}

bool scryptAcceptable(const ScryptCost& c) {
    if (c.logN < 16 || c.logN > 20 || c.r < 8 || c.r > 16 || c.p < 1 || c.p > 16) return false;
    const std::uint64_t n = std::uint64_t{1} << c.logN;
    // The first product is the memory, the second the work. logN 20 with r 8 needs exactly 1 GiB
    // and passes with p up to 2; r 16 at that logN needs 2 GiB and is refused.
    return 128 * c.r * n <= (1ULL << 30) && n * c.r * c.p <= (1ULL << 24);
}

// The header: the cipher, the chunk size and the file key wrapped for every recipient.
static Outcome writeHeader(const EncryptSettings& settings, const Layout& l, std::size_t recipients,
                           int carrier, Bytes* out) {
    Bytes& header = *out;
    header.assign(kMagic, kMagic + sizeof kMagic);
    header.push_back(kVersion);
    put16(&header, static_cast<unsigned>(l.algorithm));
    header.push_back(static_cast<unsigned char>(l.mode));
    header.push_back(static_cast<unsigned char>(l.keyLength));
    header.push_back(static_cast<unsigned char>(l.chunkLog2));
    // encryptStream has already held the count to kMaxRecipients, so it fits the byte.
    header.push_back(static_cast<unsigned char>(recipients));
    if (settings.passPhrase != nullptr) {
        unsigned char salt[kSaltLength];
        Handle kek;
        Bytes object;
        // A fresh salt for every header gives the same pass phrase a different wrapping key each
        // time.
        int status = randomBytes(salt, sizeof salt);
        if (status == STATUS_OK)
            status = passKek(*settings.passPhrase, salt, sizeof salt, settings.cost, &kek);
        if (status == STATUS_OK) status = exportKey(kek.get(), carrier, &object);
        if (status != STATUS_OK)
            return failure(2, std::string("cannot wrap the file key under the pass phrase: ") +
                                  statusWords(status));
        header.push_back(kKindPass);
        header.push_back(static_cast<unsigned char>(sizeof salt));
        header.insert(header.end(), salt, salt + sizeof salt);
        // The salt and the costs are stored with the object because the wrapping key cannot be
        // derived again without them.
        header.push_back(static_cast<unsigned char>(settings.cost.logN));
        put32(&header, settings.cost.r);
        put32(&header, settings.cost.p);
        put16(&header, static_cast<unsigned>(object.size()));
        header.insert(header.end(), object.begin(), object.end());
    }
    for (std::size_t i = 0; i < settings.publicKeys.size(); ++i) {
        Bytes object;
        // Every recipient gets the same carrier key, so any one of them can open the file.
        const int status = exportKey(settings.publicKeys[i], carrier, &object);
        if (status != STATUS_OK)
            return failure(2, "cannot wrap the file key for recipient " + std::to_string(i + 1) +
                                  ": " + statusWords(status));
        header.push_back(kKindPublicKey);
        put16(&header, static_cast<unsigned>(object.size()));
        header.insert(header.end(), object.begin(), object.end());
    }

    return {};
}

namespace {

// Encryption: the producer runs the cipher, the workers make the tags, and the chunks are
// written in order.
class EncryptJob : public Job {
    Sink& out_;
    const unsigned char* macKey_;
    const unsigned char* headerTag_;
    Outcome o_;

  public:
    EncryptJob(Sink& out, const unsigned char* macKey, const unsigned char* headerTag)
        : out_(out), macKey_(macKey), headerTag_(headerTag) {}
    bool emit(const unsigned char* p, std::size_t n) {
        if (!out_.write(p, n)) {
            fail(failure(2, "write error: " + out_.errorText()));
            return false;
        }
        o_.written += n;
        return true;
    }
    // Keeps the count of bytes written.
    void fail(Outcome o) {
        o.written = o_.written;
        o_ = std::move(o);
    }
    void work(WorkerContext& w, Frame& f) override {
        unsigned char tag[kTag];
        f.result = chunkTag(w.mac.get(), macKey_, headerTag_, f.index, f.last, f.buf.data(),
                            f.length, tag);
        if (f.result == STATUS_OK) std::memcpy(f.buf.data() + f.length, tag, kTag);
    }
    bool release(WorkerContext&, Frame& f) override {
        if (f.result != STATUS_OK) {
            fail(failure(2, std::string("the MAC failed: ") + statusWords(f.result)));
            return false;
        }
        return emit(f.buf.data(), f.length + kTag);
    }
    // Once the pipeline has finished.
    Outcome outcome() const { return o_; }
};

} // namespace

Outcome encryptStream(const EncryptSettings& settings, Source& in, Sink& out) {
    Layout l;
    if (!describeCipher(settings.algorithm, settings.mode, settings.keyLength, &l))
        return failure(2, "the cipher is not available with that key length");
    if (settings.chunkLog2 < kMinChunkLog2 || settings.chunkLog2 > kMaxChunkLog2)
        return failure(2, "unsupported chunk size");
    l.chunkLog2 = settings.chunkLog2;
    l.chunk = std::size_t{1} << l.chunkLog2;
    const std::size_t recipients =
        settings.publicKeys.size() + (settings.passPhrase != nullptr ? 1 : 0);
    if (recipients == 0 || recipients > kMaxRecipients)
        return failure(2, "between 1 and 32 recipients");
    if (settings.passPhrase != nullptr && !scryptAcceptable(settings.cost))
        return failure(2, "pass-phrase cost outside the accepted range");

    Handle carrier;
    int status = create(&carrier, kCarrier, kCarrierMode);
    if (status == STATUS_OK) status = cryptGenerateContextEx(carrier.get(), kCarrierKey);
    if (status != STATUS_OK)
        return failure(2, std::string("cannot make a file key: ") + statusWords(status));

    Bytes header;
    if (Outcome o = writeHeader(settings, l, recipients, carrier.get(), &header); o.exitCode != 0)
        return o;

    FileKeys keys(carrier.get());
    unsigned char macKey[kTag], headerTag[kTag];
    status = keys.derive(kLabelMac, 0, macKey, sizeof macKey);
    EncryptJob job(out, macKey, headerTag);
    Pipeline pipe(job);
    if (status == STATUS_OK)
        status = pipe.start(settings.macThreads, l.chunk, [](WorkerContext& w) {
            return create(&w.mac, ALGO_HMAC_SHA256, MODE_NONE);
        });
    if (status == STATUS_OK)
        status = headerTagOf(pipe.producerContext().mac.get(), macKey, header, headerTag);
    if (status != STATUS_OK) {
        wipe(macKey, sizeof macKey);
        return failure(2, std::string("cannot set up the file's keys: ") + statusWords(status));
    }
    Outcome late; // a failure of the reader or the cipher, after what was released before it
    if (job.emit(header.data(), header.size()) && job.emit(headerTag, kTag)) {
        SegmentCipher cipher(l.algorithm, l.mode, l.keyLength, l.ivLength);
        for (std::uint64_t index = 0;; ++index) {
            Frame* f = pipe.acquire();
            if (f == nullptr) break;
            const long long got = in.read(f->buf.data(), l.chunk);
            if (got < 0) {
                late = failure(2, "read error: " + errorWords(errno));
                break;
            }
            f->index = index;
            f->length = static_cast<std::size_t>(got);
            f->last = f->length < l.chunk;
            if (f->last && l.pad) {
                const std::size_t b = static_cast<std::size_t>(l.blockSize);
                const std::size_t p = b - f->length % b;
                std::memset(f->buf.data() + f->length, static_cast<int>(p), p);
                f->length += p;
            }
            if ((status = cipher.ready(keys, index, l.chunkLog2)) == STATUS_OK && f->length > 0)
                status = cryptEncrypt(cipher.get(), f->buf.data(), static_cast<int>(f->length));
            if (status != STATUS_OK) {
                late = failure(2, std::string("encryption failed: ") + statusWords(status));
                break;
            }
            const bool last = f->last;
            pipe.publish();
            if (last) break;
        }
    }
    pipe.finish();
    wipe(macKey, sizeof macKey);
    Outcome o = job.outcome();
    if (pipe.broken() && o.exitCode == 0) {
        job.fail(failure(2, "out of memory"));
        o = job.outcome();
    }
    if (o.exitCode == 0 && late.exitCode != 0) {
        late.written = o.written;
        o = late;
    }
    return o;
}

namespace {

// Version 2, after the magic and version byte.
class Decryptor : public Job {
    Reader& r_;
    KeyFinder& keys_;
    Sink& out_;
    int macThreads_;
    Bytes header_;
    Layout l_;
    Outcome o_;
    unsigned long long written_ = 0;
    std::uint64_t index_ = 0; // of the next frame
    bool ended_ = false;      // the last frame has been read
    Outcome late_;            // the producer's failure, after the chunks before it
    bool parallel_ = false;   // the workers decrypt; else the releaser does, in order
    std::unique_ptr<SegmentCipher> serial_;
    unsigned char macKey_[kTag] = {}, headerTag_[kTag] = {};

    // Takes n header bytes; false (with the outcome set) when the file ends first.
    bool take(std::size_t n, unsigned char* into = nullptr) {
        Bytes tmp(n);
        const std::size_t got = r_.read(tmp.data(), n);
        if (r_.failed()) {
            o_ = failure(2, "read error: " + r_.errorText());
            return false;
        }
        if (got < n) {
            o_ = failure(1, "the file is truncated inside its header");
            return false;
        }
        header_.insert(header_.end(), tmp.begin(), tmp.end());
        if (into != nullptr) std::memcpy(into, tmp.data(), n);
        return true;
    }
    bool byte(unsigned* v) {
        unsigned char b;
        if (!take(1, &b)) return false;
        *v = b;
        return true;
    }
    bool word16(unsigned* v) {
        unsigned char b[2];
        if (!take(2, b)) return false;
        *v = (unsigned{b[0]} << 8) | b[1];
        return true;
    }
    bool word32(std::uint32_t* v) {
        unsigned char b[4];
        if (!take(4, b)) return false;
        *v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
             (std::uint32_t{b[2]} << 8) | b[3];
        return true;
    }
    bool damaged(const std::string& what) {
        o_ = failure(1, "the file header is damaged: " + what);
        return false;
    }

    struct Recipient {
        unsigned kind = 0;
        Bytes salt, object;
        ScryptCost cost;
    };

    bool readObject(unsigned expectedType, Bytes* object) {
        unsigned length = 0;
        if (!word16(&length)) return false;
        if (length == 0 || length > kMaxObject) return damaged("a key object of impossible size");
        object->resize(length);
        if (!take(length, object->data())) return false;
        ObjectInfo info;
        const int status = cryptQueryObjectBounded(object->data(), static_cast<int>(length), &info);
        if (status != STATUS_OK || info.objectType != static_cast<int>(expectedType) ||
            info.objectLength != static_cast<int>(length))
            return damaged("a key object is malformed");
        if (expectedType == OBJECT_CONVENTIONAL_KEY &&
            (info.algorithm != kKekAlgorithm || info.mode != kKekMode))
            return damaged("the pass-phrase key object names another cipher");
        return true;
    }

    bool readHeader(std::vector<Recipient>* recipients) {
        unsigned algorithm, mode, keyLength, chunkLog2, count;
        if (!word16(&algorithm) || !byte(&mode) || !byte(&keyLength) || !byte(&chunkLog2) ||
            !byte(&count))
            return false;
        if (!describeCipher(static_cast<int>(algorithm), static_cast<int>(mode),
                            static_cast<int>(keyLength), &l_) ||
            keyLength == 0)
            return damaged("it names a cipher that is not available");
        if (chunkLog2 < kMinChunkLog2 || chunkLog2 > kMaxChunkLog2)
            return damaged("an impossible chunk size");
        l_.chunkLog2 = static_cast<int>(chunkLog2);
        l_.chunk = std::size_t{1} << chunkLog2;
        if (count == 0 || count > kMaxRecipients) return damaged("an impossible recipient count");
        for (unsigned i = 0; i < count; ++i) {
            Recipient rc;
            if (!byte(&rc.kind)) return false;
            if (rc.kind == kKindPass) {
                unsigned saltLength = 0, logN = 0;
                if (!byte(&saltLength)) return false;
                if (saltLength < kMinSalt || saltLength > kMaxSalt)
                    return damaged("a salt of impossible length");
                rc.salt.resize(saltLength);
                if (!take(saltLength, rc.salt.data()) || !byte(&logN) || !word32(&rc.cost.r) ||
                    !word32(&rc.cost.p))
                    return false;
                rc.cost.logN = static_cast<int>(logN);
                if (!readObject(OBJECT_CONVENTIONAL_KEY, &rc.object)) return false;
            } else if (rc.kind == kKindPublicKey) {
                if (!readObject(OBJECT_PKC_KEY, &rc.object)) return false;
            } else {
                return damaged("a recipient of unknown kind");
            }
            recipients->push_back(std::move(rc));
        }
        return true;
    }

    // The file key from the first recipient we can open.
    bool recover(const std::vector<Recipient>& recipients, Handle* carrier) {
        bool sawPass = false, sawPublic = false, costRefused = false, havePhrase = false;
        int worst = STATUS_NOT_FOUND; // a wrong key outranks other failures, which outrank none
        std::string phrase;
        for (const Recipient& rc : recipients) {
            int status;
            if (rc.kind == kKindPass) {
                sawPass = true;
                if (!scryptAcceptable(rc.cost)) {
                    costRefused = true;
                    continue;
                }
                if (!havePhrase && !keys_.passPhrase(&phrase)) continue;
                havePhrase = true;
                Handle kek;
                status = passKek(phrase, rc.salt.data(), rc.salt.size(), rc.cost, &kek);
                if (status == STATUS_OK) {
                    carrier->reset();
                    std::lock_guard<std::mutex> lock(libraryLock);
                    // Under a wrong pass phrase the wrapped record decrypts to noise: whatever
                    // the import says, the key or the object is wrong.
                    status = importFailure(cryptImportKeyBounded(rc.object.data(),
                                                                 static_cast<int>(rc.object.size()),
                                                                 kek.get(), carrier->out()));
                }
            } else {
                sawPublic = true;
                if (!keys_.havePrivateKeys()) continue;
                Handle key;
                status = keys_.privateKey(rc.object.data(), static_cast<int>(rc.object.size()),
                                          key.out());
                if (status == STATUS_OK) {
                    carrier->reset();
                    std::lock_guard<std::mutex> lock(libraryLock);
                    status = importFailure(cryptImportKeyBounded(rc.object.data(),
                                                                 static_cast<int>(rc.object.size()),
                                                                 key.get(), carrier->out()));
                }
            }
            if (status == STATUS_OK) {
                QueryInfo q;
                int bits = 0;
                if (cryptQueryContext(carrier->get(), &q) == STATUS_OK && q.algorithm == kCarrier &&
                    q.mode == kCarrierMode &&
                    cryptQueryKeyDetails(carrier->get(), &bits, nullptr, 0) == STATUS_OK &&
                    bits == 8 * kCarrierKey) {
                    wipe(phrase.data(), phrase.size());
                    return true;
                }
                status = STATUS_WRONG_KEY;
            }
            carrier->reset();
            if (status == STATUS_WRONG_KEY || worst == STATUS_NOT_FOUND) worst = status;
        }
        wipe(phrase.data(), phrase.size());
        if (worst == STATUS_WRONG_KEY)
            o_ = failure(1, "cannot recover the file key: wrong pass phrase or key, or the "
                            "file's key objects were changed");
        else if (costRefused && worst == STATUS_NOT_FOUND)
            o_ = failure(1, "the file header is damaged: its pass-phrase cost is outside the "
                            "accepted range");
        else if (worst != STATUS_NOT_FOUND)
            o_ = failure(2, std::string("cannot recover the file key: ") + statusWords(worst));
        else if (sawPublic && !keys_.havePrivateKeys() && !havePhrase)
            o_ = failure(2, "the file is for an RSA recipient: give --key");
        else if (sawPass && !havePhrase && !keys_.havePrivateKeys())
            o_ = failure(2, "no pass phrase");
        else
            o_ = failure(1, "none of the given keys is a recipient of this file");
        return false;
    }

    bool emit(const unsigned char* p, std::size_t n) {
        if (n == 0) return true;
        if (!out_.write(p, n)) {
            o_ = failure(2, "write error: " + out_.errorText());
            return false;
        }
        written_ += n;
        return true;
    }

    // Why a frame's tag did not match, in words.
    std::string tagFailure(int mac, const unsigned char* macKey, const unsigned char* headerTag,
                           const Frame& f) {
        unsigned char tag[kTag];
        const bool flipped =
            f.length + kTag <= f.buf.size() &&
            chunkTag(mac, macKey, headerTag, f.index, !f.last, f.buf.data(), f.length, tag) ==
                STATUS_OK &&
            cryptCompareConstantTime(tag, f.buf.data() + f.length, kTag) == STATUS_OK;
        const std::string at = "chunk " + std::to_string(f.index) + " (from byte " +
                               std::to_string(f.index * l_.chunk) + " of the plaintext)";
        if (flipped && f.last) return "the file is truncated: it ends after " + at;
        if (flipped) return "data was appended after the end of the encrypted data";
        if (f.last) return at + ", the last, was changed, damaged or cut short";
        return at + " was changed or damaged";
    }

    // Sizes a writer never makes (the tag only says who made them).
    bool sized(const Frame& f) const {
        const std::size_t b = static_cast<std::size_t>(l_.blockSize);
        return f.last ? f.length <= l_.chunk && (!l_.pad || (f.length > 0 && f.length % b == 0))
                      : f.length == l_.chunk;
    }

    // Any thread: the tag checked and, where chunks decrypt independently, the chunk decrypted
    // with the chaining value the producer noted for it.
    void work(WorkerContext& w, Frame& f) override {
        unsigned char tag[kTag];
        f.plain = f.length;
        f.result = kBadTag;
        int status = chunkTag(w.mac.get(), macKey_, headerTag_, f.index, f.last, f.buf.data(),
                              f.length, tag);
        if (status != STATUS_OK) {
            f.result = status;
            return;
        }
        if (cryptCompareConstantTime(tag, f.buf.data() + f.length, kTag) != STATUS_OK) return;
        f.result = kBadSize;
        if (!sized(f)) return;
        f.result = STATUS_OK;
        if (!parallel_) return;
        if (w.segment != f.segment) {
            status = load(w.cipher.get(), f.key, static_cast<std::size_t>(l_.keyLength));
            w.segment = status == STATUS_OK ? f.segment : UINT64_MAX;
        }
        if (status == STATUS_OK && hasIv(l_.mode))
            status = cryptLoadIV(w.cipher.get(), f.iv, l_.ivLength);
        if (status == STATUS_OK && f.length > 0)
            status = cryptDecrypt(w.cipher.get(), f.buf.data(), static_cast<int>(f.length));
        if (status != STATUS_OK)
            f.result = kCipherFailed - status; // keeps the status, apart from the MAC's
        else if (f.last && !unpad(l_, f.buf.data(), &f.plain))
            f.result = kBadPadding;
    }

    // In chunk order: the chunk decrypted here if it chains serially, and written.
    bool release(WorkerContext& w, Frame& f) override {
        if (f.result == STATUS_OK && !parallel_) {
            int status = STATUS_OK;
            if (serial_->segment() != f.segment) status = serial_->rekey(f.segment, f.key, f.iv);
            if (status == STATUS_OK && f.length > 0)
                status = cryptDecrypt(serial_->get(), f.buf.data(), static_cast<int>(f.length));
            if (status != STATUS_OK)
                f.result = kCipherFailed - status;
            else if (f.last && !unpad(l_, f.buf.data(), &f.plain))
                f.result = kBadPadding;
        }
        switch (f.result) {
        case STATUS_OK:
            return emit(f.buf.data(), f.plain);
        case kBadTag:
            o_ = failure(1, tagFailure(w.mac.get(), macKey_, headerTag_, f));
            return false;
        case kBadSize:
            o_ = failure(1, "chunk " + std::to_string(f.index) + " has an impossible size");
            return false;
        case kBadPadding:
            o_ = failure(1, "the last chunk's padding is malformed: the file was made with this "
                            "key but changed");
            return false;
        default:
            o_ = f.result >= kCipherFailed
                     ? failure(2, std::string("decryption failed: ") +
                                      statusWords(kCipherFailed - f.result))
                     : failure(2, std::string("the MAC failed: ") + statusWords(f.result));
            return false;
        }
    }

    // Reads the chunks into the pipeline; a chunk is the last when the file ends after it. Each
    // frame carries its segment's key and the chaining value it starts from: the segment's IV,
    // or the last ciphertext block of the chunk before.
    void produce(Pipeline& pipe, const FileKeys& keys) {
        std::uint64_t segment = UINT64_MAX;
        unsigned char key[64] = {}, chain[16] = {};
        const std::size_t keyLength = static_cast<std::size_t>(l_.keyLength);
        const std::size_t ivLength = static_cast<std::size_t>(l_.ivLength);
        while (!ended_) {
            Frame* f = pipe.acquire();
            if (f == nullptr) break;
            const std::size_t n = r_.read(f->buf.data(), l_.chunk + kTag);
            f->index = index_++;
            f->last = n < l_.chunk + kTag || r_.atEnd();
            if (r_.failed()) {
                late_ = failure(2, "read error: " + r_.errorText());
                ended_ = true;
                break;
            }
            ended_ = f->last;
            if (n < kTag) {
                late_ = failure(1, n == 0 && f->index > 0
                                       ? "the file is truncated: it ends after chunk " +
                                             std::to_string(f->index - 1)
                                       : "the file is truncated inside chunk " +
                                             std::to_string(f->index));
                break;
            }
            f->length = n - kTag;
            f->segment = f->index >> (testing::segmentLog2 - l_.chunkLog2);
            if (f->segment != segment) {
                int status = keys.derive(kLabelKey, f->segment, key, keyLength);
                if (status == STATUS_OK && ivLength > 0)
                    status = keys.derive(kLabelIv, f->segment, chain, ivLength);
                if (status != STATUS_OK) {
                    late_ = failure(2, std::string("decryption failed: ") + statusWords(status));
                    break;
                }
                segment = f->segment;
            }
            std::memcpy(f->key, key, keyLength);
            std::memcpy(f->iv, chain, ivLength);
            if (parallel_ && ivLength > 0 && f->length >= ivLength)
                std::memcpy(chain, f->buf.data() + f->length - ivLength, ivLength);
            pipe.publish();
        }
        wipe(key, sizeof key);
        wipe(chain, sizeof chain);
    }

    // The chunks after a verified header.
    void stream(const FileKeys& keys, Pipeline& pipe) {
        produce(pipe, keys);
        pipe.finish();
        if (o_.exitCode == 0 && pipe.broken()) o_ = failure(2, "out of memory");
        if (o_.exitCode == 0) o_ = late_;
        if (o_.exitCode == 0 && !(index_ > 0 && ended_)) o_ = failure(1, "the file is truncated");
    }

  public:
    Decryptor(Reader& r, KeyFinder& keys, Sink& out, int macThreads)
        : r_(r), keys_(keys), out_(out), macThreads_(macThreads) {}

    Outcome run() {
        header_.assign(kMagic, kMagic + sizeof kMagic);
        header_.push_back(kVersion);
        std::vector<Recipient> recipients;
        if (!readHeader(&recipients)) return o_;
        Handle carrier;
        if (!recover(recipients, &carrier)) return o_;

        FileKeys keys(carrier.get());
        unsigned char stored[kTag];
        int status = keys.derive(kLabelMac, 0, macKey_, sizeof macKey_);
        // Chunks decrypt independently in ECB, and in CBC and CFB given the block before.
        parallel_ = l_.mode == MODE_ECB ||
                    ((l_.mode == MODE_CBC || l_.mode == MODE_CFB) && l_.ivLength == l_.blockSize);
        serial_ = std::make_unique<SegmentCipher>(l_.algorithm, l_.mode, l_.keyLength, l_.ivLength);
        if (status == STATUS_OK && !parallel_) status = serial_->make();
        Pipeline pipe(*this);
        if (status == STATUS_OK)
            status = pipe.start(macThreads_, l_.chunk, [&](WorkerContext& w) {
                int s = create(&w.mac, ALGO_HMAC_SHA256, MODE_NONE);
                if (s == STATUS_OK && parallel_) s = create(&w.cipher, l_.algorithm, l_.mode);
                return s;
            });
        if (status == STATUS_OK)
            status = headerTagOf(pipe.producerContext().mac.get(), macKey_, header_, headerTag_);
        const std::size_t got = status == STATUS_OK ? r_.read(stored, kTag) : 0;
        if (status != STATUS_OK)
            o_ = failure(2, std::string("cannot set up the file's keys: ") + statusWords(status));
        else if (r_.failed())
            o_ = failure(2, "read error: " + r_.errorText());
        else if (got < kTag)
            o_ = failure(1, "the file is truncated inside its header");
        else if (cryptCompareConstantTime(stored, headerTag_, kTag) != STATUS_OK)
            o_ = failure(1, "the file header was changed or damaged");
        else
            stream(keys, pipe);
        pipe.join();
        wipe(macKey_, sizeof macKey_);
        o_.written = written_;
        return o_;
    }
};

// The first format: key exchange objects, an encrypted data header, the ciphertext; no MAC.
class OldDecryptor {
    Reader& r_;
    KeyFinder& keys_;
    Sink& out_;
    Outcome o_;

    // The next object; of a data header only the header.
    int next(Bytes* object, ObjectInfo* info) {
        const Bytes& ahead = r_.peek(kMaxObject + 64);
        if (r_.failed()) return STATUS_ERROR;
        int status = cryptQueryObjectBounded(ahead.data(), static_cast<int>(ahead.size()), info);
        if (status != STATUS_OK) return status;
        const int size =
            info->objectType == OBJECT_ENCRYPTED_DATA ? info->dataStart : info->objectLength;
        if (size <= 0 || static_cast<std::size_t>(size) > ahead.size()) return STATUS_BAD_DATA;
        object->resize(static_cast<std::size_t>(size));
        (void)r_.read(object->data(), object->size());
        return STATUS_OK;
    }

  public:
    OldDecryptor(Reader& r, KeyFinder& keys, Sink& out) : r_(r), keys_(keys), out_(out) {}

    Outcome run() {
        Handle session;
        std::string phrase;
        bool havePhrase = false, sawPkc = false;
        int lastFailure = STATUS_NOT_FOUND;
        Bytes object;
        ObjectInfo info;
        for (;;) {
            int status = next(&object, &info);
            if (status == STATUS_ERROR) return failure(2, "read error: " + r_.errorText());
            if (status != STATUS_OK) {
                wipe(phrase.data(), phrase.size());
                return failure(1, "not a file made by 'tessera encrypt', or damaged");
            }
            if (info.objectType == OBJECT_ENCRYPTED_DATA) break;
            if (session.get() != 0) continue;
            if (info.objectType == OBJECT_CONVENTIONAL_KEY) {
                if (!havePhrase && !keys_.passPhrase(&phrase)) continue;
                havePhrase = true;
                Handle kek;
                status = create(&kek, info.algorithm, info.mode);
                if (status == STATUS_OK) {
                    session.reset();
                    std::lock_guard<std::mutex> lock(libraryLock);
                    status =
                        cryptDeriveKeyEx(kek.get(), phrase.data(), static_cast<int>(phrase.size()),
                                         info.derivationHash, info.derivationIterations);
                    if (status == STATUS_OK)
                        status =
                            cryptImportKeyBounded(object.data(), static_cast<int>(object.size()),
                                                  kek.get(), session.out());
                }
                if (status != STATUS_OK) {
                    session.reset();
                    lastFailure = status == STATUS_BAD_DATA ? STATUS_WRONG_KEY : status;
                }
            } else if (info.objectType == OBJECT_PKC_KEY) {
                sawPkc = true;
                if (!keys_.havePrivateKeys()) continue;
                Handle key;
                status =
                    keys_.privateKey(object.data(), static_cast<int>(object.size()), key.out());
                if (status == STATUS_OK) {
                    session.reset();
                    std::lock_guard<std::mutex> lock(libraryLock);
                    status = cryptImportKeyBounded(object.data(), static_cast<int>(object.size()),
                                                   key.get(), session.out());
                }
                if (status != STATUS_OK) {
                    session.reset();
                    lastFailure = status == STATUS_BAD_DATA ? STATUS_WRONG_KEY : status;
                }
            }
        }
        wipe(phrase.data(), phrase.size());
        if (session.get() == 0) {
            if (sawPkc && !keys_.havePrivateKeys() && !havePhrase)
                return failure(2, "the file is for an RSA recipient: give --key");
            if (!sawPkc && !havePhrase) return failure(2, "no pass phrase");
            return failure(
                lastFailure == STATUS_WRONG_KEY || lastFailure == STATUS_NOT_FOUND ? 1 : 2,
                std::string("cannot recover the session key: ") + statusWords(lastFailure));
        }
        int start = 0, length = 0, handle = session.get();
        int status = cryptImportObjectBounded(object.data(), static_cast<int>(object.size()),
                                              &start, &length, &handle);
        if (status != STATUS_OK)
            return failure(1, "the data header does not fit the key: the file is damaged");
        QueryInfo q;
        if ((status = cryptQueryContext(session.get(), &q)) != STATUS_OK)
            return failure(2, "cannot use the session key");
        const bool pad = blockMode(q.mode);
        const std::size_t b = static_cast<std::size_t>(q.blockSize > 0 ? q.blockSize : 1);
        if (pad && (length == 0 || static_cast<std::size_t>(length) % b != 0))
            return failure(1, "the ciphertext is truncated");
        // The last block is held back until its padding has been checked.
        constexpr std::size_t kChunk = 1 << 16;
        Bytes buf(kChunk), held;
        std::size_t left = static_cast<std::size_t>(length);
        while (left > 0) {
            const std::size_t want = std::min(left, kChunk);
            if (r_.read(buf.data(), want) != want)
                return r_.failed() ? failure(2, "read error: " + r_.errorText())
                                   : failure(1, "the ciphertext is truncated");
            if ((status = cryptDecrypt(session.get(), buf.data(), static_cast<int>(want))) != 0)
                return failure(2, std::string("decryption failed: ") + statusWords(status));
            left -= want;
            if (!held.empty() && !out_.write(held.data(), held.size()))
                return failure(2, "write error: " + out_.errorText());
            o_.written += held.size();
            held.assign(buf.begin(), buf.begin() + static_cast<long>(want));
        }
        if (pad) {
            Layout l;
            l.pad = true;
            l.blockSize = static_cast<int>(b);
            std::size_t n = held.size();
            if (!unpad(l, held.data(), &n))
                return failure(1, "wrong key, or the file is damaged (bad padding)");
            held.resize(n);
        }
        if (!held.empty() && !out_.write(held.data(), held.size()))
            return failure(2, "write error: " + out_.errorText());
        o_.written += held.size();
        wipe(buf.data(), buf.size());
        wipe(held.data(), held.size());
        return o_;
    }
};

} // namespace

Outcome decryptStream(Source& in, KeyFinder& keys, Sink& out, int macThreads) {
    Reader r(in);
    const Bytes& start = r.peek(sizeof kMagic + 1);
    if (r.failed()) return failure(2, "read error: " + r.errorText());
    if (start.size() == sizeof kMagic + 1 &&
        std::equal(kMagic, kMagic + sizeof kMagic, start.begin())) {
        if (start[sizeof kMagic] != kVersion)
            return failure(1, "the file is of format version " +
                                  std::to_string(start[sizeof kMagic]) +
                                  ", which this program does not know");
        unsigned char skip[sizeof kMagic + 1];
        (void)r.read(skip, sizeof skip);
        Decryptor d(r, keys, out, macThreads);
        return d.run();
    }
    if (!start.empty() && (start[0] == 0x60 || start[0] == 0x61)) {
        keys.warn("this file is in the first format, which carries no integrity protection: "
                  "changes to it go unnoticed");
        OldDecryptor d(r, keys, out);
        return d.run();
    }
    return failure(1, start.empty() ? "the file is empty"
                                    : "not a file made by 'tessera encrypt', or its header "
                                      "is damaged");
}

} // namespace fileformat
