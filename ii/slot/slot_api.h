/* The II token access library's public interface: the records that cross
 * the slot function table, the result codes callers test, the 86 entry
 * types and the table that GetSlotFunctionList fills. Plain C: programs of
 * either bitness and language include it.
 *
 * Every entry and GetSlotFunctionList itself use __cdecl (the caller pops
 * the arguments). Narrow arguments travel in full stack slots; ignored
 * arguments are u32. Slots are numbered 1 to 12; every entry that works on
 * a slot refuses 0, 13 and above (and negative values of a signed slot)
 * with 4 before anything else happens. SlotLock and SlotUnlock take no slot
 * record and accept 0.
 *
 * Arrays: SlotList's ids array must hold 12 ids, and SlotWaitEvent's infos
 * array 12 records, whatever count says. ContainerEnum's array must hold 16
 * records (or the count a null call returned under the same lock).
 * SlotGetCharsetListUnsized and SlotGetLanguageListUnsized never write more
 * than 20 bytes (the three names of each kind, "||" between, and a NUL). */
#ifndef II_SLOT_SLOT_API_H
#define II_SLOT_SLOT_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define SLOT_API_ASSERT(c, m) static_assert(c, m)
#else
#define SLOT_API_ASSERT(c, m) _Static_assert(c, m)
#endif

#if defined(_WIN32)
#define SLOT_CALL __cdecl
typedef wchar_t SlotWideChar;
#else
#define SLOT_CALL
typedef uint16_t SlotWideChar;
#endif

/* Result codes (CardStatusCode) that callers test; a card status word
 * other than 9000 comes back as 0x80610000 | SW. */
#define SLOT_RC_OK 0u
#define SLOT_RC_BAD_ARGUMENT 4u
#define SLOT_RC_NOT_PRESENT 7u
#define SLOT_RC_RANDOM_LIMIT 10u
#define SLOT_RC_NOT_SUPPORTED 11u
#define SLOT_RC_NOT_FOUND 21u
#define SLOT_RC_NO_EVENT 25u
#define SLOT_RC_INIT_BLOCK 26u
#define SLOT_RC_CODE_MISMATCH 33u
#define SLOT_RC_NO_CACHED_PIN 262u
#define SLOT_RC_LABEL_LONG 263u
#define SLOT_RC_NO_THREAD 265u
#define SLOT_RC_BUFFER_TOO_SMALL 0xE0600005u
#define SLOT_RC_ENTRY_NOT_SUPPORTED 0xFFFFFFFFu
#define SLOT_RC_CARD_STATUS(sw) (0x80610000u | (uint32_t)(sw))

#define SLOT_COUNT 12u
#define SLOT_TABLE_VERSION 4u
#define SLOT_TABLE_ENTRIES 86u

#pragma pack(push, 1)
/* One II device: slot id 1..12, transport kind 1 (USB HID), device id (16
 * upper-case hex characters), state bits (bit 0 present, bit 1 content
 * changed since the last reported event), serial (10 bytes, zero-filled). */
typedef struct SlotInfo {
    uint32_t slot_id;
    uint8_t transport;
    char device_id[33];
    uint8_t state;
    char serial[33];
} SlotInfo;

/* Token information, zero-filled, built from the 56-byte token header. */
typedef struct TokenInfo {
    uint8_t header0;
    uint8_t header1;
    uint8_t one;             /* always 1 */
    uint8_t label[32];       /* label_len bytes used */
    uint8_t reserved35;
    uint32_t label_len;      /* at most 32 */
    char device_id[33];
    uint8_t reserved73[3];
    uint32_t header53;       /* 0 when the PIN state cannot be read */
    uint32_t header52;       /* 0 when the PIN state cannot be read */
    uint32_t flags;          /* header flags; 0x400: the token carries a code */
    uint32_t reserved88;
    uint32_t reserved92;
    uint32_t free_public;
    uint32_t free_secret;
    uint32_t total_memory;
    uint32_t free_total;
    uint32_t capabilities;   /* 1, 2, 4, 0x10000, 0x20000 */
    uint8_t tries_left;      /* user PIN; 6 when unknown */
    uint8_t device_info_flag;
    uint8_t reserved118[2];
} TokenInfo;
#pragma pack(pop)

