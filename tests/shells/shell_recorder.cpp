// The recording inner provider of the shells' tests: 23 X_CP* entry
// points that write each call and its arguments to a log and answer made-up
// but predictable results, or a scripted failure. RECORDER.md records every
// choice it makes.
#include <windows.h>
#include <wincrypt.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "shells/shell_entry.h"

namespace {

// Counts successful acquires so that each one gets a handle of its own.
LONG g_acquires = 0;

// The size of every answer that Answer writes. It is also the size reported to size queries and to
// short buffers.
constexpr DWORD kAnswerBytes = 16;

// Appends one line to the log that SHELL_RECORDER_LOG names, if any. The
// thread's last error is kept.
void Log(const char* format, ...) {
    // The last error is saved first because the calls below can change it. Without this, a logged
    // success would show some other error instead of what the caller set.
    const DWORD err = GetLastError();
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetEnvironmentVariableW(L"SHELL_RECORDER_LOG", path, MAX_PATH + 1);
    // Nothing is logged when the variable is unset or names a path longer than MAX_PATH.
    if (n > 0 && n <= MAX_PATH) {
        char line[1024];
        va_list args;
        va_start(args, format);
        // vsnprintf returns the length the full text would need, not what it wrote, so the length
        // is clamped below.
        int len = vsnprintf(line, sizeof line - 1, format, args);
        va_end(args);
        if (len < 0) {
            len = 0;
        }
        // Clamping to 1022 leaves room for the newline at index 1022 at most. No NUL is needed,
        // because WriteFile is given the length.
        if (static_cast<size_t>(len) > sizeof line - 2) {
            len = sizeof line - 2;
        }
        line[len++] = '\n';
        // The file is opened again for each line and created by the first one. The sharing flags
        // let the test read or delete it while the provider stays loaded.
        HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(f, line, static_cast<DWORD>(len), &written, nullptr);
            CloseHandle(f);
        }
    }
    SetLastError(err);
}

// The failure SHELL_RECORDER_FAIL scripts for entry ("entry=hex;..."), or 0.
// The thread's last error is kept.
DWORD ScriptedFailure(const char* entry) {
    const DWORD err = GetLastError();
    char script[512];
    const DWORD n = GetEnvironmentVariableA("SHELL_RECORDER_FAIL", script, sizeof script);
    SetLastError(err);
    // A result of sizeof script or more is the size a longer variable would need. Such a script is
    // ignored, just like a missing one.
    if (n == 0 || n >= sizeof script) {
        return 0;
    }
    const size_t len = strlen(entry);
    for (const char* at = script; *at != 0;) {
        // The '=' check keeps one entry name from matching another that merely begins with it,
        // such as "X_CPGenKey" against "X_CPGenKeyX".
        if (strncmp(at, entry, len) == 0 && at[len] == '=') {
            // The code is parsed as hexadecimal, so "X_CPGenKey=80090008" gives 0x80090008. A
            // malformed or zero code gives 0, which means no failure.
            return static_cast<DWORD>(strtoul(at + len + 1, nullptr, 16));
        }
        const char* next = strchr(at, ';');
        if (next == nullptr) {
            break;
        }
        at = next + 1;
    }
    return 0;
}

