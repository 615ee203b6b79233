// The provider's configuration record and its provider lock, called
// directly (the library's objects linked into the test): the registry
// values and their views, the lock's hold count, a lock abandoned by a
// thread that ended while holding it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <string>

#include "ii/csp/csp_config.h"

namespace {

using csp::CspConfig;

// Writes or deletes a value under HKLM subkey in the view given.
bool SetValue(const char* subkey, REGSAM view, const char* name, DWORD type, const void* data, DWORD len) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    bool ok = RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), len) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

void DeleteValue(const char* subkey, REGSAM view, const char* name) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, KEY_SET_VALUE | view, &key) == ERROR_SUCCESS) {
        RegDeleteValueA(key, name);
        RegCloseKey(key);
    }
}

TEST(CspConfigWine, AccessMaskCarriesTheViewOnA64BitSystem) {
    // Our prefix is a 64-bit one, whatever this program's bitness.
    EXPECT_EQ(csp::CspAccessMask(true, true), static_cast<REGSAM>(0xF013F));
    EXPECT_EQ(csp::CspAccessMask(false, true), static_cast<REGSAM>(0x20119));
    EXPECT_EQ(csp::CspAccessMask(true, false), static_cast<REGSAM>(0xF023F));
    EXPECT_EQ(csp::CspAccessMask(false, false), static_cast<REGSAM>(0x20219));
}

TEST(CspConfigWine, TheBankValueIsReadFromThe32BitViewOnly) {
    const char* bank = CSP_CONFIG_BANK_KEY;
    DeleteValue(bank, KEY_WOW64_64KEY, "VTM");
    DeleteValue(bank, KEY_WOW64_32KEY, "VTM");
    CspConfig c;
    csp::CspReadConfig(&c);
    EXPECT_EQ(c.vtm, 0u);
    EXPECT_EQ(c.min_pin_len, 6u);
    EXPECT_EQ(c.max_pin_len, 20u);

    DWORD v = 0x5A17;
    ASSERT_TRUE(SetValue(bank, KEY_WOW64_32KEY, "VTM", REG_DWORD, &v, sizeof v));
    csp::CspReadConfig(&c);
    EXPECT_EQ(c.vtm, 0x5A17u);
    DeleteValue(bank, KEY_WOW64_32KEY, "VTM");

    // Written in the 64-bit view only, it is not the bank's value.
    ASSERT_TRUE(SetValue(bank, KEY_WOW64_64KEY, "VTM", REG_DWORD, &v, sizeof v));
    csp::CspReadConfig(&c);
    EXPECT_EQ(c.vtm, 0u);
    DeleteValue(bank, KEY_WOW64_64KEY, "VTM");
    // A value of the wrong type is no value.
    ASSERT_TRUE(SetValue(bank, KEY_WOW64_32KEY, "VTM", REG_SZ, "7", 2));
    csp::CspReadConfig(&c);
    EXPECT_EQ(c.vtm, 0u);
    DeleteValue(bank, KEY_WOW64_32KEY, "VTM");
}

TEST(CspConfigWine, TheLogPathIsCutAndAlwaysTerminated) {
    const char* key = CSP_CONFIG_KEY;
    struct Row {
        size_t stored;   // bytes stored, no terminator among them
        size_t expect;   // characters read
    } const rows[] = {{10, 10}, {99, 99}, {100, 99}, {101, 0}, {400, 0}};
    for (const Row& r : rows) {
        std::string text(r.stored, 'p');
        ASSERT_TRUE(SetValue(key, 0, "LogPath", REG_SZ, text.data(), static_cast<DWORD>(text.size())));
        CspConfig c;
        memset(&c, 0x41, sizeof c);
        csp::CspReadConfig(&c);
        EXPECT_EQ(strnlen(c.log_path, sizeof c.log_path), r.expect) << r.stored;
    }
    DeleteValue(key, 0, "LogPath");
    CspConfig c;
    csp::CspReadConfig(&c);
    EXPECT_STREQ(c.log_path, "");
}

DWORD WINAPI TakeAndEnd(void*) {
    return csp::CspLock();  // and ends still holding it
}

TEST(CspConfigWine, TheLockCountsHoldsAndSurvivesItsAbandonment) {
    ASSERT_EQ(csp::CspModuleAttach(), 0u);
    ASSERT_EQ(csp::CspModuleAttach(), 0u);  // a second attach keeps the lock
    EXPECT_EQ(csp::CspLockHolds(), 0u);
    // Nothing to give back: the count stays at 0.
    csp::CspUnlock();
    EXPECT_EQ(csp::CspLockHolds(), 0u);
    ASSERT_EQ(csp::CspLock(), 0u);
    ASSERT_EQ(csp::CspLock(), 0u);  // recursive per thread
    EXPECT_EQ(csp::CspLockHolds(), 2u);
    csp::CspUnlock();
    csp::CspUnlock();
    csp::CspUnlock();  // one more than taken
    EXPECT_EQ(csp::CspLockHolds(), 0u);

    // A thread ends holding the lock: the next taker gets it all the same.
    HANDLE t = CreateThread(nullptr, 0, TakeAndEnd, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(csp::CspLockHolds(), 1u);
    ASSERT_EQ(csp::CspLock(), 0u);
    EXPECT_EQ(csp::CspLockHolds(), 1u);
    // The last error a caller set survives the release.
    SetLastError(0x8009000A);
    csp::CspUnlock();
    EXPECT_EQ(GetLastError(), 0x8009000Au);
    EXPECT_EQ(csp::CspLockHolds(), 0u);
    csp::CspModuleDetach();
    EXPECT_NE(csp::CspLock(), 0u);  // no lock after the unload
}

}  // namespace
