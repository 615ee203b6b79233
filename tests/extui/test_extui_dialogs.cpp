// Key selection, the message box, the countdown and the check display,
// driven by the robot; the ends when an owner goes; and the screenshots of
// every dialog in every language with their automatic check.
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extui/ext_ui.h"
#include "extui/ui_text.h"
#include "tests/extui/fennow_test.h"
#include "tests/extui/screenshot.h"
#include "tests/extui/ui_robot.h"

using namespace fennowtest;
using uirobot::Robot;

namespace {

// Drives the extension UI's dialogs with a Robot script: each test builds a parameter block and
// has robot.Run make the call from the table that Table() returns. Meanwhile the script waits for
// the dialog by one of its control ids, inspects it and ends it by a button, the close box,
// WM_CLOSE, the caller's cancel or the owner's going. After Run returns, the test checks the
// return code, an empty Verdict and what the script recorded. The screenshot tests capture each
// dialog in languages 1 to 3, save it as a bitmap and run the image check on it.
const DWORD kDeadline = 20000;

// Reads string id of the given language as a wide string; the screenshot cases use it for their
// message texts.
const wchar_t* Text(uint8_t language, uint32_t id) {
    return reinterpret_cast<const wchar_t*>(GetUiText(language, id));
}

// Builds a zeroed key list of count entries, e.g. "USB-Key 01 SN00004711" for i = 0 (number i + 1
// in two digits, serial 4711 + i in eight), each cut to 64 bytes by snprintf. count is stored in a
// uint8_t and must not exceed the rows of name; the tests use 1 to 10.
SelectKeyParam KeyBlock(int count, uint8_t language, HWND owner) {
    SelectKeyParam p;
    memset(&p, 0, sizeof(p));
    p.count = static_cast<uint8_t>(count);
    for (int i = 0; i < count; i++) {
        snprintf(p.name[i], 64, "USB-Key %02d SN%08d", i + 1, 4711 + i);
    }
    p.language = language;
    p.owner = owner;
    return p;
}

// ---- Key selection ----

TEST(SelectKey, ListsTheNamesAndReturnsTheChosenIndex) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.selectKey);
    struct Case {
        int count;
        int choose;  // -1: close box
        uint32_t expect;
    } cases[] = {{1, 0, 0}, {10, 7, 0}, {10, 9, 0}, {3, -1, 0x12340003}};
    // {10, 7, 0}: ten names, row 7 chosen and OK pressed, so rc is 0 and index 7; {3, -1,
    // 0x12340003}: the close box ends it, rc is 0x12340003 and index keeps 0xEE.
    for (const Case& c : cases) {
        SelectKeyParam block = KeyBlock(c.count, 2, nullptr);
        // Only the ten-name cases get the full last row; after Run the list must show it as
        // exactly 64 'N' characters.
        if (c.count == 10) {
            // A name that fills its 64 bytes without terminator ends there.
            memset(block.name[9], 'N', 64);
        }
        HWND dlg = nullptr;
        std::vector<std::string> items;
        // -2 is no CB_GETCURSEL result (CB_ERR is -1), so a read that never happened shows; the
        // list must open with row 0 selected.
        int selected = -2;
        Robot robot;
        // The focus follows the dialog's activation, which comes through
        // the display server: waited for, within the robot's deadline.
        robot.WaitDialog(kIdKeyList, &dlg)
            .Step("focus on the list", [&] { return GetFocus() == GetDlgItem(dlg, kIdKeyList); })
            .Do("read and choose", [&] {
            items = uirobot::ComboItems(dlg, kIdKeyList);
            // Read before the choice, so it records the preselection rather than c.choose.
            selected = static_cast<int>(SendDlgItemMessageW(dlg, kIdKeyList, CB_GETCURSEL, 0, 0));
            EXPECT_EQ(L"Please Select a USB-Key", uirobot::ControlText(dlg, kIdHeading));
            if (c.choose >= 0) {
                SendDlgItemMessageW(dlg, kIdKeyList, CB_SETCURSEL, c.choose, 0);
                uirobot::PressButton(dlg, kIdOk);
            } else {
                uirobot::ClickCloseBox(dlg);
            }
        });
        // 0xEE marks index as untouched; a cancelled selection must leave it so.
        uint8_t index = 0xEE;
        uint32_t rc = robot.Run([&] { return t.selectKey(&block, &index); }, kDeadline);
        EXPECT_EQ("", robot.Verdict());
        EXPECT_EQ(c.expect, rc) << c.count;
        if (c.expect == 0) {
            EXPECT_EQ(c.choose, index);
        } else {
            EXPECT_EQ(0xEE, index);
        }
        // The items were read while the dialog was open, so the list must hold count entries in
        // block order.
        ASSERT_EQ(static_cast<size_t>(c.count), items.size());
        EXPECT_EQ(0, selected);
        for (int i = 0; i < c.count; i++) {
            std::string want = (c.count == 10 && i == 9) ? std::string(64, 'N') : std::string(block.name[i]);
            EXPECT_EQ(want, items[i]) << i;
        }
    }
}

