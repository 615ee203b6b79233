// The library's user side beyond the PIN loops, with the real dialog library
// beside this program driven by the UI robot: the certificate registrar's
// answer (a stand-in registrar window in a peer process) with its bound and
// the renewal form of the PIN dialog; the owner window; the key selection;
// the message boxes. No token is needed: a cancelled PIN dialog never
// reaches the card.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "ii/slot/dialogs/pin_dialog.h"
#include "ii/slot/dialogs/pin_ui.h"
#include "ii/slot/slot_api.h"
#include "tests/extui/fennow_test.h"
#include "tests/extui/screenshot.h"
#include "tests/extui/ui_robot.h"
#include "tests/platform/test_copy_win.h"
#include "tests/slot/registrar_standin.h"

namespace {

using namespace fennowtest;

const DWORD kDeadline = 20000;

using registrartest::Registrar;
using namespace registrartest;

bool Contains(const std::wstring& s, const wchar_t* part) { return s.find(part) != std::wstring::npos; }

TEST(Registrar, WithoutAMarkedWindowTheAnswerIsZeroAtOnce) {
    ASSERT_EQ(nullptr, ii_slot::FindRegistrarWindow());
    const ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(0u, ii_slot::QueryPinDialogStyle(4));
    EXPECT_FALSE(ii_slot::H_IsUpdatingCert());
    ii_slot::ResetPinDialogStyle(4);
    EXPECT_LT(GetTickCount64() - t0, 500u);
}

TEST(Registrar, AnswersClearsAndAHungWindowCostsTheBoundOnly) {
    Registrar peer(1);
    ASSERT_NE(nullptr, peer.hwnd());
    EXPECT_EQ(peer.hwnd(), ii_slot::FindRegistrarWindow());
    // An answer of 1 sets the flag; the query carries the key version and
    // this process's id.
    EXPECT_EQ(1u, ii_slot::QueryPinDialogStyle(4));
    EXPECT_EQ(1u, ii_slot::PinDialogStyleFlag());
    EXPECT_EQ(4, peer.Send(kPeerLastVersion));
    EXPECT_EQ(static_cast<LRESULT>(GetCurrentProcessId()), peer.Send(kPeerLastPid));
    EXPECT_TRUE(ii_slot::H_IsUpdatingCert());
    // The clear drops it on both sides; the next query answers 0.
    ii_slot::ResetPinDialogStyle(4);
    EXPECT_EQ(0u, ii_slot::PinDialogStyleFlag());
    EXPECT_EQ(1, peer.Send(kPeerSets));
    EXPECT_EQ(0u, ii_slot::QueryPinDialogStyle(4));
    // Any non-zero answer counts.
    peer.Send(kPeerSetFlag, 7);
    EXPECT_EQ(1u, ii_slot::QueryPinDialogStyle(4));
    // A window that does not answer within the bound costs about a second
    // and counts as 0, for the query and for the clear alike.
    peer.Send(kPeerSetHang, 2500);
    ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(0u, ii_slot::QueryPinDialogStyle(4));
    ULONGLONG spent = GetTickCount64() - t0;
    EXPECT_GE(spent, 800u);
    EXPECT_LT(spent, 2000u);
    EXPECT_EQ(0u, ii_slot::PinDialogStyleFlag());
    peer.Send(kPeerSetHang, 0);  // waits until the hung query is over
    // It answers again once it is back.
    EXPECT_EQ(1u, ii_slot::QueryPinDialogStyle(4));
    EXPECT_EQ(6, peer.Send(kPeerQueries));
}

// A marked window of this process, as a second registrar would be.
HWND MarkedWindow() {
    HWND w = CreateWindowExW(0, L"STATIC", L"marked", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (w != nullptr) {
        SetWindowLongPtrW(w, GWLP_USERDATA, static_cast<LONG_PTR>(0x4B9DEF83));
    }
    return w;
}

TEST(Registrar, TheWindowFoundIsKeptWhileItLivesAndMarkedAndSoughtAgainAfter) {
    auto first = std::make_unique<Registrar>(1);
    ASSERT_NE(nullptr, first->hwnd());
    EXPECT_EQ(first->hwnd(), ii_slot::FindRegistrarWindow());
    // A marked window that comes later, ahead in the desktop's order, is
    // not taken while the one found lives: each query checks that one
    // alone instead of walking every top-level window.
    HWND mine = MarkedWindow();
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(first->hwnd(), ii_slot::FindRegistrarWindow());
    EXPECT_EQ(1u, ii_slot::QueryPinDialogStyle(4));
    // Gone, the next marked window is found; unmarked, none is.
    first.reset();
    EXPECT_EQ(mine, ii_slot::FindRegistrarWindow());
    SetWindowLongPtrW(mine, GWLP_USERDATA, 0);
    EXPECT_EQ(nullptr, ii_slot::FindRegistrarWindow());
    EXPECT_EQ(0u, ii_slot::QueryPinDialogStyle(4));
    // A registrar that starts later is found and answers.
    Registrar second(1);
    ASSERT_NE(nullptr, second.hwnd());
    EXPECT_EQ(second.hwnd(), ii_slot::FindRegistrarWindow());
    EXPECT_EQ(1u, ii_slot::QueryPinDialogStyle(4));
    DestroyWindow(mine);
}

// One PIN dialog of the verification loop in the renewal form: each
// answer of the lost-PIN question (kIdMbNo shows the dialog again).
struct RenewalRound {
    std::wstring secondButton[2];
    std::wstring question;
};

TEST(RenewalDialog, LostPinAsksMessageEightAndYesClearsTheRegistrar) {
    Registrar peer(1);
    ASSERT_NE(nullptr, peer.hwnd());
    RenewalRound seen;
    uirobot::Robot robot;
    HWND dlg = nullptr, box = nullptr, dlg2 = nullptr, box2 = nullptr;
    robot.WaitDialog(kIdPinEdit, &dlg).Do("lost PIN", [&] {
        seen.secondButton[0] = uirobot::ControlText(dlg, kIdCancel);
        uirobot::PressButton(dlg, kIdCancel);
    });
    robot.WaitDialog(kIdMsgText, &box).Do("No", [&] {
        seen.question = uirobot::ControlText(box, kIdMsgText);
        uirobot::PressButton(box, kIdMbNo);
    });
    robot.WaitDialog(kIdPinEdit, &dlg2).Do("lost PIN again", [&] {
        seen.secondButton[1] = uirobot::ControlText(dlg2, kIdCancel);
        uirobot::PressButton(dlg2, kIdCancel);
    });
    robot.WaitDialog(kIdMsgText, &box2).Do("Yes", [&] { uirobot::PressButton(box2, kIdMbYes); });
    // Slot 1 holds no token here: the card is never reached.
    const uint32_t rc = robot.Run([] { return ii_slot::VerifyUserPinWithDialog(1); }, kDeadline);
    EXPECT_EQ("", robot.Verdict());
    EXPECT_EQ(0x12340003u, rc);
    EXPECT_EQ(L"Lost Pin", seen.secondButton[0]);
    EXPECT_EQ(L"Lost Pin", seen.secondButton[1]);
    EXPECT_TRUE(Contains(seen.question, L"terminate the certificate renewal process")) << seen.question.size();
    EXPECT_EQ(1, peer.Send(kPeerSets));
    EXPECT_EQ(0u, ii_slot::QueryPinDialogStyle(4));
}

TEST(RenewalDialog, AHungRegistrarGivesTheNormalDialogAfterTheBound) {
    Registrar peer(1);
    ASSERT_NE(nullptr, peer.hwnd());
    peer.Send(kPeerSetHang, 2500);
    std::wstring second;
    ULONGLONG shown = 0;
    uirobot::Robot robot;
    HWND dlg = nullptr;
    robot.WaitDialog(kIdPinEdit, &dlg).Do("cancel", [&] {
        shown = GetTickCount64();
        second = uirobot::ControlText(dlg, kIdCancel);
        uirobot::PressButton(dlg, kIdCancel);
    });
    const ULONGLONG t0 = GetTickCount64();
    const uint32_t rc = robot.Run([] { return ii_slot::VerifyUserPinWithDialog(1); }, kDeadline);
    EXPECT_EQ("", robot.Verdict());
    EXPECT_EQ(0x12340003u, rc);  // no lost-PIN question
    EXPECT_EQ(L"Cancel", second);
    EXPECT_GE(shown - t0, 800u);
    EXPECT_LT(shown - t0, 2500u);
    peer.Send(kPeerSetHang, 0);
    EXPECT_EQ(0, peer.Send(kPeerSets));
}

TEST(RenewalDialog, TheWrongPinMessageInRenewalFormAsksAgainAndBlockedClears) {
    Registrar peer(1);
    ASSERT_NE(nullptr, peer.hwnd());
    const struct {
        uint32_t status;
        bool renewal;
        int button;
        const wchar_t* text;
        uint32_t expect;
        LRESULT sets;
    } cases[] = {
        {0x806163C3u, false, kIdMbRetry, L"Pin error! Retry number:3", 4, 0},
        {0x806163C3u, false, kIdMbCancel, L"Pin error! Retry number:3", 2, 0},
        {0x80616300u, true, kIdMbOk, L"Pin error! Retry number:0", 4, 0},
        {0x806163C0u, true, kIdMbOk, L"Pin has been locked!", 1, 1},
        {0x80616983u, false, kIdMbOk, L"Pin has been locked!", 1, 1},
    };
    for (const auto& c : cases) {
        std::wstring text;
        bool hasCancel = false;
        uirobot::Robot robot;
        HWND box = nullptr;
        robot.WaitDialog(kIdMsgText, &box).Do("answer", [&] {
            text = uirobot::ControlText(box, kIdMsgText);
            hasCancel = uirobot::IsShown(box, kIdMbCancel);
            uirobot::PressButton(box, c.button);
        });
        const uint32_t rc =
            robot.Run([&] { return ii_slot::ShowPinErrorMessage(nullptr, c.status, c.renewal); }, kDeadline);
        EXPECT_EQ("", robot.Verdict()) << std::hex << c.status;
        EXPECT_EQ(c.expect, rc) << std::hex << c.status;
        EXPECT_EQ(std::wstring(c.text), text) << std::hex << c.status;
        EXPECT_EQ(c.button != kIdMbOk, hasCancel) << std::hex << c.status;
        EXPECT_EQ(c.sets, peer.Send(kPeerSets)) << std::hex << c.status;
    }
    EXPECT_EQ(1u, ii_slot::ShowPinErrorMessage(nullptr, 0x80616A82u, false));
    EXPECT_EQ(1u, ii_slot::ShowPinErrorMessage(nullptr, 0, true));
}

// ---- Owner window ----

LRESULT CALLBACK PlainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcW(hwnd, msg, wp, lp); }

HWND MakeWindow(const wchar_t* title) {
    static ATOM cls = 0;
    if (cls == 0) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = PlainProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"PinUiOwnerTest";
        cls = RegisterClassW(&wc);
    }
    return CreateWindowExW(0, L"PinUiOwnerTest", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 300, 200,
                           nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

TEST(OwnerWindow, TheActiveWindowOfThisThreadAndTheFirstOfThisProcess) {
    HWND w = MakeWindow(L"owner");
    ASSERT_NE(nullptr, w);
    SetForegroundWindow(w);
    SetActiveWindow(w);
    Pump();
    EXPECT_EQ(w, ii_slot::FindOwnerWindow(1));
    const HWND first = ii_slot::FindOwnerWindow(0);
    ASSERT_NE(nullptr, first);
    DWORD pid = 0;
    GetWindowThreadProcessId(first, &pid);
    EXPECT_EQ(GetCurrentProcessId(), pid);
    // A dialog run now is owned by it.
    HWND box = nullptr, owner = nullptr;
    uirobot::Robot robot;
    robot.WaitDialog(kIdMsgText, &box).Do("read owner", [&] {
        owner = GetWindow(box, GW_OWNER);
        uirobot::PressButton(box, kIdMbOk);
    });
    EXPECT_EQ(1u, robot.Run([] { return ii_slot::ShowNoKeyMessage(false); }, kDeadline));
    EXPECT_EQ("", robot.Verdict());
    EXPECT_EQ(w, owner);
    DestroyWindow(w);
    Pump();
    // With no window of this thread the owner is not one of ours.
    const HWND after = ii_slot::FindOwnerWindow(1);
    EXPECT_TRUE(after == nullptr || GetWindowThreadProcessId(after, nullptr) != GetCurrentThreadId());
    EXPECT_FALSE(ii_slot::IsOfficeProcess());
}

// A desktop that the owner search sees through substituted window
// functions: the GUI information of the calling and of the foreground
// thread, the thread's active window and its last active pop-up, which
// windows are visible, and the foreground window.
struct FakeDesktop {
    HWND callingActive = nullptr;
    HWND foregroundThreadActive = nullptr;
    HWND active = nullptr;
    HWND popup = nullptr;
    HWND visible = nullptr;
    HWND foreground = nullptr;
};
FakeDesktop g_desktop;

BOOL WINAPI FakeGuiThreadInfo(DWORD thread, PGUITHREADINFO info) {
    const HWND a = thread == 0 ? g_desktop.foregroundThreadActive : g_desktop.callingActive;
    if (a == nullptr) {
        return FALSE;
    }
    info->hwndActive = a;
    return TRUE;
}
HWND WINAPI FakeActiveWindow() { return g_desktop.active; }
HWND WINAPI FakeLastActivePopup(HWND w) { return g_desktop.popup != nullptr ? g_desktop.popup : w; }
BOOL WINAPI FakeIsVisible(HWND w) { return w != nullptr && w == g_desktop.visible; }
HWND WINAPI FakeForeground() { return g_desktop.foreground; }

HWND Fake(uintptr_t n) { return reinterpret_cast<HWND>(n); }

TEST(OwnerWindow, TheTokenApiModeEndsWithNoneWhereTheIiModeTakesTheForegroundWindow) {
    const ii_slot::OwnerWindowApi fake = {FakeGuiThreadInfo, FakeActiveWindow, FakeLastActivePopup, FakeIsVisible,
                                          FakeForeground};
    const HWND mine = Fake(0x1010), theirs = Fake(0x2020), active = Fake(0x3030), popup = Fake(0x4040),
               other = Fake(0x5050);
    struct Row {
        const char* what;
        FakeDesktop desktop;
        HWND xc, ii;
    } rows[] = {
        {"no GUI information, no active window, a foreground window",
         {nullptr, nullptr, nullptr, nullptr, nullptr, other},
         nullptr,
         other},
        {"nothing at all", {}, nullptr, nullptr},
        {"the calling thread's active window", {mine, theirs, active, nullptr, active, other}, mine, mine},
        {"the foreground thread's active window", {nullptr, theirs, active, nullptr, active, other}, theirs, theirs},
        {"an active window hidden, no pop-up", {nullptr, nullptr, active, nullptr, nullptr, other}, active, other},
        {"an active window hidden, its pop-up visible", {nullptr, nullptr, active, popup, popup, other}, popup, popup},
        {"an active window visible with a pop-up", {nullptr, nullptr, active, popup, active, other}, popup, active},
    };
    ii_slot::SetOwnerWindowApi(&fake);
    for (const Row& r : rows) {
        g_desktop = r.desktop;
        EXPECT_EQ(r.xc, ii_slot::FindOwnerWindow(ii_slot::kOwnerXc)) << r.what;
        EXPECT_EQ(r.ii, ii_slot::FindOwnerWindow(ii_slot::kOwnerIi)) << r.what;
    }
    ii_slot::SetOwnerWindowApi(nullptr);
}

// ---- Key selection and messages ----

TEST(SelectKey, ReturnsTheTagOfTheChosenEntryAndShowsTheNames) {
    const std::wstring shots = uishot::ScreenshotFolder();
    SelectKeyParam block;
    memset(&block, 0, sizeof block);
    block.count = 3;
    const uint8_t tags[3] = {7, 3, 9};
    for (int i = 0; i < 3; ++i) {
        snprintf(block.name[i], 64, "VT-%d:SN0000%d", i + 1, 4711 + i);
        block.tag[i] = tags[i];
    }
    std::string problems = "not captured";
    size_t items = 0;
    uirobot::Robot robot;
    HWND dlg = nullptr;
    robot.WaitDialog(kIdKeyList, &dlg).WaitMs(50).Do("choose the second", [&] {
        uishot::Image img;
        if (uishot::Capture(dlg, &img)) {
            uishot::SaveBmp(img, shots + L"pin_select_key.bmp");
            problems = uishot::CheckDialog(dlg, img);
        }
        items = uirobot::ComboItems(dlg, kIdKeyList).size();
        SendDlgItemMessageW(dlg, kIdKeyList, CB_SETCURSEL, 1, 0);
        uirobot::PressButton(dlg, kIdOk);
    });
    uint8_t tag = 0xEE;
    EXPECT_EQ(0u, robot.Run([&] { return ii_slot::SelectKeyDialog(&block, &tag); }, kDeadline));
    EXPECT_EQ("", robot.Verdict());
    EXPECT_EQ(3, tag);
    EXPECT_EQ(3u, items);
    EXPECT_EQ("", problems);
    EXPECT_EQ(ii_slot::GetDefaultLanguage() + 1, block.language);
    // The close box: cancelled, the tag untouched.
    uirobot::Robot robot2;
    HWND dlg2 = nullptr;
    robot2.WaitDialog(kIdKeyList, &dlg2).Do("close", [&] { uirobot::ClickCloseBox(dlg2); });
    tag = 0xEE;
    EXPECT_EQ(0x12340003u, robot2.Run([&] { return ii_slot::SelectKeyDialog(&block, &tag); }, kDeadline));
    EXPECT_EQ("", robot2.Verdict());
    EXPECT_EQ(0xEE, tag);
    // Bad blocks give their codes without a dialog.
    EXPECT_EQ(87u, ii_slot::SelectKeyDialog(nullptr, &tag));
    EXPECT_EQ(87u, ii_slot::SelectKeyDialog(&block, nullptr));
    block.count = 0;
    EXPECT_EQ(0x12340002u, ii_slot::SelectKeyDialog(&block, &tag));
    block.count = 11;
    EXPECT_EQ(0x12340002u, ii_slot::SelectKeyDialog(&block, &tag));
}

TEST(Messages, TheStopMessagesShowTheirTextsAndNothingWhenSilent) {
    const std::wstring shots = uishot::ScreenshotFolder();
    const struct {
        uint32_t (*show)(bool);
        const wchar_t* text;
        const wchar_t* shot;
    } cases[] = {
        {ii_slot::ShowNoKeyMessage, L"Please confirm to plug one USB-Key at least", L"pin_no_key.bmp"},
        {ii_slot::ShowNoSm2Message, L"The USB-Key doesn't support SM2 algorithm", L"pin_no_sm2.bmp"},
    };
    for (const auto& c : cases) {
        std::wstring text;
        std::string problems = "not captured";
        uirobot::Robot robot;
        HWND box = nullptr;
        robot.WaitDialog(kIdMsgText, &box).WaitMs(50).Do("read", [&] {
            text = uirobot::ControlText(box, kIdMsgText);
            uishot::Image img;
            if (uishot::Capture(box, &img)) {
                uishot::SaveBmp(img, shots + c.shot);
                problems = uishot::CheckDialog(box, img);
            }
            uirobot::PressButton(box, kIdMbOk);
        });
        EXPECT_EQ(static_cast<uint32_t>(IDOK), robot.Run([&] { return c.show(false); }, kDeadline));
        EXPECT_EQ("", robot.Verdict());
        EXPECT_EQ(std::wstring(c.text), text);
        EXPECT_EQ("", problems);
        // Silent: no dialog at all (a dialog would wait for the robot's
        // deadline and end with the robot's cancel).
        uirobot::Robot quiet;
        const ULONGLONG t0 = GetTickCount64();
        EXPECT_EQ(0u, quiet.Run([&] { return c.show(true); }, 3000));
        EXPECT_LT(GetTickCount64() - t0, 1000u);
        EXPECT_EQ(nullptr, uirobot::FindThreadDialog(kIdMsgText));
    }
}

TEST(Messages, BadTextsGiveTheirCodes) {
    EXPECT_EQ(87u, ii_slot::ShowUiMessageBox(nullptr, nullptr, L"caption", 0));
    EXPECT_EQ(2u, ii_slot::ShowUiMessageBox(nullptr, L"", L"caption", 0));
    const std::wstring long513(513, L'x');
    EXPECT_EQ(2u, ii_slot::ShowUiMessageBox(nullptr, long513.c_str(), nullptr, 0));
    EXPECT_EQ(2u, ii_slot::ShowMessageById(nullptr, 14, 0));
    EXPECT_EQ(2u, ii_slot::ShowMessageById(nullptr, 0, 0));
    EXPECT_EQ(2u, ii_slot::ShowMessageFormatted(nullptr, 16, 0, 1));
    // 512 characters still show (the dialog uses what fits).
    const std::wstring long512(512, L'y');
    uirobot::Robot robot;
    HWND box = nullptr;
    robot.WaitDialog(kIdMsgText, &box).Do("ok", [&] { uirobot::PressButton(box, kIdMbOk); });
    EXPECT_EQ(static_cast<uint32_t>(IDOK),
              robot.Run([&] { return ii_slot::ShowUiMessageBox(nullptr, long512.c_str(), nullptr, MB_OK); },
                        kDeadline));
    EXPECT_EQ("", robot.Verdict());
}

// ---- Binding ----

TEST(Binding, TheLibraryBesideThisProgramIsTheOneBound) {
    ASSERT_EQ(0u, ii_slot::LoadExtUiLibrary());
    ASSERT_NE(nullptr, ii_slot::BoundExtUiTable());
    wchar_t path[MAX_PATH + 32];
    ASSERT_TRUE(ii_slot::ExtUiLibraryPath(path, MAX_PATH + 32));
    EXPECT_EQ(0, _wcsicmp((ProgramFolder() + FennowFileName()).c_str(), path));
    const HMODULE bound = GetModuleHandleW(path);
    ASSERT_NE(nullptr, bound);
    HMODULE owner = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(ii_slot::BoundExtUiTable()->getPin), &owner));
    EXPECT_EQ(bound, owner);
    wchar_t small[4];
    EXPECT_FALSE(ii_slot::ExtUiLibraryPath(small, 4));
}

