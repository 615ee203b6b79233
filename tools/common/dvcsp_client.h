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

// Fills *table from the library's GetSlotFunctionList (version 0 written
// first). 0; the export's own non-zero result (the table is left as it
// was); or kDvcspLibraryMissing. Any thread; each call binds afresh.
uint32_t LoadDvcspFunctionList(DvcspFunctionList* table);

#endif
