// The bank page's host setting: which values are taken as the host, and
// the address made of the setting or of the default host.
#include <gtest/gtest.h>

#include <string>

#include "tools/common/bank_page.h"

namespace {

TEST(BankPage, OnlyAPlainHostWithAnOptionalPortIsTaken) {
    const std::string longest(253, 'a');
    const std::string too_long(254, 'a');
    const struct {
        const char* host;  // null: no setting
        bool plain;
    } rows[] = {
        {"ebank.example.com", true},
        {"EBank-2.Example.COM", true},
        {"10.0.0.7", true},
        {"localhost", true},
        {"bank.test:8443", true},
        {"bank.test:1", true},
        {"bank.test:65535", true},
        {"bank.test:00443", true},  // five digits, port 443
        {longest.c_str(), true},
        {nullptr, false},
        {"", false},
        {too_long.c_str(), false},
        {":443", false},        // no host
        {"bank.test:", false},  // no port after the colon
        {"bank.test:0", false},
        {"bank.test:65536", false},
        {"bank.test:123456", false},
        {"bank.test:44a", false},
        {"bank.test:443:443", false},
        {"[::1]", false},
        {"https://bank.test", false},
        {"bank.test/perbank", false},
        {"bank.test?x=1", false},
        {"user@bank.test", false},
        {"bank test", false},
        {" bank.test", false},
        {"bank.test ", false},
        {"bank.test\"", false},
        {"bank.test\" -new \"x", false},
        {"bank_test", false},
        {"bank.test%2F", false},
        {"b\xC3\xA4nk.test", false},  // not ASCII
        {"bank.test\t", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host != nullptr ? row.host : "(null)");
        EXPECT_EQ(IsPlainWebHost(row.host), row.plain);
    }
}

TEST(BankPage, AddressOfTheSettingOrOfTheDefaultHost) {
    const struct {
        const char* host;
        const char* path;
        const char* url;
    } rows[] = {
        {"bank.test:8443", kPersonalPagePath, "https://bank.test:8443/perbank"},
        {"bank.test", kEnterprisePagePath, "https://bank.test/combank/entUserSSLLogin.jsp"},
        {nullptr, kPersonalPagePath, "https://ebank.example.com/perbank"},
        {"", kPersonalPagePath, "https://ebank.example.com/perbank"},
        {"evil.test/x?", kPersonalPagePath, "https://ebank.example.com/perbank"},
        {"evil.test\" --x", kPersonalPagePath, "https://ebank.example.com/perbank"},
        {"bank.test", nullptr, "https://bank.test"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host != nullptr ? row.host : "(null)");
        EXPECT_EQ(BankPageUrl(row.host, row.path), row.url);
    }
    EXPECT_STREQ(kDefaultBankWebHost, "ebank.example.com");
}

}  // namespace
