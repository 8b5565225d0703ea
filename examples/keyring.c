/* keyring.c: list the keys of a keyring file and look one up by name.
 *
 * usage: keyring KEYRING NAME */
#include <stdio.h>
#include <string.h>
#include <tessera.h>

#define MAX_KEYS 64

static void printKeyId(const QueryInfo* info) {
    for (int i = 0; i < info->keyIdLength; i++) printf("%02X", info->keyId[i]);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: keyring KEYRING NAME\n");
        return 2;
    }
    int keyset;
    int status = cryptExtKeysetOpen(&keyset, argv[1], KEYSET_KEYRING);
    if (status != STATUS_OK) {
        fprintf(stderr, "%s: cannot open as a keyring (status %d)\n", argv[1], status);
        return 2;
    }
    /* Walk the file: the first key, then each next one until none is left. Keys of kinds the
       library does not use (DSA, ElGamal, elliptic-curve OpenPGP keys) are entries of their own,
       answered with STATUS_UNSUPPORTED_KEY: pass over them. */
    static QueryInfo listed[MAX_KEYS];
    int count = 0, key;
    const char* request = KEYSET_GET_FIRST;
    while (count < MAX_KEYS &&
           ((status = cryptGetKeyEx(keyset, &key, request, ARG_NONE_STRING)) == STATUS_OK ||
            status == STATUS_UNSUPPORTED_KEY)) {
        if (status == STATUS_UNSUPPORTED_KEY) {
            request = KEYSET_GET_NEXT;
            continue;
        }
        char userId[256];
        int bits;
        if (cryptQueryContext(key, &listed[count]) == STATUS_OK &&
            cryptQueryKeyDetails(key, &bits, userId, (int)sizeof userId) == STATUS_OK) {
            printf("%s %4d ", listed[count].algorithmName, bits);
            printKeyId(&listed[count]);
            printf(" %s\n", userId);
            count++;
        }
        (void)cryptDestroyContext(key);
        request = KEYSET_GET_NEXT;
    }
    (void)cryptKeysetClose(keyset);
    if (status != STATUS_NOT_FOUND || count == 0) {
        fprintf(stderr, "listing ended with status %d after %d keys\n", status, count);
        return 1;
    }

    /* By name: the first key whose user ID contains the name, in any letter case. Requests go
     * forward through the file, so a fresh keyset searches from the start. */
    status = cryptExtKeysetOpen(&keyset, argv[1], KEYSET_KEYRING);
    if (status == STATUS_OK) status = cryptGetKeyEx(keyset, &key, argv[2], ARG_NONE_STRING);
    if (status != STATUS_OK) {
        fprintf(stderr, "no key for \"%s\" (status %d)\n", argv[2], status);
        return 1;
    }
    QueryInfo found;
    status = cryptQueryContext(key, &found);
    (void)cryptDestroyContext(key);
    (void)cryptKeysetClose(keyset);
    if (status != STATUS_OK) return 1;
    printf("\"%s\": key identifier ", argv[2]);
    printKeyId(&found);
    printf("\n");
    for (int i = 0; i < count; i++)
        if (listed[i].keyIdLength == found.keyIdLength &&
            memcmp(listed[i].keyId, found.keyId, (size_t)found.keyIdLength) == 0)
            return 0;
    fprintf(stderr, "the key found by name was not in the listing\n");
    return 1;
}
