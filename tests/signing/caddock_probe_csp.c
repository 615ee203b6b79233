/* A provider image that is no provider: loading it leaves the environment
 * variable CADDOCK_PROBE_LOADED set to "1" in the process, so a test sees
 * whether CryptoAPI was ever asked to open a provider registered over it.
 * It exports no provider entry points, so every acquire of it fails. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        SetEnvironmentVariableW(L"CADDOCK_PROBE_LOADED", L"1");
    }
    return TRUE;
}
