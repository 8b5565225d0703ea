/* rsa_wrap.c: wrap a session key for an RSA recipient and unwrap it with the recipient's key.
 *
 * usage: rsa_wrap PUBRING SECRING NAME PASSPHRASE
 * The sender reads the recipient's public key from a public keyring by name; the recipient finds
 * the private key in a secret keyring by the key identifier the object names, and opens it with
 * the pass phrase. */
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

/* Reads one key from a keyring file; passPhrase ARG_NONE_STRING asks for the public key. */
static int readKey(const char* path, const char* name, const char* passPhrase) {
    int keyset, key;
    CHECK(cryptExtKeysetOpen(&keyset, path, KEYSET_KEYRING));
    CHECK(cryptGetKeyEx(keyset, &key, name, passPhrase));
    CHECK(cryptKeysetClose(keyset)); /* the key's context outlives the keyset */
    return key;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: rsa_wrap PUBRING SECRING NAME PASSPHRASE\n");
        return 2;
    }
    /* Sender: a fresh triple-DES key, wrapped under the recipient's public key. */
    int recipient = readKey(argv[1], argv[3], ARG_NONE_STRING);
    int session;
    CHECK(cryptCreateContextEx(&session, ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER));
    CHECK(cryptGenerateContextEx(session, ARG_DEFAULT));
    int length;
    CHECK(cryptExportKey(NULL, &length, recipient, session));
    unsigned char* object = malloc((size_t)length);
    if (object == NULL) return 1;
    CHECK(cryptExportKey(object, &length, recipient, session));
    printf("key exchange object: %d bytes\n", length);

    static const char text[] = "sixteen byte msg"; /* CBC: whole 8-byte blocks */
    unsigned char block[16], sent[16];
    memcpy(block, text, sizeof block);
    memcpy(sent, block, sizeof block);
    CHECK(cryptEncrypt(session, sent, (int)sizeof sent)); /* generates the IV */
    unsigned char iv[8];
    CHECK(cryptRetrieveIV(session, iv));

    /* Recipient: the object names the key it needs; find that key and unwrap. */
    int secring, privateKey;
    CHECK(cryptExtKeysetOpen(&secring, argv[2], KEYSET_KEYRING));
    CHECK(cryptGetKeyFromObjectBounded(secring, &privateKey, object, length, argv[4]));
    CHECK(cryptKeysetClose(secring));
    char label[128];
    int bits;
    CHECK(cryptQueryKeyDetails(privateKey, &bits, label, (int)sizeof label));
    printf("the object is for %s (%d-bit RSA)\n", label, bits);
    int unwrapped;
    CHECK(cryptImportKeyBounded(object, length, privateKey, &unwrapped));
    CHECK(cryptLoadIV(unwrapped, iv, (int)sizeof iv));
    CHECK(cryptDecrypt(unwrapped, sent, (int)sizeof sent));
    if (memcmp(sent, block, sizeof block) != 0) {
        fprintf(stderr, "the unwrapped key does not decrypt the data\n");
        return 1;
    }
    printf("unwrapped the session key and decrypted: %.16s\n", (const char*)sent);

    /* The public half alone cannot unwrap. */
    int refused = 0;
    if (cryptImportKeyBounded(object, length, recipient, &refused) != STATUS_BAD_ARG3) {
        fprintf(stderr, "a public key was accepted for unwrapping\n");
        return 1;
    }
    CHECK(cryptDestroyContext(unwrapped));
    CHECK(cryptDestroyContext(privateKey));
    CHECK(cryptDestroyContext(session));
    CHECK(cryptDestroyContext(recipient));
    free(object);
    return 0;
}
