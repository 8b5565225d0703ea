// keysets/keysets.h: what the keyset layer offers inside the library: records, requests, readers.
#pragma once

#include "core/handles.h"
#include "core/records.h"
#include "tessera.h"

#include <cstdint>
#include <cstdio>

// The record behind a keyset handle: plain heap memory, zeroed when created and before release.
struct KeysetRecord {
    int keysetType;  // KEYSET_DATABASE .. KEYSET_RESERVED
    int fileFormat;  // KEYSET_FORMAT_*; fixed by the first key request
    int options;     // database: the options given at open; file keysets: 1
    std::FILE* file; // file keysets
    long position;   // file position at the start of the current key request
    char* userName;  // database: heap copy, or null
    char* password;  // database: heap copy while connecting only (wiped straight after)
    void* odbcEnvironment;
    void* odbcConnection;
    void* odbcStatement;
    int databaseKind;   // DATABASE_* of the server behind the connection
    int queryTimeout;   // seconds, 0 for none
    char table[64];     // the validated table name
    char cursor[57];    // hex key identifier of the last key a request returned; "" before any
    void* databaseLock; // a std::mutex: one statement handle, used by one call at a time
    std::uint32_t magic;
    KeysetRecord* next;
    KeysetRecord* prev;
    int handle;             // the handle issued for this record
    void* memory;           // a text file's decoded form, which `file` then reads (wiped at close)
    std::size_t memorySize; // bytes of that block
    void* entry;            // KeysetEntryDetails of the last request's entry, or null
    void* source;           // a memory keyset: the caller's bytes copied, which `file` reads
    std::size_t sourceSize; // (wiped at close)
    void* openpgp;          // keyrings: the version-4 key being answered key by key, or null
    void* databaseLink; // database: what reconnecting and the call deadlines need (database.cpp)
};

// The record behind a certificate handle: the certificate bytes in a heap block of its own.
struct CertRecord {
    std::uint8_t* data;
    int length;
    std::uint32_t magic;
    CertRecord* next;
    CertRecord* prev;
    int handle;
};
CertRecord* certificateListHead() noexcept; // the certificate list, for tests and diagnostics
KeysetRecord* keysetListHead() noexcept;    // the keyset list, likewise
CertRecord* certificateListTail() noexcept;
CertRecord* resolveCertificate(int handle) noexcept; // null for every defect of the handle
// The same, holding a use of the record for the caller's scope.
CertRecord* resolveCertificate(int handle, RecordUse& use) noexcept;

// What a file keyset turned out to hold when it was first examined.
inline constexpr int KEYSET_FORMAT_UNEXAMINED = 0;
inline constexpr int KEYSET_FORMAT_UNUSABLE = 1;
inline constexpr int KEYSET_FORMAT_PUBLIC = 2;
inline constexpr int KEYSET_FORMAT_PRIVATE = 3;

// One key request, built by the retrieval exports and handed to the readers.
struct KeyRequest {
    const void* name; // the name, the key identifier bytes (byKeyId), or a first/next sentinel
    int nameLength;   // bytes in name; 0 for the sentinels
    std::uint8_t byKeyId;
    std::uint8_t publicOnly;
    const char* passPhrase; // null: none
    int passPhraseLength;
    // OpenPGP keyrings: the version-4 key of this 8-byte key ID or 20-byte fingerprint only.
    const std::uint8_t* pgpId;
    int pgpIdLength;
};

inline bool isFirstKeyRequest(const KeyRequest* r) noexcept {
    return r->name == static_cast<const void*>(KEYSET_GET_FIRST);
}
inline bool isAnyKeyRequest(const KeyRequest* r) noexcept {
    return !r->byKeyId && (r->name == static_cast<const void*>(KEYSET_GET_FIRST) ||
                           r->name == static_cast<const void*>(KEYSET_GET_NEXT));
}

