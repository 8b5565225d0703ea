// The envelope exports: formats 3, 2 and age through one handle, pushed and pulled or run between
// callbacks; the cause and chunk of each refusal, only verified chunks released, one status for
// a wrong key and a wrong pass phrase, the work cap, and destroys racing calls.
#include "envelope/envelope.h"
#include "envelope/fileformat_testing.h"
#include "tessera.h"
#include "tools/demo_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Plaintext bytes in a full chunk, for all the formats tested here. Only the last chunk may hold
// less, and the tests work out file offsets and the amount of released plaintext from this number.
constexpr std::size_t kChunk = 65536;

// Test data that can be rebuilt from its length alone, so a test can compare without keeping a
// copy. The i >> 8 term shifts each run of 256 bytes by one from the run before: byte 0 is 0, and
// byte 256 is 256 * 131 + 1 = 33537, which is 1 modulo 256.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
    return b;
}

// Owns one envelope handle, so that a failed ASSERT, which returns from the test at once, still
// destroys it. Zero means no handle. Copying is deleted because two owners would destroy the same
// handle twice, and a test that destroys the handle itself must set h back to 0.
struct Envelope {
    int h = 0;
    Envelope() = default;
    Envelope(const Envelope&) = delete;
    Envelope& operator=(const Envelope&) = delete;
    ~Envelope() {
        if (h != 0) (void)cryptEnvelopeDestroy(h);
    }
};

// The same ownership for a key context: h is filled in through its address by the create calls,
// and 0 means there is nothing to destroy.
struct Context {
    int h = 0;
    ~Context() {
        if (h != 0) (void)cryptDestroyContext(h);
    }
};

// Appends what is ready now and stops at the first pull that succeeds with 0 bytes, which means
// nothing more for the moment and not the end of the stream. It returns void because ASSERT_EQ
// leaves a function with a plain return; a failure ends this helper but not its caller.
void pullAll(int h, Bytes* out) {
    unsigned char piece[7000];
    // Starts at 1 only to enter the loop; the first pull overwrites it.
    for (int copied = 1; copied != 0;) {
        ASSERT_EQ(cryptEnvelopePull(h, piece, sizeof piece, &copied), STATUS_OK);
        out->insert(out->end(), piece, piece + copied);
    }
}

// Pushes data in pieces of varying size, pulling after each; the first failing status.
int pushAll(int h, const Bytes& data, Bytes* out, std::size_t piece = 5000) {
    // The step is recomputed after each push so that piece edges fall at changing places within
    // header and chunks. From 5000 it goes 4990, 4920, 4430, 1000, 7001, 18997 and so on. The
    // remainder plus 1 lies between 1 and 30011, so a step is never 0 and the loop always
    // advances.
    std::size_t at = 0, step = piece;
    while (at < data.size()) {
        const std::size_t n = std::min(step, data.size() - at);
        // A refused push ends the run without another pull or a finish, so out holds just what the
        // earlier pushes made available. Tests of refusals rely on this to count the released
        // chunks.
        if (int s = cryptEnvelopePush(h, data.data() + at, static_cast<int>(n)); s != STATUS_OK)
            return s;
        pullAll(h, out);
        at += n;
        step = step * 7 % 30011 + 1;
    }
    // Finish tells the stream that no more input comes, which is what lets it settle the last
    // chunk. A cut file may be refused only here, so the status is kept while the remaining output
    // is pulled; pulling has to succeed even after a finish that failed.
    const int s = cryptEnvelopeFinish(h);
    pullAll(h, out);
    return s;
}

// One RSA pair and one age pair shared by the tests, as contexts for the RSA halves and as strings
// for the age ones. The checks are EXPECT because ASSERT needs a plain return, which gtest does
// not support in a constructor.
struct Keys {
    Context rsaPublic, rsaPrivate;
    std::string identity, recipient;
    Keys() {
        EXPECT_EQ(demo::loadKey(true, &rsaPublic.h), STATUS_OK);
        EXPECT_EQ(demo::loadKey(false, &rsaPrivate.h), STATUS_OK);
        char id[AGE_IDENTITY_SIZE], rc[AGE_RECIPIENT_SIZE];
        EXPECT_EQ(cryptAgeGenerateIdentity(id, sizeof id, rc, sizeof rc), STATUS_OK);
        identity = id;
        recipient = rc;
    }
};

Keys& keys() {
    // Built at the first call and kept until the process ends, so the keys are loaded and
    // generated once. Tests must not destroy these contexts or change them, as later tests use the
    // same ones.
    static Keys k;
    return k;
}

enum class Kind { format3, format3XChaCha, format2, age };

// Leaves e ready for its first push, with one recipient. The handle is stored in e before any
// later step can fail, so the caller's Envelope destroys it on each path. Both format 3 kinds pass
// ARG_DEFAULT, and the round-trip test holds that default to ENVELOPE_FORMAT_3.
int makeEncryptor(Kind kind, Envelope* e) {
    const int format = kind == Kind::age       ? ENVELOPE_FORMAT_AGE
                       : kind == Kind::format2 ? ENVELOPE_FORMAT_2
                                               : ARG_DEFAULT;
    if (int s = cryptEnvelopeCreate(&e->h, ENVELOPE_ENCRYPT, format); s != STATUS_OK) return s;
    if (kind == Kind::format3XChaCha)
        if (int s = cryptEnvelopeSetCipher(e->h, ALGO_XCHACHA20_POLY1305, MODE_AEAD, ARG_DEFAULT);
            s != STATUS_OK)
            return s;
    if (kind == Kind::age) return cryptEnvelopeAddRecipient(e->h, keys().recipient.c_str());
    return cryptEnvelopeAddPublicKey(e->h, keys().rsaPublic.h);
}

// No format is named when decrypting: the stream finds it in the file's bytes and reports it in
// the result. The kind only chooses which private key to add, an age identity or the RSA context.
int makeDecryptor(Kind kind, Envelope* d) {
    if (int s = cryptEnvelopeCreate(&d->h, ENVELOPE_DECRYPT, ARG_DEFAULT); s != STATUS_OK) return s;
    if (kind == Kind::age) return cryptEnvelopeAddIdentity(d->h, keys().identity.c_str());
    return cryptEnvelopeAddPrivateKey(d->h, keys().rsaPrivate.h);
}

