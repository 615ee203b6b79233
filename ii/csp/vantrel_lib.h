// Start and stop of the II provider library (Vantrel), shared by the
// shipped DLL's entry point and the test flavour's.
#ifndef II_CSP_VANTREL_LIB_H
#define II_CSP_VANTREL_LIB_H

#include <stdint.h>

// Process attach: the algorithm library (which starts the logger) and the
// device module, nothing else (the loader lock is held: no thread, no card,
// no file). The device notification thread starts at the first SlotList.
// 1 when the library may stay loaded, else 0.
int VantrelAttach(void* instance);
// Process detach: ends blocking event waits, stops the device notification
// thread, closes the device lock, then stops the algorithm library.
void VantrelDetach(void* instance);

#endif
