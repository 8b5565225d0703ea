// envelope/envelope_api.cpp: the envelope handle: formats 3 and 2 (envelope/fileformat*.cpp,
// the first format read only) and age (envelope/age.cpp, driven through its own handle) behind
// one set of exports. A stream runs on the caller's thread between its callbacks
// (cryptEnvelopeRun), or reads what pushes queued: on a thread of the handle's own once more was
// pushed than the queue holds, else on the caller's thread at the finish; pulls drain its output.
#include "core/exports.h"
#include "core/handles.h"
#include "envelope/envelope.h"
#include "envelope/fileformat.h"
#include "envelope/fileformat_internal.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using fileformat::Outcome;
using fileformat::detail::failure;
using fileformat::detail::wipe;
using Bytes = std::vector<unsigned char>;

// Enough of a stream's start to tell its format: age's armor may follow 1,024 bytes of space.
constexpr std::size_t kDetect = 1100;
// Small enough that a piece's length fits the int that cryptAgePush takes. runAge reads its input
// in pieces of this size.
constexpr std::size_t kAgePiece = 65536;
// Longest pass phrase in bytes, for the added phrase, an SSH identity's phrase and the buffer lent
// to the passPhrase callback alike.
constexpr int kMaxPhrase = 4096;
// Pushed bytes held for the stream's thread before a push waits for it: pushes return without
// a hand-over each, and memory stays bounded.
constexpr std::size_t kMaxQueued = std::size_t{1} << 20;

// Held by value, so the caller's buffers can go once the identity is added. An empty phrase means
// none was given, and ageKeys then passes null for it.
struct SshIdentity {
    Bytes key, phrase;
};

// What the registry holds for an envelope handle. It is registered through its RecordHead base,
// and resolve casts the registry's pointer back to that same base before the magic says which
// record it is.
struct EnvelopeRecord : envelope::RecordHead {
    // Taken before m or outLock by the exports that work on a resolved handle. It is held for the
    // whole call, waits and callbacks included, and is not recursive: a callback that calls back
    // into its own handle would block forever.
    std::mutex lock; // one call at a time on a handle
    // The format is 0 when decrypting; what the stream turns out to be goes to detected instead.
    int flags = 0, format = 0;
    // Settings.
    int algorithm = 0, mode = 0, keyLength = 0, chunkLog2 = 16, workers = -1, scryptLog2 = -1;
    std::string phrase;
    bool havePhrase = false;
    // Handles only. Destruction frees just those in ownedKeys, which repeats the entries of the
    // other lists that belong to this record; a context lent by the caller must outlive the
    // stream.
    std::vector<int> publicKeys, ownedKeys, privateKeys;
    // Format 3's X25519 recipients (public values) and identities (contexts, owned or lent).
    std::vector<std::array<unsigned char, 32>> x25519Recipients;
    std::vector<int> x25519Keys;
    // Keyset handles stay the caller's and are not closed here; they too must last until the
    // stream has ended.
    std::vector<std::pair<int, std::string>> keysets; // with the pass phrase, if any
    bool keysetPhrase = false;
    // Texts for the age handle. An identity is also turned into an X25519 context in x25519Keys,
    // so that it serves the other formats.
    std::vector<std::string> recipients, identities;
    std::vector<SshIdentity> sshIdentities;
    EnvelopeCallbacks callbacks{};
    // The stream.
    bool started = false, finished = false, ran = false; // ran: by cryptEnvelopeRun
    int status = STATUS_OK;                              // sticky
    // While the stream's thread runs, the outcome belongs to it; callers read it only under m once
    // engineDone is set, or after the stream was settled.
    Outcome outcome;
    std::atomic<int> detected{0}; // written by the stream's thread
    // The stream's own thread, fed by push.
    std::thread engine;
    // Guards the queue and its counters, the three flags below and the handing over of the
    // outcome.
    std::mutex m;
    // One condition for both directions: the reader waits for input, the pusher for room or for
    // the stream's end. Hence the notify_all calls, since each waiter tests its own condition.
    std::condition_variable cv;
    // Pushed input not yet read, in the pieces pushed; the stream's thread reads the front.
    std::deque<Bytes> queue;
    // queued is the sum of the bytes left in all the pieces: with 10 bytes in one piece and 4 of
    // them read, queueFront is 4 and queued 6.
    std::size_t queueFront = 0, queued = 0; // read of the front piece; bytes not yet read
    bool inputEnd = false, cancel = false, engineDone = false;
    // Separate from m, so that adding output does not hold up the queue. Guards out, outPos and
    // released.
    std::mutex outLock;
    Bytes out;
    std::size_t outPos = 0;
    // All output handed to PullSink so far; pulling does not lower it, so it can report progress.
    unsigned long long released = 0;

    // The stream's thread must have been joined by now (stopEngine does it), since it uses this
    // record and destroying a joinable std::thread ends the process.
    ~EnvelopeRecord() {
        for (Bytes& piece : queue) wipe(piece.data(), piece.size());
        for (int k : ownedKeys) (void)cryptDestroyContext(k);
        wipe(phrase.data(), phrase.size());
        for (auto& k : keysets) wipe(k.second.data(), k.second.size());
        for (auto& id : identities) wipe(id.data(), id.size());
        for (auto& id : sshIdentities) {
            wipe(id.key.data(), id.key.size());
            wipe(id.phrase.data(), id.phrase.size());
        }
        // Bytes past the vector's size may still hold old output, so the size is stretched to the
        // capacity for the wipe to reach them. This does not reallocate.
        out.resize(out.capacity());
        wipe(out.data(), out.size());
    }
};

// A stream status from an outcome.
int statusOf(const Outcome& o) {
    // The exit code decides success; the cause is looked at only when that code is not 0.
    if (o.exitCode == 0) return STATUS_OK;
    switch (o.cause) {
    case ENVELOPE_CAUSE_CHANGED:
    case ENVELOPE_CAUSE_APPENDED:
        return STATUS_BAD_SIGNATURE;
    case ENVELOPE_CAUSE_TRUNCATED:
        return STATUS_TRUNCATED;
    case ENVELOPE_CAUSE_WRONG_KEY:
        return STATUS_WRONG_KEY;
    case ENVELOPE_CAUSE_MALFORMED:
        return STATUS_BAD_DATA;
    case ENVELOPE_CAUSE_NO_KEY:
        return STATUS_NO_KEY;
    case ENVELOPE_CAUSE_IO:
        return STATUS_ENVELOPE_IO;
    default:
        // A failure of memory has no cause of its own and is known by its message, so the wording
        // used in pushedStream must keep the words searched for here.
        return o.message.find("out of memory") != std::string::npos ? STATUS_NO_MEMORY
                                                                    : STATUS_ERROR;
    }
}

// The input pushed, as the stream's thread reads it: a read waits for a push (or the end).
class PushSource : public fileformat::Source {
    EnvelopeRecord& r_;

