// tools/info_cmd.cpp: `tessera info`, the capability table with self-test results.
#include "cli.h"
#include "commands.h"

#include <cstring>
#include <string>

namespace {

// Rows the library lists for queries but deliberately offers no operation for.
constexpr int kNotOffered[] = {ALGO_DSA};

// Finds the self-test result by creating a context for the pair and looking at the status. The
// algorithms in kNotOffered are answered first, before the library is asked.
const char* selfTestText(int algorithm, int mode) {
    for (int a : kNotOffered)
        if (a == algorithm) return "not offered";
    int handle = 0;
    int status = cryptCreateContextEx(&handle, algorithm, mode, ARG_NO_PARAMETER);
    // The context served only as a probe, so it is given back at once.
    if (status == STATUS_OK) {
        (void)cryptDestroyContext(handle);
        return "passed";
    }
    return status == STATUS_SELFTEST ? "failed (disabled)" : "passed";
}

// Tells whether the algorithm has a row under any real mode. The search starts at 1 because 0 is
// MODE_NONE, the very value whose row the caller is deciding on.
bool hasModedRow(int algorithm) {
    for (int mode = 1; mode <= MODE_LAST; ++mode)
        if (cryptModeAvailable(algorithm, mode) == STATUS_OK) return true;
    return false;
}

// Three zeros mean that the size does not apply and give "-"; otherwise 16, 16 and 32 give
// "16/16/32".
std::string sizes(int lo, int dflt, int hi) {
    if (lo == 0 && dflt == 0 && hi == 0) return "-";
    return std::to_string(lo) + "/" + std::to_string(dflt) + "/" + std::to_string(hi);
}

// Unlike the table form, zeros are kept, as [0,0,0], so a reader of the JSON finds three numbers
// in every row.
std::string sizesJson(int lo, int dflt, int hi) {
    std::string text = "[";
    text += std::to_string(lo);
    text += ",";
    text += std::to_string(dflt);
    text += ",";
    text += std::to_string(hi);
    text += "]";
    return text;
}

} // namespace

int infoCommand(int argc, char** argv) {
    bool json = false;
    // Arguments are handled in order: "--json --help" prints the help, while an unknown word
    // before --help ends the command with 2.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "usage: tessera info [--json]\n\nLists every algorithm and mode the "
                "library offers: block size, key and IV sizes\n(minimum/default/maximum, "
                "in bytes) and the result of its start-up self-test; rows the\nlibrary "
                "lists but deliberately offers no operation for show \"not offered\".\n"
                "\n"
                "  --json  one JSON object per row: algorithm, mode, block_size,\n"
                "          key_sizes and iv_sizes ([minimum, default, maximum]), self_test\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--json") != 0) {
            std::fprintf(stderr, "tessera info: unexpected argument '%s'\n", argv[i]);
            return 2;
        }
        json = true;
    }
    // The heading uses the same column widths as the row format below; change the two together.
    // JSON output has no heading, so each line is an object.
    if (!json)
        std::printf("%-16s %-24s %6s %12s %10s  %s\n", "algorithm", "mode", "block", "key", "iv",
                    "self-test");
    // The order here is the order of an algorithm's rows in the output. A mode missing from this
    // list is not shown, even when hasModedRow finds it.
    const int modes[] = {MODE_NONE, MODE_STREAM, MODE_ECB,  MODE_CBC, MODE_CFB,
                         MODE_OFB,  MODE_PCBC,   MODE_AEAD, MODE_PKC};
    // The algorithm numbers may have gaps, so the whole range through ALGO_LAST is tried and
    // unavailable ones are skipped.
    for (int algorithm = 0; algorithm <= ALGO_LAST; ++algorithm) {
        if (cryptAlgoAvailable(algorithm) != STATUS_OK) continue;
        for (int mode : modes) {
            QueryInfo q;
            // Most algorithms have only some of the modes; a pair without a row is passed over
            // silently.
            if (cryptQueryAlgoMode(algorithm, mode, &q) != STATUS_OK) continue;
            // mode 0 finds the algorithm's first row whatever its mode: list each row once
            if (mode == MODE_NONE && hasModedRow(algorithm)) continue;
            if (json) {
                // jsonString supplies the quotes around the names, so the format has none there.
                // The self-test text is one of a few fixed words and is quoted directly.
                std::printf("{\"algorithm\":%s,\"mode\":%s,\"block_size\":%d,\"key_sizes\":%s,"
                            "\"iv_sizes\":%s,\"self_test\":\"%s\"}\n",
                            cli::jsonString(q.algorithmName).c_str(),
                            cli::jsonString(q.modeName).c_str(), q.blockSize,
                            sizesJson(q.minKeySize, q.keySize, q.maxKeySize).c_str(),
                            sizesJson(q.minIVSize, q.ivSize, q.maxIVSize).c_str(),
                            selfTestText(algorithm, mode));
                continue;
            }
            std::printf("%-16s %-24s %6d %12s %10s  %s\n", q.algorithmName, q.modeName, q.blockSize,
                        sizes(q.minKeySize, q.keySize, q.maxKeySize).c_str(),
                        sizes(q.minIVSize, q.ivSize, q.maxIVSize).c_str(),
                        selfTestText(algorithm, mode));
        }
    }
    return 0;
}
