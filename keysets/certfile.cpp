// keysets/certfile.cpp: the certificate and private-key file reader.
//
// The element a request reads (the certificate, or the private-key file's outer SEQUENCE) is
// taken into memory first and parsed there, so no parse can run past what the file holds; the
// file is then left just after the last byte the parse used.
#include "encoding/encoding.h"
#include "hashes/hashes.h"
#include "keysets.h"
#include "pkc/pkc.h"

#include <cstring>

namespace {

constexpr long MAX_ELEMENT = 1L << 20; // what a request takes into memory at most
constexpr int MAX_ENCRYPTED_KEY = 8192;
constexpr int COMMON_NAME_KEPT = 64;
constexpr int PRINTABLE_STRING = 0x13;

constexpr std::uint8_t pkcs1Arc[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};
constexpr std::uint8_t rc4Identifier[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x04};
constexpr std::uint8_t rsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::uint8_t commonName[] = {0x55, 0x04, 0x03};
constexpr char privateKeyLabel[] = "private-key"; // 11 bytes, no terminator compared

// ---------------------------------------------------------------------------------------------
// The element in memory

// An element's DER header read from a file; false at the end of the file or for a length form
// this reader does not take (indefinite, more than four bytes).
bool readFileHeader(std::FILE* f, int* tag, long* length, long* headerBytes) {
    *tag = std::fgetc(f);
    int first = std::fgetc(f);
    if (*tag == EOF || first == EOF) return false;
    *headerBytes = 2;
    if (first < 0x80) {
        *length = first;
        return true;
    }
    int count = first & 0x7F;
    if (count == 0 || count > 4) return false;
    long value = 0;
    for (int i = 0; i < count; ++i) {
        int c = std::fgetc(f);
        if (c == EOF) return false;
        value = (value << 8) | c;
    }
    *headerBytes += count;
    *length = value;
    return true;
}

// The element at the file's position, header included, in a heap block wiped on release. A
// content beyond MAX_ELEMENT, or beyond the end of the file, is simply not there for the parse.
struct Element {
    void* block = nullptr;
    std::size_t capacity = 0;
    int size = 0;
    long start = 0;
    Element() = default;
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    ~Element() { clearFree(&block, capacity); }
    std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(block); }
};

int takeElement(std::FILE* f, Element* e) {
    e->start = std::ftell(f);
    int tag = 0;
    long length = 0, headerBytes = 0;
    if (!readFileHeader(f, &tag, &length, &headerBytes)) return STATUS_BAD_DATA;
    e->capacity =
        static_cast<std::size_t>(headerBytes + (length > MAX_ELEMENT ? MAX_ELEMENT : length));
    e->block = heapAlloc(e->capacity);
    if (e->block == nullptr) {
        e->capacity = 0;
        return STATUS_NO_MEMORY;
    }
    if (std::fseek(f, e->start, SEEK_SET) != 0) return STATUS_BAD_DATA;
    e->size = static_cast<int>(std::fread(e->block, 1, e->capacity, f));
    return STATUS_OK;
}

