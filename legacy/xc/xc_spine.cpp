// The XC token API's spine: connecting and disconnecting keys, the device
// state, the token library's handle and lock, and the last start-up text.
#include <string.h>

#include "legacy/xc/xc_pin_cache.h"
#include "legacy/xc/xc_rsa_blob.h"
#include "legacy/xc/xc_state.h"
#include "legacy/services/token_api.h"

namespace {

// The label of the data objects that hold container names. It is matched without its terminator,
// hence sizeof - 1.
const char kContainerLabel[] = "CONTAINER";

// Closes the key's session (if any) and clears its state; the slot id
// stays. Under the XC mutex.
void CloseKey(XcKeyState* k) {
    // The slot id is saved and restored around XcInitDevice, which resets the key state, so the
    // position keeps its token.
    CK_SLOT_ID slot = k->slotId;
    XcFreeSessionKeys(k);
    if (k->session != 0) {
        Xc().p11->C_CloseSession(k->session);
        k->session = 0;
    }
    XcInitDevice(k, nullptr);
    k->slotId = slot;
}

// Finds up to max objects of the template; the PKCS#11 result.
CK_RV FindObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* found,
                  CK_ULONG max, CK_ULONG* n) {
    CK_FUNCTION_LIST* p11 = Xc().p11;
    *n = 0;
    CK_RV rv = p11->C_FindObjectsInit(session, tmpl, count);
    if (rv != CKR_OK) {
        return rv;
    }
    rv = p11->C_FindObjects(session, found, max, n);
    // C_FindObjectsFinal runs even when C_FindObjects fails, so no search stays active on the
    // session. On failure *n is reset so callers never walk a partial result.
    p11->C_FindObjectsFinal(session);
    if (rv != CKR_OK) {
        *n = 0;
    }
    return rv;
}

// A container name from one attribute into name (zero padded): 0 and
// *length, or the PKCS#11 result. A value that is no container name (above
// 63 bytes, or with a zero byte) is skipped, never cut, so that every
// table entry keeps its terminator: 0 with *length 0, and a trace.
CK_RV ReadName(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
               char (&name)[kXcContainerNameSize], CK_ULONG* length) {
    memset(name, 0, sizeof(name));
    *length = 0;
    CK_ATTRIBUTE a = {type, name, sizeof(name)};
    CK_RV rv = Xc().p11->C_GetAttributeValue(session, object, &a, 1);
    // A value larger than the buffer is skipped rather than failed. The caller then sees CKR_OK
    // with length 0.
    bool skip = rv == CKR_BUFFER_TOO_SMALL;
    if (rv == CKR_OK && a.ulValueLen != 0) {
        // The length is capped at the buffer size before XcContainerNameFits inspects the bytes. A
        // CKR_OK with an empty value falls through and returns length 0.
        uint32_t n = a.ulValueLen > sizeof(name) ? kXcContainerNameSize : static_cast<uint32_t>(a.ulValueLen);
        skip = XcContainerNameFits(reinterpret_cast<const uint8_t*>(name), n) == 0;
    }
    if (skip) {
        XcLog(1, "container name of %lu bytes skipped", static_cast<unsigned long>(a.ulValueLen));
        memset(name, 0, sizeof(name));
        return CKR_OK;
    }
    if (rv != CKR_OK) {
        memset(name, 0, sizeof(name));
        return rv;
    }
    *length = a.ulValueLen;
    return CKR_OK;
}

bool TableHolds(const XcContainerEntry* table, const char* name) {
    for (uint32_t i = 0; i < kXcContainerCount; ++i) {
        // Empty entries are never compared. strncmp is bounded by the buffer size.
        if (table[i].name[0] != 0 && strncmp(table[i].name, name, kXcContainerNameSize) == 0) {
            return true;
        }
    }
    return false;
}

