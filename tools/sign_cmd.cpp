// tools/sign_cmd.cpp: `tessera sign` and `tessera verify`, detached signatures over a file.
//
// A signature file is a signed-data header (naming the hash algorithm, with no payload: the data
// stays in its own file) followed by the signature object.
#include "cli.h"
#include "commands.h"
#include "keysource.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Printed by parse for -h and --help. The option names and defaults are repeated by hand from
// parse and Options, so a change there has to be made in the text too.
constexpr const char* kSignHelp =
    "usage: tessera sign [OPTIONS] FILE\n"
    "\n"
    "Writes a detached signature over FILE's hash (standard input for '-'), made with a private\n"
    "key from a secret keyring or a private-key file.\n"
    "\n"
    "  -k, --key FILE           secret keyring or private-key file; several are searched in\n"
    "                           order (default: $XDG_CONFIG_HOME/tessera/secret)\n"
    "  -u, --user NAME          the key NAME names: a part of its user ID, its key identifier\n"
    "                           (8 or more hex digits) or its PGP key ID (0x and 8 or 16 hex\n"
    "                           digits); a name that fits several keys is refused (default: the\n"
    "                           first key)\n"
    "  -a, --algorithm NAME     sha256 (default), sha224, sha384, sha512, sha1 or ripemd160;\n"
    "                           md5, md4 and md2 only with --allow-weak-hash\n"
    "  -o, --output FILE        where to write the signature (default: FILE.sig; for '-'\n"
    "                           standard output)\n"
    "  --force                  replace an existing output file; write to a terminal\n"
    "  --allow-weak-key         sign with an RSA key under 2048 bits\n"
    "  --allow-weak-hash        sign with MD5, MD4 or MD2, whose collisions can be made\n"
    "  --format raw             write the bare signature bytes, as openssl dgst -sign does\n"
    "                           (RSA PKCS #1 v1.5, ECDSA DER, Ed25519's 64 bytes)\n"
    "  --pss                    with --format raw and an RSA key: PSS, salt of the hash length\n"
    "  --format pgp             an OpenPGP signature, as gpg writes it (RSA or Ed25519 keys;\n"
    "                           sha256 or sha512, sha384, sha224): a one-pass signed message\n"
    "                           (FILE.gpg), or with --detach a detached signature (FILE.sig)\n"
    "                           or with --clear a cleartext signature (FILE.asc); here -a is\n"
    "                           --armor and the hash is named with --algorithm\n"
    "  --detach, --clear        with --format pgp: the kind of signature\n"
    "  --text                   with --format pgp: a text signature (line ends made CR LF)\n"
    "  --armor                  with --format pgp: armored (ASCII) output (FILE.asc)\n"
    "  --key-created TIME       with --format pgp and a key from a key file: the creation time\n"
    "                           (seconds since 1970) of its OpenPGP key, which its fingerprint\n"
    "                           covers (default 0)\n"
    "  --passphrase-file FILE   read the secret key's pass phrase from the first line of FILE\n"
    "  --passphrase-fd N        read it from file descriptor N\n";

constexpr const char* kVerifyHelp =
    "usage: tessera verify [OPTIONS] FILE [SIGNATURE]\n"
    "\n"
    "Checks a detached signature (default FILE.sig) with the signer's public key from a public\n"
    "keyring or a certificate file, found by the key identifier the signature names. FILE '-'\n"
    "reads the data from standard input (the signature is then named). The exit code is 0 for a\n"
    "good signature, 1 for a bad one, 2 for other problems.\n"
    "\n"
    "  -k, --key FILE           public keyring or certificate file; several are searched in\n"
    "                           order (default: $XDG_CONFIG_HOME/tessera/public)\n"
    "  --json                   the result as one JSON object: file, signature, result,\n"
    "                           algorithm, key_id, user_ids, bits\n"
    "  --format raw             SIGNATURE holds bare signature bytes (openssl dgst -sign),\n"
    "                           checked with the first key of the first KEYFILE\n"
    "  --signature FILE         the signature file (the same as the second FILE)\n"
    "  -a, --algorithm NAME     with --format raw: the hash (default sha256)\n"
    "  --pss                    with --format raw and an RSA key: PSS, any salt length\n"
    "\n"
    "OpenPGP signatures are detected: a detached one (binary or armored) as SIGNATURE, or a\n"
    "signed message or cleartext signature as FILE alone (--format pgp takes FILE so even when\n"
    "FILE.sig exists). The signer's key is found by the issuer's fingerprint or key ID in the\n"
    "key files (OpenPGP keyrings or exported keys); a revoked, expired or unbound key is refused.\n"
    "  -o, --output FILE        a signed message's or cleartext's data, written there\n";

// Filled by parse for both commands and only read afterwards. For signing, signature is just the
// default output name; for verifying, it stays empty when FILE is an OpenPGP message that carries
// its own signature.
struct Options {
    std::vector<std::string> keyFiles;
    std::string user, output, file, signature;
    int algorithm = ALGO_SHA256;
    bool force = false, allowWeakKey = false, allowWeakHash = false, json = false;
    bool raw = false, pss = false; // --format raw, --pss
    bool pgp = false, detach = false, clear = false, text = false, armor = false;
    bool signatureGiven = false; // verify: SIGNATURE named, not FILE.sig by default
    long long keyCreated = 0;
    cli::PassSource pass;
};

