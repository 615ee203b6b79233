// Both negotiation replies through a fake HID link. Byte 0: bit 0 picks the
// channel (1 RSA, 0 SM2); bit 1 makes the rest a whole reply frame, else
// the payload of a well-formed one (type 0x20 for the RSA channel, type 4
// for the SM2 one); bit 2 has the reply made here, as the card makes it,
// for the tag and key in the 20 bytes from byte 3 (and bit 3 then flips bit
// (byte 2 & 7) of its byte at byte 1). A made reply gives a session of that
// tag and key; a failed negotiation leaves no half-made session.
//
// Inputs stay cheap: the host's key pairs are made once per process (by
// the algorithm library), and the negotiation's RSA and SM2 arithmetic is
// the virtual token's on OpenSSL (the linker sends the negotiation's calls
// of the library's entry points through the wrappers below; the library's
// own arithmetic is the rsa and sm2 targets'). Outside this target the
// wrappers pass every call on unchanged.
#include <string.h>

#include <vector>

#include "libs/alg/alg_lib.h"
#include "libs/config/builtin_keys.h"
#include "libs/config/device_ids.h"
#include "ii/slot/device/hid_exchange.h"
#include "ii/slot/device/hid_frame.h"
#include "ii/slot/device/secure_channel.h"
#include "tests/fuzz/fuzz_bytes.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/core/vt_crypto.h"

namespace {

using vtoken::Bytes;

bool g_negotiating = false;  // the wrappers serve this target only while set

// The host's key pairs, made once by the library.
struct HostRsa {
    uint8_t n[128], e[4], d[128], p[64], q[64], dp[64], dq[64], qinv[64];
};
struct HostSm2 {
    uint8_t d[32], x[32], y[32];
};

}  // namespace

// The library's entry points (C++ names) as the linker gives them.
extern "C" {
int __real__Z18RsaGenerateKeyPairjPhS_S_S_S_S_S_S_(uint32_t bits, uint8_t* n, uint8_t* e, uint8_t* d, uint8_t* p,
                                                   uint8_t* q, uint8_t* dp, uint8_t* dq, uint8_t* qinv);
int __real__Z12RsaPrivateOptPKhS0_S0_S0_S0_S0_Ph(uint16_t mb, const uint8_t* p, const uint8_t* q, const uint8_t* dp,
                                                 const uint8_t* dq, const uint8_t* qinv, const uint8_t* in,
                                                 uint8_t* out);
int __real__Z14Sm2GenerateKeyPhS_S_(uint8_t* d, uint8_t* x, uint8_t* y);
int __real__Z9Sm2VerifyPKhS0_S0_S0_S0_(const uint8_t* x, const uint8_t* y, const uint8_t* e, const uint8_t* r,
                                       const uint8_t* s);
int __real__Z10Sm2DecryptPKhS0_jPhPj(const uint8_t* d, const uint8_t* c, uint32_t len, uint8_t* out,
                                     uint32_t* out_len);
}

namespace {

const HostRsa& TheHostRsa() {
    static const HostRsa* k = [] {
        auto* h = new HostRsa();
        if (__real__Z18RsaGenerateKeyPairjPhS_S_S_S_S_S_S_(1024, h->n, h->e, h->d, h->p, h->q, h->dp, h->dq,
                                                           h->qinv) != 0) {
            __builtin_trap();
        }
        return h;
    }();
    return *k;
}

const HostSm2& TheHostSm2() {
    static const HostSm2 k = [] {
        HostSm2 h;
        if (__real__Z14Sm2GenerateKeyPhS_S_(h.d, h.x, h.y) != 0) {
            __builtin_trap();
        }
        return h;
    }();
    return k;
}

}  // namespace

