/*
 * Implements the robot and window helpers declared in ui_robot.h. Run makes this robot the active
 * one and starts a 15 ms thread timer, then calls the entry, whose modal loop dispatches WM_TIMER
 * to TimerProc, which forwards to the active robot's Tick. Tick runs the queued steps in order,
 * moving on while each returns true. Once the deadline passes, Tick records a failure once and, on
 * every later tick, posts the caller's cancel and close to each visible window of the thread.
 * Verdict then names the failure or the first step that never finished.
 */
#include "tests/extui/ui_robot.h"

#include <stdio.h>
#include <stdlib.h>

namespace uirobot {

namespace {

// The timer callback carries no robot pointer, so this global links TimerProc to a robot; Run
// saves and restores it, so a nested run hands ticks back to the outer robot.
Robot* g_active = nullptr;

struct FindArgs {
    int id;
    HWND found;
    int count;
};

// Returns TRUE so enumeration always visits every window, which keeps count complete; only the
// first visible match is kept.
BOOL CALLBACK FindProc(HWND hwnd, LPARAM lp) {
    FindArgs* a = reinterpret_cast<FindArgs*>(lp);
    a->count++;
    if (a->id != 0 && a->found == nullptr && IsWindowVisible(hwnd) && GetDlgItem(hwnd, a->id) != nullptr) {
        a->found = hwnd;
    }
    return TRUE;
}

BOOL CALLBACK CancelProc(HWND hwnd, LPARAM) {
    if (IsWindowVisible(hwnd)) {
        PostMessageW(hwnd, WM_COMMAND, 0x301, 0);
        PostMessageW(hwnd, WM_CLOSE, 1, 1);
    }
    return TRUE;
}

}  // namespace

HWND FindThreadDialog(int controlId) {
    FindArgs a = {controlId, nullptr, 0};
    EnumThreadWindows(GetCurrentThreadId(), FindProc, reinterpret_cast<LPARAM>(&a));
    return a.found;
}

int CountThreadWindows() {
    // An id of 0 never matches, so this enumeration only counts.
    FindArgs a = {0, nullptr, 0};
    EnumThreadWindows(GetCurrentThreadId(), FindProc, reinterpret_cast<LPARAM>(&a));
    return a.count;
}

std::wstring WindowTextOf(HWND hwnd) {
    WCHAR buf[1100];
    int n = GetWindowTextW(hwnd, buf, 1100);
    // A zero or negative result gives an empty string; text longer than the buffer comes back
    // truncated.
    return std::wstring(buf, n > 0 ? n : 0);
}

std::wstring ControlText(HWND dlg, int id) {
    return WindowTextOf(GetDlgItem(dlg, id));
}

bool IsShown(HWND dlg, int id) {
    HWND c = GetDlgItem(dlg, id);
    return c != nullptr && IsWindowVisible(c);
}

bool IsEnabledCtl(HWND dlg, int id) {
    HWND c = GetDlgItem(dlg, id);
    return c != nullptr && IsWindowEnabled(c);
}

RECT ControlRect(HWND dlg, int id) {
    RECT r = {0, 0, 0, 0};
    HWND c = GetDlgItem(dlg, id);
    if (c != nullptr) {
        GetWindowRect(c, &r);
        // Two points convert both corners from screen to dialog client coordinates.
        MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&r), 2);
    }
    return r;
}

std::vector<std::string> ComboItems(HWND dlg, int id) {
    std::vector<std::string> out;
    HWND c = GetDlgItem(dlg, id);
    LRESULT n = SendMessageA(c, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; i++) {
        char buf[300];
        LRESULT len = SendMessageA(c, CB_GETLBTEXTLEN, i, 0);
        // The item plus its terminator must fit in buf, so 299 characters is the longest; CB_ERR
        // or longer items get a placeholder, so indices still match positions.
        if (len < 0 || len >= 300) {
            out.push_back("<bad length>");
            continue;
        }
        SendMessageA(c, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(buf));
        out.push_back(std::string(buf, static_cast<size_t>(len)));
    }
    return out;
}

void TypeChars(HWND edit, const char* text) {
    for (const char* p = text; *p != 0; p++) {
        // The cast stops bytes above 0x7F from sign-extending into the WPARAM.
        SendMessageW(edit, WM_CHAR, static_cast<unsigned char>(*p), 1);
    }
}

void PressButton(HWND dlg, int id) {
    PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dlg, id)));
}

