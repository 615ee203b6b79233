// The bank page's host setting: which values are taken as the host, and
// the address made of the setting or of the default host. The domain
// setting, and which addresses lead to the bank's pages: the settings
// file's enterprise address, and a browser window showing a bank page.
#include <gtest/gtest.h>

#include <string>

#include "tools/common/bank_page.h"

namespace {

// IsPlainWebHost takes only letters, digits, dots and hyphens, at most 253 characters, with at
// most one ":port" of up to five digits between 1 and 65535. So "bank.test:00443" passes as port
// 443, while "bank.test:123456" and "bank.test:65536" fail. A scheme, path, query, user part,
// brackets, underscore, percent sign, quote, blank, tab or non-ASCII byte each makes the value
// fail.
TEST(BankPage, OnlyAPlainHostWithAnOptionalPortIsTaken) {
    // 253 characters pass and 254 fail, which pins the length limit at 253.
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
    // SCOPED_TRACE names the failing row, showing a null host as "(null)".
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

// IsPlainWebDomain takes dot-separated labels without a port or wildcard. A leading, trailing or
// doubled dot, ":443", "*", a blank, a quote or a non-ASCII byte makes the value fail. As with the
// host, 253 characters pass and 254 fail.
TEST(BankPage, OnlyAPlainDomainIsTaken) {
    const std::string longest(253, 'a');
    const std::string too_long(254, 'a');
    const struct {
        const char* domain;
        bool plain;
    } rows[] = {
        {"example.com", true},
        {"Bank-2.Example.COM", true},
        {"test", true},
        {longest.c_str(), true},
        {nullptr, false},
        {"", false},
        {too_long.c_str(), false},
        {".example.com", false},
        {"example.com.", false},
        {"example..com", false},
        {".", false},
        {"example.com:443", false},
        {"*.example.com", false},
        {"example com", false},
        {"example.com\"", false},
        {"ex\xC3\xA4mple.com", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.domain != nullptr ? row.domain : "(null)");
        EXPECT_EQ(IsPlainWebDomain(row.domain), row.plain);
    }
    EXPECT_STREQ(kDefaultBankWebDomain, "example.com");
}

TEST(BankPage, SettingsFileAddressTakenOnlyWhenItLeadsToTheBank) {
    const std::string longest = "https://bank.example.com/" + std::string(kMaxBankUrlLength - 25, 'p');
    const std::string too_long = longest + "p";
    const char kBuiltIn[] = "https://ebank.example.com/combank/entUserSSLLogin.jsp";
    const struct {
        const char* url;
        const char* host;  // settings; null: missing
        const char* domain;
        bool bank;
    } rows[] = {
        {"https://ebank.example.com/combank/entUserSSLLogin.jsp", nullptr, nullptr, true},
        {"https://corp.example.com/login?next=/x#top", nullptr, nullptr, true},
        {"https://a.b.example.com", nullptr, nullptr, true},
        {"HTTPS://EBANK.Example.COM/Login", nullptr, nullptr, true},
        {"hTtPs://bank.example.com/", nullptr, nullptr, true},
        {"https://bank.example.com:8443/x", nullptr, nullptr, true},
        {"https://bank.example.com?x", nullptr, nullptr, true},
        {"https://bank.example.com#x", nullptr, nullptr, true},
        {"https://bank.example.com/%22%20x", nullptr, nullptr, true},
        {longest.c_str(), nullptr, nullptr, true},
        {"https://ebank.bank.test/x", "ebank.bank.test", "other.test", true},    // the host itself
        {"https://ebank.bank.test:9/x", "ebank.bank.test:8443", nullptr, true},  // its port aside
        {"https://www.other.test/x", "ebank.bank.test", "other.test", true},
        {"https://www.example.com/x", "bank.test", "bad domain", true},    // the default domain
        {"https://ebank.example.com/x", "bad host/", "other.test", true},  // the default host
        {nullptr, nullptr, nullptr, false},
        {"", nullptr, nullptr, false},
        {too_long.c_str(), nullptr, nullptr, false},
        {"https://evil.com/", nullptr, nullptr, false},
        {"http://bank.example.com/", nullptr, nullptr, false},
        {"ftp://bank.example.com/", nullptr, nullptr, false},
        {"//bank.example.com/", nullptr, nullptr, false},
        {"bank.example.com/x", nullptr, nullptr, false},
        {"https:/bank.example.com/", nullptr, nullptr, false},
        {"https://", nullptr, nullptr, false},
        {"https:///x", nullptr, nullptr, false},
        {"https://example.com/", nullptr, nullptr, false},  // the domain itself is no host under it
        {"https://.example.com/", nullptr, nullptr, false},
        {"https://bank.example.com.evil.com/", nullptr, nullptr, false},
        {"https://bankexample.com/", nullptr, nullptr, false},
        {"https://evil.com/?x=.example.com", nullptr, nullptr, false},
        {"https://evil.com/.example.com", nullptr, nullptr, false},
        {"https://evil.com#.example.com", nullptr, nullptr, false},
        {"https://bank.example.com@evil.com/", nullptr, nullptr, false},
        {"https://user@bank.example.com/", nullptr, nullptr, false},
        {"https://user:pw@bank.example.com/", nullptr, nullptr, false},
        {"https://bank.example.com:/", nullptr, nullptr, false},
        {"https://bank.example.com:0/", nullptr, nullptr, false},
        {"https://bank.example.com:99999/", nullptr, nullptr, false},
        {"https://bank.example.com:443:443/", nullptr, nullptr, false},
        {"https://[::1]/", nullptr, nullptr, false},
        {"https://bank.example.com\\@evil.com/", nullptr, nullptr, false},
        {"https://evil.com\\.example.com/", nullptr, nullptr, false},
        {"https://bank.example.com/x\\", nullptr, nullptr, false},
        {" https://bank.example.com/", nullptr, nullptr, false},
        {"https://bank.example.com/ x", nullptr, nullptr, false},
        {"https://bank.example.com/\" -new \"x", nullptr, nullptr, false},
        {"https://bank.example.com/'x'", nullptr, nullptr, false},
        {"https://bank.example.com/\tx", nullptr, nullptr, false},
        {"https://bank.example.com/\r\nx", nullptr, nullptr, false},
        {"https://bank.example.com/\x7F", nullptr, nullptr, false},
        {"https://bank.example.com/\xC3\xA4", nullptr, nullptr, false},
        {"https://b\xC3\xA4nk.example.com/", nullptr, nullptr, false},
        {"https://www.example.com/x", "bank.test", "other.test", false},  // the set domain, not the default
        {"https://ebank.example.com/x", "bank.test", "other.test", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url != nullptr ? row.url : "(null)");
        EXPECT_EQ(IsBankUrl(row.url, row.host, row.domain), row.bank);
        // ChooseEnterprisePageUrl must return the settings address unchanged when IsBankUrl takes
        // it, and otherwise the built-in enterprise page under the chosen host.
        const std::string built_in = BankPageUrl(row.host, kEnterprisePagePath);
        EXPECT_EQ(ChooseEnterprisePageUrl(row.url, row.host, row.domain), row.bank ? std::string(row.url) : built_in);
    }
    EXPECT_EQ(longest.size(), static_cast<size_t>(kMaxBankUrlLength));
    // With no settings and no address, the default host's built-in page is chosen.
    EXPECT_EQ(ChooseEnterprisePageUrl(nullptr, nullptr, nullptr), kBuiltIn);
    // The http address is refused, and the built-in page keeps the host setting's port 8443.
    EXPECT_EQ(ChooseEnterprisePageUrl("http://bank.test/x", "bank.test:8443", "bank.test"),
              "https://bank.test:8443/combank/entUserSSLLogin.jsp");
}

// UrlIsBankPage accepts only http or https locations whose host lies strictly under the domain
// setting, or under example.com when that setting is not plain. A domain-like string in the path
// or query does not count. A location with a user part fails even when the host after it would
// match.
TEST(BankPage, ABrowserWindowShowsABankPageWhenItsHostIsUnderTheDomain) {
    const struct {
        const char* location;
        const char* domain;  // setting; null: missing
        bool bank;
    } rows[] = {
        {"https://ebank.example.com/combank/entUserSSLLogin.jsp", nullptr, true},
        {"http://ebank.example.com/", nullptr, true},
        {"HTTPS://WWW.EXAMPLE.COM", nullptr, true},
        {"https://www.example.com:8443/x?y#z", nullptr, true},
        {"https://www.bank.test/x", "bank.test", true},
        {"https://www.example.com/x", "*bad*", true},  // the default domain
        {nullptr, nullptr, false},
        {"", nullptr, false},
        {"about:blank", nullptr, false},
        {"file:///C:/x.example.com/", nullptr, false},
        {"https://example.com/", nullptr, false},
        {"https://www.example.com.evil.com/", nullptr, false},
        {"https://evil.com/?x=.example.com", nullptr, false},
        {"https://evil.com/.example.com/", nullptr, false},
        {"https://www.example.com@evil.com/", nullptr, false},
        {"https://evil.com@www.example.com/", nullptr, false},
        {"https://wwwexample.com/", nullptr, false},
        {"https://www.example.com/x", "bank.test", false},
        {"ftp://www.example.com/", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.location != nullptr ? row.location : "(null)");
        EXPECT_EQ(UrlIsBankPage(row.location, row.domain), row.bank);
    }
}

}  // namespace
