// Data objects and extension objects: numbered opaque objects stored as
// files of the token file system, with one index file per kind that says
// which numbers are in use and how long each object is (8-byte entries:
// u32 reserved 0, u32 length, 0 = free; entry n - 1 describes object n).
//
//   kind                 object files  index   area    count (F001 byte)
//   data objects         0x2200 + n    0xF009  secret  43
//   extension, family 23 0x2300 + n    0xF00A  public  41
//   extension, family 24 0x2400 + n    0xF00B  secret  42
//
// Ids are checked before any card write: 1 <= n <= count (else 4), and
// extension ids lie in families 0x23 and 0x24 (else 4). A header count of 0
// gives 21. Reads and lists follow the output-buffer rule: *length or
// *count is the caller's capacity; a null buffer asks for the size; a short
// one gives 0xE0600005 with the size needed. A write frees the entry first,
// then replaces the object file, then records the new length, so an
// interrupted write leaves a free entry, never one naming a wrong file.
// Slot 1..12 (else 4); callers hold the device lock.
#ifndef II_SLOT_TOKEN_OBJECTS_H
#define II_SLOT_TOKEN_OBJECTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    TOKEN_OBJECT_USED = 0xFFFFFFFFu,  // IsUsed: used; Read/Delete: free entry
    TOKEN_EXT_FAMILY_PUBLIC = 1,      // kinds bit 0: family 0x23
    TOKEN_EXT_FAMILY_SECRET = 2,      // kinds bit 1: family 0x24
};

uint32_t DataObjectList(uint32_t slot, uint32_t* ids, uint32_t* count);
uint32_t DataObjectFindFree(uint32_t slot, uint32_t* id);
uint32_t DataObjectIsUsed(uint32_t slot, int32_t id);
uint32_t DataObjectRead(uint32_t slot, int32_t id, uint8_t* out, uint32_t* length);
uint32_t DataObjectWrite(uint32_t slot, uint32_t id, uint32_t unused1, uint32_t unused2, uint32_t unused3,
                         const uint8_t* data, uint32_t length);
uint32_t DataObjectDelete(uint32_t slot, uint32_t id);

uint32_t ExtObjectList(uint32_t slot, uint32_t kinds, uint32_t* ids, uint32_t* count);
uint32_t ExtObjectFindFree(uint32_t slot, uint32_t kinds, uint32_t* id);
uint32_t ExtObjectIsUsed(uint32_t slot, uint32_t id);
uint32_t ExtObjectRead(uint32_t slot, uint32_t id, uint8_t* out, uint32_t* length);
uint32_t ExtObjectWrite(uint32_t slot, uint16_t id, const uint8_t* data, uint32_t length);
uint32_t ExtObjectDelete(uint32_t slot, int16_t id);

#ifdef __cplusplus
}
#endif

#endif
