// tools/sign_cmd.cpp: `tessera sign` and `tessera verify`, detached signatures over a file.
//
// A signature file is a signed-data header (naming the hash algorithm, with no payload: the data
// stays in its own file) followed by the signature object.
#include "cli.h"
#include "commands.h"
#include "keysource.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kSignHelp =
    "usage: tessera sign -k KEYFILE [OPTIONS] FILE\n"
    "\n"
    "Writes a detached signature over FILE's hash, made with a private key from a secret keyring\n"
    "or a private-key file.\n"
    "\n"
    "  -k, --key FILE           secret keyring or private-key file\n"
    "  -u, --user NAME          the key whose user ID contains NAME (default: the first key)\n"
    "  -a, --algorithm NAME     sha256 (default), sha224, sha384, sha512, sha1, ripemd160, md5,\n"
    "                           md4 or md2\n"
    "  -o, --output FILE        where to write the signature (default: FILE.sig)\n"
    "  --format raw             write the bare signature bytes, as openssl dgst -sign does\n"
    "                           (RSA PKCS #1 v1.5, ECDSA DER)\n"
    "  --pss                    with --format raw and an RSA key: PSS, salt of the hash length\n"
    "  --passphrase-file FILE   read the secret key's pass phrase from the first line of FILE\n"
    "  --passphrase-fd N        read it from file descriptor N\n";

constexpr const char* kVerifyHelp =
    "usage: tessera verify -k KEYFILE [OPTIONS] FILE [SIGNATURE]\n"
    "\n"
    "Checks a detached signature (default FILE.sig) with the signer's public key from a public\n"
    "keyring or a certificate file, found by the key identifier the signature names. The exit\n"
    "code is 0 for a good signature, 1 for a bad one, 2 for other problems.\n"
    "\n"
    "  -k, --key FILE           public keyring or certificate file\n"
    "  --format raw             SIGNATURE holds bare signature bytes (openssl dgst -sign), "
    "checked\n"
    "                           with the first key of KEYFILE\n"
    "  --signature FILE         the signature file (the same as the second FILE)\n"
    "  -a, --algorithm NAME     with --format raw: the hash (default sha256)\n"
    "  --pss                    with --format raw and an RSA key: PSS, any salt length\n";

struct Options {
    std::string keyFile, user, output, file, signature;
    int algorithm = ALGO_SHA256;
    bool raw = false, pss = false;
    cli::PassSource pass;
};

int parse(const char* command, const char* help, int argc, char** argv, Options* o) {
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(help, stdout);
            return cli::kOk;
        }
        const bool takesValue = a == "-k" || a == "--key" || a == "-u" || a == "--user" ||
                                a == "-a" || a == "--algorithm" || a == "-o" || a == "--output" ||
                                a == "--passphrase-file" || a == "--passphrase-fd" ||
                                a == "--format" || a == "--signature";
        if (takesValue) {
            if (i + 1 >= argc) return cli::usageError(command, a + " needs a value");
            std::string v = argv[++i];
            if (a == "-k" || a == "--key") o->keyFile = v;
            if (a == "-u" || a == "--user") o->user = v;
            if (a == "-o" || a == "--output") o->output = v;
            if (a == "--passphrase-file") o->pass.file = v;
            if (a == "--passphrase-fd") o->pass.fd = std::atoi(v.c_str());
            if (a == "--signature") o->signature = v;
            if (a == "--format") {
                if (v != "raw" && v != "object")
                    return cli::usageError(command, "unknown format '" + v + "'");
                o->raw = v == "raw";
            }
            if ((a == "-a" || a == "--algorithm") &&
                (o->algorithm = cli::hashAlgorithmByName(v)) < 0)
                return cli::usageError(command, "unknown hash algorithm '" + v + "'");
        } else if (a == "--pss") {
            o->pss = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return cli::usageError(command, "unknown option '" + a + "'");
        } else {
            files.push_back(a);
        }
    }
    if (o->keyFile.empty()) return cli::usageError(command, "give the key file with --key");
    if (files.empty() || files.size() > 2) return cli::usageError(command, "give one FILE");
    o->file = files[0];
    if (files.size() > 1) o->signature = files[1];
    if (o->signature.empty()) o->signature = files[0] + ".sig";
    return -1;
}

