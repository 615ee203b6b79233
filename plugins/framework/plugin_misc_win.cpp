/*
 * Implements the plug-ins' Windows helpers: an HRESULT for the thread's last error, two-call
 * CryptoAPI queries that first ask for a size and then fill a buffer of it, GUID text, the
 * temporary folder, file replacement and the SHA-256 version check. DumpDatatoTempFile chains
 * GetTempDirPath, CreateGUIDStr and WriteDataToFile into one temporary file, and DiscardTempFile
 * ends that file's life. Every function with outputs clears them before working, so a failure
 * leaves them null and 0. Buffers come from NewZeroedArray, and each failure path frees what it
 * took with delete[].
 */
#include "plugins/framework/plugin_misc.h"

#include <objbase.h>
#include <string.h>
#include <wchar.h>

#include <tuple>

#include "plugins/framework/new_array.h"
#include "plugins/framework/plugin_errors.h"
#include "plugins/framework/plugin_trace.h"

using plugin_framework::NewZeroedArray;

namespace {

const char kTraceSource[] = "Misc";

const wchar_t kTempExtension[] = L".TARQ";
const size_t kGuidTextLength = 38;

}  // namespace

HRESULT PluginLastErrorResult() {
    DWORD error = GetLastError();
    if (error == ERROR_SUCCESS) {
        return E_FAIL;
    }
    // A code with its top bit set, such as 0x80092004, is already an HRESULT and passes unchanged.
    if (static_cast<LONG>(error) < 0) {
        return static_cast<HRESULT>(error);
    }
    // Only the low word survives: Win32 error 5 becomes 0x80070005, and 0x20000042 becomes
    // 0xA0070042.
    return static_cast<HRESULT>(((error & kPluginCustomerBit) != 0 ? kPluginErrorBase : 0x80070000u) |
                                (error & 0xFFFFu));
}

HRESULT EncodeObject(DWORD* size, LPCSTR structType, const void* structInfo, BYTE** out) {
    TraceHelper trace("EncodeObject");
    if (size == nullptr || structType == nullptr || structInfo == nullptr || out == nullptr) {
        return E_POINTER;
    }
    *size = 0;
    *out = nullptr;
    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD needed = 0;
    // The first call passes a null buffer, so it only reports the size needed.
    if (!CryptEncodeObject(encoding, structType, structInfo, nullptr, &needed)) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptEncodeObject", "FALSE == bResult", hr);
        return hr;
    }
    BYTE* buffer = NewZeroedArray<BYTE>(needed);
    if (buffer == nullptr) {
        // A null buffer for a zero size is reported as E_FAIL; otherwise it means no memory.
        return needed == 0 ? E_FAIL : E_OUTOFMEMORY;
    }
    // written starts as the capacity; the second call may report fewer bytes than the first, and
    // *size takes that count.
    DWORD written = needed;
    if (!CryptEncodeObject(encoding, structType, structInfo, buffer, &written)) {
        HRESULT hr = PluginLastErrorResult();
        delete[] buffer;
        return hr;
    }
    *size = written;
    *out = buffer;
    return S_OK;
}

HRESULT GetProviderInfo(DWORD* size, HCRYPTPROV provider, DWORD parameter, BYTE** out) {
    TraceHelper trace("GetProviderInfo");
    if (size == nullptr || out == nullptr) {
        return E_POINTER;
    }
    *size = 0;
    *out = nullptr;
    DWORD needed = 0;
    if (!CryptGetProvParam(provider, parameter, nullptr, &needed, 0)) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CryptGetProvParam", "FALSE == bResult", hr);
        return hr;
    }
    if (needed == 0) {
        return E_FAIL;
    }
    BYTE* buffer = NewZeroedArray<BYTE>(needed);
    if (buffer == nullptr) {
        return E_OUTOFMEMORY;
    }
    DWORD written = needed;
    if (!CryptGetProvParam(provider, parameter, buffer, &written, 0)) {
        HRESULT hr = PluginLastErrorResult();
        delete[] buffer;
        return hr;
    }
    // The output is refused if the provider claims more bytes than the buffer was sized for.
    if (written > needed) {
        delete[] buffer;
        PLUGIN_TRACE_FAILURE("CryptGetProvParam", "more bytes than the buffer holds", NTE_BAD_LEN);
        return NTE_BAD_LEN;
    }
    *size = written;
    *out = buffer;
    return S_OK;
}

HRESULT CreateGUIDStr(wchar_t** text) {
    TraceHelper trace("CreateGUIDStr");
    if (text == nullptr) {
        return E_POINTER;
    }
    *text = nullptr;
    GUID guid;
    HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) {
        return hr;
    }
    wchar_t* buffer = NewZeroedArray<wchar_t>(kGuidTextLength + 1);
    if (buffer == nullptr) {
        return E_OUTOFMEMORY;
    }
    // On success StringFromGUID2 returns the count with its terminator, 38 + 1 = 39; any other
    // value is a failure.
    if (StringFromGUID2(guid, buffer, static_cast<int>(kGuidTextLength + 1)) !=
        static_cast<int>(kGuidTextLength + 1)) {
        delete[] buffer;
        return E_FAIL;
    }
    *text = buffer;
    return S_OK;
}

