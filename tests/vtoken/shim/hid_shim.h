// HID shim of the virtual token (Windows test builds): a HidPlatform table
// that reaches the vtokend server over Winsock instead of real devices.
// The server address comes from the VTOKEN_ADDR environment variable
// ("127.0.0.1:port"); the shim connects on first use, never at load time.
// Device arrival and removal reach windows registered with
// RegisterDeviceNotificationW from a timer of the registering thread, so
// that thread must pump messages (as the host's device window does).
#ifndef VTOKEN_HID_SHIM_H
#define VTOKEN_HID_SHIM_H

#include <stddef.h>

#include "ii/slot/device/hid_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

// The shim's table (static; never null).
const HidPlatform* VtokenShimPlatform(void);

// Closes the connection to the server and frees what the shim holds; for
// the entry point of a library holding the shim, at its unload. No window
// may still be registered.
void VtokenShimClose(void);

// The requests the calling thread has sent to the server through the HID
// calls and the milliseconds it spent in them (from before waiting for the
// shim's connection to after the reply), since the thread's first: what a
// caller's own time less these is its host's part. Either may be null.
void VtokenShimThreadExchanges(unsigned long long* requests, double* ms);

// Sends one control command (as vtokenctl does) and copies the answer,
// NUL-terminated and cut to cap bytes, into out. Returns 1 when the server
// answered without an error, 0 otherwise.
int VtokenShimControl(const char* line, char* out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