// Every defect of a keyset handle (null, even, no live record) is STATUS_BAD_ARG1.
[[nodiscard]] int resolveKeyset(int handle, KeysetRecord** out) noexcept;
// The same, holding a use of the record for the caller's scope (closing it waits for the use).
[[nodiscard]] int resolveKeyset(int handle, KeysetRecord** out, RecordUse& use) noexcept;

// Run-time heap helpers that honour the allocation-fault hook. Strings are wiped on release.
[[nodiscard]] void* heapAlloc(std::size_t size) noexcept; // zeroed
[[nodiscard]] int copyToHeapString(const char* source, std::size_t length, char** out) noexcept;
void releaseHeapString(char** s) noexcept;

// The name rule shared by the readers: the request name occurs anywhere in the stored name,
// compared without regard to letter case; an empty name matches nothing.
[[nodiscard]] bool keyNameMatches(const char* stored, const void* name, int nameLength) noexcept;

// Database link (keysets/database.cpp, the one module that talks to the ODBC driver manager).
inline constexpr int DATABASE_OTHER = 0;
inline constexpr int DATABASE_SQLITE = 1;
inline constexpr int DATABASE_POSTGRESQL = 2;
inline constexpr int DATABASE_MARIADB = 3;
inline constexpr char DEFAULT_KEY_TABLE[] = "tessera_keys";
inline constexpr int DEFAULT_DATABASE_TIMEOUT = 10;
// loginTimeout in seconds, 0 for none. A read-only keyset's session is made read-only too,
// where the server has such a setting.
// The data source, user and password are kept (the password in locked memory) so that a
// keyset whose connection was lost reconnects at its next statement.
[[nodiscard]] int connectDatabase(KeysetRecord* keyset, const char* dataSource,
                                  int loginTimeout) noexcept;
void disconnectDatabase(KeysetRecord* keyset) noexcept; // also releases what connecting kept
// Stops the thread that enforces the call deadlines (started again by the next call).
void stopDatabaseWatchdog() noexcept;
// Seconds beyond a keyset's login or query timeout after which a driver call still waiting is
// ended from outside: its statement cancelled, its connection's sockets shut down.
inline constexpr int DATABASE_DEADLINE_MARGIN = 1;
// A table name the library will put into SQL text: letters, digits, underscores, 1..63, not
// starting with a digit.
[[nodiscard]] bool validTableName(const char* name) noexcept;

// One SQL statement with bound text and integer parameters (never caller text in the SQL).
struct SqlParameter {
    const char* text; // null: the integer below
    int length;
    long integer;
};
inline SqlParameter sqlText(const char* text, int length) noexcept {
    return {text, length, 0};
}
inline SqlParameter sqlInteger(long value) noexcept {
    return {nullptr, 0, value};
}
// Runs `sql` on the keyset's statement handle. Returns STATUS_OK, STATUS_DUPLICATE for a
// uniqueness violation, STATUS_ERROR for any other failure. rowsAffected may be null. The query
// timeout runs from here to sqlClose (fetches included); a connection found lost is made anew
// first, and a statement that failed because the server had gone away is run once more on a
// new connection.
[[nodiscard]] int sqlExecute(KeysetRecord* keyset, const char* sql, const SqlParameter* parameters,
                             int count, long* rowsAffected) noexcept;
// After a successful query: the next row (1), no more rows (0) or STATUS_ERROR.
[[nodiscard]] int sqlFetch(KeysetRecord* keyset) noexcept;
// Column `column` (1-based) of the current row as text into a heap string (released by the
// caller with releaseHeapString), at most maxLength bytes; STATUS_BAD_DATA when longer or null.
[[nodiscard]] int sqlColumnText(KeysetRecord* keyset, int column, int maxLength,
                                char** out) noexcept;
[[nodiscard]] int sqlColumnInteger(KeysetRecord* keyset, int column, long* out) noexcept;
void sqlClose(KeysetRecord* keyset) noexcept; // ends the statement's result and parameters

