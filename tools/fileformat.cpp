// tools/fileformat.cpp: the encrypted file format, version 2 (docs/format.md), and the reader
// of the first format, which carried no integrity protection.
//
// A random file key K (an AES-256 key, used only as a pseudorandom function) is wrapped for each
// recipient; from it come the MAC key and, per segment of 2^30 bytes, the payload cipher's key
// and IV. The header is authenticated by a tag, and every chunk by a tag over the header's tag,
// its index, a last-chunk flag and its ciphertext, so that chunks can be neither moved, dropped,
// repeated nor cut off unseen. Tags are computed by worker threads while the main thread runs
// the cipher, whose chaining runs across the chunks of a segment.
#include "fileformat.h"
#include "fileformat_testing.h"

#include "tessera.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace fileformat {

namespace testing {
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
constexpr std::size_t kBatch = 16; // chunks per batch handed to the tag workers

// The library allows no two threads to create, load or destroy contexts at once.
std::mutex libraryLock;

// strerror as it reads inside a message: "no space left on device".
std::string errorWords(int error) {
    std::string s = std::strerror(error != 0 ? error : EIO);
    if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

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

int create(Handle* h, int algorithm, int mode) {
    h->reset();
    std::lock_guard<std::mutex> lock(libraryLock);
    return cryptCreateContextEx(h->out(), algorithm, mode, ARG_NO_PARAMETER);
}

int load(int h, const unsigned char* key, std::size_t n) {
    std::lock_guard<std::mutex> lock(libraryLock);
    return cryptLoadContext(h, key, static_cast<int>(n));
}

void put16(Bytes* b, unsigned v) {
    b->push_back(static_cast<unsigned char>(v >> 8));
    b->push_back(static_cast<unsigned char>(v));
}
void put32(Bytes* b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<unsigned char>(v >> s));
}

bool blockMode(int mode) {
    return mode == MODE_ECB || mode == MODE_CBC || mode == MODE_PCBC;
}
bool hasIv(int mode) {
    return mode == MODE_CBC || mode == MODE_CFB || mode == MODE_OFB || mode == MODE_PCBC;
}

Outcome failure(int code, std::string message) {
    Outcome o;
    o.exitCode = code;
    o.message = std::move(message);
    return o;
}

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

struct Frame {
    Bytes buf;              // ciphertext, then room for the tag
    std::size_t length = 0; // ciphertext bytes
    std::uint64_t index = 0;
    bool last = false;
    bool good = false; // the tag was made, or checked
};

// Worker threads that make or check the tags of a batch of frames.
class TagWorkers {
    std::vector<std::thread> threads_;
    std::vector<Handle> macs_;
    Handle inlineMac_;
    std::mutex m_;
    std::condition_variable work_, done_;
    std::vector<Frame>* batch_ = nullptr;
    std::size_t count_ = 0, next_ = 0, finished_ = 0;
    bool verify_ = false, stop_ = false;
    int status_ = STATUS_OK;
    const unsigned char* macKey_;
    const unsigned char* headerTag_;

    void one(int mac, Frame& f) {
        f.good = false;
        unsigned char tag[kTag];
        int status =
            chunkTag(mac, macKey_, headerTag_, f.index, f.last, f.buf.data(), f.length, tag);
        if (status == STATUS_OK && verify_) {
            f.good = cryptCompareConstantTime(tag, f.buf.data() + f.length, kTag) == STATUS_OK;
        } else if (status == STATUS_OK) {
            std::memcpy(f.buf.data() + f.length, tag, kTag);
            f.good = true;
        }
        if (status != STATUS_OK) {
            std::lock_guard<std::mutex> lock(m_);
            status_ = status;
        }
    }