  public:
    explicit PushSource(EnvelopeRecord& r) : r_(r) {}
    // Fills all n bytes unless the input ends, so a short count means the end. With pieces of 5
    // and 10 bytes queued, a read of 8 takes 5 and drops that piece, then takes 3 of the next,
    // leaving queueFront at 3 and queued at 7.
    long long read(unsigned char* data, std::size_t n) override {
        std::unique_lock hold(r_.m);
        std::size_t got = 0;
        for (;;) {
            while (got < n && !r_.queue.empty()) {
                Bytes& front = r_.queue.front();
                const std::size_t k = std::min(n - got, front.size() - r_.queueFront);
                std::memcpy(data + got, front.data() + r_.queueFront, k);
                r_.queueFront += k;
                r_.queued -= k;
                got += k;
                if (r_.queueFront == front.size()) {
                    wipe(front.data(), front.size());
                    r_.queue.pop_front();
                    r_.queueFront = 0;
                }
            }
            r_.cv.notify_all(); // room for a push that waits
            // Tested after copying, so that bytes queued before the end was set are still
            // delivered.
            if (got == n || r_.inputEnd || r_.cancel) break;
            r_.cv.wait(hold, [&] { return r_.queued != 0 || r_.inputEnd || r_.cancel; });
        }
        // Cancelling wins even over a full read: the stream sees a read error and unwinds. errno
        // is set because the callers of read take their error text from it.
        if (r_.cancel) {
            errno = ECANCELED;
            return -1;
        }
        return static_cast<long long>(got);
    }
};

// The output, kept for pull.
class PullSink : public fileformat::Sink {
    EnvelopeRecord& r_;

  public:
    explicit PullSink(EnvelopeRecord& r) : r_(r) {}
    // Does not wait for a pull, and must not: pull needs the record's lock, which a waiting push
    // or finish holds, so waiting for room here would deadlock. Output therefore grows in memory
    // until it is pulled; running out of memory shows as an exception, not as false.
    bool write(const unsigned char* data, std::size_t n) override {
        std::lock_guard hold(r_.outLock);
        r_.out.insert(r_.out.end(), data, data + n);
        r_.released += n;
        return true;
    }
    std::string errorText() const override { return "out of memory"; }
};

// Holds a reference to the caller's EnvelopeIo, which must stay valid until cryptEnvelopeRun
// returns.
class IoSource : public fileformat::Source {
    const EnvelopeIo& io_;

  public:
    explicit IoSource(const EnvelopeIo& io) : io_(io) {}
    long long read(unsigned char* data, std::size_t n) override {
        return io_.read(io_.argument, data, n);
    }
    // Reading at offsets is offered only when the caller gave a readAt callback; otherwise the
    // base class answers.
    bool positional() const override { return io_.readAt != nullptr; }
    long long readAt(std::uint64_t offset, unsigned char* data, std::size_t n) override {
        if (io_.readAt == nullptr) return Source::readAt(offset, data, n);
        return io_.readAt(io_.argument, offset, data, n);
    }
};

class IoSink : public fileformat::Sink {
    const EnvelopeIo& io_;
    int error_ = 0;

  public:
    explicit IoSink(const EnvelopeIo& io) : io_(io) {}
    bool write(const unsigned char* data, std::size_t n) override {
        // The write callbacks return 0 for success, unlike read, which returns a count or a
        // negative value.
        if (io_.write(io_.argument, data, n) == 0) return true;
        // Kept at once, since later calls may change errno before errorText is asked for.
        error_ = errno;
        return false;
    }
    std::string errorText() const override { return fileformat::detail::errorWords(error_); }
    // Both callbacks are needed before writing at offsets is offered; having only one of them
    // leaves the sink sequential.
    bool positional() const override { return io_.writeAt != nullptr && io_.setSize != nullptr; }
    bool writeAt(std::uint64_t offset, const unsigned char* data, std::size_t n) override {
        if (!positional()) return Sink::writeAt(offset, data, n);
        return io_.writeAt(io_.argument, offset, data, n) == 0;
    }
    void advance(std::size_t n) override {
        if (io_.progress != nullptr) io_.progress(io_.argument, n);
    }
    bool setSize(std::uint64_t size) override {
        if (!positional()) return Sink::setSize(size);
        return io_.setSize(io_.argument, size) == 0;
    }
};

// The bytes read to tell the format, then the rest; read at offsets as the source is.
class ReplaySource : public fileformat::Source {
    // A reference: the detected bytes must outlive this source, as runStream's local buffer does.
    const Bytes& prefix_;
    std::size_t used_ = 0;
    fileformat::Source& rest_;

  public:
    ReplaySource(const Bytes& prefix, fileformat::Source& rest) : prefix_(prefix), rest_(rest) {}
    // Serves what is left of the prefix before it touches the rest. With a prefix of 1,100 bytes,
    // a first read of 65,536 copies 1,100 and asks the rest for 64,436. An error from the rest is
    // returned as it is, without the bytes already copied.
    long long read(unsigned char* data, std::size_t n) override {
        const std::size_t k = std::min(n, prefix_.size() - used_);
        if (k != 0) std::memcpy(data, prefix_.data() + used_, k);
        used_ += k;
        if (k == n) return static_cast<long long>(k);
        // Reached only while the request is not yet full, so the source is not made to wait for
        // input nobody asked for.
        const long long more = rest_.read(data + k, n - k);
        return more < 0 ? more : static_cast<long long>(k) + more;
    }
    bool positional() const override { return rest_.positional(); }
    // Offsets count from the start of the whole input, so the prefix plays no part and the offset
    // passes through unchanged.
    long long readAt(std::uint64_t offset, unsigned char* data, std::size_t n) override {
        return rest_.readAt(offset, data, n);
    }
};

// Decryption's keys: what was added, then the callbacks.
class RecordKeys : public fileformat::KeyFinder {
    // Lives for one stream, and its callbacks run on the thread that runs the stream, which may be
    // the handle's own.
    EnvelopeRecord& r_;
    static constexpr int kMaxAskedKeys = 32;
    // asked_ and askedKeys_ keep each callback to one call per stream; the answer, or the lack of
    // one, is remembered.
    bool asked_ = false, have_ = false, askedKeys_ = false;
    std::string phraseGiven_;
    std::vector<int> keysGiven_; // from the callback, ours to destroy

