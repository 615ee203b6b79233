// What the provider shells' tests share: their folder, a provider key of a
// test name that is put back as it was, the recording provider's log, and
// one call of each of the 23 entry points with its outcome as text.
#ifndef II_TESTS_SHELLS_SHELL_TEST_UTIL_H
#define II_TESTS_SHELLS_SHELL_TEST_UTIL_H

#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "shells/shell_entry.h"

namespace shelltest {

// The recording provider and its variant without X_CPGetHashParam.
constexpr wchar_t kRecorderName[] = L"ShellRecorder.dll";
constexpr wchar_t kPartialRecorderName[] = L"ShellRecorderPartial.dll";
// An error the recording provider sets only when it is scripted to, which keeps it apart from the
// errors a call reports.
constexpr DWORD kSentinelError = 0xE0000001u;

// This program's folder, ending in a backslash.
inline std::wstring BinDir() {
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
    std::wstring s(path, n <= MAX_PATH ? n : 0);
    // If the path has no separator, find_last_of gives npos, and npos+1 wraps to 0, so the result
    // is empty. A path longer than MAX_PATH also gives an empty result.
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

inline std::wstring TempDir() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    // The result is empty when GetTempPathW fails or needs more than MAX_PATH.
    return std::wstring(temp, n <= MAX_PATH ? n : 0);
}

inline std::string Narrow(const std::wstring& w) {
    char s[1024];
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s, sizeof s, nullptr, nullptr);
    // Text that needs more than 1024 bytes in UTF-8 fails to convert and gives an empty string.
    return n > 0 ? std::string(s) : std::string();
}

// A value of a registry key as it was: its type and bytes, or missing.
struct SavedValue {
    // The name of the value under the provider key.
    std::string name;
    // Whether the value could be read at construction. When it is false, destruction deletes the
    // value.
    bool present;
    DWORD type;
    std::vector<BYTE> data;
};

// The provider key HKLM ...\Defaults\Provider\<name> in one registry view.
// The values the tests touch ("Image Path", "Type", "SigInFile", "CSPName")
// are noted at construction and put back at destruction (a key that was not
// there is deleted), whatever happened between.
class ProviderKey {
public:
    ProviderKey(const std::string& name, REGSAM view)
        : path_("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + name), view_(view) {
        HKEY key = nullptr;
        // view_ is ORed into the access rights, so every open, create and delete works in the same
        // registry view.
        existed_ = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, KEY_QUERY_VALUE | view_, &key) == ERROR_SUCCESS;
        for (const char* v : {"Image Path", "Type", "SigInFile", "CSPName"}) {
            SavedValue s = {v, false, 0, {}};
            DWORD size = 0;
            // The first query only learns the size. The second reads the data, and the vector is
            // then trimmed to the size actually returned.
            if (existed_ && RegQueryValueExA(key, v, nullptr, &s.type, nullptr, &size) == ERROR_SUCCESS) {
                s.data.resize(size);
                s.present = RegQueryValueExA(key, v, nullptr, &s.type, s.data.data(), &size) == ERROR_SUCCESS;
                s.data.resize(size);
            }
            saved_.push_back(s);
        }
        if (key != nullptr) {
            RegCloseKey(key);
        }
    }
    ~ProviderKey() {
        if (!existed_) {
            // When the key did not exist before, the whole key is deleted instead of restoring
            // values one by one.
            RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), view_, 0);
            return;
        }
        // Only the four saved values are put back. Any other value a test added to a key that
        // already existed is left in place.
        for (const SavedValue& s : saved_) {
            if (s.present) {
                Set(s.name, s.type, s.data.data(), static_cast<DWORD>(s.data.size()));
            } else {
                Remove(s.name);
            }
        }
    }
    ProviderKey(const ProviderKey&) = delete;
    ProviderKey& operator=(const ProviderKey&) = delete;

    bool Set(const std::string& value, DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        // The key is created if it is missing, so a test can register under a name that did not
        // exist.
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view_, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            return false;
        }
        const bool ok =
            RegSetValueExA(key, value.c_str(), 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    }
    bool SetText(const std::string& value, const std::wstring& text, DWORD type = REG_SZ) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view_, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            return false;
        }
        // The name is widened one char at a time, which keeps the same text only when the name is
        // ASCII.
        const std::wstring wname(value.begin(), value.end());
        const bool ok = RegSetValueExW(key, wname.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    }
    void Remove(const std::string& value) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, KEY_SET_VALUE | view_, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, value.c_str());
            RegCloseKey(key);
        }
    }
    // Registers image as a provider of type PROV_RSA_FULL.
    bool Register(const std::wstring& image) {
        const DWORD type = PROV_RSA_FULL, sig_in_file = 0;
        // The values are written in order, and && stops at the first one that fails.
        return SetText("Image Path", image) && Set("Type", REG_DWORD, &type, sizeof type) &&
               Set("SigInFile", REG_DWORD, &sig_in_file, sizeof sig_in_file);
    }

