// The slot operations behind the slot function table that the provider
// also calls directly: information, PINs and the process-local PIN cache,
// personalisation, label, charset and language, time-out, raw commands,
// random numbers, signatures. Platform-neutral; SlotList, SlotLock,
// SlotUnlock and SlotWaitEvent are in slot_events_win.cpp's neighbour
// slot_ops_win.cpp. Slots 1..12, else 4 before the record is touched;
// callers hold the device lock (SlotLock) around each operation.
#ifndef II_SLOT_SLOT_OPS_H
#define II_SLOT_SLOT_OPS_H

#include <stdint.h>

#include "ii/slot/slot_api.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SLOT_PIN_CACHE_MAX = 32,
    SLOT_TRANSMIT_BUFFER = 4200,
    SLOT_SHARED_TEXT_CHARS = 510,
};

uint32_t SlotGetInfo(uint32_t slot, uint8_t* out);
uint32_t SlotGetTokenInfo(uint32_t slot, TokenInfo* out);
// Personalisation with a TokenInitBlock (first u32 must be 0, else 26); on
// success the cached PIN is forgotten and the PIN counter bumped.
uint32_t SlotInitToken(uint32_t slot, uint32_t* init_block);
uint32_t SlotVerifyPin(uint32_t slot, uint32_t kind, const uint8_t* pin, uint32_t length);
uint32_t SlotChangePin(uint32_t slot, int32_t kind, const uint8_t* old_pin, uint32_t old_len, const uint8_t* new_pin,
                       uint32_t new_len);
// *length is pin's capacity on entry. Null pin: 0 and the length when a
// valid PIN is cached, without handing it out. 262 when none is cached (or
// the PIN counter moved, or caching is not permitted for the token).
uint32_t SlotGetCachedPin(uint32_t slot, uint8_t* pin, uint32_t* length);
uint32_t SlotClearCachedPin(uint32_t slot);
uint32_t SlotSetLabel(uint32_t slot, const uint8_t* label, uint32_t length);
uint32_t SlotGetCurrentCharset(uint32_t slot, uint8_t* charset, uint8_t* language);
// The card's charset (language) list as names joined by "||": one name per
// byte of the card's answer that is 0, 1 or 2 (a repeated byte is named
// again), cut at size bytes with a NUL (nothing written for size 0). Null
// out: 4. Charsets: 1 when the answer names none. Languages: 0, and an
// empty answer writes nothing. The unsized forms name each value once and
// write at most 20 bytes.
uint32_t SlotGetCharsetList(uint32_t slot, char* out, uint32_t size);
uint32_t SlotGetCharsetListUnsized(uint32_t slot, char* out);
uint32_t SlotGetLanguageList(uint32_t slot, char* out, uint32_t size);
uint32_t SlotGetLanguageListUnsized(uint32_t slot, char* out);
uint32_t SlotSetCharset(uint32_t slot, const char* name);
uint32_t SlotSetLanguage(uint32_t slot, const char* name);
uint32_t SlotSetLanguageType(uint32_t slot);
uint32_t SlotSetSharedText(uint32_t slot, const SlotWideChar* text);
uint32_t SlotSetCustomData(uint32_t slot, const uint8_t* data);
uint32_t SlotGetTimeoutSetting(uint32_t slot, uint8_t* code);
uint32_t SlotSetTimeoutSetting(uint32_t slot, uint8_t code);
uint32_t SlotGetUserPinChangeState(uint32_t slot, uint8_t* state);
uint32_t SlotGetPinRetryCount(uint32_t slot, uint8_t* left, uint8_t* maximum);
uint32_t SlotTransmit(uint32_t slot, const uint8_t* command, uint32_t length, uint8_t* response,
                      uint32_t* response_len, uint32_t secure);
uint32_t SlotGenRand(uint32_t slot, uint8_t* out, uint32_t length);
uint32_t SlotGetSignature(uint32_t slot, uint8_t container, int32_t key_spec, uint8_t* sig, uint32_t* length);
uint32_t SlotSignControl(uint32_t slot, uint8_t p2);
uint32_t SlotNotSupported(void);
// 1 when the card version is below 0x0200 (the older signing path), else 0.
uint32_t Slot2GGetSignType(uint32_t slot);

