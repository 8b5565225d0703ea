// keysets/openpgp_secret.cpp: the protection of version-4 secret keys: string-to-key, the
// ciphers by their OpenPGP numbers in CFB, and the check of the decrypted fields (a SHA-1 hash or
// a two-byte sum).
#include "ciphers/cast5.h"
#include "core/bytes.h"
#include "core/memory.h"
#include "hashes/hashes.h"
#include "keysets.h"
#include "openpgp_internal.h"

#include <algorithm>

namespace {

// Maps an OpenPGP cipher number to a library algorithm and its sizes in bytes. The buffers in this
// file rely on these sizes: pgpSecretFields keeps the key in 32 bytes and pgpCfb the register in
// 16, so a row with larger values needs larger buffers there.
struct CipherRow {
    int pgp;
    int algorithm; // ALGO_NONE: CAST5, which is internal
    int keyLength;
    int blockSize;
};
constexpr CipherRow CIPHERS[] = {
    {1, ALGO_IDEA, 16, 8}, {2, ALGO_3DES, 24, 8}, {3, ALGO_NONE, 16, 8}, {4, ALGO_BLOWFISH, 16, 8},
    {7, ALGO_AES, 16, 16}, {8, ALGO_AES, 24, 16}, {9, ALGO_AES, 32, 16},
};

// Returns a pointer into the static table, so there is nothing to free. A number without a row,
// such as 0 or 5, gives null, which pgpCfb turns into STATUS_NO_ALGO and pgpCipherSizes into
// false.
const CipherRow* cipherRow(int pgp) {
    for (const CipherRow& row : CIPHERS)
        if (row.pgp == pgp) return &row;
    return nullptr;
}

// OpenPGP hash numbers as string-to-key specifiers carry them. ALGO_NONE stands for an unknown
// number, and both callers report that as STATUS_UNSUPPORTED_KEY.
int hashAlgorithm(int pgp) {
    switch (pgp) {
    case 1:
        return ALGO_MD5;
    case 2:
        return ALGO_SHA;
    case 3:
        return ALGO_RIPEMD160;
    case 8:
        return ALGO_SHA256;
    case 9:
        return ALGO_SHA384;
    case 10:
        return ALGO_SHA512;
    case 11:
        return ALGO_SHA224;
    default:
        return ALGO_NONE;
    }
}

// One block forwards: a library context in ECB, or CAST5's schedule.
struct BlockCipher {
    int context = 0;
    // Owned by this struct when set. A non-null schedule also selects CAST5 in encrypt, whatever
    // the context holds.
    Cast5Key* cast = nullptr;
    // Runs on each early return of pgpCfb, so a context or schedule is released even when loading
    // the key or encrypting a block fails.
    ~BlockCipher() {
        if (context != 0) (void)cryptDestroyContext(context);
        if (cast != nullptr) secureFreeT(&cast);
    }
    // Encrypts one block in place. There is no decrypting counterpart because CFB runs the cipher
    // forwards in both directions.
    int encrypt(std::uint8_t* block, int size) {
        if (cast != nullptr) {
            cast5Encrypt(cast, block);
            return STATUS_OK;
        }
        return cryptEncrypt(context, block, size);
    }
};

} // namespace

// The version-4 fingerprint: SHA-1 over 0x99, the two-byte big-endian length and the public key
// packet's body. A body of 51 bytes is hashed as 99 00 33 and then the body.
int pgpFingerprint(const std::uint8_t* publicPart, long length,
                   std::uint8_t fingerprint[20]) noexcept {
    // The length has to fit the two bytes of the prefix.
    if (length < 0 || length > 0xFFFF) return STATUS_BAD_DATA;
    HashFunction sha1 = nullptr;
    int stateSize = 0;
    if (!getHashParameters(ALGO_SHA, &sha1, nullptr, nullptr, &stateSize)) return STATUS_NO_ALGO;
    SecureBox<std::uint8_t> state;
    if (SecureBox<std::uint8_t>::make(state, static_cast<std::size_t>(stateSize)) < 0)
        return STATUS_NO_MEMORY;
    const std::uint8_t prefix[3] = {0x99, static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length)};
    // Both calls work on the same state: the first starts it with the prefix, the second adds the
    // body and writes the digest.
    sha1(state.get(), nullptr, prefix, 3, HASH_START);
    sha1(state.get(), fingerprint, publicPart, static_cast<int>(length), HASH_END);
    return STATUS_OK;
}

