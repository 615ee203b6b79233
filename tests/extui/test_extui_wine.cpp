// The dialog library as its callers use it: the real DLL loaded by full
// path, its table taken with version 2, its dialogs run under Xvfb and
// driven by the UI robot through window messages.
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "extui/ext_ui.h"
#include "extui/hook_filter.h"
#include "tests/extui/fennow_test.h"
#include "tests/extui/ui_robot.h"

using namespace fennowtest;
using uirobot::Robot;

namespace {

// Deadline in milliseconds handed to Robot::Run for one dialog call; the six-attempt change-PIN
// test passes 40000 instead, because it walks through more dialogs.
const DWORD kDeadline = 20000;

// Maps each wide character below 128 to the same byte and every other one to '?', so gtest failure
// text stays plain ASCII. For example, L"Velmo\x5bc6" becomes "Velmo?".
std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) {
        s += c < 128 ? static_cast<char>(c) : '?';
    }
    return s;
}

// Counts windows created on this thread while it is installed.
struct CreateCounter {
    // Static because the hook procedure is a plain callback with no instance to reach. Every
    // CreateCounter shares it and each constructor resets it, so only one counter should be live
    // at a time.
    static int count;
    // Counts only HCBT_CREATEWND notifications and hands every code on to the next hook, so the
    // other hooks in the chain still see each event.
    static LRESULT CALLBACK Proc(int code, WPARAM wp, LPARAM lp) {
        if (code == HCBT_CREATEWND) {
            count++;
        }
        return CallNextHookEx(nullptr, code, wp, lp);
    }
    HHOOK hook;
    CreateCounter() {
        count = 0;
        // The hook is installed for the current thread id with no module, so it sees only windows
        // created on this thread; a window made by another thread is not counted.
        hook = SetWindowsHookExW(WH_CBT, Proc, nullptr, GetCurrentThreadId());
    }
    // Unhooking at scope end freezes the count, so the assertion after the calls reads a final
    // value.
    ~CreateCounter() { UnhookWindowsHookEx(hook); }
};
int CreateCounter::count = 0;

// Under Wine without a window manager (Xvfb), hiding a window that Wine
// lets the window manager handle waits two seconds for an answer that never
// comes. The set-up makes the prefix's windows unmanaged; for a prefix made
// before that, this program asks the same for itself (Wine's per-program
// settings), before its first window. Nothing of the kind exists on Windows.
class UnmanagedWindowsUnderWine : public ::testing::Environment {
public:
    // Runs once, before any test creates a window.
    void SetUp() override {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        // Only Wine's ntdll exports wine_get_version, so on Windows the setup returns here and
        // touches no registry key.
        if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) {
            return;
        }
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring exe(path, n);
        // Keeps the text after the last backslash. If there is no backslash, find_last_of gives
        // npos, npos + 1 wraps to 0, and the whole string is kept.
        exe = exe.substr(exe.find_last_of(L'\\') + 1);
        std::wstring key = L"Software\\Wine\\AppDefaults\\" + exe + L"\\X11 Driver";
        HKEY h;
        // Key for this executable's per-program settings, of the form
        // Software\Wine\AppDefaults\<exe name>\X11 Driver, under the current user. It is created
        // if absent, and only write access is asked for.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) ==
            ERROR_SUCCESS) {
            // The byte count, 2 * sizeof(wchar_t), covers the "N" and its terminating null. If the
            // key could not be opened, nothing is written and the tests run anyway.
            RegSetValueExW(h, L"Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"N"), 2 * sizeof(wchar_t));
            RegCloseKey(h);
        }
    }
};
::testing::Environment* const g_unmanaged = ::testing::AddGlobalTestEnvironment(new UnmanagedWindowsUnderWine);

// Passing this test shows the shared table was filled: a non-null getPin means the library loaded,
// and the failure message names the full path it was expected at. The test also expects version 2,
// the fixed code from notSupported, and zero from both no-op entries.
TEST(Table, LoadedByFullPathWithVersionTwo) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.getPin) << "Fennow not loaded from " << Narrow(ProgramFolder() + FennowFileName());
    EXPECT_EQ(2u, t.version);
    EXPECT_EQ(0x12340006u, t.notSupported());
    EXPECT_EQ(0u, t.noOp8());
    EXPECT_EQ(0u, t.noOp9());
}

