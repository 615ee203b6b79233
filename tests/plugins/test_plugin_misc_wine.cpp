// The plug-ins' CryptoAPI queries, GUID text, temporary files and SHA-256
// version rule under Wine: Wine's crypt32 and its base RSA provider, the
// real temporary folder, OpenSSL reading the DER back.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <string.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "plugins/framework/plugin_misc.h"
#include "tests/plugins/windows_version_child.h"

namespace {

// A copy of this program started with this variable set only reports the
// check in its exit code (1 supported, 0 not), before any test runs: Wine
// gives it the version configured for its own file name.
const wchar_t kChildVariable[] = L"PLMISC_REPORT_SHA256";

// Only the variable's presence counts: a nonzero length query means it is set, whatever its value.
// Such a copy exits at once with 1 or 0 from CheckIsSystemSupportSHA256, so no test body runs in
// it and the parent reads the answer from the exit code.
int ReportSha256WhenChild() {
    if (GetEnvironmentVariableW(kChildVariable, nullptr, 0) != 0) {
        ExitProcess(CheckIsSystemSupportSHA256() ? 1 : 0);
    }
    return 0;
}
// Evaluated during static initialization, before any test runs. In the parent it stays 0, which
// Sha256SupportedUnderTheDefaultPrefix checks to show the variable was not already set there.
const int kReportedAsChild = ReportSha256WhenChild();

// Reads in 4096-byte chunks until a read fails or returns zero bytes at end of file. A file that
// cannot be opened and an empty file both give an empty vector, so callers compare contents rather
// than test for existence.
std::vector<uint8_t> ReadFileBytes(const wchar_t* path) {
    std::vector<uint8_t> bytes;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return bytes;
    }
    uint8_t chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got != 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    CloseHandle(file);
    return bytes;
}

// Accepts only the 38-character braced form with uppercase hex. Counting the opening brace as
// index 0, dashes sit at 9, 14, 19 and 24, which gives groups of 8, 4, 4, 4 and 12 digits.
// Lowercase digits are refused, so callers also pin the case of the text.
bool IsGuidText(const std::wstring& t) {
    if (t.size() != 38 || t.front() != L'{' || t.back() != L'}') {
        return false;
    }
    for (size_t i = 1; i < 37; ++i) {
        bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? t[i] != L'-' : !((t[i] >= L'0' && t[i] <= L'9') || (t[i] >= L'A' && t[i] <= L'F'))) {
            return false;
        }
    }
    return true;
}