// Leave the file just after what the parse used.
void leaveFileAfter(std::FILE* f, const Element& e, const ByteStream* s) {
    std::clearerr(f);
    (void)std::fseek(f, e.start + streamPosition(s), SEEK_SET);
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

// An OBJECT IDENTIFIER matches a stored one when its content begins with the stored bytes.
bool identifierMatches(const std::uint8_t* element, int contentLength, const std::uint8_t* stored,
                       int storedLength) {
    return contentLength >= storedLength &&
           std::memcmp(element + 2, stored, static_cast<std::size_t>(storedLength)) == 0;
}

// The common name of a subject name's content: the last commonName attribute, which must be a
// PrintableString (at most 64 bytes kept). Other attributes are passed over.
int readCommonName(ByteStream* s, int nameLength, char* out) {
    const int end = streamPosition(s) + nameLength;
    out[0] = '\0';
    while (streamPosition(s) < end) {
        int setLength = 0;
        if (enter(s, BER_SET, &setLength) < 0) return -1;
        const int setEnd = streamPosition(s) + setLength;
        while (streamPosition(s) < setEnd) {
            int attributeLength = 0;
            if (enter(s, BER_SEQUENCE, &attributeLength) < 0) return -1;
            const int attributeEnd = streamPosition(s) + attributeLength;
            std::uint8_t identifier[20];
            int identifierLength = 0;
            if (readRawElement(s, identifier, &identifierLength, sizeof identifier,
                               BER_OBJECT_IDENTIFIER) < 0)
                return -1;
            if (identifierLength == 3 &&
                identifierMatches(identifier, identifierLength, commonName, 3)) {
                int valueLength = 0;
                if (enter(s, PRINTABLE_STRING, &valueLength) < 0) return -1;
                int kept = valueLength < COMMON_NAME_KEPT ? valueLength : COMMON_NAME_KEPT;
                if (readBytes(s, out, kept) < 0 || skip(s, valueLength - kept) < 0) return -1;
                out[kept] = '\0';
            }
            if (skip(s, attributeEnd - streamPosition(s)) < 0) return -1;
        }
        if (streamPosition(s) != setEnd) return -1;
    }
    return streamPosition(s) == end ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Certificates

struct CertificateFields {
    char commonName[COMMON_NAME_KEPT + 1];
    bool hasCommonName;
};

// Fields 1 to 7 of a certificate, leaving the stream at the subject public key.
int readCertificateHead(ByteStream* s, const KeyRequest* request, CertificateFields* fields) {
    int length = 0;
    if (enter(s, BER_SEQUENCE, &length) < 0 || enter(s, BER_SEQUENCE, &length) < 0) return -1;
    if (checkContextTag(s, 0, true) > 0) {
        int version = -1;
        if (readLength(s, &length) < 0 || readSmallInteger(s, &version, true) < 0) return -1;
        if (version < 0 || version > 2) return -1;
    }
    if (enter(s, BER_INTEGER, &length) < 0 || skip(s, length) < 0) return -1; // serial number
    if (enter(s, BER_SEQUENCE, &length) < 0) return -1;
    const int algorithmEnd = streamPosition(s) + length;
    std::uint8_t identifier[24];
    int identifierLength = 0;
    if (readRawElement(s, identifier, &identifierLength, sizeof identifier, BER_OBJECT_IDENTIFIER) <
            0 ||
        !identifierMatches(identifier, identifierLength, pkcs1Arc, sizeof pkcs1Arc))
        return -1;
    if (skip(s, algorithmEnd - streamPosition(s)) < 0) return -1;              // parameters
    if (enter(s, BER_SEQUENCE, &length) < 0 || skip(s, length) < 0) return -1; // issuer
    if (enter(s, BER_SEQUENCE, &length) < 0) return -1;
    const int validityEnd = streamPosition(s) + length;
    for (int i = 0; i < 2; ++i) {
        std::time_t when = 0;
        if (readUTCTime(s, &when, true) < 0) return -1;
    }
    if (streamPosition(s) != validityEnd) return -1;
    if (enter(s, BER_SEQUENCE, &length) < 0) return -1; // subject
    if (!request->byKeyId) {
        if (readCommonName(s, length, fields->commonName) < 0) return -1;
        fields->hasCommonName = true;
        return 0;
    }
    // By key identifier the name is not needed: a name that does not parse leaves no label.
    const int subjectEnd = streamPosition(s) + length;
    ByteStream name;
    if (openMemoryReadStream(&name, readPointer(s), length) == STREAM_OK) {
        fields->hasCommonName =
            readCommonName(&name, length, fields->commonName) == 0 && fields->commonName[0] != '\0';
        (void)detachStream(&name);
    }
    return skip(s, subjectEnd - streamPosition(s));
}

int readCertificate(std::FILE* f, const KeyRequest* request, int* context) {
    Element e;
    if (int status = takeElement(f, &e); status < 0) return status;
    ByteStream s;
    if (openMemoryReadStream(&s, e.bytes(), e.size) != STREAM_OK) return STATUS_ERROR;
    CertificateFields fields = {};
    if (readCertificateHead(&s, request, &fields) < 0) {
        leaveFileAfter(f, e, &s);
        (void)detachStream(&s);
        return STATUS_BAD_DATA;
    }
    if (!request->byKeyId && !isAnyKeyRequest(request) &&
        !keyNameMatches(fields.commonName, request->name, request->nameLength)) {
        leaveFileAfter(f, e, &s);
        (void)detachStream(&s);
        return STATUS_NOT_FOUND;
    }
    PublicKeyReadResult key = {};
    int read = readPublicKey(&s, &key);
    leaveFileAfter(f, e, &s);
    (void)detachStream(&s);
    if (read < 0) return read;

    int status = STATUS_OK;
    if (request->byKeyId) {
        std::uint8_t keyId[80];
        int keyIdLength = 0;
        if (computeKeyId(key.algorithm, keyId, &keyIdLength, key.components) != STATUS_OK ||
            keyIdLength != request->nameLength ||
            std::memcmp(keyId, request->name, static_cast<std::size_t>(keyIdLength)) != 0)
            status = STATUS_NOT_FOUND;
    }
    int handle = 0;
    if (status == STATUS_OK)
        status = cryptCreateContextEx(&handle, key.algorithm, MODE_PKC, ARG_NO_PARAMETER);
    if (status == STATUS_OK) {
        status = cryptLoadContext(handle, key.components, ARG_NONE);
        if (status < 0) (void)cryptDestroyContext(handle);
        if (status == STATUS_BAD_ARG2) status = STATUS_BAD_DATA; // the key itself is refused
    }
    destroyPublicKeyReadResult(&key);
    if (status < 0) return status;
    if (fields.hasCommonName)
        if (status = setContextLabel(handle, fields.commonName); status < 0) return status;
    *context = handle;
    return STATUS_OK;
}

// ---------------------------------------------------------------------------------------------
// Private-key files

// Fields 1 to 3, leaving the stream at the encrypted bytes, whose count goes to *length.
int readPrivateKeyHead(ByteStream* s, int* encryptedLength) {
    int length = 0;
    if (enter(s, BER_SEQUENCE, &length) < 0 || enter(s, BER_OCTETSTRING, &length) < 0) return -1;
    char label[sizeof privateKeyLabel - 1];
    if (length < static_cast<int>(sizeof label) || readBytes(s, label, sizeof label) < 0 ||
        std::memcmp(label, privateKeyLabel, sizeof label) != 0 ||
        skip(s, length - static_cast<int>(sizeof label)) < 0)
        return -1;
    if (enter(s, BER_SEQUENCE, &length) < 0 || enter(s, BER_SEQUENCE, &length) < 0) return -1;
    const int algorithmEnd = streamPosition(s) + length;
    std::uint8_t identifier[24];
    int identifierLength = 0;
    if (readRawElement(s, identifier, &identifierLength, sizeof identifier, BER_OBJECT_IDENTIFIER) <
            0 ||
        !identifierMatches(identifier, identifierLength, rc4Identifier, sizeof rc4Identifier) ||
        skip(s, algorithmEnd - streamPosition(s)) < 0)
        return -1;
    if (enter(s, BER_OCTETSTRING, encryptedLength) < 0 || *encryptedLength > MAX_ENCRYPTED_KEY)
        return -1;
    return 0;
}

// The plausibility check on the decrypted bytes: a SEQUENCE of 128..8192 content bytes whose
// first element is the INTEGER 0.
bool plausiblePrivateKey(const std::uint8_t* plain, int length) {
    ByteStream s;
    if (openMemoryReadStream(&s, plain, length) != STREAM_OK) return false;
    int content = 0, version = -1;
    bool ok = readByte(&s) == BER_SEQUENCE && readLength(&s, &content) >= 0 && content >= 128 &&
              content <= 8192 && readSmallInteger(&s, &version, true) >= 0 && version == 0;
    (void)detachStream(&s);
    return ok;
}

// One INTEGER into a component, without leading zero bytes; negative or over 4096 bits fails.
int readComponent(ByteStream* s, PkcComponent* out) {
    int length = 0;
    if (enter(s, BER_INTEGER, &length) < 0 || length == 0) return -1;
    const std::uint8_t* p = readPointer(s);
    if ((p[0] & 0x80) != 0) return -1;
    int skipped = 0;
    while (skipped < length - 1 && p[skipped] == 0) ++skipped;
    const int bytes = length - skipped;
    if (bytes > 512 || skip(s, skipped) < 0 || readBytes(s, out->value, bytes) < 0) return -1;
    int top = out->value[0], bits = 8 * bytes;
    for (int mask = 0x80; mask > 0 && (top & mask) == 0; mask >>= 1) --bits;
    out->bitLength = bits;
    return 0;
}

// RSAPrivateKey { 0, n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p } into the record's
// roles, p and q exchanged so that u = p^-1 mod q holds for the record's p and q.
int readRsaPrivateKey(ByteStream* s, PkcComponents* components) {
    int length = 0, version = -1;
    if (enter(s, BER_SEQUENCE, &length) < 0 || readSmallInteger(s, &version, true) < 0 ||
        version != 0)
        return -1;
    constexpr int roles[] = {0, 1, 2, 4, 3, 7, 6, 5}; // n e d q p e2 e1 u, in file order
    for (int role : roles)
        if (readComponent(s, &components->components[role]) < 0) return -1;
    return 0;
}

// The decrypted key, as a PKCS #8 PrivateKeyInfo holding an RSA key or as a bare RSAPrivateKey.
int decodePrivateKey(const std::uint8_t* plain, int length, PkcComponents* components) {
    ByteStream s;
    if (openMemoryReadStream(&s, plain, length) != STREAM_OK) return -1;
    int result = -1, content = 0, version = -1;
    if (readByte(&s) == BER_SEQUENCE && readLength(&s, &content) >= 0 &&
        readSmallInteger(&s, &version, true) >= 0) {
        const int next = readByte(&s);
        (void)unreadByte(&s);
        if (next ==
            BER_SEQUENCE) { // PrivateKeyInfo: the algorithm, then the key in an OCTET STRING
            std::uint8_t identifier[24];
            int algorithmLength = 0, identifierLength = 0, keyLength = 0;
            if (enter(&s, BER_SEQUENCE, &algorithmLength) >= 0) {
                const int algorithmEnd = streamPosition(&s) + algorithmLength;
                if (readRawElement(&s, identifier, &identifierLength, sizeof identifier,
                                   BER_OBJECT_IDENTIFIER) >= 0 &&
                    identifierLength == sizeof rsaEncryption &&
                    identifierMatches(identifier, identifierLength, rsaEncryption,
                                      sizeof rsaEncryption) &&
                    skip(&s, algorithmEnd - streamPosition(&s)) >= 0 &&
                    enter(&s, BER_OCTETSTRING, &keyLength) >= 0)
                    result = readRsaPrivateKey(&s, components);
            }
        } else { // RSAPrivateKey itself: start again from its SEQUENCE
            (void)detachStream(&s);
            if (openMemoryReadStream(&s, plain, length) != STREAM_OK) return -1;
            result = readRsaPrivateKey(&s, components);
        }
    }
    (void)detachStream(&s);
    return result;
}

int readPrivateKeyFile(std::FILE* f, const KeyRequest* request, int* context) {
    Element e;
    if (int status = takeElement(f, &e); status < 0) return status;
    ByteStream s;
    if (openMemoryReadStream(&s, e.bytes(), e.size) != STREAM_OK) return STATUS_ERROR;
    int length = 0;
    int status = readPrivateKeyHead(&s, &length) < 0 || length > streamRemaining(&s)
                     ? STATUS_BAD_DATA
                     : STATUS_OK;
    void* plain = nullptr;
    if (status == STATUS_OK) {
        plain = heapAlloc(static_cast<std::size_t>(length) + 1);
        if (plain == nullptr) status = STATUS_NO_MEMORY;
    }
    if (status == STATUS_OK && readBytes(&s, plain, length) < 0) status = STATUS_BAD_DATA;
    leaveFileAfter(f, e, &s);
    (void)detachStream(&s);

    if (status == STATUS_OK) {
        Wiped<16> key;
        int rc4 = 0;
        status = passPhraseDigest(request->passPhrase, request->passPhraseLength, key.bytes);
        if (status == STATUS_OK)
            status = cryptCreateContextEx(&rc4, ALGO_RC4, MODE_STREAM, ARG_NO_PARAMETER);
        if (status == STATUS_OK) {
            status = cryptLoadContext(rc4, key.bytes, 16);
            if (status == STATUS_OK && length > 0) status = cryptDecrypt(rc4, plain, length);
            (void)cryptDestroyContext(rc4);
        }
    }
    const auto* bytes = static_cast<const std::uint8_t*>(plain);
    if (status == STATUS_OK && !plausiblePrivateKey(bytes, length)) status = STATUS_WRONG_KEY;

    SecureBox<PkcComponents> components;
    if (status == STATUS_OK && SecureBox<PkcComponents>::make(components) < 0)
        status = STATUS_NO_MEMORY;
    if (status == STATUS_OK && decodePrivateKey(bytes, length, components.get()) < 0)
        status = STATUS_BAD_DATA;
    clearFree(&plain, static_cast<std::size_t>(length) + 1);
    if (status < 0) return status;

    int handle = 0;
    if (status = cryptCreateContextEx(&handle, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER); status < 0)
        return status;
    components->componentsFormat = 0;
    components->isPublicKey = 0;
    if (status = cryptLoadContext(handle, components.get(), ARG_NONE); status < 0) {
        (void)cryptDestroyContext(handle);
        return status == STATUS_BAD_ARG2 ? STATUS_BAD_DATA : status;
    }
    *context = handle;
    return STATUS_OK;
}

} // namespace

int examineCertificateFile(std::FILE* f) noexcept {
    int format = KEYSET_FORMAT_UNUSABLE;
    std::rewind(f);
    int tag = 0;
    long length = 0, headerBytes = 0;
    if (readFileHeader(f, &tag, &length, &headerBytes) && tag == BER_SEQUENCE) {
        int inner = std::fgetc(f);
        if (inner == BER_SEQUENCE) {
            format = KEYSET_FORMAT_PUBLIC;
        } else if (inner == BER_OCTETSTRING) {
            std::ungetc(inner, f);
            char label[sizeof privateKeyLabel - 1];
            if (readFileHeader(f, &tag, &length, &headerBytes) &&
                length >= static_cast<long>(sizeof label) &&
                std::fread(label, 1, sizeof label, f) == sizeof label &&
                std::memcmp(label, privateKeyLabel, sizeof label) == 0)
                format = KEYSET_FORMAT_PRIVATE;
        }
    }
    std::clearerr(f);
    std::rewind(f);
    return format;
}

int readCertificateFileKey(KeysetRecord* keyset, const KeyRequest* request, int* context) noexcept {
    if (request->publicOnly) return readCertificate(keyset->file, request, context);
    return readPrivateKeyFile(keyset->file, request, context);
}
