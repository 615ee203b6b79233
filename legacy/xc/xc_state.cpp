// The XC token API's process state: start-up, the XC mutex, the key
// positions' housekeeping and the log.
#include "legacy/xc/xc_state.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "legacy/pklib/pklib_config.h"

namespace {

// Start-up and the last disconnect run under this lock; it lives as long
// as the process and needs no initialisation of its own.
SRWLOCK g_startLock = SRWLOCK_INIT;
// The last start-up text is read without the XC mutex (EX_XC_GetLastError).
SRWLOCK g_textLock = SRWLOCK_INIT;
// Serialises XcLog's reads of the settings and its appends to the log file against InitXcLibrary's
// replacement of the settings.
SRWLOCK g_logLock = SRWLOCK_INIT;

INIT_ONCE g_mutexOnce = INIT_ONCE_STATIC_INIT;

// The once callback stores the handle in Xc().mutex before it reports success, so XcMutex can read
// it after InitOnceExecuteOnce returns. The log it writes takes only g_logLock, never the XC
// mutex.
BOOL CALLBACK CreateXcMutex(PINIT_ONCE, PVOID, PVOID*) {
    // Unnamed, not inherited by child processes, default security: the
    // mutex serialises this process's threads and nothing else.
    HANDLE h = CreateMutexW(nullptr, FALSE, nullptr);
    if (h == nullptr) {
        return FALSE;
    }
    Xc().mutex = h;
    XcLog(1, "XC mutex created");
    return TRUE;
}

// The XC mutex, created at its first use. Null only when the system
// refused to create it (the next use tries again).
HANDLE XcMutex() {
    if (!InitOnceExecuteOnce(&g_mutexOnce, CreateXcMutex, nullptr, nullptr)) {
        return nullptr;
    }
    return Xc().mutex;
}

void SetLastErrorText(const char* text) {
    AcquireSRWLockExclusive(&g_textLock);
    // The "%s" copy is cut at kXcLastErrorSize - 1 characters and always ends with a zero.
    snprintf(Xc().lastErrorText, sizeof(Xc().lastErrorText), "%s", text);
    ReleaseSRWLockExclusive(&g_textLock);
}

bool IsStarted() {
    // The compare-exchange of 0 with 0 is used as an atomic read: it can only write 0 where 0
    // already is, so it never changes the flag.
    return InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&Xc().initialized), 0, 0) != 0;
}

void SetStarted(bool started) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&Xc().initialized), started ? 1 : 0);
}

// The key states and the slot list (Init_csp_pkcs_lib), under the XC mutex.
uint32_t InitCspPkcsLib(CK_FUNCTION_LIST* p11) {
    XcProcess& x = Xc();
    // Each step overwrites the text, so it names the last step reached; after the loop it is
    // XcInitDevice's.
    SetLastErrorText("error in Init_csp_pkcs_lib !");
    SetLastErrorText("error in InitDeviceMan !");
    // Every position is cleared before the slot list is read, so positions beyond the new slot
    // count hold nothing from an earlier start-up.
    for (XcKeyState& k : x.keys) {
        XcFreeSessionKeys(&k);
        XcInitDevice(&k, nullptr);
    }
    CK_SLOT_ID ids[kXcKeyCount];
    // count is in and out: the room of ids (8) on entry, and the slots with a token on return.
    // With more than 8 such slots PKCS#11 answers CKR_BUFFER_TOO_SMALL, and start-up fails.
    CK_ULONG count = kXcKeyCount;
    CK_RV rv = p11->C_GetSlotList(CK_TRUE, ids, &count);
    if (rv != CKR_OK) {
        XcLog(1, "start-up: C_GetSlotList 0x%lx", static_cast<unsigned long>(rv));
        return kXcNotInitialized;
    }
    x.slotCount = static_cast<uint32_t>(count);
    for (CK_ULONG i = 0; i < count && i < kXcKeyCount; ++i) {
        x.keys[i].slotId = ids[i];
        rv = p11->C_GetTokenInfo(ids[i], &x.keys[i].tokenInfo);
        // A token of another format (CKR_TOKEN_NOT_RECOGNIZED) still keeps its position. Any other
        // failure ends start-up.
        if (rv != CKR_OK && rv != CKR_TOKEN_NOT_RECOGNIZED) {
            XcLog(1, "start-up: C_GetTokenInfo(0x%lx) 0x%lx", static_cast<unsigned long>(ids[i]),
                  static_cast<unsigned long>(rv));
            return kXcNotInitialized;
        }
    }
    return 0;
}

