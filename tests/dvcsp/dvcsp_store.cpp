/*
 * Implements the device store that every loading process and the control tool share: locating the
 * mapped file, counting calls and taking one-shot faults, and the test-control setters. Open maps
 * an existing file and checks its magic and version before opening the named mutex, while
 * CreateStore stamps a new image under that mutex. Most setters go through WithImage, which opens
 * a fresh Store and holds the lock while a lambda edits the image. WithDevice adds the slot bounds
 * and bumps the slot's change counter only when the lambda reports a change.
 */
#include "tests/dvcsp/dvcsp_store.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace dvcsp {

std::string StoreDir() {
#if defined(_WIN32)
    char buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableA(DVCSP_STORE_ENV, buf, sizeof(buf));
    // Zero means the variable is unset; a value at least the buffer size means it did not fit.
    // Both give the empty directory, which Open and CreateStore refuse.
    if (n == 0 || n >= sizeof(buf)) {
        return "";
    }
    return std::string(buf, n);
#else
    const char* v = getenv(DVCSP_STORE_ENV);
    return v != nullptr ? std::string(v) : std::string();
#endif
}

std::string StorePath(const std::string& dir) {
    // A trailing separator of either kind is kept as it is; otherwise the platform's own is
    // inserted, so "C:\s" becomes "C:\s\dvcsp.bin" and "C:\s\" does too.
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) {
        return dir + DVCSP_STORE_FILE;
    }
#if defined(_WIN32)
    return dir + "\\" DVCSP_STORE_FILE;
#else
    return dir + "/" DVCSP_STORE_FILE;
#endif
}

bool Store::Open(const std::string& dir) {
    if (dir.empty() || !file_.Open(StorePath(dir), sizeof(StoreImage), false)) {
        return false;
    }
    auto* img = reinterpret_cast<StoreImage*>(file_.data());
    // On any mismatch the mapping is closed and image_ stays null, so isOpen stays false and no
    // caller works on a foreign or older file.
    if (img->magic != kStoreMagic || img->version != kLayoutVersion || !mutex_.Open(dir, "dvcsp_store")) {
        file_.Close();
        return false;
    }
    image_ = img;
    return true;
}

uint32_t CountAndFault(Store& s, uint32_t row, uint32_t entry) {
    // Out-of-range ids count nothing and answer 0, the same as no fault.
    if (row >= kRows || entry >= kEntries) {
        return 0;
    }
    StoreImage* img = s.image();
#if defined(_WIN32)
    // Atomics, not the store mutex: the exchange zeroes the fault as it reads it, so a fault set
    // once is answered to one caller only, even across processes.
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&img->calls[row][entry]));
    return static_cast<uint32_t>(InterlockedExchange(reinterpret_cast<volatile LONG*>(&img->faults[row][entry]), 0));
#else
    __atomic_add_fetch(&img->calls[row][entry], 1u, __ATOMIC_SEQ_CST);
    return __atomic_exchange_n(&img->faults[row][entry], 0u, __ATOMIC_SEQ_CST);
#endif
}

bool CreateStore(const std::string& dir) {
    if (dir.empty()) {
        return false;
    }
#if defined(_WIN32)
    // The result is not checked: a directory that already exists is the usual case.
    CreateDirectoryA(dir.c_str(), nullptr);
#else
    mkdir(dir.c_str(), 0700);
#endif
    dvsim::NamedMutex m;
    if (!m.Open(dir, "dvcsp_store")) {
        return false;
    }
    // The lock is taken before the mapping is opened, so two creators cannot both zero the image.
    dvsim::MutexGuard g(m);
    dvsim::MappedFile f;
    if (!g.locked() || !f.Open(StorePath(dir), sizeof(StoreImage), true)) {
        return false;
    }
    auto* img = reinterpret_cast<StoreImage*>(f.data());
    // An image without the magic is zeroed and stamped; one with it is kept as it is, and the
    // version test below then refuses a store of another layout.
    if (img->magic != kStoreMagic) {
        memset(img, 0, sizeof(*img));
        img->version = kLayoutVersion;
        img->magic = kStoreMagic;
    }
    return img->version == kLayoutVersion;
}

