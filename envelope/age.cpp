// envelope/age.cpp: age files (age-encryption.org/v1) as a stream handle: recipients or
// identities first, then input pushed and output pulled in pieces of any size. Decryption
// releases a chunk only once its tag has verified.
#include "core/bytes.h"
#include "core/ct.h"
#include "core/exports.h"
#include "core/handles.h"
#include "envelope/envelope.h"
#include "hashes/hashes.h"
#include "kdf/kdf.h"
#include "keysets/keysets.h"
#include "pkc/curve25519.h"
#include "random/random.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace {

using age::CHUNK;
using age::TAG;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view x25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view scryptLabel = "age-encryption.org/v1/scrypt";
constexpr std::string_view sshEd25519Label = "age-encryption.org/v1/ssh-ed25519";

constexpr std::string_view sshRsaLabel = "age-encryption.org/v1/ssh-rsa";

// An ssh-rsa key: an RSA context (public for a recipient, private for an identity) and the tag
// of its wire form.
struct SshRsa {
    int context = 0;
    std::array<std::uint8_t, 4> tag{};
};

// An ssh-ed25519 key as its stanza needs it: the X25519 value of its public key, the key's
// wire form (the tweak's salt) and the first four bytes of its SHA-256 (the stanza's tag);
// for an identity also the X25519 scalar of its seed.
struct SshEd25519 {
    std::array<std::uint8_t, 32> scalar{}, mont{};
    std::array<std::uint8_t, 4> tag{};
    Bytes blob;
};

struct AgeRecord : envelope::RecordHead {
    std::mutex lock; // one call at a time on a handle
    int flags = 0;
    int failed = STATUS_OK; // sticky: the first failure of push or finish
    bool started = false, finished = false, armored = false, detected = false;
    std::vector<std::array<std::uint8_t, 32>> recipients; // encryption: public values
    std::vector<std::array<std::uint8_t, 64>> identities; // decryption: scalar, public value
    std::vector<SshEd25519> sshRecipients, sshIdentities;
    std::vector<SshRsa> rsaRecipients, rsaIdentities;
    Bytes passPhrase;
    int workFactor = 0;
    int aead = 0; // the payload key's ChaCha20-Poly1305 context
    std::uint64_t counter = 0;
    Bytes in;  // encryption: plaintext not yet sealed; decryption: file bytes not yet used
    Bytes out; // ready to pull, from outPos
    std::size_t outPos = 0;
    Bytes armorPending; // encryption with armor: binary bytes not yet in a line
    age::ArmorReader armor;
    std::uint8_t fileKey[16] = {};
    bool headerDone = false;
    std::size_t headerScan = 0; // where the search for the header's last line goes on

    ~AgeRecord() {
        if (aead != 0) (void)cryptDestroyContext(aead);
        for (auto* keys : {&rsaRecipients, &rsaIdentities})
            for (SshRsa& k : *keys) (void)cryptDestroyContext(k.context);
        for (Bytes* b : {&in, &out, &armorPending, &passPhrase}) {
            b->resize(b->capacity());
            wipe(b->data(), b->size());
        }
        wipe(fileKey, sizeof fileKey);
        for (auto& id : identities) wipe(id.data(), id.size());
        for (auto& id : sshIdentities) wipe(id.scalar.data(), id.scalar.size());
    }
};

int hkdf(std::uint8_t* key, int keyLength, const std::uint8_t* secret, int secretLength,
         const void* salt, int saltLength, std::string_view info) {
    return cryptHkdf(key, keyLength, secret, secretLength, salt, saltLength, info.data(),
                     static_cast<int>(info.size()), ALGO_HMAC_SHA256);
}

// A one-message ChaCha20-Poly1305 under key with the zero nonce: the file key's wrap.
int wrapKey(const std::uint8_t key[32], const std::uint8_t* in, std::uint8_t* out, bool open) {
    int ctx = 0;
    if (int status =
            cryptCreateContextEx(&ctx, ALGO_CHACHA20_POLY1305, MODE_AEAD, ARG_NO_PARAMETER);
        status < 0)
        return status;
    std::uint8_t nonce[12] = {};
    AeadParameters p = {.nonce = nonce, .nonceLength = 12, .aad = nullptr, .aadLength = 0};
    int status = cryptLoadContext(ctx, key, 32);
    if (status == STATUS_OK)
        status = open ? cryptAeadOpen(ctx, &p, in, out, 16, in + 16)
                      : cryptAeadSeal(ctx, &p, in, out, 16, out + 16);
    (void)cryptDestroyContext(ctx);
    return status;
}

int headerMac(const std::uint8_t fileKey[16], const void* header, std::size_t length,
              std::uint8_t mac[32]) {
    Wiped<32> key;
    if (int status = hkdf(key.bytes, 32, fileKey, 16, nullptr, 0, "header"); status < 0)
        return status;
    HmacState h;
    if (int status = hmacStart(&h, ALGO_SHA256, key.bytes, 32); status < 0) return status;
    hmacAdd(&h, header, static_cast<int>(length));
    hmacEnd(&h, mac);
    wipe(&h, sizeof h);
    return STATUS_OK;
}

