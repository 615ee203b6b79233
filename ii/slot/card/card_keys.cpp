/*
 * Builds and sends the card's asymmetric key commands: key pair generation, envelope key import,
 * SM2 signing and verification, and signing a hash by card hash id. Each builder checks its
 * arguments, writes the command with PutHeader, PutLc and PutBe16 into the caller's buffer, and
 * returns a length or a status. Each sender builds into a stack or WipedBytes buffer and hands the
 * bytes to SendCommand. Generation and both signing commands go with the secure flag 1; import and
 * verification go with 0. Where the reply's content matters, the code passes SendCommand's result
 * through OwnBufferReply and then checks the reply's length or parses it.
 */
#include "ii/slot/card/card_keys.h"

#include <string.h>

#include "ii/slot/card/card_build.h"
#include "ii/slot/device/hid_frame.h"

using namespace ii_slot;

namespace {

// Byte counts of the command and reply layouts. kShortDataMax is the largest one-byte Lc. An RSA
// reply must hold kRsaHeader + modulus + kRsaExponent bytes, and an SM2 reply at least
// kSm2ReplyMin.
enum : uint32_t {
    kShortDataMax = 255,
    kRsaHeader = 4,       // 02 len(2) 00
    kRsaExponent = 4,
    kSm2ReplyMin = 4 + 64,
    kEnvelopeFixed = 12,  // 01 00 00 00 k b f1 f2 f3
    kPartHeader = 3,      // tag, two length bytes
};

}  // namespace

// The 256-bit test comes first because 256 is below 1024 and would otherwise get 0. Testing bits <
// 1024 before the subtraction also keeps bits - 512 from wrapping. Example: 1056 gives (1056 -
// 512) / 32 = 17 = 0x11, while 1040 leaves a remainder of 16 and gets 0. The top test keeps the
// code within a byte, so the largest accepted size is 512 + 255 * 32 = 8672.
extern "C" uint8_t CosKeySizeCode(uint32_t bits) {
    if (bits == COS_SM2_BITS) {
        return 0x01;
    }
    if (bits < 1024 || (bits - 512) % 32 != 0 || (bits - 512) / 32 > 0xFF) {
        return 0;
    }
    return static_cast<uint8_t>((bits - 512) / 32);
}

// If either file id is zero, neither id is sent: the command becomes P1 0x03 with one zero byte, 5
// bytes in all. With both ids it is P1 0x01, a length byte 0x04 and the two big-endian ids, 4 + 1
// + 2 + 2 = 9 bytes.
extern "C" uint32_t CosBuildGenKeyPair(uint32_t bits, uint16_t pub_fid, uint16_t pri_fid, uint8_t* out) {
    uint8_t code = CosKeySizeCode(bits);
    if (code == 0 || out == nullptr) {
        return 0;
    }
    bool stored = pub_fid != 0 && pri_fid != 0;
    uint32_t i = PutHeader(out, 0x80, 0x46, stored ? 0x01 : 0x03, code);
    if (!stored) {
        out[i++] = 0x00;
        return i;
    }
    out[i++] = 0x04;
    i += PutBe16(out + i, pub_fid);
    i += PutBe16(out + i, pri_fid);
    return i;
}

