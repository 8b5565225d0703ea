// keysets/keyring.cpp: the keyring reader: RSA keys from files of RFC 1991 key packets, and the
// hand-off of version-4 keys to keysets/openpgp_keys.cpp.
//
// Packets are passed over by their own lengths, in the old format and in the new format of
// RFC 4880 alike, so keys of other kinds never desynchronise the walk.
// The secret numbers are decrypted as the format writes them: each number's value bytes are a
// fresh 64-bit CFB stream whose IV is the last 8 ciphertext bytes before them.
#include "core/bytes.h"
#include "core/memory.h"
#include "encoding/encoding.h"
#include "keysets.h"
#include "pkc/pkc.h"

#include <cstring>

namespace {

constexpr int SKIP_KEY = OPENPGP_SKIP; // pass over the key just read and try the next one
constexpr int MAX_NUMBER_BITS = 4096;
constexpr int USER_ID_KEPT = 256;

enum Number { N, E, D, P, Q, U };

// The working record, in secure memory: n, e, d, p, q, u are read straight into the component
// record, whose first six RSA roles they are.
struct KeyringWork {
    PkcComponents components;
    char userId[USER_ID_KEPT + 1]; // the label: the user ID that matched, or the first
    char readUserId[USER_ID_KEPT + 1];
    std::uint8_t iv[8];
    std::uint8_t keyId[80];
    long created;
    int header;
    int userIdCount;
    char userIds[MAX_ENTRY_USER_IDS][ENTRY_USER_ID_KEPT + 1]; // every user ID, for the details
};

int packetTag(int c) {
    return (c & 0x40) != 0 ? c & 0x3F : (c >> 2) & 0x0F;
}
bool isPacketHeader(int c) {
    return c != EOF && (c & 0x80) != 0;
}
// A primary key packet (public or secret) in either header format.
bool isKeyPacket(int c) {
    return isPacketHeader(c) && (packetTag(c) == 5 || packetTag(c) == 6);
}
bool isSecretKeyPacket(int c) {
    return packetTag(c) == 5;
}

// Big-endian number of `bytes` bytes; -1 at the end of the file.
long readBigEndian(std::FILE* f, int bytes) {
    long value = 0;
    for (int i = 0; i < bytes; ++i) {
        int c = std::fgetc(f);
        if (c == EOF) return -1;
        value = (value << 8) | c;
    }
    return value;
}

// The body length after an old-format header byte; -1 at the end of the file. Length type 3
// (no length) counts as 0.
long readOldLength(std::FILE* f, int header) {
    switch (header & 3) {
    case 0:
        return readBigEndian(f, 1);
    case 1:
        return readBigEndian(f, 2);
    case 2:
        return readBigEndian(f, 4);
    default:
        return 0;
    }
}

// One new-format length: the body length, or -1 at the end of the file. *partial is set for a
// partial chunk, which another length follows.
long readNewLength(std::FILE* f, bool* partial) {
    *partial = false;
    int first = std::fgetc(f);
    if (first == EOF) return -1;
    if (first < 192) return first;
    if (first < 224) {
        int second = std::fgetc(f);
        if (second == EOF) return -1;
        return ((first - 192) << 8) + second + 192;
    }
    if (first == 255) return readBigEndian(f, 4);
    *partial = true;
    return 1L << (first & 0x1F);
}

} // namespace

long readPacketLength(std::FILE* f, int header, bool* partial) noexcept {
    *partial = false;
    if ((header & 0x40) != 0) return readNewLength(f, partial);
    return (header & 3) == 3 ? -1 : readOldLength(f, header);
}

