// The plug-ins' last-error texts under 32-bit Wine, in each language the
// plug-ins carry: this program holds the enrolment plug-in's string tables
// (test_plugin_error_text_wine.rc), plugin_strings_signing.dll beside it
// the signing plug-in's. Wine takes a program's language from the Unix
// locale it starts in, so the checks run in copies of this program started
// through the harness' locale launcher, one per locale.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "plugins/framework/plugin_error_text.h"
#include "plugins/framework/plugin_errors.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/tools/ostrel_harness.h"

namespace {

// Set for a copy: the table language it expects ("en" or "zh") and the user
// interface language id Wine is to give it (four hex digits).
const char kLanguageVariable[] = "PLUGIN_ERROR_TEXT_LANGUAGE";
const char kLangIdVariable[] = "PLUGIN_ERROR_TEXT_LANGID";

// The string tables: every id, its English and Chinese text, whether the
// signing plug-in carries it and, where its Chinese differs, the signing
// plug-in's.
struct TableText {
    uint16_t id;
    const wchar_t* english;
    const wchar_t* chinese;
    bool signing;
    const wchar_t* signingChinese;
};

const TableText kTable[] = {
    {0x0066, L"SelectCertificateDialog", L"SelectCertificateDialog", true, nullptr},
    {0x00CB, L"Select a Certificate", L"选择证书", true, nullptr},
    {0x00CC, L"DisplayString", L"DisplayString", true, nullptr},
    {0x00CD, L"Issuer: %ws", L"颁发者: %ws", true, nullptr},
    {0x00CE, L"SN: %ws", L"序列号: %ws", true, nullptr},
    {0x00CF, L"Valid From: %02d/%02d/%04d to %02d/%02d/%04d", L"有效期: %02d/%02d/%04d 至 %02d/%02d/%04d", true,
     nullptr},
    {0x1001, L"There is no available certificate in store.", L"证书库中没有可用的证书", true, nullptr},
    {0x1002, L"User canceled operation.", L"用户取消选择证书", true, nullptr},
    {0x1003, L"Query type is not supported.", L"查询类型不支持", true, nullptr},
    {0x1004, L"Base64 encoding failed.", L"Base64加密失败", true, nullptr},
    {0x1005, L"Base64 decoding failed.", L"Base64解密失败", true, nullptr},
    {0x1006, L"Malicious target path or file name.", L"恶意的目标路径或文件名", true, nullptr},
    {0x1007, L"Empty file", L"文件为空", false, nullptr},
    {0x1020, L"Specified certificate doesn't contain key usage attribute.", L"指定证书不含有密钥用途属性", true,
     nullptr},
    {0x1021, L"Specified certificate doesn't contain subject key ID attribute.",
     L"指定证书不含有使用者密钥标识符属性", true, nullptr},
    {0x1031, L"Certificate in certificate chain is time invalid.", L"证书链中某个证书时间无效", false, nullptr},
    {0x1032, L"Certificate is in offline CRL.", L"证书在离线的CRL列表中", false, nullptr},
    {0x1033, L"Certificate chain is not integrated.", L"证书链不完整", false, nullptr},
    {0x1034, L"Signature of certificate in certificate chain is invalid.", L"证书链中某个证书签名无效", false,
     nullptr},
    {0x1035, L"Specified certificate is not found.", L"没有找到指定证书", true, nullptr},
    {0x1041, L"ASN1 decode failed.", L"ASN.1解码失败", false, nullptr},
    {0x1042, L"PKCS#7 signature decode failed.", L"PKCS#7签名解码失败", false, nullptr},
    {0x1400, L"Invalidate Private key information.", L"无效的私钥信息", false, nullptr},
    {0x1401, L"Invalidate Private key.", L"无效的私钥", false, nullptr},
    {0x1402, L"XML file parse failed.", L"XML文件解析失败", false, nullptr},
    {0x1403, L"Import encrypt certificate failed.", L"加密证书安装失败", false, nullptr},
    {0x1404, L"Invalid device type of generating encrypt cert key.", L"无效的加密证书密钥生成设备类型", false,
     nullptr},
    {0x1405, L"Invalid encrypt type used for encrypting private key.", L"加密证书私钥的加密类型错误", false,
     nullptr},
    {0x1406, L"Invalid session key type used for encrypting private key.",
     L"用来加密加密证书私钥的对称密钥类型错误", false, nullptr},
    {0x2001, L"Certificate is not ready.", L"证书没有准备好", true, nullptr},
    {0x2002, L"Language is not supported.", L"语言不支持", true, nullptr},
    {0x2003, L"Certificate is not unique for specified subject DN.", L"指定主题DN的证书不唯一", true, nullptr},
    {0x2020, L"Invalid hash algorithm.", L"无效的哈希算法", true, L"无效的散列算法"},
    {0x2021, L"Invalid certificate usage.", L"无效的证书用法", true, L"无效的证书用途"},
    {0x2022, L"Invalid sign type.", L"无效的签名类型", true, nullptr},
    {0x2023, L"Invalid envelope type.", L"无效的数字信封类型", true, nullptr},
    {0x2203, L"Initiate device failed.", L"设备初始化失败", false, nullptr},
    {0x2400, L"Key length is not supported.", L"密钥长度不支持", false, nullptr},
    {0x2401, L"Invalid key algorithm.", L"无效的密钥算法", true, nullptr},
};

std::wstring Tail(uint32_t code) {
    wchar_t tail[16];
    swprintf(tail, 16, L"\n(0x%08x)", static_cast<unsigned>(code));
    return tail;
}

std::string Hex(uint32_t code) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(code));
    return text;
}