// Either output pointer may be null when the caller does not need that size. Both outputs are left
// as they were when the cipher is unknown.
bool pgpCipherSizes(int cipher, int* keyLength, int* blockSize) noexcept {
    const CipherRow* row = cipherRow(cipher);
    if (row == nullptr) return false;
    if (keyLength != nullptr) *keyLength = row->keyLength;
    if (blockSize != nullptr) *blockSize = row->blockSize;
    return true;
}

// CFB in place over data. The caller must supply as many key and IV bytes as the cipher's table
// row says. When a block fails to encrypt, the blocks before it have already been changed.
int pgpCfb(int cipher, const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* data,
           long length, bool decrypt) noexcept {
    const CipherRow* row = cipherRow(cipher);
    if (row == nullptr) return STATUS_NO_ALGO;
    BlockCipher e;
    // The table marks CAST5 with ALGO_NONE, so this is a choice of implementation and not an
    // error.
    if (row->algorithm == ALGO_NONE) {
        if (secureAllocT(&e.cast) < 0) return STATUS_NO_MEMORY;
        if (!cast5Schedule(e.cast, key, row->keyLength)) return STATUS_ERROR;
    } else {
        const std::int32_t threeKey = 1; // OpenPGP's triple DES has three keys
        if (int status =
                cryptCreateContextEx(&e.context, row->algorithm, MODE_ECB,
                                     row->algorithm == ALGO_3DES ? &threeKey : ARG_NO_PARAMETER);
            status < 0)
            return status;
        if (int status = cryptLoadContext(e.context, key, row->keyLength); status < 0)
            return status;
    }
    const int b = row->blockSize;
    // The feedback register: the IV at first, then the ciphertext of the block before.
    Wiped<16> reg;
    std::memcpy(reg.bytes, iv, static_cast<std::size_t>(b));
    for (long at = 0; at < length; at += b) {
        Wiped<16> stream;
        std::memcpy(stream.bytes, reg.bytes, static_cast<std::size_t>(b));
        if (int status = e.encrypt(stream.bytes, b); status < 0) return status;
        // The last block may be short: 20 bytes with 16-byte blocks take a round of 16 and a round
        // of 4. The register is then only partly renewed, but no later round reads it.
        const long n = std::min<long>(b, length - at);
        for (long i = 0; i < n; ++i) {
            // The input byte is saved before it is overwritten, because the feedback must be
            // ciphertext: that is the input when decrypting and the output when encrypting.
            const std::uint8_t in = data[at + i];
            data[at + i] = static_cast<std::uint8_t>(in ^ stream.bytes[i]);
            reg.bytes[i] = decrypt ? in : data[at + i];
        }
    }
    return STATUS_OK;
}

