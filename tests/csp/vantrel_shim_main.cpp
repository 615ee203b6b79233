// Entry point of the test flavour of the II provider library: the same
// library with the virtual token's HID shim in place of the system's HID
// libraries and the project's test maker key. Never shipped.
#define II_HID_TEST_HOOKS 1
#include <windows.h>

#include "ii/csp/vantrel_lib.h"
#include "ii/slot/device/hid_platform.h"
#include "ii/slot/device/secure_channel.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/shim/hid_shim.h"

// For a program that loads this library through CryptoAPI (the signature
// benchmark): the calling thread's requests to the virtual token's server
// and the milliseconds spent in them, as VtokenShimThreadExchanges gives
// them. An export of the test flavour only.
extern "C" __declspec(dllexport) void VantrelShimThreadExchanges(unsigned long long* requests, double* ms) {
    VtokenShimThreadExchanges(requests, ms);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        HidPlatformInstall(VtokenShimPlatform());
        if (SecureChannelSetMakerKey(vtoken::kTestMakerPublicKey, 64) != 0) {
            return FALSE;
        }
        return VantrelAttach(instance) != 0 ? TRUE : FALSE;
    }
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        VantrelDetach(instance);
        VtokenShimClose();
    }
    return TRUE;
}
