// What the provider's Windows tests share: their folder, the test
// flavour's file name, and its registration under the provider's name in
// this bitness's registry view; the run's settings, child programs and the
// virtual tokens plugged in.
#ifndef II_TESTS_CSP_CSP_TEST_UTIL_H
#define II_TESTS_CSP_CSP_TEST_UTIL_H

#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "ii/csp/csp_entry.h"
#include "tests/vtoken/shim/shim_test.h"

namespace csptest {

inline std::string BinDir() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

// A setting of the run; empty when unset or too long.
inline std::string Env(const char* name) {
    char buf[1024];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

// Runs a command line and waits for it up to timeoutMs (then ends it);
// its exit code, or -1 when it did not start.
inline int RunCommand(const std::string& line, DWORD timeoutMs) {
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back(0);
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        return -1;
    }
    DWORD code = 0xFFFFFFFFu;
    if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    } else {
        TerminateProcess(pi.hProcess, 99);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

// The tokens the virtual-token server lists: slot and whether it is
// plugged in.
struct ListedToken {
    int slot;
    bool plugged;
};
inline std::vector<ListedToken> ListTokens() {
    std::vector<ListedToken> tokens;
    std::istringstream in(Ctl("list"));
    std::string line;
    while (std::getline(in, line)) {
        int slot = 0;
        char serial[32], ids[32], ver[16], state[16];
        if (sscanf(line.c_str(), "%d %31s %31s %15s %15s", &slot, serial, ids, ver, state) == 5) {
            tokens.push_back({slot, strcmp(state, "plugged") == 0});
        }
    }
    return tokens;
}

// Unplugs every token the virtual-token server has plugged in and adds
// their slots to *unplugged, to be plugged back after.
inline void UnplugTokens(std::vector<int>* unplugged) {
    for (const ListedToken& t : ListTokens()) {
        if (t.plugged) {
            Ctl("unplug " + std::to_string(t.slot));
            unplugged->push_back(t.slot);
        }
    }
}

// The card log's last line, a marker for CommandsSince. Lines carry the
// time in whole seconds, so a line of the same command can repeat the
// marker within its second: the marker is taken a second before the work
// it is to count.
inline std::string LastLogLine() {
    std::string last = Ctl("log 1");
    while (!last.empty() && last.back() == '\n') last.pop_back();
    Sleep(1100);
    return last;
}

// The commands with instruction byte ins (two upper-case hexadecimal
// digits) the card of slot s served after the log's line marker.
inline int CommandsSince(const std::string& marker, int s, const char* ins) {
    std::istringstream in(Ctl("log 80"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    size_t start = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == marker) start = i + 1;
    }
    int n = 0;
    const std::string tag = " slot=" + std::to_string(s) + " ";
    for (size_t i = start; i < lines.size(); ++i) {
        size_t at = lines[i].find(" apdu=");
        if (lines[i].find(tag) != std::string::npos && at != std::string::npos &&
            lines[i].compare(at + 9, 3, std::string(ins) + " ") == 0) {
            ++n;
        }
    }
    return n;
}

#ifdef _WIN64
constexpr char kShimName[] = "Vantrel_64_shim.dll";
constexpr REGSAM kView = KEY_WOW64_64KEY;
#else
constexpr char kShimName[] = "Vantrel_shim.dll";
constexpr REGSAM kView = KEY_WOW64_32KEY;
#endif

// Registers the test flavour under the provider's name: image path,
// provider type 1, no signature file.
inline bool RegisterProvider() {
    const char key_path[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" VANTREL_PROV_NAME;
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_SET_VALUE | kView, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    std::string image = BinDir() + kShimName;
    DWORD type = PROV_RSA_FULL, sig_in_file = 0;
    bool ok = RegSetValueExA(key, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                             static_cast<DWORD>(image.size() + 1)) == ERROR_SUCCESS &&
              RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type) ==
                  ERROR_SUCCESS &&
              RegSetValueExA(key, "SigInFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&sig_in_file),
                             sizeof sig_in_file) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

}  // namespace csptest

#endif
