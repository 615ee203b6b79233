/* The signing plug-in's probe provider: a provider image that the tests
 * register under names of their own. Loading it leaves the environment
 * variable CADDOCK_PROBE_LOADED set to "1" in the process, so a test sees
 * whether CryptoAPI was ever asked to open it. What it answers is scripted
 * through the environment of the process (read at every call); PROBE.md
 * records every choice it makes. Without a script every acquire fails. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PROBE_PROV ((HCRYPTPROV)0x50000001u)
#define PROBE_HASH_BASE 0x48000000u
#define PROBE_KEY_BASE 0x4B000000u

static const char kContainer[] = "ProbeBox";
static const char kName[] = "Caddock Probe";

/* Where word stands in the script in CADDOCK_PROBE_SCRIPT (words separated
 * by ","; a word may carry "=N"), in script; null when it does not. */
static const char* FindWord(char* script, DWORD size, const char* word) {
    DWORD n = GetEnvironmentVariableA("CADDOCK_PROBE_SCRIPT", script, size);
    const size_t length = strlen(word);
    const char* at;
    if (n == 0 || n >= size) {
        return NULL;
    }
    for (at = script; *at != 0;) {
        if (strncmp(at, word, length) == 0 && (at[length] == ',' || at[length] == '=' || at[length] == 0)) {
            return at;
        }
        at = strchr(at, ',');
        if (at == NULL) {
            break;
        }
        ++at;
    }
    return NULL;
}

static int Scripted(const char* word) {
    char script[256];
    return FindWord(script, sizeof script, word) != NULL;
}

/* The number after "word=" in the script, or fallback. */
static DWORD ScriptedNumber(const char* word, DWORD fallback) {
    char script[256];
    const char* at = FindWord(script, sizeof script, word);
    if (at == NULL || at[strlen(word)] != '=') {
        return fallback;
    }
    return (DWORD)strtoul(at + strlen(word) + 1, NULL, 10);
}

/* Appends one line to the file CADDOCK_PROBE_LOG names, if any; the last
 * error is kept. */
static void Log(const char* format, DWORD value) {
    char path[MAX_PATH + 1];
    char line[128];
    const DWORD error = GetLastError();
    DWORD n = GetEnvironmentVariableA("CADDOCK_PROBE_LOG", path, sizeof path);
    if (n > 0 && n < sizeof path) {
        HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (f != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            int len = snprintf(line, sizeof line, format, (unsigned long)value);
            if (len > 0 && len < (int)sizeof line - 1) {
                line[len++] = '\n';
                WriteFile(f, line, (DWORD)len, &written, NULL);
            }
            CloseHandle(f);
        }
    }
    SetLastError(error);
}

static BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

/* The value bytes into the caller's buffer by the output rule: a size
 * query gives announced; a buffer of *length bytes takes the value when
 * it holds it, else ERROR_MORE_DATA. */
static BOOL Answer(const void* value, DWORD size, DWORD announced, BYTE* buffer, DWORD* length) {
    if (length == NULL) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (buffer == NULL) {
        *length = announced;
        return TRUE;
    }
    if (*length < size) {
        *length = size;
        return Fail(ERROR_MORE_DATA);
    }
    memcpy(buffer, value, size);
    *length = size;
    return TRUE;
}

/* Answer, and then, when the script holds word, a data call that reports
 * kLonger bytes more than it wrote (and than the buffer it was given). */
static const DWORD kLonger = 16;
static BOOL AnswerLonger(const char* word, const void* value, DWORD size, BYTE* buffer, DWORD* length) {
    if (!Answer(value, size, size, buffer, length)) {
        return FALSE;
    }
    if (buffer != NULL && Scripted(word)) {
        *length += kLonger;
    }
    return TRUE;
}

/* The certificate of CADDOCK_PROBE_CERT (a DER file), in a block the
 * caller frees; null when there is none. */
static BYTE* Certificate(DWORD* size) {
    char path[MAX_PATH + 1];
    DWORD n = GetEnvironmentVariableA("CADDOCK_PROBE_CERT", path, sizeof path);
    HANDLE f;
    BYTE* bytes = NULL;
    DWORD got = 0;
    *size = 0;
    if (n == 0 || n >= sizeof path) {
        return NULL;
    }
    f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        return NULL;
    }
    n = GetFileSize(f, NULL);
    if (n != INVALID_FILE_SIZE && n > 0 && n < 65536) {
        bytes = (BYTE*)malloc(n);
        if (bytes != NULL && (!ReadFile(f, bytes, n, &got, NULL) || got != n)) {
            free(bytes);
            bytes = NULL;
        }
    }
    CloseHandle(f);
    *size = bytes != NULL ? n : 0;
    return bytes;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        SetEnvironmentVariableW(L"CADDOCK_PROBE_LOADED", L"1");
    }
    return TRUE;
}

BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPSTR szContainer, DWORD dwFlags, void* pVTable) {
    (void)pVTable;
    if (!Scripted("open")) {
        return Fail((DWORD)NTE_KEYSET_NOT_DEF);
    }
    Log("CPAcquireContext flags=%lx", dwFlags);
    if (szContainer != NULL && szContainer[0] != 0 && strcmp(szContainer, kContainer) != 0) {
        return Fail((DWORD)NTE_BAD_KEYSET);
    }
    if ((dwFlags & CRYPT_DELETEKEYSET) != 0) {
        *phProv = 0;
        return TRUE;
    }
    *phProv = PROBE_PROV;
    return TRUE;
}

BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    (void)hProv;
    (void)dwFlags;
    return TRUE;
}

BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    (void)hProv;
    if (dwParam == PP_ENUMCONTAINERS) {
        const DWORD size = sizeof kContainer;
        if ((dwFlags & CRYPT_FIRST) == 0 && pbData != NULL) {
            return Fail(ERROR_NO_MORE_ITEMS);
        }
        return Answer(kContainer, size, Scripted("huge-sizes") ? 0xFFFFFFFFu : size, pbData, pdwDataLen);
    }
    if (dwParam == PP_NAME) {
        /* Without its terminator, or of no bytes at all, when the script
         * says so. */
        DWORD size = Scripted("unterminated-name") ? (DWORD)strlen(kName) : (DWORD)sizeof kName;
        if (Scripted("empty-name")) {
            size = 0;
        }
        return Answer(kName, size, size, pbData, pdwDataLen);
    }
    if (dwParam == PP_IMPTYPE) {
        const DWORD type = CRYPT_IMPL_HARDWARE;
        return Answer(&type, sizeof type, sizeof type, pbData, pdwDataLen);
    }
    return Fail((DWORD)NTE_BAD_TYPE);
}

BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    (void)hProv;
    Log("CPGetUserKey spec=%lu", dwKeySpec);
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
        return Fail((DWORD)NTE_NO_KEY);
    }
    *phUserKey = (HCRYPTKEY)(PROBE_KEY_BASE | dwKeySpec);
    return TRUE;
}

BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                          DWORD dwFlags) {
    DWORD size = 0;
    BYTE* cert;
    BOOL ok;
    (void)hProv;
    (void)hKey;
    (void)dwFlags;
    if (dwParam != KP_CERTIFICATE) {
        return Fail((DWORD)NTE_BAD_TYPE);
    }
    cert = Certificate(&size);
    if (cert == NULL) {
        return Fail((DWORD)NTE_NOT_FOUND);
    }
    /* The same certificate on both pairs. A huge size is announced, and a
     * buffer is then taken for as long as the caller says it is. */
    ok = Answer(cert, size, Scripted("huge-sizes") ? 0xFFFFFFFFu : size, pbData, pdwDataLen);
    free(cert);
    return ok;
}

BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
    (void)hProv;
    (void)hKey;
    return TRUE;
}

BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    (void)hProv;
    (void)hKey;
    (void)dwFlags;
    *phHash = (HCRYPTHASH)(PROBE_HASH_BASE | Algid);
    return TRUE;
}

BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    (void)hProv;
    (void)hHash;
    (void)pbData;
    (void)dwDataLen;
    (void)dwFlags;
    return TRUE;
}

BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                           DWORD dwFlags) {
    BYTE value[32];
    (void)hProv;
    (void)hHash;
    (void)dwFlags;
    if (dwParam != HP_HASHVAL) {
        return Fail((DWORD)NTE_BAD_TYPE);
    }
    memset(value, 0x5A, sizeof value);
    return AnswerLonger("long-hash", value, sizeof value, pbData, pdwDataLen);
}

BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
    (void)hProv;
    (void)hHash;
    return TRUE;
}

BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR sDescription, DWORD dwFlags,
                       BYTE* pbSignature, DWORD* pdwSigLen) {
    BYTE signature[256];
    const DWORD size = ScriptedNumber("signature", 64);
    DWORD i;
    (void)hProv;
    (void)hHash;
    (void)sDescription;
    (void)dwFlags;
    if (pbSignature != NULL) {
        Log("CPSignHash spec=%lu", dwKeySpec);
    }
    if (size > sizeof signature) {
        return Fail((DWORD)NTE_FAIL);
    }
    for (i = 0; i < size; ++i) {
        signature[i] = (BYTE)(dwKeySpec * 16 + i);
    }
    return AnswerLonger("long-signature", signature, size, pbSignature, pdwSigLen);
}

/* SM2 pairs of the algorithm ids an SM2 provider takes; nothing is kept. */
BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    (void)hProv;
    (void)dwFlags;
    if (Algid == 0xBE00) {
        *phKey = (HCRYPTKEY)(PROBE_KEY_BASE | AT_KEYEXCHANGE);
    } else if (Algid == 0x3E00) {
        *phKey = (HCRYPTKEY)(PROBE_KEY_BASE | AT_SIGNATURE);
    } else {
        return Fail((DWORD)NTE_BAD_ALGID);
    }
    return TRUE;
}

/* The PUBLICKEYBLOB of an SM2 pair: the 8-byte header with the pair's
 * algorithm id, the bit length 256, then the two 64-byte coordinate
 * fields (0x11 and 0x22 bytes); 140 bytes. */
BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                        BYTE* pbData, DWORD* pdwDataLen) {
    BYTE blob[140];
    const DWORD spec = (DWORD)hKey & 0xFFu;
    const DWORD alg = spec == AT_KEYEXCHANGE ? 0xBE00u : 0x3E00u;
    const DWORD bits = 256;
    (void)hProv;
    (void)hPubKey;
    (void)dwFlags;
    if (dwBlobType != PUBLICKEYBLOB || ((DWORD)hKey & ~0xFFu) != PROBE_KEY_BASE) {
        return Fail((DWORD)NTE_BAD_TYPE);
    }
    memset(blob, 0, 8);
    blob[0] = PUBLICKEYBLOB;
    blob[1] = CUR_BLOB_VERSION;
    memcpy(blob + 4, &alg, 4);
    memcpy(blob + 8, &bits, 4);
    memset(blob + 12, 0x11, 64);
    memset(blob + 76, 0x22, 64);
    return AnswerLonger("long-export", blob, sizeof blob, pbData, pdwDataLen);
}

/* Everything else is not offered. */
#define PROBE_REFUSED(declaration) \
    BOOL WINAPI declaration {      \
        return Fail((DWORD)NTE_BAD_TYPE); \
    }

PROBE_REFUSED(CPDeriveKey(HCRYPTPROV a, ALG_ID b, HCRYPTHASH c, DWORD d, HCRYPTKEY* e))
PROBE_REFUSED(CPSetKeyParam(HCRYPTPROV a, HCRYPTKEY b, DWORD c, const BYTE* d, DWORD e))
PROBE_REFUSED(CPImportKey(HCRYPTPROV a, const BYTE* b, DWORD c, HCRYPTKEY d, DWORD e, HCRYPTKEY* f))
PROBE_REFUSED(CPEncrypt(HCRYPTPROV a, HCRYPTKEY b, HCRYPTHASH c, BOOL d, DWORD e, BYTE* f, DWORD* g, DWORD h))
PROBE_REFUSED(CPDecrypt(HCRYPTPROV a, HCRYPTKEY b, HCRYPTHASH c, BOOL d, DWORD e, BYTE* f, DWORD* g))
PROBE_REFUSED(CPHashSessionKey(HCRYPTPROV a, HCRYPTHASH b, HCRYPTKEY c, DWORD d))
PROBE_REFUSED(CPVerifySignature(HCRYPTPROV a, HCRYPTHASH b, const BYTE* c, DWORD d, HCRYPTKEY e, LPCWSTR f, DWORD g))
PROBE_REFUSED(CPGenRandom(HCRYPTPROV a, DWORD b, BYTE* c))
PROBE_REFUSED(CPSetProvParam(HCRYPTPROV a, DWORD b, const BYTE* c, DWORD d))
PROBE_REFUSED(CPSetHashParam(HCRYPTPROV a, HCRYPTHASH b, DWORD c, const BYTE* d, DWORD e))
