/*
 * Keeps a token's key files and certificate store in step between the card and the token image in
 * shared memory. Each public entry point first gets a ready image through Ready or DirOf. It then
 * writes to the card and copies the same bytes into the image only when the card write succeeds:
 * the 4-byte key-file bitmap in area B, the certificate directory in the root header, and the two
 * caches in the section. ParsePublic and WriteKeyRecord use one record layout, so a record read
 * back from the card or from the cache gives the fields that were written.
 */
#include "ii/slot/token/token_keys.h"

#include <string.h>

#include <vector>

#include "ii/slot/card/card_apdu.h"
#include "ii/slot/card/card_build.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_internal.h"
#include "libs/base/wiped.h"

namespace {

using ii_slot::ImageSlot;

// RSA public records start with kRsaPublicTag and RSA private records with kRsaPrivateTag.
constexpr uint8_t kRsaPublicTag = 0x02;
constexpr uint8_t kRsaPrivateTag = 0x85;
// Bytes 1 and 2 of kSm2PublicHead give a length field of 256 and its byte 3 is nonzero, which is
// what ParsePublic tests to choose the SM2 layout.
constexpr uint8_t kSm2PublicHead[4] = {0x03, 0x01, 0x00, 0x01};

// There are three outcomes. A ready image returns SLOT_OK. A slot with no image at all gives
// SLOT_E_BAD_ARGUMENT. An image that exists but is not ready gives TOKEN_E_NOT_FORMATTED. *out is
// written in every case and is null on failure.
uint32_t Ready(uint32_t slot, ImageSlot** out) {
    *out = ii_slot::ReadyImage(slot);
    if (*out != nullptr) {
        return SLOT_OK;
    }
    return ii_slot::ImageOf(slot) == nullptr ? static_cast<uint32_t>(SLOT_E_BAD_ARGUMENT)
                                             : static_cast<uint32_t>(TOKEN_E_NOT_FORMATTED);
}

uint8_t* KeyBitmap(ImageSlot* s) { return ii_slot::Head(s)->area_b.key_bitmap; }
// Both caches lie in the section, s->memory bytes into the view, not in the root file, so they are
// local copies that are never written to the card.
TokenKeyCache* KeyCache(ImageSlot* s) { return reinterpret_cast<TokenKeyCache*>(s->view + s->memory + TOKEN_KEY_CACHE); }
TokenCertCache* CertCache(ImageSlot* s) {
    return reinterpret_cast<TokenCertCache*>(s->view + s->memory + TOKEN_CERT_CACHE);
}
TokenCertDirectory* CertDir(ImageSlot* s) {
    return reinterpret_cast<TokenCertDirectory*>(ii_slot::Head(s)->root_header + TOKEN_HDR_CERT_DIR);
}

// The public bits are in bytes 0 and 1 and the private bits in bytes 2 and 3. Bit 3 of k picks the
// byte and its low three bits pick the bit, so public k = 9 is byte 1 bit 1 and private k = 9 is
// byte 3 bit 1.
bool KeyBit(const uint8_t* bitmap, bool priv, uint32_t k) {
    return (bitmap[(priv ? 2 : 0) + ((k >> 3) & 1)] >> (k & 7)) & 1;
}
void SetKeyBit(uint8_t* bitmap, bool priv, uint32_t k, bool on) {
    uint8_t& b = bitmap[(priv ? 2 : 0) + ((k >> 3) & 1)];
    b = static_cast<uint8_t>(on ? (b | (1u << (k & 7))) : (b & ~(1u << (k & 7))));
}

// Only indexes below TOKEN_KEY_CACHE_SLOTS have a cache slot, and higher ones have nothing to
// drop. Clearing the flag makes the next ReadKeyRecord go to the card.
void DropCached(ImageSlot* s, uint32_t k) {
    if (k < TOKEN_KEY_CACHE_SLOTS) {
        KeyCache(s)->flags[k] = 0;
    }
}

// Writes a changed key-file bitmap to the card (root file, offset 353)
// and then into the image.
uint32_t StoreKeyBitmap(uint32_t slot, ImageSlot* s, const uint8_t bitmap[4]) {
    // The card is written first and the image only after success, so the image never shows a
    // bitmap the card lacks. Callers pass a changed copy and never edit KeyBitmap(s) directly.
    uint32_t rc = ii_slot::RootWrite(slot, false, TOKEN_ROOT_KEY_BITMAP, bitmap, 4);
    if (rc == SLOT_OK) {
        memcpy(KeyBitmap(s), bitmap, 4);
    }
    return rc;
}

// Parses a public record into out (zeroed first). 0 or 0x80619FFB.
uint32_t ParsePublic(const uint8_t* r, uint32_t n, RsaKeyRecord* out) {
    memset(out, 0, sizeof *out);
    if (n < 4) {
        return SLOT_E_MALFORMED;
    }
    // Bytes 1 and 2 are a big-endian length. A nonzero byte 3 selects the SM2 layout, whose length
    // counts bits, while the RSA length counts modulus bytes.
    uint32_t len = ii_slot::LoadBe16(r + 1);
    if (r[3] != 0) {
        // SM2: bits, then X and Y of bits / 8 bytes each.
        if (len != 256 || n < 4 + 64) {
            return SLOT_E_MALFORMED;
        }
        // The SM2 point is stored at modulus + 4, the place WriteKeyRecord takes it from, and bits
        // carries TOKEN_SM2_BITS_FLAG so callers can tell it from RSA.
        out->bits = len | TOKEN_SM2_BITS_FLAG;
        memcpy(out->modulus + 4, r + 4, 64);
        return SLOT_OK;
    }
    // An RSA record is the tag, the length, one more byte, the modulus and then a 4-byte exponent
    // field, so n must cover len + 8 bytes, for example 136 for a 1024-bit key.
    if (r[0] != kRsaPublicTag || (len != 128 && len != 256) || n < len + 8) {
        return SLOT_E_MALFORMED;
    }
    out->bits = len * 8;
    memcpy(out->modulus, r + 4, len);
    const uint8_t* e = r + 4 + len;
    // Leading zero bytes of the exponent field are dropped, so 00 01 00 01 gives skip 1,
    // exponent_len 3 and exponent 01 00 01. An all-zero field is malformed, which keeps
    // exponent_len within 1 to 4.
    uint32_t skip = 0;
    while (skip < 4 && e[skip] == 0) {
        ++skip;
    }
    if (skip == 4) {
        return SLOT_E_MALFORMED;
    }
    out->exponent_len = 4 - skip;
    memcpy(out->exponent, e + skip, out->exponent_len);
    return SLOT_OK;
}

bool CertDirOk(const TokenCertDirectory* d) {
    return ii_slot::CertDirectoryOk(reinterpret_cast<const uint8_t*>(d));
}

// The directory of a ready image, checked again (another process may have
// changed the section since it was filled).
uint32_t DirOf(uint32_t slot, ImageSlot** s, TokenCertDirectory* dir) {
    uint32_t rc = Ready(slot, s);
    if (rc != SLOT_OK) {
        return rc;
    }
    // The directory is copied out of the shared header before it is checked, so the check and all
    // later use work on one copy that cannot change underneath.
    memcpy(dir, CertDir(*s), sizeof *dir);
    return CertDirOk(dir) ? SLOT_OK : static_cast<uint32_t>(TOKEN_E_FORMAT);
}

uint32_t StoreDir(uint32_t slot, ImageSlot* s, const TokenCertDirectory* dir) {
    // This uses the same order as StoreKeyBitmap: the card first, then the image only on success.
    uint32_t rc = ii_slot::RootWrite(slot, false, TOKEN_HDR_CERT_DIR, reinterpret_cast<const uint8_t*>(dir),
                                     sizeof *dir);
    if (rc == SLOT_OK) {
        memcpy(CertDir(s), dir, sizeof *dir);
    }
    return rc;
}

void SetCached(ImageSlot* s, uint32_t block, bool on) {
    // The mask is an array of 4-byte little-endian words. block >> 5 picks the word and block & 31
    // the bit, so block 37 is bit 5 of word 1.
    uint8_t* m = CertCache(s)->mask[block >> 5];
    uint32_t v = TokenLe32(m);
    v = on ? (v | (1u << (block & 31))) : (v & ~(1u << (block & 31)));
    TokenPut32(m, v);
}
bool IsCached(ImageSlot* s, uint32_t block) { return (TokenLe32(CertCache(s)->mask[block >> 5]) >> (block & 31)) & 1; }

}  // namespace

