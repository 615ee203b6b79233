// The certificate control's operations that reach outside the keys, through
// OcxGetFunction of Velmo loaded by full path from an install folder: the
// PIN-dialog style set in the real registrar (SeltraTest.exe) and seen by
// the registrar's GETPIN probe, a marked window that never answers, the
// bank's version in the registry view of each build, and the control's log
// with text that looks like a format.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "delete_certificate.h"
#include "tests/controls/tessom_test_util.h"
#include "tests/controls/velmo_harness.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/tools/seltra_harness.h"

namespace {

using tessomtest::Velmo;

// A registry value to put back after a test: its key under HKLM in view,
// and whether the key and the value were there.
class SavedValue {
public:
    SavedValue(const char* path, const char* name, REGSAM view) : m_path(path), m_name(name), m_view(view) {
        HKEY key = nullptr;
        m_keyWas = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | view, &key) == ERROR_SUCCESS;
        if (m_keyWas) {
            DWORD size = 0;
            m_valueWas = RegQueryValueExA(key, name, nullptr, &m_type, nullptr, &size) == ERROR_SUCCESS;
            m_data.resize(size);
            if (m_valueWas && size > 0) {
                RegQueryValueExA(key, name, nullptr, &m_type, m_data.data(), &size);
            }
            RegCloseKey(key);
        }
    }
    ~SavedValue() {
        if (!m_keyWas) {
            RegDeleteKeyExA(HKEY_LOCAL_MACHINE, m_path, m_view, 0);
            return;
        }
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, m_path, 0, nullptr, 0, KEY_ALL_ACCESS | m_view, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            return;
        }
        if (m_valueWas) {
            RegSetValueExA(key, m_name, 0, m_type, m_data.data(), static_cast<DWORD>(m_data.size()));
        } else {
            RegDeleteValueA(key, m_name);
        }
        RegCloseKey(key);
    }
    SavedValue(const SavedValue&) = delete;
    SavedValue& operator=(const SavedValue&) = delete;

private:
    const char* m_path;
    const char* m_name;
    REGSAM m_view;
    bool m_keyWas = false;
    bool m_valueWas = false;
    DWORD m_type = 0;
    std::vector<uint8_t> m_data;
};

bool SetDword(const char* path, REGSAM view, const char* name, DWORD value) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    const bool ok = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
                    ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

bool SetString(const char* path, REGSAM view, const char* name, const std::string& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    const bool ok = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

void DeleteKey(const char* path, REGSAM view) {
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path, view, 0);
}

void DeleteValue(const char* path, REGSAM view, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS | view, &key) == ERROR_SUCCESS) {
        RegDeleteValueA(key, name);
        RegCloseKey(key);
    }
}

// A top-level window marked as the registrar's whose thread stops taking
// messages once the window is made: a sent message is never answered.
class HungMarkedWindow {
public:
    HungMarkedWindow() {
        m_ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_thread = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
    }
    ~HungMarkedWindow() {
        SetEvent(m_release);
        WaitForSingleObject(m_thread, 10000);
        CloseHandle(m_thread);
        CloseHandle(m_ready);
        CloseHandle(m_release);
    }
    HungMarkedWindow(const HungMarkedWindow&) = delete;
    HungMarkedWindow& operator=(const HungMarkedWindow&) = delete;

    HWND Wait() {
        WaitForSingleObject(m_ready, 10000);
        return m_window;
    }

private:
    static DWORD WINAPI Run(void* param) {
        HungMarkedWindow* self = static_cast<HungMarkedWindow*>(param);
        self->m_window = CreateWindowExA(0, "STATIC", "hung marked window", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                         nullptr, nullptr, nullptr);
        if (self->m_window != nullptr) {
            SetWindowLongPtrA(self->m_window, GWLP_USERDATA, static_cast<LONG_PTR>(registrartest::kRegistrarMarker));
        }
        SetEvent(self->m_ready);
        // Not a message wait: what is sent to the window stays unanswered.
        WaitForSingleObject(self->m_release, INFINITE);
        if (self->m_window != nullptr) {
            DestroyWindow(self->m_window);
        }
        return 0;
    }

    HANDLE m_ready = nullptr;
    HANDLE m_release = nullptr;
    HANDLE m_thread = nullptr;
    HWND m_window = nullptr;
};