namespace {

// Move past the body of the packet whose header byte has just been read. A new-format body
// may come in partial chunks, each announced by its own length. False at the end of the file.
bool skipPacketBody(std::FILE* f, int header) {
    if ((header & 0x40) == 0) {
        long length = readOldLength(f, header);
        return length >= 0 && std::fseek(f, length, SEEK_CUR) == 0;
    }
    for (;;) {
        bool partial = false;
        long length = readNewLength(f, &partial);
        if (length < 0 || std::fseek(f, length, SEEK_CUR) != 0) return false;
        if (!partial) return true;
    }
}

// Pass over packets up to the next key packet (left unread), the end of the file, or a byte
// that is no packet header (left for the next read to refuse).
void skipToNextKeyPacket(std::FILE* f) {
    for (;;) {
        int c = std::fgetc(f);
        if (c == EOF) return;
        if (isKeyPacket(c) || !isPacketHeader(c)) {
            std::ungetc(c, f);
            return;
        }
        if (!skipPacketBody(f, c)) return;
    }
}

enum class NumberRead { ok, tooLarge, truncated };

NumberRead readNumber(std::FILE* f, PkcComponent* out) {
    long bits = readBigEndian(f, 2);
    if (bits < 0) return NumberRead::truncated;
    if (bits > MAX_NUMBER_BITS) return NumberRead::tooLarge;
    auto bytes = static_cast<std::size_t>((bits + 7) / 8);
    if (std::fread(out->value, 1, bytes, f) != bytes) return NumberRead::truncated;
    out->bitLength = static_cast<std::int32_t>(bits);
    return NumberRead::ok;
}

int numberBytes(const PkcComponent& c) {
    return (c.bitLength + 7) / 8;
}

// Decrypt d, p, q and u in place, each as its own CFB stream (see the file comment).
int decryptSecretNumbers(KeyringWork* w, const KeyRequest* request) {
    Wiped<16> key;
    if (int status = passPhraseDigest(request->passPhrase, request->passPhraseLength, key.bytes);
        status < 0)
        return status;
    int idea = 0;
    if (int status = cryptCreateContextEx(&idea, ALGO_IDEA, MODE_CFB, ARG_NO_PARAMETER); status < 0)
        return status;
    int status = cryptLoadContext(idea, key.bytes, 16);
    std::uint8_t history[8];
    std::memcpy(history, w->iv, 8);
    for (int i = D; i <= U && status == STATUS_OK; ++i) {
        std::uint8_t* value = w->components.components[i].value;
        int length = numberBytes(w->components.components[i]);
        if (length == 0) continue;
        std::uint8_t next[8];
        if (length >= 8) {
            std::memcpy(next, value + length - 8, 8);
        } else {
            std::memcpy(next, history + length, static_cast<std::size_t>(8 - length));
            std::memcpy(next + 8 - length, value, static_cast<std::size_t>(length));
        }
        status = cryptLoadIV(idea, history, 8);
        if (status == STATUS_OK) status = cryptDecrypt(idea, value, length);
        std::memcpy(history, next, 8);
    }
    (void)cryptDestroyContext(idea);
    return status;
}

// The 16-bit sum of every bit-count byte and value byte of d, p, q and u.
unsigned checksumOf(const KeyringWork* w) {
    unsigned sum = 0;
    for (int i = D; i <= U; ++i) {
        const PkcComponent& c = w->components.components[i];
        sum += static_cast<unsigned>(c.bitLength >> 8) + static_cast<unsigned>(c.bitLength & 0xFF);
        for (int j = 0; j < numberBytes(c); ++j) sum += c.value[j];
    }
    return sum & 0xFFFF;
}

// Read a user ID packet's body into the work record (up to 256 bytes kept, the rest skipped).
bool readUserId(std::FILE* f, int header, KeyringWork* w) {
    long length;
    if ((header & 0x40) == 0) {
        length = readOldLength(f, header);
    } else {
        bool partial = false;
        length = readNewLength(f, &partial);
        if (partial) return false; // a user ID in partial chunks is no user ID this reader takes
    }
    if (length < 0) return false;
    std::size_t kept = length > USER_ID_KEPT ? USER_ID_KEPT : static_cast<std::size_t>(length);
    std::size_t got = std::fread(w->readUserId, 1, kept, f);
    w->readUserId[got] = '\0';
    if (got != kept) return false;
    return length == static_cast<long>(kept) ||
           std::fseek(f, length - static_cast<long>(kept), SEEK_CUR) == 0;
}

// Every user ID up to the next key: the label is the one that matched (or the first), and all
// of them go to the entry's details. Sets *found when one matches a request by name; returns
// whether the key has any.
bool readUserIds(std::FILE* f, const KeyRequest* request, KeyringWork* w, bool* found) {
    bool haveUserId = false;
    for (;;) {
        int c = std::fgetc(f);
        if (c == EOF || isKeyPacket(c) || !isPacketHeader(c)) {
            if (c != EOF) std::ungetc(c, f);
            break;
        }
        if (packetTag(c) != 13) {
            if (!skipPacketBody(f, c)) break;
            continue;
        }
        if (!readUserId(f, c, w)) break;
        if (w->userIdCount < MAX_ENTRY_USER_IDS)
            std::memcpy(w->userIds[w->userIdCount++], w->readUserId, ENTRY_USER_ID_KEPT + 1);
        const bool matches = !request->byKeyId && !*found &&
                             (isAnyKeyRequest(request) ||
                              keyNameMatches(w->readUserId, request->name, request->nameLength));
        if (!haveUserId || matches) std::memcpy(w->userId, w->readUserId, sizeof w->userId);
        haveUserId = true;
        if (matches) *found = true;
    }
    return haveUserId;
}

// Read one key packet and what follows it; STATUS_OK when it is the key asked for.
// A version-4 key is read and answered (its context made) by its own reader.
int readOneKey(KeysetRecord* keyset, const KeyRequest* request, KeyringWork* w, int* context,
               bool* answered) {
    std::FILE* f = keyset->file;
    wipe(w, sizeof *w);
    int header = std::fgetc(f);
    if (header == EOF) return STATUS_NOT_FOUND;
    if (!isKeyPacket(header)) {
        // Bytes that are no packet are passed over up to the next key packet and reported once.
        for (int c; (c = std::fgetc(f)) != EOF;) {
            if (isKeyPacket(c)) {
                std::ungetc(c, f);
                break;
            }
        }
        return STATUS_BAD_DATA;
    }
    bool partial = false;
    long length = readPacketLength(f, header, &partial);
    if (length < 0) return STATUS_NOT_FOUND;
    const long bodyEnd = std::ftell(f) + length;
    auto skipKey = [&] {
        std::clearerr(f);
        if (std::fseek(f, bodyEnd, SEEK_SET) == 0) skipToNextKeyPacket(f);
        return SKIP_KEY;
    };

    w->header = header;
    int version = std::fgetc(f);
    if (version == 4 && !partial) {
        *answered = true;
        return readOpenPgpKey(keyset, header, length, request, context);
    }
    if (partial || (version != 2 && version != 3)) return skipKey();
    w->created = readBigEndian(f, 4);
    if (w->created < 0 || readBigEndian(f, 2) < 0) return skipKey();
    if (std::fgetc(f) != 1) return skipKey(); // not RSA
    PkcComponent* numbers = w->components.components;
    if (readNumber(f, &numbers[N]) != NumberRead::ok ||
        readNumber(f, &numbers[E]) != NumberRead::ok)
        return skipKey();

    const bool wantPrivate = request->publicOnly == 0;
    bool encrypted = false;
    unsigned storedChecksum = 0;
    if (wantPrivate) {
        if (!isSecretKeyPacket(header)) return skipKey(); // no secret part to give
        int cipher = std::fgetc(f);
        encrypted = cipher == 1;
        if (encrypted && std::fread(w->iv, 1, 8, f) != 8) return skipKey();
        for (int i = D; i <= U; ++i)
            if (readNumber(f, &numbers[i]) != NumberRead::ok) return skipKey();
        long checksum = readBigEndian(f, 2);
        if (checksum < 0) return skipKey();
        storedChecksum = static_cast<unsigned>(checksum);
    }
    // Fields that run past the packet make it no key; fields left unread (the secret part of a
    // key asked for its public half) are passed over, so the user IDs after them are seen.
    if (std::ftell(f) > bodyEnd) return skipKey();
    if (std::fseek(f, bodyEnd, SEEK_SET) != 0) return skipKey();

    bool found = false;
    if (request->byKeyId) {
        int keyIdLength = 0;
        w->components.isPublicKey = 1;
        if (computeKeyId(ALGO_RSA, w->keyId, &keyIdLength, &w->components) != STATUS_OK ||
            keyIdLength != request->nameLength ||
            !constantTimeEqual(w->keyId, request->name, static_cast<std::size_t>(keyIdLength))) {
            skipToNextKeyPacket(f);
            return SKIP_KEY;
        }
        found = true;
    }

    const bool haveUserId = readUserIds(f, request, w, &found);
    // A key without any user ID is found only by its identifier.
    if (!haveUserId && !request->byKeyId) found = false;
    skipToNextKeyPacket(f);
    if (!found) return SKIP_KEY;

    if (wantPrivate) {
        if (encrypted) {
            if (request->passPhrase == nullptr) return STATUS_WRONG_KEY;
            if (int status = decryptSecretNumbers(w, request); status < 0) return status;
        }
        if (checksumOf(w) != storedChecksum) return encrypted ? STATUS_WRONG_KEY : STATUS_BAD_DATA;
    }
    return STATUS_OK;
}

// A new RSA context loaded with the key in the work record and labelled with its user ID.
int makeContext(KeyringWork* w, bool publicOnly, int* context) {
    w->components.componentsFormat = 0;
    w->components.isPublicKey = publicOnly ? 1 : 0;
    const int status = loadKeysetKey(ALGO_RSA, &w->components, w->userId, context);
    wipe(&w->components, sizeof w->components);
    return status;
}

} // namespace

