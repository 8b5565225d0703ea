// envelope/fileformat_v1.cpp: the reader of the first encrypted file format, which carried no
// integrity protection: still read, with a warning, never written.
#include "fileformat_internal.h"

#include <algorithm>
#include <string>

namespace fileformat {

using namespace detail;

namespace {

// The first format: key exchange objects, an encrypted data header, the ciphertext; no MAC.
class OldDecryptor {
    Reader& r_;
    KeyFinder& keys_;
    Sink& out_;
    Outcome o_;

    // The next object; of a data header only the header.
    int next(Bytes* object, ObjectInfo* info) {
        // Peeked, not read: a data header is followed at once by its ciphertext, so only the bytes
        // that belong to this object may be consumed below and the rest must stay in the reader
        // for payload().
        const Bytes& ahead = r_.peek(kMaxObject + 64);
        if (r_.failed()) return STATUS_ERROR;
        int status = cryptQueryObjectBounded(ahead.data(), static_cast<int>(ahead.size()), info);
        if (status != STATUS_OK) return status;
        // For the data object the size stops at dataStart, so object receives the header alone; a
        // key object is taken whole.
        const int size =
            info->objectType == OBJECT_ENCRYPTED_DATA ? info->dataStart : info->objectLength;
        // A size beyond the bytes peeked means a cut or false length; refusing it here is also
        // what bounds the resize below.
        if (size <= 0 || static_cast<std::size_t>(size) > ahead.size()) return STATUS_BAD_DATA;
        object->resize(static_cast<std::size_t>(size));
        (void)r_.read(object->data(), object->size());
        return STATUS_OK;
    }

  public:
    OldDecryptor(Reader& r, KeyFinder& keys, Sink& out) : r_(r), keys_(keys), out_(out) {}

    // What the search for the session key has met so far.
    struct Search {
        std::string phrase;
        // havePhrase lets several conventional objects share one request for the phrase; sawPkc
        // only helps noSession() choose its message.
        bool havePhrase = false, sawPkc = false;
        int lastFailure = STATUS_NOT_FOUND;
        ~Search() { wipe(phrase.data(), phrase.size()); }
    };
    // Positive on purpose: run() records a failure for negative statuses only, so a skipped object
    // leaves lastFailure as it was.
    static constexpr int kSkipped = 1; // no key to try on the object

    // A conventional key object under the pass phrase (derived as the object says).
    int openConventional(const Bytes& object, const ObjectInfo& info, Search& s, Handle* session) {
        if (!s.havePhrase && !keys_.passPhrase(&s.phrase)) return kSkipped;
        s.havePhrase = true;
        Handle kek;
        int status = create(&kek, info.algorithm, info.mode);
        if (status == STATUS_OK)
            status = cryptDeriveKeyEx(kek.get(), s.phrase.data(), static_cast<int>(s.phrase.size()),
                                      info.derivationHash, info.derivationIterations);
        if (status == STATUS_OK)
            status = cryptImportKeyBounded(object.data(), static_cast<int>(object.size()),
                                           kek.get(), session->out());
        return status;
    }

    // A public-key object under the private key it names.
    int openPkc(const Bytes& object, Search& s, Handle* session) {
        s.sawPkc = true;
        if (!keys_.havePrivateKeys()) return kSkipped;
        Handle key;
        int status = keys_.privateKey(object.data(), static_cast<int>(object.size()), key.out());
        if (status == STATUS_OK)
            status = cryptImportKeyBounded(object.data(), static_cast<int>(object.size()),
                                           key.get(), session->out());
        // A lent key still belongs to the key finder, so the Handle has to let go of it before its
        // scope ends.
        if (keys_.lent(key.get())) key.forget();
        return status;
    }

    // Reached when the data header came and no object had yielded a key. The two cases without key
    // material are told apart first, since lastFailure still has its initial value then and would
    // read as a wrong key.
    Outcome noSession(const Search& s) const {
        if (s.sawPkc && !keys_.havePrivateKeys() && !s.havePhrase)
            return failure(2, "the file is for an RSA recipient: give --key",
                           ENVELOPE_CAUSE_NO_KEY);
        if (!s.sawPkc && !s.havePhrase) return failure(2, "no pass phrase", ENVELOPE_CAUSE_NO_KEY);
        const bool wrong = s.lastFailure == STATUS_WRONG_KEY || s.lastFailure == STATUS_NOT_FOUND;
        return failure(wrong ? 1 : 2,
                       std::string("cannot recover the session key: ") + statusWords(s.lastFailure),
                       wrong ? ENVELOPE_CAUSE_WRONG_KEY : 0);
    }

    // A failure after o_.written bytes were released.
    Outcome late(Outcome o) const {
        o.written = o_.written;
        return o;
    }

