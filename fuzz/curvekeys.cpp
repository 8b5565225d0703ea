// fuzz/curvekeys.cpp: the X25519 and Ed25519 SubjectPublicKeyInfo and PKCS #8 key readers over
// arbitrary bytes (the BIT STRING, and the private key after its algorithm identifier), each
// key read loaded into a context of its algorithm, then the key file reader's round of
// requests over the same bytes.
// seeds: curves
#include "encoding/encoding.h"
#include "keyset_round.h"
#include "pkc/pkc.h"

namespace {

void load(int algorithm, WideComponents* key) {
    int context = 0;
    if (cryptCreateContextEx(&context, algorithm, MODE_PKC, ARG_NO_PARAMETER) != STATUS_OK) return;
    ContextRecord* ctx = nullptr;
    if (resolveContext(context, STATUS_BAD_ARG1, &ctx) == STATUS_OK) (void)loadCurveKey(ctx, key);
    (void)cryptDestroyContext(context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16 || size == 0) return 0;
    const int algorithm = (data[0] & 1) != 0 ? ALGO_ED25519 : ALGO_X25519;
    for (bool privateKey : {false, true}) {
        auto* key = static_cast<WideComponents*>(std::calloc(1, sizeof(WideComponents)));
        if (key == nullptr) return 0;
        ByteStream s;
        if (openMemoryReadStream(&s, data + 1, static_cast<int>(size - 1)) == STREAM_OK) {
            const int status =
                privateKey ? readCurvePrivateKey(&s, static_cast<int>(size - 1), algorithm, key)
                           : readCurvePublicKey(&s, key);
            (void)detachStream(&s);
            if (status == STATUS_OK) load(algorithm, key);
        }
        std::free(key);
    }
    runKeysetRequests(data, size, KEYSET_CERTIFICATE);
    return 0;
}
