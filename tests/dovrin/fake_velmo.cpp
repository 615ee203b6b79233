// A stand-in for the certificate control's x86 build (Velmo.dll) that the
// token plug-in's tests put beside npdovrin.dll. It answers through
// OcxGetFunction as the real control does, and every operation echoes what
// reached it, so a script sees the arguments in the results (FAKE.md
// records every answer). Built twice: the fake, and a planted copy
// (FAKE_VELMO_PLANTED) that answers QEVGetVersion with another number.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "controls/tessom/ocx_api.h"

#ifdef FAKE_VELMO_PLANTED
// The planted build reports 6602 instead of 5501, so a test can tell which of the two copies
// answered QEVGetVersion.
#define FAKE_VELMO_VERSION 6602
#else
#define FAKE_VELMO_VERSION 5501
#endif

namespace {

// The last name that reached DelCertificate or DelCertificateEx, kept NUL-terminated. GetCertCN,
// GetCertCNByKeyVersion and GetSN choose their answers from it, so a test calls a delete first to
// steer the next read.
wchar_t g_lastName[kOcxNameBufferChars];
bool g_haveName = false;
int g_handedOut = 0;  // OcxGetFunction answers since the last Get2GKeyNum

// The name is copied with its terminator only if it is shorter than kOcxNameBufferChars units. A
// longer name is dropped and the earlier one, or none, stays in place.
void Record(const wchar_t* name) {
    const size_t n = wcslen(name);
    if (n < kOcxNameBufferChars) {
        memcpy(g_lastName, name, (n + 1) * sizeof(wchar_t));
        g_haveName = true;
    }
}

// True only when a name has been recorded and it equals text exactly.
bool LastIs(const wchar_t* text) { return g_haveName && wcscmp(g_lastName, text) == 0; }

int WINAPI QEVGetVersion(int* version) {
    if (version == nullptr) {
        return 6;
    }
    *version = FAKE_VELMO_VERSION;
    return 0;
}

// A name of the form "code=N" makes both the result and the return value N: "code=12" gives 12,
// and "code=" gives 0 because wcstol reads no digits. Any other name gives 0.
int WINAPI DelCertificate(const wchar_t* name, int* result) {
    if (result == nullptr || name == nullptr) {
        return 7;
    }
    Record(name);
    int code = 0;
    if (wcsncmp(name, L"code=", 5) == 0) {
        code = static_cast<int>(wcstol(name + 5, nullptr, 10));
    }
    *result = code;
    return code;
}

// Key version 4 alone gives result 0. Any other version gives 100 plus the version, so 3 gives
// 103, while the return value stays 0.
int WINAPI DelCertificateEx(const wchar_t* name, int keyVersion, int* result) {
    if (result == nullptr || name == nullptr) {
        return 7;
    }
    Record(name);
    *result = keyVersion == 4 ? 0 : 100 + keyVersion;
    return 0;
}

// Some last names produce edge-case buffers. "fill" leaves no terminator anywhere, "fill-1" ends
// on a terminator in the last unit, and "surrogate" holds an unpaired high surrogate. Any other
// recorded name is echoed back, and with no name the buffer is left as it was.
int WINAPI GetCertCN(wchar_t* names) {
    if (names == nullptr) {
        return 6;
    }
    if (LastIs(L"fill")) {
        for (int i = 0; i < kOcxNameBufferChars; i++) {
            names[i] = L'A';
        }
    } else if (LastIs(L"fill-1")) {
        for (int i = 0; i < kOcxNameBufferChars - 1; i++) {
            names[i] = L'A';
        }
        names[kOcxNameBufferChars - 1] = 0;
    } else if (LastIs(L"surrogate")) {
        const wchar_t text[] = {L'a', 0xD800, L'b', 0};
        memcpy(names, text, sizeof text);
    } else if (g_haveName) {
        wcscpy(names, g_lastName);
    }
    return 0;
}

// Version 3 fails with 7 and a missing name with 4. Version 9 dumps the name's units in hex, and
// any other version appends "#" and the version, so name "x" with version 2 gives "x#2".
int WINAPI GetCertCNByKeyVersion(int keyVersion, wchar_t* names) {
    if (names == nullptr) {
        return 6;
    }
    if (keyVersion == 3) {
        return 7;
    }
    if (!g_haveName) {
        return 4;
    }
    if (keyVersion == 9) {
        // The UTF-16 units that arrived, in hex.
        wchar_t* out = names;
        // Each entry takes at most five units (a space and four hex digits). Stopping six short of
        // the end leaves room for the last entry and the terminator.
        for (const wchar_t* p = g_lastName; *p != 0 && out - names < kOcxNameBufferChars - 6; p++) {
            out += swprintf(out, 6, out == names ? L"%04X" : L" %04X", static_cast<unsigned>(*p));
        }
        *out = 0;
        return 0;
    }
    swprintf(names, kOcxNameBufferChars, L"%ls#%d", g_lastName, keyVersion);
    return 0;
}

int WINAPI GetKeyVersion(int* mask) {
    if (mask == nullptr) {
        return 7;
    }
    *mask = 6;
    return 0;
}

// Both arguments are packed into one number, so key version 4 with noCancel 1 gives 41, both as
// the result and as the return code.
int WINAPI SetPinDialogStyle(int keyVersion, int noCancel, int* result) {
    if (result == nullptr) {
        return 7;
    }
    *result = keyVersion * 10 + noCancel;
    return *result;
}

// Returns the number of lookups since the previous call and resets it, so two calls in a row give
// that count and then 0.
int WINAPI Get2GKeyNum(int* count) {
    if (count == nullptr) {
        return 7;
    }
    *count = g_handedOut;
    g_handedOut = 0;
    return 0;
}

int WINAPI IsKeySupportSmAlg(int* result) {
    if (result == nullptr) {
        return 7;
    }
    *result = 11;
    return 11;
}

// "serial:full" fills all length bytes with 'S' and no terminator, and "serial:latin" leaves a
// byte that is not valid UTF-8. Otherwise sources 3 leaves the buffer untouched, and other sources
// write the text built from sources and length, so 4 and 64 give "SN4/64".
int WINAPI GetSN(int sources, char* serial, int length) {
    if (serial == nullptr) {
        return 3;
    }
    if (LastIs(L"serial:full")) {
        memset(serial, 'S', static_cast<size_t>(length));
    } else if (LastIs(L"serial:latin")) {
        strcpy(serial, "SN\xE9");
    } else if (sources != 3) {
        snprintf(serial, static_cast<size_t>(length), "SN%d/%d", sources, length);
    }
    return 0;
}

}  // namespace

