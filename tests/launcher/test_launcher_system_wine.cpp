// The launcher's system functions under Wine: the installed version and the
// manager edition's markers in the registry's 32-bit view (where the x86
// launcher reads; the x64 build looks there too), temporary names, the
// installer's start over the recording program with the caller's lock
// given up, the description key setting and the description's host.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>
#include <shlobj.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/oslayer/win_test_util.h"
#include "tests/standins/standin_util.h"
#include "tests/tools/saved_settings.h"
#include "tools/common/bank_page.h"
#include "tools/launcher/launcher_system.h"
#include "tools/launcher/update_config.h"

namespace {

const bool kIs64 = sizeof(void*) == 8;

// A key (and a value in it, when named) set in one registry view for a
// scope; the value, and the key when this made it, are removed at the end.
class RegMark {
public:
    RegMark(const char* subkey, REGSAM view, const char* name = nullptr, DWORD type = REG_NONE,
            const void* data = nullptr, DWORD size = 0)
        : m_subkey(subkey), m_view(view), m_name(name != nullptr ? name : "") {
        HKEY key = nullptr;
        DWORD disposition = 0;
        m_ok = RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                               &disposition) == ERROR_SUCCESS;
        if (!m_ok) {
            return;
        }
        m_created = disposition == REG_CREATED_NEW_KEY;
        if (name != nullptr) {
            m_ok = RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
        }
        RegCloseKey(key);
    }
    ~RegMark() {
        HKEY key = nullptr;
        if (!m_name.empty() &&
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, m_subkey.c_str(), 0, KEY_SET_VALUE | m_view, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, m_name.c_str());
            RegCloseKey(key);
        }
        if (m_created) {
            RegDeleteKeyExA(HKEY_LOCAL_MACHINE, m_subkey.c_str(), m_view, 0);
        }
    }
    RegMark(const RegMark&) = delete;
    RegMark& operator=(const RegMark&) = delete;
    bool Ok() const { return m_ok; }

private:
    std::string m_subkey;
    REGSAM m_view;
    std::string m_name;
    bool m_ok = false;
    bool m_created = false;
};

std::vector<std::string> g_texts;
void Capture(const char* text) { g_texts.push_back(text); }

// ---- The installed version ----

TEST(LauncherSystem, InstalledVersionFromThe32BitView) {
    const char* key = "Software\\QEVebank";
    // The lane's registry is shared by the programs run before this one
    // (the launcher's own program tests set the version too): the case
    // starts without the value and puts back what it found.
    toolstest::SavedValue found(key, "QEVVersion");
    ASSERT_TRUE(found.Ok() && found.Set(nullptr));
    EXPECT_EQ(ReadInstalledVersion(), 0u);
    const DWORD version = 5000;
    {
        RegMark mark(key, KEY_WOW64_32KEY, "QEVVersion", REG_DWORD, &version, sizeof(version));
        ASSERT_TRUE(mark.Ok());
        EXPECT_EQ(ReadInstalledVersion(), 5000u);
    }
    EXPECT_EQ(ReadInstalledVersion(), 0u);
    {
        // Not a DWORD: as if missing.
        RegMark text(key, KEY_WOW64_32KEY, "QEVVersion", REG_SZ, "5000", 5);
        ASSERT_TRUE(text.Ok());
        EXPECT_EQ(ReadInstalledVersion(), 0u);
    }
    {
        RegMark binary(key, KEY_WOW64_32KEY, "QEVVersion", REG_BINARY, &version, sizeof(version));
        ASSERT_TRUE(binary.Ok());
        EXPECT_EQ(ReadInstalledVersion(), 0u);
    }
    if (kIs64) {
        // The 64-bit view is not where the launcher looks.
        RegMark native(key, KEY_WOW64_64KEY, "QEVVersion", REG_DWORD, &version, sizeof(version));
        ASSERT_TRUE(native.Ok());
        EXPECT_EQ(ReadInstalledVersion(), 0u);
    }
}

// ---- The manager edition ----

std::vector<REGSAM> g_asked;

