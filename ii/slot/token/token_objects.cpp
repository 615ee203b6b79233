/*
 * Keeps numbered opaque objects of three families as token files, each family with an index file
 * whose 8-byte entries hold a length (nonzero = used, 0 = free). Every entry point checks the slot
 * and picks a family: kData for data objects, or for extension ids the family named by the id's
 * high byte. It then goes through LoadIndex, which takes the entry count from the token header and
 * reads count * 8 index bytes. Object file base + n is selected in the family's mode. No state
 * survives a call: every entry point rereads the header and index from the card.
 */
#include "ii/slot/token/token_objects.h"

#include <string.h>

#include <vector>

#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_status.h"
#include "ii/slot/token/token_fs.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_layer.h"
#include "ii/slot/token/token_layout.h"
#include "libs/base/wiped.h"

namespace {

// One object kind: base + n is the file of object n, index_file holds the lengths, mode selects
// the area of the object files, and header_byte indexes the 56-byte token header for the entry
// count.
struct Family {
    uint16_t base;        // object file id of number 0
    uint16_t index_file;
    uint32_t mode;        // file mode of the objects
    uint32_t header_byte; // entry count in the token header
};

// List tells data objects from extensions by address (&f == &kData), so only this instance yields
// bare numbers; a copy would list as base + n.
const Family kData = {0x2200, 0xF009, TOKEN_MODE_SECRET, 43};
const Family kExtPublic = {0x2300, 0xF00A, 0, 41};
const Family kExtSecret = {0x2400, 0xF00B, TOKEN_MODE_SECRET, 42};

constexpr uint32_t kEntry = 8;
// All three index files are selected in mode 0, the public area, including those of the secret
// families.
constexpr uint32_t kIndexMode = 0;  // index files hold lengths only

// Length(n) reads the u32 at (n - 1) * 8 + 4, so n must lie in 1..count; n = 3 reads bytes 20..23.
struct Index {
    uint32_t count = 0;
    std::vector<uint8_t> bytes;
    uint32_t Length(uint32_t n) const { return TokenLe32(bytes.data() + (n - 1) * kEntry + 4); }
};

// The family's entry count from the token header (21 when 0).
uint32_t CountOf(uint32_t slot, const Family& f, uint32_t* count) {
    uint8_t hdr[TOKEN_HEADER_LEN];
    uint32_t rc = TokenReadHeader(slot, hdr);
    if (rc != SLOT_OK) {
        return rc;
    }
    *count = hdr[f.header_byte];
    // *count is stored even when it is 0, before the 21 is returned.
    return *count == 0 ? static_cast<uint32_t>(TOKEN_E_NOT_FOUND) : static_cast<uint32_t>(SLOT_OK);
}

// The header count and the whole index. An index file shorter than its
// count says is refused (20).
uint32_t LoadIndex(uint32_t slot, const Family& f, Index* ix) {
    uint32_t rc = CountOf(slot, f, &ix->count);
    if (rc != SLOT_OK) {
        return rc;
    }
    rc = FileSelect(slot, f.index_file, kIndexMode);
    uint32_t size = 0;
    if (rc == SLOT_OK) {
        rc = FileCurrentSize(slot, &size);
    }
    if (rc != SLOT_OK) {
        return rc;
    }
    // A count of 10 needs at least 80 bytes; a longer file is fine and only its head is read.
    if (size < ix->count * kEntry) {
        return TOKEN_E_NO_SPACE;
    }
    ix->bytes.assign(ix->count * kEntry, 0);
    // The count comes from one header byte (at most 255), so count * 8 is at most 2040 and fits
    // the u16 length.
    return FileReadBinary(slot, ix->bytes.data(), 0, static_cast<uint16_t>(ix->count * kEntry));
}

// Writes a whole entry, its reserved first word always 0, at (n - 1) * 8; object 1's entry is at
// offset 0.
uint32_t SetEntry(uint32_t slot, const Family& f, uint32_t n, uint32_t length) {
    uint8_t e[kEntry] = {};
    TokenPut32(e + 4, length);
    uint32_t rc = FileSelect(slot, f.index_file, kIndexMode);
    if (rc == SLOT_OK) {
        rc = FileWriteBinary(slot, e, static_cast<uint16_t>((n - 1) * kEntry), kEntry);
    }
    return rc;
}

// Appends rather than replaces, so ExtObjectList can gather both families into one vector.
uint32_t List(uint32_t slot, const Family& f, std::vector<uint32_t>* ids) {
    Index ix;
    uint32_t rc = LoadIndex(slot, f, &ix);
    if (rc == TOKEN_E_NOT_FOUND) {
        return SLOT_OK;  // no entries, or no index file
    }
    if (rc != SLOT_OK) {
        return rc;
    }
    for (uint32_t n = 1; n <= ix.count; ++n) {
        if (ix.Length(n) != 0) {
            ids->push_back(&f == &kData ? n : static_cast<uint32_t>(f.base + n));
        }
    }
    return SLOT_OK;
}

// With 3 ids found and *count 2, *count becomes 3 and nothing is copied.
uint32_t CopyIds(const std::vector<uint32_t>& found, uint32_t* ids, uint32_t* count) {
    if (count == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t need = static_cast<uint32_t>(found.size());
    if (ids == nullptr) {
        *count = need;
        return SLOT_OK;
    }
    if (*count < need) {
        *count = need;
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    if (need > 0) {
        memcpy(ids, found.data(), need * sizeof(uint32_t));
    }
    *count = need;
    return SLOT_OK;
}

// Returns the lowest free number; a full index gives 21, the same code as a header count of 0.
uint32_t FindFree(uint32_t slot, const Family& f, uint32_t* n) {
    Index ix;
    uint32_t rc = LoadIndex(slot, f, &ix);
    if (rc != SLOT_OK) {
        return rc;
    }
    for (uint32_t i = 1; i <= ix.count; ++i) {
        if (ix.Length(i) == 0) {
            *n = i;
            return SLOT_OK;
        }
    }
    return TOKEN_E_NOT_FOUND;
}

// Loads the index and checks 1 <= n <= count.
uint32_t Entry(uint32_t slot, const Family& f, int64_t n, Index* ix) {
    uint32_t rc = LoadIndex(slot, f, ix);
    if (rc != SLOT_OK) {
        return rc;
    }
    return n >= 1 && n <= ix->count ? static_cast<uint32_t>(SLOT_OK) : static_cast<uint32_t>(SLOT_E_BAD_ARGUMENT);
}

uint32_t IsUsed(uint32_t slot, const Family& f, int64_t n) {
    Index ix;
    uint32_t rc = Entry(slot, f, n, &ix);
    if (rc != SLOT_OK) {
        return rc;
    }
    return ix.Length(static_cast<uint32_t>(n)) != 0 ? static_cast<uint32_t>(TOKEN_OBJECT_USED) : static_cast<uint32_t>(SLOT_OK);
}

// free_code is what a free entry returns; every caller passes TOKEN_OBJECT_USED. Lengths above
// 0xFFFF are refused because the file read takes a u16 length.
uint32_t Read(uint32_t slot, const Family& f, int64_t n, uint8_t* out, uint32_t* length, uint32_t free_code) {
    if (length == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    Index ix;
    uint32_t rc = Entry(slot, f, n, &ix);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint32_t len = ix.Length(static_cast<uint32_t>(n));
    if (len == 0) {
        return free_code;
    }
    if (len > 0xFFFF) {
        return TOKEN_E_NO_SPACE;
    }
    if (out == nullptr) {
        *length = len;
        return SLOT_OK;
    }
    if (*length < len) {
        *length = len;
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    rc = FileSelect(slot, static_cast<uint16_t>(f.base + n), f.mode);
    if (rc == SLOT_OK) {
        rc = FileReadBinary(slot, out, 0, static_cast<uint16_t>(len));
    }
    if (rc == SLOT_OK) {
        *length = len;
    }
    return rc;
}

uint32_t Write(uint32_t slot, const Family& f, int64_t n, const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (length > 0xFFFF) {
        return TOKEN_E_NO_SPACE;
    }
    Index ix;
    uint32_t rc = Entry(slot, f, n, &ix);
    if (rc != SLOT_OK) {
        return rc;
    }
    const uint16_t fid = static_cast<uint16_t>(f.base + n);
    // The entry is cleared only when it is in use; a free entry needs no write.
    if (ix.Length(static_cast<uint32_t>(n)) != 0) {
        rc = SetEntry(slot, f, static_cast<uint32_t>(n), 0);
    }
    if (rc == SLOT_OK) {
        // A missing object file is accepted, so a number left free with no file (or with a stale
        // one) can still be written.
        rc = FileDelete(slot, fid, f.mode);
        rc = rc == TOKEN_E_NOT_FOUND ? static_cast<uint32_t>(SLOT_OK) : rc;
    }
    if (rc == SLOT_OK) {
        rc = FileCreate(slot, fid, length, f.mode);
    }
    if (rc == SLOT_OK) {
        rc = FileWriteBinary(slot, data, 0, static_cast<uint16_t>(length));
    }
    if (rc == SLOT_OK) {
        rc = SetEntry(slot, f, static_cast<uint32_t>(n), length);
    }
    return rc;
}

// The code for an already-free entry differs by caller: data objects get TOKEN_OBJECT_USED,
// extension objects 21.
uint32_t Delete(uint32_t slot, const Family& f, int64_t n, uint32_t free_code) {
    Index ix;
    uint32_t rc = Entry(slot, f, n, &ix);
    if (rc != SLOT_OK) {
        return rc;
    }
    if (ix.Length(static_cast<uint32_t>(n)) == 0) {
        return free_code;
    }
    rc = SetEntry(slot, f, static_cast<uint32_t>(n), 0);
    if (rc == SLOT_OK) {
        rc = FileDelete(slot, static_cast<uint16_t>(f.base + n), f.mode);
        rc = rc == TOKEN_E_NOT_FOUND ? static_cast<uint32_t>(SLOT_OK) : rc;
    }
    return rc;
}

// The family of an extension id (0x23xx or 0x24xx), or null.
const Family* ExtFamily(uint32_t id) {
    // Only ids below 0x10000 can match: 0x2305 gives 0x23, but 0x12305 gives 0x123 and null.
    switch (id >> 8) {
        case 0x23: return &kExtPublic;
        case 0x24: return &kExtSecret;
        default: return nullptr;
    }
}

bool BadSlot(uint32_t slot) { return SlotRecord(slot) == nullptr; }

}  // namespace

extern "C" uint32_t DataObjectList(uint32_t slot, uint32_t* ids, uint32_t* count) {
    if (BadSlot(slot) || count == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    std::vector<uint32_t> found;
    uint32_t rc = List(slot, kData, &found);
    return rc != SLOT_OK ? rc : CopyIds(found, ids, count);
}

extern "C" uint32_t DataObjectFindFree(uint32_t slot, uint32_t* id) {
    if (BadSlot(slot) || id == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return FindFree(slot, kData, id);
}

extern "C" uint32_t DataObjectIsUsed(uint32_t slot, int32_t id) {
    return BadSlot(slot) ? static_cast<uint32_t>(SLOT_E_BAD_ARGUMENT) : IsUsed(slot, kData, id);
}

extern "C" uint32_t DataObjectRead(uint32_t slot, int32_t id, uint8_t* out, uint32_t* length) {
    return BadSlot(slot) ? static_cast<uint32_t>(SLOT_E_BAD_ARGUMENT)
                         : Read(slot, kData, id, out, length, TOKEN_OBJECT_USED);
}

// The three unnamed parameters are ignored.
extern "C" uint32_t DataObjectWrite(uint32_t slot, uint32_t id, uint32_t, uint32_t, uint32_t, const uint8_t* data,
                                    uint32_t length) {
    return BadSlot(slot) ? static_cast<uint32_t>(SLOT_E_BAD_ARGUMENT) : Write(slot, kData, id, data, length);
}

extern "C" uint32_t DataObjectDelete(uint32_t slot, uint32_t id) {
    return BadSlot(slot) ? static_cast<uint32_t>(SLOT_E_BAD_ARGUMENT) : Delete(slot, kData, id, TOKEN_OBJECT_USED);
}

extern "C" uint32_t ExtObjectList(uint32_t slot, uint32_t kinds, uint32_t* ids, uint32_t* count) {
    if (BadSlot(slot) || count == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    std::vector<uint32_t> found;
    uint32_t rc = SLOT_OK;
    if (kinds & TOKEN_EXT_FAMILY_PUBLIC) {
        rc = List(slot, kExtPublic, &found);
    }
    if (rc == SLOT_OK && (kinds & TOKEN_EXT_FAMILY_SECRET)) {
        rc = List(slot, kExtSecret, &found);
    }
    return rc != SLOT_OK ? rc : CopyIds(found, ids, count);
}

extern "C" uint32_t ExtObjectFindFree(uint32_t slot, uint32_t kinds, uint32_t* id) {
    if (BadSlot(slot) || id == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // rc starts at 21 so that kinds with neither bit set returns 21.
    uint32_t n = 0, rc = TOKEN_E_NOT_FOUND;
    if (kinds & TOKEN_EXT_FAMILY_PUBLIC) {
        rc = FindFree(slot, kExtPublic, &n);
        if (rc == SLOT_OK) {
            *id = kExtPublic.base + n;
            return SLOT_OK;
        }
        uint32_t count = 0;
        // A failed header read also ends the search here, and with only the public bit set a full
        // public index returns its 21.
        if (CountOf(slot, kExtPublic, &count) != SLOT_OK || !(kinds & TOKEN_EXT_FAMILY_SECRET)) {
            return rc;  // header count 0 ends the search at once
        }
    }
    if (kinds & TOKEN_EXT_FAMILY_SECRET) {
        rc = FindFree(slot, kExtSecret, &n);
        if (rc == SLOT_OK) {
            *id = kExtSecret.base + n;
        }
    }
    return rc;
}

extern "C" uint32_t ExtObjectIsUsed(uint32_t slot, uint32_t id) {
    const Family* f = ExtFamily(id);
    if (BadSlot(slot) || f == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // The low byte is n; 0x2300 gives n = 0, which Entry refuses with 4.
    return IsUsed(slot, *f, id & 0xFF);
}

extern "C" uint32_t ExtObjectRead(uint32_t slot, uint32_t id, uint8_t* out, uint32_t* length) {
    const Family* f = ExtFamily(id);
    if (BadSlot(slot) || f == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return Read(slot, *f, id & 0xFF, out, length, TOKEN_OBJECT_USED);
}

extern "C" uint32_t ExtObjectWrite(uint32_t slot, uint16_t id, const uint8_t* data, uint32_t length) {
    const Family* f = ExtFamily(id);
    if (BadSlot(slot) || f == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return Write(slot, *f, id & 0xFF, data, length);
}

extern "C" uint32_t ExtObjectDelete(uint32_t slot, int16_t id) {
    // The cast to uint16_t comes before the family test so a negative id is not sign-extended; -1
    // becomes 0xFFFF, family 0xFF, and gives 4.
    const Family* f = ExtFamily(static_cast<uint16_t>(id));
    if (BadSlot(slot) || f == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return Delete(slot, *f, static_cast<uint16_t>(id) & 0xFF, TOKEN_E_NOT_FOUND);
}
