// The bank's page and the SSL cache through the registrar as a program:
// keys plugged while it runs, the recorder in place of the browser of the
// Program Files folder (its starts in the install folder's recorder log),
// the bank's settings file, the host and domain settings and the "Common
// Desktop" value set per row and put back at the end
// (bank_page_settings.h), the registrar's records telling what each pass
// found ("more <generation> <customers> <enterprises>", "page <outcome>",
// "fewer <generation>", "sslclear <rc>").
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/pki/test_pki.h"
#include "tests/tools/bank_page_settings.h"
#include "tests/tools/seltra_harness.h"
#include "tools/common/dvcsp_api.h"
#include "tools/seltra/bank_page_open.h"

namespace {

using pagetest::kBuiltIn;

const DWORD kPassMs = 15000;  // a plug or an unplug to the pass's records

// The keys of the rows, laid out before the registrar starts (V2.0, V1.0)
// or added by the row (II), unplugged until a row plugs them.
enum Key { kV2Enterprise, kV2Units, kV2Customers, kV2Personal, kIIEnterprise, kV1Enterprise };

const uint32_t kStartupSlot = 1;  // the V2.0 key plugged before the start
const uint32_t kV1Port = 0;
const char kV1Serial[] = "SLTPAGE000000001";

// The page mutex owned by the test's thread for a scope (when hold); the
// registrar, another process, waits for it.
class HeldPageMutex {
public:
    explicit HeldPageMutex(bool hold) : m_mutex(hold ? CreateMutexA(nullptr, FALSE, pagetest::kPageMutex) : nullptr) {
        m_held = m_mutex != nullptr && WaitForSingleObject(m_mutex, 0) == WAIT_OBJECT_0;
    }
    ~HeldPageMutex() {
        if (m_held) {
            ReleaseMutex(m_mutex);
        }
        if (m_mutex != nullptr) {
            CloseHandle(m_mutex);
        }
    }
    HeldPageMutex(const HeldPageMutex&) = delete;
    HeldPageMutex& operator=(const HeldPageMutex&) = delete;

    bool Held() const { return m_held; }

private:
    HANDLE m_mutex;
    bool m_held = false;
};

std::vector<uint8_t> PkiFile(const char* name) {
    std::string text;
    EXPECT_TRUE(toolstest::ReadWhole(testpki::Dir() + name, &text)) << name;
    return std::vector<uint8_t>(text.begin(), text.end());
}

class SeltraBankPage : public seltratest::RegistrarTest {
protected:
    static void SetUpTestSuite() { MakeRegistrarFolder("seltra_bank_page"); }
    void SetUp() override {
        RegistrarTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_settings.Prepare();
    }

    // A V2.0 key in slot with one container holding certificate (a file
    // of the test PKI) as its exchange certificate, plugged or not.
    void V2KeyWith(uint32_t slot, const char* container, const char* certificate, bool plugged) {
        const std::string serial = "V2PAGE0" + std::to_string(slot);
        ASSERT_TRUE(ostreltest::V2Key(s_folder, slot, serial, "PageKey", 0x400));
        ASSERT_TRUE(ostreltest::V2Container(s_folder, slot, 0, container, testpki::Dir() + certificate, ""));
        if (!plugged) {
            ASSERT_TRUE(ostreltest::V2Ctl(s_folder, "unplug " + std::to_string(slot)));
        }
    }

    // The V1.0 key with an enterprise certificate, unplugged.
    void V1KeyWith() {
        std::string error;
        ASSERT_TRUE(ostreltest::V1Token(s_folder, kV1Port, kV1Serial, true, &error)) << error;
        ASSERT_TRUE(ostreltest::V1Label(s_folder, kV1Port, "PageKey", false));
        ostreltest::V1Cert cert;
        cert.container = "V1-PAGE";
        cert.der = PkiFile("user-enterprise.der");
        ASSERT_TRUE(ostreltest::V1Certs(s_folder, kV1Serial, {cert}, &error)) << error;
        ASSERT_TRUE(ostreltest::V1Plug(s_folder, kV1Port, false));
    }

