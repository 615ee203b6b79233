#include "tools/common/restart_switch.h"

#include <wchar.h>

namespace {

// The index of the first argument after the program name that holds
// "/Restart", or 0 when none does.
int SwitchIndex(int argc, wchar_t** argv) {
    if (argv == nullptr) {
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && wcsstr(argv[i], L"/Restart") != nullptr) {
            return i;
        }
    }
    return 0;
}

// A decimal number of digits only, at most max; false otherwise.
bool ParseNumber(const wchar_t* text, uint64_t max, uint64_t* value) {
    if (text == nullptr || *text == L'\0') {
        return false;
    }
    uint64_t v = 0;
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        if (*p < L'0' || *p > L'9') {
            return false;
        }
        uint64_t digit = static_cast<uint64_t>(*p - L'0');
        if (v > (max - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

}  // namespace

bool HasRestartSwitch(int argc, wchar_t** argv) { return SwitchIndex(argc, argv) != 0; }

RestartRecord ParseRestartRecord(int argc, wchar_t** argv) {
    RestartRecord record;
    int at = SwitchIndex(argc, argv);
    if (at == 0 || at + 2 >= argc) {
        return record;
    }
    uint64_t count = 0, first = 0;
    if (!ParseNumber(argv[at + 1], 0xFFFFFFFFu, &count) || !ParseNumber(argv[at + 2], UINT64_MAX, &first)) {
        return record;
    }
    record.count = static_cast<uint32_t>(count);
    record.first_time = first;
    return record;
}

bool NextRestart(const RestartRecord& current, uint64_t now, RestartRecord* next) {
    if (next == nullptr) {
        return false;
    }
    // A clock set back puts now before the first restart: that still
    // counts as inside the window, so that no clock change lifts the cap.
    bool fresh = current.count == 0 || (now >= current.first_time && now - current.first_time >= kRestartWindowSeconds);
    if (fresh) {
        next->count = 1;
        next->first_time = now;
        return true;
    }
    if (current.count >= kRestartCap) {
        return false;
    }
    next->count = current.count + 1;
    next->first_time = current.first_time;
    return true;
}

std::wstring RestartParameters(const RestartRecord& record) {
    return L"/Restart " + std::to_wstring(record.count) + L" " + std::to_wstring(record.first_time);
}
