// The V2.0 keys' provider library (DVCSP_rvlt, outside the system) as the
// token manager, the registrar and the certificate control bind it: at run
// time, by full path only, from the folder of the module that holds this
// code (a program's own folder, a control's), then from the system folder,
// where the token maker may have installed it; never import-linked, so
// that a program whose library is missing still starts and says so. The
// file is DVCSP_LIBRARY_NAME of the caller's bitness. A library once bound
// stays loaded: the table points into it.
#ifndef TOOLS_COMMON_DVCSP_CLIENT_H
#define TOOLS_COMMON_DVCSP_CLIENT_H

#include <stdint.h>

#include <string>

#include "tools/common/dvcsp_api.h"

// The result when neither folder holds the library with its
// GetSlotFunctionList export (ERROR_DLL_INIT_FAILED).
enum : uint32_t { kDvcspLibraryMissing = 1114 };

// The room the token manager and the registrar give the library's slot
// and container lists.
constexpr uint32_t kDvcspMaxSlots = 32;
constexpr uint32_t kDvcspMaxContainers = 64;
// The most slot ids read from the library's list, which may refuse a
// shorter array; of them the first kDvcspMaxSlots are followed.
constexpr uint32_t kDvcspMaxListedSlots = 1024;

// Fills *table from the library's GetSlotFunctionList, handed a zeroed
// block of DVCSP_TABLE_ROOM entries (version 0); the entries past the
// table's are dropped. 0; the export's own non-zero result (the table is
// left as it was); or kDvcspLibraryMissing. Any thread; each call binds
// afresh.
uint32_t LoadDvcspFunctionList(DvcspFunctionList* table);

// The fields the tools read of a key's token record (entry 8).
struct DvcspTokenFields {
    std::string label;   // the text from byte 3, at most 44 bytes
    std::string serial;  // the text from byte 47, at most 37 bytes
    uint32_t flags = 0;  // DVCSP_TOKEN_*
};

// Entry 8 of table for slot, read into a zeroed block of
// DVCSP_TOKEN_RECORD_ROOM bytes, and its fields by offset. 0; the entry's
// own non-zero result (*fields left as it was); DVCSP_RC_NOT_SUPPORTED
// when the table has no entry 8.
uint32_t ReadDvcspTokenFields(const DvcspFunctionList& table, uint32_t slot, DvcspTokenFields* fields);

#endif