// ---- Message box ----

struct StyleRow {
    // Style bits as passed to MakeMsgBlock; MB_TOPMOST may be ORed in.
    uint32_t style;
    std::vector<int> shown;  // left to right
    // Control id that must have the keyboard focus once the dialog is active.
    int focus;
    // Whether kIdMsgIcon must be visible.
    bool icon;
    // Return value when the dialog is ended by WM_CLOSE.
    uint32_t closeResult;
};

// Maps a button's control id to the Win32 IDOK..IDNO value (1 to 7) that messageBox returns for
// that button; any other id gives 0.
uint32_t ResultOf(int id) {
    switch (id) {
    case kIdMbOk: return 1;
    case kIdMbCancel: return 2;
    case kIdMbAbort: return 3;
    case kIdMbRetry: return 4;
    case kIdMbIgnore: return 5;
    case kIdMbYes: return 6;
    case kIdMbNo: return 7;
    default: return 0;
    }
}

TEST(MsgBox, ButtonsFocusIconAndResultsByStyle) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.messageBox);
    // In this table the last button of a multi-button style has the focus, and the icon shows for
    // 0x00, 0x06, 0x24, 0x30 and 0x40 but not for 0x30 with MB_TOPMOST. WM_CLOSE gives Cancel's 2
    // where a Cancel exists and the last button's result otherwise, except 0x06, which gives 2
    // with only OK shown.
    const std::vector<StyleRow> rows = {
        {0x00, {kIdMbOk}, kIdMbOk, true, 1},
        {0x01, {kIdMbOk, kIdMbCancel}, kIdMbCancel, false, 2},
        {0x02, {kIdMbAbort, kIdMbRetry, kIdMbIgnore}, kIdMbIgnore, false, 5},
        {0x03, {kIdMbYes, kIdMbNo, kIdMbCancel}, kIdMbCancel, false, 2},
        {0x04, {kIdMbYes, kIdMbNo}, kIdMbNo, false, 7},
        {0x05, {kIdMbRetry, kIdMbCancel}, kIdMbCancel, false, 2},
        {0x06, {kIdMbOk}, kIdMbOk, true, 2},
        {0x24, {kIdMbYes, kIdMbNo}, kIdMbNo, true, 7},
        {0x30, {kIdMbOk}, kIdMbOk, true, 1},
        {0x30 | MB_TOPMOST, {kIdMbOk}, kIdMbOk, false, 1},
        {0x40, {kIdMbOk}, kIdMbOk, true, 1},
    };
    // Every button id the dialog owns; each must exist with the CWINBUTTON property, and be shown
    // and enabled only when the style lists it.
    const int all[7] = {kIdMbOk, kIdMbCancel, kIdMbYes, kIdMbNo, kIdMbAbort, kIdMbRetry, kIdMbIgnore};
    for (const StyleRow& row : rows) {
        // Ending 0: WM_CLOSE; 1..n: the n-th button; for the first style
        // also the caller's 0x301.
        int endings = static_cast<int>(row.shown.size()) + 1 + (row.style == 0 ? 1 : 0);
        // For 0x02 that is four passes (WM_CLOSE, Abort, Retry, Ignore); style 0 gets three
        // (WM_CLOSE, OK, the caller's cancel).
        for (int ending = 0; ending < endings; ending++) {
            HWND reported = nullptr;
            // reported receives the dialog's handle while it is open and must be nullptr again
            // once messageBox returns.
            MsgBoxParam block = MakeMsgBlock(L"First line of the message\nand its second line", 2, nullptr,
                                             row.style, &reported);
            HWND dlg = nullptr;
            Robot robot;
            robot.WaitDialog(kIdMsgText, &dlg)
                .Step("focus on the default button", [&] { return GetFocus() == GetDlgItem(dlg, row.focus); })
                .Do("inspect and end", [&] {
                // By the time the default button has the focus, the handle must already be
                // published.
                EXPECT_EQ(dlg, reported);
                for (int id : all) {
                    bool listed = false;
                    for (int s : row.shown) {
                        listed = listed || s == id;
                    }
                    EXPECT_EQ(listed, uirobot::IsShown(dlg, id)) << row.style << " button " << id;
                    EXPECT_EQ(listed, uirobot::IsEnabledCtl(dlg, id)) << row.style << " button " << id;
                    // Hidden buttons must still exist as child windows carrying the property.
                    EXPECT_NE(nullptr, GetPropW(GetDlgItem(dlg, id), L"CWINBUTTON"));
                }
                EXPECT_EQ(row.icon, uirobot::IsShown(dlg, kIdMsgIcon)) << row.style;
                EXPECT_EQ(L"First line of the message\nand its second line", uirobot::ControlText(dlg, kIdMsgText));
                if (ending == 0) {
                    PostMessageW(dlg, WM_CLOSE, 0, 0);
                } else if (ending <= static_cast<int>(row.shown.size())) {
                    uirobot::PressButton(dlg, row.shown[ending - 1]);
                } else {
                    // Only style 0 reaches this branch; the cancel goes to the reported handle and
                    // must give 0x12340007.
                    uirobot::CallerCancel(reported);
                }
                // Buttons centred with their spacing, 18 above the bottom.
                if (row.style <= 5 && ending == 0) {
                    RECT client;
                    GetClientRect(dlg, &client);
                    // Worked example, client width 400, button width 75: c = 200. One button
                    // starts at 163; two start at 115 and 210, 20 apart; three start at 68, 163
                    // and 257.
                    const int c = client.right / 2;
                    std::vector<RECT> r;
                    for (int id : row.shown) {
                        r.push_back(uirobot::ControlRect(dlg, id));
                    }
                    // All shown buttons are taken to have the first one's width.
                    const int bw = r[0].right - r[0].left;
                    EXPECT_EQ(client.bottom - 18, r[0].bottom) << row.style;
                    if (r.size() == 1) {
                        EXPECT_EQ(c - bw / 2, r[0].left);
                    } else if (r.size() == 2) {
                        EXPECT_EQ(c - 10 - bw, r[0].left);
                        EXPECT_EQ(c + 10, r[1].left);
                    } else {
                        EXPECT_EQ(c - bw / 2 - 20 - bw, r[0].left);
                        EXPECT_EQ(c - bw / 2, r[1].left);
                        EXPECT_EQ(c + bw / 2 + 20, r[2].left);
                    }
                }
            });
            uint32_t rc = robot.Run([&] { return t.messageBox(&block); }, kDeadline);
            EXPECT_EQ("", robot.Verdict());
            // closeResult for WM_CLOSE, the pressed button's ResultOf value, or 0x12340007 for the
            // caller's cancel.
            uint32_t expect = ending == 0 ? row.closeResult
                              : ending <= static_cast<int>(row.shown.size()) ? ResultOf(row.shown[ending - 1])
                                                                             : 0x12340007u;
            EXPECT_EQ(expect, rc) << "style " << row.style << " ending " << ending;
            EXPECT_EQ(nullptr, reported);
        }
    }
}

