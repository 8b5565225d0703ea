// keysets/certificate.cpp: certificate objects: made from a public key, moved in a "RAW0" box.
#include "core/bytes.h"
#include "core/exports.h"
#include "core/handles.h"
#include "core/memory.h"
#include "encoding/encoding.h"
#include "keysets.h"
#include "pkc/pkc.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int MAX_CERTIFICATE = 65535; // what the container's 16-bit length can carry
constexpr std::uint8_t containerTag[4] = {'R', 'A', 'W', '0'};

// Held while list links change, and also across registerRecord and unregisterRecord, so the list
// and the handle registry gain or lose a certificate in one step.
constinit std::mutex listLock;
// Oldest record first: adoptCertificate appends at the tail. Both ends are null when no
// certificate exists.
constinit CertRecord* listHead = nullptr;
constinit CertRecord* listTail = nullptr;

// The identifier element of each algorithm whose public key a certificate can carry, and how
// many of the context's numbers form its public components.
struct Identifier {
    int algorithm;
    // The whole encoded element, tag and length bytes included: 0x06, 0x09 and nine content bytes
    // make 11. It can therefore be written out with no further header.
    std::uint8_t bytes[11];
    int length;
    int components;
};
constexpr Identifier identifiers[] = {
    {ALGO_RSA, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, 11, 2},
    {ALGO_DH, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x03, 0x01}, 11, 2},
};

// Null for an algorithm outside the table, which cryptCreateCert reports as a bad context
// argument.
const Identifier* identifierFor(int algorithm) {
    for (const Identifier& i : identifiers)
        if (i.algorithm == algorithm) return &i;
    return nullptr;
}

// SEQUENCE { SEQUENCE { identifier }, BIT STRING { 0, public encoding } }: the layout the
// public-key reader takes. Returns the stream status.
int writeCertificateBody(ByteStream* s, const Identifier* id, const WideComponents* key) {
    // DER puts lengths ahead of contents, so the public encoding is first written to a counting
    // stream to learn its size before any header goes out.
    ByteStream count;
    if (openSizeOnlyStream(&count) != STREAM_OK) return STREAM_BAD_PARAM;
    (void)writePublicKey(&count, id->algorithm, key);
    const int publicLength = streamPosition(&count);
    const int countStatus = streamStatus(&count);
    (void)detachStream(&count);
    if (countStatus < 0) return countStatus;
    writeByte(s, BER_SEQUENCE);
    // With an 11-byte identifier and a 140-byte public encoding, the inner SEQUENCE takes 2 + 11 =
    // 13 bytes and the BIT STRING 3 + 141 = 144, so the outer length is 157.
    writeLength(s, sizeofObject(id->length) + sizeofObject(1 + publicLength));
    writeByte(s, BER_SEQUENCE);
    writeLength(s, id->length);
    writeBytes(s, id->bytes, id->length);
    writeByte(s, BER_BITSTRING);
    writeLength(s, 1 + publicLength);
    // The BIT STRING's count of unused bits, zero because the content is whole bytes. It is the
    // extra 1 in the lengths above.
    writeByte(s, 0);
    return writePublicKey(s, id->algorithm, key);
}

// An empty certificate still gets a one-byte block. Allocation and clearFree both take their size
// from here, so the two agree for the same length.
std::size_t blockSize(int length) {
    return length > 0 ? static_cast<std::size_t>(length) : 1;
}

// A live record for a heap block of certificate bytes; the block is the record's from here on.
int adoptCertificate(void* data, int length, int* handle) {
    auto* record = static_cast<CertRecord*>(heapAlloc(sizeof(CertRecord)));
    if (record == nullptr) {
        clearFree(&data, blockSize(length));
        return STATUS_NO_MEMORY;
    }
    record->data = static_cast<std::uint8_t*>(data);
    record->length = length;
    std::lock_guard guard(listLock);
    if (registerRecord(HandleKind::certificate, record, &record->handle) != STATUS_OK) {
        clearFree(&data, blockSize(length));
        std::free(record);
        return STATUS_NO_MEMORY;
    }
    record->prev = listTail;
    if (listTail != nullptr)
        listTail->next = record;
    else
        listHead = record;
    listTail = record;
    // Set once the record is registered and linked; until then resolveCertificate refuses it.
    record->magic = RECORD_MAGIC;
    *handle = record->handle;
    return STATUS_OK;
}

// The context's public key as a component record (big-endian, no leading zero bytes).
int publicComponents(ContextRecord* ctx, const Identifier* id, WideComponents* out) {
    out->componentsFormat = 0;
    out->isPublicKey = 1;
    for (int i = 0; i < id->components; ++i)
        if (storeComponent(&out->components[i], &ctx->pkcNumbers[i]) < 0) return STATUS_NO_MEMORY;
    return STATUS_OK;
}

} // namespace

