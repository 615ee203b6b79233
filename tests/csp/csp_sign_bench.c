/* The host's cost of one CryptSignHash (RSA-1024, SHA-1, PIN cached)
 * through Wine's CryptoAPI to the II provider on the virtual token, beside
 * the same signature by Wine's own RSA provider in the same run. A report,
 * never a timed test:
 *
 *   csp_sign_bench.exe <pin> [count]
 *
 * Prints per signature: the provider's total, Wine's RSA provider and the
 * ratio. The card's own time and the wire are inside the provider's total
 * (the virtual token runs on the same machine). */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>

#define PROV_NAME "Halvoring Pelltor CSP V1 For QEV"

static double Now(void) {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (double)c.QuadPart * 1000.0 / (double)f.QuadPart;
}

/* Milliseconds per signature of count SHA-1 signatures with key spec. */
static double Measure(HCRYPTPROV prov, DWORD spec, int count) {
    static const BYTE data[] = "benchmark data";
    BYTE sig[512];
    double start = Now();
    int i;
    for (i = 0; i < count; ++i) {
        HCRYPTHASH hash = 0;
        DWORD len = sizeof sig;
        if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) || !CryptHashData(hash, data, sizeof data - 1, 0) ||
            !CryptSignHashA(hash, spec, NULL, 0, sig, &len)) {
            printf("signature %d failed: 0x%08lx\n", i, (unsigned long)GetLastError());
            return -1.0;
        }
        CryptDestroyHash(hash);
    }
    return (Now() - start) / count;
}

int main(int argc, char** argv) {
    HCRYPTPROV ours = 0, wine = 0;
    HCRYPTKEY key = 0;
    int count = argc > 2 ? atoi(argv[2]) : 50;
    double t_ours, t_wine;
    if (argc < 2 || count <= 0) {
        printf("usage: csp_sign_bench <pin> [count]\n");
        return 2;
    }
    if (!CryptAcquireContextA(&ours, "VT-RSA", PROV_NAME, PROV_RSA_FULL, 0) ||
        !CryptSetProvParam(ours, PP_SIGNATURE_PIN, (const BYTE*)argv[1], 0)) {
        printf("the II provider: 0x%08lx\n", (unsigned long)GetLastError());
        return 1;
    }
    if (!CryptAcquireContextA(&wine, NULL, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !CryptGenKey(wine, AT_SIGNATURE, (1024u << 16), &key)) {
        printf("Wine's RSA provider: 0x%08lx\n", (unsigned long)GetLastError());
        return 1;
    }
    Measure(ours, AT_SIGNATURE, 3); /* warm-up: library, session, cache */
    Measure(wine, AT_SIGNATURE, 3);
    t_ours = Measure(ours, AT_SIGNATURE, count);
    t_wine = Measure(wine, AT_SIGNATURE, count);
    if (t_ours < 0 || t_wine < 0) {
        return 1;
    }
    printf("%d signatures RSA-1024 SHA-1 each\n", count);
    printf("  II provider (total, card and wire included): %8.3f ms\n", t_ours);
    printf("  Wine's RSA provider:                         %8.3f ms\n", t_wine);
    printf("  ratio:                                       %8.1f\n", t_ours / t_wine);
    CryptDestroyKey(key);
    CryptReleaseContext(wine, 0);
    CryptReleaseContext(ours, 0);
    return 0;
}
