// envelope/pgp.cpp: OpenPGP messages as a stream handle: keys or a pass phrase first, then
// input pushed and output pulled in pieces of any size. Written: session keys for RSA and
// Curve25519 keys and pass phrases, integrity-protected data with its modification detection
// code, a literal packet, optional compression, partial lengths; read: the same, as gpg writes
// them, with the unprotected form behind a flag.
#include "envelope/pgp.h"
#include "ciphers/cast5.h"
#include "core/bytes.h"
#include "core/ct.h"
#include "core/exports.h"
#include "core/handles.h"
#include "envelope/envelope.h"
#include "envelope/openpgp_sig.h"
#include "random/random.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using pgpmsg::Bytes;

using envelope::PGP_MAGIC;       // not RECORD_MAGIC: age handles share the kind
// One tag byte, one length byte and the 20-byte SHA-1 digest: 1 + 1 + 20 = 22. plainSome holds
// back this many bytes and finishDecrypt checks them.
constexpr std::size_t TAIL = 22; // the modification detection code packet

// The packet tags that writing and reading handle here. The tag of the modification detection code
// packet is not among them, because its two header bytes are written and compared as fixed bytes
// in finishEncryption and finishDecrypt.
constexpr int TAG_PKESK = 1, TAG_SIGNATURE = 2, TAG_SKESK = 3, TAG_ONE_PASS = 4, TAG_COMPRESSED = 8,
              TAG_SED = 9, TAG_MARKER = 10, TAG_LITERAL = 11, TAG_SEIPD = 18;

// A key the caller added. The context stays the caller's, so it must outlive its use by this
// handle.
struct Key {
    int context = 0; // the caller's: not destroyed here
    int algorithm = 0;
    std::uint8_t fingerprint[20] = {};
    // When false, chooseKey cannot compare key IDs and tries the key on every RSA session-key
    // packet. X25519 keys need the fingerprint, since it goes into the key derivation.
    bool hasFingerprint = false;
};

// Where one packet's body stands in a stream of packets.
struct Packet {
    // No packet yet. Header parsing sets the tag, and it is kept across the parts of a
    // partial-length packet, whose later length octets carry no tag.
    int tag = -1;
    // Body bytes still to come in the current part. With partial set, zero means another length
    // follows, not the end of the packet; with indeterminate set the field is not consulted.
    std::uint64_t remaining = 0;
    bool partial = false, indeterminate = false;
};

using pgpmsg::LENGTH_DEFINITE;
using pgpmsg::LENGTH_INDETERMINATE;
using pgpmsg::LENGTH_PARTIAL;
using pgpmsg::parseHeader;
using pgpmsg::parseLength;
using pgpmsg::putLength;

// The 0xC0 bits mark a new-format header, with the tag in the low six bits: tag 1 gives 0xC1. The
// body has to be complete here, because its length is written first.
void putPacket(Bytes* o, int tag, const Bytes& body) {
    o->push_back(static_cast<std::uint8_t>(0xC0 | tag));
    putLength(o, body.size());
    o->insert(o->end(), body.begin(), body.end());
}

// A packet of unknown length, written as it comes in partial parts of the largest power of two
// the bytes at hand fill (512 bytes at least, as the first part must be, 2^30 at most), so
// that data passes through without a copy; fewer than 512 bytes wait, and the last part (or
// the whole packet, when short) has a definite length. sink(bytes, length) takes the output.
struct PartialWriter {
    // 2^30 is the largest part one partial-length octet is used for here; the cap on total in put
    // keeps log at 30 or below.
    static constexpr std::size_t SMALLEST = 512, LARGEST = std::size_t{1} << 30;
    int tag = 0;
    bool begun = false;
    // Bytes that do not yet fill a part. Between calls there are fewer than 512, since put loops
    // until that holds.
    Bytes pending;
    // Each round writes one partial part, taking the waiting bytes first and then the caller's.
    // For 1300 new bytes and none waiting, log becomes 10, so 1024 bytes go out and 276 wait. With
    // end set those 276 follow under a definite length. A negative status from sink stops at once
    // and leaves the writer part way through, so the caller must not go on with it.
    template <class Sink> int put(const std::uint8_t* p, std::size_t n, bool end, Sink&& sink) {
        while (pending.size() + n >= SMALLEST) {
            const std::size_t total = std::min(pending.size() + n, LARGEST);
            // Starts at 2^9 = 512, which the loop condition guarantees is there, and grows while
            // the next power of two still fits: 4096 bytes give log 12.
            int log = 9;
            while ((std::size_t{2} << log) <= total) ++log;
            // A partial length is one octet, 0xE0 plus the exponent: 0xE9 announces 512 bytes. The
            // tag octet before it is sent with the first part alone, hence the head + 1 below.
            std::uint8_t head[2] = {static_cast<std::uint8_t>(0xC0 | tag),
                                    static_cast<std::uint8_t>(0xE0 | log)};
            if (int s = begun ? sink(head + 1, 1) : sink(head, 2); s < 0) return s;
            begun = true;
            std::size_t k = std::size_t{1} << log;
            const std::size_t held = std::min(k, pending.size());
            if (held > 0) {
                if (int s = sink(pending.data(), held); s < 0) return s;
                // The waiting bytes may be plaintext, as in the literal packet's writer, so they
                // are wiped before the vector drops them.
                wipe(pending.data(), held);
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(held));
                k -= held;
            }
            if (k > 0)
                if (int s = sink(p, k); s < 0) return s;
            p += k;
            n -= k;
        }
        // Less than one smallest part remains, and it is kept for the next call or for the closing
        // part.
        pending.insert(pending.end(), p, p + n);
        if (!end) return STATUS_OK;
        // The closing part needs a definite length even if it is empty. After exactly 512 bytes,
        // for instance, a zero length follows the one partial part, which tells the reader that
        // the packet is over.
        Bytes head;
        if (!begun) head.push_back(static_cast<std::uint8_t>(0xC0 | tag));
        begun = true;
        putLength(&head, pending.size());
        if (int s = sink(head.data(), head.size()); s < 0) return s;
        const int s = pending.empty() ? STATUS_OK : sink(pending.data(), pending.size());
        wipe(pending.data(), pending.size());
        pending.clear();
        return s;
    }
};

// A cipher in CFB: a library context, or CAST5 by its own code (full-block feedback, the
// register refilled from the ciphertext as OpenPGP's CFB does).
struct Context {
    // Zero when no library context is held; reset and create rely on that to decide what to
    // destroy.
    int handle = 0;
    bool cast5 = false;
    Cast5Key cast5Key{};
    // For CAST5, reg collects the last eight ciphertext bytes and stream is that register
    // encrypted, to be XORed with the next eight bytes.
    std::uint8_t reg[8] = {}, stream[8] = {};
    std::size_t used = 8; // bytes of stream spent
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { reset(); }
    // Destroys the library context and wipes the CAST5 key state. create begins with it, so one
    // Context can be tried with several keys in turn, as chooseKey does.
    void reset() {
        if (handle != 0) (void)cryptDestroyContext(handle);
        handle = 0;
        cast5 = false;
        wipe(&cast5Key, sizeof cast5Key);
        wipe(reg, sizeof reg);
        wipe(stream, sizeof stream);
        used = 8;
    }
    // Afterwards load, then loadIv, must run before decrypt. CAST5 by its own code exists in CFB
    // mode alone; another mode gives STATUS_NO_MODE.
    int create(int algorithm, int mode) {
        reset();
        if (algorithm == pgpmsg::CAST5_OWN) {
            cast5 = mode == MODE_CFB;
            return cast5 ? STATUS_OK : STATUS_NO_MODE;
        }
        static const std::int32_t threeKey = 1; // the format's triple DES takes 24-byte keys
        int status = cryptCreateContextEx(&handle, algorithm, mode,
                                          algorithm == ALGO_3DES ? &threeKey : ARG_NO_PARAMETER);
        // Whatever a failed creation left in the handle must not reach the destructor's destroy
        // call.
        if (status < 0) handle = 0;
        return status;
    }
    int load(const std::uint8_t* key, int length) {
        if (!cast5) return cryptLoadContext(handle, key, length);
        return cast5Schedule(&cast5Key, key, length) ? STATUS_OK : STATUS_BAD_DATA;
    }
    int loadIv(const std::uint8_t* iv, int length) {
        if (!cast5) return cryptLoadIV(handle, iv, length);
        if (length != 8) return STATUS_BAD_DATA;
        std::memcpy(reg, iv, 8);
        // A spent stream makes the next decrypt encrypt the new register before it uses a byte.
        // This is also what lets chooseKey restart the feedback with a second loadIv.
        used = 8;
        return STATUS_OK;
    }
    // Works in place and may be called with pieces of any size, because used carries the position
    // within a block from call to call.
    int decrypt(std::uint8_t* p, std::size_t n) {
        if (!cast5) return cryptDecrypt(handle, p, static_cast<int>(n));
        for (std::size_t i = 0; i < n; ++i) {
            if (used == 8) {
                std::memcpy(stream, reg, 8);
                cast5Encrypt(&cast5Key, stream);
                used = 0;
            }
            // The ciphertext byte has to be saved before p[i] is overwritten: it, and not the
            // plaintext, feeds the register.
            const std::uint8_t c = p[i];
            p[i] = static_cast<std::uint8_t>(c ^ stream[used]);
            reg[used++] = c;
        }
        return STATUS_OK;
    }
};

