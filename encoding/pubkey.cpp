// encoding/pubkey.cpp: public-key encodings, the key identifier, the reader of identified public
// keys, and hash records.
#include "encoding/encoding.h"
#include "hashes/hashes.h"
#include "pkc/pkc.h"

#include <climits>
#include <cstdlib>

namespace {

constexpr int componentCapacity = WIDE_COMPONENT_BYTES;

// Complete identifier elements (tag, length, content).
constexpr std::uint8_t dhIdentifier[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                         0xF7, 0x0D, 0x01, 0x03, 0x01}; // PKCS #3 dhKeyAgreement
constexpr std::uint8_t rsaIdentifier[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                          0xF7, 0x0D, 0x01, 0x01, 0x01}; // PKCS #1 rsaEncryption
constexpr std::uint8_t ecIdentifier[] = {0x06, 0x07, 0x2A, 0x86, 0x48,
                                         0xCE, 0x3D, 0x02, 0x01}; // X9.62 id-ecPublicKey
constexpr std::uint8_t dsaIdentifier[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x0C}; // OIW DSA

struct KnownAlgorithm {
    int algorithm;
    const std::uint8_t* identifier;
    int identifierLength;
    int componentCount;
    int components[3]; // record slots of the public INTEGERs, in order
};
constexpr KnownAlgorithm knownAlgorithms[] = {
    {ALGO_DH, dhIdentifier, sizeof dhIdentifier, 2, {0, 1, 0}},
    {ALGO_RSA, rsaIdentifier, sizeof rsaIdentifier, 2, {0, 1, 0}},
    {ALGO_DSA, dsaIdentifier, sizeof dsaIdentifier, 3, {0, 1, 3}},
    // The curve (256 or 384) and the point: the key identifier's input.
    {ALGO_ECDSA, ecIdentifier, sizeof ecIdentifier, 3, {0, 1, 2}},
    {ALGO_ECDH, ecIdentifier, sizeof ecIdentifier, 3, {0, 1, 2}},
};

const KnownAlgorithm* findAlgorithm(int algorithm) {
    for (const KnownAlgorithm& k : knownAlgorithms)
        if (k.algorithm == algorithm) return &k;
    return nullptr;
}

// The bytes of a component's value in use: never more than its field holds.
template <class Component> int componentBytes(const Component& c) {
    constexpr int capacity = static_cast<int>(sizeof c.value);
    if (c.bitLength <= 0) return 0;
    const int bytes = (c.bitLength + 7) / 8;
    return bytes < capacity ? bytes : capacity;
}

int sizeofVariant(const HashInfo* record) {
    return record->variantFlag != 0 && record->algorithm == ALGO_SHA ? 2 + sizeofBoolean() : 0;
}

int hashInfoContentLength(const HashInfo* record) {
    return sizeofSmallInteger(record->algorithm) + sizeofVariant(record) +
           sizeofObject(record->hashLength);
}

int badData(ByteStream* stream) {
    if (stream->status == 0) stream->status = STREAM_BAD_DATA;
    return STATUS_BAD_DATA;
}

// Reads an expected tag byte and a length; returns the bytes read or STATUS_BAD_DATA.
int readHeader(ByteStream* stream, int expectedTag, int* length) {
    *length = 0;
    if (readByte(stream) != expectedTag) return badData(stream);
    const int lengthBytes = readLength(stream, length);
    if (lengthBytes < 0) return badData(stream);
    return 1 + lengthBytes;
}

// One INTEGER into a component: leading zero bytes (a sign byte above all) are dropped and the
// bit length is the number's, so a key read here has the size and identifier it has elsewhere.
int readComponent(ByteStream* stream, WideComponent* component) {
    Wiped<componentCapacity + 8> scratch;
    int count = 0;
    const int bytes =
        readIntegerBytes(stream, scratch.bytes, &count, static_cast<int>(sizeof scratch.bytes));
    if (bytes < 0) return badData(stream);
    int skip = 0;
    while (skip < count && scratch.bytes[skip] == 0) ++skip;
    const int kept = count - skip;
    // A number longer than a component holds is refused, never kept cut short: so is any that
    // filled the scratch buffer, whose last bytes may have been left unread.
    if (count == static_cast<int>(sizeof scratch.bytes) || kept > componentCapacity)
        return badData(stream);
    std::memcpy(component->value, scratch.bytes + skip, static_cast<std::size_t>(kept));
    int bits = 0;
    if (kept > 0) {
        bits = 8 * (kept - 1);
        for (unsigned top = component->value[0]; top != 0; top >>= 1) ++bits;
    }
    component->bitLength = bits;
    return bytes;
}

template <class Record>
int writePublicKeyOf(ByteStream* stream, int algorithm, const Record* components) {
    const KnownAlgorithm* known = findAlgorithm(algorithm);
    if (known == nullptr) return STREAM_BAD_PARAM;
    int content = 0;
    for (int i = 0; i < known->componentCount; ++i)
        content += sizeofObject(componentBytes(components->components[known->components[i]]));
    writeByte(stream, BER_SEQUENCE);
    writeLength(stream, content);
    for (int i = 0; i < known->componentCount; ++i) {
        const auto& c = components->components[known->components[i]];
        const int n = componentBytes(c);
        if (components->componentsFormat == 1) {
            Wiped<componentCapacity> reversed;
            for (int j = 0; j < n; ++j) reversed.bytes[j] = c.value[n - 1 - j];
            writeIntegerBytes(stream, reversed.bytes, n, DEFAULT_TAG);
        } else {
            writeIntegerBytes(stream, c.value, n, DEFAULT_TAG);
        }
    }
    return streamStatus(stream);
}

// The public components of a record big-endian and without leading zero bytes, bit lengths
// taken from the numbers: the form a key identifier is computed over.
template <class Record>
void normalisePublic(const KnownAlgorithm* known, const Record* in, WideComponents* out) {
    std::memset(out, 0, sizeof *out);
    out->isPublicKey = 1;
    for (int i = 0; i < known->componentCount; ++i) {
        const auto& c = in->components[known->components[i]];
        WideComponent& n = out->components[known->components[i]];
        const int bytes = componentBytes(c);
        const bool littleEndian = in->componentsFormat == 1;
        auto byte = [&](int j) { return littleEndian ? c.value[bytes - 1 - j] : c.value[j]; };
        int skip = 0;
        while (skip < bytes && byte(skip) == 0) ++skip;
        const int kept = bytes - skip;
        for (int j = 0; j < kept; ++j) n.value[j] = byte(skip + j);
        int bits = kept > 0 ? 8 * (kept - 1) : 0;
        if (kept > 0)
            for (unsigned top = n.value[0]; top != 0; top >>= 1) ++bits;
        n.bitLength = bits;
    }
}

// Computed over the normalised public components, so one key has one identifier whatever byte
// order or leading zero bytes the record it came in had; the caller's record is only read.
template <class Record>
int computeKeyIdOf(int algorithm, std::uint8_t* keyId, int* keyIdLength, const Record* components) {
    HashFunction sha = nullptr;
    int outputSize = 0;
    if (!getHashParameters(ALGO_SHA, &sha, nullptr, &outputSize, nullptr) || outputSize != 20)
        return STATUS_ERROR;
    Wiped<64> hash;
    ByteStream stream;
    if (algorithm == ALGO_X25519 || algorithm == ALGO_ED25519) {
        // The 32-byte public value is the key's one encoding.
        if (components->components[0].bitLength != 256) return STATUS_ERROR;
        sha(nullptr, hash.bytes, components->components[0].value, 32, HASH_ALL);
    } else {
        const KnownAlgorithm* known = findAlgorithm(algorithm);
        if (known == nullptr) return STATUS_ERROR;
        WideComponents normalised; // public numbers: the stack will do
        normalisePublic(known, components, &normalised);
        // Three INTEGERs of at most a component's size, with their headers and the SEQUENCE's.
        Wiped<3 * (componentCapacity + 5) + 6> encoding;
        if (openMemoryWriteStream(&stream, encoding.bytes, sizeof encoding.bytes) != STREAM_OK)
            return STATUS_ERROR;
        const int written = writePublicKeyOf(&stream, algorithm, &normalised);
        const int length = streamPosition(&stream);
        if (written == STREAM_OK) sha(nullptr, hash.bytes, encoding.bytes, length, HASH_ALL);
        closeStream(&stream);
        if (written != STREAM_OK) return STATUS_ERROR;
    }

    HashInfo info;
    initHashInfo(&info, ALGO_SHA, hash.bytes, 20);
    std::uint8_t out[80];
    if (openMemoryWriteStream(&stream, out, sizeof out) != STREAM_OK) return STATUS_ERROR;
    const int status = writeHashInfo(&stream, &info, DEFAULT_TAG);
    const int outLength = streamPosition(&stream);
    detachStream(&stream);
    if (status != STREAM_OK) return STATUS_ERROR;
    std::memcpy(keyId, out, static_cast<std::size_t>(outLength));
    *keyIdLength = outLength;
    return STATUS_OK;
}

} // namespace

