// Helpers of the Windows tests that reach the virtual-token server through
// the HID shim.
#ifndef VTOKEN_SHIM_TEST_H
#define VTOKEN_SHIM_TEST_H

#include <windows.h>

#include <string>

#include "tests/vtoken/shim/hid_shim.h"

// True when the run names a server (VTOKEN_ADDR).
inline bool HaveServer() {
    char buf[64];
    return GetEnvironmentVariableA("VTOKEN_ADDR", buf, sizeof buf) > 0;
}

#define NEED_SERVER()                                                   \
    if (!HaveServer()) {                                                \
        GTEST_SKIP() << "VTOKEN_ADDR not set: no virtual token server"; \
    }

// One control command to the server; its answer, or "" when it failed.
inline std::string Ctl(const std::string& line) {
    char out[8192];
    out[0] = 0;
    VtokenShimControl(line.c_str(), out, sizeof out);
    return out;
}

#endif