// The modification detection code's SHA-1, over large pieces on a thread of its own, so that
// it runs beside the cipher (both are serial over the data). Updates stay in order: each
// waits for the one before.
struct Mdc {
    // 2^18 = 262144 bytes. Below that add hashes on the calling thread and starts no worker.
    static constexpr std::size_t ASIDE = 1 << 18; // smaller pieces are hashed in line
    Context hash;
    std::thread worker;
    std::mutex m;
    std::condition_variable cv;
    // piece and length belong to the worker while busy is true. add changes them after wait has
    // seen busy false.
    const std::uint8_t* piece = nullptr;
    std::size_t length = 0;
    bool busy = false, stop = false;
    // The first failure on the worker thread. It stays set, so each later wait, and with it add,
    // addAside and end, reports it.
    int status = STATUS_OK;
    Bytes copy; // what addAside hashes

    Mdc() = default;
    Mdc(const Mdc&) = delete;
    Mdc& operator=(const Mdc&) = delete;
    // The worker reads this object's members and perhaps copy, so it has to be joined before
    // anything is wiped or destroyed.
    ~Mdc() {
        if (worker.joinable()) {
            {
                std::lock_guard g(m);
                stop = true;
            }
            cv.notify_all();
            worker.join();
        }
        // Growing to the full capacity first lets the wipe reach bytes left behind by an earlier,
        // longer piece.
        copy.resize(copy.capacity());
        wipe(copy.data(), copy.size());
    }
    int start() { return hash.create(ALGO_SHA, MODE_NONE); }
    int hashNow(const std::uint8_t* p, std::size_t n) {
        // This hands the hash input without changing it, which is why the cast from const is
        // acceptable here.
        return cryptEncrypt(hash.handle, const_cast<std::uint8_t*>(p), static_cast<int>(n));
    }
    // The worker sleeps until a piece is there or the object goes away. stop is looked at first,
    // so a piece not yet begun at destruction is dropped.
    void run() {
        std::unique_lock g(m);
        for (;;) {
            cv.wait(g, [&] { return busy || stop; });
            if (stop) return;
            // Hashing runs without the lock so that the other thread can go on ciphering. The
            // members it reads stay put, because add waits for busy to become false before setting
            // them.
            g.unlock();
            const int s = hashNow(piece, length);
            g.lock();
            if (s < 0 && status == STATUS_OK) status = s;
            busy = false;
            cv.notify_all();
        }
    }
    // Begins hashing p, which must stay unchanged until wait(); small pieces are done at once.
    int add(const std::uint8_t* p, std::size_t n) {
        // Waiting here keeps the updates in order, also for a small piece hashed in line after a
        // large one given to the worker.
        if (int s = wait(); s < 0) return s;
        if (n == 0) return STATUS_OK;
        if (n < ASIDE) return hashNow(p, n);
        // The thread starts with the first large piece, so short messages do not pay for one.
        if (!worker.joinable()) {
            try {
                worker = std::thread([this] { run(); });
            } catch (const std::system_error&) { // no thread to be had: in line
                return hashNow(p, n);
            }
        }
        {
            std::lock_guard g(m);
            piece = p;
            length = n;
            busy = true;
        }
        cv.notify_all();
        return STATUS_OK;
    }
    int wait() {
        std::unique_lock g(m);
        cv.wait(g, [&] { return !busy; });
        return status;
    }
    // The same over a copy of p, so that the caller may go on (and change p) while it hashes.
    int addAside(const std::uint8_t* p, std::size_t n) {
        // The worker may still be reading copy from the last call, so it must finish before copy
        // is wiped and filled again.
        if (int s = wait(); s < 0) return s;
        // A small piece is hashed before add returns, so it needs no copy.
        if (n < ASIDE) return add(p, n);
        wipe(copy.data(), copy.size());
        copy.assign(p, p + n);
        return add(copy.data(), n);
    }
    // The digest of everything added.
    int end(std::uint8_t digest[20]) {
        if (int s = wait(); s < 0) return s;
        std::uint8_t none = 0;
        if (int s = cryptEncrypt(hash.handle, &none, 0); s < 0) return s;
        QueryInfo q{};
        if (int s = cryptQueryContext(hash.handle, &q); s < 0) return s;
        std::memcpy(digest, q.hashValue, 20);
        return STATUS_OK;
    }
};

// A session key: the cipher's number and its key.
struct SessionKey {
    int cipher = 0;
    std::uint8_t key[32] = {};
    // Key length in bytes, at most 32. Readers check it against the cipher's own key length before
    // copying into key.
    int length = 0;
    ~SessionKey() { wipe(key, sizeof key); }
};

struct PgpRecord;

// One level of packets inside the encrypted data: literal data, compressed data (whose
// inflated bytes are the next level) and the signature packets passed over.
struct Layer {
    // 0 for the outermost level; startPacket refuses a compressed packet once this reaches
    // MAX_NESTING.
    int depth = 0;
    Bytes header; // a packet header being read
    // With inBody false, lengthOnly says that the next octets are the length of a further part of
    // the same packet and not a new header. It stays set through the later parts until endPacket
    // clears it.
    bool inBody = false, lengthOnly = false;
    Packet packet;
    Bytes literalHead; // a literal packet's format, name and date, until complete
    bool literalHeadDone = false;
    pgpmsg::CompressorPtr inflater;
    int compression = -1; // the compressed packet's algorithm once read
    // Set when the compressed stream has reached its own end; endPacket takes a packet without it
    // as truncated.
    bool inflateEnded = false;
    // Bytes inflated from the current compressed packet, which inflateCapped counts and holds
    // against the limits.
    std::uint64_t inflated = 0;
    std::unique_ptr<Layer> child;
};

// All state of one handle, for one direction and one message. The exported functions work on it
// under lock. started closes the settings, failed keeps the first error and repeats it, and
// finished ends pushing.
struct PgpRecord {
    std::uint32_t magic = 0;
    int handle = 0;
    std::mutex lock;
    int flags = 0;
    // The stream state is undefined after an error part way through, so push and finish return
    // this status again and do not continue.
    int failed = STATUS_OK;
    bool started = false, finished = false;
    std::vector<Key> keys;
    Bytes passPhrase;
    std::string fileName;
    std::uint32_t date = 0;
    bool dateSet = false;
    long long inflateLimit = PGP_INFLATE_MAX;
    int verifier = 0;               // the caller's signature handle, when signatures are checked
    int verifierStatus = STATUS_OK; // its first failure, given at the finish
    Bytes out;
    // Bytes of out before this were already pulled. The buffer is wiped and emptied when the two
    // meet, not at each pull.
    std::size_t outPos = 0;

    // encryption
    Context cipher;
    Mdc mdc;
    SessionKey session;
    // Nested from the inside out: literal feeds compressed when there is a deflater, that feeds
    // the cipher, and encrypted frames the ciphertext. Each keeps its own waiting bytes, so they
    // have to be closed in that order.
    PartialWriter literal, compressed, encrypted;
    Bytes work, packed; // encryption's pieces in flight, kept for their capacity
    pgpmsg::CompressorPtr deflater;
    pgpmsg::ArmorWriter armorOut;

    // decryption
    pgpmsg::ArmorReader armorIn;
    bool detected = false, armored = false;
    Bytes in;
    std::size_t inPos = 0;
    // Input bytes so far, armor included; inflateInto passes this on as the measure the output is
    // compared with.
    unsigned long long pushed = 0;
    int stage = 0; // 0 session keys, 1 the encrypted packet's body, 2 after it
    Packet data;
    bool dataLengthOnly = false;
    bool integrity = false;
    Bytes prefix; // version byte and the random prefix, until the key is chosen
    bool keyChosen = false;
    // Set by chooseKey. dataSome uses it to find where the prefix ends: blockSize + 2 bytes, and
    // one more for the version.
    int blockSize = 0;
    std::vector<Bytes> pkesks, skesks;
    // Held back because the stream does not say in advance which bytes are the last 22. They are
    // given on as data once later bytes show they were not the code.
    Bytes tail; // the last plaintext bytes: the modification detection code at the end
    Layer top;
    bool literalSeen = false;
    unsigned long long released = 0;

    // These buffers can hold plaintext, the pass phrase or wrapped input. Each is grown to its
    // capacity first, so that bytes past the current size are wiped too.
    ~PgpRecord() {
        for (Bytes* b : {&in, &out, &passPhrase, &prefix, &tail}) {
            b->resize(b->capacity());
            wipe(b->data(), b->size());
        }
    }
};

// cryptPgpCreate accepts exactly one of the two directions, so false means encrypting.
bool decrypting(const PgpRecord* r) {
    return (r->flags & PGP_DECRYPT) != 0;
}

// ---- writing ----

void emit(PgpRecord* r, const std::uint8_t* p, std::size_t n, bool end) {
    // With armor the end flag has to arrive exactly once, since the writer closes the armor on it;
    // without armor it has no effect.
    if (r->flags & PGP_ARMOR)
        r->armorOut.write(p, n, end, &r->out);
    else
        r->out.insert(r->out.end(), p, p + n);
}

// Plaintext of the integrity-protected packet: hashed, encrypted, framed.
int encryptSome(PgpRecord* r, const std::uint8_t* p, std::size_t n, bool hash, bool end) {
    // The hash is over plaintext, so it is taken before the cipher. addAside copies a large piece,
    // because p is often the caller's buffer, which may change once push returns. hash is false
    // for the digest itself, which cannot cover itself.
    if (hash)
        if (int status = r->mdc.addAside(p, n); status < 0) return status;
    // Encryption is in place, so the caller's const bytes are copied to a buffer kept between
    // calls.
    r->work.assign(p, p + n);
    if (n > 0)
        if (int status = cryptEncrypt(r->cipher.handle, r->work.data(), static_cast<int>(n));
            status < 0)
            return status;
    const int status =
        r->encrypted.put(r->work.data(), n, end, [&](const std::uint8_t* q, std::size_t m) {
            emit(r, q, m, false);
            return STATUS_OK;
        });
    // The armor is closed after the last framed bytes are out; encrypted.put passes false to emit
    // for this reason.
    if (status == STATUS_OK && end) emit(r, nullptr, 0, true);
    return status;
}

