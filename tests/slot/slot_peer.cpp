// Second process of the Windows transport tests. Usage:
//   slot_peer run <serial> <count>  secure commands on the token, each under
//                                   the device lock; exit 0 when all passed
//   slot_peer hold                  takes the device lock and exits holding it
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libs/config/builtin_keys.h"
#include "ii/slot/card/card_apdu.h"
#include "ii/slot/device/dev_lock.h"
#include "ii/slot/device/hid_platform.h"
#include "ii/slot/device/hid_transport.h"
#include "ii/slot/device/secure_channel.h"
#include "ii/slot/device/slot_device.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/shim/hid_shim.h"

int main(int argc, char** argv) {
    HidPlatformInstall(VtokenShimPlatform());
    BuiltinKeyOverride(kBuiltinMakerPublicKey, vtoken::kTestMakerPublicKey, 64);
    if (OpenDevShareMutex() != 0) {
        return 10;
    }
    if (argc >= 2 && strcmp(argv[1], "hold") == 0) {
        // Ends without releasing: the next waiter gets WAIT_ABANDONED.
        return qntDevLock() == 0 ? 0 : 11;
    }
    if (argc < 4 || strcmp(argv[1], "run") != 0) {
        return 12;
    }
    char serial[32];
    snprintf(serial, sizeof serial, "%s", argv[2]);
    for (char* c = serial; *c != 0; ++c) {
        *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    }
    int count = atoi(argv[3]);
    HidEnumPort ports[HID_PORT_COUNT];
    if (HidEnum(ports) != 0) {
        return 13;
    }
    for (uint32_t p = 0; p < HID_PORT_COUNT; ++p) {
        if (ports[p].state != '1' || strstr(ports[p].path, serial) == nullptr) {
            continue;
        }
        // Connecting talks to the card (it reads the version), so it runs
        // under the device lock like every other exchange.
        if (qntDevLock() != 0) {
            return 15;
        }
        uint32_t connected = HidConnect(p, ports[p].path);
        qntDevUnlock();
        if (connected != 0) {
            return 14;
        }
        DeviceRecord* r = SlotRecord(p + 1);
        GetTransportOps(1, &r->ops);
        for (int i = 0; i < count; ++i) {
            if (qntDevLock() != 0) {
                return 15;
            }
            uint8_t changed = 0;
            uint32_t rc = CosGetPinChangeState(p + 1, 1, &changed);
            qntDevUnlock();
            if (rc != 0) {
                fprintf(stderr, "peer: 0x%08x\n", rc);
                return 16;
            }
        }
        return 0;
    }
    return 17;
}