// Reads a string-to-key specifier and leaves the reader just behind it. Single bytes are not
// checked one by one; the reader's ok flag answers for them at the end.
bool readPgpS2k(PgpReader* r, PgpS2k* s2k) noexcept {
    *s2k = PgpS2k{};
    s2k->type = static_cast<int>(r->byte());
    s2k->hash = static_cast<int>(r->byte());
    switch (s2k->type) {
    case 0:
        break;
    case 1:
    case 3:
        if (!r->has(8)) return false;
        std::memcpy(s2k->salt, r->p + r->at, 8);
        r->at += 8;
        if (s2k->type == 3) {
            const unsigned c = r->byte();
            // The count is packed in one byte, four bits of mantissa and four of exponent: 0x60
            // gives 16 << 12 = 65536, and 0xFF gives 31 << 21 = 65011712.
            s2k->count = (16UL + (c & 15)) << ((c >> 4) + 6);
        }
        break;
    case 101: // "GNU", then the mode: 1 no secret, 2 a card (and its serial number)
        if (!r->has(4) || std::memcmp(r->p + r->at, "GNU", 3) != 0) return false;
        r->at += 3;
        // For mode 2 the serial number stays unread. That does no harm, since pgpSecretFields
        // returns STATUS_KEY_STUB for type 101 before it uses the position of the data.
        s2k->gnuMode = static_cast<int>(r->byte());
        if (s2k->gnuMode != 1 && s2k->gnuMode != 2) return false;
        break;
    default:
        return false;
    }
    return r->ok;
}

// Derives keyLength bytes by hashing salt and pass phrase, in as many runs as the digest size
// requires. Type 101 is refused because it describes no derivation.
int pgpS2kKey(const PgpS2k& s2k, const char* passPhrase, int passPhraseLength, std::uint8_t* key,
              int keyLength) noexcept {
    // The count may come from a file, so it is bounded before the hashing starts. A count equal to
    // the limit passes, and protect uses exactly that one.
    if (s2k.type == 3 && s2k.count > PGP_S2K_MAX_COUNT) return STATUS_BAD_DATA;
    if (s2k.type != 0 && s2k.type != 1 && s2k.type != 3) return STATUS_BAD_DATA;
    HashFunction hash = nullptr;
    int digestSize = 0, stateSize = 0;
    const int algorithm = hashAlgorithm(s2k.hash);
    if (algorithm == ALGO_NONE ||
        !getHashParameters(algorithm, &hash, nullptr, &digestSize, &stateSize))
        return STATUS_UNSUPPORTED_KEY;
    // A null pass phrase counts as an empty one, whatever length came with it.
    if (passPhrase == nullptr) passPhraseLength = 0;
    const long saltLength = s2k.type == 0 ? 0 : 8;
    const long unit = saltLength + passPhraseLength; // salt || pass phrase, repeated
    // Iterated: count bytes of the repetition, at least one whole unit.
    const long total = s2k.type == 3 ? std::max<long>(static_cast<long>(s2k.count), unit) : unit;
    // A block of whole units, fed at once, so short pass phrases are not hashed a few bytes a call.
    constexpr long BLOCK = 4096;
    SecureBox<std::uint8_t> state, block;
    if (SecureBox<std::uint8_t>::make(state, static_cast<std::size_t>(stateSize)) < 0 ||
        SecureBox<std::uint8_t>::make(block, BLOCK) < 0)
        return STATUS_NO_MEMORY;
    // Stays 0 when the unit is empty or longer than the block, and this selects the other branch
    // in the loop below. With a 12-byte pass phrase the unit is 20 bytes and the block holds 204
    // units, 4080 bytes.
    long blockBytes = 0;
    if (unit > 0 && unit <= BLOCK) {
        for (; blockBytes + unit <= BLOCK; blockBytes += unit) {
            std::memcpy(block.get() + blockBytes, s2k.salt, static_cast<std::size_t>(saltLength));
            if (passPhraseLength > 0)
                std::memcpy(block.get() + blockBytes + saltLength, passPhrase,
                            static_cast<std::size_t>(passPhraseLength));
        }
    }
    Wiped<64> digest;
    const std::uint8_t zero[64] = {};
    // A 32-byte key from SHA-1 takes two runs: 20 bytes from run 0, and 12 from run 1, whose hash
    // starts with one zero byte.
    for (int run = 0, done = 0; done < keyLength; ++run) {
        // Run n is preloaded with n zero bytes.
        hash(state.get(), nullptr, zero, run, HASH_START | HASH_NO_SCRUB);
        long left = total;
        while (left > 0) {
            if (blockBytes > 0) {
                // The last piece may end inside a unit. For a total of 65536 and a block of 4080
                // bytes, 16 full blocks are followed by 256 bytes. Because the block holds whole
                // units, each new pass continues the repetition correctly.
                const long n = std::min(left, blockBytes);
                hash(state.get(), nullptr, block.get(), static_cast<int>(n),
                     HASH_CONTINUE | HASH_NO_SCRUB);
                left -= n;
            } else { // a unit longer than the block: salt and pass phrase in turn
                // The salt takes its share of what is left before the pass phrase does, so the
                // total may also end inside either of them.
                const long s = std::min(left, saltLength);
                hash(state.get(), nullptr, s2k.salt, static_cast<int>(s),
                     HASH_CONTINUE | HASH_NO_SCRUB);
                const long p = std::min(left - s, static_cast<long>(passPhraseLength));
                hash(state.get(), nullptr, passPhrase, static_cast<int>(p),
                     HASH_CONTINUE | HASH_NO_SCRUB);
                left -= s + p;
            }
        }
        hash(state.get(), digest.bytes, nullptr, 0, HASH_END);
        const int n = std::min(digestSize, keyLength - done);
        std::memcpy(key + done, digest.bytes, static_cast<std::size_t>(n));
        done += n;
    }
    return STATUS_OK;
}