// A piece of the literal packet: to the cipher, or through the compressor first.
int afterLiteral(PgpRecord* r, const std::uint8_t* p, std::size_t n, bool end) {
    // Without compression the end of the literal packet needs no further work here, as its own
    // closing length already went through.
    if (!r->deflater) return encryptSome(r, p, n, true, false);
    r->packed.clear();
    if (int status = pgpmsg::deflateSome(r->deflater.get(), p, n, end, &r->packed); status < 0)
        return status;
    // The compressor may give nothing for a piece of input; put then only keeps what it has,
    // unless end asks for the closing part.
    return r->compressed.put(
        r->packed.data(), r->packed.size(), end,
        [&](const std::uint8_t* q, std::size_t m) { return encryptSome(r, q, m, true, false); });
}

// Frames data as the literal packet and passes it on. At the end the literal's closing part has to
// go through the compressor first, and only then is the compressor flushed and the compressed
// packet closed, by the empty call with end set.
int literalSome(PgpRecord* r, const std::uint8_t* p, std::size_t n, bool end) {
    if (int status = r->literal.put(
            p, n, end,
            [&](const std::uint8_t* q, std::size_t m) { return afterLiteral(r, q, m, false); });
        status < 0)
        return status;
    return end && r->deflater ? afterLiteral(r, nullptr, 0, true) : STATUS_OK;
}

// The sum of the key bytes modulo 65536. The cipher number is not part of it; the reading side
// uses the same function on the key alone.
int checksum16(const std::uint8_t* key, int length) {
    unsigned sum = 0;
    for (int i = 0; i < length; ++i) sum += key[i];
    return static_cast<int>(sum & 0xFFFF);
}

// The session key's record: the cipher, the key, its two-byte sum.
Bytes sessionRecord(const SessionKey& s) {
    const std::size_t n = static_cast<std::size_t>(s.length);
    Bytes m(n + 3);
    m[0] = static_cast<std::uint8_t>(s.cipher);
    std::memcpy(m.data() + 1, s.key, n);
    const int sum = checksum16(s.key, s.length);
    m[n + 1] = static_cast<std::uint8_t>(sum >> 8);
    m[n + 2] = static_cast<std::uint8_t>(sum);
    return m;
}

// Writes a multiprecision integer: the bit count in two bytes, then the number without leading
// zero bytes. For 00 01 FF the zero is dropped, 01 has one bit, so the count is 8 + 1 = 9 and the
// output is 00 09 01 FF. A zero number becomes 00 00.
void putMpi(Bytes* o, const std::uint8_t* p, std::size_t n) {
    while (n > 0 && p[0] == 0) {
        ++p;
        --n;
    }
    int bits = 0;
    if (n > 0)
        for (int b = p[0]; b != 0; b >>= 1) ++bits;
    const std::size_t total = n == 0 ? 0 : (n - 1) * 8 + static_cast<std::size_t>(bits);
    o->push_back(static_cast<std::uint8_t>(total >> 8));
    o->push_back(static_cast<std::uint8_t>(total));
    o->insert(o->end(), p, p + n);
}

// The modulus length in bytes, rounded up, or a negative status; callers have to test the sign
// before using it as a size.
int rsaBytes(int context) {
    int bits = 0;
    if (int status = cryptQueryKeyDetails(context, &bits, nullptr, 0); status < 0) return status;
    return (bits + 7) / 8;
}

// Pads the session record as PKCS #1 v1.5 does, 00 02, nonzero random bytes, 00, record, and
// encrypts it to the recipient's modulus. With 2048 bits and a 35-byte record, kb is 256 and the
// padding is 256 - 35 - 3 = 218 bytes.
int writeRsaPkesk(PgpRecord* r, const Key& k, Bytes* o) {
    const int kb = rsaBytes(k.context);
    if (kb < 0) return kb;
    const Bytes m = sessionRecord(r->session);
    const int mLength = static_cast<int>(m.size());
    // The 11 are the three fixed bytes and the eight padding bytes the format asks for at least,
    // so padding below cannot fall under 8.
    if (kb < 64 || kb > 1024 || mLength > kb - 11) return STATUS_BAD_ARG2;
    Bytes block(static_cast<std::size_t>(kb));
    block[0] = 0;
    block[1] = 2;
    const int padding = kb - mLength - 3;
    for (int at = 0; at < padding; at += 64) // the pool gives a bounded amount a draw
        if (int status = drawKeyMaterial(block.data() + 2 + at, std::min(64, padding - at));
            status < 0)
            return status;
    // A zero within the padding would be read as its end and cut the record wrongly, so each zero
    // is drawn again until it is not one.
    for (int i = 0; i < padding; ++i)
        while (block[2 + static_cast<std::size_t>(i)] == 0) {
            const int b = getRandomByte();
            if (b < 0) return b;
            block[2 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b);
        }
    block[static_cast<std::size_t>(2 + padding)] = 0;
    std::memcpy(block.data() + 3 + padding, m.data(), m.size());
    int status = cryptEncrypt(k.context, block.data(), -1);
    if (status < 0) {
        wipe(block.data(), block.size());
        return status;
    }
    Bytes body;
    body.reserve(256);
    body.push_back(3);
    // The key ID of a version-4 key is the last eight bytes of its 20-byte fingerprint.
    body.insert(body.end(), k.fingerprint + 12, k.fingerprint + 20);
    body.push_back(1);
    // The ciphertext can begin with zero bytes, which an MPI leaves out; rsaSession puts them back
    // by aligning the number to the right.
    putMpi(&body, block.data(), block.size());
    putPacket(o, TAG_PKESK, body);
    return STATUS_OK;
}

// gpg's Curve25519 keys name SHA-256 and AES-128 in their KDF parameters.
constexpr int KDF_HASH = 8, KDF_CIPHER = 7;

// Makes a fresh X25519 key for this message and recipient, agrees on a secret with the recipient's
// public point, derives a wrapping key from it and the fingerprint, and wraps the padded session
// record. The fresh public point travels in the packet, so the recipient can reach the same
// secret.
int writeEcdhPkesk(PgpRecord* r, const Key& k, Bytes* o) {
    std::uint8_t recipient[32];
    if (int status = cryptEncrypt(k.context, recipient, -1); status < 0) return status;
    Context ephemeral;
    if (int status = ephemeral.create(ALGO_X25519, MODE_PKC); status < 0) return status;
    if (int status = cryptGenerateContextEx(ephemeral.handle, ARG_DEFAULT); status < 0)
        return status;
    std::uint8_t share[32];
    if (int status = cryptEncrypt(ephemeral.handle, share, -1); status < 0) return status;
    Wiped<32> shared;
    // The call below replaces its input by the result, so the recipient's point is copied into the
    // wiped buffer first.
    std::memcpy(shared.bytes, recipient, 32);
    if (int status = cryptDecrypt(ephemeral.handle, shared.bytes, -1); status < 0) return status;
    Wiped<32> kek;
    int kekLength = 0;
    if (int status = pgpmsg::ecdhKek(shared.bytes, k.fingerprint, KDF_HASH, KDF_CIPHER, kek.bytes,
                                     &kekLength);
        status < 0)
        return status;
    Bytes m = sessionRecord(r->session);
    // One to eight bytes, each holding the pad length. The 35-byte record of a 32-byte key gets 5
    // and becomes 40 bytes, which wrapping makes 48. A length already divisible by 8 gets a full
    // 8, so that the padding can be told apart from data.
    const std::size_t pad = 8 - m.size() % 8; // PKCS #5
    m.insert(m.end(), pad, static_cast<std::uint8_t>(pad));
    Bytes wrapped(m.size() + 8);
    int status = pgpmsg::aesWrap(kek.bytes, kekLength, m.data(), m.size(), wrapped.data());
    wipe(m.data(), m.size());
    if (status < 0) return status;
    Bytes body;
    body.reserve(256);
    body.push_back(3);
    body.insert(body.end(), k.fingerprint + 12, k.fingerprint + 20);
    body.push_back(18);
    // 0x0107 is 263: the prefix byte 0x40 has seven significant bits and the point 256.
    // ecdhSession accepts only this count and prefix.
    body.insert(body.end(), {0x01, 0x07, 0x40}); // 263 bits: the prefix and the point
    body.insert(body.end(), share, share + 32);
    body.push_back(static_cast<std::uint8_t>(wrapped.size()));
    body.insert(body.end(), wrapped.begin(), wrapped.end());
    putPacket(o, TAG_PKESK, body);
    return STATUS_OK;
}

// A pass phrase's packet: the iterated and salted S2K over SHA-256; with public keys too, the
// session key encrypted under the derived key, else the derived key is the session key.
int writeSkesk(PgpRecord* r, bool alone, Bytes* o) {
    pgpmsg::S2k s2k;
    s2k.type = 3;
    s2k.hash = 8;
    constexpr std::uint8_t countByte = 0xFF;
    if (int status = drawKeyMaterial(s2k.salt, 8); status < 0) return status;
    // The coded count expands to (16 + 15) << (15 + 6) = 31 << 21 = 65011712 bytes to hash, the
    // highest this one-byte form can state.
    s2k.count = std::uint64_t{16 + (countByte & 15)} << ((countByte >> 4) + 6);
    Wiped<32> derived;
    if (int status =
            pgpmsg::deriveS2k(s2k, r->passPhrase.data(), r->passPhrase.size(), derived.bytes, 32);
        status < 0)
        return status;
    Bytes body;
    body.reserve(64);
    // Packet version 4, cipher 9, S2K type 3, hash 8; the salt and count byte after them have to
    // be the ones the derivation used.
    body.insert(body.end(), {4, 9, 3, 8});
    body.insert(body.end(), s2k.salt, s2k.salt + 8);
    body.push_back(countByte);
    if (alone) {
        std::memcpy(r->session.key, derived.bytes, 32);
    } else {
        Bytes esk;
        esk.reserve(33);
        esk.push_back(9);
        esk.insert(esk.end(), r->session.key, r->session.key + 32);
        Context c;
        if (int status = c.create(ALGO_AES, MODE_CFB); status < 0) return status;
        // A zero IV is what the format sets for this field. The derived key differs from message
        // to message through the fresh salt.
        std::uint8_t iv[16] = {};
        if (int status = cryptLoadContext(c.handle, derived.bytes, 32); status < 0) return status;
        if (int status = cryptLoadIV(c.handle, iv, 16); status < 0) return status;
        if (int status = cryptEncrypt(c.handle, esk.data(), static_cast<int>(esk.size()));
            status < 0)
            return status;
        body.insert(body.end(), esk.begin(), esk.end());
    }
    putPacket(o, TAG_SKESK, body);
    return STATUS_OK;
}

