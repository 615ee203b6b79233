// A bank's page in the test host (tests/nphost): a plug-in DLL beside the
// test program loaded, one instance of its MIME type and the instance's
// script object as a script variable, every trace class of the plug-in
// written to a file whose end is shown when a script line fails. Also the
// folder the scripts' captures go to (the lane's temporary folder) and its
// files. Header-only, Windows tests; each plug-in's tests wrap it with their
// plug-in's names.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

#include "plugins/framework/plugin_trace_win.h"
#include "tests/nphost/nphost.h"
#include "tests/oslayer/win_test_util.h"

namespace hostpage {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The captures' folder of this test program: the lane's temporary folder
// with the program's name.
inline std::string OutDir() {
    static std::string dir;
    if (dir.empty()) {
        char path[MAX_PATH];
        const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
        std::string name(path, n);
        name = name.substr(name.find_last_of("\\/") + 1);
        name = name.substr(0, name.find('.'));
        dir = wintest::TempPath(name);
        CreateDirectoryA(dir.c_str(), nullptr);
    }
    return dir;
}

// A file of the captures' folder.
inline std::string Out(const std::string& file) { return ReadFile(OutDir() + "\\" + file); }

class Page {
public:
    // The plug-in file (beside the test program), the MIME type of the
    // instance and the script variable its object gets.
    Page(const std::string& plugin, const std::string& mimeType, const std::string& variable) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
            const DWORD flags = 0xF;
            const std::wstring file = Wide(TracePath());
            DeleteFileW(file.c_str());
            RegSetValueExW(key, PLUGIN_TRACE_FLAGS_VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags),
                           sizeof(flags));
            RegSetValueExW(key, PLUGIN_TRACE_FILE_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                           static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
            RegCloseKey(key);
        }
        host_.Define("PLUGIN", wintest::ExeDir() + plugin);
        host_.Define("OUT", OutDir());
        Run("load ${PLUGIN} -> ok\n"
            "entrypoints -> 0\n"
            "initialize -> 0\n"
            "new " + mimeType + " -> 0\n"
            "getvalue 15 object -> 0 object as " + variable + "\n");
    }
    ~Page() {
        EXPECT_TRUE(host_.Finish()) << host_.FailureText();
        if (!host_.Failures().empty()) {
            // The plug-in's own account of what failed.
            const std::string trace = ReadFile(TracePath());
            ADD_FAILURE() << "trace:\n" << trace.substr(trace.size() > 6000 ? trace.size() - 6000 : 0);
        }
        RegDeleteKeyValueW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY, PLUGIN_TRACE_FLAGS_VALUE);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, PLUGIN_TRACE_KEY, PLUGIN_TRACE_FILE_VALUE);
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    static std::string TracePath() { return OutDir() + "\\trace.txt"; }
    void Define(const std::string& name, const std::string& value) { host_.Define(name, value); }
    // Runs script lines; false (and a test failure) when one fails.
    bool Run(const std::string& lines) {
        const size_t before = host_.Failures().size();
        host_.RunText(lines, "page");
        EXPECT_EQ(host_.Failures().size(), before) << host_.FailureText();
        return host_.Failures().size() == before;
    }
    nphost::Host& Host() { return host_; }

private:
    nphost::Host host_;
};

}  // namespace hostpage
