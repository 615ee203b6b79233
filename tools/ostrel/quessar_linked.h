// The older tokens' PKCS#11 functions as the tool calls them: linked by
// name from Quessar (the target links `quessar`), after the tool's own
// C_Initialize at start.
#pragma once

#include "legacy/p11/pkcs11.h"

extern "C" {
#define OSTREL_DECLARE_LINKED(name, args) CK_RV CK_CALL name args;
CK_EACH_FUNCTION(OSTREL_DECLARE_LINKED)
#undef OSTREL_DECLARE_LINKED
}
