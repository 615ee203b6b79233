// The certificate control's COM face as its clients reach it: registered
// and unregistered by the system's regsvr32 of the test's bitness, created
// by a bank page's JScript under cscript (a process of its own), and called
// by a C++ client in this process through the vtable (the II delete with its
// PIN dialog among them), through IDispatch and aggregated by an outer
// object.
// Against the II provider library's test flavour over the lane's virtual
// tokens and the V2.0 stand-in, as the control's other tests.
#include <gtest/gtest.h>

#include <windows.h>

#include <comcat.h>
#include <oaidl.h>
#include <objbase.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "delete_certificate.h"
#include "tests/controls/com_script_host.h"
#include "tests/controls/tessom_test_util.h"
#include "tests/controls/velmo_harness.h"
#include "tests/extui/fennow_test.h"
#include "tests/extui/remote_ui.h"
#include "tests/extui/ui_robot.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/tools/ostrel_harness.h"

namespace {

using velmotest::VelmoTest;

// The ids as the bank's pages and hosts know them, written out here rather
// than taken from the control's own IDL output.
const CLSID kClsid = {0x4DFE61E2, 0x66D2, 0x44DE, {0xA3, 0x57, 0x67, 0xF8, 0x27, 0x15, 0xB7, 0x3D}};
const IID kIid = {0xBDEA2172, 0x5CDC, 0x45F7, {0x81, 0x2C, 0xDC, 0xE7, 0xB6, 0x52, 0x48, 0x49}};
const CATID kCatScriptable = {0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
const CATID kCatInitializable = {0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
const CLSID kCategoriesManager = {0x0002E005, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIidCatInformation = {0x0002E013, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

const char kProgId[] = "DeleteCertificate.DeleteCertificateCtrl";
const char kProgId1[] = "DeleteCertificate.DeleteCertificateCtrl.1";
const char kClsidKey[] = "CLSID\\{4DFE61E2-66D2-44DE-A357-67F82715B73D}";
const char kLibid[] = "{3B199911-1755-4D0F-AFF8-751640C4323E}";
const char kClassText[] = "DeleteCertificateCtrl Class";

const DWORD kProgramMs = 60000;  // a regsvr32 or cscript run, 32-bit ones emulated included

// A sentinel string a method must leave alone.
BSTR Sentinel() {
    return SysAllocString(L"<sentinel>");
}

// The bank's version value where the build reads it ("Software\\QEVebank" of
// the 32-bit view for the x86 build, "Software\\Wow6432Node\\QEVebank" of the
// 64-bit view for the x64 build), put back as it was at the end.
class QevValue {
public:
    QevValue() {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, Path(), 0, KEY_READ | comhost::OwnView(), &key) == ERROR_SUCCESS) {
            DWORD size = sizeof(m_value);
            m_had = RegQueryValueExA(key, "QEVVersion", nullptr, nullptr, reinterpret_cast<BYTE*>(&m_value),
                                     &size) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
    }
    ~QevValue() {
        if (m_had) {
            Set(m_value);
        } else {
            Remove();
        }
    }
    QevValue(const QevValue&) = delete;
    QevValue& operator=(const QevValue&) = delete;

    static bool Set(DWORD value) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, Path(), 0, nullptr, 0, KEY_ALL_ACCESS | comhost::OwnView(), nullptr,
                            &key, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        const bool ok = RegSetValueExA(key, "QEVVersion", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                       sizeof(value)) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    }
    static void Remove() {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, Path(), 0, KEY_ALL_ACCESS | comhost::OwnView(), &key) ==
            ERROR_SUCCESS) {
            RegDeleteValueA(key, "QEVVersion");
            RegCloseKey(key);
        }
    }

private:
    static const char* Path() {
        return sizeof(void*) == 8 ? "Software\\Wow6432Node\\QEVebank" : "Software\\QEVebank";
    }
    bool m_had = false;
    DWORD m_value = 0;
};

// The control registered by regsvr32 for as long as the object lives;
// unregistered at its end (also when the test fails).
class Registration {
public:
    explicit Registration(const std::string& dll) : m_dll(dll) {
        std::string error;
        m_code = comhost::Regsvr32(dll, false, kProgramMs, &error);
        m_error = error;
    }
    ~Registration() {
        if (!m_unregistered) {
            std::string error;
            comhost::Regsvr32(m_dll, true, kProgramMs, &error);
        }
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    long Code() const { return m_code; }
    const std::string& Error() const { return m_error; }
    long Unregister() {
        m_unregistered = true;
        std::string error;
        return comhost::Regsvr32(m_dll, true, kProgramMs, &error);
    }

private:
    std::string m_dll;
    long m_code = -1;
    std::string m_error;
    bool m_unregistered = false;
};

class TessomCom : public VelmoTest {
protected:
    static void SetUpTestSuite() { VelmoTest::SetUpTestSuite(); }
    void SetUp() override {
        VelmoTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        m_coInit = true;
    }
    void TearDown() override {
        if (m_coInit) {
            CoUninitialize();
        }
        VelmoTest::TearDown();
    }

