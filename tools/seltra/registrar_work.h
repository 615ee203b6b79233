// The registrar's work behind its window: the start-up (stale
// registrations removed, the libraries bound, the first passes), the
// threads that run the registration passes of the three key generations,
// and what the passes tell (the bank's page, the SSL cache).
//
//   start-up worker  (the window's) removal, binding, the first passes of
//                    II, V2.0 and V1.0, then the threads below
//   II worker        polls the II library's slot events every 500 ms
//                    (listener 3) and is woken by "OnDeviceChangeMsg";
//                    takes the events into the 12 records and runs the II
//                    pass when a record has a state
//   V2.0 monitor     polls the V2.0 library's slot events every 500 ms
//                    (listener 2) and runs the V2.0 pass on a change; a
//                    V1.0/V2.0 PIN-change notice makes it wait a second,
//                    run the V2.0 pass and ask for a V1.0 pass
//   CheckDev         the one V1.0 thread: each request (a device-change
//                    broadcast, a PIN-change notice) gives one pass after
//                    a short settling wait; requests that come during a
//                    pass give one more pass after it
//
// The window's hooks only set events and flags; none of them waits for a
// lock a pass holds.
#pragma once

#include "tools/seltra/registrar_dialog.h"

// The hooks of the program's window: the registrar's work. Made once per
// process.
RegistrarHooks RegistrarWorkHooks();

// After the message loop: the threads are asked to stop and given a
// bounded time; Quessar is finalised and the II records freed only when
// every thread ended.
void EndRegistrarWork();
