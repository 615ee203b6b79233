/*
 * HVK entry points for the slot layer. Most of them pass their arguments unchanged to the matching
 * Cos function. Key generation with a stored pair also records the new key files in a 4-byte
 * bitmap in HVK_ROOT_FILE and then calls an optional hook. SM2 signing and verification accept
 * only HVK_SM2_MODE_DIRECT.
 */
#include "ii/slot/card/hvk_apdu.h"

#include "ii/slot/card/card_apdu.h"
#include "ii/slot/card/card_sym.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"

namespace {

// Set by HvkSetKeyFilesChangedHook; null means no notification. It is read once into a local, so
// the test and the call use the same value.
HvkKeyFilesChangedHook volatile g_key_files_changed = nullptr;

// Public key file ids lie in 0x8000..0x8FFF, with the key index in the low 12 bits.
bool IsPublicKeyFile(uint16_t fid) { return fid >= 0x8000 && fid <= 0x8FFF; }

// Reads, modifies and writes the bitmap: select the root file, read 4 bytes, set the bits, write
// them back. Each step runs only if the previous one succeeded. The hook then runs in every case,
// receiving the bitmap on success and null otherwise.
uint32_t MarkKeyFilesOnCard(uint32_t slot, uint16_t pub_fid, uint16_t pri_fid) {
    uint32_t rc = CosSelectFile(slot, HVK_ROOT_FILE);
    uint8_t bitmap[4] = {0, 0, 0, 0};
    if (rc == SLOT_OK) {
        rc = CosReadBinary(slot, HVK_KEY_BITMAP_OFFSET, sizeof bitmap, bitmap, 0, 0);
    }
    if (rc == SLOT_OK) {
        HvkMarkKeyFiles(bitmap, pub_fid & 0x0FFFu, pri_fid & 0x0FFFu);
        rc = CosUpdateBinary(slot, HVK_KEY_BITMAP_OFFSET, sizeof bitmap, bitmap, 0, 0);
    }
    if (rc != SLOT_OK) {
        SLOT_TRACE("key-file bitmap update after key generation failed(0x%08x)", rc);
    }
    // The key files are new and the card's selected file has changed
    // whether or not the bitmap step went through.
    HvkKeyFilesChangedHook hook = g_key_files_changed;
    if (hook != nullptr) {
        hook(slot, rc == SLOT_OK ? bitmap : nullptr, pub_fid, pri_fid);
    }
    return rc;
}

}  // namespace

extern "C" uint32_t HvkApduReserved(void) { return HVK_RESERVED_ENTRY; }

// Bytes 0-1 hold public indexes and bytes 2-3 private ones. Byte (index >> 3) & 1 of each pair
// takes bit index & 7. Example: public 10 sets byte 1 bit 2 (0x04); private 3 sets byte 2 bit 3
// (0x08). Indexes at or above HVK_KEY_INDEXES are skipped.
extern "C" void HvkMarkKeyFiles(uint8_t bitmap[4], uint32_t pub_index, uint32_t pri_index) {
    if (bitmap == nullptr) {
        return;
    }
    if (pub_index < HVK_KEY_INDEXES) {
        bitmap[(pub_index >> 3) & 1] |= static_cast<uint8_t>(1u << (pub_index & 7));
    }
    if (pri_index < HVK_KEY_INDEXES) {
        bitmap[2 + ((pri_index >> 3) & 1)] |= static_cast<uint8_t>(1u << (pri_index & 7));
    }
}

extern "C" void HvkSetKeyFilesChangedHook(HvkKeyFilesChangedHook hook) { g_key_files_changed = hook; }