private:
    std::string path_;
    REGSAM view_;
    bool existed_ = false;
    std::vector<SavedValue> saved_;
};

// The recording provider's log: a file of this test's own, named to the
// recorder by SHELL_RECORDER_LOG while the object lives.
class RecorderLog {
public:
    explicit RecorderLog(const wchar_t* tag) {
        // The process ID in the name keeps separate test processes from sharing a log.
        path_ = TempDir() + tag + L"_" + std::to_wstring(GetCurrentProcessId()) + L".log";
        // A stale log from an earlier run is removed, so Lines and New see only this object's
        // calls.
        DeleteFileW(path_.c_str());
        SetEnvironmentVariableW(L"SHELL_RECORDER_LOG", path_.c_str());
    }
    ~RecorderLog() {
        SetEnvironmentVariableW(L"SHELL_RECORDER_LOG", nullptr);
        // The failure script is cleared here too, so scripted failures do not outlive the log they
        // were set up with.
        SetEnvironmentVariableW(L"SHELL_RECORDER_FAIL", nullptr);
        DeleteFileW(path_.c_str());
    }
    RecorderLog(const RecorderLog&) = delete;
    RecorderLog& operator=(const RecorderLog&) = delete;

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        FILE* f = _wfopen(path_.c_str(), L"rb");
        if (f == nullptr) {
            return lines;
        }
        char buf[2048];
        // fgets splits lines longer than 2047 bytes. The recorder writes at most 1022 characters
        // before each newline, so its lines are read whole.
        while (fgets(buf, sizeof buf, f) != nullptr) {
            std::string line(buf);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
            lines.push_back(line);
        }
        fclose(f);
        return lines;
    }
    // The lines written since the last call (or since the start).
    std::vector<std::string> New() {
        std::vector<std::string> all = Lines();
        // The min keeps the start within range when the file has fewer lines than seen before, for
        // example after it was deleted.
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }
    // Scripts failures: "X_CPGenKey=80090008;..." (empty: none).
    static void Fail(const char* script) {
        // An empty script removes the variable, so the recorder finds no failures at all.
        SetEnvironmentVariableA("SHELL_RECORDER_FAIL", script[0] != 0 ? script : nullptr);
    }

private:
    std::wstring path_;
    size_t seen_ = 0;
};

inline std::string Hex(ULONG_PTR v) {
    char s[24];
    snprintf(s, sizeof s, "%llx", static_cast<unsigned long long>(v));
    return s;
}

