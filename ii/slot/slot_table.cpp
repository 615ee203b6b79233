// The exported slot function table: one __cdecl entry per operation with
// the table's fixed argument widths. Each entry that works on a slot
// refuses slots outside 1..12 with 4 before anything is touched; the
// operations behind the entries keep their own checks.
#include <string.h>

#include "ii/slot/token/container.h"
#include "ii/slot/card/session_key.h"
#include "ii/slot/slot_api.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/dialogs/slot_sign_ex.h"
#ifdef _WIN32
#include "ii/slot/dialogs/pin_dialog.h"
#endif
#include "ii/slot/slot_status.h"
#include "ii/slot/token/token_keys.h"
#include "ii/slot/token/token_layer.h"
#include "ii/slot/token/token_objects.h"

namespace {

// Slot numbers start at 1: both 0 and SLOT_COUNT + 1 are refused.
inline bool BadSlot(uint32_t slot) { return slot < 1 || slot > SLOT_COUNT; }

// The do/while(0) wrapper lets SLOT_GUARD(slot); stand as one statement inside an unbraced
// if/else. Its return leaves the calling entry point.
#define SLOT_GUARD(slot)             \
    do {                             \
        if (BadSlot(slot)) {         \
            return SLOT_E_BAD_ARGUMENT; \
        }                            \
    } while (0)

// Registers the caller under the SLOT_USER_TABLE bit, not the provider bit that SlotList uses.
// SlotUserRelease stops the notification thread only once no user bits are left set. Native builds
// list nothing and leave ids and count untouched.
uint32_t SLOT_CALL E_SlotList(uint32_t* ids, uint32_t* count) {
#ifdef _WIN32
    return SlotListFor(SLOT_USER_TABLE, ids, count);
#else
    (void)ids;
    (void)count;
    return SLOT_E_NOT_SUPPORTED;
#endif
}
// The code is passed through unchanged. Windows builds run the full SlotConnect; native builds go
// straight to SlotConnectFinish.
uint32_t SLOT_CALL E_SlotConnect(uint32_t slot, uint16_t code) {
    SLOT_GUARD(slot);
#ifdef _WIN32
    return SlotConnect(slot, code);
#else
    return SlotConnectFinish(slot, code);
#endif
}
uint32_t SLOT_CALL E_SlotGetInfo(uint32_t slot, uint8_t* out) {
    SLOT_GUARD(slot);
    return SlotGetInfo(slot, out);
}
uint32_t SLOT_CALL E_SlotInitToken(uint32_t slot, uint32_t* block) {
    SLOT_GUARD(slot);
    return SlotInitToken(slot, block);
}
// No SLOT_GUARD here: slot 0 is accepted. SlotLock takes the single device lock whatever the slot,
// so locking one slot holds off operations on all of them. Native builds lock nothing and only
// range-check.
uint32_t SLOT_CALL E_SlotLock(uint32_t slot) {
#ifdef _WIN32
    return SlotLock(slot);
#else
    return slot > SLOT_COUNT ? SLOT_E_BAD_ARGUMENT : SLOT_OK;
#endif
}
// Releases the same single device lock as E_SlotLock, so each lock needs exactly one matching
// unlock, whichever slot number is passed.
uint32_t SLOT_CALL E_SlotUnlock(uint32_t slot) {
#ifdef _WIN32
    return SlotUnlock(slot);
#else
    return slot > SLOT_COUNT ? SLOT_E_BAD_ARGUMENT : SLOT_OK;
#endif
}
// kind is signed here while E_SlotVerifyPin takes it unsigned. Each entry keeps the table's width
// and hands the value on as received.
uint32_t SLOT_CALL E_SlotChangePin(uint32_t slot, int32_t kind, const uint8_t* old_pin, uint32_t old_len,
                                   const uint8_t* new_pin, uint32_t new_len) {
    SLOT_GUARD(slot);
    return SlotChangePin(slot, kind, old_pin, old_len, new_pin, new_len);
}
// This variant has no capacity argument. The sized form at E_SlotGetCharsetList is installed only
// for table version 2 and above.
uint32_t SLOT_CALL E_SlotGetCharsetListUnsized(uint32_t slot, char* out) {
    SLOT_GUARD(slot);
    return SlotGetCharsetListUnsized(slot, out);
}
uint32_t SLOT_CALL E_SlotGetCurrentCharset(uint32_t slot, uint8_t* charset, uint8_t* language) {
    SLOT_GUARD(slot);
    return SlotGetCurrentCharset(slot, charset, language);
}
uint32_t SLOT_CALL E_SlotSetCharset(uint32_t slot, const char* name) {
    SLOT_GUARD(slot);
    return SlotSetCharset(slot, name);
}
// This variant has no capacity argument, unlike E_SlotGetLanguageList, which the table gets only
// from version 2.
uint32_t SLOT_CALL E_SlotGetLanguageListUnsized(uint32_t slot, char* out) {
    SLOT_GUARD(slot);
    return SlotGetLanguageListUnsized(slot, out);
}
uint32_t SLOT_CALL E_SlotSetLanguage(uint32_t slot, const char* name) {
    SLOT_GUARD(slot);
    return SlotSetLanguage(slot, name);
}
// The text is passed through as SlotWideChar without conversion here.
uint32_t SLOT_CALL E_SlotSetSharedText(uint32_t slot, const SlotWideChar* text) {
    SLOT_GUARD(slot);
    return SlotSetSharedText(slot, text);
}
uint32_t SLOT_CALL E_SlotClearCachedPin(uint32_t slot) {
    SLOT_GUARD(slot);
    return SlotClearCachedPin(slot);
}
uint32_t SLOT_CALL E_SlotSetCustomData(uint32_t slot, const uint8_t* data) {
    SLOT_GUARD(slot);
    return SlotSetCustomData(slot, data);
}
uint32_t SLOT_CALL E_SlotGetTokenInfo(uint32_t slot, TokenInfo* out) {
    SLOT_GUARD(slot);
    return SlotGetTokenInfo(slot, out);
}
// array and count go straight to ContainerEnum, which applies its own rules for a short or null
// array.
uint32_t SLOT_CALL E_ContainerEnum(uint32_t slot, ContainerInfo* array, uint32_t* count) {
    SLOT_GUARD(slot);
    return ContainerEnum(slot, array, count);
}
uint32_t SLOT_CALL E_ContainerReadPubKey(uint32_t slot, uint8_t c, uint32_t spec, RsaKeyRecord* out) {
    SLOT_GUARD(slot);
    return ContainerReadPubKey(slot, c, spec, out);
}
uint32_t SLOT_CALL E_ContainerExportPubKey(uint32_t slot, uint8_t c, uint32_t spec, uint8_t* out, uint32_t* length) {
    SLOT_GUARD(slot);
    return ContainerExportPubKey(slot, c, spec, out, length);
}
uint32_t SLOT_CALL E_ContainerReadCert(uint32_t slot, uint8_t c, uint32_t spec, uint8_t* buffer, uint32_t* length) {
    SLOT_GUARD(slot);
    return ContainerReadCert(slot, c, spec, buffer, length);
}
// Takes no slot: one wait covers every slot, and listener selects which listener flag is consumed.
// Native builds apply the same listener bound of 0..3 but never wait, whatever block says, and
// always answer SLOT_RC_NO_EVENT with *changed 0.
uint32_t SLOT_CALL E_SlotWaitEvent(uint8_t block, uint8_t listener, uint8_t* changed, SlotInfo* infos,
                                   uint32_t* count) {
#ifdef _WIN32
    return SlotWaitEvent(block, listener, changed, infos, count);
#else
    (void)block;
    (void)infos;
    (void)count;
    if (changed == nullptr || listener > 3) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *changed = 0;
    return SLOT_RC_NO_EVENT;
#endif
}
uint32_t SLOT_CALL E_SlotSetLabel(uint32_t slot, const uint8_t* label, uint32_t length) {
    SLOT_GUARD(slot);
    return SlotSetLabel(slot, label, length);
}
uint32_t SLOT_CALL E_SlotGetCachedPin(uint32_t slot, uint8_t* pin, uint32_t* length) {
    SLOT_GUARD(slot);
    return SlotGetCachedPin(slot, pin, length);
}
// Takes no arguments, so there is no slot check.
uint32_t SLOT_CALL E_SlotNotSupported(void) { return SlotNotSupported(); }
// The PIN bytes and their length are forwarded unchanged; any length rule belongs to
// SlotVerifyPin.
uint32_t SLOT_CALL E_SlotVerifyPin(uint32_t slot, uint32_t kind, const uint8_t* pin, uint32_t length) {
    SLOT_GUARD(slot);
    return SlotVerifyPin(slot, kind, pin, length);
}
uint32_t SLOT_CALL E_ContainerFind(uint32_t slot, const char* name, uint8_t* index) {
    SLOT_GUARD(slot);
    return ContainerFind(slot, name, index);
}
uint32_t SLOT_CALL E_ContainerFindFree(uint32_t slot, uint8_t* index) {
    SLOT_GUARD(slot);
    return ContainerFindFree(slot, index);
}
// index comes from E_ContainerFindFree or E_ContainerFind; this entry does not check it.
uint32_t SLOT_CALL E_ContainerCreate(uint32_t slot, uint8_t index, const char* name) {
    SLOT_GUARD(slot);
    return ContainerCreate(slot, index, name);
}
uint32_t SLOT_CALL E_ContainerImportRsaPriKey(uint32_t slot, uint8_t c, uint32_t spec, const RsaKeyRecord* key) {
    SLOT_GUARD(slot);
    return ContainerImportRsaPriKey(slot, c, spec, key);
}
uint32_t SLOT_CALL E_ContainerImportRsaPubKey(uint32_t slot, uint8_t c, uint32_t spec, const RsaKeyRecord* key) {
    SLOT_GUARD(slot);
    return ContainerImportRsaPubKey(slot, c, spec, key);
}
// what is passed through to ContainerDelete unchanged; this entry gives it no meaning.
uint32_t SLOT_CALL E_ContainerDelete(uint32_t slot, uint8_t c, uint32_t what) {
    SLOT_GUARD(slot);
    return ContainerDelete(slot, c, what);
}
uint32_t SLOT_CALL E_ContainerWriteCert(uint32_t slot, uint8_t c, uint32_t spec, const uint8_t* cert,
                                        uint32_t length) {
    SLOT_GUARD(slot);
    return ContainerWriteCert(slot, c, spec, cert, length);
}
uint32_t SLOT_CALL E_ContainerGetInfo(uint32_t slot, uint8_t c, ContainerInfo* out) {
    SLOT_GUARD(slot);
    return ContainerGetInfo(slot, c, out);
}
uint32_t SLOT_CALL E_SlotSetLanguageType(uint32_t slot) {
    SLOT_GUARD(slot);
    return SlotSetLanguageType(slot);
}
// The PIN dialogs (the dialog library). Native builds, which serve the
// tests only, have no dialogs: 11.
uint32_t SLOT_CALL E_SlotUiChangeUserPin(uint32_t slot) {
    SLOT_GUARD(slot);
#ifdef _WIN32
    return ii_slot::ChangeUserPinWithDialog(slot);
#else
    return SLOT_E_NOT_SUPPORTED;
#endif
}
uint32_t SLOT_CALL E_SlotUiVerifyUserPin(uint32_t slot) {
    SLOT_GUARD(slot);
#ifdef _WIN32
    return ii_slot::VerifyUserPinWithDialog(slot);
#else
    return SLOT_E_NOT_SUPPORTED;
#endif
}
// Needs no slot and touches no token, so there is no guard. The same entry is installed for both
// SlotUIGetConfirmPin and SlotUIGetInputPin.
uint32_t SLOT_CALL E_SlotUiPin(uint8_t* pin, uint32_t* length) {
#ifdef _WIN32
    return ii_slot::GetUserPinWithDialog(pin, length);
#else
    (void)pin;
    (void)length;
    return SLOT_E_NOT_SUPPORTED;
#endif
}
// Does nothing beyond the guard: a valid slot gets SLOT_RC_NOT_SUPPORTED and an invalid one gets
// 4.
uint32_t SLOT_CALL E_SlotUiNotSupported(uint32_t slot) {
    SLOT_GUARD(slot);
    return SLOT_RC_NOT_SUPPORTED;
}
// The sized form takes the caller's buffer size. It is installed only when the caller asks for
// table version 2 or above.
uint32_t SLOT_CALL E_SlotGetCharsetList(uint32_t slot, char* out, uint32_t size) {
    SLOT_GUARD(slot);
    return SlotGetCharsetList(slot, out, size);
}
uint32_t SLOT_CALL E_SlotGetLanguageList(uint32_t slot, char* out, uint32_t size) {
    SLOT_GUARD(slot);
    return SlotGetLanguageList(slot, out, size);
}
// This and the other asymmetric entries down to E_ContainerAsymPriDecryptEx are installed only for
// table version 3 and above.
uint32_t SLOT_CALL E_ContainerGenAsymKeyPair(uint32_t slot, uint8_t c, uint32_t bits, uint32_t alg_id) {
    SLOT_GUARD(slot);
    return ContainerGenAsymKeyPair(slot, c, bits, alg_id);
}
uint32_t SLOT_CALL E_ContainerAsymSign(uint32_t slot, uint8_t c, uint32_t spec, int8_t mode, uint8_t hid,
                                       const uint8_t* hash, uint32_t length, uint8_t* out, uint32_t* out_len) {
    SLOT_GUARD(slot);
    return ContainerAsymSign(slot, c, spec, mode, hid, hash, length, out, out_len);
}
uint32_t SLOT_CALL E_ContainerAsymVerify(uint32_t slot, uint8_t c, uint32_t spec, const uint8_t* data,
                                         uint32_t length, const uint8_t* sig, uint32_t sig_len) {
    SLOT_GUARD(slot);
    return ContainerAsymVerify(slot, c, spec, data, length, sig, sig_len);
}
// The slot arrives signed and is compared as int32, so -1 is refused before any conversion. Native
// builds answer SLOT_E_NOT_SUPPORTED even for a valid slot.
uint32_t SLOT_CALL E_SlotDisconnect(int32_t slot) {
    if (slot < 1 || slot > static_cast<int32_t>(SLOT_COUNT)) {
        return SLOT_E_BAD_ARGUMENT;
    }
#ifdef _WIN32
    return SlotDisconnect(static_cast<uint32_t>(slot));
#else
    return SLOT_E_NOT_SUPPORTED;
#endif
}
uint32_t SLOT_CALL E_ContainerAsymPubEncrypt(uint32_t slot, uint8_t c, uint32_t spec, const uint8_t* in,
                                             uint32_t length, uint8_t* out, uint32_t* out_len) {
    SLOT_GUARD(slot);
    return ContainerAsymPubEncrypt(slot, c, spec, in, length, out, out_len);
}
uint32_t SLOT_CALL E_ContainerAsymPriDecrypt(uint32_t slot, uint8_t c, uint32_t spec, const uint8_t* in,
                                             uint32_t length, uint8_t* out, uint32_t* out_len) {
    SLOT_GUARD(slot);
    return ContainerAsymPriDecrypt(slot, c, spec, in, length, out, out_len);
}
uint32_t SLOT_CALL E_ContainerAsymPubEncryptEx(uint32_t slot, uint8_t c, uint32_t spec, uint32_t mode,
                                               const uint8_t* param, const uint8_t* in, uint32_t length,
                                               uint8_t* out, uint32_t* out_len) {
    SLOT_GUARD(slot);
    return ContainerAsymPubEncryptEx(slot, c, spec, mode, param, in, length, out, out_len);
}
uint32_t SLOT_CALL E_ContainerAsymPriDecryptEx(uint32_t slot, uint8_t c, uint32_t spec, uint32_t mode,
                                               const uint8_t* param, const uint8_t* in, uint32_t length,
                                               uint8_t* out, uint32_t* out_len) {
    SLOT_GUARD(slot);
    return ContainerAsymPriDecryptEx(slot, c, spec, mode, param, in, length, out, out_len);
}
// The raw command goes to SlotTransmit as given, together with the caller's secure flag. This
// entry does not inspect the command bytes.
uint32_t SLOT_CALL E_SlotTransmit(uint32_t slot, const uint8_t* command, uint32_t length, uint8_t* response,
                                  uint32_t* response_len, uint32_t secure) {
    SLOT_GUARD(slot);
    return SlotTransmit(slot, command, length, response, response_len, secure);
}
// The get and set pair carry the setting as a single code byte.
uint32_t SLOT_CALL E_SlotGetTimeoutSetting(uint32_t slot, uint8_t* code) {
    SLOT_GUARD(slot);
    return SlotGetTimeoutSetting(slot, code);
}
uint32_t SLOT_CALL E_SlotSetTimeoutSetting(uint32_t slot, uint8_t code) {
    SLOT_GUARD(slot);
    return SlotSetTimeoutSetting(slot, code);
}
uint32_t SLOT_CALL E_SlotGetUserPinChangeState(uint32_t slot, uint8_t* state) {
    SLOT_GUARD(slot);
    return SlotGetUserPinChangeState(slot, state);
}
// left and maximum are filled by SlotGetPinRetryCount; this entry checks only the slot.
uint32_t SLOT_CALL E_SlotGetPinRetryCount(uint32_t slot, uint8_t* left, uint8_t* maximum) {
    SLOT_GUARD(slot);
    return SlotGetPinRetryCount(slot, left, maximum);
}
uint32_t SLOT_CALL E_ContainerReadPubKeyBlob(uint32_t slot, uint8_t c, uint32_t spec, uint8_t* out,
                                             uint32_t* length) {
    SLOT_GUARD(slot);
    return ContainerReadPubKeyBlob(slot, c, spec, out, length);
}
uint32_t SLOT_CALL E_ContainerImportPubKeyBlob(uint32_t slot, uint8_t c, uint32_t spec, const RsaKeyRecord* key,
                                               const uint8_t* blob, uint32_t length) {
    SLOT_GUARD(slot);
    return ContainerImportPubKeyBlob(slot, c, spec, key, blob, length);
}
uint32_t SLOT_CALL E_ContainerReadPriKeyBlob(uint32_t slot, uint8_t c, uint32_t spec, uint8_t* out,
                                             uint32_t* length) {
    SLOT_GUARD(slot);
    return ContainerReadPriKeyBlob(slot, c, spec, out, length);
}
uint32_t SLOT_CALL E_ContainerImportPriKeyBlob(uint32_t slot, uint8_t c, uint32_t spec, const RsaKeyRecord* key,
                                               const uint8_t* blob, uint32_t length) {
    SLOT_GUARD(slot);
    return ContainerImportPriKeyBlob(slot, c, spec, key, blob, length);
}
// The blob entries down to E_ContainerDeleteBlob all share this shape: guard the slot, then
// forward every argument unchanged.
uint32_t SLOT_CALL E_ContainerReadCertBlob(uint32_t slot, uint8_t c, uint32_t spec, uint8_t* out,
                                           uint32_t* length) {
    SLOT_GUARD(slot);
    return ContainerReadCertBlob(slot, c, spec, out, length);
}
uint32_t SLOT_CALL E_ContainerWriteCertBlob(uint32_t slot, uint8_t c, uint32_t spec, const uint8_t* cert,
                                            uint32_t cert_len, const uint8_t* blob, uint32_t length) {
    SLOT_GUARD(slot);
    return ContainerWriteCertBlob(slot, c, spec, cert, cert_len, blob, length);
}
uint32_t SLOT_CALL E_ContainerGenKeyPairWithBlobs(uint32_t slot, uint8_t c, uint32_t bits, uint32_t spec,
                                                  const uint8_t* blob_a, uint32_t len_a, const uint8_t* blob_b,
                                                  uint32_t len_b) {
    SLOT_GUARD(slot);
    return ContainerGenKeyPairWithBlobs(slot, c, bits, spec, blob_a, len_a, blob_b, len_b);
}
uint32_t SLOT_CALL E_ContainerDeleteBlob(uint32_t slot, uint8_t c, uint32_t spec, uint32_t what) {
    SLOT_GUARD(slot);
    return ContainerDeleteBlob(slot, c, spec, what);
}
// The unnamed fourth argument keeps the table's width but is dropped: SymKeyInit always receives
// nullptr in its place.
uint32_t SLOT_CALL E_SymKeyInit(uint32_t slot, int32_t card_key_id, SymKeyContext* ctx, uint32_t, uint32_t alg_id,
                                uint32_t mode, uint32_t block_size, const uint8_t* key, uint32_t key_len,
                                uint32_t padding) {
    SLOT_GUARD(slot);
    return SymKeyInit(slot, card_key_id, ctx, nullptr, alg_id, mode, block_size, key, key_len, padding);
}
// Context-based entries take no slot and have no guard. Their slot was checked when E_SymKeyInit
// set up the context, so ctx must come from a successful init.
uint32_t SLOT_CALL E_SymKeySetMode(SymKeyContext* ctx, uint32_t mode) { return SymKeySetMode(ctx, mode); }
uint32_t SLOT_CALL E_SymKeySetIv(SymKeyContext* ctx, const uint8_t* iv, uint32_t length) {
    return SymKeySetIv(ctx, iv, length);
}
// Update and Final are forwarded separately, so any data carried between them lives in ctx.
uint32_t SLOT_CALL E_SymKeyEncryptUpdate(SymKeyContext* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                                         uint32_t* out_len) {
    return SymKeyEncryptUpdate(ctx, in, length, out, out_len);
}
uint32_t SLOT_CALL E_SymKeyEncryptFinal(SymKeyContext* ctx, uint8_t* out, uint32_t* out_len) {
    return SymKeyEncryptFinal(ctx, out, out_len);
}
uint32_t SLOT_CALL E_SymKeyDecryptUpdate(SymKeyContext* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                                         uint32_t* out_len) {
    return SymKeyDecryptUpdate(ctx, in, length, out, out_len);
}
uint32_t SLOT_CALL E_SymKeyDecryptFinal(SymKeyContext* ctx, uint8_t* out, uint32_t* out_len) {
    return SymKeyDecryptFinal(ctx, out, out_len);
}
uint32_t SLOT_CALL E_DataObjectList(uint32_t slot, uint32_t* ids, uint32_t* count) {
    SLOT_GUARD(slot);
    return DataObjectList(slot, ids, count);
}
uint32_t SLOT_CALL E_DataObjectFindFree(uint32_t slot, uint32_t* id) {
    SLOT_GUARD(slot);
    return DataObjectFindFree(slot, id);
}
// The id is signed here while E_DataObjectWrite and E_DataObjectDelete take it unsigned. The
// table's widths are kept as they are.
uint32_t SLOT_CALL E_DataObjectIsUsed(uint32_t slot, int32_t id) {
    SLOT_GUARD(slot);
    return DataObjectIsUsed(slot, id);
}
uint32_t SLOT_CALL E_DataObjectRead(uint32_t slot, int32_t id, uint8_t* out, uint32_t* length) {
    SLOT_GUARD(slot);
    return DataObjectRead(slot, id, out, length);
}
// a, b and c are forwarded positionally; this entry gives them no meaning.
uint32_t SLOT_CALL E_DataObjectWrite(uint32_t slot, uint32_t id, uint32_t a, uint32_t b, uint32_t c,
                                     const uint8_t* data, uint32_t length) {
    SLOT_GUARD(slot);
    return DataObjectWrite(slot, id, a, b, c, data, length);
}
uint32_t SLOT_CALL E_DataObjectDelete(uint32_t slot, uint32_t id) {
    SLOT_GUARD(slot);
    return DataObjectDelete(slot, id);
}
// kinds is passed to ExtObjectList as given, so filtering by kind happens there.
uint32_t SLOT_CALL E_ExtObjectList(uint32_t slot, uint32_t kinds, uint32_t* ids, uint32_t* count) {
    SLOT_GUARD(slot);
    return ExtObjectList(slot, kinds, ids, count);
}
uint32_t SLOT_CALL E_ExtObjectFindFree(uint32_t slot, uint32_t kinds, uint32_t* id) {
    SLOT_GUARD(slot);
    return ExtObjectFindFree(slot, kinds, id);
}
uint32_t SLOT_CALL E_ExtObjectIsUsed(uint32_t slot, uint32_t id) {
    SLOT_GUARD(slot);
    return ExtObjectIsUsed(slot, id);
}
uint32_t SLOT_CALL E_ExtObjectRead(uint32_t slot, uint32_t id, uint8_t* out, uint32_t* length) {
    SLOT_GUARD(slot);
    return ExtObjectRead(slot, id, out, length);
}
// The id is 16 bits here, signed in E_ExtObjectDelete and 32 bits in E_ExtObjectRead, following
// the table's widths.
uint32_t SLOT_CALL E_ExtObjectWrite(uint32_t slot, uint16_t id, const uint8_t* data, uint32_t length) {
    SLOT_GUARD(slot);
    return ExtObjectWrite(slot, id, data, length);
}
uint32_t SLOT_CALL E_ExtObjectDelete(uint32_t slot, int16_t id) {
    SLOT_GUARD(slot);
    return ExtObjectDelete(slot, id);
}
// length is passed through unchecked; SlotGenRand decides what lengths it accepts.
uint32_t SLOT_CALL E_SlotGenRand(uint32_t slot, uint8_t* out, uint32_t length) {
    SLOT_GUARD(slot);
    return SlotGenRand(slot, out, length);
}
// With the guard in front, slot 0 never reaches SlotSignHash, whose own check refuses only slots
// above 12.
uint32_t SLOT_CALL E_SlotSignHash(uint32_t slot, uint8_t c, int32_t spec, uint8_t hid, const uint8_t* hash,
                                  int32_t length, uint32_t flag, uint8_t* sig, uint32_t* sig_len) {
    SLOT_GUARD(slot);
    return SlotSignHash(slot, c, spec, hid, hash, length, flag, sig, sig_len);
}
uint32_t SLOT_CALL E_SlotGetSignature(uint32_t slot, uint8_t c, int32_t spec, uint8_t* sig, uint32_t* length) {
    SLOT_GUARD(slot);
    return SlotGetSignature(slot, c, spec, sig, length);
}
// p2 is forwarded as a single byte to SlotSignControl.
uint32_t SLOT_CALL E_SlotSignControl(uint32_t slot, uint8_t p2) {
    SLOT_GUARD(slot);
    return SlotSignControl(slot, p2);
}
// Signing with confirmation on the key (Windows: it needs the key's
// countdown and the system's XML DOM).
uint32_t SLOT_CALL E_SlotSignHashExEntry(uint32_t slot, uint8_t c, uint32_t spec, uint32_t alg_id,
                                         const uint8_t* data, uint32_t length, uint8_t* sig, uint32_t* sig_len) {
    // Native builds still check the slot first, so a bad slot gets 4 and a good one gets
    // SLOT_E_NOT_SUPPORTED.
    SLOT_GUARD(slot);
#ifdef _WIN32
    return SlotSignHashEx(slot, c, spec, alg_id, data, length, sig, sig_len);
#else
    (void)c;
    (void)spec;
    (void)alg_id;
    (void)data;
    (void)length;
    (void)sig;
    (void)sig_len;
    return SLOT_E_NOT_SUPPORTED;
#endif
}

}  // namespace

