// The registrar's bank page and SSL cache, called in this process through
// the library's test flavour: the recorder stands in for the browser of the
// Program Files folder of the test's bitness and writes one line per start;
// the bank's settings file, the host and domain settings and the "Common
// Desktop" value are set per case and put back at the end
// (bank_page_settings.h).
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/extui/remote_ui.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/standins/standin_util.h"
#include "tests/tools/bank_page_settings.h"
#include "tools/seltra/bank_page_open.h"

namespace {

using pagetest::kBuiltIn;
using pagetest::kPageMutex;
using pagetest::NowMillis;
using pagetest::RecorderMillis;

const DWORD kWaitMs = 10000;

// The page mutex held by a thread of its own: taken, then released when
// the holder ends, or left abandoned (the thread ends owning it). The
// test keeps its own handle open, so that the mutex outlives the threads.
class MutexHolder {
public:
    MutexHolder(HANDLE mutex, bool abandon) : m_mutex(mutex), m_abandon(abandon) {
        m_taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_thread = CreateThread(nullptr, 0, &MutexHolder::Run, this, 0, nullptr);
    }
    ~MutexHolder() {
        SetEvent(m_release);
        WaitForSingleObject(m_thread, kWaitMs);
        CloseHandle(m_thread);
        CloseHandle(m_release);
        CloseHandle(m_taken);
    }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

    // Whether the thread holds the mutex (or, abandoning it, has ended).
    bool Ready() {
        if (WaitForSingleObject(m_taken, kWaitMs) != WAIT_OBJECT_0) {
            return false;
        }
        return m_took && (!m_abandon || WaitForSingleObject(m_thread, kWaitMs) == WAIT_OBJECT_0);
    }

private:
    static DWORD WINAPI Run(void* arg) {
        MutexHolder* self = static_cast<MutexHolder*>(arg);
        self->m_took = WaitForSingleObject(self->m_mutex, 0) == WAIT_OBJECT_0;
        SetEvent(self->m_taken);
        if (self->m_took && !self->m_abandon) {
            WaitForSingleObject(self->m_release, kWaitMs);
            ReleaseMutex(self->m_mutex);
        }
        return 0;
    }

    HANDLE m_mutex;
    bool m_abandon;
    bool m_took = false;  // written before m_taken is set
    HANDLE m_taken = nullptr;
    HANDLE m_release = nullptr;
    HANDLE m_thread = nullptr;
};

DWORD WINAPI TakeAtOnce(void* mutex) {
    const DWORD rc = WaitForSingleObject(static_cast<HANDLE>(mutex), 0);
    if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) {
        ReleaseMutex(static_cast<HANDLE>(mutex));
        return 1;
    }
    return 0;
}

// Whether another thread takes the mutex at once (nobody holds it).
bool MutexFree(HANDLE mutex) {
    HANDLE thread = CreateThread(nullptr, 0, &TakeAtOnce, mutex, 0, nullptr);
    DWORD free = 0;
    WaitForSingleObject(thread, kWaitMs);
    GetExitCodeThread(thread, &free);
    CloseHandle(thread);
    return free == 1;
}

// Wine's shell windows live in explorer's apartment, whose release of a
// collection can wait for a release call queued behind it; with the
// collection made and let go a dozen times per opening, a run of this
// program now and then stopped there for good. The collection answers "no
// page" under Wine (it cannot enumerate), so the cases about the file, the
// mutex and the starts take that answer from the seam, and the case about
// the query asks the shell itself.
bool NoPageQuery() { return false; }

class SeltraPage : public ::testing::Test {
protected:
    void SetUp() override {
        SetBankPageQueryForTest(&NoPageQuery);
        m_settings.Prepare();
        m_log = wintest::TempPath("seltra_page_starts.log");
        DeleteFileA(m_log.c_str());
        SetEnvironmentVariableA("II_STANDIN_LOG", m_log.c_str());
        SetEnvironmentVariableA("II_STANDIN_SLEEP_MS", nullptr);
    }
    void TearDown() override {
        SetBankPageQueryForTest(nullptr);
        SetBankPageStartingUp(false);
        DeleteFileA(m_log.c_str());
    }

