// envelope/fileformat.cpp: the encrypted file format, version 2 (docs/format.md): the writer and
// the pieces its readers share. Version 2 is read in envelope/fileformat_reader.cpp, the first
// format, which carried no integrity protection, in envelope/fileformat_v1.cpp; the tag workers are
// envelope/fileformat_pipeline.h.
//
// A random file key K (an AES-256 key, used only as a pseudorandom function) is wrapped for each
// recipient; from it come the MAC key and, per segment of 2^30 bytes, the payload cipher's key
// and IV. The header is authenticated by a tag, and every chunk by a tag over the header's tag,
// its index, a last-chunk flag and its ciphertext, so that chunks can be neither moved, dropped,
// repeated nor cut off unseen. Worker threads make the tags while the main thread runs the
// cipher, whose chaining runs across the chunks of a segment; when decrypting, they check the
// tags and, in the modes whose chunks decrypt independently, decrypt as well.
#include "fileformat_internal.h"
#include "fileformat_pipeline.h"
#include "fileformat_testing.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fileformat {

namespace testing {
int segmentLog2 = 30; // no cipher key sees more than 2^30 bytes
// sealChunk and openChunk refuse any index at or above this. The nonce holds only the low 32 bits
// of the index, so a larger one would wrap round and use a nonce a second time under the same key.
std::uint64_t chunkCounterLimit = std::uint64_t{1} << 32;
// Counts every run of scrypt(). Relaxed order is enough because nothing else is published through
// it.
std::atomic<long> scryptDerivations{0};
} // namespace testing

namespace detail {

// strerror as it reads inside a message: "no space left on device".
std::string errorWords(int error) {
    // An error of 0 is reported as EIO, so a failure whose errno was never set does not read as
    // success.
    std::string s = std::strerror(error != 0 ? error : EIO);
    // Only a capital followed by something other than a capital is lowered: "No space" becomes "no
    // space", while a text that opens with an acronym stays as it is.
    if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// explicit_bzero rather than memset, because the compiler may drop a memset on a buffer that is
// not read again, and the key would stay in memory.
void wipe(void* p, std::size_t n) {
    if (n != 0) explicit_bzero(p, n);
}

// Returns the library's status like the other helpers here. Callers chain on STATUS_OK, so the
// first failure skips the later steps and is the one reported.
int create(Handle* h, int algorithm, int mode) {
    h->reset();
    return cryptCreateContextEx(h->out(), algorithm, mode, ARG_NO_PARAMETER);
}

int load(int h, const unsigned char* key, std::size_t n) {
    return cryptLoadContext(h, key, static_cast<int>(n));
}

// Modes that take whole blocks only. describeCipher turns this into Layout::pad, which makes
// encryptStream pad the last chunk and unpad check it.
bool blockMode(int mode) {
    return mode == MODE_ECB || mode == MODE_CBC || mode == MODE_PCBC;
}
bool hasIv(int mode) {
    return mode == MODE_CBC || mode == MODE_CFB || mode == MODE_OFB || mode == MODE_PCBC;
}

// An explicit cause wins, then exit code 1 means malformed input, then the wording decides.
// failure(2, "write error: no space left on device") gets ENVELOPE_CAUSE_IO, so rewording a
// message that starts with "read error" or "write error" changes the cause callers see.
Outcome failure(int code, std::string message, int cause, std::uint64_t chunk) {
    Outcome o;
    o.exitCode = code;
    o.message = std::move(message);
    // Looks at o.message, since the parameter has been moved from by now.
    const bool io = o.message.rfind("read error", 0) == 0 || o.message.rfind("write error", 0) == 0;
    o.cause = cause != 0  ? cause
              : code == 1 ? ENVELOPE_CAUSE_MALFORMED
              : io        ? ENVELOPE_CAUSE_IO
                          : ENVELOPE_CAUSE_FAILED;
    o.chunk = chunk;
    return o;
}

// The phrases finish a sentence such as "cannot make a file key: ...", so they start in lower case
// and carry no full stop. Several statuses share one phrase on purpose of the reader, who cannot
// act on the difference.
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

// Makes one HMAC per lane over the header tag, the index as 8 big-endian bytes, the last flag and
// n bytes of data. For index 258 as the last chunk, the bytes after the header tag are 00 00 00 00
// 00 00 01 02 01. The lanes go through the library together, so they must all have the same length
// n; chunks of another length need a call of their own.
int chunkTags(const int* macs, const unsigned char* macKey, const unsigned char* headerTag,
              const TagLane* lanes, int count, std::size_t n) {
    constexpr std::size_t kPrefix = kTag + 9;
    constexpr int kMaxLanes = 64;
    if (count < 1 || count > kMaxLanes || n > INT32_MAX) return STATUS_BAD_ARG4;
    unsigned char prefix[kMaxLanes][kPrefix];
    // The prefixes sit in one array on the stack, and this table points into it. It is pointed at
    // the chunk data for the second batch.
    const void* in[kMaxLanes] = {};
    int status = STATUS_OK;
    for (int i = 0; i < count && status == STATUS_OK; ++i) {
        std::memcpy(prefix[i], headerTag, kTag);
        for (int b = 0; b < 8; ++b)
            prefix[i][kTag + b] = static_cast<unsigned char>(lanes[i].index >> (56 - 8 * b));
        prefix[i][kTag + 8] = lanes[i].last ? 1 : 0;
        in[i] = prefix[i];
        status = load(macs[i], macKey, kTag);
    }
    if (status == STATUS_OK) status = cryptHashBatch(macs, in, static_cast<int>(kPrefix), count);
    // A call with length 0 is what completes the hash below, so an empty chunk must not be passed
    // on as data; it goes straight to the completing call.
    if (status == STATUS_OK && n > 0) {
        for (int i = 0; i < count; ++i) in[i] = lanes[i].data;
        status = cryptHashBatch(macs, in, static_cast<int>(n), count);
    }
    if (status == STATUS_OK) status = cryptHashBatch(macs, in, 0, count);
    // The tags are copied out only if every step before succeeded. On failure some lanes' tag
    // buffers may be left unwritten, so the caller must look at the status first.
    for (int i = 0; i < count && status == STATUS_OK; ++i) {
        QueryInfo q;
        status = cryptQueryContext(macs[i], &q);
        if (status == STATUS_OK) std::memcpy(lanes[i].tag, q.hashValue, kTag);
        wipe(&q, sizeof q);
    }
    return status;
}

// A batch of one lane, so that a single tag and a batched one are built from the same bytes.
int chunkTag(int mac, const unsigned char* macKey, const unsigned char* headerTag,
             std::uint64_t index, bool last, const unsigned char* data, std::size_t n,
             unsigned char* tag) {
    const TagLane lane = {index, last, data, tag};
    return chunkTags(&mac, macKey, headerTag, &lane, 1, n);
}

// The MAC covers exactly the bytes in header, so the header must be complete before this runs. The
// resulting tag goes into every chunk's tag or associated data, which ties the chunks to this
// header.
int headerTagOf(int mac, const unsigned char* macKey, const Bytes& header, unsigned char* tag) {
    int status = load(mac, macKey, kTag);
    if (status == STATUS_OK && !header.empty())
        status = cryptEncrypt(mac, const_cast<unsigned char*>(header.data()),
                              static_cast<int>(header.size()));
    // Gives the completing zero-length call a valid address to point at.
    unsigned char none = 0;
    if (status == STATUS_OK) status = cryptEncrypt(mac, &none, 0);
    QueryInfo q;
    if (status == STATUS_OK) status = cryptQueryContext(mac, &q);
    if (status == STATUS_OK) std::memcpy(tag, q.hashValue, kTag);
    wipe(&q, sizeof q);
    return status;
}

} // namespace detail

using namespace detail;

namespace {

// Big-endian: 0x1234 is appended as 12 34. Bits above the low 16 are dropped, so the value has to
// fit.
void put16(Bytes* b, unsigned v) {
    b->push_back(static_cast<unsigned char>(v >> 8));
    b->push_back(static_cast<unsigned char>(v));
}
void put32(Bytes* b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<unsigned char>(v >> s));
}

// A negative value from the generator is an error status and is passed on. The buffer is then only
// partly filled and must not be used.
int randomBytes(unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const int b = getRandomByte();
        if (b < 0) return b;
        out[i] = static_cast<unsigned char>(b);
    }
    return STATUS_OK;
}

