/*
 * Runs the system's regsvr32 and cscript as child processes, sending their output to a temporary
 * file, and turns a check script's output into a verdict. StartRedirected gives the child one
 * inheritable file handle as both standard output and error. WaitOrEnd waits for the child while
 * dispatching the test thread's messages, and ends it on timeout; the file is then read whole and
 * deleted. A ScriptRun carries the process handle from StartScript to WaitScript, so the two must
 * be called in that order. ParseChecks sorts trimmed output lines by prefix, and the registry
 * helpers open keys in an explicit WOW64 view.
 */
#include "tests/controls/com_script_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/oslayer/win_test_util.h"

namespace comhost {

namespace {

// Starts commandLine with standard output and error into outputPath (made
// anew); the environment is the test's.
bool StartRedirected(const std::string& program, const std::string& commandLine, const std::string& outputPath,
                     HANDLE* process, DWORD* pid, std::string* error) {
    SECURITY_ATTRIBUTES sa = {};
    sa.nLength = sizeof(sa);
    // The handle must be inheritable, and CreateProcessA is called with inheritance on, or the
    // child could not write into the file.
    sa.bInheritHandle = TRUE;
    HANDLE out = CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        *error = "cannot make " + outputPath + ", error " + std::to_string(GetLastError());
        return false;
    }
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    // Without a show command of its own a child started with its handles
    // redirected shows nothing under Wine: a dialog the script raises (the
    // PIN dialog) would stay hidden.
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;
    si.hStdInput = nullptr;
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi = {};
    // CreateProcessA takes a non-const buffer, so it gets a writable, NUL-terminated copy of
    // commandLine.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    const BOOL ok = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &si, &pi);
    // The error is captured before CloseHandle can overwrite it.
    const DWORD startError = GetLastError();
    // The parent's copy is closed whether or not the start succeeded; the child writes through its
    // own inherited copy.
    CloseHandle(out);
    if (!ok) {
        *error = "cannot start " + program + ", error " + std::to_string(startError);
        return false;
    }
    // Only the process handle is kept, and the caller must close it.
    CloseHandle(pi.hThread);
    *process = pi.hProcess;
    *pid = pi.dwProcessId;
    return true;
}

// Dispatches what is queued for the test's thread.
void PumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Waits for process up to ms, taking the test thread's messages meanwhile;
// its exit code, or -1 when it was ended.
long WaitOrEnd(HANDLE process, DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        // Unsigned subtraction keeps the elapsed time right across a tick-count wrap: a start of
        // 0xFFFFFF00 and a current tick of 0x100 give 0x200.
        const DWORD spent = GetTickCount() - start;
        if (spent >= ms) {
            // The short wait after termination lets the file be read only after the child has
            // stopped writing.
            TerminateProcess(process, 0xDEAD);
            WaitForSingleObject(process, 5000);
            return -1;
        }
        // This returns when the process ends, when input reaches this thread, or when the time
        // left runs out. In the last two cases, messages are pumped and the loop recomputes the
        // time spent, so a timeout reaches the branch above.
        const DWORD w = MsgWaitForMultipleObjects(1, &process, FALSE, ms - spent, QS_ALLINPUT);
        if (w == WAIT_OBJECT_0) {
            break;
        }
        PumpMessages();
    }
    DWORD code = 0;
    // If this call fails, code stays 0.
    GetExitCodeProcess(process, &code);
    return static_cast<long>(code);
}

// A file that cannot be opened gives the same empty string as an empty file.
std::string ReadWhole(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return text;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) {
        text.append(buffer, n);
    }
    fclose(f);
    return text;
}

bool StartsWith(const std::string& text, const char* prefix) {
    // A text shorter than prefix compares unequal, so it gives false.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// "<N> passed, <N> failed" alone on the line.
bool ClosingLine(const std::string& line, int* passed, int* failed) {
    int p = -1;
    int f = -1;
    // used stays 0 when the match stops before %n, so such a line fails the length test below.
    int used = 0;
    if (sscanf(line.c_str(), "%d passed, %d failed%n", &p, &f, &used) != 2 ||
        static_cast<size_t>(used) != line.size() || p < 0 || f < 0) {
        return false;
    }
    *passed = p;
    *failed = f;
    return true;
}

}  // namespace

std::string SystemProgram(const char* exe) {
    char dir[MAX_PATH] = {};
    UINT n = 0;
#ifndef _WIN64
    // In a 32-bit process system32 is redirected anyway; syswow64 says so.
    n = GetSystemWow64DirectoryA(dir, MAX_PATH);
#endif
    // n is 0 in a 64-bit build, or when the WOW64 call fails; a value of MAX_PATH or more means
    // the buffer was too small. Either way the plain system directory is used.
    if (n == 0 || n >= MAX_PATH) {
        n = GetSystemDirectoryA(dir, MAX_PATH);
    }
    // If that also fails or overflows, the path becomes just "\\" plus exe.
    std::string path(dir, n < MAX_PATH ? n : 0);
    return path + "\\" + exe;
}

