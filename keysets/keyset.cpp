// keysets/keyset.cpp: keyset records and handles, opening, closing and the shut-down sweep.
#include "core/bytes.h"
#include "core/exports.h"
#include "core/handles.h"
#include "core/memory.h"
#include "core/records.h"
#include "keysets.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// The keyset list, head to tail; the lock serialises creation and destruction.
constinit std::mutex listLock;
// Head and tail are both null when the list is empty. They are read and changed under listLock,
// and the helpers below leave taking it to their callers.
constinit KeysetRecord* listHead = nullptr;
constinit KeysetRecord* listTail = nullptr;

void appendKeyset(KeysetRecord* k) {
    k->prev = listTail;
    k->next = nullptr;
    if (listTail != nullptr)
        listTail->next = k;
    else
        listHead = k;
    listTail = k;
}

// The caller holds listLock. A null prev is taken to mean that k is the head and a null next that
// it is the tail, so k must be on the list: a record with two null links that is not on it would
// empty the whole list.
void unlinkKeyset(KeysetRecord* k) {
    if (k->prev != nullptr)
        k->prev->next = k->next;
    else
        listHead = k->next;
    if (k->next != nullptr)
        k->next->prev = k->prev;
    else
        listTail = k->prev;
    k->next = k->prev = nullptr;
}

// Release everything a record holds, unlink it, wipe it and free it. Safe on a record that
// never became live.
void destroyKeyset(KeysetRecord* k) {
    // The stream goes first because it may read from the blocks released below, the decoded text
    // or the copied source.
    if (k->file != nullptr) std::fclose(k->file);
    releaseKeysetMemory(k);
    releaseOpenPgpKey(k);
    if (k->source != nullptr) clearFree(&k->source, k->sourceSize);
    clearFree(&k->entry, sizeof(KeysetEntryDetails));
    releaseHeapString(&k->userName);
    releaseHeapString(&k->password);
    // One non-null pointer is enough, since openDatabase also comes here after a connection
    // attempt that failed partway.
    if (k->odbcConnection != nullptr || k->odbcEnvironment != nullptr || k->databaseLink != nullptr)
        disconnectDatabase(k);
    // The record holds the mutex as void*, so the cast gives delete its type. Deleting null does
    // nothing, which covers file keysets.
    delete static_cast<std::mutex*>(k->databaseLock);
    {
        // Taken for the list and the handle table alone, after the slower closing and
        // disconnecting. newKeyset registers and appends under the same lock, so the two stay in
        // step.
        std::lock_guard guard(listLock);
        unlinkKeyset(k);
        if (k->handle != 0) unregisterRecord(HandleKind::keyset, k->handle);
    }
    wipe(k, sizeof *k);
    // The record came from calloc, so it is freed without a destructor; whatever it owns has to be
    // released by hand above.
    std::free(k);
}

// A new zeroed record at the tail of the list, its handle reserved; it resolves only once the
// caller has stored the magic value.
[[nodiscard]] int newKeyset(KeysetRecord** out) {
    // Zeroed memory matters here: a zero magic keeps resolveKeyset from accepting the record, and
    // null pointers tell destroyKeyset what was not yet acquired.
    auto* k = static_cast<KeysetRecord*>(heapAlloc(sizeof(KeysetRecord)));
    if (k == nullptr) return STATUS_NO_MEMORY;
    std::lock_guard guard(listLock);
    // Registered before it joins the list, so a failure here has nothing to unlink and a plain
    // free is enough.
    if (registerRecord(HandleKind::keyset, k, &k->handle) != STATUS_OK) {
        std::free(k);
        return STATUS_NO_MEMORY;
    }
    appendKeyset(k);
    *out = k;
    return STATUS_OK;
}

} // namespace

// The lock covers reading the pointer, not using the record afterwards; the caller must make sure
// nobody closes it meanwhile.
KeysetRecord* keysetListHead() noexcept {
    std::lock_guard guard(listLock);
    return listHead;
}

void* heapAlloc(std::size_t size) noexcept {
    if (allocationFaultNow()) return nullptr;
    return std::calloc(1, size);
}

// Clearing the caller's pointer makes a second call harmless. openDatabase relies on this: it
// releases the password itself, and destroyKeyset later does so again.
void releaseHeapString(char** s) noexcept {
    if (*s == nullptr) return;
    wipe(*s, std::strlen(*s));
    std::free(*s);
    *s = nullptr;
}

