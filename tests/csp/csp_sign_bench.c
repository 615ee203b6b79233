/* The host's cost of one CryptSignHash (RSA-1024, SHA-1, PIN cached)
 * through Wine's CryptoAPI to the II provider on the virtual token, beside
 * the same signature by Wine's own RSA provider in the same run. A report,
 * never a timed test:
 *
 *   csp_sign_bench.exe <pin> [count]
 *   csp_sign_bench.exe <pin> first
 *
 * The provider's total per signature is split where it is spent: in the
 * virtual token's HID shim, which the provider's test flavour counts for
 * the calling thread (requests and their time, read here in-process
 * through its export VantrelShimThreadExchanges), and outside it, the
 * host's part, taken signature by signature and given as the median of a
 * round's signatures, as Wine's provider's time is:
 *
 *   host = a signature's time - its time in the shim's requests
 *
 * and, with VTOKEN_ADDR set (the virtual token's server), the exchanges'
 * time is split again into the card's own compute time (the server's
 * "stats" control) and the rest, the wire: the loopback, Wine's socket
 * calls and the server's bookkeeping (persisting the card after each
 * exchange). Both terms of the host's part are read on the same thread
 * around the same calls, so no estimate enters it.
 *
 * "first" is what an application's first signature in a new process costs:
 * acquire the key set (the provider's load and the token's connection),
 * read its certificate, give the PIN, sign. It starts this program twice
 * more: once without any provider (the same start, socket and exit: what a
 * process costs Wine), then for the signature, which prints its process id
 * (so the caller can pick its commands out of the server's log) and each
 * step's time and card exchanges. After its warm-up the benchmark does the
 * same while it holds the token itself: the new process then finds the
 * token image in the shared section instead of reading it from the card.
 *
 * Each step is bracketed by marks that Wine's server trace shows (the open
 * of an event that does not exist, named "csp_sign_bench mark <step>
 * begin|end"), so that a traced run can count the server requests of each
 * step (scripts/bench-trace.awk); the marks lie outside the timed spans. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <stddef.h>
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

/* A point of the run that Wine's server trace shows: one request, the open
 * of an event of that name, which does not exist. */
static void Mark(const char* step, const char* edge) {
    char name[96];
    HANDLE h;
    snprintf(name, sizeof name, "csp_sign_bench mark %s %s", step, edge);
    h = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (h != NULL) {
        CloseHandle(h);
    }
}

/* The provider's test flavour's count of the calling thread's requests to
 * the virtual token's server and their milliseconds. */
typedef void (*ShimExchanges)(unsigned long long* requests, double* ms);

static ShimExchanges FindShimExchanges(void) {
    HMODULE lib = GetModuleHandleA(sizeof(void*) == 8 ? "Vantrel_64_shim.dll" : "Vantrel_shim.dll");
    return lib != NULL ? (ShimExchanges)(void*)GetProcAddress(lib, "VantrelShimThreadExchanges") : NULL;
}

/* Milliseconds per signature of count SHA-1 signatures with key spec.
 * each, when not null, gets each signature's milliseconds, less its time in
 * the shim's requests when shim is not null: one figure per signature, so
 * that a burst of load elsewhere moves a few of them, not their median. */
static double Measure(HCRYPTPROV prov, DWORD spec, int count, ShimExchanges shim, double* each) {
    static const BYTE data[] = "benchmark data";
    BYTE sig[512];
    double start = Now();
    int i;
    for (i = 0; i < count; ++i) {
        HCRYPTHASH hash = 0;
        DWORD len = sizeof sig;
        double t0 = Now(), in0 = 0.0, in1 = 0.0;
        if (shim != NULL) {
            shim(NULL, &in0);
        }
        if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) || !CryptHashData(hash, data, sizeof data - 1, 0) ||
            !CryptSignHashA(hash, spec, NULL, 0, sig, &len)) {
            printf("signature %d failed: 0x%08lx\n", i, (unsigned long)GetLastError());
            return -1.0;
        }
        CryptDestroyHash(hash);
        if (shim != NULL) {
            shim(NULL, &in1);
        }
        if (each != NULL) {
            each[i] = Now() - t0 - (in1 - in0);
        }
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

/* The card's counters around each step of a process; no figures when the
 * server is not reachable. */
typedef struct Steps {
    SOCKET server;
    int have;
    Stats last;
} Steps;

static void StepsOpen(Steps* st) {
    WSADATA wsa;
    st->server = INVALID_SOCKET;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) == 0) {
        st->server = Connect();
    }
    st->have = st->server != INVALID_SOCKET && ReadStats(st->server, &st->last);
}

