/*
 * Builds card commands for a slot and exchanges them through SendCommand, which takes a secure
 * flag and returns the reply length through its last argument. Identity, version, PIN and setting
 * reads share one data-object command: CosBuildDataObject builds it and ReadObject checks the
 * reply's tag and length. File reads and updates split a transfer into chunks sized by
 * CosChunkSize, or 255 bytes in short form. Key loading, external authentication and PIN reload
 * first fetch a card challenge, then derive a 3DES key and add a retail MAC, keeping keys and
 * commands in Secret buffers.
 */
#include "ii/slot/card/card_apdu.h"

#include <string.h>

#include <vector>

#include "libs/alg/des.h"
#include "libs/alg/md5.h"
#include "libs/alg/alg_util.h"
#include "libs/alg/sym_helpers.h"
#include "libs/config/builtin_keys.h"
#include "ii/slot/card/card_build.h"
#include "ii/slot/card/hex_util.h"
#include "libs/config/device_ids.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"

namespace {

using ii_slot::Wipe;
// Commands and replies here may carry keys, cryptograms and challenges.
using Secret = ii_slot::WipedBytes;
using ii_slot::PutHeader;
using ii_slot::PutLc;
using ii_slot::SendCommand;

// Reads data object tag of n bytes, the first value byte set to first
// (the PIN objects name their PIN there); the reply (tag, length, value)
// must echo the tag and hold at least need bytes.
uint32_t ReadObject(uint32_t slot, uint8_t tag, uint8_t n, uint32_t need, uint8_t* reply, uint32_t cap,
                    uint32_t secure = 0, uint8_t first = 0) {
    // n is at most 250 when CosBuildDataObject succeeds, so the 7 + n byte command fits. The
    // header, Lc, tag and length take bytes 0 to 6, which makes cmd[7] the first value byte.
    uint8_t cmd[260];
    uint32_t len = CosBuildDataObject(tag, n, cmd);
    cmd[7] = first;
    uint32_t rlen = cap;
    // The reply lands in the command's own buffer: one that does not fit it
    // is malformed, not the caller's "too small".
    uint32_t rc = ii_slot::OwnBufferReply(SendCommand(slot, cmd, len, secure, reply, &rlen));
    if (rc != SLOT_OK) {
        return rc;
    }
    // need counts the tag and length bytes plus the value bytes the caller reads. For example,
    // CosGetVersionNumbers asks for 8 value bytes, needs 10 and reads r[2] to r[9].
    if (rlen < need || reply[0] != tag) {
        return SLOT_E_MALFORMED;
    }
    return SLOT_OK;
}

// Two-key 3DES with no IV, so each 8-byte block is encrypted on its own. Every caller here passes
// a multiple of 8, and the output length is discarded.
void Des3Ecb(const uint8_t key[16], const uint8_t* in, uint32_t len, uint8_t* out, bool decrypt) {
    uint32_t n = 0;
    DesCipher(key, kKindDes3Two, nullptr, in, len, out, &n, 0, decrypt ? 1 : 0);
}

// Session key of the PIN-keyed exchanges: 3DES-ECB under key of r || ~r.
void SessionKey(const uint8_t key[16], const uint8_t r[8], uint8_t out[16]) {
    // Example: r = 01 02 03 04 05 06 07 08 gives a block of those bytes followed by FE FD FC FB FA
    // F9 F8 F7. The encryption of that block is the 16-byte session key.
    uint8_t block[16];
    for (int i = 0; i < 8; ++i) {
        block[i] = r[i];
        block[8 + i] = static_cast<uint8_t>(~r[i]);
    }
    Des3Ecb(key, block, 16, out, false);
    Wipe(block, sizeof block);
}

}  // namespace

// Lays out the header, Lc = n + 2, the tag, n and n zeroed value bytes, and returns 7 + n; callers
// fill the value from byte 7. A null buffer or an n above 250 returns 0, which keeps Lc within one
// byte.
extern "C" uint32_t CosBuildDataObject(uint8_t tag, uint8_t n, uint8_t* out) {
    if (out == nullptr || n > 250) {
        return 0;
    }
    uint32_t i = PutHeader(out, 0x80, 0x33, 0x00, 0x00);
    out[i++] = static_cast<uint8_t>(n + 2);
    out[i++] = tag;
    out[i++] = n;
    memset(out + i, 0, n);
    return i + n;
}

