// The XC token API's user files: up to 32 numbered files of the caller's
// own in the token's PKCS application, with a directory file that records
// each one's size and access flags (xc_user_file_dir.h). The files are
// reached through the token library's file calls under its machine-wide
// device lock.
//
// Lock order: the XC mutex (only to look the key up and for the login
// step), then the module's locks inside its calls, then the device lock.
// Nothing here calls the module or takes the XC mutex while it holds the
// device lock: when a file turns out to need the user PIN, the device lock
// is released, the login step runs under the XC mutex (it may show the
// PIN dialog, which must never keep every other process off the token),
// and the device lock is taken again and the entry read once more.
//
// A creation or deletion first marks the entry (0xCEA1 / 0xDEA1) and then
// changes the file, so one cut short by a pulled key or a failing card
// leaves a marker; the next listing, creation or opening repairs it from
// what the token holds.
#include <string.h>

#include "legacy/services/csp_services.h"
#include "legacy/xc/xc_state.h"
#include "legacy/xc/xc_user_file_dir.h"
#include "legacy/p11/quessar_services.h"
#include "legacy/services/token_api.h"

namespace {

enum : uint32_t {
    kStateNoFileSystem = 2,   // first byte of C_GetStateInfo: the token has no room for user files
    kStateInfoSize = 16,
};

// The token refused the file operation for want of a PIN.
uint32_t MapAccess(uint32_t rv) {
    return rv == kTokenApiNotAllowed ? static_cast<uint32_t>(kXcUnlockFailed) : rv;
}

// The device of a key for one user-file call: looked up under the XC
// mutex, then locked (without time limit) with the PKCS application
// selected. The destructor releases the device lock.
class UserFileDevice {
public:
    UserFileDevice() = default;
    ~UserFileDevice() { Release(); }
    UserFileDevice(const UserFileDevice&) = delete;
    UserFileDevice& operator=(const UserFileDevice&) = delete;

    uint32_t Open(XcKeyHandle key) {
        position_ = XcPosition(key);
        uint32_t rc = XcLock();
        if (rc != 0) {
            return rc;
        }
        rc = LookUp();
        XcUnlock();
        if (rc != kXcOk) {
            return rc;
        }
        return Take();
    }

    // The login step, outside the device lock (see the top of the file).
    uint32_t LogIn() {
        Release();
        uint32_t rc = XcLock();
        if (rc != 0) {
            return rc;
        }
        CK_SESSION_HANDLE session = GetKeySession(position_);
        rc = session == 0 ? static_cast<uint32_t>(kXcNotConnected) : EnsureUserLogin(position_, session, 0);
        XcUnlock();
        if (rc != kXcOk) {
            XcLog(1, "user file: login %u", rc);
            return rc;
        }
        return Take();
    }

    // Outside the device lock: the module reloads the token's objects and
    // free space.
    void RefreshModuleCache() {
        if (!locked_) {
            ResetTokenCacheState(static_cast<uint32_t>(slot_));
        }
    }

    void Release() {
        if (locked_) {
            UnlockDevice(device_);
            locked_ = false;
        }
    }

    TokenApiHandle device() const { return device_; }

private:
    uint32_t LookUp() {
        CK_SLOT_ID slot = 0;
        if (GetKeySlotId(position_, &slot) != 0 || slot == 0) {
            return kXcNotConnected;
        }
        uint8_t state[kStateInfoSize] = {};
        CK_RV rv = C_GetStateInfo(slot, state, 0, 0);
        if (rv != CKR_OK) {
            return static_cast<uint32_t>(rv);
        }
        if (state[0] == kStateNoFileSystem) {
            return kXcNotSupported;
        }
        CK_ULONG device = 0;
        if (C_GetDVTokenHandle(slot, &device) != CKR_OK || device == 0) {
            return kXcNotConnected;
        }
        slot_ = slot;
        device_ = static_cast<TokenApiHandle>(device);
        return kXcOk;
    }

    uint32_t Take() {
        uint32_t rv = LockDevice(device_, 0xFFFFFFFFu);
        if (rv != 0) {
            return rv;
        }
        locked_ = true;
        rv = SelectPkcsApplication(device_);
        if (rv != 0) {
            Release();
        }
        return rv;
    }

