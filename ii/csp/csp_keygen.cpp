// Key pairs on the token: creating and deleting a key set (container),
// generation of a container's pair, import of a private-key blob onto the
// token, and a pair's certificate.
#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include "libs/alg/alg_bytes.h"
#include "ii/csp/csp_blob.h"
#include "ii/csp/csp_internal.h"
#include "ii/slot/dialogs/pin_ui.h"
#include "ii/csp/csp_keypair.h"
#include "ii/csp/csp_keysetup.h"
#include "libs/oslayer/logger.h"
#include "ii/slot/card/card_keys.h"
#include "ii/slot/token/container.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/slot_status.h"
#include "ii/slot/token/token_layout.h"

namespace csp {

namespace {

constexpr char kDefaultKeyset[] = "DefaultKeyset";
constexpr uint32_t kTokenCarriesCode = 0x400;  // TokenInfo flag of a token that may hold key sets
constexpr uint32_t kCardDenied = 0x80616982u;  // security status not satisfied
constexpr uint32_t kNoKeySpace = 24;           // no free key index
constexpr uint32_t kCardBadData = 0x80616A80u; // wrong data
constexpr uint32_t kEnvelopeSm2Key = 128;      // envelope key type of an SM2 pair

// ---- The user's side of a new key set (the PIN binding's dialogs) ----

// The key-selection dialog over the qualifying tokens (slot indexes, in
// slot order): each entry is the token's label, a colon and its serial
// number, tagged with its slot index; at most ten are offered. The chosen
// slot index, or -1 when the user cancels or the dialog cannot be shown.
// Called without the device lock and never in a silent context.
int SelectTokenDialog(const uint32_t* slots, uint32_t count) {
    SelectKeyParam block;
    memset(&block, 0, sizeof block);
    for (uint32_t i = 0; i < count && block.count < 10; ++i) {
        uint32_t id = g_entries[slots[i]].slot_id;
        if (SlotLock(id) != 0) {
            continue;
        }
        TokenInfo token;
        SlotInfo slot;
        bool ok = SlotGetTokenInfo(id, &token) == 0 && SlotGetInfo(id, reinterpret_cast<uint8_t*>(&slot)) == 0;
        SlotUnlock(id);
        if (!ok) {
            continue;
        }
        int label = static_cast<int>(token.label_len < sizeof token.label ? token.label_len : sizeof token.label);
        slot.serial[sizeof slot.serial - 1] = 0;
        // A name longer than the entry's 63 characters is cut.
        if (snprintf(block.name[block.count], sizeof block.name[0], "%.*s:%s", label,
                     reinterpret_cast<const char*>(token.label), slot.serial) < 0) {
            continue;
        }
        block.tag[block.count] = static_cast<uint8_t>(slots[i]);
        ++block.count;
    }
    if (block.count == 0) {
        return -1;
    }
    uint8_t tag = 0xFF;
    uint32_t rc = ii_slot::SelectKeyDialog(&block, &tag);
    if (rc != 0) {
        TRACE_ERROR("Call SelectKeyDialog", rc);
        return -1;
    }
    return tag;
}

// ---- Key sets ----

// The slot of a reader-qualified name, the first: 0 when a token is
// present there; NTE_FAIL, or lock_error when the slot's lock is not had.
DWORD ReaderSlot(DWORD lock_error, uint32_t* index) {
    if (g_slot_count == 0) {
        return static_cast<DWORD>(NTE_FAIL);
    }
    uint32_t id = g_entries[0].slot_id;
    if (SlotLock(id) != 0) {
        return lock_error;
    }
    bool present = RefreshSlotEntry(0);
    SlotUnlock(id);
    *index = 0;
    return present ? 0 : static_cast<DWORD>(NTE_FAIL);
}

// The slot index a new key set goes to: the first slot for a reader-
// qualified name; otherwise the one qualifying token, or the user's choice
// among several (never in a silent context). 0 or NTE_FAIL.
DWORD ChooseSlot(const ContainerText& t, bool silent, uint32_t* index) {
    if (t.has_reader) {
        return ReaderSlot(static_cast<DWORD>(NTE_FAIL), index);
    }
    uint32_t found[kSlotIndexCount];
    uint32_t count = 0;
    for (uint32_t i = 0; i < g_slot_count && i < kSlotIndexCount; ++i) {
        uint32_t id = g_entries[i].slot_id;
        if (SlotLock(id) != 0) {
            continue;
        }
        TokenInfo info;
        if (RefreshSlotEntry(i) && SlotGetTokenInfo(id, &info) == 0 && (info.flags & kTokenCarriesCode) != 0) {
            found[count++] = i;
        }
        SlotUnlock(id);
    }
    if (count == 0) {
        return static_cast<DWORD>(NTE_FAIL);
    }
    if (count == 1) {
        *index = found[0];
        return 0;
    }
    if (silent) {
        return static_cast<DWORD>(NTE_FAIL);
    }
    int chosen = SelectTokenDialog(found, count);
    for (uint32_t i = 0; i < count; ++i) {
        if (chosen >= 0 && found[i] == static_cast<uint32_t>(chosen)) {
            *index = found[i];
            return 0;
        }
    }
    return static_cast<DWORD>(NTE_FAIL);
}

// Creates the key set on the chosen token (device lock held).
DWORD CreateKeyset(uint32_t slot_index, const char* name, uint8_t* container) {
    uint32_t id = g_entries[slot_index].slot_id;
    DWORD rc = ProbeSlotToken(id);
    if (rc != 0) {
        return rc;
    }
    uint8_t changed = 0;
    if (SlotGetUserPinChangeState(id, &changed) != 0 || changed == 0) {
        TRACE_ERROR("CheckDefaulPinIsChanged", static_cast<uint32_t>(NTE_PERM));
        return static_cast<DWORD>(NTE_PERM);
    }
    uint8_t index = 0;
    uint32_t st = ContainerFind(id, name, &index);
    if (st == 0) {
        return static_cast<DWORD>(NTE_EXISTS);
    }
    if (st != CONTAINER_E_NOT_FOUND) {
        TRACE_ERROR("Call ContainerFind", st);
        return static_cast<DWORD>(NTE_FAIL);
    }
    // Only a record without a name is taken: a named one is somebody's key
    // set, whether or not it has a certificate yet.
    ContainerInfo records[CONTAINER_ENUM_MAX];
    uint32_t count = 0;
    st = ContainerEnum(id, records, &count);
    if (st != 0) {
        TRACE_ERROR("Call ContainerEnum", st);
        return static_cast<DWORD>(NTE_FAIL);
    }
    uint32_t free_index = count;
    for (uint32_t c = 0; c < count; ++c) {
        if (records[c].name[0] == 0) {
            free_index = c;
            break;
        }
    }
    if (free_index == count) {
        TRACE_ERROR("Call ContainerFindFreeAndKeyIdx", CONTAINER_E_NO_FREE);
        return static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL);
    }
    index = static_cast<uint8_t>(free_index);
    if (records[free_index].exch_key_index != 0 || records[free_index].sig_key_index != 0) {
        // Keys left behind by an unnamed record go first.
        st = ContainerDeleteKeyPair(id, index);
        if (st != 0) {
            TRACE_ERROR("Call ContainerDeleteKeyPair", st);
            return (st & 0x80000000u) != 0 ? st : static_cast<DWORD>(NTE_FAIL);
        }
    }
    st = ContainerCreate(id, index, name);
    if (st != 0) {
        TRACE_ERROR("Call ContainerCreate", st);
        return static_cast<DWORD>(NTE_FAIL);
    }
    *container = index;
    return 0;
}

// Whether a pair holds anything: a public key, a private key or a
// certificate (present or as a blob).
bool PairHoldsSomething(const ContainerInfo& c) {
    return c.sig_pub_flags != 0 || c.sig_pri_flags != 0 || c.sig_cert_flags != 0 || c.exch_pub_flags != 0 ||
           c.exch_pri_flags != 0 || c.exch_cert_flags != 0;
}

// The contexts and pair keys of a deleted key set go with it: its record
// may hold another key set next, which they must not reach.
void ForgetKeyset(uint32_t slot_index, uint8_t container) {
    SlotEntry& entry = g_entries[slot_index];
    for (size_t i = entry.keys.Count(); i > 0; --i) {
        KeyObject* k = entry.keys.At(i - 1);
        if (k->container == container && (k->spec == AT_SIGNATURE || k->spec == AT_KEYEXCHANGE)) {
            entry.keys.Remove(k->handle);
        }
    }
    for (size_t i = entry.provs.Count(); i > 0; --i) {
        ProvObject* p = entry.provs.At(i - 1);
        if (p->container == container) {
            entry.provs.Remove(p->handle);
        }
    }
}

// The slot holding the named key set for deletion: the first slot for a
// reader-qualified name, else the first token that has it.
DWORD FindKeysetSlot(const ContainerText& t, const char* name, uint32_t* slot_index) {
    if (t.has_reader) {
        return ReaderSlot(static_cast<DWORD>(NTE_PERM), slot_index);
    }
    uint8_t index = 0;
    uint32_t st = FindContainerInAllSlots(name, slot_index, &index, nullptr);
    if (st == 0) {
        return 0;
    }
    if (st == SLOT_E_CARD_TIMEOUT) {
        return ERROR_TIMEOUT;
    }
    return static_cast<DWORD>(st == CONTAINER_E_NOT_FOUND ? NTE_BAD_KEYSET : NTE_PERM);
}

// Deletes the key set on its token (device lock held); the PIN is asked
// when either pair holds anything, in the dialog's renewal form when the
// registrar said so.
DWORD DeleteKeyset(uint32_t slot_index, const char* name, bool silent, bool renewal) {
    uint32_t id = g_entries[slot_index].slot_id;
    uint8_t index = 0;
    uint32_t st = ContainerFind(id, name, &index);
    if (st != 0) {
        TRACE_ERROR("Call ContainerFind", st);
        return static_cast<DWORD>(NTE_BAD_KEYSET);
    }
    DWORD rc = ProbeSlotToken(id);
    if (rc != 0) {
        return rc;
    }
    ContainerInfo info;
    st = ContainerGetInfo(id, index, &info);
    if (st != 0) {
        TRACE_ERROR("Call ContainerGetInfo", st);
        return static_cast<DWORD>(NTE_BAD_KEYSET);
    }
    if (PairHoldsSomething(info)) {
        rc = AssureUserPinVerified(slot_index, silent, renewal);
        if (rc != 0) {
            return rc;
        }
    }
    st = ContainerDelete(id, index, CONTAINER_DELETE_ALL);
    if (st != 0) {
        TRACE_ERROR("Call ContainerDelete", st);
        return static_cast<DWORD>(NTE_BAD_KEYSET);
    }
    ForgetKeyset(slot_index, index);
    return 0;
}

// ---- Key objects ----

bool PairHasCertificate(const ContainerInfo& c, uint32_t spec) {
    return ((spec == AT_SIGNATURE ? c.sig_cert_flags : c.exch_cert_flags) & CONTAINER_FLAG_PRESENT) != 0;
}

uint32_t PairCertLength(const ContainerInfo& c, uint32_t spec) {
    return spec == AT_SIGNATURE ? c.sig_cert_len : c.exch_cert_len;
}

bool PairIsSm2(const ContainerInfo& c, uint32_t spec) {
    return (spec == AT_SIGNATURE ? c.sig_sm2 : c.exch_sm2) != 0;
}

// Adds a key object of a pair to the context's slot and hands out its
// handle; its public-key blob is read from the token now (device lock
// held; a failed read is met again at first use).
BOOL AddPairKey(CspEntry& e, ProvObject* p, uint32_t spec, ALG_ID alg, uint32_t bits, DWORD flags, HCRYPTKEY* out) {
    uint32_t slot = ProvSlot(p);
    KeyObject* k = new (std::nothrow) KeyObject{};
    if (k == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    k->container = p->container;
    k->spec = spec;
    k->alg = alg;
    k->key_bits = bits;
    k->block_bits = bits == kCspPairSm2Bits ? 512 : bits;
    k->permissions = CRYPT_ENCRYPT | CRYPT_DECRYPT | ((flags & CRYPT_EXPORTABLE) != 0 ? CRYPT_EXPORT : 0);
    ReadPublicBlob(slot, k);
    if (!ListKey(e, p, k, out)) {
        return FALSE;
    }
    TRACE_VALUE("hKey", static_cast<uint32_t>(k->handle));
    return e.Ok();
}

// A status of the container layer as the caller's error code.
DWORD MapKeyStatus(uint32_t st) {
    if (st == kNoKeySpace) {
        return static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL);
    }
    if (st == kCardDenied) {
        return static_cast<DWORD>(NTE_PERM);
    }
    if (st == CONTAINER_E_ENVELOPE) {
        return static_cast<DWORD>(NTE_BAD_DATA);
    }
    return static_cast<DWORD>(NTE_FAIL);
}

// The card's status of an envelope import as the caller's error code: the
// card's refusal of the data is bad data, as is a missing wrapping key.
DWORD EnvelopeStatus(uint32_t st) {
    return st == kCardBadData ? static_cast<DWORD>(NTE_BAD_DATA) : MapKeyStatus(st);
}

// Imports an envelope into the container's exchange pair and hands out the
// new pair's key object (device lock held, PIN verified).
BOOL ImportEnvelope(CspEntry& e, ProvObject* p, uint32_t wrap_mode, const CosEnvelopeRecord& rec, ALG_ID alg,
                    uint32_t bits, DWORD flags, HCRYPTKEY* out) {
    uint32_t st = ContainerImportEnvelopedKey(g_entries[ProvSlot(p)].slot_id, p->container, wrap_mode, &rec, nullptr);
    if (st != 0) {
        TRACE_ERROR("Call ContainerImportEnvelopedKey", st);
        return e.Fail(EnvelopeStatus(st));
    }
    return AddPairKey(e, p, AT_KEYEXCHANGE, alg, bits, flags, out);
}

// The envelope of an RSA private key: the wrapped symmetric key and the
// enciphered PKCS#1 DER.
CosEnvelopeRecord RsaEnvelope(uint32_t bits, const uint8_t* wrapped_key, uint32_t wrapped_key_len,
                              const uint8_t* wrapped_private, uint32_t wrapped_private_len) {
    CosEnvelopeRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.flags = 1;  // the wrapped key is there
    rec.key_type = bits == 2048 ? 1 : 0;
    rec.wrapped_key = wrapped_key;
    rec.wrapped_key_len = wrapped_key_len;
    rec.wrapped_private = wrapped_private;
    rec.wrapped_private_len = wrapped_private_len;
    return rec;
}

// The context's token and record for a key operation, with the device
// lock taken: 0 or the error code.
DWORD PrepareContainer(CspEntry& e, ProvObject* p, ContainerInfo* info) {
    uint32_t slot = ProvSlot(p);
    if (slot == kNoTokenEntry || p->container == kNoContainer) {
        return static_cast<DWORD>(NTE_FAIL);
    }
    if (!e.TakeDevice(g_entries[slot].slot_id)) {
        return static_cast<DWORD>(NTE_FAIL);
    }
    return ReadContainerRecord(p, info);
}

#ifndef _WIN64
// Whether [address, address + len) is committed, readable memory of this
// process.
bool ReadableRange(uintptr_t address, uint32_t len) {
    uintptr_t at = address;
    uintptr_t end = address + len;
    if (end < address) {
        return false;
    }
    while (at < end) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &mbi, sizeof mbi) != sizeof mbi) {
            return false;
        }
        const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        if (mbi.State != MEM_COMMIT || (mbi.Protect & readable) == 0 ||
            (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
            return false;
        }
        uintptr_t next = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= at) {
            return false;
        }
        at = next;
    }
    return true;
}