// InitXcLibrary: the settings, the module's function list, C_Initialize
// and the key states. Runs under the start-up lock.
uint32_t InitXcLibrary() {
    XcProcess& x = Xc();
    char path[MAX_PATH];
    XcSettings settings;
    // ReadXcSettings runs only when a config path was found, and 0 is its success.
    bool read = GetConfigFilePath(path) && ReadXcSettings(path, &settings) == 0;
    if (!read) {
        // Nothing of an earlier start-up stays either.
        XcDefaultSettings(&settings);
    }
    // The log reads the settings under its own lock.
    AcquireSRWLockExclusive(&g_logLock);
    // The settings are stored even when reading failed, so the log uses the defaults rather than
    // an earlier start-up's settings.
    x.settings = settings;
    ReleaseSRWLockExclusive(&g_logLock);
    if (!read) {
        return kXcNotInitialized;
    }
    XcLog(1, "start-up begins");
    CK_FUNCTION_LIST* p11 = nullptr;
    if (C_GetFunctionList(&p11) != CKR_OK || p11 == nullptr) {
        XcLog(1, "start-up: no function list");
        return kXcNotInitialized;
    }
    x.p11 = p11;
    CK_RV rv = p11->C_Initialize(nullptr);
    // CKR_CRYPTOKI_ALREADY_INITIALIZED counts as success. XcResetIfIdle never finalises the
    // module, so a second start-up meets an initialised module.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        XcLog(1, "start-up: C_Initialize 0x%lx", static_cast<unsigned long>(rv));
        return kXcNotInitialized;
    }
    // The start-up lock is already held here, so this keeps the header's order: the start-up lock,
    // then the XC mutex.
    if (XcLock() != 0) {
        return kXcNotInitialized;
    }
    uint32_t result = InitCspPkcsLib(p11);
    XcUnlock();
    XcLog(1, "start-up ends: %u slots, result %u", x.slotCount, result);
    return result;
}

}  // namespace

XcProcess& Xc() {
    // A function-local static is initialised once, even under concurrent first calls. It is
    // zeroed, then given the default settings.
    static XcProcess state = [] {
        XcProcess s;
        memset(&s, 0, sizeof(s));
        XcDefaultSettings(&s.settings);
        return s;
    }();
    return state;
}

uint32_t XcEnsureStarted() {
    if (IsStarted()) {
        return 0;
    }
    // Double check: the unlocked test is the fast path, and the test under the lock lets only one
    // thread run InitXcLibrary. After a failure the flag stays clear, so the next call tries
    // start-up again.
    AcquireSRWLockExclusive(&g_startLock);
    uint32_t rv = 0;
    if (!IsStarted()) {
        rv = InitXcLibrary();
        if (rv == 0) {
            SetStarted(true);
        }
    }
    ReleaseSRWLockExclusive(&g_startLock);
    return rv;
}

uint32_t XcResetIfIdle() {
    AcquireSRWLockExclusive(&g_startLock);
    // Same order as XcEnsureStarted (start-up lock, then the XC mutex), so the two cannot
    // deadlock.
    uint32_t rv = XcLock();
    if (rv == 0) {
        XcProcess& x = Xc();
        bool idle = true;
        // Idle only when no position has a session. One connected key keeps the whole state.
        for (const XcKeyState& k : x.keys) {
            idle = idle && k.session == 0;
        }
        // IsStarted makes a second reset with nothing started a no-op.
        if (idle && IsStarted()) {
            for (XcKeyState& k : x.keys) {
                XcFreeSessionKeys(&k);
                XcInitDevice(&k, nullptr);
            }
            x.slotCount = 0;
            SetStarted(false);
            XcLog(1, "last disconnect: the library starts again at its next use");
        }
        XcUnlock();
    }
    ReleaseSRWLockExclusive(&g_startLock);
    return rv;
}

namespace {
thread_local uint32_t gThreadSilent = 0;
}  // namespace

void XcSetThreadSilent(uint32_t silent) {
    // Any nonzero value is stored as 1.
    gThreadSilent = silent != 0 ? 1 : 0;
}

uint32_t XcThreadSilent() {
    return gThreadSilent;
}

uint32_t XcLock() {
    HANDLE h = XcMutex();
    if (h == nullptr) {
        return kXcLockFailed;
    }
    DWORD w = WaitForSingleObject(h, INFINITE);
    // A Windows mutex is recursive for its owner, so each successful XcLock needs its own
    // XcUnlock.
    return (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) ? 0 : kXcLockFailed;
}

uint32_t XcUnlock() {
    // Reads the handle directly rather than through XcMutex, so an unlock never creates the mutex.
    // A null handle gives 0x1A0.
    HANDLE h = Xc().mutex;
    if (h == nullptr || !ReleaseMutex(h)) {
        return 0x1A0;
    }
    return 0;
}

void XcWipeSoPin(XcKeyState* state) {
    if (state == nullptr) {
        return;
    }
    // The whole buffer is wiped, not only soPinLength bytes.
    ii_alg::Wipe(state->soPin, sizeof(state->soPin));
    state->soPinLength = 0;
}

