/* The host's cost of one CryptSignHash (RSA-1024, SHA-1, PIN cached)
 * through Wine's CryptoAPI to the II provider on the virtual token, beside
 * the same signature by Wine's own RSA provider in the same run. A report,
 * never a timed test:
 *
 *   csp_sign_bench.exe <pin> [count]
 *   csp_sign_bench.exe <pin> first
 *
 * With VTOKEN_ADDR set (the virtual token's server), the provider's total
 * is split, per signature, into the card's own compute time and the wire
 * (the server's figures from its "stats" control, and the loopback round
 * trip measured here), and what is left is the host's:
 *
 *   host = total - card - wire
 *
 * where wire = requests x loopback + the server's own bookkeeping beyond
 * the card (persisting the card after each exchange), and loopback is the
 * round trip of a request measured here less the server's time for it.
 *
 * "first" is what an application's first signature in a new process costs
 * the card: acquire the key set, read its certificate, sign. The run prints
 * its process id, so the caller can pick its commands out of the server's
 * log. After its warm-up the benchmark runs it once more as a child, while
 * it holds the token itself: the new process then finds the token image in
 * the shared section instead of reading it from the card. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

/* ---- the virtual token's server: length-prefixed big-endian messages ---- */

static int SendAll(SOCKET s, const char* p, int n) {
    while (n > 0) {
        int r = send(s, p, n, 0);
        if (r <= 0) {
            return 0;
        }
        p += r;
        n -= r;
    }
    return 1;
}

/* Receives into buf (cap bytes) until at least n bytes are there; got
 * counts what is already in. Each receive takes as much as has come, as the
 * virtual token's HID shim does. */
static int RecvAtLeast(SOCKET s, char* buf, int cap, int* got, int n) {
    while (*got < n) {
        int r = recv(s, buf + *got, cap - *got, 0);
        if (r <= 0) {
            return 0;
        }
        *got += r;
    }
    return 1;
}

/* One request (opcode, body); the response's text after its status into
 * out (NUL-terminated, cut at cap - 1). Returns 1 on success. */
static int Exchange(SOCKET s, unsigned char op, const char* body, char* out, int cap) {
    char msg[256], in[4100];
    int len = (int)strlen(body) + 1, n, got = 0;
    if (len + 4 > (int)sizeof msg) {
        return 0;
    }
    msg[0] = (char)(len >> 24);
    msg[1] = (char)(len >> 16);
    msg[2] = (char)(len >> 8);
    msg[3] = (char)len;
    msg[4] = (char)op;
    memcpy(msg + 5, body, (size_t)len - 1);
    if (!SendAll(s, msg, len + 4) || !RecvAtLeast(s, in, sizeof in, &got, 4)) {
        return 0;
    }
    n = (int)((unsigned)(unsigned char)in[0] << 24 | (unsigned)(unsigned char)in[1] << 16 |
              (unsigned)(unsigned char)in[2] << 8 | (unsigned)(unsigned char)in[3]);
    if (n < 4 || n > (int)sizeof in - 4 || !RecvAtLeast(s, in, sizeof in, &got, 4 + n)) {
        return 0;
    }
    if (out != NULL && cap > 0) {
        int text = n - 4 < cap - 1 ? n - 4 : cap - 1;
        memcpy(out, in + 8, (size_t)text);
        out[text] = 0;
    }
    return 1;
}

