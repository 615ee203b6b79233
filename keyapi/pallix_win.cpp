#include "keyapi/pallix.h"

#include <windows.h>

#include <string.h>

#include <memory>
#include <new>

#include "tools/common/ii_slot_client.h"

namespace {

// The only state of the library. Never below 0: DvLibFinal lowers it only
// from a positive value.
volatile LONG g_refs = 0;

bool Initialised() { return InterlockedCompareExchange(&g_refs, 0, 0) > 0; }

// One enumeration: the provider's device lock (slot 0: the lock is
// machine-wide) and the slot ids, given back together on every way out.
class SlotWalk {
public:
    SlotWalk() = default;
    ~SlotWalk() {
        if (m_locked) {
            IIUnlock(0);
        }
    }
    SlotWalk(const SlotWalk&) = delete;
    SlotWalk& operator=(const SlotWalk&) = delete;

    // 0; kKeyApiProviderFailure for a failed lock (then not held), a failed
    // slot list or an empty one; kKeyApiOutOfMemory.
    uint32_t Begin() {
        if (IILock(0) != 0) {
            return kKeyApiProviderFailure;
        }
        m_locked = true;
        uint32_t n = 0;
        if (IIGetSlotList(nullptr, &n) != 0 || n == 0) {
            return kKeyApiProviderFailure;
        }
        // The entry writes one id per device it knows at the time of the
        // call, whatever count it is given: a token plugged since the size
        // query must still fit.
        const uint32_t capacity = n > SLOT_COUNT ? n : SLOT_COUNT;
        m_ids.reset(new (std::nothrow) uint32_t[capacity]);
        if (!m_ids) {
            return kKeyApiOutOfMemory;
        }
        memset(m_ids.get(), 0, capacity * sizeof(uint32_t));
        n = 0;
        if (IIGetSlotList(m_ids.get(), &n) != 0) {
            return kKeyApiProviderFailure;
        }
        m_count = n < capacity ? n : capacity;
        return kKeyApiOk;
    }

    uint32_t Count() const { return m_count; }
    uint32_t Id(uint32_t i) const { return m_ids[i]; }

private:
    bool m_locked = false;
    std::unique_ptr<uint32_t[]> m_ids;
    uint32_t m_count = 0;
};

// The start both queries share: the output, the count, then the walk.
uint32_t StartQuery(const void* out, SlotWalk* walk) {
    if (out == nullptr) {
        return kKeyApiNullOutput;
    }
    if (!Initialised()) {
        return kKeyApiNotInitialised;
    }
    return walk->Begin();
}

}  // namespace

extern "C" uint32_t DvLibInit(void) {
    // The table stays filled while the count is above 0, so only a call
    // that finds it at 0 binds; two such calls at once fill it with the
    // same pointers.
    if (!Initialised() && LoadSlotFunctionList() != 0) {
        return kKeyApiProviderFailure;
    }
    InterlockedIncrement(&g_refs);
    return kKeyApiOk;
}

extern "C" uint32_t DvLibFinal(void) {
    // A plain decrement could take a count another thread has just brought
    // to 0 below it.
    LONG seen = InterlockedCompareExchange(&g_refs, 0, 0);
    while (seen > 0) {
        const LONG before = InterlockedCompareExchange(&g_refs, seen - 1, seen);
        if (before == seen) {
            break;
        }
        seen = before;
    }
    return kKeyApiOk;
}

extern "C" uint32_t DvGetCurrentKeyNum(uint32_t* count) {
    SlotWalk walk;
    const uint32_t rc = StartQuery(count, &walk);
    if (rc != kKeyApiOk) {
        return rc;
    }
    uint32_t present = 0;
    for (uint32_t i = 0; i < walk.Count(); ++i) {
        SlotInfo info;
        memset(&info, 0, sizeof info);
        if (IIGetSlotInfo(walk.Id(i), &info) != 0) {
            return kKeyApiProviderFailure;
        }
        if (info.state != 0) {
            ++present;
        }
    }
    // Added only now: a failed walk leaves the caller's count as it was.
    *count += present;
    return kKeyApiOk;
}

extern "C" uint32_t DvGetCurrentKeySn(char* serial, uint32_t length) {
    SlotWalk walk;
    const uint32_t rc = StartQuery(serial, &walk);
    if (rc != kKeyApiOk) {
        return rc;
    }
    uint32_t present = 0;
    char found[sizeof(SlotInfo::serial)];
    for (uint32_t i = 0; i < walk.Count(); ++i) {
        SlotInfo info;
        memset(&info, 0, sizeof info);
        if (IIGetSlotInfo(walk.Id(i), &info) != 0) {
            // A walk that broke before it met a present token answers "no
            // key": outside callers know it that way.
            return present == 0 ? kKeyApiNoKey : kKeyApiProviderFailure;
        }
        if (info.state == 0) {
            continue;
        }
        if (++present > 1) {
            return kKeyApiSeveralKeys;
        }
        // The serial is in the record only once the token is opened.
        if (IIConnect(walk.Id(i), 0) != 0) {
            return kKeyApiProviderFailure;
        }
        memset(&info, 0, sizeof info);
        if (IIGetSlotInfo(walk.Id(i), &info) != 0) {
            return kKeyApiProviderFailure;
        }
        memcpy(found, info.serial, sizeof found);
    }
    if (present == 0) {
        return kKeyApiNoKey;
    }
    // The record's field is not trusted to hold its terminator.
    const size_t n = strnlen(found, sizeof found);
    if (n >= length) {
        return kKeyApiBufferTooSmall;
    }
    memcpy(serial, found, n);
    serial[n] = 0;
    return kKeyApiOk;
}