SLOT_API_ASSERT(sizeof(SlotInfo) == 72, "SlotInfo layout");
SLOT_API_ASSERT(offsetof(SlotInfo, device_id) == 5, "SlotInfo layout");
SLOT_API_ASSERT(offsetof(SlotInfo, state) == 38, "SlotInfo layout");
SLOT_API_ASSERT(offsetof(SlotInfo, serial) == 39, "SlotInfo layout");
SLOT_API_ASSERT(sizeof(TokenInfo) == 120, "TokenInfo layout");
SLOT_API_ASSERT(offsetof(TokenInfo, label) == 3, "TokenInfo layout");
SLOT_API_ASSERT(offsetof(TokenInfo, label_len) == 36, "TokenInfo layout");
SLOT_API_ASSERT(offsetof(TokenInfo, device_id) == 40, "TokenInfo layout");
SLOT_API_ASSERT(offsetof(TokenInfo, header53) == 76, "TokenInfo layout");
SLOT_API_ASSERT(offsetof(TokenInfo, flags) == 84, "TokenInfo layout");
SLOT_API_ASSERT(offsetof(TokenInfo, free_public) == 96, "TokenInfo layout");
SLOT_API_ASSERT(offsetof(TokenInfo, total_memory) == 104, "TokenInfo layout");
SLOT_API_ASSERT(offsetof(TokenInfo, capabilities) == 112, "TokenInfo layout");
SLOT_API_ASSERT(offsetof(TokenInfo, tries_left) == 116, "TokenInfo layout");
SLOT_API_ASSERT(offsetof(TokenInfo, device_info_flag) == 117, "TokenInfo layout");

#if defined(_WIN64) || defined(__LP64__)
#define SLOT_API_64 1
#else
#define SLOT_API_64 0
#endif

/* One container directory record, the same in both builds; integers
 * little-endian. Flags bytes: bit 0 the item is present, bit 1 its blob
 * file exists. Sizes count units of 1024 bits, 0 for SM2; key index fields
 * hold index + 1 (0 = none); certificate entry numbers are 1-based. */
typedef struct ContainerInfo {
    char name[64];
    uint8_t sig_pub_flags;
    uint8_t sig_pri_flags;
    uint8_t sig_cert_flags;
    uint8_t sig_size;
    uint8_t sig_sm2;
    uint8_t sig_key_index;
    uint8_t sig_cert_entry;
    uint8_t reserved71;
    uint32_t sig_cert_len;
    uint32_t exch_cert_blob_len;
    uint32_t exch_pub_blob_len;
    uint32_t exch_pri_blob_len;
    uint32_t sig_cert_blob_len;
    uint32_t sig_pub_blob_len;
    uint32_t sig_pri_blob_len;
    uint8_t exch_pub_flags;
    uint8_t exch_pri_flags;
    uint8_t exch_cert_flags;
    uint8_t exch_size;
    uint8_t exch_sm2;
    uint8_t exch_key_index;
    uint8_t exch_cert_entry;
    uint8_t reserved107;
    uint32_t exch_cert_len;
} ContainerInfo;
SLOT_API_ASSERT(sizeof(ContainerInfo) == 112, "ContainerInfo layout");
SLOT_API_ASSERT(offsetof(ContainerInfo, sig_pub_flags) == 64, "ContainerInfo layout");
SLOT_API_ASSERT(offsetof(ContainerInfo, sig_key_index) == 69, "ContainerInfo layout");
SLOT_API_ASSERT(offsetof(ContainerInfo, sig_cert_len) == 72, "ContainerInfo layout");
SLOT_API_ASSERT(offsetof(ContainerInfo, exch_cert_blob_len) == 76, "ContainerInfo layout");
SLOT_API_ASSERT(offsetof(ContainerInfo, sig_cert_blob_len) == 88, "ContainerInfo layout");
SLOT_API_ASSERT(offsetof(ContainerInfo, sig_pri_blob_len) == 96, "ContainerInfo layout");
SLOT_API_ASSERT(offsetof(ContainerInfo, exch_pub_flags) == 100, "ContainerInfo layout");
SLOT_API_ASSERT(offsetof(ContainerInfo, exch_key_index) == 105, "ContainerInfo layout");
SLOT_API_ASSERT(offsetof(ContainerInfo, exch_cert_len) == 108, "ContainerInfo layout");

/* A public or private key as the key entries pass it (caller-owned, no
 * pointers, the same in both builds; big-endian numbers from the start of
 * their fields, unused bytes zero). A public key uses the first 520 bytes;
 * for SM2, X lies at modulus[4..36) and Y at modulus[36..68). */
typedef struct RsaKeyRecord {
    uint32_t bits;           /* 1024 or 2048; SM2 read back: bits | 0x80000000 */
    uint32_t exponent_len;   /* 1..4 */
    uint8_t modulus[256];
    uint8_t exponent[256];
    uint8_t private_exponent[256];
    uint8_t primes[2][128];
    uint8_t prime_exponents[2][128];
    uint8_t coefficient[128];
} RsaKeyRecord;
SLOT_API_ASSERT(sizeof(RsaKeyRecord) == 1416, "RsaKeyRecord layout");
SLOT_API_ASSERT(offsetof(RsaKeyRecord, modulus) == 8, "RsaKeyRecord layout");
SLOT_API_ASSERT(offsetof(RsaKeyRecord, exponent) == 264, "RsaKeyRecord layout");
SLOT_API_ASSERT(offsetof(RsaKeyRecord, private_exponent) == 520, "RsaKeyRecord layout");
SLOT_API_ASSERT(offsetof(RsaKeyRecord, primes) == 776, "RsaKeyRecord layout");
SLOT_API_ASSERT(offsetof(RsaKeyRecord, prime_exponents) == 1032, "RsaKeyRecord layout");
SLOT_API_ASSERT(offsetof(RsaKeyRecord, coefficient) == 1288, "RsaKeyRecord layout");