// The source needs no terminator: the block is one byte longer than the text and already zeroed,
// so 3 bytes copied leave a zero at index 3. On failure *out is left as it was.
int copyToHeapString(const char* source, std::size_t length, char** out) noexcept {
    auto* copy = static_cast<char*>(heapAlloc(length + 1));
    if (copy == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(copy, source, length);
    *out = copy;
    return STATUS_OK;
}

int resolveKeyset(int handle, KeysetRecord** out, RecordUse& use) noexcept {
    if (handle == 0 || (handle & 1) == 0) return STATUS_BAD_ARG1;
    auto* k = static_cast<KeysetRecord*>(use.acquire(HandleKind::keyset, handle));
    // A record still being opened is already registered but has no magic yet, so it is refused
    // here. The use is given back on refusal, so a caller that gets an error holds nothing.
    if (k == nullptr || k->magic != RECORD_MAGIC || k->handle != handle) {
        use.release();
        return STATUS_BAD_ARG1;
    }
    *out = k;
    return STATUS_OK;
}

int resolveKeyset(int handle, KeysetRecord** out) noexcept {
    if (handle == 0 || (handle & 1) == 0) return STATUS_BAD_ARG1;
    auto* k = static_cast<KeysetRecord*>(lookupRecord(HandleKind::keyset, handle));
    if (k == nullptr || k->magic != RECORD_MAGIC || k->handle != handle) return STATUS_BAD_ARG1;
    *out = k;
    return STATUS_OK;
}

bool keyNameMatches(const char* stored, const void* name, int nameLength) noexcept {
    // An empty name would otherwise match at the first position, and a negative length would
    // become huge in the cast below.
    if (nameLength <= 0) return false;
    const auto* n = static_cast<const unsigned char*>(name);
    std::size_t storedLength = std::strlen(stored);
    auto length = static_cast<std::size_t>(nameLength);
    if (length > storedLength) return false;
    // Each start that leaves room for the whole name is tried. For "ann" in "Joanna" those are 0
    // to 3; starts 0 and 1 fail on their first letter and start 2 matches.
    for (std::size_t start = 0; start + length <= storedLength; ++start) {
        std::size_t i = 0;
        while (i < length &&
               std::tolower(static_cast<unsigned char>(stored[start + i])) == std::tolower(n[i]))
            ++i;
        if (i == length) return true;
    }
    return false;
}

// The block is allocated once per keyset and reused. Wiping it each time keeps the user IDs and
// fields of the previous entry out of the next one.
KeysetEntryDetails* beginEntry(KeysetRecord* k) noexcept {
    if (k->entry == nullptr) k->entry = heapAlloc(sizeof(KeysetEntryDetails));
    auto* d = static_cast<KeysetEntryDetails*>(k->entry);
    if (d != nullptr) wipe(d, sizeof *d);
    return d;
}

void addEntryUserId(KeysetEntryDetails* d, const char* userId) noexcept {
    if (d->entry.userIdCount >= MAX_ENTRY_USER_IDS) return;
    char* slot = d->userIds[d->entry.userIdCount++];
    std::size_t n = std::strlen(userId);
    // A 300-byte ID is cut to 256 bytes, and its terminator lands at index 256, the last byte of
    // the slot.
    if (n > ENTRY_USER_ID_KEPT) n = ENTRY_USER_ID_KEPT;
    std::memcpy(slot, userId, n);
    slot[n] = '\0';
}

int closeAllKeysets() noexcept {
    int status = STATUS_OK;
    for (;;) {
        KeysetRecord* k;
        {
            // The head is read afresh each round because destroyKeyset frees the record. The lock
            // must be dropped before that call, which takes the same non-recursive mutex itself.
            std::lock_guard guard(listLock);
            k = listHead;
        }
        if (k == nullptr) {
            // Stopped once the list is empty, because a later driver call would start the watchdog
            // again.
            stopDatabaseWatchdog();
            return status;
        }
        destroyKeyset(k);
        status = STATUS_ORPHAN;
    }
}

namespace {

// Arguments are all checked before anything is allocated, so a refusal has nothing to undo. Only
// then is the record made, filled and connected, and it becomes usable when its magic is stored.
int openDatabase(int* keyset, const char* dataSource, int options, const char* userName,
                 const char* password, const KeysetDatabaseSettings* settings) {
    if (keyset == nullptr) return STATUS_BAD_ARG1;
    // Drivers keep string lengths in 16 bits: longer strings are refused before any driver call.
    auto tooLong = [](const char* s) {
        // ARG_NONE_STRING is a marker compared by address, so it is ruled out before strlen. A
        // user name or password may be this marker but not null; a data source may be neither.
        return s != ARG_NONE_STRING && std::strlen(s) > KEYSET_STRING_MAX;
    };
    if (dataSource == nullptr || dataSource == ARG_NONE_STRING || tooLong(dataSource))
        return STATUS_BAD_ARG2;
    if (options < 0 || options > 7) return STATUS_BAD_ARG3;
    if (userName == nullptr || tooLong(userName)) return STATUS_BAD_ARG4;
    if (password == nullptr || tooLong(password)) return STATUS_BAD_ARG5;
    const char* table = DEFAULT_KEY_TABLE;
    int loginTimeout = DEFAULT_DATABASE_TIMEOUT, queryTimeout = DEFAULT_DATABASE_TIMEOUT;
    if (settings != nullptr) {
        if (settings->table != nullptr) table = settings->table;
        if (!validTableName(table)) return STATUS_BAD_ARG6;
        // A timeout of -1 keeps the default, 0 means no timeout, and larger values are seconds.
        if (settings->loginTimeout < -1 || settings->queryTimeout < -1) return STATUS_BAD_ARG6;
        if (settings->loginTimeout >= 0) loginTimeout = settings->loginTimeout;
        if (settings->queryTimeout >= 0) queryTimeout = settings->queryTimeout;
    }
    KeysetRecord* k = nullptr;
    // From here the record is listed and its handle registered, so each later failure has to go
    // through destroyKeyset.
    if (int status = newKeyset(&k); status < 0) return status;
    k->keysetType = KEYSET_DATABASE;
    k->options = options;
    k->queryTimeout = queryTimeout;
    // A checked name has at most 63 characters, so with its terminator it fits the 64-byte field.
    std::memcpy(k->table, table, std::strlen(table) + 1);
    k->databaseLock = new (std::nothrow) std::mutex;
    // The mutex does not come from heapAlloc, so the allocation-fault hook is asked separately.
    // Whatever part of this condition fails, destroyKeyset releases the parts that were made.
    if (k->databaseLock == nullptr || allocationFaultNow() ||
        (userName != ARG_NONE_STRING &&
         copyToHeapString(userName, std::strlen(userName), &k->userName) < 0) ||
        (password != ARG_NONE_STRING &&
         copyToHeapString(password, std::strlen(password), &k->password) < 0)) {
        destroyKeyset(k);
        return STATUS_NO_MEMORY;
    }
    int status = connectDatabase(k, dataSource, loginTimeout);
    releaseHeapString(&k->password); // no copy of ours outlives the connection attempt
    if (status < 0) {
        destroyKeyset(k);
        return status;
    }
    // Stored last: until now resolveKeyset refuses the handle, so no other call can reach a
    // half-built record.
    k->magic = RECORD_MAGIC;
    *keyset = k->handle;
    return STATUS_OK;
}

} // namespace

extern "C" int cryptKeysetOpenEx(int* keyset, const char* dataSource, int options,
                                 const char* userName, const char* password) noexcept {
    return guarded(
        [&] { return openDatabase(keyset, dataSource, options, userName, password, nullptr); });
}

extern "C" int cryptKeysetOpenDatabase(int* keyset, const char* dataSource, int options,
                                       const char* userName, const char* password,
                                       const KeysetDatabaseSettings* settings) noexcept {
    return guarded(
        [&] { return openDatabase(keyset, dataSource, options, userName, password, settings); });
}

// Only opens the file. Its contents are not looked at: fileFormat stays 0,
// KEYSET_FORMAT_UNEXAMINED, until the first key request, so a file of the wrong kind still opens
// here.
extern "C" int cryptExtKeysetOpen(int* keyset, const char* path, int type) noexcept {
    if (keyset == nullptr) return STATUS_BAD_ARG1;
    if (path == nullptr) return STATUS_BAD_ARG2;
    if (type < KEYSET_KEYRING || type > KEYSET_RESERVED) return STATUS_BAD_ARG3;
    return guarded([&] {
        std::FILE* file = std::fopen(path, "rb");
        if (file == nullptr) return STATUS_KEYSET_OPEN;
        KeysetRecord* k = nullptr;
        if (int status = newKeyset(&k); status < 0) {
            // The record does not own the stream until k->file is set, so it is closed by hand.
            std::fclose(file);
            return status;
        }
        k->keysetType = type;
        k->file = file;
        k->options = 1;
        k->magic = RECORD_MAGIC;
        *keyset = k->handle;
        return STATUS_OK;
    });
}

// The bytes are copied, so the caller may release its buffer as soon as this returns.
extern "C" int cryptKeysetOpenMemory(int* keyset, const void* data, int length, int type) noexcept {
    if (keyset == nullptr) return STATUS_BAD_ARG1;
    if (data == nullptr) return STATUS_BAD_ARG2;
    if (length < 1 || length > KEYSET_MEMORY_MAX) return STATUS_BAD_ARG3;
    if (type != KEYSET_KEYRING && type != KEYSET_CERTIFICATE) return STATUS_BAD_ARG4;
    return guarded([&] {
        const auto size = static_cast<std::size_t>(length);
        void* copy = heapAlloc(size);
        if (copy == nullptr) return STATUS_NO_MEMORY;
        std::memcpy(copy, data, size);
        // The readers take a stream; a memory stream over the copy reads as a file would.
        std::FILE* file = fmemopen(copy, size, "rb");
        if (file == nullptr) {
            clearFree(&copy, size);
            return STATUS_NO_MEMORY;
        }
        KeysetRecord* k = nullptr;
        if (int status = newKeyset(&k); status < 0) {
            // The stream reads from the copy, so it is closed before the copy is released.
            std::fclose(file);
            clearFree(&copy, size);
            return status;
        }
        k->keysetType = type;
        k->file = file;
        // The pointer and its size belong together: destroyKeyset hands both to clearFree.
        k->source = copy;
        k->sourceSize = size;
        k->options = 1;
        k->magic = RECORD_MAGIC;
        *keyset = k->handle;
        return STATUS_OK;
    });
}

extern "C" int cryptKeysetClose(int keyset) noexcept {
    return guarded([&] {
        if (keyset == 0 || (keyset & 1) == 0) return STATUS_BAD_ARG1;
        // Retired first: a call another thread is making on it finishes before it is closed.
        auto* k = static_cast<KeysetRecord*>(retireRecord(HandleKind::keyset, keyset));
        if (k == nullptr) return STATUS_BAD_ARG1;
        // The opening call still needs this record, so the retirement is undone and the handle can
        // come into use once its magic is stored.
        if (k->magic != RECORD_MAGIC || k->handle != keyset) { // still being opened
            reviveRecord(HandleKind::keyset, keyset);
            return STATUS_BAD_ARG1;
        }
        destroyKeyset(k);
        return STATUS_OK;
    });
}

extern "C" int cryptQueryKeysetEntry(int keyset, KeysetEntry* entry) noexcept {
    return guarded([&] {
        KeysetRecord* k = nullptr;
        if (int status = resolveKeyset(keyset, &k); status < 0) return status;
        if (entry == nullptr) return STATUS_BAD_ARG2;
        // With no entry recorded the caller gets a zeroed structure and STATUS_OK, not an error.
        std::memset(entry, 0, sizeof *entry);
        if (const auto* d = static_cast<const KeysetEntryDetails*>(k->entry); d != nullptr)
            *entry = d->entry;
        return STATUS_OK;
    });
}

extern "C" int cryptQueryKeysetPgpKey(int keyset, PgpKeyDetails* details) noexcept {
    return guarded([&] {
        KeysetRecord* k = nullptr;
        if (int status = resolveKeyset(keyset, &k); status < 0) return status;
        if (details == nullptr) return STATUS_BAD_ARG2;
        // Cleared first, so a keyset without a recorded entry gives all zeros here too.
        std::memset(details, 0, sizeof *details);
        if (const auto* d = static_cast<const KeysetEntryDetails*>(k->entry); d != nullptr)
            *details = d->pgp;
        return STATUS_OK;
    });
}

// Indexes start at 0, so a caller can count upwards until STATUS_NOT_FOUND, which also answers a
// keyset with no recorded entry.
extern "C" int cryptQueryKeysetUserId(int keyset, int index, char* userId,
                                      int userIdSize) noexcept {
    return guarded([&] {
        KeysetRecord* k = nullptr;
        if (int status = resolveKeyset(keyset, &k); status < 0) return status;
        if (index < 0) return STATUS_BAD_ARG2;
        if (userId == nullptr) return STATUS_BAD_ARG3;
        if (userIdSize < 1) return STATUS_BAD_ARG4;
        const auto* d = static_cast<const KeysetEntryDetails*>(k->entry);
        if (d == nullptr || index >= d->entry.userIdCount) return STATUS_NOT_FOUND;
        const char* text = d->userIds[index];
        std::size_t n = std::strlen(text);
        // The size includes the terminator, and a longer ID is cut without a sign in the status: a
        // size of 10 and a 25-byte ID give 9 bytes and a zero at index 9. A size of 1 gives an
        // empty string.
        if (n > static_cast<std::size_t>(userIdSize - 1))
            n = static_cast<std::size_t>(userIdSize - 1);
        std::memcpy(userId, text, n);
        userId[n] = '\0';
        return STATUS_OK;
    });
}
