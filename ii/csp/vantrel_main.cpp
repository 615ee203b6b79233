// Entry point of the shipped II provider library: it binds the system's
// HID libraries only (the slot library's default binding).
#include <windows.h>

#include "ii/csp/vantrel_lib.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        return VantrelAttach(instance) != 0 ? TRUE : FALSE;
    }
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        // On process exit (reserved set) other threads are gone already and
        // the system reclaims everything; only an unload stops our parts.
        VantrelDetach(instance);
    }
    return TRUE;
}
