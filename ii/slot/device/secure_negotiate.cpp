// Session negotiation of the two secure channels. The host's key pairs are
// fresh for every negotiation and come from the algorithm library, whose
// randomness is the operating system's generator.
#include <string.h>

#include <vector>

#include "libs/alg/alg_lib.h"
#include "libs/config/builtin_keys.h"
#include "libs/alg/sm3.h"
#include "libs/config/device_ids.h"
#include "ii/slot/device/secure_channel.h"
#include "ii/slot/slot_status.h"
#include "libs/base/wiped.h"

namespace {

enum : uint32_t {
    kRsaBytes = 128,
    kSm2ReplyBytes = 312,
    kSm2RequestData = 68,
};

using Wiped = ii_slot::WipedBytes;

uint32_t Tag(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool EnsureLibrary() { return AlgLibIsInitialised() != 0 || AlgLibInit() == 0; }

void Sm3Of(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn, uint8_t out[32]) {
    Sm3Ctx ctx;
    Sm3Init(&ctx);
    Sm3Update(&ctx, a, an);
    Sm3Update(&ctx, b, bn);
    Sm3Final(&ctx, out);
}

}  // namespace

extern "C" uint32_t NegotiateKeyRsa(const HidLink* link, uint32_t button_timeout_s, HidSession* s) {
    if (s == nullptr || link == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    memset(s, 0, sizeof *s);
    if (!EnsureLibrary()) {
        return SLOT_E_NOT_SUPPORTED;
    }
    // n, e, d, p, q, dP, dQ, qInv; the payload's leading zero sits before n.
    Wiped key(1 + kRsaBytes + 4 + kRsaBytes + 5 * (kRsaBytes / 2));
    uint8_t* payload = key.data();
    uint8_t* n = payload + 1;
    uint8_t* e = n + kRsaBytes;
    uint8_t* d = e + 4;
    uint8_t* p = d + kRsaBytes;
    uint8_t* q = p + kRsaBytes / 2;
    uint8_t* dp = q + kRsaBytes / 2;
    uint8_t* dq = dp + kRsaBytes / 2;
    uint8_t* qinv = dq + kRsaBytes / 2;
    if (RsaGenerateKeyPair(kRsaBytes * 8, n, e, d, p, q, dp, dq, qinv) != 0) {
        return SLOT_E_NOT_SUPPORTED;
    }
    Wiped frame(HID_FRAME_BUFFER);
    HidReply r;
    uint32_t rc = HidFeature(link, 0x20, payload, 1 + kRsaBytes, frame.data(), &r, button_timeout_s);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (r.type == 4 && r.sw != 0x9000) {
        return CardStatusFromSw(r.sw);
    }
    if (r.type != 0x20) {
        return SLOT_E_MALFORMED;
    }
    if (r.sw != 0x9000) {
        return CardStatusFromSw(r.sw);
    }
    if (r.data_len < 1 + kRsaBytes) {
        return SLOT_E_MALFORMED;
    }
    Wiped block(kRsaBytes);
    if (RsaPrivateOp(kRsaBytes, p, q, dp, dq, qinv, r.data + 1, block.data()) != 0) {
        return SLOT_E_MALFORMED;
    }
    // Stored as given: a device that numbers its sessions from 0 hands out
    // tag 0, which the port reads as "negotiate again" before each secure
    // command (slow, but every command then has a session).
    s->tag = Tag(block.data() + 108);
    memcpy(s->key, block.data() + 112, 16);
    return SLOT_OK;
}

extern "C" uint32_t NegotiateKeySm2(const HidLink* link, uint32_t button_timeout_s, HidSession* s) {
    if (s == nullptr || link == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    memset(s, 0, sizeof *s);
    if (!EnsureLibrary()) {
        return SLOT_E_NOT_SUPPORTED;
    }
    Wiped d(32);
    uint8_t cmd[5 + kSm2RequestData] = {0x80, 0x33, 0x4B, 0x4E, 0x44, 0x02, 0x00, 0x00, 0x08};
    uint8_t* request = cmd + 5;
    if (Sm2GenerateKey(d.data(), request + 4, request + 36) != 0) {
        return SLOT_E_NOT_SUPPORTED;
    }
    Wiped frame(HID_FRAME_BUFFER);
    HidReply r;
    uint32_t rc = HidFeature(link, 4, cmd, sizeof cmd, frame.data(), &r, button_timeout_s);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (r.type != 4) {
        return SLOT_E_MALFORMED;
    }
    if (r.sw != 0x9000) {
        return CardStatusFromSw(r.sw);
    }
    if (r.data_len != kSm2ReplyBytes) {
        return SLOT_E_MALFORMED;
    }
    const uint8_t* rep = r.data;
    uint8_t e[32];
    // The device key record, signed by the maker (over the plain SM3 value,
    // no Z).
    Sm3Of(rep, 68, nullptr, 0, e);
    // The maker key is the trust anchor: this process's own value, the
    // configured one, or the built-in one, looked up for every negotiation.
    uint8_t maker[64];
    uint32_t makerLen = sizeof maker;
    if (BuiltinKeyGet(kBuiltinMakerPublicKey, maker, &makerLen) != kHvOk || makerLen != sizeof maker ||
        Sm2Verify(maker, maker + 32, e, rep + 68, rep + 100) != 0) {
        return SLOT_E_MALFORMED;
    }
    // The whole exchange, signed by the device key just vouched for.
    Sm3Of(request, kSm2RequestData, rep, 248, e);
    if (Sm2Verify(rep + 4, rep + 36, e, rep + 248, rep + 280) != 0) {
        return SLOT_E_MALFORMED;
    }
    uint8_t c[64 + 20 + 32];
    memcpy(c, rep + 132, 64);
    memcpy(c + 64, rep + 228, 20);
    memcpy(c + 84, rep + 196, 32);
    Wiped plain(32);
    uint32_t plen = 32;
    if (Sm2Decrypt(d.data(), c, sizeof c, plain.data(), &plen) != 0 || plen != 20) {
        return SLOT_E_MALFORMED;
    }
    s->tag = Tag(plain.data());  // tag 0 too, as above
    memcpy(s->key, plain.data() + 4, 16);
    return SLOT_OK;
}