    static std::string DllPath() { return s_folder.Dir() + velmotest::VelmoFile(); }

    // A new object through the loaded module's own class factory, as the
    // interface (no registration needed).
    static IDeleteCertificateCtrl* Direct() {
        auto get = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
            reinterpret_cast<void*>(GetProcAddress(s_velmo, "DllGetClassObject")));
        IClassFactory* factory = nullptr;
        if (get == nullptr || FAILED(get(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
            ADD_FAILURE() << "no class factory";
            return nullptr;
        }
        IDeleteCertificateCtrl* ctrl = nullptr;
        const HRESULT hr = factory->CreateInstance(nullptr, kIid, reinterpret_cast<void**>(&ctrl));
        factory->Release();
        EXPECT_EQ(hr, S_OK);
        return ctrl;
    }

    static HRESULT CanUnloadNow() {
        auto can = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void*>(GetProcAddress(s_velmo, "DllCanUnloadNow")));
        return can != nullptr ? can() : E_FAIL;
    }

    // The test script (checks.js with tessom_com.js) in the folder.
    static std::string Script() {
        const std::string path = s_folder.Dir() + "tessom_com.js";
        std::string error;
        EXPECT_TRUE(comhost::WriteCheckScript(path, comhost::ReadBeside("tessom_com.js"), &error)) << error;
        return path;
    }
    // The lane's II tokens, unplugged by the fixture, gone from the II
    // library's table too (it hears of an unplug a moment later).
    static bool NoIIKeySeen() {
        return remoteui::WaitUntil(
            [] {
                int count = -1;
                return Op<OcxGet2GKeyNumFn>(kOcxGet2GKeyNum)(&count) == 0 && count == 0;
            },
            8000);
    }

