// The bank's settings file against Wine's registry and profile routines:
// its path from the common desktop value (a table of values), the open
// flag read and written in a folder of the test's own (the folder made
// when missing, both keys written, the "starts with 1" rule), and what a
// missing or unusable value leaves.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "tools/common/settings_file.h"

namespace {

const char kShellFolders[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const char kValue[] = "Common Desktop";
const REGSAM kView = KEY_WOW64_32KEY;

// The value as the test found it, put back at the end.
class SettingsFileWine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kShellFolders, 0, nullptr, 0,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE | kView, nullptr, &m_key, nullptr),
                  ERROR_SUCCESS);
        char old[600] = {};
        DWORD size = sizeof(old) - 1;
        DWORD type = 0;
        m_had = RegQueryValueExA(m_key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS;
        m_old = old;
    }
    void TearDown() override {
        if (m_had) {
            Set(m_old.c_str());
        } else {
            RegDeleteValueA(m_key, kValue);
        }
        RegCloseKey(m_key);
    }
    void Set(const char* desktop) {
        if (desktop == nullptr) {
            RegDeleteValueA(m_key, kValue);
            return;
        }
        ASSERT_EQ(RegSetValueExA(m_key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(desktop),
                                 static_cast<DWORD>(strlen(desktop) + 1)),
                  ERROR_SUCCESS);
    }
    HKEY m_key = nullptr;
    bool m_had = false;
    std::string m_old;
};

std::string Profile(const std::string& file, const char* key) {
    char value[32] = {};
    GetPrivateProfileStringA("OPEN", key, "(none)", value, sizeof(value), file.c_str());
    return value;
}

TEST_F(SettingsFileWine, PathFromTheCommonDesktop) {
    const struct {
        const char* desktop;  // null: no value
        uint32_t rc;
        const char* folder;
        const char* file;
    } rows[] = {
        {"C:\\Users\\Public\\Desktop", 0, "C:\\Users\\Public\\QEVeBank", "C:\\Users\\Public\\QEVeBank\\QEVeBank.ini"},
        {"D:\\Desktop", 0, "D:\\QEVeBank", "D:\\QEVeBank\\QEVeBank.ini"},
        // Only what follows the last backslash goes.
        {"C:\\All Users\\Desktop\\", 0, "C:\\All Users\\Desktop\\QEVeBank",
         "C:\\All Users\\Desktop\\QEVeBank\\QEVeBank.ini"},
        {"Desktop", ERROR_PATH_NOT_FOUND, "", ""},
        {nullptr, ERROR_FILE_NOT_FOUND, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.desktop != nullptr ? row.desktop : "(no value)");
        Set(row.desktop);
        std::string folder, file, bare;
        EXPECT_EQ(GetIniPath(&folder, &file, &bare), row.rc);
        EXPECT_EQ(folder, row.folder);
        EXPECT_EQ(file, row.file);
        EXPECT_EQ(bare, row.rc == 0 ? "QEVeBank.ini" : "");
        EXPECT_EQ(GetIniPath(nullptr, nullptr, nullptr), row.rc);
        if (row.rc != 0) {
            EXPECT_TRUE(ReadOpenFlag()) << "a file that cannot be located reads as on";
            EXPECT_FALSE(WriteOpenFlag(1));
        }
    }
}

TEST_F(SettingsFileWine, OpenFlagWrittenToBothKeysAndReadBack) {
    char temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    const std::string parent = std::string(temp) + "settings_file_" + std::to_string(GetCurrentProcessId()) + "\\";
    ASSERT_TRUE(CreateDirectoryA(parent.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    Set((parent + "Desktop").c_str());
    const std::string folder = parent + "QEVeBank";
    const std::string file = folder + "\\QEVeBank.ini";
    DeleteFileA(file.c_str());
    RemoveDirectoryA(folder.c_str());

    // No file yet: the default "0".
    EXPECT_FALSE(ReadOpenFlag());
    // The folder is made and both keys written.
    ASSERT_TRUE(WriteOpenFlag(1));
    EXPECT_EQ(Profile(file, "OpenFlag"), "1");
    EXPECT_EQ(Profile(file, "OpenFlag_Ent"), "1");
    EXPECT_TRUE(ReadOpenFlag());
    ASSERT_TRUE(WriteOpenFlag(0));
    EXPECT_EQ(Profile(file, "OpenFlag"), "0");
    EXPECT_EQ(Profile(file, "OpenFlag_Ent"), "0");
    EXPECT_FALSE(ReadOpenFlag());
    // Any value other than 0 writes "1".
    ASSERT_TRUE(WriteOpenFlag(7));
    EXPECT_EQ(Profile(file, "OpenFlag"), "1");

    // What another program may have written: only a leading '1' is on.
    const struct {
        const char* value;
        bool on;
    } rows[] = {{"1", true}, {"1x", true}, {"01", false}, {"", false}, {"yes", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        ASSERT_TRUE(WritePrivateProfileStringA("OPEN", "OpenFlag", row.value, file.c_str()));
        EXPECT_EQ(ReadOpenFlag(), row.on);
    }
    DeleteFileA(file.c_str());
    RemoveDirectoryA(folder.c_str());
    RemoveDirectoryA(parent.c_str());
}

}  // namespace
