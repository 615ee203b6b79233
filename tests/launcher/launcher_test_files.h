// Files the launcher's tests hand to the code under test: a unique path in
// the temporary folder, written with given bytes (natively and under
// Windows alike).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace launcher_test {

inline std::string UniquePath(const char* extension) {
    static int counter = 0;
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    return testing::TempDir() + "ldigest_" + std::to_string(pid) + "_" + std::to_string(++counter) + extension;
}

inline bool WriteBytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

inline bool Exists(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    fclose(f);
    return true;
}

}  // namespace launcher_test
