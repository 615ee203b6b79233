// Quessar's PKCS#11 module inside the library: module state, slots,
// sessions and the two-level lock. Shared by the module's own files only;
// other parts of Quessar use quessar_services.h.
#pragma once

#include <stdint.h>

#include <vector>

#include "legacy/p11/pkcs11.h"
#include "legacy/p11/pklib.h"

enum : uint32_t {
    kP11SlotCount = 8,
    kP11MaxPinLength = 32,
    kP11MaxSessionNumber = 0xFFFE,
    kP11HandleLimit = 0x80000,
};

// A PIN of a wrong length (empty, missing, too long) answers 0xA1, the value
// the module's callers know for it.
#define CKR_P11_PIN_LENGTH CKR_PIN_INVALID

enum : uint32_t { kSlotEventNone = 0, kSlotEventRemoved = 1, kSlotEventInserted = 2 };

struct SlotBlock;

struct SessionRecord {
    CK_SESSION_HANDLE handle = 0;
    CK_FLAGS flags = 0;
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
    CK_ULONG deviceError = 0;
    CK_VOID_PTR application = nullptr;
    CK_NOTIFY notify = nullptr;
    SlotBlock* slot = nullptr;
    bool findActive = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t findCursor = 0;
};

struct SlotBlock {
    uint32_t slotId = 0;  // 0: free
    TokenDeviceContext* context = nullptr;
    CK_USER_TYPE userType = 0;
    uint8_t* pin = nullptr;
    uint8_t pinLength = 0;
    std::vector<SessionRecord*> sessions;  // ascending handles
    uint32_t pendingEvent = kSlotEventNone;
};

// Whether C_Initialize has succeeded and C_Finalize not yet run.
bool P11Initialized();