TEST(Table, VersionResourceNamesTheFile) {
    // The build's DLL recipe writes the version resource; callers and
    // installers read the file's own name from it.
    const std::wstring path = ProgramFolder() + FennowFileName();
    DWORD ignored = 0;
    // The handle argument is an out parameter the API requires but whose value is not needed, so
    // it is discarded. A size of zero means the file has no version resource, and the test stops
    // there with GetLastError.
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_NE(0u, size) << GetLastError();
    std::vector<uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    struct Case {
        const wchar_t* key;
        std::wstring want;
    };
    // 040904b0 selects the US English, Unicode string table, so all three strings must be written
    // under that language and code page.
    const Case cases[] = {
        {L"\\StringFileInfo\\040904b0\\OriginalFilename", FennowFileName()},
        {L"\\StringFileInfo\\040904b0\\InternalName", L"Fennow"},
        {L"\\StringFileInfo\\040904b0\\FileVersion", L"4.0.0.1"},
    };
    for (const Case& c : cases) {
        wchar_t* value = nullptr;
        UINT len = 0;
        // VerQueryValueW returns a pointer into info, so info must stay alive while value is read.
        ASSERT_TRUE(VerQueryValueW(info.data(), c.key, reinterpret_cast<void**>(&value), &len));
        EXPECT_EQ(c.want, std::wstring(value)) << Narrow(c.key);
    }
}

TEST(Table, VersionRuleWithPrefilledTable) {
    HMODULE h = GetModuleHandleW(FennowFileName());
    // Table() is called for its effect of loading the library, so the second GetModuleHandleW
    // finds it already in the process.
    Table();
    h = GetModuleHandleW(FennowFileName());
    ASSERT_NE(nullptr, h);
    auto get = reinterpret_cast<PFN_GetExtUIFunList>(reinterpret_cast<void*>(GetProcAddress(h, "GetExtUIFunList")));
    ASSERT_NE(nullptr, get);
    // A null table pointer is refused with this code rather than being dereferenced.
    EXPECT_EQ(0x12340002u, get(nullptr));
    for (uint32_t version : {0u, 1u, 2u, 7u}) {
        ExtUiFunctionTable t;
        // Filling the whole table with 0xCC makes every slot the library leaves alone recognisable
        // afterwards.
        memset(&t, 0xCC, sizeof(t));
        t.version = version;
        // For every requested version, including 0 and 7, the call succeeds and overwrites the
        // version field with 2.
        EXPECT_EQ(0u, get(&t));
        EXPECT_EQ(2u, t.version);
        void* entries[10];
        // Reads ten pointer-sized slots starting at notSupported, which assumes the entries lie
        // one after another from there.
        memcpy(entries, &t.notSupported, sizeof(entries));
        void* filler;
        memset(&filler, 0xCC, sizeof(filler));
        for (int k = 0; k < 10; k++) {
            // Slots 0 to 5 must be written for any version, and slots 6 to 9 only when the
            // requested version is above 1. For example, version 1 with k = 7 gives filled =
            // false, so that slot must still hold the 0xCC filler.
            bool filled = k <= 5 || version > 1;
            if (filled) {
                EXPECT_NE(filler, entries[k]) << "version " << version << " entry " << k;
                EXPECT_NE(nullptr, entries[k]);
            } else {
                EXPECT_EQ(filler, entries[k]) << "version " << version << " entry " << k;
            }
        }
    }
}

