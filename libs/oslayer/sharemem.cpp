/*
 * Manages named, page-file-backed shared memory guarded by a named mutex. HvShareMemOpen first
 * tries to open an existing mapping. It creates one through HvCreatePagefileMapping and
 * HvCreateFileMapping only when none exists and a size is given; those apply the shared objects'
 * DACL and low-integrity label. On either path the leading size word is checked against the mapped
 * region before it is trusted. The resulting HvShareMem record carries mapping, view, guard mutex
 * and payload size; Read, Write, Lock and Unlock all go through that mutex, and HvShareMemClose
 * undoes Open.
 */
#include "libs/oslayer/sharemem.h"

#include <string.h>

#include "libs/oslayer/object_namespace.h"
#include "libs/oslayer/object_security.h"
#include "libs/oslayer/sync.h"

namespace {

// A failing call that left error 0 yields the caller's fallback, so a failure is never reported as
// success.
HvErrorCode LastErrorOr(HvErrorCode fallback) {
    DWORD e = GetLastError();
    return e != 0 ? e : fallback;
}

HvErrorCode CheckRange(HvShareMem* mem, uint32_t offset, const void* buffer, uint32_t length) {
    if (mem == nullptr || buffer == nullptr || mem->view == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    // A zero-length access at the very end is rejected too: with size 100, offset 100 and length 0
    // give HV_E_OFFSET_BEYOND_SIZE.
    if (offset >= mem->payloadSize) {
        return HV_E_OFFSET_BEYOND_SIZE;
    }
    // The sum is done in 64 bits so it cannot wrap. In 32 bits, offset 10 plus length 0xFFFFFFF8
    // would wrap to 2 and pass.
    if (static_cast<uint64_t>(offset) + length > mem->payloadSize) {
        return HV_E_RANGE_BEYOND_SIZE;
    }
    return HV_OK;
}

}  // namespace

HANDLE HvCreateFileMapping(HANDLE file, SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                           const char* name) {
    // The security object lives until return, so its DACL is still allocated when
    // CreateFileMappingA runs.
    HvObjectSecurity security(TRUE);
    if (sa == nullptr) {
        sa = security.attributes();
        if (sa == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    HANDLE h = CreateFileMappingA(file, sa, protect, sizeHigh, sizeLow, name);
    if (h != nullptr) {
        DWORD e = GetLastError();
        // The label is only applied to a mapping this call created; an existing one keeps whatever
        // label its creator gave it.
        if (e != ERROR_ALREADY_EXISTS) {
            HvSetLowIntegrityLabel(h);
        }
        // The last error is restored after labelling because HvShareMemOpen reads
        // ERROR_ALREADY_EXISTS from it after this returns.
        SetLastError(e);
    }
    return h;
}

HvErrorCode HvCreatePagefileMapping(const char* name, uint32_t size, HANDLE* out) {
    if (out == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    // Cleared so that a failure which sets no code maps to HV_E_NO_MEMORY rather than to a stale
    // code from an earlier call.
    SetLastError(0);
    HANDLE h = HvCreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
    *out = h;
    return h != nullptr ? HV_OK : LastErrorOr(HV_E_NO_MEMORY);
}

HvErrorCode HvShareMemOpen(const char* name, uint32_t payloadSize, HvShareMem** out) {
    if (name == nullptr || out == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    *out = nullptr;
    // Leaves room for the 4-byte size word: 0xFFFFFFFB + 4 still fits in 32 bits, 0xFFFFFFFC is
    // rejected.
    if (payloadSize > 0xFFFFFFFFu - 4) {
        return HV_E_INVALID_PARAMETER;
    }
    char full[260];
    HvErrorCode st = MakeShareMemName(name, full, sizeof(full));
    if (st != HV_OK) {
        return st;
    }
    HvHandle mapping(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, full));
    uint8_t* view = nullptr;
    uint32_t total = 0;
    if (mapping) {
        view = static_cast<uint8_t*>(MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (view == nullptr) {
            return LastErrorOr(HV_E_NO_MEMORY);
        }
        // The size word comes from whoever made the mapping: trust it only
        // as far as the view really reaches.
        MEMORY_BASIC_INFORMATION mbi = {};
        memcpy(&total, view, sizeof(total));
        // The word must exceed 4, so there is at least one payload byte, and must not exceed the
        // region VirtualQuery reports. With a 4096-byte region, a word of 8192 is rejected.
        if (VirtualQuery(view, &mbi, sizeof(mbi)) == 0 || total <= 4 || total > mbi.RegionSize) {
            UnmapViewOfFile(view);
            return HV_E_INVALID_DATA;
        }
    } else {
        DWORD openError = GetLastError();
        // A payloadSize of 0 means open only. The open's own error is returned, or
        // ERROR_FILE_NOT_FOUND when it left none.
        if (payloadSize == 0) {
            return openError != 0 ? openError : ERROR_FILE_NOT_FOUND;
        }
        total = payloadSize + 4;
        st = HvCreatePagefileMapping(full, total, mapping.put());
        if (st != HV_OK) {
            return st;
        }
        // Read at once, before MapViewOfFile can overwrite the last error; HvCreateFileMapping
        // restored it after labelling.
        bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
        view = static_cast<uint8_t*>(MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (view == nullptr) {
            return LastErrorOr(HV_E_NO_MEMORY);
        }
        if (!existed) {
            // New memory is zeroed and stamped with its size: payloadSize 60 gives total 64, bytes
            // 0 to 3 hold 64, and bytes 4 to 63 are payload.
            memset(view, 0, total);
            memcpy(view, &total, sizeof(total));
        } else {
            // Someone created it between our open and create: read theirs.
            MEMORY_BASIC_INFORMATION mbi = {};
            memcpy(&total, view, sizeof(total));
            if (VirtualQuery(view, &mbi, sizeof(mbi)) == 0 || total <= 4 || total > mbi.RegionSize) {
                UnmapViewOfFile(view);
                return HV_E_INVALID_DATA;
            }
        }
    }
    char mutexName[260];
    size_t nameLen = strlen(name);
    static const char kGuardPrefix[] = "ShareMemoryMutext_";
    // sizeof includes the terminator, so the check covers prefix plus name plus NUL. The
    // 18-character prefix allows names of up to 241 characters in 260 bytes.
    if (nameLen + sizeof(kGuardPrefix) > sizeof(mutexName)) {
        UnmapViewOfFile(view);
        return HV_E_INVALID_PARAMETER;
    }
    memcpy(mutexName, kGuardPrefix, sizeof(kGuardPrefix) - 1);
    memcpy(mutexName + sizeof(kGuardPrefix) - 1, name, nameLen + 1);
    HANDLE mutex = nullptr;
    // Opened first so that every process using this name shares one guard mutex; it is created
    // only when none exists yet.
    st = HvMutexOpen(mutexName, &mutex);
    if (st != HV_OK) {
        st = HvMutexCreate(mutexName, &mutex);
    }
    if (st != HV_OK) {
        UnmapViewOfFile(view);
        return st;
    }
    // Allocated from the process heap, the same heap HvShareMemClose frees it to.
    auto* mem = static_cast<HvShareMem*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(HvShareMem)));
    if (mem == nullptr) {
        CloseHandle(mutex);
        UnmapViewOfFile(view);
        return HV_E_NO_MEMORY;
    }
    mem->mapping = mapping.release();
    mem->mutex = mutex;
    mem->view = view;
    // On the open paths this comes from the creator's size word, not from the caller's
    // payloadSize. A caller asking for 100 against a word of 64 gets 60.
    mem->payloadSize = total - 4;
    *out = mem;
    return HV_OK;
}

HvErrorCode HvShareMemLock(HvShareMem* mem, uint32_t timeoutMs) {
    if (mem == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    return HvMutexWait(mem->mutex, timeoutMs);
}

HvErrorCode HvShareMemUnlock(HvShareMem* mem) {
    if (mem == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    return HvMutexRelease(mem->mutex);
}

HvErrorCode HvShareMemGetSize(HvShareMem* mem, uint32_t* size) {
    if (mem == nullptr || size == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    *size = mem->payloadSize;
    return HV_OK;
}

HvErrorCode HvShareMemRead(HvShareMem* mem, uint32_t offset, void* buffer, uint32_t length) {
    HvErrorCode st = CheckRange(mem, offset, buffer, length);
    if (st != HV_OK) {
        return st;
    }
    // Unlike HvShareMemLock, the copy waits on the guard mutex without a time limit.
    st = HvMutexWait(mem->mutex, INFINITE);
    if (st != HV_OK) {
        return st;
    }
    // The 4 skips the size word, so payload offset 0 is byte 4 of the view.
    memcpy(buffer, mem->view + 4 + offset, length);
    HvMutexRelease(mem->mutex);
    return HV_OK;
}

HvErrorCode HvShareMemWrite(HvShareMem* mem, uint32_t offset, const void* buffer, uint32_t length) {
    HvErrorCode st = CheckRange(mem, offset, buffer, length);
    if (st != HV_OK) {
        return st;
    }
    st = HvMutexWait(mem->mutex, INFINITE);
    if (st != HV_OK) {
        return st;
    }
    memcpy(mem->view + 4 + offset, buffer, length);
    HvMutexRelease(mem->mutex);
    return HV_OK;
}

HvErrorCode HvShareMemClose(HvShareMem* mem) {
    if (mem == nullptr) {
        return HV_E_INVALID_PARAMETER;
    }
    if (mem->view != nullptr) {
        UnmapViewOfFile(mem->view);
    }
    if (mem->mapping != nullptr) {
        CloseHandle(mem->mapping);
    }
    if (mem->mutex != nullptr) {
        CloseHandle(mem->mutex);
    }
    memset(mem, 0, sizeof(*mem));
    HeapFree(GetProcessHeap(), 0, mem);
    return HV_OK;
}

uint32_t HvShareMemRelease(HvShareMemRecord7* record) {
    if (record == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (record->mutex != nullptr) {
        // The mutex is released before its handle is closed, since the caller is expected to hold
        // it.
        ReleaseMutex(record->mutex);
        CloseHandle(record->mutex);
    }
    if (record->view != nullptr) {
        UnmapViewOfFile(record->view);
    }
    if (record->mapping != nullptr) {
        CloseHandle(record->mapping);
    }
    for (HANDLE& h : record->other) {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    // With every field zeroed, a second call on the same record finds only nulls and closes
    // nothing.
    memset(record, 0, sizeof(*record));
    return HV_OK;
}
