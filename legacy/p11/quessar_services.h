// What the rest of Quessar (the XC token API and the older-token provider)
// calls inside the library besides the PKCS#11 function list: the
// configuration reader and its two-key triple-DES pair, the token library's
// device-lock and token-file wrappers and its token initialisation record,
// the shared cache's names and descriptors, and the module's cache reset.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "legacy/pklib/pklib.h"
#include "legacy/pklib/pklib_config.h"
#include "legacy/pklib/token_cache.h"

// Marks the shared cache of the token in the slot as stale (the free space
// is read again), after its user files changed. An unknown or absent slot
// is ignored. Always 0.
uint32_t ResetTokenCacheState(uint32_t slotId);
