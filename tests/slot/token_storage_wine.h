// Shared by the Windows storage test and its second process: the test
// tokens' contents, and connecting a token of the server through the HID
// shim with the slot layer's SlotConnect.
#ifndef TESTS_SLOT_TOKEN_STORAGE_WINE_H
#define TESTS_SLOT_TOKEN_STORAGE_WINE_H

#include <windows.h>

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "ii/slot/device/dev_lock.h"
#include "ii/slot/device/hid_transport.h"
#include "ii/slot/device/slot_device.h"

namespace storage_test {

constexpr uint16_t kPublicFile = 0x0501;
constexpr uint32_t kPublicSize = 300;
constexpr uint16_t kSecretFile = 0x0502;
constexpr uint32_t kSecretSize = 90;
constexpr uint32_t kCertEntry = 1;
constexpr uint32_t kCertSize = 700;
constexpr int32_t kDataObject = 2;
constexpr uint32_t kDataSize = 120;
constexpr const char* kLabel = "WineToken";
constexpr const char* kPin = "12345678";

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed ^ (i * 29 + (i >> 3)));
    }
    return b;
}

// Finds the port of serial, connects it and runs SlotConnect under the
// device lock. Returns the slot (port + 1) or 0; *rc gets SlotConnect's
// result.
inline uint32_t ConnectSlot(const std::string& serial_any_case, uint32_t* rc) {
    std::string serial = serial_any_case;
    for (char& c : serial) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    *rc = 0xFFFFFFFFu;
    HidEnumPort ports[HID_PORT_COUNT];
    if (HidEnum(ports) != 0) {
        return 0;
    }
    for (uint32_t p = 0; p < HID_PORT_COUNT; ++p) {
        if (ports[p].state != '1' || std::string(ports[p].path).find(serial) == std::string::npos) {
            continue;
        }
        if (qntDevLock() != 0) {
            return 0;
        }
        DeviceRecord* r = SlotRecord(p + 1);
        if (r->ops != nullptr) {
            SlotDisconnect(p + 1);  // closes this process's image too
        }
        HidDisconnect(p);
        uint32_t connected = HidConnect(p, ports[p].path);
        if (connected == 0) {
            memset(r, 0, sizeof *r);
            GetTransportOps(1, &r->ops);
            r->info.state = SLOT_STATE_PRESENT;
            memcpy(r->path, ports[p].path, strlen(ports[p].path) + 1);
            r->transport_open = 1;
            *rc = SlotConnect(p + 1, 0);
        } else {
            *rc = connected;
        }
        qntDevUnlock();
        return connected == 0 ? p + 1 : 0;
    }
    return 0;
}

}  // namespace storage_test

#endif