    uint32_t position_ = 0;
    CK_SLOT_ID slot_ = 0;
    TokenApiHandle device_ = 0;
    bool locked_ = false;
};

// ---- The directory, under the device lock ----

uint32_t SelectDirectory(TokenApiHandle h) {
    return SelectTokenFile(h, kXcUserDirId);
}

uint32_t ReadEntry(TokenApiHandle h, uint32_t n, XcUserFileEntry* entry) {
    uint32_t rv = SelectDirectory(h);
    if (rv != 0) {
        return rv;
    }
    uint8_t bytes[kXcUserEntrySize];
    rv = ReadTokenFile(h, bytes, XcUserEntryOffset(n), kXcUserEntrySize);
    if (rv == 0) {
        DecodeUserFileEntry(bytes, entry);
    }
    return rv;
}

uint32_t WriteEntry(TokenApiHandle h, uint32_t n, const XcUserFileEntry& entry) {
    uint32_t rv = SelectDirectory(h);
    if (rv != 0) {
        return rv;
    }
    uint8_t bytes[kXcUserEntrySize];
    EncodeUserFileEntry(entry, bytes);
    return WriteTokenFile(h, bytes, XcUserEntryOffset(n), kXcUserEntrySize);
}

uint32_t ClearEntry(TokenApiHandle h, uint32_t n) {
    return WriteEntry(h, n, XcUserFileEntry{0, 0, 0});
}

uint32_t RestoreEntry(TokenApiHandle h, uint32_t n, XcUserFileEntry entry) {
    entry.id = XcUserFileId(n);
    return WriteEntry(h, n, entry);
}

// The directory as a fresh token gets it: 512 zero bytes, open to all.
uint32_t CreateDirectory(TokenApiHandle h) {
    uint32_t rv = CreateTokenFile(h, kXcUserDirId, kXcUserDirSize, kTokenAccessAlways, kTokenAccessAlways,
                                  kTokenAccessAlways);
    if (rv == 0) {
        rv = FinishTokenFile(h, kXcUserDirId);
    }
    if (rv == 0) {
        uint8_t zeros[kXcUserDirSize] = {};
        rv = SelectDirectory(h);
        if (rv == 0) {
            rv = WriteTokenFile(h, zeros, 0, kXcUserDirSize);
        }
    }
    return rv;
}

// A marked entry: whether its file is gone (absent, or deleted now when
// deleteIt). The entry itself is not touched.
bool MarkedFileGone(TokenApiHandle h, uint32_t n, bool deleteIt) {
    const uint16_t id = XcUserFileId(n);
    if (SelectTokenFile(h, id) != 0) {
        return true;
    }
    return deleteIt && DeleteTokenFile(h, id) == 0;
}

// The listing's rule for a marker: a creation under way is undone (the
// file may be incomplete), a deletion under way that never reached the
// file is called off. *present: the entry names the file afterwards. The
// token's result of the repair.
uint32_t RepairForListing(TokenApiHandle h, uint32_t n, const XcUserFileEntry& entry, bool* present) {
    const XcUserEntryKind kind = ClassifyUserFileEntry(entry, n);
    *present = kind == kXcUserEntryFile;
    if (kind != kXcUserEntryCreating && kind != kXcUserEntryDeleting) {
        return 0;
    }
    if (MarkedFileGone(h, n, kind == kXcUserEntryCreating)) {
        return ClearEntry(h, n);
    }
    *present = true;
    return RestoreEntry(h, n, entry);
}

// Reads entry n and requires the file to exist: 0, 16 or the token's result.
uint32_t ReadFileEntry(TokenApiHandle h, uint32_t n, XcUserFileEntry* entry) {
    if (SelectDirectory(h) != 0) {
        return kXcFileNotFound;
    }
    uint32_t rv = ReadEntry(h, n, entry);
    if (rv != 0) {
        return rv;
    }
    return ClassifyUserFileEntry(*entry, n) == kXcUserEntryFile ? static_cast<uint32_t>(kXcOk)
                                                                 : static_cast<uint32_t>(kXcFileNotFound);
}

// Logs in outside the device lock and reads the entry again: another
// process may have changed it meanwhile, so it must still be the same
// file.
uint32_t LogInAndReread(UserFileDevice& d, uint32_t n, XcUserFileEntry* entry) {
    const XcUserFileEntry before = *entry;
    uint32_t rc = d.LogIn();
    if (rc != kXcOk) {
        return rc;
    }
    rc = ReadFileEntry(d.device(), n, entry);
    if (rc == kXcOk && (entry->size != before.size || entry->flags != before.flags)) {
        rc = kXcFileNotFound;
    }
    return rc;
}

// A user file's handle opened for one call: its device locked and its
// directory entry read.
struct OpenedFile {
    UserFileDevice d;
    uint32_t n = 0;
    XcUserFileEntry entry{};

