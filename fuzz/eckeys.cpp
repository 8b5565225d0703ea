// fuzz/eckeys.cpp: the EC key readers over arbitrary bytes: the named-curve parameters of an
// algorithm identifier, a SubjectPublicKeyInfo's point and an ECPrivateKey (the curve taken
// from the first byte, or from its own parameters), each key read loaded into an ECDSA context;
// then the key file reader's round of requests over the same bytes.
// seeds: eckeys
#include "keyset_round.h"
#include "keysets/certfile_internal.h"
#include "pkc/pkc.h"

namespace {

void load(const certfile::EntryKey& key, bool withPrivate) {
    int context = 0;
    if (cryptCreateContextEx(&context, ALGO_ECDSA, MODE_PKC, ARG_NO_PARAMETER) != STATUS_OK) return;
    PkcComponents record = {};
    record.isPublicKey = withPrivate ? 0 : 1;
    for (int i = 0; i < 4; ++i) {
        const WideComponent& c = key.components.components[i];
        std::memcpy(record.components[i].value, c.value, sizeof record.components[i].value);
        record.components[i].bitLength = c.bitLength;
    }
    (void)cryptLoadContext(context, &record, -1);
    (void)cryptDestroyContext(context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16 || size == 0) return 0;
    const int curve = (data[0] & 1) != 0 ? EC_P384 : EC_P256;
    const int n = static_cast<int>(size - 1);
    int named = 0;
    (void)certfile::readEcParameters(data + 1, n, &named);
    auto* key = static_cast<certfile::EntryKey*>(std::calloc(1, sizeof(certfile::EntryKey)));
    if (key == nullptr) return 0;
    for (int form = 0; form < 3; ++form) {
        std::memset(key, 0, sizeof *key);
        ByteStream s;
        if (openMemoryReadStream(&s, data + 1, n) != STREAM_OK) continue;
        const int status = form == 0   ? certfile::readEcPublicKey(&s, curve, key)
                           : form == 1 ? certfile::readEcPrivateKey(&s, curve, key)
                                       : certfile::readEcPrivateKey(&s, 0, key);
        (void)detachStream(&s);
        if (status == STATUS_OK) load(*key, form != 0);
    }
    std::free(key);
    runKeysetRequests(data, size, KEYSET_CERTIFICATE);
    return 0;
}
