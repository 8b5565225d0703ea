// tools/tessera.cpp: the tessera command-line tool, built on the public header only.
#include "cli.h"
#include "commands.h"
#include "output.h"

#include <cstdio>
#include <string>

namespace {

// Runs the command named by the first argument. main searches kCommands and calls the matching
// function with the arguments after the name; usage prints the same table, so a new row gives both
// a command and its help line. Results of commands, help and version pass through
// finishStandardOutput, which replaces the exit code if the output could not be written.
constexpr const char* kVersion = "1.0.0";

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* summary;
};

// Help lists the rows in this order, and its name column is 10 characters wide.
constexpr Command kCommands[] = {
    {"info", infoCommand, "list every algorithm and mode with sizes and self-test results"},
    {"hash", hashCommand, "print or check file digests (sha1sum format)"},
    {"encrypt", encryptCommand, "encrypt a file under a pass phrase or for RSA recipients"},
    {"decrypt", decryptCommand, "decrypt a file made by 'tessera encrypt'"},
    {"sign", signCommand, "make a detached signature over a file"},
    {"verify", verifyCommand, "check a detached signature"},
    {"keys", keysCommand, "list the keys of keyrings, certificate and key files"},
    {"keygen", keygenCommand, "make an RSA key pair in two PEM files"},
    {"bench", benchCommand, "measure every algorithm and mode on this machine"},
    {"demo", demoCommand, "the typical request end to end, with built-in demo material"},
};

int usage(FILE* out) {
    std::fprintf(out, "usage: tessera COMMAND [OPTIONS]\n\ncommands:\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
    std::fprintf(out, "\nEvery command takes --help. Options:\n"
                      "  --help     show this help\n"
                      "  --version  show the version\n");
    // Help that was asked for goes to stdout and succeeds; the same text on stderr marks a missing
    // command and fails.
    return out == stdout ? cli::kOk : cli::kUsage;
}

} // namespace

int main(int argc, char** argv) {
    // Replaces stdout, so it must come before anything is printed.
    cli::captureStandardOutputErrors();
    if (argc < 2) return usage(stderr);
    std::string command = argv[1];
    // Every command's standard output is checked once at the end: a full disk or a closed pipe
    // is an error with its cause, never a silent success.
    if (command == "--help" || command == "-h" || command == "help")
        return cli::finishStandardOutput("help", usage(stdout));
    if (command == "--version") {
        std::printf("tessera %s\n", kVersion);
        return cli::finishStandardOutput("version", cli::kOk);
    }
    // For "tessera sign -k ring f", argc is 5 and the command receives 3 arguments starting at
    // "-k".
    for (const Command& c : kCommands)
        if (command == c.name) return cli::finishStandardOutput(c.name, c.run(argc - 2, argv + 2));
    std::fprintf(stderr, "tessera: unknown command '%s' (try 'tessera --help')\n", command.c_str());
    return cli::kUsage;
}
