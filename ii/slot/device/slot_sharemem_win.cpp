#include "ii/slot/device/slot_sharemem.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "libs/oslayer/object_namespace.h"
#include "libs/oslayer/os_version.h"
#include "libs/oslayer/sharemem.h"
#include "ii/slot/device/slot_names.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"

namespace {

// Opens or creates the token's own private namespace (Vista and later);
// null where there are none or the system refuses it.
NamespaceRecord* OpenTokenNamespace(const char* serial) {
    // Compared unsigned, so an unrecognised version (-1) counts as new.
    if (static_cast<uint32_t>(GetOsVersionCode()) < static_cast<uint32_t>(OS_CODE_VISTA)) {
        return nullptr;
    }
    NamespaceRecord* r = new NamespaceRecord();
    memset(r, 0, sizeof *r);
    if (SlotBoundaryName(serial, r->boundaryName, sizeof r->boundaryName) != SLOT_OK ||
        SlotNamespaceName(serial, r->namespaceAlias, sizeof r->namespaceAlias) != SLOT_OK ||
        !CreateObjectNamespace(r)) {
        delete r;
        return nullptr;
    }
    return r;
}

void CloseTokenNamespace(void* ns) {
    auto* r = static_cast<NamespaceRecord*>(ns);
    if (r != nullptr) {
        CloseObjectNamespaceOf(r);
        delete r;
    }
}

}  // namespace

extern "C" uint32_t GetShareMemoryNames(const char serial[10], char* section, uint32_t size) {
    if (serial == nullptr || section == nullptr || size == 0) {
        return SLOT_E_BAD_ARGUMENT;
    }
    NamespaceRecord* ns = OpenTokenNamespace(serial);
    uint32_t rc = SlotSectionName(serial, ns != nullptr ? 1 : 0, section, size);
    CloseTokenNamespace(ns);
    return rc;
}

extern "C" uint32_t OpenShareMemory(ShareMemoryHandle* h, uint32_t memory, const char serial[10]) {
    if (h == nullptr || serial == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    memset(h, 0, sizeof *h);
    // The size comes from the card: a huge figure would wrap the sum.
    if (memory > SLOT_IMAGE_MEMORY_MAX) {
        return SLOT_E_IMAGE_SIZE;
    }
    uint32_t size = memory + SLOT_IMAGE_EXTRA;
    char name[SLOT_SECTION_NAME_MAX];
    // The namespace stays open as long as the section: other processes
    // open the section through it.
    NamespaceRecord* ns = OpenTokenNamespace(serial);
    uint32_t rc = SlotSectionName(serial, ns != nullptr ? 1 : 0, name, sizeof name);
    if (rc != 0) {
        CloseTokenNamespace(ns);
        return rc;
    }
    HANDLE m = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
    bool created = false;
    bool shared = true;
    if (m == nullptr) {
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
            CloseTokenNamespace(ns);
            return err != 0 ? err : static_cast<uint32_t>(ERROR_INVALID_HANDLE);
        }
        created = err != ERROR_ALREADY_EXISTS;
    }
    void* view = MapViewOfFile(m, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (view == nullptr) {
        DWORD err = GetLastError();
        CloseHandle(m);
        CloseTokenNamespace(ns);
        return err;
    }
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(view, &mbi, sizeof mbi) == 0 || mbi.RegionSize < size) {
        // Someone else's section of this name, smaller than our image.
        UnmapViewOfFile(view);
        CloseHandle(m);
        CloseTokenNamespace(ns);
        return ERROR_INVALID_DATA;
    }
    if (created) {
        memset(view, 0, size);
    }
    h->view = static_cast<uint8_t*>(view);
    h->mapping = m;
    h->size = size;
    h->created = created ? 1 : 0;
    h->shared = shared ? 1 : 0;
    h->token_namespace = ns;
    return 0;
}

extern "C" uint32_t CloseShareMemory(ShareMemoryHandle* h) {
    if (h == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    bool ok = true;
    if (h->view != nullptr && !UnmapViewOfFile(h->view)) {
        ok = false;
    }
    if (h->mapping != nullptr && !CloseHandle(static_cast<HANDLE>(h->mapping))) {
        ok = false;
    }
    CloseTokenNamespace(h->token_namespace);
    memset(h, 0, sizeof *h);
    if (!ok) {
        SLOT_TRACE("HvkCloseShareMemory error!");
        return SLOT_E_CLOSE_FAILED;
    }
    return 0;
}