  public:
    explicit RecordKeys(EnvelopeRecord& r) : r_(r) {}
    ~RecordKeys() override {
        wipe(phraseGiven_.data(), phraseGiven_.size());
        for (int k : keysGiven_) (void)cryptDestroyContext(k);
    }
    // A phrase set on the handle wins, and the callback is then not asked. False means there is no
    // phrase; an empty phrase from the callback still counts as one.
    bool passPhrase(std::string* out) override {
        if (r_.havePhrase) {
            *out = r_.phrase;
            return true;
        }
        if (!asked_ && r_.callbacks.passPhrase != nullptr) {
            asked_ = true;
            std::string buffer(kMaxPhrase, '\0');
            int length = 0;
            const int status =
                r_.callbacks.passPhrase(r_.callbacks.argument, buffer.data(), kMaxPhrase, &length);
            // The reported length is checked before use, because it decides how much of the buffer
            // is copied; an answer out of range counts as none.
            if (status == STATUS_OK && length >= 0 && length <= kMaxPhrase) {
                phraseGiven_.assign(buffer.data(), static_cast<std::size_t>(length));
                have_ = true;
            }
            // The buffer held the phrase in clear, so it is wiped whatever the callback answered.
            wipe(buffer.data(), buffer.size());
        }
        if (have_) *out = phraseGiven_;
        return have_;
    }
    // Looks for the key the object names, in order: contexts added to the handle, then the keysets
    // as they were added, then the callback. A context from the first group stays with the handle,
    // which lent lets the caller find out.
    int privateKey(const unsigned char* object, int length, int* context) override {
        ObjectInfo info;
        // When the object cannot be queried there is no key ID to compare, so the added contexts
        // are skipped, but the keysets and the callback still get the object.
        const bool named = cryptQueryObjectBounded(object, length, &info) == STATUS_OK;
        // X25519 keys too: format 2 names an X25519 recipient in a key exchange object.
        for (const std::vector<int>* keys : {&r_.privateKeys, &r_.x25519Keys})
            for (int k : *keys) {
                QueryInfo q;
                if (!named || cryptQueryContext(k, &q) != STATUS_OK) continue;
                // An empty key ID matches nothing; without the test for a length above 0, two
                // empty IDs would compare equal.
                if (q.keyIdLength == info.keyIdLength && q.keyIdLength > 0 &&
                    std::memcmp(q.keyId, info.keyId, static_cast<std::size_t>(q.keyIdLength)) ==
                        0) {
                    *context = k;
                    return STATUS_OK;
                }
            }
        int status = STATUS_NOT_FOUND;
        for (const auto& [keyset, phrase] : r_.keysets) {
            status = cryptGetKeyFromObjectBounded(keyset, context, object, length,
                                                  r_.keysetPhrase ? phrase.c_str() : nullptr);
            // Only "not found" moves on to the next keyset. Any other status, an error as well as
            // success, ends the search before the callback is reached.
            if (status != STATUS_NOT_FOUND) return status;
        }
        if (r_.callbacks.privateKey != nullptr)
            status = r_.callbacks.privateKey(r_.callbacks.argument, object, length, context);
        return status;
    }
    bool havePrivateKeys() const override {
        return !r_.privateKeys.empty() || !r_.x25519Keys.empty() || !r_.keysets.empty() ||
               r_.callbacks.privateKey != nullptr;
    }
    // True for contexts that were added to the handle, false for one fetched from a keyset or
    // given by a callback.
    bool lent(int context) const override {
        for (const std::vector<int>* keys : {&r_.privateKeys, &r_.x25519Keys})
            for (int k : *keys)
                if (k == context) return true;
        return false;
    }
    void warn(const std::string& text) override {
        if (r_.callbacks.warn != nullptr) r_.callbacks.warn(r_.callbacks.argument, text.c_str());
    }
    // The added contexts come first, then those from the callback, asked for once. A count outside
    // 1 to kMaxAskedKeys is ignored as a whole, since it would not describe the array that was
    // offered.
    std::vector<int> x25519Keys() override {
        std::vector<int> keys = r_.x25519Keys;
        if (!askedKeys_ && r_.callbacks.x25519Keys != nullptr) {
            askedKeys_ = true;
            int given[kMaxAskedKeys] = {}, count = 0;
            if (r_.callbacks.x25519Keys(r_.callbacks.argument, given, kMaxAskedKeys, &count) ==
                    STATUS_OK &&
                count > 0 && count <= kMaxAskedKeys)
                keysGiven_.assign(given, given + count);
        }
        keys.insert(keys.end(), keysGiven_.begin(), keysGiven_.end());
        return keys;
    }
    bool allowUnauthenticated() const override {
        return (r_.flags & ENVELOPE_ALLOW_UNAUTHENTICATED) != 0;
    }
};

// The binary header must stand at the very start, while armor may follow blanks, so the two tests
// use different offsets. A start that is empty or all white space is not taken for age.
bool looksLikeAge(const Bytes& start) {
    std::string_view text(reinterpret_cast<const char*>(start.data()), start.size());
    const std::size_t at = text.find_first_not_of(" \t\r\n");
    if (at == std::string_view::npos) return false;
    return text.compare(0, 22, "age-encryption.org/v1\n") == 0 ||
           text.compare(at, age::ARMOR_BEGIN.size(), age::ARMOR_BEGIN) == 0;
}

// Exit code 1 is for trouble with the file or for keys that do not fit it; 2 is for a missing key
// and for failures of the work itself, where what says which step failed.
Outcome ageFailure(int status, const char* what) {
    switch (status) {
    case STATUS_WRONG_KEY:
        return failure(1, "no identity or pass phrase opens the age file",
                       ENVELOPE_CAUSE_WRONG_KEY);
    case STATUS_BAD_SIGNATURE:
        return failure(1, "the age file was changed or damaged", ENVELOPE_CAUSE_CHANGED);
    case STATUS_TRUNCATED:
        return failure(1, "the age file is truncated", ENVELOPE_CAUSE_TRUNCATED);
    case STATUS_BAD_DATA:
        return failure(1, "not an age file, or its header is damaged");
    case STATUS_NO_KEY:
        return failure(2, "no identity or pass phrase", ENVELOPE_CAUSE_NO_KEY);
    default:
        return failure(2, std::string(what) + ": " + fileformat::detail::statusWords(status));
    }
}

// Whatever the age handle has ready, to the sink.
bool drainAge(int h, fileformat::Sink& out, Outcome* o) {
    unsigned char piece[16384];
    for (;;) {
        int copied = 0;
        const int status = cryptAgePull(h, piece, sizeof piece, &copied);
        if (status != STATUS_OK) {
            *o = ageFailure(status, "the age stream failed");
            return false;
        }
        // Nothing ready now is not an error: the age handle may need more input before it can give
        // more.
        if (copied == 0) return true;
        const bool ok = out.write(piece, static_cast<std::size_t>(copied));
        // The piece may be plaintext, so it is wiped before a failed write can leave the function.
        wipe(piece, static_cast<std::size_t>(copied));
        if (!ok) {
            *o = failure(2, "write error: " + out.errorText());
            return false;
        }
        // Counts only what the sink accepted, so the number stays true when a later piece fails.
        o->written += static_cast<unsigned long long>(copied);
    }
}

// Destroys the age handle on every way out, early returns included; 0 means none was created.
struct AgeHandle {
    int h = 0;
    ~AgeHandle() {
        if (h != 0) (void)cryptAgeDestroy(h);
    }
};

// Hands the age handle all that the record holds for it and stops at the first refusal. The lists
// for the wrong direction are empty, because the adding calls check the direction.
int ageKeys(EnvelopeRecord& r, RecordKeys& keys, int h) {
    const bool encrypting = (r.flags & ENVELOPE_ENCRYPT) != 0;
    for (const std::string& text : r.recipients)
        if (int s = cryptAgeAddRecipient(h, text.c_str()); s != STATUS_OK) return s;
    for (const std::string& text : r.identities)
        if (int s = cryptAgeAddIdentity(h, text.c_str()); s != STATUS_OK) return s;
    for (const SshIdentity& id : r.sshIdentities)
        if (int s = cryptAgeAddSshIdentity(h, id.key.data(), static_cast<int>(id.key.size()),
                                           id.phrase.empty() ? nullptr : id.phrase.data(),
                                           static_cast<int>(id.phrase.size()));
            s != STATUS_OK)
            return s;
    std::string phrase;
    // Decryption asks for a pass phrase only when no identity was given.
    const bool wanted = r.havePhrase || (!encrypting && r.identities.empty() &&
                                         r.sshIdentities.empty() && keys.passPhrase(&phrase));
    if (r.havePhrase) phrase = r.phrase;
    int status = STATUS_OK;
    if (wanted)
        status = cryptAgeAddPassPhrase(h, phrase.data(), static_cast<int>(phrase.size()),
                                       encrypting ? r.scryptLog2 : ARG_DEFAULT);
    // The local copy is wiped whether or not it was used; the record keeps its own.
    wipe(phrase.data(), phrase.size());
    return status;
}

