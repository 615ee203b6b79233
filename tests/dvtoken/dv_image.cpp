/*
 * Manages one mapped DeviceImage. A header table of FileRecords points into a data area that
 * starts kDataOffset bytes into the same mapping, and each file owns the span given by its offset
 * and size. AddFile checks two limits: the capacity budget, which charges each file its size plus
 * kFileOverhead, and the room in the data area. It compacts the data area once when no gap fits.
 * Applications hold PINs and tries, and dropping one zeroes its files. Key records are written in
 * the token's byte layout, private records feed RsaPrivateCrt, and a shared key-pool file is read
 * and filled under the named mutex "pool".
 */
#include "tests/dvtoken/dv_image.h"

#include <string.h>

#include <algorithm>
#include <vector>

namespace dvsim {

// Sums the charged bytes of the used files in 64 bits and clamps the result at zero. For example,
// capacity 64000 with files of 100 and 1000 bytes gives 64000 - 1132 = 62868.
uint32_t FreeSpace(const DeviceImage* d) {
    uint64_t used = 0;
    for (const FileRecord& f : d->files) {
        if (f.used) {
            used += f.size + kFileOverhead;
        }
    }
    return used >= d->capacity ? 0 : static_cast<uint32_t>(d->capacity - used);
}

// Linear scan of the table. Both the application index and the id must match, and the first match
// is returned.
FileRecord* FindFile(DeviceImage* d, int app, uint32_t id) {
    for (FileRecord& f : d->files) {
        if (f.used && f.app == app && f.id == id) {
            return &f;
        }
    }
    return nullptr;
}

uint8_t* FileData(DeviceImage* d, const FileRecord* f) {
    return reinterpret_cast<uint8_t*>(d) + kDataOffset + f->offset;
}

// Moves every file to the front of the data area, in offset order.
static void Compact(DeviceImage* d) {
    // Pointers are sorted by offset, so each file moves only downward, to at <= offset. A lower
    // file is placed before a higher one is read, so no unmoved data is overwritten. memmove
    // handles the overlap inside a single move.
    std::vector<FileRecord*> used;
    for (FileRecord& f : d->files) {
        if (f.used) {
            used.push_back(&f);
        }
    }
    std::sort(used.begin(), used.end(), [](const FileRecord* a, const FileRecord* b) { return a->offset < b->offset; });
    uint32_t at = 0;
    for (FileRecord* f : used) {
        if (f->offset != at) {
            uint8_t* base = reinterpret_cast<uint8_t*>(d) + kDataOffset;
            memmove(base + at, base + f->offset, f->size);
            f->offset = at;
        }
        at += f->size;
    }
}

// First gap of `size` bytes in the data area, or kDataSize.
static uint32_t FindGap(const DeviceImage* d, uint32_t size) {
    // Walks the used spans in offset order and returns the start of the first hole of at least
    // size bytes, either before a file or after the last one. For example, with files at [0,100)
    // and [300,400), size 150 returns 100. kDataSize is the no-room value.
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const FileRecord& f : d->files) {
        if (f.used) {
            spans.emplace_back(f.offset, f.size);
        }
    }
    std::sort(spans.begin(), spans.end());
    uint32_t at = 0;
    for (const auto& s : spans) {
        if (s.first - at >= size) {
            return at;
        }
        at = s.first + s.second;
    }
    return kDataSize - at >= size ? at : kDataSize;
}

FileRecord* AddFile(DeviceImage* d, int app, uint16_t id, uint32_t size, uint8_t kind, const uint8_t access[3],
                    uint32_t keySizeWord) {
    // The 64-bit sum keeps size + kFileOverhead from wrapping before it is compared with the
    // capacity budget.
    if (size > kDataSize || static_cast<uint64_t>(size) + kFileOverhead > FreeSpace(d)) {
        return nullptr;
    }
    FileRecord* slot = nullptr;
    for (FileRecord& f : d->files) {
        if (!f.used) {
            slot = &f;
            break;
        }
    }
    if (slot == nullptr) {
        return nullptr;
    }
    // The file table is searched first, then the data area. Compaction runs only when
    // fragmentation leaves no hole that fits.
    uint32_t at = FindGap(d, size);
    if (at == kDataSize) {
        Compact(d);
        at = FindGap(d, size);
        if (at == kDataSize) {
            return nullptr;
        }
    }
    // The whole record is zeroed first so that finished and reserved start at 0, and used is set
    // only after every field and the data are ready.
    memset(slot, 0, sizeof(*slot));
    slot->app = static_cast<uint8_t>(app);
    slot->kind = kind;
    slot->id = id;
    memcpy(slot->access, access, 3);
    slot->size = size;
    slot->offset = at;
    slot->keySizeWord = keySizeWord;
    memset(FileData(d, slot), 0, size);
    slot->used = 1;
    return slot;
}

