#include "tests/dvtoken/dv_control.h"

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "tests/dvtoken/dv_image.h"
#include "tests/dvtoken/dv_store.h"

namespace dvsim {

namespace {

// Opens an existing topology without creating one, and only after its mutex opens. It is refused
// unless the magic matches, and topo() is only meaningful after Open succeeds.
struct TopologyAccess {
    MappedFile file;
    NamedMutex mutex;
    bool Open(const std::string& dir) {
        return mutex.Open(dir, "topology") && file.Open(TopologyPath(dir), kTopologySize, false) &&
               topo()->magic == kTopologyMagic;
    }
    Topology* topo() { return reinterpret_cast<Topology*>(file.data()); }
};

struct DeviceAccess {
    MappedFile file;
    NamedMutex mutex;
    // Rejects n out of range before touching any file. Only InitToken passes create = true, so the
    // other functions cannot edit a device that was never laid out.
    bool Open(const std::string& dir, uint32_t n, bool create) {
        return n < kMaxDevices && mutex.Open(dir, "dev" + std::to_string(n)) &&
               file.Open(DevicePath(dir, n), kDeviceSize, create);
    }
    DeviceImage* image() { return reinterpret_cast<DeviceImage*>(file.data()); }
};

// Example: DefaultSerial(100000003) gives "DVTK100100000003". The nine-digit field is zero-padded.
std::string DefaultSerial(uint32_t digits) {
    char s[32];
    snprintf(s, sizeof(s), "%s%09u", DVSIM_SERIAL_PREFIX, digits);
    return s;
}

// Writes the 18-byte entry i: type at 0, state at 1, then attrId, keyId, attrLength and keyLength
// little-endian at 6, 8, 10 and 12, with all other bytes zero. dirFile must hold at least (i + 1)
// * 18 bytes.
void PutEntry(std::vector<uint8_t>& dirFile, uint32_t i, uint8_t type, uint8_t state, uint16_t attrId,
              uint16_t keyId, uint16_t attrLength, uint16_t keyLength) {
    uint8_t* e = dirFile.data() + i * 18;
    memset(e, 0, 18);
    e[0] = type;
    e[1] = state;
    e[6] = static_cast<uint8_t>(attrId);
    e[7] = static_cast<uint8_t>(attrId >> 8);
    e[8] = static_cast<uint8_t>(keyId);
    e[9] = static_cast<uint8_t>(keyId >> 8);
    e[10] = static_cast<uint8_t>(attrLength);
    e[11] = static_cast<uint8_t>(attrLength >> 8);
    e[12] = static_cast<uint8_t>(keyLength);
    e[13] = static_cast<uint8_t>(keyLength >> 8);
}

// Adds a plain file with access bytes in the order r, u, del, copies in the content and marks it
// finished. Returns false when AddFile gives null.
bool PutFile(DeviceImage* d, int app, uint16_t id, const std::vector<uint8_t>& content, uint8_t r, uint8_t u,
             uint8_t del) {
    uint8_t access[3] = {r, u, del};
    FileRecord* f = AddFile(d, app, id, static_cast<uint32_t>(content.size()), kFilePlain, access, 0);
    if (f == nullptr) {
        return false;
    }
    memcpy(FileData(d, f), content.data(), content.size());
    f->finished = 1;
    return true;
}

// InitImage resets the image first, so an unknown template returns false after the image has
// already been rewritten. The PKCS templates write the header 0x4E01 and the directory 0x4E02
// last, after any entry files.
bool LayOut(DeviceImage* d, const std::string& tmpl, const std::string& serial) {
    InitImage(d, serial);
    const uint8_t* user = reinterpret_cast<const uint8_t*>(DVSIM_USER_PIN);
    const uint8_t* so = reinterpret_cast<const uint8_t*>(DVSIM_SO_PIN);
    if (tmpl == "blank") {
        return true;
    }
    if (tmpl == "csp") {
        SetApp(d, 0, TOKEN_CSP_APPLICATION, user, 8, so, 8, kFixtureTries, kFixtureTries);
        return true;
    }
    SetApp(d, 0, TOKEN_PKCS_APPLICATION, user, 8, so, 8, kFixtureTries, kFixtureTries);
    std::vector<uint8_t> header = FixtureHeader(tmpl == "v4" ? 4 : 5, tmpl == "corrupt-count" ? 65 : kFixtureEntries);
    std::vector<uint8_t> directory(kFixtureEntries * 18, 0);
    bool ok = true;
    if (tmpl == "corrupt-ids") {
        // The entry refers to ids that have no files.
        PutEntry(directory, 0, 1, 1, 0x6000, 0x4E01, 8, 0);
    } else if (tmpl == "corrupt-lengths") {
        // The entry claims 200 attribute bytes, but file 0x5000 holds only 10.
        PutEntry(directory, 0, 1, 1, 0x5000, 0, 200, 0);
        ok = PutFile(d, 0, 0x5000, std::vector<uint8_t>(10, 0x41), 0, 2, 2);
    } else if (tmpl == "corrupt-states") {
        for (uint8_t i = 0; i < 3 && ok; ++i) {
            // Entries 0 to 2 get states 2, 3 and 4 and files 0x5000 to 0x5002 of 8 bytes each.
            PutEntry(directory, i, 1, static_cast<uint8_t>(2 + i), static_cast<uint16_t>(0x5000 + i), 0, 8, 0);
            ok = PutFile(d, 0, static_cast<uint16_t>(0x5000 + i), std::vector<uint8_t>(8, 0x30 + i), 0, 2, 2);
        }
    } else if (tmpl != "pkcs" && tmpl != "v4" && tmpl != "corrupt-count") {
        return false;
    }
    return ok && PutFile(d, 0, 0x4E01, header, 0, 3, 2) && PutFile(d, 0, 0x4E02, directory, 0, 0, 2);
}

// Every call raises the generation, even when the present flag does not change. fresh also resets
// the wrong-PIN answer to the status form, as each new layout should.
bool ChangeTopology(const std::string& dir, uint32_t n, uint32_t present, bool fresh = false) {
    TopologyAccess t;
    if (n >= kMaxDevices || !t.Open(dir)) {
        return false;
    }
    MutexGuard g(t.mutex);
    t.topo()->devices[n].present = present;
    t.topo()->devices[n].generation++;
    if (fresh) {
        t.topo()->devices[n].wrongPinAnswer = kWrongPinStatus;
    }
    return true;
}

}  // namespace

// Byte 9 holds the entry count. The label is padded with spaces to 32 bytes from offset 10, the
// 32-bit flags sit little-endian at 42, and the version is little-endian at 48. SetHeaderLabel
// relies on the same offsets.
std::vector<uint8_t> FixtureHeader(uint16_t formatVersion, uint8_t entries) {
    std::vector<uint8_t> h(64, 0);
    h[0] = 64;
    h[1] = 3;
    h[5] = 128;
    h[8] = 128;
    h[9] = entries;
    memset(h.data() + 10, ' ', 32);
    memcpy(h.data() + 10, DVSIM_LABEL, strlen(DVSIM_LABEL));
    StoreLe32(h.data() + 42, 0x40D);
    h[46] = 16;
    h[47] = 4;
    h[48] = static_cast<uint8_t>(formatVersion);
    h[49] = static_cast<uint8_t>(formatVersion >> 8);
    return h;
}

bool CreateStore(const std::string& dir) {
#if defined(_WIN32)
    // The result is ignored, so an existing directory is fine; a real failure surfaces as the
    // mapping failing to open.
    CreateDirectoryA(dir.c_str(), nullptr);
#else
    mkdir(dir.c_str(), 0700);
#endif
    MappedFile f;
    if (!f.Open(TopologyPath(dir), kTopologySize, true)) {
        return false;
    }
    NamedMutex m;
    if (!m.Open(dir, "topology")) {
        return false;
    }
    MutexGuard g(m);
    Topology* t = reinterpret_cast<Topology*>(f.data());
    // The topology is only initialised when no magic is present, so calling CreateStore again
    // keeps its devices, counters and nextSerial.
    if (t->magic != kTopologyMagic) {
        memset(t, 0, kTopologySize);
        t->magic = kTopologyMagic;
        t->version = kLayoutVersion;
        t->nextSerial = 500000001;
    }
    return true;
}

bool InitToken(const std::string& dir, uint32_t n, const std::string& tmpl, const std::string& serial) {
    if (n >= kMaxDevices) {
        return false;
    }
    DeviceAccess d;
    if (!d.Open(dir, n, true)) {
        return false;
    }
    {
        MutexGuard g(d.mutex);
        // Read before LayOut, because InitImage resets the image. A fresh file starts the count at
        // 1; a relayout adds 1 to the previous count.
        uint32_t wipes = d.image()->magic == kDeviceMagic ? d.image()->wipeCount : 0;
        if (!LayOut(d.image(), tmpl, serial.empty() ? DefaultSerial(100000001 + n) : serial)) {
            return false;
        }
        d.image()->wipeCount = wipes + 1;
    }
    // Runs after the device mutex is released and the image is finished. The generation therefore
    // changes only once the new layout is complete.
    return ChangeTopology(dir, n, 1, true);
}

bool Plug(const std::string& dir, uint32_t n) {
    return ChangeTopology(dir, n, 1);
}

bool Unplug(const std::string& dir, uint32_t n) {
    return ChangeTopology(dir, n, 0);
}

bool Exchange(const std::string& dir, uint32_t n, const std::string& serial) {
    std::string s = serial;
    if (s.empty()) {
        TopologyAccess t;
        if (!t.Open(dir)) {
            return false;
        }
        MutexGuard g(t.mutex);
        // Each call uses up a number, even if InitToken later fails. The topology guard ends with
        // this block, before InitToken reopens the topology.
        s = DefaultSerial(t.topo()->nextSerial++);
    }
    return InitToken(dir, n, "pkcs", s);
}

bool SetTries(const std::string& dir, uint32_t n, const std::string& app, uint8_t pinType, uint8_t tries) {
    DeviceAccess d;
    if (!d.Open(dir, n, false)) {
        return false;
    }
    MutexGuard g(d.mutex);
    for (AppRecord& a : d.image()->apps) {
        if (a.used && app == a.name) {
            (pinType == kTokenPinSo ? a.soTries : a.userTries) = tries;
            return true;
        }
    }
    return false;
}

bool SetCapacity(const std::string& dir, uint32_t n, uint32_t bytes) {
    DeviceAccess d;
    if (bytes > kDataSize || !d.Open(dir, n, false)) {
        return false;
    }
    MutexGuard g(d.mutex);
    d.image()->capacity = bytes;
    return true;
}

bool SetHeaderLabel(const std::string& dir, uint32_t n, const std::string& label, bool userPinIssued) {
    DeviceAccess d;
    if (label.size() > 32 || !d.Open(dir, n, false)) {
        return false;
    }
    MutexGuard g(d.mutex);
    for (int i = 0; i < static_cast<int>(kMaxApps); ++i) {
        if (!d.image()->apps[i].used || strncmp(d.image()->apps[i].name, TOKEN_PKCS_APPLICATION, sizeof(d.image()->apps[i].name)) != 0) {
            continue;
        }
        FileRecord* f = FindFile(d.image(), i, 0x4E01);
        // The header must reach byte 46 to cover both the label (10 to 41) and the flags (42 to
        // 45).
        if (f == nullptr || f->size < 46) {
            return false;
        }
        uint8_t* h = FileData(d.image(), f);
        memset(h + 10, ' ', 32);
        memcpy(h + 10, label.data(), label.size());
        uint32_t flags = static_cast<uint32_t>(h[42]) | (static_cast<uint32_t>(h[43]) << 8) |
                         (static_cast<uint32_t>(h[44]) << 16) | (static_cast<uint32_t>(h[45]) << 24);
        // Only bit 0x80000 changes; all other flag bits are written back as read.
        flags = userPinIssued ? (flags | 0x80000u) : (flags & ~0x80000u);
        StoreLe32(h + 42, flags);
        return true;
    }
    return false;
}

bool SetCapability(const std::string& dir, uint32_t n, uint32_t word) {
    DeviceAccess d;
    if (!d.Open(dir, n, false)) {
        return false;
    }
    MutexGuard g(d.mutex);
    d.image()->capability = word;
    return true;
}

bool SetFault(const std::string& dir, uint32_t n, uint32_t k, bool pull, uint32_t code) {
    DeviceAccess d;
    TopologyAccess t;
    if (!d.Open(dir, n, false) || !t.Open(dir)) {
        return false;
    }
    MutexGuard g(d.mutex);
    DeviceSlot& slot = t.topo()->devices[n];
    // k = 0 clears the fault. The device file must exist, but the settings live in the topology
    // slot.
    slot.faultKind = k == 0 ? kFaultNone : (pull ? kFaultPull : kFaultCode);
    slot.faultAfter = k;
    slot.faultCode = code;
    return true;
}

bool SetWrongPinAnswer(const std::string& dir, uint32_t n, bool legacy) {
    DeviceAccess d;
    TopologyAccess t;
    if (!d.Open(dir, n, false) || !t.Open(dir)) {
        return false;
    }
    MutexGuard g(d.mutex);
    t.topo()->devices[n].wrongPinAnswer = legacy ? kWrongPinLegacy : kWrongPinStatus;
    return true;
}

uint32_t CallCount(const std::string& dir, uint32_t n, uint32_t ordinal) {
    TopologyAccess t;
    // A zero return cannot be told apart from a failed lookup. The row bound is kCounterRows, not
    // kMaxDevices.
    if (n >= kCounterRows || ordinal >= kCounterColumns || !t.Open(dir)) {
        return 0;
    }
    return t.topo()->calls[n][ordinal];
}

bool ResetCallCounts(const std::string& dir, uint32_t n) {
    TopologyAccess t;
    if (n >= kCounterRows || !t.Open(dir)) {
        return false;
    }
    MutexGuard g(t.mutex);
    memset(t.topo()->calls[n], 0, sizeof(t.topo()->calls[n]));
    return true;
}

bool PresentGeneration(const std::string& dir, uint32_t n, uint32_t* present, uint32_t* generation) {
    TopologyAccess t;
    if (n >= kMaxDevices || !t.Open(dir)) {
        return false;
    }
    *present = t.topo()->devices[n].present;
    *generation = t.topo()->devices[n].generation;
    return true;
}

bool ReadTokenFile(const std::string& dir, uint32_t n, const std::string& app, uint16_t id, std::vector<uint8_t>* out) {
    DeviceAccess d;
    if (!d.Open(dir, n, false)) {
        return false;
    }
    MutexGuard g(d.mutex);
    for (int i = 0; i < static_cast<int>(kMaxApps); ++i) {
        // The first used application with that name decides; if it lacks the file, no later
        // application is tried.
        if (d.image()->apps[i].used && app == d.image()->apps[i].name) {
            FileRecord* f = FindFile(d.image(), i, id);
            if (f == nullptr) {
                return false;
            }
            const uint8_t* p = FileData(d.image(), f);
            out->assign(p, p + f->size);
            return true;
        }
    }
    return false;
}

std::string Serial(const std::string& dir, uint32_t n) {
    DeviceAccess d;
    if (!d.Open(dir, n, false)) {
        return "";
    }
    MutexGuard g(d.mutex);
    // The serial field may lack a terminator, so strnlen bounds it to the field size.
    return std::string(d.image()->serial, strnlen(d.image()->serial, sizeof(d.image()->serial)));
}

std::string Dump(const std::string& dir, uint32_t n) {
    DeviceAccess d;
    TopologyAccess t;
    if (!d.Open(dir, n, false) || !t.Open(dir)) {
        return "no device\n";
    }
    MutexGuard g(d.mutex);
    DeviceImage* im = d.image();
    char line[256];
    std::string s;
    // %.16s also bounds the serial here.
    snprintf(line, sizeof(line), "device %u present %u generation %u serial %.16s\n", n, t.topo()->devices[n].present,
             t.topo()->devices[n].generation, im->serial);
    s += line;
    snprintf(line, sizeof(line), "word %08X capability %08X capacity %u free %u\n", im->deviceWord, im->capability,
             im->capacity, FreeSpace(im));
    s += line;
    for (int i = 0; i < static_cast<int>(kMaxApps); ++i) {
        const AppRecord& a = im->apps[i];
        if (!a.used) {
            continue;
        }
        snprintf(line, sizeof(line), "app %d %.32s user %u/%u pin-length %u so %u/%u pin-length %u\n", i, a.name,
                 a.userTries, a.userMax, a.userPinLength, a.soTries, a.soMax, a.soPinLength);
        s += line;
        for (const FileRecord& f : im->files) {
            if (!f.used || f.app != i) {
                continue;
            }
            // The format ends with a newline and three spaces, which indent the hex line that
            // follows.
            snprintf(line, sizeof(line), "  file %04X kind %u size %u access %u %u %u finished %u word %u\n   ", f.id,
                     f.kind, f.size, f.access[0], f.access[1], f.access[2], f.finished, f.keySizeWord);
            s += line;
            const uint8_t* p = FileData(im, &f);
            // Private-key contents are never written to the dump; only the record line is shown.
            if (f.kind == kFilePriKey) {
                s += "(private key, not shown)\n";
                continue;
            }
            for (uint32_t k = 0; k < f.size; ++k) {
                snprintf(line, sizeof(line), "%02X", p[k]);
                s += line;
            }
            s += "\n";
        }
    }
    return s;
}

}  // namespace dvsim