// Certificate handles are odd, so zero and even values are turned away before the registry is
// asked. While the caller keeps use alive, cryptDestroyCert waits to free the record; on a
// mismatch the hold is given back here.
CertRecord* resolveCertificate(int handle, RecordUse& use) noexcept {
    if (handle == 0 || (handle & 1) == 0) return nullptr;
    auto* record = static_cast<CertRecord*>(use.acquire(HandleKind::certificate, handle));
    if (record == nullptr || record->magic != RECORD_MAGIC || record->handle != handle) {
        use.release();
        return nullptr;
    }
    return record;
}

// Same checks without a RecordUse: this call puts no hold on the record, so the caller must make
// sure it isn't destroyed while the pointer is in use.
CertRecord* resolveCertificate(int handle) noexcept {
    if (handle == 0 || (handle & 1) == 0) return nullptr;
    auto* record = static_cast<CertRecord*>(lookupRecord(HandleKind::certificate, handle));
    if (record == nullptr || record->magic != RECORD_MAGIC || record->handle != handle)
        return nullptr;
    return record;
}

CertRecord* certificateListHead() noexcept {
    return listHead;
}
CertRecord* certificateListTail() noexcept {
    return listTail;
}

extern "C" int cryptCreateCert(int* certificate, int context) noexcept {
    if (certificate == nullptr) return STATUS_BAD_ARG1;
    return guarded([&] {
        ContextRecord* ctx = nullptr;
        // Lives to the end of the lambda, so the context stays held while its numbers are copied.
        RecordUse use;
        if (useContext(context, STATUS_BAD_ARG2, use, &ctx) != STATUS_OK || !ctx->isPkc ||
            !ctx->keyLoaded)
            return STATUS_BAD_ARG2;
        const Identifier* id = identifierFor(ctx->capability->algorithm);
        if (id == nullptr) return STATUS_BAD_ARG2;
        SecureBox<WideComponents> key;
        if (SecureBox<WideComponents>::make(key) < 0) return STATUS_NO_MEMORY;
        if (int status = publicComponents(ctx, id, key.get()); status < 0) return status;
        ByteStream s;
        if (openSizeOnlyStream(&s) != STREAM_OK) return STATUS_ERROR;
        // First of two passes: this one only measures, the second writes into a block of exactly
        // that size.
        const int sized = writeCertificateBody(&s, id, key.get());
        const int length = streamPosition(&s);
        (void)detachStream(&s);
        if (sized < 0) return STATUS_ERROR;
        if (length > MAX_CERTIFICATE) return STATUS_BAD_DATA;
        void* data = heapAlloc(blockSize(length));
        if (data == nullptr) return STATUS_NO_MEMORY;
        // The second pass must end at the measured length; a different position means the block is
        // not fully written, and it is discarded.
        if (openMemoryWriteStream(&s, data, length) != STREAM_OK ||
            writeCertificateBody(&s, id, key.get()) < 0 || streamPosition(&s) != length) {
            (void)detachStream(&s);
            clearFree(&data, blockSize(length));
            return STATUS_ERROR;
        }
        (void)detachStream(&s);
        return adoptCertificate(data, length, certificate);
    });
}

