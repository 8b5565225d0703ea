// tools/keysource.cpp: keysets, public keys by name, the demo key.
#include "keysource.h"

#include "demo_key.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

// Opens keysets, reads their entries into KeyEntry records and picks the one key that a name
// stands for. A lookup runs in a fixed order: Keyset::open settles the file's type, walkKeys
// collects the entries, pgpEncryptionKey may replace the name by the fingerprint of an encryption
// key, and selectKey finds the single match or prints why there is none. Unusable entries are
// collected too, so that messages can give their reason. The entries hold the key contexts,
// selectKey returns a pointer into their vector, and recipientKey moves the chosen handle out to
// the caller.
int Keyset::openMemory(const std::string& text) {
    close();
    // The upper limit is checked before the size is cast to int below.
    if (text.empty() || text.size() > KEYSET_MEMORY_MAX) return STATUS_BAD_DATA;
    const int status = cryptKeysetOpenMemory(&handle_, text.data(), static_cast<int>(text.size()),
                                             KEYSET_CERTIFICATE);
    // A handle_ of 0 means that nothing is open, and close() relies on it, so a failed call must
    // not leave a value behind.
    if (status != STATUS_OK) handle_ = 0;
    return status;
}

// Finds the type by trying: the file is opened as a keyring and asked for its first key, and only
// STATUS_BAD_DATA sends it on to be opened as a certificate file. Whatever was open before is
// closed first, even if the new file then fails to open.
int Keyset::open(const std::string& path) {
    close();
    int status = cryptExtKeysetOpen(&handle_, path.c_str(), KEYSET_KEYRING);
    if (status != STATUS_OK) {
        handle_ = 0;
        return status;
    }
    // A file that is no keyring answers its first request with STATUS_BAD_DATA.
    int probe = 0;
    status = cryptGetKeyEx(handle_, &probe, KEYSET_GET_FIRST, ARG_NONE_STRING);
    // Only the status of the probe matters, so a key it happened to load is destroyed at once.
    if (probe != 0) (void)cryptDestroyContext(probe);
    // Any other answer, even an unsupported or encrypted first key, shows that the file is a
    // keyring. It is closed and opened afresh so that the caller gets a keyset on which nothing
    // has been read yet.
    if (status != STATUS_BAD_DATA) {
        close();
        return cryptExtKeysetOpen(&handle_, path.c_str(), KEYSET_KEYRING);
    }
    close();
    status = cryptExtKeysetOpen(&handle_, path.c_str(), KEYSET_CERTIFICATE);
    if (status != STATUS_OK) handle_ = 0;
    return status;
}

// May be called repeatedly: setting handle_ to 0 keeps the same keyset from being closed twice.
void Keyset::close() {
    if (handle_ != 0) (void)cryptKeysetClose(handle_);
    handle_ = 0;
}

// Takes ownership of handle and destroys the context held until now. Passing the handle already
// held would destroy it and then keep it, so the new one must be different; 0 just empties the
// object.
void Context::reset(int handle) {
    if (handle_ != 0) (void)cryptDestroyContext(handle_);
    handle_ = handle;
}

// A 28-byte identifier loses its first 8 bytes and gives 40 hex digits; one of 20 bytes or fewer
// is given whole.
std::string keyIdText(const unsigned char* keyId, int length) {
    // The identifier's last 20 bytes are the hash; the first 8 are its fixed encoding.
    const int skip = length > 20 ? length - 20 : 0;
    return hex(keyId + skip, static_cast<std::size_t>(length - skip));
}

