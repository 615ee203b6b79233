// Signing with confirmation on the key (Windows): the token shows the
// transaction data on its display and signs only after the user presses its
// button, while a countdown of the dialog library tells the user to do so.
// The provider passes the data it stored with the hash object.
//
// None of these takes the machine-wide device lock: the caller holds it
// (SlotLock / SlotUnlock) for the whole call, and the user PIN must have
// been verified.
#ifndef II_SLOT_SLOT_SIGN_EX_H
#define II_SLOT_SLOT_SIGN_EX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Signs data after the user confirmed it on the key.
//   slot 1..12; container: the container index; key_spec 2 the signature
//   pair, any other the exchange pair; hash_alg_id 0x800C (SHA-256) or
//   0x800F (SM3); data, length: the transaction data (at most 64 KiB);
//   signature: the caller's buffer, *signature_len its capacity on entry
//   and the signature length on return.
// Returns 0; 4 for a slot outside 1..12, a null data, signature or
// signature_len, an empty data or another hash; 21 when the pair has no
// key; 0xE0600005 with the needed length in *signature_len when the buffer
// is shorter than the pair's signature (size x 128 bytes for RSA, 64 for
// SM2), checked before anything is sent; 0x80090005 for data that cannot
// be confirmed (faulty transaction data, a document type or entity
// declaration, more than 64 KiB, SHA-256 with data that is not transaction
// data, on older cards anything but one plain "<D>"); 0x80090007 without
// an XML DOM; 0x8010006E when the user rejected on the key; 0x80100007 when
// the key's time ran out (or the card never answered); 1 when the worker
// thread cannot start; else the card's status (0x80610000 | SW).
uint32_t SlotSignHashEx(uint32_t slot, uint8_t container, uint32_t key_spec, uint32_t hash_alg_id,
                        const uint8_t* data, uint32_t length, uint8_t* signature, uint32_t* signature_len);

// Classifies data for confirmation with the system's XML DOM in the token's
// character set: *type 1 not transaction data, 2 valid with at least one
// item in "D", 3 root and header valid but "D" faulty or empty; then
// adjusted by hash (SHA-256: 1 becomes 3; SM3 on cards of version 0x0200
// and later: kept; else 1). Initialises COM apartment-threaded for the call
// and balances it; a thread already in the multithreaded apartment is
// served there and its COM stays as it was.
// Returns 0; 4 for a slot outside 1..12 or a null argument; 0x80090005 for
// more than 64 KiB or a document type or entity declaration (refused before
// any parser sees it); 0x80090007 without an XML DOM; or the failure of
// reading the token's character set.
uint32_t SlotParseSignData(uint32_t slot, uint32_t hash_alg_id, const uint8_t* data, uint32_t length,
                           uint32_t* type);

// The classification alone, for a given character set (0 UTF-8, 1 GBK,
// 2 GB18030): 0 with *type (1, 2 or 3, before the adjustment by hash), 4
// for null arguments, 0x80090007 without an XML DOM. COM must be
// initialised on the calling thread.
uint32_t LoadSignXml(const uint8_t* data, uint32_t length, uint8_t charset, uint32_t* type);

// The key-wait prompt codes of a signing in progress (called from the
// transport's wait-notice hook, on the thread of the exchange): 136 and
// 137 restart the countdown; 138 says the key is waiting for the button.
// Other codes are not the signing's business. Returns 1 when taken.
int SignConfirmKeyWaitCode(uint8_t code);

#ifdef __cplusplus
}
#endif

#endif
