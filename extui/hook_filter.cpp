/*
 * Turns one debug-hook call into a decision: the code is checked first, then the hook type, and
 * any type outside the switch is passed on whichever thread installed it.
 */
#include "extui/hook_filter.h"

namespace {
// The WH_* and HC_ACTION values of the Windows interface.
enum : uint32_t { kWhGetMessage = 3, kWhCallWndProc = 4, kWhKeyboard = 2, kWhMouse = 7, kWhDebug = 9 };
enum : int { kHcAction = 0 };
}  // namespace

HookFilterDecision ForeignHookFilterDecide(int code, uint32_t hookType, uint32_t installerThread,
                                           uint32_t targetThread) {
    if (code != kHcAction) {
        return kHookIgnore;
    }
    switch (hookType) {
    case kWhKeyboard:
    case kWhGetMessage:
    case kWhCallWndProc:
    case kWhMouse:
    case kWhDebug:
        // A hook on its own thread, for example installer 7 and target 7, passes on; installer 7
        // and target 9 is blocked.
        return installerThread != targetThread ? kHookBlock : kHookPassOn;
    default:
        return kHookPassOn;
    }
}