void LogTable(uint32_t position, const XcContainerEntry* table) {
    for (uint32_t i = 0; i < kXcContainerCount; ++i) {
        if (table[i].name[0] != 0) {
            XcLog(2, "key %u container %u: %.64s", position + 1, i, table[i].name);
        }
    }
}

}  // namespace

CK_RV LoadContainerNames(CK_SESSION_HANDLE session, XcContainerEntry* table, uint32_t* count) {
    if (table == nullptr || count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The table is cleared first, so empty entries read as free and an early error return leaves
    // no stale names.
    memset(table, 0, sizeof(XcContainerEntry) * kXcContainerCount);
    *count = 0;
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE records[] = {
        {CKA_CLASS, &dataClass, sizeof(dataClass)},
        {CKA_LABEL, const_cast<char*>(kContainerLabel), sizeof(kContainerLabel) - 1},
        {CKA_TOKEN, &yes, sizeof(yes)},
    };
    CK_OBJECT_HANDLE found[kXcContainerCount];
    CK_ULONG n = 0;
    // The name of found[i] goes into table[i]. A skipped or unreadable name leaves that entry
    // empty, and the certificate pass may fill it.
    CK_RV rv = FindObjects(session, records, 3, found, kXcContainerCount, &n);
    if (rv != CKR_OK) {
        return rv;
    }
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_ULONG length = 0;
        if (ReadName(session, found[i], CKA_VALUE, table[i].name, &length) == CKR_OK && length > 0) {
            ++*count;
        }
    }
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE certs[] = {{CKA_CLASS, &certClass, sizeof(certClass)}};
    // Certificate labels not already in the table fill the first empty entries. *count counts the
    // filled entries from both passes.
    rv = FindObjects(session, certs, 1, found, kXcContainerCount, &n);
    if (rv != CKR_OK) {
        return rv;
    }
    for (CK_ULONG i = 0; i < n; ++i) {
        char label[kXcContainerNameSize];
        CK_ULONG length = 0;
        CK_RV lr = ReadName(session, found[i], CKA_LABEL, label, &length);
        if (lr != CKR_OK || length == 0 || TableHolds(table, label)) {
            continue;
        }
        uint32_t free = 0;
        while (free < kXcContainerCount && table[free].name[0] != 0) {
            ++free;
        }
        if (free == kXcContainerCount) {
            // Once the table is full, the remaining certificates are not read.
            break;
        }
        memcpy(table[free].name, label, sizeof(label));
        ++*count;
    }
    // Failures to read single attributes are not reported; only a failed search returns an error.
    return CKR_OK;
}