// An age stream through the age handle, in pieces.
Outcome runAge(EnvelopeRecord& r, fileformat::Source& in, fileformat::Sink& out) {
    RecordKeys keys(r);
    AgeHandle age;
    const bool encrypting = (r.flags & ENVELOPE_ENCRYPT) != 0;
    const int flags =
        encrypting ? AGE_ENCRYPT | (r.flags & ENVELOPE_ARMOR ? AGE_ARMOR : 0) : AGE_DECRYPT;
    Outcome o;
    if (int s = cryptAgeCreate(&age.h, flags); s != STATUS_OK)
        return ageFailure(s, "cannot start the age stream");
    if (int s = ageKeys(r, keys, age.h); s != STATUS_OK)
        return ageFailure(s, "cannot take the keys");
    Bytes piece(kAgePiece);
    for (;;) {
        const long long got = in.read(piece.data(), piece.size());
        if (got < 0) return failure(2, "read error: " + fileformat::detail::errorWords(errno));
        if (got > 0) {
            if (int s = cryptAgePush(age.h, piece.data(), static_cast<int>(got)); s != STATUS_OK) {
                Outcome f = ageFailure(s, "the age stream failed");
                // The failure is a new outcome, so the count of bytes already written is carried
                // over.
                f.written = o.written;
                return f;
            }
            if (!drainAge(age.h, out, &o)) return o;
        }
        // A short read, not only an empty one, is taken as the end. An input of 150,000 bytes
        // comes as 65,536, 65,536 and 18,928, and the third read ends the loop; one of exactly
        // 65,536 needs a second read, which gives 0.
        if (static_cast<std::size_t>(got) < piece.size()) break;
    }
    wipe(piece.data(), piece.size());
    // Finishing may release the last output, so the handle is drained once more afterwards; a
    // write error there is already noted in o.
    if (int s = cryptAgeFinish(age.h); s != STATUS_OK) {
        Outcome f = ageFailure(s, "the age stream failed");
        f.written = o.written;
        return f;
    }
    (void)drainAge(age.h, out, &o);
    return o;
}

// Turns the record into settings for formats 2 and 3, filling in what cryptEnvelopeSetCipher left
// open. An algorithm of 0 means no cipher was chosen: format 2 then gets AES in CBC mode, format 3
// the default AEAD cipher.
fileformat::EncryptSettings settingsOf(const EnvelopeRecord& r) {
    fileformat::EncryptSettings s;
    s.algorithm = r.algorithm;
    s.mode = r.mode;
    s.keyLength = r.keyLength;
    if (s.algorithm == 0) {
        if (r.format == ENVELOPE_FORMAT_2) {
            s.algorithm = ALGO_AES;
            s.mode = MODE_CBC;
        } else {
            s.algorithm = fileformat::defaultAead();
            s.mode = MODE_AEAD;
        }
    }
    // The key length stays 0 in the record until here; 32 is the same value cryptEnvelopeSetCipher
    // checked the cipher with.
    if (r.format == ENVELOPE_FORMAT_3 && s.keyLength == 0) s.keyLength = 32;
    s.chunkLog2 = r.chunkLog2;
    // Points into the record, so the phrase must not change while the stream runs; it cannot, as
    // settings are refused once the stream has started.
    s.passPhrase = r.havePhrase ? &r.phrase : nullptr;
    if (r.scryptLog2 >= 0) s.cost.logN = r.scryptLog2;
    s.publicKeys = r.publicKeys;
    s.x25519Recipients = r.x25519Recipients;
    s.macThreads = r.workers;
    return s;
}

// The whole stream, on whichever thread runs it.
Outcome runStream(EnvelopeRecord& r, fileformat::Source& in, fileformat::Sink& out) {
    if (r.flags & ENVELOPE_ENCRYPT) {
        if (r.format == ENVELOPE_FORMAT_AGE) return runAge(r, in, out);
        return fileformat::encryptStream(settingsOf(r), in, out);
    }
    Bytes start(kDetect);
    std::size_t have = 0;
    // Gathers up to kDetect bytes, since a read callback may return less than was asked. Only a
    // read of 0 bytes ends the input here, so a short file simply gives a short start.
    while (have < start.size()) {
        const long long got = in.read(start.data() + have, start.size() - have);
        if (got < 0) return failure(2, "read error: " + fileformat::detail::errorWords(errno));
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    start.resize(have);
    ReplaySource replay(start, in);
    if (looksLikeAge(start)) {
        r.detected = ENVELOPE_FORMAT_AGE;
        return runAge(r, replay, out);
    }
    // Only a report for cryptEnvelopeGetResult: decryptStream is not given this value and sees the
    // same bytes again through replay. An eighth byte of 3 reports format 3, any other value
    // format 2.
    if (start.size() > 7 && std::memcmp(start.data(), "tessera", 7) == 0)
        r.detected = start[7] == 3 ? ENVELOPE_FORMAT_3 : ENVELOPE_FORMAT_2;
    else if (!start.empty() && (start[0] == 0x60 || start[0] == 0x61))
        r.detected = ENVELOPE_FORMAT_1;
    RecordKeys keys(r);
    return fileformat::decryptStream(replay, keys, out, r.workers);
}

// The one place that marks a stream finished. The status is derived from the outcome here, so the
// two cannot disagree afterwards.
void settle(EnvelopeRecord& r, Outcome o) {
    r.outcome = std::move(o);
    r.status = statusOf(r.outcome);
    r.finished = true;
}

// Handles of this kind are odd, so 0 and even numbers are refused before the registry is asked.
// Other records share HandleKind::envelope, so the magic must match before the cast to
// EnvelopeRecord is valid.
EnvelopeRecord* resolve(int handle, RecordUse& use) noexcept {
    if (handle == 0 || (handle & 1) == 0) return nullptr;
    auto* head = static_cast<envelope::RecordHead*>(use.acquire(HandleKind::envelope, handle));
    if (head == nullptr || head->magic != envelope::ENVELOPE_MAGIC || head->handle != handle) {
        use.release();
        return nullptr;
    }
    return static_cast<EnvelopeRecord*>(head);
}

// The use is declared before the lock guard, so the lock is let go while the record is still held
// in use. Exceptions from f end in guarded and do not cross the C interface.
template <class F> int withEnvelope(int handle, F&& f) noexcept {
    RecordUse use;
    EnvelopeRecord* r = resolve(handle, use);
    if (r == nullptr) return STATUS_BAD_ARG1;
    return guarded([&] {
        std::lock_guard guard(r->lock);
        return f(r);
    });
}

// Adding keys: only before the stream starts.
template <class F> int beforeStart(int handle, int direction, F&& f) noexcept {
    return withEnvelope(handle, [&](EnvelopeRecord* r) {
        // A direction of 0 suits both. STATUS_INITED stands for a stream already started and for a
        // handle of the other direction alike.
        if (r->started || (direction != 0 && !(r->flags & direction))) return STATUS_INITED;
        return f(r);
    });
}

bool formats23(const EnvelopeRecord& r) {
    return r.format == ENVELOPE_FORMAT_2 || r.format == ENVELOPE_FORMAT_3;
}

// Whether an encryption has what it needs to start.
int ready(const EnvelopeRecord& r) {
    if (!(r.flags & ENVELOPE_ENCRYPT)) return STATUS_OK;
    const std::size_t n = r.publicKeys.size() + r.recipients.size() + r.x25519Recipients.size() +
                          (r.havePhrase ? 1 : 0);
    if (n == 0) return STATUS_NO_KEY;
    // Checked again at the start because a pass phrase is added without looking at the count: with
    // kMaxRecipients keys and a phrase, n is one too many.
    if (formats23(r) && n > fileformat::detail::kMaxRecipients) return STATUS_OVERFLOW;
    return STATUS_OK;
}

// Ends a stream whose caller gives up. The thread notices the cancel at its next read from the
// queue, so the join may wait for the work in between. Without a thread there is nothing to do.
void stopEngine(EnvelopeRecord& r) {
    if (!r.engine.joinable()) return;
    {
        std::lock_guard hold(r.m);
        // Set under m, so that the reader cannot miss it between testing its condition and going
        // to sleep.
        r.cancel = true;
    }
    r.cv.notify_all();
    r.engine.join();
}

// The pushed stream, on whichever thread: to its end, the outcome noted.
void pushedStream(EnvelopeRecord& r) {
    PushSource in(r);
    PullSink out(r);
    Outcome o;
    try {
        o = runStream(r, in, out);
    } catch (...) {
        // An exception leaving a thread's function would end the process, so each one becomes an
        // outcome here; statusOf turns this message into STATUS_NO_MEMORY.
        o = failure(2, "out of memory");
    }
    std::lock_guard hold(r.m);
    // The outcome is stored before engineDone is set, both under m, so whoever sees the flag also
    // sees the outcome.
    r.outcome = std::move(o);
    r.engineDone = true;
    r.cv.notify_all();
}

// The stream's own thread, started once more is pushed than the queue holds; a shorter stream
// runs on the caller's thread at the finish, without a thread at all.
int startEngine(EnvelopeRecord& r) {
    try {
        // Called with m held by the push: the new thread's first read blocks until that push
        // begins to wait and releases m.
        r.engine = std::thread([&r] { pushedStream(r); });
    } catch (...) {
        // The status is sticky, so later pushes and the finish return it too.
        r.status = STATUS_NO_MEMORY;
        return r.status;
    }
    return STATUS_OK;
}

} // namespace

