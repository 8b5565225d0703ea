// fuzz/pgpexport.cpp: the readers of `tessera keys --export`: the armor decoder (each block's
// checksum) and the packet filter that cuts secret keys to their public part; what the filter
// writes must parse again as the same packets.
// seeds: openpgp keyrings/mixed-gnupg1
#include "tools/pgpexport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<unsigned char> input(data, data + size);
    std::vector<unsigned char> packets;
    if (pgpDearmor(input, &packets)) {
        std::string out, why;
        (void)pgpPublicPackets(packets, &out, &why);
    }
    std::string out, why;
    if (pgpPublicPackets(input, &out, &why)) {
        const std::vector<unsigned char> again(out.begin(), out.end());
        std::string twice;
        if (!pgpPublicPackets(again, &twice, &why) || twice != out) std::abort();
    }
    return 0;
}
