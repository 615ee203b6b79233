// The certificate control's plain operations as the browser plug-in and
// the COM control reach them: the ten operations by index, the two
// exports that hand them out, and the function list. Every operation and
// export uses the standard calling convention of exported Windows
// functions (stdcall on x86) and returns an int result code of the
// control (0 success; the values each operation gives are listed in
// ocx_operations_win.cpp).
#ifndef CONTROLS_TESSOM_OCX_API_H
#define CONTROLS_TESSOM_OCX_API_H

#include <windows.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum OcxFunctionIndex {
    kOcxQEVGetVersion = 1,
    kOcxDelCertificate = 2,
    kOcxDelCertificateEx = 3,
    kOcxGetCertCN = 4,
    kOcxGetCertCNByKeyVersion = 5,
    kOcxGetKeyVersion = 6,
    kOcxSetPinDialogStyle = 7,
    kOcxGet2GKeyNum = 8,
    kOcxIsKeySupportSmAlg = 9,
    kOcxGetSN = 10,
};

// Key generations: 1 V1.0, 2 V2.0, 4 II (also the bits of a presence mask).
enum OcxKeyVersion { kOcxKeyV1 = 1, kOcxKeyV2 = 2, kOcxKeyII = 4 };
// Serial sources of OcxGetSN (bits), tried in the order II, V2.0, token API.
enum OcxSerialSource { kOcxSerialTokenApi = 1, kOcxSerialV2 = 2, kOcxSerialII = 4 };

// The callers' buffer for name lists, in wide characters with the
// terminator (the operations are not told its size).
enum { kOcxNameBufferChars = 1280 };

typedef int(WINAPI* OcxQEVGetVersionFn)(int* version);
typedef int(WINAPI* OcxDelCertificateFn)(const wchar_t* name, int* result);
typedef int(WINAPI* OcxDelCertificateExFn)(const wchar_t* name, int keyVersion, int* result);
typedef int(WINAPI* OcxGetCertCNFn)(wchar_t* names);
typedef int(WINAPI* OcxGetCertCNByKeyVersionFn)(int keyVersion, wchar_t* names);
typedef int(WINAPI* OcxGetKeyVersionFn)(int* mask);
typedef int(WINAPI* OcxSetPinDialogStyleFn)(int keyVersion, int noCancel, int* result);
typedef int(WINAPI* OcxGet2GKeyNumFn)(int* count);
typedef int(WINAPI* OcxIsKeySupportSmAlgFn)(int* result);
typedef int(WINAPI* OcxGetSNFn)(int sources, char* serial, int length);

// Filled by OcxGetFuntionList: the operations 1 to 7 in index order, one
// entry left as the caller had it, ten reserved entries (cleared when the
// caller's version is 1 on entry; version is written back as 1).
typedef struct OcxFunctionList {
    int version;
    OcxQEVGetVersionFn QEVGetVersion;
    OcxDelCertificateFn DelCertificate;
    OcxDelCertificateExFn DelCertificateEx;
    OcxGetCertCNFn GetCertCN;
    OcxGetCertCNByKeyVersionFn GetCertCNByKeyVersion;
    OcxGetKeyVersionFn GetKeyVersion;
    OcxSetPinDialogStyleFn SetPinDialogStyle;
    void* untouched;
    void* reserved[10];
} OcxFunctionList;

#ifdef _WIN64
static_assert(offsetof(OcxFunctionList, QEVGetVersion) == 8, "OcxFunctionList layout");
static_assert(offsetof(OcxFunctionList, reserved) == 8 + 8 * 8, "OcxFunctionList layout");
static_assert(sizeof(OcxFunctionList) == 8 + 18 * 8, "OcxFunctionList layout");
#else
static_assert(offsetof(OcxFunctionList, QEVGetVersion) == 4, "OcxFunctionList layout");
static_assert(offsetof(OcxFunctionList, reserved) == 4 + 8 * 4, "OcxFunctionList layout");
static_assert(sizeof(OcxFunctionList) == 4 + 18 * 4, "OcxFunctionList layout");
#endif

// 7 for a null function; 9 for an index outside 1..10; else 0 and the
// operation's address.
typedef int(WINAPI* OcxGetFunctionFn)(int index, void** function);
// 7 for a null list; else fills it as above, 0. The export's name is
// spelled so.
typedef int(WINAPI* OcxGetFuntionListFn)(OcxFunctionList* list);

#ifdef __cplusplus
}
#endif

#endif
