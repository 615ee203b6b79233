/*
 * Forwards key operations to the card and keeps the key-file bitmap in step with them. The
 * public-key export selects the key file and copies the card's reply into the caller's buffer. The
 * envelope import and the erase change the bitmap only after the card has accepted the command.
 * The import writes the updated bitmap to the public root file before TokenKeyFilesChanged is
 * called, and the erase hands over to DeleteKeyPair.
 */
#include "ii/slot/token/token_key_ops.h"

#include <string.h>

#include "ii/slot/card/card_build.h"
#include "ii/slot/card/hvk_apdu.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_internal.h"
#include "ii/slot/token/token_keys.h"

using namespace ii_slot;

namespace {

constexpr uint16_t kPublicFile = 0x8000;
constexpr uint16_t kPrivateFile = 0x9000;

// True when the top nibble equals base and the low 12 bits are a key index below HVK_KEY_INDEXES;
// for example, 0x9002 passes with base 0x9000.
bool KeyFileOk(uint16_t fid, uint16_t base) {
    return (fid & 0xF000u) == base && (fid & 0x0FFFu) < HVK_KEY_INDEXES;
}

}  // namespace

extern "C" uint32_t TokenReadPubKey(uint32_t slot, uint8_t index, uint8_t* out, uint32_t* length) {
    if (ImageOf(slot) == nullptr || length == nullptr || (out == nullptr && *length != 0) ||
        index >= TOKEN_KEY_INDEXES_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint16_t fid = static_cast<uint16_t>(kPublicFile + index);
    uint32_t rc = TokenSelectOther(slot, fid);
    if (rc != SLOT_OK) {
        return rc;
    }
    const uint8_t cmd[] = {0x80, 0x37, 0x00, 0x00, 0x02, 0x80, index};
    uint8_t reply[TOKEN_PUBKEY_EXPORT_MAX];
    uint32_t n = sizeof reply;
    rc = OwnBufferReply(SendCommand(slot, cmd, sizeof cmd, 0, reply, &n));
    if (rc != SLOT_OK) {
        return rc;
    }
    // The reply is dropped when the buffer is short, so a caller that retries with the returned
    // length sends the command again.
    if (*length < n) {
        *length = n;
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    memcpy(out, reply, n);
    *length = n;
    return SLOT_OK;
}

extern "C" uint32_t EnvImportAsymKey(uint32_t slot, uint16_t wrap_fid, uint16_t pub_fid, uint16_t pri_fid,
                                     const CosEnvelopeRecord* rec) {
    ImageSlot* s = ReadyImage(slot);
    if (s == nullptr || rec == nullptr || !KeyFileOk(pri_fid, kPrivateFile) ||
        (pub_fid != 0 && !KeyFileOk(pub_fid, kPublicFile)) || (wrap_fid != 0 && !KeyFileOk(wrap_fid, kPrivateFile))) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = HvkEnvelopeImport(slot, wrap_fid, pub_fid, pri_fid, rec);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Works on a copy of the image's bitmap, so the image is not changed when the root-file write
    // fails.
    uint8_t bitmap[4];
    memcpy(bitmap, Head(s)->area_b.key_bitmap, sizeof bitmap);
    // Without a public file, HVK_KEY_INDEXES is passed as its index, which lies outside the valid
    // range.
    HvkMarkKeyFiles(bitmap, pub_fid != 0 ? (pub_fid & 0x0FFFu) : HVK_KEY_INDEXES, pri_fid & 0x0FFFu);
    rc = RootWrite(slot, false, TOKEN_ROOT_KEY_BITMAP, bitmap, sizeof bitmap);
    if (rc != SLOT_OK) {
        SLOT_TRACE("after EnvImportAsymKey pu1RsaFlag failed(0x%08x)", rc);
        return rc;
    }
    SLOT_TRACE("after EnvImportAsymKey pu1RsaFlag=%02X%02X%02X%02X", bitmap[0], bitmap[1], bitmap[2], bitmap[3]);
    // The private file is passed again in place of the public file when pub_fid is 0.
    TokenKeyFilesChanged(slot, bitmap, pub_fid != 0 ? pub_fid : pri_fid, pri_fid);
    return SLOT_OK;
}

extern "C" uint32_t TokenEraseKeyPair(uint32_t slot, uint8_t k) {
    if (ReadyImage(slot) == nullptr || k >= HVK_KEY_INDEXES) {
        return SLOT_E_BAD_ARGUMENT;
    }
    const uint8_t cmd[] = {0x80, 0x39, 0x00, 0x00, 0x04, 0x80, k, 0x90, k};
    uint8_t reply[16];
    uint32_t n = sizeof reply;
    uint32_t rc = SendCommand(slot, cmd, sizeof cmd, 0, reply, &n);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Reached only after the card accepts the erase.
    return DeleteKeyPair(slot, static_cast<uint16_t>(kPublicFile + k), static_cast<uint16_t>(kPrivateFile + k));
}
