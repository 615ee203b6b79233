// CryptoAPI queries, GUID text, temporary files and the SHA-256 check of the
// plug-ins (Windows only). Buffers come from new[] and the caller frees them
// with delete[]; sizes are separate outputs. On failure the outputs are null
// (and 0): a Windows call's failure gives HRESULT_FROM_WIN32 of its error
// (CryptoAPI's own HRESULT codes pass unchanged), no memory E_OUTOFMEMORY.
#ifndef PLUGINS_FRAMEWORK_PLUGIN_MISC_H
#define PLUGINS_FRAMEWORK_PLUGIN_MISC_H

#include <stdint.h>
#include <windows.h>
#include <wincrypt.h>

// The plug-ins' HRESULT of the thread's last error after a failed Windows
// call: an error that is already an HRESULT (CryptoAPI's NTE_* and
// CRYPT_E_*) keeps its value; a positive one with the customer bit
// 0x20000000 becomes 0xA0070000 | its low word, any other positive one
// 0x80070000 | its low word. A call that failed without setting an error
// gives E_FAIL, never success.
HRESULT PluginLastErrorResult();

// CryptEncodeObject of structInfo as structType with the X.509 and PKCS#7
// encodings: first for the size, then into *out. Null pointers: E_POINTER.
HRESULT EncodeObject(DWORD* size, LPCSTR structType, const void* structInfo, BYTE** out);

// CryptGetProvParam(parameter) of provider: the bytes as the provider gives
// them. A value of size 0: E_FAIL; a data call that reports more bytes than
// its size query gave: NTE_BAD_LEN. Null pointers: E_POINTER.
HRESULT GetProviderInfo(DWORD* size, HCRYPTPROV provider, DWORD parameter, BYTE** out);

// A new GUID as its registry text: braces, upper-case hex, 38 characters.
HRESULT CreateGUIDStr(wchar_t** text);

// The user's temporary folder, at most MAX_PATH characters, ending in a
// backslash.
HRESULT GetTempDirPath(wchar_t** path);

// Replaces the file at path by data[0..size): an existing file is deleted,
// the new one created with no sharing, written and closed. Null path, or
// null data with a non-zero size: E_POINTER.
HRESULT WriteDataToFile(const wchar_t* path, const uint8_t* data, uint32_t size);

// Writes data[0..size) to "<temporary folder>{GUID}.TARQ" and gives that
// path in *path; on any failure *path stays null, so callers test the path.
void DumpDatatoTempFile(wchar_t** path, const uint8_t* data, uint32_t size);

// The end of a DumpDatatoTempFile file: deleted unless the information
// records are on (they carry its path, for whoever reads the trace); the
// path is freed either way. Null does nothing.
void DiscardTempFile(wchar_t* path);

// Whether a system of this version takes SHA-256 certificate signatures:
// servers from 6.0, everything else from 5.1 with service pack 3. The
// tuple (major, minor, service pack major, service pack minor) is compared
// as a whole.
bool VersionSupportsSha256(DWORD major, DWORD minor, WORD servicePackMajor,
                           WORD servicePackMinor, BYTE productType);

// VersionSupportsSha256 of the running system; false when its version
// cannot be read.
bool CheckIsSystemSupportSHA256();

#endif
