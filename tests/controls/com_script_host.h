// Tests of the controls' COM faces as their real clients reach them: the
// system's regsvr32 and cscript of the test program's own bitness, started
// as processes of their own, and the registry read in either view.
//
// A script test writes its JScript as checks over the helper checks.js
// (copied beside the test program; see WriteCheckScript), runs it with
// RunScript, and reads the verdict from ParseChecks:
//
//   comhost::ScriptRun run;
//   ASSERT_TRUE(comhost::RunScript(js, {"case=nokey"}, 60000, &run)) << run.error;
//   const comhost::Checks c = comhost::ParseChecks(run.output);
//   EXPECT_TRUE(c.Clean()) << c.Report();
//
// Every call is made from the test's thread and starts no thread of the
// test's own.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace comhost {

// A program of the system folder of this process's bitness: from an x64
// test C:\windows\system32\<exe> (the 64-bit one), from an x86 test
// C:\windows\syswow64\<exe> (the 32-bit one).
std::string SystemProgram(const char* exe);

// regsvr32 /s (with unregister: /u /s) of this bitness on dll (full path),
// waited for up to ms; its exit code (0 when DllRegisterServer or
// DllUnregisterServer succeeded), or -1 with *error when it did not start
// or did not end in time (then it is ended).
long Regsvr32(const std::string& dll, bool unregister, DWORD ms, std::string* error);

// One run of cscript (//nologo) of this bitness.
struct ScriptRun {
    HANDLE process = nullptr;
    DWORD pid = 0;
    std::string outputPath;  // where its standard output goes (a temporary file)
    long exitCode = -1;      // -1 while running, when it did not start or was ended
    std::string output;      // its standard output, read when it ended
    std::string error;       // why it did not start or end
};

// Starts cscript on script (full path) with args (each quoted), its
// standard output and error into a temporary file, shown normally (so that
// a dialog the script raises comes up visible for a robot of the test);
// the test's environment is inherited. False with run->error when it did not start.
bool StartScript(const std::string& script, const std::vector<std::string>& args, ScriptRun* run);
// Waits up to ms for the run to end, then reads its output and removes the
// file. False with run->error when it did not end in time (then it is
// ended, and what it printed so far is still read).
//
// It takes the test thread's messages while it waits: a dialog the script
// raises may take a window of the test as its owner (the PIN dialog takes
// the foreground thread's active window), and a modal dialog then sends to
// its owner's thread as it starts and ends.
bool WaitScript(ScriptRun* run, DWORD ms);
// StartScript and WaitScript.
bool RunScript(const std::string& script, const std::vector<std::string>& args, DWORD ms, ScriptRun* run);

// The verdict of a script written over checks.js: one line per check,
//   "ok <name>"
//   "FAIL <name>: <detail>"
//   "note <name>: <text>"     (a row the script left out, and why)
// and the closing line "<N> passed, <N> failed". Other lines (an error
// report of the script host) are kept in other.
struct Checks {
    int passed = -1;  // -1 when there was no closing line
    int failed = -1;
    std::vector<std::string> oks;
    std::vector<std::string> failures;
    std::vector<std::string> notes;
    std::vector<std::string> other;

    // A closing line was read, it names no failure, its counts agree with
    // the lines, and nothing else was printed.
    bool Clean() const;
    // For a failure message: the counts, every FAIL and every other line.
    std::string Report() const;
    // Whether a check of this name passed.
    bool Passed(const std::string& name) const;
};
Checks ParseChecks(const std::string& output);

// Writes the helper checks.js (beside the test program) followed by body
// into path, the one file cscript runs (it has no include). False with
// *error when the helper cannot be read or the file written.
bool WriteCheckScript(const std::string& path, const std::string& body, std::string* error);
// The text of a file beside the test program ("" when it cannot be read).
std::string ReadBeside(const std::string& name);

// ---- the registry in a chosen view (KEY_WOW64_32KEY or KEY_WOW64_64KEY) ----

// The views: the test's own and the other one.
inline REGSAM OwnView() {
    return sizeof(void*) == 8 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}
inline REGSAM OtherView() {
    return sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}
inline const char* ViewName(REGSAM view) {
    return view == KEY_WOW64_64KEY ? "64-bit view" : "32-bit view";
}

// Whether root\path opens for reading in view.
bool KeyPresent(HKEY root, const std::string& path, REGSAM view);
// The string value name ("" for the default value) of root\path in view;
// false when the key or value is missing or not a string.
bool ReadString(HKEY root, const std::string& path, const std::string& name, REGSAM view, std::string* out);

}  // namespace comhost
