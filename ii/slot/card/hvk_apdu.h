// The thin layer of forwarders over the card command set: each passes its
// arguments to the card command unchanged, with these additions: key pair
// generation into the key files also marks both files in the key-file
// bitmap of the image root file, and the SM2 signing and verification
// forwarders take the signing mode of the layers above (only mode 1, the
// card's direct SM2 operation, is served here).
#ifndef II_SLOT_HVK_APDU_H
#define II_SLOT_HVK_APDU_H

#include <stdint.h>

#include "ii/slot/card/card_engine.h"
#include "ii/slot/card/card_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    HVK_RESERVED_ENTRY = 264,      // what the reserved forwarder returns
    HVK_ROOT_FILE = 0x3C7A,
    HVK_KEY_BITMAP_OFFSET = 353,   // the 4-byte key-file bitmap in the root file
    HVK_KEY_INDEXES = 16,          // indexes one 2-byte half of the bitmap holds
    HVK_SM2_MODE_DIRECT = 1,
};

// Entry 0 of the forwarders, reserved: returns 264.
uint32_t HvkApduReserved(void);

// Sets the bits of key index pub_index in the public half (bytes 0-1) and
// of pri_index in the private half (bytes 2-3) of a key-file bitmap: index
// n is bit (n & 7) of byte (n >> 3) & 1 of its half. Indexes above 15 are
// ignored (the bitmap has no room for them).
void HvkMarkKeyFiles(uint8_t bitmap[4], uint32_t pub_index, uint32_t pri_index);

// Called after key generation wrote the key-file bitmap back to the card,
// with the 4 bytes now on the card and the two key files: the token image
// (which caches the bitmap, the key records and the current file) follows
// it here. When the bitmap step failed it is called with a null bitmap:
// the key files are new all the same, and the card's selected file is no
// longer the one the image may remember. Null (the default) calls nothing.
typedef void (*HvkKeyFilesChangedHook)(uint32_t slot, const uint8_t bitmap[4], uint16_t pub_fid, uint16_t pri_fid);
// Installs the hook (null removes it). Set it while no token operation
// runs.
void HvkSetKeyFilesChangedHook(HvkKeyFilesChangedHook hook);

// Key pair generation (CosGenKeyPair). When pub_fid lies in 0x8000-0x8FFF
// and pri_fid is given, the card's files are then marked in use: select
// the root file, read the 4-byte bitmap at its offset 353, mark both key
// indexes (file id & 0x0FFF), write the 4 bytes back, call the hook. Key
// indexes above 15 are refused with 4 before anything is sent. Returns 0,
// CosGenKeyPair's codes, or the code of the failing bitmap step (the pair
// then exists on the card without its bits).
uint32_t HvkGenKeyPair(uint32_t slot, uint32_t bits, uint16_t pub_fid, uint16_t pri_fid, CosPublicKey* key);

// SM2 signing and verification by signing mode: mode 1 is the card's SM2
// operation (CosSm2Sign, CosSm2Verify); signing with mode 0 (hash signing,
// served by the slot layer) gives 11; any other mode gives 0xFFFFFFFF.
uint32_t HvkSm2Sign(uint32_t slot, uint32_t mode, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* sig,
                    uint32_t* sig_len);
uint32_t HvkSm2Verify(uint32_t slot, uint32_t mode, uint16_t fid, const uint8_t* data, uint32_t len,
                      const uint8_t* sig, uint32_t sig_len);

// Forwarders without additions; contracts as the card commands they call.
uint32_t HvkEnvelopeImport(uint32_t slot, uint16_t f1, uint16_t f2, uint16_t f3, const CosEnvelopeRecord* rec);
uint32_t HvkPublicKeyOp(uint32_t slot, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
                        uint32_t* out_len);
uint32_t HvkPrivateKeyOp(uint32_t slot, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
                         uint32_t* out_len);
uint32_t HvkSymCipher(uint32_t slot, uint8_t key_id, uint8_t card_mode, const uint8_t* iv, uint32_t iv_len,
                      const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* out_len, uint32_t decrypt);
uint32_t HvkLoadSessionKey(uint32_t slot, uint8_t key_type, uint8_t key_slot, const uint8_t* key, uint32_t key_len);
uint32_t HvkPubKeyEngine(uint32_t slot, uint8_t phase, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
                         uint32_t* out_len);
uint32_t HvkPriKeyEngine(uint32_t slot, uint8_t phase, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
                         uint32_t* out_len);
uint32_t HvkPubKeyStream(uint32_t slot, uint16_t fid, CosEngineState* state, const uint8_t* in, uint32_t len,
                         uint32_t final_call, uint8_t* out, uint32_t* out_len);
uint32_t HvkPriKeyStream(uint32_t slot, uint16_t fid, CosEngineState* state, const uint8_t* in, uint32_t len,
                         uint32_t final_call, uint8_t* out, uint32_t* out_len);
uint32_t HvkGetCharsetLanguage(uint32_t slot, uint8_t* charset, uint8_t* language);
uint32_t HvkGetCharsetList(uint32_t slot, uint8_t* list, uint32_t* len);
uint32_t HvkGetLanguageList(uint32_t slot, uint8_t* list, uint32_t* len);
uint32_t HvkSetCharset(uint32_t slot, uint8_t value);
uint32_t HvkSetLanguage(uint32_t slot, uint8_t value);

#ifdef __cplusplus
}
#endif

#endif
