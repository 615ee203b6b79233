// The fixture of the tests that reach the older tokens' provider
// "Dalvern CSP for RVLT v1.0" through Wine's advapi32 by its registered
// name: the copy of Quessar beside the scripted dialog library
// (bin/scripted_ui/) registered in the program's registry view for the
// run (the runner's registration is put back at the end), the scripted
// dialog's script and logs, and small helpers for acquires and provider
// parameters. A test program includes it once, then:
//
//   class Keys : public provtest::ProvFixture {
//   protected:
//       static void SetUpTestSuite() { Start("prov_keys"); }
//   };
//
// Quessar stays loaded once its threads run, so each program loads it once.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/legacy/xc_test_util.h"
#include "tests/pki/test_pki.h"

namespace provtest {


constexpr char kProvName[] = "Dalvern CSP for RVLT v1.0";
constexpr char kProvKey[] = "Software\\Microsoft\\Cryptography\\Defaults\\Provider\\Dalvern CSP for RVLT v1.0";

inline xctest::Quessar& Q() {
    static xctest::Quessar q;
    return q;
}

// The folder of the scripted dialog library's script and logs, one per
// test program (SetTag before the first use).
inline std::string& Tag() {
    static std::string tag = "prov";
    return tag;
}
inline std::string ScriptFolder() {
    static const std::string folder = wintest::TempPath(Tag() + "_ui") + "\\";
    return folder;
}
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
inline void Script(const std::string& lines) {
    std::ofstream(ScriptFolder() + "script.txt", std::ios::binary) << lines;
    DeleteFileA((ScriptFolder() + "calls.log").c_str());
    DeleteFileA((ScriptFolder() + "select.log").c_str());
}
inline std::string CallsLog() {
    return ReadText(ScriptFolder() + "calls.log");
}
inline std::string SelectLog() {
    return ReadText(ScriptFolder() + "select.log");
}

// The runner's "Image Path" of the provider, put back at the end.
inline std::string g_savedImage;
inline bool g_hadImage = false;

inline void SetImagePath(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProvKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                            static_cast<DWORD>(path.size() + 1)));
    const DWORD type = PROV_RSA_FULL;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4));
    RegCloseKey(key);
}

class Registration : public ::testing::Environment {
public:
    void SetUp() override {
        char value[520] = {};
        DWORD size = sizeof(value) - 1;
        g_hadImage = RegGetValueA(HKEY_LOCAL_MACHINE, kProvKey, "Image Path", RRF_RT_REG_SZ, nullptr, value, &size) ==
                     ERROR_SUCCESS;
        g_savedImage = value;
    }
    void TearDown() override {
        if (g_hadImage) {
            SetImagePath(g_savedImage);
        } else {
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, kProvKey);
        }
    }
};
inline const auto* const g_registration = ::testing::AddGlobalTestEnvironment(new Registration);

// One acquire through advapi32: the result, the last error and the handle.
struct Acquired {
    BOOL ok;
    DWORD error;
    HCRYPTPROV prov;
};
inline Acquired Acquire(const char* container, DWORD flags) {
    Acquired a{FALSE, 0, 0};
    SetLastError(0);
    a.ok = CryptAcquireContextA(&a.prov, container, kProvName, PROV_RSA_FULL, flags);
    a.error = a.ok ? 0 : GetLastError();
    return a;
}

// A provider parameter as bytes; an empty vector with *error on failure.
inline std::vector<uint8_t> GetParam(HCRYPTPROV prov, DWORD param, DWORD flags = 0, DWORD* error = nullptr) {
    DWORD size = 0;
    std::vector<uint8_t> out;
    SetLastError(0);
    if (!CryptGetProvParam(prov, param, nullptr, &size, flags)) {
        if (error != nullptr) {
            *error = GetLastError();
        }
        return out;
    }
    out.resize(size + 1);
    if (!CryptGetProvParam(prov, param, out.data(), &size, flags)) {
        if (error != nullptr) {
            *error = GetLastError();
        }
        out.clear();
        return out;
    }
    out.resize(size);
    if (error != nullptr) {
        *error = 0;
    }
    return out;
}
inline std::string GetText(HCRYPTPROV prov, DWORD param, DWORD flags = 0) {
    std::vector<uint8_t> v = GetParam(prov, param, flags);
    return std::string(v.begin(), v.end()).c_str();
}
inline uint32_t GetU32(HCRYPTPROV prov, DWORD param) {
    std::vector<uint8_t> v = GetParam(prov, param);
    uint32_t x = 0xFFFFFFFFu;
    if (v.size() == 4) {
        memcpy(&x, v.data(), 4);
    }
    return x;
}

// A verify context on the token with serial (the first token for an empty
// one) whose user PIN the provider has verified: containers are created
// without a prompt, so a caller gives the PIN first. Released by the
// caller when done.
inline HCRYPTPROV LoggedIn(const std::string& serial = "") {
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextA(&prov, nullptr, kProvName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        << std::hex << GetLastError();
    if (!serial.empty()) {
        EXPECT_TRUE(CryptSetProvParam(prov, 1003, reinterpret_cast<const BYTE*>(serial.c_str()), 0))
            << std::hex << GetLastError();
    }
    EXPECT_TRUE(CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(DVSIM_USER_PIN), 0))
        << std::hex << GetLastError();
    return prov;
}

// The container names PP_ENUMCONTAINERS walks, with a size query before
// every read.
inline std::vector<std::string> EnumContainers(HCRYPTPROV prov) {
    std::vector<std::string> names;
    DWORD flags = CRYPT_FIRST;
    for (int guard = 0; guard < 40; ++guard) {
        char name[300] = {};
        DWORD size = 0;
        if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, nullptr, &size, flags)) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
            break;
        }
        size = sizeof(name);
        EXPECT_TRUE(CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, flags));
        names.push_back(name);
        flags = CRYPT_NEXT;
    }
    return names;
}

class ProvFixture : public ::testing::Test {
protected:
    // Loads Quessar with a store named after tag, registers it and sets
    // up the scripted dialog's folder; once per program.
    static void Start(const char* tag) {
        if (Q().dll != nullptr) {
            return;
        }
        Tag() = tag;
        CreateDirectoryA(ScriptFolder().c_str(), nullptr);
        SetEnvironmentVariableA("XC_UI_SCRIPT", (ScriptFolder() + "script.txt").c_str());
        Script("");
        Q().Load(std::string(tag) + "_store", xctest::ScriptedUiFolder());
        if (Q().dll == nullptr) {
            return;
        }
        SetImagePath(xctest::ScriptedUiFolder() + qtest::ModuleName());
    }

    void SetUp() override { ASSERT_NE(nullptr, Q().dll); }

    // Tokens in ports 0 to count - 1 (fixture tokens).
    static void Tokens(uint32_t count) { Q().Tokens(count); }
};

}  // namespace provtest
