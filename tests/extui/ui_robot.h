// The UI robot: drives the dialog library's modal dialogs from the dialog's
// own thread. A thread timer (SetTimer without a window) is dispatched by the
// dialog's modal loop, so the robot needs no second thread. It finds dialogs
// by their reported handle or by a known control id among the thread's
// windows, never by title or pixels; reads them through window messages;
// types PINs as WM_CHAR; presses buttons with WM_COMMAND/BN_CLICKED; sends
// the caller's cancels (UIROBOT_TRACE in the environment prints each step's
// time). Every run has a deadline, after which the robot records the
// failure and ends the thread's dialogs with the caller's cancels.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace uirobot {

// A visible top-level window of the calling thread that holds a child with
// controlId; null when none.
HWND FindThreadDialog(int controlId);
// Number of windows (visible or not) owned by the calling thread.
int CountThreadWindows();

std::wstring ControlText(HWND dlg, int id);
std::wstring WindowTextOf(HWND hwnd);
bool IsShown(HWND dlg, int id);
bool IsEnabledCtl(HWND dlg, int id);
// The control's rectangle in the dialog's client coordinates.
RECT ControlRect(HWND dlg, int id);
std::vector<std::string> ComboItems(HWND dlg, int id);

// Types text as WM_CHAR messages (so the edit's limit and echo apply).
void TypeChars(HWND edit, const char* text);
// Posts WM_COMMAND/BN_CLICKED of control id to the dialog.
void PressButton(HWND dlg, int id);
// Posts WM_LBUTTONDOWN/UP at the centre of the close box (the DPI-scaled
// rectangle w-40..w-24, 10..26 of the client area).
void ClickCloseBox(HWND dlg);
void CallerCancel(HWND dlg);  // WM_COMMAND 0x301
void CallerClose(HWND dlg);   // WM_CLOSE 1/1

class Robot {
public:
    Robot();
    ~Robot();
    // A step runs on every tick until it returns true; steps run in order.
    Robot& Step(const std::string& what, std::function<bool()> fn);
    // An action that runs once.
    Robot& Do(const std::string& what, std::function<void()> fn);
    // Waits for a visible dialog of this thread holding controlId.
    Robot& WaitDialog(int controlId, HWND* out);
    // Waits until the window is gone or hidden.
    Robot& WaitGone(HWND* hwnd);
    Robot& WaitMs(DWORD ms);

    // Calls entry (which runs a modal dialog) with the robot ticking every
    // 15 ms on this thread. Returns entry's result.
    uint32_t Run(const std::function<uint32_t()>& entry, DWORD deadlineMs);

    bool Finished() const { return m_next == m_steps.size() && m_failure.empty(); }
    const std::string& Failure() const { return m_failure; }
    // "" when every step ran and the deadline was kept, else what failed.
    std::string Verdict() const;

private:
    struct Entry {
        std::string what;
        std::function<bool()> fn;
    };
    static void CALLBACK TimerProc(HWND, UINT, UINT_PTR, DWORD);
    void Tick();

    std::vector<Entry> m_steps;
    size_t m_next;
    DWORD m_start;
    DWORD m_deadline;
    bool m_inTick;
    bool m_timedOut;
    std::string m_failure;
};

}  // namespace uirobot