namespace envelope {

int registerHead(RecordHead* record, std::uint32_t magic, int* handle) noexcept {
    if (registerRecord(HandleKind::envelope, record, &record->handle) != STATUS_OK)
        return STATUS_NO_MEMORY;
    record->magic = magic;
    *handle = record->handle;
    return STATUS_OK;
}

// Takes a record out of use for its destroy call. Whether it is of the right type shows only after
// it was retired, so on a mismatch it is put back, and a handle passed to the wrong destroy
// function goes on working.
RecordHead* retireHead(int handle, std::uint32_t magic) noexcept {
    auto* head = static_cast<RecordHead*>(retireRecord(HandleKind::envelope, handle));
    if (head == nullptr) return nullptr;
    if (head->magic != magic || head->handle != handle) {
        reviveRecord(HandleKind::envelope, handle);
        return nullptr;
    }
    return head;
}

int closeAll() noexcept {
    // The handles are noted first and destroyed afterwards, because destroying changes the
    // registry that forEachRecord is walking.
    std::vector<std::pair<int, std::uint32_t>> open;
    try {
        forEachRecord(HandleKind::envelope, [&](void* record) {
            const auto* head = static_cast<const RecordHead*>(record);
            open.emplace_back(head->handle, head->magic);
        });
    } catch (...) {
        return STATUS_NO_MEMORY;
    }
    // Envelopes first: an age envelope holds an age handle of its own while it runs.
    for (const auto& [handle, magic] : open)
        if (magic == ENVELOPE_MAGIC) (void)cryptEnvelopeDestroy(handle);
    for (const auto& [handle, magic] : open)
        if (magic == AGE_MAGIC) (void)cryptAgeDestroy(handle);
    for (const auto& [handle, magic] : open)
        if (magic == PGPSIG_MAGIC) (void)cryptPgpSigDestroy(handle);
    for (const auto& [handle, magic] : open)
        if (magic == PGP_MAGIC) (void)cryptPgpDestroy(handle);
    // STATUS_ORPHAN tells the caller that something had been left open, although it has been
    // closed now.
    return open.empty() ? STATUS_OK : STATUS_ORPHAN;
}

} // namespace envelope

// Exactly one direction must be given. Encryption takes a format, with format 3 as the default;
// decryption takes none, as it finds the format in the data. Armor is accepted only when
// encrypting to age, and unauthenticated input may be allowed only when decrypting.
extern "C" int cryptEnvelopeCreate(int* envelope, int flags, int format) noexcept {
    if (envelope == nullptr) return STATUS_BAD_ARG1;
    *envelope = 0;
    const int direction = flags & (ENVELOPE_ENCRYPT | ENVELOPE_DECRYPT);
    if ((direction != ENVELOPE_ENCRYPT && direction != ENVELOPE_DECRYPT) ||
        (flags & ~(ENVELOPE_ENCRYPT | ENVELOPE_DECRYPT | ENVELOPE_ARMOR |
                   ENVELOPE_ALLOW_UNAUTHENTICATED)) != 0 ||
        ((flags & ENVELOPE_ALLOW_UNAUTHENTICATED) && direction == ENVELOPE_ENCRYPT))
        return STATUS_BAD_ARG2;
    if (direction == ENVELOPE_ENCRYPT) {
        if (format == ARG_DEFAULT) format = ENVELOPE_FORMAT_3;
        if (format != ENVELOPE_FORMAT_2 && format != ENVELOPE_FORMAT_3 &&
            format != ENVELOPE_FORMAT_AGE)
            return STATUS_BAD_ARG3;
        if ((flags & ENVELOPE_ARMOR) && format != ENVELOPE_FORMAT_AGE) return STATUS_BAD_ARG2;
    } else {
        if (format != ARG_DEFAULT) return STATUS_BAD_ARG3;
        if (flags & ENVELOPE_ARMOR) return STATUS_BAD_ARG2; // detected
        format = 0;
    }
    return guarded([&] {
        auto* r = new EnvelopeRecord;
        r->flags = flags;
        r->format = format;
        const int status = envelope::registerHead(r, envelope::ENVELOPE_MAGIC, envelope);
        // The record is still ours when registering failed; after success only
        // cryptEnvelopeDestroy frees it.
        if (status != STATUS_OK) delete r;
        return status;
    });
}

extern "C" int cryptEnvelopeDestroy(int envelope) noexcept {
    if (envelope == 0 || (envelope & 1) == 0) return STATUS_BAD_ARG1;
    auto* head = envelope::retireHead(envelope, envelope::ENVELOPE_MAGIC);
    if (head == nullptr) return STATUS_BAD_ARG1;
    auto* r = static_cast<EnvelopeRecord*>(head);
    // Must come before the delete, as the stream's thread works on this record until it is joined.
    stopEngine(*r);
    unregisterRecord(HandleKind::envelope, envelope);
    r->magic = 0;
    delete r;
    return STATUS_OK;
}

