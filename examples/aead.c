/* aead.c: seal a message with its header under AES-256-GCM, open it again, and see a changed
 * header refused.
 *
 * The nonce comes from the library (a fresh random one per message, counted per key); it travels
 * in clear with the header, the ciphertext and the tag. The header is authenticated, not
 * encrypted. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tessera.h>

#define CHECK(call)                                                                                \
    do {                                                                                           \
        int status_ = (call);                                                                      \
        if (status_ != STATUS_OK) {                                                                \
            fprintf(stderr, "%s:%d: %s: status %d\n", __FILE__, __LINE__, #call, status_);         \
            exit(1);                                                                               \
        }                                                                                          \
    } while (0)

static const char header[] = "to: bob; seq: 17";

int main(void) {
    char message[] = "Meet me at the usual place at ten.";
    const int length = (int)strlen(message);
    unsigned char nonce[12], tag[AEAD_TAG_MAX];
    int gcm, nonceLength, tagLength;

    CHECK(cryptAddRandom(NULL, -1)); /* seed the pool before the first nonce */
    CHECK(cryptCreateContextEx(&gcm, ALGO_AES_GCM, MODE_AEAD, ARG_NO_PARAMETER));
    CHECK(cryptGenerateContextEx(gcm, ARG_DEFAULT)); /* a 32-byte key: AES-256 */
    CHECK(cryptAeadSizes(gcm, &nonceLength, &tagLength));
    CHECK(cryptAeadNonce(gcm, nonce, nonceLength));

    AeadParameters p = {nonce, nonceLength, header, (int)strlen(header)};
    CHECK(cryptAeadSeal(gcm, &p, message, message, length, tag)); /* in place */

    /* A changed header (or nonce, ciphertext or tag) is refused, and the output holds zeros. */
    char copy[sizeof message];
    AeadParameters forged = p;
    forged.aad = "to: eve; seq: 17";
    if (cryptAeadOpen(gcm, &forged, message, copy, length, tag) != STATUS_BAD_SIGNATURE) {
        fprintf(stderr, "a changed header was accepted\n");
        return 1;
    }

    CHECK(cryptAeadOpen(gcm, &p, message, message, length, tag));
    printf("%.*s\n", length, message);
    cryptDestroyContext(gcm);
    return strcmp(message, "Meet me at the usual place at ten.") == 0 ? 0 : 1;
}
