// The version control Ambrel (x64) as its clients reach it: registered by
// the system's 64-bit regsvr32, created by JScript under the 64-bit cscript
// with new ActiveXObject, and by a C++ host through COM; the version it
// reads lies in the 32-bit view of the machine's software key.
#include <gtest/gtest.h>

#include <windows.h>
#include <comcat.h>
#include <objsafe.h>

#include <set>
#include <string>
#include <vector>

#include "tests/controls/com_script_host.h"
#include "tests/oslayer/module_exports.h"
#include "tests/oslayer/win_test_util.h"

namespace {

const char kClsid[] = "{7D2F5EB6-3C70-48B3-BD70-111B23E80833}";
const char kLibid[] = "{B5E2EF52-2722-48D4-A40A-405285332A3F}";
const char kIid[] = "{F22A405A-84AF-4CAC-BD41-1BEB637CFB73}";
const CLSID kAmbrelClsid = {0x7D2F5EB6, 0x3C70, 0x48B3, {0xBD, 0x70, 0x11, 0x1B, 0x23, 0xE8, 0x08, 0x33}};
const char kVersionKey[] = "Software\\QEVebank";  // read in the 32-bit view

const DWORD kProcessMs = 120000;

// The keys registration writes, under HKEY_CLASSES_ROOT.
const std::vector<std::string>& OwnKeys() {
    static const std::vector<std::string> keys = {
        "Ambrel.AmbrelCtrl",
        "Ambrel.AmbrelCtrl\\CLSID",
        "Ambrel.AmbrelCtrl\\CurVer",
        "Ambrel.AmbrelCtrl.1",
        "Ambrel.AmbrelCtrl.1\\CLSID",
        std::string("CLSID\\") + kClsid,
        std::string("CLSID\\") + kClsid + "\\ProgID",
        std::string("CLSID\\") + kClsid + "\\VersionIndependentProgID",
        std::string("CLSID\\") + kClsid + "\\Programmable",
        std::string("CLSID\\") + kClsid + "\\InprocServer32",
        std::string("CLSID\\") + kClsid + "\\TypeLib",
        std::string("CLSID\\") + kClsid + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}",
        std::string("CLSID\\") + kClsid + "\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}",
        std::string("TypeLib\\") + kLibid + "\\1.0",
        std::string("Interface\\") + kIid,
    };
    return keys;
}

std::string DllPath() { return wintest::ExeDir() + "Ambrel.dll"; }

void SetVersion(const DWORD* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kVersionKey, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    if (value != nullptr) {
        EXPECT_EQ(RegSetValueExA(key, "QEVVersion", 0, REG_DWORD, reinterpret_cast<const BYTE*>(value), sizeof *value),
                  ERROR_SUCCESS);
    } else {
        RegDeleteValueA(key, "QEVVersion");
    }
    RegCloseKey(key);
}

class Ambrel : public ::testing::Test {
protected:
    void SetUp() override {
        SetVersion(nullptr);
        std::string error;
        ASSERT_EQ(comhost::Regsvr32(DllPath(), false, kProcessMs, &error), 0) << error;
        registered_ = true;
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        com_ = true;
    }
    void TearDown() override {
        SetVersion(nullptr);
        if (com_) {
            CoUninitialize();
        }
        if (registered_) {
            std::string error;
            EXPECT_EQ(comhost::Regsvr32(DllPath(), true, kProcessMs, &error), 0) << error;
        }
    }

    // JScript over the check helper under the 64-bit cscript.
    static comhost::Checks Script(const std::string& body, const std::vector<std::string>& args) {
        std::string path = wintest::TempPath("ambrel_check.js");
        std::string error;
        EXPECT_TRUE(comhost::WriteCheckScript(path, body, &error)) << error;
        comhost::ScriptRun run;
        EXPECT_TRUE(comhost::RunScript(path, args, kProcessMs, &run)) << run.error;
        DeleteFileA(path.c_str());
        return comhost::ParseChecks(run.output);
    }

    bool registered_ = false;
    bool com_ = false;
};

TEST_F(Ambrel, ScriptReadsTheVersionThatTheInstallerWrote) {
    const std::string body =
        "var expected = Number(namedArguments().version);\n"
        "var c = new ActiveXObject(\"Ambrel.AmbrelCtrl\");\n"
        "check(\"QEVGetVersion\", function () { return c.QEVGetVersion(); }, expected);\n"
        "var d = new ActiveXObject(\"Ambrel.AmbrelCtrl.1\");\n"
        "check(\"versioned ProgID\", function () { return d.QEVGetVersion(); }, expected);\n"
        "summary();\n";
    comhost::Checks none = Script(body, {"version=0"});
    EXPECT_TRUE(none.Clean()) << none.Report();
    EXPECT_EQ(none.passed, 2);

    const DWORD version = 5101;
    SetVersion(&version);
    comhost::Checks set = Script(body, {"version=5101"});
    EXPECT_TRUE(set.Clean()) << set.Report();
    EXPECT_EQ(set.passed, 2);
}

