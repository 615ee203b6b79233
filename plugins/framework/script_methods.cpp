/*
 * Helpers shared by the script objects' methods: tracing the names scripts ask for, checking
 * argument counts, and moving texts between the page's UTF-8 and Windows UTF-16 or BSTR. Each
 * failure is traced under the method's name through PLUGIN_TRACE_FAILURE with kTraceSource.
 */
#include "plugins/framework/script_methods.h"

#include "plugins/framework/plugin_utf.h"

namespace {

const char kTraceSource[] = "ScriptablePluginObject";

}  // namespace

void TraceIdentifierName(const char* what, NPIdentifier name) {
    // An integer identifier has no text.
    NPUTF8* text = NPN_UTF8FromIdentifier(name);
    TraceText(kTraceError, "%s: %s", what, text != nullptr ? text : "(an integer identifier)");
    NPN_MemFree(text);
}

bool CheckArgumentCount(const char* method, size_t count, const NPVariant* args, uint32_t argCount) {
    // A count of 0 accepts a null args list; any other count requires one.
    if (argCount != count || (count != 0 && args == nullptr)) {
        PLUGIN_TRACE_FAILURE(method, "argCount differs from the method's", E_INVALIDARG);
        return false;
    }
    return true;
}

bool ConvertArgumentText(const char* method, const NPString& in, BSTR* out) {
    char* utf8 = nullptr;
    HRESULT hr = ConverNPStringtoNULLEndString(&utf8, in.UTF8Characters, in.UTF8Length);
    wchar_t* wide = nullptr;
    uint32_t length = 0;
    if (SUCCEEDED(hr)) {
        // UTF8ToUTF16 measures its text up to a terminator, so it reads utf8 rather than the
        // NPString's own characters.
        hr = UTF8ToUTF16(utf8, &wide, &length);
    }
    delete[] utf8;
    if (SUCCEEDED(hr)) {
        *out = SysAllocStringLen(wide, length);
        hr = *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    delete[] wide;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE(method, "text conversion", hr);
    }
    return SUCCEEDED(hr);
}

bool SetTextResult(const char* method, const wchar_t* text, NPVariant* result) {
    char* utf8 = nullptr;
    uint32_t length = 0;
    // && stops early, so no NPVariant is built when the UTF-8 conversion fails; utf8 is freed in
    // both cases.
    const bool ok = SUCCEEDED(UTF16ToUTF8(text != nullptr ? text : L"", &utf8, &length)) &&
                    ConvertStringToNPVariant(utf8, result);
    if (!ok) {
        PLUGIN_TRACE_FAILURE(method, "the result text could not be handed over", E_OUTOFMEMORY);
    }
    delete[] utf8;
    return ok;
}
