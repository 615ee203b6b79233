// Named page-file-backed shared memory with a guard mutex. The mapping
// starts with a u32 holding its total size (payload + 4); the payload
// follows at byte 4.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "libs/oslayer/hv_status.h"

struct HvShareMem {
    HANDLE mapping;
    HANDLE mutex;          // guard: payload is touched only while it is held
    uint8_t* view;
    uint32_t payloadSize;
};

// CreateFileMappingA with the shared objects' security when `sa` is null
// (inheritable), then the low-integrity label. Returns the handle or null.
HANDLE HvCreateFileMapping(HANDLE file, SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                           const char* name);

// A page-file-backed read-write mapping of `size` bytes, name used as is.
HvErrorCode HvCreatePagefileMapping(const char* name, uint32_t size, HANDLE* out);

// Opens the shared memory `name` (through MakeShareMemName), or creates it
// with `payloadSize` bytes of zeroed payload when it does not exist and
// payloadSize is not 0. An existing mapping must carry a size word that
// fits the mapped view (HV_E_INVALID_DATA otherwise: it was not made by
// us). The guard mutex "ShareMemoryMutext_" + name is opened or created.
// On success *out is a heap record owned by the caller until
// HvShareMemClose.
HvErrorCode HvShareMemOpen(const char* name, uint32_t payloadSize, HvShareMem** out);

// Guard mutex. `timeoutMs` bounds the wait (INFINITE allowed).
HvErrorCode HvShareMemLock(HvShareMem* mem, uint32_t timeoutMs = INFINITE);
HvErrorCode HvShareMemUnlock(HvShareMem* mem);
HvErrorCode HvShareMemGetSize(HvShareMem* mem, uint32_t* size);

// Copy out of / into the payload at `offset`, under the guard mutex.
// HV_E_INVALID_PARAMETER for null arguments, HV_E_OFFSET_BEYOND_SIZE when
// offset >= size, HV_E_RANGE_BEYOND_SIZE when offset + length > size.
HvErrorCode HvShareMemRead(HvShareMem* mem, uint32_t offset, void* buffer, uint32_t length);
HvErrorCode HvShareMemWrite(HvShareMem* mem, uint32_t offset, const void* buffer, uint32_t length);

// Unmaps, closes and frees the record.
HvErrorCode HvShareMemClose(HvShareMem* mem);

// A record of seven handle-sized fields whose second is a mapped view and
// whose third a mutex (held by the caller): releases and closes the mutex,
// unmaps the view, closes the other non-null handles and zeroes the record.
// ERROR_INVALID_PARAMETER (87) for a null record.
struct HvShareMemRecord7 {
    HANDLE mapping;
    void* view;
    HANDLE mutex;
    HANDLE other[4];
};
uint32_t HvShareMemRelease(HvShareMemRecord7* record);
