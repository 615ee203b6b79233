/*
 * Loads the external dialog library from this module's folder once, keeps its function table, and
 * runs PIN verification, PIN change and plain PIN entry by giving the shared entry routines a set
 * of hooks: a random source, the dialog prompt, rule messages, the card call and the error box.
 * Each public call loads the library before any dialog, and the table is read only after the bind
 * state reaches 3. Message texts come from a table indexed by language.
 */
#include "ii/slot/pin_dialog.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "extui/pin_transfer.h"
#include "ii/slot/pin_entry.h"
#include "ii/slot/pin_notice.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/slot_trace.h"
#include "ii/slot/wiped.h"

namespace ii_slot {
namespace {

#ifdef _WIN64
const wchar_t kExtUiFileName[] = L"Fennow_64.dll";
#else
const wchar_t kExtUiFileName[] = L"Fennow.dll";
#endif

SRWLOCK g_bindLock = SRWLOCK_INIT;
ExtUiFunctionTable g_table;
// Becomes 3 only after g_table is copied, so a reader that sees 3 finds the whole table.
volatile LONG g_bindState = 0;  // 3 once g_table is complete

// All ten entries must be present; a partly filled table is refused and the library unloaded.
bool TableComplete(const ExtUiFunctionTable& t) {
    return t.notSupported != nullptr && t.selectKey != nullptr && t.getPin != nullptr && t.changePin != nullptr &&
           t.changePinFirstUse != nullptr && t.messageBox != nullptr && t.signConfirm != nullptr &&
           t.checkInfo != nullptr && t.noOp8 != nullptr && t.noOp9 != nullptr;
}

// Texts of the messages the PIN entry shows, per language (0 Simplified
// Chinese, 1 English, 2 Traditional Chinese).
const wchar_t* EntryMessage(uint32_t id, uint8_t language) {
    struct Text {
        uint32_t id;
        const wchar_t* text[3];
    };
    static const Text kTexts[] = {
        {1, {L"QEV银行Velmo提示", L"QEV USB-Key Tips", L"QEV銀行Velmo提示"}},
        {2, {L"密码已经锁死!", L"Pin has been locked!", L"密碼已經鎖死!"}},
        {4, {L"密码长度应为%d-%d个字符!", L"Pin length-error(%d-%d characters)!", L"密碼長度應為%d-%d個字符!"}},
        {5,
         {L"密码应由字母和其它可见字符组合而成!", L"Pin must be composed of letters and other visable character!",
          L"密碼應由字母和其它可見字符組合而成!"}},
        {6, {L"密码过于简单,请重新输入!", L"The pin strength is too weak, please retype!", L"密碼過于簡單,請重新輸入!"}},
        {3,
         {L"由于累计错误%d次，为保护密码，请在Velmo上按键确认",
          L"Due to the accumulated error %d times, in order to protect the pin, please confirm on the USB-Key",
          L"由於累計錯誤%d次，為保護密碼，請在Velmo上按鍵確認"}},
        {7, {L"Velmo密码错误，您还有%d次机会!", L"Pin error! Retry number:%d", L"Velmo密碼錯誤，您還有%d次機會!"}},
        {10, {L"请按Velmo确认键后继续", L"Please confirm on the USB-Key", L"請按Velmo確認鍵后繼續"}},
        {11, {L"修改Velmo密码，请按键确认", L"Change user pin, please confirm on the USB-Key", L"修改Velmo密碼，請按鍵確認"}},
        {12, {L"初始化Velmo，请按键确认", L"Initialize DERIdo, please confirm on the USB-Key", L"初始化Velmo，請按鍵確認"}},
        {13, {L"删除证书，请按键确认", L"Delete the certificate, please confirm on the USB-Key", L"刪除證書，請按鍵確認"}},
    };
    // Languages outside the table fall back to English, and an unknown id gives an empty text.
    if (language > 2) language = 1;
    for (const Text& t : kTexts) {
        if (t.id == id) return t.text[language];
    }
    return L"";
}

// Shows the dialog library's message box over the active window and returns the box's own result.
uint32_t ShowBox(const wchar_t* text, uint32_t style) {
    MsgBoxParam p;
    memset(&p, 0, sizeof p);
    wcsncpy(p.text, text, 512);
    // Dialog parameters take the language one above the table index that EntryMessage uses.
    p.language = static_cast<uint8_t>(GetDefaultLanguage() + 1);
    p.owner = GetActiveWindow();
    p.style = style;
    p.m_phWnd = nullptr;
    return g_table.messageBox(&p);
}

struct EntryContext {
    uint32_t slot;
};

bool CallerRandom(void*, uint8_t out[8]) { return MakeRandomNonZeroBytes(out); }

// Hands the caller's random to the dialog and gives back the dialog's random and the encrypted
// PIN; the parameter block is wiped before returning because it carried both randoms.
uint32_t AskPin(void*, const uint8_t callerRandom[8], uint8_t dialogRandom[8], uint8_t* enc, uint8_t* encLen) {
    PinDlgParam p;
    memset(&p, 0, sizeof p);
    p.language = static_cast<uint8_t>(GetDefaultLanguage() + 1);
    p.pinKind = 4;
    p.flag = 0;
    p.owner = GetActiveWindow();
    p.m_phWnd = nullptr;
    memcpy(p.callerRandom, callerRandom, 8);
    const uint32_t rc = g_table.getPin(&p, enc, encLen);
    memcpy(dialogRandom, p.dialogRandom, 8);
    Wipe(&p, sizeof p);
    return rc;
}

// Only the length message has placeholders, filled with the entry rules' minimum and maximum.
void ShowRuleMessage(void*, uint32_t id) {
    wchar_t text[513] = {};
    if (id == kPinMsgLength) {
        swprintf(text, 512, EntryMessage(id, GetDefaultLanguage()), static_cast<int>(kPinEntryMinLen),
                 static_cast<int>(kPinEntryMaxLen));
    } else {
        wcsncpy(text, EntryMessage(id, GetDefaultLanguage()), 512);
    }
    ShowBox(text, MB_ICONEXCLAMATION);  // 48
}

// The change variant of AskPin: the same randoms, with the old and new PINs coming back encrypted.
uint32_t AskPins(void*, const uint8_t callerRandom[8], uint8_t dialogRandom[8], uint8_t* encOld, uint8_t* encOldLen,
                 uint8_t* encNew, uint8_t* encNewLen) {
    PinDlgParam p;
    memset(&p, 0, sizeof p);
    p.language = static_cast<uint8_t>(GetDefaultLanguage() + 1);
    p.pinKind = 4;
    p.flag = 0;
    p.owner = GetActiveWindow();
    p.m_phWnd = nullptr;
    memcpy(p.callerRandom, callerRandom, 8);
    const uint32_t rc = g_table.changePin(&p, encOld, encOldLen, encNew, encNewLen);
    memcpy(dialogRandom, p.dialogRandom, 8);
    Wipe(&p, sizeof p);
    return rc;
}

uint32_t ChangeOnCard(void* ctx, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin, uint32_t newLen) {
    return SlotChangePin(static_cast<EntryContext*>(ctx)->slot, 1, oldPin, oldLen, newPin, newLen);
}

uint32_t VerifyOnCard(void* ctx, const uint8_t* pin, uint32_t len) {
    return SlotVerifyPin(static_cast<EntryContext*>(ctx)->slot, 1, pin, len);
}

// A blocked PIN shows a stop box and returns 1; a wrong PIN shows the remaining tries with Retry
// and Cancel and returns the button pressed; any other failure returns 1 without a box.
uint32_t ShowPinError(void*, uint32_t status) {
    uint32_t tries = 0;
    switch (ClassifyPinFailure(status, &tries)) {
    case PinFailure::kBlocked:
        ShowBox(EntryMessage(kPinMsgLocked, GetDefaultLanguage()), MB_ICONHAND);  // 16
        return 1;
    case PinFailure::kWrong: {
        wchar_t text[513] = {};
        swprintf(text, 512, EntryMessage(kPinMsgRetry, GetDefaultLanguage()), static_cast<int>(tries));
        return ShowBox(text, MB_RETRYCANCEL | MB_ICONEXCLAMATION);  // 37: IDRETRY is 4
    }
    default:
        return 1;
    }
}

}  // namespace

// Uses the folder of the module that contains LoadExtUiLibrary, accepting either slash. False when
// the path cannot be read, is truncated or has no folder, or when folder, name and NUL exceed
// capacity.
bool ExtUiLibraryPath(wchar_t* out, size_t capacity) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&LoadExtUiLibrary), &self)) {
        return false;
    }
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(self, path, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return false;  // failed or truncated
    path[n] = 0;
    wchar_t* slash = wcsrchr(path, L'\\');
    wchar_t* fwd = wcsrchr(path, L'/');
    if (fwd != nullptr && (slash == nullptr || fwd > slash)) slash = fwd;
    if (slash == nullptr) return false;  // never a bare name
    slash[1] = 0;
    const size_t dirLen = wcslen(path);
    const size_t nameLen = wcslen(kExtUiFileName);
    if (dirLen + nameLen + 1 > capacity) return false;
    memcpy(out, path, dirLen * sizeof(wchar_t));
    memcpy(out + dirLen, kExtUiFileName, (nameLen + 1) * sizeof(wchar_t));
    return true;
}

