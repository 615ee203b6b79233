/*
 * Implements the registrar fixture: SetUp makes sure no marked registrar window exists and creates
 * a fresh record file, and StartRegistrar hands that file to the registrar through
 * SELTRA_TEST_MARKER. The wait helpers re-read the record lines or the "MY" store until a
 * condition holds or time runs out. A RecordCount taken before an action lets a later wait look
 * only at lines written after it. TearDown stops a running registrar before the base clean-up and
 * then deletes the record file.
 */
#include "tests/tools/seltra_harness.h"

#include <gtest/gtest.h>

#include <dbt.h>
#include <stdio.h>

#include <algorithm>

#include "tests/oslayer/win_test_util.h"

namespace seltratest {

namespace {

// Indents each line by two spaces and ends it with a newline, for failure messages; an empty list
// gives an empty string.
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
    // A wait of 0 ms is one scan of all top-level windows for the marker, in any process.
    ASSERT_EQ(MarkedWindow(0, 0), nullptr) << "a registrar is still running";
    char dir[MAX_PATH], file[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    // With a unique number of 0, GetTempFileNameA creates the empty file, so the record file
    // exists before any registrar starts.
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
    // Every registrar a test starts writes to this same file, so from is taken first and only a
    // "ready" written after this start counts.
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
    // ended is true only when WM_CLOSE was posted and the process exited within ms; an end forced
    // by TerminateProcess never counts.
    bool ended = window != nullptr && WaitForSingleObject(m_registrar.process, ms) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(m_registrar.process, 1);
        WaitForSingleObject(m_registrar.process, 5000);
    }
    CloseHandle(m_registrar.process);
    m_registrar = ostreltest::Tool();
    // The process has already exited, so its records are final and a 0-ms look is enough.
    return ended && WaitRecord("removed", 0, from) >= 0;
}

HWND RegistrarTest::Window(DWORD waitMs) const {
    return m_registrar.process != nullptr ? MarkedWindow(m_registrar.pid, waitMs) : nullptr;
}

std::vector<std::string> RegistrarTest::Records() const {
    std::vector<std::string> out;
    for (const std::string& line : wintest::ReadLines(m_records)) {
        // Keeps the text between the first space and " cmd=", and drops lines without both; for
        // "12 ready cmd=x" the record is "ready".
        const size_t space = line.find(' ');
        const size_t cmd = line.find(" cmd=");
        if (space != std::string::npos && cmd != std::string::npos && cmd > space) {
            out.push_back(line.substr(space + 1, cmd - space - 1));
        }
    }
    return out;
}

// The whole file is re-read on each pass, and the match test runs before the time test, so ms 0
// means exactly one look.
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
        // ok is evaluated and *last updated on every pass, so after a time-out *last holds the
        // final read.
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
    // The comparison is element by element, so want is sorted to make its order irrelevant:
    // {"b","a"} then matches lines {"a","b"}.
    std::sort(wanted.begin(), wanted.end());
    std::vector<StoreEntry> last;
    const bool good = WaitStore(
        provider, [&](const std::vector<StoreEntry>& e) { return StoreLines(e) == wanted; }, ms, &last);
    EXPECT_TRUE(good) << "\"" << provider << "\" entries:\n"
                      << Join(StoreLines(last)) << "wanted:\n"
                      << Join(wanted) << "registrar records:\n"
                      << Join(Records());
}

int RegistrarTest::WaitRecordStarting(const std::string& prefix, DWORD ms, size_t from) const {
    const DWORD start = GetTickCount();
    for (;;) {
        const std::vector<std::string> records = Records();
        for (size_t i = from; i < records.size(); ++i) {
            if (records[i].compare(0, prefix.size(), prefix) == 0) {
                return static_cast<int>(i);
            }
        }
        if (GetTickCount() - start >= ms) {
            return -1;
        }
        Sleep(20);
    }
}

bool RegistrarTest::NotifyPinChanged(uint32_t version) const {
    static const UINT notice = RegisterWindowMessageA("WM_MESSAGE_DEFAULT_PIN_CHANGED");
    HWND window = Window(0);
    return window != nullptr && PostMessageA(window, notice, version, 0) != FALSE;
}

bool RegistrarTest::SendDeviceChange() const {
    HWND window = Window(0);
    DEV_BROADCAST_HDR header = {};
    header.dbch_size = sizeof(header);
    DWORD_PTR result = 0;
    // A WM_DEVICECHANGE that carries a pointer must be sent, not posted; SMTO_ABORTIFHUNG with a 5
    // s limit keeps a hung registrar from blocking the test.
    return window != nullptr && SendMessageTimeoutA(window, WM_DEVICECHANGE, 0xFFFF, reinterpret_cast<LPARAM>(&header),
                                                    SMTO_ABORTIFHUNG, 5000, &result) != 0;
}

bool RegistrarTest::AwaitQuessarBroadcast(size_t from, DWORD ms) const {
    if (WaitRecord("devicechange 65535", ms, from) >= 0) {
        return true;
    }
    printf("note: Quessar's broadcast did not reach the registrar within %lu ms; sent to its window instead\n",
           static_cast<unsigned long>(ms));
    fflush(stdout);
    // The substitute send is checked, but false is still returned, so a caller can tell Quessar's
    // own broadcast from the substitute.
    EXPECT_TRUE(SendDeviceChange());
    return false;
}

}  // namespace seltratest
