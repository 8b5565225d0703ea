// envelope/fileformat_reader.cpp: the reader of version 2 of the encrypted file format
// (docs/format.md): header, file key, then chunks released only once their tags are checked; and
// decryptStream, which tells the formats apart.
#include "fileformat_internal.h"
#include "fileformat_pipeline.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace fileformat {

using namespace detail;

namespace {

// Verdicts of the work on a chunk being decrypted.
constexpr int kBadTag = 1, kBadSize = 2, kBadPadding = 3, kReadFailed = 4, kTruncated = 5,
              kWriteFailed = 6, kFlippedTag = 7, kTooMany = 8;
constexpr int kCipherFailed = 1000; // plus the cipher's (negative) status

// A key object that does not open under a key means a wrong key or a changed object, whatever
// the import says; only a lack of memory is the machine's fault.
int importFailure(int status) {
    if (status == STATUS_OK || status == STATUS_NO_MEMORY || status == STATUS_NO_LOCK)
        return status;
    return STATUS_WRONG_KEY;
}

// Versions 2 and 3, after the magic and version byte.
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
    // A source read at offsets: each worker reads its own chunks, from chunks_ on; the first to
    // find the end notes the index of the last chunk, beyond which no frame is handed out.
    bool positional_ = false;
    std::uint64_t chunks_ = 0;
    std::atomic<std::uint64_t> end_{UINT64_MAX};
    // An output written at offsets (a file renamed only once the stream verified): the workers
    // write their chunks there as soon as they are decrypted, and the release in order only
    // counts them and decides.
    bool placed_ = false;
    unsigned char tail_[16] = {}; // the last cipher block of the chunk released last
    std::unique_ptr<SegmentCipher> serial_;
    unsigned char macKey_[kTag] = {}, headerTag_[kTag] = {};
    // Version 3: chunks sealed with an AEAD under a nonce prefix from the header.
    const unsigned char version_;
    const bool aead_;
    const std::size_t tagLength_; // of a chunk
    std::size_t prefixLength_ = 0;
    unsigned char prefix_[kMaxNoncePrefix] = {};
    Handle payload_;