// The data is zeroed before the record, because the record's offset and size are what locate it.
void DropFile(DeviceImage* d, FileRecord* f) {
    memset(FileData(d, f), 0, f->size);
    memset(f, 0, sizeof(*f));
}

void DropApp(DeviceImage* d, int app) {
    for (FileRecord& f : d->files) {
        if (f.used && f.app == app) {
            DropFile(d, &f);
        }
    }
    // The application record is cleared after its files, which leaves used at 0.
    memset(&d->apps[app], 0, sizeof(d->apps[app]));
}

// Replaces slot i outright. The name keeps at most 31 characters and the memset supplies its NUL.
// The PIN lengths must not exceed 32, the size of the PIN arrays. Each tries counter starts at its
// maximum.
void SetApp(DeviceImage* d, int i, const char* name, const uint8_t* userPin, uint32_t userLength,
            const uint8_t* soPin, uint32_t soLength, uint8_t soTries, uint8_t userTries) {
    AppRecord& a = d->apps[i];
    memset(&a, 0, sizeof(a));
    strncpy(a.name, name, sizeof(a.name) - 1);
    memcpy(a.userPin, userPin, userLength);
    a.userPinLength = static_cast<uint8_t>(userLength);
    memcpy(a.soPin, soPin, soLength);
    a.soPinLength = static_cast<uint8_t>(soLength);
    a.soTries = a.soMax = soTries;
    a.userTries = a.userMax = userTries;
    a.used = 1;
}

// wipeCount rises once per wipe, however many applications were present.
void WipeDevice(DeviceImage* d) {
    for (int i = 0; i < static_cast<int>(kMaxApps); ++i) {
        DropApp(d, i);
    }
    d->wipeCount++;
}

// Zeroes only the header region of kDataOffset bytes. Old data-area bytes stay, but no file record
// points at them.
void InitImage(DeviceImage* d, const std::string& serial) {
    memset(d, 0, kDataOffset);
    d->magic = kDeviceMagic;
    d->version = kLayoutVersion;
    strncpy(d->serial, serial.c_str(), kTokenSerialLength);
    d->deviceWord = 0x01020001;
    d->capability = kTokenCapAlg17 | kTokenCapAlg18;
    d->capacity = kDefaultCapacity;
    static const uint8_t cos[16] = {'D', 'V', 'C', 'O', 'S', 0, 0, 0, 0, 0x03, 0x21, 0, 0, 0, 0, 0};
    memcpy(d->cosInfo, cos, sizeof(cos));
}

// Layout: C0 82, then the modulus length with 256 written as 0 because one byte cannot hold it,
// then exponent length 3, then n and the exponent 01 00 01. For example, k = 128 puts n at bytes
// 4..131 and e at 132..134, so size must be at least k + 7.
void WritePubRecord(uint8_t* file, uint32_t size, const RsaParts& parts) {
    uint32_t k = 2 * parts.half;
    memset(file, 0, size);
    file[0] = 0xC0;
    file[1] = 0x82;
    file[2] = static_cast<uint8_t>(k == 256 ? 0 : k);
    file[3] = 3;
    memcpy(file + 4, parts.n.data(), k);
    file[4 + k] = 0x01;
    file[5 + k] = 0x00;
    file[6 + k] = 0x01;
}

void WritePriRecord(uint8_t* file, uint32_t size, const RsaParts& parts) {
    // Fields are at least 64 bytes. For example, a 512-bit key (half 32) puts each part 32 bytes
    // into its field, at 7 + i*64 + 32.
    uint32_t field = parts.half < 64 ? 64 : parts.half;
    memset(file, 0, size);
    file[0] = 0xC0;
    file[1] = 0x05;
    const std::vector<uint8_t>* v[5] = {&parts.p, &parts.q, &parts.dp, &parts.dq, &parts.qinv};
    for (int i = 0; i < 5; ++i) {
        file[2 + i] = static_cast<uint8_t>(field);
        memcpy(file + 7 + i * field + (field - parts.half), v[i]->data(), parts.half);
    }
}

