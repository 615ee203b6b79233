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