    static void WriteIni(const char* text) { pagetest::BankPageSettings::WriteIni(text); }

    // The browser's starts so far, waited for until there are n.
    std::vector<standin::Start> WaitStarts(size_t n) {
        std::vector<standin::Start> starts;
        remoteui::WaitUntil(
            [&] {
                starts = standin::ReadLog(m_log);
                return starts.size() >= n;
            },
            kWaitMs);
        return starts;
    }

    std::string Argument(const standin::Start& start) { return m_settings.Argument(start); }

    pagetest::BankPageSettings m_settings;
    std::string m_log;
};

TEST_F(SeltraPage, OpensTheSettingsFilesAddressOrTheBuiltInOne) {
    const std::string too_long = "https://corp.bank.test/" + std::string(240, 'a');  // 263 characters
    const std::string ent = "[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=";
    const std::string ent_long = ent + too_long + "\r\n";
    const struct {
        std::string ini;  // "-": no file
        int customers, enterprises;
        bool starting;
        BankPageOutcome outcome;
        const char* url;  // the browser's argument without its quotes; null: no start
    } rows[] = {
        {ent + "https://corp.bank.test/login?a=1\r\n", 0, 1, false, kBankPageOpened,
         "https://corp.bank.test/login?a=1"},
        {"[OPEN]\r\nOpenFlag_Ent=0\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/x\r\n", 0, 1, false,
         kBankPageNotWanted, nullptr},
        {"[OPEN]\r\nOpenFlag=1\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/x\r\n", 0, 1, false,
         kBankPageNotWanted, nullptr},
        {"-", 0, 1, false, kBankPageNotWanted, nullptr},
        {ent + "https://corp.bank.test/x\r\n", 1, 0, false, kBankPageNotWanted, nullptr},
        {ent + "https://ebank.bank.test:8443/combank/other.jsp\r\n", 1, 1, false, kBankPageOpened,
         "https://ebank.bank.test:8443/combank/other.jsp"},
        {ent + "https://corp.bank.test/x\r\n", 0, 1, true, kBankPageStartingUp, nullptr},
        {"[OPEN]\r\nOpenFlag_Ent=10\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/y\r\n", 0, 1, false,
         kBankPageOpened, "https://corp.bank.test/y"},
        // Anything but an https address on the bank's host or in its
        // domain goes to the built-in one.
        {ent + "https://corp.evil.test/login\r\n", 0, 1, false, kBankPageOpened, kBuiltIn},
        {ent + "http://corp.bank.test/login\r\n", 0, 1, false, kBankPageOpened, kBuiltIn},
        {ent + "https://corp.bank.test.evil.test/\r\n", 0, 1, false, kBankPageOpened, kBuiltIn},
        {ent + "https://user@corp.bank.test/\r\n", 0, 1, false, kBankPageOpened, kBuiltIn},
        {ent + "https://corp.bank.test/a\" -nohome\r\n", 0, 1, false, kBankPageOpened, kBuiltIn},
        {ent_long, 0, 1, false, kBankPageOpened, kBuiltIn},
        {"[OPEN]\r\nOpenFlag_Ent=1\r\n", 0, 1, false, kBankPageOpened, kBuiltIn},
    };
    size_t opened = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE("row " + std::to_string(&row - rows));
        WriteIni(row.ini == "-" ? nullptr : row.ini.c_str());
        SetBankPageStartingUp(row.starting);
        EXPECT_EQ(OpenBankPageIfWanted(row.customers, row.enterprises), row.outcome);
        SetBankPageStartingUp(false);
        if (row.url == nullptr) {
            continue;
        }
        // One start per opening, in order: a start of a row that opens
        // nothing would stand in another row's place (every opening
        // waits a second after its start, the recorder writes at once).
        const std::vector<standin::Start> starts = WaitStarts(++opened);
        ASSERT_EQ(starts.size(), opened);
        EXPECT_EQ(Argument(starts.back()), std::string("\"") + row.url + "\"");
    }
    EXPECT_EQ(standin::ReadLog(m_log).size(), opened);
}