// An ordinary user's registry: every open that asks for more than reading
// is refused.
LONG WINAPI ReadOnlyOpen(HKEY root, LPCSTR subkey, DWORD options, REGSAM access, PHKEY key) {
    g_asked.push_back(access);
    if ((access & ~(KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY)) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    return RegOpenKeyExA(root, subkey, options, access, key);
}

TEST(LauncherSystem, ManagerEditionByEachMarker) {
    const char* run = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    const char* uninstall_id =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{739FC86A-39E0-4ECD-A9CC-2801AFC2533D}";
    const char* uninstall_name = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\UnInstall\\QEVeBank(Man)";
    ASSERT_FALSE(IsManagerEditionInstalled());
    const struct {
        const char* label;
        const char* key;
        const char* value;  // null: the key itself
    } rows[] = {
        {"Run value", run, "DVReg_rvlt(man)"},
        {"uninstall key by id", uninstall_id, nullptr},
        {"uninstall key by name", uninstall_name, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        {
            RegMark mark(row.key, KEY_WOW64_32KEY, row.value, REG_SZ, "C:\\x.exe", 9);
            ASSERT_TRUE(mark.Ok());
            EXPECT_TRUE(IsManagerEditionInstalled());
            // Read access suffices: found where only reading is allowed.
            g_asked.clear();
            SetRegistryOpenForTests(ReadOnlyOpen);
            EXPECT_TRUE(IsManagerEditionInstalled());
            SetRegistryOpenForTests(nullptr);
            ASSERT_FALSE(g_asked.empty());
            for (REGSAM access : g_asked) {
                EXPECT_EQ(access, static_cast<REGSAM>(KEY_READ | KEY_WOW64_32KEY));
            }
        }
        EXPECT_FALSE(IsManagerEditionInstalled());
        if (kIs64) {
            RegMark native(row.key, KEY_WOW64_64KEY, row.value, REG_SZ, "C:\\x.exe", 9);
            ASSERT_TRUE(native.Ok());
            EXPECT_FALSE(IsManagerEditionInstalled());
        }
    }
    // Another Run value is not the marker.
    RegMark other(run, KEY_WOW64_32KEY, "DVReg_rvlt", REG_SZ, "C:\\x.exe", 9);
    ASSERT_TRUE(other.Ok());
    EXPECT_FALSE(IsManagerEditionInstalled());
}

// ---- Temporary names ----

std::string TempFolder() {
    char path[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, path);
    return path;
}

// The folder part of a path, with its backslash, in its long form.
std::string FolderOf(const std::string& path) {
    char folder[MAX_PATH] = {};
    const std::string part = path.substr(0, path.find_last_of('\\') + 1);
    GetLongPathNameA(part.c_str(), folder, MAX_PATH);
    return folder;
}

// The run folder's DACL as the launcher makes it (Wine keeps no DACL of a
// file, so the descriptor is read back where it is made): protected, and
// exactly three entries, each full file access inherited by files and
// folders: the user, SYSTEM and the Administrators group, so that an
// installer elevated into another account, or run as SYSTEM, opens its
// own image; no one else.
TEST(LauncherSystem, RunFolderAdmitsTheUserSystemAndAdministrators) {
    PSECURITY_DESCRIPTOR descriptor = RunFolderDescriptor();
    ASSERT_NE(descriptor, nullptr);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);
    std::vector<std::string> entries;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        char* sid = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidA(&ace->SidStart, &sid));
        char line[160];
        snprintf(line, sizeof line, "type %u flags 0x%02x mask 0x%08lx %s", ace->Header.AceType, ace->Header.AceFlags,
                 static_cast<unsigned long>(ace->Mask), sid);
        entries.push_back(line);
        LocalFree(sid);
    }
    LocalFree(descriptor);

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE buffer[256];
    DWORD size = sizeof(buffer);
    char* user = nullptr;
    const bool known = GetTokenInformation(token, TokenUser, buffer, size, &size) &&
                       ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &user);
    CloseHandle(token);
    ASSERT_TRUE(known);
    const std::string allowed = "type 0 flags 0x03 mask 0x001f01ff ";
    const std::vector<std::string> expected = {allowed + user, allowed + "S-1-5-18", allowed + "S-1-5-32-544"};
    LocalFree(user);
    EXPECT_EQ(entries, expected);
}

TEST(LauncherSystem, TempNameCodesAndFiles) {
    char out[MAX_PATH + 16];
    EXPECT_EQ(MakeTempFileName(nullptr, "QEV_DV_Setup", ".exe"), kTempBadArguments);
    EXPECT_EQ(MakeTempFileName(out, nullptr, ".exe"), kTempBadArguments);
    EXPECT_EQ(MakeTempFileName(out, "QE", ".exe"), kTempBadArguments);

    ASSERT_EQ(MakeTempFileName(out, "QEV_DV_Setup", ".exe"), 0);
    std::string name = out;
    ASSERT_GT(name.size(), 4u);
    EXPECT_EQ(name.substr(name.size() - 4), ".exe");
    // The unique name made (and created empty) by GetTempFileNameA, in the
    // temporary folder; the name with the extension is not made.
    const std::string made = name.substr(0, name.size() - 4);
    EXPECT_TRUE(wintest::FileExists(made));
    EXPECT_FALSE(wintest::FileExists(name));
    EXPECT_TRUE(standin::SamePath(FolderOf(made), TempFolder())) << made;
    EXPECT_EQ(made.substr(made.find_last_of('\\') + 1, 3), "QEV");
    DeleteFileA(made.c_str());

    // Without an extension the name is the made file itself.
    ASSERT_EQ(MakeTempFileName(out, "QEV_DV_Upgrade", nullptr), 0);
    EXPECT_TRUE(wintest::FileExists(out));
    DeleteFileA(out);
}

