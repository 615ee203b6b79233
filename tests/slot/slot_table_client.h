/* Checks of the slot function table written in plain C, as the programs
 * that load the library see it: only the public header and the table. */
#ifndef TESTS_SLOT_SLOT_TABLE_CLIENT_H
#define TESTS_SLOT_SLOT_TABLE_CLIENT_H

#include "ii/slot/slot_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills sentinel tables with versions 0, 1, 2, 3, 4, 5, 0xF0000001 and
 * 0xFFFFFFFF and checks which entries were written, the version written
 * back and the null table. 0 when all hold, else the first failure's line
 * (why gets a short text). */
int SlotClientVersionMatrix(PFN_GetSlotFunctionList get, char* why, unsigned cap);

/* Calls every slot entry with slots 0, 13 and -1; 0 when each gave 4. */
int SlotClientRefusesBadSlots(const SlotFunctionList* t, char* why, unsigned cap);

/* The records that cross the table, as a C caller lays them out: the
 * header's layout asserts hold for this compiler and target; container
 * index of the slot (connected and locked by the caller) is named name and
 * holds a signature certificate of cert_len bytes, which ContainerEnum and
 * ContainerGetInfo report in the same record; SymKeyInit fills a host DES
 * key's context at the fields' offsets; an init block whose first word is
 * not 0 gives 26. 0 when all hold, else the first failure's line. */
int SlotClientRecords(const SlotFunctionList* t, uint32_t slot, uint8_t index, const char* name, uint32_t cert_len,
                      char* why, unsigned cap);

#ifdef __cplusplus
}
#endif

#endif