    void run(int mac) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            work_.wait(lock, [&] { return stop_ || (batch_ != nullptr && next_ < count_); });
            if (stop_) return;
            Frame& f = (*batch_)[next_++];
            lock.unlock();
            one(mac, f);
            lock.lock();
            if (++finished_ == count_) done_.notify_all();
        }
    }

  public:
    TagWorkers(const unsigned char* macKey, const unsigned char* headerTag)
        : macKey_(macKey), headerTag_(headerTag) {}
    ~TagWorkers() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        work_.notify_all();
        for (auto& t : threads_) t.join();
    }
    int start(int threads) {
        if (threads < 0) {
            const unsigned hw = std::thread::hardware_concurrency();
            threads = hw > 1 ? static_cast<int>(std::min(hw - 1, 6u)) : 0;
        }
        if (int s = create(&inlineMac_, ALGO_HMAC_SHA256, MODE_NONE); s != STATUS_OK) return s;
        macs_ = std::vector<Handle>(static_cast<std::size_t>(threads));
        for (auto& mac : macs_)
            if (int s = create(&mac, ALGO_HMAC_SHA256, MODE_NONE); s != STATUS_OK) return s;
        for (auto& mac : macs_) threads_.emplace_back([this, h = mac.get()] { run(h); });
        return STATUS_OK;
    }
    int inlineMac() const { return inlineMac_.get(); }
    // Begins the frames [0, count) of batch; with no threads they are done at once.
    void begin(std::vector<Frame>* batch, std::size_t count, bool verify) {
        verify_ = verify;
        if (threads_.empty() || count == 0) {
            for (std::size_t i = 0; i < count; ++i) one(inlineMac_.get(), (*batch)[i]);
            std::lock_guard<std::mutex> lock(m_);
            batch_ = nullptr;
            count_ = 0;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            batch_ = batch;
            count_ = count;
            next_ = finished_ = 0;
        }
        work_.notify_all();
    }
    // The caller takes the frames no worker has started yet: on a busy machine the workers may
    // not be scheduled soon, and the batch must not wait for them.
    int wait() {
        std::unique_lock<std::mutex> lock(m_);
        while (batch_ != nullptr && next_ < count_) {
            Frame& f = (*batch_)[next_++];
            lock.unlock();
            one(inlineMac_.get(), f);
            lock.lock();
            ++finished_;
        }
        done_.wait(lock, [&] { return batch_ == nullptr || finished_ == count_; });
        batch_ = nullptr;
        return status_;
    }
};

// The payload cipher of one segment.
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
        if (status == STATUS_OK) status = create(&ctx_, algorithm_, mode_);
        if (status == STATUS_OK)
            status = load(ctx_.get(), key, static_cast<std::size_t>(keyLength_));
        if (status == STATUS_OK && hasIv(mode_)) {
            status = keys.derive(kLabelIv, segment, iv, static_cast<std::size_t>(ivLength_));
            if (status == STATUS_OK) status = cryptLoadIV(ctx_.get(), iv, ivLength_);
        }
        wipe(key, sizeof key);
        if (status == STATUS_OK) segment_ = segment;
        return status;
    }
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
    const std::uint64_t maxMemory = (1ULL << 30) + (64ULL << 20);
    const int ok = EVP_PBE_scrypt(phrase.data(), phrase.size(), salt, saltLength,
                                  std::uint64_t{1} << cost.logN, cost.r, cost.p, maxMemory, key,
                                  static_cast<std::size_t>(kKekKey));
    return ok == 1 ? STATUS_OK : STATUS_NO_MEMORY;
}

// The pass-phrase key-encryption context.
int passKek(const std::string& phrase, const unsigned char* salt, std::size_t saltLength,
            const ScryptCost& cost, Handle* kek) {
    unsigned char key[kKekKey];
    int status = scrypt(phrase, salt, saltLength, cost, key);
    if (status == STATUS_OK) status = create(kek, kKekAlgorithm, kKekMode);
    if (status == STATUS_OK) status = load(kek->get(), key, sizeof key);
    wipe(key, sizeof key);
    return status;
}