TEST_F(SeltraPage, WithoutTheCommonDesktopValueTheBuiltInAddressOpens) {
    // The file would say no and name another address: it is not read.
    WriteIni("[OPEN]\r\nOpenFlag_Ent=0\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/x\r\n");
    ASSERT_TRUE(m_settings.CommonDesktop(false));
    EXPECT_EQ(OpenBankPageIfWanted(0, 1), kBankPageOpened);
    EXPECT_EQ(OpenBankPageIfWanted(1, 0), kBankPageNotWanted);
    ASSERT_TRUE(m_settings.CommonDesktop(true));
    const std::vector<standin::Start> starts = WaitStarts(1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(Argument(starts[0]), std::string("\"") + kBuiltIn + "\"");
}

// The shell's browser windows: Wine's collection cannot enumerate, so the
// real query says "no page"; the test flavour's seam answers in its place.
// The query is asked once before the start and then up to ten times while
// the page is awaited.
int g_queries = 0;
int g_open_from = 0;  // the first query that finds a page (0: none)

bool CountedQuery() {
    ++g_queries;
    return g_open_from != 0 && g_queries >= g_open_from;
}

TEST_F(SeltraPage, ABankPageAlreadyOpenOpensNoOther) {
    SetBankPageQueryForTest(nullptr);
    EXPECT_FALSE(IsBankPageOpen());
    WriteIni("[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/z\r\n");
    SetBankPageQueryForTest(&CountedQuery);
    const struct {
        int open_from;
        BankPageOutcome outcome;
        int queries;
        size_t starts;
    } rows[] = {
        {1, kBankPageAlreadyOpen, 1, 0},
        {2, kBankPageOpened, 2, 1},  // the page shows at the first look after the start
        {0, kBankPageOpened, 11, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("row " + std::to_string(&row - rows));
        g_queries = 0;
        g_open_from = row.open_from;
        EXPECT_EQ(OpenBankPageIfWanted(0, 1), row.outcome);
        EXPECT_EQ(g_queries, row.queries);
        EXPECT_EQ(WaitStarts(row.starts).size(), row.starts);
    }
    // Not asked when the file says no.
    g_queries = 0;
    WriteIni("[OPEN]\r\nOpenFlag_Ent=0\r\n");
    EXPECT_EQ(OpenBankPageIfWanted(0, 1), kBankPageNotWanted);
    EXPECT_EQ(g_queries, 0);
}

// The page mutex held elsewhere delays the start by its one-second wait,
// no more; an abandoned one is taken at once. Either way the opening lets
// it go again.
TEST_F(SeltraPage, APageMutexHeldElsewhereDelaysTheStartByASecond) {
    WriteIni("[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/m\r\n");
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kPageMutex);
    ASSERT_NE(mutex, nullptr);
    const struct {
        bool held;
        bool abandon;
        int64_t min_ms, max_ms;  // from the call to the browser's start
    } rows[] = {
        {false, false, 0, 900},
        {true, false, 900, 3000},
        {true, true, 0, 900},
    };
    // The delay includes the browser's start (the stand-in of the runner's
    // peer build, quick to start in either run).
    for (const auto& row : rows) {
        SCOPED_TRACE("row " + std::to_string(&row - rows));
        std::unique_ptr<MutexHolder> holder;
        if (row.held) {
            holder.reset(new MutexHolder(mutex, row.abandon));
            ASSERT_TRUE(holder->Ready());
        }
        const size_t before = standin::ReadLog(m_log).size();
        const int64_t called = NowMillis();
        EXPECT_EQ(OpenBankPageIfWanted(0, 1), kBankPageOpened);
        holder.reset();
        EXPECT_TRUE(MutexFree(mutex));
        const std::vector<standin::Start> starts = WaitStarts(before + 1);
        ASSERT_EQ(starts.size(), before + 1);
        const int64_t delay = RecorderMillis(starts.back().time) - called;
        EXPECT_GE(delay, row.min_ms) << starts.back().time;
        EXPECT_LT(delay, row.max_ms) << starts.back().time;
    }
    CloseHandle(mutex);
}

TEST_F(SeltraPage, ClearingTheSslCacheCallsBothFunctions) {
    // Wine exports both; whatever they do, both are reached, each time.
    EXPECT_EQ(ClearSslCache(), 0u);
    EXPECT_EQ(ClearSslCache(), 0u);
}

}  // namespace