// Feeds a file through an existing hash context and completes it.
bool hashInto(int hash, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "tessera: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    static unsigned char buf[1 << 16];
    std::size_t n;
    int status = STATUS_OK;
    while (status == STATUS_OK && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        status = cryptEncrypt(hash, buf, static_cast<int>(n));
    const bool ok = !std::ferror(f) && status == STATUS_OK;
    std::fclose(f);
    return ok && cryptEncrypt(hash, buf, 0) == STATUS_OK;
}

// The raw signature parameters: the file's hash value, computed here, and the format the key's
// kind takes by default (or PSS on request).
SignatureParams rawParams(const Options& o, bool verifying) {
    SignatureParams p = {o.algorithm, ARG_DEFAULT, ARG_DEFAULT, 1};
    if (o.pss) {
        p.format = SIGNATURE_PSS;
        if (verifying) p.saltLength = SIGNATURE_SALT_ANY;
    }
    return p;
}

bool hashValueOf(int algorithm, const std::string& path, QueryInfo* info, int* length) {
    cli::Context hash;
    if (cryptCreateContextEx(hash.out(), algorithm, MODE_NONE, ARG_NO_PARAMETER) != STATUS_OK ||
        !hashInto(hash.get(), path) || cryptQueryContext(hash.get(), info) != STATUS_OK)
        return false;
    *length = info->blockSize;
    return true;
}

int signRawWith(const Options& o, int key) {
    const char* cmd = "sign";
    QueryInfo info;
    int hashLength = 0;
    if (!hashValueOf(o.algorithm, o.file, &info, &hashLength)) return cli::kUsage;
    const SignatureParams p = rawParams(o, false);
    int size = 0;
    int status = cryptCreateSignatureRaw(nullptr, &size, key, &p, info.hashValue, hashLength);
    Bytes out(static_cast<std::size_t>(size > 0 ? size : 1));
    if (status == STATUS_OK)
        status = cryptCreateSignatureRaw(out.data(), &size, key, &p, info.hashValue, hashLength);
    if (status != STATUS_OK) return cli::fail(cmd, "cannot sign", status);
    cli::OutputFile file;
    const std::string path = o.output.empty() ? o.file + ".sig" : o.output;
    if (!file.open(path) || !file.write(out.data(), static_cast<std::size_t>(size)) ||
        !file.commit()) {
        std::fprintf(stderr, "tessera sign: %s: cannot write\n", path.c_str());
        return cli::kUsage;
    }
    return cli::kOk;
}

int verifyRaw(const Options& o) {
    const char* cmd = "verify";
    Bytes sig;
    if (!cli::readFile(o.signature, &sig)) {
        std::fprintf(stderr, "tessera verify: %s: %s\n", o.signature.c_str(), std::strerror(errno));
        return cli::kUsage;
    }
    cli::Keyset keyset;
    if (int s = keyset.open(o.keyFile); s != STATUS_OK) return cli::fail(cmd, o.keyFile, s);
    cli::Context key;
    int status = cryptGetKeyEx(keyset.handle(), key.out(), KEYSET_GET_FIRST, ARG_NONE_STRING);
    if (status != STATUS_OK)
        return cli::fail(cmd, "cannot read a public key from " + o.keyFile, status);
    QueryInfo info;
    int hashLength = 0;
    if (!hashValueOf(o.algorithm, o.file, &info, &hashLength)) return cli::kUsage;
    const SignatureParams p = rawParams(o, true);
    status = cryptCheckSignatureRaw(sig.data(), static_cast<int>(sig.size()), key.get(), &p,
                                    info.hashValue, hashLength);
    if (status == STATUS_OK) {
        std::printf("%s: good signature\n", o.file.c_str());
        return cli::kOk;
    }
    if (status == STATUS_BAD_SIGNATURE) {
        std::printf("%s: BAD signature\n", o.file.c_str());
        return cli::kCheckFailed;
    }
    return cli::fail(cmd, "cannot check the signature", status);
}

int signImpl(const Options& o) {
    const char* cmd = "sign";
    cli::Keyset keyset;
    if (int s = keyset.open(o.keyFile); s != STATUS_OK) return cli::fail(cmd, o.keyFile, s);
    const char* name = o.user.empty() ? KEYSET_GET_FIRST : o.user.c_str();
    cli::Context key;
    int status = cryptGetKeyEx(keyset.handle(), key.out(), name, nullptr);
    if (status == STATUS_WRONG_KEY) {
        std::string phrase;
        if (!cli::readPassPhrase(o.pass, "Pass phrase of the secret key: ", false, &phrase))
            return cli::usageError(cmd, "no pass phrase");
        keyset.close();
        if (int s = keyset.open(o.keyFile); s != STATUS_OK) return cli::fail(cmd, o.keyFile, s);
        status = cryptGetKeyEx(keyset.handle(), key.out(), name, phrase.c_str());
        cli::wipeString(&phrase);
    }
    if (status != STATUS_OK) return cli::fail(cmd, "cannot read the private key", status);
    if (o.raw) return signRawWith(o, key.get());

    cli::Context hash;
    if ((status = cryptCreateContextEx(hash.out(), o.algorithm, MODE_NONE, ARG_NO_PARAMETER)) != 0)
        return cli::fail(cmd, "cannot create the hash", status);
    if (!hashInto(hash.get(), o.file)) return cli::kUsage;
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
    const std::string path = o.output.empty() ? o.file + ".sig" : o.output;
    if (!file.open(path) ||
        !file.write(out.data(), static_cast<std::size_t>(headerSize + signatureSize)) ||
        !file.commit()) {
        std::fprintf(stderr, "tessera sign: %s: cannot write\n", path.c_str());
        return cli::kUsage;
    }
    return cli::kOk;
}

int verifyImpl(const Options& o) {
    if (o.raw) return verifyRaw(o);
    const char* cmd = "verify";
    Bytes sig;
    if (!cli::readFile(o.signature, &sig)) {
        std::fprintf(stderr, "tessera verify: %s: %s\n", o.signature.c_str(), std::strerror(errno));
        return cli::kUsage;
    }
    int start = 0, length = 0;
    cli::Context hash;
    int status = cryptImportObjectBounded(sig.data(), static_cast<int>(sig.size()), &start, &length,
                                          hash.out());
    if (status != STATUS_OK || length != 0)
        return cli::fail(cmd, o.signature + ": not a signature made by 'tessera sign'",
                         status != STATUS_OK ? status : STATUS_BAD_DATA);
    const unsigned char* object = sig.data() + start;
    const int objectLength = static_cast<int>(sig.size()) - start;
    cli::Keyset keyset;
    if (int s = keyset.open(o.keyFile); s != STATUS_OK) return cli::fail(cmd, o.keyFile, s);
    cli::Context key;
    if ((status = cryptGetKeyFromObjectBounded(keyset.handle(), key.out(), object, objectLength,
                                               ARG_NONE_STRING)) != STATUS_OK)
        return cli::fail(cmd, "the signer's key is not in " + o.keyFile, status);
    if (!hashInto(hash.get(), o.file)) return cli::kUsage;
    status = cryptCheckSignatureBounded(object, objectLength, key.get(), hash.get());
    if (status == STATUS_OK) {
        char label[256];
        int bits = 0;
        if (cryptQueryKeyDetails(key.get(), &bits, label, sizeof label) == STATUS_OK && label[0])
            std::printf("%s: good signature from '%s'\n", o.file.c_str(), label);
        else
            std::printf("%s: good signature\n", o.file.c_str());
        return cli::kOk;
    }
    if (status == STATUS_BAD_SIGNATURE || status == STATUS_BAD_DATA) {
        std::printf("%s: BAD signature\n", o.file.c_str());
        return cli::kCheckFailed;
    }
    return cli::fail(cmd, "cannot check the signature", status);
}

} // namespace

int signCommand(int argc, char** argv) {
    Options o;
    if (int r = parse("sign", kSignHelp, argc, argv, &o); r >= 0) return r;
    return signImpl(o);
}

int verifyCommand(int argc, char** argv) {
    Options o;
    if (int r = parse("verify", kVerifyHelp, argc, argv, &o); r >= 0) return r;
    return verifyImpl(o);
}