HRESULT GetTempDirPath(wchar_t** path) {
    TraceHelper trace("GetTempDirPath");
    if (path == nullptr) {
        return E_POINTER;
    }
    *path = nullptr;
    // One unit more than the longest accepted path: room for a backslash
    // that the system did not put there, and the terminator.
    wchar_t* buffer = NewZeroedArray<wchar_t>(MAX_PATH + 2);
    if (buffer == nullptr) {
        return E_OUTOFMEMORY;
    }
    // On success the result is the length without the terminator. When the buffer is too small it
    // is the size needed, so anything above MAX_PATH means the path did not fit.
    DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) {
        HRESULT hr = length == 0 ? PluginLastErrorResult() : HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        delete[] buffer;
        return hr;
    }
    if (buffer[length - 1] != L'\\') {
        // A missing backslash would push the path past MAX_PATH: 259 characters become 260, but
        // 260 cannot become 261.
        if (length == MAX_PATH) {
            delete[] buffer;
            return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        }
        buffer[length] = L'\\';
        buffer[length + 1] = L'\0';
    }
    *path = buffer;
    return S_OK;
}

HRESULT WriteDataToFile(const wchar_t* path, const uint8_t* data, uint32_t size) {
    TraceHelper trace("WriteDataToFile");
    if (path == nullptr || (data == nullptr && size != 0)) {
        return E_POINTER;
    }
    // A file that cannot be deleted cannot be created either: CreateFileW
    // reports that one.
    DeleteFileW(path);
    // Share mode 0 locks out other openers until the handle is closed, and CREATE_ALWAYS empties
    // any file that is still there.
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CreateFileW", "hFile == INVALID_HANDLE_VALUE", hr);
        return hr;
    }
    HRESULT hr = S_OK;
    DWORD written = 0;
    // A size of 0 skips WriteFile, leaves written at 0 equal to size, and yields an empty file.
    if (size != 0 && !WriteFile(file, data, size, &written, nullptr)) {
        hr = PluginLastErrorResult();
    } else if (written != size) {
        hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
    // A close failure is reported only when nothing failed before it, so the first error wins.
    if (!CloseHandle(file) && SUCCEEDED(hr)) {
        hr = PluginLastErrorResult();
    }
    return hr;
}

void DumpDatatoTempFile(wchar_t** path, const uint8_t* data, uint32_t size) {
    TraceHelper trace("DumpDatatoTempFile");
    if (path == nullptr) {
        return;
    }
    *path = nullptr;
    wchar_t* folder = nullptr;
    wchar_t* guid = nullptr;
    HRESULT hr = GetTempDirPath(&folder);
    if (SUCCEEDED(hr)) {
        hr = CreateGUIDStr(&guid);
    }
    // Either failure frees both strings; delete[] of the one that was never set is a no-op.
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("GetTempDirPath/CreateGUIDStr", "FAILED(hResult)", hr);
        delete[] folder;
        delete[] guid;
        return;
    }
    // The count is 6, ".TARQ" plus its NUL. A 5-character folder gives 5 + 38 + 6 = 49 units, and
    // the third copy brings the terminator along.
    const size_t extension = sizeof(kTempExtension) / sizeof(kTempExtension[0]);  // with terminator
    size_t folderLength = wcslen(folder);
    wchar_t* full = NewZeroedArray<wchar_t>(folderLength + kGuidTextLength + extension);
    if (full != nullptr) {
        memcpy(full, folder, folderLength * sizeof(wchar_t));
        memcpy(full + folderLength, guid, kGuidTextLength * sizeof(wchar_t));
        memcpy(full + folderLength + kGuidTextLength, kTempExtension, extension * sizeof(wchar_t));
        hr = WriteDataToFile(full, data, size);
        if (SUCCEEDED(hr)) {
            *path = full;
            // Ownership moves to the caller, so the delete[] below skips the returned path.
            full = nullptr;
        } else {
            PLUGIN_TRACE_FAILURE("WriteDataToFile", "FAILED(hResult)", hr);
        }
    } else {
        PLUGIN_TRACE_FAILURE("new wchar_t[]", "pszFullPath == NULL", E_OUTOFMEMORY);
    }
    delete[] full;
    delete[] folder;
    delete[] guid;
}

void DiscardTempFile(wchar_t* path) {
    if (path == nullptr) {
        return;
    }
    // A page can ask for these files in a loop: nobody would ever remove
    // them, and they would fill the user's disk.
    if (!TraceOn(kTraceInfo) && !DeleteFileW(path)) {
        PLUGIN_TRACE_FAILURE("DeleteFileW", "FALSE", PluginLastErrorResult());
    }
    delete[] path;
}

// std::tuple compares lexicographically. A workstation at (5,1,2,0) is below (5,1,3,0) and fails,
// (5,2,0,0) passes, and a server at (5,2,2,0) is below (6,0,0,0) and fails.
bool VersionSupportsSha256(DWORD major, DWORD minor, WORD servicePackMajor,
                           WORD servicePackMinor, BYTE productType) {
    // A domain controller is not "server" here: it takes the workstation
    // rule, like every product type other than a plain server.
    const auto tuple = std::make_tuple(major, minor, servicePackMajor, servicePackMinor);
    if (productType == VER_NT_SERVER) {
        return tuple >= std::make_tuple(DWORD{6}, DWORD{0}, WORD{0}, WORD{0});
    }
    return tuple >= std::make_tuple(DWORD{5}, DWORD{1}, WORD{3}, WORD{0});
}

bool CheckIsSystemSupportSHA256() {
    TraceHelper trace("CheckIsSystemSupportSHA256");
    OSVERSIONINFOEXW info = {};
    // With the size of the extended structure set, the call also fills the service pack and
    // product type fields.
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) {
        return false;
    }
    return VersionSupportsSha256(info.dwMajorVersion, info.dwMinorVersion, info.wServicePackMajor,
                                 info.wServicePackMinor, info.wProductType);
}
