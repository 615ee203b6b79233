/* A second process on one token for the provider's lock test: it opens the
 * container named on its command line through CryptoAPI and runs random
 * numbers and container enumerations against it, as fast as it can:
 *
 *   csp_entry_peer.exe <container> <rounds>
 *
 * Exit code 0 when every call succeeded, else the round that failed + 1. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>

#define PROV_NAME "Halvoring Pelltor CSP V1 For QEV"

int main(int argc, char** argv) {
    HCRYPTPROV prov = 0;
    int rounds, i;
    if (argc < 3) {
        return 100;
    }
    rounds = atoi(argv[2]);
    if (!CryptAcquireContextA(&prov, argv[1], PROV_NAME, PROV_RSA_FULL, 0)) {
        fprintf(stderr, "acquire: %08lX\n", (unsigned long)GetLastError());
        return 101;
    }
    for (i = 0; i < rounds; ++i) {
        BYTE buf[65];
        DWORD len = sizeof buf;
        if (!CryptGenRandom(prov, 64, buf) ||
            !CryptGetProvParam(prov, PP_ENUMCONTAINERS, buf, &len, CRYPT_FIRST)) {
            fprintf(stderr, "round %d: %08lX\n", i, (unsigned long)GetLastError());
            CryptReleaseContext(prov, 0);
            return i + 1;
        }
    }
    CryptReleaseContext(prov, 0);
    return 0;
}
