#include "tests/tools/ostrel_harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wctype.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <openssl/x509.h>

#include "legacy/p11/pkcs11.h"
#include "tests/extui/remote_ui.h"
#include "legacy/pklib/pklib_config.h"
#include "tests/dvtoken/dv_control.h"
#include "tests/legacy/config_encoder.h"
#include "tests/legacy/quessar_test_util.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/pki/test_pki.h"
#include "tests/vtoken/shim/hid_shim.h"
#include "tests/vtoken/shim/shim_test.h"
#include "tools/ostrel/ui_texts.h"
#include "ii/slot/slot_api.h"

namespace ostreltest {

namespace {

const int kTreeControl = 1005;      // the main dialog's key tree
const WPARAM kExitCommand = 32772;  // the tray menu's exit

#if defined(_WIN64)
const char* const kSuffix = "_64";
#else
const char* const kSuffix = "";
#endif

std::wstring Wide(const std::string& s) {
    if (s.empty()) {
        return std::wstring();
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n);
    return out;
}

std::wstring Upper(std::wstring s) {
    for (wchar_t& c : s) {
        c = static_cast<wchar_t>(towupper(c));
    }
    return s;
}

// The test's environment with env laid over it, as a sorted block of
// UTF-16 "NAME=value" strings.
std::vector<wchar_t> EnvironmentBlock(const Env& env) {
    std::map<std::wstring, std::wstring> vars;  // upper-case name -> "Name=value"
    wchar_t* own = GetEnvironmentStringsW();
    for (const wchar_t* p = own; *p != 0; p += wcslen(p) + 1) {
        std::wstring entry = p;
        size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
        if (eq != std::wstring::npos) {
            vars[Upper(entry.substr(0, eq))] = entry;
        }
    }
    FreeEnvironmentStringsW(own);
    for (const auto& kv : env) {
        std::wstring name = Wide(kv.first);
        vars[Upper(name)] = name + L"=" + Wide(kv.second);
    }
    std::vector<wchar_t> block;
    for (const auto& kv : vars) {
        block.insert(block.end(), kv.second.begin(), kv.second.end());
        block.push_back(0);
    }
    block.push_back(0);
    return block;
}

bool SetsLocale(const Env& env) {
    for (const auto& kv : env) {
        if (kv.first == "LC_ALL" || kv.first == "LANG") {
            return true;
        }
    }
    return false;
}

// Wine's loader of this bitness, as a Unix program.
const char* WineLoader() {
    return sizeof(void*) == 8 ? "/usr/lib/wine/wine64" : "/usr/lib/wine/wine";
}

// Starts program with commandLine and env; the process and its thread
// handles. With LC_ALL or LANG in env it goes through Wine's loader as a
// Unix program (see StartProgram): then *pi holds no process (id 0).
bool Spawn(const std::string& program, const std::string& commandLine, const Env& env, const std::string& dir,
           HANDLE stdOut, PROCESS_INFORMATION* pi) {
    std::string full = SetsLocale(env) ? std::string(WineLoader()) + " \"" + program + "\" " + commandLine
                                       : "\"" + program + "\" " + commandLine;
    std::wstring cmd = Wide(full);
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    std::vector<wchar_t> block = EnvironmentBlock(env);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    if (stdOut != nullptr) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = stdOut;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    std::wstring wdir = Wide(dir);
    *pi = PROCESS_INFORMATION();
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, stdOut != nullptr, CREATE_UNICODE_ENVIRONMENT,
                        block.data(), wdir.empty() ? nullptr : wdir.c_str(), &si, pi)) {
        return false;
    }
    if (pi->dwProcessId == 0) {
        // The Unix start: no Windows process behind these handles.
        if (pi->hThread != nullptr) {
            CloseHandle(pi->hThread);
        }
        if (pi->hProcess != nullptr) {
            CloseHandle(pi->hProcess);
        }
        pi->hProcess = nullptr;
        pi->hThread = nullptr;
    }
    return true;
}

// A new file at target: removed first, so that a hard link into another
// folder is never written through.
bool FreshCopy(const std::string& source, const std::string& target) {
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileA(target.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return false;
    }
    return CopyFileA(source.c_str(), target.c_str(), TRUE) != FALSE;
}

