// fuzz/digestlist.cpp: the tool's digest-list lines (tools/digestlist.cpp) over arbitrary
// lines: every line read is written back in the tag format and read again to the same name,
// digest and algorithm.
// seeds: hash
#include "tools/digestlist.h"

#include "tessera.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    // The first byte picks whether -a was given; the rest is one line.
    const int given = (data[0] & 1) != 0 ? ALGO_SHA256 : -1;
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    if (line.find('\n') != std::string::npos) return 0; // lists are split into lines first
    std::string path, digest, again, againDigest;
    int algorithm = 0, againAlgorithm = 0;
    if (!digestlist::parseLine(line, given, ALGO_SHA, &path, &digest, &algorithm)) return 0;
    if (!digestlist::isHexDigest(digest)) std::abort();
    for (bool tag : {true, false}) {
        const std::string written = digestlist::formatLine(algorithm, path, digest, tag);
        if (!digestlist::parseLine(written, tag ? -1 : algorithm, ALGO_SHA, &again, &againDigest,
                                   &againAlgorithm) ||
            again != path || againDigest != digest || againAlgorithm != algorithm)
            std::abort();
    }
    return 0;
}
