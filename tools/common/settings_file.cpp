// The settings file's pure steps (settings_file.h).
#include "tools/common/settings_file.h"

namespace {

const char kBareName[] = "QEVeBank.ini";

}  // namespace

uint32_t IniPathsFromDesktop(const std::string& desktop, std::string* folder, std::string* file,
                             std::string* bare_name) {
    // The text is cut at the first zero byte, so zeros that pad the registry buffer never become
    // part of the path.
    const std::string text = desktop.substr(0, desktop.find('\0'));
    const size_t slash = text.find_last_of('\\');
    if (slash == std::string::npos) {
        return kIniNoParentFolder;
    }
    // The parent keeps its backslash: "C:\Data\Desktop" gives "C:\Data\", so the folder is
    // "C:\Data\QEVeBank".
    const std::string parent = text.substr(0, slash + 1);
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

// Only the first character counts: "1" and "10" say yes, while "0", "" and null say no.
bool OpenFlagSet(const char* value) { return value != nullptr && value[0] == '1'; }
