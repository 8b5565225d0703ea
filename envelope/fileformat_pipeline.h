// envelope/fileformat_pipeline.h: the ring of chunks between the thread that reads (and, when
// encrypting, runs the chained cipher) or only hands out chunks (a source read at offsets) and the
// worker threads that make or check the tags, a batch at a time.
#pragma once

#include "fileformat_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>
#ifdef __linux__
#include <sched.h>
#endif

namespace fileformat::detail {

// Room before a frame's chunk: a worker that reads at an offset takes the end of the chunk
// before with it (its last cipher block, the chaining value this chunk starts from, and its tag).
constexpr std::size_t kLead = 16 + kTag;
// Chunks whose tags one thread makes together; HMAC contexts a thread keeps.
constexpr int kLanes = 16;

// One chunk on its way through the pipeline.
struct Frame {
    // kLead bytes, the ciphertext and room for the tag, a byte beyond; not cleared when made
    // (only what was written to is read, and wiped)
    std::unique_ptr<unsigned char[]> buf;
    std::size_t length = 0; // ciphertext bytes
    std::size_t plain = 0;  // plaintext bytes to release (decryption)
    std::uint64_t index = 0;
    bool last = false;
    int result = STATUS_OK; // of the work: a status, or one of the reader's verdicts
    int error = 0;          // errno of a failed read
    // Decryption: the segment's key and the chaining value the chunk starts from, so that any
    // thread can decrypt it (modes whose chunks decrypt independently); the chunk's own last
    // cipher block, which the next one must have started from.
    std::uint64_t segment = 0;
    unsigned char key[64] = {}, iv[16] = {}, tail[16] = {};
    std::atomic<std::uint64_t> done{0}; // index + 1 once the work on this index is finished
    unsigned char* data() { return buf.get() + kLead; }
    const unsigned char* data() const { return buf.get() + kLead; }
};

// The contexts one thread works with; made and destroyed by the thread that runs the stream (the
// workers only use them, each its own).
struct WorkerContext {
    Handle mac[kLanes];
    int lanes = 1; // of mac, made by the stream's make function
    Handle cipher;
    std::uint64_t segment = UINT64_MAX; // the cipher is keyed for it
    // Version 3: a frame's buffer that a chunk opens into, then traded for the frame's own.
    std::unique_ptr<unsigned char[]> spare;
};

// Makes a thread's HMAC contexts.
inline int makeMacs(WorkerContext& w) {
    int status = STATUS_OK;
    for (int i = 0; i < w.lanes && status == STATUS_OK; ++i)
        status = create(&w.mac[i], ALGO_HMAC_SHA256, MODE_NONE);
    return status;
}

// The tags of n frames into tags[i], those of a full chunk's length made together; a frame
// whose result is not STATUS_OK is left out, one whose MAC fails gets its status.
inline void frameTags(WorkerContext& w, const unsigned char* macKey, const unsigned char* headerTag,
                      std::size_t chunk, Frame* const* frames, std::size_t n,
                      unsigned char (*tags)[kTag]) {
    TagLane lanes[kLanes];
    Frame* of[kLanes];
    int count = 0;
    auto flush = [&](std::size_t length) {
        if (count == 0) return;
        int macs[kLanes];
        for (int i = 0; i < count; ++i) macs[i] = w.mac[i].get();
        const int status = chunkTags(macs, macKey, headerTag, lanes, count, length);
        if (status != STATUS_OK)
            for (int i = 0; i < count; ++i) of[i]->result = status;
        count = 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        Frame& f = *frames[i];
        if (f.result != STATUS_OK) continue;
        const bool full = f.length == chunk;
        if (!full) flush(chunk);
        lanes[count] = {f.index, f.last, f.data(), tags[i]};
        of[count++] = &f;
        if (!full) {
            flush(f.length);
        } else if (count == w.lanes) {
            flush(chunk);
        }
    }
    flush(chunk);
}

// What a stream does with its chunks.
class Job {
  public:
    virtual ~Job() = default;
    // The work on n consecutive chunks (at most the thread's lanes), on any thread and in any
    // order: their tags made, or checked (and the chunks decrypted where chunks decrypt
    // independently).
    virtual void work(WorkerContext& w, Frame* const* frames, std::size_t n) = 0;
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
inline unsigned processors() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::thread::hardware_concurrency();
}

// A ring of frames between one producer (the thread that reads, and when encrypting runs the
// chained cipher; or, when light, only hands out frames that the workers fill themselves) and
// the workers. Workers claim runs of frames from a shared counter; whoever
// finishes a frame releases, under a token rather than a lock, every frame that is next in order
// and finished. The producer works too whenever the ring is full, so the stream never waits on
// a worker that the machine has not scheduled; with no workers it does everything itself.
class Pipeline {
    Job& job_;
    std::vector<std::unique_ptr<WorkerContext>> contexts_; // [0]: the producer's
    std::vector<std::thread> threads_;
    std::unique_ptr<Frame[]> ring_;
    std::size_t size_ = 0, frameBytes_ = 0;
    // Written by different threads: each on a cache line of its own.
    alignas(64) std::atomic<std::uint64_t> produced_{0};
    alignas(64) std::atomic<std::uint64_t> claimed_{0};
    alignas(64) std::atomic<std::uint64_t> released_{0};
    alignas(64) std::atomic<bool> releasing_{false};
    alignas(64) std::atomic<int> spinning_{0};
    std::size_t batch_ = 1;      // frames a thread claims at most
    bool lightProducer_ = false; // the producer only hands out frames, so it takes batches too
    std::atomic<int> awake_{0};  // workers not asleep
    std::atomic<bool> stop_{false}, finished_{false}, broken_{false};
    alignas(64) Signal work_;
    alignas(64) Signal space_;

