// tools/pgpexport.h: `tessera keys --export`.
#pragma once

#include "cli.h"

#include <string>
#include <vector>

struct PgpExportOptions {
    std::vector<std::string> files;
    std::string output = "-";
    std::string userId;
    std::string subkey;     // the encryption subkey's key file, or ""
    long long created = -1; // ARG_DEFAULT: now
    bool armor = false;
    bool secret = false; // --export-secret: secret keys, under the key's pass phrase
    bool force = false;
    cli::PassSource pass;
};

// The packets of every armored public or private key block of a text, each block's checksum
// checked; false for a text without one or a block that does not decode.
bool pgpDearmor(const std::vector<unsigned char>& text, std::vector<unsigned char>* out);
// The transferable public keys of a binary keyring: version-4 keys, user IDs and attributes,
// signatures, secret keys cut to their public part; trust packets and keys of other versions left
// out. False (and *why) when the file does not parse as packets.
// With keepSecret, secret key packets are kept as they are.
bool pgpPublicPackets(const std::vector<unsigned char>& ring, std::string* out, std::string* why,
                      bool keepSecret = false);

// Writes the keys of the files; returns the exit code.
int exportPgpKeys(const PgpExportOptions& options);
