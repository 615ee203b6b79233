// The per-token shared cache of the older tokens: one 69,357-byte block per
// token serial, shared by every process of the user, with the directory
// header and entries, the free space and the contents of public object
// files. It holds no PIN and no private object: the byte that once held the
// cached PIN's length only says that a user login was seen. A token whose
// block cannot be opened (one of that name made by another user, whose DACL
// keeps this process out, or a serial that cannot name a kernel object) is
// not left without a cache, as the object layer reads its directory only
// from there: the token library binds it to a block of this process.
//
// The allocator and accessors work on the block's bytes (TokenCache*
// functions, pure code); the Windows binding names, secures, maps and locks
// the block (OpenTokenSharedCache and the functions after it).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
    kCacheDirLoaded = 0,       // u32
    kCachePkcsDir = 4,         // u32
    kCacheFreeSpace = 8,       // u32
    kCacheLoginSeen = 12,      // u8; bytes 13-28 stay zero
    kCacheBlockMap = 29,       // 16 bytes, bit i = data block i in use
    kCacheHeader = 45,         // 64 bytes
    kCacheEntries = 109,       // 64 x 18
    kCacheRecords = 1261,      // 128 x 20: u16 id, u16 length, 16-byte block map
    kCacheData = 3821,         // 128 x 512
    kCacheSize = 69357,
    kCacheEntryCount = 64,
    kCacheEntrySize = 18,
    kCacheHeaderSize = 64,
    kCacheRecordCount = 128,
    kCacheRecordSize = 20,
    kCacheBlockCount = 128,
    kCacheBlockSize = 512,
};

enum : uint32_t {
    kCacheOpenFailed = 0x80600D01u,
    kCacheBadArgument = 0x80600D02u,
    kCacheUnlockFailed = 0x80600D13u,
    kCacheLockFailed = 0x80600D22u,
    kCacheUnbound = 0x80600D29u,
    kCacheNoValue = 0x80600D2Au,
    kCacheEntryFree = 0x80600D2Bu,
    kCacheFull = 0x80600D2Cu,
};

// ---- On the block's bytes (the caller holds the cache mutex) ----

// Stores length bytes under id in the lowest free blocks (a first all-zero
// record). Length 0 or id 0 stores nothing. kCacheFull when no record or
// too few blocks are free; kCacheBadArgument for a length over 65,535.
uint32_t TokenCacheStore(uint8_t* block, uint16_t id, const uint8_t* data, uint32_t length);
// The value of the first record with the id. *length in: the room of
// buffer; out: the value's length. kCacheNoValue when none; kCacheBadArgument
// when the record is inconsistent (length beyond its blocks, blocks in use
// by none) or longer than the room (the length is returned then).
uint32_t TokenCacheRead(const uint8_t* block, uint16_t id, uint8_t* buffer, uint32_t* length);
uint32_t TokenCacheDrop(uint8_t* block, uint16_t id);
// Directory entry i (< 64); get gives kCacheEntryFree for an entry that is
// all 0 or all 0xFF.
uint32_t TokenCacheGetEntry(const uint8_t* block, uint32_t index, uint8_t entry[18]);
uint32_t TokenCachePutEntry(uint8_t* block, uint32_t index, const uint8_t entry[18]);
uint32_t TokenCacheGetWord(const uint8_t* block, uint32_t offset, uint32_t* value);
uint32_t TokenCacheSetWord(uint8_t* block, uint32_t offset, uint32_t value);

#if defined(_WIN32)
#include <windows.h>

#include "legacy/pklib/auth_users.h"

// The binding of one token to its block.
struct TokenCacheBinding {
    uint8_t* view;
    HANDLE mutex;
    HANDLE mapping;
};

// Opens (or creates, zeroed) the block and mutex of the serial. The serial
// names kernel objects, so only [0-9A-Za-z_-] and at most 31 characters are
// taken; anything else, and any failure, gives kCacheOpenFailed and leaves
// the binding unbound (the caller then reads the token). New objects get a
// DACL for the creating user and SYSTEM and the low-integrity label.
uint32_t OpenTokenSharedCache(TokenCacheBinding* binding, const char* serial);
// Generic form: the size and the two names as given.
int OpenSharedCache(TokenCacheBinding* binding, uint32_t size, const char* mutexName, const char* mappingName);
void CloseSharedCache(TokenCacheBinding* binding);
// The names for a serial; 0 when the serial is refused. The first call
// opens the cache's private namespace (where the system has them).
int TokenCacheNames(const char* serial, char* mutexName, char* mappingName, size_t size);
// Closes that namespace and deletes its boundary; the next names open it
// again. The module calls it when it is unloaded.
void CloseTokenCacheNamespace();

// The cross-process mutex, re-entrant for its holder.
uint32_t LockTokenCache(TokenCacheBinding* binding);
uint32_t UnlockTokenCache(TokenCacheBinding* binding);
uint32_t ClearTokenCache(TokenCacheBinding* binding);

// Accessors: each takes the cache mutex around its access. kCacheBadArgument
// for a null binding or argument, kCacheUnbound when no block is bound.
uint32_t GetCacheWord(TokenCacheBinding* binding, uint32_t offset, uint32_t* value);
uint32_t SetCacheWord(TokenCacheBinding* binding, uint32_t offset, uint32_t value);
uint32_t GetLoginSeen(TokenCacheBinding* binding, uint8_t* seen);
uint32_t SetLoginSeen(TokenCacheBinding* binding, uint8_t seen);
uint32_t GetCachedHeader(TokenCacheBinding* binding, uint8_t header[64]);
uint32_t PutCachedHeader(TokenCacheBinding* binding, const uint8_t header[64]);
uint32_t GetCachedEntry(TokenCacheBinding* binding, uint32_t index, uint8_t entry[18]);
uint32_t PutCachedEntry(TokenCacheBinding* binding, uint32_t index, const uint8_t entry[18]);
uint32_t StoreCachedValue(TokenCacheBinding* binding, uint16_t id, const uint8_t* data, uint32_t length);
uint32_t ReadCachedValue(TokenCacheBinding* binding, uint16_t id, uint8_t* buffer, uint32_t* length);
uint32_t DropCachedValue(TokenCacheBinding* binding, uint16_t id);

// Object security for the provider side of the library.
// The low-integrity label ("S:(ML;;NW;;;LW)") on a kernel object; 1 or 0.
int SetLowIntegrityLabel(HANDLE object);
// InitAuthUsersSecurityDescriptor and FreeAuthUsersSecurityDescriptor
// (auth_users.h).
#endif

#if defined(_WIN32)
#include "legacy/services/token_api.h"

// Reads `length` bytes of file fileId of the selected application: from
// the cache when it holds a consistent value of that length, else from the
// token (select and read). What was read from the token is kept in the
// cache only for a public object (access byte a == 0); a private object's
// bytes never enter the shared block, and a value that cannot be stored
// (kCacheFull) is simply read from the token next time. An unbound cache
// reads the token every time. *fromCache (optional) tells where the bytes
// came from. Results: 0, a token API result, or kCacheBadArgument.
uint32_t ReadTokenFileCached(TokenCacheBinding* binding, TokenApiHandle device, uint16_t fileId, uint8_t accessA,
                             uint8_t* buffer, uint32_t length, int* fromCache);
#endif