// The short form of the key ID, its last 4 bytes: 0123456789ABCDEF gives "89ABCDEF". An entry
// without a PGP key ID gives an empty string, which describeKey uses to leave that part out.
std::string pgpKeyIdText(const KeysetEntry& entry) {
    if (entry.pgpKeyIdLength != 8) return "";
    std::string text = hex(entry.pgpKeyId + 4, 4);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Replaces control bytes by visible escapes, so a newline becomes \x0a and stays on its line.
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Appends one KeyEntry for each key to out and returns STATUS_OK at the end of the keyset. On
// another error it returns that status, and the entries read before it stay in out.
int walkKeys(int keyset, std::vector<KeyEntry>* out) {
    for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT) {
        KeyEntry e;
        e.status = cryptGetKeyEx(keyset, e.key.out(), request, ARG_NONE_STRING);
        if (e.status == STATUS_NOT_FOUND) return STATUS_OK;
        // These statuses concern a single key, so the entry is kept with its status and the walk
        // goes on. Any other status is taken as a failure of the keyset itself and ends the walk.
        if (e.status != STATUS_OK && e.status != STATUS_UNSUPPORTED_KEY &&
            e.status != STATUS_ENCRYPTED_KEY && e.status != STATUS_BAD_SIGNATURE &&
            e.status != STATUS_KEY_EXPIRED && e.status != STATUS_KEY_REVOKED)
            return e.status;
        (void)cryptQueryKeysetEntry(keyset, &e.entry);
        (void)cryptQueryKeysetPgpKey(keyset, &e.pgp);
        // The queries name no key, only the keyset, and so describe the entry just read. They must
        // run before the next request moves on. A user ID that cannot be read is left out.
        for (int i = 0; i < e.entry.userIdCount; ++i) {
            char userId[300];
            if (cryptQueryKeysetUserId(keyset, i, userId, sizeof userId) == STATUS_OK)
                e.userIds.push_back(userId);
        }
        // Only a loaded key has a context to query, so keyId, algorithm and bits are not set for
        // the others. Code that uses them has to check the status first.
        if (e.status == STATUS_OK) {
            QueryInfo q;
            char label[300] = "";
            if (cryptQueryContext(e.key.get(), &q) == STATUS_OK) {
                e.keyId = keyIdText(q.keyId, q.keyIdLength);
                e.algorithm = q.algorithm;
            }
            (void)cryptQueryKeyDetails(e.key.get(), &e.bits, label, sizeof label);
            // The label stands in for the name only if the entry gave no user IDs, so a name is
            // not listed twice.
            if (e.userIds.empty() && label[0] != 0) e.userIds.push_back(label);
        }
        // The entry is moved because it holds a key context, which must have one owner.
        out->push_back(std::move(e));
    }
}

