// The certificate control for tests that load it beside another fixture
// (the registrar's) or more than once (a fresh copy reads its log settings
// anew): Velmo loaded by full path from a path of the test's choosing, its
// operations taken through OcxGetFunction as the browser plug-in takes
// them; and certificates whose names the test chooses, outside the
// control's own fixture (velmo_harness.h).
#pragma once

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "controls/tessom/ocx_api.h"
#include "tests/pki/test_pki.h"
#include "tests/tools/ostrel_harness.h"
#include "tests/tools/saved_settings.h"

namespace tessomtest {

// The registry view the control of this bitness reads.
inline REGSAM OwnView() {
    return sizeof(void*) == 8 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

// Sets the variables in this process, where the in-process providers read
// them when they are first loaded.
inline void SetEnv(const ostreltest::Env& env) {
    for (const auto& v : env) {
        SetEnvironmentVariableA(v.first.c_str(), v.second.c_str());
    }
}

// ASCII text as the control's names hold it.
inline std::string Narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

// A DER certificate of the test PKI's issuing CA whose common name is name
// (ASCII, any length), for the key of the PKI's "user-units" certificate,
// with a random serial of its own.
inline std::vector<uint8_t> CertNamed(const std::wstring& name) {
    const std::string cn = Narrow(name);
    testpki::UserCert what;
    what.commonName = cn.c_str();
    return testpki::IssueUserCertForKeyOf(testpki::ReadFile("user-units.der"), what);
}

// A certificate of CertNamed written to path.
inline bool WriteCertNamed(const std::string& path, const std::wstring& name) {
    const std::vector<uint8_t> der = CertNamed(name);
    return !der.empty() && toolstest::WriteWhole(path, std::string(der.begin(), der.end()));
}

// One loaded copy of the control.
class Velmo {
public:
    Velmo() = default;
    ~Velmo() { Unload(); }
    Velmo(const Velmo&) = delete;
    Velmo& operator=(const Velmo&) = delete;

    // Loads the control from path (full path); false with *error when it or
    // its OcxGetFunction export is missing.
    bool Load(const std::string& path, std::string* error) {
        Unload();
        m_module = LoadLibraryA(path.c_str());
        if (m_module == nullptr) {
            *error = "cannot load " + path + ", error " + std::to_string(GetLastError());
            return false;
        }
        m_get = reinterpret_cast<OcxGetFunctionFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(m_module, "OcxGetFunction")));
        if (m_get == nullptr) {
            *error = path + " has no OcxGetFunction";
            Unload();
            return false;
        }
        return true;
    }
    void Unload() {
        if (m_module != nullptr) {
            FreeLibrary(m_module);
        }
        m_module = nullptr;
        m_get = nullptr;
    }
    bool Loaded() const { return m_get != nullptr; }

    // The operation at index as Fn; null when the control refuses it.
    template <typename Fn>
    Fn Op(int index) const {
        void* fn = nullptr;
        if (m_get == nullptr || m_get(index, &fn) != 0) {
            return nullptr;
        }
        return reinterpret_cast<Fn>(fn);
    }

private:
    HMODULE m_module = nullptr;
    OcxGetFunctionFn m_get = nullptr;
};

}  // namespace tessomtest