// Ends an entry: a scripted failure sets its last error and answers FALSE;
// otherwise the last error is left alone and the entry answers TRUE.
BOOL Finish(const char* entry) {
    // On success the thread's last error is left as the caller set it, which the tests read back
    // to see that nothing was set.
    const DWORD err = ScriptedFailure(entry);
    if (err != 0) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

// The handle in hexadecimal without a prefix. 24 bytes holds the 16 digits of any 64-bit value.
std::string Handle(ULONG_PTR h) {
    char s[24];
    snprintf(s, sizeof s, "%llx", static_cast<unsigned long long>(h));
    return s;
}

// Up to 16 bytes of data as hexadecimal, "..." when there are more;
// "null" for no data.
std::string Bytes(const BYTE* p, DWORD n) {
    if (p == nullptr) {
        return "null";
    }
    std::string s;
    char two[3];
    for (DWORD i = 0; i < n && i < 16; ++i) {
        snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    if (n > 16) {
        s += "...";
    }
    // Non-null but empty data is logged as "-", which keeps it apart from "null".
    return s.empty() ? "-" : s;
}

// Logs the length a pointer refers to at the time of the call, or "null" when the pointer is null.
std::string Length(const DWORD* p) {
    if (p == nullptr) {
        return "null";
    }
    char s[16];
    snprintf(s, sizeof s, "%lu", static_cast<unsigned long>(*p));
    return s;
}

std::string Text(LPCWSTR w) {
    if (w == nullptr) {
        return "null";
    }
    char s[256];
    // With a 256-byte buffer, a description longer than that fails to convert and is logged as
    // "?".
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, s, sizeof s, nullptr, nullptr);
    return n > 0 ? std::string(s) : std::string("?");
}

// The answer of every Get*Param, ExportKey and SignHash: the standard size
// query, ERROR_MORE_DATA for a short buffer, else 16 bytes seed, seed+1...
BOOL Answer(const char* entry, DWORD seed, BYTE* out, DWORD* len) {
    const DWORD err = ScriptedFailure(entry);
    if (err != 0) {
        SetLastError(err);
        return FALSE;
    }
    // A null length fails even when there is no buffer, so a size query needs a length to write
    // to.
    if (len == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // For example, an 8-byte buffer gets FALSE, ERROR_MORE_DATA and *len = 16, and nothing is
    // written to it.
    if (out != nullptr && *len < kAnswerBytes) {
        *len = kAnswerBytes;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    // A null buffer with a non-null length is a size query. It only sets *len to 16 and succeeds.
    if (out != nullptr) {
        for (DWORD i = 0; i < kAnswerBytes; ++i) {
            // For example, seed 7 writes the bytes 07, 08, and so on up to 16 (hex).
            out[i] = static_cast<BYTE>(seed + i);
        }
    }
    *len = kAnswerBytes;
    return TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI X_CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, ShellVTableProvStruc* pVTable) {
    // The script is read before the handle is made, so a scripted failure neither uses up a
    // counter value nor writes *phProv.
    const DWORD err = ScriptedFailure("X_CPAcquireContext");
    HCRYPTPROV prov = 0;
    // A delete-keyset acquire succeeds with handle 0. Otherwise the first acquire gives 5a000001,
    // the next 5a000002, and so on.
    if (err == 0 && (dwFlags & CRYPT_DELETEKEYSET) == 0) {
        prov = 0x5A000000u + static_cast<DWORD>(InterlockedIncrement(&g_acquires));
    }
    // The provider name is read only from tables of version 3 or later. Older tables are logged as
    // "null".
    Log("X_CPAcquireContext container=%s flags=%lx version=%lu type=%lu name=%s -> %s",
        szContainer != nullptr ? szContainer : "null", static_cast<unsigned long>(dwFlags),
        pVTable != nullptr ? static_cast<unsigned long>(pVTable->Version) : 0ul,
        pVTable != nullptr ? static_cast<unsigned long>(pVTable->dwProvType) : 0ul,
        pVTable != nullptr && pVTable->Version >= 3 && pVTable->pszProvName != nullptr ? pVTable->pszProvName : "null",
        err != 0 ? "failed" : Handle(prov).c_str());
    if (err != 0) {
        SetLastError(err);
        return FALSE;
    }
    *phProv = prov;
    return TRUE;
}

BOOL WINAPI X_CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    Log("X_CPReleaseContext prov=%s flags=%lx", Handle(hProv).c_str(), static_cast<unsigned long>(dwFlags));
    return Finish("X_CPReleaseContext");
}

BOOL WINAPI X_CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    Log("X_CPGenKey prov=%s alg=%x flags=%lx", Handle(hProv).c_str(), Algid, static_cast<unsigned long>(dwFlags));
    if (!Finish("X_CPGenKey")) {
        return FALSE;
    }
    *phKey = 0x4B000000u | Algid;
    return TRUE;
}

BOOL WINAPI X_CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
    Log("X_CPDeriveKey prov=%s alg=%x hash=%s flags=%lx", Handle(hProv).c_str(), Algid, Handle(hBaseData).c_str(),
        static_cast<unsigned long>(dwFlags));
    if (!Finish("X_CPDeriveKey")) {
        return FALSE;
    }
    *phKey = 0x4B000000u | Algid;
    return TRUE;
}

BOOL WINAPI X_CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
    Log("X_CPDestroyKey prov=%s key=%s", Handle(hProv).c_str(), Handle(hKey).c_str());
    return Finish("X_CPDestroyKey");
}

BOOL WINAPI X_CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    Log("X_CPSetKeyParam prov=%s key=%s param=%lx data=%s flags=%lx", Handle(hProv).c_str(), Handle(hKey).c_str(),
        static_cast<unsigned long>(dwParam), Bytes(pbData, 4).c_str(), static_cast<unsigned long>(dwFlags));
    return Finish("X_CPSetKeyParam");
}

BOOL WINAPI X_CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                            DWORD dwFlags) {
    Log("X_CPGetKeyParam prov=%s key=%s param=%lx buffer=%s len=%s flags=%lx", Handle(hProv).c_str(),
        Handle(hKey).c_str(), static_cast<unsigned long>(dwParam), pbData != nullptr ? "yes" : "null",
        Length(pdwDataLen).c_str(), static_cast<unsigned long>(dwFlags));
    // The parameter number is the seed of the answer bytes, so KP_ALGID (7) answers 07 through 16.
    return Answer("X_CPGetKeyParam", dwParam, pbData, pdwDataLen);
}