/* Connects to VTOKEN_ADDR ("127.0.0.1:port"); INVALID_SOCKET if unset. */
static SOCKET Connect(void) {
    char addr[64], *colon;
    struct sockaddr_in sa;
    SOCKET s;
    int one = 1;
    DWORD n = GetEnvironmentVariableA("VTOKEN_ADDR", addr, sizeof addr);
    if (n == 0 || n >= sizeof addr || (colon = strrchr(addr, ':')) == NULL) {
        return INVALID_SOCKET;
    }
    *colon = 0;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((u_short)atoi(colon + 1));
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        return INVALID_SOCKET;
    }
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return s;
    }
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
    if (connect(s, (struct sockaddr*)&sa, sizeof sa) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

typedef struct Stats {
    double requests, exchanges, card_us, serve_us, bytes_out, bytes_in;
} Stats;

static int ReadStats(SOCKET s, Stats* st) {
    char text[256];
    unsigned long long r = 0, e = 0, c = 0, v = 0, o = 0, i = 0;
    if (!Exchange(s, 0x10, "stats", text, sizeof text) ||
        sscanf(text, "requests %llu exchanges %llu card_us %llu serve_us %llu bytes_out %llu bytes_in %llu", &r, &e,
               &c, &v, &o, &i) != 6) {
        return 0;
    }
    st->requests = (double)r;
    st->exchanges = (double)e;
    st->card_us = (double)c;
    st->serve_us = (double)v;
    st->bytes_out = (double)o;
    st->bytes_in = (double)i;
    return 1;
}

/* Milliseconds of one loopback round trip: the median of rounds of a
 * request the server answers without the card (the device list). */
static double RoundTrip(SOCKET s) {
    double best[9];
    int i, j;
    for (i = 0; i < 9; ++i) {
        double start = Now();
        for (j = 0; j < 20; ++j) {
            if (!Exchange(s, 0x02, "", NULL, 0)) {
                return -1.0;
            }
        }
        best[i] = (Now() - start) / 20;
    }
    for (i = 1; i < 9; ++i) {
        for (j = i; j > 0 && best[j - 1] > best[j]; --j) {
            double t = best[j];
            best[j] = best[j - 1];
            best[j - 1] = t;
        }
    }
    return best[4];
}

/* One application's first signature in this process: acquire, the
 * signature key's certificate, the PIN, one signature. */
static int FirstSignature(const char* pin) {
    static const BYTE data[] = "benchmark data";
    BYTE sig[512], *cert = NULL;
    DWORD len = sizeof sig, certLen = 0;
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    WSADATA wsa;
    SOCKET server = INVALID_SOCKET;
    Stats before, after;
    int have_stats = 0, ok;
    double start, ms;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) == 0) {
        server = Connect();
    }
    have_stats = server != INVALID_SOCKET && ReadStats(server, &before);
    start = Now();
    ok = CryptAcquireContextA(&prov, "VT-RSA", PROV_NAME, PROV_RSA_FULL, 0) &&
         CryptGetUserKey(prov, AT_SIGNATURE, &key) && CryptGetKeyParam(key, KP_CERTIFICATE, NULL, &certLen, 0) &&
         (cert = (BYTE*)malloc(certLen)) != NULL && CryptGetKeyParam(key, KP_CERTIFICATE, cert, &certLen, 0) &&
         CryptSetProvParam(prov, PP_SIGNATURE_PIN, (const BYTE*)pin, 0) &&
         CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) && CryptHashData(hash, data, sizeof data - 1, 0) &&
         CryptSignHashA(hash, AT_SIGNATURE, NULL, 0, sig, &len);
    ms = Now() - start;
    if (!ok) {
        printf("first signature failed: 0x%08lx\n", (unsigned long)GetLastError());
    }
    have_stats = have_stats && ReadStats(server, &after);
    printf("  process %lu: %.1f ms, certificate %lu bytes, signature %lu bytes\n", GetCurrentProcessId(), ms,
           (unsigned long)certLen, (unsigned long)len);
    if (have_stats) {
        printf("    %.0f exchanges with the card (%.0f requests), %.0f bytes to the card, %.0f from it\n",
               after.exchanges - before.exchanges, after.requests - before.requests, after.bytes_out - before.bytes_out,
               after.bytes_in - before.bytes_in);
    }
    free(cert);
    if (hash != 0) {
        CryptDestroyHash(hash);
    }
    if (key != 0) {
        CryptDestroyKey(key);
    }
    if (prov != 0) {
        CryptReleaseContext(prov, 0);
    }
    if (server != INVALID_SOCKET) {
        closesocket(server);
    }
    WSACleanup();
    return ok ? 0 : 1;
}

