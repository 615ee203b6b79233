/*
 * Formats a token and handles its PINs, shared change counters and device facts. TokenInit takes
 * one of two paths by card version. Older cards get the full root structure from
 * TokenCosStructInit and then the header and index files from TokenHeaderInit. Newer cards get
 * only the personalisation command, the move off the factory PIN and an image reload. PIN verify
 * and change likewise derive the card key by MD5 on older cards and by PinKeyDerive with the
 * device id on newer ones, and record the user PIN state in the slot's HID port. Two counters in
 * the shared section let a process notice another's changes: a bump writes the new value and
 * records it as seen, and a check compares against the last seen value.
 */
#include "ii/slot/token/token_layer.h"

#include <string.h>

#include <vector>

#include "libs/config/builtin_keys.h"
#include "libs/alg/md5.h"
#include "libs/alg/sha1.h"
#include "ii/slot/card/card_apdu.h"
#include "ii/slot/card/card_build.h"
#include "ii/slot/card/card_pin.h"
#include "libs/config/device_ids.h"
#include "ii/slot/device/hid_port.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/device/slot_sharemem.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"
#include "ii/slot/token/token_fs.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_internal.h"
#include "libs/base/wiped.h"

namespace {

using ii_slot::ImageSlot;
using ii_slot::Wipe;
using ii_slot::WipedBytes;

constexpr char kRootName[] = "HvkToken";
constexpr uint16_t kIndexFiles[3] = {0xF00A, 0xF00B, 0xF009};  // values 1, 2, 3

// The device id text of the slot (16 hex characters), read once.
const char* DeviceIdText(uint32_t slot) {
    DeviceRecord* rec = SlotRecord(slot);
    if (rec == nullptr) {
        return nullptr;
    }
    // The id is kept in the slot's device record and fetched from the card only while the stored
    // text is not 16 characters long. The returned pointer points into that record.
    if (strlen(rec->info.device_id) != 16) {
        char text[17] = {};
        if (CosGetDeviceId(slot, text) != SLOT_OK) {
            return nullptr;
        }
        memcpy(rec->info.device_id, text, 17);
    }
    return rec->info.device_id;
}

// What this process last learnt of the card's verified user PIN; the
// port forgets it on its own at a reset frame, a 6982, a new session and a
// new binding.
void SetUserPinVerified(uint32_t slot, bool verified) {
    HidPort* p = HidPortAt(slot - 1);  // null outside slots 1 to 12
    if (p != nullptr) {
        p->user_pin_verified = verified ? 1 : 0;
    }
}

void Md5Of(const uint8_t* data, uint32_t len, uint8_t out[16]) {
    Md5Ctx ctx;
    Md5Init(&ctx);
    Md5Update(&ctx, data, len);
    Md5Final(&ctx, out);
    // The MD5 context is wiped so no PIN-derived state stays on the stack.
    Wipe(&ctx, sizeof ctx);
}

bool IsFactoryPin(const uint8_t* pin, uint32_t len) {
    uint8_t factory[16];
    uint32_t n = sizeof factory;
    if (BuiltinKeyGet(kBuiltinFactoryPin, factory, &n) != kHvOk) {
        return false;
    }
    // Both length and bytes must match, and the copy of the factory PIN is wiped either way.
    bool same = len == n && memcmp(pin, factory, n) == 0;
    Wipe(factory, sizeof factory);
    return same;
}

// Changes the user PIN from the factory PIN to pin unless pin is it.
uint32_t LeaveFactoryPin(uint32_t slot, const uint8_t* pin, uint32_t len) {
    // A PIN equal to the factory PIN needs no change call and counts as success.
    if (IsFactoryPin(pin, len)) {
        return SLOT_OK;
    }
    uint8_t factory[16];
    uint32_t n = sizeof factory;
    if (BuiltinKeyGet(kBuiltinFactoryPin, factory, &n) != kHvOk) {
        // If the built-in factory PIN cannot be read, the change is not attempted.
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = TokenChangePin(slot, factory, n, pin, len, TOKEN_PIN_USER);
    Wipe(factory, sizeof factory);
    return rc;
}

uint32_t ReloadImage(uint32_t slot) {
    uint32_t rc = ResetTokenImage(slot);
    // TOKEN_E_SECTION from the reset is treated like success, and in both cases the shared-memory
    // file is created again.
    if (rc == SLOT_OK || rc == TOKEN_E_SECTION) {
        rc = CreateShareMemoryFile(slot, nullptr);
    }
    return rc;
}

// The root header as personalisation writes it, and the area A record.
void BuildRoot(const char* device_id, uint8_t header[TOKEN_ROOT_HEADER_LEN], uint8_t area_a[TOKEN_AREA_LEN]) {
    memset(header, 0, TOKEN_ROOT_HEADER_LEN);
    TokenPut16(header + TOKEN_HDR_VERSION, 1);
    memcpy(header + TOKEN_HDR_DEVICE_ID, device_id, 16);
    memcpy(header + TOKEN_HDR_NAME, kRootName, sizeof kRootName - 1);
    // With these sizes the area holds (14336 + 3072) / 64 = 272 blocks. The bitmap needs (272 + 7)
    // / 8 = 34 bytes, rounded up to 64. The chain needs 2 * 272 = 544 bytes, rounded up to 576.
    const uint32_t block = 64, pub = 14336, sec = 3072;
    const uint32_t n = (pub + sec) / block;
    uint32_t bitmap = (n + 7) / 8, chain = 2 * n;
    bitmap = (bitmap + block - 1) / block * block;
    chain = (chain + block - 1) / block * block;
    // There are eight key indexes, which FindFreeKeyIndex splits into two halves of four.
    header[TOKEN_HDR_KEY_COUNT] = 8;
    header[TOKEN_HDR_BITMAP_LEN] = static_cast<uint8_t>(bitmap);
    TokenPut16(header + TOKEN_HDR_CHAIN_LEN, static_cast<uint16_t>(chain));
    TokenPut32(header + TOKEN_HDR_PUBLIC_SIZE, pub);
    TokenPut32(header + TOKEN_HDR_SECRET_SIZE, sec);
    TokenPut16(header + TOKEN_HDR_BLOCK_SIZE, static_cast<uint16_t>(block));
    memcpy(header + TOKEN_HDR_NAME2, kRootName, sizeof kRootName - 1);
    TokenPut16(header + TOKEN_HDR_MAGIC, TOKEN_MAGIC);
    // The certificate directory begins with its entry count, its maximum block count and a block
    // size of TOKEN_CERT_BYTES divided among TOKEN_CERT_BLOCKS_MAX blocks.
    header[TOKEN_HDR_CERT_DIR] = TOKEN_CERT_ENTRIES;
    header[TOKEN_HDR_CERT_DIR + 1] = TOKEN_CERT_BLOCKS_MAX;
    TokenPut16(header + TOKEN_HDR_CERT_DIR + 2, TOKEN_CERT_BYTES / TOKEN_CERT_BLOCKS_MAX);
    // Area A: 6A 80, the first 105 header bytes, SHA-1 over the header with
    // the device id in its first 16 bytes, then 16 zero bytes; 00.
    uint8_t input[241] = {};
    memcpy(input, header, TOKEN_ROOT_HEADER_LEN);
    // The device id replaces the first 16 bytes of the copy. The hash runs over all 241 bytes,
    // including the zeros past the header.
    memcpy(input, device_id, 16);
    memset(area_a, 0, TOKEN_AREA_LEN);
    area_a[0] = 0x6A;
    area_a[1] = 0x80;
    memcpy(area_a + 2, header, 105);
    Sha1Ctx ctx;
    Sha1Init(&ctx);
    Sha1Update(&ctx, input, sizeof input);
    Sha1Final(&ctx, area_a + 107);
}

uint32_t CreateZeroed(uint32_t slot, uint16_t fid, uint32_t size, const uint8_t* data) {
    // The new file is always filled, with data when given and with zeros otherwise. The write
    // length is passed as 16 bits.
    uint32_t rc = FileCreate(slot, fid, size, 0);
    if (rc != SLOT_OK) {
        return rc;
    }
    std::vector<uint8_t> zeros(size, 0);
    return FileWriteBinary(slot, data != nullptr ? data : zeros.data(), 0, static_cast<uint16_t>(size));
}

}  // namespace

extern "C" uint16_t TokenCardVersion(uint32_t slot) {
    DeviceRecord* rec = SlotRecord(slot);
    if (rec == nullptr) {
        return 0;
    }
    // A version stored by TokenGetCosVersion takes precedence over the HID port's value, and 0
    // means neither is known.
    if (rec->card_version != 0) {
        return rec->card_version;
    }
    HidPort* p = HidPortAt(slot - 1);
    return p != nullptr ? p->card_version : 0;
}

extern "C" uint32_t TokenReadHeader(uint32_t slot, uint8_t out[TOKEN_HEADER_LEN]) {
    if (out == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    memset(out, 0, TOKEN_HEADER_LEN);
    // A token without the header file returns SLOT_OK with an all-zero header, so callers see an
    // unformatted token rather than an error.
    uint32_t rc = FileSelect(slot, TOKEN_HEADER_FILE, 0);
    if (rc == TOKEN_E_NOT_FOUND) {
        return SLOT_OK;
    }
    if (rc == SLOT_OK) {
        rc = FileReadBinary(slot, out, 0, TOKEN_HEADER_LEN);
    }
    return rc;
}

extern "C" uint32_t TokenHeaderInit(uint32_t slot, const uint8_t* label, uint8_t label_len, uint16_t version,
                                    uint8_t value1, uint8_t value2, uint8_t value3, uint8_t object_count) {
    (void)object_count;  // checked by the caller, carried
    if (label_len > TOKEN_LABEL_MAX || (label == nullptr && label_len > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // The header is laid out as follows. Byte 0 is 1 and bytes 2 and 3 hold the big-endian
    // version. The label starts at byte 4 with its length at byte 36. The three index-file counts
    // sit at 41 to 43, and the flags word at 44.
    uint8_t hdr[TOKEN_HEADER_LEN] = {};
    hdr[0] = 1;
    hdr[2] = static_cast<uint8_t>(version >> 8);
    hdr[3] = static_cast<uint8_t>(version);
    if (label_len > 0) {
        memcpy(hdr + 4, label, label_len);
    }
    hdr[36] = label_len;
    hdr[40] = 4;
    hdr[41] = value1;
    hdr[42] = value2;
    hdr[43] = value3;
    // The flags read building until every file exists, and only then is TOKEN_HEADER_FLAGS_DONE
    // written. A header left with the building flag therefore shows an init that stopped part way.
    TokenPut32(hdr + 44, TOKEN_HEADER_FLAGS_BUILDING);
    hdr[52] = 20;
    hdr[53] = 6;
    uint32_t rc = CreateZeroed(slot, TOKEN_HEADER_FILE, TOKEN_HEADER_LEN, hdr);
    if (rc == SLOT_OK) {
        rc = CreateZeroed(slot, TOKEN_DIRECTORY_FILE, TOKEN_DIRECTORY_LEN, nullptr);
    }
    const uint8_t counts[3] = {value1, value2, value3};
    for (int i = 0; i < 3 && rc == SLOT_OK; ++i) {
        if (counts[i] != 0) {
            // Each index file holds eight bytes per count, so value1 = 3 makes file F00A 24 bytes
            // long. A count of 0 creates no file.
            rc = CreateZeroed(slot, kIndexFiles[i], counts[i] * 8u, nullptr);
        }
    }
    if (rc == SLOT_OK) {
        // The header file is selected again after the other files were created, so the flags write
        // at offset 44 lands in it.
        rc = FileSelect(slot, TOKEN_HEADER_FILE, 0);
    }
    if (rc == SLOT_OK) {
        uint8_t flags[4];
        TokenPut32(flags, TOKEN_HEADER_FLAGS_DONE);
        rc = FileWriteBinary(slot, flags, 44, 4);
    }
    if (rc != SLOT_OK) {
        SLOT_TRACE("TokenHeaderInit failed(0x%08x)", rc);
    }
    return rc;
}

extern "C" uint32_t TokenInitOneInstruction(uint32_t slot, uint16_t param) {
    // The command carries the two bytes of param, high byte first, as its data, with Lc 2.
    const uint8_t cmd[] = {II_CARD_PERSONALISE_CLA, II_CARD_PERSONALISE_INS, 0x00, 0x00, 0x02,
                           static_cast<uint8_t>(param >> 8), static_cast<uint8_t>(param)};
    uint8_t r[16];
    uint32_t n = sizeof r;
    uint32_t rc = ii_slot::SendCommand(slot, cmd, sizeof cmd, 1, r, &n);
    // The flag is cleared whether or not the command succeeded.
    SetUserPinVerified(slot, false);  // personalisation ends the PINs' verified state
    if (rc == SLOT_OK) {
        // On success, a mapped image marks the card's selected file as unknown.
        ii_slot::ImageSlot* s = ii_slot::ImageOf(slot);
        if (s != nullptr && s->view != nullptr) {
            TokenPut32(ii_slot::Current(s)->mode, TOKEN_MODE_UNKNOWN);
        }
    }
    return rc;
}

extern "C" uint32_t TokenCosStructInit(uint32_t slot, const uint8_t* pin, uint32_t pin_len) {
    if (pin == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // The device id is needed for the root header, so without it nothing is sent to the card.
    const char* id = DeviceIdText(slot);
    if (id == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t header[TOKEN_ROOT_HEADER_LEN], area_a[TOKEN_AREA_LEN];
    BuildRoot(id, header, area_a);
    uint32_t rc = TokenInitOneInstruction(slot, II_CARD_PERSONALISE_PARAM);
    if (rc != SLOT_OK) {
        return rc;
    }
    SLOT_TRACE("TokenInitOneInstruction OK");
    // After personalisation the user PIN is moved off the factory PIN, unless the caller's PIN is
    // the factory PIN.
    rc = LeaveFactoryPin(slot, pin, pin_len);
    if (rc != SLOT_OK) {
        return rc;
    }
    TokenBumpContentCounter(slot);
    rc = TokenSelectOther(slot, TOKEN_ROOT_FILE);
    // The zeroed tables cover twice the bitmap length plus 64, plus the chain. With BuildRoot's
    // values that is 2 * (64 + 64) + 576 = 832 bytes from TOKEN_ROOT_AREA_B.
    const uint32_t tables = 2 * (header[TOKEN_HDR_BITMAP_LEN] + 64u) + TokenLe16(header + TOKEN_HDR_CHAIN_LEN);
    std::vector<uint8_t> zeros(tables, 0);
    if (rc == SLOT_OK) {
        rc = WriteTokenFile(slot, zeros.data(), TOKEN_ROOT_AREA_B, tables);
    }
    if (rc == SLOT_OK) {
        // The header is written after the tables are cleared, and the image is then reloaded from
        // the new root file.
        rc = WriteTokenFile(slot, header, 0, TOKEN_ROOT_HEADER_LEN);
    }
    if (rc == SLOT_OK) {
        rc = ReloadImage(slot);
    }
    ImageSlot* s = ii_slot::ImageOf(slot);
    if (rc == SLOT_OK && s->view != nullptr) {
        // The area A record goes into the image only; the card's area A
        // keeps the zeros of its personalisation.
        memcpy(s->view + TOKEN_SEC_ROOT + TOKEN_ROOT_AREA_A, area_a, TOKEN_AREA_LEN);
    }
    if (rc == SLOT_OK) {
        // The content counter is bumped both before and after the rewrite, so other processes see
        // a change.
        TokenBumpContentCounter(slot);
    }
    return rc;
}

extern "C" uint32_t TokenInit(uint32_t slot, const TokenInitBlock* b) {
    // Each of the three counts must fit a byte, because TokenHeaderInit takes them as uint8_t.
    if (SlotRecord(slot) == nullptr || b == nullptr || b->pin == nullptr || b->value1 > 255 || b->value2 > 255 ||
        b->value3 > 255 || b->object_count > TOKEN_OBJECT_COUNT_MAX || b->label_len > TOKEN_LABEL_MAX ||
        (b->label == nullptr && b->label_len > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc;
    // Cards below TOKEN_NEW_PINS_VERSION get the root structure, header and index files built
    // here. Newer cards only need personalisation, the PIN change and an image reload.
    if (TokenCardVersion(slot) < TOKEN_NEW_PINS_VERSION) {
        rc = TokenCosStructInit(slot, b->pin, b->pin_len);
        if (rc == SLOT_OK) {
            rc = TokenHeaderInit(slot, b->label, static_cast<uint8_t>(b->label_len), b->version,
                                 static_cast<uint8_t>(b->value1), static_cast<uint8_t>(b->value2),
                                 static_cast<uint8_t>(b->value3), static_cast<uint8_t>(b->object_count));
        }
        return rc;
    }
    rc = TokenInitOneInstruction(slot, II_CARD_PERSONALISE_PARAM);
    if (rc == SLOT_OK) {
        rc = LeaveFactoryPin(slot, b->pin, b->pin_len);
    }
    if (rc == SLOT_OK) {
        rc = ReloadImage(slot);
    }
    if (rc == SLOT_OK) {
        TokenBumpContentCounter(slot);
    }
    return rc;
}

extern "C" uint32_t TokenCheckPinCounter(uint32_t slot, uint32_t* changed) {
    ImageSlot* s = ii_slot::ImageOf(slot);
    if (s == nullptr || changed == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *changed = 0;
    // Without a mapped view there is no counter, and no change is reported.
    if (s->view == nullptr) {
        return SLOT_OK;
    }
    uint32_t now = TokenLe32(s->view + TOKEN_SEC_PIN_COUNTER);
    // The signed difference survives wraparound: seen 0xFFFFFFFF and now 1 give 2, which is a
    // change. A counter behind the seen value is not reported, and seen_pin is kept.
    if (static_cast<int32_t>(now - s->seen_pin) > 0) {
        *changed = 1;
        s->seen_pin = now;
    }
    return SLOT_OK;
}

extern "C" uint32_t TokenBumpPinCounter(uint32_t slot) {
    ImageSlot* s = ii_slot::ImageOf(slot);
    if (s == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (s->view != nullptr) {
        uint32_t now = TokenLe32(s->view + TOKEN_SEC_PIN_COUNTER) + 1;
        TokenPut32(s->view + TOKEN_SEC_PIN_COUNTER, now);
        // Recording the new value as seen keeps this process from reporting its own bump as a
        // change.
        s->seen_pin = now;
    }
    return SLOT_OK;
}

extern "C" uint32_t TokenCheckContentCounter(uint32_t slot, uint16_t* changed) {
    ImageSlot* s = ii_slot::ImageOf(slot);
    if (s == nullptr || changed == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *changed = 0;
    if (s->view == nullptr) {
        return SLOT_OK;
    }
    uint16_t now = TokenLe16(s->view + TOKEN_SEC_CONTENT_COUNTER);
    // The same rule applies on 16 bits: seen 0xFFFE and now 1 give 3, which is a change.
    if (static_cast<int16_t>(static_cast<uint16_t>(now - s->seen_content)) > 0) {
        *changed = 1;
        s->seen_content = now;
    }
    return SLOT_OK;
}

extern "C" uint32_t TokenBumpContentCounter(uint32_t slot) {
    ImageSlot* s = ii_slot::ImageOf(slot);
    if (s == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // The content changed: this process's cached content state goes.
    SlotForgetContainerScan(slot);
    if (s->view != nullptr) {
        // The 16-bit counter wraps from 0xFFFF to 0.
        uint16_t now = static_cast<uint16_t>(TokenLe16(s->view + TOKEN_SEC_CONTENT_COUNTER) + 1);
        TokenPut16(s->view + TOKEN_SEC_CONTENT_COUNTER, now);
        s->seen_content = now;
    }
    return SLOT_OK;
}

extern "C" uint32_t TokenVerifyPin(uint32_t slot, const uint8_t* pin, uint32_t len, uint32_t kind) {
    if (SlotRecord(slot) == nullptr || (kind != TOKEN_PIN_USER && kind != TOKEN_PIN_SO) ||
        (pin == nullptr && len > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t key[16];
    uint32_t rc;
    // Older cards take the MD5 of the PIN as the 16-byte key. Newer ones take a key derived from
    // the PIN and the device id.
    if (TokenCardVersion(slot) < TOKEN_NEW_PINS_VERSION) {
        Md5Of(pin, len, key);
        rc = CosExternalAuthenticateEx(slot, static_cast<uint8_t>(kind), key, 16);
    } else {
        const char* id = DeviceIdText(slot);
        rc = id == nullptr ? SLOT_E_BAD_ARGUMENT : PinKeyDerive(pin, len, id, key);
        if (rc == SLOT_OK) {
            rc = CardPinVerify(slot, static_cast<uint8_t>(kind), key);
        }
    }
    Wipe(key, sizeof key);
    // Only a user PIN attempt updates the port's flag, setting it on success and clearing it on
    // failure. An SO attempt leaves the flag alone.
    if (kind == TOKEN_PIN_USER) {
        SetUserPinVerified(slot, rc == SLOT_OK);
    }
    return rc;
}

extern "C" uint32_t TokenChangePin(uint32_t slot, const uint8_t* old_pin, uint32_t old_len, const uint8_t* new_pin,
                                   uint32_t new_len, uint32_t kind) {
    if (SlotRecord(slot) == nullptr || (kind != TOKEN_PIN_USER && kind != TOKEN_PIN_SO) ||
        (old_pin == nullptr && old_len > 0) || (new_pin == nullptr && new_len > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t ko[16], kn[16];
    uint32_t rc;
    if (TokenCardVersion(slot) < TOKEN_NEW_PINS_VERSION) {
        Md5Of(old_pin, old_len, ko);
        Md5Of(new_pin, new_len, kn);
        rc = CosReloadPin(slot, static_cast<uint8_t>(kind), ko, kn, 16);
    } else {
        const char* id = DeviceIdText(slot);
        rc = id == nullptr ? SLOT_E_BAD_ARGUMENT : PinKeyDerive(old_pin, old_len, id, ko);
        if (rc == SLOT_OK) {
            rc = PinKeyDerive(new_pin, new_len, id, kn);
        }
        if (rc == SLOT_OK) {
            rc = CardPinChange(slot, static_cast<uint8_t>(kind), ko, kn);
        }
    }
    // Both keys are wiped whichever path ran and whatever the result.
    Wipe(ko, sizeof ko);
    Wipe(kn, sizeof kn);
    if (kind == TOKEN_PIN_USER) {
        SetUserPinVerified(slot, rc == SLOT_OK);  // the card verifies a changed PIN
    }
    return rc;
}

extern "C" int TokenUserPinVerified(uint32_t slot) {
    HidPort* p = HidPortAt(slot - 1);  // null outside slots 1 to 12
    return p != nullptr && p->user_pin_verified != 0 ? 1 : 0;
}

extern "C" uint32_t TokenGenRandom(uint32_t slot, uint8_t* out, uint32_t len) {
    if (SlotRecord(slot) == nullptr || (out == nullptr && len > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (len > TOKEN_RANDOM_MAX) {
        return SLOT_E_LIMIT;
    }
    // The card gives 8 bytes per challenge, so count is len / 8 rounded up, and at least 1. len 20
    // takes three challenges, copied as 8, 8 and 4 bytes. len 0 still fetches one challenge and
    // copies nothing.
    uint32_t count = len < 9 ? 1 : (len + 7) / 8;
    uint8_t chunk[8];
    uint32_t rc = SLOT_OK;
    for (uint32_t i = 0; i < count && rc == SLOT_OK; ++i) {
        rc = CosGetChallenge(slot, 8, chunk);
        if (rc == SLOT_OK) {
            uint32_t at = i * 8, n = len - at < 8 ? len - at : 8;
            if (at < len) {
                memcpy(out + at, chunk, n);
            }
        }
    }
    Wipe(chunk, sizeof chunk);
    return rc;
}

extern "C" uint32_t TokenGetMemorySize(uint32_t slot, uint32_t* bytes) {
    if (SlotRecord(slot) == nullptr || bytes == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if ((SlotRecord(slot)->info.state & SLOT_STATE_PRESENT) == 0) {
        return SLOT_E_NOT_PRESENT;
    }
    // A token without a formatted image has an image of size 0.
    const TokenGeometry* g = TokenImageGeometry(slot);
    // The total is the image size plus the card's memory figure. A failed figure query is ignored
    // and leaves the image size alone.
    uint32_t total = g == nullptr ? 0 : g->file_public + g->pub_size + g->sec_size;
    uint16_t figure = 0;
    if (CosGetMemoryFigure(slot, &figure) == SLOT_OK) {
        total += figure;
    }
    *bytes = total;
    return SLOT_OK;
}

extern "C" uint32_t TokenGetDeviceId(uint32_t slot, char* out) {
    DeviceRecord* rec = SlotRecord(slot);
    if (rec == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    char text[17] = {};
    // The id is always read from the card here, refreshing the copy that DeviceIdText uses. out
    // receives all 17 bytes of text.
    uint32_t rc = CosGetDeviceId(slot, text);
    if (rc == SLOT_OK) {
        memcpy(rec->info.device_id, text, sizeof text);
        if (out != nullptr) {
            memcpy(out, text, sizeof text);
        }
    }
    return rc;
}

extern "C" uint32_t TokenGetCosVersion(uint32_t slot, uint16_t* version) {
    DeviceRecord* rec = SlotRecord(slot);
    if (rec == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint16_t v = 0;
    uint32_t rc = CosGetCardVersion(slot, &v);
    if (rc == SLOT_OK) {
        // Once stored, this version is what TokenCardVersion returns in preference to the port's
        // value.
        rec->card_version = v;
        if (version != nullptr) {
            *version = v;
        }
    }
    return rc;
}

extern "C" uint32_t TokenGetDeviceFlag(uint32_t slot, uint8_t* flag) {
    DeviceRecord* rec = SlotRecord(slot);
    if (rec == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t f = 0;
    uint32_t rc = CosGetDeviceInfo(slot, nullptr, &f);
    if (rc == SLOT_OK) {
        // The flag is stored in the device record as well as returned to the caller.
        rec->info_flag = f;
        if (flag != nullptr) {
            *flag = f;
        }
    }
    return rc;
}

extern "C" uint32_t TokenCloseImage(uint32_t slot) {
    DeviceRecord* rec = SlotRecord(slot);
    if (rec == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // The image is detached first. On Windows the shared memory is then closed and its error
    // returned; elsewhere the call always succeeds once the slot record exists.
    TokenImageDetach(slot);
#ifdef _WIN32
    uint32_t rc = CloseShareMemory(&rec->share);
    if (rc != SLOT_OK) {
        SLOT_TRACE("HvkCloseShareMemory error! (0x%08x)", rc);
    }
    return rc;
#else
    return SLOT_OK;
#endif
}