TEST(MsgBox, TextIsBoundedToItsField) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.messageBox);
    // A text that fills all 513 characters without terminator.
    MsgBoxParam block = MakeMsgBlock(L"", 2, nullptr, 0, nullptr);
    // Letters a to z repeat, so no element is zero and the field has no terminator.
    for (int i = 0; i < 513; i++) {
        block.text[i] = L'a' + (i % 26);
    }
    HWND dlg = nullptr;
    size_t shown = 0;
    Robot robot;
    robot.WaitDialog(kIdMsgText, &dlg).Do("read", [&] {
        shown = uirobot::ControlText(dlg, kIdMsgText).size();
        PostMessageW(dlg, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(1u, robot.Run([&] { return t.messageBox(&block); }, kDeadline));
    EXPECT_EQ("", robot.Verdict());
    // Of the 513 characters, 511 must reach the static control; style 0 closed by WM_CLOSE returns
    // 1.
    EXPECT_EQ(511u, shown);
}

// ---- Countdown and check display ----

TEST(Countdown, TicksRestartAndClose) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.signConfirm);
    struct Case {
        uint16_t seconds;
        bool restart;   // WM_COMMAND 300 after about 1.5 s
        bool close;     // WM_CLOSE at once
        // Window for the time from the call to its return, in ms: three seconds restarted after
        // 1.5 s should last about 4.5 s, hence 3700 to 6500; one second untouched lands near 1000;
        // an immediate close ends within 1.5 s.
        DWORD minMs, maxMs;
    } cases[] = {
        {1, false, false, 800, 3500},
        {3, true, false, 3700, 6500},
        {3, false, true, 0, 1500},
    };
    for (const Case& c : cases) {
        HWND reported = nullptr;
        SignConfirmParam block;
        memset(&block, 0, sizeof(block));
        block.language = 2;
        // m_phWnd receives the dialog's handle; the script posts to it, and it must be nullptr
        // after the call.
        block.m_phWnd = &reported;
        block.seconds = c.seconds;
        HWND dlg = nullptr;
        Robot robot;
        robot.WaitDialog(kIdCountdownText, &dlg).Do("check", [&] {
            EXPECT_EQ(dlg, reported);
            EXPECT_EQ(L"Please confirm the transaction information on the USB-Key",
                      uirobot::ControlText(dlg, kIdCountdownText));
            if (c.close) {
                PostMessageW(reported, WM_CLOSE, 0, 0);
            }
        });
        if (c.restart) {
            // Queued after the dialog is found, so the restart lands about 1.5 s into the
            // three-second countdown.
            robot.WaitMs(1500).Do("restart", [&] { PostMessageW(reported, WM_COMMAND, 300, 0); });
        }
        DWORD start = GetTickCount();
        uint32_t rc = robot.Run([&] { return t.signConfirm(&block); }, kDeadline);
        DWORD elapsed = GetTickCount() - start;
        EXPECT_EQ("", robot.Verdict());
        // Every ending here, by running out, restart or close, returns 2.
        EXPECT_EQ(2u, rc);
        EXPECT_GE(elapsed, c.minMs) << c.seconds << " restart " << c.restart;
        EXPECT_LE(elapsed, c.maxMs) << c.seconds << " restart " << c.restart;
        EXPECT_EQ(nullptr, reported);
    }
}