// Creates token file 0xEF01 (public area, mode 0) of 12 x count + 4 bytes
// and writes it whole: first and count as u16 (little-endian, as every
// integer of the token's own files), then zeros. Slot 1..12 under the
// device lock, else 4; the file system's codes otherwise (22 when the file
// exists, nothing written; 20 when the area has no room).
uint32_t CreateListFile(uint32_t slot, uint16_t first, uint16_t count);

// The last step of SlotConnect on a connected slot with its image: the
// token code check (header flag 0x400: header bytes 2-3 must equal code;
// code 0 takes any token; else 33).
uint32_t SlotConnectFinish(uint32_t slot, uint16_t code);
// The container scan that decides whether the user PIN may be cached (the
// first organisational unit of a certificate is "Enterprises" or
// "Units"). It runs once per token (again after each change of the token's
// content: a label, a certificate, a container) when a verified or changed
// PIN would first be cached, so that connecting and every insertion read
// no certificate.
void SlotScanContainers(uint32_t slot);
// Resets the slot's PIN cache, cache permission and scan marker (removal
// and insertion), wiping the cached PIN.
void SlotOpsReset(uint32_t slot);
// 1 when the slot's certificates permit the PIN cache.
int SlotPinCachePermitted(uint32_t slot);

// Pure helpers, exposed for tests.
// Time-out code: seconds below 128 as they are, else minutes | 0x80,
// saturating at 0xFF.
uint8_t SlotTimeoutCode(uint32_t seconds);
uint32_t SlotTimeoutSeconds(uint8_t code);
// Names of the card's charset (0..2) and language (0..2) values; null for
// others. Lookups give the value or -1 (languages case-insensitive).
const char* SlotCharsetName(uint8_t value);
const char* SlotLanguageName(uint8_t value);
int SlotCharsetValue(const char* name);
int SlotLanguageValue(const char* name);
// Joins the names of a card's list with "||", skipping unknown values (and
// repeated ones when unique is not 0), into out, cut at its capacity cap
// (nothing written for cap 0 or a null out); returns the number of names
// the list holds, whether or not they fitted.
uint32_t SlotJoinNames(const uint8_t* list, uint32_t len, int languages, int unique, char* out, uint32_t cap);
// Fills a TokenInfo from the 56-byte header and the figures beside it.
void SlotTokenInfoFromHeader(const uint8_t header[56], const char* device_id, int pin_state_read, uint8_t tries_left,
                             const uint8_t* params, uint8_t info_flag, uint32_t free_public, uint32_t free_secret,
                             uint32_t total_memory, TokenInfo* out);
// The first organisational-unit value of a DER certificate's subject: its
// bytes within der (*value, *value_len of them). The value must be a
// directory string (UTF8String, PrintableString, TeletexString,
// UniversalString or BMPString). 0 when found, 21 when the subject has no
// unit, 17 for bad DER or a first unit of another type, 4 for null
// arguments.
uint32_t CertSubjectFirstOuValue(const uint8_t* der, uint32_t len, const uint8_t** value, uint32_t* value_len);
// The same value copied into out, cut at cap - 1 bytes and NUL-terminated
// (a zero byte inside the value cuts the text too: compare values by
// CertSubjectFirstOuValue); the same codes.
uint32_t CertSubjectFirstOu(const uint8_t* der, uint32_t len, char* out, uint32_t cap);
// The PIN cache cipher (3DES-CBC under a per-process random key): store,
// load into pin (*length its capacity), and whether something is stored.
uint32_t SlotPinCacheStore(uint32_t slot, const uint8_t* pin, uint32_t len);
uint32_t SlotPinCacheLoad(uint32_t slot, uint8_t* pin, uint32_t* length);
// The raw stored bytes (for the tests' wiping and ciphertext checks).
const uint8_t* SlotPinCacheBytes(uint32_t slot, uint32_t* len);

#ifdef _WIN32
// The door's Windows half: device arrival and removal, the notification
// window thread, connecting a slot and the library's attach and detach are
// in slot_events_win.cpp; listing, the device lock and event waiting in
// slot_ops_win.cpp.