// The container's exchange pair ready for an enciphered key: the device
// lock taken, no certificate on the pair yet, the user PIN verified. 0 or
// the error code.
DWORD PrepareEncipheredImport(CspEntry& e, ProvObject* p, bool renewal) {
    ContainerInfo info;
    DWORD err = PrepareContainer(e, p, &info);
    if (err != 0) {
        return err;
    }
    if (PairHasCertificate(info, AT_KEYEXCHANGE)) {
        return ERROR_FILE_EXISTS;
    }
    return AssureUserPinVerified(ProvSlot(p), p->silent, renewal);
}

// Whether a status is a card's status word (0x8061 and the word).
bool IsCardStatus(uint32_t st) { return (st & 0xFFFF0000u) == 0x80610000u; }

// The SM2 private key of the plug-in's record: the SM2 ciphertext of d,
// made for the container's exchange public key, goes to the card as the
// envelope's only part (no symmetric layer), deciphered there with the
// exchange pair's private key. When the card refuses it, the ciphertext
// goes once more in the other order (C1 || C3 || C2 into C1 || C2 || C3),
// the PIN ensured again. Nothing of the key passes here in the clear.
BOOL ImportSm2Ciphertext(CspEntry& e, ProvObject* p, const std::vector<uint8_t>& cipher, DWORD flags, bool renewal,
                         HCRYPTKEY* out) {
    DWORD err = PrepareEncipheredImport(e, p, renewal);
    if (err != 0) {
        return e.Fail(err);
    }
    CosEnvelopeRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.flags = 0;  // no wrapped key
    rec.key_type = kEnvelopeSm2Key;
    rec.wrapped_private = cipher.data();
    rec.wrapped_private_len = static_cast<uint32_t>(cipher.size());
    const uint32_t id = g_entries[ProvSlot(p)].slot_id;
    uint32_t st = ContainerImportEnvelopedKey(id, p->container, 0, &rec, nullptr);
    std::vector<uint8_t> other(cipher.size());
    if (IsCardStatus(st) &&
        CspSm2CipherReorder(cipher.data(), static_cast<uint32_t>(cipher.size()), 0, other.data()) == kCspOk) {
        TRACE_ERROR("Call ContainerImportEnvelopedKey", st);
        err = AssureUserPinVerified(ProvSlot(p), p->silent, renewal);
        if (err != 0) {
            return e.Fail(err);
        }
        rec.wrapped_private = other.data();
        st = ContainerImportEnvelopedKey(id, p->container, 0, &rec, nullptr);
    }
    if (st != 0) {
        TRACE_ERROR("Call ContainerImportEnvelopedKey", st);
        return e.Fail(EnvelopeStatus(st));
    }
    return AddPairKey(e, p, AT_KEYEXCHANGE, CALG_SM2_KEYX, kCspPairSm2Bits, flags, out);
}
#endif

