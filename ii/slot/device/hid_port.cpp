#include "ii/slot/device/hid_port.h"

#include <string.h>

#include <vector>

#include "libs/base/out_buffer.h"
#include "ii/slot/slot_status.h"
#include "libs/base/wiped.h"
#include "libs/oslayer/slot_trace.h"

namespace {

HidPort g_ports[HID_PORT_COUNT];

enum : uint32_t {
    kSwSessionUnknown = 0x6988u,  // outside the envelope: the card does not know the session
    kSecurityNotSatisfied = SLOT_CARD_STATUS_BASE | 0x6982u,
    kWrapCap = HID_SM_MAX_COMMAND + 64,
};

using ii_slot::Wipe;
using WipedBuffer = ii_slot::WipedBytes;

void TraceSend(const uint8_t* cmd, uint32_t len, int secure) {
    if (HidCommandIsTraceable(cmd, len, secure)) {
        SlotTraceHex(__FILE__, __LINE__, "PlainSend", cmd, len);
        return;
    }
    // Header and length only: the data may be a PIN cryptogram, a
    // challenge-bound MAC or key material.
    uint8_t head[5] = {0, 0, 0, 0, 0};
    memcpy(head, cmd, len < 5 ? len : 5);
    SLOT_TRACE("PlainSend=%02X%02X%02X%02X%02X (%u bytes, data not traced)", head[0], head[1], head[2], head[3],
               head[4], static_cast<unsigned>(len));
}

void TraceResponse(const uint8_t* cmd, uint32_t cmd_len, int secure, const uint8_t* data, uint32_t len,
                   uint16_t sw) {
    if (HidCommandIsTraceable(cmd, cmd_len, secure)) {
        std::vector<uint8_t> all(data, data + len);
        all.push_back(static_cast<uint8_t>(sw >> 8));
        all.push_back(static_cast<uint8_t>(sw));
        SlotTraceHex(__FILE__, __LINE__, "PlainResp", all.data(), static_cast<uint32_t>(all.size()));
        return;
    }
    SLOT_TRACE("PlainResp=%04X (%u data bytes not traced)", sw, static_cast<unsigned>(len));
}

uint32_t CopyReply(const uint8_t* data, uint32_t len, uint8_t* reply, uint32_t* reply_len) {
    // A reply always has a buffer: the null case is no size query here.
    if (ii_base::CopyOutBuffer(data, len, reply, reply_len) != ii_base::OutBuffer::kFits && len > 0) {
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    *reply_len = len;
    return SLOT_OK;
}

// One secure exchange under the current session. *outer_sw gets the status
// of a refusal outside the envelope (the card refused the secure messaging
// and ran nothing), 0 otherwise: statuses from inside the envelope are the
// command's own and are passed up as they are.
uint32_t SecureOnce(HidPort* p, const uint8_t* cmd, uint32_t len, uint8_t* frame, uint8_t* reply,
                    uint32_t* reply_len, uint16_t* outer_sw) {
    *outer_sw = 0;
    WipedBuffer wrapped(kWrapCap);
    uint32_t wlen = 0;
    uint8_t type = 0;
    uint32_t rc = p->sm_enc(&p->session, cmd, len, wrapped.data(), kWrapCap, &wlen, &type);
    if (rc != SLOT_OK) {
        SLOT_TRACE("HidCommand apdusmenc failed(0x%08x)!!!", rc);
        return rc;
    }
    HidReply r;
    rc = HidFeature(&p->link, type, wrapped.data(), wlen, frame, &r, p->button_timeout_s);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (p->channel == HID_CHANNEL_RSA) {
        if (r.type == HID_FRAME_RSA_SECURE) {
            return p->sm_dec(&p->session, r.data, r.data_len, reply, reply_len);
        }
        // A refusal of the secure messaging comes back as a plain reply.
        if (r.type == HID_FRAME_COMMAND && r.sw != 0x9000) {
            *outer_sw = r.sw;
            return CardStatusFromSw(r.sw);
        }
        return SLOT_E_MALFORMED;
    }
    if (r.type != HID_FRAME_COMMAND) {
        return SLOT_E_MALFORMED;
    }
    if (r.sw != 0x9000) {
        *outer_sw = r.sw;
        return CardStatusFromSw(r.sw);
    }
    return p->sm_dec(&p->session, r.data, r.data_len, reply, reply_len);
}

// A new session: a card may tie a verified PIN to the session it was
// verified in, so from here on no PIN is counted on as verified, whatever
// the card answers.
uint32_t Negotiate(HidPort* p) {
    p->user_pin_verified = 0;
    uint32_t rc = p->negotiate(&p->link, p->button_timeout_s, &p->session);
    if (rc != SLOT_OK) {
        Wipe(&p->session, sizeof p->session);
        SLOT_TRACE("HidCommand keyExchg failed(0x%08x)!!!", rc);
    }
    return rc;
}

}  // namespace

extern "C" HidPort* HidPortAt(uint32_t port) { return port < HID_PORT_COUNT ? &g_ports[port] : nullptr; }

extern "C" void HidPortClear(uint32_t port) {
    HidPort* p = HidPortAt(port);
    if (p != nullptr) {
        Wipe(p, sizeof *p);
        p->state = '0';
    }
}

extern "C" int HidCommandIsTraceable(const uint8_t* cmd, uint32_t len, int secure) {
    if (secure != 0 || cmd == nullptr || len < 4) {
        return 0;
    }
    uint8_t cla = cmd[0], ins = cmd[1], p1 = cmd[2], p2 = cmd[3];
    if (cla == 0x80 && ins == 0x33 && p1 == 0 && p2 == 0) {
        // Data objects: only those known to be public. A new object stays
        // out of the trace until it is added here; custom data (D2) is
        // written by the caller and kept out.
        static const uint8_t kPublicTags[] = {
            0xB3,  // version numbers and memory figure
            0xB6,  // device id
            0xB9,  // PIN retry counters and change state
            0xBB,  // device information
            0xBD,  // card OS version
            0xD1,  // serial number
            0xD4,  // set the button time-out
            0xD5,  // button time-out
        };
        if (len < 6) {
            return 0;
        }
        for (uint8_t tag : kPublicTags) {
            if (cmd[5] == tag) {
                return 1;
            }
        }
        return 0;
    }
    if (cla == 0x80 && (ins == 0x36 || ins == 0x37 || ins == 0x30)) {
        return 1;
    }
    if (cla == 0x00 && ins == 0xA4) {
        return 1;
    }
    return 0;
}

extern "C" uint32_t HidPortBind(uint32_t port, const HidLink* link, const char* path, void* handle) {
    HidPort* p = HidPortAt(port);
    if (p == nullptr || link == nullptr || path == nullptr || strlen(path) >= HID_PATH_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    HidPortClear(port);
    p->link = *link;
    p->link.abandoned = &p->needs_reset;
    // Plain exchanges need no session, but HidCommand wants a channel in
    // place: the RSA one stands in until the version is known.
    p->negotiate = NegotiateKeyRsa;
    p->sm_enc = ApduSmEncRsa;
    p->sm_dec = ApduSmDecRsa;
    static const uint8_t kVersion[] = {0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x00, 0x01};
    uint8_t reply[64];
    uint32_t rlen = sizeof reply;
    uint32_t rc = HidCommand(port, 0, kVersion, sizeof kVersion, reply, &rlen);
    if (rc == SLOT_OK && rlen < 4) {
        rc = SLOT_E_SHORT_VERSION;
    }
    if (rc != SLOT_OK) {
        HidPortClear(port);
        return rc;
    }
    p->card_version = static_cast<uint16_t>(reply[2] << 8 | reply[3]);
    if (p->card_version >= HID_CARD_VERSION_SM2) {
        p->channel = HID_CHANNEL_SM2;
        p->negotiate = NegotiateKeySm2;
        p->sm_enc = ApduSmEncSm2;
        p->sm_dec = ApduSmDecSm2;
    } else {
        p->channel = HID_CHANNEL_RSA;
    }
    memset(&p->session, 0, sizeof p->session);
    // A card without the object keeps the default wait.
    HidPortLoadTimeout(port);
    memcpy(p->path, path, strlen(path) + 1);
    p->handle = handle;
    p->state = '1';
    return SLOT_OK;
}

extern "C" uint32_t HidPortLoadTimeout(uint32_t port) {
    HidPort* p = HidPortAt(port);
    if (p == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    static const uint8_t kTimeout[] = {0x80, 0x33, 0x00, 0x00, 0x04, 0xD5, 0x02, 0x00, 0x00};
    uint8_t reply[16];
    uint32_t rlen = sizeof reply;
    uint32_t rc = HidCommand(port, 0, kTimeout, sizeof kTimeout, reply, &rlen);
    if (rc == SLOT_E_BUFFER_TOO_SMALL || (rc == SLOT_OK && (rlen < 4 || reply[0] != 0xD5))) {
        rc = SLOT_E_MALFORMED;
    }
    if (rc == SLOT_OK) {
        p->button_timeout_s = static_cast<uint32_t>(reply[2] << 8 | reply[3]);
    }
    return rc;
}

extern "C" uint32_t HidCommand(uint32_t port, int secure, const uint8_t* cmd, uint32_t len, uint8_t* reply,
                               uint32_t* reply_len) {
    HidPort* p = HidPortAt(port);
    if (p == nullptr || reply_len == nullptr || (reply == nullptr && *reply_len > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (p->negotiate == nullptr || p->sm_enc == nullptr || p->sm_dec == nullptr) {
        SLOT_TRACE("HidCommand failed: funHidNegotiateKey=0x%08x,funApduSmEnc=0x%08x,funApduSmDec=0x%08x",
                   p->negotiate != nullptr ? 1u : 0u, p->sm_enc != nullptr ? 1u : 0u,
                   p->sm_dec != nullptr ? 1u : 0u);
        return SLOT_E_NOT_PRESENT;
    }
    std::vector<uint8_t> frame(HID_FRAME_BUFFER);
    uint32_t rc;
    if (p->needs_reset != 0 && cmd != nullptr && len > 0) {
        // The device may still be working on the command we gave up on: a
        // reset ends that before anything new reaches it (and ends the
        // verified state of its PINs).
        p->user_pin_verified = 0;
        HidReply r;
        rc = HidFeature(&p->link, HID_FRAME_RESET, nullptr, 0, frame.data(), &r, p->button_timeout_s);
        if (rc == SLOT_OK && r.type != HID_FRAME_RESET) {
            rc = SLOT_E_MALFORMED;
        }
        if (rc != SLOT_OK) {
            SLOT_TRACE("HidCommand reset after abandoned exchange failed(0x%08x)", rc);
            return rc;
        }
        p->needs_reset = 0;
    }
    if (cmd == nullptr || len == 0) {
        p->user_pin_verified = 0;
        HidReply r;
        rc = HidFeature(&p->link, HID_FRAME_RESET, nullptr, 0, frame.data(), &r, p->button_timeout_s);
        if (rc == SLOT_OK) {
            if (r.type != HID_FRAME_RESET) {
                rc = SLOT_E_MALFORMED;
            } else {
                p->needs_reset = 0;
                SlotTraceHex(__FILE__, __LINE__, "PlainResp", r.data, r.data_len);
                rc = CopyReply(r.data, r.data_len, reply, reply_len);
            }
        }
    } else if (secure == 0) {
        TraceSend(cmd, len, 0);
        HidReply r;
        rc = HidFeature(&p->link, HID_FRAME_COMMAND, cmd, len, frame.data(), &r, p->button_timeout_s);
        if (rc == SLOT_OK) {
            if (r.type != HID_FRAME_COMMAND) {
                rc = SLOT_E_MALFORMED;
            } else {
                TraceResponse(cmd, len, 0, r.data, r.data_len, r.sw);
                rc = CopyReply(r.data, r.data_len, reply, reply_len);
                if (rc == SLOT_OK) {
                    rc = CardStatusFromSw(r.sw);
                }
            }
        }
    } else {
        TraceSend(cmd, len, 1);
        uint32_t cap = *reply_len;
        rc = SLOT_OK;
        if (p->session.tag == 0) {
            rc = Negotiate(p);
        }
        if (rc == SLOT_OK) {
            uint16_t outer_sw = 0;
            rc = SecureOnce(p, cmd, len, frame.data(), reply, reply_len, &outer_sw);
            // The card refused the envelope because it lost our session
            // (reset of its own, eviction): it ran nothing, so one new session
            // and one more try. A 6988 from inside the envelope is the
            // command's own answer (a refused MAC, say): the command ran and
            // is never sent again.
            if (outer_sw == kSwSessionUnknown) {
                SLOT_TRACE("HidCommand: session refused, negotiating again");
                memset(&p->session, 0, sizeof p->session);
                *reply_len = cap;
                rc = Negotiate(p);
                if (rc == SLOT_OK) {
                    rc = SecureOnce(p, cmd, len, frame.data(), reply, reply_len, &outer_sw);
                }
            }
        }
        if (rc == SLOT_OK || IsCardStatus(rc)) {
            SLOT_TRACE("PlainResp=%04X (secure, %u data bytes not traced)",
                       rc == SLOT_OK ? 0x9000u : (rc & 0xFFFFu), static_cast<unsigned>(*reply_len));
        }
    }
    Wipe(frame.data(), frame.size());
    if (rc == kSecurityNotSatisfied) {
        p->user_pin_verified = 0;  // the card says no PIN stands verified
    }
    if (rc != SLOT_OK) {
        SLOT_TRACE("HidCommand()->failed(0x%08x)", rc);
    }
    return rc;
}

extern "C" uint32_t HidSend(uint32_t port, uint8_t* reply, uint32_t* reply_len, const uint8_t* cmd, uint32_t len,
                            int32_t secure) {
    if (port >= HID_PORT_COUNT || reply == nullptr || reply_len == nullptr || cmd == nullptr) {
        SLOT_TRACE("HidSend()->u4Port=%d,pu1Recv=0x%08x,pu1Send=0x%08x,pu4RecvLen=0x%08x", static_cast<int>(port),
                   reply != nullptr ? 1u : 0u, cmd != nullptr ? 1u : 0u, reply_len != nullptr ? 1u : 0u);
        return SLOT_E_BAD_ARGUMENT;
    }
    return HidCommand(port, secure, cmd, len, reply, reply_len);
}

extern "C" uint32_t HidReset(uint32_t port, uint8_t* atr, uint32_t* len) {
    if (port >= HID_PORT_COUNT || atr == nullptr || len == nullptr) {
        SLOT_TRACE("HidSend()->u4Port=%d,pu1Atr=0x%08x,pu4AtrLen=0x%08x", static_cast<int>(port),
                   atr != nullptr ? 1u : 0u, len != nullptr ? 1u : 0u);
        return SLOT_E_BAD_ARGUMENT;
    }
    return HidCommand(port, 0, nullptr, 0, atr, len);
}
