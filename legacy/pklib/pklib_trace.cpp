/*
 * Formats each trace line into a 1,024-byte buffer, so longer text is cut, and passes it to the
 * observer when one is set. It then appends the line to the configured file when the level is
 * above 0. The level and file name are guarded by one mutex, but the observer pointer is read
 * without it.
 */
#include "legacy/pklib/pklib_trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

std::mutex g_traceLock;
int32_t g_level = 0;
char g_file[260] = {};
PklibTraceObserver g_observer = nullptr;

}  // namespace

void PklibTraceConfigure(int32_t level, const char* file) {
    std::lock_guard<std::mutex> g(g_traceLock);
    g_level = level;
    g_file[0] = 0;
    if (file != nullptr) {
        snprintf(g_file, sizeof(g_file), "%s", file);
    }
}

void PklibTraceSetObserver(PklibTraceObserver observer) {
    g_observer = observer;
}

void PklibTrace(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    PklibTraceObserver observer = g_observer;
    if (observer != nullptr) {
        observer(text);
    }
    std::lock_guard<std::mutex> g(g_traceLock);
    if (g_level <= 0 || g_file[0] == 0) {
        return;
    }
    FILE* f = fopen(g_file, "a");
    if (f != nullptr) {
        fprintf(f, "%s\n", text);
        fclose(f);
    }
}