int writePublicKey(ByteStream* stream, int algorithm, const PkcComponents* components) noexcept {
    return writePublicKeyOf(stream, algorithm, components);
}
int writePublicKey(ByteStream* stream, int algorithm, const WideComponents* components) noexcept {
    return writePublicKeyOf(stream, algorithm, components);
}
int computeKeyId(int algorithm, std::uint8_t* keyId, int* keyIdLength,
                 const PkcComponents* components) noexcept {
    return computeKeyIdOf(algorithm, keyId, keyIdLength, components);
}
int computeKeyId(int algorithm, std::uint8_t* keyId, int* keyIdLength,
                 const WideComponents* components) noexcept {
    return computeKeyIdOf(algorithm, keyId, keyIdLength, components);
}

void destroyPublicKeyReadResult(PublicKeyReadResult* result) noexcept {
    if (result->components != nullptr) {
        void* p = result->components;
        clearFree(&p, sizeof(WideComponents));
    }
    *result = PublicKeyReadResult{};
}

int readPublicKey(ByteStream* stream, PublicKeyReadResult* result) noexcept {
    *result = PublicKeyReadResult{};
    int outerLength = 0;
    const int outerHeader = readHeader(stream, BER_SEQUENCE, &outerLength);
    if (outerHeader < 0) return outerHeader;
    // A length near the top of the range is a lie (no stream holds it) and would overflow here.
    if (outerLength > INT_MAX - outerHeader) return badData(stream);
    const int end = outerHeader + outerLength; // bytes of the whole element
    int consumed = outerHeader;

    int identifierLength = 0;
    const int identifierHeader = readHeader(stream, BER_SEQUENCE, &identifierLength);
    if (identifierHeader < 0) return identifierHeader;
    consumed += identifierHeader;
    std::uint8_t element[20];
    int contentLength = 0;
    const int elementBytes =
        readRawElement(stream, element, &contentLength, sizeof element, BER_OBJECT_IDENTIFIER);
    if (elementBytes < 0) return badData(stream);
    consumed += elementBytes;
    const KnownAlgorithm* known = nullptr;
    // EC keys carry their point as the bit string itself, not as INTEGERs: the key files' reader
    // takes them, this one passes them over as it always has.
    for (const KnownAlgorithm& k : knownAlgorithms)
        if (k.algorithm != ALGO_ECDSA && k.algorithm != ALGO_ECDH &&
            elementBytes == k.identifierLength &&
            std::memcmp(element, k.identifier, static_cast<std::size_t>(elementBytes)) == 0)
            known = &k;
    if (known == nullptr) {
        if (end < consumed || skipBytes(stream, end - consumed) < 0) return badData(stream);
        return STATUS_NO_ALGO;
    }
    // Parameters after the identifier (a NULL in every certificate) are passed over.
    const int parameters = identifierLength - elementBytes;
    if (parameters < 0 || skipBytes(stream, parameters) < 0) return badData(stream);
    consumed += parameters;

    int bitStringLength = 0;
    const int bitStringHeader = readHeader(stream, BER_BITSTRING, &bitStringLength);
    if (bitStringHeader < 0) return bitStringHeader;
    (void)readByte(stream); // unused bits
    consumed += bitStringHeader + 1;

    if (allocationFaultNow()) return STATUS_NO_MEMORY;
    auto* components = static_cast<WideComponents*>(std::calloc(1, sizeof(WideComponents)));
    if (components == nullptr) return STATUS_NO_MEMORY;
    components->componentsFormat = 0;
    components->isPublicKey = 1;
    PublicKeyReadResult read{known->algorithm, components, static_cast<int>(sizeof *components)};
    int keyLength = 0;
    int bytes = readHeader(stream, BER_SEQUENCE, &keyLength);
    for (int i = 0; bytes >= 0 && i < known->componentCount; ++i) {
        consumed += bytes;
        bytes = readComponent(stream, &components->components[known->components[i]]);
    }
    if (bytes >= 0) consumed += bytes;
    // Anything after the key inside the element is passed over, so the stream ends up after it.
    if (bytes >= 0 && streamStatus(stream) == 0 && end > consumed) {
        if (skipBytes(stream, end - consumed) < 0) bytes = -1;
        consumed = end;
    }
    if (bytes < 0 || streamStatus(stream) != 0) {
        destroyPublicKeyReadResult(&read);
        (void)badData(stream);
        return STATUS_BAD_DATA;
    }
    *result = read;
    return consumed;
}

