/*
 * Builds full library paths and loads libraries by them. PathBesideThisModule takes the file name
 * of the module whose code this is, cuts it at its last separator and has Join append the
 * requested file. PathInSystemFolder does the same with the system directory.
 * LoadLibraryBesideThisModule tries the first path, then the second, passing each to
 * LoadLibraryExW. IsFullLibraryPath only inspects the first three characters of a name.
 */
#include "tools/common/module_folder.h"

#include <string.h>
#include <wchar.h>

namespace {

// folder (folder_len characters) + "\" + file into out.
bool Join(const wchar_t* folder, size_t folder_len, const wchar_t* file, wchar_t* out, size_t capacity) {
    const size_t file_len = wcslen(file);
    // A folder that already ends in either separator gets none added, so no doubled separator
    // appears.
    const bool slash = folder_len > 0 && (folder[folder_len - 1] == L'\\' || folder[folder_len - 1] == L'/');
    const size_t total = folder_len + (slash ? 0 : 1) + file_len;
    // The +1 is the terminator: folder "C:\app" (6) and "x.dll" (5) give a total of 12 and need a
    // capacity of 13. An empty folder or file is refused.
    if (folder_len == 0 || file_len == 0 || total + 1 > capacity) {
        return false;
    }
    memmove(out, folder, folder_len * sizeof(wchar_t));
    size_t at = folder_len;
    if (!slash) {
        out[at++] = L'\\';
    }
    memcpy(out + at, file, (file_len + 1) * sizeof(wchar_t));
    return true;
}

}  // namespace

bool IsFullLibraryPath(const wchar_t* path) {
    if (path == nullptr) {
        return false;
    }
    const bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                       path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    const bool unc = path[0] == L'\\' && path[1] == L'\\';
    return drive || unc;
}

bool PathBesideThisModule(const wchar_t* file, wchar_t* out, size_t capacity) {
    HMODULE self = nullptr;
    // The address of this function names the module that holds this code, not the process's
    // executable. The unchanged reference count means no handle has to be freed.
    if (file == nullptr ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&PathBesideThisModule), &self)) {
        return false;
    }
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(self, path, MAX_PATH + 1);
    // A return equal to the buffer size means the name was cut short, so it is refused.
    if (n == 0 || n > MAX_PATH) {
        return false;
    }
    path[n] = 0;
    wchar_t* slash = wcsrchr(path, L'\\');
    wchar_t* fwd = wcsrchr(path, L'/');
    // The later of the last backslash and the last slash ends the folder.
    if (fwd != nullptr && (slash == nullptr || fwd > slash)) {
        slash = fwd;
    }
    if (slash == nullptr) {
        return false;
    }
    return Join(path, static_cast<size_t>(slash - path), file, out, capacity);
}

bool PathInSystemFolder(const wchar_t* file, wchar_t* out, size_t capacity) {
    wchar_t dir[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH + 1);
    // When the buffer is too small, GetSystemDirectoryW returns the size it needs, which is above
    // MAX_PATH.
    if (file == nullptr || n == 0 || n > MAX_PATH) {
        return false;
    }
    return Join(dir, n, file, out, capacity);
}

HMODULE LoadLibraryBesideThisModule(const wchar_t* file) {
    wchar_t path[MAX_PATH + 64];
    HMODULE module = nullptr;
    if (PathBesideThisModule(file, path, sizeof path / sizeof path[0])) {
        // With a full path, this flag makes the library's own dependencies be looked up from its
        // folder first.
        module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (module == nullptr && PathInSystemFolder(file, path, sizeof path / sizeof path[0])) {
        module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    return module;
}