TEST(Countdown, ManyOpenAndCloseCycles) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.signConfirm);
    // Two hundred open and close rounds over languages 1 to 3; every round must return 2, leave an
    // empty verdict and reset reported.
    const int cycles = 200;
    int ended = 0;
    for (int i = 0; i < cycles; i++) {
        HWND reported = nullptr;
        SignConfirmParam block;
        memset(&block, 0, sizeof(block));
        block.language = static_cast<uint8_t>(1 + i % 3);
        block.m_phWnd = &reported;
        block.seconds = 2;
        Robot robot;
        // No WaitDialog: the step returns false until the dialog has published its handle, then
        // posts WM_CLOSE to it.
        robot.Step("close", [&] {
            if (reported == nullptr) {
                return false;
            }
            PostMessageW(reported, WM_CLOSE, 0, 0);
            return true;
        });
        if (robot.Run([&] { return t.signConfirm(&block); }, kDeadline) == 2 && robot.Verdict().empty() &&
            reported == nullptr) {
            ended++;
        }
    }
    EXPECT_EQ(cycles, ended);
}

TEST(CheckInfo, IgnoresTheCallerCommandAndEndsOnClose) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.checkInfo);
    HWND reported = nullptr;
    MsgBoxParam block = MakeMsgBlock(L"Please check the display of the USB-Key", 9, nullptr, 0x24, &reported);
    HWND dlg = nullptr;
    bool open = false;
    std::wstring text;
    Robot robot2;
    robot2.WaitDialog(kIdCheckText, &dlg)
        .Do("0x301", [&] {
            text = uirobot::ControlText(dlg, kIdCheckText);
            // The caller's cancel, which the check display must not obey.
            uirobot::CallerCancel(reported);
        })
        .WaitMs(400)
        .Do("close", [&] {
            // 400 ms after the cancel the window must still exist and be visible.
            open = IsWindow(dlg) && IsWindowVisible(dlg);
            PostMessageW(reported, WM_CLOSE, 0, 0);
        });
    // Only the later WM_CLOSE ends it, returning 2.
    EXPECT_EQ(2u, robot2.Run([&] { return t.checkInfo(&block); }, kDeadline));
    EXPECT_EQ("", robot2.Verdict());
    EXPECT_TRUE(open);
    EXPECT_EQ(L"Please check the display of the USB-Key", text);
    EXPECT_EQ(nullptr, reported);
}