// Cost is stored as a logarithm: logN 16 means N = 65536. Nothing here or in passKek checks the
// cost; encryptStream and encryptAead run scryptAcceptable before they get this far.
int scrypt(const std::string& phrase, const unsigned char* salt, std::size_t saltLength,
           const ScryptCost& cost, unsigned char* key) {
    testing::scryptDerivations.fetch_add(1, std::memory_order_relaxed);
    return cryptScrypt(key, kKekKey, phrase.data(), static_cast<int>(phrase.size()), salt,
                       static_cast<int>(saltLength), 1 << cost.logN, static_cast<int>(cost.r),
                       static_cast<int>(cost.p));
}

} // namespace

namespace detail {

// The pass-phrase key-encryption context.
int passKek(const std::string& phrase, const unsigned char* salt, std::size_t saltLength,
            const ScryptCost& cost, Handle* kek) {
    // The derived key lives on the stack only until it is loaded into the context, and is wiped
    // whichever step failed.
    unsigned char key[kKekKey];
    int status = scrypt(phrase, salt, saltLength, cost, key);
    if (status == STATUS_OK) status = create(kek, kKekAlgorithm, kKekMode);
    if (status == STATUS_OK) status = load(kek->get(), key, sizeof key);
    wipe(key, sizeof key);
    return status;
}

} // namespace detail

namespace {

// Exports in two calls: the first, with no buffer, asks for the size, the second fills a buffer of
// that size. The length the second one reports is the one kept, since it may differ from the
// first.
int exportKey(int kek, int session, Bytes* out) {
    int size = 0;
    if (int status = cryptExportKey(nullptr, &size, kek, session); status != STATUS_OK)
        return status;
    // Bounds the size before allocating; the header also stores it in 16 bits.
    if (size <= 0 || static_cast<std::size_t>(size) > kMaxObject) return STATUS_OVERFLOW;
    out->assign(static_cast<std::size_t>(size), 0);
    int length = 0;
    const int status = cryptExportKey(out->data(), &length, kek, session);
    out->resize(static_cast<std::size_t>(length));
    return status;
}

} // namespace

