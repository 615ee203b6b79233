/*
 * Manages the per-slot container directory on a token, where each container is a fixed-length
 * record in the directory file, read by _GetContainerInfo and written by _SetContainerInfo. A
 * record names, for a signature pair and an exchange pair, a one-based key index, a certificate
 * entry, flag bytes and blob lengths. Most entry points check the slot and key spec, read the
 * record, change the card (key files at kPublicFile or kPrivateFile plus the key index,
 * certificate blocks, blob files) and only then write the record back. A failed card step
 * therefore leaves the record as it was. Pair exposes one pair's fields as pointers into a local
 * record copy, so edits through it land in the record later written back. Deletions bump the
 * token's content counter even when they fail, and a stored certificate bumps it once its record
 * write has run.
 */
#include "ii/slot/token/container.h"

#include <string.h>

#include "ii/slot/card/card_build.h"
#include "ii/slot/card/hvk_apdu.h"
#include "ii/slot/slot_status.h"
#include "ii/slot/token/token_fs.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_internal.h"
#include "ii/slot/token/token_key_ops.h"
#include "ii/slot/token/token_keys.h"
#include "ii/slot/token/token_layer.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace ii_slot;

namespace {

// Key files are addressed as this base plus the zero-based key index: key index 3 gives public
// file 0x8003 and private file 0x9003.
constexpr uint16_t kPublicFile = 0x8000;
constexpr uint16_t kPrivateFile = 0x9000;
constexpr uint32_t kHeaderCount = 40;  // token header byte: directory entries
// Tags that EncodePubKeyBlob writes in front of the modulus and in front of the exponent of an
// encoded public key.
constexpr uint32_t kBlobPubTag = 0x120, kBlobExpTag = 0x122;
// The card's signature answer is at most 2500 bytes.
constexpr uint32_t kSignAnswerMax = 2500;

// The fields of one pair inside a record.
struct Pair {
    // Every pointer aims into the one ContainerInfo that PairOf was given, so a Pair is valid only
    // while that record lives. Writes through it change that record, not the card, until the
    // record is written back.
    uint8_t* pub;
    uint8_t* pri;
    uint8_t* cert;
    uint8_t* size;
    uint8_t* sm2;
    uint8_t* index;  // key index + 1
    uint8_t* entry;
    uint32_t* cert_len;
    uint32_t* cert_blob;
    uint32_t* pub_blob;
    uint32_t* pri_blob;