TEST(Table, BadBlocksGiveTheirCodeAndNoWindow) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.getPin);
    // The enc and enc2 buffers are 24 bytes, the size every PIN call in this file hands the
    // library.
    uint8_t enc[24], len = 0, enc2[24], len2 = 0, index = 0;
    PinDlgParam pin = MakePinBlock(2, 4, 0, nullptr, nullptr);
    SelectKeyParam keys;
    // Zeroing leaves name[2] empty, which is what the "count 3" case relies on to present an empty
    // name.
    memset(&keys, 0, sizeof(keys));
    keys.count = 2;
    strcpy(keys.name[0], "key one");
    strcpy(keys.name[1], "key two");
    SignConfirmParam sign;
    memset(&sign, 0, sizeof(sign));
    sign.language = 2;
    // Zero seconds is the value the "0 seconds" case expects to be refused.
    sign.seconds = 0;

    // Installed before any case runs, so a window created by any refused call would show up in the
    // final count.
    CreateCounter created;
    struct Case {
        const char* what;
        std::function<uint32_t()> call;
        uint32_t expect;
    } cases[] = {
        {"GetPin null block", [&] { return t.getPin(nullptr, enc, &len); }, 0x12340002},
        {"GetPin null output", [&] { return t.getPin(&pin, nullptr, &len); }, 0x12340002},
        {"GetPin null length", [&] { return t.getPin(&pin, enc, nullptr); }, 0x12340002},
        {"ChangePin null new", [&] { return t.changePin(&pin, enc, &len, nullptr, &len2); }, 0x12340002},
        {"FirstUse null block", [&] { return t.changePinFirstUse(nullptr, enc, &len, enc2, &len2); }, 0x12340002},
        {"SelectKey null block", [&] { return t.selectKey(nullptr, &index); }, 0x12340002},
        {"SelectKey null index", [&] { return t.selectKey(&keys, nullptr); }, 0x12340002},
        {"SelectKey count 0", [&] { keys.count = 0; return t.selectKey(&keys, &index); }, 0x12340002},
        {"SelectKey count 11", [&] { keys.count = 11; return t.selectKey(&keys, &index); }, 0x12340002},
        {"SelectKey empty name", [&] { keys.count = 3; return t.selectKey(&keys, &index); }, 0x12340002},
        {"MessageBox null", [&] { return t.messageBox(nullptr); }, 0x12340002},
        {"CheckInfo null", [&] { return t.checkInfo(nullptr); }, 0x12340002},
        {"SignConfirm null", [&] { return t.signConfirm(nullptr); }, 0x12340002},
        {"SignConfirm 0 seconds", [&] { return t.signConfirm(&sign); }, 0x12340002},
        {"GetPin kind 3", [&] { pin.pinKind = 3; return t.getPin(&pin, enc, &len); }, 0x12340005},
        {"ChangePin kind 0", [&] { pin.pinKind = 0; return t.changePin(&pin, enc, &len, enc2, &len2); }, 0x12340005},
        {"FirstUse kind 5", [&] { pin.pinKind = 5; return t.changePinFirstUse(&pin, enc, &len, enc2, &len2); },
         0x12340005},
    };
    for (const Case& c : cases) {
        // Cleared before each call so the check below sees only what this call wrote.
        memset(pin.dialogRandom, 0, sizeof(pin.dialogRandom));
        EXPECT_EQ(c.expect, c.call()) << c.what;
        // For the refused-kind code, the first 8 bytes of the dialog random must be non-zero and
        // bytes 8 to 31 must stay zero.
        if (c.expect == 0x12340005) {
            // The dialog random was written before the kind was refused.
            for (int i = 0; i < 8; i++) {
                EXPECT_NE(0, pin.dialogRandom[i]) << c.what;
            }
            for (int i = 8; i < 32; i++) {
                EXPECT_EQ(0, pin.dialogRandom[i]) << c.what;
            }
        }
    }
    // No window may appear for any bad block, neither through the creation hook nor among the
    // thread's windows.
    EXPECT_EQ(0, CreateCounter::count);
    EXPECT_EQ(0, uirobot::CountThreadWindows());
}

// Checks ForeignHookFilterDecide's table. With HC_ACTION and an installer different from the
// target, keyboard, get-message, call-window-procedure, mouse and debug hooks are blocked, while
// CBT and the two low-level hooks are passed on. A keyboard hook whose installer equals the target
// is passed on, and any code other than HC_ACTION is ignored.
TEST(HookFilter, DecisionTableOnThisTarget) {
    struct Case {
        int code;
        uint32_t type;
        uint32_t installer, target;
        HookFilterDecision expect;
    } cases[] = {
        {HC_ACTION, WH_KEYBOARD, 1, 2, kHookBlock},     {HC_ACTION, WH_GETMESSAGE, 1, 2, kHookBlock},
        {HC_ACTION, WH_CALLWNDPROC, 1, 2, kHookBlock},  {HC_ACTION, WH_MOUSE, 1, 2, kHookBlock},
        {HC_ACTION, WH_DEBUG, 1, 2, kHookBlock},        {HC_ACTION, WH_KEYBOARD, 2, 2, kHookPassOn},
        {HC_ACTION, WH_CBT, 1, 2, kHookPassOn},         {HC_ACTION, WH_KEYBOARD_LL, 1, 2, kHookPassOn},
        {HC_ACTION, WH_MOUSE_LL, 1, 2, kHookPassOn},    {HC_NOREMOVE, WH_KEYBOARD, 1, 2, kHookIgnore},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expect, ForeignHookFilterDecide(c.code, c.type, c.installer, c.target)) << c.type;
    }
}

// ---- PIN entry ----

struct PinRun {
    uint32_t rc = 0;
    std::string pin;
    std::string verdict;
};

