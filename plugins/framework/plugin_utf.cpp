/*
 * Converts between UTF-16 and UTF-8 with the Windows conversion calls. Each direction makes two
 * passes over the same text, one to size the result and one to fill a zeroed buffer of that size.
 */
#include "plugins/framework/plugin_utf.h"

#include "plugins/framework/new_array.h"
#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_trace.h"

using plugin_framework::NewZeroedArray;

// Both directions size the result with a first call over the text and its
// terminator (-1), so the sizes include the terminator and are positive
// whenever the call succeeds.
HRESULT UTF16ToUTF8(const wchar_t* text, char** out, uint32_t* length) {
    TraceHelper trace("UTF16ToUTF8");
    if (text == nullptr || out == nullptr || length == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    *length = 0;
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return PluginLastErrorResult();
    }
    char* utf8 = NewZeroedArray<char>(static_cast<uint64_t>(size));
    if (utf8 == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The second pass must write exactly the sized count; any other result frees the buffer and
    // reports the error.
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, size, nullptr, nullptr) != size) {
        // The error is read before delete[] so that freeing the buffer cannot change what is
        // reported.
        HRESULT hr = PluginLastErrorResult();
        delete[] utf8;
        return hr;
    }
    *out = utf8;
    *length = static_cast<uint32_t>(size - 1);
    return S_OK;
}

HRESULT UTF8ToUTF16(const char* text, wchar_t** out, uint32_t* length) {
    TraceHelper trace("UTF8ToUTF16");
    if (text == nullptr || out == nullptr || length == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    *length = 0;
    int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (size <= 0) {
        return PluginLastErrorResult();
    }
    wchar_t* utf16 = NewZeroedArray<wchar_t>(static_cast<uint64_t>(size));
    if (utf16 == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, utf16, size) != size) {
        HRESULT hr = PluginLastErrorResult();
        delete[] utf16;
        return hr;
    }
    *out = utf16;
    *length = static_cast<uint32_t>(size - 1);
    return S_OK;
}
