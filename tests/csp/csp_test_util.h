// What the provider's Windows tests share: their folder, the test
// flavour's file name, and its registration under the provider's name in
// this bitness's registry view.
#ifndef II_TESTS_CSP_CSP_TEST_UTIL_H
#define II_TESTS_CSP_CSP_TEST_UTIL_H

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "ii/csp/csp_entry.h"

namespace csptest {

inline std::string BinDir() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

#ifdef _WIN64
constexpr char kShimName[] = "Vantrel_64_shim.dll";
constexpr REGSAM kView = KEY_WOW64_64KEY;
#else
constexpr char kShimName[] = "Vantrel_shim.dll";
constexpr REGSAM kView = KEY_WOW64_32KEY;
#endif

// Registers the test flavour under the provider's name: image path,
// provider type 1, no signature file.
inline bool RegisterProvider() {
    const char key_path[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" VANTREL_PROV_NAME;
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_SET_VALUE | kView, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    std::string image = BinDir() + kShimName;
    DWORD type = PROV_RSA_FULL, sig_in_file = 0;
    bool ok = RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                             static_cast<DWORD>(image.size() + 1)) == ERROR_SUCCESS &&
              RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type) ==
                  ERROR_SUCCESS &&
              RegSetValueExA(key, "SigInFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&sig_in_file),
                             sizeof sig_in_file) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

}  // namespace csptest

#endif
