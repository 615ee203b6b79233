#include "ii/csp/vantrel_lib.h"

#include <windows.h>

#include "libs/alg/alg_lib.h"
#include "ii/csp/csp_config.h"
#include "ii/csp/csp_internal.h"
#include "libs/oslayer/logger.h"
#include "ii/slot/slot_ops.h"

namespace {

// How long a release waits for the threads it stops. They end within a
// message or a tick; a card exchange in progress can take longer, and then
// the thread ends by itself and the module unloads when it has.
constexpr uint32_t kStopWaitMs = 2000;
// A writer with nothing to write for this long ends, and the channel's
// reconnect thread with it.
constexpr uint32_t kLoggerIdleStopMs = 100;

void ReleaseUser(uint32_t user) {
    if (SlotUserRelease(user, kStopWaitMs) == 0) {
        LoggerStopThreads(kStopWaitMs);
    }
}

}  // namespace

int VantrelAttach(void* instance) {
    if (AlgLibInit() != 0) {
        return 0;
    }
    if (CWinLogger* logger = LoggerInstance()) {
        logger->SetIdleStop(kLoggerIdleStopMs);
    }
    // The configuration record and the provider lock.
    if (csp::CspModuleAttach() != 0) {
        AlgLibFinal();
        return 0;
    }
    if (DeviceModuleInit(instance, DLL_PROCESS_ATTACH) == 0) {
        csp::CspModuleDetach();
        AlgLibFinal();
        return 0;
    }
    return 1;
}

void VantrelDetach(void* instance) {
    // Wine unloads the library right after a failed acquire: the caller's
    // last error must survive the unload.
    DWORD error = GetLastError();
    SlotOpsStop();
    DeviceModuleInit(instance, DLL_PROCESS_DETACH);
    SlotOpsClose();
    csp::CspEntryDetach();
    csp::CspModuleDetach();
    if (AlgLibIsInitialised()) {
        AlgLibFinal();
    }
    SetLastError(error);
}

void VantrelProviderIdle(void) {
    ReleaseUser(SLOT_USER_PROVIDER);
}

extern "C" uint32_t SLOT_CALL ReleaseSlotFunctionList(void) {
    ReleaseUser(SLOT_USER_TABLE);
    return 0;
}
