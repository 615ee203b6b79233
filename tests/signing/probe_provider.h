// The probe provider (PROBE.md) registered under a name of the test's own
// for the holder's life: "Image Path" bin/caddock_probe_csp.dll and type
// PROV_RSA_FULL under the platform's provider key.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "tests/oslayer/win_test_util.h"

namespace probetest {

class ProbeProvider {
public:
    explicit ProbeProvider(const std::string& name)
        : path_("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + name) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
            const std::string image = wintest::ExeDir() + "caddock_probe_csp.dll";
            const DWORD type = PROV_RSA_FULL;
            RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                           static_cast<DWORD>(image.size() + 1));
            RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof(type));
            RegCloseKey(key);
        }
    }
    ~ProbeProvider() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, path_.c_str()); }
    ProbeProvider(const ProbeProvider&) = delete;
    ProbeProvider& operator=(const ProbeProvider&) = delete;

private:
    std::string path_;
};

// The probe's script (CADDOCK_PROBE_SCRIPT) for the holder's life.
class ProbeScript {
public:
    explicit ProbeScript(const std::string& script) { Set(script); }
    ~ProbeScript() { SetEnvironmentVariableA("CADDOCK_PROBE_SCRIPT", nullptr); }
    void Set(const std::string& script) { SetEnvironmentVariableA("CADDOCK_PROBE_SCRIPT", script.c_str()); }
    ProbeScript(const ProbeScript&) = delete;
    ProbeScript& operator=(const ProbeScript&) = delete;
};

}  // namespace probetest