// The enciphered private-key blob of the enrolment plug-in: the RSA key
// package or the SM2 ciphertext at an address of the caller's (32-bit)
// memory, wrapped for the container's own private key. The 64-bit build
// has no such caller.
BOOL ImportEncipheredKey(CspEntry& e, ProvObject* p, const BYTE* blob, DWORD len, DWORD flags, bool renewal,
                         HCRYPTKEY* out) {
    CspEncryptedKeyBlob rec;
    uint32_t rc = CspParseEncryptedKeyBlob(blob, len, &rec);
    if (rc != kCspOk) {
        return e.Fail(rc);
    }
#ifdef _WIN64
    (void)p;
    (void)flags;
    (void)renewal;
    (void)out;
    return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
#else
    if (!ReadableRange(static_cast<uintptr_t>(rec.address), rec.dataLen)) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
    }
    std::vector<uint8_t> package(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(rec.address)),
                                 reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(rec.address)) + rec.dataLen);
    if (rec.algId == CALG_SM2_KEYX) {
        return ImportSm2Ciphertext(e, p, package, flags, renewal, out);
    }
    CspRsaKeyPackage parts;
    rc = CspParseRsaKeyPackage(package.data(), static_cast<uint32_t>(package.size()), &parts);
    if (rc != kCspOk) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
    }
    DWORD err = PrepareEncipheredImport(e, p, renewal);
    if (err != 0) {
        return e.Fail(err);
    }
    return ImportEnvelope(e, p, 0,
                          RsaEnvelope(rec.keyBits, parts.wrappedKey, parts.wrappedKeyLen, parts.wrappedPrivateKey,
                                      parts.wrappedPrivateKeyLen),
                          CALG_RSA_KEYX, rec.keyBits, flags, out);