// The side that runs in a copy of this program in a folder of its own.
const wchar_t kChildVariable[] = L"II_PIN_BINDING_CHILD";
const char kChildRan[] = "the copy ran its checks";

TEST(Binding, ChildWithoutACompleteLibrary) {
    if (GetEnvironmentVariableW(kChildVariable, nullptr, 0) == 0) {
        printf("run by the binding test in a copy of this program\n");
        return;
    }
    SlotFunctionList t{};
    t.version = SLOT_TABLE_VERSION;
    ASSERT_EQ(0u, GetSlotFunctionList(&t));
    uint8_t pin[20];
    uint32_t n = 0;
    // Tried again on every call, and refused every time.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(1114u, ii_slot::LoadExtUiLibrary());
        EXPECT_EQ(nullptr, ii_slot::BoundExtUiTable());
        EXPECT_EQ(1114u, t.SlotUIChangeUserPin(1));
        EXPECT_EQ(1114u, t.SlotUIVerifyUserPin(1));
        EXPECT_EQ(1114u, t.SlotUIGetConfirmPin(pin, &n));
        EXPECT_EQ(1114u, t.SlotUIGetInputPin(pin, &n));
        SelectKeyParam block;
        memset(&block, 0, sizeof block);
        block.count = 1;
        uint8_t tag = 0;
        EXPECT_EQ(1114u, ii_slot::SelectKeyDialog(&block, &tag));
        EXPECT_EQ(1114u, ii_slot::ShowNoKeyMessage(false));
        EXPECT_EQ(1114u, ii_slot::GetUserInputPin(pin, &n, true));
    }
    printf("%s\n", kChildRan);
}