namespace {

// An empty string is not hex; without that test all_of would accept it.
bool isHex(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// Tells whether name stands for this key, trying fingerprint and key ID first, then the key
// identifier, then the user IDs. An unusable key or an empty name matches nothing. The comparisons
// lower the case of name and need hex() to give lower-case digits.
bool namesKey(const KeyEntry& key, const std::string& name) {
    if (key.status != STATUS_OK || name.empty()) return false;
    // OpenPGP fingerprints (spaces allowed, as gpg prints them) and 8- or 16-digit key IDs.
    std::string compact;
    // Works on a copy without spaces or 0x, so a fingerprint pasted in groups matches. name itself
    // stays as it was for the user ID search, where spaces count.
    for (char c : name)
        if (c != ' ') compact += c;
    if (compact.size() > 2 && compact[0] == '0' && (compact[1] == 'x' || compact[1] == 'X'))
        compact = compact.substr(2);
    compact = lower(compact);
    if (key.pgp.fingerprintLength == 20 && isHex(compact)) {
        if (compact.size() == 40) return compact == hex(key.pgp.fingerprint, 20);
        // A key ID is compared with the end of the full 16 digits: for 8 digits the offset is 16 -
        // 8 = 8, so "89abcdef" matches 0123456789abcdef. Without a match the search goes on,
        // because the same digits may begin a key identifier or occur in a user ID.
        if (compact.size() == 16 || compact.size() == 8) {
            const std::string full = hex(key.entry.pgpKeyId, 8);
            if (full.compare(16 - compact.size(), compact.size(), compact) == 0) return true;
        }
    }
    // A name written with 0x is meant as a key ID, so it is settled here and not looked for in
    // user IDs. This also serves older PGP keys, which have a key ID but no 20-byte fingerprint.
    if (name.size() > 2 && (name[0] == '0') && (name[1] == 'x' || name[1] == 'X')) {
        const std::string id = lower(name.substr(2));
        if (key.entry.pgpKeyIdLength != 8 || !isHex(id) || (id.size() != 8 && id.size() != 16))
            return false;
        const std::string full = hex(key.entry.pgpKeyId, 8);
        return full.compare(16 - id.size(), id.size(), id) == 0;
    }
    // The beginning of the key identifier is enough, but at least 8 digits of it, so that a short
    // word made of hex letters, like "beef", is left to the user ID search.
    if (name.size() >= 8 && isHex(name) && key.keyId.compare(0, name.size(), lower(name)) == 0)
        return true;
    // Any part of a user ID will do, without regard to case: "alice" finds "Alice <mail>". One
    // name can therefore match several keys, and selectKey deals with that.
    const std::string wanted = lower(name);
    for (const std::string& userId : key.userIds)
        if (lower(userId).find(wanted) != std::string::npos) return true;
    return false;
}

// The case of one file; it shares the search and the messages of publicKeyInFiles.
int publicKey(const char* command, const std::string& path, const std::string& name, Context* key,
              bool allowWeak) {
    return publicKeyInFiles(command, {path}, name, key, allowWeak);
}

// Gives the reason for an entry whose status is not STATUS_OK. The order of the tests matters:
// causes told by the status come before those worked out from the algorithm name, which serve as
// the fallback.
std::string unusableKeyText(const KeyEntry& e) {
    const std::string kind = e.entry.algorithmName;
    if (e.status == STATUS_ENCRYPTED_KEY)
        return "the key is encrypted: its identifier and names are known only with its pass phrase";
    if (kind == "OpenSSH") return "OpenSSH keys of this type are not supported";
    if (e.status == STATUS_BAD_SIGNATURE)
        return e.pgp.isSubkey ? "its binding signature (or its primary key's) does not verify"
                              : "no self-signature of it verifies";
    if (e.status == STATUS_KEY_EXPIRED) return "the key has expired";
    if (e.status == STATUS_KEY_REVOKED) return "the key has been revoked";
    // Must stand before the next test, which would take the same key for one that is too large.
    if (kind == "RSA" && e.pgp.version == 4)
        return "its primary key's signatures cannot be checked here (not RSA or Ed25519)";
    if (kind == "RSA" || kind.empty()) {
        const std::string size = e.entry.keySizeBits > 0
                                     ? " (this one has " + std::to_string(e.entry.keySizeBits) + ")"
                                     : "";
        return "the RSA key is too large" + size + ": at most 8192 bits are supported, " +
               "4096 in a keyring";
    }
    if (e.status == STATUS_UNSUPPORTED_CURVE)
        return "the EC key's curve is not supported (P-256 and P-384, by name, are)";
    return kind + " keys are not supported";
}

// Returns the reason for the first key if no key of the file can be used. The result is empty if
// the file cannot be read, holds no keys, or has at least one that is usable or merely encrypted,
// so an empty string means there is nothing to add.
std::string noUsableKeyText(const std::string& path) {
    Keyset keyset;
    std::vector<KeyEntry> entries;
    if (keyset.open(path) == STATUS_OK && walkKeys(keyset.handle(), &entries) == STATUS_OK) {
        const KeyEntry* unusable = nullptr;
        for (const KeyEntry& e : entries) {
            if (e.status == STATUS_OK || e.status == STATUS_ENCRYPTED_KEY) return "";
            if (unusable == nullptr) unusable = &e;
        }
        if (unusable != nullptr) return unusableKeyText(*unusable);
    }
    return "";
}

// Builds the path without checking that the file exists; defaultKeyFileFor does that. With
// HOME=/home/u and no XDG_CONFIG_HOME, the public file is /home/u/.config/tessera/public. Without
// either variable the result is empty.
std::string defaultKeyFile(bool secret) {
    std::string base;
    // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and HOME is used instead.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != 0)
        base = std::string(home) + "/.config";
    else
        return "";
    return base + "/tessera/" + (secret ? "secret" : "public");
}

// Gathers the keys of several files in the order of paths and notes in each entry the file it came
// from. The first file that fails has its error reported here and ends the walk, so callers just
// pass the result on; out may then hold the keys of earlier files.
int walkFiles(const char* command, const std::vector<std::string>& paths,
              std::vector<KeyEntry>* out) {
    for (const std::string& path : paths) {
        Keyset keyset;
        if (int status = keyset.open(path); status != STATUS_OK) {
            return fail(command, path, status);
        }
        std::vector<KeyEntry> entries;
        if (int status = walkKeys(keyset.handle(), &entries); status != STATUS_OK)
            return fail(command, path, status);
        // The entries are moved one by one, so each key context passes to out and outlives the
        // local vector.
        for (KeyEntry& e : entries) {
            e.file = path;
            out->push_back(std::move(e));
        }
    }
    return STATUS_OK;
}

// A description for messages, made of the parts that are known. An unusable key has no identifier
// and goes without that part; otherwise its first 16 digits are shown.
std::string describeKey(const KeyEntry& e) {
    std::string text = "(no name)";
    if (!e.userIds.empty()) {
        text = "'";
        text += printable(e.userIds[0]);
        text += "'";
    }
    if (const std::string pgp = pgpKeyIdText(e.entry); !pgp.empty()) text += ", PGP key ID " + pgp;
    if (!e.keyId.empty()) text += ", key " + e.keyId.substr(0, 16);
    return text;
}

// Finds the one entry that name stands for. *chosen is set only on STATUS_OK and points into
// entries, so the vector must not grow or be destroyed while it is in use. Every other outcome has
// already been reported to the user, and the caller only returns the code.
int selectKey(const char* command, std::vector<KeyEntry>& entries, const std::string& where,
              const std::string& name, bool firstWhenUnnamed, int minBits, bool allowWeak,
              KeyEntry** chosen) {
    const std::string what = name.empty() ? where : "'" + name + "' in " + where;
    std::vector<KeyEntry*> matches;
    const KeyEntry* namedUnusable = nullptr;
    for (KeyEntry& e : entries) {
        // Without a name each usable key is a candidate, so a file with a single usable key needs
        // no name.
        const bool named = name.empty() ? e.status == STATUS_OK : namesKey(e, name);
        if (!named) {
            // namesKey rejects unusable keys, so their user IDs are searched separately here. The
            // result serves only to explain a failure; it does not compete with a usable match.
            if (!name.empty() && e.status != STATUS_OK)
                for (const std::string& userId : e.userIds)
                    if (lower(userId).find(lower(name)) != std::string::npos) namedUnusable = &e;
            continue;
        }
        // The same key twice (a keyring holding a copy) is one candidate.
        if (std::none_of(matches.begin(), matches.end(),
                         [&](const KeyEntry* m) { return m->keyId == e.keyId; }))
            matches.push_back(&e);
        // Callers that set firstWhenUnnamed get the first usable key instead of a complaint about
        // several.
        if (name.empty() && firstWhenUnnamed) break;
    }
    if (matches.empty()) {
        // An unnamed search in files whose keys are all unusable says why the first one is.
        if (namedUnusable == nullptr && name.empty())
            for (const KeyEntry& e : entries)
                if (e.status != STATUS_OK) {
                    namedUnusable = &e;
                    break;
                }
        if (namedUnusable != nullptr) {
            std::fprintf(stderr, "tessera %s: %s: %s\n", command, printable(what).c_str(),
                         unusableKeyText(*namedUnusable).c_str());
            return kUsage;
        }
        return fail(command, what, STATUS_NOT_FOUND);
    }
    // Several different keys are never decided by order; the candidates are listed with their
    // identifiers and nothing is chosen.
    if (matches.size() > 1) {
        std::fprintf(stderr, "tessera %s: %s names %zu keys; give one of their identifiers:\n",
                     command, printable(what).c_str(), matches.size());
        for (const KeyEntry* m : matches)
            std::fprintf(stderr, "  %5d  %s  %s\n", m->bits, m->keyId.c_str(),
                         m->userIds.empty() ? "(no name)" : printable(m->userIds[0]).c_str());
        return kUsage;
    }
    KeyEntry* key = matches[0];
    // The limit applies to RSA alone, since an elliptic-curve key of 256 bits would fail a limit
    // of 1024 without being weak. allowWeak lifts it.
    if (key->algorithm == ALGO_RSA && key->bits < minBits && !allowWeak) {
        std::fprintf(stderr,
                     "tessera %s: %s: the key has %d bits, too few to protect anything (at least "
                     "%d; --allow-weak-key takes it anyway)\n",
                     command, printable(what).c_str(), key->bits, minBits);
        return kUsage;
    }
    *chosen = key;
    return STATUS_OK;
}

namespace {

// The primary key ID of an OpenPGP version-4 entry (its own for a primary key).
std::string pgpPrimaryOf(const KeyEntry& e) {
    return hex(e.pgp.isSubkey ? e.pgp.primaryKeyId : e.entry.pgpKeyId, 8);
}

} // namespace

// Turns a name for an OpenPGP key into the fingerprint of the key to encrypt to, which is often a
// subkey with an ID of its own. If that cannot be settled it returns name unchanged, and selectKey
// then finds the key or reports the problem.
std::string pgpEncryptionKey(std::vector<KeyEntry>& entries, const std::string& name) {
    std::vector<KeyEntry*> named;
    for (KeyEntry& e : entries)
        if (e.status == STATUS_OK && (name.empty() || namesKey(e, name))) named.push_back(&e);
    if (named.empty()) return name;
    // The keys named must share one version-4 primary key. Two people's keys matching "alice" have
    // different primaries, so the name goes back as it was and selectKey can list both. The loop
    // starts with the first key again, which tests its fingerprint length as well.
    const std::string primary = pgpPrimaryOf(*named[0]);
    for (const KeyEntry* e : named)
        if (e->pgp.fingerprintLength != 20 || pgpPrimaryOf(*e) != primary) return name;
    // A key named by any of its identifiers or user IDs stands for all of its usable keys.
    named.clear();
    // Starts again from all entries because the name may have matched only the primary key, for
    // instance by its key ID, while the encryption key is a subkey beside it.
    for (KeyEntry& e : entries)
        if (e.status == STATUS_OK && e.pgp.fingerprintLength == 20 && pgpPrimaryOf(e) == primary)
            named.push_back(&e);
    KeyEntry* newest = nullptr;
    for (KeyEntry* e : named) {
        const int flags = e->pgp.keyFlags;
        // Negative flags mean that none are stated, and they must be caught before the bit test,
        // since a negative number has high bits set.
        if (flags < 0 || (flags & (PGP_KEY_ENCRYPT_COMMS | PGP_KEY_ENCRYPT_STORAGE)) == 0) continue;
        // The newest encryption key wins: of two subkeys created at 100 and 200, the second is
        // taken. With equal times the later one in the file wins, because of >=.
        if (newest == nullptr || e->entry.creationTime >= newest->entry.creationTime) newest = e;
    }
    // The full 40-digit fingerprint is returned so that namesKey matches exactly this key and not
    // its primary or sister keys.
    return newest == nullptr ? name : hex(newest->pgp.fingerprint, 20);
}

namespace {

// The recipient among entries: the one key the name names, 1024 bits at least.
int recipientKey(const char* command, std::vector<KeyEntry>& entries, const std::string& where,
                 const std::string& name, Context* key, bool allowWeak) {
    const std::string chosenName = pgpEncryptionKey(entries, name);
    KeyEntry* chosen = nullptr;
    // Passes false for firstWhenUnnamed, so without a name several usable keys are an error: a
    // recipient is not picked by its place in the file.
    if (int r = selectKey(command, entries, where, chosenName, false, 1024, allowWeak, &chosen);
        r != STATUS_OK)
        return r;
    // RSA, EC and X25519 keys take a file key; an Ed25519 key only signs.
    if (chosen->entry.algorithm == ALGO_ED25519) {
        std::fprintf(stderr,
                     "tessera %s: %s: Ed25519 keys are not supported as recipients (an Ed25519 "
                     "key signs and verifies)\n",
                     command, printable(describeKey(*chosen)).c_str());
        return kUsage;
    }
    // release() gives up the handle before reset() takes it, so the context has one owner and
    // survives the destruction of entries.
    key->reset(chosen->key.release());
    return STATUS_OK;
}

} // namespace

// Joins the paths for messages: "a.pgp" and "b.pgp" give "a.pgp, b.pgp".
std::string fileList(const std::vector<std::string>& paths) {
    std::string list;
    for (const std::string& p : paths) {
        if (!list.empty()) list += ", ";
        list += p;
    }
    return list;
}

// For a keyset that is already open, such as a database. It is walked but not closed, so it
// remains the caller's to close; where is only used in messages.
int publicKeyIn(const char* command, int keyset, const std::string& where, const std::string& name,
                Context* key, bool allowWeak) {
    std::vector<KeyEntry> entries;
    if (int status = walkKeys(keyset, &entries); status != STATUS_OK)
        return fail(command, where, status);
    return recipientKey(command, entries, where, name, key, allowWeak);
}

// The files are searched as one pool, so a name that matches different keys in two files is
// ambiguous, while a copy of the same key in both counts once.
int publicKeyInFiles(const char* command, const std::vector<std::string>& paths,
                     const std::string& name, Context* key, bool allowWeak) {
    std::vector<KeyEntry> entries;
    if (int r = walkFiles(command, paths, &entries); r != STATUS_OK) return r;
    return recipientKey(command, entries, fileList(paths), name, key, allowWeak);
}

// Appends the default file to files if there is one. Otherwise it reports a usage error, with
// instead as the text that tells the user what to give and the reason for the missing default in
// brackets.
int defaultKeyFileFor(const char* command, bool secret, const char* instead,
                      std::vector<std::string>* files) {
    const std::string fallback = defaultKeyFile(secret);
    if (fallback.empty())
        return usageError(command, std::string(instead) + " (no default: HOME is not set)");
    // Tests only that the file exists. Whether it can be read shows when it is opened.
    if (access(fallback.c_str(), F_OK) != 0)
        return usageError(command, std::string(instead) + " (" + fallback + " does not exist)");
    files->push_back(fallback);
    return STATUS_OK;
}

namespace {

// Knows lower-case digits only; "A" gives -1 like any other character.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Does not check its input: the text must be lower-case hex with an even number of digits, at
// least one byte long, and must fit into c->value.
void putHex(PkcComponent* c, const char* hexText) {
    const std::size_t n = std::strlen(hexText) / 2;
    for (std::size_t i = 0; i < n; ++i)
        c->value[i] = static_cast<unsigned char>(hexValue(hexText[2 * i]) * 16 +
                                                 hexValue(hexText[2 * i + 1]));
    // bitLength counts from the highest bit set, so the leading zero bits of the first byte are
    // taken off. "010001" is 3 bytes, 24 bits, and its first byte 0x01 has 7 leading zeros, which
    // leaves 17.
    int bits = static_cast<int>(8 * n);
    for (int b = 7; b >= 0 && (c->value[0] >> b) == 0; --b) --bits;
    c->bitLength = bits;
}

} // namespace

// Builds an RSA context from the components compiled into the program. The result is a library
// status, not an exit code, and nothing is printed. If loading fails, key still holds the context
// that was created, so the status must be checked before it is used.
int demoKey(bool publicOnly, Context* key) {
    auto record = std::make_unique<PkcComponents>();
    // Zeroing the record gives the components not filled in below a length of 0, which matters for
    // a public key, where six of the eight stay unset.
    std::memset(record.get(), 0, sizeof(PkcComponents));
    record->isPublicKey = publicOnly ? 1 : 0;
    // The public part comes first in the table, so a public key takes the first 2 components and a
    // private one all 8. The order must be that of PkcComponents.
    for (int i = 0; i < (publicOnly ? 2 : 8); ++i)
        putHex(&record->components[i], demo::kRsaComponents[i]);
    int status = cryptCreateContextEx(key->out(), ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER);
    if (status == STATUS_OK) status = cryptLoadContext(key->get(), record.get(), 0);
    return status;
}

} // namespace cli
