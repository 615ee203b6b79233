// Argument and result helpers of the plug-ins' script objects: tracing an
// argument list, numbers and texts out of NPVariants, and texts into
// browser-owned String results.
#ifndef PLUGINS_FRAMEWORK_PLUGIN_ARGS_H
#define PLUGINS_FRAMEWORK_PLUGIN_ARGS_H

#include <stdint.h>

#include "plugins/framework/npapi.h"
#include "plugins/framework/plugin_types.h"

// The longest page text a plug-in takes (bytes of UTF-8). A longer one is
// refused before anything is allocated.
constexpr uint32_t kMaxPageTextLength = 64u * 1024 * 1024;

// Traces the count, then each argument's index and type, with the value of
// a Bool, Int32 or Double and the length of a String (never its text).
void TraceParameterInfo(const NPVariant* args, uint32_t argCount);

// Int32: its value; Double: the value truncated toward zero (saturated to
// the int32 range, NaN giving 0); any other type: -1.
int32_t NPVariantToLong(const NPVariant& variant);

// A zero-filled new[] buffer of length + 1 bytes holding the length bytes
// of utf8Characters, in *out (the caller frees it with delete[]). S_OK;
// E_OUTOFMEMORY with *out null when memory is short or length is above
// kMaxPageTextLength; E_POINTER for a null out, or null characters with a
// non-zero length.
HRESULT ConverNPStringtoNULLEndString(char** out, const NPUTF8* utf8Characters, uint32_t length);

// Makes *result a String over an NPN_MemAlloc copy of text (strlen + 1
// bytes, the terminator included; the length excludes it). The browser owns
// the copy afterwards. False for a null text or result, a text above
// kMaxPageTextLength, or when NPN_MemAlloc gives nothing; *result is then
// unchanged.
bool ConvertStringToNPVariant(const char* text, NPVariant* result);

// What a script object's InvokeDefault answers: the String
// "default method return val"; false when memory is short.
bool InvokeDefaultResult(NPVariant* result);

#endif