// Capping bits at COS_RSA_MAX_BITS keeps the modulus within key[256]. *key is zeroed first, and
// zeroed again on every refusal, so a failed parse never leaves bits or partial bytes behind.
extern "C" uint32_t CosParseGenKeyReply(uint32_t bits, const uint8_t* reply, uint32_t len, CosPublicKey* key) {
    if (reply == nullptr || key == nullptr || bits > COS_RSA_MAX_BITS || CosKeySizeCode(bits) == 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    memset(key, 0, sizeof *key);
    key->bits = bits;
    if (bits == COS_SM2_BITS) {
        if (len < kSm2ReplyMin) {
            memset(key, 0, sizeof *key);
            return SLOT_E_MALFORMED;
        }
        key->sm2 = 1;
        key->key_len = COS_SM2_POINT_BYTES;
        memcpy(key->key, reply + 4, COS_SM2_POINT_BYTES);
        return SLOT_OK;
    }
    // The stated length is read only when bytes 1-2 exist; otherwise n stays 0, which never equals
    // bits / 8 and so fails below. Example for 2048 bits: n must be 256 and len at least 4 + 256 +
    // 4 = 264.
    uint32_t n = len >= 3 ? LoadBe16(reply + 1) : 0;
    if (len < kRsaHeader || n != bits / 8 || len < kRsaHeader + n + kRsaExponent) {
        memset(key, 0, sizeof *key);
        return SLOT_E_MALFORMED;
    }
    key->key_len = n;
    memcpy(key->key, reply + kRsaHeader, n);
    const uint8_t* e = reply + kRsaHeader + n;
    uint32_t skip = 0;
    // Leading zero bytes of the 4-byte exponent are dropped. Example: 00 01 00 01 skips one byte
    // and gives exponent_len 3 with 01 00 01. Four zero bytes leave nothing and count as
    // malformed.
    while (skip < kRsaExponent && e[skip] == 0) {
        ++skip;
    }
    if (skip == kRsaExponent) {
        memset(key, 0, sizeof *key);
        return SLOT_E_MALFORMED;
    }
    key->exponent_len = kRsaExponent - skip;
    memcpy(key->exponent, e + skip, key->exponent_len);
    return SLOT_OK;
}

extern "C" uint32_t CosGenKeyPair(uint32_t slot, uint32_t bits, uint16_t pub_fid, uint16_t pri_fid,
                                  CosPublicKey* key) {
    uint8_t cmd[COS_GEN_KEY_COMMAND_MAX];
    // Checking bits before building keeps an over-large RSA size from reaching the card;
    // CosBuildGenKeyPair would accept sizes above 2048.
    uint32_t len = bits <= COS_RSA_MAX_BITS ? CosBuildGenKeyPair(bits, pub_fid, pri_fid, cmd) : 0;
    if (len == 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // The reply is the public record: 4 + 256 + 4 bytes at most for RSA-2048.
    uint8_t reply[512];
    // n carries the reply capacity in and the received length out.
    uint32_t n = sizeof reply;
    uint32_t rc = OwnBufferReply(SendCommand(slot, cmd, len, 1, reply, &n));
    if (rc != SLOT_OK) {
        return rc;
    }
    // When the caller passes no key, the reply is still parsed into scratch, so a malformed reply
    // still returns an error.
    CosPublicKey scratch;
    rc = CosParseGenKeyReply(bits, reply, n, key != nullptr ? key : &scratch);
    if (rc != SLOT_OK) {
        SLOT_TRACE("key generation reply of %u bytes refused", static_cast<unsigned>(n));
    }
    return rc;
}

// k is the low byte of flags. Only a non-zero k adds the C0 part, and only then must wrapped_key
// be present. Data length: 12 fixed bytes (6 bytes then three ids), then 3 + part length per part.
// Example: a 128-byte key and a 256-byte private part give lc = 12 + 3 + 256 + 3 + 128 = 402. The
// total is that plus 4 header bytes and 3 extended-Lc bytes, 409. *cmd_len is set before the
// capacity test, so a null or short out still learns the size it needs.
extern "C" uint32_t CosBuildEnvelopeImport(const CosEnvelopeRecord* rec, uint16_t f1, uint16_t f2, uint16_t f3,
                                           uint8_t* out, uint32_t cap, uint32_t* cmd_len) {
    if (rec == nullptr || cmd_len == nullptr || rec->wrapped_private == nullptr || rec->wrapped_private_len == 0 ||
        rec->wrapped_private_len > 0xFFFF) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t k = static_cast<uint8_t>(rec->flags);
    if (k != 0 && (rec->wrapped_key == nullptr || rec->wrapped_key_len == 0 || rec->wrapped_key_len > 0xFFFF)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t lc = kEnvelopeFixed + kPartHeader + rec->wrapped_private_len;
    if (k != 0) {
        lc += kPartHeader + rec->wrapped_key_len;
    }
    uint32_t total = 4 + 3 + lc;
    if (total > HID_COMMAND_PAYLOAD_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *cmd_len = total;
    if (out == nullptr || cap < total) {
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    uint32_t i = PutHeader(out, 0x80, 0xFA, 0x00, 0x02);
    i += PutLc(out + i, lc, true);
    const uint8_t fixed[] = {0x01, 0x00, 0x00, 0x00, k, static_cast<uint8_t>(rec->key_type)};
    memcpy(out + i, fixed, sizeof fixed);
    i += sizeof fixed;
    i += PutBe16(out + i, f1);
    i += PutBe16(out + i, f2);
    i += PutBe16(out + i, f3);
    if (k != 0) {
        out[i++] = 0xC0;
        i += PutBe16(out + i, static_cast<uint16_t>(rec->wrapped_key_len));
        memcpy(out + i, rec->wrapped_key, rec->wrapped_key_len);
        i += rec->wrapped_key_len;
    }
    // The C1 part comes last and i is not advanced past it; the command's length is the total
    // already stored in *cmd_len.
    out[i++] = 0xC1;
    i += PutBe16(out + i, static_cast<uint16_t>(rec->wrapped_private_len));
    memcpy(out + i, rec->wrapped_private, rec->wrapped_private_len);
    return SLOT_OK;
}

extern "C" uint32_t CosEnvelopeImport(uint32_t slot, uint16_t f1, uint16_t f2, uint16_t f3,
                                      const CosEnvelopeRecord* rec) {
    // The buffer has the builder's own upper limit as its size, so a successful build always fits.
    // The reply is only a status holder and its bytes are not read.
    WipedBytes cmd(HID_COMMAND_PAYLOAD_MAX);
    uint32_t len = 0;
    uint32_t rc = CosBuildEnvelopeImport(rec, f1, f2, f3, cmd.data(), HID_COMMAND_PAYLOAD_MAX, &len);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint8_t reply[16];
    uint32_t n = sizeof reply;
    return SendCommand(slot, cmd.data(), len, 0, reply, &n);
}

// Lc counts the data plus the 2-byte file id that follows it, so len is capped at 253 to keep Lc
// within a byte. Example: a 32-byte digest gives Lc 0x22 and a command of 4 + 1 + 32 + 2 = 39
// bytes, len + 7.
extern "C" uint32_t CosBuildSm2Sign(uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out, uint32_t cap) {
    // len is bounded before anything is added to it, so no sum can wrap.
    if (data == nullptr || out == nullptr || len == 0 || len > kShortDataMax - 2 || cap < len + 7) {
        return 0;
    }
    uint32_t i = PutHeader(out, 0x80, 0x3A, 0x03, 0x00);
    out[i++] = static_cast<uint8_t>(len + 2);
    memcpy(out + i, data, len);
    i += len;
    i += PutBe16(out + i, fid);
    return i;
}

// The command is built before the output rule so that bad data returns 4 even on a size query.
// CheckOutput sets go only when sig can take the 64 bytes; otherwise its code is returned and
// nothing is sent.
extern "C" uint32_t CosSm2Sign(uint32_t slot, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* sig,
                               uint32_t* sig_len) {
    if (sig_len == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t cmd[kShortDataMax + 5];
    uint32_t clen = CosBuildSm2Sign(fid, data, len, cmd, sizeof cmd);
    if (clen == 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    bool go = false;
    uint32_t rc = CheckOutput(sig, sig_len, COS_SM2_SIGNATURE_BYTES, SLOT_E_BUFFER_TOO_SMALL, &go);
    if (!go) {
        return rc;
    }
    uint8_t reply[128];
    uint32_t n = sizeof reply;
    rc = OwnBufferReply(SendCommand(slot, cmd, clen, 1, reply, &n));
    // A card reply of any length other than 64 is refused, and in that case sig and *sig_len stay
    // untouched.
    if (rc == SLOT_OK && n != COS_SM2_SIGNATURE_BYTES) {
        rc = SLOT_E_MALFORMED;
    }
    if (rc == SLOT_OK) {
        memcpy(sig, reply, n);
        *sig_len = n;
    }
    return rc;
}

// Each length is capped at 255 before the sum is formed, so len + sig_len + 2 cannot wrap.
// Example: 32 data bytes and a 64-byte signature give Lc 98 and a command of 105 bytes.
extern "C" uint32_t CosBuildSm2Verify(uint16_t fid, const uint8_t* data, uint32_t len, const uint8_t* sig,
                                      uint32_t sig_len, uint8_t* out, uint32_t cap) {
    if (data == nullptr || sig == nullptr || out == nullptr || len == 0 || sig_len == 0 ||
        len > kShortDataMax || sig_len > kShortDataMax || len + sig_len + 2 > kShortDataMax ||
        cap < len + sig_len + 7) {
        return 0;
    }
    uint32_t i = PutHeader(out, 0x80, 0x30, 0x03, 0x00);
    out[i++] = static_cast<uint8_t>(len + sig_len + 2);
    memcpy(out + i, data, len);
    i += len;
    memcpy(out + i, sig, sig_len);
    i += sig_len;
    i += PutBe16(out + i, fid);
    return i;
}

extern "C" uint32_t CosSm2Verify(uint32_t slot, uint16_t fid, const uint8_t* data, uint32_t len, const uint8_t* sig,
                                 uint32_t sig_len) {
    uint8_t cmd[kShortDataMax + 5];
    uint32_t clen = CosBuildSm2Verify(fid, data, len, sig, sig_len, cmd, sizeof cmd);
    if (clen == 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t reply[16];
    uint32_t n = sizeof reply;
    // The card's status is the whole result: 0 when it accepts the signature.
    return SendCommand(slot, cmd, clen, 0, reply, &n);
}

extern "C" uint32_t CosSignHashId(uint32_t slot, uint8_t hid, uint16_t fid, const uint8_t* hash, uint32_t hash_len,
                                  uint8_t* sig, uint32_t* sig_len) {
    // Masking out CARD_HASH_NO_OID lets 0x86 pass while 0x87 fails. A null sig is accepted only
    // with capacity 0, which is a size query.
    if ((hid & ~CARD_HASH_NO_OID) > CARD_HASH_ID_MAX || hash == nullptr || hash_len == 0 || hash_len > 64 ||
        sig_len == nullptr || (sig == nullptr && *sig_len != 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Data is C0 02 fid (4 bytes) then C1 len hash, so Lc is hash_len + 6. A 64-byte hash needs 4
    // + 3 + 70 = 77 bytes, within the 96 bytes here. SendCommand writes the signature and its
    // length straight into the caller's sig and *sig_len.
    uint8_t cmd[96];
    uint32_t i = PutHeader(cmd, 0x80, 0x38, 0x01, hid);
    i += PutLc(cmd + i, hash_len + 6, true);
    cmd[i++] = 0xC0;
    cmd[i++] = 0x02;
    i += PutBe16(cmd + i, fid);
    cmd[i++] = 0xC1;
    cmd[i++] = static_cast<uint8_t>(hash_len);
    memcpy(cmd + i, hash, hash_len);
    return SendCommand(slot, cmd, i + hash_len, 1, sig, sig_len);
}
