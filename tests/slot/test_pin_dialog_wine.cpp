// The user PIN through the real dialog library beside this program, typed
// by the UI robot, verified on the virtual token (profiles A and C): the
// right PIN verifies; a wrong one shows the card's tries left, Retry asks
// again, Cancel ends with the card's status; the try that blocks the PIN
// and a later call on the blocked PIN say so. Through the table: entry 35,
// the change loop of entry 34 (the new PIN takes effect on the card), the
// PIN dialog alone of entry 37 and entry 38. No trace holds a typed PIN.
// Needs a running vtokend (VTOKEN_ADDR).
#define II_HID_TEST_HOOKS 1
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "libs/alg/alg_lib.h"
#include "ii/slot/device/dev_lock.h"
#include "ii/slot/device/hid_platform.h"
#include "ii/slot/dialogs/pin_dialog.h"
#include "ii/slot/dialogs/pin_ui.h"
#include "ii/slot/device/secure_channel.h"
#include "ii/slot/slot_api.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_ops.h"
#include "libs/oslayer/slot_trace.h"
#include "tests/extui/fennow_test.h"
#include "tests/extui/ui_robot.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/shim/hid_shim.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

using namespace fennowtest;

class StopAtEnd : public ::testing::Environment {
public:
    void TearDown() override {
        SlotOpsStop();
        StopDeviceWindowThread(5000);
        CloseDevShareMutex();
        if (AlgLibIsInitialised()) {
            AlgLibFinal();
        }
    }
};
::testing::Environment* const g_stop = ::testing::AddGlobalTestEnvironment(new StopAtEnd);

std::vector<std::string> g_traces;
void Observe(const char* text) { g_traces.push_back(text); }

struct Card {
    std::string id, serial;
    uint32_t slot = 0;
};

// One dialog round: the robot types pin into the PIN dialog and presses OK;
// then, for each answer in boxes, waits for the message box, records its
// text and presses that button (Retry / Cancel / OK), and for a Retry types
// the next PIN of pins.
uint32_t Round(uint32_t slot, const std::vector<const char*>& pins, const std::vector<int>& boxes,
               std::vector<std::wstring>* texts) {
    uirobot::Robot robot;
    HWND pin = nullptr;
    std::vector<HWND> box(boxes.size(), nullptr);
    size_t next_pin = 0;
    auto type = [&robot, &pin, &pins, &next_pin]() {
        robot.WaitDialog(kIdPinEdit, &pin).Do("type", [&pin, &pins, &next_pin]() {
            uirobot::TypeChars(GetDlgItem(pin, kIdPinEdit), pins[next_pin++]);
            uirobot::PressButton(pin, kIdOk);
        });
    };
    type();
    for (size_t i = 0; i < boxes.size(); ++i) {
        robot.WaitDialog(kIdMsgText, &box[i]).Do("answer", [&box, &boxes, texts, i]() {
            texts->push_back(uirobot::ControlText(box[i], kIdMsgText));
            uirobot::PressButton(box[i], boxes[i]);
        });
        if (boxes[i] == kIdMbRetry) {
            type();
        }
    }
    const uint32_t rc = robot.Run([slot]() { return ii_slot::VerifyUserPinWithDialog(slot); }, 30000);
    EXPECT_EQ(robot.Verdict(), "");
    return rc;
}

bool Contains(const std::wstring& s, const wchar_t* part) { return s.find(part) != std::wstring::npos; }