/* A session-key context: caller-owned, 240 bytes in both builds (the x86
 * layout carries an explicit tail). The key, IV and partial block are
 * secrets: callers wipe the context when done. cipher is set by SymKeyInit
 * and called by the library only. */
#define SLOT_SYMKEY_FIELD_MAX 64u
struct SymKeyContext;
typedef uint32_t (*SymKeyTransformFn)(struct SymKeyContext* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                                      uint32_t* out_len, uint32_t encrypt);
typedef struct SymKeyContext {
    uint32_t alg_id;         /* CryptoAPI ALG_ID of the key */
    uint32_t mode;           /* 1 CBC, 2 ECB */
    uint8_t key[SLOT_SYMKEY_FIELD_MAX];
    uint32_t key_len;        /* 1..64 */
    uint32_t block_size;     /* 8 or 16 */
    uint8_t iv[SLOT_SYMKEY_FIELD_MAX];
    uint32_t iv_len;
    uint8_t partial[SLOT_SYMKEY_FIELD_MAX];
    uint32_t buffered;       /* bytes in partial, below the block size */
    SymKeyTransformFn cipher;
    uint32_t slot;
    uint32_t card_key_id;    /* 0: the host holds the key; else its card key slot */
    uint32_t padding;        /* 1: PKCS#5 */
#if SLOT_API_64
    uint32_t reserved;
#else
    uint8_t reserved[8];
#endif
} SymKeyContext;
SLOT_API_ASSERT(sizeof(SymKeyContext) == 240, "SymKeyContext layout");
SLOT_API_ASSERT(offsetof(SymKeyContext, key) == 8, "SymKeyContext layout");
SLOT_API_ASSERT(offsetof(SymKeyContext, key_len) == 72, "SymKeyContext layout");
SLOT_API_ASSERT(offsetof(SymKeyContext, iv) == 80, "SymKeyContext layout");
SLOT_API_ASSERT(offsetof(SymKeyContext, partial) == 148, "SymKeyContext layout");
SLOT_API_ASSERT(offsetof(SymKeyContext, buffered) == 212, "SymKeyContext layout");
SLOT_API_ASSERT(offsetof(SymKeyContext, cipher) == 216, "SymKeyContext layout");
#if SLOT_API_64
SLOT_API_ASSERT(offsetof(SymKeyContext, slot) == 224, "SymKeyContext layout");
SLOT_API_ASSERT(offsetof(SymKeyContext, padding) == 232, "SymKeyContext layout");
#else
SLOT_API_ASSERT(offsetof(SymKeyContext, slot) == 220, "SymKeyContext layout");
SLOT_API_ASSERT(offsetof(SymKeyContext, padding) == 228, "SymKeyContext layout");
#endif

/* The personalisation block of SlotInitToken (entry 3 takes its address),
 * a plain C struct with natural alignment: its offsets differ between 32-
 * and 64-bit callers, as the caller's own compiler lays it out. */
typedef struct TokenInitBlock {
    uint32_t reserved;       /* must be 0, else 26 */
    const uint8_t* label;
    uint32_t label_len;      /* at most 32 */
    const uint8_t* pin;      /* the new user PIN */
    uint32_t pin_len;
    uint8_t flag36;          /* carried, not used */
    const void* ptr40;       /* carried, not used */
    uint32_t value48;        /* carried, not used */
    uint8_t value52;         /* carried, not used */
    uint16_t version;        /* token version (header bytes 2-3, big-endian) */
    uint32_t value1, value2, value3;  /* header bytes 41-43: object index counts */
    uint32_t object_count;   /* at most 100, carried */
} TokenInitBlock;
#if SLOT_API_64
SLOT_API_ASSERT(offsetof(TokenInitBlock, label) == 8, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, label_len) == 16, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, pin) == 24, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, pin_len) == 32, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, flag36) == 36, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, ptr40) == 40, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, value48) == 48, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, value52) == 52, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, version) == 54, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, value1) == 56, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, object_count) == 68, "TokenInitBlock layout");
SLOT_API_ASSERT(sizeof(TokenInitBlock) == 72, "TokenInitBlock layout");
#else
SLOT_API_ASSERT(offsetof(TokenInitBlock, label) == 4, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, label_len) == 8, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, pin) == 12, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, pin_len) == 16, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, flag36) == 20, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, ptr40) == 24, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, value48) == 28, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, value52) == 32, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, version) == 34, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, value1) == 36, "TokenInitBlock layout");
SLOT_API_ASSERT(offsetof(TokenInitBlock, object_count) == 48, "TokenInitBlock layout");
SLOT_API_ASSERT(sizeof(TokenInitBlock) == 52, "TokenInitBlock layout");
#endif

