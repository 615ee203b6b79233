/*
 * Keeps the list of accepted vendor and product id pairs and matches device paths and HID
 * attributes against it. On Windows it also lists the present HID interfaces through the platform
 * table, records the matches in the port table, and opens and closes ports, binding each opened
 * handle through HidPortBind. g_ids and g_id_count are the shared state: HidSetSupportedIds writes
 * them and MatchVendorProduct reads them. HidEnum searches only while no port is known yet. On
 * other systems enumeration and connection report not supported, and disconnecting just clears the
 * port.
 */
#include "ii/slot/device/hid_transport.h"

#include <stdio.h>
#include <string.h>

#include "libs/base/hex.h"
#include "libs/config/device_ids.h"
#include "ii/slot/slot_status.h"
#include "libs/oslayer/slot_trace.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>

#include "libs/config/config_names.h"
#include "libs/config/settings.h"
#include "ii/slot/device/hid_platform.h"
#endif

namespace {

// Compares exactly four characters, folding only ASCII A-Z to lower case. A NUL in either string
// ends the comparison with false, so a string shorter than four characters never matches.
bool SameHex4(const char* a, const char* b) {
    for (int i = 0; i < 4; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y || x == 0) {
            return false;
        }
    }
    return true;
}

// Four hex digits always: "%x" would drop leading zeros and never match
// an id below 0x1000.
void Hex4(uint16_t v, char out[5]) { snprintf(out, 5, "%04x", static_cast<unsigned>(v)); }

// The fallback that HidSetSupportedIds installs for a null list or a count of 0. g_ids starts with
// the same pairs, so matching works before any load.
const HidIdPair kBuiltinIds[] = {{II_HID_VENDOR_ID, II_HID_PRODUCT_ID_1}, {II_HID_VENDOR_ID, II_HID_PRODUCT_ID_2}};

// Read by discovery on any thread, written at attach and by tests.
HidIdPair g_ids[HID_ID_PAIRS_MAX] = {{II_HID_VENDOR_ID, II_HID_PRODUCT_ID_1}, {II_HID_VENDOR_ID, II_HID_PRODUCT_ID_2}};
// The number of valid entries in g_ids. HidSetSupportedIds sets it to 0 before copying and raises
// it only after the copy.
uint32_t g_id_count = 2;

bool MatchVendorProduct(const char* vid, const char* pid) {
    // The second bound keeps a count above the array size from reading past g_ids.
    for (uint32_t i = 0; i < g_id_count && i < HID_ID_PAIRS_MAX; ++i) {
        char v[5], p[5];
        Hex4(g_ids[i].vendor, v);
        Hex4(g_ids[i].product, p);
        if (SameHex4(vid, v) && SameHex4(pid, p)) {
            return true;
        }
    }
    return false;
}

