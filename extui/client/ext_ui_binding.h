// The binding of the dialog library Fennow (Windows), shared by every
// library that shows its dialogs. Fennow is taken only from the folder of
// the module that holds this code, by the name of the build's bitness
// ("Fennow_64.dll" in 64-bit builds, "Fennow.dll" in 32-bit ones), and
// used only once its function table (version 2) is complete; the library
// stays loaded.
#ifndef II_SLOT_EXT_UI_BINDING_H
#define II_SLOT_EXT_UI_BINDING_H

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include "extui/ext_ui.h"

namespace ii_slot {

// 0 once the dialog library is bound; 1114 when it is missing from our
// folder, has no GetExtUIFunList or leaves an entry null (tried again on
// the next call).
uint32_t BindExtUiLibrary();
// The bound table, or null before a successful bind.
const ExtUiFunctionTable* BoundExtUiTable();
// The full path the dialog library is taken from (0 terminated); false when
// our own module's path cannot be had or does not fit.
bool ExtUiLibraryPath(wchar_t* out, size_t capacity);

// The dialog library's message box (entry 5) with length characters of
// text, the dialog language (1, 2, 3), the owner and the style: the button
// chosen; 87 for a null text or a length outside 1 to 512; 1114 without
// the library.
uint32_t ExtUiMessageBox(HWND owner, const wchar_t* text, size_t length, uint8_t language, uint32_t style);

}  // namespace ii_slot

#endif