typedef uint32_t(SLOT_CALL* PFN_SlotList)(uint32_t* ids, uint32_t* count);
typedef uint32_t(SLOT_CALL* PFN_SlotConnect)(uint32_t slot, uint16_t code);
typedef uint32_t(SLOT_CALL* PFN_SlotGetInfo)(uint32_t slot, uint8_t* out);
typedef uint32_t(SLOT_CALL* PFN_SlotInitToken)(uint32_t slot, uint32_t* init_block);
typedef uint32_t(SLOT_CALL* PFN_SlotLock)(uint32_t slot);
typedef uint32_t(SLOT_CALL* PFN_SlotUnlock)(uint32_t slot);
typedef uint32_t(SLOT_CALL* PFN_SlotChangePin)(uint32_t slot, int32_t kind, const uint8_t* old_pin, uint32_t old_len,
                                               const uint8_t* new_pin, uint32_t new_len);
typedef uint32_t(SLOT_CALL* PFN_SlotGetCharsetListUnsized)(uint32_t slot, char* out);
typedef uint32_t(SLOT_CALL* PFN_SlotGetCurrentCharset)(uint32_t slot, uint8_t* charset, uint8_t* language);
typedef uint32_t(SLOT_CALL* PFN_SlotSetCharset)(uint32_t slot, const char* name);
typedef uint32_t(SLOT_CALL* PFN_SlotGetLanguageListUnsized)(uint32_t slot, char* out);
typedef uint32_t(SLOT_CALL* PFN_SlotSetLanguage)(uint32_t slot, const char* name);
typedef uint32_t(SLOT_CALL* PFN_SlotSetSharedText)(uint32_t slot, const SlotWideChar* text);
typedef uint32_t(SLOT_CALL* PFN_SlotClearCachedPin)(uint32_t slot);
typedef uint32_t(SLOT_CALL* PFN_SlotSetCustomData)(uint32_t slot, const uint8_t* data);
typedef uint32_t(SLOT_CALL* PFN_SlotGetTokenInfo)(uint32_t slot, TokenInfo* out);
typedef uint32_t(SLOT_CALL* PFN_ContainerEnum)(uint32_t slot, struct ContainerInfo* array, uint32_t* count);
typedef uint32_t(SLOT_CALL* PFN_ContainerReadPubKey)(uint32_t slot, uint8_t c, uint32_t spec,
                                                     struct RsaKeyRecord* out);
typedef uint32_t(SLOT_CALL* PFN_ContainerExportPubKey)(uint32_t slot, uint8_t c, uint32_t spec, uint8_t* out,
                                                       uint32_t* length);
typedef uint32_t(SLOT_CALL* PFN_ContainerReadCert)(uint32_t slot, uint8_t c, uint32_t spec, uint8_t* buffer,
                                                   uint32_t* length);
typedef uint32_t(SLOT_CALL* PFN_SlotWaitEvent)(uint8_t block, uint8_t listener, uint8_t* changed, SlotInfo* infos,
                                               uint32_t* count);
typedef uint32_t(SLOT_CALL* PFN_SlotSetLabel)(uint32_t slot, const uint8_t* label, uint32_t length);
typedef uint32_t(SLOT_CALL* PFN_SlotGetCachedPin)(uint32_t slot, uint8_t* pin, uint32_t* length);
typedef uint32_t(SLOT_CALL* PFN_SlotNotSupported)(void);
typedef uint32_t(SLOT_CALL* PFN_SlotVerifyPin)(uint32_t slot, uint32_t kind, const uint8_t* pin, uint32_t length);
typedef uint32_t(SLOT_CALL* PFN_ContainerFind)(uint32_t slot, const char* name, uint8_t* index);
typedef uint32_t(SLOT_CALL* PFN_ContainerFindFree)(uint32_t slot, uint8_t* index);
typedef uint32_t(SLOT_CALL* PFN_ContainerCreate)(uint32_t slot, uint8_t index, const char* name);
typedef uint32_t(SLOT_CALL* PFN_ContainerImportRsaPriKey)(uint32_t slot, uint8_t c, uint32_t spec,
                                                          const struct RsaKeyRecord* key);
typedef uint32_t(SLOT_CALL* PFN_ContainerImportRsaPubKey)(uint32_t slot, uint8_t c, uint32_t spec,
                                                          const struct RsaKeyRecord* key);
typedef uint32_t(SLOT_CALL* PFN_ContainerDelete)(uint32_t slot, uint8_t c, uint32_t what);
typedef uint32_t(SLOT_CALL* PFN_ContainerWriteCert)(uint32_t slot, uint8_t c, uint32_t spec, const uint8_t* cert,
                                                    uint32_t length);