bool EndsWith(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The text of a table id in a flavour and language; null when the flavour
// has no string of that id.
const wchar_t* Expected(const TableText& t, bool signing, bool chinese) {
    if (signing && !t.signing) {
        return nullptr;
    }
    if (!chinese) {
        return t.english;
    }
    return signing && t.signingChinese != nullptr ? t.signingChinese : t.chinese;
}

const TableText* Row(uint16_t id) {
    for (const TableText& t : kTable) {
        if (t.id == id) {
            return &t;
        }
    }
    return nullptr;
}

// The copies' checks, in the language of the locale they were started in.
TEST(PluginErrorTextWine, InTheLanguageOfItsLocale) {
    char language[8] = {};
    char langId[8] = {};
    if (GetEnvironmentVariableA(kLanguageVariable, language, sizeof(language)) == 0 ||
        GetEnvironmentVariableA(kLangIdVariable, langId, sizeof(langId)) == 0) {
        GTEST_SKIP() << "the copies started by EveryLanguage run this";
    }
    ASSERT_EQ(strtoul(langId, nullptr, 16), GetUserDefaultUILanguage()) << "the locale the copy started in";
    const bool chinese = std::string(language) == "zh";

    const std::string signingPath = wintest::ExeDir() + "plugin_strings_signing.dll";
    HMODULE signingModule = LoadLibraryA(signingPath.c_str());
    ASSERT_NE(signingModule, nullptr) << signingPath << ", error " << GetLastError();
    const HMODULE self = GetModuleHandleW(nullptr);
    const struct {
        const char* name;
        HMODULE module;
        bool signing;
    } flavours[] = {{"enrolment", self, false}, {"signing", signingModule, true}};

    for (const auto& f : flavours) {
        // Every id of the table, as a plug-in code.
        for (const TableText& t : kTable) {
            const uint32_t code = PluginError(t.id);
            const wchar_t* text = Expected(t, f.signing, chinese);
            EXPECT_EQ(PluginLastErrorText(f.module, code), std::wstring(text != nullptr ? text : L"") + Tail(code))
                << f.name << " " << Hex(code);
        }
        // The customer bit alone names the table too; ids without a string
        // give the tail alone.
        for (uint32_t code : {0x20001002u, 0x20001041u, 0xA0071999u, 0xA0070000u, 0x2000FFFFu}) {
            const TableText* row = Row(static_cast<uint16_t>(code & 0xFFFFu));
            const wchar_t* text = row != nullptr ? Expected(*row, f.signing, chinese) : nullptr;
            EXPECT_EQ(PluginLastErrorText(f.module, code), std::wstring(text != nullptr ? text : L"") + Tail(code))
                << f.name << " " << Hex(code);
        }
        // System codes: Wine words its messages its own way, so only whether
        // there is one. Wine's message table has E_ACCESSDENIED but not
        // CRYPT_E_NOT_FOUND (Windows: "Cannot find object or property."),
        // and no code has a message of 0x8123ABCD: the tail alone.
        const struct {
            uint32_t code;
            bool message;
        } systemCases[] = {{0x80070005u, true}, {0x80092004u, false}, {0x8123ABCDu, false}};
        for (const auto& c : systemCases) {
            std::wstring text = PluginLastErrorText(f.module, c.code);
            EXPECT_TRUE(EndsWith(text, Tail(c.code))) << f.name << " " << Hex(c.code);
            EXPECT_EQ(text.size() > kPluginErrorTailLength, c.message) << f.name << " " << Hex(c.code);
        }
    }

    // Messages longer than the buffer: cut after 498 characters, then the
    // whole tail; a surrogate pair over the cut goes whole.
    const std::wstring digits = [] {
        std::wstring s;
        for (int i = 0; i < 60; i++) {
            s += L"0123456789";
        }
        return s;
    }();
    const struct {
        uint32_t code;
        std::wstring text;
    } longCases[] = {
        {0xA0071F00u, digits.substr(0, 498)},
        {0xA0071F01u, std::wstring(497, L'a')},
    };
    for (const auto& c : longCases) {
        std::wstring text = PluginLastErrorText(self, c.code);
        EXPECT_LE(text.size(), kPluginErrorTextMax) << Hex(c.code);
        EXPECT_EQ(text, c.text + Tail(c.code)) << Hex(c.code);
    }

    // The BSTR the plug-ins hand to the script.
    BSTR text = PluginLastErrorBstr(self, 0xA0071003u);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text, SysStringLen(text)), PluginLastErrorText(self, 0xA0071003u));
    SysFreeString(text);
    FreeLibrary(signingModule);
}

