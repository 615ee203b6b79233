// The provider's configuration record and its provider lock, called
// directly (the library's objects linked into the test): the registry
// values and their views, the lock's hold count, a lock abandoned by a
// thread that ended while holding it, and every entry point when the lock
// cannot be had.
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <string>

#include "ii/csp/csp_config.h"
#include "ii/csp/csp_entry.h"
#include "ii/csp/csp_internal.h"
#include "ii/slot/device/dev_lock.h"
#include "ii/slot/device/slot_names.h"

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

struct HeldLock {
    HANDLE taken;
    HANDLE release;
};

// Holds the device lock, through a handle of its own, until told to let go.
DWORD WINAPI HoldDeviceLock(void* param) {
    auto* h = static_cast<HeldLock*>(param);
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, II_DEV_SHARE_MUTEX_FULL_NAME);
    if (m == nullptr || WaitForSingleObject(m, 5000) != WAIT_OBJECT_0) {
        return 1;
    }
    SetEvent(h->taken);
    WaitForSingleObject(h->release, 30000);
    ReleaseMutex(m);
    CloseHandle(m);
    return 0;
}

DWORD WINAPI PollOnce(void*) {
    if (csp::CspLock() != 0) {
        return 1;
    }
    csp::PollSlots();
    csp::CspUnlock();
    return 0;
}

// The polling thread's look at the slots takes the provider lock only: with
// the device lock held elsewhere (another process's PIN dialog, say) it
// still ends at once, so it never holds the process's entries up behind
// that lock.
TEST(CspConfigWine, ThePollingLookTakesNoDeviceLock) {
    ASSERT_EQ(csp::CspModuleAttach(), 0u);
    ASSERT_EQ(OpenDevShareMutex(), 0u);  // as at the library's load
    const uint32_t slots = csp::g_slot_count;
    csp::g_slot_count = 2;
    csp::g_entries[0].slot_id = 1;
    csp::g_entries[1].slot_id = 2;
    HeldLock held = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HANDLE holder = CreateThread(nullptr, 0, HoldDeviceLock, &held, 0, nullptr);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(WaitForSingleObject(held.taken, 5000), WAIT_OBJECT_0);
    HANDLE poll = CreateThread(nullptr, 0, PollOnce, nullptr, 0, nullptr);
    ASSERT_NE(poll, nullptr);
    EXPECT_EQ(WaitForSingleObject(poll, 3000), WAIT_OBJECT_0) << "the look waited for the device lock";
    SetEvent(held.release);
    WaitForSingleObject(poll, 10000);
    WaitForSingleObject(holder, 10000);
    DWORD code = 1;
    GetExitCodeThread(poll, &code);
    EXPECT_EQ(code, 0u);
    for (HANDLE h : {poll, holder, held.taken, held.release}) {
        CloseHandle(h);
    }
    csp::g_slot_count = slots;
    CloseDevShareMutex();
    csp::CspModuleDetach();
}

// Without its provider lock an entry does nothing and fails with NTE_FAIL,
// whatever its arguments (a handle of the no-token entry here, which would
// otherwise be looked up).
TEST(CspConfigWine, EveryEntryFailsWithoutTheLock) {
    csp::CspModuleDetach();
    ASSERT_NE(csp::CspLock(), 0u);
    const HCRYPTPROV prov = (12u << 24) + 1;
    const HCRYPTKEY key = (12u << 24) + 1;
    const HCRYPTHASH hash = (12u << 24) + 1;
    BYTE buf[64] = {};
    DWORD len = sizeof buf;
    HCRYPTPROV new_prov = 0;
    HCRYPTKEY new_key = 0;
    HCRYPTHASH new_hash = 0;
    // Each line is one entry's call; its last error is read right after.
    auto run = [&](const char* name, BOOL ok) {
        DWORD err = GetLastError();
        EXPECT_FALSE(ok) << name;
        EXPECT_EQ(err, static_cast<DWORD>(NTE_FAIL)) << name;
    };
    run("CPAcquireContext", CPAcquireContext(&new_prov, "VT-RSA", 0, nullptr));
    run("CPReleaseContext", CPReleaseContext(prov, 0));
    run("CPGetProvParam", CPGetProvParam(prov, PP_VERSION, buf, &len, 0));
    run("CPSetProvParam", CPSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
    run("CPGenKey", CPGenKey(prov, CALG_RC4, 0, &new_key));
    run("CPDeriveKey", CPDeriveKey(prov, CALG_RC4, hash, 0, &new_key));
    run("CPDestroyKey", CPDestroyKey(prov, key));
    run("CPSetKeyParam", CPSetKeyParam(prov, key, KP_IV, buf, 0));
    len = sizeof buf;
    run("CPGetKeyParam", CPGetKeyParam(prov, key, KP_ALGID, buf, &len, 0));
    len = sizeof buf;
    run("CPExportKey", CPExportKey(prov, key, 0, PUBLICKEYBLOB, 0, buf, &len));
    run("CPImportKey", CPImportKey(prov, buf, 12, 0, 0, &new_key));
    len = 8;
    run("CPEncrypt", CPEncrypt(prov, key, 0, TRUE, 0, buf, &len, sizeof buf));
    len = 8;
    run("CPDecrypt", CPDecrypt(prov, key, 0, TRUE, 0, buf, &len));
    run("CPGenRandom", CPGenRandom(prov, 16, buf));
    run("CPGetUserKey", CPGetUserKey(prov, AT_SIGNATURE, &new_key));
    run("CPCreateHash", CPCreateHash(prov, CALG_SHA1, 0, 0, &new_hash));
    run("CPHashData", CPHashData(prov, hash, buf, 4, 0));
    run("CPHashSessionKey", CPHashSessionKey(prov, hash, key, 0));
    run("CPDestroyHash", CPDestroyHash(prov, hash));
    run("CPSetHashParam", CPSetHashParam(prov, hash, HP_HASHVAL, buf, 0));
    len = sizeof buf;
    run("CPGetHashParam", CPGetHashParam(prov, hash, HP_ALGID, buf, &len, 0));
    len = sizeof buf;
    run("CPSignHash", CPSignHash(prov, hash, AT_SIGNATURE, nullptr, 0, buf, &len));
    run("CPVerifySignature", CPVerifySignature(prov, hash, buf, 64, key, nullptr, 0));
    EXPECT_EQ(new_prov, 0u);
    EXPECT_EQ(new_key, 0u);
    EXPECT_EQ(new_hash, 0u);
}

}  // namespace