typedef uint32_t(SLOT_CALL* PFN_ContainerGetInfo)(uint32_t slot, uint8_t c, struct ContainerInfo* out);
typedef uint32_t(SLOT_CALL* PFN_SlotSetLanguageType)(uint32_t slot);
typedef uint32_t(SLOT_CALL* PFN_SlotUIChangeUserPin)(uint32_t slot);
typedef uint32_t(SLOT_CALL* PFN_SlotUIVerifyUserPin)(uint32_t slot);
typedef uint32_t(SLOT_CALL* PFN_SlotUIGetConfirmPin)(uint8_t* pin, uint32_t* length);
typedef uint32_t(SLOT_CALL* PFN_SlotUIGetInputPin)(uint8_t* pin, uint32_t* length);
typedef uint32_t(SLOT_CALL* PFN_SlotUINotSupported)(uint32_t slot);
typedef uint32_t(SLOT_CALL* PFN_SlotGetCharsetList)(uint32_t slot, char* out, uint32_t size);
typedef uint32_t(SLOT_CALL* PFN_SlotGetLanguageList)(uint32_t slot, char* out, uint32_t size);
typedef uint32_t(SLOT_CALL* PFN_ContainerGenAsymKeyPair)(uint32_t slot, uint8_t c, uint32_t bits, uint32_t alg_id);
typedef uint32_t(SLOT_CALL* PFN_ContainerAsymSign)(uint32_t slot, uint8_t c, uint32_t spec, int8_t mode,
                                                   uint8_t card_hash_id, const uint8_t* hash, uint32_t length,
                                                   uint8_t* out, uint32_t* out_len);
typedef uint32_t(SLOT_CALL* PFN_ContainerAsymVerify)(uint32_t slot, uint8_t c, uint32_t spec, const uint8_t* data,
                                                     uint32_t length, const uint8_t* sig, uint32_t sig_len);
typedef uint32_t(SLOT_CALL* PFN_SlotDisconnect)(int32_t slot);
typedef uint32_t(SLOT_CALL* PFN_ContainerAsymPubEncrypt)(uint32_t slot, uint8_t c, uint32_t spec, const uint8_t* in,
                                                         uint32_t length, uint8_t* out, uint32_t* out_len);
typedef uint32_t(SLOT_CALL* PFN_ContainerAsymPriDecrypt)(uint32_t slot, uint8_t c, uint32_t spec, const uint8_t* in,
                                                         uint32_t length, uint8_t* out, uint32_t* out_len);
typedef uint32_t(SLOT_CALL* PFN_ContainerAsymPubEncryptEx)(uint32_t slot, uint8_t c, uint32_t spec, uint32_t mode,
                                                           const uint8_t* param, const uint8_t* in, uint32_t length,
                                                           uint8_t* out, uint32_t* out_len);
typedef uint32_t(SLOT_CALL* PFN_ContainerAsymPriDecryptEx)(uint32_t slot, uint8_t c, uint32_t spec, uint32_t mode,
                                                           const uint8_t* param, const uint8_t* in, uint32_t length,
                                                           uint8_t* out, uint32_t* out_len);
typedef uint32_t(SLOT_CALL* PFN_SlotTransmit)(uint32_t slot, const uint8_t* command, uint32_t length,
                                              uint8_t* response, uint32_t* response_len, uint32_t secure);
typedef uint32_t(SLOT_CALL* PFN_SlotGetTimeoutSetting)(uint32_t slot, uint8_t* code);
typedef uint32_t(SLOT_CALL* PFN_SlotSetTimeoutSetting)(uint32_t slot, uint8_t code);
typedef uint32_t(SLOT_CALL* PFN_SlotGetUserPinChangeState)(uint32_t slot, uint8_t* state);
typedef uint32_t(SLOT_CALL* PFN_SlotGetPinRetryCount)(uint32_t slot, uint8_t* left, uint8_t* maximum);
typedef uint32_t(SLOT_CALL* PFN_ContainerReadBlob)(uint32_t slot, uint8_t c, uint32_t spec, uint8_t* out,
                                                   uint32_t* length);
typedef PFN_ContainerReadBlob PFN_ContainerReadPubKeyBlob;
typedef PFN_ContainerReadBlob PFN_ContainerReadPriKeyBlob;
typedef PFN_ContainerReadBlob PFN_ContainerReadCertBlob;
typedef uint32_t(SLOT_CALL* PFN_ContainerImportKeyBlob)(uint32_t slot, uint8_t c, uint32_t spec,
                                                        const struct RsaKeyRecord* key, const uint8_t* blob,
                                                        uint32_t length);
typedef PFN_ContainerImportKeyBlob PFN_ContainerImportPubKeyBlob;
typedef PFN_ContainerImportKeyBlob PFN_ContainerImportPriKeyBlob;
typedef uint32_t(SLOT_CALL* PFN_ContainerWriteCertBlob)(uint32_t slot, uint8_t c, uint32_t spec, const uint8_t* cert,
                                                        uint32_t cert_len, const uint8_t* blob, uint32_t length);