extern "C" {

XcError XC_API XC_ConnectEkey(uint32_t position, XcKeyHandle* key) {
    if (position >= kXcKeyCount || key == nullptr) {
        return kXcBadArgument;
    }
    if (XcEnsureStarted() != 0) {
        return kXcNotInitialized;
    }
    XcLockHolder lock;
    if (lock.rv() != 0) {
        return lock.rv();
    }
    XcProcess& x = Xc();
    XcKeyState& k = x.keys[position];
    XcContainerEntry kept[kXcContainerCount];
    // The table is copied before CloseKey resets the key's state. The copy is the base that newly
    // loaded names are merged into.
    memcpy(kept, k.containers, sizeof(kept));
    // Reconnecting a position that is already open closes its old session first, which also frees
    // its session keys.
    if (k.slotId != 0 && k.session != 0) {
        CloseKey(&k);
    }
    CK_SESSION_HANDLE session = 0;
    // k.slotId is the slot that XC_GetDevState assigned to this position.
    CK_RV rv = x.p11->C_OpenSession(k.slotId, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        XcLog(1, "connect key %u: C_OpenSession 0x%lx", position + 1, static_cast<unsigned long>(rv));
        return kXcConnectFailed;
    }
    k.session = session;
    // Names are loaded only until one connect finds any. containersLoaded stays 0 when the token
    // is uninitialised or holds no names, so the next connect tries again.
    if (k.containersLoaded == 0) {
        rv = x.p11->C_GetTokenInfo(k.slotId, &k.tokenInfo);
        if (rv != CKR_OK) {
            XcLog(1, "connect key %u: C_GetTokenInfo 0x%lx", position + 1, static_cast<unsigned long>(rv));
            return kXcConnectFailed;
        }
        if ((k.tokenInfo.flags & CKF_TOKEN_INITIALIZED) != 0) {
            XcContainerEntry loaded[kXcContainerCount];
            uint32_t count = 0;
            rv = LoadContainerNames(session, loaded, &count);
            // A failed load is only logged. The connect still succeeds, keeping whatever names
            // were read before the failure.
            if (rv != CKR_OK) {
                XcLog(1, "connect key %u: container names 0x%lx", position + 1, static_cast<unsigned long>(rv));
            }
            if (count > 0) {
                k.containersLoaded = 1;
                MergeContainerTable(kept, loaded);
                memcpy(k.containers, kept, sizeof(kept));
            }
        }
    }
    XcLog(1, "connect key %u: session 0x%lx", position + 1, static_cast<unsigned long>(session));
    LogTable(position, k.containers);
    *key = position + 1;
    return kXcOk;
}

XcError XC_API XC_DisconnectEkey(XcKeyHandle key) {
    uint32_t rv = XcCheckKeyHandle(key);
    if (rv != 0) {
        return rv;
    }
    bool last = true;
    {
        XcLockHolder lock;
        if (lock.rv() != 0) {
            return lock.rv();
        }
        XcKeyState& k = Xc().keys[XcPosition(key)];
        if (k.session == 0) {
            return kXcNotConnected;
        }
        CloseKey(&k);
        XcLog(1, "disconnect key %u", key);
        for (const XcKeyState& other : Xc().keys) {
            // last stays true only when no position still holds a session after this close.
            last = last && other.session == 0;
        }
    }
    // Never waits for the start-up lock while holding the XC mutex.
    if (last) {
        XcResetIfIdle();
    }
    return kXcOk;
}

XcError XC_API XC_GetDevState(char* state, uint32_t* length) {
    if (XcEnsureStarted() != 0) {
        return kXcNotInitialized;
    }
    if (length == nullptr) {
        return kXcBadArgument;
    }
    // A null state buffer is a size query: the needed length is returned without locking or
    // scanning.
    if (state == nullptr) {
        *length = kXcKeyCount;
        return kXcOk;
    }
    if (*length < kXcKeyCount) {
        *length = kXcKeyCount;
        return kXcBufferTooSmall;
    }
    *length = kXcKeyCount;
    XcLockHolder lock;
    if (lock.rv() != 0) {
        return lock.rv();
    }
    XcProcess& x = Xc();
    // Every position starts as '0' and is set to '1' at the end if it holds a slot id.
    memset(state, '0', kXcKeyCount);
    CK_SLOT_ID ids[kXcKeyCount];
    // The capacity is the number of positions. Under PKCS#11 more tokens than that make
    // C_GetSlotList fail, and its result is returned cast to XcError.
    CK_ULONG count = kXcKeyCount;
    CK_RV rv = x.p11->C_GetSlotList(CK_TRUE, ids, &count);
    if (rv != CKR_OK) {
        return static_cast<XcError>(rv);
    }
    if (count > 0) {
        // The PIN cache is opened on each scan that finds at least one token.
        OpenPinCache();
    }
    for (XcKeyState& k : x.keys) {
        bool present = false;
        for (CK_ULONG i = 0; i < count; ++i) {
            present = present || ids[i] == k.slotId;
        }
        // A position whose token is gone is cleared with its connection:
        // its session is closed too, so that no position keeps a session
        // without a slot (and the last disconnect stays countable).
        if (k.slotId != 0 && !present) {
            CloseKey(&k);
            k.slotId = 0;
        }
    }
    // A slot that is already held keeps its position, and each new slot takes the lowest free
    // position, so positions stay stable across scans. For example, positions holding {5, 0, ...}
    // with slots {5, 9} keep 5 at position 0 and put 9 at position 1.
    for (CK_ULONG i = 0; i < count; ++i) {
        bool held = false;
        for (const XcKeyState& k : x.keys) {
            held = held || k.slotId == ids[i];
        }
        for (uint32_t p = 0; !held && p < kXcKeyCount; ++p) {
            if (x.keys[p].slotId == 0) {
                x.keys[p].slotId = ids[i];
                held = true;
            }
        }
    }
    x.slotCount = static_cast<uint32_t>(count);
    for (uint32_t p = 0; p < kXcKeyCount; ++p) {
        if (x.keys[p].slotId != 0) {
            state[p] = '1';
        }
    }
    return kXcOk;
}

XcError XC_API XC_GetTokenAPIHandle(XcKeyHandle key, uint32_t* device) {
    uint32_t rv = XcCheckKeyHandle(key);
    if (rv != 0) {
        return rv;
    }
    if (device == nullptr) {
        return kXcBadArgument;
    }
    XcLockHolder lock;
    if (lock.rv() != 0) {
        return lock.rv();
    }
    CK_SLOT_ID slot = 0;
    rv = GetKeySlotId(XcPosition(key), &slot);
    if (rv != 0) {
        return rv;
    }
    CK_ULONG handle = 0;
    // A slot id of 0 or a device handle of 0 both count as not connected.
    if (slot == 0 || C_GetDVTokenHandle(slot, &handle) != CKR_OK || handle == 0) {
        return kXcNotConnected;
    }
    *device = static_cast<uint32_t>(handle);
    return kXcOk;
}

XcError XC_API XC_Lock(XcKeyHandle key) {
    uint32_t device = 0;
    uint32_t rv = XC_GetTokenAPIHandle(key, &device);
    if (rv != 0) {
        return rv;
    }
    // The device comes from XC_GetTokenAPIHandle, so XC_Lock inherits its handle checks and its
    // kXcNotConnected result.
    return TokenApiLock(device, 0xFFFFFFFFu);
}

XcError XC_API XC_Unlock(XcKeyHandle key) {
    uint32_t device = 0;
    uint32_t rv = XC_GetTokenAPIHandle(key, &device);
    if (rv != 0) {
        return rv;
    }
    return TokenApiUnlock(device);
}

XcError XC_API XC_RegisterDevChange(uint32_t id, uint32_t flag) {
    if (XcEnsureStarted() != 0) {
        return kXcNotInitialized;
    }
    // The token library's result is passed through unchanged as an XcError.
    return static_cast<XcError>(C_RegisterDevNotification(id, flag));
}

XcError XC_API EX_XC_GetLastError(char* text) {
    if (text == nullptr) {
        return kXcFailed;
    }
    XcCopyLastErrorText(text);
    return kXcOk;
}

// The module's instance handle is still written when a pointer is given, even though the call
// reports kXcNotSupported.
XcError XC_API XC_GetKeyParam(uint32_t, uint32_t, void** instance) {
    if (instance != nullptr) {
        HINSTANCE h = nullptr;
        C_GetInstanceHandle(&h);
        *instance = h;
    }
    return kXcNotSupported;
}

// Three functions, not one: under stdcall each pops its own arguments.
XcError XC_API XC_SetContainerParam(XcContainerHandle, uint32_t, const void*, uint32_t*, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_ReadUserFile(XcUserFileHandle, uint8_t*, uint32_t*, uint32_t) {
    return kXcNotSupported;
}

XcError XC_API XC_WriteUserFile(XcUserFileHandle, const uint8_t*, uint32_t, uint32_t) {
    return kXcNotSupported;
}

}  // extern "C"
