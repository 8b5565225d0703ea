// encoding/signatures.cpp: signature objects: creation and checking.
#include "core/ct.h"
#include "core/exports.h"
#include "encoding/objects.h"
#include "encoding/signing.h"
#include "hashes/hashes.h"
#include "pkc/pkc.h"

namespace {

using namespace objects;

constexpr int kSignedFieldBytes = 8; // the OCTET STRING before the HashInfo: zeros

int hashInfoOf(int hashContext, int badArg, HashInfo* info) {
    QueryInfo q;
    if (cryptQueryContext(hashContext, &q) < 0) return badArg;
    initHashInfo(info, q.algorithm, q.hashValue, q.blockSize);
    wipe(&q, sizeof q);
    return STATUS_OK;
}

void writeSignatureObject(ByteStream* s, const ContextRecord* signer, const std::uint8_t* value,
                          int k) {
    writeByte(s, BER_SEQUENCE);
    writeLength(s, signer->keyIdLength + sizeofSmallInteger(signer->capability->algorithm) +
                       sizeofObject(k + 1));
    writeBytes(s, signer->keyId, signer->keyIdLength);
    writeEnumerated(s, signer->capability->algorithm, DEFAULT_TAG);
    writeByte(s, BER_BITSTRING);
    writeLength(s, k + 1);
    writeByte(s, 0x00);
    writeBytes(s, value, k);
    wrapObject(s, objectOuterTag(OBJECT_SIGNATURE), 0);
}

// Builds the k-byte block the signer writes for `info`: 00 01, 0xFF padding, 00, then the signed
// record SEQUENCE { OCTET STRING (8 bytes of field), HashInfo }. *fieldOffset receives where the
// 8 field bytes sit. The checker builds its expected block here too, so the two cannot drift.
int buildSignedBlock(std::uint8_t* block, int k, const HashInfo* info,
                     const std::uint8_t field[kSignedFieldBytes], int* fieldOffset) {
    const int record = sizeofHashInfo(info) + sizeofObject(kSignedFieldBytes);
    const int b = sizeofObject(record);
    if (b > k - 11) return STATUS_OVERFLOW; // at least eight padding bytes
    ByteStream s;
    if (openMemoryWriteStream(&s, block, k) != STREAM_OK) return STATUS_ERROR;
    writeByte(&s, 0x00);
    writeByte(&s, 0x01);
    for (int i = 0; i < k - b - 3; ++i) writeByte(&s, 0xFF);
    writeByte(&s, 0x00);
    writeByte(&s, BER_SEQUENCE);
    writeLength(&s, record);
    *fieldOffset = streamPosition(&s) + 2; // after the OCTET STRING's tag and length
    writeOctetString(&s, field, kSignedFieldBytes, DEFAULT_TAG);
    writeHashInfo(&s, info, DEFAULT_TAG);
    const bool built = streamStatus(&s) == 0 && streamPosition(&s) == k;
    (void)detachStream(&s);
    return built ? STATUS_OK : STATUS_ERROR;
}

// ECDSA in the same object: the BIT STRING holds the DER signature (SEQUENCE { r, s }) where RSA's
// holds the k-byte value. Its length varies with r and s: a size query gives the longest.
int createEcdsaSignature(void* signature, int* signatureLength, const ContextRecord* signer,
                         const EcKeyState* ec, int hashContext) {
    std::uint8_t der[2 * (3 + EC_MAX_BYTES) + 2];
    int length = ecdsaDerLength(ec->curve);
    if (signature != nullptr) {
        HashInfo info;
        if (int status = hashInfoOf(hashContext, STATUS_BAD_ARG4, &info); status < 0) return status;
        std::uint8_t r[EC_MAX_BYTES], s[EC_MAX_BYTES];
        const int status =
            ecdsaSignHashHedged(ec, info.algorithm, info.hashValue, info.hashLength, r, s);
        wipe(&info, sizeof info);
        if (status < 0) return status;
        length = ecdsaToDer(ec->curve, r, s, der);
    }
    return emitObject(signature, signatureLength, [&](ByteStream* out) {
        writeSignatureObject(out, signer, signature != nullptr ? der : nullptr, length);
    });
}

// The DER signature of an ECDSA object checked over the hash value: STATUS_OK, or
// STATUS_BAD_SIGNATURE for any value that is not strict DER or does not verify.
int checkEcdsaValue(const EcKeyState* ec, const std::uint8_t* der, int length,
                    const HashInfo* expected) {
    std::uint8_t r[EC_MAX_BYTES], s[EC_MAX_BYTES];
    if (int status = ecdsaFromDer(ec->curve, der, length, r, s); status < 0) return status;
    return ecdsaVerify(ec->curve, ec->qx, ec->qy, expected->hashValue, expected->hashLength, r, s);
}

// Ed25519 signs the encoded HashInfo (hash algorithm and value), so a signature names its hash.
// The encoding goes to *length bytes of out (kEd25519Message at most).
constexpr int kEd25519Message = 96;
int ed25519Message(const HashInfo* info, std::uint8_t* out, int* length) {
    ByteStream s;
    if (openMemoryWriteStream(&s, out, kEd25519Message) != STREAM_OK) return STATUS_ERROR;
    const int status = writeHashInfo(&s, info, DEFAULT_TAG);
    *length = streamPosition(&s);
    (void)detachStream(&s);
    return status == STREAM_OK ? STATUS_OK : STATUS_ERROR;
}

int createEd25519Signature(void* signature, int* signatureLength, const ContextRecord* signer,
                           int hashContext) {
    constexpr int k = ED25519_SIGNATURE_BYTES;
    if (signature == nullptr)
        return emitObject(nullptr, signatureLength,
                          [&](ByteStream* s) { writeSignatureObject(s, signer, nullptr, k); });
    HashInfo info;
    if (int status = hashInfoOf(hashContext, STATUS_BAD_ARG4, &info); status < 0) return status;
    Wiped<kEd25519Message> message;
    int length = 0;
    int status = ed25519Message(&info, message.bytes, &length);
    wipe(&info, sizeof info);
    std::uint8_t value[k];
    if (status >= 0)
        status = ed25519Sign(signer, message.bytes, static_cast<std::size_t>(length), value);
    if (status < 0) return status;
    return emitObject(signature, signatureLength,
                      [&](ByteStream* out) { writeSignatureObject(out, signer, value, k); });
}

int createSignature(void* signature, int* signatureLength, int signContext, int hashContext) {
    if (signatureLength == nullptr) return STATUS_BAD_ARG2;
    RecordUse signerUse, hashUse;
    ContextRecord* signer = nullptr;
    ContextRecord* hash = nullptr;
    if (contextArgument(signContext, STATUS_BAD_ARG3, signerUse, &signer) < 0 || !signer->isPkc ||
        signer->isPublicKey)
        return STATUS_BAD_ARG3;
    if (contextArgument(hashContext, STATUS_BAD_ARG4, hashUse, &hash) < 0 || !isHashContext(hash))
        return STATUS_BAD_ARG4;
    if (!signer->keyLoaded) return STATUS_NO_KEY;
    if (signer->capability->algorithm == ALGO_X25519 || signer->capability->algorithm == ALGO_ECDH)
        return STATUS_NOT_AVAILABLE; // agrees only
    if (const EcKeyState* ec = ecKeyOf(signer); ec != nullptr)
        return createEcdsaSignature(signature, signatureLength, signer, ec, hashContext);
    if (signer->capability->algorithm == ALGO_ED25519)
        return createEd25519Signature(signature, signatureLength, signer, hashContext);
    if (signer->capability->encrypt == nullptr || signer->capability->decrypt == nullptr)
        return STATUS_NO_ALGO;
    const int k = keyBlockBytes(signer);
    if (k <= 0 || k > kWorkBuffer) return STATUS_BAD_ARG3;
    if (signature == nullptr) {
        return emitObject(nullptr, signatureLength,
                          [&](ByteStream* s) { writeSignatureObject(s, signer, nullptr, k); });
    }
    HashInfo info;
    if (int status = hashInfoOf(hashContext, STATUS_BAD_ARG4, &info); status < 0) return status;
    SecureBox<std::uint8_t> work;
    int status = SecureBox<std::uint8_t>::make(work, kWorkBuffer);
    const std::uint8_t zeros[kSignedFieldBytes] = {};
    int fieldOffset = 0;
    if (status >= 0) status = buildSignedBlock(work.get(), k, &info, zeros, &fieldOffset);
    wipe(&info, sizeof info);
    if (status < 0) return status;
    std::uint8_t* block = work.get();
    if (status = signer->capability->decrypt(signer, block, k); status < 0) return status;
    return emitObject(signature, signatureLength,
                      [&](ByteStream* out) { writeSignatureObject(out, signer, block, k); });
}

// The opened signature block against the one the signer writes for this hash: every byte must
// match but the content of the 8-byte field, which is taken from its fixed place. The opened
// block is never parsed, so no encoding variant (long lengths, trailing bytes, a longer field)
// can slip through a lenient reader.
int checkSignatureBlock(const std::uint8_t* opened, int k, const HashInfo* expected) {
    Wiped<kWorkBuffer> block;
    std::uint8_t field[kSignedFieldBytes] = {};
    int fieldOffset = 0;
    if (buildSignedBlock(block.bytes, k, expected, field, &fieldOffset) < 0)
        return STATUS_BAD_SIGNATURE; // this key is too small for this hash: nothing can match
    std::memcpy(block.bytes + fieldOffset, opened + fieldOffset, kSignedFieldBytes);
    bool same = constantTimeEqual(block.bytes, opened, static_cast<std::size_t>(k));
    ctDeclassify(&same, sizeof same); // the verdict is public, what it compared is not
    return same ? STATUS_OK : STATUS_BAD_SIGNATURE;
}

int checkSignature(const void* signature, int signatureLength, int checkContext, int hashContext) {
    if (signature == nullptr) return STATUS_BAD_ARG1;
    RecordUse checkerUse, hashUse;
    ContextRecord* checker = nullptr;
    ContextRecord* hash = nullptr;
    if (contextArgument(checkContext, STATUS_BAD_ARG2, checkerUse, &checker) < 0 || !checker->isPkc)
        return STATUS_BAD_ARG2;
    if (contextArgument(hashContext, STATUS_BAD_ARG3, hashUse, &hash) < 0 || !isHashContext(hash))
        return STATUS_BAD_ARG3;
    if (!checker->keyLoaded) return STATUS_NO_KEY;
    if (checker->capability->algorithm == ALGO_X25519 ||
        checker->capability->algorithm == ALGO_ECDH)
        return STATUS_NOT_AVAILABLE;
    const bool ed = checker->capability->algorithm == ALGO_ED25519;
    const EcKeyState* ec = ecKeyOf(checker);
    if (!ed && ec == nullptr &&
        (checker->capability->decrypt == nullptr || checker->capability->encrypt == nullptr))
        return STATUS_NO_ALGO;
    HashInfo expected;
    if (int status = hashInfoOf(hashContext, STATUS_BAD_ARG3, &expected); status < 0) return status;
    const int k = ed ? ED25519_SIGNATURE_BYTES : keyBlockBytes(checker);
    ByteStream s;
    int total = 0;
    int status = openObject(&s, signature, signatureLength, OBJECT_SIGNATURE, &total);
    ObjectFields f;
    if (status >= 0) status = readKeyIdAndAlgorithm(&s, &f);
    if (status >= 0 && f.algorithm != checker->capability->algorithm) status = STATUS_NOT_AVAILABLE;
    if (status >= 0) {
        if (int present = checkContextTag(&s, 0, true); present != 0) {
            status = present > 0 ? STATUS_NO_ALGO : STATUS_BAD_DATA;
        } else if (int skip = checkContextTag(&s, 1, true); skip < 0) {
            status = STATUS_BAD_DATA;
        } else if (skip > 0 && skipContent(&s) < 0) {
            status = STATUS_BAD_DATA;
        }
    }
    int length = 0;
    if (ec != nullptr) {
        // ECDSA: a DER value of at most the curve's longest, checked strictly by its reader.
        std::uint8_t der[2 * (3 + EC_MAX_BYTES) + 2];
        if (status >= 0 &&
            (readByte(&s) != BER_BITSTRING || readLength(&s, &length) < 0 || length < 2 ||
             length - 1 > ecdsaDerLength(ec->curve) || readByte(&s) != 0x00 ||
             readBytes(&s, der, length - 1) < 0 || streamStatus(&s) != 0))
            status = STATUS_BAD_DATA;
        (void)detachStream(&s);
        if (status >= 0) status = checkEcdsaValue(ec, der, length - 1, &expected);
        wipe(&expected, sizeof expected);
        return status < 0 ? status : STATUS_OK;
    }
    if (status >= 0 && (readByte(&s) != BER_BITSTRING || readLength(&s, &length) < 0 ||
                        length != k + 1 || readByte(&s) != 0x00 || k <= 11 || k > kWorkBuffer))
        status = STATUS_BAD_DATA;
    Wiped<kWorkBuffer> block;
    if (status >= 0 && (readBytes(&s, block.bytes, k) < 0 || streamStatus(&s) != 0))
        status = STATUS_BAD_DATA;
    (void)detachStream(&s);
    if (ed) {
        Wiped<kEd25519Message> message;
        int messageLength = 0;
        if (status >= 0) status = ed25519Message(&expected, message.bytes, &messageLength);
        if (status >= 0)
            status = ed25519Verify(checker, message.bytes, static_cast<std::size_t>(messageLength),
                                   block.bytes);
        wipe(&expected, sizeof expected);
        return status < 0 ? status : STATUS_OK;
    }
    // s = 0 and s >= n are no signatures: s and s + n would otherwise open to the same block.
    if (status >= 0) {
        const int range = valueInRange(checker, block.bytes, k);
        if (range < 0)
            status = range;
        else if (range == 0)
            status = STATUS_BAD_SIGNATURE;
    }
    if (status >= 0) status = checker->capability->encrypt(checker, block.bytes, k);
    if (status >= 0) status = checkSignatureBlock(block.bytes, k, &expected);
    wipe(&expected, sizeof expected);
    return status < 0 ? status : STATUS_OK;
}

} // namespace

extern "C" int cryptCreateSignature(void* signature, int* signatureLength, int signContext,
                                    int hashContext) noexcept {
    return guarded(
        [&] { return createSignature(signature, signatureLength, signContext, hashContext); });
}

extern "C" int cryptCheckSignature(const void* signature, int checkContext,
                                   int hashContext) noexcept {
    return guarded([&] { return checkSignature(signature, -1, checkContext, hashContext); });
}

extern "C" int cryptCheckSignatureBounded(const void* signature, int signatureLength,
                                          int checkContext, int hashContext) noexcept {
    if (signature == nullptr) return STATUS_BAD_ARG1;
    if (signatureLength < 0) return STATUS_BAD_ARG2;
    return guarded([&] {
        return shiftArguments(
            checkSignature(signature, signatureLength, checkContext, hashContext));
    });
}
