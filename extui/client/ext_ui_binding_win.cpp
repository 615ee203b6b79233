/*
 * Finds the dialog library beside the module that holds this code, loads it by full path, and asks
 * its GetExtUIFunList for a version-stamped function table, keeping it only when all ten entries
 * are set. The table is published in g_table and marked by g_bindState reaching 3. Readers check
 * that state with an atomic read, and binding runs under an exclusive lock, so two first callers
 * load the library once. A failed bind frees the library and leaves the state at 0, so each later
 * call tries again. ExtUiMessageBox binds on demand before calling the messageBox entry.
 */
#include "extui/client/ext_ui_binding.h"

#include <string.h>
#include <wchar.h>

#include "libs/oslayer/slot_trace.h"

namespace ii_slot {
namespace {

#ifdef _WIN64
const wchar_t kExtUiFileName[] = L"Fennow_64.dll";
#else
const wchar_t kExtUiFileName[] = L"Fennow.dll";
#endif

const uint32_t kUnavailable = 1114;

SRWLOCK g_bindLock = SRWLOCK_INIT;
ExtUiFunctionTable g_table;
volatile LONG g_bindState = 0;  // 3 once g_table is complete

bool TableComplete(const ExtUiFunctionTable& t) {
    return t.notSupported != nullptr && t.selectKey != nullptr && t.getPin != nullptr && t.changePin != nullptr &&
           t.changePinFirstUse != nullptr && t.messageBox != nullptr && t.signConfirm != nullptr &&
           t.checkInfo != nullptr && t.noOp8 != nullptr && t.noOp9 != nullptr;
}

}  // namespace

bool ExtUiLibraryPath(wchar_t* out, size_t capacity) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&BindExtUiLibrary), &self)) {
        return false;
    }
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(self, path, MAX_PATH + 1);
    // When n equals MAX_PATH + 1, the name was cut off.
    if (n == 0 || n > MAX_PATH) return false;  // failed or truncated
    path[n] = 0;
    wchar_t* slash = wcsrchr(path, L'\\');
    wchar_t* fwd = wcsrchr(path, L'/');
    // The later of the two separators wins, so "C:\ctl\x.dll" keeps "C:\ctl\" and gets the
    // library's file name appended.
    if (fwd != nullptr && (slash == nullptr || fwd > slash)) slash = fwd;
    if (slash == nullptr) return false;  // never a bare name
    slash[1] = 0;
    const size_t dirLen = wcslen(path);
    const size_t nameLen = wcslen(kExtUiFileName);
    // The extra 1 is room for the terminator.
    if (dirLen + nameLen + 1 > capacity) return false;
    memcpy(out, path, dirLen * sizeof(wchar_t));
    memcpy(out + dirLen, kExtUiFileName, (nameLen + 1) * sizeof(wchar_t));
    return true;
}

uint32_t BindExtUiLibrary() {
    // A compare-exchange of 0 with 0 is only an atomic read of the state.
    if (InterlockedCompareExchange(&g_bindState, 0, 0) == 3) return 0;
    AcquireSRWLockExclusive(&g_bindLock);
    uint32_t rc = 0;
    // The state is checked again under the lock, because another thread may have bound the library
    // while this one waited.
    if (g_bindState != 3) {
        rc = kUnavailable;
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
                t.version = kExtUiVersion;
                if (list != nullptr && list(&t) == 0 && TableComplete(t)) {
                    // The table is copied before the state becomes 3, so a reader that sees 3 in
                    // BoundExtUiTable finds it whole.
                    g_table = t;
                    InterlockedExchange(&g_bindState, 3);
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

uint32_t ExtUiMessageBox(HWND owner, const wchar_t* text, size_t length, uint8_t language, uint32_t style) {
    // 87 comes back before any load is tried, so a bad argument never binds the library.
    if (text == nullptr || length == 0 || length > 512) return 87;
    const uint32_t rc = BindExtUiLibrary();
    if (rc != 0) return rc;
    MsgBoxParam p;
    memset(&p, 0, sizeof p);
    memcpy(p.text, text, length * sizeof(wchar_t));
    p.language = language;
    p.owner = owner;
    p.style = style;
    p.m_phWnd = nullptr;
    // The library's own result, the chosen button, goes back unchanged.
    return g_table.messageBox(&p);
}

}  // namespace ii_slot