int examineKeyring(std::FILE* f) noexcept {
    int format = KEYSET_FORMAT_UNUSABLE;
    std::rewind(f);
    int header = std::fgetc(f);
    if (isKeyPacket(header)) {
        const bool isPublic = !isSecretKeyPacket(header);
        bool partial = false;
        long length = readPacketLength(f, header, &partial);
        int version = std::fgetc(f);
        // Version-4 keys may be as short as an Ed25519 key's 51 bytes.
        bool plausible = version == 4 ? length >= 12 && length <= 65536
                         : isPublic   ? length >= 64 && length <= 1024
                                      : length >= 200 && length <= 4096;
        if (plausible && !partial && version >= 2 && version <= 4)
            format = isPublic ? KEYSET_FORMAT_PUBLIC : KEYSET_FORMAT_PRIVATE;
    }
    std::clearerr(f);
    std::rewind(f);
    return format;
}

namespace {

// The details of the key just found: its packet kind, PGP key ID (the low 64 bits of n),
// creation time and every user ID.
void recordKey(KeysetRecord* keyset, const KeyringWork* w) {
    KeysetEntryDetails* d = beginEntry(keyset);
    if (d == nullptr) return;
    const PkcComponent& n = w->components.components[N];
    d->entry.entryType = isSecretKeyPacket(w->header) ? KEY_ENTRY_PGP_SECRET : KEY_ENTRY_PGP_PUBLIC;
    d->pgp.version = 3;
    d->pgp.publicKeyAlgorithm = 1;
    d->pgp.keyFlags = -1;
    d->entry.algorithm = ALGO_RSA;
    std::memcpy(d->entry.algorithmName, "RSA", 4);
    d->entry.keySizeBits = n.bitLength;
    const int bytes = numberBytes(n);
    for (int i = 0; i < 8; ++i) d->entry.pgpKeyId[i] = i + bytes >= 8 ? n.value[bytes - 8 + i] : 0;
    d->entry.pgpKeyIdLength = 8;
    d->entry.creationTime = w->created;
    for (int i = 0; i < w->userIdCount; ++i) addEntryUserId(d, w->userIds[i]);
}

} // namespace

