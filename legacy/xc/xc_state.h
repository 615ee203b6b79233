// The XC token API's process state and the internal calls its parts share
// (Windows): the settings, the module's function list, the eight key
// positions, the XC mutex and the login step. Every PKCS#11 call goes
// through Xc().p11, the module's own function list.
//
// Locks, always in this order: the start-up lock (inside XcEnsureStarted
// and the last XC_DisconnectEkey only), then the XC mutex (XcLock), then
// whatever the module takes inside its calls. No code holds the XC mutex
// while it waits for the start-up lock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "legacy/xc/xc_api.h"
#include "legacy/xc/xc_settings.h"
#include "legacy/xc/xc_shared.h"
#include "legacy/p11/pkcs11.h"

enum : uint32_t {
    kXcKeyCount = 8,
    kXcContainerCount = 32,
    kXcContainerNameSize = 64,
    kXcSoPinMax = 32,          // room of the kept SO PIN
    kXcLastErrorSize = 328,
};

// One container of a key: its name (NUL-padded; first byte 0 = free) and
// the handle last handed out for it.
struct XcContainerEntry {
    char name[kXcContainerNameSize];
    XcContainerHandle handle;
    uint32_t reserved;
};
static_assert(sizeof(XcContainerEntry) == 72, "container entry layout");

// A key position (0 to 7); its handle is position + 1.
struct XcKeyState {
    CK_TOKEN_INFO tokenInfo;     // as last read; serialNumber is the PIN cache's id
    CK_SLOT_ID slotId;           // 0: the position is free
    uint32_t containersLoaded;
    uint8_t soPin[kXcSoPinMax];  // the SO PIN of the last SO verification or dialog; wiped
    uint32_t soPinLength;
    uint32_t noPinCache;         // the PIN cache is neither read nor written for this key
    CK_SESSION_HANDLE session;   // 0: not connected
    XcContainerEntry containers[kXcContainerCount];
    ListNode* sessionKeys;       // session-key records of this key
    uint32_t loggedIn;           // 1 after a PIN login through the login step
    uint32_t verifyOnce;         // the next XC_RSASign does not force a verification
};

struct XcProcess {
    XcSettings settings;
    CK_FUNCTION_LIST* p11;       // the module's own list, taken at start-up
    uint32_t initialized;
    HANDLE mutex;                // the XC mutex: created once, never closed
    uint32_t slotCount;
    uint32_t silent;             // XcSilentFlag (XC_SetEkeyParam id 13)
    uint32_t noPrompt;           // XcNoPromptMode: the login step shows nothing, sends no PIN
    uint32_t sessionKeyCounter;
    char lastErrorText[kXcLastErrorSize];
    XcKeyState keys[kXcKeyCount];
};

// The process's one state.
XcProcess& Xc();

// The module's own functions that the XC API calls directly, not through
// its function list (legacy/p11/p11_module.cpp).
extern "C" {
CK_RV CK_CALL C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);
CK_RV CK_CALL C_BlankToken(CK_SLOT_ID slotID, CK_BYTE_PTR pData, CK_ULONG ulLen);
CK_RV CK_CALL C_GetStateInfo(CK_SLOT_ID slotID, CK_BYTE_PTR pState, CK_ULONG flag, CK_ULONG reserved);
CK_RV CK_CALL C_GetDVTokenHandle(CK_SLOT_ID slotID, CK_ULONG_PTR pHandle);
CK_RV CK_CALL C_GetInstanceHandle(HINSTANCE* phInstance);
CK_RV CK_CALL C_RegisterDevNotification(CK_ULONG callerId, CK_ULONG remove);
}

// Runs start-up (InitXcLibrary) under the start-up lock when the library
// is not initialised. 0, or kXcNotInitialized when start-up fails.
uint32_t XcEnsureStarted();

// After the last XC_DisconnectEkey, with the XC mutex released: takes the
// start-up lock, then the XC mutex, and when still no key is connected
// clears every key state and marks the library uninitialised, so that the
// next XC_ConnectEkey, XC_GetDevState or XC_RegisterDevChange runs
// start-up again. The XC mutex stays. 0, or XcLock's failure.
uint32_t XcResetIfIdle();

// Copies the last start-up text with its zero (at most kXcLastErrorSize
// bytes).
void XcCopyLastErrorText(char* out);

// The XC mutex, without time limit: 0, kXcLockFailed (10) when the wait
// fails (an abandoned mutex counts as taken) / 0, 0x1A0 when the release
// fails.
uint32_t XcLock();
uint32_t XcUnlock();

// A silence of the calling thread's own, beside the process-wide
// XcSilentFlag (XC_SetEkeyParam id 13, unchanged): while either is set the
// login step shows no PIN dialog. The provider sets it for each call a
// context with CRYPT_SILENT makes, so one context's silence never
// switches another's dialogs.
void XcSetThreadSilent(uint32_t silent);
uint32_t XcThreadSilent();
inline bool XcSilentNow() {
    return Xc().silent != 0 || XcThreadSilent() != 0;
}

// The XC mutex for the length of a scope: rv() is XcLock's result; the
// mutex is released at the end only when it was taken.
class XcLockHolder {
public:
    XcLockHolder() : rv_(XcLock()) {}
    ~XcLockHolder() {
        if (rv_ == 0) {
            XcUnlock();
        }
    }
    XcLockHolder(const XcLockHolder&) = delete;
    XcLockHolder& operator=(const XcLockHolder&) = delete;
    uint32_t rv() const { return rv_; }

private:
    uint32_t rv_;
};