    // Takes n header bytes; false (with the outcome set) when the file ends first.
    bool take(std::size_t n, unsigned char* into = nullptr) {
        Bytes tmp(n);
        const std::size_t got = r_.read(tmp.data(), n);
        if (r_.failed()) {
            o_ = failure(2, "read error: " + r_.errorText());
            return false;
        }
        if (got < n) {
            o_ = failure(1, "the file is truncated inside its header", ENVELOPE_CAUSE_TRUNCATED);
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
        const bool known = aead_
                               ? mode == MODE_AEAD &&
                                     describeAead(static_cast<int>(algorithm),
                                                  static_cast<int>(keyLength), &l_, &prefixLength_)
                               : describeCipher(static_cast<int>(algorithm), static_cast<int>(mode),
                                                static_cast<int>(keyLength), &l_);
        if (!known || keyLength == 0) return damaged("it names a cipher that is not available");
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
            } else if (rc.kind == kKindX25519 && aead_) {
                rc.object.resize(kX25519 + kSealedFileKey);
                if (!take(rc.object.size(), rc.object.data())) return false;
            } else {
                return damaged("a recipient of unknown kind");
            }
            recipients->push_back(std::move(rc));
        }
        return !aead_ || take(prefixLength_, prefix_);
    }

    // An X25519 entry opened with each key in turn: the carrier, or STATUS_WRONG_KEY.
    static int openX25519(const Recipient& rc, const std::vector<int>& keys, Handle* carrier) {
        const unsigned char* share = rc.object.data();
        for (int key : keys) {
            unsigned char shared[kX25519], own[kX25519], wrap[32], fileKey[kCarrierKey];
            std::memcpy(shared, share, kX25519);
            int status = cryptEncrypt(key, own, -1);
            if (status == STATUS_OK) status = cryptDecrypt(key, shared, -1);
            if (status == STATUS_OK) status = x25519WrapKey(shared, share, own, wrap);
            if (status == STATUS_OK) status = sealFileKey(wrap, share + kX25519, fileKey, true);
            if (status == STATUS_OK) status = carrierFrom(fileKey, carrier);
            wipe(shared, sizeof shared);
            wipe(wrap, sizeof wrap);
            wipe(fileKey, sizeof fileKey);
            if (status == STATUS_OK || status == STATUS_NO_MEMORY || status == STATUS_NO_LOCK)
                return status;
        }
        return STATUS_WRONG_KEY;
    }

    // The file key from the first recipient we can open.
    bool recover(const std::vector<Recipient>& recipients, Handle* carrier) {
        bool sawPass = false, sawPublic = false, costRefused = false, havePhrase = false,
             sawX25519 = false;
        int worst = STATUS_NOT_FOUND; // a wrong key outranks other failures, which outrank none
        std::string phrase;
        const auto unwrap = [carrier](const Recipient& rc, int key) {
            carrier->reset();
            return importFailure(cryptImportKeyBounded(
                rc.object.data(), static_cast<int>(rc.object.size()), key, carrier->out()));
        };
        // One pass phrase is tried against at most one ceiling entry's work beyond the first
        // derivation: a header of many costly entries is refused before the second.
        std::uint64_t workAfterFirst = 0;
        bool first = true;
        for (const Recipient& rc : recipients)
            if (rc.kind == kKindPass && scryptAcceptable(rc.cost)) {
                if (!first) workAfterFirst += scryptWork(rc.cost);
                first = false;
            }
        int derivations = 0;
        std::vector<int> x25519; // asked for at the first X25519 entry
        for (const Recipient& rc : recipients) {
            int status;
            if (rc.kind == kKindX25519) {
                if (!sawX25519) x25519 = keys_.x25519Keys();
                sawX25519 = true;
                if (x25519.empty()) continue;
                status = openX25519(rc, x25519, carrier);
            } else if (rc.kind == kKindPass) {
                sawPass = true;
                if (!scryptAcceptable(rc.cost)) {
                    costRefused = true;
                    continue;
                }
                if (!havePhrase && !keys_.passPhrase(&phrase)) continue;
                havePhrase = true;
                if (derivations++ == 1 && workAfterFirst > KDF_SCRYPT_MAX_WORK) {
                    wipe(phrase.data(), phrase.size());
                    o_ = failure(1, "the file header is damaged: its pass-phrase entries ask "
                                    "for more work than one file may");
                    return false;
                }
                Handle kek;
                status = passKek(phrase, rc.salt.data(), rc.salt.size(), rc.cost, &kek);
                // Under a wrong pass phrase the wrapped record decrypts to noise: whatever the
                // import says, the key or the object is wrong.
                if (status == STATUS_OK) status = unwrap(rc, kek.get());
            } else {
                sawPublic = true;
                if (!keys_.havePrivateKeys()) continue;
                Handle key;
                status = keys_.privateKey(rc.object.data(), static_cast<int>(rc.object.size()),
                                          key.out());
                if (status == STATUS_OK) status = unwrap(rc, key.get());
                if (keys_.lent(key.get())) key.forget();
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
            o_ = failure(1,
                         "cannot recover the file key: wrong pass phrase or key, or the "
                         "file's key objects were changed",
                         ENVELOPE_CAUSE_WRONG_KEY);
        else if (costRefused && worst == STATUS_NOT_FOUND)
            o_ = failure(1, "the file header is damaged: its pass-phrase cost is outside the "
                            "accepted range");
        else if (worst != STATUS_NOT_FOUND)
            o_ = failure(2, std::string("cannot recover the file key: ") + statusWords(worst));
        else if (sawPublic && !keys_.havePrivateKeys() && !havePhrase)
            o_ = failure(2, "the file is for a public-key recipient: give --key",
                         ENVELOPE_CAUSE_NO_KEY);
        else if (sawPass && !havePhrase && !keys_.havePrivateKeys() && x25519.empty())
            o_ = failure(2, "no pass phrase", ENVELOPE_CAUSE_NO_KEY);
        else if (sawX25519 && !sawPass && !sawPublic && x25519.empty() && !keys_.havePrivateKeys())
            o_ = failure(2, "the file is for an X25519 recipient: give its identity",
                         ENVELOPE_CAUSE_NO_KEY);
        else
            o_ = failure(1, "none of the given keys is a recipient of this file",
                         ENVELOPE_CAUSE_WRONG_KEY);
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

    // Why a frame's tag did not match.
    Outcome tagFailure(int mac, const unsigned char* macKey, const unsigned char* headerTag,
                       const Frame& f) {
        unsigned char tag[kTag];
        const bool flipped = chunkTag(mac, macKey, headerTag, f.index, !f.last, f.data(), f.length,
                                      tag) == STATUS_OK &&
                             cryptCompareConstantTime(tag, f.data() + f.length, kTag) == STATUS_OK;
        return tagFailure(f, flipped);
    }
    // flipped: the tag verifies with the other last-chunk flag.
    Outcome tagFailure(const Frame& f, bool flipped) const {
        const std::string at = "chunk " + std::to_string(f.index) + " (from byte " +
                               std::to_string(f.index * l_.chunk) + " of the plaintext)";
        if (flipped && f.last)
            return failure(1, "the file is truncated: it ends after " + at,
                           ENVELOPE_CAUSE_TRUNCATED, f.index);
        if (flipped)
            return failure(1, "data was appended after the end of the encrypted data",
                           ENVELOPE_CAUSE_APPENDED, f.index);
        if (f.last)
            return failure(1, at + ", the last, was changed, damaged or cut short",
                           ENVELOPE_CAUSE_CHANGED, f.index);
        return failure(1, at + " was changed or damaged", ENVELOPE_CAUSE_CHANGED, f.index);
    }

    // Sizes a writer never makes (the tag only says who made them).
    bool sized(const Frame& f) const {
        const std::size_t b = static_cast<std::size_t>(l_.blockSize);
        return f.last ? f.length <= l_.chunk && (!l_.pad || (f.length > 0 && f.length % b == 0))
                      : f.length == l_.chunk;
    }

    // Whether a chunk starts from the last cipher block of the one before, read with it.
    bool chained(std::uint64_t index) const {
        const std::uint64_t perSegment = std::uint64_t{1} << (testing::segmentLog2 - l_.chunkLog2);
        return parallel_ && l_.ivLength > 0 && index % perSegment != 0;
    }

    void noteEnd(std::uint64_t index) {
        std::uint64_t e = end_.load();
        while (index < e && !end_.compare_exchange_weak(e, index)) {
        }
    }

    // A frame read at its offset, with a byte beyond it: the chunk is the last when nothing
    // follows it at the time of the read. A chained chunk takes the end of the one before with
    // it, whose last cipher block it starts from (checked against that chunk on release, since
    // a file may change between two reads).
    int fetch(Frame& f) {
        const std::size_t frame = l_.chunk + tagLength_;
        const std::size_t lead =
            chained(f.index) ? static_cast<std::size_t>(l_.ivLength) + kTag : 0;
        const std::uint64_t at = chunks_ + f.index * frame - lead;
        const long long got = r_.source().readAt(at, f.data() - lead, lead + frame + 1);
        if (got < 0) {
            f.error = errno;
            return kReadFailed;
        }
        std::size_t n =
            static_cast<std::size_t>(got) > lead ? static_cast<std::size_t>(got) - lead : 0;
        f.last = n <= frame;
        if (f.last) noteEnd(f.index);
        n = std::min(n, frame);
        f.length = n;
        if (n < tagLength_) return kTruncated;
        f.length = n - tagLength_;
        if (lead != 0) std::memcpy(f.iv, f.data() - lead, static_cast<std::size_t>(l_.ivLength));
        return STATUS_OK;
    }

    // Any thread: the chunks read (from a source read at offsets), their tags checked together
    // and, where chunks decrypt independently, each decrypted with the chaining value noted for
    // it.
    void work(WorkerContext& w, Frame* const* frames, std::size_t n) override {
        unsigned char tags[kLanes][kTag];
        for (std::size_t i = 0; i < n; ++i) {
            Frame& f = *frames[i];
            f.result = positional_ ? fetch(f) : STATUS_OK;
            f.plain = f.length;
            if (aead_) open(w, f);
        }
        if (aead_) return;
        frameTags(w, macKey_, headerTag_, l_.chunk, frames, n, tags);
        for (std::size_t i = 0; i < n; ++i) check(w, *frames[i], tags[i]);
    }

    // Version 3: the chunk opened into the thread's spare buffer, which then becomes the frame's,
    // so that a chunk that fails keeps its ciphertext for the diagnosis.
    void open(WorkerContext& w, Frame& f) {
        if (f.result != STATUS_OK) return;
        if (f.index >= testing::chunkCounterLimit) {
            f.result = kTooMany;
            return;
        }
        const unsigned char* tag = f.data() + f.length;
        unsigned char* into = w.spare.get() + kLead;
        int status = openChunk(payload_.get(), prefix_, prefixLength_, headerTag_, f.index, f.last,
                               f.data(), into, f.length, tag);
        if (status == STATUS_BAD_SIGNATURE) {
            const bool flipped =
                openChunk(payload_.get(), prefix_, prefixLength_, headerTag_, f.index, !f.last,
                          f.data(), into, f.length, tag) == STATUS_OK;
            wipe(into, f.length);
            f.result = flipped ? kFlippedTag : kBadTag;
            return;
        }
        if (status != STATUS_OK) {
            f.result = kCipherFailed - status;
            return;
        }
        std::swap(f.buf, w.spare);
        if (!sized(f)) {
            f.result = kBadSize;
        } else if (placed_ && f.plain > 0 && !out_.writeAt(f.index * l_.chunk, f.data(), f.plain)) {
            f.error = errno;
            f.result = kWriteFailed;
        }
    }

    void check(WorkerContext& w, Frame& f, const unsigned char* tag) {
        if (f.result != STATUS_OK) return;
        f.result = kBadTag;
        if (cryptCompareConstantTime(tag, f.data() + f.length, kTag) != STATUS_OK) return;
        f.result = kBadSize;
        if (!sized(f)) return;
        f.result = STATUS_OK;
        const std::size_t ivLength = static_cast<std::size_t>(l_.ivLength);
        if (f.length >= ivLength && ivLength > 0)
            std::memcpy(f.tail, f.data() + f.length - ivLength, ivLength);
        if (!parallel_) return;
        int status = STATUS_OK;
        if (w.segment != f.segment) {
            status = load(w.cipher.get(), f.key, static_cast<std::size_t>(l_.keyLength));
            w.segment = status == STATUS_OK ? f.segment : UINT64_MAX;
        }
        if (status == STATUS_OK && hasIv(l_.mode))
            status = cryptLoadIV(w.cipher.get(), f.iv, l_.ivLength);
        if (status == STATUS_OK && f.length > 0)
            status = cryptDecrypt(w.cipher.get(), f.data(), static_cast<int>(f.length));
        if (status != STATUS_OK)
            f.result = kCipherFailed - status; // keeps the status, apart from the MAC's
        else if (f.last && !unpad(l_, f.data(), &f.plain))
            f.result = kBadPadding;
        else if (placed_ && f.plain > 0 && !out_.writeAt(f.index * l_.chunk, f.data(), f.plain)) {
            f.error = errno;
            f.result = kWriteFailed;
        }
    }

    // In chunk order: the chunk decrypted here if it chains serially, and written. Nothing
    // after the last chunk is looked at.
    bool release(WorkerContext& w, Frame& f) override {
        const std::size_t ivLength = static_cast<std::size_t>(l_.ivLength);
        if (f.result == STATUS_OK && positional_ && chained(f.index) &&
            cryptCompareConstantTime(f.iv, tail_, static_cast<int>(ivLength)) != STATUS_OK) {
            o_ = failure(1,
                         "the file changed while it was read, at chunk " + std::to_string(f.index),
                         ENVELOPE_CAUSE_CHANGED, f.index);
            return false;
        }
        if (f.result == STATUS_OK && !parallel_) {
            int status = STATUS_OK;
            if (serial_->segment() != f.segment) status = serial_->rekey(f.segment, f.key, f.iv);
            if (status == STATUS_OK && f.length > 0)
                status = cryptDecrypt(serial_->get(), f.data(), static_cast<int>(f.length));
            if (status != STATUS_OK)
                f.result = kCipherFailed - status;
            else if (f.last && !unpad(l_, f.data(), &f.plain))
                f.result = kBadPadding;
        }
        switch (f.result) {
        case STATUS_OK:
            if (ivLength > 0) std::memcpy(tail_, f.tail, ivLength);
            if (placed_) {
                written_ += f.plain;
                out_.advance(f.plain);
            } else if (!emit(f.data(), f.plain)) {
                return false;
            }
            return !f.last;
        case kBadTag:
            o_ = aead_ ? tagFailure(f, false) : tagFailure(w.mac[0].get(), macKey_, headerTag_, f);
            return false;
        case kFlippedTag:
            o_ = tagFailure(f, true);
            return false;
        case kTooMany:
            o_ = failure(1, "the file holds more chunks than one file may (2^32)");
            return false;
        case kBadSize:
            o_ = failure(1, "chunk " + std::to_string(f.index) + " has an impossible size",
                         ENVELOPE_CAUSE_MALFORMED, f.index);
            return false;
        case kBadPadding:
            o_ = failure(1,
                         "the last chunk's padding is malformed: the file was made with this "
                         "key but changed",
                         ENVELOPE_CAUSE_CHANGED, f.index);
            return false;
        case kReadFailed:
            o_ = failure(2, "read error: " + errorWords(f.error));
            return false;
        case kWriteFailed:
            o_ = failure(2, "write error: " + errorWords(f.error));
            return false;
        case kTruncated:
            o_ = failure(1, truncation(f.index, f.length), ENVELOPE_CAUSE_TRUNCATED, f.index);
            return false;
        default:
            o_ = f.result >= kCipherFailed
                     ? failure(2, std::string("decryption failed: ") +
                                      statusWords(kCipherFailed - f.result))
                     : failure(2, std::string("the MAC failed: ") + statusWords(f.result));
            return false;
        }
    }

    // A frame of n < 32 bytes.
    static std::string truncation(std::uint64_t index, std::size_t n) {
        return n == 0 && index > 0
                   ? "the file is truncated: it ends after chunk " + std::to_string(index - 1)
                   : "the file is truncated inside chunk " + std::to_string(index);
    }

    // Fills in a frame's segment key and the segment's IV, deriving them anew at a segment's
    // first chunk; false (with late_ set) when the derivation fails.
    bool keyFrame(Frame* f, const FileKeys& keys, std::uint64_t* segment, unsigned char* key,
                  unsigned char* iv) {
        f->segment = f->index >> (testing::segmentLog2 - l_.chunkLog2);
        const std::size_t keyLength = static_cast<std::size_t>(l_.keyLength);
        const std::size_t ivLength = static_cast<std::size_t>(l_.ivLength);
        if (f->segment != *segment) {
            int status = keys.derive(kLabelKey, f->segment, key, keyLength);
            if (status == STATUS_OK && ivLength > 0)
                status = keys.derive(kLabelIv, f->segment, iv, ivLength);
            if (status != STATUS_OK) {
                late_ = failure(2, std::string("decryption failed: ") + statusWords(status));
                return false;
            }
            *segment = f->segment;
        }
        std::memcpy(f->key, key, keyLength);
        std::memcpy(f->iv, iv, ivLength);
        return true;
    }

    // Reads the chunks into the pipeline; a chunk is the last when the file ends after it. Each
    // frame carries its segment's key and the chaining value it starts from: the segment's IV,
    // or the last ciphertext block of the chunk before.
    void produce(Pipeline& pipe, const FileKeys& keys) {
        std::uint64_t segment = UINT64_MAX;
        unsigned char key[64] = {}, iv[16] = {}, chain[16] = {};
        const std::size_t ivLength = static_cast<std::size_t>(l_.ivLength);
        while (!ended_) {
            Frame* f = pipe.acquire();
            if (f == nullptr) break;
            const std::size_t n = r_.read(f->data(), l_.chunk + tagLength_);
            f->index = index_++;
            f->last = n < l_.chunk + tagLength_ || r_.atEnd();
            if (r_.failed()) {
                late_ = failure(2, "read error: " + r_.errorText());
                ended_ = true;
                break;
            }
            ended_ = f->last;
            if (n < tagLength_) {
                late_ = failure(1, truncation(f->index, n), ENVELOPE_CAUSE_TRUNCATED, f->index);
                break;
            }
            f->length = n - tagLength_;
            if (aead_) {
                pipe.publish();
                continue;
            }
            const std::uint64_t before = segment;
            if (!keyFrame(f, keys, &segment, key, iv)) break;
            if (segment != before) std::memcpy(chain, iv, ivLength);
            std::memcpy(f->iv, chain, ivLength);
            if (parallel_ && ivLength > 0 && f->length >= ivLength)
                std::memcpy(chain, f->data() + f->length - ivLength, ivLength);
            pipe.publish();
        }
        wipe(key, sizeof key);
        wipe(iv, sizeof iv);
        wipe(chain, sizeof chain);
    }

    // Hands out frames for the workers to read, up to the last chunk once one has found it.
    void handOut(Pipeline& pipe, const FileKeys& keys) {
        std::uint64_t segment = UINT64_MAX;
        unsigned char key[64] = {}, iv[16] = {};
        while (index_ <= end_.load()) {
            Frame* f = pipe.acquire();
            if (f == nullptr || index_ > end_.load()) break;
            f->index = index_++;
            if (!aead_ && !keyFrame(f, keys, &segment, key, iv)) break;
            pipe.publish();
        }
        wipe(key, sizeof key);
        wipe(iv, sizeof iv);
    }

    // The chunks after a verified header.
    void stream(const FileKeys& keys, Pipeline& pipe) {
        if (positional_)
            handOut(pipe, keys);
        else
            produce(pipe, keys);
        pipe.finish();
        if (o_.exitCode == 0 && pipe.broken()) o_ = failure(2, "out of memory");
        if (o_.exitCode == 0) o_ = late_;
        // No outcome means the last chunk was released: the stream stops only there (its tag,
        // which binds the last-chunk flag, verified), at a release that failed (o_), where the
        // producer failed (late_: a read error, a frame too short for its tag, a key that did
        // not derive) or where the pipeline broke. A file cut at a chunk boundary ends in a
        // chunk tagged as not the last, which fails its tag as a truncation.
        // A chunk past the end that a worker read from a file growing meanwhile may have been
        // written too: the output ends where the last chunk released does.
        if (o_.exitCode == 0 && placed_ && !out_.setSize(written_))
            o_ = failure(2, "write error: " + errorWords(errno));
    }

  public:
    Decryptor(Reader& r, KeyFinder& keys, Sink& out, int macThreads, unsigned char version)
        : r_(r), keys_(keys), out_(out), macThreads_(macThreads), version_(version),
          aead_(version == kVersionAead), tagLength_(aead_ ? kAeadTag : kTag) {}

    Outcome run() {
        header_.assign(kMagic, kMagic + sizeof kMagic);
        header_.push_back(version_);
        std::vector<Recipient> recipients;
        if (!readHeader(&recipients)) return o_;
        Handle carrier;
        if (!recover(recipients, &carrier)) return o_;

        FileKeys keys(carrier.get());
        unsigned char stored[kTag];
        int status;
        if (aead_) {
            unsigned char payloadKey[32];
            status = streamKeys(keys, prefix_, prefixLength_, macKey_, payloadKey,
                                static_cast<std::size_t>(l_.keyLength));
            if (status == STATUS_OK) status = payloadContext(l_, payloadKey, &payload_);
            wipe(payloadKey, sizeof payloadKey);
        } else {
            status = keys.derive(kLabelMac, 0, macKey_, sizeof macKey_);
        }
        // Chunks decrypt independently in ECB, and in CBC and CFB given the block before; AEAD
        // chunks stand alone.
        parallel_ = aead_ || l_.mode == MODE_ECB ||
                    ((l_.mode == MODE_CBC || l_.mode == MODE_CFB) && l_.ivLength == l_.blockSize);
        serial_ = std::make_unique<SegmentCipher>(l_.algorithm, l_.mode, l_.keyLength, l_.ivLength);
        if (status == STATUS_OK && !parallel_) status = serial_->make();
        positional_ = r_.source().positional();
        placed_ = parallel_ && out_.positional();
        Pipeline pipe(*this);
        if (status == STATUS_OK)
            status = pipe.start(
                macThreads_, l_.chunk,
                [&](WorkerContext& w) {
                    if (aead_) {
                        w.spare =
                            std::make_unique_for_overwrite<unsigned char[]>(pipe.frameBytes());
                        return create(&w.mac[0], ALGO_HMAC_SHA256, MODE_NONE);
                    }
                    int s = makeMacs(w);
                    if (s == STATUS_OK && parallel_) s = create(&w.cipher, l_.algorithm, l_.mode);
                    return s;
                },
                positional_);
        if (status == STATUS_OK)
            status = headerTagOf(pipe.producerContext().mac[0].get(), macKey_, header_, headerTag_);
        const std::size_t got = status == STATUS_OK ? r_.read(stored, kTag) : 0;
        chunks_ = r_.consumed();
        if (status != STATUS_OK)
            o_ = failure(2, std::string("cannot set up the file's keys: ") + statusWords(status));
        else if (r_.failed())
            o_ = failure(2, "read error: " + r_.errorText());
        else if (got < kTag)
            o_ = failure(1, "the file is truncated inside its header", ENVELOPE_CAUSE_TRUNCATED);
        else if (cryptCompareConstantTime(stored, headerTag_, kTag) != STATUS_OK)
            o_ = failure(1, "the file header was changed or damaged", ENVELOPE_CAUSE_CHANGED);
        else
            stream(keys, pipe);
        pipe.join();
        wipe(macKey_, sizeof macKey_);
        o_.written = written_;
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
        const unsigned char version = start[sizeof kMagic];
        if (version != kVersion && version != kVersionAead)
            return failure(1, "the file is of format version " + std::to_string(version) +
                                  ", which this program does not know");
        unsigned char skip[sizeof kMagic + 1];
        (void)r.read(skip, sizeof skip);
        Decryptor d(r, keys, out, macThreads, version);
        return d.run();
    }
    if (!start.empty() && (start[0] == 0x60 || start[0] == 0x61)) {
        // Without a MAC a chosen bit can be flipped or blocks swapped unnoticed.
        if (!keys.allowUnauthenticated())
            return failure(1, "this file is in the first format, which carries no integrity "
                              "protection; it is decrypted only with --allow-unauthenticated");
        keys.warn("this file is in the first format, which carries no integrity protection: "
                  "changes to it go unnoticed");
        return decryptFirstFormat(r, keys, out);
    }
    return failure(1, start.empty() ? "the file is empty"
                                    : "not a file made by 'tessera encrypt', or its header "
                                      "is damaged");
}

} // namespace fileformat