// One id of 1 to 4 hex digits at *p; advances *p.
bool ReadId(const char** p, uint16_t* id) {
    // Reading stops at the first character that is not a hex digit, with *p left on it. For
    // example, "a5a5:" gives 0xa5a5 with *p on ':'. A fifth digit fails, and so does a field with
    // no digits.
    uint32_t v = 0;
    int digits = 0;
    for (int d; (d = ii_base::HexDigitValue(**p)) >= 0; ++*p) {
        if (++digits > 4) {
            return false;
        }
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *id = static_cast<uint16_t>(v);
    return digits > 0;
}

// Blanks and line breaks are accepted as separators alongside ';' and ','.
bool IsSeparator(char c) { return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Pairs are gathered in a local array, so out is written only when the whole text parses; on
// failure only *count has changed (to 0).
extern "C" uint32_t HidParseIdList(const char* text, HidIdPair out[HID_ID_PAIRS_MAX], uint32_t* count) {
    if (text == nullptr || out == nullptr || count == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *count = 0;
    HidIdPair pairs[HID_ID_PAIRS_MAX];
    uint32_t n = 0;
    const char* p = text;
    for (;;) {
        while (IsSeparator(*p)) {
            ++p;
        }
        if (*p == 0) {
            break;
        }
        HidIdPair pair;
        // A seventeenth pair fails before it is read. The id must be followed by NUL or a
        // separator, so "a5a5:5a01x" and "a5a5:5a01:1" are malformed. An empty or all-blank text
        // leaves n at 0 and succeeds.
        if (n == HID_ID_PAIRS_MAX || !ReadId(&p, &pair.vendor) || *p++ != ':' || !ReadId(&p, &pair.product) ||
            (*p != 0 && !IsSeparator(*p))) {
            return SLOT_E_MALFORMED;
        }
        pairs[n++] = pair;
    }
    memcpy(out, pairs, n * sizeof pairs[0]);
    *count = n;
    return SLOT_OK;
}

// The size check comes before the null substitution, so a null list with count 17 is still
// rejected.
extern "C" uint32_t HidSetSupportedIds(const HidIdPair* pairs, uint32_t count) {
    if (count > HID_ID_PAIRS_MAX) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (pairs == nullptr || count == 0) {
        pairs = kBuiltinIds;
        count = sizeof kBuiltinIds / sizeof kBuiltinIds[0];
    }
    // The count drops first and rises last, so a reader never sees a pair
    // being written.
    g_id_count = 0;
    memcpy(g_ids, pairs, count * sizeof pairs[0]);
    g_id_count = count;
    return SLOT_OK;
}

// The length check guarantees four characters at both offsets; the vendor offset must lie before
// the product offset.
extern "C" int IsSupportHidKey(const char* path) {
    if (path == nullptr || strlen(path) < II_HID_PATH_PID_OFFSET + 4) {
        return 0;
    }
    return MatchVendorProduct(path + II_HID_PATH_VID_OFFSET, path + II_HID_PATH_PID_OFFSET) ? 1 : 0;
}

// Formats both ids as four lowercase hex digits so the path matcher can be reused; the comparison
// ignores case either way.
extern "C" int IsSupportedHidAttributes(uint16_t vendor, uint16_t product) {
    char v[5], p[5];
    Hex4(vendor, v);
    Hex4(product, p);
    return MatchVendorProduct(v, p) ? 1 : 0;
}

#ifdef _WIN32

namespace {

// Returns 0 on success or the Windows error. A failure that leaves GetLastError at 0 is reported
// as ERROR_GEN_FAILURE, so it never reads as success.
uint32_t LinkSet(void* ctx, const uint8_t* frame, uint32_t len) {
    const HidPlatform* hp = HidPlatformActive();
    if (hp == nullptr) {
        return ERROR_GEN_FAILURE;
    }
    if (hp->HidD_SetFeature(static_cast<HANDLE>(ctx), const_cast<uint8_t*>(frame), len)) {
        return 0;
    }
    DWORD e = GetLastError();
    return e != 0 ? e : ERROR_GEN_FAILURE;
}

uint32_t LinkGet(void* ctx, uint8_t* buf, uint32_t len) {
    const HidPlatform* hp = HidPlatformActive();
    if (hp == nullptr) {
        return ERROR_GEN_FAILURE;
    }
    if (hp->HidD_GetFeature(static_cast<HANDLE>(ctx), buf, len)) {
        return 0;
    }
    DWORD e = GetLastError();
    return e != 0 ? e : ERROR_GEN_FAILURE;
}

// Copies all twelve ports, whatever their state. Any state other than '1' is reported as '0', and
// the last path byte is forced to NUL.
void CopyPorts(HidEnumPort out[HID_PORT_COUNT]) {
    for (uint32_t i = 0; i < HID_PORT_COUNT; ++i) {
        HidPort* p = HidPortAt(i);
        out[i].state = p->state == '1' ? '1' : '0';
        memcpy(out[i].path, p->path, HID_PATH_MAX);
        out[i].path[HID_PATH_MAX - 1] = 0;
    }
}

}  // namespace

// Built-in pairs are installed when the value cannot be read (the read does not return 1) and also
// when the value does not parse, because n stays or becomes 0.
extern "C" uint32_t HidLoadSupportedIds(void) {
    char text[512];
    HidIdPair pairs[HID_ID_PAIRS_MAX];
    uint32_t n = 0;
    if (ConfigReadText(II_CONFIG_HID_DEVICE_IDS, text, sizeof text) == 1) {
        if (HidParseIdList(text, pairs, &n) != SLOT_OK) {
            SLOT_TRACE("HidDeviceIds not understood, built-in ids kept");
            n = 0;
        }
    }
    HidSetSupportedIds(pairs, n);
    return g_id_count;
}

extern "C" uint32_t HidListPresent(HidEnumPort out[HID_PORT_COUNT], uint32_t* count) {
    if (out == nullptr || count == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *count = 0;
    // out is zeroed first, so on every return, errors included, unused entries read as closed with
    // an empty path.
    memset(out, 0, sizeof(HidEnumPort) * HID_PORT_COUNT);
    const HidPlatform* hp = HidPlatformActive();
    if (hp == nullptr) {
        return SLOT_E_NOT_SUPPORTED;
    }
    GUID guid;
    hp->HidD_GetHidGuid(&guid);
    HDEVINFO set = hp->SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    uint32_t next = 0;
    // The loop ends after twelve matches or when the interface index runs past the last interface.
    for (DWORD index = 0; next < HID_PORT_COUNT; ++index) {
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = sizeof data;
        if (!hp->SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) {
            break;
        }
        DWORD need = 0;
        // This first call only asks for the needed size. Sizes below the fixed detail header or
        // above 4096 bytes are skipped.
        hp->SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
        if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || need > 4096) {
            continue;
        }
        // The extra zero byte keeps DevicePath terminated even if the reported size holds no
        // terminator.
        std::vector<uint8_t> buf(need + 1, 0);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buf.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!hp->SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr)) {
            continue;
        }
        const char* path = detail->DevicePath;
        // Paths that would not fit in a port's path with their terminator are skipped rather than
        // cut short.
        if (strlen(path) >= HID_PATH_MAX) {
            continue;
        }
        // No access is needed for the attributes, and keyboards and mice
        // refuse read-write opens anyway.
        HANDLE h = hp->CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            continue;
        }
        HIDD_ATTRIBUTES attr = {};
        attr.Size = sizeof attr;
        // A device whose attributes cannot be read is treated as not ours.
        bool ours = hp->HidD_GetAttributes(h, &attr) && IsSupportedHidAttributes(attr.VendorID, attr.ProductID);
        hp->CloseHandle(h);
        if (!ours) {
            continue;
        }
        memcpy(out[next].path, path, strlen(path) + 1);
        out[next].state = '1';
        ++next;
    }
    hp->SetupDiDestroyDeviceInfoList(set);
    *count = next;
    return SLOT_OK;
}