// A visible window of this process holding the notice's text control.
BOOL CALLBACK FindNoticeProc(HWND hwnd, LPARAM lp) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == GetCurrentProcessId() && IsWindowVisible(hwnd) && GetDlgItem(hwnd, kIdCheckText) != nullptr) {
        *reinterpret_cast<HWND*>(lp) = hwnd;
        return FALSE;
    }
    return TRUE;
}
HWND FindNotice() {
    HWND found = nullptr;
    EnumWindows(FindNoticeProc, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Any window of this process, shown or not, holding the notice's text.
BOOL CALLBACK AnyNoticeProc(HWND hwnd, LPARAM lp) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == GetCurrentProcessId() && GetDlgItem(hwnd, kIdCheckText) != nullptr) {
        *reinterpret_cast<HWND*>(lp) = hwnd;
        return FALSE;
    }
    return TRUE;
}
HWND AnyNotice() {
    HWND found = nullptr;
    EnumWindows(AnyNoticeProc, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Notes whether a notice showed while it runs.
struct NoticeSeen {
    volatile LONG stop = 0;
    volatile LONG seen = 0;
};
DWORD WINAPI SeeNotice(void* arg) {
    NoticeSeen* w = static_cast<NoticeSeen*>(arg);
    const ULONGLONG end = GetTickCount64() + 10000;
    while (InterlockedCompareExchange(&w->stop, 0, 0) == 0 && GetTickCount64() < end) {
        if (FindNotice() != nullptr) InterlockedExchange(&w->seen, 1);
        Sleep(5);
    }
    return 0;
}

// Watches for the notice, reads its text and then presses the key's button.
struct NoticeWatch {
    std::string id;
    volatile LONG stop = 0;
    std::wstring text;
    HWND owner = nullptr;
};
DWORD WINAPI WatchNotice(void* arg) {
    NoticeWatch* w = static_cast<NoticeWatch*>(arg);
    const ULONGLONG end = GetTickCount64() + 10000;
    while (InterlockedCompareExchange(&w->stop, 0, 0) == 0 && GetTickCount64() < end) {
        HWND n = FindNotice();
        if (n != nullptr) {
            wchar_t buf[600] = {};
            SendMessageTimeoutW(GetDlgItem(n, kIdCheckText), WM_GETTEXT, 599, reinterpret_cast<LPARAM>(buf),
                                SMTO_ABORTIFHUNG, 1000, nullptr);
            w->text = buf;
            w->owner = GetWindow(n, GW_OWNER);
            Ctl("press " + w->id + " ok");
            return 0;
        }
        Sleep(10);
    }
    Ctl("press " + w->id + " ok");
    return 0;
}

TEST(PinDialogWine, VerifyLoopOnProfilesAAndC) {
    if (!HaveServer()) {
        printf("no virtual token server\n");
        return;
    }
    HidPlatformInstall(VtokenShimPlatform());
    ASSERT_EQ(SecureChannelSetMakerKey(vtoken::kTestMakerPublicKey, 64), 0u);
    ASSERT_EQ(OpenDevShareMutex(), 0u);
    Card cards[2];
    const char* profiles[2] = {"A", "C"};
    for (int i = 0; i < 2; ++i) {
        cards[i].id = Ctl(std::string("add ") + profiles[i]);
        ASSERT_EQ(Ctl("fixture " + cards[i].id), "ok");
        ASSERT_EQ(Ctl("plug " + cards[i].id), "ok");
        cards[i].serial = TokenSerial(atoi(cards[i].id.c_str()));
    }
    SlotFunctionList t{};
    t.version = SLOT_TABLE_VERSION;
    ASSERT_EQ(GetSlotFunctionList(&t), 0u);
    uint32_t ids[12] = {}, count = 0;
    ASSERT_EQ(t.SlotList(ids, &count), 0u);
    for (Card& c : cards) {
        for (uint32_t i = 1; i <= 12 && c.slot == 0; ++i) {
            std::string path = SlotRecord(i)->path;
            std::transform(path.begin(), path.end(), path.begin(), ::tolower);
            if (!c.serial.empty() && path.find(c.serial) != std::string::npos) {
                c.slot = i;
            }
        }
        ASSERT_NE(c.slot, 0u);
    }
    g_traces.clear();
    SlotTraceSetObserver(Observe);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(profiles[i]);
        const Card& c = cards[i];
        ASSERT_EQ(t.SlotLock(c.slot), 0u);
        ASSERT_EQ(t.SlotConnect(c.slot, 0), 0u);
        std::vector<std::wstring> texts;
        // The right PIN.
        EXPECT_EQ(Round(c.slot, {"12345678"}, {}, &texts), 0u);
        // A wrong one: the tries left, Retry, then the right one.
        EXPECT_EQ(Round(c.slot, {"87654321", "12345678"}, {kIdMbRetry}, &texts), 0u);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_TRUE(Contains(texts[0], L"5")) << texts[0].size();
        // A wrong one and Cancel: the card's status.
        texts.clear();
        EXPECT_EQ(Round(c.slot, {"87654321"}, {kIdMbCancel}, &texts), 0x806163C5u);
        // The last try blocks the PIN; a later call finds it blocked.
        ASSERT_EQ(Ctl("tries " + c.id + " 1 1"), "ok");
        texts.clear();
        EXPECT_EQ(Round(c.slot, {"87654321"}, {kIdMbOk}, &texts), 0x806163C0u);
        EXPECT_EQ(Round(c.slot, {"12345678"}, {kIdMbOk}, &texts), 0x80616983u);
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], texts[1]);
        ASSERT_EQ(Ctl("tries " + c.id + " 1 6"), "ok");
        EXPECT_EQ(Round(c.slot, {"12345678"}, {}, &texts), 0u);
        EXPECT_EQ(t.SlotUnlock(c.slot), 0u);
    }
    // Through the table: entry 35 verifies, entry 37 hands the checked PIN
    // out, entry 38 is not supported.
    const Card& c = cards[1];
    ASSERT_EQ(t.SlotLock(c.slot), 0u);
    {
        uirobot::Robot robot;
        HWND dlg = nullptr;
        robot.WaitDialog(kIdPinEdit, &dlg).Do("type", [&dlg]() {
            uirobot::TypeChars(GetDlgItem(dlg, kIdPinEdit), "12345678");
            uirobot::PressButton(dlg, kIdOk);
        });
        EXPECT_EQ(robot.Run([&]() { return t.SlotUIVerifyUserPin(c.slot); }, 30000), 0u);
        EXPECT_EQ(robot.Verdict(), "");
    }
    {
        uirobot::Robot robot;
        HWND dlg = nullptr;
        robot.WaitDialog(kIdPinEdit, &dlg).Do("type", [&dlg]() {
            uirobot::TypeChars(GetDlgItem(dlg, kIdPinEdit), "Qw3-rt.y");
            uirobot::PressButton(dlg, kIdOk);
        });
        uint8_t pin[20] = {};
        uint32_t n = 0;
        EXPECT_EQ(robot.Run([&]() { return t.SlotUIGetInputPin(pin, &n); }, 30000), 0u);
        EXPECT_EQ(robot.Verdict(), "");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(pin), n), "Qw3-rt.y");
    }
    // Entry 34: a valid change takes effect on the card; a wrong old PIN
    // shows the tries left and Cancel ends with the card's status.
    auto change = [&](const char* old_pin, const char* new_pin, int box, std::wstring* text) {
        uirobot::Robot robot;
        HWND dlg = nullptr, mb = nullptr;
        robot.WaitDialog(kIdNewPin, &dlg).Do("type", [&dlg, old_pin, new_pin]() {
            uirobot::TypeChars(GetDlgItem(dlg, kIdOldPin), old_pin);
            uirobot::TypeChars(GetDlgItem(dlg, kIdNewPin), new_pin);
            uirobot::TypeChars(GetDlgItem(dlg, kIdConfirmPin), new_pin);
            uirobot::PressButton(dlg, kIdOk);
        });
        if (box != 0) {
            robot.WaitDialog(kIdMsgText, &mb).Do("answer", [&mb, box, text]() {
                *text = uirobot::ControlText(mb, kIdMsgText);
                uirobot::PressButton(mb, box);
            });
        }
        const uint32_t rc = robot.Run([&]() { return t.SlotUIChangeUserPin(c.slot); }, 30000);
        EXPECT_EQ(robot.Verdict(), "");
        return rc;
    };
    std::wstring text;
    EXPECT_EQ(change("12345678", "Abc1.x9z", 0, &text), 0u);
    EXPECT_EQ(t.SlotVerifyPin(c.slot, 1, reinterpret_cast<const uint8_t*>("Abc1.x9z"), 8), 0u);
    EXPECT_EQ(change("12345678", "Xyz2.q8w", kIdMbCancel, &text), 0x806163C5u);
    EXPECT_TRUE(Contains(text, L"5")) << text.size();
    EXPECT_EQ(t.SlotVerifyPin(c.slot, 1, reinterpret_cast<const uint8_t*>("Abc1.x9z"), 8), 0u);
    ASSERT_EQ(Ctl("pin " + c.id + " 1 12345678 changed"), "ok");
    // At three tries or fewer the key asks for its button before checking:
    // the notice (text 3 with the error count) is up while it waits, owned
    // by the calling thread's active window, and gone when the exchange
    // ends.
    {
        ASSERT_EQ(ii_slot::LoadExtUiLibrary(), 0u);
        ASSERT_EQ(Ctl("tries " + c.id + " 1 3"), "ok");
        ASSERT_EQ(Ctl("policy " + c.id + " manual"), "ok");
        HWND app = CreateWindowExW(0, L"STATIC", L"application", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 240, 120,
                                   nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(app, nullptr);
        SetForegroundWindow(app);
        SetActiveWindow(app);
        ASSERT_EQ(ii_slot::FindOwnerWindow(1), app);
        NoticeWatch w;
        w.id = c.id;
        HANDLE th = CreateThread(nullptr, 0, WatchNotice, &w, 0, nullptr);
        ASSERT_NE(th, nullptr);
        EXPECT_EQ(t.SlotVerifyPin(c.slot, 1, reinterpret_cast<const uint8_t*>("87654321"), 8), 0x806163C2u);
        InterlockedExchange(&w.stop, 1);
        WaitForSingleObject(th, 10000);
        CloseHandle(th);
        EXPECT_TRUE(Contains(w.text, L"3 times")) << w.text.size();
        EXPECT_EQ(w.owner, app);
        EXPECT_EQ(FindNotice(), nullptr);
        EXPECT_TRUE(IsWindowEnabled(app));
        DestroyWindow(app);
        ASSERT_EQ(Ctl("policy " + c.id + " auto-ok 0"), "ok");
        ASSERT_EQ(t.SlotVerifyPin(c.slot, 1, reinterpret_cast<const uint8_t*>("12345678"), 8), 0u);
        EXPECT_EQ(FindNotice(), nullptr);
    }
    // The notice race: the key's button pressed 0, 50 and 500 ms after the
    // change's prompt, twice over, leaves no notice window behind; the
    // slow press shows the notice meanwhile.
    {
        const char* pins[2] = {"12345678", "Abc1.x9z"};
        int k = 0;
        for (int round = 0; round < 2; ++round) {
            for (int delay : {0, 50, 500}) {
                ASSERT_EQ(Ctl("policy " + c.id + " auto-ok " + std::to_string(delay)), "ok");
                NoticeSeen w;
                HANDLE th = CreateThread(nullptr, 0, SeeNotice, &w, 0, nullptr);
                ASSERT_NE(th, nullptr);
                const uint8_t* from = reinterpret_cast<const uint8_t*>(pins[k % 2]);
                const uint8_t* to = reinterpret_cast<const uint8_t*>(pins[(k + 1) % 2]);
                ++k;
                EXPECT_EQ(t.SlotChangePin(c.slot, 1, from, 8, to, 8), 0u) << delay;
                InterlockedExchange(&w.stop, 1);
                WaitForSingleObject(th, 10000);
                CloseHandle(th);
                EXPECT_EQ(AnyNotice(), nullptr) << delay;
                if (delay == 500) {
                    EXPECT_EQ(w.seen, 1) << round;
                }
            }
        }
        ASSERT_EQ(Ctl("policy " + c.id + " auto-ok 0"), "ok");
        ASSERT_EQ(t.SlotVerifyPin(c.slot, 1, reinterpret_cast<const uint8_t*>("12345678"), 8), 0u);
    }
    uint32_t n = 0;
    EXPECT_EQ(t.SlotUIGetInputPin(nullptr, &n), 87u);
    EXPECT_EQ(t.SlotUIGetConfirmPin(reinterpret_cast<uint8_t*>(&n), nullptr), 87u);
    EXPECT_EQ(t.SlotUINotSupported(c.slot), 11u);
    EXPECT_EQ(t.SlotUIVerifyUserPin(0), 4u);
    EXPECT_EQ(t.SlotUIVerifyUserPin(13), 4u);
    EXPECT_EQ(t.SlotUnlock(c.slot), 0u);
    SlotTraceSetObserver(nullptr);
    for (const std::string& s : g_traces) {
        EXPECT_EQ(s.find("Qw3-rt.y"), std::string::npos) << s;
        EXPECT_EQ(s.find("Abc1.x9z"), std::string::npos) << s;
        EXPECT_EQ(s.find("12345678"), std::string::npos) << s;
        EXPECT_EQ(s.find("87654321"), std::string::npos) << s;
        EXPECT_EQ(s.find("3132333435363738"), std::string::npos) << s;
        EXPECT_EQ(s.find("3837363534333231"), std::string::npos) << s;
    }
}

}  // namespace