namespace detail {

// Checks a cipher choice against the library; fills the sizes.
bool describeCipher(int algorithm, int mode, int keyLength, Layout* l) {
    // The layout is filled in before the last check, so when this returns false the caller must
    // ignore what is in it.
    if (algorithm <= 0 || algorithm >= ALGO_DH || mode < MODE_STREAM || mode > MODE_PCBC)
        return false;
    QueryInfo q;
    if (cryptModeAvailable(algorithm, mode) != STATUS_OK ||
        cryptQueryAlgoMode(algorithm, mode, &q) != STATUS_OK)
        return false;
    // A key length of 0 asks for the default: 32 bytes for AES, the library's usual size for other
    // ciphers.
    if (keyLength == 0) keyLength = algorithm == ALGO_AES ? 32 : q.keySize;
    if (keyLength < q.minKeySize || keyLength > q.maxKeySize || keyLength > 64) return false;
    l->algorithm = algorithm;
    l->mode = mode;
    l->keyLength = keyLength;
    l->ivLength = hasIv(mode) ? q.ivSize : 0;
    // A block size of at least 1 keeps the remainders taken in unpad and encryptStream defined.
    l->blockSize = q.blockSize > 0 ? q.blockSize : 1;
    l->pad = blockMode(mode);
    return l->ivLength <= 16 && l->blockSize <= 16;
}

// Checks an AEAD choice; fills the sizes.
bool describeAead(int algorithm, int keyLength, Layout* l, std::size_t* prefixLength) {
    // Stays 0 for a combination of algorithm and key length that the format does not take, which
    // the check below turns into a refusal. Otherwise the prefix is what the 4-byte index and the
    // flag byte leave free: 12 - 4 - 1 = 7 bytes, or 24 - 4 - 1 = 19 for XChaCha20.
    std::size_t nonce = 0;
    if (algorithm == ALGO_AES_GCM && (keyLength == 16 || keyLength == 32))
        nonce = 12;
    else if (algorithm == ALGO_CHACHA20_POLY1305 && keyLength == 32)
        nonce = 12;
    else if (algorithm == ALGO_XCHACHA20_POLY1305 && keyLength == 32)
        nonce = 24;
    if (nonce == 0 || cryptModeAvailable(algorithm, MODE_AEAD) != STATUS_OK) return false;
    l->algorithm = algorithm;
    l->mode = MODE_AEAD;
    l->keyLength = keyLength;
    // The nonce is built per chunk by ChunkNonce, so the layout carries no IV, and an AEAD keeps
    // the plaintext's length, so there is no padding.
    l->ivLength = 0;
    l->blockSize = 1;
    l->pad = false;
    *prefixLength = nonce - kCounterBytes - 1;
    return true;
}

// Derives a stream secret from the file key, then two keys from it by HKDF, with the nonce prefix
// as salt. The differing info strings separate the header's MAC key from the payload key. A reader
// must use the same prefix and strings to arrive at the same keys.
int streamKeys(const FileKeys& keys, const unsigned char* prefix, std::size_t prefixLength,
               unsigned char* macKey, unsigned char* payloadKey, std::size_t keyLength) {
    static constexpr char kHeaderInfo[] = "tessera 3 header";
    static constexpr char kPayloadInfo[] = "tessera 3 payload";
    unsigned char secret[32];
    int status = keys.derive(kLabelStream, 0, secret, sizeof secret);
    const int p = static_cast<int>(prefixLength);
    // sizeof minus 1 leaves the terminating zero out of the info string; including it would give
    // another key.
    if (status == STATUS_OK)
        status = cryptHkdf(macKey, static_cast<int>(kTag), secret, sizeof secret, prefix, p,
                           kHeaderInfo, sizeof kHeaderInfo - 1, ALGO_HMAC_SHA256);
    if (status == STATUS_OK)
        status = cryptHkdf(payloadKey, static_cast<int>(keyLength), secret, sizeof secret, prefix,
                           p, kPayloadInfo, sizeof kPayloadInfo - 1, ALGO_HMAC_SHA256);
    wipe(secret, sizeof secret);
    return status;
}

int payloadContext(const Layout& l, const unsigned char* key, Handle* aead) {
    int status = create(aead, l.algorithm, MODE_AEAD);
    if (status == STATUS_OK) status = load(aead->get(), key, static_cast<std::size_t>(l.keyLength));
    return status;
}

namespace {

// The nonce prefix | 32-bit index | last flag, and the parameters around it.
struct ChunkNonce {
    unsigned char nonce[kMaxNoncePrefix + kCounterBytes + 1];
    AeadParameters p;
    // With a 7-byte prefix, index 258 and last set, the nonce is the prefix followed by 00 00 01
    // 02 01, 12 bytes in all. The parameters point into this same object, so a copy would still
    // refer to the original's nonce; the callers build it as a local and use it at once.
    ChunkNonce(const unsigned char* prefix, std::size_t prefixLength,
               const unsigned char* headerTag, std::uint64_t index, bool last) {
        std::memcpy(nonce, prefix, prefixLength);
        for (std::size_t i = 0; i < kCounterBytes; ++i)
            nonce[prefixLength + i] =
                static_cast<unsigned char>(index >> (8 * (kCounterBytes - 1 - i)));
        nonce[prefixLength + kCounterBytes] = last ? 1 : 0;
        p.nonce = nonce;
        p.nonceLength = static_cast<int>(prefixLength + kCounterBytes + 1);
        // The header tag as associated data makes a chunk fail to open under any other header.
        p.aad = headerTag;
        p.aadLength = static_cast<int>(kTag);
    }
};

} // namespace

// Encrypts in place and writes the tag to its own address. Within one file an index must be sealed
// only once, since the nonce depends on nothing but the prefix, the index and the flag.
int sealChunk(int aead, const unsigned char* prefix, std::size_t prefixLength,
              const unsigned char* headerTag, std::uint64_t index, bool last, unsigned char* data,
              std::size_t n, unsigned char* tag) {
    if (index >= testing::chunkCounterLimit || n > INT32_MAX) return STATUS_AEAD_LIMIT;
    const ChunkNonce c(prefix, prefixLength, headerTag, index, last);
    return cryptAeadSeal(aead, &c.p, data, data, static_cast<int>(n), tag);
}

// Rebuilds the nonce from the position the reader expects, so a chunk that was moved, or whose
// last flag differs, fails to open. n is the ciphertext's length without the tag.
int openChunk(int aead, const unsigned char* prefix, std::size_t prefixLength,
              const unsigned char* headerTag, std::uint64_t index, bool last,
              const unsigned char* data, unsigned char* out, std::size_t n,
              const unsigned char* tag) {
    if (index >= testing::chunkCounterLimit || n > INT32_MAX) return STATUS_AEAD_LIMIT;
    const ChunkNonce c(prefix, prefixLength, headerTag, index, last);
    return cryptAeadOpen(aead, &c.p, data, out, static_cast<int>(n), tag);
}

// Plaintext of a last chunk in place: padding checked and removed. False when it is malformed.
bool unpad(const Layout& l, const unsigned char* data, std::size_t* n) {
    if (!l.pad) return true;
    const std::size_t b = static_cast<std::size_t>(l.blockSize);
    // Padding is always added, a whole block if need be, so a padded last chunk is never empty and
    // is a multiple of the block size.
    if (*n == 0 || *n % b != 0) return false;
    // The last byte gives the number of padding bytes, each holding that number. With 16-byte
    // blocks, 32 bytes ending in 5 must end in five 5s, and leave 27 bytes of plaintext.
    const unsigned p = data[*n - 1];
    if (p < 1 || p > b) return false;
    for (std::size_t i = 0; i < p; ++i)
        if (data[*n - 1 - i] != p) return false;
    *n -= p;
    return true;
}

} // namespace detail