extern "C" {

int __wrap__Z18RsaGenerateKeyPairjPhS_S_S_S_S_S_S_(uint32_t bits, uint8_t* n, uint8_t* e, uint8_t* d, uint8_t* p,
                                                   uint8_t* q, uint8_t* dp, uint8_t* dq, uint8_t* qinv) {
    if (!g_negotiating || bits != 1024) {
        return __real__Z18RsaGenerateKeyPairjPhS_S_S_S_S_S_S_(bits, n, e, d, p, q, dp, dq, qinv);
    }
    const HostRsa& k = TheHostRsa();
    memcpy(n, k.n, 128);
    memcpy(e, k.e, 4);
    memcpy(d, k.d, 128);
    memcpy(p, k.p, 64);
    memcpy(q, k.q, 64);
    memcpy(dp, k.dp, 64);
    memcpy(dq, k.dq, 64);
    memcpy(qinv, k.qinv, 64);
    return 0;
}

int __wrap__Z12RsaPrivateOptPKhS0_S0_S0_S0_S0_Ph(uint16_t mb, const uint8_t* p, const uint8_t* q, const uint8_t* dp,
                                                 const uint8_t* dq, const uint8_t* qinv, const uint8_t* in,
                                                 uint8_t* out) {
    const HostRsa* k = g_negotiating ? &TheHostRsa() : nullptr;
    if (k == nullptr || mb != 128 || memcmp(p, k->p, 64) != 0 || memcmp(q, k->q, 64) != 0) {
        return __real__Z12RsaPrivateOptPKhS0_S0_S0_S0_S0_Ph(mb, p, q, dp, dq, qinv, in, out);
    }
    // The library refuses an input not below the modulus (p * q); so does
    // the virtual token's CRT operation, whose result is 128 bytes long.
    Bytes m;
    if (!vtoken::RsaPrivateCrt(Bytes(k->p, k->p + 64), Bytes(k->q, k->q + 64), Bytes(k->dp, k->dp + 64),
                               Bytes(k->dq, k->dq + 64), Bytes(k->qinv, k->qinv + 64), Bytes(in, in + 128), &m)) {
        return -1;
    }
    memcpy(out, m.data(), m.size());
    return 0;
}

int __wrap__Z14Sm2GenerateKeyPhS_S_(uint8_t* d, uint8_t* x, uint8_t* y) {
    if (!g_negotiating) {
        return __real__Z14Sm2GenerateKeyPhS_S_(d, x, y);
    }
    const HostSm2& k = TheHostSm2();
    memcpy(d, k.d, 32);
    memcpy(x, k.x, 32);
    memcpy(y, k.y, 32);
    return 0;
}

int __wrap__Z9Sm2VerifyPKhS0_S0_S0_S0_(const uint8_t* x, const uint8_t* y, const uint8_t* e, const uint8_t* r,
                                       const uint8_t* s) {
    if (!g_negotiating) {
        return __real__Z9Sm2VerifyPKhS0_S0_S0_S0_(x, y, e, r, s);
    }
    Bytes pub(x, x + 32), rs(r, r + 32);
    pub.insert(pub.end(), y, y + 32);
    rs.insert(rs.end(), s, s + 32);
    if (!vtoken::Sm2OnCurve(pub)) {
        return -2;
    }
    return vtoken::Sm2Verify(pub, Bytes(e, e + 32), rs) ? 0 : -1;
}

int __wrap__Z10Sm2DecryptPKhS0_jPhPj(const uint8_t* d, const uint8_t* c, uint32_t len, uint8_t* out,
                                     uint32_t* out_len) {
    if (!g_negotiating || memcmp(d, TheHostSm2().d, 32) != 0) {
        return __real__Z10Sm2DecryptPKhS0_jPhPj(d, c, len, out, out_len);
    }
    if (len < 97 || out == nullptr || *out_len < len - 96) {
        return -1;
    }
    // C1 || C3 || C2 first, then C1 || C2 || C3, as the library tries them.
    const Bytes key(d, d + 32), c1c3c2(c, c + len);
    Bytes msg;
    if (!vtoken::Sm2Decrypt(key, c1c3c2, &msg) && !vtoken::Sm2Decrypt(key, ii_fuzz::ToC1C3C2(c1c3c2), &msg)) {
        return -1;
    }
    memcpy(out, msg.data(), msg.size());
    *out_len = static_cast<uint32_t>(msg.size());
    return 0;
}

}  // extern "C"