// Writes all n bytes in hexadecimal, with no cut-off and no "null" case, so p must point to n
// readable bytes.
inline std::string HexBytes(const BYTE* p, DWORD n) {
    std::string s;
    char two[3];
    for (DWORD i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

// One call's outcome as text: result, the last error after it (the caller
// sets kSentinelError before the call, so a success that leaves the last
// error alone shows it) and what the call wrote.
inline std::string Outcome(BOOL ok, const std::string& out = std::string()) {
    // The last error is read before anything else, because formatting could change it.
    const DWORD err = GetLastError();
    char s[48];
    snprintf(s, sizeof s, "ret=%d err=%08lx", ok ? 1 : 0, static_cast<unsigned long>(err));
    return out.empty() ? std::string(s) : std::string(s) + " " + out;
}

// A provider table of version 3 naming name.
inline ShellVTableProvStruc VTable(const char* name, DWORD version = 3) {
    ShellVTableProvStruc t = {};
    t.Version = version;
    t.dwProvType = PROV_RSA_FULL;
    // The cast is needed only because the field is not const. The recorder only reads the name,
    // and only when the version is 3 or more.
    t.pszProvName = const_cast<LPSTR>(name);
    return t;
}

// One call of an entry point with fixed arguments (and the provider handle
// given), answering its outcome. The keys and hashes are the recording
// provider's values; the shells pass them through unchanged.
struct EntryCall {
    // The entry point's name, as it appears in the recorder's log lines and in SHELL_RECORDER_FAIL
    // scripts.
    const char* entry;
    std::function<std::string(const ShellEntryTable& t, HCRYPTPROV prov)> call;
};

// The provider name is captured as a pointer, so it must outlive the returned calls. The list
// starts with AcquireContext and ends with ReleaseContext, so the calls can be run in order on one
// handle.
inline std::vector<EntryCall> EntryCalls(const char* provName) {
    // These are the handles the recorder gives for GenKey with CALG_RC4 and CreateHash with
    // CALG_SHA1.
    const HCRYPTKEY key = 0x4B006801u;
    const HCRYPTHASH hash = 0x48008004u;
    return {
        {"X_CPAcquireContext",
         [provName](const ShellEntryTable& t, HCRYPTPROV) {
             ShellVTableProvStruc vt = VTable(provName);
             HCRYPTPROV out = 0;
             BOOL ok = t.AcquireContext(&out, "box", 0, &vt);
             return Outcome(ok, "prov=" + Hex(out));
         }},
        {"X_CPGenKey",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             HCRYPTKEY k = 0;
             BOOL ok = t.GenKey(p, CALG_RC4, 0x00800001u, &k);
             return Outcome(ok, "key=" + Hex(k));
         }},
        {"X_CPDeriveKey",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             HCRYPTKEY k = 0;
             BOOL ok = t.DeriveKey(p, CALG_3DES, hash, 0, &k);
             return Outcome(ok, "key=" + Hex(k));
         }},
        {"X_CPDestroyKey", [=](const ShellEntryTable& t, HCRYPTPROV p) { return Outcome(t.DestroyKey(p, key)); }},
        {"X_CPSetKeyParam",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             const BYTE iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             return Outcome(t.SetKeyParam(p, key, KP_IV, iv, 0));
         }},
        {"X_CPGetKeyParam",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             BYTE buf[32] = {};
             DWORD len = sizeof buf;
             BOOL ok = t.GetKeyParam(p, key, KP_ALGID, buf, &len, 0);
             // Unless a failure is scripted, the recorder answers 16 bytes starting at 07, the
             // KP_ALGID seed.
             return Outcome(ok, "len=" + std::to_string(len) + " data=" + HexBytes(buf, len <= 32 ? len : 32));
         }},
        {"X_CPExportKey",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             BYTE buf[8] = {};
             DWORD len = sizeof buf;  // short: ERROR_MORE_DATA
             BOOL ok = t.ExportKey(p, key, 0, SIMPLEBLOB, 0, buf, &len);
             return Outcome(ok, "len=" + std::to_string(len));
         }},
        {"X_CPImportKey",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             const BYTE blob[12] = {1, 2, 0, 0, 1, 0x68, 0, 0, 9, 9, 9, 9};
             HCRYPTKEY k = 0;
             BOOL ok = t.ImportKey(p, blob, sizeof blob, 0, 0, &k);
             return Outcome(ok, "key=" + Hex(k));
         }},
        {"X_CPEncrypt",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             BYTE buf[16] = {0x10, 0x20, 0x30, 0x40};
             DWORD len = 4;
             // Encrypting 10 20 30 40 yields 4a 7a 6a 1a with len still 4.
             BOOL ok = t.Encrypt(p, key, 0, TRUE, 0, buf, &len, sizeof buf);
             return Outcome(ok, "len=" + std::to_string(len) + " data=" + HexBytes(buf, 4));
         }},
        {"X_CPDecrypt",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             // These first four bytes are the encrypted form of 10 20 30 40, so a pass-through
             // shell turns them back into 10 20 30 40.
             BYTE buf[8] = {0x4A, 0x7A, 0x6A, 0x1A, 5, 6, 7, 8};
             DWORD len = sizeof buf;
             BOOL ok = t.Decrypt(p, key, hash, FALSE, 0, buf, &len);
             return Outcome(ok, "len=" + std::to_string(len) + " data=" + HexBytes(buf, 8));
         }},
        {"X_CPCreateHash",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             HCRYPTHASH h = 0;
             BOOL ok = t.CreateHash(p, CALG_SHA1, 0, 0, &h);
             return Outcome(ok, "hash=" + Hex(h));
         }},
        {"X_CPHashData",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             // The 3 bytes of "abc" are passed without their terminator.
             return Outcome(t.HashData(p, hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
         }},
        {"X_CPHashSessionKey",
         [=](const ShellEntryTable& t, HCRYPTPROV p) { return Outcome(t.HashSessionKey(p, hash, key, 1)); }},
        {"X_CPDestroyHash", [=](const ShellEntryTable& t, HCRYPTPROV p) { return Outcome(t.DestroyHash(p, hash)); }},
        {"X_CPSignHash",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             DWORD len = 0;
             BOOL ok = t.SignHash(p, hash, AT_SIGNATURE, L"what", 0, nullptr, &len);  // size query
             return Outcome(ok, "len=" + std::to_string(len));
         }},
        {"X_CPVerifySignature",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             const BYTE sig[4] = {0xDE, 0xAD, 0xBE, 0xEF};
             return Outcome(t.VerifySignature(p, hash, sig, sizeof sig, key, nullptr, CRYPT_NOHASHOID));
         }},
        {"X_CPGenRandom",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             BYTE buf[6] = {};
             BOOL ok = t.GenRandom(p, sizeof buf, buf);
             // The recorder fills the six bytes with 01 08 0f 16 1d 24.
             return Outcome(ok, "data=" + HexBytes(buf, sizeof buf));
         }},
        {"X_CPGetUserKey",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             HCRYPTKEY k = 0;
             BOOL ok = t.GetUserKey(p, AT_KEYEXCHANGE, &k);
             return Outcome(ok, "key=" + Hex(k));
         }},
        {"X_CPSetProvParam",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             const DWORD value = 0x11223344u;
             return Outcome(t.SetProvParam(p, 0x80000004u, reinterpret_cast<const BYTE*>(&value), 0));
         }},
        {"X_CPGetProvParam",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             BYTE buf[32] = {};
             DWORD len = sizeof buf;
             BOOL ok = t.GetProvParam(p, PP_NAME, buf, &len, 0);
             // Unless a failure is scripted, the recorder answers 16 bytes starting at 04, the
             // PP_NAME seed.
             return Outcome(ok, "len=" + std::to_string(len) + " data=" + HexBytes(buf, len <= 32 ? len : 32));
         }},
        {"X_CPSetHashParam",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             const BYTE value[20] = {0xAA, 0xBB, 0xCC, 0xDD};
             return Outcome(t.SetHashParam(p, hash, HP_HASHVAL, value, 0));
         }},
        {"X_CPGetHashParam",
         [=](const ShellEntryTable& t, HCRYPTPROV p) {
             BYTE buf[32] = {};
             DWORD len = sizeof buf;
             BOOL ok = t.GetHashParam(p, hash, HP_HASHVAL, buf, &len, 0);
             // With the partial recorder, this entry point is missing from the provider, so the
             // outcome shows how a shell handles that.
             return Outcome(ok, "len=" + std::to_string(len) + " data=" + HexBytes(buf, len <= 32 ? len : 32));
         }},
        {"X_CPReleaseContext", [](const ShellEntryTable& t, HCRYPTPROV p) { return Outcome(t.ReleaseContext(p, 0)); }},
    };
}

}  // namespace shelltest

#endif
