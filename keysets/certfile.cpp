// keysets/certfile.cpp: the reader of certificate and key files: certificates, public keys and
// private keys (PKCS #1, PKCS #8 in clear or encrypted, encrypted PEM, "private-key" files).
//
// The file is a run of DER elements (a PEM file is first decoded into one, keysets/armor.cpp).
// Each element a request reads is taken into memory and parsed there, so no parse can run past
// what the file holds; the file is then left after the whole element, where the next one starts.
// Only RSA keys are read: an entry of another kind answers STATUS_UNSUPPORTED_KEY when a walk
// over the file reaches it, and is passed over by a search by name or key identifier.
#include "core/bytes.h"
#include "core/exports.h"
#include "core/memory.h"
#include "encoding/encoding.h"
#include "hashes/hashes.h"
#include "keysets.h"
#include "pkc/pkc.h"

#include <cstring>

namespace {

constexpr long MAX_ELEMENT = 1L << 20; // what a request takes into memory at most
constexpr int MAX_ENCRYPTED_KEY = 8192;
constexpr int MAX_COMPONENT_BYTES = WIDE_COMPONENT_BYTES; // RSA_MAX_KEY_BITS

constexpr std::uint8_t rc4Identifier[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x04};
constexpr std::uint8_t rsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr char privateKeyLabel[] = "private-key"; // 11 bytes, no terminator compared

// The key algorithms an entry may name, for the entry details of keys that are not read.
struct KnownAlgorithm {
    std::uint8_t content[10];
    int length;
    const char* name;
};
constexpr KnownAlgorithm knownAlgorithms[] = {
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}, 7, "EC"},
    {{0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01}, 7, "DSA"},
    {{0x2B, 0x0E, 0x03, 0x02, 0x0C}, 5, "DSA"},
    {{0x2B, 0x65, 0x70}, 3, "Ed25519"},
    {{0x2B, 0x65, 0x71}, 3, "Ed448"},
    {{0x2B, 0x65, 0x6E}, 3, "X25519"},
    {{0x2B, 0x65, 0x6F}, 3, "X448"},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A}, 9, "RSA-PSS"},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x03, 0x01}, 9, "DH"},
    {{0x2A, 0x86, 0x48, 0xCE, 0x3E, 0x02, 0x01}, 7, "DH"},
};

void nameAlgorithm(const std::uint8_t* content, int length, char* out, std::size_t size) {
    const char* name = "unknown";
    for (const KnownAlgorithm& a : knownAlgorithms)
        if (a.length == length &&
            std::memcmp(a.content, content, static_cast<std::size_t>(length)) == 0)
            name = a.name;
    std::snprintf(out, size, "%s", name);
}

// ---------------------------------------------------------------------------------------------
// The element in memory

// An element's DER header read from a file. 0: read; 1: the end of the file; -1: a header this
// reader does not take (indefinite length, more than four length bytes, cut short).
int readFileHeader(std::FILE* f, int* tag, long* length, long* headerBytes) {
    *tag = std::fgetc(f);
    if (*tag == EOF) return 1;
    int first = std::fgetc(f);
    if (first == EOF) return -1;
    *headerBytes = 2;
    if (first < 0x80) {
        *length = first;
        return 0;
    }
    int count = first & 0x7F;
    if (count == 0 || count > 4) return -1;
    long value = 0;
    for (int i = 0; i < count; ++i) {
        int c = std::fgetc(f);
        if (c == EOF) return -1;
        value = (value << 8) | c;
    }
    *headerBytes += count;
    *length = value;
    return 0;
}

// The element at the file's position, header included, in a heap block wiped on release. A
// content beyond MAX_ELEMENT, or beyond the end of the file, is simply not there for the parse.
struct Element {
    void* block = nullptr;
    std::size_t capacity = 0;
    int size = 0;
    long start = 0;
    long total = 0; // header and content as the header states them
    Element() = default;
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    ~Element() { clearFree(&block, capacity); }
    const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(block); }
};