// Writes everything that precedes the data: session-key packets in the clear, then the start of
// the protected packet with its prefix, the compressed header if wanted, and the literal header.
// The order matters, because the packets need the session key and everything hashed must come
// after mdc.start.
int startEncryption(PgpRecord* r) {
    if (r->keys.empty() && r->passPhrase.empty()) return STATUS_NO_KEY;
    r->session.cipher = 9;
    r->session.length = 32;
    const bool phraseAlone = r->keys.empty();
    Bytes head;
    // A pass phrase on its own gives the session key itself, so nothing is drawn then; writeSkesk
    // sets it.
    if (!phraseAlone)
        if (int status = drawKeyMaterial(r->session.key, 32); status < 0) return status;
    if (!r->passPhrase.empty())
        if (int status = writeSkesk(r, phraseAlone, &head); status < 0) return status;
    for (const Key& k : r->keys) {
        const int status =
            k.algorithm == ALGO_RSA ? writeRsaPkesk(r, k, &head) : writeEcdhPkesk(r, k, &head);
        if (status < 0) return status;
    }
    emit(r, head.data(), head.size(), false);
    if (int status = r->cipher.create(ALGO_AES, MODE_CFB); status < 0) return status;
    // The IV is zero, and the random prefix encrypted first takes its place.
    std::uint8_t iv[16] = {};
    if (int status = cryptLoadContext(r->cipher.handle, r->session.key, 32); status < 0)
        return status;
    if (int status = cryptLoadIV(r->cipher.handle, iv, 16); status < 0) return status;
    if (int status = r->mdc.start(); status < 0) return status;
    r->encrypted.tag = TAG_SEIPD;
    r->literal.tag = TAG_LITERAL;
    r->compressed.tag = TAG_COMPRESSED;
    // The version byte goes straight to the framing: it is neither encrypted nor hashed. dataSome
    // likewise skips it before decrypting.
    const std::uint8_t version = 1;
    if (int status = r->encrypted.put(&version, 1, false,
                                      [&](const std::uint8_t* q, std::size_t m) {
                                          emit(r, q, m, false);
                                          return STATUS_OK;
                                      });
        status < 0)
        return status;
    std::uint8_t prefix[18];
    if (int status = drawKeyMaterial(prefix, 16); status < 0) return status;
    // The last two random bytes are repeated, so that a reader can see at once whether its key
    // fits; chooseKey compares the same positions, here 14 and 15 with 16 and 17.
    prefix[16] = prefix[14];
    prefix[17] = prefix[15];
    if (int status = encryptSome(r, prefix, 18, true, false); status < 0) return status;
    const int compression = (r->flags & PGP_COMPRESS_ZIP)    ? 1
                            : (r->flags & PGP_COMPRESS_ZLIB) ? 2
                                                             : 0;
    if (compression != 0) {
        if (int status = pgpmsg::startDeflate(compression, &r->deflater); status < 0) return status;
        // The algorithm byte precedes the compressed stream and so enters the packet's writer
        // directly, past the compressor.
        const std::uint8_t algorithm = static_cast<std::uint8_t>(compression);
        if (int status = r->compressed.put(&algorithm, 1, false,
                                           [&](const std::uint8_t* q, std::size_t m) {
                                               return encryptSome(r, q, m, true, false);
                                           });
            status < 0)
            return status;
    }
    const std::uint32_t date =
        r->dateSet ? r->date : static_cast<std::uint32_t>(std::time(nullptr));
    // Format b for binary, the name behind a one-byte length, and the date high byte first. With
    // the longest name that is 1 + 1 + 255 + 4 = 261 bytes. cryptPgpSetLiteral limits the name to
    // fit.
    Bytes literalHead;
    literalHead.reserve(262);
    literalHead.push_back('b');
    literalHead.push_back(static_cast<std::uint8_t>(r->fileName.size()));
    literalHead.insert(literalHead.end(), r->fileName.begin(), r->fileName.end());
    for (int i = 3; i >= 0; --i) literalHead.push_back(static_cast<std::uint8_t>(date >> (8 * i)));
    return literalSome(r, literalHead.data(), literalHead.size(), false);
}

// Closes the inner packets, then appends the modification detection code and closes the outer
// packet. The literal has to be closed first, since its closing bytes are part of what the code
// covers.
int finishEncryption(PgpRecord* r) {
    if (int status = literalSome(r, nullptr, 0, true); status < 0) return status;
    // 0xD3 is a new-format header for tag 19 and 0x14 its length, 20. Only these two bytes are
    // hashed, and they must be, before the digest is taken, for finishDecrypt to get the same
    // value.
    std::uint8_t code[TAIL] = {0xD3, 0x14};
    if (int status = encryptSome(r, code, 2, true, false); status < 0) return status;
    std::uint8_t digest[20];
    if (int status = r->mdc.end(digest); status < 0) return status;
    // The digest is encrypted but not hashed, and end closes the encrypted packet and the armor.
    return encryptSome(r, digest, 20, false, true);
}

// ---- reading ----

int releasePlain(PgpRecord* r, const std::uint8_t* p, std::size_t n) {
    // With PGP_VERIFIED_ONLY nothing can be pulled before the finish, so the whole plaintext
    // gathers in out; the cap bounds the memory this takes.
    if ((r->flags & PGP_VERIFIED_ONLY) && r->out.size() - r->outPos + n > PGP_HOLD_MAX)
        return STATUS_OVERFLOW;
    r->out.insert(r->out.end(), p, p + n);
    r->released += n;
    return STATUS_OK;
}

int feedLayer(PgpRecord* r, Layer* l, const std::uint8_t* p, std::size_t n);
int finishLayer(PgpRecord* r, Layer* l);

// Compressed bytes through the inflater into the next level, within the caps: the output
// relative to the message's bytes so far, and in all.
int inflateInto(PgpRecord* r, Layer* l, const std::uint8_t* p, std::size_t n) {
    struct Next {
        PgpRecord* r;
        Layer* child;
    } next{r, l->child.get()};
    return pgpmsg::inflateCapped(
        l->inflater.get(), p, n, r->pushed, r->inflateLimit, &l->inflated, &l->inflateEnded,
        [](void* c, const std::uint8_t* d, std::size_t k) {
            auto* x = static_cast<Next*>(c);
            return feedLayer(x->r, x->child, d, k);
        },
        &next);
}

// Runs once for a packet, when its first header is complete, and decides whether that packet may
// stand at this point. Later parts of a partial packet do not come here.
int startPacket(PgpRecord* r, Layer* l) {
    Packet& k = l->packet;
    switch (k.tag) {
    case TAG_LITERAL:
        // literalSeen belongs to the record and not the layer, so a second literal is refused at
        // any depth.
        if (r->literalSeen) return STATUS_BAD_DATA; // one literal packet a message
        r->literalSeen = true;
        l->literalHead.clear();
        l->literalHeadDone = false;
        return STATUS_OK;
    case TAG_COMPRESSED:
        if (l->depth >= pgpmsg::MAX_NESTING) return STATUS_BAD_DATA;
        l->compression = -1;
        l->inflateEnded = false;
        l->inflated = 0;
        l->child = std::make_unique<Layer>();
        l->child->depth = l->depth + 1;
        return STATUS_OK;
    case TAG_SIGNATURE:
    case TAG_ONE_PASS:
    case TAG_MARKER:
        // These packets are passed over, but only with a definite and modest length.
        if (k.partial || k.indeterminate || k.remaining > pgpmsg::MAX_HEADER_PACKET)
            return STATUS_BAD_DATA;
        return STATUS_OK;
    default:
        return STATUS_BAD_DATA;
    }
}

// Gets the body in pieces of any size, possibly a byte at a time, so the literal's header and the
// compression byte are collected across calls.
int packetBody(PgpRecord* r, Layer* l, const std::uint8_t* p, std::size_t n) {
    switch (l->packet.tag) {
    case TAG_LITERAL:
        if (!l->literalHeadDone) {
            // format, name length, name, four-byte date
            while (n > 0 && !l->literalHeadDone) {
                l->literalHead.push_back(*p++);
                --n;
                const std::size_t h = l->literalHead.size();
                // The second byte is the name length, so the header is complete at 2 + name + 4
                // bytes: with a 5-byte name, at 11.
                l->literalHeadDone = h >= 2 && h == 2 + std::size_t{l->literalHead[1]} + 4;
            }
        }
        return n > 0 ? releasePlain(r, p, n) : STATUS_OK;
    case TAG_COMPRESSED:
        // The first body byte names the algorithm, and the inflater cannot be made before it is
        // known.
        if (l->compression < 0 && n > 0) {
            l->compression = *p++;
            --n;
            if (int status = pgpmsg::startInflate(l->compression, &l->inflater); status < 0)
                return status;
        }
        return n > 0 ? inflateInto(r, l, p, n) : STATUS_OK;
    default:
        return STATUS_OK; // signatures are not checked here; markers mean nothing
    }
}