// Database keys (keysets/dbkeys.cpp): the lookup behind cryptGetKeyEx and
// cryptGetKeyFromObjectEx on a database keyset.
[[nodiscard]] int readDatabaseKey(KeysetRecord* keyset, const KeyRequest* request,
                                  int* context) noexcept;
// A row's fields as a new context: rows come from a table others write, so everything is
// checked (format, hex, the key's encoding, its identifier against keyId).
[[nodiscard]] int loadStoredKey(const char* keyId, const char* label, long format, const char* data,
                                int* context) noexcept;

// Text key files (keysets/armor.cpp). A PEM file becomes a run of DER elements: certificates
// and keys as they are, an encrypted PEM key as KEYFILE_ENCRYPTED_PEM_TAG { OCTET STRING the
// DEK-Info value, OCTET STRING the ciphertext }, a key of a kind no reader takes as
// KEYFILE_UNSUPPORTED_TAG { OCTET STRING its kind }, a block that does not decode as an empty
// KEYFILE_MALFORMED_TAG; other blocks are left out. An armored keyring becomes its packets, each
// block's checksum checked. Both return the decoded length (the block in *out holds *outSize
// bytes, to be wiped) or a status; a file without any such block is STATUS_BAD_DATA.
inline constexpr int KEYFILE_ENCRYPTED_PEM_TAG = 0xE1; // private tags: only in decoded text
inline constexpr int KEYFILE_UNSUPPORTED_TAG = 0xE2;
inline constexpr int KEYFILE_MALFORMED_TAG = 0xC3;
[[nodiscard]] int decodePemText(const std::uint8_t* text, std::size_t size, std::uint8_t** out,
                                std::size_t* outSize) noexcept;
[[nodiscard]] int decodeArmorText(const std::uint8_t* text, std::size_t size, std::uint8_t** out,
                                  std::size_t* outSize) noexcept;
// Whether the file's first 4 KiB hold the marker; the file is left at its start.
[[nodiscard]] bool looksLikeText(std::FILE* f, const char* marker) noexcept;
// Replaces a text keyset's file by a memory file over its decoded form: PEM, an armored keyring,
// or OpenSSH public keys in authorized_keys lines.
inline constexpr int TEXT_PEM = 0;
inline constexpr int TEXT_ARMOR = 1;
inline constexpr int TEXT_SSH = 2;
[[nodiscard]] int decodeTextKeyset(KeysetRecord* keyset, int form) noexcept;
void releaseKeysetMemory(KeysetRecord* keyset) noexcept;

// Keyring files. Examination returns a KEYSET_FORMAT_* value and leaves the file at its start.
[[nodiscard]] int examineKeyring(std::FILE* file) noexcept;
// The body length after a packet header byte (old or new format); -1 at the end of the file or
// for an old-format packet of no stated length. *partial is set for a new-format partial chunk.
[[nodiscard]] long readPacketLength(std::FILE* file, int header, bool* partial) noexcept;
// Version-4 keys (keysets/openpgp_keys.cpp). A primary key whose header byte, body length and
// version byte have just been read is read with everything up to the next primary key; its keys
// are then answered one per call. OPENPGP_SKIP: the key answered does not meet the request.
inline constexpr int OPENPGP_SKIP = -1000;
[[nodiscard]] int readOpenPgpKey(KeysetRecord* keyset, int header, long length,
                                 const KeyRequest* request, int* context) noexcept;
[[nodiscard]] bool openPgpKeyPending(const KeysetRecord* keyset) noexcept;
[[nodiscard]] int answerOpenPgpKey(KeysetRecord* keyset, const KeyRequest* request,
                                   int* context) noexcept;
void releaseOpenPgpKey(KeysetRecord* keyset) noexcept;
[[nodiscard]] int readKeyringKey(KeysetRecord* keyset, const KeyRequest* request,
                                 int* context) noexcept;