extern "C" uint32_t HvkGenKeyPair(uint32_t slot, uint32_t bits, uint16_t pub_fid, uint16_t pri_fid,
                                  CosPublicKey* key) {
    // The indexes are checked before generation, so bad ids create no key. Pairs whose public id
    // lies outside 0x8000..0x8FFF, or whose private id is 0, are generated without a bitmap
    // update.
    bool stored = IsPublicKeyFile(pub_fid) && pri_fid != 0;
    if (stored && ((pub_fid & 0x0FFFu) >= HVK_KEY_INDEXES || (pri_fid & 0x0FFFu) >= HVK_KEY_INDEXES)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = CosGenKeyPair(slot, bits, pub_fid, pri_fid, key);
    if (rc != SLOT_OK || !stored) {
        return rc;
    }
    return MarkKeyFilesOnCard(slot, pub_fid, pri_fid);
}

extern "C" uint32_t HvkSm2Sign(uint32_t slot, uint32_t mode, uint16_t fid, const uint8_t* data, uint32_t len,
                               uint8_t* sig, uint32_t* sig_len) {
    // Mode 0 gets SLOT_E_NOT_SUPPORTED and any other mode than direct gets
    // SLOT_E_NOT_SUPPORTED_ENTRY. Verification does not single out mode 0.
    if (mode == 0) {
        return SLOT_E_NOT_SUPPORTED;
    }
    if (mode != HVK_SM2_MODE_DIRECT) {
        return SLOT_E_NOT_SUPPORTED_ENTRY;
    }
    return CosSm2Sign(slot, fid, data, len, sig, sig_len);
}

extern "C" uint32_t HvkSm2Verify(uint32_t slot, uint32_t mode, uint16_t fid, const uint8_t* data, uint32_t len,
                                 const uint8_t* sig, uint32_t sig_len) {
    if (mode != HVK_SM2_MODE_DIRECT) {
        return SLOT_E_NOT_SUPPORTED_ENTRY;
    }
    return CosSm2Verify(slot, fid, data, len, sig, sig_len);
}

extern "C" uint32_t HvkEnvelopeImport(uint32_t slot, uint16_t f1, uint16_t f2, uint16_t f3,
                                      const CosEnvelopeRecord* rec) {
    return CosEnvelopeImport(slot, f1, f2, f3, rec);
}

// This and the entry points below pass their arguments and results through unchanged.
extern "C" uint32_t HvkPublicKeyOp(uint32_t slot, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
                                   uint32_t* out_len) {
    return CosPublicKeyOp(slot, fid, data, len, out, out_len);
}

extern "C" uint32_t HvkPrivateKeyOp(uint32_t slot, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
                                    uint32_t* out_len) {
    return CosPrivateKeyOp(slot, fid, data, len, out, out_len);
}

extern "C" uint32_t HvkSymCipher(uint32_t slot, uint8_t key_id, uint8_t card_mode, const uint8_t* iv,
                                 uint32_t iv_len, const uint8_t* data, uint32_t len, uint8_t* out,
                                 uint32_t* out_len, uint32_t decrypt) {
    return CosSymCipher(slot, key_id, card_mode, iv, iv_len, data, len, out, out_len, decrypt);
}

extern "C" uint32_t HvkLoadSessionKey(uint32_t slot, uint8_t key_type, uint8_t key_slot, const uint8_t* key,
                                      uint32_t key_len) {
    return CosLoadSessionKey(slot, key_type, key_slot, key, key_len);
}

extern "C" uint32_t HvkPubKeyEngine(uint32_t slot, uint8_t phase, uint16_t fid, const uint8_t* data, uint32_t len,
                                    uint8_t* out, uint32_t* out_len) {
    return CosPubKeyEngine(slot, phase, fid, data, len, out, out_len);
}

extern "C" uint32_t HvkPriKeyEngine(uint32_t slot, uint8_t phase, uint16_t fid, const uint8_t* data, uint32_t len,
                                    uint8_t* out, uint32_t* out_len) {
    return CosPriKeyEngine(slot, phase, fid, data, len, out, out_len);
}

extern "C" uint32_t HvkPubKeyStream(uint32_t slot, uint16_t fid, CosEngineState* state, const uint8_t* in,
                                    uint32_t len, uint32_t final_call, uint8_t* out, uint32_t* out_len) {
    return CosPubKeyStream(slot, fid, state, in, len, final_call, out, out_len);
}

extern "C" uint32_t HvkPriKeyStream(uint32_t slot, uint16_t fid, CosEngineState* state, const uint8_t* in,
                                    uint32_t len, uint32_t final_call, uint8_t* out, uint32_t* out_len) {
    return CosPriKeyStream(slot, fid, state, in, len, final_call, out, out_len);
}

extern "C" uint32_t HvkGetCharsetLanguage(uint32_t slot, uint8_t* charset, uint8_t* language) {
    return CosGetCharsetLanguage(slot, charset, language);
}

extern "C" uint32_t HvkGetCharsetList(uint32_t slot, uint8_t* list, uint32_t* len) {
    return CosGetCharsetList(slot, list, len);
}

extern "C" uint32_t HvkGetLanguageList(uint32_t slot, uint8_t* list, uint32_t* len) {
    return CosGetLanguageList(slot, list, len);
}

extern "C" uint32_t HvkSetCharset(uint32_t slot, uint8_t value) { return CosSetCharset(slot, value); }

extern "C" uint32_t HvkSetLanguage(uint32_t slot, uint8_t value) { return CosSetLanguage(slot, value); }
