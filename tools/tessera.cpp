// tools/tessera.cpp: the tessera command-line tool, built on the public header only.
#include "tessera.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kVersion = "1.0.0";

int usage(FILE* out) {
    std::fprintf(out,
                 "usage: tessera COMMAND [OPTIONS]\n"
                 "\n"
                 "commands:\n"
                 "  info       list every algorithm and mode with sizes and self-test results\n"
                 "\n"
                 "options:\n"
                 "  --help     show this help\n"
                 "  --version  show the version\n");
    return out == stdout ? 0 : 2;
}

const char* selfTestText(int algorithm, int mode) {
    int handle = 0;
    int status = cryptCreateContextEx(&handle, algorithm, mode, ARG_NO_PARAMETER);
    if (status == STATUS_OK) {
        (void)cryptDestroyContext(handle);
        return "passed";
    }
    return status == STATUS_SELFTEST ? "FAILED" : "passed";
}

bool hasModedRow(int algorithm) {
    for (int mode = 1; mode <= MODE_LAST; ++mode)
        if (cryptModeAvailable(algorithm, mode) == STATUS_OK) return true;
    return false;
}

std::string sizes(int lo, int dflt, int hi) {
    if (lo == 0 && dflt == 0 && hi == 0) return "-";
    return std::to_string(lo) + "/" + std::to_string(dflt) + "/" + std::to_string(hi);
}

int info(int argc, char** argv) {
    if (argc > 0 && std::strcmp(argv[0], "--help") == 0) {
        std::printf("usage: tessera info\n\nLists every algorithm and mode the library offers: "
                    "block size, key and IV sizes\n(minimum/default/maximum, in bytes) and the "
                    "result of its start-up self-test.\n");
        return 0;
    }
    if (argc > 0) {
        std::fprintf(stderr, "tessera info: unexpected argument '%s'\n", argv[0]);
        return 2;
    }
    std::printf("%-16s %-24s %6s %12s %10s  %s\n", "algorithm", "mode", "block", "key", "iv",
                "self-test");
    const int modes[] = {MODE_NONE, MODE_STREAM, MODE_ECB,  MODE_CBC,
                         MODE_CFB,  MODE_OFB,    MODE_PCBC, MODE_PKC};
    for (int algorithm = 0; algorithm <= ALGO_LAST; ++algorithm) {
        if (cryptAlgoAvailable(algorithm) != STATUS_OK) continue;
        for (int mode : modes) {
            QueryInfo q;
            if (cryptQueryAlgoMode(algorithm, mode, &q) != STATUS_OK) continue;
            // mode 0 finds the algorithm's first row whatever its mode: list each row once
            if (mode == MODE_NONE && hasModedRow(algorithm)) continue;
            std::printf("%-16s %-24s %6d %12s %10s  %s\n", q.algorithmName, q.modeName, q.blockSize,
                        sizes(q.minKeySize, q.keySize, q.maxKeySize).c_str(),
                        sizes(q.minIVSize, q.ivSize, q.maxIVSize).c_str(),
                        selfTestText(algorithm, mode));
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage(stderr);
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") return usage(stdout);
    if (command == "--version") {
        std::printf("tessera %s\n", kVersion);
        return 0;
    }
    if (command == "info") return info(argc - 2, argv + 2);
    std::fprintf(stderr, "tessera: unknown command '%s' (try 'tessera --help')\n", command.c_str());
    return 2;
}
