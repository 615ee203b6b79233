// The small system functions of the launcher: temporary names, the
// installed version, the manager edition, running a program, and the
// deployment settings.
#pragma once

#include <stdint.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

// Results of MakeTempFileName besides 0.
enum : int { kTempBadArguments = -0xFFFF, kTempNoName = -0x10000 };

// HKLM "Software\QEVebank" "QEVVersion" (DWORD, 32-bit view); 0 when
// missing. (Natively always 0: there is no registry.)
uint32_t ReadInstalledVersion();

#ifdef _WIN32
// out (MAX_PATH + 16 bytes): a unique name that GetTempFileNameA made
// (and created empty) in the temporary folder, else %windir%\TEMP\, else
// the common application data folder's QEVeBank\, with extension appended
// when given. 0, kTempBadArguments (null out or prefix, prefix under 3
// characters) or kTempNoName.
int MakeTempFileName(char* out, const char* prefix, const char* extension);

// The self-relative security descriptor of a run folder,
// "D:P(A;OICI;FA;;;<user>)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)": full access,
// inherited by files and folders within, for the process's user, SYSTEM
// and the Administrators group (an elevated installer runs as one of
// them), nothing inherited from the parent folder; LocalFree it. Null when
// the user cannot be read.
PSECURITY_DESCRIPTOR RunFolderDescriptor();

// A new folder of this run's own in the temporary folder (the same order as
// MakeTempFileName), named "QEV_DV_Setup." and eight hex digits, created
// with the protected DACL of RunFolderDescriptor: the folder the installer
// is downloaded into and started from, so that no other user's program can
// place a DLL beside it. A name that exists already is
// never taken. 0 and *folder (its path with a final backslash),
// kTempBadArguments (null folder) or kTempNoName.
int MakeRunFolder(std::string* folder);

// Deletes the files of a MakeRunFolder folder, then the folder (as far as
// the system lets it; an empty path does nothing).
void RemoveRunFolder(const std::string& folder);

// MakeTempFileName in the given folder (a path with a final backslash).
int MakeTempFileNameIn(const std::string& folder, char* out, const char* prefix, const char* extension);

// The manager edition's Run value or one of its two uninstall keys
// exists (opened for reading).
bool IsManagerEditionInstalled();

// ShellExecuteExA (no verb, the file, the parameters, show) with the
// process handle kept; false when it does not start. After the start the
// handle closeAfterStart (when given) is closed; with wait the process is
// waited for without limit.
bool RunAndWait(const char* file, const char* parameters, int show, bool wait, HANDLE closeAfterStart = nullptr);

// The launcher's own key under HKLM (32-bit view) and its values.
#define LAUNCHER_REGISTRY_KEY "SOFTWARE\\HalvoQEV\\Varrow"
#define LAUNCHER_KEY_VALUE "DescriptionKey"

// The keyed digest's five words: the REG_BINARY value of 20 bytes (the
// words big-endian); missing or of another length (traced): the built-in
// words.
void ReadDescriptionKey(uint32_t words[5]);

// The bank's web host for the description: the tools' BankWebHost
// setting, or its placeholder when missing. *plain tells whether it is a
// plain host (with an optional port).
std::string UpdateHost(bool* plain);

// Test seam: the registry opener the manager-edition probe uses (null
// restores RegOpenKeyExA).
using RegistryOpenFn = LONG(WINAPI*)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY);
void SetRegistryOpenForTests(RegistryOpenFn open);
#endif
