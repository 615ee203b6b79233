// The slot operations of the table that need no window system: see
// slot_ops.h.
#include "ii/slot/slot_ops.h"

#include <string.h>

#include <vector>

#include "libs/alg/der.h"
#include "libs/alg/des.h"
#include "libs/alg/os_random.h"
#include "ii/slot/card/card_apdu.h"
#include "ii/slot/token/container.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"
#include "ii/slot/token/token_fs.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_layer.h"
#include "ii/slot/token/token_layout.h"
#include "libs/base/wiped.h"

namespace {

// What the slot operations keep per slot beside the transport's record.
struct SlotOpsState {
    // Holds the ciphertext that SlotPinCacheStore writes. Only the first pin_len bytes correspond
    // to the PIN; the rest, up to the next multiple of 8, is the zero padding it was enciphered
    // with.
    uint8_t pin[SLOT_PIN_CACHE_MAX];  // enciphered, padded to 8
    // A fresh IV is drawn on each store, and SlotPinCacheLoad must use the same one to decipher.
    uint8_t iv[8];
    uint32_t pin_len;                 // 0 = nothing cached
    // Only ContainerScan sets this, and only SlotOpsReset clears it; Forget leaves it as it was,
    // so the permission outlives a dropped PIN.
    uint8_t cache_permitted;
};

// Indexed by slot minus one through StateOf. Being static it starts zeroed, so before any store or
// scan no slot has a cached PIN or a permission.
SlotOpsState g_state[SLOT_COUNT];

// Header offsets, limits and the result codes that this file returns directly beside the SLOT_
// status values.
enum : uint32_t {
    kUserPin = 1,
    kLabelOffset = 4,
    kLabelLenOffset = 36,
    kFlagsOffset = 44,
    kHeaderCodeFlag = 0x400,
    kRandomLimit = 300,
    kSignatureBuffer = 1024,
    kMalformed = 17,
    kNoSpace = 20,
    kNotFound = 21,
    kListFile = 0xEF01,
    kListHeadBytes = 4,
    kListEntryBytes = 12,
};

// Valid slots run from 1 to SLOT_COUNT; slot 0 or anything above gives nullptr, which every
// exported entry checks before touching the state.
SlotOpsState* StateOf(uint32_t slot) { return slot >= 1 && slot <= SLOT_COUNT ? &g_state[slot - 1] : nullptr; }

// The PIN cache key: drawn once per process from the operating system's
// generator; it never leaves the process.
struct CacheKey {
    uint8_t key[16];
    uint32_t rc;
    // The function-local static below is built once, the first time a PIN is stored or loaded. A
    // failed draw is kept in rc, so every later store in the process returns that same failure.
    CacheKey() : rc(OsRandomBytes(key, sizeof key)) {}
};
const CacheKey& TheCacheKey() {
    static const CacheKey k;
    return k;
}

// Wipes both the ciphertext and the IV, and zeroes pin_len, which is what SlotPinCacheLoad tests
// for "nothing cached".
void Forget(SlotOpsState* s) {
    ii_slot::Wipe(s->pin, sizeof s->pin);
    ii_slot::Wipe(s->iv, sizeof s->iv);
    s->pin_len = 0;
}

const char* const kCharsets[3] = {"UTF-8", "GBK", "GB18030"};
const char* const kLanguages[3] = {"zh_CN", "en_US", "zh_TW"};

// Folds only ASCII A to Z. The final test makes a shorter string unequal, so "zh_cn" matches
// "zh_CN" but "zh" does not.
bool SameIgnoringCase(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

// The TLV at p (n bytes readable) into tag, contents and total length;
// false when it does not fit. Lengths come from the algorithm library's
// DER reader; the indefinite form (0x80) is refused.
bool Tlv(const uint8_t* p, uint32_t n, uint8_t* tag, const uint8_t** body, uint32_t* body_len, uint32_t* total) {
    uint32_t field = 0;
    // Fewer than two bytes, or an indefinite length byte, gives all = 0 and a refusal. The result
    // is taken as the size of the whole TLV, and field as the number of bytes after the tag that
    // come before the contents.
    uint32_t all = n >= 2 && p[1] != 0x80 ? DerGetLength(p, n, &field) : 0;
    if (all == 0) {
        return false;
    }
    *tag = p[0];
    *body = p + 1 + field;
    *body_len = all - 1 - field;
    *total = all;
    return true;
}

void ContainerScan(uint32_t slot);

// The scan comes first so that the permission is known; when caching is not permitted, the PIN is
// dropped and the call still reports success.
uint32_t CacheIfPermitted(uint32_t slot, const uint8_t* pin, uint32_t len) {
    SlotOpsState* s = StateOf(slot);
    ContainerScan(slot);
    if (s->cache_permitted == 0) {
        return SLOT_OK;
    }
    return SlotPinCacheStore(slot, pin, len);
}

// Requires exact length and bytes, so "Units" does not match "Units2", or a value with an embedded
// zero.
bool SameText(const uint8_t* value, uint32_t len, const char* text) {
    return len == strlen(text) && memcmp(value, text, len) == 0;
}

uint32_t ReadCertOu(uint32_t slot, uint8_t index, uint32_t spec, bool* match) {
    uint32_t len = 0;
    uint32_t rc = ContainerReadCert(slot, index, spec, nullptr, &len);
    if (rc != SLOT_OK || len == 0) {
        return rc;
    }
    // The first call asked only for the size; a zero size counts as "no certificate" and leaves
    // match untouched.
    std::vector<uint8_t> cert(len);
    rc = ContainerReadCert(slot, index, spec, cert.data(), &len);
    if (rc != SLOT_OK) {
        return rc;
    }
    // The unit's whole value, by its length: a zero byte inside it or a
    // longer value is another unit.
    const uint8_t* ou = nullptr;
    uint32_t ou_len = 0;
    // Errors from the parser are ignored here: a certificate that cannot be read simply does not
    // match.
    if (CertSubjectFirstOuValue(cert.data(), len, &ou, &ou_len) == SLOT_OK &&
        (SameText(ou, ou_len, "Enterprises") || SameText(ou, ou_len, "Units"))) {
        *match = true;
    }
    return SLOT_OK;
}

void ContainerScan(uint32_t slot) {
    SlotOpsState* s = StateOf(slot);
    // The scan marker lives in the token layer, so the certificates are read once per marker.
    // Clearing the marker, as SlotSetLabel and SlotInitToken do, makes the next call scan again.
    if (TokenContainerScanDone(slot) != 0) {
        return;
    }
    // Room for 16 entries; the loop below stops at the vector's size even if ContainerEnum reports
    // a larger count.
    std::vector<ContainerInfo> list(16);
    uint32_t count = 0;
    uint32_t rc = ContainerEnum(slot, list.data(), &count);
    // A failed enumeration returns without setting the marker, so the next PIN verification tries
    // the scan again.
    if (rc != SLOT_OK) {
        SLOT_TRACE("SlotConnect: container scan failed(0x%08x)", rc);
        return;
    }
    bool match = false;
    // Exchange certificate (key spec 1) first, then the signature one; only
    // those the record lists are read.
    for (uint32_t i = 0; i < count && i < list.size() && !match; ++i) {
        if ((list[i].exch_cert_flags & 1) != 0) {
            ReadCertOu(slot, static_cast<uint8_t>(i), 1, &match);
        }
        if (!match && (list[i].sig_cert_flags & 1) != 0) {
            ReadCertOu(slot, static_cast<uint8_t>(i), 2, &match);
        }
    }
    // Only ever raises the permission; a scan that finds nothing leaves an earlier grant in place.
    if (match) {
        s->cache_permitted = 1;
    }
    TokenSetContainerScanDone(slot);
}

}  // namespace

extern "C" void SlotScanContainers(uint32_t slot) {
    if (StateOf(slot) != nullptr) {
        ContainerScan(slot);
    }
}

extern "C" uint32_t SlotPinCacheStore(uint32_t slot, const uint8_t* pin, uint32_t len) {
    SlotOpsState* s = StateOf(slot);
    // A null PIN with length 0 is accepted, and it clears the cache.
    if (s == nullptr || (pin == nullptr && len > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Forgetting first means any failure below leaves the slot with nothing cached rather than the
    // old PIN.
    Forget(s);
    // Length 0 clears and succeeds. A length above SLOT_PIN_CACHE_MAX is refused after the old PIN
    // has already been dropped.
    if (len == 0 || len > SLOT_PIN_CACHE_MAX) {
        return len == 0 ? SLOT_OK : SLOT_E_BAD_ARGUMENT;
    }
    const CacheKey& k = TheCacheKey();
    if (k.rc != 0) {
        return k.rc;
    }
    uint8_t plain[SLOT_PIN_CACHE_MAX] = {};
    memcpy(plain, pin, len);
    // Rounds up to whole 8-byte blocks: length 6 gives 8, length 9 gives 16. The extra bytes are
    // the zeroes from plain's initialiser.
    uint32_t padded = (len + 7) / 8 * 8, out_len = 0;
    uint32_t rc = OsRandomBytes(s->iv, sizeof s->iv);
    // The last argument is 0 here and 1 in SlotPinCacheLoad; apart from that, the key, mode, IV
    // and padded length are the same.
    if (rc == SLOT_OK && DesCipher(k.key, kKindDes3Two, s->iv, plain, padded, s->pin, &out_len, 1, 0) != 1) {
        rc = SLOT_E_BAD_ARGUMENT;
    }
    ii_slot::Wipe(plain, sizeof plain);
    if (rc != SLOT_OK) {
        Forget(s);
        return rc;
    }
    s->pin_len = len;
    return SLOT_OK;
}

// Follows the size-query pattern: a null pin returns just the length, and a short buffer returns
// SLOT_E_BUFFER_TOO_SMALL with the length needed.
extern "C" uint32_t SlotPinCacheLoad(uint32_t slot, uint8_t* pin, uint32_t* length) {
    SlotOpsState* s = StateOf(slot);
    if (s == nullptr || length == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (s->pin_len == 0) {
        return SLOT_RC_NO_CACHED_PIN;
    }
    if (pin == nullptr) {
        *length = s->pin_len;
        return SLOT_OK;
    }
    if (*length < s->pin_len) {
        *length = s->pin_len;
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    uint8_t plain[SLOT_PIN_CACHE_MAX];
    // The padded length is recomputed from pin_len exactly as the store computed it; only pin_len
    // bytes of the deciphered block reach the caller.
    uint32_t padded = (s->pin_len + 7) / 8 * 8, out_len = 0;
    if (DesCipher(TheCacheKey().key, kKindDes3Two, s->iv, s->pin, padded, plain, &out_len, 1, 1) != 1) {
        return SLOT_E_BAD_ARGUMENT;
    }
    memcpy(pin, plain, s->pin_len);
    *length = s->pin_len;
    ii_slot::Wipe(plain, sizeof plain);
    return SLOT_OK;
}

// Returns the enciphered bytes, not the PIN. *len is the PIN's length, not the padded ciphertext
// length, and it is 0 when nothing is cached.
extern "C" const uint8_t* SlotPinCacheBytes(uint32_t slot, uint32_t* len) {
    SlotOpsState* s = StateOf(slot);
    if (s == nullptr) {
        return nullptr;
    }
    if (len != nullptr) {
        *len = s->pin_len;
    }
    return s->pin;
}

// Called by the device code whenever a slot's record is reset. It drops the PIN, the permission
// and the container scan marker together.
extern "C" void SlotOpsReset(uint32_t slot) {
    SlotOpsState* s = StateOf(slot);
    if (s != nullptr) {
        Forget(s);
        s->cache_permitted = 0;
        SlotForgetContainerScan(slot);
    }
}

extern "C" int SlotPinCachePermitted(uint32_t slot) {
    SlotOpsState* s = StateOf(slot);
    return s != nullptr && s->cache_permitted != 0 ? 1 : 0;
}

// Values below 128 are seconds as they are. Larger values become whole minutes with the top bit
// set: 300 s gives 5 | 0x80 = 0x85, 150 s gives 0x82, and from 7680 s (128 minutes) on the code is
// 0xFF.
extern "C" uint8_t SlotTimeoutCode(uint32_t seconds) {
    if (seconds < 128) {
        return static_cast<uint8_t>(seconds);
    }
    uint32_t minutes = seconds / 60;
    return minutes > 0x7F ? 0xFF : static_cast<uint8_t>(minutes | 0x80);
}

// The inverse of SlotTimeoutCode, up to rounding: 0x82 gives 120 s rather than the original 150,
// and 0xFF gives 127 * 60 = 7620 s.
extern "C" uint32_t SlotTimeoutSeconds(uint8_t code) { return (code & 0x80) != 0 ? (code & 0x7Fu) * 60u : code; }

extern "C" const char* SlotCharsetName(uint8_t value) { return value < 3 ? kCharsets[value] : nullptr; }
extern "C" const char* SlotLanguageName(uint8_t value) { return value < 3 ? kLanguages[value] : nullptr; }

// Charset names must match exactly, including case; language names below are compared ignoring
// ASCII case.
extern "C" int SlotCharsetValue(const char* name) {
    for (int i = 0; name != nullptr && i < 3; ++i) {
        if (strcmp(name, kCharsets[i]) == 0) {
            return i;
        }
    }
    return -1;
}

extern "C" int SlotLanguageValue(const char* name) {
    for (int i = 0; name != nullptr && i < 3; ++i) {
        if (SameIgnoringCase(name, kLanguages[i])) {
            return i;
        }
    }
    return -1;
}

// Joins the named values with "||" and returns how many names were counted, even when out is null
// or too small to hold them all.
extern "C" uint32_t SlotJoinNames(const uint8_t* list, uint32_t len, int languages, int unique, char* out,
                                  uint32_t cap) {
    if (out != nullptr && cap > 0) {
        out[0] = 0;
    }
    bool seen[3] = {false, false, false};
    uint32_t names = 0, used = 0;
    for (uint32_t i = 0; list != nullptr && i < len; ++i) {
        // Values 3 and above have no name and are skipped. With unique set, a repeat is skipped
        // too: the list {1, 0, 1} gives "GBK||UTF-8" and a count of 2.
        if (list[i] >= 3 || (unique != 0 && seen[list[i]])) {
            continue;
        }
        seen[list[i]] = true;
        const char* name = languages != 0 ? kLanguages[list[i]] : kCharsets[list[i]];
        // The separator goes before every name but the first, so a truncated output can end in the
        // middle of "||" or of a name.
        const char* parts[2] = {names > 0 ? "||" : "", name};
        ++names;
        if (out == nullptr || cap == 0) {
            continue;
        }
        for (const char* part : parts) {
            // Stops at cap minus 1 characters, keeping room for the NUL written after each name.
            for (; *part != 0 && used + 1 < cap; ++part) {
                out[used++] = *part;
            }
        }
        out[used] = 0;
    }
    return names;
}

extern "C" void SlotTokenInfoFromHeader(const uint8_t header[56], const char* device_id, int pin_state_read,
                                        uint8_t tries_left, const uint8_t* params, uint8_t info_flag,
                                        uint32_t free_public, uint32_t free_secret, uint32_t total_memory,
                                        TokenInfo* out) {
    memset(out, 0, sizeof *out);
    out->header0 = header[0];
    out->header1 = header[1];
    out->one = 1;
    // The label's length byte is capped at TOKEN_LABEL_MAX so the copy stays inside out->label
    // whatever the header holds.
    uint32_t label_len = header[kLabelLenOffset];
    if (label_len > TOKEN_LABEL_MAX) {
        label_len = TOKEN_LABEL_MAX;
    }
    memcpy(out->label, header + kLabelOffset, label_len);
    out->label_len = label_len;
    if (device_id != nullptr) {
        strncpy(out->device_id, device_id, 32);
    }
    if (pin_state_read != 0) {
        out->header53 = header[53];
        out->header52 = header[52];
    }
    out->flags = TokenLe32(header + kFlagsOffset);
    out->free_public = free_public;
    out->free_secret = free_secret;
    out->total_memory = total_memory;
    out->free_total = free_public + free_secret;
    if (params != nullptr) {
        // Bit 0 comes from params[7], bits 1 and 2 from params[8], and bits 16 and 17 from the low
        // two bits of params[9].
        out->capabilities = (params[7] & 1u) | (params[8] & 6u) | (static_cast<uint32_t>(params[9] & 3u) << 16);
    }
    // When the retry counter could not be read, tries_left reports 6 and the two PIN state bytes
    // stay zero.
    out->tries_left = pin_state_read != 0 ? tries_left : 6;
    out->device_info_flag = info_flag;
}

namespace {
// The string types a unit's value may take: UTF8String, PrintableString,
// TeletexString, UniversalString and BMPString.
bool IsDirectoryString(uint8_t tag) {
    return tag == 0x0C || tag == 0x13 || tag == 0x14 || tag == 0x1C || tag == 0x1E;
}
}  // namespace

extern "C" uint32_t CertSubjectFirstOuValue(const uint8_t* der, uint32_t len, const uint8_t** value,
                                            uint32_t* value_len) {
    if (der == nullptr || value == nullptr || value_len == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *value = nullptr;
    *value_len = 0;
    uint8_t tag;
    const uint8_t *cert, *tbs, *p;
    uint32_t cert_len, tbs_len, total, n;
    if (!Tlv(der, len, &tag, &cert, &cert_len, &total) || tag != 0x30 ||
        !Tlv(cert, cert_len, &tag, &tbs, &tbs_len, &total) || tag != 0x30) {
        return kMalformed;
    }
    // version [0] (optional), serial, signature algorithm, issuer, validity,
    // subject.
    p = tbs;
    n = tbs_len;
    const uint8_t* body;
    uint32_t body_len;
    if (!Tlv(p, n, &tag, &body, &body_len, &total)) {
        return kMalformed;
    }
    // The version field is optional; only a leading [0] tag is stepped over.
    if (tag == 0xA0) {
        p += total;
        n -= total;
    }
    // The four TLVs skipped here are the serial number, the signature algorithm, the issuer and
    // the validity, leaving p at the subject.
    for (int skip = 0; skip < 4; ++skip) {
        if (!Tlv(p, n, &tag, &body, &body_len, &total)) {
            return kMalformed;
        }
        p += total;
        n -= total;
    }
    const uint8_t* name;
    uint32_t name_len;
    if (!Tlv(p, n, &tag, &name, &name_len, &total) || tag != 0x30) {
        return kMalformed;
    }
    static const uint8_t kOuOid[] = {0x55, 0x04, 0x0B};
    // The subject is walked as a sequence of SETs, each holding one or more attribute SEQUENCEs.
    // The first attribute whose OID bytes equal kOuOid decides the result.
    while (name_len > 0) {
        const uint8_t* set;
        uint32_t set_len;
        if (!Tlv(name, name_len, &tag, &set, &set_len, &total) || tag != 0x31) {
            return kMalformed;
        }
        name += total;
        name_len -= total;
        while (set_len > 0) {
            const uint8_t *atv, *oid, *ou;
            uint32_t atv_len, oid_len, ou_len, t2;
            if (!Tlv(set, set_len, &tag, &atv, &atv_len, &t2) || tag != 0x30) {
                return kMalformed;
            }
            set += t2;
            set_len -= t2;
            uint32_t t3;
            if (!Tlv(atv, atv_len, &tag, &oid, &oid_len, &t3) || tag != 0x06 ||
                !Tlv(atv + t3, atv_len - t3, &tag, &ou, &ou_len, &total)) {
                return kMalformed;
            }
            // A matching attribute whose value is not one of the listed string types ends the
            // search as malformed rather than going on to a later unit.
            if (oid_len == sizeof kOuOid && memcmp(oid, kOuOid, sizeof kOuOid) == 0) {
                if (!IsDirectoryString(tag)) {
                    return kMalformed;
                }
                *value = ou;
                *value_len = ou_len;
                return SLOT_OK;
            }
        }
    }
    // Also reached for an empty subject.
    return kNotFound;
}

extern "C" uint32_t CertSubjectFirstOu(const uint8_t* der, uint32_t len, char* out, uint32_t cap) {
    if (der == nullptr || out == nullptr || cap == 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    out[0] = 0;
    const uint8_t* value;
    uint32_t value_len;
    uint32_t rc = CertSubjectFirstOuValue(der, len, &value, &value_len);
    if (rc == SLOT_OK) {
        // Truncates to cap minus 1 bytes and always terminates; on any failure out stays an empty
        // string.
        uint32_t k = value_len < cap - 1 ? value_len : cap - 1;
        memcpy(out, value, k);
        out[k] = 0;
    }
    return rc;
}

extern "C" uint32_t SlotGetInfo(uint32_t slot, uint8_t* out) {
    DeviceRecord* r = SlotRecord(slot);
    if (r == nullptr || out == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // A raw copy of the record's SlotInfo, so the caller's buffer must hold sizeof(SlotInfo)
    // bytes.
    memcpy(out, &r->info, sizeof(SlotInfo));
    return SLOT_OK;
}

extern "C" uint32_t SlotGetTokenInfo(uint32_t slot, TokenInfo* out) {
    DeviceRecord* r = SlotRecord(slot);
    if (r == nullptr || out == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t header[TOKEN_HEADER_LEN];
    uint32_t rc = TokenReadHeader(slot, header);
    if (rc != SLOT_OK) {
        SLOT_TRACE("SlotGetTokenInfo: header(0x%08x)", rc);
        return rc;
    }
    uint8_t left = 0, maximum = 0;
    // The retry counter is read only to decide whether the PIN state fields are filled in; its
    // failure does not fail the call.
    int pin_read = CosGetPinRetry(slot, kUserPin, &left, &maximum) == SLOT_OK ? 1 : 0;
    // A blank token: no free block, an image of size 0.
    uint32_t free_public = 0, free_secret = 0, memory = 0;
    // Failures of these queries are ignored, leaving the zeros set above.
    TokenGetFreeSpace(slot, 1, &free_public);
    TokenGetFreeSpace(slot, 2, &free_secret);
    TokenGetMemorySize(slot, &memory);
    SlotTokenInfoFromHeader(header, r->info.device_id, pin_read, left, TokenDeviceParams(slot), r->info_flag,
                            free_public, free_secret, memory, out);
    return SLOT_OK;
}

extern "C" uint32_t SlotInitToken(uint32_t slot, uint32_t* init_block) {
    SlotOpsState* s = StateOf(slot);
    if (s == nullptr || init_block == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Only a block whose first word is 0 is accepted; anything else returns SLOT_RC_INIT_BLOCK
    // before the token is touched.
    if (init_block[0] != 0) {
        return SLOT_RC_INIT_BLOCK;
    }
    SLOT_TRACE("SlotInitToken Enter! lSlot=%u", static_cast<unsigned>(slot));
    uint32_t rc = TokenInit(slot, reinterpret_cast<const TokenInitBlock*>(init_block));
    SLOT_TRACE("SlotInitToken lResult=0x%08x", rc);
    // After a successful initialisation, the cached PIN and the scan marker refer to a token that
    // no longer exists, so both are dropped and the PIN counter is bumped.
    if (rc == SLOT_OK) {
        Forget(s);
        SlotForgetContainerScan(slot);
        TokenBumpPinCounter(slot);
    }
    return rc;
}

extern "C" uint32_t SlotVerifyPin(uint32_t slot, uint32_t kind, const uint8_t* pin, uint32_t length) {
    SlotOpsState* s = StateOf(slot);
    if (s == nullptr || pin == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = TokenVerifyPin(slot, pin, length, kind);
    SLOT_TRACE("SlotVerifyPin kind=%u lResult=0x%08x", static_cast<unsigned>(kind), rc);
    // Only the user PIN, kind 1, touches the cache. A failed verification drops it, so a wrong PIN
    // is never kept and the old one is not offered again.
    if (kind == kUserPin) {
        if (rc == SLOT_OK) {
            uint32_t changed = 0;
            TokenCheckPinCounter(slot, &changed);  // refreshes this process's copy
            CacheIfPermitted(slot, pin, length);
        } else {
            Forget(s);
        }
    }
    return rc;
}

extern "C" uint32_t SlotChangePin(uint32_t slot, int32_t kind, const uint8_t* old_pin, uint32_t old_len,
                                  const uint8_t* new_pin, uint32_t new_len) {
    SlotOpsState* s = StateOf(slot);
    if (s == nullptr || old_pin == nullptr || new_pin == nullptr || kind < 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = TokenChangePin(slot, old_pin, old_len, new_pin, new_len, static_cast<uint32_t>(kind));
    SLOT_TRACE("ChangePin lResult=0x%08x", rc);
    // A changed user PIN drops the old cached one first, then caches the new PIN only if the scan
    // permits it. A failed change also drops the cache.
    if (static_cast<uint32_t>(kind) == kUserPin) {
        if (rc == SLOT_OK) {
            Forget(s);
            TokenBumpPinCounter(slot);
            CacheIfPermitted(slot, new_pin, new_len);
        } else {
            Forget(s);
        }
    }
    return rc;
}

extern "C" uint32_t SlotGetCachedPin(uint32_t slot, uint8_t* pin, uint32_t* length) {
    SlotOpsState* s = StateOf(slot);
    if (s == nullptr || length == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t changed = 0;
    TokenCheckPinCounter(slot, &changed);
    // A changed PIN counter, or a slot without permission, empties the cache before loading, so
    // the load then reports SLOT_RC_NO_CACHED_PIN.
    if (changed != 0 || s->cache_permitted == 0) {
        Forget(s);
    }
    uint32_t rc = SlotPinCacheLoad(slot, pin, length);
    SLOT_TRACE("SlotGetCachedPin lResult=0x%08x", rc);
    return rc;
}

extern "C" uint32_t SlotClearCachedPin(uint32_t slot) {
    SlotOpsState* s = StateOf(slot);
    if (s == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    Forget(s);
    return SLOT_OK;
}

extern "C" uint32_t SlotSetLabel(uint32_t slot, const uint8_t* label, uint32_t length) {
    SlotOpsState* s = StateOf(slot);
    if (s == nullptr || (label == nullptr && length > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (length > TOKEN_LABEL_MAX) {
        return SLOT_RC_LABEL_LONG;
    }
    // The label is zero-padded to TOKEN_LABEL_MAX, and its length goes into the last byte. The
    // field is written at kLabelOffset, while SlotTokenInfoFromHeader reads the length at
    // kLabelLenOffset, so the two agree only while kLabelOffset + TOKEN_LABEL_MAX equals
    // kLabelLenOffset.
    uint8_t field[TOKEN_LABEL_MAX + 1] = {};
    if (length > 0) {
        memcpy(field, label, length);
    }
    field[TOKEN_LABEL_MAX] = static_cast<uint8_t>(length);
    uint32_t rc = FileSelect(slot, TOKEN_HEADER_FILE, 0);
    if (rc == SLOT_OK) {
        rc = FileWriteBinary(slot, field, kLabelOffset, sizeof field);
    }
    SLOT_TRACE("SlotSetLabel lResult=0x%08x", rc);
    if (rc == SLOT_OK) {
        TokenBumpContentCounter(slot);  // clears the scan marker too
    }
    return rc;
}

extern "C" uint32_t SlotGetCurrentCharset(uint32_t slot, uint8_t* charset, uint8_t* language) {
    if (SlotRecord(slot) == nullptr || charset == nullptr || language == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = CosGetCharsetLanguage(slot, charset, language);
    if (rc == SLOT_OK) {
        SLOT_TRACE("Charset=%u Language=%u", *charset, *language);
    }
    return rc;
}

namespace {

uint32_t NameList(uint32_t slot, char* out, uint32_t size, int languages, int unique) {
    if (SlotRecord(slot) == nullptr || out == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t list[SLOT_TRANSMIT_BUFFER];
    uint32_t len = sizeof list;
    uint32_t rc = languages != 0 ? CosGetLanguageList(slot, list, &len) : CosGetCharsetList(slot, list, &len);
    if (rc != SLOT_OK) {
        return rc;
    }
    // An empty list from the card is success for languages but 1 for charsets. The same holds
    // below when no charset value has a name.
    if (len == 0) {
        return languages != 0 ? static_cast<uint32_t>(SLOT_OK) : 1u;
    }
    uint32_t names = SlotJoinNames(list, len, languages, unique, out, size);
    return names == 0 && languages == 0 ? 1u : static_cast<uint32_t>(SLOT_OK);
}

// The unsized forms have no size to stop at, and the card's answer is
// outside data: they name each value once and never write more than the
// three names joined (19 characters and a NUL), where an unbounded append
// of every byte would run past any caller's buffer.
enum : uint32_t { kUnsizedList = 20 };

}  // namespace

extern "C" uint32_t SlotGetCharsetList(uint32_t slot, char* out, uint32_t size) {
    return NameList(slot, out, size, 0, 0);
}
extern "C" uint32_t SlotGetCharsetListUnsized(uint32_t slot, char* out) {
    return NameList(slot, out, kUnsizedList, 0, 1);
}
extern "C" uint32_t SlotGetLanguageList(uint32_t slot, char* out, uint32_t size) {
    return NameList(slot, out, size, 1, 0);
}
extern "C" uint32_t SlotGetLanguageListUnsized(uint32_t slot, char* out) {
    return NameList(slot, out, kUnsizedList, 1, 1);
}

extern "C" uint32_t SlotSetCharset(uint32_t slot, const char* name) {
    if (SlotRecord(slot) == nullptr || name == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    int v = SlotCharsetValue(name);
    // An unknown charset name returns 1, whereas an unknown language below returns
    // SLOT_E_BAD_ARGUMENT.
    return v < 0 ? 1 : CosSetCharset(slot, static_cast<uint8_t>(v));
}

extern "C" uint32_t SlotSetLanguage(uint32_t slot, const char* name) {
    if (SlotRecord(slot) == nullptr || name == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    int v = SlotLanguageValue(name);
    return v < 0 ? SLOT_E_BAD_ARGUMENT : CosSetLanguage(slot, static_cast<uint8_t>(v));
}

extern "C" uint32_t SlotSetLanguageType(uint32_t slot) {
    SLOT_TRACE("SlotSetLanguageType lSlot=%u", static_cast<unsigned>(slot));
    // Only checks that the slot exists; nothing is sent to the card.
    return SlotRecord(slot) == nullptr ? SLOT_E_BAD_ARGUMENT : SLOT_OK;
}

extern "C" uint32_t SlotSetSharedText(uint32_t slot, const SlotWideChar* text) {
    if (SlotRecord(slot) == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t* section = TokenImageSection(slot);
    if (section == nullptr || TokenImageGeometry(slot) == nullptr) {
        return 1;
    }
    uint8_t* area = section + TOKEN_SHARED_TEXT;
    memset(area, 0, TOKEN_SHARED_TEXT_LEN);
    // The area is cleared, a fixed marker goes in byte 0, and byte 1 stays zero. Characters follow
    // from byte 2 as two bytes each, low byte first, up to SLOT_SHARED_TEXT_CHARS or the first
    // zero.
    area[0] = 0x5A;
    for (uint32_t i = 0; text != nullptr && i < SLOT_SHARED_TEXT_CHARS && text[i] != 0; ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        area[2 + 2 * i] = static_cast<uint8_t>(c);
        area[3 + 2 * i] = static_cast<uint8_t>(c >> 8);
    }
    return SLOT_OK;
}

extern "C" uint32_t SlotSetCustomData(uint32_t slot, const uint8_t* data) {
    if (SlotRecord(slot) == nullptr || data == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return CosSetCustomData(slot, data);
}

extern "C" uint32_t SlotGetTimeoutSetting(uint32_t slot, uint8_t* code) {
    if (SlotRecord(slot) == nullptr || code == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint16_t seconds = 0;
    uint32_t rc = CosGetTimeout(slot, &seconds);
    if (rc == SLOT_OK) {
        *code = SlotTimeoutCode(seconds);
    }
    return rc;
}

extern "C" uint32_t SlotSetTimeoutSetting(uint32_t slot, uint8_t code) {
    if (SlotRecord(slot) == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return CosSetTimeout(slot, static_cast<uint16_t>(SlotTimeoutSeconds(code)));
}

extern "C" uint32_t SlotGetUserPinChangeState(uint32_t slot, uint8_t* state) {
    if (SlotRecord(slot) == nullptr || state == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return CosGetPinChangeState(slot, kUserPin, state);
}

extern "C" uint32_t SlotGetPinRetryCount(uint32_t slot, uint8_t* left, uint8_t* maximum) {
    if (SlotRecord(slot) == nullptr || left == nullptr || maximum == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return CosGetPinRetry(slot, kUserPin, left, maximum);
}

extern "C" uint32_t SlotTransmit(uint32_t slot, const uint8_t* command, uint32_t length, uint8_t* response,
                                 uint32_t* response_len, uint32_t secure) {
    if (SlotRecord(slot) == nullptr || command == nullptr || response_len == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ii_slot::WipedBytes buf(SLOT_TRANSMIT_BUFFER);
    uint32_t n = SLOT_TRANSMIT_BUFFER;
    uint32_t rc = SlotTransmitApdu(slot, buf.data(), &n, command, length, secure);
    if (rc != SLOT_OK) {
        *response_len = 0;
        return rc;
    }
    // A null response only reports the length, as a size query. A response shorter than the answer
    // gets the needed length and SLOT_E_BUFFER_TOO_SMALL, and no bytes are copied.
    if (response != nullptr) {
        if (*response_len < n) {
            *response_len = n;
            return SLOT_E_BUFFER_TOO_SMALL;
        }
        memcpy(response, buf.data(), n);
    }
    *response_len = n;
    return SLOT_OK;
}

extern "C" uint32_t SlotGenRand(uint32_t slot, uint8_t* out, uint32_t length) {
    if (SlotRecord(slot) == nullptr || out == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // At most 300 bytes per call; larger requests are refused before the card is asked.
    if (length > kRandomLimit) {
        return SLOT_E_LIMIT;
    }
    uint32_t rc = TokenGenRandom(slot, out, length);
    if (rc != SLOT_OK) {
        SLOT_TRACE("SlotGenRand: challenge failed(0x%08x)", rc);
    }
    return rc;
}

extern "C" uint32_t SlotGetSignature(uint32_t slot, uint8_t container, int32_t key_spec, uint8_t* sig,
                                     uint32_t* length) {
    if (SlotRecord(slot) == nullptr || length == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ContainerInfo info;
    uint32_t rc = ContainerGetInfo(slot, container, &info);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Key spec 2 selects the signature key and any other value selects the exchange key. An index
    // of 0 means the container has no such key.
    uint8_t index = key_spec == 2 ? info.sig_key_index : info.exch_key_index;
    if (index == 0) {
        return kNotFound;
    }
    uint8_t buf[kSignatureBuffer];
    uint32_t n = sizeof buf;
    rc = CosGetSignature(slot, buf, &n);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Follows the same size-query and buffer-too-small rules as SlotTransmit.
    if (sig != nullptr && *length < n) {
        *length = n;
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    if (sig != nullptr) {
        memcpy(sig, buf, n);
    }
    *length = n;
    return SLOT_OK;
}

extern "C" uint32_t SlotSignControl(uint32_t slot, uint8_t p2) {
    if (SlotRecord(slot) == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return CosSignControl(slot, p2);
}

extern "C" uint32_t SlotNotSupported(void) { return SLOT_E_NOT_SUPPORTED_ENTRY; }

extern "C" uint32_t Slot2GGetSignType(uint32_t slot) {
    DeviceRecord* r = SlotRecord(slot);
    if (r == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Returns 1 for cards older than TOKEN_NEW_PINS_VERSION and 0 for newer ones.
    return r->card_version < TOKEN_NEW_PINS_VERSION ? 1 : 0;
}

extern "C" uint32_t CreateListFile(uint32_t slot, uint16_t first, uint16_t count) {
    if (SlotRecord(slot) == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Four header bytes plus 12 per entry: a count of 100 gives 1204 bytes. A count of 5461 gives
    // 65536, above the 16-bit limit, so 5460 entries is the most accepted.
    const uint32_t size = kListEntryBytes * count + kListHeadBytes;
    if (size > 0xFFFF) {
        return kNoSpace;  // more than any area holds
    }
    uint32_t rc = FileCreate(slot, kListFile, size, 0);
    if (rc != SLOT_OK) {
        SLOT_TRACE("CreateListFile: create failed(0x%08x)", rc);
        return rc;
    }
    // The file is zero-filled apart from first and count in its head, and it is written in one
    // call whose size already fits in 16 bits.
    std::vector<uint8_t> file(size, 0);
    TokenPut16(file.data(), first);
    TokenPut16(file.data() + 2, count);
    rc = FileWriteBinary(slot, file.data(), 0, static_cast<uint16_t>(size));
    if (rc != SLOT_OK) {
        SLOT_TRACE("CreateListFile: write failed(0x%08x)", rc);
    }
    return rc;
}

extern "C" uint32_t SlotConnectFinish(uint32_t slot, uint16_t code) {
    if (StateOf(slot) == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t header[TOKEN_HEADER_LEN];
    uint32_t rc = TokenReadHeader(slot, header);
    if (rc != SLOT_OK) {
        // A token whose header cannot be read carries no code to check and
        // no certificate to scan; its connection stands.
        SLOT_TRACE("SlotConnect: header(0x%08x)", rc);
        return SLOT_OK;
    }
    // The check applies only when header flag bit 0x400 is set and the caller passes a nonzero
    // code. Header bytes 2 and 3 form the code high byte first, so code 0x1234 matches header[2] =
    // 0x12 and header[3] = 0x34.
    if ((TokenLe32(header + kFlagsOffset) & kHeaderCodeFlag) != 0 && code != 0 &&
        (static_cast<uint16_t>(header[2] << 8 | header[3])) != code) {
        return SLOT_RC_CODE_MISMATCH;
    }
    return SLOT_OK;
}
