// tools/age_cmd.h: age files for `tessera encrypt --format age` and `tessera decrypt`.
#pragma once

#include "cli.h"
#include "output.h"

#include <string>
#include <vector>

namespace agecmd {

struct Settings {
    std::vector<std::string> recipients, recipientFiles, identityFiles;
    bool armor = false, passphrase = false;
    cli::PassSource pass;
};

// The key lines of a recipients or identity file ('#' comments and blank lines skipped); false
// with the message printed when it cannot be read or holds none.
bool keyLines(const char* cmd, const std::string& path, std::vector<std::string>* out);
// Whether the first bytes of a file are an age file's (binary or armored).
bool looksLikeAge(const unsigned char* data, std::size_t length);
// Encrypts from fd into out (opened, not committed); an exit code, the message printed.
int encrypt(const Settings& s, int fd, const std::string& inputName, cli::OutputFile& out);
// Decrypts `prefix` (bytes already read) and the rest of fd into out, committing it on success.
int decrypt(const Settings& s, const std::vector<unsigned char>& prefix, int fd,
            const std::string& inputName, cli::OutputFile& out);

} // namespace agecmd