class TessomStyle : public seltratest::RegistrarTest {
protected:
    static void SetUpTestSuite() {
        MakeRegistrarFolder("tessomstyle");
        std::string error;
        if (s_ready && !s_velmoFolder.Make("tessomstyle_velmo", velmotest::VelmoFile(), &error)) {
            s_ready = false;
            s_error = error;
        }
        if (s_ready) {
            tessomtest::SetEnv(s_velmoFolder.ToolEnv());
        }
        if (s_ready && !s_velmo.Load(s_velmoFolder.ToolPath(), &error)) {
            s_ready = false;
            s_error = error;
        }
    }
    static void TearDownTestSuite() {
        s_velmo.Unload();
        s_velmoFolder.Remove();
        RegistrarTest::TearDownTestSuite();
    }
    void SetUp() override {
        RegistrarTest::SetUp();
        ASSERT_TRUE(s_ready) << s_error;
    }

    static OcxSetPinDialogStyleFn Style() { return s_velmo.Op<OcxSetPinDialogStyleFn>(kOcxSetPinDialogStyle); }

    static ostreltest::InstallFolder s_velmoFolder;
    static Velmo s_velmo;
};

ostreltest::InstallFolder TessomStyle::s_velmoFolder;
Velmo TessomStyle::s_velmo;

// The style set through the control is the registrar's state: the probe's
// first query for the key version then answers 1, and a clear makes it 0.
// Without a registrar the answer is 1.
TEST_F(TessomStyle, SetsTheRegistrarsStyle) {
    SELTRA_NEED_REGISTRAR();
    const auto style = Style();
    ASSERT_NE(style, nullptr);
    int result = 0x55;
    EXPECT_EQ(style(kOcxKeyV2, 1, &result), 1) << "no registrar";
    EXPECT_EQ(result, 1);

    ASSERT_TRUE(StartRegistrar());
    ASSERT_NE(Window(5000), nullptr);
    const std::string probe = seltratest::ProbePath(false);
    struct Row {
        int keyVersion;
        int noCancel;
        const char* query;                 // the probe's rows after the set
        std::vector<long> probeAnswers;
    } rows[] = {
        {kOcxKeyV2, 1, "2 1", {1, 0}},      // set: the probe's first query sees it, another key version not
        {kOcxKeyV2, 0, "2", {0}},           // cleared
        {kOcxKeyII, 7, "4 4", {1, 1}},      // any non-zero no-cancel sets
        {kOcxKeyV1, 1, "1", {1}},
    };
    for (const Row& r : rows) {
        result = 0x55;
        EXPECT_EQ(style(r.keyVersion, r.noCancel, &result), 0) << r.keyVersion << " " << r.noCancel;
        EXPECT_EQ(result, 0);
        const seltratest::ProbeRun run = seltratest::RunProbe(probe, r.query);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_EQ(run.answers, r.probeAnswers) << r.keyVersion << " " << r.noCancel << "\n" << run.output;
    }
}

// The COM face's SetPinDialogStyle returns the registrar's answer as its
// HRESULT, unchanged, and stores it: a C++ client through the vtable of an
// object made by the loaded control's own class factory.
TEST_F(TessomStyle, ComFaceReturnsTheRegistrarsAnswer) {
    SELTRA_NEED_REGISTRAR();
    HMODULE module = GetModuleHandleA(s_velmoFolder.ToolPath().c_str());
    ASSERT_NE(module, nullptr);
    auto get = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    ASSERT_NE(get, nullptr);
    const CLSID clsid = {0x4DFE61E2, 0x66D2, 0x44DE, {0xA3, 0x57, 0x67, 0xF8, 0x27, 0x15, 0xB7, 0x3D}};
    const IID iid = {0xBDEA2172, 0x5CDC, 0x45F7, {0x81, 0x2C, 0xDC, 0xE7, 0xB6, 0x52, 0x48, 0x49}};
    IClassFactory* factory = nullptr;
    ASSERT_EQ(get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IDeleteCertificateCtrl* ctrl = nullptr;
    const HRESULT made = factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&ctrl));
    factory->Release();
    ASSERT_EQ(made, S_OK);
    int result = 0x55;
    EXPECT_EQ(ctrl->SetPinDialogStyle(kOcxKeyII, 1, &result), 1) << "no registrar";
    EXPECT_EQ(result, 1);
    if (StartRegistrar() && Window(5000) != nullptr) {
        result = 0x55;
        EXPECT_EQ(ctrl->SetPinDialogStyle(kOcxKeyII, 1, &result), 0);
        EXPECT_EQ(result, 0);
        const seltratest::ProbeRun run = seltratest::RunProbe(seltratest::ProbePath(false), "4 4");
        EXPECT_EQ(run.answers, (std::vector<long>{1, 1})) << run.output;
        result = 0x55;
        EXPECT_EQ(ctrl->SetPinDialogStyle(3, 1, &result), 7);
        EXPECT_EQ(result, 0x55);
    } else {
        ADD_FAILURE() << "the registrar did not start";
    }
    ctrl->Release();
}

