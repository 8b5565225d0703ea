// tools/demo_key.h: the RSA key of `tessera demo`. It is demonstration material, printed in
// the open by the demo itself; no other command uses it, and it protects nothing.
#pragma once

#include "tessera.h"

#include <cstring>
#include <memory>

namespace demo {

// n, e, d, p, q, u, d mod (p-1), d mod (q-1), big-endian hex, p > q as most tools write them.
inline constexpr const char* kRsaComponents[8] = {
    // n
    "a871f80ecb3ef49fdc4001bca7b28913f72c5aafac50d0e94c8861196b12df7ea0a31e6fc471c6b52076b5ae"
    "b14ecc3979dd45f145e766de88a22c1a16276827e11314bdea2fb482ce05641248f8030b926906d973b826b7"
    "a4fa5666b0888885e73d0c9a8975c0b62f4325333ce2f87b749ccad488aeab4fb04b9dab7661d245",
    // e
    "010001",
    // d
    "88a0d8d9f715bb8a27366bb2403bda602d6ef6a7e39731bcea6cfc85878a296a2695e8cc33852dee20c4e91d"
    "278888b25e1c92ecdf0c912e1399a738099c312846a4409689eeda4fe5fbfcb30c9630e3f65e93393a478788"
    "a3bf137cc457bc9eae36a6708058585d6f9434c6b5745653721a1242b01c2a6bfd87ba906db53a09",
    // p
    "d68d86198254c49d751707c26c9c653dcfbec08919a37c20e5975e929414f76f4bb9c1958c6a2c24d38eb2c2"
    "cb595b6b5e1203d77d955861d04b823c10be4db3",
    // q
    "c8fc3e057899158fcc2a355dbbdacba1668922524070060a6af0021b3680ae3174dfb4a9e5e571f658b3968d"
    "b688a44c19d42dafee33274c08cd2f2192661427",
    // u
    "8eceaf7aba90c52bdfe0fe0613969c8877306aca341db6824351672082ab2a47b30adfc32f2fd4611093070c"
    "84f4bd34e20bcfb865bc872fcccf184450b5925f",
    // e1
    "015e51b6a3f02a78dea050fa5a7afce2520ae36b7c7060804d3693f1d763f2d810e1946c81c2c39950881e77"
    "c398444f01009869ad716068ef4d2bfd7a15dca5",
    // e2
    "3c31afb19bc8dd784fc164724a4ce127d9b9c099b9cad344537ac666b8101a1b9dd1521e804813b5a0234937"
    "f02f4465b666a1b84b32eed60adcc8fcd907d189",
};

// The key as a new RSA context: both halves, or the public one.
inline int loadKey(bool publicOnly, int* context) {
    auto record = std::make_unique<PkcComponents>();
    std::memset(record.get(), 0, sizeof(PkcComponents));
    record->isPublicKey = publicOnly ? 1 : 0;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (int i = 0; i < (publicOnly ? 2 : 8); ++i) {
        const char* hex = kRsaComponents[i];
        const std::size_t n = std::strlen(hex) / 2;
        PkcComponent& c = record->components[i];
        for (std::size_t j = 0; j < n; ++j)
            c.value[j] =
                static_cast<unsigned char>(nibble(hex[2 * j]) * 16 + nibble(hex[2 * j + 1]));
        int bits = static_cast<int>(8 * n);
        for (int b = 7; b >= 0 && (c.value[0] >> b) == 0; --b) --bits;
        c.bitLength = bits;
    }
    int status = cryptCreateContextEx(context, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER);
    if (status == STATUS_OK) status = cryptLoadContext(*context, record.get(), 0);
    if (status != STATUS_OK && *context != 0) {
        (void)cryptDestroyContext(*context);
        *context = 0;
    }
    return status;
}

} // namespace demo
