#include "libs/config/settings.h"

#include <string.h>

#include "libs/base/bytes.h"

#ifdef _WIN32
#include <windows.h>

#include "libs/config/config_names.h"

namespace {

// RegQueryValueExA of HKLM subkey (opened for reading in the registry view
// that `view` names) into buf; the value's type and size come back.
bool QueryAt(const char* subkey, uint32_t view, const char* name, uint8_t* buf, DWORD* size, DWORD* type) {
    HKEY key = nullptr;
    REGSAM sam = KEY_READ | (view & (KEY_WOW64_32KEY | KEY_WOW64_64KEY));
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, sam, &key) != ERROR_SUCCESS) {
        return false;
    }
    LONG rc = RegQueryValueExA(key, name, nullptr, type, buf, size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

bool Query(const char* name, uint8_t* buf, DWORD* size, DWORD* type) {
    return QueryAt(II_CONFIG_REGISTRY_KEY, 0, name, buf, size, type);
}

}  // namespace

int ConfigReadBinary(const char* name, uint8_t* out, uint32_t len) {
    if (name == nullptr || out == nullptr || len == 0 || len > 1024) {
        return 0;
    }
    uint8_t buf[1024];
    DWORD type = 0;
    DWORD size = sizeof(buf);
    int found = Query(name, buf, &size, &type) && type == REG_BINARY && size == len ? 1 : 0;
    if (found) {
        memcpy(out, buf, len);
    }
    ii_base::Wipe(buf, sizeof(buf));
    return found;
}

int ConfigReadText(const char* name, char* out, uint32_t cap) {
    if (name == nullptr || out == nullptr || cap == 0) {
        return 0;
    }
    out[0] = 0;
    DWORD type = 0;
    DWORD size = cap - 1;
    if (!Query(name, reinterpret_cast<uint8_t*>(out), &size, &type) || type != REG_SZ) {
        out[0] = 0;
        return 0;
    }
    out[size < cap ? size : cap - 1] = 0;
    return 1;
}

int ConfigReadDwordAt(const char* subkey, uint32_t view, const char* name, uint32_t* out) {
    if (subkey == nullptr || name == nullptr || out == nullptr) {
        return 0;
    }
    uint32_t value = 0;
    DWORD type = 0;
    DWORD size = sizeof(value);
    if (!QueryAt(subkey, view, name, reinterpret_cast<uint8_t*>(&value), &size, &type) || type != REG_DWORD ||
        size != sizeof(value)) {
        return 0;
    }
    *out = value;
    return 1;
}

int ConfigReadDword(const char* name, uint32_t* out) {
    return ConfigReadDwordAt(II_CONFIG_REGISTRY_KEY, 0, name, out);
}

int ConfigReadTextCut(const char* name, char* out, uint32_t cap) {
    if (name == nullptr || out == nullptr || cap == 0 || cap > 1024) {
        return 0;
    }
    out[0] = 0;
    // One byte more than the caller's room: the system may add the zero
    // that a stored text lacks.
    char buf[1025];
    DWORD type = 0;
    DWORD size = cap + 1;
    if (!Query(name, reinterpret_cast<uint8_t*>(buf), &size, &type) || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return 0;
    }
    while (size > 0 && buf[size - 1] == 0) {
        --size;
    }
    if (size > cap) {
        return 0;  // longer than the caller's room
    }
    // A text that fills the room keeps its first cap - 1 bytes: the last
    // one always holds the zero.
    size_t n = size < cap ? size : cap - 1;
    memcpy(out, buf, n);
    out[n] = 0;
    return 1;
}

#else  // native builds: no settings store

int ConfigReadDwordAt(const char*, uint32_t, const char*, uint32_t*) {
    return 0;
}

int ConfigReadDword(const char*, uint32_t*) {
    return 0;
}

int ConfigReadTextCut(const char*, char* out, uint32_t cap) {
    if (out != nullptr && cap > 0) {
        out[0] = 0;
    }
    return 0;
}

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
