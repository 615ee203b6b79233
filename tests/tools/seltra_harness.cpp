#include "tests/tools/seltra_harness.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>

#include "tests/oslayer/win_test_util.h"

namespace seltratest {

namespace {

std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += "  " + l + "\n";
    }
    return out;
}

}  // namespace

std::vector<StoreEntry> StoreOf(const std::string& provider) {
    std::vector<StoreEntry> all;
    EXPECT_TRUE(storetest::ReadMyStore(&all));
    return provider.empty() ? all : storetest::EntriesOf(all, provider);
}

void RegistrarTest::SetUp() {
    ToolTest::SetUp();
    ASSERT_EQ(MarkedWindow(0, 0), nullptr) << "a registrar is still running";
    char dir[MAX_PATH], file[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "slt", 0, file);
    m_records = file;
}

void RegistrarTest::TearDown() {
    if (m_registrar.process != nullptr) {
        EXPECT_TRUE(StopRegistrar()) << "the registrar did not end cleanly";
    }
    ToolTest::TearDown();
    DeleteFileA(m_records.c_str());
}

bool RegistrarTest::StartRegistrar(const std::string& args, const Env& extra, DWORD readyMs) {
    Env env = extra;
    env.emplace_back("SELTRA_TEST_MARKER", m_records);
    const size_t from = RecordCount();
    std::string error;
    if (!ostreltest::StartTool(s_folder, args, env, &m_registrar, &error)) {
        ADD_FAILURE() << "the registrar did not start: " << error;
        return false;
    }
    if (readyMs == 0) {
        return true;
    }
    if (WaitRecord("ready", readyMs, from) < 0) {
        ADD_FAILURE() << "the registrar did not get ready; its records:\n" << Join(Records());
        return false;
    }
    return true;
}

bool RegistrarTest::StopRegistrar(DWORD ms) {
    if (m_registrar.process == nullptr) {
        return true;
    }
    const size_t from = RecordCount();
    HWND window = Window(0);
    if (window != nullptr) {
        PostMessageA(window, WM_CLOSE, 0, 0);
    }
    bool ended = window != nullptr && WaitForSingleObject(m_registrar.process, ms) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(m_registrar.process, 1);
        WaitForSingleObject(m_registrar.process, 5000);
    }
    CloseHandle(m_registrar.process);
    m_registrar = ostreltest::Tool();
    return ended && WaitRecord("removed", 0, from) >= 0;
}

HWND RegistrarTest::Window(DWORD waitMs) const {
    return m_registrar.process != nullptr ? MarkedWindow(m_registrar.pid, waitMs) : nullptr;
}

std::vector<std::string> RegistrarTest::Records() const {
    std::vector<std::string> out;
    for (const std::string& line : wintest::ReadLines(m_records)) {
        const size_t space = line.find(' ');
        const size_t cmd = line.find(" cmd=");
        if (space != std::string::npos && cmd != std::string::npos && cmd > space) {
            out.push_back(line.substr(space + 1, cmd - space - 1));
        }
    }
    return out;
}

int RegistrarTest::WaitRecord(const std::string& what, DWORD ms, size_t from) const {
    const DWORD start = GetTickCount();
    for (;;) {
        const std::vector<std::string> records = Records();
        for (size_t i = from; i < records.size(); ++i) {
            if (records[i] == what) {
                return static_cast<int>(i);
            }
        }
        if (GetTickCount() - start >= ms) {
            return -1;
        }
        Sleep(20);
    }
}

bool RegistrarTest::WaitStore(const std::string& provider,
                              const std::function<bool(const std::vector<StoreEntry>&)>& ok, DWORD ms,
                              std::vector<StoreEntry>* last) const {
    const DWORD start = GetTickCount();
    for (;;) {
        std::vector<StoreEntry> entries = StoreOf(provider);
        const bool good = ok(entries);
        if (last != nullptr) {
            *last = entries;
        }
        if (good || GetTickCount() - start >= ms) {
            return good;
        }
        Sleep(100);
    }
}

void RegistrarTest::ExpectStore(const std::string& provider, const std::vector<std::string>& want, DWORD ms) const {
    std::vector<std::string> wanted = want;
    std::sort(wanted.begin(), wanted.end());
    std::vector<StoreEntry> last;
    const bool good = WaitStore(
        provider, [&](const std::vector<StoreEntry>& e) { return StoreLines(e) == wanted; }, ms, &last);
    EXPECT_TRUE(good) << "\"" << provider << "\" entries:\n"
                      << Join(StoreLines(last)) << "wanted:\n"
                      << Join(wanted) << "registrar records:\n"
                      << Join(Records());
}

std::string ProbePath(bool otherBitness) {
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

Probe::~Probe() {
    std::string ignored;
    Finish(0, &ignored);
}

bool Probe::Start(const std::string& path, const std::string& args) {
    static int probes = 0;
    m_out = wintest::TempPath("probe_" + std::to_string(++probes) + ".txt");
    std::string error;
    return m_probe.process == nullptr &&
           ostreltest::StartProgram(path, "--out \"" + m_out + "\" " + args, {}, "", &m_probe, &error);
}

int Probe::Finish(DWORD ms, std::string* output) {
    if (m_probe.process == nullptr) {
        return -1;
    }
    const long code = ostreltest::WaitTool(&m_probe, ms);
    if (code < 0) {
        TerminateProcess(m_probe.process, 1);
        WaitForSingleObject(m_probe.process, 5000);
    }
    CloseHandle(m_probe.process);
    m_probe = ostreltest::Tool();
    for (const std::string& line : wintest::ReadLines(m_out)) {
        *output += line + "\n";
    }
    DeleteFileA(m_out.c_str());
    return static_cast<int>(code);
}

ProbeRun RunProbe(const std::string& path, const std::string& rows) {
    ProbeRun run;
    Probe probe;
    if (probe.Start(path, "--wait 5000 " + rows)) {
        run.exit_code = probe.Finish(20000, &run.output);
    }
    size_t at = 0;
    while (at < run.output.size()) {
        size_t end = run.output.find('\n', at);
        if (end == std::string::npos) {
            end = run.output.size();
        }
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

}  // namespace seltratest
