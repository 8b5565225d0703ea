// tools/crypt_cmd.cpp: `tessera encrypt` and `tessera decrypt`.
//
// An encrypted file is one or more key exchange objects (the session key under a pass phrase, or
// for each RSA recipient), an encrypted data header, and the ciphertext. Block modes (ECB, CBC,
// PCBC) pad the last block: n bytes of value n, 1 <= n <= the cipher's block (8, or 16 for AES).
#include "cli.h"
#include "commands.h"
#include "keysource.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kChunk = 1 << 20; // a multiple of every block size
constexpr int kDerivationIterations = 20000;

constexpr const char* kEncryptHelp =
    "usage: tessera encrypt [OPTIONS] [FILE]\n"
    "\n"
    "Encrypts FILE (standard input when absent or '-') under a fresh session key, wrapped under a\n"
    "pass phrase or for one or more RSA recipients.\n"
    "\n"
    "  -o, --output FILE        where to write (default: standard output)\n"
    "  --cipher NAME            session cipher, ALGORITHM[-MODE]: aes (AES-256), aes128, aes192,\n"
    "                           aes256, des, 3des, idea, rc2, rc4, rc5, mdcshs, safer, blowfish;\n"
    "                           ecb, cbc, cfb, ofb, pcbc (default 3des-cbc)\n"
    "  -p, --passphrase         wrap the session key under a pass phrase\n"
    "  -r, --recipient NAME     wrap it for the key NAME names in --keyring: a part of its user\n"
    "                           ID, its key identifier (8 or more hex digits) or its PGP key ID\n"
    "                           (0x and 8 hex digits); a name that fits several keys is refused\n"
    "  -k, --keyring FILE       keyring, certificate or key file holding the recipients\n"
    "  -c, --cert FILE          wrap it for the one key of a certificate or public-key file\n"
    "  --allow-weak-key         take recipient keys under 1024 bits\n"
    "  --passphrase-file FILE   read the pass phrase from the first line of FILE\n"
    "  --passphrase-fd N        read the pass phrase from file descriptor N\n"
    "Without --passphrase-file or --passphrase-fd the pass phrase is read from the terminal.\n";

constexpr const char* kDecryptHelp =
    "usage: tessera decrypt [OPTIONS] [FILE]\n"
    "\n"
    "Decrypts a file made by 'tessera encrypt'. A file for RSA recipients needs the private key:\n"
    "a secret keyring or a private-key file, found by the key identifier the file names.\n"
    "\n"
    "  -o, --output FILE        where to write (default: standard output); written to a\n"
    "                           temporary name and renamed only when everything checked out\n"
    "  -k, --key FILE           secret keyring or private-key file\n"
    "  --passphrase-file FILE   read the pass phrase from the first line of FILE\n"
    "  --passphrase-fd N        read the pass phrase from file descriptor N\n"
    "The exit code is 1 for a wrong pass phrase or key, 2 for other problems.\n";

bool blockMode(int mode) {
    return mode == MODE_ECB || mode == MODE_CBC || mode == MODE_PCBC;
}

struct Options {
    std::string input = "-", output = "-", cipher = "3des-cbc", keyring, keyFile;
    std::vector<std::string> recipients, certs;
    bool passphrase = false, allowWeakKey = false;
    cli::PassSource pass;
};

// Common option parsing; returns -1 to continue, else an exit code.
int parse(const char* command, const char* help, int argc, char** argv, Options* o) {
    bool haveInput = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            std::fputs(help, stdout);
            return cli::kOk;
        } else if (a == "-p" || a == "--passphrase") {
            o->passphrase = true;
        } else if (a == "--allow-weak-key") {
            o->allowWeakKey = true;
        } else if (a == "-o" || a == "--output" || a == "--cipher" || a == "-r" ||
                   a == "--recipient" || a == "-k" || a == "--keyring" || a == "--key" ||
                   a == "-c" || a == "--cert" || a == "--passphrase-file" ||
                   a == "--passphrase-fd") {
            if (!value(&v)) return cli::usageError(command, a + " needs a value");
            if (a == "-o" || a == "--output") o->output = v;
            if (a == "--cipher") o->cipher = v;
            if (a == "-r" || a == "--recipient") o->recipients.push_back(v);
            if (a == "-k" || a == "--keyring" || a == "--key") o->keyring = o->keyFile = v;
            if (a == "-c" || a == "--cert") o->certs.push_back(v);
            if (a == "--passphrase-file") o->pass.file = v;
            if (a == "--passphrase-fd") {
                char* end = nullptr;
                long fd = std::strtol(v.c_str(), &end, 10);
                if (end == v.c_str() || *end != 0 || fd < 0 || fd > 1 << 20)
                    return cli::usageError(command, "--passphrase-fd needs a descriptor number");
                o->pass.fd = static_cast<int>(fd);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return cli::usageError(command, "unknown option '" + a + "'");
        } else if (haveInput) {
            return cli::usageError(command, "only one input file");
        } else {
            o->input = a;
            haveInput = true;
        }
    }
    return -1;
}