int readKeyringKey(KeysetRecord* keyset, const KeyRequest* request, int* context) noexcept {
    SecureBox<KeyringWork> work;
    if (SecureBox<KeyringWork>::make(work) < 0) return STATUS_NO_MEMORY;
    // A walk answers each entry, readable or not, and goes on after it next time; a search
    // passes over entries it cannot read and answers the first of them only when no valid
    // match follows.
    const bool walk = isAnyKeyRequest(request);
    // The keys of a version-4 key not answered yet are the next entries of a walk only.
    if (!walk || isFirstKeyRequest(request)) releaseOpenPgpKey(keyset);
    int passedOver = STATUS_OK;
    for (;;) {
        bool answered = openPgpKeyPending(keyset);
        int status = answered ? answerOpenPgpKey(keyset, request, context)
                              : readOneKey(keyset, request, work.get(), context, &answered);
        if (status == SKIP_KEY) continue;
        if (status == STATUS_OK && !answered) {
            recordKey(keyset, work.get());
            status = makeContext(work.get(), request->publicOnly != 0, context);
        }
        if (status == STATUS_BAD_DATA && !walk) {
            if (passedOver == STATUS_OK) passedOver = status;
            continue;
        }
        return status == STATUS_NOT_FOUND && passedOver < 0 ? passedOver : status;
    }
}
