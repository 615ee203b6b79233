// Containers of the II token: the container directory (token file 0xF002,
// one 112-byte ContainerInfo per entry), the key pairs of each container
// (signature and exchange pair, key files 0x8000 + k / 0x9000 + k), their
// certificates (certificate blocks) and the blobs callers keep beside them
// (block files of the token's file system). Every operation takes the slot
// (1..12, else 4) and runs under the device lock held by the caller.
//
// Key spec (which pair): 1 = exchange, 2 = signature; any other
// value gives 4. Results are CardStatusCode values (slot_status.h) and the
// container codes below; the card's and the token layer's codes pass up
// unchanged.
//
// Private keys never cross USB in the clear (RSA private records go under
// secure messaging) and no key, unwrapped key or secret blob is traced.
// Deleting a key pair erases it on the card (ERASE, which needs the user
// PIN verified) before its bitmap bits are cleared; blob files go with the
// flags or the record that names them, so nothing is left behind that no
// record names.
#ifndef II_SLOT_CONTAINER_H
#define II_SLOT_CONTAINER_H

#include <stddef.h>
#include <stdint.h>

#include "ii/slot/card/card_keys.h"
#include "ii/slot/slot_api.h"
#include "ii/slot/token/token_keys.h"

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    CONTAINER_EXCHANGE = 1,
    CONTAINER_SIGNATURE = 2,
    CONTAINER_RECORD_LEN = 112,
    CONTAINER_NAME_MAX = 64,          // field size; names hold at most 63 characters
    CONTAINER_ENUM_MAX = 16,          // records ContainerEnum reads at most
    CONTAINER_FLAG_PRESENT = 1,
    CONTAINER_FLAG_BLOB = 2,
    CONTAINER_PARAM_BLOCK = 100,      // SM2 parameter block of entries 47 and 48
    CONTAINER_SM2_CIPHER_EXTRA = 96,  // C1 (64) + C3 (32)
    CONTAINER_EXPORT_MAX = 512,       // largest public-key export reply
    // ContainerDelete "what" bits.
    CONTAINER_DELETE_EXCHANGE = 0x01,
    CONTAINER_DELETE_SIGNATURE = 0x02,
    CONTAINER_DELETE_KEYS = 0x10,
    CONTAINER_DELETE_CERT = 0x20,
    CONTAINER_DELETE_ALL = 0x33,
    // Blob file ids: (base + key spec) << 8 | container.
    CONTAINER_PUB_BLOB_BASE = 0x50,
    CONTAINER_PRI_BLOB_BASE = 0x60,
    CONTAINER_CERT_BLOB_BASE = 0x70,
    // Codes.
    CONTAINER_E_SMALL = 2,            // output buffer too small
    CONTAINER_E_BLOB_SMALL = 3,       // blob buffer too small
    CONTAINER_E_ABSENT = 21,          // no such key or blob
    CONTAINER_E_EXISTS = 22,          // certificate present, or record in use
    CONTAINER_E_NOT_FOUND = 257,
    CONTAINER_E_NO_FREE = 260,
    CONTAINER_E_KEY_SIZE = 261,
    CONTAINER_E_NAME_LONG = 263,
    CONTAINER_E_NO_CERT = 271,
    CONTAINER_E_MALFORMED = 17,       // a record or directory that breaks its limits
    CONTAINER_E_ENVELOPE = 0xFFFFFFFFu,  // no wrapping key, unknown envelope key type
    CONTAINER_NTE_FAIL = 0x80090020u,
};

// ContainerInfo, the directory record, is defined in slot_api.h.

// --- Directory -----------------------------------------------------------