BOOL WINAPI X_CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                          BYTE* pbData, DWORD* pdwDataLen) {
    Log("X_CPExportKey prov=%s key=%s pubkey=%s type=%lx flags=%lx buffer=%s len=%s", Handle(hProv).c_str(),
        Handle(hKey).c_str(), Handle(hPubKey).c_str(), static_cast<unsigned long>(dwBlobType),
        static_cast<unsigned long>(dwFlags), pbData != nullptr ? "yes" : "null", Length(pdwDataLen).c_str());
    return Answer("X_CPExportKey", dwBlobType, pbData, pdwDataLen);
}

BOOL WINAPI X_CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                          HCRYPTKEY* phKey) {
    Log("X_CPImportKey prov=%s data=%s len=%lu pubkey=%s flags=%lx", Handle(hProv).c_str(),
        Bytes(pbData, dwDataLen).c_str(), static_cast<unsigned long>(dwDataLen), Handle(hPubKey).c_str(),
        static_cast<unsigned long>(dwFlags));
    if (!Finish("X_CPImportKey")) {
        return FALSE;
    }
    *phKey = 0x4B100000u | dwDataLen;
    return TRUE;
}

BOOL WINAPI X_CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                        DWORD* pdwDataLen, DWORD dwBufLen) {
    Log("X_CPEncrypt prov=%s key=%s hash=%s final=%d flags=%lx data=%s len=%s buflen=%lu", Handle(hProv).c_str(),
        Handle(hKey).c_str(), Handle(hHash).c_str(), Final, static_cast<unsigned long>(dwFlags),
        Bytes(pbData, pdwDataLen != nullptr ? *pdwDataLen : 0).c_str(), Length(pdwDataLen).c_str(),
        static_cast<unsigned long>(dwBufLen));
    if (!Finish("X_CPEncrypt")) {
        return FALSE;
    }
    // The data is changed only when it fits the buffer. The length is never changed, so the output
    // is as long as the input.
    if (pbData != nullptr && pdwDataLen != nullptr && *pdwDataLen <= dwBufLen) {
        for (DWORD i = 0; i < *pdwDataLen; ++i) {
            // XOR with 0x5A turns 10 20 30 40 into 4a 7a 6a 1a, and X_CPDecrypt turns them back.
            pbData[i] ^= 0x5A;
        }
    }
    return TRUE;
}

BOOL WINAPI X_CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                        DWORD* pdwDataLen) {
    Log("X_CPDecrypt prov=%s key=%s hash=%s final=%d flags=%lx data=%s len=%s", Handle(hProv).c_str(),
        Handle(hKey).c_str(), Handle(hHash).c_str(), Final, static_cast<unsigned long>(dwFlags),
        Bytes(pbData, pdwDataLen != nullptr ? *pdwDataLen : 0).c_str(), Length(pdwDataLen).c_str());
    if (!Finish("X_CPDecrypt")) {
        return FALSE;
    }
    // Unlike encryption, there is no buffer size to check against here.
    if (pbData != nullptr && pdwDataLen != nullptr) {
        for (DWORD i = 0; i < *pdwDataLen; ++i) {
            pbData[i] ^= 0x5A;
        }
    }
    return TRUE;
}

BOOL WINAPI X_CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    Log("X_CPCreateHash prov=%s alg=%x key=%s flags=%lx", Handle(hProv).c_str(), Algid, Handle(hKey).c_str(),
        static_cast<unsigned long>(dwFlags));
    if (!Finish("X_CPCreateHash")) {
        return FALSE;
    }
    *phHash = 0x48000000u | Algid;
    return TRUE;
}

BOOL WINAPI X_CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    Log("X_CPHashData prov=%s hash=%s data=%s len=%lu flags=%lx", Handle(hProv).c_str(), Handle(hHash).c_str(),
        Bytes(pbData, dwDataLen).c_str(), static_cast<unsigned long>(dwDataLen), static_cast<unsigned long>(dwFlags));
    return Finish("X_CPHashData");
}

BOOL WINAPI X_CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
    Log("X_CPHashSessionKey prov=%s hash=%s key=%s flags=%lx", Handle(hProv).c_str(), Handle(hHash).c_str(),
        Handle(hKey).c_str(), static_cast<unsigned long>(dwFlags));
    return Finish("X_CPHashSessionKey");
}

BOOL WINAPI X_CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
    Log("X_CPDestroyHash prov=%s hash=%s", Handle(hProv).c_str(), Handle(hHash).c_str());
    return Finish("X_CPDestroyHash");
}

