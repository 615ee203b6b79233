// The registrar's test harness: the test build of the registrar
// (SeltraTest.exe) in an install folder of the token manager's harness
// (the libraries it loads beside it, the stand-ins' stores, the lane's
// virtual tokens), started as at log-on and closed as at log-off, its
// record lines read (SELTRA_TEST_MARKER), and the current user's "MY"
// store read back through crypt32.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/tools/getpin_probe_run.h"
#include "tests/tools/ostrel_harness.h"
#include "tests/tools/registrar_window.h"
#include "tests/tools/store_entries.h"

namespace seltratest {

using ostreltest::Env;
using storetest::StoreEntry;

using registrartest::kRegistrarMarker;
using registrartest::MarkedWindow;
using registrartest::Probe;
using registrartest::ProbePath;
using registrartest::ProbeRun;
using registrartest::RunProbe;
const char kRegistrarFile[] = "SeltraTest.exe";

// The entries of "MY" under provider (all entries with "").
std::vector<StoreEntry> StoreOf(const std::string& provider);
// "<container> <key spec> <subject>" of each entry, sorted.
inline std::vector<std::string> StoreLines(const std::vector<StoreEntry>& entries) {
    return storetest::EntryLines(entries);
}

// The fixture of a registrar test program: the token manager's fixture
// (one install folder per program, the lane's II tokens unplugged around
// each test, the keys a test plugged taken out after it) with the
// registrar in place of the tool and a record file per test.
class RegistrarTest : public ostreltest::ToolTest {
protected:
    // From the derived fixture's SetUpTestSuite.
    static void MakeRegistrarFolder(const char* name) { MakeFolder(name, kRegistrarFile); }
    void SetUp() override;
    // Closes a registrar still running (a clean end expected), then the
    // token manager fixture's clean-up.
    void TearDown() override;

    // Starts the folder's registrar with args and extra variables, then
    // waits up to readyMs for its start-up passes to be over (the record
    // "ready"; 0: no wait). False, with a failure, when it did not start
    // or did not get ready.
    bool StartRegistrar(const std::string& args = "", const Env& extra = {}, DWORD readyMs = 30000);
    // Closes the registrar's window and waits up to ms for its end; true
    // when it ended by itself with its entries removed (the record
    // "removed"). The handle is closed either way.
    bool StopRegistrar(DWORD ms = 15000);
    // The running registrar's marked window, polled for up to waitMs.
    HWND Window(DWORD waitMs = 0) const;
    DWORD Pid() const { return m_registrar.pid; }
    HANDLE Process() const { return m_registrar.process; }

    // The records of this test's registrars ("<what>" of each line), in
    // order.
    std::vector<std::string> Records() const;
    // Waits up to ms for a record equal to what at index from or later;
    // its index, or -1.
    int WaitRecord(const std::string& what, DWORD ms, size_t from = 0) const;
    // The number of records now (an index for WaitRecord's from).
    size_t RecordCount() const { return Records().size(); }

    // Reads "MY" every 100 ms for up to ms until ok holds for the entries
    // of provider; the last entries read go to *last (may be null). The
    // last value of ok.
    bool WaitStore(const std::string& provider, const std::function<bool(const std::vector<StoreEntry>&)>& ok,
                   DWORD ms, std::vector<StoreEntry>* last = nullptr) const;
    // Waits up to ms for the sorted lines of provider's entries to equal
    // want; on a mismatch the lines read last are in the failure message.
    void ExpectStore(const std::string& provider, const std::vector<std::string>& want, DWORD ms = 10000) const;

    // Waits up to ms for a record that starts with prefix at index from or
    // later; its index, or -1.
    int WaitRecordStarting(const std::string& prefix, DWORD ms, size_t from = 0) const;
    // Posts the tool's notice "WM_MESSAGE_DEFAULT_PIN_CHANGED" with the key
    // version (1 V1.0, 2 V2.0, 4 II) to the registrar's window; false when
    // there is no window.
    bool NotifyPinChanged(uint32_t version) const;
    // Sends WM_DEVICECHANGE 0xFFFF to the registrar's window as Quessar's
    // broadcast does (with a DEV_BROADCAST_HDR; such a message cannot be
    // posted); false when there is no window or it did not answer.
    bool SendDeviceChange() const;

    // After a step that makes Quessar broadcast WM_DEVICECHANGE 0xFFFF (a
    // V1.0 token plugged or unplugged, a certificate written through its
    // provider): waits up to ms for the registrar's record of it at index
    // from or later. Quessar sends its broadcast with a 1-ms time-out, and
    // under Wine a busy receiver sometimes never gets such a message (seen
    // on loaded runs): when none came, it is sent as Quessar sends it
    // (SendDeviceChange) and the test's output says so. True when Quessar's
    // own broadcast came.
    bool AwaitQuessarBroadcast(size_t from, DWORD ms = 3000) const;

    std::string m_records;  // the record file (SELTRA_TEST_MARKER)
    ostreltest::Tool m_registrar;
};

}  // namespace seltratest

// Skips where the run has no virtual-token server, as the tool's tests do.
#define SELTRA_NEED_REGISTRAR() OSTREL_NEED_SERVER()