// Runs one full entry for each language and kind: language 0 falls back to the same English text
// as 2, kind 4 announces 6 to 20 characters, and kinds 1 and 2 announce 8 to 12.
TEST(PinEntry, TypedPinComesBackThroughTheCallerSideInEveryLanguage) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.getPin);
    struct Case {
        uint8_t language;
        uint8_t kind;
        const char* pin;
        const wchar_t* heading;
    } cases[] = {
        {2, 4, "Pa55word!x", L"Please input USB-Key pin(6-20 characters)"},
        {1, 4, "a b c 1 2", L"\x8bf7\x8f93\x5165Velmo\x5bc6\x7801(6-20\x4e2a\x5b57\x7b26)"},
        {3, 1, "Abc12345", L"\x8acb\x8f38\x5165Velmo\x5bc6\x78bc(8-12\x500b\x5b57\x7b26)"},
        {0, 2, "Zz98Yy76xx", L"Please input USB-Key pin(8-12 characters)"},
    };
    for (const Case& c : cases) {
        HWND reported = nullptr;
        // The library writes the open dialog's handle into reported while the dialog is up, which
        // is how caller-side actions in other tests reach it.
        PinDlgParam block = MakePinBlock(c.language, c.kind, 0, nullptr, &reported);
        HWND dlg = nullptr;
        std::wstring heading, okText, cancelText;
        bool cancelShown = false;
        Robot robot;
        // Steps are queued on the robot first. Run then makes the library call, and the steps act
        // on the dialog it opens, in order.
        robot.WaitDialog(kIdPinEdit, &dlg)
            .Do("read", [&] {
                heading = uirobot::ControlText(dlg, kIdHeading);
                okText = uirobot::ControlText(dlg, kIdOk);
                cancelText = uirobot::ControlText(dlg, kIdCancel);
                cancelShown = uirobot::IsShown(dlg, kIdCancel) && uirobot::IsEnabledCtl(dlg, kIdCancel);
                EXPECT_EQ(dlg, reported);
                // Both controls must carry these window properties, looked up by name on the
                // button and the edit box.
                EXPECT_NE(nullptr, GetPropW(GetDlgItem(dlg, kIdOk), L"CWINBUTTON"));
                EXPECT_NE(nullptr, GetPropW(GetDlgItem(dlg, kIdPinEdit), L"CWIN32EDIT"));
                // The edit box must mask its input with '*'.
                EXPECT_EQ(L'*', (wchar_t)SendDlgItemMessageW(dlg, kIdPinEdit, EM_GETPASSWORDCHAR, 0, 0));
            })
            .Do("type", [&] { uirobot::TypeChars(GetDlgItem(dlg, kIdPinEdit), c.pin); })
            .Do("OK", [&] { uirobot::PressButton(dlg, kIdOk); });
        uint8_t enc[24];
        uint8_t len = 0;
        uint32_t rc = robot.Run([&] { return t.getPin(&block, enc, &len); }, kDeadline);
        EXPECT_EQ("", robot.Verdict()) << c.pin;
        EXPECT_EQ(0u, rc) << c.pin;
        // The ciphertext length is the PIN length rounded up to a multiple of 8, with a whole
        // extra block when the length is already exact. "Pa55word!x" has 10 characters, giving 16,
        // and an 8-character PIN would also give 16.
        EXPECT_EQ((strlen(c.pin) / 8 + 1) * 8, len) << c.pin;
        EXPECT_EQ(c.pin, DecipherPin(block, enc, len));
        EXPECT_EQ(c.heading, heading) << Narrow(heading);
        // Languages 1 and 3 each have their own OK text; every other language shows "OK".
        EXPECT_EQ(std::wstring(c.language == 1 ? L"\x786e\x5b9a" : c.language == 3 ? L"\x78ba\x5b9a" : L"OK"),
                  okText);
        EXPECT_TRUE(cancelShown);
        // Once the dialog is gone, the library clears the handle it reported.
        EXPECT_EQ(nullptr, reported) << "the handle report is cleared when the dialog goes";
    }
}

