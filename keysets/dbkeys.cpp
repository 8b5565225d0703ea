// keysets/dbkeys.cpp: public keys kept in a database table: the schema, adding, deleting, and
// the lookups behind the retrieval exports.
//
// One table (default "tessera_keys"):
//   key_id       CHAR(56) primary key: the 28-byte key identifier in upper-case hex
//   label        the user ID, as given (at most KEYSET_STRING_MAX bytes)
//   label_folded the label with ASCII letters in lower case: what name lookups search
//   algorithm    ALGO_RSA, ALGO_DH, ALGO_ECDSA, ALGO_X25519 or ALGO_ED25519;  key_bits  the key's
//                size in bits (an EC key's curve; 255 for the 25519 keys)
//   key_format   0: key_data holds the public key in the library's algorithm-identified public-key
//                encoding; 1: a certificate (ours or X.509) whose subject key is the key;
//                2: a SubjectPublicKeyInfo, for EC, X25519 and Ed25519 keys
//   key_data     hex of those bytes;  added  the time added, "YYYY-MM-DDTHH:MM:SSZ" (UTC)
// Only public keys are stored. Every value reaches SQL as a bound parameter; the table name is
// the one piece of statement text that varies, and it is validated at open.
#include "core/exports.h"
#include "core/memory.h"
#include "core/records.h"
#include "encoding/encoding.h"
#include "keysets.h"
#include "keysets/certfile_internal.h"
#include "pkc/pkc.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr int KEY_FORMAT_PUBLIC = 0;
constexpr int KEY_FORMAT_CERTIFICATE = 1;
constexpr int KEY_FORMAT_SUBJECT_KEY = 2;
constexpr int MAX_KEY_BYTES = 65535;
constexpr int HEX_ID = 2 * KEYID_SIZE;

std::string withTable(const KeysetRecord* k, const char* before, const char* after) {
    return std::string(before) + k->table + after;
}

// The one statement handle is used by one call at a time, whichever thread makes it.
class DatabaseGuard {
  public:
    explicit DatabaseGuard(KeysetRecord* k) : lock_(*static_cast<std::mutex*>(k->databaseLock)) {}

  private:
    std::lock_guard<std::mutex> lock_;
};

