/*
 * Tells whether the host process is an Office process, via ii_slot.
 */
#include "extui/client/pin_owner.h"
#include "legacy/xc/xc_shared.h"

bool IsOfficeHostProcess() { return ii_slot::IsOfficeProcess(); }