void initHashInfo(HashInfo* record, int algorithm, const void* hashBytes, int length) noexcept {
    std::memset(record, 0, sizeof *record);
    record->algorithm = algorithm;
    if (length < 0) length = 0;
    if (length > static_cast<int>(sizeof record->hashValue))
        length = static_cast<int>(sizeof record->hashValue);
    record->hashLength = length;
    if (length > 0) std::memcpy(record->hashValue, hashBytes, static_cast<std::size_t>(length));
}

int sizeofHashInfo(const HashInfo* record) noexcept {
    return sizeofObject(hashInfoContentLength(record));
}

int writeHashInfo(ByteStream* stream, const HashInfo* record, int tag) noexcept {
    writeByte(stream,
              tag == DEFAULT_TAG ? BER_SEQUENCE : BER_CONTEXT_SPECIFIC + BER_CONSTRUCTED + tag);
    writeLength(stream, hashInfoContentLength(record));
    writeEnumerated(stream, record->algorithm, DEFAULT_TAG);
    if (sizeofVariant(record) != 0) {
        writeContextTag(stream, 0, true);
        writeLength(stream, sizeofBoolean());
        writeBoolean(stream, true, DEFAULT_TAG);
    }
    writeOctetString(stream, record->hashValue, record->hashLength, DEFAULT_TAG);
    return streamStatus(stream);
}