#endif
}

}  // namespace

// ---- Acquire forms ----

DWORD AcquireNewKeyset(const ContainerText& t, bool silent, uint32_t* slot_index, uint8_t* container,
                       char* name_out, size_t name_size) {
    uint32_t index = 0;
    if (ChooseSlot(t, silent, &index) != 0) {
        ii_slot::ShowNoKeyMessage(silent);  // nothing when silent
        return static_cast<DWORD>(NTE_FAIL);
    }
    const char* name = t.name[0] != 0 ? t.name : kDefaultKeyset;
    uint32_t id = g_entries[index].slot_id;
    if (SlotLock(id) != 0) {
        return static_cast<DWORD>(NTE_PERM);
    }
    DWORD rc = CreateKeyset(index, name, container);
    SlotUnlock(id);
    if (rc != 0) {
        return rc;
    }
    *slot_index = index;
    size_t n = strnlen(name, name_size - 1);
    memcpy(name_out, name, n);
    name_out[n] = 0;
    return 0;
}

DWORD AcquireDeleteKeyset(const ContainerText& t, bool silent) {
    Sleep(100);
    bool renewal = ii_slot::H_IsUpdatingCert();
    const char* name = t.name[0] != 0 ? t.name : kDefaultKeyset;
    uint32_t index = 0;
    DWORD rc = FindKeysetSlot(t, name, &index);
    if (rc != 0) {
        return rc;
    }
    uint32_t id = g_entries[index].slot_id;
    if (SlotLock(id) != 0) {
        return static_cast<DWORD>(NTE_PERM);
    }
    rc = DeleteKeyset(index, name, silent, renewal);
    SlotUnlock(id);
    return rc;
}