int exportKey(int kek, int session, Bytes* out) {
    int size = 0;
    if (int status = cryptExportKey(nullptr, &size, kek, session); status != STATUS_OK)
        return status;
    if (size <= 0 || static_cast<std::size_t>(size) > kMaxObject) return STATUS_OVERFLOW;
    out->assign(static_cast<std::size_t>(size), 0);
    int length = 0;
    const int status = cryptExportKey(out->data(), &length, kek, session);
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
    if (algorithm <= 0 || algorithm >= ALGO_DH || mode < MODE_STREAM || mode > MODE_PCBC)
        return false;
    QueryInfo q;
    if (cryptModeAvailable(algorithm, mode) != STATUS_OK ||
        cryptQueryAlgoMode(algorithm, mode, &q) != STATUS_OK)
        return false;
    if (keyLength == 0) keyLength = algorithm == ALGO_AES ? 32 : q.keySize;
    if (keyLength < q.minKeySize || keyLength > q.maxKeySize || keyLength > 64) return false;
    l->algorithm = algorithm;
    l->mode = mode;
    l->keyLength = keyLength;
    l->ivLength = hasIv(mode) ? q.ivSize : 0;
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
    if (*n == 0 || *n % b != 0) return false;
    const unsigned p = data[*n - 1];
    if (p < 1 || p > b) return false;
    for (std::size_t i = 0; i < p; ++i)
        if (data[*n - 1 - i] != p) return false;
    *n -= p;
    return true;
}

} // namespace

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
    header.push_back(static_cast<unsigned char>(recipients));
    if (settings.passPhrase != nullptr) {
        unsigned char salt[kSaltLength];
        Handle kek;
        Bytes object;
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
        header.push_back(static_cast<unsigned char>(settings.cost.logN));
        put32(&header, settings.cost.r);
        put32(&header, settings.cost.p);
        put16(&header, static_cast<unsigned>(object.size()));
        header.insert(header.end(), object.begin(), object.end());
    }
    for (std::size_t i = 0; i < settings.publicKeys.size(); ++i) {
        Bytes object;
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
    TagWorkers workers(macKey, headerTag);
    if (status == STATUS_OK) status = workers.start(settings.macThreads);
    if (status == STATUS_OK) status = headerTagOf(workers.inlineMac(), macKey, header, headerTag);
    if (status != STATUS_OK) {
        wipe(macKey, sizeof macKey);
        return failure(2, std::string("cannot set up the file's keys: ") + statusWords(status));
    }
    Outcome o;
    auto emit = [&](const unsigned char* p, std::size_t n) {
        if (o.exitCode != 0) return false;
        if (!out.write(p, n)) {
            o = failure(2, "write error: " + out.errorText());
            return false;
        }
        o.written += n;
        return true;
    };
    (void)(emit(header.data(), header.size()) && emit(headerTag, kTag));

    SegmentCipher cipher(l.algorithm, l.mode, l.keyLength, l.ivLength);
    std::vector<Frame> batches[2];
    for (auto& b : batches) {
        b.resize(kBatch);
        for (auto& f : b) f.buf.resize(l.chunk + kTag);
    }
    std::size_t pending = 0; // frames of the other batch being tagged
    std::uint64_t index = 0;
    bool done = o.exitCode != 0;
    int readError = 0;
    int side = 0;
    while (!done) {
        std::vector<Frame>& batch = batches[side];
        std::size_t count = 0;
        while (count < kBatch && !done) {
            Frame& f = batch[count++];
            const long long got = in.read(f.buf.data(), l.chunk);
            if (got < 0) {
                readError = errno != 0 ? errno : EIO;
                done = true;
                count = 0;
                break;
            }
            f.index = index++;
            f.length = static_cast<std::size_t>(got);
            f.last = f.length < l.chunk;
            if (f.last && l.pad) {
                const std::size_t b = static_cast<std::size_t>(l.blockSize);
                const std::size_t p = b - f.length % b;
                std::memset(f.buf.data() + f.length, static_cast<int>(p), p);
                f.length += p;
            }
            if ((status = cipher.ready(keys, f.index, l.chunkLog2)) == STATUS_OK && f.length > 0)
                status = cryptEncrypt(cipher.get(), f.buf.data(), static_cast<int>(f.length));
            if (status != STATUS_OK) {
                o = failure(2, std::string("encryption failed: ") + statusWords(status));
                done = true;
                count = 0;
                break;
            }
            done = f.last;
        }
        // Write the previous batch while this one is tagged.
        if (int w = workers.wait(); w != STATUS_OK && o.exitCode == 0)
            o = failure(2, std::string("the MAC failed: ") + statusWords(w));
        std::vector<Frame>& previous = batches[1 - side];
        for (std::size_t i = 0; i < pending; ++i)
            if (!emit(previous[i].buf.data(), previous[i].length + kTag)) break;
        workers.begin(&batch, count, false);
        pending = count;
        side = 1 - side;
    }
    if (int w = workers.wait(); w != STATUS_OK && o.exitCode == 0)
        o = failure(2, std::string("the MAC failed: ") + statusWords(w));
    for (std::size_t i = 0; i < pending; ++i)
        if (!emit(batches[1 - side][i].buf.data(), batches[1 - side][i].length + kTag)) break;
    for (auto& b : batches)
        for (auto& f : b) wipe(f.buf.data(), f.buf.size());
    wipe(macKey, sizeof macKey);
    if (readError != 0 && o.exitCode == 0) o = failure(2, "read error: " + errorWords(readError));
    return o;
}

namespace {

// Version 2, after the magic and version byte.
class Decryptor {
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