// Returns -1 when the command should go on and otherwise an exit code, which is why the two
// commands test r >= 0. Help also ends here, with kOk. argv[0] is already read as an argument, not
// as a program name.
int parse(const char* command, const char* help, bool signing, int argc, char** argv, Options* o) {
    std::vector<std::string> files;
    // With OpenPGP output -a is gpg's --armor, not the hash's name.
    for (int i = 0; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--format") == 0 && std::strcmp(argv[i + 1], "pgp") == 0)
            o->pgp = true;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (o->pgp && signing && (a == "-a" || a == "--armor")) {
            o->armor = true;
            continue;
        }
        if (a == "--detach" || a == "--clear" || a == "--text") {
            if (!signing || !o->pgp) return cli::usageError(command, a + " goes with --format pgp");
            (a == "--detach" ? o->detach : a == "--clear" ? o->clear : o->text) = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(help, stdout);
            return cli::kOk;
        }
        // Options that belong to the other command are left out of both lists, so they end in the
        // "unknown option" branch instead of being ignored.
        const bool takesValue =
            a == "-k" || a == "--key" || a == "--format" || a == "-a" || a == "--algorithm" ||
            (!signing && a == "--signature") || a == "-o" || a == "--output" ||
            (signing && (a == "-u" || a == "--user" || a == "--passphrase-file" ||
                         a == "--passphrase-fd" || a == "--key-created"));
        const bool flag = a == "--pss" || (signing ? a == "--force" || a == "--allow-weak-key" ||
                                                         a == "--allow-weak-hash"
                                                   : a == "--json");
        if (takesValue) {
            if (i + 1 >= argc) return cli::usageError(command, a + " needs a value");
            // The next argument is taken whatever it looks like, so a value may begin with '-',
            // and "-o -" names standard output.
            std::string v = argv[++i];
            if (a == "-k" || a == "--key") o->keyFiles.push_back(v);
            if (a == "-u" || a == "--user") o->user = v;
            if (a == "-o" || a == "--output") o->output = v;
            if (a == "--passphrase-file") o->pass.file = v;
            if (a == "--signature") {
                o->signature = v;
                o->signatureGiven = true;
            }
            if (a == "--format") {
                if (v != "raw" && v != "object" && v != "pgp")
                    return cli::usageError(command,
                                           "unknown format '" + v + "' (raw, object, pgp)");
                o->raw = v == "raw";
            }
            if (a == "--key-created") {
                char* end = nullptr;
                const long long t = std::strtoll(v.c_str(), &end, 10);
                // Refuses an empty value, trailing characters and negative numbers. The upper
                // bound is what OpenPGP's 4-byte creation time can hold; a number too big for
                // strtoll comes back as the largest long long and fails the same test.
                if (end == v.c_str() || *end != 0 || t < 0 || t > 0xFFFFFFFFLL)
                    return cli::usageError(command, "--key-created needs seconds since 1970");
                o->keyCreated = t;
            }
            if (a == "--passphrase-fd") {
                char* end = nullptr;
                const long fd = std::strtol(v.c_str(), &end, 10);
                if (end == v.c_str() || *end != 0 || fd < 0 || fd > 1 << 20)
                    return cli::usageError(command, "--passphrase-fd needs a descriptor number");
                o->pass.fd = static_cast<int>(fd);
            }
            if ((a == "-a" || a == "--algorithm") &&
                (o->algorithm = cli::hashAlgorithmByName(v)) < 0)
                return cli::usageError(command, "unknown hash algorithm '" + v + "'");
        } else if (flag) {
            if (a == "--force") o->force = true;
            if (a == "--allow-weak-key") o->allowWeakKey = true;
            if (a == "--allow-weak-hash") o->allowWeakHash = true;
            if (a == "--json") o->json = true;
            if (a == "--pss") o->pss = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return cli::usageError(command, "unknown option '" + a + "'");
        } else {
            files.push_back(a);
        }
    }
    if (files.empty() || files.size() > (signing ? 1u : 2u))
        return cli::usageError(command, signing ? "give one FILE" : "give FILE [SIGNATURE]");
    if (o->keyFiles.empty())
        if (int r = cli::defaultKeyFileFor(command, signing, "give the key file with --key",
                                           &o->keyFiles);
            r != STATUS_OK)
            return r;
    o->file = files[0];
    if (o->pgp && signing && o->detach + o->clear > 1)
        return cli::usageError(command, "give one of --detach and --clear");
    if (o->pgp && signing && o->clear && o->text)
        return cli::usageError(command, "a cleartext signature is always over text");
    if (files.size() > 1) o->signatureGiven = true;
    // Armor and cleartext are text and get ".asc"; otherwise a detached signature gets ".sig" and
    // a message ".gpg". For standard input the output stays empty, and signImpl then picks
    // standard output.
    if (o->pgp && signing && o->output.empty() && o->file != "-")
        o->output = o->file + (o->armor || o->clear ? ".asc" : o->detach ? ".sig" : ".gpg");
    // The order of these cases is the order of precedence: a message alone leaves signature empty,
    // a second FILE beats --signature, and FILE.sig is what remains. Data on standard input has no
    // name to derive a default from.
    if (o->pgp && !signing && files.size() == 1 && !o->signatureGiven) {
        // a signed message or cleartext alone
    } else if (files.size() > 1)
        o->signature = files[1];
    else if (!o->signature.empty())
        ; // --signature
    else if (o->file == "-" && !signing && !o->pgp)
        return cli::usageError(command, "with the data on standard input, name the signature");
    else
        o->signature = o->file + ".sig";
    if (o->pss && !o->raw) return cli::usageError(command, "--pss goes with --format raw");
    return -1;
}

// Feeds a file (or standard input for "-") through an existing hash context and completes it.
bool hashInto(int hash, const std::string& path) {
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "tessera: %s: %s\n", path.c_str(), cli::errnoText(errno).c_str());
        return false;
    }
    // Static to keep 64 KiB off the stack, so the function must not run in two threads at once.
    static unsigned char buf[1 << 16];
    std::size_t n;
    int status = STATUS_OK;
    while (status == STATUS_OK && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        status = cryptEncrypt(hash, buf, static_cast<int>(n));
    // fread returns 0 for an error as well as for the end of the file. The error flag tells them
    // apart and has to be read before fclose.
    const bool readError = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    if (readError) {
        std::fprintf(stderr, "tessera: %s: read error\n",
                     path == "-" ? "standard input" : path.c_str());
        return false;
    }
    // A call with length 0 is what completes the hash. It is skipped if an earlier piece failed.
    return status == STATUS_OK && cryptEncrypt(hash, buf, 0) == STATUS_OK;
}

