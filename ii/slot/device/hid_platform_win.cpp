/*
 * Binds the system HID, SetupAPI and user32 functions into one static table, at most once per
 * process, through InitOnceExecuteOnce. A table installed by HidPlatformInstall takes precedence
 * in HidPlatformActive.
 */
#include "ii/slot/device/hid_platform.h"

#include <cstddef>

#include "libs/oslayer/system_library.h"

// The table is twelve function pointers, in this order, on x86 and x64.
static_assert(sizeof(HidPlatform) == 12 * sizeof(void*), "HidPlatform layout");
// HidD_SetFeature must sit ninth, after eight pointers, for the layout to match.
static_assert(offsetof(HidPlatform, HidD_SetFeature) == 8 * sizeof(void*), "HidPlatform layout");

namespace {

HidPlatform g_system;
const HidPlatform* g_system_ok = nullptr;
INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
const HidPlatform* volatile g_installed = nullptr;

// Returns TRUE even when a function is missing, so the once is marked done. A failed binding is
// never retried, and HidPlatformSystem keeps returning null.
BOOL CALLBACK BindSystem(PINIT_ONCE, PVOID, PVOID*) {
    HMODULE hid = HvLoadSystemLibrary("hid.dll");
    HMODULE setupapi = HvLoadSystemLibrary("setupapi.dll");
    HMODULE user32 = HvLoadSystemLibrary("user32.dll");
    HidPlatform t = {};
    // The chain stops at the first function that does not resolve, and t is copied out only when
    // all ten do.
    bool ok = HvResolve(hid, "HidD_GetHidGuid", &t.HidD_GetHidGuid) &&
              HvResolve(hid, "HidD_GetAttributes", &t.HidD_GetAttributes) &&
              HvResolve(hid, "HidD_SetFeature", &t.HidD_SetFeature) &&
              HvResolve(hid, "HidD_GetFeature", &t.HidD_GetFeature) &&
              HvResolve(setupapi, "SetupDiGetClassDevsA", &t.SetupDiGetClassDevsA) &&
              HvResolve(setupapi, "SetupDiEnumDeviceInterfaces", &t.SetupDiEnumDeviceInterfaces) &&
              HvResolve(setupapi, "SetupDiGetDeviceInterfaceDetailA", &t.SetupDiGetDeviceInterfaceDetailA) &&
              HvResolve(setupapi, "SetupDiDestroyDeviceInfoList", &t.SetupDiDestroyDeviceInfoList) &&
              HvResolve(user32, "RegisterDeviceNotificationW", &t.RegisterDeviceNotificationW) &&
              HvResolve(user32, "UnregisterDeviceNotification", &t.UnregisterDeviceNotification);
    // These two are linked directly rather than resolved by name.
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
    // An installed table wins without the system libraries ever being bound.
    if (g_installed != nullptr) {
        return g_installed;
    }
    return HidPlatformSystem();
}

extern "C" void HidPlatformInstall(const HidPlatform* table) { g_installed = table; }