void toHex(const std::uint8_t* bytes, int length, char* out) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < length; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * length] = 0;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Hex text from the table back to bytes; false for anything that is not whole hex bytes.
bool fromHex(const char* text, std::uint8_t* out, int capacity, int* length) {
    const std::size_t digits = std::strlen(text);
    if (digits % 2 != 0 || digits / 2 > static_cast<std::size_t>(capacity)) return false;
    for (std::size_t i = 0; i < digits / 2; ++i) {
        const int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    *length = static_cast<int>(digits / 2);
    return true;
}

std::string folded(const char* label) {
    std::string s(label);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// '%name%' for LIKE, with the pattern characters of the name escaped by '!'.
std::string containsPattern(const void* name, int length) {
    std::string pattern = "%";
    const auto* n = static_cast<const char*>(name);
    for (int i = 0; i < length; ++i) {
        char c = n[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '%' || c == '_' || c == '!') pattern += '!';
        pattern += c;
    }
    return pattern + "%";
}

// The public key a certificate carries: our own certificate body is the public-key encoding
// itself; of an X.509 certificate the subject key follows five fields of the signed part.
// STATUS_OK, STATUS_NO_MEMORY, or STATUS_BAD_DATA for bytes that give no key.
int certificatePublicKey(const std::uint8_t* data, int length, PublicKeyReadResult* key) {
    ByteStream s;
    if (openMemoryReadStream(&s, data, length) != STREAM_OK) return STATUS_BAD_DATA;
    int status = readPublicKey(&s, key);
    (void)detachStream(&s);
    if (status >= 0) return STATUS_OK;
    if (status == STATUS_NO_MEMORY) return status;
    if (openMemoryReadStream(&s, data, length) != STREAM_OK) return STATUS_BAD_DATA;
    int content = 0;
    status = STATUS_BAD_DATA;
    if (readByte(&s) == BER_SEQUENCE && readLength(&s, &content) >= 0 &&
        readByte(&s) == BER_SEQUENCE && readLength(&s, &content) >= 0) {
        bool good = true;
        if (checkContextTag(&s, 0, true) > 0) good = skipContent(&s) >= 0; // version
        for (int field = 0; good && field < 5; ++field) good = skipElement(&s) >= 0;
        if (good) status = readPublicKey(&s, key);
    }
    (void)detachStream(&s);
    return status >= 0 ? STATUS_OK : status == STATUS_NO_MEMORY ? status : STATUS_BAD_DATA;
}

// EC, X25519 and Ed25519 keys through the key file reader's parts: a SubjectPublicKeyInfo, or an
// X.509 certificate's subject key. STATUS_OK with the key, STATUS_NO_MEMORY, or STATUS_BAD_DATA.
int subjectKeyOf(const std::uint8_t* data, int length, int format, certfile::EntryKey* key) {
    std::memset(key, 0, sizeof *key);
    ByteStream s;
    if (openMemoryReadStream(&s, data, length) != STREAM_OK) return STATUS_BAD_DATA;
    int r = format == KEY_FORMAT_SUBJECT_KEY ? certfile::readPublicKeyInfo(&s, key)
                                             : certfile::readCertificate(&s, false, key);
    if (r == STATUS_OK && format == KEY_FORMAT_SUBJECT_KEY && streamPosition(&s) != length)
        r = STATUS_BAD_DATA;
    (void)detachStream(&s);
    if (r == STATUS_NO_MEMORY) return r;
    const int a = key->algorithm;
    if (r != STATUS_OK || (a != ALGO_ECDSA && a != ALGO_X25519 && a != ALGO_ED25519))
        return STATUS_BAD_DATA;
    key->components.componentsFormat = 0;
    key->components.isPublicKey = 1;
    return STATUS_OK;
}

int subjectKeyBits(const certfile::EntryKey& key) {
    const WideComponent& first = key.components.components[0];
    return key.algorithm == ALGO_ECDSA ? (first.value[0] << 8) | first.value[1] : 255;
}

// The SubjectPublicKeyInfo of an EC, X25519 or Ed25519 context, as key files carry it.
int subjectKeyInfo(const ContextRecord* ctx, std::string* out) {
    static constexpr std::uint8_t ecKey[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    static constexpr std::uint8_t p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                            0xCE, 0x3D, 0x03, 0x01, 0x07};
    static constexpr std::uint8_t p384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    static constexpr std::uint8_t x25519[] = {0x06, 0x03, 0x2B, 0x65, 0x6E};
    static constexpr std::uint8_t ed25519[] = {0x06, 0x03, 0x2B, 0x65, 0x70};
    auto bytes = [](const std::uint8_t* p, std::size_t n) {
        return std::string(reinterpret_cast<const char*>(p), n);
    };
    auto element = [](int tag, const std::string& content) {
        std::string e(1, static_cast<char>(tag));
        e += static_cast<char>(content.size()); // every part here is under 128 bytes
        return e + content;
    };
    std::string algorithm, point(1, '\0');
    if (const EcKeyState* ec = ecKeyOf(ctx); ec != nullptr) {
        const std::size_t n = static_cast<std::size_t>(ecCurveBytes(ec->curve));
        algorithm = bytes(ecKey, sizeof ecKey) +
                    (ec->curve == EC_P256 ? bytes(p256, sizeof p256) : bytes(p384, sizeof p384));
        point += '\x04';
        point += bytes(ec->qx, n) + bytes(ec->qy, n);
    } else {
        std::uint8_t value[32];
        if (int status = curvePublicKey(ctx, value); status < 0) return status;
        algorithm = ctx->capability->algorithm == ALGO_X25519 ? bytes(x25519, sizeof x25519)
                                                              : bytes(ed25519, sizeof ed25519);
        point += bytes(value, 32);
    }
    *out = element(BER_SEQUENCE, element(BER_SEQUENCE, algorithm) + element(BER_BITSTRING, point));
    return STATUS_OK;
}

int keyIdOf(const PublicKeyReadResult& key, char hex[HEX_ID + 1]) {
    std::uint8_t id[80];
    int idLength = 0;
    if (computeKeyId(key.algorithm, id, &idLength, key.components) != STATUS_OK ||
        idLength != KEYID_SIZE)
        return STATUS_BAD_DATA;
    toHex(id, idLength, hex);
    return STATUS_OK;
}

int keyBitsOf(const PublicKeyReadResult& key) {
    return key.components->components[0].bitLength;
}

int checkedString(const char* s, int badArg) {
    if (s == nullptr) return badArg;
    return std::strlen(s) > KEYSET_STRING_MAX ? badArg : STATUS_OK;
}

// A database keyset a caller may change.
int writableDatabase(int keyset, KeysetRecord** out, RecordUse& use) {
    if (int status = resolveKeyset(keyset, out, use); status < 0) return status;
    if ((*out)->keysetType != KEYSET_DATABASE) return STATUS_BAD_ARG1;
    if (((*out)->options & KEYSET_OPTION_READWRITE) == 0) return STATUS_READ_ONLY;
    return STATUS_OK;
}

// The key identifier (hex), algorithm and size of an EC, X25519 or Ed25519 key.
int subjectKeyDetails(const certfile::EntryKey& key, char hex[HEX_ID + 1]) {
    std::uint8_t id[80];
    int idLength = 0;
    if (computeKeyId(key.algorithm, id, &idLength, &key.components) != STATUS_OK ||
        idLength != KEYID_SIZE)
        return STATUS_BAD_DATA;
    toHex(id, idLength, hex);
    return STATUS_OK;
}

int insertKey(KeysetRecord* k, const std::uint8_t* data, int length, int format,
              const char* label) {
    if (length <= 0 || length > MAX_KEY_BYTES) return STATUS_BAD_DATA;
    char id[HEX_ID + 1];
    int algorithm = 0, bits = 0;
    PublicKeyReadResult key = {};
    int status = format == KEY_FORMAT_SUBJECT_KEY ? STATUS_BAD_DATA
                                                  : certificatePublicKey(data, length, &key);
    if (status == STATUS_OK) {
        status = keyIdOf(key, id);
        algorithm = key.algorithm;
        bits = keyBitsOf(key);
        destroyPublicKeyReadResult(&key);
    } else if (status == STATUS_BAD_DATA) {
        // A key of the kinds the key file reader takes: a SubjectPublicKeyInfo, or a certificate
        // whose subject key is EC, X25519 or Ed25519.
        SecureBox<certfile::EntryKey> entry;
        if (int made = SecureBox<certfile::EntryKey>::make(entry); made < 0) return made;
        status = subjectKeyOf(data, length, format, entry.get());
        if (status == STATUS_OK) status = subjectKeyDetails(*entry.get(), id);
        algorithm = entry->algorithm;
        bits = subjectKeyBits(*entry.get());
    }
    if (status < 0) return status;
    std::string hex(2 * static_cast<std::size_t>(length), '\0');
    toHex(data, length, hex.data());
    char added[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc = {};
    gmtime_r(&now, &utc);
    std::strftime(added, sizeof added, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string lower = folded(label);
    const SqlParameter values[] = {
        sqlText(id, HEX_ID),
        sqlText(label, static_cast<int>(std::strlen(label))),
        sqlText(lower.data(), static_cast<int>(lower.size())),
        sqlInteger(algorithm),
        sqlInteger(bits),
        sqlInteger(format),
        sqlText(hex.data(), static_cast<int>(hex.size())),
        sqlText(added, static_cast<int>(std::strlen(added))),
    };
    const std::string sql =
        withTable(k, "INSERT INTO ",
                  " (key_id, label, label_folded, algorithm, key_bits, "
                  "key_format, key_data, added) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    DatabaseGuard guard(k);
    status = sqlExecute(k, sql.c_str(), values, 8, nullptr);
    sqlClose(k);
    return status;
}

// The current row (key_id, label, key_format, key_data) as a new context with its label; the
// row's identifier goes to id whenever it could be read, loaded or not.
int loadRow(KeysetRecord* k, int* context, char id[HEX_ID + 1]) {
    id[0] = 0;
    char* keyId = nullptr;
    char* label = nullptr;
    char* data = nullptr;
    long format = -1;
    int status = sqlColumnText(k, 1, HEX_ID, &keyId);
    if (status == STATUS_OK) std::snprintf(id, HEX_ID + 1, "%s", keyId);
    if (status == STATUS_OK) status = sqlColumnText(k, 2, KEYSET_STRING_MAX, &label);
    if (status == STATUS_OK) status = sqlColumnInteger(k, 3, &format);
    if (status == STATUS_OK) status = sqlColumnText(k, 4, 2 * MAX_KEY_BYTES, &data);
    if (status == STATUS_OK) status = loadStoredKey(keyId, label, format, data, context);
    releaseHeapString(&keyId);
    releaseHeapString(&label);
    releaseHeapString(&data);
    return status;
}

// Runs a query and loads the first row that `accept` takes (1; 0 passes over it, a negative
// status ends the search with it). A row that is taken but does not load is passed over too, and
// its status is the answer only when no later row loads; a walk (`walk`) answers it at once
// instead, with the cursor moved past it so that the next request goes on after it.
template <class Accept>
int firstMatchingRow(KeysetRecord* k, const std::string& sql, const SqlParameter* parameters,
                     int count, Accept accept, bool walk, int* context) {
    if (int status = sqlExecute(k, sql.c_str(), parameters, count, nullptr); status < 0)
        return status == STATUS_DUPLICATE ? STATUS_ERROR : status;
    int passedOver = STATUS_OK;
    for (;;) {
        const int fetched = sqlFetch(k);
        if (fetched < 0) return STATUS_ERROR;
        if (fetched == 0) return passedOver < 0 ? passedOver : STATUS_NOT_FOUND;
        if (const int accepted = accept(); accepted < 0)
            return accepted;
        else if (accepted == 0)
            continue;
        char id[HEX_ID + 1];
        const int status = loadRow(k, context, id);
        // The walk's query takes only identifiers that fit the cursor, so it always moves on.
        if (status == STATUS_OK || (walk && id[0] != 0)) std::memcpy(k->cursor, id, sizeof id);
        if (status == STATUS_BAD_DATA && !walk) {
            if (passedOver == STATUS_OK) passedOver = status;
            continue;
        }
        return status;
    }
}

} // namespace

int loadStoredKey(const char* keyId, const char* label, long format, const char* data,
                  int* context) noexcept {
    if (format != KEY_FORMAT_PUBLIC && format != KEY_FORMAT_CERTIFICATE &&
        format != KEY_FORMAT_SUBJECT_KEY)
        return STATUS_BAD_DATA;
    const std::size_t size = std::strlen(data) / 2 + 1;
    if (size > MAX_KEY_BYTES + 1) return STATUS_BAD_DATA;
    auto* bytes = static_cast<std::uint8_t*>(heapAlloc(size));
    if (bytes == nullptr) return STATUS_NO_MEMORY;
    int length = 0;
    PublicKeyReadResult key = {};
    int status = fromHex(data, bytes, MAX_KEY_BYTES, &length) ? STATUS_OK : STATUS_BAD_DATA;
    const bool decoded = status == STATUS_OK;
    if (status == STATUS_OK)
        status = format == KEY_FORMAT_SUBJECT_KEY ? STATUS_BAD_DATA
                                                  : certificatePublicKey(bytes, length, &key);
    // The row's identifier must be the key's own: a row edited behind the library's back is no
    // key of the identifier it claims.
    char computed[HEX_ID + 1] = {};
    if (status == STATUS_OK) {
        status = keyIdOf(key, computed);
        if (status == STATUS_OK && std::strcmp(computed, keyId) != 0) status = STATUS_BAD_DATA;
        if (status == STATUS_OK)
            status = loadKeysetKey(key.algorithm, key.components, label[0] != 0 ? label : nullptr,
                                   context);
    } else if (decoded && status == STATUS_BAD_DATA) {
        SecureBox<certfile::EntryKey> entry;
        status = SecureBox<certfile::EntryKey>::make(entry);
        if (status == STATUS_OK)
            status = subjectKeyOf(bytes, length, static_cast<int>(format), entry.get());
        if (status == STATUS_OK) status = subjectKeyDetails(*entry.get(), computed);
        if (status == STATUS_OK && std::strcmp(computed, keyId) != 0) status = STATUS_BAD_DATA;
        if (status == STATUS_OK)
            status = loadKeysetKey(entry->algorithm, &entry->components,
                                   label[0] != 0 ? label : nullptr, context);
    }
    destroyPublicKeyReadResult(&key);
    void* block = bytes;
    clearFree(&block, size);
    return status;
}

int readDatabaseKey(KeysetRecord* k, const KeyRequest* request, int* context) noexcept {
    if (!request->publicOnly) return STATUS_NOT_FOUND;   // no private keys are stored
    if (k->databaseLock == nullptr) return STATUS_ERROR; // a lost connection is made anew
    DatabaseGuard guard(k);
    const std::string select = withTable(k, "SELECT key_id, label, key_format, key_data FROM ", "");
    int status;
    if (request->byKeyId) {
        if (request->nameLength != KEYID_SIZE) return STATUS_NOT_FOUND;
        char id[HEX_ID + 1];
        toHex(static_cast<const std::uint8_t*>(request->name), KEYID_SIZE, id);
        const SqlParameter p[] = {sqlText(id, HEX_ID)};
        status = firstMatchingRow(
            k, select + " WHERE key_id = ?", p, 1, [] { return 1; }, false, context);
    } else if (isAnyKeyRequest(request)) {
        if (isFirstKeyRequest(request)) k->cursor[0] = 0;
        const SqlParameter p[] = {sqlText(k->cursor, static_cast<int>(std::strlen(k->cursor)))};
        // A row whose identifier is longer than any this library writes cannot be a cursor:
        // such rows are outside the walk (none of them loads anyway).
        status = firstMatchingRow(
            k,
            select + " WHERE key_id > ? AND LENGTH(key_id) <= " + std::to_string(HEX_ID) +
                " ORDER BY key_id LIMIT 1",
            p, 1, [] { return 1; }, true, context);
    } else {
        if (request->nameLength > KEYSET_STRING_MAX) return STATUS_NOT_FOUND;
        // LIKE narrows the rows; the library's own name rule decides, the same on every server.
        const std::string pattern = containsPattern(request->name, request->nameLength);
        const SqlParameter p[] = {sqlText(pattern.data(), static_cast<int>(pattern.size()))};
        const std::string sql =
            withTable(k, "SELECT key_id, label, key_format, key_data, label FROM ",
                      " WHERE label_folded LIKE ? ESCAPE '!' ORDER BY key_id");
        status = firstMatchingRow(
            k, sql, p, 1,
            [&] {
                char* label = nullptr;
                if (int read = sqlColumnText(k, 5, KEYSET_STRING_MAX, &label); read < 0)
                    return read;
                const bool match = keyNameMatches(label, request->name, request->nameLength);
                releaseHeapString(&label);
                return match ? 1 : 0;
            },
            false, context);
    }
    sqlClose(k);
    return status;
}

extern "C" int cryptKeysetCreateTable(int keyset) noexcept {
    return guarded([&] {
        RecordUse use;
        KeysetRecord* k = nullptr;
        if (int status = writableDatabase(keyset, &k, use); status < 0) return status;
        // Text columns hold everything, so one schema serves every server; MariaDB's TEXT is too
        // short for a certificate's hex.
        const char* dataType = k->databaseKind == DATABASE_MARIADB ? "MEDIUMTEXT" : "TEXT";
        const std::string sql =
            withTable(k, "CREATE TABLE IF NOT EXISTS ", "") +
            " (key_id CHAR(56) NOT NULL PRIMARY KEY, label " + dataType +
            " NOT NULL, label_folded " + dataType +
            " NOT NULL, algorithm INTEGER NOT NULL, key_bits INTEGER NOT "
            "NULL, key_format INTEGER NOT NULL, key_data " +
            dataType + " NOT NULL, added CHAR(20) NOT NULL)" +
            // 4-byte UTF-8 labels, whatever the server's default.
            (k->databaseKind == DATABASE_MARIADB ? " CHARACTER SET utf8mb4" : "");
        DatabaseGuard guard(k);
        const int status = sqlExecute(k, sql.c_str(), nullptr, 0, nullptr);
        sqlClose(k);
        return status == STATUS_DUPLICATE ? STATUS_ERROR : status;
    });
}

extern "C" int cryptKeysetAddPublicKey(int keyset, int context, const char* label) noexcept {
    return guarded([&] {
        RecordUse use;
        KeysetRecord* k = nullptr;
        if (int status = writableDatabase(keyset, &k, use); status < 0) return status;
        RecordUse contextUse;
        ContextRecord* ctx = nullptr;
        if (useContext(context, STATUS_BAD_ARG2, contextUse, &ctx) != STATUS_OK || !ctx->isPkc ||
            !ctx->keyLoaded)
            return STATUS_BAD_ARG2;
        if (label == nullptr) label = ctx->label;
        if (label == nullptr || label[0] == 0 || checkedString(label, STATUS_BAD_ARG3) < 0)
            return STATUS_BAD_ARG3;
        // EC, X25519 and Ed25519 keys are kept as their SubjectPublicKeyInfo.
        const int algorithm = ctx->capability->algorithm;
        if (algorithm == ALGO_ECDSA || algorithm == ALGO_ECDH || isCurveAlgorithm(algorithm)) {
            std::string info;
            if (int status = subjectKeyInfo(ctx, &info); status < 0) return status;
            return insertKey(k, reinterpret_cast<const std::uint8_t*>(info.data()),
                             static_cast<int>(info.size()), KEY_FORMAT_SUBJECT_KEY, label);
        }
        // The certificate object of a context is the public-key encoding itself.
        int certificate = 0;
        if (int status = cryptCreateCert(&certificate, context); status < 0)
            return status == STATUS_BAD_ARG2 ? STATUS_BAD_ARG2 : status;
        const CertRecord* record = resolveCertificate(certificate);
        const int status = record == nullptr ? STATUS_ERROR
                                             : insertKey(k, record->data, record->length,
                                                         KEY_FORMAT_PUBLIC, label);
        (void)cryptDestroyCert(certificate);
        return status;
    });
}

extern "C" int cryptKeysetAddCertificate(int keyset, int certificate, const char* label) noexcept {
    return guarded([&] {
        RecordUse use;
        KeysetRecord* k = nullptr;
        if (int status = writableDatabase(keyset, &k, use); status < 0) return status;
        if (label == nullptr || label[0] == 0 || checkedString(label, STATUS_BAD_ARG3) < 0)
            return STATUS_BAD_ARG3;
        RecordUse certificateUse;
        const CertRecord* record = resolveCertificate(certificate, certificateUse);
        if (record == nullptr) return STATUS_BAD_ARG2;
        return insertKey(k, record->data, record->length, KEY_FORMAT_CERTIFICATE, label);
    });
}

extern "C" int cryptKeysetDeleteKey(int keyset, const void* keyId, int keyIdLength) noexcept {
    return guarded([&] {
        RecordUse use;
        KeysetRecord* k = nullptr;
        if (int status = writableDatabase(keyset, &k, use); status < 0) return status;
        if (keyId == nullptr) return STATUS_BAD_ARG2;
        if (keyIdLength != KEYID_SIZE) return STATUS_BAD_ARG3;
        char id[HEX_ID + 1];
        toHex(static_cast<const std::uint8_t*>(keyId), KEYID_SIZE, id);
        const SqlParameter p[] = {sqlText(id, HEX_ID)};
        long rows = 0;
        DatabaseGuard guard(k);
        const int status =
            sqlExecute(k, withTable(k, "DELETE FROM ", " WHERE key_id = ?").c_str(), p, 1, &rows);
        sqlClose(k);
        if (status < 0) return STATUS_ERROR;
        return rows > 0 ? STATUS_OK : STATUS_NOT_FOUND;
    });
}

extern "C" int cryptKeysetDeleteLabel(int keyset, const char* label) noexcept {
    return guarded([&] {
        RecordUse use;
        KeysetRecord* k = nullptr;
        if (int status = writableDatabase(keyset, &k, use); status < 0) return status;
        if (label == nullptr || label[0] == 0 || checkedString(label, STATUS_BAD_ARG2) < 0)
            return STATUS_BAD_ARG2;
        const std::string lower = folded(label);
        const SqlParameter p[] = {sqlText(lower.data(), static_cast<int>(lower.size()))};
        long rows = 0;
        DatabaseGuard guard(k);
        const int status = sqlExecute(
            k, withTable(k, "DELETE FROM ", " WHERE label_folded = ?").c_str(), p, 1, &rows);
        sqlClose(k);
        if (status < 0) return STATUS_ERROR;
        return rows > 0 ? STATUS_OK : STATUS_NOT_FOUND;
    });
}