extern "C" int cryptEnvelopeSetCipher(int envelope, int algorithm, int mode,
                                      int keyLength) noexcept {
    return beforeStart(envelope, ENVELOPE_ENCRYPT, [&](EnvelopeRecord* r) {
        if (!formats23(*r)) return STATUS_NOT_AVAILABLE;
        if (keyLength == ARG_DEFAULT) keyLength = 0;
        if (keyLength < 0) return STATUS_BAD_ARG4;
        // The layout is filled in only to learn whether the combination is possible and is then
        // dropped. Nothing is stored until all checks have passed, so a refused call leaves the
        // earlier choice in place.
        fileformat::detail::Layout l;
        std::size_t prefix = 0;
        if (r->format == ENVELOPE_FORMAT_3) {
            if (!fileformat::isAead(algorithm)) return STATUS_BAD_ARG2;
            if (mode != MODE_AEAD && mode != ARG_DEFAULT) return STATUS_BAD_ARG3;
            if (!fileformat::detail::describeAead(algorithm, keyLength == 0 ? 32 : keyLength, &l,
                                                  &prefix))
                return STATUS_BAD_ARG4;
            mode = MODE_AEAD;
        } else {
            if (fileformat::isAead(algorithm) || algorithm <= 0) return STATUS_BAD_ARG2;
            if (mode == ARG_DEFAULT) mode = MODE_CBC;
            // With no key length given, the mode must be what does not fit, so the error names
            // that argument instead.
            if (!fileformat::detail::describeCipher(algorithm, mode, keyLength, &l))
                return keyLength != 0 ? STATUS_BAD_ARG4 : STATUS_BAD_ARG3;
        }
        r->algorithm = algorithm;
        r->mode = mode;
        r->keyLength = keyLength;
        return STATUS_OK;
    });
}

// Workers can be set for both directions, the other options only when encrypting. The range of the
// scrypt cost depends on the format, because age has its own limit on the work factor.
extern "C" int cryptEnvelopeSetOption(int envelope, int option, int value) noexcept {
    return beforeStart(envelope, 0, [&](EnvelopeRecord* r) {
        switch (option) {
        case ENVELOPE_OPTION_WORKERS:
            if (value != ARG_DEFAULT && (value < 0 || value > ENVELOPE_WORKERS_MAX))
                return STATUS_BAD_ARG3;
            r->workers = value;
            return STATUS_OK;
        case ENVELOPE_OPTION_CHUNK_LOG2:
            if (!(r->flags & ENVELOPE_ENCRYPT) || !formats23(*r)) return STATUS_NOT_AVAILABLE;
            if (value < fileformat::detail::kMinChunkLog2 ||
                value > fileformat::detail::kMaxChunkLog2)
                return STATUS_BAD_ARG3;
            r->chunkLog2 = value;
            return STATUS_OK;
        case ENVELOPE_OPTION_SCRYPT_LOG2: {
            if (!(r->flags & ENVELOPE_ENCRYPT)) return STATUS_NOT_AVAILABLE;
            fileformat::ScryptCost cost;
            cost.logN = value;
            const bool ok = r->format == ENVELOPE_FORMAT_AGE
                                ? value >= 1 && value <= AGE_SCRYPT_MAX_WORK_FACTOR
                                : fileformat::scryptAcceptable(cost);
            if (!ok) return STATUS_BAD_ARG3;
            r->scryptLog2 = value;
            return STATUS_OK;
        }
        default:
            return STATUS_BAD_ARG2;
        }
    });
}

// One phrase per handle. The explicit length means that zero bytes inside the phrase are kept.
extern "C" int cryptEnvelopeAddPassPhrase(int envelope, const void* passPhrase,
                                          int length) noexcept {
    if (passPhrase == nullptr) return STATUS_BAD_ARG2;
    if (length <= 0 || length > kMaxPhrase) return STATUS_BAD_ARG3;
    return beforeStart(envelope, 0, [&](EnvelopeRecord* r) {
        if (r->havePhrase) return STATUS_INITED;
        // age's pass-phrase stanza stands alone.
        if (r->format == ENVELOPE_FORMAT_AGE && !r->recipients.empty()) return STATUS_INITED;
        r->phrase.assign(static_cast<const char*>(passPhrase), static_cast<std::size_t>(length));
        r->havePhrase = true;
        return STATUS_OK;
    });
}

namespace {

// Used for formats 2 and 3, where r.recipients stays empty: format 3 turns an age recipient's text
// into an X25519 value at once.
std::size_t recipientCount(const EnvelopeRecord& r) {
    return r.publicKeys.size() + r.x25519Recipients.size() + (r.havePhrase ? 1 : 0);
}

int x25519Context(int context) {
    QueryInfo q;
    if (cryptQueryContext(context, &q) != STATUS_OK || q.algorithm != ALGO_X25519)
        return STATUS_BAD_ARG2;
    return STATUS_OK;
}

// An X25519 private-key context holding an age identity's scalar.
int x25519FromIdentity(const char* identity, int* context) {
    PkcComponents c{};
    int status = STATUS_BAD_ARG2;
    if (age::keyFromText(identity, "age-secret-key-", c.components[1].value)) {
        // The scalar is 32 bytes, hence 256 bits.
        c.components[1].bitLength = 256;
        status = cryptCreateContextEx(context, ALGO_X25519, MODE_PKC, ARG_NO_PARAMETER);
        if (status == STATUS_OK) status = cryptLoadContext(*context, &c, sizeof c);
        if (status != STATUS_OK && *context != 0) {
            (void)cryptDestroyContext(*context);
            *context = 0;
        }
    }
    // The scalar was decoded into c, so it is wiped on failure as well as on success.
    wipe(&c, sizeof c);
    return status;
}

// A context whose key a key exchange object can name as its recipient: RSA, or an EC key
// (P-256, P-384: ECDSA and ECDH contexts alike) for an ephemeral-static agreement.
int publicRsa(int context) {
    QueryInfo q;
    if (cryptQueryContext(context, &q) != STATUS_OK) return STATUS_BAD_ARG2;
    if (q.algorithm != ALGO_RSA && q.algorithm != ALGO_ECDSA && q.algorithm != ALGO_ECDH)
        return STATUS_BAD_ARG2;
    return STATUS_OK;
}

} // namespace

// In format 3 an X25519 context is needed only during this call, since its public value is copied.
// Any other context is kept by its handle and must stay alive until the stream has ended.
extern "C" int cryptEnvelopeAddPublicKey(int envelope, int context) noexcept {
    return beforeStart(envelope, ENVELOPE_ENCRYPT, [&](EnvelopeRecord* r) {
        if (!formats23(*r)) return STATUS_NOT_AVAILABLE;
        if (recipientCount(*r) >= fileformat::detail::kMaxRecipients) return STATUS_OVERFLOW;
        std::array<unsigned char, 32> value;
        if (x25519Context(context) == STATUS_OK && r->format == ENVELOPE_FORMAT_3) {
            if (cryptEncrypt(context, value.data(), -1) != STATUS_OK) return STATUS_BAD_ARG2;
            r->x25519Recipients.push_back(value);
            return STATUS_OK;
        }
        // Format 2 carries an X25519 recipient in a key exchange object.
        if (int s = publicRsa(context); s != STATUS_OK && x25519Context(context) != STATUS_OK)
            return s;
        r->publicKeys.push_back(context);
        return STATUS_OK;
    });
}