int startPayload(AgeRecord* r, const std::uint8_t nonce[16]) {
    Wiped<32> key;
    if (int status = hkdf(key.bytes, 32, r->fileKey, 16, nonce, 16, "payload"); status < 0)
        return status;
    if (int status =
            cryptCreateContextEx(&r->aead, ALGO_CHACHA20_POLY1305, MODE_AEAD, ARG_NO_PARAMETER);
        status < 0) {
        r->aead = 0;
        return status;
    }
    return cryptLoadContext(r->aead, key.bytes, 32);
}

// The STREAM nonce: an 11-byte big-endian counter, then the last-chunk flag.
void chunkNonce(std::uint64_t counter, bool last, std::uint8_t nonce[12]) {
    std::memset(nonce, 0, 12);
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    nonce[11] = last ? 1 : 0;
}

// The ssh-ed25519 stanza's wrapping key for a share and the shared secret it gave.
int sshEd25519Key(const SshEd25519& k, const std::uint8_t share[32], std::uint8_t shared[32],
                  std::uint8_t key[32]) {
    Wiped<32> tweak, tweaked;
    if (int status = hkdf(tweak.bytes, 32, nullptr, 0, k.blob.data(),
                          static_cast<int>(k.blob.size()), sshEd25519Label);
        status < 0)
        return status;
    x25519(tweaked.bytes, tweak.bytes, shared);
    std::uint8_t salt[64];
    std::memcpy(salt, share, 32);
    std::memcpy(salt + 32, k.mont.data(), 32);
    return hkdf(key, 32, tweaked.bytes, 32, salt, 64, sshEd25519Label);
}

bool allZero(const std::uint8_t* p, std::size_t n) {
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= p[i];
    return ctPublic(any == 0);
}

// The key's wire form, its tag and its X25519 value from its public key.
bool sshEd25519From(const std::uint8_t publicKey[32], SshEd25519* k) {
    static constexpr std::uint8_t prefix[] = {0,   0,   0,   11,  's', 's', 'h', '-', 'e', 'd',
                                              '2', '5', '5', '1', '9', 0,   0,   0,   32};
    k->blob.assign(prefix, prefix + sizeof prefix);
    k->blob.insert(k->blob.end(), publicKey, publicKey + 32);
    std::uint8_t digest[64];
    if (cryptHashBuffer(ALGO_SHA256, k->blob.data(), static_cast<int>(k->blob.size()), digest,
                        nullptr) != STATUS_OK)
        return false;
    std::memcpy(k->tag.data(), digest, 4);
    return ed25519ToX25519(k->mont.data(), publicKey);
}

bool tagOf(const Bytes& blob, std::array<std::uint8_t, 4>* tag) {
    std::uint8_t digest[64];
    if (cryptHashBuffer(ALGO_SHA256, blob.data(), static_cast<int>(blob.size()), digest, nullptr) !=
        STATUS_OK)
        return false;
    std::memcpy(tag->data(), digest, 4);
    return true;
}

// An RSA key of the ssh-rsa stanza: from 2048 bits, as age demands.
int sshRsaFrom(const SshKey& key, const Bytes& blob, SshRsa* k) {
    if (key.algorithm != ALGO_RSA || key.components.components[0].bitLength < 2048)
        return STATUS_UNSUPPORTED_KEY;
    if (!tagOf(blob, &k->tag)) return STATUS_ERROR;
    return loadKeysetKey(ALGO_RSA, &key.components, nullptr, &k->context);
}

OaepParams sshRsaOaep() {
    return {.hashAlgorithm = ALGO_SHA256,
            .mgfHashAlgorithm = ALGO_SHA256,
            .label = sshRsaLabel.data(),
            .labelLength = static_cast<int>(sshRsaLabel.size())};
}

// Output, through the armor when asked.
void emit(AgeRecord* r, const std::uint8_t* data, std::size_t length, bool end) {
    if (!r->armored) {
        r->out.insert(r->out.end(), data, data + length);
        return;
    }
    r->armorPending.insert(r->armorPending.end(), data, data + length);
    std::string text;
    age::armorWrite(&r->armorPending, &text, end);
    r->out.insert(r->out.end(), text.begin(), text.end());
}

int sealChunk(AgeRecord* r, std::size_t length, bool last) {
    if (r->counter >> 40 != 0) return STATUS_OVERFLOW; // tag and nonce space of the STREAM
    std::uint8_t nonce[12];
    chunkNonce(r->counter++, last, nonce);
    AeadParameters p = {.nonce = nonce, .nonceLength = 12, .aad = nullptr, .aadLength = 0};
    Bytes sealed(length + TAG);
    if (int status = cryptAeadSeal(r->aead, &p, r->in.data(), sealed.data(),
                                   static_cast<int>(length), sealed.data() + length);
        status < 0)
        return status;
    wipe(r->in.data(), length);
    r->in.erase(r->in.begin(), r->in.begin() + static_cast<std::ptrdiff_t>(length));
    emit(r, sealed.data(), sealed.size(), last);
    return STATUS_OK;
}