long Regsvr32(const std::string& dll, bool unregister, DWORD ms, std::string* error) {
    const std::string program = SystemProgram("regsvr32.exe");
    // Example: unregistering C:\x\a.dll gives regsvr32.exe /u /s "C:\x\a.dll"; the program name
    // leads the line because the whole line becomes the child's command line.
    const std::string line = "regsvr32.exe " + std::string(unregister ? "/u " : "") + "/s \"" + dll + "\"";
    const std::string output = wintest::TempPath("regsvr32.txt");
    HANDLE process = nullptr;
    DWORD pid = 0;
    if (!StartRedirected(program, line, output, &process, &pid, error)) {
        return -1;
    }
    const long code = WaitOrEnd(process, ms);
    CloseHandle(process);
    // A failed start has already set *error and returned, so only a timeout lands here, and the
    // output is attached to the message.
    if (code == -1) {
        *error = line + " did not end within " + std::to_string(ms) + " ms: " + ReadWhole(output);
    }
    DeleteFileA(output.c_str());
    return code;
}

bool StartScript(const std::string& script, const std::vector<std::string>& args, ScriptRun* run) {
    *run = ScriptRun();
    static int runs = 0;
    // The counter gives each run in this process its own file name (cscript_1.txt, cscript_2.txt,
    // and so on).
    run->outputPath = wintest::TempPath("cscript_" + std::to_string(++runs) + ".txt");
    std::string line = "cscript.exe //nologo \"" + script + "\"";
    for (const std::string& a : args) {
        line += " \"" + a + "\"";
    }
    return StartRedirected(SystemProgram("cscript.exe"), line, run->outputPath, &run->process, &run->pid,
                           &run->error);
}

bool WaitScript(ScriptRun* run, DWORD ms) {
    if (run->process == nullptr) {
        // A failed StartScript leaves process null with its own error, which is kept.
        if (run->error.empty()) {
            run->error = "no script running";
        }
        return false;
    }
    run->exitCode = WaitOrEnd(run->process, ms);
    CloseHandle(run->process);
    // With the handle cleared, a second WaitScript reports "no script running" instead of using a
    // closed handle.
    run->process = nullptr;
    // The output is read even after a timeout, keeping what the killed script printed.
    run->output = ReadWhole(run->outputPath);
    DeleteFileA(run->outputPath.c_str());
    if (run->exitCode == -1) {
        run->error = "cscript did not end within " + std::to_string(ms) + " ms";
        return false;
    }
    return true;
}

bool RunScript(const std::string& script, const std::vector<std::string>& args, DWORD ms, ScriptRun* run) {
    // WaitScript runs only when the start succeeded.
    return StartScript(script, args, run) && WaitScript(run, ms);
}

Checks ParseChecks(const std::string& output) {
    Checks c;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        std::string line = output.substr(start, end - start);
        // For a last line without a newline, start passes the end of output, which ends the loop.
        start = end + 1;
        // This strips the carriage return of CRLF output and trailing spaces, so "ok x \r" records
        // x.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (StartsWith(line, "ok ")) {
            c.oks.push_back(line.substr(3));
        } else if (StartsWith(line, "FAIL ")) {
            c.failures.push_back(line.substr(5));
        } else if (StartsWith(line, "note ")) {
            c.notes.push_back(line.substr(5));
        } else if (!ClosingLine(line, &c.passed, &c.failed)) {
            c.other.push_back(line);
        }
    }
    return c;
}

bool Checks::Clean() const {
    // Example: a closing line of 3 passed, 0 failed with three ok lines and no FAIL or other lines
    // is clean; note lines never matter.
    return passed >= 0 && failed == 0 && failures.empty() && other.empty() &&
           static_cast<size_t>(passed) == oks.size();
}

std::string Checks::Report() const {
    std::string text = passed < 0 ? "the script gave no closing line"
                                   : std::to_string(passed) + " passed, " + std::to_string(failed) + " failed (" +
                                         std::to_string(oks.size()) + " ok lines)";
    for (const std::string& f : failures) {
        text += "\n  FAIL " + f;
    }
    for (const std::string& o : other) {
        text += "\n  | " + o;
    }
    return text;
}

bool Checks::Passed(const std::string& name) const {
    for (const std::string& o : oks) {
        if (o == name) {
            return true;
        }
    }
    return false;
}

std::string ReadBeside(const std::string& name) {
    return ReadWhole(wintest::ExeDir() + name);
}

bool WriteCheckScript(const std::string& path, const std::string& body, std::string* error) {
    // An empty checks.js is treated the same as a missing one.
    const std::string helper = ReadBeside("checks.js");
    if (helper.empty()) {
        *error = "checks.js is not beside the test program";
        return false;
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + path;
        return false;
    }
    // The CRLF puts the body on a line of its own, even if the helper does not end with a newline.
    const std::string text = helper + "\r\n" + body;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    fclose(f);
    if (!ok) {
        *error = "cannot write " + path;
    }
    return ok;
}

bool KeyPresent(HKEY root, const std::string& path, REGSAM view) {
    HKEY key = nullptr;
    // OR-ing view into the access mask selects the 32- or 64-bit registry view whatever this
    // process's bitness is.
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

bool ReadString(HKEY root, const std::string& path, const std::string& name, REGSAM view, std::string* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
        return false;
    }
    char data[1024] = {};
    // Holding back one byte leaves room for a terminator; a longer value makes the query fail, so
    // the function returns false.
    DWORD size = sizeof(data) - 1;
    DWORD type = 0;
    const LONG rc = RegQueryValueExA(key, name.empty() ? nullptr : name.c_str(), nullptr, &type,
                                     reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    // Terminating at size covers strings stored without a trailing NUL.
    data[size < sizeof(data) ? size : sizeof(data) - 1] = '\0';
    *out = data;
    return true;
}

}  // namespace comhost