extern "C" uint32_t FindFreeKeyIndex(uint32_t slot, uint32_t kind, uint8_t* index) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (index == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // K is the key-count byte of the root header in the image. BuildRoot sets it to 8, which
    // splits the search into 0..3 for kind 2 and 4..7 for any other kind.
    uint32_t k_count = s->view[TOKEN_SEC_ROOT + TOKEN_HDR_KEY_COUNT];
    if (k_count > TOKEN_KEY_INDEXES_MAX) {
        return TOKEN_E_FORMAT;
    }
    const uint8_t* bitmap = KeyBitmap(s);
    SLOT_TRACE("pu1FreeFlag=%02X%02X%02X%02X", bitmap[0], bitmap[1], bitmap[2], bitmap[3]);
    uint32_t from = kind == 2 ? 0 : k_count / 2, to = kind == 2 ? k_count / 2 : k_count;
    // Only the public half of the bitmap is tested, so an index counts as taken once its public
    // record has been written.
    for (uint32_t k = from; k < to; ++k) {
        if (!KeyBit(bitmap, false, k)) {
            *index = static_cast<uint8_t>(k);
            return SLOT_OK;
        }
    }
    return TOKEN_E_NO_KEY_INDEX;
}

extern "C" uint32_t WriteKeyRecord(uint32_t slot, uint16_t fid, const RsaKeyRecord* key) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint32_t k = fid & 0x0FFFu;
    // The high nibble of fid must be 8 and its low twelve bits give the key index, so 0x8003 is k
    // = 3.
    if (key == nullptr || (fid & 0xF000u) != 0x8000u || k >= TOKEN_KEY_INDEXES_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t rec[TOKEN_KEY_RECORD_READ] = {};
    uint32_t n;
    // The SM2 layout is chosen by the flag or by a bit count of 256. An RSA key can never have 256
    // bits here, because its byte length must be 128 or 256.
    if ((key->bits & TOKEN_SM2_BITS_FLAG) != 0 || key->bits == 256) {
        memcpy(rec, kSm2PublicHead, 4);
        memcpy(rec + 4, key->modulus + 4, 64);
        n = 68;
    } else {
        uint32_t len = key->bits / 8;
        if ((len != 128 && len != 256) || key->exponent_len < 1 || key->exponent_len > 4) {
            return SLOT_E_BAD_ARGUMENT;
        }
        rec[0] = kRsaPublicTag;
        ii_slot::PutBe16(rec + 1, static_cast<uint16_t>(len));
        memcpy(rec + 4, key->modulus, len);
        // The exponent is right-aligned in its 4-byte field, so exponent_len 3 leaves a zero at
        // rec + 4 + len, which ParsePublic strips again.
        memcpy(rec + 4 + len + 4 - key->exponent_len, key->exponent, key->exponent_len);
        n = len + 8;
    }
    // The cached record is dropped before the card is touched, so a failed write cannot leave an
    // old record served from the cache.
    DropCached(s, k);
    rc = TokenSelectOther(slot, fid);
    if (rc == SLOT_OK) {
        rc = WriteTokenFile(slot, rec, 0, n);
    }
    if (rc != SLOT_OK) {
        return rc;
    }
    // The bit is set only after the file write succeeded, because ReadKeyRecord refuses an index
    // whose bit is clear.
    uint8_t bitmap[4];
    memcpy(bitmap, KeyBitmap(s), 4);
    SetKeyBit(bitmap, false, k, true);
    return StoreKeyBitmap(slot, s, bitmap);
}