// Arrival and removal of a device at path (transport kind), under the
// device lock. Insert (re)fills a record and raises the listener flags;
// remove closes the transport and resets the record but keeps slot id,
// transport kind and operations. Remove returns the transport's close
// result (0 when no record has the path).
uint32_t SlotInsert(const char* path, uint8_t kind);
uint32_t SlotRemove(const char* path, uint8_t kind);

// The four process-wide listener flags raised by every insertion and
// removal; TakeListenerFlag lowers flag n and says whether it was raised.
int SlotTakeListenerFlag(uint32_t n);
void SlotRaiseListenerFlags(void);

// Slot listing, the device lock and event waiting (slot_ops_win.cpp); see
// slot_api.h. SlotOpsStop ends blocking waits (library unload).
uint32_t SlotList(uint32_t* ids, uint32_t* count);

// Who uses the device notification thread: the provider (its direct
// SlotList calls) and the callers of the exported slot table (the table's
// SlotList). The thread runs while any of them does.
enum : uint32_t {
    SLOT_USER_PROVIDER = 1,
    SLOT_USER_TABLE = 2,
};
// SlotList on behalf of `user`, which it marks as a user; like every
// listing it starts the notification thread when none runs.
uint32_t SlotListFor(uint32_t user, uint32_t* ids, uint32_t* count);
// `user` is done for now. When no user is left the notification thread is
// asked to end and waited for up to wait_ms (outside the loader lock only;
// the thread holds its own module reference, so not waiting is safe too).
// Returns the users left. The next listing starts the thread again.
uint32_t SlotUserRelease(uint32_t user, uint32_t wait_ms);
uint32_t SlotLock(uint32_t slot);
uint32_t SlotUnlock(uint32_t slot);
// Event waiting (block 0 or 1, listener 0..3, else 4; changed null 4)
// tries for the device lock in rounds of at most 500 ms rather than
// without limit: a round that does not get it gives 25 (no event) without
// blocking, and with blocking a pause of 500 ms and another round, so that
// a holder that keeps the lock delays the news and SlotOpsStop still ends
// the wait (25). Blocking, a look without news also pauses 500 ms.
uint32_t SlotWaitEvent(uint8_t block, uint8_t listener, uint8_t* changed, SlotInfo* infos, uint32_t* count);
void SlotOpsStop(void);
// Library unload, after SlotOpsStop: closes what the event waits used.
void SlotOpsClose(void);

// Connects the slot: opens the transport when it is not open (operation 1
// with the record's path), reads the current charset and language (the
// answer is not used) and, the first time, reads the serial, device id and
// card version into the record, closes an earlier section, reads the
// device-information flag, then opens the token's shared section (its size
// from the card's version numbers, read once) and fills the token image
// from the card or adopts another process's (CreateShareMemoryFile; a
// token without a formatted image connects with an empty one); later calls
// refresh the image (RefreshFileCache).
// Slot 0 or above 12 -> 4, not present -> 7, no operations -> 12. Then the
// token code check and the container scan (SlotConnectFinish).
uint32_t SlotConnect(uint32_t slot, uint16_t code);

// Closes the slot's section and its transport. 4 for a bad slot.
uint32_t SlotDisconnect(uint32_t slot);

// Starts the hidden device-notification window thread (1 when it runs
// already or has started, 0 when it cannot start), waiting up to 5 s until
// its window listens for arrivals. The thread holds its own reference on
// the module (see HvThread). Stop asks it to end and waits up to wait_ms
// until it has exited: 1 when it has (or none ran), 0 when it is still finishing
// (an insertion or removal, which holds the device lock, is never cut
// short; it ends by itself). Never terminated; never waited for from
// DllMain (wait_ms 0 there).
int StartDeviceWindowThread(void);
int StopDeviceWindowThread(uint32_t wait_ms);
// 1 while the thread runs and has not been asked to end.
int DeviceWindowThreadRunning(void);

// Library attach (reason 1) and detach (0): the device lock is opened at
// attach (0 returned when that fails, else 1); detach gives back the
// window thread's record without waiting (on an unload the thread, which
// holds the module, is done already), closes the lock and gives back the
// key-wait notice's thread slot.
int DeviceModuleInit(void* instance, uint32_t reason);
#endif

#ifdef __cplusplus
}
#endif

#endif
