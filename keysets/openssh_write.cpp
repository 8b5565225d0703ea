// keysets/openssh_write.cpp: Ed25519 and RSA keys written as OpenSSH writes them: the
// authorized_keys line and the "openssh-key-v1" private key, encrypted (bcrypt-pbkdf, 16 rounds,
// and AES-256-CTR, as ssh-keygen does) or in clear.
#include "core/bytes.h"
#include "core/exports.h"
#include "core/memory.h"
#include "keysets.h"
#include "pkc/pkc.h"
#include "random/random.h"

#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t kRounds = 16; // ssh-keygen's default

// The wire forms into a string that is wiped when it goes.
struct SshWriter {
    std::string out;
    ~SshWriter() { wipe(out.data(), out.size()); }
    void u32(std::uint32_t v) {
        std::uint8_t b[4];
        store32be(b, v);
        out.append(reinterpret_cast<const char*>(b), 4);
    }
    void string(const void* p, std::size_t n) {
        u32(static_cast<std::uint32_t>(n));
        out.append(static_cast<const char*>(p), n);
    }
    void string(const char* text) { string(text, std::strlen(text)); }
    void mpint(const WideComponent& c) {
        const std::uint8_t* v = c.value;
        std::size_t n = static_cast<std::size_t>((c.bitLength + 7) / 8);
        while (n > 0 && v[0] == 0) {
            ++v;
            --n;
        }
        const bool pad = n > 0 && (v[0] & 0x80) != 0;
        u32(static_cast<std::uint32_t>(n + (pad ? 1 : 0)));
        if (pad) out.push_back('\0');
        out.append(reinterpret_cast<const char*>(v), n);
    }
};

const char* typeName(const ContextRecord* ctx) {
    return ctx->capability->algorithm == ALGO_ED25519 ? "ssh-ed25519" : "ssh-rsa";
}

// The public blob; with a private part the key's private fields as the private section has them.
int writeKey(const ContextRecord* ctx, bool withPrivate, SshWriter* w) {
    w->string(typeName(ctx));
    if (ctx->capability->algorithm == ALGO_ED25519) {
        Wiped<64> both;
        if (int status = curvePublicKey(ctx, both.bytes + 32); status < 0) return status;
        w->string(both.bytes + 32, 32);
        if (!withPrivate) return STATUS_OK;
        if (int status = curvePrivateKey(ctx, both.bytes); status < 0) return status;
        w->string(both.bytes, 64); // seed || public
        return STATUS_OK;
    }
    SecureBox<WideComponent> c;
    if (int status = SecureBox<WideComponent>::make(c); status < 0) return status;
    enum : int { N, E, D, P, Q, U };
    // Public: e, n. Private: n, e, d, iqmp, p, q with OpenSSH's iqmp = q^-1 mod p, which is
    // this library's u = p^-1 mod q once the two primes trade places.
    const int order[] = {withPrivate ? N : E, withPrivate ? E : N, D, U, Q, P};
    for (int i = 0; i < (withPrivate ? 6 : 2); ++i) {
        if (storeComponent(c.get(), &ctx->pkcNumbers[order[i]]) < 0) return STATUS_NO_MEMORY;
        w->mpint(*c.get());
    }
    return STATUS_OK;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = in.size() - i < 3 ? in.size() - i : 3;
        std::uint32_t w = 0;
        for (std::size_t j = 0; j < 3; ++j)
            w = (w << 8) | (j < n ? static_cast<std::uint8_t>(in[i + j]) : 0u);
        for (std::size_t j = 0; j < 4; ++j)
            out.push_back(j <= n ? kAlphabet[(w >> (18 - 6 * j)) & 63] : '=');
    }
    return out;
}

int sshContext(ContextRecord* ctx, bool needPrivate) {
    const int algorithm = ctx->capability->algorithm;
    if (!ctx->isPkc || (algorithm != ALGO_ED25519 && algorithm != ALGO_RSA))
        return STATUS_NOT_AVAILABLE;
    if (!ctx->keyLoaded) return STATUS_NO_KEY;
    if (needPrivate && ctx->isPublicKey) return STATUS_NOT_AVAILABLE;
    return STATUS_OK;
}

int deliver(const std::string& text, char* out, int* length) {
    if (text.size() > 0x7FFFFFFF) return STATUS_OVERFLOW;
    if (out != nullptr) std::memcpy(out, text.data(), text.size());
    *length = static_cast<int>(text.size());
    return STATUS_OK;
}