// The input as a seekable file of known size; standard input is spooled to a temporary file.
struct Input {
    FILE* file = nullptr;
    long long size = 0;
    ~Input() {
        if (file != nullptr && file != stdin) std::fclose(file);
    }
};

bool openInput(const std::string& path, Input* in) {
    if (path != "-") {
        in->file = std::fopen(path.c_str(), "rb");
        if (in->file == nullptr) return false;
        struct stat st {};
        if (fstat(fileno(in->file), &st) != 0 || !S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return false;
        }
        in->size = st.st_size;
        return true;
    }
    in->file = std::tmpfile();
    if (in->file == nullptr) return false;
    static unsigned char buf[kChunk];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
        if (std::fwrite(buf, 1, n, in->file) != n) return false;
        in->size += static_cast<long long>(n);
    }
    if (std::ferror(stdin)) return false;
    std::rewind(in->file);
    return true;
}

// Size query, then the object itself.
int exportKeyObject(int kek, int session, Bytes* out) {
    int size = 0;
    if (int status = cryptExportKey(nullptr, &size, kek, session); status != STATUS_OK)
        return status;
    out->assign(static_cast<std::size_t>(size), 0);
    int length = 0;
    int status = cryptExportKey(out->data(), &length, kek, session);
    out->resize(static_cast<std::size_t>(length));
    return status;
}

