// The process-wide table of the twelve HID ports of II tokens and the
// command exchange on a port (plain, reset, or through the port's secure
// channel). The platform side (enumeration, opening, closing) is in
// hid_transport.h; this part is the same on every platform.
#ifndef II_SLOT_HID_PORT_H
#define II_SLOT_HID_PORT_H

#include <stdint.h>

#include "ii/slot/device/hid_exchange.h"
#include "ii/slot/device/secure_channel.h"

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    HID_PORT_COUNT = 12,
    HID_PATH_MAX = 260,
    HID_CARD_VERSION_SM2 = 0x0202,
};

typedef uint32_t (*HidNegotiateFn)(const HidLink* link, uint32_t button_timeout_s, HidSession* s);
typedef uint32_t (*HidSmEncFn)(const HidSession* s, const uint8_t* cmd, uint32_t len, uint8_t* out, uint32_t cap,
                               uint32_t* out_len, uint8_t* type);
typedef uint32_t (*HidSmDecFn)(const HidSession* s, const uint8_t* data, uint32_t n, uint8_t* out,
                               uint32_t* out_len);

typedef struct HidPort {
    uint8_t state;             // '1' known or connected, '0' closed
    char path[HID_PATH_MAX];
    void* handle;              // device handle, null when closed
    HidSession session;
    uint32_t channel;          // HID_CHANNEL_RSA or HID_CHANNEL_SM2
    HidNegotiateFn negotiate;
    HidSmEncFn sm_enc;
    HidSmDecFn sm_dec;
    HidLink link;              // the device's feature calls
    uint32_t button_timeout_s; // the card's time-out (D5), bounds the wait for a reply (0: default)
    uint16_t card_version;
    uint8_t needs_reset;       // an exchange gave up on the device: reset it before the next command
    uint8_t user_pin_verified; // the user PIN stands verified on the card as far as this process knows
} HidPort;

// The port of index port (0..11), or null.
HidPort* HidPortAt(uint32_t port);

// Clears the port: '0', no path, no handle, no session, no channel.
void HidPortClear(uint32_t port);

// Binds an opened device to port: stores link and path, asks the card for
// its version with the plain command 80 33 00 00 04 BD 02 00 01 and picks
// the channel (0x0202 and above SM2, else RSA), then loads the card's
// button time-out (data object D5; the default when the card gives none).
// The session is cleared and the state set to '1'. Returns 0, 4 for bad arguments, 9 for a version
// reply shorter than 4 bytes, or the command's error (port then cleared).
uint32_t HidPortBind(uint32_t port, const HidLink* link, const char* path, void* handle);

// Loads the card's button time-out (data object D5) into the port: the
// longest the port waits for a button. Returns 0 or the read's error (the
// port's value then unchanged).
uint32_t HidPortLoadTimeout(uint32_t port);

// One exchange on the port. No command (null or length 0): a reset frame.
// After an exchange that gave up on the device, the next command is
// preceded by a reset frame (its failure is returned, nothing else sent).
// A reset frame, and any answer 6982 (security status not satisfied),
// clears the port's user_pin_verified: the card has no PIN verified then;
// so does every negotiation of a session (a card may tie verification to
// the session it was made in).
// secure not 0: through the port's channel, negotiating the session first
// when there is none; when the card refuses the envelope itself (outer
// status 6988: it lost the session, and ran nothing), the session is
// negotiated again and the command sent once more. Statuses from inside
// the envelope (6988 among them) are the command's answer: a secure
// command the card has seen is never sent twice. *reply_len is the
// capacity of reply on entry and the reply length on return.
// Returns 0, 7 when the channel functions are missing, 0xE0600005 when the
// reply does not fit (*reply_len the needed length), 0x80619FFB,
// 0x8061FFFE, 0x8010006E, 0x80610000 | SW, or a transport error.
uint32_t HidCommand(uint32_t port, int secure, const uint8_t* cmd, uint32_t len, uint8_t* reply,
                    uint32_t* reply_len);

// Transport operation 4: checks the arguments (port above 11, null reply,
// reply length or command -> 4, traced) and runs HidCommand.
uint32_t HidSend(uint32_t port, uint8_t* reply, uint32_t* reply_len, const uint8_t* cmd, uint32_t len,
                 int32_t secure);

// Transport operation 3: a reset frame; the answer to reset goes to atr
// (*len capacity on entry, length on return). 4 for bad arguments.
uint32_t HidReset(uint32_t port, uint8_t* atr, uint32_t* len);

// 1 when the command's data and its reply may appear in a trace: plain
// commands whose content is public by kind (the data objects of an
// allow-list, charset and language, SELECT, public-key export and SM2
// verification); a data object not on the list is not traced. Everything else
// (secure commands, writes, challenges, key operations) is traced by its
// header and lengths only.
int HidCommandIsTraceable(const uint8_t* cmd, uint32_t len, int secure);

#ifdef __cplusplus
}
#endif

#endif
