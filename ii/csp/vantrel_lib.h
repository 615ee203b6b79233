// Start and stop of the II provider library (Vantrel), shared by the
// shipped DLL's entry point and the test flavour's.
//
// Nothing starts under the loader lock: the device notification thread
// starts at the first slot listing, the logger's threads with the first
// record. Every thread holds its own reference on the module and ends
// through FreeLibraryAndExitThread, so none runs in our code once the
// module is unmapped; in return the module cannot unload while one runs.
// The threads are therefore asked to end, outside the loader lock, when
// the library's last user goes: the provider when the process's last
// context is released (VantrelProviderIdle), a program using the slot
// table when it is done with it (ReleaseSlotFunctionList). Each user only
// gives up its own share: a process still holding the slot table keeps its
// device thread when its last provider context goes, and the other way
// round. The next listing (the provider's SlotList, or SlotList through
// the table) starts the device thread again.
#ifndef II_CSP_VANTREL_LIB_H
#define II_CSP_VANTREL_LIB_H

#include <stdint.h>

#include "ii/slot/slot_api.h"

// Process attach: the algorithm library (which creates the logger, whose
// threads end by themselves a moment after the last record) and the device
// module, nothing else (the loader lock is held: no thread, no card, no
// file). 1 when the library may stay loaded, else 0.
int VantrelAttach(void* instance);
// Process detach on an unload (not at process exit): ends blocking event
// waits of callers, gives back the thread records without waiting (the
// threads are done: they held the module), closes the device lock, then
// stops the algorithm library.
void VantrelDetach(void* instance);

// For the provider: the process's last context has been released. Gives
// up the provider's share of the device thread and, when no user is left,
// stops the device thread and the logger's threads, waiting a bounded time
// (about two seconds at most; normally a few milliseconds) so that the
// FreeLibrary that follows really unloads. Call it outside the loader
// lock, after the provider's own polling thread has been asked to end, and
// as the last step of the release (a record written after it restarts the
// logger's writer, which then ends by itself a moment later). The next
// acquire calls SlotList again, which makes the provider a user again.
void VantrelProviderIdle(void);

// ReleaseSlotFunctionList, the export beside GetSlotFunctionList (its
// contract is in slot_api.h), is VantrelProviderIdle for the table's share.

#endif
