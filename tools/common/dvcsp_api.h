/* The V2.0 keys' provider library (DVCSP_rvlt.dll, DVCSP_rvlt_64.dll) as
 * the tools bind it: the exported GetSlotFunctionList, the table it fills
 * and the records that cross it. This header is the one description both
 * sides share: the tools take the export at run time (dvcsp_client.h), and
 * the test stand-in implements it. Plain C: programs of either bitness and
 * language include it.
 *
 * GetSlotFunctionList and every entry use __cdecl (the caller pops the
 * arguments); narrow arguments travel in full u32 stack slots. Every entry
 * returns 0 on success, else one of the DVCSP_RC_ codes below or a PIN
 * status (entry 6). The library's CryptoAPI face ("Dalvern CSP for RVLT
 * v2.0", PROV_RSA_FULL) is reached through advapi32 only. */
#ifndef TOOLS_COMMON_DVCSP_API_H
#define TOOLS_COMMON_DVCSP_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define DVCSP_API_ASSERT(c, m) static_assert(c, m)
#else
#define DVCSP_API_ASSERT(c, m) _Static_assert(c, m)
#endif

#if defined(_WIN32)
#define DVCSP_CALL __cdecl
#else
#define DVCSP_CALL
#endif

#define DVCSP_PROVIDER_NAME "Dalvern CSP for RVLT v2.0"
#if defined(_WIN64)
#define DVCSP_LIBRARY_NAME "DVCSP_rvlt_64.dll"
#else
#define DVCSP_LIBRARY_NAME "DVCSP_rvlt.dll"
#endif

/* ---- Result codes ---- */
#define DVCSP_RC_OK 0u
#define DVCSP_RC_BUFFER_TOO_SMALL 0x80616700u /* the needed count or length is written back */
#define DVCSP_RC_PIN_WRONG_BASE 0x806163C0u   /* | tries left (0 = none left) */
#define DVCSP_RC_PIN_BLOCKED 0x80616983u
#define DVCSP_RC_NOT_HELD 0x80616985u         /* unlock of a lock the thread does not hold */
#define DVCSP_RC_BAD_ARGUMENT 0x80616A86u     /* null pointer, mode, key spec, listener, PIN length */
#define DVCSP_RC_NOT_FOUND 0x80616A82u        /* empty container position, pair without certificate */
#define DVCSP_RC_NOT_SUPPORTED 0x80616D00u    /* every entry the library does not offer */
#define DVCSP_RC_BAD_SLOT 0x80616F02u         /* slot id outside 1..DVCSP_SLOT_COUNT */
#define DVCSP_RC_NO_KEY 0x80616F00u           /* the slot holds no key */

/* ---- The table ---- */
#define DVCSP_SLOT_COUNT 8u        /* device slots, ids 1..8 */
#define DVCSP_CONTAINER_COUNT 8u   /* container positions per key, indexes 0..7 */
#define DVCSP_TABLE_ENTRIES 32u    /* the entries the callers keep (every one they call is below 26) */
#define DVCSP_TABLE_ROOM 128u      /* the entries of room the callers hand the export */
#define DVCSP_CONNECT_MODE 2u      /* entry 1's mode */
#define DVCSP_CHANGE_PIN_TAIL 6u   /* entry 6's last argument */
#define DVCSP_PIN_USER 1u
#define DVCSP_MAX_PIN 32u
#define DVCSP_LISTENERS 4u         /* entry 13's listener numbers 0..3 */
#define DVCSP_NAME_BUFFER 64u      /* entry 25 writes at most this many bytes */

/* The key's token record (entry 8). Only these offsets are known; its
 * size is the library's (the II library's record with the same offsets is
 * 120 bytes), so the callers hand it DVCSP_TOKEN_RECORD_ROOM zeroed bytes.
 * The two texts run up to the next field: NUL-terminated when shorter. */