extern "C" uint32_t WritePrivateKeyRecord(uint32_t slot, uint16_t fid, const RsaKeyRecord* key) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s);
    if (rc != SLOT_OK) {
        return rc;
    }
    // len is computed only for a non-null key, so the check below can reject a null key without
    // reading through it.
    uint32_t k = fid & 0x0FFFu, len = key != nullptr ? key->bits / 8 : 0;
    if (key == nullptr || (fid & 0xF000u) != 0x9000u || k >= TOKEN_KEY_INDEXES_MAX || (len != 128 && len != 256)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // The private record holds five parts, each half the modulus length: 64 bytes each for a
    // 1024-bit key, for 4 + 320 = 324 bytes in all.
    const uint32_t half = len / 2;
    ii_slot::WipedBytes rec(4 + 5 * half);
    uint8_t* r = rec.data();
    r[0] = kRsaPrivateTag;
    ii_slot::PutBe16(r + 1, static_cast<uint16_t>(len));
    const uint8_t* parts[5] = {key->primes[0], key->primes[1], key->prime_exponents[0], key->prime_exponents[1],
                               key->coefficient};
    for (int i = 0; i < 5; ++i) {
        memcpy(r + 4 + i * half, parts[i], half);
    }
    rc = TokenSelectOther(slot, fid);
    if (rc == SLOT_OK) {
        rc = WriteTokenFileEx(slot, r, 0, 4 + 5 * half, 1);
    }
    if (rc != SLOT_OK) {
        return rc;
    }
    uint8_t bitmap[4];
    memcpy(bitmap, KeyBitmap(s), 4);
    // Only the private half is marked. The key cache holds public records only, so nothing is
    // dropped here.
    SetKeyBit(bitmap, true, k, true);
    return StoreKeyBitmap(slot, s, bitmap);
}

