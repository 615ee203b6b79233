// Shared inside the provider library: the slot entries with their object
// lists, the entry guard that takes the provider lock (and the device lock
// for card work), and the lookups of the three handle kinds.
#ifndef II_CSP_CSP_INTERNAL_H
#define II_CSP_CSP_INTERNAL_H

#include <windows.h>
#include <wincrypt.h>

#include <stdint.h>

#include <vector>

#include "libs/alg/digest_ctx.h"
#include "libs/alg/rc4.h"
#include "ii/csp/csp_blob.h"
#include "ii/csp/csp_entry.h"
#include "ii/csp/csp_objects.h"
#include "ii/slot/slot_api.h"

namespace csp {

constexpr uint8_t kNoContainer = 0xFF;

struct ProvObject {
    uint64_t handle;
    uint8_t container;           // record index on the token, kNoContainer
    bool silent;
    bool verify_only;
    DWORD prov_type;
    char prov_name[256];
    char container_name[65];
    uint32_t alg_cursor;
    uint32_t alg_ex_cursor;
    uint32_t enum_slot;          // PP_ENUMCONTAINERS: slot cursor
    uint32_t enum_pos;           // and the position within that slot
};

// A key of a context: one of the container's pairs (spec 1 or 2; the
// private key stays on the token), a public key a caller imported (spec as
// its algorithm says, imported set: it carries its own blob and needs no
// container), or a session key in process memory (spec 0). The destructor
// wipes the key bytes and cipher states.
struct KeyObject {
    KeyObject() = default;
    KeyObject(const KeyObject&) = delete;
    KeyObject& operator=(const KeyObject&) = delete;
    ~KeyObject();
    uint64_t handle = 0;
    uint8_t container = 0;
    uint32_t spec = 0;           // 1 exchange pair, 2 signature pair, 0 session key
    ALG_ID alg = 0;
    uint32_t key_bits = 0;
    uint32_t block_bits = 0;
    uint32_t permissions = 0;
    uint32_t flags = 0;          // dwFlags given at creation
    bool imported = false;       // a caller's public key
    uint8_t pub_blob[kCspMaxRsaPublicBlobBytes] = {};  // PUBLICKEYBLOB, read on first need
    uint32_t pub_blob_len = 0;
    // Session keys.
    uint8_t key[kCspMaxSessionKeyBytes] = {};
    uint32_t key_len = 0;        // bytes
    uint32_t iv_bits = 0;
    uint8_t iv[16] = {};
    uint32_t mode = 0;
    uint32_t padding = 0;
    uint32_t mode_bits = 0;
    uint32_t effective_bits = 0;
    bool started = false;        // a cipher is running
    SymKeyContext sym = {};
    Rc4State rc4 = {};
};

struct HashObject {
    HashObject() = default;
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;
    ~HashObject();
    uint64_t handle = 0;
    bool finished = false;
    bool value_set = false;
    ALG_ID alg = 0;
    HCRYPTKEY key = 0;
    DigestCtx digest{};
    uint8_t value[64] = {};
    uint32_t value_len = 0;
    std::vector<uint8_t> sign_data;  // data kept for signing with confirmation
};

struct SlotEntry {
    uint32_t slot_id;            // 1..12 for the slot functions
    bool connected;
    bool reset_pending;          // another token came: the library's state of the slot goes at the next refresh
    SlotInfo info;
    ObjectList<ProvObject> provs;
    ObjectList<KeyObject> keys;
    ObjectList<HashObject> hashes;
};

extern SlotEntry g_entries[kEntryCount];
extern uint32_t g_slot_count;
extern HandleCounter g_key_counter;
extern HandleCounter g_hash_counter;

// The provider lock for the life of one entry; the device lock is taken on
// request (TakeDevice) and released first. Fail/Ok set the thread's last
// error, which the release keeps.
class CspEntry {
public:
    explicit CspEntry(const char* name);
    ~CspEntry();
    // Takes the device lock for card work; false when it cannot be had.
    bool TakeDevice(uint32_t slot_id);
    BOOL Fail(DWORD code);
    BOOL Ok();
    // False when the provider lock could not be had: the entry then fails
    // with NTE_FAIL and touches nothing (FindProv finds nothing).
    bool Locked() const { return locked_; }

private:
    const char* name_;
    bool locked_ = false;
    bool device_ = false;
    uint32_t device_slot_ = 0;
};

// The context of a handle (null when not listed in its slot's list).
ProvObject* FindProv(HCRYPTPROV handle);
// The slot index of a listed context's handle.
inline uint32_t ProvSlot(const ProvObject* p) { return static_cast<uint32_t>(p->handle >> 24); }
// Key and hash objects of the context's slot.
KeyObject* FindKey(const ProvObject* p, HCRYPTKEY handle);
HashObject* FindHash(const ProvObject* p, HCRYPTHASH handle);

// The PIN step before a private-key use: the default PIN must have been
// changed (else NTE_PERM); a cached PIN is verified again, else the PIN
// dialog asks; a PIN the card refuses shows the wrong-PIN message, whose
// Retry asks again. 0; SCARD_W_CANCELLED_BY_USER when the user cancels, the
// dialog cannot be shown, or a silent context has no cached PIN; NTE_PERM
// when the loop ends after a refused PIN. The caller holds the device
// lock. renewal: the registrar's answer the entry asked for before its
// locks (the PIN dialog's "Lost Pin" form and the renewal wrong-PIN
// message).
DWORD AssureUserPinVerified(uint32_t slot_index, bool silent, bool renewal);

// Builds the PUBLICKEYBLOB of a pair from the token into k (device lock
// held). 0 or an error code.
DWORD ReadPublicBlob(uint32_t slot_index, KeyObject* k);

// CryptExportKey of a session key as SIMPLEBLOB (wrapped under an RSA
// exchange key: the token's or an imported one) or PLAINTEXTKEYBLOB; both
// need the key's CRYPT_EXPORT permission (csp_crypt.cpp).
BOOL ExportSessionKey(CspEntry& e, ProvObject* p, KeyObject* k, HCRYPTKEY hExpKey, DWORD type, BYTE* out,
                      DWORD* out_len);

// Finishes a hash for signing, verification or key derivation (the value
// then stays); false when the digest fails.
bool FinishHash(HashObject* h);

// Library unload: gives back what the entry layer still holds.
void CspEntryDetach();

// The polling thread's look at every slot after the token library reported
// a change (provider lock held, no device lock taken): the objects of a
// token that is gone, or that another token replaced, are cleared.
void PollSlots();

// Gives a new key object a handle of the context's slot and lists it (the
// object is the list's then, or freed); *out gets the handle.
BOOL ListKey(CspEntry& e, ProvObject* p, KeyObject* k, HCRYPTKEY* out);

// The slot's state read again (device lock held): a token that came or
// went is connected afresh; true when one is present and connected. And the
// probe of a chosen token (one random byte): 0, ERROR_TIMEOUT or
// ERROR_DEV_NOT_EXIST. (csp_entry.cpp)
bool RefreshSlotEntry(uint32_t index);
DWORD ProbeSlotToken(uint32_t slot_id);

// Whether a token library status says the device timed out (the card's
// status 6FF2): 269 as the card commands give it, or the status word
// itself as it comes from opening the token's transport.
bool IsDeviceTimeout(uint32_t status);

// The first token, in slot order, whose list holds a container of that
// name (compared case-sensitively; an empty name takes the first record
// with any name), connecting tokens on demand (each slot under its device
// lock): 0 with its slot index, record index and (found not null) name, 65
// bytes. Tokens that cannot be connected or read are passed over; when
// none holds the name, 269 if one of them timed out, else 257. The device
// lock's own error when it cannot be had.
uint32_t FindContainerInAllSlots(const char* name, uint32_t* slot_index, uint8_t* container, char* found);

// The container record of a context on a token (device lock held): 0, or
// NTE_FAIL for a context without one or a failed read. (csp_keyhash.cpp)
DWORD ReadContainerRecord(const ProvObject* p, ContainerInfo* info);

// The key-set forms of the acquire (csp_keygen.cpp), inside its entry
// guard. A new key set: the slot index, record and name of the created
// container, or the error code. Deleting one: 0 or the error code.
DWORD AcquireNewKeyset(const ContainerText& t, bool silent, uint32_t* slot_index, uint8_t* container,
                       char* name_out, size_t name_size);
DWORD AcquireDeleteKeyset(const ContainerText& t, bool silent);

// Key-pair work on the token (csp_keygen.cpp), called by the entries of
// csp_crypt.cpp inside their entry guard, with the context already found:
// generation of a container's pair (ALG_IDs AT_SIGNATURE, AT_KEYEXCHANGE,
// the RSA and SM2 pair ids; no PIN step), import of a PRIVATEKEYBLOB onto
// the token (after the PIN step, in the dialog's renewal form when the
// entry's registrar query, renewal, said so), and KP_CERTIFICATE set on a
// pair. Each answers through e.Ok() or e.Fail().
BOOL GenKeyPair(CspEntry& e, ProvObject* p, ALG_ID alg, DWORD flags, HCRYPTKEY* out);
BOOL ImportPrivateKeyBlob(CspEntry& e, ProvObject* p, const BYTE* blob, DWORD len, DWORD flags, bool renewal,
                          HCRYPTKEY* out);
BOOL SetKeyCertificate(CspEntry& e, ProvObject* p, KeyObject* k, const BYTE* der);

}  // namespace csp

#endif
