// The plug-in's trace provider on Windows. The flag classes of
// plugin_trace.h are switched by values of the current user:
//   HKCU\Software\QEV\Plugins  TraceFlags (DWORD)  the flags, 0x1 to 0x8
//                              TraceFile  (string) a file that also gets
//                                                  the records (optional)
// read when the browser initialises the plug-in. Without TraceFlags nothing
// is emitted. Records go to the debugger output (OutputDebugStringW) and,
// when a file is named, are appended to it as UTF-8 lines, synchronously
// on the calling thread.
#ifndef PLUGINS_FRAMEWORK_PLUGIN_TRACE_WIN_H
#define PLUGINS_FRAMEWORK_PLUGIN_TRACE_WIN_H

#define PLUGIN_TRACE_KEY L"Software\\QEV\\Plugins"
#define PLUGIN_TRACE_FLAGS_VALUE L"TraceFlags"
#define PLUGIN_TRACE_FILE_VALUE L"TraceFile"

// Reads the values and installs the sink; a second call re-reads them.
void RegisterTraceProvider();
// Removes the sink and closes the file.
void UnregisterTraceProvider();
// Runs work with the provider registered for its duration when no flags
// are on yet (an installer calls its hook without NP_Initialize), and
// removed again afterwards; a provider already in place is left alone.
void RunWithOwnTraceProvider(void (*work)());

#endif