    bool m_coInit = false;
};

// ---- Registration ----

// One key of the registry script (or of the type library's or categories'
// registration) under HKEY_CLASSES_ROOT.
struct KeyRow {
    std::string path;
    const char* name;      // value read ("" default), nullptr: presence only
    std::string expected;  // the value
    // Whether the key has a copy of its own in each view (CLSID and
    // Interface; see ScriptKeys).
    bool perView;
};

std::vector<KeyRow> ScriptKeys(const std::string& dll) {
    const std::string clsid = kClsidKey;
    const std::string lib = std::string("TypeLib\\") + kLibid + "\\1.0";
    const std::string cats = clsid + "\\Implemented Categories\\";
    // As on Windows, Wine 8 keeps CLSID and Interface apart per view (the
    // 32-bit view's under Software\Classes\Wow6432Node), while the ProgIDs
    // and TypeLib are written where both views find them. The other view's
    // CLSID may hold the other build's registration of the same class: it
    // must not name this build's file.
    return {
        {kProgId1, "", kClassText, false},
        {std::string(kProgId1) + "\\CLSID", "", "{4DFE61E2-66D2-44DE-A357-67F82715B73D}", false},
        {kProgId, "", kClassText, false},
        {std::string(kProgId) + "\\CLSID", "", "{4DFE61E2-66D2-44DE-A357-67F82715B73D}", false},
        {std::string(kProgId) + "\\CurVer", "", kProgId1, false},
        {clsid, "", kClassText, true},
        {clsid + "\\ProgID", "", kProgId1, true},
        {clsid + "\\VersionIndependentProgID", "", kProgId, true},
        {clsid + "\\Programmable", nullptr, "", true},
        {clsid + "\\InprocServer32", "", dll, true},
        {clsid + "\\InprocServer32", "ThreadingModel", "Apartment", true},
        {clsid + "\\TypeLib", "", kLibid, true},
        {lib, "", "DeleteCertificate 1.0 Type Library", false},
        {"Interface\\{BDEA2172-5CDC-45F7-812C-DCE7B6524849}", "", "IDeleteCertificateCtrl", true},
        {cats + "{7DD95801-9882-11CF-9FA9-00AA006C42C4}", nullptr, "", true},
        {cats + "{7DD95802-9882-11CF-9FA9-00AA006C42C4}", nullptr, "", true},
    };
}

// Whether the class is in both "safe for" categories, as a browser asks
// before it lets a page create the control.
HRESULT SafeForBoth() {
    ICatInformation* info = nullptr;
    HRESULT hr = CoCreateInstance(kCategoriesManager, nullptr, CLSCTX_INPROC_SERVER, kIidCatInformation,
                                  reinterpret_cast<void**>(&info));
    if (FAILED(hr)) {
        return hr;
    }
    CATID both[2] = {kCatScriptable, kCatInitializable};
    CATID required[1] = {};
    hr = info->IsClassOfCategories(kClsid, 2, both, 0, required);
    info->Release();
    return hr;
}

TEST_F(TessomCom, RegsvrWritesTheScriptsKeysInItsViewAndUnregisterLeavesNothing) {
    const std::string dll = DllPath();
    const std::vector<KeyRow> keys = ScriptKeys(dll);
    // A clean start where an earlier registration of the control (by hand,
    // in the prefix the lanes are copied from) was left behind.
    if (comhost::KeyPresent(HKEY_CLASSES_ROOT, kClsidKey, comhost::OwnView()) ||
        comhost::KeyPresent(HKEY_CLASSES_ROOT, kProgId, comhost::OwnView())) {
        std::string error;
        printf("[ note ] the control was registered before the test: unregistered first\n");
        comhost::Regsvr32(dll, true, kProgramMs, &error);
    }
    // The type library's version key is one for both bitnesses: another
    // build's registration keeps it (with its own "0\win32" or "0\win64").
    const std::string lib = std::string("TypeLib\\") + kLibid + "\\1.0";
    const std::string ownLib = lib + (sizeof(void*) == 8 ? "\\0\\win64" : "\\0\\win32");
    const bool libBefore = comhost::KeyPresent(HKEY_CLASSES_ROOT, lib, comhost::OwnView());
    for (const KeyRow& k : keys) {
        if (k.path != lib) {
            ASSERT_FALSE(comhost::KeyPresent(HKEY_CLASSES_ROOT, k.path, comhost::OwnView())) << "before: " << k.path;
        }
    }
    ASSERT_FALSE(comhost::KeyPresent(HKEY_CLASSES_ROOT, ownLib, comhost::OwnView()));
    Registration reg(dll);
    ASSERT_EQ(reg.Code(), 0) << reg.Error();
    for (const KeyRow& k : keys) {
        const std::string own = comhost::ViewName(comhost::OwnView());
        EXPECT_TRUE(comhost::KeyPresent(HKEY_CLASSES_ROOT, k.path, comhost::OwnView())) << own << ": " << k.path;
        if (k.name != nullptr) {
            std::string value;
            EXPECT_TRUE(comhost::ReadString(HKEY_CLASSES_ROOT, k.path, k.name, comhost::OwnView(), &value))
                << own << ": " << k.path << " [" << k.name << "]";
            EXPECT_EQ(_stricmp(value.c_str(), k.expected.c_str()), 0)
                << k.path << " [" << k.name << "] = " << value;
        }
        if (k.perView && k.name != nullptr && std::string(k.name).empty() &&
            k.path.find("InprocServer32") != std::string::npos) {
            std::string other;
            comhost::ReadString(HKEY_CLASSES_ROOT, k.path, "", comhost::OtherView(), &other);
            EXPECT_NE(_stricmp(other.c_str(), dll.c_str()), 0) << comhost::ViewName(comhost::OtherView()) << ": " << k.path;
        }
    }
    EXPECT_TRUE(comhost::KeyPresent(HKEY_CLASSES_ROOT, ownLib, comhost::OwnView())) << ownLib;
    // The browser's check: safe for scripting and for initialisation.
    EXPECT_EQ(SafeForBoth(), S_OK);
    // Created by the system as a page's host creates it.
    IDispatch* disp = nullptr;
    EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&disp)),
              S_OK);
    if (disp != nullptr) {
        disp->Release();
    }
    CLSID fromProgId = {};
    EXPECT_EQ(CLSIDFromProgID(L"DeleteCertificate.DeleteCertificateCtrl", &fromProgId), S_OK);
    EXPECT_TRUE(IsEqualCLSID(fromProgId, kClsid));

    ASSERT_EQ(reg.Unregister(), 0);
    for (const KeyRow& k : keys) {
        for (REGSAM view : {comhost::OwnView(), comhost::OtherView()}) {
            if (view == comhost::OtherView() && k.perView) {
                continue;  // the other build's registration may live there
            }
            EXPECT_EQ(comhost::KeyPresent(HKEY_CLASSES_ROOT, k.path, view), k.path == lib && libBefore)
                << "after unregistration, " << comhost::ViewName(view) << ": " << k.path;
        }
    }
    for (REGSAM view : {comhost::OwnView(), comhost::OtherView()}) {
        EXPECT_FALSE(comhost::KeyPresent(HKEY_CLASSES_ROOT, ownLib, view)) << comhost::ViewName(view);
        std::string server;
        comhost::ReadString(HKEY_CLASSES_ROOT, std::string(kClsidKey) + "\\InprocServer32", "", view, &server);
        EXPECT_NE(_stricmp(server.c_str(), dll.c_str()), 0) << comhost::ViewName(view);
    }
    // The categories' definitions stay: they are the system's, shared by
    // every control; only the membership goes.
    EXPECT_NE(SafeForBoth(), S_OK);
    for (const char* cat : {"Component Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}",
                            "Component Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}"}) {
        EXPECT_TRUE(comhost::KeyPresent(HKEY_CLASSES_ROOT, cat, comhost::OwnView())) << cat;
    }
    EXPECT_EQ(CLSIDFromProgID(L"DeleteCertificate.DeleteCertificateCtrl", &fromProgId), CO_E_CLASSSTRING);
}