int readHashAlgorithm(ByteStream* stream, int* algorithm, std::uint8_t* variantFlag,
                      bool checkTag) noexcept {
    int consumed = 0;
    if (checkTag) {
        if (readByte(stream) != BER_SEQUENCE) return badData(stream);
        consumed = 1;
    }
    int length = 0;
    const int lengthBytes = readLength(stream, &length);
    if (lengthBytes < 0) return badData(stream);
    consumed += lengthBytes;
    const int enumerated = readEnumerated(stream, algorithm, true);
    if (enumerated < 0) return badData(stream);
    consumed += enumerated;
    *variantFlag = 0;
    // The optional group only where the SEQUENCE has room for it: a peek past its end would read
    // the byte after the element (a signed-data header's payload, or past the caller's buffer).
    if (const int group = length > enumerated ? checkContextTag(stream, 0, true) : 0; group > 0) {
        int groupLength = 0;
        const int groupLengthBytes = readLength(stream, &groupLength);
        if (groupLengthBytes < 0) return badData(stream);
        consumed += group + groupLengthBytes;
        if (*algorithm != ALGO_SHA) return STATUS_NO_ALGO;
        bool flag = false;
        const int boolean = readBoolean(stream, &flag, true);
        if (boolean < 0) return badData(stream);
        consumed += boolean;
        *variantFlag = flag ? 1 : 0;
    }
    return streamStatus(stream) != 0 ? badData(stream) : consumed;
}

int readHashInfo(ByteStream* stream, HashInfo* record, bool checkTag) noexcept {
    const int header =
        readHashAlgorithm(stream, &record->algorithm, &record->variantFlag, checkTag);
    if (header < 0) return header;
    int count = 0;
    const int octets = readOctetString(stream, record->hashValue, &count,
                                       static_cast<int>(sizeof record->hashValue), true);
    record->hashLength = count;
    if (octets < 0 || streamStatus(stream) != 0) return badData(stream);
    return header + octets;
}
