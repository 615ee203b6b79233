// Security for kernel objects shared across processes and integrity levels.
#pragma once

#include <windows.h>

// Fills an absolute security descriptor whose DACL grants GENERIC_ALL to
// Authenticated Users (S-1-5-11) and to the Low Mandatory Level
// (S-1-16-4096). The DACL is allocated on the process heap and returned in
// *dacl; the caller frees it with HeapFree(GetProcessHeap(), 0, *dacl) once
// the object exists. Returns 1 on success, 0 otherwise (nothing to free).
int HvInitObjectSecurity(SECURITY_DESCRIPTOR* descriptor, PACL* dacl);

// Labels a kernel object low-integrity, no write-up ("S:(ML;;NW;;;LW)"), so
// that low-integrity processes (browsers) can open it. Returns 1 when the
// label was set, 0 when the system lacks labels or the call failed.
int HvSetLowIntegrityLabel(HANDLE handle);

// HvLoadSystemLibrary lives in system_library.h.

// Security attributes built by HvInitObjectSecurity that free themselves.
class HvObjectSecurity {
public:
    explicit HvObjectSecurity(BOOL inheritable);
    ~HvObjectSecurity();
    HvObjectSecurity(const HvObjectSecurity&) = delete;
    HvObjectSecurity& operator=(const HvObjectSecurity&) = delete;

    // Null when the descriptor could not be built.
    SECURITY_ATTRIBUTES* attributes() { return ok_ ? &sa_ : nullptr; }

private:
    SECURITY_DESCRIPTOR sd_;
    SECURITY_ATTRIBUTES sa_;
    PACL dacl_ = nullptr;
    bool ok_ = false;
};

// Security attributes whose DACL grants GENERIC_ALL to the process's user
// and to SYSTEM only, with the user as owner: for objects that every process
// of the user trusts (the token cache, the PIN cache). Not inheritable.
class HvOwnerSecurity {
public:
    HvOwnerSecurity();
    ~HvOwnerSecurity();
    HvOwnerSecurity(const HvOwnerSecurity&) = delete;
    HvOwnerSecurity& operator=(const HvOwnerSecurity&) = delete;

    // Null when the descriptor could not be built.
    SECURITY_ATTRIBUTES* attributes() { return ok_ ? &sa_ : nullptr; }
    // The process's user SID (null when it could not be read).
    PSID user() const { return user_ != nullptr ? user_->User.Sid : nullptr; }

    // 1 when the kernel object's owner (read back with GetSecurityInfo) is
    // the user and its DACL allows nobody but the user and SYSTEM (a null
    // DACL allows everybody); 0 otherwise or when it cannot be read. An
    // object taken first by someone else fails this.
    int IsOwnObject(HANDLE object) const;

private:
    TOKEN_USER* user_ = nullptr;
    PSID system_ = nullptr;
    PACL acl_ = nullptr;
    SECURITY_DESCRIPTOR sd_;
    SECURITY_ATTRIBUTES sa_ = {};
    bool ok_ = false;
};
