#include "tools/common/settings_file.h"

#include <windows.h>

#include "tools/common/registry_value.h"

namespace {

const char kShellFolders[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const char kBareName[] = "QEVeBank.ini";

}  // namespace

uint32_t GetIniPath(std::string* folder, std::string* file, std::string* bare_name) {
    RegistryQuery query = {HKEY_LOCAL_MACHINE, kShellFolders, "Common Desktop", 0};
    uint8_t value[261] = {};
    uint32_t length = sizeof(value);
    uint32_t rc = ReadRegistryValue(&query, value, &length);
    if (rc != 0) {
        return rc;
    }
    std::string desktop(reinterpret_cast<const char*>(value));
    size_t slash = desktop.find_last_of('\\');
    if (slash == std::string::npos) {
        return ERROR_PATH_NOT_FOUND;
    }
    const std::string parent = desktop.substr(0, slash + 1);
    if (folder != nullptr) {
        *folder = parent + "QEVeBank";
    }
    if (file != nullptr) {
        *file = parent + "QEVeBank\\" + kBareName;
    }
    if (bare_name != nullptr) {
        *bare_name = kBareName;
    }
    return 0;
}

bool ReadOpenFlag() {
    std::string file;
    if (GetIniPath(nullptr, &file, nullptr) != 0) {
        return true;
    }
    char value[10] = {};
    GetPrivateProfileStringA("OPEN", "OpenFlag", "0", value, sizeof(value), file.c_str());
    return value[0] == '1';
}

bool WriteOpenFlag(int value) {
    std::string folder, file;
    if (GetIniPath(&folder, &file, nullptr) != 0) {
        return false;
    }
    // The folder may not exist yet on a machine where nothing wrote the
    // file: without it the profile calls write nothing.
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    const char* text = value != 0 ? "1" : "0";
    bool ok = WritePrivateProfileStringA("OPEN", "OpenFlag", text, file.c_str()) != FALSE;
    ok = WritePrivateProfileStringA("OPEN", "OpenFlag_Ent", text, file.c_str()) != FALSE && ok;
    return ok;
}
