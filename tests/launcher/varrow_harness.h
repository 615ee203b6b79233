// What the tests of the update launcher Varrow.exe as its own process
// share: the started launcher, its window found by the mark in its user
// data, and the tip line (control 1000) read from outside by cross-process
// WM_GETTEXT; and the tips in English, the test runs' language.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "tests/extui/remote_ui.h"
#include "tests/oslayer/win_test_util.h"

namespace varrowtest {

const LONG_PTR kWindowMark = static_cast<LONG_PTR>(0xA5BAADEEu);
const int kTipId = 1000;
const int kTipCount = 9;

// The tips in English, in the order the launcher shows them; [0] is the
// caption at the first progress report.
const wchar_t* const kEnglishTips[kTipCount] = {
    L"Downloading QEVebank Key Manager Tool, please wait a minute...",
    L"Checking for any available QEVebank Key Manager Tool...",
    L"Start downloading QEVebank Key Manager Tool...",
    L"Failed to download files, please check the network connection",
    L"Installing QEVebank Key Manager Tool, please wait a minute...",
    L"Failed to install QEVebank Key Manager Tool, please try again",
    L"Install QEVebank Key Manager Tool successfully",
    L"No any available new QEVebank Key Manager Tool",
    L"You have installed the manager version",
};

// The number of an English tip text (0 the caption), -1 for another text.
inline int TipNumber(const std::wstring& text) {
    for (int i = 0; i < kTipCount; ++i) {
        if (text == kEnglishTips[i]) return i;
    }
    return -1;
}

// A started launcher; ended (terminated if it must be) by End or when the
// object goes.
class Launcher {
public:
    Launcher() = default;
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;
    ~Launcher() { End(); }

    // Starts program (beside the test program) with args.
    bool Start(const std::string& args, const char* program = "Varrow.exe") {
        std::string cmd = "\"" + wintest::ExeDir() + program + "\"" + (args.empty() ? "" : " " + args);
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        std::vector<char> line(cmd.begin(), cmd.end());
        line.push_back('\0');
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_pi)) {
            ADD_FAILURE() << "cannot start " << cmd << ": error " << GetLastError();
            return false;
        }
        CloseHandle(m_pi.hThread);
        m_pi.hThread = nullptr;
        return true;
    }
    void End() {
        if (m_pi.hProcess != nullptr) {
            if (WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(m_pi.hProcess, 99);
                WaitForSingleObject(m_pi.hProcess, 10000);
            }
            CloseHandle(m_pi.hProcess);
            m_pi.hProcess = nullptr;
        }
    }
    DWORD Pid() const { return m_pi.dwProcessId; }
    // The exit code once it has ended within ms; -1 when it still runs.
    long WaitExit(DWORD ms) const {
        if (WaitForSingleObject(m_pi.hProcess, ms) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(m_pi.hProcess, &code);
        return static_cast<long>(code);
    }
    bool Running() const { return WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT; }

private:
    PROCESS_INFORMATION m_pi = {};
};

struct FindMarked {
    DWORD pid;
    bool visibleOnly;
    HWND found;
};

inline BOOL CALLBACK FindMarkedProc(HWND hwnd, LPARAM lp) {
    FindMarked* f = reinterpret_cast<FindMarked*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == f->pid && GetWindowLongPtrW(hwnd, GWLP_USERDATA) == kWindowMark &&
        (!f->visibleOnly || IsWindowVisible(hwnd))) {
        f->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// The launcher's window of process pid (by its user data; with
// visibleOnly, the first such window shown), or null.
inline HWND MarkedWindow(DWORD pid, bool visibleOnly) {
    FindMarked f = {pid, visibleOnly, nullptr};
    EnumWindows(FindMarkedProc, reinterpret_cast<LPARAM>(&f));
    return f.found;
}

// Waits for the launcher's window, shown, while the process runs; null
// when it ended first or ms passed.
inline HWND WaitWindow(const Launcher& launcher, DWORD ms, bool visibleOnly) {
    HWND found = nullptr;
    remoteui::WaitUntil(
        [&] {
            HWND w = MarkedWindow(launcher.Pid(), visibleOnly);
            if (w != nullptr && IsWindowVisible(w)) {
                found = w;
                return true;
            }
            return !launcher.Running();
        },
        ms);
    return found;
}

inline std::wstring TipOf(HWND window) { return remoteui::RemoteText(GetDlgItem(window, kTipId)); }

// Follows the tip line until want shows or the window goes; the distinct
// texts in their order.
inline std::vector<std::wstring> FollowTips(HWND window, const std::wstring& want, DWORD ms) {
    std::vector<std::wstring> seen;
    remoteui::WaitUntil(
        [&] {
            if (!IsWindow(window)) {
                return true;
            }
            std::wstring tip = TipOf(window);
            if (!tip.empty() && (seen.empty() || seen.back() != tip)) {
                seen.push_back(tip);
            }
            return tip == want;
        },
        ms);
    return seen;
}

// Saves the window's picture under name in the screenshot folder (when it
// can be captured).
inline void SaveShot(HWND window, const wchar_t* name) {
    uishot::Image img;
    if (remoteui::CaptureRemote(window, &img)) {
        uishot::SaveBmp(img, uishot::ScreenshotFolder() + name);
    }
}

}  // namespace varrowtest
