// dvtokenctl: test control of the stand-in token over the device store in
// DVSIM_STORE (or --store DIR). Never used by the module.
//
//   dvtokenctl [--store DIR] COMMAND [--silent]
//     create                         make the store
//     init N TEMPLATE [SERIAL]       lay out token N (see dv_control.h) and plug it
//     plug N | unplug N              change the topology, then tell the monitors
//     exchange N [SERIAL]            a new token in port N, then tell the monitors
//     storm N COUNT                  COUNT times unplug and plug N, telling the
//                                    monitors each time (ends plugged)
//     tries N APP user|so COUNT      set a PIN's tries left
//     wrongpin N status|160          how a wrong PIN is answered
//     capacity N BYTES               set the file space
//     capability N WORD              set the capability word (the vendor cipher bits)
//     label N LABEL issued|changed   the PKCS header's label, and whether the user PIN
//                                    is still the issued one
//     fail N K CODE|pull             fault at the K-th mutating call from now (K 0 clears)
//     count N ORDINAL                print a call counter (N 10: calls without a device)
//     reset-counts N
//     dump N
//     pool BITS COUNT                pre-generate key pairs for ordinal 47
//
// Under Windows, plug, unplug and exchange send WM_DEVICECHANGE to every
// top-level window of class "DV_MONITORWNDCLASS_QEV_*" and return after
// each has handled it (or after a few seconds); --silent skips that.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/dvtoken/dv_control.h"
#include "tests/dvtoken/dv_image.h"
#include "tests/dvtoken/dv_store.h"

#if defined(_WIN32)
#include <windows.h>
#include <dbt.h>

namespace {

const GUID kHidClass = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

BOOL CALLBACK CollectMonitor(HWND hwnd, LPARAM param) {
    char cls[128];
    int n = GetClassNameA(hwnd, cls, sizeof(cls));
    static const char kPrefix[] = "DV_MONITORWNDCLASS_QEV_";
    if (n > 0 && strncmp(cls, kPrefix, sizeof(kPrefix) - 1) == 0) {
        reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
    }
    return TRUE;
}

void Deliver(uint32_t n, bool arrival) {
    char path[160];
    snprintf(path, sizeof(path), "\\\\?\\hid#vid_%04x&pid_%04x#sim%u#{4d1e55b2-f16f-11cf-88cb-001111000030}",
             kTokenUsbVendorId, kTokenUsbProductId, n);
    std::vector<uint8_t> buf(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + strlen(path) + 1, 0);
    auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(buf.data());
    b->dbcc_size = static_cast<DWORD>(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + strlen(path) + 1);
    b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    b->dbcc_classguid = kHidClass;
    memcpy(b->dbcc_name, path, strlen(path) + 1);
    std::vector<HWND> windows;
    EnumWindows(CollectMonitor, reinterpret_cast<LPARAM>(&windows));
    for (HWND w : windows) {
        DWORD_PTR result = 0;
        SendMessageTimeoutA(w, WM_DEVICECHANGE, arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                            reinterpret_cast<LPARAM>(b), SMTO_ABORTIFHUNG, 5000, &result);
    }
}

}  // namespace
#else
static void Deliver(uint32_t, bool) {}
#endif

static int Usage() {
    fprintf(stderr, "usage: dvtokenctl [--store DIR] COMMAND ... [--silent] (see the source)\n");
    return 2;
}

int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::string dir = dvsim::StoreDir();
    bool silent = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--store" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--silent") {
            silent = true;
        } else {
            args.push_back(a);
        }
    }
    if (args.empty() || dir.empty()) {
        return Usage();
    }
    const std::string& cmd = args[0];
    auto num = [&](size_t i) { return i < args.size() ? static_cast<uint32_t>(strtoul(args[i].c_str(), nullptr, 0)) : 0u; };
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
    bool ok = false;
    if (cmd == "create") {
        ok = dvsim::CreateStore(dir);
    } else if (cmd == "init" && args.size() >= 3) {
        ok = dvsim::CreateStore(dir) && dvsim::InitToken(dir, num(1), args[2], arg(3));
    } else if (cmd == "plug" && args.size() == 2) {
        ok = dvsim::Plug(dir, num(1));
        if (ok && !silent) {
            Deliver(num(1), true);
        }
    } else if (cmd == "unplug" && args.size() == 2) {
        ok = dvsim::Unplug(dir, num(1));
        if (ok && !silent) {
            Deliver(num(1), false);
        }
    } else if (cmd == "exchange" && args.size() >= 2) {
        ok = dvsim::Exchange(dir, num(1), arg(2));
        if (ok && !silent) {
            Deliver(num(1), false);
            Deliver(num(1), true);
        }
    } else if (cmd == "storm" && args.size() == 3) {
        ok = true;
        for (uint32_t i = 0; ok && i < num(2); ++i) {
            ok = dvsim::Unplug(dir, num(1));
            if (ok && !silent) {
                Deliver(num(1), false);
            }
            ok = ok && dvsim::Plug(dir, num(1));
            if (ok && !silent) {
                Deliver(num(1), true);
            }
        }
    } else if (cmd == "tries" && args.size() == 5) {
        ok = dvsim::SetTries(dir, num(1), args[2], args[3] == "so" ? kTokenPinSo : kTokenPinUser,
                             static_cast<uint8_t>(num(4)));
    } else if (cmd == "wrongpin" && args.size() == 3 && (args[2] == "status" || args[2] == "160")) {
        ok = dvsim::SetWrongPinAnswer(dir, num(1), args[2] == "160");
    } else if (cmd == "capacity" && args.size() == 3) {
        ok = dvsim::SetCapacity(dir, num(1), num(2));
    } else if (cmd == "label" && args.size() == 4 && (args[3] == "issued" || args[3] == "changed")) {
        ok = dvsim::SetHeaderLabel(dir, num(1), args[2], args[3] == "issued");
    } else if (cmd == "capability" && args.size() == 3) {
        ok = dvsim::SetCapability(dir, num(1), num(2));
    } else if (cmd == "fail" && args.size() == 4) {
        ok = dvsim::SetFault(dir, num(1), num(2), args[3] == "pull", num(3));
    } else if (cmd == "count" && args.size() == 3) {
        printf("%u\n", dvsim::CallCount(dir, num(1), num(2)));
        ok = true;
    } else if (cmd == "reset-counts" && args.size() == 2) {
        ok = dvsim::ResetCallCounts(dir, num(1));
    } else if (cmd == "dump" && args.size() == 2) {
        printf("%s", dvsim::Dump(dir, num(1)).c_str());
        ok = true;
    } else if (cmd == "pool" && args.size() == 3) {
        ok = dvsim::FillKeyPool(dir, num(1), num(2));
    } else {
        return Usage();
    }
    if (!ok) {
        fprintf(stderr, "dvtokenctl: %s failed\n", cmd.c_str());
        return 1;
    }
    return 0;
}