#define DVCSP_TOKEN_RECORD_ROOM 512u
#define DVCSP_TOKEN_LABEL_AT 3u      /* label text, bytes 3..46 */
#define DVCSP_TOKEN_LABEL_BYTES 44u
#define DVCSP_TOKEN_SERIAL_AT 47u    /* serial text, bytes 47..83 */
#define DVCSP_TOKEN_SERIAL_BYTES 37u
#define DVCSP_TOKEN_FLAGS_AT 84u     /* u32 DVCSP_TOKEN_* */
DVCSP_API_ASSERT(DVCSP_TOKEN_LABEL_AT + DVCSP_TOKEN_LABEL_BYTES == DVCSP_TOKEN_SERIAL_AT, "token record fields");
DVCSP_API_ASSERT(DVCSP_TOKEN_SERIAL_AT + DVCSP_TOKEN_SERIAL_BYTES == DVCSP_TOKEN_FLAGS_AT, "token record fields");

/* Token flags of the token record. */
#define DVCSP_TOKEN_INITIALIZED 0x400u
#define DVCSP_TOKEN_PIN_TO_BE_CHANGED 0x80000u

#pragma pack(push, 1)
/* One device slot (entry 2, and each record of entry 13). */
typedef struct DvcspSlotInfo {
    uint32_t slot_id;        /* 1..8 */
    char description[34];    /* "DVCSP reader <id>", NUL-terminated */
    uint8_t present;         /* 1 while a key is plugged */
    uint8_t reserved39;
    uint32_t changes;        /* + 1 at every change of the slot or its key */
    uint8_t reserved44[12];
} DvcspSlotInfo;

/* One container position (entry 9). A position without a container has an
 * empty name and no flags. */
typedef struct DvcspContainerInfo {
    char name[64];           /* NUL-terminated, at most 63 characters */
    uint8_t reserved64;      /* the library's own: not the position; the tools never read it */
    uint8_t reserved65;
    uint8_t exch_cert;       /* 1: the exchange pair (key spec 1) has a certificate */
    uint8_t reserved67;
    uint32_t exch_cert_len;
    uint8_t reserved72[18];
    uint8_t sig_cert;        /* 1: the signature pair (key spec 2) has a certificate */
    uint8_t reserved91;
    uint32_t sig_cert_len;
    uint8_t reserved96[16];
} DvcspContainerInfo;
#pragma pack(pop)

DVCSP_API_ASSERT(sizeof(DvcspSlotInfo) == 56, "DvcspSlotInfo layout");
DVCSP_API_ASSERT(offsetof(DvcspSlotInfo, present) == 38, "DvcspSlotInfo layout");
DVCSP_API_ASSERT(offsetof(DvcspSlotInfo, changes) == 40, "DvcspSlotInfo layout");
DVCSP_API_ASSERT(sizeof(DvcspContainerInfo) == 112, "DvcspContainerInfo layout");
DVCSP_API_ASSERT(offsetof(DvcspContainerInfo, exch_cert) == 66, "DvcspContainerInfo layout");
DVCSP_API_ASSERT(offsetof(DvcspContainerInfo, exch_cert_len) == 68, "DvcspContainerInfo layout");
DVCSP_API_ASSERT(offsetof(DvcspContainerInfo, sig_cert) == 90, "DvcspContainerInfo layout");
DVCSP_API_ASSERT(offsetof(DvcspContainerInfo, sig_cert_len) == 92, "DvcspContainerInfo layout");

/* ---- The entries (0-based). Slot ids are 1..8: 0 and above 8 give
 * DVCSP_RC_BAD_SLOT before anything else; a slot without a key gives
 * DVCSP_RC_NO_KEY where a key is needed. ---- */

/* 0: ids of the slots that hold a key, in slot order. *count is read on
 * entry (the room in ids) and written with the number of ids; a null ids
 * only writes the number; room below the number gives
 * DVCSP_RC_BUFFER_TOO_SMALL. */
