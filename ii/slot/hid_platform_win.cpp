/*
 * Binds the HID, device-setup and device-notification functions the transport uses into one table,
 * loading each library by its path in the system directory. Binding runs once per process through
 * INIT_ONCE; if any function is missing, HidPlatformSystem returns null from then on, because the
 * failure is kept rather than retried. Test builds can install a replacement table, which
 * HidPlatformActive prefers.
 */
#include "ii/slot/hid_platform.h"

#include <cstddef>


// The table is twelve function pointers, in this order, on x86 and x64.
static_assert(sizeof(HidPlatform) == 12 * sizeof(void*), "HidPlatform layout");
static_assert(offsetof(HidPlatform, HidD_SetFeature) == 8 * sizeof(void*), "HidPlatform layout");

namespace {

// Loads a system library by its full path in the system directory, so that
// no copy planted beside the application or on the search path is taken.
HMODULE LoadSystemLibrary(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    size_t len = 0;
    while (name[len] != 0) {
        ++len;
    }
    // Example: a 19-character directory, the separator, the 7 characters of hid.dll and the NUL
    // need 28 of the MAX_PATH characters.
    if (n == 0 || n + 1 + len + 1 > MAX_PATH) {
        return nullptr;
    }
    path[n] = L'\\';
    for (size_t i = 0; i <= len; ++i) {
        path[n + 1 + i] = name[i];
    }
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Writes null into *out when the module or symbol is missing, and returns whether the symbol was
// found.
template <typename T>
bool Bind(HMODULE m, const char* name, T* out) {
    FARPROC p = m != nullptr ? GetProcAddress(m, name) : nullptr;
    *out = reinterpret_cast<T>(reinterpret_cast<void*>(p));
    return p != nullptr;
}

HidPlatform g_system;
const HidPlatform* g_system_ok = nullptr;
INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
#ifdef II_HID_TEST_HOOKS
const HidPlatform* volatile g_installed = nullptr;
#endif

// The && chain stops at the first missing symbol; returning TRUE still marks the one-time run as
// done. The libraries are never freed, because the table points into them.
BOOL CALLBACK BindSystem(PINIT_ONCE, PVOID, PVOID*) {
    HMODULE hid = LoadSystemLibrary(L"hid.dll");
    HMODULE setupapi = LoadSystemLibrary(L"setupapi.dll");
    HMODULE user32 = LoadSystemLibrary(L"user32.dll");
    HidPlatform t = {};
    bool ok = Bind(hid, "HidD_GetHidGuid", &t.HidD_GetHidGuid) &&
              Bind(hid, "HidD_GetAttributes", &t.HidD_GetAttributes) &&
              Bind(hid, "HidD_SetFeature", &t.HidD_SetFeature) &&
              Bind(hid, "HidD_GetFeature", &t.HidD_GetFeature) &&
              Bind(setupapi, "SetupDiGetClassDevsA", &t.SetupDiGetClassDevsA) &&
              Bind(setupapi, "SetupDiEnumDeviceInterfaces", &t.SetupDiEnumDeviceInterfaces) &&
              Bind(setupapi, "SetupDiGetDeviceInterfaceDetailA", &t.SetupDiGetDeviceInterfaceDetailA) &&
              Bind(setupapi, "SetupDiDestroyDeviceInfoList", &t.SetupDiDestroyDeviceInfoList) &&
              Bind(user32, "RegisterDeviceNotificationW", &t.RegisterDeviceNotificationW) &&
              Bind(user32, "UnregisterDeviceNotification", &t.UnregisterDeviceNotification);
    // These two come from this module's own imports rather than from a loaded library.
    t.CreateFileA = &::CreateFileA;
    t.CloseHandle = &::CloseHandle;
    if (ok) {
        g_system = t;
        g_system_ok = &g_system;
    }
    return TRUE;
}

}  // namespace

extern "C" const HidPlatform* HidPlatformSystem(void) {
    InitOnceExecuteOnce(&g_once, BindSystem, nullptr, nullptr);
    return g_system_ok;
}

extern "C" const HidPlatform* HidPlatformActive(void) {
#ifdef II_HID_TEST_HOOKS
    if (g_installed != nullptr) {
        return g_installed;
    }
#endif
    return HidPlatformSystem();
}

#ifdef II_HID_TEST_HOOKS
extern "C" void HidPlatformInstall(const HidPlatform* table) { g_installed = table; }
#endif
