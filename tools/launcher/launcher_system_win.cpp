#include "tools/launcher/launcher_system.h"

// Placeholder until the system functions land.
uint32_t ReadInstalledVersion() { return 0; }
int MakeTempFileName(char*, const char*, const char*) { return kTempNoName; }
bool IsManagerEditionInstalled() { return false; }
bool RunAndWait(const char*, const char*, int, bool, HANDLE) { return false; }
void ReadDescriptionKey(uint32_t words[5]) {
    for (int i = 0; i < 5; ++i) words[i] = 0;
}
std::string UpdateHost(bool* plain) {
    *plain = false;
    return {};
}
void SetRegistryOpenForTests(RegistryOpenFn) {}