// A quick interlocked read serves the bound case; otherwise the exclusive lock lets one thread
// bind while the others wait and then see state 3. On failure the library is freed,
// kPinUiUnavailable is returned and the next call tries again; on success the library stays
// loaded.
uint32_t LoadExtUiLibrary() {
    if (InterlockedCompareExchange(&g_bindState, 0, 0) == 3) return 0;
    AcquireSRWLockExclusive(&g_bindLock);
    uint32_t rc = 0;
    if (g_bindState != 3) {
        rc = kPinUiUnavailable;
        wchar_t path[MAX_PATH + 32];
        if (ExtUiLibraryPath(path, sizeof path / sizeof path[0])) {
            // The full path alone: no search of the default path, and the
            // library's own dependencies from its folder.
            HMODULE lib = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            if (lib != nullptr) {
                PFN_GetExtUIFunList list =
                    reinterpret_cast<PFN_GetExtUIFunList>(reinterpret_cast<void*>(GetProcAddress(lib, "GetExtUIFunList")));
                ExtUiFunctionTable t;
                memset(&t, 0, sizeof t);
                // The version is set before the call so the library fills the table for that
                // version.
                t.version = kExtUiVersion;
                if (list != nullptr && list(&t) == 0 && TableComplete(t)) {
                    g_table = t;
                    InterlockedExchange(&g_bindState, 3);
                    InstallCardWaitNotice();
                    rc = 0;
                } else {
                    FreeLibrary(lib);
                }
            }
        }
        if (rc != 0) SLOT_TRACE("dialog library unavailable: %u", rc);
    }
    ReleaseSRWLockExclusive(&g_bindLock);
    return rc;
}

