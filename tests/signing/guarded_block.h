// One allocation of a loaded module placed against the end of a guard
// page: while armed, the module's next malloc of the given size gets a
// block whose last byte is the last one before a PAGE_NOACCESS page, so a
// read of one byte past it faults instead of meeting the heap's slack
// (which Wine fills with zeros). The module's import entries of the C
// runtime's malloc and free are replaced for the holder's life; free of
// the placed block releases its pages. A block still held when its holder
// ends keeps the free entry replaced until it is freed, and no holder arms
// while it is held. One holder at a time; 32- and 64-bit images.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "tests/oslayer/module_exports.h"

namespace guardedblock {

typedef void*(__cdecl* MallocFn)(size_t);
typedef void(__cdecl* FreeFn)(void*);

// One holder's arming; each holder starts it afresh.
struct State {
    size_t size = 0;
    bool armed = false;
    bool placed = false;
};

// The placed block and the C runtime's own functions: kept past the holder
// whose malloc placed it, so that its free, whenever it comes, releases the
// pages and every other free reaches the real one.
struct Held {
    MallocFn realMalloc = nullptr;
    FreeFn realFree = nullptr;
    uint8_t* region = nullptr;
    uint8_t* block = nullptr;
    void** freeSlot = nullptr;  // the free entry a holder left replaced when it ended
};

inline State& Current() {
    static State state;
    return state;
}

inline Held& Kept() {
    static Held held;
    return held;
}

// Writes an import address table entry.
inline void WriteEntry(void** slot, void* value) {
    DWORD old = 0;
    if (VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old)) {
        *slot = value;
        VirtualProtect(slot, sizeof(void*), old, &old);
    }
}

inline size_t PageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

inline void* __cdecl GuardedMalloc(size_t size) {
    State& s = Current();
    Held& h = Kept();
    if (s.armed && size == s.size && h.region == nullptr) {
        const size_t page = PageSize();
        auto* region = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (region != nullptr && VirtualProtect(region + page, page, PAGE_NOACCESS, &old)) {
            s.armed = false;
            s.placed = true;
            h.region = region;
            h.block = region + page - size;
            return h.block;
        }
        if (region != nullptr) VirtualFree(region, 0, MEM_RELEASE);
    }
    return h.realMalloc(size);
}

inline void __cdecl GuardedFree(void* p) {
    Held& h = Kept();
    if (p != nullptr && p == h.block) {
        VirtualFree(h.region, 0, MEM_RELEASE);
        h.region = nullptr;
        h.block = nullptr;
        // Its holder has ended: the entry it left goes back to the real free.
        if (h.freeSlot != nullptr) {
            WriteEntry(h.freeSlot, reinterpret_cast<void*>(h.realFree));
            h.freeSlot = nullptr;
        }
        return;
    }
    h.realFree(p);
}

class GuardedBlock {
public:
    // Arms the next malloc(size) of module (a loaded image); not while a
    // block an earlier holder placed is still held (Armed() is false then).
    GuardedBlock(HMODULE module, size_t size) : module_(module) {
        State& s = Current();
        Held& h = Kept();
        s = State();
        if (h.region != nullptr) {
            return;
        }
        mallocSlot_ = Slot("malloc");
        freeSlot_ = Slot("free");
        if (mallocSlot_ == nullptr || freeSlot_ == nullptr) {
            return;
        }
        h.realMalloc = reinterpret_cast<MallocFn>(*mallocSlot_);
        h.realFree = reinterpret_cast<FreeFn>(*freeSlot_);
        s.size = size;
        WriteEntry(freeSlot_, reinterpret_cast<void*>(&GuardedFree));
        WriteEntry(mallocSlot_, reinterpret_cast<void*>(&GuardedMalloc));
        s.armed = true;
    }
    ~GuardedBlock() {
        State& s = Current();
        Held& h = Kept();
        s.armed = false;
        if (Armed()) {
            WriteEntry(mallocSlot_, reinterpret_cast<void*>(h.realMalloc));
            // A placed block still held is left to the guarded free, which
            // stays in place until that block is freed.
            if (h.region == nullptr) {
                WriteEntry(freeSlot_, reinterpret_cast<void*>(h.realFree));
            } else {
                h.freeSlot = freeSlot_;
            }
        }
    }
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;

    // Whether both import entries were found and replaced.
    bool Armed() const { return mallocSlot_ != nullptr && freeSlot_ != nullptr; }
    // Whether a block was placed against the guard page.
    bool Placed() const { return Current().placed; }

private:
    // The import address table entry of the C runtime's function name.
    void** Slot(const char* name) const {
        const IMAGE_NT_HEADERS* nt = wintest::ModuleNtHeaders(module_);
        if (nt == nullptr || nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) {
            return nullptr;
        }
        auto* base = reinterpret_cast<uint8_t*>(module_);
        const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (dir.VirtualAddress == 0) {
            return nullptr;
        }
        for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
            std::string library = reinterpret_cast<const char*>(base + d->Name);
            std::transform(library.begin(), library.end(), library.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (library.compare(0, 6, "msvcrt") != 0 && library.compare(0, 8, "ucrtbase") != 0 &&
                library.compare(0, 19, "api-ms-win-crt-heap") != 0) {
                continue;
            }
            auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
            auto* slots = reinterpret_cast<void**>(base + d->FirstThunk);
            for (size_t i = 0; d->OriginalFirstThunk != 0 && names[i].u1.AddressOfData != 0; ++i) {
                if (IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) {
                    continue;
                }
                const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
                if (strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0) {
                    return &slots[i];
                }
            }
        }
        return nullptr;
    }

    HMODULE module_;
    void** mallocSlot_ = nullptr;
    void** freeSlot_ = nullptr;
};

}  // namespace guardedblock