// Indexes 1 to 10 map to the operations in table order. A refused or out-of-range index returns 9
// without writing function or adding to the count.
extern "C" int WINAPI OcxGetFunction(int index, void** function) {
    if (function == nullptr) {
        return 7;
    }
    // A test names one index the fake refuses.
    char refuse[16] = {};
    // A variable that is not a number makes atoi give 0, and 0 matches no valid index.
    if (GetEnvironmentVariableA("DOVRIN_FAKE_REFUSE", refuse, sizeof refuse) > 0 && atoi(refuse) == index) {
        return 9;
    }
    void* const table[] = {
        reinterpret_cast<void*>(QEVGetVersion),     reinterpret_cast<void*>(DelCertificate),
        reinterpret_cast<void*>(DelCertificateEx),  reinterpret_cast<void*>(GetCertCN),
        reinterpret_cast<void*>(GetCertCNByKeyVersion), reinterpret_cast<void*>(GetKeyVersion),
        reinterpret_cast<void*>(SetPinDialogStyle), reinterpret_cast<void*>(Get2GKeyNum),
        reinterpret_cast<void*>(IsKeySupportSmAlg), reinterpret_cast<void*>(GetSN),
    };
    if (index < 1 || index > 10) {
        return 9;
    }
    *function = table[index - 1];
    g_handedOut++;
    return 0;
}