// Kind 1 allows 8 to 12 characters. Each rejection shows a message, then opens a fresh dialog with
// an empty edit, until a valid PIN is accepted.
TEST(PinEntry, LengthRuleShowsTheMessageThenAnEmptyDialog) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.getPin);
    HWND reported = nullptr;
    PinDlgParam block = MakePinBlock(2, 1, 0, nullptr, &reported);
    HWND dlg = nullptr, box = nullptr, dlg2 = nullptr, box2 = nullptr, dlg3 = nullptr;
    std::wstring message, message2, typedLimit, reopened;
    Robot robot;
    robot.WaitDialog(kIdPinEdit, &dlg)
        // Typing stops at the kind's maximum of 12.
        .Do("type 13", [&] {
            // Thirteen typed characters are cut to 12, giving "abcdefgh1234", which is recorded as
            // typedLimit.
            uirobot::TypeChars(GetDlgItem(dlg, kIdPinEdit), "abcdefgh12345");
            typedLimit = uirobot::ControlText(dlg, kIdPinEdit);
            // A pasted text is not limited: 13 characters reach the check.
            SetDlgItemTextW(dlg, kIdPinEdit, L"abcdefgh12345");
        })
        .Do("OK", [&] { uirobot::PressButton(dlg, kIdOk); })
        .WaitDialog(kIdMsgText, &box)
        .Do("read message", [&] {
            message = uirobot::ControlText(box, kIdMsgText);
            // While the rule message is up, the reported handle points at the message box, not the
            // PIN dialog.
            EXPECT_EQ(box, reported);
            uirobot::PressButton(box, kIdMbOk);
        })
        .Step("reopened", [&] {
            dlg2 = uirobot::FindThreadDialog(kIdPinEdit);
            return dlg2 != nullptr && dlg2 != dlg;
        })
        .Do("too short", [&] {
            reopened = uirobot::ControlText(dlg2, kIdPinEdit);
            // Seven characters is below kind 1's minimum of 8, so the same length message must
            // appear.
            uirobot::TypeChars(GetDlgItem(dlg2, kIdPinEdit), "abc1234");
            uirobot::PressButton(dlg2, kIdOk);
        })
        .WaitDialog(kIdMsgText, &box2)
        .Do("read", [&] {
            message2 = uirobot::ControlText(box2, kIdMsgText);
            uirobot::CallerCancel(box2);  // ends only the message
        })
        .Step("reopened again", [&] {
            dlg3 = uirobot::FindThreadDialog(kIdPinEdit);
            return dlg3 != nullptr && dlg3 != dlg2;
        })
        .Do("good", [&] {
            uirobot::TypeChars(GetDlgItem(dlg3, kIdPinEdit), "q7Wx2Kp9");
            uirobot::PressButton(dlg3, kIdOk);
        });
    uint8_t enc[24];
    uint8_t len = 0;
    uint32_t rc = robot.Run([&] { return t.getPin(&block, enc, &len); }, kDeadline);
    EXPECT_EQ("", robot.Verdict());
    EXPECT_EQ(0u, rc);
    EXPECT_EQ("q7Wx2Kp9", DecipherPin(block, enc, len));
    EXPECT_EQ(L"abcdefgh1234", typedLimit);
    EXPECT_EQ(L"Pin length-error(8-12 characters)!", message);
    EXPECT_EQ(L"Pin length-error(8-12 characters)!", message2);
    // The reopened dialog must not carry over the rejected text.
    EXPECT_EQ(L"", reopened);
}

