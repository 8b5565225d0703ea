// keysets/certfile_keys.cpp: the keys of certificate and key file entries: SubjectPublicKeyInfo,
// PKCS #1 and PKCS #8 private keys in clear or encrypted, certificates' subject keys.
#include "certfile_internal.h"
#include "core/exports.h"
#include "hashes/hashes.h"

namespace certfile {

namespace {

// Turns the DER of certificate and key file entries into the key numbers, algorithm and label of
// an EntryKey. Public keys go through readPublicKeyInfo, where readCertificate also ends. Clear
// private keys go through readPrivateKeyBytes, which picks the PKCS #8, PKCS #1 or SEC 1 parser
// and also takes the plaintext of the RC4 and libcrypto decryptions; OpenSSH entries are copied
// from an SshKey instead. The parsers move forward through one stream, so the order of calls is
// the order of the fields. Key numbers are stored as they are read, so they count only when the
// result is STATUS_OK.
constexpr std::uint8_t rc4Identifier[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x04};
// Identifiers are kept as content bytes without tag and length, because that is what
// readIdentifier hands back for comparison.
constexpr std::uint8_t rsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// The key algorithms an entry may name, for the entry details of keys that are not read.
struct KnownAlgorithm {
    // The longest identifier in the table has 9 bytes; shorter ones are padded with zeros, so
    // length and not the array size says what to compare.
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

// An EC key the reader does not take is named as such in the entry.
int ecNamed(int r, EntryKey* key) {
    // Any other result passes through unchanged, so callers can wrap a return value in this
    // without testing it first.
    if (r == NOT_CURVE) std::snprintf(key->algorithmName, sizeof key->algorithmName, "EC");
    return r;
}

// SEQUENCE { INTEGER 1, OCTET STRING ... }: the SEC 1 form.
bool isSec1(const std::uint8_t* bytes, int size) {
    // A stream of its own, so the caller's stream over the same bytes still stands at the start
    // for the real parse.
    ByteStream s;
    int length = 0, version = -1;
    // The tag after the version matters as well: a multi-prime RSAPrivateKey also has version 1,
    // but an INTEGER follows it. Such a key is not taken for SEC 1 and is then refused by
    // readRsaPrivateKey, which wants version 0.
    const bool yes = openMemoryReadStream(&s, bytes, size) == STREAM_OK &&
                     enter(&s, BER_SEQUENCE, &length) >= 0 &&
                     readSmallInteger(&s, &version, true) >= 0 && version == 1 &&
                     peekTag(&s) == BER_OCTETSTRING;
    (void)detachStream(&s);
    return yes;
}

} // namespace

// Looks the identifier up in knownAlgorithms and writes "unknown" when nothing matches. Lengths
// are compared before the bytes, so memcmp never reads past a table entry.
void nameAlgorithm(const std::uint8_t* content, int length, char* out, std::size_t size) {
    const char* name = "unknown";
    for (const KnownAlgorithm& a : knownAlgorithms)
        if (a.length == length &&
            std::memcmp(a.content, content, static_cast<std::size_t>(length)) == 0)
            name = a.name;
    std::snprintf(out, size, "%s", name);
}

// RSAPublicKey { n, e } into the first two components. -2: too large a key.
int readRsaPublicKey(ByteStream* s, WideComponents* c) {
    int length = 0;
    if (enter(s, BER_SEQUENCE, &length) < 0) return -1;
    // The code of readComponent is returned as it is, so that keyResult can tell a key that is too
    // large (-2) from malformed data (-1).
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
    // The file's p goes to role 4 and its q to role 3. The file's q^-1 mod p is then the inverse
    // of the record's p modulo the record's q, which is u in role 5. The two exponents must change
    // places too: d mod (p-1) goes to role 7 and d mod (q-1) to role 6.
    constexpr int roles[] = {0, 1, 2, 4, 3, 7, 6, 5}; // n e d q p e2 e1 u, in file order
    for (int role : roles)
        if (int r = readComponent(s, &c->components[role]); r < 0) return r;
    c->isPublicKey = 0;
    return 0;
}

// Maps the RSA parsers' results to entry results. A key over the size limit is well formed but
// cannot be held, so it counts as a kind not read and not as bad data.
int keyResult(int r) {
    return r == -2 ? NOT_RSA : r < 0 ? STATUS_BAD_DATA : STATUS_OK;
}

// SubjectPublicKeyInfo { { rsaEncryption, parameters }, BIT STRING { RSAPublicKey } }.
int readPublicKeyInfo(ByteStream* s, EntryKey* key) {
    int length = 0, bits = 0;
    std::uint8_t identifier[16];
    if (enter(s, BER_SEQUENCE, &length) < 0) return STATUS_BAD_DATA;
    // Pointer and position are noted before readAlgorithm passes over the parameters, because
    // readEcParameters parses the whole element again from its tag. For P-256 that is 2 + 9 + 10 =
    // 21 bytes: the SEQUENCE header, the key identifier and the curve identifier.
    const std::uint8_t* algorithm = readPointer(s);
    const int start = streamPosition(s);
    const int n = readAlgorithm(s, identifier, sizeof identifier);
    if (n < 0) return STATUS_BAD_DATA;
    if (isEcIdentifier(identifier, n)) {
        int curve = 0;
        const int r = readEcParameters(algorithm, streamPosition(s) - start, &curve);
        if (r != STATUS_OK) return ecNamed(r, key);
        return readEcPublicKey(s, curve, key);
    }
    // For these keys the algorithm is recorded here. The RSA path below never sets it, so the
    // caller must pass a key whose algorithm is already 0.
    if (const int curve = curveKeyAlgorithm(identifier, n); curve != ALGO_NONE) {
        key->algorithm = curve;
        return readCurvePublicKey(s, &key->components);
    }
    if (!sameIdentifier(identifier, n, rsaEncryption, sizeof rsaEncryption)) {
        nameAlgorithm(identifier, n, key->algorithmName, sizeof key->algorithmName);
        return NOT_RSA;
    }
    // The first content byte of a BIT STRING counts its unused bits; a DER structure fills whole
    // bytes, so it must be 0.
    if (enter(s, BER_BITSTRING, &bits) < 0 || bits < 1 || readByte(s) != 0) return STATUS_BAD_DATA;
    return keyResult(readRsaPublicKey(s, &key->components));
}

// PrivateKeyInfo { 0, { rsaEncryption, parameters }, OCTET STRING { RSAPrivateKey }, ... }.
int readPrivateKeyInfo(ByteStream* s, EntryKey* key) {
    int length = 0, version = -1;
    std::uint8_t identifier[16];
    if (enter(s, BER_SEQUENCE, &length) < 0) return STATUS_BAD_DATA;
    // Kept now because length is used again below; readCurvePrivateKey gets it as the end of the
    // whole structure.
    const int end = streamPosition(s) + length;
    // Version 1 is the newer form of the structure, which may carry a public key after the private
    // one.
    if (readSmallInteger(s, &version, true) < 0 || (version != 0 && version != 1))
        return STATUS_BAD_DATA;
    const std::uint8_t* algorithm = readPointer(s);
    const int start = streamPosition(s);
    const int n = readAlgorithm(s, identifier, sizeof identifier);
    if (n < 0) return STATUS_BAD_DATA;
    if (isEcIdentifier(identifier, n)) {
        int curve = 0;
        const int r = readEcParameters(algorithm, streamPosition(s) - start, &curve);
        if (r != STATUS_OK) return ecNamed(r, key);
        if (enter(s, BER_OCTETSTRING, &length) < 0) return STATUS_BAD_DATA;
        // The curve named outside goes along, and readEcPrivateKey refuses a key whose own
        // parameters name another one.
        return ecNamed(readEcPrivateKey(s, curve, key), key);
    }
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
    // Without PKCS #8 around it: an RSAPrivateKey (version 0) or a SEC 1 ECPrivateKey (1).
    const bool sec1 = !pkcs8 && size > 4 && bytes[0] == BER_SEQUENCE && isSec1(bytes, size);
    // Curve 0 makes readEcPrivateKey take the curve from the key's own parameters; a SEC 1 key
    // without them gives NOT_CURVE and is named "EC".
    const int r = pkcs8  ? readPrivateKeyInfo(&s, key)
                  : sec1 ? ecNamed(readEcPrivateKey(&s, 0, key), key)
                         : keyResult(readRsaPrivateKey(&s, &key->components));
    (void)detachStream(&s);
    // Set here for the clear, RC4 and libcrypto paths alike, since the parsers called above leave
    // it alone.
    if (r == STATUS_OK) key->hasPrivate = true;
    return r;
}
// Walks the certificate's fields in their fixed order up to the subject's key. Serial number,
// issuer and validity are only passed over, and what follows the key, such as extensions and
// signature, is not read, so success says nothing about the certificate being valid.
int readCertificate(ByteStream* s, bool needName, EntryKey* key) {
    int length = 0;
    if (enter(s, BER_SEQUENCE, &length) < 0 || enter(s, BER_SEQUENCE, &length) < 0)
        return STATUS_BAD_DATA;
    // The version field is optional: a version 1 certificate may begin directly with its serial
    // number. When present, the values 0 to 2 stand for versions 1 to 3.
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
        // 0x18 is GeneralizedTime, which certificates use for dates from 2050 on.
        if ((tag != BER_UTCTIME && tag != 0x18) || readLength(s, &timeLength) < 0 ||
            skip(s, timeLength) < 0)
            return STATUS_BAD_DATA;
    }
    if (streamPosition(s) != validityEnd) return STATUS_BAD_DATA;
    if (enter(s, BER_SEQUENCE, &length) < 0) return STATUS_BAD_DATA; // subject
    const int subjectEnd = streamPosition(s) + length;
    ByteStream name;
    // The name gets its own stream over the same bytes, so a parse that stops halfway does not
    // move s, and the skip below still passes exactly the subject.
    if (openMemoryReadStream(&name, readPointer(s), length) == STREAM_OK) {
        const int parsed = readName(&name, length, key->label);
        (void)detachStream(&name);
        if (parsed < 0) {
            // A failed parse may have left part of a label behind.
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
    // The limit also bounds the allocation that follows, whatever length the file claims.
    if (enter(s, BER_OCTETSTRING, &encrypted) < 0 || encrypted > MAX_ENCRYPTED_KEY)
        return STATUS_BAD_DATA;
    // The extra byte keeps the request above zero for an empty content; clearFree must be given
    // the same size. From here on there is no early return, so the release at the end is always
    // reached.
    void* plain = heapAlloc(static_cast<std::size_t>(encrypted) + 1);
    if (plain == nullptr) return STATUS_NO_MEMORY;
    int status = readBytes(s, plain, encrypted) < 0 ? STATUS_BAD_DATA : STATUS_OK;
    if (status == STATUS_OK) {
        Wiped<16> rc4Key;
        int rc4 = 0;
        status = passPhraseDigest(request->passPhrase, request->passPhraseLength, rc4Key.bytes);
        if (status == STATUS_OK)
            status = cryptCreateContextEx(&rc4, ALGO_RC4, MODE_STREAM, ARG_NO_PARAMETER);
        // Nested so that the context is destroyed whenever it was created, also after a failed
        // load or decryption.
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
        // For example 30 82 02 5C 02 01 00 passes: a SEQUENCE of 0x025C = 604 bytes, then the
        // INTEGER 0.
        bool plausible = openMemoryReadStream(&p, bytes, encrypted) == STREAM_OK &&
                         readByte(&p) == BER_SEQUENCE && readLength(&p, &content) >= 0 &&
                         content >= 128 && content <= 8192 &&
                         readSmallInteger(&p, &version, true) >= 0 && version == 0;
        // Both forms start with version 0. An algorithm SEQUENCE follows in PKCS #8, the modulus
        // INTEGER in PKCS #1.
        const bool pkcs8 = plausible && peekTag(&p) == BER_SEQUENCE;
        (void)detachStream(&p);
        // Once the start looks right the pass phrase is taken as correct, so a later parse error
        // is bad data and no longer a wrong key.
        if (!plausible)
            status = STATUS_WRONG_KEY;
        else if (int r = readPrivateKeyBytes(bytes, encrypted, pkcs8, key); r != STATUS_OK)
            status = r == NOT_RSA || r == NOT_CURVE ? r : STATUS_BAD_DATA;
    }
    clearFree(&plain, static_cast<std::size_t>(encrypted) + 1);
    return status;
}

// An encrypted PKCS #8 key or encrypted PEM key, decrypted by libcrypto. Without the right pass
// phrase STATUS_WRONG_KEY; so is a decryption that gives no key (a wrong pass phrase can pass
// the padding check by chance).
int readEncryptedKey(const std::uint8_t* bytes, int size, Kind kind, const KeyRequest* request,
                     EntryKey* key) {
    // Checked before any parsing, so without a pass phrase even a malformed entry gives this
    // result.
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
        // Stands unless every step of the chain below succeeds.
        status = STATUS_BAD_DATA;
        char dekInfo[160];
        if (openMemoryReadStream(&s, bytes, size) == STREAM_OK &&
            enter(&s, KEYFILE_ENCRYPTED_PEM_TAG, &length) >= 0 &&
            enter(&s, BER_OCTETSTRING, &dekLength) >= 0 &&
            dekLength < static_cast<int>(sizeof dekInfo) &&
            readBytes(&s, dekInfo, dekLength) >= 0 &&
            enter(&s, BER_OCTETSTRING, &cipherLength) >= 0) {
            // dekLength is at most 159 here, which leaves room for the terminator.
            dekInfo[dekLength] = '\0';
            status = decryptPemKey(dekInfo, readPointer(&s), cipherLength, request->passPhrase,
                                   request->passPhraseLength, &plain, &plainLength);
        }
        (void)detachStream(&s);
    }
    if (status < 0) return status;
    // A PEM key holds PKCS #1 or SEC 1 once decrypted, and readPrivateKeyBytes tells those two
    // apart itself.
    const int r = readPrivateKeyBytes(plain, plainLength, kind == Kind::encryptedKeyInfo, key);
    releaseDecryptedKey(&plain, plainLength);
    // A key recognised as another kind shows that the decryption worked, so it is not reported as
    // a wrong pass phrase.
    if (r == NOT_RSA || r == NOT_CURVE) return r;
    return r == STATUS_OK ? STATUS_OK : STATUS_WRONG_KEY;
}

// Reads into a separate SshKey and copies to the entry only on success, so a failed read leaves
// the entry's numbers and label as they were. The entry is an outer tag chosen by its kind: a
// private key is passed on whole, a public line holds two OCTET STRINGs, key blob and comment.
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
            // Taken before the skip, because the key is parsed only after the comment's header has
            // been found sound.
            const std::uint8_t* blobBytes = readPointer(&s);
            if (skip(&s, blob) >= 0 && enter(&s, BER_OCTETSTRING, &comment) >= 0) {
                status = readSshPublicKey(blobBytes, static_cast<std::size_t>(blob), ssh);
                // A longer comment is cut to what the label can hold, not refused.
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
        // EntryKey marks RSA with 0, not with the ALGO_RSA that SshKey uses.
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

} // namespace certfile
