// The scripted stand-in of the dialog library, loaded by full path the way
// the XC token API binds Fennow: its table, each kind of script line, the
// PIN transfer round trip, unexpected calls and the call log.
#include <windows.h>

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "extui/ext_ui.h"
#include "extui/pin_transfer.h"
#include "tests/legacy/xc_test_util.h"

namespace {

#ifdef _WIN64
// The library lives in a scripted_ui folder beside the test program, and 64-bit builds load the
// _64 name so that its bitness matches the process.
const wchar_t kLibraryName[] = L"scripted_ui\\Fennow_64.dll";
#else
const wchar_t kLibraryName[] = L"scripted_ui\\Fennow.dll";
#endif

// Signature of the library's ScriptedUiCallCount export. It takes an entry's index in the function
// table, which is the same number the call log writes as entry= (1 selectKey, 2 getPin, 3
// changePin, 5 messageBox, 8 noOp8), and returns how many times that entry was called.
typedef uint32_t(WINAPI* PFN_CallCount)(uint32_t entry);

// Returns the executable's folder with its trailing separator, because find_last_of plus one keeps
// the slash. If the path has no separator, npos plus one wraps to 0 and the result is an empty
// string.
std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

class ScriptedUi : public ::testing::Test {
protected:
    void SetUp() override {
        // Loading by full path with LOAD_WITH_ALTERED_SEARCH_PATH makes Windows resolve the
        // library's own dependencies from its folder rather than from the test's.
        lib_ = LoadLibraryExW((ProgramFolder() + kLibraryName).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(nullptr, lib_);
        // Casting through void* converts the FARPROC to the typed pointer without a cast warning
        // between function types.
        list_ = reinterpret_cast<PFN_GetExtUIFunList>(reinterpret_cast<void*>(GetProcAddress(lib_, "GetExtUIFunList")));
        count_ = reinterpret_cast<PFN_CallCount>(reinterpret_cast<void*>(GetProcAddress(lib_, "ScriptedUiCallCount")));
        ASSERT_NE(nullptr, list_);
        ASSERT_NE(nullptr, count_);
        wchar_t temp[MAX_PATH + 1];
        ASSERT_NE(0u, GetTempPathW(MAX_PATH + 1, temp));
        // A temp folder named after the process id keeps concurrent runs from sharing a script or
        // a log.
        folder_ = std::wstring(temp) + L"xc_scripted_ui_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(folder_.c_str(), nullptr);
        // Deleting any old log means the log holds only the calls made by the current test.
        DeleteFileW((folder_ + L"calls.log").c_str());
        // The scripted library finds its script through this variable. The file itself is written
        // by each test that needs one, so with no script every entry gives its unscripted answer.
        SetEnvironmentVariableW(L"XC_UI_SCRIPT", (folder_ + L"script.txt").c_str());
    }

    void TearDown() override {
        DeleteFileW((folder_ + L"calls.log").c_str());
        DeleteFileW((folder_ + L"script.txt").c_str());
        // RemoveDirectoryW succeeds only on an empty folder, so both files are deleted first.
        RemoveDirectoryW(folder_.c_str());
        SetEnvironmentVariableW(L"XC_UI_SCRIPT", nullptr);
        if (lib_ != nullptr) {
            FreeLibrary(lib_);
        }
    }

    // The table is zeroed and its version is set before the call, and the call is expected to
    // return 0 and fill every entry.
    ExtUiFunctionTable Table() {
        ExtUiFunctionTable t;
        memset(&t, 0, sizeof(t));
        t.version = kExtUiVersion;
        EXPECT_EQ(0u, list_(&t));
        return t;
    }

    HMODULE lib_ = nullptr;
    PFN_GetExtUIFunList list_ = nullptr;
    PFN_CallCount count_ = nullptr;
    std::wstring folder_;
};

// A null table is rejected. Of the unscripted entries, notSupported, changePin and signConfirm
// answer kExtUiNotSupported, while the two no-op entries answer 0. Each call is counted.
TEST_F(ScriptedUi, TableIsCompleteAndUnscriptedEntriesAnswerAsFennow) {
    EXPECT_EQ(kExtUiBadParameter, list_(nullptr));
    ExtUiFunctionTable t = Table();
    EXPECT_EQ(kExtUiVersion, t.version);
    void* entries[10] = {reinterpret_cast<void*>(t.notSupported), reinterpret_cast<void*>(t.selectKey),
                         reinterpret_cast<void*>(t.getPin),       reinterpret_cast<void*>(t.changePin),
                         reinterpret_cast<void*>(t.changePinFirstUse), reinterpret_cast<void*>(t.messageBox),
                         reinterpret_cast<void*>(t.signConfirm),  reinterpret_cast<void*>(t.checkInfo),
                         reinterpret_cast<void*>(t.noOp8),        reinterpret_cast<void*>(t.noOp9)};
    for (int i = 0; i < 10; i++) {
        EXPECT_NE(nullptr, entries[i]) << i;
    }
    EXPECT_EQ(kExtUiNotSupported, t.notSupported());
    EXPECT_EQ(kExtUiNotSupported, t.changePin(nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(kExtUiNotSupported, t.signConfirm(nullptr));
    EXPECT_EQ(0u, t.noOp8());
    EXPECT_EQ(0u, t.noOp9());
    EXPECT_EQ(1u, count_(3));
    EXPECT_EQ(1u, count_(8));
}

TEST_F(ScriptedUi, AnswersTheScriptInOrderAndLogsNoPin) {
    // In these cases the enciphered length is the next multiple of 8 above the PIN length: 4 gives
    // 8, 12 gives 16 and 20 gives 24.
    struct PinCase {
        const char* pin;
        uint8_t kind;
        uint8_t encLen;
    } pins[] = {{"r7Kq", 1, 8}, {"Ab3dEf5hIj9L", 2, 16}, {"xY!z#9q$w%e^r&t*u(i)", 4, 24}};
    // The script starts with a # comment line, and the PIN lines end in CRLF while the rest end in
    // LF, so both line endings are exercised. The lines are consumed strictly in order, one per
    // dialog call.
    std::string script = "# the PIN path of one login\n";
    for (const PinCase& c : pins) {
        script += std::string("pin ") + c.pin + "\r\n";
    }
    script += "cancel\nbutton 4\nbutton 2\nbutton 1\nline 2\ncancel\nline 9\n";
    xctest::WriteFileText(folder_ + L"script.txt", script);
    ExtUiFunctionTable t = Table();

    for (const PinCase& c : pins) {
        PinDlgParam p;
        memset(&p, 0, sizeof(p));
        p.language = kExtUiLangEnglish;
        p.pinKind = c.kind;
        p.flag = 1;
        // The caller's random and the dialogRandom that getPin writes back together derive the
        // transfer key used to decipher the answer.
        ASSERT_TRUE(MakeRandomNonZeroBytes(p.callerRandom));
        uint8_t enc[48];
        // encLen goes in as the buffer's capacity and comes back as the enciphered length.
        uint8_t encLen = sizeof(enc);
        ASSERT_EQ(0u, t.getPin(&p, enc, &encLen)) << c.pin;
        EXPECT_EQ(c.encLen, encLen);
        uint8_t key[kPinTransferKeyBytes];
        ASSERT_TRUE(DerivePinTransferKey(p.callerRandom, p.dialogRandom, key));
        char pin[32];
        EXPECT_EQ(strlen(c.pin), DecipherTransferredPin(key, enc, encLen, pin, sizeof(pin)));
        EXPECT_STREQ(c.pin, pin);
    }
    // The remaining calls pass a zeroed parameter block, which is why the log shows kind, flag and
    // lang as 0.
    PinDlgParam p;
    memset(&p, 0, sizeof(p));
    uint8_t enc[48];
    uint8_t encLen = sizeof(enc);
    EXPECT_EQ(kExtUiUserCancelled, t.getPin(&p, enc, &encLen));

    // A PIN dialog where a message box was expected: refused, line kept.
    EXPECT_EQ(kExtUiNotSupported, t.getPin(&p, enc, &encLen));
    MsgBoxParam m;
    memset(&m, 0, sizeof(m));
    // The log records this text as UTF-8, with the newline written as a backslash followed by n.
    const wchar_t text[] = L"Velmo\x5BC6\x7801\x9519\x8BEF\nRetry";
    memcpy(m.text, text, sizeof(text));
    m.language = kExtUiLangSimplifiedChinese;
    // A style of 0x25 offers button 4, so "button 4" is answered. A style of 0x40 offers only
    // button 1, so "button 2" is refused and the next line, "button 1", answers.
    m.style = 0x25;
    EXPECT_EQ(4u, t.messageBox(&m));
    // An OK-only box cannot answer Cancel: that line is refused and used up.
    m.style = 0x40;
    EXPECT_EQ(kExtUiNotSupported, t.messageBox(&m));
    EXPECT_EQ(1u, t.messageBox(&m));

    SelectKeyParam s;
    memset(&s, 0, sizeof(s));
    s.count = 3;
    uint8_t chosen = 0xEE;
    EXPECT_EQ(0u, t.selectKey(&s, &chosen));
    EXPECT_EQ(2u, chosen);
    EXPECT_EQ(kExtUiUserCancelled, t.selectKey(&s, &chosen));
    EXPECT_EQ(kExtUiUserCancelled, t.selectKey(&s, &chosen));  // index beyond the lines
    EXPECT_EQ(kExtUiNotSupported, t.selectKey(&s, &chosen));   // script used up
    EXPECT_EQ(2u, chosen);

    // getPin was called 5 times (three PINs, one cancel, one refusal), messageBox 3 times, and
    // selectKey 4 times.
    EXPECT_EQ(5u, count_(2));
    EXPECT_EQ(3u, count_(5));
    EXPECT_EQ(4u, count_(1));
    const std::string log = xctest::ReadFileText(folder_ + L"calls.log");
    const char* expected[] = {
        "entry=2 kind=1 flag=1 lang=2 answer=pin len=4 result=0x00000000\n",
        "entry=2 kind=2 flag=1 lang=2 answer=pin len=12 result=0x00000000\n",
        "entry=2 kind=4 flag=1 lang=2 answer=pin len=20 result=0x00000000\n",
        "entry=2 kind=0 flag=0 lang=0 answer=cancel result=0x12340003\n",
        "entry=2 kind=0 flag=0 lang=0 answer=unexpected next=button result=0x12340006\n",
        "entry=5 style=0x25 lang=1 answer=button result=0x00000004 text=Velmo\xE5\xAF\x86\xE7\xA0\x81\xE9\x94\x99\xE8\xAF\xAF\\nRetry\n",
        "entry=5 style=0x40 lang=1 answer=unexpected button 2 not offered result=0x12340006 text=",
        "entry=5 style=0x40 lang=1 answer=button result=0x00000001 text=",
        "entry=1 count=3 lang=0 answer=line 2 result=0x00000000\n",
        "entry=1 count=3 lang=0 answer=cancel result=0x12340003\n",
        "entry=1 count=3 lang=0 answer=line 9 result=0x12340003\n",
        "entry=1 count=3 lang=0 answer=unexpected no-line result=0x12340006\n",
    };
    // Each expected line is searched from the end of the previous match, so the order is enforced
    // while other text may lie between matches. The messageBox lines that end at text= match as
    // prefixes.
    size_t at = 0;
    for (const char* line : expected) {
        const size_t found = log.find(line, at);
        ASSERT_NE(std::string::npos, found) << line << "\nin:\n" << log;
        at = found + strlen(line);
    }
    // Passes only if the log never contains the PIN text itself, only its length.
    for (const PinCase& c : pins) {
        EXPECT_EQ(std::string::npos, log.find(c.pin)) << c.pin;
    }
}

}  // namespace