// All records, n = min(16, token header byte 40); SM2 pairs are reported
// with size 0. The array (null: count only) must hold 16 records or the
// count a null call returned under the same lock; *count is output only.
// A directory file shorter than n records or a malformed record gives 17.
uint32_t ContainerEnum(uint32_t slot, ContainerInfo* array, uint32_t* count);
// One record; 257 when index is not below the entry count.
uint32_t ContainerGetInfo(uint32_t slot, uint8_t index, ContainerInfo* out);
// The first non-empty record whose name equals name byte for byte (names
// compared within their 64 bytes); 257 when none.
uint32_t ContainerFind(uint32_t slot, const char* name, uint8_t* index);
// The first record with an empty name; 260 when none.
uint32_t ContainerFindFree(uint32_t slot, uint8_t* index);
// Writes a zeroed record holding name (at most 63 characters, else 263).
// A record that still names a key index or a certificate gives 22; a
// record holding only a name (and blobs) is reused after its blob files
// are deleted. 257 when index is not below the entry count.
uint32_t ContainerCreate(uint32_t slot, uint8_t index, const char* name);
// Deletes parts of a container: what is a set of the CONTAINER_DELETE_*
// bits (0x33 the whole record). For each pair named (signature first): the
// certificate with 0x20 (the card's erase also destroys the key pair when
// 0x10 is given and the pair has a public key), then with 0x10 the key
// pair (erased on the card, then its bitmap bits cleared). The record is
// zeroed (blob files and remaining keys deleted with it) for 0x33, or for
// 0x30 when neither pair keeps a certificate or a private key. A failure
// part-way leaves what was done before it.
uint32_t ContainerDelete(uint32_t slot, uint8_t index, uint32_t what);

// Raw record access at 112 x index of 0xF002 without a range check (a
// write beyond the file gives 20). Reads check the record (17).
uint32_t _GetContainerInfo(uint32_t slot, uint8_t index, ContainerInfo* out);
uint32_t _SetContainerInfo(uint32_t slot, uint8_t index, const ContainerInfo* in);
// The first record that is empty or has no certificate in either pair,
// with its key index fields (index + 1, 0 = none). 260 when none.
uint32_t ContainerFindFreeAndKeyIdx(uint32_t slot, uint8_t* index, uint8_t* exch_key_index1,
                                    uint8_t* sig_key_index1);
// Deletes the key pairs of both pairs (erased on the card; the user PIN
// must be verified) and their key blobs, keeping name and certificates.
uint32_t ContainerDeleteKeyPair(uint32_t slot, uint8_t index);
// Bits 0 (present) and 1 (blob) of a pair's public-key, private-key and
// certificate flags, as 0 or 1 each.
uint32_t ContainerPubKeyFlags(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* present, uint8_t* blob);
uint32_t ContainerPriKeyFlags(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* present, uint8_t* blob);
uint32_t ContainerCertFlags(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* present, uint8_t* blob);

// --- Keys ----------------------------------------------------------------

// The pair's public key from its key file; 21 when it has none.
uint32_t ContainerReadPubKey(uint32_t slot, uint8_t index, uint32_t key_spec, RsaKeyRecord* out);
// The card's export of the pair's public key (at most 512 bytes); *length
// is out's capacity on entry (2 with the needed length when short). 21
// when the pair has no public key.
uint32_t ContainerExportPubKey(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* out, uint32_t* length);
// Write an RSA key (1024 or 2048 bits, else 261) into the pair: the pair's
// key index when it has one (also when the whole range is taken), else the
// lowest free index of its range (24 when none). The private record goes
// under secure messaging.
uint32_t ContainerImportRsaPriKey(uint32_t slot, uint8_t index, uint32_t key_spec, const RsaKeyRecord* key);
uint32_t ContainerImportRsaPubKey(uint32_t slot, uint8_t index, uint32_t key_spec, const RsaKeyRecord* key);
// Generates a pair on the card: bits 1024 or 2048 with alg_id 0x2400
// (signature pair) or 0xA400 (exchange pair), 256 with 0x3E00 / 0xBE00
// (SM2); other bits 261, a mismatched alg_id 4. The key index is the
// lowest free one of the signature range for either pair; none free 24.
// Keys the pair held before are erased only after the new pair is
// generated and recorded (PIN needed then), so a failed generation leaves
// them usable; a failure of that erase is returned with the new pair in
// the record. Without the user PIN verified (TokenUserPinVerified) the
// new pair is generated over the old one, at the pair's own key index,
// and nothing is erased; a failed generation there may leave the old pair
// unusable (a card that clears its files before failing). When the card
// refuses that generation with a status word, the pair is generated at
// the lowest free index as above; the erase of the old keys is then only
// tried, and its refusal (no PIN) leaves the old index taken and named by
// no record, with 0 returned.
uint32_t ContainerGenAsymKeyPair(uint32_t slot, uint8_t index, uint32_t bits, uint32_t alg_id);
// Signs with the pair's private key. Output: 64 bytes for SM2, else
// size x 128; null out gives the length, a shorter buffer 2. mode 1: the
// card's direct SM2 signature of hash as given; mode 0: SlotSignHash with
// card hash id hid (bit 0x80: no DigestInfo); on failure the thread's last
// error becomes NTE_FAIL. Other modes 4.
uint32_t ContainerAsymSign(uint32_t slot, uint8_t index, uint32_t key_spec, int8_t mode, uint8_t hid,
                           const uint8_t* hash, uint32_t length, uint8_t* out, uint32_t* out_len);
