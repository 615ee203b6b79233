// The tools' binding of the II provider library's slot function table,
// shared by the token manager, the certificate registrar, the certificate
// control and the key enumeration API: one process-wide table and one
// guarded wrapper per entry any of them calls.
//
// The library is taken by full path only, never through the search path:
// first from the folder of the module that holds this code, then from the
// system folder; "Vantrel.dll" in 32-bit processes, "Vantrel_64.dll" in
// 64-bit ones. A library once loaded stays loaded (the table points into
// it), so loading again at every enumeration only refills the table.
#ifndef TOOLS_COMMON_II_SLOT_CLIENT_H
#define TOOLS_COMMON_II_SLOT_CLIENT_H

#include <stdint.h>

#include "ii/slot/slot_api.h"

// The result of the loader when the library or its GetSlotFunctionList
// export is missing (ERROR_DLL_INIT_FAILED).
enum : uint32_t { kIISlotLibraryMissing = 1114 };
// Every wrapper's result when its entry was never filled.
enum : uint32_t { kIISlotEntryMissing = 1 };

// Loads the library (see above), asks for table version 4 and keeps the
// table. 0, GetSlotFunctionList's own non-zero result, or 1114 when
// neither folder holds a library with the export. A failed load leaves the
// table as it was.
uint32_t LoadSlotFunctionList();

// The loader for one candidate: path must be a full path (a bare or
// relative name gives 1114 without a load). Same results as above.
uint32_t LoadSlotFunctionListFrom(const wchar_t* path);

// The process-wide table (for the tests' interposition and for reading
// the version; callers use the wrappers).
SlotFunctionList* IISlotFunctionTable();

// The wrappers: each passes its arguments to its entry unchanged and
// returns the entry's CardStatusCode, or 1 when the entry is null. The
// arrays are the entries' own: SlotList's ids and SlotWaitEvent's infos
// must hold 12 elements, ContainerEnum's 16 records.
uint32_t IIGetSlotList(uint32_t* ids, uint32_t* count);                                   // 0
uint32_t IIConnect(uint32_t slot, uint16_t code);                                         // 1
uint32_t IIGetSlotInfo(uint32_t slot, SlotInfo* out);                                     // 2
uint32_t IILock(uint32_t slot);                                                           // 4
uint32_t IIUnlock(uint32_t slot);                                                         // 5
uint32_t IIChangePin(uint32_t slot, int32_t kind, const uint8_t* old_pin, uint32_t old_len, const uint8_t* new_pin,
                     uint32_t new_len);                                                   // 6
uint32_t IIGetCurrentCharset(uint32_t slot, uint8_t* charset, uint8_t* language);         // 8
uint32_t IISetLanguage(uint32_t slot, const char* language);                              // 11
uint32_t IIGetTokenInfo(uint32_t slot, TokenInfo* out);                                   // 15
uint32_t IIEnumContainers(uint32_t slot, ContainerInfo* rows, uint32_t* count);           // 16
uint32_t IIReadCert(uint32_t slot, uint8_t container, uint32_t key_spec, uint8_t* buffer,
                    uint32_t* length);                                                    // 19
uint32_t IIWaitSlotEvent(uint8_t block, uint8_t listener, uint8_t* changed, SlotInfo* infos,
                         uint32_t* count);                                                // 20
uint32_t IIGetCachedPin(uint32_t slot, uint8_t* pin, uint32_t* length);                   // 22
uint32_t IIFindContainer(uint32_t slot, const char* name, uint8_t* index);                // 25
uint32_t IIDeleteContainer(uint32_t slot, uint8_t container, uint32_t flags);             // 30
uint32_t IIUIVerifyUserPin(uint32_t slot);                                                // 35
uint32_t IITransmit(uint32_t slot, const uint8_t* command, uint32_t length, uint8_t* response,
                    uint32_t* response_len, uint32_t flag);                               // 49
uint32_t IIGetUserPinChangeState(uint32_t slot, uint8_t* state);                          // 52

#endif