// Returns the largest of 4096, 2048, 1024, 512 and 256 that fits both remaining and limit, else
// the smaller of the two. A zero limit means 255, and limit is capped at COS_BLOCK_CLAMP. Example
// with limit 1024 and a clamp no lower: remaining 3000 gives 1024, remaining 700 gives 512 and
// remaining 100 gives 100.
extern "C" uint32_t CosChunkSize(uint32_t remaining, uint32_t limit) {
    if (limit == 0) {
        limit = 255;
    }
    if (limit > COS_BLOCK_CLAMP) {
        limit = COS_BLOCK_CLAMP;
    }
    static const uint32_t kSizes[] = {4096, 2048, 1024, 512, 256};
    for (uint32_t s : kSizes) {
        if (s <= remaining && s <= limit) {
            return s;
        }
    }
    return remaining < limit ? remaining : limit;
}

// Maps the listed algorithm ids to the card hash id that CosSign sends in P2. Any other id gives
// 0xFF, which CosSign rejects.
extern "C" uint8_t CardHashIdFromAlgId(uint32_t alg_id) {
    switch (alg_id) {
        case 0x8003: return 4;
        case 0x8004: return 0;
        case 0x8008: return 5;
        case 0x800C: return 1;
        case 0x800D: return 2;
        case 0x800E: return 3;
        case 0x800F: return 6;
        default: return 0xFF;
    }
}

