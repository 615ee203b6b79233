// The fixture of the XC token API's tests: Quessar loaded by full path
// from a folder (the test program's own, or bin/scripted_ui/ where the
// scripted dialog library sits beside copies of Quessar and the stand-in
// token API), every XC export resolved by name into a typed pointer, the
// module's configuration file with an [ECLIB] section of the test's
// choice, the stand-in's store, plugged tokens and its call counters.
//
//   xctest::Quessar q;
//   q.Load("xc_api_store");                      // program folder
//   q.Load("xc_pin_store", xctest::ScriptedUiFolder(),
//          xctest::ConfigText("LOGFILE = x.log\r\nLOGLEVEL = 0\r\n"));
//   q.Tokens(2);                                  // ports 0 and 1
//   XcKeyHandle key = 0;
//   EXPECT_EQ(0u, q.api.XC_ConnectEkey(0, &key));
//
// Quessar stays loaded for the rest of the process once XC start-up has
// run (its threads hold the library), so a test program loads it once and
// orders its tests.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <windows.h>

#include <string>
#include <vector>

#include "legacy/xc/xc_api.h"
#include "legacy/xc/xc_pin_cache.h"
#include "legacy/p11/pkcs11.h"
#include "tests/dvtoken/dv_control.h"
#include "tests/legacy/quessar_test_util.h"
#include "tests/oslayer/win_test_util.h"

namespace xctest {

// Every export of the XC token API with the bytes of its stdcall arguments
// (the x86 decoration "@n" that must not be exported).
#define XCTEST_EACH_EXPORT(F)                                                                              \
    F(XC_ConnectEkey, 8) F(XC_DisconnectEkey, 4) F(XC_GetDevState, 8) F(XC_GetTokenAPIHandle, 8)          \
    F(XC_Lock, 4) F(XC_Unlock, 4) F(XC_RegisterDevChange, 8) F(EX_XC_GetLastError, 4)                      \
    F(XC_GetKeyParam, 12) F(XC_SetContainerParam, 20) F(XC_ReadUserFile, 16) F(XC_WriteUserFile, 16)       \
    F(XC_VerifyPin, 16) F(XC_ChangePin, 24) F(XC_UnlockPin, 20) F(XC_GetEkeyParam, 20)                     \
    F(XC_SetEkeyParam, 20) F(XC_FormatEkey, 8) F(XC_BlankEkey, 4) F(XC_GenRandom, 12)                      \
    F(XC_CreateContainer, 16) F(XC_DeleteContainer, 4) F(XC_SetCurContainer, 12)                           \
    F(XC_GetContainerParam, 20) F(XC_GenRSAKey, 8) F(XC_WriteRSAKey, 24) F(XC_ReadRSAPubKey, 16)           \
    F(XC_RSASign, 24) F(XC_RSAVerify, 24) F(XC_RSAEncrypt, 24) F(XC_RSADecrypt, 24) F(XC_WriteCert, 16)    \
    F(XC_ReadCert, 16) F(XC_CreateKey, 24) F(XC_SetKeyParam, 20) F(XC_Encrypt, 24) F(XC_Decrypt, 24)       \
    F(XC_CreateUserFile, 20) F(XC_CreateUserFileEx, 24) F(XC_DeleteUserFile, 4)                            \
    F(XC_DeleteUserFileEx, 8) F(XC_WriteUserFileEx, 16) F(XC_ReadUserFileEx, 16) F(XC_GetUserFileInfo, 12) \
    F(XC_ListUserFile, 12)

// The exports as typed pointers, named as exported: q.api.XC_GetDevState.
struct Api {
#define XCTEST_MEMBER(name, bytes) decltype(&::name) name = nullptr;
    XCTEST_EACH_EXPORT(XCTEST_MEMBER)
#undef XCTEST_MEMBER
};

struct ExportName {
    const char* name;
    uint32_t stackBytes;
};

inline const std::vector<ExportName>& ExportNames() {
    static const std::vector<ExportName> names = {
#define XCTEST_NAME(name, bytes) {#name, bytes},
        XCTEST_EACH_EXPORT(XCTEST_NAME)
#undef XCTEST_NAME
    };
    return names;
}

// The test program's folder and the scripted dialog library's folder
// beside it (both end with a backslash).
inline std::string ProgramFolder() {
    return wintest::ExeDir();
}
inline std::string ScriptedUiFolder() {
    return ProgramFolder() + "scripted_ui\\";
}

// The module's configuration text (qtest::Config()) with the given lines
// as its [ECLIB] section; eclib null leaves the section out.
inline std::string ConfigText(const char* eclib) {
    std::string text = qtest::Config();
    text = text.substr(0, text.find("[ECLIB]"));
    if (eclib != nullptr) {
        text += "[ECLIB]\r\n";
        text += eclib;
    }
    return text;
}

// A whole file as text ("" when it cannot be opened) / a file written anew
// with text. Paths narrow or wide.
inline HANDLE OpenTextFile(const std::string& path, bool write) {
    return write ? CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)
                 : CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
}
inline HANDLE OpenTextFile(const std::wstring& path, bool write) {
    return write ? CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)
                 : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
}