    // The device, then the file's entry: 0, 26 for the handle, 16 or what
    // the token said.
    uint32_t Open(XcUserFileHandle file) {
        uint32_t key = 0;
        uint32_t rc = DecodeUserFileHandle(file, &key, &n);
        if (rc != kXcOk) {
            return rc;
        }
        rc = d.Open(key);
        if (rc != kXcOk) {
            return rc;
        }
        return ReadFileEntry(d.device(), n, &entry);
    }
};

// Creation (flag 0x04) under the device lock; *created when a file was
// made. An entry with an id of no kind (not this number's, no marker) is
// free here as in a listing.
uint32_t CreateLocked(TokenApiHandle h, uint32_t n, uint32_t size, uint32_t flags, bool* created) {
    uint32_t rv = SelectDirectory(h);
    if (rv == kTokenApiAbsent) {
        rv = CreateDirectory(h);
    }
    if (rv != 0) {
        return rv;
    }
    XcUserFileEntry entry{};
    rv = ReadEntry(h, n, &entry);
    if (rv != 0) {
        return rv;
    }
    XcUserEntryKind kind = ClassifyUserFileEntry(entry, n);
    if (kind == kXcUserEntryCreating || kind == kXcUserEntryDeleting) {
        if (!MarkedFileGone(h, n, true)) {
            // A file that stays: the entry is repaired and it counts as existing.
            rv = RestoreEntry(h, n, entry);
            if (rv != 0) {
                return rv;
            }
            kind = kXcUserEntryFile;
        }
    }
    if (kind == kXcUserEntryFile) {
        return (flags & kXcUserFileOpen) != 0 ? static_cast<uint32_t>(kXcOk) : static_cast<uint32_t>(kXcFileExists);
    }
    const uint16_t id = XcUserFileId(n);
    XcUserFileEntry marked{static_cast<uint16_t>(kXcUserMarkerCreate), static_cast<uint16_t>(size),
                           XcStoredUserFileFlags(flags)};
    rv = WriteEntry(h, n, marked);
    if (rv != 0) {
        return rv;
    }
    uint8_t readAccess = 0, writeAccess = 0;
    XcUserFileAccessBytes(flags, &readAccess, &writeAccess);
    rv = CreateTokenFile(h, id, size, readAccess, writeAccess, writeAccess);
    if (rv == 0) {
        *created = true;
        rv = FinishTokenFile(h, id);
    }
    if (rv == 0) {
        marked.id = id;
        rv = WriteEntry(h, n, marked);
    }
    if (rv != 0) {
        // Undone at once when the token still answers; otherwise the
        // marker stays for the next listing.
        if (*created) {
            DeleteTokenFile(h, id);
        }
        ClearEntry(h, n);
        XcLog(1, "XC_CreateUserFileEx: file %u, token 0x%x", n, rv);
    }
    return rv;
}

// Opening only (flag 0x08) under the device lock.
uint32_t OpenLocked(TokenApiHandle h, uint32_t n) {
    if (SelectDirectory(h) != 0) {
        return kXcFileNotFound;
    }
    XcUserFileEntry entry{};
    uint32_t rv = ReadEntry(h, n, &entry);
    if (rv != 0) {
        return rv;
    }
    const XcUserEntryKind kind = ClassifyUserFileEntry(entry, n);
    if (kind == kXcUserEntryFile) {
        return kXcOk;
    }
    if (kind == kXcUserEntryCreating || kind == kXcUserEntryDeleting) {
        if (!MarkedFileGone(h, n, true)) {
            rv = RestoreEntry(h, n, entry);
            return rv != 0 ? rv : static_cast<uint32_t>(kXcOk);
        }
        ClearEntry(h, n);
    }
    return kXcFileNotFound;
}

}  // namespace