    void Plug(Key key, bool plugged) {
        switch (key) {
        case kV2Enterprise:
        case kV2Units:
        case kV2Customers:
        case kV2Personal:
            ASSERT_TRUE(ostreltest::V2Ctl(s_folder, (plugged ? "plug " : "unplug ") + std::to_string(2 + key)));
            break;
        case kIIEnterprise:
            ASSERT_TRUE(ostreltest::IiPlug(m_ii, plugged));
            break;
        case kV1Enterprise: {
            const size_t from = RecordCount();
            ASSERT_TRUE(ostreltest::V1Plug(s_folder, kV1Port, plugged));
            AwaitQuessarBroadcast(from);
            break;
        }
        }
    }

    // The browser's starts so far (the recorder's lines of the folder).
    std::vector<standin::Start> Starts() const { return standin::ReadLog(s_folder.StandinLog()); }
    // The same, waited for until there are n.
    std::vector<standin::Start> WaitStarts(size_t n, DWORD ms = 10000) const {
        const DWORD start = GetTickCount();
        std::vector<standin::Start> starts = Starts();
        while (starts.size() < n && GetTickCount() - start < ms) {
            Sleep(50);
            starts = Starts();
        }
        return starts;
    }

    // The first record from index from on that starts with prefix, its
    // index in *at; "" when there is none.
    std::string NextRecord(const std::string& prefix, size_t from, int* at = nullptr) const {
        const std::vector<std::string> records = Records();
        for (size_t i = from; i < records.size(); ++i) {
            if (records[i].compare(0, prefix.size(), prefix) == 0) {
                if (at != nullptr) {
                    *at = static_cast<int>(i);
                }
                return records[i];
            }
        }
        return std::string();
    }

    std::string RecordList() const {
        std::string out;
        for (const std::string& r : Records()) {
            out += "  " + r + "\n";
        }
        return out;
    }

    // Waits for the records of a key that came: "more ..." equal to more
    // (the time it was seen in *seen, may be null) and then its "page ..."
    // record; the page record's index, or -1.
    int WaitMore(const std::string& more, size_t from, int64_t* seen = nullptr) const {
        const int m = WaitRecord(more, kPassMs, from);
        EXPECT_GE(m, 0) << "no \"" << more << "\"; records:\n" << RecordList();
        if (m < 0) {
            return -1;
        }
        if (seen != nullptr) {
            *seen = pagetest::NowMillis();
        }
        const DWORD start = GetTickCount();
        int page = -1;
        while (NextRecord("page ", static_cast<size_t>(m) + 1, &page).empty() && GetTickCount() - start < kPassMs) {
            Sleep(20);
        }
        EXPECT_GE(page, 0) << "no page record after \"" << more << "\"; records:\n" << RecordList();
        return page;
    }

    // Unplugs key and waits for the pass that saw it go: "fewer <gen>",
    // then the SSL cache cleared.
    void ExpectLeaving(Key key, unsigned generation) {
        const size_t from = RecordCount();
        Plug(key, false);
        const std::string fewer = "fewer " + std::to_string(generation);
        const int f = WaitRecord(fewer, kPassMs, from);
        ASSERT_GE(f, 0) << "no \"" << fewer << "\"; records:\n" << RecordList();
        EXPECT_GE(WaitRecord("sslclear 0", kPassMs, static_cast<size_t>(f) + 1), f + 1) << RecordList();
    }

