/*
 * Locates the bank's settings file through the machine's common desktop folder in the registry,
 * then reads or writes its "OPEN" flags with the profile-string calls. GetIniPath feeds both the
 * reader and the writer. The reader treats a path it cannot find as yes, and the writer treats it
 * as failure.
 */
#include "tools/common/settings_file.h"

#include <windows.h>

#include "tools/common/registry_value.h"

namespace {

const char kShellFolders[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

}  // namespace

uint32_t GetIniPath(std::string* folder, std::string* file, std::string* bare_name) {
    RegistryQuery query = {HKEY_LOCAL_MACHINE, kShellFolders, "Common Desktop", 0};
    uint8_t value[261] = {};
    uint32_t length = sizeof(value);
    uint32_t rc = ReadRegistryValue(&query, value, &length);
    if (rc != 0) {
        return rc;
    }
    return IniPathsFromDesktop(std::string(reinterpret_cast<const char*>(value)), folder, file, bare_name);
}

bool ReadOpenFlag() {
    std::string file;
    if (GetIniPath(nullptr, &file, nullptr) != 0) {
        return true;
    }
    char value[10] = {};
    // A missing file, section or key yields the default "0", so the answer is no. A longer value
    // is cut to fit the 10 bytes, which does not matter because only its first character is read.
    GetPrivateProfileStringA("OPEN", "OpenFlag", "0", value, sizeof(value), file.c_str());
    return OpenFlagSet(value);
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
    // The second write runs even when the first failed, and ok stays true only when both
    // succeeded.
    ok = WritePrivateProfileStringA("OPEN", "OpenFlag_Ent", text, file.c_str()) != FALSE && ok;
    return ok;
}
