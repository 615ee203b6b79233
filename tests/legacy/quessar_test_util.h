// Helpers of the Quessar tests that drive the module as a client does: the
// module loaded with LoadLibrary over the stand-in token, its function list,
// the configuration file and the fixture tokens.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <windows.h>

#include <string>
#include <vector>

#include "legacy/p11/pkcs11.h"
#include "legacy/pklib/pklib_config.h"
#include "tests/dvtoken/dv_control.h"
#include "tests/legacy/config_encoder.h"
#include "tests/oslayer/win_test_util.h"

namespace qtest {

#if defined(_WIN64)
inline const char* ModuleName() {
    return "Quessar_64.dll";
}
inline const char* TokenApiName() {
    return "DVTokenAPI_rvlt_64.dll";
}
#else
inline const char* ModuleName() {
    return "Quessar.dll";
}
inline const char* TokenApiName() {
    return "DVTokenAPI_rvlt.dll";
}
#endif

inline const char* Config() {
    return "[PKLIB1]\r\nLOGLEVEL = 0\r\nLOGFILE = pklib.log\r\nTRANSCODE =\r\nDEVICELIST = 0x40\r\n"
           "SOPIN_ERR_COUNT = 6\r\nPIN_ERR_COUNT = 6\r\nSUPERPIN_ERR_COUNT = 6\r\nCREATECONDITION = 0\r\n"
           "DELETECONDITION = 1\r\nOBJECT_NUM_MAX = 32\r\nDEFAULTSUPERPIN = 24681357\r\n"
           "DEFAULTUSERPIN = 24681357\r\nDEFAULTADMINPIN = 24681357\r\nPINID = 1\r\nSOPINID = 2\r\n"
           "SUPERPINID = 3\r\nSHAREPIN = 0\r\n"
           "[PKCS11]\r\nLOGFILE = pkcs11.log\r\nLOGLEVEL = 0\r\n"
           "[ECLIB]\r\nLOGFILE = eclib.log\r\nLOGLEVEL = 0\r\n";
}

// The module's configuration file, written where the library reads it.
inline void WriteConfig(std::string* pathOut, const char* text = Config()) {
    char path[260];
    ASSERT_EQ(1, GetConfigFilePath(path));
    *pathOut = path;
    ASSERT_TRUE(cfgtest::PlaceConfigFile(path, cfgtest::EncodeConfig(text)));
}

const uint8_t kUserPin[] = DVSIM_USER_PIN;
const uint8_t kSoPin[] = DVSIM_SO_PIN;
const CK_ULONG kPinLength = 8;

inline CK_UTF8CHAR_PTR Pin(const uint8_t* p) {
    return const_cast<CK_UTF8CHAR_PTR>(p);
}

// dvtokenctl on a store, as a second process. A failure says what became
// of the tool, so that a rare one in a long run can be told apart: not
// started (and why), not ended within a minute, or its exit code.
inline bool RunCtl(const std::string& store, const std::string& args) {
    wintest::Process p;
    if (!p.Start("dvtokenctl.exe", "--store \"" + store + "\" " + args)) {
        fprintf(stderr, "dvtokenctl %s: not started (error %lu)\n", args.c_str(), GetLastError());
        return false;
    }
    long code = p.Wait(60000);
    if (code != 0) {
        fprintf(stderr, "dvtokenctl %s: %s %ld\n", args.c_str(), code == -1 ? "still running after 60 s" : "exit code",
                code);
    }
    return code == 0;
}

// The loaded module, its function list and the device store of the test
// program.
struct Module {
    HMODULE dll = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    std::string store;
    std::string configPath;

    template <typename Fn>
    Fn Proc(const char* name) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
    }
    // dvtokenctl on the store, as a second process.
    bool Ctl(const std::string& args) const {
        return RunCtl(store, args);
    }
    // The configuration file, the store and the module; the stand-in token
    // API stays loaded for the whole run (its OpenSSL registers an exit
    // handler with the process).
    void Load(const std::string& storeName) {
        store = wintest::TempPath(storeName);
        SetEnvironmentVariableA("DVSIM_STORE", store.c_str());
        ASSERT_TRUE(dvsim::CreateStore(store));
        WriteConfig(&configPath);
        ASSERT_NE(nullptr, LoadLibraryA(TokenApiName()));
        dll = LoadLibraryA(ModuleName());
        ASSERT_NE(nullptr, dll) << GetLastError();
        auto get = Proc<CK_C_GetFunctionList>("C_GetFunctionList");
        ASSERT_NE(nullptr, get);
        ASSERT_EQ(CKR_OK, get(&f));
    }
    void Unload() {
        if (dll != nullptr) {
            FreeLibrary(dll);
        }
        DeleteFileA(configPath.c_str());
    }
    // Fixture tokens in ports 0 to count - 1 (slots 0x700 upward), the
    // other ports unplugged.
    void Tokens(uint32_t count) const {
        for (uint32_t n = 0; n < 10; ++n) {
            if (n < count) {
                ASSERT_TRUE(dvsim::InitToken(store, n, "pkcs", ""));
            } else {
                dvsim::Unplug(store, n);
            }
        }
    }
};

inline std::vector<uint8_t> U32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// A template whose entries own their values.
struct Tmpl {
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> entries;
    std::vector<CK_ATTRIBUTE> attrs;
    Tmpl(std::initializer_list<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> e) : entries(e) {
        for (auto& p : entries) {
            attrs.push_back({p.first, p.second.empty() ? nullptr : p.second.data(),
                             static_cast<CK_ULONG>(p.second.size())});
        }
    }
    Tmpl(const Tmpl&) = delete;
    CK_ATTRIBUTE* data() { return attrs.data(); }
    CK_ULONG count() const { return static_cast<CK_ULONG>(attrs.size()); }
};

}  // namespace qtest
