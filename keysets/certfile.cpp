// keysets/certfile.cpp: the reader of certificate and key files: certificates, public keys and
// private keys (PKCS #1, PKCS #8 in clear or encrypted, encrypted PEM, "private-key" files).
//
// The file is a run of DER elements (a PEM file is first decoded into one, keysets/armor.cpp).
// Each element a request reads is taken into memory and parsed there, so no parse can run past
// what the file holds; the file is then left after the whole element, where the next one starts.
// RSA keys, EC keys on P-256 and P-384 (as ECDSA contexts), X25519 and Ed25519 keys and OpenSSH
// keys are read: an entry of another kind answers STATUS_UNSUPPORTED_KEY when a walk over the file
// reaches it (an EC key on another curve or on explicit parameters STATUS_UNSUPPORTED_CURVE), and
// is passed over by a search by name or key identifier.
#include "certfile_internal.h"
#include "core/exports.h"
#include "pkc/pkc.h"

namespace {

using namespace certfile;

// Which of the kinds the element is, by its structure. Private tags count only in decoded text.
Kind classify(const std::uint8_t* bytes, int size, bool decodedText, EntryKey* key) {
    ByteStream s;
    if (size < 2 || openMemoryReadStream(&s, bytes, size) != STREAM_OK) return Kind::malformed;
    Kind kind = Kind::malformed;
    int length = 0, inner = 0;
    const int tag = peekTag(&s);
    if (decodedText && tag == KEYFILE_ENCRYPTED_PEM_TAG) {
        kind = Kind::encryptedPem;
    } else if (decodedText && (tag == KEYFILE_OPENSSH_TAG || tag == KEYFILE_OPENSSH_PUBLIC_TAG)) {
        kind = tag == KEYFILE_OPENSSH_TAG ? Kind::opensshPrivate : Kind::opensshPublic;
    } else if (decodedText && tag == KEYFILE_UNSUPPORTED_TAG) {
        char name[16] = "unknown";
        if (enter(&s, tag, &length) >= 0 && enter(&s, BER_OCTETSTRING, &inner) >= 0 &&
            inner < static_cast<int>(sizeof name) && readBytes(&s, name, inner) >= 0)
            name[inner] = '\0';
        std::snprintf(key->algorithmName, sizeof key->algorithmName, "%s", name);
        kind = Kind::unsupported;
    } else if (enter(&s, BER_SEQUENCE, &length) >= 0) {
        const int first = peekTag(&s);
        if (first == BER_SEQUENCE && enter(&s, BER_SEQUENCE, &inner) >= 0) {
            if (peekTag(&s) == BER_OBJECT_IDENTIFIER) {
                if (skip(&s, inner) >= 0) {
                    const int next = peekTag(&s);
                    kind = next == BER_BITSTRING     ? Kind::publicKeyInfo
                           : next == BER_OCTETSTRING ? Kind::encryptedKeyInfo
                                                     : Kind::malformed;
                }
            } else {
                kind = Kind::certificate;
            }
        } else if (first == BER_INTEGER) {
            int version = -1;
            const int integerLength = streamRemaining(&s) > 2 ? readPointer(&s)[1] : 0;
            if (integerLength <= 4 && readSmallInteger(&s, &version, true) >= 0) {
                const int next = peekTag(&s);
                if (next == BER_SEQUENCE && (version == 0 || version == 1)) {
                    kind = Kind::privateKeyInfo;
                } else if (next == BER_INTEGER && version == 0) {
                    int count = 1; // RSAPrivateKey has nine INTEGERs; DSA's private key six
                    while (peekTag(&s) == BER_INTEGER && enter(&s, BER_INTEGER, &inner) >= 0 &&
                           skip(&s, inner) >= 0)
                        ++count;
                    if (count == 9) {
                        kind = Kind::rsaPrivateKey;
                    } else if (count == 6) {
                        std::snprintf(key->algorithmName, sizeof key->algorithmName, "DSA");
                        kind = Kind::unsupported;
                    }
                } else if (next == BER_OCTETSTRING && version == 1) {
                    kind = Kind::ecPrivateKey;
                } else if (next == BER_INTEGER) {
                    kind = Kind::rsaPublicKey; // a small modulus: refused by the key load
                }
            } else if (integerLength > 4) {
                kind = Kind::rsaPublicKey;
            }
        } else if (first == BER_OCTETSTRING && enter(&s, BER_OCTETSTRING, &inner) >= 0 &&
                   inner >= 11 && std::memcmp(readPointer(&s), privateKeyLabel, 11) == 0) {
            kind = Kind::rc4KeyFile;
        }
    }
    (void)detachStream(&s);
    return kind;
}

// ---------------------------------------------------------------------------------------------
// One request

constexpr int SKIP_ENTRY = -1000;

bool isPrivateKind(Kind k) {
    return k == Kind::privateKeyInfo || k == Kind::rsaPrivateKey || k == Kind::ecPrivateKey ||
           k == Kind::encryptedKeyInfo || k == Kind::encryptedPem || k == Kind::rc4KeyFile ||
           k == Kind::opensshPrivate;
}
bool isEncryptedKind(Kind k) {
    return k == Kind::encryptedKeyInfo || k == Kind::encryptedPem || k == Kind::rc4KeyFile;
}

int entryTypeOf(Kind k) {
    switch (k) {
    case Kind::certificate:
        return KEY_ENTRY_CERTIFICATE;
    case Kind::publicKeyInfo:
    case Kind::rsaPublicKey:
    case Kind::opensshPublic:
        return KEY_ENTRY_PUBLIC_KEY;
    case Kind::privateKeyInfo:
    case Kind::rsaPrivateKey:
    case Kind::ecPrivateKey:
    case Kind::opensshPrivate:
        return KEY_ENTRY_PRIVATE_KEY;
    case Kind::encryptedKeyInfo:
    case Kind::encryptedPem:
    case Kind::rc4KeyFile:
        return KEY_ENTRY_ENCRYPTED_KEY;
    default:
        return KEY_ENTRY_NONE;
    }
}

// Reads the entry's key as far as the request needs it: STATUS_OK with the key, NOT_RSA, or a
// failure status.
int readEntryKey(const Element& e, Kind kind, const KeyRequest* request, bool needName,
                 EntryKey* key) {
    ByteStream s;
    if (openMemoryReadStream(&s, e.bytes(), e.size) != STREAM_OK) return STATUS_ERROR;
    int r = STATUS_BAD_DATA;
    switch (kind) {
    case Kind::certificate:
        r = readCertificate(&s, needName, key);
        break;
    case Kind::publicKeyInfo:
        r = readPublicKeyInfo(&s, key);
        break;
    case Kind::rsaPublicKey:
        r = keyResult(readRsaPublicKey(&s, &key->components));
        break;
    case Kind::privateKeyInfo:
    case Kind::rsaPrivateKey:
    case Kind::ecPrivateKey:
        r = readPrivateKeyBytes(e.bytes(), e.size, kind == Kind::privateKeyInfo, key);
        break;
    case Kind::rc4KeyFile:
        r = readRc4KeyFile(&s, request, key);
        break;
    case Kind::encryptedKeyInfo:
    case Kind::encryptedPem:
        r = readEncryptedKey(e.bytes(), e.size, kind, request, key);
        break;
    case Kind::opensshPrivate:
    case Kind::opensshPublic:
        r = readOpensshEntry(e.bytes(), e.size, kind, request, key);
        break;
    case Kind::unsupported:
        r = NOT_RSA;
        break;
    case Kind::malformed:
        r = STATUS_BAD_DATA;
        break;
    }
    (void)detachStream(&s);
    return r;
}

void recordEntry(KeysetRecord* k, Kind kind, const EntryKey* key) {
    KeysetEntryDetails* d = beginEntry(k);
    if (d == nullptr) return;
    d->entry.entryType = entryTypeOf(kind);
    const bool read = key->algorithmName[0] == '\0';
    const int algorithm = !read ? ALGO_NONE : key->algorithm != 0 ? key->algorithm : ALGO_RSA;
    d->entry.algorithm = algorithm;
    const WideComponent& first = key->components.components[0];
    const char* name = key->algorithmName;
    int bits = 0;
    if (algorithm == ALGO_RSA) {
        name = "RSA";
        bits = first.bitLength;
    } else if (algorithm == ALGO_ECDSA) {
        name = "EC";
        bits = (first.value[0] << 8) | first.value[1];
    } else if (algorithm == ALGO_ED25519 || algorithm == ALGO_X25519) {
        name = algorithm == ALGO_ED25519 ? "Ed25519" : "X25519";
        bits = 255;
    }
    std::snprintf(d->entry.algorithmName, sizeof d->entry.algorithmName, "%s", name);
    d->entry.keySizeBits = bits;
    if (key->label[0] != '\0') addEntryUserId(d, key->label);
}

// The context algorithm of a key the reader took (EC keys become ECDSA contexts).
int algorithmOf(const EntryKey* key) {
    return key->algorithm != 0 ? key->algorithm : ALGO_RSA;
}

// A context for the key in hand, labelled with the entry's name when it has one.
int makeContext(EntryKey* key, bool publicOnly, int* context) {
    key->components.componentsFormat = 0;
    key->components.isPublicKey = publicOnly || !key->hasPrivate ? 1 : 0;
    return loadKeysetKey(algorithmOf(key), &key->components,
                         key->label[0] != '\0' ? key->label : nullptr, context);
}

// One entry against the request: STATUS_OK with a context, SKIP_ENTRY, or a status to return.
int readOneEntry(KeysetRecord* k, const KeyRequest* request, EntryKey* key, bool* namedUnsupported,
                 int* context) {
    wipe(key, sizeof *key);
    Element e;
    if (int status = takeElement(k->file, &e); status < 0) return status;
    const Kind kind = classify(e.bytes(), e.size, k->memory != nullptr, key);
    const bool walk = isAnyKeyRequest(request);
    const bool byName = !walk && !request->byKeyId;
    const bool wantPrivate = request->publicOnly == 0;
    if (wantPrivate && !isPrivateKind(kind) && kind != Kind::unsupported && kind != Kind::malformed)
        return SKIP_ENTRY; // no private key here
    if (!wantPrivate && isEncryptedKind(kind)) {
        if (!walk) return SKIP_ENTRY;
        recordEntry(k, kind, key);
        return STATUS_ENCRYPTED_KEY;
    }
    // Private keys carry no name: a request by name takes them whatever the name.
    const bool named = kind == Kind::certificate || kind == Kind::opensshPublic;
    if (byName && !wantPrivate && !named && kind != Kind::unsupported) return SKIP_ENTRY;
    int r = readEntryKey(e, kind, request, byName, key);
    if (r == STATUS_WRONG_KEY || r == STATUS_NO_MEMORY || r == STATUS_ERROR) return r;
    if (r == NOT_RSA || r == NOT_CURVE) {
        if (walk) {
            recordEntry(k, kind, key);
            return r == NOT_CURVE ? STATUS_UNSUPPORTED_CURVE : STATUS_UNSUPPORTED_KEY;
        }
        if (byName && key->label[0] != '\0' &&
            keyNameMatches(key->label, request->name, request->nameLength))
            *namedUnsupported = true;
        return SKIP_ENTRY;
    }
    if (r < 0) {
        // A search passes over what it cannot read, silently unless it is a private key asked
        // for by name: any private key answers to a name, so its failure is reported when no
        // readable key follows.
        if (!walk && !(byName && wantPrivate && isPrivateKind(kind))) return SKIP_ENTRY;
        recordEntry(k, Kind::malformed, key);
        return r;
    }
    if (byName && named && !keyNameMatches(key->label, request->name, request->nameLength))
        return SKIP_ENTRY;
    if (request->byKeyId) {
        std::uint8_t keyId[80];
        int keyIdLength = 0;
        key->components.isPublicKey = 1;
        const int computed = computeKeyId(algorithmOf(key), keyId, &keyIdLength, &key->components);
        if (computed != STATUS_OK || keyIdLength != request->nameLength ||
            !constantTimeEqual(keyId, request->name, static_cast<std::size_t>(keyIdLength)))
            return SKIP_ENTRY;
    }
    recordEntry(k, kind, key);
    return makeContext(key, !wantPrivate, context);
}

} // namespace