namespace {

// Runs `change` on the store's image under the store mutex; false when the
// store cannot be opened or locked, or `change` reports no change.
template <typename F>
bool WithImage(const std::string& dir, F change) {
    auto s = std::make_unique<Store>();
    if (!s->Open(dir)) {
        return false;
    }
    StoreLock lock(*s);
    if (!lock.locked()) {
        return false;
    }
    return change(*s->image());
}

// Runs `change` on slot `slot`'s record under the store mutex; the slot's
// change counter goes up when `change` reports a change.
template <typename F>
bool WithDevice(const std::string& dir, uint32_t slot, F change) {
    // Slots are 1-based here; record slot - 1 is edited.
    if (slot < 1 || slot > kSlots) {
        return false;
    }
    return WithImage(dir, [&](StoreImage& img) {
        DeviceRec& d = img.devices[slot - 1];
        if (!change(d)) {
            return false;
        }
        // The counter moves only when the lambda reports a change, so a refused Plug leaves it as
        // it was.
        ++d.changes;
        return true;
    });
}

void CopyText(char* out, size_t size, const std::string& text) {
    memset(out, 0, size);
    // Truncates to size - 1 and always leaves a NUL: a 70-character name becomes 63 characters in
    // the 64-byte field.
    memcpy(out, text.data(), text.size() < size - 1 ? text.size() : size - 1);
}

}  // namespace

bool SetKey(const std::string& dir, uint32_t slot, const std::string& serial, const std::string& label,
            uint32_t flags) {
    // Up to 36 characters each, the field widths; at 36 no NUL follows.
    if (serial.size() > kMaxText || label.size() > kMaxText) {
        return false;
    }
    return WithDevice(dir, slot, [&](DeviceRec& d) {
        // The whole record is reset except the change counter, which keeps rising across
        // re-keying; WithDevice then adds one.
        uint32_t changes = d.changes;
        memset(&d, 0, sizeof(d));
        d.changes = changes;
        d.present = 1;
        d.keyed = 1;
        d.flags = flags;
        memcpy(d.label, label.data(), label.size());
        memcpy(d.serial, serial.data(), serial.size());
        d.pinLen = static_cast<uint32_t>(strlen(DVCSP_TEST_PIN));
        memcpy(d.pin, DVCSP_TEST_PIN, d.pinLen);
        d.tries = d.maxTries = kDefaultTries;
        return true;
    });
}

bool Plug(const std::string& dir, uint32_t slot) {
    return WithDevice(dir, slot, [](DeviceRec& d) {
        // Only a slot that was keyed can be plugged; Unplug below always succeeds and counts a
        // change.
        if (!d.keyed) {
            return false;
        }
        d.present = 1;
        return true;
    });
}

bool Unplug(const std::string& dir, uint32_t slot) {
    return WithDevice(dir, slot, [](DeviceRec& d) {
        d.present = 0;
        return true;
    });
}

bool SetContainer(const std::string& dir, uint32_t slot, uint32_t index, const std::string& name,
                  const std::vector<uint8_t>& exch, const std::vector<uint8_t>& sig) {
    // An empty name marks an empty position, so certificates with it are refused.
    if (index >= kContainers || name.size() > kMaxName || exch.size() > kMaxCert || sig.size() > kMaxCert ||
        (name.empty() && (!exch.empty() || !sig.empty()))) {
        return false;
    }
    return WithDevice(dir, slot, [&](DeviceRec& d) {
        if (!d.keyed) {
            return false;
        }
        ContainerRec& c = d.containers[index];
        memset(&c, 0, sizeof(c));
        CopyText(c.name, sizeof(c.name), name);
        c.exchLen = static_cast<uint32_t>(exch.size());
        c.sigLen = static_cast<uint32_t>(sig.size());
        if (!exch.empty()) {
            memcpy(c.exch, exch.data(), exch.size());
        }
        if (!sig.empty()) {
            memcpy(c.sig, sig.data(), sig.size());
        }
        return true;
    });
}