    pagetest::BankPageSettings m_settings;
    int m_ii = 0;
};

// Keys that come while the registrar runs: an enterprise certificate
// opens the settings file's address (or the built-in one) exactly once, as
// one quoted argument; a key that leaves clears the SSL cache. A key
// present at the start opens nothing.
TEST_F(SeltraBankPage, AKeyThatComesOpensTheEnterprisePageOnce) {
    SELTRA_NEED_REGISTRAR();
    const std::string ent = "[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=";
    pagetest::BankPageSettings::WriteIni((ent + "https://corp.bank.test/start\r\n").c_str());
    V2KeyWith(kStartupSlot, "V2-PAGE-START", "user-enterprise.der", true);
    V2KeyWith(2 + kV2Enterprise, "V2-PAGE-ENT", "user-enterprise.der", false);
    V2KeyWith(2 + kV2Units, "V2-PAGE-UNITS", "user-units.der", false);
    V2KeyWith(2 + kV2Customers, "V2-PAGE-CUST", "user-customers.der", false);
    V2KeyWith(2 + kV2Personal, "V2-PAGE-PERS", "user-personal.der", false);
    V1KeyWith();
    m_ii = AddII("SLTPAGE", "Enterprises");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(m_ii, 0);
    const size_t starts0 = Starts().size();

    // The key plugged before the start is registered without a page.
    ASSERT_TRUE(StartRegistrar());
    int page = -1;
    const int ready = WaitRecord("ready", 0);
    EXPECT_EQ(NextRecord("more 1 ", 0), "more 1 0 1") << RecordList();
    EXPECT_EQ(NextRecord("page ", 0, &page), "page 2") << RecordList();
    EXPECT_LT(page, ready);

    const struct {
        const char* ini;  // the file's text; null: no file
        bool desktop;     // the "Common Desktop" value left
        Key key;
        const char* more;  // the pass's record
        BankPageOutcome outcome;
        const char* url;  // the browser's argument without its quotes; null: no start
        bool held;        // the page mutex owned by the test meanwhile
    } rows[] = {
        {"[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/login?a=1&b=2\r\n", true,
         kV2Enterprise, "more 1 0 1", kBankPageOpened, "https://corp.bank.test/login?a=1&b=2", false},
        {"[OPEN]\r\nOpenFlag_Ent=0\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/x\r\n", true, kV2Enterprise,
         "more 1 0 1", kBankPageNotWanted, nullptr, false},
        {"[OPEN]\r\nOpenFlag=1\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/x\r\n", true, kV2Enterprise,
         "more 1 0 1", kBankPageNotWanted, nullptr, false},
        {"[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/x\r\n", true, kV2Customers,
         "more 1 1 0", kBankPageNotWanted, nullptr, false},
        {"[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/x\r\n", true, kV2Personal,
         "more 1 0 0", kBankPageNotWanted, nullptr, false},
        {"[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=https://corp.evil.test/login\r\n", true, kV2Units,
         "more 1 0 1", kBankPageOpened, kBuiltIn, false},
        {"[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=http://corp.bank.test/login\r\n", true, kV2Enterprise,
         "more 1 0 1", kBankPageOpened, kBuiltIn, false},
        // Without the value the file is not found: it would say no.
        {"[OPEN]\r\nOpenFlag_Ent=0\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/x\r\n", false, kV2Enterprise,
         "more 1 0 1", kBankPageOpened, kBuiltIn, false},
        // The opening waits its second for the mutex, then opens anyway.
        {"[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/held\r\n", true, kV2Enterprise,
         "more 1 0 1", kBankPageOpened, "https://corp.bank.test/held", true},
        {"[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/ii\r\n", true, kIIEnterprise,
         "more 2 0 1", kBankPageOpened, "https://corp.bank.test/ii", false},
        {"[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=https://ebank.bank.test/v1\r\n", true, kV1Enterprise,
         "more 0 0 1", kBankPageOpened, "https://ebank.bank.test/v1", false},
    };
    size_t opened = starts0;
    for (const auto& row : rows) {
        SCOPED_TRACE("row " + std::to_string(&row - rows));
        pagetest::BankPageSettings::WriteIni(row.ini);
        ASSERT_TRUE(m_settings.CommonDesktop(row.desktop));
        const size_t from = RecordCount();
        {
            HeldPageMutex held(row.held);
            ASSERT_EQ(held.Held(), row.held);
            const int64_t plugged = pagetest::NowMillis();
            Plug(row.key, true);
            ASSERT_FALSE(HasFatalFailure());
            int64_t seen = 0;
            page = WaitMore(row.more, from, &seen);
            ASSERT_GE(page, 0);
            EXPECT_EQ(Records()[static_cast<size_t>(page)], "page " + std::to_string(row.outcome)) << RecordList();
            ASSERT_TRUE(m_settings.CommonDesktop(true));
            if (row.url != nullptr) {
                const std::vector<standin::Start> starts = WaitStarts(++opened);
                ASSERT_EQ(starts.size(), opened) << RecordList();
                EXPECT_EQ(m_settings.Argument(starts.back()), std::string("\"") + row.url + "\"");
                // Timed from the pass's record as the test saw it (a
                // little after it was written: the wait is at least this)
                // and from the plug (before the pass: at most this). A
                // free mutex is taken at once.
                const int64_t at = pagetest::RecorderMillis(starts.back().time);
                if (row.held) {
                    EXPECT_GE(at - seen, 900) << starts.back().time;
                    EXPECT_LT(at - plugged, 5000) << starts.back().time;
                } else {
                    EXPECT_LT(at - seen, 900) << starts.back().time;
                }
            }
        }
        ExpectLeaving(row.key, row.key == kIIEnterprise ? 2 : row.key == kV1Enterprise ? 0 : 1);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(Starts().size(), opened) << "a start too many";
    }
    ASSERT_TRUE(StopRegistrar());
    EXPECT_EQ(Starts().size(), opened);
}

// The V2.0 flags are those of the pass that set them: an enterprise
// certificate written into a new container of a key already plugged sets
// them in its own pass, which finds as many keys as before; a second key
// that comes later with a bank customer's certificate only is classified
// by that alone, and opens no page.
TEST_F(SeltraBankPage, AnEnterpriseCertificateOfAPluggedKeyOpensNoPageForTheNextKey) {
    SELTRA_NEED_REGISTRAR();
    pagetest::BankPageSettings::WriteIni(
        "[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/next\r\n");
    V2KeyWith(kStartupSlot, "V2-PAGE-HELD", "user-customers.der", true);
    V2KeyWith(2 + kV2Customers, "V2-PAGE-CUST", "user-customers.der", false);
    ASSERT_FALSE(HasFatalFailure());
    const size_t starts0 = Starts().size();
    ASSERT_TRUE(StartRegistrar());

    ASSERT_TRUE(ostreltest::V2Container(s_folder, kStartupSlot, 1, "V2-PAGE-ADDED",
                                        testpki::Dir() + "user-enterprise.der", ""));
    EXPECT_TRUE(WaitStore(
        DVCSP_PROVIDER_NAME,
        [](const std::vector<seltratest::StoreEntry>& entries) {
            for (const seltratest::StoreEntry& e : entries) {
                if (e.container == "V2-PAGE-ADDED") {
                    return true;
                }
            }
            return false;
        },
        kPassMs))
        << "the added certificate was not registered";

    const size_t from = RecordCount();
    Plug(kV2Customers, true);
    const int page = WaitMore("more 1 1 0", from);
    ASSERT_GE(page, 0);
    EXPECT_EQ(Records()[static_cast<size_t>(page)], "page " + std::to_string(kBankPageNotWanted)) << RecordList();
    ExpectLeaving(kV2Customers, 1);
    ASSERT_TRUE(StopRegistrar());
    EXPECT_EQ(Starts().size(), starts0);
}

// The page query of the test build says a bank page is open: a key that
// comes opens none.
TEST_F(SeltraBankPage, ABankPageAlreadyOpenOpensNoOther) {
    SELTRA_NEED_REGISTRAR();
    pagetest::BankPageSettings::WriteIni(
        "[OPEN]\r\nOpenFlag_Ent=1\r\n[IEADRESS]\r\nENT_URL=https://corp.bank.test/o\r\n");
    V2KeyWith(2 + kV2Enterprise, "V2-PAGE-OPEN", "user-enterprise.der", false);
    ASSERT_FALSE(HasFatalFailure());
    const size_t starts0 = Starts().size();
    ASSERT_TRUE(StartRegistrar("", {{"SELTRA_TEST_PAGE_OPEN", "1"}}));
    const size_t from = RecordCount();
    Plug(kV2Enterprise, true);
    const int page = WaitMore("more 1 0 1", from);
    ASSERT_GE(page, 0);
    EXPECT_EQ(Records()[static_cast<size_t>(page)], "page 1") << RecordList();
    ExpectLeaving(kV2Enterprise, 1);
    ASSERT_TRUE(StopRegistrar());
    EXPECT_EQ(Starts().size(), starts0);
}

}  // namespace