// ---- A bank page's script under cscript ----

class ScriptChecks : public TessomCom {
protected:
    // Registers, runs the script with args, checks its verdict; the
    // script's lines in the failure message.
    void RunChecks(const std::vector<std::string>& args, size_t minimumOks) {
        Registration reg(DllPath());
        ASSERT_EQ(reg.Code(), 0) << reg.Error();
        comhost::ScriptRun run;
        ASSERT_TRUE(comhost::RunScript(Script(), args, kProgramMs, &run)) << run.error << "\n" << run.output;
        const comhost::Checks c = comhost::ParseChecks(run.output);
        EXPECT_TRUE(c.Clean()) << c.Report();
        EXPECT_GE(c.oks.size(), minimumOks) << run.output;
        for (const std::string& n : c.notes) {
            printf("[ note ] %s\n", n.c_str());
        }
    }
};

TEST_F(ScriptChecks, NoKeyAndNoVersion) {
    ASSERT_TRUE(NoIIKeySeen());
    QevValue saved;
    QevValue::Remove();
    RunChecks({"case=nokey", "qev=0"}, 15u);
}

TEST_F(ScriptChecks, OneIIAndOneV2Key) {
    VELMO_NEED_II();
    std::wstring ii;
    std::string serial;
    ASSERT_NE(PlugII("CS", true, nullptr, &serial, &ii), 0);
    const std::string v2 = "V2SCRIPT00000001";
    ASSERT_TRUE(PlugV2(1, v2, {{"box-a", "V2a", ""}, {"box-b", "", "V2b"}}));
    QevValue saved;
    ASSERT_TRUE(QevValue::Set(0x0305));
    RunChecks({"case=keys", "qev=773", "ii=" + tessomtest::Narrow(ii), "iiserial=" + serial, "v2serial=" + v2,
               "v2names=V2a;V2b"},
              13u);
}

