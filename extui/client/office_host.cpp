#include "extui/client/office_host.h"

namespace ii_slot {
namespace {

wchar_t FoldAscii(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// Case-insensitive over ASCII only: the names compared are ASCII, and no
// locale may make another character equal to one of them.
bool SameName(const wchar_t* a, const wchar_t* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (FoldAscii(*a) != FoldAscii(*b)) return false;
    }
    return *a == *b;
}

}  // namespace

bool IsOfficeHostPath(const wchar_t* path) {
    if (path == nullptr) return false;
    const wchar_t* slash = wcsrchr(path, L'\\');
    if (slash == nullptr) return false;
    const wchar_t* name = slash + 1;
    return SameName(name, L"WINWORD.EXE") || SameName(name, L"POWERPNT.EXE") || SameName(name, L"EXCEL.EXE");
}

}  // namespace ii_slot
