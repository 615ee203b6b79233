/*
 * Maps the session-key contexts' cipher modes to the card's and runs data through card key slots
 * with the 80 F8 command. CosBuildSymCipher formats one command. CosSymCipher splits longer input
 * into chunks and, in the chained mode, carries the IV from each reply into the next command.
 * Loading a session key delegates to CosWriteKey.
 */
#include "ii/slot/card/card_sym.h"

#include <string.h>

#include "ii/slot/card/card_apdu.h"
#include "ii/slot/card/card_build.h"

using namespace ii_slot;

namespace {
// Largest command: 4 header bytes, 3 extended-Lc bytes, the longest IV and a full chunk, 4 + 3 +
// 64 + 1024 = 1095.
enum : uint32_t { kCommandMax = 4 + 3 + COS_CIPHER_IV_MAX + COS_CIPHER_CHUNK };
}  // namespace

extern "C" uint32_t CardCipherMode(uint32_t context_mode, uint8_t* card_mode) {
    if (card_mode == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    switch (context_mode) {
        case COS_CONTEXT_MODE_CBC:
            *card_mode = COS_CIPHER_CHAINED;
            return SLOT_OK;
        case COS_CONTEXT_MODE_ECB:
            *card_mode = COS_CIPHER_ECB;
            return SLOT_OK;
        default:
            return SLOT_E_BAD_ARGUMENT;
    }
}

extern "C" uint32_t CosBuildSymCipher(uint8_t key_id, uint8_t card_mode, uint32_t decrypt, const uint8_t* iv,
                                      uint32_t iv_len, const uint8_t* data, uint32_t len, uint8_t* out,
                                      uint32_t cap) {
    bool chained = card_mode == COS_CIPHER_CHAINED;
    if ((card_mode != COS_CIPHER_ECB && !chained) || decrypt > 1 || data == nullptr || len == 0 ||
        len > COS_CIPHER_CHUNK || out == nullptr) {
        return 0;
    }
    if (chained && (iv == nullptr || iv_len == 0 || iv_len > COS_CIPHER_IV_MAX)) {
        return 0;
    }
    uint32_t lc = len + (chained ? iv_len : 0);
    // This must match PutLc with false: one Lc byte up to 255, otherwise three. Example: ECB with
    // 16 bytes gives 21 bytes; chained with a 16-byte IV and 1024 bytes gives lc 1040 and 1047
    // bytes.
    uint32_t total = 4 + (lc <= 255 ? 1 : 3) + lc;
    if (cap < total) {
        return 0;
    }
    // Example: chained decipher gives P1 = 2 | 1 | 0x40 = 0x43.
    uint8_t p1 = static_cast<uint8_t>(card_mode | decrypt | (chained ? COS_CIPHER_IV_FLAG : 0u));
    uint32_t i = PutHeader(out, 0x80, 0xF8, p1, key_id);
    i += PutLc(out + i, lc, false);
    if (chained) {
        memcpy(out + i, iv, iv_len);
        i += iv_len;
    }
    memcpy(out + i, data, len);
    return i + len;
}

extern "C" uint32_t CosSymCipher(uint32_t slot, uint8_t key_id, uint8_t card_mode, const uint8_t* iv,
                                 uint32_t iv_len, const uint8_t* data, uint32_t len, uint8_t* out,
                                 uint32_t* out_len, uint32_t decrypt) {
    bool chained = card_mode == COS_CIPHER_CHAINED;
    if ((card_mode != COS_CIPHER_ECB && !chained) || decrypt > 1 || data == nullptr || len == 0 ||
        out_len == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (chained && (iv == nullptr || iv_len == 0 || iv_len > COS_CIPHER_IV_MAX)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    bool go = false;
    uint32_t rc = CheckOutput(out, out_len, len, SLOT_E_BUFFER_TOO_SMALL, &go);
    if (!go) {
        return rc;
    }
    // Chunks stay whole blocks so that the chaining can go on across them.
    uint32_t step = chained ? COS_CIPHER_CHUNK - COS_CIPHER_CHUNK % iv_len : COS_CIPHER_CHUNK;
    WipedBytes cmd(kCommandMax);
    WipedBytes reply(COS_CIPHER_CHUNK + 16);
    WipedBytes chain(COS_CIPHER_IV_MAX);
    if (chained) {
        memcpy(chain.data(), iv, iv_len);
    }
    // On an error partway through, earlier chunks are already in out and *out_len is left
    // unchanged.
    for (uint32_t done = 0; done < len;) {
        uint32_t chunk = len - done < step ? len - done : step;
        uint32_t clen = CosBuildSymCipher(key_id, card_mode, decrypt, chain.data(), iv_len, data + done, chunk,
                                          cmd.data(), kCommandMax);
        // Deciphering chains on the cipher text, which out may overwrite.
        if (chained && decrypt != 0 && chunk >= iv_len) {
            memcpy(chain.data(), data + done + chunk - iv_len, iv_len);
        }
        uint32_t n = static_cast<uint32_t>(reply.size());
        rc = OwnBufferReply(SendCommand(slot, cmd.data(), clen, 0, reply.data(), &n));
        if (rc == SLOT_OK && n != chunk) {
            rc = SLOT_E_MALFORMED;
        }
        if (rc != SLOT_OK) {
            return rc;
        }
        memcpy(out + done, reply.data(), chunk);
        // When enciphering, the next IV is the last cipher block of this reply.
        if (chained && decrypt == 0 && chunk >= iv_len) {
            memcpy(chain.data(), reply.data() + chunk - iv_len, iv_len);
        }
        done += chunk;
    }
    *out_len = len;
    return SLOT_OK;
}

extern "C" uint32_t CosLoadSessionKey(uint32_t slot, uint8_t key_type, uint8_t key_slot, const uint8_t* key,
                                      uint32_t key_len) {
    // A key_slot of 0 selects COS_SESSION_KEY_SLOT.
    uint8_t id = key_slot != 0 ? key_slot : static_cast<uint8_t>(COS_SESSION_KEY_SLOT);
    return CosWriteKey(slot, id, COS_SESSION_KEY_KIND, key_type, 0, 0, 0, key, key_len);
}