extern "C" uint32_t CosGetCardVersion(uint32_t slot, uint16_t* version) {
    if (version == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // A fixed command in the layout CosBuildDataObject produces, with its value bytes already set.
    static const uint8_t kCmd[] = {0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x00, 0x01};
    uint8_t r[16];
    uint32_t n = sizeof r;
    uint32_t rc = SendCommand(slot, kCmd, sizeof kCmd, 0, r, &n);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (n < 4) {
        return SLOT_E_SHORT_VERSION;
    }
    *version = static_cast<uint16_t>(r[2] << 8 | r[3]);
    return SLOT_OK;
}

extern "C" uint32_t CosGetVersionNumbers(uint32_t slot, uint32_t* os_build, uint32_t* memory) {
    uint8_t r[32];
    uint32_t rc = ReadObject(slot, 0xB3, 8, 10, r, sizeof r);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Both figures are big-endian: the first from r[2] to r[5], the second from r[6] to r[9].
    if (os_build != nullptr) {
        *os_build = static_cast<uint32_t>(r[2]) << 24 | static_cast<uint32_t>(r[3]) << 16 | r[4] << 8 | r[5];
    }
    if (memory != nullptr) {
        *memory = static_cast<uint32_t>(r[6]) << 24 | static_cast<uint32_t>(r[7]) << 16 | r[8] << 8 | r[9];
    }
    return SLOT_OK;
}

extern "C" uint32_t CosGetMemoryFigure(uint32_t slot, uint16_t* figure) {
    if (figure == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t r[32];
    uint32_t rc = ReadObject(slot, 0xB3, 4, 6, r, sizeof r);
    // Only the last two of the four value bytes form the figure.
    if (rc == SLOT_OK) {
        *figure = static_cast<uint16_t>(r[4] << 8 | r[5]);
    }
    return rc;
}

extern "C" uint32_t CosGetDeviceInfo(uint32_t slot, uint8_t info[9], uint8_t* flag) {
    uint8_t r[32];
    uint32_t rc = ReadObject(slot, 0xBB, 10, 11, r, sizeof r);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (info != nullptr) {
        memcpy(info, r + 2, 9);
    }
    // The flag is bit 1 of r[10], which is also the last byte copied into info; for example, 0x06
    // gives 1. need is 11, so the tenth value byte is neither required nor read.
    if (flag != nullptr) {
        *flag = (r[10] >> 1) & 1;
    }
    return SLOT_OK;
}

extern "C" uint32_t CosGetDeviceId(uint32_t slot, char text[17]) {
    if (text == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t r[32];
    uint32_t rc = ReadObject(slot, 0xB6, 12, 14, r, sizeof r);
    if (rc == SLOT_OK) {
        // Converts the eight bytes r[6] to r[13] into 16 hex characters; need 14 guarantees those
        // bytes arrived.
        BytesToHex(text, r + 6, 8, 0);
    }
    return rc;
}

extern "C" uint32_t CosGetSerial(uint32_t slot, uint8_t serial[10]) {
    if (serial == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t r[32];
    uint32_t rc = ReadObject(slot, 0xD1, 10, 12, r, sizeof r);
    if (rc == SLOT_OK) {
        // Copies the ten value bytes r[2] to r[11], which need 12 guarantees.
        memcpy(serial, r + 2, 10);
    }
    return rc;
}

extern "C" uint32_t CosSetCustomData(uint32_t slot, const uint8_t data[24]) {
    if (data == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // 7 bytes of layout plus 24 value bytes; the zeroed value from CosBuildDataObject is
    // overwritten with data.
    uint8_t cmd[31];
    CosBuildDataObject(0xD2, 24, cmd);
    memcpy(cmd + 7, data, 24);
    uint8_t r[16];
    uint32_t n = sizeof r;
    return SendCommand(slot, cmd, sizeof cmd, 0, r, &n);
}

extern "C" uint32_t CosSetTimeout(uint32_t slot, uint16_t seconds) {
    uint8_t cmd[9];
    CosBuildDataObject(0xD4, 2, cmd);
    // The seconds are sent big-endian; for example, 300 is sent as 01 2C.
    cmd[7] = static_cast<uint8_t>(seconds >> 8);
    cmd[8] = static_cast<uint8_t>(seconds);
    uint8_t r[16];
    uint32_t n = sizeof r;
    uint32_t rc = SendCommand(slot, cmd, sizeof cmd, 0, r, &n);
    if (rc == SLOT_OK) {
        // The port waits for the button as long as the card now does: the
        // card's own reading of the value, or the value set when it gives none.
        HidPort* port = HidPortAt(slot - 1);
        if (port != nullptr && HidPortLoadTimeout(slot - 1) != SLOT_OK) {
            port->button_timeout_s = seconds;
        }
    }
    return rc;
}

extern "C" uint32_t CosGetTimeout(uint32_t slot, uint16_t* seconds) {
    if (seconds == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t r[16];
    uint32_t rc = ReadObject(slot, 0xD5, 2, 4, r, sizeof r);
    if (rc == SLOT_OK) {
        *seconds = static_cast<uint16_t>(r[2] << 8 | r[3]);
    }
    return rc;
}

extern "C" uint32_t CosGetPinRetry(uint32_t slot, uint8_t pin_id, uint8_t* left, uint8_t* maximum) {
    uint8_t r[16];
    // pin_id goes into the first value byte so that the card reports on that PIN. This read is not
    // sent secure.
    uint32_t rc = ReadObject(slot, 0xB9, 4, 6, r, sizeof r, 0, pin_id);
    if (rc != SLOT_OK) {
        return rc;
    }
    // The low nibble is the tries left and the high nibble the maximum; for example, 0x63 gives 3
    // left of 6.
    if (left != nullptr) {
        *left = r[5] & 0x0F;
    }
    if (maximum != nullptr) {
        *maximum = r[5] >> 4;
    }
    return SLOT_OK;
}

extern "C" uint32_t CosGetPinChangeState(uint32_t slot, uint8_t pin_id, uint8_t* changed) {
    if (changed == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t r[16];
    // Unlike CosGetPinRetry, this read asks for five value bytes and is sent with secure set; bit
    // 0 of r[6] is the changed flag.
    uint32_t rc = ReadObject(slot, 0xB9, 5, 7, r, sizeof r, 1, pin_id);
    if (rc == SLOT_OK) {
        *changed = r[6] & 1;
    }
    return rc;
}

extern "C" uint32_t CosGetCharsetLanguage(uint32_t slot, uint8_t* charset, uint8_t* language) {
    static const uint8_t kCmd[] = {0x80, 0x36, 0x03, 0x03, 0x00};
    uint8_t r[16];
    uint32_t n = sizeof r;
    // The reply holds the current charset in byte 0 and the language in byte 1, with no tag to
    // check.
    uint32_t rc = ii_slot::OwnBufferReply(SendCommand(slot, kCmd, sizeof kCmd, 0, r, &n));
    if (rc != SLOT_OK) {
        return rc;
    }
    if (n < 2) {
        return SLOT_E_MALFORMED;
    }
    if (charset != nullptr) {
        *charset = r[0];
    }
    if (language != nullptr) {
        *language = r[1];
    }
    return SLOT_OK;
}

namespace {
uint32_t ReadValueList(uint32_t slot, uint8_t p2, uint8_t* list, uint32_t* len) {
    // A null list is accepted only when *len is 0. There is no OwnBufferReply here, so
    // SendCommand's status and *len reach the caller unchanged.
    if (len == nullptr || (list == nullptr && *len > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    const uint8_t cmd[] = {0x80, 0x36, 0x03, p2, 0x00};
    return SendCommand(slot, cmd, sizeof cmd, 0, list, len);
}

uint32_t SetValue(uint32_t slot, uint8_t p2, uint8_t value) {
    // P1 2 writes one value byte where ReadValueList's P1 3 reads. The callers below pass P2 1 for
    // the charset and 2 for the language.
    const uint8_t cmd[] = {0x80, 0x36, 0x02, p2, 0x01, value};
    uint8_t r[16];
    uint32_t n = sizeof r;
    return SendCommand(slot, cmd, sizeof cmd, 0, r, &n);
}
}  // namespace

extern "C" uint32_t CosGetCharsetList(uint32_t slot, uint8_t* list, uint32_t* len) {
    return ReadValueList(slot, 0x01, list, len);
}

extern "C" uint32_t CosGetLanguageList(uint32_t slot, uint8_t* list, uint32_t* len) {
    return ReadValueList(slot, 0x02, list, len);
}

extern "C" uint32_t CosSetCharset(uint32_t slot, uint8_t value) { return SetValue(slot, 0x01, value); }

extern "C" uint32_t CosSetLanguage(uint32_t slot, uint8_t value) { return SetValue(slot, 0x02, value); }

extern "C" uint32_t CosGetChallenge(uint32_t slot, uint8_t n, uint8_t* out) {
    if (out == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Any other count is silently replaced by 4.
    if (n != 4 && n != 8 && n != 16) {
        n = 4;
    }
    // Unlike the data-object reads, this checks the slot's presence and transport ops before
    // sending.
    DeviceRecord* rec = SlotRecord(slot);
    if (rec == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if ((rec->info.state & SLOT_STATE_PRESENT) == 0) {
        return SLOT_E_NOT_PRESENT;
    }
    if (rec->ops == nullptr) {
        return SLOT_E_NO_TRANSPORT_OPS;
    }
    const uint8_t cmd[] = {0x00, 0x84, 0x00, 0x00, n};
    uint8_t r[32];
    uint32_t len = sizeof r;
    uint32_t rc = SendCommand(slot, cmd, sizeof cmd, 0, r, &len);
    // The reply must be exactly n bytes. The local copy is wiped on every path because challenges
    // seed MACs and session keys.
    if (rc == SLOT_OK && len != n) {
        rc = SLOT_E_MALFORMED;
    }
    if (rc == SLOT_OK) {
        memcpy(out, r, n);
    }
    Wipe(r, sizeof r);
    return rc;
}

extern "C" uint32_t CosSelectFile(uint32_t slot, uint16_t fid) {
    DeviceRecord* rec = SlotRecord(slot);
    if (rec == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if ((rec->info.state & SLOT_STATE_PRESENT) == 0) {
        return SLOT_E_NOT_PRESENT;
    }
    // The file id is sent big-endian in two data bytes; the reply goes into a local buffer and is
    // dropped.
    const uint8_t cmd[] = {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    uint8_t r[64];
    uint32_t n = sizeof r;
    return SendCommand(slot, cmd, sizeof cmd, 0, r, &n);
}

extern "C" uint32_t CosReadBinary(uint32_t slot, uint32_t offset, uint32_t len, uint8_t* out, int long_form,
                                  uint32_t limit) {
    return CosReadBinaryEx(slot, offset, len, out, long_form, limit, 0);
}

extern "C" uint32_t CosReadBinaryEx(uint32_t slot, uint32_t offset, uint32_t len, uint8_t* out, int long_form,
                                    uint32_t limit, uint32_t secure) {
    if (out == nullptr && len > 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // A secure transfer caps the chunk at COS_SECURE_CHUNK only in long form; short form stays at
    // 255 bytes per command.
    if (secure != 0 && (limit == 0 || limit > COS_SECURE_CHUNK)) {
        limit = long_form != 0 ? COS_SECURE_CHUNK : limit;
    }
    uint32_t done = 0;
    // Example in short form with offset 0 and len 600: commands at offsets 0, 255 and 510 read
    // 255, 255 and 90 bytes. Each reply must be exactly one chunk long. A failure partway through
    // leaves the earlier chunks already in out.
    while (done < len) {
        uint32_t chunk = long_form != 0 ? CosChunkSize(len - done, limit) : (len - done < 255 ? len - done : 255);
        if (chunk == 0) {
            return 3;
        }
        uint32_t off = offset + done;
        // The offset travels in P1 and P2, so a chunk that starts past 0xFFFF is refused, even
        // after earlier chunks succeeded.
        if (off > 0xFFFF) {
            return SLOT_E_BAD_ARGUMENT;
        }
        uint8_t cmd[8];
        uint32_t i = PutHeader(cmd, long_form != 0 ? 0x80 : 0x00, 0xB0, static_cast<uint8_t>(off >> 8),
                               static_cast<uint8_t>(off));
        if (long_form != 0) {
            i += PutLc(cmd + i, chunk, true);
        } else {
            cmd[i++] = static_cast<uint8_t>(chunk);
        }
        uint32_t n = chunk;
        uint32_t rc = SendCommand(slot, cmd, i, secure, out + done, &n);
        if (rc != SLOT_OK) {
            return rc;
        }
        if (n != chunk) {
            return SLOT_E_MALFORMED;
        }
        done += chunk;
    }
    return SLOT_OK;
}

extern "C" uint32_t CosUpdateBinary(uint32_t slot, uint32_t offset, uint32_t len, const uint8_t* data,
                                    int long_form, uint32_t limit) {
    return CosUpdateBinaryEx(slot, offset, len, data, long_form, limit, 0);
}

extern "C" uint32_t CosUpdateBinaryEx(uint32_t slot, uint32_t offset, uint32_t len, const uint8_t* data,
                                      int long_form, uint32_t limit, uint32_t secure) {
    if (data == nullptr && len > 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (secure != 0 && (limit == 0 || limit > COS_SECURE_CHUNK)) {
        limit = long_form != 0 ? COS_SECURE_CHUNK : limit;
    }
    // One command buffer is reused for every chunk; it is a Secret because the written data may be
    // sensitive.
    Secret cmd(COS_APDU_MAX);
    uint32_t done = 0;
    while (done < len) {
        uint32_t chunk = long_form != 0 ? CosChunkSize(len - done, limit) : (len - done < 255 ? len - done : 255);
        if (chunk == 0) {
            return 3;
        }
        uint32_t off = offset + done;
        if (off > 0xFFFF) {
            return SLOT_E_BAD_ARGUMENT;
        }
        uint32_t i = PutHeader(cmd.data(), long_form != 0 ? 0x80 : 0x00, 0xD6, static_cast<uint8_t>(off >> 8),
                               static_cast<uint8_t>(off));
        // Lc takes the extended form in long form and one byte otherwise. Only the reply's status
        // is checked, not its contents.
        i += PutLc(cmd.data() + i, chunk, long_form != 0);
        memcpy(cmd.data() + i, data + done, chunk);
        uint8_t r[16];
        uint32_t n = sizeof r;
        uint32_t rc = SendCommand(slot, cmd.data(), i + chunk, secure, r, &n);
        if (rc != SLOT_OK) {
            return rc;
        }
        done += chunk;
    }
    return SLOT_OK;
}

extern "C" uint32_t CosSign(uint32_t slot, uint32_t hash_alg_id, uint16_t fid, const uint8_t* hash,
                            uint32_t hash_len, uint8_t* sig, uint32_t* sig_len) {
    uint8_t hid = CardHashIdFromAlgId(hash_alg_id);
    // A hash_len of at most 64 keeps the command within its 96 bytes, and an unmapped algorithm is
    // refused before anything is sent.
    if (hid == 0xFF || hash == nullptr || hash_len == 0 || hash_len > 64 || sig_len == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t cmd[96];
    uint32_t i = PutHeader(cmd, 0x80, 0x38, 0x01, hid);
    // Lc counts C0 02 with the two file id bytes, then C1, the length byte and the hash, so it is
    // hash_len + 6; a 32-byte hash gives Lc 38.
    i += PutLc(cmd + i, hash_len + 6, true);
    cmd[i++] = 0xC0;
    cmd[i++] = 0x02;
    cmd[i++] = static_cast<uint8_t>(fid >> 8);
    cmd[i++] = static_cast<uint8_t>(fid);
    cmd[i++] = 0xC1;
    cmd[i++] = static_cast<uint8_t>(hash_len);
    memcpy(cmd + i, hash, hash_len);
    // Sent with secure set; the signature goes straight into sig, with *sig_len as its capacity.
    return SendCommand(slot, cmd, i + hash_len, 1, sig, sig_len);
}

extern "C" uint32_t CosSignControl(uint32_t slot, uint8_t p2) {
    // Shares instruction 0x38 with CosSign (P1 1) and CosGetSignature (P1 3); P2 comes from the
    // caller.
    const uint8_t cmd[] = {0x80, 0x38, 0x02, 0x81, p2};
    uint8_t r[16];
    uint32_t n = sizeof r;
    return SendCommand(slot, cmd, sizeof cmd, 0, r, &n);
}

extern "C" uint32_t CosGetSignature(uint32_t slot, uint8_t* sig, uint32_t* sig_len) {
    static const uint8_t kCmd[] = {0x80, 0x38, 0x03, 0x00, 0x00};
    return SendCommand(slot, kCmd, sizeof kCmd, 1, sig, sig_len);
}

namespace {
uint32_t KeyOp(uint32_t slot, uint8_t ins, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
               uint32_t* out_len, bool force_ext, uint32_t secure) {
    if (data == nullptr || len == 0 || out_len == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Data longer than COS_KEY_OP_DATA_MAX is refused with SLOT_E_LIMIT before any command is
    // built.
    if (len > COS_KEY_OP_DATA_MAX) {
        return SLOT_E_LIMIT;
    }
    Secret cmd(COS_APDU_MAX);
    uint32_t i = PutHeader(cmd.data(), 0x80, ins, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid));
    i += PutLc(cmd.data() + i, len, force_ext);
    memcpy(cmd.data() + i, data, len);
    return SendCommand(slot, cmd.data(), i + len, secure, out, out_len);
}
}  // namespace

extern "C" uint32_t CosPublicKeyOp(uint32_t slot, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
                                   uint32_t* out_len) {
    // Lc 00 would be ambiguous for a 256-byte block: above 255 the
    // extended form is used.
    return KeyOp(slot, 0x86, fid, data, len, out, out_len, false, 0);
}

extern "C" uint32_t CosPrivateKeyOp(uint32_t slot, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
                                    uint32_t* out_len) {
    // The private-key form always uses the extended Lc and a secure send, whatever len is.
    return KeyOp(slot, 0x8A, fid, data, len, out, out_len, true, 1);
}

extern "C" uint32_t CosWriteKey(uint32_t slot, uint8_t key_id, uint8_t kind, uint8_t b3, uint8_t b5, uint8_t b6,
                                uint8_t b7, const uint8_t* key, uint32_t key_len) {
    // Only 8- or 16-byte keys are accepted, so the 8-byte header plus the key makes 16 or 24
    // bytes, a whole number of 3DES blocks.
    if (key == nullptr || (key_len != 8 && key_len != 16)) {
        return SLOT_E_KEY_LENGTH;
    }
    Secret plain(24);
    uint8_t* h = plain.data();
    // h[0] counts everything after itself, the seven header bytes and the key: 23 for a 16-byte
    // key.
    h[0] = static_cast<uint8_t>(key_len + 7);
    h[1] = key_id;
    h[2] = static_cast<uint8_t>(kind | 0x80);
    h[3] = b3;
    h[4] = 0;
    h[5] = b5;
    h[6] = b6;
    // b7 is copied into both nibbles; for example, 3 gives 0x33.
    h[7] = static_cast<uint8_t>(b7 | b7 << 4);
    memcpy(h + 8, key, key_len);
    uint8_t chal[8] = {0};
    // The 4-byte challenge stays zero-padded to 8 bytes in chal and serves as the MAC's initial
    // block.
    uint32_t rc = CosGetChallenge(slot, 4, chal);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Transport keys fixed by the card OS (known-weak protocol constants,
    // never traced): the built-in values or the settings that replace them.
    Secret tk(16);
    uint32_t tk_len = 16;
    // Key id 0 of kind 0 uses the built-in default authentication key. Every other key uses the
    // 16-byte MD5 digest of the transport key source.
    if (key_id == 0 && kind == 0) {
        rc = BuiltinKeyGet(kBuiltinCardDefaultAuthKey, tk.data(), &tk_len);
    } else {
        Secret source(II_CARD_TRANSPORT_KEY_SOURCE_LEN);
        uint32_t source_len = II_CARD_TRANSPORT_KEY_SOURCE_LEN;
        rc = BuiltinKeyGet(kBuiltinTransportKeySource, source.data(), &source_len);
        Md5Ctx ctx;
        Md5Init(&ctx);
        Md5Update(&ctx, source.data(), source_len);
        Md5Final(&ctx, tk.data());
    }
    // Any key retrieval failure is reported as SLOT_E_BAD_ARGUMENT; in the digest branch the
    // digest has already been computed and is then dropped.
    if (rc != SLOT_OK) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t clen = key_len + 8;
    Secret cmd(64);
    uint8_t* c = cmd.data();
    uint32_t i = PutHeader(c, 0x84, 0xD4, 0x00, 0x00);
    // Lc covers the cryptogram and the 4-byte MAC, key_len + 8 + 4: 28 for a 16-byte key, which
    // makes a 33-byte command.
    c[i++] = static_cast<uint8_t>(key_len + 12);
    Des3Ecb(tk.data(), plain.data(), clen, c + i, false);
    i += clen;
    // The MAC is computed with the transport key over everything built so far, the header and Lc
    // included.
    DesMac(c + i, c, static_cast<uint16_t>(i), chal, tk.data(), kMacKeyRetail);
    i += 4;
    uint8_t r[16];
    uint32_t n = sizeof r;
    return SendCommand(slot, c, i, 1, r, &n);
}

extern "C" uint32_t CosExternalAuthenticateEx(uint32_t slot, uint8_t key_id, const uint8_t key[16],
                                              uint32_t key_len) {
    if (key == nullptr || key_len != 16) {
        return SLOT_E_KEY_LENGTH;
    }
    Secret chal(16);
    uint32_t rc = CosGetChallenge(slot, 16, chal.data());
    if (rc != SLOT_OK) {
        return rc;
    }
    Secret s(16);
    // The second half of the 16-byte challenge derives the session key. The first half, encrypted
    // under that session key, becomes the 8-byte cryptogram that is sent.
    SessionKey(key, chal.data() + 8, s.data());
    Secret cmd(13);
    uint8_t* c = cmd.data();
    // key_id goes in P2. The command is 5 header bytes plus 8 cryptogram bytes.
    PutHeader(c, 0x80, 0x82, 0x00, key_id);
    c[4] = 8;
    Des3Ecb(s.data(), chal.data(), 8, c + 5, false);
    uint8_t r[16];
    uint32_t n = sizeof r;
    return SendCommand(slot, c, 13, 1, r, &n);
}

extern "C" uint32_t CosReloadPin(uint32_t slot, uint8_t key_id, const uint8_t key[16], const uint8_t* data,
                                 uint32_t len) {
    // len must be whole 3DES blocks. At most 232 keeps Lc = len + 5 within one byte and the 10 +
    // len byte command within the 256-byte buffer.
    if (key == nullptr || data == nullptr || len == 0 || len % 8 != 0 || len > 232) {
        return SLOT_E_BAD_ARGUMENT;
    }
    Secret r(8);
    uint32_t rc = CosGetChallenge(slot, 8, r.data());
    if (rc != SLOT_OK) {
        return rc;
    }
    Secret s(16);
    // The same 8-byte challenge both derives the session key and seeds the MAC.
    SessionKey(key, r.data(), s.data());
    Secret cmd(256);
    uint8_t* c = cmd.data();
    PutHeader(c, 0x80, 0x24, 0x00, key_id);
    c[4] = static_cast<uint8_t>(len + 5);
    c[5] = 0x01;
    Des3Ecb(s.data(), data, len, c + 6, false);
    // Here the MAC covers only the cryptogram, not the header as in CosWriteKey. Example with len
    // 16: Lc 21 (one marker byte, 16 cryptogram bytes, 4 MAC bytes) and a 26-byte command.
    DesMac(c + 6 + len, c + 6, static_cast<uint16_t>(len), r.data(), s.data(), kMacKeyRetail);
    uint8_t reply[16];
    uint32_t n = sizeof reply;
    return SendCommand(slot, c, 10 + len, 1, reply, &n);
}

extern "C" uint32_t HostRandomBytes(uint8_t* out, uint32_t n) {
    if (out == nullptr && n > 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // A null out is allowed only when n is 0; the request otherwise goes to GenNonZeroRandom
    // unchanged.
    return GenNonZeroRandom(out, n);
}