extern "C" uint32_t ReadKeyRecord(uint32_t slot, uint16_t fid, RsaKeyRecord* out) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint32_t k = fid & 0x0FFFu;
    if (out == nullptr || k >= TOKEN_KEY_INDEXES_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // The bitmap is tested before the cache, so a key whose bit was cleared gives
    // TOKEN_E_NOT_FOUND even if its record is still cached.
    if (!KeyBit(KeyBitmap(s), false, k)) {
        return TOKEN_E_NOT_FOUND;
    }
    TokenKeyCache* cache = KeyCache(s);
    if (k < TOKEN_KEY_CACHE_SLOTS && cache->flags[k] != 0) {
        uint32_t n = TokenLe16(cache->slot[k].length);
        // A cached record that no longer parses is discarded and the card is read instead, rather
        // than failing the call.
        if (n <= TOKEN_KEY_RECORD_READ && ParsePublic(cache->slot[k].record, n, out) == SLOT_OK) {
            return SLOT_OK;
        }
        cache->flags[k] = 0;  // not a record: read it again
    }
    uint8_t rec[TOKEN_KEY_RECORD_READ];
    rc = TokenSelectOther(slot, fid);
    if (rc == SLOT_OK) {
        // The full TOKEN_KEY_RECORD_READ bytes are read whatever the key size, and ParsePublic
        // uses only the bytes its length field needs.
        rc = ReadTokenFile(slot, rec, 0, sizeof rec);
    }
    if (rc == SLOT_OK) {
        rc = ParsePublic(rec, sizeof rec, out);
    }
    // A record is cached only if it parsed, and only for the low indexes that have a cache slot.
    if (rc == SLOT_OK && k < TOKEN_KEY_CACHE_SLOTS) {
        TokenPut16(cache->slot[k].length, sizeof rec);
        memcpy(cache->slot[k].record, rec, sizeof rec);
        cache->flags[k] = 1;
    }
    return rc;
}

extern "C" uint32_t DeleteKeyPair(uint32_t slot, uint16_t pub_fid, uint16_t pri_fid) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint32_t kp = pub_fid & 0x0FFFu, kq = pri_fid & 0x0FFFu;
    if (kp >= TOKEN_KEY_INDEXES_MAX || kq >= TOKEN_KEY_INDEXES_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint8_t bitmap[4];
    memcpy(bitmap, KeyBitmap(s), 4);
    // This clears the public bit of one index and the private bit of the other, so the two fids
    // may name different indexes. Only the public index has a cached record to drop.
    SetKeyBit(bitmap, false, kp, false);
    SetKeyBit(bitmap, true, kq, false);
    DropCached(s, kp);
    return StoreKeyBitmap(slot, s, bitmap);
}

extern "C" uint32_t GetFreeMemory(uint32_t slot, uint32_t* bytes) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (bytes == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *bytes = s->g.file_public + s->g.pub_size + s->g.sec_size;
    return SLOT_OK;
}