void ClickCloseBox(HWND dlg) {
    RECT rc;
    GetClientRect(dlg, &rc);
    HDC dc = GetDC(dlg);
    int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
    if (dc != nullptr) {
        ReleaseDC(dlg, dc);
    }
    // The close box sits at w-40..w-24, 10..26 at 96 pixels per inch.
    int x = rc.right - MulDiv(32, dpi, 96);
    int y = MulDiv(18, dpi, 96);
    PostMessageW(dlg, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    PostMessageW(dlg, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

void CallerCancel(HWND dlg) {
    PostMessageW(dlg, WM_COMMAND, 0x301, 0);
}

void CallerClose(HWND dlg) {
    PostMessageW(dlg, WM_CLOSE, 1, 1);
}

Robot::Robot() : m_next(0), m_start(0), m_deadline(0), m_inTick(false), m_timedOut(false) {}

Robot::~Robot() {
    // Clears the global so a later tick never reaches a destroyed robot.
    if (g_active == this) {
        g_active = nullptr;
    }
}

Robot& Robot::Step(const std::string& what, std::function<bool()> fn) {
    m_steps.push_back({what, std::move(fn)});
    return *this;
}

Robot& Robot::Do(const std::string& what, std::function<void()> fn) {
    return Step(what, [fn]() {
        fn();
        return true;
    });
}

Robot& Robot::WaitDialog(int controlId, HWND* out) {
    return Step("dialog with control " + std::to_string(controlId), [controlId, out]() {
        HWND h = FindThreadDialog(controlId);
        if (h != nullptr && out != nullptr) {
            *out = h;
        }
        return h != nullptr;
    });
}

Robot& Robot::WaitGone(HWND* hwnd) {
    // *hwnd is read on each tick, so an earlier WaitDialog step can fill it after this step is
    // queued.
    return Step("window gone", [hwnd]() { return !IsWindow(*hwnd) || !IsWindowVisible(*hwnd); });
}

Robot& Robot::WaitMs(DWORD ms) {
    // Shared so the copied callable keeps its start time across ticks; timing begins when the step
    // first runs, not when it is queued.
    auto start = std::make_shared<std::pair<bool, DWORD>>(false, 0);
    return Step("wait " + std::to_string(ms) + " ms", [start, ms]() {
        if (!start->first) {
            *start = {true, GetTickCount()};
        }
        // Unsigned subtraction stays correct when GetTickCount wraps.
        return GetTickCount() - start->second >= ms;
    });
}

void CALLBACK Robot::TimerProc(HWND, UINT, UINT_PTR, DWORD) {
    if (g_active != nullptr) {
        g_active->Tick();
    }
}

void Robot::Tick() {
    // A step that pumps messages could dispatch the timer again; the re-entered tick returns at
    // once.
    if (m_inTick) {
        return;
    }
    m_inTick = true;
    // A signed difference survives wrap: deadline 0xFFFFFFF0 and now 0x10 give 0x20, which counts
    // as passed.
    if (static_cast<LONG>(GetTickCount() - m_deadline) >= 0) {
        if (!m_timedOut) {
            m_timedOut = true;
            if (m_failure.empty()) {
                m_failure = "deadline passed at step " +
                            (m_next < m_steps.size() ? "'" + m_steps[m_next].what + "'" : std::string("(after last)"));
            }
        }
        // Repeated on every later tick, so windows that appear after the deadline are cancelled
        // too.
        EnumThreadWindows(GetCurrentThreadId(), CancelProc, 0);
    } else {
        // Several steps can finish in one tick; a false result waits for the next tick.
        while (m_next < m_steps.size() && m_steps[m_next].fn()) {
            if (getenv("UIROBOT_TRACE") != nullptr) {
                fprintf(stderr, "[robot] %lu ms: %s\n", static_cast<unsigned long>(GetTickCount() - m_start),
                        m_steps[m_next].what.c_str());
            }
            m_next++;
        }
    }
    m_inTick = false;
}

uint32_t Robot::Run(const std::function<uint32_t()>& entry, DWORD deadlineMs) {
    Robot* previous = g_active;
    g_active = this;
    m_start = GetTickCount();
    m_deadline = m_start + deadlineMs;
    // A timer with no window is posted to this thread's queue, so any message loop here dispatches
    // it.
    UINT_PTR timer = SetTimer(nullptr, 0, 15, &Robot::TimerProc);
    uint32_t rc = entry();
    KillTimer(nullptr, timer);
    if (getenv("UIROBOT_TRACE") != nullptr) {
        fprintf(stderr, "[robot] %lu ms: entry returned\n", static_cast<unsigned long>(GetTickCount() - m_start));
    }
    g_active = previous;
    // Ticks queued after the entry returned are dropped with the timer.
    MSG msg;
    // Drains ticks that are already queued, so they cannot later reach whichever robot is active
    // then.
    while (PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
    }
    return rc;
}

std::string Robot::Verdict() const {
    if (!m_failure.empty()) {
        return m_failure;
    }
    if (m_next != m_steps.size()) {
        return "dialog ended before step '" + m_steps[m_next].what + "'";
    }
    return "";
}

}  // namespace uirobot