int writeHeader(AgeRecord* r) {
    if (r->recipients.empty() && r->sshRecipients.empty() && r->rsaRecipients.empty() &&
        r->passPhrase.empty())
        return STATUS_NO_KEY;
    if (int status = drawKeyMaterial(r->fileKey, 16); status < 0) return status;
    std::vector<age::Stanza> stanzas;
    for (const auto& recipient : r->recipients) {
        Wiped<32> ephemeral, shared, key;
        if (int status = drawKeyMaterial(ephemeral.bytes, 32); status < 0) return status;
        std::uint8_t share[32], salt[64];
        x25519Base(share, ephemeral.bytes);
        x25519(shared.bytes, ephemeral.bytes, recipient.data());
        std::memcpy(salt, share, 32);
        std::memcpy(salt + 32, recipient.data(), 32);
        if (int status = hkdf(key.bytes, 32, shared.bytes, 32, salt, 64, x25519Label); status < 0)
            return status;
        age::Stanza s;
        s.args = {"X25519", age::base64Encode(share, 32, false)};
        s.body.resize(32);
        if (int status = wrapKey(key.bytes, r->fileKey, s.body.data(), false); status < 0)
            return status;
        stanzas.push_back(std::move(s));
    }
    for (const SshEd25519& recipient : r->sshRecipients) {
        Wiped<32> ephemeral, shared, key;
        if (int status = drawKeyMaterial(ephemeral.bytes, 32); status < 0) return status;
        std::uint8_t share[32];
        x25519Base(share, ephemeral.bytes);
        x25519(shared.bytes, ephemeral.bytes, recipient.mont.data());
        if (allZero(shared.bytes, 32)) return STATUS_BAD_DATA; // a low-order key
        if (int status = sshEd25519Key(recipient, share, shared.bytes, key.bytes); status < 0)
            return status;
        age::Stanza s;
        s.args = {"ssh-ed25519", age::base64Encode(recipient.tag.data(), 4, false),
                  age::base64Encode(share, 32, false)};
        s.body.resize(32);
        if (int status = wrapKey(key.bytes, r->fileKey, s.body.data(), false); status < 0)
            return status;
        stanzas.push_back(std::move(s));
    }
    for (const SshRsa& recipient : r->rsaRecipients) {
        const OaepParams oaep = sshRsaOaep();
        age::Stanza s;
        int length = 0;
        if (int status =
                cryptEncryptOaep(recipient.context, &oaep, r->fileKey, 16, nullptr, &length);
            status < 0)
            return status;
        s.body.resize(static_cast<std::size_t>(length));
        if (int status =
                cryptEncryptOaep(recipient.context, &oaep, r->fileKey, 16, s.body.data(), &length);
            status < 0)
            return status;
        s.body.resize(static_cast<std::size_t>(length));
        s.args = {"ssh-rsa", age::base64Encode(recipient.tag.data(), 4, false)};
        stanzas.push_back(std::move(s));
    }
    if (!r->passPhrase.empty()) {
        std::uint8_t salt[16], fullSalt[scryptLabel.size() + 16];
        if (int status = drawKeyMaterial(salt, 16); status < 0) return status;
        std::memcpy(fullSalt, scryptLabel.data(), scryptLabel.size());
        std::memcpy(fullSalt + scryptLabel.size(), salt, 16);
        Wiped<32> key;
        if (int status =
                scrypt(r->passPhrase.data(), static_cast<int>(r->passPhrase.size()), fullSalt,
                       sizeof fullSalt, 1u << r->workFactor, 8, 1, key.bytes, 32);
            status < 0)
            return status;
        age::Stanza s;
        s.args = {"scrypt", age::base64Encode(salt, 16, false), std::to_string(r->workFactor)};
        s.body.resize(32);
        if (int status = wrapKey(key.bytes, r->fileKey, s.body.data(), false); status < 0)
            return status;
        stanzas.push_back(std::move(s));
    }
    std::string header = age::formatStanzas(stanzas);
    std::uint8_t mac[32], nonce[16];
    if (int status = headerMac(r->fileKey, header.data(), header.size(), mac); status < 0)
        return status;
    header += ' ' + age::base64Encode(mac, 32, false) + '\n';
    if (int status = drawKeyMaterial(nonce, 16); status < 0) return status;
    if (int status = startPayload(r, nonce); status < 0) return status;
    if (r->armored) {
        r->out.insert(r->out.end(), age::ARMOR_BEGIN.begin(), age::ARMOR_BEGIN.end());
        r->out.push_back('\n');
    }
    emit(r, reinterpret_cast<const std::uint8_t*>(header.data()), header.size(), false);
    emit(r, nonce, 16, false);
    return STATUS_OK;
}

