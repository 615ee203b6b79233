// Helpers of the Windows tests that reach the virtual-token server through
// the HID shim.
#ifndef VTOKEN_SHIM_TEST_H
#define VTOKEN_SHIM_TEST_H

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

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

// The serial the server lists for its token id, in lower case as device
// paths carry it; "" when it lists no such token.
inline std::string TokenSerial(int id) {
    std::string serial;
    std::istringstream in(Ctl("list"));
    std::string line;
    while (std::getline(in, line)) {
        int s = 0;
        char ser[32];
        if (sscanf(line.c_str(), "%d %31s", &s, ser) == 2 && s == id) {
            serial = ser;
        }
    }
    std::transform(serial.begin(), serial.end(), serial.begin(), [](unsigned char c) { return std::tolower(c); });
    return serial;
}

// Unplugs every plugged token of the server; their ids, to be plugged
// again after the test.
inline std::vector<int> UnplugAllTokens() {
    std::vector<int> unplugged;
    std::istringstream in(Ctl("list"));
    std::string line;
    while (std::getline(in, line)) {
        int slot = 0;
        char serial[32], ids[32], version[16], state[16];
        if (sscanf(line.c_str(), "%d %31s %31s %15s %15s", &slot, serial, ids, version, state) == 5 &&
            strcmp(state, "plugged") == 0 && !Ctl("unplug " + std::to_string(slot)).empty()) {
            unplugged.push_back(slot);
        }
    }
    return unplugged;
}

#endif
