// The plug-in shell through the test host and the probe plug-in, under
// 32-bit Wine: the entry points and table checks, every callback, the class
// thunks with typed arguments, strings both ways, an exception and the
// default method (shell_open.nps, shell_calls.nps); the host's report of a
// planted extra reference; the page text cap; and the trace provider
// (switched per user, the thread's last error kept, string arguments never
// traced).
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "plugins/framework/npapi.h"
#include "plugins/framework/plugin_args.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/framework/plugin_trace_win.h"
#include "tests/nphost/nphost.h"
#include "tests/oslayer/win_test_util.h"

namespace {

// The build copies the scripts into nphost\ beside the program.
std::string ScriptPath(const char* name) { return wintest::ExeDir() + "nphost\\" + name; }

void DefinePlugin(nphost::Host& host, const char* plugin) {
    std::string folder = wintest::ExeDir();
    host.Define("PLUGIN_DIR", folder.substr(0, folder.size() - 1));
    host.Define("PLUGIN", plugin);
}

// Runs shell_open.nps on plugin: the probe's object, or null with the
// script's failures reported.
NPObject* OpenProbe(nphost::Host& host, const char* plugin) {
    DefinePlugin(host, plugin);
    EXPECT_TRUE(host.RunFile(ScriptPath("shell_open.nps"))) << host.FailureText();
    return host.Object("probe");
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TraceSettings {
public:
    TraceSettings() { RegDeleteTreeW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY); }
    ~TraceSettings() { RegDeleteTreeW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY); }
    void Set(DWORD flags, const std::string& file) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, PLUGIN_TRACE_FLAGS_VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags),
                       sizeof flags);
        RegSetValueExA(key, "TraceFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                       static_cast<DWORD>(file.size() + 1));
        RegCloseKey(key);
    }
    void ClearFlags() {
        HKEY key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueW(key, PLUGIN_TRACE_FLAGS_VALUE);
            RegCloseKey(key);
        }
    }
};

NPVariant StringArg(const char* text, uint32_t length) {
    NPVariant v;
    STRINGN_TO_NPVARIANT(text, length, v);
    return v;
}

TEST(PluginShell, ProbeScriptPassesWithoutLeaks) {
    nphost::Host host;
    DefinePlugin(host, "npprobe.dll");
    EXPECT_TRUE(host.RunFile(ScriptPath("shell_open.nps"))) << host.FailureText();
    EXPECT_TRUE(host.RunFile(ScriptPath("shell_calls.nps"))) << host.FailureText();
    EXPECT_TRUE(host.Finish()) << host.FailureText();
    EXPECT_EQ(host.FailureText(), "");
}

TEST(PluginShell, PlantedExtraReferenceIsReportedByName) {
    nphost::Host host;
    NPObject* probe = OpenProbe(host, "npprobe_leak.dll");
    ASSERT_NE(probe, nullptr);
    host.NameClass(probe->_class, "ProbeObject");
    EXPECT_FALSE(host.RunFile(ScriptPath("shell_calls.nps")));
    host.Finish();
    // Every echo kept one reference: the shutdown line names the object.
    std::string failures = host.FailureText();
    EXPECT_NE(failures.find("at NP_Shutdown: object #"), std::string::npos) << failures;
    EXPECT_NE(failures.find("(ProbeObject"), std::string::npos) << failures;
    EXPECT_NE(failures.find("still referenced, count 8"), std::string::npos) << failures;
    ASSERT_EQ(host.Failures().size(), 1u) << failures;
}