int examineCertificateFile(std::FILE* f, bool decodedText) noexcept {
    // Every element's kind, by its structure: any private key makes a private-key file.
    int format = KEYSET_FORMAT_UNUSABLE;
    std::rewind(f);
    for (;;) {
        const long start = std::ftell(f);
        int tag = 0;
        long length = 0, headerBytes = 0;
        if (readFileHeader(f, &tag, &length, &headerBytes) != 0) break;
        std::uint8_t head[64];
        (void)std::fseek(f, start, SEEK_SET);
        const std::size_t got = std::fread(head, 1, sizeof head, f);
        if (got < 2) break;
        // Enough of the element for its kind, except a key whose first INTEGERs run past what
        // was read: those are taken in whole.
        std::size_t want = static_cast<std::size_t>(headerBytes + length);
        void* whole = nullptr;
        const std::uint8_t* bytes = head;
        std::size_t size = got < want ? got : want;
        if (want > got && want <= static_cast<std::size_t>(MAX_ELEMENT)) {
            whole = heapAlloc(want);
            if (whole == nullptr) {
                std::rewind(f);
                return STATUS_NO_MEMORY;
            }
            (void)std::fseek(f, start, SEEK_SET);
            size = std::fread(whole, 1, want, f);
            bytes = static_cast<const std::uint8_t*>(whole);
        }
        EntryKey* scratch = nullptr;
        if (secureAllocT(&scratch) < 0) {
            clearFree(&whole, want);
            std::rewind(f);
            return STATUS_NO_MEMORY;
        }
        const Kind kind = classify(bytes, static_cast<int>(size), decodedText, scratch);
        secureFreeT(&scratch);
        clearFree(&whole, want);
        if (isPrivateKind(kind))
            format = KEYSET_FORMAT_PRIVATE;
        else if (kind != Kind::malformed && format == KEYSET_FORMAT_UNUSABLE)
            format = KEYSET_FORMAT_PUBLIC;
        else if (kind == Kind::malformed && format == KEYSET_FORMAT_UNUSABLE && start == 0 &&
                 tag != BER_SEQUENCE && tag != KEYFILE_MALFORMED_TAG)
            break; // not a key file at all
        std::clearerr(f);
        if (std::fseek(f, start + headerBytes + length, SEEK_SET) != 0) break;
    }
    std::clearerr(f);
    std::rewind(f);
    return format;
}

