// UTF-16 and UTF-8 texts of the plug-ins (Windows only): the browser speaks
// UTF-8, Windows UTF-16. Buffers come from new[] and the caller frees them
// with delete[]; on failure the outputs are null and 0.
#ifndef PLUGINS_FRAMEWORK_PLUGIN_UTF_H
#define PLUGINS_FRAMEWORK_PLUGIN_UTF_H

#include <stdint.h>

#include "plugins/framework/plugin_types.h"

// UTF-8 of text and its terminator; *length = bytes without the
// terminator (an empty text gives a buffer of one zero byte and 0). Null
// text, out or length: E_POINTER; a failed conversion: HRESULT_FROM_WIN32
// of its error; no memory: E_OUTOFMEMORY.
HRESULT UTF16ToUTF8(const wchar_t* text, char** out, uint32_t* length);

// The reverse: *length = UTF-16 units without the terminator.
HRESULT UTF8ToUTF16(const char* text, wchar_t** out, uint32_t* length);

#endif
