// The launcher's system functions under Windows.
//
// The registry is read in the 32-bit view everywhere: the launcher is an
// x86 program, where the installer writes its values; the x64 build (only
// for tests) thereby looks where the x86 program looks.
#include "tools/launcher/launcher_system.h"

#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "libs/base/bytes.h"
#include "tools/common/bank_page.h"
#include "tools/launcher/update_config.h"

namespace {

const REGSAM kView = KEY_WOW64_32KEY;

std::atomic<RegistryOpenFn> g_open{nullptr};

LONG OpenKey(HKEY root, const char* subkey, REGSAM access, HKEY* key) {
    const RegistryOpenFn open = g_open.load();
    return (open != nullptr ? open : RegOpenKeyExA)(root, subkey, 0, access, key);
}

bool IsFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string WithBackslash(std::string folder) {
    if (folder.empty() || folder.back() != '\\') {
        folder += '\\';
    }
    return folder;
}

// The first existing folder of: the temporary folder, the Windows
// folder's TEMP, the common application data folder's QEVeBank; empty
// when none exists.
std::string TempFolder() {
    char path[MAX_PATH + 1] = {};
    DWORD n = GetTempPathA(MAX_PATH, path);
    if (n > 0 && n < MAX_PATH) {
        const std::string folder = WithBackslash(path);
        if (IsFolder(folder)) {
            return folder;
        }
    }
    n = GetWindowsDirectoryA(path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        const std::string folder = WithBackslash(path) + "TEMP\\";
        if (IsFolder(folder)) {
            return folder;
        }
    }
    if (SHGetSpecialFolderPathA(nullptr, path, CSIDL_COMMON_APPDATA, FALSE)) {
        const std::string folder = WithBackslash(path) + "QEVeBank\\";
        if (IsFolder(folder)) {
            return folder;
        }
    }
    return {};
}

const char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kManagerRunValue[] = "DVReg_rvlt(man)";
const char* const kManagerUninstallKeys[] = {
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{739FC86A-39E0-4ECD-A9CC-2801AFC2533D}",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\UnInstall\\QEVeBank(Man)",
};

}  // namespace

PSECURITY_DESCRIPTOR RunFolderDescriptor() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return nullptr;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    char* sidText = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, &buffer[0], size, &size)) {
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(&buffer[0])->User.Sid, &sidText);
    }
    CloseHandle(token);
    if (sidText == nullptr) {
        return nullptr;
    }
    // An installer that asks for elevation runs as an administrator (with a
    // standard user's prompt, another account), and a deployment may run it
    // as SYSTEM: both must open their image and what it unpacks beside it.
    const std::string sddl = std::string("D:P(A;OICI;FA;;;") + sidText + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    LocalFree(sidText);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    return descriptor;
}

int MakeTempFileNameIn(const std::string& folder, char* out, const char* prefix, const char* extension) {
    if (out == nullptr || prefix == nullptr || strlen(prefix) < 3) {
        return kTempBadArguments;
    }
    out[0] = 0;
    if (folder.empty() || !IsFolder(folder)) {
        return kTempNoName;
    }
    char name[MAX_PATH + 1] = {};
    if (GetTempFileNameA(folder.c_str(), prefix, 0, name) == 0) {
        return kTempNoName;
    }
    // out holds MAX_PATH + 16 bytes.
    const size_t length = strlen(name);
    const size_t added = extension != nullptr ? strlen(extension) : 0;
    if (length + added >= MAX_PATH + 16) {
        return kTempNoName;
    }
    memcpy(out, name, length);
    if (added > 0) {
        memcpy(out + length, extension, added);
    }
    out[length + added] = 0;
    return 0;
}

void SetRegistryOpenForTests(RegistryOpenFn open) { g_open.store(open); }

int MakeTempFileName(char* out, const char* prefix, const char* extension) {
    return MakeTempFileNameIn(TempFolder(), out, prefix, extension);
}

