// The provider's object bookkeeping, free of any platform call: handle
// values and their checks, the per-slot object lists, the container-name
// parser and the copy-out rule of output buffers. Builds natively.
//
// A handle is (slot index << 24) + a counter of its kind (1 .. 0xFFFFFF).
// Slot indexes 0 to 11 name token slots, 12 the entry of contexts that no
// token holds. A value with a higher top byte or, on 64-bit builds, any bit
// above the low 32 names nothing. Objects are found only by their handle
// value in their slot's list; nothing is ever read through a handle.
#ifndef II_CSP_CSP_OBJECTS_H
#define II_CSP_CSP_OBJECTS_H

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <vector>

namespace csp {

enum : uint32_t {
    kSlotIndexCount = 12,      // token slot indexes 0 .. 11
    kNoTokenEntry = 12,        // contexts without a token
    kEntryCount = 13,
    kCounterMax = 0xFFFFFFu,
    kContainerNameMax = 63,    // characters; the field holds 64 bytes
    kReaderTextMax = 260,      // characters of the reader part
};

// The slot index a handle names (0 .. 12), or -1 when the value cannot be
// a handle of ours.
int HandleSlot(uint64_t handle);

// A list of one kind of object for one slot. T carries `uint64_t handle`.
// The list owns its objects.
template <class T>
class ObjectList {
public:
    ObjectList() = default;
    ObjectList(const ObjectList&) = delete;
    ObjectList& operator=(const ObjectList&) = delete;
    ~ObjectList() { Clear(); }

    T* Find(uint64_t handle) const {
        if (handle == 0) {
            return nullptr;
        }
        for (T* item : items_) {
            if (item->handle == handle) {
                return item;
            }
        }
        return nullptr;
    }
    // Takes ownership; false (object freed) when the list cannot grow.
    bool Add(T* item) {
        try {
            items_.push_back(item);
        } catch (const std::bad_alloc&) {
            delete item;
            return false;
        }
        return true;
    }
    // Unlinks and frees the object of handle; false when it is not listed.
    bool Remove(uint64_t handle) {
        for (size_t i = 0; i < items_.size(); ++i) {
            if (items_[i]->handle == handle) {
                delete items_[i];
                items_.erase(items_.begin() + static_cast<ptrdiff_t>(i));
                return true;
            }
        }
        return false;
    }
    void Clear() {
        for (T* item : items_) {
            delete item;
        }
        items_.clear();
    }
    size_t Count() const { return items_.size(); }
    T* At(size_t i) const { return items_[i]; }

private:
    std::vector<T*> items_;
};

// One handle counter of a kind. Next gives (slot << 24) + the counter's
// next value, skipping 0 after a wrap and every value `in_use` reports.
class HandleCounter {
public:
    template <class InUse>
    uint64_t Next(uint32_t slot, InUse in_use) {
        for (uint32_t tries = 0; tries <= kCounterMax; ++tries) {
            value_ = value_ >= kCounterMax ? 1 : value_ + 1;
            uint64_t h = (static_cast<uint64_t>(slot) << 24) + value_;
            if (!in_use(h)) {
                return h;
            }
        }
        return 0;  // every value of the slot is in use
    }
    void Set(uint32_t value) { value_ = value; }  // for the wrap tests

private:
    uint32_t value_ = 0;
};

// Gives a new object the next free handle of the slot and lists it (the
// list owns it from here): false, with the object freed, when every handle
// of the slot is in use or memory is out.
template <class T>
bool ListNew(ObjectList<T>& list, HandleCounter& counter, uint32_t slot, T* item) {
    item->handle = counter.Next(slot, [&](uint64_t h) { return list.Find(h) != nullptr; });
    if (item->handle == 0) {
        delete item;
        return false;
    }
    return list.Add(item);
}

// The container text of an acquire, taken apart.
struct ContainerText {
    bool has_reader;                     // "\\.\reader\..." form
    char reader[kReaderTextMax + 1];
    char name[kContainerNameMax + 1];    // the container part, "" when none
};

// Parses text (null: no reader, no name): the prefix "\\.\" starts a reader
// part that ends at the next backslash (or the end); what follows that
// backslash is the container part; without the prefix the whole text is the
// container part. In the container part the first "-EXC" and then the
// first "-SIG" end the name. 0, or 87 (ERROR_INVALID_PARAMETER) for a
// reader text above 260 characters or a name of 64 characters or more
// (counted after the cuts).
uint32_t ParseContainerText(const char* text, ContainerText* out);

// The copy-out rule: out null answers the length (0); *out_len below len
// answers the length with 234 (ERROR_MORE_DATA); else the value is copied
// and *out_len = len (0).
uint32_t CopyOut(uint8_t* out, uint32_t* out_len, const void* value, uint32_t len);

// A zero-terminated text of at most max_len characters within the first
// max_len + 1 bytes: its length, or -1 when no terminator lies within the
// bound (only those bytes are read).
int BoundedLength(const char* text, uint32_t max_len);

}  // namespace csp

#endif
