// A test-only DLL around the token library, so that its lifetime can be
// driven as a program that loads the module sees it: initialise (the
// device monitor starts), finalise, and FreeLibrary with or without
// finalising first. Its entry point is the module's own (quessar_main.cpp).
#include <windows.h>

#include "legacy/services/csp_services.h"
#include "legacy/pklib/pklib.h"
#include "legacy/pklib/pklib_internal.h"
#include "legacy/pklib/token_cache.h"

HINSTANCE g_quessarInstance = nullptr;

// The module's entry point wipes the XC token API's kept PINs; this copy
// has no XC token API.
void XcProcessDetach() {}

extern "C" {

// Substitute namespace functions for this copy of the library (the
// resolver lives in the calling program, so it outlives an unload).
__declspec(dllexport) void LifeUseNamespaceFunctions(void (*resolver)(HMODULE, NamespaceApi*)) {
    SetPrivateNamespaceResolver(resolver);
}

// The cache mapping's name for a serial (opens the cache's namespace).
__declspec(dllexport) int LifeCacheMappingName(const char* serial, char* name, uint32_t size) {
    char mutexName[128];
    return TokenCacheNames(serial, mutexName, name, size < sizeof(mutexName) ? size : sizeof(mutexName));
}

__declspec(dllexport) uint32_t LifeInitialize() {
    return PKLib_Initialize();
}

__declspec(dllexport) uint32_t LifeFinalize() {
    return PKLib_Finalize();
}

// The monitor's hidden window (null when it is not running).
__declspec(dllexport) HWND LifeMonitorWindow() {
    return PklibMonitorWindow();
}

// Device messages for the token that the monitor has handled so far.
__declspec(dllexport) uint32_t LifePendingChanges() {
    return PklibPendingChanges();
}

// The next slot event without waiting (kPklibNoEvent when there is none).
__declspec(dllexport) uint32_t LifeSlotEvent(uint16_t* id, uint32_t* present) {
    return PKLib_WaitSlotEvent(1, id, present);
}

}  // extern "C"
