#include "plugins/framework/plugin_error_text.h"

#include <wchar.h>

#include "plugins/framework/plugin_errors.h"

namespace {

const size_t kMessageMax = kPluginErrorTextMax - kPluginErrorTailLength;

// The string id of module's table, at most kPluginErrorTextMax characters
// as the plug-ins' buffer holds them; empty when the id has none.
std::wstring TableText(HMODULE module, uint16_t id) {
    wchar_t buffer[kPluginErrorTextMax + 1] = {};
    int n = LoadStringW(module, id, buffer, static_cast<int>(kPluginErrorTextMax + 1));
    return std::wstring(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// The system's message of code. FormatMessageW fails rather than cut a
// message longer than a fixed buffer, so the system allocates it.
std::wstring SystemText(uint32_t code) {
    wchar_t* message = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text;
    if (message != nullptr) {
        text.assign(message, n);
        LocalFree(message);
    }
    return text;
}

}  // namespace

std::wstring PluginLastErrorText(HMODULE module, uint32_t code) {
    std::wstring text =
        IsPluginError(code) ? TableText(module, static_cast<uint16_t>(code & 0xFFFFu)) : SystemText(code);
    if (text.size() > kMessageMax) {
        size_t keep = kMessageMax;
        if (IS_HIGH_SURROGATE(text[keep - 1])) {
            keep--;
        }
        text.resize(keep);
    }
    wchar_t tail[kPluginErrorTailLength + 1];
    swprintf(tail, kPluginErrorTailLength + 1, L"\n(0x%08x)", static_cast<unsigned>(code));
    text += tail;
    return text;
}

BSTR PluginLastErrorBstr(HMODULE module, uint32_t code) {
    return SysAllocString(PluginLastErrorText(module, code).c_str());
}