TEST(LauncherSystem, TempNameFallsBackToTheWindowsTemp) {
    char windows[MAX_PATH] = {};
    ASSERT_GT(GetWindowsDirectoryA(windows, MAX_PATH), 0u);
    const std::string windows_temp = std::string(windows) + "\\TEMP\\";
    // A prefix without the folder gets it for the case (and loses it after).
    const std::string folder = windows_temp.substr(0, windows_temp.size() - 1);
    const bool made_folder = !wintest::FileExists(folder) && CreateDirectoryA(folder.c_str(), nullptr);
    ASSERT_TRUE(wintest::FileExists(folder)) << "no " << windows_temp << " in this prefix";
    char saved_tmp[MAX_PATH] = {}, saved_temp[MAX_PATH] = {};
    GetEnvironmentVariableA("TMP", saved_tmp, MAX_PATH);
    GetEnvironmentVariableA("TEMP", saved_temp, MAX_PATH);
    const std::string missing = wintest::TempPath("no_such_folder");
    SetEnvironmentVariableA("TMP", missing.c_str());
    SetEnvironmentVariableA("TEMP", missing.c_str());
    char out[MAX_PATH + 16];
    const int rc = MakeTempFileName(out, "QEV_DV_Setup", ".exe");
    SetEnvironmentVariableA("TMP", saved_tmp[0] != 0 ? saved_tmp : nullptr);
    SetEnvironmentVariableA("TEMP", saved_temp[0] != 0 ? saved_temp : nullptr);
    ASSERT_EQ(rc, 0);
    std::string made(out);
    made.resize(made.size() - 4);
    EXPECT_TRUE(standin::SamePath(FolderOf(made), windows_temp)) << made;
    EXPECT_TRUE(wintest::FileExists(made));
    DeleteFileA(made.c_str());
    DeleteFileA(out);
    if (made_folder) RemoveDirectoryA(folder.c_str());
}

// ---- The installer's start ----

class RunInstaller : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = wintest::TempPath("installer.log");
        DeleteFileA(m_log.c_str());
        SetEnvironmentVariableA("II_STANDIN_LOG", m_log.c_str());
        SetEnvironmentVariableA("II_STANDIN_SLEEP_MS", nullptr);
        // A temporary name as the worker makes it, the recorder in its place.
        char out[MAX_PATH + 16];
        ASSERT_EQ(MakeTempFileName(out, "QEV_DV_Setup", ".exe"), 0);
        m_exe = out;
        m_made = m_exe.substr(0, m_exe.size() - 4);
        ASSERT_TRUE(standin::Place(m_exe));
    }
    void TearDown() override {
        SetEnvironmentVariableA("II_STANDIN_SLEEP_MS", nullptr);
        DeleteFileA(m_exe.c_str());
        DeleteFileA(m_made.c_str());
        DeleteFileA(m_log.c_str());
    }
    // The installer opened as the worker holds it: reading shared, no
    // writer and no delete.
    HANDLE Lock() {
        return CreateFileA(m_exe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    bool Writable() {
        HANDLE h = CreateFileA(m_exe.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return false;
        }
        CloseHandle(h);
        return true;
    }
    std::string m_log, m_exe, m_made;
};

TEST_F(RunInstaller, ExactlyTheFileAndSlashS) {
    SetEnvironmentVariableA("II_STANDIN_SLEEP_MS", "500");
    HANDLE lock = Lock();
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    ASSERT_FALSE(Writable());
    EXPECT_TRUE(RunAndWait(m_exe.c_str(), "/s", SW_SHOWNORMAL, true, lock));
    // The lock is given up once the process has started.
    EXPECT_TRUE(Writable());
    const std::vector<standin::Start> starts = standin::ReadLog(m_log);
    ASSERT_EQ(starts.size(), 1u);
    std::string program, rest;
    standin::SplitCommand(starts[0].cmd, &program, &rest);
    EXPECT_TRUE(standin::SamePath(program, m_exe)) << starts[0].cmd;
    EXPECT_EQ(rest, "/s") << starts[0].cmd;
    // Waited for: the process has ended (its sleep included).
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, starts[0].pid);
    if (process != nullptr) {
        EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(process);
    }
}

TEST_F(RunInstaller, WithoutWaitingOrParameters) {
    SetEnvironmentVariableA("II_STANDIN_SLEEP_MS", "60000");
    EXPECT_TRUE(RunAndWait(m_exe.c_str(), nullptr, SW_SHOWNORMAL, false));
    const std::vector<std::string> lines = wintest::WaitForLines(m_log, 1, 60000);
    ASSERT_EQ(lines.size(), 1u);
    const std::vector<standin::Start> starts = standin::ReadLog(m_log);
    ASSERT_EQ(starts.size(), 1u);
    std::string program, rest;
    standin::SplitCommand(starts[0].cmd, &program, &rest);
    EXPECT_EQ(rest, "") << starts[0].cmd;
    // Still in its sleep: not waited for.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, starts[0].pid);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 20000);
    CloseHandle(process);
}