// A marked window that never answers costs the caller the send's bound of
// about a second and counts as no registrar; bad arguments are refused at
// once, before any send.
TEST_F(TessomStyle, AMarkedWindowThatNeverAnswersGivesOneAfterAboutASecond) {
    const auto style = Style();
    ASSERT_NE(style, nullptr);
    HungMarkedWindow hung;
    ASSERT_NE(hung.Wait(), nullptr);
    struct Row {
        const char* what;
        int keyVersion;
        bool nullResult;
        int expected;
        int expectedResult;  // 0x55: untouched
        DWORD minMs;
        DWORD maxMs;
    } rows[] = {
        {"key version 2", kOcxKeyV2, false, 1, 1, 900, 3000},
        {"key version 3", 3, false, 7, 0x55, 0, 300},
        {"key version 0", 0, false, 7, 0x55, 0, 300},
        {"key version 8", 8, false, 7, 0x55, 0, 300},
        {"null result", kOcxKeyII, true, 7, 0x55, 0, 300},
    };
    for (const Row& r : rows) {
        int result = 0x55;
        const DWORD start = GetTickCount();
        EXPECT_EQ(style(r.keyVersion, 1, r.nullResult ? nullptr : &result), r.expected) << r.what;
        const DWORD ms = GetTickCount() - start;
        EXPECT_EQ(result, r.expectedResult) << r.what;
        EXPECT_GE(ms, r.minMs) << r.what;
        EXPECT_LT(ms, r.maxMs) << r.what;
    }
}

// The bank's version in the view of the build: the x86 build reads
// "Software\QEVebank" of the 32-bit view, the x64 build
// "Software\Wow6432Node\QEVebank" of the 64-bit view; both are one key.
TEST_F(TessomStyle, QevVersionInTheViewOfTheBuild) {
    const auto get = s_velmo.Op<OcxQEVGetVersionFn>(kOcxQEVGetVersion);
    ASSERT_NE(get, nullptr);
#ifdef _WIN64
    const char* own = "Software\\Wow6432Node\\QEVebank";
    const REGSAM ownView = KEY_WOW64_64KEY;
    const char* other = "Software\\QEVebank";
    const REGSAM otherView = KEY_WOW64_32KEY;
#else
    const char* own = "Software\\QEVebank";
    const REGSAM ownView = KEY_WOW64_32KEY;
    const char* other = "Software\\Wow6432Node\\QEVebank";
    const REGSAM otherView = KEY_WOW64_64KEY;
#endif
    SavedValue saved(own, "QEVVersion", ownView);
    struct Row {
        const char* what;
        int setup;  // 0 key missing, 1 key without the value, 2 value, 3 value through the other build's name,
                    // 4 the value as the text "123" (REG_SZ, four bytes with its NUL: no number)
        DWORD value;
        bool nullVersion;
        int expected;
        int expectedVersion;
    } rows[] = {
        {"value", 2, 0x0301, false, 0, 0x0301},
        {"value written under the other build's name", 3, 0x0402, false, 0, 0x0402},
        {"value missing", 1, 0, false, ERROR_FILE_NOT_FOUND, 0},
        {"key missing", 0, 0, false, 1, 0},
        {"null", 2, 0x0301, true, 6, 0x55},
        {"text value", 4, 0, false, ERROR_INVALID_DATA, 0},
    };
    for (const Row& r : rows) {
        DeleteKey(own, ownView);
        if (r.setup == 1) {
            ASSERT_TRUE(SetDword(own, ownView, "Other", 1)) << r.what;
            DeleteValue(own, ownView, "Other");
        } else if (r.setup == 2) {
            ASSERT_TRUE(SetDword(own, ownView, "QEVVersion", r.value)) << r.what;
        } else if (r.setup == 3) {
            ASSERT_TRUE(SetDword(other, otherView, "QEVVersion", r.value)) << r.what;
        } else if (r.setup == 4) {
            ASSERT_TRUE(SetString(own, ownView, "QEVVersion", "123")) << r.what;
        }
        int version = 0x55;
        EXPECT_EQ(get(r.nullVersion ? nullptr : &version), r.expected) << r.what;
        EXPECT_EQ(version, r.expectedVersion) << r.what;
    }
}

