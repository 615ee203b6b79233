// Loading libraries of the operating system and resolving their functions:
// the one way every layer does it, so that no copy of a system library
// planted beside the application or on the search path is ever taken.
#pragma once

#include <windows.h>

// Loads fileName (for example "hid.dll") by its full path in the system
// directory, never through the search path; libraries it depends on are
// looked up from there first. Returns null on failure.
HMODULE HvLoadSystemLibrary(const char* fileName);

// Resolves the function `name` of module into *out (null for a null module
// or a missing name). Returns whether it was found.
template <typename Fn>
bool HvResolve(HMODULE module, const char* name, Fn* out) {
    FARPROC p = module != nullptr ? GetProcAddress(module, name) : nullptr;
    *out = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
    return p != nullptr;
}