/* Runs this program again with "<pin> first" and waits for it. */
static int FirstSignatureChild(const char* pin) {
    char self[MAX_PATH], cmd[MAX_PATH + 128];
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    DWORD code = 1;
    DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
    if (n == 0 || n >= sizeof self || strlen(pin) > 64) {
        return 1;
    }
    snprintf(cmd, sizeof cmd, "\"%s\" %s first", self, pin);
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    fflush(stdout);
    if (!CreateProcessA(self, cmd, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        printf("  the child did not start: 0x%08lx\n", (unsigned long)GetLastError());
        return 1;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return (int)code;
}

int main(int argc, char** argv) {
    HCRYPTPROV ours = 0, wine = 0;
    HCRYPTKEY key = 0;
    int count;
    double t_ours, t_wine, rtt = -1.0, rtt_raw = -1.0, rtt_served = 0.0;
    WSADATA wsa;
    SOCKET server = INVALID_SOCKET;
    Stats before, after;
    int have_stats = 0;
    if (argc > 2 && strcmp(argv[2], "first") == 0) {
        return FirstSignature(argv[1]);
    }
    count = argc > 2 ? atoi(argv[2]) : 50;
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
    if (WSAStartup(MAKEWORD(2, 2), &wsa) == 0) {
        server = Connect();
    }
    Measure(ours, AT_SIGNATURE, 3); /* warm-up: library, session, cache */
    Measure(wine, AT_SIGNATURE, 3);
    printf("first signature in a new process, another process holding the token:\n");
    FirstSignatureChild(argv[1]);
    have_stats = server != INVALID_SOCKET && ReadStats(server, &before);
    t_ours = Measure(ours, AT_SIGNATURE, count);
    have_stats = have_stats && ReadStats(server, &after);
    if (have_stats) {
        /* The loopback right after the signatures, while the machine runs
         * as it did for them (measured before the warm-up it came out three
         * to four times slower, more than the signatures' own requests
         * took): the round trip of a request that the server answers
         * without the card, less the server's time for it. */
        Stats a, b;
        have_stats = ReadStats(server, &a) && (rtt_raw = RoundTrip(server)) >= 0 && ReadStats(server, &b) &&
                     b.requests > a.requests;
        if (have_stats) {
            rtt_served = (b.serve_us - a.serve_us) / 1000.0 / (b.requests - a.requests);
            rtt = rtt_raw > rtt_served ? rtt_raw - rtt_served : 0.0;
        }
    }
    t_wine = Measure(wine, AT_SIGNATURE, count);
    if (t_ours < 0 || t_wine < 0) {
        return 1;
    }
    printf("%d signatures RSA-1024 SHA-1 each, per signature:\n", count);
    printf("  II provider, total:                      %8.3f ms\n", t_ours);
    if (have_stats) {
        double requests = (after.requests - before.requests) / count;
        double exchanges = (after.exchanges - before.exchanges) / count;
        double card = (after.card_us - before.card_us) / 1000.0 / count;
        double serve = (after.serve_us - before.serve_us) / 1000.0 / count;
        double wire = requests * rtt + (serve > card ? serve - card : 0.0);
        double host = t_ours - card - wire;
        printf("    card (the virtual token's compute):    %8.3f ms\n", card);
        printf("    loopback: round trip %.3f ms less the server's %.3f ms\n", rtt_raw, rtt_served);
        printf("    wire (%5.1f requests x %.3f ms loopback, server %.3f ms): %8.3f ms\n", requests, rtt,
               serve > card ? serve - card : 0.0, wire);
        printf("    host = total - card - wire:            %8.3f ms\n", host);
        printf("    exchanges with the card:               %8.1f\n", exchanges);
        printf("  Wine's RSA provider:                     %8.3f ms\n", t_wine);
        printf("  host / Wine's RSA provider:              %8.1f\n", host / t_wine);
    } else {
        printf("  (no split: VTOKEN_ADDR unset or the server gave no figures)\n");
        printf("  Wine's RSA provider:                     %8.3f ms\n", t_wine);
        printf("  total / Wine's RSA provider:             %8.1f\n", t_ours / t_wine);
    }
    if (server != INVALID_SOCKET) {
        closesocket(server);
    }
    WSACleanup();
    CryptDestroyKey(key);
    CryptReleaseContext(wine, 0);
    CryptReleaseContext(ours, 0);
    return 0;
}
