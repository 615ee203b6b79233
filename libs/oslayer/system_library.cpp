/*
 * Loads a library by its full path in the system directory, never by bare name.
 */
#include "libs/oslayer/system_library.h"

#include <string.h>

HMODULE HvLoadSystemLibrary(const char* fileName) {
    if (fileName == nullptr) {
        return nullptr;
    }
    char path[MAX_PATH];
    UINT n = GetSystemDirectoryA(path, MAX_PATH);
    // A result of MAX_PATH or more is the size the directory would need, so it does not fit.
    if (n == 0 || n >= MAX_PATH) {
        return nullptr;
    }
    // This leaves room for the backslash, the name and the terminator.
    if (n + 1 + strlen(fileName) + 1 > sizeof(path)) {
        return nullptr;
    }
    path[n] = '\\';
    strcpy(path + n + 1, fileName);
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