typedef uint32_t(SLOT_CALL* PFN_ContainerGenKeyPairWithBlobs)(uint32_t slot, uint8_t c, uint32_t bits, uint32_t spec,
                                                              const uint8_t* blob_a, uint32_t len_a,
                                                              const uint8_t* blob_b, uint32_t len_b);
typedef uint32_t(SLOT_CALL* PFN_ContainerDeleteBlob)(uint32_t slot, uint8_t c, uint32_t spec, uint32_t what);
typedef uint32_t(SLOT_CALL* PFN_SymKeyInit)(uint32_t slot, int32_t card_key_id, struct SymKeyContext* ctx,
                                            uint32_t ignored, uint32_t alg_id, uint32_t mode, uint32_t block_size,
                                            const uint8_t* key, uint32_t key_len, uint32_t padding);
typedef uint32_t(SLOT_CALL* PFN_SymKeySetMode)(struct SymKeyContext* ctx, uint32_t mode);
typedef uint32_t(SLOT_CALL* PFN_SymKeySetIv)(struct SymKeyContext* ctx, const uint8_t* iv, uint32_t length);
typedef uint32_t(SLOT_CALL* PFN_SymKeyUpdate)(struct SymKeyContext* ctx, const uint8_t* in, uint32_t length,
                                              uint8_t* out, uint32_t* out_len);
typedef PFN_SymKeyUpdate PFN_SymKeyEncryptUpdate;
typedef PFN_SymKeyUpdate PFN_SymKeyDecryptUpdate;
typedef uint32_t(SLOT_CALL* PFN_SymKeyFinal)(struct SymKeyContext* ctx, uint8_t* out, uint32_t* out_len);
typedef PFN_SymKeyFinal PFN_SymKeyEncryptFinal;
typedef PFN_SymKeyFinal PFN_SymKeyDecryptFinal;
typedef uint32_t(SLOT_CALL* PFN_DataObjectList)(uint32_t slot, uint32_t* ids, uint32_t* count);
typedef uint32_t(SLOT_CALL* PFN_DataObjectFindFree)(uint32_t slot, uint32_t* id);
typedef uint32_t(SLOT_CALL* PFN_DataObjectIsUsed)(uint32_t slot, int32_t id);
typedef uint32_t(SLOT_CALL* PFN_DataObjectRead)(uint32_t slot, int32_t id, uint8_t* out, uint32_t* length);
typedef uint32_t(SLOT_CALL* PFN_DataObjectWrite)(uint32_t slot, uint32_t id, uint32_t ignored1, uint32_t ignored2,
                                                 uint32_t ignored3, const uint8_t* data, uint32_t length);
typedef uint32_t(SLOT_CALL* PFN_DataObjectDelete)(uint32_t slot, uint32_t id);
typedef uint32_t(SLOT_CALL* PFN_ExtObjectList)(uint32_t slot, uint32_t kinds, uint32_t* ids, uint32_t* count);
typedef uint32_t(SLOT_CALL* PFN_ExtObjectFindFree)(uint32_t slot, uint32_t kinds, uint32_t* id);
typedef uint32_t(SLOT_CALL* PFN_ExtObjectIsUsed)(uint32_t slot, uint32_t id);
typedef uint32_t(SLOT_CALL* PFN_ExtObjectRead)(uint32_t slot, uint32_t id, uint8_t* out, uint32_t* length);
typedef uint32_t(SLOT_CALL* PFN_ExtObjectWrite)(uint32_t slot, uint16_t id, const uint8_t* data, uint32_t length);
typedef uint32_t(SLOT_CALL* PFN_ExtObjectDelete)(uint32_t slot, int16_t id);
typedef uint32_t(SLOT_CALL* PFN_SlotGenRand)(uint32_t slot, uint8_t* out, uint32_t length);
typedef uint32_t(SLOT_CALL* PFN_SlotSignHash)(uint32_t slot, uint8_t c, int32_t spec, uint8_t card_hash_id,
                                              const uint8_t* hash, int32_t length, uint32_t flag, uint8_t* sig,
                                              uint32_t* sig_len);
typedef uint32_t(SLOT_CALL* PFN_SlotGetSignature)(uint32_t slot, uint8_t c, int32_t spec, uint8_t* sig,
                                                  uint32_t* length);
typedef uint32_t(SLOT_CALL* PFN_SlotSignControl)(uint32_t slot, uint8_t p2);
typedef uint32_t(SLOT_CALL* PFN_SlotSignHashExEntry)(uint32_t slot, uint8_t c, uint32_t spec, uint32_t hash_alg_id,
                                                     const uint8_t* data, uint32_t length, uint8_t* sig,
                                                     uint32_t* sig_len);

/* The table. version: in, the highest version the caller understands (a
 * value whose top four bits are all set counts as 1); out, always 4.
 * Entries 39-40 are written for version 2 and up, 41-43 and 45-48 for
 * version 3 and up; entries a caller's version does not receive keep what
 * the caller left in them. */
