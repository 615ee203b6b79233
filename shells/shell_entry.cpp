/*
 * Builds a ShellEntryTable from one library's exports named prefix plus each entry-point name,
 * resolving each through HvResolve. The table is filled all or nothing.
 */
#include "shells/shell_entry.h"

#include <stdio.h>

#include "libs/oslayer/system_library.h"

namespace {

// Binds prefix + suffix into *out.
template <typename Fn>
bool BindOne(HMODULE module, const char* prefix, const char* suffix, Fn* out) {
    char name[40];
    const int n = snprintf(name, sizeof name, "%s%s", prefix, suffix);
    // A name cut short by the 40-character buffer fails the bind instead of resolving a truncated
    // export name.
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
        *out = nullptr;
        return false;
    }
    return HvResolve(module, name, out);
}

}  // namespace

bool ShellBindEntryPoints(HMODULE module, const char* prefix, ShellEntryTable* table) {
    ShellEntryTable t = {};
    bool ok = module != nullptr && prefix != nullptr && BindOne(module, prefix, "AcquireContext", &t.AcquireContext) &&
              BindOne(module, prefix, "ReleaseContext", &t.ReleaseContext);
// Once ok is false, the && skips every later lookup, so binding stops at the first missing export.
#define SHELL_CP_BIND(name, params, args) ok = ok && BindOne(module, prefix, #name, &t.name);
    SHELL_CP_ENTRY_POINTS(SHELL_CP_BIND)
#undef SHELL_CP_BIND
    *table = ok ? t : ShellEntryTable{};
    return ok;
}