// ---- Owner gone ----

struct OwnerCase {
    const char* what;
    // Control the script waits for to know the dialog is up.
    int controlId;
    // Return code expected once the owner is destroyed.
    uint32_t expect;
    // Makes the call with the given window as the dialog's owner.
    std::function<uint32_t(HWND owner)> call;
};

// One call per dialog kind, each taking owner as its owner window. The lambdas hold a reference to
// the object Table() returned. PIN entry, first-use change and message box give 0x12340007 when
// the owner goes; key selection gives 0x12340003; countdown and check display give 2.
std::vector<OwnerCase> OwnerCases() {
    const ExtUiFunctionTable& t = Table();
    return {
        {"PIN entry", kIdPinEdit, 0x12340007,
         [&t](HWND owner) {
             PinDlgParam b = MakePinBlock(2, 4, 0, owner, nullptr);
             // Output buffers for the enciphered PIN; their contents are not checked here.
             uint8_t enc[24], len = 0;
             return t.getPin(&b, enc, &len);
         }},
        {"change PIN first use", kIdNewPin, 0x12340007,
         [&t](HWND owner) {
             PinDlgParam b = MakePinBlock(2, 4, 0, owner, nullptr);
             uint8_t e1[24], l1 = 0, e2[24], l2 = 0;
             return t.changePinFirstUse(&b, e1, &l1, e2, &l2);
         }},
        {"message box", kIdMsgText, 0x12340007,
         [&t](HWND owner) {
             MsgBoxParam b = MakeMsgBlock(L"owned", 2, owner, 0, nullptr);
             return t.messageBox(&b);
         }},
        {"key selection", kIdKeyList, 0x12340003,
         [&t](HWND owner) {
             SelectKeyParam b = KeyBlock(2, 2, owner);
             uint8_t index = 0;
             return t.selectKey(&b, &index);
         }},
        {"countdown", kIdCountdownText, 2,
         [&t](HWND owner) {
             SignConfirmParam b;
             memset(&b, 0, sizeof(b));
             b.language = 2;
             b.owner = owner;
             // Sixty seconds, so within the 1500 ms the test allows, only the owner's going can
             // end it.
             b.seconds = 60;
             return t.signConfirm(&b);
         }},
        {"check display", kIdCheckText, 2,
         [&t](HWND owner) {
             MsgBoxParam b = MakeMsgBlock(L"check", 2, owner, 0, nullptr);
             return t.checkInfo(&b);
         }},
    };
}

// A visible STATIC popup created on the calling thread, used as an owner window.
HWND MakeOwner() {
    return CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP | WS_VISIBLE, 10, 10, 200, 100, nullptr, nullptr,
                           nullptr, nullptr);
}

TEST(OwnerGone, AnOwnerOnTheDialogsThreadEndsItAtOnce) {
    ASSERT_NE(nullptr, Table().getPin);
    for (const OwnerCase& c : OwnerCases()) {
        HWND owner = MakeOwner();
        ASSERT_NE(nullptr, owner);
        HWND dlg = nullptr;
        DWORD destroyedAt = 0;
        Robot robot;
        robot.WaitDialog(c.controlId, &dlg).Do("destroy owner", [&] {
            // Taken just before DestroyWindow, so after measures from the owner's end to the
            // call's return.
            destroyedAt = GetTickCount();
            DestroyWindow(owner);
        });
        uint32_t rc = robot.Run([&] { return c.call(owner); }, kDeadline);
        DWORD after = GetTickCount() - destroyedAt;
        EXPECT_EQ("", robot.Verdict()) << c.what;
        EXPECT_EQ(c.expect, rc) << c.what;
        // The call must return within 1.5 s of the owner's destruction and leave no dialog window
        // behind.
        EXPECT_LT(after, 1500u) << c.what;
        EXPECT_FALSE(IsWindow(dlg)) << c.what;
    }
}