typedef uint32_t(DVCSP_CALL* DvcspSlotListFn)(uint32_t* ids, uint32_t* count);
/* 1: opens the slot's key; mode must be DVCSP_CONNECT_MODE. */
typedef uint32_t(DVCSP_CALL* DvcspConnectFn)(uint32_t slot, uint32_t mode);
/* 2: the slot's record, whether or not a key is plugged. */
typedef uint32_t(DVCSP_CALL* DvcspGetSlotInfoFn)(uint32_t slot, DvcspSlotInfo* info);
/* 4 / 5: take and release the library's machine-wide device lock
 * (recursive for the thread that holds it); the argument must be 0. */
typedef uint32_t(DVCSP_CALL* DvcspLockFn)(uint32_t zero);
/* 6: changes the user PIN: kind DVCSP_PIN_USER, lengths 1..32, tail
 * DVCSP_CHANGE_PIN_TAIL. A wrong old PIN gives DVCSP_RC_PIN_WRONG_BASE |
 * tries left; a PIN with no tries left DVCSP_RC_PIN_BLOCKED. Success
 * clears DVCSP_TOKEN_PIN_TO_BE_CHANGED. */
typedef uint32_t(DVCSP_CALL* DvcspChangePinFn)(uint32_t slot, uint32_t kind, const uint8_t* old_pin, uint32_t old_len,
                                               const uint8_t* new_pin, uint32_t new_len, uint32_t tail);
/* 8: the key's token record into record (DVCSP_TOKEN_* above). */
typedef uint32_t(DVCSP_CALL* DvcspGetTokenInfoFn)(uint32_t slot, uint8_t* record);
/* 9: the container records in position order: a record's place in the
 * array is the container index of entries 12 and 25 (byte 64 is not). The
 * count rule of entry 0. */
typedef uint32_t(DVCSP_CALL* DvcspEnumContainersFn)(uint32_t slot, DvcspContainerInfo* records, uint32_t* count);
/* 12: the DER certificate of a container's pair (key spec 1 exchange, 2
 * signature) at container index (its position). A null buffer writes the
 * length only, where the library answers such a query at all (the token
 * manager never asks it); a shorter *length gives DVCSP_RC_BUFFER_TOO_SMALL
 * and the length; an index above 7, an empty position or a pair without
 * certificate DVCSP_RC_NOT_FOUND. */
typedef uint32_t(DVCSP_CALL* DvcspReadCertFn)(uint32_t slot, uint32_t index, uint32_t key_spec, uint8_t* buffer,
                                              uint32_t* length);
/* 13: the slot event. *changed = 0; when this listener of this process has
 * not seen the latest change of some slot: *changed = 1, the records of
 * every device slot in slot order, *count = DVCSP_SLOT_COUNT. *count is read
 * on entry; room for fewer records gives DVCSP_RC_BUFFER_TOO_SMALL and
 * leaves the change pending. block 0 returns at once; block 1 waits for a
 * change (the library polls the store; it starts no thread). */
typedef uint32_t(DVCSP_CALL* DvcspWaitSlotEventFn)(uint32_t block, uint32_t listener, uint8_t* changed,
                                                   DvcspSlotInfo* records, uint32_t* count);
/* 25: the container name of a position into a DVCSP_NAME_BUFFER-byte
 * buffer; an empty position gives DVCSP_RC_NOT_FOUND. */
typedef uint32_t(DVCSP_CALL* DvcspContainerNameFn)(uint32_t slot, uint32_t index, char* name);
/* Every other entry. */
typedef uint32_t(DVCSP_CALL* DvcspUnsupportedFn)(void);