// The file key from the first stanza an identity opens. Malformed stanzas of the known kinds
// are refused, unknown kinds skipped.
int unwrapFileKey(AgeRecord* r, const age::Header& h) {
    bool hasScrypt = false;
    for (const age::Stanza& s : h.stanzas) hasScrypt |= s.args[0] == "scrypt";
    if (hasScrypt && h.stanzas.size() != 1) return STATUS_BAD_DATA;
    for (const age::Stanza& s : h.stanzas) {
        if (s.args[0] == "X25519") {
            Bytes share;
            if (s.args.size() != 2 || !age::base64DecodeRaw(s.args[1], &share) ||
                share.size() != 32 || s.body.size() != 32)
                return STATUS_BAD_DATA;
            for (const auto& id : r->identities) {
                Wiped<32> shared, key;
                x25519(shared.bytes, id.data(), share.data());
                std::uint8_t zero = 0;
                for (std::uint8_t b : shared.bytes) zero |= b;
                if (ctPublic(zero == 0)) return STATUS_BAD_DATA; // a low-order share
                std::uint8_t salt[64];
                std::memcpy(salt, share.data(), 32);
                std::memcpy(salt + 32, id.data() + 32, 32);
                if (int status = hkdf(key.bytes, 32, shared.bytes, 32, salt, 64, x25519Label);
                    status < 0)
                    return status;
                int status = wrapKey(key.bytes, s.body.data(), r->fileKey, true);
                if (status == STATUS_OK) return STATUS_OK;
                if (status != STATUS_BAD_SIGNATURE) return status;
            }
        } else if (s.args[0] == "ssh-ed25519") {
            Bytes tag, share;
            if (s.args.size() != 3 || !age::base64DecodeRaw(s.args[1], &tag) || tag.size() != 4 ||
                !age::base64DecodeRaw(s.args[2], &share) || share.size() != 32 ||
                s.body.size() != 32)
                return STATUS_BAD_DATA;
            for (const SshEd25519& id : r->sshIdentities) {
                if (std::memcmp(id.tag.data(), tag.data(), 4) != 0) continue; // another key's
                Wiped<32> shared, key;
                x25519(shared.bytes, id.scalar.data(), share.data());
                if (allZero(shared.bytes, 32)) return STATUS_BAD_DATA;
                if (int status = sshEd25519Key(id, share.data(), shared.bytes, key.bytes);
                    status < 0)
                    return status;
                int status = wrapKey(key.bytes, s.body.data(), r->fileKey, true);
                if (status == STATUS_OK) return STATUS_OK;
                if (status != STATUS_BAD_SIGNATURE) return status;
            }
        } else if (s.args[0] == "ssh-rsa") {
            Bytes tag;
            if (s.args.size() != 2 || !age::base64DecodeRaw(s.args[1], &tag) || tag.size() != 4 ||
                s.body.empty())
                return STATUS_BAD_DATA;
            for (const SshRsa& id : r->rsaIdentities) {
                if (std::memcmp(id.tag.data(), tag.data(), 4) != 0) continue;
                const OaepParams oaep = sshRsaOaep();
                Wiped<512> key;
                int length = sizeof key.bytes;
                if (s.body.size() > 2048) continue; // beyond the largest key read
                int status = cryptDecryptOaep(id.context, &oaep, s.body.data(),
                                              static_cast<int>(s.body.size()), key.bytes, &length);
                if (status == STATUS_OK && length == 16) {
                    std::memcpy(r->fileKey, key.bytes, 16);
                    return STATUS_OK;
                }
                if (status == STATUS_OK) return STATUS_BAD_DATA; // a file key of another size
                if (status != STATUS_WRONG_KEY && status != STATUS_BAD_DATA) return status;
            }
        } else if (s.args[0] == "scrypt") {
            Bytes salt;
            const std::string& w = s.args.size() == 3 ? s.args[2] : std::string();
            if (s.args.size() != 3 || !age::base64DecodeRaw(s.args[1], &salt) ||
                salt.size() != 16 || s.body.size() != 32 || w.empty() || w.size() > 2 ||
                w[0] == '0' || w.find_first_not_of("0123456789") != std::string::npos)
                return STATUS_BAD_DATA;
            int workFactor = std::stoi(w);
            if (workFactor > AGE_SCRYPT_MAX_WORK_FACTOR) return STATUS_BAD_DATA; // the cap first
            if (r->passPhrase.empty()) continue;
            std::uint8_t fullSalt[scryptLabel.size() + 16];
            std::memcpy(fullSalt, scryptLabel.data(), scryptLabel.size());
            std::memcpy(fullSalt + scryptLabel.size(), salt.data(), 16);
            Wiped<32> key;
            if (int status =
                    scrypt(r->passPhrase.data(), static_cast<int>(r->passPhrase.size()), fullSalt,
                           sizeof fullSalt, 1u << workFactor, 8, 1, key.bytes, 32);
                status < 0)
                return status;
            int status = wrapKey(key.bytes, s.body.data(), r->fileKey, true);
            if (status != STATUS_BAD_SIGNATURE) return status;
        }
    }
    return STATUS_WRONG_KEY;
}