// Whether the context holds an RSA key, whose size then goes to *bits: the size rules are RSA's.
bool rsaBits(int context, int* bits) {
    QueryInfo q;
    return cryptQueryContext(context, &q) == STATUS_OK && q.algorithm == ALGO_RSA &&
           cryptQueryKeyDetails(context, bits, nullptr, 0) == STATUS_OK;
}

// Shared by signing, which refuses these without --allow-weak-hash, and by verifying, which only
// warns. SHA-1 and RIPEMD-160 are not in the list and go through without a word.
bool weakHash(int algorithm) {
    return algorithm == ALGO_MD2 || algorithm == ALGO_MD4 || algorithm == ALGO_MD5;
}

// The private key of the entry, walked to in its file: the first private key whose public part
// has the entry's identifier.
int privateKeyByWalk(const cli::KeyEntry& entry, const char* passPhrase, cli::Context* key) {
    cli::Keyset keyset;
    if (int status = keyset.open(entry.file); status != STATUS_OK) return status;
    for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT) {
        const int status = cryptGetKeyEx(keyset.handle(), key->out(), request, passPhrase);
        // A key of an unsupported kind or with damaged data does not end the walk, since the
        // wanted one may come after it. A wrong pass phrase does, so the caller can ask for one
        // and start again.
        if (status == STATUS_UNSUPPORTED_KEY || status == STATUS_BAD_DATA) continue;
        if (status != STATUS_OK) return status; // STATUS_NOT_FOUND at the end
        QueryInfo q;
        if (cryptQueryContext(key->get(), &q) == STATUS_OK &&
            cli::keyIdText(q.keyId, q.keyIdLength) == entry.keyId)
            return STATUS_OK;
    }
}

// The private key of the entry: asked for by the identifier of its public part, through a key
// exchange object made for it (as decrypt finds its keys), so that no other key of the file with
// a similar name can answer; a key that wraps nothing (a signature-only kind) is walked to
// instead. The status as cryptGetKeyFromObjectBounded gives it.
int privateKeyOf(const cli::KeyEntry& entry, const char* passPhrase, cli::Context* key) {
    // RSA keys skip this block and take the exchange object below. For the other kinds the loop
    // ends by return in each case: key found, end of the file, or a pass phrase needed. Keys with
    // another error status are passed over.
    if (entry.entry.algorithm != ALGO_RSA) {
        // No key exchange object names an EC or Ed25519 key: the file's private keys are walked
        // for the one whose identifier is the entry's.
        QueryInfo want;
        if (int status = cryptQueryContext(entry.key.get(), &want); status != STATUS_OK)
            return status;
        cli::Keyset keyset;
        if (int status = keyset.open(entry.file); status != STATUS_OK) return status;
        for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT) {
            cli::Context candidate;
            const int status = cryptGetKeyEx(keyset.handle(), candidate.out(), request, passPhrase);
            if (status == STATUS_NOT_FOUND || status == STATUS_WRONG_KEY) return status;
            QueryInfo got;
            if (status == STATUS_OK && cryptQueryContext(candidate.get(), &got) == STATUS_OK &&
                got.keyIdLength == want.keyIdLength &&
                std::memcmp(got.keyId, want.keyId, static_cast<std::size_t>(want.keyIdLength)) ==
                    0) {
                // The found key changes owner: release keeps candidate from destroying it at the
                // end of this turn.
                key->reset(candidate.release());
                return STATUS_OK;
            }
        }
    }
    // The shortest session key fits the smallest key a keyring may hold.
    cli::Context session;
    // This session key encrypts no data. It exists so that cryptExportKey can wrap it for the
    // entry's public key, and the resulting object then names that key when the keyset is
    // searched.
    int status = cryptCreateContextEx(session.out(), ALGO_DES, MODE_CBC, ARG_NO_PARAMETER);
    if (status == STATUS_OK) status = cryptGenerateContextEx(session.get(), ARG_DEFAULT);
    int length = 0;
    if (status == STATUS_OK)
        status = cryptExportKey(nullptr, &length, entry.key.get(), session.get());
    // The size query already shows that the key cannot wrap a session key, so the fallback starts
    // before an object is built.
    if (status == STATUS_NO_ALGO || status == STATUS_NOT_AVAILABLE)
        return privateKeyByWalk(entry, passPhrase, key);
    Bytes object(static_cast<std::size_t>(length > 0 ? length : 1));
    if (status == STATUS_OK)
        status = cryptExportKey(object.data(), &length, entry.key.get(), session.get());
    cli::Keyset keyset;
    // From here on each step runs only if all before it succeeded. The first failure passes
    // through to the return unchanged, which lets signImpl recognise STATUS_WRONG_KEY and
    // STATUS_NOT_FOUND.
    if (status == STATUS_OK) status = keyset.open(entry.file);
    if (status == STATUS_OK)
        status = cryptGetKeyFromObjectBounded(keyset.handle(), key->out(), object.data(), length,
                                              passPhrase);
    return status;
}

// key may be 0, and a query may fail; the fields then keep their empty forms: key_id null,
// user_ids [] and bits 0. The object stays complete for a reader in each case.
void printJson(const Options& o, const char* result, int algorithm, int key) {
    std::string keyId, userIds = "[]";
    int bits = 0;
    QueryInfo q;
    char label[300] = "";
    if (key != 0 && cryptQueryContext(key, &q) == STATUS_OK)
        keyId = cli::keyIdText(q.keyId, q.keyIdLength);
    if (key != 0 && cryptQueryKeyDetails(key, &bits, label, sizeof label) == STATUS_OK &&
        label[0] != 0)
        userIds.insert(1, cli::jsonString(label));
    std::printf("{\"file\":%s,\"signature\":%s,\"result\":\"%s\",\"algorithm\":\"%s\","
                "\"key_id\":%s,\"user_ids\":%s,\"bits\":%d}\n",
                cli::jsonString(o.file).c_str(), cli::jsonString(o.signature).c_str(), result,
                cli::hashAlgorithmName(algorithm),
                keyId.empty() ? "null" : cli::jsonString(keyId).c_str(), userIds.c_str(), bits);
}