TEST(PinEntry, CancelsAndTheLostPinVariant) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.getPin);
    // Each action ends the dialog a different way. A caller's 0x301 command or a WM_CLOSE with 1/1
    // gives the caller-cancel code. A WM_CLOSE with 0/0 is ignored, and the later Cancel press
    // gives the user-cancel code. The close box gives the same user-cancel code, and so does the
    // flag-1 variant, whose Cancel button is labelled "Lost Pin".
    enum Action { kCaller301, kCallerClose11, kClose00ThenCancel, kCloseBox, kLostPin };
    struct Case {
        const char* what;
        Action action;
        uint8_t flag;
        uint32_t expect;
    } cases[] = {
        {"WM_COMMAND 0x301", kCaller301, 0, 0x12340007},
        {"WM_CLOSE 1/1", kCallerClose11, 0, 0x12340007},
        {"WM_CLOSE 0/0 is ignored", kClose00ThenCancel, 0, 0x12340003},
        {"close box", kCloseBox, 0, 0x12340003},
        {"Lost Pin button", kLostPin, 1, 0x12340003},
    };
    for (const Case& c : cases) {
        HWND reported = nullptr;
        PinDlgParam block = MakePinBlock(2, 4, c.flag, nullptr, &reported);
        HWND dlg = nullptr;
        std::wstring second;
        bool stillOpen = false;
        Robot robot;
        // Records the second button's caption before typing, so the label check covers both flag
        // values.
        robot.WaitDialog(kIdPinEdit, &dlg).Do("type", [&] {
            second = uirobot::ControlText(dlg, kIdCancel);
            uirobot::TypeChars(GetDlgItem(dlg, kIdPinEdit), "abc123");
        });
        switch (c.action) {
        case kCaller301:
            robot.Do("0x301", [&] { uirobot::CallerCancel(reported); });
            break;
        case kCallerClose11:
            robot.Do("close 1/1", [&] { uirobot::CallerClose(reported); });
            break;
        case kClose00ThenCancel:
            robot.Do("close 0/0", [&] { PostMessageW(dlg, WM_CLOSE, 0, 0); })
                .WaitMs(300)
                .Do("cancel", [&] {
                    // Checked 300 ms after the 0/0 close, to show the dialog ignored it and is
                    // still open.
                    stillOpen = IsWindow(dlg) && IsWindowVisible(dlg);
                    uirobot::PressButton(dlg, kIdCancel);
                });
            break;
        case kCloseBox:
            robot.Do("close box", [&] { uirobot::ClickCloseBox(dlg); });
            break;
        case kLostPin:
            robot.Do("Lost Pin", [&] { uirobot::PressButton(dlg, kIdCancel); });
            break;
        }
        uint8_t enc[24];
        // Starts at 7 so the test can see that every way out resets the length to 0.
        uint8_t len = 7;
        uint32_t rc = robot.Run([&] { return t.getPin(&block, enc, &len); }, kDeadline);
        EXPECT_EQ("", robot.Verdict()) << c.what;
        EXPECT_EQ(c.expect, rc) << c.what;
        EXPECT_EQ(0, len) << c.what;
        if (c.action == kClose00ThenCancel) {
            EXPECT_TRUE(stillOpen);
        }
        EXPECT_EQ(std::wstring(c.flag ? L"Lost Pin" : L"Cancel"), second) << c.what;
    }
}

TEST(PinEntry, CharactersOutsideVisibleAsciiGiveTheCharacterMessage) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.getPin);
    HWND reported = nullptr;
    PinDlgParam block = MakePinBlock(2, 4, 0, nullptr, &reported);
    HWND dlg = nullptr, box = nullptr, dlg2 = nullptr;
    std::wstring message;
    Robot robot;
    robot.WaitDialog(kIdPinEdit, &dlg)
        .Do("type", [&] {
            HWND edit = GetDlgItem(dlg, kIdPinEdit);
            uirobot::TypeChars(edit, "abc");
            // Sends 0xE9 as one character with a repeat count of 1, a character outside visible
            // ASCII, between plain letters.
            SendMessageW(edit, WM_CHAR, 0xE9, 1);  // e with acute accent
            uirobot::TypeChars(edit, "def1");
            uirobot::PressButton(dlg, kIdOk);
        })
        .WaitDialog(kIdMsgText, &box)
        .Do("read", [&] {
            message = uirobot::ControlText(box, kIdMsgText);
            uirobot::PressButton(box, kIdMbOk);
        })
        .Step("reopened", [&] {
            dlg2 = uirobot::FindThreadDialog(kIdPinEdit);
            return dlg2 != nullptr && dlg2 != dlg;
        })
        .Do("caller cancel", [&] { uirobot::CallerCancel(reported); });
    uint8_t enc[24];
    uint8_t len = 0;
    // After the character message, the dialog reopens, and only the caller's cancel ends the call,
    // with the caller-cancel code and a zero length.
    EXPECT_EQ(0x12340007u, robot.Run([&] { return t.getPin(&block, enc, &len); }, kDeadline));
    EXPECT_EQ("", robot.Verdict());
    EXPECT_EQ(L"Pin must be composed of letters and other visable character!", message);
    EXPECT_EQ(0, len);
}

// ---- Change PIN ----