// Runs the child test in a copy of this program placed in folder; its exit
// code (0 when it passed).
DWORD RunCopy(const std::wstring& folder, const wchar_t* name = L"pin_ui_copy.exe",
              const wchar_t* test = L"Binding.ChildWithoutACompleteLibrary") {
    return testcopy::RunTestInCopy(folder, name, test, kChildVariable, L"1", kChildRan);
}

TEST(Binding, WithoutTheLibraryOrWithAnIncompleteOneTheEntriesGive1114) {
    wchar_t tmp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathW(MAX_PATH, tmp));
    const std::wstring folder = std::wstring(tmp) + L"pin_binding_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    // No dialog library beside the copy (the one beside this program is on
    // the copy's PATH, and is not taken from there).
    EXPECT_EQ(0u, RunCopy(folder));
    // A library of that name whose table leaves an entry null.
    ASSERT_TRUE(CopyFileW((ProgramFolder() + L"fennow_stub.dll").c_str(), (folder + FennowFileName()).c_str(), FALSE));
    EXPECT_EQ(0u, RunCopy(folder));
    DeleteFileW((folder + FennowFileName()).c_str());
    RemoveDirectoryW(folder.c_str());
}

// ---- Office ----

TEST(OwnerWindow, ChildUnderAnOfficeName) {
    if (GetEnvironmentVariableW(kChildVariable, nullptr, 0) == 0) {
        printf("run by the Office test in a copy of this program\n");
        return;
    }
    EXPECT_TRUE(ii_slot::IsOfficeProcess());
    printf("%s\n", kChildRan);
}

TEST(OwnerWindow, TheOfficeCheckTakesTheMainModulesNameInAnyCase) {
    wchar_t tmp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathW(MAX_PATH, tmp));
    const std::wstring folder = std::wstring(tmp) + L"pin_office_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    for (const wchar_t* name : {L"winword.exe", L"POWERPNT.EXE"}) {
        EXPECT_EQ(0u, RunCopy(folder, name, L"OwnerWindow.ChildUnderAnOfficeName")) << name[0];
    }
    RemoveDirectoryW(folder.c_str());
    EXPECT_FALSE(ii_slot::IsOfficeProcess());
}

}  // namespace