// Checks that a packet was complete in itself before the next one may begin. For compressed data
// the inflater is drained first, then the child level has to end on a packet boundary too.
int endPacket(PgpRecord* r, Layer* l) {
    switch (l->packet.tag) {
    case TAG_LITERAL:
        if (!l->literalHeadDone) return STATUS_BAD_DATA;
        break;
    case TAG_COMPRESSED: {
        if (l->compression < 0) return STATUS_BAD_DATA;
        if (int status = inflateInto(r, l, nullptr, 0); status < 0) return status;
        // The packet's length ran out before the compressed stream did.
        if (!l->inflateEnded) return STATUS_TRUNCATED;
        if (int status = finishLayer(r, l->child.get()); status < 0) return status;
        l->inflater.reset();
        l->child.reset();
        break;
    }
    default:
        break;
    }
    l->packet = Packet{};
    l->inBody = false;
    l->lengthOnly = false;
    return STATUS_OK;
}

// A state machine over one level: it gathers header bytes singly until one parses, then passes on
// body bytes up to the end of the part. Headers and bodies may be split anywhere between calls;
// the state in the layer bridges the gap.
int feedLayer(PgpRecord* r, Layer* l, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        if (!l->inBody) {
            l->header.push_back(*p++);
            --n;
            // One tag byte and at most five length bytes make the longest header.
            if (l->header.size() > 6) return STATUS_BAD_DATA;
            std::uint64_t length = 0;
            int kind = 0, used = 0, tag = l->packet.tag;
            used = l->lengthOnly
                       ? parseLength(l->header.data(), l->header.size(), &length, &kind)
                       : parseHeader(l->header.data(), l->header.size(), &tag, &length, &kind);
            if (used < 0) return used;
            // Not yet complete; the bytes stay in header for the next round.
            if (used == 0) continue;
            l->header.clear();
            l->packet.tag = tag;
            l->packet.remaining = length;
            l->packet.partial = kind == LENGTH_PARTIAL;
            l->packet.indeterminate = kind == LENGTH_INDETERMINATE;
            const bool first = !l->lengthOnly;
            l->inBody = true;
            if (first)
                if (int status = startPacket(r, l); status < 0) return status;
        } else {
            const std::size_t take =
                l->packet.indeterminate
                    ? n
                    : static_cast<std::size_t>(std::min<std::uint64_t>(n, l->packet.remaining));
            if (int status = packetBody(r, l, p, take); status < 0) return status;
            p += take;
            n -= take;
            if (!l->packet.indeterminate) l->packet.remaining -= take;
        }
        // Also reached right after a header of length zero, so that an empty packet ends without
        // waiting for a body byte.
        if (l->inBody && !l->packet.indeterminate && l->packet.remaining == 0) {
            if (l->packet.partial) {
                // The part is used up but the packet is not: the next bytes are a bare length, and
                // the tag stays.
                l->inBody = false;
                l->lengthOnly = true;
            } else if (int status = endPacket(r, l); status < 0) {
                return status;
            }
        }
    }
    return STATUS_OK;
}

// A packet without a stated length ends where its container does, so the end of input closes it
// here. In any other state, a body, a part or a header is missing its rest.
int finishLayer(PgpRecord* r, Layer* l) {
    if (l->inBody && l->packet.indeterminate) return endPacket(r, l);
    if (l->inBody || l->lengthOnly || !l->header.empty()) return STATUS_TRUNCATED;
    return STATUS_OK;
}

// The decrypted packets: read here, and checked by the verifier when there is one (its
// verdict waits for the modification detection code's).
int topLayer(PgpRecord* r, const std::uint8_t* p, std::size_t n) {
    // A verifier's failure does not stop the reading. It is remembered for cryptPgpFinish, and the
    // verifier gets no further data.
    if (r->verifier != 0 && r->verifierStatus == STATUS_OK && n > 0) {
        const int status = pgp::pushVerified(r->verifier, p, n);
        if (status < 0) r->verifierStatus = status;
    }
    return feedLayer(r, &r->top, p, n);
}

// Plaintext of the encrypted packet after its prefix: the last TAIL bytes held back when the
// modification detection code ends it.
int plainSome(PgpRecord* r, std::uint8_t* p, std::size_t n) {
    if (!r->integrity) return topLayer(r, p, n);
    // The new piece alone holds 22 bytes or more, so the old tail cannot be the code and is hashed
    // and read first. For 100 new bytes, 78 follow it and the last 22 become the new tail.
    if (n >= TAIL) {
        if (!r->tail.empty()) {
            if (int status = r->mdc.add(r->tail.data(), r->tail.size()); status < 0) return status;
            Bytes held = std::move(r->tail);
            r->tail.clear();
            if (int status = topLayer(r, held.data(), held.size()); status < 0) return status;
        }
        const std::size_t lead = n - TAIL;
        if (lead > 0) {
            // The hash goes on beside the packets and the next piece's cipher.
            if (int status = r->mdc.addAside(p, lead); status < 0) return status;
            if (int status = topLayer(r, p, lead); status < 0) return status;
        }
        r->tail.assign(p + lead, p + n);
        return STATUS_OK;
    }
    // A short piece joins the tail, and only what goes beyond 22 bytes is let go. With 22 held and
    // 5 new, the oldest 5 move on.
    r->tail.insert(r->tail.end(), p, p + n);
    if (r->tail.size() <= TAIL) return STATUS_OK;
    const std::size_t lead = r->tail.size() - TAIL;
    Bytes head(r->tail.begin(), r->tail.begin() + static_cast<std::ptrdiff_t>(lead));
    r->tail.erase(r->tail.begin(), r->tail.begin() + static_cast<std::ptrdiff_t>(lead));
    if (int status = r->mdc.add(head.data(), lead); status < 0) return status;
    if (int status = r->mdc.wait(); status < 0) return status;
    return topLayer(r, head.data(), lead);
}

// Whether an MPI's stated bit count is that of its bytes: no leading zero bits unstated.
bool exactMpi(const std::uint8_t* p, std::size_t bits) {
    if (bits == 0) return true;
    const unsigned top = p[0];
    const std::size_t topBits = (bits - 1) % 8 + 1;
    return (top >> (topBits - 1)) == 1;
}

// Candidate session keys from the session-key packets and what was given.
int rsaSession(const Key& k, const Bytes& body, std::vector<SessionKey>* out) {
    // version, key ID, algorithm, then one MPI
    if (body.size() < 12) return STATUS_BAD_DATA;
    const std::size_t bits = (std::size_t{body[10]} << 8) | body[11];
    const std::size_t bytes = (bits + 7) / 8;
    if (body.size() != 12 + bytes || !exactMpi(body.data() + 12, bits)) return STATUS_BAD_DATA;
    const int kb = rsaBytes(k.context);
    if (kb < 0) return kb;
    if (bytes > static_cast<std::size_t>(kb) || kb < 64) return STATUS_WRONG_KEY;
    Bytes block(static_cast<std::size_t>(kb), 0);
    // Aligned to the right, so that leading zero bytes the MPI omitted are restored; cryptDecrypt
    // works on a block of the modulus length.
    std::memcpy(block.data() + (kb - bytes), body.data() + 12, bytes);
    int status = cryptDecrypt(k.context, block.data(), -1);
    if (status < 0) {
        wipe(block.data(), block.size());
        // A block this key cannot decrypt means another key may fit. chooseKey stops at
        // STATUS_BAD_DATA but goes on after STATUS_WRONG_KEY.
        return status == STATUS_BAD_DATA ? STATUS_WRONG_KEY : status;
    }
    // EME-PKCS1-v1_5 read without a branch on the block: 00 02, eight or more nonzero bytes,
    // 00, then the record. The result is a single verdict.
    const std::uint32_t size = static_cast<std::uint32_t>(block.size());
    std::uint32_t bad = ctNonzero(block[0]) | ctNonzero(block[1] ^ 2u);
    std::uint32_t zeroAt = 0, found = 0;
    // Walks the whole block whatever it holds and keeps the position of the first zero: first is
    // all ones only at that position, and found then masks the later ones.
    for (std::uint32_t i = 2; i < size; ++i) {
        const std::uint32_t first = ctEq(block[i], 0) & ~found;
        zeroAt = ctSelect(first, i, zeroAt);
        found |= first;
    }
    // With 00 02 at 0 and 1, eight nonzero bytes fill 2 to 9, so the separating zero stands at 10
    // or later.
    bad |= ~found | ctLt(zeroAt, 10);
    // In a 256-byte block with the zero at 220 the record has 256 - 220 - 1 = 35 bytes, that of a
    // 32-byte key.
    const std::uint32_t mLength32 = size - zeroAt - 1;
    // The record's length is that of a known cipher's key: 1 + key + 2.
    bad |= ~(ctEq(mLength32, 19) | ctEq(mLength32, 27) | ctEq(mLength32, 35));
    if (ctPublic(bad != 0)) {
        wipe(block.data(), block.size());
        return STATUS_WRONG_KEY;
    }
    const std::size_t mLength = mLength32;
    const std::uint8_t* m = block.data() + zeroAt + 1;
    SessionKey s;
    s.cipher = m[0];
    s.length = static_cast<int>(mLength - 3);
    const pgpmsg::CipherInfo* c = pgpmsg::cipherById(s.cipher);
    if (c == nullptr || c->keyLength != s.length) { // also what keeps the copy within s.key
        wipe(block.data(), block.size());
        return STATUS_WRONG_KEY;
    }
    std::memcpy(s.key, m + 1, static_cast<std::size_t>(s.length));
    const int sum = (m[mLength - 2] << 8) | m[mLength - 1];
    const bool ok = checksum16(s.key, s.length) == sum;
    wipe(block.data(), block.size());
    if (!ok) return STATUS_WRONG_KEY;
    out->push_back(s);
    return STATUS_OK;
}