// ---- Screenshots ----

struct ShotCase {
    const char* name;
    // Control the script waits for before capturing.
    int controlId;
    // Opens the dialog in the given language and returns its code.
    std::function<uint32_t(uint8_t language)> call;
    // Whether the close box's square in the capture must contain the colour 0xECEEF2.
    bool closeBoxShown;
    // Whether the countdown's digit strip must contain more than 20 red pixels.
    bool countdown;
};

// One case per dialog form; the bitmap name is the case name with the language tag appended.
std::vector<ShotCase> ShotCases() {
    const ExtUiFunctionTable& t = Table();
    return {
        {"101_pin", kIdPinEdit,
         [&t](uint8_t lang) {
             PinDlgParam b = MakePinBlock(lang, 4, 0, nullptr, nullptr);
             uint8_t enc[24], len = 0;
             return t.getPin(&b, enc, &len);
         },
         true, false},
        {"101_lost_pin", kIdPinEdit,
         [&t](uint8_t lang) {
             PinDlgParam b = MakePinBlock(lang, 1, 1, nullptr, nullptr);
             uint8_t enc[24], len = 0;
             return t.getPin(&b, enc, &len);
         },
         false, false},
        {"102_change_pin", kIdNewPin,
         [&t](uint8_t lang) {
             PinDlgParam b = MakePinBlock(lang, 4, 0, nullptr, nullptr);
             uint8_t e1[24], l1 = 0, e2[24], l2 = 0;
             return t.changePin(&b, e1, &l1, e2, &l2);
         },
         true, false},
        {"102_first_use", kIdNewPin,
         [&t](uint8_t lang) {
             PinDlgParam b = MakePinBlock(lang, lang == 2 ? 4 : 1, 0, nullptr, nullptr);
             uint8_t e1[24], l1 = 0, e2[24], l2 = 0;
             return t.changePinFirstUse(&b, e1, &l1, e2, &l2);
         },
         false, false},
        {"103_countdown", kIdCountdownText,
         [&t](uint8_t lang) {
             SignConfirmParam b;
             memset(&b, 0, sizeof(b));
             b.language = lang;
             // 120 seconds keeps the countdown running through the capture.
             b.seconds = 120;
             return t.signConfirm(&b);
         },
         false, true},
        {"104_select_key", kIdKeyList,
         [&t](uint8_t lang) {
             SelectKeyParam b = KeyBlock(3, lang, nullptr);
             uint8_t index = 0;
             return t.selectKey(&b, &index);
         },
         true, false},
        {"106_message_box", kIdMsgText,
         [&t](uint8_t lang) {
             // A Yes/No question box whose text is string 14 of the language.
             MsgBoxParam b = MakeMsgBlock(Text(lang, 14), lang, nullptr, MB_YESNO | MB_ICONQUESTION, nullptr);
             return t.messageBox(&b);
         },
         true, false},
        {"107_check_display", kIdCheckText,
         [&t](uint8_t lang) {
             MsgBoxParam b = MakeMsgBlock(Text(lang, 17), lang, nullptr, 0, nullptr);
             return t.checkInfo(&b);
         },
         false, false},
    };
}