typedef struct DvcspFunctionList {
    uint32_t version; /* the callers write 0; the library writes 0 back */
    DvcspSlotListFn SlotList;                 /* 0 */
    DvcspConnectFn Connect;                   /* 1 */
    DvcspGetSlotInfoFn GetSlotInfo;           /* 2 */
    DvcspUnsupportedFn Entry3;
    DvcspLockFn Lock;                         /* 4 */
    DvcspLockFn Unlock;                       /* 5 */
    DvcspChangePinFn ChangePin;               /* 6 */
    DvcspUnsupportedFn Entry7;
    DvcspGetTokenInfoFn GetTokenInfo;         /* 8 */
    DvcspEnumContainersFn EnumContainers;     /* 9 */
    DvcspUnsupportedFn Entry10;
    DvcspUnsupportedFn Entry11;
    DvcspReadCertFn ReadCert;                 /* 12 */
    DvcspWaitSlotEventFn WaitSlotEvent;       /* 13 */
    DvcspUnsupportedFn Entry14to24[11];
    DvcspContainerNameFn ContainerName;       /* 25 */
    DvcspUnsupportedFn Entry26to31[6];
} DvcspFunctionList;

#if defined(_WIN64) || defined(__LP64__)
DVCSP_API_ASSERT(sizeof(DvcspFunctionList) == 8 + 8 * DVCSP_TABLE_ENTRIES, "DvcspFunctionList layout");
DVCSP_API_ASSERT(offsetof(DvcspFunctionList, SlotList) == 8, "DvcspFunctionList layout");
DVCSP_API_ASSERT(offsetof(DvcspFunctionList, ReadCert) == 8 + 8 * 12, "DvcspFunctionList layout");
DVCSP_API_ASSERT(offsetof(DvcspFunctionList, ContainerName) == 8 + 8 * 25, "DvcspFunctionList layout");
#else
DVCSP_API_ASSERT(sizeof(DvcspFunctionList) == 4 + 4 * DVCSP_TABLE_ENTRIES, "DvcspFunctionList layout");
DVCSP_API_ASSERT(offsetof(DvcspFunctionList, SlotList) == 4, "DvcspFunctionList layout");
DVCSP_API_ASSERT(offsetof(DvcspFunctionList, ReadCert) == 4 + 4 * 12, "DvcspFunctionList layout");
DVCSP_API_ASSERT(offsetof(DvcspFunctionList, ContainerName) == 4 + 4 * 25, "DvcspFunctionList layout");
#endif

/* What the export fills: a u32 version, then as many entries as the
 * library has. Nothing gives their number (the II library's table of the
 * same shape has 86), so the callers hand it DVCSP_TABLE_ROOM entries,
 * zeroed, and copy the DvcspFunctionList they keep out of its start. */
typedef uint32_t(DVCSP_CALL* DvcspEntryFn)(void);
typedef struct DvcspFunctionBlock {
    uint32_t version;
    DvcspEntryFn entries[DVCSP_TABLE_ROOM];
} DvcspFunctionBlock;

#if defined(_WIN64) || defined(__LP64__)
DVCSP_API_ASSERT(sizeof(DvcspFunctionBlock) == 8 + 8 * DVCSP_TABLE_ROOM, "DvcspFunctionBlock layout");
#else
DVCSP_API_ASSERT(sizeof(DvcspFunctionBlock) == 4 + 4 * DVCSP_TABLE_ROOM, "DvcspFunctionBlock layout");
#endif
DVCSP_API_ASSERT(offsetof(DvcspFunctionBlock, entries) == offsetof(DvcspFunctionList, SlotList),
                 "DvcspFunctionList starts the block");
DVCSP_API_ASSERT(sizeof(DvcspFunctionList) <= sizeof(DvcspFunctionBlock), "DvcspFunctionList fits the block");

/* Fills the library's entries; 0, or DVCSP_RC_BAD_ARGUMENT for a null
 * block. Taken by GetProcAddress: the II library exports a function of the
 * same name. */
typedef uint32_t(DVCSP_CALL* DvcspGetFunctionListFn)(DvcspFunctionBlock* block);
uint32_t DVCSP_CALL GetSlotFunctionList(DvcspFunctionBlock* block);

#ifdef __cplusplus
}
#endif

#endif /* TOOLS_COMMON_DVCSP_API_H */