bool SetPin(const std::string& dir, uint32_t slot, const std::string& pin, uint32_t tries) {
    if (pin.empty() || pin.size() > DVCSP_MAX_PIN || tries > 15) {
        return false;
    }
    return WithDevice(dir, slot, [&](DeviceRec& d) {
        if (!d.keyed) {
            return false;
        }
        memset(d.pin, 0, sizeof(d.pin));
        memcpy(d.pin, pin.data(), pin.size());
        d.pinLen = static_cast<uint32_t>(pin.size());
        d.tries = tries;
        // Tries 0 is accepted: tries left 0, with the maximum falling back to kDefaultTries (6).
        d.maxTries = tries > 0 ? tries : kDefaultTries;
        return true;
    });
}

bool SetFault(const std::string& dir, uint32_t slot, uint32_t entry, uint32_t code) {
    auto s = std::make_unique<Store>();
    if (slot >= kRows || entry >= kEntries || !s->Open(dir)) {
        return false;
    }
    StoreLock lock(*s);
    // Fault rows are indexed by slot as given, 0 being the row without a slot, unlike WithDevice's
    // slot - 1.
    s->image()->faults[slot][entry] = code;
    return lock.locked();
}

bool SetRefuseDelete(const std::string& dir, bool refuse) {
    auto s = std::make_unique<Store>();
    if (!s->Open(dir)) {
        return false;
    }
    StoreLock lock(*s);
    s->image()->refuseDelete = refuse ? 1 : 0;
    return lock.locked();
}

bool SetLengthQuery(const std::string& dir, bool answered) {
    auto s = std::make_unique<Store>();
    if (!s->Open(dir)) {
        return false;
    }
    StoreLock lock(*s);
    // The flag is stored inverted: answered true writes 0, the default.
    s->image()->refuseLengthQuery = answered ? 0 : 1;
    return lock.locked();
}

bool SetRows(const std::string& dir, uint32_t slot, uint32_t listed, uint32_t filled) {
    if (listed > kMaxRows || filled > kMaxRows || (listed == 0 && filled != 0)) {
        return false;
    }
    return WithDevice(dir, slot, [&](DeviceRec& d) {
        if (!d.keyed) {
            return false;
        }
        d.rowsListed = static_cast<uint16_t>(listed);
        // Filled 0 takes listed: (10, 0) stores 10 and 10, and (0, 0) puts back the defaults.
        d.rowsFilled = static_cast<uint16_t>(filled != 0 ? filled : listed);
        return true;
    });
}

bool SetWalkByOrdinal(const std::string& dir, bool on) {
    return WithImage(dir, [&](StoreImage& img) {
        img.walkByOrdinal = on ? 1 : 0;
        return true;
    });
}

bool SetExtraReaders(const std::string& dir, uint32_t count) {
    // The count is checked before the store is opened; no slot's change counter moves.
    return count <= kMaxReaders && WithImage(dir, [&](StoreImage& img) {
        img.extraReaders = count;
        return true;
    });
}

bool SetListFault(const std::string& dir, uint32_t code) {
    return WithImage(dir, [&](StoreImage& img) {
        img.listFault = code;
        return true;
    });
}

bool SetEmptyRead(const std::string& dir, uint32_t slot) {
    return slot >= 1 && slot <= kSlots && WithImage(dir, [&](StoreImage& img) {
        // Indexed by slot directly; element 0 of the kRows array is never set here.
        img.emptyReads[slot] = 1;
        return true;
    });
}

uint32_t CallCount(const std::string& dir, uint32_t slot, uint32_t entry) {
    auto s = std::make_unique<Store>();
    if (slot >= kRows || entry >= kEntries || !s->Open(dir)) {
        // ~0u marks an error apart from a real count of 0; the count is read without the lock.
        return ~0u;
    }
    return s->image()->calls[slot][entry];
}

}  // namespace dvcsp