TEST(Screenshots, EveryDialogInEveryLanguagePassesTheCheck) {
    ASSERT_NE(nullptr, Table().getPin);
    const std::wstring folder = uishot::ScreenshotFolder();
    // Indexed by language 1 to 3; index 0 is unused.
    const char* languages[4] = {"", "zh-CN", "en", "zh-TW"};
    for (const ShotCase& c : ShotCases()) {
        for (uint8_t lang = 1; lang <= 3; lang++) {
            HWND dlg = nullptr;
            // Stays "not captured" unless Capture succeeds, so a missing image fails the check.
            std::string problems = "not captured";
            bool closeDrawn = false;
            int red = 0;
            Robot robot;
            robot.WaitDialog(c.controlId, &dlg).WaitMs(50).Do("capture", [&] {
                uishot::Image img;
                if (uishot::Capture(dlg, &img)) {
                    // For example 104_select_key_zh-TW.bmp; the byte-by-byte widening below holds
                    // because these names are ASCII.
                    std::string name = std::string(c.name) + "_" + languages[lang] + ".bmp";
                    uishot::SaveBmp(img, folder + std::wstring(name.begin(), name.end()));
                    problems = uishot::CheckDialog(dlg, img);
                    RECT client;
                    GetClientRect(dlg, &client);
                    // A 16 by 16 square, 24 to 40 pixels left of the right edge and 10 to 26 down,
                    // where the close box is drawn.
                    RECT box = {client.right - 40, 10, client.right - 24, 26};
                    closeDrawn = uishot::HasColour(img, 0xECEEF2, box);
                    // The 45 by 22 strip just left of the close box, where the countdown's red
                    // digits are counted.
                    RECT digits = {client.right - 89, 10, client.right - 44, 32};
                    red = uishot::RedPixels(img, digits);
                }
                // Both are posted because the dialogs end on different messages: the check display
                // ignores 0x301 and ends on WM_CLOSE.
                PostMessageW(dlg, WM_COMMAND, 0x301, 0);
                PostMessageW(dlg, WM_CLOSE, 0, 0);
            });
            // The return code is not checked here; only the verdict and what the capture found.
            robot.Run([&] { return c.call(lang); }, kDeadline);
            EXPECT_EQ("", robot.Verdict()) << c.name << " " << languages[lang];
            EXPECT_EQ("", problems) << c.name << " " << languages[lang];
            EXPECT_EQ(c.closeBoxShown, closeDrawn) << c.name << " " << languages[lang];
            if (c.countdown) {
                EXPECT_GT(red, 20) << "countdown digits in red, " << languages[lang];
            }
        }
    }
}

TEST(Screenshots, HoverShowsTheCloseBoxAndButtonEdges) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.getPin);
    PinDlgParam b = MakePinBlock(2, 4, 0, nullptr, nullptr);
    HWND dlg = nullptr;
    bool hoverBox = false, hoverEdge = false;
    Robot robot;
    robot.WaitDialog(kIdPinEdit, &dlg)
        .Do("hover", [&] {
            RECT client;
            GetClientRect(dlg, &client);
            // client.right - 32, 18 is the centre of the close-box square that the capture checks
            // (24 to 40 from the right, 10 to 26 down).
            POINT p = {client.right - 32, 18};
            ClientToScreen(dlg, &p);
            SetCursorPos(p.x, p.y);
            HWND ok = GetDlgItem(dlg, kIdOk);
            SetFocus(ok);
            // The OK button gets its hover directly along with the focus, while the close box gets
            // its hover from the moved pointer.
            SendMessageW(ok, WM_MOUSEHOVER, 0, 0);
        })
        // The pointer's move reaches the dialog through the display server:
        // capture again until both hover images show (or 3 s pass).
        .Step("capture", [&, start = GetTickCount()] {
            uishot::Image img;
            if (!uishot::Capture(dlg, &img)) {
                return GetTickCount() - start > 3000;
            }
            RECT client;
            GetClientRect(dlg, &client);
            RECT box = {client.right - 40, 10, client.right - 24, 26};
            hoverBox = uishot::HasColour(img, 0xD63E34, box);
            RECT ok = uirobot::ControlRect(dlg, kIdOk);
            hoverEdge = uishot::HasColour(img, 0xE59700, ok);
            return (hoverBox && hoverEdge) || GetTickCount() - start > 3000;
        })
        .Do("cancel", [&] {
            // The pointer is moved off the dialog before the caller's cancel ends it with
            // 0x12340007.
            SetCursorPos(0, 0);
            uirobot::CallerCancel(dlg);
        });
    uint8_t enc[24], len = 0;
    EXPECT_EQ(0x12340007u, robot.Run([&] { return t.getPin(&b, enc, &len); }, kDeadline));
    EXPECT_EQ("", robot.Verdict());
    EXPECT_TRUE(hoverBox);
    EXPECT_TRUE(hoverEdge);
}

}  // namespace