extern "C" uint32_t ReadCertDirectory(uint32_t slot, TokenCertDirectory* dir) {
    ImageSlot* s;
    if (dir == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return DirOf(slot, &s, dir);
}

extern "C" uint32_t WriteCertDirectory(uint32_t slot, const TokenCertDirectory* dir) {
    ImageSlot* s;
    uint32_t rc = Ready(slot, &s);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (dir == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // The directory is checked before any write, so one that breaks the limits never reaches the
    // card.
    if (!CertDirOk(dir)) {
        return TOKEN_E_FORMAT;
    }
    return StoreDir(slot, s, dir);
}

extern "C" uint32_t FindFreeCertEntry(uint32_t slot, uint8_t* entry) {
    ImageSlot* s;
    TokenCertDirectory dir;
    uint32_t rc = DirOf(slot, &s, &dir);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (entry == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // An entry whose length is zero is free. The result is 1-based, like the entry numbers of the
    // block functions.
    for (uint32_t e = 0; e < dir.count; ++e) {
        if (TokenLe32(dir.entry[e].length) == 0) {
            *entry = static_cast<uint8_t>(e + 1);
            return SLOT_OK;
        }
    }
    return TOKEN_NO_ENTRY;
}

extern "C" uint32_t WriteCertBlocks(uint32_t slot, uint32_t entry, const uint8_t* data, uint32_t length) {
    ImageSlot* s;
    TokenCertDirectory dir;
    uint32_t rc = DirOf(slot, &s, &dir);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (entry < 1 || entry > dir.count || (data == nullptr && length > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // An entry is in use when either its length or its block mask is nonzero.
    if (TokenLe32(dir.entry[entry - 1].length) != 0 || TokenLe32(dir.entry[entry - 1].mask) != 0) {
        return TOKEN_E_EXISTS;
    }
    const uint32_t bsize = TokenLe16(dir.block_size);
    uint32_t used = TokenLe32(dir.used), mask = 0;
    std::vector<uint32_t> blocks;
    // Free blocks are taken from the lowest number up, and the search stops once they cover
    // length: block size 256 and length 600 take three free blocks. A length of 0 takes no block.
    for (uint32_t b = 0; b < dir.blocks && static_cast<uint64_t>(blocks.size()) * bsize < length; ++b) {
        if (((used >> b) & 1) == 0) {
            blocks.push_back(b);
            mask |= 1u << b;
        }
    }
    // If the free blocks cannot cover length, nothing has been written yet and the call fails with
    // no change.
    if (static_cast<uint64_t>(blocks.size()) * bsize < length) {
        return TOKEN_NO_ENTRY;
    }
    rc = TokenSelectOther(slot, TOKEN_CERT_FILE);
    uint32_t done = 0;
    for (size_t i = 0; i < blocks.size() && rc == SLOT_OK; ++i) {
        // Each block gets a full bsize except the last, which gets the rest, so 600 bytes in
        // blocks of 256 go as 256, 256 and 88.
        uint32_t n = length - done < bsize ? length - done : bsize;
        uint32_t b = blocks[i];
        // The cache bit is cleared before the card write, so a failed write never leaves the old
        // cached contents marked valid.
        SetCached(s, b, false);
        rc = WriteTokenFile(slot, data + done, b * bsize, n);
        if (rc == SLOT_OK) {
            uint8_t* cached = CertCache(s)->data + b * bsize;
            memset(cached, 0, bsize);
            memcpy(cached, data + done, n);
            SetCached(s, b, true);  // the last block too: its tail is never read
        }
        done += n;
    }
    if (rc != SLOT_OK) {
        return rc;
    }
    // The directory is updated only after every block is written, so on failure the blocks stay
    // free in the directory.
    TokenPut32(dir.used, used | mask);
    TokenPut32(dir.entry[entry - 1].mask, mask);
    TokenPut32(dir.entry[entry - 1].length, length);
    return StoreDir(slot, s, &dir);
}

extern "C" uint32_t ReadCertBlocks(uint32_t slot, uint32_t entry, uint8_t* out, uint32_t length) {
    ImageSlot* s;
    TokenCertDirectory dir;
    uint32_t rc = DirOf(slot, &s, &dir);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (entry < 1 || entry > dir.count || (out == nullptr && length > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // A caller may read a prefix of the entry, but never more than its recorded length.
    if (length > TokenLe32(dir.entry[entry - 1].length)) {
        return TOKEN_NO_ENTRY;
    }
    const uint32_t bsize = TokenLe16(dir.block_size), mask = TokenLe32(dir.entry[entry - 1].mask);
    bool selected = false;
    uint32_t done = 0;
    // Blocks are visited in ascending order, the order WriteCertBlocks filled them, so the bytes
    // come back in sequence. The certificate file is selected once, and only if some block has to
    // come from the card.
    for (uint32_t b = 0; b < dir.blocks && done < length; ++b) {
        if (((mask >> b) & 1) == 0) {
            continue;
        }
        uint8_t* cached = CertCache(s)->data + b * bsize;
        if (!IsCached(s, b)) {
            if (!selected) {
                rc = TokenSelectOther(slot, TOKEN_CERT_FILE);
                if (rc != SLOT_OK) {
                    return rc;
                }
                selected = true;
            }
            // A block missing from the cache is read whole into it and marked, so later reads of
            // that block need no card access.
            rc = ReadTokenFile(slot, cached, b * bsize, bsize);
            if (rc != SLOT_OK) {
                return rc;
            }
            SetCached(s, b, true);
        }
        uint32_t n = length - done < bsize ? length - done : bsize;
        memcpy(out + done, cached, n);
        done += n;
    }
    return SLOT_OK;
}

extern "C" uint32_t DeleteCertBlocks(uint32_t slot, uint32_t entry, uint32_t key_index) {
    ImageSlot* s;
    TokenCertDirectory dir;
    uint32_t rc = DirOf(slot, &s, &dir);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (entry < 1 || entry > dir.count || TokenLe32(dir.entry[entry - 1].length) == 0) {
        return TOKEN_NO_ENTRY;
    }
    // Indexes from TOKEN_KEY_INDEXES_MAX up to 254 are rejected. TOKEN_NO_KEY_INDEX and above mean
    // that no key pair is erased.
    if (key_index < TOKEN_NO_KEY_INDEX && key_index >= TOKEN_KEY_INDEXES_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    const uint32_t bsize = TokenLe16(dir.block_size), mask = TokenLe32(dir.entry[entry - 1].mask);
    rc = TokenSelectOther(slot, TOKEN_CERT_FILE);
    if (rc != SLOT_OK) {
        return rc;
    }
    // The command starts as class 80, instruction 39, P1 and P2 of zero and an Lc byte. One 4-byte
    // range follows for each block of the entry, a big-endian offset then a big-endian size.
    std::vector<uint8_t> cmd = {0x80, 0x39, 0x00, 0x00, 0x00};
    for (uint32_t b = 0; b < dir.blocks; ++b) {
        if ((mask >> b) & 1) {
            SetCached(s, b, false);
            uint8_t range[4];
            ii_slot::PutBe16(range, static_cast<uint16_t>(b * bsize));
            ii_slot::PutBe16(range + 2, static_cast<uint16_t>(bsize));
            cmd.insert(cmd.end(), range, range + 4);
        }
    }
    if (key_index < TOKEN_NO_KEY_INDEX) {
        const uint8_t k = static_cast<uint8_t>(key_index);
        const uint8_t keys[4] = {0x80, k, 0x90, k};
        // The file ids 80 k and 90 k go right after the header, before the ranges, and Lc is set
        // to the data length: two blocks and a key give 4 + 8 = 12. Without a key index the
        // command is not sent, and the blocks are only released in the directory.
        cmd.insert(cmd.begin() + 5, keys, keys + 4);
        cmd[4] = static_cast<uint8_t>(cmd.size() - 5);
        uint8_t r[16];
        uint32_t n = sizeof r;
        rc = ii_slot::SendCommand(slot, cmd.data(), static_cast<uint32_t>(cmd.size()), 0, r, &n);
        if (rc != SLOT_OK) {
            return rc;
        }
        // Both bits of k are cleared and its cached record dropped only after the card accepted
        // the command.
        uint8_t bitmap[4];
        memcpy(bitmap, KeyBitmap(s), 4);
        SetKeyBit(bitmap, false, k, false);
        SetKeyBit(bitmap, true, k, false);
        DropCached(s, k);
        rc = StoreKeyBitmap(slot, s, bitmap);
        if (rc != SLOT_OK) {
            return rc;
        }
    }
    // Removing the entry's blocks from used and zeroing its mask and length makes the entry free
    // for FindFreeCertEntry.
    TokenPut32(dir.used, TokenLe32(dir.used) & ~mask);
    TokenPut32(dir.entry[entry - 1].mask, 0);
    TokenPut32(dir.entry[entry - 1].length, 0);
    return StoreDir(slot, s, &dir);
}

extern "C" void TokenKeyFilesChanged(uint32_t slot, const uint8_t bitmap[4], uint16_t pub_fid, uint16_t pri_fid) {
    // Only the image is updated here. With no ready image there is nothing to keep in step, and
    // the call returns silently.
    ImageSlot* s = ii_slot::ReadyImage(slot);
    if (s == nullptr) {
        return;
    }
    if (bitmap != nullptr) {
        memcpy(KeyBitmap(s), bitmap, 4);
    }
    DropCached(s, pub_fid & 0x0FFFu);
    DropCached(s, pri_fid & 0x0FFFu);
    // The image then marks the card's selected file as unknown.
    TokenPut32(ii_slot::Current(s)->mode, TOKEN_MODE_UNKNOWN);
}
