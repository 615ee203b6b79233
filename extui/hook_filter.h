// The decision of the PIN dialogs' input-protection hook, as a pure function
// so it can be tested where the hook itself is never called (Wine calls no
// WH_DEBUG hooks). The hook runs before every other hook called for the
// dialog's thread; it blocks those installed by another thread.
#pragma once

#include <stdint.h>

enum HookFilterDecision : int {
    kHookPassOn = 0,   // hand the call on (CallNextHookEx)
    kHookBlock = 1,    // return 1: the other hook is not called
    kHookIgnore = 2,   // a code other than HC_ACTION: return 0
};

// code: the debug hook's code; hookType: the WH_* of the hook about to be
// called; installerThread / targetThread: DEBUGHOOKINFO's idThreadInstaller
// and idThread. Blocks HC_ACTION calls of WH_KEYBOARD, WH_GETMESSAGE,
// WH_CALLWNDPROC, WH_MOUSE and WH_DEBUG hooks whose installer differs from
// their target thread.
HookFilterDecision ForeignHookFilterDecide(int code, uint32_t hookType, uint32_t installerThread,
                                           uint32_t targetThread);
