// Secure messaging of the II token's two channels: the RSA channel (card
// versions below 0x0202; two-key 3DES-ECB, frame type 0x24) and the SM2
// channel (from 0x0202 on; SM4-ECB inside the wrapping command 80 33 53 4D).
// Pure code over the algorithm library.
//
// Known limits of the protocol that the host cannot mend: neither channel
// carries a MAC, so a party on the USB path can alter or replay wrapped
// commands, and the RSA channel does not authenticate the device.
#ifndef II_SLOT_SECURE_CHANNEL_H
#define II_SLOT_SECURE_CHANNEL_H

#include <stdint.h>

#include "ii/slot/device/hid_exchange.h"

#ifdef __cplusplus
extern "C" {
#endif

// The session of a port: tag 0 means no session yet. A device that numbers
// its sessions from 0 gives tag 0 too: the port then negotiates before each
// secure command.
typedef struct HidSession {
    uint32_t tag;     // the 4 tag bytes as a big-endian number
    uint8_t key[16];
} HidSession;

enum : uint32_t {
    HID_CHANNEL_RSA = 1,
    HID_CHANNEL_SM2 = 4,
    HID_SM_MAX_COMMAND = 4096,  // longest plain command the channels wrap
};

// Wraps cmd[0..len) for the RSA channel: payload = p || tag || 3DES-ECB(cmd
// || 80 00..) into out (cap bytes); *out_len the payload length, *type 0x24.
// Returns 0, 4 for bad arguments or len 0 or above HID_SM_MAX_COMMAND,
// 0xE0600005 when cap is too small.
uint32_t ApduSmEncRsa(const HidSession* s, const uint8_t* cmd, uint32_t len, uint8_t* out, uint32_t cap,
                      uint32_t* out_len, uint8_t* type);

// Unwraps an RSA-channel reply payload (type 0x24, n bytes). The payload
// must hold at least 13 bytes, a whole number of blocks after the 5-byte
// head, the session's tag, a pad count up to 7 with pad bytes 80 00.., and
// room for the status word; else 0x80619FFB. The data goes to out when
// *out_len (capacity on entry) holds it, else 0xE0600005; *out_len gets the
// data length either way. Then: status 9000 -> 0, else 0x80610000 | SW.
uint32_t ApduSmDecRsa(const HidSession* s, const uint8_t* payload, uint32_t n, uint8_t* out, uint32_t* out_len);

// Wraps cmd[0..len) for the SM2 channel as the plain command
// 80 33 53 4D Lc 00 00 00 p tag SM4-ECB(cmd || pad) (Lc one byte below 256,
// else 00 hi lo) into out; *type 4. Returns as ApduSmEncRsa.
uint32_t ApduSmEncSm2(const HidSession* s, const uint8_t* cmd, uint32_t len, uint8_t* out, uint32_t cap,
                      uint32_t* out_len, uint8_t* type);

// Unwraps the data of an SM2-channel reply (its outer status already 9000).
// Length not a multiple of 16 -> 0x8061FFFE; empty, a pad count above 15 or
// beyond the text, or pad bytes other than 80 00.. -> 0x80619FFB. Output and
// result as ApduSmDecRsa.
uint32_t ApduSmDecSm2(const HidSession* s, const uint8_t* data, uint32_t n, uint8_t* out, uint32_t* out_len);

// Negotiates a session over link (RSA-1024 key transport, or SM2 key
// transport checked against the maker key and the device's signature).
// Fresh host keys come from the OS generator. On success *s holds the new
// tag and key; on any failure *s is cleared. Returns 0, 0x80619FFB for a
// reply that fails a check, a transport error, or 0x80610000 | SW.
// Returns 11 when the algorithm library offers no RSA / SM2 in this build.
uint32_t NegotiateKeyRsa(const HidLink* link, uint32_t button_timeout_s, HidSession* s);
uint32_t NegotiateKeySm2(const HidLink* link, uint32_t button_timeout_s, HidSession* s);

#ifdef __cplusplus
}
#endif

#endif