int MakeRunFolder(std::string* folder) {
    if (folder == nullptr) {
        return kTempBadArguments;
    }
    folder->clear();
    const std::string parent = TempFolder();
    PSECURITY_DESCRIPTOR descriptor = RunFolderDescriptor();
    if (parent.empty() || descriptor == nullptr) {
        LocalFree(descriptor);
        return kTempNoName;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
    // Only a folder this call creates is taken: a name that exists already
    // (made by anyone, with any DACL) is passed over.
    const DWORD seed = GetTickCount() ^ (GetCurrentProcessId() << 16);
    int result = kTempNoName;
    for (DWORD n = 0; n < 100 && result != 0; ++n) {
        char name[32];
        snprintf(name, sizeof(name), "QEV_DV_Setup.%08lx", static_cast<unsigned long>(seed + n * 0x9E3779B9u));
        const std::string path = parent + name;
        if (CreateDirectoryA(path.c_str(), &attributes)) {
            *folder = path + "\\";
            result = 0;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    LocalFree(descriptor);
    return result;
}

void RemoveRunFolder(const std::string& folder) {
    if (folder.empty()) {
        return;
    }
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((folder + "*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                DeleteFileA((folder + entry.cFileName).c_str());
            }
        } while (FindNextFileA(find, &entry));
        FindClose(find);
    }
    RemoveDirectoryA(folder.c_str());
}

uint32_t ReadInstalledVersion() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\QEVebank", 0, KEY_READ | kView, &key) != ERROR_SUCCESS) {
        return 0;
    }
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    const LONG rc = RegQueryValueExA(key, "QEVVersion", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) {
        return 0;
    }
    return value;
}

bool IsManagerEditionInstalled() {
    // Reading is all the probe needs: an ordinary user may open these keys
    // for reading only, and must still see the manager edition.
    HKEY key = nullptr;
    if (OpenKey(HKEY_LOCAL_MACHINE, kRunKey, KEY_READ | kView, &key) == ERROR_SUCCESS) {
        const bool found = RegQueryValueExA(key, kManagerRunValue, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        RegCloseKey(key);
        if (found) {
            return true;
        }
    }
    for (const char* subkey : kManagerUninstallKeys) {
        if (OpenKey(HKEY_LOCAL_MACHINE, subkey, KEY_READ | kView, &key) == ERROR_SUCCESS) {
            RegCloseKey(key);
            return true;
        }
    }
    return false;
}

bool RunAndWait(const char* file, const char* parameters, int show, bool wait, HANDLE closeAfterStart) {
    SHELLEXECUTEINFOA info;
    memset(&info, 0, sizeof(info));
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpFile = file;
    info.lpParameters = parameters != nullptr ? parameters : "";
    info.nShow = show;
    const bool started = file != nullptr && ShellExecuteExA(&info);
    // The caller's handle (the installer held against writing and
    // deleting) is given up once the process has started, or has failed to.
    if (closeAfterStart != nullptr && closeAfterStart != INVALID_HANDLE_VALUE) {
        CloseHandle(closeAfterStart);
    }
    if (!started) {
        return false;
    }
    if (info.hProcess != nullptr) {
        if (wait) {
            WaitForSingleObject(info.hProcess, INFINITE);
        }
        CloseHandle(info.hProcess);
    }
    return true;
}

void ReadDescriptionKey(uint32_t words[5]) {
    for (int i = 0; i < 5; ++i) {
        words[i] = kDefaultDescriptionKey[i];
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, LAUNCHER_REGISTRY_KEY, 0, KEY_QUERY_VALUE | kView, &key) != ERROR_SUCCESS) {
        return;
    }
    uint8_t value[24];
    DWORD type = 0;
    DWORD size = sizeof(value);
    const LONG rc = RegQueryValueExA(key, LAUNCHER_KEY_VALUE, nullptr, &type, value, &size);
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND) {
        return;
    }
    if (rc == ERROR_SUCCESS && type == REG_BINARY && size == 20) {
        for (int i = 0; i < 5; ++i) {
            words[i] = ii_base::LoadBe32(value + 4 * i);
        }
    } else {
        // Never the value itself: only that it was not taken.
        LauncherDebugTextF("[更新配置]" LAUNCHER_KEY_VALUE "不是20字节的二进制值(类型%lu, %lu字节), 使用内置值\r\n",
                           static_cast<unsigned long>(type), static_cast<unsigned long>(size));
    }
    ii_base::Wipe(value, sizeof(value));
}

std::string UpdateHost(bool* plain) {
    const std::string host = ReadBankWebHostSetting();
    const bool is_plain = host.empty() || IsPlainWebHost(host.c_str());
    if (plain != nullptr) {
        *plain = is_plain;
    }
    return host.empty() ? std::string(kDefaultBankWebHost) : host;
}