// The handle rule of every export that takes a key, checked on entry:
// above 8 gives kXcBadHandle (26) before any key state is read; 0 gives
// zeroCode, the export's own answer (kXcZeroKeyHandle 24 by default, 25 or
// 5 where the export says so); 1 to 8 give 0.
inline uint32_t XcCheckKeyHandle(XcKeyHandle key, uint32_t zeroCode = kXcZeroKeyHandle) {
    if (key > kXcKeyCount) {
        return kXcBadHandle;
    }
    return key == 0 ? zeroCode : 0;
}

// The position of a key handle: 1 to 8 give 0 to 7. Callers check the
// handle first (XcCheckKeyHandle).
inline uint32_t XcPosition(XcKeyHandle key) {
    return key - 1;
}

// What an export needs of its key (XcKeyScope).
enum class XcNeed {
    kStarted,   // the library started; the key may be anything
    kSlot,      // a token at the key's position
    kSession,   // the key connected
};

// The XC mutex and a checked key's state (XcCheckKeyHandle first) for the
// length of an export's scope: rv() is kXcNotConnected (5) when the
// library has not started (no key can be connected) or the key lacks what
// need asks for, XcLock's failure, else 0. The mutex is released at the
// end only when it was taken.
class XcKeyScope {
public:
    XcKeyScope(XcKeyHandle key, XcNeed need) : position_(XcPosition(key)) {
        if (Xc().initialized == 0) {
            rv_ = kXcNotConnected;
            return;
        }
        rv_ = XcLock();
        if (rv_ != 0) {
            return;
        }
        locked_ = true;
        const XcKeyState& k = Xc().keys[position_];
        if ((need != XcNeed::kStarted && k.slotId == 0) || (need == XcNeed::kSession && k.session == 0)) {
            rv_ = kXcNotConnected;
        }
    }
    ~XcKeyScope() {
        if (locked_) {
            XcUnlock();
        }
    }
    XcKeyScope(const XcKeyScope&) = delete;
    XcKeyScope& operator=(const XcKeyScope&) = delete;
    uint32_t rv() const { return rv_; }
    uint32_t position() const { return position_; }
    XcKeyState& state() const { return Xc().keys[position_]; }

private:
    uint32_t position_;
    uint32_t rv_ = 0;
    bool locked_ = false;
};

// Clears a key state (source null: token information, slot id, containers,
// session-key list head, flags; the SO PIN is wiped) or copies the token
// information, slot id, containers-loaded flag and container table from
// source. The session is left alone, and a list of session keys must have
// been freed (XcFreeSessionKeys). Either way the last start-up text
// becomes "error in InitDevice !", start-up's last step.
void XcInitDevice(XcKeyState* state, const XcKeyState* source);

// Frees the key's session-key records (their token objects are destroyed)
// and empties its list.
void XcFreeSessionKeys(XcKeyState* state);

// Destroys one session-key record of the key's list (its secret-key object
// when the key's session is open) and frees it; the list node is the
// caller's. XcFreeSessionKeys calls it for each record.
void XcReleaseSessionKey(XcKeyState* state, void* record);

// Wipes the kept SO PIN.
void XcWipeSoPin(XcKeyState* state);

// The session (0 = not connected) and slot id of a position; a position
// above 7 gives 0 / kXcBadHandle.
CK_SESSION_HANDLE GetKeySession(uint32_t position);
uint32_t GetKeySlotId(uint32_t position, CK_SLOT_ID* slotId);

// The result of a call that creates objects: CKR_DEVICE_MEMORY becomes
// kXcTokenFull (57), CKR_KEY_SIZE_RANGE kXcKeySizeRange (58); any other
// value passes unchanged.
uint32_t XcMapCreateResult(CK_RV rv);

// Reads the container names of the token into table (32 entries, cleared
// first): the "CONTAINER" data objects' values, then the labels of
// certificates not in the table yet. *count = the entries filled. The
// PKCS#11 result of a failed search.
CK_RV LoadContainerNames(CK_SESSION_HANDLE session, XcContainerEntry* table, uint32_t* count);

// Merges a key's kept container table with the names just read from the
// token (both kXcContainerCount entries): kept entries whose name is gone
// are cleared, loaded names the kept table lacks go into its first free
// entries. So a container keeps its entry, and its handle, across a
// reconnection. Pure.
void MergeContainerTable(XcContainerEntry* kept, const XcContainerEntry* loaded);

// Where the log named name is written: an absolute name (a drive and a
// separator, or a UNC name) as it stands; any other name in the user's
// temporary folder, a drive-relative one ("C:x.log") without its drive,
// never in the host's current folder (a browser's or an Office program's
// current folder may be a document folder or a share).
// false when there is no name or the path does not fit size.
bool XcLogPath(const char* name, char* path, size_t size);

// The log of the XC API (LOGFILE at LOGLEVEL of the settings). Never given
// a PIN, a cache block, a random half or a transfer key: lengths and
// result codes only.
void XcLog(int level, const char* format, ...);

// ---- The login step (the PIN path) ----

// Logs the key in as the user when it is not (force 0: a session in
// CKS_RW_USER_FUNCTIONS needs nothing; force 1: always). 0, 5 when the
// session information cannot be read, 18 when the login fails or is
// cancelled. In XcNoPromptMode it shows no dialog, sends no PIN and
// returns 0.
uint32_t EnsureUserLogin(uint32_t position, CK_SESSION_HANDLE session, uint32_t force);

// The key's PIN-cache entry: stores a user PIN (unless the key's
// no-PIN-cache flag is set) / removes it (the entry's id stays).
void XcStoreCachedPin(uint32_t position, const uint8_t* pin, uint32_t length);
void XcRemoveCachedPin(uint32_t position);
