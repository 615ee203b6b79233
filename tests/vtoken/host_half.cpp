/*
 * Host side of a virtual token. It sends request frames over a report channel and polls for
 * replies, counting busy frames and recording prompts along the way. It also wraps APDUs in a
 * secure channel. Connect reads the version and device id. The first secure Send runs Negotiate,
 * which obtains a session tag and key by RSA below version 0x0202 and otherwise by an SM2 exchange
 * checked against a maker key. VerifyPin, ChangePin and InstallKey build challenge-response
 * commands on Send, using the version and device id that Connect set.
 */
#include "tests/vtoken/host_half.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include <iterator>

#include "libs/config/device_ids.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/core/card.h"
#include "tests/vtoken/oracle.h"

namespace vtoken {
namespace {
void PollPause() {
#ifdef _WIN32
    Sleep(1);
#else
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
#endif
}
Bytes Sub(const Bytes& b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Bitwise complement, used to form the r || ~r blocks that derive session keys.
Bytes Inv(Bytes b) {
    for (auto& c : b) {
        c = static_cast<uint8_t>(~c);
    }
    return b;
}
// Returns empty when Cipher rejects the lengths, since out is then left unchanged.
Bytes Ecb(const char* alg, bool enc, const Bytes& key, const Bytes& in) {
    Bytes out;
    Cipher(alg, enc, key, {}, in, &out);
    return out;
}
}  // namespace

uint32_t HostHalf::Exchange(uint8_t type, const Bytes& payload, uint8_t* rtype, Bytes* rpayload) {
    Bytes frame = BuildFrame(type, payload);
    uint32_t rc = 0;
    // Up to four send attempts. A generic failure is reported as 0x8010006E.
    for (int i = 0; i < 4; ++i) {
        rc = io_.set(frame.data(), frame.size());
        if (rc == 0) {
            break;
        }
    }
    if (rc != 0) {
        return rc == kErrGenFailure ? 0x8010006E : rc;
    }
    Bytes buf(4112);
    for (;;) {
        std::fill(buf.begin(), buf.end(), 0);
        buf[0] = II_HID_REPLY_REPORT_ID;
        size_t len = 0;
        rc = io_.get(buf.data(), II_HID_REPLY_BUFFER, &len);
        if (rc == kErrSemTimeout) {
            PollPause();
            continue;
        }
        if (rc != 0) {
            return rc == kErrGenFailure ? 0x8010006E : rc;
        }
        // Frames with a nonzero report id but type 0 are status frames: byte 7 of 0x60 counts as
        // busy, byte 7 of 0 records byte 6 as a prompt. Polling then continues.
        if (buf[0] != 0 && buf[2] == 0) {
            if (buf[0] == 1 && buf[7] == 0x60) {
                ++busy_frames;
            } else if (buf[0] == 1 && buf[7] == 0) {
                prompts.push_back(buf[6]);
            }
            continue;
        }
        break;
    }
    uint8_t id = buf[0];
    size_t flen = FrameLength(id);
    size_t pad = buf[1];
    // The allowed pad grows with the report id (7, 63, 127 or 255), and it must leave room for the
    // 3 header bytes.
    size_t limit = id < 35 ? 7 : id <= 38 ? 63 : id <= 42 ? 127 : 255;
    if (flen == 0 || flen > II_HID_REPLY_BUFFER || pad > limit || pad > flen - 3) {
        return kHostMalformed;
    }
    // A 64-byte frame with pad 5 carries 56 payload bytes.
    size_t d = flen - 3 - pad;
    *rtype = buf[2];
    // Minimum payload per reply type. Unknown types need SIZE_MAX and so always fail.
    size_t need = *rtype == 4 ? 2 : *rtype == 0x20 ? 131 : *rtype == 8 ? 1 : *rtype == 0x24 ? 13 : SIZE_MAX;
    if (d < need) {
        return kHostMalformed;
    }
    rpayload->assign(buf.begin() + 3, buf.begin() + 3 + d);
    return 0;
}

uint32_t HostHalf::Reset(Bytes* atr) {
    uint8_t t = 0;
    uint32_t rc = Exchange(8, {}, &t, atr);
    return rc != 0 ? rc : t == 8 ? 0 : kHostMalformed;
}

uint32_t HostHalf::Connect() {
    Bytes data;
    uint16_t sw = 0;
    // Reply bytes 2 and 3 give the version that selects every later wrapping.
    uint32_t rc = Send({0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x00, 0x01}, false, &data, &sw);
    if (rc != 0) {
        return rc;
    }
    if (sw != 0x9000 || data.size() < 4) {
        return 9;
    }
    version_ = static_cast<uint16_t>(data[2] << 8 | data[3]);
    // Clearing tag_ forces a fresh Negotiate on the next secure Send.
    tag_ = 0;
    Bytes cmd{0x80, 0x33, 0x00, 0x00, 0x0E, 0xB6, 0x0C};
    cmd.resize(cmd.size() + 12, 0);
    rc = Send(cmd, false, &data, &sw);
    // device_id keeps its previous value unless the reply is exactly 14 bytes.
    if (rc == 0 && sw == 0x9000 && data.size() == 14) {
        device_id = Sub(data, 6, 8);
    }
    return rc;
}

uint32_t HostHalf::Negotiate() {
    uint8_t t = 0;
    Bytes reply;
    if (version_ < 0x0202) {
        OracleRsa k;
        uint32_t rc = Exchange(0x20, Cat(Bytes{0}, k.n), &t, &reply);
        if (rc != 0) {
            return rc;
        }
        uint16_t sw = static_cast<uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
        if (sw != 0x9000) {
            return 0x80610000u | sw;
        }
        if (t != 0x20 || reply.size() < 131) {
            return kHostMalformed;
        }
        Bytes m;
        if (!k.DecryptRaw(Sub(reply, 1, 128), &m) || m.size() != 128) {
            return kHostMalformed;
        }
        // The 128-byte RSA plaintext holds the tag at bytes 108..111 and the 3DES key at 112..127.
        tag_ = static_cast<uint32_t>(m[108]) << 24 | static_cast<uint32_t>(m[109]) << 16 | m[110] << 8 | m[111];
        key_ = Sub(m, 112, 16);
        return 0;
    }
    Sm2Key k = Sm2Generate();
    Bytes req = Cat(Bytes{0x02, 0x00, 0x00, 0x08}, k.pub);
    Bytes data;
    uint16_t sw = 0;
    uint32_t rc = Send(Cat(Bytes{0x80, 0x33, 0x4B, 0x4E, 0x44}, req), false, &data, &sw);
    if (rc != 0) {
        return rc;
    }
    if (sw != 0x9000) {
        return 0x80610000u | sw;
    }
    // Reply layout: a 68-byte block signed by the maker at 68..131, whose bytes 4..67 are the key
    // that checks the signature at 248..311 over the request plus the first 248 bytes. Bytes
    // 132..247 are the SM2 ciphertext.
    if (data.size() != 312) {
        return kHostMalformed;
    }
    Bytes maker = maker_public;
    if (maker.empty()) {
        maker.assign(std::begin(vtoken::kTestMakerPublicKey), std::end(vtoken::kTestMakerPublicKey));
    }
    if (!OracleSm2Verify(maker, Digest("SM3", Sub(data, 0, 68)), Sub(data, 68, 64)) ||
        !OracleSm2Verify(Sub(data, 4, 64), Digest("SM3", Cat(req, Sub(data, 0, 248))), Sub(data, 248, 64))) {
        return kHostMalformed;
    }
    Bytes secret;
    // The 20-byte secret is a 4-byte tag followed by a 16-byte SM4 key.
    if (!OracleSm2Decrypt(k.d, Sub(data, 132, 116), &secret) || secret.size() != 20) {
        return kHostMalformed;
    }
    tag_ = static_cast<uint32_t>(secret[0]) << 24 | static_cast<uint32_t>(secret[1]) << 16 | secret[2] << 8 | secret[3];
    key_ = Sub(secret, 4, 16);
    return 0;
}

uint32_t HostHalf::Send(const Bytes& apdu, bool secure, Bytes* data, uint16_t* sw) {
    uint8_t t = 0;
    Bytes reply;
    if (!secure) {
        uint32_t rc = Exchange(4, apdu, &t, &reply);
        if (rc != 0) {
            return rc;
        }
        if (t != 4) {
            return kHostMalformed;
        }
        *sw = static_cast<uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
        data->assign(reply.begin(), reply.end() - 2);
        return 0;
    }
    // A zero tag_ means no session yet.
    if (tag_ == 0) {
        uint32_t rc = Negotiate();
        if (rc != 0) {
            return rc;
        }
    }
    Bytes tagb{static_cast<uint8_t>(tag_ >> 24), static_cast<uint8_t>(tag_ >> 16), static_cast<uint8_t>(tag_ >> 8),
               static_cast<uint8_t>(tag_)};
    Bytes cmd = apdu;
    if (version_ < 0x0202) {
        // Legacy wrap: pad to 8 bytes, prefix the pad count and the tag, then encrypt with 3DES.
        // The reply must echo the tag and hold whole blocks after its 5 header bytes.
        size_t p = PadIso(&cmd, 8);
        Bytes payload = Cat(Cat(Bytes{static_cast<uint8_t>(p)}, tagb), Ecb("DES-EDE-ECB", true, key_, cmd));
        uint32_t rc = Exchange(0x24, payload, &t, &reply);
        if (rc != 0) {
            return rc;
        }
        if (t == 4) {  // the card refused the wrapping itself
            *sw = static_cast<uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
            data->clear();
            return 0;
        }
        if (t != 0x24 || reply.size() < 13 || Sub(reply, 1, 4) != tagb || (reply.size() - 5) % 8 != 0) {
            return kHostMalformed;
        }
        Bytes text = Ecb("DES-EDE-ECB", false, key_, Bytes(reply.begin() + 5, reply.end()));
        // The reply pad count is removed before the status word is read.
        size_t p2 = reply[0];
        if (text.size() < p2 + 2) {
            return kHostMalformed;
        }
        text.resize(text.size() - p2);
        *sw = static_cast<uint16_t>(text[text.size() - 2] << 8 | text.back());
        data->assign(text.begin(), text.end() - 2);
        return 0;
    }
    // SM4 wrap: 4 header bytes ending in the pad count, then the tag, then the ciphertext. These
    // go as a plain APDU with a one-byte Lc, or the extended 00 hi lo form from 256 bytes up.
    size_t p = PadIso(&cmd, 16);
    Bytes body = Cat(Cat(Bytes{0, 0, 0, static_cast<uint8_t>(p)}, tagb), Ecb("SM4-ECB", true, key_, cmd));
    Bytes wrapped{0x80, 0x33, 0x53, 0x4D};
    if (body.size() < 256) {
        wrapped.push_back(static_cast<uint8_t>(body.size()));
    } else {
        wrapped.insert(wrapped.end(), {0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
    }
    Bytes outer;
    uint16_t outer_sw = 0;
    uint32_t rc = Send(Cat(wrapped, body), false, &outer, &outer_sw);
    if (rc != 0) {
        return rc;
    }
    // A non-9000 outer status means the card refused the wrapper; it is returned with no data.
    if (outer_sw != 0x9000) {
        *sw = outer_sw;
        data->clear();
        return 0;
    }
    if (outer.empty() || outer.size() % 16 != 0) {
        return kHostBadSm4Reply;
    }
    Bytes text = Ecb("SM4-ECB", false, key_, outer);
    // The first plaintext byte is the pad count. With p2 = 3 and 32 bytes, 29 remain: 1 count
    // byte, 26 data bytes and 2 status bytes.
    size_t p2 = text[0];
    if (text.size() < p2 + 3) {
        return kHostMalformed;
    }
    text.resize(text.size() - p2);
    *sw = static_cast<uint16_t>(text[text.size() - 2] << 8 | text.back());
    data->assign(text.begin() + 1, text.end() - 2);
    return 0;
}

namespace {
// SM3 over the pin and device id; its first half, used as an SM4 key, encrypts the second half.
Bytes NewPinKey(const std::string& pin, const Bytes& device_id) {
    Bytes in(pin.begin(), pin.end());
    in.insert(in.end(), device_id.begin(), device_id.end());
    Bytes d = Digest("SM3", in);
    return Ecb("SM4-ECB", true, Sub(d, 0, 16), Sub(d, 16, 16));
}
Bytes OldPinKey(const std::string& pin) {
    return Digest("MD5", reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
}
}  // namespace

// Key s comes from r2 || ~r2 under the pin key and encrypts r1, zero-filled to a block on SM4. A
// failed challenge returns its status; a failed secure exchange returns 0.
uint16_t HostHalf::VerifyPin(uint8_t kind, const std::string& pin) {
    Bytes chal, data;
    uint16_t sw = 0;
    if (Send({0x00, 0x84, 0x00, 0x00, 0x10}, false, &chal, &sw) != 0 || sw != 0x9000) {
        return sw;
    }
    Bytes r1 = Sub(chal, 0, 8), r2 = Sub(chal, 8, 8), cmd;
    if (version_ >= 0x0200) {
        Bytes s = Ecb("SM4-ECB", true, NewPinKey(pin, device_id), Cat(r2, Inv(r2)));
        cmd = Cat(Bytes{0x80, 0x82, 0x00, kind, 0x10}, Ecb("SM4-ECB", true, s, Cat(r1, Bytes(8, 0))));
    } else {
        Bytes s = Ecb("DES-EDE-ECB", true, OldPinKey(pin), Cat(r2, Inv(r2)));
        cmd = Cat(Bytes{0x80, 0x82, 0x00, kind, 0x08}, Ecb("DES-EDE-ECB", true, s, r1));
    }
    return Send(cmd, true, &data, &sw) == 0 ? sw : 0;
}

uint16_t HostHalf::ChangePin(uint8_t kind, const std::string& old_pin, const std::string& new_pin) {
    Bytes r, data;
    uint16_t sw = 0;
    if (Send({0x00, 0x84, 0x00, 0x00, 0x08}, false, &r, &sw) != 0 || sw != 0x9000) {
        return sw;
    }
    Bytes cmd;
    if (version_ >= 0x0200) {
        Bytes s = Ecb("SM4-ECB", true, NewPinKey(old_pin, device_id), Cat(r, Inv(r)));
        Bytes e = Ecb("SM4-ECB", true, s, NewPinKey(new_pin, device_id));
        // The SM4 path MACs with s and IV r plus 8 zeros, keeping 4 bytes. The 3DES path below
        // uses RetailMac4 with r as the IV.
        Bytes mac = Sub(Sm4Mac8(s, Cat(r, Bytes(8, 0)), e), 0, 4);
        cmd = Cat(Cat(Bytes{0x80, 0x24, 0x00, kind, 0x14}, e), mac);
    } else {
        Bytes s = Ecb("DES-EDE-ECB", true, OldPinKey(old_pin), Cat(r, Inv(r)));
        Bytes ct = Ecb("DES-EDE-ECB", true, s, OldPinKey(new_pin));
        cmd = Cat(Cat(Bytes{0x80, 0x24, 0x00, kind, 0x15, 0x01}, ct), RetailMac4(s, r, ct));
    }
    return Send(cmd, true, &data, &sw) == 0 ? sw : 0;
}

uint16_t HostHalf::InstallKey(uint8_t id, uint8_t kind, uint8_t type, const Bytes& key) {
    Bytes chal, data;
    uint16_t sw = 0;
    if (Send({0x00, 0x84, 0x00, 0x00, 0x04}, false, &chal, &sw) != 0 || sw != 0x9000) {
        return sw;
    }
    // Length byte key + 7, id, kind with bit 7 set, type, four zeros, then the key.
    Bytes plain{static_cast<uint8_t>(key.size() + 7), id, static_cast<uint8_t>(kind | 0x80), type, 0, 0, 0, 0};
    plain = Cat(plain, key);
    Bytes tk;
    // Id 0 with kind 0 uses a fixed key of 0x5A bytes; others use the MD5 of the transport key
    // source.
    if (id == 0 && kind == 0) {
        tk = Bytes(16, 0x5A);
    } else {
        const uint8_t src[] = II_CARD_TRANSPORT_KEY_SOURCE;
        tk = Digest("MD5", src, II_CARD_TRANSPORT_KEY_SOURCE_LEN);
    }
    Bytes enc = Ecb("DES-EDE-ECB", true, tk, plain);
    // Lc = key + 12 counts 8 header bytes, the key and the 4-byte MAC. This matches the ciphertext
    // when the key length is a multiple of 8.
    Bytes hdr{0x84, 0xD4, 0x00, 0x00, static_cast<uint8_t>(key.size() + 12)};
    // IV is the 4-byte challenge followed by four zeros.
    Bytes mac = RetailMac4(tk, Cat(chal, Bytes(4, 0)), Cat(hdr, enc));
    return Send(Cat(Cat(hdr, enc), mac), true, &data, &sw) == 0 ? sw : 0;
}

}  // namespace vtoken
