// The bank page's settings as the tools read them from Wine's registry
// (HKLM, 32-bit view): the host and the domain values, missing, set or too
// long, and the enterprise address chosen over what was read.
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <string>

#include "tools/common/bank_page.h"

namespace {

// Both values as the test found them, put back at the end.
class BankPageWine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, BANK_PAGE_REGISTRY_KEY, 0, nullptr, 0,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &m_key, nullptr),
                  ERROR_SUCCESS);
        for (int i = 0; i < 2; ++i) {
            char old[1024] = {};
            DWORD size = sizeof(old) - 1;
            m_had[i] = RegQueryValueExA(m_key, kNames[i], nullptr, nullptr, reinterpret_cast<BYTE*>(old), &size) ==
                       ERROR_SUCCESS;
            m_old[i] = old;
        }
    }
    void TearDown() override {
        for (int i = 0; i < 2; ++i) {
            Set(kNames[i], m_had[i] ? m_old[i].c_str() : nullptr);
        }
        RegCloseKey(m_key);
    }
    // A text value, or none (null).
    void Set(const char* name, const char* text) {
        if (text == nullptr) {
            RegDeleteValueA(m_key, name);
            return;
        }
        ASSERT_EQ(RegSetValueExA(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                 static_cast<DWORD>(strlen(text) + 1)),
                  ERROR_SUCCESS);
    }
    static constexpr const char* kNames[2] = {BANK_PAGE_HOST_VALUE, BANK_PAGE_DOMAIN_VALUE};
    HKEY m_key = nullptr;
    bool m_had[2] = {};
    std::string m_old[2];
};

TEST_F(BankPageWine, BothValuesReadAsStored) {
    const std::string longest(258, 'a');  // 259 bytes with the ending zero
    const std::string too_long(259, 'a');
    const struct {
        const char* value;  // null: no value
        const char* read;
    } rows[] = {
        {"bank.test", "bank.test"},
        {"not a host\"", "not a host\""},  // read as stored; the check comes later
        {"", ""},
        {longest.c_str(), longest.c_str()},
        {too_long.c_str(), ""},
        {nullptr, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value != nullptr ? std::string(row.value).substr(0, 20) : "(no value)");
        Set(BANK_PAGE_HOST_VALUE, row.value);
        Set(BANK_PAGE_DOMAIN_VALUE, "other.test");
        EXPECT_EQ(ReadBankWebHostSetting(), row.read);
        EXPECT_EQ(ReadBankWebDomainSetting(), "other.test");
        Set(BANK_PAGE_HOST_VALUE, "bank.test");
        Set(BANK_PAGE_DOMAIN_VALUE, row.value);
        EXPECT_EQ(ReadBankWebDomainSetting(), row.read);
        EXPECT_EQ(ReadBankWebHostSetting(), "bank.test");
    }
}

TEST_F(BankPageWine, EnterpriseAddressOverTheStoredSettings) {
    const struct {
        const char* host;  // null: no value
        const char* domain;
        const char* ini_url;
        const char* chosen;
    } rows[] = {
        {"ebank.bank.test", "bank.test", "https://corp.bank.test/login", "https://corp.bank.test/login"},
        {"ebank.bank.test", "bank.test", "https://corp.example.com/login",
         "https://ebank.bank.test/combank/entUserSSLLogin.jsp"},
        {nullptr, nullptr, "https://corp.example.com/login", "https://corp.example.com/login"},
        {nullptr, nullptr, "https://corp.bank.test/login", "https://ebank.example.com/combank/entUserSSLLogin.jsp"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ini_url);
        Set(BANK_PAGE_HOST_VALUE, row.host);
        Set(BANK_PAGE_DOMAIN_VALUE, row.domain);
        EXPECT_EQ(ChooseEnterprisePageUrl(row.ini_url, ReadBankWebHostSetting().c_str(),
                                          ReadBankWebDomainSetting().c_str()),
                  row.chosen);
    }
}

}  // namespace