// Empties a flat folder (a store of the stand-ins); false when a file in it
// cannot be deleted. A missing folder is empty.
bool EmptyFolder(const std::string& dir, std::string* error) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return true;
    }
    bool ok = true;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        const std::string file = dir + "\\" + found.cFileName;
        SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFileA(file.c_str())) {
            *error = "cannot delete " + file + ", error " + std::to_string(GetLastError());
            ok = false;
        }
    } while (ok && FindNextFileA(find, &found));
    FindClose(find);
    return ok;
}

std::string Hex(CK_RV rv) {
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%lX", static_cast<unsigned long>(rv));
    return buf;
}

std::string Trimmed(const CK_UTF8CHAR* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

}  // namespace

Env LocaleEnv(const std::string& locale) {
    return {{"LC_ALL", locale}, {"LANG", locale}};
}

namespace {

// What Wine's font set-up writes for a code page: the recorded code pages
// and dpi, the font files of the code page, the substitutes (the dialog
// font among them), the links and the charset associations.
const struct {
    HKEY root;
    const wchar_t* path;
} kFontKeys[] = {
    {HKEY_CURRENT_USER, L"Software\\Wine\\Fonts"},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink"},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes"},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts"},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Fonts"},
    {HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts"},
    {HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\FontAssoc\\Associated Charset"},
};

}  // namespace

LocaleGuard::LocaleGuard() {
    // Both registry views: a program of either bitness sets its own up.
    for (const auto& k : kFontKeys) {
        for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            HKEY key;
            if (RegOpenKeyExW(k.root, k.path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
                continue;
            }
            for (DWORD i = 0;; i++) {
                wchar_t name[256];
                DWORD nameLen = 256;
                DWORD type = 0;
                DWORD size = 0;
                if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
                    break;
                }
                Value v{k.root, k.path, view, std::wstring(name, nameLen), type, std::vector<uint8_t>(size)};
                nameLen = 256;
                if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, v.data.data(), &size) == ERROR_SUCCESS) {
                    v.data.resize(size);
                    m_values.push_back(std::move(v));
                }
            }
            RegCloseKey(key);
        }
    }
}

LocaleGuard::~LocaleGuard() {
    Restore();
}

void LocaleGuard::Restore() const {
    for (const Value& v : m_values) {
        HKEY key;
        if (RegOpenKeyExW(v.root, v.path, 0, KEY_SET_VALUE | v.view, &key) == ERROR_SUCCESS) {
            RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
            RegCloseKey(key);
        }
    }
}

namespace {

// The font settings as they were before this process first started a
// program in another locale; put back whenever a tool ends and when this
// process exits, for tests that hold no guard of their own.
const LocaleGuard* g_fontsBefore = nullptr;

void RestoreFonts() {
    if (g_fontsBefore != nullptr) {
        g_fontsBefore->Restore();
    }
}

void SnapshotFontsOnce() {
    if (g_fontsBefore == nullptr) {
        g_fontsBefore = new LocaleGuard();  // lives as long as the process
        atexit(RestoreFonts);
    }
}

}  // namespace

namespace {

// One run of RunCapture; *why says why it failed ("" after a success).
bool RunCaptureOnce(const std::string& program, const std::string& args, const Env& env, DWORD ms, std::string* out,
                    std::string* why) {
    out->clear();
    why->clear();
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION pi = {};
    bool started = Spawn(wintest::ExeDir() + program, args, env, "", writeEnd, &pi);
    CloseHandle(writeEnd);
    if (!started) {
        *why = "not started, error " + std::to_string(GetLastError());
        CloseHandle(readEnd);
        return false;
    }
    if (pi.hProcess == nullptr) {
        CloseHandle(readEnd);
        return false;  // a start through the loader: its output is not ours
    }
    // Read while it runs (a full pipe would stop it), bounded by ms.
    DWORD start = GetTickCount();
    bool ended = false;
    for (;;) {
        DWORD avail = 0;
        char buf[4096];
        DWORD n = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
               ReadFile(readEnd, buf, avail < sizeof(buf) ? avail : sizeof(buf), &n, nullptr) && n > 0) {
            out->append(buf, n);
        }
        if (ended) {
            break;
        }
        ended = WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0;
        if (!ended && GetTickCount() - start >= ms) {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 5000);
            break;
        }
    }
    CloseHandle(readEnd);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (!ended) {
        *why = "ended after " + std::to_string(ms) + " ms";
    } else if (code != 0) {
        *why = "exit code " + Hex(code);
    }
    return ended && code == 0;
}

}  // namespace