// ---- A C++ client in this process ----

TEST_F(TessomCom, VtableCallsReturnTheOperationsCodes) {
    ASSERT_TRUE(NoIIKeySeen());
    IDeleteCertificateCtrl* ctrl = Direct();
    ASSERT_NE(ctrl, nullptr);
    struct Row {
        const char* what;
        HRESULT hr;
        HRESULT expected;
        int value;
        int expectedValue;  // 0x55: untouched
    };
    int v[6] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    const Row rows[] = {
        {"SetPinDialogStyle(3, 1)", ctrl->SetPinDialogStyle(3, 1, &v[0]), 7, v[0], 0x55},
        {"SetPinDialogStyle(2, 1) no registrar", ctrl->SetPinDialogStyle(2, 1, &v[1]), 1, v[1], 1},
        {"IsKeySupportSmAlg no key", ctrl->IsKeySupportSmAlg(&v[2]), 1, v[2], 1},
        {"DelCertificateEx key version 3", ctrl->DelCertificateEx(nullptr, 3, &v[3]), 6, v[3], 6},
        {"Get2GKeyNum no key", ctrl->Get2GKeyNum(&v[4]), 0, v[4], 0},
        {"SetPinDialogStyle null out", ctrl->SetPinDialogStyle(2, 1, nullptr), 7, 0x55, 0x55},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.hr, r.expected) << r.what;
        EXPECT_EQ(r.value, r.expectedValue) << r.what;
    }

    // The string methods: a non-zero code leaves the string as it was.
    struct BstrRow {
        const char* what;
        HRESULT (*call)(IDeleteCertificateCtrl*, BSTR*);
        HRESULT expected;
    };
    const BstrRow bstrRows[] = {
        {"GetCertificateDNByKeyVersion(4) no key",
         [](IDeleteCertificateCtrl* c, BSTR* s) { return c->GetCertificateDNByKeyVersion(4, s); }, 4},
        {"GetCertificateDNByKeyVersion(3)",
         [](IDeleteCertificateCtrl* c, BSTR* s) { return c->GetCertificateDNByKeyVersion(3, s); }, 7},
        {"GetSN no V2.0 and no V1.0 key", [](IDeleteCertificateCtrl* c, BSTR* s) { return c->GetSN(s); }, 3},
        {"GetSNEx no II key", [](IDeleteCertificateCtrl* c, BSTR* s) { return c->GetSNEx(s); }, 3},
    };
    for (const BstrRow& r : bstrRows) {
        BSTR preset = Sentinel();
        BSTR s = preset;
        EXPECT_EQ(r.call(ctrl, &s), r.expected) << r.what;
        EXPECT_EQ(s, preset) << r.what;
        SysFreeString(preset);
    }
    // A null out pointer of a string method: 1.
    EXPECT_EQ(ctrl->GetCertificateDNEx(nullptr), 1);
    EXPECT_EQ(ctrl->GetCertificateDN(nullptr), 1);
    EXPECT_EQ(ctrl->GetCertificateDNByKeyVersion(4, nullptr), 1);
    EXPECT_EQ(ctrl->GetSN(nullptr), 1);
    EXPECT_EQ(ctrl->GetSNEx(nullptr), 1);
    ctrl->Release();
}

TEST_F(TessomCom, VtableStringsOfOneIIKey) {
    VELMO_NEED_II();
    std::wstring ii;
    std::string serial;
    ASSERT_NE(PlugII("CV", true, nullptr, &serial, &ii), 0);
    IDeleteCertificateCtrl* ctrl = Direct();
    ASSERT_NE(ctrl, nullptr);
    BSTR s = nullptr;
    EXPECT_EQ(ctrl->GetCertificateDNByKeyVersion(4, &s), S_OK);
    EXPECT_EQ(std::wstring(s != nullptr ? s : L"<null>"), ii);
    SysFreeString(s);
    s = nullptr;
    EXPECT_EQ(ctrl->GetSNEx(&s), S_OK);
    EXPECT_EQ(std::wstring(s != nullptr ? s : L"<null>"), velmotest::Wide(serial));
    SysFreeString(s);
    BSTR dn = nullptr;
    BSTR dnEx = nullptr;
    EXPECT_EQ(ctrl->GetCertificateDN(&dn), S_OK);
    EXPECT_EQ(ctrl->GetCertificateDNEx(&dnEx), S_OK);
    EXPECT_EQ(std::wstring(dn != nullptr ? dn : L"<null>"), ii);
    EXPECT_EQ(std::wstring(dnEx != nullptr ? dnEx : L"<null>"), ii);
    SysFreeString(dn);
    SysFreeString(dnEx);
    ctrl->Release();
}

