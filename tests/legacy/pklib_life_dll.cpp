// A test-only DLL around the token library, so that its lifetime can be
// driven as a program that loads the module sees it: initialise (the
// device monitor starts), finalise, and FreeLibrary with or without
// finalising first.
#include <windows.h>

#include "legacy/p11/pklib.h"
#include "legacy/p11/pklib_internal.h"

extern "C" {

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
