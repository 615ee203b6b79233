// The version control AmbrelCtrl: one method that reads the version the
// installer wrote. The system's own components are 32-bit, so the value
// lives in the 32-bit view of the machine's software key, which this
// 64-bit control reads by that view's path.
#include <windows.h>

#include "ambrel.h"
#include "controls/comreg/com_server.h"

namespace {

class AmbrelCtrl : public comreg::DispatchObject<IAmbrelCtrl, AmbrelCtrl> {
public:
    static const IID& InterfaceId() { return IID_IAmbrelCtrl; }

    // Always S_OK: a missing key or value reads as version 0.
    HRESULT STDMETHODCALLTYPE QEVGetVersion(LONG* plVersion) override {
        if (plVersion == nullptr) {
            return E_POINTER;
        }
        *plVersion = 0;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Wow6432Node\\QEVebank", 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return S_OK;
        }
        DWORD value = 0;
        DWORD size = sizeof value;
        DWORD type = 0;
        if (RegQueryValueExW(key, L"QEVVersion", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof value) {
            *plVersion = static_cast<LONG>(value);
        }
        RegCloseKey(key);
        return S_OK;
    }
};

const comreg::ServerClass kAmbrelClass = {CLSID_AmbrelCtrl, LIBID_AMBRELLib, 1, 0,
                                          comreg::DispatchObject<IAmbrelCtrl, AmbrelCtrl>::Create};

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        comreg::ModuleAttach(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        comreg::ModuleDetach(reserved != nullptr);
    }
    return TRUE;
}

HRESULT STDAPICALLTYPE DllCanUnloadNow() { return comreg::CanUnloadNow(); }

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    return comreg::GetClassObject(kAmbrelClass, clsid, riid, out);
}

HRESULT STDAPICALLTYPE DllRegisterServer() { return comreg::RegisterServer(kAmbrelClass); }

HRESULT STDAPICALLTYPE DllUnregisterServer() { return comreg::UnregisterServer(kAmbrelClass); }

}  // extern "C"