/* The exchanges and the card's milliseconds since the last call; -1
 * without figures. */
static double StepExchanges(Steps* st, double* card_ms) {
    Stats now;
    double n;
    *card_ms = -1.0;
    if (!st->have || !ReadStats(st->server, &now)) {
        st->have = 0;
        return -1.0;
    }
    n = now.exchanges - st->last.exchanges;
    *card_ms = (now.card_us - st->last.card_us) / 1000.0;
    st->last = now;
    return n;
}

static void StepsClose(Steps* st) {
    if (st->server != INVALID_SOCKET) {
        closesocket(st->server);
    }
    WSACleanup();
}

/* Milliseconds since the counter value the parent took before starting
 * this process (its command line's last argument). */
static double SinceStart(const char* t0) {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (double)(c.QuadPart - _strtoi64(t0, NULL, 10)) * 1000.0 / (double)f.QuadPart;
}

/* The same process as the signature's below without the provider: its
 * start, its socket to the server and its end. */
static int NoProvider(const char* t0) {
    Steps st;
    double start = SinceStart(t0), start_card;
    Mark("main", "begin");
    StepsOpen(&st);
    StepExchanges(&st, &start_card);
    StepsClose(&st);
    Mark("main", "end");
    printf("    the same program without the provider: start %.1f ms\n", start);
    return 0;
}

typedef struct Step {
    const char* name;
    double ms;
    double exchanges;
    double card_ms;
} Step;

/* One application's first signature in this process: acquire, the
 * signature key's certificate, the PIN, one signature, release; each step
 * timed, with its card exchanges. */
static int FirstSignature(const char* pin, const char* t0) {
    static const BYTE data[] = "benchmark data";
    BYTE sig[512], *cert = NULL;
    DWORD len = sizeof sig, certLen = 0;
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    Steps st;
    Stats before;
    Step steps[5] = {{"acquire (provider load and token connection)", 0, 0, 0}, {"certificate", 0, 0, 0},
                     {"PIN", 0, 0, 0}, {"signature", 0, 0, 0}, {"release", 0, 0, 0}};
    int ok, i, have_stats;
    double start = SinceStart(t0), t, total = 0.0;
    Mark("main", "begin");
    StepsOpen(&st);
    have_stats = st.have;
    before = st.last;
    Mark(steps[0].name, "begin");
    t = Now();
    ok = CryptAcquireContextA(&prov, "VT-RSA", PROV_NAME, PROV_RSA_FULL, 0);
    steps[0].ms = Now() - t;
    Mark(steps[0].name, "end");
    steps[0].exchanges = StepExchanges(&st, &steps[0].card_ms);
    Mark(steps[1].name, "begin");
    t = Now();
    ok = ok && CryptGetUserKey(prov, AT_SIGNATURE, &key) && CryptGetKeyParam(key, KP_CERTIFICATE, NULL, &certLen, 0) &&
         (cert = (BYTE*)malloc(certLen)) != NULL && CryptGetKeyParam(key, KP_CERTIFICATE, cert, &certLen, 0);
    steps[1].ms = Now() - t;
    Mark(steps[1].name, "end");
    steps[1].exchanges = StepExchanges(&st, &steps[1].card_ms);
    Mark(steps[2].name, "begin");
    t = Now();
    ok = ok && CryptSetProvParam(prov, PP_SIGNATURE_PIN, (const BYTE*)pin, 0);
    steps[2].ms = Now() - t;
    Mark(steps[2].name, "end");
    steps[2].exchanges = StepExchanges(&st, &steps[2].card_ms);
    Mark(steps[3].name, "begin");
    t = Now();
    ok = ok && CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) && CryptHashData(hash, data, sizeof data - 1, 0) &&
         CryptSignHashA(hash, AT_SIGNATURE, NULL, 0, sig, &len);
    steps[3].ms = Now() - t;
    Mark(steps[3].name, "end");
    steps[3].exchanges = StepExchanges(&st, &steps[3].card_ms);
    if (!ok) {
        printf("first signature failed: 0x%08lx\n", (unsigned long)GetLastError());
    }
    Mark(steps[4].name, "begin");
    t = Now();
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
    steps[4].ms = Now() - t;
    Mark(steps[4].name, "end");
    steps[4].exchanges = StepExchanges(&st, &steps[4].card_ms);
    for (i = 0; i < 4; ++i) {
        total += steps[i].ms;
    }
    printf("  process %lu: %.1f ms, certificate %lu bytes, signature %lu bytes\n", GetCurrentProcessId(), total,
           (unsigned long)certLen, (unsigned long)len);
    if (have_stats && st.have) {
        printf("    %.0f exchanges with the card (%.0f requests), %.0f bytes to the card, %.0f from it\n",
               st.last.exchanges - before.exchanges, st.last.requests - before.requests,
               st.last.bytes_out - before.bytes_out, st.last.bytes_in - before.bytes_in);
    }
    printf("    start %.1f ms\n", start);
    for (i = 0; i < 5; ++i) {
        if (steps[i].exchanges >= 0) {
            printf("    %s %.1f ms, %.0f exchanges, the card %.1f ms\n", steps[i].name, steps[i].ms,
                   steps[i].exchanges, steps[i].card_ms);
        } else {
            printf("    %s %.1f ms\n", steps[i].name, steps[i].ms);
        }
    }
    StepsClose(&st);
    Mark("main", "end");
    return ok ? 0 : 1;
}