template <typename Path>
std::string ReadFileText(const Path& path) {
    std::string text;
    HANDLE f = OpenTextFile(path, false);
    if (f == INVALID_HANDLE_VALUE) {
        return text;
    }
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(f, chunk, sizeof(chunk), &got, nullptr) && got > 0) {
        text.append(chunk, got);
    }
    CloseHandle(f);
    return text;
}

template <typename Path>
void WriteFileText(const Path& path, const std::string& text) {
    HANDLE f = OpenTextFile(path, true);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    CloseHandle(f);
}

// The length of the PIN this user's PIN cache holds for the token in port
// n of the store (its id: the serial number as the token information
// gives it, blank-padded to 16); 0 for none. Read in the calling process
// (the program links legacy_xc).
inline uint32_t CachedPinLength(const std::string& store, uint32_t n) {
    std::string serial = dvsim::Serial(store, n);
    serial.resize(16, ' ');
    EXPECT_EQ(1, OpenPinCache());
    uint8_t pin[kPinBlockMaxPin];
    uint32_t length = 0;
    EXPECT_EQ(1, PinCacheLoad(reinterpret_cast<const uint8_t*>(serial.data()), pin, &length, 1, kPinBlockMaxPin));
    SecureZeroMemory(pin, sizeof(pin));
    return length;
}

// Quessar, its function list, its XC exports and the stand-in's store.
struct Quessar {
    std::string folder;
    std::string store;
    std::string configPath;
    HMODULE tokenApi = nullptr;
    HMODULE dll = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    Api api;

    template <typename Fn>
    Fn Proc(const char* name) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
    }

    // Writes the configuration, makes the store (DVSIM_STORE) and loads
    // the stand-in token API and Quessar by full path from dir. Every XC
    // export must resolve.
    void Load(const std::string& storeName, const std::string& dir = ProgramFolder(),
              const std::string& config = qtest::Config()) {
        folder = dir;
        store = wintest::TempPath(storeName);
        SetEnvironmentVariableA("DVSIM_STORE", store.c_str());
        ASSERT_TRUE(dvsim::CreateStore(store));
        WriteConfig(config);
        tokenApi = LoadLibraryExA((folder + qtest::TokenApiName()).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(nullptr, tokenApi) << folder << " " << GetLastError();
        dll = LoadLibraryExA((folder + qtest::ModuleName()).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(nullptr, dll) << folder << " " << GetLastError();
        auto get = Proc<CK_C_GetFunctionList>("C_GetFunctionList");
        ASSERT_NE(nullptr, get);
        ASSERT_EQ(CKR_OK, get(&f));
#define XCTEST_RESOLVE(name, bytes)                                       \
    api.name = Proc<decltype(&::name)>(#name);                            \
    ASSERT_NE(nullptr, reinterpret_cast<void*>(api.name)) << #name;
        XCTEST_EACH_EXPORT(XCTEST_RESOLVE)
#undef XCTEST_RESOLVE
    }

    // The module's configuration file (read by the next XC start-up).
    void WriteConfig(const std::string& text) {
        qtest::WriteConfig(&configPath, text.c_str());
    }

    void Unload() {
        if (dll != nullptr) {
            FreeLibrary(dll);
            dll = nullptr;
        }
        DeleteFileA(configPath.c_str());
    }

    // Fixture tokens ("pkcs", the test PINs) in ports 0 to count - 1 (slots
    // 0x700 upward), the other ports unplugged. A token that is plugged
    // already stays as it is (laying a plugged port out again would leave
    // the module's connection to it stale): Fresh lays one out anew.
    void Tokens(uint32_t count) const {
        for (uint32_t n = 0; n < 10; ++n) {
            uint32_t present = 0, generation = 0;
            if (n >= count) {
                dvsim::Unplug(store, n);
            } else if (!dvsim::PresentGeneration(store, n, &present, &generation) || present == 0) {
                ASSERT_TRUE(dvsim::InitToken(store, n, "pkcs", ""));
            }
        }
    }

    // Port n unplugged, the removal taken in by the module's slot listing
    // (when the module is initialised), and a new fixture token laid out
    // and plugged there: no objects, full tries.
    void Fresh(uint32_t n) const {
        ASSERT_TRUE(dvsim::Unplug(store, n));
        CK_ULONG count = 0;
        f->C_GetSlotList(CK_TRUE, nullptr, &count);
        ASSERT_TRUE(dvsim::InitToken(store, n, "pkcs", ""));
    }

    // A fresh token in port 0 (Fresh) connected as *key, its cached PIN
    // removed.
    void ConnectFresh(XcKeyHandle* key) const {
        Tokens(1);
        Fresh(0);
        ASSERT_EQ(0u, api.XC_ConnectEkey(0, key));
        ASSERT_EQ(0u, api.XC_SetEkeyParam(*key, 11, nullptr, 0, 0));  // id 11: remove the cached PIN
    }

    // dvtokenctl on the store, as a second process (plug, unplug, tries,
    // wrongpin, fail; tests/dvtoken/TOKEN.md).
    bool Ctl(const std::string& args) const {
        return qtest::RunCtl(store, args);
    }

    // The stand-in's count of calls of an ordinal on port n (n = 10: the
    // calls made with no device, such as the enumeration).
    uint32_t Calls(uint32_t n, uint32_t ordinal) const {
        return dvsim::CallCount(store, n, ordinal);
    }
};

}  // namespace xctest