// ContainerAsymSign with the container's record as the caller read it
// (ContainerGetInfo) under the device lock it still holds: the record is
// not read again. A null record gives 4.
uint32_t ContainerAsymSignRecord(uint32_t slot, const ContainerInfo* record, uint32_t key_spec, int8_t mode,
                                 uint8_t hid, const uint8_t* hash, uint32_t length, uint8_t* out, uint32_t* out_len);
// SM2 verification on the card (0 valid); RSA pairs give 0xFFFFFFFF.
uint32_t ContainerAsymVerify(uint32_t slot, uint8_t index, uint32_t key_spec, const uint8_t* data, uint32_t length,
                             const uint8_t* sig, uint32_t sig_len);
// RSA: the card's raw public (encrypt) or private (decrypt) operation on a
// modulus-length block (the caller pads); output size x 128 bytes. SM2:
// the card's engines, with param a non-null 100-byte block (else 4; its
// content stays on the host); encryption gives length + 96 bytes (C1 ||
// C2 || C3), decryption length - 96 (an input below 97 bytes gives 4).
// Null out gives the length, a shorter buffer 2; nothing is sent then.
uint32_t ContainerAsymPubEncryptEx(uint32_t slot, uint8_t index, uint32_t key_spec, uint32_t mode,
                                   const uint8_t* param, const uint8_t* in, uint32_t length, uint8_t* out,
                                   uint32_t* out_len);
uint32_t ContainerAsymPriDecryptEx(uint32_t slot, uint8_t index, uint32_t key_spec, uint32_t mode,
                                   const uint8_t* param, const uint8_t* in, uint32_t length, uint8_t* out,
                                   uint32_t* out_len);
// The same with mode 1 and a zeroed parameter block.
uint32_t ContainerAsymPubEncrypt(uint32_t slot, uint8_t index, uint32_t key_spec, const uint8_t* in, uint32_t length,
                                 uint8_t* out, uint32_t* out_len);
uint32_t ContainerAsymPriDecrypt(uint32_t slot, uint8_t index, uint32_t key_spec, const uint8_t* in, uint32_t length,
                                 uint8_t* out, uint32_t* out_len);
// Imports a wrapped key pair into the exchange pair at the lowest free
// index of the exchange range. wrap_mode 0: wrapped for the container's
// exchange private key (else its signature one; neither: 0xFFFFFFFF);
// other modes: for the card's temporary pair. blob->key_type 0 RSA-1024,
// 1 RSA-2048, 128 SM2 (else 0xFFFFFFFF), parts up to 0xFFFF bytes each
// (else 0xFFFFFFFF). The public key, when given, is written into the
// public key file; otherwise the card fills it. Then, when the exchange
// pair held a private key, its old key files are erased, and the record
// is written last.
uint32_t ContainerImportEnvelopedKey(uint32_t slot, uint8_t index, uint32_t wrap_mode, const CosEnvelopeRecord* blob,
                                     const RsaKeyRecord* pub);

// --- Certificates ----------------------------------------------------------

