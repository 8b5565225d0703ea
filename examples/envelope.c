/* envelope.c: encrypt a stream in format 3 for an X25519 recipient, pushing the input in pieces
 * and pulling the output, then decrypt it with the identity; a changed byte is refused, and the
 * result names the chunk and the cause.
 *
 * Decryption gives out a chunk only once it has verified, so what a failed stream released is
 * exactly the chunks before the damage. */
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

#define SIZE 200000 /* three chunks of 64 KiB and a short one */

/* Pushes in pieces of 5000 bytes, pulling after each; the stream's status. */
static int run(int envelope, const unsigned char* in, int length, unsigned char* out, int room,
               int* written) {
    int status = STATUS_OK, at = 0, copied = 0;
    *written = 0;
    while (status == STATUS_OK && at < length) {
        const int n = length - at < 5000 ? length - at : 5000;
        status = cryptEnvelopePush(envelope, in + at, n);
        at += n;
        do {
            CHECK(cryptEnvelopePull(envelope, out + *written, room - *written, &copied));
            *written += copied;
        } while (copied > 0);
    }
    if (status == STATUS_OK) status = cryptEnvelopeFinish(envelope);
    do {
        CHECK(cryptEnvelopePull(envelope, out + *written, room - *written, &copied));
        *written += copied;
    } while (copied > 0);
    return status;
}

int main(void) {
    static unsigned char plain[SIZE], file[SIZE + 4096], back[SIZE];
    char identity[AGE_IDENTITY_SIZE], recipient[AGE_RECIPIENT_SIZE];
    int enc, dec, fileLength, backLength, i;
    EnvelopeResult result;

    for (i = 0; i < SIZE; i++) plain[i] = (unsigned char)(i * 7);
    CHECK(cryptAgeGenerateIdentity(identity, sizeof identity, recipient, sizeof recipient));

    CHECK(cryptEnvelopeCreate(&enc, ENVELOPE_ENCRYPT, ENVELOPE_FORMAT_3));
    CHECK(cryptEnvelopeAddRecipient(enc, recipient));
    CHECK(run(enc, plain, SIZE, file, (int)sizeof file, &fileLength));
    CHECK(cryptEnvelopeDestroy(enc));

    CHECK(cryptEnvelopeCreate(&dec, ENVELOPE_DECRYPT, ARG_DEFAULT));
    CHECK(cryptEnvelopeAddIdentity(dec, identity));
    CHECK(run(dec, file, fileLength, back, SIZE, &backLength));
    CHECK(cryptEnvelopeDestroy(dec));
    if (backLength != SIZE || memcmp(back, plain, SIZE) != 0) {
        fprintf(stderr, "the round trip changed the data\n");
        return 1;
    }
    printf("%d bytes in, %d bytes of format 3, %d bytes out\n", SIZE, fileLength, backLength);

    file[fileLength - 70000] ^= 1; /* a byte of chunk 1 */
    CHECK(cryptEnvelopeCreate(&dec, ENVELOPE_DECRYPT, ARG_DEFAULT));
    CHECK(cryptEnvelopeAddIdentity(dec, identity));
    if (run(dec, file, fileLength, back, SIZE, &backLength) != STATUS_BAD_SIGNATURE) {
        fprintf(stderr, "a changed file was not refused\n");
        return 1;
    }
    CHECK(cryptEnvelopeGetResult(dec, &result));
    CHECK(cryptEnvelopeDestroy(dec));
    printf("refused at chunk %lld (cause %d, %d bytes released): %s\n", result.chunk, result.cause,
           backLength, result.message);
    return 0;
}