namespace {

struct Reply {
    std::vector<uint8_t> frame;
};

uint32_t Set(void*, const uint8_t*, uint32_t) { return 0; }

uint32_t Get(void* ctx, uint8_t* buf, uint32_t len) {
    const Reply* r = static_cast<const Reply*>(ctx);
    if (r->frame.empty()) {
        return 31;  // the device is gone: no endless polling
    }
    memcpy(buf, r->frame.data(), r->frame.size() < len ? r->frame.size() : len);
    return 0;
}

// The card's RSA reply payload: 00 || the block 00 02 || 105 non-zero
// bytes || 00 || tag || key, enciphered with the host's public key.
Bytes MadeRsa(const uint8_t tag_key[20]) {
    Bytes block = {0x00, 0x02};
    Bytes filler = vtoken::RandomNonZero(105);
    block.insert(block.end(), filler.begin(), filler.end());
    block.push_back(0x00);
    block.insert(block.end(), tag_key, tag_key + 20);
    const HostRsa& k = TheHostRsa();
    Bytes c;
    if (!vtoken::RsaPublic(Bytes(k.n, k.n + 128), Bytes(k.e, k.e + 4), block, &c)) {
        __builtin_trap();
    }
    c.insert(c.begin(), 0x00);
    return c;
}

// The card's SM2 reply data: header, device key, the maker's signature of
// both, tag || key enciphered for the host (C1 || C3 || C2), and the device
// key's signature of the request and all that.
Bytes MadeSm2(const uint8_t tag_key[20]) {
    static const vtoken::Sm2Key device = vtoken::Sm2Generate();
    // The device key's record with the maker's signature: made once.
    static const Bytes record = [] {
        Bytes r = II_CARD_KEY_RECORD_HEADER, sig;
        r.insert(r.end(), device.pub.begin(), device.pub.end());
        const Bytes maker(vtoken::kTestMakerPrivateKey, vtoken::kTestMakerPrivateKey + 32);
        if (!vtoken::Sm2Sign(maker, vtoken::Digest("SM3", r), &sig)) {
            __builtin_trap();
        }
        r.insert(r.end(), sig.begin(), sig.end());
        return r;
    }();
    const HostSm2& h = TheHostSm2();
    Bytes host(h.x, h.x + 32);
    host.insert(host.end(), h.y, h.y + 32);
    Bytes rep = record, sig, c;
    if (!vtoken::Sm2Encrypt(host, Bytes(tag_key, tag_key + 20), &c)) {
        __builtin_trap();
    }
    rep.insert(rep.end(), c.begin(), c.end());
    Bytes signed_part = {0x02, 0x00, 0x00, 0x08};
    signed_part.insert(signed_part.end(), host.begin(), host.end());
    signed_part.insert(signed_part.end(), rep.begin(), rep.end());
    if (!vtoken::Sm2Sign(device.d, vtoken::Digest("SM3", signed_part), &sig)) {
        __builtin_trap();
    }
    rep.insert(rep.end(), sig.begin(), sig.end());
    return rep;
}

}  // namespace

II_FUZZ_TARGET(negotiation) {
    static const bool started = AlgLibInit() == 0 &&
                                BuiltinKeyOverride(kBuiltinMakerPublicKey, vtoken::kTestMakerPublicKey, 64) == 0;
    if (!started || size < 1) {
        return 0;
    }
    const bool rsa = (data[0] & 1) != 0;
    const bool made = (data[0] & 4) != 0 && size >= 23;
    const bool untouched = made && (data[0] & 8) == 0;  // the card's own reply
    g_negotiating = true;
    Reply reply;
    if (made) {
        Bytes payload = rsa ? MadeRsa(data + 3) : MadeSm2(data + 3);
        if ((data[0] & 8) != 0) {
            ii_fuzz::Flip(&payload, data[2], data[1]);
        }
        payload.insert(payload.end(), {0x90, 0x00});
        reply.frame.resize(HID_FRAME_BUFFER);
        uint32_t n = 0;
        if (HidBuildFrame(rsa ? 0x20 : 4, payload.data(), static_cast<uint32_t>(payload.size()), reply.frame.data(),
                          static_cast<uint32_t>(reply.frame.size()), &n) != 0) {
            __builtin_trap();
        }
        reply.frame.resize(n);
    } else if ((data[0] & 2) != 0) {
        reply.frame.assign(data + 1, data + size);
        if (reply.frame.size() > HID_REPLY_FRAME_MAX) {
            reply.frame.resize(HID_REPLY_FRAME_MAX);
        }
        // A status frame forever would be waited out: make it a reply.
        if (reply.frame.size() < 3) {
            reply.frame.resize(3);
        }
        if (reply.frame[2] == 0) {
            reply.frame[2] = 4;
        }
    } else {
        reply.frame.resize(HID_FRAME_BUFFER);
        uint32_t n = 0;
        if (HidBuildFrame(rsa ? 0x20 : 4, data + 1, static_cast<uint32_t>(size - 1), reply.frame.data(),
                          static_cast<uint32_t>(reply.frame.size()), &n) != 0 ||
            n > HID_REPLY_FRAME_MAX) {
            g_negotiating = false;
            return 0;
        }
        reply.frame.resize(n);
    }
    HidLink link = {&reply, Set, Get, nullptr};
    HidSession s;
    memset(&s, 0xA5, sizeof s);
    uint32_t rc = rsa ? NegotiateKeyRsa(&link, 0, &s) : NegotiateKeySm2(&link, 0, &s);
    g_negotiating = false;
    if (rc != 0) {
        // A failed negotiation leaves no half-made session.
        static const HidSession kEmpty = {};
        if (memcmp(&s, &kEmpty, sizeof s) != 0) {
            __builtin_trap();
        }
    } else if (untouched) {
        const uint32_t tag = static_cast<uint32_t>(data[3]) << 24 | static_cast<uint32_t>(data[4]) << 16 |
                             static_cast<uint32_t>(data[5]) << 8 | data[6];
        if (s.tag != tag || memcmp(s.key, data + 7, 16) != 0) {
            __builtin_trap();
        }
    }
    if (untouched && rc != 0) {
        __builtin_trap();  // the card's own reply, untouched
    }
    return 0;
}