// Stores a certificate for the pair; 22 when it has one. Bumps the
// content counter.
uint32_t ContainerWriteCert(uint32_t slot, uint8_t index, uint32_t key_spec, const uint8_t* cert, uint32_t length);
// 271 with length 0 when the pair has no certificate; a null buffer gives
// the length; a buffer shorter than the certificate gives 2 and length 0.
// A record whose certificate length exceeds its certificate entry's (or
// 16384 bytes) gives 17 with length 0: the length is never trusted alone.
uint32_t ContainerReadCert(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* cert, uint32_t* length);

// --- Blobs -----------------------------------------------------------------

// Reads: 21 with length 0 when there is no blob; null buffer: the length;
// shorter buffer: the length and 3.
uint32_t ContainerReadPubKeyBlob(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* out, uint32_t* length);
uint32_t ContainerReadPriKeyBlob(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* out, uint32_t* length);
uint32_t ContainerReadCertBlob(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* out, uint32_t* length);
// Writes: the key (or, with both given, the certificate) first, then the
// blob file replaces the old one. Only the blob bit is set here; the
// present bit follows the key or certificate itself.
uint32_t ContainerImportPubKeyBlob(uint32_t slot, uint8_t index, uint32_t key_spec, const RsaKeyRecord* key,
                                   const uint8_t* blob, uint32_t length);
uint32_t ContainerImportPriKeyBlob(uint32_t slot, uint8_t index, uint32_t key_spec, const RsaKeyRecord* key,
                                   const uint8_t* blob, uint32_t length);
uint32_t ContainerWriteCertBlob(uint32_t slot, uint8_t index, uint32_t key_spec, const uint8_t* cert,
                                uint32_t cert_len, const uint8_t* blob, uint32_t length);
// An RSA pair (1024 or 2048, else 261) generated on the card at the lowest
// free index of the pair's range, with blob A as the public-key blob and
// blob B followed by the encoded public key as the private-key blob. Keys
// the pair held before are erased as for ContainerGenAsymKeyPair.
uint32_t ContainerGenKeyPairWithBlobs(uint32_t slot, uint8_t index, uint32_t bits, uint32_t key_spec,
                                      const uint8_t* blob_a, uint32_t len_a, const uint8_t* blob_b, uint32_t len_b);
// Removes a blob: what 1 public-key blob (and the keys when the pair has
// no private key), 2 private-key blob (and the keys when it has no public
// key), 4 certificate blob (and the certificate), 8 the whole container;
// other values 4.
uint32_t ContainerDeleteBlob(uint32_t slot, uint8_t index, uint32_t key_spec, uint32_t what);

// The public-key blob encoding: u32 0x120, u32 modulus length, modulus,
// u32 0x122, u32 exponent length, exponent (u32s little-endian). Returns
// the encoded length (modulus + exponent + 16); out null asks for it; 0
// when cap is too small.
uint32_t EncodePubKeyBlob(const CosPublicKey* key, uint8_t* out, uint32_t cap);

// Signs hash with the private key of container's pair: key_spec 2 the
// signature pair, any other the exchange pair; a pair without key index
// gives 21. flag is carried (0 from the container layer). Output rule: a
// null sig asks for the length (the card still signs: the length is its
// answer's), a short one gets 0xE0600005 and the length. Slot above 12,
// null hash or sig_len, a length of 0 or below, or an unknown hid give 4.
uint32_t SlotSignHash(uint32_t slot, uint8_t container, int32_t key_spec, uint8_t hid, const uint8_t* hash,
                      int32_t length, uint32_t flag, uint8_t* sig, uint32_t* sig_len);
// SlotSignHash once the container record is read: key_index is the pair's
// key index from the record (key index + 1; 0 gives 21), for a caller that
// holds the record under the same device lock.
uint32_t SlotSignHashKey(uint32_t slot, uint8_t key_index, uint8_t hid, const uint8_t* hash, int32_t length,
                         uint8_t* sig, uint32_t* sig_len);

#ifdef __cplusplus
}
#endif

#endif