namespace {

// The head of a secret part, parsed but not yet checked for a supported cipher or hash.
struct Protection {
    // 0 means the numbers are in clear; 254 and 255 mean that a cipher and a specifier follow;
    // another value is itself the cipher number.
    int usage;
    int cipher;
    PgpS2k s2k;
    long dataAt; // the IV (protected) or the numbers (not)
};

bool readProtection(const std::uint8_t* secret, long length, Protection* p) {
    PgpReader r{secret, length, 0};
    *p = Protection{};
    p->usage = static_cast<int>(r.byte());
    if (p->usage == 254 || p->usage == 255) {
        p->cipher = static_cast<int>(r.byte());
        if (!readPgpS2k(&r, &p->s2k)) return false;
    } else if (p->usage != 0) { // the cipher itself, its key the MD5 of the pass phrase
        // A usage byte of 3, for example, means CAST5 with an unsalted MD5 key. No specifier is
        // stored, so the fields it would have filled are set here.
        p->cipher = p->usage;
        p->s2k.type = 0;
        p->s2k.hash = 1;
    }
    p->dataAt = r.at;
    return r.ok;
}

} // namespace

bool pgpSecretIsStub(const std::uint8_t* secret, long length) noexcept {
    Protection p;
    // A secret part that cannot be parsed gives false, the same answer as an ordinary key.
    return readProtection(secret, length, &p) && p.s2k.type == 101;
}

