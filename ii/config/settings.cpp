/*
 * Reads named deployment values from one registry key under HKEY_LOCAL_MACHINE: binary values of
 * one exact length, and text values. Each read opens the key and closes it again through Query.
 * Other builds compile stubs that report nothing found and leave an empty string for text.
 */
#include "ii/config/settings.h"

#include <string.h>

#include "ii/base/bytes.h"

#ifdef _WIN32
#include <windows.h>

#include "ii/config/config_names.h"

namespace {

// RegQueryValueExA into buf; the value's type and size come back.
bool Query(const char* name, uint8_t* buf, DWORD* size, DWORD* type) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, II_CONFIG_REGISTRY_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    LONG rc = RegQueryValueExA(key, name, nullptr, type, buf, size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

}  // namespace

int ConfigReadBinary(const char* name, uint8_t* out, uint32_t len) {
    if (name == nullptr || out == nullptr || len == 0 || len > 1024) {
        return 0;
    }
    uint8_t buf[1024];
    DWORD type = 0;
    DWORD size = sizeof(buf);
    // A value of another type or another size counts as not found. A value above 1024 bytes fails
    // in the query itself, since size starts at the buffer's capacity.
    int found = Query(name, buf, &size, &type) && type == REG_BINARY && size == len ? 1 : 0;
    if (found) {
        memcpy(out, buf, len);
    }
    // The staging buffer is wiped whether or not the value was copied out.
    ii_base::Wipe(buf, sizeof(buf));
    return found;
}

int ConfigReadText(const char* name, char* out, uint32_t cap) {
    if (name == nullptr || out == nullptr || cap == 0) {
        return 0;
    }
    out[0] = 0;
    DWORD type = 0;
    // One byte is held back so the terminator always fits, even when the stored text carries none.
    DWORD size = cap - 1;
    if (!Query(name, reinterpret_cast<uint8_t*>(out), &size, &type) || type != REG_SZ) {
        out[0] = 0;
        return 0;
    }
    out[size < cap ? size : cap - 1] = 0;
    return 1;
}

#else  // native builds: no settings store

int ConfigReadBinary(const char*, uint8_t*, uint32_t) {
    return 0;
}

int ConfigReadText(const char*, char* out, uint32_t cap) {
    if (out != nullptr && cap > 0) {
        out[0] = 0;
    }
    return 0;
}

#endif
