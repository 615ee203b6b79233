// A stand-in for the dialog library that is incomplete: its table leaves
// the check display (entry 7) null. The binding must refuse it.
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include "extui/ext_ui.h"

namespace {

uint32_t WINAPI Nothing() { return 0x12340006u; }

}  // namespace

extern "C" uint32_t WINAPI GetExtUIFunList(ExtUiFunctionTable* table) {
    if (table == nullptr) return 0x12340002u;
    table->notSupported = Nothing;
    table->selectKey = reinterpret_cast<PFN_ExtUiSelectKey>(reinterpret_cast<void*>(Nothing));
    table->getPin = reinterpret_cast<PFN_ExtUiGetPin>(reinterpret_cast<void*>(Nothing));
    table->changePin = reinterpret_cast<PFN_ExtUiChangePin>(reinterpret_cast<void*>(Nothing));
    table->changePinFirstUse = reinterpret_cast<PFN_ExtUiChangePin>(reinterpret_cast<void*>(Nothing));
    table->messageBox = reinterpret_cast<PFN_ExtUiMessageBox>(reinterpret_cast<void*>(Nothing));
    table->signConfirm = reinterpret_cast<PFN_ExtUiSignConfirm>(reinterpret_cast<void*>(Nothing));
    table->checkInfo = nullptr;
    table->noOp8 = Nothing;
    table->noOp9 = Nothing;
    table->version = 2;
    return 0;
}
