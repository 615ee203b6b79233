#include "tools/launcher/update_config.h"

// Placeholder until the digests land.
bool KeyedSha1Hex(const char*, char*, const uint32_t*) { return false; }
void HexEncodeUpper(const uint8_t*, size_t, char* hex) { *hex = 0; }
bool Sha1OfFile(const char*, char*) { return false; }
#ifdef _WIN32
bool Sha1OfHandle(HANDLE, char*) { return false; }
#endif
void LauncherDebugText(const char*) {}
void LauncherDebugTextF(const char*, ...) {}
void SetDebugTextSink(DebugTextSink) {}
