// envelope/fileformat_internal.h: what the file format's writer, its readers and the tag-worker
// pipeline share: constants, library handles, key derivation, tags, the cipher of a segment.
#pragma once

#include "fileformat.h"
#include "fileformat_testing.h"

#include "tessera.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace fileformat::detail {

constexpr unsigned char kMagic[7] = {'t', 'e', 's', 's', 'e', 'r', 'a'};
constexpr unsigned char kVersion = 2;
constexpr int kCarrier = ALGO_AES, kCarrierMode = MODE_ECB, kCarrierKey = 32;
constexpr int kKekAlgorithm = ALGO_AES, kKekMode = MODE_CBC, kKekKey = 32;
constexpr int kMinChunkLog2 = 10, kMaxChunkLog2 = 20;
constexpr std::size_t kTag = 32, kSaltLength = 32, kMinSalt = 16, kMaxSalt = 64;
constexpr std::size_t kMaxRecipients = 32, kMaxObject = 4096;
constexpr unsigned char kKindPass = 1, kKindPublicKey = 2;
// Version 3: an X25519 recipient: an ephemeral share, and the raw file key sealed with
// ChaCha20-Poly1305 under HKDF of the shared secret.
constexpr unsigned char kKindX25519 = 3;
constexpr std::size_t kX25519 = 32, kSealedFileKey = kCarrierKey + 16;
constexpr unsigned char kLabelMac = 1, kLabelKey = 2, kLabelIv = 3;
// Version 3: chunks sealed with an AEAD under keys from HKDF of D(kLabelStream, 0, 32).
constexpr unsigned char kVersionAead = 3, kLabelStream = 4;
constexpr std::size_t kAeadTag = 16, kMaxNoncePrefix = 19;
// The chunk counter is 32 bits of the nonce: 2^32 chunks at most (a test hook lowers the cap).
constexpr std::size_t kCounterBytes = 4;

// strerror as it reads inside a message: "no space left on device".
std::string errorWords(int error);

void wipe(void* p, std::size_t n);

class Handle {
    int h_ = 0;

  public:
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h_ == 0) return;
        (void)cryptDestroyContext(h_);
        h_ = 0;
    }
    int* out() {
        reset();
        return &h_;
    }
    void forget() { h_ = 0; } // a lent context, not ours to destroy
    int get() const { return h_; }
};

int create(Handle* h, int algorithm, int mode);

int load(int h, const unsigned char* key, std::size_t n);

bool blockMode(int mode);
bool hasIv(int mode);

// Code 1 is a refused file (ENVELOPE_CAUSE_MALFORMED unless a cause is given), code 2 a failure
// of the caller's side (ENVELOPE_CAUSE_FAILED).
Outcome failure(int code, std::string message, int cause = 0, std::uint64_t chunk = UINT64_MAX);

const char* statusWords(int status);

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

// One chunk whose tag is made together with others'.
struct TagLane {
    std::uint64_t index;
    bool last;
    const unsigned char* data;
    unsigned char* tag; // 32 bytes out
};

// HMAC-SHA-256 of count chunks of n bytes each, lane i on macs[i]: header tag, 8-byte index,
// last flag, ciphertext; every step one batched hash call over the lanes.
int chunkTags(const int* macs, const unsigned char* macKey, const unsigned char* headerTag,
              const TagLane* lanes, int count, std::size_t n);

// HMAC-SHA-256 of one chunk.
int chunkTag(int mac, const unsigned char* macKey, const unsigned char* headerTag,
             std::uint64_t index, bool last, const unsigned char* data, std::size_t n,
             unsigned char* tag);

int headerTagOf(int mac, const unsigned char* macKey, const Bytes& header, unsigned char* tag);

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
    std::uint64_t consumed_ = 0;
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
        consumed_ += got;
        return got;
    }
    // Bytes taken by read() so far: where the source's next unread byte lies.
    std::uint64_t consumed() const { return consumed_; }
    Source& source() { return in_; }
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

// The pass-phrase key-encryption context.
int passKek(const std::string& phrase, const unsigned char* salt, std::size_t saltLength,
            const ScryptCost& cost, Handle* kek);

// Keys and layout shared by the writer and the reader of version 2.
struct Layout {
    int algorithm = 0, mode = 0, keyLength = 0, ivLength = 0, blockSize = 1, chunkLog2 = 16;
    std::size_t chunk = 0;
    bool pad = false;
};

// Checks a cipher choice against the library; fills the sizes.
bool describeCipher(int algorithm, int mode, int keyLength, Layout* l);

// Version 3: checks an AEAD choice (ALGO_AES_GCM with 16 or 32 bytes, the ChaCha20 ones with
// 32); fills the sizes and the nonce prefix's length.
bool describeAead(int algorithm, int keyLength, Layout* l, std::size_t* prefixLength);

// Version 3: the header MAC key (32 bytes) and the payload key, from the file key and the
// header's nonce prefix.
int streamKeys(const FileKeys& keys, const unsigned char* prefix, std::size_t prefixLength,
               unsigned char* macKey, unsigned char* payloadKey, std::size_t keyLength);

// Version 3: a keyed AEAD context for the payload.
int payloadContext(const Layout& l, const unsigned char* key, Handle* aead);

// Version 3: seals or opens one chunk (out may be data) with the nonce prefix | 32-bit index |
// last flag and the header tag as associated data.
int sealChunk(int aead, const unsigned char* prefix, std::size_t prefixLength,
              const unsigned char* headerTag, std::uint64_t index, bool last, unsigned char* data,
              std::size_t n, unsigned char* tag);
int openChunk(int aead, const unsigned char* prefix, std::size_t prefixLength,
              const unsigned char* headerTag, std::uint64_t index, bool last,
              const unsigned char* data, unsigned char* out, std::size_t n,
              const unsigned char* tag);

// Version 3, X25519 entries: the key that seals the file key, from the shared secret, the
// ephemeral share and the recipient's public value.
int x25519WrapKey(const unsigned char* shared, const unsigned char* share,
                  const unsigned char* recipient, unsigned char* key);
// ChaCha20-Poly1305 with the zero nonce (each key seals one file key): seals kCarrierKey bytes
// into kSealedFileKey, or opens them.
int sealFileKey(const unsigned char* key, const unsigned char* in, unsigned char* out, bool open);
// An AES-256 context (the carrier) holding a raw file key.
int carrierFrom(const unsigned char* fileKey, Handle* carrier);

// Plaintext of a last chunk in place: padding checked and removed. False when it is malformed.
bool unpad(const Layout& l, const unsigned char* data, std::size_t* n);

// The first format's reader, from the file's first byte (envelope/fileformat_v1.cpp).
Outcome decryptFirstFormat(Reader& r, KeyFinder& keys, Sink& out);

} // namespace fileformat::detail