    bool HasPub() const { return (*pub & CONTAINER_FLAG_PRESENT) != 0; }
    bool HasPri() const { return (*pri & CONTAINER_FLAG_PRESENT) != 0; }
    bool HasCert() const { return (*cert & CONTAINER_FLAG_PRESENT) != 0; }
    // The key index is stored one-based, so 0 means the pair has no key files and Key() must not
    // be used then; a stored 1 maps to key 0.
    bool HasKeys() const { return *index != 0; }
    uint8_t Key() const { return static_cast<uint8_t>(*index - 1); }
    // Only the value 1 marks an SM2 pair, which is the value RecordNewPair and
    // ContainerImportEnvelopedKey write.
    bool IsSm2() const { return *sm2 == 1; }
};

// Returns the signature fields for CONTAINER_SIGNATURE and the exchange fields for any other
// value, so callers run SpecOk or Check first when another spec must be refused.
Pair PairOf(ContainerInfo* r, uint32_t spec) {
    if (spec == CONTAINER_SIGNATURE) {
        return {&r->sig_pub_flags, &r->sig_pri_flags,   &r->sig_cert_flags,   &r->sig_size,
                &r->sig_sm2,       &r->sig_key_index,   &r->sig_cert_entry,   &r->sig_cert_len,
                &r->sig_cert_blob_len, &r->sig_pub_blob_len, &r->sig_pri_blob_len};
    }
    return {&r->exch_pub_flags, &r->exch_pri_flags,   &r->exch_cert_flags,   &r->exch_size,
            &r->exch_sm2,       &r->exch_key_index,   &r->exch_cert_entry,   &r->exch_cert_len,
            &r->exch_cert_blob_len, &r->exch_pub_blob_len, &r->exch_pri_blob_len};
}

bool SpecOk(uint32_t spec) { return spec == CONTAINER_EXCHANGE || spec == CONTAINER_SIGNATURE; }

// The file id carries base plus spec in the high byte and the container index in the low byte, so
// each container has its own blob file per base and spec.
uint16_t BlobFid(uint32_t base, uint32_t spec, uint8_t index) {
    return static_cast<uint16_t>(((base + spec) << 8) | index);
}
// Private key blobs are created, selected and deleted in secret mode; public key blobs and
// certificate blobs use mode 0.
uint32_t BlobMode(uint32_t base) { return base == CONTAINER_PRI_BLOB_BASE ? TOKEN_MODE_SECRET : 0u; }

// Sets the Windows last error after a failed signature; on other platforms it does nothing.
void SetLastErrorFail() {
#ifdef _WIN32
    SetLastError(CONTAINER_NTE_FAIL);
#endif
}

// Key count K of the image root (0 when the image is not ready).
uint32_t KeyCount(uint32_t slot) {
    ImageSlot* s = ReadyImage(slot);
    // The count is one byte of the mapped image root. With no ready image it reads as 0, so
    // RecordOk then refuses any record that names a key.
    return s == nullptr ? 0 : s->view[TOKEN_SEC_ROOT + TOKEN_HDR_KEY_COUNT];
}

// A record from the card (or from a section any process can write) is
// used only within its limits: key indexes, certificate entries, and
// certificate lengths no larger than the certificate file.
bool RecordOk(uint32_t slot, const ContainerInfo& r) {
    // Key indexes are one-based with 0 meaning none, so with k at 3 the indexes 0 through 3 pass
    // and 4 fails.
    uint32_t k = KeyCount(slot);
    return r.sig_key_index <= k && r.exch_key_index <= k && r.sig_cert_entry <= TOKEN_CERT_ENTRIES &&
           r.exch_cert_entry <= TOKEN_CERT_ENTRIES && r.sig_cert_len <= TOKEN_CERT_BYTES &&
           r.exch_cert_len <= TOKEN_CERT_BYTES;
}

// The certificate length a record gives for its entry, checked against the
// certificate directory's entry: 17 when the record claims more.
uint32_t CertLengthOk(uint32_t slot, uint8_t entry, uint32_t length) {
    TokenCertDirectory dir;
    // A failing directory read ends the check with that read's own code.
    uint32_t rc = ReadCertDirectory(slot, &dir);
    if (rc != SLOT_OK) {
        return rc;
    }
    // The directory is indexed at entry minus 1, so entry must be at least 1; ContainerReadCert
    // refuses entry 0 before it calls here.
    if (entry > dir.count || length > TokenLe32(dir.entry[entry - 1].length) || length > TOKEN_CERT_BYTES) {
        SLOT_TRACE("certificate entry %u: the record's length %u is not the directory's", static_cast<unsigned>(entry),
                   static_cast<unsigned>(length));
        return CONTAINER_E_MALFORMED;
    }
    return SLOT_OK;
}

// SM2 pairs are reported with size 0.
void Normalise(ContainerInfo* r) {
    if (r->sig_sm2 == 1) {
        r->sig_size = 0;
    }
    if (r->exch_sm2 == 1) {
        r->exch_size = 0;
    }
}

// The number of directory entries, with the directory file checked to
// hold them.
uint32_t EntryCount(uint32_t slot, uint32_t* n) {
    uint8_t hdr[TOKEN_HEADER_LEN];
    // The count is header byte kHeaderCount, capped at CONTAINER_ENUM_MAX so the fixed arrays in
    // ContainerEnum and its callers can hold every listed record.
    uint32_t rc = TokenReadHeader(slot, hdr);
    if (rc != SLOT_OK) {
        return rc;
    }
    *n = hdr[kHeaderCount] < CONTAINER_ENUM_MAX ? static_cast<uint32_t>(hdr[kHeaderCount]) : static_cast<uint32_t>(CONTAINER_ENUM_MAX);
    // With no entries the directory file is not selected at all.
    if (*n == 0) {
        return SLOT_OK;
    }
    rc = FileSelect(slot, TOKEN_DIRECTORY_FILE, 0);
    uint32_t size = 0;
    if (rc == SLOT_OK) {
        rc = FileCurrentSize(slot, &size);
    }
    if (rc != SLOT_OK) {
        return rc;
    }
    // The file must hold n whole records: with 3 entries it needs at least 3 *
    // CONTAINER_RECORD_LEN bytes, otherwise the directory is reported malformed.
    return size < *n * CONTAINER_RECORD_LEN ? static_cast<uint32_t>(CONTAINER_E_MALFORMED) : SLOT_OK;
}

// Reads any index without an entry-count bound; only ReadListed and ContainerEnum limit the index
// to the header's count.
uint32_t ReadRecord(uint32_t slot, uint8_t index, ContainerInfo* r) { return _GetContainerInfo(slot, index, r); }

// A record of an index below the entry count (257 beyond).
uint32_t ReadListed(uint32_t slot, uint8_t index, ContainerInfo* r) {
    uint32_t n = 0;
    uint32_t rc = EntryCount(slot, &n);
    if (rc != SLOT_OK) {
        return rc;
    }
    // An index equal to the count is already past the last entry: with n at 2, only indexes 0 and
    // 1 are read.
    if (index >= n) {
        return CONTAINER_E_NOT_FOUND;
    }
    return ReadRecord(slot, index, r);
}

// Accepts slots 0 through 12, and only the exchange and signature specs.
uint32_t Check(uint32_t slot, uint32_t spec) {
    if (slot > 12 || !SpecOk(spec)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return SLOT_OK;
}

// Deletes a blob file; an absent file is not an error.
uint32_t DropBlob(uint32_t slot, uint32_t base, uint32_t spec, uint8_t index) {
    uint32_t rc = FileDelete(slot, BlobFid(base, spec, index), BlobMode(base));
    // A missing file counts as deleted, so dropping blobs that were never written succeeds.
    return rc == TOKEN_E_NOT_FOUND ? SLOT_OK : rc;
}

// Deletes the public, private and certificate blob of each pair and stops at the first real
// failure; files already deleted by then stay deleted.
uint32_t DropAllBlobs(uint32_t slot, uint8_t index) {
    static const uint32_t kBases[] = {CONTAINER_PUB_BLOB_BASE, CONTAINER_PRI_BLOB_BASE, CONTAINER_CERT_BLOB_BASE};
    for (uint32_t spec = CONTAINER_EXCHANGE; spec <= CONTAINER_SIGNATURE; ++spec) {
        for (uint32_t base : kBases) {
            uint32_t rc = DropBlob(slot, base, spec, index);
            if (rc != SLOT_OK) {
                return rc;
            }
        }
    }
    return SLOT_OK;
}

// Clears only the present bit of each key flag byte, keeping its other bits, including the blob
// bit. It also resets size, SM2 mark and key index, so HasKeys turns false.
void ClearKeyFields(const Pair& p) {
    *p.pub = static_cast<uint8_t>(*p.pub & ~CONTAINER_FLAG_PRESENT);
    *p.pri = static_cast<uint8_t>(*p.pri & ~CONTAINER_FLAG_PRESENT);
    *p.size = 0;
    *p.sm2 = 0;
    *p.index = 0;
}

// Erases the pair's keys on the card and clears them from the record (not
// written here).
uint32_t EraseKeys(uint32_t slot, const Pair& p) {
    // Flags without a key index leave nothing on the card to erase, only fields to clear.
    if (!p.HasKeys()) {
        ClearKeyFields(p);
        return SLOT_OK;
    }
    // The card is erased first and the fields are cleared only on success, so a failed erase
    // leaves the record still naming keys that remain on the card.
    uint32_t rc = TokenEraseKeyPair(slot, p.Key());
    if (rc != SLOT_OK) {
        return rc;
    }
    ClearKeyFields(p);
    return SLOT_OK;
}

// Bumps the content counter even when the operation failed; the operation's own error is returned
// ahead of the bump's.
uint32_t BumpAnd(uint32_t slot, uint32_t rc) {
    uint32_t bump = TokenBumpContentCounter(slot);
    return rc != SLOT_OK ? rc : bump;
}

// what is a bit set: the pair bits choose the signature and exchange pairs, and
// CONTAINER_DELETE_CERT and CONTAINER_DELETE_KEYS choose what goes from each. The record is
// written after each card step, so a failure partway leaves a record that matches what is already
// gone.
uint32_t DeleteParts(uint32_t slot, uint8_t index, uint32_t what) {
    ContainerInfo r;
    uint32_t rc = ReadRecord(slot, index, &r);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Signature pair first, then exchange; each row holds a spec and the bit in what that names
    // that pair.
    static const uint32_t kOrder[2][2] = {{CONTAINER_SIGNATURE, CONTAINER_DELETE_SIGNATURE},
                                          {CONTAINER_EXCHANGE, CONTAINER_DELETE_EXCHANGE}};
    for (const auto& o : kOrder) {
        if ((what & o[1]) == 0) {
            continue;
        }
        Pair p = PairOf(&r, o[0]);
        if ((what & CONTAINER_DELETE_CERT) != 0 && p.HasCert()) {
            // The pair's key index is passed to DeleteCertBlocks only when keys go too and the
            // pair names a public key with an index; otherwise TOKEN_NO_KEY_INDEX is passed.
            bool with_keys = (what & CONTAINER_DELETE_KEYS) != 0 && p.HasPub() && p.HasKeys();
            rc = DeleteCertBlocks(slot, *p.entry, with_keys ? static_cast<uint32_t>(p.Key()) : static_cast<uint32_t>(TOKEN_NO_KEY_INDEX));
            if (rc != SLOT_OK) {
                return rc;
            }
            // The key fields are cleared without an erase on the card here; the key step below
            // then finds no flags or index for this pair and skips it.
            if (with_keys) {
                ClearKeyFields(p);
            }
            *p.cert = static_cast<uint8_t>(*p.cert & ~CONTAINER_FLAG_PRESENT);
            *p.entry = 0;
            *p.cert_len = 0;
            rc = _SetContainerInfo(slot, index, &r);
            if (rc != SLOT_OK) {
                return rc;
            }
        }
        // Runs even when the pair holds only a flag or only an index, so stale key fields are
        // cleared as well.
        if ((what & CONTAINER_DELETE_KEYS) != 0 && (p.HasPub() || p.HasPri() || p.HasKeys())) {
            rc = EraseKeys(slot, p);
            if (rc == SLOT_OK) {
                rc = _SetContainerInfo(slot, index, &r);
            }
            if (rc != SLOT_OK) {
                return rc;
            }
        }
    }
    Pair sig = PairOf(&r, CONTAINER_SIGNATURE), exch = PairOf(&r, CONTAINER_EXCHANGE);
    // The whole record goes on CONTAINER_DELETE_ALL. It also goes when both bits of mask 0x30 are
    // set in what and, after the steps above, neither pair still holds a certificate or a private
    // key.
    bool whole = what == CONTAINER_DELETE_ALL ||
                 ((what & 0x30u) == 0x30u && !sig.HasCert() && !sig.HasPri() && !exch.HasCert() && !exch.HasPri());
    if (!whole) {
        return SLOT_OK;
    }
    // Nothing the record names may outlive it: keys that only a public key
    // still held, certificates of a pair not named, and every blob.
    for (const Pair& p : {sig, exch}) {
        if (p.HasCert()) {
            rc = DeleteCertBlocks(slot, *p.entry, TOKEN_NO_KEY_INDEX);
            if (rc != SLOT_OK) {
                return rc;
            }
        }
        // EraseKeys also clears the fields of a pair with no index, so both pairs end with no key
        // fields.
        rc = EraseKeys(slot, p);
        if (rc != SLOT_OK) {
            return rc;
        }
    }
    rc = DropAllBlobs(slot, index);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Zeroing the record also clears its name, so ContainerFindFree treats this index as free
    // again.
    memset(&r, 0, sizeof r);
    return _SetContainerInfo(slot, index, &r);
}

// Accepts only 1024- and 2048-bit keys. The pair's existing key index is reused, otherwise a free
// index from the spec's range is taken. The key file is written before the record, and the size is
// stored as bits/1024: 2048 bits gives 2, which later key operations turn into a 256-byte output.
uint32_t ImportKey(uint32_t slot, uint8_t index, uint32_t spec, const RsaKeyRecord* key, bool priv) {
    uint32_t rc = Check(slot, spec);
    if (rc != SLOT_OK || key == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (key->bits != 1024 && key->bits != 2048) {
        return CONTAINER_E_KEY_SIZE;
    }
    ContainerInfo r;
    rc = ReadRecord(slot, index, &r);
    if (rc != SLOT_OK) {
        return rc;
    }
    Pair p = PairOf(&r, spec);
    uint8_t k = 0;
    if (p.HasKeys()) {
        k = p.Key();
    } else {
        rc = FindFreeKeyIndex(slot, spec, &k);
        if (rc != SLOT_OK) {
            return rc;
        }
    }
    // kPublicFile or kPrivateFile plus k: a private key at k 5 is written to 0x9005.
    uint16_t fid = static_cast<uint16_t>((priv ? kPrivateFile : kPublicFile) + k);
    rc = priv ? WritePrivateKeyRecord(slot, fid, key) : WriteKeyRecord(slot, fid, key);
    if (rc != SLOT_OK) {
        return rc;
    }
    *p.size = static_cast<uint8_t>(key->bits / 1024);
    *p.sm2 = 0;
    // Only the half that was written gets its present bit, so importing a public key alone leaves
    // HasPri false, while the index is set either way.
    uint8_t* flags = priv ? p.pri : p.pub;
    *flags = static_cast<uint8_t>(*flags | CONTAINER_FLAG_PRESENT);
    *p.index = static_cast<uint8_t>(k + 1);
    return _SetContainerInfo(slot, index, &r);
}

// which selects the flag byte: 0 public, 1 private, any other value the certificate. present
// receives the present bit itself rather than 0 or 1, while blob is reduced to 0 or 1.
uint32_t PairFlags(uint32_t slot, uint8_t index, uint32_t spec, int which, uint8_t* present, uint8_t* blob) {
    uint32_t rc = Check(slot, spec);
    if (rc != SLOT_OK || present == nullptr || blob == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ContainerInfo r;
    rc = ReadRecord(slot, index, &r);
    if (rc != SLOT_OK) {
        return rc;
    }
    Pair p = PairOf(&r, spec);
    uint8_t f = which == 0 ? *p.pub : which == 1 ? *p.pri : *p.cert;
    *present = f & CONTAINER_FLAG_PRESENT;
    *blob = (f & CONTAINER_FLAG_BLOB) != 0 ? 1 : 0;
    return SLOT_OK;
}

// Reads the blob of base (its length from the record).
uint32_t ReadBlob(uint32_t slot, uint8_t index, uint32_t spec, uint32_t base, uint8_t* out, uint32_t* length) {
    uint32_t rc = Check(slot, spec);
    if (rc != SLOT_OK || length == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ContainerInfo r;
    rc = ReadRecord(slot, index, &r);
    if (rc != SLOT_OK) {
        return rc;
    }
    Pair p = PairOf(&r, spec);
    // The flag byte and the stored length are taken from the same pair and base.
    uint8_t flags = base == CONTAINER_PUB_BLOB_BASE ? *p.pub : base == CONTAINER_PRI_BLOB_BASE ? *p.pri : *p.cert;
    uint32_t n = base == CONTAINER_PUB_BLOB_BASE ? *p.pub_blob : base == CONTAINER_PRI_BLOB_BASE ? *p.pri_blob
                                                                                              : *p.cert_blob;
    // Without the blob bit there is no blob file to read, and the caller's length is set to 0.
    if ((flags & CONTAINER_FLAG_BLOB) == 0) {
        *length = 0;
        return CONTAINER_E_ABSENT;
    }
    bool go = false;
    // CheckOutput weighs the caller's buffer against the stored length n; whenever it reports not
    // to go on, its code ends the call.
    rc = CheckOutput(out, length, n, CONTAINER_E_BLOB_SMALL, &go);
    if (!go) {
        return rc;
    }
    // The card read takes a 16-bit length, so a record claiming more than 0xFFFF bytes is refused
    // rather than read short.
    if (n > 0xFFFF) {
        return CONTAINER_E_MALFORMED;
    }
    rc = FileSelect(slot, BlobFid(base, spec, index), BlobMode(base));
    if (rc == SLOT_OK) {
        rc = FileReadBinary(slot, out, 0, static_cast<uint16_t>(n));
    }
    // The caller's length changes only after a successful read.
    if (rc == SLOT_OK) {
        *length = n;
    }
    return rc;
}

// Replaces the blob file of base with parts (one or two pieces).
uint32_t StoreBlobFile(uint32_t slot, uint8_t index, uint32_t spec, uint32_t base, const uint8_t* a, uint32_t len_a,
                       const uint8_t* b, uint32_t len_b) {
    // The sum is checked for wrap as well as for the 16-bit file limit: len_a 0xFFFFFFF0 plus
    // len_b 0x20 wraps to 0x10, which is below len_a and is refused.
    uint32_t total = len_a + len_b;
    if (total > 0xFFFF || total < len_a) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint16_t fid = BlobFid(base, spec, index);
    uint32_t mode = BlobMode(base);
    (void)FileDelete(slot, fid, mode);
    uint32_t rc = FileCreate(slot, fid, total, mode);
    if (rc == SLOT_OK && len_a > 0) {
        rc = FileWriteBinary(slot, a, 0, static_cast<uint16_t>(len_a));
    }
    if (rc == SLOT_OK && len_b > 0) {
        // The second piece follows the first: len_a 100 and len_b 147 make a 247-byte file with b
        // starting at offset 100.
        rc = FileWriteBinary(slot, b, static_cast<uint16_t>(len_a), static_cast<uint16_t>(len_b));
    }
    return rc;
}

// The blob file is stored before the record is read, so a failed store leaves the record's bit and
// length unchanged. A null blob with length 0 makes an empty file.
uint32_t WriteBlob(uint32_t slot, uint8_t index, uint32_t spec, uint32_t base, const uint8_t* blob,
                   uint32_t length) {
    if (blob == nullptr && length > 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = StoreBlobFile(slot, index, spec, base, blob, length, nullptr, 0);
    if (rc != SLOT_OK) {
        return rc;
    }
    ContainerInfo r;
    rc = ReadRecord(slot, index, &r);
    if (rc != SLOT_OK) {
        return rc;
    }
    Pair p = PairOf(&r, spec);
    uint8_t* flags = base == CONTAINER_PUB_BLOB_BASE ? p.pub : base == CONTAINER_PRI_BLOB_BASE ? p.pri : p.cert;
    uint32_t* len = base == CONTAINER_PUB_BLOB_BASE ? p.pub_blob : base == CONTAINER_PRI_BLOB_BASE ? p.pri_blob
                                                                                                 : p.cert_blob;
    *flags = static_cast<uint8_t>(*flags | CONTAINER_FLAG_BLOB);
    *len = length;
    return _SetContainerInfo(slot, index, &r);
}

// Clears a blob's bit and length and deletes its file (nothing is written
// when both are already clear).
uint32_t ClearBlob(uint32_t slot, uint8_t index, uint32_t spec, uint32_t base, bool drop_present) {
    ContainerInfo r;
    uint32_t rc = ReadRecord(slot, index, &r);
    if (rc != SLOT_OK) {
        return rc;
    }
    Pair p = PairOf(&r, spec);
    uint8_t* flags = base == CONTAINER_PUB_BLOB_BASE ? p.pub : base == CONTAINER_PRI_BLOB_BASE ? p.pri : p.cert;
    uint32_t* len = base == CONTAINER_PUB_BLOB_BASE ? p.pub_blob : base == CONTAINER_PRI_BLOB_BASE ? p.pri_blob
                                                                                                 : p.cert_blob;
    rc = DropBlob(slot, base, spec, index);
    if (rc != SLOT_OK) {
        return rc;
    }
    // With drop_present true the whole flag byte becomes 0; with false only the present bit
    // survives.
    uint8_t keep = drop_present ? 0 : static_cast<uint8_t>(*flags & CONTAINER_FLAG_PRESENT);
    // The record write is skipped when the file was the only thing left to remove.
    if (*flags == keep && *len == 0) {
        return SLOT_OK;
    }
    *flags = keep;
    *len = 0;
    return _SetContainerInfo(slot, index, &r);
}

// Maps a spec to the bit that ContainerDelete uses to name that pair.
uint32_t PairBit(uint32_t spec) {
    return spec == CONTAINER_SIGNATURE ? CONTAINER_DELETE_SIGNATURE : CONTAINER_DELETE_EXCHANGE;
}

// Generates a pair at key index k into the record's pair (record written).
// Records the pair just generated at key index k as the record's pair.
uint32_t RecordNewPair(uint32_t slot, uint8_t index, uint32_t spec, uint32_t bits, uint8_t k) {
    ContainerInfo r;
    uint32_t rc = ReadRecord(slot, index, &r);
    if (rc != SLOT_OK) {
        return rc;
    }
    Pair p = PairOf(&r, spec);
    *p.pub = static_cast<uint8_t>(*p.pub | CONTAINER_FLAG_PRESENT);
    *p.pri = static_cast<uint8_t>(*p.pri | CONTAINER_FLAG_PRESENT);
    *p.size = bits == COS_SM2_BITS ? 0 : static_cast<uint8_t>(bits / 1024);
    *p.sm2 = bits == COS_SM2_BITS ? 1 : 0;
    *p.index = static_cast<uint8_t>(k + 1);
    return _SetContainerInfo(slot, index, &r);
}

// Generates into the public and private key files of index k; pub receives the new public key.
uint32_t GenerateAt(uint32_t slot, uint32_t bits, uint8_t k, CosPublicKey* pub) {
    return HvkGenKeyPair(slot, bits, static_cast<uint16_t>(kPublicFile + k), static_cast<uint16_t>(kPrivateFile + k),
                         pub);
}

// The record is written only after the card has generated the pair.
uint32_t GenerateInto(uint32_t slot, uint8_t index, uint32_t spec, uint32_t bits, uint8_t k, CosPublicKey* pub) {
    uint32_t rc = GenerateAt(slot, bits, k, pub);
    return rc != SLOT_OK ? rc : RecordNewPair(slot, index, spec, bits, k);
}

// Generates a new pair for the record's pair. Two paths, because ERASE
// needs the user PIN verified and generation does not.
// With the PIN verified: into the lowest free key index of the kind's
// range, the record written, and only then the key files of the keys the
// pair held before erased (their bitmap bits freed). A failed generation
// touches only a free index and leaves the old pair as it was and usable;
// a replaced pair leaves no key file that no record names. A failure of
// that last erase is traced and not returned: the caller's new pair is
// recorded and works, and only the old index stays taken with no record
// naming it. Deliberately neither of the simpler forms: leaving the old
// keys alone strands them on the card with their index taken; erasing
// them first loses them whenever the generation then fails.
// Without it: over the old pair, into the pair's own key files, so that a
// replacement leaves no index that no record names. Here a failed
// generation may take the old pair with it: a card that clears the files
// before it fails leaves a record naming keys that are gone. A card that
// refuses to generate into files holding a key (any status word) gets the
// free-index path instead: the new pair is generated and recorded there,
// and the erase of the old keys is tried and refused for want of the PIN
// (the old index keeps the old keys, or what the card left of them).
// "Verified" is what this process knows: another process that clears the
// card's shared state (a failed VERIFY or CHANGE, its reset frame,
// personalisation) is not seen, and neither is a session that ends after
// the mark is read (the generation negotiates again); the erase is then
// refused (6982) and the old index stays taken. Once per such event:
// the refusal clears this process's mark, and the next replacement goes
// in place. A new secure session clears the mark too, as a card may tie
// verification to its session.
uint32_t ReplaceKeys(uint32_t slot, uint8_t index, uint32_t spec, uint32_t kind, uint32_t bits, CosPublicKey* pub) {
    ContainerInfo r;
    uint32_t rc = ReadRecord(slot, index, &r);
    if (rc != SLOT_OK) {
        return rc;
    }
    Pair p = PairOf(&r, spec);
    const bool had = p.HasKeys();
    const uint8_t old = had ? p.Key() : 0;
    // Generation over the old files is tried only for a pair that already has keys while this
    // process does not hold the user PIN as verified; a pair without keys has nothing to
    // overwrite.
    if (had && TokenUserPinVerified(slot) == 0) {
        rc = GenerateAt(slot, bits, old, pub);
        if (rc == SLOT_OK) {
            // Same index as before, so no erase follows.
            return RecordNewPair(slot, index, spec, bits, old);
        }
        // Only a card status word falls through to the free-index path; any other error is
        // returned as it came.
        if (!IsCardStatus(rc)) {
            return rc;
        }
        SLOT_TRACE("container %u: no new pair over key pair %u(0x%08x), generating into a free index",
                   static_cast<unsigned>(index), static_cast<unsigned>(old), rc);
    }
    uint8_t k = 0;
    // kind chooses the range the free index is taken from, which need not match spec.
    rc = FindFreeKeyIndex(slot, kind, &k);
    if (rc == SLOT_OK) {
        rc = GenerateInto(slot, index, spec, bits, k, pub);
    }
    // An old pair with no public key may sit at the index just taken: its
    // files now hold the new pair.
    if (rc != SLOT_OK || !had || old == k) {
        return rc;
    }
    // The new pair is recorded: the replacement has succeeded, whatever
    // becomes of the old keys.
    rc = TokenEraseKeyPair(slot, old);
    if (rc != SLOT_OK) {
        SLOT_TRACE("container %u: the replaced key pair %u was not erased(0x%08x)", static_cast<unsigned>(index),
                   static_cast<unsigned>(old), rc);
    }
    return SLOT_OK;
}

// The pair of a key operation: its key index and output size.
uint32_t KeyPair(uint32_t slot, uint8_t index, uint32_t spec, ContainerInfo* r, Pair* p) {
    uint32_t rc = Check(slot, spec);
    if (rc != SLOT_OK) {
        return rc;
    }
    rc = ReadRecord(slot, index, r);
    if (rc != SLOT_OK) {
        return rc;
    }
    *p = PairOf(r, spec);
    return p->HasKeys() ? SLOT_OK : static_cast<uint32_t>(CONTAINER_E_ABSENT);
}

}  // namespace

// Reads the record at offset index * CONTAINER_RECORD_LEN into a local copy, so out is untouched
// unless the record passes RecordOk. The index is not bounded by the entry count here.
extern "C" uint32_t _GetContainerInfo(uint32_t slot, uint8_t index, ContainerInfo* out) {
    if (slot > 12 || out == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ContainerInfo r;
    uint32_t rc = FileSelect(slot, TOKEN_DIRECTORY_FILE, 0);
    if (rc == SLOT_OK) {
        rc = FileReadBinary(slot, reinterpret_cast<uint8_t*>(&r), static_cast<uint16_t>(index * CONTAINER_RECORD_LEN),
                            CONTAINER_RECORD_LEN);
    }
    if (rc != SLOT_OK) {
        return rc;
    }
    if (!RecordOk(slot, r)) {
        SLOT_TRACE("container record %u malformed", static_cast<unsigned>(index));
        return CONTAINER_E_MALFORMED;
    }
    // Normalise runs after the check, so every record handed out shows SM2 pairs with size 0.
    Normalise(&r);
    memcpy(out, &r, sizeof r);
    return SLOT_OK;
}

// Writes the record exactly as given, with no RecordOk check and no entry-count bound. In this
// file callers pass a record read through ReadRecord or, in ContainerCreate and DeleteParts, a
// zeroed one.
extern "C" uint32_t _SetContainerInfo(uint32_t slot, uint8_t index, const ContainerInfo* in) {
    if (slot > 12 || in == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = FileSelect(slot, TOKEN_DIRECTORY_FILE, 0);
    if (rc == SLOT_OK) {
        rc = FileWriteBinary(slot, reinterpret_cast<const uint8_t*>(in),
                             static_cast<uint16_t>(index * CONTAINER_RECORD_LEN), CONTAINER_RECORD_LEN);
    }
    return rc;
}

// Reads every listed record into a local array first, so array is untouched on any failure. array
// may be null to ask for the count only; otherwise it must hold n records, at most
// CONTAINER_ENUM_MAX.
extern "C" uint32_t ContainerEnum(uint32_t slot, ContainerInfo* array, uint32_t* count) {
    if (slot > 12 || count == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t n = 0;
    uint32_t rc = EntryCount(slot, &n);
    if (rc != SLOT_OK) {
        return rc;
    }
    ContainerInfo all[CONTAINER_ENUM_MAX];
    for (uint32_t i = 0; i < n; ++i) {
        rc = ReadRecord(slot, static_cast<uint8_t>(i), &all[i]);
        if (rc != SLOT_OK) {
            return rc;
        }
    }
    if (array != nullptr) {
        memcpy(array, all, n * sizeof all[0]);
    }
    *count = n;
    return SLOT_OK;
}

extern "C" uint32_t ContainerGetInfo(uint32_t slot, uint8_t index, ContainerInfo* out) {
    if (slot > 12 || out == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Unlike _GetContainerInfo, the index must be below the directory's entry count.
    return ReadListed(slot, index, out);
}

extern "C" uint32_t ContainerFind(uint32_t slot, const char* name, uint8_t* index) {
    if (slot > 12 || name == nullptr || index == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ContainerInfo all[CONTAINER_ENUM_MAX];
    uint32_t n = 0;
    uint32_t rc = ContainerEnum(slot, all, &n);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Counting up to one past CONTAINER_NAME_MAX gives a too-long query a length no stored name
    // can have, so it never matches.
    size_t want = strnlen(name, CONTAINER_NAME_MAX + 1);
    for (uint32_t i = 0; i < n; ++i) {
        // Stored names are measured only up to CONTAINER_NAME_MAX, since a full name field need
        // not end in a zero byte. An empty stored name never matches, even an empty query.
        size_t have = strnlen(all[i].name, CONTAINER_NAME_MAX);
        if (have != 0 && have == want && memcmp(all[i].name, name, have) == 0) {
            *index = static_cast<uint8_t>(i);
            return SLOT_OK;
        }
    }
    return CONTAINER_E_NOT_FOUND;
}

extern "C" uint32_t ContainerFindFree(uint32_t slot, uint8_t* index) {
    if (slot > 12 || index == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ContainerInfo all[CONTAINER_ENUM_MAX];
    uint32_t n = 0;
    uint32_t rc = ContainerEnum(slot, all, &n);
    if (rc != SLOT_OK) {
        return rc;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // A free record is one with an empty name, and the lowest such index is returned.
        if (all[i].name[0] == 0) {
            *index = static_cast<uint8_t>(i);
            return SLOT_OK;
        }
    }
    return CONTAINER_E_NO_FREE;
}

extern "C" uint32_t ContainerFindFreeAndKeyIdx(uint32_t slot, uint8_t* index, uint8_t* exch_key_index1,
                                               uint8_t* sig_key_index1) {
    if (slot > 12 || index == nullptr || exch_key_index1 == nullptr || sig_key_index1 == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ContainerInfo all[CONTAINER_ENUM_MAX];
    uint32_t n = 0;
    uint32_t rc = ContainerEnum(slot, all, &n);
    if (rc != SLOT_OK) {
        return rc;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // Here a record also counts as free when it is named but neither pair's certificate flag
        // byte is set. Its key indexes are returned as stored, one-based with 0 for none.
        if (all[i].name[0] == 0 || (all[i].sig_cert_flags == 0 && all[i].exch_cert_flags == 0)) {
            *index = static_cast<uint8_t>(i);
            *exch_key_index1 = all[i].exch_key_index;
            *sig_key_index1 = all[i].sig_key_index;
            return SLOT_OK;
        }
    }
    return CONTAINER_E_NO_FREE;
}

extern "C" uint32_t ContainerCreate(uint32_t slot, uint8_t index, const char* name) {
    if (slot > 12 || name == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // A name of CONTAINER_NAME_MAX bytes or more is refused, so the stored name is always shorter
    // than CONTAINER_NAME_MAX.
    size_t len = strnlen(name, CONTAINER_NAME_MAX);
    if (len >= CONTAINER_NAME_MAX) {
        return CONTAINER_E_NAME_LONG;
    }
    ContainerInfo r;
    // Only a listed index can be created.
    uint32_t rc = ReadListed(slot, index, &r);
    if (rc != SLOT_OK) {
        return rc;
    }
    // A record that still names keys or a certificate is refused even when its name is empty,
    // while a named record without them is overwritten.
    if (r.sig_key_index != 0 || r.exch_key_index != 0 || r.sig_cert_entry != 0 || r.exch_cert_entry != 0 ||
        (r.sig_cert_flags & CONTAINER_FLAG_PRESENT) != 0 || (r.exch_cert_flags & CONTAINER_FLAG_PRESENT) != 0) {
        return CONTAINER_E_EXISTS;
    }
    // Blobs left by an earlier container at this index are deleted before the new name is written.
    rc = DropAllBlobs(slot, index);
    if (rc != SLOT_OK) {
        return rc;
    }
    memset(&r, 0, sizeof r);
    memcpy(r.name, name, len);
    return _SetContainerInfo(slot, index, &r);
}

extern "C" uint32_t ContainerDelete(uint32_t slot, uint8_t index, uint32_t what) {
    if (slot > 12) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // DeleteParts does the work, and the counter is bumped even when it fails.
    return BumpAnd(slot, DeleteParts(slot, index, what));
}

extern "C" uint32_t ContainerDeleteKeyPair(uint32_t slot, uint8_t index) {
    if (slot > 12) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Erases the keys of both pairs, then removes the public and private blobs and clears their
    // flag bytes in full. The first failure stops the loop, but the counter is still bumped.
    uint32_t rc = DeleteParts(slot, index, CONTAINER_DELETE_SIGNATURE | CONTAINER_DELETE_EXCHANGE |
                                               CONTAINER_DELETE_KEYS);
    for (uint32_t spec = CONTAINER_EXCHANGE; spec <= CONTAINER_SIGNATURE && rc == SLOT_OK; ++spec) {
        rc = ClearBlob(slot, index, spec, CONTAINER_PUB_BLOB_BASE, true);
        if (rc == SLOT_OK) {
            rc = ClearBlob(slot, index, spec, CONTAINER_PRI_BLOB_BASE, true);
        }
    }
    return BumpAnd(slot, rc);
}

extern "C" uint32_t ContainerPubKeyFlags(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* present,
                                         uint8_t* blob) {
    return PairFlags(slot, index, key_spec, 0, present, blob);
}
extern "C" uint32_t ContainerPriKeyFlags(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* present,
                                         uint8_t* blob) {
    return PairFlags(slot, index, key_spec, 1, present, blob);
}
extern "C" uint32_t ContainerCertFlags(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* present,
                                       uint8_t* blob) {
    return PairFlags(slot, index, key_spec, 2, present, blob);
}

extern "C" uint32_t ContainerReadPubKey(uint32_t slot, uint8_t index, uint32_t key_spec, RsaKeyRecord* out) {
    ContainerInfo r;
    Pair p;
    if (out == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = KeyPair(slot, index, key_spec, &r, &p);
    if (rc != SLOT_OK) {
        return rc;
    }
    // A pair with an index may hold only a private key, so the public present bit is checked as
    // well.
    if (!p.HasPub()) {
        return CONTAINER_E_ABSENT;
    }
    return ReadKeyRecord(slot, static_cast<uint16_t>(kPublicFile + p.Key()), out);
}

extern "C" uint32_t ContainerExportPubKey(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* out,
                                          uint32_t* length) {
    ContainerInfo r;
    Pair p;
    // A null out is allowed only together with *length 0.
    if (length == nullptr || (out == nullptr && *length != 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = KeyPair(slot, index, key_spec, &r, &p);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (!p.HasPub()) {
        return CONTAINER_E_ABSENT;
    }
    rc = TokenReadPubKey(slot, p.Key(), out, length);
    // The key read's buffer-size error is reported as this module's CONTAINER_E_SMALL.
    return rc == SLOT_E_BUFFER_TOO_SMALL ? static_cast<uint32_t>(CONTAINER_E_SMALL) : rc;
}

extern "C" uint32_t ContainerImportRsaPriKey(uint32_t slot, uint8_t index, uint32_t key_spec,
                                             const RsaKeyRecord* key) {
    return ImportKey(slot, index, key_spec, key, true);
}

extern "C" uint32_t ContainerImportRsaPubKey(uint32_t slot, uint8_t index, uint32_t key_spec,
                                             const RsaKeyRecord* key) {
    return ImportKey(slot, index, key_spec, key, false);
}

extern "C" uint32_t ContainerGenAsymKeyPair(uint32_t slot, uint8_t index, uint32_t bits, uint32_t alg_id) {
    if (slot > 12) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // RSA takes 1024 or 2048 bits, with alg_id 0x2400 for the signature pair and 0xA400 for the
    // exchange pair; COS_SM2_BITS takes 0x3E00 or 0xBE00 the same way. Any other bit count is a
    // key-size error, and any other alg_id a bad argument.
    uint32_t spec;
    if (bits == 1024 || bits == 2048) {
        if (alg_id != 0x2400 && alg_id != 0xA400) {
            return SLOT_E_BAD_ARGUMENT;
        }
        spec = alg_id == 0x2400 ? CONTAINER_SIGNATURE : CONTAINER_EXCHANGE;
    } else if (bits == COS_SM2_BITS) {
        if (alg_id != 0x3E00 && alg_id != 0xBE00) {
            return SLOT_E_BAD_ARGUMENT;
        }
        spec = alg_id == 0x3E00 ? CONTAINER_SIGNATURE : CONTAINER_EXCHANGE;
    } else {
        return CONTAINER_E_KEY_SIZE;
    }
    // Either pair takes its index from the signature range.
    CosPublicKey pub;
    return ReplaceKeys(slot, index, spec, CONTAINER_SIGNATURE, bits, &pub);
}

extern "C" uint32_t ContainerAsymSign(uint32_t slot, uint8_t index, uint32_t key_spec, int8_t mode, uint8_t hid,
                                      const uint8_t* hash, uint32_t length, uint8_t* out, uint32_t* out_len) {
    ContainerInfo r;
    Pair p;
    if (out_len == nullptr || hash == nullptr || (mode != 0 && mode != 1)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Reads the record by index and hands it to ContainerAsymSignRecord, which checks the
    // arguments again.
    uint32_t rc = KeyPair(slot, index, key_spec, &r, &p);
    if (rc != SLOT_OK) {
        return rc;
    }
    return ContainerAsymSignRecord(slot, &r, key_spec, mode, hid, hash, length, out, out_len);
}

extern "C" uint32_t ContainerAsymSignRecord(uint32_t slot, const ContainerInfo* record, uint32_t key_spec, int8_t mode,
                                            uint8_t hid, const uint8_t* hash, uint32_t length, uint8_t* out,
                                            uint32_t* out_len) {
    if (record == nullptr || out_len == nullptr || hash == nullptr || (mode != 0 && mode != 1)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = Check(slot, key_spec);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Works on a copy, so the caller's record is never changed through p.
    ContainerInfo r = *record;
    Pair p = PairOf(&r, key_spec);
    if (!p.HasKeys() || !p.HasPri()) {
        return CONTAINER_E_ABSENT;
    }
    // The answer size is COS_SM2_SIGNATURE_BYTES for SM2, or 128 bytes per size unit for RSA: size
    // 2 (2048 bits) needs 256 bytes.
    uint32_t need = p.IsSm2() ? COS_SM2_SIGNATURE_BYTES : *p.size * 128u;
    bool go = false;
    rc = CheckOutput(out, out_len, need, CONTAINER_E_SMALL, &go);
    if (!go) {
        return rc;
    }
    // Mode 1 signs with SM2 straight from the private key file; mode 0 signs through
    // SlotSignHashKey with the one-based index that it expects.
    if (mode == 1) {
        return HvkSm2Sign(slot, HVK_SM2_MODE_DIRECT, static_cast<uint16_t>(kPrivateFile + p.Key()), hash, length, out,
                          out_len);
    }
    // The key index from the record at hand: SlotSignHash would read it
    // again.
    rc = SlotSignHashKey(slot, *p.index, hid, hash, static_cast<int32_t>(length), out, out_len);
    if (rc != SLOT_OK) {
        SLOT_TRACE("Call SlotSignHash(0x%08x)", rc);
        SetLastErrorFail();
    }
    return rc;
}

extern "C" uint32_t ContainerAsymVerify(uint32_t slot, uint8_t index, uint32_t key_spec, const uint8_t* data,
                                        uint32_t length, const uint8_t* sig, uint32_t sig_len) {
    ContainerInfo r;
    Pair p;
    uint32_t rc = KeyPair(slot, index, key_spec, &r, &p);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Only SM2 pairs can verify here; RSA pairs get SLOT_E_NOT_SUPPORTED_ENTRY.
    if (!p.IsSm2()) {
        return SLOT_E_NOT_SUPPORTED_ENTRY;
    }
    return HvkSm2Verify(slot, HVK_SM2_MODE_DIRECT, static_cast<uint16_t>(kPublicFile + p.Key()), data, length, sig,
                        sig_len);
}

extern "C" uint32_t ContainerAsymPubEncryptEx(uint32_t slot, uint8_t index, uint32_t key_spec, uint32_t mode,
                                              const uint8_t* param, const uint8_t* in, uint32_t length, uint8_t* out,
                                              uint32_t* out_len) {
    (void)mode;
    ContainerInfo r;
    Pair p;
    if (in == nullptr || length == 0 || out_len == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = KeyPair(slot, index, key_spec, &r, &p);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Encryption uses the public key file of the pair's index.
    uint16_t fid = static_cast<uint16_t>(kPublicFile + p.Key());
    bool go = false;
    if (!p.IsSm2()) {
        // RSA output is one modulus long: 128 bytes per size unit.
        uint32_t need = *p.size * 128u;
        rc = CheckOutput(out, out_len, need, CONTAINER_E_SMALL, &go);
        if (!go) {
            return rc;
        }
        return HvkPublicKeyOp(slot, fid, in, length, out, out_len);
    }
    // SM2 cipher text is the input plus CONTAINER_SM2_CIPHER_EXTRA bytes. The bound keeps that sum
    // from wrapping, and param must be given.
    if (param == nullptr || length > 0xFFFFFFFFu - CONTAINER_SM2_CIPHER_EXTRA) {
        return SLOT_E_BAD_ARGUMENT;
    }
    rc = CheckOutput(out, out_len, length + CONTAINER_SM2_CIPHER_EXTRA, CONTAINER_E_SMALL, &go);
    if (!go) {
        return rc;
    }
    // A fresh zeroed engine state is used for each call.
    CosEngineState state{};
    return HvkPubKeyStream(slot, fid, &state, in, length, 1, out, out_len);
}

extern "C" uint32_t ContainerAsymPriDecryptEx(uint32_t slot, uint8_t index, uint32_t key_spec, uint32_t mode,
                                              const uint8_t* param, const uint8_t* in, uint32_t length, uint8_t* out,
                                              uint32_t* out_len) {
    (void)mode;
    ContainerInfo r;
    Pair p;
    if (in == nullptr || length == 0 || out_len == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t rc = KeyPair(slot, index, key_spec, &r, &p);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint16_t fid = static_cast<uint16_t>(kPrivateFile + p.Key());
    bool go = false;
    if (!p.IsSm2()) {
        uint32_t need = *p.size * 128u;
        rc = CheckOutput(out, out_len, need, CONTAINER_E_SMALL, &go);
        if (!go) {
            return rc;
        }
        return HvkPrivateKeyOp(slot, fid, in, length, out, out_len);
    }
    // The cipher text must be longer than CONTAINER_SM2_CIPHER_EXTRA so that the plain text is at
    // least one byte.
    if (param == nullptr || length <= CONTAINER_SM2_CIPHER_EXTRA || length > 0xFFFFFFFFu - CONTAINER_SM2_CIPHER_EXTRA) {
        return SLOT_E_BAD_ARGUMENT;
    }
    const uint32_t need = length - CONTAINER_SM2_CIPHER_EXTRA;
    rc = CheckOutput(out, out_len, need, CONTAINER_E_SMALL, &go);
    if (!go) {
        return rc;
    }
    // The engine driver sizes its output for cipher text; the plain text
    // lands in a wiped buffer of that size and only need bytes go out.
    WipedBytes plain(length + CONTAINER_SM2_CIPHER_EXTRA);
    uint32_t n = static_cast<uint32_t>(plain.size());
    CosEngineState state{};
    rc = HvkPriKeyStream(slot, fid, &state, in, length, 1, plain.data(), &n);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Any other plain text length is refused before anything reaches out.
    if (n != need) {
        return SLOT_E_MALFORMED;
    }
    memcpy(out, plain.data(), n);
    *out_len = n;
    return SLOT_OK;
}

extern "C" uint32_t ContainerAsymPubEncrypt(uint32_t slot, uint8_t index, uint32_t key_spec, const uint8_t* in,
                                            uint32_t length, uint8_t* out, uint32_t* out_len) {
    const uint8_t param[CONTAINER_PARAM_BLOCK] = {};
    // Passes mode 1 and a zeroed parameter block; the Ex form ignores mode.
    return ContainerAsymPubEncryptEx(slot, index, key_spec, 1, param, in, length, out, out_len);
}

extern "C" uint32_t ContainerAsymPriDecrypt(uint32_t slot, uint8_t index, uint32_t key_spec, const uint8_t* in,
                                            uint32_t length, uint8_t* out, uint32_t* out_len) {
    const uint8_t param[CONTAINER_PARAM_BLOCK] = {};
    return ContainerAsymPriDecryptEx(slot, index, key_spec, 1, param, in, length, out, out_len);
}

extern "C" uint32_t ContainerImportEnvelopedKey(uint32_t slot, uint8_t index, uint32_t wrap_mode,
                                                const CosEnvelopeRecord* blob, const RsaKeyRecord* pub) {
    if (slot > 12 || blob == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t size = 0, sm2 = 0;
    // key_type 0 and 1 give size units 1 and 2 (128- and 256-byte RSA outputs), and 128 gives an
    // SM2 pair with size 0; any other type is refused.
    switch (blob->key_type) {
        case 0: size = 1; break;
        case 1: size = 2; break;
        case 128: sm2 = 1; break;
        default: return CONTAINER_E_ENVELOPE;
    }
    if (blob->wrapped_key_len > 0xFFFF || blob->wrapped_private_len > 0xFFFF) {
        return CONTAINER_E_ENVELOPE;
    }
    ContainerInfo r;
    uint32_t rc = ReadRecord(slot, index, &r);
    if (rc != SLOT_OK) {
        return rc;
    }
    Pair exch = PairOf(&r, CONTAINER_EXCHANGE), sig = PairOf(&r, CONTAINER_SIGNATURE);
    uint16_t wrap = 0;
    // wrap_mode 0 unwraps with the exchange pair's private key, falling back to the signature
    // pair's. Any other wrap_mode leaves wrap at 0.
    if (wrap_mode == 0) {
        if (exch.HasPri() && exch.HasKeys()) {
            wrap = static_cast<uint16_t>(kPrivateFile + exch.Key());
        } else if (sig.HasPri() && sig.HasKeys()) {
            wrap = static_cast<uint16_t>(kPrivateFile + sig.Key());
        } else {
            return CONTAINER_E_ENVELOPE;
        }
    }
    uint8_t k = 0;
    // The new keys always go to a free index of the exchange range and are recorded as the
    // exchange pair.
    rc = FindFreeKeyIndex(slot, CONTAINER_EXCHANGE, &k);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint16_t pub_fid = static_cast<uint16_t>(kPublicFile + k), pri_fid = static_cast<uint16_t>(kPrivateFile + k);
    // Without a pub record, the public key file id is passed so the import fills that file. With
    // one, 0 is passed and the record is written to the file afterwards.
    rc = EnvImportAsymKey(slot, wrap, pub == nullptr ? pub_fid : 0, pri_fid, blob);
    if (rc == SLOT_OK && pub != nullptr) {
        rc = WriteKeyRecord(slot, pub_fid, pub);
    }
    if (rc != SLOT_OK) {
        return rc;
    }
    // The old exchange keys go before the record names the new ones, and
    // only when the pair held a private key; a pair with a public key
    // alone keeps its key file on the card. An old pair without a public
    // key may sit at the index just taken: its files now hold the new keys.
    if (exch.HasPri() && exch.HasKeys() && exch.Key() != k) {
        rc = TokenEraseKeyPair(slot, exch.Key());
        if (rc != SLOT_OK) {
            return rc;
        }
    }
    *exch.pub = static_cast<uint8_t>(*exch.pub | CONTAINER_FLAG_PRESENT);
    *exch.pri = static_cast<uint8_t>(*exch.pri | CONTAINER_FLAG_PRESENT);
    *exch.size = size;
    *exch.sm2 = sm2;
    *exch.index = static_cast<uint8_t>(k + 1);
    // The record is written last, after the import and any erase have succeeded.
    return _SetContainerInfo(slot, index, &r);
}

extern "C" uint32_t ContainerWriteCert(uint32_t slot, uint8_t index, uint32_t key_spec, const uint8_t* cert,
                                       uint32_t length) {
    uint32_t rc = Check(slot, key_spec);
    if (rc != SLOT_OK || cert == nullptr || length == 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ContainerInfo r;
    rc = ReadRecord(slot, index, &r);
    if (rc != SLOT_OK) {
        return rc;
    }
    Pair p = PairOf(&r, key_spec);
    // A pair's certificate is never overwritten; it has to be deleted first.
    if (p.HasCert()) {
        return CONTAINER_E_EXISTS;
    }
    uint8_t entry = 0;
    rc = FindFreeCertEntry(slot, &entry);
    if (rc != SLOT_OK) {
        SLOT_TRACE("HvkQevFindFreeCertFile lResult:0x%08x", rc);
        return rc;
    }
    rc = WriteCertBlocks(slot, entry, cert, length);
    if (rc != SLOT_OK) {
        SLOT_TRACE("HvkQevWriteCertFile lResult:0x%08x", rc);
        return rc;
    }
    // The certificate blob of an earlier certificate goes with it.
    rc = DropBlob(slot, CONTAINER_CERT_BLOB_BASE, key_spec, index);
    if (rc != SLOT_OK) {
        return rc;
    }
    *p.cert = CONTAINER_FLAG_PRESENT;
    *p.entry = entry;
    *p.cert_len = length;
    *p.cert_blob = 0;
    // The flag byte becomes the present bit alone, so any older blob bit goes with the blob file
    // dropped above. The counter is bumped whatever the record write returns.
    return BumpAnd(slot, _SetContainerInfo(slot, index, &r));
}

extern "C" uint32_t ContainerReadCert(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* cert,
                                      uint32_t* length) {
    uint32_t rc = Check(slot, key_spec);
    if (rc != SLOT_OK || length == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ContainerInfo r;
    rc = ReadRecord(slot, index, &r);
    if (rc != SLOT_OK) {
        *length = 0;
        return rc;
    }
    Pair p = PairOf(&r, key_spec);
    if (!p.HasCert() || *p.entry == 0) {
        *length = 0;
        return CONTAINER_E_NO_CERT;
    }
    // Callers size their buffers by this length: it must be the entry's.
    rc = CertLengthOk(slot, *p.entry, *p.cert_len);
    if (rc != SLOT_OK) {
        *length = 0;
        return rc;
    }
    // A null cert asks for the length only, and that length has already passed CertLengthOk.
    if (cert == nullptr) {
        *length = *p.cert_len;
        return SLOT_OK;
    }
    // A buffer that is too small gives CONTAINER_E_SMALL with *length set to 0, not to the size
    // needed.
    if (*length < *p.cert_len) {
        *length = 0;
        return CONTAINER_E_SMALL;
    }
    rc = ReadCertBlocks(slot, *p.entry, cert, *p.cert_len);
    *length = rc == SLOT_OK ? *p.cert_len : 0;
    return rc;
}

extern "C" uint32_t ContainerReadPubKeyBlob(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* out,
                                            uint32_t* length) {
    // The three blob readers differ only in the base they pass to ReadBlob.
    return ReadBlob(slot, index, key_spec, CONTAINER_PUB_BLOB_BASE, out, length);
}
extern "C" uint32_t ContainerReadPriKeyBlob(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* out,
                                            uint32_t* length) {
    return ReadBlob(slot, index, key_spec, CONTAINER_PRI_BLOB_BASE, out, length);
}
extern "C" uint32_t ContainerReadCertBlob(uint32_t slot, uint8_t index, uint32_t key_spec, uint8_t* out,
                                          uint32_t* length) {
    return ReadBlob(slot, index, key_spec, CONTAINER_CERT_BLOB_BASE, out, length);
}

extern "C" uint32_t ContainerImportPubKeyBlob(uint32_t slot, uint8_t index, uint32_t key_spec,
                                              const RsaKeyRecord* key, const uint8_t* blob, uint32_t length) {
    uint32_t rc = Check(slot, key_spec);
    // key is optional: when given, it is imported first and the blob is written only if that
    // succeeded.
    if (rc == SLOT_OK && key != nullptr) {
        rc = ContainerImportRsaPubKey(slot, index, key_spec, key);
    }
    return rc != SLOT_OK ? rc : WriteBlob(slot, index, key_spec, CONTAINER_PUB_BLOB_BASE, blob, length);
}

extern "C" uint32_t ContainerImportPriKeyBlob(uint32_t slot, uint8_t index, uint32_t key_spec,
                                              const RsaKeyRecord* key, const uint8_t* blob, uint32_t length) {
    uint32_t rc = Check(slot, key_spec);
    if (rc == SLOT_OK && key != nullptr) {
        rc = ContainerImportRsaPriKey(slot, index, key_spec, key);
    }
    return rc != SLOT_OK ? rc : WriteBlob(slot, index, key_spec, CONTAINER_PRI_BLOB_BASE, blob, length);
}

extern "C" uint32_t ContainerWriteCertBlob(uint32_t slot, uint8_t index, uint32_t key_spec, const uint8_t* cert,
                                           uint32_t cert_len, const uint8_t* blob, uint32_t length) {
    uint32_t rc = Check(slot, key_spec);
    // The certificate is optional. When given, ContainerWriteCert refuses a pair that already
    // holds one, and no blob is written then.
    if (rc == SLOT_OK && cert != nullptr && cert_len != 0) {
        rc = ContainerWriteCert(slot, index, key_spec, cert, cert_len);
    }
    return rc != SLOT_OK ? rc : WriteBlob(slot, index, key_spec, CONTAINER_CERT_BLOB_BASE, blob, length);
}

// The layout is kBlobPubTag, key_len, key bytes, kBlobExpTag, exponent_len, exponent bytes, each
// number 4 bytes through TokenPut32. The 16 extra bytes are those four numbers: a 128-byte modulus
// with a 3-byte exponent gives 147. Returns 0 for a null key, for lengths beyond the key's arrays,
// or for cap below the size; a null out asks for the size only.
extern "C" uint32_t EncodePubKeyBlob(const CosPublicKey* key, uint8_t* out, uint32_t cap) {
    if (key == nullptr || key->key_len > sizeof key->key || key->exponent_len > sizeof key->exponent) {
        return 0;
    }
    uint32_t n = key->key_len + key->exponent_len + 16;
    if (out == nullptr) {
        return n;
    }
    if (cap < n) {
        return 0;
    }
    uint32_t i = 0;
    auto put32 = [&](uint32_t v) {
        TokenPut32(out + i, v);
        i += 4;
    };
    put32(kBlobPubTag);
    put32(key->key_len);
    memcpy(out + i, key->key, key->key_len);
    i += key->key_len;
    put32(kBlobExpTag);
    put32(key->exponent_len);
    memcpy(out + i, key->exponent, key->exponent_len);
    return n;
}

extern "C" uint32_t ContainerGenKeyPairWithBlobs(uint32_t slot, uint8_t index, uint32_t bits, uint32_t key_spec,
                                                 const uint8_t* blob_a, uint32_t len_a, const uint8_t* blob_b,
                                                 uint32_t len_b) {
    uint32_t rc = Check(slot, key_spec);
    if (rc != SLOT_OK || (blob_a == nullptr && len_a > 0) || (blob_b == nullptr && len_b > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (bits != 1024 && bits != 2048) {
        return CONTAINER_E_KEY_SIZE;
    }
    CosPublicKey pub;
    // Unlike ContainerGenAsymKeyPair, the free index comes from the spec's own range.
    rc = ReplaceKeys(slot, index, key_spec, key_spec, bits, &pub);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint8_t encoded[sizeof pub.key + sizeof pub.exponent + 16];
    uint32_t enc_len = EncodePubKeyBlob(&pub, encoded, sizeof encoded);
    rc = StoreBlobFile(slot, index, key_spec, CONTAINER_PUB_BLOB_BASE, blob_a, len_a, nullptr, 0);
    if (rc == SLOT_OK) {
        // The private blob file holds blob_b followed by the encoded public key, so its recorded
        // length is len_b plus enc_len.
        rc = StoreBlobFile(slot, index, key_spec, CONTAINER_PRI_BLOB_BASE, blob_b, len_b, encoded, enc_len);
    }
    ContainerInfo r;
    if (rc == SLOT_OK) {
        rc = ReadRecord(slot, index, &r);
    }
    // When a blob store fails, the new keys are already recorded while the blob flags and lengths
    // stay as they were.
    if (rc != SLOT_OK) {
        return rc;
    }
    Pair p = PairOf(&r, key_spec);
    *p.pub = CONTAINER_FLAG_PRESENT | CONTAINER_FLAG_BLOB;
    *p.pri = CONTAINER_FLAG_PRESENT | CONTAINER_FLAG_BLOB;
    *p.pub_blob = len_a;
    *p.pri_blob = len_b + enc_len;
    // Both flag bytes are set outright to present plus blob, replacing any other bits.
    return _SetContainerInfo(slot, index, &r);
}

extern "C" uint32_t ContainerDeleteBlob(uint32_t slot, uint8_t index, uint32_t key_spec, uint32_t what) {
    uint32_t rc = Check(slot, key_spec);
    if (rc != SLOT_OK) {
        return rc;
    }
    ContainerInfo r;
    rc = ReadRecord(slot, index, &r);
    if (rc != SLOT_OK) {
        return rc;
    }
    Pair p = PairOf(&r, key_spec);
    uint32_t pair = PairBit(key_spec);
    // what 1 removes the public blob, 2 the private blob, 4 the certificate and its blob, and 8
    // the whole container. Each path runs ContainerDelete, which bumps the counter, except case 1
    // or 2 when the other half of the pair is still present.
    switch (what) {
        case 1:
            // Without a private key, removing the public blob also deletes the pair's keys, and
            // case 2 mirrors this for the public key.
            if (!p.HasPri()) {
                rc = ContainerDelete(slot, index, pair | CONTAINER_DELETE_KEYS);
            }
            return rc != SLOT_OK ? rc : ClearBlob(slot, index, key_spec, CONTAINER_PUB_BLOB_BASE, true);
        case 2:
            if (!p.HasPub()) {
                rc = ContainerDelete(slot, index, pair | CONTAINER_DELETE_KEYS);
            }
            return rc != SLOT_OK ? rc : ClearBlob(slot, index, key_spec, CONTAINER_PRI_BLOB_BASE, true);
        case 4:
            rc = ContainerDelete(slot, index, pair | CONTAINER_DELETE_CERT);
            return rc != SLOT_OK ? rc : ClearBlob(slot, index, key_spec, CONTAINER_CERT_BLOB_BASE, true);
        case 8:
            return ContainerDelete(slot, index, CONTAINER_DELETE_ALL);
        default:
            return SLOT_E_BAD_ARGUMENT;
    }
}

extern "C" uint32_t SlotSignHash(uint32_t slot, uint8_t container, int32_t key_spec, uint8_t hid, const uint8_t* hash,
                                 int32_t length, uint32_t flag, uint8_t* sig, uint32_t* sig_len) {
    (void)flag;
    // hid may carry the CARD_HASH_NO_OID bit, and the rest must not exceed CARD_HASH_ID_MAX.
    if (slot > 12 || hash == nullptr || length <= 0 || sig_len == nullptr ||
        (hid & ~CARD_HASH_NO_OID) > CARD_HASH_ID_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    ContainerInfo rec;
    uint32_t rc = _GetContainerInfo(slot, container, &rec);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Only a key_spec equal to CONTAINER_SIGNATURE picks the signature index; any other value
    // picks the exchange index, and SlotSignHashKey refuses it when it is 0. flag is ignored.
    uint8_t k1 = key_spec == static_cast<int32_t>(CONTAINER_SIGNATURE) ? rec.sig_key_index : rec.exch_key_index;
    return SlotSignHashKey(slot, k1, hid, hash, length, sig, sig_len);
}

extern "C" uint32_t SlotSignHashKey(uint32_t slot, uint8_t key_index, uint8_t hid, const uint8_t* hash, int32_t length,
                                    uint8_t* sig, uint32_t* sig_len) {
    if (slot > 12 || hash == nullptr || length <= 0 || sig_len == nullptr ||
        (hid & ~CARD_HASH_NO_OID) > CARD_HASH_ID_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (key_index == 0) {
        return CONTAINER_E_ABSENT;
    }
    // key_index is one-based: 1 selects private file 0x9000.
    const uint16_t fid = static_cast<uint16_t>(kPrivateFile + key_index - 1);
    if (sig != nullptr) {
        return CosSignHashId(slot, hid, fid, hash, static_cast<uint32_t>(length), sig, sig_len);
    }
    // A null signature asks for the length: the card signs and the length
    // of its answer is returned.
    uint8_t answer[kSignAnswerMax];
    uint32_t n = sizeof answer;
    uint32_t rc = CosSignHashId(slot, hid, fid, hash, static_cast<uint32_t>(length), answer, &n);
    // sig_len changes only when the card has signed.
    if (rc == SLOT_OK) {
        *sig_len = n;
    }
    return rc;
}