// Returns the whole file in memory. Failures are recorded with EXPECT, since a function with a
// return value cannot use ASSERT, so after a failure the caller may get a partial file.
Bytes encrypt(Kind kind, const Bytes& plain) {
    Envelope e;
    Bytes file;
    EXPECT_EQ(makeEncryptor(kind, &e), STATUS_OK);
    EXPECT_EQ(pushAll(e.h, plain, &file), STATUS_OK);
    return file;
}

// What one decryption left behind: the first failing status or STATUS_OK, the plaintext released
// up to then, and the handle's own account of it.
struct Opened {
    int status = 0;
    Bytes plain;
    EnvelopeResult result{};
};

// Does not judge the status itself, because many callers expect a refusal. The result has to be
// read here, while d still exists, as d is destroyed on return.
Opened decrypt(Kind kind, const Bytes& file, int workers = ARG_DEFAULT) {
    Envelope d;
    Opened o;
    EXPECT_EQ(makeDecryptor(kind, &d), STATUS_OK);
    EXPECT_EQ(cryptEnvelopeSetOption(d.h, ENVELOPE_OPTION_WORKERS, workers), STATUS_OK);
    o.status = pushAll(d.h, file, &o.plain);
    EXPECT_EQ(cryptEnvelopeGetResult(d.h, &o.result), STATUS_OK);
    return o;
}

const char* nameOf(Kind k) {
    switch (k) {
    case Kind::format3:
        return "format 3";
    case Kind::format3XChaCha:
        return "format 3, XChaCha20";
    case Kind::format2:
        return "format 2";
    default:
        return "age";
    }
}

constexpr Kind kKinds[] = {Kind::format3, Kind::format3XChaCha, Kind::format2, Kind::age};

TEST(Envelope, RoundTripsEveryFormatPushedInPieces) {
    // The sizes are an empty file, one byte, exactly one chunk, where the last chunk is also a
    // full one, and three chunks with 17 bytes over, 196625 in all.
    for (Kind kind : kKinds)
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, kChunk, 3 * kChunk + 17}) {
            SCOPED_TRACE(std::string(nameOf(kind)) + ", " + std::to_string(n) + " bytes");
            const Bytes plain = pattern(n);
            const Bytes file = encrypt(kind, plain);
            // The same file is opened with the workers option at 0 and at 3; the number of workers
            // must not change the output, its order or the count of bytes written.
            for (int workers : {0, 3}) {
                const Opened o = decrypt(kind, file, workers);
                EXPECT_EQ(o.status, STATUS_OK) << o.result.message;
                EXPECT_TRUE(o.plain == plain);
                EXPECT_EQ(o.result.format, kind == Kind::age       ? ENVELOPE_FORMAT_AGE
                                           : kind == Kind::format2 ? ENVELOPE_FORMAT_2
                                                                   : ENVELOPE_FORMAT_3);
                EXPECT_EQ(o.result.written, static_cast<long long>(n));
            }
        }
}

// Every refusal's status, cause and chunk; what came out before it is exactly the verified
// chunks' plaintext.
TEST(Envelope, RefusalsNameCauseAndChunkAndReleaseOnlyVerifiedChunks) {
    // Chunks 0 to 2 are full and chunk 3 holds 100 bytes, so there is a chunk before and after the
    // changed one, and a short one at the end.
    const Bytes plain = pattern(3 * kChunk + 100);
    for (Kind kind : {Kind::format3, Kind::format2}) {
        const Bytes file = encrypt(kind, plain);
        // Bytes each chunk grows by: a frame is 65552 bytes in format 3 and 65568 in format 2. The
        // last chunk takes 100 + 16 = 116 bytes in format 3 and 112 + 32 = 144 in format 2, where
        // 100 is rounded up to seven blocks of 16.
        const std::size_t tag = kind == Kind::format2 ? 32 : 16;
        const std::size_t frame = kChunk + tag;
        // format 2 pads its last chunk's 100 bytes to whole blocks
        const std::size_t last = (kind == Kind::format2 ? 112 : 100) + tag;
        // Counted back from the end, so the test needs no knowledge of the header's length, which
        // depends on its recipients. If the frame or padding sizes above change, each offset below
        // moves off its target.
        const std::size_t start = file.size() - 3 * frame - last; // where chunk 0 begins
        // One damaged file and the refusal it must get. A chunk of -1 means that the refusal
        // concerns the header and not a chunk.
        struct Case {
            const char* what;
            Bytes file;
            int status, cause;
            long long chunk;
            std::size_t released; // chunks released before the refusal
        };
        Bytes changedHeader = file, changed1 = file, cutInside = file, cutAtBoundary = file,
              appended = file, changedLast = file;
        changedHeader[start - 1] ^= 1; // the header's tag
        // The sixth byte of chunk 1, past all of chunk 0, so chunk 0 still verifies and is
        // released while chunk 1 is not.
        changed1[start + frame + 5] ^= 0x20;
        changedLast[file.size() - 1] ^= 1;
        // Leaves chunk 0 whole and 100 bytes of chunk 1, which is then read as a short last chunk
        // whose tag cannot match.
        cutInside.resize(start + frame + 100);
        // Leaves chunks 0 and 1 whole, so no byte is wrong and only the end is missing. Chunk 1 is
        // the one named and is held back: one chunk is released, though two are there.
        cutAtBoundary.resize(start + 2 * frame);
        appended.push_back(0);
        Bytes appendedChunk = file;
        // The added zeros fill up chunk 3's frame instead of forming a chunk 4. In format 3 its
        // own 116 bytes are followed by 65436 zeros to make 65552, so chunk 3 fails and the three
        // before it stay released.
        appendedChunk.insert(appendedChunk.end(), frame, 0);
        const Case cases[] = {
            {"a changed header", changedHeader, STATUS_BAD_SIGNATURE, ENVELOPE_CAUSE_CHANGED, -1,
             0},
            {"chunk 1 changed", changed1, STATUS_BAD_SIGNATURE, ENVELOPE_CAUSE_CHANGED, 1, 1},
            {"the last chunk changed", changedLast, STATUS_BAD_SIGNATURE, ENVELOPE_CAUSE_CHANGED, 3,
             3},
            // A short chunk that fails its tag may have been changed or cut: the message says
            // both, the cause is the change.
            {"cut inside chunk 1", cutInside, STATUS_BAD_SIGNATURE, ENVELOPE_CAUSE_CHANGED, 1, 1},
            {"cut after chunk 1", cutAtBoundary, STATUS_TRUNCATED, ENVELOPE_CAUSE_TRUNCATED, 1, 1},
            // Bytes after a short last chunk are read as part of it.
            {"a byte appended", appended, STATUS_BAD_SIGNATURE, ENVELOPE_CAUSE_CHANGED, 3, 3},
            {"a frame appended", appendedChunk, STATUS_BAD_SIGNATURE, ENVELOPE_CAUSE_CHANGED, 3, 3},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nameOf(kind)) + ": " + c.what);
            const Opened o = decrypt(kind, c.file);
            EXPECT_EQ(o.status, c.status) << o.result.message;
            // The status returned by the failing call and the one kept in the result must agree,
            // so a caller can learn the reason later from the handle alone.
            EXPECT_EQ(o.result.status, c.status);
            EXPECT_EQ(o.result.cause, c.cause);
            EXPECT_EQ(o.result.chunk, c.chunk);
            EXPECT_NE(o.result.message[0], 0);
            // This has to be an ASSERT: the comparison below runs over the length of o.plain and
            // would read past the end of plain if too much had been released.
            ASSERT_EQ(o.plain.size(), c.released * kChunk);
            EXPECT_TRUE(std::equal(o.plain.begin(), o.plain.end(), plain.begin()));
        }
    }
}