bool RunCapture(const std::string& program, const std::string& args, const Env& env, DWORD ms, std::string* out) {
    for (int attempt = 1;; ++attempt) {
        std::string why;
        if (RunCaptureOnce(program, args, env, ms, out, &why)) {
            return true;
        }
        // On fully loaded runs the control programs now and then failed
        // without a word of their own: a start that did not happen, or a
        // process that ended with a system status before its work (the
        // loader's). Those are run again (the command never ran); a
        // command's own failure (exit code 1, with its message) is not.
        const bool retry = why.rfind("not started", 0) == 0 || why.rfind("exit code 0xC", 0) == 0;
        if (!retry || attempt >= 3) {
            return false;
        }
        printf("note: %s %s: %s; running it again\n", program.c_str(), args.c_str(), why.c_str());
    }
}

bool InstallFolder::Make(const std::string& name, const std::string& toolFile, std::string* error) {
    m_dir = wintest::TempPath("ostrel_" + name) + "\\";
    m_tool = toolFile;
    m_files.clear();
    if (!CreateDirectoryA(m_dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *error = "cannot make " + m_dir;
        return false;
    }
    const std::string sfx = kSuffix;
    const std::pair<std::string, std::string> files[] = {
        {toolFile, toolFile},
        {"Quessar" + sfx + ".dll", "Quessar" + sfx + ".dll"},
        {"DVTokenAPI_rvlt" + sfx + ".dll", "DVTokenAPI_rvlt" + sfx + ".dll"},
        {"DVCSP_rvlt" + sfx + ".dll", "DVCSP_rvlt" + sfx + ".dll"},
        {"Vantrel" + sfx + "_shim.dll", "Vantrel" + sfx + ".dll"},
        {"Fennow" + sfx + ".dll", "Fennow" + sfx + ".dll"},
        {"standin_recorder.exe", "DVReg_rvlt.exe"},
        {"standin_recorder.exe", "Varrow.exe"},
    };
    for (const auto& f : files) {
        if (!FreshCopy(wintest::ExeDir() + f.first, m_dir + f.second)) {
            *error = "cannot copy " + f.first + " as " + m_dir + f.second + ", error " + std::to_string(GetLastError());
            return false;
        }
        m_files.push_back(m_dir + f.second);
    }
    m_tokenStore = m_dir + "token_store";
    m_cspStore = m_dir + "csp_store";
    m_log = m_dir + "standin.log";
    DeleteFileA(m_log.c_str());
    // Wine gives a process id again once its process has ended, so a later
    // test program may come to the same folder name: the stores it finds
    // there are an earlier program's, with its keys, and are emptied.
    if (!EmptyFolder(m_tokenStore, error) || !EmptyFolder(m_cspStore, error)) {
        return false;
    }
    if (!dvsim::CreateStore(m_tokenStore)) {
        *error = "cannot make the token store " + m_tokenStore;
        return false;
    }
    if (!V2Ctl(*this, "create")) {
        *error = "dvcspctl create failed on " + m_cspStore;
        return false;
    }
    char config[260];
    if (GetConfigFilePath(config) != 1 || !cfgtest::PlaceConfigFile(config, cfgtest::EncodeConfig(qtest::Config()))) {
        *error = "cannot write Quessar's configuration file";
        return false;
    }
    return true;
}

bool InstallFolder::InterposeSlotTable(bool interposed, std::string* error) {
    const std::string sfx = kSuffix;
    const std::string provider = "Vantrel" + sfx + ".dll";
    const std::string inner = "Vantrel" + sfx + "_inner.dll";
    if (!interposed) {
        DeleteFileA((m_dir + inner).c_str());
        if (!FreshCopy(wintest::ExeDir() + "Vantrel" + sfx + "_shim.dll", m_dir + provider)) {
            *error = "cannot put the provider back as " + m_dir + provider;
            return false;
        }
        return true;
    }
    const std::pair<std::string, std::string> files[] = {
        {"Vantrel" + sfx + "_shim.dll", inner},
        {"slot_interposer.dll", provider},
    };
    for (const auto& f : files) {
        if (!FreshCopy(wintest::ExeDir() + f.first, m_dir + f.second)) {
            *error = "cannot copy " + f.first + " as " + m_dir + f.second + ", error " + std::to_string(GetLastError());
            return false;
        }
        if (std::find(m_files.begin(), m_files.end(), m_dir + f.second) == m_files.end()) {
            m_files.push_back(m_dir + f.second);
        }
    }
    return true;
}

void InstallFolder::Remove() {
    for (const std::string& f : m_files) {
        DeleteFileA(f.c_str());
    }
    m_files.clear();
    DeleteFileA(m_log.c_str());
}

Env InstallFolder::ToolEnv() const {
    return {{"DVSIM_STORE", m_tokenStore}, {"DVCSP_STORE", m_cspStore}, {"II_STANDIN_LOG", m_log}};
}

std::string InstallFolder::QuessarPath() const {
    return m_dir + "Quessar" + kSuffix + ".dll";
}

bool StartProgram(const std::string& path, const std::string& args, const Env& env, const std::string& dir,
                  Tool* out, std::string* error) {
    PROCESS_INFORMATION pi = {};
    if (!SetsLocale(env)) {
        if (!Spawn(path, args, env, dir, nullptr, &pi)) {
            *error = "cannot start " + path + ", error " + std::to_string(GetLastError());
            return false;
        }
        CloseHandle(pi.hThread);
        out->process = pi.hProcess;
        out->pid = pi.dwProcessId;
        return true;
    }
    SnapshotFontsOnce();
    // Wine gives a Windows program the Unix environment of its Windows
    // parent, whatever the Windows environment says, and takes the locale
    // from there; a Unix program gets the Windows environment as its Unix
    // one. So the launcher starts through Wine's loader as a Unix program
    // and starts the program as its own child, whose handle it gives back.
    static int launches = 0;
    std::string answer = wintest::TempPath("launch_" + std::to_string(++launches) + ".txt");
    DeleteFileA(answer.c_str());
    std::string launcher = wintest::ExeDir() + "ostrel_launch.exe";
    std::string line = std::to_string(GetCurrentProcessId()) + " \"" + answer + "\" \"" + path + "\" " + args;
    if (!Spawn(launcher, line, env, dir, nullptr, &pi)) {
        *error = "cannot start the launcher, error " + std::to_string(GetLastError());
        return false;
    }
    // The answer comes within a second as a rule; a machine loaded by
    // parallel builds once took over 20 s to start Wine's loader in a
    // new locale, so the bound is generous (the wait ends at the line).
    std::vector<std::string> lines = wintest::WaitForLines(answer, 1, 60000);
    DeleteFileA(answer.c_str());
    unsigned long pid = 0;
    unsigned long long handle = 0;
    if (lines.empty() || sscanf(lines[0].c_str(), "%lu %llu", &pid, &handle) != 2 || handle == 0) {
        *error = "the launcher gave no process for " + path;
        return false;
    }
    out->process = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    out->pid = pid;
    return true;
}

bool StartTool(const InstallFolder& folder, const std::string& args, const Env& extra, Tool* out, std::string* error) {
    Env env = folder.ToolEnv();
    env.insert(env.end(), extra.begin(), extra.end());
    return StartProgram(folder.ToolPath(), args, env, folder.Dir(), out, error);
}

HWND ToolMainWindow(const Tool& tool, DWORD ms) {
    HWND found = nullptr;
    remoteui::WaitUntil(
        [&] {
            found = remoteui::FindProcessWindow(tool.pid, kTreeControl, false);
            return found != nullptr || WaitForSingleObject(tool.process, 0) == WAIT_OBJECT_0;
        },
        ms);
    return found;
}

long WaitTool(Tool* tool, DWORD ms) {
    if (tool->process == nullptr || WaitForSingleObject(tool->process, ms) != WAIT_OBJECT_0) {
        return -1;
    }
    RestoreFonts();
    DWORD code = 0;
    GetExitCodeProcess(tool->process, &code);
    return static_cast<long>(code);
}

long EndTool(Tool* tool, DWORD ms, std::string* note) {
    note->clear();
    if (tool->process == nullptr) {
        return -1;
    }
    long code = -1;
    if (WaitForSingleObject(tool->process, 0) == WAIT_OBJECT_0) {
        code = WaitTool(tool, 0);
    } else {
        HWND main = remoteui::FindProcessWindow(tool->pid, kTreeControl, false);
        if (main != nullptr) {
            PostMessageW(main, WM_COMMAND, kExitCommand, 0);
            code = WaitTool(tool, ms);
        }
        if (code == -1) {
            *note = main == nullptr ? "the tool had no main dialog and was terminated"
                                    : "the tool did not end on the exit command and was terminated";
            TerminateProcess(tool->process, 1);
            WaitForSingleObject(tool->process, 5000);
            RestoreFonts();
        }
    }
    CloseHandle(tool->process);
    tool->process = nullptr;
    tool->pid = 0;
    return code;
}

// ---- V1.0 ----

namespace {

bool DvTokenCtl(const InstallFolder& folder, const std::string& args) {
    std::string out;
    return RunCapture("dvtokenctl.exe", "--store \"" + folder.TokenStore() + "\" " + args, folder.ToolEnv(), 30000,
                      &out);
}

// Quessar of the folder, loaded once into the test process by full path
// (its token API stays loaded: it registers an exit handler).
CK_FUNCTION_LIST* Quessar(const InstallFolder& folder, std::string* error) {
    SetEnvironmentVariableA("DVSIM_STORE", folder.TokenStore().c_str());
    std::string tokenApi = folder.Dir() + "DVTokenAPI_rvlt" + kSuffix + ".dll";
    if (LoadLibraryExA(tokenApi.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) == nullptr) {
        *error = "cannot load " + tokenApi;
        return nullptr;
    }
    HMODULE dll = LoadLibraryExA(folder.QuessarPath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (dll == nullptr) {
        *error = "cannot load " + folder.QuessarPath();
        return nullptr;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(reinterpret_cast<void (*)()>(GetProcAddress(dll, "C_GetFunctionList")));
    CK_FUNCTION_LIST* f = nullptr;
    if (get == nullptr || get(&f) != CKR_OK) {
        *error = "no C_GetFunctionList";
        return nullptr;
    }
    return f;
}

// The DER of the certificate's subject name; empty when it does not parse.
std::vector<uint8_t> SubjectOf(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    std::vector<uint8_t> out;
    if (cert != nullptr) {
        unsigned char* enc = nullptr;
        int n = i2d_X509_NAME(X509_get_subject_name(cert), &enc);
        if (n > 0) {
            out.assign(enc, enc + n);
        }
        OPENSSL_free(enc);
        X509_free(cert);
    }
    return out;
}

}  // namespace

bool V1Token(const InstallFolder& folder, uint32_t port, const std::string& serial, bool initialised,
             std::string* error) {
    std::string args = "init " + std::to_string(port) + (initialised ? " pkcs" : " blank");
    if (!serial.empty()) {
        args += " " + serial;
    }
    if (!DvTokenCtl(folder, args + " --silent")) {
        *error = "dvtokenctl " + args + " failed";
        return false;
    }
    return true;
}

bool V1Label(const InstallFolder& folder, uint32_t port, const std::string& label, bool userPinIssued) {
    return DvTokenCtl(folder, "label " + std::to_string(port) + " \"" + label + "\" " +
                                  (userPinIssued ? "issued" : "changed"));
}

bool V1Plug(const InstallFolder& folder, uint32_t port, bool plugged) {
    return DvTokenCtl(folder, (plugged ? "plug " : "unplug ") + std::to_string(port));
}

namespace {

// Runs work in a read-write session of the token with serial on the
// folder's Quessar, logged in as the user; false, with *error, when the
// session could not be had or work failed.
template <typename Work>
bool InUserSession(const InstallFolder& folder, const std::string& serial, std::string* error, Work work) {
    CK_FUNCTION_LIST* f = Quessar(folder, error);
    if (f == nullptr) {
        return false;
    }
    CK_RV rv = f->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        *error = "C_Initialize " + Hex(rv);
        return false;
    }
    bool ok = false;
    CK_SESSION_HANDLE session = 0;
    do {
        CK_ULONG count = 0;
        if ((rv = f->C_GetSlotList(CK_TRUE, nullptr, &count)) != CKR_OK) {
            *error = "C_GetSlotList " + Hex(rv);
            break;
        }
        std::vector<CK_SLOT_ID> slots(count);
        if (count > 0 && (rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count)) != CKR_OK) {
            *error = "C_GetSlotList " + Hex(rv);
            break;
        }
        CK_SLOT_ID slot = 0;
        bool found = false;
        for (CK_SLOT_ID s : slots) {
            CK_TOKEN_INFO info;
            if (f->C_GetTokenInfo(s, &info) == CKR_OK && Trimmed(info.serialNumber, 16) == serial) {
                slot = s;
                found = true;
            }
        }
        if (!found) {
            *error = "no token with serial " + serial;
            break;
        }
        if ((rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) != CKR_OK) {
            *error = "C_OpenSession " + Hex(rv);
            break;
        }
        const char pin[] = DVSIM_USER_PIN;
        if ((rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                             static_cast<CK_ULONG>(strlen(pin)))) != CKR_OK) {
            *error = "C_Login " + Hex(rv);
            break;
        }
        ok = work(f, session);
        f->C_Logout(session);
    } while (false);
    if (session != 0) {
        f->C_CloseSession(session);
    }
    f->C_Finalize(nullptr);
    return ok;
}

// The older provider's attribute that tells a pair's objects apart (one
// byte: 1 exchange, 2 signature).
const CK_ATTRIBUTE_TYPE kProviderKeySpec = 0x86380001UL;

}  // namespace