// A C++ host: the one DISPID, IDispatch::Invoke and the vtable agreeing,
// and both "safe for" categories, as a browser's safety check asks them.
TEST_F(Ambrel, HostSeesDispidOneAndBothCategories) {
    const DWORD version = 5101;
    SetVersion(&version);
    CLSID byProgId = {};
    ASSERT_EQ(CLSIDFromProgID(L"Ambrel.AmbrelCtrl", &byProgId), S_OK);
    EXPECT_TRUE(IsEqualCLSID(byProgId, kAmbrelClsid));

    IDispatch* dispatch = nullptr;
    ASSERT_EQ(CoCreateInstance(kAmbrelClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&dispatch)),
              S_OK);
    struct Name {
        const wchar_t* name;
        HRESULT hr;
        DISPID id;
    } names[] = {
        {L"QEVGetVersion", S_OK, 1},
        {L"qevgetversion", S_OK, 1},  // names are matched without case
        {L"GetKeyVersion", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
    };
    for (const Name& n : names) {
        LPOLESTR name = const_cast<LPOLESTR>(n.name);
        DISPID id = 12345;
        EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 1033, &id), n.hr) << n.name;
        EXPECT_EQ(id, n.id) << n.name;
    }
    UINT count = 0;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);

    DISPPARAMS none = {};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(dispatch->Invoke(1, IID_NULL, 1033, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(V_VT(&result), VT_I4);
    EXPECT_EQ(V_I4(&result), 5101);
    VariantClear(&result);

    // The vtable's method after the seven IUnknown and IDispatch slots.
    using VersionFn = HRESULT(STDMETHODCALLTYPE*)(IDispatch*, LONG*);
    VersionFn method = reinterpret_cast<VersionFn>((*reinterpret_cast<void***>(dispatch))[7]);
    LONG direct = -1;
    EXPECT_EQ(method(dispatch, &direct), S_OK);
    EXPECT_EQ(direct, 5101);
    // A host that gives no place for the version: refused, nothing written.
    EXPECT_EQ(method(dispatch, nullptr), E_POINTER);
    dispatch->Release();

    ICatInformation* categories = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatInformation,
                               reinterpret_cast<void**>(&categories)),
              S_OK);
    for (CATID id : {CATID_SafeForScripting, CATID_SafeForInitializing}) {
        CATID noneRequired = GUID_NULL;
        EXPECT_EQ(categories->IsClassOfCategories(kAmbrelClsid, 1, &id, 0, &noneRequired), S_OK);
    }
    categories->Release();
}

// Registration writes the script's keys in the 64-bit view; Wine keeps
// CLSID, Interface and the class's ProgIDs of the two views apart only
// where Windows does, so the 32-bit view is not asked of the shared keys.
// After unregistration none of them is left in either view.
TEST_F(Ambrel, UnregistrationLeavesNothingBehind) {
    for (const std::string& key : OwnKeys()) {
        EXPECT_TRUE(comhost::KeyPresent(HKEY_CLASSES_ROOT, key, KEY_WOW64_64KEY)) << key;
    }
    std::string server;
    ASSERT_TRUE(comhost::ReadString(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClsid + "\\InprocServer32", "",
                                    KEY_WOW64_64KEY, &server));
    EXPECT_EQ(_stricmp(server.c_str(), DllPath().c_str()), 0) << server;
    std::string model;
    ASSERT_TRUE(comhost::ReadString(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClsid + "\\InprocServer32",
                                    "ThreadingModel", KEY_WOW64_64KEY, &model));
    EXPECT_EQ(model, "Apartment");
    EXPECT_FALSE(comhost::KeyPresent(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClsid, KEY_WOW64_32KEY))
        << "the class is registered in the 32-bit view";

    std::string error;
    ASSERT_EQ(comhost::Regsvr32(DllPath(), true, kProcessMs, &error), 0) << error;
    registered_ = false;
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        for (const std::string& key : OwnKeys()) {
            EXPECT_FALSE(comhost::KeyPresent(HKEY_CLASSES_ROOT, key, view)) << key << " in the " << comhost::ViewName(view);
        }
        EXPECT_FALSE(comhost::KeyPresent(HKEY_CLASSES_ROOT, std::string("TypeLib\\") + kLibid, view));
    }
    // A second unregistration finds nothing to take away and still succeeds.
    EXPECT_EQ(comhost::Regsvr32(DllPath(), true, kProcessMs, &error), 0) << error;
}

TEST(AmbrelModule, ExportsTheServerEntriesUnderItsDirectoryName) {
    HMODULE module = LoadLibraryExA(DllPath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr) << GetLastError();
    wintest::ModuleExportTable table;
    ASSERT_TRUE(wintest::ReadModuleExports(module, &table));
    EXPECT_EQ(table.dllName, "Ambrel.DLL");
    std::set<std::string> names;
    for (const auto& e : table.exports) {
        names.insert(e.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                            "DllUnregisterServer"}));
    FreeLibrary(module);
}

}  // namespace