namespace {

// A certificate itself, DER or PEM: checked, then kept as its DER bytes. containerLength -1:
// DER trusts its own length, PEM text ends at a nul byte.
int importCertificateFile(const std::uint8_t* bytes, int containerLength, int* certificate) {
    std::uint8_t* decoded = nullptr;
    std::size_t capacity = 0;
    const std::uint8_t* der = bytes;
    int size = containerLength;
    // A DER certificate opens with a SEQUENCE tag; anything else is treated as PEM text.
    if (bytes[0] != BER_SEQUENCE) {
        if (containerLength < 0 && std::memcmp(bytes, "-----BEGIN", 6) != 0)
            return STATUS_BAD_DATA; // no end known for anything but nul-terminated PEM text
        const std::size_t textLength = containerLength >= 0
                                           ? static_cast<std::size_t>(containerLength)
                                           : std::strlen(reinterpret_cast<const char*>(bytes));
        size = decodePemText(bytes, textLength, &decoded, &capacity);
        if (size < 0) return size;
        der = decoded;
    } else if (size < 0) {
        // The outer header says how long the certificate is.
        size = bytes[1] < 0x80 ? 2 + bytes[1] : 0;
        if (bytes[1] == 0x82) size = 4 + (bytes[2] << 8 | bytes[3]);
        if (bytes[1] == 0x81) size = 3 + bytes[2];
    }
    int length = 0;
    // The length reported here, not size, decides how many bytes are kept.
    int status = checkCertificate(der, size, &length);
    if (status == STATUS_OK && length > MAX_CERTIFICATE) status = STATUS_BAD_DATA;
    void* data = nullptr;
    if (status == STATUS_OK) {
        data = heapAlloc(blockSize(length));
        if (data == nullptr)
            status = STATUS_NO_MEMORY;
        else
            std::memcpy(data, der, static_cast<std::size_t>(length));
    }
    // Runs on success and failure alike, after the copy, because der may point into this buffer.
    // The size passed is the buffer's capacity, not the decoded length.
    if (decoded != nullptr) {
        void* p = decoded;
        clearFree(&p, capacity);
    }
    if (status < 0) return status;
    return adoptCertificate(data, length, certificate);
}

// containerLength -1: trust the container's own length field.
int importCertificate(const void* container, int containerLength, int* certificate) {
    const auto* bytes = static_cast<const std::uint8_t*>(container);
    // Six bytes are the tag plus the 16-bit length. This also keeps the subtraction below from
    // going negative.
    if (containerLength >= 0 && containerLength < 6) return STATUS_BAD_DATA;
    if (std::memcmp(bytes, containerTag, sizeof containerTag) != 0)
        return importCertificateFile(bytes, containerLength, certificate);
    // High byte first: 1 and 44 give 300. In a 306-byte container 300 just fits and 301 is
    // refused; bytes past the payload are ignored.
    const int length = bytes[4] * 256 + bytes[5];
    if (containerLength >= 0 && length > containerLength - 6) return STATUS_BAD_DATA;
    void* data = heapAlloc(blockSize(length));
    if (data == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(data, bytes + 6, static_cast<std::size_t>(length));
    return adoptCertificate(data, length, certificate);
}

} // namespace

extern "C" int cryptImportCert(const void* container, int* certificate) noexcept {
    if (container == nullptr) return STATUS_BAD_ARG1;
    if (certificate == nullptr) return STATUS_BAD_ARG2;
    return guarded([&] { return importCertificate(container, -1, certificate); });
}

extern "C" int cryptImportCertBounded(const void* container, int containerLength,
                                      int* certificate) noexcept {
    if (container == nullptr) return STATUS_BAD_ARG1;
    // A negative length would otherwise select the unbounded mode that cryptImportCert asks for
    // with -1.
    if (containerLength < 0) return STATUS_BAD_ARG2;
    if (certificate == nullptr) return STATUS_BAD_ARG3;
    return guarded([&] { return importCertificate(container, containerLength, certificate); });
}

// The caller's buffer must have room for the certificate plus 6 bytes; containerLength is only
// written, never read as a capacity.
extern "C" int cryptExportCert(void* container, int* containerLength, int certificate) noexcept {
    if (container == nullptr) return STATUS_BAD_ARG1;
    if (containerLength == nullptr) return STATUS_BAD_ARG2;
    RecordUse use;
    const CertRecord* record = resolveCertificate(certificate, use);
    if (record == nullptr) return STATUS_BAD_ARG3;
    auto* out = static_cast<std::uint8_t*>(container);
    std::memcpy(out, containerTag, sizeof containerTag);
    // Two bytes are enough because every path that creates a record limits its length to
    // MAX_CERTIFICATE.
    out[4] = static_cast<std::uint8_t>(record->length >> 8);
    out[5] = static_cast<std::uint8_t>(record->length);
    std::memcpy(out + 6, record->data, static_cast<std::size_t>(record->length));
    *containerLength = record->length + 6;
    return STATUS_OK;
}

extern "C" int cryptDestroyCert(int certificate) noexcept {
    if (certificate == 0 || (certificate & 1) == 0) return STATUS_BAD_ARG1;
    // Retired first: an export another thread is making from it finishes before it is freed.
    auto* record = static_cast<CertRecord*>(retireRecord(HandleKind::certificate, certificate));
    if (record == nullptr) return STATUS_NOT_INITED;
    if (record->magic != RECORD_MAGIC || record->handle != certificate) {
        // The record isn't the certificate asked for, so the retirement is undone and it stays
        // usable.
        reviveRecord(HandleKind::certificate, certificate);
        return STATUS_NOT_INITED;
    }
    void* data = record->data;
    clearFree(&data, blockSize(record->length));
    {
        std::lock_guard guard(listLock);
        if (record->prev != nullptr)
            record->prev->next = record->next;
        else
            listHead = record->next;
        if (record->next != nullptr)
            record->next->prev = record->prev;
        else
            listTail = record->prev;
        // Needs record->handle, so it must come before the wipe, which also erases the magic
        // value.
        unregisterRecord(HandleKind::certificate, record->handle);
    }
    wipe(record, sizeof *record);
    std::free(record);
    return STATUS_OK;
}