extern "C" int cryptEnvelopeAddKeysetKey(int envelope, int keyset, const char* name) noexcept {
    if (name == nullptr) return STATUS_BAD_ARG3;
    return beforeStart(envelope, ENVELOPE_ENCRYPT, [&](EnvelopeRecord* r) {
        if (!formats23(*r)) return STATUS_NOT_AVAILABLE;
        if (recipientCount(*r) >= fileformat::detail::kMaxRecipients) return STATUS_OVERFLOW;
        int key = 0;
        // The keyset is the first argument there but the second one here, so the error is
        // renumbered for the caller.
        if (int s = cryptGetKeyEx(keyset, &key, name, ARG_NONE_STRING); s != STATUS_OK)
            return s == STATUS_BAD_ARG1 ? STATUS_BAD_ARG2 : s;
        // As in cryptEnvelopeAddPublicKey, format 3 keeps just the public value, so the fetched
        // context is destroyed at once, also when reading the value failed.
        if (x25519Context(key) == STATUS_OK && r->format == ENVELOPE_FORMAT_3) {
            std::array<unsigned char, 32> value;
            const int s = cryptEncrypt(key, value.data(), -1);
            (void)cryptDestroyContext(key);
            if (s != STATUS_OK) return s;
            r->x25519Recipients.push_back(value);
            return STATUS_OK;
        }
        if (publicRsa(key) != STATUS_OK && x25519Context(key) != STATUS_OK) {
            (void)cryptDestroyContext(key);
            return STATUS_UNSUPPORTED_KEY;
        }
        // The context was made by this call and nobody else knows it, so the record must own it
        // besides using it.
        r->ownedKeys.push_back(key);
        r->publicKeys.push_back(key);
        return STATUS_OK;
    });
}

extern "C" int cryptEnvelopeAddPrivateKey(int envelope, int context) noexcept {
    return beforeStart(envelope, ENVELOPE_DECRYPT, [&](EnvelopeRecord* r) {
        // X25519 keys have a list of their own, which x25519Keys offers as a whole, while
        // privateKey searches both lists by key ID.
        if (x25519Context(context) == STATUS_OK) {
            r->x25519Keys.push_back(context);
            return STATUS_OK;
        }
        if (publicRsa(context) != STATUS_OK) return STATUS_BAD_ARG2;
        r->privateKeys.push_back(context);
        return STATUS_OK;
    });
}

extern "C" int cryptEnvelopeAddKeyset(int envelope, int keyset, const char* passPhrase) noexcept {
    return beforeStart(envelope, ENVELOPE_DECRYPT, [&](EnvelopeRecord* r) {
        if (keyset == 0) return STATUS_BAD_ARG2;
        std::string phrase = passPhrase != nullptr ? passPhrase : "";
        if (passPhrase != nullptr) r->keysetPhrase = true;
        r->keysets.emplace_back(keyset, std::move(phrase));
        return STATUS_OK;
    });
}

// An age recipient's text serves two formats. Format 3 decodes the X25519 value out of it, while
// age keeps the text for runAge; format 2 does not take it.
extern "C" int cryptEnvelopeAddRecipient(int envelope, const char* recipient) noexcept {
    if (recipient == nullptr) return STATUS_BAD_ARG2;
    return beforeStart(envelope, ENVELOPE_ENCRYPT, [&](EnvelopeRecord* r) {
        if (r->format == ENVELOPE_FORMAT_3) {
            std::array<unsigned char, 32> value;
            if (!age::keyFromText(recipient, "age", value.data())) return STATUS_BAD_ARG2;
            if (recipientCount(*r) >= fileformat::detail::kMaxRecipients) return STATUS_OVERFLOW;
            r->x25519Recipients.push_back(value);
            return STATUS_OK;
        }
        if (r->format != ENVELOPE_FORMAT_AGE) return STATUS_NOT_AVAILABLE;
        if (r->havePhrase) return STATUS_INITED;
        // Checked now, by the age handle that will take it.
        AgeHandle check;
        if (int s = cryptAgeCreate(&check.h, AGE_ENCRYPT); s != STATUS_OK) return s;
        if (int s = cryptAgeAddRecipient(check.h, recipient); s != STATUS_OK) return s;
        r->recipients.emplace_back(recipient);
        return STATUS_OK;
    });
}

extern "C" int cryptEnvelopeAddIdentity(int envelope, const char* identity) noexcept {
    if (identity == nullptr) return STATUS_BAD_ARG2;
    return beforeStart(envelope, ENVELOPE_DECRYPT, [&](EnvelopeRecord* r) {
        // A trial handle, destroyed on return, refuses a bad identity here rather than when the
        // stream runs. The format is not known yet, so the identity is kept both as text for age
        // and as a key context for the others.
        AgeHandle check;
        if (int s = cryptAgeCreate(&check.h, AGE_DECRYPT); s != STATUS_OK) return s;
        if (int s = cryptAgeAddIdentity(check.h, identity); s != STATUS_OK) return s;
        int key = 0;
        if (int s = x25519FromIdentity(identity, &key); s != STATUS_OK) return s;
        // Until the context is in ownedKeys nothing else would free it, so a failed push_back has
        // to destroy it here.
        try {
            r->ownedKeys.push_back(key);
        } catch (...) {
            (void)cryptDestroyContext(key);
            throw;
        }
        r->x25519Keys.push_back(key);
        r->identities.emplace_back(identity);
        return STATUS_OK;
    });
}

extern "C" int cryptEnvelopeAddSshIdentity(int envelope, const void* key, int length,
                                           const void* passPhrase, int passPhraseLength) noexcept {
    if (key == nullptr) return STATUS_BAD_ARG2;
    if (length <= 0) return STATUS_BAD_ARG3;
    if (passPhrase == nullptr && passPhraseLength != 0) return STATUS_BAD_ARG4;
    if (passPhraseLength < 0 || passPhraseLength > kMaxPhrase) return STATUS_BAD_ARG5;
    return beforeStart(envelope, ENVELOPE_DECRYPT, [&](EnvelopeRecord* r) {
        // As for other identities, a trial handle tests the key and its phrase now. The real age
        // handle is made only when the stream runs.
        AgeHandle check;
        if (int s = cryptAgeCreate(&check.h, AGE_DECRYPT); s != STATUS_OK) return s;
        if (int s = cryptAgeAddSshIdentity(check.h, key, length, passPhrase, passPhraseLength);
            s != STATUS_OK)
            return s;
        SshIdentity id;
        const auto* k = static_cast<const unsigned char*>(key);
        id.key.assign(k, k + length);
        if (passPhraseLength > 0) {
            const auto* p = static_cast<const unsigned char*>(passPhrase);
            id.phrase.assign(p, p + passPhraseLength);
        }
        r->sshIdentities.push_back(std::move(id));
        return STATUS_OK;
    });
}

extern "C" int cryptEnvelopeSetCallbacks(int envelope,
                                         const EnvelopeCallbacks* callbacks) noexcept {
    if (callbacks == nullptr) return STATUS_BAD_ARG2;
    return beforeStart(envelope, ENVELOPE_DECRYPT, [&](EnvelopeRecord* r) {
        // The table is copied, but what its argument points to must last until the stream has
        // ended. A member left null is skipped. The callbacks may run on the handle's own thread,
        // and must not call into this handle.
        r->callbacks = *callbacks;
        return STATUS_OK;
    });
}

