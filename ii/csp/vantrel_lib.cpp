#include "ii/csp/vantrel_lib.h"

#include <windows.h>

#include "ii/alg/alg_lib.h"
#include "ii/slot/slot_device.h"

int VantrelAttach(void* instance) {
    if (AlgLibInit() != 0) {
        return 0;
    }
    if (DeviceModuleInit(instance, DLL_PROCESS_ATTACH) == 0) {
        AlgLibFinal();
        return 0;
    }
    return 1;
}

void VantrelDetach(void* instance) {
    SlotOpsStop();
    DeviceModuleInit(instance, DLL_PROCESS_DETACH);
    if (AlgLibIsInitialised()) {
        AlgLibFinal();
    }
}