extern "C" {

XcError XC_API XC_CreateUserFile(uint32_t, uint32_t number, uint32_t size, uint32_t flags, uint32_t flag) {
    return CheckLegacyCreateUserFile(number, size, flags, flag);
}

XcError XC_API XC_CreateUserFileEx(XcKeyHandle key, uint32_t number, uint32_t size, uint32_t flags,
                                   uint32_t reserved, XcUserFileHandle* file) {
    uint32_t rc = XcCheckKeyHandle(key);
    if (rc != kXcOk) {
        return rc;
    }
    if (file == nullptr || reserved != 0) {
        return kXcBadArgument;
    }
    rc = CheckCreateUserFileArgs(number, size, flags);
    if (rc != kXcOk) {
        return rc;
    }
    UserFileDevice d;
    rc = d.Open(key);
    if (rc != kXcOk) {
        return rc;
    }
    bool created = false;
    if ((flags & kXcUserFileCreate) != 0) {
        rc = CreateLocked(d.device(), number, size, flags, &created);
    } else {
        rc = OpenLocked(d.device(), number);
    }
    d.Release();
    // The module's cache is refreshed once the file is there (its free
    // space changed), and outside the device lock, never before creating.
    if (created) {
        d.RefreshModuleCache();
    }
    if (rc == kXcOk) {
        *file = MakeUserFileHandle(key, number);
    }
    return rc;
}

XcError XC_API XC_DeleteUserFile(XcUserFileHandle file) {
    return file == 0 ? kXcBadHandle : kXcNotSupported;
}

XcError XC_API XC_DeleteUserFileEx(XcUserFileHandle file, uint32_t reserved) {
    uint32_t key = 0, n = 0;
    uint32_t rc = DecodeUserFileHandle(file, &key, &n);
    if (rc != kXcOk) {
        return rc;
    }
    if (reserved != 0) {
        return kXcBadArgument;
    }
    UserFileDevice d;
    rc = d.Open(key);
    if (rc != kXcOk) {
        return rc;
    }
    TokenApiHandle h = d.device();
    XcUserFileEntry entry{};
    rc = SelectDirectory(h) != 0 ? static_cast<uint32_t>(kXcFileNotFound) : ReadEntry(h, n, &entry);
    if (rc != kXcOk) {
        return rc;
    }
    const uint16_t id = XcUserFileId(n);
    const XcUserEntryKind kind = ClassifyUserFileEntry(entry, n);
    if (kind == kXcUserEntryCreating || kind == kXcUserEntryDeleting) {
        uint32_t rv = SelectTokenFile(h, id);
        if (rv != 0 || (rv = DeleteTokenFile(h, id)) == 0) {
            return ClearEntry(h, n);
        }
        RestoreEntry(h, n, entry);
        return MapAccess(rv);
    }
    if (kind != kXcUserEntryFile) {
        return kXcFileNotFound;
    }
    if (XcUserFileWriteNeedsLogin(entry.flags)) {
        rc = LogInAndReread(d, n, &entry);
        if (rc != kXcOk) {
            return rc;
        }
        h = d.device();
    }
    uint32_t rv = SelectTokenFile(h, id);
    if (rv != 0) {
        return rv;
    }
    XcUserFileEntry marked = entry;
    marked.id = static_cast<uint16_t>(kXcUserMarkerDelete);
    rv = WriteEntry(h, n, marked);
    if (rv != 0) {
        return rv;
    }
    rv = DeleteTokenFile(h, id);
    if (rv != 0) {
        WriteEntry(h, n, entry);
        return MapAccess(rv);
    }
    rv = ClearEntry(h, n);
    d.Release();
    d.RefreshModuleCache();
    return rv;
}

XcError XC_API XC_WriteUserFileEx(XcUserFileHandle file, const uint8_t* data, uint32_t length, uint32_t offset) {
    if (file == 0 || data == nullptr) {
        return kXcBadHandle;
    }
    if (length == 0) {
        return kXcBadDataLength;
    }
    OpenedFile f;
    uint32_t rc = f.Open(file);
    if (rc == kXcOk) {
        rc = CheckUserFileWrite(f.entry.size, offset, length);
    }
    if (rc == kXcOk && XcUserFileWriteNeedsLogin(f.entry.flags)) {
        rc = LogInAndReread(f.d, f.n, &f.entry);
    }
    if (rc != kXcOk) {
        return rc;
    }
    uint32_t rv = SelectTokenFile(f.d.device(), XcUserFileId(f.n));
    if (rv == 0) {
        rv = WriteTokenFile(f.d.device(), data, offset, length);
    }
    return MapAccess(rv);
}

XcError XC_API XC_ReadUserFileEx(XcUserFileHandle file, uint8_t* out, uint32_t* length, uint32_t offset) {
    if (file == 0) {
        return kXcBadHandle;
    }
    if (length == nullptr) {
        return kXcBadArgument;
    }
    if (out != nullptr && *length == 0) {
        return kXcBadDataLength;
    }
    OpenedFile f;
    uint32_t rc = f.Open(file);
    if (rc != kXcOk) {
        return rc;
    }
    if (offset >= f.entry.size) {
        return kXcBadDataLength;
    }
    if (out == nullptr) {
        *length = f.entry.size - offset;
        return kXcOk;
    }
    uint32_t want = *length;
    ClampUserFileRead(f.entry.size, offset, &want);
    if (XcUserFileReadNeedsLogin(f.entry.flags)) {
        rc = LogInAndReread(f.d, f.n, &f.entry);
        if (rc != kXcOk) {
            return rc;
        }
    }
    uint32_t rv = SelectTokenFile(f.d.device(), XcUserFileId(f.n));
    if (rv == 0) {
        rv = ReadTokenFile(f.d.device(), out, offset, want);
    }
    if (rv == 0) {
        *length = want;
    }
    return MapAccess(rv);
}

XcError XC_API XC_GetUserFileInfo(XcUserFileHandle file, uint32_t* size, uint32_t* flags) {
    if (file == 0) {
        return kXcBadHandle;
    }
    if (size == nullptr || flags == nullptr) {
        return kXcBadArgument;
    }
    OpenedFile f;
    uint32_t rc = f.Open(file);
    if (rc == kXcOk) {
        *size = f.entry.size;
        *flags = f.entry.flags;
    }
    return rc;
}

XcError XC_API XC_ListUserFile(XcKeyHandle key, uint32_t* numbers, uint32_t* count) {
    uint32_t rc = XcCheckKeyHandle(key);
    if (rc != kXcOk) {
        return rc;
    }
    if (count == nullptr || (numbers != nullptr && *count == 0)) {
        return kXcBadArgument;
    }
    UserFileDevice d;
    rc = d.Open(key);
    if (rc != kXcOk) {
        return rc;
    }
    const TokenApiHandle h = d.device();
    uint32_t found[kXcUserFileCount];
    uint32_t total = 0;
    if (SelectDirectory(h) == 0) {
        for (uint32_t n = 1; n <= kXcUserFileCount; ++n) {
            XcUserFileEntry entry{};
            bool present = false;
            if (ReadEntry(h, n, &entry) != 0 || RepairForListing(h, n, entry, &present) != 0) {
                break;
            }
            if (present) {
                found[total++] = n;
            }
        }
    }
    d.Release();
    if (numbers == nullptr) {
        *count = total;
        return kXcOk;
    }
    if (*count < total) {
        *count = total;
        return kXcBufferTooSmall;
    }
    memcpy(numbers, found, total * sizeof(found[0]));
    *count = total;
    return kXcOk;
}

}  // extern "C"
