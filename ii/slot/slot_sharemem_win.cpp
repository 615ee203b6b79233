/*
 * Keeps a token's image in a named shared memory section keyed by the token serial, so processes
 * using the same token map one image. GetShareMemoryNames builds the section name. OpenShareMemory
 * opens that section or creates it, falls back to an unnamed private section when creation is
 * refused, and checks the mapped size. CloseShareMemory undoes the mapping and clears the handle.
 */
#include "ii/slot/slot_sharemem.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "ii/oslayer/object_namespace.h"
#include "ii/oslayer/sharemem.h"
#include "ii/slot/slot_status.h"
#include "ii/slot/slot_trace.h"

extern "C" uint32_t GetShareMemoryNames(const char serial[10], char* section, uint32_t size) {
    if (serial == nullptr || section == nullptr || size == 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    char base[64];
    // %.10s copies at most ten serial characters, so a serial without a terminating zero is still
    // read safely.
    snprintf(base, sizeof base, "HalvoTrivos_QEVII%.10s", serial);
    return MakeObjectName("\\", base, section, size);
}

extern "C" uint32_t OpenShareMemory(ShareMemoryHandle* h, uint32_t memory, const char serial[10]) {
    if (h == nullptr || serial == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Zeroing first means every failure return leaves view and mapping null, so CloseShareMemory
    // on such a handle does nothing.
    memset(h, 0, sizeof *h);
    // The size comes from the card: a huge figure would wrap the sum.
    if (memory > SLOT_IMAGE_MEMORY_MAX) {
        return SLOT_E_IMAGE_SIZE;
    }
    uint32_t size = memory + SLOT_IMAGE_EXTRA;
    char name[SLOT_SECTION_NAME_MAX];
    uint32_t rc = GetShareMemoryNames(serial, name, sizeof name);
    if (rc != 0) {
        return rc;
    }
    HANDLE m = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
    bool created = false;
    bool shared = true;
    if (m == nullptr) {
        // Clearing the error first keeps a stale ERROR_ALREADY_EXISTS from an earlier call from
        // reading as an existing section below.
        SetLastError(0);
        m = HvCreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
        DWORD err = GetLastError();
        if (m == nullptr && err == ERROR_ACCESS_DENIED) {
            // Another name would split the token's image across sessions, each
            // allocating from its own stale tables: keep this one private.
            SLOT_TRACE("OpenShareMemory: shared section refused, private image");
            m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, nullptr);
            shared = false;
        }
        if (m == nullptr) {
            err = GetLastError();
            SLOT_TRACE("3 GetLastError=0x%08x", static_cast<unsigned>(err));
            // If the system left no error code, ERROR_INVALID_HANDLE is returned, so a failed
            // creation is never reported as 0.
            return err != 0 ? err : static_cast<uint32_t>(ERROR_INVALID_HANDLE);
        }
        // On the private fallback err still holds ERROR_ACCESS_DENIED, so that section also counts
        // as created and is zero-filled.
        created = err != ERROR_ALREADY_EXISTS;
    }
    void* view = MapViewOfFile(m, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (view == nullptr) {
        DWORD err = GetLastError();
        CloseHandle(m);
        return err;
    }
    MEMORY_BASIC_INFORMATION mbi;
    // For example, an existing section of 4096 bytes against a size of 8192 gives
    // ERROR_INVALID_DATA.
    if (VirtualQuery(view, &mbi, sizeof mbi) == 0 || mbi.RegionSize < size) {
        // Someone else's section of this name, smaller than our image.
        UnmapViewOfFile(view);
        CloseHandle(m);
        return ERROR_INVALID_DATA;
    }
    if (created) {
        // Only a newly made section is cleared; an opened one keeps the image another process has
        // already loaded.
        memset(view, 0, size);
    }
    h->view = static_cast<uint8_t*>(view);
    h->mapping = m;
    h->size = size;
    h->created = created ? 1 : 0;
    h->shared = shared ? 1 : 0;
    return 0;
}

extern "C" uint32_t CloseShareMemory(ShareMemoryHandle* h) {
    if (h == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    bool ok = true;
    // Both releases are tried even if the first fails, and the handle is cleared either way, so a
    // second close is harmless.
    if (h->view != nullptr && !UnmapViewOfFile(h->view)) {
        ok = false;
    }
    if (h->mapping != nullptr && !CloseHandle(static_cast<HANDLE>(h->mapping))) {
        ok = false;
    }
    memset(h, 0, sizeof *h);
    if (!ok) {
        SLOT_TRACE("HvkCloseShareMemory error!");
        return SLOT_E_CLOSE_FAILED;
    }
    return 0;
}
