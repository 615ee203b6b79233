// The library's entry and its two function-table exports, through which
// the browser plug-in reaches the operations (the COM face is in
// velmo_com_win.cpp).
#include <windows.h>

#include <string.h>

#include "controls/comreg/com_server.h"
#include "controls/tessom/ocx_api.h"
#include "controls/tessom/ocx_operations.h"
#include "controls/tessom/velmo_log.h"

namespace {

// By index; entry 0 is no operation.
void* const kOperations[] = {
    nullptr,
    reinterpret_cast<void*>(static_cast<OcxQEVGetVersionFn>(OcxQEVGetVersion)),
    reinterpret_cast<void*>(static_cast<OcxDelCertificateFn>(OcxDelCertificate)),
    reinterpret_cast<void*>(static_cast<OcxDelCertificateExFn>(OcxDelCertificateEx)),
    reinterpret_cast<void*>(static_cast<OcxGetCertCNFn>(OcxGetCertCN)),
    reinterpret_cast<void*>(static_cast<OcxGetCertCNByKeyVersionFn>(OcxGetCertCNByKeyVersion)),
    reinterpret_cast<void*>(static_cast<OcxGetKeyVersionFn>(OcxGetKeyVersion)),
    reinterpret_cast<void*>(static_cast<OcxSetPinDialogStyleFn>(OcxSetPinDialogStyle)),
    reinterpret_cast<void*>(static_cast<OcxGet2GKeyNumFn>(OcxGet2GKeyNum)),
    reinterpret_cast<void*>(static_cast<OcxIsKeySupportSmAlgFn>(OcxIsKeySupportSmAlg)),
    reinterpret_cast<void*>(static_cast<OcxGetSNFn>(OcxGetSN)),
};
// The table holds 11 entries, so kOcxGetSN must be 10, and an index names the same operation here
// and for callers. Adding an operation means moving its entry and the constant together.
static_assert(sizeof(kOperations) / sizeof(kOperations[0]) == kOcxGetSN + 1, "one entry per operation");

}  // namespace

extern "C" {

int WINAPI OcxGetFunction(int index, void** function) {
    if (function == nullptr) {
        return 7;
    }
    if (index < kOcxQEVGetVersion || index > kOcxGetSN) {
        WriteLog(kLogCalls, "OcxGetFunction: unknown index %d", index);
        return 9;
    }
    *function = kOperations[index];
    return 0;
}

int WINAPI OcxGetFuntionList(OcxFunctionList* list) {
    if (list == nullptr) {
        return 7;
    }
    // The reserved area is cleared only for a caller that announced version 1. The seven entries
    // below are written whatever the version, and Get2GKeyNum, IsKeySupportSmAlg and GetSN are
    // reachable only through OcxGetFunction.
    if (list->version == 1) {
        memset(list->reserved, 0, sizeof(list->reserved));
    }
    list->QEVGetVersion = OcxQEVGetVersion;
    list->DelCertificate = OcxDelCertificate;
    list->DelCertificateEx = OcxDelCertificateEx;
    list->GetCertCN = OcxGetCertCN;
    list->GetCertCNByKeyVersion = OcxGetCertCNByKeyVersion;
    list->GetKeyVersion = OcxGetKeyVersion;
    list->SetPinDialogStyle = OcxSetPinDialogStyle;
    list->version = 1;
    return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        comreg::ModuleAttach(instance);
        // The settings are read here. Until then the level is 0 and no log line is written.
        LoadLogSettings();
        RegisterPinStatusMessage();
    } else if (reason == DLL_PROCESS_DETACH) {
        // A non-null reserved at detach means the process is ending, rather than the library being
        // freed.
        comreg::ModuleDetach(reserved != nullptr);
    }
    // Returning TRUE means attach never makes the library load fail.
    return TRUE;
}

}  // extern "C"
