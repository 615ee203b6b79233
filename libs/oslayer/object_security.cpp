/*
 * Builds security settings for the library's kernel objects. HvInitObjectSecurity fills an
 * absolute descriptor whose DACL grants everything to Authenticated Users and to the Low mandatory
 * level SID, and HvObjectSecurity wraps it in SECURITY_ATTRIBUTES for creating objects.
 * HvSetLowIntegrityLabel gives an existing object a Low integrity label. HvOwnerSecurity describes
 * objects owned by the current user and open only to that user and SYSTEM, and checks whether an
 * existing object fits that description.
 */
#include "libs/oslayer/object_security.h"

#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>
#include <string.h>

#include "libs/oslayer/system_library.h"

namespace {

using ConvertSddlFn = BOOL(WINAPI*)(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);

// Resolved once; resolving twice from two threads is harmless.
ConvertSddlFn g_convertSddl = nullptr;
// Set after the first lookup whether or not it found the function, so a missing function is not
// looked up again.
bool g_convertSddlResolved = false;

}  // namespace

int HvInitObjectSecurity(SECURITY_DESCRIPTOR* descriptor, PACL* dacl) {
    if (descriptor == nullptr || dacl == nullptr) {
        return 0;
    }
    *dacl = nullptr;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    SID_IDENTIFIER_AUTHORITY labelAuthority = SECURITY_MANDATORY_LABEL_AUTHORITY;
    PSID authenticated = nullptr;
    PSID lowLevel = nullptr;
    int ok = 0;
    if (AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0,
                                 &authenticated) &&
        AllocateAndInitializeSid(&labelAuthority, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0,
                                 &lowLevel)) {
        // Sized for exactly two allowed entries: sizeof(ACCESS_ALLOWED_ACE) already counts the
        // DWORD SidStart where the SID begins, so that is subtracted and each full SID length
        // added.
        DWORD size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                     GetLengthSid(authenticated) + GetLengthSid(lowLevel);
        PACL acl = static_cast<PACL>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
        // The descriptor only points at the ACL, so the ACL must live as long as the descriptor;
        // it passes to the caller through *dacl, to be freed with HeapFree. On any failed step the
        // ACL is freed and *dacl stays null.
        if (acl != nullptr && InitializeAcl(acl, size, ACL_REVISION) &&
            AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, authenticated) &&
            AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, lowLevel) &&
            InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)) {
            *dacl = acl;
            ok = 1;
        } else if (acl != nullptr) {
            HeapFree(GetProcessHeap(), 0, acl);
        }
    }
    if (authenticated != nullptr) {
        FreeSid(authenticated);
    }
    if (lowLevel != nullptr) {
        FreeSid(lowLevel);
    }
    return ok;
}

int HvSetLowIntegrityLabel(HANDLE handle) {
    if (!g_convertSddlResolved) {
        HMODULE advapi = GetModuleHandleA("advapi32.dll");
        if (advapi == nullptr) {
            advapi = HvLoadSystemLibrary("advapi32.dll");
        }
        HvResolve(advapi, "ConvertStringSecurityDescriptorToSecurityDescriptorW", &g_convertSddl);
        g_convertSddlResolved = true;
    }
    if (g_convertSddl == nullptr || handle == nullptr) {
        return 0;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The SDDL is a mandatory label at Low level with no-write-up; the converted descriptor is
    // freed with LocalFree as that conversion requires.
    if (!g_convertSddl(L"S:(ML;;NW;;;LW)", SDDL_REVISION_1, &sd, nullptr)) {
        return 0;
    }
    int ok = 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL sacl = nullptr;
    // present is checked as well, since the call can succeed for a descriptor that has no SACL to
    // apply.
    if (GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted) && present) {
        ok = SetSecurityInfo(handle, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                             sacl) == ERROR_SUCCESS ? 1 : 0;
    }
    LocalFree(sd);
    return ok;
}

HvObjectSecurity::HvObjectSecurity(BOOL inheritable) {
    sa_.nLength = sizeof(sa_);
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = inheritable;
    ok_ = HvInitObjectSecurity(&sd_, &dacl_) == 1;
}

HvObjectSecurity::~HvObjectSecurity() {
    if (dacl_ != nullptr) {
        HeapFree(GetProcessHeap(), 0, dacl_);
    }
}

HvOwnerSecurity::HvOwnerSecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return;
    }
    DWORD size = 0;
    // The first call only reports the needed size; the second fills a buffer of that size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_ = static_cast<TOKEN_USER*>(LocalAlloc(LPTR, size));
    bool ok = user_ != nullptr && GetTokenInformation(token, TokenUser, user_, size, &size);
    CloseHandle(token);
    if (!ok) {
        if (user_ != nullptr) {
            LocalFree(user_);
            user_ = nullptr;
        }
        return;
    }
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system_)) {
        system_ = nullptr;
        return;
    }
    DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                    GetLengthSid(user_->User.Sid) + GetLengthSid(system_);
    acl_ = static_cast<PACL>(LocalAlloc(LPTR, aclSize));
    ok_ = acl_ != nullptr && InitializeAcl(acl_, aclSize, ACL_REVISION) &&
          AddAccessAllowedAce(acl_, ACL_REVISION, GENERIC_ALL, user_->User.Sid) &&
          AddAccessAllowedAce(acl_, ACL_REVISION, GENERIC_ALL, system_) &&
          InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) &&
          SetSecurityDescriptorOwner(&sd_, user_->User.Sid, FALSE) &&
          SetSecurityDescriptorDacl(&sd_, TRUE, acl_, FALSE);
    sa_.nLength = sizeof(sa_);
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = FALSE;
}

HvOwnerSecurity::~HvOwnerSecurity() {
    if (acl_ != nullptr) {
        LocalFree(acl_);
    }
    if (user_ != nullptr) {
        LocalFree(user_);
    }
    if (system_ != nullptr) {
        FreeSid(system_);
    }
}

// Own means owned by the current user, with a DACL whose allowed entries each name that user or
// SYSTEM. A null DACL, which admits everyone, fails; an empty one passes. Example: allow-user,
// deny-Everyone, allow-SYSTEM passes; an allow for Authenticated Users fails.
int HvOwnerSecurity::IsOwnObject(HANDLE object) const {
    if (!ok_ || object == nullptr) {
        return 0;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return 0;
    }
    bool ok = owner != nullptr && EqualSid(owner, user_->User.Sid) && dacl != nullptr;
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
            ok = false;
        } else if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            ok = EqualSid(sid, user_->User.Sid) || EqualSid(sid, system_);
        } else {
            // A deny entry takes nothing away from the user and SYSTEM;
            // any other kind may grant someone else.
            ok = ace->AceType == ACCESS_DENIED_ACE_TYPE;
        }
    }
    // owner and dacl point into sd, so they are used only before this free.
    LocalFree(sd);
    return ok ? 1 : 0;
}
