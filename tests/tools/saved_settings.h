// Settings the tools' tests change and put back: a registry value of HKLM
// in the 32-bit view (where the x86 tools read it) and a whole file, as
// they were when the holder was made.
#pragma once

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace toolstest {

inline bool ReadWhole(const std::string& path, std::string* out) {
    out->clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out->append(buf, n);
    }
    fclose(f);
    return true;
}

inline bool WriteWhole(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// A value under HKLM subkey (made when missing), put back at the end, or
// removed when there was none.
class SavedValue {
public:
    SavedValue(const char* subkey, const char* name) : m_name(name) {
        m_ok = RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE |
                               KEY_WOW64_32KEY, nullptr, &m_key, nullptr) == ERROR_SUCCESS;
        char old[1024] = {};
        DWORD size = sizeof(old) - 1;
        m_had = m_ok && RegQueryValueExA(m_key, name, nullptr, &m_type, reinterpret_cast<BYTE*>(old), &size) ==
                            ERROR_SUCCESS;
        m_old.assign(old, m_had ? size : 0);
    }
    ~SavedValue() {
        if (m_had) {
            RegSetValueExA(m_key, m_name.c_str(), 0, m_type, reinterpret_cast<const BYTE*>(m_old.data()),
                           static_cast<DWORD>(m_old.size()));
        } else if (m_ok) {
            RegDeleteValueA(m_key, m_name.c_str());
        }
        if (m_ok) {
            RegCloseKey(m_key);
        }
    }
    SavedValue(const SavedValue&) = delete;
    SavedValue& operator=(const SavedValue&) = delete;

    bool Ok() const { return m_ok; }
    // A text value, or none (null).
    bool Set(const char* text) {
        if (text == nullptr) {
            LONG rc = RegDeleteValueA(m_key, m_name.c_str());
            return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
        }
        return RegSetValueExA(m_key, m_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                              static_cast<DWORD>(strlen(text) + 1)) == ERROR_SUCCESS;
    }
    std::string Old() const { return m_had ? std::string(m_old.c_str()) : std::string(); }

private:
    HKEY m_key = nullptr;
    std::string m_name;
    bool m_ok = false;
    bool m_had = false;
    DWORD m_type = REG_SZ;
    std::string m_old;
};

// A file's content, written back at the end, or the file removed when
// there was none.
class SavedFile {
public:
    explicit SavedFile(const std::string& path) : m_path(path) { m_had = ReadWhole(path, &m_old); }
    ~SavedFile() {
        if (m_had) {
            WriteWhole(m_path, m_old);
        } else {
            DeleteFileA(m_path.c_str());
        }
    }
    SavedFile(const SavedFile&) = delete;
    SavedFile& operator=(const SavedFile&) = delete;

private:
    std::string m_path;
    bool m_had = false;
    std::string m_old;
};

}  // namespace toolstest
