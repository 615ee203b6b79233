// The card command set's reply parsers, driven through a port whose fake
// HID link answers every command with the same reply: byte 0 picks the
// command, byte 1 how the reply comes (bit 0: the rest is a whole reply
// frame, else the data || SW of a plain reply; bits 1-7: the caller's
// output room where the command takes one). The secure channel is a pass
// through here, so secure commands' replies reach their parsers as well.
//
// Checked for a plain reply (a secure command's comes as data || SW inside
// the channel's data || SW), against the command table's reply layouts
// written here: once a command went out, a status word other than 9000
// without data comes back as 0x80610000 | SW (6FF2 as 269 on the slot's
// path); a call that succeeds had a reply long enough for its layout (a
// data object's echoing its tag in byte 0) and gives what the layout puts
// where (the data objects' values from byte 2, the charset and language
// bytes, a challenge of the length asked, the generated public key, the
// replies returned whole), never more than the caller's room.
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
#include "tests/fuzz/fuzz_bytes.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

std::vector<uint8_t> g_frame;
uint32_t g_sent = 0;

uint32_t Set(void*, const uint8_t*, uint32_t) {
    ++g_sent;
    return 0;
}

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

using Bytes = std::vector<uint8_t>;

uint32_t Be16(const Bytes& r, size_t at) { return static_cast<uint32_t>(r[at] << 8 | r[at + 1]); }

uint32_t Be32(const Bytes& r, size_t at) {
    return static_cast<uint32_t>(r[at]) << 24 | static_cast<uint32_t>(r[at + 1]) << 16 | Be16(r, at + 2);
}

// A data object's reply: at least need bytes, the tag echoed in byte 0.
bool Object(const Bytes& r, uint8_t tag, size_t need) { return r.size() >= need && r[0] == tag; }

// The calls whose one command is secure (the table's secure column): its
// reply comes inside the channel's. The other calls with a layout send
// plain commands; those with a secure command after a plain one carry no
// layout here.
bool Secure(uint32_t pick) {
    return pick == 8 || pick == 13 || pick == 14 || pick == 18 || pick == 20 || pick == 21 || pick == 33;
}

// What the outputs of a successful call hold.
struct Outputs {
    uint16_t u16;
    uint32_t u32a, u32b;
    uint8_t x, y;
    const uint8_t* b;
    const char* text;
    const uint8_t* out;
    uint32_t out_len;
    const CosPublicKey* key;
    uint32_t bits;
};

// The reply layouts of the command table: whether a call that succeeded
// with reply data r gave what the layout puts where.
bool LayoutHolds(uint32_t pick, const Bytes& r, const Outputs& o) {
    // No room: the caller asked for the size only.
    const Bytes whole = o.out != nullptr ? Bytes(o.out, o.out + o.out_len) : r;
    switch (pick) {
        case 0: return r.size() >= 4 && o.u16 == Be16(r, 2);  // card version
        case 1: return Object(r, 0xB3, 10) && o.u32a == Be32(r, 2) && o.u32b == Be32(r, 6);
        case 2: return Object(r, 0xB3, 6) && o.u16 == Be16(r, 4);  // the value's last two bytes
        case 3:
            return Object(r, 0xBB, 11) && memcmp(o.b, r.data() + 2, 9) == 0 && o.x == ((r[10] >> 1) & 1);
        case 4: {
            if (!Object(r, 0xB6, 14)) {
                return false;
            }
            char hex[17];
            for (int i = 0; i < 8; ++i) {
                static const char kDigits[] = "0123456789ABCDEF";
                hex[2 * i] = kDigits[r[6 + i] >> 4];
                hex[2 * i + 1] = kDigits[r[6 + i] & 15];
            }
            hex[16] = 0;
            return memcmp(o.text, hex, 17) == 0;
        }
        case 5: return Object(r, 0xD1, 12) && memcmp(o.b, r.data() + 2, 10) == 0;
        case 6: return Object(r, 0xD5, 4) && o.u16 == Be16(r, 2);
        case 7: return Object(r, 0xB9, 6) && o.x == (r[5] & 15) && o.y == r[5] >> 4;
        case 8: return Object(r, 0xB9, 7) && o.x == (r[6] & 1);
        case 9: return r.size() >= 2 && o.x == r[0] && o.y == r[1];
        case 11: return r.size() == 16 && memcmp(o.b, r.data(), 16) == 0;
        case 13: {
            Bytes key, exponent;
            return ii_fuzz::GenKeyReplyKey(o.bits, r, &key, &exponent) && o.key->bits == o.bits &&
                   o.key->sm2 == (o.bits == 256 ? 1u : 0u) && o.key->key_len == key.size() &&
                   memcmp(o.key->key, key.data(), key.size()) == 0 && o.key->exponent_len == exponent.size() &&
                   (exponent.empty() || memcmp(o.key->exponent, exponent.data(), exponent.size()) == 0);
        }
        case 14: return r.size() == 64 && whole == r;  // SM2 signature: r and s
        case 15: return r.size() == 40 && whole == r;  // the transformed data
        case 10:
        case 16:
        case 20:
        case 21:
        case 29: return whole == r;  // the lists, key operation and signatures whole
        default: return true;
    }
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
    g_sent = 0;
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
    CosPublicKey key;
    memset(&key, 0, sizeof key);
    uint32_t bits = 0;
    memset(b, 0xEE, sizeof b);
    memset(text, 0xEE, sizeof text);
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
            static const uint32_t kBits[] = {256, 1024, 2048};
            bits = kBits[room % 3];
            rc = CosGenKeyPair(1, bits, 0x8001, 0x9001, &key);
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
    // Nothing past the room. A plain reply against the table (a whole
    // frame's reading is the frame target's): a status without data, once
    // a command went out, is the call's result; a success that sent one holds
    // the layout.
    if (rc == SLOT_OK && room > 0 && out_len > room) {
        __builtin_trap();
    }
    if ((data[1] & 1) == 0 && size >= 4 && g_sent > 0) {
        Bytes r(data + 2, data + size - 2);
        uint32_t sw = static_cast<uint32_t>(data[size - 2] << 8 | data[size - 1]);
        if (sw == 0x9000 && Secure(pick % 36)) {
            // The secure channel's reply inside: data || SW again.
            if (r.size() < 2) {
                if (rc == SLOT_OK) {
                    __builtin_trap();
                }
                return 0;
            }
            sw = static_cast<uint32_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
            r.resize(r.size() - 2);
        }
        const Outputs o = {u16, u32a, u32b, x, y, b, text, out.data(), out_len, &key, bits};
        // The slot's path gives the card's time-out 6FF2 as 269 (the port's
        // own time-out read, pick 19, does not go through it).
        const uint32_t status = sw == 0x6FF2 && pick % 36 != 19 ? 269u : 0x80610000u | sw;
        if (sw != 0x9000 ? r.empty() && rc != status
                         : rc == SLOT_OK && !LayoutHolds(pick % 36, r, o)) {
            __builtin_trap();
        }
    }
    return 0;
}
