// Entry point of Quessar, the older tokens' library.
#include <openssl/crypto.h>
#include <windows.h>

#include "legacy/pklib/token_cache.h"
#include "legacy/xc/xc_api.h"

extern HINSTANCE g_quessarInstance;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_quessarInstance = instance;
        DisableThreadLibraryCalls(instance);
    }
    // No thread to stop at detach: the slot-event and device-monitor
    // threads hold references to the library, so an unload happens only
    // after C_Finalize has stopped them (no thread is ever ended by force).
    // The library's own OpenSSL registers no exit handler with the process
    // (see C_Initialize), so it is cleaned up here when the library is
    // unloaded; at process exit the system reclaims everything.
    // The token cache's private namespace and its boundary are closed here
    // too; at process exit they go with the process.
    // The SO PINs that the XC token API keeps leave no trace, at unload and
    // at process exit alike.
    if (reason == DLL_PROCESS_DETACH) {
        XcProcessDetach();
    }
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        CloseTokenCacheNamespace();
        OPENSSL_cleanup();
    }
    return TRUE;
}