// Certificate and key files, likewise; decodedText: the file is a decoded PEM file, whose
// private tags count.
[[nodiscard]] int examineCertificateFile(std::FILE* file, bool decodedText) noexcept;
[[nodiscard]] int readCertificateFileKey(KeysetRecord* keyset, const KeyRequest* request,
                                         int* context) noexcept;

// Encrypted private keys, through libcrypto (keysets/keyfile.cpp). Each gives the decrypted key
// (PKCS #8 PrivateKeyInfo, or PKCS #1 RSAPrivateKey for the PEM form) in a heap block released
// with releaseDecryptedKey, STATUS_WRONG_KEY when it does not decrypt, STATUS_BAD_DATA for an
// encoding or cipher libcrypto does not take.
[[nodiscard]] int decryptPkcs8(const std::uint8_t* der, int length, const char* passPhrase,
                               int passPhraseLength, std::uint8_t** plain,
                               int* plainLength) noexcept;
// dekInfo: the PEM DEK-Info value ("AES-128-CBC,<IV in hex>").
[[nodiscard]] int decryptPemKey(const char* dekInfo, const std::uint8_t* cipherText, int length,
                                const char* passPhrase, int passPhraseLength, std::uint8_t** plain,
                                int* plainLength) noexcept;
void releaseDecryptedKey(std::uint8_t** plain, int length) noexcept;

// What the last request of a keyset reached, for cryptQueryKeysetEntry.
inline constexpr int MAX_ENTRY_USER_IDS = 32;
inline constexpr int ENTRY_USER_ID_KEPT = 256;
struct KeysetEntryDetails {
    KeysetEntry entry;
    char userIds[MAX_ENTRY_USER_IDS][ENTRY_USER_ID_KEPT + 1];
    PgpKeyDetails pgp; // keyring keys only
};
// The keyset's details record, cleared; null when it cannot be allocated (details are then not
// kept, and the query reports no entry).
KeysetEntryDetails* beginEntry(KeysetRecord* keyset) noexcept;
void addEntryUserId(KeysetEntryDetails* details, const char* userId) noexcept;

// Whether bytes begin with a whole X.509 certificate this reader parses (of any key algorithm);
// its DER length goes to *length.
[[nodiscard]] int checkCertificate(const std::uint8_t* bytes, int size, int* length) noexcept;

// The lookup shared by the retrieval exports: examination on first use, the first/next file
// positions, the reader for the keyset's type, and the rewind after STATUS_WRONG_KEY.
[[nodiscard]] int lookupKey(KeysetRecord* keyset, const KeyRequest* request, int* context) noexcept;

// Close every keyset still open; STATUS_ORPHAN when there was one. Installed as keysetShutdown.
int closeAllKeysets() noexcept;

// Label a new context with a heap copy of `text`; on failure the context is destroyed and
// STATUS_NO_MEMORY returned.
[[nodiscard]] int setContextLabel(int context, const char* text) noexcept;

// A new public-key context of `algorithm` with a key a keyset holds, labelled with `label` unless
// it is null. A key the context refuses is bad data in the keyset; on failure no context is left.
[[nodiscard]] int loadKeysetKey(int algorithm, const PkcComponents* components, const char* label,
                                int* context) noexcept;
// The same for the readers' wide records: RSA keys over 4096 bits included.
[[nodiscard]] int loadKeysetKey(int algorithm, const WideComponents* components, const char* label,
                                int* context) noexcept;

// MD5 of a pass phrase (of nothing when null), for the keyset readers' cipher keys.
[[nodiscard]] int passPhraseDigest(const char* passPhrase, int length,
                                   std::uint8_t digest[16]) noexcept;