// The reverse of writeEcdhPkesk. The layout is fixed by the 263-bit point: bytes 10 and 11 are the
// bit count, 12 the prefix, 13 to 44 the point, 45 the wrapped length, and the wrapped record
// starts at 46.
int ecdhSession(const Key& k, const Bytes& body, std::vector<SessionKey>* out) {
    if (!k.hasFingerprint) return STATUS_WRONG_KEY;
    if (body.size() < 10 + 2 + 33 + 1) return STATUS_BAD_DATA;
    const std::size_t bits = (std::size_t{body[10]} << 8) | body[11];
    if (bits != 263 || body[12] != 0x40) return STATUS_BAD_DATA;
    const std::size_t wrappedLength = body[45];
    // 64 bytes is what the buffer m holds, and 24 the least that gives two eight-byte blocks after
    // unwrapping.
    if (body.size() != 46 + wrappedLength || wrappedLength < 24 || wrappedLength > 64 ||
        wrappedLength % 8 != 0)
        return STATUS_BAD_DATA;
    Wiped<32> shared;
    std::memcpy(shared.bytes, body.data() + 13, 32);
    if (int status = cryptDecrypt(k.context, shared.bytes, -1); status < 0)
        return status == STATUS_SMALL_ORDER ? STATUS_BAD_DATA : STATUS_WRONG_KEY;
    Wiped<32> kek;
    int kekLength = 0;
    if (int status = pgpmsg::ecdhKek(shared.bytes, k.fingerprint, KDF_HASH, KDF_CIPHER, kek.bytes,
                                     &kekLength);
        status < 0)
        return status;
    Wiped<64> m;
    if (int status =
            pgpmsg::aesUnwrap(kek.bytes, kekLength, body.data() + 46, wrappedLength, m.bytes);
        status < 0)
        return status;
    std::size_t mLength = wrappedLength - 8;
    const std::size_t pad = m.bytes[mLength - 1];
    // The pad byte bounds the loop below and the subtraction after it, so it is checked first.
    if (pad == 0 || pad > 8 || pad > mLength) return STATUS_WRONG_KEY;
    for (std::size_t i = 0; i < pad; ++i)
        if (m.bytes[mLength - 1 - i] != pad) return STATUS_WRONG_KEY;
    mLength -= pad;
    // A record has at least the cipher, one key byte and the two-byte sum; below that the length
    // would go to zero or less.
    if (mLength < 4) return STATUS_WRONG_KEY;
    SessionKey s;
    s.cipher = m.bytes[0];
    s.length = static_cast<int>(mLength - 3);
    const pgpmsg::CipherInfo* c = pgpmsg::cipherById(s.cipher);
    if (c == nullptr || c->keyLength != s.length) return STATUS_WRONG_KEY;
    std::memcpy(s.key, m.bytes + 1, static_cast<std::size_t>(s.length));
    const int sum = (m.bytes[mLength - 2] << 8) | m.bytes[mLength - 1];
    if (checksum16(s.key, s.length) != sum) return STATUS_WRONG_KEY;
    out->push_back(s);
    return STATUS_OK;
}

// Yields the derived key itself when the packet ends after the S2K, and otherwise the key
// encrypted under it. There is no checksum in either form, so a wrong pass phrase may still give a
// candidate, which chooseKey then tests on the prefix.
int skeskSession(PgpRecord* r, const Bytes& body, std::vector<SessionKey>* out) {
    if (body.size() < 4 || body[0] != 4) return STATUS_BAD_DATA;
    const pgpmsg::CipherInfo* c = pgpmsg::cipherById(body[1]);
    if (c == nullptr) return STATUS_NO_ALGO;
    pgpmsg::S2k s2k;
    const int used = pgpmsg::parseS2k(body.data() + 2, body.size() - 2, &s2k);
    if (used < 0) return used;
    Wiped<32> derived;
    if (int status = pgpmsg::deriveS2k(s2k, r->passPhrase.data(), r->passPhrase.size(),
                                       derived.bytes, c->keyLength);
        status < 0)
        return status;
    const std::size_t at = 2 + static_cast<std::size_t>(used);
    SessionKey s;
    if (at == body.size()) {
        s.cipher = c->id;
        s.length = c->keyLength;
        std::memcpy(s.key, derived.bytes, static_cast<std::size_t>(s.length));
        out->push_back(s);
        return STATUS_OK;
    }
    Bytes esk(body.begin() + static_cast<std::ptrdiff_t>(at), body.end());
    // A cipher byte and a key of 1 to 32 bytes.
    if (esk.size() < 2 || esk.size() > 33) return STATUS_BAD_DATA;
    Context d;
    if (int status = d.create(c->algorithm, MODE_CFB); status < 0) return status;
    std::uint8_t iv[16] = {};
    if (int status = d.load(derived.bytes, c->keyLength); status < 0) return status;
    if (int status = d.loadIv(iv, c->blockSize); status < 0) return status;
    if (int status = d.decrypt(esk.data(), esk.size()); status < 0) return status;
    const pgpmsg::CipherInfo* inner = pgpmsg::cipherById(esk[0]);
    const bool ok = inner != nullptr && static_cast<int>(esk.size()) == 1 + inner->keyLength;
    if (ok) {
        s.cipher = inner->id;
        s.length = inner->keyLength;
        std::memcpy(s.key, esk.data() + 1, static_cast<std::size_t>(s.length));
        out->push_back(s);
    }
    wipe(esk.data(), esk.size());
    return ok ? STATUS_OK : STATUS_WRONG_KEY;
}

// The session key whose quick check fits the prefix, with the cipher started after it.
int chooseKey(PgpRecord* r) {
    std::vector<SessionKey> candidates;
    int last = STATUS_WRONG_KEY;
    for (const Bytes& body : r->pkesks) {
        if (body.size() < 10 || body[0] != 3) return STATUS_BAD_DATA;
        const int algorithm = body[9];
        for (const Key& k : r->keys) {
            const bool rsa = (algorithm >= 1 && algorithm <= 2) && k.algorithm == ALGO_RSA;
            const bool ecdh = algorithm == 18 && k.algorithm == ALGO_X25519;
            if (!rsa && !ecdh) continue;
            // An all-zero key ID hides the recipient, so each key of the right kind is tried on
            // it.
            bool anyId = true;
            for (int i = 1; i < 9; ++i) anyId &= body[static_cast<std::size_t>(i)] == 0;
            if (!anyId && k.hasFingerprint &&
                std::memcmp(body.data() + 1, k.fingerprint + 12, 8) != 0)
                continue;
            const int status =
                rsa ? rsaSession(k, body, &candidates) : ecdhSession(k, body, &candidates);
            if (status == STATUS_NO_MEMORY || status == STATUS_BAD_DATA) return status;
            if (status < 0) last = status;
        }
    }
    if (!r->passPhrase.empty())
        for (const Bytes& body : r->skesks) {
            const int status = skeskSession(r, body, &candidates);
            if (status == STATUS_NO_MEMORY || status == STATUS_BAD_DATA) return status;
            // A wrong pass phrase does not replace a status that says more, such as an algorithm
            // not available here.
            if (status < 0 && status != STATUS_WRONG_KEY) last = status;
        }
    for (const SessionKey& s : candidates) {
        const pgpmsg::CipherInfo* c = pgpmsg::cipherById(s.cipher);
        if (c == nullptr) continue;
        const std::size_t bs = static_cast<std::size_t>(c->blockSize);
        if (int status = r->cipher.create(c->algorithm, MODE_CFB); status < 0) return status;
        std::uint8_t iv[16] = {};
        if (int status = r->cipher.load(s.key, s.length); status < 0) return status;
        if (int status = r->cipher.loadIv(iv, static_cast<int>(bs)); status < 0) return status;
        const std::size_t skip = r->integrity ? 1 : 0;
        // prefix is left untouched: it still holds ciphertext, which a further candidate, the
        // resynchronisation and dataSome's leftover bytes need.
        Bytes head(r->prefix.begin() + static_cast<std::ptrdiff_t>(skip), r->prefix.end());
        if (int status = r->cipher.decrypt(head.data(), bs + 2); status < 0) return status;
        // The last two random bytes must reappear right after the block: with 16-byte blocks, 14
        // and 15 equal 16 and 17.
        if (head[bs - 2] != head[bs] || head[bs - 1] != head[bs + 1]) continue;
        r->blockSize = static_cast<int>(bs);
        if (r->integrity) {
            if (int status = r->mdc.start(); status < 0) return status;
            return r->mdc.add(head.data(), bs + 2);
        }
        // The unprotected form resynchronises: the register is the prefix's last block.
        return r->cipher.loadIv(r->prefix.data() + 2, static_cast<int>(bs));
    }
    if (candidates.empty() && r->keys.empty() && r->passPhrase.empty()) return STATUS_NO_KEY;
    return last;
}