int encryptCommandImpl(const Options& o) {
    const char* cmd = "encrypt";
    if (!o.passphrase && o.recipients.empty() && o.certs.empty())
        return cli::usageError(cmd, "give --passphrase, --recipient or --cert");
    if (!o.recipients.empty() && o.keyring.empty())
        return cli::usageError(cmd, "--recipient needs --keyring");
    int algorithm = 0, mode = 0, keyLength = 0;
    if (cli::cipherByName(o.cipher, &algorithm, &mode, &keyLength) != 0 ||
        cryptModeAvailable(algorithm, mode) != STATUS_OK)
        return cli::usageError(cmd, "unknown or unavailable cipher '" + o.cipher + "'");

    std::vector<Bytes> objects;
    cli::Context session;
    int status = cryptCreateContextEx(session.out(), algorithm, mode, ARG_NO_PARAMETER);
    if (status == STATUS_OK)
        status = cryptGenerateContextEx(session.get(), keyLength > 0 ? keyLength : -1);
    if (status != STATUS_OK) return cli::fail(cmd, "cannot make a session key", status);

    if (o.passphrase) {
        std::string phrase;
        if (!cli::readPassPhrase(o.pass, "Pass phrase: ", o.pass.file.empty() && o.pass.fd < 0,
                                 &phrase) ||
            phrase.empty()) {
            cli::wipeString(&phrase);
            return cli::usageError(cmd, "no pass phrase");
        }
        cli::Context kek;
        status = cryptCreateContextEx(kek.out(), ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER);
        if (status == STATUS_OK)
            status = cryptDeriveKeyEx(kek.get(), phrase.data(), static_cast<int>(phrase.size()),
                                      ALGO_SHA, kDerivationIterations);
        cli::wipeString(&phrase);
        Bytes object;
        if (status == STATUS_OK) status = exportKeyObject(kek.get(), session.get(), &object);
        if (status != STATUS_OK) return cli::fail(cmd, "cannot wrap the session key", status);
        objects.push_back(std::move(object));
    }
    auto wrapFor = [&](const std::string& path, const std::string& name) {
        cli::Context key;
        if (int s = cli::publicKey(cmd, path, name, &key, o.allowWeakKey); s != STATUS_OK) return s;
        Bytes object;
        if (int s = exportKeyObject(key.get(), session.get(), &object); s != STATUS_OK)
            return cli::fail(cmd, "cannot wrap the session key for " + (name.empty() ? path : name),
                             s);
        objects.push_back(std::move(object));
        return STATUS_OK;
    };
    for (const std::string& name : o.recipients)
        if (int s = wrapFor(o.keyring, name); s != STATUS_OK) return s > 0 ? s : cli::kUsage;
    for (const std::string& path : o.certs)
        if (int s = wrapFor(path, ""); s != STATUS_OK) return s > 0 ? s : cli::kUsage;

    Input in;
    if (!openInput(o.input, &in)) {
        std::fprintf(stderr, "tessera encrypt: %s: %s\n", o.input.c_str(), std::strerror(errno));
        return cli::kUsage;
    }
    const bool pad = blockMode(mode);
    QueryInfo sq;
    if ((status = cryptQueryContext(session.get(), &sq)) != STATUS_OK)
        return cli::fail(cmd, "cannot use the session key", status);
    const long long block = pad ? sq.blockSize : 1;
    const long long payload = pad ? (in.size / block + 1) * block : in.size;
    if (payload > 0x7FFFFF00LL) {
        std::fprintf(stderr, "tessera encrypt: %s: larger than 2 GiB, the data header's limit\n",
                     o.input.c_str());
        return cli::kUsage;
    }
    Bytes header;
    int size = 0;
    status = cryptExportObjectEx(nullptr, &size, OBJECT_ENCRYPTED_DATA, static_cast<int>(payload),
                                 session.get());
    if (status == STATUS_OK) {
        header.resize(static_cast<std::size_t>(size));
        status = cryptExportObjectEx(header.data(), &size, OBJECT_ENCRYPTED_DATA,
                                     static_cast<int>(payload), session.get());
    }
    if (status != STATUS_OK) return cli::fail(cmd, "cannot write the data header", status);

    cli::OutputFile out;
    if (!out.open(o.output)) {
        std::fprintf(stderr, "tessera encrypt: %s: %s\n", o.output.c_str(), std::strerror(errno));
        return cli::kUsage;
    }
    bool ok = true;
    for (const Bytes& object : objects) ok = ok && out.write(object.data(), object.size());
    ok = ok && out.write(header.data(), header.size());
    static unsigned char buf[kChunk + 16];
    cli::Progress progress(in.size);
    long long left = in.size;
    while (ok) {
        std::size_t want =
            static_cast<std::size_t>(left < static_cast<long long>(kChunk) ? left : kChunk);
        std::size_t n = want == 0 ? 0 : std::fread(buf, 1, want, in.file);
        if (n != want) {
            std::fprintf(stderr, "tessera encrypt: %s: read error\n", o.input.c_str());
            return cli::kUsage;
        }
        left -= static_cast<long long>(n);
        const bool last = left == 0;
        if (last && pad) {
            const std::size_t b = static_cast<std::size_t>(block);
            const std::size_t p = b - n % b;
            std::memset(buf + n, static_cast<int>(p), p);
            n += p;
        }
        if (n > 0 && (status = cryptEncrypt(session.get(), buf, static_cast<int>(n))) != 0)
            return cli::fail(cmd, "encryption failed", status);
        ok = out.write(buf, n);
        progress.advance(static_cast<long long>(n));
        if (last) break;
    }
    if (!ok || !out.commit()) {
        std::fprintf(stderr, "tessera encrypt: %s: write error\n", o.output.c_str());
        return cli::kUsage;
    }
    return cli::kOk;
}

