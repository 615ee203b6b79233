/*
 * Derives a 16-byte PIN key from the PIN and the device id, using SM3 and then one SM4 block. It
 * then uses that key to verify or change a PIN by challenge-response. Both exchanges first fetch a
 * fresh challenge with CosGetChallenge, derive a one-time SM4 key from it under the PIN key, and
 * send the result with the secure flag through SlotTransmitApdu. Once the challenge has arrived,
 * every buffer holding derived material is wiped before the return, whatever the card answered.
 */
#include "ii/slot/card/card_pin.h"

#include <string.h>

#include "libs/alg/sm3.h"
#include "libs/alg/sm4.h"
#include "libs/alg/sym_helpers.h"
#include "ii/slot/card/card_apdu.h"
#include "ii/slot/card/hex_util.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_status.h"
#include "libs/base/wiped.h"

namespace {
using ii_slot::Wipe;

// One SM4 block with a null IV; the output count Sm4Cipher reports is not used.
void Sm4Ecb(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    uint32_t n = 0;
    Sm4Cipher(key, nullptr, in, 16, out, &n, 0, 0);
}
}  // namespace

extern "C" uint32_t PinKeyDerive(const uint8_t* pin, uint32_t pin_len, const char* device_id, uint8_t key[16]) {
    uint8_t id[8];
    // A null PIN is allowed only with length 0, which gives an empty PIN. HexToBytes returns 8
    // only when all 16 characters are hex.
    if ((pin == nullptr && pin_len > 0) || device_id == nullptr || key == nullptr || strlen(device_id) != 16 ||
        HexToBytes(id, device_id, 16) != 8) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t d[32];
    Sm3Ctx ctx;
    Sm3Init(&ctx);
    Sm3Update(&ctx, pin, pin_len);
    Sm3Update(&ctx, id, 8);
    Sm3Final(&ctx, d);
    Wipe(&ctx, sizeof ctx);
    // The first half of the digest is the SM4 key and the second half is the plaintext.
    Sm4Ecb(d, d + 16, key);
    Wipe(d, sizeof d);
    return SLOT_OK;
}

extern "C" uint32_t CardPinVerify(uint32_t slot, uint8_t pin_kind, const uint8_t key[16]) {
    if (key == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t chal[16];
    uint32_t rc = CosGetChallenge(slot, 16, chal);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint8_t block[16], k[16];
    // The second challenge half, R2 followed by its complement, yields the session key. The first
    // half, R1, padded with zeros, becomes the cryptogram. The 21-byte command is a 5-byte header
    // with Lc 0x10 and 16 cipher bytes.
    memcpy(block, chal + 8, 8);
    for (int i = 0; i < 8; ++i) {
        block[8 + i] = static_cast<uint8_t>(~chal[8 + i]);
    }
    Sm4Ecb(key, block, k);
    memcpy(block, chal, 8);
    memset(block + 8, 0, 8);
    uint8_t cmd[21] = {0x80, 0x82, 0x00, pin_kind, 0x10};
    Sm4Ecb(k, block, cmd + 5);
    uint8_t reply[16];
    uint32_t n = sizeof reply;
    rc = SlotTransmitApdu(slot, reply, &n, cmd, sizeof cmd, 1);
    Wipe(chal, sizeof chal);
    Wipe(block, sizeof block);
    Wipe(k, sizeof k);
    Wipe(cmd, sizeof cmd);
    return rc;
}

extern "C" uint32_t CardPinChange(uint32_t slot, uint8_t pin_kind, const uint8_t old_key[16],
                                  const uint8_t new_key[16]) {
    if (old_key == nullptr || new_key == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t r[8];
    uint32_t rc = CosGetChallenge(slot, 8, r);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Lc 0x14 = 20 covers the 16-byte enciphered new key and the first 4 MAC bytes, which together
    // fill the 25-byte command. If Sm4Mac does not return 1, the result is 4 and nothing is sent.
    uint8_t block[16], s[16], iv[16], mac[8];
    memcpy(block, r, 8);
    for (int i = 0; i < 8; ++i) {
        block[8 + i] = static_cast<uint8_t>(~r[i]);
    }
    Sm4Ecb(old_key, block, s);
    uint8_t cmd[25] = {0x80, 0x24, 0x00, pin_kind, 0x14};
    Sm4Ecb(s, new_key, cmd + 5);
    memcpy(iv, r, 8);
    memset(iv + 8, 0, 8);
    if (Sm4Mac(s, 16, cmd + 5, 16, mac, iv) != 1) {
        rc = SLOT_E_BAD_ARGUMENT;
    } else {
        memcpy(cmd + 21, mac, 4);
        uint8_t reply[16];
        uint32_t n = sizeof reply;
        rc = SlotTransmitApdu(slot, reply, &n, cmd, sizeof cmd, 1);
    }
    Wipe(r, sizeof r);
    Wipe(block, sizeof block);
    Wipe(s, sizeof s);
    Wipe(mac, sizeof mac);
    Wipe(cmd, sizeof cmd);
    return rc;
}
