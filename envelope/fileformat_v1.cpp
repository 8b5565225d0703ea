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
                    status = cryptImportKeyBounded(object.data(), static_cast<int>(object.size()),
                                                   key.get(), session.out());
                }
                if (keys_.lent(key.get())) key.forget();
                if (status != STATUS_OK) {
                    session.reset();
                    lastFailure = status == STATUS_BAD_DATA ? STATUS_WRONG_KEY : status;
                }
            }
        }
        wipe(phrase.data(), phrase.size());
        if (session.get() == 0) {
            if (sawPkc && !keys_.havePrivateKeys() && !havePhrase)
                return failure(2, "the file is for an RSA recipient: give --key",
                               ENVELOPE_CAUSE_NO_KEY);
            if (!sawPkc && !havePhrase) return failure(2, "no pass phrase", ENVELOPE_CAUSE_NO_KEY);
            const bool wrong = lastFailure == STATUS_WRONG_KEY || lastFailure == STATUS_NOT_FOUND;
            return failure(wrong ? 1 : 2,
                           std::string("cannot recover the session key: ") +
                               statusWords(lastFailure),
                           wrong ? ENVELOPE_CAUSE_WRONG_KEY : 0);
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

namespace detail {

Outcome decryptFirstFormat(Reader& r, KeyFinder& keys, Sink& out) {
    OldDecryptor d(r, keys, out);
    return d.run();
}

} // namespace detail

} // namespace fileformat
