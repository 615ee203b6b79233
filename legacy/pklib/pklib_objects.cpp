/*
 * Creates, reads, rewrites and destroys PKCS objects on the token, each being an 18-byte entry in
 * the directory file plus up to two files: an attribute blob and, for keys, a key record, with ids
 * taken from 0x5000 upward. A shared cache mirrors the header, the entries and the contents of
 * public files, so most reads of public objects never reach the token. Every change takes the
 * device lock, selects the PKCS application and re-reads the directory with RefreshDirectory
 * before picking slots or ids. It then marks the entry creating, replacing or deleting before
 * touching files, so RepairTokenDirectory can undo or finish a change cut short. Key objects are
 * split: modulus, exponent or CRT parts go into a key record built by BuildPublicKeyRecord or
 * BuildPrivateKeyRecord, and the remaining attribute records go into the attribute file.
 */
#include "legacy/pklib/pklib_objects.h"

#include <string.h>

#include <vector>

#include "libs/alg/alg_bytes.h"
#include "legacy/pklib/pklib_internal.h"
#include "legacy/pklib/pklib_trace.h"
#include "legacy/pklib/token_cache.h"

using ii_alg::Wipe;

namespace {

// Written to free a slot; Entry::Free also accepts an all-zero entry.
const uint8_t kFreeEntry[kPklibEntrySize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Key parts that never sit in an attribute file.
const uint32_t kPrivateParts[] = {0x123, 0x124, 0x125, 0x126, 0x127, 0x128};
// StripAttributes removes these eight types from a public key's attribute blob, since the key
// record carries the key values; key-pair generation strips them from the private template too.
const uint32_t kPublicKeyParts[] = {0x120, 0x122, 0x123, 0x124, 0x125, 0x126, 0x127, 0x128};

// The directory's 16-bit fields are stored low byte first; e.g. bytes 0x01 0x50 read as 0x5001.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void AppendLe32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Byte 0 type, 1 state, 2 to 5 the object's a to d bytes (byte 2 nonzero marks a private object),
// 6 attribute file id, 8 key file id, 10 attribute length, 12 key length, 14 key-size word.
struct Entry {
    uint8_t b[kPklibEntrySize] = {};
    uint8_t type() const { return b[0]; }
    uint8_t state() const { return b[1]; }
    uint8_t a() const { return b[2]; }
    uint16_t attrId() const { return Le16(b + 6); }
    uint16_t keyId() const { return Le16(b + 8); }
    uint16_t attrLength() const { return Le16(b + 10); }
    uint16_t keyLength() const { return Le16(b + 12); }
    uint16_t word() const { return Le16(b + 14); }
    // Only all-zero or all-0xFF counts as free; any other entry is occupied whatever its state,
    // which AllocateIds and FreeIndex rely on so an interrupted change's slot and files are not
    // reused.
    bool Free() const {
        bool zero = true, ff = true;
        for (uint8_t v : b) {
            zero = zero && v == 0;
            ff = ff && v == 0xFF;
        }
        return zero || ff;
    }
    bool InUse() const { return !Free() && state() == kEntryInUse; }
};

// File access bytes from an entry's: 0xFF (and any value the token does
// not know) becomes 2, "after the user PIN".
uint8_t Access(uint8_t v) {
    // e.g. Access(0xFF) gives kTokenAccessUser, while values up to kTokenAccessEither pass through
    // unchanged.
    return v <= kTokenAccessEither ? v : static_cast<uint8_t>(kTokenAccessUser);
}

class DeviceLock {
public:
    // Locks with a timeout of 0xFFFFFFFF and unlocks in the destructor only when the lock
    // succeeded, so callers just return rv() on failure.
    explicit DeviceLock(TokenApiHandle h) : h_(h) { rv_ = PklibApi()->Lock(h, 0xFFFFFFFFu); }
    ~DeviceLock() {
        if (rv_ == 0) {
            PklibApi()->Unlock(h_);
        }
    }
    uint32_t rv() const { return rv_; }

private:
    TokenApiHandle h_;
    uint32_t rv_;
};

class CacheLock {
public:
    // A null ref gives a null block; every user tests block() before reading it.
    explicit CacheLock(TokenCacheRef* ref) : ref_(ref), block_(ref != nullptr ? ref->Lock() : nullptr) {}
    ~CacheLock() {
        if (block_ != nullptr) {
            ref_->Unlock();
        }
    }
    uint8_t* block() const { return block_; }

private:
    TokenCacheRef* ref_;
    uint8_t* block_;
};

// The entry count of the cached header (0 when there is none or it is out
// of range).
uint32_t EntryCount(TokenDeviceContext* c) {
    CacheLock l(c->cache);
    if (l.block() == nullptr) {
        return 0;
    }
    // Byte 9 of the cached header is the entry count; a count over kPklibMaxEntries reads as 0 so
    // no loop walks past the cache's entries.
    uint32_t n = l.block()[kCacheHeader + 9];
    return n <= kPklibMaxEntries ? n : 0;
}

// The cached entry; a malformed one reads as free and is never followed.
Entry GetEntry(TokenDeviceContext* c, uint32_t index) {
    Entry e;
    CacheLock l(c->cache);
    // When the cache is missing or TokenCacheGetEntry fails, e stays all zero as well, so every
    // failure reads as a free entry.
    if (l.block() != nullptr && TokenCacheGetEntry(l.block(), index, e.b) == 0 && !PklibEntryValid(e.b)) {
        memset(e.b, 0, sizeof(e.b));
    }
    return e;
}

// Writes n adjacent entries to the directory file, then to the cache.
uint32_t PutEntries(TokenDeviceContext* c, uint32_t index, const Entry* entries, uint32_t n) {
    TokenApiPort* api = PklibApi();
    // Room for two entries: CreateObject and the repair write one, GenerateKeyPair and UndoEntries
    // up to two.
    uint8_t bytes[2 * kPklibEntrySize];
    for (uint32_t i = 0; i < n; ++i) {
        memcpy(bytes + i * kPklibEntrySize, entries[i].b, kPklibEntrySize);
    }
    uint32_t rv = api->SelectFile(c->handle, kPklibDirectoryFile);
    if (rv == 0) {
        // The token is written first and the cache only on success, so the cache never shows a
        // change the token lacks. Entry 3 starts at byte 54.
        rv = api->WriteBinary(c->handle, index * kPklibEntrySize, bytes, n * kPklibEntrySize);
    }
    if (rv == 0) {
        CacheLock l(c->cache);
        for (uint32_t i = 0; l.block() != nullptr && i < n; ++i) {
            TokenCachePutEntry(l.block(), index + i, entries[i].b);
        }
    }
    return rv;
}

// The directory as the token holds it, read again before a change (the
// device lock is held and the PKCS application selected). A process whose
// token could not open its shared cache works from a copy of its own, made
// when it connected: it would pick directory slots and file ids that
// another process on the token has taken since, and the sharers' copy
// misses that process's changes the same way. An entry that changed takes
// the cached values of its old files with it, as a file id may now name
// another object.
uint32_t RefreshDirectory(TokenDeviceContext* c) {
    TokenApiPort* api = PklibApi();
    uint8_t header[kPklibHeaderSize];
    uint32_t rv = api->SelectFile(c->handle, kPklibHeaderFile);
    if (rv == 0) {
        rv = api->ReadBinary(c->handle, header, 0, kPklibHeaderSize);
    }
    if (rv != 0) {
        return rv;
    }
    // Byte 9 of the header is the entry count, checked before it sizes the read below.
    const uint32_t count = header[9];
    if (count > kPklibMaxEntries) {
        return kPklibBadArgument;
    }
    // Slots from count up stay zero, so the loop below frees cached entries past the token's
    // count.
    uint8_t entries[kPklibMaxEntries * kPklibEntrySize] = {};
    rv = api->SelectFile(c->handle, kPklibDirectoryFile);
    if (rv == 0 && count > 0) {
        rv = api->ReadBinary(c->handle, entries, 0, count * kPklibEntrySize);
    }
    if (rv != 0) {
        return rv;
    }
    CacheLock l(c->cache);
    if (l.block() == nullptr) {
        return kPklibCacheLock;
    }
    memcpy(l.block() + kCacheHeader, header, kPklibHeaderSize);
    for (uint32_t i = 0; i < kPklibMaxEntries; ++i) {
        Entry now;
        if (i < count && PklibEntryValid(entries + i * kPklibEntrySize)) {
            memcpy(now.b, entries + i * kPklibEntrySize, kPklibEntrySize);
        }
        Entry was;
        // Unchanged entries are skipped, so their cached file contents survive the refresh.
        memcpy(was.b, l.block() + kCacheEntries + i * kCacheEntrySize, kPklibEntrySize);
        if (memcmp(was.b, now.b, kPklibEntrySize) == 0) {
            continue;
        }
        if (!was.Free()) {
            // Both old ids lose their cached contents, since after the change the same id may name
            // another object's file.
            for (uint16_t id : {was.attrId(), was.keyId()}) {
                if (id != 0) {
                    TokenCacheDrop(l.block(), id);
                }
            }
        }
        TokenCachePutEntry(l.block(), i, now.b);
    }
    return 0;
}

// Bytes wiped when the scope ends, whichever way it ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::vector<uint8_t>* bytes) : bytes_(bytes) {}
    ~WipeOnExit() { Wipe(bytes_->data(), bytes_->size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::vector<uint8_t>* bytes_;
};

// The entry at index still names the object the caller looked up before
// the directory was read again. Its limit: an object destroyed and made
// again at the same index by another process, of the same type, takes the
// same lowest free file ids, and no field of the entry (lengths, access
// bytes, key-size word) need differ, so a stale handle's write or destroy
// then reaches the new object. The token keeps no count of changes that
// would tell the two apart.
bool SameObject(const Entry& before, const Entry& now) {
    return now.InUse() && now.type() == before.type() && now.attrId() == before.attrId() &&
           now.keyId() == before.keyId();
}

void CacheFile(TokenDeviceContext* c, uint16_t id, const std::vector<uint8_t>* content) {
    // Id 0 means the object has no such file.
    if (id == 0) {
        return;
    }
    CacheLock l(c->cache);
    if (l.block() == nullptr) {
        return;
    }
    // Dropping first makes null or empty content simply clear the cached file.
    TokenCacheDrop(l.block(), id);
    if (content != nullptr && !content->empty()) {
        TokenCacheStore(l.block(), id, content->data(), static_cast<uint32_t>(content->size()));
    }
}

bool CachedFile(TokenDeviceContext* c, uint16_t id, uint32_t expected, std::vector<uint8_t>* out) {
    CacheLock l(c->cache);
    if (l.block() == nullptr || id == 0) {
        return false;
    }
    out->assign(expected, 0);
    uint32_t length = expected;
    // Fails unless the cached length equals the length the entry records, so a stale cached file
    // of another size forces a read from the token.
    if (TokenCacheRead(l.block(), id, out->data(), &length) != 0 || length != expected) {
        out->clear();
        return false;
    }
    return true;
}

void ResetFreeSpace(TokenDeviceContext* c) {
    CacheLock l(c->cache);
    if (l.block() != nullptr) {
        // Set to 0 before each change to the token's file space.
        TokenCacheSetWord(l.block(), kCacheFreeSpace, 0);
    }
}

enum FileKind { kPlainFile, kPublicKeyFile, kPrivateKeyFile };

// Replaces file id with content: delete (result ignored), create, write,
// finish.
uint32_t WriteNewFile(TokenApiHandle h, uint16_t id, FileKind kind, const std::vector<uint8_t>& content,
                      const Entry& e) {
    TokenApiPort* api = PklibApi();
    // Clears a leftover file with this id, e.g. from an interrupted change; its error is ignored
    // because usually nothing is there.
    api->RemoveFile(h, id);
    uint32_t rv;
    if (kind == kPublicKeyFile) {
        // Key files take their size from the key-size word and access from bytes 4 and 5; plain
        // files take their size from the content and access from bytes 2, 4 and 5.
        rv = api->CreatePubKeyFile(h, id, Access(e.b[4]), Access(e.b[5]), e.word());
    } else if (kind == kPrivateKeyFile) {
        rv = api->CreatePriKeyFile(h, id, Access(e.b[4]), Access(e.b[5]), e.word());
    } else {
        rv = api->CreatePlainFile(h, id, static_cast<uint32_t>(content.size()), Access(e.b[2]), Access(e.b[4]),
                                  Access(e.b[5]));
    }
    if (rv == 0) {
        rv = api->SelectFile(h, id);
    }
    if (rv == 0 && !content.empty()) {
        rv = api->WriteBinary(h, 0, content.data(), static_cast<uint32_t>(content.size()));
    }
    if (rv == 0) {
        // FinishFile comes only after the whole content is written.
        rv = api->FinishFile(h, id);
    }
    return rv;
}

uint32_t ReadFile(TokenApiHandle h, uint16_t id, uint32_t length, std::vector<uint8_t>* out) {
    TokenApiPort* api = PklibApi();
    out->assign(length, 0);
    uint32_t rv = api->SelectFile(h, id);
    // A zero length only selects the file and returns an empty vector.
    if (rv == 0 && length > 0) {
        rv = api->ReadBinary(h, out->data(), 0, length);
    }
    return rv;
}

// The public-key record of a key file: its head, then n + e bytes.
uint32_t ReadKeyRecordFile(TokenApiHandle h, uint16_t id, uint32_t fileLength, std::vector<uint8_t>* out) {
    TokenApiPort* api = PklibApi();
    uint8_t head[4];
    uint32_t rv = api->SelectFile(h, id);
    if (rv == 0) {
        rv = api->ReadBinary(h, head, 0, 4);
    }
    if (rv != 0) {
        return rv;
    }
    // A length byte of 0 stands for 256; e.g. head bytes 0x00 0x03 give n 256 and e 3, a 263-byte
    // record. 516 is 4 + 256 + 256, the largest record.
    uint32_t n = head[2] != 0 ? head[2] : 256;
    uint32_t e = head[3] != 0 ? head[3] : 256;
    if (head[0] != 0xC0 || head[1] != 0x82 || 4 + n + e > fileLength || 4 + n + e > 516) {
        return kPklibBadArgument;
    }
    out->assign(head, head + 4);
    out->resize(4 + n + e);
    return api->ReadBinary(h, out->data() + 4, 4, n + e);
}

// Verifies this process's user PIN before a private object is read from
// the token; a failure forgets the PIN.
uint32_t VerifyProcessPin(TokenDeviceContext* c) {
    uint8_t pin[kTokenMaxPinLength];
    uint32_t length = 0;
    if (!PklibProcessPin(c, pin, &length)) {
        return kPklibNoPin;
    }
    uint32_t rv = PklibApi()->VerifyPin(c->handle, pin, static_cast<uint8_t>(length), kTokenPinUser);
    // The PIN copy is wiped right after the verify, whatever its result.
    Wipe(pin, sizeof(pin));
    if (rv != 0) {
        PklibForgetPin(c);
        // Blocked statuses become kPklibPinLocked; any other error passes through unchanged.
        return TokenApiIsBlocked(rv) ? static_cast<uint32_t>(kPklibPinLocked) : rv;
    }
    return 0;
}

// Returns the first record of the type; later duplicates are ignored.
const BlobRecord* Find(const std::vector<BlobRecord>& records, uint32_t type) {
    for (const BlobRecord& r : records) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

uint64_t UnsignedValue(const BlobRecord* r) {
    uint64_t v = 0;
    // Little-endian over at most 8 bytes; null gives 0. E.g. value bytes 0x00 0x08 give 2048.
    for (uint32_t i = 0; r != nullptr && i < r->length && i < 8; ++i) {
        v |= static_cast<uint64_t>(r->value[i]) << (8 * i);
    }
    return v;
}

// A modulus-bits record whose value names more than a 256-byte modulus (or
// does not fit 64 bits at all): taken in 32 bits it would shrink to some
// small size and build a record of the wrong length.
bool ModulusBitsTooLarge(const BlobRecord* bits) {
    if (bits == nullptr) {
        return false;
    }
    for (uint32_t i = 8; i < bits->length; ++i) {
        if (bits->value[i] != 0) {
            return true;
        }
    }
    // e.g. 2048 bits give 256 bytes and pass; 2056 bits give 257 and are refused.
    return UnsignedValue(bits) / 8 > 256;
}

bool IsRsa(const std::vector<BlobRecord>& records) {
    const BlobRecord* kt = Find(records, kAttrKeyType);
    // A key type is RSA only when its record exists, holds 1 to 8 bytes and is zero.
    if (kt == nullptr || kt->length == 0 || kt->length > 8) {
        return false;
    }
    return UnsignedValue(kt) == 0;
}

// Lowest free file ids (ids of every entry not free count as used, so an
// interrupted change's files are never taken).
bool AllocateIds(TokenDeviceContext* c, uint32_t k, uint16_t* ids) {
    // 0xF6 flags cover ids 0x5000 to 0x50F5; ids outside that range are neither marked nor handed
    // out.
    bool used[0xF6] = {};
    uint32_t count = EntryCount(c);
    for (uint32_t i = 0; i < count; ++i) {
        Entry e = GetEntry(c, i);
        if (e.Free()) {
            continue;
        }
        for (uint16_t id : {e.attrId(), e.keyId()}) {
            if (id >= 0x5000 && id <= 0x50F5) {
                used[id - 0x5000] = true;
            }
        }
    }
    uint32_t got = 0;
    // e.g. with 0x5000 and 0x5002 used and k = 2, the ids are 0x5001 and 0x5003.
    for (uint32_t i = 0; i < 0xF6 && got < k; ++i) {
        if (!used[i]) {
            ids[got++] = static_cast<uint16_t>(0x5000 + i);
        }
    }
    return got == k;
}

// Lowest index whose entry and the run - 1 after it are free; -1 if none.
int FreeIndex(TokenDeviceContext* c, uint32_t run) {
    uint32_t count = EntryCount(c);
    // Searches only below the header's count; a run of 2 keeps a key pair's entries adjacent, so
    // their handles are index + 1 and index + 2.
    for (uint32_t i = 0; i + run <= count; ++i) {
        bool ok = true;
        for (uint32_t k = 0; k < run && ok; ++k) {
            ok = GetEntry(c, i + k).Free();
        }
        if (ok) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

uint32_t ModulusBytesOf(const std::vector<BlobRecord>& records, uint32_t partLength) {
    const BlobRecord* bits = Find(records, kAttrModulusBits);
    // Modulus bits first (e.g. 1024 give 128), then the modulus length, then twice the field
    // length, since a CRT prime is half the modulus.
    if (bits != nullptr && UnsignedValue(bits) > 7) {
        return static_cast<uint32_t>(UnsignedValue(bits) / 8);
    }
    const BlobRecord* modulus = Find(records, kAttrModulus);
    if (modulus != nullptr && modulus->length > 0) {
        return modulus->length;
    }
    return partLength * 2;
}

uint16_t KeySizeWord(uint32_t modulusBytes) {
    // 128 bytes are stored as 0 and any other size as itself, e.g. 256 stays 256.
    return static_cast<uint16_t>(modulusBytes == 128 ? 0 : modulusBytes);
}

// Undoes the entries of an operation that failed: their files go and the
// entries are freed (best effort; the repair after the next login finishes
// what the token refuses now).
void UndoEntries(TokenDeviceContext* c, uint32_t index, uint32_t n) {
    TokenApiPort* api = PklibApi();
    Entry freed[2];
    bool gone = true;
    // n is 1 or 2, matching the two slots of freed.
    for (uint32_t i = 0; i < n; ++i) {
        Entry e = GetEntry(c, index + i);
        for (uint16_t id : {e.attrId(), e.keyId()}) {
            if (id != 0) {
                uint32_t rv = api->RemoveFile(c->handle, id);
                gone = gone && (rv == 0 || rv == kTokenApiAbsent);
            }
        }
        memcpy(freed[i].b, kFreeEntry, kPklibEntrySize);
    }
    // An entry whose files stay keeps its state for the repair.
    if (gone) {
        PutEntries(c, index, freed, n);
    }
}

uint32_t Begin(TokenDeviceContext* context) {
    // Every operation starts here: the context must pass PklibCheckContext, belong to the PKCS
    // application version and have a cache.
    uint32_t rv = PklibCheckContext(context);
    if (rv == 0 && (context->appVersion != kAppVersionPkcs || context->cache == nullptr)) {
        rv = kPklibBadHandle;
    }
    return rv;
}

}  // namespace

// ---- Record formats ----

bool ParseAttributeBlob(const uint8_t* blob, size_t length, std::vector<BlobRecord>* records) {
    // Records are a 4-byte little-endian type, a 4-byte length, then the value; the parsed records
    // point into blob, so they are only usable while blob lives.
    records->clear();
    size_t at = 0;
    while (at < length) {
        if (length - at < 8) {
            return false;
        }
        uint32_t type = Le32(blob + at);
        uint32_t n = Le32(blob + at + 4);
        // Compared by subtraction, so a huge n cannot overflow at + 8 + n; e.g. 10 bytes left with
        // n 3 fails since only 2 follow the head.
        if (n > length - at - 8) {
            return false;
        }
        records->push_back({type, blob + at + 8, n});
        at += 8 + n;
    }
    return true;
}

// Kept records are written back in the same format and order.
std::vector<uint8_t> StripAttributes(const std::vector<BlobRecord>& records, const uint32_t* types, size_t count) {
    std::vector<uint8_t> out;
    for (const BlobRecord& r : records) {
        bool drop = false;
        for (size_t i = 0; i < count; ++i) {
            drop = drop || r.type == types[i];
        }
        if (!drop) {
            AppendLe32(&out, r.type);
            AppendLe32(&out, r.length);
            out.insert(out.end(), r.value, r.value + r.length);
        }
    }
    return out;
}

uint32_t BuildPublicKeyRecord(const std::vector<BlobRecord>& records, std::vector<uint8_t>* record) {
    const BlobRecord* bits = Find(records, kAttrModulusBits);
    const BlobRecord* modulus = Find(records, kAttrModulus);
    const BlobRecord* exponent = Find(records, kAttrPublicExponent);
    if (ModulusBitsTooLarge(bits)) {
        return kPklibFailed;
    }
    uint32_t n;
    // Bits over 7 set n, e.g. 1024 give 128; with bits present but 7 or less, the modulus length
    // is used.
    if (bits != nullptr && UnsignedValue(bits) > 7) {
        n = static_cast<uint32_t>(UnsignedValue(bits) / 8);
    } else if (bits == nullptr && (modulus == nullptr || exponent == nullptr)) {
        return kPklibFailed;
    } else {
        n = modulus != nullptr ? modulus->length : 0;
    }
    // The exponent field is at least 3 bytes; e.g. 65537 given in 3 bytes gives e 3.
    uint32_t e = exponent != nullptr && exponent->length > 3 ? exponent->length : 3;
    // n may be 256, which the cast below stores as 0, the value the record readers take for 256.
    if (n == 0 || n > 256 || e > 256 || (modulus != nullptr && modulus->length > n)) {
        return kPklibFailed;
    }
    // Filled with 0xFF so an absent modulus or exponent field stays 0xFF; present values are
    // right-aligned over zero padding.
    record->assign(4 + n + e, 0xFF);
    (*record)[0] = 0xC0;
    (*record)[1] = 0x82;
    (*record)[2] = static_cast<uint8_t>(n);
    (*record)[3] = static_cast<uint8_t>(e);
    if (modulus != nullptr) {
        memset(record->data() + 4, 0, n);
        memcpy(record->data() + 4 + n - modulus->length, modulus->value, modulus->length);
    }
    if (exponent != nullptr) {
        memset(record->data() + 4 + n, 0, e);
        memcpy(record->data() + 4 + n + e - exponent->length, exponent->value, exponent->length);
    }
    return 0;
}

uint32_t BuildPrivateKeyRecord(const std::vector<BlobRecord>& records, std::vector<uint8_t>* record) {
    const BlobRecord* parts[5];
    for (uint32_t i = 0; i < 5; ++i) {
        parts[i] = Find(records, kAttrPrime1 + i);
    }
    const BlobRecord* bits = Find(records, kAttrModulusBits);
    if (ModulusBitsTooLarge(bits)) {
        return kPklibFailed;
    }
    uint32_t field;
    if (bits != nullptr) {
        // e.g. 2048 bits give fields of 128 bytes, 1024 bits give 64.
        field = UnsignedValue(bits) > 1031 ? 128 : 64;
    } else {
        for (const BlobRecord* p : parts) {
            if (p == nullptr) {
                return kPklibFailed;
            }
        }
        // Without a bits record all five parts are needed, and the first prime's length picks the
        // field size.
        field = parts[0]->length > 64 ? 128 : 64;
    }
    for (const BlobRecord* p : parts) {
        if (p != nullptr && p->length > field) {
            return kPklibFailed;
        }
    }
    // A 7-byte head (two marker bytes, five field lengths) then five fields, each part
    // right-aligned and a missing part all zero; e.g. fields of 128 bytes make 647 bytes.
    record->assign(7 + 5 * field, 0);
    (*record)[0] = 0xC0;
    (*record)[1] = 0x05;
    for (uint32_t i = 0; i < 5; ++i) {
        (*record)[2 + i] = static_cast<uint8_t>(field);
        if (parts[i] != nullptr) {
            memcpy(record->data() + 7 + (i + 1) * field - parts[i]->length, parts[i]->value, parts[i]->length);
        }
    }
    return 0;
}

bool PublicKeyRecordValid(const uint8_t* r, size_t length) {
    if (length <= 4 || r[0] != 0xC0 || r[1] != 0x82) {
        return false;
    }
    size_t n = r[2] != 0 ? r[2] : 256;
    size_t e = r[3] != 0 ? r[3] : 256;
    // Unlike PublicKeyRecordToBlob, this needs the length to match exactly.
    return 4 + n + e == length;
}

bool PrivateKeyRecordValid(const uint8_t* r, size_t length) {
    if (length <= 7 || r[0] != 0xC0 || r[1] != 0x05) {
        return false;
    }
    size_t total = 7;
    for (int i = 0; i < 5; ++i) {
        total += r[2 + i];
    }
    return total == length;
}

bool PublicKeyRecordToBlob(const uint8_t* r, size_t length, std::vector<uint8_t>* blob) {
    if (length < 4 || r[0] != 0xC0 || r[1] != 0x82) {
        return false;
    }
    uint32_t n = r[2] != 0 ? r[2] : 256;
    uint32_t e = r[3] != 0 ? r[3] : 256;
    // Only enough length is required here; bytes after the exponent are ignored.
    if (4 + static_cast<size_t>(n) + e > length) {
        return false;
    }
    // Appends to blob without clearing it, so callers can put the attribute records in front.
    AppendLe32(blob, kAttrModulus);
    AppendLe32(blob, n);
    blob->insert(blob->end(), r + 4, r + 4 + n);
    AppendLe32(blob, kAttrPublicExponent);
    AppendLe32(blob, e);
    blob->insert(blob->end(), r + 4 + n, r + 4 + n + e);
    return true;
}

// ---- Operations ----

uint32_t PKLib_CreateObject(TokenDeviceContext* context, uint32_t* handle, const PklibObject* object) {
    uint32_t rv = Begin(context);
    if (rv != 0) {
        return rv;
    }
    // A null value is accepted only with a zero length.
    if (handle == nullptr || object == nullptr || (object->value == nullptr && object->length > 0)) {
        return kPklibBadArgument;
    }
    std::vector<uint8_t> attr, key;
    // A private-key record holds the five CRT fields: gone on every path
    // out. A public-key record holds no secret and is cached below, before
    // this goes.
    WipeOnExit keyWipe(&key);
    std::vector<BlobRecord> records;
    FileKind keyKind = kPlainFile;
    uint16_t word = 0;
    switch (object->type) {
    case kObjTypeData:
    case kObjTypeCert:
    // These types are stored as given, in an attribute file only, with no key file.
    case kObjTypeSecretKey: attr.assign(object->value, object->value + object->length); break;
    case kObjTypePublicKey:
    case kObjTypePrivateKey:
        if (!ParseAttributeBlob(object->value, object->length, &records)) {
            return kPklibBadArgument;
        }
        if (object->type == kObjTypePublicKey) {
            rv = BuildPublicKeyRecord(records, &key);
            attr = StripAttributes(records, kPublicKeyParts, 8);
            keyKind = kPublicKeyFile;
            if (rv == 0) {
                // key[2] of 0 means a 256-byte modulus, as in the record readers.
                word = KeySizeWord(key[2] != 0 ? key[2] : 256);
            }
        } else {
            rv = BuildPrivateKeyRecord(records, &key);
            attr = StripAttributes(records, kPrivateParts, 6);
            keyKind = kPrivateKeyFile;
            if (rv == 0) {
                // A private key's size comes from ModulusBytesOf, with the record's field length
                // as the last fallback.
                word = KeySizeWord(ModulusBytesOf(records, key[2]));
            }
        }
        if (rv != 0) {
            return rv;
        }
        // Checks the built record against its own length fields before anything reaches the token.
        if (!(keyKind == kPublicKeyFile ? PublicKeyRecordValid(key.data(), key.size())
                                        : PrivateKeyRecordValid(key.data(), key.size()))) {
            return kPklibBadArgument;
        }
        break;
    default: return kPklibBadObjectType;
    }
    // Entry lengths are 16-bit fields.
    if (attr.size() > 0xFFFF || key.size() > 0xFFFF) {
        return kPklibBadArgument;
    }
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    TokenApiHandle h = context->handle;
    rv = PklibApi()->SelectApplication(h, TOKEN_PKCS_APPLICATION);
    if (rv == 0) {
        // The directory is read again under the lock before ids and index are picked, so choices
        // reflect other processes' changes.
        rv = RefreshDirectory(context);
    }
    if (rv != 0) {
        return rv;
    }
    ResetFreeSpace(context);
    uint16_t ids[2] = {};
    bool haveIds = AllocateIds(context, key.empty() ? 1 : 2, ids);
    int index = FreeIndex(context, 1);
    // A full directory is reported before a lack of file ids.
    if (index < 0) {
        return kPklibDirectoryFull;
    }
    if (!haveIds) {
        return kPklibNoFileId;
    }
    Entry e;
    e.b[0] = object->type;
    // The entry is written as creating before its files exist, so an interruption leaves it for
    // RepairTokenDirectory to remove together with its files.
    e.b[1] = kEntryCreating;
    e.b[2] = object->a;
    e.b[3] = object->b;
    e.b[4] = object->c;
    e.b[5] = object->d;
    // Id 0 marks a file the object does not have.
    PutLe16(e.b + 6, attr.empty() ? 0 : ids[0]);
    PutLe16(e.b + 8, key.empty() ? 0 : ids[1]);
    PutLe16(e.b + 10, static_cast<uint32_t>(attr.size()));
    PutLe16(e.b + 12, static_cast<uint32_t>(key.size()));
    PutLe16(e.b + 14, word);
    rv = PutEntries(context, static_cast<uint32_t>(index), &e, 1);
    if (rv != 0) {
        return rv;
    }
    if (!attr.empty()) {
        rv = WriteNewFile(h, e.attrId(), kPlainFile, attr, e);
    }
    if (rv == 0 && !key.empty()) {
        rv = WriteNewFile(h, e.keyId(), keyKind, key, e);
    }
    if (rv == 0) {
        e.b[1] = kEntryInUse;
        // The entry is marked in use only after every file has been written.
        rv = PutEntries(context, static_cast<uint32_t>(index), &e, 1);
    }
    if (rv != 0) {
        UndoEntries(context, static_cast<uint32_t>(index), 1);
        return rv;
    }
    // Only public objects (byte a 0) are cached; a private-key record is never cached and is wiped
    // on exit.
    if (object->a == 0) {
        CacheFile(context, e.attrId(), &attr);
        if (keyKind == kPublicKeyFile) {
            CacheFile(context, e.keyId(), &key);
        }
    }
    *handle = static_cast<uint32_t>(index) + 1;
    return 0;
}

uint32_t PKLib_ReadObject(TokenDeviceContext* context, uint32_t handle, uint8_t* buffer, uint32_t* length) {
    uint32_t rv = Begin(context);
    if (rv != 0) {
        return rv;
    }
    if (length == nullptr) {
        return kPklibBadArgument;
    }
    uint32_t index = handle - 1;
    // The handle != 0 test comes first because handle 0 would wrap index to 0xFFFFFFFF; an
    // out-of-range handle yields an all-zero entry, which is not in use.
    Entry e = handle != 0 && handle - 1 < EntryCount(context) ? GetEntry(context, index) : Entry();
    if (!e.InUse()) {
        return kPklibBadObject;
    }
    bool isPrivate = e.a() != 0;
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    TokenApiHandle h = context->handle;
    // Checks only that the process holds a PIN before anything is read; the copy is wiped at once
    // and the verify happens in prepare.
    if (isPrivate) {
        uint8_t pin[kTokenMaxPinLength];
        uint32_t n = 0;
        if (!PklibProcessPin(context, pin, &n)) {
            return kPklibNoPin;
        }
        Wipe(pin, sizeof(pin));
    }
    std::vector<uint8_t> attr, key;
    bool fromToken = false;
    bool selected = false;
    // prepare runs at most once and only when something has to come from the token, so a cached
    // public object is read without selecting the application.
    auto prepare = [&]() -> uint32_t {
        if (selected) {
            return 0;
        }
        selected = true;
        uint32_t r = PklibApi()->SelectApplication(h, TOKEN_PKCS_APPLICATION);
        if (r == 0 && isPrivate) {
            r = VerifyProcessPin(context);
        }
        return r;
    };
    if (e.type() == kObjTypePublicKey && e.keyId() != 0) {
        if (isPrivate || !CachedFile(context, e.keyId(), e.keyLength(), &key) ||
            !PublicKeyRecordValid(key.data(), key.size())) {
            if ((rv = prepare()) == 0) {
                rv = ReadKeyRecordFile(h, e.keyId(), e.keyLength(), &key);
            }
            if (rv != 0) {
                return rv;
            }
            fromToken = true;
        }
    }
    if (e.attrId() != 0) {
        if (isPrivate || !CachedFile(context, e.attrId(), e.attrLength(), &attr)) {
            if ((rv = prepare()) == 0) {
                rv = ReadFile(h, e.attrId(), e.attrLength(), &attr);
            }
            if (rv != 0) {
                return rv;
            }
            fromToken = true;
        }
    }
    // The output starts as the attribute blob; for a public key the modulus and exponent records,
    // rebuilt from its key record, are appended.
    std::vector<uint8_t> out = attr;
    if (e.type() == kObjTypePublicKey || e.type() == kObjTypePrivateKey) {
        std::vector<BlobRecord> records;
        if (!ParseAttributeBlob(attr.data(), attr.size(), &records)) {
            return kPklibBadArgument;
        }
        if (!IsRsa(records)) {
            return kPklibNotRsa;
        }
        if (e.type() == kObjTypePublicKey && !PublicKeyRecordToBlob(key.data(), key.size(), &out)) {
            return kPklibBadArgument;
        }
    }
    // Only public objects read from the token are put into the cache.
    if (fromToken && !isPrivate) {
        CacheFile(context, e.attrId(), &attr);
        if (e.type() == kObjTypePublicKey) {
            CacheFile(context, e.keyId(), &key);
        }
    }
    // A null buffer only reports the size; a buffer too small gets kPklibTooSmall, with the needed
    // size in *length either way.
    uint32_t room = *length;
    *length = static_cast<uint32_t>(out.size());
    if (buffer == nullptr) {
        return 0;
    }
    if (room < out.size()) {
        return kPklibTooSmall;
    }
    if (!out.empty()) {
        memcpy(buffer, out.data(), out.size());
    }
    Wipe(out.data(), out.size());
    Wipe(attr.data(), attr.size());
    return 0;
}

uint32_t PKLib_WriteObject(TokenDeviceContext* context, uint32_t handle, const uint8_t* value, uint32_t length) {
    uint32_t rv = Begin(context);
    if (rv != 0) {
        return rv;
    }
    if (value == nullptr && length > 0) {
        return kPklibBadArgument;
    }
    uint32_t index = handle - 1;
    Entry e = handle != 0 && handle - 1 < EntryCount(context) ? GetEntry(context, index) : Entry();
    if (!e.InUse() || e.attrId() == 0) {
        return kPklibBadObject;
    }
    if (e.type() > kObjTypeSecretKey) {
        return kPklibBadObjectType;
    }
    // For other types the new value is stored as given.
    std::vector<uint8_t> fresh(value, value + length);
    if (e.type() == kObjTypePublicKey || e.type() == kObjTypePrivateKey) {
        std::vector<BlobRecord> records;
        if (!ParseAttributeBlob(value, length, &records)) {
            return kPklibBadArgument;
        }
        // Key objects replace only their attribute file: key parts in the new value are stripped
        // and the key file stays as it is.
        fresh = e.type() == kObjTypePublicKey ? StripAttributes(records, kPublicKeyParts, 8)
                                              : StripAttributes(records, kPrivateParts, 6);
    }
    if (fresh.empty() || fresh.size() > 0xFFFF) {
        return kPklibBadArgument;
    }
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    TokenApiHandle h = context->handle;
    TokenApiPort* api = PklibApi();
    rv = api->SelectApplication(h, TOKEN_PKCS_APPLICATION);
    if (rv == 0) {
        rv = RefreshDirectory(context);
    }
    if (rv == 0) {
        const Entry now = GetEntry(context, index);
        // The entry looked up before the lock must still name the same object after the re-read.
        if (!SameObject(e, now)) {
            return kPklibBadObject;
        }
        // The re-read entry supplies the lengths and access bytes used from here on.
        e = now;
    }
    if (rv == 0 && e.a() != 0) {
        rv = VerifyProcessPin(context);
    }
    std::vector<uint8_t> old;
    if (rv == 0) {
        rv = ReadFile(h, e.attrId(), e.attrLength(), &old);
    }
    if (rv != 0) {
        return rv;
    }
    ResetFreeSpace(context);
    // The old content first goes to the temporary file, readable as the
    // object is.
    api->RemoveFile(h, kPklibTempFile);
    // The temporary file takes the object's byte-2 access for all three rights.
    uint8_t acc = Access(e.a());
    rv = api->CreatePlainFile(h, kPklibTempFile, static_cast<uint32_t>(old.size()), acc, acc, acc);
    if (rv == 0) {
        rv = api->SelectFile(h, kPklibTempFile);
    }
    if (rv == 0) {
        rv = api->WriteBinary(h, 0, old.data(), static_cast<uint32_t>(old.size()));
    }
    if (rv == 0) {
        rv = api->FinishFile(h, kPklibTempFile);
    }
    Wipe(old.data(), old.size());
    if (rv != 0) {
        api->RemoveFile(h, kPklibTempFile);
        return rv;
    }
    // Order: old content saved, entry marked replacing, old file removed, new file written, entry
    // back in use with its new length. A break after marking lets the repair restore the saved
    // copy.
    Entry replacing = e;
    replacing.b[1] = kEntryReplacing;
    rv = PutEntries(context, index, &replacing, 1);
    if (rv != 0) {
        RepairTokenDirectory(context);
        return rv;
    }
    CacheFile(context, e.attrId(), nullptr);
    rv = api->RemoveFile(h, e.attrId());
    // When the token refuses the removal, the entry goes back in use and the repair clears the
    // temporary file.
    if (rv == kTokenApiNotAllowed) {
        PutEntries(context, index, &e, 1);
        RepairTokenDirectory(context);
        return rv;
    }
    // A file already absent counts as removed.
    if (rv == 0 || rv == kTokenApiAbsent) {
        rv = WriteNewFile(h, e.attrId(), kPlainFile, fresh, e);
    }
    if (rv == 0) {
        Entry done = e;
        // done keeps e's in-use state and records the new attribute length.
        PutLe16(done.b + 10, static_cast<uint32_t>(fresh.size()));
        rv = PutEntries(context, index, &done, 1);
    }
    if (rv != 0) {
        RepairTokenDirectory(context);
        return rv;
    }
    // The temporary file goes only once the entry is in use again.
    api->RemoveFile(h, kPklibTempFile);
    if (e.a() == 0) {
        CacheFile(context, e.attrId(), &fresh);
    }
    return 0;
}

uint32_t PKLib_DestroyObject(TokenDeviceContext* context, uint32_t handle) {
    uint32_t rv = Begin(context);
    if (rv != 0) {
        return rv;
    }
    uint32_t index = handle - 1;
    Entry e = handle != 0 && handle - 1 < EntryCount(context) ? GetEntry(context, index) : Entry();
    if (!e.InUse()) {
        return kPklibBadObject;
    }
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    TokenApiHandle h = context->handle;
    TokenApiPort* api = PklibApi();
    rv = api->SelectApplication(h, TOKEN_PKCS_APPLICATION);
    if (rv == 0) {
        rv = RefreshDirectory(context);
    }
    if (rv != 0) {
        return rv;
    }
    const Entry now = GetEntry(context, index);
    if (!SameObject(e, now)) {
        return kPklibBadObject;
    }
    e = now;
    ResetFreeSpace(context);
    // Cached contents go before the token changes, so no stale copy outlives the object.
    CacheFile(context, e.attrId(), nullptr);
    CacheFile(context, e.keyId(), nullptr);
    Entry deleting = e;
    deleting.b[1] = kEntryDeleting;
    // Marked deleting first, so an interruption leaves an entry the repair removes.
    rv = PutEntries(context, index, &deleting, 1);
    if (rv != 0) {
        return rv;
    }
    bool firstGone = false;
    for (uint16_t id : {e.attrId(), e.keyId()}) {
        if (id == 0) {
            continue;
        }
        rv = api->RemoveFile(h, id);
        // A refused first removal puts the entry back in use, since nothing is gone; once one file
        // is gone, the entry stays deleting for the repair.
        if (rv == kTokenApiNotAllowed && !firstGone) {
            PutEntries(context, index, &e, 1);
            return rv;
        }
        if (rv != 0 && rv != kTokenApiAbsent) {
            return rv;
        }
        firstGone = true;
    }
    Entry freed;
    memcpy(freed.b, kFreeEntry, kPklibEntrySize);
    // Both files are gone, so the slot is freed.
    return PutEntries(context, index, &freed, 1);
}

uint32_t PKLib_FindObjects(TokenDeviceContext* context, uint32_t* handles, uint32_t* count, int32_t filter,
                           uint32_t search) {
    uint32_t rv = Begin(context);
    if (rv != 0) {
        return rv;
    }
    if (count == nullptr) {
        return kPklibBadArgument;
    }
    // Filter -1 matches any type; 0 to 4 match one type.
    if (filter < -1 || filter > 4) {
        return kPklibBadClassFilter;
    }
    if (search > 2) {
        return kPklibBadSearchType;
    }
    std::vector<uint32_t> found;
    uint32_t n = EntryCount(context);
    for (uint32_t i = 0; i < n; ++i) {
        Entry e = GetEntry(context, i);
        // Search 0 takes every object; 1 or 2 take only public ones (byte a 0).
        if (e.InUse() && (filter == -1 || e.type() == filter) && (search == 0 || e.a() == 0)) {
            found.push_back(i + 1);
        }
    }
    // Same size-query convention as PKLib_ReadObject.
    uint32_t room = *count;
    *count = static_cast<uint32_t>(found.size());
    if (handles == nullptr) {
        return 0;
    }
    if (room < found.size()) {
        return kPklibTooSmall;
    }
    for (size_t i = 0; i < found.size(); ++i) {
        handles[i] = found[i];
    }
    return 0;
}

uint32_t PKLib_GenerateKeyPair(TokenDeviceContext* context, const PklibObject* pubT, const PklibObject* priT,
                               uint32_t* publicHandle, uint32_t* privateHandle) {
    uint32_t rv = Begin(context);
    if (rv != 0) {
        return rv;
    }
    if (pubT == nullptr || priT == nullptr || publicHandle == nullptr || privateHandle == nullptr) {
        return kPklibBadArgument;
    }
    if (pubT->type != kObjTypePublicKey || priT->type != kObjTypePrivateKey) {
        return kPklibBadObjectType;
    }
    std::vector<BlobRecord> pubRecords, priRecords;
    if (!ParseAttributeBlob(pubT->value, pubT->length, &pubRecords) ||
        !ParseAttributeBlob(priT->value, priT->length, &priRecords)) {
        return kPklibBadArgument;
    }
    const BlobRecord* kt1 = Find(pubRecords, kAttrKeyType);
    const BlobRecord* kt2 = Find(priRecords, kAttrKeyType);
    // When both templates name a key type, the two must agree.
    if (kt1 != nullptr && kt2 != nullptr && UnsignedValue(kt1) != UnsignedValue(kt2)) {
        return kPklibKeyTypesDiffer;
    }
    if (!IsRsa(pubRecords) || !IsRsa(priRecords)) {
        return kPklibNotRsa;
    }
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    TokenApiHandle h = context->handle;
    TokenApiPort* api = PklibApi();
    rv = api->SelectApplication(h, TOKEN_PKCS_APPLICATION);
    if (rv == 0) {
        rv = RefreshDirectory(context);
    }
    if (rv != 0) {
        return rv;
    }
    uint16_t ids[4] = {};
    // Four ids in order: public attribute, public key, private attribute, private key.
    if (!AllocateIds(context, 4, ids)) {
        return kPklibNoFileId;
    }
    int index = FreeIndex(context, 2);
    if (index < 0) {
        return kPklibDirectoryFull;
    }
    uint64_t bits = UnsignedValue(Find(pubRecords, kAttrModulusBits));
    // Only 512, 1024 or 2048 bits; e.g. 2048 gives a word of 256 and 1024 a word of 0.
    if ((bits != 512 && bits != 1024 && bits != 2048) || ModulusBitsTooLarge(Find(pubRecords, kAttrModulusBits))) {
        return kPklibBadModulusSize;
    }
    uint16_t word = KeySizeWord(static_cast<uint32_t>(bits / 8));
    ResetFreeSpace(context);
    Entry entries[2];
    const PklibObject* templates[2] = {pubT, priT};
    for (int i = 0; i < 2; ++i) {
        Entry& e = entries[i];
        e.b[0] = templates[i]->type;
        e.b[1] = kEntryCreating;
        e.b[2] = templates[i]->a;
        e.b[3] = templates[i]->b;
        e.b[4] = templates[i]->c;
        e.b[5] = templates[i]->d;
        PutLe16(e.b + 6, ids[2 * i]);
        PutLe16(e.b + 8, ids[2 * i + 1]);
        PutLe16(e.b + 14, word);
    }
    // Key-file lengths come from the token's sizes for the word.
    PutLe16(entries[0].b + 12, TokenPubKeyFileSize(word));
    PutLe16(entries[1].b + 12, TokenPriKeyFileSize(word));
    // Both entries exist (being created) before any file does.
    rv = PutEntries(context, static_cast<uint32_t>(index), entries, 2);
    if (rv != 0) {
        return rv;
    }
    // Leftover files with the key ids are removed first; errors ignored.
    api->RemoveFile(h, ids[1]);
    api->RemoveFile(h, ids[3]);
    rv = api->CreatePubKeyFile(h, ids[1], Access(pubT->c), Access(pubT->d), word);
    if (rv == 0) {
        rv = api->CreatePriKeyFile(h, ids[3], Access(priT->c), Access(priT->d), word);
    }
    if (rv == 0) {
        // The token fills both key files; only the public record is read back.
        rv = api->GenRsaKeyPair(h, ids[1], ids[3], word);
    }
    std::vector<uint8_t> record, rebuilt;
    if (rv == 0) {
        rv = ReadKeyRecordFile(h, ids[1], TokenPubKeyFileSize(word), &record);
    }
    if (rv == 0 && !PublicKeyRecordToBlob(record.data(), record.size(), &rebuilt)) {
        rv = kPklibBadArgument;
    }
    std::vector<uint8_t> pubAttr = StripAttributes(pubRecords, kPublicKeyParts, 8);
    // The private object's attributes are its template without key parts plus the generated
    // modulus and exponent records, so it carries the public values too.
    std::vector<uint8_t> priAttr = StripAttributes(priRecords, kPublicKeyParts, 8);
    priAttr.insert(priAttr.end(), rebuilt.begin(), rebuilt.end());
    if (rv == 0) {
        rv = WriteNewFile(h, ids[0], kPlainFile, pubAttr, entries[0]);
    }
    if (rv == 0) {
        rv = WriteNewFile(h, ids[2], kPlainFile, priAttr, entries[1]);
    }
    if (rv == 0) {
        for (int i = 0; i < 2; ++i) {
            entries[i].b[1] = kEntryInUse;
            PutLe16(entries[i].b + 10, static_cast<uint32_t>(i == 0 ? pubAttr.size() : priAttr.size()));
        }
        rv = PutEntries(context, static_cast<uint32_t>(index), entries, 2);
    }
    // Any failure after the entries were written undoes both entries and their files.
    if (rv != 0) {
        UndoEntries(context, static_cast<uint32_t>(index), 2);
        return rv;
    }
    // Cached only when the public template marks a public object.
    if (pubT->a == 0) {
        CacheFile(context, ids[0], &pubAttr);
        CacheFile(context, ids[1], &record);
    }
    *publicHandle = static_cast<uint32_t>(index) + 1;
    *privateHandle = static_cast<uint32_t>(index) + 2;
    return 0;
}

uint32_t PKLib_RsaPrivate(TokenDeviceContext* context, uint32_t handle, uint8_t* out, uint32_t* outLength,
                          const uint8_t* in, uint32_t inLength) {
    uint32_t rv = Begin(context);
    if (rv != 0) {
        return rv;
    }
    if (outLength == nullptr || in == nullptr) {
        return kPklibBadArgument;
    }
    Entry e = handle != 0 && handle - 1 < EntryCount(context) ? GetEntry(context, handle - 1) : Entry();
    if (!e.InUse() || e.type() != kObjTypePrivateKey || e.keyId() == 0) {
        return kPklibBadObject;
    }
    uint32_t k = TokenKeyBytes(e.word());
    // The input must be exactly the key's byte length for its word.
    if (inLength != k) {
        return kPklibBadArgument;
    }
    // A null output only reports the size.
    if (out == nullptr) {
        *outLength = k;
        return 0;
    }
    if (*outLength < k) {
        *outLength = k;
        return kPklibTooSmall;
    }
    DeviceLock lock(context->handle);
    if (lock.rv() != 0) {
        return lock.rv();
    }
    TokenApiHandle h = context->handle;
    rv = PklibApi()->SelectApplication(h, TOKEN_PKCS_APPLICATION);
    if (rv == 0) {
        // Selects the key file and its size word before decrypting.
        rv = PklibApi()->SelectKey(h, e.keyId(), e.word());
    }
    if (rv == 0) {
        rv = PklibApi()->DecryptData(h, out, outLength, in, inLength);
    }
    return rv;
}

uint32_t PKLib_ResetCacheState(TokenDeviceContext* context) {
    if (PklibCheckContext(context) != 0 || context->cache == nullptr) {
        return kPklibBadHandle;
    }
    ResetFreeSpace(context);
    return 0;
}

uint32_t RepairTokenDirectory(TokenDeviceContext* context) {
    if (Begin(context) != 0) {
        return kPklibBadHandle;
    }
    TokenApiHandle h = context->handle;
    TokenApiPort* api = PklibApi();
    uint32_t count = EntryCount(context);
    // The token's directory, not the cache's: the cache may be older.
    std::vector<uint8_t> directory;
    // Reads from the token as many entries as the cached header counts.
    uint32_t rv = ReadFile(h, kPklibDirectoryFile, count * kPklibEntrySize, &directory);
    if (rv != 0) {
        return rv;
    }
    bool replacing = false;
    for (uint32_t i = 0; i < count; ++i) {
        Entry e;
        memcpy(e.b, directory.data() + i * kPklibEntrySize, kPklibEntrySize);
        // Free entries are copied into the cache as they are and malformed ones as all zero, so
        // the cache never keeps a malformed entry.
        if (e.Free() || !PklibEntryValid(e.b)) {
            CacheLock l(context->cache);
            if (l.block() != nullptr) {
                TokenCachePutEntry(l.block(), i, PklibEntryValid(e.b) ? e.b : Entry().b);
            }
            continue;
        }
        // Creating or deleting: the files go and the entry is freed, whichever step was cut short.
        if (e.state() == kEntryCreating || e.state() == kEntryDeleting) {
            PklibTrace("RepairTokenDirectory index %u state %u", i, e.state());
            CacheFile(context, e.attrId(), nullptr);
            CacheFile(context, e.keyId(), nullptr);
            if (e.attrId() != 0) {
                api->RemoveFile(h, e.attrId());
            }
            if (e.keyId() != 0) {
                api->RemoveFile(h, e.keyId());
            }
            Entry freed;
            memcpy(freed.b, kFreeEntry, kPklibEntrySize);
            rv = PutEntries(context, i, &freed, 1);
        } else if (e.state() == kEntryReplacing) {
            PklibTrace("RepairTokenDirectory index %u state %u", i, e.state());
            std::vector<uint8_t> saved;
            // The temporary file holds the old content WriteObject saved, read at the entry's
            // recorded attribute length.
            rv = ReadFile(h, kPklibTempFile, e.attrLength(), &saved);
            if (rv == kTokenApiAbsent) {
                // No saved copy (the change never got that far): the entry
                // keeps the file it has, or goes when it has none.
                CacheFile(context, e.attrId(), nullptr);
                bool present = e.attrId() != 0 && api->SelectFile(h, e.attrId()) == 0;
                if (!present) {
                    memcpy(e.b, kFreeEntry, kPklibEntrySize);
                } else {
                    e.b[1] = kEntryInUse;
                }
                rv = PutEntries(context, i, &e, 1);
                continue;
            }
            if (rv == 0) {
                CacheFile(context, e.attrId(), nullptr);
                // The old content is written back, undoing a half-finished write.
                rv = WriteNewFile(h, e.attrId(), kPlainFile, saved, e);
            }
            Wipe(saved.data(), saved.size());
            if (rv == 0) {
                e.b[1] = kEntryInUse;
                rv = PutEntries(context, i, &e, 1);
            }
            if (rv == 0) {
                api->RemoveFile(h, kPklibTempFile);
            } else {
                // A failed restore keeps the temporary file for a later repair.
                replacing = true;
            }
        } else {
            // Entries in use are copied into the cache unchanged.
            CacheLock l(context->cache);
            if (l.block() != nullptr) {
                TokenCachePutEntry(l.block(), i, e.b);
            }
        }
    }
    // The temporary file is removed unless a restore still needs it.
    if (!replacing) {
        api->RemoveFile(h, kPklibTempFile);
    }
    // Returns the status of the last step that ran.
    return rv;
}