// STATUS_NOT_FOUND at the end of the file.
int takeElement(std::FILE* f, Element* e) {
    e->start = std::ftell(f);
    int tag = 0;
    long length = 0, headerBytes = 0;
    const int header = readFileHeader(f, &tag, &length, &headerBytes);
    if (header > 0) return STATUS_NOT_FOUND;
    if (header < 0) {
        (void)std::fseek(f, 0, SEEK_END); // nothing after an unreadable header can be found
        return STATUS_BAD_DATA;
    }
    e->total = headerBytes + length;
    e->capacity =
        static_cast<std::size_t>(headerBytes + (length > MAX_ELEMENT ? MAX_ELEMENT : length));
    e->block = heapAlloc(e->capacity);
    if (e->block == nullptr) {
        e->capacity = 0;
        (void)std::fseek(f, e->start, SEEK_SET);
        return STATUS_NO_MEMORY;
    }
    if (std::fseek(f, e->start, SEEK_SET) != 0) return STATUS_BAD_DATA;
    e->size = static_cast<int>(std::fread(e->block, 1, e->capacity, f));
    std::clearerr(f);
    if (std::fseek(f, e->start + e->total, SEEK_SET) != 0) (void)std::fseek(f, 0, SEEK_END);
    return STATUS_OK;
}

// ---------------------------------------------------------------------------------------------
// DER over a memory stream: every helper returns a negative value once the stream is bad.

// The tag byte must be `tag`; the content length goes to *length.
int enter(ByteStream* s, int tag, int* length) {
    if (readByte(s) != tag) return -1;
    if (readLength(s, length) < 0) return -1;
    if (*length > streamRemaining(s)) return -1;
    return 0;
}

int skip(ByteStream* s, int count) {
    return count < 0 ? -1 : skipBytes(s, count);
}

// The next byte, left unread (these parses never push a byte back).
int peekTag(ByteStream* s) {
    return streamStatus(s) == STREAM_OK && streamRemaining(s) > 0 ? *readPointer(s) : -1;
}

// An OBJECT IDENTIFIER's content into buffer; its length, or -1.
int readIdentifier(ByteStream* s, std::uint8_t* content, int size) {
    int length = 0;
    if (enter(s, BER_OBJECT_IDENTIFIER, &length) < 0 || length > size || length == 0) return -1;
    if (readBytes(s, content, length) < 0) return -1;
    return length;
}

bool sameIdentifier(const std::uint8_t* content, int length, const std::uint8_t* stored,
                    int storedLength) {
    return length == storedLength &&
           std::memcmp(content, stored, static_cast<std::size_t>(length)) == 0;
}

