/*
 * Formats trace records and hands them to a single installed sink. SetTraceSink keeps the sink and
 * its flags in module globals. Each public entry checks TraceOn first, so nothing is formatted for
 * a disabled flag. Records then pass through Emit, which formats into a stack buffer, cuts the
 * text to kTraceRecordMax and calls the sink while LastErrorKeeper preserves the thread's last
 * error.
 */
#include "plugins/framework/plugin_trace.h"

#include <stdarg.h>
#include <stdio.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#endif

namespace {

uint32_t g_flags = 0;
TraceSink g_sink = nullptr;

// Formatting and the sink may touch the thread's last error (a file write,
// a conversion); the code being traced must not see that. Every record
// passes through Emit, which keeps it.
class LastErrorKeeper {
public:
#ifdef _WIN32
    LastErrorKeeper() : m_saved(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(m_saved); }

private:
    DWORD m_saved;
#else
    LastErrorKeeper() : m_saved(errno) {}
    ~LastErrorKeeper() { errno = m_saved; }

private:
    int m_saved;
#endif
};

void Emit(uint32_t flag, const char* format, va_list args) {
    // Constructed first, so its destructor restores the saved error only after the formatting and
    // the sink have run.
    LastErrorKeeper keep;
    char record[kTraceRecordMax + 1];
    int n = vsnprintf(record, sizeof record, format, args);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the untruncated length: a 600-character record gives n = 600, and length
    // is cut to 511, which is what the buffer holds.
    size_t length = static_cast<size_t>(n) < sizeof record ? static_cast<size_t>(n) : size_t{kTraceRecordMax};
    g_sink(flag, record, length);
}

// Calls Emit without checking the flag, because every caller has already checked TraceOn.
void EmitFormatted(uint32_t flag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void EmitFormatted(uint32_t flag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Emit(flag, format, args);
    va_end(args);
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void SetTraceSink(uint32_t flags, TraceSink sink) {
    g_sink = sink;
    // A null sink forces the flags to 0, so TraceOn stays false and Emit never calls a null
    // g_sink; bits outside kTraceAll are dropped.
    g_flags = sink != nullptr ? (flags & kTraceAll) : 0;
}

uint32_t TraceFlags() { return g_flags; }

void TraceText(uint32_t flag, const char* format, ...) {
    if (!TraceOn(flag)) {
        return;
    }
    va_list args;
    va_start(args, format);
    Emit(flag, format, args);
    va_end(args);
}

void TraceResult(const char* step, HRESULT result) {
    // Negative HRESULTs are failures, so they are traced under kTraceError.
    uint32_t flag = result < 0 ? kTraceError : kTraceInfo;
    if (!TraceOn(flag)) {
        return;
    }
    EmitFormatted(flag, "%s: 0x%08x", OrEmpty(step), static_cast<unsigned>(result));
}

void TraceFailure(const char* source, int line, const char* function, const char* step,
                  const char* condition, HRESULT result) {
    if (!TraceOn(kTraceFailure)) {
        return;
    }
    char record[kTraceRecordMax + 1];
    snprintf(record, sizeof record, "[%s(%d):] %s - %s [Reason:%s]", OrEmpty(source), line,
             OrEmpty(function), OrEmpty(step), OrEmpty(condition));
    EmitFormatted(kTraceFailure, "%s: 0x%08x", record, static_cast<unsigned>(result));
}

void TraceStep(const char* function, const char* step) {
    if (!TraceOn(kTraceInfo)) {
        return;
    }
    EmitFormatted(kTraceInfo, "%s - %s", OrEmpty(function), OrEmpty(step));
}

TraceHelper::TraceHelper(const char* function) : m_function(function) {
    if (TraceOn(kTraceFlow)) {
        EmitFormatted(kTraceFlow, "Enter %s", OrEmpty(m_function));
    }
}

TraceHelper::~TraceHelper() {
    if (TraceOn(kTraceFlow)) {
        EmitFormatted(kTraceFlow, "Leave %s", OrEmpty(m_function));
    }
}
