// HRESULT, the few result codes of the framework's pure functions, and the
// wide character type of their UTF-16 texts. On Windows these are the
// platform's own definitions; in the native build (tests, sanitizers,
// fuzzing) there is no windows.h, so the same names and values are given
// here, and the wide character is char16_t (wchar_t is 32 bits there).
#ifndef PLUGINS_FRAMEWORK_PLUGIN_TYPES_H
#define PLUGINS_FRAMEWORK_PLUGIN_TYPES_H

#include <stdint.h>

#ifdef _WIN32

#include <windows.h>

typedef wchar_t PluginWChar;
#define PLUGIN_WTEXT(s) L##s

#else

typedef int32_t HRESULT;
typedef char16_t PluginWChar;
#define PLUGIN_WTEXT(s) u##s

#define S_OK ((HRESULT)0)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#endif

static_assert(sizeof(PluginWChar) == 2, "UTF-16 code units");
static_assert(sizeof(HRESULT) == 4, "HRESULT is 32 bits");

// HRESULT_FROM_WIN32(ERROR_INVALID_DATA): a raw SM2 signature that is not
// 64 bytes.
#define PLUGIN_E_INVALID_DATA ((HRESULT)0x8007000Du)

#endif
