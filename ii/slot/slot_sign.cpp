/*
 * Builds the card's sign command for a given hash and key file and sends it to a slot.
 * SlotSignHash reads the container record to pick the signature or exchange key index.
 * SlotSignHashKey turns that index into a key file id and also handles the length-only query.
 * CosSignHashId checks the arguments, lays out the command and sends it.
 */
#include "ii/slot/slot_sign.h"

#include <string.h>

#include "ii/slot/card/card_build.h"
#include "ii/slot/token/container.h"

using namespace ii_slot;

namespace {
// The card's signature answer is at most 2500 bytes.
constexpr uint32_t kSignAnswerMax = 2500;
}  // namespace

extern "C" uint32_t CosSignHashId(uint32_t slot, uint8_t hid, uint16_t fid, const uint8_t* hash, uint32_t hash_len,
                                  uint8_t* sig, uint32_t* sig_len) {
    // The 0x80 bit is masked off before the range test, so 0x86 passes and 0x87 does not. A null
    // sig is allowed only with a capacity of 0.
    if ((hid & ~CARD_HASH_NO_OID) > CARD_HASH_ID_MAX || hash == nullptr || hash_len == 0 || hash_len > 64 ||
        sig_len == nullptr || (sig == nullptr && *sig_len != 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // 96 bytes holds the header, the Lc bytes and up to 64 hash bytes plus six tag bytes.
    uint8_t cmd[96];
    uint32_t i = PutHeader(cmd, 0x80, 0x38, 0x01, hid);
    // The data is C0 02 fid (4 bytes) plus C1 len (2 bytes) plus the hash; for example, a 32-byte
    // hash gives Lc 38.
    i += PutLc(cmd + i, hash_len + 6, true);
    cmd[i++] = 0xC0;
    cmd[i++] = 0x02;
    i += PutBe16(cmd + i, fid);
    cmd[i++] = 0xC1;
    cmd[i++] = static_cast<uint8_t>(hash_len);
    memcpy(cmd + i, hash, hash_len);
    return SendCommand(slot, cmd, i + hash_len, 1, sig, sig_len);
}

extern "C" uint32_t SlotSignHash(uint32_t slot, uint8_t container, int32_t key_spec, uint8_t hid, const uint8_t* hash,
                                 int32_t length, uint32_t flag, uint8_t* sig, uint32_t* sig_len) {
    (void)flag;
    if (slot > 12 || hash == nullptr || length <= 0 || sig_len == nullptr ||
        (hid & ~CARD_HASH_NO_OID) > CARD_HASH_ID_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ContainerInfo rec;
    uint32_t rc = _GetContainerInfo(slot, container, &rec);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Only a key_spec equal to CONTAINER_SIGNATURE selects the signature key; any other value
    // selects the exchange key.
    uint8_t k1 = key_spec == static_cast<int32_t>(CONTAINER_SIGNATURE) ? rec.sig_key_index : rec.exch_key_index;
    return SlotSignHashKey(slot, k1, hid, hash, length, sig, sig_len);
}

extern "C" uint32_t SlotSignHashKey(uint32_t slot, uint8_t key_index, uint8_t hid, const uint8_t* hash, int32_t length,
                                    uint8_t* sig, uint32_t* sig_len) {
    if (slot > 12 || hash == nullptr || length <= 0 || sig_len == nullptr ||
        (hid & ~CARD_HASH_NO_OID) > CARD_HASH_ID_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (key_index == 0) {
        return CONTAINER_E_ABSENT;
    }
    // The record stores the index plus one: index 1 gives file 0x9000 and index 3 gives 0x9002.
    const uint16_t fid = static_cast<uint16_t>(0x9000 + key_index - 1);
    if (sig != nullptr) {
        return CosSignHashId(slot, hid, fid, hash, static_cast<uint32_t>(length), sig, sig_len);
    }
    // A null signature asks for the length: the card signs and the length
    // of its answer is returned.
    uint8_t answer[kSignAnswerMax];
    // *sig_len is written only when the card's answer fits the local buffer and the command
    // succeeds.
    uint32_t n = sizeof answer;
    uint32_t rc = CosSignHashId(slot, hid, fid, hash, static_cast<uint32_t>(length), answer, &n);
    if (rc == SLOT_OK) {
        *sig_len = n;
    }
    return rc;
}