    // Reads up to a batch of frames; a frame is the last when the file ends after it.
    std::size_t fill(std::vector<Frame>& batch) {
        std::size_t count = 0;
        while (count < kBatch && !ended_) {
            Frame& f = batch[count];
            const std::size_t n = r_.read(f.buf.data(), l_.chunk + kTag);
            f.index = index_++;
            f.last = n < l_.chunk + kTag || r_.atEnd();
            if (r_.failed()) {
                o_ = failure(2, "read error: " + r_.errorText());
                ended_ = true;
                return 0;
            }
            ended_ = f.last;
            if (n < kTag) {
                o_ = failure(1,
                             n == 0 && f.index > 0
                                 ? "the file is truncated: it ends after chunk " +
                                       std::to_string(f.index - 1)
                                 : "the file is truncated inside chunk " + std::to_string(f.index));
                return count;
            }
            f.length = n - kTag;
            ++count;
        }
        return count;
    }

    // Decrypts and writes a checked frame; false when the stream ends here.
    bool release(Frame& f, const FileKeys& keys, SegmentCipher& cipher) {
        // Sizes a writer never makes (the tag only says who made them).
        const std::size_t b = static_cast<std::size_t>(l_.blockSize);
        const bool sized =
            f.last ? f.length <= l_.chunk && (!l_.pad || (f.length > 0 && f.length % b == 0))
                   : f.length == l_.chunk;
        if (!sized) {
            o_ = failure(1, "chunk " + std::to_string(f.index) + " has an impossible size");
            return false;
        }
        int status = cipher.ready(keys, f.index, l_.chunkLog2);
        if (status == STATUS_OK && f.length > 0)
            status = cryptDecrypt(cipher.get(), f.buf.data(), static_cast<int>(f.length));
        if (status != STATUS_OK) {
            o_ = failure(2, std::string("decryption failed: ") + statusWords(status));
            return false;
        }
        std::size_t n = f.length;
        if (f.last && !unpad(l_, f.buf.data(), &n)) {
            o_ = failure(1, "the last chunk's padding is malformed: the file was made with this "
                            "key but changed");
            return false;
        }
        return emit(f.buf.data(), n) && !f.last;
    }

    // The chunks after a verified header: each batch is checked by the workers while the one
    // before it is decrypted and written.
    void stream(const FileKeys& keys, TagWorkers& workers, const unsigned char* macKey,
                const unsigned char* headerTag) {
        SegmentCipher cipher(l_.algorithm, l_.mode, l_.keyLength, l_.ivLength);
        std::vector<Frame> batches[2];
        for (auto& b : batches) {
            b.resize(kBatch);
            for (auto& f : b) f.buf.resize(l_.chunk + kTag);
        }
        std::size_t count = fill(batches[0]);
        workers.begin(&batches[0], count, true);
        bool more = true;
        for (int side = 0; more; side = 1 - side) {
            if (int w = workers.wait(); w != STATUS_OK) {
                o_ = failure(2, std::string("the MAC failed: ") + statusWords(w));
                break;
            }
            const std::size_t current = count;
            const bool failedAfter = o_.exitCode != 0; // a short frame after this batch
            count = 0;
            if (!ended_ && !failedAfter) {
                count = fill(batches[1 - side]);
                workers.begin(&batches[1 - side], count, true);
            }
            for (std::size_t i = 0; i < current && more; ++i) {
                Frame& f = batches[side][i];
                if (!f.good) {
                    o_ = failure(1, tagFailure(workers.inlineMac(), macKey, headerTag, f));
                    more = false;
                } else {
                    more = release(f, keys, cipher);
                }
            }
            if (current == 0 || failedAfter) more = false;
        }
        (void)workers.wait();
        for (auto& b : batches)
            for (auto& f : b) wipe(f.buf.data(), f.buf.size());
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
        unsigned char macKey[kTag], headerTag[kTag], stored[kTag];
        int status = keys.derive(kLabelMac, 0, macKey, sizeof macKey);
        TagWorkers workers(macKey, headerTag);
        if (status == STATUS_OK) status = workers.start(macThreads_);
        if (status == STATUS_OK)
            status = headerTagOf(workers.inlineMac(), macKey, header_, headerTag);
        const std::size_t got = status == STATUS_OK ? r_.read(stored, kTag) : 0;
        if (status != STATUS_OK)
            o_ = failure(2, std::string("cannot set up the file's keys: ") + statusWords(status));
        else if (r_.failed())
            o_ = failure(2, "read error: " + r_.errorText());
        else if (got < kTag)
            o_ = failure(1, "the file is truncated inside its header");
        else if (cryptCompareConstantTime(stored, headerTag, kTag) != STATUS_OK)
            o_ = failure(1, "the file header was changed or damaged");
        else
            stream(keys, workers, macKey, headerTag);
        wipe(macKey, sizeof macKey);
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
