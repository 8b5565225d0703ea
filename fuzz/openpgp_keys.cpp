// fuzz/openpgp_keys.cpp: the version-4 key reader: each input is given a version-4 primary key
// packet header in front (old format, two length bytes), so most runs reach the parsing of the
// key, its user IDs, signatures, subpackets and subkeys; then the keyring round as fuzz_keyring.
// seeds: openpgp
#include "keyset_round.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes are the primary key packet's length; the rest is its body and all
    // that follows. Inputs that begin with a packet header of their own are taken as they are.
    if ((data[0] & 0x80) != 0) {
        runKeysetRequests(data, size, KEYSET_KEYRING);
        return 0;
    }
    std::vector<std::uint8_t> ring;
    ring.reserve(size + 2);
    ring.push_back(0x99);
    ring.insert(ring.end(), data, data + 2);
    ring.push_back(4);
    ring.insert(ring.end(), data + 2, data + size);
    runKeysetRequests(ring.data(), ring.size(), KEYSET_KEYRING);
    return 0;
}
