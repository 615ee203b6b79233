// Identifiers of the II token that the host transport and the virtual token
// both need. Defined once here so that enumeration, path matching and the
// virtual token can never disagree.
#ifndef II_CONFIG_DEVICE_IDS_H
#define II_CONFIG_DEVICE_IDS_H

#include <stdint.h>

// USB vendor id and the two product ids of the II token. The device family's
// real values are not known to this project: these are placeholders above
// 0x1000 that no device on a test machine carries. Host matching prints them
// with four lower-case hexadecimal digits and compares case-insensitively.
#define II_HID_VENDOR_ID 0xA5A5u
#define II_HID_PRODUCT_ID_1 0x5A01u
#define II_HID_PRODUCT_ID_2 0x5A02u

// Offsets of the four vendor and four product hex digits inside a HID
// interface path "\\?\hid#vid_VVVV&pid_PPPP#...".
#define II_HID_PATH_VID_OFFSET 12u
#define II_HID_PATH_PID_OFFSET 21u

// The HID device interface class {4D1E55B2-F16F-11CF-88CB-001111000030}, laid
// out as a Windows GUID (Data1 u32, Data2 u16, Data3 u16, Data4 u8[8]).
#define II_HID_GUID_DATA1 0x4D1E55B2u
#define II_HID_GUID_DATA2 0xF16Fu
#define II_HID_GUID_DATA3 0x11CFu
#define II_HID_GUID_DATA4 {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}
#define II_HID_GUID_TEXT "{4d1e55b2-f16f-11cf-88cb-001111000030}"

// Report id of a reply poll and the poll buffer size.
#define II_HID_REPLY_REPORT_ID 0x2Eu
#define II_HID_REPLY_BUFFER 2064u

// Personalisation ("initialise the token") command: 80 E0 00 00 02 <param>,
// sent with secure messaging. The parameter is a fixed two-byte value the
// card checks; any other value is refused with 6A86.
#define II_CARD_PERSONALISE_CLA 0x80u
#define II_CARD_PERSONALISE_INS 0xE0u
#define II_CARD_PERSONALISE_PARAM 0x7C8Eu

// Header of the device key record sent in the SM2 channel negotiation.
#define II_CARD_KEY_RECORD_HEADER {0x01, 0x00, 0x00, 0x40}


// Transport key source of key installation: MD5 over these bytes (the stored
// constant 4e9127c3580b6df23a0017e5... taken up to its first zero byte, read
// as bytes rather than as text).
#define II_CARD_TRANSPORT_KEY_SOURCE {0x4e, 0x91, 0x27, 0xc3, 0x58, 0x0b, 0x6d, 0xf2, 0x3a}
#define II_CARD_TRANSPORT_KEY_SOURCE_LEN 9u

// Key slot and kind of a host session key loaded by key installation.
#define II_CARD_SESSION_KEY_ID 0xF0u
#define II_CARD_SESSION_KEY_KIND 14u

#endif