// The raw signature parameters: the file's hash value, computed here, and the format the key's
// kind takes by default (or PSS on request, of any salt length when checking).
SignatureParams rawParams(const Options& o, bool verifying) {
    SignatureParams p = {o.algorithm, ARG_DEFAULT, ARG_DEFAULT, 1};
    if (o.pss) {
        p.format = SIGNATURE_PSS;
        if (verifying) p.saltLength = SIGNATURE_SALT_ANY;
    }
    return p;
}

// The hash context lives only in this function; the finished value survives in *info. The order
// matters: the query asks for a value that hashInto has to complete first.
bool hashValueOf(int algorithm, const std::string& path, QueryInfo* info) {
    cli::Context hash;
    return cryptCreateContextEx(hash.out(), algorithm, MODE_NONE, ARG_NO_PARAMETER) == STATUS_OK &&
           hashInto(hash.get(), path) && cryptQueryContext(hash.get(), info) == STATUS_OK;
}

// Ed25519 signs the message itself, held in memory whole: at most this much of it.
constexpr std::size_t kMaxWholeMessage = std::size_t{64} << 20;

// What a raw signature is over: the file's hash value, or for a key that signs whole messages
// (Ed25519) the file itself. False after a message on standard error.
bool rawInput(const char* cmd, const Options& o, int key, SignatureParams* p, QueryInfo* info,
              Bytes* message) {
    QueryInfo kq;
    if (cryptQueryContext(key, &kq) == STATUS_OK && kq.algorithm == ALGO_ED25519) {
        *p = {ARG_DEFAULT, ARG_DEFAULT, ARG_DEFAULT, 0};
        FILE* f = o.file == "-" ? stdin : std::fopen(o.file.c_str(), "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "tessera %s: %s: %s\n", cmd, o.file.c_str(),
                         cli::errnoText(errno).c_str());
            return false;
        }
        unsigned char buf[1 << 16];
        std::size_t n = 0;
        bool tooLong = false;
        while (!tooLong && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            // Tested before the piece is added, so message never grows past the limit. A file of
            // exactly 64 MiB is accepted; one more byte sets tooLong and ends the loop.
            tooLong = message->size() + n > kMaxWholeMessage;
            if (!tooLong) message->insert(message->end(), buf, buf + n);
        }
        const bool readError = std::ferror(f) != 0;
        if (f != stdin) std::fclose(f);
        if (tooLong || readError) {
            std::fprintf(stderr, "tessera %s: %s: %s\n", cmd, o.file.c_str(),
                         tooLong ? "an Ed25519 signature is over the whole file, held in memory: "
                                   "at most 64 MiB"
                                 : "read error");
            return false;
        }
        return true;
    }
    if (!hashValueOf(o.algorithm, o.file, info)) return false;
    // For a hash context blockSize is the length of the hash value, so exactly the digest is
    // copied.
    message->assign(info->hashValue, info->hashValue + info->blockSize);
    return true;
}

// The bare bytes openssl dgst -sign writes, into path.
int signRaw(const Options& o, int key, const std::string& path) {
    const char* cmd = "sign";
    QueryInfo info;
    SignatureParams p = rawParams(o, false);
    Bytes data;
    if (!rawInput(cmd, o, key, &p, &info, &data)) return cli::kUsage;
    const int dataLength = static_cast<int>(data.size());
    int size = 0;
    int status = cryptCreateSignatureRaw(nullptr, &size, key, &p, data.data(), dataLength);
    Bytes out(static_cast<std::size_t>(size > 0 ? size : 1));
    if (status == STATUS_OK)
        status = cryptCreateSignatureRaw(out.data(), &size, key, &p, data.data(), dataLength);
    if (status != STATUS_OK) return cli::fail(cmd, "cannot sign", status);
    cli::OutputFile file;
    if (!file.open(path) || !file.write(out.data(), static_cast<std::size_t>(size)) ||
        !file.commit()) {
        std::fprintf(stderr, "tessera sign: %s: %s\n", file.name().c_str(),
                     file.errorText().c_str());
        return cli::kUsage;
    }
    return cli::kOk;
}

// Bare signature bytes checked with the first key of the first key file: 0 good, 1 bad.
int verifyRaw(const Options& o) {
    const char* cmd = "verify";
    Bytes sig;
    if (!cli::readFile(o.signature, &sig, 64 * 1024)) { // no signature is anywhere near 64 KiB
        std::fprintf(stderr, "tessera verify: %s: %s\n", o.signature.c_str(),
                     cli::errnoText(errno).c_str());
        return cli::kUsage;
    }
    cli::Keyset keyset;
    const std::string& path = o.keyFiles[0];
    if (int s = keyset.open(path); s != STATUS_OK) return cli::fail(cmd, path, s);
    cli::Context key;
    int status = cryptGetKeyEx(keyset.handle(), key.out(), KEYSET_GET_FIRST, ARG_NONE_STRING);
    if (status != STATUS_OK) return cli::fail(cmd, "cannot read a public key from " + path, status);
    QueryInfo info;
    SignatureParams p = rawParams(o, true);
    Bytes data;
    if (!rawInput(cmd, o, key.get(), &p, &info, &data)) return cli::kUsage;
    status = cryptCheckSignatureRaw(sig.data(), static_cast<int>(sig.size()), key.get(), &p,
                                    data.data(), static_cast<int>(data.size()));
    // Only STATUS_BAD_SIGNATURE is a verdict on the signature. Any other failure means it could
    // not be checked and must not be shown as BAD.
    if (status != STATUS_OK && status != STATUS_BAD_SIGNATURE)
        return cli::fail(cmd, "cannot check the signature", status);
    const bool bad = status == STATUS_BAD_SIGNATURE;
    const std::string shown = o.file == "-" ? "standard input" : o.file;
    if (o.json)
        printJson(o, bad ? "bad" : "good", o.algorithm, key.get());
    else
        std::printf("%s: %s signature\n", shown.c_str(), bad ? "BAD" : "good");
    return bad ? cli::kCheckFailed : cli::kOk;
}

// ---- OpenPGP ----