void XcInitDevice(XcKeyState* state, const XcKeyState* source) {
    if (state == nullptr) {
        return;
    }
    SetLastErrorText("error in InitDevice !");
    if (source == nullptr) {
        // The session and noPinCache are left as they are. The session-key head is set to null
        // without freeing the list.
        memset(&state->tokenInfo, 0, sizeof(state->tokenInfo));
        state->slotId = 0;
        state->containersLoaded = 0;
        memset(state->containers, 0, sizeof(state->containers));
        state->sessionKeys = nullptr;
        state->verifyOnce = 0;
        state->loggedIn = 0;
        XcWipeSoPin(state);
        return;
    }
    // Copying leaves the destination's SO PIN, session, session-key list and flags untouched.
    state->tokenInfo = source->tokenInfo;
    state->slotId = source->slotId;
    state->containersLoaded = source->containersLoaded;
    memcpy(state->containers, source->containers, sizeof(state->containers));
}

void XcFreeSessionKeys(XcKeyState* state) {
    if (state == nullptr) {
        return;
    }
    // Each record is released before ListFreeAll frees the nodes. The head then takes
    // ListFreeAll's return value.
    for (ListNode* n = state->sessionKeys; n != nullptr; n = n->next) {
        XcReleaseSessionKey(state, n->item);
    }
    state->sessionKeys = ListFreeAll(state->sessionKeys);
}

CK_SESSION_HANDLE GetKeySession(uint32_t position) {
    if (position >= kXcKeyCount) {
        return 0;
    }
    return Xc().keys[position].session;
}

uint32_t GetKeySlotId(uint32_t position, CK_SLOT_ID* slotId) {
    if (position >= kXcKeyCount || slotId == nullptr) {
        // A bad position and a null out-pointer give the same code.
        return kXcBadHandle;
    }
    *slotId = Xc().keys[position].slotId;
    return 0;
}

uint32_t XcMapCreateResult(CK_RV rv) {
    if (rv == CKR_DEVICE_MEMORY) {
        return kXcTokenFull;
    }
    if (rv == CKR_KEY_SIZE_RANGE) {
        return kXcKeySizeRange;
    }
    // CKR_OK passes through as 0.
    return static_cast<uint32_t>(rv);
}

void XcCopyLastErrorText(char* out) {
    AcquireSRWLockShared(&g_textLock);
    const char* text = Xc().lastErrorText;
    // At most 327 text bytes plus the zero are written, so out needs kXcLastErrorSize bytes. The
    // shared lock lets readers copy at the same time while a writer is excluded.
    size_t n = strnlen(text, kXcLastErrorSize - 1);
    memcpy(out, text, n);
    out[n] = 0;
    ReleaseSRWLockShared(&g_textLock);
}

bool XcLogPath(const char* name, char* path, size_t size) {
    if (name == nullptr || name[0] == 0 || size == 0) {
        return false;
    }
    const bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
    const bool drive = letter && name[1] == ':' && (name[2] == '\\' || name[2] == '/');
    const bool unc = (name[0] == '\\' || name[0] == '/') && (name[1] == '\\' || name[1] == '/');
    if (drive || unc) {
        // snprintf returns the length it wanted, so a result below size means the whole path fit.
        return snprintf(path, size, "%s", name) < static_cast<int>(size);
    }
    // "C:x.log" names the drive's current folder, which is the host's as
    // much as the current folder is: the drive is dropped and the rest
    // goes to the temporary folder like any other relative name.
    if (letter && name[1] == ':') {
        name += 2;
    }
    // "\x.log" (the current drive's root) becomes "x.log" in the temporary folder.
    while (name[0] == '\\' || name[0] == '/') {
        ++name;
    }
    char temp[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof(temp), temp);
    // GetTempPathA returns the needed size when the buffer is too small, so n >= sizeof(temp)
    // means the folder did not fit. The folder ends with a separator, so appending name joins
    // correctly.
    if (n == 0 || n >= sizeof(temp)) {
        return false;
    }
    return snprintf(path, size, "%s%s", temp, name) < static_cast<int>(size);
}

void XcLog(int level, const char* format, ...) {
    if (level <= 0) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    // Formatted before the lock is taken, and cut at 1023 characters.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    AcquireSRWLockExclusive(&g_logLock);
    const XcSettings& s = Xc().settings;
    char path[2 * MAX_PATH];
    // With logLevel 1, XcLog(1, ...) is written and XcLog(2, ...) is skipped. The file is opened
    // and closed for each line, so every line reaches the file before the lock is released.
    FILE* f = (s.logLevel < level || !XcLogPath(s.logFile, path, sizeof(path))) ? nullptr : fopen(path, "a");
    if (f != nullptr) {
        fprintf(f, "[%lu] %s\n", static_cast<unsigned long>(GetCurrentThreadId()), text);
        fclose(f);
    }
    ReleaseSRWLockExclusive(&g_logLock);
}

void XcProcessDetach() {
    // Only the SO PINs are wiped, and no lock is taken.
    for (XcKeyState& k : Xc().keys) {
        XcWipeSoPin(&k);
    }
}
