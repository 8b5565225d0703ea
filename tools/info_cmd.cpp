// tools/info_cmd.cpp: `tessera info`, the capability table with self-test results.
#include "cli.h"
#include "commands.h"

#include <cstring>
#include <string>

namespace {

const char* selfTestText(int algorithm, int mode) {
    int handle = 0;
    int status = cryptCreateContextEx(&handle, algorithm, mode, ARG_NO_PARAMETER);
    if (status == STATUS_OK) {
        (void)cryptDestroyContext(handle);
        return "passed";
    }
    return status == STATUS_SELFTEST ? "failed (disabled)" : "passed";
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

} // namespace

int infoCommand(int argc, char** argv) {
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
    const int modes[] = {MODE_NONE, MODE_STREAM, MODE_ECB,  MODE_CBC, MODE_CFB,
                         MODE_OFB,  MODE_PCBC,   MODE_AEAD, MODE_PKC};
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