bool V1Certs(const InstallFolder& folder, const std::string& serial, const std::vector<V1Cert>& certs,
             std::string* error) {
    return InUserSession(folder, serial, error, [&](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
        for (const V1Cert& c : certs) {
            CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
            CK_CERTIFICATE_TYPE type = CKC_X_509;
            CK_BBOOL yes = CK_TRUE;
            std::string id = c.keySpec != 0 ? c.container + c.keySpec : std::string();
            std::vector<uint8_t> der = c.der;
            std::vector<uint8_t> subject = SubjectOf(der);
            CK_ATTRIBUTE t[] = {
                {CKA_CLASS, &cls, sizeof(cls)},
                {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
                {CKA_TOKEN, &yes, sizeof(yes)},
                {CKA_LABEL, const_cast<char*>(c.container.data()), static_cast<CK_ULONG>(c.container.size())},
                {CKA_ID, id.empty() ? nullptr : &id[0], static_cast<CK_ULONG>(id.size())},
                {CKA_SUBJECT, subject.data(), static_cast<CK_ULONG>(subject.size())},
                {CKA_VALUE, der.data(), static_cast<CK_ULONG>(der.size())},
                {0, nullptr, 0},  // the provider's key spec, when asked for
            };
            CK_BYTE spec = static_cast<CK_BYTE>(c.keySpec - '0');
            t[sizeof(t) / sizeof(t[0]) - 1] = {kProviderKeySpec, &spec, 1};
            const CK_ULONG attributes = sizeof(t) / sizeof(t[0]) - (c.providerSpec ? 0 : 1);
            CK_OBJECT_HANDLE object = 0;
            CK_RV rv = f->C_CreateObject(session, t, attributes, &object);
            if (rv != CKR_OK) {
                *error = "C_CreateObject " + Hex(rv) + " for " + c.container;
                return false;
            }
            if (!c.encryptKey) {
                continue;
            }
            CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
            CK_KEY_TYPE keyType = CKK_RSA;
            std::vector<uint8_t> modulus = testpki::RsaModulus(der);
            uint8_t exponent[] = {0x01, 0x00, 0x01};
            CK_ATTRIBUTE k[] = {
                {CKA_CLASS, &keyClass, sizeof(keyClass)},
                {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
                {CKA_TOKEN, &yes, sizeof(yes)},
                {CKA_LABEL, const_cast<char*>(c.container.data()), static_cast<CK_ULONG>(c.container.size())},
                {CKA_MODULUS, modulus.data(), static_cast<CK_ULONG>(modulus.size())},
                {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
                {CKA_ENCRYPT, &yes, sizeof(yes)},
            };
            if (modulus.empty() || (rv = f->C_CreateObject(session, k, sizeof(k) / sizeof(k[0]), &object)) != CKR_OK) {
                *error = "C_CreateObject " + Hex(rv) + " for the public key of " + c.container;
                return false;
            }
        }
        return true;
    });
}

bool V1RemoveCerts(const InstallFolder& folder, const std::string& serial, const std::string& label,
                   std::string* error) {
    return InUserSession(folder, serial, error, [&](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &cls, sizeof(cls)},
            {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
        };
        CK_OBJECT_HANDLE objects[32];
        CK_ULONG n = 0;
        CK_RV rv = f->C_FindObjectsInit(session, t, 2);
        if (rv == CKR_OK) {
            rv = f->C_FindObjects(session, objects, 32, &n);
            f->C_FindObjectsFinal(session);
        }
        if (rv != CKR_OK || n == 0) {
            *error = "no certificate labelled " + label + " (" + Hex(rv) + ")";
            return false;
        }
        for (CK_ULONG i = 0; i < n; ++i) {
            if ((rv = f->C_DestroyObject(session, objects[i])) != CKR_OK) {
                *error = "C_DestroyObject " + Hex(rv) + " for " + label;
                return false;
            }
        }
        return true;
    });
}

bool V1ChangePin(const InstallFolder& folder, const std::string& serial, std::string* error) {
    return InUserSession(folder, serial, error, [&](CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
        const char pin[] = DVSIM_USER_PIN;
        CK_UTF8CHAR_PTR p = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
        const CK_ULONG n = static_cast<CK_ULONG>(strlen(pin));
        const CK_RV rv = f->C_SetPIN(session, p, n, p, n);
        if (rv != CKR_OK) {
            *error = "C_SetPIN " + Hex(rv);
            return false;
        }
        return true;
    });
}

bool V1Ctl(const InstallFolder& folder, const std::string& args) { return DvTokenCtl(folder, args); }

// ---- V2.0 ----

bool V2Ctl(const InstallFolder& folder, const std::string& args) {
    std::string out;
    return RunCapture("dvcspctl.exe", "--store \"" + folder.CspStore() + "\" " + args, folder.ToolEnv(), 30000, &out);
}

bool V2Key(const InstallFolder& folder, uint32_t slot, const std::string& serial, const std::string& label,
           uint32_t flags) {
    return V2Ctl(folder, "key " + std::to_string(slot) + " " + serial + " \"" + label + "\" " + std::to_string(flags));
}

bool V2Container(const InstallFolder& folder, uint32_t slot, uint32_t index, const std::string& name,
                 const std::string& exchangeDer, const std::string& signatureDer) {
    std::string args = "container " + std::to_string(slot) + " " + std::to_string(index) + " \"" + name + "\"";
    if (!exchangeDer.empty()) {
        args += " exchange \"" + exchangeDer + "\"";
    }
    if (!signatureDer.empty()) {
        args += " signature \"" + signatureDer + "\"";
    }
    return V2Ctl(folder, args);
}

// ---- II ----

bool IiServer() {
    char buf[64];
    return GetEnvironmentVariableA("VTOKEN_ADDR", buf, sizeof(buf)) > 0;
}

std::string IiCtl(const std::string& line) {
    char out[8192];
    out[0] = 0;
    if (VtokenShimControl(line.c_str(), out, sizeof(out)) == 0) {
        return std::string();
    }
    return out;
}

int IiAddToken(const std::string& unit, const std::string& names) {
    std::string id = IiCtl("add C");
    int slot = atoi(id.c_str());
    // The server adds the token plugged, and a fixture replaces its card
    // without an event (handles opened on the blank card die): unplugged
    // first, the fixture's card arrives as a new device at the next plug.
    if (slot <= 0 || IiCtl("unplug " + id).empty() || IiCtl("fixture " + id + " " + unit + " " + names) != "ok") {
        return 0;
    }
    IiCtl("policy " + id + " auto-ok 0");
    return slot;
}

bool IiPinUnchanged(int slot, const std::string& pin) {
    return IiCtl("pin " + std::to_string(slot) + " 1 " + pin + " unchanged") == "ok";
}

bool IiPlug(int slot, bool plugged) {
    std::string answer = IiCtl((plugged ? "plug " : "unplug ") + std::to_string(slot));
    return !answer.empty();
}

std::vector<int> IiUnplugAll() { return UnplugAllTokens(); }

const SlotFunctionList* IiPeer(const InstallFolder& folder) {
#ifdef _WIN64
    static const char kLibrary[] = "Vantrel_64.dll";
#else
    static const char kLibrary[] = "Vantrel.dll";
#endif
    static SlotFunctionList table;
    static bool bound = false;
    if (!bound) {
        HMODULE lib = LoadLibraryExA((folder.Dir() + kLibrary).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        auto get = lib == nullptr ? nullptr
                                  : reinterpret_cast<PFN_GetSlotFunctionList>(
                                        reinterpret_cast<void*>(GetProcAddress(lib, "GetSlotFunctionList")));
        memset(&table, 0, sizeof table);
        table.version = SLOT_TABLE_VERSION;
        bound = get != nullptr && get(&table) == 0;
    }
    return bound ? &table : nullptr;
}

uint32_t IiPeerConnectedSlot(const SlotFunctionList* t, const std::string& serial) {
    uint32_t ids[SLOT_COUNT] = {};
    uint32_t n = SLOT_COUNT;
    uint32_t found = 0;
    if (t == nullptr || t->SlotList(ids, &n) != 0) {
        return 0;
    }
    // Under the device lock, as every program that talks to the keys: a
    // tool may be reading the same key.
    if (t->SlotLock(0) != 0) {
        return 0;
    }
    for (uint32_t i = 0; i < n && i < SLOT_COUNT && found == 0; ++i) {
        SlotInfo si = {};
        if (t->SlotConnect(ids[i], 0) == 0 && t->SlotGetInfo(ids[i], reinterpret_cast<uint8_t*>(&si)) == 0 &&
            _stricmp(si.serial, serial.c_str()) == 0) {
            found = ids[i];
        }
    }
    t->SlotUnlock(0);
    return found;
}

// ---- The fixture of the tool's tests ----

InstallFolder ToolTest::s_folder;
bool ToolTest::s_ready = false;
std::string ToolTest::s_error;

void ToolTest::MakeFolder(const char* name, const char* toolFile) {
    std::string error;
    s_ready = s_folder.Make(name, toolFile, &error);
    // The token manager reads every V2.0 certificate into a buffer of its
    // own: its folders' V2.0 library refuses the length-only query, so
    // that a tool that asked it would show.
    if (s_ready && strncmp(toolFile, "Ostrel", 6) == 0 && !V2Ctl(s_folder, "length-query off")) {
        s_ready = false;
        error = "dvcspctl length-query off failed";
    }
    s_error = error;
}

void ToolTest::TearDownTestSuite() { s_folder.Remove(); }

void ToolTest::SetUp() {
    ASSERT_TRUE(s_ready) << s_error;
    m_unplugged = IiUnplugAll();
}

void ToolTest::TearDown() {
    if (m_tool.process != nullptr) {
        std::string note;
        EndTool(&m_tool, m_end_ms, &note);
        EXPECT_EQ(note, "");
    }
    for (int s : m_added) IiPlug(s, false);
    for (int s : m_unplugged) IiPlug(s, true);
    for (uint32_t slot = 1; slot <= 8; ++slot) V2Ctl(s_folder, "unplug " + std::to_string(slot));
    for (uint32_t port = 0; port < 3; ++port) V1Plug(s_folder, port, false);
}

int ToolTest::AddII(const std::string& prefix, const std::string& unit) {
    const int s = IiAddToken(unit, prefix);
    EXPECT_GT(s, 0);
    if (s > 0) m_added.push_back(s);
    return s;
}

HWND ToolTest::Start(const Env& extra) {
    std::string error;
    EXPECT_TRUE(StartTool(s_folder, "", extra, &m_tool, &error)) << error;
    m_main = m_tool.process != nullptr ? ToolMainWindow(m_tool, 20000) : nullptr;
    EXPECT_NE(m_main, nullptr);
    return m_main;
}

// ---- The tool's texts and where it runs ----

const UiTexts& ToolTexts() {
    static UiTexts texts;
    static bool filled = false;
    if (!filled) {
        FillUiTexts(UiLanguageOf(GetSystemDefaultLangID()), nullptr, &texts);
        filled = true;
    }
    return texts;
}

std::wstring ToolTextW(int role, int number) {
    return UiTextOf(ToolTexts(), role, number);
}

std::wstring UiTextOf(const UiTexts& texts, int role, int number) {
    std::string bytes = texts.text[role];
    if (number >= 0) {
        char formatted[512];
        snprintf(formatted, sizeof formatted, bytes.c_str(), number);
        bytes = formatted;
    }
    std::wstring wide(bytes.size() + 1, L'\0');
    const int n = MultiByteToWideChar(texts.code_page, 0, bytes.data(), static_cast<int>(bytes.size()), &wide[0],
                                      static_cast<int>(wide.size()));
    wide.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return wide;
}

std::string ToolText(int role, int number) {
    return remoteui::Utf8(ToolTextW(role, number));
}

}  // namespace ostreltest
