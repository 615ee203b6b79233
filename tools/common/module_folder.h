// Full paths of libraries that a module of ours loads from its own install
// folder. Nothing of the system is ever taken through the search path: a
// control or provider loaded into a browser would otherwise have its
// libraries looked up in the browser's folder and the current directory.
#ifndef TOOLS_COMMON_MODULE_FOLDER_H
#define TOOLS_COMMON_MODULE_FOLDER_H

#include <windows.h>

#include <stddef.h>

// True for "X:\..." and "\\server\..." (no bare or relative names).
bool IsFullLibraryPath(const wchar_t* path);

// <folder of the module that holds this code>\file into out (capacity in
// characters); false when it does not fit or the module has no path.
bool PathBesideThisModule(const wchar_t* file, wchar_t* out, size_t capacity);

// <system folder>\file into out; false when it does not fit.
bool PathInSystemFolder(const wchar_t* file, wchar_t* out, size_t capacity);

// Loads file by full path: from the folder of the module that holds this
// code, else from the system folder; its own dependencies are looked up
// from the folder it was found in. Null when neither holds it. The caller
// owns one reference.
HMODULE LoadLibraryBesideThisModule(const wchar_t* file);

#endif