    // The payload the data header describes, the last block held back until its padding has
    // been checked.
    Outcome payload(const Handle& session, const Bytes& header) {
        int start = 0, length = 0, handle = session.get();
        // The session handle goes in through the pointer and the ciphertext length comes back.
        // start is not needed: next() has already cut the object off at the first ciphertext byte.
        int status = cryptImportObjectBounded(header.data(), static_cast<int>(header.size()),
                                              &start, &length, &handle);
        if (status != STATUS_OK)
            return failure(1, "the data header does not fit the key: the file is damaged");
        QueryInfo q;
        if ((status = cryptQueryContext(session.get(), &q)) != STATUS_OK)
            return failure(2, "cannot use the session key");
        const bool pad = blockMode(q.mode);
        const std::size_t b = static_cast<std::size_t>(q.blockSize > 0 ? q.blockSize : 1);
        // Padded ciphertext is a non-empty whole number of blocks. With 8-byte blocks, lengths 0
        // and 20 are refused here and 24 goes on.
        if (pad && (length == 0 || static_cast<std::size_t>(length) % b != 0))
            return failure(1, "the ciphertext is truncated");
        constexpr std::size_t kChunk = 1 << 16;
        Bytes buf(kChunk), held;
        std::size_t left = static_cast<std::size_t>(length);
        // Output runs one chunk behind input. For 150000 bytes the chunks are 65536, 65536 and
        // 18928: the second turn writes the first chunk, the third writes the second, and the last
        // 18928 bytes stay in held until unpad() has looked at them.
        while (left > 0) {
            const std::size_t want = std::min(left, kChunk);
            if (r_.read(buf.data(), want) != want)
                return late(r_.failed() ? failure(2, "read error: " + r_.errorText())
                                        : failure(1, "the ciphertext is truncated"));
            if ((status = cryptDecrypt(session.get(), buf.data(), static_cast<int>(want))) != 0)
                return late(failure(2, std::string("decryption failed: ") + statusWords(status)));
            left -= want;
            if (!held.empty() && !out_.write(held.data(), held.size()))
                return late(failure(2, "write error: " + out_.errorText()));
            // Counted only after the write succeeded, so late() reports bytes that really went
            // out; on the first turn held is empty and this adds 0.
            o_.written += held.size();
            held.assign(buf.begin(), buf.begin() + static_cast<long>(want));
        }
        if (pad) {
            Layout l;
            l.pad = true;
            l.blockSize = static_cast<int>(b);
            std::size_t n = held.size();
            // unpad() lowers n to the length without padding. Earlier chunks may be out by now, so
            // a failure here goes through late() to tell the caller how much was written.
            if (!unpad(l, held.data(), &n))
                return late(failure(1, "wrong key, or the file is damaged (bad padding)"));
            held.resize(n);
        }
        if (!held.empty() && !out_.write(held.data(), held.size()))
            return late(failure(2, "write error: " + out_.errorText()));
        o_.written += held.size();
        wipe(buf.data(), buf.size());
        wipe(held.data(), held.size());
        return o_;
    }

    // Goes through the objects in file order until the data header, trying each key object while
    // no session key has been found, then decrypts what follows.
    Outcome run() {
        Handle session;
        Search s;
        Bytes object;
        ObjectInfo info;
        for (;;) {
            int status = next(&object, &info);
            if (status == STATUS_ERROR) return failure(2, "read error: " + r_.errorText());
            if (status != STATUS_OK)
                return failure(1, "not a file made by 'tessera encrypt', or damaged");
            if (info.objectType == OBJECT_ENCRYPTED_DATA) break;
            // Once a key is known the remaining key objects are still read, because the data
            // header lies behind them.
            if (session.get() != 0) continue;
            // An object of neither type keeps the STATUS_OK that next() returned and is passed
            // over.
            if (info.objectType == OBJECT_CONVENTIONAL_KEY)
                status = openConventional(object, info, s, &session);
            else if (info.objectType == OBJECT_PKC_KEY)
                status = openPkc(object, s, &session);
            if (status < 0) {
                // Clears whatever a failed attempt left behind, since a non-zero session handle is
                // the sign of success both in this loop and after it.
                session.reset();
                // A key object that opens to nonsense is what a wrong key produces, so
                // STATUS_BAD_DATA is recorded as a wrong key.
                s.lastFailure = status == STATUS_BAD_DATA ? STATUS_WRONG_KEY : status;
            }
        }
        // Wiped before the payload, which can run for long; the destructor of Search covers the
        // early returns above.
        wipe(s.phrase.data(), s.phrase.size());
        if (session.get() == 0) return noSession(s);
        return payload(session, object);
    }
};

} // namespace

namespace detail {

Outcome decryptFirstFormat(Reader& r, KeyFinder& keys, Sink& out) {
    OldDecryptor d(r, keys, out);
    return d.run();
}

} // namespace detail

} // namespace fileformat