typedef struct SlotFunctionList {
    uint32_t version;
    uint32_t reserved; /* alignment, explicit so that x86 and x64 agree */
    PFN_SlotList SlotList;                                   /* 0 */
    PFN_SlotConnect SlotConnect;                             /* 1 */
    PFN_SlotGetInfo SlotGetInfo;                             /* 2 */
    PFN_SlotInitToken SlotInitToken;                         /* 3 */
    PFN_SlotLock SlotLock;                                   /* 4 */
    PFN_SlotUnlock SlotUnlock;                               /* 5 */
    PFN_SlotChangePin SlotChangePin;                         /* 6 */
    PFN_SlotGetCharsetListUnsized SlotGetCharsetListUnsized; /* 7 */
    PFN_SlotGetCurrentCharset SlotGetCurrentCharset;         /* 8 */
    PFN_SlotSetCharset SlotSetCharset;                       /* 9 */
    PFN_SlotGetLanguageListUnsized SlotGetLanguageListUnsized; /* 10 */
    PFN_SlotSetLanguage SlotSetLanguage;                     /* 11 */
    PFN_SlotSetSharedText SlotSetSharedText;                 /* 12 */
    PFN_SlotClearCachedPin SlotClearCachedPin;               /* 13 */
    PFN_SlotSetCustomData SlotSetCustomData;                 /* 14 */
    PFN_SlotGetTokenInfo SlotGetTokenInfo;                   /* 15 */
    PFN_ContainerEnum ContainerEnum;                         /* 16 */
    PFN_ContainerReadPubKey ContainerReadPubKey;             /* 17 */
    PFN_ContainerExportPubKey ContainerExportPubKey;         /* 18 */
    PFN_ContainerReadCert ContainerReadCert;                 /* 19 */
    PFN_SlotWaitEvent SlotWaitEvent;                         /* 20 */
    PFN_SlotSetLabel SlotSetLabel;                           /* 21 */
    PFN_SlotGetCachedPin SlotGetCachedPin;                   /* 22 */
    PFN_SlotNotSupported SlotNotSupported;                   /* 23 */
    PFN_SlotVerifyPin SlotVerifyPin;                         /* 24 */
    PFN_ContainerFind ContainerFind;                         /* 25 */
    PFN_ContainerFindFree ContainerFindFree;                 /* 26 */
    PFN_ContainerCreate ContainerCreate;                     /* 27 */
    PFN_ContainerImportRsaPriKey ContainerImportRsaPriKey;   /* 28 */
    PFN_ContainerImportRsaPubKey ContainerImportRsaPubKey;   /* 29 */
    PFN_ContainerDelete ContainerDelete;                     /* 30 */
    PFN_ContainerWriteCert ContainerWriteCert;               /* 31 */
    PFN_ContainerGetInfo ContainerGetInfo;                   /* 32 */
    PFN_SlotSetLanguageType SlotSetLanguageType;             /* 33 */
    PFN_SlotUIChangeUserPin SlotUIChangeUserPin;             /* 34 */
    PFN_SlotUIVerifyUserPin SlotUIVerifyUserPin;             /* 35 */
    PFN_SlotUIGetConfirmPin SlotUIGetConfirmPin;             /* 36 */
    PFN_SlotUIGetInputPin SlotUIGetInputPin;                 /* 37 */
    PFN_SlotUINotSupported SlotUINotSupported;               /* 38 */
    PFN_SlotGetCharsetList SlotGetCharsetList;               /* 39 */
    PFN_SlotGetLanguageList SlotGetLanguageList;             /* 40 */
    PFN_ContainerGenAsymKeyPair ContainerGenAsymKeyPair;     /* 41 */
    PFN_ContainerAsymSign ContainerAsymSign;                 /* 42 */
    PFN_ContainerAsymVerify ContainerAsymVerify;             /* 43 */
    PFN_SlotDisconnect SlotDisconnect;                       /* 44 */
    PFN_ContainerAsymPubEncrypt ContainerAsymPubEncrypt;     /* 45 */
    PFN_ContainerAsymPriDecrypt ContainerAsymPriDecrypt;     /* 46 */
    PFN_ContainerAsymPubEncryptEx ContainerAsymPubEncryptEx; /* 47 */
    PFN_ContainerAsymPriDecryptEx ContainerAsymPriDecryptEx; /* 48 */
    PFN_SlotTransmit SlotTransmit;                           /* 49 */
    PFN_SlotGetTimeoutSetting SlotGetTimeoutSetting;         /* 50 */
    PFN_SlotSetTimeoutSetting SlotSetTimeoutSetting;         /* 51 */
    PFN_SlotGetUserPinChangeState SlotGetUserPinChangeState; /* 52 */
    PFN_SlotGetPinRetryCount SlotGetPinRetryCount;           /* 53 */
    PFN_ContainerReadPubKeyBlob ContainerReadPubKeyBlob;     /* 54 */
    PFN_ContainerImportPubKeyBlob ContainerImportPubKeyBlob; /* 55 */
    PFN_ContainerReadPriKeyBlob ContainerReadPriKeyBlob;     /* 56 */
    PFN_ContainerImportPriKeyBlob ContainerImportPriKeyBlob; /* 57 */
    PFN_ContainerReadCertBlob ContainerReadCertBlob;         /* 58 */
    PFN_ContainerWriteCertBlob ContainerWriteCertBlob;       /* 59 */
    PFN_ContainerGenKeyPairWithBlobs ContainerGenKeyPairWithBlobs; /* 60 */
    PFN_ContainerDeleteBlob ContainerDeleteBlob;             /* 61 */
    PFN_SymKeyInit SymKeyInit;                               /* 62 */
    PFN_SymKeySetMode SymKeySetMode;                         /* 63 */
    PFN_SymKeySetIv SymKeySetIv;                             /* 64 */
    PFN_SymKeyEncryptUpdate SymKeyEncryptUpdate;             /* 65 */
    PFN_SymKeyEncryptFinal SymKeyEncryptFinal;               /* 66 */
    PFN_SymKeyDecryptUpdate SymKeyDecryptUpdate;             /* 67 */
    PFN_SymKeyDecryptFinal SymKeyDecryptFinal;               /* 68 */
    PFN_DataObjectList DataObjectList;                       /* 69 */
    PFN_DataObjectFindFree DataObjectFindFree;               /* 70 */
    PFN_DataObjectIsUsed DataObjectIsUsed;                   /* 71 */
    PFN_DataObjectRead DataObjectRead;                       /* 72 */
    PFN_DataObjectWrite DataObjectWrite;                     /* 73 */
    PFN_DataObjectDelete DataObjectDelete;                   /* 74 */
    PFN_ExtObjectList ExtObjectList;                         /* 75 */
    PFN_ExtObjectFindFree ExtObjectFindFree;                 /* 76 */
    PFN_ExtObjectIsUsed ExtObjectIsUsed;                     /* 77 */
    PFN_ExtObjectRead ExtObjectRead;                         /* 78 */
    PFN_ExtObjectWrite ExtObjectWrite;                       /* 79 */
    PFN_ExtObjectDelete ExtObjectDelete;                     /* 80 */
    PFN_SlotGenRand SlotGenRand;                             /* 81 */
    PFN_SlotSignHash SlotSignHash;                           /* 82 */
    PFN_SlotGetSignature SlotGetSignature;                   /* 83 */
    PFN_SlotSignControl SlotSignControl;                     /* 84 */
    PFN_SlotSignHashExEntry SlotSignHashExEntry;             /* 85 */
} SlotFunctionList;

