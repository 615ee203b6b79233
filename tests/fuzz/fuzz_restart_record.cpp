// The crash restart's command line, as a restarted program reads it: the
// input split at NUL bytes into wide arguments (each byte a character).
// Whatever the arguments, the record parses without fault, a switch-less
// line gives the record of no restart, and the cap holds: no record lets a
// crash inside the window restart past the cap, and a restart's record is
// one the program reads back as it was written.
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_target.h"
#include "tools/common/restart_switch.h"

II_FUZZ_TARGET(restart_record) {
    std::vector<std::wstring> args(1, L"tool.exe");
    std::wstring current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<wchar_t>(data[i]));
        }
    }
    args.push_back(current);
    std::vector<wchar_t*> argv;
    for (std::wstring& a : args) {
        argv.push_back(&a[0]);
    }
    const int argc = static_cast<int>(argv.size());
    const RestartRecord record = ParseRestartRecord(argc, argv.data());
    if (!HasRestartSwitch(argc, argv.data()) && record.count != 0) {
        __builtin_trap();
    }
    const uint64_t now = record.first_time + 10;
    RestartRecord next;
    if (NextRestart(record, now, &next)) {
        if (record.count >= kRestartCap && record.first_time <= now && now - record.first_time < kRestartWindowSeconds) {
            __builtin_trap();
        }
        // The restart's parameters read back as the record they carry.
        std::wstring line = RestartParameters(next);
        std::vector<std::wstring> again{L"tool.exe"};
        size_t at = 0;
        while (at <= line.size()) {
            size_t space = line.find(L' ', at);
            again.push_back(line.substr(at, space == std::wstring::npos ? std::wstring::npos : space - at));
            if (space == std::wstring::npos) break;
            at = space + 1;
        }
        std::vector<wchar_t*> av;
        for (std::wstring& a : again) av.push_back(&a[0]);
        const RestartRecord back = ParseRestartRecord(static_cast<int>(av.size()), av.data());
        if (back.count != next.count || back.first_time != next.first_time) {
            __builtin_trap();
        }
    }
    return 0;
}
