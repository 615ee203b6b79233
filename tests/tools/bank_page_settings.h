// What the registrar's bank page tests set around the page: the recorder
// in place of the browser of the Program Files folder of the test's
// bitness, the bank's settings file (C:\users\Public\QEVeBank\QEVeBank.ini
// beside the prefix's common desktop), the host and domain settings and
// the "Common Desktop" value, all put back at the end; and the recorder's
// time stamps, to time an opening.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "tests/standins/standin_util.h"
#include "tests/tools/saved_settings.h"

namespace pagetest {

const char kShellFolders[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const char kIniFolder[] = "C:\\users\\Public\\QEVeBank";
const char kIniFile[] = "C:\\users\\Public\\QEVeBank\\QEVeBank.ini";
const char kBankKey[] = "SOFTWARE\\HalvoQEV";
const char kPageMutex[] = "QEV_OPENQEVURL_MUTEX_NAME";
const char kBuiltIn[] = "https://ebank.bank.test/combank/entUserSSLLogin.jsp";

// Milliseconds of a local time, for the recorder's time stamps.
inline int64_t Millis(const SYSTEMTIME& t) {
    FILETIME f = {};
    SystemTimeToFileTime(&t, &f);
    return static_cast<int64_t>((static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime) / 10000);
}

inline int64_t NowMillis() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return Millis(t);
}

// "YYYY-MM-DDTHH:MM:SS.mmm"; -1 when it is not that.
inline int64_t RecorderMillis(const std::string& text) {
    SYSTEMTIME t = {};
    unsigned y, mo, d, h, mi, s, ms;
    if (sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u.%3u", &y, &mo, &d, &h, &mi, &s, &ms) != 7) {
        return -1;
    }
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(mo);
    t.wDay = static_cast<WORD>(d);
    t.wHour = static_cast<WORD>(h);
    t.wMinute = static_cast<WORD>(mi);
    t.wSecond = static_cast<WORD>(s);
    t.wMilliseconds = static_cast<WORD>(ms);
    return Millis(t);
}

// The page's surroundings for a test: made by Prepare (host
// "ebank.bank.test", domain "bank.test", the file's folder made and the
// file kept), put back when the holder ends.
class BankPageSettings {
public:
    BankPageSettings() = default;
    ~BankPageSettings() {
        m_desktop.Set(m_desktop.Old().c_str());
        m_kept.reset();
    }
    BankPageSettings(const BankPageSettings&) = delete;
    BankPageSettings& operator=(const BankPageSettings&) = delete;

    // Fails the test (fatally) when something cannot be set.
    void Prepare() {
        ASSERT_TRUE(m_browser.Ok()) << m_browser.Error();
        ASSERT_TRUE(m_host.Ok() && m_domain.Ok() && m_desktop.Ok());
        // The prefix's common desktop: the file lies in its parent folder.
        ASSERT_EQ(_stricmp(m_desktop.Old().c_str(), "C:\\users\\Public\\Desktop"), 0) << m_desktop.Old();
        ASSERT_TRUE(m_host.Set("ebank.bank.test"));
        ASSERT_TRUE(m_domain.Set("bank.test"));
        CreateDirectoryA(kIniFolder, nullptr);
        m_kept.reset(new toolstest::SavedFile(kIniFile));
    }

    // The settings file's text, or none (null).
    static void WriteIni(const char* text) {
        if (text == nullptr) {
            DeleteFileA(kIniFile);
        } else {
            ASSERT_TRUE(toolstest::WriteWhole(kIniFile, text));
        }
        // The profile functions keep the files they read and take one whose
        // write time has not moved for the copy they hold; a row's file
        // written within the clock tick of the one before would be read as
        // that one. Three nulls let this process's copy go.
        WritePrivateProfileStringA(nullptr, nullptr, nullptr, kIniFile);
    }

    // The "Common Desktop" value as it was (true) or removed (false).
    bool CommonDesktop(bool present) { return m_desktop.Set(present ? m_desktop.Old().c_str() : nullptr); }

    // The argument the browser got at a start, after checking that the
    // start was the stand-in's of the Program Files folder.
    std::string Argument(const standin::Start& start) const {
        std::string program, rest;
        standin::SplitCommand(start.cmd, &program, &rest);
        EXPECT_EQ(start.file, "IEXPLORE.EXE");
        EXPECT_TRUE(standin::SamePath(program, m_browser.Path())) << start.cmd;
        return rest;
    }

    const std::string& BrowserPath() const { return m_browser.Path(); }

private:
    standin::BrowserStandIn m_browser;
    toolstest::SavedValue m_host{kBankKey, "BankWebHost"};
    toolstest::SavedValue m_domain{kBankKey, "BankWebDomain"};
    toolstest::SavedValue m_desktop{kShellFolders, "Common Desktop"};
    std::unique_ptr<toolstest::SavedFile> m_kept;
};

}  // namespace pagetest