TEST(Envelope, AgeRefusalsThroughTheEnvelope) {
    const Bytes plain = pattern(2 * kChunk + 5);
    const Bytes file = encrypt(Kind::age, plain);
    Bytes changed = file, cut = file;
    // Falls in the 16-byte tag that ends an age file, so the last chunk fails its check.
    changed[file.size() - 3] ^= 1;
    // The last chunk is 5 bytes and a 16-byte tag, 21 in all; cutting 10 leaves 11, less than a
    // tag. Unlike the cut inside a format 3 chunk above, this is reported as truncation and not as
    // a change.
    cut.resize(file.size() - 10);
    EXPECT_EQ(decrypt(Kind::age, changed).status, STATUS_BAD_SIGNATURE);
    EXPECT_EQ(decrypt(Kind::age, cut).result.cause, ENVELOPE_CAUSE_TRUNCATED);
    // A new identity that the file was not made for. It is well formed, so adding it succeeds, and
    // the mismatch shows only when the file's header is pushed.
    Envelope d;
    ASSERT_EQ(cryptEnvelopeCreate(&d.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
    char id[AGE_IDENTITY_SIZE], rc[AGE_RECIPIENT_SIZE];
    ASSERT_EQ(cryptAgeGenerateIdentity(id, sizeof id, rc, sizeof rc), STATUS_OK);
    ASSERT_EQ(cryptEnvelopeAddIdentity(d.h, id), STATUS_OK);
    Bytes out;
    EXPECT_EQ(pushAll(d.h, file, &out), STATUS_WRONG_KEY);
    EXPECT_TRUE(out.empty());
}

// A wrong pass phrase and a wrong key give the same status; the pass phrase is asked for once,
// and a header whose pass-phrase entries would cost more than the cap is refused before its
// second scrypt.
TEST(Envelope, WrongPassPhraseAndWrongKeyAreOneStatus) {
    const Bytes plain = pattern(1000);
    // One file with two entries, a pass phrase and an RSA key, so each opening below meets an
    // entry of its own kind as well as one of the other kind.
    Envelope e;
    Bytes file;
    ASSERT_EQ(cryptEnvelopeCreate(&e.h, ENVELOPE_ENCRYPT, ARG_DEFAULT), STATUS_OK);
    ASSERT_EQ(cryptEnvelopeAddPassPhrase(e.h, "right", 5), STATUS_OK);
    ASSERT_EQ(cryptEnvelopeAddPublicKey(e.h, keys().rsaPublic.h), STATUS_OK);
    ASSERT_EQ(pushAll(e.h, plain, &file), STATUS_OK);

    // Counts the calls of the pass phrase callback. It is declared before the envelope that points
    // to it, so it is destroyed after that envelope.
    struct Asked {
        int times = 0;
    } asked;
    Envelope wrongPhrase;
    ASSERT_EQ(cryptEnvelopeCreate(&wrongPhrase.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
    EnvelopeCallbacks callbacks{};
    callbacks.argument = &asked;
    // Captures nothing, so that it converts to a plain function pointer; its state comes in
    // through the argument. The phrase is given by its length, with no ending zero, and returning
    // STATUS_OK makes the later refusal come from the phrase and not from the callback.
    callbacks.passPhrase = [](void* a, char* buffer, int, int* length) {
        ++static_cast<Asked*>(a)->times;
        std::memcpy(buffer, "wrong", 5);
        *length = 5;
        return STATUS_OK;
    };
    ASSERT_EQ(cryptEnvelopeSetCallbacks(wrongPhrase.h, &callbacks), STATUS_OK);
    Bytes out;
    EXPECT_EQ(pushAll(wrongPhrase.h, file, &out), STATUS_WRONG_KEY);
    EXPECT_EQ(asked.times, 1);

    // A fresh RSA key, a valid private key but not the one the file names.
    Context other;
    ASSERT_EQ(cryptCreateContextEx(&other.h, ALGO_RSA, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(other.h, 1024), STATUS_OK);
    Envelope wrongKey;
    ASSERT_EQ(cryptEnvelopeCreate(&wrongKey.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
    ASSERT_EQ(cryptEnvelopeAddPrivateKey(wrongKey.h, other.h), STATUS_OK);
    EXPECT_EQ(pushAll(wrongKey.h, file, &out), STATUS_WRONG_KEY);
    EnvelopeResult r;
    ASSERT_EQ(cryptEnvelopeGetResult(wrongKey.h, &r), STATUS_OK);
    EXPECT_EQ(r.cause, ENVELOPE_CAUSE_WRONG_KEY);
    EXPECT_TRUE(out.empty());

    Envelope right;
    ASSERT_EQ(cryptEnvelopeCreate(&right.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
    // The right phrase alone is enough, as any one entry opens the file. The two refusals before
    // it added nothing to out, so the comparison starts from an empty buffer.
    ASSERT_EQ(cryptEnvelopeAddPassPhrase(right.h, "right", 5), STATUS_OK);
    EXPECT_EQ(pushAll(right.h, file, &out), STATUS_OK);
    EXPECT_TRUE(out == plain);

    Envelope none;
    ASSERT_EQ(cryptEnvelopeCreate(&none.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
    // pushAll appends, and out still holds the plaintext of the opening above.
    out.clear();
    // With no key, phrase or callback at all the status is STATUS_NO_KEY, kept apart from
    // STATUS_WRONG_KEY, which means that something was tried.
    EXPECT_EQ(pushAll(none.h, file, &out), STATUS_NO_KEY);
}

// The callbacks' form: the workers read and place chunks at their offsets.
TEST(Envelope, RunBetweenCallbacksAtOffsets) {
    // Both ends of a run in memory. The position at belongs to ordered reading only; readAt takes
    // its offset from the caller and leaves it alone. The lock guards out against writeAt calls
    // from several workers at once.
    struct Ends {
        const Bytes* in;
        std::size_t at = 0;
        Bytes out;
        std::mutex lock;
        unsigned long long placed = 0;
    };
    EnvelopeIo io{};
    io.read = [](void* a, void* buffer, size_t n) -> long long {
        auto* e = static_cast<Ends*>(a);
        // At the end of the input k is 0, and returning 0 is how read reports the end.
        const std::size_t k = std::min(n, e->in->size() - e->at);
        std::memcpy(buffer, e->in->data() + e->at, k);
        e->at += k;
        return static_cast<long long>(k);
    };
    io.readAt = [](void* a, unsigned long long offset, void* buffer, size_t n) -> long long {
        auto* e = static_cast<Ends*>(a);
        // Checked first because the subtraction below is unsigned and would wrap to a huge count
        // for an offset past the end.
        if (offset >= e->in->size()) return 0;
        // The template argument is needed: offset is unsigned long long, which can be a different
        // type from size_t, and std::min cannot deduce one type from two.
        const std::size_t k = std::min<std::size_t>(n, e->in->size() - offset);
        std::memcpy(buffer, e->in->data() + offset, k);
        return static_cast<long long>(k);
    };
    io.write = [](void* a, const void* data, size_t n) {
        auto* e = static_cast<Ends*>(a);
        const auto* p = static_cast<const unsigned char*>(data);
        e->out.insert(e->out.end(), p, p + n);
        return 0;
    };
    io.writeAt = [](void* a, unsigned long long offset, const void* data, size_t n) {
        auto* e = static_cast<Ends*>(a);
        // Resizing may move the buffer, so the copy must be under the same lock as the resize;
        // otherwise another worker could write into freed memory.
        std::lock_guard hold(e->lock);
        // Chunks may arrive in any order. If chunk 2 comes first, at offset 131072, out grows to
        // 196608 bytes and the gap is zeros until chunks 0 and 1 are placed. A chunk that fits
        // leaves the size as it is.
        if (e->out.size() < offset + n) e->out.resize(offset + n);
        std::memcpy(e->out.data() + offset, data, n);
        return 0;
    };
    io.setSize = [](void* a, unsigned long long size) {
        static_cast<Ends*>(a)->out.resize(size);
        return 0;
    };
    io.progress = [](void* a, size_t n) { static_cast<Ends*>(a)->placed += n; };
    const Bytes plain = pattern(5 * kChunk + 3);
    for (Kind kind : kKinds) {
        SCOPED_TRACE(nameOf(kind));
        Ends enc;
        enc.in = &plain;
        Envelope e;
        ASSERT_EQ(makeEncryptor(kind, &e), STATUS_OK);
        // A copy of the callbacks for each run, as each needs its own argument. Without readAt the
        // input can only be read in order, like a pipe.
        EnvelopeIo ordered = io;
        ordered.argument = &enc;
        ordered.readAt = nullptr;
        ASSERT_EQ(cryptEnvelopeRun(e.h, &ordered), STATUS_OK);
        // A run takes the stream from start to finish, so the handle is complete afterwards and
        // takes no more input.
        EXPECT_EQ(cryptEnvelopePush(e.h, plain.data(), 1), STATUS_COMPLETE);
        Ends dec;
        dec.in = &enc.out;
        Envelope d;
        ASSERT_EQ(makeDecryptor(kind, &d), STATUS_OK);
        // Here all the callbacks are given, for reading and writing both in order and at offsets.
        EnvelopeIo both = io;
        both.argument = &dec;
        ASSERT_EQ(cryptEnvelopeRun(d.h, &both), STATUS_OK);
        EXPECT_TRUE(dec.out == plain);
        // The progress total is compared with the plaintext's length for the two format 3 kinds
        // only.
        if (kind != Kind::age && kind != Kind::format2) {
            EXPECT_EQ(dec.placed, plain.size());
        }
        // A failing write is the stream's I/O failure, its errno in the message.
        Ends bad;
        bad.in = &enc.out;
        Envelope d2;
        ASSERT_EQ(makeDecryptor(kind, &d2), STATUS_OK);
        EnvelopeIo failing = io;
        failing.argument = &bad;
        // With no writeAt and no setSize, the output has to go through the ordered write, which is
        // the callback that fails. The input is a good file, so nothing else can cause the
        // refusal.
        failing.writeAt = nullptr;
        failing.setSize = nullptr;
        failing.write = [](void*, const void*, size_t) {
            errno = ENOSPC;
            return -1;
        };
        EXPECT_EQ(cryptEnvelopeRun(d2.h, &failing), STATUS_ENVELOPE_IO);
        EnvelopeResult r;
        ASSERT_EQ(cryptEnvelopeGetResult(d2.h, &r), STATUS_OK);
        EXPECT_EQ(r.cause, ENVELOPE_CAUSE_IO);
        // The search is case-sensitive and expects the text in lower case.
        EXPECT_NE(std::string(r.message).find("no space left on device"), std::string::npos)
            << r.message;
    }
}

TEST(Envelope, FirstFormatOnlyWhenAllowed) {
    // The first format: a key exchange object, the data header, the ciphertext (no MAC).
    Context session;
    ASSERT_EQ(cryptCreateContextEx(&session.h, ALGO_AES, MODE_CBC, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(session.h, 32), STATUS_OK);
    int size = 0;
    // The first call, with no buffer, only asks for the size. The second writes the object and may
    // report a shorter length, to which the buffer is then cut.
    ASSERT_EQ(cryptExportKey(nullptr, &size, keys().rsaPublic.h, session.h), STATUS_OK);
    Bytes file(static_cast<std::size_t>(size));
    ASSERT_EQ(cryptExportKey(file.data(), &size, keys().rsaPublic.h, session.h), STATUS_OK);
    file.resize(static_cast<std::size_t>(size));
    Bytes data(4096);
    int headerLength = 0;
    // The 32 is the length of the encrypted data to follow and has to match body: 16 bytes of text
    // and 16 of padding.
    ASSERT_EQ(cryptExportObjectEx(data.data(), &headerLength, OBJECT_ENCRYPTED_DATA, 32, session.h),
              STATUS_OK);
    data.resize(static_cast<std::size_t>(headerLength));
    Bytes body(16, 'x');
    // Text that already fills a block gets a whole block of padding, 16 bytes of value 16, so the
    // reader can always take the last byte as the count to remove. 32 bytes become 16 again.
    body.insert(body.end(), 16, 16); // its padding
    ASSERT_EQ(cryptEncrypt(session.h, body.data(), 32), STATUS_OK);
    file.insert(file.end(), data.begin(), data.end());
    file.insert(file.end(), body.begin(), body.end());
    // The same file and key both times; only the flag differs. Without it the file is refused as
    // bad data with nothing released, and with it the text comes out and the result names format
    // 1.
    for (bool allowed : {false, true}) {
        Envelope d;
        ASSERT_EQ(cryptEnvelopeCreate(
                      &d.h, ENVELOPE_DECRYPT | (allowed ? ENVELOPE_ALLOW_UNAUTHENTICATED : 0),
                      ARG_DEFAULT),
                  STATUS_OK);
        ASSERT_EQ(cryptEnvelopeAddPrivateKey(d.h, keys().rsaPrivate.h), STATUS_OK);
        Bytes out;
        const int status = pushAll(d.h, file, &out);
        EnvelopeResult r;
        ASSERT_EQ(cryptEnvelopeGetResult(d.h, &r), STATUS_OK);
        if (!allowed) {
            EXPECT_EQ(status, STATUS_BAD_DATA);
            EXPECT_TRUE(out.empty());
        } else {
            EXPECT_EQ(status, STATUS_OK) << r.message;
            EXPECT_EQ(r.format, ENVELOPE_FORMAT_1);
            EXPECT_TRUE(out == Bytes(16, 'x'));
        }
    }
}

// Destroys racing pushes and pulls on other threads: each call either finishes or is refused
// with STATUS_BAD_ARG1, and the stream's thread (started once more than the queue's megabyte is
// pushed) is stopped.
TEST(Envelope, DestroyWaitsForCallsInProgress) {
    // 40 chunks are 2621440 bytes, which the pusher sends in 263 pushes, so the destroy can fall
    // at many different points.
    const Bytes plain = pattern(40 * kChunk);
    for (int round = 0; round < 20; ++round) {
        Envelope e;
        ASSERT_EQ(makeEncryptor(Kind::format3, &e), STATUS_OK);
        std::atomic<bool> go{false};
        // Counts statuses other than the permitted ones on the pusher's side. It is judged on the
        // main thread after the join.
        std::atomic<int> odd{0};
        // The pusher uses this copy, because the main thread sets e.h to 0 while the pusher may
        // still be running.
        const int h = e.h;
        std::thread pusher([&] {
            while (!go.load()) std::this_thread::yield();
            for (std::size_t at = 0; at < plain.size(); at += 10000) {
                const int s = cryptEnvelopePush(
                    h, plain.data() + at,
                    static_cast<int>(std::min<std::size_t>(10000, plain.size() - at)));
                // The handle has been destroyed, which is the expected end of this thread.
                if (s == STATUS_BAD_ARG1) return;
                if (s != STATUS_OK) ++odd;
                unsigned char piece[4096];
                int copied = 0;
                const int p = cryptEnvelopePull(h, piece, sizeof piece, &copied);
                // The destroy may also fall between the push and this pull, so STATUS_BAD_ARG1 is
                // accepted here too; the next push then ends the loop.
                if (p != STATUS_OK && p != STATUS_BAD_ARG1) ++odd;
            }
        });
        go = true;
        // Moves the destroy later by 50 microseconds each round, from 0 to 950, to meet the pusher
        // at different stages.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        EXPECT_EQ(cryptEnvelopeDestroy(h), STATUS_OK);
        // Keeps the Envelope destructor from destroying the handle a second time.
        e.h = 0;
        pusher.join();
        EXPECT_EQ(odd.load(), 0);
        // The old number stays refused after the destroy, also on a thread that took no part in
        // the race.
        EXPECT_EQ(cryptEnvelopePush(h, plain.data(), 1), STATUS_BAD_ARG1);
    }
}

// The library's shut-down destroys envelopes and age handles still open, a running stream too
// (in a child: it destroys every envelope of the process).
TEST(Envelope, ShutDownDestroysOpenHandles) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int running = 0, idle = 0, age = 0, pgp = 0, pgpSig = 0;
        const Bytes plain = pattern(40 * kChunk); // more than the queue holds: a thread runs
        // The steps are joined by && so that the first failure skips the rest. A gtest failure in
        // the child would not reach the parent, so the child gathers one bool and reports it as
        // its exit code.
        bool ok =
            cryptEnvelopeCreate(&running, ENVELOPE_ENCRYPT, ARG_DEFAULT) == STATUS_OK &&
            cryptEnvelopeAddPublicKey(running, keys().rsaPublic.h) == STATUS_OK &&
            cryptEnvelopePush(running, plain.data(), static_cast<int>(plain.size())) == STATUS_OK &&
            cryptEnvelopeCreate(&idle, ENVELOPE_DECRYPT, ARG_DEFAULT) == STATUS_OK &&
            cryptAgeCreate(&age, AGE_ENCRYPT) == STATUS_OK &&
            cryptPgpCreate(&pgp, PGP_DECRYPT) == STATUS_OK &&
            cryptPgpSigCreate(&pgpSig, PGP_SIG_VERIFY) == STATUS_OK;
        // STATUS_ORPHAN says that handles were still open and had to be destroyed. Each of the
        // five must then be refused, and a second call finds nothing left and returns STATUS_OK.
        ok = ok && envelope::closeAll() == STATUS_ORPHAN;
        ok = ok && cryptEnvelopeDestroy(running) == STATUS_BAD_ARG1 &&
             cryptEnvelopeDestroy(idle) == STATUS_BAD_ARG1 &&
             cryptAgeDestroy(age) == STATUS_BAD_ARG1 && cryptPgpDestroy(pgp) == STATUS_BAD_ARG1 &&
             cryptPgpSigDestroy(pgpSig) == STATUS_BAD_ARG1;
        ok = ok && envelope::closeAll() == STATUS_OK;
        // _exit and not a return or exit: the child must not go on with the remaining tests, nor
        // run the exit handlers and static destructors it inherited from the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Both parts are needed, as WEXITSTATUS has a meaning only for a child that exited; one killed
    // by a signal fails at WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

namespace {

// Format 3's X25519 entries: age-style recipients and identities, or X25519 contexts, beside
// the other kinds; a changed share or sealed key, or a share of small order, opens nothing.
TEST(Envelope, Format3X25519Recipients) {
    const Bytes plain = pattern(2 * kChunk + 9);
    char id[AGE_IDENTITY_SIZE], rc[AGE_RECIPIENT_SIZE];
    ASSERT_EQ(cryptAgeGenerateIdentity(id, sizeof id, rc, sizeof rc), STATUS_OK);
    Context pair;
    ASSERT_EQ(cryptCreateContextEx(&pair.h, ALGO_X25519, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(pair.h, -1), STATUS_OK);
    // One file for three recipients: an age-style string, an X25519 context and an RSA key, added
    // in that order.
    Envelope e;
    ASSERT_EQ(cryptEnvelopeCreate(&e.h, ENVELOPE_ENCRYPT, ENVELOPE_FORMAT_3), STATUS_OK);
    ASSERT_EQ(cryptEnvelopeAddRecipient(e.h, rc), STATUS_OK);
    ASSERT_EQ(cryptEnvelopeAddPublicKey(e.h, pair.h), STATUS_OK);
    ASSERT_EQ(cryptEnvelopeAddPublicKey(e.h, keys().rsaPublic.h), STATUS_OK);
    Bytes file;
    ASSERT_EQ(pushAll(e.h, plain, &file), STATUS_OK);

    // Opens f with an identity, a context or both; nullptr and 0 leave one out. It clears out
    // first, so an empty out afterwards shows that this opening released nothing.
    auto open = [](const Bytes& f, const char* identity, int context, Bytes* out) {
        Envelope d;
        EXPECT_EQ(cryptEnvelopeCreate(&d.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
        if (identity != nullptr) {
            EXPECT_EQ(cryptEnvelopeAddIdentity(d.h, identity), STATUS_OK);
        }
        if (context != 0) {
            EXPECT_EQ(cryptEnvelopeAddPrivateKey(d.h, context), STATUS_OK);
        }
        out->clear();
        return pushAll(d.h, f, out);
    };
    Bytes out;
    EXPECT_EQ(open(file, id, 0, &out), STATUS_OK);
    EXPECT_TRUE(out == plain);
    EXPECT_EQ(open(file, nullptr, pair.h, &out), STATUS_OK);
    EXPECT_TRUE(out == plain);
    char otherId[AGE_IDENTITY_SIZE], otherRc[AGE_RECIPIENT_SIZE];
    ASSERT_EQ(cryptAgeGenerateIdentity(otherId, sizeof otherId, otherRc, sizeof otherRc),
              STATUS_OK);
    EXPECT_EQ(open(file, otherId, 0, &out), STATUS_WRONG_KEY);
    EXPECT_TRUE(out.empty());

    // Entries follow the 14 fixed bytes, RSA ones before X25519 ones (kind, share, sealed key):
    // the age1 recipient's is the first of kind 3.
    std::size_t at = 14;
    ASSERT_EQ(file[at], 2);
    // Skips the RSA entry: one byte of kind, two of length with the high byte first, then the
    // object. Length bytes 1 and 4, for example, mean 260, so the next entry starts 263 bytes on.
    // The asserts on either side stop the test if the layout differs, before wrong bytes are
    // changed.
    at += 3 + (std::size_t{file[at + 1]} << 8 | file[at + 2]);
    ASSERT_EQ(file[at], 3);
    // The first byte after the kind, where the 32-byte share begins; the sealed key follows at
    // entry + 32.
    const std::size_t entry = at + 1;
    struct Case {
        const char* what;
        std::size_t at, length;
        unsigned char value; // XORed in, or 0: set to zero
    } cases[] = {
        {"a changed share", entry, 1, 0x40},
        {"a share of small order (zero)", entry, 32, 0},
        {"a changed sealed key", entry + 32 + 3, 1, 1},
        {"a changed seal tag", entry + 32 + 40, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes changed = file;
        for (std::size_t i = 0; i < c.length; ++i)
            changed[c.at + i] = c.value == 0 ? 0 : changed[c.at + i] ^ c.value;
        // Only the entry for id is damaged, so to this identity the file looks like one made for
        // somebody else, and the status is the same as for a wrong key.
        EXPECT_EQ(open(changed, id, 0, &out), STATUS_WRONG_KEY);
        EXPECT_TRUE(out.empty());
        // The other entries still open it, and then the header's tag finds the change.
        EXPECT_EQ(open(changed, nullptr, pair.h, &out), STATUS_BAD_SIGNATURE);
        EXPECT_TRUE(out.empty());
    }

    // Format 2 has no X25519 entries: an X25519 context goes in a key exchange object instead
    // (Envelope.EcAndX25519KeysInKeyExchangeObjects).
    Envelope two;
    ASSERT_EQ(cryptEnvelopeCreate(&two.h, ENVELOPE_ENCRYPT, ENVELOPE_FORMAT_2), STATUS_OK);
    // This refusal leaves the envelope usable, and the next call still adds a key to it.
    EXPECT_EQ(cryptEnvelopeAddRecipient(two.h, rc), STATUS_NOT_AVAILABLE);
    EXPECT_EQ(cryptEnvelopeAddPublicKey(two.h, pair.h), STATUS_OK);
}

} // namespace

namespace {

// A kept file of format 3 for an X25519 recipient (tests/data/tool/v3/README.md) still opens:
// the entry's layout and derivation are held to what docs/format.md says.
TEST(Envelope, KeptX25519FileStillOpens) {
    // Gives an empty vector when the file cannot be opened, which the assertion on file below
    // turns into a failure.
    auto readAll = [](const std::string& path) {
        Bytes b;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            unsigned char piece[4096];
            for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;)
                b.insert(b.end(), piece, piece + n);
            std::fclose(f);
        }
        return b;
    };
    // A round trip cannot notice a change made alike to writing and reading; a stored file can.
    // The identity below is fixed because the file was made for it, so neither can be replaced
    // alone.
    const std::string dir = TESSERA_TEST_DATA "/tool/";
    const Bytes file = readAll(dir + "v3/x25519-aes-gcm.tsr"),
                plain = readAll(dir + "v1/plain.txt");
    ASSERT_FALSE(file.empty());
    Envelope d;
    ASSERT_EQ(cryptEnvelopeCreate(&d.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
    ASSERT_EQ(
        cryptEnvelopeAddIdentity(
            d.h, "AGE-SECRET-KEY-1JSG74MWFGPDRTMQ0HJTGVFRT5SE0DW73JTUK52ZE87X29L7RCRPQUL4F77"),
        STATUS_OK);
    Bytes out;
    EXPECT_EQ(pushAll(d.h, file, &out), STATUS_OK);
    EXPECT_TRUE(out == plain);
}

} // namespace

namespace {

// The RSA key as a keyset entry: the recipient's public key fetched by name from a keyring, the
// private key found in the secret keyring by the identifier the file names, opened with its
// pass phrase.
TEST(Envelope, KeysetEntriesAsRecipientAndKey) {
    const std::string dir = TESSERA_TEST_DATA "/keysets/";
    int pubring = 0, secring = 0;
    ASSERT_EQ(cryptExtKeysetOpen(&pubring, (dir + "pubring.pgp").c_str(), KEYSET_KEYRING),
              STATUS_OK);
    ASSERT_EQ(cryptExtKeysetOpen(&secring, (dir + "secring.pgp").c_str(), KEYSET_KEYRING),
              STATUS_OK);
    const Bytes plain = pattern(kChunk + 77);
    Envelope e;
    Bytes file, out;
    ASSERT_EQ(cryptEnvelopeCreate(&e.h, ENVELOPE_ENCRYPT, ARG_DEFAULT), STATUS_OK);
    ASSERT_EQ(cryptEnvelopeAddKeysetKey(e.h, pubring, "alice"), STATUS_OK);
    // A name that is not found adds nothing and does no harm to the envelope: the push below still
    // succeeds for the recipient already added.
    EXPECT_EQ(cryptEnvelopeAddKeysetKey(e.h, pubring, "nobody at all"), STATUS_NOT_FOUND);
    ASSERT_EQ(pushAll(e.h, plain, &file), STATUS_OK);
    for (const char* phrase : {"alice pass phrase", "not hers"}) {
        SCOPED_TRACE(phrase);
        Envelope d;
        ASSERT_EQ(cryptEnvelopeCreate(&d.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
        // Adding the keyset succeeds with either phrase. The phrase is put to use only when the
        // file's header asks for the private key, so a wrong one shows as STATUS_WRONG_KEY from
        // the push.
        ASSERT_EQ(cryptEnvelopeAddKeyset(d.h, secring, phrase), STATUS_OK);
        out.clear();
        const int status = pushAll(d.h, file, &out);
        if (std::string(phrase) == "not hers") {
            EXPECT_EQ(status, STATUS_WRONG_KEY);
            EXPECT_TRUE(out.empty());
        } else {
            EXPECT_EQ(status, STATUS_OK);
            EXPECT_TRUE(out == plain);
        }
    }
    EXPECT_EQ(cryptKeysetClose(pubring), STATUS_OK);
    EXPECT_EQ(cryptKeysetClose(secring), STATUS_OK);
}

} // namespace

namespace {

// EC keys (P-256, P-384; ECDH and ECDSA contexts alike) as public-key recipients of formats 3
// and 2, in key exchange objects that name the recipient's key; and an X25519 context in
// format 2, which has no X25519 entries. Only the recipient's own private key opens the file.
TEST(Envelope, EcAndX25519KeysInKeyExchangeObjects) {
    // Returns a bare handle, so the caller must store it in a Context to have it destroyed.
    auto newKey = [](int algorithm, int size) {
        int context = 0;
        EXPECT_EQ(cryptCreateContextEx(&context, algorithm, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
        EXPECT_EQ(cryptGenerateContextEx(context, size), STATUS_OK);
        return context;
    };
    auto open = [](const Bytes& f, int context, Bytes* out) {
        Envelope d;
        EXPECT_EQ(cryptEnvelopeCreate(&d.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
        EXPECT_EQ(cryptEnvelopeAddPrivateKey(d.h, context), STATUS_OK);
        out->clear();
        return pushAll(d.h, f, out);
    };
    const Bytes plain = pattern(2 * kChunk + 9);
    struct Case {
        const char* what;
        int algorithm, size, format;
    } cases[] = {
        {"ECDH P-256, format 3", ALGO_ECDH, 256, ENVELOPE_FORMAT_3},
        {"ECDSA P-384, format 3", ALGO_ECDSA, 384, ENVELOPE_FORMAT_3},
        {"ECDSA P-256, format 2", ALGO_ECDSA, 256, ENVELOPE_FORMAT_2},
        {"ECDH P-384, format 2", ALGO_ECDH, 384, ENVELOPE_FORMAT_2},
        {"X25519, format 2", ALGO_X25519, ARG_DEFAULT, ENVELOPE_FORMAT_2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context key, other;
        key.h = newKey(c.algorithm, c.size);
        // A second key of the same algorithm and size, so its refusal below can only come from the
        // key itself and not from a mismatch of kinds.
        other.h = newKey(c.algorithm, c.size);
        Envelope e;
        ASSERT_EQ(cryptEnvelopeCreate(&e.h, ENVELOPE_ENCRYPT, c.format), STATUS_OK);
        ASSERT_EQ(cryptEnvelopeAddPublicKey(e.h, key.h), STATUS_OK);
        Bytes file;
        ASSERT_EQ(pushAll(e.h, plain, &file), STATUS_OK);
        // The one entry is a public-key entry whose key exchange object names the key.
        constexpr std::size_t at = 14;
        // The last of the 14 fixed bytes must be 1, for the single entry, and the byte after it
        // must be kind 2, a public-key entry.
        ASSERT_EQ(file[at - 1], 1);
        ASSERT_EQ(file[at], 2);
        const std::size_t length = std::size_t{file[at + 1]} << 8 | file[at + 2];
        ObjectInfo info;
        // The query may look no further than the entry's length, and the object must report that
        // same length, so it fills the entry with nothing left over.
        ASSERT_EQ(cryptQueryObjectBounded(file.data() + at + 3, static_cast<int>(length), &info),
                  STATUS_OK);
        EXPECT_EQ(info.objectType, OBJECT_PKC_KEY);
        EXPECT_EQ(info.objectLength, static_cast<int>(length));
        QueryInfo q;
        ASSERT_EQ(cryptQueryContext(key.h, &q), STATUS_OK);
        // The lengths are asserted first so that memcmp compares two identifiers of the same size.
        ASSERT_EQ(info.keyIdLength, q.keyIdLength);
        EXPECT_EQ(std::memcmp(info.keyId, q.keyId, static_cast<std::size_t>(q.keyIdLength)), 0);

        Bytes out;
        EXPECT_EQ(open(file, key.h, &out), STATUS_OK);
        EXPECT_TRUE(out == plain);
        EXPECT_EQ(open(file, other.h, &out), STATUS_WRONG_KEY);
        EXPECT_TRUE(out.empty());
        // A changed wrapped key (the object's last bytes) opens nothing.
        Bytes changed = file;
        // The object starts at at + 3 and ends at at + 3 + length, so this is its last byte but
        // one.
        changed[at + 3 + length - 2] ^= 1;
        EXPECT_EQ(open(changed, key.h, &out), STATUS_WRONG_KEY);
        EXPECT_TRUE(out.empty());
    }
    // An Ed25519 key only signs.
    Context ed;
    ed.h = newKey(ALGO_ED25519, ARG_DEFAULT);
    Envelope e, d;
    ASSERT_EQ(cryptEnvelopeCreate(&e.h, ENVELOPE_ENCRYPT, ENVELOPE_FORMAT_3), STATUS_OK);
    // The key is refused as soon as it is added, as a bad second argument, and not later when the
    // file is made; the same holds for decrypting below.
    EXPECT_EQ(cryptEnvelopeAddPublicKey(e.h, ed.h), STATUS_BAD_ARG2);
    ASSERT_EQ(cryptEnvelopeCreate(&d.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
    EXPECT_EQ(cryptEnvelopeAddPrivateKey(d.h, ed.h), STATUS_BAD_ARG2);
}

// An EC public key found in a keyset by cryptEnvelopeAddKeysetKey, the file opened with its
// private key from a key file keyset.
TEST(Envelope, EcKeysetKeys) {
    const std::string dir = TESSERA_TEST_DATA "/eckeys/";
    int publicKeys = 0, privateKeys = 0;
    ASSERT_EQ(cryptExtKeysetOpen(&publicKeys, (dir + "p384-spki.der").c_str(), KEYSET_CERTIFICATE),
              STATUS_OK);
    ASSERT_EQ(
        cryptExtKeysetOpen(&privateKeys, (dir + "p384-pkcs8.der").c_str(), KEYSET_CERTIFICATE),
        STATUS_OK);
    const Bytes plain = pattern(kChunk + 1);
    for (int format : {ENVELOPE_FORMAT_3, ENVELOPE_FORMAT_2}) {
        SCOPED_TRACE(format);
        Envelope e, d;
        ASSERT_EQ(cryptEnvelopeCreate(&e.h, ENVELOPE_ENCRYPT, format), STATUS_OK);
        // KEYSET_GET_FIRST stands in place of a name and takes the keyset's first key. Both
        // keysets stay open over the two formats, so the lookup has to work again each time.
        ASSERT_EQ(cryptEnvelopeAddKeysetKey(e.h, publicKeys, KEYSET_GET_FIRST), STATUS_OK);
        Bytes file, out;
        ASSERT_EQ(pushAll(e.h, plain, &file), STATUS_OK);
        ASSERT_EQ(cryptEnvelopeCreate(&d.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
        // The private key file is opened without a pass phrase, hence nullptr.
        ASSERT_EQ(cryptEnvelopeAddKeyset(d.h, privateKeys, nullptr), STATUS_OK);
        EXPECT_EQ(pushAll(d.h, file, &out), STATUS_OK);
        EXPECT_TRUE(out == plain);
    }
    EXPECT_EQ(cryptKeysetClose(publicKeys), STATUS_OK);
    EXPECT_EQ(cryptKeysetClose(privateKeys), STATUS_OK);
}

// A kept file of format 3 for a P-256 key (tests/data/tool/v3/README.md) still opens with the
// key's private key found in a key file keyset, and with nothing else.
TEST(Envelope, KeptEcFileStillOpens) {
    auto readAll = [](const std::string& path) {
        Bytes b;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            unsigned char piece[4096];
            for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;)
                b.insert(b.end(), piece, piece + n);
            std::fclose(f);
        }
        return b;
    };
    const std::string dir = TESSERA_TEST_DATA "/";
    const Bytes file = readAll(dir + "tool/v3/ec-p256-aes-gcm.tsr"),
                plain = readAll(dir + "tool/v1/plain.txt");
    ASSERT_FALSE(file.empty());
    int keyset = 0;
    ASSERT_EQ(cryptExtKeysetOpen(&keyset, (dir + "eckeys/ec_private_key.pem").c_str(),
                                 KEYSET_CERTIFICATE),
              STATUS_OK);
    Envelope d;
    ASSERT_EQ(cryptEnvelopeCreate(&d.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
    ASSERT_EQ(cryptEnvelopeAddKeyset(d.h, keyset, nullptr), STATUS_OK);
    Bytes out;
    EXPECT_EQ(pushAll(d.h, file, &out), STATUS_OK);
    EXPECT_TRUE(out == plain);
    Envelope other;
    ASSERT_EQ(cryptEnvelopeCreate(&other.h, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
    ASSERT_EQ(cryptEnvelopeAddPrivateKey(other.h, keys().rsaPrivate.h), STATUS_OK);
    // out still holds the plaintext from the first opening, so only the status is judged here.
    EXPECT_EQ(pushAll(other.h, file, &out), STATUS_WRONG_KEY);
    EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
}

} // namespace
