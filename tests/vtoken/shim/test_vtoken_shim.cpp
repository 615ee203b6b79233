// The virtual token seen from Windows through the HID shim: enumeration as
// the transport does it, a raw feature-frame exchange, and WM_DEVICECHANGE
// on arrival and removal. Needs a running vtokend whose address is in
// VTOKEN_ADDR (the test runner starts one).
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libs/config/device_ids.h"
#include "tests/vtoken/shim/hid_shim.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

// Enumerates the way the Windows transport does. The first detail call only asks the size and must
// fail with ERROR_INSUFFICIENT_BUFFER; the second fills a buffer of that size. The loop ends at
// the first failing index, which must report ERROR_NO_MORE_ITEMS.
std::vector<std::string> Enumerate(const HidPlatform* p) {
    GUID g;
    p->HidD_GetHidGuid(&g);
    HDEVINFO set = p->SetupDiGetClassDevsA(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    std::vector<std::string> paths;
    // Guards a table that can return INVALID_HANDLE_VALUE; the shim itself always returns a list.
    if (set == INVALID_HANDLE_VALUE) {
        return paths;
    }
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA d = {};
        d.cbSize = sizeof d;
        if (!p->SetupDiEnumDeviceInterfaces(set, nullptr, &g, i, &d)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        DWORD need = 0;
        EXPECT_FALSE(p->SetupDiGetDeviceInterfaceDetailA(set, &d, nullptr, 0, &need, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<char> buf(need);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buf.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        EXPECT_TRUE(p->SetupDiGetDeviceInterfaceDetailA(set, &d, detail, need, nullptr, nullptr));
        paths.push_back(detail->DevicePath);
    }
    p->SetupDiDestroyDeviceInfoList(set);
    return paths;
}

TEST(VtokenShim, DetailChecksTheFixedSizeAsWindowsDoes) {
    NEED_SERVER();
    const HidPlatform* p = VtokenShimPlatform();
    GUID g;
    p->HidD_GetHidGuid(&g);
    const GUID hid = {II_HID_GUID_DATA1, II_HID_GUID_DATA2, II_HID_GUID_DATA3, II_HID_GUID_DATA4};
    EXPECT_TRUE(IsEqualGUID(g, hid));
    // The structure's fixed size differs by pointer width: 8 bytes on 64-bit, 5 on 32-bit.
    EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), sizeof(void*) == 8 ? 8u : 5u);
    HDEVINFO set = p->SetupDiGetClassDevsA(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA d = {};
    d.cbSize = sizeof d;
    ASSERT_TRUE(p->SetupDiEnumDeviceInterfaces(set, nullptr, &g, 0, &d));
    char buf[512];
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buf);
    // One byte more than the fixed size must be rejected, even though the buffer is large enough.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) + 1;
    EXPECT_FALSE(p->SetupDiGetDeviceInterfaceDetailA(set, &d, detail, sizeof buf, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    p->SetupDiDestroyDeviceInfoList(set);
}

TEST(VtokenShim, EnumeratesAndExchangesARawFrame) {
    NEED_SERVER();
    const HidPlatform* p = VtokenShimPlatform();
    std::vector<std::string> paths = Enumerate(p);
    ASSERT_FALSE(paths.empty());
    char vid[8], pid1[8], pid2[8];
    std::snprintf(vid, sizeof vid, "%04x", II_HID_VENDOR_ID);
    std::snprintf(pid1, sizeof pid1, "%04x", II_HID_PRODUCT_ID_1);
    std::snprintf(pid2, sizeof pid2, "%04x", II_HID_PRODUCT_ID_2);
    std::string token;
    bool decoy = false;
    for (const std::string& path : paths) {
        // In the path layout, "\\?\hid#vid_" is 12 characters, so the vid's four hex digits start
        // at 12 and, after "&pid_", the pid starts at 21.
        ASSERT_GT(path.size(), 25u);
        EXPECT_EQ(path.compare(0, 12, "\\\\?\\hid#vid_"), 0) << path;
        if (path.compare(12, 4, vid) == 0) {
            std::string pid = path.substr(21, 4);
            EXPECT_TRUE(pid == pid1 || pid == pid2) << path;
            if (token.empty()) {
                token = path;
            }
        } else {
            // Any path with another vendor id counts as a decoy device, and the server must list
            // at least one.
            decoy = true;
        }
    }
    EXPECT_TRUE(decoy);
    ASSERT_FALSE(token.empty());
    HANDLE h = p->CreateFileA(token.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HIDD_ATTRIBUTES a = {};
    a.Size = sizeof a;
    ASSERT_TRUE(p->HidD_GetAttributes(h, &a));
    EXPECT_EQ(a.VendorID, II_HID_VENDOR_ID);
    // Card version: 80 33 00 00 04 BD 02 00 01 in a type-4 frame (id 2).
    unsigned char frame[16] = {2, 4, 4, 0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x00, 0x01};
    // The feature frame goes out first; its answer is then polled with GetFeature.
    ASSERT_TRUE(p->HidD_SetFeature(h, frame, sizeof frame));
    std::vector<unsigned char> reply(4112);
    bool got = false;
    // Up to 500 tries, 10 ms apart. ERROR_SEM_TIMEOUT means no reply yet, and a reply with a
    // nonzero id but a zero byte 2 also counts as not ready.
    for (int i = 0; i < 500 && !got; ++i) {
        std::fill(reply.begin(), reply.end(), 0);
        reply[0] = II_HID_REPLY_REPORT_ID;
        if (p->HidD_GetFeature(h, reply.data(), II_HID_REPLY_BUFFER)) {
            got = !(reply[0] != 0 && reply[2] == 0);
        } else {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
            Sleep(10);
        }
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(reply[0], 2);
    EXPECT_EQ(reply[2], 4);
    EXPECT_EQ(reply[3], 0xBD);
    // Bytes 5 and 6, read as a big-endian value, must equal the version from HidD_GetAttributes.
    EXPECT_EQ(reply[5] << 8 | reply[6], a.VersionNumber);
    EXPECT_EQ(reply[7], 0x90);
    // A frame whose length does not follow from its report id.
    EXPECT_FALSE(p->HidD_SetFeature(h, frame, 15));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(p->CloseHandle(h));
    // An unknown HID path.
    std::string other = token;
    // Changes the character at index 30, past the fixed vid and pid part, so the path matches no
    // listed device and is absent from the fresh list too.
    other[30] = other[30] == 'z' ? 'y' : 'z';
    EXPECT_EQ(p->CreateFileA(other.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The requests the server has served ("stats"; controls not counted).
unsigned long long ServedRequests() {
    unsigned long long n = 0;
    // Expects the answer to start "requests " followed by the count.
    EXPECT_EQ(std::sscanf(Ctl("stats").c_str(), "requests %llu", &n), 1);
    return n;
}

TEST(VtokenShim, AListedPathOpensInOneRequestWhileItsDeviceIsThere) {
    NEED_SERVER();
    const HidPlatform* p = VtokenShimPlatform();
    // The answer to "add C" begins with the new slot number, which atoi reads below.
    std::string slot = Ctl("add C");
    ASSERT_EQ(slot.rfind("error", 0), std::string::npos) << slot;
    const std::string serial = TokenSerial(std::atoi(slot.c_str()));
    ASSERT_FALSE(serial.empty());
    std::string path;
    // Enumerate refreshes the shim's cached list, so the open below finds the path there.
    for (const std::string& listed : Enumerate(p)) {
        if (listed.find(serial) != std::string::npos) {
            path = listed;
        }
    }
    ASSERT_FALSE(path.empty()) << serial;
    auto open = [&] {
        return p->CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    };
    // Windows opens a device path without a word to the device: no new
    // list before the open.
    unsigned long long before = ServedRequests();
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Exactly one request: the open itself, with no new list before it.
    EXPECT_EQ(ServedRequests() - before, 1u);
    EXPECT_TRUE(p->CloseHandle(h));
    // Unplugged, its path opens no more; plugged again, it does.
    EXPECT_EQ(Ctl("unplug " + slot), "ok");
    // The cached open reports the slot empty, so the shim lists again, finds the path absent and
    // reports ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Ctl("plug " + slot), "ok");
    h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(p->CloseHandle(h));
    EXPECT_EQ(Ctl("unplug " + slot), "ok");
}

// Filled by Proc on the test thread while Pump dispatches messages.
std::vector<std::pair<WPARAM, std::wstring>> g_events;

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_DEVICECHANGE && (w == DBT_DEVICEARRIVAL || w == DBT_DEVICEREMOVECOMPLETE)) {
        auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(l);
        if (b != nullptr && b->dbcc_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            g_events.emplace_back(w, b->dbcc_name);
        }
        return TRUE;
    }
    return DefWindowProcW(hwnd, msg, w, l);
}

// Dispatches queued messages, including the shim's WM_TIMER, and waits up to 20 ms per round for
// more, for at most 500 rounds, until want events have arrived.
void Pump(size_t want) {
    for (int i = 0; i < 500 && g_events.size() < want; ++i) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&m);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

TEST(VtokenShim, ArrivalAndRemovalReachTheWindow) {
    NEED_SERVER();
    const HidPlatform* p = VtokenShimPlatform();
    WNDCLASSW wc = {};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VtokenShimTestWindow";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowW(wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance,
                              nullptr);
    ASSERT_NE(hwnd, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    p->HidD_GetHidGuid(&filter.dbcc_classguid);
    // Registered on the test thread, so the shim's poll timer runs there and events arrive only
    // while Pump runs.
    HDEVNOTIFY n = p->RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(n, nullptr);
    Sleep(200);  // the shim's event thread takes its starting point
    std::string slot = Ctl("add C");
    ASSERT_EQ(slot.rfind("error", 0), std::string::npos) << slot;
    Pump(1);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].first, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    std::wstring path = g_events[0].second;
    EXPECT_EQ(path.compare(0, 12, L"\\\\?\\hid#vid_"), 0);
    // Counted while the new token is plugged; after the unplug, one fewer path must be listed.
    size_t count = Enumerate(p).size();
    EXPECT_EQ(Ctl("unplug " + slot), "ok");
    Pump(2);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[1].first, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(g_events[1].second, path);
    EXPECT_EQ(Enumerate(p).size(), count - 1);
    // Unregistered on the registering thread, so the shim also kills its timer.
    EXPECT_TRUE(p->UnregisterDeviceNotification(n));
    DestroyWindow(hwnd);
}

// What a thread's requests to the server cost it is counted for that thread
// alone: the signature benchmark subtracts it from its own signatures.
DWORD WINAPI OneListRequest(LPVOID out) {
    // Runs on a new thread, whose counts are kept apart from the test thread's.
    auto* seen = static_cast<unsigned long long*>(out);
    unsigned long long before = 0, after = 0;
    VtokenShimThreadExchanges(&before, nullptr);
    Ctl("list");
    VtokenShimThreadExchanges(&after, nullptr);
    *seen = after - before;  // a reused thread id may bring counts of its own
    return 0;
}

TEST(VtokenShim, RequestsAreCountedForTheCallingThreadOnly) {
    NEED_SERVER();
    unsigned long long before = 0, after = 0, other = 0;
    double ms_before = -1.0, ms_after = -1.0;
    VtokenShimThreadExchanges(&before, &ms_before);
    ASSERT_FALSE(Enumerate(VtokenShimPlatform()).empty());
    VtokenShimThreadExchanges(&after, &ms_after);
    // Enumerate costs one request, the list taken by SetupDiGetClassDevsA; the enumeration and
    // detail calls are answered from that list.
    EXPECT_EQ(after, before + 1);  // one list for the enumeration
    EXPECT_GT(ms_after, ms_before);

    HANDLE t = CreateThread(nullptr, 0, OneListRequest, &other, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(t);
    // The control request made on the other thread is counted there, once.
    EXPECT_EQ(other, 1u);
    unsigned long long again = 0;
    VtokenShimThreadExchanges(&again, nullptr);
    // The other thread's request leaves this thread's count unchanged.
    EXPECT_EQ(again, after);
}

// Has no NEED_SERVER, so it runs without a server.
TEST(VtokenShim, SystemBindingLoads) {
    // The shipped binding resolves every function from the system libraries.
    const HidPlatform* sys = HidPlatformSystem();
    ASSERT_NE(sys, nullptr);
    EXPECT_NE(sys->HidD_SetFeature, nullptr);
    EXPECT_EQ(HidPlatformActive(), sys);
}

}  // namespace