// A library handle of the OpenPGP signature stream, destroyed with its scope.
struct PgpHandle {
    int h = 0;
    ~PgpHandle() {
        if (h != 0) (void)cryptPgpSigDestroy(h);
    }
};

// Whatever is ready on the handle, written to out (null: dropped).
bool drain(int h, cli::OutputFile* out) {
    static unsigned char buf[1 << 16];
    for (;;) {
        int copied = 0;
        if (cryptPgpSigPull(h, buf, sizeof buf, &copied) != STATUS_OK) return false;
        if (copied == 0) return true;
        if (out != nullptr && !out->write(buf, static_cast<std::size_t>(copied))) return false;
    }
}

// Feeds a file (standard input for "-") to the handle in pieces, draining after each.
int streamFile(const char* cmd, int h, const std::string& path, cli::OutputFile* out) {
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "tessera %s: %s: %s\n", cmd, path.c_str(),
                     cli::errnoText(errno).c_str());
        return cli::kUsage;
    }
    static unsigned char buf[1 << 16];
    std::size_t n;
    int status = STATUS_OK;
    bool written = true;
    while (status == STATUS_OK && written && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        status = cryptPgpSigPush(h, buf, static_cast<int>(n));
        written = drain(h, out);
    }
    const bool readError = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    if (readError) {
        std::fprintf(stderr, "tessera %s: %s: read error\n", cmd,
                     path == "-" ? "standard input" : path.c_str());
        return cli::kUsage;
    }
    if (!written) {
        std::fprintf(stderr, "tessera %s: %s: %s\n", cmd, out->name().c_str(),
                     out->errorText().c_str());
        return cli::kUsage;
    }
    return status == STATUS_OK ? cli::kOk : status;
}

// Runs in the order the stream needs: create, set the signer, push the data, finish, drain once
// more, commit. An error on the way returns before the commit.
int signPgp(const Options& o, int key, const PgpKeyDetails& keyDetails, const std::string& path) {
    const char* cmd = "sign";
    if (o.algorithm != ALGO_SHA256 && o.algorithm != ALGO_SHA512 && o.algorithm != ALGO_SHA384 &&
        o.algorithm != ALGO_SHA224)
        return cli::problem(cmd, std::string("OpenPGP signatures are made over sha256, sha512, "
                                             "sha384 or sha224, not ") +
                                     cli::hashAlgorithmName(o.algorithm));
    // A key from an OpenPGP keyring brings its fingerprint. For other keys it is computed from the
    // key and --key-created, so another creation time gives another fingerprint, and the value has
    // to match the one used when the public key was exported.
    unsigned char fingerprint[20];
    if (keyDetails.fingerprintLength == 20) {
        std::memcpy(fingerprint, keyDetails.fingerprint, 20);
    } else if (int status = cryptPgpFingerprint(key, o.keyCreated, fingerprint);
               status != STATUS_OK) {
        return cli::fail(cmd, "the key has no OpenPGP form (RSA or Ed25519 only)", status);
    }
    int flags = PGP_SIG_SIGN | (o.clear    ? PGP_SIG_CLEARTEXT
                                : o.detach ? PGP_SIG_DETACHED
                                           : PGP_SIG_INLINE);
    if (o.armor) flags |= PGP_SIG_ARMOR;
    if (o.text) flags |= PGP_SIG_TEXT;
    PgpHandle h;
    int status = cryptPgpSigCreate(&h.h, flags);
    // Only the last part of the path goes into the signature's parameters: "dir/a.txt" gives
    // "a.txt". Without a slash find_last_of returns npos, and npos + 1 wraps to 0, which keeps the
    // whole name.
    std::string name = o.file == "-" ? "" : o.file.substr(o.file.find_last_of('/') + 1);
    // params only points to fingerprint and name, so both have to stay in scope for the call that
    // reads it.
    const PgpSignParams params = {o.algorithm, 0, fingerprint, name.c_str(), 0};
    if (status == STATUS_OK) status = cryptPgpSigSetSigner(h.h, key, &params);
    if (status != STATUS_OK) return cli::fail(cmd, "cannot sign", status);
    cli::OutputFile file;
    if (!file.open(path)) {
        std::fprintf(stderr, "tessera sign: %s: %s\n", file.name().c_str(),
                     file.errorText().c_str());
        return cli::kUsage;
    }
    const int r = streamFile(cmd, h.h, o.file, &file);
    if (r == cli::kUsage) return r;
    if (r != cli::kOk) return cli::fail(cmd, "cannot sign", r);
    // The signature can be completed only when all data is in, so finishing yields more output.
    // Without the drain after it, the file would be committed incomplete.
    if ((status = cryptPgpSigFinish(h.h)) != STATUS_OK)
        return cli::fail(cmd, "cannot sign", status);
    if (!drain(h.h, &file) || !file.commit()) {
        std::fprintf(stderr, "tessera sign: %s: %s\n", file.name().c_str(),
                     file.errorText().c_str());
        return cli::kUsage;
    }
    return cli::kOk;
}

// Whether bytes begin an OpenPGP signature (detached) or message.
bool pgpSignatureBytes(const Bytes& b) {
    static const char armor[] = "-----BEGIN PGP SIGNATURE-----";
    if (b.size() >= sizeof armor - 1 && std::memcmp(b.data(), armor, sizeof armor - 1) == 0)
        return true;
    if (b.empty() || (b[0] & 0x80) == 0) return false;
    const int tag = (b[0] & 0x40) != 0 ? b[0] & 0x3F : (b[0] >> 2) & 0x0F;
    return tag == 2;
}

