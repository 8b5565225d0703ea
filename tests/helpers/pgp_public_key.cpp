// tests/helpers/pgp_public_key.cpp: the OpenPGP public key (key packet, user ID, self-signature)
// of a private-key file's first key, for gpg to import in the signature tests.
// usage: tessera_pgp_public_key KEYFILE CREATED USERID > KEY.pgp
#include "envelope/openpgp_sig.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: tessera_pgp_public_key KEYFILE CREATED USERID\n", stderr);
        return 2;
    }
    (void)cryptInit(); // the library initialises itself at load
    int keyset = 0, key = 0;
    int status = cryptExtKeysetOpen(&keyset, argv[1], KEYSET_CERTIFICATE);
    if (status == STATUS_OK) status = cryptGetKeyEx(keyset, &key, KEYSET_GET_FIRST, nullptr);
    pgp::Bytes out;
    if (status == STATUS_OK)
        status = pgp::certifiedPublicKey(key, std::strtoll(argv[2], nullptr, 10), argv[3], &out);
    if (status != STATUS_OK) {
        std::fprintf(stderr, "tessera_pgp_public_key: %s\n", cryptStatusText(status));
        return 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    (void)cryptDestroyContext(key);
    (void)cryptKeysetClose(keyset);
    (void)cryptEnd();
    return 0;
}