// The default for a source without offsets: it fails as pread does on a pipe.
long long Source::readAt(std::uint64_t, unsigned char*, std::size_t) {
    errno = ESPIPE;
    return -1;
}

// Only a regular file whose position can be found gets a start_ here. Offsets count from where the
// descriptor stood at construction: if that was byte 100, readAt(0) reads byte 100.
FdSource::FdSource(int fd) : fd_(fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= 0) start_ = static_cast<long long>(at);
    }
}

long long FdSource::readAt(std::uint64_t offset, unsigned char* data, std::size_t n) {
    if (start_ < 0) {
        errno = ESPIPE;
        return -1;
    }
    const std::uint64_t base = static_cast<std::uint64_t>(start_);
    // Keeps the end of the request within what a signed 64-bit file offset can hold.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - base - n) {
        errno = EOVERFLOW;
        return -1;
    }
    std::size_t got = 0;
    // pread may return less than was asked, so it is repeated until n bytes or the end of the
    // file. Callers take a short count as the end of the input and seal that chunk as the last.
    // pread leaves the descriptor's position alone, so several workers can read at once.
    while (got < n) {
        const ssize_t r =
            ::pread(fd_, data + got, n - got, static_cast<off_t>(base + offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(got);
}

// Fills the buffer as far as the input allows. A pipe often hands over less than a chunk at a
// time; returning that directly would make encryptStream mark a chunk in the middle as the last
// one. An error after some bytes is reported as -1, not as a short read.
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
    // Skips the copy at the end of the data, where the pointer may be null for an empty source.
    if (got != 0) std::memcpy(data, data_ + at_, got);
    at_ += got;
    return static_cast<long long>(got);
}

long long MemorySource::readAt(std::uint64_t offset, unsigned char* data, std::size_t n) {
    if (!positional_) return Source::readAt(offset, data, n);
    // An offset past the end is clamped to the size, so the subtraction below cannot wrap and the
    // result is 0 bytes. at_ is left alone, so these reads do not disturb read().
    const std::size_t from = offset < size_ ? static_cast<std::size_t>(offset) : size_;
    const std::size_t got = std::min(n, size_ - from);
    if (got != 0) std::memcpy(data, data_ + from, got);
    return static_cast<long long>(got);
}

bool MemorySink::write(const unsigned char* data, std::size_t n) {
    // All or nothing: data that would pass the limit is refused whole. Comparing with the room
    // left avoids the overflow that adding the sizes could bring.
    if (n > limit - bytes.size()) return false;
    bytes.insert(bytes.end(), data, data + n);
    return true;
}

// write() fails for one reason only, the limit, so the text can be fixed.
std::string MemorySink::errorText() const {
    return errorWords(ENOSPC);
}

bool Sink::writeAt(std::uint64_t, const unsigned char*, std::size_t) {
    errno = ESPIPE;
    return false;
}

bool Sink::setSize(std::uint64_t) {
    errno = ESPIPE;
    return false;
}

bool MemorySink::writeAt(std::uint64_t offset, const unsigned char* data, std::size_t n) {
    if (!offsets) return Sink::writeAt(offset, data, n);
    // Tests the offset first, so that the subtraction cannot wrap.
    if (offset > limit || n > limit - offset) {
        errno = ENOSPC;
        return false;
    }
    const std::size_t at = static_cast<std::size_t>(offset);
    // Workers place chunks at the same time and in any order, and a resize may move the whole
    // buffer under another's copy. If chunk 1 arrives before chunk 0, the gap is filled with zeros
    // until chunk 0 is written.
    std::lock_guard<std::mutex> hold(lock_);
    if (bytes.size() < at + n) bytes.resize(at + n);
    if (n != 0) std::memcpy(bytes.data() + at, data, n);
    return true;
}

bool MemorySink::setSize(std::uint64_t size) {
    if (!offsets) return Sink::setSize(size);
    std::lock_guard<std::mutex> hold(lock_);
    bytes.resize(static_cast<std::size_t>(size));
    return true;
}

// The floor is the format's own; the ceiling is the library's scrypt caps, which encrypted
// PKCS #8 keys meet too.
bool scryptAcceptable(const ScryptCost& c) {
    // These ranges come first because they also keep the products below small: at most 128 * 16 *
    // 2^20 = 2^31 bytes and 2^20 * 16 * 16 = 2^28 units of work, far inside 64 bits. The lowest
    // cost, logN 16 and r 8, takes 128 * 8 * 65536 bytes, or 64 MiB.
    if (c.logN < 16 || c.logN > 20 || c.r < 8 || c.r > 16 || c.p < 1 || c.p > 16) return false;
    const std::uint64_t n = std::uint64_t{1} << c.logN;
    return 128 * c.r * n <= KDF_SCRYPT_MAX_MEMORY && n * c.r * c.p <= KDF_SCRYPT_MAX_WORK;
}

// The same product N * r * p that scryptAcceptable limits: logN 16, r 8 and p 1 give 524288.
std::uint64_t scryptWork(const ScryptCost& c) {
    return (std::uint64_t{1} << c.logN) * c.r * c.p;
}

namespace detail {

// Turns the X25519 shared secret into the key that seals the file key. The salt is the sender's
// share followed by the recipient's public key, which binds the result to both; both sides must
// use that order.
int x25519WrapKey(const unsigned char* shared, const unsigned char* share,
                  const unsigned char* recipient, unsigned char* key) {
    static constexpr char kInfo[] = "tessera 3 X25519";
    unsigned char salt[2 * kX25519];
    std::memcpy(salt, share, kX25519);
    std::memcpy(salt + kX25519, recipient, kX25519);
    return cryptHkdf(key, 32, shared, static_cast<int>(kX25519), salt, sizeof salt, kInfo,
                     sizeof kInfo - 1, ALGO_HMAC_SHA256);
}

// One routine for both directions. The sealed form is the kCarrierKey bytes of ciphertext followed
// by the tag: sealing writes the tag behind out, opening reads it behind in and writes only the
// key to out.
int sealFileKey(const unsigned char* key, const unsigned char* in, unsigned char* out, bool open) {
    Handle aead;
    int status = create(&aead, ALGO_CHACHA20_POLY1305, MODE_AEAD);
    if (status == STATUS_OK) status = load(aead.get(), key, 32);
    // The nonce is all zeros, which holds only because a key seals a single message: x25519Entry
    // makes a fresh share, and so a fresh key, for each entry. A key used for two seals would
    // break this.
    unsigned char nonce[12] = {};
    AeadParameters p = {.nonce = nonce, .nonceLength = 12, .aad = nullptr, .aadLength = 0};
    const int n = static_cast<int>(kCarrierKey);
    if (status == STATUS_OK)
        status = open ? cryptAeadOpen(aead.get(), &p, in, out, n, in + kCarrierKey)
                      : cryptAeadSeal(aead.get(), &p, in, out, n, out + kCarrierKey);
    return status;
}

// Loads a raw file key into the same kind of context that encryptStream has the library generate,
// so exportKey and FileKeys work the same for both formats.
int carrierFrom(const unsigned char* fileKey, Handle* carrier) {
    int status = create(carrier, kCarrier, kCarrierMode);
    if (status == STATUS_OK) status = load(carrier->get(), fileKey, kCarrierKey);
    return status;
}

} // namespace detail

namespace {

// One X25519 entry's body: a fresh share, and the file key sealed for the recipient.
int x25519Entry(const unsigned char* recipient, const unsigned char* fileKey, unsigned char* out) {
    // The raw file key exists only on the version 3 path; without it there is nothing to seal.
    if (fileKey == nullptr) return STATUS_NOT_AVAILABLE;
    Handle ephemeral;
    unsigned char shared[kX25519], key[32];
    int status = create(&ephemeral, ALGO_X25519, MODE_PKC);
    if (status == STATUS_OK) status = cryptGenerateContextEx(ephemeral.get(), -1);
    if (status == STATUS_OK) status = cryptEncrypt(ephemeral.get(), out, -1); // the share
    // The buffer starts as the recipient's public key, and the decrypt call replaces it in place
    // with the shared secret.
    std::memcpy(shared, recipient, kX25519);
    if (status == STATUS_OK) status = cryptDecrypt(ephemeral.get(), shared, -1);
    if (status == STATUS_OK) status = x25519WrapKey(shared, out, recipient, key);
    // The entry is the share followed by the sealed key, so the sealed part starts kX25519 bytes
    // in.
    if (status == STATUS_OK) status = sealFileKey(key, fileKey, out + kX25519, false);
    wipe(shared, sizeof shared);
    wipe(key, sizeof key);
    return status;
}

} // namespace

// The header: the cipher, the chunk size and the file key wrapped for every recipient.
// Version 3 adds the nonce prefix after the recipients.
static Outcome writeHeader(const EncryptSettings& settings, const Layout& l, std::size_t recipients,
                           int carrier, Bytes* out, const unsigned char* prefix = nullptr,
                           std::size_t prefixLength = 0, const unsigned char* fileKey = nullptr) {
    Bytes& header = *out;
    header.assign(kMagic, kMagic + sizeof kMagic);
    // The version follows from the mode, so the layout must come from describeAead or
    // describeCipher, matching the path that called.
    header.push_back(l.mode == MODE_AEAD ? kVersionAead : kVersion);
    put16(&header, static_cast<unsigned>(l.algorithm));
    header.push_back(static_cast<unsigned char>(l.mode));
    header.push_back(static_cast<unsigned char>(l.keyLength));
    header.push_back(static_cast<unsigned char>(l.chunkLog2));
    // The count goes into one byte and must equal the number of entries written below. The callers
    // work it out from the same settings and limit it to kMaxRecipients.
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
        // The salt and cost are stored with the entry because the reader needs them to derive the
        // same key from the phrase.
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
    for (std::size_t i = 0; i < settings.x25519Recipients.size(); ++i) {
        unsigned char entry[kX25519 + kSealedFileKey];
        const int status = x25519Entry(settings.x25519Recipients[i].data(), fileKey, entry);
        if (status != STATUS_OK)
            return failure(2, "cannot wrap the file key for X25519 recipient " +
                                  std::to_string(i + 1) + ": " + statusWords(status));
        header.push_back(kKindX25519);
        header.insert(header.end(), entry, entry + sizeof entry);
    }
    // For version 2 the prefix is empty and this adds nothing. The header's tag is not part of
    // these bytes; the callers compute it over them and write it behind them.
    header.insert(header.end(), prefix, prefix + prefixLength);
    return {};
}

namespace {

// Encryption: the producer runs the cipher, the workers make the tags, and the chunks are
// written in order.
class EncryptJob : public Job {
    Sink& out_;
    const unsigned char* macKey_;
    const unsigned char* headerTag_;
    std::size_t chunk_;
    Outcome o_;

  public:
    EncryptJob(Sink& out, const unsigned char* macKey, const unsigned char* headerTag,
               std::size_t chunk)
        : out_(out), macKey_(macKey), headerTag_(headerTag), chunk_(chunk) {}
    // Counts only writes that succeeded, so o_.written is the number of bytes in order that
    // reached the output even when a later one fails.
    bool emit(const unsigned char* p, std::size_t n) {
        if (!out_.write(p, n)) {
            fail(failure(2, "write error: " + out_.errorText()));
            return false;
        }
        o_.written += n;
        return true;
    }
    // n bytes already placed at their offset, counted in order.
    void placed(std::size_t n) {
        o_.written += n;
        out_.advance(n);
    }
    // Keeps the count of bytes written.
    void fail(Outcome o) {
        o.written = o_.written;
        o_ = std::move(o);
    }
    void work(WorkerContext& w, Frame* const* frames, std::size_t n) override {
        unsigned char tags[kLanes][kTag];
        for (std::size_t i = 0; i < n; ++i) frames[i]->result = STATUS_OK;
        frameTags(w, macKey_, headerTag_, chunk_, frames, n, tags);
        for (std::size_t i = 0; i < n; ++i) {
            Frame& f = *frames[i];
            // The tag goes directly behind the ciphertext, so release can write both in one piece.
            // A frame whose tag failed keeps its status, and release reports it.
            if (f.result == STATUS_OK) std::memcpy(f.data() + f.length, tags[i], kTag);
        }
    }
    bool release(WorkerContext&, Frame& f) override {
        if (f.result != STATUS_OK) {
            fail(failure(2, std::string("the MAC failed: ") + statusWords(f.result)));
            return false;
        }
        return emit(f.data(), f.length + kTag);
    }
    // Once the pipeline has finished.
    Outcome outcome() const { return o_; }
};

// Version 3: the workers seal the chunks, each on its own (they are independent), and the chunks
// are written in order; or, to an output written at offsets (a file named only at the end), by
// the workers at their places, the release in order only counting them. From a source read at
// offsets the workers read their chunks too, so no one thread's reads bound the stream.
class SealJob : public Job {
    // These share Frame::result with the library's statuses, so their values must not coincide
    // with one that sealChunk can return.
    static constexpr int kWriteFailed = 1, kReadFailed = 2, kTooMany = 3, kPastEnd = 4;
    EncryptJob& out_;
    int aead_;
    const unsigned char* prefix_;
    std::size_t prefixLength_;
    const unsigned char* headerTag_;
    Sink* placed_ = nullptr;
    std::uint64_t base_ = 0; // where chunk 0 starts
    std::size_t frame_ = 0;  // a full chunk and its tag
    Source* fetched_ = nullptr;
    std::size_t chunk_ = 0;
    // Starts at the largest value, so no index counts as past the end until a worker has read a
    // short chunk.
    std::atomic<std::uint64_t> end_{UINT64_MAX}; // the lowest index a worker found last

    // A chunk read at its offset: the last when it comes out short (a plaintext of whole chunks
    // ends in an empty one). Past the first last chunk found there is nothing to seal.
    int fetch(Frame& f) {
        if (f.index > end_.load()) return kPastEnd;
        if (f.index >= testing::chunkCounterLimit) return kTooMany;
        const long long got = fetched_->readAt(f.index * chunk_, f.data(), chunk_);
        if (got < 0) {
            f.error = errno;
            return kReadFailed;
        }
        f.length = static_cast<std::size_t>(got);
        f.last = f.length < chunk_;
        if (f.last) {
            // Keeps the minimum when several workers come up short. If 7 and 5 are found at the
            // same time, the result is 5 in either order: a failed exchange reloads e, and the
            // loop stops once the stored index is no higher than this one.
            std::uint64_t e = end_.load();
            while (f.index < e && !end_.compare_exchange_weak(e, f.index)) {
            }
        }
        return STATUS_OK;
    }

  public:
    SealJob(EncryptJob& out, int aead, const unsigned char* prefix, std::size_t prefixLength,
            const unsigned char* headerTag)
        : out_(out), aead_(aead), prefix_(prefix), prefixLength_(prefixLength),
          headerTag_(headerTag) {}
    // Every chunk before the last is full, so chunk i starts at base_ + i * frame_ and a worker
    // needs no knowledge of the others. Has to be set before the first frame is published.
    void place(Sink* sink, std::uint64_t base, std::size_t chunk) {
        placed_ = sink;
        base_ = base;
        frame_ = chunk + kAeadTag;
    }
    void fetchFrom(Source* source, std::size_t chunk) {
        fetched_ = source;
        chunk_ = chunk;
    }
    // Past the last chunk, once a worker has read it.
    bool ended(std::uint64_t index) const { return index > end_.load(); }
    void work(WorkerContext&, Frame* const* frames, std::size_t n) override {
        for (std::size_t i = 0; i < n; ++i) {
            Frame& f = *frames[i];
            // A chunk that could not be read, or lies past the end, is not sealed; its result
            // waits for release, which sees the frames in order and so reports the earliest
            // failure.
            if (fetched_ != nullptr && (f.result = fetch(f)) != STATUS_OK) continue;
            f.result = sealChunk(aead_, prefix_, prefixLength_, headerTag_, f.index, f.last,
                                 f.data(), f.length, f.data() + f.length);
            if (f.result == STATUS_OK && placed_ != nullptr &&
                !placed_->writeAt(base_ + f.index * frame_, f.data(), f.length + kAeadTag)) {
                // errno belongs to the thread, so the worker saves it in the frame for release to
                // word.
                f.error = errno;
                f.result = kWriteFailed;
            }
        }
    }
    bool release(WorkerContext&, Frame& f) override {
        switch (f.result) {
        case STATUS_OK:
            break;
        case kWriteFailed:
            out_.fail(failure(2, "write error: " + errorWords(f.error)));
            return false;
        case kReadFailed:
            out_.fail(failure(2, "read error: " + errorWords(f.error)));
            return false;
        case kTooMany:
            out_.fail(failure(2, "the input is longer than one file may hold (2^32 chunks)"));
            return false;
        default:
            out_.fail(failure(2, std::string("encryption failed: ") + statusWords(f.result)));
            return false;
        }
        if (placed_ == nullptr) {
            if (!out_.emit(f.data(), f.length + kAeadTag)) return false;
        } else {
            out_.placed(f.length + kAeadTag);
        }
        // Ends the release at the last chunk. Frames handed out beyond it carry kPastEnd, which
        // the switch above would otherwise report as a failed encryption.
        return !f.last;
    }
};

// One MAC context is enough for version 3, where only the header is authenticated by HMAC and the
// chunks carry AEAD tags.
int makeMac(WorkerContext& w) {
    return create(&w.mac[0], ALGO_HMAC_SHA256, MODE_NONE);
}

// Version 3.
Outcome encryptAead(const EncryptSettings& settings, Source& in, Sink& out) {
    Layout l;
    std::size_t prefixLength = 0;
    const int keyLength = settings.keyLength != 0 ? settings.keyLength : 32;
    if (!describeAead(settings.algorithm, keyLength, &l, &prefixLength))
        return failure(2, "the cipher is not available with that key length");
    if (settings.chunkLog2 < kMinChunkLog2 || settings.chunkLog2 > kMaxChunkLog2)
        return failure(2, "unsupported chunk size");
    l.chunkLog2 = settings.chunkLog2;
    l.chunk = std::size_t{1} << l.chunkLog2;
    const std::size_t recipients = settings.publicKeys.size() + settings.x25519Recipients.size() +
                                   (settings.passPhrase != nullptr ? 1 : 0);
    if (recipients == 0 || recipients > kMaxRecipients)
        return failure(2, "between 1 and 32 recipients");
    if (settings.passPhrase != nullptr && !scryptAcceptable(settings.cost))
        return failure(2, "pass-phrase cost outside the accepted range");

    Handle carrier, aead;
    unsigned char prefix[kMaxNoncePrefix], fileKey[kCarrierKey];
    // Raw, for the X25519 entries, which seal it themselves.
    int status = randomBytes(fileKey, sizeof fileKey);
    if (status == STATUS_OK) status = carrierFrom(fileKey, &carrier);
    if (status == STATUS_OK) status = randomBytes(prefix, prefixLength);
    if (status != STATUS_OK) {
        wipe(fileKey, sizeof fileKey);
        return failure(2, std::string("cannot make a file key: ") + statusWords(status));
    }
    Bytes header;
    Outcome written =
        writeHeader(settings, l, recipients, carrier.get(), &header, prefix, prefixLength, fileKey);
    // The header now holds the wrapped copies and the carrier context holds the key itself, so the
    // raw copy is wiped before the outcome is even looked at.
    wipe(fileKey, sizeof fileKey);
    if (written.exitCode != 0) return written;

    FileKeys keys(carrier.get());
    // 32 bytes is the longest key describeAead accepts.
    unsigned char macKey[kTag], payloadKey[32], headerTag[kTag];
    status = streamKeys(keys, prefix, prefixLength, macKey, payloadKey,
                        static_cast<std::size_t>(l.keyLength));
    if (status == STATUS_OK) status = payloadContext(l, payloadKey, &aead);
    wipe(payloadKey, sizeof payloadKey);
    // headerTag is still empty here; the jobs keep its address, and it is filled below before any
    // frame is published.
    EncryptJob writer(out, macKey, headerTag, l.chunk);
    SealJob job(writer, aead.get(), prefix, prefixLength, headerTag);
    Pipeline pipe(job);
    if (in.positional()) job.fetchFrom(&in, l.chunk);
    if (status == STATUS_OK)
        status = pipe.start(settings.macThreads, l.chunk, makeMac, in.positional());
    if (status == STATUS_OK)
        status = headerTagOf(pipe.producerContext().mac[0].get(), macKey, header, headerTag);
    // The header's tag was the only use of the MAC key on this path, so it can go before the
    // chunks are sealed. encryptStream has to keep it until its workers are done.
    wipe(macKey, sizeof macKey);
    if (status != STATUS_OK)
        return failure(2, std::string("cannot set up the file's keys: ") + statusWords(status));
    Outcome late; // a failure of the reader, after what was released before it
    // Chunk 0 starts right behind the header and its tag, which are written first, in order, by
    // the emits below.
    if (out.positional()) job.place(&out, header.size() + kTag, l.chunk);
    const bool started = writer.emit(header.data(), header.size()) && writer.emit(headerTag, kTag);
    if (started && in.positional()) {
        // Frames handed out for the workers to fill, up to the last chunk once one has found it.
        for (std::uint64_t index = 0; !job.ended(index); ++index) {
            Frame* f = pipe.acquire();
            // acquire may have waited for a free frame, and a worker may have found the end
            // meanwhile, so the end is tested again.
            if (f == nullptr || job.ended(index)) break;
            f->index = index;
            f->length = 0;
            // Only a starting value: the worker's fetch sets the length and the flag.
            f->last = false;
            pipe.publish();
        }
    } else if (started) {
        // A source without offsets has to be read by this one thread, in order; the workers then
        // only seal.
        for (std::uint64_t index = 0;; ++index) {
            Frame* f = pipe.acquire();
            if (f == nullptr) break;
            if (index >= testing::chunkCounterLimit) {
                late = failure(2, "the input is longer than one file may hold (2^32 chunks)");
                break;
            }
            const long long got = in.read(f->data(), l.chunk);
            if (got < 0) {
                late = failure(2, "read error: " + errorWords(errno));
                break;
            }
            f->index = index;
            f->length = static_cast<std::size_t>(got);
            // A short chunk is the last. With chunks of 65536 bytes, an input of 131072 gives two
            // full chunks and an empty third one that carries the last flag.
            f->last = f->length < l.chunk;
            // Copied before publishing, since afterwards the frame belongs to the workers and may
            // be reused.
            const bool last = f->last;
            pipe.publish();
            if (last) break;
        }
    }
    pipe.finish();
    Outcome o = writer.outcome();
    // The pipeline can break without a frame reporting why; then the outcome would look like
    // success, so a failure is put in its place.
    if (pipe.broken() && o.exitCode == 0) {
        writer.fail(failure(2, "out of memory"));
        o = writer.outcome();
    }
    // A failure in release concerns an earlier point in the stream than the reader's, so it takes
    // precedence. The count of bytes written is carried over.
    if (o.exitCode == 0 && late.exitCode != 0) {
        late.written = o.written;
        o = late;
    }
    // Workers may have placed chunks beyond the one that turned out last, for instance if the
    // input shrank while it was read. Cutting the output to the counted length, header included,
    // removes them.
    if (o.exitCode == 0 && out.positional() && !out.setSize(o.written))
        o = failure(2, "write error: " + errorWords(errno));
    return o;
}

} // namespace

bool isAead(int algorithm) {
    // Decides between the two formats in encryptStream, so it has to list the same algorithms as
    // describeAead.
    return algorithm == ALGO_AES_GCM || algorithm == ALGO_CHACHA20_POLY1305 ||
           algorithm == ALGO_XCHACHA20_POLY1305;
}

int defaultAead() {
#if defined(__x86_64__) || defined(__i386__)
    // AES-GCM is preferred only where the processor has instructions for both of its halves, AES
    // and the carry-less multiplication of its tag.
    if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul")) return ALGO_AES_GCM;
#endif
    return ALGO_XCHACHA20_POLY1305;
}

Outcome encryptStream(const EncryptSettings& settings, Source& in, Sink& out) {
    if (isAead(settings.algorithm)) return encryptAead(settings, in, out);
    if (!settings.x25519Recipients.empty()) return failure(2, "X25519 recipients need format 3");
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
    // The library generates the file key inside the context, so no raw copy passes through here.
    // That is why X25519 entries, which seal the raw key, are refused above.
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
    EncryptJob job(out, macKey, headerTag, l.chunk);
    Pipeline pipe(job);
    if (status == STATUS_OK) status = pipe.start(settings.macThreads, l.chunk, makeMacs);
    if (status == STATUS_OK)
        status = headerTagOf(pipe.producerContext().mac[0].get(), macKey, header, headerTag);
    if (status != STATUS_OK) {
        wipe(macKey, sizeof macKey);
        return failure(2, std::string("cannot set up the file's keys: ") + statusWords(status));
    }
    Outcome late; // a failure of the reader or the cipher, after what was released before it
    if (job.emit(header.data(), header.size()) && job.emit(headerTag, kTag)) {
        // One cipher on this thread takes the chunks strictly in order, since each continues the
        // chaining of the one before within a segment. Only the tags can be handed to workers.
        SegmentCipher cipher(l.algorithm, l.mode, l.keyLength, l.ivLength);
        for (std::uint64_t index = 0;; ++index) {
            Frame* f = pipe.acquire();
            if (f == nullptr) break;
            const long long got = in.read(f->data(), l.chunk);
            if (got < 0) {
                late = failure(2, "read error: " + errorWords(errno));
                break;
            }
            f->index = index;
            f->length = static_cast<std::size_t>(got);
            f->last = f->length < l.chunk;
            if (f->last && l.pad) {
                const std::size_t b = static_cast<std::size_t>(l.blockSize);
                // Between 1 and a whole block is added. With 16-byte blocks, 35 bytes get 13 and
                // become 48, 32 bytes get 16 and become 48, and an empty chunk becomes 16, so
                // unpad can always read a count from the last byte.
                const std::size_t p = b - f->length % b;
                std::memset(f->data() + f->length, static_cast<int>(p), p);
                f->length += p;
            }
            // An empty last chunk occurs in the modes without padding; there is nothing to
            // encrypt, but its frame is still published so that its tag marks the end of the file.
            if ((status = cipher.ready(keys, index, l.chunkLog2)) == STATUS_OK && f->length > 0)
                status = cryptEncrypt(cipher.get(), f->data(), static_cast<int>(f->length));
            if (status != STATUS_OK) {
                // The acquired frame is not published, so a chunk that failed to encrypt is never
                // tagged or written. Chunks published earlier still go out and are counted.
                late = failure(2, std::string("encryption failed: ") + statusWords(status));
                break;
            }
            const bool last = f->last;
            pipe.publish();
            if (last) break;
        }
    }
    pipe.finish();
    // Only after finish, because the workers read the key through the job's pointer for every
    // chunk.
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

} // namespace fileformat