// Accepts only the C0 05 header, five equal field lengths of 64 or 128, and a record that holds
// them all (field 128 needs size >= 647). Whole fields are handed to RsaPrivateCrt, where leading
// zeros do not change the numbers.
bool PrivateOperation(const uint8_t* record, uint32_t size, const uint8_t* in, uint32_t k, uint8_t* out) {
    if (size < 7 || record[0] != 0xC0 || record[1] != 0x05) {
        return false;
    }
    uint32_t field = record[2];
    for (int i = 0; i < 5; ++i) {
        if (record[2 + i] != field) {
            return false;
        }
    }
    if ((field != 64 && field != 128) || 7 + 5 * field > size) {
        return false;
    }
    const uint8_t* f = record + 7;
    return RsaPrivateCrt(f, f + field, f + 2 * field, f + 3 * field, f + 4 * field, field, in, k, out);
}

// Only the private parts are zeroed; n is left as it is.
void WipeParts(RsaParts* parts) {
    for (std::vector<uint8_t>* v : {&parts->p, &parts->q, &parts->dp, &parts->dq, &parts->qinv}) {
        std::fill(v->begin(), v->end(), 0);
    }
}

// The pool file is created and zero-extended when it is missing. Callers check the magic.
static bool OpenPool(const std::string& dir, MappedFile* file, NamedMutex* m) {
    if (!m->Open(dir, "pool") || !file->Open(PoolPath(dir), sizeof(KeyPool), true)) {
        return false;
    }
    return true;
}

// Under the mutex, hands out the first ready entry with matching bits, trimmed to half-byte parts
// (1024 bits: half 64, n from offset 128). The entry is then zeroed so it is handed out only once.
// A zero pool fails the magic check.
bool TakePooledKey(const std::string& dir, uint32_t bits, RsaParts* out) {
    MappedFile file;
    NamedMutex m;
    if (!OpenPool(dir, &file, &m)) {
        return false;
    }
    MutexGuard g(m);
    KeyPool* pool = reinterpret_cast<KeyPool*>(file.data());
    if (pool->magic != kPoolMagic) {
        return false;
    }
    for (PoolEntry& e : pool->entries) {
        if (e.used == 1 && e.bits == bits) {
            uint32_t half = bits / 16;
            out->half = half;
            out->n.assign(e.n + 256 - 2 * half, e.n + 256);
            out->p.assign(e.p + 128 - half, e.p + 128);
            out->q.assign(e.q + 128 - half, e.q + 128);
            out->dp.assign(e.dp + 128 - half, e.dp + 128);
            out->dq.assign(e.dq + 128 - half, e.dq + 128);
            out->qinv.assign(e.qinv + 128 - half, e.qinv + 128);
            memset(&e, 0, sizeof(e));
            return true;
        }
    }
    return false;
}

// Restricting bits keeps half at 128 or below so the parts fit the entry fields.
bool FillKeyPool(const std::string& dir, uint32_t bits, uint32_t count) {
    MappedFile file;
    NamedMutex m;
    if (!OpenPool(dir, &file, &m) || (bits != 512 && bits != 1024 && bits != 2048)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        RsaParts parts;
        // Generation runs outside the lock so that other processes are not held up. Keys stored
        // before a failure stay in the pool.
        if (!GenerateRsa(bits, &parts)) {
            return false;
        }
        MutexGuard g(m);
        KeyPool* pool = reinterpret_cast<KeyPool*>(file.data());
        // Writing the header here makes a freshly zeroed pool valid from its first stored key.
        pool->magic = kPoolMagic;
        pool->version = kLayoutVersion;
        PoolEntry* slot = nullptr;
        for (PoolEntry& e : pool->entries) {
            if (e.used == 0) {
                slot = &e;
                break;
            }
        }
        if (slot == nullptr) {
            WipeParts(&parts);
            return false;
        }
        uint32_t half = parts.half;
        memcpy(slot->n + 256 - 2 * half, parts.n.data(), 2 * half);
        memcpy(slot->p + 128 - half, parts.p.data(), half);
        memcpy(slot->q + 128 - half, parts.q.data(), half);
        memcpy(slot->dp + 128 - half, parts.dp.data(), half);
        memcpy(slot->dq + 128 - half, parts.dq.data(), half);
        memcpy(slot->qinv + 128 - half, parts.qinv.data(), half);
        slot->bits = bits;
        slot->used = 1;
        // Only the local copy's private parts are wiped; the pool keeps its own copy.
        WipeParts(&parts);
    }
    return true;
}

}  // namespace dvsim