    Frame& at(std::uint64_t i) { return ring_[i % size_]; }
    bool finishedFrame(std::uint64_t i) { return at(i).done.load() == i + 1; }

    // Claims and works up to a share of the frames waiting, in one batch (one frame for a
    // producer that has its own work to go back to); false when there were none.
    bool take(WorkerContext& w, bool producer) {
        std::uint64_t c = claimed_.load();
        for (;;) {
            const std::uint64_t p = produced_.load();
            if (c >= p || stop_.load()) return false;
            // Frames handed out by a light producer come as fast as the ring frees: a whole
            // batch each is the better use of the batched hash.
            const std::uint64_t share =
                lightProducer_ ? p - c : (p - c + threads_.size()) / (threads_.size() + 1);
            const std::uint64_t n =
                producer && !lightProducer_
                    ? 1
                    : std::min<std::uint64_t>(std::max<std::uint64_t>(share, 1), batch_);
            if (!claimed_.compare_exchange_weak(c, c + n)) continue;
            // More is waiting than this thread takes: wake a sleeping worker to take it.
            if (p > c + n && spinning_.load() == 0) work_.wake(false);
            Frame* frames[kLanes];
            for (std::uint64_t i = 0; i < n; ++i) frames[i] = &at(c + i);
            if (!guard([&] { job_.work(w, frames, static_cast<std::size_t>(n)); })) stop();
            for (std::uint64_t i = c; i < c + n; ++i) at(i).done.store(i + 1);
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

    // Frames in flight at most, in bytes: the reader's and writer's memory stays flat.
    static constexpr std::size_t kRingBytes = std::size_t{16} << 20;
    static constexpr int kMaxWorkers = 16;

    // Makes the contexts (through make, on this thread) and starts the workers: threads < 0
    // picks a count by the processors and the chunk size, 0 runs everything on the producer.
    // A light producer hands out frames for the workers to fill (a source read at offsets).
    template <class Make>
    int start(int threads, std::size_t chunk, Make make, bool lightProducer = false) {
        lightProducer_ = lightProducer;
        const std::size_t frames = std::max<std::size_t>(8, kRingBytes / chunk);
        if (threads < 0) {
            // The producer's thread works too; a core is left for the rest of the machine, and
            // each thread needs two frames of the ring.
            const unsigned hw = processors();
            threads = hw > 2 ? static_cast<int>(std::min<unsigned>(hw - 2, kMaxWorkers))
                             : (hw == 2 ? 1 : 0);
            threads = std::min(threads, static_cast<int>(frames / 2) - 1);
        }
        const std::size_t thread = static_cast<std::size_t>(threads) + 1;
        // Room for every thread's batch twice over: one being worked, one waiting. The batched
        // hash works eight or sixteen lanes at a time, so a batch is a whole number of them
        // where the ring allows.
        batch_ = std::clamp<std::size_t>(frames / (2 * thread), 1, kLanes);
        if (batch_ >= 8) batch_ &= ~std::size_t{7};
        size_ = std::max(2 * thread, std::min(frames, 2 * thread * batch_));
        ring_ = std::make_unique<Frame[]>(size_);
        frameBytes_ = kLead + chunk + kTag + 1;
        for (std::size_t i = 0; i < size_; ++i)
            ring_[i].buf = std::make_unique_for_overwrite<unsigned char[]>(frameBytes_);
        for (int i = 0; i <= threads; ++i) {
            contexts_.push_back(std::make_unique<WorkerContext>());
            contexts_.back()->lanes = static_cast<int>(batch_);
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
            // The frames handed out, and the one being filled when the stream ended.
            const std::size_t used = std::min<std::uint64_t>(produced_.load() + 1, size_);
            for (std::size_t i = 0; i < used; ++i) wipe(ring_[i].buf.get(), frameBytes_);
            for (std::size_t i = 0; i < size_; ++i) {
                wipe(ring_[i].key, sizeof ring_[i].key);
                wipe(ring_[i].iv, sizeof ring_[i].iv);
                wipe(ring_[i].tail, sizeof ring_[i].tail);
            }
            ring_.reset();
        }
        for (auto& c : contexts_)
            if (c->spare != nullptr) wipe(c->spare.get(), frameBytes_);
        contexts_.clear();
    }
    // The size of a frame's buffer (of a spare one too), once started.
    std::size_t frameBytes() const { return frameBytes_; }
};

} // namespace fileformat::detail
