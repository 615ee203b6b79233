// Tracing of the plug-ins. Four classes of records, each switched by a
// flag; nothing is formatted or emitted while no flag is on:
//   0x1  failures with their source location and result code
//   0x2  failed (negative) results with the step's text
//   0x4  information: arguments, values, successful steps
//   0x8  function entry and exit (TraceHelper)
// Records go synchronously, on the calling thread, to the sink installed by
// SetTraceSink (on Windows the plug-in's trace provider, plugin_trace_win.h:
// the debugger output and an optional file). Every record keeps the
// thread's last error as it found it.
//
// What is traced of a call's arguments is their type and, for numbers and
// booleans, their value; never the text of a string (only its length),
// never key material, PINs or deciphered bytes.
#ifndef PLUGINS_FRAMEWORK_PLUGIN_TRACE_H
#define PLUGINS_FRAMEWORK_PLUGIN_TRACE_H

#include <stddef.h>
#include <stdint.h>

#include "plugins/framework/plugin_types.h"

enum : uint32_t {
    kTraceFailure = 0x1,
    kTraceError = 0x2,
    kTraceInfo = 0x4,
    kTraceFlow = 0x8,
    kTraceAll = 0xF,
    kTraceRecordMax = 511,  // characters of one record, terminator excluded
};

// Receives one record: UTF-8 (the texts are ASCII in practice), at most
// kTraceRecordMax bytes, zero-terminated, no line end.
typedef void (*TraceSink)(uint32_t flag, const char* record, size_t length);

// Installs the sink and the flags that reach it (0 or a null sink: nothing
// is emitted). The state is the module's, set on the browser's thread.
void SetTraceSink(uint32_t flags, TraceSink sink);
uint32_t TraceFlags();
inline bool TraceOn(uint32_t flag) { return (TraceFlags() & flag) != 0; }

// printf-style record under flag, cut at kTraceRecordMax characters.
void TraceText(uint32_t flag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The result of a step: a negative result under kTraceError, a
// non-negative one under kTraceInfo, both as "<step>: 0x%08x".
void TraceResult(const char* step, HRESULT result);

// A failing step: the record "[<source>(<line>):] <function> - <step>
// [Reason:<condition>]" (at most kTraceRecordMax characters) followed by
// ": 0x%08x" of the code, under kTraceFailure.
void TraceFailure(const char* source, int line, const char* function, const char* step,
                  const char* condition, HRESULT result);

// A successful step: "<function> - <step>" under kTraceInfo.
void TraceStep(const char* function, const char* step);

// Scope tracer: the entry record at construction and the exit record at
// destruction, both under kTraceFlow; the thread's last error is the same
// after each as before.
class TraceHelper {
public:
    explicit TraceHelper(const char* function);
    virtual ~TraceHelper();
    TraceHelper(const TraceHelper&) = delete;
    TraceHelper& operator=(const TraceHelper&) = delete;

    const char* Function() const { return m_function; }

private:
    const char* m_function;
};

// Each source file names itself once, as its records show it:
//   static const char kTraceSource[] = "Misc";
// and reports a failing step with the enclosing function's name:
//   PLUGIN_TRACE_FAILURE("CryptEncodeObject", "FAILED(hResult)", hResult);
#define PLUGIN_TRACE_FAILURE(step, condition, result) \
    TraceFailure(kTraceSource, __LINE__, __func__, (step), (condition), (result))

#endif