// Bytes of the encrypted packet's body.
// The ciphertext is decrypted where it lies in the input buffer, which is wiped as it goes.
int dataSome(PgpRecord* r, std::uint8_t* p, std::size_t n) {
    if (!r->keyChosen) {
        // The block size is unknown before a key is chosen, so enough is gathered for the larger
        // one: 18 bytes, and the version byte if there is one.
        const std::size_t want = (r->integrity ? 1 : 0) + 18; // the longest prefix: 16-byte blocks
        const std::size_t need8 = (r->integrity ? 1 : 0) + 10;
        while (n > 0 && r->prefix.size() < want) {
            r->prefix.push_back(*p++);
            --n;
        }
        if (r->prefix.size() < need8) return STATUS_OK;
        if (r->integrity && r->prefix[0] != 1) return STATUS_NO_ALGO;
        if (r->prefix.size() < want && n == 0) return STATUS_OK; // more may come
        if (int status = chooseKey(r); status < 0) return status;
        r->keyChosen = true;
        // Prefix bytes past the chosen cipher's prefix are data.
        const std::size_t used =
            (r->integrity ? 1 : 0) + static_cast<std::size_t>(r->blockSize) + 2;
        // With an 8-byte block cipher the protected form uses 1 + 8 + 2 = 11 of the 19 gathered
        // bytes; the other 8 are ciphertext and must be decrypted before what follows, as the
        // feedback runs on through them.
        Bytes rest(r->prefix.begin() + static_cast<std::ptrdiff_t>(used), r->prefix.end());
        if (!rest.empty()) {
            if (int status = r->cipher.decrypt(rest.data(), rest.size()); status < 0) return status;
            if (int status = plainSome(r, rest.data(), rest.size()); status < 0) return status;
        }
    }
    if (n == 0) return STATUS_OK;
    for (std::size_t at = 0; at < n;) {
        // Pieces of 1 MiB keep the length within the int that the cipher call takes.
        const std::size_t piece = std::min<std::size_t>(n - at, 1 << 20);
        if (int status = r->cipher.decrypt(p + at, piece); status < 0) return status;
        at += piece;
    }
    return plainSome(r, p, n);
}

int outerPacket(PgpRecord* r, int tag, const std::uint8_t* body, std::size_t length) {
    if (tag == TAG_PKESK) {
        // The same bound as on the keys cryptPgpAddKey accepts; it limits the work chooseKey can
        // be led to.
        if (r->pkesks.size() >= 64) return STATUS_BAD_DATA;
        r->pkesks.emplace_back(body, body + length);
    } else if (tag == TAG_SKESK) {
        if (r->skesks.size() >= 16) return STATUS_BAD_DATA;
        r->skesks.emplace_back(body, body + length);
    } else if (tag != TAG_MARKER) {
        return STATUS_BAD_DATA;
    }
    return STATUS_OK;
}

// Takes as much of the input buffer as is complete and leaves the rest for the next push. Stage 0
// reads whole session-key packets, stage 1 passes the encrypted body on as it comes, and stage 2
// accepts nothing more.
int decryptSome(PgpRecord* r) {
    for (;;) {
        std::uint8_t* p = r->in.data() + r->inPos;
        const std::size_t n = r->in.size() - r->inPos;
        if (n == 0) break;
        if (r->stage == 2) return STATUS_BAD_DATA; // nothing may follow the encrypted data
        if (r->stage == 0) {
            int tag = 0, kind = 0;
            std::uint64_t length = 0;
            const int used = parseHeader(p, n, &tag, &length, &kind);
            if (used < 0) return used;
            if (used == 0) break;
            if (tag == TAG_SEIPD || tag == TAG_SED) {
                // Data without the modification detection code is refused before any of it is
                // decrypted, unless the flag allows it.
                if (tag == TAG_SED && !(r->flags & PGP_ALLOW_UNAUTHENTICATED))
                    return STATUS_UNAUTHENTICATED;
                r->integrity = tag == TAG_SEIPD;
                r->data.tag = tag;
                r->data.remaining = length;
                r->data.partial = kind == LENGTH_PARTIAL;
                r->data.indeterminate = kind == LENGTH_INDETERMINATE;
                r->inPos += static_cast<std::size_t>(used);
                r->stage = 1;
                continue;
            }
            if (kind != LENGTH_DEFINITE || length > pgpmsg::MAX_HEADER_PACKET)
                return STATUS_BAD_DATA;
            // A session-key packet is taken whole, so nothing is consumed until its last byte is
            // there.
            if (n < static_cast<std::size_t>(used) + length) break;
            if (int status = outerPacket(r, tag, p + used, static_cast<std::size_t>(length));
                status < 0)
                return status;
            r->inPos += static_cast<std::size_t>(used) + static_cast<std::size_t>(length);
            continue;
        }
        // stage 1: the encrypted body, part by part
        if (r->dataLengthOnly) {
            int kind = 0;
            std::uint64_t length = 0;
            const int used = parseLength(p, n, &length, &kind);
            if (used == 0) break;
            r->data.remaining = length;
            r->data.partial = kind == LENGTH_PARTIAL;
            r->dataLengthOnly = false;
            r->inPos += static_cast<std::size_t>(used);
        } else {
            const std::size_t take =
                r->data.indeterminate
                    ? n
                    : static_cast<std::size_t>(std::min<std::uint64_t>(n, r->data.remaining));
            if (int status = dataSome(r, p, take); status < 0) return status;
            r->inPos += take;
            if (!r->data.indeterminate) r->data.remaining -= take;
        }
        if (!r->data.indeterminate && r->data.remaining == 0 && !r->dataLengthOnly) {
            if (r->data.partial)
                r->dataLengthOnly = true;
            else
                r->stage = 2;
        }
    }
    // Compact what was used.
    if (r->inPos > 0 && (r->inPos == r->in.size() || r->inPos > (1u << 20))) {
        wipe(r->in.data(), r->inPos);
        r->in.erase(r->in.begin(), r->in.begin() + static_cast<std::ptrdiff_t>(r->inPos));
        r->inPos = 0;
    }
    return STATUS_OK;
}

