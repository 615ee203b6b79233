// Both secure channels end to end from a Windows process: the OpenSSL host
// half drives HidD_SetFeature / HidD_GetFeature of the shim, the server's
// card answers. Needs a running vtokend (VTOKEN_ADDR).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/config/device_ids.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/core/card.h"
#include "tests/vtoken/host_half.h"
#include "tests/vtoken/shim/hid_shim.h"
#include "tests/vtoken/shim/shim_test.h"

namespace vtoken {
namespace {

// Opens the device whose path carries the serial's instance.
HANDLE OpenBySerial(const HidPlatform* p, const std::string& serial_lower) {
    // Gets the HID class GUID and walks the present interfaces of that class. The loop stops at
    // the first path that matches and opens, or when enumeration reports no more interfaces.
    GUID g;
    p->HidD_GetHidGuid(&g);
    HDEVINFO set = p->SetupDiGetClassDevsA(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    HANDLE h = INVALID_HANDLE_VALUE;
    for (DWORD i = 0; h == INVALID_HANDLE_VALUE; ++i) {
        SP_DEVICE_INTERFACE_DATA d = {};
        d.cbSize = sizeof d;
        if (!p->SetupDiEnumDeviceInterfaces(set, nullptr, &g, i, &d)) {
            break;
        }
        DWORD need = 0;
        // The first detail call has no buffer and only reports the size needed in need. The second
        // call fills a buffer of that size, but cbSize must still be the fixed struct size rather
        // than need.
        p->SetupDiGetDeviceInterfaceDetailA(set, &d, nullptr, 0, &need, nullptr);
        std::vector<char> buf(need);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buf.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        // Matching is a plain substring search on the device path, so the serial must be given in
        // the case the path uses; the test passes it in lower case.
        if (p->SetupDiGetDeviceInterfaceDetailA(set, &d, detail, need, nullptr, nullptr) &&
            std::string(detail->DevicePath).find(serial_lower) != std::string::npos) {
            h = p->CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        }
    }
    // The result is INVALID_HANDLE_VALUE when no path matched or CreateFileA failed on the match.
    p->SetupDiDestroyDeviceInfoList(set);
    return h;
}

TEST(VtokenShimChannel, BothChannelsThroughTheShim) {
    NEED_SERVER();
    const HidPlatform* p = VtokenShimPlatform();
    for (const char* profile : {"A", "C"}) {
        // Ctl answers either with the new slot number or with text that starts with "error". rfind
        // at position 0 tests only for that prefix.
        std::string slot = Ctl(std::string("add ") + profile);
        ASSERT_EQ(slot.rfind("error", 0), std::string::npos) << slot;
        char serial[16];
        // Device serials count from one while slots count from zero, so slot "0" gives
        // "vt00000001".
        std::snprintf(serial, sizeof serial, "vt%08d", std::atoi(slot.c_str()) + 1);
        HANDLE h = OpenBySerial(p, serial);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << serial;
        FeatureIo io;
        // Adapts the shim's feature calls to the FeatureIo shape, which returns 0 on success and
        // the Win32 error code otherwise.
        io.set = [p, h](const uint8_t* f, size_t n) -> uint32_t {
            return p->HidD_SetFeature(h, const_cast<uint8_t*>(f), static_cast<ULONG>(n)) ? 0 : GetLastError();
        };
        io.get = [p, h](uint8_t* b, size_t cap, size_t* n) -> uint32_t {
            if (!p->HidD_GetFeature(h, b, static_cast<ULONG>(cap))) {
                return GetLastError();
            }
            *n = FrameLength(b[0]);
            return 0;
        };
        HostHalf host(io);
        ASSERT_EQ(host.Connect(), 0u);
        // The loop runs profile A and profile C; the card-side channel tests use A for the RSA
        // channel and C for the SM2 channel, so between them both negotiations run over real HID.
        EXPECT_EQ(host.version(), std::string(profile) == "A" ? kVersionA : kVersionC);
        EXPECT_EQ(host.VerifyPin(1, kFactoryPin), 0x9000);
        Bytes data;
        uint16_t sw = 0;
        // A wrapped read of the PIN-1 state object, which the card accepts only under secure
        // messaging. The expected reply matches the one in the card-side channel tests.
        ASSERT_EQ(host.Send({0x80, 0x33, 0x00, 0x00, 0x07, 0xB9, 0x05, 0x01, 0, 0, 0, 0}, true, &data, &sw), 0u);
        EXPECT_EQ(sw, 0x9000);
        EXPECT_EQ(data, (Bytes{0xB9, 0x05, 0x01, 0x00, 0x00, 0x66, 0x00}));
        EXPECT_TRUE(p->CloseHandle(h));
        // Unplugging frees the slot, so the next profile gets a fresh device and serial.
        EXPECT_EQ(Ctl("unplug " + slot), "ok");
    }
}

}  // namespace
}  // namespace vtoken