TEST_F(RunInstaller, MissingFileFailsAndStillGivesUpTheLock) {
    HANDLE lock = Lock();
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    const std::string missing = m_exe + ".missing.exe";
    EXPECT_FALSE(RunAndWait(missing.c_str(), "/s", SW_SHOWNORMAL, true, lock));
    EXPECT_TRUE(Writable());
    EXPECT_FALSE(RunAndWait(nullptr, "/s", SW_SHOWNORMAL, true));
    EXPECT_FALSE(wintest::FileExists(m_log));
}

// ---- The description key and the host ----

TEST(LauncherSystem, DescriptionKeySetting) {
    const uint8_t bytes[21] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba,
                               0x98, 0x76, 0x54, 0x32, 0x10, 0xf0, 0xe1, 0xd2, 0xc3, 0x00};
    const uint32_t set[5] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0xf0e1d2c3};
    const struct {
        const char* label;
        DWORD type;
        DWORD size;  // 0: no value
        REGSAM view;
        bool taken;
        bool traced;
    } rows[] = {
        {"no value", REG_BINARY, 0, KEY_WOW64_32KEY, false, false},
        {"20 bytes", REG_BINARY, 20, KEY_WOW64_32KEY, true, false},
        {"19 bytes", REG_BINARY, 19, KEY_WOW64_32KEY, false, true},
        {"21 bytes", REG_BINARY, 21, KEY_WOW64_32KEY, false, true},
        {"20 bytes, not binary", REG_SZ, 20, KEY_WOW64_32KEY, false, true},
        {"20 bytes in the 64-bit view", REG_BINARY, kIs64 ? 20u : 0u, KEY_WOW64_64KEY, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        RegMark mark(LAUNCHER_REGISTRY_KEY, row.view, row.size != 0 ? LAUNCHER_KEY_VALUE : nullptr, row.type, bytes,
                     row.size);
        ASSERT_TRUE(mark.Ok());
        uint32_t words[5] = {};
        g_texts.clear();
        SetDebugTextSink(Capture);
        ReadDescriptionKey(words);
        SetDebugTextSink(nullptr);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(words[i], row.taken ? set[i] : kDefaultDescriptionKey[i]) << i;
        }
        ASSERT_EQ(g_texts.size(), row.traced ? 1u : 0u);
        if (row.traced) {
            // Which value was passed over, never its bytes.
            EXPECT_NE(g_texts[0].find(LAUNCHER_KEY_VALUE), std::string::npos) << g_texts[0];
            EXPECT_EQ(g_texts[0].find("0123"), std::string::npos) << g_texts[0];
        }
    }
}

TEST(LauncherSystem, UpdateHostFromTheBankHostSetting) {
    const struct {
        const char* value;  // null: none
        const char* host;
        bool plain;
    } rows[] = {
        {nullptr, kDefaultBankWebHost, true},
        {"", kDefaultBankWebHost, true},
        {"127.0.0.1:8443", "127.0.0.1:8443", true},
        {"bank.test", "bank.test", true},
        {"https://bank.test", "https://bank.test", false},
        {"bank.test/perbank", "bank.test/perbank", false},
        {"user@bank.test", "user@bank.test", false},
        {"bank test", "bank test", false},
    };
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, BANK_PAGE_REGISTRY_KEY, 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    char old[1024] = {};
    DWORD size = sizeof(old) - 1;
    const bool had = RegQueryValueExA(key, BANK_PAGE_HOST_VALUE, nullptr, nullptr, reinterpret_cast<BYTE*>(old),
                                      &size) == ERROR_SUCCESS;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value != nullptr ? row.value : "(none)");
        if (row.value == nullptr) {
            RegDeleteValueA(key, BANK_PAGE_HOST_VALUE);
        } else {
            ASSERT_EQ(RegSetValueExA(key, BANK_PAGE_HOST_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(row.value),
                                     static_cast<DWORD>(strlen(row.value) + 1)),
                      ERROR_SUCCESS);
        }
        bool plain = !row.plain;
        EXPECT_EQ(UpdateHost(&plain), row.host);
        EXPECT_EQ(plain, row.plain);
    }
    if (had) {
        RegSetValueExA(key, BANK_PAGE_HOST_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(old),
                       static_cast<DWORD>(strlen(old) + 1));
    } else {
        RegDeleteValueA(key, BANK_PAGE_HOST_VALUE);
    }
    RegCloseKey(key);
}

}  // namespace