int pushDecrypt(PgpRecord* r, const std::uint8_t* data, std::size_t length) {
    if (r->keys.empty() && r->passPhrase.empty()) return STATUS_NO_KEY;
    r->started = true;
    r->pushed += length;
    if (!r->detected) {
        std::size_t i = 0;
        while (i < length &&
               (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
            ++i;
        if (i < length) {
            r->detected = true;
            // The first byte of a binary packet header has its high bit set, while armor is plain
            // ASCII, so one byte after the white space settles it for the whole stream.
            r->armored = (data[i] & 0x80) == 0;
        } else if (length > 0) {
            return r->armorIn.feed(data, length, &r->in); // whitespace only, so far
        }
    }
    if (r->armored) {
        if (int status = r->armorIn.feed(data, length, &r->in); status < 0) return status;
    } else {
        r->in.insert(r->in.end(), data, data + length);
    }
    return decryptSome(r);
}

// Once the input is over, what was merely unfinished in decryptSome becomes an error. The code is
// compared before the packets are asked to be complete, so altered data is reported as a bad
// signature rather than as a malformed packet.
int finishDecrypt(PgpRecord* r) {
    if (r->keys.empty() && r->passPhrase.empty()) return STATUS_NO_KEY;
    if (r->armored || !r->detected)
        if (int status = r->armorIn.finish(); status < 0) return status;
    if (int status = decryptSome(r); status < 0) return status;
    // decryptSome left bytes it could not use without more input.
    if (r->in.size() > r->inPos) return STATUS_TRUNCATED; // a header cut short
    if (r->stage == 0)
        return r->pkesks.empty() && r->skesks.empty() ? STATUS_BAD_DATA : STATUS_TRUNCATED;
    // A packet with a stated length should have reached stage 2; one without a length ends with
    // the input.
    if (r->stage == 1 && !r->data.indeterminate) return STATUS_TRUNCATED;
    if (!r->keyChosen) return STATUS_TRUNCATED;
    if (r->integrity) {
        if (r->tail.size() != TAIL || r->tail[0] != 0xD3 || r->tail[1] != 0x14)
            return STATUS_BAD_SIGNATURE;
        // The code covers its own two header bytes, which were still in the tail and so not hashed
        // yet.
        if (int status = r->mdc.add(r->tail.data(), 2); status < 0) return status;
        std::uint8_t digest[20];
        if (int status = r->mdc.end(digest); status < 0) return status;
        if (cryptCompareConstantTime(digest, r->tail.data() + 2, 20) != STATUS_OK)
            return STATUS_BAD_SIGNATURE;
    }
    // A change the code does not cover (none, without it) shows as a malformed packet.
    if (int status = finishLayer(r, &r->top); status < 0)
        return r->integrity ? status : STATUS_BAD_DATA;
    if (!r->literalSeen) return STATUS_BAD_DATA;
    return STATUS_OK;
}

// Returns the record for a live PGP handle, or null. The handle kind is shared with other
// envelopes, so the magic decides whether the record is one of these. The caller's use must
// outlive its work with the pointer, since that is what holds the record.
PgpRecord* resolve(int handle, RecordUse& use) noexcept {
    if (handle == 0 || (handle & 1) == 0) return nullptr;
    auto* r = static_cast<PgpRecord*>(use.acquire(HandleKind::envelope, handle));
    if (r == nullptr || r->magic != PGP_MAGIC || r->handle != handle) {
        use.release();
        return nullptr;
    }
    return r;
}

// The common entry of the exported calls: finds the record, then runs f under its lock, so two
// threads on one handle take turns. use is declared first and so is released after the lock.
template <class F> int withPgp(int handle, F&& f) noexcept {
    RecordUse use;
    PgpRecord* r = resolve(handle, use);
    if (r == nullptr) return STATUS_BAD_ARG1;
    return guarded([&] {
        std::lock_guard guard(r->lock);
        return f(r);
    });
}

} // namespace

// Reads packets that are already decrypted with the same layer code, on a record that is never
// registered as a handle. out is assigned only if everything was well formed, so a failure leaves
// it as it was.
int pgpmsg::readPlaintext(const std::uint8_t* data, std::size_t length, Bytes* out) {
    return guarded([&] {
        auto r = std::make_unique<PgpRecord>();
        r->flags = PGP_DECRYPT;
        r->pushed = length;
        int status = feedLayer(r.get(), &r->top, data, length);
        if (status == STATUS_OK) status = finishLayer(r.get(), &r->top);
        if (status == STATUS_OK && !r->literalSeen) status = STATUS_BAD_DATA;
        if (status == STATUS_OK) out->assign(r->out.begin(), r->out.end());
        return status;
    });
}

extern "C" int cryptPgpCreate(int* handle, int flags) noexcept {
    if (handle == nullptr) return STATUS_BAD_ARG1;
    *handle = 0;
    const int direction = flags & (PGP_ENCRYPT | PGP_DECRYPT);
    constexpr int encryptFlags = PGP_ARMOR | PGP_COMPRESS_ZIP | PGP_COMPRESS_ZLIB;
    constexpr int decryptFlags = PGP_VERIFIED_ONLY | PGP_ALLOW_UNAUTHENTICATED;
    if ((direction != PGP_ENCRYPT && direction != PGP_DECRYPT) ||
        (flags & ~(PGP_ENCRYPT | PGP_DECRYPT | encryptFlags | decryptFlags)) != 0 ||
        (direction == PGP_DECRYPT && (flags & encryptFlags) != 0) ||
        (direction == PGP_ENCRYPT && (flags & decryptFlags) != 0) ||
        ((flags & PGP_COMPRESS_ZIP) && (flags & PGP_COMPRESS_ZLIB)))
        return STATUS_BAD_ARG2;
    return guarded([&] {
        auto* r = new PgpRecord;
        r->flags = flags;
        // The handle table holds the record from here on; if it was not taken, it is deleted here.
        if (registerRecord(HandleKind::envelope, r, &r->handle) != STATUS_OK) {
            delete r;
            return STATUS_NO_MEMORY;
        }
        // Set last: until then resolve finds the magic missing and refuses the handle.
        r->magic = PGP_MAGIC;
        *handle = r->handle;
        return STATUS_OK;
    });
}

extern "C" int cryptPgpDestroy(int handle) noexcept {
    if (handle == 0 || (handle & 1) == 0) return STATUS_BAD_ARG1;
    // Retiring comes first, so the handle can be checked and then removed without new users in
    // between. If the record is another kind of envelope, reviveRecord gives it back unharmed.
    auto* r = static_cast<PgpRecord*>(retireRecord(HandleKind::envelope, handle));
    if (r == nullptr) return STATUS_BAD_ARG1;
    if (r->magic != PGP_MAGIC || r->handle != handle) {
        reviveRecord(HandleKind::envelope, handle);
        return STATUS_BAD_ARG1;
    }
    unregisterRecord(HandleKind::envelope, handle);
    r->magic = 0;
    delete r;
    return STATUS_OK;
}

extern "C" int cryptPgpAddKey(int handle, int context, const void* fingerprint,
                              int fingerprintLength) noexcept {
    return withPgp(handle, [&](PgpRecord* r) {
        // Keys are settled once data flows, because the session-key packets are written, or tried,
        // only once.
        if (r->started) return STATUS_INITED;
        QueryInfo q{};
        if (cryptQueryContext(context, &q) != STATUS_OK ||
            (q.algorithm != ALGO_RSA && q.algorithm != ALGO_X25519))
            return STATUS_BAD_ARG2;
        if (fingerprint == nullptr ? fingerprintLength != 0 : fingerprintLength != 20)
            return STATUS_BAD_ARG4;
        // Encryption names the key in its packet; Curve25519's derivation needs it both ways.
        if (fingerprint == nullptr && (!decrypting(r) || q.algorithm == ALGO_X25519))
            return STATUS_BAD_ARG3;
        int bits = 0;
        // A context without a key loaded reports zero bits or fails here.
        if (cryptQueryKeyDetails(context, &bits, nullptr, 0) != STATUS_OK || bits == 0)
            return STATUS_NO_KEY;
        if (q.algorithm == ALGO_RSA && (bits < 1024 || bits > 8192)) return STATUS_BAD_ARG2;
        if (r->keys.size() >= 64) return STATUS_OVERFLOW;
        Key k;
        k.context = context;
        k.algorithm = q.algorithm;
        if (fingerprint != nullptr) {
            std::memcpy(k.fingerprint, fingerprint, 20);
            k.hasFingerprint = true;
        }
        r->keys.push_back(k);
        return STATUS_OK;
    });
}

extern "C" int cryptPgpAddPassPhrase(int handle, const void* passPhrase, int length) noexcept {
    return withPgp(handle, [&](PgpRecord* r) {
        if (r->started || !r->passPhrase.empty()) return STATUS_INITED;
        if (passPhrase == nullptr || length <= 0 || length > 65536) return STATUS_BAD_ARG2;
        auto* p = static_cast<const std::uint8_t*>(passPhrase);
        r->passPhrase.assign(p, p + length);
        return STATUS_OK;
    });
}

extern "C" int cryptPgpSetLiteral(int handle, const char* fileName, long long date) noexcept {
    return withPgp(handle, [&](PgpRecord* r) {
        if (decrypting(r) || r->started) return STATUS_INITED;
        // Looking at 256 bytes is enough to tell a name of 255, the most a one-byte length can
        // state, from a longer one.
        const std::size_t n = fileName == nullptr ? 0 : strnlen(fileName, 256);
        if (n > 255) return STATUS_BAD_ARG2;
        // The packet has four bytes for the date, so seconds from 0 to 4294967295 fit.
        if (date != ARG_DEFAULT && (date < 0 || date > 0xFFFFFFFFLL)) return STATUS_BAD_ARG3;
        r->fileName.assign(fileName == nullptr ? "" : fileName, n);
        r->dateSet = date != ARG_DEFAULT;
        r->date = r->dateSet ? static_cast<std::uint32_t>(date) : 0;
        return STATUS_OK;
    });
}

extern "C" int cryptPgpSetInflateLimit(int handle, long long bytes) noexcept {
    return withPgp(handle, [&](PgpRecord* r) {
        if (!decrypting(r) || r->started) return STATUS_INITED;
        if (bytes == ARG_DEFAULT) bytes = PGP_INFLATE_MAX;
        if (bytes < 0) return STATUS_BAD_ARG2;
        r->inflateLimit = bytes;
        return STATUS_OK;
    });
}

extern "C" int cryptPgpSetVerifier(int handle, int verifier) noexcept {
    return withPgp(handle, [&](PgpRecord* r) {
        if (!decrypting(r) || r->started) return STATUS_INITED;
        if (pgp::canVerifyInline(verifier) != STATUS_OK) return STATUS_BAD_ARG2;
        r->verifier = verifier;
        return STATUS_OK;
    });
}

extern "C" int cryptPgpPush(int handle, const void* data, int length) noexcept {
    return withPgp(handle, [&](PgpRecord* r) {
        // A null pointer is accepted with length zero. For encryption such a push still starts the
        // message and writes its head.
        if (data == nullptr && length != 0) return STATUS_BAD_ARG2;
        if (length < 0) return STATUS_BAD_ARG3;
        if (r->failed < 0) return r->failed;
        if (r->finished) return STATUS_COMPLETE;
        const auto* p = static_cast<const std::uint8_t*>(data);
        int status = STATUS_OK;
        if (decrypting(r)) {
            status = pushDecrypt(r, p, static_cast<std::size_t>(length));
        } else {
            if (!r->started) {
                r->started = true;
                status = startEncryption(r);
            }
            if (status == STATUS_OK && length > 0)
                status = literalSome(r, p, static_cast<std::size_t>(length), false);
        }
        // Errors in the arguments return earlier and leave the handle usable; a failure in the
        // stream itself is kept for good.
        if (status < 0) r->failed = status;
        return status;
    });
}

extern "C" int cryptPgpFinish(int handle) noexcept {
    return withPgp(handle, [&](PgpRecord* r) {
        if (r->failed < 0) return r->failed;
        if (r->finished) return STATUS_COMPLETE;
        int status = STATUS_OK;
        if (decrypting(r)) {
            status = finishDecrypt(r);
            // The signatures' result counts only after decryption has succeeded as a whole. A
            // failure met while pushing is given in place of the verifier's finish.
            if (status == STATUS_OK && r->verifier != 0)
                status =
                    r->verifierStatus < 0 ? r->verifierStatus : pgp::finishVerified(r->verifier);
        } else {
            // Finishing without a push gives a complete message with empty contents.
            if (!r->started) {
                r->started = true;
                status = startEncryption(r);
            }
            if (status == STATUS_OK) status = finishEncryption(r);
        }
        if (status < 0) {
            r->failed = status;
            if (decrypting(r)) { // held or not, what was not pulled goes
                wipe(r->out.data(), r->out.size());
                r->out.clear();
                r->outPos = 0;
            }
            return status;
        }
        r->finished = true;
        return STATUS_OK;
    });
}

extern "C" int cryptPgpPull(int handle, void* buffer, int length, int* copied) noexcept {
    if (copied != nullptr) *copied = 0;
    return withPgp(handle, [&](PgpRecord* r) {
        if (buffer == nullptr) return STATUS_BAD_ARG2;
        if (length < 0) return STATUS_BAD_ARG3;
        if (copied == nullptr) return STATUS_BAD_ARG4;
        // Before the finish this reports success with zero bytes copied, so held plaintext cannot
        // get out; the caller has to finish and then pull.
        if (decrypting(r) && (r->flags & PGP_VERIFIED_ONLY) && !r->finished) return STATUS_OK;
        // Nothing more is given out after a failure, which the caller learns from push or finish
        // and not from here.
        if (decrypting(r) && r->failed < 0) return STATUS_OK;
        std::size_t n = std::min(r->out.size() - r->outPos, static_cast<std::size_t>(length));
        if (n > 0) std::memcpy(buffer, r->out.data() + r->outPos, n);
        r->outPos += n;
        // Once everything was pulled the buffer is wiped and emptied, so out does not keep
        // plaintext longer than needed and does not grow without end.
        if (r->outPos == r->out.size()) {
            wipe(r->out.data(), r->out.size());
            r->out.clear();
            r->outPos = 0;
        }
        *copied = static_cast<int>(n);
        return STATUS_OK;
    });
}
