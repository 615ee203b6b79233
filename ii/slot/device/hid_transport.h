// The platform side of the HID transport: enumeration of II tokens,
// opening and closing a port, and the checks on device paths. On Windows
// every HID, SetupAPI and file call goes through the HID platform table
// (hid_platform.h); on other systems enumeration and connection are not
// available (11) and ports are bound by tests through HidPortBind.
#ifndef II_SLOT_HID_TRANSPORT_H
#define II_SLOT_HID_TRANSPORT_H

#include <stdint.h>

#include "ii/slot/device/slot_device.h"

#ifdef __cplusplus
extern "C" {
#endif

// The vendor and product ids that discovery accepts. A deployment sets them
// in the REG_SZ value "HidDeviceIds" under HKLM "SOFTWARE\HalvoQEV" (the key
// of the maker public key): pairs "vvvv:pppp" of hexadecimal ids, separated
// by ';', ',' or blanks, for example "a5a5:5a01;a5a5:5a02". Without the
// value, or with one that does not parse, the built-in pairs of libs/config/device_ids.h.
enum : uint32_t { HID_ID_PAIRS_MAX = 16 };
typedef struct HidIdPair {
    uint16_t vendor;
    uint16_t product;
} HidIdPair;

// Parses such a list (at most HID_ID_PAIRS_MAX pairs, each id 1 to 4 hex
// digits) into out; *count gets the number of pairs. Returns 0, 4 for null
// arguments, 0x80619FFB for text that is not such a list (nothing counted);
// an empty list parses to 0 pairs.
uint32_t HidParseIdList(const char* text, HidIdPair out[HID_ID_PAIRS_MAX], uint32_t* count);

// Replaces the accepted pairs (null or count 0: the built-in ones; more
// than HID_ID_PAIRS_MAX -> 4).
uint32_t HidSetSupportedIds(const HidIdPair* pairs, uint32_t count);

// Windows: reads "HidDeviceIds" and installs it (the built-in pairs when
// the value is missing or malformed). Returns the number of pairs now
// accepted. Called at library attach; tests call it after changing the
// value. Natively installs the built-in pairs.
uint32_t HidLoadSupportedIds(void);

// 1 when path names the II token: at least 25 characters, the four
// characters at offset 12 and those at offset 21 the vendor and product id
// of one accepted pair (four hex digits, case-insensitive).
int IsSupportHidKey(const char* path);

// 1 when the vendor and product ids are an accepted pair.
int IsSupportedHidAttributes(uint16_t vendor, uint16_t product);

// Transport operation 0. When any port is known already, copies the known
// ports without searching; otherwise lists the present HID interfaces,
// keeps those with the II token's ids (at most 12, opened with no access
// just to read the attributes; every handle closed again) and marks them
// known. Then copies all twelve ports' state and path into out.
// Returns 0, 4 for a null out, 11 without a HID platform, or the Windows
// error of the device list.
uint32_t HidEnum(HidEnumPort out[HID_PORT_COUNT]);
// The II tokens present now, searched afresh without touching the ports:
// their paths in out[0..*count-1] (state '1'), the rest zeroed. 0, 4 for
// null arguments, 11 without a HID platform, or the search's error.
uint32_t HidListPresent(HidEnumPort out[HID_PORT_COUNT], uint32_t* count);

// Transport operation 1: opens path on port (read and write, shared) and
// binds it (HidPortBind). Port above 11 or no path -> 4; a path of another
// device -> 11; open failure -> 6 for a sharing violation, else 5; the
// card version exchange's error (handle closed again). A port that already
// has this path open -> 0 at once.
uint32_t HidConnect(uint32_t port, const char* path);

// Transport operation 2: closes the port's handle and clears the port.
// Port above 11 -> 4; a failing close -> 1 (traced).
uint32_t HidDisconnect(uint32_t port);

#ifdef __cplusplus
}
#endif

#endif