BOOL WINAPI X_CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                         BYTE* pbSignature, DWORD* pdwSigLen) {
    Log("X_CPSignHash prov=%s hash=%s spec=%lu desc=%s flags=%lx buffer=%s len=%s", Handle(hProv).c_str(),
        Handle(hHash).c_str(), static_cast<unsigned long>(dwKeySpec), Text(szDescription).c_str(),
        static_cast<unsigned long>(dwFlags), pbSignature != nullptr ? "yes" : "null", Length(pdwSigLen).c_str());
    // The key spec is offset by 0x80 in the seed, so signatures stay apart from the parameter
    // answers.
    return Answer("X_CPSignHash", 0x80 + dwKeySpec, pbSignature, pdwSigLen);
}

BOOL WINAPI X_CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
    Log("X_CPVerifySignature prov=%s hash=%s sig=%s len=%lu pubkey=%s desc=%s flags=%lx", Handle(hProv).c_str(),
        Handle(hHash).c_str(), Bytes(pbSignature, dwSigLen).c_str(), static_cast<unsigned long>(dwSigLen),
        Handle(hPubKey).c_str(), Text(szDescription).c_str(), static_cast<unsigned long>(dwFlags));
    return Finish("X_CPVerifySignature");
}

BOOL WINAPI X_CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    Log("X_CPGenRandom prov=%s len=%lu", Handle(hProv).c_str(), static_cast<unsigned long>(dwLen));
    if (!Finish("X_CPGenRandom")) {
        return FALSE;
    }
    for (DWORD i = 0; i < dwLen; ++i) {
        // The bytes are predictable: 01, 08, 0f, 16, 1d, 24, and so on.
        pbBuffer[i] = static_cast<BYTE>(i * 7 + 1);
    }
    return TRUE;
}

BOOL WINAPI X_CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    Log("X_CPGetUserKey prov=%s spec=%lu", Handle(hProv).c_str(), static_cast<unsigned long>(dwKeySpec));
    if (!Finish("X_CPGetUserKey")) {
        return FALSE;
    }
    *phUserKey = 0x4B200000u | dwKeySpec;
    return TRUE;
}

BOOL WINAPI X_CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    Log("X_CPSetProvParam prov=%s param=%lx data=%s flags=%lx", Handle(hProv).c_str(),
        static_cast<unsigned long>(dwParam), Bytes(pbData, 4).c_str(), static_cast<unsigned long>(dwFlags));
    return Finish("X_CPSetProvParam");
}

BOOL WINAPI X_CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    Log("X_CPGetProvParam prov=%s param=%lx buffer=%s len=%s flags=%lx", Handle(hProv).c_str(),
        static_cast<unsigned long>(dwParam), pbData != nullptr ? "yes" : "null", Length(pdwDataLen).c_str(),
        static_cast<unsigned long>(dwFlags));
    return Answer("X_CPGetProvParam", dwParam, pbData, pdwDataLen);
}

BOOL WINAPI X_CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    Log("X_CPSetHashParam prov=%s hash=%s param=%lx data=%s flags=%lx", Handle(hProv).c_str(), Handle(hHash).c_str(),
        static_cast<unsigned long>(dwParam), Bytes(pbData, 4).c_str(), static_cast<unsigned long>(dwFlags));
    return Finish("X_CPSetHashParam");
}

BOOL WINAPI X_CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                             DWORD dwFlags) {
    Log("X_CPGetHashParam prov=%s hash=%s param=%lx buffer=%s len=%s flags=%lx", Handle(hProv).c_str(),
        Handle(hHash).c_str(), static_cast<unsigned long>(dwParam), pbData != nullptr ? "yes" : "null",
        Length(pdwDataLen).c_str(), static_cast<unsigned long>(dwFlags));
    // The parameter is offset by 0x40 in the seed, so HP_HASHVAL (2) answers 42 through 51.
    return Answer("X_CPGetHashParam", 0x40 + dwParam, pbData, pdwDataLen);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Thread attach and detach notifications are turned off. Only process load and unload are
        // logged.
        DisableThreadLibraryCalls(instance);
        wchar_t path[MAX_PATH + 1];
        const DWORD n = GetModuleFileNameW(instance, path, MAX_PATH + 1);
        // When the path is cut off, n is MAX_PATH+1 and the string is emptied at index 0 instead
        // of ending past the buffer.
        path[n <= MAX_PATH ? n : 0] = 0;
        // The load line records which image file was loaded, so a test can tell which copy of the
        // provider a shell picked.
        Log("load %s", Text(path).c_str());
    } else if (reason == DLL_PROCESS_DETACH) {
        Log("unload");
    }
    return TRUE;
}

}  // extern "C"