int openChunk(AgeRecord* r, std::size_t length, bool last, bool release) {
    std::uint8_t nonce[12];
    chunkNonce(r->counter, last, nonce);
    AeadParameters p = {.nonce = nonce, .nonceLength = 12, .aad = nullptr, .aadLength = 0};
    Bytes plain(length - TAG);
    if (int status = cryptAeadOpen(r->aead, &p, r->in.data(), plain.data(),
                                   static_cast<int>(length - TAG), r->in.data() + length - TAG);
        status < 0)
        return status;
    if (!release) return STATUS_OK;
    ++r->counter;
    r->in.erase(r->in.begin(), r->in.begin() + static_cast<std::ptrdiff_t>(length));
    r->out.insert(r->out.end(), plain.begin(), plain.end());
    wipe(plain.data(), plain.size());
    return STATUS_OK;
}

// Decryption's progress over the bytes in r->in: the header, the nonce, every chunk that is
// known not to be the last.
int decryptSome(AgeRecord* r) {
    if (!r->headerDone) {
        // The header is parsed once, when its last line is in: only that line starts with
        // "---" (stanza lines start "->", bodies are base64). Until then the bytes are only
        // scanned, each once, and the cap holds however they arrive.
        std::string_view text(reinterpret_cast<const char*>(r->in.data()), r->in.size());
        std::size_t footer = text.find("\n---", r->headerScan);
        std::size_t end = footer == std::string_view::npos ? footer : text.find('\n', footer + 1);
        if (end == std::string_view::npos) {
            r->headerScan = text.size() > 4 ? text.size() - 4 : 0;
            if (footer != std::string_view::npos) r->headerScan = footer;
            if (r->in.size() > AGE_HEADER_MAX) return STATUS_BAD_DATA;
            age::Header early; // the version line refuses other files at once
            int status =
                age::parseHeader(r->in.data(), std::min<std::size_t>(r->in.size(), 22), &early);
            return status == STATUS_BAD_DATA ? status : STATUS_OK;
        }
        if (end + 1 > AGE_HEADER_MAX) return STATUS_BAD_DATA;
        age::Header h;
        int status = age::parseHeader(r->in.data(), end + 1, &h);
        if (status == STATUS_INCOMPLETE) return STATUS_BAD_DATA; // a "---" line too soon
        if (status < 0) return status;
        if (h.length > AGE_HEADER_MAX) return STATUS_BAD_DATA;
        if (status = unwrapFileKey(r, h); status < 0) return status;
        std::uint8_t mac[32];
        if (status = headerMac(r->fileKey, r->in.data(), h.macd, mac); status < 0) return status;
        if (!ctPublic(constantTimeEqual(mac, h.mac, 32))) return STATUS_BAD_SIGNATURE;
        r->in.erase(r->in.begin(), r->in.begin() + static_cast<std::ptrdiff_t>(h.length));
        r->headerDone = true;
    }
    if (r->aead == 0) {
        if (r->in.size() < 16) return STATUS_OK;
        if (int status = startPayload(r, r->in.data()); status < 0) return status;
        r->in.erase(r->in.begin(), r->in.begin() + 16);
    }
    while (r->in.size() > CHUNK + TAG)
        if (int status = openChunk(r, CHUNK + TAG, false, true); status < 0) return status;
    return STATUS_OK;
}

int finishDecryption(AgeRecord* r) {
    if (r->armored)
        if (int status = r->armor.finish(); status < 0) return status;
    if (!r->headerDone || r->aead == 0 || r->in.size() < TAG) return STATUS_TRUNCATED;
    // An empty last chunk only for an empty payload.
    if (r->in.size() == TAG && r->counter > 0) return STATUS_BAD_DATA;
    int status = openChunk(r, r->in.size(), true, true);
    // A full chunk that opens as one that is not the last: the file was cut after it.
    if (status == STATUS_BAD_SIGNATURE && r->in.size() == CHUNK + TAG &&
        openChunk(r, r->in.size(), false, false) == STATUS_OK)
        return STATUS_TRUNCATED;
    return status;
}