// One INTEGER into a component, without leading zero bytes. Negative values fail (-1); a value
// over 8192 bits is -2, a key this library cannot hold.
int readComponent(ByteStream* s, WideComponent* out) {
    int length = 0;
    if (enter(s, BER_INTEGER, &length) < 0 || length == 0) return -1;
    const std::uint8_t* p = readPointer(s);
    if ((p[0] & 0x80) != 0) return -1;
    int skipped = 0;
    while (skipped < length - 1 && p[skipped] == 0) ++skipped;
    const int bytes = length - skipped;
    if (bytes > MAX_COMPONENT_BYTES) return -2;
    if (skip(s, skipped) < 0 || readBytes(s, out->value, bytes) < 0) return -1;
    int top = out->value[0], bits = 8 * bytes;
    for (int mask = 0x80; mask > 0 && (top & mask) == 0; mask >>= 1) --bits;
    out->bitLength = bits;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// What an entry holds

enum class Kind {
    certificate,
    publicKeyInfo,
    rsaPublicKey,
    privateKeyInfo,
    rsaPrivateKey,
    encryptedKeyInfo,
    encryptedPem,
    rc4KeyFile,
    opensshPrivate, // keysets/openssh.cpp: "openssh-key-v1", encrypted or not
    opensshPublic,  // an authorized_keys line
    unsupported,
    malformed
};

// What reading an entry gave: the key's numbers (public or private), its label, and for a key
// this reader does not take the name of its kind.
struct EntryKey {
    WideComponents components;
    char label[ENTRY_USER_ID_KEPT + 1];
    char algorithmName[16];
    bool hasPrivate;
    int algorithm; // ALGO_X25519 or ALGO_ED25519 for those keys; 0: RSA
};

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
                    std::snprintf(key->algorithmName, sizeof key->algorithmName, "EC");
                    kind = Kind::unsupported;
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

// RSAPublicKey { n, e } into the first two components. -2: too large a key.
int readRsaPublicKey(ByteStream* s, WideComponents* c) {
    int length = 0;
    if (enter(s, BER_SEQUENCE, &length) < 0) return -1;
    for (int i = 0; i < 2; ++i)
        if (int r = readComponent(s, &c->components[i]); r < 0) return r;
    c->isPublicKey = 1;
    return 0;
}

// RSAPrivateKey { 0, n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p } into the record's
// roles, p and q exchanged so that u = p^-1 mod q holds for the record's p and q.
int readRsaPrivateKey(ByteStream* s, WideComponents* c) {
    int length = 0, version = -1;
    if (enter(s, BER_SEQUENCE, &length) < 0 || readSmallInteger(s, &version, true) < 0 ||
        version != 0)
        return -1;
    constexpr int roles[] = {0, 1, 2, 4, 3, 7, 6, 5}; // n e d q p e2 e1 u, in file order
    for (int role : roles)
        if (int r = readComponent(s, &c->components[role]); r < 0) return r;
    c->isPublicKey = 0;
    return 0;
}

// An algorithm identifier SEQUENCE: its OBJECT IDENTIFIER's content, parameters passed over.
int readAlgorithm(ByteStream* s, std::uint8_t* content, int size) {
    int length = 0;
    if (enter(s, BER_SEQUENCE, &length) < 0) return -1;
    const int end = streamPosition(s) + length;
    const int n = readIdentifier(s, content, size);
    if (n < 0 || skip(s, end - streamPosition(s)) < 0) return -1;
    return n;
}

// Result codes of the entry parsers besides STATUS_OK: the entry's key is of a kind not read.
constexpr int NOT_RSA = 1;

int keyResult(int r) {
    return r == -2 ? NOT_RSA : r < 0 ? STATUS_BAD_DATA : STATUS_OK;
}

// SubjectPublicKeyInfo { { rsaEncryption, parameters }, BIT STRING { RSAPublicKey } }.
int readPublicKeyInfo(ByteStream* s, EntryKey* key) {
    int length = 0, bits = 0;
    std::uint8_t identifier[16];
    if (enter(s, BER_SEQUENCE, &length) < 0) return STATUS_BAD_DATA;
    const int n = readAlgorithm(s, identifier, sizeof identifier);
    if (n < 0) return STATUS_BAD_DATA;
    if (const int curve = curveKeyAlgorithm(identifier, n); curve != ALGO_NONE) {
        key->algorithm = curve;
        return readCurvePublicKey(s, &key->components);
    }
    if (!sameIdentifier(identifier, n, rsaEncryption, sizeof rsaEncryption)) {
        nameAlgorithm(identifier, n, key->algorithmName, sizeof key->algorithmName);
        return NOT_RSA;
    }
    if (enter(s, BER_BITSTRING, &bits) < 0 || bits < 1 || readByte(s) != 0) return STATUS_BAD_DATA;
    return keyResult(readRsaPublicKey(s, &key->components));
}

// PrivateKeyInfo { 0, { rsaEncryption, parameters }, OCTET STRING { RSAPrivateKey }, ... }.
int readPrivateKeyInfo(ByteStream* s, EntryKey* key) {
    int length = 0, version = -1;
    std::uint8_t identifier[16];
    if (enter(s, BER_SEQUENCE, &length) < 0) return STATUS_BAD_DATA;
    const int end = streamPosition(s) + length;
    if (readSmallInteger(s, &version, true) < 0 || (version != 0 && version != 1))
        return STATUS_BAD_DATA;
    const int n = readAlgorithm(s, identifier, sizeof identifier);
    if (n < 0) return STATUS_BAD_DATA;
    if (const int curve = curveKeyAlgorithm(identifier, n); curve != ALGO_NONE) {
        key->algorithm = curve;
        return readCurvePrivateKey(s, end, curve, &key->components);
    }
    if (!sameIdentifier(identifier, n, rsaEncryption, sizeof rsaEncryption)) {
        nameAlgorithm(identifier, n, key->algorithmName, sizeof key->algorithmName);
        return NOT_RSA;
    }
    if (enter(s, BER_OCTETSTRING, &length) < 0) return STATUS_BAD_DATA;
    return keyResult(readRsaPrivateKey(s, &key->components));
}

// A decrypted or clear private key, PKCS #8 or PKCS #1, from memory.
int readPrivateKeyBytes(const std::uint8_t* bytes, int size, bool pkcs8, EntryKey* key) {
    ByteStream s;
    if (openMemoryReadStream(&s, bytes, size) != STREAM_OK) return STATUS_BAD_DATA;
    const int r =
        pkcs8 ? readPrivateKeyInfo(&s, key) : keyResult(readRsaPrivateKey(&s, &key->components));
    (void)detachStream(&s);
    if (r == STATUS_OK) key->hasPrivate = true;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Names

constexpr std::uint8_t commonName[] = {0x55, 0x04, 0x03};
constexpr std::uint8_t unitName[] = {0x55, 0x04, 0x0B};
constexpr std::uint8_t organisationName[] = {0x55, 0x04, 0x0A};

// Appends one character as UTF-8 if it fits whole; controls and NUL become '?'.
void appendCodePoint(char* out, std::size_t* n, std::size_t capacity, std::uint32_t c) {
    if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = '?';
    std::uint8_t bytes[4];
    std::size_t count;
    if (c < 0x80) {
        bytes[0] = static_cast<std::uint8_t>(c);
        count = 1;
    } else if (c < 0x800) {
        bytes[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
        bytes[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        count = 2;
    } else if (c < 0x10000) {
        bytes[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
        bytes[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        count = 3;
    } else {
        bytes[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
        bytes[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        count = 4;
    }
    if (*n + count > capacity) return;
    std::memcpy(out + *n, bytes, count);
    *n += count;
}

// The code point of the UTF-8 sequence at p (at most `left` bytes); its length in *used, or
// U+FFFD over one byte for a sequence that is not well formed.
std::uint32_t decodeUtf8(const std::uint8_t* p, std::size_t left, std::size_t* used) {
    const std::uint8_t b = p[0];
    int count = b < 0x80             ? 0
                : (b & 0xE0) == 0xC0 ? 1
                : (b & 0xF0) == 0xE0 ? 2
                : (b & 0xF8) == 0xF0 ? 3
                                     : -1;
    *used = 1;
    if (count == 0) return b;
    if (count < 0 || static_cast<std::size_t>(count) >= left) return 0xFFFD;
    std::uint32_t c = b & (0x3Fu >> count);
    for (int i = 1; i <= count; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (p[i] & 0x3Fu);
    }
    constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (c < least[count]) return 0xFFFD; // overlong
    *used = static_cast<std::size_t>(count) + 1;
    return c;
}

// A directory string's value as UTF-8 into out (nul-terminated, truncated on a character).
// false for a string type a name may not use.
bool stringToUtf8(int tag, const std::uint8_t* p, int length, char* out, std::size_t capacity) {
    std::size_t n = 0;
    const auto size = static_cast<std::size_t>(length);
    switch (tag) {
    case 0x0C: // UTF8String
        for (std::size_t i = 0, used = 0; i < size; i += used)
            appendCodePoint(out, &n, capacity, decodeUtf8(p + i, size - i, &used));
        break;
    case 0x12: // NumericString
    case 0x13: // PrintableString
    case 0x16: // IA5String
    case 0x1A: // VisibleString
        for (std::size_t i = 0; i < size; ++i)
            appendCodePoint(out, &n, capacity, p[i] < 0x80 ? p[i] : '?');
        break;
    case 0x14: // T61String: in practice Latin-1
        for (std::size_t i = 0; i < size; ++i) appendCodePoint(out, &n, capacity, p[i]);
        break;
    case 0x1E: // BMPString: UTF-16, big-endian, with surrogate pairs
        if (size % 2 != 0) return false;
        for (std::size_t i = 0; i < size; i += 2) {
            std::uint32_t c = (static_cast<std::uint32_t>(p[i]) << 8) | p[i + 1];
            if (c >= 0xD800 && c < 0xDC00 && i + 3 < size) {
                const std::uint32_t low = (static_cast<std::uint32_t>(p[i + 2]) << 8) | p[i + 3];
                if (low >= 0xDC00 && low < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            appendCodePoint(out, &n, capacity, c);
        }
        break;
    case 0x1C: // UniversalString: UCS-4, big-endian
        if (size % 4 != 0) return false;
        for (std::size_t i = 0; i < size; i += 4)
            appendCodePoint(out, &n, capacity,
                            (static_cast<std::uint32_t>(p[i]) << 24) |
                                (static_cast<std::uint32_t>(p[i + 1]) << 16) |
                                (static_cast<std::uint32_t>(p[i + 2]) << 8) | p[i + 3]);
        break;
    default:
        return false;
    }
    out[n] = '\0';
    return true;
}

// The label of a subject name's content: its last common name, or failing that its last unit or
// organisation name. Other attributes are passed over; a name attribute whose value is no
// string makes the name malformed (-1).
int readName(ByteStream* s, int nameLength, char* out) {
    const int end = streamPosition(s) + nameLength;
    char found[3][ENTRY_USER_ID_KEPT + 1] = {};
    while (streamPosition(s) < end) {
        int setLength = 0;
        if (enter(s, BER_SET, &setLength) < 0) return -1;
        const int setEnd = streamPosition(s) + setLength;
        while (streamPosition(s) < setEnd) {
            int attributeLength = 0;
            if (enter(s, BER_SEQUENCE, &attributeLength) < 0) return -1;
            const int attributeEnd = streamPosition(s) + attributeLength;
            std::uint8_t identifier[16];
            const int n = readIdentifier(s, identifier, sizeof identifier);
            if (n < 0) return -1;
            int which = sameIdentifier(identifier, n, commonName, 3)         ? 0
                        : sameIdentifier(identifier, n, unitName, 3)         ? 1
                        : sameIdentifier(identifier, n, organisationName, 3) ? 2
                                                                             : -1;
            if (which >= 0) {
                const int tag = readByte(s);
                int valueLength = 0;
                if (tag < 0 || readLength(s, &valueLength) < 0 ||
                    valueLength > streamRemaining(s) ||
                    !stringToUtf8(tag, readPointer(s), valueLength, found[which],
                                  ENTRY_USER_ID_KEPT))
                    return -1;
            }
            if (skip(s, attributeEnd - streamPosition(s)) < 0) return -1;
        }
        if (streamPosition(s) != setEnd) return -1;
    }
    if (streamPosition(s) != end) return -1;
    const char* label = found[0][0] != 0 ? found[0] : found[1][0] != 0 ? found[1] : found[2];
    std::memcpy(out, label, std::strlen(label) + 1);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Certificates

// A certificate's subject label and RSA public key. The name is needed only for a request by
// name; by key identifier a name that does not parse leaves the label empty.
int readCertificate(ByteStream* s, bool needName, EntryKey* key) {
    int length = 0;
    if (enter(s, BER_SEQUENCE, &length) < 0 || enter(s, BER_SEQUENCE, &length) < 0)
        return STATUS_BAD_DATA;
    if (checkContextTag(s, 0, true) > 0) {
        int version = -1;
        if (readLength(s, &length) < 0 || readSmallInteger(s, &version, true) < 0)
            return STATUS_BAD_DATA;
        if (version < 0 || version > 2) return STATUS_BAD_DATA;
    }
    if (enter(s, BER_INTEGER, &length) < 0 || skip(s, length) < 0) return STATUS_BAD_DATA;
    std::uint8_t identifier[32];
    if (readAlgorithm(s, identifier, sizeof identifier) < 0) return STATUS_BAD_DATA; // any
    if (enter(s, BER_SEQUENCE, &length) < 0 || skip(s, length) < 0) return STATUS_BAD_DATA;
    if (enter(s, BER_SEQUENCE, &length) < 0) return STATUS_BAD_DATA; // validity, not checked
    const int validityEnd = streamPosition(s) + length;
    for (int i = 0; i < 2; ++i) {
        const int tag = readByte(s);
        int timeLength = 0;
        if ((tag != BER_UTCTIME && tag != 0x18) || readLength(s, &timeLength) < 0 ||
            skip(s, timeLength) < 0)
            return STATUS_BAD_DATA;
    }
    if (streamPosition(s) != validityEnd) return STATUS_BAD_DATA;
    if (enter(s, BER_SEQUENCE, &length) < 0) return STATUS_BAD_DATA; // subject
    const int subjectEnd = streamPosition(s) + length;
    ByteStream name;
    if (openMemoryReadStream(&name, readPointer(s), length) == STREAM_OK) {
        const int parsed = readName(&name, length, key->label);
        (void)detachStream(&name);
        if (parsed < 0) {
            key->label[0] = '\0';
            if (needName) return STATUS_BAD_DATA;
        }
    }
    if (skip(s, subjectEnd - streamPosition(s)) < 0) return STATUS_BAD_DATA;
    return readPublicKeyInfo(s, key);
}

// ---------------------------------------------------------------------------------------------
// Encrypted keys

// The "private-key" file: SEQUENCE { OCTET STRING "private-key"..., SEQUENCE { { rc4 }, OCTET
// STRING encrypted } }, the key under RC4 with the MD5 of the pass phrase.
int readRc4KeyFile(ByteStream* s, const KeyRequest* request, EntryKey* key) {
    int length = 0;
    if (enter(s, BER_SEQUENCE, &length) < 0 || enter(s, BER_OCTETSTRING, &length) < 0 ||
        skip(s, length) < 0 || enter(s, BER_SEQUENCE, &length) < 0)
        return STATUS_BAD_DATA;
    std::uint8_t identifier[16];
    const int n = readAlgorithm(s, identifier, sizeof identifier);
    if (n < static_cast<int>(sizeof rc4Identifier) ||
        std::memcmp(identifier, rc4Identifier, sizeof rc4Identifier) != 0)
        return STATUS_BAD_DATA;
    int encrypted = 0;
    if (enter(s, BER_OCTETSTRING, &encrypted) < 0 || encrypted > MAX_ENCRYPTED_KEY)
        return STATUS_BAD_DATA;
    void* plain = heapAlloc(static_cast<std::size_t>(encrypted) + 1);
    if (plain == nullptr) return STATUS_NO_MEMORY;
    int status = readBytes(s, plain, encrypted) < 0 ? STATUS_BAD_DATA : STATUS_OK;
    if (status == STATUS_OK) {
        Wiped<16> rc4Key;
        int rc4 = 0;
        status = passPhraseDigest(request->passPhrase, request->passPhraseLength, rc4Key.bytes);
        if (status == STATUS_OK)
            status = cryptCreateContextEx(&rc4, ALGO_RC4, MODE_STREAM, ARG_NO_PARAMETER);
        if (status == STATUS_OK) {
            status = cryptLoadContext(rc4, rc4Key.bytes, 16);
            if (status == STATUS_OK && encrypted > 0) status = cryptDecrypt(rc4, plain, encrypted);
            (void)cryptDestroyContext(rc4);
        }
    }
    // A wrong pass phrase decrypts to noise: a SEQUENCE of 128..8192 bytes starting with the
    // INTEGER 0 is what a right one gives.
    const auto* bytes = static_cast<const std::uint8_t*>(plain);
    if (status == STATUS_OK) {
        ByteStream p;
        int content = 0, version = -1;
        bool plausible = openMemoryReadStream(&p, bytes, encrypted) == STREAM_OK &&
                         readByte(&p) == BER_SEQUENCE && readLength(&p, &content) >= 0 &&
                         content >= 128 && content <= 8192 &&
                         readSmallInteger(&p, &version, true) >= 0 && version == 0;
        const bool pkcs8 = plausible && peekTag(&p) == BER_SEQUENCE;
        (void)detachStream(&p);
        if (!plausible)
            status = STATUS_WRONG_KEY;
        else if (int r = readPrivateKeyBytes(bytes, encrypted, pkcs8, key); r != STATUS_OK)
            status = r == NOT_RSA ? NOT_RSA : STATUS_BAD_DATA;
    }
    clearFree(&plain, static_cast<std::size_t>(encrypted) + 1);
    return status;
}

// An encrypted PKCS #8 key or encrypted PEM key, decrypted by libcrypto. Without the right pass
// phrase STATUS_WRONG_KEY; so is a decryption that gives no key (a wrong pass phrase can pass
// the padding check by chance).
int readEncryptedKey(const std::uint8_t* bytes, int size, Kind kind, const KeyRequest* request,
                     EntryKey* key) {
    if (request->passPhrase == nullptr) return STATUS_WRONG_KEY;
    std::uint8_t* plain = nullptr;
    int plainLength = 0;
    int status;
    if (kind == Kind::encryptedKeyInfo) {
        status = decryptPkcs8(bytes, size, request->passPhrase, request->passPhraseLength, &plain,
                              &plainLength);
    } else {
        ByteStream s;
        int length = 0, dekLength = 0, cipherLength = 0;
        status = STATUS_BAD_DATA;
        char dekInfo[160];
        if (openMemoryReadStream(&s, bytes, size) == STREAM_OK &&
            enter(&s, KEYFILE_ENCRYPTED_PEM_TAG, &length) >= 0 &&
            enter(&s, BER_OCTETSTRING, &dekLength) >= 0 &&
            dekLength < static_cast<int>(sizeof dekInfo) &&
            readBytes(&s, dekInfo, dekLength) >= 0 &&
            enter(&s, BER_OCTETSTRING, &cipherLength) >= 0) {
            dekInfo[dekLength] = '\0';
            status = decryptPemKey(dekInfo, readPointer(&s), cipherLength, request->passPhrase,
                                   request->passPhraseLength, &plain, &plainLength);
        }
        (void)detachStream(&s);
    }
    if (status < 0) return status;
    const int r = readPrivateKeyBytes(plain, plainLength, kind == Kind::encryptedKeyInfo, key);
    releaseDecryptedKey(&plain, plainLength);
    if (r == NOT_RSA) return NOT_RSA;
    return r == STATUS_OK ? STATUS_OK : STATUS_WRONG_KEY;
}

// An OpenSSH entry through keysets/openssh.cpp: a private key (or its clear public part, for a
// public request) or an authorized_keys line, with its comment as the label.
int readOpensshEntry(const std::uint8_t* bytes, int size, Kind kind, const KeyRequest* request,
                     EntryKey* key) {
    ByteStream s;
    int length = 0;
    if (openMemoryReadStream(&s, bytes, size) != STREAM_OK) return STATUS_ERROR;
    const int tag = kind == Kind::opensshPrivate ? KEYFILE_OPENSSH_TAG : KEYFILE_OPENSSH_PUBLIC_TAG;
    int status = enter(&s, tag, &length) < 0 ? STATUS_BAD_DATA : STATUS_OK;
    SshKey* ssh = nullptr;
    if (status == STATUS_OK) status = secureAllocT(&ssh);
    if (status == STATUS_OK && kind == Kind::opensshPrivate) {
        status = readOpensshPrivateKey(readPointer(&s), static_cast<std::size_t>(length),
                                       request->passPhrase, request->passPhraseLength,
                                       request->publicOnly != 0, ssh);
    } else if (status == STATUS_OK) {
        int blob = 0, comment = 0;
        status = STATUS_BAD_DATA;
        if (enter(&s, BER_OCTETSTRING, &blob) >= 0) {
            const std::uint8_t* blobBytes = readPointer(&s);
            if (skip(&s, blob) >= 0 && enter(&s, BER_OCTETSTRING, &comment) >= 0) {
                status = readSshPublicKey(blobBytes, static_cast<std::size_t>(blob), ssh);
                const int kept = comment < ENTRY_USER_ID_KEPT ? comment : ENTRY_USER_ID_KEPT;
                if (status == STATUS_OK && readBytes(&s, ssh->comment, kept) < 0)
                    status = STATUS_BAD_DATA;
            }
        }
    }
    (void)detachStream(&s);
    if (status == STATUS_OK) {
        std::memcpy(&key->components, &ssh->components, sizeof key->components);
        std::snprintf(key->label, sizeof key->label, "%s", ssh->comment);
        key->algorithm = ssh->algorithm == ALGO_RSA ? 0 : ssh->algorithm;
        key->hasPrivate = ssh->hasPrivate;
    }
    if (ssh != nullptr) secureFreeT(&ssh);
    if (status == STATUS_UNSUPPORTED_KEY) {
        std::snprintf(key->algorithmName, sizeof key->algorithmName, "OpenSSH");
        return NOT_RSA;
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// One request

constexpr int SKIP_ENTRY = -1000;

bool isPrivateKind(Kind k) {
    return k == Kind::privateKeyInfo || k == Kind::rsaPrivateKey || k == Kind::encryptedKeyInfo ||
           k == Kind::encryptedPem || k == Kind::rc4KeyFile || k == Kind::opensshPrivate;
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
    const bool curve = key->algorithm != 0;
    const bool rsa = key->algorithmName[0] == '\0' && !curve;
    d->entry.algorithm = curve ? key->algorithm : rsa ? ALGO_RSA : ALGO_NONE;
    const char* name = curve ? (key->algorithm == ALGO_ED25519 ? "Ed25519" : "X25519")
                       : rsa ? "RSA"
                             : key->algorithmName;
    std::snprintf(d->entry.algorithmName, sizeof d->entry.algorithmName, "%s", name);
    d->entry.keySizeBits = curve ? 255 : rsa ? key->components.components[0].bitLength : 0;
    if (key->label[0] != '\0') addEntryUserId(d, key->label);
}

// A context for the key in hand, labelled with the entry's name when it has one.
int makeContext(EntryKey* key, bool publicOnly, int* context) {
    key->components.componentsFormat = 0;
    key->components.isPublicKey = publicOnly || !key->hasPrivate ? 1 : 0;
    return loadKeysetKey(key->algorithm != 0 ? key->algorithm : ALGO_RSA, &key->components,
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
    if (r == NOT_RSA) {
        if (walk) {
            recordEntry(k, kind, key);
            return STATUS_UNSUPPORTED_KEY;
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
        const int computed = computeKeyId(key->algorithm != 0 ? key->algorithm : ALGO_RSA, keyId,
                                          &keyIdLength, &key->components);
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
    if (r != STATUS_OK && r != NOT_RSA) return r;
    *length = total;
    return STATUS_OK;
}
