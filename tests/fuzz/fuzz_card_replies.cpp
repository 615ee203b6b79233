// The card command set's reply parsers, driven through a port whose fake
// HID link answers every command with the same reply: byte 0 picks the
// command, byte 1 how the reply comes (bit 0: the rest is a whole reply
// frame, else the data || SW of a plain reply; bits 1-7: the caller's
// output room where the command takes one). The secure channel is a pass
// through here, so secure commands' replies reach their parsers as well.
#include <string.h>

#include <vector>

#include "ii/slot/card/card_apdu.h"
#include "ii/slot/card/card_engine.h"
#include "ii/slot/card/card_keys.h"
#include "ii/slot/card/card_pin.h"
#include "ii/slot/card/card_sym.h"
#include "ii/slot/device/hid_frame.h"
#include "ii/slot/device/hid_port.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_status.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

std::vector<uint8_t> g_frame;

uint32_t Set(void*, const uint8_t*, uint32_t) { return 0; }

uint32_t Get(void*, uint8_t* buf, uint32_t len) {
    if (g_frame.empty()) {
        return 31;
    }
    memcpy(buf, g_frame.data(), g_frame.size() < len ? g_frame.size() : len);
    return 0;
}

uint32_t Negotiate(const HidLink*, uint32_t, HidSession* s) {
    s->tag = 1;
    return 0;
}

