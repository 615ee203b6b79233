// The token library's one face for the programs that link Quessar: the
// security descriptor it exports by name (C linkage) for the token
// manager's single-instance mapping. The shared cache beside it
// (token_cache.h) stays private to the library.
#pragma once

#if defined(_WIN32)
#include <windows.h>

extern "C" {
// Fills descriptor with a DACL granting GENERIC_ALL to Authenticated Users
// (S-1-5-11) only. The DACL is allocated; FreeAuthUsersSecurityDescriptor
// releases it once the object exists.
BOOL InitAuthUsersSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor);
void FreeAuthUsersSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor);
}
#endif
