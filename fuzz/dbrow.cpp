// fuzz/dbrow.cpp: a database keyset's row as a shared table may hold it: the stored key's hex
// text and format, read back into a context. Byte 0 picks the form: even, the rest of the input
// is the key's bytes (hex-encoded here, so the parsers see every byte string); odd, the rest is
// the hex text itself.
// seeds: keysets pubkey eckeys
// seed-prefixes: 00 02 04
#include "keysets/keysets.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const bool started = cryptInit() == STATUS_OK || true;
    (void)started;
    std::string text;
    if ((data[0] & 1) == 0) {
        static constexpr char digits[] = "0123456789ABCDEF";
        for (std::size_t i = 1; i < size; ++i) {
            text += digits[data[i] >> 4];
            text += digits[data[i] & 15];
        }
    } else {
        text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
        text = text.c_str(); // the column is text: it ends at a zero byte
    }
    const std::string keyId(56, 'A');
    int context = 0;
    const long format = (data[0] >> 1) & 3; // 0, 1 and 2 are the stored formats; 3 is not
    if (loadStoredKey(keyId.c_str(), "fuzz", format, text.c_str(), &context) == STATUS_OK)
        (void)cryptDestroyContext(context);
    return 0;
}