TEST(PluginShell, PageTextsAboveTheCapAreRefusedBeforeAllocating) {
    nphost::Host host;
    NPObject* probe = OpenProbe(host, "npprobe.dll");
    ASSERT_NE(probe, nullptr);
    const NPNetscapeFuncs* browser = host.BrowserTable();
    // The length claims more than the cap; the plug-in must not look at the
    // bytes (the buffer is short) nor allocate.
    static const char shortText[] = "short";
    struct Case {
        const char* method;
        uint32_t length;
        bool ok;
    } cases[] = {
        {"cstrLength", kMaxPageTextLength + 1, false},
        {"cstrLength", 0xFFFFFFFFu, false},
        {"echo", 0xFFFFFFFFu, false},
        {"cstrLength", 5, true},
    };
    for (const Case& c : cases) {
        size_t before = host.LiveAllocations();
        NPVariant arg = StringArg(shortText, c.length);
        NPVariant result;
        VOID_TO_NPVARIANT(result);
        bool ok = probe->_class->invoke(probe, browser->getstringidentifier(c.method), &arg, 1, &result);
        EXPECT_EQ(ok, c.ok) << c.method << " " << c.length;
        if (!c.ok) {
            EXPECT_TRUE(NPVARIANT_IS_NULL(result)) << c.method;
            EXPECT_EQ(host.LiveAllocations(), before) << c.method;
        }
        browser->releasevariantvalue(&result);
    }
    EXPECT_TRUE(host.RunText("release probe\ndestroy -> 0\nshutdown -> 0\n")) << host.FailureText();
}

TEST(PluginShell, TraceKeepsTheLastErrorAndNeverShowsStringArguments) {
    TraceSettings settings;
    std::string file = wintest::TempPath("plugin_shell_trace.txt");
    DeleteFileA(file.c_str());
    settings.Set(kTraceAll, file);
    const char secret[] = "Zq9-distinctive-Xw";  // 18 bytes
    {
        nphost::Host host;
        NPObject* probe = OpenProbe(host, "npprobe.dll");
        ASSERT_NE(probe, nullptr);
        const NPNetscapeFuncs* browser = host.BrowserTable();
        NPIdentifier argInfo = browser->getstringidentifier("argInfo");
        NPIdentifier failTraced = browser->getstringidentifier("failTraced");
        NPVariant arg = StringArg(secret, sizeof secret - 1);
        NPVariant result;
        VOID_TO_NPVARIANT(result);

        // Entry and exit records around a successful call, then a failure
        // record: the error the caller set survives each.
        SetLastError(1234);
        EXPECT_TRUE(probe->_class->invoke(probe, argInfo, &arg, 1, &result));
        EXPECT_EQ(GetLastError(), 1234u);
        SetLastError(1234);
        EXPECT_FALSE(probe->_class->invoke(probe, failTraced, nullptr, 0, &result));
        EXPECT_EQ(GetLastError(), 1234u);
        SetLastError(1234);
        EXPECT_TRUE(probe->_class->hasMethod(probe, argInfo));
        EXPECT_EQ(GetLastError(), 1234u);
        EXPECT_TRUE(host.RunText("release probe\ndestroy -> 0\nshutdown -> 0\n")) << host.FailureText();
    }
    std::string trace = ReadFile(file);
    for (const char* expected : {
             "Enter NP_Initialize",
             "browser table size 196 version 22",
             "Enter CScriptablePluginObjectBase::_Invoke",
             "Leave CScriptablePluginObjectBase::_Invoke",
             "Enter CScriptablePluginObjectBase::_HasMethod",
             "argument 0: String of 18 bytes",
             "argument count 1",
             "[ScriptablePluginObject(",
             "] Invoke - probe step [Reason:check parameter.]: 0x80070057",
             "mode 1, MIME type application/x-qev-probe",
         }) {
        EXPECT_NE(trace.find(expected), std::string::npos) << expected;
    }
    EXPECT_EQ(trace.find("distinctive"), std::string::npos);

    // Without the flags value nothing is written, the file stays as it is.
    settings.ClearFlags();
    {
        nphost::Host host;
        DefinePlugin(host, "npprobe.dll");
        EXPECT_TRUE(host.RunFile(ScriptPath("shell_open.nps"))) << host.FailureText();
        EXPECT_TRUE(host.Finish()) << host.FailureText();
    }
    EXPECT_EQ(ReadFile(file), trace);
    DeleteFileA(file.c_str());
}

}  // namespace