uint32_t PassEnc(const HidSession*, const uint8_t* cmd, uint32_t len, uint8_t* out, uint32_t cap, uint32_t* out_len,
                 uint8_t* type) {
    if (len > cap) {
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    memcpy(out, cmd, len);
    *out_len = len;
    *type = 4;
    return 0;
}

// The SM2 channel's outer reply is checked by the port; its data then is
// data || SW here, as a plain reply's.
uint32_t PassDec(const HidSession*, const uint8_t* data, uint32_t n, uint8_t* out, uint32_t* out_len) {
    if (n < 2) {
        return SLOT_E_MALFORMED;
    }
    uint32_t cap = *out_len;
    *out_len = n - 2;
    if (n - 2 > cap || (out == nullptr && n > 2)) {
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    if (n > 2) {
        memcpy(out, data, n - 2);
    }
    return CardStatusFromSw(static_cast<uint16_t>(data[n - 2] << 8 | data[n - 1]));
}

void Bind() {
    HidPortClear(0);
    HidPort* p = HidPortAt(0);
    p->link = {nullptr, Set, Get, &p->needs_reset};
    p->negotiate = Negotiate;
    p->sm_enc = PassEnc;
    p->sm_dec = PassDec;
    p->channel = HID_CHANNEL_SM2;
    p->state = '1';
    DeviceRecord* rec = SlotRecord(1);
    memset(rec, 0, sizeof *rec);
    rec->info.state = SLOT_STATE_PRESENT;
    GetTransportOps(SLOT_TRANSPORT_HID, &rec->ops);
}

}  // namespace

II_FUZZ_TARGET(card_replies) {
    if (size < 2) {
        return 0;
    }
    static const bool bound = (Bind(), true);
    (void)bound;
    uint8_t pick = data[0];
    uint32_t room = data[1] >> 1;
    if ((data[1] & 1) != 0) {
        g_frame.assign(data + 2, data + size);
        if (g_frame.size() > HID_REPLY_FRAME_MAX) {
            g_frame.resize(HID_REPLY_FRAME_MAX);
        }
        if (g_frame.size() < 3) {
            g_frame.resize(3);
        }
        if (g_frame[2] == 0) {
            g_frame[2] = 4;  // not a status frame: those are waited out
        }
    } else {
        g_frame.assign(HID_FRAME_BUFFER, 0);
        uint32_t n = 0;
        if (HidBuildFrame(4, data + 2, static_cast<uint32_t>(size - 2), g_frame.data(),
                          static_cast<uint32_t>(g_frame.size()), &n) != 0 ||
            n > HID_REPLY_FRAME_MAX) {
            return 0;
        }
        g_frame.resize(n);
    }
    HidPortAt(0)->session.tag = 1;
    HidPortAt(0)->needs_reset = 0;
    std::vector<uint8_t> out(room);
    uint32_t out_len = room;
    uint8_t b[64];
    uint16_t u16 = 0;
    uint32_t u32a = 0, u32b = 0;
    uint8_t x = 0, y = 0;
    char text[17];
    static const uint8_t kData[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const std::vector<uint8_t> kBigBytes(3072, 0x5A);
    const uint8_t* kBig = kBigBytes.data();
    uint32_t rc = 0;
    switch (pick % 36) {
        case 0: rc = CosGetCardVersion(1, &u16); break;
        case 1: rc = CosGetVersionNumbers(1, &u32a, &u32b); break;
        case 2: rc = CosGetMemoryFigure(1, &u16); break;
        case 3: rc = CosGetDeviceInfo(1, b, &x); break;
        case 4: rc = CosGetDeviceId(1, text); break;
        case 5: rc = CosGetSerial(1, b); break;
        case 6: rc = CosGetTimeout(1, &u16); break;
        case 7: rc = CosGetPinRetry(1, 1, &x, &y); break;
        case 8: rc = CosGetPinChangeState(1, 1, &x); break;
        case 9: rc = CosGetCharsetLanguage(1, &x, &y); break;
        case 10: rc = CosGetCharsetList(1, out.data(), &out_len); break;
        case 11: rc = CosGetChallenge(1, 16, b); break;
        case 12: {
            std::vector<uint8_t> big(300);
            rc = CosReadBinary(1, 0, 300, big.data(), 1, 256);
            break;
        }
        case 13: {
            CosPublicKey key;
            static const uint32_t kBits[] = {256, 1024, 2048};
            rc = CosGenKeyPair(1, kBits[room % 3], 0x8001, 0x9001, &key);
            break;
        }
        case 14: rc = CosSm2Sign(1, 0x9001, kData, 32, out.data(), &out_len); break;
        case 15: rc = CosSymCipher(1, 0xF0, COS_CIPHER_CHAINED, kData, 8, kData, 40, out.data(), &out_len, 0); break;
        case 16: rc = CosPublicKeyOp(1, 0x8001, kData, 64, out.data(), &out_len); break;
        case 17: rc = CosPubKeyEngine(1, COS_ENGINE_SINGLE, 0x8001, kData, 40, out.data(), &out_len); break;
        case 18: {
            CosEngineState st;
            memset(&st, 0, sizeof st);
            rc = CosPriKeyStream(1, 0x9001, &st, kData, 64, 1, out.data(), &out_len);
            break;
        }
        case 19: rc = HidPortLoadTimeout(0); break;
        case 20: rc = CosSign(1, 0x800C, 0x9001, kData, 32, out.data(), &out_len); break;
        case 21: rc = CosGetSignature(1, out.data(), &out_len); break;
        case 22: rc = CosWriteKey(1, 0xF0, 14, 0, 0, 0, 0, kData, 16); break;
        case 23: rc = CosSelectFile(1, 0x3C7A); break;
        case 24: rc = CosUpdateBinary(1, 0, 300, kBig, 1, 256); break;
        case 25: rc = CosSm2Verify(1, 0x8001, kData, 32, kData, 64 - 32); break;
        case 26: rc = CosExternalAuthenticateEx(1, 1, kData, 16); break;
        case 27: rc = CosReloadPin(1, 1, kData, kData, 16); break;
        case 28: rc = CardPinVerify(1, 1, kData); break;
        case 29: rc = CosGetLanguageList(1, out.data(), &out_len); break;
        case 30: rc = CosSetTimeout(1, 300); break;
        case 31: rc = CosSignControl(1, 0); break;
        case 32: {
            CosEnvelopeRecord rec = {1, 0, kData, 16, kData, 48};
            rc = CosEnvelopeImport(1, 0x9001, 0x8002, 0x9002, &rec);
            break;
        }
        case 33: rc = CosPriKeyEngine(1, COS_ENGINE_SINGLE, 0x9001, kBig, 2046, out.data(), &out_len); break;
        case 34: {
            CosEngineState st;
            memset(&st, 0, sizeof st);
            rc = CosPubKeyStream(1, 0x8001, &st, kBig, 1100, 0, out.data(), &out_len);
            break;
        }
        default: rc = SlotTransmitApdu(1, out.data(), &out_len, kData, 9, room & 1); break;
    }
    (void)rc;
    return 0;
}