// The page's delete through the interface, in a host's process: one PIN
// dialog, typed by the robot, then the certificate is gone.
TEST_F(TessomCom, VtableDeletesASignatureOnlyIICertificateAfterThePinDialog) {
    VELMO_NEED_II();
    uint32_t slot = 0;
    std::wstring ii;
    ASSERT_NE(PlugII("CX", true, &slot, nullptr, &ii), 0);
    IDeleteCertificateCtrl* ctrl = Direct();
    ASSERT_NE(ctrl, nullptr);
    BSTR name = SysAllocString(ii.c_str());
    uirobot::Robot robot;
    HWND dialog = nullptr;
    robot.WaitDialog(fennowtest::kIdPinEdit, &dialog).Do("type the PIN", [&dialog]() {
        uirobot::TypeChars(GetDlgItem(dialog, fennowtest::kIdPinEdit), "12345678");
        uirobot::PressButton(dialog, fennowtest::kIdOk);
    });
    int result = -5;
    const uint32_t hr =
        robot.Run([&]() { return static_cast<uint32_t>(ctrl->DelCertificateEx(name, 4, &result)); }, 30000);
    EXPECT_EQ(robot.Verdict(), "");
    EXPECT_EQ(hr, 0u);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(velmotest::PeerCert(Peer(), slot, "CX-SM2", 2).empty()) << "the certificate is still there";
    SysFreeString(name);
    ctrl->Release();
}

TEST_F(TessomCom, DispatchNamesAndInvoke) {
    IDeleteCertificateCtrl* ctrl = Direct();
    ASSERT_NE(ctrl, nullptr);
    IDispatch* disp = nullptr;
    ASSERT_EQ(ctrl->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
    const wchar_t* names[] = {L"GetKeyVersion",      L"GetCertificateDN",   L"DelCertificate",
                              L"SetPinDialogStyle",  L"GetKeyVersionEx",    L"QEVGetVersion",
                              L"GetCertificateDNEx", L"GetCertificateDNByKeyVersion",
                              L"DelCertificateEx",   L"Get2GKeyNum",        L"IsKeySupportSmAlg",
                              L"GetSN",              L"GetSNEx"};
    DISPID expected = 2;
    for (const wchar_t* name : names) {
        LPOLESTR n = const_cast<LPOLESTR>(name);
        DISPID id = -7;
        EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id), S_OK) << expected;
        EXPECT_EQ(id, expected) << expected;
        ++expected;
    }
    {
        LPOLESTR n = const_cast<LPOLESTR>(L"Delete");
        DISPID id = -7;
        EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
        EXPECT_EQ(id, DISPID_UNKNOWN);
    }
    UINT count = 0;
    EXPECT_EQ(disp->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);

    // Invoke through the type library: Wine's dispatcher answers S_OK for
    // every success-class code and hands out the value the method stored.
    struct Row {
        const char* what;
        DISPID id;
        const wchar_t* text;    // the first argument when not null
        std::vector<int> ints;  // the int arguments after it, in call order
        int value;
    };
    const Row rows[] = {
        {"DelCertificateEx(\"x\", 3) (code 0, 7 stored)", 10, L"x", {3}, 7},
        {"DelCertificate(\"\") (code 6, 6 stored)", 4, L"", {}, 6},
        {"SetPinDialogStyle(2, 1) no registrar (code 1)", 5, nullptr, {2, 1}, 1},
        {"SetPinDialogStyle(3, 1) (code 7, nothing stored)", 5, nullptr, {3, 1}, 0},
    };
    for (const Row& r : rows) {
        std::vector<VARIANTARG> va;  // DISPPARAMS hold the arguments last first
        for (auto it = r.ints.rbegin(); it != r.ints.rend(); ++it) {
            VARIANTARG a;
            VariantInit(&a);
            V_VT(&a) = VT_I4;
            V_I4(&a) = *it;
            va.push_back(a);
        }
        if (r.text != nullptr) {
            VARIANTARG a;
            VariantInit(&a);
            V_VT(&a) = VT_BSTR;
            V_BSTR(&a) = SysAllocString(r.text);
            va.push_back(a);
        }
        DISPPARAMS params = {va.empty() ? nullptr : va.data(), nullptr, static_cast<UINT>(va.size()), 0};
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO ex = {};
        UINT argError = 0;
        const HRESULT hr =
            disp->Invoke(r.id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &ex, &argError);
        EXPECT_TRUE(SUCCEEDED(hr)) << r.what << ": 0x" << std::hex << hr;
        VARIANT asInt;
        VariantInit(&asInt);
        EXPECT_EQ(VariantChangeType(&asInt, &result, 0, VT_I4), S_OK) << r.what << " vt " << V_VT(&result);
        EXPECT_EQ(V_I4(&asInt), r.value) << r.what;
        VariantClear(&result);
        for (VARIANTARG& a : va) {
            VariantClear(&a);
        }
    }
    disp->Release();
    ctrl->Release();
}