int readCertificateFileKey(KeysetRecord* keyset, const KeyRequest* request, int* context) noexcept {
    SecureBox<EntryKey> key;
    if (SecureBox<EntryKey>::make(key) < 0) return STATUS_NO_MEMORY;
    bool namedUnsupported = false;
    // A walk answers each entry, readable or not, and goes on after it next time; a search
    // passes over entries it cannot read and answers the first of them only when no valid
    // match follows.
    const bool walk = isAnyKeyRequest(request);
    int passedOver = STATUS_OK;
    for (;;) {
        const int status = readOneEntry(keyset, request, key.get(), &namedUnsupported, context);
        if (status == SKIP_ENTRY) continue;
        if (status == STATUS_BAD_DATA && !walk) {
            if (passedOver == STATUS_OK) passedOver = status;
            continue;
        }
        if (status == STATUS_NOT_FOUND && namedUnsupported) return STATUS_UNSUPPORTED_KEY;
        return status == STATUS_NOT_FOUND && passedOver < 0 ? passedOver : status;
    }
}

int checkCertificate(const std::uint8_t* bytes, int size, int* length) noexcept {
    ByteStream s;
    if (size < 2 || openMemoryReadStream(&s, bytes, size) != STREAM_OK) return STATUS_BAD_DATA;
    int content = 0;
    const bool whole = enter(&s, BER_SEQUENCE, &content) >= 0;
    const int total = streamPosition(&s) + content;
    (void)detachStream(&s);
    if (!whole) return STATUS_BAD_DATA;
    SecureBox<EntryKey> key;
    if (SecureBox<EntryKey>::make(key) < 0) return STATUS_NO_MEMORY;
    if (classify(bytes, total, false, key.get()) != Kind::certificate) return STATUS_BAD_DATA;
    if (openMemoryReadStream(&s, bytes, total) != STREAM_OK) return STATUS_BAD_DATA;
    const int r = readCertificate(&s, true, key.get());
    (void)detachStream(&s);
    if (r != STATUS_OK && r != NOT_RSA && r != NOT_CURVE) return r;
    *length = total;
    return STATUS_OK;
}