const ExtUiFunctionTable* BoundExtUiTable() {
    return InterlockedCompareExchange(&g_bindState, 0, 0) == 3 ? &g_table : nullptr;
}

uint8_t GetDefaultLanguage() { return LanguageFromLangId(GetSystemDefaultLangID()); }

// Slots outside 1..12 return 4 before the library is loaded.
uint32_t VerifyUserPinWithDialog(uint32_t slot) {
    if (slot == 0 || slot > 12) return 4;
    const uint32_t rc = LoadExtUiLibrary();
    if (rc != 0) return rc;
    EntryContext ctx{slot};
    const PinEntryHooks hooks{&ctx, CallerRandom, AskPin, ShowRuleMessage, VerifyOnCard, ShowPinError};
    return VerifyPinThroughDialog(hooks);
}

const wchar_t* GetMessageText(uint32_t id, uint8_t language) { return EntryMessage(id, language); }

uint32_t ChangeUserPinWithDialog(uint32_t slot) {
    if (slot == 0 || slot > 12) return 4;
    const uint32_t rc = LoadExtUiLibrary();
    if (rc != 0) return rc;
    EntryContext ctx{slot};
    const PinChangeHooks hooks{&ctx, CallerRandom, AskPins, ShowRuleMessage, ChangeOnCard, ShowPinError};
    return ChangePinThroughDialog(hooks);
}

// Collects the PIN with no card hooks, so nothing is verified on a card; returns 87 for null
// arguments and copies out only on success.
uint32_t GetUserPinWithDialog(uint8_t* pin, uint32_t* len) {
    if (pin == nullptr || len == nullptr) return 87;
    const uint32_t rc = LoadExtUiLibrary();
    if (rc != 0) return rc;
    EntryContext ctx{0};
    const PinEntryHooks hooks{&ctx, CallerRandom, AskPin, ShowRuleMessage, nullptr, nullptr};
    WipedBytes plain(kPinPlainBufBytes);
    uint32_t n = 0;
    const uint32_t got = GetPinThroughDialog(hooks, plain.data(), &n);
    if (got == 0) {
        memcpy(pin, plain.data(), n);  // the rules hold it to 20 bytes
        *len = n;
    }
    return got;
}

}  // namespace ii_slot