// An outer object that aggregates the control and counts what reaches its
// own IUnknown.
class Outer : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        ++queries;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (inner != nullptr) {
            return inner->QueryInterface(riid, out);
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        ++addRefs;
        return static_cast<ULONG>(++refs);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        ++releases;
        return static_cast<ULONG>(--refs);
    }

    IUnknown* inner = nullptr;
    long refs = 1;
    int queries = 0;
    int addRefs = 0;
    int releases = 0;
};

TEST_F(TessomCom, AggregatedByAnOuterObject) {
    Registration reg(DllPath());
    ASSERT_EQ(reg.Code(), 0) << reg.Error();
    Outer outer;
    IDispatch* refused = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(CoCreateInstance(kClsid, &outer, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&refused)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(refused, nullptr);
    ASSERT_EQ(CoCreateInstance(kClsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    ASSERT_NE(outer.inner, nullptr);
    EXPECT_NE(outer.inner, static_cast<IUnknown*>(&outer));

    // The inner unknown hands out the interfaces; their IUnknown is the
    // outer's.
    IDispatch* disp = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
    IDeleteCertificateCtrl* ctrl = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(kIid, reinterpret_cast<void**>(&ctrl)), S_OK);
    EXPECT_EQ(static_cast<IDispatch*>(ctrl), disp);
    const int addRefs = outer.addRefs;
    const int releases = outer.releases;
    const int queries = outer.queries;
    disp->AddRef();
    disp->Release();
    EXPECT_EQ(outer.addRefs, addRefs + 1);
    EXPECT_EQ(outer.releases, releases + 1);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(disp->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(&outer)) << "the identity is the outer object's";
    EXPECT_EQ(outer.queries, queries + 1);
    unknown->Release();
    // The aggregated control still works.
    int count = 0x55;
    EXPECT_EQ(ctrl->Get2GKeyNum(&count), S_OK);
    EXPECT_EQ(count, 0);
    ctrl->Release();
    disp->Release();
    EXPECT_EQ(outer.refs, 1) << "every reference the control took on the outer object given back";
    EXPECT_EQ(outer.inner->Release(), 0u);
    outer.inner = nullptr;
    EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(TessomCom, CanUnloadOnlyWithoutObjectsAndLocks) {
    EXPECT_EQ(CanUnloadNow(), S_OK);
    auto get = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(GetProcAddress(s_velmo, "DllGetClassObject")));
    ASSERT_NE(get, nullptr);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(get(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(get(kIid, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);

    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(CanUnloadNow(), S_FALSE) << "locked";
    ASSERT_EQ(get(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    IUnknown* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
    IDispatch* second = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&second)), S_OK);
    factory->Release();
    EXPECT_EQ(CanUnloadNow(), S_FALSE) << "two objects";
    object->Release();
    EXPECT_EQ(CanUnloadNow(), S_FALSE) << "one object";
    second->Release();
    EXPECT_EQ(CanUnloadNow(), S_OK);
}

}  // namespace