// X25519 and Ed25519 keys in key files (keysets/curvekeys.cpp), records as loadCurveKey takes
// them. The algorithm an identifier's content names: ALGO_X25519, ALGO_ED25519 or ALGO_NONE.
struct ByteStream;
[[nodiscard]] int curveKeyAlgorithm(const std::uint8_t* identifier, int length) noexcept;
// A SubjectPublicKeyInfo's BIT STRING, at the stream's position.
[[nodiscard]] int readCurvePublicKey(ByteStream* s, WideComponents* key) noexcept;
// A PrivateKeyInfo's key after its algorithm identifier, up to stream position `end`.
[[nodiscard]] int readCurvePrivateKey(ByteStream* s, int end, int algorithm,
                                      WideComponents* key) noexcept;
// Component 1 (the public value) from component 2 (the private part).
void derivePublic(int algorithm, WideComponents* key) noexcept;

// OpenSSH keys (keysets/openssh.cpp). The PEM decoder passes an "OPENSSH PRIVATE KEY" block on as
// KEYFILE_OPENSSH_TAG { its binary form }; decodeAuthorizedKeys turns authorized_keys lines into
// KEYFILE_OPENSSH_PUBLIC_TAG { OCTET STRING the key blob, OCTET STRING the comment } (as
// decodePemText does, with KEYFILE_MALFORMED_TAG for a line that does not decode).
inline constexpr int KEYFILE_OPENSSH_TAG = 0xE3;
inline constexpr int KEYFILE_OPENSSH_PUBLIC_TAG = 0xE4;
// bcrypt-pbkdf rounds beyond this are refused before any work (ssh-keygen writes 16 by default;
// 512 rounds take about three seconds).
inline constexpr std::uint32_t MAX_BCRYPT_ROUNDS = 512;
struct SshKey {
    int algorithm; // ALGO_ED25519, ALGO_RSA or ALGO_ECDSA
    WideComponents components;
    char comment[ENTRY_USER_ID_KEPT + 1];
    bool hasPrivate;
    bool encrypted;
};
[[nodiscard]] int decodeAuthorizedKeys(const std::uint8_t* text, std::size_t size,
                                       std::uint8_t** out, std::size_t* outSize) noexcept;
// A public key blob (string type, then its parts); STATUS_UNSUPPORTED_KEY for another type.
[[nodiscard]] int readSshPublicKey(const std::uint8_t* blob, std::size_t size,
                                   SshKey* key) noexcept;
// An "openssh-key-v1" key: the public part only (publicOnly, no pass phrase needed), or the
// private key, decrypted under the pass phrase when encrypted (STATUS_WRONG_KEY without it or
// with a wrong one). Ciphers: none, and aes256-ctr or aes256-gcm@openssh.com with bcrypt-pbkdf
// (a GCM tag that fails is STATUS_WRONG_KEY, as a wrong pass phrase); others
// STATUS_UNSUPPORTED_KEY.
[[nodiscard]] int readOpensshPrivateKey(const std::uint8_t* data, std::size_t size,
                                        const char* passPhrase, int passPhraseLength,
                                        bool publicOnly, SshKey* key) noexcept;
// AES-256-CTR in place, the key and the big-endian 16-byte counter block from keyIv.
[[nodiscard]] int opensshCtr(const std::uint8_t keyIv[48], std::uint8_t* data,
                             std::size_t n) noexcept;
// AES-256-GCM of the private section: the key and the 12-byte nonce from keyIv, no associated
// data, the 16-byte tag beside the data; open refuses a wrong tag (STATUS_BAD_SIGNATURE, data
// zeroed).
constexpr std::size_t kOpensshGcmTag = 16;
[[nodiscard]] int opensshGcm(const std::uint8_t keyIv[44], std::uint8_t* data, std::size_t n,
                             std::uint8_t* tag, bool seal) noexcept;
[[nodiscard]] int bcryptPbkdf(const std::uint8_t* pass, std::size_t passLength,
                              const std::uint8_t* salt, std::size_t saltLength,
                              std::uint32_t rounds, std::uint8_t* out,
                              std::size_t outLength) noexcept;
