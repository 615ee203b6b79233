// Entry point of Quessar, the older tokens' library.
#include <windows.h>

extern HINSTANCE g_quessarInstance;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_quessarInstance = instance;
        DisableThreadLibraryCalls(instance);
    }
    // Nothing to stop at detach: the slot-event and device-monitor threads
    // hold references to the library, so an unload happens only after
    // C_Finalize has stopped them, and at process exit the system reclaims
    // everything (no thread is ever ended by force).
    return TRUE;
}