namespace {

// The stream's thread has ended: its outcome, or data past the stream's end when input was left.
int ended(EnvelopeRecord& r, std::unique_lock<std::mutex>& hold) {
    Outcome o = r.outcome;
    // Bytes still queued after the stream reached its own end are the sign of appended data, so
    // the count is taken while m is held.
    const bool left = r.queued != 0;
    hold.unlock();
    if (r.engine.joinable()) r.engine.join();
    // Only a success is turned into a failure; a stream that failed keeps its own reason. One that
    // ended well with 10 bytes still queued becomes ENVELOPE_CAUSE_APPENDED, and statusOf makes
    // that STATUS_BAD_SIGNATURE.
    if (o.exitCode == 0 && left)
        o = failure(1, "data was appended after the end of the encrypted data",
                    ENVELOPE_CAUSE_APPENDED);
    settle(r, std::move(o));
    return r.status;
}

} // namespace

extern "C" int cryptEnvelopePush(int envelope, const void* data, int length) noexcept {
    return withEnvelope(envelope, [&](EnvelopeRecord* r) {
        if (data == nullptr && length != 0) return STATUS_BAD_ARG2;
        if (length < 0) return STATUS_BAD_ARG3;
        // A failed stream gives the same answer to each later push, which also spares the caller
        // from checking every one.
        if (r->status < 0) return r->status;
        if (r->finished || r->inputEnd) return STATUS_COMPLETE;
        if (r->ran) return STATUS_INITED;
        if (!r->started) {
            // Checked before started is set, so after STATUS_NO_KEY the caller can still add a key
            // and push again.
            if (int s = ready(*r); s != STATUS_OK) return s;
            r->started = true;
        }
        const auto* p = static_cast<const unsigned char*>(data);
        Bytes piece(p, p + length); // outside the lock: the stream's thread goes on meanwhile
        std::unique_lock hold(r->m);
        if (length > 0) {
            r->queue.push_back(std::move(piece));
            r->queued += static_cast<std::size_t>(length);
            r->cv.notify_all();
        }
        // The piece is queued first and the limit tested after, so a single large push is accepted
        // whole. Two pushes of 600,000 bytes make 1,200,000, more than the 1,048,576 allowed, so
        // the second one starts the thread.
        if (r->queued > kMaxQueued && !r->engine.joinable())
            if (int s = startEngine(*r); s != STATUS_OK) return s;
        // Waits for room, or for the stream's end, after which nothing would drain the queue any
        // more. In the example above the push returns once 151,424 bytes or more have been read.
        r->cv.wait(hold, [&] { return r->engineDone || r->queued <= kMaxQueued; });
        // A stream that ended well with nothing left over is not settled yet: that is left to the
        // finish, or to a later push, whose bytes then count as appended.
        if (r->engineDone && (r->queued != 0 || r->outcome.exitCode != 0)) return ended(*r, hold);
        return STATUS_OK;
    });
}

extern "C" int cryptEnvelopeFinish(int envelope) noexcept {
    return withEnvelope(envelope, [&](EnvelopeRecord* r) {
        if (r->status < 0) return r->status;
        if (r->finished) return STATUS_COMPLETE;
        if (r->ran) return STATUS_INITED;
        if (!r->started) {
            if (int s = ready(*r); s != STATUS_OK) return s;
            r->started = true;
        }
        std::unique_lock hold(r->m);
        // Turns an empty queue from "wait for more" into the end of the input for PushSource.
        r->inputEnd = true;
        if (!r->engine.joinable()) {
            // pushedStream takes m itself, in its reads and at its end, so holding it here would
            // deadlock. Once it returns engineDone is set, and the wait below passes at once.
            hold.unlock();
            pushedStream(*r);
            hold.lock();
        }
        r->cv.notify_all();
        r->cv.wait(hold, [&] { return r->engineDone; });
        return ended(*r, hold);
    });
}

// Works in any state of the stream, also after a failure, and takes only what is ready: a count of
// 0 does not mean the end. Since a waiting push holds the record's lock, a pull made meanwhile
// waits for it.
extern "C" int cryptEnvelopePull(int envelope, void* buffer, int length, int* copied) noexcept {
    if (copied != nullptr) *copied = 0;
    return withEnvelope(envelope, [&](EnvelopeRecord* r) {
        if (buffer == nullptr) return STATUS_BAD_ARG2;
        if (length < 0) return STATUS_BAD_ARG3;
        if (copied == nullptr) return STATUS_BAD_ARG4;
        std::lock_guard hold(r->outLock);
        const std::size_t n = std::min(r->out.size() - r->outPos, static_cast<std::size_t>(length));
        if (n > 0) std::memcpy(buffer, r->out.data() + r->outPos, n);
        r->outPos += n;
        // Memory is reused only when all is taken. With 10 bytes ready, a pull of 4 moves outPos
        // to 4, and a pull of 8 then gets 6, after which the buffer is wiped and emptied.
        if (r->outPos == r->out.size()) {
            wipe(r->out.data(), r->out.size());
            r->out.clear();
            r->outPos = 0;
        }
        *copied = static_cast<int>(n);
        return STATUS_OK;
    });
}

// Runs the whole stream before it returns, with the output going straight to the caller's sink and
// nothing left for pull. It cannot be mixed with pushes: each refuses a stream the other one
// started.
extern "C" int cryptEnvelopeRun(int envelope, const EnvelopeIo* io) noexcept {
    return withEnvelope(envelope, [&](EnvelopeRecord* r) {
        if (io == nullptr || io->read == nullptr || io->write == nullptr) return STATUS_BAD_ARG2;
        if (r->started) return STATUS_INITED;
        if (int s = ready(*r); s != STATUS_OK) return s;
        r->started = r->ran = true;
        IoSource in(*io);
        IoSink out(*io);
        settle(*r, runStream(*r, in, out));
        return r->status;
    });
}

// The result is zeroed before the handle is looked up, so it is defined even for a bad handle.
extern "C" int cryptEnvelopeGetResult(int envelope, EnvelopeResult* result) noexcept {
    if (result == nullptr) return STATUS_BAD_ARG2;
    std::memset(result, 0, sizeof *result);
    return withEnvelope(envelope, [&](EnvelopeRecord* r) {
        const Outcome& o = r->outcome;
        // Between pushes a stream is incomplete, even if its thread has already ended; the outcome
        // is shown only once it is settled.
        result->status = r->finished ? r->status : r->started ? STATUS_INCOMPLETE : STATUS_OK;
        result->cause = r->finished ? o.cause : 0;
        result->format = (r->flags & ENVELOPE_ENCRYPT) ? r->format : r->detected.load();
        // UINT64_MAX in the outcome stands for no chunk and is reported as -1, as is a stream not
        // yet finished.
        result->chunk = r->finished && o.chunk != UINT64_MAX ? static_cast<long long>(o.chunk) : -1;
        {
            std::lock_guard hold(r->outLock);
            // Pushed streams are counted in released, those of cryptEnvelopeRun only in the
            // outcome, so the larger is right for both. It also keeps the count when ended
            // replaced the outcome by a new failure.
            result->written = static_cast<long long>(
                std::max<unsigned long long>(r->released, r->finished ? o.written : 0));
        }
        if (r->finished) {
            // A longer message is cut, leaving room for the closing zero byte.
            const std::size_t n =
                std::min(o.message.size(), std::size_t{ENVELOPE_MESSAGE_SIZE - 1});
            std::memcpy(result->message, o.message.data(), n);
            result->message[n] = 0;
        }
        return STATUS_OK;
    });
}