TEST(ChangePin, BothPinsComeBackAndTheRulesSpeak) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.changePin);
    // Each attempt: old, new, confirmation, and the message it must give
    // ("" for the accepted one, which must be last).
    struct Attempt {
        const char* oldPin;
        const char* newPin;
        const char* confirm;
        const wchar_t* message;
    };
    // Attempts run in this order, each rejection reopening the dialog. In turn they show a
    // mismatch, a new PIN equal to the old one, a space, a weak PIN, and an old PIN of 5
    // characters below kind 4's minimum of 6. The last new PIN differs from its old one only in
    // case and is accepted.
    const std::vector<Attempt> attempts = {
        {"oldPin1", "newPin2x", "newPin2y", L"The two new pin you input are inconsistent!"},
        {"Same11x", "Same11x", "Same11x", L"The new pin can not be the same as the old one, please retype!"},
        {"old pin1", "new Pin2", "new Pin2", L"Pin must be composed of letters and other visable character!"},
        {"oldPin1", "abcdef12", "abcdef12", L"The pin strength is too weak, please retype!"},
        {"old12", "newPin2x", "newPin2x", L"Pin length-error(6-20 characters)!"},
        {"same11X", "Same11x", "Same11x", nullptr},  // differs only in case: accepted
    };
    HWND reported = nullptr;
    PinDlgParam block = MakePinBlock(2, 4, 0, nullptr, &reported);
    std::vector<std::wstring> messages;
    HWND dlg = nullptr;
    HWND last = nullptr;
    bool firstLayoutOk = false;
    Robot robot;
    for (size_t i = 0; i < attempts.size(); i++) {
        // A copy of the attempt is captured by value, because the queued lambdas run later inside
        // Run, after this loop has ended.
        const Attempt a = attempts[i];
        robot.Step("dialog " + std::to_string(i), [&] {
                 HWND h = uirobot::FindThreadDialog(kIdNewPin);
                 // Each attempt needs a dialog handle different from the last one, since every
                 // rejection closes the dialog and opens a new one.
                 if (h == nullptr || h == last) {
                     return false;
                 }
                 dlg = last = h;
                 return true;
             })
            .Do("type " + std::to_string(i), [&, a] {
                // messages is empty only until the first rule message is read, so the layout is
                // checked on the first dialog alone: no heading, and Cancel shown and enabled.
                if (dlg == last && messages.empty()) {
                    firstLayoutOk = !uirobot::IsShown(dlg, kIdHeading) && uirobot::IsShown(dlg, kIdCancel) &&
                                    uirobot::IsEnabledCtl(dlg, kIdCancel);
                }
                // Each reopened dialog starts with an empty old-PIN field.
                EXPECT_EQ(L"", uirobot::ControlText(dlg, kIdOldPin));
                uirobot::TypeChars(GetDlgItem(dlg, kIdOldPin), a.oldPin);
                uirobot::TypeChars(GetDlgItem(dlg, kIdNewPin), a.newPin);
                uirobot::TypeChars(GetDlgItem(dlg, kIdConfirmPin), a.confirm);
                uirobot::PressButton(dlg, kIdOk);
            });
        if (a.message != nullptr) {
            // The shared_ptr keeps each message's handle slot alive after this iteration ends.
            // WaitDialog fills it through the raw pointer, and the lambda holding a copy reads it
            // later.
            auto box = std::make_shared<HWND>(nullptr);
            robot.WaitDialog(kIdMsgText, box.get()).Do("message " + std::to_string(i), [&, box] {
                messages.push_back(uirobot::ControlText(*box, kIdMsgText));
                uirobot::PressButton(*box, kIdMbOk);
            });
        }
    }
    uint8_t encOld[24], encNew[24], lenOld = 0, lenNew = 0;
    uint32_t rc = robot.Run([&] { return t.changePin(&block, encOld, &lenOld, encNew, &lenNew); }, 40000);
    EXPECT_EQ("", robot.Verdict());
    EXPECT_EQ(0u, rc);
    EXPECT_EQ("same11X", DecipherPin(block, encOld, lenOld));
    EXPECT_EQ("Same11x", DecipherPin(block, encNew, lenNew));
    // Exactly one message is expected per rejected attempt, which makes five for six attempts.
    ASSERT_EQ(attempts.size() - 1, messages.size());
    for (size_t i = 0; i + 1 < attempts.size(); i++) {
        EXPECT_EQ(attempts[i].message, messages[i]) << i;
    }
    EXPECT_TRUE(firstLayoutOk);
    EXPECT_EQ(nullptr, reported);
}

