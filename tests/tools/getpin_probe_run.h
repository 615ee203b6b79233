// The GETPIN probe (getpin_probe.exe) as the registrar's tests run it: of
// this bitness or the other one, once over a table of rows or in a loop
// alongside other senders, its lines written to a file of its own.
#pragma once

#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "tests/oslayer/win_test_util.h"

namespace registrartest {

// The probe of this bitness (beside the test program), or with
// otherBitness the other one's: a 64-bit run finds the 32-bit programs in
// II_X86_DIR, a 32-bit run the 64-bit ones in II_PEER_DIR; empty when the
// run names no such folder.
inline std::string ProbePath(bool otherBitness) {
    const char probe[] = "getpin_probe.exe";
    if (!otherBitness) {
        return wintest::ExeDir() + probe;
    }
#ifdef _WIN64
    const char* variable = "II_X86_DIR";
#else
    const char* variable = "II_PEER_DIR";
#endif
    char dir[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA(variable, dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return std::string();
    }
    std::string path(dir, n);
    if (path.back() != '\\' && path.back() != '/') {
        path += '\\';
    }
    path += probe;
    return wintest::FileExists(path) ? path : std::string();
}

// A probe process, its lines written to a file of its own (--out).
class Probe {
public:
    Probe() = default;
    ~Probe() {
        std::string ignored;
        Finish(0, &ignored);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Starts the probe (full path) with args.
    bool Start(const std::string& path, const std::string& args) {
        static int probes = 0;
        if (m_process != nullptr) {
            return false;
        }
        m_out = wintest::TempPath("probe_" + std::to_string(++probes) + ".txt");
        const std::string line = "\"" + path + "\" --out \"" + m_out + "\" " + args;
        std::vector<char> buffer(line.begin(), line.end());
        buffer.push_back('\0');
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            return false;
        }
        CloseHandle(pi.hThread);
        m_process = pi.hProcess;
        return true;
    }

    // Waits up to ms for its end (ending it after that) and appends its
    // lines to *output; its exit code, or -1.
    int Finish(DWORD ms, std::string* output) {
        if (m_process == nullptr) {
            return -1;
        }
        DWORD code = 0;
        if (WaitForSingleObject(m_process, ms) == WAIT_OBJECT_0) {
            GetExitCodeProcess(m_process, &code);
        } else {
            TerminateProcess(m_process, 1);
            WaitForSingleObject(m_process, 5000);
            code = static_cast<DWORD>(-1);
        }
        CloseHandle(m_process);
        m_process = nullptr;
        for (const std::string& line : wintest::ReadLines(m_out)) {
            *output += line + "\n";
        }
        DeleteFileA(m_out.c_str());
        return static_cast<int>(code);
    }

private:
    HANDLE m_process = nullptr;
    std::string m_out;
};

// One run of the probe's rows: the exit code, the answer and the time of
// each send, the whole output.
struct ProbeRun {
    int exit_code = -1;
    std::vector<long> answers;
    std::vector<unsigned long> ms;
    std::string output;
};

// Runs the probe (full path) over the rows, looking for the window for up
// to 5 s.
inline ProbeRun RunProbe(const std::string& path, const std::string& rows) {
    ProbeRun run;
    Probe probe;
    if (!probe.Start(path, "--wait 5000 " + rows)) {
        return run;
    }
    run.exit_code = probe.Finish(20000, &run.output);
    size_t at = 0;
    while (at < run.output.size()) {
        const size_t end = run.output.find('\n', at);
        long answer = 0;
        unsigned long ms = 0;
        if (sscanf(run.output.substr(at, end - at).c_str(), "%ld %lu", &answer, &ms) == 2) {
            run.answers.push_back(answer);
            run.ms.push_back(ms);
        }
        at = end + 1;
    }
    return run;
}

}  // namespace registrartest