/* Runs this program again with "<pin> <mode> <counter now>" and waits for
 * it; *ms gets the time from just before its start to its end. */
static int RunChild(const char* pin, const char* mode, double* ms) {
    char self[MAX_PATH], cmd[MAX_PATH + 160];
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    LARGE_INTEGER c;
    DWORD code = 1;
    double t;
    DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
    *ms = 0.0;
    if (n == 0 || n >= sizeof self || strlen(pin) > 64) {
        return 1;
    }
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    fflush(stdout);
    t = Now();
    QueryPerformanceCounter(&c);
    snprintf(cmd, sizeof cmd, "\"%s\" %s %s %lld", self, pin, mode, (long long)c.QuadPart);
    if (!CreateProcessA(self, cmd, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        printf("  the child did not start: 0x%08lx\n", (unsigned long)GetLastError());
        return 1;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    *ms = Now() - t;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return (int)code;
}

/* The first signature in a new process beside the same program without
 * the provider, each process timed from its start to its end. */
static int FirstSignatureChild(const char* pin) {
    double base = 0.0, whole = 0.0;
    int rc;
    RunChild(pin, "no-provider", &base);
    rc = RunChild(pin, "sign-once", &whole);
    printf("    the whole process, start to end: %.1f ms; without the provider: %.1f ms\n", whole, base);
    return rc;
}

/* Rounds of the steady benchmark, the two providers taking turns: the
 * figures printed are the rounds' medians, so a burst of load elsewhere on
 * the machine moves one round, not the result. */
#define ROUNDS 7

typedef struct Round {
    double total, shim, card, wire, host, wine, ratio, requests, exchanges;
} Round;

static int ByValue(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : (x > y ? 1 : 0);
}

/* The median of n values (sorted in place). */
static double MedianOf(double* v, int n) {
    qsort(v, (size_t)n, sizeof v[0], ByValue);
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* Median, least and greatest of one field over the rounds. */
static double Median(const Round* rounds, size_t offset, double* lo, double* hi) {
    double v[ROUNDS];
    int i;
    for (i = 0; i < ROUNDS; ++i) {
        v[i] = *(const double*)((const char*)&rounds[i] + offset);
    }
    qsort(v, ROUNDS, sizeof v[0], ByValue);
    *lo = v[0];
    *hi = v[ROUNDS - 1];
    return v[ROUNDS / 2];
}

static void PrintMedian(const char* label, const Round* rounds, size_t offset, const char* unit) {
    double lo, hi, m = Median(rounds, offset, &lo, &hi);
    printf("  %-40s %8.3f%s (%.3f-%.3f)\n", label, m, unit, lo, hi);
}

int main(int argc, char** argv) {
    HCRYPTPROV ours = 0, wine = 0;
    HCRYPTKEY key = 0;
    int count, r, have_stats = 1;
    WSADATA wsa;
    SOCKET server = INVALID_SOCKET;
    Round rounds[ROUNDS];
    ShimExchanges shim;
    double *host_each, *wine_each;
    char total_marked[32];
    if (argc > 2 && strcmp(argv[2], "first") == 0) {
        return FirstSignatureChild(argv[1]);
    }
    if (argc > 3 && strcmp(argv[2], "sign-once") == 0) {
        return FirstSignature(argv[1], argv[3]);
    }
    if (argc > 3 && strcmp(argv[2], "no-provider") == 0) {
        return NoProvider(argv[3]);
    }
    count = argc > 2 ? atoi(argv[2]) : 50;
    if (argc < 2 || count <= 0) {
        printf("usage: csp_sign_bench <pin> [count | first]\n");
        return 2;
    }
    Mark("acquire (provider load and token connection)", "begin");
    if (!CryptAcquireContextA(&ours, "VT-RSA", PROV_NAME, PROV_RSA_FULL, 0) ||
        !CryptSetProvParam(ours, PP_SIGNATURE_PIN, (const BYTE*)argv[1], 0)) {
        printf("the II provider: 0x%08lx\n", (unsigned long)GetLastError());
        return 1;
    }
    Mark("acquire (provider load and token connection)", "end");
    if (!CryptAcquireContextA(&wine, NULL, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !CryptGenKey(wine, AT_SIGNATURE, (1024u << 16), &key)) {
        printf("Wine's RSA provider: 0x%08lx\n", (unsigned long)GetLastError());
        return 1;
    }
    if (WSAStartup(MAKEWORD(2, 2), &wsa) == 0) {
        server = Connect();
    }
    have_stats = server != INVALID_SOCKET;
    shim = FindShimExchanges();
    host_each = (double*)malloc((size_t)count * sizeof(double));
    wine_each = (double*)malloc((size_t)count * sizeof(double));
    if (host_each == NULL || wine_each == NULL) {
        return 1;
    }
    Measure(ours, AT_SIGNATURE, 3, NULL, NULL); /* warm-up: library, session, cache */
    Measure(wine, AT_SIGNATURE, 3, NULL, NULL);
    printf("first signature in a new process, another process holding the token:\n");
    FirstSignatureChild(argv[1]);
    memset(rounds, 0, sizeof rounds);
    for (r = 0; r < ROUNDS; ++r) {
        Round* d = &rounds[r];
        Stats before, after;
        unsigned long long sent0 = 0, sent1 = 0;
        double shim0 = 0.0, shim1 = 0.0;
        have_stats = have_stats && ReadStats(server, &before);
        Mark("steady", "begin");
        if (shim != NULL) {
            shim(&sent0, &shim0);
        }
        d->total = Measure(ours, AT_SIGNATURE, count, shim, host_each);
        if (shim != NULL) {
            shim(&sent1, &shim1);
        }
        Mark("steady", "end");
        have_stats = have_stats && ReadStats(server, &after);
        if (d->total < 0 || Measure(wine, AT_SIGNATURE, count, NULL, wine_each) < 0) {
            return 1;
        }
        d->wine = MedianOf(wine_each, count);
        d->shim = (shim1 - shim0) / count;
        d->requests = (double)(sent1 - sent0) / count;
        d->host = MedianOf(host_each, count);
        d->ratio = d->host / d->wine;
        if (have_stats) {
            d->exchanges = (after.exchanges - before.exchanges) / count;
            d->card = (after.card_us - before.card_us) / 1000.0 / count;
            d->wire = d->shim - d->card;
        }
    }
    snprintf(total_marked, sizeof total_marked, "%d", ROUNDS * count);
    Mark("steady signatures", total_marked);
    printf("%d rounds of %d signatures RSA-1024 SHA-1 each, the two providers taking turns;\n", ROUNDS, count);
    printf("per signature, the median of the rounds (least-greatest) of: the round's mean for the II\n");
    printf("provider and its parts, the round's median signature for the host and Wine's provider:\n");
    PrintMedian("II provider, total:", rounds, offsetof(Round, total), " ms");
    if (shim != NULL) {
        PrintMedian("  in the HID shim's requests:", rounds, offsetof(Round, shim), " ms");
        if (have_stats) {
            PrintMedian("    card (the virtual token's compute):", rounds, offsetof(Round, card), " ms");
            PrintMedian("    wire (loopback, sockets, server):", rounds, offsetof(Round, wire), " ms");
            PrintMedian("    exchanges with the card:", rounds, offsetof(Round, exchanges), "   ");
        }
        PrintMedian("    requests to the server:", rounds, offsetof(Round, requests), "   ");
        PrintMedian("  host (signature less shim requests):", rounds, offsetof(Round, host), " ms");
        PrintMedian("Wine's RSA provider:", rounds, offsetof(Round, wine), " ms");
        PrintMedian("host / Wine's RSA provider:", rounds, offsetof(Round, ratio), "   ");
    } else {
        printf("  (no split: the provider is not the test flavour with the HID shim)\n");
        PrintMedian("Wine's RSA provider:", rounds, offsetof(Round, wine), " ms");
        PrintMedian("a signature / Wine's RSA provider:", rounds, offsetof(Round, ratio), "   ");
    }
    if (server != INVALID_SOCKET) {
        closesocket(server);
    }
    WSACleanup();
    free(host_each);
    free(wine_each);
    CryptDestroyKey(key);
    CryptReleaseContext(wine, 0);
    CryptReleaseContext(ours, 0);
    return 0;
}