// The log: settings read when the control is loaded (each row loads a fresh
// copy under a path of its own), start and end lines of each operation, and
// text from a certificate and from the caller written as it is, '%' and
// all.
TEST_F(TessomStyle, LogWritesTextAsItIs) {
    const char kVelmoKey[] = "SOFTWARE\\Velmo\\";
    const REGSAM view = tessomtest::OwnView();
    SavedValue savedLevel(kVelmoKey, "LogLevel", view);
    SavedValue savedPath(kVelmoKey, "LogPath", view);
    const std::wstring certText = L"100% sure %s%n%x%p %%n %";
    const std::wstring callerText = L"caller %s%s%s%n%n 50%";
    ASSERT_TRUE(ostreltest::V2Key(s_velmoFolder, 1, "TSLOGKEY01", "TessomLog", 0));
    const std::string der = s_velmoFolder.Dir() + "log_cert.der";
    ASSERT_TRUE(tessomtest::WriteCertNamed(der, certText));
    ASSERT_TRUE(ostreltest::V2Container(s_velmoFolder, 1, 0, "TS-LOG", der, ""));
    struct Row {
        const char* what;
        int level;  // -1: no LogLevel value
        bool path;
        bool written;
    } rows[] = {
        {"level 3", 3, true, true},
        {"level 0", 0, true, false},
        {"no level", -1, true, false},
        {"no path", 3, false, false},
    };
    int copies = 0;
    for (const Row& r : rows) {
        const std::string log = s_velmoFolder.Dir() + "velmo_" + std::to_string(++copies) + ".log";
        DeleteFileA(log.c_str());
        DeleteKey(kVelmoKey, view);
        if (r.level >= 0) {
            ASSERT_TRUE(SetDword(kVelmoKey, view, "LogLevel", static_cast<DWORD>(r.level))) << r.what;
        }
        if (r.path) {
            ASSERT_TRUE(SetString(kVelmoKey, view, "LogPath", log)) << r.what;
        }
        // A copy under another full path, beside the libraries it loads, so
        // that this load attaches afresh and reads the settings.
        const std::string copy = s_velmoFolder.Dir() + "Velmo_log" + std::to_string(copies) + ".dll";
        ASSERT_TRUE(CopyFileA(s_velmoFolder.ToolPath().c_str(), copy.c_str(), FALSE)) << r.what;
        {
            Velmo velmo;
            std::string error;
            ASSERT_TRUE(velmo.Load(copy, &error)) << error;
            int version = 0;
            velmo.Op<OcxQEVGetVersionFn>(kOcxQEVGetVersion)(&version);
            int result = 0;
            EXPECT_EQ(velmo.Op<OcxDelCertificateExFn>(kOcxDelCertificateEx)(callerText.c_str(), kOcxKeyV2, &result), 0);
            EXPECT_EQ(result, 5) << r.what << ": no container holds the caller's name";
            std::vector<wchar_t> names(kOcxNameBufferChars, 0);
            EXPECT_EQ(velmo.Op<OcxGetCertCNByKeyVersionFn>(kOcxGetCertCNByKeyVersion)(kOcxKeyV2, names.data()), 0);
            EXPECT_EQ(tessomtest::Narrow(names.data()), tessomtest::Narrow(certText)) << r.what;
            names.assign(kOcxNameBufferChars, 0);
            EXPECT_EQ(velmo.Op<OcxGetCertCNFn>(kOcxGetCertCN)(names.data()), 0);
            EXPECT_EQ(tessomtest::Narrow(names.data()), tessomtest::Narrow(certText)) << r.what;
        }
        DeleteFileA(copy.c_str());
        const bool exists = wintest::FileExists(log);
        EXPECT_EQ(exists, r.written) << r.what;
        if (!exists) {
            continue;
        }
        std::string text;
        for (const std::string& line : wintest::ReadLines(log)) {
            text += line + "\n";
        }
        DeleteFileA(log.c_str());
        for (const char* op : {"OcxQEVGetVersion", "OcxDelCertificateEx", "OcxGetCertCNByKeyVersion"}) {
            EXPECT_NE(text.find(std::string("++++++") + op + " : start(hard)"), std::string::npos)
                << op << "\n" << text;
            EXPECT_NE(text.find(std::string("------") + op + " : end ("), std::string::npos) << op << "\n" << text;
        }
        EXPECT_NE(text.find(tessomtest::Narrow(callerText)), std::string::npos) << text;
        EXPECT_NE(text.find(tessomtest::Narrow(certText)), std::string::npos) << text;
    }
    EXPECT_TRUE(ostreltest::V2Ctl(s_velmoFolder, "unplug 1"));
}

}  // namespace
