// The recording program: stands in for the outside programs the tools
// start (the tests copy it under their names). Each start appends one line
// to the file named by II_STANDIN_LOG:
//   file=<its own file name> pid=<process id> time=<YYYY-MM-DDTHH:MM:SS.mmm> cmd=<the full command line>
// then, when II_STANDIN_SEND_4F0 is 0 or 1, it sends message 0x4F0 with that
// wParam (after II_STANDIN_SEND_AFTER_MS milliseconds when that is set, at
// most a minute; SendMessageTimeout, so that it returns once the window handled it)
// to every top-level window whose GWLP_USERDATA is 0xA5BAADEE (the update
// launcher's window); when II_STANDIN_SLEEP_MS is set, it stays for that
// many milliseconds (at most ten minutes); it exits with II_STANDIN_EXIT_CODE
// (a decimal number), 0 when that is not set.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

std::string Env(const char* name) {
    char buf[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof(buf));
    return n > 0 && n < sizeof(buf) ? std::string(buf, n) : std::string();
}

// Waits the milliseconds the variable names, at most cap; none when unset.
void SleepFor(const char* name, unsigned long cap) {
    const std::string value = Env(name);
    if (!value.empty()) {
        const unsigned long ms = strtoul(value.c_str(), nullptr, 10);
        Sleep(ms < cap ? ms : cap);
    }
}

// One write per line, so that programs started side by side do not mix
// their lines; a writer that holds the file is waited for a short while.
void Append(const std::string& path, const std::string& line) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        HANDLE f = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            CloseHandle(f);
            return;
        }
        if (GetLastError() != ERROR_SHARING_VIOLATION) {
            return;
        }
        Sleep(5);
    }
}

// Sends 0x4F0 to the windows marked as the launcher's.
struct LauncherMessage {
    WPARAM wparam;
    int sent;
};

BOOL CALLBACK SendToLauncher(HWND window, LPARAM param) {
    LauncherMessage* message = reinterpret_cast<LauncherMessage*>(param);
    if (static_cast<DWORD>(GetWindowLongPtrA(window, GWLP_USERDATA)) == 0xA5BAADEEu) {
        DWORD_PTR result = 0;
        SendMessageTimeoutA(window, 0x4F0, message->wparam, 0, SMTO_NORMAL, 10000, &result);
        ++message->sent;
    }
    return TRUE;
}

}  // namespace

int main() {
    std::string log = Env("II_STANDIN_LOG");
    if (!log.empty()) {
        char self[MAX_PATH];
        DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
        std::string file(self, n < MAX_PATH ? n : 0);
        file = file.substr(file.find_last_of("\\/") + 1);
        SYSTEMTIME t;
        GetLocalTime(&t);
        char head[160];
        snprintf(head, sizeof(head), "file=%s pid=%lu time=%04u-%02u-%02uT%02u:%02u:%02u.%03u cmd=", file.c_str(),
                 static_cast<unsigned long>(GetCurrentProcessId()), t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                 t.wSecond, t.wMilliseconds);
        Append(log, head + std::string(GetCommandLineA()) + "\n");
    }
    const std::string send = Env("II_STANDIN_SEND_4F0");
    if (send == "0" || send == "1") {
        SleepFor("II_STANDIN_SEND_AFTER_MS", 60000);
        LauncherMessage message = {static_cast<WPARAM>(send == "1" ? 1 : 0), 0};
        EnumWindows(SendToLauncher, reinterpret_cast<LPARAM>(&message));
    }
    SleepFor("II_STANDIN_SLEEP_MS", 600000);
    const std::string code = Env("II_STANDIN_EXIT_CODE");
    return code.empty() ? 0 : static_cast<int>(strtol(code.c_str(), nullptr, 10));
}
