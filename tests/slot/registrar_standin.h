// The stand-in certificate registrar (registrar_peer.exe) as the tests
// start and steer it: a hidden window with the registrar's marker in a
// process of its own, answering "WM_MESSAGE_GETPIN_STATUS".
#pragma once

#include <windows.h>

#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "tests/extui/fennow_test.h"

namespace registrartest {

enum : UINT {
    kPeerSetFlag = WM_APP + 1,
    kPeerSetHang = WM_APP + 2,
    kPeerQueries = WM_APP + 3,
    kPeerLastPid = WM_APP + 4,
    kPeerLastVersion = WM_APP + 5,
    kPeerSets = WM_APP + 6,
    kPeerLastSet = WM_APP + 7,  // the wParam of the last set
    kPeerNotices = WM_APP + 8,  // posts of "WM_MESSAGE_DEFAULT_PIN_CHANGED"
    kPeerLastNoticeW = WM_APP + 9,
    kPeerLastNoticeL = WM_APP + 10,
};

// The folder of the peer programs (the 64-bit build's when the runner
// says so), with a trailing backslash.
inline std::wstring PeerFolder() {
    wchar_t env[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"II_PEER_DIR", env, MAX_PATH);
    if (n > 0 && n < MAX_PATH) return std::wstring(env, n) + L"\\";
    return fennowtest::ProgramFolder();
}

// The stand-in registrar in a process of its own.
class Registrar {
public:
    explicit Registrar(int flag) {
        const std::wstring exe = PeerFolder() + L"registrar_peer.exe";
        SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return;
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = writeEnd;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        std::wstring cmd = L"\"" + exe + L"\" " + std::to_wstring(flag);
        if (CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_)) {
            CloseHandle(writeEnd);
            std::string line;
            char c;
            DWORD got = 0;
            while (ReadFile(readEnd, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
            hwnd_ = reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoull(line.c_str(), nullptr, 10)));
        } else {
            CloseHandle(writeEnd);
        }
        CloseHandle(readEnd);
    }
    ~Registrar() {
        if (pi_.hProcess == nullptr) return;
        if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(pi_.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(pi_.hProcess, 1);
        CloseHandle(pi_.hProcess);
        CloseHandle(pi_.hThread);
    }
    HWND hwnd() const { return hwnd_; }
    // Steers or reads the peer; the peer may still be busy with a hung
    // query, so these wait a little longer than the library does.
    LRESULT Send(UINT msg, WPARAM wp = 0) const {
        DWORD_PTR r = 0;
        SendMessageTimeoutW(hwnd_, msg, wp, 0, SMTO_NORMAL, 8000, &r);
        return static_cast<LRESULT>(r);
    }

private:
    PROCESS_INFORMATION pi_ = {};
    HWND hwnd_ = nullptr;
};

}  // namespace registrartest