// ---- Key pairs ----

BOOL GenKeyPair(CspEntry& e, ProvObject* p, ALG_ID alg, DWORD flags, HCRYPTKEY* out) {
    CspPairRequest req;
    uint32_t rc = CspPairRequestFor(alg, flags, &req);
    if (rc != kCspOk) {
        return e.Fail(rc);
    }
    TRACE_VALUE("bits", req.bits);
    if (p->verify_only) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    if (p->silent) {
        return e.Fail(static_cast<DWORD>(NTE_SILENT_CONTEXT));
    }
    uint32_t slot = ProvSlot(p);
    if (slot == kNoTokenEntry || p->container == kNoContainer || !e.TakeDevice(g_entries[slot].slot_id)) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    uint32_t id = g_entries[slot].slot_id;
    if (req.sm2 && Slot2GGetSignType(id) != 0) {
        TRACE_TEXT("the cos version is V1, and the alg is SM2, so, forbidden");
        ii_slot::ShowNoSm2Message(p->silent);
        return e.Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    }
    ContainerInfo info;
    DWORD err = ReadContainerRecord(p, &info);
    if (err != 0) {
        return e.Fail(err);
    }
    if (PairHasCertificate(info, req.spec)) {
        return e.Fail(ERROR_FILE_EXISTS);
    }
    // No PIN step: whether generation needs the user PIN is the card's to
    // say, and its refusal (0x80616982) comes back as NTE_PERM.
    uint32_t st = ContainerGenAsymKeyPair(id, p->container, req.bits, req.algId);
    if (st != 0) {
        TRACE_ERROR("Call ContainerGenAsymKeyPair", st);
        return e.Fail(MapKeyStatus(st));
    }
    return AddPairKey(e, p, req.spec, req.algId, req.bits, flags, out);
}

