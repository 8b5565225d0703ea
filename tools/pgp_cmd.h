// tools/pgp_cmd.h: OpenPGP messages for `tessera encrypt --format pgp` and `tessera decrypt`.
#pragma once

#include "cli.h"
#include "keysource.h"
#include "output.h"

#include <string>
#include <vector>

namespace pgpcmd {

struct Recipient {
    int context = 0; // owned by the caller
    unsigned char fingerprint[20] = {};
};

struct Settings {
    std::vector<Recipient> recipients;
    std::vector<std::string> keyFiles; // decryption: secret keyrings and private-key files
    bool armor = false, passphrase = false, allowUnauthenticated = false;
    int compression = 0; // PGP_COMPRESS_ZIP or PGP_COMPRESS_ZLIB
    std::string fileName;
    cli::PassSource pass;
};

// Whether the first bytes of a file are an OpenPGP message's (binary or armored).
bool looksLikePgp(const unsigned char* data, std::size_t length);
// The key that name names in entries to encrypt to (the newest encryption subkey of an OpenPGP
// key), or a usage error printed and its exit code; `where` names the files.
int recipientIn(const char* cmd, std::vector<cli::KeyEntry>& entries, const std::string& where,
                const std::string& name, cli::KeyEntry** chosen);
// Encrypts from fd into out (opened, not committed); an exit code, the message printed.
int encrypt(const Settings& s, int fd, const std::string& inputName, cli::OutputFile& out);
// Decrypts `prefix` (bytes already read) and the rest of fd into out, committing it on success.
int decrypt(const Settings& s, const std::vector<unsigned char>& prefix, int fd,
            const std::string& inputName, cli::OutputFile& out);

} // namespace pgpcmd
