/*
 * Reads the trace settings from the current user's registry and installs WriteRecord as the sink.
 * WriteRecord sends each record to the debugger output and, when a file was named, also appends it
 * to that file. The open file handle is module state shared by WriteRecord, RegisterTraceProvider
 * and UnregisterTraceProvider.
 */
#include "plugins/framework/plugin_trace_win.h"

#include <string.h>
#include <windows.h>

#include "plugins/framework/plugin_trace.h"

namespace {

HANDLE g_file = INVALID_HANDLE_VALUE;

void CloseTraceFile() {
    if (g_file != INVALID_HANDLE_VALUE) {
        CloseHandle(g_file);
        g_file = INVALID_HANDLE_VALUE;
    }
}

void WriteRecord(uint32_t, const char* record, size_t length) {
    wchar_t wide[kTraceRecordMax + 3];
    // 0 on a failed conversion: an empty line then.
    int units = MultiByteToWideChar(CP_UTF8, 0, record, static_cast<int>(length), wide, kTraceRecordMax);
    wide[units] = L'\n';
    wide[units + 1] = 0;
    OutputDebugStringW(wide);
    if (g_file != INVALID_HANDLE_VALUE) {
        char line[kTraceRecordMax + 3];
        memcpy(line, record, length);
        line[length] = '\r';
        line[length + 1] = '\n';
        DWORD written = 0;
        WriteFile(g_file, line, static_cast<DWORD>(length + 2), &written, nullptr);
    }
}

}  // namespace

void RegisterTraceProvider() {
    // Unregistering first closes any file left open by an earlier call, so a second call starts
    // from nothing.
    UnregisterTraceProvider();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return;
    }
    DWORD flags = 0;
    DWORD type = 0;
    DWORD size = sizeof flags;
    LONG rc = RegQueryValueExW(key, PLUGIN_TRACE_FLAGS_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(&flags), &size);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || (flags & kTraceAll) == 0) {
        RegCloseKey(key);
        return;
    }
    wchar_t path[MAX_PATH + 1] = {};
    // One unit less than the zeroed buffer, so a string stored without a terminator still ends in
    // zero.
    size = sizeof path - sizeof(wchar_t);
    rc = RegQueryValueExW(key, PLUGIN_TRACE_FILE_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type == REG_SZ && path[0] != 0) {
        g_file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    SetTraceSink(flags, WriteRecord);
}

void UnregisterTraceProvider() {
    SetTraceSink(0, nullptr);
    CloseTraceFile();
}

void RunWithOwnTraceProvider(void (*work)()) {
    // Flags of 0 mean no provider is in place. If the registry enables none either, the unregister
    // after work changes nothing.
    const bool ownTrace = TraceFlags() == 0;
    if (ownTrace) {
        RegisterTraceProvider();
    }
    work();
    if (ownTrace) {
        UnregisterTraceProvider();
    }
}
