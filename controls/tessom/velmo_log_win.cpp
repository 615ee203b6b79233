/*
 * Reads the log settings once into two globals that every WriteLog consults, and writes each line
 * by opening the file in append text mode, writing, and closing it again under one critical
 * section. The lock is created lazily on the first enabled line through a one-time init, so no
 * setup call is needed. LogStart, LogEnd and LogText only pass fixed formats to WriteLog, and
 * LogWide converts wide text for their "%s".
 */
#include "controls/tessom/velmo_log.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>


namespace {

// Stays 0 until a DWORD LogLevel is found. Only its low byte counts, so 0x103 gives 3.
uint8_t g_level = 0;
char g_path[MAX_PATH + 1] = {};
// Lines of the workers and of the caller's thread go in whole.
CRITICAL_SECTION g_fileLock;
INIT_ONCE g_lockOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK InitFileLock(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&g_fileLock);
    return TRUE;
}

}  // namespace

void LoadLogSettings() {
    // The control's own registry view, as a plain open gives it.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmo\\", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    DWORD level = 0;
    DWORD type = 0;
    DWORD size = sizeof(level);
    if (RegQueryValueExA(key, "LogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&level), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(level)) {
        g_level = static_cast<uint8_t>(level & 0xFF);
    }
    char path[MAX_PATH] = {};
    size = sizeof(path);
    if (RegQueryValueExA(key, "LogPath", nullptr, &type, reinterpret_cast<BYTE*>(path), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // A value of the full 260 bytes may come without its terminator.
        memcpy(g_path, path, sizeof(path));
        g_path[size < sizeof(path) ? size : sizeof(path)] = 0;
    }
    RegCloseKey(key);
}

// Level 0 lines and an empty path never write. With LogLevel 1 only kLogCalls lines pass; with 3,
// kLogDetails lines pass too.
bool LogEnabled(uint8_t level) { return level != 0 && level <= g_level && g_path[0] != 0; }

void WriteLog(uint8_t level, const char* format, ...) {
    if (!LogEnabled(level) || format == nullptr) {
        return;
    }
    // Saved before GetLocalTime, fopen and the rest can touch it, and restored at the end, so the
    // error LogEnd reports stays the caller's.
    const DWORD lastError = GetLastError();
    SYSTEMTIME now;
    GetLocalTime(&now);
    char line[2048];
    int used = snprintf(line, sizeof(line), "%.2d/%.2d %.2d:%.2d:%.2d.%03d pid=%d,tid=%d, ", now.wDay, now.wMonth,
                        now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                        static_cast<int>(GetCurrentProcessId()), static_cast<int>(GetCurrentThreadId()));
    // If the prefix fails or overflows, the caller's text starts at the buffer's beginning
    // instead.
    if (used < 0 || used >= static_cast<int>(sizeof(line))) {
        used = 0;
    }
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line + used, sizeof(line) - used, format, args);
    va_end(args);
    // vsnprintf cuts a long text, and this keeps the line terminated in every case.
    line[sizeof(line) - 1] = 0;
    (void)n;
    InitOnceExecuteOnce(&g_lockOnce, InitFileLock, nullptr, nullptr);
    EnterCriticalSection(&g_fileLock);
    // Text mode turns the added "\n" into CR LF. The file is reopened for each line, so no handle
    // is held between calls.
    FILE* file = fopen(g_path, "at");
    if (file != nullptr) {
        fputs(line, file);
        fputs("\n", file);
        fclose(file);
    }
    LeaveCriticalSection(&g_fileLock);
    SetLastError(lastError);
}

void LogStart(const char* name, uint8_t level) { WriteLog(level, "++++++%s : start(hard)", name); }

void LogEnd(const char* name, bool ok, uint8_t level) {
    if (ok) {
        WriteLog(level, "------%s : end (OK)\r\n", name);
    } else {
        WriteLog(level, "------%s : end (err=0x%lX)\r\n", name, static_cast<unsigned long>(GetLastError()));
    }
}

void LogText(const char* text, uint8_t level) { WriteLog(level, "%s", text != nullptr ? text : "(null)"); }

LogWide::LogWide(const wchar_t* text) {
    m_text[0] = 0;
    if (text == nullptr) {
        strcpy(m_text, "(null)");
        return;
    }
    // A cut may fall inside a character: convert a bounded prefix whole.
    const int chars = static_cast<int>(wcsnlen(text, (sizeof(m_text) - 1) / 4));
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, chars, m_text, sizeof(m_text) - 1, nullptr, nullptr);
    m_text[n > 0 ? n : 0] = 0;
}