int pushLocked(AgeRecord* r, const std::uint8_t* data, std::size_t length) {
    if (r->flags & AGE_ENCRYPT) {
        if (!r->started) {
            if (int status = writeHeader(r); status < 0) return status;
            r->started = true;
        }
        r->in.insert(r->in.end(), data, data + length);
        while (r->in.size() > CHUNK)
            if (int status = sealChunk(r, CHUNK, false); status < 0) return status;
        return STATUS_OK;
    }
    if (r->identities.empty() && r->sshIdentities.empty() && r->rsaIdentities.empty() &&
        r->passPhrase.empty())
        return STATUS_NO_KEY;
    r->started = true;
    if (!r->detected) {
        // Binary files start with the version line; armored ones, after optional whitespace,
        // with the begin line (the armor's reader counts that whitespace).
        std::size_t i = 0;
        while (i < length &&
               (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
            ++i;
        if (i == length) return r->armor.feed(data, length, &r->in);
        r->detected = true;
        r->armored = data[i] == '-';
        if (!r->armored && (i > 0 || r->armor.leading > 0)) return STATUS_BAD_DATA;
    }
    if (r->armored) {
        if (int status = r->armor.feed(data, length, &r->in); status < 0) return status;
    } else {
        r->in.insert(r->in.end(), data, data + length);
    }
    return decryptSome(r);
}

AgeRecord* resolve(int handle, RecordUse& use) noexcept {
    if (handle == 0 || (handle & 1) == 0) return nullptr;
    auto* head = static_cast<envelope::RecordHead*>(use.acquire(HandleKind::envelope, handle));
    if (head == nullptr || head->magic != envelope::AGE_MAGIC || head->handle != handle) {
        use.release();
        return nullptr;
    }
    return static_cast<AgeRecord*>(head);
}

template <class F> int withAge(int handle, F&& f) noexcept {
    RecordUse use;
    AgeRecord* r = resolve(handle, use);
    if (r == nullptr) return STATUS_BAD_ARG1;
    return guarded([&] {
        std::lock_guard guard(r->lock);
        return f(r);
    });
}

bool keyFromBech32(const char* text, std::string_view hrp, std::uint8_t key[32]) {
    std::string got;
    Bytes data;
    if (text == nullptr) return false;
    // The length is public: only whether each byte ends the text is read from it.
    std::size_t length = 0;
    while (length <= 256 && !ctPublic(text[length] == 0)) ++length;
    if (length > 256) return false;
    bool ok = age::bech32Decode(std::string_view(text, length), &got, &data) && got == hrp &&
              data.size() == 32;
    if (ok) std::memcpy(key, data.data(), 32);
    wipe(data.data(), data.size());
    return ok;
}

} // namespace

bool age::keyFromText(const char* text, std::string_view hrp, std::uint8_t key[32]) {
    return keyFromBech32(text, hrp, key);
}

extern "C" int cryptAgeCreate(int* handle, int flags) noexcept {
    if (handle == nullptr) return STATUS_BAD_ARG1;
    *handle = 0;
    int direction = flags & (AGE_ENCRYPT | AGE_DECRYPT);
    if ((direction != AGE_ENCRYPT && direction != AGE_DECRYPT) ||
        (flags & ~(AGE_ENCRYPT | AGE_DECRYPT | AGE_ARMOR)) != 0 ||
        ((flags & AGE_ARMOR) && direction == AGE_DECRYPT))
        return STATUS_BAD_ARG2;
    return guarded([&] {
        auto* r = new AgeRecord;
        r->flags = flags;
        r->armored = (flags & AGE_ARMOR) != 0;
        const int status = envelope::registerHead(r, envelope::AGE_MAGIC, handle);
        if (status != STATUS_OK) delete r;
        return status;
    });
}

extern "C" int cryptAgeDestroy(int handle) noexcept {
    if (handle == 0 || (handle & 1) == 0) return STATUS_BAD_ARG1;
    auto* head = envelope::retireHead(handle, envelope::AGE_MAGIC);
    if (head == nullptr) return STATUS_BAD_ARG1;
    auto* r = static_cast<AgeRecord*>(head);
    unregisterRecord(HandleKind::envelope, handle);
    r->magic = 0;
    delete r;
    return STATUS_OK;
}

extern "C" int cryptAgeAddRecipient(int handle, const char* recipient) noexcept {
    return withAge(handle, [&](AgeRecord* r) {
        if (!(r->flags & AGE_ENCRYPT) || r->started) return STATUS_INITED;
        if (!r->passPhrase.empty()) return STATUS_INITED; // a pass phrase stands alone
        if (recipient != nullptr && std::strncmp(recipient, "ssh-rsa ", 8) == 0) {
            std::string_view text(recipient + 8, strnlen(recipient + 8, 16384));
            std::string_view field = text.substr(0, text.find(' '));
            while (!field.empty() && field.back() == '=') field.remove_suffix(1);
            Bytes blob;
            SshKey key{};
            if (!age::base64DecodeRaw(field, &blob) ||
                readSshPublicKey(blob.data(), blob.size(), &key) != STATUS_OK)
                return STATUS_BAD_ARG2;
            SshRsa k;
            if (int status = sshRsaFrom(key, blob, &k); status < 0)
                return status == STATUS_BAD_DATA ? STATUS_BAD_ARG2 : status;
            r->rsaRecipients.push_back(k);
            return STATUS_OK;
        }
        if (recipient != nullptr && std::strncmp(recipient, "ssh-ed25519 ", 12) == 0) {
            // an authorized_keys line: type, the key's base64, perhaps a comment
            std::string_view text(recipient + 12, strnlen(recipient + 12, 16384));
            std::string_view field = text.substr(0, text.find(' '));
            while (!field.empty() && field.back() == '=') field.remove_suffix(1);
            Bytes blob;
            SshKey key{};
            if (!age::base64DecodeRaw(field, &blob) ||
                readSshPublicKey(blob.data(), blob.size(), &key) != STATUS_OK ||
                key.algorithm != ALGO_ED25519)
                return STATUS_BAD_ARG2;
            SshEd25519 k;
            if (!sshEd25519From(key.components.components[0].value, &k) || k.blob != blob)
                return STATUS_BAD_ARG2;
            r->sshRecipients.push_back(std::move(k));
            return STATUS_OK;
        }
        std::array<std::uint8_t, 32> key;
        if (!keyFromBech32(recipient, "age", key.data())) return STATUS_BAD_ARG2;
        r->recipients.push_back(key);
        return STATUS_OK;
    });
}

extern "C" int cryptAgeAddIdentity(int handle, const char* identity) noexcept {
    return withAge(handle, [&](AgeRecord* r) {
        if (!(r->flags & AGE_DECRYPT) || r->started) return STATUS_INITED;
        std::array<std::uint8_t, 64> id;
        if (!keyFromBech32(identity, "age-secret-key-", id.data())) return STATUS_BAD_ARG2;
        x25519Base(id.data() + 32, id.data());
        r->identities.push_back(id);
        wipe(id.data(), id.size());
        return STATUS_OK;
    });
}

extern "C" int cryptAgeAddSshIdentity(int handle, const void* key, int length,
                                      const void* passPhrase, int passPhraseLength) noexcept {
    return withAge(handle, [&](AgeRecord* r) {
        if (!(r->flags & AGE_DECRYPT) || r->started) return STATUS_INITED;
        if (key == nullptr) return STATUS_BAD_ARG2;
        if (length <= 0 || length > 65536) return STATUS_BAD_ARG3;
        if (passPhrase == nullptr && passPhraseLength != 0) return STATUS_BAD_ARG4;
        if (passPhraseLength < 0 || passPhraseLength > 65536) return STATUS_BAD_ARG5;
        // The PEM text of an openssh-key-v1 file: the base64 between its two lines.
        constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----",
                                   end = "-----END OPENSSH PRIVATE KEY-----";
        std::string_view text(static_cast<const char*>(key), static_cast<std::size_t>(length));
        std::size_t from = text.find(begin), to = text.find(end);
        if (from == std::string_view::npos || to == std::string_view::npos || to < from)
            return STATUS_BAD_DATA;
        std::string body;
        for (char c : text.substr(from + begin.size(), to - from - begin.size()))
            if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
        while (!body.empty() && body.back() == '=') body.pop_back();
        Bytes binary;
        SshKey ssh{};
        if (!age::base64DecodeRaw(body, &binary)) return STATUS_BAD_DATA;
        std::string phrase(passPhrase != nullptr ? static_cast<const char*>(passPhrase) : "",
                           static_cast<std::size_t>(passPhraseLength));
        int status = readOpensshPrivateKey(binary.data(), binary.size(),
                                           passPhraseLength > 0 ? phrase.c_str() : nullptr,
                                           passPhraseLength, false, &ssh);
        wipe(phrase.data(), phrase.size());
        if (status == STATUS_OK && ssh.algorithm == ALGO_RSA) {
            // The tag is of the public blob, the file's first key: after the magic, three
            // strings (cipher, KDF, its options) and the key count. The reader checked them.
            Bytes blob;
            std::size_t at = 15;
            auto u32 = [&](std::size_t i) {
                return i + 4 <= binary.size()
                           ? (std::size_t{binary[i]} << 24) | (std::size_t{binary[i + 1]} << 16) |
                                 (std::size_t{binary[i + 2]} << 8) | binary[i + 3]
                           : binary.size();
            };
            for (int i = 0; i < 3 && at <= binary.size(); ++i) at += 4 + u32(at);
            at += 4;
            std::size_t n = u32(at);
            if (at + 4 + n > binary.size()) status = STATUS_BAD_DATA;
            if (status == STATUS_OK)
                blob.assign(binary.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            binary.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
            SshRsa k;
            if (status == STATUS_OK) status = sshRsaFrom(ssh, blob, &k);
            wipe(&ssh, sizeof ssh);
            wipe(binary.data(), binary.size());
            if (status == STATUS_OK) r->rsaIdentities.push_back(k);
            return status;
        }
        wipe(binary.data(), binary.size());
        if (status == STATUS_OK && ssh.algorithm != ALGO_ED25519) status = STATUS_UNSUPPORTED_KEY;
        SshEd25519 k;
        if (status == STATUS_OK) {
            std::uint8_t digest[64];
            status = cryptHashBuffer(ALGO_SHA512, ssh.components.components[1].value, 32, digest,
                                     nullptr);
            std::memcpy(k.scalar.data(), digest, 32); // X25519 clamps it as Ed25519 does
            wipe(digest, sizeof digest);
            if (status == STATUS_OK && !sshEd25519From(ssh.components.components[0].value, &k))
                status = STATUS_BAD_DATA;
        }
        wipe(&ssh, sizeof ssh);
        if (status == STATUS_OK) r->sshIdentities.push_back(k);
        wipe(k.scalar.data(), k.scalar.size());
        return status;
    });
}

extern "C" int cryptAgeAddPassPhrase(int handle, const void* passPhrase, int length,
                                     int workFactor) noexcept {
    return withAge(handle, [&](AgeRecord* r) {
        if (r->started || !r->passPhrase.empty() || !r->recipients.empty()) return STATUS_INITED;
        if (passPhrase == nullptr || length <= 0 || length > 65536) return STATUS_BAD_ARG2;
        if (workFactor == ARG_DEFAULT) workFactor = AGE_SCRYPT_WORK_FACTOR;
        if (!(r->flags & AGE_ENCRYPT)) workFactor = AGE_SCRYPT_WORK_FACTOR; // read from the file
        if (workFactor < 1 || workFactor > AGE_SCRYPT_MAX_WORK_FACTOR) return STATUS_BAD_ARG4;
        auto* p = static_cast<const std::uint8_t*>(passPhrase);
        r->passPhrase.assign(p, p + length);
        r->workFactor = workFactor;
        return STATUS_OK;
    });
}

extern "C" int cryptAgePush(int handle, const void* data, int length) noexcept {
    return withAge(handle, [&](AgeRecord* r) {
        if (data == nullptr && length != 0) return STATUS_BAD_ARG2;
        if (length < 0) return STATUS_BAD_ARG3;
        if (r->failed < 0) return r->failed;
        if (r->finished) return STATUS_COMPLETE;
        int status =
            pushLocked(r, static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
        if (status < 0) r->failed = status;
        return status;
    });
}

extern "C" int cryptAgeFinish(int handle) noexcept {
    return withAge(handle, [&](AgeRecord* r) {
        if (r->failed < 0) return r->failed;
        if (r->finished) return STATUS_COMPLETE;
        int status = STATUS_OK;
        if (r->flags & AGE_ENCRYPT) {
            if (!r->started) status = pushLocked(r, nullptr, 0);
            if (status == STATUS_OK) status = sealChunk(r, r->in.size(), true);
        } else {
            status = r->identities.empty() && r->sshIdentities.empty() &&
                             r->rsaIdentities.empty() && r->passPhrase.empty()
                         ? STATUS_NO_KEY
                         : finishDecryption(r);
        }
        if (status < 0) {
            r->failed = status;
            return status;
        }
        r->finished = true;
        return STATUS_OK;
    });
}

extern "C" int cryptAgePull(int handle, void* buffer, int length, int* copied) noexcept {
    if (copied != nullptr) *copied = 0;
    return withAge(handle, [&](AgeRecord* r) {
        if (buffer == nullptr) return STATUS_BAD_ARG2;
        if (length < 0) return STATUS_BAD_ARG3;
        if (copied == nullptr) return STATUS_BAD_ARG4;
        std::size_t n = std::min(r->out.size() - r->outPos, static_cast<std::size_t>(length));
        if (n > 0) std::memcpy(buffer, r->out.data() + r->outPos, n);
        r->outPos += n;
        if (r->outPos == r->out.size()) {
            wipe(r->out.data(), r->out.size());
            r->out.clear();
            r->outPos = 0;
        }
        *copied = static_cast<int>(n);
        return STATUS_OK;
    });
}

extern "C" int cryptAgeGenerateIdentity(char* identity, int identityLength, char* recipient,
                                        int recipientLength) noexcept {
    if (identity == nullptr || identityLength < AGE_IDENTITY_SIZE) return STATUS_BAD_ARG1;
    if (recipient == nullptr || recipientLength < AGE_RECIPIENT_SIZE) return STATUS_BAD_ARG3;
    return guarded([&] {
        Wiped<32> scalar;
        if (int status = drawKeyMaterial(scalar.bytes, 32); status < 0) return status;
        std::uint8_t pub[32];
        x25519Base(pub, scalar.bytes);
        ctDeclassify(pub, sizeof pub);
        std::string id = age::bech32Encode("age-secret-key-", scalar.bytes, 32);
        for (char& c : id)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        std::string rec = age::bech32Encode("age", pub, 32);
        std::memcpy(identity, id.c_str(), id.size() + 1);
        std::memcpy(recipient, rec.c_str(), rec.size() + 1);
        wipe(id.data(), id.size());
        return STATUS_OK;
    });
}

extern "C" int cryptAgeRecipientOf(const char* identity, char* recipient,
                                   int recipientLength) noexcept {
    if (recipient == nullptr || recipientLength < AGE_RECIPIENT_SIZE) return STATUS_BAD_ARG2;
    return guarded([&] {
        Wiped<32> scalar;
        if (!keyFromBech32(identity, "age-secret-key-", scalar.bytes)) return STATUS_BAD_ARG1;
        std::uint8_t pub[32];
        x25519Base(pub, scalar.bytes);
        ctDeclassify(pub, sizeof pub);
        std::string rec = age::bech32Encode("age", pub, 32);
        std::memcpy(recipient, rec.c_str(), rec.size() + 1);
        return STATUS_OK;
    });
}