SLOT_API_ASSERT(offsetof(SlotFunctionList, SlotList) == 8, "table layout");
SLOT_API_ASSERT(offsetof(SlotFunctionList, SlotSignHashExEntry) == 8 + 85 * sizeof(void*), "table layout");
SLOT_API_ASSERT(sizeof(SlotFunctionList) == (sizeof(void*) == 8 ? 696 : 352), "table layout");

typedef uint32_t(SLOT_CALL* PFN_GetSlotFunctionList)(SlotFunctionList* table);
typedef uint32_t(SLOT_CALL* PFN_ReleaseSlotFunctionList)(void);

/* Fills the caller's table (see above). Null -> 4; else 0.
 * A program that also declares the V2.0 library's export of the same name
 * (tools/common/dvcsp_api.h) defines SLOT_API_NO_TABLE_EXPORT and reaches
 * this one through GetProcAddress and PFN_GetSlotFunctionList. */
#ifndef SLOT_API_NO_TABLE_EXPORT
uint32_t SLOT_CALL GetSlotFunctionList(SlotFunctionList* table);
#endif

/* The other export of the provider library beside GetSlotFunctionList: the
 * calling program is done with the table for now. Always 0.
 *
 * The table's first SlotList starts the library's device notification
 * thread. That thread holds its own reference on the library, so a
 * FreeLibrary alone does not unload it: the library stays loaded and the
 * thread runs until the process ends. A program that means to unload
 * the library calls ReleaseSlotFunctionList (outside its DllMain) before
 * its FreeLibrary; the thread then ends and that FreeLibrary unloads the
 * library. The test clients do so, bound by name like GetSlotFunctionList;
 * the token manager, the registrar, the certificate control and the key
 * enumeration API never call it: they keep the library, and its thread,
 * loaded until their process ends.
 *
 * Only the table's own share is given up: while the provider in the same
 * process still holds a context, its device thread stays. The table stays
 * valid: its next SlotList starts the thread again (and wants another
 * release). */
uint32_t SLOT_CALL ReleaseSlotFunctionList(void);

#ifdef __cplusplus
}
#endif

#endif