TEST(ChangePin, FirstUseCannotBeLeftByTheUser) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.changePinFirstUse);
    // For every language, the first-use dialog shows a notice heading longer than 20 characters.
    // Its Cancel is disabled and zero-sized, and pressing it does nothing.
    for (uint8_t language : {1, 2, 3}) {
        HWND reported = nullptr;
        PinDlgParam block = MakePinBlock(language, 4, 0, nullptr, &reported);
        HWND dlg = nullptr, dlg2 = nullptr;
        bool noticeShown = false, cancelOff = false;
        RECT cancelRect = {1, 1, 1, 1};
        std::wstring notice;
        Robot robot;
        robot.WaitDialog(kIdNewPin, &dlg)
            .Do("inspect and cancel", [&] {
                noticeShown = uirobot::IsShown(dlg, kIdHeading);
                notice = uirobot::ControlText(dlg, kIdHeading);
                cancelOff = !uirobot::IsEnabledCtl(dlg, kIdCancel);
                cancelRect = uirobot::ControlRect(dlg, kIdCancel);
                uirobot::PressButton(dlg, kIdCancel);  // ignored
            })
            .WaitMs(200)
            .Do("user close", [&] {
                // Still visible 200 ms after the Cancel press, so the press was ignored.
                EXPECT_TRUE(IsWindowVisible(dlg));
                // A user cancel (the close-box message) reopens the dialog.
                PostMessageW(dlg, WM_CLOSE, 0x677166, 0x9910398);
            })
            .Step("reopened", [&] {
                dlg2 = uirobot::FindThreadDialog(kIdNewPin);
                return dlg2 != nullptr && dlg2 != dlg;
            })
            .Do("type", [&] {
                // After the user's close reopened the dialog, a valid old and new PIN pair ends
                // the call with success.
                uirobot::TypeChars(GetDlgItem(dlg2, kIdOldPin), "12345678");
                uirobot::TypeChars(GetDlgItem(dlg2, kIdNewPin), "Fresh#Pin9");
                uirobot::TypeChars(GetDlgItem(dlg2, kIdConfirmPin), "Fresh#Pin9");
                uirobot::PressButton(dlg2, kIdOk);
            });
        uint8_t encOld[24], encNew[24], lenOld = 0, lenNew = 0;
        uint32_t rc = robot.Run([&] { return t.changePinFirstUse(&block, encOld, &lenOld, encNew, &lenNew); },
                                kDeadline);
        EXPECT_EQ("", robot.Verdict());
        EXPECT_EQ(0u, rc);
        EXPECT_EQ("12345678", DecipherPin(block, encOld, lenOld));
        EXPECT_EQ("Fresh#Pin9", DecipherPin(block, encNew, lenNew));
        EXPECT_TRUE(noticeShown);
        EXPECT_GT(notice.size(), 20u);
        EXPECT_TRUE(cancelOff);
        EXPECT_EQ(0, cancelRect.right - cancelRect.left);
        EXPECT_EQ(0, cancelRect.bottom - cancelRect.top);
    }
}

TEST(ChangePin, CallerCancelsEndTheLoopEvenDuringARuleMessage) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.changePinFirstUse);
    // Runs one pass with the caller closing the dialog directly, and one with the caller
    // cancelling while a rule message is up.
    for (bool duringMessage : {false, true}) {
        HWND reported = nullptr;
        PinDlgParam block = MakePinBlock(2, 1, 0, nullptr, &reported);
        HWND dlg = nullptr, box = nullptr;
        Robot robot;
        robot.WaitDialog(kIdNewPin, &dlg);
        if (duringMessage) {
            robot
                .Do("mismatch", [&] {
                    uirobot::TypeChars(GetDlgItem(dlg, kIdOldPin), "12345678");
                    // The confirmation differs from the new PIN in its last character, which
                    // raises the mismatch message.
                    uirobot::TypeChars(GetDlgItem(dlg, kIdNewPin), "a1b2c3d4");
                    uirobot::TypeChars(GetDlgItem(dlg, kIdConfirmPin), "a1b2c3d5");
                    uirobot::PressButton(dlg, kIdOk);
                })
                .WaitDialog(kIdMsgText, &box)
                .Do("caller cancel", [&] {
                    // The reported handle has moved to the message box, so the caller's cancel is
                    // aimed at the box.
                    EXPECT_EQ(box, reported);
                    uirobot::CallerCancel(reported);
                });
        } else {
            robot.Do("caller close", [&] { uirobot::CallerClose(reported); });
        }
        uint8_t encOld[24], encNew[24], lenOld = 0, lenNew = 0;
        uint32_t rc = robot.Run([&] { return t.changePinFirstUse(&block, encOld, &lenOld, encNew, &lenNew); },
                                kDeadline);
        EXPECT_EQ("", robot.Verdict());
        // In both cases the caller's action ends the whole first-use loop with the caller-cancel
        // code, instead of reopening the dialog, and both lengths come back as zero.
        EXPECT_EQ(0x12340007u, rc) << duringMessage;
        EXPECT_EQ(0, lenOld);
        EXPECT_EQ(0, lenNew);
    }
}

}  // namespace
