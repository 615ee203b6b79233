// The certificate control library as the token plug-in reaches it: found
// beside npdovrin.dll, else in the system folder, always by full path, and
// its ten operations taken from OcxGetFunction before every call.
#ifndef PLUGINS_DOVRIN_DOVRIN_CONTROL_WIN_H
#define PLUGINS_DOVRIN_DOVRIN_CONTROL_WIN_H

#include <windows.h>

#include "controls/tessom/ocx_api.h"

namespace dovrin {

// The operations in index order: entry i holds operation i + 1.
struct OcxTable {
    void* entries[10];
};

// The plug-in's own module (kept by DllMain): the folder the control is
// looked for first.
void SetPluginModule(HMODULE module);

// Loads the control on first use (later calls reuse the module; a failed
// load is tried again next time) and fills table through
// OcxGetFunction(1..10).
// False when no control library loads, it lacks OcxGetFunction, or an
// index is refused or handed out null; the table is then cleared.
bool LoadOcxFunctionTable(OcxTable* table);

}  // namespace dovrin

#endif
