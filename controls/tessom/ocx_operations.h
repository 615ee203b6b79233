// The ten operations of the certificate control (signatures in ocx_api.h;
// results listed with each in ocx_operations_win.cpp). They are reached
// through OcxGetFunction and OcxGetFuntionList only, never exported by
// name.
#ifndef CONTROLS_TESSOM_OCX_OPERATIONS_H
#define CONTROLS_TESSOM_OCX_OPERATIONS_H

#include "controls/tessom/ocx_api.h"

extern "C" {
int WINAPI OcxQEVGetVersion(int* version);
int WINAPI OcxDelCertificate(const wchar_t* name, int* result);
int WINAPI OcxDelCertificateEx(const wchar_t* name, int keyVersion, int* result);
int WINAPI OcxGetCertCN(wchar_t* names);
int WINAPI OcxGetCertCNByKeyVersion(int keyVersion, wchar_t* names);
int WINAPI OcxGetKeyVersion(int* mask);
int WINAPI OcxSetPinDialogStyle(int keyVersion, int noCancel, int* result);
int WINAPI OcxGet2GKeyNum(int* count);
int WINAPI OcxIsKeySupportSmAlg(int* result);
int WINAPI OcxGetSN(int sources, char* serial, int length);
}

// Registers "WM_MESSAGE_GETPIN_STATUS" (once, at library load).
void RegisterPinStatusMessage();

#endif
