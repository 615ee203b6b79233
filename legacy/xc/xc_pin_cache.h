// The XC token API's PIN cache: a PIN verified in one process of the user
// is found by the next process of the same user that uses the same token.
// The table (legacy/services/csp_services.h: 8 entries of 56 bytes) is a named
// mapping guarded by a named mutex, both named for the user's SID and
// granted to the user and SYSTEM only. A PIN enters it only as a block
// (legacy/xc/xc_pin_block.h) protected by CryptProtectMemory for the logon
// session, so the mapping and this library alone never give it back.
// Windows only.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "legacy/xc/xc_pin_block.h"

// CryptProtectMemory and CryptUnprotectMemory of crypt32, taken by full
// path; tests substitute stand-ins.
struct PinProtectApi {
    BOOL(WINAPI* CryptProtectMemory)(LPVOID data, DWORD size, DWORD flags);
    BOOL(WINAPI* CryptUnprotectMemory)(LPVOID data, DWORD size, DWORD flags);
};

// Replaces the resolver of the protection functions (null restores the
// system's: crypt32.dll from the system directory, which may be null when
// the library cannot be loaded). Takes effect at the next OpenPinCache
// after ClosePinCache. For tests.
void SetPinProtectResolver(void (*resolver)(HMODULE crypt32, PinProtectApi* api));

// Opens the cache for this process once: opens or creates the mutex and the
// 448-byte mapping (zero-filled by the creator, low-integrity label) under
// the user's names. An object that exists already is used only when its
// owner is the user and its DACL allows nobody else; when it is not, when
// the security descriptor cannot be built or the protection functions are
// missing, the process works without the cache (traced once) and every
// call returns 0. 1 when the cache is open.
int OpenPinCache();

// Closes this process's handles; the next OpenPinCache tries again.
void ClosePinCache();

// The one routine that writes PINs to the cache. Takes, under the mutex,
// the first entry in use for the 16-byte token id, else the last free
// entry, else entry 0; zeroes it and writes in use 1, the token id and,
// for a PIN, the length word 32 and the protected block (length 0 and no
// block for pin null with length 0). The length must lie within
// minLength..maxLength, maxLength at most kPinBlockMaxPin. 1 when stored;
// 0 for bad arguments, a cache that is not open, or a failed protection.
int PinCacheStore(const uint8_t tokenId[16], const uint8_t* pin, uint32_t length, uint32_t minLength,
                  uint32_t maxLength);

// Reads the PIN of the first entry in use for the token id into pin (room
// for kPinBlockMaxPin bytes) and its true length into *length. An entry
// without a block, or whose block does not unprotect to a valid block for
// this id and the length rule, counts as none: *length 0. 1 when the cache
// could be read (found or not), 0 otherwise (*length 0). The clear block
// lives only in a local buffer that is wiped.
int PinCacheLoad(const uint8_t tokenId[16], uint8_t* pin, uint32_t* length, uint32_t minLength, uint32_t maxLength);