// Fills the caller's table according to the version it asks for, then writes the library's own
// version into it.
extern "C" uint32_t SLOT_CALL GetSlotFunctionList(SlotFunctionList* t) {
    if (t == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // The incoming version field is the caller's requested table version.
    uint32_t version = t->version;
    // Any value with the top four bits all set is treated as version 1. For example, 0xF0000003
    // gets neither the version 2 nor the version 3 entries.
    if ((version & 0xF0000000u) == 0xF0000000u) {
        version = 1;
    }
    // These entries are set for every requested version.
    t->SlotList = E_SlotList;
    t->SlotConnect = E_SlotConnect;
    t->SlotGetInfo = E_SlotGetInfo;
    t->SlotInitToken = E_SlotInitToken;
    t->SlotLock = E_SlotLock;
    t->SlotUnlock = E_SlotUnlock;
    t->SlotChangePin = E_SlotChangePin;
    t->SlotGetCharsetListUnsized = E_SlotGetCharsetListUnsized;
    t->SlotGetCurrentCharset = E_SlotGetCurrentCharset;
    t->SlotSetCharset = E_SlotSetCharset;
    t->SlotGetLanguageListUnsized = E_SlotGetLanguageListUnsized;
    t->SlotSetLanguage = E_SlotSetLanguage;
    t->SlotSetSharedText = E_SlotSetSharedText;
    t->SlotClearCachedPin = E_SlotClearCachedPin;
    t->SlotSetCustomData = E_SlotSetCustomData;
    t->SlotGetTokenInfo = E_SlotGetTokenInfo;
    t->ContainerEnum = E_ContainerEnum;
    t->ContainerReadPubKey = E_ContainerReadPubKey;
    t->ContainerExportPubKey = E_ContainerExportPubKey;
    t->ContainerReadCert = E_ContainerReadCert;
    t->SlotWaitEvent = E_SlotWaitEvent;
    t->SlotSetLabel = E_SlotSetLabel;
    t->SlotGetCachedPin = E_SlotGetCachedPin;
    t->SlotNotSupported = E_SlotNotSupported;
    t->SlotVerifyPin = E_SlotVerifyPin;
    t->ContainerFind = E_ContainerFind;
    t->ContainerFindFree = E_ContainerFindFree;
    t->ContainerCreate = E_ContainerCreate;
    t->ContainerImportRsaPriKey = E_ContainerImportRsaPriKey;
    t->ContainerImportRsaPubKey = E_ContainerImportRsaPubKey;
    t->ContainerDelete = E_ContainerDelete;
    t->ContainerWriteCert = E_ContainerWriteCert;
    t->ContainerGetInfo = E_ContainerGetInfo;
    t->SlotSetLanguageType = E_SlotSetLanguageType;
    t->SlotUIChangeUserPin = E_SlotUiChangeUserPin;
    t->SlotUIVerifyUserPin = E_SlotUiVerifyUserPin;
    t->SlotUIGetConfirmPin = E_SlotUiPin;
    t->SlotUIGetInputPin = E_SlotUiPin;
    t->SlotUINotSupported = E_SlotUiNotSupported;
    // With version 2, the sized list entries are set but the asymmetric ones keep whatever the
    // caller's table held.
    if (version > 1) {
        t->SlotGetCharsetList = E_SlotGetCharsetList;
        t->SlotGetLanguageList = E_SlotGetLanguageList;
    }
    if (version > 2) {
        t->ContainerGenAsymKeyPair = E_ContainerGenAsymKeyPair;
        t->ContainerAsymSign = E_ContainerAsymSign;
        t->ContainerAsymVerify = E_ContainerAsymVerify;
        t->ContainerAsymPubEncrypt = E_ContainerAsymPubEncrypt;
        t->ContainerAsymPriDecrypt = E_ContainerAsymPriDecrypt;
        t->ContainerAsymPubEncryptEx = E_ContainerAsymPubEncryptEx;
        t->ContainerAsymPriDecryptEx = E_ContainerAsymPriDecryptEx;
    }
    // Although these entries come after the version blocks, they are set whatever version was
    // requested.
    t->SlotDisconnect = E_SlotDisconnect;
    t->SlotTransmit = E_SlotTransmit;
    t->SlotGetTimeoutSetting = E_SlotGetTimeoutSetting;
    t->SlotSetTimeoutSetting = E_SlotSetTimeoutSetting;
    t->SlotGetUserPinChangeState = E_SlotGetUserPinChangeState;
    t->SlotGetPinRetryCount = E_SlotGetPinRetryCount;
    t->ContainerReadPubKeyBlob = E_ContainerReadPubKeyBlob;
    t->ContainerImportPubKeyBlob = E_ContainerImportPubKeyBlob;
    t->ContainerReadPriKeyBlob = E_ContainerReadPriKeyBlob;
    t->ContainerImportPriKeyBlob = E_ContainerImportPriKeyBlob;
    t->ContainerReadCertBlob = E_ContainerReadCertBlob;
    t->ContainerWriteCertBlob = E_ContainerWriteCertBlob;
    t->ContainerGenKeyPairWithBlobs = E_ContainerGenKeyPairWithBlobs;
    t->ContainerDeleteBlob = E_ContainerDeleteBlob;
    t->SymKeyInit = E_SymKeyInit;
    t->SymKeySetMode = E_SymKeySetMode;
    t->SymKeySetIv = E_SymKeySetIv;
    t->SymKeyEncryptUpdate = E_SymKeyEncryptUpdate;
    t->SymKeyEncryptFinal = E_SymKeyEncryptFinal;
    t->SymKeyDecryptUpdate = E_SymKeyDecryptUpdate;
    t->SymKeyDecryptFinal = E_SymKeyDecryptFinal;
    t->DataObjectList = E_DataObjectList;
    t->DataObjectFindFree = E_DataObjectFindFree;
    t->DataObjectIsUsed = E_DataObjectIsUsed;
    t->DataObjectRead = E_DataObjectRead;
    t->DataObjectWrite = E_DataObjectWrite;
    t->DataObjectDelete = E_DataObjectDelete;
    t->ExtObjectList = E_ExtObjectList;
    t->ExtObjectFindFree = E_ExtObjectFindFree;
    t->ExtObjectIsUsed = E_ExtObjectIsUsed;
    t->ExtObjectRead = E_ExtObjectRead;
    t->ExtObjectWrite = E_ExtObjectWrite;
    t->ExtObjectDelete = E_ExtObjectDelete;
    t->SlotGenRand = E_SlotGenRand;
    t->SlotSignHash = E_SlotSignHash;
    t->SlotGetSignature = E_SlotGetSignature;
    t->SlotSignControl = E_SlotSignControl;
    t->SlotSignHashExEntry = E_SlotSignHashExEntry;
    // Overwriting the version tells the caller which table version the library supports, whatever
    // it requested.
    t->version = SLOT_TABLE_VERSION;
    return SLOT_OK;
}
