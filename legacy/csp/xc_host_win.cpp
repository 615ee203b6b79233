/*
 * Gives the shared provider code IsOfficeHostProcess, answered wholly by ii_slot::IsOfficeProcess.
 */
#include "extui/client/pin_owner.h"
#include "legacy/csp/xc_shared.h"

bool IsOfficeHostProcess() { return ii_slot::IsOfficeProcess(); }