bool pgpMessageFile(const std::string& path) {
    // Standard input is not looked at, because bytes read here would be missing when the data is
    // streamed later. A named file is simply opened again.
    if (path == "-") return true;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    // 40 bytes are enough for the longer of the two marker lines, which has 34 characters. The
    // string below is built from n, so a shorter file is compared by what it really has.
    unsigned char head[40] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    const std::string text(reinterpret_cast<const char*>(head), n);
    if (text.rfind("-----BEGIN PGP SIGNED MESSAGE-----", 0) == 0 ||
        text.rfind("-----BEGIN PGP MESSAGE-----", 0) == 0)
        return true;
    if (n == 0 || (head[0] & 0x80) == 0) return false;
    const int tag = (head[0] & 0x40) != 0 ? head[0] & 0x3F : (head[0] >> 2) & 0x0F;
    // Tag 4 is a one-pass signature and tag 8 compressed data, the packets a signed message can
    // open with. For example 0x90 gives tag 4 and 0xA3 tag 8.
    return tag == 4 || tag == 8;
}

std::string utcTime(long long t) {
    const auto when = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// Checks an OpenPGP signature: detached (signature given) over FILE, or FILE a signed message.
int verifyPgp(const Options& o, const Bytes* detached) {
    const char* cmd = "verify";
    PgpHandle h;
    int status = cryptPgpSigCreate(&h.h, PGP_SIG_VERIFY);
    // The keysets stay open until the function returns, so their handles are valid while the
    // library looks for signers. Holding them by pointer means that a growing vector does not move
    // the objects.
    std::vector<std::unique_ptr<cli::Keyset>> keysets;
    for (const std::string& path : o.keyFiles) {
        keysets.push_back(std::make_unique<cli::Keyset>());
        if (int s = keysets.back()->open(path); s != STATUS_OK) return cli::fail(cmd, path, s);
        if (status == STATUS_OK) status = cryptPgpSigAddKeyset(h.h, keysets.back()->handle());
    }
    if (status == STATUS_OK && detached != nullptr)
        status = cryptPgpSigSetSignature(h.h, detached->data(), static_cast<int>(detached->size()));
    if (status != STATUS_OK)
        return cli::fail(cmd,
                         detached != nullptr ? o.signature + ": not an OpenPGP signature"
                                             : "cannot check the signature",
                         status);
    cli::OutputFile data;
    // With a detached signature the data is already a file of its own, so -o has no effect there;
    // only a message's content is kept.
    const bool keep = !o.output.empty() && detached == nullptr;
    if (keep && !data.open(o.output)) {
        std::fprintf(stderr, "tessera verify: %s: %s\n", data.name().c_str(),
                     data.errorText().c_str());
        return cli::kUsage;
    }
    const std::string shown = o.file == "-" ? "standard input" : o.file;
    int r = streamFile(cmd, h.h, o.file, keep ? &data : nullptr);
    if (r == cli::kUsage) return r;
    status = r != cli::kOk ? r : cryptPgpSigFinish(h.h);
    if (keep && !drain(h.h, &data)) return cli::kUsage;
    PgpSigResult result;
    int count = 0;
    bool anyBad = false;
    // Counts up until the library has no further result, since a message may carry several
    // signatures. It runs even after a failed status, so each signature's own verdict is still
    // printed.
    for (; cryptPgpSigQuery(h.h, count, &result) == STATUS_OK; ++count) {
        const std::string by = cli::hex(result.signerFingerprint, 20);
        const std::string issuer = result.haveIssuerFingerprint
                                       ? cli::hex(result.issuerFingerprint, 20)
                                       : cli::hex(result.keyId, 8);
        if (result.weakHash && !o.json)
            std::fprintf(stderr,
                         "tessera verify: warning: the signature is over %s, which is weak for "
                         "signatures (collisions can be made)\n",
                         cli::hashAlgorithmName(result.hashAlgorithm));
        // "bad" is reserved for a signature that does not verify. A missing, expired or revoked
        // key gives "unchecked", with the reason in the status text.
        const char* verdict = result.status == STATUS_OK              ? "good"
                              : result.status == STATUS_BAD_SIGNATURE ? "bad"
                                                                      : "unchecked";
        // These refusals give the exit code of a failed check although most of them print as
        // "unchecked". A signer whose key was not found is not among them and ends as another kind
        // of problem.
        if (result.status == STATUS_BAD_SIGNATURE || result.status == STATUS_KEY_REVOKED ||
            result.status == STATUS_KEY_EXPIRED || result.status == STATUS_KEY_UNBOUND ||
            result.status == STATUS_NOT_SIGNING_KEY || result.status == STATUS_SIGNATURE_EXPIRED)
            anyBad = true;
        if (o.json) {
            std::printf("{\"file\":%s,\"result\":\"%s\",\"status\":%s,\"algorithm\":\"%s\","
                        "\"fingerprint\":%s,\"issuer\":\"%s\",\"user_id\":%s,\"created\":%lld}\n",
                        cli::jsonString(o.file).c_str(), verdict,
                        cli::jsonString(cli::statusText(result.status)).c_str(),
                        cli::hashAlgorithmName(result.hashAlgorithm),
                        result.status == STATUS_NOT_FOUND ? "null" : cli::jsonString(by).c_str(),
                        issuer.c_str(), cli::jsonString(result.userId).c_str(), result.created);
        } else if (result.status == STATUS_OK) {
            std::printf("%s: good signature from '%s' (%s), made %s\n", shown.c_str(),
                        cli::printable(result.userId).c_str(), by.c_str(),
                        utcTime(result.created).c_str());
        } else if (result.status == STATUS_BAD_SIGNATURE) {
            std::printf("%s: BAD signature by key %s, made %s\n", shown.c_str(), issuer.c_str(),
                        utcTime(result.created).c_str());
        } else {
            std::printf("%s: signature by key %s not checked: %s\n", shown.c_str(), issuer.c_str(),
                        cli::statusText(result.status));
        }
    }
    // No result at all means that the input broke before a signature could be judged. Malformed
    // data is reported as BAD; other failures are reported as problems.
    if (count == 0) {
        if (status == STATUS_BAD_DATA) {
            std::printf("%s: BAD signature (the %s is malformed or changed)\n", shown.c_str(),
                        detached != nullptr ? "signature" : "message");
            return cli::kCheckFailed;
        }
        return cli::fail(cmd, "cannot check the signature", status);
    }
    if (keep && !data.commit()) {
        std::fprintf(stderr, "tessera verify: %s: %s\n", data.name().c_str(),
                     data.errorText().c_str());
        return cli::kUsage;
    }
    // Success depends on the status of the whole stream, not on the printed verdicts. anyBad only
    // chooses between the two failure codes.
    if (status == STATUS_OK) return cli::kOk;
    return anyBad ? cli::kCheckFailed : cli::kUsage;
}

// Checks hash and target first, then finds and opens the key, and only then hands over to the raw,
// OpenPGP or own format. A refused hash or target therefore never costs the user a pass phrase.
int signImpl(const Options& o) {
    const char* cmd = "sign";
    if (weakHash(o.algorithm)) {
        if (!o.allowWeakHash) {
            std::fprintf(stderr,
                         "tessera sign: %s is broken for signatures (collisions can be made); "
                         "choose sha256, or --allow-weak-hash\n",
                         cli::hashAlgorithmName(o.algorithm));
            return cli::kUsage;
        }
        std::fprintf(
            stderr, "tessera sign: warning: %s is broken for signatures (collisions can be made)\n",
            cli::hashAlgorithmName(o.algorithm));
    }
    // An explicit output wins; data from standard input is signed to standard output; otherwise
    // parse has prepared FILE.sig.
    const std::string path = !o.output.empty() ? o.output : o.file == "-" ? "-" : o.signature;
    if (cli::existingTargetRefused(cmd, path, o.force) ||
        cli::terminalOutputRefused(cmd, path, o.force))
        return cli::kUsage;

    std::vector<cli::KeyEntry> entries;
    if (int r = cli::walkFiles(cmd, o.keyFiles, &entries); r != STATUS_OK) return r;
    const std::string where = cli::fileList(o.keyFiles);
    cli::Context key;
    PgpKeyDetails chosenPgp{};
    int status = STATUS_OK;
    // Encrypted private-key files show no public part: only their one key can be meant.
    const bool onlyEncrypted =
        !entries.empty() && std::all_of(entries.begin(), entries.end(), [](const cli::KeyEntry& e) {
            return e.status == STATUS_ENCRYPTED_KEY;
        });
    std::string prompt;
    if (onlyEncrypted) {
        if (!o.user.empty()) {
            std::fprintf(stderr,
                         "tessera sign: '%s': the keys of %s are encrypted, so their names are "
                         "known only with the pass phrase; leave out -u\n",
                         cli::printable(o.user).c_str(), where.c_str());
            return cli::kUsage;
        }
        cli::Keyset keyset;
        if (int s = keyset.open(entries[0].file); s != STATUS_OK)
            return cli::fail(cmd, entries[0].file, s);
        // Tried without a pass phrase first; one is asked for only on STATUS_WRONG_KEY. If several
        // encrypted files are given, the first is the one used.
        status = cryptGetKeyEx(keyset.handle(), key.out(), KEYSET_GET_FIRST, nullptr);
        prompt = "Pass phrase for the private key in " + entries[0].file + ": ";
        if (status == STATUS_WRONG_KEY) {
            std::string phrase, why;
            if (!cli::readPassPhrase(o.pass, prompt.c_str(), false, &phrase, &why))
                return cli::problem(cmd, why);
            // Closed and opened again so that the second search starts at the beginning of the
            // file.
            keyset.close();
            if (int s = keyset.open(entries[0].file); s != STATUS_OK)
                return cli::fail(cmd, entries[0].file, s);
            status = cryptGetKeyEx(keyset.handle(), key.out(), KEYSET_GET_FIRST, phrase.c_str());
            cli::wipeString(&phrase);
        }
    } else {
        cli::KeyEntry* chosen = nullptr;
        if (int r =
                cli::selectKey(cmd, entries, where, o.user, true, 2048, o.allowWeakKey, &chosen);
            r != STATUS_OK)
            return r;
        // Kept for signPgp, which takes the fingerprint from it. In the encrypted-file case above
        // chosenPgp stays zeroed, and signPgp computes the fingerprint instead.
        chosenPgp = chosen->pgp;
        if (chosen->algorithm == ALGO_RSA && chosen->bits < 2048)
            std::fprintf(stderr, "tessera sign: warning: the key has only %d bits\n", chosen->bits);
        status = privateKeyOf(*chosen, nullptr, &key);
        if (status == STATUS_WRONG_KEY) {
            prompt = "Pass phrase for " + cli::describeKey(*chosen) + ": ";
            std::string phrase, why;
            if (!cli::readPassPhrase(o.pass, prompt.c_str(), false, &phrase, &why))
                return cli::problem(cmd, why);
            status = privateKeyOf(*chosen, phrase.c_str(), &key);
            cli::wipeString(&phrase);
        }
        // The entry came from the public part, so a search that finds no private key in the same
        // file gets a message of its own rather than the general one below.
        if (status == STATUS_NOT_FOUND) {
            std::fprintf(stderr, "tessera sign: %s holds only the public part of %s\n",
                         chosen->file.c_str(), cli::describeKey(*chosen).c_str());
            return cli::kUsage;
        }
    }
    if (status != STATUS_OK) return cli::fail(cmd, "cannot read the private key", status);
    int bits = 0;
    // Needed besides the selection above, because an encrypted key file shows its key's size only
    // once it is open. A key of 2048 bits passes; Ed25519 and EC keys are not measured.
    if (rsaBits(key.get(), &bits) && bits < 2048 && !o.allowWeakKey) {
        std::fprintf(stderr,
                     "tessera sign: the key has %d bits, too few for a signature (at least 2048; "
                     "--allow-weak-key signs anyway)\n",
                     bits);
        return cli::kUsage;
    }

    if (o.raw) return signRaw(o, key.get(), path);
    if (o.pgp) return signPgp(o, key.get(), chosenPgp, path);

    cli::Context hash;
    if ((status = cryptCreateContextEx(hash.out(), o.algorithm, MODE_NONE, ARG_NO_PARAMETER)) != 0)
        return cli::fail(cmd, "cannot create the hash", status);
    // The hash must be complete before the calls below, which take the algorithm and the value
    // from this context.
    if (!hashInto(hash.get(), o.file)) return cli::kUsage;
    // Both sizes are asked for first, then header and signature are written back to back into one
    // buffer. The signature starts at the header size the writing call returned, so there is no
    // gap for verifyImpl to trip over.
    int headerSize = 0, signatureSize = 0;
    status = cryptExportObjectEx(nullptr, &headerSize, OBJECT_SIGNED_DATA, 0, hash.get());
    if (status == STATUS_OK)
        status = cryptCreateSignature(nullptr, &signatureSize, key.get(), hash.get());
    Bytes out(static_cast<std::size_t>(headerSize + signatureSize));
    if (status == STATUS_OK)
        status = cryptExportObjectEx(out.data(), &headerSize, OBJECT_SIGNED_DATA, 0, hash.get());
    if (status == STATUS_OK)
        status =
            cryptCreateSignature(out.data() + headerSize, &signatureSize, key.get(), hash.get());
    if (status != STATUS_OK) return cli::fail(cmd, "cannot sign", status);
    cli::OutputFile file;
    if (!file.open(path) ||
        !file.write(out.data(), static_cast<std::size_t>(headerSize + signatureSize)) ||
        !file.commit()) {
        std::fprintf(stderr, "tessera sign: %s: %s\n", file.name().c_str(),
                     file.errorText().c_str());
        return cli::kUsage;
    }
    return cli::kOk;
}

// Chooses the way by what the signature is: raw on request, then a message that carries its own
// signature, then an OpenPGP detached signature, and last tessera's own object. In that last form
// the header supplies the hash context and the signature object leads to the key.
int verifyImpl(const Options& o) {
    if (o.raw) return verifyRaw(o);
    const char* cmd = "verify";
    if ((o.pgp && !o.signatureGiven) ||
        (!o.signatureGiven && pgpMessageFile(o.file) && access(o.signature.c_str(), F_OK) != 0))
        return verifyPgp(o, nullptr);
    Bytes sig;
    // A signature is a few kilobytes (an 8192-bit one about 1.1): anything past 64 KiB is not one.
    if (!cli::readFile(o.signature, &sig, 64 * 1024)) {
        std::fprintf(stderr, "tessera verify: %s: %s\n", o.signature.c_str(),
                     cli::errnoText(errno).c_str());
        return cli::kUsage;
    }
    if (o.pgp || pgpSignatureBytes(sig)) return verifyPgp(o, &sig);
    int start = 0, length = 0;
    cli::Context hash;
    int status = cryptImportObjectBounded(sig.data(), static_cast<int>(sig.size()), &start, &length,
                                          hash.out());
    // start becomes the offset behind the header and length the size of a payload inside the
    // object. A detached signature has none, so any other length is refused as a different kind of
    // object.
    if (status != STATUS_OK || length != 0)
        return cli::fail(cmd, o.signature + ": not a signature made by 'tessera sign'",
                         status != STATUS_OK ? status : STATUS_BAD_DATA);
    const unsigned char* object = sig.data() + start;
    const int objectLength = static_cast<int>(sig.size()) - start;
    cli::Context key;
    status = STATUS_NOT_FOUND;
    for (const std::string& path : o.keyFiles) {
        cli::Keyset keyset;
        if (int s = keyset.open(path); s != STATUS_OK) return cli::fail(cmd, path, s);
        status = cryptGetKeyFromObjectBounded(keyset.handle(), key.out(), object, objectLength,
                                              ARG_NONE_STRING);
        // Only "not found" moves on to the next key file. A key that was found, or an error while
        // reading one, ends the search with that status.
        if (status != STATUS_NOT_FOUND) break;
    }
    if (status != STATUS_OK)
        return cli::fail(cmd, "the signer's key is not in " + cli::fileList(o.keyFiles), status);
    int bits = 0;
    if (!o.json && rsaBits(key.get(), &bits) && bits < 2048)
        std::fprintf(stderr, "tessera verify: warning: the signer's key has only %d bits\n", bits);
    // The data is read only after the signer's key has been found, so a large file is not hashed
    // for nothing.
    if (!hashInto(hash.get(), o.file)) return cli::kUsage;
    // A hash context answers queries once it is complete.
    QueryInfo hq;
    // The algorithm is the one named in the signature's header; the --algorithm option has no
    // influence on this format.
    const int algorithm = cryptQueryContext(hash.get(), &hq) == STATUS_OK ? hq.algorithm : 0;
    if (!o.json && weakHash(algorithm))
        std::fprintf(stderr,
                     "tessera verify: warning: the signature is over %s, which is broken for "
                     "signatures (collisions can be made)\n",
                     cli::hashAlgorithmName(algorithm));
    status = cryptCheckSignatureBounded(object, objectLength, key.get(), hash.get());
    // A signature object that does not parse counts as bad, just like one that does not match,
    // because a changed signature file can show up either way.
    const bool bad = status == STATUS_BAD_SIGNATURE || status == STATUS_BAD_DATA;
    if (status != STATUS_OK && !bad) return cli::fail(cmd, "cannot check the signature", status);
    const std::string shown = o.file == "-" ? "standard input" : o.file;
    if (o.json) {
        printJson(o, bad ? "bad" : "good", algorithm, key.get());
    } else if (bad) {
        std::printf("%s: BAD signature\n", shown.c_str());
    } else {
        char label[256];
        if (cryptQueryKeyDetails(key.get(), &bits, label, sizeof label) == STATUS_OK && label[0])
            std::printf("%s: good signature from '%s'\n", shown.c_str(),
                        cli::printable(label).c_str());
        else
            std::printf("%s: good signature\n", shown.c_str());
    }
    return bad ? cli::kCheckFailed : cli::kOk;
}

} // namespace

int signCommand(int argc, char** argv) {
    Options o;
    if (int r = parse("sign", kSignHelp, true, argc, argv, &o); r >= 0) return r;
    return signImpl(o);
}

int verifyCommand(int argc, char** argv) {
    Options o;
    if (int r = parse("verify", kVerifyHelp, false, argc, argv, &o); r >= 0) return r;
    return verifyImpl(o);
}