// A failed Windows call's last error as the plug-ins' HRESULT: none left
// is still a failure, a system error goes under facility 7, one with the
// customer bit becomes the plug-ins' own code, an HRESULT stays.
TEST(PluginMisc, LastErrorBecomesOneHresult) {
    // Each row gives a last error and the HRESULT it must become. Comparing as uint32_t compares
    // bit patterns, so the sign of the HRESULT does not matter.
    const struct {
        DWORD error;
        uint32_t result;
    } rows[] = {
        {0, 0x80004005u},                    // E_FAIL
        {ERROR_ACCESS_DENIED, 0x80070005u},  // 5
        {0x20000005u, 0xA0070005u},
        {0x20011002u, 0xA0071002u},
        {0x80090016u, 0x80090016u},  // NTE_BAD_KEYSET
    };
    for (const auto& row : rows) {
        // The value is set immediately before the call so that nothing in between can replace it.
        SetLastError(row.error);
        EXPECT_EQ(static_cast<uint32_t>(PluginLastErrorResult()), row.result) << std::hex << row.error;
    }
    // After a real refusal: an unknown provider's acquire.
    HCRYPTPROV prov = 0;
    // Acquiring an unregistered provider name must fail. The next check requires the HRESULT that
    // failure leaves to come back unchanged, as the last table row does for an error that is
    // already an HRESULT.
    ASSERT_FALSE(CryptAcquireContextW(&prov, nullptr, L"QEV No Such Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(static_cast<uint32_t>(PluginLastErrorResult()), static_cast<uint32_t>(NTE_KEYSET_NOT_DEF));
}

TEST(PluginMisc, EncodeObjectOctetStringsAsOpenSslReadsThem) {
    // Byte i holds i*7+1 truncated to 8 bits, so neighbouring offsets differ and a shifted or
    // truncated copy fails the content comparison.
    std::vector<uint8_t> value(300);
    for (size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    struct Row {
        DWORD length;
        std::vector<uint8_t> header;
    };
    // DER length octets after the OCTET STRING tag 0x04: up to 127 fits the single short-form
    // byte. 128 needs the long form 0x81 followed by one byte. 300 is 0x012C, so it needs 0x82
    // followed by two bytes.
    const Row rows[] = {{3, {0x04, 0x03}}, {127, {0x04, 0x7F}}, {128, {0x04, 0x81, 0x80}},
                        {300, {0x04, 0x82, 0x01, 0x2C}}};
    for (const Row& r : rows) {
        CRYPT_DATA_BLOB blob = {r.length, value.data()};
        // Arbitrary starting values show that the call writes both outputs.
        DWORD size = 12345;
        BYTE* der = nullptr;
        ASSERT_EQ(EncodeObject(&size, X509_OCTET_STRING, &blob, &der), S_OK) << r.length;
        // Header plus content with nothing after it: 300 bytes give 4 + 300 = 304.
        ASSERT_EQ(size, r.header.size() + r.length);
        EXPECT_EQ(std::vector<uint8_t>(der, der + r.header.size()), r.header) << r.length;
        const unsigned char* p = der;
        // d2i advances p past what it parsed, so the next check proves exactly size bytes form one
        // complete element.
        ASN1_OCTET_STRING* back = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(size));
        ASSERT_NE(back, nullptr) << r.length;
        EXPECT_EQ(p, der + size);
        EXPECT_EQ(std::vector<uint8_t>(ASN1_STRING_get0_data(back),
                                       ASN1_STRING_get0_data(back) + ASN1_STRING_length(back)),
                  std::vector<uint8_t>(value.begin(), value.begin() + r.length));
        ASN1_OCTET_STRING_free(back);
        // The buffer comes from EncodeObject and is released with delete[].
        delete[] der;
    }
}

TEST(PluginMisc, EncodeObjectFailuresLeaveNullOutputs) {
    CRYPT_DATA_BLOB blob = {1, nullptr};
    uint8_t byte = 1;
    blob.pbData = &byte;
    DWORD size = 7;
    // A non-null sentinel, so the checks below prove that the failure path writes null and zero
    // instead of leaving the old values.
    BYTE* der = reinterpret_cast<BYTE*>(1);
    // An unknown structure type: crypt32's own HRESULT comes back as it is.
    HRESULT hr = EncodeObject(&size, "1.2.3.4.5.6.7.8.9", &blob, &der);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(der, nullptr);
    // A null size pointer and a null blob are each refused with E_POINTER.
    EXPECT_EQ(EncodeObject(nullptr, X509_OCTET_STRING, &blob, &der), E_POINTER);
    EXPECT_EQ(EncodeObject(&size, X509_OCTET_STRING, nullptr, &der), E_POINTER);
}

TEST(PluginMisc, GetProviderInfoOfWinesBaseProvider) {
    HCRYPTPROV prov = 0;
    // CRYPT_VERIFYCONTEXT needs no key container, so the acquire works in a fresh prefix.
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_DEF_PROV_W, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
    DWORD size = 0;
    BYTE* out = nullptr;
    ASSERT_EQ(GetProviderInfo(&size, prov, PP_NAME, &out), S_OK);
    const char kName[] = "Microsoft Base Cryptographic Provider v1.0";
    // PP_NAME comes back as narrow text with its terminator counted: sizeof(kName) includes the
    // trailing zero, and memcmp checks that too.
    ASSERT_EQ(size, sizeof(kName));
    EXPECT_EQ(memcmp(out, kName, sizeof(kName)), 0);
    delete[] out;

    struct Row {
        HCRYPTPROV prov;
        DWORD parameter;
        HRESULT expected;
    };
    // An unknown parameter number gives the provider's NTE_BAD_TYPE. A zero handle gives
    // invalid-parameter as an HRESULT. Both must clear the outputs.
    const Row rows[] = {{prov, 0xFFFF, NTE_BAD_TYPE}, {0, PP_NAME, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)}};
    for (const Row& r : rows) {
        size = 9;
        out = reinterpret_cast<BYTE*>(1);
        EXPECT_EQ(GetProviderInfo(&size, r.prov, r.parameter, &out), r.expected) << r.parameter;
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(out, nullptr);
    }
    // Released only after the rows, because the first row still uses this handle.
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST(PluginMisc, GuidTextsHaveTheRegistryShapeAndDiffer) {
    wchar_t* a = nullptr;
    wchar_t* b = nullptr;
    ASSERT_EQ(CreateGUIDStr(&a), S_OK);
    ASSERT_EQ(CreateGUIDStr(&b), S_OK);
    EXPECT_TRUE(IsGuidText(a));
    EXPECT_TRUE(IsGuidText(b));
    // Two calls in a row must give different texts.
    EXPECT_NE(std::wstring(a), std::wstring(b));
    delete[] a;
    delete[] b;
    EXPECT_EQ(CreateGUIDStr(nullptr), E_POINTER);
}

TEST(PluginMisc, TempFolderEndsInABackslashAndExists) {
    wchar_t* folder = nullptr;
    ASSERT_EQ(GetTempDirPath(&folder), S_OK);
    std::wstring f(folder);
    delete[] folder;
    ASSERT_FALSE(f.empty());
    // The text must fit in MAX_PATH characters, and the last one must be a backslash so that a
    // file name can be appended directly.
    EXPECT_LE(f.size(), static_cast<size_t>(MAX_PATH));
    EXPECT_EQ(f.back(), L'\\');
    DWORD attributes = GetFileAttributesW(f.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(PluginMisc, WriteDataToFileReplacesAnExistingFile) {
    wchar_t* folder = nullptr;
    wchar_t* guid = nullptr;
    ASSERT_EQ(GetTempDirPath(&folder), S_OK);
    ASSERT_EQ(CreateGUIDStr(&guid), S_OK);
    // A fresh GUID in the name keeps repeated runs from meeting an older file.
    std::wstring path = std::wstring(folder) + L"plmisc" + guid + L".bin";
    delete[] folder;
    delete[] guid;
    const std::vector<uint8_t> longer(5000, 0xAB);
    const std::vector<uint8_t> shorter = {1, 2, 3};
    const std::vector<uint8_t> none;
    // Order matters. 5000 bytes, then 3, then none: each write must truncate, or the shorter
    // contents would be followed by leftover 0xAB bytes. The final empty write leaves a
    // zero-length file.
    for (const std::vector<uint8_t>* data : {&longer, &shorter, &none}) {
        ASSERT_EQ(WriteDataToFile(path.c_str(), data->data(),
                                  static_cast<uint32_t>(data->size())),
                  S_OK);
        EXPECT_EQ(ReadFileBytes(path.c_str()), *data);
    }
    // Held open without sharing by someone else: neither deleted nor
    // created, and the sharing error comes back.
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WriteDataToFile(path.c_str(), shorter.data(), 3),
              HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION));
    CloseHandle(held);
    // The delete succeeds only because the refused write left the file in place.
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_EQ(WriteDataToFile(nullptr, shorter.data(), 3), E_POINTER);
    // A path through folders that do not exist gives the path-not-found error as an HRESULT.
    EXPECT_EQ(WriteDataToFile(L"C:\\no\\such\\folder\\x.bin", shorter.data(), 3),
              HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

TEST(PluginMisc, DumpToTempFileNamesItByGuidAndTarq) {
    wchar_t* folder = nullptr;
    ASSERT_EQ(GetTempDirPath(&folder), S_OK);
    std::wstring f(folder);
    delete[] folder;
    const uint8_t data[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    wchar_t* path = nullptr;
    DumpDatatoTempFile(&path, data, sizeof(data));
    ASSERT_NE(path, nullptr);
    std::wstring p(path);
    delete[] path;
    // Folder, then the 38-character braced GUID, then the 5 characters of ".TARQ". For example, a
    // 20-character folder gives a 63-character path.
    ASSERT_EQ(p.size(), f.size() + 38 + 5);
    EXPECT_EQ(p.substr(0, f.size()), f);
    EXPECT_TRUE(IsGuidText(p.substr(f.size(), 38)));
    EXPECT_EQ(p.substr(f.size() + 38), L".TARQ");
    EXPECT_EQ(ReadFileBytes(p.c_str()), std::vector<uint8_t>(data, data + sizeof(data)));
    EXPECT_TRUE(DeleteFileW(p.c_str()));
    // Confirms the dump left no second copy under this name.
    EXPECT_EQ(GetFileAttributesW(p.c_str()), INVALID_FILE_ATTRIBUTES);

    // A failure leaves the path null.
    path = reinterpret_cast<wchar_t*>(1);
    // The function returns nothing, so a cleared path is the only sign of failure. Null data with
    // a nonzero length must produce it.
    DumpDatatoTempFile(&path, nullptr, 4);
    EXPECT_EQ(path, nullptr);
}

TEST(PluginMisc, Sha256VersionRule) {
    struct Row {
        DWORD major, minor;
        WORD spMajor, spMinor;
        BYTE type;
        bool expected;
    };
    const BYTE ws = VER_NT_WORKSTATION, srv = VER_NT_SERVER, dc = VER_NT_DOMAIN_CONTROLLER;
    // The rows fix the rule at its edges. A workstation at 5.1 needs SP3, since SP2.9 is refused.
    // Workstations at 5.2 or later pass, and 5.0 does not. A server passes only from 6.0. A domain
    // controller passes at 5.2 SP2 but not at 5.1. Every 4.x fails.
    const Row rows[] = {
        {5, 0, 4, 0, ws, false},  {5, 1, 2, 9, ws, false}, {5, 1, 3, 0, ws, true},
        {5, 2, 0, 0, ws, true},   {6, 0, 0, 0, ws, true},  {10, 0, 0, 0, ws, true},
        {5, 2, 2, 0, srv, false}, {5, 9, 9, 9, srv, false}, {6, 0, 0, 0, srv, true},
        {6, 1, 1, 0, srv, true},  {5, 2, 2, 0, dc, true},  {5, 1, 2, 0, dc, false},
        {4, 9, 9, 9, ws, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(VersionSupportsSha256(r.major, r.minor, r.spMajor, r.spMinor, r.type), r.expected)
            << r.major << "." << r.minor << " sp" << r.spMajor << "." << r.spMinor << " type "
            << int(r.type);
    }
}

TEST(PluginMisc, Sha256SupportedUnderTheDefaultPrefix) {
    // Zero here means this process is the parent and not a reporting copy.
    EXPECT_EQ(kReportedAsChild, 0);
    EXPECT_TRUE(CheckIsSystemSupportSHA256());
}

// Runs a copy of this program as the child above under the Windows version
// Wine is told to give that file name; the exit code.
DWORD ChildSha256Under(const wchar_t* version) {
    return wintest::RunCopyUnderWindowsVersion(L"plmisc", version, kChildVariable, L"1", 60000);
}

TEST(PluginMisc, Sha256ByConfiguredWindowsVersion) {
    // Windows 2000 (5.0 SP4) predates it; XP is SP3 under Wine and passes.
    EXPECT_EQ(ChildSha256Under(L"win2k"), 0u);
    // Only the exit codes 1 and 0 from ReportSha256WhenChild satisfy these checks, so a copy that
    // fails to report also fails them.
    EXPECT_EQ(ChildSha256Under(L"winxp"), 1u);
}

}  // namespace