// If any port is already known, the table is copied as it stands and no new search is made.
extern "C" uint32_t HidEnum(HidEnumPort out[HID_PORT_COUNT]) {
    if (out == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    for (uint32_t i = 0; i < HID_PORT_COUNT; ++i) {
        if (HidPortAt(i)->state == '1') {
            CopyPorts(out);
            return SLOT_OK;
        }
    }
    HidEnumPort found[HID_PORT_COUNT];
    uint32_t n = 0;
    uint32_t rc = HidListPresent(found, &n);
    if (rc != SLOT_OK) {
        return rc;
    }
    // Matches fill ports 0..n-1 in the order found; later ports are not touched.
    for (uint32_t i = 0; i < n; ++i) {
        HidPort* p = HidPortAt(i);
        memcpy(p->path, found[i].path, HID_PATH_MAX);
        p->state = '1';
    }
    CopyPorts(out);
    return SLOT_OK;
}

extern "C" uint32_t HidConnect(uint32_t port, const char* path) {
    HidPort* p = HidPortAt(port);
    if (p == nullptr || path == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    if (!IsSupportHidKey(path)) {
        SLOT_TRACE("HidConnect()->IsSupportHidKey return failed, DevPath=\"%s\"", path);
        return SLOT_E_NOT_SUPPORTED;
    }
    // Connecting again to the path this port already holds open (compared case-insensitively)
    // returns at once, without a second open.
    if (p->handle != nullptr && _stricmp(p->path, path) == 0) {
        return SLOT_OK;
    }
    const HidPlatform* hp = HidPlatformActive();
    if (hp == nullptr) {
        return SLOT_E_NOT_SUPPORTED;
    }
    HANDLE h = hp->CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        SLOT_TRACE("HidConnect()->CreateFileA failed(0x%08x), DevPath=\"%s\"", static_cast<unsigned>(e), path);
        return e == ERROR_SHARING_VIOLATION ? SLOT_E_SHARING : SLOT_E_OPEN_FAILED;
    }
    // A handle left by an earlier connection of this port is closed first.
    if (p->handle != nullptr) {
        hp->CloseHandle(static_cast<HANDLE>(p->handle));
        p->handle = nullptr;
    }
    HidLink link = {h, LinkSet, LinkGet, nullptr};
    uint32_t rc = HidPortBind(port, &link, path, h);
    // The new handle is closed here on a bind failure, so a failed connect leaves no open handle
    // behind.
    if (rc != SLOT_OK) {
        hp->CloseHandle(h);
        return rc;
    }
    return SLOT_OK;
}

extern "C" uint32_t HidDisconnect(uint32_t port) {
    HidPort* p = HidPortAt(port);
    if (p == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    const HidPlatform* hp = HidPlatformActive();
    // When the close fails, 1 is returned and the port keeps its handle and state.
    if (p->handle != nullptr && hp != nullptr && !hp->CloseHandle(static_cast<HANDLE>(p->handle))) {
        SLOT_TRACE("HidDisconnect()->CloseHandle error(0x%08x), g_blkHidInfo[%d].m_hDevHandle=0x%08x",
                   static_cast<unsigned>(GetLastError()), static_cast<int>(port),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(p->handle)));
        return 1;
    }
    HidPortClear(port);
    return SLOT_OK;
}

#else

// There is no configuration source here, so the built-in pairs are always installed.
extern "C" uint32_t HidLoadSupportedIds(void) {
    HidSetSupportedIds(nullptr, 0);
    return g_id_count;
}

extern "C" uint32_t HidEnum(HidEnumPort out[HID_PORT_COUNT]) {
    return out == nullptr ? SLOT_E_BAD_ARGUMENT : SLOT_E_NOT_SUPPORTED;
}

extern "C" uint32_t HidListPresent(HidEnumPort out[HID_PORT_COUNT], uint32_t* count) {
    return out == nullptr || count == nullptr ? SLOT_E_BAD_ARGUMENT : SLOT_E_NOT_SUPPORTED;
}

extern "C" uint32_t HidConnect(uint32_t port, const char* path) {
    return port >= HID_PORT_COUNT || path == nullptr ? SLOT_E_BAD_ARGUMENT : SLOT_E_NOT_SUPPORTED;
}

// There is no device handle to close on this platform, so only the port entry is reset.
extern "C" uint32_t HidDisconnect(uint32_t port) {
    if (port >= HID_PORT_COUNT) {
        return SLOT_E_BAD_ARGUMENT;
    }
    HidPortClear(port);
    return SLOT_OK;
}

#endif