BOOL ImportPrivateKeyBlob(CspEntry& e, ProvObject* p, const BYTE* blob, DWORD len, DWORD flags, bool renewal,
                          HCRYPTKEY* out) {
    CspBlobHeader head;
    uint32_t rc = CspParseBlobHeader(blob, len, &head);
    if (rc != kCspOk) {
        return e.Fail(rc);
    }
    if (head.type != kCspPrivateKeyBlob) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
    if (head.reserved != 0) {
        return ImportEncipheredKey(e, p, blob, len, flags, renewal, out);
    }
    CspRsaPrivateKey key;
    rc = CspParseRsaPrivateKeyBlob(blob, len, &key);
    if (rc != kCspOk) {
        return e.Fail(rc);
    }
    ContainerInfo info;
    DWORD err = PrepareContainer(e, p, &info);
    if (err != 0) {
        return e.Fail(err);
    }
    // The import replaces the exchange pair's key: not under a certificate
    // issued for the old one.
    if (PairHasCertificate(info, AT_KEYEXCHANGE)) {
        return e.Fail(ERROR_FILE_EXISTS);
    }
    err = AssureUserPinVerified(ProvSlot(p), p->silent, renewal);
    if (err != 0) {
        return e.Fail(err);
    }
    // The card's temporary pair receives the wrapping key.
    uint32_t id = g_entries[ProvSlot(p)].slot_id;
    CosPublicKey temp;
    memset(&temp, 0, sizeof temp);
    uint32_t st = CosGenKeyPair(id, 1024, 0, 0, &temp);
    if (st != 0 || temp.key_len == 0 || temp.key_len > sizeof temp.key || temp.exponent_len == 0 ||
        temp.exponent_len > sizeof temp.exponent) {
        TRACE_ERROR("Call GenCardKeyPair", st);
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    CspRsaPublicKey wrap;
    memset(&wrap, 0, sizeof wrap);
    wrap.modulusBytes = temp.key_len;
    memcpy(wrap.modulus, temp.key, temp.key_len);
    for (uint32_t i = 0; i < temp.exponent_len; ++i) {
        wrap.exponent = (wrap.exponent << 8) | temp.exponent[i];
    }
    uint8_t wrapped_key[512];
    uint32_t wrapped_key_len = sizeof wrapped_key;
    std::vector<uint8_t> cipher(1304);
    uint32_t cipher_len = static_cast<uint32_t>(cipher.size());
    rc = CspEnvelopePrivateKey(&key, &wrap, wrapped_key, &wrapped_key_len, cipher.data(), &cipher_len);
    if (rc != kCspOk) {
        TRACE_ERROR("Call EnvelopePrivateKey", rc);
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    BOOL ok = ImportEnvelope(e, p, 1, RsaEnvelope(key.bits, wrapped_key, wrapped_key_len, cipher.data(), cipher_len),
                             CALG_RSA_KEYX, key.bits, flags, out);
    DWORD keep = GetLastError();
    ii_alg::Wipe(cipher.data(), cipher.size());
    ii_alg::Wipe(wrapped_key, sizeof wrapped_key);
    SetLastError(keep);
    return ok;
}

BOOL SetKeyCertificate(CspEntry& e, ProvObject* p, KeyObject* k, const BYTE* der) {
    const bool pair = (k->spec == AT_SIGNATURE || k->spec == AT_KEYEXCHANGE) &&
                      (k->alg == CALG_RSA_SIGN || k->alg == CALG_RSA_KEYX || k->alg == CALG_SM2_SIGN ||
                       k->alg == CALG_SM2_KEYX);
    if (!pair) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    if (der == nullptr) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    // The caller gives no length: the DER header says it, bounded by the
    // largest certificate the token stores, and the certificate must parse
    // over exactly that length.
    uint32_t total = 0;
    if (CspCertificateLength(der, TOKEN_CERT_BYTES, &total) != kCspOk) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
    }
    TRACE_VALUE("cert length", total);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, total);
    if (cert == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
    }
    struct CertFree {
        PCCERT_CONTEXT c;
        ~CertFree() { CertFreeCertificateContext(c); }
    } cert_free{cert};
    if (cert->cbCertEncoded != total) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_DATA));
    }
    // A self-issued certificate (subject and issuer the same encoded name)
    // is not stored.
    if (CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Subject, &cert->pCertInfo->Issuer)) {
        TRACE_TEXT("IsTheSameSubjectAndIssuer return TRUE");
        return e.Ok();
    }
    ContainerInfo info;
    DWORD err = PrepareContainer(e, p, &info);
    if (err != 0) {
        return e.Fail(err);
    }
    uint32_t id = g_entries[ProvSlot(p)].slot_id;
    RsaKeyRecord rec;
    memset(&rec, 0, sizeof rec);
    uint32_t st = ContainerReadPubKey(id, k->container, k->spec, &rec);
    if (st != 0) {
        TRACE_ERROR("Call ContainerReadPubKey", st);
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    const CRYPT_BIT_BLOB& bits = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    bool same_key;
    if (PairIsSm2(info, k->spec) || (rec.bits & 0x80000000u) != 0) {
        same_key = CspCertKeyIsSm2Point(bits.pbData, bits.cbData, rec.modulus + 4, rec.modulus + 36) == 1;
    } else {
        uint32_t bytes = rec.bits / 8;
        same_key = bytes <= sizeof rec.modulus &&
                   CspCertKeyIsRsaModulus(bits.pbData, bits.cbData, rec.modulus, bytes) == 1;
    }
    if (!same_key) {
        TRACE_TEXT("the certificate's public key is not the pair's");
        return e.Fail(static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
    }
    if (PairHasCertificate(info, k->spec)) {
        uint32_t stored_len = PairCertLength(info, k->spec);
        if (stored_len == total) {
            std::vector<uint8_t> stored;
            try {
                stored.resize(stored_len);
            } catch (...) {
                return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
            }
            uint32_t got = stored_len;
            st = ContainerReadCert(id, k->container, k->spec, stored.data(), &got);
            if (st != 0) {
                TRACE_ERROR("Call ContainerReadCert", st);
                return e.Fail(static_cast<DWORD>(NTE_FAIL));
            }
            if (got == total && memcmp(stored.data(), der, total) == 0) {
                TRACE_TEXT("SameCertExistInContainer return TRUE");
                return e.Ok();
            }
        }
    }
    st = ContainerWriteCert(id, k->container, k->spec, der, total);
    if (st != 0) {
        TRACE_ERROR("Call ContainerWriteCert", st);
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    return e.Ok();
}

}  // namespace csp