// Writes the secret numbers without their check to plain, which needs room for the check too, as
// it is removed only after the comparison. The contents of plain and plainLength count only with
// STATUS_OK.
int pgpSecretFields(const std::uint8_t* secret, long length, const char* passPhrase,
                    int passPhraseLength, std::uint8_t* plain, long* plainLength) noexcept {
    Protection p;
    if (!readProtection(secret, length, &p)) return STATUS_BAD_DATA;
    if (p.s2k.type == 101) return STATUS_KEY_STUB;
    long at = p.dataAt;
    const bool encrypted = p.usage != 0;
    if (encrypted) {
        int keyLength = 0, blockSize = 0;
        // Damage and unsupported algorithms are reported before a missing pass phrase, so that
        // STATUS_WRONG_KEY for a null pass phrase means another one could help.
        if (!pgpCipherSizes(p.cipher, &keyLength, &blockSize)) return STATUS_UNSUPPORTED_KEY;
        if (length - at < blockSize) return STATUS_BAD_DATA;
        if (p.s2k.type == 3 && p.s2k.count > PGP_S2K_MAX_COUNT) return STATUS_BAD_DATA;
        if (hashAlgorithm(p.s2k.hash) == ALGO_NONE) return STATUS_UNSUPPORTED_KEY;
        if (passPhrase == nullptr) return STATUS_WRONG_KEY;
        Wiped<32> key;
        if (int status = pgpS2kKey(p.s2k, passPhrase, passPhraseLength, key.bytes, keyLength);
            status < 0)
            return status;
        // The IV is one cipher block and stands directly before the encrypted numbers.
        const std::uint8_t* iv = secret + at;
        at += blockSize;
        std::memcpy(plain, secret + at, static_cast<std::size_t>(length - at));
        if (int status = pgpCfb(p.cipher, key.bytes, iv, plain, length - at, true); status < 0)
            return status;
    } else {
        std::memcpy(plain, secret + at, static_cast<std::size_t>(length - at));
    }
    const long n = length - at;
    // Usage 254: a SHA-1 of the numbers follows them; otherwise their two-byte sum.
    const long checkLength = p.usage == 254 ? 20 : 2;
    // Once something was decrypted, a failed check is put down to the pass phrase; for numbers in
    // clear it can only be bad data.
    if (n < checkLength) return encrypted ? STATUS_WRONG_KEY : STATUS_BAD_DATA;
    const long fields = n - checkLength;
    Wiped<20> check;
    if (p.usage == 254) {
        if (cryptHashBuffer(ALGO_SHA, plain, static_cast<int>(fields), check.bytes, nullptr) !=
            STATUS_OK)
            return STATUS_NO_MEMORY;
    } else {
        unsigned sum = 0;
        for (long i = 0; i < fields; ++i) sum += plain[i];
        // The sum is kept modulo 65536, high byte first: a sum of 70000 is stored as 11 70.
        check.bytes[0] = static_cast<std::uint8_t>(sum >> 8);
        check.bytes[1] = static_cast<std::uint8_t>(sum);
    }
    if (!constantTimeEqual(check.bytes, plain + fields, static_cast<std::size_t>(checkLength)))
        return encrypted ? STATUS_WRONG_KEY : STATUS_BAD_DATA;
    wipe(plain + fields, static_cast<std::size_t>(checkLength));
    *plainLength = fields;
    return STATUS_OK;
}

int getOpenPgpKey(int keyset, const std::uint8_t* id, int idLength, const char* passPhrase,
                  int* context) noexcept {
    // Either an 8-byte key ID or a 20-byte version-4 fingerprint.
    if (id == nullptr || (idLength != 8 && idLength != 20)) return STATUS_BAD_ARG2;
    KeysetRecord* k = nullptr;
    RecordUse use;
    if (int status = resolveKeyset(keyset, &k, use); status < 0) return status;
    *context = 0;
    KeyRequest request = {};
    request.name = id; // an empty name, which no user ID matches
    request.pgpId = id;
    request.pgpIdLength = idLength;
    // Compared as a pointer, not as text: this value asks for the public key alone. A null pass
    // phrase leaves the request without one, but still not limited to the public key.
    if (passPhrase == ARG_NONE_STRING) {
        request.publicOnly = 1;
    } else if (passPhrase != nullptr) {
        request.passPhrase = passPhrase;
        request.passPhraseLength = static_cast<int>(std::strlen(passPhrase));
    }
    // The whole file is searched, wherever the last request left it (a keyset not examined yet
    // is at its start).
    if (k->file != nullptr && k->fileFormat != KEYSET_FORMAT_UNEXAMINED) {
        // Clears an error left by an earlier read, which fseek alone would not do.
        std::clearerr(k->file);
        if (std::fseek(k->file, 0, SEEK_SET) != 0) return STATUS_ERROR;
    }
    return lookupKey(k, &request, context);
}
