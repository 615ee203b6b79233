// The "/Restart" switch of the tools' crash restart, and its cap: a
// program that crashed starts itself again with "/Restart <count>
// <first>", count being the restarts so far and first the time (seconds
// since 1970) of the first of them. Within 5 minutes of the first restart
// at most 3 restarts are made; past the cap a crash ends the program. A
// restart more than 5 minutes after the first starts a new count.
#pragma once

#include <stdint.h>

#include <string>

enum : uint32_t { kRestartCap = 3, kRestartWindowSeconds = 300 };

struct RestartRecord {
    uint32_t count = 0;       // restarts made so far
    uint64_t first_time = 0;  // when the first of them was made
};

// TRUE when an argument after the program name contains "/Restart"
// (anywhere in it); FALSE without arguments.
bool HasRestartSwitch(int argc, wchar_t** argv);

// The record that follows the "/Restart" argument; a missing or malformed
// count or time gives the record of no restart (count 0). Arguments after
// the program name only.
RestartRecord ParseRestartRecord(int argc, wchar_t** argv);

// Whether a crash at `now` may restart the program, given the record it
// was started with; when it may, next is the record to pass on.
bool NextRestart(const RestartRecord& current, uint64_t now, RestartRecord* next);

// The parameters of a restart: L"/Restart <count> <first>".
std::wstring RestartParameters(const RestartRecord& record);

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

// This process's command line read once: whether it has the switch, and
// the record that follows it.
inline RestartRecord ProcessRestartRecord(bool* restart) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    *restart = HasRestartSwitch(argc, argv);
    RestartRecord record = ParseRestartRecord(argc, argv);
    if (argv != nullptr) {
        LocalFree(argv);
    }
    return record;
}
#endif