int writePrivate(ContextRecord* ctx, const void* passPhrase, int passPhraseLength,
                 const char* comment, bool gcm, SshWriter* file) {
    const bool clear = passPhraseLength == 0;
    gcm = gcm && !clear;
    std::uint8_t tag[kOpensshGcmTag];
    SshWriter blob, section, options;
    if (int status = writeKey(ctx, false, &blob); status < 0) return status;
    std::uint8_t random[4 + 16];
    if (int status = drawKeyMaterial(random, sizeof random); status < 0) return status;
    const std::uint32_t check = load32be(random);
    section.u32(check);
    section.u32(check);
    if (int status = writeKey(ctx, true, &section); status < 0) return status;
    section.string(comment);
    const std::size_t block = clear ? 8 : 16;
    for (std::uint8_t pad = 1; section.out.size() % block != 0; ++pad)
        section.out.push_back(static_cast<char>(pad));
    if (!clear) {
        options.string(random + 4, 16);
        options.u32(kRounds);
        Wiped<48> keyIv;
        if (int status = bcryptPbkdf(static_cast<const std::uint8_t*>(passPhrase),
                                     static_cast<std::size_t>(passPhraseLength), random + 4, 16,
                                     kRounds, keyIv.bytes, gcm ? 44 : 48);
            status < 0)
            return status;
        auto* data = reinterpret_cast<std::uint8_t*>(section.out.data());
        if (int status = gcm ? opensshGcm(keyIv.bytes, data, section.out.size(), tag, true)
                             : opensshCtr(keyIv.bytes, data, section.out.size());
            status < 0)
            return status;
    }
    file->out.append("openssh-key-v1", 15); // with its terminating zero
    file->string(clear ? "none" : gcm ? "aes256-gcm@openssh.com" : "aes256-ctr");
    file->string(clear ? "none" : "bcrypt");
    file->string(options.out.data(), options.out.size());
    file->u32(1);
    file->string(blob.out.data(), blob.out.size());
    file->string(section.out.data(), section.out.size());
    if (gcm) file->out.append(reinterpret_cast<const char*>(tag), sizeof tag); // outside the string
    return STATUS_OK;
}

} // namespace

extern "C" int cryptExportSshPublicKey(char* text, int* textLength, int context,
                                       const char* comment) noexcept {
    if (textLength == nullptr) return STATUS_BAD_ARG2;
    return guarded([&] {
        return withContext(context, STATUS_BAD_ARG3, [&](ContextRecord* ctx) {
            if (comment == nullptr || std::strchr(comment, '\n') != nullptr) return STATUS_BAD_ARG4;
            if (int status = sshContext(ctx, false); status < 0) return status;
            SshWriter blob;
            if (int status = writeKey(ctx, false, &blob); status < 0) return status;
            std::string line = std::string(typeName(ctx)) + " " + base64(blob.out);
            if (comment[0] != '\0') line += std::string(" ") + comment;
            line += "\n";
            return deliver(line, text, textLength);
        });
    });
}

namespace {

int exportPrivate(char* text, int* textLength, int context, const void* passPhrase,
                  int passPhraseLength, const char* comment, bool gcm) {
    return withContext(context, STATUS_BAD_ARG3, [&](ContextRecord* ctx) {
        if (passPhrase == nullptr && passPhraseLength != 0) return STATUS_BAD_ARG4;
        if (passPhraseLength < 0) return STATUS_BAD_ARG5;
        if (comment == nullptr) return STATUS_BAD_ARG6;
        if (int status = sshContext(ctx, true); status < 0) return status;
        SshWriter file;
        if (int status = writePrivate(ctx, passPhrase, passPhraseLength, comment, gcm, &file);
            status < 0)
            return status;
        std::string body = base64(file.out);
        std::string pem;
        pem.reserve(body.size() + body.size() / 70 + 80);
        pem += "-----BEGIN OPENSSH PRIVATE KEY-----\n";
        for (std::size_t i = 0; i < body.size(); i += 70) {
            pem.append(body, i, 70);
            pem += '\n';
        }
        pem += "-----END OPENSSH PRIVATE KEY-----\n";
        const int status = deliver(pem, text, textLength);
        wipe(body.data(), body.size());
        wipe(pem.data(), pem.size());
        return status;
    });
}

} // namespace

extern "C" int cryptExportSshPrivateKey(char* text, int* textLength, int context,
                                        const void* passPhrase, int passPhraseLength,
                                        const char* comment) noexcept {
    if (textLength == nullptr) return STATUS_BAD_ARG2;
    return guarded([&] {
        return exportPrivate(text, textLength, context, passPhrase, passPhraseLength, comment,
                             false);
    });
}

extern "C" int cryptExportSshPrivateKeyEx(char* text, int* textLength, int context,
                                          const void* passPhrase, int passPhraseLength,
                                          const char* comment, const char* cipher) noexcept {
    if (textLength == nullptr) return STATUS_BAD_ARG2;
    return guarded([&] {
        bool gcm = false;
        if (cipher == nullptr || std::strcmp(cipher, "aes256-ctr") == 0)
            gcm = false;
        else if (std::strcmp(cipher, "aes256-gcm@openssh.com") == 0)
            gcm = true;
        else
            return STATUS_BAD_ARG7;
        return exportPrivate(text, textLength, context, passPhrase, passPhraseLength, comment, gcm);
    });
}