// One copy per locale. English and Chinese (Simplified) are the plug-ins'
// languages; another language is given what Wine's resource loader falls
// back to.
TEST(PluginErrorTextWine, EveryLanguage) {
    char language[8] = {};
    if (GetEnvironmentVariableA(kLanguageVariable, language, sizeof(language)) != 0) {
        GTEST_SKIP() << "the copy itself";
    }
    const struct {
        const char* locale;
        const char* language;
        const char* langId;
    } cases[] = {
        {"en_US.UTF-8", "en", "0409"},
        {"zh_CN.UTF-8", "zh", "0804"},
        {"de_DE.UTF-8", "en", "0407"},
        {"zh_TW.UTF-8", "en", "0404"},
    };
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    ostreltest::LocaleGuard fonts;
    for (const auto& c : cases) {
        const std::string report = wintest::TempPath(std::string("errtext_") + c.language + c.langId + ".xml");
        DeleteFileA(report.c_str());
        ostreltest::Env env = ostreltest::LocaleEnv(c.locale);
        env.push_back({kLanguageVariable, c.language});
        env.push_back({kLangIdVariable, c.langId});
        ostreltest::Tool copy;
        std::string error;
        ASSERT_TRUE(ostreltest::StartProgram(self,
                                             "--gtest_filter=PluginErrorTextWine.InTheLanguageOfItsLocale "
                                             "--gtest_output=xml:\"" + report + "\"",
                                             env, "", &copy, &error))
            << error;
        long exitCode = ostreltest::WaitTool(&copy, 60000);
        CloseHandle(copy.process);
        // The copy's report: its test ran to the end, and its failures.
        bool completed = false;
        std::string failures;
        for (const std::string& line : wintest::ReadLines(report)) {
            if (line.find("name=\"InTheLanguageOfItsLocale\"") != std::string::npos) {
                completed = line.find("result=\"completed\"") != std::string::npos;
            }
            if (line.find("<failure") != std::string::npos) {
                failures += line + "\n";
            }
        }
        EXPECT_EQ(exitCode, 0) << c.locale << "\n" << failures;
        EXPECT_TRUE(completed) << c.locale << ": the copy's test did not run to its end";
        EXPECT_TRUE(failures.empty()) << c.locale << "\n" << failures;
        DeleteFileA(report.c_str());
    }
}

}  // namespace
