// The bank's settings file that the token manager writes and the
// certificate registrar reads: "QEVeBank\QEVeBank.ini" in the parent
// folder of the common desktop folder, section "OPEN" with "OpenFlag" and
// "OpenFlag_Ent" ("1": open the bank's page when a key comes, "0" or
// absent: do not).
#ifndef TOOLS_COMMON_SETTINGS_FILE_H
#define TOOLS_COMMON_SETTINGS_FILE_H

#include <stdint.h>

#include <string>

// The paths of the file, from the "Common Desktop" value (at most 260
// bytes) of HKLM "Software\Microsoft\Windows\CurrentVersion\Explorer\Shell
// Folders" with everything after its last backslash cut: folder = that
// parent + "QEVeBank", file = parent + "QEVeBank\QEVeBank.ini", bare name
// "QEVeBank.ini". Any output may be null. 0, the registry's error, or
// ERROR_PATH_NOT_FOUND for a value without a backslash (no parent folder).
uint32_t GetIniPath(std::string* folder, std::string* file, std::string* bare_name);

// "OpenFlag" starts with '1'; TRUE also when the file cannot be located.
bool ReadOpenFlag();

// The pure steps of the two above. The paths from the "Common Desktop"
// value as text (up to its first zero byte): everything after its last
// backslash cut, then "QEVeBank" and "QEVeBank\QEVeBank.ini" (any output
// may be null); 0, or kIniNoParentFolder for a text without a backslash.
enum : uint32_t { kIniNoParentFolder = 3 };  // ERROR_PATH_NOT_FOUND
uint32_t IniPathsFromDesktop(const std::string& desktop, std::string* folder, std::string* file,
                             std::string* bare_name);
// Whether an "OpenFlag" value read from the file says yes: it starts with
// '1'.
bool OpenFlagSet(const char* value);

// Writes "0" or "1" (value != 0) to both "OpenFlag" and "OpenFlag_Ent",
// making the file's folder when it is missing; false when the path cannot
// be found or the file not written.
bool WriteOpenFlag(int value);

#endif