// Reads the next object of the input. Of a data header only the header is taken: the payload
// stays in the file, which is left at its first byte.
int readObject(FILE* f, Bytes* object, ObjectInfo* info) {
    const long start = std::ftell(f);
    unsigned char head[64];
    const std::size_t got = std::fread(head, 1, sizeof head, f);
    if (start < 0 || got < 2) return STATUS_BAD_DATA;
    int status;
    std::size_t size;
    if (head[0] == 0x63) {
        status = cryptQueryObjectBounded(head, static_cast<int>(got), info);
        if (status != STATUS_OK) return status;
        size = static_cast<std::size_t>(info->dataStart);
        object->assign(head, head + size);
    } else {
        // The outer length: one byte, or 0x8n and n bytes.
        const std::size_t lengthBytes = head[1] < 0x80 ? 0 : head[1] & 0x7Fu;
        if (lengthBytes > 3) return STATUS_BAD_DATA;
        std::size_t length = head[1] < 0x80 ? head[1] : 0;
        for (std::size_t i = 0; i < lengthBytes; ++i) length = length * 256 + head[2 + i];
        size = 2 + lengthBytes + length;
        if (size > 65536) return STATUS_BAD_DATA;
        object->assign(size, 0);
        std::memcpy(object->data(), head, got < size ? got : size);
        if (got < size && std::fread(object->data() + got, 1, size - got, f) != size - got)
            return STATUS_BAD_DATA;
        status = cryptQueryObjectBounded(object->data(), static_cast<int>(size), info);
        if (status != STATUS_OK) return status;
    }
    return std::fseek(f, start + static_cast<long>(size), SEEK_SET) == 0 ? STATUS_OK
                                                                         : STATUS_BAD_DATA;
}

