// The text a plug-in's GetLastErrorDesc gives for a failure code (Windows
// only): the message of the code, a line feed and the code in parentheses,
// "(0x" and eight lower-case hex digits, as one string of at most 511
// UTF-16 characters (the plug-ins' 512-character buffer with its NUL).
#ifndef PLUGINS_FRAMEWORK_PLUGIN_ERROR_TEXT_H
#define PLUGINS_FRAMEWORK_PLUGIN_ERROR_TEXT_H

#include <stdint.h>
#include <windows.h>
#include <oleauto.h>

#include <string>

// The characters of a last-error text, without the NUL.
constexpr size_t kPluginErrorTextMax = 511;
// Those of its tail "\n(0x%08x)".
constexpr size_t kPluginErrorTailLength = 13;

// The message of code:
//   - a code with the customer bit (plugin_errors.h: the plug-in codes and
//     the selection dialog's cancel 0x20001002) names the string of its low
//     16 bits in module's string table, in the language the resource loader
//     picks for the thread; an id without a string gives no message;
//   - any other code is a system code: the system's message for it
//     (FormatMessageW, language neutral); a code the system has no message
//     for gives none.
// The message keeps at most kPluginErrorTextMax - kPluginErrorTailLength
// (498) characters, so that the tail always follows whole: a longer one is
// cut there (not inside a surrogate pair). The tail follows in every case,
// so the result is never empty. module is the plug-in's own module (its
// HINSTANCE).
std::wstring PluginLastErrorText(HMODULE module, uint32_t code);

// The same as a new BSTR (SysAllocString) for the caller to free; null
// when there is no memory.
BSTR PluginLastErrorBstr(HMODULE module, uint32_t code);

#endif
