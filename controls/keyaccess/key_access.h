// The certificate control's key access layer: what its operations need of
// the keys without the Windows cryptography interface, and the certificate
// names of CryptoAPI containers.
//   - II keys through the II provider library's slot function table (the
//     tools' slot-table client: LoadSlotFunctionList and the II* wrappers
//     of tools/common/ii_slot_client.h, reloaded by every query);
//   - V2.0 keys' serial numbers through the V2.0 library's slot table;
//   - V1.0 keys' serial numbers through the token library, by ordinal.
// Every library is loaded by full path, from the folder of the module that
// holds this code, else from the system folder, never by bare name: the
// control runs inside browsers. Results are the control's int codes:
// 0 success, 1 missing table entry or a failed call, 2 PIN not verified or
// delete refused, 3 no token or no source, 4 no certificate, 5 no match,
// 7 bad argument, 10 several II keys, 14 caller's buffer too short, 1114
// library or export missing; other values are passed on from the tables.
// The layer takes no lock of its own and keeps no state but the tables;
// every exchange with an II card (opening a token, reading its containers
// and certificates, the version command, a delete) runs under the II
// library's device lock, which the library leaves to its callers: two
// exchanges at once, from two threads of a page or from two programs,
// would take each other's replies. No PIN dialog is shown under it.
#ifndef CONTROLS_KEYACCESS_KEY_ACCESS_H
#define CONTROLS_KEYACCESS_KEY_ACCESS_H

#include <windows.h>

#include "controls/keyaccess/name_list.h"

// ---- II keys ----

// True when the II library answers and some slot holds a token (its state
// byte non-zero); false on a load or list failure.
bool IsSecondGenKeyPresent();

// *count = the number of present II tokens: 0, 7 for a null count, or the
// loader's or slot list's result.
int CountSecondGenKeys(int* count);

// Asks the only present II token for its card version (command 80 33 00 00
// 04 BD 02 00 01 under the device lock): *supported = 1 for version 0x0200
// or later, else 0. 0 when the card answered; 1 for a null argument, a
// failed lock, connect or command, or an answer shorter than 4 bytes; 10
// when more than one token is present (nothing sent); 3 when none is; the
// loader's or slot list's result.
int ProbeSmAlgorithmSupport(int* supported);

// The subject names of every certificate of every present II token: per
// container in record order, the exchange pair's then the signature
// pair's, appended to list (bounded, see NameList); *count = the names
// found (also those a cut left out). The result of the last slot-table call
// of the walk (0 when it ended well); -1 for a null count or list (nothing
// written). Each token is read under the device lock (a failed lock: its
// result, the token skipped).
int CollectSecondGenCertificateNames(NameList* list, int* count);

// Deletes, on every present II token, each key pair whose certificate's
// subject name equals name exactly, after the II library's PIN dialog has
// verified the user PIN for that pair (one verification per match); the
// delete removes that pair's key and certificate (flags 0x31 exchange, 0x32
// signature). 2 at once when a PIN is not verified or
// a delete (or its lock) fails; else 3 no token (also when the library or
// its slot list did not answer), 4 no certificate, 5 no match, else 0 (1
// when the last table call failed otherwise); 7 for a null name.
int DeleteSecondGenCertificateByName(const wchar_t* name);

// ---- Serial numbers (out: len bytes; the copy rule of CopySerialText) ----

// The first present II token's serial (source bit 4).
int GetSerialFromSlotTable(char* out, int len);

// Binds the V2.0 library's slot table once per process (again after a
// failed bind): 0, 1114 when the library or its export is missing, or the
// library's own result.
int LoadImportedSlotTable();

// The first present V2.0 key's serial (source bit 2); 3 when none is
// plugged; 1 when the library lists more slots than the 16 it was given
// room for.
int GetSerialFromImportedSlotTable(char* out, int len);

// The first device of the token library's HID class (source bit 1); 3
// when the library lists none; 1114 when the library or one of its
// ordinals is missing (bound again at the next call).
int GetSerialFromTokenApi(char* out, int len);

// ---- Certificate names ----

// The simple display name of a DER certificate into name (*count
// characters with the terminator). A null name asks the size (*count, true);
// a short *count gives false. False for a null der or count, an empty or
// unreadable certificate.
bool GetCertificateCommonName(const BYTE* der, DWORD derLength, wchar_t* name, DWORD* count);

// The name of the certificate of container (its exchange key's, else its
// signature key's) through the named provider (PROV_RSA_FULL). False on any
// failure.
bool GetContainerCertificateName(const char* provider, const char* container, wchar_t* name, DWORD* count);

#endif