int decryptCommandImpl(const Options& o) {
    const char* cmd = "decrypt";
    Input in;
    if (!openInput(o.input, &in)) {
        std::fprintf(stderr, "tessera decrypt: %s: %s\n", o.input.c_str(), std::strerror(errno));
        return cli::kUsage;
    }
    cli::Context session;
    std::string phrase;
    std::vector<std::string> wantedKeys; // the identifiers the file's RSA wrappings name
    bool havePhrase = false, sawPkc = false;
    int lastFailure = STATUS_NOT_FOUND;
    Bytes object;
    ObjectInfo info;
    for (;;) {
        int status = readObject(in.file, &object, &info);
        if (status != STATUS_OK) {
            cli::wipeString(&phrase);
            return cli::fail(cmd, o.input + ": not a file made by 'tessera encrypt'", status);
        }
        if (info.objectType == OBJECT_ENCRYPTED_DATA) break;
        if (session.get() != 0) continue; // a key is found: pass over the other wrappings
        if (info.objectType == OBJECT_CONVENTIONAL_KEY) {
            if (!havePhrase) {
                if (!cli::readPassPhrase(o.pass, "Pass phrase: ", false, &phrase)) {
                    cli::wipeString(&phrase);
                    return cli::usageError(cmd, "no pass phrase");
                }
                havePhrase = true;
            }
            cli::Context kek;
            status = cryptCreateContextEx(kek.out(), info.algorithm, info.mode, ARG_NO_PARAMETER);
            if (status == STATUS_OK)
                status = cryptDeriveKeyEx(kek.get(), phrase.data(), static_cast<int>(phrase.size()),
                                          info.derivationHash, info.derivationIterations);
            if (status == STATUS_OK)
                status = cryptImportKeyBounded(object.data(), static_cast<int>(object.size()),
                                               kek.get(), session.out());
            if (status != STATUS_OK) {
                session.reset();
                // Under a wrong pass phrase the record decrypts to noise, which reads as malformed.
                lastFailure = status == STATUS_BAD_DATA ? STATUS_WRONG_KEY : status;
            }
        } else if (info.objectType == OBJECT_PKC_KEY) {
            sawPkc = true;
            wantedKeys.push_back(cli::keyIdText(info.keyId, info.keyIdLength));
            if (o.keyFile.empty()) continue;
            cli::Keyset keyset;
            if (int s = keyset.open(o.keyFile); s != STATUS_OK) {
                cli::wipeString(&phrase);
                return cli::fail(cmd, o.keyFile, s);
            }
            cli::Context key;
            status = cryptGetKeyFromObjectBounded(keyset.handle(), key.out(), object.data(),
                                                  static_cast<int>(object.size()), nullptr);
            if (status == STATUS_WRONG_KEY) { // an encrypted secret key: ask for its pass phrase
                if (!havePhrase && !cli::readPassPhrase(
                                       o.pass, "Pass phrase of the secret key: ", false, &phrase)) {
                    return cli::usageError(cmd, "no pass phrase");
                }
                havePhrase = true;
                status =
                    cryptGetKeyFromObjectBounded(keyset.handle(), key.out(), object.data(),
                                                 static_cast<int>(object.size()), phrase.c_str());
            }
            if (status == STATUS_OK)
                status = cryptImportKeyBounded(object.data(), static_cast<int>(object.size()),
                                               key.get(), session.out());
            if (status != STATUS_OK) {
                session.reset();
                lastFailure = status;
            }
        }
    }
    cli::wipeString(&phrase);
    if (session.get() == 0) {
        if (sawPkc && o.keyFile.empty())
            return cli::usageError(cmd, "the file is for an RSA recipient: give --key");
        if (sawPkc && lastFailure == STATUS_NOT_FOUND) {
            for (const std::string& id : wantedKeys)
                std::fprintf(stderr, "tessera decrypt: %s holds no private key %s\n",
                             o.keyFile.c_str(), id.c_str());
            return cli::fail(cmd, "cannot recover the session key", lastFailure);
        }
        return cli::fail(cmd, "cannot recover the session key", lastFailure);
    }
    // Checks the header's check value against the session key and sets the IV.
    int start = 0, length = 0, handle = session.get();
    int status = cryptImportObjectBounded(object.data(), static_cast<int>(object.size()), &start,
                                          &length, &handle);
    if (status != STATUS_OK) return cli::fail(cmd, "the data header does not fit the key", status);
    QueryInfo q;
    if ((status = cryptQueryContext(session.get(), &q)) != STATUS_OK)
        return cli::fail(cmd, "cannot use the session key", status);
    const bool pad = blockMode(q.mode);
    if (pad && (length == 0 || length % q.blockSize != 0))
        return cli::fail(cmd, o.input + ": the ciphertext is truncated", STATUS_BAD_DATA);

    cli::OutputFile out;
    if (!out.open(o.output)) {
        std::fprintf(stderr, "tessera decrypt: %s: %s\n", o.output.c_str(), std::strerror(errno));
        return cli::kUsage;
    }
    // The last chunk is held back until the padding has been checked.
    static unsigned char buf[kChunk];
    Bytes pending;
    cli::Progress progress(length);
    long long left = length;
    bool ok = true;
    while (left > 0 && ok) {
        const std::size_t want =
            static_cast<std::size_t>(left < static_cast<long long>(kChunk) ? left : kChunk);
        if (std::fread(buf, 1, want, in.file) != want)
            return cli::fail(cmd, o.input + ": the ciphertext is truncated", STATUS_BAD_DATA);
        if ((status = cryptDecrypt(session.get(), buf, static_cast<int>(want))) != STATUS_OK)
            return cli::fail(cmd, "decryption failed", status);
        left -= static_cast<long long>(want);
        ok = out.write(pending.data(), pending.size());
        pending.assign(buf, buf + want);
        progress.advance(static_cast<long long>(want));
    }
    if (pad) {
        const unsigned p = pending.empty() ? 0 : pending.back();
        bool good = p >= 1 && p <= static_cast<unsigned>(q.blockSize) && pending.size() >= p;
        for (unsigned i = 0; good && i < p; ++i) good = pending[pending.size() - 1 - i] == p;
        if (!good) return cli::fail(cmd, "wrong key, or the file is damaged", STATUS_WRONG_KEY);
        pending.resize(pending.size() - p);
    }
    ok = ok && out.write(pending.data(), pending.size());
    if (!ok || !out.commit()) {
        std::fprintf(stderr, "tessera decrypt: %s: write error\n", o.output.c_str());
        return cli::kUsage;
    }
    return cli::kOk;
}

} // namespace

int encryptCommand(int argc, char** argv) {
    Options o;
    if (int r = parse("encrypt", kEncryptHelp, argc, argv, &o); r >= 0) return r;
    return encryptCommandImpl(o);
}

int decryptCommand(int argc, char** argv) {
    Options o;
    if (int r = parse("decrypt", kDecryptHelp, argc, argv, &o); r >= 0) return r;
    return decryptCommandImpl(o);
}
