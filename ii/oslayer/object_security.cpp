/*
 * Builds the security that shared kernel objects get. HvInitObjectSecurity fills an absolute
 * descriptor whose heap-allocated DACL allows two SIDs. HvObjectSecurity wraps that descriptor in
 * SECURITY_ATTRIBUTES and frees the DACL when it is destroyed. HvSetLowIntegrityLabel adds a low
 * mandatory label to a handle that already exists, so callers create the object with the
 * attributes first and label it afterwards. The conversion function used for the label is looked
 * up in advapi32 on first use and cached in two file globals.
 */
#include "ii/oslayer/object_security.h"

#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>
#include <string.h>

#include "ii/oslayer/system_library.h"

namespace {

using ConvertSddlFn = BOOL(WINAPI*)(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);

// Resolved once; resolving twice from two threads is harmless.
ConvertSddlFn g_convertSddl = nullptr;
// Set even when the lookup fails, so the function is looked up only once; on a system without it,
// every later call returns 0.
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
        // The size is the ACL header plus two ACEs. Each ACCESS_ALLOWED_ACE already counts the
        // first DWORD of its SID (SidStart), so that DWORD is subtracted and the full SID lengths
        // are added.
        DWORD size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                     GetLengthSid(authenticated) + GetLengthSid(lowLevel);
        PACL acl = static_cast<PACL>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
        // If any step fails, the ACL is freed, *dacl stays null and 0 is returned. The descriptor
        // stores only a pointer to the ACL, so on success the ACL must stay allocated for as long
        // as the descriptor is used.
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
    // The ACEs hold copies of the SIDs, so both SIDs are freed on every path, success included.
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
    // Parses into a self-relative descriptor whose SACL holds the single label ACE; only that SACL
    // is applied below.
    if (!g_convertSddl(L"S:(ML;;NW;;;LW)", SDDL_REVISION_1, &sd, nullptr)) {
        return 0;
    }
    int ok = 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL sacl = nullptr;
    if (GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted) && present) {
        ok = SetSecurityInfo(handle, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                             sacl) == ERROR_SUCCESS ? 1 : 0;
    }
    // The converted descriptor is allocated by the conversion call, so it is released with
    // LocalFree whether or not the label was set.
    LocalFree(sd);
    return ok;
}

HvObjectSecurity::HvObjectSecurity(BOOL inheritable) {
    sa_.nLength = sizeof(sa_);
    // sa_ points into this object, which is why copying is deleted: a copy would point at another
    // object's descriptor.
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = inheritable;
    ok_ = HvInitObjectSecurity(&sd_, &dacl_) == 1;
}

HvObjectSecurity::~HvObjectSecurity() {
    if (dacl_ != nullptr) {
        HeapFree(GetProcessHeap(), 0, dacl_);
    }
}
