// The NPAPI test host: plays the browser's part for one plug-in, driven by
// a script (tests/nphost/HOST.md records the script format and every rule
// the host follows). Test-only, i686, one thread. The browser callbacks have
// no context argument, so one Host is active per process at a time: a second
// Host constructed while one lives fails every script it runs.
#pragma once

#include "plugins/framework/npapi.h"

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace uirobot {
class Robot;
}

namespace nphost {

// One failed script line. line is the script's line number (1-based); 0
// stands for the end of the script (the final clean-up and leak reports).
struct Failure {
    int line;
    std::string text;
};

class HostState;

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // ${NAME} in a script reads these first, then the process environment.
    void Define(const std::string& name, const std::string& value);
    // A prepared robot the line `robot NAME` runs the next call under. A
    // robot runs once; register a new one for every use.
    void RegisterRobot(const std::string& name, std::shared_ptr<uirobot::Robot> robot);
    // The plug-in `load builtin` loads: entry points in this process, no DLL.
    void SetBuiltinPlugin(NP_GetEntryPointsFunc getEntryPoints, NP_InitializeFunc initialize,
                          NP_ShutdownFunc shutdown);
    // A name for the reports of objects of this class (else its address).
    void NameClass(const NPClass* npclass, const std::string& name);

    // Run a script; both return true exactly when every line passed. The
    // host's state (plug-in, instance, variables, allowed calls) carries
    // over between runs; the end-of-script clean-up runs at Finish() (and
    // at destruction), so several script texts can share one plug-in.
    bool RunFile(const std::string& path);
    bool RunText(const std::string& text, const std::string& sourceName = "script");
    // Destroys a live instance, shuts the plug-in down, unloads it and
    // reports leaks (line 0). Returns true when nothing was reported.
    bool Finish();

    const std::vector<Failure>& Failures() const;
    // "<source>:<line>: <text>" per failure, one a line.
    std::string FailureText() const;

    // Direct access for tests that call a class entry themselves. Null when
    // there is none. Objects stay owned by their script variable.
    NPObject* Object(const std::string& variable) const;
    NPP Instance() const;
    const NPPluginFuncs* PluginTable() const;
    const NPNetscapeFuncs* BrowserTable() const;
    // Number of host allocations (NPN_MemAlloc) alive now.
    size_t LiveAllocations() const;

private:
    std::unique_ptr<HostState> m_state;
};

}  // namespace nphost
